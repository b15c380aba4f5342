// Names and texts of the codes, functions, families and types; the constant
// objects; the platform block; masks and byte order.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/select.h>

#include <string>

#include "tests/base/si/si_fixture.h"

namespace {

// Each code from 0 to 17 except 9 has a name and a text. Any other value gives null for both.
TEST(SiCodes, NamesAndTexts) {
  struct Row {
    SI_RC rc;
    const char *name;
    const char *text;
  };
  const Row rows[] = {
      {0, "SI_OK", "success"},
      {1, "SI_EINVAL", "invalid parameter passed"},
      {2, "SI_EINVAL_SOCK", "invalid socket descriptor, socket probably already closed"},
      {3, "SI_EINVAL_FAMI", "protocol family not supported"},
      {4, "SI_EINVAL_OPT", "protocol level or option not supported"},
      {5, "SI_EINTR", "call was interrupted by a signal"},
      {6, "SI_ESYSCALL",
       "socket function call failed, lastError value is set in SI_SOCK structure"},
      {7, "SI_EADDR_NAVAIL", "address not available"},
      {8, "SI_EPORT_INUSE", "servive in use"},
      {10, "SI_ECONN_REFUSE", "no one listening on the remote address"},
      {11, "SI_ECONN_INPROG", "connection is in progress"},
      {12, "SI_ECONN_BROKEN", "connection to partner broken"},
      {13, "SI_ETIMEOUT", "server may be too busy"},
      {14, "SI_EINTERN", "unexpected (invalid) status"},
      {15, "SI_ENOTIMPL", "platform does not support a implementation"},
      {16, "SI_EMEMORY", "unable to allocate sufficient memory"},
      {17, "SI_EMFILE", "maximum for file descriptors reached"},
  };
  for (const Row &r : rows) {
    EXPECT_STREQ(SiGetSiErrorName(r.rc), r.name) << r.rc;
    EXPECT_STREQ(SiGetSiErrorText(r.rc), r.text) << r.rc;
  }
  // 9 is a gap inside the range, 18 is one past the end, and -1 and 1000 lie outside on both
  // sides.
  for (SI_RC none : {9, 18, -1, 1000}) {
    EXPECT_EQ(SiGetSiErrorName(none), nullptr) << none;
    EXPECT_EQ(SiGetSiErrorText(none), nullptr) << none;
  }
  // The macros and the table agree.
  EXPECT_STREQ(SiGetSiErrorName(SI_EMFILE), "SI_EMFILE");
  EXPECT_STREQ(SiGetSiErrorName(SI_ECONN_REFUSE), "SI_ECONN_REFUSE");
}

// 2048 to 2050 are the layer's own codes with its own texts. Other values take the C library's
// error text, and 0 gives an empty string.
TEST(SiCodes, LastErrorTexts) {
  char b[200];
  EXPECT_STREQ(SiGetErrorText(2048, b, sizeof b), "protocol family not supported");
  EXPECT_STREQ(SiGetErrorText(2049, b, sizeof b), "protocol level or option not supported");
  EXPECT_STREQ(SiGetErrorText(2050, b, sizeof b),
               "unexpected value retured from system call, which cause invalid internal status");
  EXPECT_STREQ(SiGetErrorText(ECONNREFUSED, b, sizeof b), "Connection refused");
  EXPECT_STREQ(SiGetErrorText(0, b, sizeof b), "");

  // Cut to size - 1 characters, terminated, nothing written past the size.
  char small[12];
  // A size of 10 keeps 9 characters, "protocol " plus the terminator, and small[10] must still
  // hold 'x'.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(SiGetErrorText(2049, small, 10), small);
  EXPECT_STREQ(small, "protocol ");
  EXPECT_EQ(small[10], 'x');
  memset(small, 'x', sizeof small);
  // A size of 5 keeps 4 characters of the system text and leaves small[5] alone.
  SiGetErrorText(ECONNREFUSED, small, 5);
  EXPECT_EQ(strlen(small), 4u);
  EXPECT_EQ(small[5], 'x');
  // Even with size 0 the buffer pointer must come back.
  EXPECT_EQ(SiGetErrorText(2048, small, 0), small);
}

// Each function id maps to its name and to the system calls it makes, listed in call order.
TEST(SiCodes, FunctionNames) {
  struct Row {
    SI_FUNC_ID id;
    const char *name;
    const char *calls;
  };
  const Row rows[] = {
      {0, "(none)", "(none)"},
      {1, "SiInit", "sigaction, sigaction"},
      {2, "SiExit", "(none)"},
      {3, "SiSocket", "socket"},
      {6, "SiSocketUDS", "socket"},
      {7, "SiClose", "close"},
      {9, "SiBind2", "bind"},
      {12, "SiAccept2", "accept"},
      {16, "SiSendV", "writev"},
      {20, "SiSendMsg2", "sendmsg"},
      {22, "SiRecvV", "readv"},
      {27, "SiGetPendDataLen", "ioctl"},
      {28, "SiShutdown", "shutdown"},
      {32, "SiGetPeerName2", "getpeername"},
      {36, "SiSetSockOpt2", "setsockopt"},
      {38, "SiSetBlockMode", "fcntl, fcntl"},
      {40, "SiSetCloseExec", "fcntl"},
      {41, "SiSelect", "select"},
      {42, "SiPoll", "poll"},
      {43, "SiPeek", "poll"},
      {44, "SiPeekPendConn", "poll, getsockopt"},
      {45, "SiSendSocket", "sendmsg"},
      {46, "SiRecvSocket", "recvmsg, recv, close"},
  };
  for (const Row &r : rows) {
    EXPECT_STREQ(SiGetFuncName(r.id), r.name) << r.id;
    EXPECT_STREQ(SiGetLibFuncName(r.id), r.calls) << r.id;
  }
  EXPECT_STREQ(SiGetFuncName(SI_FN_RECVSOCKET), "SiRecvSocket");
  EXPECT_STREQ(SiGetFuncName(SI_FN_GETSOCKOPT), "SiGetSockOpt");
  // 47 is the first id past the table, and -1 cast to SI_FUNC_ID must also give null.
  EXPECT_EQ(SiGetFuncName(47), nullptr);
  EXPECT_EQ(SiGetLibFuncName(47), nullptr);
  EXPECT_EQ(SiGetLibFuncName((SI_FUNC_ID)-1), nullptr);
}

// The names come from the family and type fields of the SI_SOCK. Unknown values and a null socket
// give null.
TEST(SiCodes, FamilyAndTypeNames) {
  SI_SOCK s = {3, AF_INET6, SOCK_DGRAM, 0};
  EXPECT_STREQ(SiGetFamilyName(&s), "AF_INET6");
  EXPECT_STREQ(SiGetTypeName(&s), "SOCK_DGRAM");
  s = SI_SOCK{3, AF_UNIX, SOCK_RAW, 0};
  EXPECT_STREQ(SiGetFamilyName(&s), "AF_UNIX");
  EXPECT_STREQ(SiGetTypeName(&s), "SOCK_RAW");
  s = SI_SOCK{3, AF_INET, SOCK_STREAM, 0};
  EXPECT_STREQ(SiGetFamilyName(&s), "AF_INET");
  EXPECT_STREQ(SiGetTypeName(&s), "SOCK_STREAM");
  s = SI_SOCK{3, 99, 99, 0};
  EXPECT_EQ(SiGetFamilyName(&s), nullptr);
  EXPECT_EQ(SiGetTypeName(&s), nullptr);
  EXPECT_EQ(SiGetFamilyName(nullptr), nullptr);
}

// The values expected on Linux x86_64. SI_FD_MASK is 8192 bytes, which is 65536 bits and matches
// SI_FD_SETSIZE.
TEST(SiConstants, LinuxValues) {
  EXPECT_EQ(sizeof(SI_SOCK), 16u);
  EXPECT_EQ(sizeof(SI_FD_MASK), 8192u);
  EXPECT_EQ(sizeof(SI_POLL_FD), 8u);
  EXPECT_EQ(SI_AF_UNSPEC, 0);
  EXPECT_EQ(SI_AF_UNIX, AF_UNIX);
  EXPECT_EQ(SI_AF_INET, AF_INET);
  EXPECT_EQ(SI_AF_INET6, 10);
  EXPECT_EQ(SI_SOCK_STREAM, SOCK_STREAM);
  EXPECT_EQ(SI_SOCK_DGRAM, SOCK_DGRAM);
  EXPECT_EQ(SI_SOCK_RAW, SOCK_RAW);
  EXPECT_EQ(SI_MSG_OOB, MSG_OOB);
  EXPECT_EQ(SI_MSG_PEEK, MSG_PEEK);
  EXPECT_EQ(SI_SHUT_RDWR, SHUT_RDWR);
  EXPECT_EQ(SI_SOL_SOCKET, SOL_SOCKET);
  EXPECT_EQ(SI_IPPROTO_TCP, IPPROTO_TCP);
  EXPECT_EQ(SI_IPPROTO_IPV6, 41);
  EXPECT_EQ(SI_SO_REUSEADDR, SO_REUSEADDR);
  // On Linux SI_SO_REUSEPORT is the same number as SI_SO_REUSEADDR, which is why the flag test
  // records SO_REUSEADDR.
  EXPECT_EQ(SI_SO_REUSEPORT, SI_SO_REUSEADDR);
  EXPECT_EQ(SI_SO_ERROR, SO_ERROR);
  EXPECT_EQ(SI_SO_SNDBUF, 7);
  EXPECT_EQ(SI_SO_RCVBUF, 8);
  EXPECT_EQ(SI_SO_LINGER, 13);
  EXPECT_EQ(SI_SO_RCVLOWAT, 18);
  EXPECT_EQ(SI_SO_SNDLOWAT, 19);
  // 0 marks options with no mapping here; the options test shows them refused with SI_EINVAL_OPT.
  EXPECT_EQ(SI_SO_EXCLUSIVEADDRUSE, 0);
  EXPECT_EQ(SI_IP_MULTICAST_IF, IP_MULTICAST_IF);
  EXPECT_EQ(SI_IP_DROP_MEMBERSHIP, IP_DROP_MEMBERSHIP);
  EXPECT_EQ(SI_IPV6_V6ONLY, 0);
  EXPECT_EQ(SI_IPV6_MULTICAST_IF, IPV6_MULTICAST_IF);
  EXPECT_EQ(SI_IPV6_ADD_MEMBERSHIP, IPV6_ADD_MEMBERSHIP);
  EXPECT_EQ(SI_IPV6_DROP_MEMBERSHIP, 21);
  EXPECT_EQ(SI_TCP_NODELAY, TCP_NODELAY);
  EXPECT_EQ(SI_POLLIN, POLLIN);
  EXPECT_EQ(SI_POLLHUP, POLLHUP);
  EXPECT_EQ(SI_POLLNVAL, 32);
  EXPECT_EQ(SI_FD_SETSIZE, 65536);
  EXPECT_EQ(memcmp(SI_INADDR_LOOPBACK, "\x7f\0\0\x01", 4), 0);
  EXPECT_EQ(memcmp(SI_INADDR_BROADCAST, "\xff\xff\xff\xff", 4), 0);
  EXPECT_EQ(memcmp(SI_IN6ADDR_LOOPBACK, &in6addr_loopback, 16), 0);
  EXPECT_EQ(memcmp(SI_IN6ADDR_ANY, &in6addr_any, 16), 0);
  EXPECT_EQ(SI_PEEK_RD, 1);
  EXPECT_EQ(SI_PEEK_WR, 2);
  // The five support values are checked only as a sum.
  EXPECT_EQ(SI_IPv6_SUPPORTED + SI_UDS_SUPPORTED + SI_POLL_SUPPORTED + SI_PEND_CONN_SUPPORTED +
                SI_SOCKET_NUMBER_LIMIT,
            5);
  // The active record must be the Linux one. Its halve_buffer_sizes is the halving seen in the
  // options test.
  EXPECT_EQ(siConsts, &siConstsLinux);
  EXPECT_TRUE(siConsts->halve_buffer_sizes);
}

// The Mac OS record has its own numbers, no halving, and its own reuseport, unlike the Linux build
// where the two reuse options share one number.
TEST(SiConstants, MacOSRecord) {
  const SI_CONSTS &m = siConstsMacOS;
  EXPECT_EQ(m.af_inet6, 30);
  EXPECT_EQ(m.sol_socket, 65535);
  EXPECT_EQ(m.so_sndbuf, 4097);
  EXPECT_EQ(m.so_rcvbuf, 4098);
  EXPECT_EQ(m.so_sndlowat, 4099);
  EXPECT_EQ(m.so_rcvlowat, 4100);
  EXPECT_EQ(m.so_error, 4103);
  EXPECT_EQ(m.so_reuseaddr, 4);
  EXPECT_EQ(m.so_reuseport, 512);
  EXPECT_EQ(m.so_keepalive, 8);
  EXPECT_EQ(m.so_linger, 128);
  EXPECT_EQ(m.ip_multicast_if, 9);
  EXPECT_EQ(m.ip_drop_membership, 13);
  EXPECT_EQ(m.ipv6_multicast_if, 9);
  EXPECT_EQ(m.ipv6_drop_membership, 13);
  EXPECT_EQ(m.so_exclusiveaddruse, 0);
  EXPECT_EQ(m.ipv6_v6only, 0);
  // 32768, half the Linux mask size.
  EXPECT_EQ(m.fd_setsize, 32768);
  EXPECT_FALSE(m.halve_buffer_sizes);
  EXPECT_TRUE(m.own_reuseport);
}

// Prints the given platform record into a memory stream and returns the text. text and size are
// final only after fclose, and the buffer then belongs to the caller, which frees it.
std::string platform_block(const SI_PLATFORM_INFO *p) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  SiIPrintPlatformInfo(f, p);
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

// SiPrintPlatformInfo prints the block of the platform it runs on. Here 1024 descriptors in 64-bit
// words make 16 words, or 128 bytes.
TEST(SiPlatformInfo, LinuxBlock) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  SiPrintPlatformInfo(f);
  fclose(f);
  std::string printed(text, size);
  free(text);
  EXPECT_EQ(printed, "Component name    : SI (socket interface)\n"
                     "Version           : 2\n"
                     "Last modification : Sep 20 2004\n"
                     "\n"
                     "Platform          : AMD/Intel x86_64 with Linux\n"
                     "                    64 bit\n"
                     "                    little endian\n"
                     "\n"
                     "IPv6              : supported\n"
                     "\n"
                     "FD_SETSIZE        : 1024\n"
                     "NFDBITS           : 64\n"
                     "sizeof(fd_mask)   : 8\n"
                     "sizeof(fd_set)    : 128\n"
                     "\n");
  // The figures are this platform's own.
  EXPECT_EQ(siPlatformLinux.fd_setsize, FD_SETSIZE);
  // The figures printed above must match the system headers, not copies.
  EXPECT_EQ(siPlatformLinux.nfdbits, (int)NFDBITS);
  EXPECT_EQ(siPlatformLinux.fd_mask_size, (int)sizeof(fd_mask));
  EXPECT_EQ(siPlatformLinux.fd_set_size, (int)sizeof(fd_set));
}

// Only the Mac OS lines are checked: 32768 bits in 32-bit words make 4096 bytes.
TEST(SiPlatformInfo, MacOSBlock) {
  std::string s = platform_block(&siPlatformMacOS);
  EXPECT_NE(s.find("Platform          : Apple Macintosh with Mac OS X (Darwin) INTEL x86_64\n"),
            std::string::npos);
  EXPECT_NE(s.find("FD_SETSIZE        : 32768\nNFDBITS           : 32\n"
                   "sizeof(fd_mask)   : 4\nsizeof(fd_set)    : 4096\n\n"),
            std::string::npos);
}

class SiTraceText : public sitest::SiTest {};

TEST_F(SiTraceText, PlatformBlockAndLastErrorGoToTheTrace) {
  // The block goes to the trace stream itself: catch it in a file.
  char path[] = "/tmp/si_trc_XXXXXX";
  // tf is swapped only around the call and restored before any check can fail, and only the first
  // line is compared.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w+");
  FILE *saved = tf;
  tf = f;
  SiTracePlatformInfo();
  tf = saved;
  fflush(f);
  rewind(f);
  char line[128] = {0};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "Component name    : SI (socket interface)\n");
  fclose(f);
  unlink(path);

  // SiTraceLastError writes the socket number, the error and its text to the trace.
  SI_SOCK s = {7, AF_INET, SOCK_STREAM, 2050};
  SiTraceLastError(&s);
  EXPECT_TRUE(traced("Error: sock 7; error 2050 (unexpected value retured from system call, "
                     "which cause invalid internal status)"))
      << trace;
  trace.clear();
  // With ct_level at 0, the same call must leave the trace empty.
  ct_level = 0;
  SiTraceLastError(&s);
  EXPECT_EQ(trace, "");
}

// Descriptor n is bit n % 64 of word n / 64; for example 1023 is bit 63 of word 15. The mask is
// static so its 8 KB stay off the stack, and it is filled with 0xa5 first so SI_FD_ZERO is seen
// clearing every word.
TEST(SiMask, BitsAndBounds) {
  static SI_FD_MASK m;
  memset(&m, 0xa5, sizeof m);
  SI_FD_ZERO(&m);
  for (size_t i = 0; i < SI_FD_MASK_WORDS; i++)
    ASSERT_EQ(m.bits[i], 0u);
  SI_SOCK s = {0, AF_INET, SOCK_STREAM, 0};
  // 63 and 64 fall on either side of a word boundary, and 65535 is the last valid descriptor.
  for (int fd : {0, 63, 64, 1023, 1024, 65535}) {
    s.socketNo = fd;
    SI_FD_SET(&s, &m);
    EXPECT_EQ(SI_FD_ISSET(&s, &m), 1) << fd;
    EXPECT_EQ(m.bits[fd / 64] >> (fd % 64) & 1u, 1u) << fd;
  }
  s.socketNo = 64;
  // Word 1 covers 64 to 127, and 64 was the only bit set in it, so the whole word must now be
  // zero.
  SI_FD_CLR(&s, &m);
  EXPECT_EQ(SI_FD_ISSET(&s, &m), 0);
  EXPECT_EQ(m.bits[1], 0u);
  // The layout is the platform's own select mask.
  fd_set *native = reinterpret_cast<fd_set *>(&m);
  EXPECT_TRUE(FD_ISSET(1023, native));
  EXPECT_FALSE(FD_ISSET(64, native));
  // Descriptors outside the mask are ignored, never written.
  for (int fd : {-1, 65536, 1 << 30}) {
    // -1, 65536 and 2^30 lie outside 0 to 65535, so SI_FD_SET must leave the mask alone and
    // SI_FD_ISSET must report 0.
    s.socketNo = fd;
    SI_FD_SET(&s, &m);
    EXPECT_EQ(SI_FD_ISSET(&s, &m), 0) << fd;
  }
}

// The layer's swaps must agree with the C library's htonl, ntohl, htons and ntohs.
TEST(SiByteOrder, Swaps) {
  EXPECT_EQ(SiHtoNl(0x01020304u), htonl(0x01020304u));
  EXPECT_EQ(SiNtoHl(htonl(0xdeadbeefu)), 0xdeadbeefu);
  EXPECT_EQ(SiHtoNs(0x1234), htons(0x1234));
  EXPECT_EQ(SiNtoHs(htons(3300)), 3300);
  unsigned char wire[2];
  // Network order puts the high byte first in memory, so 0x0102 is stored as 1 then 2.
  uint16_t n = SiHtoNs(0x0102);
  memcpy(wire, &n, 2);
  EXPECT_EQ(wire[0], 1);
  EXPECT_EQ(wire[1], 2);
}

} // namespace
