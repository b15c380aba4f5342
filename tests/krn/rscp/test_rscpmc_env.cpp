// What the operator's environment changes at cache initialisation: the
// diagnostic stop of an impromptu initialisation, the legacy code page, the
// layer's diagnostic output and error printing. Each scenario sets the
// environment itself; this program runs alone.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "krn/rscp/rscpdbs.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;
namespace fs = std::filesystem;

namespace {

class Env : public CacheTest {
 protected:
  void TearDown() override {
    for (const char *v : {"RSCP_CATCH_INIT", "ZPC_LEGACY_KUV_CP", "RSCPTRACE", "RSCP_ON_ERROR"})
      unsetenv(v);
    rscpsv__set_verbose(0);
    rscpsv__set_err_trace(0);
    CacheTest::TearDown();
  }
};

using EnvDeathTest = Env;

TEST_F(EnvDeathTest, CatchInitStopsAnImpromptuInitialisation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char *value : {"A", "abort"}) {
    EXPECT_EXIT(
        {
          setenv("RSCP_CATCH_INIT", value, 1);
          rscpi_init_just_in_case("myCaller");
        },
        testing::KilledBySignal(SIGABRT), "Abort in rscpi_init_just_in_case.");
  }
  // A deliberate rscpi_init is no impromptu one.
  setenv("RSCP_CATCH_INIT", "A", 1);
  EXPECT_EQ(rscpi_init(-1), 0);
}

TEST_F(Env, CatchInitZeroIsSilent) {
  setenv("RSCP_CATCH_INIT", "0", 1);
  ASSERT_EQ(rscpi_init_just_in_case("quiet"), 0);
  EXPECT_TRUE(g_trace1.empty());
  EXPECT_EQ(field(h_ccc_init_func, 5), "quiet");
}

// A file of that name in the working directory neither stops the process nor
// is removed.
TEST_F(Env, CatchInitFileIsIgnored) {
  char tmpl[] = "/tmp/rscpcatchXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path here = fs::current_path();
  fs::current_path(tmpl);
  std::ofstream("RSCP_CATCH_INIT") << "x";
  int rc = rscpi_init_just_in_case("planted");
  bool still_there = fs::exists("RSCP_CATCH_INIT");
  fs::current_path(here);
  fs::remove_all(tmpl);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(still_there);
  ASSERT_FALSE(g_trace1.empty());
  EXPECT_EQ(g_trace1[0], "Impromptu CCC initialization by 'planted'.");
}

TEST_F(Env, LegacyCodePageFromTheEnvironment) {
  setenv("ZPC_LEGACY_KUV_CP", "1160abc", 1);
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(field(H()->legacy_cp, 4), "1160");
  ASSERT_EQ(rscpf_finish(-1), 0);
  setenv("ZPC_LEGACY_KUV_CP", "41", 1);
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(field(H()->legacy_cp, 4), "41  ");
}

TEST_F(Env, TraceSwitchesTheDiagnosticOutput) {
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    setenv("RSCPTRACE", std::to_string(level).c_str(), 1);
    ASSERT_EQ(rscpi_init(-1), 0);
    EXPECT_EQ(H()->verbose, level);
    EXPECT_EQ(h_rscp_some_stderr, 1);
    EXPECT_EQ(h_rscp_verbose_stderr, level == 2);
    testing::internal::CaptureStderr();
    fprintf_db_name();
    rscpgdi__general_db_init(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, level == 1 ? "rscpccf: Connected to no Database.\n"
                              : "rscpccf: Connected to no Database.\n"
                                "rscpgdi__general_db_init ignored \n");
    ASSERT_EQ(rscpf_finish(-1), 0);
  }
}

TEST_F(Env, OnErrorPrintsEveryError) {
  setenv("RSCP_ON_ERROR", "1", 1);
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(h_rscp_each_err_stderr, 1);
  EXPECT_EQ(h_rscp_each_err_trace, 0);
  EXPECT_EQ(H()->err_trace, 1);
  // The profile parameter comes first.
  ASSERT_EQ(rscpf_finish(-1), 0);
  g_params["rscp/on_error"] = "2";
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(h_rscp_each_err_trace, 1);
}

} // namespace
