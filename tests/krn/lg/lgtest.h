// What the logon-group tests share: the steps of the test message server's
// login and logout, and a fixture that starts the layer with the trace read
// back at level 2 and leaves it detached with its default time-out.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "krn/kuv/err.h"
#include "krn/lg/lgxx.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/ms/mspeer.h"

#if defined(__SANITIZE_ADDRESS__)
#define LGTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LGTEST_ASAN 1
#endif
#endif
#ifdef LGTEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace lgtest {

// Whether memory the layer handed out has been freed since; only
// AddressSanitizer can tell (kSeesFrees), else the answer is false.
#ifdef LGTEST_ASAN
inline constexpr bool kSeesFrees = true;
inline bool Freed(const void *p) { return __asan_address_is_poisoned(p) != 0; }
#else
inline constexpr bool kSeesFrees = false;
inline bool Freed(const void *) { return false; }
#endif

inline const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8})";
inline const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
inline const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4})";
inline const char kClose[] = R"({"op":"expect_close"})";
// One administration message of storage requests, answered from the typed
// storage that the last Storage step set up.
inline const char kStorage[] = R"({"op":"adstorage"})";

// The typed storage: entries (JSON objects), the access level (1 refuses
// writes), and whether read-alls with a start index find anything.
inline std::string Storage(const std::string &entries, int access = 3, bool paged = true) {
  return R"({"op":"storage","access":)" + std::to_string(access) + R"(,"marked_pages":)" +
         (paged ? "true" : "false") + R"(,"entries":[)" + entries + "]}";
}

class LgTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(LgInit(0), 0);
    trace_ = std::make_unique<errtest::TraceCapture>(2);
    ErrClear();
  }
  void TearDown() override {
    LgDetach();
    LgSetParam(LG_TIMEOUT, 10000);
    trace_.reset();
  }
  std::string Trace() { return trace_->Text(); }
  std::unique_ptr<errtest::TraceCapture> trace_;
};

} // namespace lgtest
