// Encoding rules: what the Unicode, range, drop and ISO-2022 rules put into
// the tables the loader builds, the range rule records, and the readers of
// the rule attributes.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/nlsjcnv.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscprule.h"
#include "tests/krn/rscp/rscpdl_testutil.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;
using namespace rscpdl_test;

namespace {

class Rules : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
};

TEST_F(Rules, Utf8Edges) {
  ASSERT_EQ(load("4110", 5), 0);
  ASSERT_EQ(load("4110", 21), 0);
  rscpCCCDir_t *e = dir("4110");
  // Output: ASCII as rule 12, from U+00A0 the UTF-8 forms; nothing for the
  // C0 and C1 controls in slot 0 (the control-code segments bring them).
  struct {
    uint32_t c;
    int rule;
  } out[] = {{0x20, 12},    {0x7E, 12},   {0xA0, 50},     {0x7FF, 50},      {0x800, 51},
             {0xD7FF, 51},  {0xFFFD, 51}, {0x10000, 52},  {0x10FFFF, 52}};
  for (const auto &k : out) {
    Out o = outEntry(e, 0, k.c);
    EXPECT_TRUE(o.rule()) << std::hex << k.c;
    EXPECT_EQ(o.number(), k.rule) << std::hex << k.c;
  }
  for (uint32_t c : {0x00u, 0x1Fu, 0x7Fu, 0x80u, 0x9Fu}) EXPECT_TRUE(outEntry(e, 0, c).empty()) << std::hex << c;
  // Input: each lead byte carries its rule for the whole sequence, C2 80 to
  // C2 9F included.
  struct {
    std::string bytes;
    int rule, len;
  } in[] = {{"A", 12, 1},
            {B({0xC2, 0x80}), 50, 2},
            {B({0xC2, 0x9F}), 50, 2},
            {B({0xDF, 0xBF}), 50, 2},
            {B({0xE0, 0xA0, 0x80}), 51, 3},
            {B({0xED, 0x9F, 0xBF}), 51, 3},
            {B({0xF0, 0x90, 0x80, 0x80}), 52, 4},
            {B({0xF4, 0x8F, 0xBF, 0xBF}), 52, 4}};
  for (const auto &k : in) {
    In i = inEntry(e, 0, k.bytes);
    EXPECT_EQ(i.kind(), kRule);
    EXPECT_EQ(i.rule(), k.rule);
    EXPECT_EQ(i.len(), k.len);
  }
  for (int lead : {0x80, 0xC0, 0xC1, 0xF5, 0xFF}) EXPECT_EQ(inEntry(e, 0, B({lead})).kind(), kEmpty) << lead;
  EXPECT_EQ(e->in[0].max_len, 127);
  EXPECT_EQ(e->out[0].max_len, 127);
}

TEST_F(Rules, Utf16SurrogatesAndUnitOrder) {
  for (const char *cp : {"4102", "4103"}) {
    ASSERT_EQ(load(cp, 5), 0);
    ASSERT_EQ(load(cp, 21), 0);
  }
  rscpCCCDir_t *be = dir("4102"), *le = dir("4103");
  In i = inEntry(be, 0, B({0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(i.rule(), 13);
  EXPECT_EQ(i.len(), 4);
  EXPECT_EQ(inEntry(be, 0, B({0x4E, 0x00})).rule(), 10);
  EXPECT_EQ(inEntry(be, 0, B({0xDC, 0x00})).kind(), kEmpty);  // a low surrogate cannot start
  i = inEntry(le, 0, B({0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(i.rule(), 16);
  EXPECT_EQ(i.len(), 4);
  EXPECT_EQ(inEntry(le, 0, B({0x00, 0x4E})).rule(), 14);
  EXPECT_EQ(outEntry(be, 0, 0x1F600).number(), 13);
  EXPECT_EQ(outEntry(le, 0, 0x1F600).number(), 16);
  EXPECT_EQ(outEntry(be, 0, 0x4E00).number(), 10);
  EXPECT_EQ(outEntry(le, 0, 0x4E00).number(), 14);
  // The UTF-16 forms leave out what the two-byte iterator skips.
  EXPECT_TRUE(outEntry(be, 0, 0xFDD0).empty());
}

TEST_F(Rules, DroppedCharactersOnlyInOutput) {
  ASSERT_EQ(load("1800", 5), 0);
  ASSERT_EQ(load("1800", 21), 0);
  rscpCCCDir_t *e = dir("1800");
  for (uint32_t c : {0x200Eu, 0x200Fu}) {
    EXPECT_TRUE(outEntry(e, 0, c).rule()) << std::hex << c;
    EXPECT_EQ(outEntry(e, 0, c).number(), 72);
  }
  EXPECT_TRUE(outEntry(e, 0, 0x2010).empty());
  // The maps' longest character stays; there is no input for the rule.
  EXPECT_EQ(e->out[0].max_len, 1);
  EXPECT_EQ(e->in[0].max_len, 1);
}

TEST_F(Rules, Gb18030RangesShareTheirRecords) {
  ASSERT_EQ(load("8402", 21), 0);
  rscpCCCDir_t *e = dir("8402");
  rscpCCC_t *h = H();
  ASSERT_EQ(h->ruleInfo_count, 13u);
  int index = -1;
  for (int i = 0; i < 13; ++i) {
    rscpRangeRule_t *r = rscprr__range_rule(i);
    if (std::string(r->attr1, r->attr1_len) == "0452,200F,8130D330") index = i;
  }
  ASSERT_GE(index, 0);
  rscpRangeRule_t *r = rscprr__range_rule(index);
  EXPECT_EQ(r->first, 0x452u);
  EXPECT_EQ(r->last, 0x200Fu);
  EXPECT_EQ(r->n, 4);
  EXPECT_EQ(r->weight[0], 12600u);
  EXPECT_EQ(r->weight[1], 1260u);
  EXPECT_EQ(r->weight[2], 10u);
  EXPECT_EQ(r->weight[3], 1u);
  EXPECT_EQ(r->base, 0x452 - (0xD3 - 0x81) * 10);
  for (uint32_t c : {0x452u, 0x1000u, 0x200Fu}) {
    Out o = outEntry(e, 0, c);
    EXPECT_EQ(o.number(), 68) << std::hex << c;
    EXPECT_EQ(o.param(), index) << std::hex << c;
  }
  // The range above the BMP compresses into whole-block rules.
  const uint16_t *t2 = reinterpret_cast<const uint16_t *>(rscpmpGet() + e->out[0].t2);
  EXPECT_GE(t2[0x20000 / 128], 0x4000);
  EXPECT_LE(t2[0x20000 / 128], 0x5FFF);

  // The input of the same code page finds its records again.
  std::vector<uint8_t> before(h->rule_info[0], h->rule_info[0] + sizeof h->rule_info);
  ASSERT_EQ(load("8402", 5), 0);
  EXPECT_EQ(h->ruleInfo_count, 13u);
  EXPECT_EQ(std::vector<uint8_t>(h->rule_info[0], h->rule_info[0] + sizeof h->rule_info), before);
  In i = inEntry(e, 0, B({0x81, 0x30, 0xD3, 0x30}));
  EXPECT_EQ(i.kind(), kRule);
  EXPECT_EQ(i.rule(), 68);
  EXPECT_EQ(i.attr(), index);
  EXPECT_EQ(i.len(), 4);
}

TEST_F(Rules, RangeRecordsTableFullRefusesANewOne) {
  rscpCCC_t *h = H();
  const unsigned char first[4] = {0x81, 0x30, 0x81, 0x30}, low[4] = {0x81, 0x30, 0x81, 0x30},
                      high[4] = {0xFE, 0x39, 0xFE, 0x39};
  char a1[21];
  for (int k = 0; k < 30; ++k) {
    int n = snprintf(a1, sizeof a1, "%04X,%04X,81308130", 0x100 * k, 0x100 * k + 0xFF);
    int index = -1;
    ASSERT_EQ(prepareXMLRule(a1, n, "81308130,FE39FE39", 17, 0x100 * k, 0x100 * k + 0xFF, 4, first, low, high,
                             &index),
              0);
    EXPECT_EQ(index, k);
  }
  std::vector<uint8_t> before(h->rule_info[0], h->rule_info[0] + sizeof h->rule_info);
  int index = -1;
  EXPECT_EQ(prepareXMLRule("F000,F0FF,81308130", 18, "81308130,FE39FE39", 17, 0xF000, 0xF0FF, 4, first, low, high,
                           &index),
            RSCPETOOLONG);
  EXPECT_EQ(h->ruleInfo_count, 30u);
  EXPECT_EQ(std::vector<uint8_t>(h->rule_info[0], h->rule_info[0] + sizeof h->rule_info), before);
  // A known pair still finds its record.
  EXPECT_EQ(prepareXMLRule("0500,05FF,81308130", 18, "81308130,FE39FE39", 17, 0x500, 0x5FF, 4, first, low, high,
                           &index),
            0);
  EXPECT_EQ(index, 5);
}

TEST_F(Rules, RangeAttributes) {
  unsigned char first[4], spare[4], low[4], high[4];
  int n = 0;
  uint32_t a = 0, b = 0;
  // Stored cut to 20 characters: at most six digits per code point, the
  // separator after the last one left out.
  const char *a1 = "10000,10FFFF90308130";
  EXPECT_EQ(rscpgra__getRangeAttr(a1, 20, "81308130,FE39FE39", 17, first, spare, low, high, &n, &a, &b), 0);
  EXPECT_EQ(a, 0x10000u);
  EXPECT_EQ(b, 0x10FFFFu);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(first), 4), B({0x90, 0x30, 0x81, 0x30}));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(low), 4), B({0x81, 0x30, 0x81, 0x30}));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(high), 4), B({0xFE, 0x39, 0xFE, 0x39}));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(spare), 4), B({0, 0, 0, 0}));
  EXPECT_EQ(rscpgra__getRangeAttr("41;5A;41 ", 9, "41;5A", 5, first, spare, low, high, &n, &a, &b), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(a, 0x41u);
  EXPECT_EQ(b, 0x5Au);
  EXPECT_EQ(high[0], 0x5A);
  EXPECT_EQ(high[1], 0);
  EXPECT_EQ(rscpgra2__getRangeAttr2("00200E", 6, "00200F", 6, &a, &b), 0);
  EXPECT_EQ(a, 0x200Eu);
  EXPECT_EQ(b, 0x200Fu);
  EXPECT_EQ(rscph6tb__hex6_to_bin("10FFFF"), 0x10FFFF);
  EXPECT_EQ(rscph6tb__hex6_to_bin("U+20AC"), 0x20AC);
}

TEST_F(Rules, Iso2022Attributes) {
  rscpCCCDir_t *e = dir("8200");
  int sjis = -1, euc = -1;
  rscpIso2022Seqs_t seqs;
  char map[5];
  EXPECT_EQ(rscppia__parse_iso2022_attr(e, "SJ1,unsj,", 9, "1B2442,1B284A", 13, &sjis, &euc, &seqs, map), 0);
  EXPECT_EQ(std::string(map, 5), "SJ1  ");
  EXPECT_EQ(sjis, 1);
  EXPECT_EQ(euc, 0);
  EXPECT_EQ(std::string(seqs.strt, seqs.strt_len), "\x1B$B");
  EXPECT_EQ(std::string(seqs.back, seqs.back_len), "\x1B(J");
  // Attribute 1 ends without a separator: a blank joins the two.
  EXPECT_EQ(rscppia__parse_iso2022_attr(e, "EUCJ uneuc 1B2442", 17, "1B2842", 6, &sjis, &euc, &seqs, map), 0);
  EXPECT_EQ(std::string(map, 5), "EUCJ ");
  EXPECT_EQ(euc, 1);
  EXPECT_EQ(std::string(seqs.back, seqs.back_len), "\x1B(B");

  struct {
    const char *a1, *a2;
    const char *text;
  } bad[] = {
      {"SJ1,1B2442,1B284A,", "41", "STRT-BACK-rule: too many words"},
      {"SJ1,unsj,1B2442", "uneuc,1B284A", "STRT-BACK-rule: Don't un-shift twice"},
      // Twenty characters: no blank is put in, so the sequence runs on.
      {"S 1B2442424242424242", "4242,1B284A", "STRT-BACK-rule: sequence too long"},
      {"SJ1234,unsj,", "1B2442,1B284A", "STRT-BACK-rule: segment name too long"},
  };
  for (const auto &k : bad) {
    int l1 = static_cast<int>(strlen(k.a1)), l2 = static_cast<int>(strlen(k.a2));
    EXPECT_EQ(rscppia__parse_iso2022_attr(e, k.a1, l1, k.a2, l2, &sjis, &euc, &seqs, map), RSCPENOCONV) << k.text;
    LastError err = lastError();
    EXPECT_EQ(err.text, k.text);
    EXPECT_EQ(err.key, "F5L");
    char p[32];
    snprintf(p, sizeof p, "TCPSRULE&ATTR1/2&%d/%d&8200,", l1, l2);
    EXPECT_EQ(err.param1.compare(0, strlen(p), p), 0) << err.param1;
  }
}

TEST_F(Rules, Iso2022GroupsOfJis) {
  ASSERT_EQ(load("8200", 5), 0);
  ASSERT_EQ(load("8200", 21), 0);
  rscpCCCDir_t *e = dir("8200");
  int kanji = get2022IxBy2022(3, "\x1B$B", 3, "\x1B(J");
  int ascii = get2022IxBy2022(3, "\x1B(B", 3, "\x1B(J");
  ASSERT_GE(kanji, 0);
  ASSERT_GE(ascii, 0);
  EXPECT_EQ(e->flags & 0x3FF, (1 << kanji) | (1 << ascii));
  uint32_t root = e->in[0].t1;
  // Prefix 0 holds the plain characters and the escape sequences, prefix
  // group + 1 the group's characters.
  In plain = walk(root, B({0}));
  ASSERT_EQ(plain.kind(), kNext);
  EXPECT_EQ(walk(plain.next(), "A").code(), 0x41u);
  In esc = walk(plain.next(), "\x1B$B");
  EXPECT_EQ(esc.rule(), 71);
  EXPECT_EQ(esc.attr(), kanji + 1);
  esc = walk(plain.next(), "\x1B(J");
  EXPECT_EQ(esc.rule(), 71);
  EXPECT_EQ(esc.attr(), 0);
  In group = walk(root, B({kanji + 1}));
  ASSERT_EQ(group.kind(), kNext);
  EXPECT_EQ(walk(group.next(), "\x30\x21").code(), 0x4E9Cu);  // the first level 1 kanji
  EXPECT_EQ(walk(group.next(), "\x1B(B").attr(), ascii + 1);
  In ascii_group = walk(root, B({ascii + 1}));
  EXPECT_EQ(walk(ascii_group.next(), "A").code(), 0x41u);
  // Output: two-byte characters as rule 58 + group with the JIS pair.
  Out o = outEntry(e, 0, 0x4E9C);
  EXPECT_EQ(o.number(), 58 + kanji);
  EXPECT_EQ(o.param(), 0x3021);
  EXPECT_EQ(e->out[0].max_len, 127);
}

}  // namespace
