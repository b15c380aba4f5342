// The connect exchange against the test gateway (tests/peers/gwconnect.py)
// on 127.0.0.1 and ::1: the request byte for byte, echo, short answers,
// refusals with error information, closed ports, silence and the block of
// the registration types.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/gw/gwxx.h"
#include "tests/peers/gwconnect.h"

namespace {

using gwpeer::Gateway;

// Outputs of one GwIConnect call. Both handles start at 123 so a test can see whether the call
// wrote them; they read -1 after a failed connect. zpc starts at -1 so that 0 and 1 both show a
// write.
struct Result {
  int rc;
  NI_HDL h1 = 123, h2 = 123;
  unsigned char hdr_version = 0, accept = 0, accept2 = 0;
  int zpc = -1;
  char code_page[4] = {};
};

// Always sends program "java" and no conversation id, so the expected request bytes in the tests
// below stay fixed. The defaults are a 5-second wait for the answer and a NORMAL_CLIENT request.
Result connect(const char *host, const std::string &service, int timeout_ms = 5000,
               unsigned char type = NORMAL_CLIENT, const char *own_host = "clienthost") {
  Result r;
  r.rc = GwIConnect(type, host, nullptr, service.c_str(), own_host, nullptr, "java", nullptr, &r.h1,
                    &r.h2, 0, &r.hdr_version, nullptr, &r.accept, &r.accept2, timeout_ms, &r.zpc, -1, nullptr,
                    r.code_page, -1);
  return r;
}

// Takes the hex text that follows "request " in the gateway's report, up to the line end. Returns
// an empty string when the report has no request, so a comparison with the expected bytes then
// fails visibly.
std::string request_of(const std::string &report) {
  size_t at = report.find("request ");
  if (at == std::string::npos) return "";
  return report.substr(at + 8, report.find('\n', at) - at - 8);
}

class GwConnectTest : public ::testing::Test {
 protected:
  // IPv6 on, for the connects from ::1.
  static void SetUpTestSuite() {
    // Set before NiInit. SetUpTestSuite runs once, so every test in the suite can connect from
    // ::1.
    setenv("KUV_IPv6_ACTIVE", "1", 1);
    ASSERT_EQ(NiInit(), 0);
  }
  static void TearDownTestSuite() { NiExit(); }
};

TEST_F(GwConnectTest, Version2RequestFromIPv4AndTheAnswersOutputs) {
  Gateway gw({"--accept", "0x14", "--hdr-version", "4"});
  ASSERT_FALSE(gw.Port().empty());
  Result r = connect("127.0.0.1", gw.Port());
  ASSERT_EQ(r.rc, 0);
  EXPECT_GE(r.h1, 0);
  EXPECT_EQ(r.h1, r.h2);
  EXPECT_EQ(r.hdr_version, 4);
  EXPECT_EQ(r.accept, 0x14);
  EXPECT_EQ(r.accept2, 0x07);
  EXPECT_EQ(r.zpc, 1);
  EXPECT_EQ(std::string(r.code_page, 4), "4103");
  GwCloseFptr(r.h1, -1);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_EQ(code, 0) << report;
  // The 64-byte version 2 request as hex. Byte 0 is version 2, byte 1 is the request type, and
  // bytes 2-5 hold 127.0.0.1. The program name is padded to 10 bytes. The own host is cut to 8
  // bytes ("clientho"), and the program is then padded to 8. The eight spaces sit where a
  // conversation id would go, since connect passes none.
  std::string want =
      "0203"
      "7f000001"
      "00000000"
      "6a617661202020202020"  // "java      "
      "31313030"              // "1100"
      "0000000000"
      "06"
      "636c69656e74686f"  // "clientho"
      "6a61766120202020"  // "java    "
      "2020202020202020"
      "06cbffff"
      "000000000000";
  EXPECT_EQ(request_of(report), want);
}

TEST_F(GwConnectTest, EchoFlagSendsTheAnswerBack) {
  Gateway gw({"--echo"});
  Result r = connect("127.0.0.1", gw.Port());
  ASSERT_EQ(r.rc, 0);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_EQ(code, 0) << report;
  EXPECT_NE(report.find("echo ok"), std::string::npos) << report;
  GwCloseFptr(r.h1, -1);
}

// Shorter than the request: a 64-byte one from 127.0.0.1, a 136-byte one from ::1.
TEST_F(GwConnectTest, ShortAnswerIsRefusedAndClosed) {
  // Each answer length is below the request size for that address family (50 < 64, 100 < 136).
  // connect must return INVALID_LEN, reset both handles and close the socket.
  struct Case {
    const char *host, *answer_len;
  } cases[] = {{"127.0.0.1", "50"}, {"::1", "100"}};
  for (const Case &c : cases) {
    Gateway gw({"--host", c.host, "--answer-len", c.answer_len});
    Result r = connect(c.host, gw.Port());
    EXPECT_EQ(r.rc, INVALID_LEN) << c.host;
    EXPECT_EQ(r.h1, -1);
    EXPECT_EQ(r.h2, -1);
    int code = -1;
    std::string report = gw.Finish(&code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_NE(report.find("closed"), std::string::npos) << report;
  }
}

// The thread's error information in network form.
std::string own_info() {
  // Serialises the thread's current error record into a 2000-byte buffer, then trims it to the
  // length ErrCpIntToNet reports.
  std::string out(2000, '\0');
  unsigned int len = 0;
  EXPECT_EQ(ErrCpIntToNet(out.data(), &len, (int)out.size()), 0);
  out.resize(len);
  return out;
}

std::string hex(const std::string &bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

TEST_F(GwConnectTest, RefusalGivesTheGatewaysCodeAndErrorInformation) {
  // Builds the gateway's error information by setting it locally and serialising it. Clearing it
  // afterwards means the later equality can only hold if GwIConnect took the record from the
  // answer.
  ErrSet("GATEWAY", 3, "gwr3", 77, "partner not reached", 665, "service %s", "kuvgw42");
  std::string gw_info = own_info();
  // Kept to 500 bytes or less; test_gwxx shows that larger information is not taken over.
  ASSERT_LE(gw_info.size(), 500u);
  ErrClear();
  Gateway gw({"--rc", "665", "--einfo-hex", hex(gw_info), "--einfo-len", std::to_string(gw_info.size())});
  Result r = connect("127.0.0.1", gw.Port());
  EXPECT_EQ(r.rc, 665);
  EXPECT_EQ(r.h1, -1);
  EXPECT_EQ(own_info(), gw_info);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_EQ(code, 0) << report;
  EXPECT_NE(report.find("closed"), std::string::npos) << report;
}

TEST_F(GwConnectTest, ConnectFailuresAndSilence) {
  // Gets a loopback port nobody listens on: bind to an ephemeral port, read back its number, then
  // close the socket.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, (sockaddr *)&a, len), 0);
  getsockname(fd, (sockaddr *)&a, &len);
  std::string closed_port = std::to_string(ntohs(a.sin_port));
  close(fd);  // bound once, nobody listens now
  Result r = connect("127.0.0.1", closed_port);
  EXPECT_EQ(r.rc, GW_CONNECT_FAILED);
  EXPECT_EQ(r.h1, -1);
  r = connect("127.0.0.1", "no-such-gateway-service");
  EXPECT_EQ(r.rc, GW_SERVICE_UNKNOWN);
  // An empty host name fails name lookup before any connect is tried.
  r = connect("", "3300");
  EXPECT_EQ(r.rc, GW_HOST_UNKNOWN);

  Gateway gw({"--scenario", "silent"});
  // A gateway that never answers, with a 500 ms wait. The read times out, and the error record
  // names the read call, this module and the NIETIMEOUT code.
  r = connect("127.0.0.1", gw.Port(), 500);
  EXPECT_EQ(r.rc, NI_READ_FAILED);
  EXPECT_EQ(r.h1, -1);
  EXPECT_EQ(r.h2, -1);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "timeout 500 msecs");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "GwRead");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_MODULE), "krn/si/gw/gwxx");
  EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), NIETIMEOUT);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_EQ(code, 0) << report;
}

}  // namespace

namespace {

TEST_F(GwConnectTest, GatewayCheckWritesType1AndReadsNothing) {
  Gateway gw({"--scenario", "check"});
  // GwCheck2 only writes the request. It is version 3, type 1, followed by 134 zero bytes, 136
  // bytes in all (268 hex digits).
  EXPECT_EQ(GwCheck2("127.0.0.1", gw.Port().c_str(), 5000), 0);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_EQ(code, 0) << report;
  EXPECT_EQ(request_of(report), "0301" + std::string(268, '0'));
}

TEST_F(GwConnectTest, InformationQuery) {
  struct Case {
    const char *len;
    int rc;
  } cases[] = {{"136", 0}, {"64", 0}, {"100", GW_WRONG_SERVER}};
  for (const Case &c : cases) {
    Gateway gw({"--scenario", "info", "--answer-len", c.len, "--counts", "258,7"});
    GW_INFO info;
    memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(GwInfo("127.0.0.1", gw.Port().c_str(), &info), c.rc) << c.len;
    if (c.rc == 0) {
      // The counts 258 and 7 arrive as two big-endian 16-bit values: 0x0102 and 0x0007.
      EXPECT_EQ(memcmp(info.counts, "\x01\x02\x00\x07", 4), 0) << c.len;
    }
    int code = -1;
    std::string report = gw.Finish(&code);
    EXPECT_EQ(code, 0) << report;
  }
}

}  // namespace

namespace {

TEST_F(GwConnectTest, Version3RequestFromIPv6) {
  Gateway gw({"--host", "::1"});
  ASSERT_FALSE(gw.Port().empty());
  Result r = connect("::1", gw.Port());
  ASSERT_EQ(r.rc, 0);
  GwCloseFptr(r.h1, -1);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_EQ(code, 0) << report;  // the gateway checked every byte, the address at 58-73 too
  std::string req = request_of(report);
  ASSERT_EQ(req.size(), 272u) << report;
  // Version 3, request type 3, then four zero bytes where the IPv4 address would be.
  EXPECT_EQ(req.substr(0, 12), "030300000000");
  // Hex offset 116 is byte 58, the start of the 16-byte node address: here ::1.
  EXPECT_EQ(req.substr(116, 32), "00000000000000000000000000000001");
}

TEST_F(GwConnectTest, RegistrationTypesSendTheHostAndProgramBlock) {
  Gateway gw({"--type", "11"});
  Result r = connect("127.0.0.1", gw.Port(), 5000, REGISTER_TP);
  ASSERT_EQ(r.rc, 0);
  GwCloseFptr(r.h1, -1);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_EQ(code, 0) << report;
  std::string want = "636c69656e74686f7374";  // "clienthost"
  // After the 10 bytes of the own host come 118 spaces, padding the host field to 128 bytes,
  // followed by the program name.
  for (int i = 10; i < 128; i++) want += "20";
  want += "6a617661";  // "java"
  size_t at = report.find("block ");
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_EQ(report.substr(at + 6, report.find('\n', at) - at - 6), want);
}

}  // namespace

namespace {

// A time-out of 0 connects without waiting: whether the exchange fails at
// once or on the pending connect, the gateway sees the close.
TEST_F(GwConnectTest, NoWaitConnectLeavesNoConnectionOpen) {
  Gateway gw({"--scenario", "silent", "--idle", "5"});
  Result r = connect("127.0.0.1", gw.Port(), 0);
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.h1, -1);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_TRUE(report.find("closed") != std::string::npos || report.find("no request") != std::string::npos)
      << report;

  // The gateway check alike.
  Gateway check({"--scenario", "check", "--idle", "5"});
  // The return value is not checked, because only the gateway's view of the close matters here.
  GwCheck2("127.0.0.1", check.Port().c_str(), 0);
  report = check.Finish(&code);
  EXPECT_TRUE(report.find("closed") != std::string::npos || report.find("no request") != std::string::npos)
      << report;
}

}  // namespace
