// The test message server (tests/peers/ms/msserver.py) in a process of its
// own: started with a script, its port read from its first output line, its
// report of deviations collected when it has ended.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "krn/kuv/err.h"
#include "krn/ms/msxxi.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/peers/ms/msprocess.h"

namespace mspeer {

using msprocess::Hex;

// The script of connections, each a list of steps as JSON texts.
inline std::string Script(const std::vector<std::vector<std::string>> &conns) {
  std::string s = R"({"connections":[)";
  for (size_t c = 0; c < conns.size(); ++c) {
    s += c ? ",[" : "[";
    for (size_t i = 0; i < conns[c].size(); ++i)
      s += (i ? "," : "") + conns[c][i];
    s += "]";
  }
  return s + "]}";
}

using msprocess::PeerPath;

class Peer : public msprocess::Process {
public:
  using Process::Process;

  // The report must hold no deviation.
  void ExpectClean() {
    int code = -1;
    std::string report = Finish(&code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_EQ(report.find("DEVIATION"), std::string::npos) << report;
    EXPECT_NE(report.find("DONE 0"), std::string::npos) << report;
  }
};

// A connection record of the test's own, the trace read back at level 2.
class ConnTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(MsIInit(), 0);
    trace_ = std::make_unique<errtest::TraceCapture>(2);
    ErrClear();
    memset(&conn_, 0, sizeof conn_);
    MsIReset(&conn_);
  }
  void TearDown() override {
    MsIReset(&conn_);
    msNiBufSend = NiBufSend;
    trace_.reset();
  }
  std::string Trace() { return trace_->Text(); }

  MsConnection conn_;
  std::unique_ptr<errtest::TraceCapture> trace_;
};

} // namespace mspeer
