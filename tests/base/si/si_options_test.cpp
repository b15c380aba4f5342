// The option table: which levels and options pass, what the system is given
// (seen through the system-call table) and what the caller gets back.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <vector>

#include "tests/base/si/si_fixture.h"

namespace {

// One recorded setsockopt call. It holds the level and option as given to the system and a byte
// copy of the value, so a test can inspect what the layer built even after the caller's buffer has
// changed.
struct SetCall {
  int level, option;
  std::vector<unsigned char> value;
};
// Filled by record_set, either directly or through record_and_set, and cleared in SetUp so each
// test sees only its own calls.
std::vector<SetCall> g_sets;
// Counts getsockopt calls made through a stub that the test installs, and is reset in SetUp.
int g_gets;

// Stands in for setsockopt by copying the length bytes at value and reporting success without
// touching the socket. A test can therefore see what the layer would send, or prove that nothing
// was sent.
int record_set(int fd, int level, int option, const void *value, socklen_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(value);
  g_sets.push_back(SetCall{level, option, std::vector<unsigned char>(p, p + length)});
  return 0;
}

// Records, then lets the system do it.
int record_and_set(int fd, int level, int option, const void *value, socklen_t length) {
  // The call is recorded before the real call, so g_sets holds it even if the system refuses the
  // value.
  record_set(fd, level, option, value, length);
  return setsockopt(fd, level, option, value, length);
}

// A recorded value whose size is not that of an int fails the test and yields 0 instead of reading
// past the vector.
int as_int(const std::vector<unsigned char> &v) {
  int i = 0;
  EXPECT_EQ(v.size(), sizeof i);
  if (v.size() == sizeof i)
    memcpy(&i, v.data(), sizeof i);
  return i;
}

// Gives each test one IPv4 TCP socket and one IPv4 UDP socket, with the recorders emptied.
class SiOptions : public sitest::SiTest {
protected:
  SI_SOCK tcp{}, udp{};
  void SetUp() override {
    SiTest::SetUp();
    g_sets.clear();
    g_gets = 0;
    // An ASSERT in SetUp stops the test body, so no test runs without both sockets.
    ASSERT_EQ(SiSocketIPv4(SOCK_STREAM, &tcp), SI_OK);
    ASSERT_EQ(SiSocketIPv4(SOCK_DGRAM, &udp), SI_OK);
  }
  void TearDown() override {
    // The full system table is put back before closing, so SiClose reaches the real system even if
    // the test replaced entries in siOs.
    siOs = siOsSystem;
    SiClose(&tcp);
    SiClose(&udp);
    SiTest::TearDown();
  }
  // Passes a single int through value1 and length1 only; the other SI_OPT_VAL fields stay zero.
  SI_RC set_int(SI_SOCK *s, int level, int option, int value) {
    SI_OPT_VAL v = {};
    v.value1 = &value;
    v.length1 = sizeof value;
    return SiSetSockOpt(s, level, option, &v);
  }
  // length1 tells the layer how much room the caller's int offers for the answer.
  SI_RC get_int(SI_SOCK *s, int level, int option, int *value) {
    SI_OPT_VAL v = {};
    v.value1 = value;
    v.length1 = sizeof *value;
    return SiGetSockOpt(s, level, option, &v);
  }
};

TEST_F(SiOptions, BufferSizesAreHalvedOnTheWayIn) {
  siOs.setsockopt = record_and_set;
  // Each buffer size is halved by integer division before the system sees it: 1001 becomes 500 and
  // 100001 becomes 50000.
  ASSERT_EQ(set_int(&tcp, SI_SOL_SOCKET, SI_SO_SNDBUF, 1001), SI_OK);
  ASSERT_EQ(set_int(&tcp, SI_SOL_SOCKET, SI_SO_RCVBUF, 100001), SI_OK);
  ASSERT_EQ(g_sets.size(), 2u);
  EXPECT_EQ(g_sets[0].level, SOL_SOCKET);
  EXPECT_EQ(g_sets[0].option, SO_SNDBUF);
  EXPECT_EQ(as_int(g_sets[0].value), 500);
  EXPECT_EQ(as_int(g_sets[1].value), 50000);

  // A get returns what the system reports, not doubled back.
  int got = 0, raw = 0;
  socklen_t len = sizeof raw;
  // The same option is read through the layer and straight from the system, and the two must
  // match.
  ASSERT_EQ(get_int(&tcp, SI_SOL_SOCKET, SI_SO_RCVBUF, &got), SI_OK);
  ASSERT_EQ(getsockopt(tcp.socketNo, SOL_SOCKET, SO_RCVBUF, &raw, &len), 0);
  EXPECT_EQ(got, raw);

  // Signed division rounds toward zero.
  siOs.setsockopt = record_set;
  // record_set is used here so that the negative size is only recorded and never given to the
  // kernel: -7 / 2 gives -3.
  ASSERT_EQ(set_int(&tcp, SI_SOL_SOCKET, SI_SO_SNDBUF, -7), SI_OK);
  EXPECT_EQ(as_int(g_sets.back().value), -3);
}

// Each row must be refused on both set and get with SI_EINVAL_OPT and lastError 2049, and neither
// stub may run. The rows are options mapped to 0 here, raw system numbers that are not the layer's
// own, and an unknown level.
TEST_F(SiOptions, UnsupportedOptionsNeverReachTheSystem) {
  siOs.setsockopt = record_set;
  // The lambda captures nothing, so it converts to the function pointer the table holds. The comma
  // expression counts the call and returns 0.
  siOs.getsockopt = [](int, int, int, void *, socklen_t *) { return ++g_gets, 0; };
  struct Row {
    int level, option;
  } rows[] = {
      {SI_IPPROTO_TCP, 2 /* TCP_MAXSEG */},    {SI_IPPROTO_TCP, 99},
      {SI_SOL_SOCKET, SI_SO_EXCLUSIVEADDRUSE}, {SI_SOL_SOCKET, 15 /* the system's SO_REUSEPORT */},
      {SI_IPPROTO_IPV6, SI_IPV6_V6ONLY},       {SI_IPPROTO_IPV6, 26 /* the system's IPV6_V6ONLY */},
      {SI_IPPROTO_IP, 1 /* IP_TOS */},         {12345, SI_SO_KEEPALIVE},
  };
  for (const Row &r : rows) {
    int value = 1;
    // lastError is cleared before each call, so a 2049 left over from an earlier row cannot pass
    // the check.
    tcp.lastError = 0;
    EXPECT_EQ(set_int(&tcp, r.level, r.option, value), SI_EINVAL_OPT) << r.level << "/" << r.option;
    EXPECT_EQ(tcp.lastError, 2049);
    tcp.lastError = 0;
    EXPECT_EQ(get_int(&tcp, r.level, r.option, &value), SI_EINVAL_OPT)
        << r.level << "/" << r.option;
    EXPECT_EQ(tcp.lastError, 2049);
  }
  // The pending error can be read, never set.
  EXPECT_EQ(set_int(&tcp, SI_SOL_SOCKET, SI_SO_ERROR, 0), SI_EINVAL_OPT);
  EXPECT_EQ(tcp.lastError, 2049);
  EXPECT_TRUE(g_sets.empty());
  EXPECT_EQ(g_gets, 0);
  // The real table is restored because the pending-error read must reach the system; a fresh
  // socket reports 0.
  siOs = siOsSystem;
  int pending = -1;
  EXPECT_EQ(get_int(&tcp, SI_SOL_SOCKET, SI_SO_ERROR, &pending), SI_OK);
  EXPECT_EQ(pending, 0);
}

// Flags are read from the single byte at value1, and length1 is left at 0.
TEST_F(SiOptions, FlagsTakeTheByteAndReturnZeroOrOne) {
  siOs.setsockopt = record_and_set;
  unsigned char flag = 7;
  SI_OPT_VAL v = {};
  v.value1 = &flag;
  // The byte 7 reaches the system widened to an int 7, as the check on the first recorded value
  // shows.
  ASSERT_EQ(SiSetSockOpt(&tcp, SI_SOL_SOCKET, SI_SO_KEEPALIVE, &v), SI_OK);
  ASSERT_EQ(SiSetSockOpt(&tcp, SI_IPPROTO_TCP, SI_TCP_NODELAY, &v), SI_OK);
  ASSERT_EQ(SiSetSockOpt(&tcp, SI_SOL_SOCKET, SI_SO_REUSEPORT, &v), SI_OK);
  ASSERT_EQ(g_sets.size(), 3u);
  EXPECT_EQ(as_int(g_sets[0].value), 7);
  EXPECT_EQ(g_sets[1].level, IPPROTO_TCP);
  EXPECT_EQ(g_sets[1].option, TCP_NODELAY);
  // In this build SO_REUSEPORT is another name of SO_REUSEADDR.
  EXPECT_EQ(g_sets[2].option, SO_REUSEADDR);
  // The option set through SI_SO_REUSEPORT is read back as SI_SO_REUSEADDR, since both map to one
  // system option. 55 is a sentinel that the get must overwrite, and a flag set from 7 reads back
  // as 1.
  for (int option : {SI_SO_KEEPALIVE, SI_SO_REUSEADDR}) {
    flag = 55;
    ASSERT_EQ(SiGetSockOpt(&tcp, SI_SOL_SOCKET, option, &v), SI_OK);
    EXPECT_EQ(flag, 1) << option;
  }
  flag = 55;
  ASSERT_EQ(SiGetSockOpt(&tcp, SI_IPPROTO_TCP, SI_TCP_NODELAY, &v), SI_OK);
  EXPECT_EQ(flag, 1);
  // Setting the byte to 0 and reading it back shows that the byte turns the flag off as well as
  // on.
  flag = 0;
  ASSERT_EQ(SiSetSockOpt(&tcp, SI_SOL_SOCKET, SI_SO_KEEPALIVE, &v), SI_OK);
  flag = 55;
  ASSERT_EQ(SiGetSockOpt(&tcp, SI_SOL_SOCKET, SI_SO_KEEPALIVE, &v), SI_OK);
  EXPECT_EQ(flag, 0);
}

// value1 is the on/off byte and lingerTime points at the seconds. The layer packs both into one
// struct linger.
TEST_F(SiOptions, LingerUsesTheSecondFieldAsTimePointer) {
  siOs.setsockopt = record_and_set;
  unsigned char on = 1;
  int32_t seconds = 5;
  SI_OPT_VAL v = {};
  v.value1 = &on;
  v.lingerTime = &seconds;
  ASSERT_EQ(SiSetSockOpt(&tcp, SI_SOL_SOCKET, SI_SO_LINGER, &v), SI_OK);
  ASSERT_EQ(g_sets.size(), 1u);
  struct linger l;
  ASSERT_EQ(g_sets[0].value.size(), sizeof l);
  memcpy(&l, g_sets[0].value.data(), sizeof l);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 5);
  // The sentinels 9 and 0 must be replaced by the system's values 1 and 5.
  on = 9;
  seconds = 0;
  ASSERT_EQ(SiGetSockOpt(&tcp, SI_SOL_SOCKET, SI_SO_LINGER, &v), SI_OK);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(seconds, 5);
  // No time pointer: refused before the system.
  v.lingerTime = nullptr;
  EXPECT_EQ(SiSetSockOpt(&tcp, SI_SOL_SOCKET, SI_SO_LINGER, &v), SI_EINVAL);
  EXPECT_EQ(g_sets.size(), 1u);
}

// value1 carries the group address, TTL or loop value, and value2 the interface. Lengths are
// checked for each option before anything is sent.
TEST_F(SiOptions, MulticastValuesAndLengths) {
  siOs.setsockopt = record_set;
  unsigned char a[16] = {224, 1, 2, 3};
  unsigned char b[4] = {10, 0, 0, 1};
  SI_OPT_VAL v = {};
  v.value1 = a;
  v.value2 = b;

  // Lengths that do not fit: 2050, nothing sent.
  v.length1 = 3;
  EXPECT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &v), SI_EINTERN);
  EXPECT_EQ(udp.lastError, 2050);
  v.length1 = 4;
  // With length1 at 4, the length2 of 8 is what fails: an IPv4 interface address takes 4 bytes.
  v.length2 = 8;
  EXPECT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_ADD_MEMBERSHIP, &v), SI_EINTERN);
  // Fifteen bytes is one short of an IPv6 group.
  v.length1 = 15;
  EXPECT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IPV6, SI_IPV6_ADD_MEMBERSHIP, &v), SI_EINTERN);
  EXPECT_TRUE(g_sets.empty());

  v.length1 = 4;
  v.length2 = 4;
  // An IPv4 membership is sent as 8 bytes, the group followed by the interface.
  ASSERT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_DROP_MEMBERSHIP, &v), SI_OK);
  ASSERT_EQ(g_sets.back().value, (std::vector<unsigned char>{224, 1, 2, 3, 10, 0, 0, 1}));
  ASSERT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &v), SI_OK);
  EXPECT_EQ(g_sets.back().value, (std::vector<unsigned char>{224, 1, 2, 3}));
  // The TTL is handed over as an int but sent as one byte: 0x1234 narrows to 0x34.
  int ttl = 0x1234;
  v.value1 = &ttl;
  ASSERT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_TTL, &v), SI_OK);
  EXPECT_EQ(g_sets.back().value, (std::vector<unsigned char>{0x34}));
  unsigned char loop = 3;
  v.value1 = &loop;
  // The IPv4 loop flag is sent as a byte, while the IPv6 one is widened to an int.
  ASSERT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_LOOP, &v), SI_OK);
  EXPECT_EQ(g_sets.back().value, (std::vector<unsigned char>{3}));
  ASSERT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IPV6, SI_IPV6_MULTICAST_LOOP, &v), SI_OK);
  EXPECT_EQ(as_int(g_sets.back().value), 3);

  // The interface index from value2 follows the 16-byte group; 7, 0, 0, 0 is the int 7 in
  // little-endian order.
  unsigned char group6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  int index = 7;
  v.value1 = group6;
  v.length1 = 16;
  v.value2 = &index;
  ASSERT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IPV6, SI_IPV6_ADD_MEMBERSHIP, &v), SI_OK);
  std::vector<unsigned char> want(group6, group6 + 16);
  want.insert(want.end(), {7, 0, 0, 0});
  EXPECT_EQ(g_sets.back().value, want);

  // Real round trips of the IPv4 byte options.
  siOs = siOsSystem;
  // The value -1 set below is a sentinel; the TTL of 5 and the loop flag of 0 must come back from
  // the system unchanged.
  ttl = 5;
  v.value1 = &ttl;
  ASSERT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_TTL, &v), SI_OK);
  ttl = -1;
  ASSERT_EQ(SiGetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_TTL, &v), SI_OK);
  EXPECT_EQ(ttl, 5);
  loop = 0;
  v.value1 = &loop;
  ASSERT_EQ(SiSetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_LOOP, &v), SI_OK);
  loop = 9;
  ASSERT_EQ(SiGetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_LOOP, &v), SI_OK);
  EXPECT_EQ(loop, 0);
}

// The stub reports success but an answer length of 2 instead of sizeof(int), so the layer refuses
// it with SI_EINTERN and 2050.
TEST_F(SiOptions, AnswerOfAnotherSizeIsRefused) {
  siOs.getsockopt = [](int, int, int, void *, socklen_t *length) {
    *length = 2;
    return 0;
  };
  int value = 0;
  EXPECT_EQ(get_int(&tcp, SI_SOL_SOCKET, SI_SO_SNDBUF, &value), SI_EINTERN);
  EXPECT_EQ(tcp.lastError, 2050);
  // A get wants room for the value.
  siOs = siOsSystem;
  // An IPv4 interface address needs 4 bytes of room, so a get with length1 of 3 is refused and one
  // with 4 passes.
  unsigned char a[4];
  SI_OPT_VAL v = {};
  v.value1 = a;
  v.length1 = 3;
  EXPECT_EQ(SiGetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &v), SI_EINTERN);
  v.length1 = 4;
  EXPECT_EQ(SiGetSockOpt(&udp, SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &v), SI_OK);
  // A missing value is a bad argument, not a crash.
  EXPECT_EQ(SiSetSockOpt(&udp, SI_SOL_SOCKET, SI_SO_KEEPALIVE, nullptr), SI_EINVAL);
  // value1 is null while v itself is valid, which covers a get given no buffer.
  v.value1 = nullptr;
  EXPECT_EQ(SiGetSockOpt(&udp, SI_SOL_SOCKET, SI_SO_KEEPALIVE, &v), SI_EINVAL);
}

} // namespace
