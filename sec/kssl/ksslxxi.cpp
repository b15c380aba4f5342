// Inside the SSL adapter: codes and names, the API trace, dumps, text
// helpers, the profile reader, file names and cache settings. Target names,
// host lists and ALPN lists are in ksslxxin.cpp.
#include "sec/kssl/ksslxxi.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "base/dptrc/dptrc.h"
#include "base/kuvparam/kuvpar0.h"
#include "flat/strrfb.h"
#include "krn/ha/haxxenc.h"

namespace {

// One row of the return-code table: the numeric code, its symbolic name and a one-line text for
// traces. A row whose name is null marks the end of the table.
struct CodeRow {
  int32_t code;
  const char *name;
  const char *desc;
};

// The return codes of the adapter with their names and descriptions.
const CodeRow kuvssl_errorname[] = {
    {-1, "KSSLERR_LIB_NOT_FOUND", "External library (KUVCRYPTOLIB) could not be loaded"},
    {-2, "KSSLERR_INCOMPATIBLE_LIB", "External library not compatible with KuvSSL (maybe old lib?)"},
    {-3, "KSSLERR_LIBINIT_FAILED", "Initialization of external library (KUVCRYPTOLIB) failed"},
    {-4, "KSSLERR_OUT_OF_MEMORY", "Memory allocation failed"},
    {-5, "KSSLERR_FUNC_ARGS", "Caller Bug: Invalid function arguments supplied"},
    {-6, "KSSLERR_INIT_FIRST", "KuvSSLInit() was not called yet (or maybe it failed?)"},
    {-7, "KSSLERR_NOT_YET_IMPLEMENTED", "Requested functionality is not yet implemented"},
    {-8, "KSSLERR_INTERNAL_BUG", "Internal error in the SSL adapter (please report)"},
    {-9, "KSSLERR_UNKNOWN_BEHAVIOUR", "External library showed unexpected behaviour"},
    {-10, "KSSLERR_CONN_CLOSED", "Remote Peer has closed the network connection"},
    {-11, "KSSLERR_SERVER_ONLY", "Caller Bug: operation is available for SERVER sessions only"},
    {-12, "KSSLERR_CLIENT_ONLY", "Caller Bug: operation is available for CLIENT sessions only"},
    {-13, "KSSLERR_NO_CONTEXT_YET", "Operation (or info) not yet available prior to SSL handshake completion"},
    {-14, "KSSLERR_BAD_KSSL_HDL", "Invalid KSSL_HDL provided (caller programming error or memory corruption)"},
    {-15, "KSSLERR_BAD_AUTH_TYPE", "Caller Bug: invalid certificate mode (KSSL_AUTH_T) for this role"},
    {-16, "KSSLERR_BAD_ROLE", "Caller Bug: invalid role (KSSL_ROLE_T) supplied"},
    {-17, "KSSLERR_SESSION_NOT_STARTED", "Caller Bug: session/handshake not yet started for supplied KSSL_HDL"},
    {-18, "KSSLERR_SESSION_ALREADY_STARTED", "Caller Bug: session/handshake already started for supplied KSSL_HDL"},
    {-19, "KSSLERR_PEER_INFO_FAILED", "Retrieving the peer's certificate information failed"},
    {-20, "KSSLERR_NO_CLIENT_CERT", "Client did not provide/use SSL client certificate for this session"},
    {-21, "KSSLERR_NO_SERVER_CERT", "Huh? Server certificate not available"},
    {-22, "KSSLERR_KUVPARAM_MISSING", "Required KUV Profile Parameter missing"},
    {-23, "KSSLERR_NEED_NI_HDL", "Caller Bug: No commnication handle (NI_HDL) has been set for supplied KSSL_HDL"},
    {-24, "KSSLERR_BAD_NI_HDL", "Caller Bug: No communication handle (SI_SOCK) has been set for supplied KSSL_HDL"},
    {-25, "KSSLERR_NO_SSL_REQUEST", "Peer did not send an SSL/TLS request"},
    {-26, "KSSLERR_HTTP_REQUEST", "Peer sent a plain HTTP request instead of an SSL/TLS handshake"},
    {-27, "KSSLERR_HTTPS_PROXY_REQUEST", "Peer sent an HTTPS proxy request instead of an SSL/TLS handshake"},
    {-28, "KSSLERR_MISSING_TARGET_HOSTNAME", "Caller Bug: No Target Hostname supplied before call to KuvSSLSessionStart()"},
    {-29, "KSSLERR_THREAD_MALFUNCT", "Thread library malfunction (mutex could not be used)"},
    {-30, "KSSLERR_SERVER_CERT_MISMATCH", "Server certificate does not match supplied TargetHostname"},
    {-31, "KSSLERR_ROLE_NOT_AVAIL", "No credential available for the requested role"},
    {-32, "KSSLERR_NEED_SI_SOCK", "Caller Bug: No socket (SI_SOCK) has been set for supplied KSSL_HDL"},
    {-33, "KSSLERR_BAD_SI_SOCK", "Supplied SI_SOCK is not or no longer valid"},
    {-36, "KSSLERR_SISEND", "(Unusual) error encountered on SiSend() network send"},
    {-37, "KSSLERR_SIRECV", "(Unusual) error encountered on SiRecv() network receive"},
    {-38, "KSSLERR_SIPEEK", "(Unusual) error encountered on SiPeek() network peek"},
    {-39, "KSSLERR_PLATFORM_UNSUPPORTED", "SSL is not supported on this platform"},
    {-40, "KSSLERR_PSE_ERROR", "The PSE (credential file) could not be opened or used"},
    {-41, "KSSLERR_FILENAME_TRUNCATED", "Supplied PSE/Credential Filename is too long"},
    {-42, "KSSLERR_CRED_NOT_FOUND", "No credential/PSE with that name currently in use"},
    {-43, "KSSLERR_NOT_SUPPORTED_BY_LIB", "Functionality not supported by the external library"},
    {-44, "KSSLERR_NOT_IMPLEMENTED_SERVER", "Functionality not implemented for SERVER sessions"},
    {-45, "KSSLERR_NOT_IMPLEMENTED_CLIENT", "Functionality not implemented for CLIENT sessions"},
    {-46, "KSSLERR_BAD_CRED_HDL", "Invalid CRED_HDL supplied (caller programming error or memory corruption)"},
    {-47, "KSSLERR_BAD_TARGET_NAME", "Caller Issue: the supplied TargetHostname is not a valid DNS Name"},
    {-48, "KSSLERR_BAD_MATCH_TYPE", "The supplied matchparam is not understood/invalid"},
    {-49, "KSSLERR_BAD_MATCH_VALUE", "The supplied match value is invalid"},
    {-52, "KSSLERR_CERT_PRIVKEY_MISMATCH", "Certificate and private key of the PSE do not belong together"},
    {-54, "KSSLERR_SSLCTX_NEW", "Creating the SSL context failed"},
    {-55, "KSSLERR_SSL_NEW", "Creating the SSL session object failed"},
    {-56, "KSSLERR_SSL_ACCEPT", "SSL/TLS handshake failed on the server side"},
    {-57, "KSSLERR_SSL_CONNECT", "SSL/TLS handshake failed on the client side"},
    {-58, "KSSLERR_SSL_READ", "Reading SSL/TLS data failed"},
    {-59, "KSSLERR_SSL_WRITE", "Writing SSL/TLS data failed"},
    {-60, "KSSLERR_SSL_SHUTDOWN", "Closing the SSL/TLS session failed"},
    {-61, "KSSLERR_SSL_SET_TYPE", "Setting the role of the SSL session object failed"},
    {-62, "KSSLERR_SSL_SET_FD", "Attaching the socket to the SSL session object failed"},
    {-63, "KSSLERR_BIO_MEM_NEW", "Creating a memory BIO failed"},
    {-64, "KSSLERR_SSL_SET_BIO", "Attaching the memory BIO to the SSL session object failed"},
    {-65, "KSSLERR_BIO_ERROR", "Memory BIO operation failed"},
    {-66, "KSSLERR_SSL_CTRL", "Control operation on the SSL session object failed"},
    {-67, "KSSLERR_SSL_SET_VERIFY_MODE", "Setting the certificate verification mode failed"},
    {-68, "KSSLERR_SET_ALPN_PROTOCOLS", "Setting the ALPN protocols list failed"},
    {-70, "KSSLERR_LIB_WITHOUT_NONBLOCK", "External library does not support non-blocking I/O"},
    {-71, "KSSLERR_EWOULDBLOCK", "(no error) non-blocking network read/write could not complete"},
    {-72, "KSSLERR_BLOCKMODE_MISMATCH", "Caller Bug: mixing blocking and non-blocking API calls on KuvSSLL is not supported"},
    {-73, "KSSLERR_TLS_RECORD_TOO_LARGE", "Peer sent a TLS record that exceeds the maximum size"},
    {-74, "KSSLERR_BAD_SSL2_CLIENTHELLO", "Peer sent an unsupported SSLv2 ClientHello"},
    {-75, "KSSLERR_NO_SSL_RESPONSE", "Peer did not answer with an SSL/TLS response"},
    {-76, "KSSLERR_SRVNAME_NOTSERVICED", "Aborting SSL/TLS handshake, no cred in session CRED_BUNDLE fits client-requested server name"},
    {-77, "KSSLERR_UNSENT_DATA", "Caller Bug: data not yet sent, call the write again"},
    {-78, "KSSLERR_UNSENT_CLNOTIFY", "(no error) closure alert could not be sent"},
    {-79, "KSSLERR_UNKNOWN_PARAM", "Caller Bug: unknown global parameter"},
    {-80, "KSSLERR_BAD_X500DN_IN_CERT", "The peer's X.509 certificate contain a malformed, unsupported or empty distinguished name"},
    {-81, "KSSLERR_CRED_EXPIRED", "The credential's own certificate is expired (or not yet valid)"},
    {-82, "KSSLERR_CRED_MISSING_PIN", "The credential is protected by a PIN that was not supplied"},
    {-83, "KSSLERR_CRED_NOT_EXISTING", "The credential/PSE does not exist"},
    {-84, "KSSLERR_BAD_CRED_BUNDLE", "Invalid CRED_BUNDLE supplied (caller programming error or memory corruption)"},
    {-85, "KSSLERR_CRED_BUNDLE_LIMIT", "Reached the maximum number of distinct server names on supplied CRED_BUNDLE"},
    {-86, "KSSLERR_MISSING_SESSION_CRED", "Caller Bug: no credential has been been configured for KSSL_HDL, can not start handshake"},
    {-90, "KSSLERR_UNKNOWN_SESSION_PARAM", "Caller Bug: unknown session parameter"},
    {-91, "KSSLERR_INVALID_SESSION_PARAM", "Caller Bug: invalid value for session parameter"},
    {-92, "KSSLERR_BUFFER_TOO_SMALL", "Caller Bug: supplied buffer is too small"},
    {-93, "KSSLERR_NO_IPADDR_NAME", "IP addresses can not be used as server name"},
    {-94, "KSSLERR_NAME_TOO_LONG", "Supplied server name is too long, DNS hostnames are limited to 255 chars (and 64 per label)"},
    {-95, "KSSLERR_BAD_SRVNAME", "The supplied server name is not a valid DNS hostname and can not be sent in TLS extension SNI"},
    {-96, "KSSLERR_UNKNOWN_CRED_PARAM", "Caller Bug: unknown credential parameter"},
    {-97, "KSSLERR_BAD_CRED_PARAM", "Caller Bug: invalid value for credential parameter"},
    {-98, "KSSLERR_BAD_ALPN_LIST", "The supplied ALPN protocols list is malformed"},
    {-100, "KSSLERR_NO_COMMON_CIPHERSUITE", "Peers have no cipher suite in common"},
    {-101, "KSSLERR_PEER_CERT_EXPIRED", "Peer's X.509 Certificate is expired (or not yet valid)"},
    {-102, "KSSLERR_PEER_CERT_UNTRUSTED", "The peer's X.509 Certificate (chain) is untrusted"},
    {-103, "KSSLERR_HANDSHAKE_FAILURE", "The SSL/TLS handshake failed"},
    {-104, "KSSLERR_ALPN_NO_COMMON_PROTOCOL", "Peers have no application protocol (ALPN) in common"},
    {-105, "KSSLERR_ALPN_SERVER_ABORTED", "Server aborted the handshake because of the offered ALPN protocols"},
    {-106, "KSSLERR_MISSING_CLIENT_CERT", "Server requires a client certificate, but the client sent none"},
    {-107, "KSSLERR_INAPPROPRIATE_FALLBACK", "Peer refused an inappropriate protocol version fallback"},
    {-108, "KSSLERR_UNSUPP_PROTOCOL_VERSION", "Peers have no protocol version in common"},
    {0, "KUV_O_K", "No error"},
    {0, nullptr, nullptr},
};
// The count covers every code row, the KUV_O_K row and the terminating null row. A row added or
// removed without changing the 100 stops the build, so the table and its end marker stay in step.
static_assert(sizeof kuvssl_errorname / sizeof kuvssl_errorname[0] == 100, "99 rows and the end row");

// Linear scan that returns the first row with a matching code, stopping at the null-name end row.
// Returns null for any code without a row, for example -34, which falls between -33 and -36.
const CodeRow *FindCode(int rc) {
  for (const CodeRow *r = kuvssl_errorname; r->name != nullptr; ++r)
    if (r->code == rc)
      return r;
  return nullptr;
}

// The unknown-code texts: per thread, so that threads do not write over
// each other's text.
thread_local char unknownName[40];
// A separate buffer for KuvISSLErrorNameAndDesc, so a name it returns is not overwritten by a
// later KuvISSLErrorName call on the same thread.
thread_local char unknownName2[40];

// Formats the code as unsigned hex, so negative codes show all 32 bits: -34 becomes
// "KSSLERR-Unknown-0xffffffde". The text lives in the caller's buffer and stays valid until the
// next unknown code is formatted into that buffer.
const char *UnknownName(char *buf, size_t size, int rc) {
  snprintf(buf, size, "KSSLERR-Unknown-0x%04x", static_cast<unsigned int>(rc));
  return buf;
}

// Maps the requested level onto EntLev (1 stays 1, 3 and above become 3, anything else 2) for the
// duration of one DpTrcVar call, then sets it back to 2. The lock keeps another thread from
// writing with the temporary level.
void TrcVar(int level, const char *fmt, va_list ap) {
  DpLock();
  EntLev = level == 1 ? 1 : (level >= 3 ? 3 : 2);
  DpTrcVar(kssltf, fmt, ap);
  EntLev = 2;
  DpUnlock();
}

} // namespace

// ---- codes and names --------------------------------------------------------------------

const char *KuvISSLErrorName(int rc) {
  // Answered without the table lookup; the table's -1 row carries the same name.
  if (rc == KSSLERR_LIB_NOT_FOUND)
    return "KSSLERR_LIB_NOT_FOUND";
  const CodeRow *r = FindCode(rc);
  // A known code gets the table's static name. An unknown code gets this thread's shared buffer,
  // whose text is replaced by the next unknown code on the same thread.
  return r != nullptr ? r->name : UnknownName(unknownName, sizeof unknownName, rc);
}

// Same lookup as KuvISSLErrorName, with the description stored through desc when desc is non-null.
// An unknown code yields "<?>" as its description and the hex name from the second per-thread
// buffer.
const char *KuvISSLErrorNameAndDesc(int rc, const char **desc) {
  const CodeRow *r = FindCode(rc);
  if (desc != nullptr)
    *desc = r != nullptr ? r->desc : "<?>";
  return r != nullptr ? r->name : UnknownName(unknownName2, sizeof unknownName2, rc);
}

// Public wrapper that traces entry at level 3 and the resulting name at level 2 around the
// internal lookup.
const char *KuvSSLErrorName(int code) {
  KuvISSLTrcEntry("KuvSSLErrorName", "rc=%d", code);
  const char *name = KuvISSLErrorName(code);
  KuvISSLTrc(2, "<<- %.64s()==%.128s\n", "KuvSSLErrorName", name);
  return name;
}

namespace {
// Picks names[v - first] when that index lies inside the list, otherwise returns other. For
// example, with first 1 and three names, v 0 or v 4 both give other.
const char *Pick(int v, int first, std::initializer_list<const char *> names, const char *other) {
  int i = v - first;
  if (i < 0 || i >= static_cast<int>(names.size()))
    return other;
  return names.begin()[i];
}
} // namespace

const char *KuvISSLRoleName(KSSL_ROLE_T role) { return Pick(role, 1, {"CLIENT", "SERVER", "ANONYMOUS-CLIENT"}, "???"); }
const char *KuvISSLRoleAbbrev(KSSL_ROLE_T role) { return Pick(role, 1, {"cli", "srv", "acli"}, "???"); }
const char *KuvISSLAuthTypeName(KSSL_AUTH_T auth) {
  return Pick(auth, 0,
              {"NO_CLIENT_CERT", "ASK_CLIENT_CERT", "REQUIRE_CLIENT_CERT", "USE_CLIENT_CERT", "ANON_SRVCERT_NO_VERIFY",
               "SRVCERT_NO_VERIFY"},
              "???");
}
const char *KuvISSLReloadMethod(int method) { return Pick(method, 0, {"IFCHANGED", "UNCONDITIONAL"}, "???"); }
const char *KuvISSLParamName(int param) {
  return Pick(param, 1, {"AUTOMAGIC_SNI", "ADD_SNI_BLACKLIST", "REPLACE_SNI_BLACKLIST", "FLUSH_SNI_BLACKLIST"},
              "<Unknown_Param>");
}
// Only credential parameter 4 has a name here.
const char *KuvISSLCredParamName(int cparam) { return cparam == 4 ? "TLSEXT_ALPN_LIST" : "<Unknown_CParam>"; }
const char *KuvISSLSessionParamName(int sparam) {
  return Pick(sparam, 1,
              {"TLSEXT_SNI_HOSTNAME", "CHBIND_TLS_UNIQUE", "BLOCKING_TYPE", "TLSEXT_ALPN_LIST", "TLSEXT_ALPN_RESULT"},
              "<Unknown_SParam>");
}
const char *KuvISSLRecordTypeName(int type) {
  return Pick(type & 0xff, 20, {"ChangeCipherSpec", "Alert", "Handshake", "Application Data"}, "??");
}
// The low byte holds 1 for R, 2 for W or 3 for R+W. Bits 8 and 9 select plain, handshake (HS) or
// renegotiation (RE). For example, 0x103 gives "(HS)R+W".
const char *KuvISSLIoStatusDesc(int ioState) {
  static const char *const rw[] = {"R", "W", "R+W"};
  switch (ioState) {
  case 0:
    return "idle";
  case 256:
    return "(HS)??";
  case 512:
    return "(RE)??";
  default:
    break;
  }
  static const char *const hs[] = {"(HS)R", "(HS)W", "(HS)R+W"};
  static const char *const re[] = {"(RE)R", "(RE)W", "(RE)R+W"};
  int low = ioState & 0xff;
  // Rejects a low byte outside 1..3 and any bit above bit 9, which includes every negative value.
  // 0x300 is caught here because its low byte is 0.
  if (low < 1 || low > 3 || (ioState & ~0x3ff) != 0)
    return "??";
  // Only phase 0, 1 or 2 remains valid; 0x301 has phase 3 and falls to the default.
  switch (ioState >> 8) {
  case 0:
    return rw[low - 1];
  case 1:
    return hs[low - 1];
  case 2:
    return re[low - 1];
  default:
    return "??";
  }
}

// ---- trace lines ------------------------------------------------------------------------

void KuvISSLTrc(int level, const char *fmt, ...) {
  // Filters by the global trace level before any formatting cost, so calls above ct_level are
  // cheap.
  if (ct_level < level)
    return;
  va_list ap;
  va_start(ap, fmt);
  TrcVar(level, fmt, ap);
  va_end(ap);
}

// Error lines are written whatever ct_level is, with the caller's file and line attached by
// DpTrcErrAtVar.
void KuvISSLTrcErrAt(const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpTrcErrAtVar(kssltf, file, line, fmt, ap);
  va_end(ap);
}

// Entry lines appear only at trace level 3 or above. The arguments are formatted first into a
// 512-byte buffer and then printed cut to 400 characters.
void KuvISSLTrcEntry(const char *name, const char *fmt, ...) {
  if (ct_level < 3)
    return;
  char args[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(args, sizeof args, fmt, ap);
  va_end(ap);
  KuvISSLTrc(3, "->> %.64s(%.400s)\n", name, args);
}

namespace {

// True when rc equals any code in the list; used to sort return codes into quiet, warning and
// error groups.
bool Member(int rc, std::initializer_list<int> codes) {
  for (int c : codes)
    if (c == rc)
      return true;
  return false;
}

// The detail of a failed call: the public layer's line in front of what the
// implementation left, when its room allows.
void SetDetailLine(KSSL_HDL h, const char *line) {
  // Two cases. If the implementation left text at err_detail + err_detail_room with
  // err_detail_room free bytes in front of it, the line is put into that gap. Otherwise the whole
  // detail is replaced by a fresh copy of the line.
  size_t lineLen = strlen(line);
  if (h->err_detail_room != 0 && h->err_detail != nullptr && h->err_detail_len != 0) {
    char *text = h->err_detail + h->err_detail_room;
    size_t textLen = static_cast<size_t>(h->err_detail_len);
    // The line fits only when strictly shorter than the gap. With a gap of 50 and a 30-byte line,
    // the text moves from offset 50 to offset 30 (its terminator included) and the line fills
    // offsets 0 to 29.
    if (lineLen < static_cast<size_t>(h->err_detail_room)) {
      memmove(h->err_detail + lineLen, text, textLen + 1);
      memcpy(h->err_detail, line, lineLen);
      h->err_detail_len = static_cast<int32_t>(lineLen + textLen);
    } else {
      // A line too long for the gap is dropped, and the implementation's text is moved to the
      // start of the buffer.
      memmove(h->err_detail, text, textLen + 1);
    }
    // Clearing the gap makes a later call on this handle take the replace path instead of writing
    // into a gap that no longer exists.
    h->err_detail_room = 0;
    return;
  }
  // The old detail is freed even when the allocation failed, leaving err_detail null and
  // err_detail_len 0.
  char *copy = static_cast<char *>(malloc(lineLen + 1));
  free(h->err_detail);
  h->err_detail = copy;
  h->err_detail_room = 0;
  h->err_detail_len = 0;
  if (copy != nullptr) {
    memcpy(copy, line, lineLen + 1);
    h->err_detail_len = static_cast<int32_t>(lineLen);
  }
}

// Prints one argument of a traced API call. The group bits choose the layout: pointer, unsigned or
// signed number (a.ptr may carry a custom format), text (a.num is its length, or 0 to use strlen),
// or otherwise a hex dump of a.num bytes at a.ptr.
void TraceArg(int level, int rc, int group, const KSSL_TRC_ARG &a) {
  // Output-only arguments are shown only when the call succeeded (rc 0).
  if ((group & KSSL_ARG_IN) == 0 && rc != 0)
    return;
  const bool in = (group & KSSL_ARG_IN) != 0, out = (group & KSSL_ARG_OUT) != 0;
  // Labels an argument by direction: in only, out only, or "in/out:" when both bits or neither are
  // set.
  const char *head = in && !out ? "    in:" : (out && !in ? "   out:" : "in/out:");
  const char *label = a.label != nullptr ? a.label : "";
  if (group & KSSL_ARG_PTR) {
    KuvISSLTrc(level, " %.16s %.64s = %p\n", head, label, a.ptr);
  } else if (group & (KSSL_ARG_UNUM | KSSL_ARG_SNUM)) {
    char num[160];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // When a.ptr is given it is used as the printf format for a.num instead of %lu or %ld, so it
    // must expect exactly one unsigned long or long.
    if (group & KSSL_ARG_UNUM)
      snprintf(num, sizeof num, a.ptr != nullptr ? static_cast<const char *>(a.ptr) : "%lu",
               static_cast<unsigned long>(a.num));
    else
      snprintf(num, sizeof num, a.ptr != nullptr ? static_cast<const char *>(a.ptr) : "%ld", static_cast<long>(a.num));
#pragma GCC diagnostic pop
    KuvISSLTrc(level, " %.16s %.64s = %.128s\n", head, label, num);
  } else if (group & KSSL_ARG_TEXT) {
    if (a.ptr == nullptr)
      return;
    const char *text = static_cast<const char *>(a.ptr);
    // Text longer than 384 bytes is shown cut to 384.
    size_t len = a.num != 0 ? static_cast<size_t>(a.num) : strlen(text);
    if (len > 384)
      len = 384;
    KuvISSLTrc(level, " %.16s %.64s = \"%.*s\"\n", head, label, static_cast<int>(len), text);
  } else {
    KuvISSLHexDump(level, label, a.ptr, static_cast<size_t>(a.num));
  }
}

} // namespace

// At trace level 2 and above every call is traced. At level 1 only codes outside the listed
// success, warning and no-error codes are traced. At level 0 nothing is.
bool KuvPSSLApiTraced(int rc) {
  return ct_level > 1 || (ct_level == 1 && !Member(rc, {0, -10, -20, -25, -26, -27, -43, -71, -78, -95}));
}

// Records rc on the handle and, for a real failure, puts "name()==CODE" in front of the error
// detail; this happens even when tracing is off. It then writes, under one lock, the optional
// target host and socket lines, the call line and one line per described argument.
void KuvPSSLApiTrace(KSSL_HDL h, const char *name, int rc, int32_t descriptor, const KSSL_TRC_ARG *args) {
  if (h != nullptr && name != nullptr) {
    h->last_rc = rc;
    // KSSLERR_EWOULDBLOCK only means a non-blocking call must be repeated, so it leaves the error
    // detail alone.
    if (rc != 0 && rc != KSSLERR_EWOULDBLOCK) {
      char line[128];
      snprintf(line, sizeof line, "%.40s()==%.64s\n", name, KuvISSLErrorName(rc));
      SetDetailLine(h, line);
    }
  }
  if (!KuvPSSLApiTraced(rc))
    return;
  const char *errName = KuvISSLErrorName(rc);
  // Success, closed connection, would-block and unsent closure alert are routine: they get no host
  // or socket lines and are written only at level 2.
  const bool quietCode = Member(rc, {0, -10, -71, -78});
  const char *prefix = Member(rc, {0, -10, -43, -71, -78, -95})
                           ? "<<-"
                           : (Member(rc, {-20, -25, -26, -27}) ? "<<- WARNING:" : "<<- ERROR:");
  // A null name stands for the end of session start. It is traced under that fixed name with a
  // blank prefix, and the handle's last_rc and detail were left untouched above.
  if (name == nullptr) {
    name = "KuvSSLISessionStartFin";
    prefix = " ";
  }
  // Non-routine codes are written at level 1 when ct_level is 1, so the errors that
  // KuvPSSLApiTraced lets through at level 1 actually appear.
  const int level = quietCode ? 2 : (ct_level >= 2 ? 2 : 1);
  DpLock();
  // The handle is checked for validity before its fields are read, since a failed call may have
  // been given a bad handle.
  if (!quietCode && kssl_is_initialized && KuvISSLIsValidHdl(h)) {
    if (h->target_hostname != nullptr)
      KuvISSLTrc(level, "  Target Hostname=\"%.192s\"\n", h->target_hostname);
    KuvISSLTrcSocketInfo(level, h);
  }
  char inlineNum[64] = "";
  // With KSSL_DESC_INLINE_NUM, args[0] is printed inside the call's parentheses as label=number.
  // The comma is added only when a kssl_hdl value comes before it.
  if (descriptor == KSSL_DESC_INLINE_NUM && args != nullptr)
    snprintf(inlineNum, sizeof inlineNum, "%.8s%.34s=%lu", h != nullptr ? ", " : "",
             args[0].label != nullptr ? args[0].label : "", static_cast<unsigned long>(args[0].num));
  if (h != nullptr)
    KuvISSLTrc(level, "%.64s %.64s(kssl_hdl=%p%.64s)==%.64s\n", prefix, name, static_cast<void *>(h), inlineNum,
               errName);
  else
    KuvISSLTrc(level, "%.64s %.64s(%.64s)==%.64s\n", prefix, name, inlineNum, errName);
  if (descriptor != 0 && descriptor != KSSL_DESC_INLINE_NUM && args != nullptr) {
    int n = 0;
    // The descriptor holds 6-bit groups, lowest group first, one per argument. For example, g0 |
    // g1 << 6 traces args[0] with g0 and args[1] with g1. A zero group is skipped without using up
    // an argument, and the loop ends once no set bits remain.
    for (int32_t d = descriptor; d != 0; d >>= 6) {
      int group = d & 0x3f;
      if (group == 0)
        continue;
      TraceArg(level, rc, group, args[n++]);
    }
  }
  DpUnlock();
}

// Lines of 16 bytes: a 5-digit hex offset, the hex bytes with an extra gap after the eighth, then
// the printable characters with '.' for any byte outside 0x20..0x7e. For example, byte 0x41 shows
// as "41" and "A".
void KuvISSLHexDump(int level, const char *title, const void *data, size_t len) {
  if (ct_level < level)
    return;
  if (title == nullptr)
    title = "";
  if (data == nullptr || len == 0) {
    KuvISSLTrc(level, "  %.128s contains no data { &buf= %p, buf_len= %lu }\n", title, data,
               static_cast<unsigned long>(len));
    return;
  }
  static const char hex[] = "0123456789abcdef";
  const unsigned char *p = static_cast<const unsigned char *>(data);
  DpLock();
  KuvISSLTrc(level, "  HexDump of %.128s { &buf= %p, buf_len= %lu }\n", title, data, static_cast<unsigned long>(len));
  // Each line is at most about 80 characters, well inside the 128-byte buffer and the
  // 100-character print limit.
  for (size_t off = 0; off < len; off += 16) {
    char line[128];
    // The offset is written as at least 5 hex digits, so dumps up to 1 MiB keep their columns
    // aligned.
    int at = snprintf(line, sizeof line, "   %05lx: ", static_cast<unsigned long>(off));
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < len) {
        line[at++] = hex[p[off + i] >> 4];
        line[at++] = hex[p[off + i] & 15];
        line[at++] = ' ';
      } else {
        memcpy(line + at, "   ", 3);
        at += 3;
      }
      if (i == 7)
        line[at++] = ' ';
    }
    line[at++] = ' ';
    for (size_t i = 0; i < 16; ++i) {
      if (i % 8 == 0)
        line[at++] = ' ';
      unsigned char c = off + i < len ? p[off + i] : ' ';
      // Past the end of the data, both the hex and character columns are padded with blanks so
      // that trimming can remove them.
      line[at++] = off + i >= len ? ' ' : (c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '.');
    }
    // Trailing blanks are removed, so a short last line ends right after its last character.
    while (at > 0 && line[at - 1] == ' ')
      --at;
    line[at] = '\0';
    KuvISSLTrc(level, "%.100s\n", line);
  }
  DpUnlock();
}

// Writes base64 of data into out and reports the length through outLen, or 0 when the input is
// empty or the encoder fails. out must hold the computed capacity: 100 bytes give 136 characters,
// plus 136 / 64 + 1 = 3 for line breaks, so 139.
void KuvISSLb64enc(const unsigned char *data, size_t len, unsigned char lineBreaks, char *out, size_t *outLen) {
  size_t groups = (len + 2) / 3 * 4;
  size_t cap = groups + (lineBreaks ? groups / 64 + 1 : 0);
  unsigned int written = 0;
  // With line breaks on, a "\n" goes after each 64 encoded characters. The capacity passed is the
  // computed size, not the real size of out.
  if (len == 0 || haEncBase64SB(data, static_cast<unsigned int>(len), HA_CODEC_B64_A7, lineBreaks ? 64 : 0, "\n", out,
                                static_cast<unsigned int>(cap), &written) != HA_ENC_OK)
    written = 0;
  if (outLen != nullptr)
    *outLen = written;
}

// Writes the certificate as a PEM block between BEGIN and END CERTIFICATE lines, preceded by a
// title line, all under one lock so other threads' lines are not mixed into the block.
void KuvISSLDumpCert(int level, const char *title, const unsigned char *cert, size_t len) {
  if (ct_level < level)
    return;
  if (title == nullptr)
    title = "";
  if (cert == nullptr || len == 0) {
    KuvISSLTrc(level, " %.128s contains no data { &cert= %p, cert_len= %lu }\n", title,
               static_cast<const void *>(cert), static_cast<unsigned long>(len));
    return;
  }
  // Room for the base64 text, its line breaks, the head and the tail. For example, a 1000-byte
  // certificate gives 4004 / 3 = 1334, times 65 / 64 = 1354, plus 512 = 1866 bytes.
  size_t size = (len * 4 + 4) / 3 * 65 / 64 + 512;
  char *buf = static_cast<char *>(malloc(size));
  if (buf == nullptr) {
    KSSL_TRC_ERR("%.64s(): mallocU(%lu) failed!\n", "KuvISSLDumpCert", static_cast<unsigned long>(size));
    return;
  }
  static const char head[] = "\n-----BEGIN CERTIFICATE-----\n";
  static const char tail[] = "-----END CERTIFICATE-----\n";
  size_t at = sizeof head - 1;
  memcpy(buf, head, at);
  size_t n = 0;
  KuvISSLb64enc(cert, len, 1, buf + at, &n);
  at += n;
  memcpy(buf + at, tail, sizeof tail);
  at += sizeof tail - 1;
  DpLock();
  KuvISSLTrc(level, "Base64-Dump of %.128s (len=%lu bytes)\n", title, static_cast<unsigned long>(len));
  // Written in pieces that the trace's line buffer takes whole.
  size_t from = 0;
  // While at least 6144 bytes remain, each piece ends after the first newline found 6000 bytes or
  // more past its start, or at the end if there is none. A 13000-byte dump is therefore written as
  // about 6000, 6000 and 1000 bytes, each piece ending on a line boundary.
  while (at - from >= 6144) {
    const char *nl = static_cast<const char *>(memchr(buf + from + 6000, '\n', at - from - 6000));
    size_t end = nl != nullptr ? static_cast<size_t>(nl - buf) + 1 : at;
    KuvISSLTrc(level, "%.*s", static_cast<int>(end - from), buf + from);
    from = end;
  }
  if (from < at)
    KuvISSLTrc(level, "%.*s", static_cast<int>(at - from), buf + from);
  DpUnlock();
  free(buf);
}

// ---- socket line ------------------------------------------------------------------------

namespace {

// Formats a 16-byte address. IPv4-mapped addresses print as dotted quads, and addresses with 12
// leading zero bytes print as "::" plus a dotted quad. Anything else prints bracketed, with only
// the leading run of zero groups shortened, so 0:0:0:1:2:3:4:5 gives "[::1:2:3:4:5]".
void AddrText(const unsigned char *a, char *buf, size_t size) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char zero[12] = {};
  if (memcmp(a, mapped, 12) == 0) {
    snprintf(buf, size, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    return;
  }
  if (memcmp(a, zero, 12) == 0) {
    snprintf(buf, size, "::%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    return;
  }
  // Only a leading run of zero groups is left out.
  int first = 0;
  while (first < 8 && a[2 * first] == 0 && a[2 * first + 1] == 0)
    ++first;
  // A leading zero run starts with one ':' here, and the first group adds the second.
  size_t at = static_cast<size_t>(snprintf(buf, size, "[%s", first > 0 ? ":" : ""));
  // snprintf returns the length it wanted to write, so once the buffer is full at reaches size and
  // the loop stops without writing past the end.
  for (int g = first; g < 8 && at < size; ++g)
    at += static_cast<size_t>(
        snprintf(buf + at, size - at, "%s%x", g > first || first > 0 ? ":" : "", (a[2 * g] << 8) | a[2 * g + 1]));
  if (at < size)
    snprintf(buf + at, size - at, "]");
}

} // namespace

// Returns buf holding one line describing the connection, or null when there is no buffer, no
// handle, or neither an NI handle nor an SI socket. In those null cases a non-empty buffer still
// holds "<?bug?>".
char *KuvISSLGetSocketInfo(KSSL_HDL h, char *buf, size_t size) {
  if (buf == nullptr || size == 0)
    return nullptr;
  strcpy_sRFB(buf, size, "<?bug?>");
  if (h == nullptr || (h->ni_hdl == -1 && h->si_sock == nullptr))
    return nullptr;
  char kind[32];
  // When both are set, the NI handle is named in preference to the SI socket.
  if (h->ni_hdl != -1)
    snprintf(kind, sizeof kind, "NI-hdl %ld", static_cast<long>(h->ni_hdl));
  else
    snprintf(kind, sizeof kind, "SI-sock");
  // A Unix-domain socket is described only by its path; the address fields are not used.
  if (h->uds_path != nullptr) {
    snprintf(buf, size, "  SSL %.20s: unix domain socket=\"%.128s\"", kind, h->uds_path);
    return buf;
  }
  // The handle keeps client and server addresses by role, so for a server the local side is
  // server_addr and the peer is client_addr, and the other way round for clients.
  const bool server = h->role == KSSL_ROLE_SERVER;
  char local[64], peer[64];
  AddrText(server ? h->server_addr : h->client_addr, local, sizeof local);
  AddrText(server ? h->client_addr : h->server_addr, peer, sizeof peer);
  snprintf(buf, size, "  SSL %.20s: local=%.64s:%u  peer=%.64s:%u", kind, local,
           static_cast<unsigned>(server ? h->server_port : h->client_port), peer,
           static_cast<unsigned>(server ? h->client_port : h->server_port));
  return buf;
}

// Writes the socket line only when the level is enabled and a line could be built.
void KuvISSLTrcSocketInfo(int level, KSSL_HDL h) {
  char line[512];
  if (ct_level >= level && KuvISSLGetSocketInfo(h, line, sizeof line) != nullptr)
    KuvISSLTrc(level, "%.256s\n", line);
}

// ---- text helpers -----------------------------------------------------------------------

size_t kuvissl_append_stringU(char *buf, const char *text, size_t len) {
  // Copies len bytes of text (strlen when len is 0) to buf and terminates it, returning the count.
  // buf must have room for len + 1 bytes. A null text leaves buf empty and returns 0.
  if (buf == nullptr)
    return 0;
  if (text == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  if (len == 0)
    len = strlen(text);
  memcpy(buf, text, len);
  buf[len] = '\0';
  return len;
}

namespace {
// Shared body of the two copy functions. It takes text, else text2, else the literal "(Null)", and
// stores a malloc'ed, terminated copy in *place for the caller to free. Only the trace label in
// what differs between the callers.
int CopyString(const char *what, const char *caller, const char *text, const char *text2, size_t len, char **place,
               size_t *lenPlace) {
  const char *src = text != nullptr ? text : (text2 != nullptr ? text2 : "(Null)");
  // When both inputs are null, the given len is ignored so that exactly "(Null)" is copied.
  if (text == nullptr && text2 == nullptr)
    len = 0;
  if (len == 0)
    len = strlen(src);
  char *copy = static_cast<char *>(malloc(len + 1));
  if (copy == nullptr) {
    KSSL_TRC_ERR("%s(%lu) failed during %.64s()\n", what, static_cast<unsigned long>(len + 1),
                 caller != nullptr ? caller : "");
    return KSSLERR_OUT_OF_MEMORY;
  }
  memcpy(copy, src, len);
  copy[len] = '\0';
  *place = copy;
  if (lenPlace != nullptr)
    *lenPlace = len;
  return 0;
}
} // namespace

// A null place is rejected before any allocation; on failure *place is left unchanged.
int KuvISSLCopyString(const char *caller, const char *text, const char *text2, size_t len, char **place,
                      size_t *lenPlace) {
  return place == nullptr ? KSSLERR_FUNC_ARGS : CopyString("mallocU", caller, text, text2, len, place, lenPlace);
}

int KuvISSLCopyStringB7(const char *caller, const char *text, const char *text2, size_t len, char **place,
                        size_t *lenPlace) {
  return place == nullptr ? KSSLERR_FUNC_ARGS : CopyString("mallocR", caller, text, text2, len, place, lenPlace);
}

// Returns a malloc'ed copy of the first len bytes (the whole string when len is 0), or null for a
// null text or a failed allocation.
char *KuvISSLDupStringB7(const char *text, size_t len) {
  if (text == nullptr)
    return nullptr;
  if (len == 0)
    len = strlen(text);
  char *copy = static_cast<char *>(malloc(len + 1));
  if (copy != nullptr) {
    memcpy(copy, text, len);
    copy[len] = '\0';
  }
  return copy;
}

// Compares up to n characters without regard to case and returns the difference of the first
// differing lowercased bytes. It stops at a terminator both strings share. The same pointer,
// including two nulls, compares equal.
int KuvISSLstrncasecmp(const char *a, const char *b, size_t n) {
  if (a == b || n == 0)
    return 0;
  for (size_t i = 0; i < n; ++i) {
    int ca = tolower(static_cast<unsigned char>(a[i])), cb = tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb || ca == 0)
      return ca - cb;
  }
  return 0;
}

int KuvISSLstrncasecmpU(const char *a, const char *b, size_t n) { return KuvISSLstrncasecmp(a, b, n); }

// SIZE_MAX means only the terminators end the comparison, so both strings must be terminated.
int KuvISSLstrcasecmp(const char *a, const char *b) { return KuvISSLstrncasecmp(a, b, SIZE_MAX); }

// ---- profile parameters -----------------------------------------------------------------

namespace {

// Default lookup: fetches the raw value of the full parameter name and always reports the origin
// "[---]".
const char *ProfileLookup(const char *fullName, const char **origin) {
  void *value = nullptr;
  kuvgfparam(fullName, &value, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
             nullptr, nullptr);
  *origin = "[---]";
  return static_cast<const char *>(value);
}

// Per-thread storage for trimmed values. A value returned by TrimValue, or through raw by
// KuvISSL_KuvGParam, stays valid only until the next lookup on the same thread.
thread_local char paramValue[KSSL_PARAM_VALUE_MAX + 1];

bool IsPadding(const char *s) {
  // strncmp stops at the end of a value shorter than the mark.
  return *s == ' ' || *s == '\t' || strncmp(s, "\xEF\xBB\xBF", 3) == 0;
}

// The value without leading and trailing blanks, tabs and byte-order marks,
// cut to its longest length.
const char *TrimValue(const char *fullName, const char *value) {
  // Leading blanks and tabs advance by one byte, byte-order marks by three, in any mix.
  while (*value != '\0' && IsPadding(value))
    value += *value == ' ' || *value == '\t' ? 1 : 3;
  size_t len = strlen(value);
  // Trailing blanks, tabs and byte-order marks are removed in any mix. A value made only of
  // padding ends as empty and is then treated as an empty parameter.
  for (;;) {
    if (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t'))
      --len;
    else if (len >= 3 && memcmp(value + len - 3, "\xEF\xBB\xBF", 3) == 0)
      len -= 3;
    else
      break;
  }
  // Values longer than KSSL_PARAM_VALUE_MAX are cut with a level-1 warning rather than rejected.
  if (len > KSSL_PARAM_VALUE_MAX) {
    KuvISSLTrc(1, "*** WARNING => Parameter \"%.128s\" exceeds %d chars, truncating it\n", fullName,
               KSSL_PARAM_VALUE_MAX);
    len = KSSL_PARAM_VALUE_MAX;
  }
  memcpy(paramValue, value, len);
  paramValue[len] = '\0';
  return paramValue;
}

// True when the value starts with 1, X, Y, y, T or t, or with "on" in any case. For example, "yes"
// and "On" are true, while "x", "0" and "Off" are false.
bool FlagValue(const char *v) {
  return (v[0] != '\0' && strchr("1XYyTt", v[0]) != nullptr) || strncasecmp(v, "ON", 2) == 0;
}

} // namespace

// Replaceable lookup function, so profile values can come from somewhere other than ProfileLookup.
KSSL_PARAM_LOOKUP_FN kssl_param_lookup = ProfileLookup;

// Looks up "prefix/name" (or name alone) and fills whichever outputs are non-null: raw text, one
// or two strdup'ed copies the caller must free, the decimal number, the flag, and a changed mark.
// All outputs are reset first, so a missing optional parameter returns 0 with the outputs at null,
// -1 or 0.
int KuvISSL_KuvGParam(const char *prefix, const char *name, int required, int quiet, const char **raw,
                      char **copy, char **copy2, int32_t *number, unsigned char *flag, unsigned char *changed) {
  // Lines written before initialization are marked with "= " instead of two blanks.
  const char *linePrefix = kssl_is_initialized ? "  " : "= ";
  char fullName[200];
  if (prefix != nullptr)
    snprintf(fullName, sizeof fullName, "%.32s/%.128s", prefix, name != nullptr ? name : "");
  else
    snprintf(fullName, sizeof fullName, "%.128s", name != nullptr ? name : "");
  if (raw != nullptr)
    *raw = nullptr;
  if (copy != nullptr)
    *copy = nullptr;
  if (copy2 != nullptr)
    *copy2 = nullptr;
  if (number != nullptr)
    *number = -1;
  if (flag != nullptr)
    *flag = 0;
  if (changed != nullptr)
    *changed = 0;
  const char *origin = "[---]";
  const char *value = kssl_param_lookup(fullName, &origin);
  if (value != nullptr)
    value = TrimValue(fullName, value);
  // A missing parameter and one that is empty after trimming are treated alike; only the trace
  // word differs.
  if (value == nullptr || value[0] == '\0') {
    const char *what = value == nullptr ? "undefined" : "empty";
    if (!required) {
      if (!quiet)
        KuvISSLTrc(3, "%.16s Optional Parameter %.128s %.16s\n", linePrefix, fullName, what);
      return 0;
    }
    KuvISSLTrc(1, "*** ERROR =>  REQUIRED Parameter %.128s %.16s!\n", fullName,
               value == nullptr ? "MISSING" : "EMPTY");
    return KSSLERR_KUVPARAM_MISSING;
  }
  if (!quiet)
    KuvISSLTrc(2, "%s%s %.128s=%.*s\n", linePrefix, origin, fullName, KSSL_PARAM_VALUE_MAX, value);
  // If the second copy fails, the first copy is freed, so on an out-of-memory return the caller
  // owns nothing.
  if (copy != nullptr && (*copy = strdup(value)) == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  if (copy2 != nullptr && (*copy2 = strdup(value)) == nullptr) {
    if (copy != nullptr) {
      free(*copy);
      *copy = nullptr;
    }
    return KSSLERR_OUT_OF_MEMORY;
  }
  if (raw != nullptr)
    *raw = value;
  // strtol in base 10 stops at the first non-digit, so "12ab" gives 12 and "abc" gives 0.
  if (number != nullptr)
    *number = static_cast<int32_t>(strtol(value, nullptr, 10));
  if (flag != nullptr)
    *flag = FlagValue(value) ? 1 : 0;
  // changed is set whenever a non-empty value was found, whether or not it differs from an earlier
  // one.
  if (changed != nullptr)
    *changed = 1;
  return 0;
}

// Folds every non-zero result of ComposeDsSpec into -1.
int KuvISSLComposeDsSpec(const char *dir, const char *name, char *buf, int32_t size) {
  return ComposeDsSpec(dir, name, nullptr, buf, size) == 0 ? 0 : -1;
}

// Chooses the file name as the caller's name, else profile parameter "ssl/<param>", else
// defaultName. It puts dir in front unless the name is kept as given, and hands out up to two
// strdup'ed copies for the caller to free. An empty result leaves both outputs null and still
// returns 0.
int KuvISSLComposeFilename(const char *name, const char *param, const char *defaultName, const char *dir,
                           char **out1, char **out2) {
  static const char func[] = "KuvISSLComposeFilename";
  if (out1 != nullptr)
    *out1 = nullptr;
  if (out2 != nullptr)
    *out2 = nullptr;
  enum { GIVEN, PROFILE, DEFAULT } source = GIVEN;
  char *fromProfile = nullptr;
  if (name == nullptr || name[0] == '\0') {
    name = nullptr;
    if (param != nullptr && kssl_use_profile) {
      // The profile parameter is required only when there is no default to fall back on; a missing
      // required parameter returns KSSLERR_KUVPARAM_MISSING.
      int rc = KuvISSL_KuvGParam("ssl", param, defaultName == nullptr, 1, nullptr, &fromProfile, nullptr, nullptr,
                                 nullptr, nullptr);
      if (rc != 0)
        return rc;
      if (fromProfile != nullptr) {
        name = fromProfile;
        source = PROFILE;
      }
    }
    if (name == nullptr) {
      name = defaultName != nullptr ? defaultName : "";
      source = DEFAULT;
    }
  }
  char path[KSSL_PATH_MAX];
  const char *result = name;
  const size_t nameLen = strlen(name);
  // The name is used as given when it contains '/', starts with "#_MemPSE_#", or has a ':' at
  // index 2 or later; a ':' at index 1 alone does not keep it.
  const bool keep = strchr(name, '/') != nullptr || strncmp(name, "#_MemPSE_#", 10) == 0 ||
                    (nameLen >= 2 && strchr(name + 2, ':') != nullptr);
  // A directory is added only for a non-empty name and a non-empty dir. A combination that does
  // not fit in KSSL_PATH_MAX fails with KSSLERR_FILENAME_TRUNCATED.
  if (!keep && dir != nullptr && dir[0] != '\0' && nameLen > 0) {
    if (KuvISSLComposeDsSpec(dir, name, path, sizeof path) != 0) {
      KSSL_TRC_ERR("%.64s(): len(path)=%d + len(filename)=%d  max=%d\n", func, static_cast<int>(strlen(dir)),
                   static_cast<int>(nameLen), KSSL_PATH_MAX);
      free(fromProfile);
      return KSSLERR_FILENAME_TRUNCATED;
    }
    result = path;
  }
  int rc = 0;
  if (result[0] != '\0') {
    char *c1 = nullptr, *c2 = nullptr;
    // The second strdup runs only after the first succeeded, so freeing c1 is enough to release
    // everything on failure.
    if ((out1 != nullptr && (c1 = strdup(result)) == nullptr) || (out2 != nullptr && (c2 = strdup(result)) == nullptr)) {
      free(c1);
      rc = KSSLERR_OUT_OF_MEMORY;
    } else {
      if (out1 != nullptr)
        *out1 = c1;
      if (out2 != nullptr)
        *out2 = c2;
    }
  }
  // Profile-derived names are traced at level 1, defaults and given names at level 2.
  if (rc == 0) {
    const char *p = param != nullptr ? param : "";
    if (source == PROFILE)
      KuvISSLTrc(1, "%s      resulting Filename = \"%.256s\"\n", kssl_is_initialized ? "  " : "= ", result);
    else if (source == DEFAULT)
      KuvISSLTrc(2, "  %.64s(%.64s): using default \"%.256s\"\n", func, p, result);
    else
      KuvISSLTrc(2, "  %.64s(%.64s): Filename = \"%.256s\"\n", func, p, result);
  }
  free(fromProfile);
  return rc;
}

// ---- cache settings ---------------------------------------------------------------------

int KuvISSLVerifyCTXCacheParams(KSSL_ROLE_T role, int32_t *size, int32_t *lifetime) {
  const bool server = role == KSSL_ROLE_SERVER;
  // A zero size or a zero lifetime turns the cache off: both are set to 0. Both pointers must be
  // valid.
  if (*size == 0 || *lifetime == 0) {
    *size = 0;
    *lifetime = 0;
    return 0;
  }
  // A negative lifetime takes the role's configured default unchanged. An explicit lifetime is
  // clamped into the range from KSSL_CACHE_LIFETIME_MIN to KSSL_CACHE_LIFETIME_MAX.
  if (*lifetime < 0)
    *lifetime = server ? kssl_server_cache_lifetime : kssl_client_cache_lifetime;
  else if (*lifetime < KSSL_CACHE_LIFETIME_MIN)
    *lifetime = KSSL_CACHE_LIFETIME_MIN;
  else if (*lifetime > KSSL_CACHE_LIFETIME_MAX)
    *lifetime = KSSL_CACHE_LIFETIME_MAX;
  // A negative size takes the role's configured default. An explicit size is only capped at the
  // role's maximum, with no lower bound. The function returns 0 in every case.
  const int32_t cap = server ? KSSL_SERVER_CACHE_SIZE_MAX : KSSL_CLIENT_CACHE_SIZE_MAX;
  if (*size < 0)
    *size = server ? kssl_server_cache_size : kssl_client_cache_size;
  else if (*size > cap)
    *size = cap;
  return 0;
}
