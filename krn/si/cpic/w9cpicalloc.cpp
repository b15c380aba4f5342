// Attributes and allocation of an initialised conversation: partner LU, TP
// name, security values and conversation type go to the gateway; ALLOCATE,
// KUV_SYNC and EXTRACT_TP_NAME wait for its answer and may be repeated after
// a time-out.
#include <string.h>

#include <algorithm>

#include "krn/kuv/err.h"
#include "krn/kuvutil/utilxx.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/gw/gwxx.h"

namespace {

// Maximum answer data that STETPN lets the gateway return; the other waiting calls pass instead
// the room left in the message buffer behind the spare area and the header.
constexpr int kEtpnMaxData = 32000;

// Common steps 1 to 4: the conversation, or null with *result set.
CONV_PROTO *begin(const char *fn, const char *conv_id, int function, int *result) {
  // The banner is traced only once the conversation is found; on failure result already holds the
  // code that the caller returns through CpicAnswer.
  CONV_PROTO *c = STIConvForCall(fn, conv_id, function, result);
  if (c != nullptr) STICallBanner(c, fn);
  return c;
}

// The request header in the conversation's message buffer, or null (26
// recorded).
unsigned char *request_area(CONV_PROTO *c) {
  char *buf = STIGetMsgBuf(c);
  if (buf == nullptr) {
    CPIC_ERR_SET(C_NO_MEM, "", CPIC_MSG_BUF_LEN);
    return nullptr;
  }
  // Requests are built APPC_HDR_SPARE bytes into the buffer, and answers are read back at that
  // same offset (see STALLC and STETPN).
  return reinterpret_cast<unsigned char *>(buf) + APPC_HDR_SPARE;
}

// Step 7: 0, or 20 with the conversation ended.
int send(CONV_PROTO *c, unsigned char *h, int total) {
  // The conversation's own header length is used when it is set, otherwise APPC_HDR_LN;
  // request_and_wait and STETPN apply the same rule.
  int hdr_len = c->hdr_len != 0 ? (int)c->hdr_len : APPC_HDR_LN;
  if (STIAsSendToGw(c, reinterpret_cast<APPCHDR6 *>(h), nullptr, c->gw_hdr_version, hdr_len, total) != CM_OK) {
    STIDEAL(c);
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  return CM_OK;
}

// Return codes 0 and 32 from UtilCpyUcToNet count as success and any other as failure; the count
// written to n is not used.
bool net_copy(unsigned char *dst, int size, const char *src, int length) {
  int n = 0;
  int rc = UtilCpyUcToNet(reinterpret_cast<char *>(dst), &n, size, src, length, 0, 0);
  return rc == 0 || rc == 32;
}

// Why a waiting call ended.
enum class Wait { kAnswer, kTimeout, kFailed, kNoMem };

// The call's return code for a wait that brought no answer.
int failedWaitCode(Wait w) {
  // kAnswer yields 0; callers only ask for a code after a wait that brought no answer.
  switch (w) {
    case Wait::kTimeout:
      return CM_KUV_TIMEOUT_RETRY;
    case Wait::kFailed:
      return CM_PRODUCT_SPECIFIC_ERROR;
    case Wait::kNoMem:
      return CM_RESOURCE_FAILURE_NO_RETRY;
    case Wait::kAnswer:
      break;
  }
  return 0;
}

// Sends the request unless it went out before a time-out, then waits for
// the answer: kAnswer with *cpic_rc and the answer in the message buffer,
// kTimeout (10001 to return) or kFailed (the conversation ended).
Wait request_and_wait(const char *fn, CONV_PROTO *c, unsigned char type, int function, int max_data, int *length,
                      int *cpic_rc) {
  unsigned char *h = request_area(c);
  if (h == nullptr) return Wait::kNoMem;
  // A nonzero timeout_count means an earlier call already sent this request and then timed out, so
  // only the wait is repeated. For example, STALLC times out and timeout_count becomes 1; the next
  // STALLC skips the header and waits again.
  if (c->timeout_count != 0) {
    STITrcConv(c, 2, "%s after timeout\n", fn);
  } else {
    STIReqHeader(c, h, type);
    h[APPC_OFF_INFO] = SYNC_CPIC_FUNCTION;
    if (send(c, h, APPC_HDR_LN) != CM_OK) return Wait::kFailed;
  }
  // The conversation's own timeout applies when own_timeout is set, otherwise the global
  // cpic_timeout.
  int timeout = c->own_timeout ? c->timeout : cpic_timeout;
  // The answer's data is read right behind the header in the same area, at most max_data bytes.
  int r = STIAsRcvFromGw(c, h, h + (c->hdr_len != 0 ? c->hdr_len : APPC_HDR_LN), max_data, length, timeout, nullptr,
                         cpic_rc);
  // A return of -3 is handled as a time-out: the conversation stays alive, and the count and
  // interrupted function record that a request is still outstanding.
  if (r == -3) {
    c->timeout_count++;
    c->interrupted_func = (unsigned char)function;
    STITrcConv(c, 2, "%s: return after %u. timeout\n", fn, c->timeout_count);
    return Wait::kTimeout;
  }
  if (r != 0) {
    STIDEAL(c);
    return Wait::kFailed;
  }
  // Clearing both after an answer makes the next call send a fresh request.
  c->timeout_count = 0;
  c->interrupted_func = 0;
  return Wait::kAnswer;
}

// These four answer codes make the callers deallocate the conversation locally.
bool ends_conversation(int code) {
  return code == CM_DEALLOCATED_ABEND || code == CM_DEALLOCATED_NORMAL || code == CM_RESOURCE_FAILURE_NO_RETRY ||
         code == CM_RESOURCE_FAILURE_RETRY;
}

}  // namespace

int STALLC(const char *conv_id, int *rc) {
  static const char *const fn = "STALLC";
  int result = 0;
  CONV_PROTO *c = begin(fn, conv_id, CPIC_FUNC_CMALLC, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  // Checked before anything is sent, so a missing global block leaves the conversation untouched.
  if (STIGetGlob() == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_RETRY);
  int length = 0, cpic_rc = 0;
  const Wait w = request_and_wait(fn, c, ALLOCATE, CPIC_FUNC_CMALLC, CPIC_MSG_BUF_LEN - APPC_HDR_SPARE - APPC_HDR_LN,
                                  &length, &cpic_rc);
  if (w != Wait::kAnswer) return CpicAnswer(rc, failedWaitCode(w));
  const unsigned char *a = reinterpret_cast<const unsigned char *>(c->msg_buf) + APPC_HDR_SPARE;
  // The partner's code page is stored before cpic_rc is looked at, so it is kept even from a
  // failing answer.
  if (a[APPC_OFF_INFO3] & GW_WITH_CODE_PAGE) {
    memcpy(c->partner_codepage, a + APPC_OFF_PARTNER_CODEPAGE, sizeof c->partner_codepage);
    STITrcConv(c, 2, "%s: rem code page = >%.*s<\n", fn, 4, c->partner_codepage);
  }
  // Any non-OK gateway code ends the conversation here and is passed to the caller unchanged.
  if (cpic_rc != CM_OK) {
    STIDEAL(c);
    return CpicAnswer(rc, cpic_rc);
  }
  // The conversation is marked established only after an OK answer.
  c->established = 1;
  STITrcConv(c, 2, "%s: ok\n", fn);
  return CpicAnswer(rc, CM_OK);
}

int STSYNC(const char *conv_id, int *rc) {
  static const char *const fn = "STSYNC";
  int result = 0;
  CONV_PROTO *c = begin(fn, conv_id, CPIC_FUNC_KUV_SYNC, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  int length = 0, cpic_rc = 0;
  const Wait w = request_and_wait(fn, c, KUV_SYNC, CPIC_FUNC_KUV_SYNC, CPIC_MSG_BUF_LEN - APPC_HDR_SPARE - APPC_HDR_LN,
                                  &length, &cpic_rc);
  if (w != Wait::kAnswer) return CpicAnswer(rc, failedWaitCode(w));
  // async_sends is reset after any answer, whatever its code.
  c->async_sends = 0;
  // Codes that do not end the conversation are returned without deallocating it.
  if (ends_conversation(cpic_rc)) STIDEAL(c);
  else if (cpic_rc == CM_OK) STITrcConv(c, 2, "%s: ok\n", fn);
  return CpicAnswer(rc, cpic_rc);
}

int STETPN(const char *conv_id, char *tp_name, int32_t *length, int *rc) {
  static const char *const fn = "STETPN";
  int result = 0;
  CONV_PROTO *c = begin(fn, conv_id, CPIC_FUNC_CMETPN, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  if (tp_name == nullptr || length == nullptr) {
    STIRefuse(c, fn, tp_name == nullptr ? "tpname" : "namelen", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  *length = 0;
  int got = 0, cpic_rc = 0;
  const Wait w = request_and_wait(fn, c, EXTRACT_TP_NAME, CPIC_FUNC_CMETPN, kEtpnMaxData, &got, &cpic_rc);
  if (w != Wait::kAnswer) return CpicAnswer(rc, failedWaitCode(w));
  c->async_sends = 0;
  const unsigned char *a = reinterpret_cast<const unsigned char *>(c->msg_buf) + APPC_HDR_SPARE;
  // A conn_idx of -1 means it is not yet known, so it is taken from this answer once.
  if (c->conn_idx == -1) {
    c->conn_idx = (int16_t)KuvGetBe16(a + APPC_OFF_CONN_IDX);
    STITrcConv(c, 2, "%s: set conn_idx (%d)\n", fn, (int)c->conn_idx);
  }
  int hdr_len = c->hdr_len != 0 ? (int)c->hdr_len : APPC_HDR_LN;
  // The answer carries a name only when more bytes than the header arrived.
  if (got > hdr_len) {
    // The name length is the gateway's: never more than it sent, nor than
    // the caller's 64 characters.
    int n = std::clamp((int32_t)KuvGetBe32(a + APPC_OFF_REQ_LN), 0, std::min(CPIC_TP_NAME_LEN, got - hdr_len));
    // Example: got 100, hdr_len 80, gateway length 30 gives n = clamp(30, 0, min(64, 20)) = 20
    // characters copied.
    int out = 0;
    if (StCpyNetToUc(tp_name, &out, CPIC_TP_NAME_LEN, reinterpret_cast<const char *>(a) + hdr_len, n, 0, 0) != 0) {
      CPIC_ERR_SET(C_NET_CONV_ERROR, "TP_name");
      STIDEAL(c);
      return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
    *length = n;
    STITrcConv(c, 2, "TP_Name: >%*.*s<\n", n, n, tp_name);
  }
  // The name is delivered even when the code ends the conversation; deallocation happens after the
  // copy.
  if (ends_conversation(cpic_rc)) {
    STIDEAL(c);
    return CpicAnswer(rc, cpic_rc);
  }
  return CpicAnswer(rc, CM_OK);
}

namespace {

// A text attribute: the name's first 8 (or 12) characters in the header,
// its length behind them, and for TP and LU names the whole name in a
// trailer.
struct TextAttr {
  const char *fn;
  int function;
  unsigned char type;
  // Parameter names used in refusal traces for a null value, a null length and a length above max.
  const char *value_name, *length_name, *max_name;
  // The largest length the caller may pass; checked before anything is written.
  uint32_t max;
  int field;          // header bytes for the name, its length behind them
  int trailer;        // trailer length, 0 without one
  const char *conv_field;  // named when the conversion fails
};

// Checks the arguments, builds a SET header with the name's first field bytes and its length, adds
// the trailer when there is one, then sends without waiting for an answer.
int text_attribute(const TextAttr &t, const char *conv_id, const char *value, const uint32_t *length, int *rc) {
  int result = 0;
  CONV_PROTO *c = begin(t.fn, conv_id, t.function, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  if (value == nullptr || length == nullptr) {
    STIRefuse(c, t.fn, value == nullptr ? t.value_name : t.length_name, "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  if (*length > t.max) {
    STIRefuse(c, t.fn, t.max_name, "%d (max: %d)", (int)*length, (int)t.max);
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  // Only the TP name is built in this stack area, which is large enough for the spare, the header
  // and the TP trailer; the other attributes use the message buffer.
  unsigned char stack[APPC_HDR_SPARE + APPC_HDR_LN + GW_KUV_PARAMS_TP_LN];
  unsigned char *h = nullptr;
  if (t.type == SET_TP_NAME) {
    h = stack + APPC_HDR_SPARE;  // room in front for an older header
  } else {
    h = request_area(c);
    if (h == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  }
  STIReqHeader(c, h, t.type);
  // The TP name's fields follow its text; the others the given length.
  int n = (int)*length;
  // For the TP name, n stops at the first NUL within max, while the length field below still
  // carries the caller's *length.
  if (t.type == SET_TP_NAME) n = (int)strnlen(value, t.max);
  // The LU name's field keeps the header's zero bytes behind the name; the
  // others are blank-padded.
  int head = std::min(n, t.field);
  // Example: a 5-character LU name with field 8 converts only 5 bytes, leaving the other 3 as the
  // header left them; a 5-character user id with field 12 converts all 12.
  int width = t.type == SET_PARTNER_LU_NAME ? head : t.field;
  // With width 0 (an empty name) no conversion is attempted and ok stays true.
  bool ok = width == 0 || net_copy(h + APPC_OFF_SET_VALUE, width, value, head);
  // The length goes right behind the field, so the field width fixes its offset.
  KuvPutBe32(h + APPC_OFF_SET_VALUE + t.field, *length);
  unsigned char *tr = h + APPC_HDR_LN;
  if (t.trailer > 0) {
    // The trailer is zeroed first, so a name shorter than the trailer leaves zeros behind it.
    memset(tr, 0, (size_t)t.trailer);
    KuvPutBe16(h + APPC_OFF_PARAMS_LN, (uint16_t)t.trailer);
    h[APPC_OFF_INFO] = WITH_GW_KUV_PARAMS_HDR;
    int m = std::min(n, (int)t.max);
    int out = 0;
    ok = ok && StCpyUcToNet(reinterpret_cast<char *>(tr), &out, m, value, m, 0, 0) == 0;
    if (t.type == SET_PARTNER_LU_NAME) h[APPC_OFF_INFO2] = WITH_LONG_LU_NAME;
  }
  // A failed conversion sends nothing and leaves the conversation open.
  if (!ok) {
    CPIC_ERR_SET(C_NET_CONV_ERROR, "%s", t.conv_field);
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  // The password is never traced.
  if (t.type == SET_TP_NAME)
    STITrcConv(c, 2, "%s: tpname: %*.*s\n", t.fn, n, n, value);
  else if (t.type == SET_PARTNER_LU_NAME)
    STITrcConv(c, 2, "%s: partner luname: %*.*s\n", t.fn, n, n, value);
  else if (t.type == SET_SECURITY_USER_ID)
    STITrcConv(c, 2, "%s: userid: %*.*s\n", t.fn, n, n, value);
  // The trailer, if any, goes out in the same message as the header.
  int sent = send(c, h, APPC_HDR_LN + t.trailer);
  // Cleared whether or not the send succeeded.
  if (t.type == SET_SECURITY_PASSWORD) memset(h + APPC_OFF_SET_VALUE, 0, (size_t)t.field);  // not left in the buffer
  if (sent != CM_OK) return CpicAnswer(rc, sent);
  STITrcConv(c, 2, "%s: ok\n", t.fn);
  return CpicAnswer(rc, CM_OK);
}

// A number attribute (security type, conversation type).
int number_attribute(const char *fn, int function, unsigned char type, const char *conv_id, const int32_t *value,
                     const char *null_name, const char *range_name, int32_t limit, int *rc) {
  // Accepts values from 0 up to limit minus 1; a type of 0 only validates and sends nothing.
  int result = 0;
  CONV_PROTO *c = begin(fn, conv_id, function, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  if (value == nullptr) {
    STIRefuse(c, fn, null_name, "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  // Example: STSCST's limit of 3 accepts 0, 1 and 2 and refuses 3 and any negative value.
  if (*value >= limit || *value < 0) {
    STIRefuse(c, fn, range_name, "%d", (int)*value);
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  if (type == 0) {
    STITrcConv(c, 2, "%s: ok\n", fn);
    return CpicAnswer(rc, CM_OK);
  }
  unsigned char *h = request_area(c);
  if (h == nullptr) return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  STIReqHeader(c, h, type);
  // The value is sent as a big-endian 32-bit number in the header's value field.
  KuvPutBe32(h + APPC_OFF_SET_VALUE, (uint32_t)*value);
  int sent = send(c, h, APPC_HDR_LN);
  if (sent != CM_OK) return CpicAnswer(rc, sent);
  STITrcConv(c, 2, "%s: ok\n", fn);
  return CpicAnswer(rc, CM_OK);
}

}  // namespace

// The header holds the first 8 characters and the trailer holds the name up to CPIC_TP_NAME_LEN.
int STSTPN(const char *conv_id, const char *tp_name, const uint32_t *length, int *rc) {
  static const TextAttr t = {"STSTPN", CPIC_FUNC_CMSTPN, SET_TP_NAME, "tpname", "namelen", "tp_name_length",
                             CPIC_TP_NAME_LEN, 8, GW_KUV_PARAMS_TP_LN, "kuv_params->long_TP_name"};
  return text_attribute(t, conv_id, tp_name, length, rc);
}

// The header holds the first 8 characters and the long LU name goes in a trailer.
int STSPLN(const char *conv_id, const char *lu_name, const uint32_t *length, int *rc) {
  static const TextAttr t = {"STSPLN", CPIC_FUNC_CMSPLN, SET_PARTNER_LU_NAME, "luname", "namelen", "lu_name_length",
                             CPIC_LU_LEN, 8, GW_KUV_PARAMS_LU_LN, "kuv_params->kuv_cmspln.long_LU_name"};
  return text_attribute(t, conv_id, lu_name, length, rc);
}

// At most 8 characters, in the header only.
int STSCSP(const char *conv_id, const char *password, const uint32_t *length, int *rc) {
  static const TextAttr t = {"STSCSP",   CPIC_FUNC_CMSCSP, SET_SECURITY_PASSWORD, "password", "passwordlen",
                             "security_password_length", 8, 8, 0, "appc_hdr->nparams.cmscsp.security_password"};
  return text_attribute(t, conv_id, password, length, rc);
}

// At most 12 characters, in the header only.
int STSCSU(const char *conv_id, const char *user, const uint32_t *length, int *rc) {
  static const TextAttr t = {"STSCSU", CPIC_FUNC_CMSCSU, SET_SECURITY_USER_ID, "user", "userlen",
                             "security_user_ID_length", 12, 12, 0, "appc_hdr->nparams.cmscsu.security_user_ID"};
  return text_attribute(t, conv_id, user, length, rc);
}

// Security types 0 to 2 are accepted.
int STSCST(const char *conv_id, const int32_t *type, int *rc) {
  return number_attribute("STSCST", CPIC_FUNC_CMSCST, SET_SECURITY_TYPE, conv_id, type, "sectype", "security_type",
                          3, rc);
}

// Conversation types 0 and 1 are accepted.
int STSCT(const char *conv_id, const int32_t *type, int *rc) {
  return number_attribute("STSCT", CPIC_FUNC_CMSCT, SET_CONVERSATION_TYPE, conv_id, type, "conv_type",
                          "conversation_type", 2, rc);
}

// Only checks that the receive type is 0 or 1; nothing is sent to the gateway.
int STSRT(const char *conv_id, const int32_t *type, int *rc) {
  return number_attribute("STSRT", CPIC_FUNC_CMSRT, 0, conv_id, type, "rcvtype", "receive_type", 2, rc);
}
