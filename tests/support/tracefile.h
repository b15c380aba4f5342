// A trace file that tests read back: its text so far, that text without the
// thread tags in front of its lines, and emptied for the next step.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace kuvtest {

// Everything written to fp so far; later writes still go to its end.
inline std::string ReadTraceFile(FILE *fp) {
  fflush(fp);
  std::string s;
  rewind(fp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  fseek(fp, 0, SEEK_END);
  return s;
}

// The text with the "[Thr ...] " tag taken off each line that has one.
inline std::string WithoutThreadTags(const std::string &s) {
  std::string out;
  for (size_t at = 0; at < s.size();) {
    size_t end = s.find('\n', at);
    end = end == std::string::npos ? s.size() : end + 1;
    size_t from = at;
    if (s.compare(at, 5, "[Thr ") == 0) {
      size_t close = s.find("] ", at);
      if (close != std::string::npos && close < end) from = close + 2;
    }
    out.append(s, from, end - from);
    at = end;
  }
  return out;
}

inline void ClearTraceFile(FILE *fp) {
  fflush(fp);
  if (ftruncate(fileno(fp), 0) != 0) ADD_FAILURE() << "ftruncate";
  rewind(fp);
}

}  // namespace kuvtest
