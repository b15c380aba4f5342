/*
 * Exercises the row-number table API on a table with 10-byte rows that the fixture creates afresh
 * for each test. The tests cover appending, inserting, reading, copying, updating and deleting
 * rows by 1-based number, the results for bad numbers and null arguments, and the user data slot
 * set through ItRegTable. A trace hook gathers each call's formatted trace lines into a vector so
 * their exact text can be compared, and TearDown clears the hook before deleting the table. Two
 * further tests use the storage counters to confirm that deletion returns every block, and the
 * raise probe to confirm that a row read on a hashed-kind table ends its thread.
 */
#include "krn/ivra/runt/kuvitab.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "krn/ivra/runt/yxstor0.h"
#include "raise_probe.h"
#include "stor_probe.h"

namespace {

std::vector<std::string> traced;
// Formats into a 512-byte buffer, so longer trace lines are cut, while the returned count is still
// the full length vsnprintf computed.
int Trace(const KUV_UC *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  traced.push_back(buf);
  return n;
}

std::string Ptr(const void *p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

class ItApi : public ::testing::Test {
protected:
  void SetUp() override { t = ItCreate("t", 10, 5, 0); }
  void TearDown() override {
    ItRfcTraceHook(nullptr);
    ItDelete(t);
  }
  // Copies exactly the 10-byte row width, so it may only be used for existing rows; ItGetLine
  // gives null for row 0 and for numbers past the fill.
  std::string Row(unsigned n) { return std::string(static_cast<char *>(ItGetLine(t, n)), 10); }
  TABH *t = nullptr;
};

TEST_F(ItApi, RowsByNumber) {
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(0u, ItFill(t));
  EXPECT_EQ(10u, ItLeng(t));
  EXPECT_EQ(10u, ItLengthRow(t));
  EXPECT_EQ(0, ItAppendRow(t, "AAAAAAAAAA", 0));
  EXPECT_EQ(0, ItDelLine(t, 1));
  // The slot comes back: only the first 4 bytes are written.
  EXPECT_EQ(0, ItAppendRow(t, "BBBB", 4));
  EXPECT_EQ("BBBBAAAAAA", Row(1));
  // A length larger than the row width stores only 10 bytes, so row text "CCCCCCCCCCXX" becomes
  // "CCCCCCCCCC"; a length of 0, as in the first append, writes the whole width.
  EXPECT_EQ(0, ItAppendRow(t, "CCCCCCCCCCXX", 99));
  // Rows are now B, C; inserting at 1 gives D, B, C, the line inserted at 3 gives D, B, E, C, and
  // the appended line is row 5.
  EXPECT_EQ(0, ItInsertRow(t, 1, "DDDDDDDDDD", 0));
  memcpy(ItInsLine(t, 3), "EEEEEEEEEE", 10);
  memcpy(ItAppLine(t), "FFFFFFFFFF", 10);
  EXPECT_EQ(5u, ItFill(t));
  EXPECT_EQ("DDDDDDDDDD", Row(1));
  EXPECT_EQ("BBBBAAAAAA", Row(2));
  EXPECT_EQ("EEEEEEEEEE", Row(3));
  EXPECT_EQ("CCCCCCCCCC", Row(4));
  EXPECT_EQ("FFFFFFFFFF", Row(5));

  char out[11] = {};
  EXPECT_EQ(0, ItCpyLine(t, 3, out));
  EXPECT_STREQ("EEEEEEEEEE", out);
  memset(out, 0, sizeof out);
  // Only 3 bytes are copied; out stays terminated because it was zeroed just before.
  EXPECT_EQ(0, ItCopyRow(t, 1, out, 3));
  EXPECT_STREQ("DDD", out);
  // Copying fails with -1 for a row past the fill, for row 0 and for a null destination.
  EXPECT_EQ(-1, ItCpyLine(t, ItFill(t) + 1, out));
  EXPECT_EQ(-1, ItCpyLine(t, 0, out));
  EXPECT_EQ(-1, ItCpyLine(t, 1, nullptr));
  EXPECT_EQ(0, ItPutLine(t, 2, "GGGGGGGGGG"));
  EXPECT_EQ(0, ItUpdateRow(t, 3, "HH", 2));
  EXPECT_EQ("GGGGGGGGGG", Row(2));
  EXPECT_EQ("HHEEEEEEEE", Row(3));
  // The same address on both sides copies nothing and succeeds.
  EXPECT_EQ(0, ItPutLine(t, 2, ItGetLine(t, 2)));
  EXPECT_EQ(0, ItCpyLine(t, 2, ItGetLine(t, 2)));
  EXPECT_EQ(-1, ItPutLine(t, 9, "x"));
  EXPECT_EQ(-1, ItUpdateRow(t, 1, nullptr, 0));
  EXPECT_EQ(-1, ItAppendRow(t, nullptr, 0));
  EXPECT_EQ(-1, ItInsertRow(t, 99, "x", 1));
  EXPECT_EQ(nullptr, ItInsLine(t, 99));
  EXPECT_EQ(nullptr, ItGetLine(t, 0));
  EXPECT_EQ(ItGetLine(t, 4), ItGupLine(t, 4));

  // Deleting an invalid row number returns 1 rather than -1 and leaves the fill at 5.
  EXPECT_EQ(1, ItDelLine(t, 0));
  EXPECT_EQ(1, ItDeleteRow(t, 6));
  EXPECT_EQ(5u, ItFill(t));
  // Removing row 1 (D) moves the G row up to first place.
  EXPECT_EQ(0, ItDeleteRow(t, 1));
  EXPECT_EQ("GGGGGGGGGG", Row(1));
  // ItFree empties the table but keeps the header usable, so appending and deleting still work
  // afterwards.
  EXPECT_EQ(0, ItFree(t));
  EXPECT_EQ(0u, ItFill(t));
  EXPECT_EQ(0, ItAppendRow(t, "IIIIIIIIII", 0));
  EXPECT_EQ(0, ItDelLine(t, 1));
  EXPECT_EQ(0u, ItFill(t));
}

TEST_F(ItApi, NullHeadersAndUserData) {
  EXPECT_EQ(0u, ItFill(nullptr));
  EXPECT_EQ(0u, ItLeng(nullptr));
  EXPECT_EQ(0u, ItLengthRow(nullptr));
  EXPECT_EQ(nullptr, ItGetLine(nullptr, 1));
  EXPECT_EQ(0, ItDelete(nullptr));
  // data points at itself so that overwriting it with null is visible.
  void *data = &data;
  EXPECT_EQ(0, ItUserData(t, &data));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0, ItUserData(t, nullptr));
  int mine = 0;
  EXPECT_EQ(0, ItRegTable(t, 99, &mine));
  EXPECT_EQ(0, ItUserData(t, &data));
  EXPECT_EQ(&mine, data);
  // The value given to ItRegTable is stored as userValue in the header's second extension.
  EXPECT_EQ(99u, yx_TabhExt2(t)->userValue);
}

TEST_F(ItApi, CallsAreTraced) {
  // Line calls trace a ">>" entry line and a "<<" line with the return value, and ItCreate, ItFree
  // and ItDelete trace multi-line blocks.
  ItRfcTraceHook(Trace);
  traced.clear();
  void *row = ItAppLine(t);
  ItGetLine(t, 1);
  // Row 7 does not exist, so the traced return value is the null pointer.
  ItGetLine(t, 7);
  ItDelLine(t, 9);
  ItFill(t);
  EXPECT_EQ((std::vector<std::string>{
                "   >> ItAppLine\n", "   << ItAppLine: Return Value = " + Ptr(row) + "\n",
                "   >> ItGetLine\n", "   << ItGetLine: Return Value = " + Ptr(row) + "\n",
                "   >> ItGetLine\n", "   << ItGetLine: Return Value = " + Ptr(nullptr) + "\n",
                "   >> ItDelLine\n", "   << ItDelLine: Return Value = 1\n",
                "   >> ItFill\n", "   << ItFill: Return Value = 1\n"}),
            traced);
  traced.clear();
  TABH *u = ItCreate("second", 8, 3, 7);
  ItFree(u);
  ItDelete(u);
  EXPECT_EQ((std::vector<std::string>{"\n >> ItCreate\n", "    name    = second\n", "    leng    = 8\n",
                                      "    occur   = 3\n", "    memo    = 7\n",
                                      "    TABH    = " + Ptr(u) + "\n << ItCreate\n",
                                      "\n >> ItFree: TABH = " + Ptr(u) + "\n", " << ItFree\n",
                                      "\n >> ItDelete: TABH = " + Ptr(u) + "\n", " << ItDelete\n"}),
            traced);
  traced.clear();
  ItRegTable(t, 1, nullptr);
  ItUserData(t, nullptr);
  EXPECT_TRUE(traced.empty());
}

TEST(ItApiStorage, DeleteReturnsEverything) {
  StorStats before = StorStats::Now();
  // A thousand 3-byte rows in a 100-byte-wide table, plus a registration, must all be released by
  // ItDelete, leaving the block and byte counters as they were and no storage defect.
  TABH *t = ItCreate("t", 100, 0, 0);
  for (int i = 0; i < 1000; i++) ItAppendRow(t, "row", 3);
  ItRegTable(t, 1, nullptr);
  EXPECT_GT(StorStats::Now().blocks, before.blocks);
  ItDelete(t);
  EXPECT_EQ(before.blocks, StorStats::Now().blocks);
  EXPECT_EQ(before.bytes, StorStats::Now().bytes);
  EXPECT_EQ(0, rstg_defect());
}

TEST(ItApiStorage, RowOperationsOnHashedTablesEndTheThread) {
  TABH *t = ItCreate("t", 8, 0, 0);
  // The primary key is switched to the hashed kind after creation, so the following row read by
  // number is refused.
  itKeySetKind(&t->primKey, IT_KIND_HASHED);
  ItAppLine(t);
  // The read runs on a probe thread because the raise ends the calling thread; the report names
  // yx_tgetReadOnly as the raiser.
  RaiseReport r = RunRaising([t] { ItGetLine(t, 1); });
  EXPECT_TRUE(r.thread_ended);
  EXPECT_EQ("TABLE_INVALID_OPERATION", r.error_id);
  EXPECT_EQ("yx_tgetReadOnly", r.function);
  ItDelete(t);
}

} // namespace
