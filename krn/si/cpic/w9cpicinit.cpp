// CPI-C start-up: the process settings from their defaults and the
// environment, the own host, the locks; the defaults of later conversations
// (KUV_STINIT) and the extended init options.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicattach.h"

// Starts the CPI-C layer once per process and keeps its settings in the globals defined here.
// STInitGlobals makes and takes conv_proto_cs, and under it start_locked sets the ids, allocates
// the conversation table, starts the network layer, resolves the own host, makes the other locks
// and the thread key, and then reads the environment. cpic_started is stored with release order
// only after all of that succeeds, so started() can skip the lock once it is set, and a failed
// start leaves it zero for a later retry. KUV_STINIT separately records the arguments, the gateway
// host and service and the protocol letter for later conversations.
int cpic_trace_len = CPIC_DEFAULT_TRACE_LEN;
// -1 means undecided; read_environment sets it from CPIC_USE_UDS only while it is still -1, so a
// value set before start is kept.
int cpic_use_uds = -1;
int cpic_with_lu_addr = 0;
int cpic_ping_reply_timeout = 0;
int cpic_ping_period = 180;
int cpic_select_check_period = 30;
int cpic_no_nicheck = 5;
int cpic_accept_remote_trace = 0;
int cpic_use_sideinfo = 1;
int cpic_buffering_env = 0;
int cpic_trace_raw_env = 0;
int cpic_trace_appchdr_env = 0;
// Nonzero makes read_environment skip every CPIC_PING* variable.
int cpic_ping_set = 0;
// Replaced by the destination name from the arguments in start_locked and KUV_STINIT when that
// name is present and not empty.
char my_TP_name[CPIC_TP_NAME_LEN + 1] = "ZAVIZUZ";
int my_TP_name_len = 8;
char gw_hostname[CPIC_GW_HOST_LEN + 1] = "";
char gw_service[CPIC_GW_SERV_LEN + 1] = "";
char cpic_protocol = 0;
char my_hostname[CPIC_HOSTNAME_LEN + 1] = "";
NI_NODEADDR my_hostaddr;
// Filled in start_locked as "CPIC (TCP/IP) on local host " followed by the host name; the extra 64
// bytes hold that prefix.
char cpic_location[CPIC_HOSTNAME_LEN + 64] = "";
char cpic_creator_id_net[8];
THR_CS sideinfo_cs;
THR_CS wakeup_cs;
THR_CS zpc_cs;

namespace {

// Written only under conv_proto_cs, but read without the lock through started().
int cpic_started = 0;

// The acquire load pairs with the release store in STInitGlobals, so a caller that sees 1 also
// sees every global that start_locked set.
bool started() { return __atomic_load_n(&cpic_started, __ATOMIC_ACQUIRE) != 0; }

// A decimal number that fills the whole text (leading blanks and a sign
// allowed) and fits an int.
bool parse_number(const char *text, int *value) {
  if (text == nullptr) return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  // "12" gives 12; "12x" fails because end stops at 'x'; "" fails because end == text; a value
  // past long sets errno; the INT checks matter where long is wider than int.
  if (end == text || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  *value = (int)v;
  return true;
}

// A null text fails in parse_number, so *value stays untouched and the caller's current setting is
// kept.
bool env_number(const char *name, int *value) { return parse_number(STIGetenv(name), value); }

// Takes the caller's line so the recorded error points at the failing call, and always maps the
// thread error to CM_PRODUCT_SPECIFIC_ERROR.
int fail_cs(int line, const char *what, int thr_rc) {
  char text[96];
  snprintf(text, sizeof text, "%s failed (%d)", what, thr_rc);
  ErrSet(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, line, CpicErrDescr(C_CS_ERROR), C_CS_ERROR, "", text);
  CpicTrcErr(__FILE__, line, "%s: %s\n", "STInitGlobals", text);
  return CM_PRODUCT_SPECIFIC_ERROR;
}

// A critical section made once; finding it made already is success.
int make_cs(THR_CS *cs, const char *name) {
  THR_RC rc = ThrCSInit2(cs, name);
  // Treating THR_RC_EXISTS as success lets a start that failed after making some locks be retried
  // without failing on those locks.
  return rc == THR_RC_OK || rc == THR_RC_EXISTS ? 0 : (int)rc;
}

bool is_7bit(const char *text) {
  for (; *text != 0; text++)
    if ((unsigned char)*text >= 0x80) return false;
  return true;
}

// Step 8: the environment, each value checked as the settings allow.
void read_environment(const char *fn) {
  int v = 0;
  if (cpic_use_uds == -1) {
    const char *uds = STIGetenv("CPIC_USE_UDS");
    // Absent turns the setting on; when present, only a positive number does, so "0" or "no" gives
    // 0.
    cpic_use_uds = uds == nullptr || (parse_number(uds, &v) && v > 0) ? 1 : 0;
  }
  CpicTrc(2, "%s: cpic_use_uds=%d\n", fn, cpic_use_uds);
  // A negative number restores the default; text that is not a number leaves the value unchanged.
  if (env_number("CPIC_TRACE_LEN", &v)) cpic_trace_len = v < 0 ? CPIC_DEFAULT_TRACE_LEN : v;
  CpicTrc(2, "%s: cpic_trace_len=%d\n", fn, cpic_trace_len);
  if (const char *b = STIGetenv("CPIC_BUFFERING"); b != nullptr) {
    // Any value not starting with '0' turns buffering on, the empty string included, because its
    // first byte is '\0'.
    cpic_buffering = b[0] == '0' ? 0 : 1;
    cpic_buffering_env = 1;
  }
  CpicTrc(2, "%s: cpic_buffering=%d\n", fn, cpic_buffering);
  if (env_number("CPIC_WITH_LU_ADDR", &v) && v == 1) cpic_with_lu_addr = 1;
  CpicTrc(2, "%s: cpic_with_lu_addr=%d\n", fn, cpic_with_lu_addr);
  // Only 1..86399999 or -1 is taken; 0 or anything larger keeps the previous value, without a
  // trace.
  if (env_number("CPIC_CONNECT_TIMEOUT", &v) && ((v >= 1 && v <= 86399999) || v == -1)) cpic_connect_timeout = v;
  CpicTrc(2, "%s: cpic_connect_timeout=%d\n", fn, cpic_connect_timeout);
  if (env_number("CPIC_TRACE_RAW", &v)) {
    cpic_trace_raw = v;
    cpic_trace_raw_env = 1;
  }
  if (env_number("CPIC_TRACE_APPCHDR", &v)) {
    cpic_trace_appchdr = v;
    cpic_trace_appchdr_env = 1;
  }
  CpicTrc(2, "%s: cpic_trace_raw=%d, cpic_trace_appchdr=%d\n", fn, cpic_trace_raw, cpic_trace_appchdr);

  if (!cpic_ping_set) {
    if (env_number("CPIC_PING", &v)) cpic_ping = v;
    if (env_number("CPIC_PING_REPLY", &v)) {
      // Checked against cpic_ping as set just above, so CPIC_PING=0 in the environment makes
      // CPIC_PING_REPLY ignored.
      if (cpic_ping != 0)
        cpic_ping_reply = v;
      else
        CpicTrcErr(__FILE__, __LINE__, "%s: don't use CPIC_PING_REPLY if CPIC_PING is 0!\n", fn);
    }
    if (env_number("CPIC_PING_REPLY_TIMEOUT", &v)) {
      // 0 or 10..3600 is taken; anything else, 5 for instance, resets the value to 0 with a trace.
      if (v == 0 || (v >= 10 && v <= 3600)) {
        cpic_ping_reply_timeout = v;
      } else {
        cpic_ping_reply_timeout = 0;
        CpicTrcErr(__FILE__, __LINE__,
                   "%s: CPIC_PING_REPLY_TIMEOUT=(%d) out of range, (10< CPIC_PING_REPLY_TIMEOUT<= 3600),correct to 0\n",
                   fn, v);
      }
    }
    if (env_number("CPIC_PING_PERIOD", &v)) {
      // Out of range keeps the previous value, 180 unless set before start.
      if (v >= 10 && v <= 86400)
        cpic_ping_period = v;
      else
        CpicTrcErr(__FILE__, __LINE__, "%s: CPIC_PING_PERIOD (=%d) out of range (10 < CPIC_PING_PERIOD <= 86400)\n",
                   fn, v);
    }
    if (env_number("CPIC_PING_TIMEOUT", &v)) cpic_ping_timeout = v;
  }
  CpicTrc(2, "%s: cpic_ping=%d, cpic_ping_reply=%d, cpic_ping_reply_timeout=%d, cpic_ping_period=%d, "
          "cpic_ping_timeout=%d\n",
          fn, cpic_ping, cpic_ping_reply, cpic_ping_reply_timeout, cpic_ping_period, cpic_ping_timeout);

  if (env_number("CPIC_SELECT_CHECK_TIMEOUT", &v)) {
    // Below 1 or above 86400 both become 2, so 0 gives 2 and 90000 gives 2.
    if (v < 1) {
      cpic_select_check_timeout = 2;
      CpicTrcErr(__FILE__, __LINE__, "%s: cpic_select_check_timeout < 1 sec, set to default = 2 sec!!!\n", fn);
    } else if (v > 86400) {
      cpic_select_check_timeout = 2;
      CpicTrcErr(__FILE__, __LINE__, "%s: cpic_select_check_timeout > 86400 sec (24H), set to default 2 sec!!!\n",
                 fn);
    } else {
      cpic_select_check_timeout = v;
    }
  }
  CpicTrc(2, "%s: cpic_select_check_timeout=%d\n", fn, cpic_select_check_timeout);
  if (env_number("CPIC_NO_NICHECK", &v)) {
    // Out of range keeps the previous value, 5 unless set before start.
    if (v >= 1 && v <= 10000)
      cpic_no_nicheck = v;
    else
      CpicTrcErr(__FILE__, __LINE__, "%s: CPIC_NO_NICHECK=%d out of range, correct to %d\n", fn, v, cpic_no_nicheck);
  }
  CpicTrc(2, "%s: cpic_no_nicheck=%d\n", fn, cpic_no_nicheck);
  if (const char *t = STIGetenv("CPIC_ACCEPT_REMOTE_TRACE"); t != nullptr)
    cpic_accept_remote_trace = parse_number(t, &v) && v > 0 ? 1 : 0;
  CpicTrc(2, "%s: cpic_accept_remote_trace=%d\n", fn, cpic_accept_remote_trace);
}

// Steps 3 to 10, under conv_proto_cs.
int start_locked(const char *fn, int hostname_required) {
  // A generic location until the host is known; it is refined after the host name resolves.
  ErrSetMyLocation("%s", "CPIC (TCP/IP) on local host");
  cpic_dt_version = 1;
  memcpy(cpic_creator_id, "CPIC    ", 8);
  memcpy(cpic_creator_id_net, "CPIC    ", 8);
  char root[17];
  // The clock minus one, written twice in 8-digit hex; a value of 0x1F gives "0000001F0000001F".
  unsigned now = (unsigned)(time(nullptr) - 1);
  snprintf(root, sizeof root, "%08X%08X", now, now);
  memcpy(cpic_root_id, root, sizeof cpic_root_id);

  // Allocated only once, so a retry after a later failure reuses the table; CPIC_MAX_CONV counts
  // only within 1..1023999, else the default applies.
  if (conv_proto == nullptr) {
    int count = CPIC_DEFAULT_MAX_CONV;
    int v = 0;
    if (env_number("CPIC_MAX_CONV", &v) && v >= 1 && v <= 1023999) count = v;
    int rc = STIAllocConvMem(count);
    if (rc != CM_OK) return rc;
  }
  CpicTrc(2, "%s: cpic_max_conv=%d\n", fn, cpic_max_conv);

  int ni_rc = NiInit2(65536);
  if (ni_rc != 0) {
    NiErrSet(ni_rc);
    CpicTrcErr(__FILE__, __LINE__, "%s: NiInit2 failed (rc=%d)\n", fn, ni_rc);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }

  char host[CPIC_HOSTNAME_LEN + 1] = "";
  memset(&my_hostaddr, 0, sizeof my_hostaddr);
  // Without hostname_required a failure leaves my_hostaddr zeroed and my_hostname and
  // cpic_location as they were.
  if (NiMyHostName(host, sizeof host) != 0) {
    if (hostname_required) {
      ErrSetSys(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, 0, CpicErrDescr(C_GETHOSTNAME),
                C_GETHOSTNAME, "%d", "NiMyHostName", errno, (int)sizeof host);
      CpicTrcErr(__FILE__, __LINE__, "%s: NiMyHostName failed\n", fn);
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    CpicTrc(1, "%s: no own host name, address left empty\n", fn);
  } else {
    // A name that does not resolve fails the start even when the name itself was not required.
    ni_rc = NiHostToAddr(host, &my_hostaddr);
    if (ni_rc != 0) {
      NiErrSet(ni_rc);
      CpicTrcErr(__FILE__, __LINE__, "%s: NiHostToAddr (%s) failed\n", fn, host);
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    snprintf(cpic_location, sizeof cpic_location, "CPIC (TCP/IP) on local host %s", host);
    // The name goes into connect requests, which carry 7-bit text only.
    if (!is_7bit(host)) {
      char text[NI_NODEADDR_STR_LEN + 1] = "";
      NiAddrToStr(&my_hostaddr, text, sizeof text, 0);
      snprintf(host, 47, "%s", text);
    }
    snprintf(my_hostname, sizeof my_hostname, "%s", host);
    ErrSetMyLocation("%s", cpic_location);
  }
  CpicTrc(2, "%s: hostname=%s\n", fn, my_hostname);

  struct {
    THR_CS *cs;
    const char *name;
  } sections[] = {{&sideinfo_cs, "ThrCSInit(sideinfo_cs)"},
                  {&wakeup_cs, "ThrCSInit(wakeup_cs)"},
                  {&zpc_cs, "ThrCSInit(zpc_cs)"}};
  // Made in this order; the first failure stops the start, and the locks already made are found
  // again on a retry.
  for (const auto &s : sections)
    if (int rc = make_cs(s.cs, s.name); rc != 0) return fail_cs(__LINE__, s.name, rc);
  if (int rc = STIGlobKeyCreate(); rc != 0) return fail_cs(__LINE__, "ThrKeyGet", rc);

  // Must run before NiSetParam, because cpic_use_uds is decided only in read_environment.
  read_environment(fn);
  NiSetParam(NIP_CONNLOCAL, cpic_use_uds);

  // The destination name from the arguments overrides the default TP name; a missing or empty name
  // keeps it.
  if (st_arg_ptr != nullptr) {
    const char *name = CMGetDest(st_arg_ptr);
    if (name != nullptr && name[0] != 0) {
      snprintf(my_TP_name, sizeof my_TP_name, "%s", name);
      my_TP_name_len = (int)strlen(my_TP_name);
    }
  }
  CpicTrc(2, "%s: my_TP_name=%s\n", fn, my_TP_name);
  int crc = 0;
  if (load_convert_table) KUV_CMLOADCONVTAB(nullptr, &crc);
  return CM_OK;
}

}  // namespace

int STIGetStarted(void) { return started() ? 1 : 0; }

int STInitGlobals(int *rc_out, int hostname_required, FILE *trace_file, int trace_level) {
  static const char *const fn = "STInitGlobals";
  // The trace file and level parameters are ignored; tracing starts with fixed values.
  CpicAttachNow();
  (void)trace_file;
  (void)trace_level;
  int rc = CM_OK;
  CpicTrcInit(1, 0, 0, 0, fn);
  // Fast path without the lock once the start has succeeded.
  if (started()) {
    CpicTrc(3, "%s: already initialized\n", fn);
  } else {
    // The lock below is a real one only once the thread library runs.
    ThrProcInit();
    if (int crc = make_cs(&conv_proto_cs, "conv_proto_cs"); crc != 0) {
      rc = fail_cs(__LINE__, "ThrCSInit(conv_proto_cs)", crc);
    } else if (int lrc = ThrCSLock(&conv_proto_cs); lrc != 0) {
      rc = fail_cs(__LINE__, "ThrCSLock(conv_proto_cs)", lrc);
    } else {
      // Another thread may have finished the start while this one waited for the lock.
      if (started()) {
        CpicTrc(3, "%s: already initialized, after STInitCS\n", fn);
      } else {
        rc = start_locked(fn, hostname_required);
        // Set only on success, after every global is written, so the release store publishes them.
        if (rc == CM_OK) __atomic_store_n(&cpic_started, 1, __ATOMIC_RELEASE);
      }
      ThrCSUnlock(&conv_proto_cs);
    }
  }
  // rc_out may be null; the code is returned either way.
  if (rc_out != nullptr) *rc_out = rc;
  return rc;
}

int KUV_INIT_OPTIONS(CPIC_INIT_OPT *options) {
  if (options == nullptr) return CM_PARAMETER_ERROR;
  // Zeroing first leaves every field not named below at zero.
  memset(options, 0, sizeof *options);
  options->cpic_timeout = -2;
  options->keepalive_timeout = -2;
  options->export_trace = 2;
  return CM_OK;
}

int STICheckProtocol(char letter) {
  // A letter of 0 is refused explicitly, because strchr would match the string's terminating NUL.
  if (letter != 0 && strchr("CEFIR", letter) != nullptr) return CM_OK;
  ErrSet(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, CpicErrDescr(WRONG_COMM_TYPE),
         WRONG_COMM_TYPE, "STICheckProtocol", letter);
  CpicTrcErr(__FILE__, __LINE__, "%s: wrong protocol value %c (0x%x)\n", "STICheckProtocol", letter,
             (unsigned char)letter);
  return CM_PARAMETER_ERROR;
}

int KUV_STINIT(char **argv, const char *gw_host, const char *gw_serv, char protocol) {
  static const char *const fn = "KUV_STINIT";
  CpicTrcInit(1, 0, 0, 0, fn);
  ErrClear();
  // A null argv keeps the arguments recorded earlier.
  if (argv != nullptr) st_arg_ptr = argv;
  if (st_arg_ptr != nullptr) {
    const char *name = CMGetDest(st_arg_ptr);
    if (name != nullptr && name[0] != 0) {
      snprintf(my_TP_name, sizeof my_TP_name, "%s", name);
      my_TP_name_len = (int)strlen(my_TP_name);
      // The per-thread copy is updated too when one exists, so it does not keep the old name.
      if (CPIC_GLOB *g = STIGetGlob(); g != nullptr) {
        snprintf(g->tp_name, sizeof g->tp_name, "%s", my_TP_name);
        g->tp_name_len = my_TP_name_len;
      }
    }
  }
  struct {
    const char *text;
    const char *param;
    char *target;
    size_t max;
  } names[] = {{gw_serv, "gwserv_length", gw_service, CPIC_GW_SERV_LEN},
               {gw_host, "gwhost_length", gw_hostname, CPIC_GW_HOST_LEN}};
  for (const auto &n : names) {
    // A null or empty name leaves the stored value as it was.
    if (n.text == nullptr || n.text[0] == 0) continue;
    size_t len = strlen(n.text);
    // A name must be shorter than max, so one of exactly max characters is refused even though the
    // target could hold it.
    if (len >= n.max) {
      char value[48];
      snprintf(value, sizeof value, "%zu (max: %zu)", len, n.max);
      CPIC_ERR_SET(C_ILLEGAL_PARAMETER2, "", fn, n.param, value);
      CpicTrcErr(__FILE__, __LINE__, "%s: %s %s\n", fn, n.param, value);
      return CM_PARAMETER_ERROR;
    }
    // max + 1 is the target's size, including the terminating NUL.
    snprintf(n.target, n.max + 1, "%s", n.text);
  }
  if (protocol != ' ') {
    if (STICheckProtocol(protocol) != CM_OK) return CM_PARAMETER_ERROR;
    cpic_protocol = protocol;
  }
  // An unset protocol of 0 is traced as a blank.
  CpicTrc(2, "%s: gw_host=%s, gw_serv=%s, protocol=%c\n", fn, gw_hostname, gw_service,
          cpic_protocol != 0 ? cpic_protocol : ' ');
  return CM_OK;
}
