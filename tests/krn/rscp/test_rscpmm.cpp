// Invalidation, reorganisation and reconnection of the conversion cache, the
// quality check after each (re)initialisation, and the memory information.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscpmc2.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscpmi2.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"
#include "tests/support/exports.h"

using namespace rscpmc_test;

namespace {

// Each line the code under test writes at trace level 2 lands here, through the hook installed by
// Reorg::SetUp; tests clear it right before the step they inspect so that older output cannot
// satisfy contains().
std::vector<std::string> g_trace2;
void captureTrace2(const char *text, int len) { g_trace2.emplace_back(text, static_cast<size_t>(len)); }

std::vector<int> g_waits;
// Stands in for the wait before the block is cleared: it records the requested seconds and returns
// 0 at once, so no test sleeps and a test can check what was asked, e.g. {0} for a private block.
int recordWait(int seconds) {
  g_waits.push_back(seconds);
  return 0;
}

// Installed as the time-stamp hook, so every stamp taken during a test is the same 16 bytes; it
// writes exactly 16 bytes and no terminator into the caller's field.
char *fixedStamp(char *field16) {
  memcpy(field16, "2026121412000000", 16);
  return field16;
}

// Callback shape shared by the quality check and the memory information; ctx must point to a
// std::vector<std::string>, and each call appends one line of exactly len bytes, so text needs no
// terminator.
void collect(const char *text, int len, void *ctx) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(text, static_cast<size_t>(len));
}

// True when any collected line holds part as a substring; an empty vector always gives false.
bool contains(const std::vector<std::string> &lines, const std::string &part) {
  for (const auto &l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Base setup runs before the hooks are installed, and base teardown runs before they are removed,
// so anything written while the base fixture tears down still reaches g_trace2, g_waits and the
// fixed stamp.
class Reorg : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    g_trace2.clear();
    g_waits.clear();
    rscpst_set_trace(captureTrace2, 2);
    rscpSetHook_WaitBefClearCCCC(recordWait);
    rscpSetHook_rslgtstamp(fixedStamp);
  }
  void TearDown() override {
    CacheTest::TearDown();
    rscpst_set_trace(nullptr, 2);
    rscpSetHook_WaitBefClearCCCC(nullptr);
    rscpSetHook_rslgtstamp(nullptr);
  }
  // reorg_reason is a 36-byte field with no terminator, so all 36 bytes are read and trailing
  // blanks are stripped; an all-blank field gives npos + 1 = 0 and erases everything, returning an
  // empty string.
  static std::string Reason() {
    std::string r(H()->reorg_reason, 36);
    r.erase(r.find_last_not_of(' ') + 1);
    return r;
  }
};

// The quality check runs after the initialisation: a small cache gives the
// length warning, and its count goes to the warning trace.
TEST_F(Reorg, InitialisationRunsTheQualityCheck) {
  // 170000 sits exactly on the length step: HealthyCacheAndTheLengthStep shows it gives one
  // warning and no error, while 169999 also gives an error.
  g_params["rsts/ccc/cachesize"] = "170000";
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_TRUE(contains(g_trace2, "CCC length small: 170000")) << "the warning line itself";
  EXPECT_TRUE(contains(g_trace2, "rscpmc:reinit:         1 warnings"));
  EXPECT_FALSE(contains(g_trace1, "rscpmc:reinit:")) << "no errors";
}

TEST_F(Reorg, OptionThreeInvalidatesWithItsReason) {
  ASSERT_EQ(rscpi_init(-1), 0);
  // Option 3 sets a new size for the long-character area, invalidates the cache and raises the
  // reorganisation version by exactly one.
  int32_t before = rscpgrv__get_reorg_version();
  ASSERT_EQ(rscpso_set_option(3, 200000, -1), 0);
  EXPECT_EQ(rscpgrv__get_reorg_version(), before + 1);
  EXPECT_EQ(Reason(), "Size 'cache07' changed");
  EXPECT_EQ(H()->reorg_done, 0);
  // The next user reorganises with the new size of the long-character area.
  ASSERT_EQ(rscpnr__need_reorg(0, -1), 0);
  // After the rebuild the span from first_t2 to end_t7 equals the requested 200000 bytes.
  EXPECT_EQ(H()->cache07, 200000u);
  EXPECT_EQ(H()->end_t7 - H()->first_t2, 200000u);
  // The profile still cannot override the database code pages.
  testing::internal::CaptureStderr();
  // The call returns 1; stderr is captured only to keep its message out of the test output.
  EXPECT_EQ(SetDBCodePageFromProfile(reinterpret_cast<const KUV_UC *>("1100")), 1);
  testing::internal::GetCapturedStderr();
}

TEST_F(Reorg, InvalidationReasonsAndStates) {
  // Before rscpi_init the state is 0, and invalidation returns 0 without touching anything.
  EXPECT_EQ(rscpict3_invalidate_convert_tables("x", 1, -1), 0) << "state 0: nothing to do";
  ASSERT_EQ(rscpi_init(-1), 0);
  int32_t v = rscpgrv__get_reorg_version();
  // A null reason of length 0 stores the function's own name as the reason.
  ASSERT_EQ(rscpict3_invalidate_convert_tables(nullptr, 0, -1), 0);
  EXPECT_EQ(Reason(), "rscpict3_invalidate_convert_tables");
  EXPECT_EQ(rscpgrv__get_reorg_version(), v + 1);
  EXPECT_EQ(h_last_reorg_version_seen, static_cast<uint32_t>(v + 1));
  EXPECT_EQ(H()->inval_pid, getpid());

  const std::string forty = "0123456789012345678901234567890123456789";
  // A 40-byte reason is cut to the 36 bytes the field holds, here the first 36 characters of
  // forty.
  ASSERT_EQ(rscpict3_invalidate_convert_tables(forty.c_str(), 40, -1), 0);
  EXPECT_EQ(std::string(H()->reorg_reason, 36), forty.substr(0, 36));

  ASSERT_EQ(rscpict4_invalidate_convert_tables("TCP00", 5, nullptr, 0, -1), 0);
  EXPECT_EQ(Reason(), "rscpict4_invalidate_convert_tables");

  // A data-dictionary change moves the generation but flushes nothing.
  uint32_t seen = h_last_reorg_version_seen;
  uint32_t dd = H()->dd_reorg_version;
  int32_t gen = rscpgrv__get_reorg_version();
  testing::internal::CaptureStderr();
  // Option 18 makes each table flush report itself on stderr; it is switched on only around the
  // call and switched off afterwards so later tests stay quiet.
  rscpso_set_option(18, 1, -1);  // the flush would say so on standard error
  ASSERT_EQ(rscpict4_invalidate_convert_tables("DDFTX", 5, "dd", 2, -1), 0);
  std::string err = testing::internal::GetCapturedStderr();
  rscpso_set_option(18, 0, -1);
  EXPECT_EQ(err.find("flush_one_table"), std::string::npos) << err;
  EXPECT_EQ(H()->dd_reorg_version, dd + 1);
  EXPECT_EQ(H()->dd_reorg_done, 0);
  EXPECT_EQ(rscpgrv__get_reorg_version(), gen + 1);
  EXPECT_EQ(h_last_reorg_version_seen, seen) << "left alone";

  testing::internal::CaptureStderr();
  rscpso_set_option(18, 1, -1);
  // The table name "*" flushes every table, so the TCPSRULE line must appear; the reason becomes
  // "all".
  ASSERT_EQ(rscpict4_invalidate_convert_tables("*", 1, "all", 3, -1), 0);
  err = testing::internal::GetCapturedStderr();
  rscpso_set_option(18, 0, -1);
  EXPECT_NE(err.find("table TCPSRULE"), std::string::npos) << "\"*\" flushes every table";
  EXPECT_EQ(Reason(), "all");

  // In the NOT_GOOD state invalidation fails with key F44; the state is set back to INITIALIZED so
  // later steps and TearDown see a usable cache.
  rscpss__set_h_ccc_state(RSCPMC_NOT_GOOD);
  EXPECT_EQ(rscpict3_invalidate_convert_tables("x", 1, -1), RSCPEINTERN);
  EXPECT_EQ(lastError().text, "CCC in illegal state");
  EXPECT_EQ(lastError().key, "F44");
  rscpss__set_h_ccc_state(RSCPMC_INITIALIZED);
}

TEST_F(Reorg, ValidCacheIsLeftAlone) {
  ASSERT_EQ(rscpi_init(-1), 0);
  // The value 7 serves as a marker: a rebuild would reset the count, so finding 7 again proves
  // that no reorganisation ran; it is set back to 0 afterwards.
  H()->noof_t1 = 7;  // would be cleared by a reorganisation
  g_trace2.clear();
  EXPECT_EQ(rscpnr__need_reorg(0, -1), 0);
  EXPECT_EQ(H()->noof_t1, 7);
  EXPECT_EQ(H()->noof_reorgs, 0);
  EXPECT_FALSE(contains(g_trace2, "rscpmc:reinit:")) << "no quality check";
  EXPECT_TRUE(g_waits.empty());
  H()->noof_t1 = 0;
}

TEST_F(Reorg, InPlaceReorganisationKeepsIdentityAndCounters) {
  ASSERT_EQ(rscpi_init(-1), 0);
  rscpCCC_t *h = H();
  // Usage counters and the creation stamp are set before the invalidation; the rebuild must keep
  // them while resetting the table counts.
  h->lookups = 11;
  h->bytes_in = 12345;
  h->clones[3] = 4;
  h->table_reads[30] = 6;  // a table the rebuild does not read
  h->noof_t1 = 3;
  h->noof_t3 = 2;
  int attaches = h->attaches;
  std::string created(h->createdate, 16);
  ASSERT_EQ(rscpict3_invalidate_convert_tables("because", 7, -1), 0);
  int32_t version = rscpgrv__get_reorg_version();
  g_syslog.clear();
  ASSERT_EQ(rscpnr__need_reorg(0, -1), 0);
  h = H();
  EXPECT_EQ(h->reorg_done, 1);
  EXPECT_EQ(h->noof_reorgs, 1);
  EXPECT_EQ(h->attaches, attaches);
  EXPECT_EQ(h->lookups, 11u);
  EXPECT_EQ(h->bytes_in, 12345u);
  EXPECT_EQ(h->clones[3], 4u);
  EXPECT_EQ(h->table_reads[30], 6u);
  // The rebuild keeps the version the invalidation produced and does not raise it a second time.
  EXPECT_EQ(rscpgrv__get_reorg_version(), version);
  EXPECT_EQ(h->reorg_reason[0], 0) << "the reason starts afresh";
  EXPECT_EQ(h->noof_t1, 0);
  EXPECT_EQ(h->noof_t3, 0);
  EXPECT_EQ(std::string(h->createdate, 16), created);
  EXPECT_EQ(h->layout_version, RSCPMC_LAYOUT_COMPLETE);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_INITIALIZED);
  ASSERT_EQ(syslogCount("E14"), 1);
  // The first 24 characters are the 10-character padded name, the 7-digit size 6000000 and the
  // 7-letter reason, 10 + 7 + 7 = 24.
  EXPECT_EQ(g_syslog[0].text.substr(0, 24), "RSCPCCC   6000000because");
  EXPECT_TRUE(contains(g_trace2, "CCC cache with 6000000 bytes reorganizing because of because"));
  EXPECT_EQ(g_waits, std::vector<int>{0}) << "a private block does not wait for other processes";
  // A second check finds nothing to do.
  EXPECT_EQ(rscpnr__need_reorg(0, -1), 0);
  EXPECT_EQ(H()->noof_reorgs, 1);
}

TEST_F(Reorg, HalfSizedCache07IsTakenFromTheAreas) {
  ASSERT_EQ(rscpi_init(-1), 0);
  uint32_t length = H()->length;
  uint32_t area = length - H()->end_t2;
  // A long-character area of half the block cannot be honoured, so after the rebuild cache07
  // equals the whole area behind end_t2 as measured before the rebuild.
  H()->cache07 = length / 2;
  ASSERT_EQ(rscpict3_invalidate_convert_tables("c", 1, -1), 0);
  ASSERT_EQ(rscpnr__need_reorg(0, -1), 0);
  EXPECT_EQ(H()->cache07, area);
}

TEST_F(Reorg, DamagedHeaderIsRebuiltFromParameters) {
  ASSERT_EQ(rscpi_init(-1), 0);
  H()->noof_reorgs = 40;
  // The damaged eye-catcher forces a rebuild of the header from the parameters; the reorganisation
  // count continues from 40 to 41.
  memcpy(H()->eyecatcher, "broken      ", 12);
  ASSERT_EQ(rscpict3_invalidate_convert_tables("d", 1, -1), 0);
  uint32_t seen = h_last_reorg_version_seen;
  g_syslog.clear();
  ASSERT_EQ(rscpnr__need_reorg(0, -1), 0);
  EXPECT_EQ(memcmp(H()->eyecatcher, ">>RSCPCCC<< ", 12), 0);
  EXPECT_EQ(H()->noof_reorgs, 41);
  // The new version is one past the larger of the last seen version and 40, e.g. seen 3 gives 41
  // and seen 50 gives 51.
  EXPECT_EQ(static_cast<uint32_t>(rscpgrv__get_reorg_version()), (seen > 40 ? seen : 40) + 1);
  EXPECT_EQ(syslogCount("E10"), 1);
  EXPECT_TRUE(contains(g_trace2, "CCC cache with 6000000 bytes reorganized."));
}

TEST_F(Reorg, ReconnectStates) {
  // Before initialisation the call returns the error code it was given.
  EXPECT_EQ(rscpr__reconnect(RSCPENOCONV), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "CCC not proper initialized");
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(rscpr__reconnect(-1), 0);
  // In the reinitialise state with a pending reorganisation it rebuilds and
  // comes back.
  rscpss__set_h_ccc_state(RSCPMC_REINITIALIZE);
  // Clearing reorg_done marks a pending reorganisation, so the reconnect rebuilds and switches
  // back to INITIALIZED.
  H()->reorg_done = 0;
  g_syslog.clear();
  EXPECT_EQ(rscpr__reconnect(-1), 0);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_INITIALIZED);
  EXPECT_EQ(H()->reorg_done, 1);
  EXPECT_GE(syslogCount("CQE"), 1);
  // Done but nobody rebuilt since the state changed: still offline.
  rscpss__set_h_ccc_state(RSCPMC_REINITIALIZE);
  // reorg_done is still 1 from the rebuild above, so no rebuild happens, the state stays
  // REINITIALIZE and the passed code comes back.
  EXPECT_EQ(rscpr__reconnect(RSCPENOCONV), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "DB offline and/or CCC not good");
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_REINITIALIZE);
  rscpss__set_h_ccc_state(RSCPMC_INITIALIZED);
}

TEST(QualityCheck, NoCache) {
  ThrProcInit();
  // Releasing the cache leaves no block, so the check returns 1 with one error reported in two
  // lines and no warnings.
  rscpf_finish(-1);
  std::vector<std::string> errs, warns;
  // Both counts start at 9 to prove the check overwrites them.
  unsigned e = 9, w = 9;
  EXPECT_EQ(rscpqc_quality_check(collect, &errs, collect, &warns, 3, &e, &w), 1);
  EXPECT_EQ(e, 1u);
  EXPECT_EQ(w, 0u);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].rfind("CCC cache is not allocated!", 0), 0u);
  EXPECT_EQ(errs[1], "rscpqc_quality_check aborted.");

  std::vector<std::string> lines;
  int problems = 0;
  EXPECT_EQ(rscpmli_memory_and_lock_info(collect, &lines, 3, &problems), 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CCC cache is not allocated.");
  EXPECT_GE(problems, 1);
}

class Quality : public Reorg {
 protected:
  // Both vectors are cleared before each run so that lines from separate checks never mix; a fatal
  // assertion here ends only Check, and the calling test carries on.
  void Check(unsigned *e, unsigned *w) {
    errs_.clear();
    warns_.clear();
    ASSERT_EQ(rscpqc_quality_check(collect, &errs_, collect, &warns_, 3, e, w), 0);
  }
  std::vector<std::string> errs_, warns_;
};

TEST_F(Quality, HealthyCacheAndTheLengthStep) {
  ASSERT_EQ(rscpi_init(-1), 0);
  unsigned e, w;
  Check(&e, &w);
  EXPECT_EQ(e, 0u) << (errs_.empty() ? "" : errs_[0]);
  EXPECT_EQ(w, 0u) << (warns_.empty() ? "" : warns_[0]);

  uint32_t length = H()->length;
  struct Case {
    uint32_t length;
    unsigned errors, warnings;
  } cases[] = {{169999, 1, 1}, {170000, 0, 1}, {400000, 0, 0}, {16777217, 1, 0}};
  for (const Case &c : cases) {
    // Areas and counts stay inside the trial length.
    rscpCCC_t saved = *H();
    H()->length = c.length;
    H()->cache07 = 0;
    H()->first_t2 = H()->end_t2 = H()->first_t7 = H()->end_t7 = H()->end_t1;
    Check(&e, &w);
    *H() = saved;
    EXPECT_EQ(e, c.errors) << c.length;
    EXPECT_EQ(w, c.warnings) << c.length;
  }
  H()->length = length;
}

TEST_F(Quality, ReasonsAreasAndCounts) {
  ASSERT_EQ(rscpi_init(-1), 0);
  unsigned e, w;
  // A reason that starts with a blank is only a warning.
  memcpy(H()->reorg_reason, " blank", 6);
  Check(&e, &w);
  EXPECT_EQ(e, 0u);
  ASSERT_EQ(w, 1u);
  EXPECT_EQ(warns_[0].rfind("CCC reorg_reason empty? \" blank", 0), 0u);

  H()->reorg_reason[0] = '\x07';
  Check(&e, &w);
  ASSERT_EQ(e, 1u);
  EXPECT_NE(errs_[0].find("(0x07626C61...)"), std::string::npos) << errs_[0];
  H()->reorg_reason[0] = 0;

  // A byte left in the free area between the tables.
  char *block = reinterpret_cast<char *>(H());
  // Three faults together: one stray byte at end_t1 and a non-digit in the stamp are errors, and
  // the odd code-page count 31 is a warning.
  block[H()->end_t1] = 1;
  H()->db_cp_count = 31;
  memcpy(H()->createdate, "2026x21412000000", 16);
  Check(&e, &w);
  block[H()->end_t1] = 0;
  H()->db_cp_count = 0;
  EXPECT_EQ(e, 2u);
  EXPECT_EQ(w, 1u);
  EXPECT_TRUE(contains(errs_, "CCC: free area 1 only"));
  EXPECT_TRUE(contains(errs_, "CCC createdate damaged: 2026x21412000000"));
  EXPECT_TRUE(contains(warns_, "CCC: db_cp_count strange value:        31 (0x1F)"));
}

TEST_F(Quality, MemoryAndLockInformation) {
  ASSERT_EQ(rscpi_init(-1), 0);
  std::vector<std::string> lines;
  int problems = -1;
  EXPECT_EQ(rscpmli_memory_and_lock_info(collect, &lines, 3, &problems), 0);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Size of CCCC is 6000000 bytes.");
  EXPECT_EQ(lines[1].rfind("Kind of memory is ", 0), 0u);
  EXPECT_EQ(lines[2], "ProtectStatus is read-only.");
  EXPECT_NE(lines[3].find("rscpmli_memory_and_lock_info"), std::string::npos) << "the lock description";
  EXPECT_EQ(problems, 0);
}

TEST(ReorgExport, PublicCallsAreExportedInnerOnesHidden) {
  // The first list must be exported from the library, and the second must stay hidden.
  kuvtest::ExpectExports(
      {"rscpict3_invalidate_convert_tables", "rscpict4_invalidate_convert_tables", "rscpqc_quality_check",
       "rscpmli_memory_and_lock_info", "rscpcpa_codepage_allowed", "rscpGetLegacyCodePage", "get2022IxBy2022",
       "rscpiGetMBCodePageForLanguage", "nls_str_sjis_jis", "nls_jis_lg", "IsTHAILeadByte", "nlsInitializeSplitWord",
       "rscp__GetIcon", "rscp__GetIcon_i_bbbbbb", "rscp__IterXMLRangeNext"},
      {"rscpnr__need_reorg", "rscpr__reconnect", "rscpict3__invalidate_convert_tables",
       "rscpict4__invalidate_convert_tables", "check_once_per_shm_reinit", "rscpcwr__check_and_wait_for_reorg",
       "rscpgi__guard_in", "rscp_rslgtch"});
}

TEST(Rslgtch, TimeStamps) {
  // Only the first stamp passes; changing the month or day tens digit, the last digit or the first
  // digit each makes the check return 0.
  EXPECT_EQ(rscp_rslgtch("2026121412595900"), 1);
  EXPECT_EQ(rscp_rslgtch("2026221412595900"), 0) << "month 2x";
  EXPECT_EQ(rscp_rslgtch("2026124412595900"), 0) << "day 4x";
  EXPECT_EQ(rscp_rslgtch("2026121412595901"), 0);
  EXPECT_EQ(rscp_rslgtch("3026121412595900"), 0);
}

}  // namespace
