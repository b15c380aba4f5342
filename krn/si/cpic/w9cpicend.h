// The local end of a conversation, the withdrawal of a registration and
// the end with error information sent to the partner.
#pragma once

#include <string.h>

#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"
#include "krn/si/cpic/w9cpic.h"
// The registration states (GW_REG_STATE).
#include "krn/si/gw/gwxxtext.h"

KUV_BEGIN_C

// Ends a conversation locally (whatever still arrives is drained, the
// connection closed or handed back to its registration, the slot
// released); keeps the caller's errno and error information. Returns 0,
// or 17 (cancelled at the gateway) / 18 (gateway shutdown) from the drain;
// a drain that gives up at its bound gives 17 and leaves its own error
// (READ_FROM_GW_FAILED) in place of the caller's.
int STIDEAL(CONV_PROTO *conv);
// Withdraws the registration on a socket (select_mode 0) or NI handle.
int STIUnRegTp(int handle, int select_mode, const char *fn);
KUV_API int KUV_CMUNREGTP(int handle, int *rc);
KUV_API int KUV_CMUNREGTP3(int handle, int *rc);
// Writes DEALLOCATE with the two codes and the thread's error information:
// 0, 20 when the write failed, 26 without memory for the message buffer.
int STISendErrInfo(CONV_PROTO *conv, const char *gw_conv_id, int gw_version, int gw_rc, int cpic_rc);
// Sends the codes and error information, then ends the conversation.
KUV_API int KUV_CMSENDERRINFO(const char *conv_id, int gw_rc, int cpic_rc, int *rc);

KUV_END_C

// The thread's error information kept across a call that records its own.
struct CpicSavedErr {
  char area[500];
  unsigned length = 0;
  void save() {
    char *a = nullptr;
    unsigned n = 0;
    if (ErrGetAttr(&a, &n) == 0 && n > 0 && n <= sizeof area) {
      memcpy(area, a, n);
      length = n;
    }
  }
  void restore() const {
    ErrClear();
    if (length > 0) ErrCpTo(area, length);
  }
};
