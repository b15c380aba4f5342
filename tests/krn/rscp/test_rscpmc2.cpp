// Cache options by cache state, the database interface without a database,
// and what the shared library exports of the cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpdbs.h"
#include "krn/rscp/rscpmc2.h"
#include "tests/krn/rscp/rscpmc_testutil.h"
#include "tests/support/exports.h"

using namespace rscpmc_test;

namespace {

// Exercises the cache's option setter and getter in each cache state: before initialisation, after
// a successful one, in the states in between, and for the switches that act at any time. It also
// covers the database interface when no database is connected, and the symbols the shared library
// exports. Options silences verbose and error tracing around each test. On teardown it resets the
// database switches (all on, use_db_02 off), the legacy RFC switch and memory protection to fixed
// values, so tests may change these globals freely. Results are read through lastError(), the
// cache header H() and the h_rscp globals.
class Options : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    rscpsv__set_verbose(0);
    rscpsv__set_err_trace(0);
  }
  void TearDown() override {
    h_rscp_use_db_00 = h_rscp_use_db_01 = h_rscp_use_db_0c = h_rscp_use_db_seg = 1;
    h_rscp_use_db_umg = h_rscp_use_db_rest = 1;
    h_rscp_use_db_02 = 0;
    h_rscp_legacyRFC = 1;
    h_rscp_protect_mem = 1;
    rscpsv__set_verbose(0);
    rscpsv__set_err_trace(0);
    CacheTest::TearDown();
  }
};

TEST_F(Options, BeforeInitialisation) {
  // Before initialisation, option 10 returns 0 but still records the CP6 warning. use_db_02 is
  // never switched on.
  EXPECT_EQ(rscpso_set_option(10, 1, -1), 0);
  EXPECT_EQ(lastError().rc, RSCPECALL);
  EXPECT_EQ(lastError().text, "(Warning) this release never reads TCP02/03/07");
  EXPECT_EQ(lastError().key, "CP6");
  EXPECT_EQ(h_rscp_use_db_02, 0);
  EXPECT_EQ(rscpso_set_option(8, 0, -1), 0);
  EXPECT_EQ(h_rscp_use_db_00, 0);
  // Option 7 with any nonzero value, here 5, turns all six database switches back on, including
  // use_db_00 that option 8 just cleared; 1+1+1+1+1+1 = 6.
  EXPECT_EQ(rscpso_set_option(7, 5, -1), 0);
  EXPECT_EQ(h_rscp_use_db_00 + h_rscp_use_db_01 + h_rscp_use_db_0c + h_rscp_use_db_seg +
                h_rscp_use_db_umg + h_rscp_use_db_rest,
            6);
  EXPECT_EQ(h_rscp_use_db_02, 0);
  // Header options and unknown numbers are ignored.
  EXPECT_EQ(rscpso_set_option(4, 9, -1), 0);
  EXPECT_EQ(rscpso_set_option(99, 9, -1), 0);

  uint32_t v = 77;
  // Before initialisation the getter succeeds for header options and for 0, 15, 24 and 28, but
  // writes nothing, so v keeps 77.
  for (int option : {1, 2, 3, 4, 5, 6, 15, 24, 0, 28}) {
    EXPECT_EQ(rscpgo_get_option(option, &v), 0) << option;
    EXPECT_EQ(v, 77u) << option;
  }
  // Option 16 reads 0 and option 8 reads 1, because option 7 had switched use_db_00 on again.
  EXPECT_EQ(rscpgo_get_option(16, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(rscpgo_get_option(8, &v), 0);
  EXPECT_EQ(v, 1u);
}

// Option 25 decides whether the stand-by RFC description is read.
TEST_F(Options, LegacyRfcSwitchShapesTheFirstInitialisation) {
  // Verbose level 1 makes the table readers report their calls on stderr, which is what the checks
  // below look for.
  rscpsv__set_verbose(1);
  for (int on : {0, 1}) {
    SCOPED_TRACE(on);
    ASSERT_EQ(rscpso_set_option(25, on, -1), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(rscpi_init(-1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("read_TCP0I was called and returned OK without doing anything.\n"),
              std::string::npos);
    // The RFC description reader runs only when option 25 was 1 before the first initialisation.
    EXPECT_EQ(err.find("read_RFCDES was called") != std::string::npos, on == 1);
    // Without a data file the verbose reader says so.
    EXPECT_NE(err.find("TCPDB.DAT: "), std::string::npos);
    uint32_t v = 9;
    // Once initialised, option 25 is refused with RSCPECALL. param1 carries the rejected value,
    // and the getter still returns the value used at startup.
    EXPECT_EQ(rscpso_set_option(25, 1 - on, -1), RSCPECALL);
    EXPECT_EQ(lastError().text, "rscpso: set option ignored after startup, CCC: initialized");
    EXPECT_EQ(lastError().param1, "option[25] = " + std::to_string(1 - on));
    EXPECT_EQ(rscpgo_get_option(25, &v), 0);
    EXPECT_EQ(v, static_cast<uint32_t>(on));
    // Finishing lets the next loop pass start again from an uninitialised cache.
    ASSERT_EQ(rscpf_finish(-1), 0);
  }
}

TEST_F(Options, HeaderOptionsAfterInitialisation) {
  ASSERT_EQ(rscpi_init(-1), 0);
  rscpCCC_t *h = H();
  // The header keeps what the option produced: 0x101 gives mbc_in_sbcs 1. 0x18000 keeps its low 16
  // bits, 0x8000, which read as signed is -32768; the getter later returns this sign-extended as
  // 0xFFFF8000.
  EXPECT_EQ(rscpso_set_option(1, 0x101, -1), 0);
  EXPECT_EQ(h->mbc_in_sbcs, 1);
  EXPECT_EQ(rscpso_set_option(2, 0x18000, -1), 0);
  EXPECT_EQ(h->mbc_copy, -32768);
  EXPECT_EQ(rscpso_set_option(3, 700000, -1), 0);
  EXPECT_EQ(h->cache07, 700000u);
  EXPECT_EQ(rscpso_set_option(16, 3, -1), 0);
  EXPECT_EQ(rscpso_set_option(17, 4, -1), 0);
  // Option 24 is set twice, and only the later value 1100 is kept.
  for (auto [option, value] : std::vector<std::pair<int, int>>{{5, 7}, {6, 1}, {24, 5}, {24, 1100}}) {
    EXPECT_EQ(rscpso_set_option(option, value, -1), 0) << option;
  }
  EXPECT_EQ(h->verbose, 7);
  // Verbose level 7 switches on both some_stderr and verbose_stderr, so their sum is 2.
  EXPECT_EQ(h_rscp_some_stderr + h_rscp_verbose_stderr, 2);
  EXPECT_EQ(h->err_trace, 1);
  // Option 6 with value 1 sends each error to stderr but does not turn on the per-error trace.
  EXPECT_EQ(h_rscp_each_err_stderr, 1);
  EXPECT_EQ(h_rscp_each_err_trace, 0);
  EXPECT_EQ(field(h->legacy_cp, 4), "1100");
  rscpso_set_option(24, 5, -1);
  // legacy_cp holds four digits, so 5 is stored zero-padded as "0005".
  EXPECT_EQ(field(h->legacy_cp, 4), "0005");

  struct Get {
    int option;
    int rc;
    uint32_t value;
  };
  // Each row is option, expected return code and expected value. Options 15, 24, 0 and 28 return 1
  // and leave v at 55. Option 4 always reads 2.
  for (const Get &g : std::vector<Get>{{1, 0, 1}, {2, 0, 0xFFFF8000u}, {3, 0, 700000}, {4, 0, 2},
                                       {5, 0, 7}, {6, 0, 1}, {16, 0, 3}, {17, 0, 4},
                                       {15, 1, 55}, {24, 1, 55}, {0, 1, 55}, {28, 1, 55},
                                       {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}}) {
    uint32_t v = 55;
    EXPECT_EQ(rscpgo_get_option(g.option, &v), g.rc) << g.option;
    EXPECT_EQ(v, g.value) << g.option;
  }

  // Only 2 is accepted for option 4. param1 packs its fields separated by '&'.
  EXPECT_EQ(rscpso_set_option(4, 3, -1), RSCPEINTERN);
  EXPECT_EQ(lastError().text, "Only intu == 2 compiled into converter");
  EXPECT_EQ(lastError().key, "CP9");
  EXPECT_EQ(lastError().param1, "intu&=&3&(cannot switch intu any longer)&&&");
  // These three options cannot be set at all once the cache is initialised.
  for (int option : {0, 15, 28}) {
    EXPECT_EQ(rscpso_set_option(option, 1, -1), RSCPEINTERN) << option;
    EXPECT_EQ(lastError().text, "rscpso: illegal option");
    EXPECT_EQ(lastError().key, "F44");
    EXPECT_EQ(lastError().param1, "option[" + std::to_string(option) + "] = 1");
  }
}

TEST_F(Options, DatabaseSwitchesAfterInitialisation) {
  ASSERT_EQ(rscpi_init(-1), 0);
  struct Case {
    int option;
    unsigned char *var;
    const char *text;
  };
  for (const Case &c : std::vector<Case>{
           {8, &h_rscp_use_db_00, "(Warning) disconnecting TCP00,.. from database"},
           {9, &h_rscp_use_db_01, "(Warning) disconnecting TCP01,.. from database"},
           {11, &h_rscp_use_db_0c, "(Warning) disconnecting TCP0C from database"},
           {12, &h_rscp_use_db_seg, "(Warning) disconnecting TCPSEG,.. from database"},
           {13, &h_rscp_use_db_umg, "(Warning) disconnecting UMG* from database"},
           {14, &h_rscp_use_db_rest, "(Warning) disconnecting some tables from database"},
       }) {
    SCOPED_TRACE(c.option);
    // Clearing first ensures the error checks below see only the call that follows.
    rscpce_clear_error();
    // Switching a table group off after initialisation returns RSCPECALL with a warning naming the
    // group, and clears its flag.
    EXPECT_EQ(rscpso_set_option(c.option, 0, -1), RSCPECALL);
    EXPECT_EQ(lastError().text, c.text);
    EXPECT_EQ(*c.var, 0);
    // Already off: no warning.
    rscpce_clear_error();
    // A switch that is already off returns 0 and records no error. Switching it back on is silent
    // as well.
    EXPECT_EQ(rscpso_set_option(c.option, 0, -1), 0);
    EXPECT_EQ(rscple_last_error()->count, 0);
    EXPECT_EQ(rscpso_set_option(c.option, 1, -1), 0);
    EXPECT_EQ(*c.var, 1);
  }
  // Option 7 set to 0 gives one general warning, and use_db_rest ends up cleared.
  EXPECT_EQ(rscpso_set_option(7, 0, -1), RSCPECALL);
  EXPECT_EQ(lastError().text, "(Warning) rscpso: disconnecting from database");
  EXPECT_EQ(h_rscp_use_db_rest, 0);
  // After initialisation option 10 returns RSCPECALL, where before initialisation it returned 0.
  // use_db_02 still stays 0.
  EXPECT_EQ(rscpso_set_option(10, 1, -1), RSCPECALL);
  EXPECT_EQ(lastError().text, "(Warning) this release never reads TCP02/03/07");
  EXPECT_EQ(h_rscp_use_db_02, 0);
}

// The states between fresh and initialised.
TEST_F(Options, DuringAndAfterAFailedInitialisation) {
  ASSERT_EQ(rscpi_init(-1), 0);
  for (int state : {RSCPMC_INIT_STARTED, RSCPMC_NOT_GOOD, RSCPMC_WRONG_VERSION}) {
    SCOPED_TRACE(state);
    // The state is forced after a real initialisation, so the header exists while the state claims
    // otherwise.
    rscpss__set_h_ccc_state(state);
    uint32_t v = 5;
    // Header options 1 and 15 return 1 in these states, while the database switch 9 still answers
    // 0.
    EXPECT_EQ(rscpgo_get_option(1, &v), 1);
    EXPECT_EQ(rscpgo_get_option(15, &v), 1);
    EXPECT_EQ(rscpgo_get_option(9, &v), 0);
    // Option 6 still takes effect, and value 2 turns on the per-error trace.
    EXPECT_EQ(rscpso_set_option(6, 2, -1), 0);
    EXPECT_EQ(h_rscp_each_err_trace, 1);
    // The invalidation refuses the states in which nothing may be flushed.
    if (state == RSCPMC_WRONG_VERSION) {
      // Only WRONG_VERSION lets the switch-off go through as a retry. The other two states return
      // RSCPEINTERN. Both paths clear use_db_00, which is then set back for the next state.
      EXPECT_EQ(rscpso_set_option(8, 0, -1), 0);
      EXPECT_EQ(lastError().text, "Trying again without TCP00,.. from database");
    } else {
      EXPECT_EQ(rscpso_set_option(8, 0, -1), RSCPEINTERN);
      EXPECT_EQ(lastError().text, "CCC in illegal state");
    }
    EXPECT_EQ(h_rscp_use_db_00, 0);
    h_rscp_use_db_00 = 1;
    // In all three states the refusal text names "wrong version".
    EXPECT_EQ(rscpso_set_option(26, 1, -1), RSCPECALL);
    EXPECT_EQ(lastError().text, "rscpso: set option ignored after startup, CCC: wrong version");
    EXPECT_EQ(rscpso_set_option(1, 1, -1), RSCPEINTERN);
    EXPECT_EQ(lastError().text, "rscpso: illegal option");
  }
  // The cache is left initialised again before teardown.
  rscpss__set_h_ccc_state(RSCPMC_INITIALIZED);
}

TEST_F(Options, ImmediateSwitchesInEveryState) {
  struct Step {
    int option, value, some, verbose;
  };
  // Each row is option, value, expected some_stderr and expected verbose_stderr. Option 19 nonzero
  // also turns some_stderr on, while 19 zero clears only verbose_stderr. Option 18 zero leaves
  // both off.
  for (const Step &s : std::vector<Step>{{18, 1, 1, 0}, {19, 1, 1, 1}, {18, 5, 1, 1}, {19, 0, 1, 0},
                                         {18, 0, 0, 0}, {19, 0, 0, 0}, {19, 3, 1, 1}}) {
    EXPECT_EQ(rscpso_set_option(s.option, s.value, -1), 0);
    EXPECT_EQ(h_rscp_some_stderr, s.some) << s.option << "," << s.value;
    EXPECT_EQ(h_rscp_verbose_stderr, s.verbose) << s.option << "," << s.value;
  }
  // Option 20 with value 2 clears memory protection, and value 1 sets it again.
  rscpso_set_option(20, 2, -1);
  EXPECT_EQ(h_rscp_protect_mem, 0);
  rscpso_set_option(20, 1, -1);
  EXPECT_EQ(h_rscp_protect_mem, 1);
  // Option 21 with 5 leaves style 1, and with 2 stores 2.
  rscpso_set_option(21, 5, -1);
  EXPECT_EQ(h_rscpo_err_pri_style, 1);
  rscpso_set_option(21, 2, -1);
  EXPECT_EQ(h_rscpo_err_pri_style, 2);
  rscpso_set_option(22, 2, -1);
  EXPECT_EQ(h_rscpo_err_pri_w_no, 0);
  rscpso_set_option(23, 2, -1);
  EXPECT_EQ(h_rscpo_err_pri_w_me, 1);
  // The print style is put back to 1 for later tests.
  rscpsps__set_pri_style(1);
}

TEST_F(Options, DatabaseStubs) {
  // Silent by default, except the one that always complains.
  testing::internal::CaptureStderr();
  // At verbose level 0 these calls print nothing. check_tabin_DD still returns 2.
  fprintf_db_name();
  EXPECT_EQ(rscpgdi__general_db_init(0), 0);
  EXPECT_EQ(rscpf1t__flush_one_table("TCP00"), 0);
  EXPECT_EQ(rscpctdd__check_tabin_DD("TCP00"), 2);
  EXPECT_EQ(rscpddio__direct_db_io(), 0);
  EXPECT_EQ(rscprdio__read_db_io(), 0);
  rscpdbdisconnect();
  rscpdbcommit();
  rscpdbrollback();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // This is the one stub that prints even at verbose 0, and it returns RSCPENOOBJ.
  EXPECT_EQ(rscpgns_get_ntab_of_structure(), RSCPENOOBJ);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "rscptua: There is no DB connection.\n");

  const std::string some = "rscpccf: Connected to no Database.\n"
                           "rscpf1t__flush_one_table: I guess db_ntab would have answered "
                           "\"unbuffered\" for table TCP00\n";
  const std::string verbose = "rscpgdi__general_db_init ignored \n"
                              "rscpctdd__check_tabin_DD returned 2 without doing anything \n";
  // Level 1 prints the "some" lines. Level 2 adds the verbose lines after them.
  for (int level : {1, 2}) {
    rscpsv__set_verbose(level);
    testing::internal::CaptureStderr();
    fprintf_db_name();
    rscpf1t__flush_one_table("TCP00");
    rscpgdi__general_db_init(0);
    rscpctdd__check_tabin_DD("TCP00");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), level == 1 ? some : some + verbose);
  }

  // info_tabin_DD writes exactly len bytes with no terminator, so the '#' fill after them
  // survives. For len 7 or more it writes "no info" padded with blanks. A shorter len gives that
  // many 'n' characters, so 3 yields "nnn".
  for (auto [len, out] : std::vector<std::pair<int, std::string>>{
           {7, "no info"}, {3, "nnn"}, {10, "no info   "}, {6, "nnnnnn"}}) {
    std::string buf(12, '#');
    EXPECT_EQ(rscpitdd__info_tabin_DD("TCP00", 0, buf.data(), len), 2);
    EXPECT_EQ(buf, out + std::string(12 - len, '#'));
  }

  // Connecting returns 1 and leaves option 7 reading 0.
  EXPECT_EQ(rscpdbconnect(), 1);
  uint32_t v = 1;
  EXPECT_EQ(rscpgo_get_option(7, &v), 0);
  EXPECT_EQ(v, 0u);
}

TEST(CacheExport, InitFinishAndOptionsAreExported) {
  // The five public entry points form the first list. The internal routines are passed as the
  // second list.
  kuvtest::ExpectExports({"rscpi_init", "rscpf_finish", "rscpso_set_option", "rscpgo_get_option",
                          "rscpGetDBCodePages"},
                         {"rscpi__init", "rscpi_init_just_in_case", "rscpmpGet", "add2022",
                          "rscpsc7__store_in_cache_7", "rscpaT1__allocate_a_T1",
                          "rscpr00__read_TCP00", "rscps00__store_TCP00", "rscpdbconnect",
                          "rscpitdd__info_tabin_DD", "write_stderr",
                          "find_cachesizes", "rscpodf__open_data_file"});
}

} // namespace
