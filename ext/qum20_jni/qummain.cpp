// The work of the library's load and unload hooks.
#include "ext/qum20_jni/qummain.h"

#include "base/thr/thr.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/si/cpic/w9cpicattach.h"

int QUMProcessAttach(void) {
  // The library may be unloaded before the process ends: no atexit.
  ThrSharedLibraryAware();
  ThrProcInit();
  // Nothing that can wait runs before the program's main: CPI-C starts at
  // its first use.
  CpicAttachOnFirstUse();
  return 1;
}

int QUMProcessDetach(void) {
  KUV_CPIC_THREAD_DETACH();
  KUV_CPIC_PROCESS_DETACH();
  rscpf_finish(-1);
  rscp_rfcpro_exit();
  ThrCleanup();
  return (int)ThrProcExit();
}
