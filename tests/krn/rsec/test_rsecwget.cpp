// Reading records: versions, listing with value hashes, the live keys, the
// store information, and what readers answer for damaged files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "rsecwrec.h"
#include "rsecwstore.h"

using namespace rsecwstore;

namespace {

struct Listing {
  int rc;
  std::string message;
  long live, deleted, deleted_up_to;
  std::vector<RSecWrdtListEntry> entries;
  std::vector<std::string> keys;
};

Listing list(bool include_deleted, const char *prefix = nullptr, time_t up_to = 0) {
  RSecWrdtListRecordsAPI *api = RSecWrdtListRecordsAPIGet();
  api->IncludeDeleted = include_deleted;
  api->RecordKeyPrefix = prefix;
  api->DeletedUpTo = up_to;
  RSecWrdtListRecords(api);
  Listing l{api->ProcessingInfo->ReturnCode, api->ProcessingInfo->Message ? api->ProcessingInfo->Message : "",
            api->LiveCount, api->DeletedCount, api->DeletedUpToCount, {}, {}};
  for (long i = 0; i < api->EntryCount; ++i) {
    l.entries.push_back(api->Entries[i]);
    l.keys.push_back(api->Entries[i].RecordKey);
  }
  RSecWrdtListRecordsAPIRelease(api);
  return l;
}

std::string hash(const RSecWrdtListEntry &e) { return std::string((const char *)e.ValueHash, sizeof e.ValueHash); }

using Read = Store;

TEST_F(Read, MissingFileIsAnEmptyStore) {
  Result g = get("K/A");
  EXPECT_EQ(g.rc, RSEC_WRDT_NO_RECORD);
  EXPECT_NE(g.message.find("WRDT-4182"), std::string::npos);
  EXPECT_NE(g.message.find("WRDT-4187: Record with key \"K/A\" not found in secure storage"), std::string::npos);
  Listing l = list(true);
  EXPECT_EQ(l.rc, 0);
  EXPECT_TRUE(l.entries.empty());
  EXPECT_EQ(get("").rc, RSEC_WRDT_NO_RECORD);
  RSecWrdtGetRecordAPI *api = RSecWrdtGetRecordAPIGet();
  RSecWrdtGetRecord(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, RSEC_WRDT_INVALID_KEY);
  EXPECT_STREQ(api->ProcessingInfo->Message, "WRDT-4529: Record key cannot be NULL");
  api->RecordKey = "K/A";
  RSecWrdtGetRecord(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, RSEC_WRDT_API_MISUSE);
  RSecWrdtGetRecordAPIRelease(api);
}

TEST_F(Read, ListingCountsVersionsAndHashesValues) {
  ASSERT_EQ(put("K/A", "same").rc, 0);
  ASSERT_EQ(put("K/B", "same").rc, 0);
  ASSERT_EQ(put("K/A", "two").rc, 0);
  ASSERT_EQ(put("K/A", "same").rc, 0);
  ASSERT_EQ(put("L/C", "x", {.text = true, .plain = true}).rc, 0);
  ASSERT_EQ(erase("L/C").rc, 0);

  Listing live = list(false);
  EXPECT_EQ(live.rc, 0) << live.message;
  EXPECT_EQ(live.keys, (std::vector<std::string>{"K/B", "K/A"}));
  EXPECT_EQ(live.live, 2);
  EXPECT_EQ(live.deleted, 3);
  for (const RSecWrdtListEntry &e : live.entries) {
    EXPECT_EQ(e.Version, 0);
    EXPECT_EQ(e.Status, 0);
  }
  Listing all = list(true);
  ASSERT_EQ(all.keys, (std::vector<std::string>{"K/A", "K/B", "K/A", "K/A", "L/C"}));
  std::vector<long> versions;
  for (const RSecWrdtListEntry &e : all.entries)
    versions.push_back(e.Version);
  EXPECT_EQ(versions, (std::vector<long>{1, 0, 2, 0, 1}));
  EXPECT_TRUE(all.entries[4].IsPlain);
  EXPECT_FALSE(all.entries[4].IsByteValue);
  // Equal key and value hash equally within a listing; another key or value
  // differs; a second listing has another salt.
  EXPECT_EQ(hash(all.entries[0]), hash(all.entries[3]));
  EXPECT_NE(hash(all.entries[0]), hash(all.entries[1]));
  EXPECT_NE(hash(all.entries[0]), hash(all.entries[2]));
  EXPECT_NE(hash(all.entries[0]), hash(list(true).entries[0]));
  EXPECT_EQ(all.deleted_up_to, 0);
  EXPECT_EQ(list(true, nullptr, time(nullptr) + 10).deleted_up_to, 3);
  EXPECT_EQ(list(true, "L/").keys, (std::vector<std::string>{"L/C"}));

  RSecWrdtListRecordKeysAPI *keys = RSecWrdtListRecordKeysAPIGet();
  RSecWrdtListRecordKeys(keys);
  EXPECT_EQ(keys->ProcessingInfo->ReturnCode, 0);
  ASSERT_EQ(keys->KeyCount, 2);
  EXPECT_STREQ(keys->Keys[0], "K/B");
  EXPECT_STREQ(keys->Keys[1], "K/A");
  RSecWrdtListRecordKeys(keys);
  EXPECT_EQ(keys->ProcessingInfo->ReturnCode, RSEC_WRDT_API_MISUSE);
  RSecWrdtListRecordKeysAPIRelease(keys);
}

TEST_F(Read, RecordUnderAnotherKeyIsStatusOneAndMinusFiveAfterOneRetry) {
  ct_level = 3;
  ASSERT_EQ(put("K/A", "mine").rc, 0);
  RSecWrdtTypedKey other{1, {}};
  memset(other.Key, 0x5a, sizeof other.Key);
  rsecwrec::RecordSpec s;
  s.key = "K/X";
  s.value = "foreign";
  std::string file = read_file(data_file());
  rsecwtest::RunProbe([&] {
    file += rsecwrec::record(s, other);
    return 0;
  });
  write_file(data_file(), file);
  Listing l = list(false);
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries[0].Status, 0);
  EXPECT_EQ(l.entries[1].Status, 1);
  EXPECT_EQ(hash(l.entries[1]), std::string(20, '\0'));
  waits.clear();
  Result g = get("K/X");
  EXPECT_EQ(g.rc, RSEC_WRDT_WRONG_KEY);
  EXPECT_NE(g.message.find("WRDT-3600"), std::string::npos) << g.message;
  EXPECT_TRUE(waits.empty());
  std::string t = trace();
  size_t attempts = 0;
  for (size_t at = 0; (at = t.find("Read attempt gave RC = -5", at)) != std::string::npos; ++at)
    ++attempts;
  EXPECT_EQ(attempts, 2u);
}

TEST_F(Read, DamagedFilesGiveRetriesThenTheirError) {
  ct_level = 3;
  ASSERT_EQ(put("K/A", "a value").rc, 0);
  ASSERT_EQ(put("K/B", "b value").rc, 0);
  std::string file = read_file(data_file());
  size_t second = file.size() / 2;

  // Cut in the payload of the second record.
  write_file(data_file(), file.substr(0, file.size() - 10));
  waits.clear();
  Result cut = get("K/B");
  EXPECT_EQ(cut.rc, RSEC_WRDT_FORMAT);
  EXPECT_EQ(waits, (std::vector<unsigned>{600, 600, 600, 600}));
  for (int i = 1; i <= 4; ++i)
    EXPECT_NE(cut.message.find("Waiting cycle number " + std::to_string(i) + " for 600ms, then retrying"),
              std::string::npos);
  EXPECT_EQ(cut.message.rfind("WRDT-3745: Premature end of file when reading", 0), 0u) << cut.message;
  // The record before the cut still reads.
  EXPECT_EQ(get("K/A").value, "a value");

  // A changed payload byte of a live record fails its seal; the same change
  // in a deleted record goes unnoticed.
  std::string changed = file;
  changed[file.size() - 1] ^= 1; // payload of the second record
  write_file(data_file(), changed);
  waits.clear();
  Result bad = get("K/B", 0, true);
  EXPECT_EQ(bad.rc, RSEC_WRDT_FORMAT);
  EXPECT_EQ(bad.message, "WRDT-3777: Checksum over data header and payload incorrect");
  write_file(data_file(), file);
  ASSERT_EQ(put("K/A", "newer").rc, 0);
  std::string with_deleted = read_file(data_file());
  with_deleted[second - 20] ^= 1; // payload of the now deleted first record, before its block's tail
  write_file(data_file(), with_deleted);
  EXPECT_EQ(get("K/A").value, "newer");
  // A listing reports the damaged deleted record without failing.
  Listing l = list(true);
  EXPECT_EQ(l.rc, 0);
  ASSERT_EQ(l.entries.size(), 3u);
  EXPECT_NE(l.entries[0].Status, 0);
  EXPECT_EQ(l.entries[2].Status, 0);
}

// The blanks that pad a key field are no part of the key: a key with
// trailing blanks is another key, for get, deletion and the prefix alike.
TEST_F(Read, TrailingBlanksMakeAnotherKey) {
  ASSERT_EQ(put("FUZZ/REC", "v").rc, 0);
  for (size_t blanks : {1, 2, 56}) {
    std::string key = "FUZZ/REC" + std::string(blanks, ' ');
    SCOPED_TRACE(blanks);
    Result g = get(key);
    EXPECT_EQ(g.rc, RSEC_WRDT_NO_RECORD);
    EXPECT_NE(g.message.find("WRDT-4218: Record with key \"" + key + "\" not found"), std::string::npos) << g.message;
    EXPECT_EQ(erase(key).rc, RSEC_WRDT_NO_RECORD);
    EXPECT_TRUE(list(false, key.c_str()).keys.empty());
  }
  EXPECT_EQ(get("FUZZ/REC").value, "v");
  EXPECT_EQ(list(false, "FUZZ/REC").keys, (std::vector<std::string>{"FUZZ/REC"}));
  EXPECT_EQ(list(false, "FUZZ/").keys, (std::vector<std::string>{"FUZZ/REC"}));
}

// Copies of file names and keys of 64 characters stay inside their
// allocations: the allocator's guard bytes hold.
TEST_F(Read, GuardBytesHoldWithFullLengthKeys) {
  rsecwrdt_activateMemoryCheck(1);
  std::string key = "A/" + std::string(62, 'B');
  ASSERT_EQ(put(key, "v").rc, 0);
  EXPECT_EQ(list(true).keys, (std::vector<std::string>{key}));
  RSecWrdtListRecordKeysAPI *keys = RSecWrdtListRecordKeysAPIGet();
  RSecWrdtListRecordKeys(keys);
  ASSERT_EQ(keys->KeyCount, 1);
  EXPECT_EQ(keys->Keys[0], key);
  RSecWrdtListRecordKeysAPIRelease(keys);
  RSecWrdtInfoAPI *info = RSecWrdtInfoAPIGet();
  RSecWrdtInfo(info);
  EXPECT_EQ(info->DataFile, data_file());
  RSecWrdtInfoAPIRelease(info);
  rsecwrdt_activateMemoryCheck(0);
  EXPECT_EQ(trace().find("has been corrupted"), std::string::npos) << trace();
}

TEST_F(Read, InfoWithoutKeyFileReportsTheDefaultKey) {
  ASSERT_EQ(put("K/A", "v").rc, 0);
  RSecWrdtInfoAPI *api = RSecWrdtInfoAPIGet();
  RSecWrdtInfo(api);
  EXPECT_EQ(api->DataFile, data_file());
  EXPECT_EQ(api->KeyFile, (dir_ / "WRDT_QUM.KEY").string());
  EXPECT_TRUE(api->IsDefaultKey);
  EXPECT_EQ(api->Private->DataFileExists, 1);
  EXPECT_EQ(api->Private->KeyFileExists, 0);
  EXPECT_EQ(api->Private->LkyFileExists, 0);
  EXPECT_EQ(api->KeyTimeStamp, 0);
  RSecWrdtInfo(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, RSEC_WRDT_API_MISUSE);
  RSecWrdtInfoAPIRelease(api);
}

} // namespace

// A get passes over records of other keys without reading them through the
// stream: in a file many times its read window, with headers cut at every
// kind of place by the window's edge and a record longer than the window,
// every key still reads its newest value, older versions stay reachable,
// and damage or a cut far behind the first window is still found.
TEST_F(Read, LargeFileReadsEveryKeyAcrossReadWindows) {
  std::string file;
  std::vector<std::string> newest;
  const int kKeys = 700;
  for (int i = 0; i < kKeys; ++i) {
    rsecwrec::RecordSpec s;
    s.key = "W/" + std::to_string(i);
    s.plain = true;
    s.value = std::string((size_t)(i * 37 % 509), (char)('a' + i % 26));
    if (i % 5 == 0) {
      rsecwrec::RecordSpec old = s;
      old.value = "old " + s.key;
      old.deleted = true;
      file += rsecwrec::record(old);
    }
    if (i == kKeys / 2)
      s.value = std::string(200000, 'L'); // longer than any read window
    file += rsecwrec::record(s);
    newest.push_back(s.value);
  }
  ASSERT_GT(file.size(), 4u * 65536);
  write_file(data_file(), file);
  for (int i = 0; i < kKeys; ++i) {
    Result g = get("W/" + std::to_string(i));
    ASSERT_EQ(g.rc, 0) << i << g.message;
    ASSERT_EQ(g.value, newest[i]) << i;
  }
  EXPECT_EQ(get("W/695", 1).value, "old W/695");
  EXPECT_EQ(get("W/" + std::to_string(kKeys)).rc, RSEC_WRDT_NO_RECORD);

  // A cut in the last record: an early key's record holds, the cut key has
  // no complete record.
  write_file(data_file(), file.substr(0, file.size() - 1));
  EXPECT_EQ(get("W/3").value, newest[3]);
  Result torn = get("W/" + std::to_string(kKeys - 1), 0, true);
  EXPECT_EQ(torn.rc, RSEC_WRDT_FORMAT);
  EXPECT_NE(torn.message.find("WRDT-3745"), std::string::npos) << torn.message;
  // A broken preamble in a record far behind the first window.
  std::string broken = file;
  size_t at = broken.rfind("RSecWrdtData");
  broken[at] = 'X';
  write_file(data_file(), broken);
  Result bad = get("W/3", 0, true);
  EXPECT_EQ(bad.rc, RSEC_WRDT_FORMAT);
  EXPECT_NE(bad.message.find("WRDT-4054"), std::string::npos) << bad.message;
}
