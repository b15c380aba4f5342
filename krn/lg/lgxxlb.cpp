// The choice of an application server of a logon group: group definitions
// and load figures read from the message server's storage, kept in a cache
// of 32 groups and handed out by the group's balancing method.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "flat/strrfb.h"
#include "krn/ad/adxx.h"
#include "krn/kuv/err.h"
#include "krn/lg/lgxx.h"
#include "krn/ms/msxx.h"
#include "krn/ms/msxxad.h"
#include "krn/ms/msxxi.h"
#include "krn/ms/msxxop.h"
#include "krn/ms/msxxtext.h"
#include "krn/rscp/rscpsca7.h"

namespace {

// Picks an application server for a logon group from the group definitions and load figures kept
// in the message server's storage, caching each group's servers in the shared lglist array. A call
// runs LgIGroup (under the layer lock), then LgIGroupX, which starts the call and builds its cache
// key. From there the special group goes straight to the message server; any other group is looked
// up in the cache and reread on a miss, falling back to an outdated entry if the reread fails.
// Pick then hands out the best server by quality, or GroupAddress returns the group's own address,
// and EndChoice detaches. GroupCall carries the request, the caller's outputs and the current and
// fallback cache slots through every step.
constexpr auto Trc = MsITrc;
// Passed to MsGetNextLogon in place of MS_LOGON_DIAG when the caller asks for a Zpc name.
constexpr int kLogonDiags = 3;
// Compared over its 9 characters only, without the terminator, at offset 20 of each stored value.
constexpr char kEyecatcher[] = "LG_EYECAT";

// Slots are free while in_use is 0; FreeEntry zeroes a slot, so a free slot also has null mshost
// and servers pointers.
LgGroupEntry lglist[LG_CACHE_SIZE];
// Any value but 1 makes InitCache zero the whole array, so the first cache operation starts from
// empty slots.
int lg_initialized = -1;

// Take(n) hands out n entries for the group definitions read by LgIClListLb; a null result is
// reported as out of memory.
LgRing<LgGroupEntry> lg_cllist_lb;
LgRing<LgApplServer> lg_aslist_lb;

// A blank- or NUL-padded field, cut at its first blank, into a terminated
// text of at most cap - 1 characters.
void CutField(char *to, size_t cap, const char *from, size_t len) {
  // Stops at len, at cap - 1 or at the first blank or NUL. For example, the 8-byte field "AB  CD
  // " with cap 4 gives "AB". cap must be at least 1.
  size_t n = 0;
  while (n < len && n < cap - 1 && from[n] != ' ' && from[n] != 0)
    ++n;
  memcpy(to, from, n);
  to[n] = 0;
}

// A bounded copy: a text that does not fit leaves the output empty.
void Out(char *to, int size, const char *from) {
  // A null target or a size of 0 or less writes nothing; when the text does not fit, the target is
  // left empty instead of holding a cut-off text.
  if (to != nullptr && size > 0 && strcpy_sRFB(to, static_cast<size_t>(size), from) != 0)
    to[0] = 0;
}

// The 16 raw bytes become a node address and its text form; the target must hold
// NI_NODEADDR_STR_LEN bytes.
void AddrText(const unsigned char raw[16], char *to) {
  NI_NODEADDR a;
  memcpy(a.addr, raw, 16);
  NiAddrToStr2(&a, to, NI_NODEADDR_STR_LEN, 1);
}

// A group name in the layer's error texts ("Group %s not found").
int GroupErr(int line, int code, const char *func, const char *group) {
  // Passes the group name as the text argument of LgISetErr.
  return LgISetErr(line, code, func, group);
}

// Tests bit (32 - group_id) % 32 of the server's group mask. For example, group 1 tests bit 31
// (the highest) and group 5 tests bit 27.
bool Member(const LgApplServer &s, int group_id) {
  const unsigned mask = static_cast<unsigned>(s.values[LG_GROUP_MASK]);
  return (mask >> ((32 - group_id) % 32)) & 1u;
}

// Both pointers are freed before zeroing, so the slot owns them; after zeroing, a second FreeEntry
// frees only null pointers.
void FreeEntry(LgGroupEntry *e) {
  free(e->mshost);
  free(e->servers);
  memset(e, 0, sizeof *e);
}

void InitCache() {
  if (lg_initialized != 1) {
    memset(lglist, 0, sizeof lglist);
    lg_initialized = 1;
  }
}

// With first_read 1000 and time_to_reread 60, the entry is expired once now exceeds 1060.
// first_read is only set for balanced entries, so an entry without balancing counts as expired on
// every later call.
bool Expired(const LgGroupEntry &e, time_t now) { return e.first_read + e.time_to_reread < now; }

// A free slot, else an expired one, else the longest unused; freed.
LgGroupEntry *GetEntry(time_t now) {
  // The returned slot is always freed and zeroed, and the caller must fill it in.
  static const char func[] = "LgIGetEntry";
  int idx = -1;
  const char *why = "free";
  // First choice: any slot not in use.
  for (int i = 0; i < LG_CACHE_SIZE && idx < 0; ++i)
    if (!lglist[i].in_use)
      idx = i;
  // Second choice: the first expired slot, even one still in use (it may be the caller's fallback,
  // which Reread checks).
  for (int i = 0; i < LG_CACHE_SIZE && idx < 0; ++i)
    if (Expired(lglist[i], now)) {
      idx = i;
      why = "expired";
    }
  if (idx < 0) {
    why = "longest unused";
    // Last choice: the smallest last_read not later than now; because of <=, a tie goes to the
    // higher index.
    for (int i = 0; i < LG_CACHE_SIZE; ++i)
      if (lglist[i].last_read <= now && (idx < 0 || lglist[i].last_read <= lglist[idx].last_read))
        idx = i;
    // Every entry read later than now (the clock went back): the first.
    if (idx < 0)
      idx = 0;
  }
  LgGroupEntry *e = &lglist[idx];
  // Logs the previous owner before FreeEntry erases it.
  Trc(2, "%s: return index %d (prev=%s/%d/%s) (%s)\n", func, idx, e->mshost != nullptr ? e->mshost : "-",
      e->servno, e->group, why);
  FreeEntry(e);
  return e;
}

// Orders by descending quality and breaks ties by descending random value; full ties compare
// equal, so qsort may leave them in any order.
int CmpServers(const void *a, const void *b) {
  const LgApplServer *x = static_cast<const LgApplServer *>(a), *y = static_cast<const LgApplServer *>(b);
  if (x->values[LG_QUALITY] != y->values[LG_QUALITY])
    return x->values[LG_QUALITY] > y->values[LG_QUALITY] ? -1 : 1;
  if (x->random != y->random)
    return x->random > y->random ? -1 : 1;
  return 0;
}

// The Zpc name of a server into its record: state 1 and the name, or 0.
void FetchZpc(LgApplServer *s) {
  // zpc_state 1 means the name was found and copied, and 0 means none; state 2, set elsewhere,
  // means not fetched yet.
  char *zn = nullptr;
  if (LgIGetZpcname(&zn, s->as.addr, s->as.servno) == 0 && zn != nullptr) {
    s->zpc_state = 1;
    strncpy_sRFB(s->zpcname, sizeof s->zpcname, zn, 256);
  } else {
    s->zpc_state = 0;
    s->zpcname[0] = 0;
  }
}

// The message server's application servers, each with its load figures
// and instance text.
int AsListLb(LgApplServer **list, int *count) {
  static const char func[] = "LgIAsListLb";
  *count = 0;
  MSXXLIST *ms = nullptr;
  int n = 0;
  // lg_mslist, if set, replaces the message server call.
  int rc = LgIClientList(&ms, &n);
  if (rc != 0)
    return LgIMsFailure(__LINE__, func, rc);
  // An empty list is no error: the function returns 0 with count 0 and list left as it was.
  if (n <= 0) {
    Trc(2, "%s: no entries in applserv list\n", func);
    return 0;
  }
  LgApplServer *l = lg_aslist_lb.Take(static_cast<size_t>(n));
  if (l == nullptr)
    return LgINoMemory(__LINE__, func, sizeof(LgApplServer) * static_cast<size_t>(n));
  // Only the .as part of each record is filled here; GetAppSrv adds load values and instance text.
  for (int i = 0; i < n; ++i)
    LgIFillAsList(&l[i].as, &ms[i]);
  *list = l;
  *count = n;
  return 0;
}

// The servers of a group read into its cache entry.
int GetAppSrv(LgGroupEntry *e, bool with_zpc) {
  // On any error, the entry keeps count 0 and servers null.
  static const char func[] = "LgIGetAppSrv";
  e->count = 0;
  LgApplServer *all = nullptr;
  int n = 0;
  int rc = AsListLb(&all, &n);
  if (rc != 0)
    return rc;
  // A server with no stored load values gets all zeros, which also clears its group mask, so it
  // joins no group.
  for (int i = 0; i < n; ++i) {
    rc = LgIGetIntegerAdm(all[i].as.name, all[i].values);
    if (rc == LGENOENT)
      memset(all[i].values, 0, sizeof all[i].values);
    else if (rc != 0)
      return rc;
  }
  // instance_flag is set only for servers whose text is found; the text follows the LG_KEY_LEN key
  // bytes.
  for (int i = 0; i < n; ++i) {
    unsigned char buf[LG_KEY_LEN + LG_TEXT_LEN];
    rc = LgIGetSingleTextAdm(all[i].as.name, buf, 0, nullptr);
    if (rc == LGENOENT)
      continue;
    if (rc != 0)
      return rc;
    memcpy(all[i].instance, buf + LG_KEY_LEN, LG_TEXT_LEN);
    all[i].instance[LG_TEXT_LEN] = 0;
    all[i].instance_flag = 1;
  }
  // Checked after the loops because they do nothing for an empty list.
  if (n == 0)
    return LgISetErr(__LINE__, LGENOSERVER, func, nullptr);
  int members = 0;
  for (int i = 0; i < n; ++i)
    members += Member(all[i], e->group_id);
  // With no member, it succeeds with count 0, so the caller returns the group's own address.
  if (members == 0) {
    Trc(2, "%s: no server assigned to group %s\n", func, e->group);
    return 0;
  }
  const size_t bytes = sizeof(LgApplServer) * static_cast<size_t>(members);
  e->servers = static_cast<LgApplServer *>(malloc(bytes));
  if (e->servers == nullptr)
    return LgINoMemory(__LINE__, func, bytes);
  // Members are copied in message server order; Reread sorts them later.
  for (int i = 0; i < n; ++i)
    if (Member(all[i], e->group_id)) {
      LgApplServer &s = e->servers[e->count++];
      s = all[i];
      // Without a Zpc request the name is marked as not fetched (2), and Pick fetches it only when
      // a Zpc caller needs it.
      if (with_zpc)
        FetchZpc(&s);
      else
        s.zpc_state = 2;
    }
  return 0;
}

// Quality and delta quality as the balancing method wants them.
void Prepare(LgGroupEntry *e) {
  // Types up to 200 keep the load values read from storage.
  for (int i = 0; i < e->count; ++i) {
    int *v = e->servers[i].values;
    const int fav = e->fav_type;
    // Weighted round robin: each server starts at the same high quality and loses 10000 / dialog
    // work processes per pick. For example, with 4 and 2 processes the deltas are -2500 and -5000,
    // so the first server is picked about twice as often.
    if (fav == 202) {
      if (v[LG_DIA_WP] > 0) {
        v[LG_QUALITY] = 10000000;
        v[LG_DELTA_QUALITY] = -10000 / v[LG_DIA_WP];
      } else {
        v[LG_QUALITY] = 1;
        v[LG_DELTA_QUALITY] = -1;
      }
    } else if (fav > 200) {
      // Plain round robin: equal qualities that fall by 1 per pick, so the next call prefers
      // another server.
      v[LG_QUALITY] = 1000;
      v[LG_DELTA_QUALITY] = -1;
    }
  }
}

// Reads the group anew into a cache slot: the current entry, or a code.
int Reread(const char *host, const char *service, unsigned short servno, const char *group, int vhost, time_t now,
           bool with_zpc, LgGroupEntry **fallback, LgGroupEntry **current) {
  static const char func[] = "LgIGroupRereadMs";
  *current = nullptr;
  // On any later failure the attach is kept, except after a failed server read, which detaches
  // with force.
  int rc = LgIAttach(host, service);
  if (rc != 0)
    return rc;
  LgGroupEntry *defs = nullptr;
  int count = 0;
  rc = LgIClListLb(group, &defs, &count);
  if (rc != 0)
    return rc;
  // An empty definition list means the group is unknown.
  if (count == 0)
    return GroupErr(__LINE__, LGEGRPNOTFOUND, func, group);
  const LgGroupEntry *def = nullptr;
  // Only an exact name match counts.
  for (int i = 0; i < count && def == nullptr; ++i)
    if (strcmp(defs[i].group, group) == 0)
      def = &defs[i];
  if (def == nullptr) {
    Trc(1, "%s: group <%s> not found in favorite list\n", func, group);
    return GroupErr(__LINE__, LGEGRPNOTFOUND, func, group);
  }
  // The definition is copied before GetEntry frees and reuses a cache slot.
  LgGroupEntry copy = *def;
  LgGroupEntry *e = GetEntry(now);
  // The fallback may be the slot just taken; clearing the pointer keeps later steps from using the
  // reused slot as an outdated entry.
  if (e == *fallback)
    *fallback = nullptr;
  *e = copy;
  // The slot owns its own copy of the host text, freed by FreeEntry.
  const size_t hl = strlen(host) + 1;
  e->mshost = static_cast<char *>(malloc(hl));
  if (e->mshost == nullptr) {
    FreeEntry(e);
    snprintf(LgIErrtxt(), 256, "strdupU %d bytes failed (%s)", static_cast<int>(hl), strerror(ENOMEM));
    return LgISetErr(__LINE__, LGENOMEM, func, LgIErrtxt());
  }
  memcpy(e->mshost, host, hl);
  e->servno = servno;
  e->vhost = vhost;
  e->in_use = 1;
  // Inactive groups get no server list and no first_read, and they answer with the group address.
  if (e->lb_active) {
    rc = GetAppSrv(e, with_zpc);
    if (rc != 0) {
      // On failure the slot is freed and the detach is forced, so no half-read entry stays in the
      // cache.
      FreeEntry(e);
      LgIDetach(host, 1);
      return rc;
    }
    if (e->count > 1) {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      // The seed mixes seconds and microseconds of the current time.
      unsigned seed = static_cast<unsigned>(tv.tv_sec + tv.tv_usec);
      srand(seed);
      Prepare(e);
      char fav[32];
      Trc(2, "%s: fav type = %s (%d)\n", func, LgGetFavType(e->fav_type, fav), e->fav_type);
      // Random value = 1 + 1000 * r / 2^31; for r below 2^31 it lies in 1..1000. For example, r =
      // 1073741824 gives 501. It only breaks quality ties in CmpServers.
      for (int i = 0; i < e->count; ++i)
        e->servers[i].random = 1 + static_cast<int>(1000.0 * rand_r(&seed) / 2147483648.0);
      qsort(e->servers, static_cast<size_t>(e->count), sizeof(LgApplServer), CmpServers);
    } else {
      Prepare(e);
    }
    // Starts the reread period that Expired measures.
    e->first_read = now;
  }
  *current = e;
  return 0;
}

// The first server record of an entry, made when it has none.
LgApplServer *FirstServer(LgGroupEntry *e, unsigned char state) {
  // Creates one zeroed record with the given zpc_state and leaves count unchanged, so Pick does
  // not see it as a server.
  if (e->servers == nullptr) {
    e->servers = static_cast<LgApplServer *>(calloc(1, sizeof(LgApplServer)));
    if (e->servers == nullptr)
      return nullptr;
    e->servers[0].zpc_state = state;
  }
  return &e->servers[0];
}

// Keeps the time an entry first served as a fallback; later uses do not move it, so the cache
// timeout counts from that first failure.
void SetOutdated(LgGroupEntry *e, time_t now) {
  if (e->outdated_since == 0)
    e->outdated_since = now;
}

// port and flag are never null once LgIGroupX sets the dummies; the other text outputs may be
// null, and Out then skips them.
struct Outputs {
  char *addr;
  int addr_size;
  unsigned short *port;
  char *release;
  int release_size;
  char *zpcname;
  int zpc_size;
  unsigned char *flag;
  char *name;
  int name_size;
  LgGroupEntry **details;
};

// One choice for a group: the request, its outputs and the cache entries it
// works with. Every step of the choice reads and updates it.
struct GroupCall {
  GroupCall() = default;
  GroupCall(const GroupCall &) = delete; // the outputs may point into it
  GroupCall &operator=(const GroupCall &) = delete;

  const char *group = nullptr;
  std::string host, service; // copies: a detach frees the stored texts
  bool default_host = false;  // the stored host was taken
  unsigned short servno = 0;  // the key service
  // vhost below 0 turns off both vhost check hooks.
  int vhost = -1, vhost2 = -1;
  time_t now = 0;
  Outputs o{};
  unsigned short dummy_port = 0; // for outputs not asked for
  unsigned char dummy_flag = 0;
  // Both point into lglist: current is the entry answering the call, and fallback is an outdated
  // entry kept for the case where the reread fails.
  LgGroupEntry *current = nullptr, *fallback = nullptr;
  bool force = false; // the end step detaches completely
  // The result EndChoice returns; UseFallback resets it to 0 when an outdated entry serves.
  int rc = 0;
};

// The special group: the message server chooses.
int LgIGetNextLogon(const char *group, const Outputs &o) {
  static const char func[] = "LgIGetNextLogon";
  char host[64] = "";
  NI_NODEADDR a;
  unsigned short port = 0;
  char misc[256] = "";
  // The message server makes the choice; nothing is cached for this group.
  int rc = MsGetNextLogon(o.zpcname != nullptr ? kLogonDiags : MS_LOGON_DIAG, host, sizeof host, &a, &port, misc,
                          sizeof misc, 1, lg_timeout);
  // Maps message server codes: not set means no server, an unknown opcode or client means the
  // group is unknown, and anything else goes to LgIMsFailure.
  if (rc == MSOP_NOTSET)
    return LgISetErr(__LINE__, LGENOSERVER, func, nullptr);
  if (rc == MSOP_UNKNOWN_OPCODE || rc == MSOP_UNKNOWN_CLIENT)
    return GroupErr(__LINE__, LGEGRPNOTFOUND, func, group);
  if (rc != 0)
    return LgIMsFailure(__LINE__, func, rc);
  char text[NI_NODEADDR_STR_LEN];
  NiAddrToStr2(&a, text, sizeof text, 1);
  // The release is the message server's own; its answer is awaited no
  // longer than any other of this layer.
  char release[65] = "";
  rc = MsIAdGetProfileValue("KUV_RELEASE", release, sizeof release, AD_PROFILE, lg_timeout);
  if (rc < 0)
    return LgIMsFailure(__LINE__, func, rc);
  // Trailing blanks of the profile value are removed before output.
  size_t rl = strlen(release);
  while (rl > 0 && release[rl - 1] == ' ')
    release[--rl] = 0;
  Out(o.addr, o.addr_size, text);
  Out(o.release, o.release_size, release);
  *o.port = port;
  // The Zpc name is looked up by the chosen address text and the port as decimal text.
  if (o.zpcname != nullptr) {
    char servno[12];
    snprintf(servno, sizeof servno, "%u", port);
    char *zn = nullptr;
    if (LgIGetZpcname(&zn, text, servno) != 0 || zn == nullptr)
      return GroupErr(__LINE__, LGENOZPCACTIVEG, func, group);
    Out(o.zpcname, o.zpc_size, zn);
  }
  return 0;
}

// Hands out the best server of the balanced current entry; false when none
// is a candidate. A failed attach is left in the call's code.
bool Pick(GroupCall &c) {
  static const char func[] = "LgIGroupX";
  LgGroupEntry *e = c.current;
  const Outputs &o = c.o;
  const time_t now = c.now;
  const int vhost = c.vhost, vhost2 = c.vhost2;
  Trc(2, "%s: %s\n", func,
      e->fav_type <= 200   ? "use best of algorithm"
      : e->fav_type == 202 ? "use weighted round robin algorithm"
                           : "use round robin algorithm");
  LgApplServer *best = nullptr;
  int best_quality = INT32_MIN;
  // Servers are sorted by descending quality, and only a strictly higher quality replaces the best
  // one, so the first eligible server in sorted order wins ties.
  for (int i = 0; i < e->count; ++i) {
    LgApplServer *s = &e->servers[i];
    // The first Zpc request after a read without Zpc fetches missing names here, one attach per
    // server still in state 2.
    if (o.zpcname != nullptr && s->zpc_state == 2) {
      c.rc = LgIAttach(c.host.c_str(), c.service.c_str());
      // Returns true with the failing code set; LgIGroupX then returns at once.
      if (c.rc != 0)
        return true;
      FetchZpc(s);
    }
    // A server without a Zpc name is skipped only when a Zpc name is asked for and no details are
    // requested.
    const bool candidate = o.zpcname == nullptr || o.details != nullptr || s->zpc_state != 0;
    if (!candidate || s->values[LG_QUALITY] <= best_quality)
      continue;
    // A nonzero answer from the lg_mschkvhost hook excludes the server.
    if (lg_mschkvhost != nullptr && vhost >= 0 &&
        reinterpret_cast<LG_CHKVHOST_FUNC>(lg_mschkvhost)(s, vhost, vhost2) != 0)
      continue;
    best = s;
    best_quality = s->values[LG_QUALITY];
  }
  // No candidate: the caller returns the group's own address.
  if (best == nullptr)
    return false;
  int *v = best->values;
  // A zero delta is derived from the quality: quality/10, else quality/2, else -1. For example,
  // quality 15 gives -1, quality 5 gives -2, and quality 1 gives -1, so the chosen server's
  // quality always drops.
  if (v[LG_DELTA_QUALITY] == 0) {
    v[LG_DELTA_QUALITY] = v[LG_QUALITY] / 10;
    if (v[LG_DELTA_QUALITY] == 0)
      v[LG_DELTA_QUALITY] = v[LG_QUALITY] / 2;
    if (v[LG_DELTA_QUALITY] == 0)
      v[LG_DELTA_QUALITY] = -1;
  }
  if (v[LG_DELTA_QUALITY] > 0)
    v[LG_DELTA_QUALITY] = -v[LG_DELTA_QUALITY];
  const int old = v[LG_QUALITY];
  v[LG_QUALITY] += v[LG_DELTA_QUALITY];
  Trc(2, "%s: found %s , old qual=%d new qual=%d\n", func, best->as.name, old, v[LG_QUALITY]);
  *o.port = static_cast<unsigned short>(atoi(best->as.servno));
  const char *addr = best->as.addr;
  // "IP=" in the instance text overrides the address. The comma cut is written into the cached
  // text, so later uses see the shortened text.
  if (best->instance_flag) {
    char *ip = strstr(best->instance, "IP=");
    if (ip != nullptr) {
      char *comma = strchr(ip + 3, ',');
      if (comma != nullptr)
        *comma = 0;
      Trc(2, "%s: replace %s with %s\n", func, best->as.addr, ip + 3);
      addr = ip + 3;
    }
  }
  Out(o.addr, o.addr_size, addr);
  Out(o.release, o.release_size, e->release);
  Out(o.name, o.name_size, best->as.name);
  *o.flag = 1;
  if (o.zpcname != nullptr && best->zpc_state == 1)
    Out(o.zpcname, o.zpc_size, best->zpcname);
  // logons_left counts down picks from logon_reread.
  e->logons_left -= 1;
  // With details, or when neither the count nor the time has run out, last_read becomes now.
  // Leaving it unchanged otherwise lets GetEntry's least recently used rule pick such an entry
  // sooner, and FindCached rereads the entry on the next call.
  if (o.details != nullptr) {
    *o.details = e;
    e->last_read = now;
  } else if (e->logons_left <= 0) {
    Trc(2, "%s: #logon (%d) reached, force reread (next time)\n", func, e->logon_reread);
  } else if (Expired(*e, now)) {
    Trc(2, "%s: timeout (%d secs) expired, force reread (next time)\n", func, e->time_to_reread);
  } else {
    e->last_read = now;
  }
  c.rc = 0;
  return true;
}

} // namespace

// Ranges: 0..100 BEST, 101..200 RANDOM, 202 WEIGHTED_ROUND_ROBIN, 201 and 203..255 ROUND_ROBIN,
// and any other value its number. The buffer must hold 32 bytes; a null buffer gets an empty
// literal back.
char *LgGetFavType(int type, char *buffer) {
  if (buffer == nullptr)
    return const_cast<char *>("");
  if (type >= 0 && type <= 100)
    strcpy(buffer, "BEST");
  else if (type > 100 && type <= 200)
    strcpy(buffer, "RANDOM");
  else if (type == 202)
    strcpy(buffer, "WEIGHTED_ROUND_ROBIN");
  else if (type > 200 && type <= 255)
    strcpy(buffer, "ROUND_ROBIN");
  else
    snprintf(buffer, 32, "%d", type);
  return buffer;
}

// The buffer must hold 33 bytes; bit i goes to position 31 - i, so mask 5 ends in "0101".
char *LgIDec2Dual(unsigned int mask, char *buffer) {
  memset(buffer, '0', 32);
  buffer[32] = 0;
  for (int i = 0; i < 32; ++i)
    if ((mask >> i) & 1u)
      buffer[31 - i] = '1';
  return buffer;
}

void LgIFillAsList(LgAsListEntry *e, const MSXXLIST *ms) {
  memset(e, 0, sizeof *e);
  CutField(e->name, sizeof e->name, ms->name, sizeof ms->name);
  CutField(e->host, sizeof e->host, ms->host, sizeof ms->host);
  NiAddrToStr2(&ms->addr, e->addr, sizeof e->addr, 1);
  CutField(e->service, sizeof e->service, ms->service, sizeof ms->service);
  // The port is stored big-endian and is written as decimal text.
  snprintf(e->servno, sizeof e->servno, "%u", static_cast<unsigned>(KuvGetBe16(ms->port)));
  char types[MS_TEXT_LEN];
  std::string t = MsGetMsgTypes(ms->msgtypes, types);
  // Bits 2 and 4 of the first services byte add the texts for services 1 and 2, each followed by a
  // blank.
  if (ms->services[0] != 0) {
    char name[MS_TEXT_LEN];
    if (ms->services[0] & 2)
      t += std::string(MsServiceText(1, name)) + " ";
    if (ms->services[0] & 4)
      t += std::string(MsServiceText(2, name)) + " ";
  }
  // The combined text is cut to fit the field.
  strncpy_sRFB(e->msgtypes, sizeof e->msgtypes, t.c_str(), sizeof e->msgtypes - 1);
}

namespace {

// 0 taken, 1 not a group definition (or an unknown version), -1 too short.
int ParseDef(const unsigned char *b, int value_len, LgGroupDef *d) {
  // Record layout: the blank-padded name at 0, the eyecatcher at 20, the version byte at 29, the
  // port (big-endian) at 38, and the release at 40.
  static const char func[] = "LgIClListLb";
  // A value shorter than 20 bytes rejects the whole read (see LgIReadGroupDefs), while a wrong
  // eyecatcher only skips the record.
  if (value_len < 20) {
    snprintf(LgIErrtxt(), 256, "ttotlen invalid (%d)", value_len);
    Trc(1, "%s: %s\n", func, LgIErrtxt());
    return -1;
  }
  if (memcmp(b + 20, kEyecatcher, 9) != 0)
    return 1;
  // The name is at most LG_GROUP_LEN bytes, with trailing blanks dropped; an all-blank name skips
  // the record.
  size_t n = strnlen(reinterpret_cast<const char *>(b), LG_GROUP_LEN);
  while (n > 0 && b[n - 1] == ' ')
    --n;
  if (n == 0)
    return 1;
  memset(d, 0, sizeof *d);
  memcpy(d->name, b, n);
  const int version = b[29];
  switch (version) {
  // Versions 1 and 2: IPv4 address at 30, group id at 44, balancing type at 45, and reread time
  // and logon count as signed big-endian 16-bit values at 46 and 48.
  case 1:
  case 2: {
    uint32_t ipv4;
    memcpy(&ipv4, b + 30, 4);
    NI_NODEADDR a = NiTransIPv4ToNode(ipv4);
    NiAddrToStr2(&a, d->addr, sizeof d->addr, 1);
    d->group_id = b[44];
    d->fav_type = b[45];
    d->time_to_reread = static_cast<int16_t>(KuvGetBe16(b + 46));
    d->logon_reread = static_cast<int16_t>(KuvGetBe16(b + 48));
    break;
  }
  // Versions 3 and 4 hold a 16-byte address at 44. Only version 4 has balancing fields (at
  // 32..37); version 3 leaves them 0, so LgIClListLb marks such a group inactive.
  case 3:
  case 4:
    AddrText(b + 44, d->addr);
    if (version == 4) {
      d->group_id = b[32];
      d->fav_type = b[33];
      d->time_to_reread = static_cast<int16_t>(KuvGetBe16(b + 34));
      d->logon_reread = static_cast<int16_t>(KuvGetBe16(b + 36));
    }
    break;
  default:
    Trc(2, "%s: unknown version %d, ignore group %.*s\n", func, version, static_cast<int>(n), d->name);
    return 1;
  }
  snprintf(d->servno, sizeof d->servno, "%u", static_cast<unsigned>(KuvGetBe16(b + 38)));
  // The release keeps at most 3 characters, cut at the first blank.
  CutField(d->release, 4, reinterpret_cast<const char *>(b + 40), 4);
  return 0;
}

} // namespace

int LgIReadGroupDefs(const char *group, std::vector<LgGroupDef> *defs, bool *read_failed) {
  defs->clear();
  *read_failed = false;
  std::vector<LgTextAdm> raw;
  int rc = 0;
  // For a single group, a missing entry is no error and gives an empty list.
  if (group != nullptr) {
    LgTextAdm e;
    rc = LgIGetSingleTextAdm(group, e.buffer, 1, &e.value_len);
    if (rc == 0)
      raw.push_back(e);
    else if (rc == LGENOENT)
      rc = 0;
  } else {
    rc = LgIGetAllTextAdm(&raw, 1);
  }
  // read_failed separates storage read errors from a bad record, so LgIClListLb can map them
  // apart.
  if (rc != 0) {
    *read_failed = true;
    return rc;
  }
  for (const LgTextAdm &r : raw) {
    LgGroupDef d;
    // Each definition measured by its own stored length.
    const int p = ParseDef(r.buffer, r.value_len, &d);
    // One too-short record drops all definitions read so far and fails with LGEINTERN.
    if (p < 0) {
      defs->clear();
      return LGEINTERN;
    }
    if (p == 0)
      defs->push_back(d);
  }
  return 0;
}

int LgIClientList(MSXXLIST **list, int *count) {
  if (lg_mslist != nullptr)
    return reinterpret_cast<LG_MSLIST_FUNC>(lg_mslist)(list, count, lg_timeout, 0);
  return MsClientList(list, count, lg_timeout, 0);
}

// A missing or woken message counts as a timeout with an error text; other codes are kept in
// last_msrc and return LGEMSLAYER without text.
int LgIMsFailure(int line, const char *func, int rc) {
  if (rc == MSENOMSG || rc == MSEWAKEUP)
    return LgISetErr(line, LGETIMEOUT, func, nullptr, lg_timeout);
  last_msrc = rc;
  return LGEMSLAYER;
}

int LgINoMemory(int line, const char *func, size_t bytes) {
  snprintf(LgIErrtxt(), 256, "mallocR %d bytes failed (%s)", static_cast<int>(bytes), strerror(ENOMEM));
  return LgISetErr(line, LGENOMEM, func, LgIErrtxt());
}

int LgIClListLb(const char *group, LgGroupEntry **list, int *count) {
  static const char func[] = "LgIClListLb";
  *count = 0;
  std::vector<LgGroupDef> defs;
  bool read_failed = false;
  int rc = LgIReadGroupDefs(group, &defs, &read_failed);
  // A read failure keeps a timeout code and maps any other code to LGEMSLAYER.
  if (read_failed)
    return rc == LGETIMEOUT ? rc : LGEMSLAYER;
  if (rc != 0)
    return rc;
  // No definition gives a null list and count 0; Reread reports this as group not found.
  if (defs.empty()) {
    *list = nullptr;
    return 0;
  }
  LgGroupEntry *l = lg_cllist_lb.Take(defs.size());
  if (l == nullptr)
    return LgINoMemory(__LINE__, func, sizeof(LgGroupEntry) * defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    const LgGroupDef &d = defs[i];
    LgGroupEntry *e = &l[i];
    memcpy(e->group, d.name, sizeof e->group);
    memcpy(e->addr, d.addr, sizeof e->addr);
    memcpy(e->servno_text, d.servno, sizeof e->servno_text);
    memcpy(e->release, d.release, sizeof e->release);
    e->group_id = d.group_id;
    e->fav_type = d.fav_type;
    e->time_to_reread = d.time_to_reread;
    e->logon_reread = d.logon_reread;
    // The logon countdown starts at the definition's logon count.
    e->logons_left = d.logon_reread;
    // Balancing needs a group id, a reread time and a logon count all above 0. For example, group
    // 3 with time 300 and logon count 0 returns the group address.
    e->lb_active = d.group_id > 0 && d.time_to_reread > 0 && d.logon_reread > 0;
    e->vhost = -1;
  }
  *list = l;
  *count = static_cast<int>(defs.size());
  return 0;
}

namespace {

// Start: host and service (the stored ones when not given), the group name
// checked and the time taken once for the whole call.
int StartChoice(GroupCall &c, const char *host_in, const char *service_in, LgGroupEntry **details) {
  // details is cleared before any check, so a failing call never leaves an old cache pointer in
  // it.
  static const char func[] = "LgIGroupX";
  if (details != nullptr)
    *details = nullptr;
  if (c.group == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "group = NULL");
  const char *stored_host = nullptr, *stored_serv = nullptr;
  LgIsAttached(&stored_host, &stored_serv);
  // Remembered so EndChoice detaches from the default host by null instead of by name.
  c.default_host = host_in == nullptr;
  if (host_in == nullptr)
    host_in = stored_host;
  if (service_in == nullptr)
    service_in = stored_serv;
  if (host_in == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "mshost = NULL");
  if (service_in == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "msserv = NULL");
  c.host = host_in;
  c.service = service_in;
  // A name longer than LG_GROUP_LEN is reported as group not found, so it can never match a cached
  // entry.
  if (strlen(c.group) > LG_GROUP_LEN) {
    ErrSet(LG_COMPONENT, LG_VERSION, "krn/lg/lgxx", __LINE__, LgTxt(LGEINVAL), LGEGRPNOTFOUND, "%s",
           "group name too large", func);
    return LGEGRPNOTFOUND;
  }
  // The time is taken once, so every expiry and timeout test of the call uses the same now.
  c.now = time(nullptr);
  return 0;
}

// The key service of the cache: a route string's service text summed, else
// the service number.
int KeyService(GroupCall &c) {
  static const char func[] = "LgIGroupX";
  const char *host = c.host.c_str(), *service = c.service.c_str();
  // A route string starting with "/H/" has no service number, so the service text's characters
  // converted by UcToA7 are summed, wrapping at 65536.
  if (strlen(host) >= 4 && strncmp(host, "/H/", 3) == 0) {
    unsigned short servno = 0;
    for (const char *ch = service; *ch != 0; ++ch)
      servno = static_cast<unsigned short>(servno + UcToA7(static_cast<unsigned char>(*ch)));
    c.servno = servno;
    Trc(2, "%s: connect via router use internal servno=%d\n", func, servno);
    return 0;
  }
  // A failed conversion keeps its code in last_nirc and returns LGENILAYER.
  int nrc = NiServToNo(service, &c.servno);
  if (nrc != 0) {
    last_nirc = nrc;
    NiErrSet(nrc);
    return LGENILAYER;
  }
  return 0;
}

// Runs before any work, so a call failing later leaves empty outputs and a flag of 0.
void ClearOutputs(const Outputs &o) {
  *o.flag = 0;
  *o.port = 0;
  Out(o.addr, o.addr_size, "");
  Out(o.release, o.release_size, "");
  Out(o.name, o.name_size, "");
  Out(o.zpcname, o.zpc_size, "");
}

// Cache lookup: the entry of the request becomes the current one while it
// has logons left and its reread time has not passed, else the fallback of
// the reread (or is freed when it has been outdated too long).
void FindCached(GroupCall &c) {
  // The key is the group name, message server host, key service and vhost; only the first match is
  // used.
  static const char func[] = "LgIGroupX";
  const time_t now = c.now;
  for (LgGroupEntry &e : lglist) {
    if (!e.in_use || e.servno != c.servno || strncmp(e.group, c.group, LG_GROUP_LEN) != 0 ||
        strcmp(e.mshost, c.host.c_str()) != 0 || e.vhost != c.vhost)
      continue;
    bool again = true;
    // An entry past its reread time, or with no logons left, must be reread but may still serve as
    // a fallback.
    if (Expired(e, now)) {
      char first[32] = "", nowt[32] = "";
      ctime_r(&e.first_read, first);
      ctime_r(&now, nowt);
      first[strcspn(first, "\n")] = 0;
      nowt[strcspn(nowt, "\n")] = 0;
      Trc(2, "%s: timeout (%d secs) expired, force reread (first=%s / now=%s)\n", func, e.time_to_reread, first,
          nowt);
    } else if (e.logons_left > 0) {
      c.current = &e;
      again = false;
    } else {
      Trc(2, "%s: #logon (%d) reached, force reread\n", func, e.logon_reread);
    }
    if (again) {
      // lg_lb_cache_timeout is in milliseconds. For example, 600000 gives 600 s, so an entry
      // outdated since 1000 is freed once now passes 1600. An entry never used as a fallback
      // (outdated_since 0) always stays available.
      if (e.outdated_since != 0 && e.outdated_since + lg_lb_cache_timeout / 1000 < now) {
        Trc(2, "%s: cache timeout of %d secs expired\n", func, lg_lb_cache_timeout / 1000);
        FreeEntry(&e);
      } else {
        c.fallback = &e;
      }
    }
    break;
  }
}

// Fallback: the reread failed or found nothing; the end step detaches
// completely, and an outdated entry serves when there is one.
void UseFallback(GroupCall &c) {
  static const char func[] = "LgIGroupX";
  // force makes EndChoice detach completely even when the outdated entry serves.
  c.force = true;
  if (c.fallback == nullptr) {
    Trc(1, "%s: group %s not available in cache\n", func, c.group);
    return;
  }
  // Logs the reread's error code before it is replaced.
  Trc(1, "%s: failed to read group %s from msg server (%s/%s), rc=%d, idx=%d fallback to lb cache, timeout %d ms\n",
      func, c.group, c.host.c_str(), c.service.c_str(), c.rc, static_cast<int>(c.fallback - lglist),
      lg_lb_cache_timeout);
  SetOutdated(c.fallback, c.now);
  c.current = c.fallback;
  c.fallback = nullptr;
  // The call then succeeds with the outdated entry, whose outdated_since counts toward its cache
  // timeout.
  c.rc = 0;
}

// The fallback entry in place of the current one when it has what the
// current one lacks (`usable`); otherwise it is given up.
bool ReplaceByFallback(GroupCall &c, bool usable) {
  // When the fallback lacks what is needed, it is freed at once.
  static const char func[] = "LgIGroupX";
  if (c.fallback == nullptr)
    return false;
  if (!usable) {
    FreeEntry(c.fallback);
    c.fallback = nullptr;
    return false;
  }
  Trc(1, "%s: failed to read instance name for group %s from msg server (%s/%s), fallback to lb cache, timeout %d ms\n",
      func, c.group, c.host.c_str(), c.service.c_str(), lg_lb_cache_timeout);
  // The freshly read entry is freed and its slot emptied, and the outdated one takes over as
  // current.
  FreeEntry(c.current);
  c.current = c.fallback;
  c.fallback = nullptr;
  SetOutdated(c.current, c.now);
  return true;
}

// The Zpc name of the group's own address.
void GroupZpcName(GroupCall &c) {
  static const char func[] = "LgIGroupX";
  const Outputs &o = c.o;
  char *zn = nullptr;
  // Each lookup attaches again before asking for the name.
  int zrc = LgIAttach(c.host.c_str(), c.service.c_str());
  if (zrc == 0)
    zrc = LgIGetZpcname(&zn, c.current->addr, c.current->servno_text);
  // The error code stays set, but GroupAddress still fills the address outputs afterward.
  if (zrc != 0) {
    c.rc = GroupErr(__LINE__, LGENOZPCACTIVEG, func, c.group);
  } else if (zn != nullptr && zn[0] != 0) {
    // The name is stored in the entry's first server record, so this entry, once outdated, can
    // still answer a Zpc request as a fallback. If servers already exist, the first sorted
    // server's name is overwritten.
    LgApplServer *s = FirstServer(c.current, 1);
    if (s != nullptr) {
      s->zpc_state = 1;
      strncpy_sRFB(s->zpcname, sizeof s->zpcname, zn, 256);
    }
    Out(o.zpcname, o.zpc_size, zn);
  } else {
    // An empty name forces a full detach, and the outdated entry's stored name is used if it has
    // one.
    c.force = true;
    const LgGroupEntry *f = c.fallback;
    if (ReplaceByFallback(c, f != nullptr && f->servers != nullptr && f->servers[0].zpc_state == 1))
      Out(o.zpcname, o.zpc_size, c.current->servers[0].zpcname);
  }
}

// The server name of the group's own address.
void GroupServerName(GroupCall &c) {
  static const char func[] = "LgIGroupX";
  const Outputs &o = c.o;
  LgGroupEntry *cur = c.current;
  char *n = nullptr;
  // lg_msgetname, if set, replaces LgAdrPortToName.
  int nrc = lg_msgetname != nullptr
                ? reinterpret_cast<LG_GETNAME_FUNC>(lg_msgetname)(cur->addr, cur->servno_text, &n)
                : LgAdrPortToName(nullptr, nullptr, cur->addr, cur->servno_text, &n);
  if (nrc == 0 && n != nullptr && n[0] != 0) {
    Out(o.name, o.name_size, n);
    // Stores the name with state 2 in a new record, so a later fallback of this entry can return
    // it.
    LgApplServer *s = FirstServer(cur, 2);
    if (s != nullptr)
      strncpy_sRFB(s->as.name, sizeof s->as.name, n, sizeof s->as.name - 1);
    return;
  }
  c.force = true;
  const LgGroupEntry *f = c.fallback;
  // The fallback is used only when it holds a name and, for Zpc callers, also a Zpc name.
  if (ReplaceByFallback(c, f != nullptr && f->servers != nullptr && f->servers[0].as.name[0] != 0 &&
                               (o.zpcname == nullptr || f->servers[0].zpc_state == 1)) &&
      o.zpcname != nullptr)
    Out(o.zpcname, o.zpc_size, c.current->servers[0].zpcname);
  // After a replacement, current is the former fallback; its stored name, if any, is the answer.
  cur = c.current;
  if (cur->servers != nullptr && cur->servers[0].as.name[0] != 0)
    Out(o.name, o.name_size, cur->servers[0].as.name);
  else
    Trc(1, "%s: instance name for group %s (msg server %s/%s), requested but not available\n", func, c.group,
        c.host.c_str(), c.service.c_str());
}

// Group address: balancing inactive, no servers or no candidate.
void GroupAddress(GroupCall &c) {
  static const char func[] = "LgIGroupX";
  const Outputs &o = c.o;
  // When the vhost2 hook rejects the group address, the entry is dropped from the cache and the
  // call fails with no server.
  if (lg_mschkvhost2 != nullptr && c.vhost >= 0 &&
      reinterpret_cast<LG_CHKVHOST2_FUNC>(lg_mschkvhost2)(c.current->addr, c.current->servno_text, c.vhost,
                                                          c.vhost2) != 0) {
    FreeEntry(c.current);
    c.current = nullptr;
    c.rc = LgISetErr(__LINE__, LGENOSERVER, func, nullptr);
    return;
  }
  // Runs before the address outputs, because GroupZpcName may replace current by the fallback,
  // whose address is then returned.
  if (o.zpcname != nullptr)
    GroupZpcName(c);
  *o.flag = 0;
  *o.port = static_cast<unsigned short>(atoi(c.current->servno_text));
  Out(o.addr, o.addr_size, c.current->addr);
  Out(o.release, o.release_size, c.current->release);
  if (o.name != nullptr)
    GroupServerName(c);
}

// End: the fallback not used is freed, and the layer detaches (keeping the
// connection to the default host unless forced).
int EndChoice(GroupCall &c) {
  static const char func[] = "LgIGroupX";
  Trc(2, "%s: group=%s: addr=%s serv=%d release=%s\n", func, c.group, c.o.addr != nullptr ? c.o.addr : "",
      *c.o.port, c.o.release != nullptr ? c.o.release : "");
  // An outdated entry not used in this call is freed, since a fresh entry for the same key now
  // exists or the reread failed without it.
  if (c.fallback != nullptr)
    FreeEntry(c.fallback);
  LgIDetach(c.default_host ? nullptr : c.host.c_str(), c.force);
  return c.rc;
}

} // namespace

int LgIGroupX(const char *host_in, const char *service_in, const char *group, char *addr, int addr_size,
              unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size,
              unsigned char *flag, char *name, int name_size, LgGroupEntry **details, int vhost, int vhost2) {
  GroupCall c;
  c.group = group;
  c.vhost = vhost;
  c.vhost2 = vhost2;
  int rc = StartChoice(c, host_in, service_in, details);
  if (rc == 0)
    rc = KeyService(c);
  if (rc != 0)
    return rc;
  // port and flag point at dummies when not given, so later steps write them without checks.
  c.o = Outputs{.addr = addr,
                .addr_size = addr_size,
                .port = port != nullptr ? port : &c.dummy_port,
                .release = release,
                .release_size = release_size,
                .zpcname = zpcname,
                .zpc_size = zpc_size,
                .flag = flag != nullptr ? flag : &c.dummy_flag,
                .name = name,
                .name_size = name_size,
                .details = details};
  ClearOutputs(c.o);

  // The special group bypasses the cache.
  if (strcmp(group, LG_ANY_GROUP) == 0) {
    // A failed attach returns at once, without the end step.
    rc = LgIAttach(c.host.c_str(), c.service.c_str());
    if (rc != 0)
      return rc;
    c.rc = LgIGetNextLogon(group, c.o);
    return EndChoice(c);
  }

  InitCache();
  FindCached(c);
  bool reread_failed = false;
  // Rereads only on a cache miss; Reread sets current only on success.
  if (c.current == nullptr) {
    c.rc = Reread(c.host.c_str(), c.service.c_str(), c.servno, group, vhost, c.now, zpcname != nullptr, &c.fallback,
                  &c.current);
    reread_failed = c.rc != 0;
  }
  // No current entry after the reread means it failed, so the outdated entry is tried.
  if (reread_failed || c.current == nullptr)
    UseFallback(c);
  bool picked = false;
  // Balanced entries with servers try a pick first; if no server is a candidate, the group address
  // is returned.
  if (c.current != nullptr && c.current->lb_active && c.current->count > 0) {
    picked = Pick(c);
    // A failed attach returns at once, without the end step.
    if (picked && c.rc != 0)
      return c.rc;
  }
  if (c.current != nullptr && !picked)
    GroupAddress(c);
  // With no current entry, rc still holds the reread's error.
  return EndChoice(c);
}

int LgIGroup(const char *host, const char *service, const char *group, char *addr, int addr_size,
             unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size,
             unsigned char *flag, char *name, int name_size, LgGroupEntry **details, int vhost, int vhost2) {
  static const char func[] = "LgIGroup";
  int rc = LgILock(func);
  if (rc != 0)
    return rc;
  rc = LgIGroupX(host, service, group, addr, addr_size, port, release, release_size, zpcname, zpc_size, flag, name,
                 name_size, details, vhost, vhost2);
  int urc = LgIUnlock(func);
  // An unlock failure takes precedence over the call's own result.
  return urc != 0 ? urc : rc;
}

namespace {

// Checks the outputs every wrapper requires; without Zpc the Zpc output is passed as null, and
// details are never requested.
int Checked(const char *func, const char *host, const char *service, const char *group, char *addr, int addr_size,
            unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size, bool zpc,
            unsigned char *flag, char *name, int name_size, int vhost, int vhost2) {
  if (group == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "group = NULL");
  if (addr == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "addr = NULL");
  if (port == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "port = NULL");
  if (zpc && zpcname == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "zpcname = NULL");
  return LgIGroup(host, service, group, addr, addr_size, port, release, release_size, zpc ? zpcname : nullptr,
                  zpc ? zpc_size : 0, flag, name, name_size, nullptr, vhost, vhost2);
}

} // namespace

// Fixed buffer sizes: address 20, release 16, name 40.
int LgGroup(const char *host, const char *service, const char *group, char *addr, unsigned short *port, char *release,
            unsigned char *flag, char *name) {
  return Checked("LgGroup", host, service, group, addr, 20, port, release, 16, nullptr, 0, false, flag, name, 40, -1,
                 0);
}

int LgGroupSec(const char *host, const char *service, const char *group, char *addr, int addr_size,
               unsigned short *port, char *release, int release_size, unsigned char *flag, char *name,
               int name_size) {
  return Checked("LgGroupSec", host, service, group, addr, addr_size, port, release, release_size, nullptr, 0, false,
                 flag, name, name_size, -1, 0);
}

int LgGroupZpc(const char *host, const char *service, const char *group, char *addr, unsigned short *port,
               char *release, char *zpcname, unsigned char *flag, char *name) {
  return Checked("LgGroupZpc", host, service, group, addr, 20, port, release, 16, zpcname, 256, true, flag, name, 40,
                 -1, 0);
}

int LgGroupZpcSec(const char *host, const char *service, const char *group, char *addr, int addr_size,
                  unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size,
                  unsigned char *flag, char *name, int name_size) {
  return Checked("LgGroupZpcSec", host, service, group, addr, addr_size, port, release, release_size, zpcname,
                 zpc_size, true, flag, name, name_size, -1, 0);
}

int LgGroupV(const char *host, const char *service, const char *group, int vhost, int vhost2, char *addr,
             int addr_size, unsigned short *port, char *release, int release_size, unsigned char *flag, char *name,
             int name_size) {
  return Checked("LgGroupV", host, service, group, addr, addr_size, port, release, release_size, nullptr, 0, false,
                 flag, name, name_size, vhost, vhost2);
}

int LgGroupZpcV(const char *host, const char *service, const char *group, int vhost, int vhost2, char *addr,
                int addr_size, unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size,
                unsigned char *flag, char *name, int name_size) {
  return Checked("LgGroupZpcV", host, service, group, addr, addr_size, port, release, release_size, zpcname,
                 zpc_size, true, flag, name, name_size, vhost, vhost2);
}

// No null checks here. *details points at a cache slot that later calls may free or reuse.
int LgGroupDetails(const char *host, const char *service, const char *group, char *addr, unsigned short *port,
                   char *release, char *zpcname, unsigned char *flag, char *name, LgGroupEntry **details) {
  return LgIGroup(host, service, group, addr, 20, port, release, 16, zpcname, 256, flag, name, 40, details, -1, 0);
}

int LgGroupDetailsSec(const char *host, const char *service, const char *group, char *addr, int addr_size,
                      unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size,
                      unsigned char *flag, char *name, int name_size, LgGroupEntry **details) {
  return LgIGroup(host, service, group, addr, addr_size, port, release, release_size, zpcname, zpc_size, flag, name,
                  name_size, details, -1, 0);
}

// Empties every slot, so the next call for any group rereads from the message server.
int LgGroupReread(void) {
  InitCache();
  for (LgGroupEntry &e : lglist)
    if (e.in_use)
      FreeEntry(&e);
  return 0;
}

int LgGroupFree(const char *host, const char *service, const char *group) {
  static const char func[] = "LgGroupFree";
  if (group == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "group = NULL");
  unsigned short servno = 0;
  // A null host or service matches any entry; otherwise the service is converted by NiServToNo to
  // compare with the key service.
  if (service != nullptr && NiServToNo(service, &servno) != 0) {
    Trc(1, "%s: NiServToNo(%s) failed\n", func, service);
    return LGEINVAL;
  }
  InitCache();
  for (LgGroupEntry &e : lglist)
    if (e.in_use && strncmp(e.group, group, LG_GROUP_LEN) == 0 && (host == nullptr || strcmp(e.mshost, host) == 0) &&
        (service == nullptr || e.servno == servno)) {
      FreeEntry(&e);
      // Only the first matching entry is freed.
      break;
    }
  return 0;
}

namespace {

// Formats behind what the buffer holds, within its size.
void Put(char *buf, int size, int *len, const char *fmt, ...) KUV_PRINTF_LIKE(4, 5);
void Put(char *buf, int size, int *len, const char *fmt, ...) {
  // Once the buffer is full up to size - 1, further output is dropped.
  if (*len >= size - 1)
    return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + *len, static_cast<size_t>(size - *len), fmt, ap);
  va_end(ap);
  // n is the length vsnprintf wanted, so len is capped. For example, with size 10, len 6 and
  // "abcdef", 3 characters are written and len becomes 9.
  if (n > 0)
    *len += n < size - 1 - *len ? n : size - 1 - *len;
}

// buf must hold at least 26 bytes; callers pass 32.
const char *When(time_t t, char *buf) {
  ctime_r(&t, buf);
  buf[strcspn(buf, "\n")] = 0;
  return buf;
}

} // namespace

int LgGroupDetails2Str(const char *host, const char *service, const char *group, int with_zpc, char *buffer, int size,
                       int *length) {
  static const char func[] = "LgGroupDetails2Str";
  if (length != nullptr)
    *length = 0;
  if (buffer == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "buf = NULL");
  if (group == nullptr)
    return LgISetErr(__LINE__, LGEINVAL, func, "group = NULL");
  char addr[45] = "", release[16] = "", name[41] = "", zpc[256] = "";
  unsigned short port = 0;
  unsigned char flag = 0;
  LgGroupEntry *d = nullptr;
  int rc = LgIGroup(host, service, group, addr, sizeof addr, &port, release, sizeof release,
                    with_zpc ? zpc : nullptr, with_zpc ? static_cast<int>(sizeof zpc) : 0, &flag, name,
                    sizeof name, &d, -1, 0);
  // A missing Zpc name still produces the report, and its code is returned at the end.
  if (rc != 0 && rc != LGENOZPCACTIVEG)
    return rc;
  // A size of 0 or less writes nothing and leaves *length at 0.
  if (size <= 0)
    return rc;
  buffer[0] = 0;
  int len = 0;
  Put(buffer, size, &len, "detailed informations for logon group %s%s", group, with_zpc ? " (with ZPC)\n" : "\n");
  Put(buffer, size, &len, " ip adress = %s\n", addr);
  Put(buffer, size, &len, " port = %d\n", port);
  Put(buffer, size, &len, " release = %s\n", release);
  if (name[0] != 0)
    Put(buffer, size, &len, " application server name = %s\n", name);
  if (with_zpc)
    Put(buffer, size, &len, " zpcname = %s\n", zpc);
  else
    Put(buffer, size, &len, "\n");
  Put(buffer, size, &len, flag ? " extended load balance active\n" : " extended load balance inactive\n");
  if (d != nullptr) {
    char fav[32], t1[32], t2[32], t3[32];
    LgGetFavType(d->fav_type, fav);
    // Weighted round robin adds a column of dialog work processes, derived back from the delta
    // quality.
    const bool weighted = strcmp(fav, "WEIGHTED_ROUND_ROBIN") == 0;
    Put(buffer, size, &len, "  group-id = %d\n", d->group_id);
    Put(buffer, size, &len, "  time to reread = %d\n", d->time_to_reread);
    Put(buffer, size, &len, "  logon reread = %d (%d)\n", d->logon_reread, d->logons_left);
    Put(buffer, size, &len, "  fav type = %s\n", fav);
    Put(buffer, size, &len, "  first read = %lu(%s)\n", static_cast<unsigned long>(d->first_read),
        When(d->first_read, t1));
    Put(buffer, size, &len, "  last read  = %lu(%s)\n", static_cast<unsigned long>(d->last_read),
        When(d->last_read, t2));
    // The next reread is first_read plus time_to_reread, the same bound Expired checks.
    const time_t next = d->first_read + d->time_to_reread;
    Put(buffer, size, &len, "  next read  = %lu(%s)\n", static_cast<unsigned long>(next), When(next, t3));
    Put(buffer, size, &len, "  appl server (name [quality,deltaquality%s%s])\n", d->count > 1 ? ",random" : "",
        weighted ? ",diawp" : "");
    // Servers are listed only when a balanced pick set the flag.
    if (flag == 1)
      for (int i = 0; i < d->count; ++i) {
        const LgApplServer &s = d->servers[i];
        // The work process column reverses Prepare's division: a delta of -2500 shows 4.
        Put(buffer, size, &len, "    %s [%d,%d", s.as.name, s.values[LG_QUALITY], s.values[LG_DELTA_QUALITY]);
        if (d->count > 1)
          Put(buffer, size, &len, ",%d", s.random);
        // A delta quality of 0 has no work process count behind it.
        if (weighted)
          Put(buffer, size, &len, ",%d", s.values[LG_DELTA_QUALITY] != 0 ? -10000 / s.values[LG_DELTA_QUALITY] : 0);
        Put(buffer, size, &len, "]");
        if (s.instance_flag)
          Put(buffer, size, &len, " ([%s])", s.instance);
        if (with_zpc)
          Put(buffer, size, &len, " [%s]\n", s.zpc_state == 1 ? s.zpcname : "");
        else
          Put(buffer, size, &len, "\n");
      }
  }
  Put(buffer, size, &len, "\n");
  if (length != nullptr)
    *length = len;
  return rc;
}
