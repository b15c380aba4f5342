/*
 * Checks the internal-table runtime: tables of fixed-length lines stored in pages, a primary key
 * that maps logical line numbers to physical ones, change logging through a delta hook, and shared
 * and emptied bodies. Pages follow one scheme throughout: a first page of occu lines, then growing
 * pages that double in size, then full pages of 128 lines. Through its key a table sits in one
 * form, none (identity), linear array, B-tree or hash, and the form changes with the operations
 * made on it. Most tests stamp each line with a number and then compare the stamps in logical
 * order, so a mapping error shows up as a wrong sequence.
 */
#include "krn/ivra/runt/yxtsv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "krn/ivra/runt/yxstor0.h"
#include "krn/ivra/runt/yxtsvbtr.h"
#include "krn/ivra/runt/yxtsvhsh.h"
#include "krn/ivra/runt/yxtsvlin.h"
#include "raise_probe.h"
#include "stor_probe.h"
#include "tsv_probe.h"

namespace {

using V = std::vector<uint32_t>;

// Each appended line must come back as the new fill, and line i of the batch is stamped first + i.
void AppendStamped(TABH *t, uint32_t count, uint32_t first = 0) {
  for (uint32_t i = 0; i < count; i++) {
    uint32_t n = 0;
    void *line = yx_tnew(t, &n);
    ASSERT_EQ(t->fill, n);
    Stamp(line, t->leng, first + i);
  }
}

// ---- pages

TEST(TablePages, GeometryOfFirstGrowingAndFullPages) {
  // Lines of 100 bytes, created for 10: the first page holds 10, growing pages hold 16, 32 and 64,
  // and the fifth page is a full one of 128, so 10 + 16 + 32 + 64 + 128 = 250 lines fill exactly
  // five pages.
  Tab t(100, 10);
  ASSERT_EQ(10, t->occu);
  AppendStamped(t, 250);
  uint32_t f, s;
  // Here the two values are 7 and 4, matching 2^7 = 128 lines per full page and 2^4 = 16 lines in
  // the first growing page.
  tsvPageAdminShift(t, &f, &s);
  EXPECT_EQ(7u, f);
  EXPECT_EQ(4u, s);
  EXPECT_EQ(128u, yx_tFullPageCnt(t));
  // (line, lines to the end of its page, page number, line within the page)
  const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> cases[] = {
      {0, 10, 0, 0},   {9, 1, 0, 9},    {10, 16, 1, 0},  {25, 1, 1, 15},  {26, 32, 2, 0},
      {57, 1, 2, 31},  {58, 64, 3, 0},  {121, 1, 3, 63}, {122, 128, 4, 0}, {249, 1, 4, 127},
  };
  std::vector<Page> pages = Pages(t);
  ASSERT_EQ(5u, pages.size());
  const uint64_t lines[] = {10, 16, 32, 64, 128};
  uint64_t total = 0;
  for (size_t i = 0; i < pages.size(); i++) {
    EXPECT_EQ(lines[i] * 100, pages[i].bytes) << i;
    EXPECT_EQ(pages[i].bytes, pages[i].lineBytes);
    total += pages[i].bytes / 100;
  }
  // The allocated count is the sum of lines over all pages, 250 here.
  EXPECT_EQ(t->body->allocated, total);
  for (auto [p, count, page, within] : cases) {
    uint32_t c = 0;
    void *addr = nullptr;
    yx_tBlockAddr(t, p, &c, &addr);
    EXPECT_EQ(count, c) << p;
    EXPECT_EQ(static_cast<char *>(pages[page].addr) + within * 100, addr) << p;
    EXPECT_EQ(addr, yx_tLineAddr(t, p));
  }
  // yx_tget takes 1-based logical numbers, so number n finds stamp n - 1.
  for (uint32_t n = 1; n <= 250; n++) ASSERT_TRUE(Stamped(yx_tget(t, n), 100, n - 1)) << n;
}

TEST(TablePages, OccupancyOfTheFirstPage) {
  struct Case {
    uint32_t leng, n;
    int remainder;
    uint32_t occu;
  } cases[] = {
      {2000, 0, 0, 4}, {5000, 0, 0, 2},   {8192, 0, 0, 1},     {9000, 5, 1, 1},   {100, 10, 0, 10},
      {100, 81, 0, 81}, {100, 82, 0, 128}, {100, 1000, 1, 104}, {100, 1024, 1, 128},
  };
  // Worked cases: 1000 lines with a remainder give 104 because 1000 - 7 * 128 = 104, while 1024
  // divides evenly and gives a full 128; 81 lines are taken as they are but 82 already give 128.
  for (const Case &c : cases) {
    TABH t;
    yx_tInitFlat(&t, c.leng, 0);
    EXPECT_EQ(c.occu, ComputeTabhOccu(&t, c.n, c.remainder)) << c.leng << "/" << c.n;
  }
}

// Lines of 9000 bytes fit one per page, so both shifts are 0 and each of the three lines has its
// own 9000-byte page.
TEST(TablePages, LongLinesGetAPageEach) {
  Tab t(9000, 3);
  EXPECT_EQ(1, t->occu);
  AppendStamped(t, 3);
  uint32_t f, s;
  tsvPageAdminShift(t, &f, &s);
  EXPECT_EQ(0u, f);
  EXPECT_EQ(0u, s);
  std::vector<Page> pages = Pages(t);
  ASSERT_EQ(3u, pages.size());
  for (const Page &p : pages) EXPECT_EQ(9000u, p.bytes);
  for (uint32_t n = 1; n <= 3; n++) EXPECT_TRUE(Stamped(yx_tget(t, n), 9000, n - 1));
}

TEST(TablePages, FilledAtCreationTheOtherPagesAreFull) {
  TABH t;
  // Filling 1000 lines at creation gives a first page of 104 lines (10400 bytes) and seven full
  // pages of 12800, since 104 + 7 * 128 = 1000; no growing page is left in use.
  ASSERT_NE(nullptr, yx_tInitAndFillFlat(&t, 100, 1000));
  EXPECT_EQ(104, t.occu);
  EXPECT_EQ(1000u, t.fill);
  EXPECT_EQ(1000u, t.primKey.count);
  EXPECT_EQ(0, t.body->pageAdmin->growing);
  std::vector<Page> pages = Pages(&t);
  ASSERT_EQ(8u, pages.size());
  EXPECT_EQ(10400u, pages[0].bytes);
  for (size_t i = 1; i < 8; i++) EXPECT_EQ(12800u, pages[i].bytes);
  EXPECT_EQ(1000u, t.body->allocated);
  for (uint32_t n = 1; n <= 1000; n++) Stamp(yx_tget(&t, n), 100, n);
  for (uint32_t n = 1; n <= 1000; n++) ASSERT_TRUE(Stamped(yx_tget(&t, n), 100, n));
  yx_tFreeFlat(&t);
}

TEST(TablePages, DirectoryGrowsOnlyPastItsCapacity) {
  Tab t(100, 10);
  ASSERT_NE(nullptr, tsvAppendBody(t, 11, true));
  // The growing pages alone: 10 + 16 + 32 + 64 lines.
  EXPECT_EQ(3u, t->body->pageAdmin->slots);
  EXPECT_EQ(122u, t->body->addressable);
  // With fill reset, 122 lines still fit the growing pages; 123 need the first full page and the
  // directory goes from 3 to 11 slots, addressing 122 + 8 * 128 = 1146 lines.
  t->fill = 0;
  tsvAppendBody(t, 122, true);
  EXPECT_EQ(3u, t->body->pageAdmin->slots);
  tsvAppendBody(t, 123, true);
  EXPECT_EQ(11u, t->body->pageAdmin->slots);
  EXPECT_EQ(122u + 8 * 128, t->body->addressable);
  tsvAppendBody(t, 1146, true);
  EXPECT_EQ(11u, t->body->pageAdmin->slots);
  // 1147 lines need a ninth full page and 22 slots; the allocated lines are 122 + 9 * 128 = 1274 =
  // 1147 + 127.
  tsvAppendBody(t, 1147, true);
  EXPECT_EQ(22u, t->body->pageAdmin->slots);
  EXPECT_EQ(1147u + 127, t->body->allocated);
  // A jump far beyond a doubling adds what it needs at once.
  tsvAppendBody(t, 20000, true);
  EXPECT_GE(t->body->addressable, 20000u);
  // Whatever the jump, the allocated count still equals the lines summed over the pages.
  EXPECT_EQ(t->body->allocated, [&] {
    uint64_t n = 0;
    for (const Page &p : Pages(t)) n += p.bytes / 100;
    return n;
  }());
}

TEST(TablePages, RowIdsFollowThePaddedLineArea) {
  Tab t(10, 3);
  // With row ids on, each page keeps its line area padded to a multiple of 8 and one 8-byte row id
  // per line after it.
  t->stateFlags |= TABH_STATE_ROWID;
  AppendStamped(t, 300);
  std::vector<Page> pages = Pages(t);
  ASSERT_GE(pages.size(), 3u);
  // The first page: 30 bytes of lines padded to 32, then 3 row ids.
  EXPECT_EQ(32u, pages[0].lineBytes);
  EXPECT_EQ(32u + 24, pages[0].bytes);
  // The first growing page holds 4 lines: 40 padded to 48.
  EXPECT_EQ(48u, pages[1].lineBytes);
  EXPECT_EQ(48u + 32, pages[1].bytes);
  for (uint32_t p = 0; p < 300; p++) {
    void *line, *rowId;
    yx_tLineAndRowIdAddr(t, p, &line, &rowId);
    uint32_t count;
    void *line2, *rowId2;
    // The block function must give the same line and row id as the single-line one.
    yx_tBlockAndRowIdAddr(t, p, &count, &line2, &rowId2);
    ASSERT_EQ(line, line2);
    ASSERT_EQ(rowId, rowId2);
    // The row id of line i of a page lies at the padded line area + 8i.
    for (const Page &pg : pages) {
      auto *base = static_cast<char *>(pg.addr);
      // The page holding the line gives its index i, which fixes where its row id lies.
      if (line >= (void *)base && line < (void *)(base + pg.lineBytes)) {
        uint64_t i = (uint64_t)(static_cast<char *>(line) - base) / 10;
        ASSERT_EQ(base + pg.lineBytes + 8 * i, rowId) << p;
      }
    }
    uint64_t id = 1000000 + p;
    memcpy(rowId, &id, 8);
  }
  // Row ids and lines do not overlap.
  for (uint32_t p = 0; p < 300; p++) {
    void *line, *rowId;
    yx_tLineAndRowIdAddr(t, p, &line, &rowId);
    ASSERT_TRUE(Stamped(line, 10, p)) << p;
    uint64_t id;
    memcpy(&id, rowId, 8);
    ASSERT_EQ(1000000u + p, id);
  }
}

TEST(TablePages, ErrorsOfAddressingAndGrowth) {
  Tab t(100, 10);
  AppendStamped(t, 1);
  RaiseReport r = RunRaising([&] { yx_tLineAddr(t, 10); });
  EXPECT_TRUE(r.thread_ended);
  EXPECT_EQ("TABLE_LINE_NOT_EXISTING", r.error_id);
  EXPECT_EQ((std::vector<std::string>{"11"}), FirstVars(r, 1));

  // Asking for 0x80000000 lines exceeds the limit 2147483647 = 2^31 - 1 reported in the third
  // variable.
  r = RunRaising([&] { tsvAppendBody(t, 0x80000000u, true); });
  EXPECT_EQ("ITAB_TOO_MANY_LINES", r.error_id);
  EXPECT_EQ("tsvAppendBody", r.function);
  EXPECT_EQ("1", r.vars[0]);
  EXPECT_EQ((std::vector<std::string>{"2147483647", "Session memory"}), std::vector<std::string>(r.vars.begin() + 2, r.vars.begin() + 4));
  // fill + n beyond 2^31 - 1 as well, before anything is allocated.
  TABH big;
  yx_tInitFlat(&big, 4, 0);
  big.fill = 2147483647;
  r = RunRaising([&] { tsvAppendBody(&big, 1, true); });
  EXPECT_EQ("ITAB_TOO_MANY_LINES", r.error_id);
  EXPECT_EQ(nullptr, big.body);

  // A null header gives the text "IT_initial", a label of 42 gives "IT_42".
  EXPECT_STREQ("IT_initial", yx_tLabelToStr(nullptr));
  t->label = 42;
  EXPECT_STREQ("IT_42", yx_tLabelToStr(t));
  const char *other = nullptr;
  // Another thread's text lies at a different address, so the text is kept per thread and this
  // thread's "IT_42" survives the other call.
  std::thread([&] { other = yx_tLabelToStr(nullptr); }).join();
  EXPECT_NE(other, yx_tLabelToStr(t));
  EXPECT_STREQ("IT_42", yx_tLabelToStr(t));
}

using stor_probe::allowed;
using stor_probe::failing;
using stor_probe::FailingAlloc;

TEST(TablePages, AllocationFailureFreesTheTableAndRaises) {
  struct Case {
    uint32_t before; // lines appended before the failure
    uint32_t nOnCreate;
    int allow; // allocations that still succeed
    const char *function, *error;
    std::vector<std::string> vars; // from variable 2 on
  } cases[] = {
      {0, 10, 1, "tsvAllocOccursArea", "TSV_TNEW_OCCURS_NO_ROLL_MEMORY", {"1000", "Session memory"}},
      {10, 10, 0, "tsvPageAdminResize", "TSV_TNEW_BLOCKS_NO_ROLL_MEMORY", {"56", "Session memory"}},
      // The second growing page (32 lines) is page 2.
      {26, 10, 0, "tsvAllocPages", "TSV_TNEW_PAGE_ALLOC_FAILED", {"100", "26", "26", "32", "2", "Session memory"}},
      // Created with 128 lines: no growing pages; one full page asked for.
      {128, 128, 1, "tsvAllocPages", "TSV_TNEW_PAGE_ALLOC_FAILED", {"100", "128", "128", "128", "1", "Session memory"}},
  };
  for (const Case &c : cases) {
    StorStats before = StorStats::Now();
    TABH t;
    yx_tInitFlat(&t, 100, c.nOnCreate);
    AppendStamped(&t, c.before);
    t.status = 0; // a caller's value, which the failure overwrites
    rstg_set_alloc_f(FailingAlloc);
    allowed = c.allow;
    failing = 1;
    // Each failure frees the whole table: status -1, no body, fill 0 and the block count back
    // where it started.
    RaiseReport r = RunRaising([&] { yx_tnew(&t, nullptr); });
    failing = 0;
    rstg_set_alloc_f(nullptr);
    EXPECT_TRUE(r.thread_ended) << c.function;
    EXPECT_EQ(c.function, r.function);
    EXPECT_EQ(c.error, r.error_id);
    // The first case asks for 1000 = 10 * 100 bytes for the occurs area; the third asks for page 2
    // after 26 = 10 + 16 lines.
    EXPECT_EQ(c.vars, std::vector<std::string>(r.vars.begin() + 1, r.vars.begin() + 1 + c.vars.size()));
    EXPECT_EQ(-1, t.status);
    EXPECT_EQ(nullptr, t.body);
    EXPECT_EQ(0u, t.fill);
    EXPECT_EQ(before.blocks, StorStats::Now().blocks);
  }
}

TEST(TablePages, StandardBodyWithoutMemoryEndsWithoutBody) {
  TABH t;
  yx_tInitFlat(&t, 100, 10);
  t.status = 0;
  rstg_set_alloc_f(FailingAlloc);
  allowed = 1;
  failing = 1;
  // With one allocation allowed, yx_tNewStdBody gives up, returns null and leaves an empty header
  // with status -1; a retry with memory then makes 5 lines.
  TSV_BODY *body = yx_tNewStdBody(&t, 5);
  failing = 0;
  rstg_set_alloc_f(nullptr);
  EXPECT_EQ(nullptr, body);
  EXPECT_EQ(nullptr, t.body);
  EXPECT_EQ(0u, t.fill);
  EXPECT_EQ(0u, t.primKey.count);
  EXPECT_EQ(-1, t.status);
  ASSERT_NE(nullptr, yx_tNewStdBody(&t, 5));
  EXPECT_EQ(5u, t.fill);
  yx_tFreeFlat(&t);
}

// ---- keys and indexes

TABH *FreshKind(TABH *t, uint32_t kind) {
  // Sets the kind of a table's primary key and returns the table for use in the same expression.
  itKeySetKind(&t->primKey, kind);
  return t;
}

TEST(TableKeys, AppendingNeverCreatesAnIndex) {
  Tab t(8, 0);
  AppendStamped(t, 5000);
  // Inserting 3 lines at fill + 1 is still an append, so the key keeps the identity form and
  // counts 5003.
  yx_tinsnew_legacy(t, t->fill + 1, 3);
  EXPECT_EQ(IT_FORM_NONE, itKeyForm(&t->primKey));
  EXPECT_EQ(nullptr, t->primKey.index);
  EXPECT_EQ(5003u, t->primKey.count);
}

// Deleting in the middle builds an index whose form depends on the size: a standard key stays
// linear up to 4096 lines and turns B-tree at 4097, a sorted key does so from 192 to 193.
TEST(TableKeys, MiddleDeletionChoosesLinearOrBtreeBySize) {
  struct Case {
    uint32_t kind, lines, form;
  } cases[] = {
      {IT_KIND_STANDARD, 4096, IT_FORM_LINEAR},
      {IT_KIND_STANDARD, 4097, IT_FORM_BTREE},
      {IT_KIND_SORTED, 192, IT_FORM_LINEAR},
      {IT_KIND_SORTED, 193, IT_FORM_BTREE},
  };
  for (const Case &c : cases) {
    TABH t;
    yx_tInitAndFillFlat(&t, 8, c.lines);
    FreshKind(&t, c.kind);
    for (uint32_t n = 1; n <= c.lines; n++) Stamp(yx_tget(&t, n), 8, n);
    EXPECT_EQ(c.lines / 2, yx_tdel(&t, c.lines / 2, 1));
    EXPECT_EQ(c.form, itKeyForm(&t.primKey)) << c.lines;
    EXPECT_EQ(1u, yx_tFreeListCnt(&t, &t.primKey));
    // The freed slot is reused by the next insertion.
    ItLineW w;
    // The freed physical slot, lines / 2 - 1, is taken by the line inserted at the front.
    yx_tinsnew(&t, 1, 1, &w);
    EXPECT_EQ(c.lines / 2 - 1, w.phys);
    EXPECT_EQ(c.lines, t.fill);
    V want;
    for (uint32_t n = 1; n <= c.lines; n++)
      if (n != c.lines / 2) want.push_back(n);
    Stamp(w.line, 8, 0);
    // Expected order: the new stamp 0 first, then every old stamp but the deleted one.
    want.insert(want.begin(), 0);
    EXPECT_EQ(want, Stamps(&t));
    yx_tFreeFlat(&t);
  }
}

TEST(TableKeys, TheFreeNumberIsReusedAtTheFront) {
  Tab t(4, 0);
  AppendStamped(t, 10);
  yx_tdel(t, 3, 1);
  auto *x = static_cast<LN_INDEX *>(t->primKey.index);
  ASSERT_EQ(IT_FORM_LINEAR, itKeyForm(&t->primKey));
  EXPECT_EQ((V{0, 1, 3, 4, 5, 6, 7, 8, 9}), V(x->array, x->array + x->count));
  EXPECT_EQ((V{2}), V(x->array + x->count, x->array + x->count + x->free));
  EXPECT_EQ(9u, t->primKey.count);
  ItLineW w;
  yx_tinsnew(t, 1, 1, &w);
  x = static_cast<LN_INDEX *>(t->primKey.index);
  EXPECT_EQ(2u, w.phys);
  EXPECT_EQ((V{2, 0, 1, 3, 4, 5, 6, 7, 8, 9}), V(x->array, x->array + x->count));
}

TEST(TableKeys, DeletingAtTheEndKeepsTheIdentityUnlessHolesAreMarked) {
  struct Case {
    uint32_t count;
    bool holes;
    uint32_t form;
  } cases[] = {
      {1, false, IT_FORM_NONE},
      {2, false, IT_FORM_NONE},
      {1, true, IT_FORM_NONE},
      {2, true, IT_FORM_LINEAR},
  };
  for (const Case &c : cases) {
    Tab t(4, 0);
    AppendStamped(t, 10);
    if (c.holes) t->stateFlags |= TABH_STATE_HOLES;
    // yx_tdel returns the first deleted number; only two lines deleted at the end of a table
    // marked for holes need a linear index, the other cases keep the identity.
    EXPECT_EQ(11 - c.count, yx_tdel(t, 11 - c.count, c.count));
    EXPECT_EQ(c.form, itKeyForm(&t->primKey)) << c.count << c.holes;
    EXPECT_EQ(10 - c.count, t->fill);
    EXPECT_EQ(10 - c.count, t->primKey.count);
  }
}

// A table in the given index form holding stamps in a known order, and that
// order.
struct Shaped {
  // A table of 8-byte lines created without size, beside the expected stamp order.
  Tab t{8, 0};
  V order;
};

void Shape(Shaped &s, uint32_t form) {
  TABH *t = s.t;
  // 5000 lines put a standard key past the 4096 limit for the linear form, so the deletions build
  // a B-tree.
  uint32_t lines = form == IT_FORM_BTREE ? 5000 : 20;
  AppendStamped(t, lines);
  for (uint32_t i = 0; i < lines; i++) s.order.push_back(i);
  if (form == IT_FORM_NONE) return;
  // Delete line 3 and insert a new first line: it takes the freed slot.
  yx_tdel(t, 3, 1);
  s.order.erase(s.order.begin() + 2);
  Stamp(yx_tinsnew_legacy(t, 1, 1), 8, 9999);
  s.order.insert(s.order.begin(), 9999);
  yx_tdel(t, lines / 2, 2);
  // Logical lines lines / 2 and lines / 2 + 1 sit at indexes lines / 2 - 1 and lines / 2; for 20
  // lines these are stamps 9 and 10.
  s.order.erase(s.order.begin() + lines / 2 - 1, s.order.begin() + lines / 2 + 1);
}

TEST(TableKeys, MappingOfEveryForm) {
  for (uint32_t form : {IT_FORM_NONE, IT_FORM_LINEAR, IT_FORM_BTREE}) {
    Shaped s;
    Shape(s, form);
    TABH *t = s.t;
    ASSERT_EQ(form, itKeyForm(&t->primKey));
    ASSERT_EQ(s.order, Stamps(t)) << form;
    for (uint32_t n = 1; n <= t->fill; n++) {
      int64_t p = yx_tGetPhysLineNr(t, n);
      // In every form the two logical-to-physical functions agree, the physical-to-logical one
      // inverts them, and each address path leads to the same line.
      ASSERT_EQ(p, yx_tLogToPhysLineNr(t, &t->primKey, n));
      ASSERT_EQ((int64_t)n, yx_tPhysToLogLineNr(t, (uint32_t)p)) << form << " " << n;
      ASSERT_EQ(yx_tget(t, n), yx_tLineAddr(t, (uint32_t)p));
      ASSERT_EQ(yx_tget(t, n), yx_tgetPhysNoShareCheck(t, p));
    }
    EXPECT_EQ(-1, yx_tLogToPhysLineNr(t, &t->primKey, 0));
    EXPECT_EQ(-1, yx_tLogToPhysLineNr(t, &t->primKey, t->fill + 1));
    EXPECT_EQ(yx_tget(t, t->fill), yx_tgetLastNoShareCheck(t, &t->primKey));
    // With the identity form every allocated line beyond fill is free; otherwise only the two
    // numbers freed by the last deletion, since the first freed one was reused.
    uint32_t freeNumbers = form == IT_FORM_NONE ? t->body->allocated - t->fill : 2;
    EXPECT_EQ(freeNumbers, yx_tFreeListCnt(t, &t->primKey)) << form;
  }
  // The hashed form: logical numbers through the order array.
  Tab h(8, 0);
  FreshKind(h, IT_KIND_HASHED);
  AppendStamped(h, 10);
  yx_tdelPhysNoHashUpd(h, 3);
  ASSERT_EQ(IT_FORM_HASH, itKeyForm(&h->primKey));
  // After physical 3 goes, the order array skips it: logical 3 stays on physical 2, logical 4 is
  // physical 4, and physical 3 has no logical number.
  EXPECT_EQ(2, yx_tLogToPhysLineNr(h, &h->primKey, 3));
  EXPECT_EQ(4, yx_tLogToPhysLineNr(h, &h->primKey, 4));
  EXPECT_EQ(4, yx_tPhysToLogLineNr(h, 4));
  EXPECT_EQ(-1, yx_tPhysToLogLineNr(h, 3));
  EXPECT_EQ(1u, yx_tFreeListCnt(h, &h->primKey));
  EXPECT_EQ(yx_tgetPhysNoShareCheck(h, 9), yx_tgetLastNoShareCheck(h, &h->primKey));
  // Empty tables and null headers.
  Tab e(8, 0);
  // An empty table or null header gives -1, 0 or null instead of raising.
  EXPECT_EQ(-1, yx_tPhysToLogLineNr(e, 0));
  EXPECT_EQ(-1, yx_tGetPhysLineNr(nullptr, 1));
  EXPECT_EQ(0u, yx_tFreeListCnt(e, nullptr));
  EXPECT_EQ(nullptr, yx_tgetLastNoShareCheck(e, nullptr));
}

TEST(TableKeys, UnknownFormsAndKindsRaise) {
  Tab t(8, 0);
  AppendStamped(t, 5);
  itKeySetForm(&t->primKey, IT_FORM_HASH);
  // A standard key forced into the hash form is refused at insertion with the single variable "3".
  RaiseReport r = RunRaising([&] { yx_tInsIntoTabKey(t, &t->primKey, 2, 1, false); });
  EXPECT_EQ("RUNT_ILLEGAL_SWITCH", r.error_id);
  EXPECT_EQ("yx_tAdaptIndexForInsDelOp", r.function);
  EXPECT_EQ((std::vector<std::string>{"3"}), FirstVars(r, 1));
  // Form and kind are set back each time before the table is released.
  itKeySetForm(&t->primKey, IT_FORM_NONE);

  itKeySetKind(&t->primKey, 0);
  r = RunRaising([&] { yx_tnewNoIdxUpd(t, 2); });
  EXPECT_EQ("RUNT_ILLEGAL_SWITCH", r.error_id);
  EXPECT_EQ("yx_tnewNoIdxUpd", r.function);
  EXPECT_EQ((std::vector<std::string>{"0"}), FirstVars(r, 1));
  itKeySetKind(&t->primKey, IT_KIND_STANDARD);
}

TEST(TableKeys, InsertingAGivenPhysicalNumber) {
  Tab t(4, 0);
  AppendStamped(t, 4);
  // The body gets room for two more lines so that the given physical numbers exist.
  tsvAppendBody(t, 2, true);
  // At the end with the next number: the identity order goes on.
  yx_tInsValIntoTabKey(t, &t->primKey, 5, 4);
  EXPECT_EQ(IT_FORM_NONE, itKeyForm(&t->primKey));
  EXPECT_EQ(5u, t->primKey.count);
  // Anywhere else the key gets an index holding the number there.
  yx_tInsValIntoTabKey(t, &t->primKey, 1, 5);
  ASSERT_EQ(IT_FORM_LINEAR, itKeyForm(&t->primKey));
  auto *x = static_cast<LN_INDEX *>(t->primKey.index);
  EXPECT_EQ((V{5, 0, 1, 2, 3, 4}), V(x->array, x->array + x->count));
  t->fill = 6;
  EXPECT_EQ(1, yx_tPhysToLogLineNr(t, 5));
}

TEST(TableKeys, OccupancyFollowsTheFirstFilling) {
  Tab t(100, 0);
  EXPECT_EQ(4, t->occu);
  // Before any line is addressable, 1000 lines make the first page 104 as in the case table above,
  // and yx_SetMaxOccu raises it to a full 128.
  yx_tAdaptTabhOccu(t, 1000);
  EXPECT_EQ(104, t->occu);
  yx_SetMaxOccu(t);
  EXPECT_EQ(128, t->occu);
  AppendStamped(t, 1);
  // Once lines are addressable the first page stays as it is.
  yx_tAdaptTabhOccu(t, 10);
  EXPECT_EQ(128, t->occu);
  // Emptying for a copy releases the body and reports the whole table.
  yx_TabhRfcSet(t, 1);
  // Logging is switched on before the call, and the table can be appended to again afterwards.
  yx_tRefreshFlatNoCheckForCopy(t, 0, 1);
  EXPECT_EQ(nullptr, t->body);
  EXPECT_EQ(0u, t->fill);
  AppendStamped(t, 3);
  EXPECT_TRUE(Stamped(yx_tget(t, 3), 100, 2));
}

TEST(TableKeys, ClearingASecondaryKeyMarksItStale) {
  Tab t(8, 0);
  AppendStamped(t, 3);
  TSV_SECKEYS admin{};
  admin.count = 2;
  t->secKeys = &admin;
  ItKey key{};
  // A secondary key is built by hand on the table's two-slot stack admin; the table is pointed
  // back at null afterwards for that reason.
  key.kind = (uint8_t)((IT_KIND_STANDARD << 2) | (2 << 5) | IT_FORM_NONE);
  key.number = 2 << 3;
  key.slot = 1;
  key.count = 3;
  yx_tInitIndex(t, &key);
  EXPECT_EQ(IT_FORM_LINEAR, itKeyForm(&key));
  yx_tFreeIndex(t, &key);
  EXPECT_EQ(nullptr, key.index);
  EXPECT_EQ(0u, key.count);
  EXPECT_TRUE(key.flags & IT_FLAG_STALE);
  // Freeing the index marks the key's admin slot 1 with all bits set and leaves slot 0 untouched.
  EXPECT_EQ(~(uint64_t)0, admin.slots[1]);
  EXPECT_EQ(0u, admin.slots[0]);
  t->secKeys = nullptr;
}

// ---- line operations

struct Entry {
  int type;
  int64_t a, b;
  bool operator==(const Entry &o) const { return type == o.type && a == o.a && b == o.b; }
};
// Global so the plain-function hook can append to it.
std::vector<Entry> entries;
void *lastContext;
// The delta hook: each call records its type and two numbers, and keeps the context it was given.
void Record(void *context, int type, int64_t a, int64_t b) {
  lastContext = context;
  entries.push_back({type, a, b});
}

std::ostream &operator<<(std::ostream &os, const Entry &e) { return os << "(" << e.type << "," << e.a << "," << e.b << ")"; }

// Installs Record as the delta hook for each test and removes it after, so other tests run without
// logging.
class TableLog : public ::testing::Test {
protected:
  void SetUp() override {
    entries.clear();
    yx_TsvDeltaHook(Record);
  }
  void TearDown() override { yx_TsvDeltaHook(nullptr); }
};

TEST_F(TableLog, ChangesAreReportedByType) {
  Tab t(4, 0);
  // Logging starts only with yx_TabhRfcSet(t, 1); DeletingClipsAtTheEnd, without it, records
  // nothing.
  yx_TabhRfcSet(t, 1);
  EXPECT_EQ(1, yx_TabhRfc(t));
  uint32_t n = 0;
  void *line = yx_tnew(t, &n);
  EXPECT_EQ(1u, n);
  EXPECT_EQ(yx_tLineAddr(t, 0), line);
  // An append reports type 4 with the logical number 1 and b = 1, the physical number plus one as
  // the type 7 entries below show.
  EXPECT_EQ((std::vector<Entry>{{4, 1, 1}}), entries);
  EXPECT_EQ(yx_TabhExt2(t)->logContext, lastContext);
  AppendStamped(t, 2);
  struct Case {
    uint32_t fill, n, count;
    std::vector<Entry> want;
  } deletes[] = {
      {3, 2, 2, {{10, 0, 0}}},
      {3, 2, 1, {{5, 2, 0}}},
      {1, 1, 1, {{10, 0, 0}}},
  };
  // Deleting one line of three reports type 5 with its number; deleting two lines, or the only
  // line, reports type 10 for the whole table.
  for (const Case &c : deletes) {
    Tab d(4, 0);
    AppendStamped(d, c.fill);
    yx_TabhRfcSet(d, 1);
    entries.clear();
    EXPECT_EQ(c.n, yx_tdel(d, c.n, c.count));
    EXPECT_EQ(c.want, entries) << c.fill << "/" << c.n << "/" << c.count;
    entries.clear();
  }
  entries.clear();
  yx_tinsnew_legacy(t, 2, 1);
  yx_tinsnew_legacy(t, 2, 3);
  // One line inserted at 2 in a table of three takes physical 3, so b is 4; three lines at once
  // report type 10.
  EXPECT_EQ((std::vector<Entry>{{6, 2, 4}, {10, 0, 0}}), entries);
  entries.clear();
  char buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(2u, yx_tmod(t, 2, buf));
  EXPECT_EQ(0, memcmp(buf, yx_tget(t, 2), 4));
  // yx_tmod logs type 7 even when the line is written from itself, and a number past the end
  // returns 0 with no entry.
  EXPECT_EQ(2u, yx_tmod(t, 2, yx_tget(t, 2)));
  EXPECT_EQ(0u, yx_tmod(t, 99, buf));
  EXPECT_EQ(3u, yx_tupd(t, 3));
  EXPECT_EQ(0u, yx_tupd(t, 99));
  int64_t p3 = yx_tGetPhysLineNr(t, 3);
  EXPECT_EQ((std::vector<Entry>{{7, 2, yx_tGetPhysLineNr(t, 2) + 1}, {7, 2, yx_tGetPhysLineNr(t, 2) + 1},
                                {7, 3, p3 + 1}}),
            entries);
  entries.clear();
  // A physical update of a table with an index cannot be told line by line.
  yx_tgetPhysUpdNoShareCheck(t, 0);
  EXPECT_EQ((std::vector<Entry>{{10, 0, 0}}), entries);
  entries.clear();
  yx_tFreeFlat(t);
  // Freeing the table reports type 8 and then type 10.
  EXPECT_EQ((std::vector<Entry>{{8, 0, 0}, {10, 0, 0}}), entries);
  // With logging on the extensions stay for the logging context.
  EXPECT_NE(nullptr, yx_TabhExt2(t));
  entries.clear();
  yx_TabhExt2(t)->logContext[0] = 77;
  yx_tdiscard(t);
  ASSERT_EQ(3u, entries.size());
  // yx_tdiscard reports three entries, the third of type 9, and removes the first extension.
  EXPECT_EQ(9, entries[2].type);
  EXPECT_EQ(nullptr, yx_TabhExt1(t));
}

TEST_F(TableLog, DeletingClipsAtTheEnd) {
  Tab t(4, 0);
  AppendStamped(t, 5);
  EXPECT_EQ(2u, yx_tdel(t, 2, 100));
  EXPECT_EQ(1u, t->fill);
  EXPECT_TRUE(Stamped(yx_tget(t, 1), 4, 0));
  // Start 0, a start past fill and count 0 delete nothing and return 0.
  EXPECT_EQ(0u, yx_tdel(t, 0, 1));
  EXPECT_EQ(0u, yx_tdel(t, 2, 1));
  EXPECT_EQ(0u, yx_tdel(t, 1, 0));
  EXPECT_EQ(1u, t->fill);
  EXPECT_EQ(1u, yx_tdel(t, 1, 1));
  // Deleting the last line clears the non-empty flag, and yx_tget(t, 1) then gives null.
  EXPECT_EQ(0, t->stateFlags & TABH_STATE_NONEMPTY);
  EXPECT_EQ(nullptr, yx_tget(t, 1));
  EXPECT_TRUE(entries.empty());
}

// Replays recorded entries into a second table; the contents of new and
// updated lines travel beside the entries.
TEST_F(TableLog, ReplayRebuildsAnEqualTable) {
  Tab t(12, 0);
  yx_TabhRfcSet(t, 1);
  std::vector<std::pair<Entry, uint32_t>> recorded;
  // A fixed seed keeps the sequence of operations the same on every run.
  std::mt19937 rng(77);
  uint32_t stamp = 0;
  for (int step = 0; step < 3000; step++) {
    entries.clear();
    uint32_t op = rng() % 10, fill = t->fill;
    void *line = nullptr;
    // Appends, inserts, deletes and update reads each produce exactly one entry; with one line a
    // delete turns into an update read.
    if (fill == 0 || op < 4) line = yx_tnew(t, nullptr);
    else if (op < 6) line = yx_tinsnew_legacy(t, rng() % (fill + 1) + 1, 1);
    // (Deleting the only line reports the whole table: not replayable.)
    else if (op < 8 && fill > 1) yx_tdel(t, rng() % fill + 1, 1);
    else line = yx_tgetupd(t, rng() % fill + 1);
    if (line != nullptr) Stamp(line, 12, ++stamp);
    ASSERT_EQ(1u, entries.size());
    recorded.push_back({entries[0], line != nullptr ? stamp : 0});
  }
  Tab copy(12, 0);
  for (auto &[e, s] : recorded) {
    void *line = nullptr;
    // yx_tplayback applies the entry's type and logical number to the copy and hands back the new
    // or updated line for its stamp.
    ASSERT_EQ(0, yx_tplayback(copy, e.type, (uint32_t)e.a, &line));
    if (s != 0) {
      ASSERT_NE(nullptr, line);
      Stamp(line, 12, s);
    }
    // The physical line of a new or updated line can be found again.
    if (e.type == 4 || e.type == 6 || e.type == 7) {
      void *at = nullptr;
      // yx_tlogline finds the source's line again from b.
      ASSERT_EQ(0, yx_tlogline(t, e.type, e.b, &at));
      ASSERT_NE(nullptr, at);
    }
  }
  EXPECT_EQ(Stamps(t), Stamps(copy));
  EXPECT_EQ(-1, yx_tplayback(copy, 5, 0, nullptr));
  void *none = &none;
  EXPECT_EQ(-1, yx_tlogline(t, 7, 0, &none));
  EXPECT_EQ(1, yx_tlogline(t, 7, t->body->allocated + 1, &none));
}

TEST(TableLines, EmptyingKeepsTheFirstPages) {
  // Created without size: the first growing page stays too.
  Tab t(100, 0);
  ASSERT_EQ(4, t->occu);
  AppendStamped(t, 50);
  yx_tdel(t, 5, 1); // an index that emptying must free
  ASSERT_NE(nullptr, t->primKey.index);
  StorStats before = StorStats::Now();
  // A table created without size and emptied keeps its first page of 4 lines (400 bytes) and its
  // first growing page of 8 (800), 12 lines in all, and frees the index and the other pages.
  ASSERT_NE(nullptr, yx_tRefreshFlat(t));
  EXPECT_EQ(0u, t->fill);
  EXPECT_EQ(nullptr, t->primKey.index);
  EXPECT_EQ(IT_FORM_NONE, itKeyForm(&t->primKey));
  std::vector<Page> pages = Pages(t);
  ASSERT_EQ(2u, pages.size());
  EXPECT_EQ(400u, pages[0].bytes);
  EXPECT_EQ(800u, pages[1].bytes);
  EXPECT_EQ(12u, t->body->allocated);
  EXPECT_LT(StorStats::Now().blocks, before.blocks);
  AppendStamped(t, 60);
  for (uint32_t n = 1; n <= 60; n++) ASSERT_TRUE(Stamped(yx_tget(t, n), 100, n - 1));
  // Created with a size: the first page only.
  Tab s(100, 10);
  AppendStamped(s, 50);
  // Created with a size, it keeps only its first page of 10 lines and drops the page directory.
  yx_tRefreshFlat(s);
  EXPECT_EQ(1u, Pages(s).size());
  EXPECT_EQ(nullptr, s->body->pageAdmin);
  EXPECT_EQ(10u, s->body->allocated);
  AppendStamped(s, 30);
  EXPECT_EQ(30u, s->fill);
}

TEST(TableLines, SharedBodyStaysWithItsOtherHolder) {
  StorStats before = StorStats::Now();
  {
    Tab a(8, 0);
    AppendStamped(a, 20);
    // b copies a's header, and the counts set by hand make the body look held by both.
    TABH b = a.h;
    a->body->sharers = 1;
    a->body->refs = 2;
    // Emptying one holder detaches it; the other keeps the lines.
    EXPECT_EQ(nullptr, yx_tRefreshFlat(&b));
    EXPECT_EQ(nullptr, b.body);
    EXPECT_EQ(0u, a->body->sharers);
    EXPECT_EQ(1u, a->body->refs);
    EXPECT_TRUE(Stamped(yx_tget(a, 20), 8, 19));
    AppendStamped(&b, 3);
    EXPECT_EQ(3u, b.fill);
    yx_tFreeFlat(&b);
    // Freeing a sharing holder leaves the body too.
    TABH c = a.h;
    a->body->sharers = 1;
    a->body->refs = 2;
    yx_tFreeFlat(&c);
    EXPECT_EQ(nullptr, c.body);
    EXPECT_TRUE(Stamped(yx_tget(a, 1), 8, 0));
  }
  // Every block made in the block above is freed by its end.
  EXPECT_EQ(before.blocks, StorStats::Now().blocks);
}

TEST(TableLines, PositionOperationsOnHashedTablesRaise) {
  Tab t(8, 0);
  FreshKind(t, IT_KIND_HASHED);
  AppendStamped(t, 3);
  struct Case {
    const char *function;
    std::function<void()> call;
  } cases[] = {
      {"yx_tget", [&] { yx_tget(t, 1); }},
      {"yx_tgetReadOnly", [&] { yx_tgetReadOnly(t, 1); }},
      {"yx_tgetupd", [&] { yx_tgetupd(t, 1); }},
      {"yx_tupd", [&] { yx_tupd(t, 1); }},
      {"yx_tdelByPrefKey", [&] { yx_tdel(t, 1, 1); }},
      {"tsvInsert", [&] { yx_tinsnew_legacy(t, 1, 1); }},
  };
  // On a hashed key every position operation raises, yx_tdel under yx_tdelByPrefKey and insertion
  // under tsvInsert, and the fill stays 3.
  for (const Case &c : cases) {
    RaiseReport r = RunRaising(c.call);
    EXPECT_TRUE(r.thread_ended);
    EXPECT_EQ("TABLE_INVALID_OPERATION", r.error_id) << c.function;
    EXPECT_EQ(c.function, r.function);
  }
  EXPECT_EQ(3u, t->fill);
  // Appending and deleting the last line go through the hash index.
  yx_tdelLastNoIdxUpd(t);
  EXPECT_EQ(2u, t->fill);
  EXPECT_EQ(2u, static_cast<HASH_DESCR *>(t->primKey.index)->used);
  // The 4 appended lines start at physical 2, right after the two that remain, and the fill
  // reaches 6.
  ItLineW w = yx_tnewNoIdxUpd_0(t, 4);
  EXPECT_EQ(2u, w.phys);
  EXPECT_EQ(6u, t->fill);
}

TEST(TableLines, TableSharingSwitches) {
  EXPECT_EQ(0, yxSet_table_sharing());
  const std::pair<const char *, int> cases[] = {{"on", 0}, {"off", 0}, {"ON", -1}, {"", -1}, {nullptr, -1}};
  // Only lowercase "on" and "off" are accepted; "ON", the empty text and null return -1.
  for (auto [value, rc] : cases) EXPECT_EQ(rc, yxTest_table_sharing(nullptr, value)) << (value ? value : "null");
}

TEST(TableLines, AccessorsAndNullHeaders) {
  Tab t(16, 0);
  // A new table has id 0xFFFFFFFF and status -1, and null headers or negative physical numbers
  // give 0 or null.
  EXPECT_EQ(0xFFFFFFFFu, yx_TabhId(t));
  EXPECT_EQ(-1, t->status);
  EXPECT_EQ(16u, yx_TabhLengR(t));
  EXPECT_EQ(0u, yx_TabhFill(nullptr));
  EXPECT_EQ(nullptr, yx_TabhExt2(nullptr));
  EXPECT_EQ(nullptr, yx_tget(nullptr, 1));
  EXPECT_EQ(nullptr, yx_tgetPhys(nullptr, 0));
  EXPECT_EQ(nullptr, yx_tgetPhys(t, -1));
  EXPECT_EQ(0, yx_tCheckTabh());
  // The second extension points back at the header and can also be reached through the first.
  TSV_EXT2 *e2 = yx_TabhExt2Create(t);
  EXPECT_EQ(&t.h, e2->tabh);
  EXPECT_EQ(e2, yx_TabhExt2(t));
  EXPECT_EQ(e2, yx_TabhExt1(t)->ext2);
  RaiseReport r = RunRaising([] {
    TABH z;
    yx_tInitFlat(&z, 0, 0);
  });
  EXPECT_EQ("TSV_TNEW_ENTRY_ZERO_LENGTH", r.error_id);
  EXPECT_EQ("InitFlatBase", r.function);
  // yx_tCreate's header comes from the storage module, so after yx_tFreeFlat releases the body the
  // header itself is freed with rstg_free.
  TABH *c = yx_tCreate(8, 0);
  ASSERT_NE(nullptr, c);
  AppendStamped(c, 3);
  yx_tFreeFlat(c);
  rstg_free(0, c, RSTG_FREE_ONE, 0);
}

} // namespace
