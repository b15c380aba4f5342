// UTF-8 <-> UTF-16 conversion: capacities, invalid input with and without a
// count, unit-by-unit encoding, the reporting forms, string arrays and the
// odd-address check.
#include "i18n/kuvu16/u16_conv.h"

#include <errno.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::hex;
using u16test::joined;
using u16test::lines;
using u16test::U;
using u16test::Units;

class Kuvu16Conv : public u16test::TraceTest {};

constexpr size_t kFail = static_cast<size_t>(-1);
const char kGrin[] = "\xF0\x9F\x98\x80";  // U+1F600

TEST_F(Kuvu16Conv, Utf8sToU16) {
  struct Case {
    const char *what;
    std::string src;
    size_t capacity;  // kFail: null destination
    size_t rc;
    Units stored;  // the destination's first units afterwards ('Z' untouched)
    int err;
  } cases[] = {
      {"count a four-byte character", kGrin, kFail, 2, Units(), 0},
      {"capacity 3, three characters: no terminator", "x\xC3\xA9y", 3, 3, U(u"xéyZ"), 0},
      {"capacity 4: terminated", "x\xC3\xA9y", 4, 3, U(u"xéy") + Units(1, 0), 0},
      {"capacity 1 before a pair: high surrogate alone", kGrin, 1, 1, Units(1, 0xD83D) + U(u"Z"), 0},
      {"capacity 3 holds a pair and its terminator", kGrin, 3, 2, U(u"\U0001F600") + Units(1, 0), 0},
      {"capacity 0", "abc", 0, 0, U(u"Z"), 0},
      {"C3 28 is invalid", "a\xC3(", 8, kFail, U(u"a"), EILSEQ},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 8, kFail, U(u"Z"), EILSEQ},
      {"lone continuation byte", "\x80", 8, kFail, U(u"Z"), EILSEQ},
      {"overlong and encoded surrogate taken as they come", "\xC0\xAF\xED\xA0\xBD", 8, 2,
       Units{0x2F, 0xD83D, 0}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Units buf(6, 'Z');
    errno = 0;
    size_t rc = Utf8s_To_U16(c.capacity == kFail ? nullptr : buf.data(), c.src.c_str(), c.capacity);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(hex(buf.substr(0, c.stored.size())), hex(c.stored));
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
}

TEST_F(Kuvu16Conv, Utf8nToU16) {
  const std::string broken = "a\xE2\x82" "b";
  Units buf(8, 'Z');
  size_t invalid = 99;
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 8, broken.data(), broken.size(), &invalid, '?'), 4u);
  EXPECT_EQ(invalid, 2u);
  EXPECT_EQ(buf.substr(0, 5), U(u"a??bZ"));

  buf.assign(8, 'Z');
  errno = 0;
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 8, broken.data(), broken.size(), nullptr, '?'), 0u);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(hex(buf.substr(0, 3)), hex(U(u"a") + Units(1, 0) + U(u"Z")));

  // The terminated form stops after the stored zero unit and counts it.
  buf.assign(8, 'Z');
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 8, "xy\0zz", kFail, nullptr, 0), 3u);
  EXPECT_EQ(hex(buf.substr(0, 4)), hex(U(u"xy") + Units(1, 0) + U(u"Z")));
  // An overlong zero is a zero unit too: it ends the terminated form.
  buf.assign(8, 'Z');
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 8, "a\xE0\x80\x80" "b", kFail, nullptr, 0), 2u);
  EXPECT_EQ(hex(buf.substr(0, 3)), hex(U(u"a") + Units(1, 0) + U(u"Z")));
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 8, "\xC3\xA9\xE2\x82\xAC", 5, nullptr, 0), 2u);
  EXPECT_EQ(buf.substr(0, 2), U(u"é€"));
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 1, "\xC3\xA9", 2, nullptr, 0), 1u);
  errno = 0;
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 1, "\xC3\xA9\xC3\xA9", 4, nullptr, 0), 0u);
  EXPECT_EQ(errno, ERANGE);
  // The counted form ends with the source and reads no byte beyond it.
  const char cut[] = {'a', '\xC3'};
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 8, cut, 2, &invalid, '#'), 2u);
  EXPECT_EQ(invalid, 1u);
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 8, "abc", 0, nullptr, 0), 0u);

  // Too small: ERANGE, also when only half a pair would fit.
  errno = 0;
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 2, "abc", 3, nullptr, 0), 0u);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 2, "ab", 2, nullptr, 0), 2u);
  errno = 0;
  std::string pair = std::string("a") + kGrin;
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 2, pair.data(), pair.size(), nullptr, 0), 0u);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 3, pair.data(), pair.size(), nullptr, 0), 3u);
  // Counting without a destination has no limit.
  EXPECT_EQ(Utf8n_To_U16(nullptr, 0, pair.data(), pair.size(), nullptr, 0), 3u);
  EXPECT_EQ(Utf8n_To_U16(buf.data(), 0, pair.data(), pair.size(), nullptr, 0), 3u);
}

// The counted form over the first len bytes of text against the terminated
// form of a copy of them, at every capacity from least(n) to n + 1 (n the
// units without the terminator); nothing past the capacity may change.
template <typename Least>
void countedLikeTerminated(const std::string &text, size_t len, Least least) {
  const std::string cut = text.substr(0, len);
  size_t refInvalid = 0;
  const size_t refUnits = Utf8n_To_U16(nullptr, 0, cut.c_str(), kFail, &refInvalid, '?');
  Units ref(refUnits, 0);
  size_t again = 0;
  ASSERT_EQ(Utf8n_To_U16(ref.data(), refUnits, cut.c_str(), kFail, &again, '?'), refUnits);
  const size_t n = refUnits - 1;  // the terminated form counts the zero unit
  for (size_t capacity = least(n); capacity <= n + 1; ++capacity) {
    Units dst(capacity + 8, 0x5A5A);
    size_t invalid = 0;
    errno = 0;
    const size_t got = Utf8n_To_U16(dst.data(), capacity, text.data(), len, &invalid, '?');
    ASSERT_EQ(Units(dst.begin() + ptrdiff_t(capacity), dst.end()), Units(8, 0x5A5A)) << capacity;
    if (len == 0) {
      EXPECT_EQ(got, 0u);
    } else if (capacity < n) {
      EXPECT_EQ(got, 0u) << capacity;
      EXPECT_EQ(errno, ERANGE) << capacity;
    } else {
      ASSERT_EQ(got, n) << capacity;
      EXPECT_EQ(invalid, refInvalid);
      EXPECT_EQ(Units(dst.begin(), dst.begin() + ptrdiff_t(n)), Units(ref.begin(), ref.begin() + ptrdiff_t(n)))
          << capacity;
    }
  }
}

// The counted form converts whole runs of plain characters at once; it must
// write what the character-by-character reading of the terminated form
// writes, for every cut of a mixed text (one to four bytes, overlong and
// surrogate forms, broken sequences) and every destination size.
TEST_F(Kuvu16Conv, CountedFormAgreesWithTheTerminatedFormAtEveryCut) {
  const std::string pieces[] = {"a",         "\xC3\xA9",         "\xE2\x82\xAC",     kGrin, "\xF4\x8F\xBF\xBF",
                                "\xE0\x81\x81", "\xED\xA0\x80",     "\xF0\x80\x80\x81", "\xF4\x90\x80\x80",
                                "\x80",      "\xC3",             "\xF0\x9F\x98",     "\xC0\xAF", "\xFF", "z"};
  std::string text;
  unsigned state = 1;
  while (text.size() < 400) {
    state = state * 1103515245u + 12345u;
    text += pieces[(state >> 16) % (sizeof pieces / sizeof pieces[0])];
  }
  for (size_t len = 0; len <= 400; ++len) {
    SCOPED_TRACE(len);
    countedLikeTerminated(text, len, [](size_t n) { return n > 6 ? n - 6 : 1; });
    if (HasFatalFailure()) return;
  }
}

// Long text of one character length, so that the counted form converts it
// many characters at a time: every cut (within the longer text, so that a
// read past the cut would show) and every capacity must give the
// terminated form's units and touch nothing past the capacity.
TEST_F(Kuvu16Conv, CountedFormOfLongTextAtEveryCutAndCapacity) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", kGrin};
  for (const std::string &piece : pieces) {
    std::string text;
    while (text.size() < 300) text += piece;
    for (size_t len = 0; len <= text.size(); ++len) {
      SCOPED_TRACE(piece.size());
      SCOPED_TRACE(len);
      countedLikeTerminated(text, len, [](size_t) { return size_t(1); });
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(Kuvu16Conv, U16ToUtf8) {
  const KUV_UTF16 euro[] = {0x20AC, 0};
  char out[8];
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(U16s_To_Utf8s_U16(out, euro, 2), 0u);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'Z');
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(U16s_To_Utf8s_U16(out, euro, 3), 3u);
  EXPECT_EQ(std::string(out, 4), "\xE2\x82\xACZ");
  EXPECT_EQ(U16s_To_Utf8s_U16(out, euro, 4), 3u);
  EXPECT_EQ(std::string(out, 4), std::string("\xE2\x82\xAC", 4));
  EXPECT_EQ(U16s_To_Utf8s_U16(out, euro, 0), 0u);

  // A pair is two three-byte sequences; a null destination counts.
  const KUV_UTF16 pair[] = {'a', 0xD83D, 0xDE00, 0};
  EXPECT_EQ(U16s_To_Utf8s_U16(nullptr, pair, 0), 7u);
  EXPECT_EQ(U16n_To_Utf8_U16(out, pair, 3), 7u);
  EXPECT_EQ(std::string(out, 7), "a\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(U16n_To_Utf8_U16(nullptr, pair, 3), kFail);

  const KUV_UTF16 xe[] = {'x', 0xE9, 0};
  errno = 0;
  EXPECT_EQ(U16n_To_Utf8n_U16(out, 3, xe, kFail), 0u);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(U16n_To_Utf8n_U16(out, 4, xe, kFail), 4u);
  EXPECT_EQ(std::string(out, 4), std::string("x\xC3\xA9", 4));
  EXPECT_EQ(U16n_To_Utf8n_U16(out, 3, xe, 2), 3u);
  errno = 0;
  EXPECT_EQ(U16n_To_Utf8n_U16(out, 2, xe, 2), 0u);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(U16n_To_Utf8n_U16(nullptr, 0, xe, kFail), 4u);
  EXPECT_EQ(U16n_To_Utf8n_U16(out, 0, xe, 2), 3u);
  EXPECT_EQ(U16n_To_Utf8n_U16(out, 8, xe, 0), 0u);
  const KUV_UTF16 empty[] = {0};
  out[0] = 'Z';
  EXPECT_EQ(U16n_To_Utf8n_U16(out, 1, empty, kFail), 1u);
  EXPECT_EQ(out[0], '\0');
}

TEST_F(Kuvu16Conv, ReportingForms) {
  const Units path = U(u"abcd");
  char small[4];
  errno = 0;
  EXPECT_EQ(nlsui_U2sToUtf8s_checked(small, path.c_str(), 4, "w.c", 1, "dlopenU16", "cpath", "MAX_PATH_LN"), 4u);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_NE(joined().find("Function dlopenU16 :\nArray cpath length MAX_PATH_LN is too small."), std::string::npos);

  // The wrappers' form refuses a text that would be cut, not only a filled one.
  lines().clear();
  const KUV_UTF16 cutText[] = {'a', 'b', 0x20AC, 0};
  char four[4];
  errno = 0;
  EXPECT_EQ(U16s_To_Utf8s_U16(four, cutText, 4), 2u);  // cut silently
  EXPECT_EQ(nlsui_U2sToUtf8s_whole(four, cutText, 4, "w.c", 1, "removeU16", "cpath", "MAX_PATH_LN"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(four[0], '\0');
  EXPECT_FALSE(lines().empty());
  char six[6];
  EXPECT_EQ(nlsui_U2sToUtf8s_whole(six, cutText, 6, "w.c", 1, "removeU16", "cpath", "MAX_PATH_LN"), 0);
  EXPECT_STREQ(six, "ab\xE2\x82\xAC");

  lines().clear();
  KUV_UTF16 u[4];
  errno = 0;
  EXPECT_EQ(nlsui_Utf8sToU2s_checked(u, "a\xFF", 4, "w.c", 1, "readdirU16", "d_name", "MAX_PATH_LN"), kFail);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_NE(joined().find("readdirU16 encountered invalid UTF-8"), std::string::npos);
  lines().clear();
  EXPECT_EQ(nlsui_Utf8sToU2s_checked(u, "abcd", 4, "w.c", 1, "readdirU16", "d_name", "MAX_PATH_LN"), 4u);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_NE(joined().find("Array d_name length MAX_PATH_LN"), std::string::npos);
}

TEST_F(Kuvu16Conv, StringArrays) {
  char a[] = "prog", b[] = "\xC3\xA9t\xC3\xA9", bad[] = "bad\xFF", c[] = "K=V";
  char *env[] = {a, bad, b, c, nullptr};
  KUV_UTF16 **u = nlsui_alloc_env(env);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(Units(u[0]), U(u"prog"));
  EXPECT_EQ(Units(u[1]), U(u"été"));  // the invalid entry is left out
  EXPECT_EQ(Units(u[2]), U(u"K=V"));
  EXPECT_EQ(u[3], nullptr);
  EXPECT_NE(joined().find("Environment Conversion encountered invalid UTF-8"), std::string::npos);
  EXPECT_EQ(nlsui_freeenvironU(u), 1);
  EXPECT_EQ(nlsui_alloc_env(nullptr), nullptr);
  EXPECT_EQ(nlsui_freeenvironU(nullptr), 1);

  char *argv[] = {a, b};
  u = nlsui_alloc_wcsar(2, argv);
  EXPECT_EQ(Units(u[1]), U(u"été"));
  EXPECT_EQ(u[2], nullptr);
  nlsui_freeenvironU(u);

  u = nlsui_getenvironU();
  size_t n = 0;
  while (u[n] != nullptr) ++n;
  size_t expected = 0;
  while (environ[expected] != nullptr) ++expected;
  EXPECT_EQ(n, expected);
  nlsui_freeenvironU(u);
}

TEST_F(Kuvu16Conv, StringArraysEndTheProcessOnABrokenCommandLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char a[] = "ok", bad[] = "\xC3(";
  char *argv[] = {a, bad};
  EXPECT_EXIT(nlsui_alloc_wcsar(2, argv), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(nlsui_alloc_wcsarBase(1, argv, 2), testing::ExitedWithCode(255), "");
}

TEST_F(Kuvu16Conv, OddAddressCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(8) char buf[8];
  const Units file = U(u"src/mod.c");
  EXPECT_EQ(nlsui_cast_raw2uc(buf, file.c_str(), 5), buf);
  setenv("KUVCASTRAW2UCCHK", "0", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nlsui_cast_raw2uc(buf + 1, file.c_str(), 42), buf + 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Casting an odd adress to KUV_UTF16* in file src/mod.c, line 42\n");
  setenv("KUVCASTRAW2UCCHK", "00", 1);
  EXPECT_DEATH(nlsui_cast_raw2uc(buf + 1, file.c_str(), 42), "odd adress");
  unsetenv("KUVCASTRAW2UCCHK");
  EXPECT_DEATH(nlsui_cast_raw2uc(buf + 1, file.c_str(), 42), "src/mod.c, line 42");
  EXPECT_EQ(std::string(nlsmchk_id()).rfind("@(#) $Id: //krn/uxport/nlsmchk#1 $ ", 0), 0u);
}

TEST_F(Kuvu16Conv, ForwardersReachTheDiagnostics) {
  const Units path = U(u"/tmp/") + Units(100, 'q');
  nlsui_traceFopen(path.c_str(), 3, "openU16", "f.c", 1);
  // Only the last 80 units go on, so the path is shown whole.
  EXPECT_NE(joined().find("openU16 \"" + std::string(80, 'q') + "\" (fileno 0x3)"), std::string::npos);
  nlsui_set_trace(nullptr, U16_TRACE_HIGH);
  EXPECT_EQ(u16_trace_level, U16_TRACE_HIGH);
  nlsui_set_trace_func(u16test::capture);
  lines().clear();
  nlsui_internalErrorMsg("f.c", 2);
  nlsui_array_short("L", "F", "A", "f.c", 3);
  nlsui_malloc_error("M", "f.c", 4);
  nlsui_utf8conv_error(nullptr, "\xFF", 0, "f.c", 5, "N");
  std::string all = joined();
  for (const char *text : {"Internal error", "Array A length L", "M : malloc", "N encountered invalid UTF-8"})
    EXPECT_NE(all.find(text), std::string::npos) << text;
}

} // namespace
