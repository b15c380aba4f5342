// Key generation, the LPS key setup of standalone stores and the password
// rules.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "krn/rsec/rseckey.h"
#include "krn/rsec/rsecwgen.h"
#include "tests/krn/rsec/rsecwcnvtest.h"
#include "tests/krn/rsec/rsecwrec.h"
#include "tests/support/child.h"
#include "tests/support/exports.h"

using namespace rsecwstore;
using namespace rsecwcnvtest;
using rsecwkeytest::key_bytes;

namespace {

// Holds what one key generation returned, with each string copied out of the API structure so it
// outlives the release in generate().
struct Generated {
  int rc;
  std::string message, key_id, compound;
};

// Runs one key generation on a fresh API structure and returns its results. The EXPECT checks that
// a newly obtained structure defaults to key type 1 before the requested type is set. The compound
// is built with its explicit length because its raw bytes can contain zeros. Absent strings become
// empty strings.
Generated generate(const char *requested, int key_type = 1) {
  RSecWrdtGenerateKeyAPI *api = RSecWrdtGenerateKeyAPIGet();
  EXPECT_EQ(api->KeyType, 1);
  api->KeyType = key_type;
  api->RequestedKeyId = requested;
  RSecWrdtGenerateKey(api);
  Generated g{api->ProcessingInfo->ReturnCode, api->ProcessingInfo->Message ? api->ProcessingInfo->Message : "",
              api->KeyId ? api->KeyId : "",
              api->KeyCompound ? std::string((const char *)api->KeyCompound, api->KeyCompoundLength) : ""};
  RSecWrdtGenerateKeyAPIRelease(api);
  return g;
}

// Parses a compound against a key id and returns the parser's return code. The parsed key and the
// 256-byte message are discarded, because only the code matters to the callers here.
int parse(const char *key_id, const std::string &compound) {
  RSecWrdtTypedKey k{};
  char message[256];
  return rsecwrdtParseKeyCompound(key_id, compound.size(), (const unsigned char *)compound.data(), &k,
                                  sizeof message, message);
}

// Reuses the Store fixture so each generation test runs against that fixture's store directory.
class Generate : public Store {};

// With no requested id, the generated id must be 32 characters: 8 date digits, '_', 6 digits, '_',
// the three-letter system id, '_' and 12 hex digits (8+1+6+1+3+1+12 = 32).
TEST_F(Generate, KeyIdsFromTimeSystemIdAndRandomDigits) {
  Generated g = generate(nullptr);
  ASSERT_EQ(g.rc, 0) << g.message;
  EXPECT_EQ(g.key_id.size(), 32u);
  EXPECT_TRUE(std::regex_match(g.key_id, std::regex("20[0-9]{6}_[0-9]{6}_QUM_[0-9A-F]{12}"))) << g.key_id;
  ASSERT_EQ(g.compound.size(), 29u);
  EXPECT_EQ(parse(g.key_id.c_str(), g.compound), 0);
  // The compound is bound to its key id, so parsing it under a different id must fail with -14.
  EXPECT_EQ(parse("OTHER", g.compound), -14);
  // A second generation must differ, so compounds are not repeated.
  EXPECT_NE(generate(nullptr).compound, g.compound);

  // A four-letter system id makes the generated id 33 characters, one over the limit, so
  // generation is refused and no compound is returned.
  ASSERT_EQ(RSecWrdtSetConfiguration("QUMX", dir_.c_str(), dir_.c_str()), 0);
  g = generate(nullptr);
  EXPECT_EQ(g.rc, RSEC_WRDT_API_MISUSE);
  EXPECT_EQ(g.message, "Resulting KeyID has length 33, which is longer than the permitted 32 characters");
  EXPECT_TRUE(g.compound.empty());
  // A requested id needs no configuration.
  ASSERT_EQ(RSecWrdtSetConfiguration(nullptr, nullptr, nullptr), 0);
  g = generate("");
  ASSERT_EQ(g.rc, 0) << g.message;
  EXPECT_EQ(g.key_id, "");
  EXPECT_EQ(g.compound[0], 1);
  // With an empty id, compound bytes 27–28 must equal bytes 25–26.
  EXPECT_EQ(g.compound.substr(27, 2), g.compound.substr(25, 2));
  // A compound made for an empty id parses under both a null and an empty key id.
  EXPECT_EQ(parse(nullptr, g.compound), 0);
  EXPECT_EQ(parse("", g.compound), 0);
  g = generate("MYKEY");
  EXPECT_EQ(g.key_id, "MYKEY");
  EXPECT_EQ(parse("MYKEY", g.compound), 0);
  g = generate("", 2);
  EXPECT_EQ(g.rc, RSEC_WRDT_API_MISUSE);
  // rfind(..., 0) == 0 checks that the message starts with this text.
  EXPECT_EQ(g.message.rfind("Key type 2 not supported", 0), 0u) << g.message;
  // A requested id of 33 characters exceeds the 32-character limit, just as a generated one does.
  g = generate(std::string(33, 'K').c_str());
  EXPECT_EQ(g.rc, RSEC_WRDT_API_MISUSE);
}

TEST_F(Generate, CharKeysAreCompoundsInGroupsOfFive) {
  RSecWrdtGenerateCharKeyAPI *api = RSecWrdtGenerateCharKeyAPIGet();
  RSecWrdtGenerateCharKey(api);
  ASSERT_EQ(api->ProcessingInfo->ReturnCode, 0);
  std::string text = api->KeyText;
  // 69 characters are 11 groups of five hex digits, each followed by '-' (66), plus a final group
  // of 3. That gives 58 hex digits, or 29 bytes, the same size as a generated compound.
  EXPECT_EQ(text.size(), 69u);
  EXPECT_TRUE(std::regex_match(text, std::regex("([0-9A-F]{5}-){11}[0-9A-F]{3}"))) << text;
  std::string digits = std::regex_replace(text, std::regex("-"), "");
  // Each pair of hex digits is decoded back to one byte, which rebuilds the compound behind the
  // key text.
  std::string bytes;
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes += (char)std::stoi(digits.substr(i, 2), nullptr, 16);
  EXPECT_EQ(parse("", bytes), 0);
  // Each API structure may be used only once. A second call is refused and leaves the first key
  // text in place.
  RSecWrdtGenerateCharKey(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, RSEC_WRDT_API_MISUSE);
  EXPECT_STREQ(api->ProcessingInfo->Message, "WRDT-8640: RSecWrdtGenerateCharKey() has been called with an API "
                                              "structure that was already used previously");
  EXPECT_EQ(std::string(api->KeyText), text);
  RSecWrdtGenerateCharKeyAPIRelease(api);
  // Releasing nullptr is exercised and must return without crashing.
  RSecWrdtGenerateCharKeyAPIRelease(nullptr);
}

// What each of five copies of this process (fork) writes to its output.
std::vector<std::string> fromFiveCopies(const std::function<std::string(int)> &work) {
  // Each copy runs work(i) in a forked child, and the parent collects that child's stdout. A
  // child's exit code is 0 only when the whole string was written.
  std::vector<std::string> outs;
  for (int i = 0; i < 5; ++i) {
    kuvtest::ChildResult r = kuvtest::RunInChild([&work, i] {
      std::string out = work(i);
      // A short write becomes exit code 1, so a truncated output shows up as a failed child rather
      // than as a wrong value.
      return fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
    });
    EXPECT_EQ(r.code, 0) << kuvtest::OutputOrSignal(r);
    outs.push_back(r.output);
  }
  return outs;
}

// Copies of a process whose generator has drawn (a server that forks its
// workers): each generates its own key, puts the same value into its own
// copy of one store as a record of its own, and changes to one key text
// with a key file of its own.
TEST_F(Generate, CopiesOfOneProcessMakeKeysAndRecordsOfTheirOwn) {
  // Writing a record in the parent before any fork gives the five children a process that has
  // already run once, which is the situation the test describes.
  ASSERT_EQ(put("APP/SEEDED", "first").rc, 0);

  std::vector<std::string> keys = fromFiveCopies([](int) {
    RSecWrdtGenerateCharKeyAPI *api = RSecWrdtGenerateCharKeyAPIGet();
    RSecWrdtGenerateCharKey(api);
    std::string text = api->ProcessingInfo->ReturnCode == 0 ? api->KeyText : "";
    RSecWrdtGenerateCharKeyAPIRelease(api);
    return text;
  });
  std::set<std::string> distinct;
  for (const std::string &k : keys) {
    EXPECT_EQ(k.size(), 69u);
    distinct.insert(k);
  }
  // Five distinct key texts show that the forked children do not repeat one another's keys.
  EXPECT_EQ(distinct.size(), 5u);

  std::vector<std::string> copies;
  for (int i = 0; i < 5; ++i) {
    std::filesystem::path copy = dir_ / ("copy" + std::to_string(i));
    ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
    // Each child gets its own copy of the store's data file, already holding APP/SEEDED, so the
    // children never write to a shared file.
    std::filesystem::copy_file(data_file(), copy / "WRDT_QUM.DAT");
    copies.push_back(copy.string());
  }
  std::vector<std::string> rcs = fromFiveCopies([&copies](int i) {
    if (RSecWrdtSetConfiguration("QUM", copies[i].c_str(), copies[i].c_str()) != 0) return std::string("config");
    Result r = put("APP/SAME", "the same value in every copy");
    return r.rc == 0 ? std::string() : r.message;
  });
  std::set<std::string> leads;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rcs[i], "");
    rsecwrec::WalkResult w = rsecwrec::walk_bytes(read_file(copies[i] + "/WRDT_QUM.DAT"));
    ASSERT_EQ(w.rc, 0);
    // Each copy must hold exactly the record written before the forks plus the child's APP/SAME
    // record.
    ASSERT_EQ(w.records.size(), 2u);
    const rsecwrec::Walked &rec = w.records[1];
    ASSERT_EQ(rec.header.substr(0, 8), "APP/SAME");
    ASSERT_GE(rec.payload.size(), 8u);
    // The enciphered random prefix leads the record.
    leads.insert(rec.payload.substr(0, 8));
  }
  // Same name, same value and copies of the same store still give five different leading 8 bytes,
  // so each process's records start with its own random bytes.
  EXPECT_EQ(leads.size(), 5u);

  // Each copy changes its store to one key text: key files of their own.
  const std::string text = keys[0];
  rcs = fromFiveCopies([&copies, &text](int i) {
    if (RSecWrdtSetConfiguration("QUM", copies[i].c_str(), copies[i].c_str()) != 0) return std::string("config");
    Result r = change_key(text.c_str());
    return r.rc == 0 ? std::string() : r.message;
  });
  std::set<std::string> keyFiles;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rcs[i], "");
    keyFiles.insert(read_file(copies[i] + "/WRDT_QUM.KEY"));
  }
  // All five copies changed to one key text, yet each produced a different key file.
  EXPECT_EQ(keyFiles.size(), 5u);
}

// The cases show the order of the checks. A too-short password reports WRDT-9176 even when the
// other rules also fail ("abcdef"). After that, the checks run in order: missing upper case is
// 9179, then missing lower case is 9182, then missing digit is 9185. "!!!!!!!!" fails the first of
// these.
TEST(PasswordRules, EachRuleInItsOrder) {
  struct Case {
    const char *password;
    const char *number; // nullptr: passes
  } cases[] = {
      {"Abcdefg1", nullptr},
      {"abcdefg1", "WRDT-9179"},
      {"ABCDEFG1", "WRDT-9182"},
      {"Abcdefgh", "WRDT-9185"},
      {"Abcdef1", "WRDT-9176"},
      {"abcdef", "WRDT-9176"},
      {"", "WRDT-9176"},
      {"!!!!!!!!", "WRDT-9179"},
  };
  for (const Case &c : cases) {
    // The sentinel text proves that a passing password leaves the message buffer untouched.
    char message[512] = "unchanged";
    int rc = formalRegPwdComplexityCheck(c.password, sizeof message, message);
    if (c.number == nullptr) {
      EXPECT_EQ(rc, 0) << c.password;
      EXPECT_STREQ(message, "unchanged");
    } else {
      EXPECT_EQ(rc, 5) << c.password;
      EXPECT_EQ(std::string(message).rfind(c.number, 0), 0u) << c.password << ": " << message;
    }
  }
  // A 10-byte buffer fits the 9-character number plus its terminator, so a message cut short at
  // the buffer's size still starts with the number.
  char small[10];
  EXPECT_EQ(formalRegPwdComplexityCheck("short", sizeof small, small), 5);
  EXPECT_STREQ(small, "WRDT-9176");
  // A null password with no buffer is still refused with 5 rather than reported as passing.
  EXPECT_EQ(formalRegPwdComplexityCheck(nullptr, 0, nullptr), 5);
}

struct SetupResult {
  int rc = 0;
  std::string message, key_text;
  bool done = false, fallback = false;
};

// Runs one key setup with the given mode, fallback block and standalone permission. Every result
// field is copied before the structure is released.
SetupResult setup(int mode, bool block_fallback = false, bool standalone_allowed = false) {
  RSecWrdtLPSKeySetupAPI *api = RSecWrdtLPSKeySetupAPIGet();
  api->KeySetupMode = mode;
  api->BlockFallback = block_fallback;
  api->Private->StandaloneAllowed = standalone_allowed;
  RSecWrdtLPSKeySetup(api);
  SetupResult s;
  s.rc = api->ProcessingInfo->ReturnCode;
  s.message = api->ProcessingInfo->Message ? api->ProcessingInfo->Message : "";
  s.key_text = api->NewKeyText ? api->NewKeyText : "";
  s.done = api->KeySetupDone;
  s.fallback = api->IsFallback;
  RSecWrdtLPSKeySetupAPIRelease(api);
  return s;
}

class KeySetup : public Store {
protected:
  // Every key-setup test runs with LPS mock setting 2 unless the test itself changes it.
  void SetUp() override {
    Store::SetUp();
    rsecwrdt_setLPSMock(2);
  }
  // Resets the fault hook, the mock setting and the record-key variable, so a failing test cannot
  // leak them into later tests.
  void TearDown() override {
    rsecwrdt_convertFaultPoint = nullptr;
    rsecwrdt_setLPSMock(1);
    unsetenv("RSEC_WRDT_RECORDKEY");
    Store::TearDown();
  }
  std::string key_file() const { return (dir_ / "WRDT_QUM.KEY").string(); }
  std::string lky_file() const { return (dir_ / "WRDT_QUM.LKY").string(); }
  void fill() {
    ASSERT_EQ(put("APP/ONE", "one").rc, 0);
    ASSERT_EQ(put("APP/TWO", "two").rc, 0);
  }
  void expect_filled() {
    EXPECT_EQ(get("APP/ONE").value, "one");
    EXPECT_EQ(get("APP/TWO").value, "two");
  }
  // The key of a setup's key text (58 digits of a compound).
  static std::string key_of(const std::string &text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2)
      bytes += (char)std::stoi(text.substr(i, 2), nullptr, 16);
    return bytes.substr(1, 24);
  }
};

TEST_F(KeySetup, OnlyForStandaloneStores) {
  // With no configuration set, the store is found only through the two environment variables.
  // Without StandaloneAllowed, the setup refuses with WRDT-8665 before creating a key file.
  ASSERT_EQ(RSecWrdtSetConfiguration(nullptr, nullptr, nullptr), 0);
  setenv("KUVSYSTEMNAME", "QUM", 1);
  setenv("RSEC_WRDT_DATAPATH", dir_.c_str(), 1);
  SetupResult s = setup(0);
  EXPECT_EQ(s.rc, RSEC_WRDT_API_MISUSE);
  EXPECT_NE(s.message.find("WRDT-8665"), std::string::npos) << s.message;
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  s = setup(0, false, true);
  EXPECT_EQ(s.rc, 0) << s.message;
}

TEST_F(KeySetup, KeepModeSetsUpANewKeyAndKeepsTheRecords) {
  fill();
  std::string old_key = key_bytes(12);
  // change_key leaves a key file that mode 0 must refuse with a mode mismatch.
  ASSERT_EQ(change_key(hex(old_key).c_str()).rc, 0);
  // A key file of the system-wide kind is not the setup's to replace.
  SetupResult s = setup(0);
  EXPECT_EQ(s.rc, RSEC_WRDT_KEY_MODE_MISMATCH);
  EXPECT_NE(s.message.find("WRDT-8831"), std::string::npos) << s.message;
  std::filesystem::remove(key_file());
  // After the key file is removed, both records are written again so that expect_filled() can read
  // them under the new key.
  ASSERT_EQ(put("APP/ONE", "one").rc, 0);
  ASSERT_EQ(put("APP/TWO", "two").rc, 0);
  s = setup(0);
  ASSERT_EQ(s.rc, 0) << s.message;
  EXPECT_TRUE(s.done);
  EXPECT_FALSE(s.fallback);
  ASSERT_EQ(s.key_text.size(), 58u);
  EXPECT_EQ(current_key(), key_of(s.key_text));
  std::string kf = read_file(key_file());
  // A standalone key file is 187 bytes, with KEK type 1 and the standalone flag set. Beside it,
  // the setup writes the LKY file and no other file.
  ASSERT_EQ(kf.size(), 187u);
  EXPECT_EQ(kf[RSECWRDT_KF_KEK_TYPE], 1);
  EXPECT_EQ(kf[RSECWRDT_KF_FLAGS] & RSECWRDT_KF_FLAG_STANDALONE, RSECWRDT_KF_FLAG_STANDALONE);
  EXPECT_TRUE(std::filesystem::exists(lky_file()));
  EXPECT_EQ(names(dir_), (std::set<std::string>{"trace", "WRDT_QUM.DAT", "WRDT_QUM.KEY", "WRDT_QUM.LKY"}));
  expect_filled();
  // The trace names neither key.
  std::string t = trace();
  EXPECT_NE(t.find("previous key: <Known>"), std::string::npos);
  EXPECT_EQ(t.find(s.key_text), std::string::npos);
  // Secure protection of a standalone store cannot be improved.
  s = setup(0);
  // A repeated mode-0 setup succeeds but reports nothing done and leaves the key file byte for
  // byte as it was.
  EXPECT_EQ(s.rc, 0) << s.message;
  EXPECT_FALSE(s.done);
  EXPECT_EQ(read_file(key_file()), kf);
}

TEST_F(KeySetup, RemovingModesStartFromAFreshKey) {
  // Each mode starts without key, LKY or data files, so the two runs do not see each other's
  // results.
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(key_file());
    std::filesystem::remove(lky_file());
    std::filesystem::remove(data_file());
    fill();
    // Even a key file of the system-wide kind goes; its key still reads the
    // records that stay.
    ASSERT_EQ(change_key(hex(key_bytes(40 + mode)).c_str()).rc, 0);
    SetupResult s = setup(mode);
    ASSERT_EQ(s.rc, 0) << s.message;
    EXPECT_TRUE(s.done);
    EXPECT_EQ(current_key(), key_of(s.key_text));
    // Mode 1 keeps the records readable under the new key. Mode 2 deletes the data file, so old
    // names are gone. Both modes must accept new writes afterwards.
    if (mode == 1) {
      expect_filled();
    } else {
      EXPECT_FALSE(std::filesystem::exists(data_file()));
      EXPECT_EQ(get("APP/ONE").rc, RSEC_WRDT_NO_RECORD);
    }
    ASSERT_EQ(put("APP/NEW", "new").rc, 0);
    EXPECT_EQ(get("APP/NEW").value, "new");
  }
}

TEST_F(KeySetup, FallbackProtectionBlockedOnRequest) {
  // Mock setting 3 makes the setup take fallback protection. When BlockFallback is set, it fails
  // instead, with WRDT-8811.
  rsecwrdt_setLPSMock(3);
  SetupResult s = setup(0, true);
  EXPECT_EQ(s.rc, RSEC_WRDT_LPS_FAILED);
  EXPECT_NE(s.message.find("WRDT-8811"), std::string::npos) << s.message;
  s = setup(0, false);
  ASSERT_EQ(s.rc, 0) << s.message;
  EXPECT_TRUE(s.fallback);
  // Fallback protection of a standalone store is as good as it gets here.
  std::string kf = read_file(key_file());
  s = setup(0, false);
  EXPECT_EQ(s.rc, 0);
  EXPECT_FALSE(s.done);
  EXPECT_TRUE(s.fallback);
  EXPECT_EQ(read_file(key_file()), kf);
}

// Makes the conversion fail only at the fault point named "backups". Every other point returns 0
// and goes on.
int fail_at_backups(const char *point) { return strcmp(point, "backups") == 0; }

TEST_F(KeySetup, AFailedConversionBringsTheOldKeyFilesBack) {
  fill();
  SetupResult first = setup(0);
  ASSERT_EQ(first.rc, 0) << first.message;
  std::string kf = read_file(key_file()), lky = read_file(lky_file());
  rsecwrdt_convertFaultPoint = fail_at_backups;
  // A mode-1 conversion that fails at the backups point must restore both key files and keep the
  // first setup's key, so the records stay readable.
  SetupResult s = setup(1);
  EXPECT_EQ(s.rc, RSEC_WRDT_FILE_ERROR);
  EXPECT_NE(s.message.find("WRDT-8934"), std::string::npos) << s.message;
  EXPECT_FALSE(s.done);
  EXPECT_EQ(read_file(key_file()), kf);
  EXPECT_EQ(read_file(lky_file()), lky);
  EXPECT_EQ(current_key(), key_of(first.key_text));
  expect_filled();
  // The conversion's data backup stops writers until it has been checked.
  EXPECT_EQ(names(dir_),
            (std::set<std::string>{"trace", "WRDT_QUM.DAT", "WRDT_QUM.DA_", "WRDT_QUM.KEY", "WRDT_QUM.LKY"}));
  rsecwrdt_convertFaultPoint = nullptr;
  // The backup is removed by hand, because the names check above showed it is left behind after
  // the failure.
  std::filesystem::remove(dir_ / "WRDT_QUM.DA_");
  // A key file kept by a setup that never finished stops the next one.
  write_file((dir_ / "WRDT_QUM.KES").string(), kf);
  s = setup(1);
  EXPECT_EQ(s.rc, RSEC_WRDT_FORMAT);
  EXPECT_NE(s.message.find("kept by an earlier key setup"), std::string::npos) << s.message;
  EXPECT_EQ(read_file(key_file()), kf);
  expect_filled();
}

TEST_F(KeySetup, ABadBuiltInKeySettingRefusesBeforeAnythingIsWritten) {
  fill();
  std::string data = read_file(data_file());
  // With an invalid RSEC_WRDT_RECORDKEY, the setup refuses with the variable named in the message.
  // No key, LKY or backup file appears, and the data file keeps its exact bytes.
  setenv("RSEC_WRDT_RECORDKEY", "0011", 1);
  SetupResult s = setup(1);
  EXPECT_EQ(s.rc, RSEC_WRDT_CONFIG_INCOMPLETE);
  EXPECT_NE(s.message.find("RSEC_WRDT_RECORDKEY"), std::string::npos) << s.message;
  EXPECT_EQ(names(dir_), (std::set<std::string>{"trace", "WRDT_QUM.DAT"}));
  EXPECT_EQ(read_file(data_file()), data);
  expect_filled();
}

TEST(KeyManagementExports, TheOperationsLeaveTheLibraryTheirHelpersDoNot) {
  // The first list must be exported by the library and the second must not be.
  kuvtest::ExpectExports({"RSecWrdtConvertAPIGet", "RSecWrdtConvert", "RSecWrdtConvertAPIRelease",
                          "RSecWrdtChangeKeyAPIGet", "RSecWrdtChangeKey", "RSecWrdtChangeKeyAPIRelease",
                          "RSecWrdtGenerateKeyAPIGet", "RSecWrdtGenerateKey", "RSecWrdtGenerateKeyAPIRelease",
                          "RSecWrdtGenerateCharKeyAPIGet", "RSecWrdtGenerateCharKey",
                          "RSecWrdtGenerateCharKeyAPIRelease", "RSecWrdtLPSKeySetupAPIGet", "RSecWrdtLPSKeySetup",
                          "RSecWrdtLPSKeySetupAPIRelease", "formalRegPwdComplexityCheck"},
                         {"rsecwrdt_loopCallbackConvert", "rsecwrdt_checkKeySettings"});
}

} // namespace
