/*
 * Opens the CPI-C trace file as the process trace tf and rotates it when the trace's size hook
 * fires. CpicTrcOpenDouble records the name that CpicFileSizeHookDouble later reopens.
 * CpicSetTraceFileSizeDouble checks the limit, installs the hook with the limit in bytes, and
 * traces the change under DpLock. The hook closes tf, moves the full file to "<name>.old", and
 * installs a freshly opened file as tf, all within one hold of the lock.
 */
#include "tests/base/dptrc/cpictrc_double.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

int cpic_double_level = 2;
int cpic_double_hook_calls = 0;

namespace {
// trace_name is the bare name the hook reopens; size_mb stays 0 until a valid limit is set, and
// that 0 picks the "limited to" message over the "change" message.
std::string trace_name;
int size_mb = 0;

std::string trace_path(const char *name) {
  const char *dir = getenv("CPIC_TRACE_DIR");
  return dir != nullptr ? std::string(dir) + "/" + name : std::string(name);
}
} // namespace

FILE *CpicTrcOpenDouble(const char *name) {
  trace_name = name;
  std::string path = trace_path(name);
  FILE *fp = CTrcInit(path.c_str(), 1, cpic_double_level);
  if (fp == nullptr) {
    fprintf(stderr, "*** ERROR => %s: fopen %s\n", "CpicTrcOpen", path.c_str());
    // On failure the trace goes to standard error, so this never returns null.
    fp = stderr;
  }
  return fp;
}

int CpicSetTraceFileSizeDouble(int megabytes) {
  if (megabytes < 1 || megabytes > 2047) {
    if (cpic_double_level >= 2 && tf != nullptr) {
      DpLock();
      CTrcSaveLocation(__FILE__, __LINE__);
      DpTrcErr(tf, "%s: invalid value: %d , allowed 1 - 2047 only\n", "KUV_CMSetTraceFileSize", megabytes);
      DpUnlock();
    }
    return 19;
  }
  int old = size_mb;
  size_mb = megabytes;
  if (tf != nullptr) {
    // The limit is passed in bytes: 2047 MB gives 2146435072.
    DpTrcSetFileSizeHook((int64_t)megabytes * 1048576, CpicFileSizeHookDouble);
    if (cpic_double_level >= 2) {
      DpLock();
      if (old == 0)
        DpTrc(tf, "%s: trace file size limited to %d MB\n", "KUV_CMSetTraceFileSize", megabytes);
      else
        DpTrc(tf, "%s: change trace file size limit from %d to %d MB\n", "KUV_CMSetTraceFileSize", old,
              megabytes);
      DpUnlock();
    }
  }
  return 0;
}

void CpicSetTraceFileBytesDouble(int64_t bytes) { DpTrcSetFileSizeHook(bytes, CpicFileSizeHookDouble); }

int CpicFileSizeHookDouble(CTRC_HDL, int64_t) {
  cpic_double_hook_calls++;
  std::string path = trace_path(trace_name.c_str());
  std::string old = path + ".old";
  DpLock();
  CTrcFileClose(tf);
  // Any earlier ".old" file is removed first, so only one previous file is kept.
  unlink(old.c_str());
  rename(path.c_str(), old.c_str());
  // The reopen goes through CpicTrcOpenDouble, so if it fails, tf becomes standard error.
  CTrcSetFpTf(CpicTrcOpenDouble(trace_name.c_str()));
  if (cpic_double_level >= 1)
    DpTrc(tf, "CpicFileSizeHook: name of trace file %.80s \n", path.c_str());
  DpUnlock();
  return 0;
}
