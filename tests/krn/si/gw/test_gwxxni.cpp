// Gateway connections: route strings refused without a lookup, the port of
// a local stream socket path, one message each way over loopback, listen
// and accept, buffered handles (full queue, split reads), the log callback,
// statistics and the lookups, select-set registration and datagrams.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ni/nibuf.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxsel.h"
#include "base/dptrc/dptrc.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/gw/gwxxni.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/peers/rawframe.h"

namespace {

// A null address or a null output pointer is an argument error. Route-shaped strings and
// percent-prefixed strings are turned down as unknown hosts, each leaving an info-level error
// record. A dotted IPv4 literal converts to the loopback address.
TEST(GwNi, HostRefusals) {
  NI_NODEADDR a;
  EXPECT_EQ(GwHostToAddr(nullptr, &a), NIEINVAL);
  EXPECT_EQ(GwHostToAddr("localhost", nullptr), NIEINVAL);
  for (const char *host : {"%%x", "%%", "/H/x", "/H/host/S/3300"}) {
    // Clearing first makes ErrIsAInfo reflect only the refusal from this call.
    ErrClear();
    EXPECT_EQ(GwHostToAddr(host, &a), NIEHOST_UNKNOWN) << host;
    EXPECT_TRUE(ErrIsAInfo()) << host << ": the refusal is recorded";
  }
  EXPECT_EQ(GwHostToAddr("127.0.0.1", &a), 0);
  // NiTransNodeToIPv4 gives network byte order, hence htonl on the value it is compared with.
  EXPECT_EQ(NiTransNodeToIPv4(a), htonl(INADDR_LOOPBACK));
}

// Only the exact prefix /tmp/.kuvstream followed by nothing but decimal digits that fit in an
// unsigned short yields a port. 65536 overflows, and an empty digit run, a trailing letter,
// another prefix, an empty string and null all give 0.
TEST(GwNi, PortOfALocalStreamPath) {
  struct Case {
    const char *path;
    unsigned short port;
  } cases[] = {
      {"/tmp/.kuvstream3300", 3300}, {"/tmp/.kuvstream65535", 65535}, {"/tmp/.kuvstream65536", 0},
      {"/tmp/.kuvstream", 0},        {"/tmp/.kuvstream33x", 0},       {"/tmp/other3300", 0},
      {"", 0},                       {nullptr, 0},
  };
  // A null path is printed as "null" because streaming a null char pointer into the failure
  // message is undefined.
  for (const Case &c : cases) EXPECT_EQ(GwUdsPathPort(c.path), c.port) << (c.path ? c.path : "null");
}

// Sends "connect" through GwWrite and checks that the plain-socket peer unframes it whole, then
// sends a framed "answer" back for GwRead.
TEST(GwNi, OneMessageEachWay) {
  ASSERT_EQ(NiInit(), 0);
  rawframe::Listener listener;
  NI_HDL h = -1;
  // The service is the listener's port as decimal text, with a 5000 time-out.
  ASSERT_EQ(GwConnect("127.0.0.1", std::to_string(listener.port()).c_str(), 5000, &h, 0), 0);
  rawframe::Peer peer(listener.Accept());
  ASSERT_TRUE(peer.ok());
  NI_NODEADDR own;
  unsigned short port = 0;
  // The system assigns the local port of the TCP connection, so only a non-zero value is required.
  ASSERT_EQ(GwHdlGetName(h, &own, &port), 0);
  EXPECT_NE(port, 0);
  int written = -1;
  ASSERT_EQ(GwWrite(h, "connect", 7, 5000, &written), 0);
  EXPECT_EQ(written, 7);
  std::string got;
  ASSERT_TRUE(peer.RecvFrame(&got));
  EXPECT_EQ(got, "connect");
  ASSERT_TRUE(peer.Send(rawframe::Frame("answer")));
  char in[16];
  int read = -1;
  ASSERT_EQ(GwRead(h, in, sizeof in, 5000, &read), 0);
  EXPECT_EQ(std::string(in, (size_t)read), "answer");
  // Nothing more was sent, so the short wait times out and the count is reset to 0 rather than
  // left at the earlier 6.
  EXPECT_EQ(GwRead(h, in, sizeof in, 10, &read), NIETIMEOUT);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(GwClose(h), 0);
  EXPECT_EQ(peer.Recv(1, 2000), "") << "the peer sees the close";
  // NiExit pairs with the NiInit above, as the fixture below does in SetUp and TearDown.
  NiExit();
}

}  // namespace

namespace {

// Lines stored by the log callback, shared by every test in this block and emptied in SetUp so
// each test sees only its own.
std::vector<std::string> logged;

// Formats the printf-style message and stores it after the action number and a space, e.g. action
// 1 and "x ok" give "1 x ok". vsnprintf cuts off text beyond 1023 characters.
void capture(int action, const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  logged.push_back(std::to_string(action) + " " + text);
}

// Whole-line match, so a message with extra text around it does not count.
bool logged_line(const std::string &line) {
  for (const std::string &l : logged)
    if (l == line) return true;
  return false;
}

// Joins the captured lines, one per line, for failure messages.
std::string all_logged() {
  std::string out;
  for (const std::string &l : logged) out += l + "\n";
  return out;
}

// NI started, module settings put back after each test.
class GwNiTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NiInit(), 0);
    logged.clear();
  }
  // Puts back every module-wide setting the tests change, before NiExit: no NI buffering, no log
  // or handle-info callback, no statistics record, and address resolution on. This keeps one
  // test's setting from leaking into the next.
  void TearDown() override {
    GwSetNiBuf(0);
    GwLogDefCallback(nullptr, 0);
    GwDefGetHdlInfoCallback(nullptr);
    gw_stat = nullptr;
    GwNiSetResolvePhysAddr(1);
    NiExit();
  }
  // A connection of ours to a plain-socket peer: the peer's socket.
  static int Connect(rawframe::Listener &listener, NI_HDL *h) {
    // Returns -1 when GwConnect fails, so a Peer built from it reports not ok. Otherwise it
    // returns the descriptor the listener accepted.
    if (GwConnect("127.0.0.1", std::to_string(listener.port()).c_str(), 5000, h, 0) != 0) return -1;
    return listener.Accept();
  }
};

// A buffered read gives NIETIMEOUT until a message is in; polls for it.
int read_when_in(NI_HDL h, char *buffer, int length, int *got) {
  int rc = NIETIMEOUT;
  // At most 1000 polls 5 ms apart, so it gives up after roughly 5 seconds and returns the last
  // NIETIMEOUT.
  for (int i = 0; i < 1000 && rc == NIETIMEOUT; i++) {
    // A time-out of 0 makes each read a poll rather than a wait.
    rc = GwRead(h, buffer, length, 0, got);
    if (rc == NIETIMEOUT) usleep(5000);
  }
  return rc;
}

// With GW_LOG_NI in the mask, the gateway layer reports its NI calls through the callback.
// Successful listen, connect, accept and close are logged, and so are failures other than a broken
// connection.
TEST_F(GwNiTransport, ListenAcceptAndTheirLogLines) {
  GwLogDefCallback(capture, GW_LOG_NI);
  NI_HDL none = -1;
  // A null handle pointer is refused with NIEINVAL even for a valid service.
  EXPECT_EQ(GwListen("3300", nullptr), NIEINVAL);
  uint16_t port = 0;
  NI_HDL server = -1;
  // Port 0 on entry lets GwListen2 choose a free port and return it along with the handle.
  ASSERT_EQ(GwListen2(&port, &server), 0);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(logged_line("1 Ni2Listen(" + std::to_string(port) + ") hdl=" + std::to_string(server) + " ok"))
      << all_logged();

  NI_HDL client = -1, served = -1;
  ASSERT_EQ(GwConnect("127.0.0.1", std::to_string(port).c_str(), 5000, &client, 0), 0);
  EXPECT_TRUE(logged_line("1 NiConnect(127.0.0.1," + std::to_string(port) + ",5000) ok (hdl=" +
                          std::to_string(client) + ")"))
      << all_logged();
  NI_NODEADDR peer;
  ASSERT_EQ(GwAccept(server, 5000, &served, &peer), 0);
  EXPECT_EQ(NiTransNodeToIPv4(peer), htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(logged_line("1 NiAccept ok (hdl=" + std::to_string(served) + ", 127.0.0.1)")) << all_logged();
  // No second client is waiting, so the short accept times out. Its log line names the handle, the
  // wait and the text from NiErrStr; a null peer-address pointer is accepted.
  EXPECT_EQ(GwAccept(server, 10, &none, nullptr), NIETIMEOUT);
  EXPECT_TRUE(logged_line("1 NiAccept(hdl=" + std::to_string(server) + ",10) failed (" + NiErrStr(NIETIMEOUT) + ")"))
      << all_logged();

  int n = 0;
  ASSERT_EQ(GwWrite(client, "ping", 4, 5000, &n), 0);
  char in[8];
  ASSERT_EQ(GwRead(served, in, sizeof in, 5000, &n), 0);
  EXPECT_EQ(std::string(in, (size_t)n), "ping");
  // A broken connection is no failure worth a log line; a bad handle is.
  EXPECT_EQ(GwClose(client), 0);
  EXPECT_TRUE(logged_line("1 NiCloseHandle(hdl=" + std::to_string(client) + ") ok")) << all_logged();
  logged.clear();
  EXPECT_EQ(GwRead(served, in, sizeof in, 5000, &n), NIECONN_BROKEN);
  EXPECT_TRUE(logged.empty()) << all_logged();
  // Writing on the already closed client handle fails and yields exactly one line.
  EXPECT_NE(GwWrite(client, "x", 1, 100, &n), 0);
  EXPECT_EQ(logged.size(), 1u) << all_logged();
  // rfind from position 0 is a starts-with test, since the rest of the line carries the error
  // text.
  EXPECT_EQ(logged[0].rfind("1 NiWrite(hdl=" + std::to_string(client) + ",", 0), 0u) << all_logged();
  GwClose(served);
  GwClose(server);

  // Without the mask bit nothing is logged.
  logged.clear();
  GwLogDefCallback(capture, 0x01);
  // The server was closed above, so this connect fails, which would otherwise produce a log line.
  EXPECT_NE(GwConnect("127.0.0.1", std::to_string(port).c_str(), 5000, &client, 0), 0);
  EXPECT_TRUE(logged.empty()) << all_logged();
}

TEST_F(GwNiTransport, StatisticsCountReadsWritesTimeoutsAndFailedLookups) {
  GW_STAT st;
  // Zeroed, so enabled is 0: the record is hooked up but not counting yet.
  memset(&st, 0, sizeof st);
  gw_stat = &st;
  rawframe::Listener listener;
  NI_HDL h = -1;
  rawframe::Peer peer(Connect(listener, &h));
  ASSERT_TRUE(peer.ok());
  int n = 0;
  char in[16];
  // Disabled: nothing counted.
  ASSERT_EQ(GwWrite(h, "abc", 3, 5000, &n), 0);
  EXPECT_EQ(st.writes.count.units, 0u);

  // Each counter keeps units and millions apart, with units carrying into millions at one million.
  // Starting from 999999 reads and 999998 bytes, the 6-byte "answer" gives 1 million reads with 0
  // units, and 1000004 bytes, that is 1 million with 4 units.
  st.enabled = 1;
  st.reads.count.units = 999999;  // the next read carries into the millions
  st.reads.bytes.units = 999998;
  ASSERT_EQ(GwWrite(h, "abcdefg", 7, 5000, &n), 0);
  // A write counts once per call, with the byte count handed in.
  EXPECT_EQ(st.writes.count.units, 1u);
  EXPECT_EQ(st.writes.bytes.units, 7u);
  ASSERT_TRUE(peer.SendFrame("answer"));
  ASSERT_EQ(GwRead(h, in, sizeof in, 5000, &n), 0);
  EXPECT_EQ(st.reads.count.millions, 1u);
  EXPECT_EQ(st.reads.count.units, 0u);
  EXPECT_EQ(st.reads.bytes.millions, 1u);
  EXPECT_EQ(st.reads.bytes.units, 4u);
  // A timed-out read still counts as a read, raising units from 0 to 1, and also counts as a
  // time-out.
  EXPECT_EQ(GwRead(h, in, sizeof in, 10, &n), NIETIMEOUT);
  EXPECT_EQ(st.reads.count.units, 1u);
  EXPECT_EQ(st.reads.timeouts.units, 1u);
  // Read durations keep their shortest and longest value, and the waited-out read makes the
  // longest non-zero.
  EXPECT_LE(st.reads.shortest_us, st.reads.longest_us);
  EXPECT_GE(st.reads.longest_us, 1u);
  EXPECT_EQ(st.io_failed.units, 0u);

  unsigned short port = 0;
  // A service name the lookup cannot resolve counts one failed lookup. A numeric service parses to
  // its port and adds nothing.
  EXPECT_NE(GwServToNo("no-such-gateway-service", &port), 0);
  EXPECT_EQ(st.serv_lookup_failed.units, 1u);
  EXPECT_EQ(GwServToNo("3300", &port), 0);
  EXPECT_EQ(port, 3300);
  EXPECT_EQ(st.serv_lookup_failed.units, 1u);

  // A broken connection counts neither as a read nor as a failure.
  peer.Close();
  EXPECT_EQ(GwRead(h, in, sizeof in, 5000, &n), NIECONN_BROKEN);
  EXPECT_EQ(st.reads.count.units, 1u);
  EXPECT_EQ(st.io_failed.units, 0u);
  GwClose(h);
  // Once the handle itself is closed, a write fails, and unlike the broken connection this counts
  // as an I/O failure.
  EXPECT_NE(GwWrite(h, "x", 1, 10, &n), 0);
  EXPECT_EQ(st.io_failed.units, 1u);
}

// GwElapsedUs treats a difference of 2^32 - 10^6 (4293967296) or more as a step back and returns
// 0. From 0, 4293967295 is still counted and one more gives 0, while 5 to 4 would be 2^32 - 1. A
// real wrap, 4294967286 to 5, gives 10 + 5 = 15.
TEST_F(GwNiTransport, ElapsedTimeAcrossAClockWrap) {
  struct Case {
    uint32_t start, end, want;
  } cases[] = {
      {100, 250, 150},
      {UINT32_MAX - 9, 5, 15},
      {0, 4293967295u, 4293967295u},
      {0, 4293967296u, 0},
      {5, 4, 0},  // a wrap of almost the whole clock
  };
  for (const Case &c : cases) EXPECT_EQ(GwElapsedUs(c.start, c.end), c.want) << c.start << " " << c.end;
}

// After GwSetNiBuf(8), a new connection reports NIHP_MAX_QUEUE 8. A message longer than the read
// buffer is handed out in pieces with the rest kept, but a read never runs on into the next
// message: the third read yields "89", not "89ne".
TEST_F(GwNiTransport, BufferedReadsKeepTheRestOfAMessage) {
  GwSetNiBuf(8);
  rawframe::Listener listener;
  NI_HDL h = -1;
  rawframe::Peer peer(Connect(listener, &h));
  ASSERT_TRUE(peer.ok());
  int max_queue = 0;
  ASSERT_EQ(NiGetHdlParam(h, NIHP_MAX_QUEUE, &max_queue), 0);
  EXPECT_EQ(max_queue, 8);
  ASSERT_TRUE(peer.SendFrame("0123456789"));
  ASSERT_TRUE(peer.SendFrame("next"));
  char in[16];
  int n = 0;
  // The first piece is polled for, as the message arrives in the background. The next two take the
  // kept rest with time-out 0.
  ASSERT_EQ(read_when_in(h, in, 4, &n), 0);
  EXPECT_EQ(std::string(in, (size_t)n), "0123");
  ASSERT_EQ(GwRead(h, in, 4, 0, &n), 0);
  EXPECT_EQ(std::string(in, (size_t)n), "4567");
  ASSERT_EQ(GwRead(h, in, 4, 0, &n), 0);
  EXPECT_EQ(std::string(in, (size_t)n), "89");
  ASSERT_EQ(read_when_in(h, in, sizeof in, &n), 0);
  EXPECT_EQ(std::string(in, (size_t)n), "next");
  // A rest left at the close is dropped with the handle.
  ASSERT_TRUE(peer.SendFrame("left over"));
  // Two of the nine bytes are read, leaving seven kept when the handle closes.
  ASSERT_EQ(read_when_in(h, in, 2, &n), 0);
  EXPECT_EQ(GwClose(h), 0);
}

TEST_F(GwNiTransport, BufferedWriteToAFullQueueIsNotReportedAsWritten) {
  // With a queue of 2 and a peer that never reads, 60000-byte writes succeed until the socket
  // buffers and then the queue are full.
  GwSetNiBuf(2);
  rawframe::Listener listener;
  NI_HDL h = -1;
  rawframe::Peer peer(Connect(listener, &h));
  ASSERT_TRUE(peer.ok());
  std::string big(60000, 'q');
  int rc = 0, n = 0, sent = 0;
  for (; sent < 400 && rc == 0; sent++) {  // the peer reads nothing: socket buffers, then the queue fill up
    // The failing write must set the count to 0, so n is set to -1 before each call to tell a
    // written 0 from a stale value.
    n = -1;
    rc = GwWrite(h, big.data(), (int)big.size(), 5000, &n);
    if (rc == 0) { EXPECT_EQ(n, (int)big.size()); }
  }
  EXPECT_EQ(rc, NIEQUE_FULL);
  EXPECT_EQ(n, 0);
  // The framing is intact: the peer gets whole messages.
  std::string got;
  ASSERT_TRUE(peer.RecvFrame(&got));
  EXPECT_EQ(got, big);
  GwClose(h);
}

// With physical address resolution off, all three address-to-text forms give the dotted literal.
TEST_F(GwNiTransport, AddressTextsAndServiceNames) {
  NI_NODEADDR loop;
  ASSERT_EQ(GwHostToAddr("127.0.0.1", &loop), 0);
  char buf[256];
  GwNiSetResolvePhysAddr(0);
  EXPECT_STREQ(GwAddrToHost(&loop, buf, sizeof buf), "127.0.0.1");
  EXPECT_STREQ(GwAddrToHost2(&loop, buf, sizeof buf), "127.0.0.1");
  EXPECT_STREQ(GwAddrToHostCanon(&loop, buf, sizeof buf), "127.0.0.1");
  // Too small for the text: "???" from the quiet form, null from the canonical one.
  char small[4];
  EXPECT_STREQ(GwAddrToHost2(&loop, small, sizeof small), "???");
  EXPECT_EQ(GwAddrToHostCanon(&loop, small, sizeof small), nullptr);
  GwNiSetResolvePhysAddr(1);
  EXPECT_STRNE(GwAddrToHost(&loop, buf, sizeof buf), "");
  EXPECT_STRNE(GwAddrToHost2(&loop, buf, sizeof buf), "???");
  // GwNoToServ fills and returns the caller's buffer. Whether it holds a service name or the
  // number depends on the system, so only non-empty is checked.
  EXPECT_EQ(GwNoToServ(3300, buf, sizeof buf), buf);
  EXPECT_STRNE(buf, "");
  // Both resolver time-out setters report success with 0.
  EXPECT_EQ(GwNiSetResolveTimeout(250), 0);
  EXPECT_EQ(GwNiSetResolveTimeoutFunc(), 0);
}

// When NI also listens on a local stream socket named GW_UDS_PATH_PREFIX plus the port, a handle
// accepted there reports that port as its own, as GwUdsPathPort parses it from the path.
TEST_F(GwNiTransport, LocalStreamConnectionReportsThePortOfItsPath) {
  uint16_t port = 0;
  NI_HDL server = -1;
  ASSERT_EQ(GwListen2(&port, &server), 0);
  std::string path = GW_UDS_PATH_PREFIX + std::to_string(port);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    GwClose(server);
    // The socket and server are released first, since GTEST_SKIP returns from the test.
    GTEST_SKIP() << "NI listens on no local stream socket here (" << path << ")";
  }
  NI_HDL served = -1;
  ASSERT_EQ(GwAccept(server, 5000, &served, nullptr), 0);
  NI_NODEADDR own;
  unsigned short own_port = 0;
  ASSERT_EQ(GwHdlGetName(served, &own, &own_port), 0);
  EXPECT_EQ(own_port, port);
  close(fd);
  GwClose(served);
  GwClose(server);
}

// The CPI-C trace at level 2 into the capture's file.
class CpicTrace : public errtest::TraceCapture {
 public:
  // Points cpic_tf at the capture's file and sets level 2 while holding DpLock. The destructor
  // puts both back to null and 0 under the same lock.
  CpicTrace() : errtest::TraceCapture(0) {
    DpLock();
    cpic_tf = fp();
    cpic_tl = 2;
    DpUnlock();
  }
  ~CpicTrace() {
    DpLock();
    cpic_tf = nullptr;
    cpic_tl = 0;
    DpUnlock();
  }
};

// The trace shows interest as the three letters R, W and C in that order, a dash for each unset
// one, then the user pointer printed with %p and the handle.
TEST_F(GwNiTransport, SelectSetFlagsReachTheSetAndAreTraced) {
  uint16_t port = 0;
  NI_HDL server = -1, client = -1, served = -1;
  ASSERT_EQ(GwListen2(&port, &server), 0);
  ASSERT_EQ(GwConnect("127.0.0.1", std::to_string(port).c_str(), 5000, &client, 0), 0);
  ASSERT_EQ(GwAccept(server, 5000, &served, nullptr), 0);
  NISEL *set = nullptr;
  ASSERT_EQ(NiSelNewSet(&set), 0);
  // Tracing starts here, after the connections are set up.
  CpicTrace trace;
  int mark = 0;
  char want[128];

  // Write interest only: the idle connection is ready to write, not to read.
  ASSERT_EQ(GwSelSet(set, served, GW_SEL_WRITE, &mark), 0);
  snprintf(want, sizeof want, "GwSelSet: set -W- (%p) for hdl %d", (void *)&mark, (int)served);
  EXPECT_NE(trace.Text().find(want), std::string::npos) << trace.Text();
  // An idle connected socket is writable at once, so the select returns within its wait. NiSelNext
  // yields the handle together with the data pointer given to GwSelSet.
  ASSERT_EQ(NiSelSelect(set, 1000), 0);
  unsigned char r = 0, w = 0, c = 0;
  const void *data = nullptr;
  EXPECT_EQ(NiSelNext(set, &r, &w, &c, &data), served);
  EXPECT_EQ(r, 0);
  EXPECT_NE(w, 0);
  EXPECT_EQ(data, &mark);

  // Read added, write cleared: only a message makes it ready.
  ASSERT_EQ(GwSelSet(set, served, GW_SEL_READ, &mark), 0);
  ASSERT_EQ(GwSelClear(set, served, GW_SEL_WRITE), 0);
  snprintf(want, sizeof want, "GwSelClear: clear -W- for hdl %d", (int)served);
  EXPECT_NE(trace.Text().find(want), std::string::npos) << trace.Text();
  // No data has been sent yet, so the short wait times out.
  EXPECT_EQ(NiSelSelect(set, 50), NIETIMEOUT);
  int n = 0;
  ASSERT_EQ(GwWrite(client, "go", 2, 5000, &n), 0);
  ASSERT_EQ(NiSelSelect(set, 5000), 0);
  EXPECT_EQ(NiSelNext(set, &r, &w, &c, &data), served);
  EXPECT_NE(r, 0);
  EXPECT_EQ(w, 0);

  // Both letters cleared take the handle out of the set.
  ASSERT_EQ(GwSelClear(set, served, GW_SEL_READ | GW_SEL_WRITE), 0);
  snprintf(want, sizeof want, "GwSelClear: clear RW- for hdl %d", (int)served);
  EXPECT_NE(trace.Text().find(want), std::string::npos) << trace.Text();
  EXPECT_EQ(NiSelIsMember(set, served), 0);

  // Connect interest is for a listen handle: a waiting connection makes it ready.
  ASSERT_EQ(GwSelSet(set, server, GW_SEL_CONNECT, nullptr), 0);
  snprintf(want, sizeof want, "GwSelSet: set --C (%p) for hdl %d", (void *)nullptr, (int)server);
  EXPECT_NE(trace.Text().find(want), std::string::npos) << trace.Text();
  // This second connection is left unaccepted, and its wait is what marks the listen handle ready
  // with the connect flag.
  NI_HDL second = -1;
  ASSERT_EQ(GwConnect("127.0.0.1", std::to_string(port).c_str(), 5000, &second, 0), 0);
  ASSERT_EQ(NiSelSelect(set, 5000), 0);
  EXPECT_EQ(NiSelNext(set, &r, &w, &c, &data), server);
  EXPECT_NE(c, 0);
  // Clearing its only interest takes the listen handle out of the set as well.
  ASSERT_EQ(GwSelClear(set, server, GW_SEL_CONNECT), 0);
  EXPECT_EQ(NiSelIsMember(set, server), 0);
  // Read interest on a listen handle is refused by NI, and its code comes back.
  EXPECT_EQ(GwSelSet(set, server, GW_SEL_READ, nullptr), NIEINVAL);
  GwClose(second);

  NiSelDestroySet(&set);
  GwClose(client);
  GwClose(served);
  GwClose(server);
}

// rx is bound to an ephemeral loopback port and made non-blocking, so a receive with nothing
// queued returns NIETIMEOUT at once and sets the count to 0.
TEST_F(GwNiTransport, DatagramReceiveIsCountedAsARead) {
  GwLogDefCallback(capture, GW_LOG_NI);
  NI_HDL rx = -1, tx = -1;
  ASSERT_EQ(NiDgHdlCreateForProto(&rx, SI_AF_INET), 0);
  ASSERT_EQ(NiDgHdlCreateForProto(&tx, SI_AF_INET), 0);
  NI_NODEADDR lo;
  ASSERT_EQ(NiHostToAddr("127.0.0.1", &lo), 0);
  uint16_t rx_port = 0;
  ASSERT_EQ(NiDgHdlBind3(rx, &lo, &rx_port), 0);
  ASSERT_EQ(NiHdlSetBlockmode(rx, 0), 0);
  char buf[16];
  int got = -1;

  // Without a statistics record nothing is counted; the result still comes.
  EXPECT_EQ(GwNiDgHdlRecvFrom(rx, buf, sizeof buf, &got), NIETIMEOUT);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(logged.empty()) << "a time-out is no failure: " << all_logged();

  GW_STAT st;
  memset(&st, 0, sizeof st);
  st.enabled = 1;
  gw_stat = &st;
  // With statistics enabled, the empty receive counts as one read and one time-out.
  EXPECT_EQ(GwNiDgHdlRecvFrom(rx, buf, sizeof buf, &got), NIETIMEOUT);
  EXPECT_EQ(st.reads.count.units, 1u);
  EXPECT_EQ(st.reads.timeouts.units, 1u);
  int sent = 0;
  ASSERT_EQ(NiDgHdlSendTo(tx, &lo, rx_port, "datagram", 8, &sent), 0);
  // Waits up to 5000 for rx to become readable, since the non-blocking receive would otherwise
  // race the datagram.
  ASSERT_EQ(NiPeekEx(rx, NI_READ, 0, 5000), 0);
  ASSERT_EQ(GwNiDgHdlRecvFrom(rx, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, (size_t)got), "datagram");
  // The sender used NiDgHdlSendTo directly, not a gateway wrapper, so the writes stay at 0 while
  // reads reach 2 with 8 bytes.
  EXPECT_EQ(st.reads.count.units, 2u);
  EXPECT_EQ(st.reads.bytes.units, 8u);
  EXPECT_EQ(st.reads.timeouts.units, 1u);
  EXPECT_EQ(st.io_failed.units, 0u);
  EXPECT_EQ(st.writes.count.units, 0u);

  // A closed handle is a failure: counted and logged.
  NiDgHdlClose(rx);
  // A receive on the closed handle fails, counting one I/O failure and writing one log line that
  // starts with the call and the handle number.
  EXPECT_NE(GwNiDgHdlRecvFrom(rx, buf, sizeof buf, &got), 0);
  EXPECT_EQ(st.io_failed.units, 1u);
  ASSERT_EQ(logged.size(), 1u) << all_logged();
  EXPECT_EQ(logged[0].rfind("1 NiDgHdlRecvFrom(" + std::to_string(rx) + ") failed (", 0), 0u) << all_logged();
  NiDgHdlClose(tx);
}

}  // namespace
