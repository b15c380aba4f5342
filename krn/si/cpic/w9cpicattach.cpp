// Process and thread attach and detach of the CPI-C layer: the program's
// name from the process itself (its command line, else "ps"), the thread
// library, the program arguments and the defaults of initialisation, at
// once or, for the library's load hook, at the layer's first use; at the
// end the per-thread records, the table, the keys and the locks.
#include "krn/si/cpic/w9cpicattach.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"

const char *cpic_cmdline_format = "/proc/%d/cmdline";

namespace {

int attached = 0;
// The attach left for the first use: none, waiting, running, done.
enum { kNoDeferred, kDeferred, kAttaching, kDeferredDone };
int deferred = kNoDeferred;
// The thread that makes it reaches the entry points again inside.
thread_local bool attaching_here = false;
char own_name[256];
char *own_argv[2] = {own_name, nullptr};

// The first argument of the command line, after its last "/".
bool name_from_cmdline() {
  char path[64];
  snprintf(path, sizeof path, cpic_cmdline_format, (int)getpid());
  FILE *f = fopen(path, "r");
  if (f == nullptr) return false;
  char line[256];
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';  // arguments are separated by NULs: this is the first
  const char *slash = strrchr(line, '/');
  snprintf(own_name, sizeof own_name, "%s", slash != nullptr ? slash + 1 : line);
  return own_name[0] != '\0';
}

char *read_line(char *buf, int size, FILE *f) {
  for (;;) {
    errno = 0;
    char *r = fgets(buf, size, f);
    if (r != nullptr || errno != EINTR) return r;
    clearerr(f);
  }
}

// The command column of "ps" for the own process. Only the pipe's own child
// is reaped (pclose): children of the host program keep their status.
bool name_from_ps() {
  char cmd[64];
  snprintf(cmd, sizeof cmd, "/bin/ps -p %d", (int)getpid());
  FILE *p = popen(cmd, "r");
  if (p == nullptr) return false;
  char head[256], line[256];
  bool got = read_line(head, sizeof head, p) != nullptr && read_line(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!got) return false;
  char *save = nullptr, *field = strtok_r(line, " \t", &save);
  for (int i = 0; field != nullptr && i < 3; i++) field = strtok_r(nullptr, " \t", &save);
  if (field == nullptr) return false;
  field[strcspn(field, "\r\n")] = '\0';
  snprintf(own_name, sizeof own_name, "%s", field);
  return own_name[0] != '\0';
}

}  // namespace

int KUV_CPIC_PROCESS_ATTACH(char **argv) {
  if (attached) return 1;
  attached = 1;
  char **vector = argv;
  if (vector == nullptr) {
    own_name[0] = '\0';
    if (name_from_cmdline() || name_from_ps()) vector = own_argv;
  }
  if (ThrProcInit() != THR_RC_OK) return 0;
  if (vector != nullptr && KUV_CMACCP(vector) != 0) return 0;
  return KUV_STINIT(vector, nullptr, nullptr, ' ') == 0 ? 1 : 0;
}

void CpicAttachOnFirstUse(void) {
  int none = kNoDeferred;
  __atomic_compare_exchange_n(&deferred, &none, kDeferred, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void CpicAttachNow(void) {
  int state = __atomic_load_n(&deferred, __ATOMIC_ACQUIRE);
  if (state == kNoDeferred || state == kDeferredDone || attaching_here) return;
  if (state == kDeferred &&
      __atomic_compare_exchange_n(&deferred, &state, kAttaching, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    attaching_here = true;
    KUV_CPIC_PROCESS_ATTACH(nullptr);
    attaching_here = false;
    __atomic_store_n(&deferred, kDeferredDone, __ATOMIC_RELEASE);
    return;
  }
  while (__atomic_load_n(&deferred, __ATOMIC_ACQUIRE) == kAttaching) sched_yield();
}

int KUV_CPIC_THREAD_ATTACH(void) { return 1; }

int KUV_CPIC_THREAD_DETACH(void) {
  CpicFreeGlob(nullptr);
  CpicTrcFree(nullptr);
  NiThrExit(nullptr);
  ErrClear();
  ErrFree(nullptr);
  return 1;
}

int CpicProExit(void) {
  STIGlobKeyDelete();
  STIFreeConvMem();
  ThrCSDelete(&conv_proto_cs);
  ThrCSDelete(&zpc_cs);
  ThrCSDelete(&sideinfo_cs);
  STIGetenvExit();
  ThrCSDelete(&wakeup_cs);
  return 0;
}

int KUV_CPIC_PROCESS_DETACH(void) {
  // An attach never made is not made for the end.
  __atomic_store_n(&deferred, kNoDeferred, __ATOMIC_RELEASE);
  KUV_CPIC_THREAD_DETACH();
  NiExit();
  ErrProExit();
  CpicProExit();
  CpicTrcProcExit();
  attached = 0;
  return 1;
}
