// System-log hooks and the number text of the trace.
#include <errno.h>
#include <limits.h>

#include <string>
#include <vector>

#include "tests/base/dptrc/trace_fixture.h"

namespace {

// Holds one call of write_hook: the layout, the three-character message id and the raw bytes of
// the parameter record.
struct Written {
  int layout;
  std::string id;
  std::string record; // the whole parameter record
};
// Filled by write_hook and cleared in SetUp, so each test sees only its own records.
std::vector<Written> written;

// Gives the byte length of the record for a layout; an unknown layout gives 0 and so an empty
// record string.
size_t record_size(int layout) {
  switch (layout) {
  case CTRC_RSLG_LAYOUT_TEXT:
    return sizeof(CTRC_RSLG_P32);
  case CTRC_RSLG_LAYOUT_TEXT_LOC:
    return sizeof(CTRC_RSLG_P108);
  case CTRC_RSLG_LAYOUT_FUN:
    return sizeof(CTRC_RSLG_P109);
  }
  return 0;
}

// Copies exactly three id bytes, so the id need not be terminated; errno is set to EIO so a test
// can see whether the caller's errno survives the hook.
int write_hook(int layout, const char *id, const void *params) {
  written.push_back({layout, std::string(id, 3),
                     std::string(static_cast<const char *>(params), record_size(layout))});
  errno = EIO; // a hook that disturbs errno
  return 0;
}

// Blank-padded fixed field, as a system log's field copy does it.
void copy_hook(char *dst, const char *src, int len) {
  // Copies up to len bytes or up to the first NUL, then fills the rest with blanks; no terminator
  // is written.
  int i = 0;
  for (; i < len && src[i]; i++)
    dst[i] = src[i];
  for (; i < len; i++)
    dst[i] = ' ';
}

// The sum shows which arguments arrived: a non-null pointer with 1 to 5 gives 1000000 + 15 =
// 1000015.
int w1param_hook(void *p, int a, int b, int c, int d, int e) {
  return (p != nullptr ? 1000000 : 0) + a + b + c + d + e;
}

// Cuts to n characters, then pads with blanks: padded("disk full", 52) is 9 characters followed by
// 43 blanks.
std::string padded(const std::string &s, size_t n) { return s.substr(0, n) + std::string(n - std::min(n, s.size()), ' '); }

class SysLog : public trctest::TraceTest {
protected:
  void SetUp() override {
    TraceTest::SetUp();
    open_trace("slog.trc", 2);
    written.clear();
    // All three hooks are installed here; single tests remove some of them to show which calls
    // depend on which hook.
    CTrcHookRslg(w1param_hook, write_hook, copy_hook);
    DpLock();
    CTrcSaveLocation("src/dpxxmod.c", 42);
    DpUnlock();
  }
  void TearDown() override {
    // Removes the hooks so no later test calls into this file's globals.
    CTrcHookRslg(nullptr, nullptr, nullptr);
    TraceTest::TearDown();
  }
};

TEST_F(SysLog, LayoutsByTextLength) {
  const std::string loc = "dpxxmod.  42"; // first 8 of the location, line right-aligned
  const std::string long_text(60, 'L');
  // Set before the calls and checked after them, even though write_hook sets EIO on each call.
  errno = ENOENT;
  DpSLog("A1B", "disk %s", "full");
  // 60 characters go as layout TEXT without a location; the 9 characters before got layout
  // TEXT_LOC with 52 text bytes and 12 location bytes.
  DpSLog("A1C", "%s", long_text.c_str());
  DpSLog("A1D", "%s", std::string(150, 'c').c_str());
  // Each word is cut or blank-padded to 7 characters, so "toolongword" becomes "toolong".
  DpSLogFun("F1x", "word1", "toolongword", "short %d", 1);
  DpSLogFun("F2x", "w1", "w2", "%s", std::string(39, 'f').c_str());
  EXPECT_EQ(errno, ENOENT);

  // Every expected record is 64 characters, so the comparisons hold only when each layout's record
  // size is 64.
  ASSERT_EQ(written.size(), 5u);
  EXPECT_EQ(written[0].layout, CTRC_RSLG_LAYOUT_TEXT_LOC);
  EXPECT_EQ(written[0].id, "A1B");
  EXPECT_EQ(written[0].record, padded("disk full", 52) + loc);
  EXPECT_EQ(written[1].layout, CTRC_RSLG_LAYOUT_TEXT);
  EXPECT_EQ(written[1].record, padded(long_text, 64));
  EXPECT_EQ(written[2].record, std::string(64, 'c')) << "99 characters, cut to the field";
  EXPECT_EQ(written[3].layout, CTRC_RSLG_LAYOUT_FUN);
  EXPECT_EQ(written[3].id, "F1x");
  EXPECT_EQ(written[3].record, padded("short 1", 38) + "word1  " + "toolong" + loc);
  EXPECT_EQ(written[4].layout, CTRC_RSLG_LAYOUT_TEXT_LOC) << "39 characters go as a plain message";
  EXPECT_EQ(written[4].record, padded(std::string(39, 'f'), 52) + loc);
}

TEST_F(SysLog, ErrorMessagesCarryTheLocation) {
  CTRC_HDL m, off;
  ASSERT_EQ(CTrcNewComp('m', &m, nullptr), 0);
  ASSERT_EQ(CTrcNewComp('o', &off, nullptr), 0);
  // A component at level 0 writes nothing through DpSLogErr, so only two records arrive.
  static_cast<CTRC_COMP *>(off)->level = 0;
  DpSLogErr(m, "E1a", "kernel %s", "old");
  DpSLogErr(off, "E1b", "silent");
  // Text of 120 characters fills the record with its first 64 characters and leaves no location.
  DpSLogErr(tf, "E1c", "%s", std::string(120, 'e').c_str());
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].layout, CTRC_RSLG_LAYOUT_TEXT);
  EXPECT_EQ(written[0].id, "E1a");
  EXPECT_EQ(written[0].record, padded("kernel old [dpxxmod.c    42]", 64));
  EXPECT_EQ(written[1].id, "E1c");
  EXPECT_EQ(written[1].record, std::string(64, 'e'));
}

TEST_F(SysLog, WithoutHooksMessagesVanish) {
  // Without the copy hook, DpSLog and DpSLogFun write nothing, while DpSLogErr still reaches
  // write_hook.
  CTrcHookRslg(nullptr, write_hook, nullptr); // no copy hook
  DpSLog("N1a", "x");
  DpSLogFun("N1b", "a", "b", "x");
  DpSLogErr(tf, "N1c", "x"); // needs only the write hook
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].id, "N1c");
  EXPECT_EQ(written[0].record, padded("x [dpxxmod.c    42]", 64));
  EXPECT_EQ(CTrcRslgw1param(nullptr, 1, 2, 3, 4, 5), 0) << "no one-parameter hook";
  // With no hooks at all every call is dropped, and the record count stays at one.
  CTrcHookRslg(nullptr, nullptr, nullptr);
  DpSLog("N1d", "x");
  DpSLogErr(tf, "N1e", "x");
  EXPECT_EQ(written.size(), 1u);
  CTrcHookRslg(w1param_hook, nullptr, nullptr);
  int x = 0;
  EXPECT_EQ(CTrcRslgw1param(&x, 1, 2, 3, 4, 5), 1000015);
}

// Dots group three digits, and size counts the terminator: 5 in size 2 gives "5", and in size 1 an
// empty string.
TEST(TraceNumberText, ThousandsSeparators) {
  struct Case {
    long value;
    int size;
    const char *text;
  } cases[] = {
      {1234567, 32, "1.234.567"},
      {-1000, 32, "-1.000"},
      {0, 32, "0"},
      {999, 32, "999"},
      {1000, 32, "1.000"},
      {-12, 32, "-12"},
      {LONG_MAX, 32, "9.223.372.036.854.775.807"},
      {LONG_MIN, 32, "-9.223.372.036.854.775.808"},
      // What does not fit is lost from the front, the sign first of all.
      {1234567, 6, "4.567"},
      {-1000, 7, "-1.000"},
      {-1000, 6, "1.000"},
      {-1000, 5, ".000"},
      {5, 2, "5"},
      {5, 1, ""},
  };
  for (const Case &c : cases) {
    char buf[40];
    // Filling the buffer with '#' makes a missing terminator show up in the string compare.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(DpTrcLtoA(c.value, buf, c.size), buf);
    EXPECT_STREQ(buf, c.text) << c.value << " in " << c.size;
  }
  char untouched = '#';
  // Size 0 writes nothing, not even a terminator, and the call still returns the buffer.
  EXPECT_EQ(DpTrcLtoA(5, &untouched, 0), &untouched);
  EXPECT_EQ(untouched, '#');
}

} // namespace
