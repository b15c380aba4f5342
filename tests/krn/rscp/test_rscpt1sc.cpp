// The T1 shortcut: the node of a pair made once and found again, the pairs
// that get none, the entries written into the private T1 copy, and a
// shortcut conversion that gives what the ordinary tables give.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpml.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpnode.h"
#include "krn/rscp/rscpt1sc.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

class Shortcut : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  static int activate(rscpCObj_t *o, const char *from, const char *to, int ctrl = 1, int own = 0) {
    rscpCInit(o, from, to, RSCPC_MISS_SUBST, 0, 0);
    rscpCSetCtrlCodeCv(o, ctrl);
    rscpCSetKUVOwnChCv(o, own);
    return rscpCActivate(o);
  }
  static rscpCCCDir_t *dir(const char *cp) { return rscpfd__find_dir(cp); }
  static int nodes(const char *cp) { return dir(cp)->shortcut_in_len; }
  static std::string convert(rscpCObj_t *o, const std::string &in, int *rc = nullptr) {
    std::string out(in.size() * 4 + 8, '\0');
    unsigned char *op = reinterpret_cast<unsigned char *>(&out[0]), *o0 = op;
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
    int r = rscpCConvert(o, &op, o0 + out.size(), &ip, ip + in.size());
    if (rc != nullptr) *rc = r;
    out.resize(static_cast<size_t>(op - o0));
    return out;
  }
  static std::string allBytes() {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }
};

TEST_F(Shortcut, SecondActivationFindsTheNode) {
  rscpCObj_t a, b;
  ASSERT_EQ(activate(&a, "1160", "1101"), 0);
  ASSERT_EQ(nodes("1160"), 1);
  EXPECT_EQ(dir("1101")->shortcut_out_len, 1);
  const rscpT1Node_t *node = rscpnode__in_node(dir("1160"), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(std::string(node->in_cp, 4), "1160");
  EXPECT_EQ(std::string(node->out_cp, 4), "1101");
  EXPECT_EQ(a.in_no, node->t1);
  EXPECT_NE(a.in_no, dir("1160")->in[1].t1);  // a private copy
  EXPECT_GE(node->copied, 1);
  EXPECT_EQ(node->chars, dir("1160")->in[1].chars);
  ASSERT_EQ(activate(&b, "1160", "1101"), 0);
  EXPECT_EQ(b.in_no, a.in_no);
  EXPECT_EQ(nodes("1160"), 1);
  // Another output code page: a node of its own at the head of the list.
  rscpCObj_t c;
  ASSERT_EQ(activate(&c, "1160", "0100"), 0);
  EXPECT_EQ(nodes("1160"), 2);
  EXPECT_EQ(std::string(rscpnode__in_node(dir("1160"), 0)->out_cp, 4), "0100");
  EXPECT_NE(c.in_no, a.in_no);
}

TEST_F(Shortcut, PairsThatGetNoNode) {
  rscpCObj_t o;
  ASSERT_EQ(activate(&o, "1160", "1101", 0, 0), 0);  // control codes not converted
  ASSERT_EQ(activate(&o, "1160", "1101", 1, 1), 0);  // own characters
  EXPECT_EQ(nodes("1160"), 0);
  rscpCInit(&o, "1100", "0100", RSCPC_MISS_SUBST, 0, 0);
  rscpCSetCtrlCodeCv(&o, 1);
  rscpCSetKUVOwnChCv(&o, 0);
  rscpCSetUseF1(&o, 3);  // the flat tables decide
  rscpCActivate(&o);
  EXPECT_EQ(nodes("1100"), 0);
  ASSERT_EQ(activate(&o, "8000", "1100"), 0);  // not a shortcut code page
  EXPECT_EQ(nodes("8000"), 0);
  ASSERT_EQ(activate(&o, "1100", "4110"), 0);
  EXPECT_EQ(nodes("1100"), 0);
  // Every condition on one bound object.
  ASSERT_EQ(activate(&o, "1160", "1101", 1, 0), 0);
  rscpCCCDir_t *in = dir("1160"), *out = dir("1101");
  EXPECT_TRUE(rscpt1s__applies(&o, in, out));
  rscpCObj_t k = o;
  k.method = 5;
  EXPECT_FALSE(rscpt1s__applies(&k, in, out));
  k = o;
  k.enforce_f1 = 2;
  EXPECT_FALSE(rscpt1s__applies(&k, in, out));
  k = o;
  k.out_ambiguous = 1;
  EXPECT_FALSE(rscpt1s__applies(&k, in, out));
}

TEST_F(Shortcut, ReplacedEntriesKeepTheirLengthField) {
  rscpCObj_t o;
  ASSERT_EQ(activate(&o, "1160", "4103"), 0);  // UTF-16 little-endian: two bytes each
  const uint32_t *own = rscpt1__addr(static_cast<int>(dir("1160")->in[1].t1));
  const uint32_t *copy = rscpt1__addr(static_cast<int>(o.in_no));
  ASSERT_NE(own, copy);
  int replaced = 0;
  for (int i = 0; i < 256; ++i) {
    if ((own[i] & 0xE0000000u) != RSCPML_T1_CHAR || copy[i] == own[i]) continue;
    ++replaced;
    EXPECT_EQ(copy[i] >> 29, 5u) << i;  // two output bytes
    EXPECT_EQ(copy[i] & 0x1F000000u, own[i] & 0x1F000000u) << i;
    uint32_t ch = own[i] & 0xFFFFFF;
    EXPECT_EQ(copy[i] & 0xFFFF, (ch & 0xFF) << 8 | ch >> 8) << i;  // low byte first
  }
  EXPECT_GE(replaced, 200);
}

TEST_F(Shortcut, OutputsLongerThanTwoBytesLeaveTheOwnT1) {
  // UCS-4 is no shortcut code page; its four-byte rule leaves every entry.
  rscpCObj_t o;
  testing::internal::CaptureStderr();
  ASSERT_EQ(activate(&o, "1160", "4104"), 0);
  EXPECT_EQ(nodes("1160"), 0);
  EXPECT_EQ(o.method, 4);
  ASSERT_EQ(rscpt1s__create(&o, dir("1160"), dir("4104")), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(nodes("1160"), 1);
  const rscpT1Node_t *node = rscpnode__in_node(dir("1160"), 0);
  EXPECT_EQ(node->t1, dir("1160")->in[1].t1);
  EXPECT_EQ(node->copied, 0);
  EXPECT_EQ(o.in_no, dir("1160")->in[1].t1);
}

TEST_F(Shortcut, WholeBlockRulesOfTheOutput) {
  rscpCObj_t o;
  ASSERT_EQ(activate(&o, "1160", "4102"), 0);
  uint16_t *t2 = reinterpret_cast<uint16_t *>(const_cast<char *>(rscpmpGet()) + o.out_no);
  std::vector<uint16_t> kept(t2, t2 + rscpt2n__t2_entries());
  rscpT1Node_t node;
  memset(&node, 0, sizeof node);
  struct {
    int rule, result;
    bool line;
  } cases[] = {{13, 0, false}, {16, 0, false}, {12, 0, true}, {10, 128, false}, {14, 128, false}};
  for (const auto &k : cases) {
    for (size_t b = 0; b < kept.size(); ++b) t2[b] = static_cast<uint16_t>(0x4000 | k.rule);
    testing::internal::CaptureStderr();
    EXPECT_EQ(enterShortcutIntoOneT1(&o, dir("1160")->in[1].t1, 0, &node), k.result) << k.rule;
    std::string err = testing::internal::GetCapturedStderr();
    if (k.line)
      EXPECT_NE(err.find("Rulebased__t1e__to__l_out__and_break RSCPCCT2E_KIND_RULE 12\n"), std::string::npos) << err;
    else
      EXPECT_EQ(err, "") << k.rule;
  }
  std::copy(kept.begin(), kept.end(), t2);
}

TEST_F(Shortcut, ConversionEqualsTheOrdinaryTables) {
  for (const char *pair : {"1160>1101", "1160>4103", "1100>0100", "0100>1100", "1101>1160", "1401>4100"}) {
    std::string from(pair, 4), to(pair + 5, 4);
    rscpCObj_t fast;
    ASSERT_EQ(activate(&fast, from.c_str(), to.c_str()), 0) << pair;
    ASSERT_NE(fast.in_no, dir(from.c_str())->in[1].t1) << pair << ": no copy";
    rscpCObj_t plain = fast;
    plain.in_no = dir(from.c_str())->in[1].t1;
    int r1, r2;
    std::string a = convert(&fast, allBytes(), &r1), b = convert(&plain, allBytes(), &r2);
    EXPECT_EQ(r1, r2) << pair;
    EXPECT_EQ(a, b) << pair;
    EXPECT_EQ(rscpCGetSubstCnt(&fast), rscpCGetSubstCnt(&plain)) << pair;
    // A long call, which converts through tables made for the call.
    std::string many;
    for (int k = 0; k < 40; ++k) many += allBytes();
    EXPECT_EQ(convert(&fast, many, &r1), convert(&plain, many, &r2)) << pair;
    EXPECT_EQ(r1, r2) << pair;
    // One byte short: output full at the same place.
    rscpCObj_t f2 = fast, p2 = plain;
    std::string in = "abc";
    std::string out1(2, '\0'), out2(2, '\0');
    unsigned char *o1 = reinterpret_cast<unsigned char *>(&out1[0]), *o2 = reinterpret_cast<unsigned char *>(&out2[0]);
    const unsigned char *i1 = reinterpret_cast<const unsigned char *>(in.data()), *i2 = i1;
    EXPECT_EQ(rscpCConvert(&f2, &o1, o1 + 2, &i1, i1 + 3), rscpCConvert(&p2, &o2, o2 + 2, &i2, i2 + 3)) << pair;
    EXPECT_EQ(i1, i2) << pair;
  }
}

TEST_F(Shortcut, ReorganisationDiscardsTheNodes) {
  rscpCObj_t o;
  ASSERT_EQ(activate(&o, "1160", "1101"), 0);
  ASSERT_EQ(nodes("1160"), 1);
  static const char kWhy[] = "test";
  ASSERT_EQ(rscpict3_invalidate_convert_tables(kWhy, 4, -1), 0);
  // The object is stale: its next conversion binds again and makes the node anew.
  EXPECT_EQ(convert(&o, "abc"), "abc");
  EXPECT_EQ(nodes("1160"), 1);
  EXPECT_EQ(o.in_no, rscpnode__in_node(dir("1160"), 0)->t1);
}

TEST_F(Shortcut, SmallCacheOverflowsAndRetries) {
  // Room for both code pages' tables, not for a copy as well, even in an
  // emptied cache: one retry, then the pair goes without the shortcut.
  g_params["rsts/ccc/cachesize"] = "187000";
  rscpf_finish(-1);
  ASSERT_EQ(rscpi_init(-1), 0);
  int32_t generation = rscpgrv__get_reorg_version();
  rscpCObj_t o;
  ASSERT_EQ(activate(&o, "1160", "1101"), 0) << lastError().text;
  EXPECT_NE(rscpgrv__get_reorg_version(), generation);
  bool seen = false;
  for (const SyslogEntry &e : g_syslog)
    seen |= e.key == "E14" && e.text.find("Overflow. Enter T1shortcut 1160->") != std::string::npos;
  EXPECT_TRUE(seen);
  EXPECT_EQ(nodes("1160"), 0);
  EXPECT_EQ(o.in_no, dir("1160")->in[1].t1);
  EXPECT_EQ(convert(&o, "a\x7F" "b"), "a\x7F" "b");
  // With a little more room the copy fits.
  g_params["rsts/ccc/cachesize"] = "190000";
  rscpf_finish(-1);
  ASSERT_EQ(rscpi_init(-1), 0);
  ASSERT_EQ(activate(&o, "1160", "1101"), 0);
  EXPECT_EQ(nodes("1160"), 1);
}

TEST_F(Shortcut, FullNodeListConvertsWithoutANewNode) {
  rscpCObj_t first;
  ASSERT_EQ(activate(&first, "1100", "1101"), 0);  // brings the tables in
  rscpCCCDir_t *in = dir("1160");
  in->shortcut_in = 0;
  in->shortcut_in_len = 255;
  rscpCObj_t o;
  ASSERT_EQ(activate(&o, "1160", "1101"), 0);
  EXPECT_EQ(in->shortcut_in_len, 255);
  EXPECT_EQ(dir("1101")->shortcut_out_len, 1);  // only the first pair's node
  EXPECT_EQ(o.in_no, in->in[1].t1);
  EXPECT_EQ(convert(&o, "abc"), "abc");
}

}  // namespace

namespace {

// The first character's length reads the copy's output entries as it reads
// the characters they replace.
TEST_F(Shortcut, FirstCharacterLengthThroughTheCopy) {
  rscpCObj_t o;
  ASSERT_EQ(activate(&o, "1160", "4103"), 0);
  ASSERT_NE(o.in_no, dir("1160")->in[1].t1);
  rscpCObj_t plain = o;
  plain.in_no = dir("1160")->in[1].t1;
  int known = 0;
  for (int b = 0; b < 256; ++b) {
    unsigned char text[2] = {static_cast<unsigned char>(b), 'x'};
    int len = -1, plain_len = -1;
    int rc = rscplfc_length_of_1st_char(text, 2, &o, &len, -1);
    EXPECT_EQ(rc, rscplfc_length_of_1st_char(text, 2, &plain, &plain_len, -1)) << b;
    EXPECT_EQ(len, plain_len) << b;
    known += rc == 0 && len == 1;
  }
  EXPECT_GE(known, 250);
}

}  // namespace
