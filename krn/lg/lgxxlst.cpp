// What a message server offers: the application servers logged in at it,
// the logon groups of its storage, the servers of one group, names by
// address and the Zpc names of servers and group addresses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "flat/strrfb.h"
#include "krn/lg/lgxx.h"
#include "krn/ms/msxx.h"
#include "krn/ms/msxxi.h"
#include "krn/ms/msxxop.h"
#include "krn/ms/msxxtext.h"

namespace {

// In this file, level 1 traces record failures and level 2 traces record progress.
constexpr auto Trc = MsITrc;
// The message server's answer for a client logged in without a Zpc name.
constexpr int kSecurityKeyNotSet = 3;
// LgIGetJ2eeInfo appends this, trailing blank included, to a server's message types text.
constexpr char kJ2eeMark[] = "J2EE ";

// Each list kind has its own ring, and every list handed out here comes from that ring's Take, so
// the plain and the Zpc lists of servers or groups never share storage.
LgRing<LgClListEntry> lg_cllist;
LgRing<LgAsListEntry> lg_aslist;
LgRing<LgClListZpcEntry> lg_cllist_zpc;
LgRing<LgAsListZpcEntry> lg_aslist_zpc;

// Records LGEINVAL with the calling function and a detail text through LgISetErr and returns its
// result, so callers can return Invalid(...) directly.
int Invalid(int line, const char *func, const char *detail) { return LgISetErr(line, LGEINVAL, func, detail); }

// Head maps a plain or a Zpc entry onto its plain part, so the AsList and ClList templates fill
// the shared fields the same way for both list kinds.
LgAsListEntry *Head(LgAsListEntry *e) { return e; }
LgAsListEntry *Head(LgAsListZpcEntry *e) { return &e->as; }
LgClListEntry *Head(LgClListEntry *e) { return e; }
LgClListEntry *Head(LgClListZpcEntry *e) { return &e->cl; }

// The destination is bounded at 257 bytes and at most 256 characters are taken from the source.
void CopyZpcname(char *to, const char *from) { strncpy_sRFB(to, 257, from, 256); }

// The server's Zpc name, where the list has room for it.
void AddZpc(LgAsListEntry *) {}
// Asks by server name only, with every other argument null, through LgIZpcAdrX and its own attach
// and detach. On a failure or a null result, the entry's zpcname keeps whatever Take left there.
void AddZpc(LgAsListZpcEntry *e) {
  char *zn = nullptr;
  if (LgIZpcAdrX(nullptr, nullptr, nullptr, nullptr, nullptr, e->as.name, nullptr, nullptr, &zn) == 0 && zn != nullptr)
    CopyZpcname(e->zpcname, zn);
}

// The application servers of the message server into a fresh list of the
// ring (none: count 0, the list output untouched). A failure detaches.
template <typename E> int AsList(LgRing<E> *ring, E **list, int *count, const char *host) {
  static const char func[] = "LgIAsList";
  // j2ee starts from the global switch and can only drop to 0. Once an entry reports services, or
  // LgIGetJ2eeInfo returns 0, no later entry is queried. Example: with n = 3 and services set on
  // entry 1, only entry 0 is queried.
  unsigned char j2ee = lg_getj2ee;
  MSXXLIST *ms = nullptr;
  int n = 0;
  int rc = LgIClientList(&ms, &n);
  // This is checked before rc is taken as a failure. An empty answer returns 0 without taking ring
  // storage and without the detach that the failure path does.
  if (rc == 0 && n <= 0) {
    Trc(2, "%s: no entries in applserv list\n", func);
    *count = 0;
    return 0;
  }
  E *l = nullptr;
  // A message server failure goes through LgIMsFailure, whose result is returned. A failed Take
  // reports the bytes asked for, n times the entry size.
  if (rc != 0)
    rc = LgIMsFailure(__LINE__, func, rc);
  else if ((l = ring->Take(static_cast<size_t>(n))) == nullptr)
    rc = LgINoMemory(__LINE__, func, sizeof(E) * static_cast<size_t>(n));
  if (rc != 0) {
    LgIDetach(host, 0);
    return rc;
  }
  // ms[i] and l[i] line up by index. AddZpc does nothing for plain entries.
  for (int i = 0; i < n; ++i) {
    LgAsListEntry *e = Head(&l[i]);
    LgIFillAsList(e, &ms[i]);
    if (ms[i].services[0] != 0)
      j2ee = 0;
    if (j2ee)
      j2ee = LgIGetJ2eeInfo(e);
    AddZpc(&l[i]);
  }
  *list = l;
  *count = n;
  return 0;
}

// The group definitions into a fresh list of the ring: 0, -1 (the storage
// read failed or a definition is too short) or -2.
template <typename E> int ClList(LgRing<E> *ring, const char *group, E **list, int *count) {
  // The count is cleared before anything else, so every early return, failures included, leaves it
  // at 0. *list is written only on success.
  static const char func[] = "LgIClList";
  *count = 0;
  std::vector<LgGroupDef> defs;
  bool read_failed = false;
  int rc = LgIReadGroupDefs(group, &defs, &read_failed);
  // A failed storage read outranks rc and becomes LGEINTERN. Otherwise a nonzero code from
  // LgIReadGroupDefs is passed through unchanged.
  if (read_failed)
    return LGEINTERN;
  if (rc != 0)
    return rc;
  if (defs.empty()) {
    Trc(2, "%s: no entries in class list\n", func);
    return 0;
  }
  E *l = ring->Take(defs.size());
  if (l == nullptr)
    return LgINoMemory(__LINE__, func, sizeof(E) * defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    LgClListEntry *e = Head(&l[i]);
    // Each field is copied byte for byte at the entry field's full size; no terminator is added
    // here.
    memcpy(e->group, defs[i].name, sizeof e->group);
    memcpy(e->addr, defs[i].addr, sizeof e->addr);
    memcpy(e->servno, defs[i].servno, sizeof e->servno);
    memcpy(e->release, defs[i].release, sizeof e->release);
  }
  *list = l;
  *count = static_cast<int>(defs.size());
  return 0;
}

// Fills the group list, then asks for each group's Zpc name by its address and service number. A
// group whose lookup fails keeps zpcname as Take left it, and rc does not change.
int ClListZpc(LgClListZpcEntry **list, int *count) {
  static const char func[] = "LgIClListZpc";
  int rc = ClList(&lg_cllist_zpc, nullptr, list, count);
  for (int i = 0; rc == 0 && i < *count; ++i) {
    LgClListZpcEntry *e = &(*list)[i];
    Trc(2, "%s: get zpcname for group %s (%s / %s)\n", func, e->cl.group, e->cl.addr, e->cl.servno);
    char *zn = nullptr;
    if (LgIZpcAdrX(nullptr, nullptr, nullptr, e->cl.addr, e->cl.servno, nullptr, nullptr, nullptr, &zn) == 0 &&
        zn != nullptr)
      CopyZpcname(e->zpcname, zn);
  }
  return rc;
}

// The plain list of all groups, used as the groups callback of ApplSrvInfo and ClListCall.
int ClListPlain(LgClListEntry **list, int *count) { return ClList(&lg_cllist, nullptr, list, count); }

// Server list and group list in one attachment, under the layer's mutex;
// the group list's code when one was asked for, else the server list's.
template <typename A, typename C>
int ApplSrvInfo(const char *func, const char *host, const char *service, LgRing<A> *ring, A **aslist, int *ascount,
                C **cllist, int *clcount, int (*groups)(C **, int *), bool locked) {
  // Counts are cleared before the argument checks, so even a rejected call leaves 0 in each count
  // given.
  if (ascount != nullptr)
    *ascount = 0;
  if (clcount != nullptr)
    *clcount = 0;
  if (aslist != nullptr && ascount == nullptr)
    return Invalid(__LINE__, func, "&ascount = NULL");
  if (cllist != nullptr && clcount == nullptr)
    return Invalid(__LINE__, func, "&clcount = NULL");
  // The only caller here that passes false, LgApplSrvAvailable, holds the lock already.
  int rc = locked ? LgILock(func) : 0;
  if (rc != 0)
    return rc;
  // A failed attach needs no detach, and a failed AsList has detached already. So only the success
  // path detaches here, after the groups have been read on the same attachment.
  rc = LgIAttach(host, service);
  if (rc == 0 && aslist != nullptr)
    rc = AsList(ring, aslist, ascount, host); // detached on failure
  if (rc == 0) {
    if (cllist != nullptr)
      rc = groups(cllist, clcount);
    LgIDetach(host, 0);
  }
  // An unlock failure replaces rc; otherwise rc stands.
  int urc = locked ? LgIUnlock(func) : 0;
  return urc != 0 ? urc : rc;
}

// The unlocked group lists: attach, the list of all groups, no detach.
template <typename E>
int ClListCall(const char *func, const char *host, const char *service, E **list, int *count,
               int (*groups)(E **, int *)) {
  if (list == nullptr)
    return Invalid(__LINE__, func, "cllist = NULL");
  if (count == nullptr)
    return Invalid(__LINE__, func, "clcount = NULL");
  int rc = LgIAttach(host, service);
  return rc != 0 ? rc : groups(list, count);
}

// The address text and service text resolved: 0, or NI's code of the one
// that does not resolve, traced and described in the layer's detail text.
NI_RC Resolve(const char *func, const char *addr, const char *servno, NI_NODEADDR *a, unsigned short *port) {
  // what and text start on the address, so a failure of the first step reports the address. They
  // switch to the service only once the address has resolved. Example: servno "ms01" failing gives
  // "NiServToNo(ms01) failed".
  const char *what = "NiHostToAddr", *text = addr;
  NI_RC rc = NiHostToAddr(addr, a);
  if (rc == 0) {
    what = "NiServToNo", text = servno;
    rc = NiServToNo(servno, port);
  }
  if (rc != 0) {
    // ZpcAdr2 and LgAdrPortToName pass this 256-byte detail text on to Invalid.
    snprintf(LgIErrtxt(), 256, "%s(%s) failed", what, text);
    Trc(1, "%s: %s, (rc=%s)\n", func, LgIErrtxt(), NiErrStr(rc));
  }
  return rc;
}

// The Zpc name of a group's address, of an address and service, or of a
// server by name, on the current attachment.
int ZpcAdr2(const char *group, const char *addr, const char *servno, const char *server, char **addr_out,
            char **servno_out, char **zpcname) {
  static const char func[] = "LgIZpcAdr2";
  // A group name overrides addr and servno, because the group's entry supplies both. The outputs
  // point into that entry of the plain group ring's list, not into a copy.
  if (group != nullptr) {
    LgClListEntry *l = nullptr;
    int n = 0;
    int rc = ClList(&lg_cllist, group, &l, &n);
    if (rc != 0)
      return rc;
    LgClListEntry *g = nullptr;
    // Only an exact name match counts. When none of the n entries matches, including when n is 0,
    // the result is LGEGRPNOTFOUND.
    for (int i = 0; i < n && g == nullptr; ++i)
      if (strcmp(l[i].group, group) == 0)
        g = &l[i];
    if (g == nullptr)
      return LgISetErr(__LINE__, LGEGRPNOTFOUND, func, group);
    if (addr_out != nullptr)
      *addr_out = g->addr;
    if (servno_out != nullptr)
      *servno_out = g->servno;
    addr = g->addr;
    servno = g->servno;
    Trc(2, "%s: group <%s> == <%s> <%s>\n", func, group, addr, servno);
  }
  std::string detail;
  int rc;
  char text[MS_TEXT_LEN];
  // An address with a service takes precedence over a server name. With neither, the call is
  // rejected.
  if (addr != nullptr && servno != nullptr) {
    NI_NODEADDR a;
    unsigned short port = 0;
    if (Resolve(func, addr, servno, &a, &port) != 0)
      return Invalid(__LINE__, func, LgIErrtxt());
    rc = MsGetSecurityKeyByIpAdr(&a, port, zpcname, 1, lg_timeout);
    // The detail names what was asked for in later error texts. Example: addr "hostA" with servno
    // "3601" gives "hostA / 3601".
    detail = std::string(addr) + " / " + servno;
    // The not-set and unknown-client answers are mapped below as expected outcomes, so only other
    // codes are traced as failures.
    if (rc != 0 && rc != kSecurityKeyNotSet && rc != MSOP_NOTSET && rc != MSOP_UNKNOWN_CLIENT)
      Trc(1, "%s: for %s / %d failed, rc=%s\n", func, addr, port, MsIErrorText(rc, text));
  } else if (server != nullptr) {
    rc = MsGetSecurityKeyByName(server, zpcname, 1, lg_timeout);
    detail = server;
    if (rc != 0 && rc != kSecurityKeyNotSet && rc != MSOP_NOTSET && rc != MSOP_UNKNOWN_CLIENT)
      Trc(1, "%s: for %s failed, rc=%s\n", func, server, MsIErrorText(rc, text));
  } else {
    return Invalid(__LINE__, func, "applsrv = NULL");
  }
  // kSecurityKeyNotSet and MSOP_NOTSET both mean no active Zpc name; the error names the group
  // when one was given. Any unmapped code is kept in last_msrc and reported as LGEINTERN.
  switch (rc) {
  case 0: Trc(2, "%s: zpcname = <%s>\n", func, *zpcname != nullptr ? *zpcname : ""); return 0;
  case kSecurityKeyNotSet:
  case MSOP_NOTSET:
    if (group != nullptr)
      return LgISetErr(__LINE__, LGENOZPCACTIVEG, func, group);
    return LgISetErr(__LINE__, LGENOZPCACTIVE, func, detail.c_str());
  case MSOP_UNKNOWN_CLIENT: return LgISetErr(__LINE__, LGESRVNOTFOUND, func, detail.c_str());
  default: last_msrc = rc; return LGEINTERN;
  }
}

} // namespace

// Returns 1 while the message server answers the J2EE logon query, whether an engine is found or
// not. It returns 0 for any other code, and AsList then stops querying later servers.
unsigned char LgIGetJ2eeInfo(LgAsListEntry *e) {
  static const char func[] = "LgIGetJ2eeInfo";
  char host[64];
  NI_NODEADDR a;
  unsigned short port = 0;
  int rc = MsGetLogon(e->name, MS_LOGON_J2EE, nullptr, host, sizeof host, &a, &port, nullptr, 0, 1, lg_timeout);
  // rc 0 means the server has a J2EE logon. Example for the room check: with a 20-byte field, 14
  // characters take the 5-character mark (14 + 5 = 19 < 20, leaving room for the terminator), but
  // 15 characters do not.
  if (rc == 0) {
    // The mark goes in whole or not at all.
    if (strlen(e->msgtypes) + strlen(kJ2eeMark) < sizeof e->msgtypes)
      strcat_sRFB(e->msgtypes, sizeof e->msgtypes, kJ2eeMark);
    else
      Trc(1, "%s: no room for the J2EE mark behind the message types of %s (%s)\n", func, e->name, e->msgtypes);
    Trc(2, "%s: J2EE Engine found on %s\n", func, e->name);
    return 1;
  }
  if (rc == MSOP_NOTSET) {
    Trc(2, "%s: no J2EE Engine on %s found\n", func, e->name);
    return 1;
  }
  Trc(2, "%s: function not supported by msg server, switch off query for J2EE Engine\n", func);
  return 0;
}

// Exposes ClList on the plain group ring, for one group name or, with null, for all groups.
int LgIClList(const char *group, LgClListEntry **list, int *count) { return ClList(&lg_cllist, group, list, count); }

// Both public list calls take the lock. The Zpc variant adds one Zpc lookup for each server and
// each group listed.
int LgApplSrvInfo(const char *host, const char *service, LgAsListEntry **aslist, int *ascount,
                  LgClListEntry **cllist, int *clcount) {
  return ApplSrvInfo("LgApplSrvInfo", host, service, &lg_aslist, aslist, ascount, cllist, clcount, ClListPlain,
                     true);
}

int LgApplSrvInfoWithZpc(const char *host, const char *service, LgAsListZpcEntry **aslist, int *ascount,
                         LgClListZpcEntry **cllist, int *clcount) {
  return ApplSrvInfo("LgApplSrvInfoWithZpc", host, service, &lg_aslist_zpc, aslist, ascount, cllist, clcount,
                     ClListZpc, true);
}

// The return value is whether server is logged in (1 or 0), or a lock or unlock error. The
// lookup's own code goes to *code, and a null code argument sends it to a local.
int LgApplSrvAvailable(const char *host, const char *service, const char *server, int *code) {
  static const char func[] = "LgApplSrvAvailable";
  int ignored = 0;
  if (code == nullptr)
    code = &ignored;
  // A missing server name is reported only through *code, and the call returns 0.
  if (server == nullptr) {
    *code = Invalid(__LINE__, func, "srvname = NULL");
    return 0;
  }
  // The lock is taken here and ApplSrvInfo runs with locked false, so the scan of l below also
  // happens under the lock.
  int rc = LgILock(func);
  if (rc != 0) {
    *code = rc;
    return rc;
  }
  LgAsListEntry *l = nullptr;
  int n = 0;
  *code = ApplSrvInfo(func, host, service, &lg_aslist, &l, &n, static_cast<LgClListEntry **>(nullptr), nullptr,
                      ClListPlain, false);
  int found = 0;
  // The scan runs only when the list call succeeded. An empty list leaves found at 0, and the
  // first matching name ends the scan.
  for (int i = 0; *code == 0 && i < n && !found; ++i)
    found = strcmp(l[i].name, server) == 0;
  rc = LgIUnlock(func);
  return rc != 0 ? rc : found;
}

int LgClList(const char *host, const char *service, LgClListEntry **cllist, int *clcount) {
  return ClListCall("LgClList", host, service, cllist, clcount, ClListPlain);
}

// The unary plus turns the capture-less lambda into the plain function pointer that ClListCall
// expects.
int LgClListLb(const char *host, const char *service, LgGroupEntry **cllist, int *clcount) {
  return ClListCall("LgClListLb", host, service, cllist, clcount,
                    +[](LgGroupEntry **l, int *n) { return LgIClListLb(nullptr, l, n); });
}

int LgClListZpc(const char *host, const char *service, LgClListZpcEntry **cllist, int *clcount) {
  return ClListCall("LgClListZpc", host, service, cllist, clcount, ClListZpc);
}

int LgApplSrvList4Group(const char *host, const char *service, const char *group, LgAsListEntry **aslist,
                        int *ascount) {
  static const char func[] = "LgApplSrvList4Group";
  if (group == nullptr)
    return Invalid(__LINE__, func, "group = NULL");
  if (aslist == nullptr)
    return Invalid(__LINE__, func, "&aslist = NULL");
  if (ascount == nullptr)
    return Invalid(__LINE__, func, "&ascount = NULL");
  *aslist = nullptr;
  *ascount = 0;
  // The outputs are cleared only after all three checks pass, so a rejected call leaves them as
  // they were.
  int rc = LgILock(func);
  if (rc != 0)
    return rc;
  char addr[45], release[16], name[41];
  unsigned short port = 0;
  unsigned char flag = 0;
  LgGroupEntry *d = nullptr;
  // LgIGroupX returns the group's data in d. Anything but flag 1, or a null d, becomes LGENORFC
  // naming the group.
  rc = LgIGroupX(host, service, group, addr, sizeof addr, &port, release, sizeof release, nullptr, 0, &flag, name,
                 sizeof name, &d, -1, 0);
  if (rc == 0 && (d == nullptr || flag != 1)) {
    rc = LgISetErr(__LINE__, LGENORFC, func, group);
  } else if (rc == 0 && d->count < 1) {
    rc = Invalid(__LINE__, func, "cnt < 1");
  } else if (rc == 0) {
    // The server list is a fresh malloc copy of the as part of each of d->count entries, not a
    // ring list. Example: a count of 3 asks for 3 * sizeof(LgAsListEntry) bytes.
    const size_t bytes = sizeof(LgAsListEntry) * static_cast<size_t>(d->count);
    LgAsListEntry *l = static_cast<LgAsListEntry *>(malloc(bytes));
    if (l == nullptr) {
      rc = LgINoMemory(__LINE__, func, bytes);
    } else {
      for (int i = 0; i < d->count; ++i)
        l[i] = d->servers[i].as;
      *aslist = l;
      *ascount = d->count;
    }
  }
  int urc = LgIUnlock(func);
  return urc != 0 ? urc : rc;
}

int LgAdrPortToName(const char *host, const char *service, const char *addr, const char *servno, char **name) {
  static const char func[] = "LgAdrPortToName";
  if (addr == nullptr)
    return Invalid(__LINE__, func, "ipadr = NULL");
  if (servno == nullptr)
    return Invalid(__LINE__, func, "port = NULL");
  if (name == nullptr)
    return Invalid(__LINE__, func, "&name = NULL");
  // An attach failure is reported as LGEMSLAYER rather than as its own code.
  if (LgIAttach(host, service) != 0)
    return LGEMSLAYER;
  NI_NODEADDR a;
  unsigned short port = 0;
  if (Resolve(func, addr, servno, &a, &port) != 0)
    return Invalid(__LINE__, func, LgIErrtxt());
  // The name lookup's code is returned unchanged, after the detach.
  int rc = MsGetNameByIpAdr(&a, port, name, 1, lg_timeout);
  LgIDetach(host, 0);
  return rc;
}

// A registered lg_msgetzpc function replaces the whole lookup, address resolution included.
int LgIGetZpcname(char **zpcname, const char *addr, const char *servno) {
  static const char func[] = "LgIGetZpcname";
  if (lg_msgetzpc != nullptr)
    return reinterpret_cast<LG_GETZPC_FUNC>(lg_msgetzpc)(zpcname, addr, servno);
  NI_NODEADDR a;
  unsigned short port = 0;
  NI_RC rc = Resolve(func, addr, servno, &a, &port);
  // An NI failure is kept in last_nirc and reported as LGENILAYER. After resolution, the message
  // server's code is returned as is, not mapped to Lg codes as ZpcAdr2 does.
  if (rc != 0) {
    last_nirc = rc;
    return LGENILAYER;
  }
  return MsGetSecurityKeyByIpAdr(&a, port, zpcname, 1, lg_timeout);
}

// Attaches, runs ZpcAdr2 and detaches, without taking the lock. AddZpc and ClListZpc call it
// inside list calls, which may already hold the lock.
int LgIZpcAdrX(const char *host, const char *service, const char *group, const char *addr, const char *servno,
               const char *server, char **addr_out, char **servno_out, char **zpcname) {
  static const char func[] = "LgIZpcAdrX";
  int rc = LgIAttach(host, service);
  if (rc != 0) {
    Trc(1, "%s: LgIAttach(rc=%d)\n", func, rc);
    return LGEMSLAYER;
  }
  rc = ZpcAdr2(group, addr, servno, server, addr_out, servno_out, zpcname);
  LgIDetach(host, 0);
  return rc;
}

int LgIZpcAdr(const char *host, const char *service, const char *group, const char *addr, const char *servno,
              const char *server, char **addr_out, char **servno_out, char **zpcname) {
  static const char func[] = "LgIZpcAdr";
  int rc = LgILock(func);
  if (rc != 0)
    return rc;
  rc = LgIZpcAdrX(host, service, group, addr, servno, server, addr_out, servno_out, zpcname);
  int urc = LgIUnlock(func);
  // lg_getj2ee is cleared after every lookup through here, whatever the result, so later AsList
  // calls skip the J2EE query.
  lg_getj2ee = 0;
  return urc != 0 ? urc : rc;
}

namespace {

// Clears the outputs given; the detail of the last missing one, or null.
const char *ZpcOutputs(char **zpcname, char **addr_out = nullptr, char **servno_out = nullptr) {
  for (char **p : {zpcname, addr_out, servno_out})
    if (p != nullptr)
      *p = nullptr;
  return zpcname == nullptr ? "&zpcname = NULL" : nullptr;
}

} // namespace

int LgGroupToAdrZpc(const char *host, const char *service, void *, const char *group, char **addr, char **servno,
                    char **zpcname) {
  static const char func[] = "LgGroupToAdrZpc";
  const char *missing = ZpcOutputs(zpcname, addr, servno);
  // Outputs are cleared first. In the checks, each later one overwrites the detail of an earlier
  // one, so a null group is reported over everything else. Example: group and zpcname both null
  // give "group = NULL".
  if (addr == nullptr)
    missing = "&hostname = NULL";
  if (servno == nullptr)
    missing = "&service = NULL";
  if (zpcname == nullptr)
    missing = "&zpcname = NULL";
  if (group == nullptr)
    missing = "group = NULL";
  if (missing != nullptr)
    return Invalid(__LINE__, func, missing);
  // On success, addr and servno point at the group's entry in the plain group ring.
  return LgIZpcAdr(host, service, group, nullptr, nullptr, nullptr, addr, servno, zpcname);
}

int LgAdrToZpcName(const char *host, const char *service, void *, const char *addr, const char *servno,
                   char **zpcname) {
  static const char func[] = "LgAdrToZpcName";
  const char *missing = nullptr;
  // An empty string counts as missing. The detail kept is the last missing one in the order addr,
  // servno, zpcname.
  if (addr == nullptr || addr[0] == 0)
    missing = "hostname = NULL";
  if (servno == nullptr || servno[0] == 0)
    missing = "service = NULL";
  if (const char *m = ZpcOutputs(zpcname))
    missing = m;
  if (missing != nullptr)
    return Invalid(__LINE__, func, missing);
  return LgIZpcAdr(host, service, nullptr, addr, servno, nullptr, nullptr, nullptr, zpcname);
}

int LgApplSrvZpcname(const char *host, const char *service, void *, const char *server, char **zpcname) {
  static const char func[] = "LgApplSrvZpcname";
  // A missing zpcname is reported over a missing server.
  const char *missing = server == nullptr ? "applsrv = NULL" : nullptr;
  if (const char *m = ZpcOutputs(zpcname))
    missing = m;
  if (missing != nullptr)
    return Invalid(__LINE__, func, missing);
  return LgIZpcAdr(host, service, nullptr, nullptr, nullptr, server, nullptr, nullptr, zpcname);
}
