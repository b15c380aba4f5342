// The one-call converters between native text and UTF-8 or UTF-16, their
// string and overlap forms, the prepared converters and the string functions,
// called as the secure store and the message server call them: after the
// thread library's start, the cache brought up by the first conversion.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpuc3.h"
#include "tests/krn/rscp/rscpiconv_testutil.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;
using rscp_iconv_test::iconvOf;

namespace {

// The hook copies exactly 4 characters and no terminator, so each value assigned here must have at
// least 4 characters.
std::string g_userCp = "1100";
int userCp(char *cp4) {
  memcpy(cp4, g_userCp.data(), 4);
  return 0;
}

// The hook is installed after the cache fixture's setup and removed before its teardown; each test
// starts with "1100" as the user's code page.
class Uc3 : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    g_userCp = "1100";
    rscpSetHook_GetUserUsingCodePage(userCp);
  }
  void TearDown() override {
    rscpSetHook_GetUserUsingCodePage(nullptr);
    CacheTest::TearDown();
  }
};

struct StrResult {
  int rc;
  std::string out;  // up to and without the terminator
  int len;
  bool terminated;
};

typedef int (*StrFn)(char *, int, int *, const char *);

// The buffer runs 8 bytes past `size`, filled with 0x7F, so a terminator written at `out[len]` can
// be seen. `len` starts at -1, so a call that never sets it yields an empty `out` and `terminated`
// false.
StrResult str(StrFn fn, const std::string &in, int size) {
  std::vector<char> buf(static_cast<size_t>(size) + 8, '\x7F');
  int len = -1;
  int rc = fn(buf.data(), size, &len, in.c_str());
  size_t n = len < 0 ? 0 : static_cast<size_t>(len);
  return {rc, std::string(buf.data(), n), len, len >= 0 && buf[n] == '\0'};
}

TEST_F(Uc3, StringFormsFitTruncateAndTerminate) {
  struct Case {
    StrFn fn;
    std::string in;
    int size;
    int rc;
    std::string out;
  } cases[] = {
      {UcsToUtf8s, "pqr", 4, 0, "pqr"},
      {UcsToUtf8s, "pqr", 3, RSCPETOOLONG, "pq"},
      {UcsToUtf8s, "pqr", 1, RSCPETOOLONG, ""},
      {UcsToUtf8s, "", 1, 0, ""},
      {UcsToUtf8s, "\xE4", 3, 0, "\xC3\xA4"},
      // A character is never cut: one byte of room left for a two-byte one.
      {UcsToUtf8s, "a\xE4", 3, RSCPETOOLONG, "a"},
      {Utf8sToUcs, "\xC3\xA4pq", 4, 0, "\xE4pq"},
      {Utf8sToUcs, "\xC3\xA4pq", 3, RSCPETOOLONG, "\xE4p"},
      // Without counterpart in 1100: substituted.
      {Utf8sToUcs, "x\xE4\xBA\x9Cy", 8, 0, "x#y"},
      {UcsToUtf8sOverlap, "pqr", 3, RSCPETOOLONG, "pq"},
      {Utf8sToUcsOverlap, "\xC3\xA4", 8, 0, "\xE4"},
  };
  for (const Case &c : cases) {
    StrResult r = str(c.fn, c.in, c.size);
    EXPECT_EQ(r.rc, c.rc) << c.in << " size " << c.size;
    EXPECT_EQ(r.out, c.out) << c.in << " size " << c.size;
    EXPECT_EQ(r.len, static_cast<int>(c.out.size()));
    EXPECT_TRUE(r.terminated) << c.in;
  }
  // Without out_len.
  char buf[8];
  EXPECT_EQ(UcsToUtf8s(buf, sizeof buf, nullptr, "ab"), 0);
  EXPECT_STREQ(buf, "ab");
}

// A size of 0 or -1 writes nothing (the guard bytes on both sides of `buf + 1` stay 0x55), leaves
// `len` unchanged, and records RSCPEINVAL under key CP9. A null input instead writes an empty
// string and sets `len` to 0.
TEST_F(Uc3, SizeBelowOneOrNoInputIsRefused) {
  for (StrFn fn : {UcsToUtf8s, Utf8sToUcs, UcsToUtf8sOverlap, Utf8sToUcsOverlap}) {
    for (int size : {0, -1}) {
      char buf[4] = {'\x55', '\x55', '\x55', '\x55'};
      int len = 77;
      rscpce_clear_error();
      EXPECT_EQ(fn(buf + 1, size, &len, "pqr"), RSCPEINVAL);
      EXPECT_EQ(std::string(buf, 4), std::string(4, '\x55'));
      EXPECT_EQ(len, 77);
      EXPECT_EQ(lastError().rc, RSCPEINVAL);
      EXPECT_EQ(lastError().key, "CP9");
    }
    char buf[4] = "zz";
    int len = 77;
    EXPECT_EQ(fn(buf, sizeof buf, &len, nullptr), RSCPEINVAL);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(len, 0);
  }
}

TEST_F(Uc3, AllBytesMatchIconvBothWays) {
  std::string all;
  // Byte 0 is left out because it would end the C string; 255 bytes expand to at most 510 in
  // UTF-8, well inside 1024.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string want = iconvOf("ISO-8859-1", "UTF-8", all);
  std::vector<char> buf(1024);
  int len = 0;
  ASSERT_EQ(UcsToUtf8s(buf.data(), 1024, &len, all.c_str()), 0) << lastError().text;
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), want);
  std::vector<char> back(512);
  ASSERT_EQ(Utf8sToUcs(back.data(), 512, &len, want.c_str()), 0) << lastError().text;
  EXPECT_EQ(std::string(back.data(), static_cast<size_t>(len)), all);
  // The first conversion brought the cache up.
  EXPECT_NE(rscpmpGet(), nullptr);
}

TEST_F(Uc3, IconsOfTheUserCodePageBothWays) {
  char buf[16];
  int len = 0;
  // The two-byte native sequence maps to a three-byte UTF-8 sequence and back, while
  // `UcnToUtf8nCP_5` copies the same bytes through unchanged.
  ASSERT_EQ(UcsToUtf8s(buf, sizeof buf, &len, "\x1B\x2C" "AB"), 0) << lastError().text;
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "\xEF\xA3\xBD" "AB");
  ASSERT_EQ(Utf8sToUcs(buf, sizeof buf, &len, "\xEF\xA3\xBD" "AB"), 0) << lastError().text;
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "\x1B\x2C" "AB");
  // The _5 forms leave own characters alone: the introducer is a control code.
  const std::string icon = "\x1B\x2C" "AB";
  char *o = buf;
  const char *i = icon.data();
  ASSERT_EQ(UcnToUtf8nCP_5("1100", &o, buf + sizeof buf, &i, icon.data() + icon.size()), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(o - buf)), icon);
}

TEST_F(Uc3, StopFormLeavesTheCursorOnTheCharacter) {
  const std::string in = "x\xE4\xBA\x9Cy";
  char out[8];
  char *o = out;
  const char *i = in.data();
  // The stop form returns RSCPENOCONV with both cursors just past 'x', leaving the three-byte
  // character unconsumed, while the substituting form writes '#' and goes on to 'y'.
  EXPECT_EQ(Utf8nToUcnCP_4(nullptr, &o, out + sizeof out, &i, in.data() + in.size()), RSCPENOCONV);
  EXPECT_EQ(o - out, 1);
  EXPECT_EQ(i - in.data(), 1);
  // The substituting form goes on.
  o = out;
  i = in.data();
  EXPECT_EQ(Utf8nToUcnCP(nullptr, &o, out + sizeof out, &i, in.data() + in.size()), 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(o - out)), "x#y");
}

TEST_F(Uc3, ExplicitCodePagesAndUtf16) {
  struct Case {
    const char *cp;
    std::string native, utf8, utf16;
  } cases[] = {
      {"1100", "\xC4" "b", "\xC3\x84" "b", std::string("\xC4\0b\0", 4)},
      {"1160", "\x80" "b", "\xE2\x82\xAC" "b", std::string("\xAC\x20" "b\0", 4)},
      {nullptr, "\xDF", "\xC3\x9F", std::string("\xDF\0", 2)},
      // Control codes pass to and from UTF-8 (no UTF-16 row: UTF-16 input
      // with own characters converted takes them as characters without
      // counterpart).
      {"1100", "\n\t\r", "\n\t\r", ""},
  };
  typedef int (*ToFn)(const char *, char **, char *, const char **, const char *);
  auto run = [](ToFn fn, const char *cp, const std::string &in) {
    char buf[64];
    char *o = buf;
    const char *i = in.data();
    int rc = fn(cp, &o, buf + sizeof buf, &i, in.data() + in.size());
    EXPECT_EQ(rc, 0) << lastError().text;
    EXPECT_EQ(i, in.data() + in.size());
    return std::string(buf, static_cast<size_t>(o - buf));
  };
  for (const Case &c : cases) {
    const char *name = c.cp == nullptr ? "user" : c.cp;
    for (ToFn fn : {UcnToUtf8nCP, UcnToUtf8nCP_4, UcnToUtf8nCP_5}) EXPECT_EQ(run(fn, c.cp, c.native), c.utf8) << name;
    for (ToFn fn : {Utf8nToUcnCP, Utf8nToUcnCP_4, Utf8nToUcnCP_5}) EXPECT_EQ(run(fn, c.cp, c.utf8), c.native) << name;
    if (c.utf16.empty()) continue;
    for (ToFn fn : {UcnToUtf16nCP, UcnToUtf16nCPGD}) EXPECT_EQ(run(fn, c.cp, c.native), c.utf16) << name;
    for (ToFn fn : {Utf16nToUcnCP, Utf16nToUcnCPGD}) EXPECT_EQ(run(fn, c.cp, c.utf16), c.native) << name;
  }
  // An unknown code page fails at activation and moves nothing.
  const std::string in = "ab";
  char buf[8];
  char *o = buf;
  const char *i = in.data();
  // Both cursors must still point at their starts after the failed call.
  EXPECT_NE(UcnToUtf8nCP("9999", &o, buf + sizeof buf, &i, in.data() + 2), 0);
  EXPECT_EQ(o, buf);
  EXPECT_EQ(i, in.data());
}

// Source and destination are the same buffer: the string grows from 3 to 4 bytes and shrinks back.
TEST_F(Uc3, OverlapStringFormsInPlace) {
  char buf[32] = "a\xE4" "b";
  int len = 0;
  ASSERT_EQ(UcsToUtf8sOverlap(buf, sizeof buf, &len, buf), 0);
  EXPECT_EQ(std::string(buf), "a\xC3\xA4" "b");
  EXPECT_EQ(len, 4);
  ASSERT_EQ(Utf8sToUcsOverlap(buf, sizeof buf, &len, buf), 0);
  EXPECT_EQ(std::string(buf), "a\xE4" "b");
  EXPECT_EQ(len, 3);
}

TEST_F(Uc3, CountedOverlapFormsGiveTheSeparateResult) {
  // Native text with two-byte UTF-8 characters, long enough to pass the
  // conversion loop's own in-place limit.
  std::string native;
  // Every third of the 700 characters (234 of them) is E4, so the UTF-8 form is 700 + 234 = 934
  // bytes.
  for (int k = 0; k < 700; ++k) native.push_back(k % 3 == 0 ? '\xE4' : static_cast<char>('a' + k % 26));
  std::string utf8 = iconvOf("ISO-8859-1", "UTF-8", native);
  typedef int (*Fn)(char *, int, int *, const char *, int);
  struct Dir {
    Fn fn;
    const std::string &in, &want;
  } dirs[] = {{UcnToUtf8nOverlap_2, native, utf8}, {Utf8nToUcnOverlap_2, utf8, native}};
  for (const Dir &d : dirs) {
    for (size_t inLen : {size_t{4}, size_t{300}, d.in.size()}) {
      std::string want = d.fn == UcnToUtf8nOverlap_2 ? iconvOf("ISO-8859-1", "UTF-8", d.in.substr(0, inLen))
                                                     : iconvOf("UTF-8", "ISO-8859-1", d.in.substr(0, inLen));
      // Output before, at and after the input inside one buffer.
      for (ptrdiff_t shift : {-7, -1, 0, 1, 9, 400}) {
        std::vector<char> area(4096, '\x55');
        size_t inAt = 1200;
        memcpy(&area[inAt], d.in.data(), inLen);
        char *out = &area[inAt + shift];
        int len = -1;
        int rc = d.fn(out, static_cast<int>(want.size()) + 10, &len, &area[inAt], static_cast<int>(inLen));
        ASSERT_EQ(rc, 0) << "shift " << shift << " len " << inLen;
        ASSERT_EQ(len, static_cast<int>(want.size()));
        EXPECT_EQ(std::string(out, static_cast<size_t>(len)), want) << "shift " << shift << " len " << inLen;
      }
    }
  }
  char buf[4] = "xyz";
  int len = -1;
  // A zero-length input gives length 0, `len` may be null, and one byte of room is too small for
  // the two-byte form of E4; negative sizes or lengths return RSCPEINVAL.
  EXPECT_EQ(UcnToUtf8nOverlap_2(buf, 4, &len, "abc", 0), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(Utf8nToUcnOverlap_2(buf, 4, nullptr, "ab", 2), 0);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(UcnToUtf8nOverlap_2(buf, 1, &len, "\xE4", 1), RSCPETOOLONG);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(UcnToUtf8nOverlap_2(buf, -1, &len, "a", 1), RSCPEINVAL);
  EXPECT_EQ(UcnToUtf8nOverlap_2(buf, 4, &len, "a", -1), RSCPEINVAL);
}

struct Field {
  int rc;
  std::string out;
  bool atEnd;
};

typedef int (*PrepFn)(char **, char *, const char **, const char *);

// Four guard bytes follow `room`, and the destination end is set at `room`, so `atEnd` shows
// whether the converter filled the whole field.
Field field(PrepFn fn, const std::string &in, size_t room) {
  std::vector<char> buf(room + 4, '\x55');
  char *o = buf.data();
  const char *i = in.data();
  int rc = fn(&o, buf.data() + room, &i, in.data() + in.size());
  return {rc, std::string(buf.data(), static_cast<size_t>(o - buf.data())), o == buf.data() + room};
}

TEST_F(Uc3, PreparedConvertersFillBlanksOrNot) {
  ASSERT_EQ(UcnToUtf8n_2prep(), 0);
  ASSERT_EQ(UcnToUtf8n_3prep(), 0);
  ASSERT_EQ(Utf8nToUcn_2prep(), 0);
  ASSERT_EQ(Utf8nToUcn_3prep(), 0);
  // The `_2` forms pad the field with blanks up to its end, while the `_3` forms stop after the
  // text.
  Field f = field(UcnToUtf8n_2, "pq", 10);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.out, "pq        ");
  EXPECT_TRUE(f.atEnd);
  f = field(UcnToUtf8n_3, "pq", 10);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.out, "pq");
  f = field(Utf8nToUcn_2, "\xC3\xA4x", 4);
  EXPECT_EQ(f.out, "\xE4x  ");
  // Blanks that no longer fit are dropped from a padded field.
  f = field(Utf8nToUcn_2, "ab    ", 3);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.out, "ab ");
  f = field(Utf8nToUcn_3, "ab    ", 3);
  EXPECT_EQ(f.rc, RSCPETOOLONG);
  EXPECT_EQ(f.out, "ab ");
}

TEST_F(Uc3, PrepareCountsReusesAndFollowsTheUserCodePage) {
  ASSERT_EQ(Utf8nToUcn_2prep(), 0);
  ASSERT_EQ(UcnToUtf8n_3prep(), 0);
  // The thread's counts not yet folded into the cache header, and those folded.
  rscpThreadMem_t *t = rscpgtm__get_thread_mem();
  // Adding the thread's pending count to the header's folded count gives the total, whatever the
  // timing of the folding.
  auto clones = [t](int k) { return t->pending_clones[k] + H()->clones[k]; };
  uint32_t before[RSCPMC5_CLONES];
  for (int k = 0; k < RSCPMC5_CLONES; ++k) before[k] = clones(k);
  ASSERT_EQ(Utf8nToUcn_2prep(), 0);
  ASSERT_EQ(UcnToUtf8n_3prep(), 0);
  ASSERT_EQ(UcnToUtf8n_3prep(), 0);
  for (int k = 0; k < RSCPMC5_CLONES; ++k) {
    // Each repeated preparation under an unchanged code page adds one to its counter: one call
    // bumps counter 4 and two calls bump counter 10.
    uint32_t want = before[k] + (k == 4 ? 1 : k == 10 ? 2 : 0);
    EXPECT_EQ(clones(k), want) << "counter " << k;
  }
  EXPECT_EQ(field(UcnToUtf8n_3, "\x80", 8).out, "\xC2\x80");
  g_userCp = "1160";
  ASSERT_EQ(UcnToUtf8n_3prep(), 0);
  // After the code page changes, the record is built anew and counter 10 stays at +2; 0x80 then
  // converts to E2 82 AC instead of C2 80.
  EXPECT_EQ(clones(10), before[10] + 2);  // rebuilt, not reused
  EXPECT_EQ(field(UcnToUtf8n_3, "\x80", 8).out, "\xE2\x82\xAC");
  // A failed preparation leaves the record to be built again; the padded
  // form still fills its field.
  g_userCp = "9999";
  // The failed preparation still leaves the padded form filling its field with blanks, and once
  // the code page is valid again the next conversion works with no explicit preparation call.
  EXPECT_NE(UcnToUtf8n_2prep(), 0);
  Field f = field(UcnToUtf8n_2, "pq", 4);
  EXPECT_NE(f.rc, 0);
  EXPECT_EQ(f.out, "    ");
  g_userCp = "1100";
  f = field(UcnToUtf8n_2, "pq", 4);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.out, "pq  ");
}

TEST_F(Uc3, PreparedRecordOutlivesAReleasedCache) {
  ASSERT_EQ(UcnToUtf8n_3prep(), 0);
  EXPECT_EQ(field(UcnToUtf8n_3, "\xE4", 8).out, "\xC3\xA4");
  // The prepared record keeps converting even after the cache is finished, twice over, and it can
  // be prepared again afterwards.
  rscpf_finish(-1);
  EXPECT_EQ(field(UcnToUtf8n_3, "\xE4", 8).out, "\xC3\xA4");
  rscpf_finish(-1);
  ASSERT_EQ(UcnToUtf8n_3prep(), 0);
  EXPECT_EQ(field(UcnToUtf8n_3, "\xE4", 8).out, "\xC3\xA4");
}

TEST_F(Uc3, ConversionWithoutPreparationPreparesFirst) {
  // A new thread's records were never prepared.
  Field f{};
  // Records are per thread, so the first conversion in a new thread prepares its own record; with
  // "9999" that implicit preparation fails and its result code is what the conversion returns.
  std::thread th([&] { f = field(UcnToUtf8n_3, "\xE4", 8); });
  th.join();
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.out, "\xC3\xA4");
  g_userCp = "9999";
  int rc = 0;
  std::thread th2([&] { rc = field(Utf8nToUcn_3, "a", 8).rc; });
  th2.join();
  EXPECT_NE(rc, 0);
}

TEST(Uc3Strings, LengthsAndCopies) {
  EXPECT_EQ(UcsLen(""), 0);
  EXPECT_EQ(UcsLen("ab\xE4"), 3);
  char dst[8];
  EXPECT_EQ(B8sToUcsNolim(dst, "xyz"), 3u);
  EXPECT_STREQ(dst, "xyz");
  EXPECT_EQ(UcsToB8sNolim(dst, "pq"), 0);
  EXPECT_STREQ(dst, "pq");
  // The lengths stop at the zero unit without looking at pairs, so a lone D800 counts as one unit.
  // The copies include the terminator (`memcmp` over all four units) and leave the fifth slot at
  // 9.
  const uint16_t u2[] = {0x41, 0xFFFF, 0xD800, 0};
  uint16_t u2c[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(U2sLen(u2), 3u);
  EXPECT_EQ(Utf16sLen(u2), 3u);
  EXPECT_EQ(U2sCpy(u2c, u2), u2c);
  EXPECT_EQ(memcmp(u2c, u2, sizeof u2), 0);
  EXPECT_EQ(u2c[4], 9);
  const uint32_t u4[] = {0x10FFFF, 0x41, 0};
  uint32_t u4c[4] = {9, 9, 9, 9};
  EXPECT_EQ(U4sLen(u4), 2u);
  EXPECT_EQ(U4sCpy(u4c, u4), u4c);
  EXPECT_EQ(memcmp(u4c, u4, sizeof u4), 0);
  EXPECT_EQ(u4c[3], 9u);
}

}  // namespace
