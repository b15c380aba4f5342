// Hash index and free-slot table: layouts, examples and list handling.
#include "base/fi/fixx.h"

#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 8-byte aligned memory of a given size, filled with a marker.
struct Block {
  explicit Block(size_t n) : words((n + 7) / 8 + 1, 0xA5A5A5A5A5A5A5A5ull) {}
  void *mem() { return words.data(); }
  std::vector<uint64_t> words;
};

uint32_t hashOf(const void *key, int len) {
  const unsigned char *p = static_cast<const unsigned char *>(key);
  uint32_t h = 0;
  for (int i = 0; i < len; i++)
    h ^= (h << 5) ^ p[i];
  return h;
}

TEST(FiHsh, SizesAndLayout) {
  EXPECT_EQ(FiHshGetAdmSize(10), 520u);
  Block b(FiHshGetAdmSize(10));
  FI_HSH_HDL h = nullptr;
  ASSERT_EQ(FiHshInit(b.mem(), 10, 4, 0, &h), FI_OK);
  EXPECT_EQ(static_cast<void *>(h), b.mem());
  EXPECT_EQ(h->bucketCount, 16);
  EXPECT_EQ(h->entrySlots, 12);
  EXPECT_EQ(h->freeHead, 2);
  EXPECT_EQ(reinterpret_cast<char *>(h->bucket), static_cast<char *>(b.mem()) + sizeof(FI_HSH_ADM));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h->entry) % 8, 0u);
  // The layout stays inside what the size function asks for.
  EXPECT_LE(reinterpret_cast<char *>(h->entry + h->entrySlots), static_cast<char *>(b.mem()) + 520);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(h->bucket[i], 0);
  for (int e = 2; e <= 11; e++)
    EXPECT_EQ(h->entry[e].next, e < 11 ? e + 1 : 0) << e;
  // Odd n: b = floor(3n/2) + 1, buckets rounded up to 8 bytes.
  EXPECT_EQ(FiHshGetAdmSize(3), 24u + 72 + 216); // 5 buckets
  EXPECT_EQ(FiHshGetAdmSize(2), 16u + 48 + 216); // 4 buckets
}

TEST(FiHsh, InitRefusesBadArguments) {
  Block b(FiHshGetAdmSize(10));
  FI_HSH_HDL h = nullptr;
  EXPECT_EQ(FiHshInit(b.mem(), 1, 4, 0, &h), FI_EINVARG);
  EXPECT_EQ(FiHshInit(static_cast<char *>(b.mem()) + 4, 10, 4, 0, &h), FI_EINVARG);
  EXPECT_EQ(FiHshInit(nullptr, 10, 4, 0, &h), FI_EINVARG);
  EXPECT_EQ(FiHshInit(b.mem(), 10, 0, 0, &h), FI_EINVARG);
  EXPECT_EQ(FiHshInit(b.mem(), 10, 4, 0, nullptr), FI_EINVARG);
}

TEST(FiHsh, InsertFindRemove) {
  Block b(FiHshGetAdmSize(2));
  FI_HSH_HDL h = nullptr;
  ASSERT_EQ(FiHshInit(b.mem(), 2, 4, 0, &h), FI_OK);
  int keys[] = {7, 8, 9};
  int e = -1;
  ASSERT_EQ(FiHshInsert(h, &keys[0], &keys[0], &e), FI_OK);
  EXPECT_EQ(e, 2);
  // The data pointer is read from the entry array.
  EXPECT_EQ(h->entry[2].data, &keys[0]);
  EXPECT_EQ(FiHshGetData(h, 2), &keys[0]);
  // A present key: FI_EEXISTS and 0, not the existing number.
  int same = 7;
  EXPECT_EQ(FiHshInsert(h, &same, nullptr, &e), FI_EEXISTS);
  EXPECT_EQ(e, 0);
  ASSERT_EQ(FiHshInsert(h, &keys[1], &keys[1], &e), FI_OK);
  EXPECT_EQ(e, 3);
  EXPECT_EQ(FiHshInsert(h, &keys[2], &keys[2], &e), FI_ENOMEM);

  // Found by value, not by address.
  EXPECT_EQ(FiHshFind(h, &same, &e), FI_OK);
  EXPECT_EQ(e, 2);
  int absent = 9;
  EXPECT_EQ(FiHshFind(h, &absent, &e), FI_ENOTFOUND);
  EXPECT_EQ(e, 0);

  // A removed entry's number is the next one handed out.
  EXPECT_EQ(FiHshRemove(h, 2), FI_OK);
  EXPECT_EQ(FiHshFind(h, &same, &e), FI_ENOTFOUND);
  EXPECT_EQ(FiHshGetData(h, 2), nullptr);
  ASSERT_EQ(FiHshInsert(h, &keys[2], &keys[2], &e), FI_OK);
  EXPECT_EQ(e, 2);

  // Re-initialising empties the index.
  ASSERT_EQ(FiHshInit(b.mem(), 2, 4, 0, &h), FI_OK);
  EXPECT_EQ(FiHshFind(h, &keys[2], &e), FI_ENOTFOUND);
}

TEST(FiHsh, RemoveTwiceAndOutOfRange) {
  Block b(FiHshGetAdmSize(4));
  FI_HSH_HDL h = nullptr;
  ASSERT_EQ(FiHshInit(b.mem(), 4, 4, 0, &h), FI_OK);
  int k = 1, e = 0;
  ASSERT_EQ(FiHshInsert(h, &k, nullptr, &e), FI_OK);
  EXPECT_EQ(FiHshRemove(h, e), FI_OK);
  EXPECT_EQ(FiHshRemove(h, e), FI_ENOTFOUND);
  EXPECT_EQ(FiHshRemove(h, 3), FI_ENOTFOUND); // never used
  for (int bad : {-1, 0, 1, 6, 1000})
    EXPECT_EQ(FiHshRemove(h, bad), FI_EINVARG) << bad;
  // The free list is intact: four keys fit, a fifth does not.
  int more[5] = {10, 11, 12, 13, 14};
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(FiHshInsert(h, &more[i], nullptr, &e), FI_OK);
  EXPECT_EQ(FiHshInsert(h, &more[4], nullptr, &e), FI_ENOMEM);
}

TEST(FiHsh, SameBucketChains) {
  const int n = 10; // 16 buckets
  Block b(FiHshGetAdmSize(n));
  FI_HSH_HDL h = nullptr;
  ASSERT_EQ(FiHshInit(b.mem(), n, 4, 0, &h), FI_OK);
  // Three keys of one bucket, found by the hash rule.
  std::vector<int32_t> same;
  uint32_t want = 0;
  for (int32_t k = 1; same.size() < 3; k++) {
    uint32_t bk = hashOf(&k, 4) % 16;
    if (same.empty())
      want = bk;
    if (bk == want)
      same.push_back(k);
  }
  int e[3];
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(FiHshInsert(h, &same[i], &same[i], &e[i]), FI_OK);
  // Front insertion: the bucket heads the newest key.
  EXPECT_EQ(h->bucket[want], e[2]);
  // Removing the first inserted (end of chain) and then the middle one keeps
  // the rest findable.
  int got = 0;
  EXPECT_EQ(FiHshRemove(h, e[0]), FI_OK);
  EXPECT_EQ(FiHshFind(h, &same[1], &got), FI_OK);
  EXPECT_EQ(got, e[1]);
  EXPECT_EQ(FiHshFind(h, &same[2], &got), FI_OK);
  EXPECT_EQ(FiHshRemove(h, e[2]), FI_OK); // the head
  EXPECT_EQ(FiHshFind(h, &same[1], &got), FI_OK);
  EXPECT_EQ(got, e[1]);
  EXPECT_EQ(FiHshFind(h, &same[2], &got), FI_ENOTFOUND);
}

// Random operations against a reference map, with keys of 6 bytes.
TEST(FiHsh, RandomAgainstReference) {
  const int n = 64;
  Block b(FiHshGetAdmSize(n));
  FI_HSH_HDL h = nullptr;
  ASSERT_EQ(FiHshInit(b.mem(), n, 6, 0, &h), FI_OK);
  std::vector<std::string> pool(200);
  for (size_t i = 0; i < pool.size(); i++)
    pool[i] = std::string("k") + char('A' + i % 26) + char('a' + i / 26) + "xyz";
  std::map<size_t, int> in; // pool index -> entry
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; step++) {
    size_t k = rng() % pool.size();
    int e = 0;
    auto it = in.find(k);
    if (rng() % 2) {
      int rc = FiHshInsert(h, pool[k].data(), &pool[k], &e);
      if (it != in.end()) {
        ASSERT_EQ(rc, FI_EEXISTS);
      } else if (in.size() == n) {
        ASSERT_EQ(rc, FI_ENOMEM);
      } else {
        ASSERT_EQ(rc, FI_OK);
        in[k] = e;
      }
    } else if (it != in.end()) {
      ASSERT_EQ(FiHshRemove(h, it->second), FI_OK);
      in.erase(it);
    }
    std::string probe = pool[rng() % pool.size()];
    int rc = FiHshFind(h, probe.data(), &e);
    bool present = false;
    for (auto &[pk, pe] : in)
      if (pool[pk] == probe) {
        present = true;
        ASSERT_EQ(rc, FI_OK);
        ASSERT_EQ(e, pe);
        ASSERT_EQ(h->entry[e].data, &pool[pk]);
      }
    if (!present) {
      ASSERT_EQ(rc, FI_ENOTFOUND);
    }
  }
}

// Keys of 4 and 8 bytes take their own path (one-word compare, unrolled
// hash): random operations against a reference, keys that differ in one byte
// only, and every key in the bucket the byte-wise hash names.
TEST(FiHsh, WordKeysAgainstReference) {
  for (int len : {4, 8}) {
    const int n = 48;
    Block b(FiHshGetAdmSize(n));
    FI_HSH_HDL h = nullptr;
    ASSERT_EQ(FiHshInit(b.mem(), n, len, 0, &h), FI_OK);
    std::mt19937 rng{uint32_t(len)};
    std::vector<std::vector<unsigned char>> pool(160, std::vector<unsigned char>(size_t(len), 0x5A));
    for (size_t i = 0; i < pool.size(); i++)
      pool[i][(i / 8) % size_t(len)] = uint8_t(i); // one byte apart, at every position
    std::map<size_t, int> in;
    for (int step = 0; step < 20000; step++) {
      size_t k = rng() % pool.size();
      int e = 0;
      auto it = in.find(k);
      if (rng() % 2) {
        int rc = FiHshInsert(h, pool[k].data(), &pool[k], &e);
        ASSERT_EQ(rc, it != in.end() ? FI_EEXISTS : in.size() == n ? FI_ENOMEM : FI_OK) << len;
        if (rc == FI_OK)
          in[k] = e;
      } else if (it != in.end()) {
        ASSERT_EQ(FiHshRemove(h, it->second), FI_OK);
        in.erase(it);
      }
      size_t probe = rng() % pool.size();
      auto want = in.find(probe);
      std::vector<unsigned char> copy = pool[probe]; // found by content, not address
      ASSERT_EQ(FiHshFind(h, copy.data(), &e), want != in.end() ? FI_OK : FI_ENOTFOUND) << len;
      if (want != in.end()) {
        ASSERT_EQ(e, want->second);
        // The entry sits in the chain of the bucket the byte-wise hash gives.
        int c = h->bucket[hashOf(copy.data(), len) % uint32_t(h->bucketCount)];
        while (c != 0 && c != e)
          c = h->entry[c].next;
        ASSERT_EQ(c, e) << len;
      }
    }
  }
}

// ---- free-slot table ----

FT_SLOT slot(FT_HDL t, int off) {
  FT_SLOT s;
  memcpy(&s, reinterpret_cast<char *>(t) + off, sizeof s);
  return s;
}

// Slot offsets along a list from its head.
std::vector<int> walk(FT_HDL t, int head) {
  std::vector<int> v;
  for (int off = head; off != 0 && v.size() < 1000; off = slot(t, off).next)
    v.push_back(off);
  return v;
}

TEST(FtTable, SizesAndLayout) {
  EXPECT_EQ(FtGetAdmSize(0, 100, 4), 1640u);
  EXPECT_EQ(FtGetAdmSize(0, 1, 8), 56u);
  EXPECT_EQ(FtGetAdmSize(0, 1, 9), 64u);
  Block b(FtGetAdmSize(0, 3, 4));
  memset(b.mem(), 0, 16);
  FT_HDL t = nullptr;
  ASSERT_EQ(FtInit(b.mem(), "NITAB_FREE", 0, 3, 4, &t), FT_OK);
  EXPECT_EQ(std::string(t->name, 16), "NITAB_FREE      ");
  EXPECT_EQ(t->count, 3);
  EXPECT_EQ(t->slotSize, 16);
  EXPECT_EQ(t->usedHead, 0);
  EXPECT_EQ(t->freeHead, 40);
  EXPECT_EQ(t->elemOffset, 48);
  EXPECT_EQ(walk(t, t->freeHead), (std::vector<int>{40, 56, 72}));
  for (int off : {40, 56, 72})
    EXPECT_EQ(slot(t, off).prev, -1);
  EXPECT_EQ(FtElement(t, 2), static_cast<char *>(b.mem()) + 48 + 2 * 16);
  EXPECT_EQ(FtElement(t, 3), nullptr);
}

TEST(FtTable, InitNamesAndFlags) {
  Block b(FtGetAdmSize(0, 4, 4));
  FT_HDL t = nullptr;
  memset(b.mem(), 0, 16);
  // With flag 8 on fresh memory: not found.
  EXPECT_EQ(FtInit(b.mem(), "NITAB_FREE", FT_ATTACH_ONLY, 4, 4, &t), FT_ENOTFOUND);
  ASSERT_EQ(FtInit(b.mem(), "NITAB_FREE", 0, 4, 4, &t), FT_OK);
  int e = 0;
  ASSERT_EQ(FtTakeSlot(t, &e), FT_OK);
  // Same name on the same memory: already there, unchanged.
  EXPECT_EQ(FtInit(b.mem(), "NITAB_FREE", 0, 4, 4, &t), FT_ALREADYINIT);
  EXPECT_EQ(FtInit(b.mem(), "NITAB_FREE", FT_ATTACH_ONLY, 4, 4, &t), FT_ALREADYINIT);
  EXPECT_EQ(t->usedHead, 40);
  // After FtDestroy the name is blank and the block is laid out anew.
  EXPECT_EQ(FtDestroy(t), FT_OK);
  EXPECT_EQ(std::string(t->name, 16), std::string(16, ' '));
  ASSERT_EQ(FtInit(b.mem(), "NITAB_FREE", 0, 4, 4, &t), FT_OK);
  EXPECT_EQ(t->usedHead, 0);

  // 15 characters fit; 16 or more are stored as 16 blanks.
  memset(b.mem(), 0, 16);
  ASSERT_EQ(FtInit(b.mem(), "ABCDEFGHIJKLMNO", 0, 4, 4, &t), FT_OK);
  EXPECT_EQ(std::string(t->name, 16), "ABCDEFGHIJKLMNO ");
  memset(b.mem(), 0, 16);
  ASSERT_EQ(FtInit(b.mem(), "ABCDEFGHIJKLMNOP", 0, 4, 4, &t), FT_OK);
  EXPECT_EQ(std::string(t->name, 16), std::string(16, ' '));

  EXPECT_EQ(FtInit(b.mem(), "X", 0, 0, 4, &t), FT_EINVARG);
  EXPECT_EQ(FtInit(b.mem(), "X", 0, -3, 4, &t), FT_EINVARG);
  EXPECT_EQ(FtInit(nullptr, "X", 0, 3, 4, &t), FT_EINVARG);
  EXPECT_EQ(FtInit(b.mem(), nullptr, 0, 3, 4, &t), FT_EINVARG);
}

TEST(FtTable, TooLargeIsNoMemory) {
  Block b(64);
  FT_HDL t = nullptr;
  memset(b.mem(), 0, 16);
  // 16 bytes a slot: 134217728 slots exceed the largest int.
  EXPECT_EQ(FtInit(b.mem(), "BIG", 0, 134217728, 8, &t), FT_ENOMEM);
  memset(b.mem(), 0, 16);
  EXPECT_EQ(FtInit(b.mem(), "BIG", 0, 1, size_t(1) << 40, &t), FT_ENOMEM);
}

TEST(FtTable, TakeReturnAndAutoRebuild) {
  Block b(FtGetAdmSize(0, 3, 4));
  memset(b.mem(), 0, 16);
  FT_HDL t = nullptr;
  ASSERT_EQ(FtInit(b.mem(), "T", 0, 3, 4, &t), FT_OK);
  int e = -1;
  ASSERT_EQ(FtTakeSlot(t, &e), FT_OK);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(slot(t, 40).prev, 0);
  EXPECT_EQ(t->usedHead, 40);
  EXPECT_EQ(t->freeHead, 56);

  // The example: one slot taken; the lists come back from the slot words.
  t->usedHead = t->freeHead = 0;
  ASSERT_EQ(FtAutoRebuild(t), FT_OK);
  EXPECT_EQ(walk(t, t->usedHead), (std::vector<int>{40}));
  EXPECT_EQ(walk(t, t->freeHead), (std::vector<int>{56, 72}));

  // Take the rest, then the table is full.
  int e1 = 0, e2 = 0;
  ASSERT_EQ(FtTakeSlot(t, &e1), FT_OK);
  ASSERT_EQ(FtTakeSlot(t, &e2), FT_OK);
  EXPECT_EQ(e1, 1);
  EXPECT_EQ(e2, 2);
  EXPECT_EQ(FtTakeSlot(t, &e), FT_ENOMEM);
  EXPECT_EQ(walk(t, t->usedHead), (std::vector<int>{72, 56, 40}));
  EXPECT_EQ(slot(t, 56).prev, 72);

  // Returning the middle one unlinks it and makes it the next taken.
  ASSERT_EQ(FtReturnSlot(t, 1), FT_OK);
  EXPECT_EQ(walk(t, t->usedHead), (std::vector<int>{72, 40}));
  EXPECT_EQ(slot(t, 40).prev, 72);
  EXPECT_EQ(t->freeHead, 56);
  EXPECT_EQ(FtReturnSlot(t, 1), FT_EINVARG);
  EXPECT_EQ(FtReturnSlot(t, 3), FT_EINVARG);
  EXPECT_EQ(FtReturnSlot(t, -1), FT_EINVARG);

  // A returned slot counts free again after an automatic rebuild.
  ASSERT_EQ(FtAutoRebuild(t), FT_OK);
  EXPECT_EQ(walk(t, t->usedHead), (std::vector<int>{72, 40}));
  EXPECT_EQ(walk(t, t->freeHead), (std::vector<int>{56}));
  ASSERT_EQ(FtTakeSlot(t, &e), FT_OK);
  EXPECT_EQ(e, 1);

  // A slot with both words -1 goes in neither list.
  ASSERT_EQ(FtReturnSlot(t, 2), FT_OK);
  FT_SLOT gone{-1, -1};
  memcpy(reinterpret_cast<char *>(t) + 72, &gone, sizeof gone);
  ASSERT_EQ(FtAutoRebuild(t), FT_OK);
  EXPECT_EQ(walk(t, t->usedHead), (std::vector<int>{56, 40}));
  EXPECT_EQ(walk(t, t->freeHead), (std::vector<int>{}));
}

int evenElement(void *elem) { return *static_cast<int *>(elem) % 2 == 0; }
int aboveLimit(void *elem, void *user) { return *static_cast<int *>(elem) > *static_cast<int *>(user); }

TEST(FtTable, RebuildByCallback) {
  const int n = 6;
  Block b(FtGetAdmSize(0, n, sizeof(int)));
  memset(b.mem(), 0, 16);
  FT_HDL t = nullptr;
  ASSERT_EQ(FtInit(b.mem(), "R", 0, n, sizeof(int), &t), FT_OK);
  for (int i = 0; i < n; i++)
    *static_cast<int *>(FtElement(t, i)) = i;
  ASSERT_EQ(FtRebuild(t, evenElement), FT_OK);
  // Used in falling, free in rising address order.
  EXPECT_EQ(walk(t, t->usedHead), (std::vector<int>{40 + 4 * 16, 40 + 2 * 16, 40}));
  EXPECT_EQ(walk(t, t->freeHead), (std::vector<int>{40 + 16, 40 + 3 * 16, 40 + 5 * 16}));
  EXPECT_EQ(slot(t, 40 + 2 * 16).prev, 40 + 4 * 16);
  EXPECT_EQ(slot(t, 40 + 4 * 16).prev, 0);

  int limit = 3;
  ASSERT_EQ(FtRebuild2(t, aboveLimit, &limit), FT_OK);
  EXPECT_EQ(walk(t, t->usedHead), (std::vector<int>{40 + 5 * 16, 40 + 4 * 16}));
  EXPECT_EQ(walk(t, t->freeHead), (std::vector<int>{40, 56, 72, 88}));
  // Returning and taking keep working on the rebuilt lists.
  int e = 0;
  ASSERT_EQ(FtTakeSlot(t, &e), FT_OK);
  EXPECT_EQ(e, 0);
  ASSERT_EQ(FtReturnSlot(t, 4), FT_OK);
  EXPECT_EQ(walk(t, t->usedHead), (std::vector<int>{40, 40 + 5 * 16}));
  EXPECT_EQ(FtRebuild(t, nullptr), FT_EINVARG);
}

TEST(FiErr, Texts) {
  EXPECT_STREQ(FiGetErrInfo(0), "FI_OK: successful operation");
  EXPECT_STREQ(FiGetErrInfo(4), "FI_ENOTFOUND: Entry not found");
  EXPECT_STREQ(FiGetErrInfo(8), "FI_ALREADYINIT: Already initialized");
  EXPECT_STREQ(FtGetErrInfo(6), "FT_EINVARG: Invalid argument");
  EXPECT_STREQ(FtGetErrInfo(7), "FT_ENOTIMPL: Not yet implemented");
  const KUV_UC *fi = FiGetErrInfo(9);
  EXPECT_STREQ(fi, "FiGetErrInfo: unknon error code: 9");
  const KUV_UC *ft = FtGetErrInfo(-1);
  EXPECT_STREQ(ft, "FtGetErrInfo: unknon error code: -1");
  // One buffer serves both.
  EXPECT_EQ(fi, ft);
}

} // namespace
