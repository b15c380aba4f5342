// Helpers of the UTF-16 text API tests: unit strings from literals, a
// captured diagnostics output, and memory that ends at a page that cannot be
// touched.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/kuvu16/u16_str.h"
#include "i18n/kuvu16/u16_trc.h"

namespace u16test {

using Units = std::basic_string<KUV_UTF16>;

inline Units U(const char16_t *s) {
  Units u;
  for (; *s != 0; ++s) u.push_back(static_cast<KUV_UTF16>(*s));
  return u;
}

// ASCII text as units.
inline Units A(const std::string &s) { return Units(s.begin(), s.end()); }

// A unit string for the duration of one call.
#define UZ(s) (::u16test::U(s).c_str())

inline std::string hex(const Units &u) {
  std::string s;
  char b[8];
  for (KUV_UTF16 c : u) {
    snprintf(b, sizeof b, "%s%04X", s.empty() ? "" : " ", c);
    s += b;
  }
  return s;
}

// Every message and dump line of the diagnostics, in order.
inline std::vector<std::string> &lines() {
  static std::vector<std::string> v;
  return v;
}

inline void capture(const char *text, int length) { lines().emplace_back(text, static_cast<size_t>(length)); }

inline std::string joined() {
  std::string all;
  for (const auto &l : lines()) all += l + "\n";
  return all;
}

// Installs the capture at a known level; restores standard error afterwards.
class TraceTest : public ::testing::Test {
protected:
  void SetUp() override {
    u16_trace_level = U16_TRACE_MEDIUM;
    u16_trace_func = capture;
    lines().clear();
  }
  void TearDown() override {
    u16_trace_level = U16_TRACE_MEDIUM;
    u16_trace_func = u16_trace_to_stderr;
  }
};

// Two pages, the second one inaccessible: end() is the first byte that
// faults.
class GuardPage {
public:
  GuardPage() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    base_ = static_cast<char *>(p);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) abort();
  }
  ~GuardPage() { munmap(base_, 2 * page_); }
  GuardPage(const GuardPage &) = delete;
  GuardPage &operator=(const GuardPage &) = delete;

  char *end() const { return base_ + page_; }
  // n units that end gap units before the guard, filled with 0xEEEE.
  KUV_UTF16 *units(size_t n, size_t gap) const {
    auto *p = reinterpret_cast<KUV_UTF16 *>(end()) - gap - n;
    for (size_t i = 0; i < n + gap; ++i) p[i] = 0xEEEE;
    return p;
  }

private:
  char *base_ = nullptr;
  size_t page_ = 0;
};

} // namespace u16test
