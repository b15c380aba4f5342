// Conversion tables in the cache block: allocation at the area limits, the
// input trees with their fallback fill, output tables with their long
// sequences and block compression, copy-on-write, and the undo of a load.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

class Tables : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
    rscpsst__save_state_of_tabs();
  }
  void TearDown() override {
    rscpfct1__finish_copying_of_t1_tables();
    CacheTest::TearDown();
  }
  static uint32_t *NewT1() {
    int n = rscpc1__create_t1();
    EXPECT_NE(n, 0);
    return rscpt1__addr(n);
  }
  static uint16_t *NewT2() {
    uint32_t pos = rscpc2__create_t2();
    EXPECT_NE(pos, 0u);
    return reinterpret_cast<uint16_t *>(rscpmpGet() + pos);
  }
  static uint32_t Char(int code, int len = 0) { return 0x20000000u | len << 24 | code; }
};

TEST_F(Tables, AllocationAtTheAreaLimits) {
  rscpCCC_t *h = H();
  // A T1 fits exactly into the gap; the next one does not.
  h->first_t2 = h->end_t1 + 1032;
  uint32_t *t1 = nullptr;
  uint16_t n = 0;
  ASSERT_EQ(rscpaT1__allocate_a_T1(&t1, &n), 0);
  EXPECT_EQ(n * 1032u, h->first_t2 - 1032);
  EXPECT_EQ(t1, rscpt1__addr(n));
  EXPECT_EQ(h->noof_t1, 1);
  EXPECT_EQ(rscpaT1__allocate_a_T1(&t1, &n), RSCPETOOLONG);
  EXPECT_EQ(t1, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(h->overflow, 1);
  EXPECT_EQ(lastError().text, "KUVPARAM(rsts/ccc/cachesize) too small");
  EXPECT_EQ(lastError().key, "F1A");
  EXPECT_EQ(lastError().param1, "cachesize&6000000&?&");

  // A T2 needs strictly more than its size.
  EXPECT_EQ(rscpt2s__t2_size(), 37504u);
  h->overflow = 0;
  h->first_t2 = h->end_t1 + 37504;
  uint16_t *t2 = nullptr;
  uint32_t pos = 0;
  EXPECT_EQ(rscpaT2__allocate_a_T2(&t2, &pos), RSCPETOOLONG);
  EXPECT_EQ(h->overflow, 1);
  h->first_t2 = h->end_t1 + 37505;
  ASSERT_EQ(rscpaT2__allocate_a_T2(&t2, &pos), 0);
  EXPECT_EQ(pos, h->end_t1 + 1);
  EXPECT_EQ(h->first_t2, pos);
  EXPECT_EQ(reinterpret_cast<char *>(t2), rscpmpGet() + pos);
  EXPECT_EQ(h->noof_t2, 1);
}

TEST_F(Tables, TwoT3ShareOneUnit) {
  rscpCCC_t *h = H();
  uint32_t end = h->end_t1;
  int a = rscpc3__create_t3();
  EXPECT_EQ(static_cast<uint32_t>(a) * 516, end);
  EXPECT_EQ(h->frag_t3, static_cast<uint32_t>(a + 1));
  EXPECT_EQ(rscpc3__create_t3(), a + 1);
  EXPECT_EQ(h->frag_t3, 0u);
  EXPECT_EQ(h->end_t1, end + 1032);
  EXPECT_EQ(rscpc3__create_t3(), a + 2);
  EXPECT_EQ(h->end_t1, end + 2064);
  EXPECT_EQ(h->noof_t3, 3);
  EXPECT_EQ(h->noof_t1, 0);
  // No room: 0 and the overflow mark, nothing recorded.
  rscpce_clear_error();
  h->frag_t3 = 0;
  h->first_t2 = h->end_t1 + 1031;
  EXPECT_EQ(rscpc3__create_t3(), 0);
  EXPECT_EQ(h->overflow, 1);
  EXPECT_EQ(rscple_last_error()->count, 0);
}

TEST_F(Tables, LongerSequenceAfterAShorterOne) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    uint32_t *root = NewT1();
    const unsigned char one[] = {0x81}, two[] = {0x81, 0x40};
    ASSERT_EQ(rscpei6__enter_in_126code(root, "T", 100, 0, 1, one, mode, -1), 0);
    EXPECT_EQ(root[0x81], Char(100));
    ASSERT_EQ(rscpei6__enter_in_126code(root, "T", 200, 0, 2, two, mode, -1), 0);
    ASSERT_EQ(root[0x81] & 0xE0000000u, 0x40000000u);
    uint32_t *next = rscpt1__addr(root[0x81] & 0xFFFFFF);
    // The old character stays for every other second byte, as a fallback of length 1.
    for (int i : {0, 0x3F, 0x41, 0xFF, 256}) EXPECT_EQ(next[i], Char(100, 1)) << i;
    EXPECT_EQ(next[257], 0u);
    EXPECT_EQ(next[0x40], mode == 1 ? Char(200) : Char(100, 1));
  }
}

TEST_F(Tables, ShorterSequenceAfterALongerOneFillsTheGaps) {
  uint32_t *root = NewT1();
  const unsigned char two[] = {0x81, 0x40}, three[] = {0x81, 0x41, 0x01}, one[] = {0x81};
  ASSERT_EQ(rscpei6__enter_in_126code(root, "T", 200, 0, 2, two, 0, -1), 0);
  ASSERT_EQ(rscpei6__enter_in_126code(root, "T", 300, 0, 3, three, 0, -1), 0);
  ASSERT_EQ(rscpei6__enter_in_126code(root, "T", 100, 0, 1, one, 0, -1), 0);
  EXPECT_EQ(root[0x81] & 0xE0000000u, 0x40000000u);
  uint32_t *next = rscpt1__addr(root[0x81] & 0xFFFFFF);
  EXPECT_EQ(next[0x40], Char(200));
  EXPECT_EQ(next[0x00], Char(100, 1));
  EXPECT_EQ(next[256], Char(100, 1));
  uint32_t *third = rscpt1__addr(next[0x41] & 0xFFFFFF);
  EXPECT_EQ(third[0x01], Char(300));
  EXPECT_EQ(third[0x02], Char(100, 1));
  EXPECT_EQ(root[257], Char(100, 1));
  // A longer fallback replaces a shorter one, never the other way round.
  EXPECT_EQ(fillBacktraceCharIntoSlot(&third[0x02], Char(250), 2, 0), 1);
  EXPECT_EQ(third[0x02], Char(250, 2));
  EXPECT_EQ(fillBacktraceCharIntoSlot(&third[0x02], Char(100), 1, 0), 0);
  EXPECT_EQ(fillBacktraceCharIntoSlot(&third[0x01], Char(100), 1, 0), 0);
}

TEST_F(Tables, InputGroupsAndLengths) {
  uint32_t *root = NewT1();
  const unsigned char b[] = {0x41};
  ASSERT_EQ(rscpei6__enter_in_126code(root, "T", 65, 0, 1, b, 0, 3), 0);
  ASSERT_EQ(root[3] & 0xE0000000u, 0x40000000u);
  EXPECT_EQ(rscpt1__addr(root[3] & 0xFFFFFF)[0x41], Char(65));
  EXPECT_EQ(root[0x41], 0u);
  // An unknown group is reported, and the character still goes in from the root.
  EXPECT_EQ(rscpei6__enter_in_126code(root, "TAB", 66, 0, 1, b, 0, 12), RSCPEINTERN);
  EXPECT_EQ(lastError().text, "prefix ill.value [-1..11]");
  EXPECT_EQ(lastError().param1, "TAB&ISO-2022&group&12&&");
  EXPECT_EQ(root[0x41], Char(66));
  for (int len : {0, 127}) {
    EXPECT_EQ(rscpei6__enter_in_126code(root, "TAB", 1, 0, len, b, 0, -1), RSCPEINTERN);
    EXPECT_EQ(lastError().key, "F22");
    EXPECT_EQ(lastError().param1, "TAB&" + std::to_string(len) + "&CPCODELEN&");
  }
}

TEST_F(Tables, InputRules) {
  uint32_t *root = NewT1();
  const unsigned char seq[] = {0x1B, 0x24, 0x42};
  ASSERT_EQ(rscpeir__enter_in_rule(root, "T", 0, 5, 3, 3, seq, 0, 0, -1), 0);
  uint32_t *l2 = rscpt1__addr(root[0x1B] & 0xFFFFFF);
  uint32_t *l3 = rscpt1__addr(l2[0x24] & 0xFFFFFF);
  uint32_t rule = 0x60000000u | 3u << 24 | 3u << 13 | 5u;
  EXPECT_EQ(l3[0x42], rule);
  // A rule at a prefix: stored at the first byte.
  const unsigned char esc[] = {0x0E};
  ASSERT_EQ(rscpeir__enter_in_rule(root, "T", 0, 6, 0, 1, esc, 0, 1, -1), 0);
  EXPECT_EQ(root[0x0E], 0x61000006u);
  // A different rule replaces an old one only with mode 1.
  ASSERT_EQ(rscpeir__enter_in_rule(root, "T", 0, 7, 0, 1, esc, 0, 0, -1), 0);
  EXPECT_EQ(root[0x0E], 0x61000006u);
  ASSERT_EQ(rscpeir__enter_in_rule(root, "T", 0, 7, 0, 1, esc, 1, 0, -1), 0);
  EXPECT_EQ(root[0x0E], 0x61000007u);
  // A new rule that reaches the old one's length overwrites it...
  const unsigned char longer[] = {0x0E, 0x21};
  ASSERT_EQ(rscpeir__enter_in_rule(root, "T", 0, 8, 0, 2, longer, 1, 0, -1), 0);
  EXPECT_EQ(root[0x0E], 0x62000008u);
  // ...a shorter one splits it: the old rule stays behind every other byte.
  const unsigned char pre3[] = {0x0F, 0x22, 0x23}, pre2[] = {0x0F, 0x22};
  ASSERT_EQ(rscpeir__enter_in_rule(root, "T", 0, 9, 0, 3, pre3, 0, 1, -1), 0);
  EXPECT_EQ(root[0x0F], 0x63000009u);
  ASSERT_EQ(rscpeir__enter_in_rule(root, "T", 0, 10, 0, 2, pre2, 1, 0, -1), 0);
  ASSERT_EQ(root[0x0F] & 0xE0000000u, 0x40000000u);
  uint32_t *split = rscpt1__addr(root[0x0F] & 0xFFFFFF);
  EXPECT_EQ(split[0x00], 0x63000009u);
  EXPECT_EQ(split[0x22], 0x6200000Au);
  // A character blocks the rule.
  const unsigned char a[] = {0x41};
  rscpei6__enter_in_126code(root, "T", 65, 0, 1, a, 0, -1);
  ASSERT_EQ(rscpeir__enter_in_rule(root, "T", 0, 9, 0, 1, a, 1, 0, -1), 0);
  EXPECT_EQ(root[0x41], Char(65));
  // Refused arguments.
  EXPECT_EQ(rscpeir__enter_in_rule(root, "T", 0, 9, 0, 0, a, 1, 0, -1), RSCPEINVAL);
  EXPECT_EQ(lastError().text, "rscpeir__enter_in_rule(..p_codelen..)");
  testing::internal::CaptureStderr();
  EXPECT_EQ(rscpeir__enter_in_rule(root, "T", 0, 9, 64, 1, a, 1, 0, -1), RSCPEINTERN);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rscpeir__enter_in_rule: attr  64  is too large to fit.\n");
  EXPECT_EQ(lastError().text, "rule attr does not fit into T1");
  EXPECT_EQ(rscpeir__enter_in_rule(root, "T", 0, 9, 0, 1, a, 1, 0, 12), RSCPEINTERN);
  EXPECT_EQ(lastError().text, "prefix ill.value [-1..11]");
}

TEST_F(Tables, OutputCodes) {
  rscpCCC_t *h = H();
  uint16_t *t2 = NewT2();
  ASSERT_EQ(rscpeo1__enter_out_1code(t2, "T", 0x41, 0xC1, 0, 0), 0);
  ASSERT_EQ(t2[0] & 0x8000, 0x8000);
  uint32_t *t3 = rscpt3__addr(t2[0] & 0x7FFF);
  EXPECT_EQ(t3[0x41], 0x01C10000u);
  // Kept without mode 1 (or 3), replaced with it.
  ASSERT_EQ(rscpeo1__enter_out_1code(t2, "T", 0x41, 0xC2, 0, 0), 0);
  EXPECT_EQ(t3[0x41], 0x01C10000u);
  ASSERT_EQ(rscpeo1__enter_out_1code(t2, "T", 0x41, 0xC2, 3, 0), 0);
  EXPECT_EQ(t3[0x41], 0x01C20000u);

  ASSERT_EQ(rscpeo4__enter_out_4code(t2, "T", 0x100, 2, 0x81, 0x40, 0, 0, 0, 0), 0);
  uint32_t *t3b = rscpt3__addr(t2[2] & 0x7FFF);
  EXPECT_EQ(t3b[0], 0x02814000u);
  ASSERT_EQ(rscpeo4__enter_out_4code(t2, "T", 0x101, 3, 1, 2, 3, 0, 0, 0), 0);
  EXPECT_EQ(t3b[1], 0x03010203u);
  uint32_t top = h->first_t7;
  ASSERT_EQ(rscpeo4__enter_out_4code(t2, "T", 0x102, 4, 0x90, 0x30, 0x81, 0x30, 0, 0), 0);
  EXPECT_EQ(h->first_t7, top - 4);
  EXPECT_EQ(t3b[2], 0x04000000u | (top - 4));
  EXPECT_EQ(std::string(rscpmpGet() + top - 4, 4), "\x90\x30\x81\x30");
  EXPECT_EQ(rscpeo4__enter_out_4code(t2, "TAB", 0x103, 5, 1, 2, 3, 4, 0, 0), RSCPEINTERN);
  EXPECT_EQ(lastError().text, "field CPCODELEN ill.value [1..4]");
  EXPECT_EQ(lastError().param1, "TAB&5&CPCODELEN&");

  std::vector<unsigned char> seq(126, 0x55);
  ASSERT_EQ(rscpeo6__enter_out_126code(t2, "T", 0x104, 126, seq.data(), 0, 0), 0);
  EXPECT_EQ(t3b[4], 126u << 24 | (top - 4 - 126));
  EXPECT_EQ(h->first_t7, top - 130);
  // Too long: an error, or with the ignore parameter a warning and 128.
  seq.push_back(0x56);
  EXPECT_EQ(rscpeo6__enter_out_126code(t2, "T", 0x105, 127, seq.data(), 0, 0), RSCPEINTERN);
  EXPECT_EQ(lastError().text, "field CPCODELEN ill.value [5..126]");
  g_params["rscp/ignore_error/tcp07_cpcodelen"] = "1";
  testing::internal::CaptureStderr();
  EXPECT_EQ(rscpeo6__enter_out_126code(t2, "TAB", 0x105, 127, seq.data(), 0, 0), RSCPENOOBJ);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "T=TAB C=00261 : len=127 bytes=55 55 55 55..\n");
  EXPECT_EQ(lastError().text, "(W) field CPCODELEN ill.value [5..126]");
  EXPECT_EQ(lastError().param2, "rscp/ignore_error/tcp07_cpcodelen");
  EXPECT_EQ(t3b[5], 0u);
  // The long-character area runs out.
  h->first_t7 = h->end_t2 + 3;
  EXPECT_EQ(rscpeo4__enter_out_4code(t2, "T", 0x106, 4, 1, 2, 3, 4, 0, 0), RSCPETOOLONG);
  EXPECT_EQ(lastError().text, "KUVPARAM(rsts/ccc/cache07) small");
  EXPECT_EQ(h->first_t7, h->end_t2 + 3);
  // A character beyond the T2 has no entry.
  EXPECT_EQ(rscpeo1__enter_out_1code(t2, "T", 1200000 + 128, 1, 0, 0), RSCPETOOLONG);
}

TEST_F(Tables, IdenticalRulesCompressIntoTheT2) {
  rscpCCC_t *h = H();
  uint16_t *t2 = NewT2();
  for (int i = 0; i < 127; ++i) ASSERT_EQ(rscpeor__enter_out_rule(t2, "T", 256 + i, 5, 3, 0, 0), 0);
  int t3 = t2[2] & 0x7FFF;
  EXPECT_EQ(rscpt3__addr(t3)[0], 0x80000305u);
  // A different rule for a character already set conflicts.
  EXPECT_EQ(rscpeor__enter_out_rule(t2, "T", 256, 6, 3, 0, 0), RSCPEUNIQ);
  uint16_t before = h->noof_t3;
  ASSERT_EQ(rscpeor__enter_out_rule(t2, "T", 256 + 127, 5, 3, 0, 0), 0);
  EXPECT_EQ(t2[2], 0x4000 | 3 << 7 | 5);
  EXPECT_EQ(h->free_t3, static_cast<uint32_t>(t3));
  EXPECT_EQ(h->noof_t3, before - 1);
  for (int i = 0; i < 129; ++i) ASSERT_EQ(rscpt3__addr(t3)[i], 0u);
  // The block rule answers for its rule and refuses others and characters.
  EXPECT_EQ(rscpeor__enter_out_rule(t2, "T", 300, 5 | 3 << 7, 3, 0, 0), 0);
  EXPECT_EQ(rscpeor__enter_out_rule(t2, "T", 300, 4, 3, 0, 0), RSCPEUNIQ);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rscpeo1__enter_out_1code(t2, "T", 300, 1, 1, 0), RSCPETOOLONG);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rscpn3__next_t3 navigating onto T2-rule 389\n");
  // The freed T3 is handed out again (after the pending half unit).
  if (h->frag_t3 != 0) rscpc3__create_t3();
  EXPECT_EQ(rscpc3__create_t3(), t3);
  // A parameter of 64 or more never compresses.
  uint16_t *t2b = NewT2();
  for (int i = 0; i < 128; ++i) ASSERT_EQ(rscpeor__enter_out_rule(t2b, "T", i, 5, 64, 0, 0), 0);
  EXPECT_EQ(t2b[0] & 0x8000, 0x8000);
}

TEST_F(Tables, PopUndoesALoad) {
  rscpCCC_t *h = H();
  uint32_t end = h->end_t1, first = h->first_t2;
  uint16_t n1 = h->noof_t1;
  uint32_t *t1 = NewT1();
  t1[5] = 0x12345;
  NewT2()[0] = 7;
  rscpc3__create_t3();
  int16_t a = 0, b = 0;
  uint16_t c = 0;
  rscpat__ask_tabs(&a, &b, &c);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 1);
  rscppt__pop_tabs();
  EXPECT_EQ(h->end_t1, end);
  EXPECT_EQ(h->first_t2, first);
  EXPECT_EQ(h->noof_t1, n1);
  EXPECT_EQ(h->noof_t2 + h->noof_t3, 0);
  EXPECT_EQ(h->frag_t3, 0u);
  EXPECT_EQ(t1[5], 0u);
  EXPECT_EQ(*reinterpret_cast<uint16_t *>(rscpmpGet() + first - rscpt2s__t2_size()), 0);
  // A table creation that overflows undoes the load itself.
  NewT1();
  h->first_t2 = h->end_t1 + 10;
  uint32_t saved_first = h->first_t2;
  EXPECT_EQ(rscpc1__create_t1(), 0);
  EXPECT_EQ(h->end_t1, end);
  EXPECT_EQ(h->noof_t1, n1);
  (void)saved_first;
}

TEST_F(Tables, CopyOnWrite) {
  uint32_t *root = NewT1();
  const unsigned char two[] = {0x81, 0x40};
  ASSERT_EQ(rscpei6__enter_in_126code(root, "T", 200, 0, 2, two, 0, -1), 0);
  int orig = root[0x81] & 0xFFFFFF;
  rscpsct1__start_copying_of_t1_tables(20000);
  ASSERT_EQ(h_t1_copy_cachesize, 20000);
  // A derived root: its own duplicate, marked.
  int copy_root = rscpd1__duplicate_t1(static_cast<int>((reinterpret_cast<char *>(root) - rscpmpGet()) / 1032));
  rscpct1__copied_t1_table(copy_root);
  uint32_t *croot = rscpt1__addr(copy_root);
  const unsigned char other[] = {0x81, 0x41};
  ASSERT_EQ(rscpei6__enter_in_126code(croot, "T", 201, 1, 2, other, 0, -1), 0);
  int dup = croot[0x81] & 0xFFFFFF;
  EXPECT_NE(dup, orig);
  EXPECT_EQ(rscpt1__addr(dup)[0x41], Char(201));
  EXPECT_EQ(rscpt1__addr(dup)[0x40], Char(200));
  EXPECT_EQ(rscpt1__addr(orig)[0x41], 0u);  // the original is untouched
  // Reached again, the marked copy is used as it is.
  EXPECT_EQ(rscpn1__next_t1(&croot[0x81], 1, 0), dup);
  // Reached from an unmarked holder, the copy cannot be linked in.
  testing::internal::CaptureStderr();
  int lost = rscpn1__next_t1(&root[0x81], 1, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(lost, orig);
  EXPECT_EQ(static_cast<int>(root[0x81] & 0xFFFFFF), orig);
  EXPECT_EQ(err, "*** Problem: rscpn1__next_t1 modifies T1 " +
                     std::to_string((reinterpret_cast<char *>(root) - rscpmpGet()) / 1032) + "\n");
  // Output side: a T3 reached for a change is duplicated once.
  uint16_t *t2 = NewT2();
  rscpeo1__enter_out_1code(t2, "T", 1, 0x31, 0, 0);
  int t3 = t2[0] & 0x7FFF;
  ASSERT_EQ(rscpeo1__enter_out_1code(t2, "T", 2, 0x32, 0, 1), 0);
  int t3copy = t2[0] & 0x7FFF;
  EXPECT_NE(t3copy, t3);
  EXPECT_EQ(rscpt3__addr(t3copy)[1], 0x01310000u);
  EXPECT_EQ(rscpt3__addr(t3)[2], 0u);
  ASSERT_EQ(rscpeo1__enter_out_1code(t2, "T", 3, 0x33, 0, 1), 0);
  EXPECT_EQ(t2[0] & 0x7FFF, t3copy);
  // Tables made for the derived code page are its own: reached again they
  // are used as they are.
  ASSERT_EQ(rscpeo1__enter_out_1code(t2, "T", 300, 0x34, 0, 1), 0);
  int fresh_t3 = t2[300 / 128] & 0x7FFF;
  ASSERT_EQ(rscpeo1__enter_out_1code(t2, "T", 301, 0x35, 0, 1), 0);
  EXPECT_EQ(t2[300 / 128] & 0x7FFF, fresh_t3);
  const unsigned char lead[] = {0x90, 0x40}, lead2[] = {0x90, 0x41};
  ASSERT_EQ(rscpei6__enter_in_126code(croot, "T", 202, 1, 2, lead, 0, -1), 0);
  uint32_t fresh_t1 = croot[0x90];
  ASSERT_EQ(rscpei6__enter_in_126code(croot, "T", 203, 1, 2, lead2, 0, -1), 0);
  EXPECT_EQ(croot[0x90], fresh_t1);
  EXPECT_EQ(rscpt1__addr(fresh_t1 & 0xFFFFFF)[0x40], Char(202));
  rscpfct1__finish_copying_of_t1_tables();
  EXPECT_EQ(h_t1_copy_cachesize, 0);
  EXPECT_EQ(h_t1_copied_ptr, nullptr);
}

TEST_F(Tables, PrependAndDamage) {
  uint32_t *root = NewT1();
  root[0x41] = Char(65);
  int n = static_cast<int>((reinterpret_cast<char *>(root) - rscpmpGet()) / 1032);
  int moved = rscpp1__prepend_t1(n);
  ASSERT_NE(moved, 0);
  EXPECT_EQ(root[0], 0x40000000u | moved);
  EXPECT_EQ(root[0x41], 0u);
  EXPECT_EQ(rscpt1__addr(moved)[0x41], Char(65));

  // A table that leads back to itself is a damaged cache: the fill stops.
  uint32_t *loop = NewT1();
  int ln = static_cast<int>((reinterpret_cast<char *>(loop) - rscpmpGet()) / 1032);
  for (int i = 0; i <= 256; ++i) loop[i] = 0x40000000u | ln;
  uint32_t entry = 0x40000000u | ln;
  EXPECT_EQ(fillCharInAllEmptySlots(&entry, Char(1), 1, 0), 0);
  EXPECT_EQ(H()->overflow, 2);
  // So does a next-level entry past the end of the block.
  H()->overflow = 0;
  uint32_t far = 0x40000000u | (H()->length / 1032);
  EXPECT_EQ(rscpn1__next_t1(&far, 0, 0), 0);
  EXPECT_EQ(H()->overflow, 2);
}

TEST_F(Tables, DirectorySpaceAndHexDigits) {
  rscpCCC_t *h = H();
  EXPECT_EQ(rscpcst1__check_space_for_a_T1(), 0);
  h->end_t2 = 6384 + 172 * (h->noof_cp + 1) - 1;
  EXPECT_EQ(rscpcst1__check_space_for_a_T1(), RSCPEINTERN);
  EXPECT_EQ(lastError().key, "F24");
  h->end_t2 += 1;
  EXPECT_EQ(rscpcst1__check_space_for_a_T1(), 0);
  for (auto [in, out] : std::vector<std::pair<const char *, int>>{
           {"00", 0}, {"7F", 0x7F}, {"7f", 0x70}, {"FF", 0xFF}, {"G1", 1}, {"A9", 0xA9}})
    EXPECT_EQ(rscph2i__hex_to_int(in), out) << in;
}

} // namespace
