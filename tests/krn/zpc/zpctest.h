// Fixture of the Zpc adapter tests: the adapter's and the process trace in
// one temporary file, the test mechanism libraries at hand, and the
// process-wide adapter state put back after every test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "krn/kuv/err.h"
#include "krn/zpc/zpcxx.h"
#include "krn/zpc/zpcxxdl.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/zpc/zpctm.h"
#include "tests/support/tracefile.h"

namespace zpctest {

// MIT krb5's GSS-API library, found by the dynamic linker.
constexpr const char *kMit = "libgssapi_krb5.so.2";

// A test mechanism library, kept open so that it can be scripted before and
// between loads.
class TestMech {
 public:
  explicit TestMech(const char *path) : path_(path), lib_(dlopen(path, RTLD_LAZY | RTLD_LOCAL)) {
    if (lib_ == nullptr) ADD_FAILURE() << dlerror();
  }
  ~TestMech() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  TestMech(const TestMech &) = delete;
  TestMech &operator=(const TestMech &) = delete;

  const char *path() const { return path_; }
  void Set(const char *key, long value) { fn<zpctm_set_f>(ZPCTM_CONTROL)(key, value); }
  void Reset() { fn<zpctm_reset_f>(ZPCTM_RESET)(); }
  long Count(const char *function) { return fn<zpctm_count_f>(ZPCTM_COUNT)(function); }

 private:
  template <class F> F fn(const char *name) { return reinterpret_cast<F>(dlsym(lib_, name)); }
  const char *path_;
  void *lib_;
};

// A session record as the session layer makes one.
struct Session {
  ZPC_HDL_DESC d = {};
  Session() {
    d.eyecatcher = ZPC_EYECATCHER;
    d.transport = 1;
  }
  ~Session() {
    ZpcPFreeName(&d.me);
    ZpcPFreeName(&d.peer);
    ZpcPFreeErrRec(&d);
    ZpcPFreeBuffer(&d.frame);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  ZPC_HDL h() { return &d; }
};

class ZpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<errtest::TraceCapture>(0);
    trace_ = capture_->fp();
    ASSERT_NE(trace_, nullptr);
    ntf = trace_;
    ErrClear();
  }

  void TearDown() override {
    ZpcIDone();
    zpc_initialised = 0;
    zpc_available = 0;
    ntf = nullptr;
    capture_.reset();
  }

  void Level(int level) { ct_level = level; }

  // The trace written so far, without the thread tags that begin its lines.
  std::string Trace() { return kuvtest::WithoutThreadTags(capture_->Text()); }

  void ClearTrace() { kuvtest::ClearTraceFile(trace_); }

  static std::string Field(int n) { return ErrGetFld(n); }

  std::unique_ptr<errtest::TraceCapture> capture_;
  FILE *trace_ = nullptr;
};

inline std::string Bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// An environment variable's value, "" when unset.
inline std::string EnvText(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

} // namespace zpctest
