// Deallocation, flush, cancel and the acknowledgement of the partner's
// cancel: bare requests; only the cancel waits, for the gateway's
// confirmation behind the late answers of the cancelled call.
#include <string.h>

#include <chrono>

#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/gw/gwxx.h"

namespace {

// Gets the conversation's message buffer and returns the point after APPC_HDR_SPARE where the
// request header is built; when no buffer is available it records C_NO_MEM and returns null, which
// each caller answers with CM_RESOURCE_FAILURE_NO_RETRY.
unsigned char *request_area(CONV_PROTO *c) {
  char *buf = STIGetMsgBuf(c);
  if (buf == nullptr) {
    CPIC_ERR_SET(C_NO_MEM, "", CPIC_MSG_BUF_LEN);
    return nullptr;
  }
  return reinterpret_cast<unsigned char *>(buf) + APPC_HDR_SPARE;
}

int write_bare(CONV_PROTO *c, unsigned char *h) {
  // Sends the header alone, with no data and a total length of APPC_HDR_LN; a hdr_len of 0 means
  // the conversation has no header length of its own, so APPC_HDR_LN is used.
  int hdr_len = c->hdr_len != 0 ? (int)c->hdr_len : APPC_HDR_LN;
  return STIAsSendToGw(c, reinterpret_cast<APPCHDR6 *>(h), nullptr, c->gw_hdr_version, hdr_len, APPC_HDR_LN);
}

// Sends a held send directly (state BUFFER_FLUSH): its code; the state is
// BUFFER_EMPTY afterwards when it went out.
int flush_held(const char *fn, CONV_PROTO *c, const char *what) {
  // With nothing held, nothing is sent: the state becomes BUFFER_EMPTY, except that
  // BUFFER_DISABLED is kept.
  if (c->buffer_state != BUFFER_DATA) {
    if (c->buffer_state != BUFFER_DISABLED) c->buffer_state = BUFFER_EMPTY;
    return CM_OK;
  }
  STITrcConv(c, 2, "%s: send %d buffered bytes before %s\n", fn, (int)c->buffered_bytes, what);
  c->buffer_state = BUFFER_FLUSH;
  int32_t length = c->buffered_bytes, rts = 0;
  char id[CONV_ID_LEN];
  // The id is copied and the conversation looked up again after the send, because the send may end
  // it; the held bytes are cleared only when the send succeeded and the conversation still exists.
  memcpy(id, c->conv_id, CONV_ID_LEN);
  // The held data lies in msg_buf after the spare area and the request header.
  int code = STSEND(id, c->msg_buf + APPC_HDR_SPARE + APPC_HDR_LN, &length, &rts, nullptr);
  CONV_PROTO *still = STISearchConv(id, 0, 0);
  if (code == CM_OK && still != nullptr) {
    still->buffer_state = BUFFER_EMPTY;
    still->buffered_bytes = 0;
  }
  return code;
}

}  // namespace

int STDEAL(const char *conv_id, int *rc) {
  static const char *const fn = "STDEAL";
  if (conv_id == nullptr) {
    STIRefuse(nullptr, fn, "convid", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  // Only reached with a non-null id, so a refused call leaves the error record as it was.
  ErrClear();
  CONV_PROTO *c = STISearchConv(conv_id, 0, 0);
  // A second deallocation of the same id succeeds.
  if (c == nullptr) return CpicAnswer(rc, CM_OK);
  if (c->dt != nullptr) {
    char text[100];
    STIDtText(c->dt, text, sizeof text);
    STITrcConv(c, 2, "\n%s:%s%s\n", fn, "START: ", text);
  }
  STICallBanner(c, fn);
  // Held data goes out before the DEALLOCATE, so the partner gets it first; if it fails, no
  // deallocation is requested.
  int code = flush_held(fn, c, "deallocate");
  if (code != CM_OK) return CpicAnswer(rc, code);
  // The conversation is looked up again because the flush may have ended it.
  c = STISearchConv(conv_id, 0, 0);
  if (c == nullptr) return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  unsigned char *h = request_area(c);
  if (h == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  STIReqHeader(c, h, DEALLOCATE);
  bool sent = write_bare(c, h) == CM_OK;
  // STIDEAL runs even when the write failed, so the local end is always released; its pending code
  // is the answer only when the DEALLOCATE went out.
  int end = STIDEAL(c);
  int result = sent ? end : CM_PRODUCT_SPECIFIC_ERROR;
  STITrcConv(nullptr, 2, "%s: %s\n", fn, CpicRcName(result));
  return CpicAnswer(rc, result);
}

int STFLUS(const char *conv_id, int *rc) {
  static const char *const fn = "STFLUS";
  int result = 0;
  CONV_PROTO *c = STIConvForCall(fn, conv_id, CPIC_FUNC_CMFLUS, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  STICallBanner(c, fn);
  // A flush is refused on a conversation that is not yet established.
  if (!c->established) return CpicAnswer(rc, CM_PROGRAM_STATE_CHECK);
  int code = flush_held(fn, c, "flush");
  if (code != CM_OK) return CpicAnswer(rc, code);
  c = STISearchConv(conv_id, 0, 0);
  if (c == nullptr) return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  unsigned char *h = request_area(c);
  if (h == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  STIReqHeader(c, h, FLUSH);
  // A FLUSH that could not be written ends the conversation locally.
  if (write_bare(c, h) != CM_OK) {
    STIDEAL(c);
    return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  STITrcConv(c, 2, "%s: ok\n", fn);
  return CpicAnswer(rc, CM_OK);
}

int KUV_CMCANCEL(const char *conv_id, const int *cancel_type, int *rc) {
  static const char *const fn = "KUV_CMCANCEL";
  int result = 0;
  CONV_PROTO *c = STIConvForCall(fn, conv_id, CPIC_FUNC_CANCEL, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  if (cancel_type == nullptr) {
    STIRefuse(c, fn, "cancel_type", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  // The unsigned cast also rejects negative types: -1 becomes a large value, so only 0 and 1 pass.
  if ((unsigned)*cancel_type >= 2) {
    STIRefuse(c, fn, "cancel_type", "%d", *cancel_type);
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  char name[64];
  STITrcConv(c, 2, "%s: type %s, conversation_ID: %.8s\n", fn, KUV_CMGETCANCELTYPESTR(*cancel_type, name),
             c->conv_id);
  // A hard cancel is only traced; the request always carries GW_CANCEL_SOFT.
  if (*cancel_type == KUV_CM_CANCEL_HARD) STITrcConv(c, 2, "%s: switch to SOFT CANCEL\n", fn);
  int f = c->interrupted_func;
  // A cancel is allowed only after a time-out interrupted a send or a receive; any other state is
  // a state check, with the interrupted function named in the error when there is one.
  if (c->timeout_count == 0 || (f != CPIC_FUNC_CMSEND && f != CPIC_FUNC_CMRCV)) {
    char why[64], func[32];
    if (f != 0)
      snprintf(why, sizeof why, "interrupted=%s", CpicFuncName(f, func, sizeof func));
    else
      snprintf(why, sizeof why, "without interruption=%d", 0);
    CPIC_ERR_SET(C_STATE_CHECK, "%s %s", c->conv_id, fn, why);
    STITrcConv(c, 1, "%s: %s\n", fn, why);
    return CpicAnswer(rc, CM_PROGRAM_STATE_CHECK);
  }
  unsigned char *h = request_area(c);
  if (h == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  STIReqHeader(c, h, KUV_CANCEL);
  h[APPC_OFF_INFO3] = GW_CANCEL_SOFT;
  h[APPC_OFF_INFO] = SYNC_CPIC_FUNCTION;
  if (write_bare(c, h) != CM_OK) {
    STIDEAL(c);
    return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  // The late answers of the cancelled call come first; a partly read one is
  // completed here and dropped. A gateway that stays silent is given up.
  const int bound = STIEndWait(c);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int got = 0, code = 0;
    int hdr_len = c->hdr_len != 0 ? (int)c->hdr_len : APPC_HDR_LN;
    int spent = (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count();
    // Each receive waits only for the time left: with a bound of 5000 ms and 1200 ms spent, it
    // waits 3800 ms; once the bound is used up, r is set to -3 without a receive.
    int r = spent < bound ? STIAsRcvFromGw(c, h, h + hdr_len, CPIC_LOCAL_RCV_LEN, &got, bound - spent, nullptr, &code)
                          : -3;
    if (r == -3 && spent < bound) continue;  // a ping in select mode, or time left
    if (r == -3) {
      CPIC_ERR_SET(READ_FROM_GW_FAILED, "no cancel confirmation within %d ms", bound);
      STITrcConv(c, 1, "%s: no cancel confirmation within %d ms\n", fn, bound);
      STIDEAL(c);
      return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
    if (r != 0) {
      STIDEAL(c);
      return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
    // An answer with CM_OK belongs to the cancelled call and is skipped.
    if (code == CM_OK) {
      STITrcConv(c, 2, "%s: answer of the cancelled call dropped\n", fn);
      continue;
    }
    if (code == CM_CANCEL_REQUEST) {
      STITrcConv(c, 2, "%s: received cancel confirm request\n", fn);
      // The cancelled call is over: nothing is to be continued.
      c->timeout_count = 0;
      c->interrupted_func = 0;
      c->cancel_received = 0;
      c->partial_read = 0;
      return CpicAnswer(rc, CM_OK);
    }
    // Any other code ends the conversation and is passed to the caller.
    STIDEAL(c);
    return CpicAnswer(rc, code);
  }
}

int KUV_CMCANCELED(const char *conv_id, int *rc) {
  static const char *const fn = "KUV_CMCANCELED";
  int result = 0;
  CONV_PROTO *c = STIConvForCall(fn, conv_id, CPIC_FUNC_CANCELED, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  STICallBanner(c, fn);
  // The acknowledgement is only valid after the partner's cancel was recorded on this
  // conversation.
  if (!c->cancel_received) {
    CPIC_ERR_SET(C_STATE_CHECK, "%s %s", c->conv_id, fn, "no cancel request received");
    STITrcConv(c, 1, "%s: no cancel request received\n", fn);
    return CpicAnswer(rc, CM_PROGRAM_STATE_CHECK);
  }
  c->cancel_received = 0;
  // Held send data is dropped rather than sent, and the flag is cleared before the request is
  // written, so a failed write does not leave the cancel to be acknowledged again.
  c->buffer_state = BUFFER_EMPTY;
  c->buffered_bytes = 0;
  unsigned char *h = request_area(c);
  if (h == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  STIReqHeader(c, h, KUV_CANCELED);
  if (write_bare(c, h) != CM_OK) {
    STIDEAL(c);
    return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  STITrcConv(c, 2, "%s: ok\n", fn);
  return CpicAnswer(rc, CM_OK);
}
