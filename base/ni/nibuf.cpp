// Buffered handles: the start, end and parameter hooks NI calls, with nothing
// behind them yet.
#include "base/ni/nibuf.h"

NI_RC NiBufIInit(void) { return KUV_O_K; }

NI_RC NiBufIExit(void) { return KUV_O_K; }

void NiBufICloseXhdl(NITAB *) {}

NI_RC NiBufISetParam(NI_PARAM_DATA *, unsigned char *pHandled) {
  *pHandled = 0;
  return KUV_O_K;
}

NI_RC NiBufIGetParam(NI_PARAM_DATA *, unsigned char *pHandled) {
  *pHandled = 0;
  return KUV_O_K;
}

NI_RC NiBufIHdlInit(NITAB *) { return KUV_O_K; }
