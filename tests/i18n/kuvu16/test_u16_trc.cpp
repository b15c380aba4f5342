// Diagnostics of the UTF-16 text API: message frame, dumps, level changes,
// fixed reports and the version check, seen through an installed output
// function.
#include "i18n/kuvu16/u16_trc.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::joined;
using u16test::lines;
using u16test::U;
using u16test::Units;

class Kuvu16Trc : public u16test::TraceTest {};

constexpr char kEnd[] = "--- Unicode interface ------ End of message ------";

// The header line of a message: up to the first newline.
std::string header(const std::string &msg) { return msg.substr(0, msg.find('\n')); }

// The child process sets the command line and writes two messages through the capture, then
// reports through its exit code whether the first message held the command line and the second did
// not.
TEST_F(Kuvu16Trc, FrameShowsTheSourceTheCommandLineOnceAndTheEndLine) {
  // The command line goes into the first message of a process only: the
  // child is a new run of this program, with none written.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        u16_trace_func = u16test::capture;
        u16_set_cmdline("prog -x");
        u16_traceMsg("first", "a.c", 7, 1);
        u16_traceMsg("second", "a.c", 8, 1);
        const std::string &a = lines()[0];
        const std::string &b = lines()[1];
        bool ok = a.find("\nCmdline : prog -x\n\nfirst\n") != std::string::npos &&
                  b.find("Cmdline") == std::string::npos && b.find(":\nsecond\n") != std::string::npos;
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");

  // The file name is "x", then 12 'f', then 57 'g': 70 characters. The header keeps only its last
  // 57 characters after "[...", so the first 13 are dropped.
  const std::string name70(70, 'f');
  const std::string file = "x" + name70.substr(1, 12) + std::string(57, 'g');
  ASSERT_EQ(file.size(), 70u);
  u16_traceMsg("text", file.c_str(), 12, 1);
  u16_traceMsg("text", "short.c", 3, 0);
  ASSERT_EQ(lines().size(), 2u);
  std::string h = header(lines()[0]);
  // The header goes on with the process id and a time. Taking everything before " pid = " leaves
  // only the part that is fixed.
  std::string pid = " pid = " + std::to_string(getpid()) + " time = ";
  EXPECT_EQ(h.substr(0, h.find(pid)), "--- Unicode interface [..." + std::string(57, 'g') + " line 12]");
  EXPECT_EQ(h.back(), ':');
  // A last argument of 1 ends the message with a newline and kEnd. sizeof kEnd counts the
  // terminating zero, so cutting at size - sizeof kEnd starts at that newline.
  EXPECT_EQ(lines()[0].substr(lines()[0].size() - sizeof kEnd), std::string("\n") + kEnd);
  EXPECT_EQ(lines()[1].find(kEnd), std::string::npos);
  // The 36 characters are "--- Unicode interface [short.c line ", which is the header up to the
  // line number.
  EXPECT_EQ(header(lines()[1]).substr(0, 36), "--- Unicode interface [short.c line ");

  // A long text is cut so that the whole message stays within its buffer.
  lines().clear();
  // The 2000-character text is longer than any message allows. With the end line the message stays
  // within 1023 characters and still ends with kEnd, so the text is what gets cut. Without the end
  // line the message is exactly 1020 characters.
  std::string big(2000, 'b');
  u16_traceMsg(big.c_str(), "f.c", 1, 1);
  u16_traceMsg(big.c_str(), "f.c", 1, 0);
  EXPECT_LE(lines()[0].size(), 1023u);
  EXPECT_EQ(lines()[0].substr(lines()[0].size() - (sizeof kEnd - 1)), kEnd);
  EXPECT_EQ(lines()[1].size(), 1020u);
}

TEST_F(Kuvu16Trc, ByteAndUnitDumps) {
  unsigned char bytes[20];
  // The bytes run from 0x1E to 0x31, and the last one is then set to 0xFF. The dump shows 16 bytes
  // a line, then the printable ones between bars, with '.' for 0x1E, 0x1F and 0xFF. The short last
  // line is padded to the same width.
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0x1E + i);
  bytes[19] = 0xFF;
  u16_rawDump(bytes, 20);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0],
            " 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d |...!\"#$%&'()*+,-|");
  EXPECT_EQ(lines()[1],
            " 2e 2f 30 ff                                     |./0.            |");
  // A length of zero writes no line.
  u16_rawDump(bytes, 0);
  EXPECT_EQ(lines().size(), 2u);

  lines().clear();
  // Units are dumped eight a line. 0x20AC, 0x1F and the lone 0xD83D show as '.' in the text
  // column, and 0x7F appears there unchanged.
  Units u = U(u"ab\u20AC") + Units(1, 0x7F) + Units(1, 0x1F) + U(u"cdef") + Units(1, 0xD83D);
  u16_charDump(u.data(), u.size());
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], " 0061 0062 20ac 007f 001f 0063 0064 0065  |ab.\x7F.cde|");
  EXPECT_EQ(lines()[1], " 0066 d83d                                |f.      |");

  lines().clear();
  // The first byte, 2, is a count: only the two bytes after it are dumped.
  const unsigned char counted[] = {2, 0xC3, 0x28};
  Units read(100, 'r');
  // Only the last 80 of the 100 units are shown. Index 20 is the first of them, so the 'X' (0058)
  // opens the first line of units.
  read[20] = 'X';
  u16_rawAndCharDump(counted, read.data(), read.data() + read.size());
  ASSERT_EQ(lines().size(), 12u);  // bytes, the caption, ten lines for the last 80 units
  EXPECT_EQ(lines()[0].substr(0, 7), " c3 28 ");
  EXPECT_EQ(lines()[1], "Characters previously read:");
  EXPECT_EQ(lines()[2].substr(0, 5), " 0058");
}

// Lowering the level to 0 writes nothing when the old level is 4 or 1, but does write when it is
// 16. For level 2 only the text up to "set to " is checked.
TEST_F(Kuvu16Trc, LevelChanges) {
  struct Case {
    int from, to;
    const char *shown;  // null: nothing written
  } cases[] = {
      {4, 0, nullptr}, {1, 0, nullptr}, {16, 0, "U16 trace level set to none"}, {0, 1, "U16 trace level set to low"},
      {0, 4, "U16 trace level set to medium"}, {4, 16, "U16 trace level set to high"},
      {4, 2, "U16 trace level set to "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    u16_trace_level = c.from;
    lines().clear();
    setTraceLibu16U16(nullptr, c.to);
    EXPECT_EQ(u16_trace_level, c.to);
    if (c.shown == nullptr) {
      EXPECT_TRUE(lines().empty());
      continue;
    }
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find(std::string("\n") + c.shown + "\n" + kEnd), std::string::npos) << lines()[0];
  }
}

TEST_F(Kuvu16Trc, FixedReports) {
  u16_array_short("MAX_PATH_LN", "openU16", "cpath", "o.c", 5);
  EXPECT_NE(joined().find("Function openU16 :\nArray cpath length MAX_PATH_LN is too small.\n"), std::string::npos);

  lines().clear();
  const Units fmt = U(u"%q and the rest");
  // At medium an unknown conversion character is reported together with the format string. At low
  // nothing is written.
  u16_unknownFormatStr(fmt.c_str(), 'q', "f.c", 1);
  EXPECT_NE(joined().find("Error in format string at or near 'q':\n%q and the rest\n"), std::string::npos);
  lines().clear();
  u16_trace_level = U16_TRACE_LOW;
  u16_unknownFormatStr(fmt.c_str(), 'q', "f.c", 1);
  EXPECT_TRUE(lines().empty());

  // At none the reports write nothing, yet the memory error still sets errno to ENOMEM.
  u16_trace_level = U16_TRACE_NONE;
  errno = 0;
  u16_malloc_error("getenvU16", "m.c", 1);
  EXPECT_EQ(errno, ENOMEM);
  u16_array_short("L", "F", "A", "m.c", 1);
  u16_internalErrorMsg("m.c", 1);
  EXPECT_TRUE(lines().empty());

  u16_trace_level = U16_TRACE_MEDIUM;
  // At medium the memory error goes to standard error directly as well as through the installed
  // output function.
  testing::internal::CaptureStderr();
  u16_malloc_error("getenvU16", "m.c", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "getenvU16 : malloc : Out of memory.\n");
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_NE(joined().find("getenvU16 : malloc : Out of memory."), std::string::npos);

  lines().clear();
  // The 100-character path shows as "..." and its last 80 characters. The function name is cut to
  // 10 characters, and the file number is shown in hex.
  std::string path = "/" + std::string(99, 'p');
  u16_traceFopen(path.c_str(), 0x1f, "fopenU16xyz", "t.c", 2);
  EXPECT_NE(joined().find("fopenU16xy \"..." + std::string(80, 'p') + "\" (fileno 0x1f)"), std::string::npos);
}

TEST_F(Kuvu16Trc, InvalidUtf8ReportShowsTheBrokenSequence) {
  KUV_UTF16 dst[16];
  u16_utf8conv_error(dst, "ab\xF0\x9F\x98\x80" "c\xC3(", 16, "c.c", 9, "getcwdU16");
  std::string all = joined();
  EXPECT_NE(all.find("\ngetcwdU16 encountered invalid UTF-8\n"), std::string::npos);
  // The four-byte character is read as one: the C3 is what broke.
  EXPECT_NE(all.find("\n c3 "), std::string::npos) << all;
  // The units read before the broken sequence are dumped; the four-byte character appears as the
  // surrogate pair d83d de00.
  EXPECT_NE(all.find(" 0061 0062 d83d de00 0063 "), std::string::npos) << all;
  EXPECT_NE(all.find("All bytes to process"), std::string::npos);
  EXPECT_EQ(lines().back(), kEnd);

  lines().clear();
  // With no destination and a size of zero the report cannot place the fault and says so.
  u16_utf8conv_error(nullptr, "fine", 0, "c.c", 9, "x");
  EXPECT_NE(joined().find("x encountered invalid UTF-8 (but where?)"), std::string::npos);
}

TEST_F(Kuvu16Trc, UnalignedStringCheck) {
  alignas(8) char buf[16] = {0, 'h', 0, 'i', 0, 0, 0};
  EXPECT_EQ(dbgAlignCheckStringU16(buf), buf);
  EXPECT_TRUE(lines().empty());
  u16_trace_level = U16_TRACE_NONE;  // written whatever the level
  EXPECT_EQ(dbgAlignCheckStringU16(buf + 1), buf + 1);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("[<unknown> line 0]"), std::string::npos);
  EXPECT_NE(lines()[0].find("dbgAlignCheckStringU16(): ERROR: The following string is unaligned:\nhi\n"),
            std::string::npos);
}

TEST_F(Kuvu16Trc, Version) {
  KUV_UTF16 three[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
  // With room for 3 units the call returns 3 and leaves the fourth unit as it was: no terminator
  // is written when the room is full.
  EXPECT_EQ(getVersionLibu16U16(three, 3), 3u);
  EXPECT_EQ(Units(three, 4), U(u"1.0") + Units(1, 0xAAAA));
  KUV_UTF16 whole[64];
  size_t n = getVersionLibu16U16(whole, 64);
  EXPECT_EQ(Units(whole, 8), U(u"1.0025  "));
  // The count returned is the length of the version text less 18, so the copy starts 18 characters
  // into it.
  EXPECT_EQ(n, strlen(u16_version_text) - 18);  // from "1.0025" on

  const std::string own = u16_version_text;
  struct Case {
    std::string version;
    int rc;
  } cases[] = {
      {own, 0},
      {"@(#) libkuvu16.0001.0024", 0},
      {"@(#) libkuvu16.0001.0026", 4},
      {"@(#) libkuvu16.0002.0001", 4},
      {"@(#) libkuvu16.0001", 0},
      {"@(#) libother.0001.0025", 4},
  };
  // At none a failing check returns 4 but writes nothing.
  u16_trace_level = U16_TRACE_NONE;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(checkVersionLibu16U16(c.version.c_str(), 0), c.rc);
  }
  EXPECT_TRUE(lines().empty());

  u16_trace_level = U16_TRACE_MEDIUM;
  EXPECT_EQ(checkVersionLibu16U16(own.c_str(), 0), 0);
  EXPECT_TRUE(lines().empty());
  // A second argument of 1 writes the version line even when the check passes. With 0 only a
  // failure writes.
  EXPECT_EQ(checkVersionLibu16U16(own.c_str(), 1), 0);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].substr(0, 23 + own.size()), "libkuvu16[..] version: " + own);
  lines().clear();
  EXPECT_EQ(checkVersionLibu16U16("@(#) libkuvu16.0001.0026", 0), 4);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "libkuvu16[..]: Wrong version.");
  EXPECT_EQ(lines()[0].size(), 29u);
}

TEST_F(Kuvu16Trc, SettingsAndHelpers) {
  u16_set_fgetcU_error_parameters(5, 7);
  EXPECT_EQ(no_fgetcU_errors_max, 5);
  EXPECT_EQ(fgetcU_errors_interval, 7);
  // Negative values leave both parameters unchanged.
  u16_set_fgetcU_error_parameters(-1, -1);
  EXPECT_EQ(no_fgetcU_errors_max, 5);
  EXPECT_EQ(fgetcU_errors_interval, 7);
  // Leaves 100 and 3600 set for the tests that follow.
  u16_set_fgetcU_error_parameters(100, 3600);

  std::string longer(300, 'c');
  u16_set_cmdline(longer.c_str());
  // A longer command line is cut to 256 characters.
  EXPECT_EQ(strlen(u16_cmdline), 256u);

  KUV_UTF16 u[4] = {9, 9, 9, 9};
  // The return value is the number of units converted. A zero terminator follows when there is
  // room, and the unit after it is left as it was. A size of 2 stops after two units, and a size
  // of 0 converts none.
  EXPECT_EQ(ascii7bitToU16(u, "ab", 4), 2u);
  EXPECT_EQ(Units(u, 4), U(u"ab") + Units(1, 0) + Units(1, 9));
  EXPECT_EQ(ascii7bitToU16(u, "abcdef", 2), 2u);
  EXPECT_EQ(ascii7bitToU16(u, "abcdef", 0), 0u);

  // A null function leaves the installed one in place.
  u16_set_trace_func(nullptr);
  EXPECT_EQ(u16_trace_func, &u16test::capture);
  testing::internal::CaptureStderr();
  // Writes exactly the given number of characters followed by a newline.
  u16_trace_to_stderr("abcdef", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "abc\n");
}

} // namespace
