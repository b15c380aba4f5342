// Sending and receiving user data. A send after a receive is held in the
// message buffer and travels with the next receive as one KUV_SEND; other
// sends go out without waiting for an answer except every fifth (every
// twentieth with streaming). Answers are read whole into the message buffer;
// the local buffer hands a message out in pieces of the requested length.
#include "krn/si/cpic/w9cpicdata.h"

#include <string.h>

#include <algorithm>

#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/cpic/w9cpiczpc.h"
#include "krn/si/gw/gwxx.h"

namespace {

// The message buffer holds a spare area, then the request or answer header, then the user data
// from this offset on.
constexpr int kDataOffset = APPC_HDR_SPARE + APPC_HDR_LN;
// A KUV_SEND carries this parameter trailer right after its data, holding the data length and the
// length asked back.
constexpr int kSendTrailerLen = GW_KUV_PARAMS_SEND_LN;
// Data-received value for a piece handed out from the local buffer while more of the same message
// is still held there.
constexpr int CM_INCOMPLETE_DATA_RECEIVED = 3;

// Codes after which the conversation record is released with STIDEAL once the caller's outputs are
// filled.
bool ends_conversation(int code) {
  return code == CM_DEALLOCATED_ABEND || code == CM_DEALLOCATED_NORMAL || code == CM_RESOURCE_FAILURE_NO_RETRY ||
         code == CM_RESOURCE_FAILURE_RETRY;
}

// A conversation without its own header length uses the standard APPC header length.
int hdr_len(const CONV_PROTO *c) { return c->hdr_len != 0 ? (int)c->hdr_len : APPC_HDR_LN; }

unsigned char *header_of(CONV_PROTO *c) { return reinterpret_cast<unsigned char *>(c->msg_buf) + APPC_HDR_SPARE; }

unsigned char *data_of(CONV_PROTO *c) { return reinterpret_cast<unsigned char *>(c->msg_buf) + kDataOffset; }

// The message buffer, or false with 450 recorded.
bool have_buffer(CONV_PROTO *c) {
  // The buffer is obtained on demand; a failure is recorded with its size as C_NO_MEM.
  if (STIGetMsgBuf(c) != nullptr) return true;
  CPIC_ERR_SET(C_NO_MEM, "", CPIC_MSG_BUF_LEN);
  return false;
}

void state_error(CONV_PROTO *c, const char *fn, const char *why) {
  CPIC_ERR_SET(C_STATE_CHECK, "%s %s", c->conv_id, fn, why);
  STITrcConv(c, 1, "%s: %s\n", fn, why);
}

// The number of asynchronous sends allowed since the last answer. Once it is reached, the next
// send waits for an answer, which resets the count.
int async_limit(const CONV_PROTO *c) { return c->streaming ? 20 : 5; }

// A failed wrap or unwrap: the partner learns of it (which ends the
// conversation) unless the conversation has already ended.
int zpc_failed(const char *fn, const char *call, const char *conv_id, int code, int *rc) {
  // The conversation is looked up afresh by id, because the failing wrap or unwrap may already
  // have ended it.
  CONV_PROTO *c = STISearchConv(conv_id, 0, 0);
  CpicTrcErr(__FILE__, __LINE__, "%s:%s failed %d\n", fn, call, code);
  if (c != nullptr) KUV_CMSENDERRINFO(conv_id, C_ZPC_ERROR, CM_SECURITY_NOT_VALID, nullptr);
  return CpicAnswer(rc, code);
}

// Wraps what a protected conversation sends (nothing for an empty send);
// data and length then name the wrapped frame. 0 or the wrap's code.
int zpc_wrap(CONV_PROTO *c, const char *conv_id, const unsigned char **data, int32_t *length) {
  // Only protected conversations (mode 1) with data are wrapped; otherwise data and length are
  // left as given.
  if (c->zpc_mode != 1 || *length <= 0) return CM_OK;
  const unsigned char *wrapped = nullptr;
  int n = 0;
  int code = STIZpcOut(conv_id, c, *data, *length, &wrapped, &n, nullptr);
  if (code != CM_OK) return code;
  *data = wrapped;
  *length = n;
  return CM_OK;
}

void trace_data(CONV_PROTO *c, const unsigned char *data, int length, int send) {
  // What a protected conversation carries stays out of the trace.
  if (c->trace_raw || c->trace_level < 3 || length <= 0 || c->zpc_mode == 1) return;
  STITrace(c->trace_level, c->trace_file, const_cast<unsigned char *>(data), c->protocol, length, send, 0);
}

// Writes header and data as one request of total bytes, with the conversation's header version and
// length.
int write_request(CONV_PROTO *c, int total) {
  return STIAsSendToGw(c, reinterpret_cast<APPCHDR6 *>(header_of(c)), nullptr, c->gw_hdr_version, hdr_len(c), total);
}

void adopt_conn_idx(CONV_PROTO *c, const char *fn) {
  // Only the first answer's connection index is taken; later answers do not change it.
  if (c->conn_idx != -1) return;
  const unsigned char *a = header_of(c);
  c->conn_idx = (int16_t)KuvGetBe16(a + APPC_OFF_CONN_IDX);
  STITrcConv(c, 2, "%s: set conn_idx (%d)\n", fn, (int)c->conn_idx);
}

// A timeout set on the conversation wins over the process-wide cpic_timeout.
int conv_timeout(const CONV_PROTO *c) { return c->own_timeout ? c->timeout : cpic_timeout; }

enum class Read { kAnswer, kTimeout, kPing, kFailed };

// One answer into the message buffer (data at its data area): kAnswer with
// *cpic_rc and *got (header and data), kTimeout with the bytes read kept,
// kPing (select mode), kFailed (the conversation is still there).
Read read_answer(CONV_PROTO *c, int timeout, int *got, int *cpic_rc) {
  int pings = 0;
  int r = STIAsRcvFromGw(c, header_of(c), data_of(c), CPIC_LOCAL_RCV_LEN, got, timeout, &pings, cpic_rc);
  // A result of -3 is a timeout; in select mode a timeout that saw pings is reported as a ping so
  // the caller can return at once.
  if (r == -3) return pings > 0 && c->select_mode ? Read::kPing : Read::kTimeout;
  return r == 0 ? Read::kAnswer : Read::kFailed;
}

// The caller's outputs of a receive.
struct Outputs {
  void *buffer;
  int32_t requested;
  int32_t *data_received;
  int32_t *received_length;
  int32_t *status_received;
  int32_t *rts;
};

void trace_outputs(const CONV_PROTO *c, const char *fn, const Outputs &o) {
  char b[64];
  STITrcConv(c, 2, "%s: data_received: %s\n", fn, KUV_CMGETDATARCVSTR(*o.data_received, b));
  STITrcConv(c, 2, "%s: received_length: %d\n", fn, (int)*o.received_length);
  STITrcConv(c, 2, "%s: status_received: %s\n", fn, KUV_CMGETSTATUSSTR(*o.status_received, b));
  STITrcConv(c, 2, "%s: request_to_send_received: %s\n", fn, KUV_CMGETRTSSTR(*o.rts, b));
}

// Hands out an answer just read (fresh) or the local buffer's rest; returns
// the call's code. The conversation is ended for codes that end it and for
// an answer that claims more data than it carries.
int hand_out(const char *fn, CONV_PROTO *c, bool local, bool fresh, int got, int code, const Outputs &o, int *rc) {
  if (fresh) {
    const unsigned char *a = header_of(c);
    if (code == CM_OK || code == CM_DEALLOCATED_NORMAL) {
      // The partner's code page comes only on answers that carry the flag; it stays as before
      // otherwise.
      if (a[APPC_OFF_INFO3] & GW_WITH_CODE_PAGE) {
        memcpy(c->partner_codepage, a + APPC_OFF_PARTNER_CODEPAGE, sizeof c->partner_codepage);
        STITrcConv(c, 2, "%s: rem code page = >%.*s<\n", fn, 4, c->partner_codepage);
      }
      c->timeout_count = 0;
      c->interrupted_func = 0;
      c->async_sends = 0;
      adopt_conn_idx(c, fn);
    }
    // A length the message does not carry would hand out stale bytes.
    uint32_t carried = (uint32_t)std::max(got - hdr_len(c), 0);
    uint32_t claimed = KuvGetBe32(a + APPC_OFF_RECEIVED_LN);
    if (claimed > carried) {
      CPIC_ERR_SET(READ_FROM_GW_FAILED, "received length %u above the %u bytes of the answer", claimed, carried);
      STITrcConv(c, 1, "%s: received length %u above the %u bytes of the answer\n", fn, claimed, carried);
      STIDEAL(c);
      return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
    // Only data bound for the local buffer is unwrapped. The id is copied first so the failure
    // report does not depend on the conversation record.
    if (local && c->zpc_mode == 1 && claimed > 0) {
      const unsigned char *plain = nullptr;
      int n = 0;
      char id[CONV_ID_LEN];
      memcpy(id, c->conv_id, CONV_ID_LEN);
      int z = STIZpcIn(c, data_of(c), (int)claimed, &plain, &n, nullptr);
      if (z != CM_OK) return zpc_failed(fn, "STIZpcIn", id, z, rc);
      // memmove is used because the plain text may lie inside the data area it is moved to.
      memmove(data_of(c), plain, (size_t)n);
      claimed = (uint32_t)n;
    }
    // An answer longer than the caller's buffer (a streaming gateway need
    // not keep to the asked length): the rest waits in the local buffer.
    if (!local && claimed > (uint32_t)o.requested) {
      STITrcConv(c, 2, "%s: %u bytes for a buffer of %d, rest in local buffer\n", fn, claimed, (int)o.requested);
      local = true;
    }
    // The answer's status fields and code are kept for the call that hands out the last piece.
    if (local) {
      c->pending_data = c->msg_buf + kDataOffset;
      c->pending_offset = 0;
      c->pending_len = (int32_t)claimed;
      c->local_buffer_in_use = 1;
      c->data_received = KuvGetBe32(a + APPC_OFF_DATA_RECEIVED);
      c->status_received = KuvGetBe32(a + APPC_OFF_STATUS_RECEIVED);
      c->rts_received = KuvGetBe32(a + APPC_OFF_RTS_RECEIVED);
      c->pending_rc = (uint32_t)code;
    } else {
      uint32_t n = claimed;
      memcpy(o.buffer, data_of(c), n);
      *o.received_length = (int32_t)n;
      *o.data_received = (int32_t)KuvGetBe32(a + APPC_OFF_DATA_RECEIVED);
      *o.status_received = (int32_t)KuvGetBe32(a + APPC_OFF_STATUS_RECEIVED);
      *o.rts = (int32_t)KuvGetBe32(a + APPC_OFF_RTS_RECEIVED);
    }
  }
  if (local) {
    // Example: with 250 bytes held, requests of 100 give 100 with incomplete data and 100 with
    // incomplete data. A third request gives the last 50 with the kept status and code, and frees
    // the local buffer.
    if (o.requested < c->pending_len) {
      memcpy(o.buffer, c->pending_data + c->pending_offset, (size_t)o.requested);
      *o.received_length = o.requested;
      *o.data_received = CM_INCOMPLETE_DATA_RECEIVED;
      *o.status_received = 0;
      *o.rts = 0;
      code = CM_OK;
      c->pending_offset += o.requested;
      c->pending_len -= o.requested;
    } else {
      memcpy(o.buffer, c->pending_data + c->pending_offset, (size_t)c->pending_len);
      *o.received_length = c->pending_len;
      *o.data_received = (int32_t)c->data_received;
      *o.status_received = (int32_t)c->status_received;
      *o.rts = (int32_t)c->rts_received;
      // Only the final piece returns the answer's own code; earlier pieces return CM_OK.
      code = (int)c->pending_rc;
      c->pending_offset = 0;
      c->pending_len = 0;
      c->pending_data = nullptr;
      c->local_buffer_in_use = 0;
    }
  }
  trace_outputs(c, fn, o);
  // Data is traced only when the call succeeded or the partner ended normally.
  if (code == CM_OK || code == CM_DEALLOCATED_NORMAL)
    trace_data(c, static_cast<const unsigned char *>(o.buffer), *o.received_length, 0);
  if (ends_conversation(code)) {
    if (code == CM_DEALLOCATED_NORMAL) STITrcConv(c, 2, "%s : %s (ok)\n", fn, CpicRcName(code));
    // Normal deallocation ends the conversation too, after it has been traced as ok.
    STIDEAL(c);
  } else if (code == CM_OK) {
    STITrcConv(c, 2, "%s: ok\n", fn);
  }
  return CpicAnswer(rc, code);
}

// Waits for the answer of a synchronous send: steps after the write.
int sync_answer(const char *fn, CONV_PROTO *c, int *rc) {
  // A sync interrupted by a timeout is resumed rather than read again here.
  if (c->interrupted_func == CPIC_FUNC_KUV_SYNC) return STSYNC(c->conv_id, rc);
  STITrcConv(c, 2, "%s: synchronize with partner\n", fn);
  int got = 0, code = 0;
  Read r;
  // Pings are not answers, so reading repeats until an answer, a timeout or a failure arrives.
  while ((r = read_answer(c, conv_timeout(c), &got, &code)) == Read::kPing) {
    STITrcConv(c, 2, "%s: received ping from partner\n", fn);
    STITrcConv(c, 2, "%s: attempt to synchronize again\n", fn);
  }
  if (r == Read::kFailed) {
    STIDEAL(c);
    return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  if (r == Read::kTimeout) {
    c->timeout_count++;
    // The next STIntSend sees this and comes back here to read the same answer instead of sending
    // again.
    c->interrupted_func = CPIC_FUNC_CMSEND;
    STITrcConv(c, 2, "%s: return after %u. timeout\n", fn, c->timeout_count);
    return CpicAnswer(rc, CM_KUV_TIMEOUT_RETRY);
  }
  c->timeout_count = 0;
  c->interrupted_func = 0;
  // The partner asked for a sync point; STSYNC then gives the call's result.
  if ((header_of(c)[APPC_OFF_INFO] & CPIC_SYNC_REQ) && code == CM_OK) {
    c->async_sends = 0;
    return STSYNC(c->conv_id, rc);
  }
  c->async_sends = 0;
  adopt_conn_idx(c, fn);
  if (ends_conversation(code)) STIDEAL(c);
  return CpicAnswer(rc, code);
}

}  // namespace

// Sends one piece of user data. A counter of 0 or more also sets the distributed-tracing counter;
// -1 leaves it unchanged.
int STIntSend(const char *conv_id, const void *buffer, int32_t *send_length, int32_t *rts, int32_t counter,
              const char *fn, int *rc) {
  int result = 0;
  CONV_PROTO *c = STIConvForCall(fn, conv_id, CPIC_FUNC_CMSEND, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  STICallBanner(c, fn);
  if (buffer == nullptr || send_length == nullptr || rts == nullptr) {
    STIRefuse(c, fn, buffer == nullptr ? "buffer" : send_length == nullptr ? "sendlen" : "rts", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  *rts = 0;
  // Without the process globals the caller may retry; this is checked before the conversation
  // state.
  if (STIGetGlob() == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_RETRY);
  if (!c->established) return CpicAnswer(rc, CM_PROGRAM_STATE_CHECK);
  if (c->cancel_received) {
    state_error(c, fn, "cancel request received");
    return CpicAnswer(rc, CM_PROGRAM_STATE_CHECK);
  }
  if (counter >= 0) {
    c->dt_counter = counter;
    if (c->dt != nullptr) KuvPutBe32(c->dt->counter, (uint32_t)counter);
  }
  if (c->streaming && c->streaming_active) {
    c->streaming_active = 0;
    STITrcConv(c, 2, "%s: streaming active for %.*s, normal CPIC RECEIVE\n", fn, CONV_ID_LEN, c->conv_id);
  }
  // A previous synchronous send timed out, so its answer is read instead of sending this data.
  if (c->timeout_count != 0 && c->interrupted_func == CPIC_FUNC_CMSEND) {
    STITrcConv(c, 2, "%s after timeout\n", fn);
    return sync_answer(fn, c, rc);
  }
  // The cast makes a negative length huge, so it is refused as well.
  if ((uint32_t)*send_length > CPIC_MAX_USER_LEN) {
    STIRefuse(c, fn, "send_length", "%d", (int)*send_length);
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  if (!have_buffer(c)) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  // The data area still holds a received message being handed out: a send
  // now would overwrite it.
  if (c->local_buffer_in_use) {
    state_error(c, fn, "read all data before send");
    return CpicAnswer(rc, CM_PROGRAM_STATE_CHECK);
  }
  const unsigned char *data = static_cast<const unsigned char *>(buffer);
  int32_t length = *send_length;
  switch (c->buffer_state) {
    // The first send after buffering is enabled is only copied and reports CM_OK. It goes out with
    // the next receive, or before the next send.
    case BUFFER_EMPTY:
      memcpy(data_of(c), data, (size_t)length);
      c->buffered_bytes = length;
      c->buffer_state = BUFFER_DATA;
      STITrcConv(c, 2, "%s: %d bytes buffered\n", fn, (int)length);
      return CpicAnswer(rc, CM_OK);
    case BUFFER_DATA:
      // A second send first writes the held bytes; the new length is noted and the new data
      // follows through the recursive call below.
      c->buffer_state = BUFFER_DATA2;
      data = data_of(c);
      length = c->buffered_bytes;
      c->buffered_bytes = *send_length;
      break;
    case BUFFER_DISABLED:
    case BUFFER_DEACT:
    case BUFFER_FLUSH:
      break;
    default: {
      char name[40], why[64];
      snprintf(why, sizeof why, "state=%s", STICpicBufferStateText(c->buffer_state, name));
      state_error(c, fn, why);
      return CpicAnswer(rc, CM_PROGRAM_STATE_CHECK);
    }
  }
  trace_data(c, data, length, 1);
  // A held send is always asynchronous. Otherwise, once async_limit sends have gone out since the
  // last answer, this one waits for an answer.
  bool held = c->buffer_state == BUFFER_DATA2;
  bool sync = !held && c->async_sends >= (uint32_t)async_limit(c);
  // Wrapping comes before the header so the request length is that of the wrapped frame.
  int zcode = zpc_wrap(c, conv_id, &data, &length);
  if (zcode != CM_OK) return zpc_failed(fn, "STIZpcOut", conv_id, zcode, rc);
  unsigned char *h = header_of(c);
  STIReqHeader(c, h, sync ? SEND_DATA : ASEND_DATA);
  if (c->zpc_mode == 1) h[APPC_OFF_INFO2] |= GW_ZPC_ACTIVE;
  if (sync) h[APPC_OFF_INFO] = SYNC_CPIC_FUNCTION;
  KuvPutBe32(h + APPC_OFF_REQ_LN, (uint32_t)length);
  // Held or wrapped data may already be in the data area; other data is copied there.
  if (data != data_of(c)) memcpy(data_of(c), data, (size_t)length);
  if (write_request(c, APPC_HDR_LN + length) != CM_OK) {
    STIDEAL(c);
    return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  if (held) {
    c->buffer_state = BUFFER_DEACT;
    STITrcConv(c, 2, "%s: switch off buffering\n", fn);
    STITrcConv(c, 2, "%s: send %d bytes buffered data now\n", fn, (int)c->buffered_bytes);
    c->buffered_bytes = 0;
    // With buffering now switched off, the caller's own data is sent. A counter of -1 keeps the
    // counter already set.
    return STIntSend(conv_id, buffer, send_length, rts, -1, fn, rc);
  }
  if (!sync) {
    c->async_sends++;
    return CpicAnswer(rc, CM_OK);
  }
  return sync_answer(fn, c, rc);
}

int STSEND(const char *conv_id, const void *buffer, int32_t *send_length, int32_t *rts, int *rc) {
  return STIntSend(conv_id, buffer, send_length, rts, -1, "STSEND", rc);
}

int STSEND2(const char *conv_id, const void *buffer, int32_t *send_length, int32_t *rts, int32_t counter, int *rc) {
  return STIntSend(conv_id, buffer, send_length, rts, counter, "STSEND2", rc);
}

// Combined send and receive. options selects send, receive, flush and listen. function is
// remembered as the interrupted call when a read times out.
int STISEND(const char *conv_id, const void *send_buffer, void *receive_buffer, int32_t *send_length,
            int32_t *requested_length, int32_t *data_received, int32_t *received_length, int32_t *status_received,
            int32_t *rts, int *rc, int function, int options) {
  static const char *const fn = "STISEND";
  if (conv_id == nullptr || requested_length == nullptr || send_length == nullptr) {
    STIRefuse(nullptr, fn, conv_id == nullptr ? "convid" : requested_length == nullptr ? "requested_length" : "send_length",
              "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  int result = 0;
  CONV_PROTO *c = STIConvForCall(fn, conv_id, CPIC_FUNC_CMSEND, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  STICallBanner(c, fn);
  if (STIGetGlob() == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_RETRY);
  if ((options & CPIC_OPT_RECEIVE) &&
      (receive_buffer == nullptr || data_received == nullptr || received_length == nullptr ||
       status_received == nullptr || rts == nullptr)) {
    STIRefuse(c, fn, receive_buffer == nullptr ? "buffer" : "outputs", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  int32_t ignored = 0;
  // Outputs the caller left null point at one dummy, which is allowed only when no receive is
  // asked.
  Outputs o{receive_buffer, *requested_length, data_received != nullptr ? data_received : &ignored,
            received_length != nullptr ? received_length : &ignored,
            status_received != nullptr ? status_received : &ignored, rts != nullptr ? rts : &ignored};
  bool local = c->streaming || c->zpc_mode == 1;
  if (local) STITrcConv(c, 2, "%s: use local buffer\n", fn);
  // When the answer goes to the local buffer, the gateway is asked for the full local size rather
  // than the caller's length.
  uint32_t gw_length = local && !c->local_buffer_in_use ? CPIC_LOCAL_RCV_LEN : (uint32_t)*requested_length;
  if (c->streaming && c->streaming_active && options != CPIC_OPT_RECEIVE) {
    c->streaming_active = 0;
    STITrcConv(c, 2, "%s: streaming active for %.*s, normal CPIC RECEIVE\n", fn, CONV_ID_LEN, c->conv_id);
  }
  *o.rts = 0;
  bool pending = c->local_buffer_in_use != 0;
  // While received data is still held locally, only a pure receive with no data is allowed; it is
  // served from that data.
  if (pending && !(options == CPIC_OPT_RECEIVE && *send_length == 0)) {
    STITrcConv(c, 2, "%s: read all data before send\n", fn);
    CPIC_ERR_SET(C_STATE_CHECK, "%s %s", c->conv_id, "203", "RECEIVE");
    *o.data_received = CM_INCOMPLETE_DATA_RECEIVED;
    *o.status_received = 0;
    return CpicAnswer(rc, CM_PROGRAM_STATE_CHECK);
  }
  bool receive = (options & CPIC_OPT_RECEIVE) != 0;
  // After a timeout nothing is sent again; the earlier request's answer is read below.
  if (!pending && c->timeout_count != 0) {
    STITrcConv(c, 2, "%s after timeout\n", fn);
  } else if (!pending) {
    // Any option bit outside the accepted mask is refused.
    if (options & ~0x1e) {
      STIRefuse(c, fn, "opcode", "%x", (unsigned)options);
      return CpicAnswer(rc, CM_PARAMETER_ERROR);
    }
    if ((uint32_t)*send_length > CPIC_MAX_USER_LEN) {
      STIRefuse(c, fn, "send_length", "%d", (int)*send_length);
      return CpicAnswer(rc, CM_PARAMETER_ERROR);
    }
    if (receive && (uint32_t)*requested_length > CPIC_MAX_USER_LEN) {
      STIRefuse(c, fn, "requested_length", "%d", (int)*requested_length);
      return CpicAnswer(rc, CM_PARAMETER_ERROR);
    }
    if (!have_buffer(c)) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
    int32_t length = *send_length;
    // A receive always waits for the answer; a send alone waits only when the asynchronous limit
    // is reached.
    bool sync = receive || c->async_sends >= (uint32_t)async_limit(c);
    if (c->zpc_mode == 1 && length > 0) {
      const unsigned char *data = static_cast<const unsigned char *>(send_buffer);
      int zcode = zpc_wrap(c, conv_id, &data, &length);
      if (zcode != CM_OK) return zpc_failed(fn, "STIZpcOut", conv_id, zcode, rc);
      send_buffer = data;
    }
    unsigned char *h = header_of(c);
    STIReqHeader(c, h, sync ? KUV_SEND : AKUV_SEND);
    if (c->zpc_mode == 1) h[APPC_OFF_INFO2] |= GW_ZPC_ACTIVE;
    KuvPutBe16(h + APPC_OFF_PARAMS_LN, kSendTrailerLen);
    // The trailer flag tells the gateway that parameters follow the data.
    h[APPC_OFF_INFO] = WITH_GW_KUV_PARAMS_HDR | (sync ? SYNC_CPIC_FUNCTION : 0);
    if (length > 0) h[APPC_OFF_VECTOR] |= F_V_SEND_DATA;
    if ((options & CPIC_OPT_FLUSH) && !receive) h[APPC_OFF_VECTOR] |= F_V_FLUSH;
    if (receive) h[APPC_OFF_VECTOR] |= F_V_RECEIVE;
    if (length > 0 && send_buffer != data_of(c)) {
      STITrcConv(c, 2, "%s: memcpy needed for %d bytes\n", fn, (int)length);
      memcpy(data_of(c), send_buffer, (size_t)length);
    }
    trace_data(c, data_of(c), length, 1);
    // The trailer follows the possibly wrapped data. It asks for no data back when there is no
    // receive.
    unsigned char *trailer = data_of(c) + length;
    KuvPutBe32(trailer + GW_KUV_SEND_DATA_LN, (uint32_t)length);
    KuvPutBe32(trailer + GW_KUV_SEND_REQ_LN, receive ? gw_length : 0);
    // With streaming active, a pure receive writes no request and reads the next streamed answer.
    if (options == CPIC_OPT_RECEIVE && c->streaming_active) {
      STITrcConv(c, 2, "%s: local receive\n", fn);
    } else {
      STITrcConv(c, 2, "%s GW_TOTAL_KUVSEND_HDR_LEN: %d\n", fn, APPC_HDR_LN + kSendTrailerLen);
      if (write_request(c, APPC_HDR_LN + length + kSendTrailerLen) != CM_OK) {
        STIDEAL(c);
        return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
      }
    }
    // Listen returns right after the write, leaving the answer unread.
    if (options & CPIC_OPT_LISTEN) {
      STITrcConv(c, 2, "%s: return (V_LISTEN)\n", fn);
      return CpicAnswer(rc, CM_OK);
    }
    if (!sync) {
      *o.received_length = *o.data_received = *o.status_received = *o.rts = 0;
      c->async_sends++;
      return CpicAnswer(rc, CM_OK);
    }
  }
  // A sync interrupted by a timeout is resumed; its outputs are zeroed unless it timed out again
  // or was cancelled.
  if (!pending && c->interrupted_func == CPIC_FUNC_KUV_SYNC) {
    int code = STSYNC(c->conv_id, rc);
    if (code != CM_KUV_TIMEOUT_RETRY && code != CM_CANCEL_REQUEST)
      *o.received_length = *o.data_received = *o.status_received = *o.rts = 0;
    return CpicAnswer(rc, code);
  }
  int got = 0, code = CM_OK;
  if (!pending) {
    int timeout = conv_timeout(c);
    Read r = Read::kTimeout;
    // Example: timeout 0 on a first call reads nothing and counts as a timeout, so the caller gets
    // CM_KUV_TIMEOUT_RETRY and the next call reads.
    if (timeout == 0 && c->timeout_count == 0)
      STITrcConv(c, 2, "%s:  don't return data in first call with timeout == 0\n", fn);
    else
      r = read_answer(c, timeout, &got, &code);
    if (r == Read::kFailed) {
      STIDEAL(c);
      return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
    // A ping is counted as a timeout here, unlike in STIRCV.
    if (r != Read::kAnswer) {
      c->timeout_count++;
      c->interrupted_func = (unsigned char)function;
      STITrcConv(c, 2, "%s: return after %u. timeout\n", fn, c->timeout_count);
      return CpicAnswer(rc, CM_KUV_TIMEOUT_RETRY);
    }
    // A sync request from the partner is served before the data is handed out; if it fails, its
    // code is returned instead.
    if ((header_of(c)[APPC_OFF_INFO] & CPIC_SYNC_REQ) && code == CM_OK) {
      c->timeout_count = 0;
      c->interrupted_func = 0;
      int s = STSYNC(c->conv_id, nullptr);
      if (s != CM_OK) return CpicAnswer(rc, s);
    }
  }
  if (!receive && !pending) {
    // A synchronous send without receive: only the code counts.
    c->timeout_count = 0;
    c->interrupted_func = 0;
    c->async_sends = 0;
    adopt_conn_idx(c, fn);
    *o.received_length = *o.data_received = *o.status_received = *o.rts = 0;
    if (ends_conversation(code)) STIDEAL(c);
    return CpicAnswer(rc, code);
  }
  return hand_out(fn, c, local, !pending, got, code, o, rc);
}

// One buffer serves for both directions, so the answer overwrites the data sent.
int KUV_CMVSEND(const char *conv_id, void *buffer, int32_t *send_length, int32_t *requested_length,
                int32_t *data_received, int32_t *received_length, int32_t *status_received, int32_t *rts, int *rc,
                int options) {
  return STISEND(conv_id, buffer, buffer, send_length, requested_length, data_received, received_length,
                 status_received, rts, rc, CPIC_FUNC_CMSEND, options);
}

// Initialises, applies user and password for security types 1 and 2, allocates, then does one
// combined send and receive. The first failing step's code is returned.
int KUV_CMVINIT(char *conv_id, const char *destination, const char *password, const uint32_t *password_length,
                const char *user_id, const uint32_t *user_id_length, const int32_t *security_type, void *send_buffer,
                int32_t *send_length, int32_t *requested_length, int32_t *data_received, int32_t *received_length,
                int32_t *status_received, int32_t *rts, int *rc, int options) {
  int code = STINIT(conv_id, destination, rc);
  if (code != CM_OK) return CpicAnswer(rc, code);
  // The destination is checked only after STINIT has already created the conversation.
  if (destination == nullptr || destination[0] == '\0' || destination[0] == ' ') {
    CPIC_ERR_SET(C_NO_SYMDEST, "");
    return CpicAnswer(rc, CM_PROGRAM_PARAMETER_CHECK);
  }
  if (security_type != nullptr && (*security_type == 1 || *security_type == 2)) {
    if (user_id_length != nullptr && (code = STSCSU(conv_id, user_id, user_id_length, rc)) != CM_OK)
      return CpicAnswer(rc, code);
    if (password_length != nullptr && (code = STSCSP(conv_id, password, password_length, rc)) != CM_OK)
      return CpicAnswer(rc, code);
    if ((code = STSCST(conv_id, security_type, rc)) != CM_OK) return CpicAnswer(rc, code);
  }
  if ((code = STALLC(conv_id, rc)) != CM_OK) return CpicAnswer(rc, code);
  return KUV_CMVSEND(conv_id, send_buffer, send_length, requested_length, data_received, received_length,
                     status_received, rts, rc, options);
}

int STIRCV(const char *conv_id, void *buffer, int32_t *requested_length, int32_t *data_received,
           int32_t *received_length, int32_t *status_received, int32_t *rts, int pending_only, int *rc) {
  static const char *const fn = "STRCV";
  int result = 0;
  CONV_PROTO *c = STIConvForCall(fn, conv_id, CPIC_FUNC_CMRCV, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  STICallBanner(c, fn);
  if (requested_length != nullptr) STITrcConv(c, 2, "%s: requested_length: %d bytes\n", fn, (int)*requested_length);
  const char *missing = buffer == nullptr              ? "buffer"
                        : requested_length == nullptr  ? "reqlen"
                        : data_received == nullptr     ? "data"
                        : received_length == nullptr   ? "rcvlen"
                        : status_received == nullptr   ? "status"
                        : rts == nullptr               ? "rts"
                                                       : nullptr;
  if (missing != nullptr) {
    STIRefuse(c, fn, missing, "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  if (STIGetGlob() == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_RETRY);
  if (!c->established) return CpicAnswer(rc, CM_PROGRAM_STATE_CHECK);
  *received_length = *status_received = *data_received = *rts = 0;
  // Refused on the caller's value whatever path serves it.
  if ((uint32_t)*requested_length > CPIC_MAX_USER_LEN) {
    STIRefuse(c, fn, "requested_length", "%d", (int)*requested_length);
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  Outputs o{buffer, *requested_length, data_received, received_length, status_received, rts};
  bool pending = c->local_buffer_in_use != 0;
  // Local buffering applies to held data, protected conversations and streaming requests below
  // CPIC_LOCAL_RCV_BELOW.
  bool local = pending || c->zpc_mode == 1 || (c->streaming && *requested_length < CPIC_LOCAL_RCV_BELOW);
  if (local) STITrcConv(c, 2, "%s: use local buffer\n", fn);
  uint32_t gw_length = local && !pending ? CPIC_LOCAL_RCV_LEN : (uint32_t)*requested_length;
  switch (c->buffer_state) {
    // A held send goes out with this receive as one KUV_SEND. Buffering is then reset on the
    // conversation if it still exists.
    case BUFFER_DATA: {
      STITrcConv(c, 2, "%s: send %d buffered bytes before receive\n", fn, (int)c->buffered_bytes);
      c->buffer_state = BUFFER_DATA2;
      int32_t held = c->buffered_bytes;
      int code = STISEND(conv_id, data_of(c), buffer, &held, requested_length, data_received, received_length,
                         status_received, rts, rc, CPIC_FUNC_CMRCV, CPIC_OPT_SEND | CPIC_OPT_RECEIVE);
      // The conversation may have ended inside.
      CONV_PROTO *still = STISearchConv(conv_id, 0, 0);
      if (still != nullptr) {
        still->buffer_state = BUFFER_EMPTY;
        still->buffered_bytes = 0;
      }
      if (code == CM_OK) STITrcConv(still, 2, "%s: ok\n", fn);
      if (code == CM_DEALLOCATED_NORMAL) STITrcConv(nullptr, 2, "%s: ok (CM_DEALLOCATED_NORMAL)\n", fn);
      return CpicAnswer(rc, code);
    }
    // A ping left an answer on the way, so no new request is written; the answer is just read.
    case BUFFER_LISTEN:
      c->buffer_state = BUFFER_EMPTY;
      STITrcConv(c, 2, "%s: after KUV_CMLISTEN3()\n", fn);
      if (!have_buffer(c)) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
      break;
    case BUFFER_EMPTY:
    case BUFFER_DEACT:
    case BUFFER_DATA2:
    case BUFFER_FLUSH:
      c->buffer_state = BUFFER_EMPTY;
      [[fallthrough]];
    default:
      // With streaming active, answers arrive without a request, so none is written.
      if (c->streaming && c->streaming_active) {
        c->buffer_state = BUFFER_EMPTY;
        STITrcConv(c, 2, "%s: local CPIC receive\n", fn);
        if (!have_buffer(c)) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
        break;
      }
      if (pending) {
        STITrcConv(c, 2, "%s local data (offset=%d,bytes_to_read=%d)\n", fn, (int)c->pending_offset,
                   (int)c->pending_len);
      } else if (c->timeout_count != 0) {
        STITrcConv(c, 2, "%s after timeout\n", fn);
      } else {
        if (!have_buffer(c)) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
        unsigned char *h = header_of(c);
        STIReqHeader(c, h, RECEIVE);
        h[APPC_OFF_INFO] = SYNC_CPIC_FUNCTION;
        KuvPutBe32(h + APPC_OFF_REQ_LN, gw_length);
        // With pending_only the request is not written, but an answer is still awaited.
        if (!pending_only && write_request(c, APPC_HDR_LN) != CM_OK) {
          STIDEAL(c);
          return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
        }
        // In this state only the request is written; the answer is read by a later call.
        if (c->buffer_state == BUFFER_LISTEN3) {
          STITrcConv(c, 2, "%s: send only rcv request, return immediately\n", fn);
          return CpicAnswer(rc, CM_OK);
        }
      }
      break;
  }
  int got = 0, code = CM_OK;
  if (!pending) {
    int timeout = conv_timeout(c);
    Read r = Read::kTimeout;
    if (timeout == 0 && c->timeout_count == 0)
      STITrcConv(c, 2, "%s:  don't return data in CMRCV's first call with timeout == 0\n", fn);
    else
      r = read_answer(c, timeout, &got, &code);
    if (r == Read::kPing) {
      c->buffer_state = BUFFER_LISTEN;
      STITrcConv(c, 2, "%s: return after ping from STIAsRcvFromGw\n", fn);
      return CpicAnswer(rc, CM_KUV_PING_RECEIVED);
    }
    if (r == Read::kTimeout) {
      // With pending_only the timeout count stays unchanged, so a later call builds a fresh
      // request instead of resuming.
      if (pending_only) {
        STITrcConv(c, 2, "%s: return ok after pending data\n", fn);
      } else {
        c->timeout_count++;
        c->interrupted_func = CPIC_FUNC_CMRCV;
        STITrcConv(c, 2, "%s: return after %u. timeout\n", fn, c->timeout_count);
      }
      return CpicAnswer(rc, CM_KUV_TIMEOUT_RETRY);
    }
    if (r == Read::kFailed) {
      STIDEAL(c);
      return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
  }
  return hand_out(fn, c, local, !pending, got, code, o, rc);
}

int STRCV(const char *conv_id, void *buffer, int32_t *requested_length, int32_t *data_received,
          int32_t *received_length, int32_t *status_received, int32_t *rts, int *rc) {
  return STIRCV(conv_id, buffer, requested_length, data_received, received_length, status_received, rts, 0, rc);
}

// pending_only nonzero reads without writing a receive request, and its timeout is not counted.
int STRCV2(const char *conv_id, void *buffer, int32_t *requested_length, int32_t *data_received,
           int32_t *received_length, int32_t *status_received, int32_t *rts, int pending_only, int *rc) {
  return STIRCV(conv_id, buffer, requested_length, data_received, received_length, status_received, rts,
                pending_only, rc);
}
