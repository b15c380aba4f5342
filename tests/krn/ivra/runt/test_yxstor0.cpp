// Storage of the table runtime: blocks, guard bytes, counters, bulk freeing,
// the allocation hook, and the byte and text functions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/ivra/runt/yxstor0.h"
#include "raise_probe.h"
#include "stor_probe.h"

namespace {

unsigned char *bytes(void *p) { return static_cast<unsigned char *>(p); }
// Formats with %p, the form in which the raise texts show block addresses.
std::string hex_address(const void *p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// What the storage module does without a hook, for hooks that watch it.
void *standard_alloc(void *p, size_t n) {
  if (p == nullptr) return malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  return realloc(p, n);
}

TEST(Storage, SizeZeroGivesNullAndCountsNothing) {
  StorStats before = StorStats::Now();
  // Size 0 returns null and leaves both counters as they were.
  EXPECT_EQ(rstg_get(4, 1, 0, 0, 0), nullptr);
  StorStats after = StorStats::Now();
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
}

TEST(Storage, GetFillsGuardsAndCountsThenResizeAndFree) {
  StorStats s0 = StorStats::Now();
  // A 10-byte block in area 4 with tag 1 and fill byte 0: its bytes are zero, a guard byte 0xFF
  // follows them, and a header just before the data holds the magic, area, tag and end pointer,
  // with the data 16-byte aligned.
  void *p = rstg_get(4, 1, 0, 10, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(yx_MemSpn(p, 10, 0), 10u);
  EXPECT_EQ(bytes(p)[10], 0xFF);
  const RSTG_HDR *h = static_cast<const RSTG_HDR *>(p) - 1;
  EXPECT_EQ(h->magic, 0x49565241u);
  EXPECT_EQ(h->area, 4);
  EXPECT_EQ(h->tag, 1);
  EXPECT_EQ(h->end, bytes(p) + 10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  StorStats s1 = StorStats::Now();
  EXPECT_EQ(s1.blocks, s0.blocks + 1);
  EXPECT_EQ(s1.bytes, s0.bytes + 10);

  memset(p, 'a', 10);
  // Growing to 20 keeps the ten 'a' bytes, fills the ten new ones with 7 and moves the guard to
  // index 20; the block count stays, the byte count rises by 10.
  p = rstg_realloc(0, p, 0, 20, 7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(yx_MemSpn(p, 10, 'a'), 10u);
  EXPECT_EQ(yx_MemSpn(bytes(p) + 10, 10, 7), 10u);
  EXPECT_EQ(bytes(p)[20], 0xFF);
  StorStats s2 = StorStats::Now();
  EXPECT_EQ(s2.blocks, s1.blocks);
  EXPECT_EQ(s2.bytes, s1.bytes + 10);

  // Shrinking from 20 to 5 lowers the byte count by 15 and puts the guard at index 5.
  p = rstg_realloc(0, p, 0, 5, 7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytes(p)[5], 0xFF);
  StorStats s3 = StorStats::Now();
  EXPECT_EQ(s3.bytes + 15, s2.bytes);
  EXPECT_EQ(s3.max_bytes, s2.max_bytes); // the maximum stays
  EXPECT_EQ(rstg_defect(), 0);

  // With a pointer, tag 254 frees just that block, and the call returns null.
  EXPECT_EQ(rstg_free(4, p, 254, 0), nullptr);
  StorStats s4 = StorStats::Now();
  EXPECT_EQ(s4.blocks, s0.blocks);
  EXPECT_EQ(s4.bytes, s0.bytes);
  // The maxima are at least the peak this test reached: one more block and 20 more bytes.
  EXPECT_GE(s4.max_blocks, s0.blocks + 1);
  EXPECT_GE(s4.max_bytes, s0.bytes + 20);
}

TEST(Storage, FillByte222LeavesTheBytesAsAllocated) {
  // Through the hook the allocator's bytes are known.
  static RSTG_ALLOC_F hook = [](void *p, size_t n) -> void * {
    void *q = standard_alloc(p, n);
    if (p == nullptr && q != nullptr) memset(q, 0x5A, n);
    return q;
  };
  rstg_set_alloc_f(hook);
  void *p = rstg_get(4, 1, 0, 8, 222);
  // The hook is removed right after the allocation; the free then goes through the standard
  // functions, which match the malloc the hook used.
  rstg_set_alloc_f(nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(yx_MemSpn(p, 8, 0x5A), 8u);
  rstg_free(4, p, 254, 0);
}

TEST(Storage, MaximaFollowTheCounters) {
  StorStats s0 = StorStats::Now();
  std::vector<void *> blocks;
  // Five 100-byte blocks raise the maxima by at least 5 blocks and 500 bytes, and the maxima stay
  // put after the blocks are freed.
  for (int i = 0; i < 5; i++) blocks.push_back(rstg_get(4, 1, 0, 100, 0));
  StorStats s1 = StorStats::Now();
  EXPECT_GE(s1.max_blocks, s0.blocks + 5);
  EXPECT_GE(s1.max_bytes, s0.bytes + 500);
  EXPECT_GE(s1.max_blocks, s1.blocks);
  for (void *p : blocks) rstg_free(4, p, 254, 0);
  StorStats s2 = StorStats::Now();
  EXPECT_EQ(s2.max_blocks, s1.max_blocks);
  EXPECT_EQ(s2.max_bytes, s1.max_bytes);
  uint64_t only_blocks = 99;
  // Null asks for a counter to be skipped; only the block count is written over the 99.
  EXPECT_EQ(rstg_get_stats(&only_blocks, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(only_blocks, s2.blocks);
}

TEST(Storage, SecondFreeAndForeignAddressesRaiseWithoutTouchingTheMemory) {
  void *p = rstg_get(4, 1, 0, 32, 0);
  rstg_free(4, p, 254, 0);
  StorStats before = StorStats::Now();
  // The header of a freed block is not read: under AddressSanitizer any read
  // of it would stop the program.
  RaiseReport r = RunRaising([&] { rstg_free(4, p, 254, 0); });
  EXPECT_TRUE(r.thread_ended);
  EXPECT_EQ(r.function, "rstg_free");
  EXPECT_EQ(r.error_id, "RSTG_FREE_ILLEGAL_ADDRESS");
  EXPECT_EQ(FirstVars(r, 3),
            (std::vector<std::string>{hex_address(static_cast<RSTG_HDR *>(p) - 1), "0l", "65535"}));

  static long foreign[16];
  // The unary plus turns each captureless lambda into a function pointer so both fit in one list;
  // yx_resize rejects a foreign address under rstg_realloc's name.
  for (auto call : {+[](void *q) { rstg_realloc(0, q, 0, 8, 0); }, +[](void *q) { yx_resize(q, 0, 0, "t", 8, 0); }}) {
    r = RunRaising([&] { call(&foreign[8]); });
    EXPECT_EQ(r.function, "rstg_realloc");
    EXPECT_EQ(r.error_id, "RSTG_REALLOC_ILLEGAL_ADDRESS");
    EXPECT_EQ(FirstVars(r, 3), (std::vector<std::string>{hex_address(reinterpret_cast<RSTG_HDR *>(&foreign[8]) - 1),
                                                          "0l", "65535"}));
  }
  // A null pointer with tag 254 is an illegal address too.
  r = RunRaising([&] { rstg_free(4, nullptr, 254, 0); });
  EXPECT_EQ(r.error_id, "RSTG_FREE_ILLEGAL_ADDRESS");
  StorStats after = StorStats::Now();
  // No failed free or resize changed the counters.
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
  // The lock was given back before the thread ended.
  void *q = rstg_get(4, 1, 0, 4, 0);
  EXPECT_NE(q, nullptr);
  rstg_free(4, q, 254, 0);
}

TEST(Storage, DamagedGuardIsFoundByDefectFreeResizeAndBulkFree) {
  void *ok = rstg_get(4, 1, 0, 8, 0);
  void *p = rstg_get(4, 1, 0, 10, 0);
  EXPECT_EQ(rstg_defect(), 0);
  // Overwriting the guard byte at index 10 is enough for rstg_defect to go from 0 to -1.
  bytes(p)[10] = 0x00;
  EXPECT_EQ(rstg_defect(), -1);
  std::string header = hex_address(static_cast<RSTG_HDR *>(p) - 1);

  // A bulk free (null pointer, tag 255) raises in delst; the magic is intact, 1230393921 being
  // 0x49565241 in decimal, and the guard shows the 0 written over it.
  RaiseReport r = RunRaising([] { rstg_free(4, nullptr, 255, 0); });
  EXPECT_EQ(r.function, "delst");
  EXPECT_EQ(r.error_id, "RSTG_FREE_DESTROYED");
  EXPECT_EQ(FirstVars(r, 3), (std::vector<std::string>{header, "1230393921l", "0"}));
  // The walk stopped at the damaged (newest) block: the older one lives on.
  EXPECT_EQ(static_cast<RSTG_HDR *>(ok)[-1].magic, 0x49565241u);

  // Freeing or resizing the damaged block by pointer refuses it as an illegal address, with the
  // same three texts.
  r = RunRaising([&] { rstg_free(4, p, 254, 0); });
  EXPECT_EQ(r.error_id, "RSTG_FREE_ILLEGAL_ADDRESS");
  EXPECT_EQ(FirstVars(r, 3), (std::vector<std::string>{header, "1230393921l", "0"}));
  r = RunRaising([&] { rstg_realloc(0, p, 0, 30, 0); });
  EXPECT_EQ(r.error_id, "RSTG_REALLOC_ILLEGAL_ADDRESS");

  // A damaged magic reports 65535 for the guard.
  bytes(p)[10] = 0xFF;
  // With the guard restored but the magic changed, the report shows 305419896, which is 0x12345678
  // in decimal.
  static_cast<RSTG_HDR *>(p)[-1].magic = 0x12345678;
  EXPECT_EQ(rstg_defect(), -1);
  r = RunRaising([&] { rstg_free(4, p, 254, 0); });
  EXPECT_EQ(FirstVars(r, 3), (std::vector<std::string>{header, "305419896l", "65535"}));

  // Restoring the magic makes the block sound again, so both blocks can be freed normally.
  static_cast<RSTG_HDR *>(p)[-1].magic = 0x49565241;
  EXPECT_EQ(rstg_defect(), 0);
  rstg_free(4, p, 254, 0);
  rstg_free(4, ok, 254, 0);
}

TEST(Storage, BulkFreeByTagAndArea) {
  StorStats s0 = StorStats::Now();
  void *resized = yx_resize(nullptr, 0, 0, "t", 16, 0);      // area 4, tag 248
  void *tagged = rstg_get(4, 9, 0, 16, 0);                    // area 4, tag 9
  void *other_area = rstg_get(8, 248, 0, 16, 0);              // area 8, tag 248
  // The area is a bit mask, so 12 = 4 | 8 places the block in both areas.
  void *both_areas = rstg_get(12, 248, 0, 16, 0);             // areas 4 and 8
  ASSERT_TRUE(resized && tagged && other_area && both_areas);
  EXPECT_EQ(static_cast<RSTG_HDR *>(resized)[-1].tag, 248);
  EXPECT_EQ(static_cast<RSTG_HDR *>(resized)[-1].area, 4);
  EXPECT_EQ(StorStats::Now().blocks, s0.blocks + 4);

  // This frees resized and both_areas, the two tag-248 blocks that have bit 4 in their area, and
  // leaves tagged and other_area alone.
  rstg_free(4, nullptr, 248, 0); // tag 248 sharing area bit 4
  EXPECT_EQ(StorStats::Now().blocks, s0.blocks + 2);
  EXPECT_EQ(rstg_defect(), 0);
  EXPECT_EQ(static_cast<RSTG_HDR *>(tagged)[-1].magic, 0x49565241u);
  EXPECT_EQ(static_cast<RSTG_HDR *>(other_area)[-1].magic, 0x49565241u);

  // Tag 255 frees every tag, here the tag-9 block left in area 4; area 8 still holds other_area
  // until the next call.
  yx_storfree(nullptr, 255); // every tag of area 4
  EXPECT_EQ(StorStats::Now().blocks, s0.blocks + 1);
  rstg_free(8, nullptr, 255, 0);
  StorStats s1 = StorStats::Now();
  EXPECT_EQ(s1.blocks, s0.blocks);
  EXPECT_EQ(s1.bytes, s0.bytes);
}

TEST(Storage, AllocationHookSeesGetResizeAndFree) {
  struct Call {
    bool had_pointer;
    size_t size;
  };
  // Static so the captureless lambda can reach it without a capture.
  static std::vector<Call> calls;
  static RSTG_ALLOC_F hook = [](void *p, size_t n) -> void * {
    calls.push_back({p != nullptr, n});
    return standard_alloc(p, n);
  };
  calls.clear();
  rstg_set_alloc_f(hook);
  void *p = rstg_get(4, 1, 0, 10, 0);
  p = rstg_realloc(0, p, 0, 100, 0);
  rstg_free(4, p, 254, 0);
  rstg_set_alloc_f(nullptr);
  ASSERT_EQ(calls.size(), 3u);
  // Each request adds the header and one guard byte: 10 bytes ask for 10 + sizeof(RSTG_HDR) + 1.
  const size_t overhead = sizeof(RSTG_HDR) + 1;
  EXPECT_FALSE(calls[0].had_pointer);
  EXPECT_EQ(calls[0].size, 10 + overhead);
  EXPECT_TRUE(calls[1].had_pointer);
  EXPECT_EQ(calls[1].size, 100 + overhead);
  EXPECT_TRUE(calls[2].had_pointer);
  EXPECT_EQ(calls[2].size, 0u);
  // Without the hook the standard functions serve again.
  void *q = rstg_get(4, 1, 0, 10, 0);
  rstg_free(4, q, 254, 0);
  EXPECT_EQ(calls.size(), 3u);
}

TEST(Storage, FailedAllocationsReturnNullAndKeepTheBlock) {
  static bool fail = false;
  static RSTG_ALLOC_F hook = [](void *p, size_t n) -> void * {
    // The hook fails only for non-zero sizes, so frees still work while failing is set.
    return fail && n != 0 ? nullptr : standard_alloc(p, n);
  };
  rstg_set_alloc_f(hook);
  void *p = rstg_get(4, 1, 0, 10, 3);
  StorStats s0 = StorStats::Now();
  fail = true;
  EXPECT_EQ(rstg_get(4, 1, 0, 10, 0), nullptr);
  // A failed resize returns null and leaves the old block with its bytes of 3 and its guard, and
  // the counters unchanged.
  EXPECT_EQ(rstg_realloc(0, p, 0, 1000, 0), nullptr);
  fail = false;
  StorStats s1 = StorStats::Now();
  EXPECT_EQ(s1.blocks, s0.blocks);
  EXPECT_EQ(s1.bytes, s0.bytes);
  EXPECT_EQ(yx_MemSpn(p, 10, 3), 10u);
  EXPECT_EQ(rstg_defect(), 0);
  rstg_free(4, p, 254, 0);
  rstg_set_alloc_f(nullptr);
}

TEST(Storage, TooLargeSizesRaise) {
  // 4294967255 is 2^32 - 41, too large for rstg_get; rstg_realloc refuses 2^33 under the same
  // error id.
  RaiseReport r = RunRaising([] { rstg_get(4, 1, 0, 4294967255ULL, 0); });
  EXPECT_EQ(r.function, "rstg_get");
  EXPECT_EQ(r.error_id, "RSTG_GET_TOO_MUCH");
  EXPECT_EQ(FirstVars(r, 1), std::vector<std::string>{"4294967255"});
  void *p = rstg_get(4, 1, 0, 1, 0);
  r = RunRaising([&] { rstg_realloc(0, p, 0, 1ULL << 33, 0); });
  EXPECT_EQ(r.function, "rstg_realloc");
  EXPECT_EQ(r.error_id, "RSTG_GET_TOO_MUCH");
  rstg_free(4, p, 254, 0);
}

TEST(Storage, ResizeMemsetFillsOnlyTheNewBytes) {
  // Only bytes beyond the old size take the fill: 4 'x', then growing from 4 to 9 adds five 'y'
  // after "axxx", and shrinking to 2 keeps "ax" with the guard 0xFF at index 2.
  auto *p = static_cast<unsigned char *>(yx_resize_memset(0, nullptr, 0, 4, 'x', "t"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(yx_MemSpn(p, 4, 'x'), 4u);
  p[0] = 'a';
  p = static_cast<unsigned char *>(yx_resize_memset(0, p, 4, 9, 'y', "t"));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 9), "axxxyyyyy");
  p = static_cast<unsigned char *>(yx_resize_memset(0, p, 9, 2, 'z', "t"));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 2), "ax");
  EXPECT_EQ(p[2], 0xFF);
  yx_storfree(p, 254);
  void *b = yx_GetBuffer(64);
  EXPECT_NE(b, nullptr);
  yx_FreeBuffer(b);
  EXPECT_EQ(db_get_table_buffer_size_mb(), 20);
}

TEST(ByteFunctions, SizesCopiesAndSpans) {
  // yx_csize counts up to the last non-blank, so "MN  " gives 2 and a leading blank still counts;
  // yx_nsize skips leading zeros, so "0012" gives 2.
  EXPECT_EQ(yx_csize("MN  ", 4), 2);
  EXPECT_EQ(yx_csize("    ", 4), 0);
  EXPECT_EQ(yx_csize(" A", 2), 2);
  EXPECT_EQ(yx_nsize("0012", 4), 2);
  EXPECT_EQ(yx_nsize("0000", 4), 0);
  EXPECT_EQ(yx_nsize("1000", 4), 4);
  // yx_psize stops at '=' or a blank and caps at 30; null gives 0.
  EXPECT_EQ(yx_psize("KEY=VALUE"), 3);
  EXPECT_EQ(yx_psize("KEY VALUE"), 3);
  EXPECT_EQ(yx_psize("KEY"), 3);
  EXPECT_EQ(yx_psize(std::string(40, 'n').c_str()), 30);
  EXPECT_EQ(yx_psize(nullptr), 0);

  const unsigned char src[3] = {0x00, 0xF0, 0x5A};
  unsigned char dst[3];
  // Each byte is copied inverted: 0x00 becomes 0xFF, 0xF0 becomes 0x0F, 0x5A becomes 0xA5.
  yx_xmemcpy(dst, src, 3);
  EXPECT_EQ(dst[0], 0xFF);
  EXPECT_EQ(dst[1], 0x0F);
  EXPECT_EQ(dst[2], 0xA5);

  // yx_MemCmpPos gives the index of the first difference, or the length when none is found;
  // yx_MemSpn and yx_StrSpn count leading bytes equal to the value, up to the length.
  EXPECT_EQ(yx_MemCmpPos("abcd", "abXd", 4), 2u);
  EXPECT_EQ(yx_MemCmpPos("abcd", "abcd", 4), 4u);
  EXPECT_EQ(yx_MemCmpPos("abcd", "Xbcd", 0), 0u);
  EXPECT_EQ(yx_MemSpn("\xff\xff\x01", 3, 0xFF), 2u);
  EXPECT_EQ(yx_MemSpn("aaaa", 3, 'a'), 3u);
  EXPECT_EQ(yx_StrSpn("  x", 3, ' '), 2u);
}

// Bytes go between bars, printable ones as they are, 0 as \0 and others as \xHH, and an escape
// that does not fit whole with the terminator is left out: with size 9, "|A\0\x7F" is 8 characters
// plus the terminator, so the closing bar is dropped; with size 8 the 4-character \x7F no longer
// fits after "|A\0".
TEST(ByteFunctions, DumpregWritesWholeBytesWithinTheBuffer) {
  const unsigned char in[] = {0x41, 0x00, 0x7F};
  const struct {
    size_t size;
    size_t length;
    const char *expected;
  } cases[] = {
      {64, 3, "|A\\0\\x7F|"}, {64, 0, "||"},  {10, 3, "|A\\0\\x7F|"}, {9, 3, "|A\\0\\x7F"},
      {8, 3, "|A\\0"},        {5, 3, "|A\\0"}, {4, 3, "|A"},          {3, 3, "|A"},
      {2, 3, "|"},            {3, 0, "||"},   {2, 0, "|"},
  };
  for (const auto &c : cases) {
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(yx_dumpreg(out, c.size, in, c.length), out);
    EXPECT_STREQ(out, c.expected) << c.size << " " << c.length;
    if (c.size < sizeof out) {
      EXPECT_EQ(out[c.size], '#') << "wrote beyond the size";
    }
  }
  char one = '#';
  // Size 1 writes only the terminator; size 0 writes nothing at all.
  yx_dumpreg(&one, 1, in, 3);
  EXPECT_EQ(one, '\0');
  char none = '#';
  yx_dumpreg(&none, 0, in, 3);
  EXPECT_EQ(none, '#');
}

} // namespace
