// Socket addresses and socket set-up of NI handles on real sockets: raw
// addresses, NI's socket defaults and buffer sizes, binding with the free-port
// search, Unix domain socket files beside listen sockets, option calls.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiSockTest : public nitest::NiStarted {
protected:
  // Closes the descriptors that Occupy kept, which frees their ports, before the base fixture
  // finishes its own teardown; busy_ only grows during a test.
  void TearDown() override {
    for (int fd : busy_)
      close(fd);
    NiStarted::TearDown();
  }

  // Creates a connection handle and sets only the family and type, with no socket yet. Tests call
  // NiIInitSocket on h->con.mSocket afterwards to create the descriptor.
  NITAB *Con(int family, int type) {
    NITAB *h = nullptr;
    EXPECT_EQ(NiICreateHandle(&h, NI_INITIAL_CON, &tf), 0);
    h->con.mSocket.family = family;
    h->con.mSocket.type = type;
    return h;
  }

  // A listen handle with an IP socket (unless ipFamily is 0) and a Unix
  // domain socket, both created.
  NITAB *Lis(int ipFamily, bool uds) {
    NITAB *h = nullptr;
    EXPECT_EQ(NiICreateHandle(&h, NI_INITIAL_LIS, &tf), 0);
    // With ipFamily 0 the IP socket is never initialised, so only the Unix domain socket exists;
    // the option test relies on this to reach that socket.
    if (ipFamily != 0) {
      h->lis.mIPSocket.family = ipFamily;
      h->lis.mIPSocket.type = SI_SOCK_STREAM;
      EXPECT_EQ(NiIInitSocket(h, &h->lis.mIPSocket), 0);
    }
    if (uds) {
      h->lis.mUDSocket.family = SI_AF_UNIX;
      h->lis.mUDSocket.type = SI_SOCK_STREAM;
      EXPECT_EQ(NiIInitSocket(h, &h->lis.mUDSocket), 0);
    }
    return h;
  }

  // Reads an int option. If getsockopt fails, the expectation records it and the -1 sentinel is
  // returned, which no tested option has as a real value.
  static int IntOpt(int fd, int level, int option) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, option, &v, &len), 0);
    return v;
  }

  // Keeps a TCP port of 0.0.0.0 in use until the test ends; false when
  // something else holds it already (in use all the same).
  void Occupy(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0)
      busy_.push_back(fd);
    else
      close(fd);
  }

  // Probes by binding and closing at once, so the result only holds for that moment. The caller
  // uses it to confirm that Occupy left each port busy.
  static bool PortFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  // The Unix domain file expected for a port: port 3200 gives dir_ + "/s3200".
  std::string UdsFile(uint16_t port) const { return dir_ + "/s" + std::to_string(port); }

  std::vector<int> busy_;
};

TEST_F(NiSockTest, RawAddressesFollowTheSocketsFamily) {
  NITAB *h = Con(SI_AF_INET, SI_SOCK_STREAM);
  unsigned char raw[SI_UDS_PATH_LEN];
  uint32_t len = 0;
  const NI_NODEADDR v4 = nitest::Addr("::ffff:10.0.0.1");
  const NI_NODEADDR v6 = nitest::Addr("fd00::7");

  // Fields in order: socket number -1 (no descriptor), family, type, and a zero last field;
  // NiIMakeSockAddr needs only the family here.
  SI_SOCK s4 = {-1, SI_AF_INET, SI_SOCK_STREAM, 0};
  // An IPv4-mapped address on an AF_INET socket becomes the 4 bytes after the 12-byte ::ffff:
  // prefix, so len is 4.
  ASSERT_EQ(NiIMakeSockAddr(h, &s4, &v4, htons(80), raw, &len), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(memcmp(raw, v4.addr + 12, 4), 0);

  // Trace level 1 is needed so that the refusal line below reaches the trace.
  Level(1);
  EXPECT_EQ(NiIMakeSockAddr(h, &s4, &v6, htons(80), raw, &len), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiIMakeSockAddr: socket does not support IPv6");
  EXPECT_NE(Trace().find("IPv6 address 'fd00::7' not supported by hdl 1 with AF_INET sock -1 (probably IPv6 not "
                         "enabled (IPv4))"),
            std::string::npos)
      << Trace();

  // On an AF_INET6 socket the whole 16-byte address is copied unchanged.
  SI_SOCK s6 = {-1, SI_AF_INET6, SI_SOCK_STREAM, 0};
  ASSERT_EQ(NiIMakeSockAddr(h, &s6, &v6, htons(80), raw, &len), 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(memcmp(raw, v6.addr, 16), 0);

  SI_SOCK su = {-1, SI_AF_UNIX, SI_SOCK_STREAM, 0};
  // Each pattern's %d is replaced by the host-order port, so htons(3200) yields "3200" in the
  // path. The raw length is the fixed 108 whatever the path's length.
  for (const auto &[pattern, path] : {std::pair<std::string, std::string>{"/tmp/.kuvstream%d", "/tmp/.kuvstream3200"},
                                      {"/var/run/ni%d", "/var/run/ni3200"},
                                      {"/run/a%d.sock", "/run/a3200.sock"}}) {
    ASSERT_EQ(SetUdsPattern(pattern), 0);
    ASSERT_EQ(NiIMakeSockAddr(h, &su, nullptr, htons(3200), raw, &len), 0);
    EXPECT_EQ(len, 108u);
    EXPECT_STREQ(reinterpret_cast<char *>(raw), path.c_str());
    // And back.
    char back[SI_UDS_PATH_LEN];
    NI_NODEADDR addr;
    uint16_t port = 1;
    // Solving the raw path gives back the same path and sets the port to 0, since a Unix domain
    // address carries no port; port starts at 1 so that the overwrite is visible.
    ASSERT_EQ(NiISolveSockAddr(h, &su, raw, htons(3200), 0, 0, &addr, &port, back), 0);
    EXPECT_EQ(path, back);
    EXPECT_EQ(port, 0);
  }

  // A family other than AF_INET, AF_INET6 or AF_UNIX is refused before any copying.
  SI_SOCK bad = {-1, 99, SI_SOCK_STREAM, 0};
  EXPECT_EQ(NiIMakeSockAddr(h, &bad, &v4, 0, raw, &len), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiIMakeSockAddr: invalid family 99");
}

TEST_F(NiSockTest, NewSocketsGetNisDefaults) {
  NITAB *tcp = Con(SI_AF_INET, SI_SOCK_STREAM);
  ASSERT_EQ(NiIInitSocket(tcp, &tcp->con.mSocket), 0);
  const int fd = tcp->con.mSocket.socketNo;
  ASSERT_GE(fd, 0);
  // A TCP socket gets TCP_NODELAY and SO_REUSEADDR, keeps keepalive off, and is close-on-exec.
  // g_maxSocketNo must be at least the highest descriptor NI has made.
  EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_GE(g_maxSocketNo, fd);

  NITAB *dg = Con(SI_AF_INET, SI_SOCK_DGRAM);
  ASSERT_EQ(NiIInitSocket(dg, &dg->con.mSocket), 0);
  EXPECT_EQ(IntOpt(dg->con.mSocket.socketNo, SOL_SOCKET, SO_REUSEADDR), 1);

  NITAB *uds = Con(SI_AF_UNIX, SI_SOCK_STREAM);
  ASSERT_EQ(NiIInitSocket(uds, &uds->con.mSocket), 0);
  // A Unix domain socket gets no SO_REUSEADDR but is still close-on-exec.
  EXPECT_EQ(IntOpt(uds->con.mSocket.socketNo, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_NE(fcntl(uds->con.mSocket.socketNo, F_GETFD) & FD_CLOEXEC, 0);

  // A socket of a type NI does not use is closed and refused.
  NITAB *odd = Con(SI_AF_UNIX, SOCK_SEQPACKET);
  // A descriptor already present in socketNo is only checked, not created anew. Its SOCK_SEQPACKET
  // type is refused, and the type number appears in the error detail.
  odd->con.mSocket.socketNo = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const int oddFd = odd->con.mSocket.socketNo;
  ASSERT_GE(oddFd, 0);
  EXPECT_EQ(NiIInitSocket(odd, &odd->con.mSocket), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiIInitSocket: invalid socket type (5)");
  EXPECT_EQ(odd->con.mSocket.socketNo, NI_INVALID_SOCK);
  // fcntl failing with -1 shows that NiIInitSocket closed the descriptor itself, not merely forgot
  // it.
  EXPECT_EQ(fcntl(oddFd, F_GETFD), -1);

  // A family the system refuses.
  NITAB *none = Con(12345, SI_SOCK_STREAM);
  EXPECT_EQ(NiIInitSocket(none, &none->con.mSocket), NIEINTERN);
  EXPECT_EQ(none->con.mSocket.socketNo, NI_INVALID_SOCK);
}

TEST_F(NiSockTest, BufferSizesAreRaisedToTheSettingOrForcedToIt) {
  // niSockBufferSize holds a size, optionally ORed with NI_SOCK_BUF_FORCE. Each call makes a fresh
  // handle so that the setting applies at socket creation, then reads both buffer sizes back.
  auto sizes = [this](uint32_t setting) {
    niSockBufferSize = setting;
    NITAB *h = Con(SI_AF_INET, SI_SOCK_STREAM);
    EXPECT_EQ(NiIInitSocket(h, &h->con.mSocket), 0);
    SI_OPT_VAL v = {};
    int rcv = 0, snd = 0;
    v.value1 = &rcv;
    v.length1 = 4;
    EXPECT_EQ(SiGetSockOpt(&h->con.mSocket, SI_SOL_SOCKET, SI_SO_RCVBUF, &v), 0);
    v.value1 = &snd;
    EXPECT_EQ(SiGetSockOpt(&h->con.mSocket, SI_SOL_SOCKET, SI_SO_SNDBUF, &v), 0);
    return std::pair<int, int>(rcv, snd);
  };
  const auto plain = sizes(0);
  ASSERT_GT(plain.first, 4096);
  ASSERT_GT(plain.second, 4096);
  EXPECT_EQ(sizes(NI_SOCK_BUF_FORCE), plain) << "force without a size changes nothing";
  EXPECT_EQ(sizes(4096), plain) << "a smaller size changes nothing without force";
  const auto forced = sizes(NI_SOCK_BUF_FORCE | 65536);
  EXPECT_EQ(forced, std::make_pair(65536, 65536));
  // The midpoint exceeds one default only when the two differ, so only then is a raise observable.
  // Example: rcv 131072 and snd 16384 give between 73728, so rcv stays 131072 while snd is raised
  // to 73728.
  const int between = (plain.first + plain.second) / 2;
  if (plain.first != plain.second) {
    const auto raised = sizes(static_cast<uint32_t>(between));
    EXPECT_EQ(raised.first, std::max(plain.first, between));
    EXPECT_EQ(raised.second, std::max(plain.second, between));
  }
}

TEST_F(NiSockTest, TheFreePortSearchGoesDownFrom65000AndContinuesBelowTheLastPort) {
  Level(3);
  NITAB *a = Con(SI_AF_INET, SI_SOCK_STREAM);
  ASSERT_EQ(NiIInitSocket(a, &a->con.mSocket), 0);
  // NI_FIND_FREE_PORT makes NiIBind search for a port and write the chosen one back into port.
  uint16_t port = htons(NI_FIND_FREE_PORT);
  ASSERT_EQ(NiIBind(a, nullptr, &port, 0, NI_SO_REUSEADDR_DEFAULT), 0);
  const unsigned p = ntohs(port);
  ASSERT_LE(p, 65000u);
  ASSERT_GE(p, 64000u);
  // Every port above it was tried and in use.
  const std::string trace = Trace();
  // Every port from p+1 up to 65000 must have its own "already used" line, so a port skipped by
  // the search fails the test.
  for (unsigned q = p + 1; q <= 65000; ++q)
    EXPECT_NE(trace.find("port " + std::to_string(q) + " already used"), std::string::npos) << q;
  // lastNetServNoIncDec1 is left one below the chosen port, which is where the next search starts.
  EXPECT_EQ(lastNetServNoIncDec1, p - 1);
  EXPECT_EQ(IntOpt(a->con.mSocket.socketNo, SOL_SOCKET, SO_REUSEADDR), 0) << "the search switches reuse off";

  NITAB *b = Con(SI_AF_INET, SI_SOCK_STREAM);
  ASSERT_EQ(NiIInitSocket(b, &b->con.mSocket), 0);
  uint16_t port2 = htons(NI_FIND_FREE_PORT);
  // Clearing first lets the trace check below see only the second search.
  ClearTrace();
  ASSERT_EQ(NiIBind(b, nullptr, &port2, 0, NI_SO_REUSEADDR_DEFAULT), 0);
  EXPECT_LT(ntohs(port2), p);
  EXPECT_EQ(Trace().find("port " + std::to_string(p) + " already used"), std::string::npos)
      << "the second search starts below the first port";
}

TEST_F(NiSockTest, AnExhaustedRangeGivesNoFreePortAfterOneBindPerPort) {
  // Three occupied ports with the check after it make the exhausted range certain, rather than
  // dependent on what else runs on the host.
  for (uint16_t q = 5000; q <= 5002; ++q)
    Occupy(q);
  for (uint16_t q = 5000; q <= 5002; ++q)
    ASSERT_FALSE(PortFree(q));
  // Limits the search to ports 5000 through 5002, with nip_inc_serv_no set to 1.
  nip_portrange = 1;
  nip_minport = 5000;
  nip_maxport = 5002;
  nip_inc_serv_no = 1;
  Level(3);
  NITAB *h = Con(SI_AF_INET, SI_SOCK_STREAM);
  ASSERT_EQ(NiIInitSocket(h, &h->con.mSocket), 0);
  uint16_t port = htons(NI_FIND_FREE_PORT);
  EXPECT_EQ(NiIBind(h, nullptr, &port, 0, NI_SO_REUSEADDR_DEFAULT), NIENOFREEPORT);
  // On failure the caller's port is left as the search request.
  EXPECT_EQ(port, htons(NI_FIND_FREE_PORT));
  const std::string trace = Trace();
  // Exactly three lines means one bind attempt per port and no retries.
  EXPECT_EQ(nitest::CountOf(trace, "already used"), 3) << trace;
  for (const char *q : {"port 5000 already", "port 5001 already", "port 5002 already"})
    EXPECT_NE(trace.find(q), std::string::npos) << q;
  EXPECT_NE(trace.find("NiIBind: no more free ports (hdl 1; [5000,5002]; last port: 5002; "), std::string::npos)
      << trace;
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiIBind: no free port for hdl 1 within min 5000 max 5002");

  // An empty range tries nothing.
  nip_maxport = 4999;
  ClearTrace();
  EXPECT_EQ(NiIBind(h, nullptr, &port, 0, NI_SO_REUSEADDR_DEFAULT), NIENOFREEPORT);
  EXPECT_EQ(nitest::CountOf(Trace(), "already used"), 0);
}

TEST_F(NiSockTest, AFixedPortInUseIsServiceUsed) {
  NITAB *a = Con(SI_AF_INET, SI_SOCK_STREAM);
  ASSERT_EQ(NiIInitSocket(a, &a->con.mSocket), 0);
  uint16_t port = 0;
  const NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
  // Loopback with port 0 lets the system pick the port. listen then makes that port truly busy for
  // the second bind.
  ASSERT_EQ(NiIBind(a, &loop, &port, 0, NI_SO_REUSEADDR_DEFAULT), 0);
  ASSERT_NE(port, 0) << "port 0 comes back as the system's choice";
  ASSERT_EQ(listen(a->con.mSocket.socketNo, 1), 0);

  NITAB *b = Con(SI_AF_INET, SI_SOCK_STREAM);
  ASSERT_EQ(NiIInitSocket(b, &b->con.mSocket), 0);
  uint16_t same = port;
  // With reuse off, binding the same address and port fails with NIESERV_USED, and SO_REUSEADDR
  // stays off.
  EXPECT_EQ(NiIBind(b, &loop, &same, 0, NI_SO_REUSEADDR_OFF), NIESERV_USED);
  EXPECT_EQ(IntOpt(b->con.mSocket.socketNo, SOL_SOCKET, SO_REUSEADDR), 0);

  // An address that is not this host's.
  const NI_NODEADDR foreign = nitest::Addr("::ffff:192.0.2.1");
  uint16_t any = 0;
  EXPECT_EQ(NiIBind(b, &foreign, &any, 0, NI_SO_REUSEADDR_DEFAULT), NIEMYHOST_VERIFY);
}

TEST_F(NiSockTest, AListenHandleBindsItsUnixDomainSocketBesideTheIpSocket) {
  Level(2);
  NITAB *h = Lis(SI_AF_INET, true);
  uint16_t port = htons(NI_FIND_FREE_PORT);
  ASSERT_EQ(NiIBind(h, nullptr, &port, 0, NI_SO_REUSEADDR_DEFAULT), 0);
  // The file name is derived from the port that the free-port search chose.
  const std::string file = UdsFile(ntohs(port));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_NE(Trace().find("NiIBind: hdl 1 bound to 0.0.0.0:" + std::to_string(ntohs(port)) + " (inc. UDS)"),
            std::string::npos)
      << Trace();

  // The dump shows the IP address and port followed by the Unix domain file path on the LOCAL
  // line.
  char dump[NI_HDL_DUMP_LEN];
  ASSERT_EQ(NiIHdlDump(h, dump, sizeof dump), 0);
  EXPECT_NE(std::string(dump).find("TYPE     = STREAM IPv4 LOCAL\n"), std::string::npos) << dump;
  EXPECT_NE(std::string(dump).find("LOCAL    = 0.0.0.0:" + std::to_string(ntohs(port)) + " " + file + "\n"),
            std::string::npos)
      << dump;

  // Closing with file removal takes the file away; without, it stays.
  ASSERT_EQ(NiICloseHandle(h, 1, 0), 0);
  EXPECT_NE(stat(file.c_str(), &st), 0);

  NITAB *k = Lis(SI_AF_INET, true);
  uint16_t port2 = htons(NI_FIND_FREE_PORT);
  ASSERT_EQ(NiIBind(k, nullptr, &port2, 0, NI_SO_REUSEADDR_DEFAULT), 0);
  const std::string file2 = UdsFile(ntohs(port2));
  ASSERT_EQ(NiICloseHandle(k, 0, 0), 0);
  EXPECT_EQ(stat(file2.c_str(), &st), 0);

  // A stale file of our own is replaced.
  NITAB *again = Lis(SI_AF_INET, true);
  // file2 still exists from k, yet binding the same port succeeds and creates the Unix domain
  // socket; the fourth argument is 1 here.
  ASSERT_EQ(NiIBind(again, nullptr, &port2, 1, NI_SO_REUSEADDR_DEFAULT), 0);
  EXPECT_NE(again->lis.mUDSocket.socketNo, NI_INVALID_SOCK);
}

TEST_F(NiSockTest, AUnixDomainFileOfAnotherUserIsNeverTakenOver) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make a file as another user";
  // A world-writable sticky directory lets uid 65534 create its file there.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  uint16_t port = 0;
  {
    // The port our IP socket will have.
    NITAB *probe = Con(SI_AF_INET, SI_SOCK_STREAM);
    ASSERT_EQ(NiIInitSocket(probe, &probe->con.mSocket), 0);
    ASSERT_EQ(NiIBind(probe, nullptr, &port, 0, NI_SO_REUSEADDR_DEFAULT), 0);
    ASSERT_EQ(NiICloseHandle(probe, 1, 0), 0);
  }
  const std::string file = UdsFile(ntohs(port));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child drops to uid/gid 65534 and binds the Unix domain socket at the expected path. Exit
  // code 2 means the privilege drop failed, 3 means the bind failed, and 0 means the file was
  // made.
  if (child == 0) {
    // A low-privilege user squats on the name.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", file.c_str());
    _exit(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not make the file";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u);

  Level(1);
  // Both values of the fourth argument must fail with NIESERV_USED, name the owning user, and
  // leave the file and its owner untouched.
  for (unsigned char required : {0, 1}) {
    NITAB *h = Lis(SI_AF_INET, true);
    uint16_t p = port;
    EXPECT_EQ(NiIBind(h, nullptr, &p, required, NI_SO_REUSEADDR_DEFAULT), NIESERV_USED) << int(required);
    EXPECT_EQ(Field(ERR_FLD_RC), std::to_string(NIESERV_USED));
    EXPECT_NE(Field(ERR_FLD_DETAIL).find("belongs to user 65534"), std::string::npos) << Field(ERR_FLD_DETAIL);
    ASSERT_EQ(stat(file.c_str(), &st), 0) << "the file stays";
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(NiICloseHandle(h, 0, 0), 0);
  }
}

TEST_F(NiSockTest, OptionCallsOfAListenHandleWithoutIpSocketReachItsUnixDomainSocket) {
  // With no IP socket, option calls on this listen handle act on its Unix domain socket.
  NITAB *h = Lis(0, true);
  int size = 8192;
  SI_OPT_VAL v = {};
  v.value1 = &size;
  v.length1 = 4;
  Level(2);
  ASSERT_EQ(NiISetSockOpt(h, SI_SOL_SOCKET, SI_SO_SNDBUF, &v, "8192"), 0);
  EXPECT_NE(Trace().find("NiISetSockOpt: set option SOL_SOCKET-SO_SNDBUF of hdl 1 to 8192"), std::string::npos);
  int back = 0;
  v.value1 = &back;
  ASSERT_EQ(NiIGetSockOpt(h, SI_SOL_SOCKET, SI_SO_SNDBUF, &v), 0);
  EXPECT_EQ(back, 8192);

  // Unknown options are refused with their names in the record.
  EXPECT_NE(NiISetSockOpt(h, SI_SOL_SOCKET, 9999, &v, nullptr), 0);

  // An RI handle refuses option calls with NIEINVAL, and the handle's number appears in the
  // detail.
  NITAB *ri = nullptr;
  ASSERT_EQ(NiICreateHandle(&ri, NI_INITIAL_RIL, &tf), 0);
  EXPECT_EQ(NiIGetSockOpt(ri, SI_SOL_SOCKET, SI_SO_SNDBUF, &v), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiIGetSockOpt: not supported for RI hdl 9");
}

TEST_F(NiSockTest, OptionsAndLevelsHaveTheirTraceNames) {
  // Pairs each SI_ option constant with the name the trace uses; the IPv6 membership options trace
  // as IPV6_JOIN_GROUP and IPV6_LEAVE_GROUP.
  const struct {
    const int *option;
    const char *name;
  } options[] = {
      {&SI_SO_SNDBUF, "SO_SNDBUF"},
      {&SI_SO_RCVBUF, "SO_RCVBUF"},
      {&SI_SO_ERROR, "SO_ERROR"},
      {&SI_SO_REUSEADDR, "SO_REUSEADDR"},
      {&SI_SO_KEEPALIVE, "SO_KEEPALIVE"},
      {&SI_SO_LINGER, "SO_LINGER"},
      {&SI_IP_ADD_MEMBERSHIP, "IP_ADD_MEMBERSHIP"},
      {&SI_IPV6_ADD_MEMBERSHIP, "IPV6_JOIN_GROUP"},
      {&SI_IPV6_DROP_MEMBERSHIP, "IPV6_LEAVE_GROUP"},
      {&SI_TCP_NODELAY, "TCP_NODELAY"},
  };
  for (const auto &o : options)
    EXPECT_STREQ(NiIGetSockOptName(*o.option), o.name) << o.name;
  // Where two options share a value, the first name wins.
  EXPECT_STREQ(NiIGetSockOptName(SI_SO_REUSEPORT),
               SI_SO_REUSEPORT == SI_SO_REUSEADDR ? "SO_REUSEADDR" : "SO_REUSEPORT");
  // Values that match no entry give "?" for options and levels alike.
  EXPECT_STREQ(NiIGetSockOptName(-77), "?");
  EXPECT_STREQ(NiIGetSockLevel(SI_SOL_SOCKET), "SOL_SOCKET");
  EXPECT_STREQ(NiIGetSockLevel(SI_IPPROTO_IPV6), "IPPROTO_IPV6");
  // The TCP level's trace name keeps its SI_ prefix.
  EXPECT_STREQ(NiIGetSockLevel(SI_IPPROTO_TCP), "SI_IPPROTO_TCP");
  EXPECT_STREQ(NiIGetSockLevel(-77), "?");
}

TEST_F(NiSockTest, AddressTraceLinesNeverReadTheAddressAsAFormat) {
  Level(2);
  NITAB *h = Con(SI_AF_UNIX, SI_SOCK_STREAM);
  h->con.mPeerPort = htons(3200);
  // The format is expanded twice: the first pass fills in the %s arguments and turns %%s into %s,
  // and the address text then fills that %s. The "%n%s%n" argument must appear literally in the
  // output. A Unix domain peer shows as "UDS addr" with its port in parentheses.
  NiITracePeerAddr(h, 0, 0, 0, 2, "%s: peer %%s of %s\n", "NiTest", "%n%s%n");
  EXPECT_NE(Trace().find("NiTest: peer UDS addr (3200) of %n%s%n"), std::string::npos) << Trace();
  const NI_NODEADDR a = nitest::Addr("::ffff:10.0.0.1");
  const uint16_t port = htons(3299);
  NiITraceNodeAddr(&a, &port, 0, &tf, 2, "%s: to %%s\n", "NiTest");
  EXPECT_NE(Trace().find("NiTest: to 10.0.0.1:3299"), std::string::npos) << Trace();
  // With a null address only the port is printed.
  NiITraceNodeAddr(nullptr, &port, 0, &tf, 2, "%s: only %%s\n", "NiTest");
  EXPECT_NE(Trace().find("NiTest: only 3299"), std::string::npos) << Trace();
}

} // namespace

namespace {

class NiSockNameTest : public NiSockTest {};

TEST_F(NiSockNameTest, NamesOfAUnixDomainPairComeBackAsPaths) {
  NITAB *lis = Lis(0, true);
  uint16_t port = htons(4711);
  // With no IP socket, binding port 4711 creates only the Unix domain file s4711.
  ASSERT_EQ(NiIBind(lis, nullptr, &port, 1, NI_SO_REUSEADDR_DEFAULT), 0);
  ASSERT_EQ(listen(lis->lis.mUDSocket.socketNo, 1), 0);
  const std::string file = UdsFile(4711);

  NITAB *con = Con(SI_AF_UNIX, SI_SOCK_STREAM);
  ASSERT_EQ(NiIInitSocket(con, &con->con.mSocket), 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", file.c_str());
  ASSERT_EQ(connect(con->con.mSocket.socketNo, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // The connection was made directly with connect, so the handle is marked connected by hand.
  con->mType = NI_CONNECTED;

  char path[SI_UDS_PATH_LEN];
  NI_NODEADDR addr;
  uint16_t p = 1;
  // The peer's path comes back, the port is set to 0, and the address is the local one; p starts
  // at 1 so that the overwrite is visible.
  ASSERT_EQ(NiIGetPeerName(con, &con->con.mSocket, &addr, &p, path, 1), 0);
  EXPECT_EQ(file, path);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(nitest::Hex(addr), nitest::Hex(NI_ADDR_LOCAL_INIT));
  // A null address and null port are accepted when only the path is wanted.
  ASSERT_EQ(NiIGetSockName(lis, &lis->lis.mUDSocket, nullptr, nullptr, path, 1), 0);
  EXPECT_EQ(file, path);

  // An empty raw path is read from the socket when asked to.
  Level(2);
  // An all-zero raw path, with the read flag set, makes the trace read the path from the socket.
  unsigned char empty[SI_UDS_PATH_LEN] = {};
  NiITraceSockAddr(con, &con->con.mSocket, empty, 0, 1, 0, 0, 2, "%s: peer %%s\n", "NiTest");
  EXPECT_NE(Trace().find("NiTest: peer " + file), std::string::npos) << Trace();
  NiITracePeerAddr(con, 1, 0, 0, 2, "%s: read %%s\n", "NiTest");
  EXPECT_NE(Trace().find("NiTest: read " + file), std::string::npos) << Trace();

  // A socket that is not connected has no peer: reported only when asked.
  NITAB *lone = Con(SI_AF_INET, SI_SOCK_STREAM);
  ASSERT_EQ(NiIInitSocket(lone, &lone->con.mSocket), 0);
  ErrClear();
  // With the last argument 0 the failure gives NIEINTERN and leaves the info bits at 0. With 1 the
  // result is negative and the info bits become 1.
  EXPECT_EQ(NiIGetPeerName(lone, &lone->con.mSocket, &addr, &p, nullptr, 0), NIEINTERN);
  EXPECT_EQ(ErrIsAInfo() & 0xFF, 0);
  EXPECT_LT(NiIGetPeerName(lone, &lone->con.mSocket, &addr, &p, nullptr, 1), 0);
  EXPECT_EQ(ErrIsAInfo() & 0xFF, 1);
}

TEST_F(NiSockNameTest, PollArraysAreTracedWithTheirEvents) {
  // revents is POLLIN|POLLHUP, which the trace prints as 0x11 with both names.
  SI_POLL_FD fds[2] = {{3, SI_POLLIN, static_cast<short>(SI_POLLIN | SI_POLLHUP)}, {4, SI_POLLOUT, 0}};
  Level(1);
  DumpPFDS(fds, 2, "test");
  // At level 1 nothing is traced; poll arrays are dumped only from level 2.
  EXPECT_EQ(Trace().find("pfd at"), std::string::npos) << "from level 2 only";
  Level(2);
  DumpPFDS(fds, 2, "test");
  // Zero entries with a null text still produce a header, which shows "(-)" in place of the text.
  DumpPFDS(fds, 0, nullptr);
  const std::string t = Trace();
  EXPECT_NE(t.find("(test)"), std::string::npos);
  EXPECT_NE(t.find("index 0: sock 3, events = 0x1 revents = 0x11 (POLLIN POLLHUP ... "), std::string::npos) << t;
  EXPECT_NE(t.find("index 1: sock 4, events = 0x4 revents = 0x0 (... "), std::string::npos) << t;
  EXPECT_NE(t.find("(-)"), std::string::npos);
}

} // namespace
