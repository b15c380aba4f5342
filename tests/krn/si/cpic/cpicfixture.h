// CPI-C trace of a test into its own file at level 2, a conversation table
// and NI; at the end the conversations are freed, the stream closed and the
// directory removed.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpicside.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicdata.h"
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
  // The state a finished allocation leaves on a data connection (gateway id
  // "GWID0001", header version 6, unbuffered, traced at level 2), for tests
  // that talk to a raw framing peer without running the allocation.
  void Established(CONV_PROTO *c) {
    memcpy(c->gw_conv_id, "GWID0001", CONV_ID_LEN);
    c->gw_hdr_version = 6;
    c->hdr_len = 80;
    c->protocol = 2;
    c->conn_idx = 3;
    c->established = 1;
    c->buffer_state = BUFFER_DISABLED;
    c->trace_file = tf_;
    c->trace_level = 2;
  }

  FILE *tf_ = nullptr;

  // An accepted conversation whose partner speaks first: a send is refused
  // before the first receive, which gets the partner's data.
  static void ExpectReceiveFirst(const unsigned char *id, const std::string &want) {
    int32_t len = 3, rts = 0;
    EXPECT_EQ(STSEND((const char *)id, "abc", &len, &rts, nullptr), CM_PROGRAM_STATE_CHECK);
    char buf[64] = {};
    int32_t requested = sizeof buf, dr = 0, rl = 0, st = 0;
    EXPECT_EQ(STRCV((const char *)id, buf, &requested, &dr, &rl, &st, &rts, nullptr), CM_OK) << ErrGetFld(ERR_FLD_ERROR);
    EXPECT_EQ(std::string(buf, (size_t)std::max(rl, 0)), want);
  }
};

// Conversations started through a test gateway process: no side
// information file, the process-wide time-out off.
class CpicGatewayFixture : public CpicTraceFixture {
 protected:
  void SetUp() override {
    CpicTraceFixture::SetUp();
    if (HasFatalFailure()) return;
    setenv("SIDE_INFO", (dir_ + "/nosideinfo").c_str(), 1);
    STISideInfoReset();
    cpic_timeout = -1;
    start_conv_ = cpic_curr_conv;
  }
  void TearDown() override {
    unsetenv("SIDE_INFO");
    CpicTraceFixture::TearDown();
  }
  // KUV_STINIT4 as the Java connection calls it.
  int Init(const std::string &port, char *id, int streaming = 1, const unsigned char *zpc = nullptr) {
    CPIC_INIT_OPT opt;
    KUV_INIT_OPTIONS(&opt);
    opt.streaming = streaming;
    int rc = -1;
    int r = KUV_STINIT4(id, "QUM", "apphost", "kuvdp01", "127.0.0.1", port.c_str(), 'I', -1, zpc, &opt, &rc);
    EXPECT_EQ(r, rc);
    return r;
  }
  int start_conv_ = 0;
};

// The outputs of one receive.
struct CpicRcv {
  int rc = -1;
  int32_t data_received = -1, length = -1, status = -1, rts = -1;
  std::string data;
};

// STRCV into a buffer larger than asked; checks that nothing is written
// behind what was handed out.
inline CpicRcv CpicReceive(const char *id, int32_t requested) {
  CpicRcv out;
  size_t size = (size_t)std::max(requested, 0) + 64;
  std::vector<char> buf(size, 'z');
  int32_t req = requested;
  int r = STRCV(id, buf.data(), &req, &out.data_received, &out.length, &out.status, &out.rts, &out.rc);
  EXPECT_EQ(r, out.rc);
  size_t n = out.length > 0 ? (size_t)out.length : 0;
  EXPECT_LE(n, (size_t)std::max(requested, 0));
  out.data.assign(buf.data(), std::min(n, size));
  EXPECT_EQ(std::string(buf.data() + std::min(n, size), size - std::min(n, size)).find_first_not_of('z'),
            std::string::npos);
  return out;
}
