// The peer's NI version asked over a connection, the profile parameters a
// program may set, socket-layer addresses turned into NI addresses and the
// table index of a handle.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/nictl.h"
#include "tests/peers/rawframe.h"

namespace {

// ---- peer version ---------------------------------------------------------------------------

class NiPeerVersionTest : public nitest::NiStarted, public ::testing::WithParamInterface<int> {
protected:
  // A connection to the raw peer, buffered when the parameter says so.
  NI_HDL Connect() {
    NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL h = -1;
    // GetParam() is 0 or 1 from the instantiation below and goes in as the buffered flag, so each
    // test runs once against a plain handle and once against a buffered one; h stays -1 when the
    // connect fails.
    EXPECT_EQ(NiHandleForAddrEx(&target, listener_.port(), NI_PROTO_FAM_IPv4, 0,
                                static_cast<unsigned char>(GetParam()), NI_BLOCK, nullptr, &h),
              0);
    // The accept comes after the blocking connect has returned, which works because the kernel
    // completes the TCP handshake into the listen backlog; the accepted socket becomes the raw
    // peer that the test drives frame by frame.
    peer_ = std::make_unique<rawframe::Peer>(listener_.Accept());
    EXPECT_TRUE(peer_->ok());
    return h;
  }

  // The request that reached the peer: an error message of opcode 1.
  void ExpectRequest() {
    std::string msg;
    ASSERT_TRUE(peer_->RecvFrame(&msg));
    // A frame shorter than 24 bytes stops the check here, before offsets 0 to 10 are read, so a
    // truncated request fails instead of indexing past the string.
    ASSERT_GE(msg.size(), 24u);
    EXPECT_EQ(msg.substr(0, 9), std::string("NI_RTERR\0", 9));
    EXPECT_EQ(static_cast<unsigned char>(msg[9]), NI_VERSION);
    EXPECT_EQ(msg[10], NI_OPCODE_VERSION_REQ);
  }

  // The answer's version field carries the number the call must report. For example, Answer(37)
  // makes NiGetPeerVersion write 37. The text part is empty.
  static std::string Answer(int version) { return nictl::RtErr(version, NI_OPCODE_VERSION_ANS, NIEVERSION, ""); }

  // Built with the fixture, so its port already exists when Connect dials it.
  rawframe::Listener listener_;
  // Stays null until Connect runs, so ExpectRequest and the peer sends in the tests depend on
  // Connect having been called first.
  std::unique_ptr<rawframe::Peer> peer_;
};

TEST_P(NiPeerVersionTest, ThePeersAnswerByte) {
  NI_HDL h = Connect();
  // The answer is queued before NiGetPeerVersion runs. The call sends its request and then reads
  // this answer from its socket, so the peer never has to reply in step with the request.
  ASSERT_TRUE(peer_->SendFrame(Answer(37)));
  int version = -1;
  // Level 2 is needed for the version trace line checked below to be written.
  Level(2);
  ASSERT_EQ(NiGetPeerVersion(h, 5000, &version), 0);
  EXPECT_EQ(version, 37);
  // The request is checked only after the call. It waits unread in the peer's socket because the
  // peer receives nothing before this point.
  ExpectRequest();
  EXPECT_NE(Trace().find("NiGetPeerVersion: hdl " + std::to_string(h) + " peer version 37"), std::string::npos)
      << Trace();
  // The connection goes on with user data.
  ASSERT_TRUE(peer_->SendFrame("after"));
  char buf[16];
  int n = 0;
  // After the version exchange the same handle reads ordinary user frames; "after" fits the
  // 16-byte buffer.
  ASSERT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), 0);
  EXPECT_EQ(std::string(buf, n), "after");
  EXPECT_EQ(NiCloseHandle(h), 0);
}

TEST_P(NiPeerVersionTest, ASilentPeerTimesOutAndItsLateAnswerIsNoData) {
  NI_HDL h = Connect();
  int version = -1;
  // With no answer within 20, the call gives NIETIMEOUT and leaves version at its old -1.
  EXPECT_EQ(NiGetPeerVersion(h, 20, &version), NIETIMEOUT);
  EXPECT_EQ(version, -1);
  ExpectRequest();
  // The late answer and a data frame arrive after the call gave up. The read below must not hand
  // the answer to the user as data.
  ASSERT_TRUE(peer_->SendFrame(Answer(37)) && peer_->SendFrame("data"));
  char buf[1024];
  int n = 0;
  NI_RC rc = NiRead(h, buf, sizeof buf, 5000, &n);
  // A plain handle reports the consumed control message; a buffered one
  // reads on to the next message.
  if (rc == NIEPING) {
    // The consumed control message yields no bytes, so n is 0 before the second read gets "data".
    EXPECT_EQ(n, 0);
    rc = NiRead(h, buf, sizeof buf, 5000, &n);
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(buf, n), "data");
  EXPECT_EQ(NiCloseHandle(h), 0);
}

TEST_P(NiPeerVersionTest, AnAnswerOfTwoBytesOrABrokenConnectionFails) {
  NI_HDL h = Connect();
  // The peer sends a two-byte data frame where an answer is expected. The call takes it as the
  // answer and rejects its length, as the 2 in the error text shows.
  ASSERT_TRUE(peer_->SendFrame("v2"));
  int version = -1;
  // The error store is cleared first, so Field(9) below holds the text set by this call alone.
  ErrClear();
  // A frame of the wrong length is reported as NIEINTERN, and version is left at -1.
  EXPECT_EQ(NiGetPeerVersion(h, 5000, &version), NIEINTERN);
  EXPECT_EQ(Field(9), "NiGetPeerVersion: wrong data length received (2; hdl " + std::to_string(h) + ")");
  EXPECT_EQ(version, -1);
  ExpectRequest();

  peer_->Close();
  // Once the peer has closed its end, a new request fails as a broken connection rather than
  // waiting for the timeout.
  EXPECT_EQ(NiGetPeerVersion(h, 5000, &version), NIECONN_BROKEN);
  EXPECT_EQ(NiCloseHandle(h), 0);
}

// The value 0 runs a test on a plain handle and 1 on a buffered one; the lambda turns the value
// into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(PlainAndBuffered, NiPeerVersionTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param ? "Buffered" : "Plain"; });

class NiApiMiscTest : public nitest::NiStarted {};

TEST_F(NiApiMiscTest, PeerVersionArguments) {
  uint16_t port = 0;
  NI_HDL lis = -1;
  // A port of 0 lets the server handle pick one and write it back; the raw peer later connects to
  // that port.
  ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
  int version = 0;
  ErrClear();
  // A listen handle has no peer, so it is refused before the version pointer is looked at.
  EXPECT_EQ(NiGetPeerVersion(lis, 0, &version), NIEINVAL);
  EXPECT_EQ(Field(9), "NiGetPeerVersion: parameter invalid (pHdl->mType == NI_LISTEN)");
  // The raw TCP client gives the listen handle a connection to accept, so there is a connected
  // handle for the null-pointer case.
  rawframe::Peer peer(rawframe::Peer::ConnectTcp(port));
  NI_HDL acc = -1;
  ASSERT_EQ(NiAcceptEx(lis, NI_BLOCK, &acc, nullptr, nullptr), 0);
  EXPECT_EQ(NiGetPeerVersion(acc, 0, nullptr), NIEINVAL);
  EXPECT_EQ(Field(9), "NiGetPeerVersion: parameter invalid (pPeerVersion == NULL)");
  // The refused call left no version request pending on the accepted handle.
  EXPECT_EQ(NiIGetHdl(acc)->con.mPeerVersionReq, 0);
  // 12345 is not a handle in the table, so the call is refused with the number in the text.
  EXPECT_EQ(NiGetPeerVersion(12345, 0, &version), NIEINVAL);
  EXPECT_EQ(Field(9), "NiGetPeerVersion: invalid hdl 12345");
  EXPECT_EQ(NiCloseHandle(acc), 0);
  EXPECT_EQ(NiCloseHandle(lis), 0);
}

// ---- profile parameters ---------------------------------------------------------------------

const char kValid[] = "is/hostbuffer_timeout_valid_entry";
// Both timeout names are parsed like each other, with the same 0..86400 range as the cases show;
// only the stored value differs.
const char kInvalid[] = "is/hostbuffer_timeout_invalid_entry";
const char kSockBuf[] = "is/socket_buffer_size";

// The value now in force for one of the three known names. Any other name reads niSockBufferSize,
// so callers pass only known names.
unsigned Current(const std::string &name) {
  unsigned v = 0;
  if (name == kValid)
    EXPECT_EQ(NiGetHostBufTimeout(&v), 0);
  else if (name == kInvalid)
    EXPECT_EQ(NiGetHostBufTimeoutInvalid(&v), 0);
  else
    v = niSockBufferSize;
  return v;
}

TEST_F(NiApiMiscTest, ProfileParametersAsOneTable) {
  struct Case {
    const char *name;
    std::string value;
    bool accepted;
    unsigned applied; // the value in force afterwards, when accepted
    const char *line; // a warning that a refusal writes, or null
  };
  // 254 zeros and a 7 make 255 characters, one below the 256-character limit, so the value parses
  // as 7 and leading zeros cannot push it out of range.
  const std::string digits255 = std::string(254, '0') + "7";
  // The socket buffer size takes 0 or 32768..10000000, and values that wrap past 2^32 are still
  // caught. The timeouts take 0..86400 and stop at the first non-digit, so "600s" gives 600. A
  // value of 256 characters is refused by its length alone. Names must match whole and in the same
  // case.
  const Case cases[] = {
      {kSockBuf, "0", true, 0, nullptr},
      {kSockBuf, "32768", true, 32768, nullptr},
      {kSockBuf, "10000000", true, 10000000, nullptr},
      {kSockBuf, "32767", false, 0, "PRF is/socket_buffer_size  value: 32767 is out of range:[0; 32768 - 10000000]"},
      {kSockBuf, "1", false, 0, "is out of range"},
      {kSockBuf, "10000001", false, 0, "is out of range"},
      // 2^32 + 32768 must not pass as 32768.
      {kSockBuf, "4295000064", false, 0, "is out of range"},
      {kSockBuf, "x1", false, 0, "PRF is/socket_buffer_size  value: x1 is invalid"},
      {kSockBuf, "", false, 0, "is invalid"},
      {kValid, "86400", true, 86400, nullptr},
      {kValid, "0", true, 0, nullptr},
      {kValid, "600s", true, 600, nullptr}, // digits up to the first other character
      {kValid, digits255, true, 7, nullptr},
      {kValid, "86401", false, 0, "PRF is/hostbuffer_timeout_valid_entry  value: 86401 is out of range:[0, 86400]"},
      // 2^32 + 1 must not pass as 1.
      {kValid, "4294967297", false, 0, "is out of range"},
      {kValid, "99999999999999999999999", false, 0, "is out of range"},
      {kValid, "x1", false, 0, nullptr},
      {kValid, "-1", false, 0, nullptr},
      {kValid, std::string(256, '1'), false, 0, "NiSetPfParam: bad value (length 256 >= 256)"},
      {kInvalid, "86400", true, 86400, nullptr},
      {kInvalid, "86401", false, 0, "is out of range"},
      {"is/socket_buffer", "32768", false, 0, nullptr},
      {"IS/SOCKET_BUFFER_SIZE", "32768", false, 0, nullptr},
  };
  // Level 1 makes a refusal write its PRF warning, which the table's line field is checked
  // against.
  Level(1);
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.name) + "=" + k.value.substr(0, 30));
    // A known value in force before, which a refusal leaves alone.
    ASSERT_EQ(NiSetHostBufTimeout(1234), 0);
    ASSERT_EQ(NiSetHostBufTimeoutInvalid(1234), 0);
    // The socket buffer size is a plain global, so it is reset directly.
    niSockBufferSize = 65536;
    const std::string name = k.name;
    // An unknown name has no getter, so before stays 0 and the value checks below are skipped.
    const bool known = name == kValid || name == kInvalid || name == kSockBuf;
    const unsigned before = known ? Current(k.name) : 0;

    // The test call only judges the value, and the check after it shows that nothing is stored.
    EXPECT_EQ(NiTestPfParam(k.name, k.value.c_str()), k.accepted ? 0 : NIEINVAL);
    if (known) {
      EXPECT_EQ(Current(k.name), before) << "changed by the test call";
    }
    // The trace is cleared so that a warning found below was written by NiSetPfParam, not by the
    // test call.
    ClearTrace();
    EXPECT_EQ(NiSetPfParam(k.name, k.value.c_str()), k.accepted ? 0 : NIEINVAL);
    if (known) {
      // For example, "600s" leaves 600 in force, while "86401" is refused and leaves 1234.
      EXPECT_EQ(Current(k.name), k.accepted ? k.applied : before);
    }
    if (k.line != nullptr) {
      EXPECT_NE(Trace().find(k.line), std::string::npos) << Trace();
    }
  }

  // The unknown-parameter line is traced only at level 2.
  Level(2);
  ClearTrace();
  EXPECT_EQ(NiTestPfParam("is/unknown", "1"), NIEINVAL);
  EXPECT_NE(Trace().find("NiTestPfParam : unknown parameter is/unknown"), std::string::npos) << Trace();
  ErrClear();
  // A null name or a null value is refused with NIEINVAL before any lookup.
  EXPECT_EQ(NiSetPfParam(nullptr, "1"), NIEINVAL);
  EXPECT_EQ(Field(9), "NiSetPfParam: parameter invalid (name == NULL)");
  EXPECT_EQ(NiTestPfParam(kValid, nullptr), NIEINVAL);
  EXPECT_EQ(Field(9), "NiTestPfParam: parameter invalid (value == NULL)");
}

// ---- socket-layer addresses -------------------------------------------------------------

SI_SOCK Sock(int family) { return SI_SOCK{-1, family, SI_SOCK_STREAM, 0}; }

TEST_F(NiApiMiscTest, RawAddressesOfEachFamily) {
  // The port is given in network order and comes back as hostPort in host order, 3200.
  const uint16_t port = htons(3200);
  NI_NODEADDR node;
  uint16_t hostPort = 0;
  // Sized NI_UDS_PATH_LEN because a smaller path buffer is refused, as the bad-case table shows.
  char path[NI_UDS_PATH_LEN];

  SI_SOCK s4 = Sock(SI_AF_INET);
  const unsigned char v4[4] = {10, 1, 2, 3};
  // Four IPv4 bytes become the IPv4-mapped IPv6 address, and an IP family writes an empty path.
  ASSERT_EQ(NiConvSiAddr(&s4, v4, 4, &port, &node, &hostPort, path, sizeof path), 0);
  EXPECT_EQ(nitest::Hex(node), nitest::Hex(nitest::Addr("::ffff:10.1.2.3")));
  EXPECT_EQ(hostPort, 3200);
  EXPECT_STREQ(path, "");

  SI_SOCK s6 = Sock(SI_AF_INET6);
  const NI_NODEADDR v6 = nitest::Addr("2001:db8::7");
  // A null port gives hostPort 0, and a null path with length 0 is accepted.
  ASSERT_EQ(NiConvSiAddr(&s6, v6.addr, 16, nullptr, &node, &hostPort, nullptr, 0), 0);
  EXPECT_EQ(nitest::Hex(node), nitest::Hex(v6));
  EXPECT_EQ(hostPort, 0); // no port given

  SI_SOCK su = Sock(SI_AF_UNIX);
  // The zero fill ends the 19 copied characters with a zero inside the SI_UDS_PATH_LEN bytes the
  // call requires.
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  memcpy(raw, "/tmp/.kuvstream3200", 19);
  // A Unix domain address gives the local node address and hostPort 0 even though a port is
  // passed; only the path carries information.
  ASSERT_EQ(NiConvSiAddr(&su, raw, sizeof raw, &port, &node, &hostPort, path, sizeof path), 0);
  EXPECT_STREQ(path, "/tmp/.kuvstream3200");
  EXPECT_EQ(nitest::Hex(node), nitest::Hex(NI_ADDR_LOCAL_INIT));
  EXPECT_EQ(hostPort, 0);
  // Every output may be left out.
  EXPECT_EQ(NiConvSiAddr(&su, raw, sizeof raw, &port, nullptr, nullptr, nullptr, 0), 0);

  struct Bad {
    SI_SOCK *sock;
    const unsigned char *addr;
    unsigned addrLen;
    char *path;
    unsigned pathLen;
    const char *detail;
  };
  // 99 is a family the call does not know.
  SI_SOCK other = Sock(99);
  // Each family needs at least its own address length: 4 bytes for IPv4, 16 for IPv6 and
  // SI_UDS_PATH_LEN for Unix domain. A path buffer of 100 is below NI_UDS_PATH_LEN.
  const Bad bad[] = {
      {nullptr, v4, 4, nullptr, 0, "NiConvSiAddr: parameter invalid (pSocket == NULL)"},
      {&s4, nullptr, 4, nullptr, 0, "NiConvSiAddr: parameter invalid (pAddr == NULL)"},
      {&s4, v4, 3, nullptr, 0, "NiConvSiAddr: parameter invalid (addrLen < SI_INADDR_LEN)"},
      {&s6, v6.addr, 15, nullptr, 0, "NiConvSiAddr: parameter invalid (addrLen < SI_IN6ADDR_LEN)"},
      {&su, raw, 107, nullptr, 0, "NiConvSiAddr: parameter invalid (addrLen < SI_UDS_PATH_LEN)"},
      {&su, raw, sizeof raw, path, 100,
       "NiConvSiAddr: parameter invalid (pUDSPath != NULL && udsPathLen < NI_UDS_PATH_LEN)"},
      {&other, raw, sizeof raw, nullptr, 0, "NiConvSiAddr: invalid family 99"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.detail);
    ErrClear();
    EXPECT_EQ(NiConvSiAddr(b.sock, b.addr, b.addrLen, &port, &node, &hostPort, b.path, b.pathLen), NIEINVAL);
    EXPECT_EQ(Field(9), b.detail);
  }
}

TEST_F(NiApiMiscTest, PlatformSocketAddressesOfEachFamily) {
  NI_NODEADDR node;
  uint16_t port = 0;
  char path[NI_UDS_PATH_LEN];

  SI_SOCK s4 = Sock(SI_AF_INET);
  sockaddr_in a4 = {};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(4711);
  a4.sin_addr.s_addr = htonl(0xC0000201); // 192.0.2.1
  // This variant takes a platform sockaddr with its length and returns the port in host order,
  // 4711.
  ASSERT_EQ(NiConvSiAddr2(&s4, &a4, sizeof a4, &node, &port, nullptr, 0), 0);
  EXPECT_EQ(nitest::Hex(node), nitest::Hex(nitest::Addr("::ffff:192.0.2.1")));
  EXPECT_EQ(port, 4711);

  SI_SOCK s6 = Sock(SI_AF_INET6);
  sockaddr_in6 a6 = {};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(80);
  const NI_NODEADDR v6 = nitest::Addr("fe80::1");
  memcpy(&a6.sin6_addr, v6.addr, 16);
  ASSERT_EQ(NiConvSiAddr2(&s6, &a6, sizeof a6, &node, &port, path, sizeof path), 0);
  EXPECT_EQ(nitest::Hex(node), nitest::Hex(v6));
  EXPECT_EQ(port, 80);

  SI_SOCK su = Sock(SI_AF_UNIX);
  sockaddr_un au = {};
  au.sun_family = AF_UNIX;
  strcpy(au.sun_path, "/tmp/conv");
  // The path is copied from sun_path; Unix domain addresses have no port, so port becomes 0.
  ASSERT_EQ(NiConvSiAddr2(&su, &au, sizeof au, &node, &port, path, sizeof path), 0);
  EXPECT_STREQ(path, "/tmp/conv");
  EXPECT_EQ(port, 0);

  // A length that does not fit the family, an unknown family: the socket
  // layer refuses, and the caller's socket record stays as it was.
  SI_SOCK other = Sock(99);
  // Level 1 is needed for the failure line of the socket layer to reach the trace.
  Level(1);
  for (SI_SOCK *s : {&s4, &other}) {
    ErrClear();
    ClearTrace();
    // 8 bytes is less than a sockaddr_in, so the IPv4 case fails on length and the family 99 case
    // fails on its family. Both come back as the same NIEINVAL text.
    EXPECT_EQ(NiConvSiAddr2(s, &a4, 8, &node, &port, nullptr, 0), NIEINVAL);
    EXPECT_EQ(Field(9), "NiConvSiAddr: SiConvSockAddr failed");
    EXPECT_NE(Trace().find("NiConvSiAddr: SiConvSockAddr failed (sirc="), std::string::npos) << Trace();
    // The failure is not written into the caller's socket record; its lastError stays 0.
    EXPECT_EQ(s->lastError, 0);
  }
  // The trace was cleared at the start of each round, so this matches the text written in the
  // family 99 round.
  EXPECT_NE(Trace().find("; ??; ST; errno="), std::string::npos) << Trace();
  struct {
    const SI_SOCK *sock;
    const void *addr;
    int len;
    unsigned pathLen;
    const char *detail;
  } const bad[] = {
      {nullptr, &a4, sizeof a4, 0, "NiConvSiAddr: parameter invalid (pSocket == NULL)"},
      {&s4, nullptr, sizeof a4, 0, "NiConvSiAddr: parameter invalid (pSockAddr == NULL)"},
      {&su, &au, sizeof au, 100, "NiConvSiAddr: parameter invalid (pUDSPath != NULL && udsPathLen < NI_UDS_PATH_LEN)"},
      {&su, &au, -1, sizeof path, "NiConvSiAddr: parameter invalid (sockAddrLen < 0)"},
  };
  // Null pointers, a short path buffer and a negative length are each refused before the socket
  // layer is called.
  for (const auto &b : bad) {
    SCOPED_TRACE(b.detail);
    ErrClear();
    EXPECT_EQ(NiConvSiAddr2(b.sock, b.addr, b.len, &node, &port, path, b.pathLen), NIEINVAL);
    EXPECT_EQ(Field(9), b.detail);
  }
}

// ---- table index --------------------------------------------------------------------------

TEST_F(NiApiMiscTest, TheTableIndexIsTheHandleOverEight) {
  uint16_t port = 0;
  NI_HDL hdls[3];
  for (NI_HDL &h : hdls) {
    port = 0;
    // port is reset each round so that every server picks its own free port.
    ASSERT_EQ(NiServerHandleForPort(&port, &h), 0);
    // The index is the handle divided by 8, for example 16 / 8 = 2, and it matches the record's
    // offset within nitab.
    EXPECT_EQ(NiGetHdlTblIdx(h), h / 8);
    EXPECT_EQ(NiGetHdlTblIdx(h), NiIGetHdl(h) - nitab);
  }
  // A closed handle has no index.
  const NI_HDL old = hdls[1];
  ASSERT_EQ(NiCloseHandle(old), 0);
  // A closed handle gets -1 and the invalid-handle text; -1 itself is refused the same way.
  EXPECT_EQ(NiGetHdlTblIdx(old), -1);
  EXPECT_EQ(Field(9), "NiGetHdlTblIdx: invalid hdl " + std::to_string(old));
  EXPECT_EQ(NiGetHdlTblIdx(-1), -1);
  for (NI_HDL h : {hdls[0], hdls[2]})
    EXPECT_EQ(NiCloseHandle(h), 0);
}

} // namespace
