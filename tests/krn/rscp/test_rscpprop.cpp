// Code page property queries and the single table dumps of the cache.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscpname.h"
#include "krn/rscp/rscpprop.h"
#include "tests/krn/rscp/rscpdl_testutil.h"
#include "tests/krn/rscp/rscpmc_testutil.h"
#include "tests/support/exports.h"

using namespace rscpmc_test;

namespace {

// Collected output lines of the last dump; look clears it before each call.
std::vector<std::string> g_lines;
// The dump hands over a length with each text, so the line is built from exactly len bytes.
void collect(const char *text, int len) { g_lines.emplace_back(text, len); }

// Pads the key with zero bytes to eight, so short keys such as the empty one are valid, requires
// return code 0 and returns a copy of the collected lines.
std::vector<std::string> look(int type, std::vector<unsigned char> key = {}) {
  g_lines.clear();
  key.resize(8, 0);
  EXPECT_EQ(rscpls__look_single(type, key.data(), collect, -1), 0) << "type " << type;
  return g_lines;
}

// The n low bytes of v, most significant first; for example be(0x0213, 3) gives 00 02 13.
std::vector<unsigned char> be(uint32_t v, int n) {
  std::vector<unsigned char> out;
  for (int i = n - 1; i >= 0; i--) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return out;
}
// Concatenates key parts, such as a table number followed by a code.
std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Prop : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  // Activates in -> out so that both have tables; the object for the slots.
  void activate(const char *in, const char *out) {
    // The object is local and dropped after activation; the tests read the tables left in the
    // cache for both code pages.
    rscpCObj_t o;
    rscpCInit(&o, in, out, 1, 0, 0);
    ASSERT_EQ(rscpCActivate(&o), 0) << in << "->" << out;
  }
};

TEST_F(Prop, KindsOfCodePages) {
  const struct {
    const char *cp;
    int kind;
    int db;
  } cases[] = {{"4102", 5, 'U'}, {"4000", 5, 0}, {"4103", 6, 'U'}, {"4110", 4, 'U'}, {"1100", 3, 'A'},
               {"0120", 2, 'E'}, {"4105", 8, 'U'}, {"4104", 7, 'U'}, {"8000", 3, 'A'}};
  for (const auto &c : cases) {
    EXPECT_EQ(rscpcpe_code_page_exists(c.cp), 0) << c.cp;
    EXPECT_EQ(rscpKindiOfCP(c.cp), c.kind) << c.cp;
    EXPECT_EQ(rscpDBKindOfCP(c.cp), c.db) << c.cp;
  }
  // Not in the directory: no kind, the database kind by the first digit, and
  // the lookup's error recorded.
  const struct {
    const char *cp;
    int db;
  } absent[] = {{"4300", 'U'}, {"4500", 0}, {"0999", 'E'}, {"6999", 'A'}, {"9999", 0}, {"4099", 0}};
  for (const auto &c : absent) {
    // The error is cleared first so that the F43 key comes from this lookup.
    rscpce_clear_error();
    EXPECT_EQ(rscpcpe_code_page_exists(c.cp), RSCPENOCONV) << c.cp;
    EXPECT_EQ(lastError().key, "F43");
    EXPECT_EQ(rscpKindiOfCP(c.cp), 0) << c.cp;
    // An absent code page has kind 0, basic character length 0 and stacking 0, but its database
    // kind is still given.
    EXPECT_EQ(rscpLengthOfBasicChar(c.cp), 0) << c.cp;
    EXPECT_EQ(rscpIsStacking(c.cp), 0) << c.cp;
    EXPECT_EQ(rscpDBKindOfCP(c.cp), c.db) << c.cp;
  }
}

TEST_F(Prop, DatabaseKindReadsOtherDigitForms) {
  // The same code pages as in the ASCII tests, written in EBCDIC digits (F0..F9) and as UTF-16 low
  // byte first and high byte first; each must give the kind of its ASCII form, with 4300 'U' as
  // for the absent ASCII "4300".
  const unsigned char ebcdic0120[8] = {0xF0, 0xF1, 0xF2, 0xF0, 0, 0, 0, 0};
  const unsigned char le4110[8] = {'4', 0, '1', 0, '1', 0, '0', 0};
  const unsigned char be1100[8] = {0, '1', 0, '1', 0, '0', 0, '0'};
  const unsigned char ebcdic4300[8] = {0xF4, 0xF3, 0xF0, 0xF0, 0, 0, 0, 0};
  EXPECT_EQ(rscpDBKindOfCP(ebcdic0120), 'E');
  EXPECT_EQ(rscpDBKindOfCP(le4110), 'U');
  EXPECT_EQ(rscpDBKindOfCP(be1100), 'A');
  EXPECT_EQ(rscpDBKindOfCP(ebcdic4300), 'U');
}

TEST_F(Prop, LengthOfBasicCharacterWithAndWithoutShortcuts) {
  const struct {
    const char *cp;
    int len;
  } cases[] = {{"4102", 2}, {"4103", 2}, {"4105", 4}, {"1100", 1}, {"4110", 1}, {"8000", 1}};
  for (const auto &c : cases) EXPECT_EQ(rscpLengthOfBasicChar(c.cp), c.len) << c.cp << " from the directory";
  // g_params sets a profile parameter; with the shortcut on, the same six code pages must give the
  // same lengths as the directory did.
  g_params["rscp/shortcut_many_converters"] = "1";
  for (const auto &c : cases) EXPECT_EQ(rscpLengthOfBasicChar(c.cp), c.len) << c.cp << " by shortcut";
  // The shortcut answers without the directory.
  EXPECT_EQ(rscpLengthOfBasicChar("1999"), 1);
  EXPECT_EQ(rscpLengthOfBasicChar("4101"), 2);
  EXPECT_EQ(rscpLengthOfBasicChar("4104"), 4);
}

TEST_F(Prop, StackingDigitOfTheCatalogue) {
  EXPECT_EQ(rscpIsStacking("4110"), 1);
  EXPECT_EQ(rscpIsStacking("4103"), 1);
  rscpCCCDir_t e;
  ASSERT_EQ(GetCPInfo("1100", &e), 0);
  // For 1100 the expectation is read from the directory entry itself, instead of a fixed value.
  EXPECT_EQ(rscpIsStacking("1100"), e.stacking);
}

TEST_F(Prop, WrapperHandsFlagsToTheEngine) {
  rscpCObj_t o;
  rscpCInit(&o, "1100", "4110", 1, 0, 0);
  // Only the outcome is checked: the call returns 0 and fills in_no and out_no.
  EXPECT_EQ(rscplct_lookup_convert_tables(&o, 0x100, 0x201, 0x301, -1), 0);
  EXPECT_NE(o.in_no, 0);
  EXPECT_NE(o.out_no, 0u);
}

TEST_F(Prop, SingleT1Entries) {
  activate("1100", "4110");
  // The T1 number of the first input slot of 1100, which the activation above must have set.
  int t1 = rscpdl_test::dir("1100")->in[0].t1;
  ASSERT_NE(t1, 0);
  // Type 1 takes a 2-byte T1 number and a 2-byte code; type 4, below, takes the same entry with a
  // 4-byte number.
  auto a = look(1, be(t1, 2) + be(0x41, 2));
  ASSERT_EQ(a.size(), 1u);
  std::string want = "T1[" + std::to_string(t1) + "][41]= code";
  EXPECT_EQ(a[0].substr(0, want.size()), want) << a[0];
  EXPECT_NE(a[0].find("=      "), std::string::npos) << a[0];
  // The same entry by a four-byte number.
  EXPECT_EQ(look(4, be(t1, 4) + be(0x41, 2)), a);
  // Entry 256 is labelled "[tr]" instead of a hex code, and entry 257 is labelled "[0x101]"; 258
  // is refused in the last test, so a T1 has 258 entries.
  auto tr = look(1, be(t1, 2) + be(256, 2));
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0].substr(0, ("T1[" + std::to_string(t1) + "][tr]").size()), "T1[" + std::to_string(t1) + "][tr]");
  auto last = look(1, be(t1, 2) + be(257, 2));
  EXPECT_NE(last[0].find("[0x101]"), std::string::npos) << last[0];
}

TEST_F(Prop, T1EntryClassesAndFields) {
  activate("1100", "4110");
  int t1 = rscpdl_test::dir("1100")->in[0].t1;
  uint32_t *table = rscpt1__addr(t1);
  // The three entries are saved and written back right after the dumps, before any check, so the
  // activated table is left as it was found.
  uint32_t saved[3] = {table[1], table[2], table[3]};
  table[1] = 0x60000000u | (5u << 13) | 71;  // rule 71, attribute 5
  table[2] = 0xA2000102u;                     // two bytes, length 2
  // A top byte of E0 is a class that the dump reports with "ERROR".
  table[3] = 0xE0000000u;
  auto rule = look(1, be(t1, 2) + be(1, 2));
  auto two = look(1, be(t1, 2) + be(2, 2));
  auto bad = look(1, be(t1, 2) + be(3, 2));
  memcpy(table + 1, saved, sizeof saved);
  char want[100];
  // Columns: class padded to 8, number in 7, a 9-wide field, two spaces, an 8-wide field, then 12;
  // the rule entry leaves the middle fields empty and ends with "attr= 5".
  snprintf(want, sizeof want, "T1[%d][01]= %-8.8s %7d %-9.9s  %-8.8s %-12.12s", t1, "rule", 71, "", "", "attr= 5");
  EXPECT_EQ(rule[0], want);
  snprintf(want, sizeof want, "T1[%d][02]= %-8.8s %7d %-9.9s  %-8.8s %-12.12s", t1, "2 bytes", 0x102, "=     102",
           "len=2", "");
  EXPECT_EQ(two[0], want);
  EXPECT_NE(bad[0].find("ERROR"), std::string::npos);
}

// A fresh T2 whose blocks the test sets.
class T2Dump : public Prop {
 protected:
  // The allocation is made between taking the semaphore with write permission and releasing it,
  // and the T2's position in the cache is returned.
  uint32_t freshT2() {
    uint16_t *t2 = nullptr;
    uint32_t pos = 0;
    EXPECT_EQ(rscpRequestSemaAndWritePermission(1), 0);
    EXPECT_EQ(rscpaT2__allocate_a_T2(&t2, &pos), 0);
    rscpReleaseWritePermissionAndSema(2);
    return pos;
  }
  // The T2 as 16-bit words at its offset from the cache base; a word of 0 leaves its block of 128
  // code points unmapped.
  uint16_t *words(uint32_t pos) { return reinterpret_cast<uint16_t *>(rscpmpGet() + pos); }
};

TEST_F(T2Dump, RunsOfUnmappedBlocks) {
  uint32_t pos = freshT2();
  words(pos)[3] = 0x8000 | 0x12;  // blocks 0..2 unmapped, 3 a T3, the rest unmapped
  // Type 6 dumps a whole T2 by its 4-byte position: a run of unmapped blocks prints its first
  // line, "..." and its last block, and the unmapped run after block 3 prints only one line at
  // block 4.
  auto lines = look(6, be(pos, 4));
  std::string p = "T2[" + std::to_string(pos) + "]";
  std::vector<std::string> want = {
      p + "[  0*128]   /* [000000..00007f] */ = *sorry:          (0x0000)",
      p + "[ ...                                *sorry|",
      p + "[  2*128]   /* [000100..00017f] */ = *sorry' ",
      p + "[  3*128]   /* [000180..0001ff] */ = T3 index 0x0012",
      p + "[  4*128]   /* [000200..00027f] */ = *sorry:          (0x0000)",
  };
  EXPECT_EQ(lines, want);
}

TEST_F(T2Dump, ShortRunsShowTheirLastBlock) {
  uint32_t pos = freshT2();
  // A run of a single block still prints two lines for block 0, one ending ':' and one ending
  // '\''.
  words(pos)[1] = 0x8000 | 1;                                         // run of one before it
  // Bit 0x4000 marks an output rule, with 61 in the low 7 bits and 3 in the bits above them; the
  // dump names it as rule 51, 61 less RSCPN_RULE_CODE_OFFSET, and shows a=3.
  words(pos)[4] = static_cast<uint16_t>(0x4000 | (3 << 7) | 61);     // run of two (2, 3) before it
  auto lines = look(6, be(pos, 4));
  std::string p = "T2[" + std::to_string(pos) + "]";
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], p + "[  0*128]   /* [000000..00007f] */ = *sorry:          (0x0000)");
  EXPECT_EQ(lines[1], p + "[  0*128]   /* [000000..00007f] */ = *sorry' ");
  EXPECT_EQ(lines[2], p + "[  1*128]   /* [000080..0000ff] */ = T3 index 0x0001");
  EXPECT_EQ(lines[3], p + "[  2*128]   /* [000100..00017f] */ = *sorry:          (0x0000)");
  EXPECT_EQ(lines[4], p + "[  3*128]   /* [000180..0001ff] */ = *sorry' ");
  char rule[100];
  snprintf(rule, sizeof rule, "%s[4]   /* [000200..00027f] */ = %s   ( 61) a=  3", p.c_str(), rscpnor__name_outrule(51));
  EXPECT_EQ(lines[5], rule);
  // Seven lines in all: the trailing unmapped run after block 4 adds a single line.
  EXPECT_EQ(lines.size(), 7u);
  // A single entry by code point.
  auto one = look(2, be(pos, 4) + be(0x0213, 3));
  // 0x0213 lies in block 4 (0x200..0x27F), so the single-entry dump of type 2 repeats the rule
  // line.
  EXPECT_EQ(one, std::vector<std::string>{rule});
  // Code 0x10 is in the unmapped block 0; the single-entry form prints "[0]" and "(0000)" instead
  // of "[  0*128]" and "(0x0000)".
  auto unmapped = look(2, be(pos, 4) + be(0x10, 3));
  EXPECT_EQ(unmapped, std::vector<std::string>{p + "[0]   /* [000000..00007f] */ = *sorry:          (0000)"});
}

TEST_F(Prop, T3EntriesByLength) {
  activate("4110", "8000");
  rscpCCCDir_t *e = rscpdl_test::dir("8000");
  uint32_t pos = e->out[0].t2;
  ASSERT_NE(pos, 0u);
  // The T2 word for the block holding 0x3042, block 0x3042 / 128 = 96; the set top bit means the
  // low 15 bits are a T3 number.
  uint16_t w = reinterpret_cast<uint16_t *>(rscpmpGet() + pos)[0x3042 / 128];  // HIRAGANA A
  ASSERT_TRUE(w & 0x8000);
  int t3 = w & 0x7FFF;
  // Type 5 takes a T3 number and a 3-byte code point and labels the entry by its offset in the
  // block, 0x3042 % 128 = 0x42.
  auto one = look(5, be(t3, 4) + be(0x3042, 3));
  char want[100];
  snprintf(want, sizeof want, "T3[%d][x+%3d]=           82 a0", t3, 0x42);
  EXPECT_EQ(one, std::vector<std::string>{want});
  auto all = look(7, be(t3, 4));
  // Type 7 dumps all 128 entries of a T3, and entry 0x42 must match the single-entry line.
  ASSERT_EQ(all.size(), 128u);
  EXPECT_EQ(all[0x42], want);

  // Synthetic entries of every length in a fresh T3.
  ASSERT_EQ(rscpRequestSemaAndWritePermission(1), 0);
  // Both the T3 and the 7 bytes are made while write permission is held; the checks on them come
  // after the release so that a failure never leaves the permission taken.
  int n = rscpc3__create_t3();
  uint32_t at = 0;
  char *ptr = nullptr;
  ASSERT_EQ(rscpsc7__store_in_cache_7("\x11\x22\x33\x44\x55\x66\x77", 7, &at, &ptr), 0);
  rscpReleaseWritePermissionAndSema(2);
  ASSERT_NE(n, 0);
  int32_t *t = reinterpret_cast<int32_t *>(rscpt3__addr(n));
  // A set top bit makes the entry a rule, printed as "Rule 5" with the value 0x1234 from the
  // middle bits.
  t[0] = static_cast<int32_t>(0x80000000u | (0x1234u << 8) | 5);
  // A top byte of 0 is printed with "(!)" and its three bytes as "00/01 02 03".
  t[1] = 0x00010203;
  t[2] = 0x01410000;
  // Top bytes 1 to 3 give that many inline bytes from the low 24 bits, most significant first, so
  // 0x03C3A4E2 prints c3 a4 e2.
  t[3] = 0x03C3A4E2;
  // From length 4 up, the low 24 bits are the cache offset of the stored bytes; length 7 prints
  // "(len=  7)" and only the first five bytes followed by "...".
  t[4] = static_cast<int32_t>(0x04000000u | at);
  t[5] = static_cast<int32_t>(0x05000000u | at);
  t[6] = static_cast<int32_t>(0x07000000u | at);
  // Length 7 at the largest 24-bit offset points outside the cache and is reported as such.
  t[7] = static_cast<int32_t>(0x07FFFFFFu);
  auto lines = look(7, be(n, 4));
  std::string p = "T3[" + std::to_string(n) + "][x+";
  EXPECT_EQ(lines[0], p + "  0]=           Rule 5  (0x1234)");
  EXPECT_EQ(lines[1], p + "  1]=  (!)   00/01 02 03");
  EXPECT_EQ(lines[2], p + "  2]=           41");
  EXPECT_EQ(lines[3], p + "  3]=           c3 a4 e2");
  EXPECT_EQ(lines[4], p + "  4]=           11 22 33 44");
  EXPECT_EQ(lines[5], p + "  5]=           11 22 33 44 55");
  EXPECT_EQ(lines[6], p + "  6]= (len=  7) 11 22 33 44 55...");
  EXPECT_NE(lines[7].find("outside the cache"), std::string::npos) << lines[7];
}

TEST_F(Prop, LimitsAndFixedLines) {
  auto limits = look(3);
  ASSERT_EQ(limits.size(), 2u);
  // Type 3 prints the two character limits from the cache header; type 9 prints one fixed line.
  EXPECT_EQ(limits[0], "max.KUV char.no=" + std::to_string(H()->max_kuvcode));
  EXPECT_EQ(limits[1], "max.  U char.no=" + std::to_string(H()->max_uchar));
  EXPECT_EQ(look(9), std::vector<std::string>{"| rscpCActivate has no thread-safe cache"});
}

TEST_F(Prop, CacheHexDump) {
  rscpf_finish(-1);
  // The cache is started again at a given size before the dump.
  g_params["rsts/ccc/cachesize"] = "400000";
  ASSERT_EQ(rscpi_init(-1), 0);
  activate("1100", "4110");
  auto lines = look(8);
  const unsigned char *base = reinterpret_cast<const unsigned char *>(rscpmpGet());
  uint32_t length = H()->length;
  ASSERT_FALSE(lines.empty());
  bool skipped = false, prev_dots = false;
  long expect_off = 0;
  for (const std::string &l : lines) {
    if (l == "...") {
      EXPECT_FALSE(prev_dots) << "one line per run";
      prev_dots = skipped = true;
      continue;
    }
    // Each line: a 6-digit hex offset, a space, 16 hex bytes at 7 + 3i, '|' at column 54, 16
    // printable or '.' characters, and '|' at column 71.
    ASSERT_EQ(l.size(), 72u) << l;
    long off = strtol(l.substr(0, 6).c_str(), nullptr, 16);
    // A "..." line stands for bytes that were all zero, from the expected offset up to the next
    // printed line.
    if (prev_dots) {
      // Everything between was zero.
      for (long i = expect_off; i < off; i++) ASSERT_EQ(base[i], 0) << i;
    } else {
      EXPECT_EQ(off, expect_off);
    }
    EXPECT_EQ(l[6], ' ');
    EXPECT_EQ(l[54], '|');
    EXPECT_EQ(l[71], '|');
    for (int i = 0; i < 16 && off + i < static_cast<long>(length); i++) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02X", base[off + i]);
      ASSERT_EQ(l.substr(7 + 3 * i, 2), hex) << l;
      unsigned char c = base[off + i];
      EXPECT_EQ(l[55 + i], c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    // A line printed more than 32 bytes before the end must not begin 32 zero bytes, since such a
    // line would have been folded into "...".
    if (length - off > 32) {
      bool zero = true;
      for (int i = 0; i < 32; i++) zero = zero && base[off + i] == 0;
      EXPECT_FALSE(zero) << "a line that should have been left out at " << off;
    }
    expect_off = off + 16;
    prev_dots = false;
  }
  EXPECT_TRUE(skipped);
  // The dump must reach the last 32 bytes of the cache.
  EXPECT_GE(expect_off, static_cast<long>(length) - 32);
}

TEST_F(Prop, KeysOutsideTheCacheAreRefused) {
  activate("1100", "4110");
  int t1 = rscpdl_test::dir("1100")->in[0].t1;
  uint32_t t2 = rscpdl_test::dir("4110")->out[0].t2;
  // The number of 128-code blocks rounded up; for example a max_uchar of 300 gives (300 + 127) /
  // 128 = 3.
  uint32_t max_block = (H()->max_uchar + 127) / 128;
  std::vector<std::pair<int, std::vector<unsigned char>>> bad = {
      {1, be(0, 2) + be(0, 2)},                   // T1 0 is the header
      {1, be(t1, 2) + be(258, 2)},                // past the last entry
      {4, be(0xFFFFFFFF, 4) + be(1, 2)},
      {1, be(H()->end_t1 / 1032, 2) + be(0, 2)},  // not yet allocated
      {2, be(0, 4) + be(0x41, 3)},
      {2, be(t2, 4) + be(max_block * 128, 3)},    // past the table's blocks
      {2, be(H()->length - 2, 4) + be(0, 3)},
      {6, be(0xFFFFFFF0u, 4)},
      {5, be(0, 4) + be(0, 3)},
      {7, be(0x7FFFFFFF, 4)},
      {0, {}},
      {10, {}},
      {-1, {}},
  };
  for (auto &[type, key] : bad) {
    key.resize(8, 0);
    g_lines.clear();
    rscpce_clear_error();
    // Every refusal returns 1, prints nothing and records F44 "illegal parameter" with rc 1.
    EXPECT_EQ(rscpls__look_single(type, key.data(), collect, -1), 1) << "type " << type;
    EXPECT_TRUE(g_lines.empty());
    LastError e = lastError();
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.key, "F44");
    EXPECT_EQ(e.text, "illegal parameter");
  }
}

TEST_F(Prop, NoCacheNoDump) {
  rscpf_finish(-1);
  unsigned char key[8] = {};
  for (int type : {1, 3, 6, 8, 9}) {
    g_lines.clear();
    // Without a cache, every dump type returns RSCPECALL and prints nothing.
    EXPECT_EQ(rscpls__look_single(type, key, collect, -1), RSCPECALL) << type;
    EXPECT_TRUE(g_lines.empty());
  }
}

// Every output rule the compiled-in data enters into a T2 has a name.
TEST_F(Prop, EveryStoredOutputRuleHasAName) {
  std::vector<std::string> cps;
  // The four-character names are copied into strings before the loop, which restarts the cache for
  // each code page.
  for (int i = 0; i < H()->noof_cp; i++) cps.emplace_back(rscpdir__entry(i)->cp, 4);
  int dumped = 0;
  for (const std::string &cp : cps) {
    rscpf_finish(-1);
    ASSERT_EQ(rscpi_init(-1), 0);
    // Code pages that fail to load are skipped instead of failing the test.
    if (rscpdl_test::load(cp.c_str(), 26) != 0) continue;
    rscpCCCDir_t *e = rscpdl_test::dir(cp.c_str());
    // Each of the four output slots that has a T2 is dumped, and no line of it may contain
    // "unknown".
    for (int s = 0; s < 4; s++) {
      if (e->out[s].t2 == 0) continue;
      auto lines = look(6, be(e->out[s].t2, 4));
      for (const std::string &l : lines) ASSERT_EQ(l.find("unknown"), std::string::npos) << cp << ": " << l;
      dumped++;
    }
  }
  // At least 100 T2 tables must have been dumped, so that skipped loads cannot leave the check
  // nearly empty.
  EXPECT_GE(dumped, 100);
}

TEST(PropExport, QueriesAreExported) {
  // The seven query entries must be exported symbols, and the second list adds no further names.
  kuvtest::ExpectExports({"rscpcpe_code_page_exists", "rscpLengthOfBasicChar", "rscpIsStacking", "rscpKindiOfCP",
                          "rscpDBKindOfCP", "rscplct_lookup_convert_tables", "rscpls__look_single"},
                         {});
}

} // namespace
