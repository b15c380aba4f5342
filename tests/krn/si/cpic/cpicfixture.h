// CPI-C trace of a test into its own file at level 2, a conversation table
// and NI; at the end the conversations are freed, the stream closed and the
// directory removed.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "tests/base/dptrc/trace_fixture.h"

class CpicTraceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ThrProcInit();
    ASSERT_EQ(NiInit(), 0);
    char tmpl[] = "/tmp/cpictestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tf_ = fopen((dir_ + "/trace").c_str(), "w");
    ASSERT_NE(tf_, nullptr);
    KUV_CMSETTRACEPTR(tf_, "test", 2);
    if (conv_proto == nullptr) {
      ASSERT_EQ(STIAllocConvMem(20), CM_OK);
    }
    ErrClear();
  }
  void TearDown() override {
    for (int i = 0; i < cpic_max_conv; i++)
      if (conv_proto[i].in_use) STIInitConvProto(&conv_proto[i], 1);
    DpLock(); // the stream is the test's own: it is closed here
    cpic_tf = nullptr;
    cpic_tl = 0;
    DpUnlock();
    if (tf_ != nullptr) fclose(tf_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    NiExit();
  }
  std::string Trace() {
    fflush(tf_);
    return trctest::read_file(dir_ + "/trace");
  }

  std::string dir_;
  FILE *tf_ = nullptr;
};
