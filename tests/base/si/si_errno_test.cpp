// errno to SI_RC, call by call, through a system-call table whose every
// entry fails with the errno under test.
#include <errno.h>
#include <poll.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/base/si/si_fixture.h"

namespace {

// Errno that each entry of kFailing leaves behind; every table row sets it just before its call.
int g_errno;
// Counts every entry of kFailing that is reached. The table test expects at least 1, and the
// self-check test expects 0.
int g_calls;

// Counts the call, sets errno to g_errno and returns -1 converted to R. The same body therefore
// serves the int, ssize_t and long entries, and each one fails the POSIX way with the errno under
// test.
template <typename R> R fail() {
  g_calls++;
  errno = g_errno;
  return (R)-1;
}

// Every entry ignores its arguments and fails through fail. A test installs this table in siOs
// just before the call under test and puts siOsSystem back right after, so that call cannot reach
// a real socket.
const SI_OS kFailing = {
    .socket = [](int, int, int) { return fail<int>(); },
    .close = [](int) { return fail<int>(); },
    .bind = [](int, const struct sockaddr *, socklen_t) { return fail<int>(); },
    .listen = [](int, int) { return fail<int>(); },
    .accept = [](int, struct sockaddr *, socklen_t *) { return fail<int>(); },
    .connect = [](int, const struct sockaddr *, socklen_t) { return fail<int>(); },
    .send = [](int, const void *, size_t, int) { return fail<ssize_t>(); },
    .writev = [](int, const struct iovec *, int) { return fail<ssize_t>(); },
    .sendto = [](int, const void *, size_t, int, const struct sockaddr *,
                 socklen_t) { return fail<ssize_t>(); },
    .sendmsg = [](int, const struct msghdr *, int) { return fail<ssize_t>(); },
    .recv = [](int, void *, size_t, int) { return fail<ssize_t>(); },
    .readv = [](int, const struct iovec *, int) { return fail<ssize_t>(); },
    .recvfrom = [](int, void *, size_t, int, struct sockaddr *,
                   socklen_t *) { return fail<ssize_t>(); },
    .recvmsg = [](int, struct msghdr *, int) { return fail<ssize_t>(); },
    .ioctl = [](int, unsigned long, int *) { return fail<int>(); },
    .shutdown = [](int, int) { return fail<int>(); },
    .getsockname = [](int, struct sockaddr *, socklen_t *) { return fail<int>(); },
    .getpeername = [](int, struct sockaddr *, socklen_t *) { return fail<int>(); },
    .getsockopt = [](int, int, int, void *, socklen_t *) { return fail<int>(); },
    .setsockopt = [](int, int, int, const void *, socklen_t) { return fail<int>(); },
    .fcntl = [](int, int, long) { return fail<int>(); },
    .select = [](int, fd_set *, fd_set *, fd_set *, struct timeval *) { return fail<int>(); },
    .poll = [](struct pollfd *, nfds_t, int) { return fail<int>(); },
    .sigaction = [](int, const struct sigaction *, struct sigaction *) { return fail<int>(); },
    .sysconf = [](int) { return fail<long>(); },
    .fstat = [](int, struct stat *) { return fail<int>(); },
    .epoll_create1 = [](int) { return fail<int>(); },
    .epoll_ctl = [](int, int, int, struct epoll_event *) { return fail<int>(); },
    .epoll_wait = [](int, struct epoll_event *, int, int) { return fail<int>(); },
};

// A call under test: its SI_RC; the errno it reports lands in *reported.
using Call = std::function<SI_RC(SI_SOCK *sock, int *reported)>;

// One row group per layer call: name labels failure messages, family goes into the socket record
// the call gets, call runs it, and map pairs each injected errno with the SI_RC it must give.
struct Case {
  const char *name;
  int family;
  Call call;
  // The test appends three more errnos to a copy of this list, each expected as SI_ESYSCALL, so it
  // need not repeat them here.
  std::vector<std::pair<int, SI_RC>> map; // every errno the call names
};

// Address and port handed to the bind, connect and sendto calls. They are well-formed so the
// layer's own checks pass and the failing system call is reached.
const unsigned char kAddr4[4] = {127, 0, 0, 1};
const uint16_t kPort = 0x1234;

// Copies the errno the layer stored in s->lastError into *reported and passes rc through
// unchanged, so each check can compare both against the injected errno.
SI_RC on_record(SI_SOCK *s, int *reported, SI_RC rc) {
  *reported = s->lastError;
  return rc;
}

// Builds the rows anew on each call. Shared lists are named once and reused by calls that report
// the same errnos.
std::vector<Case> cases() {
  using P = std::pair<int, SI_RC>;
  // Used by the calls that take only a descriptor: close, listen, block mode, close-on-exec,
  // pending length and select.
  const std::vector<P> fd = {
      {EBADF, SI_EINVAL_SOCK}, {ENOTSOCK, SI_EINVAL_SOCK}, {EINTR, SI_EINTR}};
  const std::vector<P> send = {{EINTR, SI_EINTR},
                               {EBADF, SI_EINVAL_SOCK},
                               {ENOTSOCK, SI_EINVAL_SOCK},
                               {EAGAIN, SI_ETIMEOUT},
                               {EFAULT, SI_EINVAL},
                               {EINVAL, SI_EINVAL},
                               {ENOTCONN, SI_EINVAL},
                               {EPIPE, SI_ECONN_BROKEN},
                               {ECONNABORTED, SI_ECONN_BROKEN},
                               {ECONNRESET, SI_ECONN_BROKEN},
                               {ECONNREFUSED, SI_ECONN_BROKEN},
                               {EMSGSIZE, SI_EMEMORY},
                               {ENOBUFS, SI_EMEMORY}};
  // Copy, then extend, so send keeps its 13 rows for SiSend and SiSendV while SiSendTo and
  // SiSendMsg get 17, the extra four being address errors.
  std::vector<P> sendto = send;
  sendto.insert(sendto.end(), {{EOPNOTSUPP, SI_EINVAL},
                               {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                               {ENETUNREACH, SI_EADDR_NAVAIL},
                               {EHOSTUNREACH, SI_EADDR_NAVAIL}});
  // Differs from send: ETIMEDOUT counts as a broken connection, and EMSGSIZE and ENOBUFS are not
  // listed.
  const std::vector<P> recv = {{EINTR, SI_EINTR},
                               {EBADF, SI_EINVAL_SOCK},
                               {ENOTSOCK, SI_EINVAL_SOCK},
                               {EAGAIN, SI_ETIMEOUT},
                               {EFAULT, SI_EINVAL},
                               {EINVAL, SI_EINVAL},
                               {ENOTCONN, SI_EINVAL},
                               {EPIPE, SI_ECONN_BROKEN},
                               {ECONNABORTED, SI_ECONN_BROKEN},
                               {ECONNRESET, SI_ECONN_BROKEN},
                               {ETIMEDOUT, SI_ECONN_BROKEN},
                               {ECONNREFUSED, SI_ECONN_BROKEN}};
  const std::vector<P> sockname = {
      {EINTR, SI_EINTR}, {EBADF, SI_EINVAL_SOCK}, {ENOTSOCK, SI_EINVAL_SOCK}, {EINVAL, SI_EINVAL}};
  // Same four rows as sockname plus two connection errnos, six in all.
  std::vector<P> peername = sockname;
  peername.insert(peername.end(), {{ENOTCONN, SI_EINVAL}, {ECONNREFUSED, SI_ECONN_BROKEN}});

  // Static so that the capture-less lambdas below can name them and they outlive each call. iov
  // covers all 64 bytes of buf.
  static char buf[64];
  static SI_IOVEC iov = {buf, sizeof buf};
  static unsigned char addrOut[16];
  static uint16_t portOut;
  static uint32_t count;

  // Runs SO_KEEPALIVE through the option calls with a one-byte value. It picks set or get by the
  // flag, so both option cases share the setup and the lastError copy.
  auto keepalive = [](SI_SOCK *s, int *r, bool set) {
    unsigned char on = 1;
    SI_OPT_VAL v = {};
    v.value1 = &on;
    v.length1 = 1;
    return on_record(s, r,
                     set ? SiSetSockOpt(s, SOL_SOCKET, SO_KEEPALIVE, &v)
                         : SiGetSockOpt(s, SOL_SOCKET, SO_KEEPALIVE, &v));
  };

  std::vector<Case> c = {
      {"SiSocket",
       AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiSocket(AF_INET, SOCK_STREAM, 0, s)); },
       {{EINTR, SI_EINTR},
        {ENOMEM, SI_EMEMORY},
        {ENOBUFS, SI_EMEMORY},
        {EINVAL, SI_EINVAL},
        {EPROTOTYPE, SI_EINVAL},
        {EPROTONOSUPPORT, SI_EINVAL},
        {ESOCKTNOSUPPORT, SI_EINVAL},
        {EAFNOSUPPORT, SI_EINVAL},
        {ENFILE, SI_EMFILE},
        {EMFILE, SI_EMFILE}}},
      {"SiSocketUDS",
       AF_UNIX,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiSocketUDS(SOCK_STREAM, s)); },
       {{ENFILE, SI_EMFILE}, {EAFNOSUPPORT, SI_EINVAL}}},
      {"SiClose", AF_INET, [](SI_SOCK *s, int *r) { return on_record(s, r, SiClose(s)); }, fd},
      {"SiListen", AF_INET, [](SI_SOCK *s, int *r) { return on_record(s, r, SiListen(s, 5)); }, fd},
      {"SiGetBlockMode", AF_INET,
       [](SI_SOCK *s, int *r) {
         unsigned char m;
         return on_record(s, r, SiGetBlockMode(s, &m));
       },
       fd},
      {"SiSetBlockMode", AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiSetBlockMode(s, 0)); }, fd},
      {"SiGetCloseExec", AF_INET,
       [](SI_SOCK *s, int *r) {
         unsigned char m;
         return on_record(s, r, SiGetCloseExec(s, &m));
       },
       fd},
      {"SiSetCloseExec", AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiSetCloseExec(s, 1)); }, fd},
      {"SiGetPendDataLen", AF_INET,
       [](SI_SOCK *s, int *r) {
         int n;
         return on_record(s, r, SiGetPendDataLen(s, &n));
       },
       fd},
      {"SiSelect", AF_INET,
       [](SI_SOCK *, int *r) { return SiSelect(1, nullptr, nullptr, nullptr, 0, &count, r); }, fd},
      {"SiBind",
       AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiBind(s, kAddr4, 4, &kPort)); },
       {{ENOENT, SI_EADDR_NAVAIL},
        {EACCES, SI_EADDR_NAVAIL},
        {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
        {ENETUNREACH, SI_EADDR_NAVAIL},
        {EHOSTUNREACH, SI_EADDR_NAVAIL},
        {EINTR, SI_EINTR},
        {EBADF, SI_EINVAL_SOCK},
        {ENOTSOCK, SI_EINVAL_SOCK},
        {EINVAL, SI_EINVAL},
        {EADDRINUSE, SI_EPORT_INUSE}}},
      {"SiAccept",
       AF_INET,
       [](SI_SOCK *s, int *r) {
         // Receives the accepted record; no connection is ever made here.
         SI_SOCK n;
         // A 4-byte output buffer, the size an AF_INET address needs.
         return on_record(s, r, SiAccept(s, addrOut, 4, &portOut, &n));
       },
       {{EINTR, SI_EINTR},
        {EBADF, SI_EINVAL_SOCK},
        {ENOTSOCK, SI_EINVAL_SOCK},
        {EAGAIN, SI_ETIMEOUT},
        {ENOMEM, SI_EMEMORY},
        {ENOBUFS, SI_EMEMORY},
        {EINVAL, SI_EINVAL},
        {EPROTO, SI_EINVAL},
        {ENOTCONN, SI_EINVAL},
        {ENFILE, SI_EMFILE},
        {EMFILE, SI_EMFILE},
        {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
        {ENETUNREACH, SI_EADDR_NAVAIL},
        {EHOSTUNREACH, SI_EADDR_NAVAIL},
        {ECONNABORTED, SI_ECONN_BROKEN},
        {ECONNRESET, SI_ECONN_BROKEN},
        {ECONNREFUSED, SI_ECONN_BROKEN}}},
      {"SiConnect",
       AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiConnect(s, kAddr4, 4, &kPort)); },
       {{ENOENT, SI_ECONN_REFUSE},
        {EACCES, SI_ECONN_REFUSE},
        {ECONNREFUSED, SI_ECONN_REFUSE},
        {EINTR, SI_EINTR},
        {EBADF, SI_EINVAL_SOCK},
        {ENOTSOCK, SI_EINVAL_SOCK},
        {EINVAL, SI_EINVAL},
        {EOPNOTSUPP, SI_EINVAL},
        {EISCONN, SI_EINVAL},
        {EADDRINUSE, SI_EPORT_INUSE},
        {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
        {ENETUNREACH, SI_EADDR_NAVAIL},
        {EHOSTUNREACH, SI_EADDR_NAVAIL},
        {ETIMEDOUT, SI_ETIMEOUT},
        {EINPROGRESS, SI_ECONN_INPROG}}},
      {"SiSend", AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiSend(s, buf, 4, 0, &count)); }, send},
      {"SiSendV", AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiSendV(s, &iov, 1, &count)); }, send},
      {"SiSendTo", AF_INET,
       [](SI_SOCK *s, int *r) {
         return on_record(s, r, SiSendTo(s, buf, 4, 0, kAddr4, 4, &kPort, &count));
       },
       sendto},
      {"SiSendMsg", AF_INET,
       [](SI_SOCK *s, int *r) {
         // Zeroed so that every field except the one-entry vector stays empty.
         SI_MSGHDR m = {};
         m.iov = &iov;
         m.iovCount = 1;
         return on_record(s, r, SiSendMsg(s, &m, 0, &count));
       },
       sendto},
      {"SiRecv", AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiRecv(s, buf, 4, 0, &count)); }, recv},
      {"SiRecvV", AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiRecvV(s, &iov, 1, &count)); }, recv},
      {"SiRecvFrom", AF_INET,
       [](SI_SOCK *s, int *r) {
         return on_record(s, r, SiRecvFrom(s, buf, 4, 0, addrOut, 4, &portOut, &count));
       },
       recv},
      {"SiRecvMsg", AF_INET,
       [](SI_SOCK *s, int *r) {
         SI_MSGHDR m = {};
         m.iov = &iov;
         m.iovCount = 1;
         return on_record(s, r, SiRecvMsg(s, &m, 0, &count));
       },
       recv},
      {"SiShutdown",
       AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiShutdown(s, SHUT_RDWR)); },
       {{EINTR, SI_EINTR},
        {EBADF, SI_EINVAL_SOCK},
        {ENOTSOCK, SI_EINVAL_SOCK},
        {EINVAL, SI_EINVAL},
        {ENOTCONN, SI_EINVAL}}},
      {"SiGetSockName", AF_INET,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiGetSockName(s, addrOut, 4, &portOut)); },
       sockname},
      {"SiGetPeerName", AF_INET6,
       [](SI_SOCK *s, int *r) { return on_record(s, r, SiGetPeerName(s, addrOut, 16, &portOut)); },
       peername},
      {"SiGetSockOpt",
       AF_INET,
       [keepalive](SI_SOCK *s, int *r) { return keepalive(s, r, false); },
       {{EINTR, SI_EINTR},
        {EBADF, SI_EINVAL_SOCK},
        {ENOTSOCK, SI_EINVAL_SOCK},
        {EINVAL, SI_EINVAL},
        {ENOPROTOOPT, SI_EINVAL},
        {EOPNOTSUPP, SI_EINVAL}}},
      {"SiSetSockOpt",
       AF_INET,
       [keepalive](SI_SOCK *s, int *r) { return keepalive(s, r, true); },
       {{ENOENT, SI_EINVAL},
        {EINVAL, SI_EINVAL},
        {ENOPROTOOPT, SI_EINVAL},
        {EINTR, SI_EINTR},
        {EBADF, SI_EINVAL_SOCK},
        {ENOTSOCK, SI_EINVAL_SOCK},
        {ENODEV, SI_EADDR_NAVAIL},
        {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
        {ENETDOWN, SI_EADDR_NAVAIL},
        {ENETUNREACH, SI_EADDR_NAVAIL},
        {EHOSTUNREACH, SI_EADDR_NAVAIL}}},
      {"SiPoll",
       AF_INET,
       [](SI_SOCK *, int *r) {
         // Entry for descriptor 0 asking for input. SiPoll writes the errno straight into r, so
         // on_record is not used here, and in this row ENOMEM is expected as SI_ETIMEOUT.
         SI_POLL_FD e = {0, POLLIN, 0};
         return SiPoll(&e, 1, 0, &count, r);
       },
       {{ENOMEM, SI_ETIMEOUT}, {EFAULT, SI_EINVAL}, {EINTR, SI_EINTR}}},
      {"SiSendSocket",
       AF_UNIX,
       [](SI_SOCK *s, int *r) {
         // The record handed across the Unix domain socket, with descriptor 9. The third argument
         // is left null.
         SI_SOCK passed = {9, AF_INET, SOCK_STREAM, 0};
         return on_record(s, r, SiSendSocket(s, &passed, nullptr));
       },
       {{EINTR, SI_EINTR},
        {EBADF, SI_EINVAL_SOCK},
        {ENOTSOCK, SI_EINVAL_SOCK},
        {EPIPE, SI_ECONN_BROKEN}}},
      {"SiRecvSocket",
       AF_UNIX,
       [](SI_SOCK *s, int *r) {
         SI_SOCK got;
         return on_record(s, r, SiRecvSocket(s, &got));
       },
       {{EINTR, SI_EINTR},
        {EBADF, SI_EINVAL_SOCK},
        {ENOTSOCK, SI_EINVAL_SOCK},
        {EAGAIN, SI_ETIMEOUT},
        {EPIPE, SI_ECONN_BROKEN},
        {ENOTCONN, SI_EINVAL}}},
  };
  return c;
}

// Gets the shared fixture, which resets siOs before and after each test and catches the trace.
class SiErrnoTable : public sitest::SiTest {};

TEST_F(SiErrnoTable, EveryCallMapsItsErrnos) {
  // Errnos that no call names: each gives SI_ESYSCALL.
  const int unlisted[] = {EIO, ELOOP, EROFS};
  // The vector cases() returns lives until the loop ends, so each reference c stays valid.
  for (const Case &c : cases()) {
    // Copied so the appended rows do not change the case.
    std::vector<std::pair<int, SI_RC>> rows = c.map;
    for (int e : unlisted)
      rows.emplace_back(e, SI_ESYSCALL);
    // Example: the SiClose case yields its 3 listed rows plus EIO, ELOOP and EROFS, each run as a
    // separate failing call.
    for (const auto &[err, want] : rows) {
      // Installed for each row and restored right after the call, so only the call under test sees
      // the failing table.
      siOs = kFailing;
      g_errno = err;
      g_calls = 0;
      // A fresh record for each row, with descriptor 5 and the case's family, so lastError left by
      // an earlier row cannot be reported.
      SI_SOCK s = {5, c.family, SOCK_STREAM, 0};
      // No injected errno is 0, so a call that never records an errno fails the second check.
      int reported = 0;
      SI_RC rc = c.call(&s, &reported);
      siOs = siOsSystem;
      EXPECT_EQ(rc, want) << c.name << " errno " << err << " (" << strerror(err) << ")";
      EXPECT_EQ(reported, err) << c.name << " errno " << err;
      // Proves the result came from the injected failure rather than from a check the layer makes
      // before any system call.
      EXPECT_GE(g_calls, 1) << c.name;
    }
  }
}

// Each entry of kFailing would fail with EIO. The final g_calls of 0 shows that every rejection
// here comes from the layer's own checks.
TEST_F(SiErrnoTable, SelfChecksMakeNoSystemCall) {
  siOs = kFailing;
  g_errno = EIO;
  g_calls = 0;
  // Family 99 is none the layer handles. Bind, getsockname and accept are each expected to give
  // SI_EINVAL_FAMI without a system call.
  SI_SOCK s = {5, 99, SOCK_STREAM, 0};
  uint16_t port = 1;
  unsigned char addr[16] = {};
  EXPECT_EQ(SiBind(&s, addr, 4, &port), SI_EINVAL_FAMI);
  // lastError is set to 2048 even though no system call ran.
  EXPECT_EQ(s.lastError, 2048);
  EXPECT_EQ(SiGetSockName(&s, addr, 16, &port), SI_EINVAL_FAMI);
  SI_SOCK n;
  EXPECT_EQ(SiAccept(&s, addr, 16, &port, &n), SI_EINVAL_FAMI);
  // An IPv6 record. A 4-byte address for connect and a 15-byte buffer for accept are both expected
  // as SI_EINTERN with lastError 2050.
  s = SI_SOCK{5, AF_INET6, SOCK_STREAM, 0};
  EXPECT_EQ(SiConnect(&s, addr, 4, &port), SI_EINTERN);
  EXPECT_EQ(s.lastError, 2050);
  // Cleared so the next check sees only what SiAccept stores.
  s.lastError = 0;
  EXPECT_EQ(SiAccept(&s, addr, 15, &port, &n), SI_EINTERN);
  EXPECT_EQ(s.lastError, 2050);
  s.lastError = 0;
  // Each of these two is expected to be rejected as SI_EINVAL while leaving lastError at 0.
  EXPECT_EQ(SiConnect(&s, nullptr, 16, &port), SI_EINVAL);
  EXPECT_EQ(SiSendTo(&s, addr, 1, 0, addr, 16, nullptr, nullptr), SI_EINVAL);
  EXPECT_EQ(s.lastError, 0);
  uint32_t count;
  // An nfds of 65537 is refused before select is called; the wide-mask loopback test uses 65536.
  EXPECT_EQ(SiSelect(65537, nullptr, nullptr, nullptr, 0, &count, nullptr), SI_EINVAL);
  EXPECT_EQ(g_calls, 0);
}

// Fake send that accepts a third of what it is given: 30 bytes give 10.
TEST_F(SiErrnoTable, ShortSendIsReturnedAsSent) {
  siOs.send = [](int, const void *, size_t length, int) -> ssize_t {
    return (ssize_t)(length / 3);
  };
  SI_SOCK s = {5, AF_INET, SOCK_STREAM, 0};
  char data[30] = {};
  // Starts at 99 so the written count is visible. The layer must report the single partial result;
  // a loop that sent the rest would give 30.
  uint32_t sent = 99;
  EXPECT_EQ(SiSend(&s, data, sizeof data, 0, &sent), SI_OK);
  EXPECT_EQ(sent, 10u);
  // A null count pointer is accepted on success.
  EXPECT_EQ(SiSend(&s, data, sizeof data, 0, nullptr), SI_OK);
}

} // namespace
