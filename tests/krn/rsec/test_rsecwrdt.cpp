// Store frame: configuration and its precedence, file names, processing
// info, the messaging scenarios, reuse of a structure, low memory and the
// limit of the API level stack.
#include <atomic>
#include <thread>

#include "tests/krn/rsec/rsecwtest.h"

using namespace rsecwtest;

namespace {

using Fields = std::vector<std::string>;

// Result of one configuration request: the outcome of the wrapped call plus the ten configuration
// fields, in the order fields_of produces them.
struct ConfigResult {
  Outcome out;
  Fields fields; // empty unless the configuration was determined
};

// Flattens a configuration as SystemId, data, key and LKY path, then data, data backup, key, key
// backup, lock and LKY file. This is the same order layout builds, so one EXPECT_EQ compares a
// whole configuration.
Fields fields_of(const RSecWrdtConfiguration *c) {
  return {c->SystemId, c->DataPath,       c->KeyPath, c->LkyPath,       c->DataFile,
          c->DataBackupFile, c->KeyFile, c->KeyBackupFile, c->LockFile, c->LkyFile};
}

// The configuration an operation gets, asked for the way internal functions do.
ConfigResult probe_config(const RSecWrdtExplicitConfiguration *ex = nullptr) {
  ConfigResult r;
  // RunProbe makes the request from inside an API call, as internal functions do. Fields are
  // copied only when rc is 0, so a failed request leaves them empty.
  r.out = RunProbe(
      [&] {
        RSecWrdtConfiguration *cfg = nullptr;
        int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
        if (rc == 0)
          r.fields = fields_of(cfg);
        // Released on every path, including a failed request where cfg may still be null.
        rsecwrdt_releaseConfiguration(cfg, 0);
        return rc;
      },
      ex);
  return r;
}

// The same from no settings at all but those the setup makes.
ConfigResult probe_fresh(const std::function<void()> &setup, const RSecWrdtExplicitConfiguration *ex) {
  // Clears every store variable and, through a null system id, any explicit configuration. Only
  // what setup adds then counts, so no case inherits the previous case's settings.
  for (const char *v : kStoreVariables)
    unsetenv(v);
  RSecWrdtSetConfiguration(nullptr, nullptr, nullptr);
  setup();
  return probe_config(ex);
}

// SystemId, paths and the six names as a directory layout gives them.
Fields layout(const std::string &sid, const std::string &data, const std::string &key, const std::string &lky) {
  // Directories are joined with one slash and not normalised. Example: sid "QUM" and dir "/d" give
  // "/d/WRDT_QUM.DAT", while dir "/d/" gives "/d//WRDT_QUM.DAT".
  auto name = [&](const std::string &dir, const char *ext) { return dir + "/WRDT_" + sid + "." + ext; };
  // Data, data backup and lock file go to the data directory, key and key backup file to the key
  // directory, and only the LKY file to the LKY directory.
  return {sid, data, key, lky, name(data, "DAT"), name(data, "DA_"), name(key, "KEY"), name(key, "KE_"),
          name(data, "LCK"), name(lky, "LKY")};
}

// The third setenv argument 1 overwrites values already present, so a case can override what
// profile() set.
void set_env(std::initializer_list<std::pair<const char *, const char *>> vars) {
  for (auto &[k, v] : vars)
    setenv(k, v, 1);
}

class Frame : public StoreTest {};

TEST_F(Frame, SetConfigurationGivesTheSixFilesWhateverTheEnvironmentSays) {
  // Every environment and profile source is given a conflicting value, to show the explicit call
  // overrides each of them.
  set_env({{"KUVSYSTEMNAME", "ENV"},
           {"RSEC_WRDT_DATAPATH", "/e"},
           {"RSEC_WRDT_KEYPATH", "/ek"},
           {"RSEC_WRDT_LKYPATH", "/el"},
           {"KUVPROFILE_IN_EFFECT", "DEFAULT.PFL"},
           {"rsec_wrdt_datapath", "/p"}});
  // No instance path is set, so the LKY directory falls back to the key path "/d".
  ASSERT_EQ(RSecWrdtSetConfiguration("QUM", "/d", "/d"), 0);
  ConfigResult r = probe_config();
  EXPECT_EQ(r.out.rc, 0);
  EXPECT_FALSE(r.out.has_message);
  EXPECT_EQ(r.fields, (Fields{"QUM", "/d", "/d", "/d", "/d/WRDT_QUM.DAT", "/d/WRDT_QUM.DA_", "/d/WRDT_QUM.KEY",
                              "/d/WRDT_QUM.KE_", "/d/WRDT_QUM.LCK", "/d/WRDT_QUM.LKY"}));
}

// Each source in turn, with the ones below it present too.
TEST_F(Frame, SourcesTakePrecedenceInOrder) {
  struct Case {
    const char *what;
    std::function<void()> setup;
    const RSecWrdtExplicitConfiguration *ex;
    Fields want;
  };
  // Explicit configuration handed to the operation itself: system id, data path, key path. It has
  // no LKY path, so the expected LKY directory is its key path "/xk".
  static const RSecWrdtExplicitConfiguration ex = {"X01", "/x", "/xk"};
  // KUVPROFILE_IN_EFFECT marks a profile as active. The lower-case rsec_wrdt_* variables carry its
  // parameters, and KUVSYSTEMNAME is read as a profile parameter too.
  auto profile = [] {
    set_env({{"KUVPROFILE_IN_EFFECT", "DEFAULT.PFL"},
             {"KUVSYSTEMNAME", "P01"},
             {"rsec_wrdt_datapath", "/p"},
             {"rsec_wrdt_keypath", "/pk"},
             {"rsec_wrdt_lkypath", "/pl"}});
  };
  // Rows run from the strongest source to the weakest. Most rows also set weaker sources, so each
  // row shows those sources losing.
  const Case cases[] = {
      {"explicit configuration of the structure",
       [&] {
         profile();
         setenv("RSEC_WRDT_DATAPATH", "/e", 1);
         RSecWrdtSetConfiguration("QUM", "/d", "/k");
         RSecWrdtSetInstanceConfiguration("/l");
       },
       &ex, layout("X01", "/x", "/xk", "/xk")},
      {"RSecWrdtSetConfiguration with the instance path",
       [&] {
         profile();
         setenv("RSEC_WRDT_DATAPATH", "/e", 1);
         RSecWrdtSetConfiguration("QUM", "/d", "/k");
         RSecWrdtSetInstanceConfiguration("/l");
       },
       nullptr, layout("QUM", "/d", "/k", "/l")},
      {"RSecWrdtSetConfiguration without instance path",
       [&] { RSecWrdtSetConfiguration("QUM", "/d", "/k"); }, nullptr, layout("QUM", "/d", "/k", "/k")},
      {"environment over profile",
       [&] {
         profile();
         // Precedence is decided per value, not per source. Data and LKY paths come from the
         // environment, while the system id P01 and key path "/pk" still come from the profile.
         set_env({{"RSEC_WRDT_DATAPATH", "/e"}, {"RSEC_WRDT_LKYPATH", "/el"}});
       },
       nullptr, layout("P01", "/e", "/pk", "/el")},
      {"profile alone", profile, nullptr, layout("P01", "/p", "/pk", "/pl")},
      {"blank environment values leave the profile's",
       [&] {
         profile();
         // Whitespace-only and empty environment values count as unset, so the profile's three
         // paths show through unchanged.
         set_env({{"RSEC_WRDT_DATAPATH", "  "}, {"RSEC_WRDT_KEYPATH", "\t"}, {"RSEC_WRDT_LKYPATH", ""}});
       },
       nullptr, layout("P01", "/p", "/pk", "/pl")},
      {"environment only", [&] { set_env({{"RSEC_WRDT_DATAPATH", "/d"}, {"KUVSYSTEMNAME", "T01"}}); }, nullptr,
       layout("T01", "/d", "/d", "/d")},
      {"blank key paths count as unset",
       [&] {
         set_env({{"RSEC_WRDT_DATAPATH", "/d"},
                  {"KUVSYSTEMNAME", "T01"},
                  {"RSEC_WRDT_KEYPATH", " \t\r\n\v\f"},
                  {"RSEC_WRDT_LKYPATH", "   "}});
       },
       nullptr, layout("T01", "/d", "/d", "/d")},
      {"a blank profile marker means no profile",
       [&] {
         profile();
         // A profile marker of a single blank disables the lower-case parameters. KUVSYSTEMNAME is
         // still read from the environment as P01, and key and LKY fall back to the data path
         // "/e".
         set_env({{"KUVPROFILE_IN_EFFECT", " "}, {"RSEC_WRDT_DATAPATH", "/e"}});
       },
       nullptr, layout("P01", "/e", "/e", "/e")},
      {"directories are used unchanged",
       [&] { RSecWrdtSetConfiguration("QUM", "/d/", "rel"); }, nullptr,
       Fields{"QUM", "/d/", "rel", "rel", "/d//WRDT_QUM.DAT", "/d//WRDT_QUM.DA_", "rel/WRDT_QUM.KEY",
              "rel/WRDT_QUM.KE_", "/d//WRDT_QUM.LCK", "rel/WRDT_QUM.LKY"}},
      {"a NULL system id switches back to the environment",
       [&] {
         RSecWrdtSetConfiguration("QUM", "/d", nullptr);
         // A null system id discards the earlier explicit setting, and the paths passed with it
         // are not used.
         RSecWrdtSetConfiguration(nullptr, "/ignored", "/ignored");
         set_env({{"RSEC_WRDT_DATAPATH", "/e"}, {"KUVSYSTEMNAME", "T01"}});
       },
       nullptr, layout("T01", "/e", "/e", "/e")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a clean state. The streamed message shows which report caused a
    // nonzero rc.
    ConfigResult r = probe_fresh(c.setup, c.ex);
    EXPECT_EQ(r.out.rc, 0) << r.out.message;
    EXPECT_EQ(r.fields, c.want);
  }
}

TEST_F(Frame, IncompleteConfigurationGivesMinusTwoWithItsMessageOnce) {
  struct Case {
    const char *what;
    std::function<void()> setup;
    const RSecWrdtExplicitConfiguration *ex;
    const char *message;
  };
  // An explicit configuration without a system id, or with a whitespace-only key path, is refused.
  // Per the case comment, the request then falls to the regular sources, which here are empty.
  static const RSecWrdtExplicitConfiguration no_sid = {nullptr, "/x", "/x"};
  static const RSecWrdtExplicitConfiguration blank_key = {"X01", "/x", "  "};
  // A null path in the set call gives 7844, an empty system id set by call gives 6970, and an
  // environment lacking a usable system id gives 7233. A lacking data path gives 7255, including
  // when profile parameters exist without a profile marker.
  const Case cases[] = {
      {"NULL key path", [] { RSecWrdtSetConfiguration("QUM", "/d", nullptr); }, nullptr, RSECWRDT_MSG_7844},
      {"NULL data path", [] { RSecWrdtSetConfiguration("QUM", nullptr, "/d"); }, nullptr, RSECWRDT_MSG_7844},
      {"no system id anywhere", [] { setenv("RSEC_WRDT_DATAPATH", "/d", 1); }, nullptr, RSECWRDT_MSG_7233},
      {"blank system id",
       [] { set_env({{"RSEC_WRDT_DATAPATH", "/d"}, {"KUVSYSTEMNAME", " \t "}}); }, nullptr, RSECWRDT_MSG_7233},
      {"no data path", [] { setenv("KUVSYSTEMNAME", "T01", 1); }, nullptr, RSECWRDT_MSG_7255},
      {"profile parameters without a profile",
       [] { set_env({{"KUVSYSTEMNAME", "T01"}, {"rsec_wrdt_datapath", "/p"}}); }, nullptr, RSECWRDT_MSG_7255},
      {"empty system id set by call", [] { RSecWrdtSetConfiguration("", "/d", "/d"); }, nullptr,
       RSECWRDT_MSG_6970},
      // The operation's own request goes to the regular sources, here empty.
      {"explicit configuration without system id", [] {}, &no_sid,
       RSECWRDT_MSG_7233 " <-- " RSECWRDT_MSG_6970},
      {"explicit configuration with blank key path", [] {}, &blank_key,
       RSECWRDT_MSG_7233 " <-- " RSECWRDT_MSG_6970},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConfigResult r = probe_fresh(c.setup, c.ex);
    EXPECT_EQ(r.out.rc, RSEC_WRDT_CONFIG_INCOMPLETE);
    // Reported at entry and again by the operation, kept once.
    EXPECT_EQ(r.out.message, c.message);
    // Empty because probe_config copies fields only on rc 0.
    EXPECT_TRUE(r.fields.empty());
  }
  // The messages are error lines of the process trace as well.
  EXPECT_NE(trace().find("*** ERROR => RSecWrdt: WRDT-7233: System ID (SID) cannot be determined."),
            std::string::npos);
}

TEST_F(Frame, InstanceConfigurationNeedsSetConfigurationAndIsClearedByIt) {
  // Instance configuration set before any SetConfiguration is not applied. The environment layout
  // is used and a WRDT-7220 warning goes to the trace.
  set_env({{"RSEC_WRDT_DATAPATH", "/e"}, {"KUVSYSTEMNAME", "T01"}});
  RSecWrdtSetInstanceConfiguration("/l");
  EXPECT_EQ(probe_config().fields, layout("T01", "/e", "/e", "/e"));
  EXPECT_NE(trace().find("*** WARNING => WRDT-7220:"), std::string::npos);

  RSecWrdtSetConfiguration("QUM", "/d", "/k");
  RSecWrdtSetInstanceConfiguration("/l");
  EXPECT_EQ(probe_config().fields, layout("QUM", "/d", "/k", "/l"));
  // Calling SetConfiguration again drops the instance path, so LKY falls back to the key path
  // "/k".
  RSecWrdtSetConfiguration("QUM", "/d", "/k");
  EXPECT_EQ(probe_config().fields, layout("QUM", "/d", "/k", "/k"));
  RSecWrdtSetInstanceConfiguration("/l");
  // A null instance path also clears the instance path that was set just before.
  RSecWrdtSetInstanceConfiguration(nullptr);
  EXPECT_EQ(probe_config().fields, layout("QUM", "/d", "/k", "/k"));
}

TEST_F(Frame, ConfigurationIsKeptForOneCallAndDeterminedAfreshForTheNext) {
  set_env({{"RSEC_WRDT_DATAPATH", "/one"}, {"KUVSYSTEMNAME", "T01"}});
  // Inside one call, the first configuration determined is stored in the level's data and handed
  // out again. The environment change to "/two" therefore has no effect until the call ends.
  Outcome o = RunProbe([] {
    RSecWrdtConfiguration *a = nullptr, *b = nullptr;
    EXPECT_EQ(rsecwrdt_getConfiguration(&a, nullptr), 0);
    setenv("RSEC_WRDT_DATAPATH", "/two", 1);
    EXPECT_EQ(rsecwrdt_getConfiguration(&b, nullptr), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, gpAPILevelData->Configuration);
    EXPECT_STREQ(b->DataPath, "/one");
    rsecwrdt_releaseConfiguration(a, 0); // the level's record stays
    EXPECT_STREQ(gpAPILevelData->Configuration->DataPath, "/one");
    return 0;
  });
  EXPECT_EQ(o.rc, 0);
  // The next call determines its configuration afresh and sees "/two" for all three directories.
  EXPECT_EQ(probe_config().fields, layout("T01", "/two", "/two", "/two"));

  // Outside any call every request is a new record of its own.
  RSecWrdtConfiguration *c = nullptr;
  // Outside any call the caller owns the returned record and must release it.
  ASSERT_EQ(rsecwrdt_getConfiguration(&c, nullptr), 0);
  EXPECT_EQ(fields_of(c), layout("T01", "/two", "/two", "/two"));
  rsecwrdt_releaseConfiguration(c, 0);
}

TEST_F(Frame, DisabledEnvironmentEvaluationStaysDisabled) {
  // The switch cannot be undone: try it in a child process.
  EXPECT_EXIT(
      {
        set_env({{"RSEC_WRDT_DATAPATH", "/e"},
                 {"KUVSYSTEMNAME", "T01"},
                 {"KUVPROFILE_IN_EFFECT", "DEFAULT.PFL"},
                 {"rsec_wrdt_datapath", "/p"}});
        bool before = probe_config().fields == layout("T01", "/e", "/e", "/e");
        rsecwrdt_disableEnvironmentEvaluation();
        // The profile parameters read through the same variables remain.
        bool after = probe_config().fields == layout("T01", "/p", "/p", "/p");
        unsetenv("KUVPROFILE_IN_EFFECT");
        bool none = probe_config().out.message == RSECWRDT_MSG_7233;
        exit(before && after && none ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Frame, EntryAndExitTraceTheCallAndItsConfiguration) {
  RSecWrdtSetConfiguration("QUM", "/d", "/k");
  // The capture callback takes lines up to level 3 with their level. Level 2 lines cover function
  // entry, exit and the configuration source; level 3 lines cover nesting and the configuration
  // rendering.
  RSecWrdtSetTraceCallback(capture, 3);
  RunMessaging(2);
  RSecWrdtSetTraceCallback(nullptr, 0);
  std::vector<std::pair<unsigned long, std::string>> got;
  for (const Captured &c : captured)
    got.emplace_back(c.level, without_location(c.text, "rsecwrdt.cpp"));
  const std::vector<std::pair<unsigned long, std::string>> want = {
      {2, "RSecWrdt: Entering function \"RSecWrdtTestMessaging\""},
      {3, "RSecWrdt: Entering API nesting level 1"},
      {2, "RSecWrdt: Using explicitly set configuration data"},
      {3, "RSecWrdt: Configuration::\nData file        : /d/WRDT_QUM.DAT\nKey file         : /k/WRDT_QUM.KEY\n"
          "LKY file         : /k/WRDT_QUM.LKY\nLock file        : /d/WRDT_QUM.LCK\n"
          "Data file backup : /d/WRDT_QUM.DA_\nKey file backup  : /k/WRDT_QUM.KE_\n"},
      {3, "RSecWrdt: Exiting API nesting level 1"},
      {2, "RSecWrdt: Exiting function \"RSecWrdtTestMessaging\" with return code -10 (message: RC(WrdtStore) = "
          "-10 (No error text))"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(Frame, ProfileAndEnvironmentValuesAreTracedAtLevelThree) {
  set_env({{"KUVPROFILE_IN_EFFECT", "DEFAULT.PFL"}, {"KUVSYSTEMNAME", "P01"}, {"rsec_wrdt_datapath", "/p"}});
  // Level 3 makes each profile parameter and environment variable traced, with "<NULL>" for unset
  // ones, along with the key and LKY path fallbacks.
  ct_level = 3;
  probe_config();
  std::string t = trace();
  for (const char *line : {"RSecWrdt: Profile in effect: DEFAULT.PFL",
                           "RSecWrdt: Profile parameter \"KUVSYSTEMNAME\"      = \"P01\"",
                           "RSecWrdt: Profile parameter \"rsec/wrdt_datapath\" = \"/p\"",
                           "RSecWrdt: Profile parameter \"rsec/wrdt_lkypath\"  = \"<NULL>\"",
                           "RSecWrdt: Environment variable \"KUVSYSTEMNAME\"      = \"P01\"",
                           "RSecWrdt: Environment variable \"RSEC_WRDT_DATAPATH\" = \"<NULL>\"",
                           "RSecWrdt: Setting keypath to datapath as keypath not provided explicitly",
                           "RSecWrdt: Setting instance-local keypath to keypath"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
}

TEST_F(Frame, MessagingScenariosGiveTheirResults) {
  // dir_ comes from the StoreTest fixture.
  RSecWrdtSetConfiguration("QUM", dir_.c_str(), dir_.c_str());
  struct Case {
    int scenario;
    int rc;
    const char *message; // NULL: none
  };
  // Scenario 0 succeeds silently and 1 succeeds with a message. 2 fails without text, so a
  // generated "RC(WrdtStore)" text is used; 3 fails with its own text. 4 keeps alternating repeats
  // in the chain. Unknown scenarios -1 and 99 give the same result as 2.
  const Case cases[] = {
      {0, 0, nullptr},
      {1, 0, "Message"},
      {2, -10, "RC(WrdtStore) = -10 (No error text)"},
      {3, -10, "Message"},
      {4, -10, "Message 2 <-- Message 1 <-- Message 2 <-- Message 1"},
      {-1, -10, "RC(WrdtStore) = -10 (No error text)"},
      {99, -10, "RC(WrdtStore) = -10 (No error text)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scenario);
    Outcome o = RunMessaging(c.scenario);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.has_message, c.message != nullptr);
    // A call without a message is expected to report an empty string, not a stale one.
    EXPECT_EQ(o.message, c.message ? c.message : "");
  }
}

TEST_F(Frame, EntryConfigurationMessageReachesEveryCall) {
  // No configuration at all: even a call that needs none reports it.
  Outcome o = RunMessaging(0);
  // Scenario 0 needs no configuration, so rc stays 0, yet the report made at entry still reaches
  // the message.
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.message, RSECWRDT_MSG_7233);
}

TEST_F(Frame, SecondCallOnOneStructureIsRefused) {
  RSecWrdtSetConfiguration("QUM", "/d", "/d");
  int runs = 0;
  ProbeAPI api;
  // The body counts its runs and leaves rc 1 with one message, so a refused second call is
  // recognisable by an unchanged count.
  api.Body = [&] {
    ++runs;
    RSECWRDT_TRC(0, "first call's message");
    return 1;
  };
  Probe(&api);
  ASSERT_EQ(api.ProcessingInfo->ReturnCode, 1);
  EXPECT_STREQ(api.ProcessingInfo->Message, "first call's message");
  Probe(&api); // the first record is freed, not lost
  EXPECT_EQ(runs, 1);
  // The refused call does not run the body and replaces the first result with the misuse record.
  EXPECT_EQ(api.ProcessingInfo->ReturnCode, RSEC_WRDT_API_MISUSE);
  EXPECT_STREQ(api.ProcessingInfo->Message,
               "WRDT-0000: RSecWrdtProbe() has been called with an API structure that was already used previously");
  // The caller frees the last ProcessingInfo itself.
  rsecwrdt_ProcessingInfoFree(api.ProcessingInfo);

  // Without a first-use flag a structure may run again; its old record goes.
  RSecWrdtTestMessagingAPI *m = RSecWrdtTestMessagingAPIGet();
  ASSERT_NE(m, nullptr);
  m->Scenario = 4;
  RSecWrdtTestMessaging(m);
  m->Scenario = 1;
  // The second run's record holds only "Message": scenario 4's chain is not carried into it.
  RSecWrdtTestMessaging(m);
  EXPECT_EQ(m->ProcessingInfo->ReturnCode, 0);
  EXPECT_STREQ(m->ProcessingInfo->Message, "Message");
  RSecWrdtTestMessagingAPIRelease(m);
  // Releasing a null structure is accepted.
  RSecWrdtTestMessagingAPIRelease(nullptr);
}

void expect_low_memory(const RSecWrdtProcessingInfo *info) {
  // Low memory is reported through one static record, not an allocated one, so the pointer itself
  // identifies it.
  EXPECT_EQ(info, &processingInfoLowMemoryStatic);
  EXPECT_EQ(info->ReturnCode, RSEC_WRDT_NO_MEMORY);
  EXPECT_STREQ(info->Message, "A low-memory situation has occurred, therefore no call-specific error text is "
                              "available; information about the incident are recorded in the developer trace");
}

TEST_F(Frame, AllocationFailureEndsTheCallWithTheLowMemoryRecord) {
  RSecWrdtSetConfiguration("QUM", "/d", "/d");
  RSecWrdtTestMessagingAPI *api = RSecWrdtTestMessagingAPIGet();
  ASSERT_NE(api, nullptr);
  api->Scenario = 0; // the operation itself succeeds
  // The argument is the allocation count until a failure. The return value is the count left, so
  // later tests read 0 as fired and an unchanged 1 as no allocation made.
  rsecwrdt_failAllocationAfter(1);
  RSecWrdtTestMessaging(api);
  expect_low_memory(api->ProcessingInfo);
  RSecWrdtTestMessagingAPIRelease(api); // leaves the static record alone
  EXPECT_NE(trace().find("Dynamic allocation of "), std::string::npos);

  // The state lasts until the next APIGet outside a call.
  EXPECT_EQ(RSECWRDT_ALLOC_BYTES(8), nullptr);
  EXPECT_NE(trace().find("New request for memory not executed because low-memory situation occurred "
                         "previously; this will be reset with the next API call to RSecWrdt"),
            std::string::npos);
  // RunMessaging gets a new structure outside a call, which clears the low-memory state, so
  // scenario 4's full chain comes back.
  Outcome o = RunMessaging(4);
  EXPECT_EQ(o.rc, -10);
  EXPECT_EQ(o.message, "Message 2 <-- Message 1 <-- Message 2 <-- Message 1");

  rsecwrdt_failAllocationAfter(1);
  // The Get's own allocation fails this time, so no structure is returned. The next RunMessaging
  // again starts from a cleared state.
  EXPECT_EQ(RSecWrdtTestMessagingAPIGet(), nullptr);
  EXPECT_EQ(RunMessaging(1).message, "Message");
}

// A failure at every allocation of a call in turn: either the full result or
// the low-memory record, never a crash or a leak.
TEST_F(Frame, AllocationFailureAtEveryPointOfACall) {
  // A profile plus level 3 makes configuration tracing allocate too, which adds more failure
  // points.
  set_env({{"KUVPROFILE_IN_EFFECT", "DEFAULT.PFL"}, {"KUVSYSTEMNAME", "P01"}, {"rsec_wrdt_datapath", "/p"}});
  ct_level = 3;
  std::string big(1500, 'm'); // grows both the rendering and the chain
  int failures = 0;
  // The n-th allocation of each run fails. The loop ends at the first run that finishes before
  // reaching allocation n; the bound of 500 stops an endless loop.
  for (unsigned n = 1;; ++n) {
    ASSERT_LT(n, 500u);
    ProbeAPI api;
    api.Body = [&] {
      RSecWrdtConfiguration *cfg = nullptr;
      int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
      rsecwrdt_releaseConfiguration(cfg, 0);
      RSECWRDT_TRC(0, "first");
      RSECWRDT_TRC(-2, "%s", big.c_str());
      RSECWRDT_TRC(0, "last");
      // Returning 7 instead of 0 tells a full result apart from a passed-through rc.
      return rc == 0 ? 7 : rc;
    };
    // A run that failed leaves the low-memory state set, so it is cleared before the next run.
    resetMemoryManagementErrorFlagsForAPIEntryLevel();
    rsecwrdt_failAllocationAfter(n);
    Probe(&api);
    bool fired = rsecwrdt_failAllocationAfter(0) == 0;
    const RSecWrdtProcessingInfo *info = api.ProcessingInfo;
    if (info == &processingInfoLowMemoryStatic) {
      EXPECT_TRUE(fired);
      ++failures;
    } else {
      EXPECT_EQ(info->ReturnCode, 7) << n;
      EXPECT_EQ(std::string(info->Message), "last <-- " + big + " <-- first") << n;
    }
    // Called for both the allocated record and the static one.
    rsecwrdt_ProcessingInfoFree(api.ProcessingInfo);
    if (!fired)
      break;
  }
  EXPECT_GT(failures, 10);
}

// A body that calls the same operation again, one level deeper each time.
void nest(int depth, int limit, std::vector<Outcome> *seen, int *bodies) {
  // Each level pushes its outcome only after its body returns, so the innermost call lands first
  // in seen.
  seen->push_back(RunProbe([=] {
    ++*bodies;
    RSECWRDT_TRC(0, "depth %d", depth);
    if (depth < limit)
      nest(depth + 1, limit, seen, bodies);
    return 0;
  }));
}

TEST_F(Frame, NestingPastTheLevelStackIsRefused) {
  RSecWrdtSetConfiguration("QUM", "/d", "/d");
  std::vector<Outcome> seen; // innermost first
  int bodies = 0;
  // Limit 7 is never reached: the fifth nested call is refused and runs no body, so depths 6 and 7
  // do not happen.
  nest(1, 7, &seen, &bodies);
  EXPECT_EQ(bodies, RSECWRDT_API_LEVELS - 1);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].rc, RSEC_WRDT_API_MISUSE);
  EXPECT_EQ(seen[0].message,
            "RSecWrdt API nesting too deep: call of \"RSecWrdtProbe\" refused (at most 4 nested API calls)");
  // seen[1] belongs to depth 4 and seen[4] to depth 1, hence the expected "depth " + (5 - i).
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(seen[i].rc, 0);
    // Each level kept its own chain; the refusal touched none of them.
    EXPECT_EQ(seen[i].message, "depth " + std::to_string(5 - i));
  }
  // Every level taken was given back, including the refused one.
  EXPECT_EQ(rsecwrdt_currentAPILevel(), 0);
  EXPECT_NE(trace().find("RSecWrdt API nesting too deep"), std::string::npos);
  EXPECT_EQ(RunMessaging(1).message, "Message");
}

int reentered = 0, refused = 0, wrong = 0;
// Each traced line runs the operation again from inside the callback. Refused calls are counted;
// any other result must be scenario 4's full chain.
void reentrant_trace(unsigned long, const char *) {
  ++reentered;
  Outcome o = RunMessaging(4);
  if (o.rc == RSEC_WRDT_API_MISUSE)
    ++refused;
  else if (o.rc != -10 || o.message != "Message 2 <-- Message 1 <-- Message 2 <-- Message 1")
    ++wrong;
}

TEST_F(Frame, ReentrantTraceCallbackIsBoundedByTheLevelStack) {
  RSecWrdtSetConfiguration("QUM", "/d", "/d");
  reentered = refused = wrong = 0;
  // Level 2 fires on entry and exit lines, so nesting recurses through the callback until the
  // level stack refuses.
  RSecWrdtSetTraceCallback(reentrant_trace, 2);
  Outcome o = RunMessaging(4);
  RSecWrdtSetTraceCallback(nullptr, 0);
  EXPECT_EQ(o.rc, -10);
  EXPECT_EQ(o.message, "Message 2 <-- Message 1 <-- Message 2 <-- Message 1");
  EXPECT_GT(refused, 0);
  EXPECT_EQ(wrong, 0);
  // More reentries than refusals shows some nested calls completed before the stack was full.
  EXPECT_GT(reentered, refused);
  EXPECT_EQ(rsecwrdt_currentAPILevel(), 0);
}

TEST_F(Frame, CallsOfSeveralThreadsKeepTheirOwnResults) {
  RSecWrdtSetConfiguration("QUM", "/d", "/d");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Four threads of 200 calls each alternate scenarios 1 and 4. A mismatch would mean one call
  // received another call's chain.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Example: thread 0 runs scenario 1 at i 0 and scenario 4 at i 1.
        int scenario = (t + i) % 2 ? 4 : 1;
        Outcome o = RunMessaging(scenario);
        std::string want = scenario == 4 ? "Message 2 <-- Message 1 <-- Message 2 <-- Message 1" : "Message";
        if (o.message != want)
          ++bad;
      }
    });
  }
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Frame, VersionAndSmallCalls) {
  // The version string carries an "@(#)" marker.
  EXPECT_NE(std::string(getRSecWrdtVersion()).find("@(#)"), std::string::npos);
  rsecwrdt_sharedLibraryStubIsNowInitialized();
  EXPECT_EQ(sharedLibraryStubInitialized, 1);
  rsecwrdt_ProcessingInfoFree(nullptr);
  // Freeing the static low-memory record must leave it usable, and freeing null is accepted.
  rsecwrdt_ProcessingInfoFree(&processingInfoLowMemoryStatic);
  rsecwrdt_releaseConfiguration(nullptr, 1);
  unsigned char first = 1;
  // The flag is claimed once: 1 for the first caller, 0 afterwards.
  EXPECT_EQ(rsecwrdt_claimFirstUse(&first), 1);
  EXPECT_EQ(rsecwrdt_claimFirstUse(&first), 0);
}

} // namespace
