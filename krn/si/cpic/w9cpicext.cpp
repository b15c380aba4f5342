// CPI-C extension calls: process-wide time-outs, table size, switches and
// own names, a conversation's own time-out and handles, the gateway's
// information and the local address of outgoing connections.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"
#include "krn/kuvutil/utilxx.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/gw/gwxx.h"

// Carries the CPI-C extension calls that change process-wide settings (time-outs, pings, switches,
// conversation table size, own name, outgoing address) and those that read or change one
// conversation (time-out, handles, trace, distributed-tracing data, keep-alive). Each public call
// reports its code both as return value and through an optional rc pointer, and a refused argument
// records C_ILLEGAL_PARAMETER2 through STIRefuse and traces it. Per-conversation calls find their
// slot either by id alone through named_conv or with a state check through STIConvForCall, which
// the trace, delete and distributed-tracing calls use. Trace file and level of a conversation are
// read and written under DpLock. The socket waiter stored here is called by the gateway exchange
// before blocking reads and writes.
CPIC_SOCK_WAITER cpic_sock_waiter = nullptr;

namespace {

// Writes the code through rc when the caller gave one and returns the same code, so every public
// call reports identically both ways; a null rc is allowed.
int answer(int *rc, int code) {
  if (rc != nullptr) *rc = code;
  return code;
}

// Goes to the process trace only, since the calls using it name no conversation.
void banner(const char *fn) { CpicTrc(2, "*************** %s ***************\n", fn); }

// The conversation a per-conversation call names, with its banner lines;
// null after a refusal (19 recorded).
CONV_PROTO *named_conv(const char *fn, const char *conv_id) {
  // A null id is refused before the search; the refusal goes to the process trace because no
  // conversation is known yet.
  if (conv_id == nullptr) {
    STIRefuse(nullptr, fn, "convid", "%s", "<NULL>");
    return nullptr;
  }
  // No state check follows, unlike STIConvForCall, so calls going this way are not refused for the
  // conversation's state.
  CONV_PROTO *c = STISearchConv(conv_id, 0, 0);
  if (c == nullptr) {
    STIRefuse(nullptr, fn, "conversation_ID", "%s", StConvNetToUc(conv_id, CONV_ID_LEN, 0, 0));
    return nullptr;
  }
  // Banners go to the found conversation's own trace, which may differ from the process trace.
  STITrcConv(c, 2, "*************** %s ***************\n", fn);
  STITrcConv(c, 2, "%s: conversation_ID: %.8s\n", fn, conv_id);
  return c;
}

// A time-out: -1 waits without limit, 0 and more are milliseconds, other
// negative values are refused (20).
int set_timeout(const char *fn, int timeout, int *target, const char *what, CONV_PROTO *conv) {
  // Example: -1 is kept as blocking, 0 and 2500 are kept as milliseconds, -2 is refused and the
  // target keeps its old value.
  if (timeout < -1) {
    STIRefuse(conv, fn, "timeout", "%ld", (long)timeout);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  *target = timeout;
  // conv is null for the process-wide time-outs, so STITrcConv writes those lines to the process
  // trace.
  if (timeout == -1)
    STITrcConv(conv, 2, "%s: set %s to KUV_CMBLOCK\n", fn, what);
  else
    STITrcConv(conv, 2, "%s: set %s to %ld msec\n", fn, what, (long)timeout);
  return CM_OK;
}

// Shared by KUV_CMTIMEOUT and KUV_CMCONNECTTIMEOUT: without the process globals nothing is stored
// and the caller gets CM_RESOURCE_FAILURE_RETRY.
int process_timeout(const char *fn, int timeout, int *target, const char *what, int *rc) {
  banner(fn);
  if (STIGetGlob() == nullptr) return answer(rc, CM_RESOURCE_FAILURE_RETRY);
  return answer(rc, set_timeout(fn, timeout, target, what, nullptr));
}

// The program argument at index (1 host, 2 service) by pointer.
int program_argument(const char *fn, char **place, int index, int missing_code, int *rc) {
  // index only picks the refused parameter's name here: 1 is shown as gwhost, anything else as
  // gwserv.
  if (place == nullptr) {
    STIRefuse(nullptr, fn, index == 1 ? "gwhost" : "gwserv", "%s", "<NULL>");
    return answer(rc, CM_PARAMETER_ERROR);
  }
  *place = nullptr;
  int code = 0, result = 0;
  // Tests run from the outside in: no argument vector, then no program name in slot 0, then a
  // needed slot missing. Example: for index 2 with {prog, host, nullptr} the third test gives
  // C_NO_SERV_ARG; with {prog, nullptr} both calls fail there, since slot 1 is tested for either
  // index.
  if (st_arg_ptr == nullptr) {
    code = C_NO_KUV_CMACCP, result = CM_PARAMETER_ERROR;
  } else if (st_arg_ptr[0] == nullptr) {
    code = C_NO_PROGRAM_NAME_ARG, result = CM_PRODUCT_SPECIFIC_ERROR;
  } else if (st_arg_ptr[1] == nullptr || (index == 2 && st_arg_ptr[2] == nullptr)) {
    code = missing_code, result = CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (code != 0) {
    // Records the chosen code in the thread's error information before its description is traced.
    CPIC_ERR_SET(code, "");
    CpicTrcErr(__FILE__, __LINE__, "%s: %s\n", fn, CpicErrDescr(code));
    return answer(rc, result);
  }
  *place = st_arg_ptr[index];
  CpicTrc(2, "%s: %s\n", fn, *place);
  return answer(rc, CM_OK);
}

}  // namespace

// Writes to the conversation's trace when conv is given, else to the process trace (cpic_tf,
// cpic_tl), and only when the chosen level is at least level. File and level are read under
// DpLock, the lock KUV_CMSETCONVTRACE holds while changing them, so one trace's file is never
// paired with another's level.
void STITrcConv(const CONV_PROTO *conv, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  FILE *tf = conv != nullptr ? conv->trace_file : cpic_tf;
  int tl = conv != nullptr ? conv->trace_level : cpic_tl;
  if (tf != nullptr && tl >= level) DpTrcVar(tf, fmt, ap);
  DpUnlock();
  va_end(ap);
}

void STIRefuse(const CONV_PROTO *conv, const char *fn, const char *param, const char *value_fmt, ...) {
  char value[128];
  va_list ap;
  va_start(ap, value_fmt);
  // vsnprintf cuts the value text to 127 characters plus its terminator.
  vsnprintf(value, sizeof value, value_fmt, ap);
  va_end(ap);
  // Records the error with call, parameter and value, then traces the error field just recorded,
  // so trace and error information carry the same text.
  CPIC_ERR_SET(C_ILLEGAL_PARAMETER2, "", fn, param, value);
  STITrcConv(conv, 2, "%s\n", ErrGetFld(ERR_FLD_ERROR));
}

// Sets the process time-out that STIEndWait falls back to for conversations without their own one.
int KUV_CMTIMEOUT(int timeout, int *rc) {
  return process_timeout("KUV_CMTIMEOUT", timeout, &cpic_timeout, "timeout", rc);
}

// Stored in cpic_connect_timeout under the same range rules as KUV_CMTIMEOUT.
int KUV_CMCONNECTTIMEOUT(int timeout, int *rc) {
  return process_timeout("KUV_CMCONNECTTIMEOUT", timeout, &cpic_connect_timeout, "connect timeout", rc);
}

int KUV_CMTIMEOUT2(const char *conv_id, int timeout, int *rc) {
  static const char *const fn = "KUV_CMTIMEOUT2";
  CONV_PROTO *c = named_conv(fn, conv_id);
  if (c == nullptr) return answer(rc, CM_PARAMETER_ERROR);
  int result = set_timeout(fn, timeout, &c->timeout, "timeout", c);
  if (result != CM_OK) return answer(rc, result);
  // Set only after the value was accepted, so STIEndWait then uses c->timeout instead of
  // cpic_timeout; a refused value leaves both unchanged.
  c->own_timeout = 1;
  STITrcConv(c, 2, "%s: ok\n", fn);
  return answer(rc, CM_OK);
}

namespace {

// The write NI handle of a named conversation, or a refusal.
int conv_handle(const char *fn, const char *conv_id, const void *place, CONV_PROTO **conv) {
  // Checks run in the order id, output pointer, connection; the pointer is tested after the lookup
  // so its refusal goes to that conversation's trace.
  CONV_PROTO *c = named_conv(fn, conv_id);
  if (c == nullptr) return CM_PARAMETER_ERROR;
  if (place == nullptr) {
    STIRefuse(c, fn, "handle", "%s", "<NULL>");
    return CM_PARAMETER_ERROR;
  }
  // A write handle of -1 means no gateway connection (STIAsSendToGw sets it after a broken
  // connection); nothing is written to the caller's place then.
  if (c->write_hdl == -1) {
    CpicTrcErr(__FILE__, __LINE__, "%s: no connection to gateway", fn);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  *conv = c;
  return CM_OK;
}

}  // namespace

int KUV_CMHANDLE(const char *conv_id, int *socket, int *rc) {
  static const char *const fn = "KUV_CMHANDLE";
  CONV_PROTO *c = nullptr;
  int result = conv_handle(fn, conv_id, socket, &c);
  if (result != CM_OK) return answer(rc, result);
  // A failed conversion answers CM_PRODUCT_SPECIFIC_ERROR without recording error information
  // here.
  if (NiHdlToSock(c->write_hdl, socket) != 0) return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  STITrcConv(c, 2, "%s: ok\n", fn);
  return answer(rc, CM_OK);
}

int KUV_CMNIHANDLE(const char *conv_id, int *handle, int *rc) {
  static const char *const fn = "KUV_CMNIHANDLE";
  CONV_PROTO *c = nullptr;
  int result = conv_handle(fn, conv_id, handle, &c);
  if (result != CM_OK) return answer(rc, result);
  *handle = c->write_hdl;
  STITrcConv(c, 2, "%s: ok\n", fn);
  return answer(rc, CM_OK);
}

// Reads slot 1 of the program's argument vector.
int KUV_CMGWHOST(char **host, int *rc) { return program_argument("KUV_CMGWHOST", host, 1, C_NO_HOST_ARG, rc); }

int KUV_CMGWSERV(char **service, int *rc) {
  return program_argument("KUV_CMGWSERV", service, 2, C_NO_SERV_ARG, rc);
}

int STSLTP(const char *name, const int *length, int *rc) {
  static const char *const fn = "STSLTP";
  // The refusal names tpname when name is null, else namelen.
  if (name == nullptr || length == nullptr) {
    STIRefuse(nullptr, fn, name == nullptr ? "tpname" : "namelen", "%s", "<NULL>");
    return answer(rc, CM_PARAMETER_ERROR);
  }
  // Lengths 0 to CPIC_TP_NAME_LEN are accepted; 0 stores an empty name.
  if (*length < 0 || *length > CPIC_TP_NAME_LEN) {
    STIRefuse(nullptr, fn, "TP_name_length", "%d (max: %d)", *length, CPIC_TP_NAME_LEN);
    return answer(rc, CM_PARAMETER_ERROR);
  }
  // Exactly length bytes are copied, so name need not be terminated; the terminator is added
  // behind them.
  memcpy(my_TP_name, name, (size_t)*length);
  my_TP_name[*length] = 0;
  // KUV_CMGETOWNNAME copies this name into the globals only while their name is still empty, so a
  // name set after that first copy is not reported there.
  my_TP_name_len = *length;
  CpicTrc(2, "%s: my_TP_name=%s\n", fn, my_TP_name);
  return answer(rc, CM_OK);
}

int KUV_CMMAXCONV(int count) {
  static const char *const fn = "KUV_CMMAXCONV";
  // The trace library is set up before anything is traced; on failure only stderr is told and
  // CM_UNSUCCESSFUL returned.
  if (CTrcInitLib() != 0) {
    fprintf(stderr, "%s: CTrcInitLib() failed\n", fn);
    return CM_UNSUCCESSFUL;
  }
  CpicTrc(2, "*************** %s (%d) ***************\n", fn, count);
  // THR_RC_EXISTS counts as success, so a later call finds the critical section made by the first
  // one and goes on.
  THR_RC crc = ThrCSInit2(&conv_proto_cs, "conv_proto_cs");
  if (crc != THR_RC_OK && crc != THR_RC_EXISTS) {
    char text[64];
    snprintf(text, sizeof text, "ThrCSInit(conv_proto_cs) failed (%d)", (int)crc);
    CPIC_ERR_SET(C_CS_ERROR, "", text);
    CpicTrcErr(__FILE__, __LINE__, "%s: %s\n", fn, text);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  // An existing table goes to STIGrowConvMem, which reports the old size in old; the sign of count
  // is not checked on this path. Example: old 100 and count 200 traces the reallocation, count 50
  // only traces that the value is lower.
  if (conv_proto != nullptr) {
    int old = 0;
    int result = STIGrowConvMem(count, &old);
    if (result == CM_OK && count > old) {
      CpicTrc(2, "%s: reallocated %d -> %d conversation slots\n", fn, old, count);
      CpicTrc(2, "%s: ok\n", fn);
    } else if (result == CM_OK) {
      CpicTrc(2, "%s: value lower than actual size (%d)\n", fn, old);
    }
    return result;
  }
  // Only a first allocation refuses a negative count; 0 goes on to STIAllocConvMem.
  if (count < 0) {
    CpicTrcErr(__FILE__, __LINE__, "%s: %d < 0\n", fn, count);
    return CM_PARAMETER_ERROR;
  }
  int result = STIAllocConvMem(count);
  if (result != CM_OK) {
    CpicTrc(2, "%s: can't allocate memory for %d conversations\n", fn, count);
    return result;
  }
  CpicTrc(2, "%s: allocated %d conversation slots\n", fn, count);
  CpicTrc(2, "%s: ok\n", fn);
  // After a first allocation the globals are started with the process trace file and level, copied
  // together under DpLock; the status STInitGlobals writes is dropped and only its return value
  // passed on.
  if (!STIGetStarted()) {
    DpLock();
    FILE *tf = cpic_tf;
    int tl = cpic_tl;
    DpUnlock();
    int rc = 0;
    return STInitGlobals(&rc, 0, tf, tl);
  }
  return CM_OK;
}

int KUV_CMGETCONVINFO(int *current, int *peak, int *max) {
  static const char *const fn = "KUV_CMGETCONVINFO";
  // Any of the three pointers may be null; the trace shows all three counters either way.
  if (current != nullptr) *current = cpic_curr_conv;
  if (peak != nullptr) *peak = cpic_peak_conv;
  if (max != nullptr) *max = cpic_max_conv;
  CpicTrc(2, "%s: current=%d, peak=%d, max=%d\n", fn, cpic_curr_conv, cpic_peak_conv, cpic_max_conv);
  CpicTrc(2, "%s: ok\n", fn);
  return CM_OK;
}

int KUV_CMUSEUDS(int flag) {
  // Negative flags are refused and leave the switch unchanged; any positive value is stored as 1.
  if (flag < 0) return CM_PARAMETER_ERROR;
  cpic_use_uds = flag != 0 ? 1 : 0;
  CpicTrc(2, "%s: use unix domain sockets = %s\n", "KUV_CMUSEUDS", cpic_use_uds ? "TRUE" : "FALSE");
  return CM_OK;
}

int KUV_CMACCEPT_REMOTE_TRACE(int flag) {
  // Unlike KUV_CMUSEUDS a negative flag is not refused: it switches remote traces off like 0.
  cpic_accept_remote_trace = flag > 0 ? 1 : 0;
  CpicTrc(2, "%s: accept remote trace = %s\n", "KUV_CMACCEPT_REMOTE_TRACE",
          cpic_accept_remote_trace ? "TRUE" : "FALSE");
  return CM_OK;
}

int KUV_CMNO_NICHECK(int count) {
  static const char *const fn = "KUV_CMNO_NICHECK";
  // Accepted from 1 to 10000; the value bounds how many checks KUV_CMKEEPALIVE sends without an
  // answer in between. A refused value leaves the limit unchanged.
  if (count < 1 || count > 10000) {
    CpicTrcErr(__FILE__, __LINE__, "%s: no_nicheck=%d out of range, correct to %d\n", fn, count, cpic_no_nicheck);
    return CM_PARAMETER_ERROR;
  }
  cpic_no_nicheck = count;
  CpicTrc(2, "%s: cpic_ni_nocheck = %d\n", fn, cpic_no_nicheck);
  return CM_OK;
}

int KUV_STINFO(const char *host, const char *service, int *tcp, int *sna, int *rc) {
  static const char *const fn = "KUV_STINFO";
  // The trace is set up before the argument checks so that the refusals below can be traced.
  CpicTrcInit(1, 0, 0, 1, fn);
  // The first null in the order host, service, tcp or sna names the refused parameter; tcp and sna
  // share the name gwinfo.
  const char *missing = host == nullptr      ? "gwhost"
                        : service == nullptr ? "gwserv"
                        : tcp == nullptr || sna == nullptr ? "gwinfo"
                                                           : nullptr;
  if (missing != nullptr) {
    STIRefuse(nullptr, fn, missing, "%s", "<NULL>");
    return answer(rc, CM_PARAMETER_ERROR);
  }
  banner(fn);
  int start_rc = CM_OK;
  // Starts the globals when nothing has yet; on failure the code STInitGlobals left in start_rc is
  // returned.
  if (!STIGetStarted() && STInitGlobals(&start_rc, 0, nullptr, 0) != CM_OK) return answer(rc, start_rc);
  GW_INFO info;
  // The answer's counts hold two big-endian 16-bit numbers, read as signed, TCP first and SNA
  // second: bytes 00 03 00 01 give tcp=3, sna=1. A failed query records GW_CONNECT_FAILED with
  // host and service.
  if (GwInfo(host, service, &info) != 0) {
    CPIC_ERR_SET(GW_CONNECT_FAILED, "", host, service);
    CpicTrcErr(__FILE__, __LINE__, "%s: no information from gateway %s / %s\n", fn, host, service);
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  *tcp = (int16_t)KuvGetBe16(info.counts);
  *sna = (int16_t)KuvGetBe16(info.counts + 2);
  CpicTrc(2, "%s: ok (tcp=%d, sna=%d)\n", fn, *tcp, *sna);
  return answer(rc, CM_OK);
}

int KUV_CMGETOWNNAME(char *destination, int *capacity, int *rc) {
  static const char *const fn = "KUV_CMGETOWNNAME";
  // Needs the globals; without them nothing is copied and CM_RESOURCE_FAILURE_RETRY returned.
  CPIC_GLOB *g = STIGetGlob();
  if (g == nullptr) return answer(rc, CM_RESOURCE_FAILURE_RETRY);
  // Filled from my_TP_name on the first call that finds it empty; snprintf cuts it to the field's
  // size.
  if (g->tp_name[0] == 0) {
    snprintf(g->tp_name, sizeof g->tp_name, "%s", my_TP_name);
    g->tp_name_len = (int)strlen(g->tp_name);
  }
  if (destination == nullptr || capacity == nullptr) {
    STIRefuse(nullptr, fn, destination == nullptr ? "own_name" : "own_name_length", "%s", "<NULL>");
    return answer(rc, CM_PARAMETER_ERROR);
  }
  if (CTrcInitLib() != 0) {
    fprintf(stderr, "%s: CTrcInitLib() failed\n", fn);
    return answer(rc, CM_UNSUCCESSFUL);
  }
  banner(fn);
  CpicTrc(2, "%s: my own name: %s (length=%d)\n", fn, g->tp_name, g->tp_name_len);
  // A capacity below 1 leaves destination untouched and reports 0 characters.
  if (*capacity < 1) {
    *capacity = 0;
    return answer(rc, CM_OK);
  }
  // At most capacity - 1 characters plus a terminator are copied and the copied count is returned
  // in capacity. Example: name ABCDEF with capacity 4 gives ABC and capacity 3.
  int n = (int)strnlen(g->tp_name, sizeof g->tp_name);
  if (n > *capacity - 1) n = *capacity - 1;
  memcpy(destination, g->tp_name, (size_t)n);
  destination[n] = 0;
  *capacity = n;
  return answer(rc, CM_OK);
}

int KUV_CPIC_SET_SOCK_WAITER(CPIC_SOCK_WAITER waiter) {
  // A null waiter turns the hook off: it is called only when set.
  cpic_sock_waiter = waiter;
  return CM_OK;
}

int KUV_CMSETLOCALADDR(const char *text, int length, int *status) {
  static const char *const fn = "KUV_CMSETLOCALADDR";
  // Without status the cause cannot be reported, so only the trace shows it.
  if (status == nullptr) {
    CpicTrc(2, "%s: func_rc is NULL\n", fn);
    return CM_PARAMETER_ERROR;
  }
  // status tells the cause: 1 null text, 2 empty text, 3 too long, NiHostToAddr's own code on a
  // failed lookup, 0 on success.
  if (text == nullptr) {
    CpicTrc(2, "%s: hostname has illegal value (NULL)\n", fn);
    *status = 1;
    return CM_PARAMETER_ERROR;
  }
  if (length < 1) {
    CpicTrc(2, "%s: address string has zero length \n", fn);
    *status = 2;
    return CM_PARAMETER_ERROR;
  }
  // The text is copied into 128 bytes with a terminator, so 127 characters is the longest
  // accepted: length 127 passes, 128 gives status 3.
  if (length >= 128) {
    CpicTrc(2, "%s: address string has illegal length ( >= %d )\n", fn, 128);
    *status = 3;
    return CM_PARAMETER_ERROR;
  }
  char host[128];
  memcpy(host, text, (size_t)length);
  host[length] = 0;
  NI_NODEADDR addr;
  int ni_rc = NiHostToAddr(host, &addr);
  if (ni_rc != 0) {
    CpicTrc(2, "%s: NiHostToAddr (%s) failed (rc=%d)\n", fn, host, ni_rc);
    *status = ni_rc;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  // Replaced only after a successful lookup; a failed call keeps the previous outgoing address.
  outgoing_adapter = addr;
  char shown[NI_NODEADDR_STR_LEN + 1] = "";
  NiAddrToStr(&addr, shown, sizeof shown, 0);
  CpicTrc(2, "%s: NiHostToAddr of %s translates to %s\n", fn, host, shown);
  *status = 0;
  return CM_OK;
}

void STIDtText(const CPIC_DT *dt, char *text, size_t size) {
  // Root and connection ids become 32 hex digits each and the counter is read big-endian. The
  // fixed part is 86 characters and the counter adds up to 11 (as for -2147483648), so 98 bytes
  // with terminator fit the 100-byte buffers of the callers; a smaller size cuts the text.
  const unsigned char *r = dt->root_id, *k = dt->connection_id, *n = dt->counter;
  snprintf(text, size,
           "{root-id=%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X}_"
           "{conn-id=%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X}_%d",
           r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15], k[0],
           k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], k[11], k[12], k[13], k[14], k[15],
           (int)KuvGetBe32(n));
}

namespace {

}  // namespace

CONV_PROTO *STIConvForCall(const char *fn, const char *conv_id, int function, int *result) {
  *result = CM_PARAMETER_ERROR;
  if (conv_id == nullptr) {
    STIRefuse(nullptr, fn, "convid", "%s", "<NULL>");
    return nullptr;
  }
  // Cleared first, so what a failure below records comes from this call alone.
  ErrClear();
  CONV_PROTO *c = STISearchConv(conv_id, 1, 0);
  if (c == nullptr) return nullptr;
  // The slot's interrupted_func and call_order go by pointer to the state check; a rejection
  // returns its code and withholds the conversation.
  int check = STIW9LocCheckState(conv_id, function, &c->interrupted_func, &c->call_order, nullptr);
  if (check != CM_OK) {
    *result = check;
    return nullptr;
  }
  // The external id and the gateway's id may differ; the mapping is traced only when they do.
  if (memcmp(c->conv_id, c->gw_conv_id, CONV_ID_LEN) != 0)
    CpicTrc(2, "%s: map ext to gw %.8s ==> %.8s\n", fn, c->conv_id, c->gw_conv_id);
  // The text costs 33 conversions: made only for a trace that shows it.
  DpLock();
  bool traced = c->trace_file != nullptr && c->trace_level >= 2;
  DpUnlock();
  if (c->dt != nullptr && traced) {
    char text[100];
    STIDtText(c->dt, text, sizeof text);
    STITrcConv(c, 2, "\n%s:%s%s\n", fn, "START: ", text);
  }
  *result = CM_OK;
  return c;
}

namespace {

CONV_PROTO *checked_conv(const char *fn, const char *conv_id, int function, int *result) {
  return STIConvForCall(fn, conv_id, function, result);
}

}  // namespace

void STICallBanner(const CONV_PROTO *c, const char *fn) {
  STITrcConv(c, 2, "*************** %s ***************\n", fn);
  STITrcConv(c, 2, "%s: conversation_ID: %.*s\n", fn, CONV_ID_LEN, c->conv_id);
}

int KUV_CMSETCONVTRACE(const char *conv_id, int level, FILE *stream, int *rc) {
  static const char *const fn = "KUV_CMSETCONVTRACE";
  int result = 0;
  CONV_PROTO *c = checked_conv(fn, conv_id, CPIC_FUNC_SETTRACE, &result);
  if (c == nullptr) return answer(rc, result);
  // File and level change together under DpLock, the lock STITrcConv reads them under; the banner
  // after it already goes to the new trace.
  DpLock();
  c->trace_level = level;
  c->trace_file = stream;
  DpUnlock();
  STICallBanner(c, fn);
  return answer(rc, CM_OK);
}

int KUV_CMGETCONVTRACE(const char *conv_id, int *level, FILE **stream, int *rc) {
  static const char *const fn = "KUV_CMGETCONVTRACE";
  int result = 0;
  CONV_PROTO *c = checked_conv(fn, conv_id, CPIC_FUNC_GETTRACE, &result);
  if (c == nullptr) return answer(rc, result);
  DpLock();
  if (level != nullptr) *level = c->trace_level;
  if (stream != nullptr) *stream = c->trace_file;
  // Copies taken under the lock are traced after releasing it, since STITrcConv takes DpLock
  // itself.
  int tl = c->trace_level;
  void *tf = c->trace_file;
  DpUnlock();
  STITrcConv(c, 2, "*************** %s ***************\n", fn);
  STITrcConv(c, 2, "%s: conversation_ID: %.*s, trace=%d, fp=%p\n", fn, CONV_ID_LEN, c->conv_id, tl, tf);
  return answer(rc, CM_OK);
}

int KUV_CMDELETE(const char *conv_id, int *rc) {
  static const char *const fn = "KUV_CMDELETE";
  int result = 0;
  CONV_PROTO *c = checked_conv(fn, conv_id, CPIC_FUNC_DELETE, &result);
  if (c == nullptr) return answer(rc, result);
  STICallBanner(c, fn);
  // Only the read handle is closed here before STIInitConvProto is called on the slot.
  if (c->read_hdl != -1) NiCloseHandle(c->read_hdl);
  STIInitConvProto(c, 1);
  CpicTrc(2, "%s: ok\n", fn);
  return answer(rc, CM_OK);
}

int KUV_CMGETDT(const char *conv_id, DISTRIBUTED_TRACING_1 *dt, int *rc) {
  static const char *const fn = "KUV_CMGETDT";
  // dt is checked before the conversation is looked up, so its refusal goes to the process trace.
  if (dt == nullptr) {
    STIRefuse(nullptr, fn, "dt", "%s", "<NULL>");
    return answer(rc, CM_PARAMETER_ERROR);
  }
  int result = 0;
  CONV_PROTO *c = checked_conv(fn, conv_id, CPIC_FUNC_GETDT, &result);
  if (c == nullptr) return answer(rc, result);
  STICallBanner(c, fn);
  // Zeroed first, so a conversation without a block returns zero ids, an empty creator and only
  // the counter.
  memset(dt, 0, sizeof *dt);
  if (c->dt != nullptr) {
    const CPIC_DT *b = c->dt;
    char text[100];
    STIDtText(b, text, sizeof text);
    STITrcConv(c, 2, "%s: %s\n", fn, text);
    dt->version = b->version;
    KUV_UC creator[CONV_ID_LEN * 4 + 1];
    int n = 0;
    // The block's id is blank-padded: cut at the first blank, or no id of 8
    // bytes would ever fit the 7 characters of the record.
    UtilCpyNetToUc(creator, &n, (int)sizeof creator, b->creator_id, (int)sizeof b->creator_id, 1, 1);
    // On a failed copy creator_id is set empty rather than left half-written.
    if (strcpy_sRFB(dt->creator_id, sizeof dt->creator_id, creator) != 0) dt->creator_id[0] = 0;
    memcpy(dt->root_id, b->root_id, sizeof dt->root_id);
    memcpy(dt->connection_id, b->connection_id, sizeof dt->connection_id);
  }
  // The counter comes from the slot, which STIAsRcvFromGw updates from every answer header, not
  // from the block.
  dt->counter = (uint32_t)c->dt_counter;
  STITrcConv(c, 2, "%s: ok\n", fn);
  return answer(rc, CM_OK);
}

int KUV_CMCONVINFO(const char *conv_id, int kind, char **text, int *number, int *rc) {
  static const char *const fn = "KUV_CMCONVINFO";
  CONV_PROTO *c = named_conv(fn, conv_id);
  if (c == nullptr) return answer(rc, CM_PARAMETER_ERROR);
  // Kinds 1 to 3 give a string (1 gateway host, 2 gateway service, 3 destination), 4 gives the
  // header version, any other kind is refused.
  if (kind >= 1 && kind <= 3) {
    if (text == nullptr) {
      STIRefuse(c, fn, "sInfo", "%s", "<NULL>");
      return answer(rc, CM_PARAMETER_ERROR);
    }
    const char *have = kind == 1 ? c->gw_host : kind == 2 ? c->gw_serv : c->dest;
    if (have == nullptr) return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    *text = strdup(have);
    if (*text == nullptr) return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    return answer(rc, CM_OK);
  }
  if (kind == 4) {
    if (number == nullptr) {
      STIRefuse(c, fn, "iInfo", "%s", "<NULL>");
      return answer(rc, CM_PARAMETER_ERROR);
    }
    *number = c->gw_hdr_version;
    return answer(rc, CM_OK);
  }
  STIRefuse(c, fn, "type", "%d", kind);
  return answer(rc, CM_PARAMETER_ERROR);
}

int KUV_CMKEEPALIVE(const char *conv_id, int timeout_ms, int *rc) {
  static const char *const fn = "KUV_CMKEEPALIVE";
  // Taken once, before the lookup, for the reply time-out test and as the new last activity.
  time_t now = time(nullptr);
  CONV_PROTO *c = named_conv(fn, conv_id);
  if (c == nullptr) return answer(rc, CM_PARAMETER_ERROR);
  // A gateway without GW_ACCEPT_NIPING is not checked, and the call still answers CM_OK.
  if ((c->accept_info & GW_ACCEPT_NIPING) == 0) {
    STITrcConv(c, 2, "%s: GW_ACCEPT_NIPING is not available on remote GW\n", fn);
    return answer(rc, CM_OK);
  }
  if (c->write_hdl == -1) {
    STITrcConv(c, 2, "%s: not connected\n", fn);
    return answer(rc, CM_PARAMETER_ERROR);
  }
  if (!c->established) {
    STITrcConv(c, 2, "%s: not allocated\n", fn);
    return answer(rc, CM_PROGRAM_STATE_CHECK);
  }
  char name[32];
  // After an interrupted call a check goes out only when the interrupted call was a receive; any
  // other ends here with CM_OK.
  if (c->timeout_count > 0) {
    CpicFuncName(c->interrupted_func, name, sizeof name);
    if (c->interrupted_func != CPIC_FUNC_CMRCV) {
      STITrcConv(c, 2, "%s: no NICheck, previous call %s interrupted\n", fn, name);
      return answer(rc, CM_OK);
    }
    STITrcConv(c, 2, "%s: send NICheck, previous call %s interrupted (%d)\n", fn, name, (int)c->unanswered_checks);
  }
  // When process pings with reply and reply time-out are on, nothing is sent here.
  if (cpic_ping && cpic_ping_reply && cpic_ping_reply_timeout > 0) {
    STITrcConv(c, 2, "%s: CPIC_PING with REPLY and TIMEOUT already active\n", fn);
    return answer(rc, CM_OK);
  }
  // Refuses after too many unanswered checks or too long a silence. Example: with cpic_no_nicheck
  // 3, three successful checks without a read in between leave unanswered_checks at 3 and the
  // fourth call returns CM_UNSUCCESSFUL; any read in STIAsRcvFromGw resets the count to 0.
  if ((int)c->unanswered_checks >= cpic_no_nicheck ||
      (cpic_ping_reply_timeout > 0 && now - c->last_activity > cpic_ping_reply_timeout)) {
    STITrcConv(c, 1, "%s: %d previous NiCheckEx not answered, limit=%d\n", fn, (int)c->unanswered_checks,
               cpic_no_nicheck);
    return answer(rc, CM_UNSUCCESSFUL);
  }
  if (cpic_sock_waiter != nullptr) {
    int sock = -1;
    if (NiHdlToSock(c->write_hdl, &sock) == 0) cpic_sock_waiter(sock, -1, 4);
  }
  // The bytes NiCheckEx reports written go back into pending_check, so a check cut off by a
  // time-out is resumed by the next call, and STIAsSendToGw finishes it before any request.
  int sent = (int)c->pending_check;
  int ni_rc = NiCheckEx(c->write_hdl, timeout_ms, 1, &sent);
  c->pending_check = (uint32_t)sent;
  // A time-out keeps the partial count and asks for a retry; it does not count as an unanswered
  // check.
  if (ni_rc == NIETIMEOUT) {
    STITrcConv(c, 2, "%s: NiCheckEx, timeout received (timeout=%d, bytes written=%d)\n", fn, timeout_ms, sent);
    return answer(rc, CM_KUV_TIMEOUT_RETRY);
  }
  if (ni_rc != 0) {
    CpicTrcErr(__FILE__, __LINE__, "%s: NiCheckEx failed, rc=%s\n", fn, NiErrStr(ni_rc));
    return answer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  // Only a completed check counts toward the limit above and clears pending_check.
  c->unanswered_checks++;
  c->pending_check = 0;
  c->last_activity = now;
  STITrcConv(c, 2, "%s: NiCheckEx ok (%d)\n", fn, (int)c->unanswered_checks);
  return answer(rc, CM_OK);
}

int KUV_CMSETPING(int active, int reply, int period_s, int timeout_ms, int *rc) {
  static const char *const fn = "KUV_CMSETPING";
  // Periods from 10 to 86400 seconds inclusive are accepted.
  if (period_s < 10 || period_s > 86400) {
    CpicTrcErr(__FILE__, __LINE__, "%s: ping_period (=%d) out of range (10 < ping_period <= 86400)\n", fn, period_s);
    return answer(rc, CM_PARAMETER_ERROR);
  }
  cpic_ping_period = period_s;
  CpicTrc(2, "%s: ping_period=%d\n", fn, period_s);
  // A write time-out of 0 is accepted.
  if (timeout_ms < 0) {
    CpicTrcErr(__FILE__, __LINE__, "%s: ping_timeout < 0\n", fn);
    return answer(rc, CM_PARAMETER_ERROR);
  }
  cpic_ping_timeout = timeout_ms;
  cpic_ping_set = 1;
  // The active flag is stored as a byte; a reply is accepted only when it is nonzero.
  cpic_ping = (unsigned char)active;
  if (reply != 0 && cpic_ping == 0) {
    CpicTrcErr(__FILE__, __LINE__, "%s: ping_reply != 0 only if ping_activate is 1!\n", fn);
    return answer(rc, CM_PARAMETER_ERROR);
  }
  cpic_ping_reply = reply;
  CpicTrc(2, "%s: active=%d, withreply=%d, period=%d, timeout2 (write)=%d\n", fn, cpic_ping, cpic_ping_reply,
          cpic_ping_period, cpic_ping_timeout);
  return answer(rc, CM_OK);
}

int KUV_CMSETPING2(int active, int reply, int reply_timeout_s, int period_s, int timeout_ms, int *rc) {
  static const char *const fn = "KUV_CMSETPING2";
  // nullptr keeps the inner call from writing rc, so the code is answered once here.
  int result = KUV_CMSETPING(active, reply, period_s, timeout_ms, nullptr);
  if (result != CM_OK) return answer(rc, result);
  // 0 leaves the previous reply time-out; 10 to 3600 replace it; any other value clears it to 0
  // and is refused, which also turns off the silence test in KUV_CMKEEPALIVE.
  if (reply_timeout_s != 0) {
    if (reply_timeout_s < 10 || reply_timeout_s > 3600) {
      cpic_ping_reply_timeout = 0;
      CpicTrcErr(__FILE__, __LINE__, "%s: ping_reply_timeout (=%d) out of range (10 < ping_reply_timeout <= 3600)\n",
                 fn, reply_timeout_s);
      return answer(rc, CM_PARAMETER_ERROR);
    }
    cpic_ping_reply_timeout = reply_timeout_s;
  }
  CpicTrc(2, "%s: ping_reply_timeout=%d\n", fn, cpic_ping_reply_timeout);
  return answer(rc, CM_OK);
}
