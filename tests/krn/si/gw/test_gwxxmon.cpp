// The gateway monitor client against the monitor side of the test gateway
// (tests/peers/gwmon.py) on 127.0.0.1: the profile, the request blocks byte
// for byte, counts from reply lengths, the reply path with its probe, the
// "CONT" frames, the profile value and conversation-id questions and the
// registration questions.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat/kuvcoding.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/gw/gwxxmon.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/peers/gwconnect.h"
#include "tests/support/bytes.h"

namespace {

using gwpeer::Gateway;

// One line of the gateway's report: its kind ("cmd", "cont", ...), the
// connection and the rest (bytes for "cmd" and "cont").
struct Line {
  std::string kind;
  // Stays -1 when the line has no space, so a bare kind carries no connection.
  int conn = -1;
  // Finish turns this into raw bytes for "cmd" and "cont" lines; for other kinds it is the text
  // after the second space, and empty when there is none.
  std::string rest;
};

// The gateway's report split into lines. It also keeps the whole text, for failure messages, and
// the exit code, which stays -1 until Finish sets it.
struct Report {
  std::vector<Line> lines;
  std::string text;
  int code = -1;
  // Keeps report order. The tests index the result by call order, so the report's order is the
  // order the commands arrived.
  std::vector<Line> Of(const std::string &kind) const {
    std::vector<Line> out;
    for (const Line &l : lines)
      if (l.kind == kind) out.push_back(l);
    return out;
  }
};

// Disconnects the client first so the gateway sees its connection close before it ends its report.
// It then splits the text at newlines. For example, "cmd 1 0309..." gives kind "cmd", conn 1, and
// rest as the unhexed bytes, while "reset 0" gives conn 0 and an empty rest.
Report Finish(Gateway &gw) {
  GwMonDisconnect();
  Report r;
  // The gateway's Finish returns the report text and writes its exit code through the pointer.
  r.text = gw.Finish(&r.code);
  size_t pos = 0;
  while (pos < r.text.size()) {
    size_t end = r.text.find('\n', pos);
    // A last line without a newline is still taken; pos then passes the end and the loop stops.
    if (end == std::string::npos) end = r.text.size();
    std::string line = r.text.substr(pos, end - pos);
    pos = end + 1;
    Line l;
    size_t sp1 = line.find(' ');
    l.kind = line.substr(0, sp1);
    if (sp1 != std::string::npos) {
      size_t sp2 = line.find(' ', sp1 + 1);
      // atoi reads the digits after the first space and stops at the next space, so the connection
      // field must directly follow the kind.
      l.conn = atoi(line.c_str() + sp1 + 1);
      if (sp2 != std::string::npos) l.rest = line.substr(sp2 + 1);
    }
    // Only these two kinds carry hex bytes; any other kind keeps its text as it is.
    if (l.kind == "cmd" || l.kind == "cont") l.rest = gwpeer::Unhex(l.rest);
    r.lines.push_back(l);
  }
  return r;
}

// The request block a command should give: bytes 0 and 1, the command, its
// argument, the named bytes of the command record (by record offset).
std::string Block(int code, unsigned arg, std::vector<std::pair<int, int>> bytes = {}) {
  // Unnamed bytes stay zero, so a comparison against the client's block also checks every byte the
  // command leaves untouched.
  std::string b(136, '\0');
  b[0] = 3;
  b[1] = 9;
  b[2] = (char)code;
  // Big-endian in bytes 3 and 4: Block(2, 0x0102) gives 0x01 at byte 3 and 0x02 at byte 4.
  KuvPutBe16(&b[3], (uint16_t)arg);
  // Record offsets count from the command byte, so offset 3 lands in block byte 5, right after the
  // argument. Later pairs overwrite earlier ones.
  for (auto [k, v] : bytes) b[2 + k] = (char)v;
  return b;
}

// Repeats every 251 bytes, so byte 251 is 0 again. CountsFromReplyLengths expects the gateway's
// "n:" replies to carry this pattern and compares the client's buffer against it.
std::string Pattern(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (char)(i % 251);
  return s;
}

// Lowercase, two digits per byte. The tests compare hex strings instead of raw bytes, so a
// mismatch shows up as readable text in the gtest message.
std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using kuvtest::Be16;

// The trace raised on the first connection and lowered on the second: one
// command on each, reported in either order. Empty when there are not two.
std::vector<Line> TraceCommandsOnTwoConnections(const Report &r) {
  // Both trace commands must appear as "cmd" lines; lines of other kinds are ignored here.
  std::vector<Line> cmds = r.Of("cmd");
  EXPECT_EQ(cmds.size(), 2u) << r.text;
  // Returns early so callers never index into a list of the wrong size.
  if (cmds.size() != 2) return {};
  // Connection 0 must carry IncreaseTrace (command 6) and the other connection DecreaseTrace
  // (command 7). The expected block is chosen by connection, not by position, because the report
  // may list them in either order.
  for (const Line &c : cmds) EXPECT_EQ(Hex(c.rest), Hex(Block(c.conn == 0 ? 6 : 7, 0xFFFF))) << c.conn;
  // Two different connections show that the client really reconnected, not that it sent both
  // commands on one socket.
  EXPECT_NE(cmds[0].conn, cmds[1].conn);
  return cmds;
}

// The client keeps its target, timeouts and socket in globals, so every test starts from and ends
// in a known state.
class GwMon : public ::testing::Test {
 protected:
  // Without this, a host, timeout or open socket left by an earlier test would change what this
  // test sees.
  void SetUp() override { Reset(); }
  // Closes any socket the test left open so it does not reach the next test.
  void TearDown() override { GwMonDisconnect(); }

  static void Reset() {
    GwMonDisconnect();
    // An empty name makes the next command read the profile again, as ConnectFailureClearsTheHost
    // relies on.
    GwyName[0] = GwyService[0] = 0;
    // Zero means not yet set: GwMonGetTimeout reports 0 until the profile is read.
    GwyTimeout = GwyConnectTimeout = 0;
    // Removes the profile values the client reads from the environment, so a case sets only what
    // it needs.
    for (const char *v : {"KUVLOCALHOSTFULL", "gw_timeout", "gw_connect_timeout", "KUVSYSTEM"}) unsetenv(v);
  }

  // Points the client at the gateway with a short read time-out.
  static void Target(Gateway &gw) {
    std::string host = "127.0.0.1", port = gw.Port();
    // An empty port means the gateway did not come up; there is nothing to point at.
    ASSERT_FALSE(port.empty());
    ASSERT_EQ(GwMonSetGwhost(host.data(), port.data()), 0);
    // Kept short so that replies the gateway withholds end the read quickly.
    ASSERT_EQ(GwMonSetTimeout(200), 0);
  }
};

TEST_F(GwMon, ProfileGivesHostServiceAndTimeoutFloors) {
  struct Case {
    const char *timeout, *connect_timeout;
    int want_timeout, want_connect_timeout;
  } cases[] = {
      {nullptr, nullptr, 500, 10000},
      {"100", "9999", 500, 10000},
      {"700", "20000", 700, 20000},
      {"junk", "-5", 500, 10000},
  };
  // Unset values and values below the floors give 500 and 10000, while 700 and 20000 are kept.
  // Junk and negative text also fall back to the floors.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.timeout != nullptr ? c.timeout : "unset");
    // Each case must read the profile afresh, not reuse what the previous case cached.
    Reset();
    setenv("KUVLOCALHOSTFULL", "gwhost.example", 1);
    setenv("KUVSYSTEM", "42", 1);
    if (c.timeout != nullptr) setenv("gw_timeout", c.timeout, 1);
    if (c.connect_timeout != nullptr) setenv("gw_connect_timeout", c.connect_timeout, 1);
    // Nothing is read before the host is asked for, so the timeout is still the zero that Reset
    // set.
    EXPECT_EQ(GwMonGetTimeout(), 0) << "nothing set before the profile is read";
    char host[64], service[32];
    ASSERT_EQ(GwMonGetGwhost(host, sizeof host, service, sizeof service), 0);
    EXPECT_STREQ(host, "gwhost.example");
    // The service name is "kuvgw" followed by the KUVSYSTEM value, so "42" gives "kuvgw42".
    EXPECT_STREQ(service, "kuvgw42");
    EXPECT_EQ(GwMonGetTimeout(), c.want_timeout);
    EXPECT_EQ(GwMonGetConnectTimeout(), c.want_connect_timeout);
  }
  // Small buffers get what fits and a terminator, nothing beyond.
  char host[8], service[8];
  memset(host, 'x', sizeof host);
  memset(service, 'x', sizeof service);
  // A buffer size of 5 takes 4 characters and the NUL ("gwho"), and a size of 4 takes "kuv". The
  // bytes just past each size keep their 'x'.
  ASSERT_EQ(GwMonGetGwhost(host, 5, service, 4), 0);
  EXPECT_STREQ(host, "gwho");
  EXPECT_EQ(host[5], 'x');
  EXPECT_STREQ(service, "kuv");
  EXPECT_EQ(service[4], 'x');
}

TEST_F(GwMon, HostNameLimitOfTheProfile) {
  // 256 characters are refused with 6 and 255 are accepted, so 255 is the longest host name the
  // profile may give.
  setenv("KUVLOCALHOSTFULL", std::string(256, 'h').c_str(), 1);
  char host[300], service[32];
  EXPECT_EQ(GwMonGetGwhost(host, sizeof host, service, sizeof service), 6);
  setenv("KUVLOCALHOSTFULL", std::string(255, 'h').c_str(), 1);
  ASSERT_EQ(GwMonGetGwhost(host, sizeof host, service, sizeof service), 0);
  EXPECT_EQ(strlen(host), 255u);
}

// Reset left no host name and no KUVLOCALHOSTFULL, so every command finds no gateway host.
TEST_F(GwMon, WithoutGatewayHostEveryCommandGivesSixAndConnectsNothing) {
  NI_NODEADDR addr = {};
  GW_NO_REGISTRATION counts;
  GW_CONN_NET_TBL *conn = nullptr;
  GW_STAT *stat = nullptr;
  unsigned char *data = nullptr;
  int n = 0;
  char value[16];
  char name[] = "rdisp/x", tp[] = "TP";
  // The lambdas capture the locals by reference; they run inside this test, while those locals
  // still exist.
  std::vector<std::pair<const char *, std::function<int()>>> calls = {
      {"DeleteConnection", [] { return GwMonDeleteConnection(1); }},
      {"ResetErrorCount", [] { return GwMonResetErrorCount(-1); }},
      {"IncreaseTrace", [] { return GwMonIncreaseTrace(); }},
      {"DispConnTbl", [&] { return GwMonDispConnTbl(&conn, &n); }},
      {"DispStatistic", [&] { return GwMonDispStatistic(&stat); }},
      {"DumpInfo", [&] { return GwMonDumpInfo(&data, &n, 0, 1, 1); }},
      {"ReadParameter", [&] { return GwMonReadParameter(name, value, sizeof value); }},
      {"FlushLogfile", [] { return GwMonFlushLogfile(); }},
      {"DeleteClient", [] { return GwMonDeleteClient(3); }},
      {"GetCliInfo", [] { return GwMonGetCliInfo(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"SetSysNiTrace", [] { return GwMonSetSysNiTrace(1, 1); }},
      {"ReloadAcl", [] { return GwMonReloadAcl(); }},
      {"ChangeParameter", [] { return GwMonChangeParameter("gw/a", "1"); }},
      {"TrustedIpAddr", [&] { return GwMonTrustedIpAddr(1007, 1, &addr); }},
      {"GetNoRegPrgm", [&] { return GwMonGetNoRegPrgm(tp, &counts); }},
      {"CancelRegPrgm", [&] { return GwMonCancelRegPrgm(tp, &counts); }},
  };
  for (auto &[what, call] : calls) {
    EXPECT_EQ(call(), 6) << what;
    // No command may open a socket when it has nowhere to connect.
    EXPECT_EQ(GwySocket, -1) << what;
  }
  unsigned char id[8] = {};
  // Here the failure shows as -1, unlike the 6 of the other commands.
  EXPECT_EQ(GwMonGetConvidInfo(1, id, nullptr, nullptr, 0, nullptr, 0), -1) << "a failed request is -1 here";
}

TEST_F(GwMon, TimeoutSetters) {
  // Zero selects the floor, 500 here and 10000 for the connect timeout below.
  EXPECT_EQ(GwMonSetTimeout(0), 0);
  EXPECT_EQ(GwMonGetTimeout(), 500);
  // A negative value is refused and the earlier value stays.
  EXPECT_EQ(GwMonSetTimeout(-1), C_ILLEGAL_PARAMETER);
  EXPECT_EQ(GwMonGetTimeout(), 500);
  EXPECT_EQ(GwMonSetTimeout(42), 0);
  EXPECT_EQ(GwMonGetTimeout(), 42);
  EXPECT_EQ(GwMonSetConnectTimeout(0), 0);
  EXPECT_EQ(GwMonGetConnectTimeout(), 10000);
  EXPECT_EQ(GwMonSetConnectTimeout(-1), C_ILLEGAL_PARAMETER);
  EXPECT_EQ(GwMonGetConnectTimeout(), 10000);
  EXPECT_EQ(GwMonSetConnectTimeout(1234), 0);
  EXPECT_EQ(GwMonGetConnectTimeout(), 1234);
}

TEST_F(GwMon, SetGwhostChecksNamesAndClosesOnANewTarget) {
  // The script has one "-" entry for each trace command, and two connections allow the reconnect
  // at the end.
  Gateway gw({"--script=-,-", "--conns", "2"}, "gwmon.py");
  Target(gw);
  // The first command opens the connection that the later target changes act on.
  ASSERT_EQ(GwMonIncreaseTrace(), 0);
  ASSERT_NE(GwySocket, -1);
  std::string host = "127.0.0.1", port = gw.Port();
  EXPECT_EQ(GwMonSetGwhost(host.data(), port.data()), 0);
  EXPECT_NE(GwySocket, -1) << "the same target keeps the connection";
  std::string long_host(256, 'h'), long_service(21, '1');
  // A 256-character host is refused with 6 and still closes the open connection.
  EXPECT_EQ(GwMonSetGwhost(long_host.data(), port.data()), 6);
  EXPECT_EQ(GwySocket, -1);
  // A 21-character service is refused in the same way.
  EXPECT_EQ(GwMonSetGwhost(host.data(), long_service.data()), 6);
  char h[300], s[32];
  ASSERT_EQ(GwMonGetGwhost(h, sizeof h, s, sizeof s), 0);
  // The stored target is still the gateway's, so refused names replace nothing.
  EXPECT_EQ(h, host) << "a refused target changes nothing";
  EXPECT_EQ(s, port);
  std::string ok_host(255, 'h'), ok_service(20, '1');
  // 255 host characters and 20 service characters are the longest accepted; no command follows, so
  // nothing connects to this target.
  EXPECT_EQ(GwMonSetGwhost(ok_host.data(), ok_service.data()), 0);
  EXPECT_EQ(GwMonSetGwhost(host.data(), port.data()), 0);
  // Switching back to the gateway needs a new connection, which the gateway reports as connection
  // 1.
  EXPECT_EQ(GwMonDecreaseTrace(), 0) << "reconnects to the target";
  Report r = Finish(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  TraceCommandsOnTwoConnections(r);
}

// Commands without an argument send 0xFFFF. Suicide maps 0 to 0xFFFF. FlushLogfile sends dump
// command 35 with 0x03EE (1006, which GwMonDumpText names FLUSH_LOGFILE) and 4 in the record. For
// the NI trace and keepalive setters, record offset 3 is 1 for the Sys form and 0 for the Gw form,
// and offset 4 carries the second argument.
TEST_F(GwMon, RequestBlocksOfCommandsWithoutReply) {
  struct Case {
    const char *what;
    std::function<int()> call;
    std::string block;
  } cases[] = {
      {"ResetErrorCount(-1)", [] { return GwMonResetErrorCount(-1); }, Block(5, 0xFFFF)},
      {"ResetErrorCount(7)", [] { return GwMonResetErrorCount(7); }, Block(4, 0x0007)},
      {"DeleteConnection", [] { return GwMonDeleteConnection(258); }, Block(2, 0x0102)},
      {"CancelConnection", [] { return GwMonCancelConnection(3); }, Block(3, 3)},
      {"IncreaseTrace", [] { return GwMonIncreaseTrace(); }, Block(6, 0xFFFF)},
      {"DecreaseTrace", [] { return GwMonDecreaseTrace(); }, Block(7, 0xFFFF)},
      {"RefreshSecurity", [] { return GwMonRefreshSecurity(); }, Block(9, 0xFFFF)},
      {"ActivateStatistic", [] { return GwMonActivateStatistic(); }, Block(16, 0xFFFF)},
      {"DeactivateStatistic", [] { return GwMonDeactivateStatistic(); }, Block(17, 0xFFFF)},
      {"ResetStatistic", [] { return GwMonResetStatistic(); }, Block(19, 0xFFFF)},
      {"DumpNiBuffer", [] { return GwMonDumpNiBuffer(); }, Block(25, 0xFFFF)},
      {"ResetNiBuffer", [] { return GwMonResetNiBuffer(); }, Block(26, 0xFFFF)},
      {"ActivateExtPgmTrace", [] { return GwMonActivateExtPgmTrace(); }, Block(27, 0xFFFF)},
      {"DeactivateExtPgmTrace", [] { return GwMonDeactivateExtPgmTrace(); }, Block(28, 0xFFFF)},
      {"ActivateConnTrace", [] { return GwMonActivateConnTrace(5); }, Block(29, 5)},
      {"DeactivateConnTrace", [] { return GwMonDeactivateConnTrace(5); }, Block(30, 5)},
      {"ResetTrace", [] { return GwMonResetTrace(); }, Block(31, 0xFFFF)},
      {"Suicide(1)", [] { return GwMonSuicide(1); }, Block(32, 0x0001)},
      {"Suicide(0)", [] { return GwMonSuicide(0); }, Block(32, 0xFFFF)},
      {"FlushLogfile", [] { return GwMonFlushLogfile(); }, Block(35, 0xFFFF, {{3, 0x03}, {4, 0xEE}, {5, 4}})},
      {"EnableRestart", [] { return GwMonEnableRestart(9); }, Block(42, 9)},
      {"DisableRestart", [] { return GwMonDisableRestart(9); }, Block(43, 9)},
      {"SetSysNiTrace", [] { return GwMonSetSysNiTrace(4, 1); }, Block(44, 4, {{3, 1}, {4, 1}})},
      {"SetGwNiTrace", [] { return GwMonSetGwNiTrace(4, 0); }, Block(44, 4, {{3, 0}, {4, 0}})},
      {"SetSysSOkeepalive", [] { return GwMonSetSysSOkeepalive(6, 0); }, Block(50, 6, {{3, 1}, {4, 0}})},
      {"SetGwSOkeepalive", [] { return GwMonSetGwSOkeepalive(6, 1); }, Block(50, 6, {{3, 0}, {4, 1}})},
  };
  // With no script the gateway sends no replies, and none of these commands waits for one.
  Gateway gw({}, "gwmon.py");
  Target(gw);
  for (const Case &c : cases) EXPECT_EQ(c.call(), 0) << c.what;
  Report r = Finish(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  std::vector<Line> cmds = r.Of("cmd");
  // Commands are matched to cases by position, so the report must list every command in call
  // order.
  ASSERT_EQ(cmds.size(), std::size(cases)) << r.text;
  for (size_t i = 0; i < cmds.size(); i++) {
    EXPECT_EQ(Hex(cmds[i].rest), Hex(cases[i].block)) << cases[i].what;
    // No command may drop the connection and reconnect.
    EXPECT_EQ(cmds[i].conn, 0) << "one connection for every command";
  }
}

// Each count is the reply length divided by the record size, with any remainder dropped: 38*4+37
// bytes give 4 records and 8*7+1 give 7, while 79 bytes for DispParameter are less than one record
// and give 0.
TEST_F(GwMon, CountsFromReplyLengths) {
  EX_SECURITY_V1_NET *sec = nullptr;
  GW_SYS_TBL *sys = nullptr;
  GW_SYS_TBL2 *sys2 = nullptr;
  GW_CONN_NET_TBL *conn = nullptr;
  GW_WP_NET_TBL *wp = nullptr;
  GW_BLOCKS *blocks = nullptr;
  GW_REQUEST_BLOCK *req = nullptr;
  GW_PARAM *param = nullptr;
  int count = -1;
  unsigned char *first = nullptr;
  // Saves the buffer a call handed back so the loop can compare its bytes with the gateway's
  // pattern.
  auto keep = [&](void *p) { first = static_cast<unsigned char *>(p); };
  struct Case {
    const char *what;
    int reply_len, want_count;
    std::function<int()> call;
    std::string block;
  } cases[] = {
      {"DispConnTbl", 1200, 10, [&] { int rc = GwMonDispConnTbl(&conn, &count); keep(conn); return rc; },
       Block(11, 0xFFFF)},
      {"DispSecInfo", 272, 2, [&] { int rc = GwMonDispSecInfo(&sec, &count); keep(sec); return rc; },
       Block(8, 0xFFFF)},
      {"DispGwSysTbl", 720, 3, [&] { int rc = GwMonDispGwSysTbl(&sys, &count, 2); keep(sys); return rc; },
       Block(10, 2)},
      {"DispGwSysTbl2", 38 * 4 + 37, 4, [&] { int rc = GwMonDispGwSysTbl2(&sys2, &count, 1); keep(sys2); return rc; },
       Block(36, 1)},
      {"DispProcTbl", 48 * 5, 5, [&] { int rc = GwMonDispProcTbl(&wp, &count); keep(wp); return rc; },
       Block(12, 0xFFFF)},
      {"MemoryUsage", 8 * 7 + 1, 7, [&] { int rc = GwMonMemoryUsage(&blocks, &count); keep(blocks); return rc; },
       Block(14, 0xFFFF)},
      {"RequestBlock", 80 * 2, 2, [&] { int rc = GwMonRequestBlock(&req, &count, 11); keep(req); return rc; },
       Block(15, 11)},
      {"DispParameter", 79, 0, [&] { int rc = GwMonDispParameter(&param, &count); keep(param); return rc; },
       Block(20, 0xFFFF)},
  };
  std::string script;
  // One "n:" entry per case in case order, so each call gets the reply length its case names.
  for (const Case &c : cases) script += "n:" + std::to_string(c.reply_len) + ",";
  Gateway gw({"--script", script}, "gwmon.py");
  Target(gw);
  for (const Case &c : cases) {
    // Resetting both before each call makes a call that sets neither fail instead of passing on
    // leftovers.
    count = -1;
    first = nullptr;
    ASSERT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(count, c.want_count) << c.what;
    ASSERT_NE(first, nullptr) << c.what;
    // The buffer holds the reply's bytes as they arrived, with no conversion.
    EXPECT_EQ(std::string((char *)first, c.reply_len), Pattern(c.reply_len)) << c.what << ": handed on as it came";
  }
  Report r = Finish(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  std::vector<Line> cmds = r.Of("cmd");
  ASSERT_EQ(cmds.size(), std::size(cases)) << r.text;
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(Hex(cmds[i].rest), Hex(cases[i].block)) << cases[i].what;
}

TEST_F(GwMon, RecordsOfTheirOwnLengthAndDumps) {
  // The replies, in call order: 333, 40, 100, 64 and 7 pattern bytes, then the text "abc", then 20
  // bytes.
  Gateway gw({"--script", "n:333,n:40,n:100,n:64,n:7,x:616263,n:20"}, "gwmon.py");
  Target(gw);
  GW_CONN_NET_TBL2 *tbl2 = nullptr;
  GW_SYS_TBL3 *sys3 = nullptr;
  GW_CONN_PARTNER *partner = nullptr;
  GW_CONN_ATTRIBUTES *attr = nullptr;
  int length = -1;
  ASSERT_EQ(GwMonDispConnTbl2(&tbl2, &length), 0);
  // These commands report the raw reply length in bytes, not a record count.
  EXPECT_EQ(length, 333);
  EXPECT_NE(tbl2, nullptr);
  ASSERT_EQ(GwMonDispGwSysTbl3(&sys3, &length, 4), 0);
  EXPECT_EQ(length, 40);
  unsigned char id[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  ASSERT_EQ(GwMonConnPartner(&partner, id, &length), 0);
  EXPECT_EQ(length, 100);
  // ConnAttributes gives back a buffer but no length.
  ASSERT_EQ(GwMonConnAttributes(&attr, 17), 0);
  EXPECT_NE(attr, nullptr);
  unsigned char *data = nullptr;
  // DumpInfo sends its first argument as the block argument, its second big-endian at record
  // offsets 3 and 4, and its third at offset 5, as the block check for cmds[4] below shows.
  ASSERT_EQ(GwMonDumpInfo(&data, &length, 2, 10, 1), 0);
  EXPECT_EQ(length, 7);
  char *text = nullptr;
  unsigned text_len = 0;
  // The text form returns a NUL-terminated copy whose length excludes the NUL. The caller owns it
  // and releases it with free.
  ASSERT_EQ(GwMonDumpInfoUc(&text, &text_len, 0xFFFF, 1, 2), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(text_len, 3u);
  free(text);
  // With a null text pointer, only the length is reported.
  ASSERT_EQ(GwMonDumpInfoUc(nullptr, &text_len, 0, 1, 2), 0);
  EXPECT_EQ(text_len, 20u) << "without text the reply's length";
  Report r = Finish(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  std::vector<Line> cmds = r.Of("cmd");
  ASSERT_EQ(cmds.size(), 7u) << r.text;
  EXPECT_EQ(Hex(cmds[0].rest), Hex(Block(51, 0xFFFF)));
  EXPECT_EQ(Hex(cmds[1].rest), Hex(Block(52, 4)));
  std::vector<std::pair<int, int>> id_bytes;
  // The conversation id fills record offsets 3 to 10.
  for (int i = 0; i < 8; i++) id_bytes.push_back({3 + i, id[i]});
  EXPECT_EQ(Hex(cmds[2].rest), Hex(Block(38, 0xFFFF, id_bytes)));
  EXPECT_EQ(Hex(cmds[3].rest), Hex(Block(13, 17)));
  EXPECT_EQ(Hex(cmds[4].rest), Hex(Block(35, 2, {{3, 0}, {4, 10}, {5, 1}})));
  EXPECT_EQ(Hex(cmds[5].rest), Hex(Block(35, 0xFFFF, {{3, 0}, {4, 1}, {5, 2}})));
}

TEST_F(GwMon, ResultsAndInfoReplies) {
  // Info reply: result -2, nitrc 3, state 4, frag_write 0x0105 (low byte
  // 5), conv_no 6, so_keepalive 0x0201 (low byte 1), reg_state 2.
  std::string info = "000000fffe0003000401050006020100" "02";
  // In order: the full info reply, its first 16 bytes, the full reply twice more, then replies of
  // five, four and five bytes.
  Gateway gw({"--script", "x:" + info + ",x:" + info.substr(0, 32) + ",x:" + info + ",x:" + info +
                                 ",x:0000000007,x:00000000,x:000000ffff"},
             "gwmon.py");
  Target(gw);
  int nitrc = 0, state = 0, conv_no = 0, reg_state = 0;
  unsigned char frag = 0, keep = 0;
  // GetCliInfo (command 45) returns the reply's result and fills every output from it.
  EXPECT_EQ(GwMonGetCliInfo(8, &nitrc, &state, &frag, &conv_no, &keep, &reg_state), -2);
  EXPECT_EQ(nitrc, 3);
  EXPECT_EQ(state, 4);
  EXPECT_EQ(frag, 5);
  EXPECT_EQ(conv_no, 6);
  EXPECT_EQ(keep, 1);
  EXPECT_EQ(reg_state, 2);
  nitrc = 99;
  // A reply shorter than the info record is -1, and no output is written.
  EXPECT_EQ(GwMonGetGwInfo(8, &nitrc, nullptr, nullptr, nullptr, nullptr), -1) << "16 bytes are short";
  EXPECT_EQ(nitrc, 99) << "nothing taken from a short reply";
  // Null outputs are skipped, and the result still comes back.
  EXPECT_EQ(GwMonGetGwInfo(8, nullptr, nullptr, nullptr, nullptr, nullptr), -2);
  // GetCvInfo uses command 49 on the same reply layout.
  EXPECT_EQ(GwMonGetCvInfo(8, nullptr, &state, nullptr), -2);
  // DeleteClient (39) returns the result in the five-byte reply.
  EXPECT_EQ(GwMonDeleteClient(12), 7);
  EXPECT_EQ(GwMonDeleteRemGw(13), -1) << "4 bytes hold no result";
  EXPECT_EQ(GwMonReloadAcl(), -1) << "the gateway's own -1";
  Report r = Finish(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  std::vector<Line> cmds = r.Of("cmd");
  ASSERT_EQ(cmds.size(), 7u) << r.text;
  // Both GetGwInfo calls send command 46; every command here takes the first argument as the block
  // argument.
  int codes[] = {45, 46, 46, 49, 39, 40, 53};
  unsigned args[] = {8, 8, 8, 8, 12, 13, 0xFFFF};
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(Hex(cmds[i].rest), Hex(Block(codes[i], args[i])));
}

TEST_F(GwMon, EmptyReplyWithWorkingStatisticsGivesNothing) {
  // An empty reply to the first command, then a "-" entry; two connections leave room for the
  // probe's reconnect.
  Gateway gw({"--script", "e,-", "--conns", "2"}, "gwmon.py");
  Target(gw);
  GW_CONN_NET_TBL *conn = nullptr;
  int count = -1;
  errtest::TraceCapture trace(2);
  // After the empty reply, the client reads the statistics on a new connection. That read works,
  // so the call returns 0 with no records.
  EXPECT_EQ(GwMonDispConnTbl(&conn, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_NE(trace.Text().find("statistic call ok"), std::string::npos) << trace.Text();
  // The connection opened for the probe stays open for the next command.
  EXPECT_NE(GwySocket, -1) << "the probe's connection serves on";
  EXPECT_EQ(GwMonIncreaseTrace(), 0);
  Report r = Finish(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  std::vector<Line> cmds = r.Of("cmd");
  // Three commands: the table request, the probe's statistics read (command 18), then
  // IncreaseTrace.
  ASSERT_EQ(cmds.size(), 3u) << r.text;
  EXPECT_EQ(cmds[0].conn, 0);
  EXPECT_EQ(Hex(cmds[1].rest), Hex(Block(18, 0xFFFF))) << "the probe reads the statistics";
  EXPECT_EQ(cmds[1].conn, 1) << "on a fresh connection";
  EXPECT_EQ(cmds[2].conn, 1);
}

TEST_F(GwMon, FailingStatisticsReadDisablesTheMonitor) {
  // The gateway's statistics answer either fails or comes back empty; both must disable the
  // monitor.
  for (const char *stat : {"fail", "empty"}) {
    SCOPED_TRACE(stat);
    // Each pass starts a new gateway, so the client's socket and target from the last pass must
    // go.
    Reset();
    Gateway gw({"--script", "e", "--stat", stat, "--conns", "2"}, "gwmon.py");
    Target(gw);
    errtest::TraceCapture trace(1);
    GW_CONN_NET_TBL *conn = nullptr;
    int count = -1;
    // The empty reply leads to the probe, and a failing probe gives GW_MONITOR_DISABLED instead of
    // 0.
    EXPECT_EQ(GwMonDispConnTbl(&conn, &count), GW_MONITOR_DISABLED);
    EXPECT_EQ(count, 0);
    // Nothing is handed back: the count is 0 and the pointer stays null.
    EXPECT_EQ(conn, nullptr);
    EXPECT_NE(trace.Text().find("monitor disabled"), std::string::npos) << trace.Text();
    // A disabled monitor leaves no connection open.
    EXPECT_EQ(GwySocket, -1);
    Report r = Finish(gw);
    EXPECT_EQ(r.code, 0) << r.text;
  }
}

TEST_F(GwMon, SilentOrCutRepliesAreDroppedAfterTheProbe) {
  // No answer at all (two empty reads), then half of a 100-byte reply.
  Gateway gw({"--script=-,part:100", "--conns", "3"}, "gwmon.py");
  Target(gw);
  unsigned char *data = nullptr;
  int length = -1;
  // Both calls return 0 with no data; the caller cannot tell a silent gateway from one with
  // nothing to say.
  EXPECT_EQ(GwMonDumpInfo(&data, &length, 0, 1, 1), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(GwMonDumpInfo(&data, &length, 0, 1, 1), 0);
  EXPECT_EQ(length, 0) << "a cut reply is no reply";
  Report r = Finish(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  // Four commands for the two calls: each dump request plus the probe that the test's name
  // describes.
  EXPECT_EQ(r.Of("cmd").size(), 4u) << r.text;
}

TEST_F(GwMon, ReplyLargerThanTheBufferIsDropped) {
  Gateway gw({"--script", "big", "--conns", "2"}, "gwmon.py");
  Target(gw);
  // A time-out longer than Target's 200, so the client keeps reading the large reply and does not
  // stop at the short time-out.
  ASSERT_EQ(GwMonSetTimeout(5000), 0);
  errtest::TraceCapture trace(1);
  unsigned char *data = nullptr;
  int length = -1;
  EXPECT_EQ(GwMonDumpInfo(&data, &length, 0, 1, 1), 0);
  EXPECT_EQ(length, 0);
  // The trace names the buffer limit, 10485760 bytes (10 * 1024 * 1024); a longer reply gives no
  // data.
  EXPECT_NE(trace.Text().find("reply too large (buffer size=10485760"), std::string::npos) << trace.Text();
  Report r = Finish(gw);
  EXPECT_EQ(r.code, 0) << r.text;
}

TEST_F(GwMon, WriteOnABrokenConnectionReconnectsOnce) {
  Gateway gw({"--script", "r", "--conns", "2"}, "gwmon.py");
  Target(gw);
  ASSERT_EQ(GwMonIncreaseTrace(), 0);
  // Waiting for the reset makes sure the next write meets a closed connection rather than racing
  // it.
  ASSERT_TRUE(gw.WaitFor("reset 0"));
  errtest::TraceCapture trace(2);
  EXPECT_EQ(GwMonDecreaseTrace(), 0) << trace.Text();
  // The first write fails, the client reconnects and writes again, and the trace says so.
  EXPECT_NE(trace.Text().find("try a second time"), std::string::npos) << trace.Text();
  Report r = Finish(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  std::vector<Line> cmds = TraceCommandsOnTwoConnections(r);
  ASSERT_EQ(cmds.size(), 2u);
  // The retried command is DecreaseTrace, sent once on the new connection.
  EXPECT_EQ(Hex(cmds[1].rest), Hex(Block(7, 0xFFFF)));
}

TEST_F(GwMon, ConnectFailureClearsTheHost) {
  // No connections and no idle time, so the gateway ends as soon as Finish is called.
  Gateway gw({"--conns", "0", "--idle", "0"}, "gwmon.py");
  std::string port = gw.Port();
  int code = 0;
  // Only the port number is kept; nothing accepts connections on it afterwards.
  gw.Finish(&code);  // nothing listens on the port any more
  std::string host = "127.0.0.1";
  // Setting the target does not connect, so it still succeeds.
  ASSERT_EQ(GwMonSetGwhost(host.data(), port.data()), 0);
  // The connect error comes back unchanged, as a negative value.
  EXPECT_LT(GwMonIncreaseTrace(), 0) << "NI's code";
  EXPECT_EQ(GwySocket, -1);
  EXPECT_EQ(GwyName[0], 0) << "the next command reads the profile";
  // The cleared name sends the client back to the profile, which Reset left without a host, so it
  // returns 6.
  EXPECT_EQ(GwMonIncreaseTrace(), 6);
}

// A frame is "CONT", a 16-bit type, a 16-bit total length, the name padded to 65 bytes, and the
// value padded to value_room bytes. With value_room 65 the frame is 4+2+2+65+65 = 138 bytes, and
// with 257 it is 330. The name may have at most 65 characters and the value at most value_room.
std::string ContFrame(int type, const std::string &name, const std::string &value, int value_room) {
  std::string f = "CONT" + Be16(type) + Be16(8 + 65 + value_room);
  std::string n = name + std::string(65 - name.size(), '\0');
  std::string v = value + std::string(value_room - value.size(), '\0');
  return f + n + v;
}

TEST_F(GwMon, ParameterChangesInTheShortAndTheLongForm) {
  std::string v63(63, 'v'), v64(64, 'w'), n63(63, 'n');
  // The "cont" answers in order: result 0, result 7, then a malformed answer. Three connections
  // allow one per change.
  Gateway gw({"--cont", "rc:0,rc:7,x:434f4e54000200000000000a", "--conns", "3"}, "gwmon.py");
  Target(gw);
  // A 63-character value fits the short form: type 2 with 65 value bytes.
  EXPECT_EQ(GwMonChangeParameter("gw/max_conn", v63.c_str()), 0);
  // A 64-character value needs the long form, type 3 with 257 value bytes; a 63-character name
  // still fits in 65.
  EXPECT_EQ(GwMonChangeParameter(n63.c_str(), v64.c_str()), 7);
  EXPECT_EQ(GwMonChangeParameter("gw/a", "1"), -1) << "a malformed answer";
  // Refused before anything is sent.
  EXPECT_EQ(GwMonChangeParameter(std::string(64, 'n').c_str(), "1"), 107);
  EXPECT_EQ(GwMonChangeParameter("gw/a", std::string(256, 'v').c_str()), 107);
  // A code with no text of its own comes back as its decimal digits.
  EXPECT_STREQ(GwMonGetChangeParamError(749), "749");
  Report r = Finish(gw);
  std::vector<Line> conts = r.Of("cont");
  ASSERT_EQ(conts.size(), 3u) << r.text;
  EXPECT_EQ(conts[0].rest.size(), 138u);
  EXPECT_EQ(Hex(conts[0].rest), Hex(ContFrame(2, "gw/max_conn", v63, 65)));
  EXPECT_EQ(conts[1].rest.size(), 330u);
  EXPECT_EQ(Hex(conts[1].rest), Hex(ContFrame(3, n63, v64, 257)));
  // Parameter changes go out as "cont" frames, so the monitor connection sees no command.
  EXPECT_EQ(r.Of("cmd").size(), 0u) << "the monitor connection is not used";
}

TEST_F(GwMon, TrustedAddresses) {
  Gateway gw({"--cont", "rc:5", "--conns", "1"}, "gwmon.py");
  Target(gw);
  NI_NODEADDR addrs[2];
  for (int i = 0; i < 2; i++)
    for (int k = 0; k < 16; k++) addrs[i].addr[k] = (unsigned char)(16 * i + k);
  // The frame is "CONT", 1007, the total length 48 (8 header bytes, a 2-byte count, 6 zero bytes,
  // and 2 * 16 address bytes), then the addresses. The call returns the gateway's result, 5.
  EXPECT_EQ(GwMonTrustedIpAddr(1007, 2, addrs), 5);
  // A count of 0 is refused before anything is sent.
  EXPECT_EQ(GwMonTrustedIpAddr(1007, 0, addrs), INTERNAL_ERROR);
  // 4095 addresses would need 16 + 4095 * 16 = 65536 bytes, one more than a 16-bit length holds.
  // It is refused before the addresses are read, so only one frame reaches the gateway.
  EXPECT_EQ(GwMonTrustedIpAddr(1007, 4095, addrs), INTERNAL_ERROR) << "beyond the 16-bit frame length";
  Report r = Finish(gw);
  std::vector<Line> conts = r.Of("cont");
  ASSERT_EQ(conts.size(), 1u) << r.text;
  std::string want = "CONT" + Be16(1007) + Be16(48) + Be16(2) + std::string(6, '\0') +
                     std::string((const char *)addrs, sizeof addrs);
  EXPECT_EQ(Hex(conts[0].rest), Hex(want));
}

TEST_F(GwMon, ProfileValues) {
  // "not found", "value" and "0123456789" in net text.
  Gateway gw({"--script", "x:6e6f7420666f756e64,x:76616c756500ffff,x:30313233343536373839"}, "gwmon.py");
  Target(gw);
  char value[16];
  std::string n48(48, 'p');
  // A 48-character name is still sent; the gateway's "not found" text maps to GW_PARAM_NOT_FOUND.
  EXPECT_EQ(GwMonReadParameter(n48.data(), value, sizeof value), GW_PARAM_NOT_FOUND);
  char name[] = "gw/acl_mode";
  EXPECT_EQ(GwMonReadParameter(name, value, sizeof value), 0);
  // Only the text up to the reply's terminator is copied.
  EXPECT_STREQ(value, "value");
  memset(value, 'x', sizeof value);
  // A maxlen of 5 copies 4 characters and the NUL; value[5] keeps its 'x'.
  EXPECT_EQ(GwMonReadParameter(name, value, 5), 0);
  EXPECT_STREQ(value, "0123") << "maxlen - 1 characters and the NUL";
  EXPECT_EQ(value[5], 'x');
  std::string n49(49, 'p');
  // A 49-character name, a null value buffer and a zero maxlen each return -1 without sending,
  // which is why the report holds only three commands.
  EXPECT_EQ(GwMonReadParameter(n49.data(), value, sizeof value), -1);
  EXPECT_EQ(GwMonReadParameter(name, nullptr, 5), -1);
  EXPECT_EQ(GwMonReadParameter(name, value, 0), -1);
  Report r = Finish(gw);
  std::vector<Line> cmds = r.Of("cmd");
  ASSERT_EQ(cmds.size(), 3u) << r.text;
  // Dump command 35 with 0x03ED (1005, which GwMonDumpText names GET_PROFILE_VALUE) at offsets 3
  // and 4, 2 at offset 5, and the name from offset 6.
  std::vector<std::pair<int, int>> bytes = {{3, 0x03}, {4, 0xED}, {5, 2}};
  for (int i = 0; i < 48; i++) bytes.push_back({6 + i, 'p'});
  EXPECT_EQ(Hex(cmds[0].rest), Hex(Block(35, 0xFFFF, bytes)));
  // Keeps the three fixed bytes and replaces the 48 'p' characters with the second call's name.
  bytes.resize(3);
  for (int i = 0; name[i] != 0; i++) bytes.push_back({6 + i, name[i]});
  EXPECT_EQ(Hex(cmds[1].rest), Hex(Block(35, 0xFFFF, bytes)));
}

// A conversation-id reply of the given version.
std::string ConvidReply(int version, int error, const std::string &host, const std::string &service, int total = 0,
                        int claimed_service = -1) {
  // Version 1 puts the service length at byte 264 and version 2 at 1032. Byte 0 is the version,
  // byte 1 is set to 1, bytes 4 and 5 hold the error, 6 and 7 the host length, and the host starts
  // at byte 8.
  int service_at = version == 1 ? 264 : 1032;
  std::string r(service_at + 2 + service.size(), '\0');
  r[0] = (char)version;
  r[1] = 1;
  r.replace(4, 2, Be16((unsigned)error));
  r.replace(6, 2, Be16((unsigned)host.size()));
  r.replace(8, host.size(), host);
  // claimed_service lets the length field name more bytes than follow, so a reply can claim a
  // service that runs past its end.
  r.replace(service_at, 2, Be16((unsigned)(claimed_service >= 0 ? claimed_service : (int)service.size())));
  r.replace(service_at + 2, service.size(), service);
  // Padded to total when one is given, and otherwise to at least 298 bytes. ConvidReply(1, 0,
  // "gwhost1", "kuvgw01") fills 264+2+7 = 273 bytes and grows to 298.
  r.resize(total > 0 ? (size_t)total : std::max(r.size(), (size_t)298), '\0');
  return r;
}

TEST_F(GwMon, ConversationIdReplies) {
  std::vector<std::string> replies = {
      std::string(297, '\0'),
      ConvidReply(1, 0, "gwhost1", "kuvgw01"),
      ConvidReply(2, 0, "a-much-longer-gateway-host", "kuvgw02"),
      ConvidReply(1, 236, "", ""),
      ConvidReply(2, 0, "h", "s", 1040, 7),  // 1034 + 7 bytes needed, 1040 there
      ConvidReply(1, 0, "h", "s", 300, 40),
  };
  std::string script;
  for (const std::string &r : replies) script += "x:" + Hex(r) + ",";
  Gateway gw({"--script", script}, "gwmon.py");
  Target(gw);
  unsigned char id[8] = {'A', 'B', 'C', 'D', '0', '1', '2', '3'};
  unsigned char local = 0;
  char host[64], service[16];
  // Every call sends command 47 with the argument and the id at record offsets 3 to 10; only the
  // first block is compared below.
  EXPECT_EQ(GwMonGetConvidInfo(5, id, &local, host, sizeof host, service, sizeof service), -1) << "297 bytes";
  ASSERT_EQ(GwMonGetConvidInfo(5, id, &local, host, sizeof host, service, sizeof service), 0);
  EXPECT_EQ(local, 1);
  EXPECT_STREQ(host, "gwhost1");
  EXPECT_STREQ(service, "kuvgw01");
  char small[8];
  memset(small, 'x', sizeof small);
  // A null local flag is accepted. The 6-byte host buffer gets 5 characters and the NUL, and
  // small[6] keeps its 'x'.
  ASSERT_EQ(GwMonGetConvidInfo(5, id, nullptr, small, 6, service, sizeof service), 0);
  EXPECT_STREQ(small, "a-muc") << "terminated within its buffer";
  EXPECT_EQ(small[6], 'x');
  EXPECT_STREQ(service, "kuvgw02");
  // A reply with an error returns that error, 236.
  EXPECT_EQ(GwMonGetConvidInfo(5, id, &local, host, sizeof host, service, sizeof service), 236);
  // Version 2 service at 1034 plus 7 bytes needs 1041, but only 1040 are there.
  EXPECT_EQ(GwMonGetConvidInfo(5, id, &local, host, sizeof host, service, sizeof service), -1) << "v2 service beyond";
  // Version 1 service at 266 plus 40 bytes needs 306, but only 300 are there.
  EXPECT_EQ(GwMonGetConvidInfo(5, id, &local, host, sizeof host, service, sizeof service), -1) << "v1 service beyond";
  Report r = Finish(gw);
  std::vector<Line> cmds = r.Of("cmd");
  ASSERT_EQ(cmds.size(), replies.size()) << r.text;
  std::vector<std::pair<int, int>> id_bytes;
  for (int i = 0; i < 8; i++) id_bytes.push_back({3 + i, id[i]});
  EXPECT_EQ(Hex(cmds[0].rest), Hex(Block(47, 5, id_bytes)));
}

TEST_F(GwMon, RegistrationQuestions) {
  // Type 14 asks GetNoRegPrgm and 16 asks CancelRegPrgm. The first 8 answer bytes are copied and
  // extra bytes are ignored, while a 6-byte answer leaves the counts all zero.
  for (auto [type, answer, want] : std::vector<std::tuple<int, std::string, std::string>>{
           {14, "0001fffe00030004", "0001fffe00030004"},
           {16, "000500020000000000", "0005000200000000"},
           {14, "000100020003", "0000000000000000"},
       }) {
    SCOPED_TRACE(answer);
    // Each answer needs its own gateway, and the client state must not carry over from the
    // previous one.
    Reset();
    Gateway gw({"--reg-answer", answer}, "gwmon.py");
    Target(gw);
    GW_NO_REGISTRATION counts;
    // Filling with 0x55 shows every byte the call writes; a byte left at 0x55 would show up in the
    // hex.
    memset(&counts, 0x55, sizeof counts);
    char tp[] = "MONTP";
    int rc = type == 14 ? GwMonGetNoRegPrgm(tp, &counts) : GwMonCancelRegPrgm(tp, &counts);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Hex(std::string((const char *)&counts, sizeof counts)), want);
    Report r = Finish(gw);
    EXPECT_EQ(r.code, 0) << r.text;
    // The gateway reports a separate connection of the asked type and the transaction program name
    // in its block, not a monitor command.
    EXPECT_NE(r.text.find("connect 0 " + std::to_string(type)), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("block 0 MONTP"), std::string::npos) << r.text;
  }
}

// Actions 1 to 19 and 1000 to 1011 have names; any other value, negative ones included, comes back
// as its decimal digits.
TEST(GwMonText, DumpActionNames) {
  struct {
    int action;
    const char *name;
  } cases[] = {{1, "DUMP_WPTBL"},         {2, "DUMP_GWTBL"},         {3, "DUMP_CONNTBL"},
               {4, "DUMP_SYSTBL"},        {5, "DUMP_RELINFO"},       {6, "DUMP_REGLOADTBL"},
               {7, "DUMP_NIBUFFER2"},     {8, "DUMP_PROGRAMS"},      {9, "DUMP_OWNIPADR"},
               {10, "DUMP_STATISTICS"},   {11, "DUMP_SWP"},          {12, "DUMP_CVID_TBL"},
               {13, "DUMP_STRUCTLN"},     {14, "DUMP_REGINFO"},      {15, "DUMP_SECINFO"},
               {16, "DUMP_ADM"},          {17, "DUMP_PRXYINFO"},     {18, "DUMP_TRUSTED_IPADR"},
               {19, "DUMP_ACL_FILE"},     {1000, "SET_NI_TIMEOUT"},  {1001, "GET_NI_TIMEOUT"},
               {1002, "SET_NICO_TIMEOUT"}, {1003, "GET_NICO_TIMEOUT"}, {1004, "GET_ADM"},
               {1005, "GET_PROFILE_VALUE"}, {1006, "FLUSH_LOGFILE"},  {1007, "SET_TRUSTED_IPADR"},
               {1008, "APP_TRUSTED_IPADR"}, {1009, "REG_COUNTER"},    {1010, "REG_CANCEL"},
               {1011, "SET_PROFILE_VALUE"}, {0, "0"},                {20, "20"},
               {1012, "1012"},            {-7, "-7"}};
  char buf[32];
  for (const auto &c : cases) EXPECT_STREQ(GwMonDumpText(c.action, buf, sizeof buf), c.name) << c.action;
  // A null buffer gives an empty string instead of writing.
  EXPECT_STREQ(GwMonDumpText(1, nullptr, 10), "");
  char tiny[5];
  // A 5-byte buffer takes four characters and the NUL.
  EXPECT_STREQ(GwMonDumpText(1005, tiny, sizeof tiny), "GET_");
}

}  // namespace
