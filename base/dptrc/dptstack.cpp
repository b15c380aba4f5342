#include "base/dptrc/dptstack.h"

#ifdef KUV_MACOS

// macOS has no stack reader: the dump is its two rule lines.
int CTrcStack2(CTRC_HDL handle, int /*flag*/) {
  DpLock();
  int saved = EntLev;
  EntLev = 2;
  DpTrcNoTi(handle, "------------------ C-STACK ----------------------\n");
  DpTrcNoTi(handle, "------------------ c-stack end ------------------\n");
  EntLev = saved;
  DpUnlock();
  return 0;
}

int CTrcStack(CTRC_HDL handle) { return CTrcStack2(handle, 0); }

int DpTDumpStackAddrs(void ** /*addrs*/, int * /*count*/) { return -1; }

int DpTStackSymbol(void * /*address*/, int /*length*/, char * /*buffer*/) { return -1; }

#else

#include "krn/kuvutil/dptstackLIN.h"

int CTrcStack2(CTRC_HDL handle, int /*flag*/) {
  DpLock();
  int saved = EntLev;
  EntLev = 2;
  DpTrcNoTi(handle, "------------------ C-STACK ----------------------\n");
  FILE *fp = CTrcFp(handle);
  EntLev = saved;
  DpUnlock();
  // Symbolising reads object files; the trace stays free for other threads meanwhile.
  int rc = LinStack(fp);
  DpLock();
  saved = EntLev;
  EntLev = 2;
  DpTrcNoTi(handle, "------------------ c-stack end ------------------\n");
  EntLev = saved;
  DpUnlock();
  return rc;
}

int CTrcStack(CTRC_HDL handle) { return CTrcStack2(handle, 0); }

int DpTDumpStackAddrs(void **addrs, int *count) { return LinStackDump(addrs, count); }

int DpTStackSymbol(void *address, int length, char *buffer) {
  return LinStackSymbol(address, buffer, length);
}

#endif
