// Reverse-invoke entry points: inactive.
#include "base/ni/nixxri.h"

namespace {

// The module name that every error and trace line of this file carries.
const char kModule[] = "base/ni/nixxri";

// The error line of every entry point; with record, also the error information.
NI_RC inactive(const char *func, bool record, int line) {
  // With record false only the trace line is written, so no error information is left for the
  // caller. NiIRiCliGetHdl and NiIRiSrvProcEvent use this because their callers carry on as if
  // reverse invoke were absent.
  if (record)
    NiIErrSet(NIEINTERN, kModule, line, NI_TRC_NONE, nullptr, nullptr, "%s: reverse invoke (RI) inactive", func);
  NiITrcErr(kModule, line, nullptr, "%s: reverse invoke (RI) inactive\n", func);
  return NIEINTERN;
}

} // namespace

// Nothing in this file assigns it, so it stays null.
void *pRiData = nullptr;

NI_RC NiRiClose(void) { return KUV_O_K; }

NITAB *NiIRiCliGetHdl(void) {
  inactive("NiIRiCliGetHdl", false, __LINE__);
  return nullptr;
}

NI_RC NiIRiCliAccept(void) { return inactive("NiIRiCliAccept", true, __LINE__); }

int NiIRiCliConnect(const NI_NODEADDR *, uint16_t, int, NITAB *, NI_RC *pRc) {
  NI_RC rc = inactive("NiIRiCliConnect", true, __LINE__);
  if (pRc != nullptr)
    *pRc = rc;
  // A return of 1 tells the caller that the connect has been dealt with, so the caller takes
  // NIEINTERN from pRc instead of connecting by itself.
  return 1;
}

NI_RC NiIRiSrvPeek(NITAB *, int) { return inactive("NiIRiSrvPeek", true, __LINE__); }

NI_RC NiIRiSrvAccept(NITAB *, int, FILE **, int, NITAB **) { return inactive("NiIRiSrvAccept", true, __LINE__); }

NI_RC NiIRiSrvCloseHandle(NITAB *) { return inactive("NiIRiSrvCloseHandle", true, __LINE__); }

NI_RC NiIRiSrvProcEvent(void *, unsigned, const void *) {
  inactive("NiIRiSrvProcEvent", false, __LINE__);
  // Returning 0 lets the select set keep the position like that of any other handle.
  return KUV_O_K;
}
