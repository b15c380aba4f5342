// Buffered handles. Not part of the library yet: until they are, their start
// and end do nothing and they take no global parameter, so NI's own table
// answers every number.
#pragma once

#include "base/ni/nixxi.h"
#include "flat/kuvdefs.h"

KUV_BEGIN_C

NI_RC NiBufIInit(void);
// The close operation of a handle's buffered extension.
void NiBufICloseXhdl(NITAB *pHdl);
NI_RC NiBufIExit(void);
// Makes an accepted handle of a buffered listen handle buffered; nothing to do
// until buffered handles exist.
NI_RC NiBufIHdlInit(NITAB *pHdl);
// *pHandled 1 when the parameter is the buffered layer's.
NI_RC NiBufISetParam(NI_PARAM_DATA *pParamData, unsigned char *pHandled);
NI_RC NiBufIGetParam(NI_PARAM_DATA *pParamData, unsigned char *pHandled);

KUV_END_C
