/*
 * Lets one listening thread wait on the shared select set and hand out ready NI handles.
 * KUV_CMLISTEN blocks in NiSelSelect, then now and then rechecks pending select changes and sends
 * pings. KUV_CMGETNEXTHDL takes the ready handles one at a time. Along the way it applies the
 * wake-up messages that other threads post to change the set. KUV_CMLISTEN3 asks the gateway for a
 * conversation's next data and re-arms its read handle through STISelSet. KUV_CMLISTEN sets up the
 * select set on first use; the other two calls refuse to run until that has happened.
 */
#include "krn/si/cpic/w9cpiclisten.h"

#include <string.h>
#include <time.h>

#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "krn/si/gw/gwxx.h"

namespace {

// Offset in msg_buf where the user data starts, after the spare bytes and the APPC header.
constexpr int kDataOffset = APPC_HDR_SPARE + APPC_HDR_LN;

// Owned by the listening thread.
time_t last_call = 0;
// Moves forward only after a clean STICheckSelectMask, so a failed check runs again on every later
// call once the period has passed.
time_t last_sel_check_call = 0;

// Zero, NIETIMEOUT and -5 from STISendNiping all count as success.
bool ping_failed(int rc) { return rc != 0 && rc != NIETIMEOUT && rc != -5; }

}  // namespace

int KUV_CMLISTEN(int timeout, int *rc) {
  static const char *const fn = "KUV_CMLISTEN";
  time_t now = time(nullptr);
  // The first call sets both timestamps to now, so the first ping and check intervals start here
  // and not at time zero.
  if (last_call == 0) last_call = last_sel_check_call = now;
  if (!__atomic_load_n(&selset_initialized, __ATOMIC_ACQUIRE)) {
    int src = STIInitSelSet(nullptr);
    if (src != CM_OK) return CpicAnswer(rc, src);
  }
  CpicTrc(3, "%s: timeout = %d\n", fn, timeout);
  // Anything other than 0 or NIETIMEOUT ends the listen with a no-retry resource failure.
  int nrc = NiSelSelect(cpic_selset, timeout);
  if (nrc != 0 && nrc != NIETIMEOUT) {
    CpicTrc(1, "%s: NiSelSelect failed (%s)\n", fn, NiErrStr(nrc));
    return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  }
  // Read the clock again, because the select may have blocked for the whole timeout.
  now = time(nullptr);
  // Example: with a period of 60 and a last clean check at 1000, a call at 1061 runs the check and
  // a call at 1060 does not.
  if (cpic_select_check_period > 0 && now - last_sel_check_call > cpic_select_check_period) {
    int out = 0;
    STICheckSelectMask(now, &out);
    if (out == 0) {
      last_sel_check_call = now;
      CpicTrc(2, "%s: STICheckSelectMask ok\n", fn);
    } else {
      CpicTrc(1, "%s: STICheckSelectMask NOT ok !!!\n", fn);
    }
  }
  if (nrc == NIETIMEOUT) {
    // Without cpic_ping the result counts as 0 and nothing is sent; last_call moves forward either
    // way.
    int prc = cpic_ping ? STISendNiping(now) : 0;
    last_call = now;
    if (ping_failed(prc)) {
      CpicTrcErr(__FILE__, __LINE__, "%s: STISendNiping returns: %d \n", fn, prc);
      // After a failed ping the call returns CM_OK instead of the timeout code, so the caller goes
      // on to fetch handles.
      return CpicAnswer(rc, CM_OK);
    }
    CpicTrc(2, "%s: timeout after %d msecs\n", fn, timeout);
    return CpicAnswer(rc, CM_KUV_TIMEOUT_RETRY);
  }
  // Ping interval in seconds: 1 for a 1000 ms timeout, 2 for 2000 ms, and 2 for any other value
  // such as 500 or -1.
  int interval = timeout == 1000 || timeout == 2000 ? timeout / 1000 : 2;
  // Activity on the set can keep the select from ever timing out, so pings are also sent here once
  // more than the interval has passed since the last one.
  if (now - last_call > interval) {
    if (cpic_ping) {
      int prc = STISendNiping(now);
      CpicTrc(2, "%s: STISendNiping returns: %d\n", fn, prc);
      if (ping_failed(prc)) CpicTrcErr(__FILE__, __LINE__, "%s: STISendNiping returns: %d \n", fn, prc);
    }
    last_call = now;
  }
  return CpicAnswer(rc, CM_OK);
}

int KUV_CMGETNEXTHDL(int *handle, void **user_data, int *rc) {
  static const char *const fn = "KUV_CMGETNEXTHDL";
  if (!__atomic_load_n(&selset_initialized, __ATOMIC_ACQUIRE)) {
    CpicTrc(2, "%s: not initialized\n", fn);
    return CpicAnswer(rc, CM_UNSUCCESSFUL);
  }
  if (handle == nullptr) {
    STIRefuse(nullptr, fn, "handle", "%s", "<NULL>");
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  // An unresponsive conversation comes first until the program ends it.
  for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++) {
    CONV_PROTO *c = &conv_proto[i];
    if (!c->in_use || !c->unresponsive) continue;
    // Only the first in-use unresponsive record counts; if it has no read handle, the scan stops
    // and normal selection goes on.
    if (c->read_hdl != -1) {
      *handle = c->read_hdl;
      CpicTrc(2, "%s: return unresponsive hdl = %d\n", fn, c->read_hdl);
      return CpicAnswer(rc, CM_OK);
    }
    break;
  }
  unsigned char rd = 0, wr = 0, cn = 0;
  const void *data = nullptr;
  // Yields ready handles one at a time, with their flags and the user data that was stored when
  // each was armed.
  int hdl = NiSelNext(cpic_selset, &rd, &wr, &cn, &data);
  // The wake-up server's handle carries queued select-set changes. Each one is applied and
  // skipped, so the caller never receives server_nihdl.
  while (hdl != -1 && hdl == server_nihdl) {
    CpicTrc(2, "%s: request for Wakeup server\n", fn);
    unsigned char msg[CPIC_WAKEUP_MSG_LEN];
    unsigned got = 0;
    // A failed collect is only traced; the loop still moves to the next ready handle.
    int nrc = NiWakeupCollect2(server_handle, msg, sizeof msg, &got);
    if (nrc != 0)
      CpicTrc(nrc == NIETIMEOUT ? 3 : 1, "%s: NiWakeupCollect2 failed (%s)\n", fn, NiErrStr(nrc));
    else
      STIApplyWakeupMsg(msg, got);
    hdl = NiSelNext(cpic_selset, &rd, &wr, &cn, &data);
  }
  *handle = hdl;
  if (hdl != -1) {
    // user_data is optional; the handle is still returned when it is null.
    if (user_data != nullptr) *user_data = const_cast<void *>(data);
    // One event per arming: the program re-arms with its next call.
    if (int nrc = NiSelClear(cpic_selset, hdl, 255); nrc != 0)
      CpicTrc(1, "%s: NiSelClear failed (%s)\n", fn, NiErrStr(nrc));
  }
  // When nothing is left, the call returns -1 with CM_OK; the -1 is how the caller learns there
  // are no more handles.
  CpicTrc(2, "%s: ok, hdl = %d\n", fn, hdl);
  return CpicAnswer(rc, CM_OK);
}

int KUV_CMLISTEN3(unsigned char *conversation_id, int *requested_length, int *rc) {
  static const char *const fn = "KUV_CMLISTEN3";
  // A null requested_length means the maximum user length.
  int32_t length = requested_length != nullptr ? *requested_length : CPIC_MAX_USER_LEN;
  const char *id = reinterpret_cast<const char *>(conversation_id);
  int result = CM_OK;
  CONV_PROTO *c = STIConvForCall(fn, id, CPIC_FUNC_LISTEN3, &result);
  if (c == nullptr) return CpicAnswer(rc, result);
  // The unsigned cast also rejects negative lengths; for example, -1 becomes a huge value and
  // fails this check.
  if ((uint32_t)length > CPIC_MAX_USER_LEN) {
    STIRefuse(c, fn, "requested_length", "%d", (int)length);
    return CpicAnswer(rc, CM_PARAMETER_ERROR);
  }
  if (!__atomic_load_n(&selset_initialized, __ATOMIC_ACQUIRE)) {
    STITrcConv(c, 2, "%s: not initialized\n", fn);
    return CpicAnswer(rc, CM_UNSUCCESSFUL);
  }
  STICallBanner(c, fn);
  STITrcConv(c, 2, "%s: conversation_ID: %.8s\n", fn, c->conv_id);
  int32_t data_received = 0, received_length = 0, status_received = 0, rts = 0;
  char conv_id[CONV_ID_LEN];
  // Keeps a copy of the ID, because the send or receive below may end the conversation and free
  // the record.
  memcpy(conv_id, c->conv_id, CONV_ID_LEN);
  int code = CM_OK;
  // Buffered data goes out in one STISEND that also asks for a receive and a listen. The state
  // moves to BUFFER_DATA2 before the send.
  if (c->buffer_state == BUFFER_DATA) {
    c->buffer_state = BUFFER_DATA2;
    STITrcConv(c, 2, "%s: send %d buffered bytes\n", fn, (int)c->buffered_bytes);
    // A local copy, so STISEND can update the count without touching buffered_bytes.
    int32_t held = c->buffered_bytes;
    code = STISEND(conv_id, c->msg_buf + kDataOffset, nullptr, &held, &length, &data_received, &received_length,
                   &status_received, &rts, nullptr, CPIC_FUNC_LISTEN3,
                   CPIC_OPT_SEND | CPIC_OPT_RECEIVE | CPIC_OPT_LISTEN);
  } else if ((c->buffer_state == BUFFER_EMPTY || c->buffer_state == BUFFER_DEACT) &&
             !(c->streaming && c->streaming_active)) {
    // A streaming answer is on its way already.
    STITrcConv(c, 2, "%s: send rcv request\n", fn);
    // For any other buffer state, or while a streaming answer is active, no request is sent, and
    // the conversation is only re-armed below.
    c->buffer_state = BUFFER_LISTEN3;
    char unused[1];
    code = STIRCV(conv_id, unused, &length, &data_received, &received_length, &status_received, &rts, 0, nullptr);
  }
  // The conversation may have ended inside.
  c = STISearchConv(conv_id, 0, 0);
  // If the conversation is gone even though the call returned CM_OK, that is reported as a
  // parameter error.
  if (code != CM_OK || c == nullptr) return CpicAnswer(rc, code != CM_OK ? code : CM_PARAMETER_ERROR);
  c->buffer_state = BUFFER_LISTEN;
  // Posts the re-arm through the wake-up server; it takes effect in the select set when
  // KUV_CMGETNEXTHDL collects the message.
  STISelSet(c, c->read_hdl, c->user_data);
  STITrcConv(c, 2, "%s: ok\n", fn);
  return CpicAnswer(rc, CM_OK);
}
