// Fixture of the NI tests: the process trace in a temporary file at a chosen
// level, and the process-wide NI settings put back after every test.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/support/tracefile.h"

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
  void ClearTrace() { kuvtest::ClearTraceFile(trace_->fp()); }

  static std::string Field(int n) { return ErrGetFld(n); }

  std::unique_ptr<errtest::TraceCapture> trace_;
};

// Runs fn in a child process and gives its exit code (-1 when it did not
// exit normally); process-wide changes such as namespaces stay there.
template <typename Fn> int RunInChild(Fn fn) {
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    int rc = fn();
    fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// The process's open descriptors (-1 when /proc cannot be read).
inline int OpenDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr)
    return -1;
  while (readdir(d) != nullptr)
    ++n;
  closedir(d);
  return n;
}

// A plain listen handle on a free loopback port, a client connected to it
// and the accepted end.
inline void LoopbackPair(NI_HDL *pListen, NI_HDL *pClient, NI_HDL *pAccepted) {
  uint16_t port = 0;
  ASSERT_EQ(NiServerHandleForPort(&port, pListen), 0);
  char serv[16];
  snprintf(serv, sizeof serv, "%u", port);
  ASSERT_EQ(NiHandle("127.0.0.1", serv, NI_BLOCK, pClient), 0);
  ASSERT_EQ(NiAcceptEx(*pListen, NI_BLOCK, pAccepted, nullptr, nullptr), 0);
}

// The open NI handles of the table.
inline int CountHandles() {
  int n = 0;
  NiIWalkNitab([](NITAB *, void *arg) { ++*static_cast<int *>(arg); }, &n);
  return n;
}

inline bool WriteFile(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr)
    return false;
  fputs(text.c_str(), f);
  return fclose(f) == 0;
}

// In a child's step list: returns the step's number when it fails.
#define NITEST_STEP(n, cond)                                                                                           \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      fprintf(stderr, "step %d failed: %s\n", n, #cond);                                                               \
      return n;                                                                                                        \
    }                                                                                                                  \
  } while (0)

// Lines of a text that hold a part.
inline int CountOf(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The Unix domain path pattern as NiGetParamEx gives it.
inline std::string GetUdsPattern() {
  char buf[SI_UDS_PATH_LEN] = "";
  NI_PARAM_DATA p = {};
  p.param = NIP_UDS_PATH;
  p.datatype = NI_DT_UCPTR;
  p.value.ucptr_val = buf;
  EXPECT_EQ(NiGetParamEx(&p), 0);
  return buf;
}

// The global parameters back at their defaults.
inline void ResetParams() {
  nip_portrange = 0;
  nip_maxport = 1023;
  nip_minport = 0;
  nip_fragtest = 0;
  nip_connlocal = 1;
  nip_queue_len = 20;
  nip_qtest_count = 0;
  nip_qtest_prob = 0;
  nip_trace_all = 0;
  nip_inc_serv_no = 0;
  nip_cont_in_range = 1;
  nip_poll_trc_limit = 0;
  nip_auto_resolve_ports = 1;
  nip_disable_uds_for_listen = 0;
  niSockBufferSize = 0;
  g_connectAcl = 0;
  nip_local_addr = NI_ADDR_ANY_I4_INIT;
}

// NI started for the test and ended after it. Unix domain socket files go to
// a directory of the test's own, so that parallel test programs never meet
// in /tmp; the pattern is set after the start, which resets it.
class NiStarted : public NiTest {
protected:
  void SetUp() override {
    NiTest::SetUp();
    ThrProcInit();
    ASSERT_EQ(NiInit3(TableSize(), nullptr), 0);
    char dir[] = "/tmp/nitestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    SetUdsPattern(dir_ + "/s%d");
  }

  void TearDown() override {
    while (niIsInitialized > 0)
      NiExit();
    niIsInitialized = 0;
    ResetParams();
    if (!dir_.empty())
      system(("rm -rf " + dir_).c_str());
    NiTest::TearDown();
  }

  virtual int TableSize() const { return NI_DEFAULT_HDLS; }

  static NI_RC SetUdsPattern(const std::string &pattern) {
    std::string copy = pattern;
    NI_PARAM_DATA p = {};
    p.param = NIP_UDS_PATH;
    p.datatype = NI_DT_UCPTR;
    p.value.ucptr_val = copy.data();
    return NiSetParamEx(&p);
  }

  std::string dir_;
};

} // namespace nitest
