// Path tree index and list index: sizes, searches, shared mappings, and a
// random run against std::map with the tree checked after every step.
#include "base/fi/fixx.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/exports.h"

namespace {

// 8-byte aligned memory.
struct Block {
  // Rounds up to whole 64-bit words so the area starts 8-byte aligned: n = 17 gives 3 words (24
  // bytes), and n = 16 also gives 3, one word to spare.
  explicit Block(size_t n) : words(n / 8 + 1, 0xA5A5A5A5A5A5A5A5ull) {}
  void *mem() { return words.data(); }
  std::vector<uint64_t> words;
};

// Keys and data of fixed length kept in one arena, the base of the offsets.
struct Keys {
  // One byte beyond len * cap; with the default cap of 4096, an arena of 4-byte keys holds 16384
  // key bytes plus that spare byte.
  explicit Keys(int len, size_t cap = 4096) : len(len), bytes(size_t(len) * cap + 1) {}
  // Appends k without a terminator and returns where it landed; the index sees keys only as
  // offsets from base(), so stored bytes must stay put, which holds because bytes is never resized
  // after construction.
  const char *add(const std::string &k) {
    EXPECT_EQ(int(k.size()), len);
    // Both checks only report; the copy below still runs when they fail.
    EXPECT_LE(used + size_t(len), bytes.size());
    char *p = bytes.data() + used;
    memcpy(p, k.data(), size_t(len));
    used += size_t(len);
    return p;
  }
  char *base() { return bytes.data(); }
  int len;
  std::vector<char> bytes;
  size_t used = 0;
};

// s must be no longer than len; "/a" padded to 8 gives "/a" and six blanks, the form keys take in
// the fixed-length index.
std::string pad(const std::string &s, int len, char fill = ' ') { return s + std::string(size_t(len) - s.size(), fill); }

// What a display function writes to its stream.
template <class Show> std::string printed(Show show) {
  char *buf = nullptr;
  size_t len = 0;
  // open_memstream updates buf and len only on flush or close, so fclose must come before they are
  // read; the buffer is then the caller's to free.
  FILE *fp = open_memstream(&buf, &len);
  EXPECT_EQ(show(fp), FI_OK);
  fclose(fp);
  std::string s(buf, len);
  free(buf);
  return s;
}

// One area with one open index.
struct Tree {
  // The same count of four index records and the same sizes go to FiGetAdmSize and FiInit, so the
  // block holds the area; index 7 is opened with the key arena as its base.
  Tree(int keyLen, int maxKeys = 100, int flags = 0, char wildcard = '*', char fill = ' ')
      : keys(keyLen), block(FiGetAdmSize(4, maxKeys, keyLen, flags)) {
    EXPECT_EQ(FiInit(block.mem(), "TREE", flags, 4, maxKeys, keyLen, wildcard, fill, &area), FI_OK);
    EXPECT_EQ(FiOpenIndex(area, 7, 0, keys.base(), keyLen, &d), FI_OK);
  }
  ~Tree() {
    // Tests may close d themselves; closing again only while inUse is still set keeps the
    // destructor from a second close.
    if (d != nullptr && d->inUse)
      FiCloseIndex(d);
  }
  // The key is stored once and passed as both key and data pointer; the leaf is returned on
  // failure too, where FI_EEXISTS hands back the leaf of the key already stored.
  int insert(const std::string &k, int expect = FI_OK) {
    int leaf = 0;
    const char *stored = keys.add(k);
    EXPECT_EQ(FiInsert(d, stored, stored, &leaf), expect) << k;
    return leaf;
  }
  // keyOffset is relative to the arena base given at open, so the key bytes are read back from
  // keys, not from the index.
  std::string keyOf(int leaf) { return std::string(keys.base() + FiLeaf(d, leaf)->keyOffset, size_t(keys.len)); }
  FI_STATISTICS stats(int expect = FI_OK) {
    FI_STATISTICS st;
    EXPECT_EQ(FiAnalyze(d, &st), expect);
    return st;
  }
  // Calls FiFind until status is no longer 1, handing status back unchanged between calls; a leaf
  // delivered on two pages fails the test. Three matches at capacity 1 take three calls, with
  // statuses 1, 1, 0.
  std::set<std::string> findAll(const std::string &pattern, int capacity = 64) {
    std::set<std::string> got;
    std::vector<int> leaves(static_cast<size_t>(capacity));
    int status = -1, count = 0;
    do {
      EXPECT_EQ(FiFind(d, pattern.data(), capacity, leaves.data(), &count, &status), FI_OK);
      for (int i = 0; i < count; i++)
        EXPECT_TRUE(got.insert(keyOf(leaves[size_t(i)])).second) << "delivered twice";
    } while (status == 1);
    return got;
  }
  std::string longest(const std::string &path) {
    int leaf = 0;
    int rc = FiFindLongestPath(d, path.data(), int(path.size()), '/', '/', &leaf);
    return rc == FI_OK ? keyOf(leaf) : std::string("<none>");
  }
  // The index record sits idxOffset bytes past the area start; its root holds a leaf number when a
  // single key is left, as the shapes test shows.
  int root() { return reinterpret_cast<FI_IDX_REC *>(reinterpret_cast<char *>(area) + d->idxOffset)->root; }
  std::string display() {
    return printed([this](FILE *fp) { return FiDisplay(d, fp); });
  }
  Keys keys;
  Block block;
  FI_ADM *area = nullptr;
  FI_DESCR *d = nullptr;
};

TEST(FiTree, AdministrationSizes) {
  // Fixed sizes for these arguments, so a change in the area layout shows up here first.
  EXPECT_EQ(FiGetAdmSize(10, 100, 0, 0), 50560u);
  EXPECT_EQ(FiLGetAdmSize(10), 856u);
  EXPECT_EQ(FiLGetAdmSize(5), 512u);
  struct {
    int keys, flags, nodes;
  } cases[] = {{100, 0, 100}, {999, 0, 999}, {2000, 0, 1200}, {3333, 0, 1999}, {3333, 2, 3333}};
  for (auto c : cases) {
    Block b(FiGetAdmSize(1, c.keys, 8, c.flags));
    FI_ADM *a = nullptr;
    ASSERT_EQ(FiInit(b.mem(), "N", c.flags, 1, c.keys, 8, '*', ' ', &a), FI_OK);
    EXPECT_EQ(a->maxNodes, c.nodes) << c.keys << " keys, flags " << c.flags;
    FI_DESCR *d = nullptr;
    ASSERT_EQ(FiOpenIndex(a, 1, 0, nullptr, 8, &d), FI_OK);
    FI_STATISTICS st;
    ASSERT_EQ(FiAnalyze(d, &st), FI_OK);
    // A fresh index has every node and every leaf in its pools.
    EXPECT_EQ(st.freeNodes, c.nodes);
    EXPECT_EQ(st.freeLeaves, c.keys);
    // The work stack ends inside the memory asked for.
    EXPECT_LE(size_t(a->workStack) + 16u * size_t(c.keys), FiGetAdmSize(1, c.keys, 8, c.flags));
    FiCloseIndex(d);
  }
}

TEST(FiTree, InitDestroyAndOpen) {
  Block b(FiGetAdmSize(2, 10, 4, 0) + 8);
  FI_ADM *a = nullptr;
  // Refused: flags 1, a maximum of one key, and a start 4 bytes off 8-byte alignment; the block's
  // 8 extra bytes keep that shifted start inside it.
  EXPECT_EQ(FiInit(b.mem(), "A", 1, 2, 10, 4, '*', ' ', &a), FI_EINVARG);
  EXPECT_EQ(FiInit(b.mem(), "A", 0, 2, 1, 4, '*', ' ', &a), FI_EINVARG);
  EXPECT_EQ(FiInit(static_cast<char *>(b.mem()) + 4, "A", 0, 2, 10, 4, '*', ' ', &a), FI_EINVARG);
  ASSERT_EQ(FiInit(b.mem(), "A", 0, 2, 10, 4, '*', ' ', &a), FI_OK);
  // The name is padded with blanks to 16 bytes.
  EXPECT_EQ(std::string(a->name, 16), pad("A", 16));

  FI_DESCR *d1 = nullptr, *d2 = nullptr, *d3 = nullptr;
  ASSERT_EQ(FiOpenIndex(a, 5, 0, nullptr, 4, &d1), FI_OK);
  // Opening id 5 again returns FI_ALREADYINIT yet sets d2, taken from the area's own descriptor
  // table because of FI_MODE_AREA_DESCR and pointing at the same index record; the open count
  // stays 1.
  ASSERT_EQ(FiOpenIndex(a, 5, FI_MODE_AREA_DESCR, nullptr, 9, &d2), FI_ALREADYINIT);
  EXPECT_NE(d1, d2);
  EXPECT_EQ(d2, &a->descr[0]);
  EXPECT_EQ(a->openIndexes, 1);
  EXPECT_EQ(d1->idxOffset, d2->idxOffset);

  // Initialising again keeps the index; after FiDestroy it is laid out anew.
  EXPECT_EQ(FiInit(b.mem(), "A", 0, 2, 10, 4, '*', ' ', &a), FI_ALREADYINIT);
  EXPECT_EQ(FiAttachIndex(a, 5, nullptr, &d3), FI_OK);
  EXPECT_EQ(FiAttachIndex(a, 6, nullptr, &d3), FI_ENOTFOUND);
  // A detached descriptor cannot be detached a second time.
  EXPECT_EQ(FiDetachIndex(d3), FI_OK);
  EXPECT_EQ(FiDetachIndex(d3), FI_EINVARG);
  EXPECT_EQ(FiDetachIndex(nullptr), FI_EINVARG);
  EXPECT_EQ(FiDetachIndex(d2), FI_OK);
  EXPECT_EQ(FiCloseIndex(d1), FI_OK);
  EXPECT_EQ(a->openIndexes, 0);
  ASSERT_EQ(FiOpenIndex(a, 5, 0, nullptr, 4, &d1), FI_OK);
  ASSERT_EQ(FiOpenIndex(a, 6, 0, nullptr, 4, &d2), FI_OK);
  // The area was initialised with two index records, so a third open fails.
  ASSERT_EQ(FiOpenIndex(a, 7, 0, nullptr, 4, &d3), FI_ENOMEM) << "two index records only";
  EXPECT_EQ(FiDestroy(a), FI_OK);
  // After FiDestroy the same call succeeds where it returned FI_ALREADYINIT before, and the area
  // starts with no open indexes.
  EXPECT_EQ(FiInit(b.mem(), "A", 0, 2, 10, 4, '*', ' ', &a), FI_OK);
  EXPECT_EQ(a->openIndexes, 0);
  // d1 and d2 were handed out before FiDestroy and are detached only now.
  FiDetachIndex(d1);
  FiDetachIndex(d2);
  int v = 0;
  // Although not implemented, FiGetPstat sets its output to -1.
  EXPECT_EQ(FiGetPstat(nullptr, &v), FI_ENOTIMPL);
  EXPECT_EQ(v, -1);
}

TEST(FiTree, InsertFindRemoveShapes) {
  Tree t(4);
  int a = t.insert("abcx");
  // Tree opens without FI_MODE_AREA_DESCR, so the area's own descriptor slot stays unused.
  EXPECT_EQ(t.d->area->descr[0].inUse, 0);
  EXPECT_EQ(t.insert("abcx", FI_EEXISTS), a) << "the stored key's leaf";
  int b = t.insert("abcy");
  int c = t.insert("abcz");
  // Keys differing only in the last position hang under one inner node.
  FI_STATISTICS st = t.stats();
  // Three leaves at depth 1 below one inner node: height 1, mean depth 1, three children at depth
  // 0 and none below.
  EXPECT_EQ(st.innerNodes, 1);
  EXPECT_EQ(st.leaves, 3);
  EXPECT_EQ(st.height, 1);
  EXPECT_FLOAT_EQ(st.meanDepth, 1);
  EXPECT_FLOAT_EQ(st.childrenByDepth[0], 3);
  EXPECT_FLOAT_EQ(st.childrenByDepth[1], 0);
  EXPECT_FLOAT_EQ(st.pathCost, 3);
  EXPECT_FLOAT_EQ(st.bucketUse, 3);
  EXPECT_EQ(st.keys, 3);
  EXPECT_EQ(st.nodesInUse, 1);

  int leaf = 0;
  EXPECT_EQ(FiFindExact(t.d, "abcy", &leaf), FI_OK);
  EXPECT_EQ(leaf, b);
  EXPECT_EQ(FiFindExact(t.d, "abcw", &leaf), FI_ENOTFOUND);
  // The three keys differ only in the last position, so the tree never branches on the first
  // character; FiFindExact still compares the whole key.
  EXPECT_EQ(FiFindExact(t.d, "xbcx", &leaf), FI_ENOTFOUND) << "positions the tree skips are compared";

  EXPECT_EQ(FiRemove(t.d, b), FI_OK);
  // Removing the same leaf twice reports FI_ENOTFOUND.
  EXPECT_EQ(FiRemove(t.d, b), FI_ENOTFOUND);
  EXPECT_EQ(FiRemove(t.d, c), FI_OK);
  // The last key left under the root's only inner node becomes the root.
  EXPECT_EQ(t.root(), a);
  st = t.stats();
  EXPECT_EQ(st.innerNodes, 0);
  EXPECT_EQ(st.nodesInUse, 0);
  EXPECT_EQ(st.height, 0);
  EXPECT_EQ(FiRemove(t.d, a), FI_OK);
  EXPECT_EQ(FiFindExact(t.d, "abcx", &leaf), FI_ENOTFOUND);
  st = t.stats();
  EXPECT_EQ(st.leaves, 0);
  // Every leaf is back in the pool of 100.
  EXPECT_EQ(st.freeLeaves, 100);
}

TEST(FiTree, LeavesOfAnotherIndexAreNotRemoved) {
  Tree t(2);
  FI_DESCR *other = nullptr;
  ASSERT_EQ(FiOpenIndex(t.area, 8, 0, t.keys.base(), 2, &other), FI_OK);
  int mine = t.insert("aa");
  t.insert("ab");
  int theirs = 0;
  // The key goes into the shared arena and the arena base is passed as data, unlike Tree::insert.
  ASSERT_EQ(FiInsert(other, t.keys.add("zz"), t.keys.base(), &theirs), FI_OK);
  // Each index removes only its own leaves; a leaf of the other index, or a number out of range,
  // gives FI_ENOTFOUND.
  EXPECT_EQ(FiRemove(other, mine), FI_ENOTFOUND);
  EXPECT_EQ(FiRemove(t.d, theirs), FI_ENOTFOUND);
  EXPECT_EQ(FiRemove(t.d, 12345), FI_ENOTFOUND);
  // A second descriptor on the closed index is refused, not let into the
  // free record.
  FI_DESCR *stale = nullptr;
  ASSERT_EQ(FiAttachIndex(t.area, 8, t.keys.base(), &stale), FI_OK);
  EXPECT_EQ(FiCloseIndex(other), FI_OK);
  int leaf = 0;
  // Once other is closed, stale still names the freed index record; insert and find refuse it with
  // FI_EINVARG, close with FI_ENOTFOUND, and detach still succeeds.
  EXPECT_EQ(FiInsert(stale, t.keys.add("yy"), t.keys.base(), &leaf), FI_EINVARG);
  EXPECT_EQ(FiFindExact(stale, "zz", &leaf), FI_EINVARG);
  EXPECT_EQ(FiCloseIndex(stale), FI_ENOTFOUND);
  EXPECT_EQ(FiDetachIndex(stale), FI_OK);
  // Index 7 keeps both of its keys.
  EXPECT_EQ(t.stats().keys, 2);
}

TEST(FiTree, PoolExhaustionLeavesTheTreeUnchanged) {
  // From 1000 keys on there are 0.6 inner nodes per key: 1000 keys over two
  // characters need 999 and run out of inner nodes first.
  Tree t(10, 1000);
  int stored = 0, rc = FI_OK;
  // Stops at the first failure; stored counts the inserts that succeeded.
  for (int i = 0; i < 1000 && rc == FI_OK; i++) {
    // Binary digits: every key beyond the first needs an inner node.
    std::string k;
    for (int bit = 9; bit >= 0; bit--)
      k += char('0' + ((i >> bit) & 1));
    int leaf = 0;
    rc = FiInsert(t.d, t.keys.add(k), t.keys.base(), &leaf);
    stored += rc == FI_OK;
  }
  // Inner nodes ran out first and none are free, yet the failed insert kept no leaf: keys and free
  // leaves still add up to 1000.
  EXPECT_EQ(rc, FI_ENOMEM);
  FI_STATISTICS st = t.stats();
  EXPECT_EQ(st.freeNodes, 0);
  EXPECT_EQ(st.keys, stored);
  EXPECT_EQ(st.freeLeaves, 1000 - stored);

  // Leaves run out in a small area.
  Tree s(2, 2);
  s.insert("aa");
  s.insert("ab");
  s.insert("ac", FI_ENOMEM);
  EXPECT_EQ(s.stats().keys, 2);
}

TEST(FiTree, WildcardSearch) {
  Tree t(4);
  for (const char *k : {"ab*d", "abcd", "abxd", "zbcd", "abce"})
    t.insert(k);
  using S = std::set<std::string>;
  // Wildcards count on both sides: the stored "ab*d" matches any third character, and a '*' in the
  // pattern matches any stored one, so "*bc*" finds all but "abxd".
  EXPECT_EQ(t.findAll("abqd"), (S{"ab*d"})) << "a stored wildcard matches any character";
  EXPECT_EQ(t.findAll("abcd"), (S{"ab*d", "abcd"}));
  EXPECT_EQ(t.findAll("ab*d"), (S{"ab*d", "abcd", "abxd"}));
  EXPECT_EQ(t.findAll("*bc*"), (S{"ab*d", "abcd", "zbcd", "abce"}));
  EXPECT_EQ(t.findAll("****").size(), 5u);
  EXPECT_EQ(t.findAll("qqqq"), S{});

  // Paging: one leaf per call, status 1 while more follow.
  std::set<int> seen;
  int status = -1, count = 0, leaf = 0;
  std::vector<int> statuses;
  do {
    ASSERT_EQ(FiFind(t.d, "ab*d", 1, &leaf, &count, &status), FI_OK);
    ASSERT_EQ(count, 1);
    seen.insert(leaf);
    statuses.push_back(status);
  } while (status == 1);
  // Three matches at capacity 1: status stays 1 until the last leaf is delivered.
  EXPECT_EQ(statuses, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(seen.size(), 3u);

  // Removing the stored wildcard key clears the way to it.
  int wild = 0;
  ASSERT_EQ(FiFindExact(t.d, "ab*d", &wild), FI_OK);
  ASSERT_EQ(FiRemove(t.d, wild), FI_OK);
  // Without the stored wildcard key nothing matches "abqd", and the other four keys remain.
  EXPECT_EQ(t.findAll("abqd"), S{});
  EXPECT_EQ(t.stats().keys, 4);
}

TEST(FiTree, LongestPath) {
  Tree t(8);
  t.insert(pad("/a", 8));
  t.insert(pad("/a/b", 8));
  // A prefix counts only where the path ends or a separator follows it: "/ac" has 'c' after "/a",
  // so nothing matches, and "/a/bc" stops at "/a" because 'c' follows "/a/b".
  struct {
    const char *path;
    const char *found;
  } cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/x", "/a"}, {"/ac", "<none>"},  {"/a/b", "/a/b"},
      {"/a", "/a"},       {"/a/", "/a"},  {"/b", "<none>"},   {"/a/bc", "/a"},
  };
  for (auto c : cases) {
    std::string want = std::string(c.found) == "<none>" ? c.found : pad(c.found, 8);
    EXPECT_EQ(t.longest(c.path), want) << c.path;
  }
  // The full-length form takes the padded path.
  int leaf = 0;
  // FiFindLongestPathOld takes no length, so the path is padded to the full key length.
  EXPECT_EQ(FiFindLongestPathOld(t.d, pad("/a/b/c", 8).data(), '/', '/', &leaf), FI_OK);
  EXPECT_EQ(t.keyOf(leaf), pad("/a/b", 8));
  EXPECT_EQ(FiFindLongestPathOld(t.d, pad("/a/bc", 8).data(), '/', '/', &leaf), FI_OK);
  EXPECT_EQ(t.keyOf(leaf), pad("/a", 8));
  // A length of 9 exceeds the key length of 8 and is refused.
  EXPECT_EQ(FiFindLongestPath(t.d, "/a", 9, '/', '/', &leaf), FI_EINVARG);
  // Two separators: the second ends a prefix too.
  EXPECT_EQ(FiFindLongestPath(t.d, "/a\\z", 4, '/', '\\', &leaf), FI_OK);
  EXPECT_EQ(t.keyOf(leaf), pad("/a", 8));
}

TEST(FiTree, CloseReturnsEverythingToThePools) {
  Tree t(6, 300);
  FI_STATISTICS before = t.stats();
  FI_DESCR *other = nullptr;
  ASSERT_EQ(FiOpenIndex(t.area, 9, 0, t.keys.base(), 6, &other), FI_OK);
  // Fixed seed, so runs repeat; duplicate draws among the 200 are possible and the insert result
  // is not checked.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; i++) {
    char k[7];
    // Six decimal digits with leading zeros, seven bytes with the terminator.
    snprintf(k, sizeof k, "%06u", unsigned(rng() % 1000000));
    int leaf = 0;
    FiInsert(other, t.keys.add(k), t.keys.base(), &leaf);
  }
  FI_STATISTICS full;
  ASSERT_EQ(FiAnalyze(other, &full), FI_OK);
  EXPECT_GT(full.nodesInUse, 0);
  // Both indexes in the area are counted.
  EXPECT_EQ(full.indexes, 2);
  EXPECT_EQ(FiCloseIndex(other), FI_OK);
  // A closed descriptor cannot be closed a second time.
  EXPECT_EQ(FiCloseIndex(other), FI_EINVARG);
  FI_STATISTICS after = t.stats();
  // Closing the second index returned every leaf, node and record it had taken.
  EXPECT_EQ(after.freeLeaves, before.freeLeaves);
  EXPECT_EQ(after.freeNodes, before.freeNodes);
  EXPECT_EQ(after.freeRecords, before.freeRecords);
  EXPECT_EQ(after.indexes, 1);
}

TEST(FiTree, DisplayShowsTheTree) {
  Tree t(4);
  EXPECT_EQ(t.display(), " PT : 0 keys\n");
  // Byte 0x01 is printed as '.'. The two keys first differ at position 3, shown as inner node [3];
  // adding "qb\x01y" puts an inner node for position 0 above it.
  t.insert("ab\x01x");
  t.insert("ab\x01y");
  EXPECT_EQ(t.display(), " PT : 2 keys\n"
                         " -> [3]\n"
                         "     y> ab.y\n"
                         "     x> ab.x\n");
  t.insert("qb\x01y");
  EXPECT_EQ(t.display(), " PT : 3 keys\n"
                         " -> [0]\n"
                         "     q> qb.y\n"
                         "     a> [3]\n"
                         "         y> ab.y\n"
                         "         x> ab.x\n");
}

// Built in a shared file mapping, the index is found again from a process
// that maps the file at another address with its own base.
TEST(FiTree, SharedMappingAtAnotherAddress) {
  // 50 keys of 8 bytes; the area is sized for K + 1 keys so the child can add one.
  const int L = 8, K = 50;
  size_t adm = FiGetAdmSize(2, K + 1, L, 0);
  // Key bytes follow the administration part in the same file, so offsets from the mapping start
  // reach them from either mapping.
  size_t size = adm + size_t(K * L) + 4096;
  char path[] = "/tmp/fixxptXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file is unlinked at once; the open descriptor and the mapping keep it alive.
  unlink(path);
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
  char *m = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(m, MAP_FAILED);
  FI_ADM *a = nullptr;
  ASSERT_EQ(FiInit(m, "SHARED", 0, 2, K + 1, L, '*', ' ', &a), FI_OK);
  FI_DESCR *d = nullptr;
  // The mapping start is the base for key and data offsets, so they stay valid in a mapping at
  // another address.
  ASSERT_EQ(FiOpenIndex(a, 1, 0, m, L, &d), FI_OK);
  char *keys = m + adm;
  std::map<std::string, int> leaves;
  for (int i = 0; i < K; i++) {
    char *k = keys + i * L;
    // snprintf writes L + 1 bytes; each terminator lands in the next key's first byte, which that
    // key then overwrites. 7919 and 1000 share no factor, so the 50 keys differ: i = 1 gives
    // "/p000919".
    snprintf(k, size_t(L) + 1, "/p%06d", i * 7919 % 1000);
    int leaf = 0;
    ASSERT_EQ(FiInsert(d, k, k, &leaf), FI_OK);
    leaves[std::string(k, size_t(L))] = leaf;
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child maps the file once more, at an address the parent never used.
    char *m2 = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    munmap(m, size);
    // Each failed check sets its own bit of the exit status: bit 2 for an exact find, bit 4 for
    // the wildcard scan, and so on.
    int bad = m2 == MAP_FAILED || m2 == m;
    FI_DESCR *d2 = nullptr;
    bad |= (FiAttachIndex(reinterpret_cast<FI_ADM *>(m2), 1, m2, &d2) != FI_OK) << 1;
    for (auto &[k, leaf] : leaves) {
      int got = 0;
      bad |= (FiFindExact(d2, k.data(), &got) != FI_OK || got != leaf) << 2;
      // Data offsets are resolved against m2 as well.
      FI_LEAF *l = FiLeaf(d2, got);
      bad |= (l == nullptr || memcmp(m2 + l->dataOffset, k.data(), size_t(L)) != 0) << 3;
    }
    int got = 0, count = 0, status = -1;
    std::vector<int> all(K);
    // All eight positions wild: every key in one call of capacity K, with status 0.
    bad |= (FiFind(d2, "********", K, all.data(), &count, &status) != FI_OK || count != K || status != 0) << 4;
    // A new key from this side, found by the parent.
    char *nk = m2 + adm + K * L;
    memcpy(nk, "/new    ", size_t(L));
    bad |= (FiInsert(d2, nk, nk, &got) != FI_OK) << 5;
    // _exit skips the test framework's cleanup and the atexit handlers in the child.
    _exit(bad);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  int leaf = 0;
  // The key the child inserted is found through the parent's descriptor.
  EXPECT_EQ(FiFindExact(d, "/new    ", &leaf), FI_OK);
  FI_STATISTICS stats;
  EXPECT_EQ(FiAnalyze(d, &stats), FI_OK);
  // The parent's 50 keys plus the child's one.
  EXPECT_EQ(stats.keys, K + 1);
  FiCloseIndex(d);
  munmap(m, size);
  close(fd);
}

// Random inserts, removes and finds against std::map; the tree must stay
// consistent after every step and the searches agree with the model. Keys are
// paths padded with blanks, some with the wildcard in them.
TEST(FiTree, RandomAgainstMap) {
  const int L = 5, K = 400;
  Tree t(L, K, 0, '*', ' ');
  std::map<std::string, int> model;
  // Fixed seed, so a failing step repeats on every run.
  std::mt19937 rng(20261214);
  auto randomText = [&](int n, const char *alphabet) {
    std::string k;
    for (int j = 0; j < n; j++)
      k += alphabet[rng() % strlen(alphabet)];
    return k;
  };
  // Keys are stored once and reused, so that the arena stays small.
  std::map<std::string, const char *> where;
  for (int i = 0; i < 600; i++) {
    std::string k = pad(randomText(int(rng() % (L + 1)), "ab/*"), L);
    // Only the first draw of each key is stored, so each key has exactly one address.
    if (!where.count(k))
      where[k] = t.keys.add(k);
  }
  std::vector<std::string> distinct;
  for (auto &[k, p] : where)
    distinct.push_back(k);

  for (int step = 0; step < 10000; step++) {
    const std::string &k = distinct[rng() % distinct.size()];
    // op 0 to 4 inserts (half the steps), 5 to 7 removes, 8 and 9 find exactly.
    int op = int(rng() % 10), leaf = 0;
    if (op < 5) {
      int rc = FiInsert(t.d, where[k], where[k], &leaf);
      // A key already present returns its existing leaf; once the model holds K keys, a new key
      // gets FI_ENOMEM.
      if (model.count(k)) {
        ASSERT_EQ(rc, FI_EEXISTS) << k;
        ASSERT_EQ(leaf, model[k]);
      } else if (int(model.size()) == K) {
        ASSERT_EQ(rc, FI_ENOMEM);
      } else {
        ASSERT_EQ(rc, FI_OK) << k;
        model[k] = leaf;
      }
    } else if (op < 8) {
      auto it = model.find(k);
      if (it != model.end()) {
        ASSERT_EQ(FiRemove(t.d, it->second), FI_OK) << k;
        model.erase(it);
      }
    } else {
      int rc = FiFindExact(t.d, k.data(), &leaf);
      ASSERT_EQ(rc, model.count(k) ? FI_OK : FI_ENOTFOUND) << k;
      if (rc == FI_OK) {
        ASSERT_EQ(leaf, model[k]);
      }
    }
    FI_STATISTICS st;
    // The tree is analysed after every step, and its leaf count must equal the model's size.
    ASSERT_EQ(FiAnalyze(t.d, &st), FI_OK) << "step " << step;
    ASSERT_EQ(st.leaves, int(model.size()));
    // The costlier searches run only every 25th step.
    if (step % 25 != 0)
      continue;
    // Wildcard search against a scan of the model.
    std::string pat = randomText(L, "ab/* ");
    std::set<std::string> want;
    for (auto &[mk, ml] : model) {
      bool match = true;
      for (int j = 0; j < L; j++)
        match &= mk[size_t(j)] == pat[size_t(j)] || mk[size_t(j)] == '*' || pat[size_t(j)] == '*';
      if (match)
        want.insert(mk);
    }
    // A capacity of 1 to 4 varies how many pages the search takes.
    ASSERT_EQ(t.findAll(pat, 1 + int(rng() % 4)), want) << pat;
    // Longest path against the longest stored prefix ending at a separator.
    std::string path = randomText(int(rng() % (L + 1)), "ab/");
    std::string best = "<none>";
    // The prefix ending at i counts when i is the end or path[i] is '/'; a later i overwrites, so
    // best is the longest: for "a/b", "a" at i = 1 and then "a/b" at i = 3 are tried, each padded
    // to 5.
    for (size_t i = 0; i <= path.size(); i++)
      if ((i == path.size() || path[i] == '/') && model.count(pad(path.substr(0, i), L)))
        best = pad(path.substr(0, i), L);
    ASSERT_EQ(t.longest(path), best) << "path '" << path << "'";
  }
}

// ---- list index ----

struct ListFixture {
  // Wildcard '*' and fill '-'; the key arena base goes to FiLInit.
  explicit ListFixture(int n, int keyLen = 4) : keys(keyLen), block(FiLGetAdmSize(n)) {
    EXPECT_EQ(FiLInit(block.mem(), keys.base(), n, keyLen, '*', '-', &list), FI_OK);
  }
  int insert(const std::string &k, int expect = FI_OK) {
    int leaf = 0;
    const char *stored = keys.add(k);
    EXPECT_EQ(FiLInsert(list, stored, stored, &leaf), expect);
    return leaf;
  }
  std::string display() {
    return printed([this](FILE *fp) { return FiLDisplay(list, fp); });
  }
  Keys keys;
  Block block;
  FIL_ADM *list = nullptr;
};

TEST(FiList, InsertFindRemoveAndDisplay) {
  ListFixture l(3);
  int leaf = 0;
  // Removing from an empty list reports FI_ERROR.
  EXPECT_EQ(FiLRemove(l.list, 48), FI_ERROR);
  EXPECT_EQ(FiLFind(l.list, "abcd", &leaf), FI_ENOTFOUND);
  int first = l.insert("ab*d");
  int second = l.insert("abcd");
  EXPECT_NE(first, second);
  // Both stored keys match "abcd"; the later insert is found first.
  EXPECT_EQ(FiLFind(l.list, "abcd", &leaf), FI_OK);
  EXPECT_EQ(leaf, second) << "the newer first";
  EXPECT_EQ(FiLFind(l.list, "abxd", &leaf), FI_OK);
  EXPECT_EQ(leaf, first);
  // A pattern of wildcards matches as well.
  EXPECT_EQ(FiLFind(l.list, "****", &leaf), FI_OK);
  // Display lists the newest key first, numbered from 0.
  EXPECT_EQ(l.display(), "PTL: 2 keys.\n#  0  abcd\n#  1  ab*d\n");
  // The same key may be stored twice; a fourth insert fails on a list of three.
  l.insert("abcd");
  l.insert("zzzz", FI_ENOMEM);
  EXPECT_EQ(FiLRemove(l.list, second), FI_OK);
  // A leaf already taken off gives FI_EINVARG, unlike the FI_ERROR on an empty list.
  EXPECT_EQ(FiLRemove(l.list, second), FI_EINVARG) << "a leaf no longer on the list";
  EXPECT_EQ(l.list->keys, 2);
  // The freed place takes a new key with a leaf other than 0; byte 0x02 shows as '.'.
  EXPECT_NE(l.insert("q\x02qq"), 0);
  EXPECT_EQ(l.display(), "PTL: 3 keys.\n#  0  q.qq\n#  1  abcd\n#  2  ab*d\n");
  EXPECT_EQ(FiLDestroy(), FI_OK);
  FIL_ADM *bad = nullptr;
  // A start 4 bytes off alignment is refused.
  EXPECT_EQ(FiLInit(static_cast<char *>(l.block.mem()) + 4, nullptr, 3, 4, '*', '-', &bad), FI_EINVARG);
}

TEST(FiList, EveryLeafComesBack) {
  // Eight one-byte keys fill the list, and the ninth is refused in every round.
  ListFixture l(8, 1);
  std::vector<int> leaves;
  for (int round = 0; round < 3; round++) {
    for (char c = 'a'; c < 'i'; c++)
      leaves.push_back(l.insert(std::string(1, c)));
    l.insert("z", FI_ENOMEM);
    for (int lf : leaves)
      EXPECT_EQ(FiLRemove(l.list, lf), FI_OK);
    leaves.clear();
    EXPECT_EQ(l.list->keys, 0);
    // With every leaf removed, keys and first are back to 0, and the next round fills all eight
    // places again.
    EXPECT_EQ(l.list->first, 0);
    // Resets the arena so each round reuses the same bytes.
    l.keys.used = 0;
  }
}

// The index functions are for programs; the pools, the sub-parameter and the
// formula parsers stay inside the library.
TEST(FiExports, IndexFunctionsLeaveTheLibrary) {
  // Names in the first list must be exported by the library, names in the second must not.
  kuvtest::ExpectExports({"FiGetAdmSize", "FiInit", "FiDestroy", "FiOpenIndex", "FiAttachIndex", "FiDetachIndex",
                          "FiCloseIndex", "FiInsert", "FiRemove", "FiFindExact", "FiFind", "FiFindLongestPath",
                          "FiFindLongestPathOld", "FiGetPstat", "FiLGetAdmSize", "FiLInit", "FiLDestroy",
                          "FiLInsert", "FiLFind", "FiLRemove", "FiLDisplay", "FiAnalyze", "FiDisplay"},
                         {"FsGetAdmSize", "FsInit", "FsTake", "UtilParseSubParam", "UtilPrintSubParam", "fparser",
                          "fparserparse", "fparser_buildin_symbols"});
}

TEST(FiErr, TextsShared) {
  // The text is the code's name, a colon, then its description.
  EXPECT_STREQ(FiGetErrInfo(FI_ENOTIMPL), "FI_ENOTIMPL: Not yet implemented");
}

} // namespace
