// Gateway wire format: connect request and answer, header versions and
// trailer widening.
#include "krn/si/gw/gwxx.h"

#include <stdio.h>
#include <string.h>

#include "base/kuvparam/kuvpar0.h"
#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"
#include "krn/kuvutil/utilxx.h"
#include "krn/rscp/rscpsc2.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/gw/gwxxni.h"
#include "krn/si/gw/gwxxtext.h"
#include "krn/si/perf/pfclock.h"

namespace {

// Header length per version, indexed by the version byte itself; slot 0 is unused, so GwHdrLen2(4)
// gives 138 and GwHdrLen2(6) gives 80, which equals APPC_HDR_LN.
const int hdr_len[] = {0, 76, 100, 100, 138, 78, 80};

// First n characters of a local text, blank-padded to n bytes; texts are
// 7-bit on the wire, anything else goes out as '?'.
void put_text(unsigned char *dst, const KUV_UC *src, size_t n) {
  // The blanks go in first, so a null or short source still leaves exactly n blank-padded bytes;
  // no terminator is written.
  memset(dst, ' ', n);
  if (src == nullptr) return;
  // Copies until the first NUL or n characters, whichever comes first: "ab" with n = 4 gives 'a',
  // 'b', ' ', ' '.
  for (size_t i = 0; i < n && src[i] != 0; i++) {
    unsigned char c = (unsigned char)src[i];
    dst[i] = c < 0x80 ? c : '?';
  }
}

// A version is rejected when it is APPC_HDR_INVALID_VERSION or lies outside 1 to 6, where
// GwHdrLen2 gives 0. Callers then leave the header untouched.
bool versions_valid(const char *caller, int from, int to) {
  if (from == APPC_HDR_INVALID_VERSION || to == APPC_HDR_INVALID_VERSION || GwHdrLen2(from) == 0 ||
      GwHdrLen2(to) == 0) {
    CpicTrc(1, "%s: invalid version: appc_hdr->version=%d, target_version=%d\n", caller, from, to);
    return false;
  }
  return true;
}

// Current trailer length for a request type. SET_TP_NAME, SET_PARTNER_LU_NAME and the two send
// types have short trailers; every other type gets the full 373 bytes.
int params_ln_for_type(unsigned char type) {
  switch (type) {
    case SET_TP_NAME:
      return GW_KUV_PARAMS_TP_LN;
    case SET_PARTNER_LU_NAME:
      return GW_KUV_PARAMS_LU_LN;
    case KUV_SEND:
    case AKUV_SEND:
      return GW_KUV_PARAMS_SEND_LN;
    default:
      return GW_KUV_PARAMS3_LN;
  }
}

// Traces length bytes as hex, 16 per line, each line led by its decimal offset.
void hex_dump(const char *title, const unsigned char *data, int length) {
  CpicTrc(2, "%s (%d bytes)\n", title, length);
  char line[16 * 3 + 1];
  for (int off = 0; off < length; off += 16) {
    int n = length - off < 16 ? length - off : 16;
    // Size 4 takes "XX " plus a NUL, so the line ends after the last byte written. A short final
    // row is not followed by hex left from the row before.
    for (int i = 0; i < n; i++) snprintf(line + 3 * i, 4, "%02X ", data[off + i]);
    CpicTrc(2, "%05d  %s\n", off, line);
  }
}

}  // namespace

// The range check must come first, because the table holds only indexes 0 to 6.
int GwHdrLen2(int version) {
  if (version < 1 || version > 6) return 0;
  return hdr_len[version];
}

int GwHdrLen(const APPCHDR6 *header) { return header == nullptr ? 0 : GwHdrLen2(header->version); }

// Expects APPC_HDR_SPARE bytes in front of the header. The header's end stays fixed, so the data
// behind it does not move, and its start shifts by old_len - new_len. Only byte 0 is rewritten;
// other bytes keep their offset from the header start. Example: version 6 (80) to 4 (138) starts
// 58 bytes earlier, zeroes the last 58 header bytes and adds 58 to *total.
APPCHDR6 *GwOutCheck(APPCHDR6 *header, unsigned char target, int *total) {
  if (header == nullptr || header->version == target) return header;
  // With an invalid version the header comes back unchanged and *total is left alone.
  if (!versions_valid("GwOutCheck", header->version, target)) return header;
  int old_len = GwHdrLen2(header->version), new_len = GwHdrLen2(target);
  unsigned char *start = reinterpret_cast<unsigned char *>(header);
  // When shrinking, moved lies after start, and copying the first new_len bytes drops the old
  // header's tail.
  unsigned char *moved = start + old_len - new_len;
  if (new_len < old_len) {
    memmove(moved, start, (size_t)new_len);
  } else {
    memmove(moved, start, (size_t)old_len);
    memset(moved + old_len, 0, (size_t)(new_len - old_len));
  }
  moved[0] = target;
  if (total != nullptr) *total += new_len - old_len;
  return reinterpret_cast<APPCHDR6 *>(moved);
}

// Unlike GwOutCheck, the header start stays fixed and everything behind the header moves. Null
// pointers give -1; the same version or an invalid one gives 0 with nothing changed.
int GwOutCheck2(APPCHDR6 *header, unsigned char target, int *total, int size) {
  if (header == nullptr || total == nullptr) return -1;
  if (header->version == target) return 0;
  if (!versions_valid("GwOutCheck2", header->version, target)) return 0;
  int old_len = GwHdrLen2(header->version), new_len = GwHdrLen2(target);
  // Example: *total 200 with version 6 (80) to 4 (138) needs 200 - 80 + 138 = 258 bytes, so a
  // 256-byte buffer gives -1.
  if (*total < old_len || *total - old_len + new_len > size) return -1;
  unsigned char *start = reinterpret_cast<unsigned char *>(header);
  // Moves the payload, *total - old_len bytes. When shrinking, this overwrites the old header's
  // last bytes.
  memmove(start + new_len, start + old_len, (size_t)(*total - old_len));
  if (new_len > old_len) memset(start + old_len, 0, (size_t)(new_len - old_len));
  start[0] = target;
  *total += new_len - old_len;
  return 0;
}

// params_ln is big-endian. A sender that leaves it at 0 gets a length derived from its flags.
int Get_Received_kuv_params_ln(const APPCHDR6 *header) {
  int len = (int)KuvGetBe16(header->params_ln);
  if (len == 0) {
    // For INIT requests the checks run in a fixed order: a distributed trace gives 340 and beats
    // extended init options (295), then a long host address without a long LU name (124); anything
    // else is 268.
    if (header->req_type == INITIALIZE_CONVERSATION || header->req_type == KUV_INIT) {
      if (header->info3 & GW_DIST_TRACE)
        len = 340;
      else if (header->info3 & GW_EXTENDED_INIT_OPTIONS)
        len = 295;
      else if ((header->info2 & WITH_LONG_HOSTADDR) && !(header->info2 & WITH_LONG_LU_NAME))
        len = 124;
      else
        len = 268;
    } else {
      len = params_ln_for_type(header->req_type);
    }
  }
  CpicTrc(3, "Get_Received_kuv_params_ln: %s kuv_params_len = %d\n", GwRequestStr(header->req_type), len);
  return len;
}

// Only a header flagged WITH_GW_KUV_PARAMS_HDR has a trailer. This gives its current length, not
// the one it was received with.
int Get_Kuvparam_length(const APPCHDR6 *header) {
  if (!(header->info & WITH_GW_KUV_PARAMS_HDR)) return 0;
  return params_ln_for_type(header->req_type);
}

int GwGetKuvParamsLength(const APPCHDR6 *header) {
  return (header->info & WITH_GW_KUV_PARAMS_HDR) ? Get_Received_kuv_params_ln(header) : 0;
}

// The trailer is taken to be the last bytes of the message. On success *params_ln gets its length
// after widening, or 0 when there is none.
int GwCheckReceivedKuvParams(APPCHDR6 *header, int *total, int *params_ln, int size) {
  if (header == nullptr || total == nullptr) return -1;
  // A message that is only the 80-byte header has no trailer, so there is nothing to check.
  if (*total == APPC_HDR_LN) {
    if (params_ln != nullptr) *params_ln = 0;
    return 0;
  }
  int received = Get_Received_kuv_params_ln(header);
  int current = params_ln_for_type(header->req_type);
  // The trailer must fit in what follows the 80-byte header, else -1 with nothing changed.
  if (received > *total - APPC_HDR_LN) return -1;
  // A trailer already at or above the current length is left as it is.
  if (received >= current) {
    if (params_ln != nullptr) *params_ln = received;
    return 0;
  }
  int grow = current - received;
  if (*total + grow > size) return -1;
  // Example: an INIT with params_ln 0 and no flags gives 268 against the current 373, so grow is
  // 105. The old bytes move up by 105 and 105 zero bytes go in front of them, which puts the old
  // trailer at the current trailer's tail.
  unsigned char *trailer = reinterpret_cast<unsigned char *>(header) + *total - received;
  memmove(trailer + grow, trailer, (size_t)received);
  memset(trailer, 0, (size_t)grow);
  CpicTrc(2, "GwCheckReceivedKuvParams: expand received kuv_params hdr (%u -> %u bytes)\n", (unsigned)received,
          (unsigned)current);
  *total += grow;
  // Writes the new length into the header, so later reads of params_ln agree with the widened
  // trailer.
  KuvPutBe16(header->params_ln, (unsigned)current);
  if (params_ln != nullptr) *params_ln = current;
  return 0;
}

int GwIGenConnBuffer(unsigned char type, int version, const KUV_UC *own_host, const NI_NODEADDR *own_addr,
                     const KUV_UC *own_program, const char *caller, int16_t value16, const KUV_UC *code_page,
                     unsigned char *buffer) {
  // Only version 3 gives the 136-byte form; any other value gives the 64-byte version 2 form.
  // buffer must hold len bytes.
  int len = version == 3 ? APPC_CONN_LN_V3 : APPC_CONN_LN_V2;
  memset(buffer, 0, (size_t)len);
  buffer[CONN_OFF_VERSION] = (unsigned char)(version == 3 ? 3 : 2);
  buffer[CONN_OFF_TYPE] = type;
  if (own_addr != nullptr) {
    // An address that is not IPv4 leaves the 4 bytes zero.
    uint32_t ipv4 = NiIIsIPv4Addr(own_addr) ? NiTransNodeToIPv4(*own_addr) : 0;
    memcpy(buffer + CONN_OFF_IPV4, &ipv4, 4);  // already in network order
  }
  // The program name goes in twice: 10 characters at offset 10 and 8 characters at offset 38.
  put_text(buffer + CONN_OFF_PROG, own_program, 10);
  // With no code page, or an empty one, "1100" is sent.
  if (code_page != nullptr && code_page[0] != 0)
    put_text(buffer + CONN_OFF_CODEPAGE, code_page, 4);
  else
    memcpy(buffer + CONN_OFF_CODEPAGE, "1100", 4);
  buffer[CONN_OFF_ACCEPT2] = GW_CLIENT_ACCEPT2;
  put_text(buffer + CONN_OFF_HOST8, own_host, 8);
  put_text(buffer + CONN_OFF_PROG8, own_program, 8);
  // Copied raw, not padded, so a non-null caller must have 8 readable bytes.
  if (caller != nullptr)
    memcpy(buffer + CONN_OFF_CALLER, caller, 8);
  else
    memset(buffer + CONN_OFF_CALLER, ' ', 8);
  buffer[CONN_OFF_HDRVERS] = APPC_HDR_VERSION;
  buffer[CONN_OFF_ACCEPT] = GW_CLIENT_ACCEPT;
  // Sent as big-endian 16 bits; the -1 that GwGenConnBuffer passes becomes 0xFFFF.
  KuvPutBe16(buffer + CONN_OFF_VALUE16, (unsigned)(uint16_t)value16);
  // Only the 136-byte form carries the full node address, 16 bytes from offset 58.
  if (len == APPC_CONN_LN_V3 && own_addr != nullptr) memcpy(buffer + CONN_OFF_NODEADDR, own_addr->addr, 16);
  return len;
}

// Returns 0, not the request length, and writes nothing for a null buffer. It always sends blanks
// for the caller and -1 for value16.
int GwGenConnBuffer(unsigned char type, int version, const KUV_UC *own_host, const NI_NODEADDR *own_addr,
                    const KUV_UC *own_program, const KUV_UC *code_page, unsigned char *buffer) {
  if (buffer == nullptr) return 0;
  GwIGenConnBuffer(type, version, own_host, own_addr, own_program, nullptr, -1, code_page, buffer);
  return 0;
}

int GwIConnCheckAnsw(const unsigned char *answer, int length, int version, unsigned char *hdr_version,
                     unsigned char *accept, unsigned char *accept2, int *echo, int *zpc, char *code_page) {
  static const char *const fn = "GwIConnCheckAnsw";
  // Version 2 expects a 64-byte answer; any other version expects 136.
  int expected = version == 2 ? APPC_CONN_LN_V2 : APPC_CONN_LN_V3;
  if (answer == nullptr || length < expected) {
    CpicTrcErr(__FILE__, __LINE__, "%s: incomplete answer from gateway (data_ln=%d < appc_conn_ln=%d)\n", fn,
               length, expected);
    if (answer != nullptr && length > 0) hex_dump("Incomplete answer", answer, length);
    return INVALID_LEN;
  }
  // The gateway's return code is a big-endian 32-bit value at 58 or 130. The byte right after it
  // (62 or 134) is the echo flag read below.
  int rc_off = expected == APPC_CONN_LN_V2 ? 58 : 130;
  int32_t gw_rc = (int32_t)KuvGetBe32(answer + rc_off);
  if (gw_rc != 0) {
    CpicTrc(1, "%s: received error code %d (%s) from gateway\n", fn, (int)gw_rc, CpicErrDescr(gw_rc));
    // Bytes beyond the fixed answer carry the gateway's error information. The trace records
    // whether ErrCpNetToInt took it.
    if (length > expected) {
      int rc = ErrCpNetToInt(reinterpret_cast<const char *>(answer + expected), (unsigned)(length - expected));
      CpicTrc(2, "%s: error information of the gateway (%d bytes): %s\n", fn, length - expected,
              rc == 0 ? "taken" : "not taken");
    }
    return gw_rc;
  }
  unsigned char acc = answer[CONN_OFF_ACCEPT], acc2 = answer[CONN_OFF_ACCEPT2];
  char text[GW_ACCEPT_INFO_TEXT_LEN + 1], text2[GW_ACCEPT_INFO2_TEXT_LEN + 1];
  CpicTrc(2, "%s: rem appchdr version: %d\n", fn, answer[CONN_OFF_HDRVERS]);
  CpicTrc(2, "%s: rem accept_info: 0x%X (%s)\n", fn, acc, GwGetAcceptInfo(acc, text));
  CpicTrc(2, "%s: rem accept_info2: 0x%X (%s)\n", fn, acc2, GwGetAcceptInfo2(acc2, text2));
  if (hdr_version != nullptr) *hdr_version = answer[CONN_OFF_HDRVERS];
  if (accept != nullptr) *accept = acc;
  if (accept2 != nullptr) *accept2 = acc2;
  if (code_page != nullptr) {
    // The code page is copied only when the gateway flags it in the accept byte; otherwise 4 zero
    // bytes go out.
    if (acc & GW_ACCEPT_CODE_PAGE)
      memcpy(code_page, answer + CONN_OFF_CODEPAGE, 4);
    else
      memset(code_page, 0, 4);
    CpicTrc(2, "%s: rem code page: >%.*s<\n", fn, 4, code_page);
  }
  if (echo != nullptr) *echo = answer[rc_off + 4] != 0 ? 1 : 0;
  // This only ever sets *zpc to 1, never clears it, so GwIConnect sets it to 0 beforehand.
  if ((acc & GW_ACCEPT_ZPC) && zpc != nullptr) {
    *zpc = 1;
    CpicTrc(2, "%s: found GW_ACCEPT_ZPC\n", fn);
  }
  return 0;
}

int GwIAsyncCheckAnsw(const unsigned char *answer, int length, int version, unsigned char *hdr_version,
                      unsigned char *accept, unsigned char *accept2, int *echo, int *zpc, char *code_page) {
  // Same check as the connect answer, with every argument passed through.
  return GwIConnCheckAnsw(answer, length, version, hdr_version, accept, accept2, echo, zpc, code_page);
}

int GwGetService(KUV_UC *buffer, int size) {
  // The 8-byte buffer and name[7] = 0 keep at most two characters of what kuvsystem writes after
  // the "kuvgw" prefix.
  char name[8] = "kuvgw";
  kuvsystem(name + 5);
  name[7] = 0;
  // The name with its NUL must fit: a 7-character name needs size 8 or more.
  if (buffer == nullptr || (int)strlen(name) >= size) {
    CpicTrcErr(__FILE__, __LINE__, "%s: gw_service (%s) too long (%d)\n", "GwGetService", name, size);
    return GW_SERVICE_UNKNOWN;
  }
  memcpy(buffer, name, strlen(name) + 1);
  CpicTrc(2, "%s: gw_service: %s\n", "GwGetService", buffer);
  return 0;
}

char *KUV_CMPRCONVID(const char *conv_id, char *buffer) {
  // Used when buffer is null; each thread has its own copy, so a later call on the same thread
  // overwrites the text.
  static thread_local char own[9];
  char *out = buffer != nullptr ? buffer : own;
  if (conv_id == nullptr) {
    out[0] = 0;
    return out;
  }
  // Always reads 8 bytes; bytes outside printable ASCII (0x20 to 0x7E) become '?'.
  for (int i = 0; i < 8; i++) {
    unsigned char c = (unsigned char)conv_id[i];
    out[i] = c >= 0x20 && c < 0x7F ? (char)c : '?';
  }
  out[8] = 0;
  return out;
}

// ---- connect handshake ------------------------------------------------------------------

namespace {

// The built-in transport wraps GwConnect and the other Gw calls and ignores the slot argument.
int GwIntConnect(const char *host, const char *service, int timeout_ms, NI_HDL *handle, int protocol, int) {
  return GwConnect(host, service, timeout_ms, handle, protocol);
}
int GwIntWrite(NI_HDL handle, const void *buffer, int length, int timeout_ms, int *written, int) {
  return GwWrite(handle, buffer, length, timeout_ms, written);
}
int GwIntRead(NI_HDL handle, void *buffer, int length, int timeout_ms, int *read, int) {
  return GwRead(handle, buffer, length, timeout_ms, read);
}
void GwIntClose(NI_HDL handle, int) { GwClose(handle); }

// Names shown in traces and error information. GwSetFptr replaces them along with the functions.
const char *connect_name = "GwConnect";
const char *write_name = "GwWrite";
const char *read_name = "GwRead";
const char *close_name = "GwClose";

// Maps the NI connect codes -3, -2 and -10 to gateway codes; any other code becomes GW_NI_ERROR.
int map_connect_rc(int rc) {
  switch (rc) {
    case -3:
      return GW_SERVICE_UNKNOWN;
    case -2:
      return GW_HOST_UNKNOWN;
    case -10:
      return GW_CONNECT_FAILED;
    default:
      return GW_NI_ERROR;
  }
}

}  // namespace

GW_CONNECT_FPTR GwConnectFptr = GwIntConnect;
GW_WRITE_FPTR GwWriteFptr = GwIntWrite;
GW_READ_FPTR GwReadFptr = GwIntRead;
GW_CLOSE_FPTR GwCloseFptr = GwIntClose;

// Each function is replaced only when both it and its name are non-null; other entries keep their
// current values. Each replacement traces the old name, the new name and the address.
void GwSetFptr(GW_CONNECT_FPTR connect, const char *cname, GW_WRITE_FPTR write, const char *wname,
               GW_READ_FPTR read, const char *rname, GW_CLOSE_FPTR close, const char *clname) {
  if (connect != nullptr && cname != nullptr) {
    CpicTrc(2, "%s: %s -> %s (%p)\n", "GwSetFptr", connect_name, cname, (void *)connect);
    GwConnectFptr = connect, connect_name = cname;
  }
  if (write != nullptr && wname != nullptr) {
    CpicTrc(2, "%s: %s -> %s (%p)\n", "GwSetFptr", write_name, wname, (void *)write);
    GwWriteFptr = write, write_name = wname;
  }
  if (read != nullptr && rname != nullptr) {
    CpicTrc(2, "%s: %s -> %s (%p)\n", "GwSetFptr", read_name, rname, (void *)read);
    GwReadFptr = read, read_name = rname;
  }
  if (close != nullptr && clname != nullptr) {
    CpicTrc(2, "%s: %s -> %s (%p)\n", "GwSetFptr", close_name, clname, (void *)close);
    GwCloseFptr = close, close_name = clname;
  }
}

int GwIConnect(unsigned char type, const char *gw_host, const NI_NODEADDR *gw_addr, const char *gw_service,
               const KUV_UC *own_host, const NI_NODEADDR *own_addr, const KUV_UC *own_program, const char *caller,
               NI_HDL *handle, NI_HDL *handle2, int protocol, unsigned char *hdr_version, unsigned int *elapsed_us,
               unsigned char *accept, unsigned char *accept2, int timeout_ms, int *zpc, int16_t value16,
               const KUV_UC *code_page, char *gw_code_page, int slot) {
  static const char *const fn = "GwIConnect";
  // Both handles are set to -1 at the start, so every early return leaves them at -1.
  if (handle != nullptr) *handle = -1;
  if (handle2 != nullptr) *handle2 = -1;
  if (elapsed_us != nullptr) *elapsed_us = 0;
  char host_text[NI_MAX_HOSTNAME_LEN + 1];
  const char *host = gw_host;
  // Without a host name the gateway address is turned into text, and without either there is
  // nothing to connect to.
  if (host == nullptr || host[0] == 0) {
    if (gw_addr == nullptr) return GW_HOST_UNKNOWN;
    if (NiAddrToStr(gw_addr, host_text, sizeof host_text, 0) != 0) return 498;  // C_NIADDRTOHOST
    host = host_text;
  }
  const char *service = gw_service != nullptr ? gw_service : "";
  CpicTrc(2, "%s: connect to gateway %s / %s (timeout=%d)\n", fn, host, service, timeout_ms);

  NI_HDL h = -1;
  int rc = GwConnectFptr(host, service, timeout_ms, &h, protocol, slot);
  if (rc != 0) {
    // NiErrSet is called only while the built-in connect is in use.
    if (GwConnectFptr == GwIntConnect) NiErrSet(rc);
    CpicTrcErr(__FILE__, __LINE__, "%s: %s to %s / %s failed (rc=%d)\n", fn, connect_name, host, service, rc);
    // A connect still pending (time-out 0) hands out its handle: the
    // exchange cannot run on it, and nobody else would close it.
    if (rc == NIECONN_PENDING && h >= 0) GwCloseFptr(h, slot);
    return map_connect_rc(rc);
  }
  if (h < 0) {
    CpicTrcErr(__FILE__, __LINE__, "%s: bad handle %d\n", fn, (int)h);
    return BAD_NI_HANDLE;
  }
  // Cleared here because GwIConnCheckAnsw only ever sets it.
  if (zpc != nullptr) *zpc = 0;
  NI_NODEADDR me;
  memset(&me, 0, sizeof me);
  if (own_addr != nullptr) me = *own_addr;
  // The local address of the socket is looked up only for the built-in transport. Otherwise me
  // keeps own_addr, or zeros when own_addr is null.
  if (GwConnectFptr == GwIntConnect && GwHdlGetName(h, &me, nullptr) != 0)
    CpicTrc(1, "%s: no local address of hdl %d\n", fn, (int)h);

  // For each failure after the connect: record the NI error, the failing call and the module, add
  // the time-out when it was one, close the handle, and return the given code.
  auto fail = [&](int code, int ni_rc, const char *call) {
    NiErrSet(ni_rc);
    ErrReplace(ERR_FLD_SYSCALL, call);
    ErrReplace(ERR_FLD_MODULE, GW_MODULE);
    if (ni_rc == NIETIMEOUT) ErrReplace(ERR_FLD_DETAIL, "timeout %d msecs", timeout_ms);
    CpicTrcErr(__FILE__, __LINE__, "%s: %s to %s / %s failed, (%s)\n", fn, call, host, service, NiErrStr(ni_rc));
    GwCloseFptr(h, slot);
    return code;
  };

  unsigned char request[APPC_CONN_LN_V3];
  // The request version follows the local address: 64 bytes for IPv4, otherwise the 136-byte form
  // carrying the full node address.
  int version = NiIIsIPv4Addr(&me) ? 2 : 3;
  int len = GwIGenConnBuffer(type, version, own_host, &me, own_program, caller, value16, code_page, request);
  // The clock is read only when the caller asks for the elapsed time.
  uint32_t start = elapsed_us != nullptr ? PfStatisticClock() : 0;
  int done = 0;
  rc = GwWriteFptr(h, request, len, timeout_ms, &done, slot);
  if (rc != 0) return fail(NI_WRITE_FAILED, rc, write_name);

  unsigned char answer[APPC_CONN_ANSW_MAX];
  int got = 0;
  // One read of at most APPC_CONN_ANSW_MAX bytes is taken as the whole answer.
  rc = GwReadFptr(h, answer, sizeof answer, timeout_ms, &got, slot);
  if (rc != 0) return fail(NI_READ_FAILED, rc, read_name);
  int echo = 0;
  rc = GwIConnCheckAnsw(answer, got, version, hdr_version, accept, accept2, &echo, zpc, gw_code_page);
  if (rc != 0) {
    CpicTrcErr(__FILE__, __LINE__, "%s: GwIConnCheckAnsw to %s / %s failed (%d)\n", fn, host, service, rc);
    GwCloseFptr(h, slot);
    return rc;
  }
  // When the gateway asks for an echo, its answer goes back unchanged.
  if (echo) {
    rc = GwWriteFptr(h, answer, got, timeout_ms, &done, slot);
    if (rc != 0) return fail(NI_WRITE_FAILED, rc, write_name);
  }
  // The three registration types also send a 512-byte blank block: the host in net format in the
  // first 128 bytes, the program in the next 64.
  if (type == REGISTER_TP || type == GET_NO_REGISTER_TP || type == CANCEL_REGISTER_TP) {
    unsigned char block[512];
    memset(block, ' ', sizeof block);
    struct {
      const KUV_UC *text;
      int offset, size;
      const char *field;
    } fields[] = {{own_host, 0, 128, "my_hostname"}, {own_program, 128, 64, "my_service"}};
    for (const auto &f : fields) {
      const KUV_UC *text = f.text != nullptr ? f.text : "";
      int n = 0;
      int crc = UtilCpyUcToNet((char *)block + f.offset, &n, f.size, text, (int)strlen(text), 0, 0);
      // A value too long for its field is truncated and accepted; other conversion errors close
      // the handle and fail.
      if (crc != 0 && crc != RSCPUC_TOOLONG) {
        CPIC_ERR_SET(C_NET_CONV_ERROR, "field = %s, rc=%d", f.field, crc);
        CpicTrcErr(__FILE__, __LINE__, "%s: converting %s to net format failed (rc=%d)\n", fn, f.field, crc);
        GwCloseFptr(h, slot);
        return C_NET_CONV_ERROR;
      }
    }
    rc = GwWriteFptr(h, block, sizeof block, timeout_ms, &done, slot);
    if (rc != 0) return fail(NI_WRITE_FAILED, rc, write_name);
  }
  CpicTrc(2, "%s: connect to gateway %s / %s o.k.\n", fn, host, service);
  if (handle != nullptr) *handle = h;
  if (handle2 != nullptr) *handle2 = h;
  // The time covers everything from the request write up to here, including the echo and
  // registration block.
  if (elapsed_us != nullptr) {
    *elapsed_us = GwElapsedUs(start, PfStatisticClock());
    CpicTrc(2, "%s: %d usec for ping pong\n", fn, (int)*elapsed_us);
  }
  return 0;
}

namespace {

// Host cut to 1023 and service to 20 characters.
void cut_names(const char *host, const char *service, char (&h)[1024], char (&s)[21]) {
  // snprintf truncates; a null name becomes an empty string.
  snprintf(h, sizeof h, "%s", host != nullptr ? host : "");
  snprintf(s, sizeof s, "%s", service != nullptr ? service : "");
}

}  // namespace

// Uses GwConnect, GwWrite and GwClose directly, so a transport set with GwSetFptr is not used
// here.
int GwCheck2(const char *host, const char *service, int timeout_ms) {
  static const char *const fn = "GwCheck2";
  char h[1024], s[21];
  cut_names(host, service, h, s);
  CpicTrc(2, "%s: check gateway >%s< >%s<\n", fn, h, s);
  NI_HDL hdl = -1;
  int rc = GwConnect(h, s, timeout_ms, &hdl, 0);
  if (rc != 0) {
    NiErrSet(rc);
    CpicTrcErr(__FILE__, __LINE__, "%s: no connect to gateway %s / %s\n", fn, h, s);
    if (rc == NIECONN_PENDING && hdl >= 0) GwClose(hdl);
    return map_connect_rc(rc);
  }
  // A 136-byte request with version byte 3 and type CHECK_GATEWAY; all other bytes are zero.
  unsigned char request[APPC_CONN_LN_V3] = {3, CHECK_GATEWAY};
  int written = 0;
  rc = GwWrite(hdl, request, sizeof request, timeout_ms, &written);
  // Closed straight after the write, whatever it returned; no answer is read.
  GwClose(hdl);
  if (rc != 0) {
    NiErrSet(rc);
    CpicTrcErr(__FILE__, __LINE__, "%s: %s failed, rc: %d\n", fn, "GwWrite", rc);
    return NI_WRITE_FAILED;
  }
  CpicTrc(2, "%s: connect to gw o.k.\n", fn);
  return 0;
}

int GwCheck(const char *host, const char *service) { return GwCheck2(host, service, 10000); }

int GwInfo(const char *host, const char *service, GW_INFO *info) {
  static const char *const fn = "GwInfo";
  char h[1024], s[21];
  cut_names(host, service, h, s);
  NI_HDL hdl = -1;
  // Unlike GwCheck2, this goes through the replaceable transport, with slot -1 throughout. The
  // connect time-out is 10, the write time-out 10000 and the read time-out -1.
  int rc = GwConnectFptr(h, s, 10, &hdl, 0, -1);
  if (rc != 0) {
    NiErrSet(rc);
    CpicTrcErr(__FILE__, __LINE__, "%s: no connect to gateway %s / %s (rc=%d)\n", fn, h, s, rc);
    return map_connect_rc(rc);
  }
  unsigned char request[APPC_CONN_LN_V3] = {3, SEND_INFO};
  int done = 0;
  rc = GwWriteFptr(hdl, request, sizeof request, 10000, &done, -1);
  if (rc != 0) {
    NiErrSet(rc);
    GwCloseFptr(hdl, -1);
    return NI_WRITE_FAILED;
  }
  unsigned char answer[APPC_CONN_LN_V3];
  rc = GwReadFptr(hdl, answer, sizeof answer, -1, &done, -1);
  if (rc != 0) {
    NiErrSet(rc);
    GwCloseFptr(hdl, -1);
    return NI_READ_FAILED;
  }
  GwCloseFptr(hdl, -1);
  // The handle is already closed; any answer length other than 64 or 136 counts as a wrong server.
  if (done != APPC_CONN_LN_V2 && done != APPC_CONN_LN_V3) {
    CpicTrcErr(__FILE__, __LINE__, "%s: %s from %s / %s failed, received length (%d bytes) is invalid\n", fn,
               read_name, h, s, done);
    return GW_WRONG_SERVER;
  }
  // Bytes 2 to 5 of the answer are copied as they come, without byte-order conversion.
  if (info != nullptr) memcpy(info->counts, answer + 2, 4);
  return 0;
}
