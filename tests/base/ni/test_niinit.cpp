// Counted start and stop of NI, what a start decides from the environment,
// and the implicit start of the calls that need NI.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"

namespace {

// NI is not started here, so each test drives the start count itself; the environment variables
// read at start are removed first.
class NiInitTest : public nitest::NiTest {
protected:
  void SetUp() override {
    NiTest::SetUp();
    ThrProcInit();
    for (const char *v : {"KUV_IPv6_ACTIVE", "NI_USEIPv6", "NI_SOCK_BUF_SIZE", "KUV_CONNECT_RESTRICTION"})
      unsetenv(v);
  }
  void TearDown() override {
    // Stops until the count is no longer positive, then forces 0 in case a test drove it negative,
    // and resets the parameters.
    while (niIsInitialized > 0)
      NiExit();
    niIsInitialized = 0;
    nitest::ResetParams();
    NiTest::TearDown();
  }
};

TEST_F(NiInitTest, StartsAreCountedAndTheLastStopEndsNi) {
  Level(2);
  // The first start allocates the default table of 2048 handles, while a second only raises the
  // count to 2 and traces that.
  ASSERT_EQ(NiInit(), 0);
  EXPECT_NE(nitab, nullptr);
  EXPECT_EQ(ni_max_hdls, 2048u);
  ASSERT_EQ(NiInit(), 0);
  EXPECT_EQ(niIsInitialized, 2);
  EXPECT_NE(Trace().find("NiInit3: NI already initializes (init=2;cur=2048)"), std::string::npos) << Trace();

  // Only the stop that brings the count to 0 frees the table, clears the size and returns the
  // thread key to THR_KEY_INIT; an extra stop takes the count to -1 and just traces.
  EXPECT_EQ(NiExit(), 0);
  EXPECT_NE(Trace().find("NiExit: NI library still in use (1)"), std::string::npos);
  EXPECT_NE(nitab, nullptr);
  EXPECT_EQ(NiExit(), 0);
  EXPECT_EQ(niIsInitialized, 0);
  EXPECT_EQ(nitab, nullptr);
  EXPECT_EQ(ni_max_hdls, 0u);
  EXPECT_EQ(nithr_key, THR_KEY_INIT);
  EXPECT_EQ(NiExit(), 0);
  EXPECT_NE(Trace().find("NiExit: NI library already released (-1)"), std::string::npos);
  EXPECT_EQ(nitab, nullptr);

  // A start after too many stops warns and starts afresh.
  ASSERT_EQ(NiInit(), 0);
  // The warning carries the negative count, and the start sets the count to 1 rather than adding
  // to -1.
  EXPECT_NE(Trace().find("NI initialization negative (-1)"), std::string::npos) << Trace();
  EXPECT_EQ(niIsInitialized, 1);
  EXPECT_NE(nitab, nullptr);
}

TEST_F(NiInitTest, TableSizesOutsideOneTo65536AreRefused) {
  // maxHandles must lie in 1..65536: 0 and -5 fail in NiInit2 and 65537 in NiInit3, each with
  // NIEINVAL and without starting NI.
  EXPECT_EQ(NiInit2(0), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiInit2: parameter invalid (maxHandles <= 0)");
  EXPECT_EQ(NiInit2(-5), NIEINVAL);
  EXPECT_EQ(NiInit3(65537, nullptr), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiInit3: parameter invalid (maxHandles > NI_MAX_HDLS)");
  EXPECT_EQ(niIsInitialized, 0);
  ASSERT_EQ(NiInit3(65536, nullptr), 0);
  EXPECT_EQ(ni_max_hdls, 65536u);

  // A later start keeps the first size.
  Level(1);
  // The second start keeps 65536 and traces the ignored 10 with init=2.
  ASSERT_EQ(NiInit2(10), 0);
  EXPECT_EQ(ni_max_hdls, 65536u);
  EXPECT_NE(Trace().find("param 'maxHandles' ignored (init=2;par=10;cur=65536)"), std::string::npos) << Trace();
}

TEST_F(NiInitTest, AStopAndStartPutsTheAddressesAndTheSocketPathBack) {
  ASSERT_EQ(NiInit(), 0);
  // A custom socket path pattern and IPv6 addresses are set so that the stop can be seen to undo
  // them.
  std::string custom = "/var/run/ni%d";
  NI_PARAM_DATA p = {};
  p.param = NIP_UDS_PATH;
  p.datatype = NI_DT_UCPTR;
  p.value.ucptr_val = custom.data();
  ASSERT_EQ(NiSetParamEx(&p), 0);
  EXPECT_EQ(nitest::GetUdsPattern(), custom);
  NI_ADDR_ANY_INIT = NI_ADDR_ANY_I6_INIT;
  NI_ADDR_LOCAL_INIT = NI_ADDR_LOCAL_I6_INIT;

  // The stop restores the IPv4 any and local addresses, compared over 16 bytes, and clears the
  // protocol choice to 0.
  ASSERT_EQ(NiExit(), 0);
  EXPECT_EQ(memcmp(&NI_ADDR_ANY_INIT, &NI_ADDR_ANY_I4_INIT, 16), 0);
  EXPECT_EQ(memcmp(&NI_ADDR_LOCAL_INIT, &NI_ADDR_LOCAL_I4_INIT, 16), 0);
  EXPECT_EQ(NI_USE_IP_PROTO, 0);

  // The next start restores the default path pattern and, with the IPv6 variables unset, chooses
  // protocol 2.
  ASSERT_EQ(NiInit(), 0);
  EXPECT_EQ(nitest::GetUdsPattern(), "/tmp/.kuvstream%d");
  EXPECT_EQ(memcmp(&NI_ADDR_ANY_INIT, &NI_ADDR_ANY_I4_INIT, 16), 0);
  EXPECT_EQ(NI_USE_IP_PROTO, 2);
}

TEST_F(NiInitTest, CallsThatNeedNiStartIt) {
  ASSERT_EQ(niIsInitialized, 0);
  // NiIGetThrGlob starts NI on its own, raising the count from 0 to 1.
  EXPECT_NE(NiIGetThrGlob(), nullptr);
  EXPECT_EQ(niIsInitialized, 1);
  ASSERT_EQ(NiExit(), 0);

  NITAB *h = nullptr;
  // Handle creation starts NI too, and the fresh table gives slot 0 with counter 1.
  ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON, &tf), 0);
  EXPECT_EQ(niIsInitialized, 1);
  EXPECT_EQ(h->mHdl, 1);
  ASSERT_EQ(NiExit(), 0);

  NI_PARAM_DATA p = {};
  p.param = NIP_NI_VERSION;
  ASSERT_EQ(NiGetParamEx(&p), 0);
  EXPECT_EQ(niIsInitialized, 1);
}

TEST_F(NiInitTest, PerThreadCallsWithoutNiDoNothing) {
  // Without a start NiThrInit fails with NIECALL, and the detail shows the count 0.
  EXPECT_EQ(NiThrInit(), NIECALL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiThrInit: NI library not initialized (0)");
  NiThrExit(nullptr);
  NiIThrExit(nullptr);
  // No key springs up from a stop's leftovers.
  EXPECT_EQ(nithr_key, THR_KEY_INIT);

  ASSERT_EQ(NiInit(), 0);
  NI_THR_GLOB *glob = NiIGetThrGlob();
  ASSERT_NE(glob, nullptr);
  ASSERT_EQ(NiExit(), 0);
  // A thread exit after a full stop creates no new key.
  NiIThrExit(nullptr);
  EXPECT_EQ(nithr_key, THR_KEY_INIT);
}

TEST_F(NiInitTest, TheIpProtocolFollowsTheEnvironment) {
  const struct {
    const char *active;  // KUV_IPv6_ACTIVE, null: unset
    const char *useIpv6; // NI_USEIPv6, null: unset
    int proto;
    bool errorLine;
  } rows[] = {
      {nullptr, nullptr, 2, false}, {"0", nullptr, 2, false}, {"1", nullptr, 6, false},
      {"2", nullptr, 2, true},      {"x", nullptr, 2, false}, {nullptr, "", 6, false},
      {"0", "", 2, false},
  };
  // A set KUV_IPv6_ACTIVE wins: 1 gives 6, 0 gives 2, 2 gives 2 with an error line, x gives 2
  // silently; when it is unset, NI_USEIPv6 present, even empty, gives 6.
  Level(1);
  for (const auto &r : rows) {
    ClearTrace();
    r.active ? setenv("KUV_IPv6_ACTIVE", r.active, 1) : unsetenv("KUV_IPv6_ACTIVE");
    r.useIpv6 ? setenv("NI_USEIPv6", r.useIpv6, 1) : unsetenv("NI_USEIPv6");
    // Reset for each row, since a nonzero value means the choice is already made.
    NI_USE_IP_PROTO = 0;
    NiISetIPProtoUsage();
    EXPECT_EQ(NI_USE_IP_PROTO, r.proto) << (r.active ? r.active : "-") << " " << (r.useIpv6 ? "set" : "-");
    EXPECT_EQ(Trace().find("invalid value '2' for KUV_IPv6_ACTIVE [0,1]") != std::string::npos, r.errorLine);
    // Decided once: a second call changes nothing.
    setenv("KUV_IPv6_ACTIVE", r.proto == 6 ? "0" : "1", 1);
    NiISetIPProtoUsage();
    EXPECT_EQ(NI_USE_IP_PROTO, r.proto);
  }
  unsetenv("KUV_IPv6_ACTIVE");
  unsetenv("NI_USEIPv6");
}

TEST_F(NiInitTest, SocketBufferSizesFromTheEnvironmentAreCheckedBeforeTheyAreNarrowed) {
  const struct {
    const char *value;
    uint32_t size; // 7: ignored (the value set before)
  } rows[] = {
      {"65536", 65536}, {"0", 0}, {"10000000", 10000000}, {"10000001", 7}, {"20000000", 7},
      {"4294967297", 7}, {"18446744073709551617", 7}, {"x", 7}, {"", 7}, {"-1", 7},
  };
  // The valid range is 0..10000000; 4294967297 (2^32+1) would become 1 if cut to 32 bits before
  // the check, so it, 2^64+1, x, empty and -1 must all be rejected.
  Level(1);
  for (const auto &r : rows) {
    ClearTrace();
    // 7 marks a value left untouched.
    niSockBufferSize = 7;
    setenv("NI_SOCK_BUF_SIZE", r.value, 1);
    ASSERT_EQ(NiInit(), 0);
    EXPECT_EQ(niSockBufferSize, r.size) << r.value;
    EXPECT_EQ(Trace().find("ignore value of NI_SOCK_BUF_SIZE, valid range 0 - 10000000") != std::string::npos,
              r.size == 7)
        << r.value;
    ASSERT_EQ(NiExit(), 0);
  }
  unsetenv("NI_SOCK_BUF_SIZE");
}

TEST_F(NiInitTest, ConnectRestrictionTakesOnlyLocal) {
  Level(2);
  setenv("KUV_CONNECT_RESTRICTION", "LOCAL", 1);
  ASSERT_EQ(NiInit(), 0);
  // Only the exact text LOCAL turns the restriction on and traces it.
  EXPECT_EQ(g_connectAcl, 1);
  EXPECT_NE(Trace().find("NiIInit: restrict connect to local addresses"), std::string::npos);
  ASSERT_EQ(NiExit(), 0);

  // The reset shows that lowercase local does not turn the restriction on and is traced as
  // invalid.
  g_connectAcl = 0;
  setenv("KUV_CONNECT_RESTRICTION", "local", 1);
  ASSERT_EQ(NiInit(), 0);
  EXPECT_EQ(g_connectAcl, 0);
  EXPECT_NE(Trace().find("invalid value 'local' for KUV_CONNECT_RESTRICTION"), std::string::npos);
  unsetenv("KUV_CONNECT_RESTRICTION");
}

} // namespace
