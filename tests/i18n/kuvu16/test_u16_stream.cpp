// UTF-16 character and line I/O on UTF-8 streams: decoding (a broken
// sequence gives back the byte that broke it), the readers' limits and
// results, the report throttle of fgetcU16, and the writers.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/kuvu16/u16_get.h"
#include "i18n/kuvu16/u16_put.h"
#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::hex;
using u16test::joined;
using u16test::lines;
using u16test::U;
using u16test::Units;

// A read-only stream over a copy of the bytes.
class Input {
public:
  explicit Input(const std::string &bytes) : data_(bytes) { f_ = fmemopen(&data_[0], data_.size(), "r"); }
  ~Input() { fclose(f_); }
  FILE *get() const { return f_; }

private:
  std::string data_;
  FILE *f_;
};

class Kuvu16Stream : public u16test::TraceTest {
protected:
  void SetUp() override {
    TraceTest::SetUp();
    // Each test starts from a throttle of 100 reports per 3600 seconds and a zeroed error count,
    // so the numbers the report tests expect do not depend on what ran before them.
    u16_set_fgetcU_error_parameters(100, 3600);
    no_fgetcU_errors = 0;
  }
};

// Every unit fgetcU16 gives until the end of the stream.
std::vector<int> allUnits(const std::string &bytes) {
  Input in(bytes);
  std::vector<int> v;
  // Reads until fgetcU16 gives -1 at end of stream. A broken sequence shows up in the vector as
  // '#' followed by whatever the next call decodes, so the table below lists both.
  for (int c; (c = fgetcU16(in.get())) != -1;) v.push_back(c);
  return v;
}

// The table states the decoding rules the tests expect. A character above U+FFFF comes back from
// fgetcU16 as U+FFFD. Surrogates encoded in three bytes come back unchanged. An overlong two-byte
// form is decoded. A broken sequence gives one '#', and the byte that broke it starts the next
// read.
TEST_F(Kuvu16Stream, CharacterDecoding) {
  struct Case {
    const char *what;
    std::string bytes;
    std::vector<int> units;
  } cases[] = {
      {"euro sign", "\xE2\x82\xAC", {0x20AC}},
      {"beyond U+FFFF is U+FFFD", "\xF0\x9F\x98\x80z", {0xFFFD, 'z'}},
      {"the byte that broke a sequence is read next", "\xC3" "A!", {'#', 'A', '!'}},
      {"a broken three-byte sequence", "\xE2\x82" "b", {'#', 'b'}},
      {"a lone continuation byte", "\x80x", {'#', 'x'}},
      {"above U+10FFFF: all four bytes go", "\xF4\x90\x80\x80y", {'#', 'y'}},
      {"a lead byte that starts nothing", "\xF8\xFF", {'#', '#'}},
      {"end of file inside a sequence", "a\xE2\x82", {'a', '#'}},
      {"encoded surrogates come back as units", "\xED\xA0\xBD\xED\xB8\x80", {0xD83D, 0xDE00}},
      {"an overlong form is taken", "\xC0\xAF", {'/'}},
      {"a broken sequence before another lead byte", "\xE2\xC3\xA9", {'#', 0xE9}},
  };
  // SCOPED_TRACE adds the case's description to any failure message, so a failing row can be found
  // without counting rows.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(allUnits(c.bytes), c.units);
  }

  // The internal decoder hands out the raw bytes and the error indicator.
  Input in("\xE2\x82(");
  // raw takes the bytes consumed: raw[0] holds their count and raw[1] onward hold the bytes. For
  // "\xE2\x82(" the '(' ends the sequence early, so raw holds 2, E2, 82 and '(' is left for the
  // next call.
  unsigned char raw[5] = {};
  // err starts at -1 so that the checks below show the call wrote it: EILSEQ for the broken
  // sequence and 0 for the good character.
  int err = -1;
  // errno is cleared first, so an EILSEQ seen on the next lines can only have come from this call.
  errno = 0;
  EXPECT_EQ(getc_unlockedU16_errno(in.get(), raw, &err), '#');
  EXPECT_EQ(err, EILSEQ);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(raw[0], 2);
  EXPECT_EQ(raw[1], 0xE2);
  EXPECT_EQ(raw[2], 0x82);
  EXPECT_EQ(getc_unlockedU16_errno(in.get(), raw, &err), '(');
  EXPECT_EQ(err, 0);
  // The variant without the error indicator also gives -1 at end of stream.
  EXPECT_EQ(getc_unlockedU16(in.get(), raw), -1);
}

// The first report is checked for its three parts: the stream's fileno in hex, a dump of the
// offending bytes in lowercase hex separated by spaces, and the source location of the reporting
// code.
TEST_F(Kuvu16Stream, FgetcReportsAndFallsQuiet) {
  Input in("\xF0\x9F\x98\x80");
  EXPECT_EQ(fgetcU16(in.get()), 0xFFFD);
  std::string all = joined();
  EXPECT_NE(all.find("Invalid UTF-8 encountered by fgetcU16 (fileno 0x"), std::string::npos);
  EXPECT_NE(all.find(" f0 9f 98 80 "), std::string::npos);
  EXPECT_NE(all.find("[i18n/kuvu16/u16_get line "), std::string::npos);

  // With the default maximum: 99 reports, then the "too many" message, then
  // nothing.
  lines().clear();
  // The four-byte read above counted as one error, so the count is zeroed again before the 150
  // errors below.
  no_fgetcU_errors = 0;
  // Each lone continuation byte is a separate error. With a maximum of 100, errors 1 to 99 are
  // reported and the 100th writes the "too many" line. Errors 101 to 150 write nothing.
  Input many(std::string(150, '\x80'));
  while (fgetcU16(many.get()) != -1) {
  }
  std::string text = joined();
  size_t reports = 0;
  // The search restarts one character past each match, so every report is counted once.
  for (size_t at = 0; (at = text.find("Invalid UTF-8 encountered by fgetcU16", at)) != std::string::npos; ++at)
    ++reports;
  EXPECT_EQ(reports, 99u);
  EXPECT_NE(text.find("Too many invalid UTF-8 in fgetcU16, no more error message will be written for 3600 seconds"),
            std::string::npos);
  // No reset message is written, because all 150 errors fall inside the 3600-second interval.
  EXPECT_EQ(text.find("counter reset"), std::string::npos);

  // Once the interval has passed, the next one resets the count unreported,
  // and the reports start again.
  u16_set_fgetcU_error_parameters(3, 5);
  no_fgetcU_errors = 0;
  lines().clear();
  Input few(std::string(6, '\x80'));
  for (int i = 0; i < 4; ++i) fgetcU16(few.get());
  EXPECT_EQ(lines().size(), 2u * 3 + 1);  // two reports of message, dump and end line; "too many"
  // The time of the last error is moved 6 seconds back, past the 5-second interval, instead of
  // sleeping.
  last_fgetcU_error = static_cast<long>(time(nullptr)) - 6;
  lines().clear();
  // The first error after the interval writes only the reset line, not a report of its own.
  fgetcU16(few.get());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("fgetcU16 error counter reset"), std::string::npos);
  fgetcU16(few.get());
  EXPECT_NE(joined().find("Invalid UTF-8 encountered by fgetcU16"), std::string::npos);

  // Level "none" writes nothing.
  u16_trace_level = U16_TRACE_NONE;
  lines().clear();
  Input quiet("\x80");
  // Even with tracing off, the broken byte still decodes as '#'.
  EXPECT_EQ(fgetcU16(quiet.get()), '#');
  EXPECT_TRUE(lines().empty());
}

// With NLSUI_FILE_TRACE set, the report also dumps the bytes that follow in the stream, with the
// space shown as '.'. The stream position is left where it was, so fgetsU16 still reads "next
// line" afterwards.
TEST_F(Kuvu16Stream, TheOptionalFileDumpLeavesTheBytesInTheStream) {
  setenv("NLSUI_FILE_TRACE", "1", 1);
  Input in("\x80next line");
  EXPECT_EQ(fgetcU16(in.get()), '#');
  // The variable is removed right after the read, so no other call in this process dumps the file.
  unsetenv("NLSUI_FILE_TRACE");
  EXPECT_NE(joined().find("|next.line"), std::string::npos) << joined();
  KUV_UTF16 buf[16];
  ASSERT_NE(fgetsU16(buf, 16, in.get()), nullptr);
  EXPECT_EQ(Units(buf), U(u"next line"));
}

TEST_F(Kuvu16Stream, Fgets) {
  KUV_UTF16 buf[8];
  {
    // Unlike fgetcU16, fgetsU16 stores a character above U+FFFF as a surrogate pair. The newline
    // is kept in the buffer and ends this read, so the second call starts at "rest".
    Input in("\xF0\x9F\x98\x80\nrest");
    ASSERT_EQ(fgetsU16(buf, 8, in.get()), buf);
    EXPECT_EQ(hex(Units(buf)), "D83D DE00 000A");
    ASSERT_EQ(fgetsU16(buf, 8, in.get()), buf);
    EXPECT_EQ(Units(buf), U(u"rest"));
    buf[0] = 'Q';
    // At end of file the result is nullptr, and buf keeps the 'Q' written just before the call.
    EXPECT_EQ(fgetsU16(buf, 8, in.get()), nullptr);
    EXPECT_EQ(buf[0], 'Q');  // untouched at end of file
  }
  {
    // One unit of room: the high surrogate alone, and the read ends there.
    Input in("\xF0\x9F\x98\x80x");
    ASSERT_EQ(fgetsU16(buf, 2, in.get()), buf);
    EXPECT_EQ(hex(Units(buf)), "D83D");
    // The low half of the pair is not kept for a later read, so the next character read is 'x'.
    EXPECT_EQ(fgetcU16(in.get()), 'x');
  }
  {
    Input in("\xF0\x9F\x98\x80x");
    // Three units of room hold both halves of the pair and the terminator.
    ASSERT_EQ(fgetsU16(buf, 3, in.get()), buf);
    EXPECT_EQ(hex(Units(buf)), "D83D DE00");
  }
  {
    Input in("abc");
    buf[0] = 'Q';
    // A size of 1 stores only the terminator and returns buf. A size of 0 returns nullptr. Since
    // 'a' is still read next, neither call took anything from the stream.
    EXPECT_EQ(fgetsU16(buf, 1, in.get()), buf);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(fgetsU16(buf, 0, in.get()), nullptr);
    EXPECT_EQ(fgetcU16(in.get()), 'a');
  }
  {
    // The broken "\xC3" becomes '#', and the '(' that broke it is kept. The report lists, in hex,
    // every unit of the line, including those read after the error.
    Input in("a\xC3(b\n");
    ASSERT_EQ(fgetsU16(buf, 8, in.get()), buf);
    EXPECT_EQ(Units(buf), U(u"a#(b\n"));
    std::string all = joined();
    EXPECT_NE(all.find("Invalid UTF-8 encountered by fgetsU16 (fileno 0x"), std::string::npos);
    EXPECT_NE(all.find("Characters previously read:"), std::string::npos);
    EXPECT_NE(all.find(" 0061 0023 0028 0062 000a"), std::string::npos) << all;
  }
}

TEST_F(Kuvu16Stream, Fread) {
  KUV_UTF16 buf[8] = {};
  Input in("ab\xC3\xA9" "cd");
  // Items of 2 units each, 3 wanted, means 6 units. The stream holds only five characters ("ab",
  // "é", "cd"), so two whole items are counted, yet the fifth unit is still stored in buf.
  EXPECT_EQ(freadU16(buf, 2, 3, in.get()), 2u);  // five characters: two whole items
  EXPECT_EQ(Units(buf, 5), U(u"abécd"));
  // An item size of 0 gives 0 items.
  EXPECT_EQ(freadU16(buf, 0, 3, in.get()), 0u);

  // Every unit written comes back as the same unit, surrogates included.
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  Units all;
  // The values 1 to 0xFFFF are written, lone surrogates included, so the round trip covers every
  // unit except 0.
  for (unsigned u = 1; u <= 0xFFFF; ++u) all.push_back(static_cast<KUV_UTF16>(u));
  EXPECT_EQ(fwriteU16(all.data(), 1, all.size(), f), all.size());
  rewind(f);
  // One spare slot is read into, so a read that returned more than was written would show in the
  // count. pop_back then drops the spare slot before the compare.
  Units back(all.size() + 1, 0);
  EXPECT_EQ(freadU16(back.data(), 1, back.size(), f), all.size());
  back.pop_back();
  EXPECT_TRUE(back == all);
  fclose(f);
}

TEST_F(Kuvu16Stream, WordsAndLines) {
  KUV_UTF16 buf[8];
  {
    Input in("a\xC3 b");
    // The result -2 marks a word that had a broken sequence. "\xC3" followed by a space yields the
    // substitute '?', and the space ends the word, giving "a?". Later calls return the word's
    // length, and -1 at end of file with buf untouched.
    EXPECT_EQ(fget_strU16(buf, 8, in.get(), '?'), -2);
    EXPECT_EQ(Units(buf), U(u"a?"));
    EXPECT_EQ(fget_strU16(buf, 8, in.get(), '?'), 1);
    EXPECT_EQ(Units(buf), U(u"b"));
    buf[0] = 'Q';
    EXPECT_EQ(fget_strU16(buf, 8, in.get(), '?'), -1);
    EXPECT_EQ(buf[0], 'Q');
  }
  {
    // White space of Unicode separates words; a full buffer ends the word.
    Input in(" \xE3\x80\x80" "abcdefghij\xE3\x80\x80" "k");
    // Leading ASCII and ideographic spaces are skipped. With 4 units of room the word stops after
    // "abc" and 3 is returned. The next call picks up the rest, "defghij".
    EXPECT_EQ(fget_strU16(buf, 4, in.get(), '?'), 3);
    EXPECT_EQ(Units(buf), U(u"abc"));
    EXPECT_EQ(fget_strU16(buf, 8, in.get(), '?'), 7);
    EXPECT_EQ(Units(buf), U(u"defghij"));
    // With a size of 1 only the terminator fits, so the call returns 0 and an empty word.
    EXPECT_EQ(fget_strU16(buf, 1, in.get(), '?'), 0);
    EXPECT_EQ(buf[0], 0);
  }
  {
    Input in(" x\xE2\x82\nline two\n");
    // fget_lineU16 keeps leading white space and the newline. Here the broken bytes before the
    // newline give two 0xFFFD substitutes, and the line returns -2.
    EXPECT_EQ(fget_lineU16(buf, 8, in.get(), 0xFFFD), -2);
    EXPECT_EQ(hex(Units(buf)), hex(U(u" x\uFFFD\uFFFD\n")));
    // A line longer than the buffer is split: 7 units of "line two\n" come first, then "o\n" with
    // the count 2, then -1 at end of file.
    EXPECT_EQ(fget_lineU16(buf, 8, in.get(), '?'), 7);
    EXPECT_EQ(Units(buf), U(u"line tw"));
    EXPECT_EQ(fget_lineU16(buf, 8, in.get(), '?'), 2);
    EXPECT_EQ(Units(buf), U(u"o\n"));
    EXPECT_EQ(fget_lineU16(buf, 8, in.get(), '?'), -1);
  }
  {
    // The substitutes that find no room are dropped.
    Input in("ab\xF0\x9F\x98");
    // The three bytes of a four-byte sequence are cut off by end of file. Only one '?' fits after
    // "ab" in a buffer of 4, the remaining substitutes are dropped, and the result is still -2.
    EXPECT_EQ(fget_lineU16(buf, 4, in.get(), '?'), -2);
    EXPECT_EQ(Units(buf), U(u"ab?"));
  }
}

// fget_longU16 returns 0 for a number and -2 when a character that cannot start or continue one is
// met, storing that character's code in the value. It returns -1 when only white space precedes
// end of file, and 1 on overflow, with the value clamped to LONG_MAX.
TEST_F(Kuvu16Stream, Numbers) {
  long v = 0;
  int i = 0;
  struct Case {
    std::string bytes;
    int rc;
    long value;
  } cases[] = {
      {"  -12x", 0, -12},
      {"\xE3\x80\x80\t42", 0, 42},
      {" +y", -2, 'y'},
      {" \xC3\xA9" "5", -2, 0xE9},
      {"\xC3(5", -2, '#'},
      {"   ", -1, 0},
      {"99999999999999999999", 1, LONG_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    Input in(c.bytes);
    v = 0;
    EXPECT_EQ(fget_longU16(&v, in.get()), c.rc);
    // For -1 no value is checked, since nothing was read.
    if (c.rc != -1) {
      EXPECT_EQ(v, c.value);
    }
  }
  Input in("3000000000 7");
  // 3000000000 is above INT_MAX, so the result is 1 with i clamped. The next call reads 7, so the
  // whole overflowing digit run was consumed.
  EXPECT_EQ(fget_intU16(&i, in.get()), 1);
  EXPECT_EQ(i, INT_MAX);
  EXPECT_EQ(fget_intU16(&i, in.get()), 0);
  EXPECT_EQ(i, 7);
  Input rest("  -12x");
  fget_longU16(&v, rest.get());
  // The character that ended the number, 'x', is left in the stream.
  EXPECT_EQ(fgetcU16(rest.get()), 'x');
}

TEST_F(Kuvu16Stream, StandardInput) {
  KUV_UTF16 buf[8] = {'Q'};
  errno = 0;
  // getsU16 has no size, and it is refused with EINVAL before anything is read or written to buf.
  EXPECT_EQ(getsU16(buf), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(buf[0], 'Q');
  // gets_sU16 returns nullptr for a size of 0. A size of 1 stores only the terminator and returns
  // buf. In the child below, a size of 6 stops after the five units of "héllo", the newline is not
  // stored, and end of input gives nullptr with an empty buffer.
  EXPECT_EQ(gets_sU16(buf, 0), nullptr);
  EXPECT_EQ(gets_sU16(buf, 1), buf);
  EXPECT_EQ(buf[0], 0);

  // Reading standard input happens in a child, which gets its own.
  EXPECT_EXIT(
      {
        FILE *f = tmpfile();
        fputs("h\xC3\xA9llo world\nnext\n", f);
        rewind(f);
        dup2(fileno(f), 0);
        KUV_UTF16 u[8];
        KUV_UTF16 *a = gets_sU16(u, 6);
        bool ok = a == u && Units(u) == U(u"héllo");
        a = gets_sU16(u, 8);
        ok = ok && a == u && Units(u) == U(u" world");
        a = gets_sU16(u, 8);
        ok = ok && a == u && Units(u) == U(u"next");
        a = gets_sU16(u, 8);
        ok = ok && a == nullptr && u[0] == 0;
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Kuvu16Stream, Writers) {
  char *mem = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&mem, &len);
  ASSERT_NE(f, nullptr);
  // fputcU16 returns its argument unchanged, even 0x1DE00, of which only 0xDE00 is written. Each
  // lone surrogate becomes three UTF-8 bytes, as the expected output shows.
  EXPECT_EQ(fputcU16(0xD83D, f), 0xD83D);
  EXPECT_EQ(fputcU16(0x1DE00, f), 0x1DE00);  // only the low 16 bits count
  EXPECT_EQ(fputsU16(U(u"").c_str(), f), 0);
  // fputsU16 returns the bytes it wrote: 1 for "a", 2 for "é" and 3 for "€", so 6. The empty
  // string writes none.
  EXPECT_EQ(fputsU16(U(u"aé€").c_str(), f), 6);
  size_t bytes = 0;
  const Units four = U(u"wxyz");
  // Two items of 2 units write "wxyz". The function returns the item count, 2, and puts the byte
  // count, 4, in bytes.
  EXPECT_EQ(u16_fwriteU16(four.c_str(), 2, 2, f, &bytes), 2u);
  EXPECT_EQ(bytes, 4u);
  // A count of 0 writes nothing and sets bytes back to 0.
  EXPECT_EQ(u16_fwriteU(four.c_str(), 1, 0, f, &bytes), 0u);
  EXPECT_EQ(bytes, 0u);
  fclose(f);
  EXPECT_EQ(std::string(mem, len), "\xED\xA0\xBD\xED\xB8\x80" "a\xC3\xA9\xE2\x82\xAC" "wxyz");
  free(mem);

  testing::internal::CaptureStdout();
  // putsU16 appends a newline and counts it: 2 bytes for "é", plus "!" and the newline, gives 4.
  int n = putsU16(U(u"é!").c_str());
  // stdout is flushed so that the captured text holds the whole line.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\xC3\xA9!\n");
  EXPECT_EQ(n, 4);
}

TEST_F(Kuvu16Stream, WriteFailures) {
  // Seven bytes of room, unbuffered: the third euro sign fails on its second byte.
  char room[8];
  const Units euros = U(u"€€€€");
  // fmemopen gives a fixed buffer of 7 bytes, and turning buffering off makes each write fail at
  // the byte that has no room. Two euro signs take 6 bytes, and the third fits only its first
  // byte, so 2 items and 7 bytes are reported.
  FILE *f = fmemopen(room, 7, "w");
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  size_t bytes = 0;
  // flockfile is called because the unlocked writer leaves the stream lock to its caller.
  flockfile(f);
  EXPECT_EQ(fwrite_unlockedU16(euros.c_str(), 1, 4, f, &bytes, 0), 2);
  EXPECT_EQ(bytes, 7u);
  funlockfile(f);
  fclose(f);

  f = fmemopen(room, 7, "w");
  setvbuf(f, nullptr, _IONBF, 0);
  flockfile(f);
  // With items of 2 units, the second item fails partway, so only 1 whole item is counted.
  EXPECT_EQ(fwrite_unlockedU16(euros.c_str(), 2, 2, f, &bytes, 0), 1);
  funlockfile(f);
  fclose(f);

  f = fmemopen(room, 7, "w");
  setvbuf(f, nullptr, _IONBF, 0);
  // fputsU16 returns -1 when a write fails.
  EXPECT_EQ(fputsU16(euros.c_str(), f), -1);
  fclose(f);

  f = fmemopen(room, 2, "w");
  setvbuf(f, nullptr, _IONBF, 0);
  // A single euro sign needs 3 bytes, but only 2 fit, so fputcU16 returns -1.
  EXPECT_EQ(fputcU16(0x20AC, f), -1);
  fclose(f);
}

} // namespace
