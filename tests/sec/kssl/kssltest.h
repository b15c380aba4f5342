// Fixture of the SSL adapter tests: the adapter's trace in a temporary file,
// the scripted operation table plugged in, and the adapter shut down and
// its settings put back after every test.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "sec/kssl/ksslxxi.h"
#include "tests/sec/kssl/scripted.h"
#include "tests/support/tracefile.h"

namespace kssltest {

class KsslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThrProcInit();
    trace_ = tmpfile();
    ASSERT_NE(trace_, nullptr);
    umq_tf = nullptr;
    KuvSSLSetTraceFile(trace_);
    ct_level = 0;
    // No time stamp lines between the lines the tests compare.
    ct_time_res = 0;
    scripted::Install();
  }

  void TearDown() override {
    ct_level = 0;
    KuvSSLDone();
    KuvSSLSetTraceFile(nullptr);
    umq_tf = nullptr;
    kssl_param_lookup = saved_lookup_;
    kssl_impl_init = saved_init_;
    ct_time_res = saved_time_res_;
    kssl_clock = saved_clock_;
    fclose(trace_);
  }

  void Start(const kuvssl_init_params *params = nullptr) { ASSERT_EQ(KuvSSLInit(1, params, nullptr), 0); }

  KSSL_HDL Session(KSSL_ROLE_T role = KSSL_ROLE_CLIENT, KSSL_AUTH_T auth = KSSL_AUTH_USE_CLIENT_CERT) {
    KSSL_HDL h = nullptr;
    EXPECT_EQ(KuvSSLSessionInit(&h, role, auth), 0);
    return h;
  }

  // The trace written so far, without the thread tags in front of its lines.
  std::string Trace() { return kuvtest::WithoutThreadTags(kuvtest::ReadTraceFile(trace_)); }

  void ClearTrace() { kuvtest::ClearTraceFile(trace_); }

  static bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

  FILE *trace_ = nullptr;
  KSSL_PARAM_LOOKUP_FN saved_lookup_ = kssl_param_lookup;
  KSSL_IMPL_INIT_FN saved_init_ = kssl_impl_init;
  int saved_time_res_ = ct_time_res;
  KSSL_CLOCK_FN saved_clock_ = kssl_clock;
};

} // namespace kssltest
