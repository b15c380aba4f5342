// Starting and ending conversations against the test gateway: the INIT
// request byte for byte, ids the gateway hands out twice, allocation with
// time-outs, pings, refusals and closes, the attribute requests, the end
// with error information for the partner, and what fails before any
// connection is made (also another user's side information).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"
#include "krn/si/cpic/cpicside.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/gw/gwxx.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "tests/peers/gwconnect.h"
#include "tests/support/bytes.h"
#include "tests/support/child.h"

namespace {

// Turns each byte into two lowercase hex digits, high nibble first, so the bytes 0x01 0x75 give
// "0175"; the tests use it to compare binary fields and to pass encoded error information to the
// gateway on its command line.
std::string Hex(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reads the four bytes at offset at as one big-endian number, the form the gateway messages use
// for their numeric fields.
uint32_t Be32(const std::string &m, size_t at) { return kuvtest::GetBe32(m, at); }

using gwpeer::Parse;
using gwpeer::Report;

using CpicStart = CpicGatewayFixture;

// One whole conversation is run: INIT, attribute sets, allocate, sync, extract TP name, and an end
// carrying error data. Then every message the gateway recorded is checked in order at fixed
// offsets. The codepage 4103 and TP name kuvdp01 given to the gateway come back as
// partner_codepage and as the extracted TP name.
TEST_F(CpicStart, InitAttributesAllocateAndEndByteForByte) {
  gwpeer::Gateway gw({"--scenario", "conv", "--codepage", "4103", "--tp-name", "kuvdp01"});
  ASSERT_FALSE(gw.Port().empty());
  char id[8];
  // The id is eight bytes with no terminator, which is why it is compared as std::string(id, 8).
  ASSERT_EQ(Init(gw.Port(), id), CM_OK) << ErrPr();
  EXPECT_EQ(std::string(id, 8), "GW000001");
  CONV_PROTO *c = STISearchConv(id, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->streaming, 1);
  EXPECT_EQ(c->conn_idx, 1);

  // A length of 129 is one past what is accepted and is refused; 128 is accepted, so the limit
  // sits exactly between them.
  uint32_t len = 129;
  std::string lu(129, 'L');
  EXPECT_EQ(STSPLN(id, lu.c_str(), &len, nullptr), CM_PARAMETER_ERROR);
  len = 128;
  EXPECT_EQ(STSPLN(id, lu.c_str(), &len, nullptr), CM_OK);
  // Only the length 4 goes into the length field; message m[2] shows that the header and trailer
  // still hold characters beyond it.
  uint32_t tplen = 4;
  EXPECT_EQ(STSTPN(id, "TPNAME0123", &tplen, nullptr), CM_OK);
  // Security type 2 is accepted and 3 refused; for STSRT, 1 is accepted and 2 refused.
  int32_t type = 2;
  EXPECT_EQ(STSCST(id, &type, nullptr), CM_OK);
  type = 3;
  EXPECT_EQ(STSCST(id, &type, nullptr), CM_PARAMETER_ERROR);
  type = 1;
  EXPECT_EQ(STSRT(id, &type, nullptr), CM_OK);
  type = 2;
  EXPECT_EQ(STSRT(id, &type, nullptr), CM_PARAMETER_ERROR);
  int rc = -1;
  // STALLC reports its result twice, as the return value and through rc, and both must be CM_OK.
  EXPECT_EQ(STALLC(id, &rc), CM_OK);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(c->established, 1);
  EXPECT_EQ(std::string(c->partner_codepage, 4), "4103");
  EXPECT_EQ(STSYNC(id, nullptr), CM_OK);
  char tp[CPIC_TP_NAME_LEN] = {};
  int32_t tp_len = -1;
  EXPECT_EQ(STETPN(id, tp, &tp_len, nullptr), CM_OK);
  EXPECT_EQ(std::string(tp, (size_t)tp_len), "kuvdp01");
  // With the error record cleared, the end carries no error information: the deallocate below
  // stays 80 bytes and byte 30 lacks WITH_ERR_INFO.
  ErrClear();
  // The two numbers land in the deallocate header in swapped order: 17 at offset 32 and 748 at
  // offset 36.
  EXPECT_EQ(KUV_CMSENDERRINFO(id, 748, 17, nullptr), CM_OK);
  // Ending removes the conversation from the search and puts cpic_curr_conv back to start_conv_.
  EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
  EXPECT_EQ(cpic_curr_conv, start_conv_);

  // msgs[0] holds the messages of the gateway's first connection and closed lists the connections
  // that were closed.
  Report r = Parse(gw);
  ASSERT_EQ(r.code, 0) << r.text;
  const std::vector<std::string> &m = r.msgs[0];
  // The eight messages are INIT, SPLN, STPN, security type, ALLOCATE, SYNC, EXTRACT_TP_NAME and
  // DEALLOCATE; STSRT and the refused calls add none.
  ASSERT_EQ(m.size(), 8u) << r.text;

  const std::string &init = m[0];
  // INIT is an 80-byte header plus a trailer whose length sits at offset 26: 0x0175 = 373, and 80
  // + 373 = 453.
  ASSERT_EQ(init.size(), 453u);
  EXPECT_EQ(init[0], 6);
  EXPECT_EQ(init[1], 1);
  EXPECT_EQ(init[2], 2);
  EXPECT_EQ(Hex(init.substr(26, 2)), "0175");
  EXPECT_EQ((unsigned char)init[30], 0x05);
  // The header holds 8-byte fields padded with spaces: conversation id (still blank), destination,
  // LU, and TP name.
  EXPECT_EQ(init.substr(40, 8), "        ");
  EXPECT_EQ(init.substr(48, 8), "QUM     ");
  EXPECT_EQ(init.substr(56, 8), "apphost ");
  EXPECT_EQ(init.substr(64, 8), "kuvdp01 ");
  EXPECT_EQ(init[72], 'I');
  EXPECT_EQ(init[73], 1);
  // Bytes 78–79 hold the connection index; INIT has none yet, while later messages carry 0001
  // (conn_idx 1).
  EXPECT_EQ(Hex(init.substr(78, 2)), "ffff");
  EXPECT_EQ(init[10] & WITH_LONG_LU_NAME, WITH_LONG_LU_NAME);
  EXPECT_EQ(init[16] & GW_EXTENDED_INIT_OPTIONS, GW_EXTENDED_INIT_OPTIONS);
  // Offsets from here on are relative to the trailer, which starts after the 80-byte header.
  const std::string tr = init.substr(80);
  EXPECT_EQ(tr[32], 1);  // streaming asked for
  EXPECT_EQ(Be32(tr, 78), 0xFFFFFFFEu);  // time-out not given
  EXPECT_EQ(tr[86], 2);
  // The trailer has room for the full names: 128 bytes for the LU and 64 for the TP, each padded
  // with spaces.
  EXPECT_EQ(tr.substr(105, 128), "apphost" + std::string(121, ' '));
  EXPECT_EQ(tr.substr(309, 64), "kuvdp01" + std::string(57, ' '));
  EXPECT_EQ(tr.substr(0, 32), "QUM" + std::string(29, ' '));  // the gateway takes RFC destinations

  const std::string &spln = m[1];
  // The header length 0x0090 = 144 gives 80 + 144 = 224 bytes. The header keeps the first eight
  // characters and the length 128 at 56, and bytes 80–207 hold the full name followed by 16 zero
  // bytes.
  ASSERT_EQ(spln.size(), 224u);
  EXPECT_EQ(spln[1], SET_PARTNER_LU_NAME);
  EXPECT_EQ(Hex(spln.substr(26, 2)), "0090");
  EXPECT_EQ(spln.substr(48, 8), "LLLLLLLL");
  EXPECT_EQ(Be32(spln, 56), 128u);
  EXPECT_EQ(spln.substr(80, 128), std::string(128, 'L'));
  EXPECT_EQ(spln.substr(208), std::string(16, '\0'));
  EXPECT_EQ(spln.substr(40, 8), "GW000001");
  EXPECT_EQ(Hex(spln.substr(78, 2)), "0001");

  const std::string &stpn = m[2];
  ASSERT_EQ(stpn.size(), 144u);
  EXPECT_EQ(stpn.substr(48, 8), "TPNAME01");
  EXPECT_EQ(Be32(stpn, 56), 4u);
  EXPECT_EQ(stpn.substr(80, 10), "TPNAME0123");

  EXPECT_EQ(m[3].size(), 80u);
  EXPECT_EQ(m[3][1], SET_SECURITY_TYPE);
  EXPECT_EQ(Be32(m[3], 48), 2u);
  // The allocate and the sync are plain 80-byte headers, both marked SYNC_CPIC_FUNCTION at byte
  // 30.
  for (int i : {4, 5}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m[i].size(), 80u);
    EXPECT_EQ(m[i][30], SYNC_CPIC_FUNCTION);
  }
  EXPECT_EQ(m[4][1], ALLOCATE);
  EXPECT_EQ((unsigned char)m[5][1], KUV_SYNC);
  EXPECT_EQ(m[6][1], EXTRACT_TP_NAME);
  const std::string &deal = m[7];
  ASSERT_EQ(deal.size(), 80u);
  EXPECT_EQ(deal[1], DEALLOCATE);
  EXPECT_EQ(deal[2], 3);
  EXPECT_EQ(deal[30], SYNC_CPIC_FUNCTION);
  EXPECT_EQ(Be32(deal, 32), 17u);
  EXPECT_EQ(Be32(deal, 36), 748u);
  EXPECT_EQ(deal.substr(40, 8), "GW000001");
  EXPECT_EQ(Hex(deal.substr(76, 4)), "ffffffff");
  // Only connection 0 was opened, and ending the conversation closed it.
  EXPECT_EQ(r.closed, std::vector<int>{0});
}

// The partner LU name goes by the given length: in the header its first
// eight characters with zero bytes behind them, in the trailer the whole of
// it; the gateway checks every byte.
TEST_F(CpicStart, PartnerLuNameByItsLengthZeroPadded) {
  gwpeer::Gateway gw({"--scenario", "conv"});
  char id[8];
  ASSERT_EQ(Init(gw.Port(), id), CM_OK) << ErrPr();
  struct Case {
    const char *text;
    uint32_t length;
    const char *sent;
  } cases[] = {{"h", 1, "h"},           {"apphost", 7, "apphost"},          {"apphost1", 8, "apphost1"},
               {"apphost", 3, "app"},   {"apphost.example", 15, "apphost.example"}, {"", 0, ""}};
  // Each case goes out with its own length. The gateway reports "luname 0 <sent>", so "apphost"
  // sent with length 3 must appear as "app" and length 0 as an empty name.
  for (const Case &k : cases) {
    uint32_t len = k.length;
    EXPECT_EQ(STSPLN(id, k.text, &len, nullptr), CM_OK) << k.text;
  }
  // Deleting without an allocate ends the conversation, and that lets the gateway finish its
  // report.
  EXPECT_EQ(KUV_CMDELETE(id, nullptr), CM_OK);
  Report r = Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  for (const Case &k : cases) EXPECT_TRUE(r.Has(std::string("luname 0 ") + k.sent)) << k.sent << "\n" << r.text;
}

// The gateway gives out GW000001 on both connections. The second conversation gets another local
// id, while gw_conv_id and the messages it sends keep the gateway's id, and the trace records the
// duplicate.
TEST_F(CpicStart, SameGatewayIdTwiceGivesAnotherLocalId) {
  gwpeer::Gateway gw({"--scenario", "conv", "--conns", "2", "--conv-ids", "GW000001,GW000001"});
  char a[8], b[8];
  ASSERT_EQ(Init(gw.Port(), a), CM_OK) << ErrPr();
  ASSERT_EQ(Init(gw.Port(), b), CM_OK) << ErrPr();
  EXPECT_EQ(std::string(a, 8), "GW000001");
  EXPECT_NE(std::string(b, 8), "GW000001");
  CONV_PROTO *second = STISearchConv(b, 0, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second->gw_conv_id, 8), "GW000001");
  EXPECT_EQ(STALLC(b, nullptr), CM_OK);
  EXPECT_NE(Trace().find("found duplicate conversation id"), std::string::npos);
  EXPECT_EQ(KUV_CMDELETE(a, nullptr), CM_OK);
  EXPECT_EQ(KUV_CMDELETE(b, nullptr), CM_OK);
  Report r = Parse(gw);
  ASSERT_EQ(r.code, 0) << r.text;
  // The second connection saw INIT and ALLOCATE, and the allocate carries the gateway id together
  // with connection index 0002.
  ASSERT_EQ(r.msgs[1].size(), 2u);
  EXPECT_EQ(r.msgs[1][1][1], ALLOCATE);
  EXPECT_EQ(r.msgs[1][1].substr(40, 8), "GW000001");
  EXPECT_EQ(Hex(r.msgs[1][1].substr(78, 2)), "0002");
}

// The answer comes 1500 ms late against a 1000 ms time-out, so the first STALLC asks for a retry.
// Other calls are refused meanwhile. The repeat takes the late answer without sending a second
// ALLOCATE.
TEST_F(CpicStart, AllocateTimeOutThenRepeatCompletesWithoutResending) {
  gwpeer::Gateway gw({"--scenario", "conv", "--alloc", "delay:1500"});
  char id[8];
  ASSERT_EQ(Init(gw.Port(), id), CM_OK) << ErrPr();
  ASSERT_EQ(KUV_CMTIMEOUT2(id, 1000, nullptr), CM_OK);
  EXPECT_EQ(STALLC(id, nullptr), CM_KUV_TIMEOUT_RETRY);
  // Only the interrupted call may come next (or the end).
  uint32_t len = 4;
  EXPECT_EQ(STSPLN(id, "host", &len, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
  // With -1 the repeated STALLC waits for the delayed answer instead of timing out again.
  ASSERT_EQ(KUV_CMTIMEOUT2(id, -1, nullptr), CM_OK);
  EXPECT_EQ(STALLC(id, nullptr), CM_OK);
  EXPECT_EQ(KUV_CMDELETE(id, nullptr), CM_OK);
  Report r = Parse(gw);
  ASSERT_EQ(r.code, 0) << r.text;
  ASSERT_EQ(r.msgs[0].size(), 2u) << r.text;  // INIT and one ALLOCATE
  EXPECT_EQ(r.msgs[0][1][1], ALLOCATE);
}

TEST_F(CpicStart, PingsDuringAllocateDoNotExtendTheTimeOut) {
  gwpeer::Gateway gw({"--scenario", "conv", "--alloc", "delay:4000", "--ping-ms", "100"});
  char id[8];
  ASSERT_EQ(Init(gw.Port(), id), CM_OK) << ErrPr();
  ASSERT_EQ(KUV_CMTIMEOUT2(id, 1000, nullptr), CM_OK);
  // Were the deadline extended by each ping, the answer after 4 s would
  // end the wait with 0.
  EXPECT_EQ(STALLC(id, nullptr), CM_KUV_TIMEOUT_RETRY);
  EXPECT_NE(Trace().find("ping received"), std::string::npos);
  // Only the interrupted call or a deallocation may follow: end it locally.
  CONV_PROTO *c = STISearchConv(id, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(STIDEAL(c), 0);
  EXPECT_EQ(cpic_curr_conv, start_conv_);
  Report r = Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
}

// The error record is set, encoded to network form and cleared again; its hex is what the refusing
// gateway sends back. After the refusal the conversation is gone, and the record is the gateway's
// again: component GATEWAY, rc 457.
TEST_F(CpicStart, RefusedAllocateEndsTheConversationWithTheGatewaysError) {
  ErrSet("GATEWAY", 1, "gwr3", 77, "partner program not started", 457, "");
  char net[1000];
  unsigned n = 0;
  ASSERT_EQ(ErrCpIntToNet(net, &n, sizeof net), 0);
  ErrClear();
  gwpeer::Gateway gw({"--scenario", "conv", "--alloc", "refuse", "--einfo-hex", Hex(std::string(net, n))});
  char id[8];
  ASSERT_EQ(Init(gw.Port(), id), CM_OK) << ErrPr();
  EXPECT_EQ(STALLC(id, nullptr), CM_ALLOCATE_FAILURE_NO_RETRY);
  EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
  EXPECT_EQ(cpic_curr_conv, start_conv_);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "GATEWAY");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "457");
  Report r = Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(r.closed, std::vector<int>{0});
}

// Whether the gateway closes with FIN or with a reset, the allocate fails with
// CM_PRODUCT_SPECIFIC_ERROR and the conversation is removed.
TEST_F(CpicStart, CloseAtAllocateEndsTheConversation) {
  for (const char *how : {"fin", "reset"}) {
    SCOPED_TRACE(how);
    gwpeer::Gateway gw({"--scenario", "conv", "--alloc", how});
    char id[8];
    ASSERT_EQ(Init(gw.Port(), id), CM_OK) << ErrPr();
    EXPECT_EQ(STALLC(id, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    EXPECT_EQ(cpic_curr_conv, start_conv_);
    Report r = Parse(gw);
    EXPECT_EQ(r.code, 0) << r.text;
  }
}

TEST_F(CpicStart, ErrorInformationGoesToThePartnerAndStaysTheCallers) {
  gwpeer::Gateway gw({"--scenario", "conv"});
  char id[8];
  ASSERT_EQ(Init(gw.Port(), id), CM_OK) << ErrPr();
  ErrSet("ZPC", 1, "zpcxx", 12, "token refused", 766, "");
  // The caller's record survives the send with its component, and only its location reads "CPIC
  // (TCP/IP)".
  EXPECT_EQ(KUV_CMSENDERRINFO(id, C_ZPC_ERROR, 6, nullptr), CM_OK);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "ZPC");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_LOCATION), "CPIC (TCP/IP)");
  Report r = Parse(gw);
  ASSERT_EQ(r.code, 0) << r.text;
  ASSERT_EQ(r.msgs[0].size(), 2u);
  const std::string &m = r.msgs[0][1];
  ASSERT_GT(m.size(), 80u);
  // Bytes 8–9 give, big-endian, the length n of the encoded error information that follows the
  // 80-byte header.
  unsigned n = (unsigned char)m[8] << 8 | (unsigned char)m[9];
  EXPECT_EQ(m.size(), 80u + n);
  EXPECT_EQ(m[30], SYNC_CPIC_FUNCTION | WITH_ERR_INFO);
  EXPECT_EQ(Be32(m, 32), 6u);
  EXPECT_EQ(Be32(m, 36), (uint32_t)C_ZPC_ERROR);
  // The partner reads it as error information, from this host.
  ASSERT_EQ(ErrCpNetToInt(m.data() + 80, n), 0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "ZPC");
  EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_LOCATION)), std::string("CPIC (TCP/IP) on host ") + my_hostname);
}

TEST_F(CpicStart, FailuresBeforeAnyConnection) {
  gwpeer::Gateway gw({"--scenario", "conv", "--idle", "3"});
  // A data block with marker, mode and role set asks for Zpc, which must fail with
  // C_ZPC_NOT_AVAILABLE.
  unsigned char zpc[CPIC_ZPC_DATA_LEN] = {};
  zpc[CPIC_ZPC_MARKER] = 1;
  zpc[CPIC_ZPC_MODE] = 1;
  zpc[CPIC_ZPC_ROLE] = 1;
  CPIC_INIT_OPT bad;
  // Default options with only start_type changed to 5, which is refused as an illegal parameter.
  KUV_INIT_OPTIONS(&bad);
  bad.start_type = 5;
  const std::string port = gw.Port();
  struct Case {
    const char *what;
    const char *dest, *lu, *tp;
    char protocol;
    const unsigned char *zpc;
    CPIC_INIT_OPT *opt;
    int rc;
    int error;
  } cases[] = {
      {"Zpc asked for", "QUM", "apphost", "kuvdp01", 'I', zpc, nullptr, CM_PRODUCT_SPECIFIC_ERROR,
       C_ZPC_NOT_AVAILABLE},
      {"start type 5", "QUM", "apphost", "kuvdp01", 'I', nullptr, &bad, CM_PARAMETER_ERROR, C_ILLEGAL_PARAMETER2},
      {"protocol letter", "QUM", "apphost", "kuvdp01", 'X', nullptr, nullptr, CM_PARAMETER_ERROR,
       C_ILLEGAL_PARAMETER2},
      {"no destination for LU and TP", "", nullptr, nullptr, 'I', nullptr, nullptr, C_NO_SYMDEST, C_NO_SYMDEST},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    char id[8];
    int rc = -1;
    // Each case must fail in the same way in the return value and in rc, set the expected error
    // number, and leave cpic_curr_conv unchanged.
    EXPECT_EQ(KUV_STINIT4(id, k.dest, k.lu, k.tp, "127.0.0.1", port.c_str(), k.protocol, -1, k.zpc, k.opt, &rc),
              k.rc);
    EXPECT_EQ(rc, k.rc);
    EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), k.error);
    EXPECT_EQ(cpic_curr_conv, start_conv_);
  }
  // Without side information and without defaults nothing names the gateway.
  char id[8];
  int rc = -1;
  EXPECT_EQ(STINIT(id, "NOWHERE", &rc), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), C_NO_SIDE_INFO);
  EXPECT_EQ(cpic_curr_conv, start_conv_);
  // No case ever connected: the gateway, idle for 3, reports "no connection".
  Report r = Parse(gw);
  EXPECT_NE(r.text.find("no connection"), std::string::npos) << r.text;
}

// A 0666 "sideinfo" of uid 65534 in a shared working directory names a
// listener of the test as gateway: STINIT fails as without side information,
// says why, and nothing connects to the listener. In a child with a bound:
// with the file used, STINIT waited for the listener's answer.
TEST_F(CpicStart, SideInfoOfAnotherUserSendsNothingAnywhere) {
  // Only root can chown the file to uid 65534.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of uid 65534";
  // The listener is bound to loopback with port 0, and getsockname then gives the port the system
  // chose, which is written into the file as GWSERV.
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen), 0);
  std::string shared = dir_ + "/shared", file = shared + "/sideinfo";
  // Mode 01777 makes the directory world-writable with the sticky bit set.
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "DEST=ATTACK\nGWHOST=127.0.0.1\nGWSERV=%d\nPROTOCOL=I\nLU=apphost\nTP=kuvdp01\n", ntohs(a.sin_port));
  fclose(f);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  // Clearing SIDE_INFO and resetting the side information state makes STINIT look for a fresh
  // sideinfo, the one in the working directory.
  unsetenv("SIDE_INFO");
  STISideInfoReset();
  // The child exits with 0 only when STINIT is refused with C_NO_SIDE_INFO, with 1 otherwise and
  // with 9 if chdir fails; it prints the error text for the check below.
  kuvtest::ChildResult c = kuvtest::RunInChild(
      [&] {
        if (chdir(shared.c_str()) != 0) return 9;
        char id[8];
        int rc = -1;
        int r = STINIT(id, "ATTACK", &rc);
        printf("rc %d, error \"%s\"\n", r, ErrGetFld(ERR_FLD_ERROR));
        return r == CM_PRODUCT_SPECIFIC_ERROR && atoi(ErrGetFld(ERR_FLD_RC)) == C_NO_SIDE_INFO ? 0 : 1;
      },
      5);
  EXPECT_EQ(c.code, 0) << c.output;
  EXPECT_NE(c.output.find("error \"side information file sideinfo refused: owned by another user\""),
            std::string::npos)
      << c.output;
  // A zero poll time-out checks for a pending connection without waiting, and 0 means nothing
  // reached the listener.
  pollfd p{ls, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a connect reached the listener";
  close(ls);
}

TEST_F(CpicStart, ArgumentsOfTheAttributeCalls) {
  // A null id and an unknown id are both parameter errors; the unknown one also sets rc 473 in the
  // error record.
  EXPECT_EQ(STALLC(nullptr, nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(STALLC("NOSUCHID", nullptr), CM_PARAMETER_ERROR);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "473");
  gwpeer::Gateway gw({"--scenario", "conv"});
  char id[8];
  ASSERT_EQ(Init(gw.Port(), id), CM_OK) << ErrPr();
  // Limits by example: a 9-byte password is refused and 8 accepted, a 13-byte user id refused and
  // 12 accepted, conversation type 2 refused and 1 accepted.
  uint32_t len = 9;
  EXPECT_EQ(STSCSP(id, "password1", &len, nullptr), CM_PARAMETER_ERROR);
  len = 13;
  EXPECT_EQ(STSCSU(id, "user_id_13ch", &len, nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(STSTPN(id, nullptr, &len, nullptr), CM_PARAMETER_ERROR);
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("tpname"), std::string::npos);
  int32_t type = 2;
  EXPECT_EQ(STSCT(id, &type, nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(STETPN(id, nullptr, nullptr, nullptr), CM_PARAMETER_ERROR);
  len = 8;
  EXPECT_EQ(STSCSP(id, "secret12", &len, nullptr), CM_OK);
  len = 12;
  EXPECT_EQ(STSCSU(id, "user_id_12ch", &len, nullptr), CM_OK);
  type = 1;
  EXPECT_EQ(STSCT(id, &type, nullptr), CM_OK);
  // The password is not left behind in the conversation's buffer.
  CONV_PROTO *c = STISearchConv(id, 0, 0);
  ASSERT_NE(c, nullptr);
  // The whole msg_buf is searched, not just its start.
  EXPECT_EQ(std::string(c->msg_buf, CPIC_MSG_BUF_LEN).find("secret12"), std::string::npos);
  EXPECT_EQ(KUV_CMDELETE(id, nullptr), CM_OK);
  Report r = Parse(gw);
  ASSERT_EQ(r.code, 0) << r.text;
  const std::vector<std::string> &m = r.msgs[0];
  // Only the three accepted calls sent messages: the password with its length at 56, and the user
  // id at 48 with its length at 60.
  ASSERT_EQ(m.size(), 4u) << r.text;  // INIT and the three accepted ones
  EXPECT_EQ(m[1][1], SET_SECURITY_PASSWORD);
  EXPECT_EQ(m[1].substr(48, 8), "secret12");
  EXPECT_EQ(Be32(m[1], 56), 8u);
  EXPECT_EQ(m[2][1], SET_SECURITY_USER_ID);
  EXPECT_EQ(m[2].substr(48, 12), "user_id_12ch");
  EXPECT_EQ(Be32(m[2], 60), 12u);
  EXPECT_EQ(m[3][1], SET_CONVERSATION_TYPE);
  EXPECT_EQ(Be32(m[3], 48), 1u);
}

// STIRouteInLu splits a route given as LU. On success the LU becomes the last host, host gets the
// route prefix, and TP comes from /S/ or stays as given. The service follows from the TP, as
// kuvdp01 → kuvgw01, or is the number itself (3300).
TEST(CpicRoute, RouteStringsInTheLu) {
  struct Case {
    const char *lu, *tp;
    int rc;
    const char *want_lu, *want_tp, *want_host, *want_serv;
  } cases[] = {
      {"/H/router/S/kuvdp00", "x", 0, "router", "kuvdp00", "/H/router", "kuvgw00"},
      {"/H/router/H/apphost", "kuvdp01", 0, "apphost", "kuvdp01", "/H/router/H/apphost", "kuvgw01"},
      {"/H/r1/H/r2/S/3300", "x", 0, "r2", "3300", "/H/r1/H/r2", "3300"},
      {"/H/router/H/apphost", "kuvdp", -1, nullptr, nullptr, nullptr, nullptr},  // TP too short
      {"/H/router/X/apphost", "kuvdp01", -1, nullptr, nullptr, nullptr, nullptr},
      {"/S/kuvdp00", "x", -1, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.lu);
    // host and serv are prefilled with "h" and "s" so a failed call can be shown to leave all four
    // buffers untouched.
    char lu[CPIC_ROUTE_WORK_LEN], tp[CPIC_ROUTE_WORK_LEN], host[CPIC_GW_HOST_LEN + 1] = "h",
                                                               serv[CPIC_GW_SERV_LEN + 1] = "s";
    snprintf(lu, sizeof lu, "%s", k.lu);
    snprintf(tp, sizeof tp, "%s", k.tp);
    ASSERT_EQ(STIRouteInLu("test", lu, tp, host, serv), k.rc);
    if (k.rc != 0) {
      EXPECT_STREQ(lu, k.lu);
      EXPECT_STREQ(tp, k.tp);
      EXPECT_STREQ(host, "h");
      EXPECT_STREQ(serv, "s");
      continue;
    }
    EXPECT_STREQ(lu, k.want_lu);
    EXPECT_STREQ(tp, k.want_tp);
    EXPECT_STREQ(host, k.want_host);
    EXPECT_STREQ(serv, k.want_serv);
  }
}

TEST_F(CpicStart, UnregisteringWithoutRegistrations) {
  // With nothing registered, KUV_CMUNREGTP3 returns CM_UNSUCCESSFUL.
  EXPECT_EQ(KUV_CMUNREGTP3(5, nullptr), CM_UNSUCCESSFUL);
  // A socket that belongs to no NI handle is refused; one that does but
  // names no registration is nothing to do.
  EXPECT_EQ(KUV_CMUNREGTP(987654, nullptr), CM_PARAMETER_ERROR);
  gwpeer::Gateway gw({"--scenario", "conv"});
  char id[8];
  ASSERT_EQ(Init(gw.Port(), id), CM_OK) << ErrPr();
  int sock = -1;
  // KUV_CMHANDLE gives the socket of a real NI handle, whose unregistering succeeds and leaves the
  // conversation in place.
  ASSERT_EQ(KUV_CMHANDLE(id, &sock, nullptr), CM_OK);
  EXPECT_EQ(KUV_CMUNREGTP(sock, nullptr), CM_OK);
  EXPECT_NE(STISearchConv(id, 0, 0), nullptr);
  EXPECT_EQ(KUV_CMDELETE(id, nullptr), CM_OK);
  Report r = Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
}

}  // namespace
