// The trace's formatting against vsnprintf, byte for byte at every room
// size, and time stamps against the C library's texts of the same second.
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "tests/base/dptrc/trace_fixture.h"

// Odd formats on purpose: they are what the shortcut must leave alone.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

std::string describe(const char *fmt, int room) { return std::string("format \"") + fmt + "\" room " + std::to_string(room); }

int ours(char *buf, int room, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int ours(char *buf, int room, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = DpTrcIFormat(buf, room, fmt, ap);
  va_end(ap);
  return n;
}

int theirs(char *buf, int room, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int theirs(char *buf, int room, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size_t(room), fmt, ap);
  va_end(ap);
  return n;
}

// Every room from 0 to past the text: the same result, the same bytes, and
// nothing written behind the room (a format vsnprintf fails fails alike).
#define SAME_AS_VSNPRINTF(fmt, ...)                                                                               \
  do {                                                                                                             \
    char full[1024];                                                                                               \
    int len = theirs(full, sizeof full, fmt, ##__VA_ARGS__);                                                       \
    ASSERT_LT(len, (int)sizeof full) << fmt;                                                                       \
    int top = len < 0 ? 16 : len + 2;                                                                              \
    for (int room = 0; room <= top; room++) {                                                                      \
      std::vector<char> a(size_t(top) + 8, '\x5a'), b(size_t(top) + 8, '\x5a');                                  \
      int na = ours(a.data(), room, fmt, ##__VA_ARGS__);                                                           \
      int nb = theirs(b.data(), room, fmt, ##__VA_ARGS__);                                                         \
      ASSERT_EQ(na, nb) << describe(fmt, room);                                                                    \
      ASSERT_EQ(a, b) << describe(fmt, room);                                                                      \
    }                                                                                                              \
  } while (0)

TEST(TraceFormat, LiteralTextOfEveryLength) {
  std::string text;
  for (int n = 0; n <= 300; n++) {
    SAME_AS_VSNPRINTF("%s", text.c_str());
    std::string fmt = text + "%%|" + text;
    SAME_AS_VSNPRINTF(fmt.c_str());
    text += char('a' + n % 26);
  }
}

TEST(TraceFormat, IntegersAtEveryWidthAndFlag) {
  const int ints[] = {0, 1, -1, 9, -9, 10, 99, -100, 12345, INT_MAX, INT_MIN};
  const char *forms[] = {"%d", "%i", "%u", "%x", "%X"};
  const char *flags[] = {"", "-", "0", "-0", "0-", "00"};
  for (const char *form : forms)
    for (const char *flag : flags)
      for (int width = -1; width <= 13; width++) {
        std::string fmt = std::string("<") + "%" + flag + (width >= 0 ? std::to_string(width) : "") + (form + 1) + ">";
        for (int v : ints) SAME_AS_VSNPRINTF(fmt.c_str(), v);
        std::string star = std::string("<%") + flag + "*" + (form + 1) + ">";
        for (int v : ints) {
          SAME_AS_VSNPRINTF(star.c_str(), width, v);
          SAME_AS_VSNPRINTF(star.c_str(), -width, v);
        }
      }
}

TEST(TraceFormat, LengthModifiers) {
  const long longs[] = {0, -1, LONG_MIN, LONG_MAX, 4294967296L};
  for (long v : longs) {
    SAME_AS_VSNPRINTF("%ld|%5ld|%-22ld|%022ld", v, v, v, v);
    SAME_AS_VSNPRINTF("%lu|%lx|%lX|%20lx", (unsigned long)v, (unsigned long)v, (unsigned long)v, (unsigned long)v);
    SAME_AS_VSNPRINTF("%lld|%llu|%llx|%-3lli", (long long)v, (unsigned long long)v, (unsigned long long)v,
                      (long long)v);
    SAME_AS_VSNPRINTF("%zu|%zx|%zd|%08zd", (size_t)v, (size_t)v, (ssize_t)v, (ssize_t)v);
  }
  SAME_AS_VSNPRINTF("%llu %llx", ULLONG_MAX, ULLONG_MAX);
  SAME_AS_VSNPRINTF("%u %x", UINT_MAX, UINT_MAX);
}

TEST(TraceFormat, CharactersStringsAndPointers) {
  const char *strings[] = {"", "a", "abc", "trace text of some length", "line\nbreak"};
  for (int width = -1; width <= 30; width += 3)
    for (int prec = -2; prec <= 30; prec += 4) {
      for (const char *s : strings) {
        SAME_AS_VSNPRINTF("[%*.*s]", width, prec, s);
        SAME_AS_VSNPRINTF("[%-*.*s]", width, prec, s);
        SAME_AS_VSNPRINTF("[%*s|%.*s]", -width, s, prec, s);
      }
      SAME_AS_VSNPRINTF("[%*c|%-*c]", width, 'x', width, 'y');
      SAME_AS_VSNPRINTF("[%*p|%-*p]", width, (void *)&width, width, (void *)0x1234);
    }
  SAME_AS_VSNPRINTF("%c%c%c", 'a', 0, 'b');
  SAME_AS_VSNPRINTF("[%-12.12s %.5s]", "averyveryverylongname.c", "123456789");
  SAME_AS_VSNPRINTF("%5%|%%|%-%");
}

// Directives the shortcut leaves to vsnprintf give its text all the same.
TEST(TraceFormat, OtherDirectivesGoToVsnprintf) {
  SAME_AS_VSNPRINTF("%5.2f|%e|%g", 3.14159, 1e10, 0.5);
  SAME_AS_VSNPRINTF("%hd|%hhd|%hu|%hx", (short)-3, (signed char)-4, (unsigned short)65535, (unsigned short)255);
  SAME_AS_VSNPRINTF("%+d|% d|%#x|%#o|%o|%.3d|%.0d|%'d", 5, 6, 255, 8, 8, 7, 0, 1234567);
  SAME_AS_VSNPRINTF("%05s|%03c|%.3p", "ab", 'c', (void *)0x10);
  SAME_AS_VSNPRINTF("%s|%.3s|%10s|%p|%10p", (const char *)nullptr, (const char *)nullptr, (const char *)nullptr,
                    (void *)nullptr, (void *)nullptr);
  SAME_AS_VSNPRINTF("%2$s %1$d", 7, "second");
  SAME_AS_VSNPRINTF("%jd|%td|%Lf|%lc|%ls", (intmax_t)-9, (ptrdiff_t)-8, 2.5L, (wint_t)'w', L"wide");
  SAME_AS_VSNPRINTF("tail %");
  SAME_AS_VSNPRINTF("%y%k");
  SAME_AS_VSNPRINTF("%1000d", 1);
}

TEST(TraceFormat, TraceLines) {
  for (int i = -3; i < 300; i += 7)
    SAME_AS_VSNPRINTF("bench line %d with a short payload of some words\n", i);
  SAME_AS_VSNPRINTF("NiIRead: hdl %d recv would block (errno=%d) %s:%u\n", 12, 11, "host", 3300u);
  SAME_AS_VSNPRINTF("%s(%p) %-8s rc=%ld len=%zu %c\n", "ThrCreate", (void *)0xabc, "ok", -5L, (size_t)42, 'Y');
}

// The room a trace line has is all a line gets: a cut line is cut as
// vsnprintf cuts it, with the warning after it.
class TraceLineFormat : public trctest::TraceTest {
protected:
  void SetUp() override {
    TraceTest::SetUp();
    open_plain("format.trc");
  }
};

TEST_F(TraceLineFormat, LongLinesAreCutAsBefore) {
  std::string big(DPTRC_LINE_SIZE + 100, 'q');
  DpLock();
  DpTrc(tf, "%d:%s|%x\n", 77, big.c_str(), 0xbeef);
  DpUnlock();
  char expect[DPTRC_LINE_SIZE];
  snprintf(expect, sizeof expect, "%d:%s|%x\n", 77, big.c_str(), 0xbeef);
  EXPECT_EQ(body(), std::string(expect) + "\n*** WARNING => data was truncated\n");
}

// Stamps are made once for a second and reused: each must still be the text
// of its own second, in the form asked for now.
class TraceStamp : public TraceLineFormat {
protected:
  // The stamp's date as the C library writes it for second t.
  static std::string date_of(time_t t, int form, int ms) {
    struct tm tm;
    localtime_r(&t, &tm);
    char date[64], text[128];
    if (form == 0) {
      strftime(date, sizeof date, "%Y-%m-%d-%H:%M:%S", &tm);
      if (ms < 0)
        snprintf(text, sizeof text, "[%s] ", date);
      else
        snprintf(text, sizeof text, "[%s,%03d] ", date, ms);
    } else if (form == 1) {
      char asc[64];
      asctime_r(&tm, asc);
      snprintf(text, sizeof text, "%.24s\n", asc);
    } else {
      strftime(date, sizeof date, "%a %b %e %H:%M:%S", &tm);
      snprintf(text, sizeof text, "%.24s:%03d %4.4d\n", date, ms, tm.tm_year + 1900);
    }
    return text;
  }
  // True when text is the stamp of a second from `from` to `to`.
  static bool stamp_of(const std::string &text, time_t from, time_t to, int form) {
    for (time_t t = from; t <= to; t++) {
      if (form == 1) {
        if (text == date_of(t, form, -1))
          return true;
        continue;
      }
      for (int ms = 0; ms < 1000; ms++)
        if (text == date_of(t, form, ms))
          return true;
      if (form == 0 && text == date_of(t, form, -1))
        return true;
    }
    return false;
  }
};

TEST_F(TraceStamp, EveryFormIsTheTextOfItsSecond) {
  struct Case {
    int res, maxLines, form;
    const char *line;
  } cases[] = {{1, 1, 0, "sec\n"}, {1000, 1, 0, "milli\n"}, {1, 40, 1, "asc\n"}, {1000, 40, 2, "ms year\n"}};
  // Twice around: the second round finds the date of the first made.
  for (int round = 0; round < 2; round++)
    for (const Case &c : cases) {
      CTrcFileTrunc(tf);
      DpLock();
      ct_time_res = c.res;
      max_lines_between_timestamps = c.maxLines;
      CTrcIResetTimeStamp();
      time_t from = time(nullptr);
      DpTrcNoThr(tf, "%s", c.line);
      // time() reads the coarse clock, which can lag a second behind the one
      // gettimeofday reads just after a second boundary: the upper bound
      // comes from the precise clock.
      struct timespec precise;
      clock_gettime(CLOCK_REALTIME, &precise);
      time_t to = precise.tv_sec;
      DpUnlock();
      std::string text = contents();
      size_t at = text.rfind(c.line);
      ASSERT_NE(at, std::string::npos) << text;
      size_t start = c.form == 0 ? text.rfind('\n', at - 1) + 1 : text.rfind('\n', at - 2) + 1;
      std::string stamp = text.substr(start, at - start);
      EXPECT_TRUE(stamp_of(stamp, from, to, c.form)) << "form " << c.form << ": " << stamp;
    }
  DpLock();
  CTrcResetMaxLinesBetweenTimestamps();
  DpUnlock();
}

} // namespace
