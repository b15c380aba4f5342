// Readers of the replies to client property, counter and administration
// requests, each given its reply cut at every length in an exact heap
// buffer: a reply too short for what the operation reads is refused (or
// read as far as it goes where the operation allows that), nothing outside
// it is read (AddressSanitizer), text outputs stay terminated.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "krn/ms/msxxop.h"
#include "tests/krn/ms/msopfix.h"

namespace {

using namespace msopfix;

// One reader over a reply of len bytes in an exact buffer: its result,
// the outputs checked on success.
struct Reader {
  // Label printed with each failing cut length.
  const char *what;
  std::string reply;
  // EveryCutLength expects 0 for cuts of at least this length and MSOP_EINVAL for shorter ones. A
  // value of 0 means every length, including empty, succeeds.
  size_t shortest; // the first length that reads successfully
  // Reads a reply of the given length and returns the reader's result. It checks the outputs only
  // when that result is 0.
  std::function<int(unsigned char *, int)> read;
};

std::vector<Reader> Readers() {
  const std::string head = Bytes({68, 0, 1, 0}) + Field("app", 40);
  std::vector<Reader> r;
  // Shortest is 4+40+4+5 = 53. Only the five text bytes need to be present, not the whole 512-byte
  // field.
  r.push_back({"text", Bytes({35, 0, 1, 0}) + Field("app", 40) + Be32(5) + Field("hello", 512), 53,
               [](unsigned char *p, int n) {
                 char t[MS_CLIENT_TEXT_MAX + 1];
                 // Filled with 'x' so that the STREQ below proves a terminator was written after
                 // the five characters.
                 memset(t, 'x', sizeof t);
                 int len = -1;
                 int rc = MsIParseTextReply(p, n, 0, t, &len);
                 if (rc == 0) {
                   EXPECT_EQ(len, 5);
                   EXPECT_STREQ(t, "hello");
                 }
                 return rc;
               }});
  // The property form is the 44-byte head plus the type, the length and the text: 44+4+4+5 = 57.
  r.push_back({"text property", head + Be32(1) + Be32(5) + Field("hello", 512), 57, [](unsigned char *p, int n) {
                 char t[MS_CLIENT_TEXT_MAX + 1];
                 int len = -1;
                 int rc = MsIParseTextReply(p, n, 1, t, &len);
                 if (rc == 0) {
                   EXPECT_STREQ(t, "hello");
                 }
                 return rc;
               }});
  // Shortest is 44+4+10+12 = 70, and the subsystem number occupies bytes 70 to 73.
  r.push_back({"release", head + Be32(7) + Field("7490", 10) + Be32(1) + Be32(2) + Be32(3) + Be32(42), 70,
               [](unsigned char *p, int n) {
                 char rel[MS_RELEASE_MAX + 1];
                 int a, b, c, sub = 0;
                 int rc = MsIParseRelInfoReply(p, n, rel, &a, &b, &c, &sub);
                 if (rc == 0) {
                   EXPECT_STREQ(rel, "7490");
                   EXPECT_EQ(c, 3);
                   // The subsystem number only from a reply that holds it.
                   EXPECT_EQ(sub, n >= 74 ? 42 : 99999);
                 }
                 return rc;
               }});
  // Shortest is 44+4+2+3 = 53, a reply that holds the whole count and all three service bytes.
  r.push_back({"services", head + Be32(5) + Be16(3) + Bytes({1, 4, 7}), 53, [](unsigned char *p, int n) {
                 unsigned char s[8] = {};
                 int count = -1;
                 int rc = MsIParseServiceReply(p, n, 8, &count, s);
                 if (rc == 0) {
                   EXPECT_EQ(count, 3);
                 }
                 return rc;
               }});
  // Shortest is 44+4+4+4+4 = 60, the length and type fields plus the four text bytes.
  r.push_back({"TCP information", head + Be32(8) + Be32(4) + Be32(1) + "info", 60, [](unsigned char *p, int n) {
                 const unsigned char *t = nullptr;
                 int len = -1;
                 int rc = MsIParseTcpInfoReply(p, n, &t, &len);
                 if (rc == 0) {
                   EXPECT_EQ(std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(len)), "info");
                 }
                 return rc;
               }});
  // Shortest is 4+40+4+4+100+4+12 = 168. The 12-character value is cut to fit the 5-byte buffer,
  // while full still reports 12.
  r.push_back({"profile value", Bytes({68, 0, 1, 0}) + std::string(40, '\0') + Be32(4) + Be32(8) +
                                    Field("ms_state", 100) + Be32(12) + "ACTIVE-NOW!!",
               168, [](unsigned char *p, int n) {
                 char v[5];
                 int len = -1, full = -1;
                 int rc = MsIParseProfileReply(p, n, v, sizeof v, &len, &full);
                 if (rc == 0) {
                   EXPECT_STREQ(v, "ACTI");
                   EXPECT_EQ(len, 4);
                   EXPECT_EQ(full, 12);
                 }
                 return rc;
               }});
  // Shortest is 4+40+4+4 = 52, the point at which the second number is complete.
  r.push_back({"counter read", Bytes({41, 0, 1, 1}) + Field("uuid-1", 40) + Be32(7) + Be32(9), 52,
               [](unsigned char *p, int n) {
                 char uuid[MS_UUID_LEN];
                 int a = -1, b = -1;
                 int rc = MsIParseCounterReply(p, n, MS_COUNTER_GET, uuid, &a, &b);
                 if (rc == 0) {
                   EXPECT_EQ(b, 9);
                 }
                 return rc;
               }});
  // The create reply ends after one number, so 4+40+4 = 48 is enough.
  r.push_back({"counter create", Bytes({36, 0, 1, 1}) + Field("uuid-1", 40) + Be32(7), 48,
               [](unsigned char *p, int n) {
                 char uuid[MS_UUID_LEN];
                 int a = -1, b = -1;
                 int rc = MsIParseCounterReply(p, n, MS_COUNTER_CREATE, uuid, &a, &b);
                 if (rc == 0) {
                   EXPECT_EQ(std::string(uuid, 6), "uuid-1");
                 }
                 return rc;
               }});
  // Entries are 48 bytes and start at byte 52. The count is capped by the entries present: 52
  // bytes give (52-4)/48-1 = 0, 100 give 1, and the full 148 give 2.
  r.push_back({"counter list", Bytes({42, 0, 1, 1}) + std::string(40, '\0') + Be32(3) + Be32(2) +
                                   Field("c1", 48) + Field("c2", 48),
               52, [](unsigned char *p, int n) {
                 int first = -1, said = -1, count = -1;
                 unsigned char *e = nullptr;
                 int rc = MsIParseCounterList(p, n, &first, &said, &count, &e);
                 if (rc == 0) {
                   EXPECT_EQ(count, (n - 4) / 48 - 1);
                   EXPECT_EQ(e, p + 52);
                 }
                 return rc;
               }});
  // The state is the reply's last byte, at index 47, so 48 bytes are needed.
  r.push_back({"NI trace", Bytes({63, 0, 1, 0}) + Field("app", 40) + Bytes({0, 0, 0, 1}), 48,
               [](unsigned char *p, int n) {
                 unsigned char st = 9;
                 int rc = MsIParseNiTraceReply(p, n, &st);
                 if (rc == 0) {
                   EXPECT_EQ(st, 1);
                 }
                 return rc;
               }});
  // Readers that take whatever the reply holds.
  r.push_back({"dump", Bytes({30, 0, 1, 1}) + std::string(100, 'd'), 4, [](unsigned char *p, int n) {
                 static char t[MS_DUMP_TEXT_MAX + 1];
                 int len = -1;
                 // The text is every byte after the 4-byte head, n-4 characters, and it is
                 // terminated.
                 int rc = MsIParseDumpReply(p, n, t, &len);
                 if (rc == 0) {
                   EXPECT_EQ(len, n - 4);
                   EXPECT_EQ(strlen(t), static_cast<size_t>(n - 4));
                 }
                 return rc;
               }});
  // Entries are 88 bytes after the 4-byte head. Complete entries are counted and the 40 trailing
  // bytes are not, so the full reply gives 2.
  r.push_back({"open requests", Bytes({20, 0, 1, 1}) + std::string(2 * 88 + 40, 'o'), 4,
               [](unsigned char *p, int n) {
                 int count = -1;
                 const unsigned char *e = nullptr;
                 int rc = MsIParseOpenRequests(p, n, &count, &e);
                 if (rc == 0) {
                   EXPECT_EQ(count, (n - 4) / 88);
                 }
                 return rc;
               }});
  // The first entry has a non-zero IPv4 part. The second has zeros there and an IPv6 part ending
  // in 1. Any length succeeds, and only complete 20-byte entries after byte 48 are counted.
  r.push_back({"alternative addresses", Bytes({68, 0, 1, 0}) + Field("app", 40) + Be32(3) +
                                            Bytes({10, 0, 0, 1}) + std::string(16, '\0') + std::string(4, '\0') +
                                            std::string(15, '\0') + Bytes({1}),
               0, [](unsigned char *p, int n) {
                 int n6 = -1, n4 = -1;
                 NI_NODEADDR *a6 = nullptr;
                 unsigned char *a4 = nullptr;
                 int rc = MsExtractAltIpadrFromBuf(p, n, &n6, &a6, &n4, &a4);
                 const int entries = n >= 48 ? (n - 48) / 20 : 0;
                 EXPECT_EQ(n4, entries >= 1 ? 1 : 0);
                 EXPECT_EQ(n6, entries >= 2 ? 1 : 0);
                 EXPECT_EQ(a4 == nullptr, n4 == 0);
                 EXPECT_EQ(a6 == nullptr, n6 == 0);
                 free(a6);
                 free(a4);
                 return rc;
               }});
  return r;
}

// Each cut is copied into a vector of exactly k bytes. Any read past the cut therefore falls
// outside that heap allocation.
TEST(MsReplies, EveryCutLength) {
  for (const Reader &r : Readers()) {
    for (size_t k = 0; k <= r.reply.size(); ++k) {
      std::vector<unsigned char> exact(r.reply.begin(), r.reply.begin() + static_cast<long>(k));
      const int want = k >= r.shortest ? 0 : MSOP_EINVAL;
      EXPECT_EQ(r.read(exact.data(), static_cast<int>(k)), want) << r.what << " cut to " << k;
    }
  }
}

// Length fields that lie: negative, beyond the reply, beyond the field.
TEST(MsReplies, LyingLengths) {
  const std::string head = Bytes({68, 0, 1, 0}) + Field("app", 40);
  auto text = [](const std::string &r, int property, int *len) {
    char t[MS_CLIENT_TEXT_MAX + 1];
    return MsIParseTextReply(reinterpret_cast<const unsigned char *>(r.data()), static_cast<int>(r.size()), property,
                             t, len);
  };
  int len = -1;
  // The claimed length of 6 runs one byte past the five present.
  EXPECT_EQ(text(head + Be32(1) + Be32(6) + "hello", 1, &len), MSOP_EINVAL);
  EXPECT_EQ(text(head + Be32(1) + Be32(0xffffffffu) + "hello", 1, &len), MSOP_EINVAL);
  // A length beyond the 512-byte field takes 512 characters when the reply holds them.
  EXPECT_EQ(text(Bytes({35, 0, 1, 0}) + Field("app", 40) + Be32(600) + std::string(600, 't'), 0, &len), 0);
  EXPECT_EQ(len, MS_CLIENT_TEXT_MAX);

  auto profile = [](const std::string &r) {
    char v[16];
    int len = 0, full = 0;
    return MsIParseProfileReply(reinterpret_cast<const unsigned char *>(r.data()), static_cast<int>(r.size()), v,
                                sizeof v, &len, &full);
  };
  // The profile reply up to its value length field: 4+40+4+4+100 = 152 bytes.
  const std::string ph = Bytes({68, 0, 1, 0}) + std::string(40, '\0') + Be32(4) + Be32(1) + Field("x", 100);
  EXPECT_EQ(profile(ph + Be32(0xfffffffeu) + "abc"), MSOP_EINVAL);
  EXPECT_EQ(profile(ph + Be32(4) + "abc"), MSOP_EINVAL);
  // A zero value length with nothing after it is accepted.
  EXPECT_EQ(profile(ph + Be32(0)), 0);

  auto tcp = [](const std::string &r) {
    const unsigned char *t = nullptr;
    int len = 0;
    return MsIParseTcpInfoReply(reinterpret_cast<const unsigned char *>(r.data()), static_cast<int>(r.size()), &t,
                                &len);
  };
  // Only a length of 4 with type 1 matches the four bytes "info". A length of 0 is refused, 5 runs
  // past the reply, and 4000 is refused even though the type is right.
  struct {
    uint32_t len, type;
    int rc;
  } tcpCases[] = {{4, 1, 0}, {4, 2, MSOP_EINVAL}, {0, 1, MSOP_EINVAL}, {5, 1, MSOP_EINVAL},
                  {0xffffffffu, 1, MSOP_EINVAL}, {4000, 1, MSOP_EINVAL}};
  for (const auto &c : tcpCases)
    EXPECT_EQ(tcp(head + Be32(8) + Be32(c.len) + Be32(c.type) + "info"), c.rc) << c.len << "/" << c.type;

  unsigned char s[2];
  int count = -1;
  const std::string five = head + Be32(5) + Be16(5) + Bytes({1, 2, 3, 4, 5});
  EXPECT_EQ(MsIParseServiceReply(reinterpret_cast<const unsigned char *>(five.data()), static_cast<int>(five.size()),
                                 2, &count, s),
            0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(s[1], 2);
  // The claimed 65535 services are refused even though the two bytes present would fill the
  // maximum of 2. The claimed count is checked against the reply, not the capped one.
  const std::string liar = head + Be32(5) + Be16(0xffff) + Bytes({1, 2});
  EXPECT_EQ(MsIParseServiceReply(reinterpret_cast<const unsigned char *>(liar.data()), static_cast<int>(liar.size()),
                                 2, &count, s),
            MSOP_EINVAL);

  // The list's count never exceeds the entries the reply holds, nor goes below 0.
  for (uint32_t said : {5u, 1u, 0xffffffffu}) {
    std::string list = Bytes({42, 0, 1, 1}) + std::string(40, '\0') + Be32(1) + Be32(said) + Field("c1", 48);
    int first = 0, s2 = 0, c = -1;
    unsigned char *e = nullptr;
    ASSERT_EQ(MsIParseCounterList(reinterpret_cast<unsigned char *>(list.data()), static_cast<int>(list.size()),
                                  &first, &s2, &c, &e),
              0);
    EXPECT_EQ(c, said == 0xffffffffu ? 0 : 1) << said;
  }
}

} // namespace
