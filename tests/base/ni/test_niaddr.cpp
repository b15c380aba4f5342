// Node addresses and their texts: the address grammar, address and mask
// texts, host-and-service texts, matching, ports and distance.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxhs.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"

using nitest::Addr;
using nitest::Hex;
using nitest::Prefix;

namespace {

// The plain NiTest fixture is used, since these address functions need no open handles.
class NiAddrTest : public nitest::NiTest {};

// flag is the value expected in NiStrToAddrMask's flag output. The table expects 1 for rows with a
// prefix or wildcard and 0 for a single host.
struct GrammarRow {
  const char *text;
  const char *addr; // null: refused
  const char *mask; // "/n" or the mask as IPv6 text
  int flag;
};

// "/n" becomes Prefix(n); any other text is read as an IPv6 mask. For example, "/120" gives a mask
// of 120 leading one bits.
NI_NODEADDR MaskOf(const char *mask) { return mask[0] == '/' ? Prefix(atoi(mask + 1)) : Addr(mask); }

// The whole grammar in one table: prefixes, wildcards, octets bit by bit,
// brackets, IPv4 inside IPv6, lengths, and what is refused.
TEST_F(NiAddrTest, GrammarTable) {
  // max49 is 49 characters and parses to ::1. over49 is one zero longer, at 50 characters, and is
  // refused, so 49 characters is the longest accepted text.
  const std::string max49 = "::" + std::string(46, '0') + "1";
  const std::string over49 = "::" + std::string(47, '0') + "1";
  // IPv4 texts map into ::ffff:a.b.c.d, so their prefixes grow by 96: /24 becomes /120, /8 becomes
  // /104 and /0 becomes /96. An eight-digit octet is read as binary: "1010xx01" gives 10100001 =
  // 161, and its x bits clear the mask byte to 11110011 = f3. A single number with a prefix reads
  // as IPv4 for "10/8" but as an IPv6 group for "10/16" or "300/8".
  const std::vector<GrammarRow> rows = {
      {"10.1.2.3", "::ffff:10.1.2.3", "/128", 0},
      {"10.1.2.0/24", "::ffff:10.1.2.0", "/120", 1},
      {"10.1.2.3/24", "::ffff:10.1.2.3", "/120", 1},
      {"10.1/16", "::ffff:10.1.0.0", "/112", 1},
      {"10/8", "::ffff:10.0.0.0", "/104", 1},
      {"1.2.3/24", "::ffff:1.2.3.0", "/120", 1},
      {"0.0.0.0/0", "::ffff:0.0.0.0", "/96", 1},
      {"1.2.3.4/32", "::ffff:1.2.3.4", "/128", 1},
      {"10.1.*.*", "::ffff:10.1.0.0", "/112", 1},
      {"*.*.*.*", "::ffff:0.0.0.0", "/96", 1},
      {"10.*.1.*", "::ffff:10.0.1.0", "ffff:ffff:ffff:ffff:ffff:ffff:ff00:ff00", 1},
      {"10.1.1.0000xxxx", "::ffff:10.1.1.0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0", 1},
      {"10.1.1.1010xx01", "::ffff:10.1.1.161", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff3", 1},
      {"11111111.0.0.1", "::ffff:255.0.0.1", "/128", 0},
      {"xxxxxxxx.0.0.1", "::ffff:0.0.0.1", "ffff:ffff:ffff:ffff:ffff:ffff:00ff:ffff", 1},
      {"1.2.3.4.", "::ffff:1.2.3.4", "/128", 0},
      {"::", "::", "/128", 0},
      {"::1", "::1", "/128", 0},
      {"fe80::1", "fe80::1", "/128", 0},
      {"[::1]", "::1", "/128", 0},
      {"[fe80::1:2]", "fe80::1:2", "/128", 0},
      {"ABCD::eF", "abcd::ef", "/128", 0},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", "/128", 0},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", "/128", 0},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", "/128", 0},
      {"::ffff:10.1.2.0/120", "::ffff:10.1.2.0", "/120", 1},
      {"1::", "1::", "/128", 0},
      {"1:2:3:4:5:6:7:", "1:2:3:4:5:6:7:0", "/128", 0},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", "/128", 0},
      {"1::8", "1::8", "/128", 0},
      {"fe80/10", "fe80::", "/10", 1},
      {"2001:db8/32", "2001:db8::", "/32", 1},
      {"10/16", "10::", "/16", 1},
      {"300/8", "300::", "/8", 1},
      {"fe80::/10", "fe80::", "/10", 1},
      {"::/0", "::", "/0", 1},
      {max49.c_str(), "::1", "/128", 0},
      // refused
      {"10", nullptr, nullptr, 0},
      {"1.2.3", nullptr, nullptr, 0},
      {"2001/32", nullptr, nullptr, 0},
      {"1.2/24", nullptr, nullptr, 0},
      {"1.2.3.4/33", nullptr, nullptr, 0},
      {"10.*/8", nullptr, nullptr, 0},
      {"1.2.3.0000xxxx/28", nullptr, nullptr, 0},
      {"1::2::3", nullptr, nullptr, 0},
      {"1.2.3.256", nullptr, nullptr, 0},
      {"1.2.3.4.5", nullptr, nullptr, 0},
      {"12345.1.1.1", nullptr, nullptr, 0},
      {"1.2.3.1234", nullptr, nullptr, 0},
      {"1.2.3.000011110", nullptr, nullptr, 0},
      {"1.2.3.0000111y", nullptr, nullptr, 0},
      {"1.2.3.4x", nullptr, nullptr, 0},
      {"1..3.4", nullptr, nullptr, 0},
      {"[::1]/64", nullptr, nullptr, 0},
      {"[::1", nullptr, nullptr, 0},
      {"a", nullptr, nullptr, 0},
      {"", nullptr, nullptr, 0},
      {"[]", nullptr, nullptr, 0},
      {"/8", nullptr, nullptr, 0},
      {"1.2.3.4/", nullptr, nullptr, 0},
      {"1.2.3.4/x", nullptr, nullptr, 0},
      {"1.2.3.4/129", nullptr, nullptr, 0},
      {"1.2.3.4/24x", nullptr, nullptr, 0},
      {"1.2.3.4/99999999999999", nullptr, nullptr, 0},
      {":1", nullptr, nullptr, 0},
      {"1:2", nullptr, nullptr, 0},
      {"g::1", nullptr, nullptr, 0},
      {"12345::", nullptr, nullptr, 0},
      {"1:2:3:4:5:6:7:8:9", nullptr, nullptr, 0},
      {"1:2:3:4:5:1.2.3.4", nullptr, nullptr, 0},
      {"::1.2.3.4.5", nullptr, nullptr, 0},
      {"1:2:3:4:5:6:7::", nullptr, nullptr, 0},
      {"::1:2:3:4:5:6:7:8", nullptr, nullptr, 0},
      {" 1.2.3.4", nullptr, nullptr, 0},
      {"-1::", nullptr, nullptr, 0},
      {over49.c_str(), nullptr, nullptr, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    NI_NODEADDR addr, mask;
    // 0xEE matches no expected flag, so the row checks that the call writes the flag.
    unsigned char flag = 0xEE;
    NI_RC rc = NiStrToAddrMask(row.text, &addr, &mask, &flag);
    if (row.addr == nullptr) {
      EXPECT_EQ(rc, NIEINVAL);
      EXPECT_EQ(Field(ERR_FLD_RC), "-8");
      continue;
    }
    ASSERT_EQ(rc, KUV_O_K) << Field(ERR_FLD_DETAIL);
    EXPECT_EQ(Hex(addr), Hex(Addr(row.addr)));
    EXPECT_EQ(Hex(mask), Hex(MaskOf(row.mask)));
    EXPECT_EQ(flag, row.flag);
  }
}

// The message of a refusal names the test that failed.
TEST_F(NiAddrTest, RefusalsRecordTheirReason) {
  const struct {
    const char *text;
    const char *detail;
  } rows[] = {
      {"a", "NiStrToAddrMask: invalid string length of 'a' (1)"},
      {"1.2.3.4/33", "NiStrToAddrMask: invalid prefix in '1.2.3.4/33' (33)"},
      {"1.2.3.4/x", "NiStrToAddrMask: invalid prefix in '1.2.3.4/x'"},
      {"1.2.3.4/24x", "NiStrToAddrMask: invalid prefix in '1.2.3.4/24x'"},
      {"1.2.3.4/200", "NiStrToAddrMask: invalid prefix in '1.2.3.4/200' (200)"},
      {"1.2/24", "NiStrToAddrMask: invalid prefix in '1.2/24' (120)"},
      {"2001/32", "NiStrToAddrMask: invalid prefix in '2001/32' (32)"},
      {"1::2::3", "NiStrToAddrMask: invalid multiple group in '1::2::3'"},
      {"10.*/8", "NiStrToAddrMask: invalid wildcards in '10.*/8'"},
      {"1.2.3.256", "NiStrToAddrMask: invalid value in '1.2.3.256' (15;256)"},
      {"12345::", "NiStrToAddrMask: invalid value in '12345::' (0;74565)"},
      {"12345.1.1.1", "NiStrToAddrMask: invalid character in '12345.1.1.1' (12;5)"},
      {"1.2.3.4.5", "NiStrToAddrMask: invalid character in '1.2.3.4.5' (15)"},
      {"10", "NiStrToAddrMask: invalid length of '10' (13)"},
      {"1:2:3:4:5:6:7:8:9", "NiStrToAddrMask: invalid length of '1:2:3:4:5:6:7:8:9' (7)"},
      {"g::1", "NiStrToAddrMask: invalid character in 'g::1' (0)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    NI_NODEADDR addr, mask;
    ASSERT_EQ(NiStrToAddrMask(row.text, &addr, &mask, nullptr), NIEINVAL);
    EXPECT_EQ(Field(ERR_FLD_DETAIL), row.detail);
    EXPECT_EQ(Field(ERR_FLD_COMPONENT), "NI (network interface)");
    EXPECT_EQ(Field(ERR_FLD_ERROR), NI_EINVAL_STR);
  }
}

// After a refusal the outputs keep their fill bytes where the parser did not reach. For "1.2/24",
// the mapped prefix and octets 1 and 2 are already written before the prefix check fails, so only
// the last two address bytes keep the fill.
TEST_F(NiAddrTest, FailedParseLeavesFillBytes) {
  NI_NODEADDR addr, mask;
  ASSERT_EQ(NiStrToAddrMask("a", &addr, &mask, nullptr), NIEINVAL);
  EXPECT_EQ(Hex(addr), "abababababababababababababababab");
  EXPECT_EQ(Hex(mask), std::string(32, 'f'));
  // Bytes not reached before the failure keep the fill.
  ASSERT_EQ(NiStrToAddrMask("1.2/24", &addr, &mask, nullptr), NIEINVAL);
  EXPECT_EQ(Hex(addr), "00000000000000000000ffff0102abab");
}

// Syntax errors are traced from level 2, missing arguments as warnings from 1.
TEST_F(NiAddrTest, TraceLevelsOfRefusals) {
  NI_NODEADDR addr, mask;
  Level(1);
  NiStrToAddrMask("1::2::3", &addr, &mask, nullptr);
  EXPECT_EQ(Trace(), "");
  EXPECT_EQ(NiStrToAddrMask("1.2.3.4", nullptr, &mask, nullptr), NIEINVAL);
  EXPECT_NE(Trace().find("*** WARNING => NiStrToAddrMask: parameter invalid (pNodeAddr == NULL)"),
            std::string::npos)
      << Trace();
  EXPECT_EQ(NiStrToAddrMask(nullptr, &addr, &mask, nullptr), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiStrToAddrMask: parameter invalid (pNodeAddrStr == NULL)");
  EXPECT_EQ(NiStrToAddrMask("1.2.3.4", &addr, nullptr, nullptr), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiStrToAddrMask: parameter invalid (pNodeAddrMask == NULL)");
  ClearTrace();
  Level(2);
  NiStrToAddrMask("1::2::3", &addr, &mask, nullptr);
  std::string trace = Trace();
  EXPECT_NE(trace.find("NiStrToAddrMask: invalid multiple group in '1::2::3'"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("*** ERROR"), std::string::npos) << trace;
  ClearTrace();
  Level(3);
  ASSERT_EQ(NiStrToAddrMask("10.1.*.*", &addr, &mask, nullptr), KUV_O_K);
  EXPECT_NE(Trace().find("NiStrToAddrMask: '10.1.*.*' -> 10.1.0.0/16 (0/1)"), std::string::npos) << Trace();
}

// NiStrToAddr refuses texts with a prefix or a wildcard. NiAddrStrMatch returns 1 only for two
// plain texts naming the same address, even in different spellings. It returns 0 for different
// addresses, prefixed texts and null, and null also records an error.
TEST_F(NiAddrTest, PlainAddressesOnly) {
  NI_NODEADDR addr;
  EXPECT_EQ(NiStrToAddr(&addr, "10.0.0.1"), KUV_O_K);
  EXPECT_EQ(Hex(addr), Hex(Addr("::ffff:10.0.0.1")));
  for (const char *text : {"10.0.0.0/8", "10.*.*.*"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(NiStrToAddr(&addr, text), NIEINVAL);
    EXPECT_EQ(Field(ERR_FLD_DETAIL), std::string("NiStrToAddr: address '") + text + "' with subnet prefix");
  }
  EXPECT_EQ(NiAddrStrMatch("10.0.0.1", "::ffff:10.0.0.1"), 1);
  EXPECT_EQ(NiAddrStrMatch("10.0.0.1", "10.0.0.2"), 0);
  EXPECT_EQ(NiAddrStrMatch("10.0.0.0/8", "10.0.0.0/8"), 0);
  EXPECT_EQ(NiAddrStrMatch(nullptr, "10.0.0.1"), 0);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAddrStrMatch: parameter invalid (pNodeAddrStrA == NULL)");
}

// NI_ADDR_ANY_INIT and NI_ADDR_LOCAL_INIT start out equal to their IPv4 forms. NiIIsIPv4Addr is
// false for both IPv6 constants.
TEST_F(NiAddrTest, ConstantsAndConversions) {
  EXPECT_EQ(Hex(NI_ADDR_ANY_I4_INIT), Hex(Addr("::ffff:0.0.0.0")));
  EXPECT_EQ(Hex(NI_ADDR_LOCAL_I4_INIT), Hex(Addr("::ffff:127.0.0.1")));
  EXPECT_EQ(Hex(NI_ADDR_ANY_I6_INIT), Hex(Addr("::")));
  EXPECT_EQ(Hex(NI_ADDR_LOCAL_I6_INIT), Hex(Addr("::1")));
  EXPECT_EQ(Hex(NI_ADDR_ANY_INIT), Hex(NI_ADDR_ANY_I4_INIT));
  EXPECT_EQ(Hex(NI_ADDR_LOCAL_INIT), Hex(NI_ADDR_LOCAL_I4_INIT));
  EXPECT_TRUE(NiIIsIPv4Addr(&NI_ADDR_ANY_I4_INIT));
  EXPECT_FALSE(NiIIsIPv4Addr(&NI_ADDR_ANY_I6_INIT));
  EXPECT_FALSE(NiIIsIPv4Addr(&NI_ADDR_LOCAL_I6_INIT));

  // inet_addr returns the address in network byte order, the same form NiTransNodeToIPv4 gives
  // back.
  uint32_t v4 = inet_addr("10.1.2.3");
  NI_NODEADDR node = NiTransIPv4ToNode(v4);
  EXPECT_EQ(Hex(node), Hex(Addr("::ffff:10.1.2.3")));
  EXPECT_EQ(NiTransNodeToIPv4(node), v4);
  EXPECT_EQ(NiTransNodeToIPv4(Addr("2001:db8::a01:203")), v4); // not tested for the mapped form
  struct in6_addr raw = NiTransNodeToRaw(Addr("fe80::1"));
  EXPECT_EQ(Hex(NiTransRawToNode(raw)), Hex(Addr("fe80::1")));
  EXPECT_EQ(NiTransRawToIPv4(NiTransIPv4ToRaw(v4)), v4);
}

TEST_F(NiAddrTest, AddressToText) {
  char buf[NI_NODEADDR_STR_LEN];
  EXPECT_EQ(NiAddrToStr(nullptr, buf, sizeof buf, 1), KUV_O_K);
  EXPECT_STREQ(buf, "0.0.0.0");
  // The last row has two runs of two zero groups, and only the first run is shortened to "::".
  const struct {
    const char *addr;
    const char *text;
  } rows[] = {
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
  };
  for (const auto &row : rows) {
    NI_NODEADDR a = Addr(row.addr);
    EXPECT_EQ(NiAddrToStr(&a, buf, sizeof buf, 0), KUV_O_K);
    EXPECT_STREQ(buf, row.text);
  }
  // Short buffers: 15 bytes refuse even IPv4, 45 bytes refuse IPv6.
  NI_NODEADDR v4 = Addr("::ffff:1.2.3.4"), v6 = Addr("::1");
  // The flag argument does not relax the size rules: 15 bytes refuse even an IPv4 text, 16 bytes
  // suffice, and an IPv6 address needs the full NI_NODEADDR_STR_LEN, so 45 bytes fail.
  EXPECT_EQ(NiAddrToStr(&v4, buf, 15, 1), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAddrToStr: parameter invalid (bufferLen < NI_IPv4ADDR_STR_LEN)");
  EXPECT_EQ(NiAddrToStr(&v4, buf, 16, 1), KUV_O_K);
  EXPECT_EQ(NiAddrToStr(&v6, buf, 45, 1), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAddrToStr: parameter invalid (bufferLen < NI_NODEADDR_STR_LEN)");
  EXPECT_EQ(NiAddrToStr(&v6, nullptr, 46, 1), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAddrToStr: parameter invalid (pNodeAddrStr == NULL)");

  // NiAddrToStr2 returns the fixed text "<ERR>" on failure and the caller's buffer on success.
  EXPECT_STREQ(NiAddrToStr2(&v6, buf, 45, 1), "<ERR>");
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAddrToStr2: parameter invalid (rc != KUV_O_K)");
  EXPECT_EQ(NiAddrToStr2(&v4, buf, sizeof buf, 1), buf);
}

// Each thread has its own static text.
TEST_F(NiAddrTest, StaticTextPerThread) {
  NI_NODEADDR a = Addr("::ffff:10.0.0.1"), b = Addr("fe80::2");
  const char *mine = NiAddrToStrStatic(&a, 1);
  EXPECT_STREQ(mine, "10.0.0.1");
  std::string other;
  const char *otherPtr = nullptr;
  // The other thread's call returns a different buffer, and this thread's text is unchanged after
  // it, so each thread keeps its own copy.
  std::thread t([&] {
    otherPtr = NiAddrToStrStatic(&b, 1);
    other = otherPtr;
  });
  t.join();
  EXPECT_EQ(other, "fe80::2");
  EXPECT_NE(otherPtr, mine);
  EXPECT_STREQ(mine, "10.0.0.1");
}

// Prefix masks on mapped addresses are written in IPv4 terms (112 becomes /16). A mapped address
// with a prefix below 96 keeps its number unchanged (/64). Masks that are not prefixes are written
// in full, dotted for IPv4 and as IPv6 text otherwise.
TEST_F(NiAddrTest, AddressAndMaskToText) {
  char buf[NI_ADDRMASK_STR_LEN];
  const struct {
    const char *addr;
    NI_NODEADDR mask;
    const char *text;
  } rows[] = {
      {"::ffff:10.1.0.0", Prefix(112), "10.1.0.0/16"},
      {"::ffff:10.1.0.0", Addr("ffff:ffff:ffff:ffff:ffff:ffff:ff00:ff00"), "10.1.0.0/255.0.255.0"},
      {"fe80::", Prefix(10), "fe80::/10"},
      {"::", Prefix(0), "::/0"},
      {"::ffff:1.2.3.4", Prefix(64), "1.2.3.4/64"},
      {"fe80::", Addr("ffff:0:ffff::"), "fe80::/ffff:0:ffff::"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    NI_NODEADDR a = Addr(row.addr);
    EXPECT_EQ(NiAddrMaskToStr(&a, &row.mask, buf, sizeof buf), KUV_O_K);
    EXPECT_STREQ(buf, row.text);
  }
  NI_NODEADDR a = Addr("::1");
  // 91 bytes is too short, since NiAddrMaskToStr needs NI_ADDRMASK_STR_LEN.
  EXPECT_EQ(NiAddrMaskToStr(&a, &a, buf, 91), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAddrMaskToStr: parameter invalid (bufferLen < NI_ADDRMASK_STR_LEN)");
  EXPECT_EQ(NiAddrMaskToStr(&a, nullptr, nullptr, sizeof buf), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAddrMaskToStr: parameter invalid (pNodeAddrMask == NULL)");
}

TEST_F(NiAddrTest, HostAndService) {
  NI_NODEADDR addr, mask;
  unsigned short port = 1;
  ASSERT_EQ(NiStrToAddrAndPort("[::1]:3200", &addr, &mask, &port), KUV_O_K) << Field(ERR_FLD_DETAIL);
  EXPECT_EQ(Hex(addr), Hex(Addr("::1")));
  EXPECT_EQ(Hex(mask), Hex(Prefix(128)));
  EXPECT_EQ(port, 3200);

  // A bare IPv6 address is a host without service.
  port = 1;
  ASSERT_EQ(NiStrToAddrAndPort("::1", &addr, &mask, &port), KUV_O_K);
  EXPECT_EQ(Hex(addr), Hex(Addr("::1")));
  EXPECT_EQ(port, 0);

  // The prefix comes before the service. The /16 becomes the mapped /112 mask, and 80 is the port.
  ASSERT_EQ(NiStrToAddrAndPort("10.1.0.0/16:80", &addr, &mask, &port), KUV_O_K);
  EXPECT_EQ(Hex(addr), Hex(Addr("::ffff:10.1.0.0")));
  EXPECT_EQ(Hex(mask), Hex(Prefix(112)));
  EXPECT_EQ(port, 80);

  // Without a mask output the host goes to the name lookup, which takes
  // numeric text of the active protocol only.
  ASSERT_EQ(NiStrToAddrAndPort("127.0.0.1:3201", &addr, nullptr, &port), KUV_O_K);
  EXPECT_EQ(Hex(addr), Hex(Addr("::ffff:127.0.0.1")));
  EXPECT_EQ(port, 3201);
  EXPECT_EQ(NiStrToAddrAndPort("[::1]:3200", &addr, nullptr, &port), NIEINVAL);
  // NI_USE_IP_PROTO is a global. Setting it to 6 lets the name lookup accept the IPv6 text refused
  // just before, and it is reset to 0 afterwards.
  NI_USE_IP_PROTO = 6;
  EXPECT_EQ(NiStrToAddrAndPort("[::1]:3200", &addr, nullptr, &port), KUV_O_K);
  EXPECT_EQ(Hex(addr), Hex(Addr("::1")));
  NI_USE_IP_PROTO = 0;

  // The wildcard host needs the mask output; the mask matches every address
  // of the active protocol.
  EXPECT_EQ(NiStrToAddrAndPort("*:80", &addr, nullptr, &port), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiStrToAddrAndPort: wildcard host '*:80'");
  ASSERT_EQ(NiStrToAddrAndPort("*:80", &addr, &mask, &port), KUV_O_K);
  EXPECT_EQ(Hex(addr), Hex(NI_ADDR_ANY_I4_INIT));
  EXPECT_EQ(Hex(mask), Hex(Prefix(96)));
  EXPECT_EQ(port, 80);
  // With IPv6 active and the any-address switched to ::, the wildcard host gives :: with mask /0,
  // a mask that matches every IPv6 address.
  NI_USE_IP_PROTO = 6;
  NI_ADDR_ANY_INIT = NI_ADDR_ANY_I6_INIT;
  ASSERT_EQ(NiStrToAddrAndPort("*:80", &addr, &mask, &port), KUV_O_K);
  EXPECT_EQ(Hex(addr), Hex(NI_ADDR_ANY_I6_INIT));
  EXPECT_EQ(Hex(mask), Hex(Prefix(0)));
}

TEST_F(NiAddrTest, HostAndServiceRefusals) {
  NI_NODEADDR addr, mask;
  unsigned short port;
  const struct {
    const char *text;
    NI_RC rc;
    const char *detail; // null: not checked
  } rows[] = {
      {"", NIEINVAL, "NiStrToAddrAndPort: invalid string length of '' (0)"},
      {"::1]:80", NIEINVAL, "NiStrToAddrAndPort: invalid square brackets in '::1]:80'"},
      {"[::1]80", NIEINVAL, "NiStrToAddrAndPort: invalid service in '[::1]80'"},
      {"10.0.0.1:no-such-service", NIESERV_UNKNOWN, nullptr},
      {"10.0.0.1:65536x", NIESERV_UNKNOWN, nullptr},
      {"no-such-host.invalid:80", NIEHOST_UNKNOWN, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    // A text that does not parse as an address goes to the name and service lookups, which fail
    // with their own codes. Only the NIEINVAL rows check the detail text.
    EXPECT_EQ(NiStrToAddrAndPort(row.text, &addr, &mask, &port), row.rc);
    if (row.detail != nullptr) {
      EXPECT_EQ(Field(ERR_FLD_DETAIL), row.detail);
    }
  }
  // A 290-character text is refused before any parsing.
  std::string longText(290, '1');
  EXPECT_EQ(NiStrToAddrAndPort(longText.c_str(), &addr, &mask, &port), NIEINVAL);
  EXPECT_EQ(NiStrToAddrAndPort(nullptr, &addr, &mask, &port), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiStrToAddrAndPort: parameter invalid (pStr == NULL)");
  EXPECT_EQ(NiStrToAddrAndPort("1.2.3.4", nullptr, &mask, &port), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiStrToAddrAndPort: parameter invalid (pNodeAddr == NULL)");
}

TEST_F(NiAddrTest, MatchUnderMask) {
  NI_NODEADDR a = Addr("::ffff:10.1.2.3"), b = Addr("::ffff:10.1.99.3");
  NI_NODEADDR m16 = Prefix(112), wild = Addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:00ff");
  EXPECT_EQ(NiAddrMatch(&a, &b, &m16), 1);
  EXPECT_EQ(NiAddrMatch(&a, &b, &wild), 1);
  NI_NODEADDR all = Prefix(128);
  EXPECT_EQ(NiAddrMatch(&a, &b, &all), 0);
  // The first half counts as well as the second.
  NI_NODEADDR c = Addr("1::ffff:10.1.2.3");
  EXPECT_EQ(NiAddrMatch(&a, &c, &wild), 0);
  EXPECT_EQ(NiAddrMatch(&a, &c, &m16), 0);
  EXPECT_EQ(NiAddrMatch(&a, nullptr, &m16), 0);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAddrMatch: parameter invalid (pNodeAddrB == NULL)");
}

TEST_F(NiAddrTest, PortsAsText) {
  char buf[NI_SERVNO_STR_LEN];
  EXPECT_EQ(NiServToStr(3200, buf, sizeof buf), KUV_O_K);
  EXPECT_STREQ(buf, "3200");
  // The port is cut to 16 bits: 0x12345 becomes 0x2345, which is 9029.
  EXPECT_EQ(NiServToStr(0x12345, buf, sizeof buf), KUV_O_K);
  EXPECT_STREQ(buf, "9029");
  // 5 bytes are too short, since NiServToStr needs NI_SERVNO_STR_LEN. NiServToStr2 returns "<ERR>"
  // for a short buffer and the buffer itself on success.
  EXPECT_EQ(NiServToStr(65535, buf, 5), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiServToStr: parameter invalid (bufferLen < NI_SERVNO_STR_LEN)");
  EXPECT_EQ(NiServToStr(1, nullptr, 6), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiServToStr: parameter invalid (pServNoStr == NULL)");
  EXPECT_STREQ(NiServToStr2(80, buf, 4), "<ERR>");
  EXPECT_EQ(NiServToStr2(80, buf, sizeof buf), buf);
}

TEST_F(NiAddrTest, Distance) {
  EXPECT_EQ(NiGuessDistance("10.1.2.3", "10.1.3.3"), 119);
  EXPECT_EQ(NiGuessDistance("10.1.2.3", "10.1.2.3"), 128);
  EXPECT_EQ(NiGuessDistance("10.1.2.3", "138.1.2.3"), 96);
  EXPECT_EQ(NiGuessDistance(nullptr, "127.0.0.1"), 128); // null is the loopback address
  Level(2);
  // A host that cannot be resolved gives -1, and at level 2 the failed lookup is traced.
  EXPECT_EQ(NiGuessDistance("10.1.2.3", "no-such-host.invalid"), -1);
  std::string trace = Trace();
  EXPECT_NE(trace.find("NiGuessDistance: NiHostToAddr failed (rc=-2)"), std::string::npos) << trace;
  EXPECT_EQ(NiGuessDistance("10.1.2.3", "10.1.3.3"), 119);
  EXPECT_NE(Trace().find("NiGuessDistance: distance of 10.1.2.3 and 10.1.3.3 is 119"), std::string::npos);
  // With a null output the call fails on the argument. With an output, the lookup finds no host
  // for this text.
  EXPECT_EQ(NiHostToAddr("/H/host/S/3299", nullptr), NIEINVAL);
  NI_NODEADDR a;
  EXPECT_EQ(NiHostToAddr("/H/host/S/3299", &a), NIEHOST_UNKNOWN);
}

} // namespace
