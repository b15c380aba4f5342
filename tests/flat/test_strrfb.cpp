// Bounded 8-bit text functions: results, truncation, guard-page reads and
// writes, case functions in single- and double-byte locales, stream readers.
#include "flat/strrfb.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Formatter = int (*)(KUV_UC *, size_t, const KUV_UC *, ...);

// Gives the va_list form the same variadic signature as Formatter, so one table can drive all four
// functions.
int call_vsprintf(KUV_UC *dst, size_t size, const KUV_UC *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsprintf_sRFB(dst, size, fmt, ap);
  va_end(ap);
  return n;
}

int call_vsnprintf(KUV_UC *dst, size_t size, const KUV_UC *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf_sRFB(dst, size, fmt, ap);
  va_end(ap);
  return n;
}

// A buffer with a canary byte pattern around the room the call may use.
struct Canary {
  // The buffer holds 8 fill bytes, then the usable room, then 8 more fill bytes; data() points
  // just past the leading 8.
  static constexpr char kFill = '#';
  std::vector<char> bytes;
  explicit Canary(size_t room) : bytes(room + 16, kFill) {}
  char *data() { return bytes.data() + 8; }
  // Checks everything from data()+from to the end, plus the leading 8 bytes. With room 4,
  // untouched_from(4) checks indices 12 to 19 and 0 to 7 of the 20-byte vector.
  bool untouched_from(size_t from) const {
    for (size_t i = 8 + from; i < bytes.size(); ++i) {
      if (bytes[i] != kFill) return false;
    }
    for (size_t i = 0; i < 8; ++i) {
      if (bytes[i] != kFill) return false;
    }
    return true;
  }
};

// ---- Formatting -----------------------------------------------------------

struct Cut {
  // Room given to the call, which Canary also uses as the untouched limit.
  size_t size;
  // The two expected results: one for the sprintf-style functions and one for the snprintf-style
  // ones.
  int sprintf_rc;
  int snprintf_rc;
  const char *text;  // null: the buffer stays untouched
};

TEST(StrRfbFormat, CutsAndResultCodes) {
  // Formatting "abcdef" needs 7 bytes. With less room, the sprintf forms return -1 and the
  // snprintf forms return the size, and both keep the cut text; size 4 gives "abc". At size 0
  // nothing is written: sprintf returns -1 and snprintf returns 0.
  const Cut cases[] = {
      {0, -1, 0, nullptr},  {1, -1, 1, ""},       {4, -1, 4, "abc"},
      {6, -1, 6, "abcde"},  {7, 6, 6, "abcdef"},  {64, 6, 6, "abcdef"},
  };
  struct Fn {
    const char *name;
    Formatter f;
    // Selects the snprintf column of the expected results.
    bool counts_size;
  } fns[] = {{"sprintf_sRFB", sprintf_sRFB, false},
             {"vsprintf_sRFB", call_vsprintf, false},
             {"snprintf_sRFB", snprintf_sRFB, true},
             {"vsnprintf_sRFB", call_vsnprintf, true}};
  for (const Fn &fn : fns) {
    for (const Cut &c : cases) {
      SCOPED_TRACE(std::string(fn.name) + " size " + std::to_string(c.size));
      Canary buf(c.size);
      int rc = fn.f(buf.data(), c.size, "%s", "abcdef");
      // With enough room both forms return 6, the length without the terminator.
      EXPECT_EQ(rc, fn.counts_size ? c.snprintf_rc : c.sprintf_rc);
      if (c.text == nullptr) {
        EXPECT_TRUE(buf.untouched_from(0));
      } else {
        EXPECT_STREQ(buf.data(), c.text);
        EXPECT_TRUE(buf.untouched_from(c.size));
      }
    }
  }
}

// Both forms terminate the last byte even though conversion failed. sprintf_sRFB reports -1 and
// snprintf_sRFB reports the full size, as it does for a cut.
TEST(StrRfbFormat, EncodingFailureIsTerminatedAtTheEnd) {
  // U+0100 has no form in the C locale's single-byte code page.
  const wchar_t wide[] = {L'a', static_cast<wchar_t>(0x100), 0};
  char buf[8];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(sprintf_sRFB(buf, sizeof buf, "%ls", wide), -1);
  EXPECT_EQ(buf[sizeof buf - 1], '\0');
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(snprintf_sRFB(buf, sizeof buf, "%ls", wide), static_cast<int>(sizeof buf));
  EXPECT_EQ(buf[sizeof buf - 1], '\0');
}

struct Conversion {
  const char *expect;
  // Each case supplies its own arguments, so the same list runs against both formatters.
  std::function<int(Formatter, char *, size_t)> run;
};

TEST(StrRfbFormat, Conversions) {
  void *null_ptr = nullptr;
  const Conversion cases[] = {
      {"42", [](Formatter f, char *b, size_t n) { return f(b, n, "%d", 42); }},
      {"-7|-7", [](Formatter f, char *b, size_t n) { return f(b, n, "%i|%d", -7, -7); }},
      {"4294967295", [](Formatter f, char *b, size_t n) { return f(b, n, "%u", UINT_MAX); }},
      {"-9223372036854775808",
       [](Formatter f, char *b, size_t n) { return f(b, n, "%ld", LONG_MIN); }},
      {"18446744073709551615",
       [](Formatter f, char *b, size_t n) { return f(b, n, "%llu", ULLONG_MAX); }},
      {"123", [](Formatter f, char *b, size_t n) { return f(b, n, "%zu", static_cast<size_t>(123)); }},
      {"ff FF 0xff 377",
       [](Formatter f, char *b, size_t n) { return f(b, n, "%x %X %#x %o", 255, 255, 255, 255); }},
      {"Z", [](Formatter f, char *b, size_t n) { return f(b, n, "%c", 'Z'); }},
      {"abc|ab|  abc|abc  |",
       [](Formatter f, char *b, size_t n) { return f(b, n, "%s|%.2s|%5s|%-5s|", "abc", "abc", "abc", "abc"); }},
      {"00042|   42|+42", [](Formatter f, char *b, size_t n) { return f(b, n, "%05d|%5d|%+d", 42, 42, 42); }},
      {"  7|xyz", [](Formatter f, char *b, size_t n) { return f(b, n, "%*d|%.*s", 3, 7, 3, "xyzw"); }},
      {"3.14|1.500000e+00|0.25",
       [](Formatter f, char *b, size_t n) { return f(b, n, "%.2f|%e|%g", 3.14159, 1.5, 0.25); }},
      {"-1|65535", [](Formatter f, char *b, size_t n) {
         return f(b, n, "%hhd|%hu", static_cast<signed char>(-1), static_cast<unsigned short>(65535));
       }},
      {"100%", [](Formatter f, char *b, size_t n) { return f(b, n, "100%%"); }},
      {"", [](Formatter f, char *b, size_t n) { return f(b, n, "%s", ""); }},
      {"(nil)", [null_ptr](Formatter f, char *b, size_t n) { return f(b, n, "%p", null_ptr); }},
  };
  for (Formatter f : {static_cast<Formatter>(sprintf_sRFB), static_cast<Formatter>(snprintf_sRFB)}) {
    for (const Conversion &c : cases) {
      SCOPED_TRACE(c.expect);
      char buf[64];
      // The result must equal the expected text's length, so none of these conversions may report
      // a cut in a 64-byte buffer.
      EXPECT_EQ(c.run(f, buf, sizeof buf), static_cast<int>(strlen(c.expect)));
      EXPECT_STREQ(buf, c.expect);
    }
  }
}

// ---- Copying, appending, measuring ---------------------------------------

struct CopyCase {
  const char *src;
  size_t size;
  // 0 on success or ERANGE_RFB.
  int rc;
  const char *expect;  // null: nothing written
};

TEST(StrRfbCopy, StrcpyResults) {
  // A size equal to the length leaves no room for the terminator: the call returns ERANGE_RFB and
  // an empty string. Size 0 returns 0 and writes nothing at all.
  const CopyCase cases[] = {
      {"abcde", 5, ERANGE_RFB, ""}, {"abcde", 6, 0, "abcde"}, {"abcde", 0, 0, nullptr},
      {"", 1, 0, ""},               {"a", 1, ERANGE_RFB, ""}, {"abcde", 100, 0, "abcde"},
  };
  for (const CopyCase &c : cases) {
    SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.size));
    Canary buf(c.size);
    EXPECT_EQ(strcpy_sRFB(buf.data(), c.size, c.src), c.rc);
    if (c.expect == nullptr) {
      EXPECT_TRUE(buf.untouched_from(0));
    } else {
      EXPECT_STREQ(buf.data(), c.expect);
      EXPECT_TRUE(buf.untouched_from(c.size));
    }
  }
}

struct NCopyCase {
  size_t size;
  const char *src;
  size_t count;
  const char *expect;  // null: nothing written
};

// Every case returns 0. The text is the shortest of count, size-1 and the source length, so size 5
// with count SIZE_MAX gives "abcd".
TEST(StrRfbCopy, StrncpyCutsSilentlyAndLeavesTheRest) {
  const NCopyCase cases[] = {
      {4, "abcdef", 10, "abc"}, {10, "abcdef", 3, "abc"},     {10, "ab", 5, "ab"},
      {10, "abc", 0, ""},       {0, "abc", 5, nullptr},       {7, "abcdef", 6, "abcdef"},
      {6, "abcdef", 6, "abcde"}, {5, "abcdef", SIZE_MAX, "abcd"},
  };
  for (const NCopyCase &c : cases) {
    SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size) + " count " +
                 std::to_string(c.count));
    Canary buf(c.size);
    EXPECT_EQ(strncpy_sRFB(buf.data(), c.size, c.src, c.count), 0);
    if (c.expect == nullptr) {
      EXPECT_TRUE(buf.untouched_from(0));
      continue;
    }
    EXPECT_STREQ(buf.data(), c.expect);
    // Unlike strncpy, nothing behind the terminator is written.
    EXPECT_TRUE(buf.untouched_from(strlen(c.expect) + 1));
  }
}

struct CatCase {
  // An unterminated destination is filled with 'u' over all size bytes, so the functions must find
  // no terminator inside size.
  const char *init;  // null: an unterminated destination
  size_t size;
  const char *src;
  size_t count;  // strncat_sRFB only
  int rc;
  const char *expect;  // null: destination unchanged
};

// The known text plus its terminator is copied into the buffer; every case keeps that within size.
void fill_destination(Canary &buf, const CatCase &c) {
  if (c.init == nullptr) {
    memset(buf.data(), 'u', c.size);
  } else {
    memcpy(buf.data(), c.init, strlen(c.init) + 1);
  }
}

// When no result is expected, the destination must still be exactly what fill_destination wrote.
// In every case nothing beyond size may change.
void check_destination(Canary &buf, const CatCase &c) {
  if (c.expect != nullptr) {
    EXPECT_STREQ(buf.data(), c.expect);
  } else if (c.init != nullptr) {
    EXPECT_STREQ(buf.data(), c.init);
  } else {
    EXPECT_EQ(std::string(buf.data(), c.size), std::string(c.size, 'u'));
  }
  EXPECT_TRUE(buf.untouched_from(c.size));
}

TEST(StrRfbCopy, StrcatResults) {
  // Overflow returns ERANGE_RFB and empties the destination. A destination without a terminator
  // inside size returns ERANGE_RFB and stays as it was.
  const CatCase cases[] = {
      {"abc", 8, "defg", 0, 0, "abcdefg"},
      {"abc", 8, "defgh", 0, ERANGE_RFB, ""},
      {nullptr, 8, "d", 0, ERANGE_RFB, nullptr},
      {nullptr, 0, "d", 0, ERANGE_RFB, nullptr},
      {"abc", 8, "", 0, 0, "abc"},
      {"", 1, "", 0, 0, ""},
      {"", 1, "a", 0, ERANGE_RFB, ""},
  };
  for (const CatCase &c : cases) {
    SCOPED_TRACE(std::string(c.init ? c.init : "(unterminated)") + " + " + c.src);
    Canary buf(c.size);
    fill_destination(buf, c);
    EXPECT_EQ(strcat_sRFB(buf.data(), c.size, c.src), c.rc);
    check_destination(buf, c);
  }
}

TEST(StrRfbCopy, StrncatResults) {
  // A count caps the appended length ("defgh" count 2 gives "abcde"); a count past the source's
  // end uses only the source. Count 0 leaves the destination unchanged. Fitting is judged on the
  // appended length: with size 6, three more bytes after "abc" fail, even with count SIZE_MAX.
  const CatCase cases[] = {
      {"abc", 6, "defgh", 2, 0, "abcde"},
      {"abc", 6, "defgh", 3, ERANGE_RFB, ""},
      {"abc", 6, "defgh", 0, 0, nullptr},
      {"abc", 6, "de", 10, 0, "abcde"},
      {"abc", 6, "def", 3, ERANGE_RFB, ""},
      {"abc", 6, "def", SIZE_MAX, ERANGE_RFB, ""},
      {nullptr, 6, "d", 1, ERANGE_RFB, nullptr},
      {nullptr, 0, "d", 0, ERANGE_RFB, nullptr},
      {"", 6, "abcdefgh", 5, 0, "abcde"},
  };
  for (const CatCase &c : cases) {
    SCOPED_TRACE(std::string(c.init ? c.init : "(unterminated)") + " + " + c.src + " count " +
                 std::to_string(c.count));
    Canary buf(c.size);
    fill_destination(buf, c);
    EXPECT_EQ(strncat_sRFB(buf.data(), c.size, c.src, c.count), c.rc);
    check_destination(buf, c);
  }
}

TEST(StrRfbCopy, Strnlen) {
  const struct {
    const char *s;
    size_t limit;
    size_t expect;
  } cases[] = {{"abc", 10, 3}, {"abc", 3, 3}, {"abc", 2, 2}, {"", 5, 0}, {"abc", 0, 0}};
  // The result is the smaller of the string length and the limit; limit 0 gives 0.
  for (const auto &c : cases) {
    EXPECT_EQ(strnlenRFB(c.s, c.limit), c.expect) << c.s << " " << c.limit;
  }
  // With limit 0 the pointer is not read, so null is accepted.
  EXPECT_EQ(strnlenRFB(nullptr, 0), 0u);
}

TEST(StrRfbCopy, MemcpyAndMemmove) {
  // Both functions share the same rules, checked here in one loop.
  for (auto fn : {memcpy_sRFB, memmove_sRFB}) {
    char dst[8];
    memset(dst, 'x', sizeof dst);
    EXPECT_EQ(fn(dst, 8, "abcdefgh", 8), 0);
    EXPECT_EQ(std::string(dst, 8), "abcdefgh");
    // A count larger than the size fails and zeroes the whole destination.
    EXPECT_EQ(fn(dst, 8, "123456789", 9), ERANGE_RFB);
    EXPECT_EQ(std::string(dst, 8), std::string(8, '\0'));
    memset(dst, 'x', sizeof dst);
    EXPECT_EQ(fn(dst, 8, "abc", 0), 0);
    // Size 0 fails even for a one-byte copy and leaves the bytes untouched.
    EXPECT_EQ(fn(dst, 0, "abc", 1), ERANGE_RFB);
    EXPECT_EQ(std::string(dst, 8), std::string(8, 'x'));
  }
  char text[] = "0123456789";
  // The move overlaps forward: text+2 receives "012345", giving "0101234589".
  EXPECT_EQ(memmove_sRFB(text + 2, 8, text, 6), 0);
  EXPECT_STREQ(text, "0101234589");
  // The move overlaps backward: text receives the 6 bytes from text+4, "234589", giving
  // "2345894589".
  EXPECT_EQ(memmove_sRFB(text, 10, text + 4, 6), 0);
  EXPECT_STREQ(text, "2345894589");
}

TEST(StrRfbCopy, NullArgumentsFailCleanly) {
  char buf[4] = "abc";
  EXPECT_EQ(strcpy_sRFB(nullptr, 4, "a"), ERANGE_RFB);
  // A null source still empties a valid destination.
  EXPECT_EQ(strcpy_sRFB(buf, 4, nullptr), ERANGE_RFB);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(strcat_sRFB(nullptr, 4, "a"), ERANGE_RFB);
  EXPECT_EQ(strncat_sRFB(nullptr, 4, "a", 1), ERANGE_RFB);
  EXPECT_EQ(memcpy_sRFB(nullptr, 4, "a", 1), ERANGE_RFB);
  EXPECT_EQ(sprintf_sRFB(nullptr, 4, "x"), -1);
  // A null destination gives each formatter's usual cut result: -1 for sprintf and the size for
  // snprintf.
  EXPECT_EQ(snprintf_sRFB(nullptr, 4, "x"), 4);
  errno = 0;
  // A null cursor pointer returns null and sets errno to EINVAL.
  EXPECT_EQ(strtok_rRFB(buf, ",", nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// ---- Tokens ---------------------------------------------------------------

struct TokenStep {
  const char *token;  // null: no token
  // The errno the call must leave, checked after errno is cleared before each call.
  int err;            // errno after the call (0: untouched)
};

// After a token that ends the text, the next call fails with EINVAL. A call that finds only
// delimiters, or empty text, returns null with errno untouched, and only the call after it fails.
// Empty delimiters give the whole text as one token.
TEST(StrRfbToken, Sequences) {
  const struct {
    const char *text;
    const char *delims;
    std::vector<TokenStep> steps;
  } cases[] = {
      {",,a,,b", ",", {{"a", 0}, {"b", 0}, {nullptr, EINVAL}}},
      {",,a,,b,", ",", {{"a", 0}, {"b", 0}, {nullptr, 0}, {nullptr, EINVAL}}},
      {"", ",", {{nullptr, 0}, {nullptr, EINVAL}}},
      {",;,", ",;", {{nullptr, 0}, {nullptr, EINVAL}}},
      {"key = value ;x", " =;", {{"key", 0}, {"value", 0}, {"x", 0}, {nullptr, EINVAL}}},
      {"whole", "", {{"whole", 0}, {nullptr, EINVAL}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" split at \"" + c.delims + "\"");
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    // Sets cursor to its own address, an arbitrary non-null value that the first call must not
    // use.
    char *cursor = reinterpret_cast<char *>(&cursor);  // any value: the first call ignores it
    for (size_t i = 0; i < c.steps.size(); ++i) {
      errno = 0;
      // Only the first call passes the text; later calls continue from the cursor.
      char *tok = strtok_rRFB(i == 0 ? text.data() : nullptr, c.delims, &cursor);
      SCOPED_TRACE("call " + std::to_string(i + 1));
      if (c.steps[i].token == nullptr) {
        EXPECT_EQ(tok, nullptr);
      } else {
        ASSERT_NE(tok, nullptr);
        EXPECT_STREQ(tok, c.steps[i].token);
      }
      EXPECT_EQ(errno, c.steps[i].err);
    }
  }
}

// ---- Guard pages ----------------------------------------------------------

// Two pages, the second PROT_NONE: tail(n) gives n usable bytes that end at the
// guard, so one byte read or written too far faults.
class GuardedPage {
 public:
  // Maps two pages and makes the second inaccessible. If the mapping fails, base_ stays null and
  // ok() is false.
  GuardedPage() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    base_ = static_cast<char *>(p);
    mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedPage() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  bool ok() const { return base_ != nullptr; }
  // The last n bytes of the accessible page: with 4096-byte pages, tail(3) is base_+4093.
  char *tail(size_t n) { return base_ + page_ - n; }
  // n bytes of text against the guard, the last one a terminator when asked.
  char *text(size_t n, bool terminated) {
    char *p = tail(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 26);
    if (terminated && n > 0) p[n - 1] = '\0';
    return p;
  }

 private:
  size_t page_ = 0;
  char *base_ = nullptr;
};

// Byte counts ending at the guard whose start has each alignment 0 to 7.
std::vector<size_t> lengths_for_alignment(unsigned align) {
  // The mapping is page-aligned, so tail(n) starts at an address congruent to -n mod 8. Adding
  // (8-align)%8 to a multiple of 8 makes the start congruent to align. For align 3: n = 5, 13, 21,
  // and so on. The zero length for align 0 is dropped.
  std::vector<size_t> out;
  for (size_t words : {0, 1, 2, 3, 5, 8, 17, 64}) {
    size_t n = words * 8 + (8 - align) % 8;
    if (n > 0) out.push_back(n);
  }
  return out;
}

class StrRfbGuard : public ::testing::Test {
 protected:
  // Without both mappings no guard exists, so the test skips.
  void SetUp() override {
    if (!src_.ok() || !dst_.ok()) GTEST_SKIP() << "mmap failed";
  }
  GuardedPage src_;
  GuardedPage dst_;
};

TEST_F(StrRfbGuard, MeasureStopsAtTerminatorAndLimit) {
  for (unsigned align = 0; align < 8; ++align) {
    for (size_t n : lengths_for_alignment(align)) {
      SCOPED_TRACE("align " + std::to_string(align) + " n " + std::to_string(n));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(src_.tail(n)) % 8, align);
      // The limit reaches past the guard, so only stopping at the terminator keeps the call from
      // faulting.
      EXPECT_EQ(strnlenRFB(src_.text(n, true), n + 4096), n - 1);
      // With the limit exactly n, every byte up to the guard is read and none beyond it.
      EXPECT_EQ(strnlenRFB(src_.text(n, false), n), n);
      EXPECT_EQ(strnlenRFB(src_.text(n, false), n - 1), n - 1);
    }
  }
}

// The destination gets da spare bytes at its end so that its start takes every
// alignment against each source alignment; spare bytes must stay untouched.
TEST_F(StrRfbGuard, CopiesAtEverySourceAndDestinationAlignment) {
  // True when the count bytes from "from" still hold the '#' fill.
  auto spare_untouched = [](const char *from, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (from[i] != '#') return false;
    }
    return true;
  };
  for (unsigned sa = 0; sa < 8; ++sa) {
    for (size_t n : lengths_for_alignment(sa)) {
      for (unsigned da = 0; da < 8; ++da) {
        SCOPED_TRACE("src align " + std::to_string(sa) + " dst spare " + std::to_string(da) +
                     " n " + std::to_string(n));
        const size_t len = n - 1;  // text length of the terminated source
        char *src = src_.text(n, true);
        const std::string want(src);

        // The destination's da spare bytes sit between the copied text and the guard. Shifting the
        // start by da gives every destination alignment for each source alignment.
        char *dst = dst_.tail(n + da);
        memset(dst, '#', n + da);
        // n bytes (n-1 characters and the terminator) fit exactly into n+da.
        EXPECT_EQ(strcpy_sRFB(dst, n + da, src), 0);
        EXPECT_EQ(std::string(dst), want);
        EXPECT_TRUE(spare_untouched(dst + n, da));
        if (len > 0) {
          // One byte short: the call must fail and leave an empty string without writing to the
          // guard.
          dst = dst_.tail(len);
          EXPECT_EQ(strcpy_sRFB(dst, len, src), ERANGE_RFB);
          EXPECT_EQ(dst[0], '\0');
        }

        // A field without terminator, copied by count.
        src = src_.text(n, false);
        // n source bytes without a terminator, copied by count into room for them plus a
        // terminator.
        dst = dst_.tail(n + 1 + da);
        memset(dst, '#', n + 1 + da);
        EXPECT_EQ(strncpy_sRFB(dst, n + 1 + da, src, n), 0);
        EXPECT_EQ(std::string(dst), std::string(src, n));
        EXPECT_TRUE(spare_untouched(dst + n + 1, da));
        dst = dst_.tail(n);
        // A count past the source is cut to size-1 = n-1 bytes. The source ends at its guard, so
        // the call must read no more than it copies.
        EXPECT_EQ(strncpy_sRFB(dst, n, src, n + da), 0);
        EXPECT_EQ(std::string(dst), std::string(src, n - 1));

        // Raw memory against both guards.
        dst = dst_.tail(n + da);
        memset(dst, '#', n + da);
        EXPECT_EQ(memcpy_sRFB(dst, n + da, src, n), 0);
        EXPECT_EQ(memcmp(dst, src, n), 0);
        EXPECT_TRUE(spare_untouched(dst + n, da));
        EXPECT_EQ(memmove_sRFB(dst, n + da, src, n), 0);
        EXPECT_EQ(memcmp(dst, src, n), 0);
        dst = dst_.tail(n);
        // The count exceeds the size, so the call must fail and zero the destination before
        // reading the source byte that lies on the guard.
        EXPECT_EQ(memcpy_sRFB(dst, n, src, n + 1), ERANGE_RFB);
        EXPECT_EQ(std::string(dst, n), std::string(n, '\0'));
      }
    }
  }
}

TEST_F(StrRfbGuard, AppendsStayInsideDestinationAndSource) {
  for (unsigned align = 0; align < 8; ++align) {
    for (size_t n : lengths_for_alignment(align)) {
      SCOPED_TRACE("align " + std::to_string(align) + " n " + std::to_string(n));
      char *src = src_.text(n, true);
      // The expected text after appending to a destination that starts as "x".
      const std::string want = "x" + std::string(src);
      // Exact fit, then one short.
      char *dst = dst_.tail(n + 1);
      strcpy(dst, "x");
      EXPECT_EQ(strcat_sRFB(dst, n + 1, src), 0);
      EXPECT_EQ(std::string(dst), want);
      if (n >= 2) {
        dst = dst_.tail(n);
        strcpy(dst, "x");
        EXPECT_EQ(strcat_sRFB(dst, n, src), ERANGE_RFB);
        EXPECT_EQ(dst[0], '\0');
      }
      // An unterminated destination is searched only within its size.
      dst = dst_.tail(n);
      memset(dst, 'u', n);
      EXPECT_EQ(strcat_sRFB(dst, n, src), ERANGE_RFB);
      EXPECT_EQ(strncat_sRFB(dst, n, src, 1), ERANGE_RFB);
      // A field without terminator appended by count.
      src = src_.text(n, false);
      // "xy" plus n bytes plus the terminator fills n+3 exactly; n+2 is one short and must fail
      // with an emptied destination.
      dst = dst_.tail(n + 3);
      strcpy(dst, "xy");
      EXPECT_EQ(strncat_sRFB(dst, n + 3, src, n), 0);
      EXPECT_EQ(std::string(dst), "xy" + std::string(src, n));
      dst = dst_.tail(n + 2);
      strcpy(dst, "xy");
      EXPECT_EQ(strncat_sRFB(dst, n + 2, src, n), ERANGE_RFB);
      EXPECT_EQ(dst[0], '\0');
    }
  }
}

TEST_F(StrRfbGuard, FormattingTokensAndCaseStayInside) {
  for (unsigned align = 0; align < 8; ++align) {
    for (size_t n : lengths_for_alignment(align)) {
      SCOPED_TRACE("align " + std::to_string(align) + " n " + std::to_string(n));
      char *dst = dst_.tail(n);
      // The output is 20 characters. With more than 20 bytes the result is 20, and otherwise the
      // cut reports the size n.
      EXPECT_EQ(snprintf_sRFB(dst, n, "%s%s", "0123456789", "0123456789"),
                n > 20 ? 20 : static_cast<int>(n));
      // Width n produces n characters, which need n+1 bytes, so the sprintf form fails and
      // terminates the last byte.
      EXPECT_EQ(sprintf_sRFB(dst, n, "%0*d", static_cast<int>(n), 1), -1);
      EXPECT_EQ(dst[n - 1], '\0');

      char *s = src_.text(n, true);
      // A comma just before the terminator. For n=5 the text is "abc," and the tokens total 3
      // characters, that is n-2.
      if (n > 1) s[n - 2] = ',';
      char *cursor = nullptr;
      size_t seen = 0;
      for (char *t = strtok_rRFB(s, ",", &cursor); t != nullptr; t = strtok_rRFB(nullptr, ",", &cursor)) {
        seen += strlen(t);
      }
      EXPECT_EQ(seen, n > 1 ? n - 2 : 0);

      s = src_.text(n, true);
      // Case conversion of a terminated text must stop at its terminator and keep the length n-1.
      EXPECT_EQ(strlen(strtoupperR(s)), n - 1);
      EXPECT_EQ(strlen(strtolowerR(s)), n - 1);
      s = src_.text(n, false);
      // The counted form converts all n bytes up to the guard; the last letter must come out as
      // the uppercase of 'a'+(n-1)%26.
      strntoupperR(s, n);
      EXPECT_EQ(s[n - 1], static_cast<char>('A' + (n - 1) % 26));
      strntolowerR(s, n);
      dst = dst_.tail(n);
      const char *t = src_.text(n, true);
      // The copying forms return the destination.
      EXPECT_EQ(strcpytoupperR(dst, t), dst);
      EXPECT_EQ(strcasecmpR(dst, t), 0);
      EXPECT_EQ(strcpytolowerR(dst, t), dst);
      memcpy(dst, src_.text(n, false), n);
      // Compares n unterminated bytes on each side, both ending at a guard.
      EXPECT_EQ(strncasecmpR(dst, src_.tail(n), n), 0);
    }
  }
}

// ---- Standard input -------------------------------------------------------

class StrRfbStdin : public ::testing::Test {
 protected:
  // Writes the text to a temporary file and reopens stdin on it. Unlinking afterwards removes the
  // name, but the open stream keeps the data readable.
  void feed(const std::string &text) {
    char path[] = "/tmp/kuv-strrfb-stdin-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ASSERT_NE(freopen(path, "r", stdin), nullptr);
    unlink(path);
  }
};

TEST_F(StrRfbStdin, ReadsLinesAndLeavesTheRestOfALongOne) {
  feed("hello\n\nabcdefghij\nend");
  char buf[16];
  EXPECT_EQ(gets_sRFB(buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(gets_sRFB(buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "");
  // Size 4 takes "abc" and leaves the rest of the line for the next call rather than discarding
  // it.
  EXPECT_EQ(gets_sRFB(buf, 4), buf);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(gets_sRFB(buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "defghij");
  // Size 0 returns null without reading, so "end" is still there for the next call.
  EXPECT_EQ(gets_sRFB(buf, 0), nullptr);
  EXPECT_EQ(gets_sRFB(buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "end");
  strcpy(buf, "old");
  // At end of input the call returns null and empties the buffer.
  EXPECT_EQ(gets_sRFB(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "");
}

// ---- Case functions -------------------------------------------------------

TEST(StrRfbCase, CompareInTheCLocale) {
  // Results are differences of lowercased bytes read as unsigned: 'i'-'j', minus the longer
  // string's next byte, or 0x80-0x81. Count 3 ignores the fourth byte, count 0 gives 0, and a
  // count beyond both strings stops at their terminators.
  const struct {
    const char *a;
    const char *b;
    size_t count;  // SIZE_MAX: strcasecmpR
    int expect;
  } cases[] = {
      {"ghi", "GHJ", SIZE_MAX, 'i' - 'j'},
      {"xy", "xyz", SIZE_MAX, -'z'},
      {"xyz", "xy", SIZE_MAX, 'z'},
      {"Hello", "hELLO", SIZE_MAX, 0},
      {"", "", SIZE_MAX, 0},
      {"a\x80", "A\x81", SIZE_MAX, 0x80 - 0x81},
      {"abcX", "ABCy", 3, 0},
      {"abcX", "ABCy", 4, 'x' - 'y'},
      {"abc", "xyz", 0, 0},
      {"ab", "AB", 10, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " count " + std::to_string(c.count));
    int got = c.count == SIZE_MAX ? strcasecmpR(c.a, c.b) : strncasecmpR(c.a, c.b, c.count);
    EXPECT_EQ(got, c.expect);
  }
  const char *same = "anything";
  // The same pointer on both sides compares equal.
  EXPECT_EQ(strcasecmpR(same, same), 0);
}

TEST(StrRfbCase, ConvertInTheCLocale) {
  // In the C locale only ASCII letters change. The punctuation just outside A to Z and a to z (@ [
  // ` {) and the bytes 0x80 and 0xE9 stay as they are.
  char s[] = "Hello, World! az AZ @[`{ \x80\xe9";
  EXPECT_EQ(strtoupperR(s), s);
  EXPECT_STREQ(s, "HELLO, WORLD! AZ AZ @[`{ \x80\xe9");
  EXPECT_STREQ(strtolowerR(s), "hello, world! az az @[`{ \x80\xe9");
  char t[] = "abcdef";
  EXPECT_STREQ(strntoupperR(t, 3), "ABCdef");
  EXPECT_STREQ(strntolowerR(t, 2), "abCdef");
  // Count 0 converts nothing.
  EXPECT_STREQ(strntoupperR(t, 0), "abCdef");
  char dst[16];
  EXPECT_EQ(strcpytoupperR(dst, "MiXeD 1"), dst);
  EXPECT_STREQ(dst, "MIXED 1");
  EXPECT_STREQ(strcpytolowerR(dst, "MiXeD 1"), "mixed 1");
}

// A locale built for this process in a private directory, used by this thread
// only. Needs localedef and the locale sources; the test skips without them.
class ScopedLocale {
 public:
  // Builds the locale with localedef into a fresh temporary directory and loads it with LOCPATH
  // pointing there. It then switches only this thread to it with uselocale.
  ScopedLocale(const char *source, const char *charmap) {
    char dir[] = "/tmp/kuv-strrfb-loc-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::string name = std::string(source) + "." + charmap;
    std::string cmd = "localedef -c -i " + std::string(source) + " -f " + charmap + " " + dir_ + "/" +
                      name + " >/dev/null 2>&1";
    // Only a failure to run the command returns here. A failed localedef shows up as newlocale
    // returning null, and ok() is then false.
    if (system(cmd.c_str()) == -1) return;
    setenv("LOCPATH", dir_.c_str(), 1);
#ifdef __SANITIZE_ADDRESS__
    // The C library keeps the parsed LOCPATH of a locale load for good.
    __lsan_disable();
#endif
    loc_ = newlocale(LC_ALL_MASK, name.c_str(), nullptr);
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
    // LOCPATH is unset once the load is done, so later locale loads are unaffected.
    unsetenv("LOCPATH");
    if (loc_ != nullptr) old_ = uselocale(loc_);
  }
  ~ScopedLocale() {
    // Restores the thread's previous locale before freeing this one, then removes the directory.
    if (loc_ != nullptr) {
      uselocale(old_);
      freelocale(loc_);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  bool ok() const { return loc_ != nullptr; }

 private:
  std::string dir_;
  locale_t loc_ = nullptr;
  locale_t old_ = nullptr;
};

TEST(StrRfbCase, SingleByteLocaleConvertsHighBytesThroughItsTable) {
  ScopedLocale latin1("en_US", "ISO-8859-1");
  if (!latin1.ok()) GTEST_SKIP() << "no ISO-8859-1 locale could be built";
  // MB_CUR_MAX of 1 confirms that the single-byte locale is in effect for this thread.
  ASSERT_EQ(MB_CUR_MAX, 1u);
  char s[] = "caf\xe9 \xc9t\xe9";
  EXPECT_STREQ(strtoupperR(s), "CAF\xc9 \xc9T\xc9");
  EXPECT_STREQ(strtolowerR(s), "caf\xe9 \xe9t\xe9");
  EXPECT_EQ(strcasecmpR("\xe9t\xe9", "\xc9T\xc9"), 0);
  EXPECT_EQ(strncasecmpR("\xe9x", "\xc9y", 1), 0);
}

TEST(StrRfbCase, DoubleByteCharactersStayWhole) {
  ScopedLocale gbk("zh_CN", "GBK");
  if (!gbk.ok()) GTEST_SKIP() << "no GBK locale could be built";
  ASSERT_GT(MB_CUR_MAX, 1u);
  // 0x81 0x61 is one character whose second byte is the ASCII 'a'.
  char s[] = "a\x81" "ab";
  // The second byte of the character after 0x81 is not uppercased, even though it equals 'a'; only
  // the bytes outside it change.
  EXPECT_STREQ(strtoupperR(s), "A\x81" "aB");
  EXPECT_STREQ(strtolowerR(s), "a\x81" "ab");
  char d[8];
  EXPECT_STREQ(strcpytoupperR(d, "\x81" "az"), "\x81" "aZ");
  EXPECT_STREQ(strcpytolowerR(d, "\x81" "AZ"), "\x81" "Az");
  // Counted forms take the character only when both bytes lie inside the count.
  char t[] = "x\x81" "a";
  // Count 3 covers both bytes of the character, so only the leading 'x' changes.
  EXPECT_STREQ(strntoupperR(t, 3), "X\x81" "a");
  // Both bytes compare unchanged, decided for each string on its own.
  EXPECT_EQ(strcasecmpR("\x81" "a", "\x81" "A"), 'a' - 'A');
  EXPECT_EQ(strncasecmpR("\x81" "a", "\x81" "A", 2), 'a' - 'A');
  EXPECT_EQ(strcasecmpR("X\x81" "a", "x\x81" "a"), 0);
  // The lead byte is the last inside the count and the last before the guard:
  // the second byte must not be read.
  GuardedPage page;
  ASSERT_TRUE(page.ok());
  // The last two bytes before the guard: 'q' and a lead byte whose second byte would lie on the
  // guard.
  char *edge = page.tail(2);
  edge[0] = 'q';
  edge[1] = '\x81';
  strntoupperR(edge, 2);
  EXPECT_EQ(edge[0], 'Q');
  // Both argument orders are checked, since each string's characters are decided on its own.
  EXPECT_EQ(strncasecmpR(edge, "Q\x81", 2), 0);
  EXPECT_EQ(strncasecmpR("Q\x81", edge, 2), 0);
}

// ---- Stream readers -------------------------------------------------------

// A real file with the given contents, opened for reading.
class StreamFile {
 public:
  // Writes the text to an anonymous temporary file and rewinds it for reading. If tmpfile fails,
  // get() returns null.
  explicit StreamFile(const std::string &text) {
    f_ = tmpfile();
    if (f_ != nullptr) {
      fwrite(text.data(), 1, text.size(), f_);
      rewind(f_);
    }
  }
  ~StreamFile() {
    if (f_ != nullptr) fclose(f_);
  }
  FILE *get() const { return f_; }
  // What the reader left behind, read byte by byte to the end.
  std::string rest() {
    std::string out;
    for (int c; (c = getc(f_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  FILE *f_ = nullptr;
};

// A stream whose reads fail: a write-only file.
FILE *failing_stream() {
  // A write-only stream, so any read sets its error indicator. The name is removed at once, and
  // the descriptor keeps the file alive.
  char path[] = "/tmp/kuv-strrfb-wo-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  unlink(path);
  return fdopen(fd, "w");
}

TEST(StrRfbStream, Words) {
  StreamFile f("  hello \t world\n abcdefg");
  ASSERT_NE(f.get(), nullptr);
  char buf[16];
  // Leading whitespace is skipped, one word is read, and its length is returned.
  EXPECT_EQ(fget_strR(buf, sizeof buf, f.get()), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(fget_strR(buf, sizeof buf, f.get()), 5);
  EXPECT_STREQ(buf, "world");
  // Size 4 takes "abc" and leaves "defg" in the stream.
  EXPECT_EQ(fget_strR(buf, 4, f.get()), 3);
  EXPECT_STREQ(buf, "abc");
  memset(buf, 'x', sizeof buf);
  // Size 1 stores only the terminator, returns 0, reads nothing, and leaves buf[1] untouched.
  EXPECT_EQ(fget_strR(buf, 1, f.get()), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(fget_strR(buf, 0, f.get()), 0);
  EXPECT_EQ(fget_strR(buf, sizeof buf, f.get()), 4);
  EXPECT_STREQ(buf, "defg");
  strcpy(buf, "kept");
  // At end of input the call returns -1 and leaves the buffer as it was.
  EXPECT_EQ(fget_strR(buf, sizeof buf, f.get()), -1);
  EXPECT_STREQ(buf, "kept");

  StreamFile blank(" \n\t ");
  // A stream holding only whitespace counts as end of input.
  EXPECT_EQ(fget_strR(buf, sizeof buf, blank.get()), -1);
  EXPECT_STREQ(buf, "kept");
}

TEST(StrRfbStream, Lines) {
  StreamFile f("ab\nabcd\n\nlast");
  ASSERT_NE(f.get(), nullptr);
  char buf[16];
  // The newline is kept and counted.
  EXPECT_EQ(fget_lineR(buf, sizeof buf, f.get()), 3);
  EXPECT_STREQ(buf, "ab\n");
  // Size 3 takes two bytes of "abcd" and leaves "cd\n" for the next call.
  EXPECT_EQ(fget_lineR(buf, 3, f.get()), 2);
  EXPECT_STREQ(buf, "ab");
  // Size 1 stores an empty string, returns 0 and consumes nothing.
  EXPECT_EQ(fget_lineR(buf, 1, f.get()), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(fget_lineR(buf, sizeof buf, f.get()), 3);
  EXPECT_STREQ(buf, "cd\n");
  EXPECT_EQ(fget_lineR(buf, sizeof buf, f.get()), 1);
  EXPECT_STREQ(buf, "\n");
  EXPECT_EQ(fget_lineR(buf, sizeof buf, f.get()), 4);
  EXPECT_STREQ(buf, "last");
  strcpy(buf, "kept");
  EXPECT_EQ(fget_lineR(buf, sizeof buf, f.get()), -1);
  EXPECT_STREQ(buf, "kept");
}

// Every reader reports -1 on a stream with an error, including the size-1 calls that read nothing.
TEST(StrRfbStream, StreamErrorsReadAsMinusOne) {
  FILE *bad = failing_stream();
  ASSERT_NE(bad, nullptr);
  char buf[8];
  long l = 0;
  int i = 0;
  EXPECT_EQ(fget_strR(buf, sizeof buf, bad), -1);
  ASSERT_TRUE(ferror(bad));
  // The error indicator alone decides, even where nothing is read.
  EXPECT_EQ(fget_strR(buf, 1, bad), -1);
  EXPECT_EQ(fget_lineR(buf, sizeof buf, bad), -1);
  EXPECT_EQ(fget_lineR(buf, 1, bad), -1);
  EXPECT_EQ(fget_longR(&l, bad), -1);
  EXPECT_EQ(fget_intR(&i, bad), -1);
  fclose(bad);
}

struct NumberCase {
  const char *text;
  // 0 on success, 1 on a range error, -1 at end of input or on error, -2 when a sign is followed
  // by something other than a digit.
  int rc;
  long value;
  // The text that must remain in the stream after the call.
  const char *rest;
};

// Each case on a fresh stream: result, stored value, range error and what the
// reader left in the stream.
template <typename T>
void check_numbers(int (*read)(T *, FILE *), const std::vector<NumberCase> &cases) {
  for (const NumberCase &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    StreamFile f(c.text);
    ASSERT_NE(f.get(), nullptr);
    T v = 0;
    errno = 0;
    EXPECT_EQ(read(&v, f.get()), c.rc);
    EXPECT_EQ(v, c.value);
    // A range error must also leave errno set to ERANGE.
    if (c.rc == 1) {
      EXPECT_EQ(errno, ERANGE);
    }
    EXPECT_EQ(f.rest(), c.rest);
  }
}

// The reader skips leading whitespace and stops at the first non-digit, leaving it in the stream
// ("x", " ", "\n"). Overflow clamps to LONG_MAX or LONG_MIN with result 1. "0x1f" reads 0. A sign
// followed by another byte returns -2, consumes that byte and stores it as the value. Forty
// leading zeros do not prevent the 13-digit value from reading.
TEST(StrRfbStream, Longs) {
  const std::string many_digits = std::string(40, '0') + "1234567890123";
  check_numbers<long>(fget_longR, {
                                      {"  -12x", 0, -12, "x"},
                                      {" +y", -2, 'y', ""},
                                      {"-z1", -2, 'z', "1"},
                                      {"99999999999999999999", 1, LONG_MAX, ""},
                                      {"-99999999999999999999", 1, LONG_MIN, ""},
                                      {"9223372036854775807 ", 0, LONG_MAX, " "},
                                      {"\n\t 42\n", 0, 42, "\n"},
                                      {"0x1f", 0, 0, "x1f"},
                                      {many_digits.c_str(), 0, 1234567890123L, ""},
                                      {"", -1, 0, ""},
                                      {"   ", -1, 0, ""},
                                      {" -", -1, 0, ""},
                                  });
}

TEST(StrRfbStream, Ints) {
  // Values beyond int clamp to INT_MAX or INT_MIN with result 1, even where a long could hold
  // them.
  check_numbers<int>(fget_intR, {
                                    {"3000000000", 1, INT_MAX, ""},
                                    {"-3000000000", 1, INT_MIN, ""},
                                    {"99999999999999999999", 1, INT_MAX, ""},
                                    {"2147483647", 0, INT_MAX, ""},
                                    {"-2147483648;", 0, INT_MIN, ";"},
                                    {" +y", -2, 'y', ""},
                                    {"", -1, 0, ""},
                                });
}

TEST(StrRfbStream, NumberBufferGrowsByDoubling) {
  char local[4] = {'1', '2', '3', '4'};
  char *buf = local;
  size_t size = sizeof local;
  int state = NLSUI_NUSPACE_LOCAL;
  // In the local state the contents are copied into a new heap buffer of twice the size (4 becomes
  // 8), and the state becomes heap. From then on, the caller frees buf.
  nlsui_enlar_nuspace(&buf, &size, &state);
  ASSERT_EQ(state, NLSUI_NUSPACE_HEAP);
  ASSERT_NE(buf, local);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(buf, 4), "1234");
  // In the heap state the buffer doubles again, from 8 to 16, and the first bytes are kept.
  nlsui_enlar_nuspace(&buf, &size, &state);
  EXPECT_EQ(state, NLSUI_NUSPACE_HEAP);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(std::string(buf, 4), "1234");

  // A size that cannot double fails like a refused allocation: pointer and size
  // stay, and the failed states do nothing further.
  char *heap = buf;
  // Doubling this size would overflow size_t, so the call treats it as a refused allocation.
  size_t huge = SIZE_MAX / 2 + 1;
  nlsui_enlar_nuspace(&buf, &huge, &state);
  EXPECT_EQ(state, NLSUI_NUSPACE_HEAP_FULL);
  EXPECT_EQ(buf, heap);
  EXPECT_EQ(huge, SIZE_MAX / 2 + 1);
  size = 16;
  // Once full, further calls change neither size nor pointer.
  nlsui_enlar_nuspace(&buf, &size, &state);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(buf, heap);
  // The heap buffer from the successful calls is still owned here.
  free(buf);

  buf = local;
  huge = SIZE_MAX / 2 + 1;
  state = NLSUI_NUSPACE_LOCAL;
  // In the local state a refused enlargement keeps the local buffer and moves to the local-full
  // state, which later calls leave as it is.
  nlsui_enlar_nuspace(&buf, &huge, &state);
  EXPECT_EQ(state, NLSUI_NUSPACE_LOCAL_FULL);
  EXPECT_EQ(buf, local);
  size = 4;
  nlsui_enlar_nuspace(&buf, &size, &state);
  EXPECT_EQ(state, NLSUI_NUSPACE_LOCAL_FULL);
  EXPECT_EQ(size, 4u);
}

}  // namespace
