/*
 * Tests the hash index of internal tables: a power-of-two bucket array with per-slot chains, plus
 * an order array of prev/next pairs that appears once deletions break slot order and also threads
 * freed slots into a free list. Lines are added and erased through the HashTab and Tab helpers.
 * Results are checked by walking buckets, order and free list directly, by yx_hsCheckConsistency,
 * and against a separate lookup2 transcription. Error paths run under RunRaising, which captures
 * the raised error id, function and first variables, while StorStats block counts show whether
 * memory was released.
 */
#include "krn/ivra/runt/yxtsvhsh.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hash_probe.h"
#include "krn/ivra/runt/yxstor0.h"
#include "raise_probe.h"
#include "stor_probe.h"
#include "tsv_probe.h"

namespace {

using V = std::vector<uint32_t>;

// Follows freeFirst through the next links of the order pairs until HS_END. Without an order array
// there is no explicit list, so the result is empty even when freeSlots is nonzero, as after
// erasing the last line.
V FreeList(const HASH_DESCR *x) {
  V v;
  if (x->order == nullptr) return v;
  for (uint32_t s = x->order->freeFirst; s != HS_END; s = x->order->pairs[s].next) v.push_back(s);
  return v;
}

// Each pair is (requested lines, expected bucket count): the smallest power of two not below the
// request, never under 8, so 0 and 7 give 8 and 9 gives 16. The mask is size minus one, so hash &
// mask picks the bucket.
TEST(HashIndex, CreationSizes) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 8}, {7, 8}, {8, 8}, {9, 16}, {1000, 1024}, {1024, 1024}};
  for (auto [n, size] : cases) {
    HASH_DESCR *x = yx_hsCreate(5, n);
    EXPECT_EQ(size, x->size) << n;
    EXPECT_EQ(size - 1, x->mask);
    EXPECT_EQ(5u, x->owner);
    EXPECT_EQ(0u, x->used);
    EXPECT_EQ(nullptr, x->order);
    for (uint32_t b = 0; b < size; b++) ASSERT_EQ(HS_END, x->buckets[b]);
    yx_hsFree(x);
  }
}

// In these cases the grown size is the smallest power of two strictly above lines plus more: 7+1=8
// gives 16, 7+9=16 gives 32, 7+100 gives 128, 300+400 gives 1024.
TEST(HashIndex, GrowthDoublesAndSplitsChains) {
  struct Case {
    uint32_t lines, more, size;
  } cases[] = {{7, 1, 16}, {7, 9, 32}, {7, 100, 128}, {300, 400, 1024}};
  for (const Case &c : cases) {
    HashTab h;
    // An index of 8 slots for the first 7 lines.
    h.t->occu = 1;
    for (uint32_t i = 0; i < c.lines; i++) h.Add(i * 7919, i);
    // The snapshot keeps the old chains so that each can be compared with the chain left in the
    // same bucket after the resize.
    HASH_DESCR *before = yx_hsCopy(0, h.x());
    uint32_t oldSize = before->size;
    yx_ItabHsCreateOrResize(h.t, reinterpret_cast<HASH_DESCR **>(&h.t->primKey.index), c.more);
    EXPECT_EQ(c.size, h.x()->size) << c.lines << "+" << c.more;
    EXPECT_EQ("", h.ChainFault());
    // Lines that stay in their bucket keep their order there.
    for (uint32_t b = 0; b < oldSize; b++) {
      V stayed, now;
      for (uint32_t s = before->buckets[b]; s != HS_END; s = before->entries[s].next)
        if ((before->entries[s].hash & h.x()->mask) == b) stayed.push_back(s);
      for (uint32_t s = h.x()->buckets[b]; s != HS_END; s = h.x()->entries[s].next) now.push_back(s);
      EXPECT_EQ(stayed, now) << b;
    }
    yx_hsFree(before);
    // Every key must still reach its own value after rehashing.
    for (uint32_t i = 0; i < c.lines; i++) ASSERT_EQ(i, h.Value((uint32_t)h.Find(i * 7919)));
    EXPECT_TRUE(yx_hsCheckConsistency(h.x(), 0));
  }
}

TEST(HashIndex, DeletionsMakeAnOrderArrayThatAppendsReuse) {
  HashTab h;
  // With no deletions the slots fill 0 to 9 in order, so slot number and logical position
  // coincide.
  for (uint32_t i = 0; i < 10; i++) h.Add(i, i);
  // The last line: no order array.
  ASSERT_TRUE(h.Erase(9));
  EXPECT_EQ(nullptr, h.x()->order);
  EXPECT_EQ(1u, h.x()->freeSlots);
  EXPECT_EQ(9u, h.Add(9, 9));
  EXPECT_EQ(0u, h.x()->freeSlots);
  // Slot 3 of 10: the order loses it, the free list holds it.
  ASSERT_TRUE(h.Erase(3));
  ASSERT_NE(nullptr, h.x()->order);
  EXPECT_EQ(IT_FORM_HASH, itKeyForm(&h.t->primKey));
  EXPECT_EQ((V{0, 1, 2, 4, 5, 6, 7, 8, 9}), h.Order());
  EXPECT_EQ((V{3}), FreeList(h.x()));
  // The reused slot 3 joins the logical end, not its old position.
  EXPECT_EQ(3u, h.Add(30, 30));
  EXPECT_EQ((V{0, 1, 2, 4, 5, 6, 7, 8, 9, 3}), h.Order());
  EXPECT_EQ(V{}, FreeList(h.x()));
  // The most recently freed slot comes back first; new slots follow.
  h.Erase(5);
  h.Erase(1);
  // Three lines are appended without touching the chains. They take slots 1 and 5 from the free
  // list, then the new slot 10, and all go to the end of the order.
  yx_tnewNoIdxUpd(h.t, 3);
  EXPECT_EQ((V{0, 2, 4, 6, 7, 8, 9, 3, 1, 5, 10}), h.Order());
  // Chaining the new lines is the caller's part.
  for (uint32_t slot : {1u, 5u, 10u}) {
    // Each new line gets its key written before linking, so the line holds the key whose hash it
    // is chained under.
    uint64_t key = 100 + slot;
    memcpy(yx_tgetPhys(h.t, slot), &key, 8);
    h.Link(slot, HashTab::Hash(key));
  }
  EXPECT_EQ("", h.ChainFault());
  EXPECT_TRUE(yx_hsCheckConsistency(h.x(), 0));
  // Deleting everything and appending again starts over at slot 0.
  while (h.t->fill > 0) {
    int64_t last = yx_hsLast(h.x());
    h.Unlink((uint32_t)last);
    yx_tdelLastNoIdxUpd(h.t);
  }
  // Emptying the table keeps the order array. The next Add at slot 0 discards it and resets the
  // key form, because slot order again equals logical order.
  EXPECT_NE(nullptr, h.x()->order);
  EXPECT_EQ(0u, h.x()->used);
  EXPECT_EQ(0u, h.Add(77, 1));
  EXPECT_EQ(nullptr, h.x()->order);
  EXPECT_EQ(0u, h.x()->freeSlots);
  EXPECT_EQ(IT_FORM_NONE, itKeyForm(&h.t->primKey));
  EXPECT_EQ(0, h.Find(77));
}

TEST(HashIndex, OrdersFromOtherIndexes) {
  // After appending 6 slots, freeSlots = 2 declares slots 6 and 7 as implicit free slots behind
  // the used ones.
  HASH_DESCR *x = yx_hsCreate(0, 10);
  yx_hsAppendIndex(x, 6);
  x->freeSlots = 2;
  LN_INDEX *lin = yx_LinearNew(0, 16);
  const V order = {5, 0, 3, 1, 2, 4};
  for (uint32_t i = 0; i < order.size(); i++) lin->array[i] = order[i];
  lin->count = (uint32_t)order.size();
  // The linear index supplies the logical order 5,0,3,1,2,4 as physical slot numbers.
  yx_hsLinearToPNArray(x, lin);
  EXPECT_EQ(5, yx_hsFirst(x));
  EXPECT_EQ(4, yx_hsLast(x));
  // Created here: the implicit free slots become the free list.
  EXPECT_EQ((V{6, 7}), FreeList(x));
  EXPECT_TRUE(yx_hsCheckConsistency(x, 0));
  V walked;
  for (int64_t s = yx_hsFirst(x); s >= 0; s = yx_hsNext(x, s)) walked.push_back((uint32_t)s);
  EXPECT_EQ(order, walked);

  // The B-tree is built from the same sequence, and slot 7 is added in front of it, as the walk
  // below shows.
  BT_INDEX *bt = yx_BtreeFromLinearIndex(0, lin, lin->count);
  yx_LinearFree(lin);
  yx_BtreeInsert(bt, 1, 7);
  yx_hsAppendIndex(x, 1);
  x->freeSlots = 1;
  // Before converting, one more slot is appended and freeSlots is set to 1.
  yx_hsBtreeToPNArray(x, bt);
  yx_BtreeFree(bt);
  walked.clear();
  for (int64_t s = yx_hsFirst(x); s >= 0; s = yx_hsNext(x, s)) walked.push_back((uint32_t)s);
  EXPECT_EQ((V{7, 5, 0, 3, 1, 2, 4}), walked);

  // Mapping through a table whose lines carry the destination slots; the
  // identity frees the order array.
  Tab map(4, 0);
  // Each line of the 4-byte table holds the destination slot for the source slot with the same
  // number.
  for (uint32_t i = 0; i < 8; i++) Stamp(yx_tnew(map, nullptr), 4, 0);
  const uint32_t target[8] = {6, 4, 5, 3, 2, 1, 0, 0};
  for (uint32_t p = 0; p < 8; p++) memcpy(yx_tgetPhys(map, p), &target[p], 4);
  HASH_DESCR *dst = yx_hsCreate(0, 8);
  yx_hsAppendIndex(dst, 7);
  yx_hsMapPNArray(dst, x, map);
  walked.clear();
  for (int64_t s = yx_hsFirst(dst); s >= 0; s = yx_hsNext(dst, s)) walked.push_back((uint32_t)s);
  // src order 7,5,0,3,1,2,4 through the table: 0,1,6,3,4,5,2.
  EXPECT_EQ((V{0, 1, 6, 3, 4, 5, 2}), walked);
  EXPECT_EQ(V{}, FreeList(dst));
  // Mapping 7,5,0,3,1,2,4 through these values gives 0,1,2,3,4,5,6, which is plain slot order, so
  // the destination drops its order array.
  const uint32_t identity[8] = {2, 4, 5, 3, 6, 1, 0, 0};
  for (uint32_t p = 0; p < 8; p++) memcpy(yx_tgetPhys(map, p), &identity[p], 4);
  yx_hsMapPNArray(dst, x, map);
  EXPECT_EQ(nullptr, dst->order);
  yx_hsFree(dst);
  yx_hsFree(x);
}

TEST(HashIndex, NavigationAtBothEnds) {
  // Each case runs once in plain slot order and once with an order array built by moving slot 2 to
  // the end.
  for (bool withOrder : {false, true}) {
    HASH_DESCR *x = yx_hsCreate(0, 16);
    yx_hsAppendIndex(x, 7);
    V order = {0, 1, 2, 3, 4, 5, 6};
    if (withOrder) {
      // Deleting slot 2 without a hash update and appending one slot reuses slot 2 at the logical
      // end, giving 0,1,3,4,5,6,2.
      yx_hsDelNoHashUpd(x, 2);
      yx_hsAppendIndex(x, 1);
      order = {0, 1, 3, 4, 5, 6, 2};
    }
    SCOPED_TRACE(withOrder);
    EXPECT_EQ(order.front(), yx_hsFirst(x));
    EXPECT_EQ(order.back(), yx_hsLast(x));
    // -1 marks past the end and -2 before the start: Next from -2 gives the first slot, Prev from
    // -1 the last, and moving beyond either end returns the matching sentinel.
    EXPECT_EQ(order.front(), yx_hsNext(x, -2));
    EXPECT_EQ(order.back(), yx_hsPrev(x, -1));
    EXPECT_EQ(-1, yx_hsNext(x, order.back()));
    EXPECT_EQ(-2, yx_hsPrev(x, order.front()));
    EXPECT_EQ(-1, yx_hsNext(x, -1));
    EXPECT_EQ(-2, yx_hsPrev(x, -2));
    for (uint32_t i = 0; i < order.size(); i++) {
      // yx_hsLogToPhysNr takes a 0-based position, while yx_hsPhysToLogNr answers 1-based, and -1
      // for a slot not in use such as 9.
      EXPECT_EQ(order[i], yx_hsLogToPhysNr(x, i));
      EXPECT_EQ(i + 1, yx_hsPhysToLogNr(x, order[i]));
      for (uint32_t k = 0; k < 8; k++) {
        EXPECT_EQ(i + k < order.size() ? (int64_t)order[i + k] : -1, yx_hsNextN(x, order[i], k)) << i << "+" << k;
        EXPECT_EQ(i >= k ? (int64_t)order[i - k] : -2, yx_hsPrevN(x, order[i], k)) << i << "-" << k;
      }
    }
    EXPECT_EQ(-1, yx_hsPhysToLogNr(x, 9));
    // Runs of consecutive slots.
    EXPECT_EQ(withOrder ? 2u : 7u, yx_hsBlockCnt(x, 0, 100));
    EXPECT_EQ(withOrder ? 4u : 5u, yx_hsBlockCnt(x, withOrder ? 3 : 2, 100));
    EXPECT_EQ(1u, yx_hsBlockCnt(x, 0, 1));
    EXPECT_EQ(2u, yx_hsBlockCnt(x, 0, 2));
    yx_hsFree(x);
  }
  // A null index behaves like an empty one and returns the sentinels.
  EXPECT_EQ(-1, yx_hsFirst(nullptr));
  EXPECT_EQ(-1, yx_hsLast(nullptr));
  EXPECT_EQ(-1, yx_hsNext(nullptr, -2));
  EXPECT_EQ(-2, yx_hsPrev(nullptr, -1));
  HASH_DESCR *empty = yx_hsCreate(0, 0);
  EXPECT_EQ(-1, yx_hsFirst(empty));
  EXPECT_EQ(-1, yx_hsNextN(empty, -2, 0));
  EXPECT_EQ(-2, yx_hsPrevN(empty, -1, 0));
  yx_hsFree(empty);
}

TEST(HashIndex, ConsistencyCheckNamesEachDefect) {
  // Order 0,1,2,4,6,7,8,9; free list 5,3.
  HASH_DESCR *good = yx_hsCreate(0, 16);
  yx_hsAppendIndex(good, 10);
  yx_hsDelNoHashUpd(good, 3);
  yx_hsDelNoHashUpd(good, 5);
  ASSERT_EQ((V{5, 3}), FreeList(good));
  ASSERT_TRUE(yx_hsCheckConsistency(good, 1));
  // A null index counts as consistent.
  ASSERT_TRUE(yx_hsCheckConsistency(nullptr, 1));
  struct Case {
    const char *code;
    void (*corrupt)(HASH_DESCR *);
  } cases[] = {
      {"0", [](HASH_DESCR *x) { x->freeSlots = 16; }},
      {"1a", [](HASH_DESCR *x) { x->used = 0; }},
      {"1b", [](HASH_DESCR *x) { x->order->pairs[0].prev = 4; }},
      {"1b", [](HASH_DESCR *x) { x->order->last = 99; }},
      {"2a", [](HASH_DESCR *x) { x->freeSlots = 0; }},
      {"2b", [](HASH_DESCR *x) { x->order->pairs[3].next = 7; }},
      {"3a", [](HASH_DESCR *x) { x->used = 7; }},
      {"3a", [](HASH_DESCR *x) { x->order->pairs[4].next = 40; }},
      {"3b", [](HASH_DESCR *x) { x->freeSlots = 1; }},
      {"4a", [](HASH_DESCR *x) { x->order->pairs[4].prev = 0; }},
      {"4b", [](HASH_DESCR *x) { x->order->pairs[3].prev = 3; }},
  };
  // With flag 0 the check only returns false. With flag 1 it raises RUNT_INTERNAL_ERROR, and the
  // first variable names the check that failed, so each mutation must trip the listed code first.
  for (const Case &c : cases) {
    HASH_DESCR *x = yx_hsCopy(0, good);
    c.corrupt(x);
    EXPECT_FALSE(yx_hsCheckConsistency(x, 0)) << c.code;
    RaiseReport r = RunRaising([x] { yx_hsCheckConsistency(x, 1); });
    EXPECT_EQ("RUNT_INTERNAL_ERROR", r.error_id);
    EXPECT_EQ("yx_hsCheckConsistency", r.function);
    EXPECT_EQ((std::vector<std::string>{c.code}), FirstVars(r, 1));
    yx_hsFree(x);
  }
  yx_hsFree(good);
}

// Jenkins' lookup2 as published, transcribed on its own.
#define mix(a, b, c)                                                                                                   \
  {                                                                                                                    \
    a -= b; a -= c; a ^= (c >> 13);                                                                                    \
    b -= c; b -= a; b ^= (a << 8);                                                                                     \
    c -= a; c -= b; c ^= (b >> 13);                                                                                    \
    a -= b; a -= c; a ^= (c >> 12);                                                                                    \
    b -= c; b -= a; b ^= (a << 16);                                                                                    \
    c -= a; c -= b; c ^= (b >> 5);                                                                                     \
    a -= b; a -= c; a ^= (c >> 3);                                                                                     \
    b -= c; b -= a; b ^= (a << 10);                                                                                    \
    c -= a; c -= b; c ^= (b >> 15);                                                                                    \
  }
// Independent reference. It adds 12-byte blocks little-endian into a, b and c, mixing after each
// block, then adds the total length to c. The 0 to 11 tail bytes are folded in through the
// fallthrough cases, with those for c starting at shift 8, and one final mix produces c.
uint32_t lookup2(const uint8_t *k, uint32_t length, uint32_t initval) {
  uint32_t a, b, c, len;
  len = length;
  a = b = 0x9e3779b9;
  c = initval;
  while (len >= 12) {
    a += (k[0] + ((uint32_t)k[1] << 8) + ((uint32_t)k[2] << 16) + ((uint32_t)k[3] << 24));
    b += (k[4] + ((uint32_t)k[5] << 8) + ((uint32_t)k[6] << 16) + ((uint32_t)k[7] << 24));
    c += (k[8] + ((uint32_t)k[9] << 8) + ((uint32_t)k[10] << 16) + ((uint32_t)k[11] << 24));
    mix(a, b, c);
    k += 12;
    len -= 12;
  }
  c += length;
  switch (len) {
  case 11: c += ((uint32_t)k[10] << 24); [[fallthrough]];
  case 10: c += ((uint32_t)k[9] << 16); [[fallthrough]];
  case 9: c += ((uint32_t)k[8] << 8); [[fallthrough]];
  case 8: b += ((uint32_t)k[7] << 24); [[fallthrough]];
  case 7: b += ((uint32_t)k[6] << 16); [[fallthrough]];
  case 6: b += ((uint32_t)k[5] << 8); [[fallthrough]];
  case 5: b += k[4]; [[fallthrough]];
  case 4: a += ((uint32_t)k[3] << 24); [[fallthrough]];
  case 3: a += ((uint32_t)k[2] << 16); [[fallthrough]];
  case 2: a += ((uint32_t)k[1] << 8); [[fallthrough]];
  case 1: a += k[0];
  }
  mix(a, b, c);
  return c;
}
#undef mix

TEST(HashIndex, JenkinsLookup2) {
  // The empty key with seed 0 must give this fixed value even though no bytes are read.
  EXPECT_EQ(0xBD49D10Du, yx_HashJenkin("", 0, 0));
  std::mt19937 rng(3);
  std::vector<uint8_t> key(64);
  for (int round = 0; round < 2000; round++) {
    // Lengths run from 0 to 63, covering zero, one and five full blocks and every tail size; every
    // third round uses seed 0.
    uint32_t length = rng() % 64, seed = round % 3 == 0 ? 0 : rng();
    for (auto &b : key) b = (uint8_t)rng();
    ASSERT_EQ(lookup2(key.data(), length, seed), yx_HashJenkin(key.data(), length, seed)) << length;
  }
}

TEST(HashIndex, StorageInformation) {
  // The outputs start at 1 to show that a null index writes zero to each of them.
  uint64_t allocated = 1, used = 1, dense = 1;
  yx_hsStorInfo(nullptr, &allocated, &used);
  yx_hsStorInfoDense(nullptr, &dense);
  EXPECT_EQ(0u, allocated + used + dense);
  HASH_DESCR *x = yx_hsCreate(0, 100);
  yx_hsAppendIndex(x, 5);
  yx_hsStorInfo(x, &allocated, &used);
  // Allocated is a 48-byte descriptor plus 12 bytes for each of the 128 buckets that 100 lines
  // get. Used counts the 12 bytes only for the 5 lines.
  EXPECT_EQ(48u + 12 * 128, allocated);
  EXPECT_EQ(48u + 12 * 5, used);
  yx_hsStorInfoDense(x, &dense);
  // 144 is 48 + 12*8, the figure for an 8-slot index holding 5 lines.
  EXPECT_EQ(144u, dense);
  yx_hsAppendIndex(x, 60);
  yx_hsDelNoHashUpd(x, 0);
  yx_hsStorInfo(x, &allocated, &used);
  // After a deletion the order array adds 24 bytes plus 8 per slot, allocated over 128 slots and
  // used over 64.
  EXPECT_EQ(48u + 12 * 128 + 24 + 8 * 128, allocated);
  EXPECT_EQ(48u + 12 * 64 + 24 + 8 * 64, used);
  yx_hsStorInfoDense(x, &dense);
  EXPECT_EQ(12u * 64 + 48, dense);
  // A copy and a cloned order array are independent of the original.
  HASH_DESCR *copy = yx_hsCopy(9, x);
  EXPECT_EQ(9u, copy->owner);
  // Deleting in the original leaves the copy's counts unchanged: 64 used, 1 free.
  yx_hsDelNoHashUpd(x, 10);
  EXPECT_EQ(64u, copy->used);
  EXPECT_EQ(1u, copy->freeSlots);
  EXPECT_TRUE(yx_hsCheckConsistency(copy, 0));
  yx_hsClonePNArray(copy, x);
  EXPECT_EQ(FreeList(x), FreeList(copy));
  // Refreshing for 3 lines gives the minimum size of 8 buckets, drops the order array and zeroes
  // both counts.
  yx_hsRefresh(copy, 3);
  EXPECT_EQ(8u, copy->size);
  EXPECT_EQ(nullptr, copy->order);
  EXPECT_EQ(0u, copy->used + copy->freeSlots);
  yx_hsFree(copy);
  yx_hsFree(x);
}

// The dump lines without their blank filling.
std::string Dump(const TABH *t, bool withChains) {
  // Dump rows are 80 characters padded with blanks and are read with 1-based numbers up to fill;
  // trailing blanks are trimmed per row.
  Tab dump(80, 0);
  yx_ItabHsShow(t, withChains, dump);
  std::string out;
  for (uint32_t n = 1; n <= dump->fill; n++) {
    std::string line(static_cast<char *>(yx_tget(dump, n)), 80);
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

TEST(HashIndex, DumpMatchesTheGoldenReport) {
  HashTab h;
  h.t->id = 4711;
  h.t->occu = 1;
  for (uint64_t k = 0; k < 40; k++) h.Add(k * 1000003, k);
  h.Erase(13 * 1000003);
  // A long chain continues on indented lines.
  HashTab chain;
  // The hashes 1 + 8000*i all have low three bits 1, so all 7 lines fall into bucket 1 of the
  // 8-bucket index and form one chain.
  for (uint32_t i = 0; i < 7; i++) chain.Link(yx_tnewNoIdxUpd_0(chain.t, 1).phys, 1 + 8 * i * 1000);
  std::string got = Dump(h.t, true) + Dump(h.t, false) + Dump(chain.t, true);
  std::string path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/golden/hsshow.txt";
  // With KUV_WRITE_GOLDEN set, the current output overwrites the golden file before the
  // comparison, so the test then passes against itself.
  if (getenv("KUV_WRITE_GOLDEN") != nullptr) std::ofstream(path) << got;
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(want.str(), got);

  Tab plain(8, 0);
  // A table without a hash index, and a HashTab with no lines, both print the not-allocated line.
  EXPECT_EQ("Hash admin not allocated\n", Dump(plain, true));
  HashTab empty;
  EXPECT_EQ("Hash admin not allocated\n", Dump(empty.t, false));
}

TEST(HashIndex, OverflowFreesTheTable) {
  HashTab h;
  h.Add(1, 1);
  HASH_DESCR *x = h.x();
  uint32_t size = x->size;
  // With size forced to 2^31 and used to 2^31-1, the next line makes the index grow past what it
  // can hold.
  x->size = 0x80000000u;
  x->used = 0x7FFFFFFFu;
  StorStats before = StorStats::Now();
  RaiseReport r = RunRaising([&] { yx_tnew(h.t, nullptr); });
  (void)size;
  EXPECT_EQ("TABLE_HASH_OVERFLOW", r.error_id);
  EXPECT_EQ("yx_ItabHsCreateOrResize", r.function);
  // The first variables are the used count, the requested additional lines and the memory area
  // name.
  EXPECT_EQ((std::vector<std::string>{"2147483647", "1", "Session memory"}), FirstVars(r, 3));
  // The overflow tears down the whole table: body and index are null, status is -1 and storage
  // blocks were returned.
  EXPECT_EQ(nullptr, h.t->body);
  EXPECT_EQ(nullptr, h.t->primKey.index);
  EXPECT_EQ(-1, h.t->status);
  EXPECT_LT(StorStats::Now().blocks, before.blocks);
}

using stor_probe::allowed;
using stor_probe::failing;
using stor_probe::FailingAlloc;

TEST(HashIndex, IndexWithoutMemoryFreesTheTable) {
  // (lines before, allocations that still succeed): growing the index of 8
  // slots, and creating it after the body and the first page.
  const std::pair<uint64_t, int> cases[] = {{7, 0}, {0, 2}};
  // In the first case the 8th line needs the 8-bucket index to grow, and the first allocation
  // fails. In the second, the body and first page succeed and creating the index fails.
  for (auto [lines, allow] : cases) {
    StorStats before = StorStats::Now();
    {
      HashTab h;
      h.t->occu = 8; // the first page holds every line: only the index grows
      for (uint64_t k = 0; k < lines; k++) h.Add(k, k);
      h.t->status = 0;
      // allowed is the number of allocations that still succeed before FailingAlloc starts
      // returning null.
      rstg_set_alloc_f(FailingAlloc);
      allowed = allow;
      failing = 1;
      RaiseReport r = RunRaising([&] { yx_tnew(h.t, nullptr); });
      failing = 0;
      // The default allocator is restored before the checks, so later allocations behave normally.
      rstg_set_alloc_f(nullptr);
      EXPECT_TRUE(r.thread_ended) << lines;
      EXPECT_EQ("SYSTEM_NO_ROLL", r.error_id);
      EXPECT_EQ("HshMemGet", r.function);
      EXPECT_EQ(-1, h.t->status);
      EXPECT_EQ(nullptr, h.t->body);
      EXPECT_EQ(nullptr, h.t->primKey.index);
      EXPECT_EQ(0u, h.t->fill);
    }
    // Once HashTab is destroyed, the block count must be back at its starting value, so nothing
    // leaked on the failed path.
    EXPECT_EQ(before.blocks, StorStats::Now().blocks) << lines;
  }
}

} // namespace
