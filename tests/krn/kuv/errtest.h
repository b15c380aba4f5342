// Helpers of the error information tests: fresh threads, field reads, a
// trace file that can be read back.
#pragma once

#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "krn/kuv/err.h"
#include "tests/support/tracefile.h"

namespace errtest {

// Runs f on a thread of its own (a fresh record, counter 0) and waits for it.
template <class F> void OnFreshThread(F f) {
  std::thread t(f);
  t.join();
}

// Fields 0 to 20 of the calling thread's area, as ErrGetFld gives them.
inline std::vector<std::string> Fields() {
  std::vector<std::string> v;
  for (int n = 0; n < ERR_FIELD_COUNT; ++n) v.emplace_back(ErrGetFld(n));
  return v;
}

// The calling thread's area as bytes.
inline std::string Area() {
  char *area = nullptr;
  unsigned int len = 0;
  ErrGetAttr(&area, &len);
  return std::string(area, len);
}

// Builds an area from 21 field texts.
inline std::string Join(const std::vector<std::string> &fields) {
  std::string s;
  for (const auto &f : fields) {
    s += f;
    s.push_back('\0');
  }
  return s;
}

// The process trace goes to a temporary file at the given level while the
// object lives.
class TraceCapture {
 public:
  explicit TraceCapture(int level) {
    fp_ = tmpfile();
    CTrcSetFpTf(fp_);
    CTrcSetTraceLevelFct(level);
  }
  ~TraceCapture() {
    CTrcSetTraceLevelFct(0);
    CTrcSetFpTf(nullptr);
    if (fp_) fclose(fp_);
  }
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;

  FILE *fp() const { return fp_; }
  std::string Text() const { return kuvtest::ReadTraceFile(fp_); }

 private:
  FILE *fp_ = nullptr;
};

} // namespace errtest
