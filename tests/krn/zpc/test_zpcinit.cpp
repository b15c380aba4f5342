// Zpc initialisation: settings from the environment and the profile, the
// library names and their sources, loading into the slots, the program
// types' identity and credential checks, parameters, and the configuration
// check. Every test leaves the adapter down and the variables unset.

#include <stdlib.h>

#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxpar.h"
#include "tests/krn/zpc/zpctest.h"

using namespace zpctest;

namespace {

// Every variable the tests set. Clear unsets all of them, so no test sees another's settings. The
// lower-case names are read as profile parameters, as the "zpc/gssapi_lib" trace below shows.
const char *const kVars[] = {"ZPC_REF_WATERMARK", "ZPC_CTX_LIFETIME", "ZPC_QOP", "ZPC_LIB", "ZPC_LIB_64",
                             "ZPC_LIB_2", "ZPC_LIB_3", "ZPC_LIB_4", "zpc_gssapi_lib", "zpc_enable",
                             "zpc_data_protection_max", "zpc_data_protection_min", "zpc_data_protection_use",
                             "zpc_identity_as", "zpc_identity_ms", "zpc_identity_gw", "zpc_identity_ms_2",
                             "KUVCRYPTOLIB"};

class ZpcInitTest : public ZpcTest {
 protected:
  void SetUp() override {
    ZpcTest::SetUp();
    // Clear also runs before each test, so variables set in the outer environment cannot change
    // the results.
    Clear();
  }
  void TearDown() override {
    // ZpcDone is only called when initialised, because on an uninitialised library it returns
    // ZPCERR_INIT_FIRST.
    if (zpc_initialised) ZpcDone();
    Clear();
    ZpcTest::TearDown();
  }
  void Clear() {
    for (const char *v : kVars) unsetenv(v);
    // Library names set through ZpcSetParam are dropped and zpc_init_result is zeroed, so the next
    // Init starts without the last one's names or result.
    ZpcPForgetLibnames();
    zpc_init_result = 0;
  }
  // Init passes no profile file; avail must not be null, since a null avail gives
  // ZPCERR_FUNC_ARGS.
  int Init(int type, int *avail) { return ZpcInit(type, nullptr, avail, nullptr); }
};

// The watermark defaults to 600 and is held within 600..21600: 300 gives 600, 30000 gives 21600,
// and "abc" gives the default. The lifetime defaults to -1. Given 60 it comes out as 610, ten
// above the 600 watermark; 0 stays 0, -5 gives -1, and 5000 with a watermark of 1000 stays 5000.
TEST_F(ZpcInitTest, WatermarkAndLifetimeFromTheEnvironment) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  struct Case {
    const char *watermark, *lifetime;
    int64_t want_watermark, want_lifetime;
  } cases[] = {
      {"300", nullptr, 600, -1},  {"30000", nullptr, 21600, -1}, {"21599", nullptr, 21599, -1},
      {nullptr, "60", 600, 610},  {nullptr, "0", 600, 0},         {nullptr, "-5", 600, -1},
      {"1000", "5000", 1000, 5000}, {"abc", "", 600, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.watermark ? c.watermark : "-") + " / " + (c.lifetime ? c.lifetime : "-"));
    if (c.watermark) setenv("ZPC_REF_WATERMARK", c.watermark, 1);
    if (c.lifetime) setenv("ZPC_CTX_LIFETIME", c.lifetime, 1);
    setenv("ZPC_LIB", tm.path(), 1);
    int avail = 0;
    ASSERT_EQ(Init(9, &avail), 0);
    EXPECT_EQ(avail, 1);
    EXPECT_EQ(zpc_ref_watermark, c.want_watermark);
    EXPECT_EQ(zpc_ctx_lifetime, c.want_lifetime);
    ASSERT_EQ(ZpcDone(), 0);
    Clear();
  }
  // The loop already called ZpcDone, so one more call finds nothing initialised.
  EXPECT_EQ(ZpcDone(), ZPCERR_INIT_FIRST);
}

// ZPC_QOP sets min and use, and 7 is out of range and ignored. A max of 1, 0, -5 or "x" all end as
// 1, pulling min and use down with it, while 9 stays at 3. A min of 0 ends as 1. Use is raised to
// min, so use 1 with min 3 gives 3.
TEST_F(ZpcInitTest, ProtectionLevels) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  struct Case {
    const char *var, *value;
    uint32_t max, min, use;
  } cases[] = {
      {nullptr, nullptr, 3, 3, 3},
      {"ZPC_QOP", "2", 3, 2, 2},
      {"ZPC_QOP", "7", 3, 3, 3},
      {"zpc_data_protection_max", "1", 1, 1, 1},
      {"zpc_data_protection_max", "0", 1, 1, 1},
      {"zpc_data_protection_max", "-5", 1, 1, 1},
      {"zpc_data_protection_max", "x", 1, 1, 1},
      {"zpc_data_protection_max", "9", 3, 3, 3},
      {"zpc_data_protection_min", "0", 3, 1, 3},
      {"zpc_data_protection_use", "1", 3, 3, 3}, // use is never below min
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.var ? c.var : "-") + "=" + (c.value ? c.value : ""));
    if (c.var) setenv(c.var, c.value, 1);
    setenv("ZPC_LIB", tm.path(), 1);
    int avail = 0;
    ASSERT_EQ(Init(9, &avail), 0);
    EXPECT_EQ(zpc_qop_max, c.max);
    EXPECT_EQ(zpc_qop_min, c.min);
    EXPECT_EQ(zpc_qop_use, c.use);
    // The default session record, reached with a null handle, must carry the same max and use as
    // the globals.
    ZPC_HDL def = ZpcPSession(nullptr);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->qop_max, c.max);
    EXPECT_EQ(def->qop_use, c.use);
    ZpcDone();
    Clear();
  }
  // Program type 0 reads no profile parameters.
  setenv("zpc_data_protection_max", "1", 1);
  setenv("ZPC_QOP", "2", 1);
  setenv("ZPC_LIB", tm.path(), 1);
  int avail = 0;
  // With type 0, max stays 3 despite the profile variable, while ZPC_QOP still sets min and use to
  // 2.
  ASSERT_EQ(Init(0, &avail), 0);
  EXPECT_EQ(zpc_qop_max, 3u);
  EXPECT_EQ(zpc_qop_min, 2u);
  EXPECT_EQ(zpc_qop_use, 2u);
}

// The default record's qop_max is the adapter's qop_max capped at 3. qop_max_avail keeps the
// adapter's uncapped value.
TEST_F(ZpcInitTest, AnAdapterLimitsTheDefaultRecord) {
  TestMech ext(ZPCTM_LIB_EXT);
  ext.Reset();
  setenv("ZPC_LIB", ext.path(), 1);
  Level(1);
  int avail = 0;
  ASSERT_EQ(Init(9, &avail), 0);
  ZPC_ADAPTER *ad = ZpcPAdapter(0);
  ASSERT_NE(ad, nullptr);
  ZPC_HDL def = ZpcPSession(nullptr);
  EXPECT_EQ(def->qop_max, ad->qop_max < 3 ? ad->qop_max : 3u);
  EXPECT_EQ(def->qop_max_avail, ad->qop_max);
  EXPECT_EQ(def->mech_id, ad->desc.mech_id);
  EXPECT_EQ(def->eyecatcher, ZPC_EYECATCHER);
}

TEST_F(ZpcInitTest, LibraryNamesAndTheirSources) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Level(1);
  const char *text = nullptr;
  // The profile parameter wins over ZPC_LIB.
  setenv("ZPC_LIB", "/nonexistent/libgss.so", 1);
  setenv("zpc_gssapi_lib", tm.path(), 1);
  int avail = 0;
  ASSERT_EQ(Init(9, &avail), 0);
  // Parameter 1 reports the name the library was actually loaded from, and the trace names the
  // profile source.
  ASSERT_EQ(ZpcGetParam(1, &text, nullptr), 0);
  EXPECT_STREQ(text, tm.path());
  EXPECT_NE(Trace().find("Trying profile parameter \"zpc/gssapi_lib\" as"), std::string::npos) << Trace();
  ZpcDone();
  Clear();
  // ZPC_LIB_64 wins over ZPC_LIB.
  setenv("ZPC_LIB_64", tm.path(), 1);
  setenv("ZPC_LIB", "/nonexistent/libgss.so", 1);
  ASSERT_EQ(Init(9, &avail), 0);
  ASSERT_EQ(ZpcGetParam(8, &text, nullptr), 0);
  EXPECT_STREQ(text, tm.path());
  ZpcDone();
  Clear();
  // The built-in default, and a name set through the API.
  ASSERT_EQ(ZpcGetParam(1, &text, nullptr), 0);
  EXPECT_STREQ(text, "zpcgss.so");
  ASSERT_EQ(ZpcSetParam(8, tm.path()), 0);
  ASSERT_EQ(ZpcGetParam(1, &text, nullptr), 0);
  EXPECT_STREQ(text, tm.path());
  ASSERT_EQ(ZpcSetParam(9, "/second/lib.so"), 0);
  ASSERT_EQ(ZpcGetParam(9, &text, nullptr), 0);
  EXPECT_STREQ(text, "/second/lib.so");
  ASSERT_EQ(ZpcSetParam(9, ""), ZPCERR_NO_RESOURCE); // no name for slot 1 left
  EXPECT_EQ(ZpcSetParam(3, tm.path()), ZPCERR_UNKNOWN_PARAM);
  EXPECT_EQ(ZpcGetParam(3, &text, nullptr), ZPCERR_UNKNOWN_PARAM);
  // Parameter 2 describes the loaded mechanism, so it needs Init. After Init, library names can no
  // longer be set.
  EXPECT_EQ(ZpcGetParam(2, &text, nullptr), ZPCERR_INIT_FIRST);
  ASSERT_EQ(Init(9, &avail), 0);
  EXPECT_NE(Trace().find("Trying filename supplied through ZpcSetParam(LIBNAME) as"), std::string::npos);
  EXPECT_EQ(ZpcSetParam(8, tm.path()), ZPCERR_PARAM_DENIED);
  EXPECT_EQ(ZpcSetParam(3, tm.path()), ZPCERR_UNKNOWN_PARAM);
  long number = 0;
  ASSERT_EQ(ZpcGetParam(2, &text, &number), 0);
  EXPECT_STREQ(text, "krb5");
  EXPECT_EQ(number, 2);
  ASSERT_EQ(ZpcGetParam(6, &text, &number), 0); // empty slot: nothing
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(number, 0);
}

// Libraries are loaded in order. The unloadable third is skipped with a trace and ends loading, so
// two slots are filled and adapter 1's default record has idx 1.
TEST_F(ZpcInitTest, FurtherLibrariesFillTheNextSlots) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  TestMech ext(ZPCTM_LIB_EXT);
  tm.Reset();
  ext.Reset();
  Level(1);
  setenv("ZPC_LIB", tm.path(), 1);
  setenv("ZPC_LIB_2", ext.path(), 1);
  setenv("ZPC_LIB_3", "/nonexistent/third.so", 1);
  setenv("ZPC_LIB_4", tm.path(), 1); // not reached: loading ended at slot 2
  int avail = 0;
  ASSERT_EQ(Init(0, &avail), 0);
  EXPECT_EQ(avail, 1);
  EXPECT_EQ(zpc_ads_count, 2);
  ASSERT_NE(ZpcPAdapter(1), nullptr);
  ASSERT_NE(ZpcPAdapter(1)->def, nullptr);
  EXPECT_EQ(ZpcPAdapter(1)->def->idx, 1u);
  EXPECT_NE(Trace().find("ignoring Library #3 \"/nonexistent/third.so\""), std::string::npos) << Trace();
  long number = 0;
  // With slot 1 filled, parameter 6 now reports a number, 90 here, instead of the empty slot's 0.
  ASSERT_EQ(ZpcGetParam(6, nullptr, &number), 0);
  EXPECT_EQ(number, 90);
}

// A program type of 10 and a null avail both fail with ZPCERR_FUNC_ARGS before anything is set;
// avail keeps its 7.
TEST_F(ZpcInitTest, RepeatedAndFailedInitialisation) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  int avail = 7;
  EXPECT_EQ(ZpcInit(10, nullptr, &avail, nullptr), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(avail, 7);
  EXPECT_EQ(ZpcInit(9, nullptr, nullptr, nullptr), ZPCERR_FUNC_ARGS);
  EXPECT_FALSE(zpc_initialised);

  // A library that cannot be loaded: nothing stays, and a later call starts afresh.
  setenv("ZPC_LIB", "/nonexistent/libgss.so", 1);
  // A failed load sets avail to 0 and leaves the library uninitialised, so API calls answer
  // ZPCERR_INIT_FIRST.
  EXPECT_EQ(Init(9, &avail), ZPCERR_INIT);
  EXPECT_EQ(avail, 0);
  EXPECT_FALSE(zpc_initialised);
  EXPECT_EQ(zpc_ads_count, 0);
  const unsigned char *key = nullptr;
  size_t len = 0;
  EXPECT_EQ(ZpcNameToAclKey("p:x", &key, &len), ZPCERR_INIT_FIRST);
  Clear();
  setenv("ZPC_LIB", tm.path(), 1);
  ASSERT_EQ(Init(9, &avail), 0);
  EXPECT_EQ(avail, 1);

  // A second call changes nothing and repeats the first one's answer.
  ZPC_ADAPTER *first = ZpcPAdapter(0);
  setenv("ZPC_LIB", "/nonexistent/libgss.so", 1);
  avail = 0;
  // The second call differs in type, profile file and ZPC_LIB, yet it returns 0 with avail 1. The
  // adapter is the same, and the mechanism was queried only once.
  EXPECT_EQ(ZpcInit(0, "file.ini", &avail, nullptr), 0);
  EXPECT_EQ(avail, 1);
  EXPECT_EQ(ZpcPAdapter(0), first);
  EXPECT_EQ(tm.Count("indicate_mechs"), 1);
}

// With zpc_enable=0, type 3 initialises without loading anything and avail is 0. Later calls such
// as ZpcNameToAclKey answer ZPCERR_NO_SEC. Type 6 with zpc_enable unset is disabled too.
TEST_F(ZpcInitTest, DisabledProgramTypesLoadNothing) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Level(1);
  setenv("ZPC_LIB", tm.path(), 1);
  setenv("zpc_enable", "0", 1);
  int avail = 1;
  ASSERT_EQ(Init(3, &avail), 0);
  EXPECT_EQ(avail, 0);
  EXPECT_TRUE(zpc_initialised);
  EXPECT_EQ(zpc_ads_count, 0);
  EXPECT_EQ(tm.Count("indicate_mechs"), 0);
  EXPECT_NE(Trace().find("zpc/enable=0, external security disabled"), std::string::npos);
  const unsigned char *key = nullptr;
  size_t len = 0;
  EXPECT_EQ(ZpcNameToAclKey("p:x", &key, &len), ZPCERR_NO_SEC);
  ZpcDone();
  Clear();
  // Not set at all: disabled as well, without the trace.
  setenv("ZPC_LIB", tm.path(), 1);
  ASSERT_EQ(Init(6, &avail), 0);
  EXPECT_EQ(avail, 0);
}

TEST_F(ZpcInitTest, IdentityAndCredentialsOfTheProgramType) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Level(1);
  setenv("ZPC_LIB", tm.path(), 1);
  int avail = 0;
  // Program type 4 needs zpc/identity/ms.
  EXPECT_EQ(Init(4, &avail), ZPCERR_INIT);
  EXPECT_NE(Trace().find("Missing profile parameter \"zpc/identity/ms\""), std::string::npos);
  EXPECT_EQ(zpc_ads_count, 0);
  Clear();

  setenv("ZPC_LIB", tm.path(), 1);
  setenv("zpc_identity_as", "p:CN=server", 1);
  setenv("zpc_enable", "1", 1);
  tm.Set("cred_time", 7200);
  ClearTrace();
  // Type 1 with an identity and zpc_enable=1 takes that identity as the default record's own name.
  // Both accepting and initiating credentials are then acquired and traced.
  ASSERT_EQ(Init(1, &avail), 0);
  EXPECT_EQ(avail, 1);
  ZPC_HDL def = ZpcPSession(nullptr);
  EXPECT_STREQ(def->me.print, "p:CN=server");
  std::string t = Trace();
  EXPECT_NE(t.find("zpc/identity/as=p:CN=server"), std::string::npos) << t;
  EXPECT_NE(t.find("Accepting  Cred:    ok, lifetime="), std::string::npos) << t;
  EXPECT_NE(t.find("Initiating Cred:    ok, lifetime="), std::string::npos) << t;
  ZpcDone();
  Clear();

  // Credentials the mechanism does not have: the failure, with the hint.
  setenv("ZPC_LIB", tm.path(), 1);
  setenv("zpc_identity_ms", "p:CN=server", 1);
  tm.Set("fail_acquire_cred", 0x70000); // no credentials
  ClearTrace();
  // When acquiring credentials fails, Init returns ZPCERR_GSSAPI, traces the fatal line with its
  // hint, and leaves nothing loaded.
  EXPECT_EQ(Init(4, &avail), ZPCERR_GSSAPI);
  t = Trace();
  EXPECT_NE(t.find("FATAL ZPCERR -- Accepting Credentials:    not available!"), std::string::npos) << t;
  EXPECT_NE(t.find("(debug hint: no default acceptor cred available)"), std::string::npos) << t;
  EXPECT_FALSE(zpc_initialised);
  EXPECT_EQ(zpc_ads_count, 0);
}

// ZpcCheck takes a zero-terminated 16-bit identity. Without KUVCRYPTOLIB it gives -3. With a
// usable library it gives 0, which needs mechanism 4, and it leaves no adapter in the slots. It
// gives -8 when cr_major is 7, -7 when credentials fail, -9 for mechanism 2, -4 for an unloadable
// library, and -6 for a name with the q: prefix.
TEST_F(ZpcInitTest, ConfigurationCheck) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  const uint16_t identity[] = {'p', ':', 'C', 'N', '=', 'A', 0};
  const uint16_t empty[] = {0};
  EXPECT_EQ(ZpcCheck(identity), -3); // no KUVCRYPTOLIB
  setenv("KUVCRYPTOLIB", tm.path(), 1);
  EXPECT_EQ(ZpcCheck(empty), -3);
  tm.Set("mechs", 4); // the crypto library's mechanism
  EXPECT_EQ(ZpcCheck(identity), 0);
  EXPECT_EQ(zpc_ads_count, 0);
  tm.Set("cr_major", 7); // an older release: it answers the version query only
  EXPECT_EQ(ZpcCheck(identity), -8);
  tm.Set("cr_major", 8);
  tm.Set("fail_acquire_cred", 0x70000);
  EXPECT_EQ(ZpcCheck(identity), -7);
  tm.Set("fail_acquire_cred", 0);
  tm.Set("mechs", 2); // Kerberos: not the crypto library
  EXPECT_EQ(ZpcCheck(identity), -9);
  setenv("KUVCRYPTOLIB", "/nonexistent/libcrypto.so", 1);
  EXPECT_EQ(ZpcCheck(identity), -4);
  const uint16_t bad[] = {'q', ':', 'x', 0};
  setenv("KUVCRYPTOLIB", tm.path(), 1);
  EXPECT_EQ(ZpcCheck(bad), -6);
  setenv("ZPC_LIB", tm.path(), 1);
  int avail = 0;
  ASSERT_EQ(Init(9, &avail), 0);
  // Once ZpcInit has run, ZpcCheck refuses with -1.
  EXPECT_EQ(ZpcCheck(identity), -1);
}

} // namespace
