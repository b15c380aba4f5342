// Key change and data conversion: re-enciphering, purging, the key text,
// backups and temporary files around failures, writability probes and bad
// key settings.
#include <gtest/gtest.h>

#include <ctype.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "krn/rsec/rsecwcnv.h"
#include "tests/krn/rsec/rsecwcnvtest.h"

using namespace rsecwstore;
using namespace rsecwcnvtest;
using rsecwkeytest::key_bytes;

namespace {

// Fixture over Store that adds the key-file and backup paths in dir_ and a fixed set of records
// that most tests convert and then read back.
class Convert : public Store {
protected:
  void TearDown() override {
    // The fault hook, the LPS mock and the record key variable are process-wide, so they are reset
    // here before the base teardown; otherwise a test that stops a conversion or sets a bad key
    // would affect the next one.
    rsecwrdt_convertFaultPoint = nullptr;
    rsecwrdt_setLPSMock(1);
    unsetenv("RSEC_WRDT_RECORDKEY");
    Store::TearDown();
  }
  std::string key_file() const { return (dir_ / "WRDT_QUM.KEY").string(); }
  // The ".DA_" and ".KE_" names are the backups a conversion leaves beside the originals when it
  // fails after making them.
  std::string data_backup() const { return (dir_ / "WRDT_QUM.DA_").string(); }
  std::string key_backup() const { return (dir_ / "WRDT_QUM.KE_").string(); }

  // Three live records (binary, encrypted text, plain text) and one deleted.
  void fill() {
    PutOptions text, plain;
    text.text = true;
    plain.text = plain.plain = true;
    // The length 3 is passed explicitly because the value holds a zero byte, where a plain literal
    // would end.
    ASSERT_EQ(put("APP/BIN", std::string("\x00\x01\xff", 3)).rc, 0);
    ASSERT_EQ(put("APP/TEXT", "secret text", text).rc, 0);
    ASSERT_EQ(put("APP/PLAIN", "plain text", plain).rc, 0);
    // Erasing right after the put leaves a deleted record in the data file, so every conversion
    // also meets one it must not bring back.
    ASSERT_EQ(put("APP/GONE", "x").rc, 0);
    ASSERT_EQ(erase("APP/GONE").rc, 0);
  }
  // Run after each conversion: the three live values must read back unchanged, and the erased key
  // must still be absent.
  void expect_filled() {
    EXPECT_EQ(get("APP/BIN").value, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(get("APP/TEXT").value, "secret text");
    EXPECT_EQ(get("APP/PLAIN").value, "plain text");
    EXPECT_EQ(get("APP/GONE").rc, RSEC_WRDT_NO_RECORD);
  }
};

// "AA:BB-cc dd" style: pairs separated by ":", "-" or blank, some lower case.
std::string separated(const std::string &key) {
  // Worked example: for the hex text AABBCCDD the loop yields "AA-bb CC:dd", with separators
  // cycling '-', ' ', ':' from the second pair on and every second pair lower-cased.
  std::string h = hex(key), out;
  const char seps[] = {':', '-', ' '};
  for (size_t i = 0; i < h.size(); i += 2) {
    if (i != 0)
      out += seps[(i / 2) % 3];
    std::string pair = h.substr(i, 2);
    // i % 4 == 2 selects the 2nd, 4th, 6th... pair; tolower leaves digits as they are.
    if (i % 4 == 2)
      for (char &c : pair)
        c = (char)tolower(c);
    out += pair;
  }
  return out;
}

TEST_F(Convert, ChangeKeyReEnciphersEveryRecordUnderTheNewKeyFile) {
  fill();
  std::string k1 = key_bytes(21);
  std::string text = separated(k1);
  // A ':' first appears before the fourth pair, so this confirms that the separator stripping
  // really runs on a key of this length.
  ASSERT_NE(text.find(':'), std::string::npos);
  Result r = change_key(text.c_str());
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(current_key(), k1);
  std::string kf = read_file(key_file());
  // The size, byte 11, the KEK type, the 32 zero salt bytes, the length field of 57 and the
  // explicit flag pin the key file written for a change given only a key text.
  ASSERT_EQ(kf.size(), 187u);
  EXPECT_EQ(kf[11], 2);
  EXPECT_EQ(kf[RSECWRDT_KF_KEK_TYPE], 0);
  EXPECT_EQ(kf.substr(RSECWRDT_KF_SALT, 32), std::string(32, '\0'));
  EXPECT_EQ(rsecwrec::get32((const unsigned char *)kf.data() + RSECWRDT_KF_LENGTH), 57u);
  EXPECT_EQ(kf[RSECWRDT_KF_FLAGS] & RSECWRDT_KF_FLAG_EXPLICIT, RSECWRDT_KF_FLAG_EXPLICIT);
  expect_filled();
  // The payloads no longer open with the built-in key alone.
  rsecwrec::WalkResult w = rsecwrec::walk_bytes(read_file(data_file()));
  ASSERT_EQ(w.rc, 0);
  int opened_by_builtin = 0;
  for (const rsecwrec::Walked &rec : w.records) {
    // v is zeroed each round and freed each round, whether the decode ran, failed or was skipped.
    RSecWrdtApplicationData v{};
    const unsigned char *h = (const unsigned char *)rec.header.data();
    if (h[RSECWRDT_HDR_PLAIN] == 0 &&
        rsecwrdt_getPayloadApplicationDataFromRecordData(rec.payload_length, (const unsigned char *)rec.payload.data(),
                                                         h, 0, h[RSECWRDT_HDR_BINARY], &rsecwrdtDefaultGlobalKeyFor3DES,
                                                         nullptr, nullptr, &v) == 0)
      ++opened_by_builtin;
    rsecwrdt_freeApplicationData(&v);
  }
  EXPECT_EQ(opened_by_builtin, 0);
  // After a successful change only the trace, data and key files remain: no backup or temporary
  // file is left behind.
  EXPECT_EQ(names(dir_), (std::set<std::string>{"trace", "WRDT_QUM.DAT", "WRDT_QUM.KEY"}));
  // A second change goes from the key file's key to the next.
  std::string k2 = key_bytes(99);
  // The records are now under k1 from the key file, so this change must open them with that key
  // and write them under k2; the text has no separators this time.
  ASSERT_EQ(change_key(hex(k2).c_str()).rc, 0);
  EXPECT_EQ(current_key(), k2);
  expect_filled();
}

TEST_F(Convert, ChangeKeyRefusesBadKeyTexts) {
  fill();
  // Kept to prove at the end that none of the refused texts touched the data file.
  std::string before = read_file(data_file());
  // A mistyped key is the right one but for a digit: its text must not
  // stand in the message or the trace.
  std::string right = hex(key_bytes(42));
  // right has 48 hex digits; dropping index 20 leaves 47, an odd count (WRDT-8806), and index 30
  // becomes 'G' in wrong_digit (WRDT-8837 at index 30).
  std::string dropped = right.substr(0, 20) + right.substr(21);
  std::string wrong_digit = right.substr(0, 30) + "G" + right.substr(31);
  // spaced puts a blank after 24 digits and an 'x' in place of raw character 37; the blank is not
  // counted, so the message reports index 37 of 48 characters.
  std::string spaced = right.substr(0, 24) + " " + right.substr(24, 13) + "x" + right.substr(38);
  struct Case {
    const char *text;
    int rc;
    const char *message;
  } cases[] = {
      {nullptr, RSEC_WRDT_INVALID_KEY, "WRDT-8774: Encryption key argument cannot be NULL"},
      {"AA:BB-c", RSEC_WRDT_INVALID_KEY,
       "WRDT-8806: Provided key of 5 characters (without blanks, \"-\" and \":\") does not have the required length "
       "of a multiple of 2"},
      {"AA BB-cG", RSEC_WRDT_INVALID_KEY,
       "WRDT-8837: Provided key of 6 characters (without blanks, \"-\" and \":\") has an invalid hexadecimal "
       "character at index 5"},
      {"G0", RSEC_WRDT_INVALID_KEY,
       "WRDT-8837: Provided key of 2 characters (without blanks, \"-\" and \":\") has an invalid hexadecimal "
       "character at index 0"},
      {dropped.c_str(), RSEC_WRDT_INVALID_KEY,
       "WRDT-8806: Provided key of 47 characters (without blanks, \"-\" and \":\") does not have the required "
       "length of a multiple of 2"},
      {wrong_digit.c_str(), RSEC_WRDT_INVALID_KEY,
       "WRDT-8837: Provided key of 48 characters (without blanks, \"-\" and \":\") has an invalid hexadecimal "
       "character at index 30"},
      {spaced.c_str(), RSEC_WRDT_INVALID_KEY,
       "WRDT-8837: Provided key of 48 characters (without blanks, \"-\" and \":\") has an invalid hexadecimal "
       "character at index 37"},
      // Four bytes are no key: the conversion's parser says why, without
      // quoting a byte of them.
      {"AA:BB-cc dd", -11,
       "WRDT-8871: Application of provided new encryption key failed <-- WRDT-5192: The key value has an incorrect "
       "syntax (reason: Key type is not supported (4 bytes given: a key has 24, a key compound 29 beginning with key "
       "type 1))."},
  };
  // ct_level stays 3 while the cases run and goes back to 1 after; meanwhile each failure's
  // message code is expected in the trace.
  ct_level = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    // Only the trace written by this call is checked, from this offset on.
    size_t start = trace().size();
    Result r = change_key(c.text);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.message, c.message);
    std::string t = trace().substr(start);
    // The first 9 characters are the message code, for example "WRDT-8774".
    EXPECT_NE(t.find(std::string(c.message).substr(0, 9)), std::string::npos) << t;
    // Every run of 12 hex digits from the input must be absent from both the message and the
    // trace, so no long piece of a given key leaks; inputs with fewer than 12 digits, such as
    // "G0", check nothing here.
    std::string digits;
    for (const char *ch = c.text ? c.text : ""; *ch != '\0'; ++ch)
      if (isxdigit((unsigned char)*ch))
        digits += *ch;
    for (size_t i = 0; i + 12 <= digits.size(); ++i)
      for (const std::string &where : {r.message, t})
        ASSERT_EQ(where.find(digits.substr(i, 12)), std::string::npos) << where;
  }
  ct_level = 1;
  EXPECT_EQ(read_file(data_file()), before);
  // No refused text may create a key file.
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  // A fresh API structure works once; calling again with the same one is refused with
  // RSEC_WRDT_API_MISUSE, so each change needs its own Get and Release.
  RSecWrdtChangeKeyAPI *api = RSecWrdtChangeKeyAPIGet();
  std::string k = hex(key_bytes(3));
  // EncryptionKey holds k's characters, so k must outlive the call.
  api->EncryptionKey = k.c_str();
  RSecWrdtChangeKey(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, 0);
  RSecWrdtChangeKey(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, RSEC_WRDT_API_MISUSE);
  EXPECT_STREQ(api->ProcessingInfo->Message,
               "WRDT-8756: RSecWrdtChangeKey() has been called with an API structure that was already used previously");
  RSecWrdtChangeKeyAPIRelease(api);
}

// Records under a key the conversion does not know are copied unchanged;
// the migration key opens them.
TEST_F(Convert, RecordsNoKeyOpensAreCountedAndKeptUnchanged) {
  // The record is built directly under a typed key from key_bytes(77), so no key the conversion
  // holds opens it unless it is passed as the migration key.
  RSecWrdtTypedKey foreign = rsecwkeytest::typed(key_bytes(77));
  rsecwrec::RecordSpec lost{"APP/LOST", "under a lost key"};
  lost.writer = rsecwrec::writer(1765000000, "qumadm", "host");
  std::string lost_record = rsecwrec::record(lost, foreign);
  // Each round removes the key file and writes the data file afresh, so both rounds start from the
  // same store with the lost record and APP/KNOWN.
  for (bool with_migration : {false, true}) {
    SCOPED_TRACE(with_migration);
    std::filesystem::remove(key_file());
    write_file(data_file(), lost_record);
    ASSERT_EQ(put("APP/KNOWN", "known").rc, 0);
    std::string k = key_bytes(5);
    // The migration key is the 24 raw bytes of the foreign typed key.
    std::string migration((const char *)foreign.Key, 24);
    RSecWrdtKeyValue nk{24, (const unsigned char *)k.data()};
    RSecWrdtKeyValue mk{24, (const unsigned char *)migration.data()};
    Converted c = convert([&](RSecWrdtConvertAPI *a) {
      a->NewKey = &nk;
      a->MigrationKey = with_migration ? &mk : nullptr;
    });
    ASSERT_EQ(c.rc, 0) << c.message;
    // Worked counts: without a migration key only APP/KNOWN is re-enciphered (1) and the lost
    // record is counted unconverted (1); with it, both are (2 and 0).
    EXPECT_EQ(c.encrypted, with_migration ? 2 : 1);
    EXPECT_EQ(c.unconverted, with_migration ? 0 : 1);
    EXPECT_EQ(get("APP/KNOWN").value, "known");
    Result lost_get = get("APP/LOST");
    EXPECT_EQ(lost_get.rc, with_migration ? 0 : RSEC_WRDT_WRONG_KEY) << lost_get.message;
    if (!with_migration) {
      // The bytes behind the lost record's header appear verbatim in the new file: the payload was
      // copied unchanged.
      EXPECT_NE(read_file(data_file()).find(lost_record.substr(RSECWRDT_RECORD_HEADER_LEN)), std::string::npos);
    }
  }
}

TEST_F(Convert, PurgeDropsDeletedAndInternalRecordsUpToTheirTime) {
  RSecWrdtTypedKey none = rsecwrdtDefaultGlobalKeyFor3DES;
  auto spec = [](const char *key, time_t when, bool deleted, unsigned char internal) {
    rsecwrec::RecordSpec s{key, std::string("value of ") + key};
    s.writer = rsecwrec::writer((unsigned long long)when, "qumadm", "host");
    s.deleted = deleted;
    s.internal = internal;
    return s;
  };
  const std::string records[] = {
      rsecwrec::record(spec("APP/A", 1000, true, 0), none),  rsecwrec::record(spec("APP/A", 2000, false, 0), none),
      rsecwrec::record(spec("APP/B", 3000, true, 0), none),  rsecwrec::record(spec("APP/I", 1500, false, 1), none),
      rsecwrec::record(spec("APP/C", 1200, false, 0), none),
  };
  std::string file;
  for (const std::string &r : records)
    file += r;
  struct Case {
    unsigned char purge;
    time_t up_to;
    int purged;
    size_t size;
  } cases[] = {
      {1, 0, 2, records[1].size() + records[4].size()},
      {1, 2500, 1, records[1].size() + records[2].size() + records[4].size()},
      {1, 999, 0, records[1].size() + records[2].size() + records[4].size() + records[0].size()},
      {0, 0, 0, file.size()},
  };
  // Traced: up to 0 leaves A live and C, with 2 purged; up to 2500 also keeps B (3000), with 1
  // purged; up to 999 also keeps A deleted (1000), with 0 purged. The internal record is missing
  // from every expected size while purging is on; without purging the file keeps its size.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.up_to);
    write_file(data_file(), file);
    Converted r = convert([&](RSecWrdtConvertAPI *a) {
      a->RewriteData = 1;
      a->PurgeDeleted = c.purge;
      a->PurgeUpTo = c.up_to;
    });
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.purged, c.purged);
    // Two live records are re-enciphered when purging; without purging the count is 3.
    EXPECT_EQ(r.encrypted, c.purge ? 2 : 3);
    EXPECT_EQ(read_file(data_file()).size(), c.size);
    EXPECT_EQ(get("APP/A").value, "value of APP/A");
    EXPECT_EQ(get("APP/C").value, "value of APP/C");
    // Deleted records keep their flag and get a valid seal.
    rsecwrec::WalkResult w = rsecwrec::walk_bytes(read_file(data_file()));
    ASSERT_EQ(w.rc, 0);
    for (const rsecwrec::Walked &rec : w.records)
      EXPECT_TRUE(rsecwrdt_checkSeal((const unsigned char *)rec.header.data(),
                                     (const unsigned char *)rec.payload.data(), rec.payload_length));
  }
}

TEST_F(Convert, CheckOnlyEvaluatesTheKeyInputsWithoutTheLock) {
  fill();
  // Another holder of the lock does not stop a check.
  RSecWrdtLockContext *other = fast_lock(0);
  ASSERT_EQ(rsecwrdt_lockSet(other), 0);
  std::string lock_before = read_file(lock_file());
  Converted r = convert([](RSecWrdtConvertAPI *a) {
    a->CheckOnly = 1;
    a->RegistrationPassword = "Passw0rd";
  });
  // The check still evaluates the password input and reports WRDT-2457, and the lock file stays
  // byte for byte as the holder wrote it.
  EXPECT_EQ(r.rc, RSEC_WRDT_KEY_MODE_MISMATCH);
  EXPECT_NE(r.message.find("WRDT-2457"), std::string::npos) << r.message;
  EXPECT_EQ(read_file(lock_file()), lock_before);
  RSecWrdtLockContextRelease(&other);
  r = convert([](RSecWrdtConvertAPI *a) {
    a->CheckOnly = 1;
    a->RegistrationPassword = "Passw0rd";
  });
  EXPECT_EQ(r.rc, RSEC_WRDT_KEY_MODE_MISMATCH);
  // Without another holder a check creates no lock file and leaves no file beside the data file.
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
  EXPECT_EQ(names(dir_), (std::set<std::string>{"trace", "WRDT_QUM.DAT"}));
  // Passwords beyond 7 bits are refused before the key core.
  r = convert([](RSecWrdtConvertAPI *a) { a->RegistrationPassword = "Pass\xe4"; });
  EXPECT_EQ(r.rc, RSEC_WRDT_KEY_MODE_MISMATCH);
  EXPECT_NE(r.message.find("WRDT-5203"), std::string::npos);
  // The same byte in the new password is reported with its own code, WRDT-5212, so the message
  // tells which field was refused.
  r = convert([](RSecWrdtConvertAPI *a) { a->NewRegistrationPassword = "Pass\xe4"; });
  EXPECT_NE(r.message.find("WRDT-5212"), std::string::npos);
}

std::string g_stop_at;
std::vector<std::string> g_points;
bool g_backup_seen = false;
std::string g_data_backup;
// Fault hook: it logs every point in order, notes at "backups" whether the data backup exists, and
// returns 1 only at g_stop_at, which fails the conversion there.
int stop_at(const char *point) {
  g_points.push_back(point);
  if (strcmp(point, "backups") == 0)
    g_backup_seen = std::filesystem::exists(g_data_backup);
  return g_stop_at == point ? 1 : 0;
}

TEST_F(Convert, AFailureAfterTheBackupsLeavesThemAndTheOriginals) {
  fill();
  // This first change creates a key file, so the changes below have both files to back up.
  ASSERT_EQ(change_key(hex(key_bytes(1)).c_str()).rc, 0);
  rsecwrdt_convertFaultPoint = stop_at;
  for (const char *point : {"backups", "data-written"}) {
    SCOPED_TRACE(point);
    g_stop_at = point;
    std::string data = read_file(data_file()), key = read_file(key_file());
    Result r = change_key(hex(key_bytes(2)).c_str());
    EXPECT_EQ(r.rc, RSEC_WRDT_FILE_ERROR) << r.message;
    EXPECT_EQ(read_file(data_file()), data);
    EXPECT_EQ(read_file(key_file()), key);
    EXPECT_EQ(read_file(data_backup()), data);
    EXPECT_EQ(read_file(key_backup()), key);
    EXPECT_EQ(names(dir_), (std::set<std::string>{"trace", "WRDT_QUM.DAT", "WRDT_QUM.KEY", "WRDT_QUM.DA_",
                                                  "WRDT_QUM.KE_"}));
    // While backups exist, writers are refused with WRDT-4380, another key change among them, but
    // readers go on with the originals.
    Result p = put("APP/NEW", "x");
    EXPECT_EQ(p.rc, RSEC_WRDT_FORMAT);
    EXPECT_NE(p.message.find("WRDT-4380"), std::string::npos);
    Result again = change_key(hex(key_bytes(2)).c_str());
    EXPECT_NE(again.message.find("WRDT-4380"), std::string::npos);
    // Reading goes on with the originals.
    EXPECT_EQ(get("APP/TEXT").value, "secret text");
    // With only the key backup left, the writer is refused with WRDT-4400 instead; that backup is
    // removed before the next round.
    std::filesystem::remove(data_backup());
    p = put("APP/NEW", "x");
    EXPECT_NE(p.message.find("WRDT-4400"), std::string::npos);
    std::filesystem::remove(key_backup());
  }
  // The points of a whole conversion, in order.
  g_stop_at.clear();
  g_points.clear();
  ASSERT_EQ(change_key(hex(key_bytes(2)).c_str()).rc, 0);
  // With no stop point, a full conversion passes these five points in this order.
  EXPECT_EQ(g_points, (std::vector<std::string>{"backups", "data-written", "renamed-data", "renamed-key", "renamed"}));
}

std::filesystem::path g_dir;
std::map<std::string, unsigned> g_modes;
// Hook that records, at "data-written", the permission bits of every WRDT_QUM.* file except the
// lock, then returns 0 so the conversion goes on.
int note_modes(const char *point) {
  if (strcmp(point, "data-written") == 0)
    for (const auto &e : std::filesystem::directory_iterator(g_dir)) {
      struct stat st;
      // The lock file is for all to read.
      if (e.path().filename().string().rfind("WRDT_QUM.", 0) == 0 && e.path().extension() != ".LCK" &&
          stat(e.path().c_str(), &st) == 0)
        g_modes[e.path().filename().string()] = st.st_mode & 07777;
    }
  return 0;
}

// Backups, temporary and new files are the owner's alone whatever the umask.
TEST_F(Convert, EveryFileIsCreatedForTheOwnerOnly) {
  fill();
  ASSERT_EQ(change_key(hex(key_bytes(1)).c_str()).rc, 0);
  rsecwrdt_convertFaultPoint = note_modes;
  g_dir = dir_;
  // The umasks 000 and 022 are tried; the files must get 0600 under both.
  for (mode_t mask : {000, 022}) {
    SCOPED_TRACE(mask);
    g_modes.clear();
    mode_t old = umask(mask);
    // The keys are key_bytes(2) and key_bytes(20) (022 octal is 18), distinct from each other and
    // from key_bytes(1).
    Result r = change_key(hex(key_bytes((unsigned char)(mask + 2))).c_str());
    // The old umask is restored at once so later tests create files as before.
    umask(old);
    ASSERT_EQ(r.rc, 0) << r.message;
    // Data file, key file, both backups and the new data file.
    EXPECT_EQ(g_modes.size(), 5u);
    for (const auto &[name, mode] : g_modes)
      EXPECT_EQ(mode, 0600u) << name;
    for (const char *name : {"WRDT_QUM.DAT", "WRDT_QUM.KEY"}) {
      struct stat st;
      ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
  }
}

TEST_F(Convert, WithoutDataFileOnlyTheKeyFileIsWritten) {
  rsecwrdt_convertFaultPoint = stop_at;
  g_stop_at.clear();
  g_points.clear();
  g_data_backup = data_backup();
  // Set true first so that false proves the hook looked at "backups" and found no data backup.
  g_backup_seen = true;
  ASSERT_EQ(change_key(hex(key_bytes(8)).c_str()).rc, 0);
  EXPECT_FALSE(g_backup_seen);
  // With no data file, the points for writing and renaming data are never reached.
  EXPECT_EQ(g_points, (std::vector<std::string>{"backups", "renamed-key", "renamed"}));
  EXPECT_EQ(names(dir_), (std::set<std::string>{"trace", "WRDT_QUM.KEY"}));
  EXPECT_EQ(current_key(), key_bytes(8));
  ASSERT_EQ(put("APP/AFTER", "v").rc, 0);
  EXPECT_EQ(get("APP/AFTER").value, "v");
}

TEST_F(Convert, ABadBuiltInKeySettingRefusesBeforeAnythingIsWritten) {
  fill();
  std::string data = read_file(data_file());
  // An unusable record key setting must stop the change before any backup or key file appears;
  // TearDown unsets it.
  setenv("RSEC_WRDT_RECORDKEY", "not a key", 1);
  Result r = change_key(hex(key_bytes(4)).c_str());
  EXPECT_EQ(r.rc, RSEC_WRDT_CONFIG_INCOMPLETE);
  EXPECT_NE(r.message.find("RSEC_WRDT_RECORDKEY"), std::string::npos) << r.message;
  EXPECT_EQ(names(dir_), (std::set<std::string>{"trace", "WRDT_QUM.DAT"}));
  EXPECT_EQ(read_file(data_file()), data);
  expect_filled();
}

// The LPS introduction signature falls back to a key change once the store
// is in LPS mode.
TEST_F(Convert, LpsIntroductionIsRetriedAsKeyChange) {
  // The mock is set to 2 for this test only; TearDown sets it back to 1.
  rsecwrdt_setLPSMock(2);
  fill();
  std::string k1 = key_bytes(31), k2 = key_bytes(32), k3 = key_bytes(33);
  RSecWrdtKeyValue v1{24, (const unsigned char *)k1.data()}, v2{24, (const unsigned char *)k2.data()},
      v3{24, (const unsigned char *)k3.data()};
  Converted c = convert([&](RSecWrdtConvertAPI *a) {
    a->NewKey = &v1;
    a->NewRegistrationPassword = "Passw0rd";
  });
  ASSERT_EQ(c.rc, 0) << c.message;
  // The same key and password request with the fallback flag succeeds as a key change; the message
  // carries WRDT-5813 and WRDT-5834, and k2 is in force.
  c = convert([&](RSecWrdtConvertAPI *a) {
    a->NewKey = &v2;
    a->NewRegistrationPassword = "Passw0rd";
    a->IndicatorFlags[RSECWRDT_IND_ALLOW_FALLBACK] = 1;
  });
  EXPECT_EQ(c.rc, 0) << c.message;
  EXPECT_NE(c.message.find("WRDT-5813"), std::string::npos) << c.message;
  EXPECT_NE(c.message.find("WRDT-5834"), std::string::npos) << c.message;
  EXPECT_EQ(current_key(), k2);
  // With a different password the fallback fails with WRDT-5831, and k2 stays in force.
  c = convert([&](RSecWrdtConvertAPI *a) {
    a->NewKey = &v3;
    a->NewRegistrationPassword = "Wrong0ne";
    a->IndicatorFlags[RSECWRDT_IND_ALLOW_FALLBACK] = 1;
  });
  EXPECT_EQ(c.rc, RSEC_WRDT_KEK_MISMATCH) << c.message;
  EXPECT_NE(c.message.find("WRDT-5831"), std::string::npos) << c.message;
  EXPECT_EQ(current_key(), k2);
  expect_filled();
}

// Files and directories a user cannot write are found before anything
// changes (in a child without root rights).
TEST_F(Convert, WritabilityProbesNameTheFileThatCannotBeWritten) {
  struct passwd *nobody = getpwnam("nobody");
  // Dropping to an unprivileged user needs this account; without it the test is skipped.
  if (nobody == nullptr)
    GTEST_SKIP() << "no user nobody";
  std::filesystem::path data_dir = dir_ / "data", key_dir = dir_ / "key";
  struct Case {
    const char *name;
    bool key_file_exists;
    mode_t data_mode, key_mode, key_dir_mode;
    const char *wrdt;
  } cases[] = {
      {"read-only data file", false, 0400, 0600, 0700, "WRDT-5278"},
      {"read-only key file", true, 0600, 0400, 0700, "WRDT-5315"},
      {"read-only key directory", false, 0600, 0600, 0500, "WRDT-5297"},
  };
  // 0755 on dir_ lets the child running as nobody traverse into the data and key directories.
  chmod(dir_.c_str(), 0755);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir);
    std::filesystem::remove_all(key_dir);
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(key_dir);
    // Data and key files get separate directories, so each case can block just one of them.
    ASSERT_EQ(RSecWrdtSetConfiguration("QUM", data_dir.c_str(), key_dir.c_str()), 0);
    ASSERT_EQ(put("APP/X", "x").rc, 0);
    std::string kf = (key_dir / "WRDT_QUM.KEY").string();
    if (c.key_file_exists) {
      ASSERT_EQ(change_key(hex(key_bytes(6)).c_str()).rc, 0);
    }
    std::string df = (data_dir / "WRDT_QUM.DAT").string();
    // Everything that exists is given to nobody, so only the modes set below can block writing.
    for (const std::string &p : {data_dir.string(), key_dir.string(), df, kf})
      if (std::filesystem::exists(p)) {
        ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
    chmod(df.c_str(), c.data_mode);
    if (c.key_file_exists)
      chmod(kf.c_str(), c.key_mode);
    chmod(key_dir.c_str(), c.key_dir_mode);
    std::string data_before = read_file(df);
    pid_t pid = fork();
    if (pid == 0) {
      // The group is set before the user: once the user is no longer root, setgid would fail. Exit
      // code 3 marks a failed switch.
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
        _exit(3);
      Result r = change_key(hex(key_bytes(7)).c_str());
      // Success means FILE_ERROR with the case's code and no backup in either directory: the probe
      // refused before any backup was made.
      bool ok = r.rc == RSEC_WRDT_FILE_ERROR && r.message.find(c.wrdt) != std::string::npos &&
                !std::filesystem::exists(data_dir / "WRDT_QUM.DA_") && !std::filesystem::exists(key_dir / "WRDT_QUM.KE_");
      if (!ok)
        fprintf(stderr, "rc %d: %s\n", r.rc, r.message.c_str());
      // _exit leaves the forked child without running the test framework's exit handlers.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(df), data_before);
    chmod(key_dir.c_str(), 0700);
  }
}

// At "backups" the way is flipped, so from then on the path names the other directory; returning 0
// lets the conversion go on.
int flip_after_backups(const char *point) {
  if (strcmp(point, "backups") == 0)
    flipping_way.flip();
  return 0;
}

// A directory on the way that names another one once the backups are
// made: the new files, the renames and the removal of the backups all
// happen beside the backups, and the other directory stays empty.
TEST_F(Convert, AWayChangedDuringAKeyChangeSplitsNothing) {
  namespace fs = std::filesystem;
  fs::path way = flipping_way.make(dir_);
  // Data and key both go through the flipping way, so the backups and all later steps resolve
  // through it.
  ASSERT_EQ(RSecWrdtSetConfiguration("QUM", way.c_str(), way.c_str()), 0);
  fill();
  ASSERT_EQ(change_key(hex(key_bytes(1)).c_str()).rc, 0);
  rsecwrdt_convertFaultPoint = flip_after_backups;
  Result r = change_key(hex(key_bytes(2)).c_str());
  rsecwrdt_convertFaultPoint = nullptr;
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(flipping_way.named(), flipping_way.b);
  EXPECT_EQ(names(flipping_way.a / "store"), (std::set<std::string>{"WRDT_QUM.DAT", "WRDT_QUM.KEY"}));
  // The files stay in a/store although the way now names b, and b/store stays empty.
  EXPECT_TRUE(fs::is_empty(flipping_way.b / "store"));
  fs::path a = flipping_way.a / "store";
  // The configuration is pointed at a/store directly to read the records back.
  ASSERT_EQ(RSecWrdtSetConfiguration("QUM", a.c_str(), a.c_str()), 0);
  expect_filled();
}

} // namespace
