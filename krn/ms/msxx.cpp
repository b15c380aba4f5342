/*
 * Keeps the client side of message server connections: one default connection, used by every call
 * without an index, and a table of numbered slots for the calls that take an index. MsRInit must
 * run first; it sets up the mutex, the NI layer and the zeroed table. MsRCreateHdl hands out the
 * lowest free slot and MsRDeleteHdl returns it, both under the mutex, and MsRFree releases the
 * table. Each public operation checks its arguments and resolves its connection, either through
 * OnHandle and MsRRecord or as the default one. It then forwards to the matching MsI function.
 */
#include "krn/ms/msxx.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/thr/thrcsuxi.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"

namespace {

// The module name recorded with the errors and error traces raised here.
constexpr char kModuleFile[] = "krn/ms/msxx";

// Builds the default connection: all bytes zero, no handle, reset, then slot -1. Because slot is
// set after the reset, it stays -1 whatever MsIReset writes, which keeps it apart from table slots
// numbered from 0.
MsConnection MakeDefault() {
  MsConnection c;
  memset(&c, 0, sizeof c);
  c.hdl = -1;
  MsIReset(&c);
  c.slot = -1;
  return c;
}

// The default connection lives outside the table, so MsRRecord never returns it and MsRFree never
// touches it.
MsConnection my_ms_conn = MakeDefault();
// Null until MsRInit succeeds and again after MsRFree, and every slot-based call checks it first.
// ms_max_conn is its slot count.
MsConnection *ms_connection = nullptr;
int ms_max_conn = 0;
THR_MTX ms_mtx;
// Set once the mutex exists and never cleared, so an MsRInit after MsRFree, or after a failed
// allocation, reuses the mutex.
bool ms_mtx_init = false;

// Traces only at level 2 or above, holding the trace lock for the single write. arg fills a %d in
// fmt, and formats without one ignore it.
void Trc2(const char *fmt, const char *func, int arg = 0) {
  if (ct_level < 2)
    return;
  DpLock();
  DpTrc(tf, fmt, func, arg);
  DpUnlock();
}

// Records MSEVARBUF with a free text as the detail, but returns MSEINTERN to the caller.
int VarErr(int line, const char *text) {
  ErrSet(MS_COMPONENT, 4, kModuleFile, line, MsTxt(MSEVARBUF), MSEVARBUF, "", text);
  return MSEINTERN;
}

// Turns a thread error code into text such as "ThrMtxLock failed (...)" and records it through
// VarErr.
int LockErr(int line, const char *what, int rc) {
  char text[128];
  snprintf_sRFB(text, sizeof text, "%s failed (%s)", what, ThrErrToStr(rc));
  return VarErr(line, text);
}

} // namespace

// Resolves a handle to its table record. Before MsRInit it gives null with MSENOTINIT. An index
// outside 0..ms_max_conn-1 or a free slot gives null with MSEINVHDL; otherwise the record comes
// back with KUV_O_K. Example: with 4 slots, both 4 and -1 give MSEINVHDL.
MsConnection *MsRRecord(int index, int *rc) {
  if (ms_connection == nullptr) {
    *rc = MSENOTINIT;
    return nullptr;
  }
  // Cast the type of the default connection's trace helper? No:
  if (index < 0 || index >= ms_max_conn || !ms_connection[index].in_use) {
    *rc = MSEINVHDL;
    return nullptr;
  }
  *rc = KUV_O_K;
  return &ms_connection[index];
}

namespace {

// The first checks of taking and freeing a slot.
int TableAndOutput(const int *handle, const char *func) {
  if (ms_connection == nullptr) {
    Trc2("%s: not initialized\n", func);
    return MSENOTINIT;
  }
  if (handle == nullptr) {
    Trc2("%s: pOutHandle=NULL\n", func);
    return MSEINVAL;
  }
  return KUV_O_K;
}

} // namespace

// The table accessor returns null before MsRInit and after MsRFree.
MsConnection *MsGetMyConn(void) { return &my_ms_conn; }
MsConnection *MsRGetTable(void) { return ms_connection; }
int MsRGetMaxConn(void) { return ms_max_conn; }

int MsRInit(int maxHandles) {
  static const char func[] = "MsRInit";
  if (ms_connection != nullptr) {
    Trc2("%s: already initialized (%d handles)\n", func, ms_max_conn);
    return MSEALREADYINIT;
  }
  // A negative count is as out of range as 0.
  if (maxHandles <= 0) {
    Trc2("%s: maxHandles out of range\n", func);
    return MSEINVAL;
  }
  if (!ms_mtx_init) {
    THR_RC rc = ThrMtxInit(&ms_mtx, MS_COMPONENT);
    if (rc != THR_RC_OK) {
      char text[128];
      snprintf_sRFB(text, sizeof text, "ThrMtxInit failed (%s)", ThrErrToStr(rc));
      return VarErr(__LINE__, text);
    }
    ms_mtx_init = true;
    Trc2("%s: ThrMtxInit ok\n", "MsRInitMtx");
  }
  // NI is set up before the table is allocated. If it fails, its text is recorded but MSENILAYER
  // is returned, and the mutex stays initialized.
  NI_RC nrc = NiInit2(2048);
  if (nrc != KUV_O_K) {
    char text[128];
    snprintf_sRFB(text, sizeof text, "NiInit2(%d) failed (%s)", 2048, NiErrStr(nrc));
    VarErr(__LINE__, text);
    return MSENILAYER;
  }
  // Set before the table allocation, so it stays set even when calloc fails below.
  ms_ni_initialized = 1;
  const size_t bytes = static_cast<size_t>(maxHandles) * sizeof(MsConnection);
  // calloc zeroes every slot, so each in_use starts at 0 and every slot is free. Example:
  // maxHandles 4 asks for 4 * sizeof(MsConnection) bytes, the figure reported on failure.
  ms_connection = static_cast<MsConnection *>(calloc(static_cast<size_t>(maxHandles), sizeof(MsConnection)));
  if (ms_connection == nullptr) {
    if (ct_level >= 2) {
      DpLock();
      DpTrc(tf, "%s: mallocR(%d) failed (%s)\n", func, static_cast<int>(bytes), strerror(errno));
      DpUnlock();
    }
    ErrSet(MS_COMPONENT, 4, kModuleFile, __LINE__, MsTxt(MSENOMEM), MSENOMEM, "", static_cast<int>(bytes));
    return MSENOMEM;
  }
  // The count is set last, so a failed MsRInit leaves the count at 0 and the table null, and a
  // retry gets past the already-initialized check.
  ms_max_conn = maxHandles;
  return KUV_O_K;
}

int MsRFree(int force) {
  static const char func[] = "MsRFree";
  // Without force, any slot in use keeps the table and gives MSEINUSE. With force, the table is
  // freed whatever its slots hold, and they are not reset. Before MsRInit there are no slots to
  // check and free gets null, so the call returns KUV_O_K.
  if (!force) {
    for (int i = 0; i < ms_max_conn; ++i)
      if (ms_connection[i].in_use)
        return MSEINUSE;
  }
  free(ms_connection);
  ms_connection = nullptr;
  ms_max_conn = 0;
  Trc2("%s: free resources\n", func);
  return KUV_O_K;
}

int MsRCreateHdl(int *handle) {
  static const char func[] = "MsRCreateHdl";
  if (int rc = TableAndOutput(handle, func); rc != KUV_O_K)
    return rc;
  // The search and the marking happen under one lock, so two threads cannot take the same slot,
  // and the lowest free index wins. Example: slots 0 and 2 in use and slot 1 free give handle 1.
  THR_RC trc = ThrMtxLock(&ms_mtx);
  if (trc != THR_RC_OK)
    return LockErr(__LINE__, "ThrMtxLock", trc);
  int slot = -1;
  for (int i = 0; i < ms_max_conn; ++i) {
    if (!ms_connection[i].in_use) {
      MsConnection *c = &ms_connection[i];
      // The slot is reset before it is marked in use, and its slot field records its own index.
      c->hdl = -1;
      MsIReset(c);
      c->in_use = 1;
      c->slot = i;
      slot = i;
      break;
    }
  }
  trc = ThrMtxUnlock(&ms_mtx);
  if (trc != THR_RC_OK)
    return LockErr(__LINE__, "ThrMtxUnlock", trc);
  // A full table is reported as MSENOMEM, after the mutex has been released.
  if (slot < 0) {
    Trc2("%s: no free slot available\n", func);
    return MSENOMEM;
  }
  Trc2("%s: allocated slot %d\n", func, slot);
  *handle = slot;
  return KUV_O_K;
}

int MsRDeleteHdl(int *handle) {
  static const char func[] = "MsRDeleteHdl";
  if (int rc = TableAndOutput(handle, func); rc != KUV_O_K)
    return rc;
  const int index = *handle;
  // The range is checked before locking. An index in range but not in use yields MSEINVHDL after
  // the lock round, and *handle is still set to -1.
  if (index < 0 || index >= ms_max_conn) {
    Trc2("%s: OutHandle (%d) out of range\n", func, index);
    return MSEINVHDL;
  }
  THR_RC trc = ThrMtxLock(&ms_mtx);
  if (trc != THR_RC_OK)
    return LockErr(__LINE__, "ThrMtxLock", trc);
  int rc = MSEINVHDL;
  MsConnection *c = &ms_connection[index];
  if (c->in_use) {
    MsIReset(c);
    c->in_use = 0;
    rc = KUV_O_K;
  }
  trc = ThrMtxUnlock(&ms_mtx);
  if (trc != THR_RC_OK)
    return LockErr(__LINE__, "ThrMtxUnlock", trc);
  Trc2("%s: freed slot %d\n", func, index);
  *handle = -1;
  return rc;
}

namespace {

// The member pointer picks the field, so one body serves both ms_timeS and ms_timeL. SetTime
// returns MsRRecord's code. GetTime checks the handle before the output, so a bad handle wins over
// a null ms.
int SetTime(int index, int MsConnection::*field, int ms) {
  int rc;
  if (MsConnection *c = MsRRecord(index, &rc))
    c->*field = ms;
  return rc;
}

int GetTime(int index, int MsConnection::*field, int *ms) {
  int rc;
  MsConnection *c = MsRRecord(index, &rc);
  if (c == nullptr)
    return rc;
  if (ms == nullptr)
    return MSEINVAL;
  *ms = c->*field;
  return KUV_O_K;
}

} // namespace

// Timeouts exist only for table slots; nothing here sets them on the default connection.
int MsRSetTimeS(int index, int ms) { return SetTime(index, &MsConnection::ms_timeS, ms); }
int MsRGetTimeS(int index, int *ms) { return GetTime(index, &MsConnection::ms_timeS, ms); }
int MsRSetTimeL(int index, int ms) { return SetTime(index, &MsConnection::ms_timeL, ms); }
int MsRGetTimeL(int index, int *ms) { return GetTime(index, &MsConnection::ms_timeL, ms); }

// ---- public operations ------------------------------------------------------------------

namespace {

// Error trace tagged with this module and the line where it is used.
#define MS_TRC_ERR(...) DpTrcErrAt(tf, kModuleFile, __LINE__, __VA_ARGS__)

const unsigned char kZeroKey[8] = {0};

// op on the record of a handle after the common checks.
template <class Op> int OnHandle(int index, Op op) {
  int rc;
  // A bad handle returns MsRRecord's code without calling op; otherwise op's result is returned.
  // Every index-taking operation below goes through this.
  MsConnection *c = MsRRecord(index, &rc);
  return c != nullptr ? op(c) : rc;
}

// A null key counts the same as one whose eight bytes all match kZeroKey.
bool ZeroKey(const unsigned char *key) { return key == nullptr || memcmp(key, kZeroKey, sizeof kZeroKey) == 0; }

// A request or reply needs a key unless it goes to the server itself.
int KeyCheck(const char *func, const char *toname, const unsigned char *mskey, unsigned char msflag) {
  // Only MS_REQUEST and MS_REPLY are checked. The name match is a 10-character prefix, so any name
  // starting with "MSG_SERVER" passes with a zero key, and a null name never does.
  if ((msflag == MS_REQUEST || msflag == MS_REPLY) && ZeroKey(mskey) &&
      (toname == nullptr || strncmp(toname, "MSG_SERVER", 10) != 0)) {
    char text[MS_TEXT_LEN];
    MS_TRC_ERR("%s: msflag=%s, but mskey = %s", func, MsIFlagText(msflag, text), MsKeyToStr(mskey ? mskey : kZeroKey));
    return MSEINVAL;
  }
  return KUV_O_K;
}

int NameCheck(const char *func, const char *toname, const unsigned char *mskey, unsigned char msflag) {
  // A leading '-' is refused as a target, even though the type, admin and broadcast sends here
  // pass "-" as their own name.
  if (toname == nullptr || toname[0] == '-') {
    MS_TRC_ERR("%s: name invalid", func);
    return MSEWRONGNAME;
  }
  return KeyCheck(func, toname, mskey, msflag);
}

// Type 0 is refused with a code the caller picks: MsSnd2Type picks MSEINVAL, and every other typed
// send picks MSEWRONGTYPE.
int TypeCheck(const char *func, unsigned char msgtype, int code) {
  if (msgtype != 0)
    return KUV_O_K;
  MS_TRC_ERR("%s: type %d invalid", func, msgtype);
  return code;
}

// Substitutes the caller's local eight-byte zero buffer for a null key, so MsISnd2 never gets
// null.
unsigned char *Key(unsigned char *mskey, unsigned char *zero) { return mskey != nullptr ? mskey : zero; }

int SndName(MsConnection *c, const char *func, const void *d1, int l1, const void *d2, int l2, const char *toname,
            unsigned char *mskey, unsigned char msflag, unsigned char msiflag) {
  if (int rc = NameCheck(func, toname, mskey, msflag); rc != KUV_O_K)
    return rc;
  unsigned char zero[8] = {0};
  return MsISnd2(c, d1, l1, d2, l2, toname, 0, Key(mskey, zero), msflag, msiflag, 0);
}

// Sends by type always go one-way to "-" with a zero key. msiflag chooses plain, acknowledged or
// service sending.
int SndType(MsConnection *c, const void *d1, int l1, const void *d2, int l2, unsigned char msgtype,
            unsigned char msiflag) {
  unsigned char zero[8] = {0};
  return MsISnd2(c, d1, l1, d2, l2, "-", msgtype, zero, MS_ONE_WAY, msiflag, 0);
}

// Admin messages carry one buffer, type 0 and the caller's key, and get no key check.
int SndAdmin(MsConnection *c, const void *d, int l, unsigned char *mskey) {
  unsigned char zero[8] = {0};
  return MsISnd2(c, d, l, nullptr, 0, "-", 0, Key(mskey, zero), MS_ADMIN, MS_ADM_OPCODES, 0);
}

// Broadcasts pass "-" to KeyCheck, so a request or reply broadcast always needs a key.
int SndBroadcast(MsConnection *c, const void *d, int l, unsigned char *mskey, unsigned char msflag) {
  if (int rc = KeyCheck("MsSndBroadcast", "-", mskey, msflag); rc != KUV_O_K)
    return rc;
  unsigned char zero[8] = {0};
  return MsISnd2(c, d, l, nullptr, 0, "-", 0, Key(mskey, zero), msflag, MS_SEND_BROADCAST, 0);
}

// A name not starting with '-' addresses one client by name; otherwise msgtype addresses all
// clients of that type. soft chooses the last argument, MSESOFTSHUTDOWN or MSESHUTDOWN.
int SndShutdown(MsConnection *c, const char *name, unsigned char msgtype, int soft) {
  unsigned char zero[8] = {0};
  const int err = soft ? MSESOFTSHUTDOWN : MSESHUTDOWN;
  if (name != nullptr && name[0] != '-')
    return MsISnd2(c, nullptr, 0, nullptr, 0, name, msgtype, zero, MS_ONE_WAY, MS_SEND_NAME, err);
  return MsISnd2(c, nullptr, 0, nullptr, 0, "-", msgtype, zero, MS_ONE_WAY, MS_SEND_TYPE, err);
}

// Suspend and resume send the same one-way message of type 1 to "-", told apart only by err,
// MSESUSPEND or MSERESUME.
int SndSuspend(MsConnection *c, int err) {
  unsigned char zero[8] = {0};
  return MsISnd2(c, nullptr, 0, nullptr, 0, "-", 1, zero, MS_ONE_WAY, MS_SEND_TYPE, err);
}

// Sent as a request to "MSG_SERVER", which KeyCheck would allow without a key; no check runs here.
int FinishReco(MsConnection *c, const void *d, int l, unsigned char *mskey) {
  unsigned char zero[8] = {0};
  return MsISnd2(c, d, l, nullptr, 0, "MSG_SERVER", 0, Key(mskey, zero), MS_REQUEST, MS_FINISH_RECO_J2EE, 0);
}

// *hdl is set to -1 before the call, so a failure never leaves an old value. The connection's hdl
// is copied out only on success.
int PrvGetHdl(MsConnection *c, int *hdl, bool two, MS_EXIT_FN fn) {
  if (hdl == nullptr)
    return MSEINVAL;
  *hdl = -1;
  int rc = two ? MsIPrvGetHdl2(c, fn) : MsIPrvGetHdl(c);
  if (rc == KUV_O_K)
    *hdl = c->hdl;
  return rc;
}

// A read passes 1 as the operation; a write passes MS_PARAM_SET with the address of its own copy
// of value.
int GetParam(MsConnection *c, int id, int *value) {
  if (value == nullptr)
    return MSEINVAL;
  return MsIParam(c, 1, id, value);
}

int SetParam(MsConnection *c, int id, int value) { return MsIParam(c, MS_PARAM_SET, id, &value); }

// J2EE logins pass "-" as myserv and 1 where the other attaches pass dom; iflag decides the login
// kind.
int AttachJ2EE(MsConnection *c, const char *myname, unsigned char msgtypes, const char *mshost, const char *msserv,
               unsigned char iflag, const void *login_data, int login_len, void *reply_data, int *reply_len,
               int async) {
  return MsIAttachEx(c, myname, "-", msgtypes, mshost, msserv, 4, 1, nullptr, 0, 0, 0, iflag, login_data, login_len,
                     reply_data, reply_len, nullptr, async, nullptr, 0);
}

// The login flag of a J2EE login type; 0 for a type that is not allowed.
unsigned char J2EEFlag(int type) {
  // Example: type 1 gives MS_J2EE_LOGIN_2, the same flag MsAttachJ2EE uses for flag 0. Type 2
  // matches its nonzero flag.
  switch (type) {
  case 1:
    return MS_J2EE_LOGIN_2;
  case 2:
    return MS_J2EE_LOGIN;
  case 3:
    return MS_J2EE_LOGIN_3;
  default:
    MS_TRC_ERR("%s: type [%d] is not allowed\n", "MsAttachJ2EE2", type);
    return 0;
  }
}

// Both outputs are required before the request goes out.
int ClientList(MsConnection *c, MSXXLIST **list, int *count, int timeout, int only_typed, int only_active,
               int opcode) {
  if (list == nullptr || count == nullptr)
    return MSEINVAL;
  return MsIClientList(c, list, count, timeout, only_typed, only_active, opcode);
}

} // namespace

// Target of every call below that takes no index.
#define MS_MY (&my_ms_conn)

// Works on no connection; it only forwards.
int MsInit(void) { return MsIInit(); }

int MsAttach(const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
             const char *msserv) {
  // Plain attaches pass dom 0 and no release text, release info or subsystem. MsAttach2 adds dom,
  // and MsAttach3 adds the rest.
  return MsIAttach(MS_MY, myname, myserv, msgtypes, mshost, msserv, 4, 0, nullptr, 0, 0, 0, nullptr, 0);
}
int MsRAttach(int index, const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
              const char *msserv) {
  return OnHandle(index, [&](MsConnection *c) {
    return MsIAttach(c, myname, myserv, msgtypes, mshost, msserv, 4, 0, nullptr, 0, 0, 0, nullptr, 0);
  });
}
int MsAttach2(const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
              const char *msserv, int dom) {
  return MsIAttach(MS_MY, myname, myserv, msgtypes, mshost, msserv, 4, dom, nullptr, 0, 0, 0, nullptr, 0);
}
int MsRAttach2(int index, const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
               const char *msserv, int dom) {
  return OnHandle(index, [&](MsConnection *c) {
    return MsIAttach(c, myname, myserv, msgtypes, mshost, msserv, 4, dom, nullptr, 0, 0, 0, nullptr, 0);
  });
}
int MsAttach3(const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
              const char *msserv, int dom, const char *rel_text, int rel_info1, int rel_info2, int rel_info3,
              int *subsystem, int notrace) {
  return MsIAttach(MS_MY, myname, myserv, msgtypes, mshost, msserv, 4, dom, rel_text, rel_info1, rel_info2,
                   rel_info3, subsystem, notrace);
}
int MsRAttach3(int index, const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
               const char *msserv, int dom, const char *rel_text, int rel_info1, int rel_info2, int rel_info3,
               int *subsystem, int notrace) {
  return OnHandle(index, [&](MsConnection *c) {
    return MsIAttach(c, myname, myserv, msgtypes, mshost, msserv, 4, dom, rel_text, rel_info1, rel_info2, rel_info3,
                     subsystem, notrace);
  });
}
// Async attaches use MS_LOGIN_2 with async 1 and hand the connection back through conn_out.
int MsAttachAsync(const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
                  const char *msserv, int dom, MsConnection **conn_out) {
  return MsIAttachEx(MS_MY, myname, myserv, msgtypes, mshost, msserv, 4, dom, nullptr, 0, 0, 0, MS_LOGIN_2, nullptr,
                     0, nullptr, nullptr, conn_out, 1, nullptr, 0);
}
int MsRAttachAsync(int index, const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
                   const char *msserv, int dom, MsConnection **conn_out) {
  return OnHandle(index, [&](MsConnection *c) {
    return MsIAttachEx(c, myname, myserv, msgtypes, mshost, msserv, 4, dom, nullptr, 0, 0, 0, MS_LOGIN_2, nullptr, 0,
                       nullptr, nullptr, conn_out, 1, nullptr, 0);
  });
}
int MsAttachJ2EE(const char *myname, unsigned char msgtypes, const char *mshost, const char *msserv, int flag,
                 const void *login_data, int login_len, void *reply_data, int *reply_len, int async) {
  return AttachJ2EE(MS_MY, myname, msgtypes, mshost, msserv, flag ? MS_J2EE_LOGIN : MS_J2EE_LOGIN_2, login_data,
                    login_len, reply_data, reply_len, async);
}
// An unknown type is traced inside J2EEFlag and returns MSEINTERN before any attach.
int MsAttachJ2EE2(const char *myname, unsigned char msgtypes, const char *mshost, const char *msserv, int type,
                  const void *login_data, int login_len, void *reply_data, int *reply_len, int async) {
  const unsigned char iflag = J2EEFlag(type);
  if (iflag == 0)
    return MSEINTERN;
  return AttachJ2EE(MS_MY, myname, msgtypes, mshost, msserv, iflag, login_data, login_len, reply_data, reply_len,
                    async);
}
int MsRAttachJ2EE2(int index, const char *myname, unsigned char msgtypes, const char *mshost, const char *msserv,
                   int type, const void *login_data, int login_len, void *reply_data, int *reply_len, int async) {
  // The handle is checked before the type, so a bad handle wins over a bad type.
  return OnHandle(index, [&](MsConnection *c) {
    const unsigned char iflag = J2EEFlag(type);
    if (iflag == 0)
      return MSEINTERN;
    return AttachJ2EE(c, myname, msgtypes, mshost, msserv, iflag, login_data, login_len, reply_data, reply_len,
                      async);
  });
}

int MsIsAttached(void) { return MsIIsAttached(MS_MY); }
// The handle is checked before attached; a null output then gives MSEINVAL.
int MsRIsAttached(int index, int *attached) {
  return OnHandle(index, [&](MsConnection *c) {
    if (attached == nullptr)
      return MSEINVAL;
    *attached = MsIIsAttached(c);
    return KUV_O_K;
  });
}
int MsPrvGetHdl(int *hdl) { return PrvGetHdl(MS_MY, hdl, false, nullptr); }
int MsRPrvGetHdl(int index, int *hdl) {
  return OnHandle(index, [&](MsConnection *c) { return PrvGetHdl(c, hdl, false, nullptr); });
}
int MsPrvGetHdl2(int *hdl, MS_EXIT_FN fn) { return PrvGetHdl(MS_MY, hdl, true, fn); }
int MsRPrvGetHdl2(int index, int *hdl, MS_EXIT_FN fn) {
  return OnHandle(index, [&](MsConnection *c) { return PrvGetHdl(c, hdl, true, fn); });
}
int MsFreeResource(void) { return MsIFreeResource(MS_MY); }
int MsRFreeResource(int index) { return OnHandle(index, [](MsConnection *c) { return MsIFreeResource(c); }); }

int MsReceive(unsigned char **data, int *length, unsigned char *mskey, unsigned char *msflag, char *fromname,
              int timeout) {
  return MsIReceive(MS_MY, data, length, mskey, msflag, fromname, timeout, 0);
}
int MsRReceive(int index, unsigned char **data, int *length, unsigned char *mskey, unsigned char *msflag,
               char *fromname, int timeout) {
  return OnHandle(index,
                  [&](MsConnection *c) { return MsIReceive(c, data, length, mskey, msflag, fromname, timeout, 0); });
}
// Adds quiet, which MsReceive and MsRReceive pass as 0; it has no index variant.
int MsReceive2(unsigned char **data, int *length, unsigned char *mskey, unsigned char *msflag, char *fromname,
               int timeout, int quiet) {
  return MsIReceive(MS_MY, data, length, mskey, msflag, fromname, timeout, quiet);
}

int MsSndName(const void *data, int len, const char *toname, unsigned char *mskey, unsigned char msflag) {
  return SndName(MS_MY, "MsSndName", data, len, nullptr, 0, toname, mskey, msflag, MS_SEND_NAME);
}
int MsRSndName(int index, const void *data, int len, const char *toname, unsigned char *mskey,
               unsigned char msflag) {
  return OnHandle(index, [&](MsConnection *c) {
    return SndName(c, "MsRSndName", data, len, nullptr, 0, toname, mskey, msflag, MS_SEND_NAME);
  });
}
int MsSnd2Name(const void *data1, int len1, const void *data2, int len2, const char *toname, unsigned char *mskey,
               unsigned char msflag) {
  return SndName(MS_MY, "MsSnd2Name", data1, len1, data2, len2, toname, mskey, msflag, MS_SEND_NAME);
}
int MsRSnd2Name(int index, const void *data1, int len1, const void *data2, int len2, const char *toname,
                unsigned char *mskey, unsigned char msflag) {
  return OnHandle(index, [&](MsConnection *c) {
    return SndName(c, "MsRSnd2Name", data1, len1, data2, len2, toname, mskey, msflag, MS_SEND_NAME);
  });
}
// Same name and key checks as a send by name, sent with MS_SEND_TO_CLUSTERID.
int MsSndToClusterId(const void *data, int len, const char *toname, unsigned char *mskey, unsigned char msflag) {
  return SndName(MS_MY, "MsSndToClusterId", data, len, nullptr, 0, toname, mskey, msflag, MS_SEND_TO_CLUSTERID);
}
int MsRSndToClusterId(int index, const void *data, int len, const char *toname, unsigned char *mskey,
                      unsigned char msflag) {
  return OnHandle(index, [&](MsConnection *c) {
    return SndName(c, "MsRSndToClusterId", data, len, nullptr, 0, toname, mskey, msflag, MS_SEND_TO_CLUSTERID);
  });
}

int MsSndType(const void *data, int len, unsigned char msgtype) {
  if (int rc = TypeCheck("MsSndType", msgtype, MSEWRONGTYPE); rc != KUV_O_K)
    return rc;
  return SndType(MS_MY, data, len, nullptr, 0, msgtype, MS_SEND_TYPE);
}
int MsRSndType(int index, const void *data, int len, unsigned char msgtype) {
  return OnHandle(index, [&](MsConnection *c) {
    if (int rc = TypeCheck("MsRSndType", msgtype, MSEWRONGTYPE); rc != KUV_O_K)
      return rc;
    return SndType(c, data, len, nullptr, 0, msgtype, MS_SEND_TYPE);
  });
}
int MsSnd2Type(const void *data1, int len1, const void *data2, int len2, unsigned char msgtype) {
  if (int rc = TypeCheck("MsSnd2Type", msgtype, MSEINVAL); rc != KUV_O_K)
    return rc;
  return SndType(MS_MY, data1, len1, data2, len2, msgtype, MS_SEND_TYPE);
}
int MsRSnd2Type(int index, const void *data1, int len1, const void *data2, int len2, unsigned char msgtype) {
  return OnHandle(index, [&](MsConnection *c) {
    if (int rc = TypeCheck("MsRSnd2Type", msgtype, MSEWRONGTYPE); rc != KUV_O_K)
      return rc;
    return SndType(c, data1, len1, data2, len2, msgtype, MS_SEND_TYPE);
  });
}
int MsSndTypeAck(const void *data, int len, unsigned char msgtype) {
  if (int rc = TypeCheck("MsSndTypeAck", msgtype, MSEWRONGTYPE); rc != KUV_O_K)
    return rc;
  return SndType(MS_MY, data, len, nullptr, 0, msgtype, MS_SEND_TYPE_ACK);
}
int MsRSndTypeAck(int index, const void *data, int len, unsigned char msgtype) {
  return OnHandle(index, [&](MsConnection *c) {
    if (int rc = TypeCheck("MsRSndTypeAck", msgtype, MSEWRONGTYPE); rc != KUV_O_K)
      return rc;
    return SndType(c, data, len, nullptr, 0, msgtype, MS_SEND_TYPE_ACK);
  });
}
int MsSnd2TypeAck(const void *data1, int len1, const void *data2, int len2, unsigned char msgtype) {
  if (int rc = TypeCheck("MsSnd2TypeAck", msgtype, MSEWRONGTYPE); rc != KUV_O_K)
    return rc;
  return SndType(MS_MY, data1, len1, data2, len2, msgtype, MS_SEND_TYPE_ACK);
}
int MsRSnd2TypeAck(int index, const void *data1, int len1, const void *data2, int len2, unsigned char msgtype) {
  return OnHandle(index, [&](MsConnection *c) {
    if (int rc = TypeCheck("MsRSnd2TypeAck", msgtype, MSEWRONGTYPE); rc != KUV_O_K)
      return rc;
    return SndType(c, data1, len1, data2, len2, msgtype, MS_SEND_TYPE_ACK);
  });
}
// After the type check, msflag and name_out go to MsISndTypeOnce unchecked.
int MsSndTypeOnce(const void *data, int len, unsigned char msgtype, unsigned char msflag, char *name_out) {
  if (int rc = TypeCheck("MsSndTypeOnce", msgtype, MSEWRONGTYPE); rc != KUV_O_K)
    return rc;
  return MsISndTypeOnce(MS_MY, data, len, msgtype, msflag, name_out);
}
int MsRSndTypeOnce(int index, const void *data, int len, unsigned char msgtype, unsigned char msflag,
                   char *name_out) {
  return OnHandle(index, [&](MsConnection *c) {
    if (int rc = TypeCheck("MsRSndTypeOnce", msgtype, MSEWRONGTYPE); rc != KUV_O_K)
      return rc;
    return MsISndTypeOnce(c, data, len, msgtype, msflag, name_out);
  });
}
int MsSndAdmin(const void *data, int len, unsigned char *mskey) { return SndAdmin(MS_MY, data, len, mskey); }
int MsRSndAdmin(int index, const void *data, int len, unsigned char *mskey) {
  return OnHandle(index, [&](MsConnection *c) { return SndAdmin(c, data, len, mskey); });
}
// No type check here: a service send with msgtype 0 is forwarded.
int MsSndService(const void *data, int len, unsigned char msgtype) {
  return SndType(MS_MY, data, len, nullptr, 0, msgtype, MS_SEND_SERVICE);
}
int MsRSndService(int index, const void *data, int len, unsigned char msgtype) {
  return OnHandle(index, [&](MsConnection *c) { return SndType(c, data, len, nullptr, 0, msgtype, MS_SEND_SERVICE); });
}
int MsSndBroadcast(const void *data, int len, unsigned char *mskey, unsigned char msflag) {
  return SndBroadcast(MS_MY, data, len, mskey, msflag);
}
int MsRSndBroadcast(int index, const void *data, int len, unsigned char *mskey, unsigned char msflag) {
  return OnHandle(index, [&](MsConnection *c) { return SndBroadcast(c, data, len, mskey, msflag); });
}

int MsModTypes(unsigned char msgtypes) { return MsIModTypes(MS_MY, msgtypes); }
int MsRModTypes(int index, unsigned char msgtypes) {
  return OnHandle(index, [&](MsConnection *c) { return MsIModTypes(c, msgtypes); });
}
char *MsGetMsgTypes(unsigned char msgtypes, char *text) { return MsIGetMsgtypes(msgtypes, text); }
int MsModState(unsigned char state) { return MsIModState(MS_MY, state); }
int MsRModState(int index, unsigned char state) {
  return OnHandle(index, [&](MsConnection *c) { return MsIModState(c, state); });
}
int MsSndShutdown(const char *name, unsigned char msgtype, int soft) {
  return SndShutdown(MS_MY, name, msgtype, soft);
}
int MsRSndShutdown(int index, const char *name, unsigned char msgtype, int soft) {
  return OnHandle(index, [&](MsConnection *c) { return SndShutdown(c, name, msgtype, soft); });
}
int MsDetach(void) { return MsIDetach(MS_MY); }
int MsRDetach(int index) { return OnHandle(index, [](MsConnection *c) { return MsIDetach(c); }); }
int MsErrSet(int code) { return MsIErrSet(MS_MY, code); }
// The result of MsIErrSet is dropped, and a bad handle is ignored without notice.
void MsRErrSet(int index, int code) {
  OnHandle(index, [&](MsConnection *c) { return MsIErrSet(c, code); });
}
NI_RC MsLastNiRc(void) { return MsILastNiRc(MS_MY); }
NI_RC MsRLastNiRc(int index) { return OnHandle(index, [](MsConnection *c) { return MsILastNiRc(c); }); }
int MsGetParam(int id, int *value) { return GetParam(MS_MY, id, value); }
int MsRGetParam(int index, int id, int *value) {
  return OnHandle(index, [&](MsConnection *c) { return GetParam(c, id, value); });
}
int MsSetParam(int id, int value) { return SetParam(MS_MY, id, value); }
int MsRSetParam(int index, int id, int value) {
  return OnHandle(index, [&](MsConnection *c) { return SetParam(c, id, value); });
}

// Builds a list request in the caller's buffer, with no connection involved; the subsystem variant
// differs only in its opcode.
int MsClientListBuf(unsigned char *request, int *request_len) {
  if (request == nullptr || request_len == nullptr)
    return MSEINVAL;
  return MsIIClientList(request, request_len, MS_SERVER_LST);
}
int MsClientListSubsystemBuf(unsigned char *request, int *request_len) {
  if (request == nullptr || request_len == nullptr)
    return MSEINVAL;
  return MsIIClientList(request, request_len, MS_SERVER_LST_SUBSYSTEM);
}
// The default-connection list calls pass only_active 0, while MsRClientList and
// MsRSubsystemClientList pass 1. The "2" variants take it from the caller.
int MsClientList(MSXXLIST **list, int *count, int timeout, int only_typed) {
  return ClientList(MS_MY, list, count, timeout, only_typed, 0, MS_SERVER_LST);
}
int MsRClientList(int index, MSXXLIST **list, int *count, int timeout, int only_typed) {
  return OnHandle(index,
                  [&](MsConnection *c) { return ClientList(c, list, count, timeout, only_typed, 1, MS_SERVER_LST); });
}
int MsClientList2(MSXXLIST **list, int *count, int timeout, int only_typed, int only_active) {
  return ClientList(MS_MY, list, count, timeout, only_typed, only_active, MS_SERVER_LST);
}
int MsRClientList2(int index, MSXXLIST **list, int *count, int timeout, int only_typed, int only_active) {
  return OnHandle(index, [&](MsConnection *c) {
    return ClientList(c, list, count, timeout, only_typed, only_active, MS_SERVER_LST);
  });
}
int MsSubsystemClientList(MSXXLIST **list, int *count, int timeout, int only_typed) {
  return ClientList(MS_MY, list, count, timeout, only_typed, 0, MS_SERVER_LST_SUBSYSTEM);
}
int MsRSubsystemClientList(int index, MSXXLIST **list, int *count, int timeout, int only_typed) {
  return OnHandle(index, [&](MsConnection *c) {
    return ClientList(c, list, count, timeout, only_typed, 1, MS_SERVER_LST_SUBSYSTEM);
  });
}

int MsFinishRecoJ2EE(const void *data, int len, unsigned char *mskey) { return FinishReco(MS_MY, data, len, mskey); }
int MsRFinishRecoJ2EE(int index, const void *data, int len, unsigned char *mskey) {
  return OnHandle(index, [&](MsConnection *c) { return FinishReco(c, data, len, mskey); });
}
int MsSndSuspend(void) { return SndSuspend(MS_MY, MSESUSPEND); }
int MsRSndSuspend(int index) { return OnHandle(index, [](MsConnection *c) { return SndSuspend(c, MSESUSPEND); }); }
int MsSndResume(void) { return SndSuspend(MS_MY, MSERESUME); }
int MsRSndResume(int index) { return OnHandle(index, [](MsConnection *c) { return SndSuspend(c, MSERESUME); }); }
// SSL parameters are set per connection, while MsReloadCert takes no connection at all.
int MsSetSSLParam(int ssl, int auth_type, const char *cert_path) {
  return MsISetSSLParam(MS_MY, ssl, auth_type, cert_path);
}
int MsRSetSSLParam(int index, int ssl, int auth_type, const char *cert_path) {
  return OnHandle(index, [&](MsConnection *c) { return MsISetSSLParam(c, ssl, auth_type, cert_path); });
}
int MsReloadCert(void) { return MsIReloadCert(); }
int MsSetSelectSet(void *set) { return MsISetSelectSet(MS_MY, set); }
int MsRSetSelectSet(int index, void *set) {
  return OnHandle(index, [&](MsConnection *c) { return MsISetSelectSet(c, set); });
}
