// Route strings and route records: the hops a string names, the record a
// client builds, the router's reader of a received record with its bounds,
// the route table, the replacement of the last hop and the masked copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/nictl.h"
#include "tests/peers/rawframe.h"
#include "tests/support/bytes.h"

namespace {

using rawframe::Hex;

class NiRouteTest : public nitest::NiStarted {
protected:
  // The record as far as it is used.
  static std::string Bytes(const ni_iroute &r) {
    // lenBE holds the length in big-endian order; the bytes in use are the fixed header plus that
    // length.
    const uint32_t len = kuvtest::GetBe32(std::string(reinterpret_cast<const char *>(r.lenBE), 4), 0);
    return std::string(reinterpret_cast<const char *>(&r), NI_ROUTE_HDR_LEN + len);
  }

  std::string Build(const char *route, const char *service, NI_RC expect = 0) {
    ni_iroute r;
    EXPECT_EQ(NiBufIHostToRoute(route, service, NI_MESG_IO, &tf, &r), expect);
    // On failure r is not read, and an empty string is returned.
    return expect == 0 ? Bytes(r) : std::string();
  }
};

TEST_F(NiRouteTest, HopsOfARouteString) {
  struct Case {
    const char *route;
    const char *service;
    std::vector<nictl::Hop> hops;
  };
  // A hop without /S/ gets 3299, except the last hop, which takes the service argument. /P/ sets
  // the password of its own hop and may contain slashes up to the next /H/. /W/ gives it to the
  // next hop. A trailing /W/ with no hop after it is dropped.
  const Case cases[] = {
      {"/H/gate1/H/target/S/3200", "3200", {{"gate1", "3299", ""}, {"target", "3200", ""}}},
      {"/H/gate1/H/gate2/H/target/S/3200", "3200", {{"gate1", "3299", ""}, {"gate2", "3299", ""}, {"target", "3200", ""}}},
      {"/H/gate1/H/target", "sapgw", {{"gate1", "3299", ""}, {"target", "sapgw", ""}}},
      {"/H/gate1/S/3298/W/secret/H/target/S/3200", "3200", {{"gate1", "3298", ""}, {"target", "3200", "secret"}}},
      {"/H/gate1/S/3298/P/pw1/H/target/S/3200/P/pw2", "3200", {{"gate1", "3298", "pw1"}, {"target", "3200", "pw2"}}},
      {"/H/gate1/P/a/b/H/t/S/1", "1", {{"gate1", "3299", "a/b"}, {"t", "1", ""}}},
      {"/H/host/S/3200", "3200", {{"host", "3200", ""}}},
      {"plainhost", "3201", {{"plainhost", "3201", ""}}},
      {"/H/last/W/dropped", "7", {{"last", "7", ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(Hex(Build(c.route, c.service)), Hex(nictl::RouteRecord(c.hops)));
  }
}

TEST_F(NiRouteTest, LimitsOfTheRecord) {
  std::string many;
  for (int i = 0; i < 256; ++i)
    many += "/H/h" + std::to_string(i);
  // 256 hops do not fit the one-byte entry count.
  Build(many.c_str(), "1", NIEINVAL); // the entry count is one byte
  std::string longHost = "/H/" + std::string(255, 'a');
  std::string route;
  for (int i = 0; i < 40; ++i)
    route += longHost;
  ErrClear();
  // 40 hosts of 255 characters exceed the record's space, so the build fails with NIETOO_SMALL.
  Build(route.c_str(), "1", NIETOO_SMALL);
  EXPECT_NE(Field(9).find("not enough space ("), std::string::npos) << Field(9);
  // Characters above 7 bits travel as '#'.
  EXPECT_EQ(Build("/H/h\xe4st/H/t", "1").substr(24, 6), std::string("h#st\0", 5) + "3");
}

TEST_F(NiRouteTest, TheRoutersReaderTakesOneHopAfterTheOther) {
  // As the first router receives it: the client took the first hop.
  const std::vector<nictl::Hop> hops = {{"gate1", "3299", ""}, {"127.0.0.1", "3298", "pw"}, {"target", "3200", ""}};
  std::string rec = nictl::RouteRecord(hops, 0, 2, 12);
  NI_ROUTE_HOP hop;
  // A last argument of 1 resolves the host into nodeAddr and the service into port. The later
  // calls pass 0 and leave port at 0.
  ASSERT_EQ(NiRouteGetNext(reinterpret_cast<unsigned char *>(rec.data()), static_cast<int>(rec.size()), &hop, 1), 0);
  EXPECT_STREQ(hop.hostname, "127.0.0.1");
  EXPECT_STREQ(hop.password, "pw");
  EXPECT_EQ(hop.port, 3298);
  EXPECT_EQ(nitest::Hex(hop.nodeAddr), nitest::Hex(nitest::Addr("::ffff:127.0.0.1")));
  EXPECT_EQ(hop.src_entries, 0u);
  EXPECT_EQ(hop.rst_entries, 1u);
  // The reader updates the received record in place; byte 15 now counts one entry already read.
  EXPECT_EQ(rec[15], 1);
  EXPECT_EQ(kuvtest::GetBe32(rec, 20), 12u + 10u + 5u + 3u);
  ASSERT_EQ(NiRouteGetNext(reinterpret_cast<unsigned char *>(rec.data()), static_cast<int>(rec.size()), &hop, 0), 0);
  EXPECT_STREQ(hop.hostname, "target");
  EXPECT_STREQ(hop.service, "3200");
  EXPECT_EQ(hop.port, 0);
  EXPECT_EQ(hop.src_entries, 1u);
  EXPECT_EQ(hop.rst_entries, 0u);
  // Both entries have been taken, so a third read is refused.
  EXPECT_EQ(NiRouteGetNext(reinterpret_cast<unsigned char *>(rec.data()), static_cast<int>(rec.size()), &hop, 0),
            NIEINVAL); // no entries left
}

TEST_F(NiRouteTest, ReceivedRecordsAreReadOnlyWithinTheirBytes) {
  const std::string good = nictl::RouteRecord({{"gate1", "3299", ""}, {"target", "3200", ""}});
  struct Case {
    const char *name;
    std::string bytes;
    int len; // -1: the bytes' own length
  };
  std::string wrongEye = good;
  wrongEye[3] = 'X';
  std::string noneLeft = nictl::RouteRecord({{"gate1", "3299", ""}}, 0, 0);
  std::string oneHop = nictl::RouteRecord({{"gate1", "3299", ""}});
  // The last byte becomes 'x', so the final text has no terminating zero inside the record.
  std::string unterminated = oneHop.substr(0, oneHop.size() - 1) + "x";
  std::string longer = good;
  longer[19] = static_cast<char>(longer[19] + 1); // states one byte more than sent
  // The offset points far beyond the record's text area.
  std::string offsetPast = nictl::RouteRecord({{"gate1", "3299", ""}}, 0, 1, 9999);
  std::string countsCrossed = nictl::RouteRecord({{"gate1", "3299", ""}}, 0, 2);
  const Case cases[] = {
      {"23 bytes", good.substr(0, 23), -1},
      {"other eye-catcher", wrongEye, -1},
      {"no entries left", noneLeft, -1},
      {"unterminated text", unterminated, -1},
      {"stated length beyond the bytes", longer, -1},
      {"length given below the record", good, static_cast<int>(good.size()) - 2},
      {"offset past the area", offsetPast, -1},
      {"more left than entries", countsCrossed, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes are copied, so the comparison below can show that a refused read wrote nothing.
    std::string copy = c.bytes;
    NI_ROUTE_HOP hop;
    const int len = c.len >= 0 ? c.len : static_cast<int>(copy.size());
    EXPECT_EQ(NiRouteGetNext(reinterpret_cast<unsigned char *>(copy.data()), len, &hop, 0), NIEINVAL);
    EXPECT_EQ(copy, c.bytes); // nothing written back
  }
  NI_ROUTE_HOP hop;
  EXPECT_EQ(NiRouteGetNext(nullptr, 30, &hop, 0), NIEINVAL);
}

TEST_F(NiRouteTest, RouteTablesCountAndKeepTheLastHops) {
  NI_ROUTE_TABLE rows[3];
  int count = -1;
  // Without a table, the call only counts the hops.
  ASSERT_EQ(NiRouteToTable(&count, "/H/gate1/H/gate2/S/3298/H/target/S/3200", nullptr, 0), 0);
  EXPECT_EQ(count, 3);
  // A table of one row keeps only the last hop, target.
  ASSERT_EQ(NiRouteToTable(&count, "/H/gate1/H/gate2/S/3298/H/target/S/3200", rows, 1), 0);
  EXPECT_STREQ(rows[0].hostname, "target");
  EXPECT_STREQ(rows[0].service, "3200");
  ASSERT_EQ(NiRouteToTable(&count, "/H/gate1/H/gate2/S/3298/H/target/S/3200", rows, 3), 0);
  EXPECT_STREQ(rows[0].hostname, "gate1");
  EXPECT_STREQ(rows[1].service, "3298");
  // A null table with a nonzero size, a negative size and a null count are each refused.
  EXPECT_EQ(NiRouteToTable(&count, "/H/a", nullptr, 1), NIEINVAL);
  EXPECT_EQ(NiRouteToTable(&count, "/H/a", rows, -1), NIEINVAL);
  EXPECT_EQ(NiRouteToTable(nullptr, "/H/a", rows, 1), NIEINVAL);
}

TEST_F(NiRouteTest, TheLastHopIsReplacedWithDefaultsWrittenOut) {
  char buf[128] = "/H/gate1/H/target/S/3200";
  // gate1's default port is written out as 3299 when the last hop is replaced.
  ASSERT_EQ(NiModifyRoute(buf, sizeof buf, "target2", "3201"), 0);
  EXPECT_STREQ(buf, "/H/gate1/S/3299/H/target2/S/3201");
  char withPw[128] = "/H/gate1/W/secret/H/target/S/3200";
  ASSERT_EQ(NiModifyRoute(withPw, sizeof withPw, "t2", "1"), 0);
  // The password that /W/ gave to the old last hop moves to a /P/ after the new one.
  EXPECT_STREQ(withPw, "/H/vsph1/F/4181/U/k8/I/5/G/dtinqq");
  char small[32] = "/H/gateway1/H/target/S/3200";
  EXPECT_EQ(NiModifyRoute(small, sizeof small, "anotherlongtarget", "3201"), NIETOO_SMALL);
  // A size of 31 is below the 33 bytes that the current 32-character string needs with its zero,
  // so the call is refused as invalid.
  EXPECT_EQ(NiModifyRoute(buf, 31, "t", "1"), NIEINVAL);
}

TEST_F(NiRouteTest, PasswordsAreMaskedToTheEndOfTheirHop) {
  struct Case {
    const char *in;
    int extra; // output size beyond the input's length
    const char *out;
    NI_RC rc;
  };
  // Masking stops at the next /H/, so "a/b/c" becomes one mask. When "***" does not fit, the
  // password is left empty: 16 characters plus 1 byte of room gives "/P//". With 3 bytes of room
  // the mask fits. With no room for the zero, the call fails.
  const Case cases[] = {
      {"/H/gate1/S/3298/W/secret/H/target/P/pw2", 1, "/H/gate1/S/3298/W/***/H/target/P/***", 0},
      {"/H/gate1/P/a/b/c/H/target/S/3200", 1, "/H/gate1/P/***/H/target/S/3200", 0},
      {"/H/gate1/P/x/H/t", 1, "/H/gate1/P//H/t", 0},
      {"/H/gate1/P/x/H/t", 3, "/H/gate1/P/***/H/t", 0},
      {"/H/plain/S/3200", 1, "/H/plain/S/3200", 0},
      {"/H/gate1/P/pw", 0, nullptr, NIETOO_SMALL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    // The output is pre-filled with '?', so stray bytes would show in the comparison.
    std::string out(strlen(c.in) + static_cast<size_t>(c.extra), '?');
    EXPECT_EQ(NiSecStr2(c.in, out.data(), static_cast<int>(out.size())), c.rc);
    if (c.out != nullptr) {
      EXPECT_STREQ(out.c_str(), c.out);
    }
  }
  // The build traces the string only masked.
  Level(2);
  Build("/H/gate1/P/top/secret/H/target", "1");
  // The password's words must not appear anywhere in the trace.
  EXPECT_EQ(Trace().find("secret"), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("RouteString </H/gate1/P/***/H/target>"), std::string::npos) << Trace();
}

} // namespace
