// The public NI calls: what the library exports, handles opened, used and
// closed through them against a raw framing peer, the name calls, the
// parameter calls and what a handle tells about itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxhs.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/nictl.h"
#include "tests/peers/rawframe.h"
#include "tests/support/exports.h"

namespace {

using rawframe::Frame;

// The dynamic symbols of the shared library that begin with prefix.
std::set<std::string> ExportedNames(const std::string &prefix) {
  // The output of nm is read one line at a time. Lines that do not split into three fields are
  // skipped, and rfind(prefix, 0) == 0 keeps only names that begin with prefix. If popen fails the
  // set is empty, which the caller separates from "no names" with an assertion.
  std::set<std::string> names;
  FILE *p = popen("nm -D --defined-only " KUV_SHARED_LIBRARY " 2>/dev/null", "r");
  if (p == nullptr)
    return names;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    char addr[64], type[8], name[400];
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && std::string(name).rfind(prefix, 0) == 0)
      names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(NiApiExports, ExactlyTheNamedCallsLeaveTheLibrary) {
  const std::set<std::string> expected = {
      "NiInit", "NiExit", "NiServerHandle", "NiBufServerHandle", "NiRawHandleForAddr", "NiBufRawHandleForAddr",
      "NiAcceptEx", "NiWrite", "NiRawWrite", "NiRead", "NiRawRead", "NiCloseHandle", "NiShutdownHandle",
      "NiMyHostName", "NiHostToAddr", "NiAddrToHostCanon2", "NiServToNo", "NiMyAddrVerify", "NiMyAddrCheck",
      "NiSetHostBufTimeout", "NiSetHostBufTimeoutInvalid", "NiGetHostBufTimeout", "NiGetHostBufTimeoutInvalid",
      "NiNetServno", "NiSetParam", "NiWait", "NiWaitSilent", "NiHdlGetStatus", "NiAddrToStr2", "NiAddrToStrStatic",
      "NiBufAlloc", "NiBufFree", "NiBufGetTotalOutQueueLen", "NiBufSend", "NiBufReceive",
      "NiSetTraceForPeer", "NiClearTraceForPeer", "NiGetTraceForPeerList"};
  std::set<std::string> ni = ExportedNames("Ni");
  // An empty set more likely means nm failed than that nothing is exported, so the test stops here
  // instead of reporting a misleading difference.
  ASSERT_FALSE(ni.empty()) << "nm found nothing in " KUV_SHARED_LIBRARY;
  EXPECT_EQ(ni, expected);
  // No name beginning with "Si" may be exported at all.
  EXPECT_TRUE(ExportedNames("Si").empty());
  kuvtest::ExpectExports({"NiServToNo", "NiRead"}, {"NiHandle", "NiBufHandle", "NiCloseAll", "NiRouteGetNext"});
}

// ---- handles through the public calls ----------------------------------------------------------

class NiApiTest : public nitest::NiStarted {
protected:
  // Connect opens a blocking NI handle to the loopback IPv4 address on the raw listener's port;
  // buffered selects a buffered handle. Only after that call returns does the raw listener accept,
  // and its end is kept in peer_ for the test to drive.
  NI_HDL Connect(unsigned char buffered) {
    NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
    // The value -2 makes it visible if the call never writes a handle.
    NI_HDL h = -2;
    EXPECT_EQ(NiHandleForAddrEx(&target, listener_.port(), NI_PROTO_FAM_IPv4, 0, buffered, NI_BLOCK, nullptr, &h),
              0);
    peer_ = std::make_unique<rawframe::Peer>(listener_.Accept());
    EXPECT_TRUE(peer_->ok());
    return h;
  }

  rawframe::Listener listener_;
  std::unique_ptr<rawframe::Peer> peer_;
};

// Every frame arrives as four bytes more than its payload: the 8-byte pong is read as 12 bytes,
// "out" as 7.
TEST_F(NiApiTest, APingReadOnAPlainHandleIsAnsweredAndReportedAsPing) {
  NI_HDL h = Connect(0);
  ASSERT_TRUE(peer_->SendFrame(std::string(NI_PING, 8)) && peer_->SendFrame("data"));
  char buf[1024];
  int n = -1;
  // A ping frame is answered with a pong and reported as NIEPING with n set to zero; the data
  // frame behind it is returned by the next read.
  EXPECT_EQ(NiRead(h, buf, sizeof buf, NI_BLOCK, &n), NIEPING);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(peer_->Recv(12), Frame(std::string(NI_PONG, 8)));
  EXPECT_EQ(NiRead(h, buf, sizeof buf, NI_BLOCK, &n), 0);
  EXPECT_EQ(std::string(buf, n), "data");

  // A peer's error message gives its router code, anything else NIEINTERN.
  ASSERT_TRUE(peer_->SendFrame(nictl::RtErr(40, 0, NIEROUT_CONN_BROKEN, nictl::ErrInfo("gone", -95, "NI", "peer"))));
  EXPECT_EQ(NiRead(h, buf, sizeof buf, NI_BLOCK, &n), NIEROUT_CONN_BROKEN);
  ASSERT_TRUE(peer_->SendFrame(nictl::RtErr(40, 0, 0, nictl::ErrInfo("zero", 0, "NI", "peer"))));
  EXPECT_EQ(NiRead(h, buf, sizeof buf, NI_BLOCK, &n), NIEINTERN);

  int written = 0;
  EXPECT_EQ(NiWrite(h, "out", 3, NI_BLOCK, &written), 0);
  EXPECT_EQ(peer_->Recv(7), Frame("out"));
  // Statistics count what went both ways: the pong and "out" out, four messages in.
  EXPECT_EQ(NiHdlGetOutMsgs(h), 2u);
  EXPECT_EQ(NiHdlGetOutOctets(h), 11u);
  EXPECT_EQ(NiHdlGetInMsgs(h), 4u);
  EXPECT_EQ(NiCloseHandle(h), 0);
  // Closing a handle that is already closed gives NIEINVAL.
  EXPECT_EQ(NiCloseHandle(h), NIEINVAL);
}

TEST_F(NiApiTest, BufferedHandlesGoThroughTheirOperations) {
  NI_HDL h = Connect(1);
  EXPECT_EQ(NiWritePending(h), 0);
  int written = 0;
  ASSERT_EQ(NiWrite(h, "buffered", 8, NI_BLOCK, &written), 0);
  EXPECT_EQ(written, 8);
  EXPECT_EQ(peer_->Recv(12), Frame("buffered"));
  ASSERT_TRUE(peer_->SendFrame("reply"));
  // Once the peer's reply has arrived, NiPeek returns 0.
  EXPECT_EQ(NiPeek(h, NI_BLOCK), 0);
  char buf[16];
  int n = 0;
  EXPECT_EQ(NiRead(h, buf, sizeof buf, NI_BLOCK, &n), 0);
  EXPECT_EQ(std::string(buf, n), "reply");

  // A peer that does not read: the message waits in the handle's queue.
  int small = 65536;
  int sock = -1;
  ASSERT_EQ(NiHdlToSock(h, &sock), 0);
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  peer_->SetRecvBuffer(65536);
  const std::string big(4 << 20, 'w');
  ASSERT_EQ(NiWrite(h, big.data(), static_cast<int>(big.size()), 0, &written), 0);
  EXPECT_GT(NiWritePending(h), 0);
  EXPECT_EQ(NiReadPending(h), 0);

  // The queue limit set on the handle is read back unchanged.
  int value = 7;
  EXPECT_EQ(NiSetHdlParam(h, NIHP_MAX_QUEUE, &value), 0);
  EXPECT_EQ(NiGetHdlParam(h, NIHP_MAX_QUEUE, &value), 0);
  EXPECT_EQ(value, 7);
  // The talk mode is read, but this form does not hand it out.
  ErrClear();
  // The detail text names the parameter number that was refused.
  EXPECT_EQ(NiGetHdlParam(h, NIHP_TALKMODE, &value), NIEINVAL);
  EXPECT_NE(Field(9).find("invalid param 60 for hdl"), std::string::npos) << Field(9);
  EXPECT_EQ(NiCloseHandle(h), 0);
}

TEST_F(NiApiTest, ListenAcceptAndTheHandleCalls) {
  uint16_t port = 0;
  NI_HDL lis = -2;
  ASSERT_EQ(NiBufServerHandleForPort(&port, &lis), 0);
  EXPECT_NE(port, 0);
  EXPECT_EQ(NiGetHdlProto(lis) & NI_PROTO_FAM_IPv4, NI_PROTO_FAM_IPv4);
  int on = NI_BUFSTAT_ON;
  ErrClear();
  // A listen handle refuses to be made buffered. With timeout 0 it is never ready for writing, and
  // it reports -1 for pending reads.
  EXPECT_EQ(NiSetHdlParam(lis, NIHP_BUFSTAT, &on), NIEINVAL);
  EXPECT_NE(Field(9).find("(pHdl->mType == NI_LISTEN)"), std::string::npos) << Field(9);
  EXPECT_EQ(NiWriteOK(lis, 0), NIETIMEOUT);
  EXPECT_EQ(NiReadPending(lis), -1);

  rawframe::Peer peer(rawframe::Peer::ConnectTcp(port));
  ASSERT_TRUE(peer.ok());
  // NiPeek on a listener returns 0 once a connection is waiting to be accepted.
  EXPECT_EQ(NiPeek(lis, NI_BLOCK), 0);
  NI_HDL acc = -2;
  NI_NODEADDR from;
  uint16_t fromPort = 0;
  ASSERT_EQ(NiAcceptEx(lis, NI_BLOCK, &acc, &from, &fromPort), 0);
  EXPECT_EQ(nitest::Hex(from), nitest::Hex(NI_ADDR_LOCAL_I4_INIT));
  EXPECT_NE(fromPort, 0);
  // The listener came from NiBufServerHandleForPort, so the handle it accepts already carries a
  // buffered record in mpXhdl.
  NITAB *rec = NiIGetHdl(acc);
  ASSERT_NE(rec, nullptr);
  EXPECT_NE(rec->con.mpXhdl, nullptr); // accepted buffered

  int sock = -1;
  ASSERT_EQ(NiHdlToSock(lis, &sock), 0);
  NI_HDL found = -2;
  // A socket maps back to the same handle; a socket number that belongs to no handle gives
  // NIEINVAL.
  EXPECT_EQ(NiSockToHdl(sock, &found), 0);
  EXPECT_EQ(found, lis);
  EXPECT_EQ(NiSockToHdl(100000, &found), NIEINVAL);
  NI_NODEADDR name;
  uint16_t namePort = 0;
  // The accepted handle's own port is the listen port, and its peer port matches the one
  // NiAcceptEx reported.
  EXPECT_EQ(NiHdlGetName(acc, &name, &namePort, nullptr), 0);
  EXPECT_EQ(namePort, port);
  uint16_t peerPort = 0;
  EXPECT_EQ(NiHdlGetPeer(acc, &name, &peerPort, nullptr), 0);
  EXPECT_EQ(peerPort, fromPort);
  EXPECT_EQ(NiHdlGetConStat(acc), NI_ACCEPTED);
  EXPECT_NE(NiHdlGetStartTime(acc), 0);

  // A plain accepted handle becomes buffered by parameter 61.
  uint16_t port2 = 0;
  NI_HDL lis2 = -2;
  ASSERT_EQ(NiServerHandleForPort(&port2, &lis2), 0);
  rawframe::Peer peer2(rawframe::Peer::ConnectTcp(port2));
  NI_HDL acc2 = -2;
  ASSERT_EQ(NiAcceptEx(lis2, NI_BLOCK, &acc2, nullptr, nullptr), 0);
  EXPECT_EQ(NiIGetHdl(acc2)->con.mpXhdl, nullptr);
  // For parameter 61 the value 0 is refused; only NI_BUFSTAT_ON is accepted, and it gives the
  // plain handle its buffered record.
  on = 0;
  EXPECT_EQ(NiSetHdlParam(acc2, NIHP_BUFSTAT, &on), NIEINVAL);
  on = NI_BUFSTAT_ON;
  EXPECT_EQ(NiSetHdlParam(acc2, NIHP_BUFSTAT, &on), 0);
  EXPECT_NE(NiIGetHdl(acc2)->con.mpXhdl, nullptr);

  // The how value 3 is refused, while NI_SHUT_WR is accepted.
  EXPECT_EQ(NiShutdownHandle(acc, 3), NIEINVAL);
  EXPECT_EQ(NiShutdownHandle(acc, NI_SHUT_WR), 0);
  for (NI_HDL h : {acc, acc2, lis, lis2})
    EXPECT_EQ(NiCloseHandle(h), 0);
}

TEST_F(NiApiTest, ArgumentsAndInvalidHandles) {
  struct Case {
    const char *name;
    NI_RC rc;
  };
  char buf[8];
  int n = 0;
  NI_HDL h = -2;
  uint16_t port = 1;
  ErrClear();
  Level(2);
  // Handle -1 writes only a plain trace line, while an out-of-range handle such as 16384 writes a
  // WARNING.
  EXPECT_EQ(NiWrite(-1, "x", 1, 0, &n), NIEINVAL);
  EXPECT_EQ(Trace().find("WARNING"), std::string::npos) << Trace(); // -1: a plain line only
  EXPECT_EQ(NiWrite(8 * 2048, "x", 1, 0, &n), NIEINVAL);
  EXPECT_NE(Trace().find("WARNING"), std::string::npos) << Trace();
  // The array runs each call while it is built, in order, and every one must give NIEINVAL. A
  // 32-character service name is too long; NiInit2(0) and NiInit3(65537) are refused by their
  // argument.
  const Case cases[] = {
      {"NiRead null buffer", NiRead(-1, nullptr, 1, 0, &n)},
      {"NiServerHandle long service", NiServerHandle(std::string(32, 's').c_str(), &h)},
      {"NiServerHandleEx local only", NiServerHandleEx(nullptr, &port, NI_PROTO_FAM_LOCAL, 0, &h)},
      {"NiServerHandleEx protocol 8", NiServerHandleEx(nullptr, &port, 8, 0, &h)},
      {"NiHandle null host", NiHandle(nullptr, "1", 0, &h)},
      {"NiHandle null handle", NiHandle("localhost", "1", 0, nullptr)},
      {"NiInit2(0)", NiInit2(0)},
      {"NiInit3(65537)", NiInit3(65537, nullptr)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.rc, NIEINVAL) << c.name;
  EXPECT_EQ(h, -1); // creating calls start from -1
  EXPECT_STREQ(NiGetProtoName(6), "IPv4,IPv6");
  EXPECT_STREQ(NiGetProtoName(9), "unknown");
  (void)buf;
}

// ---- start and stop ------------------------------------------------------------------------------

int g_exits = 0;
// The exit function registered below counts its calls, so the test can see when the buffered layer
// ends.
void CountExit() { ++g_exits; }

// This runs in a child process, so neither the environment variable nor the start count reaches
// other tests. Only the first NiInit reads NIBUF_NEW_WRITE_FLAG_MODE_OFF: the value reset to 0
// stays 0 after the second start. The exit function runs only at the last NiExit, and an extra
// NiExit leaves niIsInitialized at -1 without running it again.
TEST(NiApiStart, TheBufferedLayerStartsAndEndsWithTheFirstAndLastCall) {
  EXPECT_EQ(nitest::RunInChild([]() -> int {
              ThrProcInit();
              setenv("NIBUF_NEW_WRITE_FLAG_MODE_OFF", "1", 1);
              if (NiInit() != 0 || nibuf_newWriteFlagModeOff != 1)
                return 1;
              nibuf_newWriteFlagModeOff = 0;
              if (NiInit() != 0 || nibuf_newWriteFlagModeOff != 0) // counted only
                return 2;
              NiBufISetExtFunc(CountExit, nullptr, nullptr);
              NiExit();
              if (g_exits != 0)
                return 3;
              NiExit();
              if (g_exits != 1 || niIsInitialized != 0)
                return 4;
              NiExit(); // already released
              return g_exits == 1 && niIsInitialized == -1 ? 0 : 5;
            }),
            0);
}

// ---- names and parameters -------------------------------------------------------------------

class NiApiNameTest : public nitest::NiStarted {};

// A numeric service string gives its number. An unknown name gives NIESERV_UNKNOWN and sets no to
// 0. A name of 31 characters is still looked up, while one of 32 is refused outright.
TEST_F(NiApiNameTest, ServicesHostsAndTheOwnName) {
  unsigned short no = 1;
  EXPECT_EQ(NiServToNo("3300", &no), 0);
  EXPECT_EQ(no, 3300);
  EXPECT_EQ(NiServToNo("no-such-service-here", &no), NIESERV_UNKNOWN);
  EXPECT_EQ(no, 0);
  EXPECT_EQ(NiServToNo(std::string(31, 'q').c_str(), &no), NIESERV_UNKNOWN); // looked up
  EXPECT_EQ(NiServToNo(std::string(32, 'q').c_str(), &no), NIEINVAL);

  NI_NODEADDR a;
  ErrClear();
  // An unknown host is recorded as an error, not as an info record. A null host gives the loopback
  // address.
  EXPECT_EQ(NiHostToAddr("/H/x", &a), NIEHOST_UNKNOWN);
  EXPECT_FALSE(ErrIsAInfo());
  ASSERT_EQ(NiHostToAddr(nullptr, &a), 0);
  NI_NODEADDR loop;
  ASSERT_EQ(NiGetLoopbackAddr(&loop), 0);
  EXPECT_EQ(nitest::Hex(a), nitest::Hex(loop));
  // A 255-character host name is looked up and fails; a 256-character one is refused as invalid.
  EXPECT_EQ(NiHostToAddr(std::string(255, 'h').c_str(), &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(NiHostToAddr(std::string(256, 'h').c_str(), &a), NIEINVAL);
  EXPECT_EQ(NiHostToAddr2("localhost", 1, &a), NIEINVAL);

  NI_NODEADDR *list = nullptr;
  unsigned count = 9;
  // Asking for IPv6 only for an IPv4 literal finds nothing; the list is left null and the count
  // zero.
  EXPECT_EQ(NiHostToAddr3("127.0.0.1", NI_PROTO_FAM_IPv6, &list, &count), NIEHOST_UNKNOWN);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(NiHostToAddr3("127.0.0.1", NI_PROTO_FAM_IPv4, &list, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(nitest::Hex(list[0]), nitest::Hex(NI_ADDR_LOCAL_I4_INIT));
  free(list);

  char own[256];
  // The own name is the system host name; a negative buffer size is refused.
  ASSERT_EQ(NiMyHostName(own, sizeof own), 0);
  char sys[256] = "";
  gethostname(sys, sizeof sys);
  EXPECT_STREQ(own, sys);
  EXPECT_EQ(NiMyHostName(own, -1), NIEINVAL);
  // The plain check only listens on the name's address.
  EXPECT_EQ(NiMyAddrCheck("127.0.0.1", &a), 0);
  EXPECT_EQ(nitest::Hex(a), nitest::Hex(NI_ADDR_LOCAL_I4_INIT));

  const NI_NODEADDR unnamed = nitest::Addr("::ffff:10.254.253.252");
  // An address that has no name is turned into its dotted text.
  EXPECT_STREQ(NiAddrToHost(&unnamed), "10.254.253.252");
}

TEST_F(NiApiNameTest, ParametersAndErrorRecords) {
  EXPECT_EQ(NiGetParam(NIP_NI_VERSION), 40);
  // A parameter this getter does not handle reads as -1.
  EXPECT_EQ(NiGetParam(NIP_HSBUF_OPCODE), -1);
  ErrClear();
  EXPECT_EQ(NiSetParam(NIP_NI_VERSION, 1), NIEINVAL);
  EXPECT_NE(Field(9).find("param 6 unknown"), std::string::npos) << Field(9);
  EXPECT_EQ(NiSetParam(NIP_MAXPORT, 4000), 0);
  EXPECT_EQ(NiGetParam(NIP_MAXPORT), 4000);
  EXPECT_EQ(NiGetParam(NIP_QUEUE_LEN), -1); // known to NI, not to this form

  ErrClear();
  // Setting the same NI error twice leaves field 3 as the code's number, -5 for NIETIMEOUT, and
  // names NiErrSet as the location in field 9.
  NiErrSet(NIETIMEOUT);
  const std::string first = Field(10);
  NiErrSet(NIETIMEOUT);
  EXPECT_EQ(Field(3), "-5");
  EXPECT_EQ(Field(9), "NiErrSet");
  EXPECT_STREQ(NiErrStr(NIETIMEOUT), "NIETIMEOUT");
  EXPECT_STREQ(NiErrStr(0), "KUV_O_K");
  // A Zpc failure keeps its texts; code and component become NI's.
  ErrSet("Zpc", 1, "zpc.c", 1, "gss failed", -4, "context expired");
  ErrSetMyLocation("%s", ErrGetFld(15));
  NiErrSet(NIEZPC_FAILURE);
  EXPECT_EQ(Field(3), "-17");
  EXPECT_EQ(Field(9), "context expired");
  EXPECT_EQ(Field(4), NI_COMPNAME_STR);
  // NiNetServno gives the same value as htons, the port in network byte order.
  EXPECT_EQ(NiNetServno(0x1234), htons(0x1234));
}

} // namespace

namespace {

// In a host name namespace of its own the machine is called "localhost",
// which the hosts file resolves.
TEST(NiApiOwnName, TheOwnFullyQualifiedNameFitsOrIsCut) {
  // The child gets its own host name namespace and names itself "localhost"; exit code 90 means
  // the namespace was refused, and the test is then skipped. A name with no domain part sets
  // domain to null. A 9-byte buffer holds only "localhos" plus its terminator and returns
  // NIETOO_SMALL.
  const int rc = nitest::RunInChild([]() -> int {
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("localhost", 9) != 0)
      return 90;
    ThrProcInit();
    if (NiGetOwnFQDN(nullptr, 10, nullptr) != NIEINVAL)
      return 1;
    char name[256];
    char *domain = name;
    if (NiGetOwnFQDN(name, sizeof name, &domain) != 0 || strcmp(name, "localhost") != 0 || domain != nullptr)
      return 2;
    char exact[10] = "?????????";
    if (NiGetOwnFQDN(exact, 9, nullptr) != NIETOO_SMALL || strcmp(exact, "localhos") != 0)
      return 3;
    char own[64];
    if (NiMyHostName(own, sizeof own) != 0 || strcmp(own, "localhost") != 0)
      return 4;
    NiExit();
    return 0;
  });
  if (rc == 90)
    GTEST_SKIP() << "host name namespaces are refused here (unshare CLONE_NEWUTS needs CAP_SYS_ADMIN)";
  EXPECT_EQ(rc, 0);
}

} // namespace

namespace {

// Each pass opens a listener on a free port, which also creates a Unix domain socket file named
// s<port> in dir_. NiCloseHandleKP leaves the file in place, while NiCloseHandle removes it;
// unlink then clears any leftover before the next pass.
TEST_F(NiApiTest, ListenPortsAndTheUnixDomainFileOfAListenHandle) {
  struct stat st;
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "NiCloseHandleKP" : "NiCloseHandle");
    uint16_t port = 0xFFFF; // a free port searched, and handed back
    NI_HDL lis = -2;
    ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
    EXPECT_NE(port, 0);
    EXPECT_NE(port, 0xFFFF);
    const std::string file = dir_ + "/s" + std::to_string(port);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    char path[SI_UDS_PATH_LEN] = "";
    NI_NODEADDR addr;
    uint16_t named = 0;
    ASSERT_EQ(NiHdlGetName(lis, &addr, &named, path), 0);
    EXPECT_EQ(named, port);
    EXPECT_EQ(std::string(path), file);
    EXPECT_EQ(NiGetHdlProto(lis) & NI_PROTO_FAM_LOCAL, NI_PROTO_FAM_LOCAL);
    EXPECT_EQ(keep ? NiCloseHandleKP(lis) : NiCloseHandle(lis), 0);
    EXPECT_EQ(stat(file.c_str(), &st) == 0, keep);
    unlink(file.c_str());
  }
}

// NiCheckEx sends a ping. The peer's pong comes back from NiRead as NIEPING, and the handle's
// check state returns to 0.
TEST_F(NiApiTest, ChecksAndValueCallsOnBadHandles) {
  NI_HDL h = Connect(0);
  EXPECT_EQ(NiCheckEx(h, NI_BLOCK, 1, nullptr), 0);
  EXPECT_EQ(peer_->Recv(12), Frame(std::string(NI_PING, 8)));
  ASSERT_TRUE(peer_->SendFrame(std::string(NI_PONG, 8)));
  char buf[16];
  int n = 0;
  EXPECT_EQ(NiRead(h, buf, sizeof buf, NI_BLOCK, &n), NIEPING); // the check's answer
  EXPECT_EQ(NiIGetHdl(h)->con.mCheckState, 0);
  EXPECT_EQ(NiSetSingleRead(h, 1), 0);
  EXPECT_EQ(NiGetSingleRead(h), 1);
  NiSetTraceAll();
  EXPECT_EQ(NiHdlGetTrace(h), 1);
  NiClearTraceAll();
  EXPECT_EQ(NiHdlGetTrace(h), 0);
  // NiGetMaxSockets hands back the value it is given, here 0 and 3.
  EXPECT_EQ(NiGetMaxSockets(0), 0);
  EXPECT_EQ(NiGetMaxSockets(3), 3);
  EXPECT_EQ(NiCloseHandle(h), 0);
  // Calls that give a value give it for a closed handle too, and record why.
  ErrClear();
  // After the close, calls that return a value return -1 or 0. The error record still keeps
  // NIEINVAL as its code.
  EXPECT_EQ(NiReadPending(h), -1);
  EXPECT_EQ(NiWritePending(h), -1);
  EXPECT_EQ(NiHdlGetOutOctets(h), 0u);
  EXPECT_EQ(NiHdlGetBlockmode(h), 0);
  EXPECT_EQ(NiGetHdlProto(h), 0);
  EXPECT_EQ(Field(3), std::to_string(NIEINVAL));
}

} // namespace
