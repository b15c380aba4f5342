// CPI-C start-up: the environment table (each case started in a fresh child
// process, start-up being once per process), the defaults call and the
// extended init options.
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "tests/base/dptrc/trace_fixture.h"

namespace {

using Env = std::vector<std::pair<const char *, const char *>>;

// Result of one child start-up. rc starts at -1, so a child that reported nothing (failed pipe,
// crash, short write) fails the callers' rc assertions. value holds each "name number" line of the
// child's report, and trace is the text of the child's trace file.
struct Started {
  int rc = -1;
  std::map<std::string, int> value;
  std::string trace;
};

// Every variable the start-up reads from the environment. The child unsets all of them before
// applying a case, so variables set in the parent's environment cannot change a case's result.
const char *const kVariables[] = {"CPIC_MAX_CONV",     "CPIC_USE_UDS",         "CPIC_TRACE_LEN",
                                  "CPIC_BUFFERING",    "CPIC_WITH_LU_ADDR",    "CPIC_CONNECT_TIMEOUT",
                                  "CPIC_TRACE_RAW",    "CPIC_TRACE_APPCHDR",   "CPIC_PING",
                                  "CPIC_PING_REPLY",   "CPIC_PING_REPLY_TIMEOUT", "CPIC_PING_PERIOD",
                                  "CPIC_PING_TIMEOUT", "CPIC_SELECT_CHECK_TIMEOUT", "CPIC_NO_NICHECK",
                                  "CPIC_ACCEPT_REMOTE_TRACE", "CONVERT"};

// Start-up in a child with exactly the given variables set (trace level 2
// into dir); the settings it left and its trace.
Started start_in_child(const std::string &dir, const Env &env) {
  // The child writes its report into out[1] and the parent reads it from out[0].
  int out[2];
  Started s;
  // If no pipe can be made, no child is started and rc stays -1.
  if (pipe(out) != 0) return s;
  // The child gets its own copy of the globals, so the parent's start-up state and later cases are
  // unaffected by what this start-up sets.
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // The order matters. The child clears every known variable first, then sets the trace
    // settings, then sets the case's variables, so a case only ever sees what it names.
    for (const char *v : kVariables) unsetenv(v);
    setenv("CPIC_TRACE", "2", 1);
    setenv("CPIC_TRACE_DIR", dir.c_str(), 1);
    for (const auto &[name, value] : env) setenv(name, value, 1);
    int rc = -1;
    // rc is filled through the pointer and ret is the return value. Both are reported so that the
    // two results can be checked separately.
    int ret = STInitGlobals(&rc, 0, nullptr, 0);
    std::ostringstream o;
    // The report has one "name integer" pair per line, which is the form the parent's parser
    // reads. A name with a blank or a non-integer value would stop parsing at that point.
    o << "rc " << rc << "\nret " << ret << "\nmax_conv " << cpic_max_conv << "\nuse_uds " << cpic_use_uds
      << "\nni_connlocal " << NiGetParam(NIP_CONNLOCAL) << "\ntrace_len " << cpic_trace_len << "\nbuffering "
      << cpic_buffering << "\nbuffering_env " << cpic_buffering_env << "\nwith_lu_addr " << cpic_with_lu_addr
      << "\nconnect_timeout " << cpic_connect_timeout << "\ntrace_raw " << cpic_trace_raw << "\ntrace_raw_env "
      << cpic_trace_raw_env << "\ntrace_appchdr " << cpic_trace_appchdr << "\ntrace_appchdr_env "
      << cpic_trace_appchdr_env << "\nping " << cpic_ping << "\nping_reply " << cpic_ping_reply
      << "\nping_reply_timeout " << cpic_ping_reply_timeout << "\nping_period " << cpic_ping_period
      << "\nping_timeout " << cpic_ping_timeout << "\nselect_check_timeout " << cpic_select_check_timeout
      << "\nno_nicheck " << cpic_no_nicheck << "\naccept_remote_trace " << cpic_accept_remote_trace
      << "\nstarted " << STIGetStarted() << "\n";
    std::string text = o.str();
    ssize_t n = write(out[1], text.data(), text.size());
    // _exit skips stdio flushing and atexit handlers, so any buffered stdio output is flushed
    // explicitly first.
    fflush(nullptr);
    // The exit status is 0 only when the whole report reached the pipe. The parent checks this
    // status.
    _exit(n == (ssize_t)text.size() ? 0 : 1);
  }
  // The parent closes its write end; otherwise read would never see end-of-file after the child
  // exits.
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(out[0]);
  int status = 0;
  // Reaps the child so that its exit status can be checked and no zombie is left behind.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream in(text);
  std::string name;
  int v = 0;
  while (in >> name >> v) s.value[name] = v;
  // count is used so that an absent "rc" does not insert a 0 into the map and look like success.
  s.rc = s.value.count("rc") ? s.value["rc"] : -1;
  // The child writes its trace into CPIC_TRACE_DIR under a name that ends in its own process id,
  // which the parent knows from fork.
  s.trace = trctest::read_file(dir + "/CPICTRC" + std::to_string(pid));
  return s;
}

// Gives each test a new empty directory for trace files and removes it after the test.
class CpicInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/cpicinitXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The path comes from the fixed template plus letters chosen by mkdtemp, so single quotes are
    // enough for the shell.
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(CpicInit, DefaultsWithoutEnvironment) {
  Started s = start_in_child(dir_, {});
  ASSERT_EQ(s.rc, 0) << s.trace;
  EXPECT_EQ(s.value["ret"], 0);
  EXPECT_EQ(s.value["started"], 1);
  // With no variables set, ni_connlocal follows use_uds's default of 1, and both *_env flags are 0
  // because nothing came from the environment.
  std::map<std::string, int> want = {
      {"max_conv", 200},       {"use_uds", 1},          {"ni_connlocal", 1},       {"trace_len", 32000},
      {"buffering", 1},        {"buffering_env", 0},    {"with_lu_addr", 0},       {"connect_timeout", 60000},
      {"trace_raw", 0},        {"trace_raw_env", 0},    {"trace_appchdr", 0},      {"ping", 0},
      {"ping_reply", 0},       {"ping_reply_timeout", 0}, {"ping_period", 180},    {"ping_timeout", 50},
      {"select_check_timeout", 2}, {"no_nicheck", 5},   {"accept_remote_trace", 0}};
  // Streaming the name labels which setting failed, since all of them are checked in one loop.
  for (const auto &[name, v] : want) EXPECT_EQ(s.value[name], v) << name;
  // At trace level 2 the start-up logs its settings and the host name.
  EXPECT_NE(s.trace.find("STInitGlobals: cpic_max_conv=200"), std::string::npos) << s.trace;
  EXPECT_NE(s.trace.find("STInitGlobals: hostname="), std::string::npos) << s.trace;
}

TEST_F(CpicInit, EnvironmentTable) {
  // Each row sets one or two variables and checks one setting; a variable repeated in two rows
  // checks two settings. Most rejected values fall back silently, for example CPIC_MAX_CONV of 0,
  // 1024000, "abc" or "12x" all give 200. Some ranges log a line instead. CPIC_CONNECT_TIMEOUT
  // keeps -1 and 86399999 but turns 0, -2 and 86400000 into 60000. CPIC_PING_REPLY counts only
  // together with CPIC_PING=1.
  struct Case {
    Env env;
    const char *setting;
    int want;
    const char *trace;  // an error line expected in the trace, or null
  } cases[] = {
      {{{"CPIC_MAX_CONV", "0"}}, "max_conv", 200, nullptr},
      {{{"CPIC_MAX_CONV", "1024000"}}, "max_conv", 200, nullptr},
      {{{"CPIC_MAX_CONV", "abc"}}, "max_conv", 200, nullptr},
      {{{"CPIC_MAX_CONV", "12x"}}, "max_conv", 200, nullptr},
      {{{"CPIC_MAX_CONV", "1"}}, "max_conv", 1, nullptr},
      {{{"CPIC_MAX_CONV", "5000"}}, "max_conv", 5000, nullptr},
      {{{"CPIC_USE_UDS", "0"}}, "use_uds", 0, nullptr},
      {{{"CPIC_USE_UDS", "0"}}, "ni_connlocal", 0, nullptr},
      {{{"CPIC_USE_UDS", "3"}}, "use_uds", 1, nullptr},
      {{{"CPIC_USE_UDS", "yes"}}, "use_uds", 0, nullptr},
      {{{"CPIC_TRACE_LEN", "-1"}}, "trace_len", 32000, nullptr},
      {{{"CPIC_TRACE_LEN", "0"}}, "trace_len", 0, nullptr},
      {{{"CPIC_TRACE_LEN", "100"}}, "trace_len", 100, nullptr},
      {{{"CPIC_BUFFERING", "0"}}, "buffering", 0, nullptr},
      {{{"CPIC_BUFFERING", "0"}}, "buffering_env", 1, nullptr},
      {{{"CPIC_BUFFERING", "no"}}, "buffering", 1, nullptr},
      {{{"CPIC_BUFFERING", "no"}}, "buffering_env", 1, nullptr},
      {{{"CPIC_WITH_LU_ADDR", "1"}}, "with_lu_addr", 1, nullptr},
      {{{"CPIC_WITH_LU_ADDR", "2"}}, "with_lu_addr", 0, nullptr},
      {{{"CPIC_CONNECT_TIMEOUT", "-1"}}, "connect_timeout", -1, nullptr},
      {{{"CPIC_CONNECT_TIMEOUT", "0"}}, "connect_timeout", 60000, nullptr},
      {{{"CPIC_CONNECT_TIMEOUT", "-2"}}, "connect_timeout", 60000, nullptr},
      {{{"CPIC_CONNECT_TIMEOUT", "86400000"}}, "connect_timeout", 60000, nullptr},
      {{{"CPIC_CONNECT_TIMEOUT", "86399999"}}, "connect_timeout", 86399999, nullptr},
      {{{"CPIC_TRACE_RAW", "3"}}, "trace_raw", 3, nullptr},
      {{{"CPIC_TRACE_RAW", "3"}}, "trace_raw_env", 1, nullptr},
      {{{"CPIC_TRACE_APPCHDR", "0"}}, "trace_appchdr_env", 1, nullptr},
      {{{"CPIC_PING", "1"}}, "ping", 1, nullptr},
      {{{"CPIC_PING_REPLY", "1"}}, "ping_reply", 0, "don't use CPIC_PING_REPLY if CPIC_PING is 0!"},
      {{{"CPIC_PING", "1"}, {"CPIC_PING_REPLY", "1"}}, "ping_reply", 1, nullptr},
      {{{"CPIC_PING_REPLY_TIMEOUT", "5"}},
       "ping_reply_timeout",
       0,
       "CPIC_PING_REPLY_TIMEOUT=(5) out of range, (10< CPIC_PING_REPLY_TIMEOUT<= 3600),correct to 0"},
      {{{"CPIC_PING_REPLY_TIMEOUT", "3601"}}, "ping_reply_timeout", 0, "CPIC_PING_REPLY_TIMEOUT=(3601)"},
      {{{"CPIC_PING_REPLY_TIMEOUT", "10"}}, "ping_reply_timeout", 10, nullptr},
      {{{"CPIC_PING_PERIOD", "9"}},
       "ping_period",
       180,
       "CPIC_PING_PERIOD (=9) out of range (10 < CPIC_PING_PERIOD <= 86400)"},
      {{{"CPIC_PING_PERIOD", "86400"}}, "ping_period", 86400, nullptr},
      {{{"CPIC_PING_TIMEOUT", "7"}}, "ping_timeout", 7, nullptr},
      {{{"CPIC_SELECT_CHECK_TIMEOUT", "0"}},
       "select_check_timeout",
       2,
       "cpic_select_check_timeout < 1 sec, set to default = 2 sec!!!"},
      {{{"CPIC_SELECT_CHECK_TIMEOUT", "86401"}},
       "select_check_timeout",
       2,
       "cpic_select_check_timeout > 86400 sec (24H), set to default 2 sec!!!"},
      {{{"CPIC_SELECT_CHECK_TIMEOUT", "86400"}}, "select_check_timeout", 86400, nullptr},
      {{{"CPIC_NO_NICHECK", "10001"}}, "no_nicheck", 5, "CPIC_NO_NICHECK=10001 out of range, correct to 5"},
      {{{"CPIC_NO_NICHECK", "0"}}, "no_nicheck", 5, "CPIC_NO_NICHECK=0 out of range"},
      {{{"CPIC_NO_NICHECK", "10000"}}, "no_nicheck", 10000, nullptr},
      {{{"CPIC_ACCEPT_REMOTE_TRACE", "1"}}, "accept_remote_trace", 1, nullptr},
      {{{"CPIC_ACCEPT_REMOTE_TRACE", "-1"}}, "accept_remote_trace", 0, nullptr},
  };
  for (const Case &c : cases) {
    // The label names the case's last variable; for the two-variable ping row that is
    // CPIC_PING_REPLY.
    std::string label = std::string(c.env.back().first) + "=" + c.env.back().second + " -> " + c.setting;
    Started s = start_in_child(dir_, c.env);
    // ASSERT ends the whole loop at the first start-up that fails, since the later cases would
    // report nothing useful.
    ASSERT_EQ(s.rc, 0) << label << "\n" << s.trace;
    EXPECT_EQ(s.value[c.setting], c.want) << label;
    // A null trace entry means only the setting is checked, not that the trace is free of errors.
    if (c.trace != nullptr) {
      EXPECT_NE(s.trace.find(c.trace), std::string::npos) << label << "\n" << s.trace;
    }
  }
}

// Runs in the test process itself. ErrClear removes error fields left by earlier calls, so each
// test reads only its own.
class CpicDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ThrProcInit();
    ErrClear();
  }
};

TEST_F(CpicDefaults, GatewayServiceHostAndProtocolLimits) {
  // The lengths sit at and just past each limit: a 19-character service and a 2047-character host
  // are accepted, while 20 and 2048 are refused.
  std::string serv19(19, 's'), serv20(20, 't');
  std::string host2047(2047, 'h'), host2048(2048, 'x');
  // Arguments are an argv-style array, host, service and protocol letter.
  ASSERT_EQ(KUV_STINIT(nullptr, host2047.c_str(), serv19.c_str(), 'I'), CM_OK);
  EXPECT_EQ(std::string(gw_service), serv19);
  EXPECT_EQ(std::string(gw_hostname), host2047);
  EXPECT_EQ(cpic_protocol, 'I');

  struct Case {
    const char *host, *serv;
    char protocol;
    int error;
    const char *text;
  } refused[] = {
      {nullptr, serv20.c_str(), ' ', C_ILLEGAL_PARAMETER2, "parameter=gwserv_length / value=20 (max: 20)"},
      {host2048.c_str(), nullptr, ' ', C_ILLEGAL_PARAMETER2, "parameter=gwhost_length / value=2048 (max: 2048)"},
      {nullptr, nullptr, 'X', WRONG_COMM_TYPE, "wrong protocol value X"},
      {nullptr, nullptr, 0, WRONG_COMM_TYPE, nullptr},
  };
  for (const Case &c : refused) {
    // Cleared for each case, so the fields read below come from this call only.
    ErrClear();
    EXPECT_EQ(KUV_STINIT(nullptr, c.host, c.serv, c.protocol), CM_PARAMETER_ERROR) << c.error;
    EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), c.error);
    if (c.text != nullptr) {
      EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find(c.text), std::string::npos) << ErrGetFld(ERR_FLD_ERROR);
    }
  }
  // A refused call changed no default; a blank keeps the protocol.
  EXPECT_EQ(std::string(gw_service), serv19);
  EXPECT_EQ(std::string(gw_hostname), host2047);
  // Empty strings and a blank protocol are accepted and change nothing: the protocol stays 'I' and
  // the service stays the 19-character value.
  EXPECT_EQ(KUV_STINIT(nullptr, "", "", ' '), CM_OK);
  EXPECT_EQ(cpic_protocol, 'I');
  EXPECT_EQ(std::string(gw_service), serv19);
  // Non-empty values replace the remembered ones.
  EXPECT_EQ(KUV_STINIT(nullptr, "gwhost", "kuvgw01", 'R'), CM_OK);
  EXPECT_EQ(cpic_protocol, 'R');
  EXPECT_EQ(std::string(gw_hostname), "gwhost");
}

TEST_F(CpicDefaults, ProgramNameFromTheArguments) {
  // The program name is taken from the last path part without its extension:
  // "/opt/app/bin/orderclient.exe" gives "orderclient", length 11.
  char prog[] = "/opt/app/bin/orderclient.exe";
  char *argv[] = {prog, nullptr};
  ASSERT_EQ(KUV_STINIT(argv, nullptr, nullptr, ' '), CM_OK);
  EXPECT_EQ(std::string(my_TP_name), "orderclient");
  EXPECT_EQ(my_TP_name_len, 11);
  // The same name is also stored in the global block.
  CPIC_GLOB *g = STIGetGlob();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(g->tp_name), "orderclient");
  // Without arguments the remembered ones stay.
  ASSERT_EQ(KUV_STINIT(nullptr, nullptr, nullptr, ' '), CM_OK);
  EXPECT_EQ(std::string(my_TP_name), "orderclient");
  // argv lives on this test's stack. Clearing st_arg_ptr keeps later tests in this process from
  // starting with this test's arguments.
  st_arg_ptr = nullptr;
}

TEST(CpicInitOptions, Defaults) {
  CPIC_INIT_OPT o;
  // Filling every byte with 0x5A means each matching field proves the call wrote it rather than
  // finding it already zero.
  memset(&o, 0x5A, sizeof o);
  ASSERT_EQ(KUV_INIT_OPTIONS(&o), CM_OK);
  EXPECT_EQ(o.cpic_timeout, -2);
  EXPECT_EQ(o.keepalive_timeout, -2);
  EXPECT_EQ(o.export_trace, 2);
  EXPECT_EQ(o.start_type, 0);
  EXPECT_EQ(o.net_protocol, 0);
  EXPECT_EQ(o.trace_file, nullptr);
  EXPECT_EQ(o.trace_level, 0);
  EXPECT_EQ(o.streaming, 0);
  EXPECT_EQ(KUV_INIT_OPTIONS(nullptr), CM_PARAMETER_ERROR);
}

}  // namespace
