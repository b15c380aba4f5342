// Fixture of the NI tests: the process trace in a temporary file at a chosen
// level, and the process-wide NI settings put back after every test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "krn/kuv/err.h"
#include "tests/krn/kuv/errtest.h"

namespace nitest {

// An address from the platform's own parser.
inline NI_NODEADDR Addr(const char *text) {
  NI_NODEADDR a;
  if (inet_pton(AF_INET6, text, a.addr) != 1)
    ADD_FAILURE() << "bad test address " << text;
  return a;
}

// n leading 1 bits out of 128.
inline NI_NODEADDR Prefix(int n) {
  NI_NODEADDR m = {};
  for (int i = 0; i < n; ++i)
    m.addr[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
  return m;
}

inline std::string Hex(const NI_NODEADDR &a) {
  char buf[40];
  for (int i = 0; i < 16; ++i)
    snprintf(buf + 2 * i, 3, "%02x", a.addr[i]);
  return buf;
}

class NiTest : public ::testing::Test {
protected:
  void SetUp() override {
    trace_ = std::make_unique<errtest::TraceCapture>(0);
    ASSERT_NE(trace_->fp(), nullptr);
    ErrClear();
  }

  void TearDown() override {
    trace_.reset();
    niTraceMask = NI_TRACE_MASK_INIT;
    siTraceMask = SI_TRACE_MASK_INIT;
    NI_USE_IP_PROTO = 0;
    nip_trace_connect_errors = 0;
    NI_ADDR_ANY_INIT = NI_ADDR_ANY_I4_INIT;
    NI_ADDR_LOCAL_INIT = NI_ADDR_LOCAL_I4_INIT;
  }

  void Level(int level) { CTrcSetTraceLevelFct(level); }

  // The trace written so far; Clear starts afresh.
  std::string Trace() { return trace_->Text(); }
  void ClearTrace() {
    fflush(trace_->fp());
    if (ftruncate(fileno(trace_->fp()), 0) != 0)
      ADD_FAILURE() << "ftruncate";
    rewind(trace_->fp());
  }

  static std::string Field(int n) { return ErrGetFld(n); }

  std::unique_ptr<errtest::TraceCapture> trace_;
};

} // namespace nitest
