// The state check before a call touches a conversation, and the NI checks
// that keep quiet gateway connections alive and find partners gone silent.
#include <stdlib.h>
#include <time.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/gw/gwxx.h"
#include "krn/si/gw/gwxxtext.h"

namespace {

// Functions listed here skip the whole state check; they are compared against the full function
// value, before the low-byte masking below.
bool always_allowed(int f) {
  switch (f) {
    case CPIC_FUNC_CMSRT:
    case CPIC_FUNC_ZPCNAME:
    case CPIC_FUNC_ACLKEY:
    case CPIC_FUNC_ZPCNAMETOACLKEY:
    case CPIC_FUNC_ACLKEYTOZPCNAME:
    case CPIC_FUNC_ZPCMODE:
      return true;
    default:
      return false;
  }
}

}  // namespace

int STIW9LocCheckState(const char *conv_id, int function, const unsigned char *interrupted,
                       int32_t *call_order, int *rc) {
  static const char *const fn = "STIW9LocCheckState";
  if (rc != nullptr) *rc = 0;
  if (always_allowed(function)) return CM_OK;
  // Only the low byte of the function is compared from here on, matching the one-byte interrupted
  // value.
  int f = function & 0xff;
  int i = interrupted != nullptr ? *interrupted : 0;
  // A pending interrupted call may be continued by the same function, by anything when the
  // interrupted one was a receive, by a deallocate, or by a send after a KUV sync; cancel always
  // passes. Example: CMSEND interrupted, then CMRCV called, fails with product-specific error.
  if (i != 0 && f != CPIC_FUNC_CANCEL) {
    bool continues = i == CPIC_FUNC_CMRCV || f == i;
    bool passes = f == CPIC_FUNC_CMDEAL || (f == CPIC_FUNC_CMSEND && i == CPIC_FUNC_KUV_SYNC);
    if (!continues && !passes) {
      char call[32], was[32];
      CpicTrcErr(__FILE__, __LINE__, "%s: continue with interrupted function %s instead of %s\n", fn,
                 CpicFuncName(i, was, sizeof was), CpicFuncName(f, call, sizeof call));
      if (rc != nullptr) *rc = CM_PRODUCT_SPECIFIC_ERROR;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
  }
  // call_order 2 means a receive is expected next: a receive moves it to 1, an accept leaves it at
  // 2, and any other call is a state check, traced at level 2 or higher under the DP lock.
  if (call_order != nullptr && *call_order == 2) {
    if (f == CPIC_FUNC_CMRCV) {
      *call_order = 1;
    } else if (f != CPIC_FUNC_ACCPTP) {
      char call[32];
      CPIC_ERR_SET(C_STATE_CHECK, "%s %s", conv_id != nullptr ? conv_id : "", CpicFuncName(f, call, sizeof call),
                   "RECEIVE");
      if (cpic_tl >= 2) {
        DpLock();
        if (cpic_tf != nullptr) ErrTrace(cpic_tf);
        DpUnlock();
      }
      if (rc != nullptr) *rc = CM_PROGRAM_STATE_CHECK;
      return CM_PROGRAM_STATE_CHECK;
    }
  }
  return CM_OK;
}

int STISendConvNiping(CONV_PROTO *conv, time_t now) {
  static const char *const fn = "STISendConvNiping";
  if (conv == nullptr || !conv->ping) return 0;
  // The absolute difference is used, so a clock set back also counts as elapsed time.
  long diff = labs((long)(now - conv->last_activity));
  // Example: limit 3, reply timeout 60, three unanswered checks and last activity 61 s ago marks
  // the partner unresponsive and returns CM_UNSUCCESSFUL.
  if (conv->ping_reply && cpic_ping_reply_timeout > 0 && (int)conv->unanswered_checks >= cpic_no_nicheck &&
      diff > cpic_ping_reply_timeout) {
    CpicTrcErr(__FILE__, __LINE__, "%s: %d previous NiCheckEx not answered, limit=%d, timeout=%d, diff= %d\n", fn,
               (int)conv->unanswered_checks, cpic_no_nicheck, cpic_ping_reply_timeout, (int)diff);
    conv->unresponsive = 1;
    return CM_UNSUCCESSFUL;
  }
  // A check is sent only after more than cpic_ping_period seconds without activity.
  if (diff <= cpic_ping_period) return 0;
  // sent carries the progress of a check that timed out earlier, so NiCheckEx continues it; on
  // another time-out the updated progress is kept for the next try.
  int sent = (int)conv->pending_check;
  int rc = NiCheckEx(conv->write_hdl, conv->ping_timeout, conv->ping_reply ? 1 : 0, &sent);
  if (rc == NIETIMEOUT) {
    conv->check_timed_out = 1;
    conv->pending_check = (uint32_t)sent;
    return NIETIMEOUT;
  }
  if (rc != 0) {
    CpicTrcErr(__FILE__, __LINE__, "%s: NiCheckEx failed (%s)\n", fn, NiErrStr(rc));
    return rc;
  }
  conv->check_timed_out = 0;
  conv->pending_check = 0;
  // last_activity moves only with the first unanswered check, so the reply time-out above runs
  // from that first check.
  if (conv->unanswered_checks == 0) conv->last_activity = now;
  conv->unanswered_checks++;
  return 0;
}

int STISendNiping(time_t now) {
  int result = 0;
  // Only in-use, pinged, selectable conversations waiting on registration with the NIPING accept
  // bit are checked; the result is the last failure other than a time-out.
  for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++) {
    CONV_PROTO *c = &conv_proto[i];
    if (!c->in_use || !c->ping || !c->select_mode || c->reg_state != GW_REG_WAITING ||
        (c->accept_info & GW_ACCEPT_NIPING) == 0)
      continue;
    int rc = STISendConvNiping(c, now);
    if (rc != 0 && rc != NIETIMEOUT) result = rc;
  }
  return result;
}
