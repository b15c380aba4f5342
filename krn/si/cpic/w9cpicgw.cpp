// The message exchange of a conversation with its gateway: requests out,
// answers in (partial answers, pings, header versions, the partner's error
// information), draining at the end, and the header and raw traces with
// their password masks.
#include <string.h>
#include <time.h>

#include <algorithm>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrcdmp.h"
#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/gw/gwxx.h"
#include "krn/si/gw/gwxxtext.h"

namespace {

// Milliseconds on the monotonic clock, so deadlines are not moved by changes of the wall clock.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Shows the program's waiter the socket before blocking I/O; calls in this file pass kind 3 before
// reads and 4 before writes. A handle that cannot be converted skips the hook.
void wait_for_socket(int nihdl, int timeout, int kind) {
  if (cpic_sock_waiter == nullptr) return;
  int sock = -1;
  if (NiHdlToSock(nihdl, &sock) == 0) cpic_sock_waiter(sock, timeout, kind);
}

// Secrets overwritten for a dump and put back afterwards.
struct Masks {
  // One masked region: its address, up to eight original bytes and their count.
  struct Saved {
    unsigned char *at;
    unsigned char bytes[8];
    int n;
  } saved[4];
  int count = 0;
  // At most four regions of at most eight bytes each are hidden; further requests and empty
  // lengths are ignored.
  void hide(unsigned char *at, int n, unsigned char fill) {
    if (n <= 0 || count == 4) return;
    n = std::min(n, 8);
    Saved &s = saved[count++];
    s.at = at;
    s.n = n;
    memcpy(s.bytes, at, (size_t)n);
    memset(at, fill, (size_t)n);
  }
  // Restores in reverse order when the dump's scope ends, so the buffer is unchanged afterwards
  // even on an early return, and a byte hidden twice gets its first saved value back.
  ~Masks() {
    while (count > 0) {
      Saved &s = saved[--count];
      memcpy(s.at, s.bytes, (size_t)s.n);
    }
  }
};

// Where headers up to version 4 keep the INIT trailer, and the trailer's
// bytes that other clients fill with a password.
constexpr int kOldParamsAt = 78;
constexpr int kParamsPassword = 261;
// The header trace shows the length asked for here, behind the send length.
constexpr int kTraceReqLn = APPC_OFF_REQUEST + 4;

// The fill is given in the set the dump converts from, so that after conversion the hidden bytes
// read as X; without conversion a plain X is used.
unsigned char fill_char(int charset) {
  if (charset == DP_PRINT_TO_ASCII) return PrToEbcdic('X');
  if (charset == DP_PRINT_TO_EBCDIC) return PrToAscii('X');
  return 'X';
}

// Hides every secret of a message of length bytes (with or without a header
// in front); returns whether it holds a header of at most 80 bytes.
bool hide_secrets(Masks &m, unsigned char *buf, int length, int with_header, unsigned char fill) {
  // Header masks need the request type, so they apply only with a header and at least two bytes.
  if (with_header && length >= 2) {
    const APPCHDR6 *h = reinterpret_cast<const APPCHDR6 *>(buf);
    switch (buf[APPC_OFF_REQ_TYPE]) {
      case KUV_ALLOCATE:
        // The first eight bytes behind the header are hidden.
        if (length > APPC_HDR_LN) m.hide(buf + APPC_HDR_LN, std::min(8, length - APPC_HDR_LN), fill);
        break;
      case KUV_INIT:
        if (length >= APPC_HDR_LN + GW_KUV_PARAMS3_LN) {
          int start;
          // Newer headers put the INIT trailer at the message end: with length 600 and a trailer
          // length of 300 it starts at 300 and bytes 561 to 568 are hidden; a trailer length of 0
          // or beyond the message gives start -1 and nothing is hidden.
          if (buf[APPC_OFF_VERSION] > 4) {
            int ln = length >= APPC_HDR_LN ? Get_Kuvparam_length(h) : 0;
            start = ln > 0 && ln <= length ? length - ln : -1;
          } else {
            start = kOldParamsAt;
          }
          int at = start + kParamsPassword;
          if (start >= 0 && at < length) m.hide(buf + at, std::min(8, length - at), fill);
        }
        break;
      case SET_SECURITY_PASSWORD:
        if (length > APPC_OFF_SET_VALUE)
          m.hide(buf + APPC_OFF_SET_VALUE, std::min(8, length - APPC_OFF_SET_VALUE), fill);
        break;
      default:
        break;
    }
    // A header-only message ends here; true makes GwPrAppc dump it whole without conversion.
    if (length <= APPC_HDR_LN) return true;
  }
  // Data starts behind the header, or at 0 when the buffer holds data only.
  int off = with_header ? APPC_HDR_LN : 0;
  static const unsigned char conn[4] = {0xC3, 0xD6, 0xD5, 0xD5};
  // Data starting with the four bytes of conn and reaching past offset 27 has eight bytes from
  // offset 27 hidden.
  if (length - off > 7 && memcmp(buf + off, conn, 4) == 0 && length > off + 27)
    m.hide(buf + off + 27, std::min(8, length - off - 27), fill);
  return false;
}

// A null title is printed as <empty>.
void dump(FILE *stream, const char *title, const unsigned char *buf, int length, int charset, int header_len) {
  DpPrintBin(stream, title != nullptr ? title : "<empty>", buf, length, charset, 1, header_len);
}

// Names for the trace from the CPI-C table when cpic is set, else the gateway's; an unknown 0 gets
// the generic OK name, any other unknown code a question mark.
const char *code_name(int code, bool cpic) {
  const char *n = cpic ? CpicRcName(code) : CpicGwCodeName(code);
  if (n != nullptr) return n;
  return code == 0 ? (cpic ? "CM_OK" : "KUV_O_K") : "?";
}

}  // namespace

char *STIGetMsgBuf(CONV_PROTO *conv) {
  // Allocated zeroed on first use and kept in the slot; a failed calloc returns null and the next
  // call tries again.
  if (conv->msg_buf == nullptr) conv->msg_buf = static_cast<char *>(calloc(1, CPIC_MSG_BUF_LEN));
  return conv->msg_buf;
}

void GwPrAppc(FILE *stream, const char *title, unsigned char *buffer, int length, int charset, int with_header) {
  // The buffer is written during the call (masks set, then restored), so it must be writable.
  if (buffer == nullptr || stream == nullptr || length <= 0) return;
  Masks m;
  if (hide_secrets(m, buffer, length, with_header, fill_char(charset))) {
    dump(stream, title, buffer, length, DP_PRINT_ECHO, length);
    return;
  }
  dump(stream, title, buffer, length, charset, with_header ? APPC_HDR_LN : 0);
}

// With the header in front.
void GwPrAppcAll(FILE *stream, const char *title, unsigned char *buffer, int length, int charset) {
  GwPrAppc(stream, title, buffer, length, charset, 1);
}

// Data only, without header.
void GwPrAppc2All(FILE *stream, const char *title, unsigned char *buffer, int length, int charset) {
  GwPrAppc(stream, title, buffer, length, charset, 0);
}

void STITrace(int level, FILE *tf, unsigned char *buffer, int protocol, int length, int send, int with_header) {
  // Level 2 dumps only the header; user data needs level 3 and the payload switch and is cut to
  // cpic_trace_len. Example: 1000 data bytes with cpic_trace_len 100 dump the header and the first
  // 100 data bytes. Protocol 4 converts data to ASCII; headers are never converted.
  if (level < 2 || tf == nullptr || buffer == nullptr || length <= 0) return;
  int charset = protocol == 4 ? DP_PRINT_TO_ASCII : DP_PRINT_ECHO;
  // The header's masks reach into the data behind it: hide them over the
  // whole message before either part is dumped.
  Masks m;
  hide_secrets(m, buffer, length, with_header, fill_char(charset));
  int off = 0;
  // Both parts are written under one DpLock, so trace lines of other threads taking that lock
  // cannot come between them.
  DpLock();
  if (with_header) {
    off = std::min(length, APPC_HDR_LN);
    dump(tf, send ? "send raw data to gateway (appc header)" : "received raw data from gateway (appc header)", buffer,
         off, DP_PRINT_ECHO, off);
  }
  // What users send is dumped only when payload tracing is on.
  int rest = level >= 3 && dpTrcPayloadActive ? std::min(length - off, cpic_trace_len) : 0;
  if (rest > 0)
    dump(tf, send ? "send raw data to gateway (user data)" : "received raw data from gateway (user data)",
         buffer + off, rest, charset, 0);
  DpUnlock();
}

void STIAnalyzeAppcHdr(int level, FILE *tf, const APPCHDR6 *h, const unsigned char *trailer, int is_request) {
  // For a request the fields of its type follow the common ones; for an answer the received-data,
  // status and request-to-send codes.
  if (level < 2 || tf == nullptr || h == nullptr) return;
  char b1[256], b2[32];
  const unsigned char *raw = reinterpret_cast<const unsigned char *>(h);
  int v = h->version;
  DpLock();
  DpTrc(tf, ">> %-12.12s: %s\n", "reqtype", is_request ? "APPC_REQ" : "APPC_RESPONSE");
  DpTrc(tf, ">> %-12.12s: %s\n", "function", GwFuncName(h->req_type));
  // Headers below version 2 carry no index fields; -1 is shown for them.
  DpTrc(tf, ">> %-12.12s: %d\n", "CommIdx", v >= 2 ? (int)(int16_t)KuvGetBe16(h->comm_idx) : -1);
  DpTrc(tf, ">> %-12.12s: %d\n", "ConnIdx", v >= 2 ? (int)(int16_t)KuvGetBe16(h->conn_idx) : -1);
  DpTrc(tf, ">> %-12.12s: %d\n", "Version", v);
  DpTrc(tf, ">> %-12.12s: %d\n", "Trace", h->trace_level);
  DpTrc(tf, ">> %-12.12s: %s\n", "Protocol", GwConnProt(h->protocol));
  DpTrc(tf, ">> %-12.12s: %d\n", "UID", (int)KuvGetBe16(h->uid));
  DpTrc(tf, ">> %-12.12s: %d\n", "Mode", h->mode);
  int gw_rc = (int32_t)KuvGetBe32(h->gw_rc), cpic_rc = (int32_t)KuvGetBe32(h->cpic_rc);
  DpTrc(tf, ">> %-12.12s: %d (%s)\n", "KuvRc", gw_rc, GwGetKuvRc(gw_rc));
  DpTrc(tf, ">> %-12.12s: %d (%s)\n", "AppcRc", cpic_rc, GwGetAppcRc(cpic_rc));
  DpTrc(tf, ">> %-12.12s: %s\n", "ConvId", KUV_CMPRCONVID(h->conv_id, b2));
  // The vector is shown only for the requests that carry one.
  if (h->req_type == KUV_INIT || h->req_type == KUV_SEND || h->req_type == AKUV_SEND)
    DpTrc(tf, ">> %-12.12s: %s\n", "Vector", GwGetVector(h->vector, b1));
  // Info bytes are shown only when nonzero.
  if (h->info) DpTrc(tf, ">> %-12.12s: %s\n", "Info", GwGetInfo(h->info, b1));
  if (h->info2) DpTrc(tf, ">> %-12.12s: %s\n", "Info2", GwGetInfo2(h->info2, b1));
  if (h->info3) DpTrc(tf, ">> %-12.12s: %s\n", "Info3", GwGetInfo3(h->info3, b1));
  if (h->info4) DpTrc(tf, ">> %-12.12s: %s\n", "Info4", GwGetInfo4(h->info4, b1));
  const char *text = reinterpret_cast<const char *>(raw);
  auto number = [raw](int at) { return (int32_t)KuvGetBe32(raw + at); };
  if (is_request) {
    switch (h->req_type) {
      case INITIALIZE_CONVERSATION:
      case KUV_INIT: {
        unsigned char ctype = raw[APPC_OFF_INIT_PROTOCOL];
        DpTrc(tf, ">> %-12.12s: %.8s\n", "DEST", text + APPC_OFF_INIT_DEST);
        DpTrc(tf, ">> %-12.12s: %.8s\n", "LU", text + APPC_OFF_INIT_LU);
        DpTrc(tf, ">> %-12.12s: %.8s\n", "TP", text + APPC_OFF_INIT_TP);
        // A non-printable conversation type is shown as a question mark.
        DpTrc(tf, ">> %-12.12s: %c\n", "CType", ctype >= 0x20 && ctype < 0x7f ? ctype : '?');
        DpTrc(tf, ">> %-12.12s: %s\n", "Cli Info", GwGetClientInfo(raw[APPC_OFF_INIT_CLIENT_INFO]));
        // The long names and address come from the INIT trailer only when the caller passes it;
        // the receive side always passes null.
        if (trailer != nullptr) {
          const unsigned char *a = trailer + GW_KUV_PARAMS3_LU_IPV4;
          DpTrc(tf, ">> %-12.12s: %.64s\n", "long TP", (const char *)trailer + GW_KUV_PARAMS3_LONG_TP);
          DpTrc(tf, ">> %-12.12s: %.128s\n", "long LU", (const char *)trailer + GW_KUV_PARAMS3_LONG_LU);
          DpTrc(tf, ">> %-12.12s: %u.%u.%u.%u\n", "Addr (IPv4)", a[0], a[1], a[2], a[3]);
        }
        break;
      }
      case SEND_DATA:
      case ASEND_DATA:
      case KUV_SEND:
      case AKUV_SEND:
        DpTrc(tf, ">> %-12.12s: %d\n", "Send Length", number(APPC_OFF_REQ_LN));
        DpTrc(tf, ">> %-12.12s: %d\n", "Req Length", number(kTraceReqLn));
        break;
      case RECEIVE:
      case ARECEIVE:
        DpTrc(tf, ">> %-12.12s: %d\n", "Req Length", number(kTraceReqLn));
        break;
      case SET_TP_NAME:
        DpTrc(tf, ">> %-12.12s: %.8s\n", "TP", text + APPC_OFF_SET_VALUE);
        DpTrc(tf, ">> %-12.12s: %d\n", "TP len", number(APPC_OFF_SET_NAME_LN));
        break;
      case SET_PARTNER_LU_NAME:
        DpTrc(tf, ">> %-12.12s: %.8s\n", "LU", text + APPC_OFF_SET_VALUE);
        DpTrc(tf, ">> %-12.12s: %d\n", "LU len", number(APPC_OFF_SET_NAME_LN));
        break;
      case SET_SECURITY_USER_ID:
        DpTrc(tf, ">> %-12.12s: %.12s\n", "Sec Usr", text + APPC_OFF_SET_VALUE);
        DpTrc(tf, ">> %-12.12s: %d\n", "SecUsrLn", number(APPC_OFF_SET_USER_LN));
        break;
      case SET_SECURITY_TYPE:
        DpTrc(tf, ">> %-12.12s: %d\n", "Sec Type", number(APPC_OFF_SET_VALUE));
        break;
      case SET_CONVERSATION_TYPE:
        DpTrc(tf, ">> %-12.12s: %d\n", "Conv Type", number(APPC_OFF_SET_VALUE));
        break;
      default:
        break;
    }
  } else {
    int dr = number(APPC_OFF_DATA_RECEIVED), st = number(APPC_OFF_STATUS_RECEIVED), rts = number(APPC_OFF_RTS_RECEIVED);
    DpTrc(tf, ">> %-12.12s: %d (%s)\n", "Data rec", dr, GwCpicDataReceived(dr));
    DpTrc(tf, ">> %-12.12s: %d\n", "Rec Length", number(APPC_OFF_RECEIVED_LN));
    DpTrc(tf, ">> %-12.12s: %d (%s)\n", "Stat rec", st, GwCpicStatusReceived(st));
    DpTrc(tf, ">> %-12.12s: %d (%s)\n", "ReqToSnd", rts, GwCpicRqtsReceived(rts));
  }
  DpUnlock();
}

int STIAsSendToGw(CONV_PROTO *conv, APPCHDR6 *header, const unsigned char *trailer, unsigned char target_version,
                  int target_header_length, int total_length) {
  static const char *const fn = "STIAsSendToGw";
  // A slot without write handle records GW_DISCONNECTED; this is where a broken connection found
  // by an earlier write (handle set to -1 below) shows up.
  if (conv->write_hdl == -1) {
    CPIC_ERR_SET(GW_DISCONNECTED, "");
    STITrcConv(conv, 1, "%s: %s\n", fn, CpicErrDescr(GW_DISCONNECTED));
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  unsigned char *start = reinterpret_cast<unsigned char *>(header);
  int total = total_length;
  // A gateway with another header version gets a converted header: with the same header length
  // only the version byte changes in place, otherwise GwOutCheck gives the start and total length
  // of the converted message.
  if (target_version != APPC_HDR_VERSION) {
    if (target_header_length == APPC_HDR_LN)
      header->version = target_version;
    else
      start = reinterpret_cast<unsigned char *>(GwOutCheck(header, target_version, &total));
  }
  int tl = conv->trace_level;
  if (tl >= 2) {
    // The analysis reads the local header, not the converted bytes that are sent.
    if (conv->trace_appchdr) STIAnalyzeAppcHdr(tl, conv->trace_file, header, trailer, 1);
    // Tokens and wrapped data of a protected conversation: the header alone.
    if (conv->trace_raw)
      STITrace(tl, conv->trace_file, start, conv->protocol,
               conv->zpc_mode == 1 ? std::min(total, target_header_length) : total, 1, 1);
  }
  // A receive request arms local receiving; once armed, a send, or a combined request with send
  // and no receive, disarms it and other requests keep it. Example: RECEIVE sets streaming_active
  // to 1, a later SEND_DATA back to 0.
  if (conv->streaming) {
    unsigned char t = header->req_type, f = header->vector;
    bool multi = t >= KUV_INIT && t <= AKUV_SEND;
    if (conv->streaming_active) {
      if (t == SEND_DATA || t == ASEND_DATA || (multi && (f & F_V_SEND_DATA) && !(f & F_V_RECEIVE))) {
        conv->streaming_active = 0;
        STITrcConv(conv, 2, "%s: streaming active for %.*s, normal CPIC RECEIVE\n", fn, CONV_ID_LEN, conv->conv_id);
      } else {
        STITrcConv(conv, 2, "%s: streaming active for %.*s, local CPIC RECEIVE\n", fn, CONV_ID_LEN, conv->conv_id);
      }
    } else if (t == RECEIVE || t == ARECEIVE || (multi && (f & F_V_RECEIVE))) {
      conv->streaming_active = 1;
      STITrcConv(conv, 2, "%s: streaming active for %.*s, next CPIC RECEIVE is local\n", fn, CONV_ID_LEN,
                 conv->conv_id);
    }
  }
  wait_for_socket(conv->write_hdl, -1, 4);
  // A check left partly written by a timed-out KUV_CMKEEPALIVE is finished first, waiting without
  // limit, before this message goes out on the same handle.
  if (conv->pending_check != 0) KUV_CMKEEPALIVE(conv->conv_id, -1, nullptr);
  int done = 0;
  // The message is written with no time limit (-1).
  int rc = conv->write_func(conv->write_hdl, start, total, -1, &done, conv->slot);
  if (rc != 0) {
    NiErrSet(rc);
    STITrcConv(conv, 1, "%s: %s failed (%s)\n", fn, conv->write_func_name, NiErrStr(rc));
    // Only a broken connection drops the write handle; other write errors leave it for a later
    // call.
    if (rc == NIECONN_BROKEN) conv->write_hdl = -1;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  conv->last_send = time(nullptr);
  STITrcConv(conv, 2, "%s: Send to Gateway o.k.\n", fn);
  return CM_OK;
}

void STIReqHeader(const CONV_PROTO *conv, unsigned char *h, unsigned char request_type) {
  // Every field not set here is zero; UID and CommIdx are always 0xFFFF and the trace level is the
  // process level, not the conversation's.
  memset(h, 0, APPC_HDR_LN);
  h[APPC_OFF_VERSION] = APPC_HDR_VERSION;
  h[APPC_OFF_REQ_TYPE] = request_type;
  h[APPC_OFF_PROTOCOL] = conv->protocol;
  KuvPutBe16(h + APPC_OFF_UID, 0xFFFF);
  h[APPC_OFF_TRACE_LEVEL] = (unsigned char)cpic_tl;
  KuvPutBe32(h + APPC_OFF_DT_COUNT, (uint32_t)conv->dt_counter);
  // The gateway's id goes out, not the external id the caller named.
  memcpy(h + APPC_OFF_CONV_ID, conv->gw_conv_id, CONV_ID_LEN);
  KuvPutBe16(h + APPC_OFF_COMM_IDX, 0xFFFF);
  KuvPutBe16(h + APPC_OFF_CONN_IDX, (uint16_t)conv->conn_idx);
}

int STISendToGw(unsigned char request_type, CONV_PROTO *conv) {
  static const char *const fn = "STISendToGw";
  char *buf = STIGetMsgBuf(conv);
  if (buf == nullptr) {
    CPIC_ERR_SET(C_NO_MEM, "", CPIC_MSG_BUF_LEN);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  // The header starts APPC_HDR_SPARE bytes into the conversation's message buffer.
  unsigned char *h = reinterpret_cast<unsigned char *>(buf) + APPC_HDR_SPARE;
  STIReqHeader(conv, h, request_type);
  h[APPC_OFF_INFO] = SYNC_CPIC_FUNCTION;
  // A header-only request, so its length field and the sent length are both APPC_HDR_LN; a hdr_len
  // of 0 in the slot means the local header length.
  KuvPutBe32(h + APPC_OFF_REQ_LN, APPC_HDR_LN);
  int hdr_len = conv->hdr_len != 0 ? (int)conv->hdr_len : APPC_HDR_LN;
  int rc = STIAsSendToGw(conv, reinterpret_cast<APPCHDR6 *>(h), nullptr, conv->gw_hdr_version, hdr_len, APPC_HDR_LN);
  if (rc == CM_OK) STITrcConv(conv, 2, "%s: send request %s to gateway\n", fn, GwFuncName(request_type));
  return rc;
}

int STIAsRcvFromGw(CONV_PROTO *conv, unsigned char *header_area, unsigned char *data_area, int max_data_length,
                   int *length_out, int timeout_ms, int *ping_count_out, int *cpic_rc_out) {
  static const char *const fn = "STIAsRcvFromGw";
  int pings = 0;
  *length_out = 0;
  if (ping_count_out != nullptr) *ping_count_out = 0;
  if (conv->read_hdl == -1) {
    CPIC_ERR_SET(GW_DISCONNECTED, "");
    STITrcConv(conv, 1, "%s: %s\n", fn, CpicErrDescr(GW_DISCONNECTED));
    return -1;
  }
  STITrcConv(conv, 2, "%s: timeout value: %ld\n", fn, (long)timeout_ms);
  const int hdr_len = conv->hdr_len != 0 ? (int)conv->hdr_len : APPC_HDR_LN;
  // Pings never extend the wait: the caller's time-out is one deadline.
  const int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
  int timeout = timeout_ms;
  // Example: timeout_ms 5000 and a ping after 3000 ms leave 2000 for the next read; past the
  // deadline the read gets 0. Time-outs of 0 or below stay as given.
  auto shrink = [&]() {
    if (timeout_ms <= 0) return;
    int64_t left = deadline - now_ms();
    timeout = left > 0 ? (int)left : 0;
  };
  int rc = 0, length = 0;
  for (;;) {
    // partial_read holds the bytes of a message read by an earlier call that timed out; the read
    // continues behind them with the room reduced by as much.
    int offset = conv->partial_read;
    int room = hdr_len + max_data_length - offset;
    wait_for_socket(conv->read_hdl, timeout, 3);
    int done = 0;
    rc = conv->read_func(conv->read_hdl, header_area + offset, room, timeout, &done, conv->slot);
    if (rc == NIETIMEOUT) {
      // With an unlimited wait a time-out is an error and partial bytes are not kept.
      if (timeout_ms == -1) {
        CPIC_ERR_SET(C_TIMEOUT_BLOCK, "");
        STITrcConv(conv, 1, "%s: %s\n", fn, CpicErrDescr(C_TIMEOUT_BLOCK));
        if (ping_count_out != nullptr) *ping_count_out = pings;
        return -1;
      }
      // Otherwise the bytes so far stay in partial_read, and -3 lets the caller call again to
      // finish the message.
      conv->partial_read += std::max(done, 0);
      STITrcConv(conv, 2, "%s: timeout during NiRead (%d bytes received)\n", fn, conv->partial_read);
      if (ping_count_out != nullptr) *ping_count_out = pings;
      return -3;
    }
    // Any result but a time-out is activity of the gateway and clears the check count of
    // KUV_CMKEEPALIVE.
    conv->unanswered_checks = 0;
    if (rc == NIEPING) {
      conv->last_activity = time(nullptr);
      conv->partial_read += std::max(done, 0);
      pings++;
      shrink();
      STITrcConv(conv, 2, "%s: NIEPING during read, timeout value adjusted: %ld msecs\n", fn, (long)timeout);
      // In select mode control goes back so the caller can put the handle into its select set
      // again; partial bytes are kept.
      if (conv->select_mode) {
        STITrcConv(conv, 2, "%s: return to set handle in NiSelSet\n", fn);
        if (ping_count_out != nullptr) *ping_count_out = pings;
        return -3;
      }
      continue;
    }
    conv->last_activity = time(nullptr);
    // The length includes bytes from earlier timed-out calls; partial_read is reset since the
    // message is now complete or failed.
    length = conv->partial_read + std::max(done, 0);
    conv->partial_read = 0;
    // NIETOO_SMALL means the message is longer than the room; its head is used, and the rest is
    // read below only for error information.
    if (rc != 0 && rc != NIETOO_SMALL) {
      NiErrSet(rc);
      STITrcConv(conv, 1, "%s: Read failed (%s)\n", fn, NiErrStr(rc));
      if (ping_count_out != nullptr) *ping_count_out = pings;
      return -1;
    }
    // A gateway ping is a bare header of type KUV_PING; it is dropped and the wait goes on with
    // the time left.
    if (rc == 0 && length == hdr_len && header_area[APPC_OFF_REQ_TYPE] == KUV_PING) {
      STITrcConv(conv, 2, "%s: ping received (%.*s)\n", fn, CONV_ID_LEN, conv->conv_id);
      length = 0;
      pings++;
      shrink();
      if (conv->select_mode) {
        if (ping_count_out != nullptr) *ping_count_out = pings;
        return -3;
      }
      continue;
    }
    break;
  }
  if (ping_count_out != nullptr) *ping_count_out = pings;
  if (length < hdr_len) {
    CPIC_ERR_SET(READ_FROM_GW_FAILED, "length %d", length);
    STITrcConv(conv, 1, "%s: %s (%d bytes)\n", fn, CpicErrDescr(READ_FROM_GW_FAILED), length);
    return -1;
  }
  if (conv->trace_raw && conv->trace_level >= 2)
    STITrace(conv->trace_level, conv->trace_file, header_area, conv->protocol,
             conv->zpc_mode == 1 ? std::min(length, hdr_len) : length, 0, 1);
  const int version = header_area[APPC_OFF_VERSION];
  // The version must be the one agreed for the conversation; a mismatch returns -2 without looking
  // further.
  if (version != conv->gw_hdr_version) {
    CPIC_ERR_SET(WRONG_APPCHDR_VERSION, "expected version %d, received version %d, gateway %s / %s",
                 conv->gw_hdr_version, version, conv->gw_host != nullptr ? conv->gw_host : "",
                 conv->gw_serv != nullptr ? conv->gw_serv : "");
    STITrcConv(conv, 1, "%s: %s (%d, expected %d)\n", fn, CpicErrDescr(WRONG_APPCHDR_VERSION), version,
               conv->gw_hdr_version);
    return -2;
  }
  const APPCHDR6 *h = reinterpret_cast<const APPCHDR6 *>(header_area);
  if (conv->trace_appchdr) STIAnalyzeAppcHdr(conv->trace_level, conv->trace_file, h, nullptr, 0);
  // From here on header_area carries the local version, after the check and the trace have seen
  // the gateway's.
  header_area[APPC_OFF_VERSION] = APPC_HDR_VERSION;
  int cpic_rc = (int32_t)KuvGetBe32(h->cpic_rc), gw_rc = (int32_t)KuvGetBe32(h->gw_rc);
  if (cpic_rc_out != nullptr) *cpic_rc_out = cpic_rc;
  // Taken from every answer; STIReqHeader sends it back with the next request.
  conv->dt_counter = (int32_t)KuvGetBe32(h->dt_count);
  // Error information is taken only with the flag set and both codes nonzero; the message's data
  // is then not moved to data_area.
  if ((h->info & WITH_ERR_INFO) && cpic_rc != 0 && gw_rc != 0) {
    char info[GW_CONN_EINFO_MAX];
    int n = std::min(length - hdr_len, GW_CONN_EINFO_MAX);
    memcpy(info, header_area + hdr_len, (size_t)n);
    int more = rc;
    while (more == NIETOO_SMALL) {
      // The rest of the message: what fits the area, then whatever is left
      // is read and dropped so that the next answer starts at a message.
      char spill[512];
      char *to = n < GW_CONN_EINFO_MAX ? info + n : spill;
      int size = n < GW_CONN_EINFO_MAX ? GW_CONN_EINFO_MAX - n : (int)sizeof spill;
      int done = 0;
      more = conv->read_func(conv->read_hdl, to, size, -1, &done, conv->slot);
      if (more != 0 && more != NIETOO_SMALL) {
        STITrcConv(conv, 1, "%s: %s failed\n", fn, conv->read_func_name);
        return -1;
      }
      if (to == info + n) n += std::max(done, 0);
    }
    // The collected bytes go to ErrCpNetToInt; when it fails the call still succeeds and only the
    // trace tells.
    if (ErrCpNetToInt(info, (unsigned)n) != 0)
      STITrcConv(conv, 1, "%s: error information of the partner not usable (%d bytes)\n", fn, n);
    *length_out = length;
    STITrcConv(conv, 2, "%s: Receive (with errinfo) from Gateway o.k.\n", fn);
    return 0;
  }
  STITrcConv(conv, 2, "%s: Receive from Gateway o.k. (%d bytes)\n", fn, length);
  // Data moves only when the caller's area lies elsewhere than directly behind the header; memmove
  // allows overlapping areas.
  if (data_area != nullptr && data_area != header_area + hdr_len && length > hdr_len)
    memmove(data_area, header_area + hdr_len, (size_t)(length - hdr_len));
  // A cancel request is remembered in the slot and still answered as a normal receive.
  if (cpic_rc == CM_CANCEL_REQUEST) {
    conv->cancel_received = 1;
    STITrcConv(conv, 2, "%s: cancel request received\n", fn);
  }
  // Other non-OK codes record C_RETURN_CODES with the gateway as location, which is set back to
  // cpic_location right after.
  if (cpic_rc != CM_OK && cpic_rc != CM_CANCEL_REQUEST && cpic_rc != CM_DEALLOCATED_NORMAL) {
    ErrSetMyLocation("KUV-Gateway on host %s / %s", conv->gw_host != nullptr ? conv->gw_host : "",
                     conv->gw_serv != nullptr ? conv->gw_serv : "");
    CPIC_ERR_SET(C_RETURN_CODES, "", GwFuncName(h->req_type), code_name(cpic_rc, true), code_name(gw_rc, false));
    ErrSetMyLocation("%s", cpic_location);
  }
  STITrcConv(conv, 2, "%s: appc rc = %s , kuv rc = %s\n", fn, code_name(cpic_rc, true), code_name(gw_rc, false));
  *length_out = length;
  return 0;
}

int STIEndWait(const CONV_PROTO *conv) {
  // The conversation's own time-out from KUV_CMTIMEOUT2 wins over the process one. Example: -1 or
  // 0 gives CPIC_END_WAIT_MS and 3000 gives 3000, so the drain always has a finite bound.
  int timeout = conv->own_timeout ? conv->timeout : cpic_timeout;
  return timeout > 0 ? timeout : CPIC_END_WAIT_MS;
}

int STIReadPendingData(CONV_PROTO *conv) {
  static const char *const fn = "STIReadPendingData";
  int result = 0;
  unsigned char buf[APPC_HDR_LN];
  // A gateway that keeps sending must not hold the caller.
  const int bound = STIEndWait(conv);
  const int64_t start = now_ms();
  int messages = 0;
  for (;;) {
    int64_t spent = now_ms() - start;
    // Stops after CPIC_DRAIN_MAX_MSGS messages or once bound ms have passed, whichever comes
    // first; the error then replaces what the loop found.
    if (messages >= CPIC_DRAIN_MAX_MSGS || spent >= bound) {
      CPIC_ERR_SET(READ_FROM_GW_FAILED, "still sending after %d messages and %d ms", messages, (int)spent);
      STITrcConv(conv, 1, "%s: gateway still sending after %d messages and %d ms, stopped\n", fn, messages,
                 (int)spent);
      return CM_DEALLOCATED_ABEND;
    }
    // Each read waits 10 ms; the first read that fails otherwise, such as a time-out on a quiet
    // connection, ends the drain with the result found so far.
    wait_for_socket(conv->read_hdl, 10, 3);
    int done = 0;
    int rc = conv->read_func(conv->read_hdl, buf, sizeof buf, 10, &done, conv->slot);
    if (rc != 0 && rc != NIETOO_SMALL && rc != NIEPING) break;
    if (done > 0 || rc == NIEPING) {
      conv->unanswered_checks = 0;
      conv->last_activity = time(nullptr);
    }
    // A message longer than the header comes in pieces with NIETOO_SMALL and counts once, at its
    // last piece.
    if (rc != NIETOO_SMALL) messages++;
    // Pings count toward CPIC_DRAIN_MAX_MSGS too.
    if (rc == NIEPING) continue;
    if (rc == 0 && done == APPC_HDR_LN && buf[APPC_OFF_REQ_TYPE] == KUV_PING) {
      STITrcConv(conv, 2, "%s: ping received (%.*s)\n", fn, CONV_ID_LEN, conv->conv_id);
      continue;
    }
    STITrcConv(conv, 2, "%s: read pending data, %d bytes\n", fn, done);
    // Only complete header-sized messages are looked at for codes; pieces of longer ones are
    // dropped.
    if (rc != 0 || done != APPC_HDR_LN) continue;
    int cpic_rc = (int32_t)KuvGetBe32(buf + APPC_OFF_CPIC_RC), gw_rc = (int32_t)KuvGetBe32(buf + APPC_OFF_GW_RC);
    STITrcConv(conv, 2, "%s: Receive errors from Gateway o.k. (%s / %s)\n", fn, code_name(cpic_rc, true),
               code_name(gw_rc, false));
    // A later message may overwrite the result: manual cancel gives CM_DEALLOCATED_ABEND, shutdown
    // CM_DEALLOCATED_NORMAL, anything else clears the error information but keeps the result.
    if (gw_rc == C_MANUAL_CANCELD) {
      CPIC_ERR_SET(C_MANUAL_CANCELD, "");
      STITrcConv(conv, 1, "%s: program manually canceled\n", fn);
      result = CM_DEALLOCATED_ABEND;
    } else if (gw_rc == GW_SHUTDOWN) {
      CPIC_ERR_SET(GW_SHUTDOWN, "");
      STITrcConv(conv, 1, "%s: gateway shutdown\n", fn);
      result = CM_DEALLOCATED_NORMAL;
    } else {
      ErrClear();
    }
  }
  return result;
}
