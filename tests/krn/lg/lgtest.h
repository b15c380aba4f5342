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

namespace lgtest {

inline const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8})";
inline const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
inline const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4})";
inline const char kClose[] = R"({"op":"expect_close"})";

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
