// Reverse-invoke entry points. Reverse invoke is inactive in this library:
// nothing sets pRiData and no handle is ever put into a reverse-invoke state,
// so NI's connect, accept, peek, close, select and exit paths never reach the
// entry points. Each of them says that reverse invoke is inactive and fails,
// or does nothing where the caller goes on as without it.
#pragma once

#include "base/ni/nixxi.h"
#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Process-wide reverse-invoke data; always null.
extern void *pRiData;

// NI exit: nothing to end; 0.
NI_RC NiRiClose(void);
// Accept on a listen handle: an error line, no handle (the normal accept follows).
NITAB *NiIRiCliGetHdl(void);
NI_RC NiIRiCliAccept(void);
// Connect: stores NIEINTERN through pRc and returns 1 (the connect is handled).
int NiIRiCliConnect(const NI_NODEADDR *pAddr, uint16_t portNet, int timeout, NITAB *pHdl, NI_RC *pRc);
NI_RC NiIRiSrvPeek(NITAB *pHdl, int timeout);
NI_RC NiIRiSrvAccept(NITAB *pHdl, int timeout, FILE **ppTF, int flags, NITAB **ppNewHdl);
NI_RC NiIRiSrvCloseHandle(NITAB *pHdl);
// Select sets: an error line; 0, so the set goes on as for any other handle.
NI_RC NiIRiSrvProcEvent(void *pSet, unsigned index, const void *eventData);

KUV_END_C
