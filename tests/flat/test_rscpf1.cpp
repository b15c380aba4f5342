// The flat converter's decisions, lookups, stops, iteration and texts. Tests
// that stop code pages, withdraw cells or read the environment run in a child
// process of their own, so that the process-wide tables of this program stay
// as the library starts.
#include "flat/rscpf1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/exports.h"

namespace {

// The result of one rscpfacc2_ask_codeconv call: the code, the table pointer, and the name, with a
// null name stored as an empty string.
struct Decision {
  int code;
  const unsigned char *table;
  std::string name;
};

// Table and name start at null, so outputs that the call leaves unset come back as null and empty.
// unify defaults to 1.
Decision Decide(const char *from, const char *to, int unify = 1) {
  const unsigned char *table = nullptr;
  const char *name = nullptr;
  int code = rscpfacc2_ask_codeconv(from, to, &table, &name, unify);
  return {code, table, name ? name : ""};
}

// A name matches when it begins with the symbol followed by a space and the table pointer is the
// one rscpf1_table returns for that symbol.
bool NameIs(const Decision &d, const char *symbol) {
  return d.name.rfind(std::string(symbol) + " ", 0) == 0 && d.table == rscpf1_table(symbol);
}

// Code 17 comes with a table; spot checks of three cells confirm that it is the right table.
TEST(Rscpf1Decision, EbcdicToLatin1NeedsItsTable) {
  Decision d = Decide("0100", "1100");
  EXPECT_EQ(d.code, 17);
  EXPECT_TRUE(NameIs(d, "t_0100_to_1100")) << d.name;
  EXPECT_EQ(d.table[0xC1], 'A');
  EXPECT_EQ(d.table[0x40], ' ');
  EXPECT_EQ(d.table[0xBC], 0xAF);
  // The code pages may come in EBCDIC digits.
  Decision e = Decide("\xF0\xF1\xF0\xF0", "\xF1\xF1\xF0\xF0");
  // The table pointer equals the one from the plain-digit call, so the identifiers were turned
  // into the same lookup.
  EXPECT_EQ(e.code, 17);
  EXPECT_EQ(e.table, d.table);
}

// 4 when only the target is unknown, 1 when only the source is, and 5 when both are.
TEST(Rscpf1Decision, UnknownCodePages) {
  EXPECT_EQ(Decide("0100", "9999").code, 4);
  EXPECT_EQ(Decide("9999", "1100").code, 1);
  EXPECT_EQ(Decide("9999", "8888").code, 5);
  // Letters are no EBCDIC digits and stay as they are.
  EXPECT_EQ(Decide("\xC1\xF1\xF0\xF0", "1100").code, 1);
}

// code, and the table that must come with it
struct Case {
  // From, to, the unify flag, the expected code, and the symbol of the expected table, or null
  // when no table is checked.
  const char *from, *to;
  int unify, code;
  const char *table;
};

// Codes 17, 49 and 81 come with a table here, while 0, 16, 32 and 64 come without one. For the
// same pair, turning unify off changes 32 and 64 both into 16.
TEST(Rscpf1Decision, Pairs) {
  const Case cases[] = {
      // different sets, same manufacturer; unrelated sets without unification
      {"1100", "1401", 1, 32, nullptr},
      {"1100", "1401", 0, 16, nullptr},
      // set 1's cell [3][2] cannot tell, so set 0's matrix serves
      {"0100", "1401", 1, 49, "t_0100_to_1100"},
      // the special list answers before any matrix
      {"1401", "1180", 1, 17, "t_1401_to_1180"},
      {"1404", "1180", 0, 17, "t_1404_to_1180"},
      {"0410", "1180", 1, 17, "t_0410_to_1180"},
      // the 7-bit set is a subset of the others
      {"1101", "1100", 1, 0, nullptr},
      {"4110", "1100", 1, 0, nullptr},
      {"1100", "4110", 1, 32, nullptr},
      {"1101", "0100", 0, 17, "t_1100_to_0100"},
      // same set and manufacturer; ISO and Microsoft of one set
      {"1100", "1150", 1, 0, nullptr},
      {"1100", "1160", 1, 0, nullptr},
      {"1500", "1504", 1, 17, "t_1500_to_1504"},
      {"0700", "1703", 0, 4, nullptr},  // 1703 has no entry of its own
      {"1700", "0700", 1, 17, "t_1700_to_0700"},
      {"1804", "1810", 1, 17, "t_1804_to_1810"},
      {"1810", "1824", 1, 17, "t_1810_to_1824"},
      {"1614", "1610", 1, 17, "t_1614_to_1610"},
      {"8600", "0860", 1, 17, "t_8600_to_0860"},
      {"8000", "8004", 1, 0, nullptr},
      // Japanese ISO to EBCDIC: only the Latin-1 part translates
      {"8000", "0100", 1, 49, "t_1100_to_0100"},
      // unification: 1180 (Western Europe & East) shares set 0 with 1100
      {"1180", "1100", 1, 64, nullptr},
      {"1180", "0100", 1, 81, "t_1100_to_0100"},
      {"1180", "1100", 0, 16, nullptr},
      // blended page 6300 (eurojapan: 6 and 0) against Western Europe
      {"6300", "0120", 1, 81, "t_1100_to_0120"},
      // Apple and PC code pages of Western Europe have no table between them
      {"1127", "1103", 1, 11, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " unify " + std::to_string(c.unify));
    Decision d = Decide(c.from, c.to, c.unify);
    EXPECT_EQ(d.code, c.code);
    // A case with a null table checks the code only.
    if (c.table != nullptr) {
      EXPECT_TRUE(NameIs(d, c.table)) << d.name;
    }
  }
}

// A result of 0 leaves both outputs as they were, and null output pointers are accepted for a
// table result.
TEST(Rscpf1Decision, TableOutputsOnlyForTableResultsAndNullPointersAllowed) {
  const unsigned char *table = reinterpret_cast<const unsigned char *>("x");
  const char *name = "untouched";
  EXPECT_EQ(rscpfacc2_ask_codeconv("1100", "1160", &table, &name, 1), 0);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(rscpfacc2_ask_codeconv("0100", "1100", nullptr, nullptr, 1), 17);
}

// rscpfacc_ask_codeconv folds the codes for plain translators: 32 and 64 become 0, 49 and 81
// become 17, and the table name still comes back.
TEST(Rscpf1Decision, FlagsRemovedForCallersThatOnlyTranslate) {
  const unsigned char *table = nullptr;
  const char *name = nullptr;
  EXPECT_EQ(rscpfacc_ask_codeconv("1100", "4110", &table, &name), 0);
  EXPECT_EQ(rscpfacc_ask_codeconv("1180", "1100", &table, &name), 0);
  EXPECT_EQ(rscpfacc_ask_codeconv("0100", "1401", &table, &name), 17);
  EXPECT_EQ(std::string(name).rfind("t_0100_to_1100 ", 0), 0u);
  EXPECT_EQ(rscpfacc_ask_codeconv("1180", "0100", &table, &name), 17);
}

// 0 means no conversion, 1 means conversion, and 2 means an unknown side. Equal identifiers return
// 0 before any lookup, so even an unknown page passes.
TEST(Rscpf1Decision, WouldRfcConvert) {
  EXPECT_EQ(rscpWouldRfcConvert("1100", "1100"), 0);
  EXPECT_EQ(rscpWouldRfcConvert("9999", "9999"), 0);  // equal identifiers, never looked up
  EXPECT_EQ(rscpWouldRfcConvert("0100", "1100"), 1);
  EXPECT_EQ(rscpWouldRfcConvert("1100", "1160"), 0);
  EXPECT_EQ(rscpWouldRfcConvert("1100", "1401"), 0);   // same manufacturer
  EXPECT_EQ(rscpWouldRfcConvert("1100", "1101"), 0);   // similar
  EXPECT_EQ(rscpWouldRfcConvert("8000", "0100"), 1);
  EXPECT_EQ(rscpWouldRfcConvert("1127", "1103"), 1);   // not sure
  EXPECT_EQ(rscpWouldRfcConvert("9999", "1100"), 2);
  EXPECT_EQ(rscpWouldRfcConvert("\xF1\xF1\xF0\xF0", "0100"), 2);  // no EBCDIC digits here
}

// rscpfac_ask_codepage returns 0 with a pointer into the table, or 1 with the pointer set one past
// the last entry.
TEST(Rscpf1Lookup, AskCodePageAndMergedCopy) {
  rscpF1CpInfo_t *e = nullptr;
  EXPECT_EQ(rscpfac_ask_codepage("1810", &e), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->codepage, 4), "1810");
  EXPECT_EQ(e->manufacturer, 13);
  EXPECT_EQ(rscpfac_ask_codepage("9999", &e), 1);
  EXPECT_EQ(e, &cpinfos[RSCPF1_CPINFOS]);
  EXPECT_EQ(rscpfac_ask_codepage("\xF1\xF1\xF0\xF0", nullptr), 1);  // as given

  // rscpAskCPButMergeAlikes fills a caller-owned copy in which modified manufacturers are merged:
  // 1810 turns into 2 and 1824 into 5, while the table entry for 1824 keeps 14.
  rscpF1CpInfo_t copy;
  EXPECT_EQ(rscpAskCPButMergeAlikes("1810", &copy), 0);
  EXPECT_EQ(copy.manufacturer, 2);
  EXPECT_EQ(rscpAskCPButMergeAlikes("1824", &copy), 0);
  EXPECT_EQ(copy.manufacturer, 5);
  EXPECT_EQ(copy.charset, 3);
  EXPECT_EQ(rscpfac_ask_codepage("1824", &e), 0);
  EXPECT_EQ(e->manufacturer, 14);  // the table itself is unchanged
  // An unknown page returns 1 but still fills the copy, keeping the identifier, with charset 28
  // and allowed 0.
  EXPECT_EQ(rscpAskCPButMergeAlikes("7777", &copy), 1);
  EXPECT_EQ(std::string(copy.codepage, 4), "7777");
  EXPECT_EQ(copy.charset, 28);
  EXPECT_EQ(copy.allowed, 0);
  // A null copy pointer is accepted.
  EXPECT_EQ(rscpAskCPButMergeAlikes("1100", nullptr), 0);
}

// rscpfg1_get_codepage restarts at the first entry and rscpfg2_get_codepage steps on until null.
// Further calls after the end keep returning null.
TEST(Rscpf1Lookup, IterationVisitsEveryAllowedEntryInOrder) {
  std::vector<std::string> seen;
  for (rscpF1CpInfo_t *e = rscpfg1_get_codepage(); e != nullptr; e = rscpfg2_get_codepage())
    seen.emplace_back(e->codepage, 4);
  ASSERT_EQ(seen.size(), static_cast<size_t>(RSCPF1_CPINFOS));
  EXPECT_EQ(seen.front(), "0100");
  EXPECT_EQ(seen.back(), "6700");
  EXPECT_EQ(rscpfg2_get_codepage(), nullptr);
  EXPECT_EQ(rscpfg2_get_codepage(), nullptr);
}

// Known values give fixed texts. Any other value gives a numbered fallback text, including
// negative values and the smallest int.
TEST(Rscpf1Texts, KnownAndFallbackTexts) {
  EXPECT_STREQ(rscpf1et(0), "no codepage translation needed");
  EXPECT_STREQ(rscpf1et(49), "table translation will be half-hearted");
  EXPECT_STREQ(rscpf1et(81), "table translation and than simmilar by unification");
  EXPECT_STREQ(rscpf1et(3), "rscpf1: error code 3");
  EXPECT_STREQ(rscpf1cst(26), "Western Europe& East");
  EXPECT_STREQ(rscpf1cst(6), "Japnese");
  EXPECT_STREQ(rscpf1cst(24), "rscpf1: character set 24");
  EXPECT_STREQ(rscpf1cst(-1), "rscpf1: character set -1");
  EXPECT_STREQ(rscpf1mft(14), "slightly modified Microsoft");
  EXPECT_STREQ(rscpf1mft(15), "rscpf1: manufacturer 15");
  EXPECT_STREQ(rscpf1mft(-2147483647 - 1), "rscpf1: manufacturer -2147483648");
  // Each function has its own buffer.
  const char *a = rscpf1et(99);
  const char *b = rscpf1mft(99);
  // a is checked after rscpf1mft has run, so a shared buffer would have changed it.
  EXPECT_STREQ(a, "rscpf1: error code 99");
  EXPECT_STREQ(b, "rscpf1: manufacturer 99");
}

// Eight threads each make 200 first-use calls at once. Failures are counted in per-thread slots,
// so no counter is shared between threads.
TEST(Rscpf1Threads, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &bad] {
      for (int k = 0; k < 200; ++k) {
        const unsigned char *t = nullptr;
        // In this table cell 0xB6 maps to itself.
        if (rscpfacc2_ask_codeconv("0100", "1100", &t, nullptr, 1) != 17 || t[0xB6] != 0xB6) ++bad[i];
        if (rscpWouldRfcConvert("0410", "1180") != 1) ++bad[i];
      }
    });
  for (auto &t : threads) t.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

// ---------------------------------------------------------------- in a child process

class Rscpf1Child : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for each death test, so the child starts with
  // the library's initial tables even after the threads above ran.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs `body` in a child that starts with the library fresh; the child fails
// with the text of the first unmet check.
void RunChild(std::string (*body)()) {
  // The child reports through stderr and its exit status; EXPECT_CHILD_OK expects "child ok" and
  // code 0.
  std::string failed = body();
  fprintf(stderr, "%s", failed.empty() ? "child ok" : failed.c_str());
  exit(failed.empty() ? 0 : 1);
}

#define EXPECT_CHILD_OK(body) EXPECT_EXIT(RunChild(body), ::testing::ExitedWithCode(0), "child ok")

// Both sides are widened to long long so values of any integer width compare alike. A mismatch
// returns a failure text from the enclosing function instead of aborting.
#define CHILD_CHECK_EQ(a, b)                                                                 \
  do {                                                                                       \
    long long got_ = (a);                                                                    \
    long long want_ = (b);                                                                   \
    if (got_ != want_) return std::string(#a) + " = " + std::to_string(got_) + ", want " + std::to_string(want_); \
  } while (0)

// With the variable set, 4110 counts as stopped: 2 as a source, 8 as a target, and 2 from
// rscpWouldRfcConvert.
std::string StopUtf8FromTheEnvironment() {
  setenv("NLS_F1_STOP_UTF8", "1", 1);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("4110", "1100", nullptr, nullptr, 1), 2);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1100", "4110", nullptr, nullptr, 1), 8);
  CHILD_CHECK_EQ(rscpWouldRfcConvert("4110", "1100"), 2);
  return "";
}

// An empty value still counts as set.
std::string StopUtf8EmptyValueCountsZeroDoesNot1() {
  setenv("NLS_F1_STOP_UTF8", "", 1);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("4110", "1100", nullptr, nullptr, 1), 2);
  return "";
}

// With the value "0x" the pair is 0 again, so this value does not stop the page.
std::string StopUtf8EmptyValueCountsZeroDoesNot2() {
  setenv("NLS_F1_STOP_UTF8", "0x", 1);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("4110", "1100", nullptr, nullptr, 1), 0);
  return "";
}

// With the filter off, 1810 reads as manufacturer 2 instead of 13.
std::string FilterOffMakesModifiedFormsPlain1() {
  setenv("NLS_F1_FILTER_OFF", "1", 1);
  rscpF1CpInfo_t *e = nullptr;
  CHILD_CHECK_EQ(rscpfac_ask_codepage("1810", &e), 0);
  CHILD_CHECK_EQ(e->manufacturer, 2);
  // 1810 is now plain ISO beside 1800: no translation
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1810", "1800", nullptr, nullptr, 1), 0);
  return "";
}

// "00" also turns the filter off, so 1824 reads 5 instead of 14.
std::string FilterOffMakesModifiedFormsPlain2() {
  setenv("NLS_F1_FILTER_OFF", "00", 1);
  rscpF1CpInfo_t *e = nullptr;
  rscpfac_ask_codepage("1824", &e);
  CHILD_CHECK_EQ(e->manufacturer, 5);
  return "";
}

// "0" leaves the filter on: 1810 keeps 13, and its table to 1800 maps 0xFD to 0x20.
std::string FilterOffMakesModifiedFormsPlain3() {
  setenv("NLS_F1_FILTER_OFF", "0", 1);
  rscpF1CpInfo_t *e = nullptr;
  rscpfac_ask_codepage("1810", &e);
  CHILD_CHECK_EQ(e->manufacturer, 13);
  const unsigned char *t = nullptr;
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1810", "1800", &t, nullptr, 1), 17);
  CHILD_CHECK_EQ(t[0xFD], 0x20);
  return "";
}

std::string StoppingACodePage() {
  rscpfsc_stop_codepage("\xF1\xF1\xF0\xF0");  // EBCDIC digits of 1100
  // Codes seen after stopping: 8 for a stopped target, 2 for a stopped source, 6 for a stopped
  // source with an unknown target, 9 for an unknown source with a stopped target, and 10 when both
  // are stopped.
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("0100", "1100", nullptr, nullptr, 1), 8);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1100", "1160", nullptr, nullptr, 1), 2);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1100", "9999", nullptr, nullptr, 1), 6);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("9999", "1100", nullptr, nullptr, 1), 9);
  rscpfsc_stop_codepage("1160");
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1160", "1100", nullptr, nullptr, 1), 10);
  rscpfsc_stop_codepage("9999");  // unknown: nothing to stop
  int n = 0;
  for (rscpF1CpInfo_t *e = rscpfg1_get_codepage(); e != nullptr; e = rscpfg2_get_codepage()) ++n;
  // Only the two stopped entries drop out of iteration; stopping an unknown page removed nothing.
  CHILD_CHECK_EQ(n, RSCPF1_CPINFOS - 2);
  // a stopped target no longer takes the special node's table
  rscpfsc_stop_codepage("1180");
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1401", "1180", nullptr, nullptr, 1), 8);
  return "";
}

// Once every entry is stopped, both iteration calls return null straight away.
std::string IterationWithEveryEntryStopped() {
  for (int i = 0; i < RSCPF1_CPINFOS; ++i) rscpfsc_stop_codepage(cpinfos[i].codepage);
  if (rscpfg1_get_codepage() != nullptr) return std::string("an entry is left");
  if (rscpfg2_get_codepage() != nullptr) return std::string("rscpfg2 goes on");
  return "";
}

std::string WithdrawingAPairReachesEveryPairOfThatCell() {
  // Withdrawing one pair marks its shared set-0 cell as sorry, so every pair using that cell now
  // gives 11, while the reverse direction keeps its table.
  CHILD_CHECK_EQ(rscpfsp_stop_codepage_pair("0100", "1100"), 0);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("0100", "1100", nullptr, nullptr, 1), 11);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1100", "0100", nullptr, nullptr, 1), 17);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("0100", "1150", nullptr, nullptr, 1), 11);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("0100", "1401", nullptr, nullptr, 1), 11);
  const rscpF1Cell_t &c = tab_cs[0][3 * 15 + 2];
  CHILD_CHECK_EQ(c.value, RSCPF1_SORRY);
  if (strcmp(c.name, "Removed by rscpfsp_stop_codepage_pair()") != 0) return std::string(c.name);
  // unknown or stopped sides change nothing and tell which
  CHILD_CHECK_EQ(rscpfsp_stop_codepage_pair("1100", "9999"), 1);
  CHILD_CHECK_EQ(rscpfsp_stop_codepage_pair("9999", "1100"), 1);
  rscpfsc_stop_codepage("1160");
  CHILD_CHECK_EQ(rscpfsp_stop_codepage_pair("1100", "1160"), 2);
  // different character sets: no cell is withdrawn
  CHILD_CHECK_EQ(rscpfsp_stop_codepage_pair("\xF0\xF1\xF0\xF0", "\xF1\xF4\xF0\xF1"), 0);
  // 1401 to 0410 has a table of its own, and withdrawing the pair turns its 17 into 11.
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1401", "0410", nullptr, nullptr, 1), 17);
  CHILD_CHECK_EQ(rscpfsp_stop_codepage_pair("1401", "0410"), 0);
  CHILD_CHECK_EQ(rscpfacc2_ask_codeconv("1401", "0410", nullptr, nullptr, 1), 11);
  return "";
}

TEST_F(Rscpf1Child, StopUtf8FromTheEnvironment) {
  EXPECT_CHILD_OK(StopUtf8FromTheEnvironment);
}

// Each value gets its own fresh child, so every value is read by a library that starts fresh.
TEST_F(Rscpf1Child, StopUtf8EmptyValueCountsZeroDoesNot) {
  EXPECT_CHILD_OK(StopUtf8EmptyValueCountsZeroDoesNot1);
  EXPECT_CHILD_OK(StopUtf8EmptyValueCountsZeroDoesNot2);
}

TEST_F(Rscpf1Child, FilterOffMakesModifiedFormsPlain) {
  EXPECT_CHILD_OK(FilterOffMakesModifiedFormsPlain1);
  EXPECT_CHILD_OK(FilterOffMakesModifiedFormsPlain2);
  EXPECT_CHILD_OK(FilterOffMakesModifiedFormsPlain3);
}

TEST_F(Rscpf1Child, StoppingACodePage) {
  EXPECT_CHILD_OK(StoppingACodePage);
}

TEST_F(Rscpf1Child, IterationWithEveryEntryStopped) {
  EXPECT_CHILD_OK(IterationWithEveryEntryStopped);
}

TEST_F(Rscpf1Child, WithdrawingAPairReachesEveryPairOfThatCell) {
  EXPECT_CHILD_OK(WithdrawingAPairReachesEveryPairOfThatCell);
}

// The first list must be exported and the second must stay hidden.
TEST(Rscpf1Export, ExportedAndHiddenNames) {
  kuvtest::ExpectExports({"rscpfac_ask_codepage", "rscpAskCPButMergeAlikes", "rscpfacc2_ask_codeconv",
                          "rscpfacc_ask_codeconv", "rscpWouldRfcConvert", "rscpfsc_stop_codepage",
                          "rscpfsp_stop_codepage_pair", "rscpfg1_get_codepage", "rscpfg2_get_codepage",
                          "rfccp1_init", "rscpf1et", "rscpf1cst", "rscpf1mft"},
                         {"cpinfos", "tab_cs", "subset_pairs", "unifications", "rscpf1_tables",
                          "rscpf1_table", "ascii_to_ebcdic", "ebcdic_to_ascii"});
}

}  // namespace
