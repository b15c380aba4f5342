// Shared by the Unicode converter tests: a recording error hook and a runner
// that calls a converter on exactly sized buffers (so that a read or write
// past an end shows under the address sanitizer).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpuerr.h"

namespace rscpu_test {

// Module name of an identification string: its last path component up to the
// extension (or a '#', blank or tab).
inline std::string moduleName(const char *what) {
  if (what == nullptr) return "?";
  std::string s(what);
  for (const char *marker : {"@(#) ", "$Id: "})
    if (s.compare(0, strlen(marker), marker) == 0) s.erase(0, strlen(marker));
  size_t stop = s.find_first_of(" #\t");
  size_t slash = s.find_last_of('/', stop == std::string::npos ? s.size() : stop);
  if (slash != std::string::npos) s.erase(0, slash + 1);
  return s.substr(0, s.find_first_of(". #\t"));
}

struct Report {
  int rc;
  char source;
  int mask;
  std::string module;
  int site;
  int line;
  std::string text;
  bool bare;  // no key, no parameters
};

inline std::vector<Report> g_reports;
inline int g_hookResult = -1;  // -1: give back the class

inline int recordingHook(int rc, char source, int errmask, const char *what, int location,
                         int line, const char *text, const char *key, const char *param1,
                         int param1_len, const char *param2, int param2_len) {
  g_reports.push_back({rc, source, errmask, moduleName(what), location, line,
                       text ? text : "(null)",
                       key == nullptr && param1 == nullptr && param1_len == 0 &&
                           param2 == nullptr && param2_len == 0});
  return g_hookResult < 0 ? rc : g_hookResult;
}

// Installs the recording hook for its lifetime, then the default again.
struct RecordingHook {
  RecordingHook() {
    g_reports.clear();
    g_hookResult = -1;
    rscpSetHook_rscpe__error(recordingHook);
  }
  ~RecordingHook() { rscpSetHook_rscpe__error(nullptr); }
  std::string lastText() const { return g_reports.empty() ? "(none)" : g_reports.back().text; }
};

template <typename D>
struct Out {
  int rc;
  size_t used;         // source units consumed
  std::vector<D> out;  // what was written
};

// One call of a converter over `in` into a destination of `room` units;
// `extra` are the arguments after the four cursors.
template <typename D, typename S, typename F, typename... A>
Out<D> run(F fn, const std::vector<S> &in, size_t room, A... extra) {
  std::vector<S> src(in);  // exactly sized copies
  std::vector<D> dst(room);
  const S *s = src.data();
  D *d = dst.data();
  int rc = fn(&s, src.data() + src.size(), &d, dst.data() + dst.size(), extra...);
  return {rc, static_cast<size_t>(s - src.data()), std::vector<D>(dst.data(), d)};
}

// Result, consumed units and output of a run (fields rc, used, out).
#define EXPECT_RUN(r, rc_, used_, out_) \
  do {                                  \
    const auto &run_ = (r);             \
    EXPECT_EQ(run_.rc, rc_);            \
    EXPECT_EQ(run_.used, used_);        \
    EXPECT_EQ(run_.out, out_);          \
  } while (0)

using Bytes = std::vector<unsigned char>;
using U16 = std::vector<uint16_t>;
using U32 = std::vector<uint32_t>;

// The units with their bytes swapped when sw is set.
template <typename U>
std::vector<U> swapped(std::vector<U> v, bool sw = true) {
  if (sw)
    for (U &u : v) u = sizeof(U) == 2 ? __builtin_bswap16(u) : __builtin_bswap32(u);
  return v;
}

}  // namespace rscpu_test
