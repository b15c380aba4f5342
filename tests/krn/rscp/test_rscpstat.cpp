// The cache status report: the fixed lines without a cache, the separators
// by mode, the blocks, the percentage bars, the language lists, the
// shortcut nodes, a golden report, and the report the reorganisation writes
// when asked to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpnode.h"
#include "krn/rscp/rscpstat.h"
#include "tests/krn/rscp/rscpmc_testutil.h"
#include "tests/support/exports.h"

using namespace rscpmc_test;

namespace {

// Holds each line that the report callback receives. report() clears it first, so one report's
// lines never mix with the last one's.
std::vector<std::string> g_lines;
// The callback gets a length with each text and takes exactly len characters. The text need not
// end in NUL.
void collect(const char *text, int len) { g_lines.emplace_back(text, len); }

// Runs the report for the given mode bits, expects return code 0, and returns a copy of the
// collected lines.
std::vector<std::string> report(int mode) {
  g_lines.clear();
  EXPECT_EQ(rscpcs_cache_status(mode, collect, 0), 0);
  return g_lines;
}

bool has(const std::vector<std::string> &lines, const std::string &l) {
  for (const auto &x : lines)
    if (x == l) return true;
  return false;
}
// compare(0, p.size(), p) checks only the first p.size() characters. A line shorter than p never
// matches.
bool hasPrefix(const std::vector<std::string> &lines, const std::string &p) {
  for (const auto &x : lines)
    if (x.compare(0, p.size(), p) == 0) return true;
  return false;
}

class Status : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // Every Status test starts with an initialised cache. A test that needs none finishes it
    // first, as the next test does.
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  // Binding and activating a pair is how these tests bring a code page's tables into the cache.
  void activate(const char *in, const char *out) {
    rscpCObj_t o;
    rscpCInit(&o, in, out, 1, 0, 0);
    ASSERT_EQ(rscpCActivate(&o), 0) << in << "->" << out;
  }
  // A copy of `text` in the cache's data area.
  uint32_t store(const std::string &text) {
    uint32_t pos = 0;
    char *ptr = nullptr;
    // Storing is wrapped in taking and releasing write permission. The returned position is the
    // offset used below in language lists and node links.
    EXPECT_EQ(rscpRequestSemaAndWritePermission(1), 0);
    EXPECT_EQ(rscpsc7__store_in_cache_7(text.data(), static_cast<int>(text.size()), &pos, &ptr), 0);
    rscpReleaseWritePermissionAndSema(2);
    return pos;
  }
};

TEST_F(Status, WithoutACacheFiveFixedLines) {
  // With the cache finished, every mode (0, -1 and any bit set) gives the same five lines.
  rscpf_finish(-1);
  const std::vector<std::string> want = {"-----------------RSCPCCCC---", "| Char code cache", "| ",
                                         "| <not allocated>", "-----------------"};
  for (int mode : {0, 1, 0x40, 0x3ff, -1}) EXPECT_EQ(report(mode), want) << mode;
  // addr points at itself and length is 5 beforehand, so the checks show that rscps_status
  // overwrites both with null and 0.
  void *addr = &addr;
  char kind[12];
  int length = 5;
  EXPECT_EQ(rscps_status(&addr, kind, sizeof kind, &length), RSCPMC_FRESH);
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(std::string(kind, 12), "no memory   ");
  // All-null arguments are accepted and the state is still returned.
  EXPECT_EQ(rscps_status(nullptr, nullptr, 0, nullptr), RSCPMC_FRESH);
}

TEST_F(Status, SmallQuery) {
  void *addr = nullptr;
  char kind[16];
  int length = 0;
  EXPECT_EQ(rscps_status(&addr, kind, sizeof kind, &length), RSCPMC_INITIALIZED);
  EXPECT_EQ(addr, rscpmpGet());
  EXPECT_EQ(length, static_cast<int>(H()->length));
  // The kind field is 12 characters. A 16-character buffer gets it followed by four spaces.
  EXPECT_EQ(std::string(kind, 16), std::string(H()->kind_of_memory, 12) + "    ");
  const struct {
    int state;
    const char *name;
  } names[] = {{0, "fresh"}, {1, "init_started"}, {2, "initialized"}, {3, "not good"},
               {4, "wrong_version"}, {5, "reinitialize"}, {6, "not good"}, {-1, "not good"}};
  for (const auto &n : names) EXPECT_STREQ(name_state(n.state), n.name);
}

TEST_F(Status, SeparatorsByMode) {
  // Mode 0 prints nothing but the one separator line ":".
  EXPECT_EQ(report(0), std::vector<std::string>{":"});
  // The settings alone: their blocks, no separator before the tables, one
  // at the end.
  auto s = report(RSCPCS_SETTINGS);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), ":");
  // ":" appears only as the last line.
  for (size_t i = 0; i + 1 < s.size(); i++) EXPECT_NE(s[i], ":") << i;
  EXPECT_EQ(s[0], "-----------------");
  EXPECT_TRUE(hasPrefix(s, "| layout version   "));
  EXPECT_TRUE(hasPrefix(s, "| conv.bytes (in) "));
  EXPECT_TRUE(hasPrefix(s, "| processed_languages"));
  EXPECT_TRUE(hasPrefix(s, "| TCPDB_count     "));
  EXPECT_TRUE(hasPrefix(s, "| ruleInfo_count  "));
  EXPECT_FALSE(hasPrefix(s, "| lookups")) << "call counters have their own bit";
  EXPECT_FALSE(hasPrefix(s, "| Char code cache"));
  // The settings bit widens to the language map, lists and counters.
  auto wide = report(RSCPCS_ALL_SETTINGS);
  EXPECT_TRUE(hasPrefix(wide, "| language to MB code page mapping"));
  EXPECT_TRUE(hasPrefix(wide, "| RFC condensed list [CodePage-Languages]"));
  EXPECT_TRUE(hasPrefix(wide, "| lookups           "));
  char rfc[100];
  // The expected RFC row follows the report's own format: the header's clone count, then the
  // thread's pending count, both at index 17.
  snprintf(rfc, sizeof rfc, "|   %-16.16s%9ld +%20ld", "clone for RFC", static_cast<long>(H()->clones[17]),
           static_cast<long>(rscpgtm__get_thread_mem()->pending_clones[17]));
  EXPECT_TRUE(has(wide, rfc));
  // Header and code pages: one separator between them.
  auto hc = report(RSCPCS_HEADER | RSCPCS_CODE_PAGES);
  int colons = 0;
  // A line counts only when it is exactly ":". The explanation is in the message below.
  for (const auto &l : hc) colons += l == ":";
  EXPECT_EQ(colons, 2) << "between the blocks and before the (empty) tables";
}

TEST_F(Status, HeaderBlock) {
  activate("1100", "4110");
  auto h = report(RSCPCS_HEADER);
  // At least 20 lines, so the fixed indexes used below are in range.
  ASSERT_GE(h.size(), 20u);
  EXPECT_EQ(h[0], "-----------------" + std::string(H()->eyecatcher, 12) + "---");
  EXPECT_EQ(h[1], "| Char code cache");
  EXPECT_EQ(h[3], "| state of memory        initialized");
  // Only the first 36 characters of the process-state line are fixed here.
  EXPECT_EQ(h[4].substr(0, 36), "| state of process       initialized");
  char want[100];
  snprintf(want, sizeof want, "| noof char codes            %7d", H()->noof_cp);
  EXPECT_TRUE(has(h, want));
  snprintf(want, sizeof want, "| length          %8ld", static_cast<long>(H()->length));
  EXPECT_TRUE(has(h, want));
  snprintf(want, sizeof want, "| noof char CCCT1s      |--| %7d", H()->noof_t1);
  EXPECT_TRUE(has(h, want));
  // Verbose shows the six older states.
  auto v = report(RSCPCS_HEADER | RSCPCS_VERBOSE);
  int after = 0;
  // Counts the lines that begin with the "after" label. Verbose must add exactly six.
  for (const auto &l : v) after += l.compare(0, 21, "|            after   ") == 0;
  EXPECT_EQ(after, 6);
}

// Each bar is 25 cells. A negative low, low above high, high above total, or a total of 0 all give
// 25 '?'.
TEST(StatusBar, PercentageBars) {
  const struct {
    long low, high, total;
    const char *bar;
  } cases[] = {
      {0, 0, 100, "\\________________________"},
      {0, 100, 100, "XXXXXXXXXXXXXXXXXXXXXXXXX"},
      {100, 100, 100, "________________________/"},
      {10, 30, 100, "__/XXXX\\_________________"},
      {10, 10, 100, "__/______________________"},
      {0, 50, 100, "XXXXXXXXXXXX\\____________"},
      {50, 100, 100, "____________/XXXXXXXXXXXX"},
      {4, 8, 100, "_X_______________________"},
      {-1, 5, 100, "?????????????????????????"},
      {5, 4, 100, "?????????????????????????"},
      {0, 101, 100, "?????????????????????????"},
      {0, 0, 0, "?????????????????????????"},
  };
  for (const auto &c : cases) {
    char bar[26];
    memset(bar, 0, sizeof bar);
    percentage_bar(bar, c.low, c.high, c.total);
    EXPECT_EQ(std::string(bar, 25), c.bar) << c.low << ".." << c.high << " of " << c.total;
    EXPECT_EQ(bar[25], 0);
  }
}

// There are six 4-letter fields separated by spaces (29 characters). Bit 1 shows LOGI, 2 LOAD, 8
// POSS and 32 UNOP. 0x3F shows all six, and 0x40 adds nothing.
TEST(StatusBar, LanguageSourceText) {
  char buf[80];
  langSrcBits(buf, 0);
  EXPECT_STREQ(buf, "                             ");
  langSrcBits(buf, 1 | 8 | 32);
  EXPECT_STREQ(buf, "LOGI           POSS      UNOP");
  langSrcBits(buf, 0x3F);
  EXPECT_STREQ(buf, "LOGI LOAD ALOW POSS ULCP UNOP");
  langSrcBits(buf, 0x40 | 2);
  EXPECT_STREQ(buf, "     LOAD                    ");
}

TEST_F(Status, LanguageListsInPieces) {
  // The lengths are chosen for the layout. The 24-character system list goes on its own line under
  // the label, and the 23-character instance list fits on the label's line. The 33-character logon
  // list splits into 32 characters and 1.
  const std::string l24 = "ABCDEFGHIJKLMNOPQRSTUVWX";
  const std::string l33 = "abcdefghijklmnopqrstuvwxyz0123456";
  const std::string l23 = "ABCDEFGHIJKLMNOPQRSTUVW";
  H()->sys_langs = {2, store(l24), static_cast<uint16_t>(l24.size())};
  H()->logon_langs = {2, store(l33), static_cast<uint16_t>(l33.size())};
  uint32_t pos23 = store(l23);
  // The instance list is put back right after the report, so the changed descriptor lasts only for
  // this call.
  rscpCCCLangList_t inst = H()->inst_langs;
  H()->inst_langs = {2, pos23, static_cast<uint16_t>(l23.size())};
  auto s = report(RSCPCS_SETTINGS);
  H()->inst_langs = inst;
  auto at = [&](const std::string &l) {
    for (size_t i = 0; i < s.size(); i++)
      if (s[i] == l) return static_cast<int>(i);
    return -1;
  };
  int sys = at("|    system  ");
  ASSERT_GE(sys, 0);
  EXPECT_EQ(s[sys + 1], "|       \"" + l24 + "\"");
  EXPECT_EQ(s[sys + 2], "|    instance          \"" + l23 + "\"");
  EXPECT_EQ(s[sys + 3], "| logon_languages  ");
  EXPECT_EQ(s[sys + 4], "| \"" + l33.substr(0, 32) + "\"");
  EXPECT_EQ(s[sys + 5], "| \"6\"");
  EXPECT_EQ(s[sys + 6], "-----------------");

  const struct {
    int state;
    uint16_t len;
    const char *text;
  } states[] = {{1, 3, "<not possible>"}, {0, 3, "<not initialized>"}, {7, 3, "<not initialized>"}, {2, 0, "<empty>"}};
  for (const auto &st : states) {
    H()->sys_langs = {st.state, store("DEF"), st.len};
    EXPECT_TRUE(has(report(RSCPCS_SETTINGS), std::string("|    system            ") + st.text)) << st.state;
  }
}

TEST_F(Status, ShortcutNodesOfACodePage) {
  activate("1100", "4110");
  rscpCCCDir_t *e = rscpfd__find_dir("1100");
  rscpT1Node_t nodes[2] = {};
  memcpy(nodes[0].in_cp, "1100", 4);
  memcpy(nodes[0].out_cp, "1160", 4);
  nodes[0].t1 = 77;
  nodes[0].copied = 3;
  nodes[0].chars = 256;
  memcpy(nodes[1].in_cp, "1100", 4);
  memcpy(nodes[1].out_cp, "0120", 4);
  nodes[1].t1 = e->in[1].t1;
  nodes[1].chars = 255;
  // The second node is stored first, so that its position can go into the first node's next_in
  // link before the first is stored.
  uint32_t second = store(std::string(reinterpret_cast<char *>(&nodes[1]), 32));
  nodes[0].next_in = second;
  uint32_t first = store(std::string(reinterpret_cast<char *>(&nodes[0]), 32));
  // The directory's shortcut list now starts at the first node and claims two entries.
  e->shortcut_in = first;
  e->shortcut_in_len = 2;
  auto s = report(RSCPCS_CODE_PAGES);
  char want1[100], want2[100];
  snprintf(want1, sizeof want1, "| 11001160  77           3            256             ,             :");
  snprintf(want2, sizeof want2, "| 11000120%4d           0            255             ,             :", e->in[1].t1);
  EXPECT_TRUE(has(s, want1));
  EXPECT_TRUE(has(s, want2));
  // A count longer than the list, or a position outside the cache, ends the walk.
  e->shortcut_in_len = 3;
  // The count of 3 is longer than the list, and 0xFFFFFFF0 lies outside the cache. The walk must
  // still print the same two rows and stop there.
  nodes[1].next_in = 0xFFFFFFF0u;
  // store() wrote a copy, so the changed link must be copied into the cache itself for the report
  // to see it.
  memcpy(rscpmpGet() + second, &nodes[1], 32);
  auto t = report(RSCPCS_CODE_PAGES);
  EXPECT_TRUE(has(t, want1));
  EXPECT_TRUE(has(t, want2));
  // The count goes back to 0, so the hand-made list is not walked again.
  e->shortcut_in_len = 0;
}

TEST_F(Status, CodePageRowsAndVerbose) {
  activate("1100", "4110");
  auto s = report(RSCPCS_CODE_PAGES);
  rscpCCCDir_t *e = rscpfd__find_dir("1100");
  char want[100];
  // The expected row is built from the directory entry's own fields, so this fixes the layout and
  // not the values.
  snprintf(want, sizeof want, "| 1100    %4d%8ld %3d %2d %3d %7d%7d  %4d,%-4d %2d%2d%c%c %1d:%02x", e->in[0].t1,
           static_cast<long>(e->out[0].t2), e->in[0].tables, e->out[0].t2 != 0, e->out[0].tables, e->in[0].chars,
           e->out[0].chars, e->major, e->minor, e->bits, e->family, ' ', e->stacking ? 'X' : '_', 1, 0x20);
  EXPECT_TRUE(has(s, want)) << want;
  // Code pages without tables only show when verbose.
  EXPECT_FALSE(hasPrefix(s, "| 8000"));
  EXPECT_TRUE(hasPrefix(report(RSCPCS_CODE_PAGES | RSCPCS_VERBOSE), "| 8000"));
  auto seg = report(RSCPCS_SEGMENTS);
  // The segments report lists 1100 but not 8000.
  EXPECT_TRUE(hasPrefix(seg, "| 1100 |F5-mem|F5-mem|"));
  EXPECT_FALSE(hasPrefix(seg, "| 8000"));
}

// A second read report right after the first must show a blank since-last column in every row, so
// each report clears those counts.
TEST_F(Status, ReadStatisticsClearTheSinceLastCounts) {
  activate("1100", "4110");
  auto first = report(RSCPCS_READS);
  auto second = report(RSCPCS_READS);
  ASSERT_GE(first.size(), 6u);
  EXPECT_EQ(first[1], "| read statistic        total  in thread      total in process");
  // The rows of the tables (after four head lines, before the closing line
  // and the separator): the since-last column is the last 10 characters.
  auto rows = [](const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    // Skips the four head lines and drops the closing line and the separator.
    for (size_t i = 4; i + 2 < lines.size(); i++) out.push_back(lines[i]);
    return out;
  };
  bool counted = false;
  for (const auto &l : rows(first)) counted = counted || l.substr(l.size() - 10) != "          ";
  EXPECT_TRUE(counted) << "loading read tables since the process began";
  ASSERT_FALSE(rows(second).empty());
  for (const auto &l : rows(second)) {
    EXPECT_EQ(l.substr(l.size() - 10), "          ") << l;
  }
}

std::string goldenPath() {
  // Without KUV_SOURCE_DIR the path is relative to the working directory.
  const char *d = getenv("KUV_SOURCE_DIR");
  return std::string(d ? d : ".") + "/tests/krn/rscp/data/cache_status.golden";
}

// A cache with a few activated pairs: the code page table, the language
// lists and the sources, as stored; every line of the full report fits 99.
TEST_F(Status, GoldenReport) {
  // These four pairs fix the cache contents that the golden file records.
  activate("1100", "4110");
  activate("4110", "1100");
  activate("8000", "4103");
  activate("0120", "1100");
  std::string got;
  for (int mode : {RSCPCS_CODE_PAGES, RSCPCS_RFC_LISTS, RSCPCS_SEGMENTS})
    for (const auto &l : report(mode)) got += l + "\n";
  // With KUV_UPDATE_GOLDEN set, the file is rewritten before the comparison, so such a run always
  // matches.
  if (getenv("KUV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(goldenPath()) << got;
  }
  std::ifstream in(goldenPath());
  ASSERT_TRUE(in.good()) << goldenPath();
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
  // Modes -1, 0x3ff and 0x3df must keep every line within 99 characters.
  for (int mode : {-1, 0x3ff, 0x3df})
    for (const auto &l : report(mode)) EXPECT_LE(l.size(), 99u) << l;
}

// The reorganisation asked to dump writes the report to standard error.
TEST_F(Status, ReorganisationDumpsTheReport) {
  g_params["rscp/ccc/dump"] = "1";
  // Invalidating first gives rscpnr__need_reorg a reorganisation to run. With the dump parameter
  // set, it writes the last state to standard error.
  ASSERT_EQ(rscpict3_invalidate_convert_tables("test", 4, -1), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rscpnr__need_reorg(0, -1), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rscpmc:rscpnr__need_reorg()\n      : Last state before reorganizing:\n"), std::string::npos);
  // Report lines on standard error end in "\r\n", not in "\n".
  EXPECT_NE(err.find("-----------------" + std::string(H()->eyecatcher, 12) + "---\r\n| Char code cache\r\n"),
            std::string::npos)
      << err.substr(0, 400);
  EXPECT_NE(err.find("| layout version   "), std::string::npos);
  EXPECT_NE(err.find("about segments|"), std::string::npos);
}

TEST(StatusExport, ReportIsExported) {
  // The two report entry points are in the first list, and the helpers tested above are in the
  // second.
  kuvtest::ExpectExports({"rscpcs_cache_status", "rscps_status"}, {"percentage_bar", "langSrcBits", "name_state"});
}

} // namespace
