// UTF-16 wrappers of user, host and service lookups (the real user and
// service databases, "localhost" only for hosts), the host record's limits
// with built records, and the XDR string filter through memory streams.
#include "i18n/kuvu16/u16_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <pwd.h>
#include <rpc/xdr.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/kuvu16/u16_conv.h"
#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::joined;
using u16test::lines;
using u16test::U;
using u16test::Units;

// Tests in this fixture read the library's reports through lines() and joined().
class Kuvu16Net : public u16test::TraceTest {};

TEST_F(Kuvu16Net, UserDatabase) {
  // Runs against the real user database: uid 0 must be root with home /root and gid 0.
  passwdU16 *byUid = getpwuidU16(0);
  ASSERT_NE(byUid, nullptr);
  EXPECT_EQ(Units(byUid->pw_name), U(u"root"));
  EXPECT_EQ(Units(byUid->pw_dir), U(u"/root"));
  EXPECT_EQ(byUid->pw_uid, 0u);
  EXPECT_EQ(byUid->pw_gid, 0u);
  ASSERT_NE(byUid->pw_shell, nullptr);
  EXPECT_EQ(byUid->pw_shell[0], '/');

  passwdU16 *byName = getpwnamU16(U(u"root").c_str());
  ASSERT_NE(byName, nullptr);
  // The two lookups return different records, so byUid still holds root's data after getpwnamU16
  // and its shell can be compared below.
  EXPECT_NE(byName, byUid);  // two records
  EXPECT_EQ(Units(byName->pw_name), U(u"root"));
  EXPECT_EQ(Units(byName->pw_shell), Units(byUid->pw_shell));

  EXPECT_EQ(getpwnamU16(U(u"no-such-user-kuvu16").c_str()), nullptr);
  errno = 0;
  EXPECT_EQ(getpwnamU16(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(getpwnamU16(Units(1024, 'r').c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Kuvu16Net, LocalhostAndServices) {
  hostentU16 *h = gethostbynameU16(U(u"localhost").c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  // localhost may resolve to IPv4 or IPv6; only the IPv4 answer is checked byte by byte against
  // 127.0.0.1.
  if (h->h_addrtype == AF_INET) {
    EXPECT_EQ(h->h_length, 4);
    EXPECT_EQ(memcmp(h->h_addr_list[0], "\x7F\x00\x00\x01", 4), 0);
  } else {
    EXPECT_EQ(h->h_length, 16);
  }
  // All host wrappers answer in the one record.
  in_addr loop{htonl(INADDR_LOOPBACK)};
  // The reverse lookup may find no name; when it answers, it returns the same pointer as h, so
  // that answer replaces h's contents.
  hostentU16 *byAddr = gethostbyaddrU16(&loop, sizeof loop, AF_INET);
  if (byAddr != nullptr) {
    EXPECT_EQ(byAddr, h);
  }
  errno = 0;
  EXPECT_EQ(gethostbynameU16(Units(256, 'h').c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // The plain C lookup supplies the expected port, in the byte order the database returns, so no
  // port number is written into the test.
  struct servent *plain = getservbyname("http", "tcp");
  if (plain == nullptr) GTEST_SKIP() << "no service database";
  int port = plain->s_port;
  serventU16 *s = getservbynameU16(U(u"http").c_str(), U(u"tcp").c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->s_port, port);
  EXPECT_EQ(Units(s->s_proto), U(u"tcp"));
  serventU16 *p = getservbyportU16(port, U(u"tcp").c_str());
  ASSERT_NE(p, nullptr);
  // The by-port record is separate from the by-name one, yet names the same service.
  EXPECT_NE(p, s);
  EXPECT_EQ(Units(p->s_name), Units(s->s_name));
  EXPECT_EQ(getservbynameU16(U(u"no-such-service").c_str(), nullptr), nullptr);
  errno = 0;
  // An eight-unit protocol name fails with ENAMETOOLONG, while a null protocol with an unknown
  // service only finds nothing.
  EXPECT_EQ(getservbynameU16(U(u"http").c_str(), U(u"tcpudpxx").c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// A host record of the given size, built in memory.
struct BuiltHost {
  // Each address is a 32-byte string of 0x01 bytes whose first byte is its index, so any h_length
  // up to 32 stays readable; each alias carries a two-byte UTF-8 é.
  BuiltHost(int aliases, int addresses, int length) : bytes(static_cast<size_t>(addresses), std::string(32, '\1')) {
    for (int i = 0; i < aliases; ++i) names.push_back("alias\xC3\xA9" + std::to_string(i));
    // Pointers are taken only after all names are added, so growth of names cannot leave them
    // dangling.
    for (auto &n : names) aliasPtrs.push_back(&n[0]);
    aliasPtrs.push_back(nullptr);
    for (int i = 0; i < addresses; ++i) {
      bytes[i][0] = static_cast<char>(i);
      addrPtrs.push_back(&bytes[i][0]);
    }
    addrPtrs.push_back(nullptr);
    h.h_name = const_cast<char *>("host.example");
    h.h_aliases = aliasPtrs.data();
    h.h_addrtype = AF_INET6;
    h.h_length = length;
    h.h_addr_list = addrPtrs.data();
  }
  std::vector<std::string> names;
  std::vector<char *> aliasPtrs;
  std::vector<std::string> bytes;
  std::vector<char *> addrPtrs;
  hostent h{};
};

TEST_F(Kuvu16Net, HostRecordLimits) {
  // 63 aliases, 63 addresses and 16-byte addresses fit; the cases below show that 64 of either, or
  // a length of 17, is refused.
  BuiltHost full(63, 63, 16);
  hostentU16 *r = convertToHostentU16(&full.h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Units(r->h_name), U(u"host.example"));
  EXPECT_EQ(Units(r->h_aliases[62]), U(u"aliasé62"));
  EXPECT_EQ(r->h_aliases[63], nullptr);
  EXPECT_EQ(r->h_addr_list[62][0], 62);
  EXPECT_EQ(r->h_addr_list[63], nullptr);
  EXPECT_EQ(r->h_length, 16);
  EXPECT_EQ(r->h_addrtype, AF_INET6);
  EXPECT_TRUE(lines().empty());

  struct Case {
    int aliases, addresses, length;
    const char *report;
  } cases[] = {
      {64, 1, 4, "Array h_aliases_buf length MAX_ALIASES is too small."},
      {1, 1, 17, "Array h_length length MAX_IPADDR_LN is too small."},
      {1, 64, 4, "Array h_addr_list_buf length MAX_ADDRESSES is too small."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.report);
    lines().clear();
    BuiltHost b(c.aliases, c.addresses, c.length);
    EXPECT_EQ(convertToHostentU16(&b.h), nullptr);
    // The report names gethostbynameU16 though convertToHostentU16 was called directly.
    EXPECT_NE(joined().find(std::string("Function gethostbynameU16 :\n") + c.report), std::string::npos);
  }

  // An alias that fills its 256 units is no answer.
  BuiltHost longAlias(1, 1, 4);
  longAlias.names[0] = std::string(256, 'a');
  // Assigning the longer string may move its characters, so the alias pointer is taken again.
  longAlias.aliasPtrs[0] = &longAlias.names[0][0];
  EXPECT_EQ(convertToHostentU16(&longAlias.h), nullptr);
}

// Encodes with the filter, then decodes with it into a new string.
TEST_F(Kuvu16Net, XdrStringRoundTrip) {
  char mem[256];
  struct Case {
    Units text;
    unsigned max;
    bool encodes;
  } cases[] = {
      {U(u"0123456789"), 10, true},  // the UTF-8 length counts, not three bytes a unit
      {U(u"0123456789"), 9, false},
      {U(u"é€\U0001F600"), 11, true},  // 2 + 3 + 3 + 3 bytes
      {U(u"é€\U0001F600"), 10, false},
      {U(u""), 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(u16test::hex(c.text));
    XDR enc;
    xdrmem_create(&enc, mem, sizeof mem, XDR_ENCODE);
    KUV_UTF16 *in = const_cast<KUV_UTF16 *>(c.text.c_str());
    // The limit applies to the UTF-8 byte count, so one byte over fails the encode and nothing is
    // decoded.
    EXPECT_EQ(xdr_stringU16(&enc, &in, c.max), c.encodes ? TRUE : FALSE);
    xdr_destroy(&enc);
    if (!c.encodes) continue;
    XDR dec;
    xdrmem_create(&dec, mem, sizeof mem, XDR_DECODE);
    KUV_UTF16 *out = nullptr;
    // With a null pointer the decoder allocates the string; the test releases it with free at the
    // end of the round.
    ASSERT_EQ(xdr_stringU16(&dec, &out, c.max), TRUE);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Units(out), c.text);
    xdr_destroy(&dec);
    // Into a given buffer, and freeing is left to the caller.
    KUV_UTF16 given[32];
    KUV_UTF16 *gp = given;
    xdrmem_create(&dec, mem, sizeof mem, XDR_DECODE);
    ASSERT_EQ(xdr_stringU16(&dec, &gp, c.max), TRUE);
    EXPECT_EQ(gp, given);
    EXPECT_EQ(Units(given), c.text);
    xdr_destroy(&dec);
    XDR fr;
    xdrmem_create(&fr, mem, sizeof mem, XDR_FREE);
    // XDR_FREE on this filter returns FALSE, so the allocated copy is freed by the test itself.
    EXPECT_EQ(xdr_stringU16(&fr, &out, c.max), FALSE);
    free(out);
  }

  // Invalid UTF-8 from the peer is refused.
  XDR enc;
  xdrmem_create(&enc, mem, sizeof mem, XDR_ENCODE);
  char bad[] = "a\xFF";
  char *bp = bad;
  // The plain filter writes the bytes as they are, bypassing the UTF-16 conversion, so the decoder
  // sees invalid UTF-8.
  ASSERT_TRUE(xdr_string(&enc, &bp, 16));
  xdr_destroy(&enc);
  XDR dec;
  xdrmem_create(&dec, mem, sizeof mem, XDR_DECODE);
  KUV_UTF16 *out = nullptr;
  EXPECT_EQ(xdr_stringU16(&dec, &out, 16), FALSE);
  // A refused decode leaves out null, so nothing needs freeing.
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(joined().find("xdr_stringU16 encountered invalid UTF-8"), std::string::npos);
  xdr_destroy(&dec);
  // A peer's string above the maximum is refused by the filter below.
  xdrmem_create(&dec, mem, sizeof mem, XDR_DECODE);
  // The buffer still holds the two-byte string written above, which exceeds a maximum of 1.
  EXPECT_EQ(xdr_stringU16(&dec, &out, 1), FALSE);
  xdr_destroy(&dec);
}

} // namespace
