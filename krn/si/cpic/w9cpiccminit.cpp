// Initialisation of a conversation: a slot, the connection parameters from
// the caller, the defaults and the side information, the connect to the
// gateway and the INIT request whose answer names the conversation.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/kuvutil/utilxx.h"
#include "krn/si/cpic/cpicside.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/cpic/w9cpiczpc.h"
#include "krn/si/gw/gwxx.h"

namespace {

// Null and empty text count alike as "not given", so the side information or a process default can
// still supply the value.
bool given(const char *text) { return text != nullptr && text[0] != 0; }

// Copies text into a blank-padded net field; false when it cannot.
bool net_field(unsigned char *dst, int size, const char *text) {
  int n = 0;
  // The length written is not used. A return of 0 or 32 counts as success and any other code as
  // failure, so callers only learn whether the text fitted the field.
  int rc = UtilCpyUcToNet(reinterpret_cast<char *>(dst), &n, size, text, (int)strlen(text), 0, 0);
  return rc == 0 || rc == 32;
}

// The parameters of one initialisation; set marks what is known.
struct Params {
  char lu[CPIC_ROUTE_WORK_LEN] = "";
  char tp[CPIC_ROUTE_WORK_LEN] = "";
  char host[CPIC_GW_HOST_LEN + 1] = "";
  char serv[CPIC_GW_SERV_LEN + 1] = "";
  char protocol = 0;
  int32_t trace = 0;
  char zpc_partner[CPIC_ZPC_NAME_LEN + 1] = "";
  char zpc_myname[CPIC_ZPC_NAME_LEN + 1] = "";
  char zpc_lib[CPIC_ZPC_NAME_LEN + 1] = "";
  unsigned char zpc_mode = 0, zpc_qop = 0, zpc_role = 0;
  int32_t buffering = 0, connect_timeout = 0, trace_raw = 0, trace_appchdr = 0;
  // Each set_ flag tells init_read_side_info that a value is already known. The caller's or the
  // process's value then wins over the side information.
  unsigned char set_lu = 0, set_tp = 0, set_host = 0, set_serv = 0, set_protocol = 0, set_trace = 0;
  unsigned char set_zpc[6] = {};
  unsigned char set_buffering = 0, set_connect_timeout = 0, set_trace_raw = 0, set_trace_appchdr = 0;

  // All six Zpc flags must be set as well. Otherwise a single open Zpc value is enough to force a
  // side information read.
  bool all_known() const {
    bool zpc = true;
    for (unsigned char s : set_zpc) zpc = zpc && s;
    return set_lu && set_tp && set_host && set_serv && set_protocol && set_trace && zpc && set_buffering &&
           set_connect_timeout && set_trace_raw && set_trace_appchdr;
  }
};

// Cuts src to size - 1 bytes and always terminates, so size must be at least 1. For example,
// "ABCDEF" into size 4 gives "ABC".
void copy_text(char *dst, size_t size, const char *src) {
  size_t n = std::min(strlen(src), size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Maps the protocol letter to the code kept in c->protocol; for example 'I' gives 2 and 'R' gives
// 7. Any other letter, 0 included, gives -1, which init_settle_protocol refuses.
int protocol_code(char letter) {
  switch (letter) {
    case 'C': return 4;
    case 'E': return 3;
    case 'F': return 6;
    case 'I': return 2;
    case 'R': return 7;
    default: return -1;
  }
}

// rc may be null, in which case only the return value carries the code.
int finish(int *rc, int code) {
  if (rc != nullptr) *rc = code;
  return code;
}

}  // namespace

// Compares the gateway's id with both ids of every other slot in use. The lock covers only the
// scan; the copy and any renaming happen after it.
void STITakeGwConvId(CONV_PROTO *conv, const char *gw_id, const char *fn) {
  bool duplicate = false;
  {
    ConvLock lock;
    for (int i = 0; i < cpic_max_conv && !duplicate; i++) {
      const CONV_PROTO &o = conv_proto[i];
      duplicate = &o != conv && o.in_use &&
                  (memcmp(o.conv_id, gw_id, CONV_ID_LEN) == 0 || memcmp(o.gw_conv_id, gw_id, CONV_ID_LEN) == 0);
    }
  }
  // Both ids take the gateway's value first. On a clash STIGenerateNewConvId replaces it, so
  // callers must read conv->conv_id afterwards rather than gw_id.
  memcpy(conv->gw_conv_id, gw_id, CONV_ID_LEN);
  memcpy(conv->conv_id, gw_id, CONV_ID_LEN);
  if (duplicate) {
    STITrcConv(conv, 2, "%s: found duplicate conversation id\n", fn);
    STIGenerateNewConvId(conv);
  }
}

// Two forms are split. Take "/H/gw1/H/app1/S/kuvdp00": lu becomes "app1", tp becomes "kuvdp00",
// gw_host becomes "/H/gw1/H/app1" and gw_serv becomes "kuvgw00". Every failure returns -1 before
// anything is written, so on -1 the arguments keep their values.
int STIRouteInLu(const char *fn, char *lu, char *tp, char *gw_host, char *gw_serv) {
  size_t len = strlen(lu);
  const char *last = strrchr(lu, '/');
  // Needs more than "/H/" alone and at least one '/'; a string like "/H/" with nothing after it is
  // refused.
  if (len <= 3 || strncmp(lu, "/H/", 3) != 0 || last == nullptr) return -1;
  size_t cut = (size_t)(last - lu);  // index of the last '/'
  char host[CPIC_ROUTE_WORK_LEN], serv[CPIC_ROUTE_WORK_LEN], route[CPIC_ROUTE_WORK_LEN];
  // "/S/" must end right at the last '/'. In the example above, cut is 15, so "/S/" starts at
  // index 13 (s_at).
  if (cut >= 2 && strncmp(last - 2, "/S/", 3) == 0) {
    size_t s_at = cut - 2;  // start of "/S/"
    // The last "/H/" before the service names the host.
    const char *h = nullptr;
    // Scans only up to s_at, so the host found is the text between the last "/H/" and "/S/"; in
    // the example it is "app1".
    for (size_t i = 0; i + 3 <= s_at; i++)
      if (strncmp(lu + i, "/H/", 3) == 0) h = lu + i;
    if (h == nullptr || h + 3 > lu + s_at) {
      CpicTrc(1, "%s: no host in route(1)\n", fn);
      return -1;
    }
    snprintf(host, sizeof host, "%.*s", (int)(lu + s_at - (h + 3)), h + 3);
    snprintf(serv, sizeof serv, "%s", last + 1);
    snprintf(route, sizeof route, "%.*s", (int)s_at, lu);
    if (host[0] == 0 || serv[0] == 0) {
      CpicTrc(1, "%s: no host in route(1)\n", fn);
      return -1;
    }
    snprintf(tp, CPIC_ROUTE_WORK_LEN, "%s", serv);
    // A longer service name is cut to the gateway service field.
    if (strncmp(serv, "kuvdp", 5) == 0)
      snprintf(gw_serv, CPIC_GW_SERV_LEN + 1, "kuvgw%.*s", CPIC_GW_SERV_LEN - 5, serv + 5);
    else
      snprintf(gw_serv, CPIC_GW_SERV_LEN + 1, "%.*s", CPIC_GW_SERV_LEN, serv);
    snprintf(gw_host, CPIC_GW_HOST_LEN + 1, "%s", route);
    snprintf(lu, CPIC_ROUTE_WORK_LEN, "%s", host);
    return 0;
  }
  // In the second form the LU ends with "/H/<host>" and has no service. For "/H/gw1/H/app1" with
  // tp "kuvdp00", the result is gw_host "/H/gw1/H/app1", gw_serv "kuvgw00" and lu "app1", while tp
  // stays as it was.
  if (cut < 2 || strncmp(last - 2, "/H/", 3) != 0 || last[1] == 0) {
    CpicTrc(1, "%s: no host in route(2)\n", fn);
    return -1;
  }
  // At least 7 characters are required because the service is built from tp after its first five
  // characters. A tp of "kuvdp0" (six characters) is refused.
  if (strlen(tp) < 7) {
    CpicTrc(1, "%s: no service found\n", fn);
    return -1;
  }
  snprintf(gw_serv, CPIC_GW_SERV_LEN + 1, "kuvgw%s", tp + 5);
  snprintf(gw_host, CPIC_GW_HOST_LEN + 1, "%s", lu);
  snprintf(host, sizeof host, "%s", last + 1);
  snprintf(lu, CPIC_ROUTE_WORK_LEN, "%s", host);
  return 0;
}

namespace {

// What an entry passes to the initialisation.
struct InitArgs {
  // Receives the final conversation id, CONV_ID_LEN bytes, with no terminator written.
  // init_check_caller refuses a null pointer before anything else touches the slot.
  char *conv_id_out;
  const char *dest, *lu, *tp, *gw_host, *gw_serv;
  char protocol;
  int trace_level;
  const unsigned char *zpc;
  CPIC_INIT_OPT *opt;
  const char *fn;
  void *user_data;
  const DISTRIBUTED_TRACING_1 *dt;
};

// One initialisation under way: the caller's arguments, the claimed slot
// and what the steps build for the INIT request.
struct Init {
  // Holds a reference to the caller's arguments, so an Init must not outlive the STIInit call that
  // made it.
  Init(const InitArgs &args, CONV_PROTO *conv, bool trace_opt) : a(args), c(conv), opt_trace(trace_opt) {}
  const InitArgs &a;
  CONV_PROTO *c;
  bool opt_trace;  // the init options bring the trace file and level
  CPIC_GLOB *g = nullptr;
  Params p;
  unsigned char *h = nullptr;   // the INIT header in the message buffer
  unsigned char *tr = nullptr;  // its trailer
  int si_code = 0;  // a failed side information read, reported once the names are in
  bool connected = false;
};

// The end of every failed path: a failure after the connect ends the
// conversation, one before it only frees the slot.
int init_failed(Init &in, int code, int *rc_out) {
  // The error trace is written under the dispatcher lock, and only at trace level 2 or higher.
  if (cpic_tl >= 2) {
    DpLock();
    if (cpic_tf != nullptr) ErrTrace(cpic_tf);
    DpUnlock();
  }
  // Which cleanup runs depends on the connected flag, which init_connect sets only once GwIConnect
  // has succeeded.
  if (in.connected)
    STIDEAL(in.c);
  else
    STIInitConvProto(in.c, 1);
  return finish(rc_out, code);
}

void init_trace_level(Init &in) {
  CONV_PROTO *c = in.c;
  int level = cpic_tl;
  // A caller level below 0 means none given. Otherwise the higher of the process level and the
  // caller level wins; for example a process level of 1 and a caller level of 3 give 3.
  if (in.a.trace_level >= 0) level = std::max(level, in.a.trace_level);
  // Init options with a trace file replace the caller's level altogether. For example, a caller
  // level of 3 with an option level of 1 and a process level of 0 gives 1.
  if (in.opt_trace) {
    c->trace_file = in.a.opt->trace_file;
    level = std::max(cpic_tl, in.a.opt->trace_level);
  }
  c->trace_level = level;
  STITrcConv(c, 2, "*************** %s ***************\n", in.a.fn);
}

int init_check_caller(Init &in) {
  in.g = STIGetGlob();
  if (in.g == nullptr) return CM_RESOURCE_FAILURE_RETRY;
  // The glob is fetched first, so a missing one reports a resource failure even when convid is
  // also null.
  if (in.a.conv_id_out == nullptr) {
    STIRefuse(in.c, in.a.fn, "convid", "%s", "<NULL>");
    return CM_PARAMETER_ERROR;
  }
  return CM_OK;
}

// The caller's Zpc settings; none leave Zpc off with every value known.
void init_collect_zpc(Params &p, const unsigned char *zpc) {
  // Without a Zpc record every Zpc value counts as known, so none of them makes
  // init_read_side_info consult the side information.
  if (zpc == nullptr) {
    p.zpc_mode = 0;
    memset(p.set_zpc, 1, sizeof p.set_zpc);
    return;
  }
  const char *texts[3] = {reinterpret_cast<const char *>(zpc + CPIC_ZPC_PARTNERNAME),
                          reinterpret_cast<const char *>(zpc + CPIC_ZPC_MYNAME),
                          reinterpret_cast<const char *>(zpc + CPIC_ZPC_LIB)};
  char *to[3] = {p.zpc_partner, p.zpc_myname, p.zpc_lib};
  for (int i = 0; i < 3; i++) {
    size_t n = strnlen(texts[i], CPIC_ZPC_NAME_LEN);
    if (n == 0) continue;
    p.set_zpc[i] = 1;
    // One blank says "known" but leaves the adapter's default.
    if (i == 1 && n == 1 && texts[i][0] == ' ') continue;
    memcpy(to[i], texts[i], n);
    to[i][n] = 0;
  }
  if (zpc[CPIC_ZPC_QOP] != 0) p.zpc_qop = zpc[CPIC_ZPC_QOP], p.set_zpc[4] = 1;
  if (zpc[CPIC_ZPC_ROLE] != 0) p.zpc_role = zpc[CPIC_ZPC_ROLE], p.set_zpc[5] = 1;
  // A mode above 2 is ignored and stays unknown, while zpc_mode keeps its zero. Mode 0 or 2 marks
  // all six values known; only mode 1 leaves unsupplied values open for the side information.
  unsigned char mode = zpc[CPIC_ZPC_MODE];
  if (mode <= 2) {
    p.zpc_mode = mode, p.set_zpc[3] = 1;
    if (mode != 1) memset(p.set_zpc, 1, sizeof p.set_zpc);
  }
}

// The parameters the caller and the defaults make known.
int init_collect_params(Init &in) {
  const InitArgs &a = in.a;
  Params &p = in.p;
  if (given(a.lu)) copy_text(p.lu, sizeof p.lu, a.lu), p.set_lu = 1;
  if (given(a.tp)) copy_text(p.tp, sizeof p.tp, a.tp), p.set_tp = 1;
  if (given(a.gw_host)) {
    // An over-long host is refused rather than cut, unlike the LU and TP, which copy_text shortens
    // to their fields.
    if (strlen(a.gw_host) > CPIC_GW_HOST_LEN) {
      STIRefuse(in.c, a.fn, "gwhost_length", "%d (max: %d)", (int)strlen(a.gw_host), CPIC_GW_HOST_LEN);
      return CM_PARAMETER_ERROR;
    }
    copy_text(p.host, sizeof p.host, a.gw_host), p.set_host = 1;
  } else if (gw_hostname[0] != 0) {
    copy_text(p.host, sizeof p.host, gw_hostname), p.set_host = 1;
  }
  if (given(a.gw_serv)) copy_text(p.serv, sizeof p.serv, a.gw_serv), p.set_serv = 1;
  else if (gw_service[0] != 0) copy_text(p.serv, sizeof p.serv, gw_service), p.set_serv = 1;
  // A blank or zero protocol means none given, and the process protocol takes over when one is
  // set.
  if (a.protocol != ' ' && a.protocol != 0) p.protocol = a.protocol, p.set_protocol = 1;
  else if (cpic_protocol != 0) p.protocol = cpic_protocol, p.set_protocol = 1;
  if (a.trace_level >= 0) p.trace = a.trace_level, p.set_trace = 1;
  // Protocol 'R' uses no LU: it is emptied and marked known so that the side information cannot
  // fill it.
  if (p.protocol == 'R') p.lu[0] = 0, p.set_lu = 1;
  init_collect_zpc(p, a.zpc);
  if (cpic_buffering_env) p.set_buffering = 1;
  // The side information may set the timeout only while both the slot's and the process's timeouts
  // are still 60000. Any other value counts as deliberately chosen.
  if (in.c->connect_timeout != cpic_connect_timeout || cpic_connect_timeout != 60000) p.set_connect_timeout = 1;
  if (cpic_trace_raw_env) p.set_trace_raw = 1;
  if (cpic_trace_appchdr_env) p.set_trace_appchdr = 1;
  return CM_OK;
}

int init_check_options(Init &in) {
  CPIC_INIT_OPT *opt = in.a.opt;
  if (opt == nullptr) return CM_OK;
  struct {
    bool bad;
    const char *name;
    long value;
  } checks[] = {{!(opt->cpic_timeout > 0 || opt->cpic_timeout == -2), "init_opt->cpic_timeout", opt->cpic_timeout},
                {!(opt->keepalive_timeout >= 0 || opt->keepalive_timeout == -2), "init_opt->keepalive_timeout",
                 opt->keepalive_timeout},
                {opt->export_trace >= 3, "init_opt->export_trace", opt->export_trace},
                {opt->start_type >= 5 || opt->start_type < 0, "init_opt->start_type", opt->start_type}};
  for (const auto &chk : checks) {
    if (chk.bad) {
      STIRefuse(in.c, in.a.fn, chk.name, "%ld", chk.value);
      return CM_PARAMETER_ERROR;
    }
  }
  // This writes into the caller's options structure, not into a copy.
  opt->net_protocol = 0;
  return CM_OK;
}

// The process's TP name, trace switches and the distributed-trace block.
int init_take_process_settings(Init &in) {
  CONV_PROTO *c = in.c;
  const char *fn = in.a.fn;
  in.g->tp_name_len = my_TP_name_len;
  memcpy(in.g->tp_name, my_TP_name, sizeof in.g->tp_name);
  STITrcConv(c, 2, "%s: my TP_name: >%s<\n", fn, in.g->tp_name);
  STICreateDt(fn, in.a.dt, c);
  if (c->dt != nullptr) {
    char text[100];
    STIDtText(c->dt, text, sizeof text);
    STITrcConv(c, 2, "\n%s:%s%s\n", fn, "START: ", text);
    // The counter is kept in network byte order inside the block and converted here to a host
    // integer.
    c->dt_counter = (int32_t)KuvGetBe32(c->dt->counter);
  }
  c->trace_raw = cpic_trace_raw;
  c->trace_appchdr = cpic_trace_appchdr;
  c->user_data = in.a.user_data;
  return CM_OK;
}

// The message buffer with the defaults of the INIT header and a clear trailer.
int init_prepare_request(Init &in) {
  char *buf = STIGetMsgBuf(in.c);
  if (buf == nullptr) {
    CPIC_ERR_SET(C_NO_MEM, "", CPIC_MSG_BUF_LEN);
    return CM_RESOURCE_FAILURE_NO_RETRY;
  }
  // The header sits APPC_HDR_SPARE bytes into the buffer, and the trailer follows it directly.
  // Both are zeroed together so that any field no later step fills is 0.
  unsigned char *h = reinterpret_cast<unsigned char *>(buf) + APPC_HDR_SPARE;
  in.h = h;
  in.tr = h + APPC_HDR_LN;
  memset(h, 0, APPC_HDR_LN + GW_KUV_PARAMS3_LN);
  h[APPC_OFF_VERSION] = APPC_HDR_VERSION;
  // 0xFFFF marks the user and both indexes as not yet assigned. init_complete_request later puts
  // the slot into the communication index.
  KuvPutBe16(h + APPC_OFF_UID, 0xFFFF);
  h[APPC_OFF_TRACE_LEVEL] = (unsigned char)cpic_tl;
  KuvPutBe32(h + APPC_OFF_DT_COUNT, (uint32_t)in.c->dt_counter);
  KuvPutBe16(h + APPC_OFF_PARAMS_LN, GW_KUV_PARAMS3_LN);
  h[APPC_OFF_INFO] = WITH_GW_KUV_PARAMS_HDR;
  memset(h + APPC_OFF_INIT_LU, ' ', 8);
  memset(h + APPC_OFF_INIT_TP, ' ', 8);
  KuvPutBe16(h + APPC_OFF_COMM_IDX, 0xFFFF);
  KuvPutBe16(h + APPC_OFF_CONN_IDX, 0xFFFF);
  return CM_OK;
}

// What the side information says about the parameters still open. A read
// that failed while host, service or protocol are missing is kept in
// si_code for later.
int init_read_side_info(Init &in) {
  Params &p = in.p;
  CONV_PROTO *c = in.c;
  const char *dest = in.a.dest;
  // Returns at once when nothing is open, so dest is needed only when some value is missing.
  if (p.all_known()) return CM_OK;
  if (!cpic_use_sideinfo) {
    CPIC_ERR_SET(C_SIDEINFO_DISABLED, "");
    return C_SIDEINFO_DISABLED;
  }
  if (!given(dest)) {
    CPIC_ERR_SET(C_NO_SYMDEST, "");
    return C_NO_SYMDEST;
  }
  char protocol_si = p.protocol;
  // Entries 0 to 5 and 12 to 15 are read back by position below, so the order of the table must
  // not change. Each set field starts as the Params flag, which tells the reader what is already
  // known.
  CPIC_SI table[] = {
      {"LU", 2, p.lu, CPIC_LU_LEN, CPIC_SI_TEXT, 0, p.set_lu, 0},
      {"TP", 2, p.tp, CPIC_TP_NAME_LEN, CPIC_SI_TEXT, 0, p.set_tp, 0},
      {"GWHOST", 6, p.host, CPIC_GW_HOST_LEN, CPIC_SI_TEXT, 0, p.set_host, 0},
      {"GWSERV", 6, p.serv, CPIC_GW_SERV_LEN - 1, CPIC_SI_TEXT, 0, p.set_serv, 0},
      {"PROTOCOL", 8, &protocol_si, 0, CPIC_SI_CHAR, 0, p.set_protocol, 0},
      {"CPIC_TRACE", 10, &p.trace, 0, CPIC_SI_LONG, 0, p.set_trace, 0},
      {"ZPC_PARTNERNAME", 15, p.zpc_partner, CPIC_ZPC_NAME_LEN, CPIC_SI_TEXT, 0, p.set_zpc[0], 0},
      {"ZPC_MYNAME", 10, p.zpc_myname, CPIC_ZPC_NAME_LEN, CPIC_SI_TEXT, 0, p.set_zpc[1], 0},
      {"ZPC_LIB", 7, p.zpc_lib, CPIC_ZPC_NAME_LEN, CPIC_SI_TEXT, 0, p.set_zpc[2], 0},
      {"ZPC_MODE", 8, &p.zpc_mode, 0, CPIC_SI_DIGIT, 0, p.set_zpc[3], 0},
      {"ZPC_QOP", 7, &p.zpc_qop, 0, CPIC_SI_DIGIT, 0, p.set_zpc[4], 0},
      {"ZPC_ROLE", 8, &p.zpc_role, 0, CPIC_SI_DIGIT, 0, p.set_zpc[5], 0},
      {"BUFFERING", 9, &p.buffering, 0, CPIC_SI_LONG, 0, p.set_buffering, 0},
      {"CONNECT_TIMEOUT", 15, &p.connect_timeout, 0, CPIC_SI_LONG, 0, p.set_connect_timeout, 0},
      {"TRACE_RAW", 9, &p.trace_raw, 0, CPIC_SI_LONG, 0, p.set_trace_raw, 0},
      {"TRACE_APPCHDR", 13, &p.trace_appchdr, 0, CPIC_SI_LONG, 0, p.set_trace_appchdr, 0},
      {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
  };
  int detail = 0;
  ThrCSLock(&sideinfo_cs);
  int src = STIReadSideInfo(nullptr, dest, table, 0, &detail, c->trace_level, c->trace_file);
  ThrCSUnlock(&sideinfo_cs);
  // The protocol goes through protocol_si and is copied back only if the side information marked
  // it set.
  p.set_lu = table[0].set, p.set_tp = table[1].set, p.set_host = table[2].set, p.set_serv = table[3].set;
  p.set_protocol = table[4].set, p.set_trace = table[5].set;
  if (table[4].set) p.protocol = protocol_si;
  // A failed read is fatal only while host, service or protocol is still missing. It is then kept
  // and returned later by init_side_info_failure. In both cases the buffering, timeout and trace
  // overrides below are skipped.
  if (src != CM_OK) {
    if (!(p.set_host && p.set_serv && p.set_protocol))
      in.si_code = src;
    else
      ErrClear();  // the caller gave all that is needed
    return CM_OK;
  }
  const struct {
    unsigned char set;
    int code;
  } needed[] = {{p.set_host, C_NO_HOST_IN_SIDE_INFO}, {p.set_serv, C_NO_SERV_IN_SIDE_INFO},
                {p.set_protocol, C_NO_PROT_IN_SIDE_INFO}};
  for (const auto &n : needed) {
    if (!n.set) {
      CPIC_ERR_SET(n.code, "", dest);
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
  }
  // The table flag started as the Params flag, so a set table flag with a clear Params flag means
  // the side information supplied the value. Any non-zero buffering value enables buffering.
  if (table[12].set && !p.set_buffering) {
    c->buffer_state = p.buffering != 0 ? BUFFER_EMPTY : BUFFER_DISABLED;
    char state[64];
    STITrcConv(c, 2, "%s: new buffer state = %s\n", in.a.fn, STICpicBufferStateText(c->buffer_state, state));
  }
  if (table[13].set && !p.set_connect_timeout) c->connect_timeout = p.connect_timeout;
  if (table[14].set && !p.set_trace_raw) c->trace_raw = p.trace_raw;
  if (table[15].set && !p.set_trace_appchdr) c->trace_appchdr = p.trace_appchdr;
  return CM_OK;
}

// A route given as the LU names the gateway and the partner.
int init_route_in_lu(Init &in) {
  Params &p = in.p;
  // Only protocol 'I' reads routes. The result of STIRouteInLu is not checked, and on -1 the names
  // stay as they were.
  if (p.protocol == 'I' && strlen(p.lu) > 3 && strncmp(p.lu, "/H/", 3) == 0)
    STIRouteInLu(in.a.fn, p.lu, p.tp, p.host, p.serv);
  return CM_OK;
}

// The LU and TP names into the INIT header and the long names of its trailer.
int init_put_names(Init &in) {
  const Params &p = in.p;
  unsigned char *h = in.h, *tr = in.tr;
  // An LU goes both into the 8-byte header field and into the long trailer field. Only the LU sets
  // a flag for its long name.
  if (p.lu[0] != 0) {
    if (!net_field(h + APPC_OFF_INIT_LU, 8, p.lu) || !net_field(tr + GW_KUV_PARAMS3_LONG_LU, CPIC_LU_LEN, p.lu)) {
      CPIC_ERR_SET(C_NET_CONV_ERROR, "kuv_params->kuv_cminit.long_LU_name");
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    h[APPC_OFF_INFO2] |= WITH_LONG_LU_NAME;
  }
  if (p.tp[0] != 0) {
    if (!net_field(h + APPC_OFF_INIT_TP, 8, p.tp) || !net_field(tr + GW_KUV_PARAMS3_LONG_TP, CPIC_TP_NAME_LEN, p.tp)) {
      CPIC_ERR_SET(C_NET_CONV_ERROR, "kuv_params->kuv_cminit.long_TP_name");
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
  }
  return CM_OK;
}

// A side information read that failed with host, service or protocol
// still open ends the initialisation here, once the names are in.
int init_side_info_failure(Init &in) { return in.si_code; }

// The trace level once more, the parameters traced, the protocol code.
int init_settle_protocol(Init &in) {
  // Only a level the caller passed re-initialises the trace here. A level that came only from the
  // side information is traced below but not applied to the slot.
  const Params &p = in.p;
  CONV_PROTO *c = in.c;
  const char *fn = in.a.fn;
  if (p.set_trace && in.a.trace_level >= 0) {
    CpicTrcInit(1, 1, p.trace, 0, fn);
    c->trace_level = std::max(p.trace, cpic_tl);
  }
  STITrcConv(c, 2, "%s: GWHOST=%s\n", fn, p.host);
  STITrcConv(c, 2, "%s: GWSERV=%s\n", fn, p.serv);
  STITrcConv(c, 2, "%s: PROTOCOL=%c\n", fn, p.protocol != 0 ? p.protocol : ' ');
  STITrcConv(c, 2, "%s: TRACE=%d (%d)\n", fn, (int)p.trace, c->trace_level);
  if (p.protocol == 'R') STITrcConv(c, 2, "%s: SERVERID=%s\n", fn, p.tp);
  // Protocol codes 2 and 3, from 'I' and 'E', are the ones init_put_lu_addr later resolves an
  // address for.
  int code = protocol_code(p.protocol);
  if (code < 0) {
    STIRefuse(c, fn, "prot", "0x%X", (unsigned char)p.protocol);
    return CM_PARAMETER_ERROR;
  }
  c->protocol = (unsigned char)code;
  return CM_OK;
}

int init_put_options(Init &in) {
  const CPIC_INIT_OPT *opt = in.a.opt;
  if (opt == nullptr) return CM_OK;
  CONV_PROTO *c = in.c;
  const char *fn = in.a.fn;
  unsigned char *tr = in.tr;
  in.h[APPC_OFF_INFO3] |= GW_EXTENDED_INIT_OPTIONS;
  // The values are stored as 32-bit big-endian numbers, so -2 goes out as 0xFFFFFFFE.
  KuvPutBe32(tr + GW_KUV_PARAMS3_CPIC_TIMEOUT, (uint32_t)opt->cpic_timeout);
  KuvPutBe32(tr + GW_KUV_PARAMS3_KEEPALIVE, (uint32_t)opt->keepalive_timeout);
  tr[GW_KUV_PARAMS3_EXPORT_TRACE] = opt->export_trace;
  tr[GW_KUV_PARAMS3_START_TYPE] = (unsigned char)opt->start_type;
  tr[GW_KUV_PARAMS3_NET_PROTOCOL] = 0;
  // Only the value 1 turns streaming on; any other value leaves the zeroed trailer byte.
  if (opt->streaming == 1) tr[GW_KUV_PARAMS3_STREAMING] = 1;
  STITrcConv(c, 2, "%s: extended init options\n", fn);
  STITrcConv(c, 2, "%s: cpic_timeout=%d\n", fn, (int)opt->cpic_timeout);
  STITrcConv(c, 2, "%s: keepalive_timeout=%d\n", fn, (int)opt->keepalive_timeout);
  STITrcConv(c, 2, "%s: export_trace=%d\n", fn, opt->export_trace);
  STITrcConv(c, 2, "%s: start_type=%d\n", fn, (int)opt->start_type);
  STITrcConv(c, 2, "%s: streaming=%d\n", fn, (int)opt->streaming);
  return CM_OK;
}

int init_set_up_zpc(Init &in) {
  const Params &p = in.p;
  // Mode 0, or a mode left unknown, skips Zpc entirely, and zpc_data stays as the slot had it.
  if (p.zpc_mode != 1 && p.zpc_mode != 2) return CM_OK;
  // Mode 2 asks the program arguments and the environment; only a mode
  // of 1 then protects the conversation.
  CONV_PROTO *c = in.c;
  unsigned char *z = c->zpc_data;
  memset(z, 0, CPIC_ZPC_DATA_LEN);
  z[CPIC_ZPC_MARKER] = 1;
  const char *texts[3] = {p.zpc_partner, p.zpc_myname, p.zpc_lib};
  const int at[3] = {CPIC_ZPC_PARTNERNAME, CPIC_ZPC_MYNAME, CPIC_ZPC_LIB};
  for (int i = 0; i < 3; i++) memcpy(z + at[i], texts[i], strnlen(texts[i], CPIC_ZPC_NAME_LEN));
  z[CPIC_ZPC_MODE] = p.zpc_mode;
  z[CPIC_ZPC_QOP] = p.zpc_qop;
  z[CPIC_ZPC_ROLE] = p.zpc_role;
  // Mode and role are taken from the record after STIZpcGetEnv rather than from Params, and the
  // record is reached through c. A mode that is not 1 there returns STIZpcGetEnv's CM_OK.
  int zrc = STIZpcGetEnv(c, 1);
  if (zrc != CM_OK) return zrc;
  bool acceptor = z[CPIC_ZPC_ROLE] == 2;
  if (z[CPIC_ZPC_MODE] == 1) zrc = acceptor ? STIZpcSetUpAccp(c) : STIZpcSetUpInit(c);
  if (zrc != CM_OK)
    STITrcConv(c, 1, "%s:%s failed %d\n", in.a.fn, acceptor ? "STIZpcSetUpAccp" : "STIZpcSetUpInit", zrc);
  return zrc;
}

int init_connect(Init &in) {
  CONV_PROTO *c = in.c;
  const Params &p = in.p;
  STISetLocalAddr();
  NI_HDL h1 = -1, h2 = -1;
  unsigned char hdr_version = APPC_HDR_VERSION, accept = 0, accept2 = 0;
  int zpc_flag = 0;
  char gw_cp[5] = "";
  int rc = GwIConnect(NORMAL_CLIENT, p.host, nullptr, p.serv, my_hostname, &my_hostaddr, in.g->tp_name, nullptr, &h1,
                      &h2, 0, &hdr_version, nullptr, &accept, &accept2, c->connect_timeout, &zpc_flag, -1, "1100",
                      gw_cp, (int)c->slot);
  if (rc != 0) return CM_PRODUCT_SPECIFIC_ERROR;
  // Set right after the connect succeeds, so that every later failure ends the conversation
  // through STIDEAL instead of merely freeing the slot.
  in.connected = true;
  c->read_hdl = h1;
  // Without a second handle, reads and writes share the same one.
  c->write_hdl = h2 != -1 ? h2 : h1;
  c->gw_hdr_version = hdr_version;
  c->accept_info = accept;
  c->accept_info2 = accept2;
  NiHdlSetMaxValidPacketLen(h1, 34048);
  // The slot gets its own copies of host, service and destination; a missing destination is stored
  // as an empty string.
  c->gw_host = strdup(p.host);
  c->gw_serv = strdup(p.serv);
  c->dest = strdup(given(in.a.dest) ? in.a.dest : "");
  return CM_OK;
}

// What the INIT request learns from the connect: request type, codes,
// distributed trace, destination, user name, protocol and slot.
int init_complete_request(Init &in) {
  CONV_PROTO *c = in.c;
  const char *dest = in.a.dest;
  unsigned char *h = in.h, *tr = in.tr;
  h[APPC_OFF_REQ_TYPE] = INITIALIZE_CONVERSATION;
  h[APPC_OFF_TRACE_LEVEL] = (unsigned char)c->trace_level;
  // This replaces the whole info byte. init_put_lu_addr ORs WITH_HOSTADDR into it afterwards,
  // which is why that step has to follow this one.
  h[APPC_OFF_INFO] = WITH_GW_KUV_PARAMS_HDR | SYNC_CPIC_FUNCTION;
  h[APPC_OFF_PROTOCOL] = c->protocol;
  // The trace block is sent only when the gateway accepted distributed tracing. Otherwise the
  // counter that init_prepare_request wrote is zeroed.
  if ((c->accept_info & GW_ACCEPT_DIST_TRACE) && c->dt != nullptr) {
    h[APPC_OFF_INFO3] |= GW_DIST_TRACE;
    memcpy(tr + GW_KUV_PARAMS3_DT, c->dt, CPIC_DT_LEN);
  } else {
    KuvPutBe32(h + APPC_OFF_DT_COUNT, 0);
  }
  memset(h + APPC_OFF_INIT_DEST, ' ', 8);
  if (given(dest)) net_field(h + APPC_OFF_INIT_DEST, 8, dest);
  // The 32-byte destination is added only if the gateway accepted it, alongside the 8-byte field,
  // which is always blank-filled.
  if (c->accept_info2 & GW_ACCEPT2_RFCDEST) {
    memset(tr + GW_KUV_PARAMS3_DEST, ' ', 32);
    if (given(dest)) net_field(tr + GW_KUV_PARAMS3_DEST, 32, dest);
    h[APPC_OFF_INFO4] |= GW_WITH_RFCDEST;
  }
  // The user name comes from USER, else the own host name, else "?", and at most 12 characters of
  // it are sent.
  const char *user = STIGetenv("USER");
  if (!given(user)) user = my_hostname[0] != 0 ? my_hostname : "?";
  int un = 0;
  UtilCpyUcToNet(reinterpret_cast<char *>(tr + GW_KUV_PARAMS3_USER), &un, 12, user,
                 (int)std::min<size_t>(strlen(user), 12), 0, 1);
  h[APPC_OFF_INIT_PROTOCOL] = (unsigned char)in.p.protocol;
  h[APPC_OFF_INIT_CLIENT_INFO] = EXTERNAL_CLIENT;
  KuvPutBe16(h + APPC_OFF_COMM_IDX, (uint16_t)c->slot);
  KuvPutBe16(h + APPC_OFF_CONN_IDX, 0xFFFF);
  return CM_OK;
}

// The partner LU's address, when asked for and the LU names a host.
int init_put_lu_addr(Init &in) {
  const char *lu = in.p.lu;
  int code = in.c->protocol;
  // The address is looked up only when it was asked for, the protocol code is 2 or 3, and the LU
  // is neither empty, " " nor "*". A failed lookup leaves the request without an address and still
  // succeeds.
  if (!(cpic_with_lu_addr && (code == 2 || code == 3) && lu[0] != 0 && strcmp(lu, " ") != 0 && strcmp(lu, "*") != 0))
    return CM_OK;
  NI_NODEADDR a;
  if (NiHostToAddr(lu, &a) == 0) {
    if (NiIIsIPv4Addr(&a)) {
      // An IPv4 address is taken from the last four of the 16 address bytes and flagged
      // differently from a full 16-byte address.
      memcpy(in.tr + GW_KUV_PARAMS3_LU_IPV4, &a.addr[12], 4);
      in.h[APPC_OFF_INFO] |= WITH_HOSTADDR;
    } else {
      memcpy(in.tr + GW_KUV_PARAMS3_LU_ADDR, a.addr, 16);
      in.h[APPC_OFF_INFO2] |= WITH_LONG_HOSTADDR;
    }
  }
  return CM_OK;
}

// The INIT request out, its answer in: a non-zero code of the answer is
// the result.
int init_exchange(Init &in) {
  CONV_PROTO *c = in.c;
  unsigned char *h = in.h;
  if (c->zpc_mode == 1) h[APPC_OFF_INFO2] |= ZPC_INIT_PHASE;
  memset(h + APPC_OFF_CONV_ID, ' ', CONV_ID_LEN);
  // The header length depends on the gateway's header version. A length of 0 falls back to
  // APPC_HDR_LN.
  c->hdr_len = (uint32_t)GwHdrLen2(c->gw_hdr_version);
  if (c->hdr_len == 0) c->hdr_len = APPC_HDR_LN;

  if (STIAsSendToGw(c, reinterpret_cast<APPCHDR6 *>(h), in.tr, c->gw_hdr_version, (int)c->hdr_len,
                    APPC_HDR_LN + GW_KUV_PARAMS3_LN) != CM_OK)
    return CM_PRODUCT_SPECIFIC_ERROR;
  int length = 0, cpic_rc = 0;
  // A timeout the slot set for itself wins over the process timeout.
  int timeout = c->own_timeout ? c->timeout : cpic_timeout;
  // The answer overwrites the request in place. Its payload lands after the header, with the room
  // that is left in the message buffer.
  int r = STIAsRcvFromGw(c, h, h + c->hdr_len, CPIC_MSG_BUF_LEN - APPC_HDR_SPARE - (int)c->hdr_len, &length, timeout,
                         nullptr, &cpic_rc);
  if (r != 0) {
    if (r == -3) {
      CPIC_ERR_SET(C_TIMEOUT_BLOCK, "");
      STITrcConv(c, 1, "%s: no answer to the INIT request in time\n", in.a.fn);
    }
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  // A transport failure has already returned a product-specific error, so from here the gateway's
  // own code in the answer decides the result.
  return cpic_rc;
}

// The conversation id, the connection index and streaming from the answer.
int init_take_answer(Init &in) {
  CONV_PROTO *c = in.c;
  const char *fn = in.a.fn;
  const APPCHDR6 *ans = reinterpret_cast<const APPCHDR6 *>(in.h);
  char id[CONV_ID_LEN];
  memcpy(id, ans->conv_id, CONV_ID_LEN);
  // The conversation id may be replaced on a clash, so the caller's conv_id_out is copied from the
  // slot afterwards, not from the answer.
  STITakeGwConvId(c, id, fn);
  c->conn_idx = (int16_t)KuvGetBe16(ans->conn_idx);
  memcpy(in.a.conv_id_out, c->conv_id, CONV_ID_LEN);
  STITrcConv(c, 2, "%s: ok, conversation_ID: %.8s\n", fn, c->conv_id);
  if (ans->info4 & GW_WITH_STREAMING) {
    c->streaming = 1;
    STITrcConv(c, 2, "%s: streaming active for %.*s\n", fn, CONV_ID_LEN, c->conv_id);
  }
  return CM_OK;
}

int STIInit(const InitArgs &a, int *rc_out) {
  ErrSetMyLocation("CPIC (TCP/IP) on local host %s", my_hostname);
  ErrClear();
  // Options count as a trace setting only with both a file and a non-zero level. Without them the
  // trace starts at the process's settings.
  bool opt_trace = a.opt != nullptr && a.opt->trace_file != nullptr && a.opt->trace_level != 0;
  if (!opt_trace) CpicTrcInit(1, 0, 0, 0, a.fn);
  // On first use the process globals are set up here, with the options' trace settings when they
  // apply.
  if (!STIGetStarted()) {
    int src = 0;
    STInitGlobals(&src, 1, opt_trace ? a.opt->trace_file : nullptr, opt_trace ? a.opt->trace_level : 0);
    if (src != CM_OK) return finish(rc_out, src);
  }
  int slot = -1;
  // A failure to get a slot returns before any Init exists, so there is nothing to clean up.
  int rc = STIGetNewConv(a.fn, &slot);
  if (rc != CM_OK) return finish(rc_out, rc);
  Init in(a, &conv_proto[slot], opt_trace);
  init_trace_level(in);
  // In order; the first that fails ends the initialisation with its code.
  static int (*const steps[])(Init &) = {
      init_check_caller,
      init_collect_params,
      init_check_options,
      init_take_process_settings,
      init_prepare_request,
      init_read_side_info,
      init_route_in_lu,
      init_put_names,
      init_side_info_failure,
      init_settle_protocol,
      init_put_options,
      init_set_up_zpc,
      init_connect,
      init_complete_request,
      init_put_lu_addr,
      init_exchange,
      init_take_answer,
  };
  // Every step works on the same Init. Local checks and the request layout all come before
  // init_connect, so failures there only free the slot; init_complete_request needs the connect's
  // accept flags and must precede init_put_lu_addr.
  for (auto step : steps) {
    int code = step(in);
    if (code != CM_OK) return init_failed(in, code, rc_out);
  }
  return finish(rc_out, CM_OK);
}

// Marker 1, mode 2 and role 1 make init_collect_zpc treat every Zpc value as known, while
// init_set_up_zpc still consults STIZpcGetEnv.
unsigned char *default_zpc(unsigned char *record) {
  memset(record, 0, CPIC_ZPC_DATA_LEN);
  record[CPIC_ZPC_MARKER] = 1;
  record[CPIC_ZPC_MODE] = 2;
  record[CPIC_ZPC_ROLE] = 1;
  return record;
}

}  // namespace

// Everything except the destination is left open, with the protocol given as blank and the trace
// level as -1. Globals, the side information or the defaults supply the rest.
int STINIT(char *conv_id, const char *dest, int *rc) {
  unsigned char zpc[CPIC_ZPC_DATA_LEN];
  return STIInit({conv_id, dest, nullptr, nullptr, nullptr, nullptr, ' ', -1, default_zpc(zpc), nullptr, "STINIT",
                  nullptr, nullptr},
                 rc);
}

// Uses the default Zpc record, so Zpc values never come from the side information here.
int KUV_STINIT2(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                const char *gw_serv, char protocol, int trace_level, int *rc) {
  unsigned char zpc[CPIC_ZPC_DATA_LEN];
  return STIInit({conv_id, dest, lu, tp, gw_host, gw_serv, protocol, trace_level, default_zpc(zpc), nullptr,
                  "KUV_STINIT2", nullptr, nullptr},
                 rc);
}

// A null zpc turns Zpc off with every value known. A record with mode 1 leaves values it does not
// set open for the side information.
int KUV_STINIT3(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                const char *gw_serv, char protocol, int trace_level, const unsigned char *zpc, int *rc) {
  return STIInit({conv_id, dest, lu, tp, gw_host, gw_serv, protocol, trace_level, zpc, nullptr, "KUV_STINIT3",
                  nullptr, nullptr},
                 rc);
}

// The options are checked and get net_protocol zeroed, in the caller's own structure.
int KUV_STINIT4(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                const char *gw_serv, char protocol, int trace_level, const unsigned char *zpc, CPIC_INIT_OPT *options,
                int *rc) {
  return STIInit({conv_id, dest, lu, tp, gw_host, gw_serv, protocol, trace_level, zpc, options, "KUV_STINIT4",
                  nullptr, nullptr},
                 rc);
}

// user_data is stored in the slot as given.
int KUV_STINIT5(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                const char *gw_serv, char protocol, int trace_level, const unsigned char *zpc, CPIC_INIT_OPT *options,
                void *user_data, int *rc) {
  return STIInit({conv_id, dest, lu, tp, gw_host, gw_serv, protocol, trace_level, zpc, options, "KUV_STINIT5",
                  user_data, nullptr},
                 rc);
}

// dt is passed to STICreateDt, and a slot trace block it yields is sent when the gateway accepts
// distributed tracing.
int KUV_STINIT6(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                const char *gw_serv, char protocol, int trace_level, const unsigned char *zpc, CPIC_INIT_OPT *options,
                void *user_data, const DISTRIBUTED_TRACING_1 *dt, int *rc) {
  return STIInit({conv_id, dest, lu, tp, gw_host, gw_serv, protocol, trace_level, zpc, options, "KUV_STINIT6",
                  user_data, dt},
                 rc);
}
