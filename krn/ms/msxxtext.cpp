/*
 * Turns the numeric codes of a message-server layer into readable text: error codes, opcodes,
 * flags, states, logon types, services and dump or reload requests. Most converters look the code
 * up in a fixed name table through Lookup and hand the result to NameOrNumber, which writes either
 * the name or the decimal number into the caller's buffer. Callers supply a buffer of MS_TEXT_LEN
 * bytes unless the function takes an explicit size. MsDoIDumpClientEntry reuses these converters
 * to format a raw client entry as labelled lines and can send the text to the trace. A few string
 * helpers (trim, reverse search, key to hex) complete the set.
 */
#include "krn/ms/msxxtext.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "flat/strrfb.h"

namespace {

// Returns nullptr both for an index outside the table and for a hole stored as nullptr, so callers
// treat unnamed codes and unknown codes alike. For example, index -1 or index N gives nullptr
// without reading the table.
template <size_t N> const char *Lookup(const char *const (&table)[N], long n) {
  return n >= 0 && static_cast<size_t>(n) < N ? table[n] : nullptr;
}

// The name, or the number in decimal.
char *NameOrNumber(const char *name, long n, char *buf, size_t size) {
  // The name is passed as an argument to "%s" rather than used as the format, so a name is never
  // read as printf conversions.
  if (name != nullptr)
    snprintf_sRFB(buf, size, "%s", name);
  else
    snprintf_sRFB(buf, size, "%ld", n);
  return buf;
}

// Index k holds the name of error code -k. Slot 0 is empty because 0 is not treated as a negative
// error here, and the last name sits at index 44, which matches the -44 bound in MsIErrorText.
const char *const kErrNames[] = {
    nullptr,
    "MSEINTERN", "MSENOMSG", "MSEINVAL", "MSENOTFOUND", "MSEWAKEUP", "MSEWRONGNAME", "MSEWRONGTYPE",
    "MSEPARTNERDIED", "MSEPARTNERUNKNOWN", "MSENOTUNIQUE", "MSEMSGDESTROYED", "MSEWRONGVERSION",
    "MSEREPLYTOOLARGE", "MSESHUTDOWN", "MSENOSLOTFREE", "MSESOCKTOOLARGE", "MSEADMIN", "MSEREADINCOMPLETE",
    "MSEWRITEINCOMPLETE", "MSEACCESSDENIED", "MSETYPESNOTALLOWED", "MSEHEADERINCOMPLETE", "MSENOMEM",
    "MSEVARBUF", "MSESOFTSHUTDOWN", "MSEDUPKEY", "MSESNDTYPEFAILED", "MSEMOREDATA", "MSEWRONGSERVER",
    "MSEINVHDL", "MSEALREADYINIT", "MSENOTINIT", "MSETESTSOFTSHUTDOWN", "MSEINCOMPATIBLEKERNEL",
    "MSECONNECTFAILED", "MSEREADFAILED", "MSECLIENTVERSREQUIRED", "MSERESTART", "MSESUSPEND", "MSERESUME",
    "MSEINUSE", "MSENOTATTACHED", "MSESSLLAYER", "MSERESETSUBSYSTEM"};
// Index k names error code -(100 + k), for codes -100 to -104.
const char *const kNiLayerNames[] = {"MSENILAYER", "MSENIQUEUE", "MSENISELREAD", "MSENISELWRITE",
                                     "MSERECONNECTION"};

// Index k names the non-negative result code k. The nullptr at index 8 makes that code print as
// the number 8.
const char *const kOpResults[] = {
    "MSOP_OK", "MSOP_UNKNOWN_OPCODE", "MSOP_NOMEM", "MSOP_SECURITY_KEY_NOTSET", "MSOP_UNKNOWN_CLIENT",
    "MSOP_ACCESS_DENIED", "MSOP_REQUEST_REQUIRED", "MSOP_NAME_REQUIRED", nullptr, "MSOP_SEND_FAILED",
    "MSOP_UNKNOWN_DOMAIN", "MSOP_UNKNOWN_SERVER", "MSOP_NO_DOMAIN_SERVER", "MSOP_INVALID_URL",
    "MSOP_UNKNOWN_DUMP_REQ", "MSOP_FILENOTFOUND", "MSOP_UNKNOWN_RELOAD_REQ", "MSOP_FILENOTDEFINED",
    "MSOP_CONVERT_FAILED", "MSOP_NOTSET", "MSOP_COUNTER_EXCEEDED", "MSOP_COUNTER_NOTFOUND",
    "MSOP_COUNTER_DELETED", "MSOP_COUNTER_EXISTS", "MSOP_EINVAL", "MSOP_NO_J2EE_CLUSTERNODE",
    "MSOP_UNKNOWN_PROPERTY", "MSOP_UNKNOWN_VERSION", "MSOP_ICTERROR", "MSOP_KERNEL_INCOMPATIBLE",
    "MSOP_NIACLCREATE_FAILED", "MSOP_NIACLSYNTAX_ERROR", "MSOP_CLIENT_VER_REQUIRED", "MSOP_RESTART"};

// The nullptr holes make those opcodes print as their decimal number.
const char *const kOpcodes[] = {
    nullptr, "MS_SERVER_CHG", "MS_SERVER_ADD", "MS_SERVER_SUB", "MS_SERVER_MOD", "MS_SERVER_LST",
    "MS_CHANGE_IP", "MS_SET_SECURITY_KEY", "MS_GET_SECURITY_KEY", "MS_GET_SECURITY_KEY2", nullptr,
    "MS_INCRE_TRACE", "MS_DECRE_TRACE", "MS_RESET_TRACE", "MS_ACT_STATISTIC", "MS_DEACT_STATISTIC",
    "MS_RESET_STATISTIC", "MS_GET_STATISTIC", "MS_DUMP_NIBUFFER", "MS_RESET_NIBUFFER", "MS_OPEN_REQ_LST",
    "MS_SERVER_INFO", "MS_SERVER_LIST", "MS_SERVER_ENTRY", "MS_DOMAIN_INFO", "MS_DOMAIN_LIST",
    "MS_DOMAIN_ENTRY", "MS_MAP_URL_TO_ADDR", "MS_GET_CODEPAGE", "MS_SOFT_SHUTDOWN", "MS_DUMP_INFO",
    "MS_FILE_RELOAD", "MS_RESET_DOMAIN_CONN", "MS_NOOP", "MS_SET_TXT", "MS_GET_TXT", "MS_COUNTER_CREATE",
    "MS_COUNTER_DELETE", "MS_COUNTER_INCREMENT", "MS_COUNTER_DECREMENT", "MS_COUNTER_REGISTER",
    "MS_COUNTER_GET", "MS_COUNTER_LST", "MS_SET_LOGON", "MS_GET_LOGON", "MS_DEL_LOGON", "MS_SERVER_DISC",
    "MS_SERVER_SHUTDOWN", "MS_SERVER_SOFT_SHUTDOWN", "MS_J2EE_CLUSTERNODE_CHG", "MS_J2EE_CLUSTERNODE_ADD",
    "MS_J2EE_CLUSTERNODE_SUB", "MS_J2EE_CLUSTERNODE_MOD", "MS_J2EE_CLUSTERNODE_LST", "MS_J2EE_SERVICE_REG",
    "MS_J2EE_SERVICE_UNREG", "MS_J2EE_SERVICE_LST", "MS_J2EE_SERVICE_ADD", "MS_J2EE_SERVICE_SUB",
    "MS_J2EE_SERVICE_MOD", "MS_J2EE_MOD_STATE", "MS_J2EE_SERVICE_GET", "MS_J2EE_SERVICE_REG2",
    "MS_NITRACE_SETGET", "MS_SERVER_LONG_LIST", "MS_J2EE_DEBUG_ENABLE", "MS_J2EE_DEBUG_DISABLE",
    "MS_SET_PROPERTY", "MS_GET_PROPERTY", "MS_DEL_PROPERTY", "MS_IP_PORT_TO_NAME", "MS_CHECK_ACL", nullptr,
    "MS_SERVER_INC", "MS_SERVER_TEST_SOFT_SHUTDOWN", "MS_J2EE_RECONNECT_P1", "MS_J2EE_RECONNECT_P2",
    "MS_SERVER_LST_SUBSYSTEM"};

const char *const kFlags[] = {nullptr, "MS_ONE_WAY", "MS_REQUEST", "MS_REPLY", "MS_ADMIN"};

const char *const kIflags[] = {nullptr,
                               "MS_SEND_NAME",
                               "MS_SEND_TYPE",
                               "MS_LOGIN",
                               "MS_LOGOUT",
                               "MS_ADM_OPCODES",
                               "MS_MOD_MSGTYPES",
                               "MS_SEND_TYPE_ONCE",
                               "MS_LOGIN_2",
                               "MS_MOD_STATE",
                               "MS_J2EE_LOGIN",
                               nullptr,
                               "MS_J2EE_SEND_TO_CLUSTERID",
                               "MS_J2EE_SEND_BROADCAST",
                               "MS_SEND_TYPE_ACK",
                               "MS_J2EE_LOGIN_2",
                               "MS_SEND_SERVICE",
                               "MS_J2EE_LOGIN_3",
                               "MS_J2EE_LOGIN_4"};

const char *const kMsgtypes[] = {"DIA ", "UPD ", "ENQ ", "BTC ", "SPO ", "UP2 ", "ATP ", "HWB "};

const char *const kParams[] = {nullptr, "MSP_TIMEOUT_SHORT", "MSP_TIMEOUT_LONG", "MSP_BUFFER_LN",
                               "MSP_TIMEOUT_RETRY", "MSP_SSL"};

const char *const kAttachStates[] = {"MS_AS_DETACHED", "MS_AS_CONNECT", "MS_AS_LOGIN", "MS_AS_OLD_DETACHED",
                                     "MS_AS_OLD_CONNECT"};

const char *const kDumps[] = {nullptr,
                              "MS_DUMP_MSADM",
                              "MS_DUMP_CON",
                              "MS_DUMP_PARAMS",
                              "MS_DUMP_ALL_CLIENTS",
                              "MS_DUMP_ALL_SERVER",
                              "MS_DUMP_ALL_DOMAIN",
                              "MS_DUMP_DOMAIN_CONN",
                              "MS_DUMP_RELEASE",
                              "MS_DUMP_SIZEOF",
                              "MS_DUMP_FIADM",
                              "MS_DUMP_FICON",
                              "MS_DUMP_COUNTER",
                              "MS_DUMP_STATISTIC",
                              "MS_DUMP_NIBUF",
                              "MS_DUMP_URLMAP",
                              "MS_DUMP_URLPREFIX",
                              "MS_DUMP_URLHANDLER",
                              "MS_DUMP_NOSERVER",
                              "MS_DUMP_ACLINFO",
                              "MS_DUMP_PERMISSION_TABLE",
                              "MS_DUMP_J2EE_CLUSTER_STAT",
                              "MS_DUMP_ACL_FILE_EXT",
                              "MS_DUMP_ACL_FILE_INT",
                              "MS_DUMP_ACL_FILE_ADMIN",
                              "MS_DUMP_ACL_FILE_EXTBND",
                              "MS_DUMP_ACL_FILE_HTTP",
                              "MS_DUMP_ACL_FILE_HTTPS"};

const char *const kReloads[] = {nullptr,
                                "MS_RELOAD_CLIENT_TAB",
                                "MS_RELOAD_SERVER_TAB",
                                "MS_RELOAD_DOMAIN_TAB",
                                "MS_RELOAD_URLMAP",
                                "MS_RELOAD_URLPREFIX",
                                "MS_RELOAD_ACL_INFO",
                                "MS_RELOAD_PERMISSION_TABLE",
                                "MS_RELOAD_STOC",
                                "MS_RELOAD_ACL_FILE_EXT",
                                "MS_RELOAD_ACL_FILE_INT",
                                "MS_RELOAD_ACL_FILE_ADMIN",
                                "MS_RELOAD_ACL_FILE_EXTBND",
                                "MS_RELOAD_ACL_FILE_HTTP",
                                "MS_RELOAD_ACL_FILE_HTTPS",
                                "MS_RELOAD_CRED_FILE"};

const char *const kLogons[] = {
    "MS_LOGON_DIAG_LB", "MS_LOGON_DIAG_LBS", "MS_LOGON_DIAG",    "MS_LOGON_DIAGS",   "MS_LOGON_RFC",
    "MS_LOGON_RFCS",    "MS_LOGON_HTTP",     "MS_LOGON_HTTPS",   "MS_LOGON_FTP",     "MS_LOGON_SMTP",
    "MS_LOGON_NNTP",    "MS_LOGON_DIAG_E",   "MS_LOGON_DIAGS_E", "MS_LOGON_RFC_E",   "MS_LOGON_RFCS_E",
    "MS_LOGON_HTTP_E",  "MS_LOGON_HTTPS_E",  "MS_LOGON_FTP_E",   "MS_LOGON_SMTP_E",  "MS_LOGON_NNTP_E",
    "MS_LOGON_J2EE",    "MS_LOGON_J2EES",    "MS_LOGON_J2EE_E",  "MS_LOGON_J2EES_E", "MS_LOGON_P4",
    "MS_LOGON_P4S",     "MS_LOGON_IIOP",     "MS_LOGON_IIOPS",   "MS_LOGON_SDM",     "MS_LOGON_TELNET",
    "MS_LOGON_DEBUG",   "MS_LOGON_DPROXY",   "MS_LOGON_P4HTTP",  "MS_LOGON_HTTPRI",  "MS_LOGON_HTTPSRI",
    "MS_LOGON_J2EERI",  "MS_LOGON_J2EESRI",  "MS_LOGON_TRXNS"};
// This is the length of "MS_LOGON_" without its terminating NUL, that is 9. Every kLogons entry
// starts with this prefix, so adding it to an entry gives the short form, for example "RFC" for
// "MS_LOGON_RFC".
const size_t kLogonPrefixLen = sizeof "MS_LOGON_" - 1;

const char *const kStates[] = {"UNKNOWN", "ACTIVE", "INACTIVE", "SHUTDOWN",
                               "STOP",    "STARTING", "INIT",   "RECONNECT"};
const char *const kProperties[] = {nullptr, "TEXT",    "VHOST",   "IPADR", "PARAM",
                                   "SERVICE", "DELALT", "RELINFO", "INFO"};
const char *const kServices[] = {"NONE",
                                 "VMC",
                                 "J2EE",
                                 "KERNEL_UPDATE",
                                 "SERVER_SUSPENDED",
                                 "RECONNECT_PENDING",
                                 "DEV_TRACE_ACTIVE",
                                 "QMV_HDR_VER_2",
                                 "SHUTDOWN_SYNC_1",
                                 "SHUTDOWN_SYNC_2"};
const char *const kClients[] = {"UNKNOWN",  "INTERNAL",         "EXTERNAL",         "SERVER",
                                "IS_DOMAIN_SERVER", "TO_DOMAIN_SERVER", "WEBCLIENT", "WASCLIENT",
                                "J2EE_DISPATCHER",  "J2EE_SERVER",      "HWBBND",    "ADMIN",
                                "J2EE_HWB",         "IS_REVERSE_INVOKER"};
const char *const kClientStates[] = {nullptr, "SLOT_FREE", "CONNECTED", "LOGGED_IN", "LOGOFF"};
const char *const kUrlStates[] = {"INIT", "CONN_PENDING", "LOADING", "LOAD", "LOADED"};
const char *const kHttpStates[] = {"INIT", "INITIALIZED", "LISTEN", "CLOSED", "ERROR", "PENDING", "CONNECTING"};
const char *const kShutdowns[] = {"MS_SHUTDOWN_TYPE_HARD", "MS_SHUTDOWN_TYPE_SOFT", "MS_SHUTDOWN_TYPE_TEST_SOFT"};

// Shared by several error codes in MsTxt that the caller is expected to handle itself.
const char kInternal[] = "internal error (this retcode should be handled by caller of MS-layer)";

// A single static buffer shared by all MsKeyToStr calls. Each call overwrites the text that the
// previous call returned.
char keyText[20];

} // namespace

char *MsIErrorText(int code, char *buf) {
  const char *name = nullptr;
  // Negative codes use kErrNames, codes -100 to -104 use kNiLayerNames, and non-negative codes use
  // kOpResults. For example, -3 gives "MSEINVAL", -102 gives "MSENISELREAD", and -50, which no
  // branch names, prints as "-50".
  if (code < 0 && code >= -44)
    name = kErrNames[-code];
  else if (code <= -100 && code >= -104)
    name = kNiLayerNames[-code - 100];
  else if (code >= 0)
    name = Lookup(kOpResults, code);
  return NameOrNumber(name, code, buf, MS_TEXT_LEN);
}

char *MsIOpcodeText(int opcode, char *buf) {
  // Only the low byte selects the name, and the fallback number is that masked byte too. For
  // example, 0x105 gives n = 5, "MS_SERVER_MOD".
  int n = opcode & 0xff;
  return NameOrNumber(Lookup(kOpcodes, n), n, buf, MS_TEXT_LEN);
}

char *MsIFlagText(int flag, char *buf) {
  int n = flag & 0xff;
  return NameOrNumber(Lookup(kFlags, n), n, buf, MS_TEXT_LEN);
}

char *MsIParamText(int param, char *buf) {
  int n = param & 0xff;
  return NameOrNumber(Lookup(kParams, n), n, buf, MS_TEXT_LEN);
}

char *MsIGetMsiflag(int iflag, char *buf) {
  // An unknown iflag gives a dash padded with spaces instead of a number.
  const char *name = Lookup(kIflags, iflag & 0xff);
  strcpy_sRFB(buf, MS_TEXT_LEN, name != nullptr ? name : "-        ");
  return buf;
}

char *MsIGetMsgtypes(int types, char *buf) {
  buf[0] = '\0';
  // Only the low eight bits count. If none of them is set, the text is "-".
  if ((types & 0xff) == 0) {
    strcpy_sRFB(buf, MS_TEXT_LEN, "-");
    return buf;
  }
  // All eight names take 33 bytes: the text is cut to the buffer.
  char all[40] = "";
  // Bit k adds kMsgtypes[k], and each name carries its own trailing space. For example, types 0x05
  // sets bits 0 and 2 and gives "DIA ENQ ".
  for (int bit = 0; bit < 8; ++bit)
    if (types & (1 << bit))
      strcat_sRFB(all, sizeof all, kMsgtypes[bit]);
  snprintf_sRFB(buf, MS_TEXT_LEN, "%s", all);
  return buf;
}

char *MsIDumpText(int request, char *buf) { return NameOrNumber(Lookup(kDumps, request), request, buf, MS_TEXT_LEN); }

char *MsIAttachState(int state, char *buf, int size) {
  // With no buffer or a non-positive size, nothing is written and buf is returned as given. The
  // state is not masked before the lookup.
  if (buf == nullptr || size <= 0)
    return buf;
  return NameOrNumber(Lookup(kAttachStates, state), state, buf, static_cast<size_t>(size));
}

char *MsStateText(int state, char *buf) {
  int n = state & 0xff;
  return NameOrNumber(Lookup(kStates, n), n, buf, MS_TEXT_LEN);
}

char *MsDomText(int dom, char *buf) {
  int n = dom & 0xff;
  // Both 0 and 32 map to "WAS". Any other low-byte value prints as its number.
  const char *name = n == 0 || n == 32 ? "WAS" : n == 1 ? "J2EE" : n == 2 ? "JSTARTUP" : nullptr;
  return NameOrNumber(name, n, buf, MS_TEXT_LEN);
}

char *MsReloadText(int request, char *buf, int size) {
  if (buf == nullptr || size <= 0)
    return buf;
  int n = request & 0xff;
  return NameOrNumber(Lookup(kReloads, n), n, buf, static_cast<size_t>(size));
}

char *MsServiceText(int bit, char *buf) {
  int n = bit & 0xff;
  // The value 254 is special-cased to "ER" before the table lookup. Other values beyond the table
  // print as numbers.
  return NameOrNumber(n == 254 ? "ER" : Lookup(kServices, n), n, buf, MS_TEXT_LEN);
}

char *MsLogonText(int logon, char *buf) { return NameOrNumber(Lookup(kLogons, logon), logon, buf, MS_TEXT_LEN); }

char *MsLogonText2(int logon, char *buf) {
  const char *name = Lookup(kLogons, logon);
  // Skips the common prefix of the table name. An unknown logon still prints as its number rather
  // than as a shortened string.
  return NameOrNumber(name != nullptr ? name + kLogonPrefixLen : nullptr, logon, buf, MS_TEXT_LEN);
}

char *MsPropertyText(int property, char *buf) {
  return NameOrNumber(Lookup(kProperties, property), property, buf, MS_TEXT_LEN);
}
char *MsClientText(int type, char *buf) { return NameOrNumber(Lookup(kClients, type), type, buf, MS_TEXT_LEN); }
char *MsClientStateText(int state, char *buf) {
  return NameOrNumber(Lookup(kClientStates, state), state, buf, MS_TEXT_LEN);
}
char *MsUrlHandlerState(int state, char *buf) {
  return NameOrNumber(Lookup(kUrlStates, state), state, buf, MS_TEXT_LEN);
}
char *MsHttpPortStateStr(int state, char *buf) {
  return NameOrNumber(Lookup(kHttpStates, state), state, buf, MS_TEXT_LEN);
}

const char *MsShutdownTypeText(int type) {
  const char *name = Lookup(kShutdowns, type);
  // Unlike the other converters, this returns a static string, and an unknown type gives "" rather
  // than a number.
  return name != nullptr ? name : "";
}

// The inverse of MsLogonText2: it compares the name exactly, case included, against each entry
// without its prefix. For example, "RFC" returns 4. A null or unmatched name returns -1.
int MsStringToLogon(const char *name) {
  if (name == nullptr)
    return -1;
  for (int i = 0; i < static_cast<int>(sizeof kLogons / sizeof kLogons[0]); ++i)
    if (strcmp(kLogons[i] + kLogonPrefixLen, name) == 0)
      return i;
  return -1;
}

// Returns static text for an error code. Some of these strings are printf formats, so the caller
// must supply matching arguments: -18 needs two ints, and -11, -29, -35 and -36 need strings.
// Codes not listed fall through to "internal error".
const char *MsTxt(int code) {
  switch (code) {
  case -1:
    return "internal error ";
  case -2: case -3: case -4: case -5: case -6: case -7: case -8: case -9: case -10:
  case -15: case -16: case -17: case -38:
    return kInternal;
  case -11:
    return "The message is destroyed, received %d bytes.\nAre you really connected to the message server?\n"
           "Please check your connection parameters.\n(%s / %s)";
  case -12:
    return "invalid client version";
  case -14:
    return "message server shutdown";
  case -18:
    return "timeout (%d msecs) while waiting for complete message (%d bytes read)";
  case -19:
    return "timeout (%d msecs), incomplete write (%d of %d bytes)";
  case -20:
    return "access denied (this retcode must be handled by caller of MS-layer)";
  case -22:
    return "MSEHEADERINCOMPLETE: received buffer too small (%d bytes)";
  case -23:
    return "MSENOMEM: can't allocate %d bytes";
  case -24:
    return "%s";
  case -25:
    return "message server soft shutdown";
  case -29:
    return "The message received isn't from a message server.\nAre you really connected to the message server?\n"
           "Please check your connection parameters.\n(%s / %s)";
  case -35:
    return "The connection to the specified message server (%s / %s) failed.\n"
           "Please check the trace file of the message server\n"
           "Please check hostname and/or service for typing errors\n"
           "Please check whether a network filter has been activated (parameter ms/acl_file_int)\n";
  case -36:
    return "Reading data from the message server (%s / %s) failed.\nPlease check the trace file of the message "
           "server.";
  case -100:
    return "error in NI-layer";
  default:
    return "internal error";
  }
}

// Lists the name of every set bit in count bytes. Bit i is bit i % 8 of byte i / 8, so bit 0 is
// the lowest bit of the first byte. An invalid buf or size returns nullptr rather than buf.
char *MsServiceText2(const unsigned char *bits, int count, char *buf, int size) {
  if (buf == nullptr || size <= 0)
    return nullptr;
  buf[0] = '\0';
  size_t len = 0;
  for (int bit = 0; bits != nullptr && bit < count * 8; ++bit) {
    if ((bits[bit / 8] & (1u << (bit % 8))) == 0)
      continue;
    char name[MS_TEXT_LEN];
    MsServiceText(bit, name);
    size_t n = strnlenRFB(name, 32);
    // Stops at the first name that would not fit together with its space, the NUL and one spare
    // byte. For example, with size 10 and the bits for "VMC" and "J2EE" set, len is 4 after "VMC
    // ", then 4 + 4 + 2 >= 10 stops, and the result is "VMC ".
    if (len + n + 2 >= static_cast<size_t>(size))
      break;
    memcpy(buf + len, name, n);
    buf[len + n] = ' ';
    len += n + 1;
    buf[len] = '\0';
  }
  return buf;
}

const char *MsKeyToStr(const unsigned char *key) {
  static const unsigned char zero[8] = {};
  // A key of eight zero bytes prints as "-". Any other key prints as 16 uppercase hex digits, two
  // per byte in order, which fit with the NUL in the 20-byte keyText.
  if (memcmp(key, zero, 8) == 0) {
    strcpy_sRFB(keyText, sizeof keyText, "-");
    return keyText;
  }
  for (int i = 0; i < 8; ++i)
    snprintf_sRFB(keyText + 2 * i, sizeof keyText - 2 * i, "%2.2X", key[i]);
  return keyText;
}

namespace {

// Appends at the end of the text so far; a cut output leaves the length at
// the end of the buffer, so that nothing is written past it.
void Append(char *buf, size_t size, size_t *len, const char *fmt, ...) KUV_PRINTF_LIKE(4, 5);
void Append(char *buf, size_t size, size_t *len, const char *fmt, ...) {
  // Once len has reached size - 1, the buffer is full and every further Append does nothing.
  if (*len + 1 >= size)
    return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf_sRFB(buf + *len, size - *len, fmt, ap);
  va_end(ap);
  *len += strlen(buf + *len);
}

} // namespace

// Reads a fixed byte layout. The name is 40 bytes at 0, the host 64 at 40, the services text 20 at
// 104, the message-type byte at 124, the IPv6 address 16 bytes at 125, the IPv4 address 4 bytes at
// 141, a big-endian port at 145, the state byte at 147 and 32 service bits at 148 to 151. The text
// is cut to *size bytes.
char *MsDoIDumpClientEntry(const unsigned char *entry, char *buf, int *size, int flags, const char *prefix) {
  if (entry == nullptr || buf == nullptr || size == nullptr || *size <= 0)
    return buf;
  const size_t cap = static_cast<size_t>(*size);
  const char *pre = prefix != nullptr ? prefix : "";
  char name[41], host[65], serv[21], addr[46], ipv4[46], types[MS_TEXT_LEN], state[MS_TEXT_LEN];
  // The fixed-width fields need not end in NUL, so each is copied into a buffer one byte longer
  // and terminated explicitly.
  memcpy(name, entry, 40);
  name[40] = '\0';
  memcpy(host, entry + 40, 64);
  host[64] = '\0';
  memcpy(serv, entry + 104, 20);
  serv[20] = '\0';
  NI_NODEADDR a6;
  memcpy(a6.addr, entry + 125, 16);
  NiAddrToStr2(&a6, addr, sizeof addr, 1);
  uint32_t v4;
  // The four bytes are copied as stored into a uint32_t before conversion. memcpy avoids an
  // unaligned read at offset 141.
  memcpy(&v4, entry + 141, 4);
  NI_NODEADDR a4 = NiTransIPv4ToNode(v4);
  NiAddrToStr2(&a4, ipv4, sizeof ipv4, 1);
  // The port is read as two bytes in big-endian order. For example, bytes 0x0C 0xE4 give 3300.
  unsigned port = KuvGetBe16(entry + 145);

  size_t len = 0;
  buf[0] = '\0';
  // The "%-20.20s" format pads or cuts the name, host and services text to exactly 20 columns.
  Append(buf, cap, &len, "%sclient name           : %-20.20s\n", pre, name);
  Append(buf, cap, &len, "%sclient host           : %-20.20s\n", pre, host);
  Append(buf, cap, &len, "%sclient address (IPv6) : %s\n", pre, addr);
  Append(buf, cap, &len, "client address (IPv4) : %s\n", ipv4);
  Append(buf, cap, &len, "%sclient services       : %-20.20s\n", pre, serv);
  Append(buf, cap, &len, "%sclient port           : %u\n", pre, port);
  Append(buf, cap, &len, "%sstatus                : %s\n", pre, MsStateText(entry[147], state));
  Append(buf, cap, &len, "message types         : %s\n", MsIGetMsgtypes(entry[124], types));
  Append(buf, cap, &len, "system services       : ");
  // The service bits use the same bit order as MsServiceText2, with the lowest bit of byte 148 as
  // service 0.
  for (int bit = 0; bit < 32; ++bit) {
    if (entry[148 + bit / 8] & (1u << (bit % 8))) {
      char svc[MS_TEXT_LEN];
      Append(buf, cap, &len, "%s ", MsServiceText(bit, svc));
    }
  }
  Append(buf, cap, &len, "\n");
  // Only with MS_DUMP_LENGTH is *size replaced by the length of the text, which excludes the NUL.
  // Otherwise it keeps the capacity the caller passed.
  if (flags & MS_DUMP_LENGTH)
    *size = static_cast<int>(len);
  // The text goes to the trace only when tracing is on (ct_level > 0). The write happens while
  // holding DpLock, with EntLev changed only inside the lock.
  if ((flags & MS_DUMP_TO_TRACE) && ct_level > 0) {
    DpLock();
    EntLev = 1;
    DpTrc(tf, "%s", buf);
    EntLev = 2;
    DpUnlock();
  }
  return buf;
}

void MsDoITraceClientInfo(const unsigned char *entry) {
  // Client text beyond 2048 bytes, NUL included, is cut off.
  char buf[2048];
  int size = sizeof buf;
  MsDoIDumpClientEntry(entry, buf, &size, MS_DUMP_TO_TRACE, nullptr);
}

// Removes leading and trailing blanks and tabs and reduces each inner run of them to its first
// character. For example, "  a \t b  " becomes "a b". If malloc fails, str is left unchanged.
void MsITrimString(char *str) {
  if (str == nullptr)
    return;
  size_t len = strlen(str);
  char *copy = static_cast<char *>(malloc(len + 1));
  if (copy == nullptr)
    return;
  const char *s = str;
  while (*s == ' ' || *s == '\t')
    ++s;
  size_t n = 0;
  bool inRun = false;
  for (; *s != '\0'; ++s) {
    bool blank = *s == ' ' || *s == '\t';
    // inRun records whether the last copied character was a blank, so later blanks of the same run
    // are skipped.
    if (blank && inRun)
      continue;
    inRun = blank;
    copy[n++] = *s;
  }
  while (n > 1 && (copy[n - 1] == ' ' || copy[n - 1] == '\t'))
    --n;
  copy[n] = '\0';
  // The result is never longer than the input, so it always fits back into the original len + 1
  // bytes.
  strcpy_sRFB(str, len + 1, copy);
  free(copy);
}

// Finds the last occurrence of pattern in text. An empty pattern returns text itself, and a
// pattern longer than the text returns nullptr.
const char *MsIstrrstr(const char *text, const char *pattern) {
  if (text == nullptr || pattern == nullptr)
    return nullptr;
  size_t pl = strlen(pattern), tl = strlen(text);
  if (pl == 0)
    return text;
  if (pl > tl)
    return nullptr;
  // i counts down from tl - pl to 0, so the first match found is the rightmost. For example,
  // "abcabc" with "bc" starts at i = 4 and returns text + 4.
  for (size_t i = tl - pl + 1; i-- > 0;)
    if (memcmp(text + i, pattern, pl) == 0)
      return text + i;
  return nullptr;
}

// These public entry points forward unchanged to the internal converters and share their buffer
// rules.
char *MsErrorText(int code, char *buf) { return MsIErrorText(code, buf); }
char *MsOpcodeText(int opcode, char *buf) { return MsIOpcodeText(opcode, buf); }
char *MsParamText(int param, char *buf) { return MsIParamText(param, buf); }
char *MsFlagText(int flag, char *buf) { return MsIFlagText(flag, buf); }
char *MsDumpText(int request, char *buf) { return MsIDumpText(request, buf); }
// Returns the compile-time MS_VERSION constant.
int MsVersion(void) { return MS_VERSION; }
