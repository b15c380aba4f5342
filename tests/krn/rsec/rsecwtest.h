// Shared pieces of the store frame and trace tests: a clean store state, the
// process trace in a private temporary file, a capturing external trace
// function, and a small operation built on the frame the way store
// operations are.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "krn/rsec/rsecwrdt.h"

namespace rsecwtest {

inline const char *const kStoreVariables[] = {
    "KUVSYSTEMNAME",      "RSEC_WRDT_DATAPATH", "RSEC_WRDT_KEYPATH", "RSEC_WRDT_LKYPATH",
    "KUVPROFILE_IN_EFFECT", "rsec_wrdt_datapath", "rsec_wrdt_keypath", "rsec_wrdt_lkypath"};

// Lines handed to the external trace function.
struct Captured {
  unsigned long level;
  std::string text;
};
inline std::vector<Captured> captured;
inline void capture(unsigned long level, const char *text) { captured.push_back({level, text}); }

class StoreTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ThrProcInit(); }

  void SetUp() override {
    for (const char *v : kStoreVariables)
      unsetenv(v);
    // Private (0700): the store refuses a directory others can write into.
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        ("rsecw-" + std::to_string(getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-XXXXXX"))
                           .string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    trace_path_ = (dir_ / "trace").string();
    ntf = fopen(trace_path_.c_str(), "w+");
    ASSERT_NE(ntf, nullptr);
    ct_level = 1;
    RSecWrdtSetConfiguration(nullptr, nullptr, nullptr);
    RSecWrdtSetTraceCallback(nullptr, 0);
    RSecWrdtSetCurrentTracelevelCallback(nullptr);
    rsecwrdt_activateMemoryCheck(0);
    rsecwrdt_failAllocationAfter(0);
    captured.clear();
  }

  void TearDown() override {
    rsecwrdt_failAllocationAfter(0);
    RSecWrdtSetTraceCallback(nullptr, 0);
    RSecWrdtSetCurrentTracelevelCallback(nullptr);
    RSecWrdtSetConfiguration(nullptr, nullptr, nullptr);
    EXPECT_EQ(rsecwrdt_currentAPILevel(), 0);
    ct_level = 0;
    fclose(ntf);
    ntf = nullptr;
    std::filesystem::remove_all(dir_);
    for (const char *v : kStoreVariables)
      unsetenv(v);
  }

  // What the process trace holds so far.
  std::string trace() {
    fflush(ntf);
    std::ifstream in(trace_path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Lines of the external trace, texts only.
  static std::vector<std::string> captured_texts() {
    std::vector<std::string> out;
    for (const Captured &c : captured)
      out.push_back(c.text);
    return out;
  }

  std::filesystem::path dir_;
  std::string trace_path_;
};

// The text without its location " [<source> <line>]"; "" when it has none.
inline std::string without_location(const std::string &text, const std::string &source) {
  size_t at = text.rfind(" [" + source + " ");
  if (at == std::string::npos || text.back() != ']')
    return "";
  std::string digits = text.substr(at + source.size() + 3, text.size() - at - source.size() - 4);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return "";
  return text.substr(0, at);
}

// An operation built on the frame: its body runs between entry and exit at
// its own API level; the private first-use flag refuses a second call.
struct ProbeAPI {
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration = nullptr;
  std::function<int()> Body;
  RSecWrdtProcessingInfo *ProcessingInfo = nullptr;
  unsigned char FirstUse = 1;
};

inline void Probe(ProbeAPI *api) {
  rsecwrdt_runAPI({.Function = "RSecWrdtProbe",
                   .ExplicitConfiguration = api->ExplicitConfiguration,
                   .ProcessingInfo = &api->ProcessingInfo,
                   .FirstUse = &api->FirstUse,
                   .ReuseCode = "WRDT-0000"},
                  [api] { return api->Body ? api->Body() : 0; });
}

// A directory or link of the given owner, for the ways another user can
// lay to the store.
inline void make_dir(const std::filesystem::path &p, mode_t mode, uid_t owner) {
  ASSERT_EQ(mkdir(p.c_str(), mode), 0) << p;
  ASSERT_EQ(chmod(p.c_str(), mode), 0);
  ASSERT_EQ(chown(p.c_str(), owner, owner), 0);
}

inline void make_link(const std::filesystem::path &target, const std::filesystem::path &p, uid_t owner) {
  ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
  ASSERT_EQ(lchown(p.c_str(), owner, owner), 0);
}

struct Outcome {
  int rc;
  bool has_message;
  std::string message;
};

// One probe call; the processing info is released before returning.
inline Outcome RunProbe(std::function<int()> body, const RSecWrdtExplicitConfiguration *ex = nullptr) {
  ProbeAPI api;
  api.ExplicitConfiguration = ex;
  api.Body = std::move(body);
  Probe(&api);
  Outcome o{api.ProcessingInfo->ReturnCode, api.ProcessingInfo->Message != nullptr,
            api.ProcessingInfo->Message ? api.ProcessingInfo->Message : ""};
  rsecwrdt_ProcessingInfoFree(api.ProcessingInfo);
  return o;
}

inline Outcome RunMessaging(int scenario) {
  RSecWrdtTestMessagingAPI *api = RSecWrdtTestMessagingAPIGet();
  EXPECT_NE(api, nullptr);
  if (api == nullptr)
    return {0, false, ""};
  api->Scenario = scenario;
  RSecWrdtTestMessaging(api);
  Outcome o{api->ProcessingInfo->ReturnCode, api->ProcessingInfo->Message != nullptr,
            api->ProcessingInfo->Message ? api->ProcessingInfo->Message : ""};
  RSecWrdtTestMessagingAPIRelease(api);
  return o;
}

} // namespace rsecwtest
