// Store files and directories: the missing-file policies, retries of a
// failing open, the permissions of created files and directories, the
// backup check, file removal, the directory search and creation, and the
// removal of a test store's files.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include "krn/rsec/rsecwfil.h"
#include "tests/krn/rsec/rsecwtest.h"
#include "tests/support/child.h"

using namespace rsecwtest;
namespace fs = std::filesystem;

namespace {

// Fixture over StoreTest that records each retry wait instead of pausing and configures a store
// with SID QUM whose data and key paths are both the test directory; its helpers build paths below
// dir_, write and read whole files, and return a file's permission bits.
class StoreFiles : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The hook stands in for the pause between open attempts, so a retrying open returns at once
    // and each requested delay in ms is kept for the checks.
    rsecwrdt_openRetryWait = [](unsigned ms) { waits.push_back(ms); };
    // waits is static and outlives each test, so values pushed by an earlier test would remain
    // without this.
    waits.clear();
    // Calls made inside a probe find a store configured.
    RSecWrdtSetConfiguration("QUM", dir_.c_str(), dir_.c_str());
  }
  // Removes the hook and puts umask back to 022, because several tests change the process-wide
  // umask and later tests expect the usual one.
  void TearDown() override {
    rsecwrdt_openRetryWait = nullptr;
    umask(022);
    StoreTest::TearDown();
  }

  std::string path(const std::string &rel) const { return (dir_ / rel).string(); }

  // The temporary ofstream is closed at the end of the statement, so the content is on disk when
  // write returns; an existing file is truncated first.
  static void write(const std::string &p, const std::string &content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so a private directory compares equal to 0700; a failing stat is reported with
  // the path.
  static unsigned mode_of(const std::string &p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Static so the lambda installed in SetUp can push to it without capturing the fixture.
  static inline std::vector<unsigned> waits;
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A file that does not exist is opened under each policy: trace gives rc 0 and no message, report
// gives rc 0 with WRDT-1440, and both the error policy and the unknown value 7 give
// RSEC_WRDT_FILE_ERROR with WRDT-1450.
TEST_F(StoreFiles, MissingFilePoliciesDecideBetweenTraceMessageAndError) {
  // With ct_level set to 2 the trace read at the end of the test holds the WRDT-1430 line.
  ct_level = 2;
  struct Case {
    int policy;
    int rc;
    const char *number; // in the caller's message, or nullptr
  } cases[] = {{RSECWRDT_MISSING_TRACE, 0, nullptr},
               {RSECWRDT_MISSING_REPORT, 0, "WRDT-1440"},
               {RSECWRDT_MISSING_ERROR, RSEC_WRDT_FILE_ERROR, "WRDT-1450"},
               {7, RSEC_WRDT_FILE_ERROR, "WRDT-1450"}};
  std::string missing = path("WRDT_QUM.DAT");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.policy);
    // f starts as a non-null value and open_rc as 1, so the checks show the call itself set the
    // pointer to nullptr and wrote its return code.
    FILE *f = reinterpret_cast<FILE *>(1);
    int open_rc = 1;
    Outcome out = RunProbe([&] {
      open_rc = rsecwrdt_FileOpen(missing.c_str(), "rb", c.policy, &f);
      return open_rc;
    });
    EXPECT_EQ(open_rc, c.rc);
    EXPECT_EQ(f, nullptr);
    if (c.number == nullptr) {
      EXPECT_FALSE(out.has_message) << out.message;
    } else {
      // The expected text ends with strerror(ENOENT) and the errno number, e.g. "(errno = 2)"
      // where ENOENT is 2.
      std::string want = std::string(c.number) + ": File \"" + missing + "\" cannot be opened in mode \"rb\": " +
                         strerror(ENOENT) + " (errno = " + std::to_string(ENOENT) + ")";
      EXPECT_TRUE(contains(out.message, want)) << out.message;
    }
    // An absent file fails at once under every policy, so the retry hook must not have been
    // called.
    EXPECT_TRUE(waits.empty()) << "a missing file is never retried";
  }
  // WRDT-1430 goes only to the trace, not to the caller's message, so it is looked for in trace().
  EXPECT_TRUE(contains(trace(), "WRDT-1430: File \"" + missing + "\" cannot be opened in mode \"rb\"")) << trace();
}

// Opening a directory with r+b fails with EISDIR rather than ENOENT, so the open is retried: three
// waits, each between 400 and 655 ms and each traced with its cycle number, then WRDT-1400 and
// RSEC_WRDT_FILE_ERROR.
TEST_F(StoreFiles, AnOpenFailingOtherwiseGivesUpAfterThreeWaits) {
  ct_level = 2;
  FILE *f = nullptr;
  int open_rc = 0;
  std::string sub = path("sub");
  // The directory exists, so the failure is not the absent-file case and the retry path runs.
  fs::create_directory(sub);
  Outcome out = RunProbe([&] {
    open_rc = rsecwrdt_FileOpen(sub.c_str(), "r+b", RSECWRDT_MISSING_ERROR, &f);
    return open_rc;
  });
  EXPECT_EQ(open_rc, RSEC_WRDT_FILE_ERROR);
  EXPECT_EQ(out.rc, RSEC_WRDT_FILE_ERROR);
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(contains(out.message, "WRDT-1400: File \"" + sub + "\" cannot be opened in mode \"r+b\": " +
                                        strerror(EISDIR) + " (errno = " + std::to_string(EISDIR) + ")"))
      << out.message;
  // ASSERT rather than EXPECT, so the loop below indexes only the three recorded waits.
  ASSERT_EQ(waits.size(), 3u);
  std::string tr = trace();
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], 400u);
    EXPECT_LE(waits[i], 655u);
    // Cycle numbers in the trace count from 1, so the first wait is logged as "Waiting cycle
    // number 1 for <ms> ms".
    EXPECT_TRUE(contains(tr, "Waiting cycle number " + std::to_string(i + 1) + " for " + std::to_string(waits[i]) +
                                 " ms, then retrying."))
        << tr;
  }
}

// Under four umasks, up to 0777 which would leave no bits at all, every creating mode yields a
// 0600 file with close-on-exec set; a file opened with RSECWRDT_LOCK_FILE_MODE ends 0644 instead.
TEST_F(StoreFiles, CreatedFilesAreOwnerOnlyWhateverTheUmask) {
  // Even one that takes the owner's own bits: the store must open its files
  // again.
  for (mode_t mask : {000, 022, 0277, 0777}) {
    umask(mask);
    for (const char *mode : {"wb", "w+b", "ab", "a+b"}) {
      SCOPED_TRACE(std::string(mode) + " umask " + std::to_string(mask));
      // to_string prints the umask in decimal, so mode "w+b" under 022 gives "created-wplus18" and
      // "ab" under 0277 gives "created-a191"; every mode and umask pair gets its own new file.
      std::string p = path(std::string("created-") + mode[0] + (mode[1] == '+' ? "plus" : "") + std::to_string(mask));
      FILE *f = nullptr;
      ASSERT_EQ(rsecwrdt_FileOpen(p.c_str(), mode, RSECWRDT_MISSING_ERROR, &f), 0);
      ASSERT_NE(f, nullptr);
      // Never handed to a program the process starts.
      EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
      // FileClose also resets the caller's pointer, which the next line checks.
      rsecwrdt_FileClose(p.c_str(), &f);
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(mode_of(p), 0600u);
    }
  }
  // With umask 000 nothing is masked away, so the 0644 seen below comes from the permission
  // argument, not from a default reduced by the umask.
  umask(000);
  std::string lock = path("WRDT_QUM.LCK");
  FILE *f = nullptr;
  ASSERT_EQ(rsecwrdt_FileOpenPermission(lock.c_str(), "wb", RSECWRDT_MISSING_ERROR, &f, RSECWRDT_LOCK_FILE_MODE), 0);
  rsecwrdt_FileClose(lock.c_str(), &f);
  EXPECT_EQ(mode_of(lock), 0644u);
}

// A file holding "abc" is opened in each mode: rb reads it, r+b overwrites from the start, w modes
// truncate, a modes append, just as fopen does with the same mode string.
TEST_F(StoreFiles, ModesReadWriteTruncateAndAppendAsFopenDoes) {
  struct Case {
    const char *mode;
    const char *write; // written after opening, or nullptr to read
    const char *content_after;
  } cases[] = {{"rb", nullptr, "abc"},   {"r+b", "X", "Xbc"}, {"wb", "X", "X"},
               {"w+b", "XY", "XY"},      {"ab", "X", "abcX"}, {"a+b", "X", "abcX"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    std::string p = path("modes");
    write(p, "abc");
    // 0700 differs from the 0600 given to new files, so the check after closing shows the existing
    // file kept its permission instead of being recreated.
    chmod(p.c_str(), 0700);
    FILE *f = nullptr;
    ASSERT_EQ(rsecwrdt_FileOpen(p.c_str(), c.mode, RSECWRDT_MISSING_ERROR, &f), 0);
    ASSERT_NE(f, nullptr);
    if (c.write != nullptr) {
      EXPECT_EQ(fwrite(c.write, 1, strlen(c.write), f), strlen(c.write));
    } else {
      // Four zeroed bytes leave a terminator after the three read, so EXPECT_STREQ can compare the
      // buffer as a C string.
      char buf[4] = {};
      EXPECT_EQ(fread(buf, 1, 3, f), 3u);
      EXPECT_STREQ(buf, "abc");
      // A stream opened with rb is read-only, so fwrite writes no items and returns 0.
      EXPECT_EQ(fwrite("Z", 1, 1, f), 0u) << "read-only";
    }
    rsecwrdt_FileClose(p.c_str(), &f);
    EXPECT_EQ(read(p), c.content_after);
    EXPECT_EQ(mode_of(p), 0700u) << "an existing file keeps its permission";
  }
  // Closing nothing is only traced.
  FILE *none = nullptr;
  rsecwrdt_FileClose("none", &none);
}

// A name planted where a store file goes is never written through: no
// mode creates, truncates or appends to the file it leads to.
TEST_F(StoreFiles, NoModeWritesThroughAPlantedName) {
  // target sits in its own directory, and name is the store's data file name that is made to point
  // at it.
  std::string outside = path("outside"), target = path("outside/target"), name = path("WRDT_QUM.DAT");
  fs::create_directory(outside);
  for (const char *mode : {"rb", "r+b", "wb", "w+b", "ab", "a+b"})
    for (bool hard : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (hard ? " hard link" : " symbolic link"));
      write(target, "short");
      chmod(target.c_str(), 0600);
      ASSERT_EQ(hard ? link(target.c_str(), name.c_str()) : symlink(target.c_str(), name.c_str()), 0);
      FILE *f = nullptr;
      Outcome out = RunProbe([&] { return rsecwrdt_FileOpen(name.c_str(), mode, RSECWRDT_MISSING_ERROR, &f); });
      EXPECT_EQ(out.rc, RSEC_WRDT_FILE_ERROR);
      EXPECT_EQ(f, nullptr);
      EXPECT_TRUE(contains(out.message, "File \"" + name + "\" is not used: " +
                                            (hard ? "it has 2 links" : "it is a symbolic link")))
          << out.message;
      // target still holds "short", so no mode truncated it or appended to it through the link.
      EXPECT_EQ(read(target), "short");
      fs::remove(name);
      // A link to nothing creates nothing.
      fs::remove(target);
      if (!hard) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        // Even the creating modes are refused here, and target is not created by following the
        // link.
        EXPECT_EQ(RunProbe([&] { return rsecwrdt_FileOpen(name.c_str(), mode, RSECWRDT_MISSING_ERROR, &f); }).rc,
                  RSEC_WRDT_FILE_ERROR);
        EXPECT_FALSE(fs::exists(target));
        fs::remove(name);
      }
    }
  EXPECT_TRUE(waits.empty()) << "a refused file is never retried";
}

// A regular file is removed with rc 0, an absent name also gives rc 0 with no message, and a
// non-empty directory gives RSEC_WRDT_FORMAT with the same ENOTEMPTY message whether report is 1
// or 0.
TEST_F(StoreFiles, RemovalOfPresentMissingAndStuckFiles) {
  std::string present = path("present");
  write(present, "x");
  std::string stuck = path("stuck");
  // stuck holds a subdirectory, so removing it fails with ENOTEMPTY and both levels stay in place.
  fs::create_directories(stuck + "/inner");
  struct Case {
    std::string name;
    unsigned char report;
    int rc;
  } cases[] = {{present, 1, 0}, {path("missing"), 1, 0}, {stuck, 1, RSEC_WRDT_FORMAT}, {stuck, 0, RSEC_WRDT_FORMAT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 1;
    Outcome out = RunProbe([&] {
      rc = rsecwrdtRemoveFile(c.name.c_str(), c.report);
      // The probe returns 0, so the removal's own return code is carried out through the captured
      // rc.
      return 0;
    });
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      EXPECT_FALSE(out.has_message);
    } else {
      EXPECT_EQ(out.message, "Removal of file \"" + stuck + "\" failed (\"" + strerror(ENOTEMPTY) +
                                 "\", errno = " + std::to_string(ENOTEMPTY) + ")");
    }
  }
  EXPECT_FALSE(fs::exists(present));
  EXPECT_TRUE(fs::exists(stuck + "/inner"));
}

// The check passes while no backup file exists, reports WRDT-4400 for a key backup alone, reports
// only WRDT-4380 once a data backup exists too, and never removes either backup.
TEST_F(StoreFiles, ABackupFileStopsWritersUntilRemoved) {
  RSecWrdtExplicitConfiguration ex = {"QUM", dir_.c_str(), dir_.c_str()};
  // The explicit configuration handed to RunProbe names the store QUM in the test directory, the
  // same directory where the backup files are written.
  auto check = [&] { return RunProbe([] { return rsecwrdt_checkForExistingBackupFiles(); }, &ex); };
  Outcome none = check();
  EXPECT_EQ(none.rc, 0);
  EXPECT_FALSE(none.has_message);

  std::string data = path("WRDT_QUM.DAT"), data_backup = path("WRDT_QUM.DA_");
  std::string key = path("WRDT_QUM.KEY"), key_backup = path("WRDT_QUM.KE_");
  write(key_backup, "k");
  chmod(key_backup.c_str(), 0600);
  Outcome key_only = check();
  EXPECT_EQ(key_only.rc, RSEC_WRDT_FORMAT);
  EXPECT_TRUE(contains(key_only.message, "WRDT-4400: The key file backup at location \"" + key_backup + "\" exists."))
      << key_only.message;
  EXPECT_TRUE(contains(key_only.message, "restore the backup by renaming it to \"" + key + "\""));

  write(data_backup, "d");
  chmod(data_backup.c_str(), 0600);
  // With both backups present only the data backup is reported, so WRDT-4400 no longer appears in
  // the message.
  Outcome both = check();
  EXPECT_EQ(both.rc, RSEC_WRDT_FORMAT);
  EXPECT_TRUE(contains(both.message, "WRDT-4380: The data file backup at location \"" + data_backup + "\" exists."))
      << both.message;
  EXPECT_TRUE(contains(both.message, "renaming it to \"" + data + "\""));
  EXPECT_FALSE(contains(both.message, "WRDT-4400"));
  EXPECT_TRUE(fs::exists(data_backup) && fs::exists(key_backup)) << "backups are never removed by the check";

  // Without a configuration the check gives the configuration's code.
  RSecWrdtSetConfiguration("QUM", nullptr, nullptr);
  EXPECT_EQ(RunProbe([] { return rsecwrdt_checkForExistingBackupFiles(); }).rc, RSEC_WRDT_CONFIG_INCOMPLETE);
}

// The deepest existing directory of a requested one, or where the search stops.
TEST_F(StoreFiles, SearchForTheDeepestExistingDirectory) {
  // Below x, "rsecwrdt" is a regular file; below y the whole chain up to rsecwrdt is made of
  // directories.
  fs::create_directories(dir_ / "x/security");
  write(path("x/security/rsecwrdt"), "a file");
  fs::create_directories(dir_ / "y/security/rsecwrdt");
  // Allowed names from the deepest level up: the last component must be data, its parent rsecwrdt,
  // then security; nullptr ends the list.
  const char *const data_components[] = {"data", "rsecwrdt", "security", nullptr};
  const std::string x = path("x"), y = path("y");
  struct Case {
    std::string dir;
    int max_trims;
    int rc;
    int trims;
    std::string left;    // the buffer afterwards
    std::string message; // expected message, "" for none
  } cases[] = {
      {y + "/security/rsecwrdt/data", 2, 0, 1, y + "/security/rsecwrdt", ""},
      {y + "/security/rsecwrdt", 2, 0, 0, y + "/security/rsecwrdt", ""},
      {path("z") + "/security/rsecwrdt/data", 2, RSEC_WRDT_DIRECTORY, 2, path("z") + "/security",
       "WRDT-6263: Create path \"" + path("z") + "/security/rsecwrdt/data\": Even after 2 trims, the remaining path \"" +
           path("z") + "/security\" still does not exist"},
      {y + "/security/rsecwrdt/other", 2, RSEC_WRDT_DIRECTORY, 0, y + "/security/rsecwrdt/other",
       "WRDT-6295: Create path \"" + y + "/security/rsecwrdt/other\": Path component \"other\" is not allowed at "
                                         "creation level 1 (expected \"data\")"},
      {y + "/security/other/data", 2, RSEC_WRDT_DIRECTORY, 1, y + "/security/other",
       "WRDT-6331: Create path \"" + y + "/security/other/data\": \"data\" requires \"rsecwrdt\" to be the parent"},
      {x + "/security/rsecwrdt", 2, RSEC_WRDT_DIRECTORY, 0, x + "/security/rsecwrdt",
       "WRDT-6243: Create path \"" + x + "/security/rsecwrdt\": Existing subpath \"" + x +
           "/security/rsecwrdt\" is a file, no directory"},
      {"data", 2, RSEC_WRDT_DIRECTORY, 0, "data",
       "WRDT-6274: Create path \"data\": No more path separator (/) found in \"data\" during starting point search "
       "for directory creation"},
      {x + "/security/rsecwrdt/data/x", 2, RSEC_WRDT_DIRECTORY, 0, x + "/security/rsecwrdt/data/x",
       "statU(" + x + "/security/rsecwrdt/data/x) == " + std::to_string(ENOTDIR) + " (" + strerror(ENOTDIR) + ")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir);
    // rsecwrdt_findExistingPath shortens the path in place, so it gets a writable copy with a
    // terminator and the remaining text is compared afterwards.
    std::vector<char> buf(c.dir.begin(), c.dir.end());
    buf.push_back('\0');
    // trims and rc start at values no case expects, so each check shows the call set them.
    int trims = -1, rc = 1;
    Outcome out = RunProbe([&] {
      rc = rsecwrdt_findExistingPath(buf.data(), data_components, c.max_trims, &trims);
      return rc;
    });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(trims, c.trims);
    EXPECT_EQ(std::string(buf.data()), c.left);
    EXPECT_EQ(out.message, c.message);
  }
}

// Results of one RSecWrdtCreateDirectories call, copied into std::string so they remain after the
// API structure is released.
struct Created {
  Outcome out;
  bool data_created = false, key_created = false;
  std::string data_path, key_path;
};

// Fills the private fields of a fresh API structure, runs the creation once, copies rc, message
// and paths, then calls again on the same structure to show it is refused with
// RSEC_WRDT_API_MISUSE and WRDT-6538 before releasing it.
Created create_directories(const RSecWrdtExplicitConfiguration *ex, bool no_user_check) {
  RSecWrdtCreateDirectoriesAPI *api = RSecWrdtCreateDirectoriesAPIGet();
  EXPECT_NE(api, nullptr);
  // Only the pointer is stored, so ex must stay alive until the creation call has returned.
  api->Private->ExplicitConfiguration = ex;
  // A set NoUserCheck skips the effective-user check whose refusal, WRDT-6622, is the first case
  // of DirectoryCreationRefusals.
  api->Private->NoUserCheck = no_user_check ? 1 : 0;
  RSecWrdtCreateDirectories(api);
  Created c;
  c.out = {api->ProcessingInfo->ReturnCode, api->ProcessingInfo->Message != nullptr,
           api->ProcessingInfo->Message ? api->ProcessingInfo->Message : ""};
  c.data_created = api->DataDirectoryCreated;
  c.key_created = api->KeyDirectoryCreated;
  c.data_path = api->DataPath ? api->DataPath : "";
  c.key_path = api->KeyPath ? api->KeyPath : "";
  // A second call on the same structure is refused.
  RSecWrdtCreateDirectories(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, RSEC_WRDT_API_MISUSE);
  EXPECT_STREQ(api->ProcessingInfo->Message, "WRDT-6538: RSecWrdtCreateDirectories() has been called with an API "
                                             "structure that was already used previously");
  RSecWrdtCreateDirectoriesAPIRelease(api);
  return c;
}

// base/security exists before each call; rsecwrdt, data and key are made by the call and each ends
// 0700 under umasks 022, 077 and 000.
TEST_F(StoreFiles, CreatesMissingDataAndKeyLevelsOwnerOnly) {
  for (mode_t mask : {022, 077, 000}) {
    SCOPED_TRACE(mask);
    // The existing part made private; only the new levels see the umask.
    fs::path base = dir_ / ("m" + std::to_string(mask));
    fs::create_directories(base / "security");
    umask(mask);
    std::string data = (base / "security/rsecwrdt/data").string(), key = (base / "security/rsecwrdt/key").string();
    RSecWrdtExplicitConfiguration ex = {"QUM", data.c_str(), key.c_str()};
    Created c = create_directories(&ex, true);
    EXPECT_EQ(c.out.rc, 0) << c.out.message;
    EXPECT_TRUE(c.data_created);
    EXPECT_TRUE(c.key_created);
    EXPECT_EQ(c.data_path, data);
    EXPECT_EQ(c.key_path, key);
    for (const std::string &p : {(base / "security/rsecwrdt").string(), data, key})
      EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  umask(022);
  // Everything present: nothing to do.
  std::string data = path("m18/security/rsecwrdt/data"), key = path("m18/security/rsecwrdt/key");
  RSecWrdtExplicitConfiguration ex = {"QUM", data.c_str(), key.c_str()};
  Created again = create_directories(&ex, true);
  EXPECT_EQ(again.out.rc, 0);
  EXPECT_FALSE(again.data_created || again.key_created);
}

// Each case is refused with RSEC_WRDT_DIRECTORY before anything exists below x/security, so
// rsecwrdt must still be absent afterwards.
TEST_F(StoreFiles, DirectoryCreationRefusals) {
  fs::create_directories(dir_ / "x/security");
  std::string base = path("x/security");
  struct Case {
    const char *what;
    std::string data, key;
    bool no_user_check;
    int rc;
    std::string message_part;
  } cases[] = {
      {"the effective user is not the system's administrator", base + "/rsecwrdt/data", base + "/rsecwrdt/key", false,
       RSEC_WRDT_DIRECTORY,
       "WRDT-6622: Directory creation is not possible because the effective user is \"root\" which does not match "
       "the expected operating system user \"qumadm\" for a system with SID QUM"},
      {"a data directory that is also the key directory", base + "/rsecwrdt/data", base + "/rsecwrdt/data", true,
       RSEC_WRDT_DIRECTORY, "Path component \"data\" is not allowed at creation level 1 (expected \"key\")"},
      {"a last component other than data", base + "/rsecwrdt/other", base + "/rsecwrdt/key", true,
       RSEC_WRDT_DIRECTORY, "WRDT-6295"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The first case's text names "root" as the effective user, so it is checked only when the
    // tests run as root.
    if (c.message_part.find("\"root\"") != std::string::npos && geteuid() != 0)
      continue; // the message names the user running the tests
    RSecWrdtExplicitConfiguration ex = {"QUM", c.data.c_str(), c.key.c_str()};
    Created r = create_directories(&ex, c.no_user_check);
    EXPECT_EQ(r.out.rc, c.rc);
    EXPECT_TRUE(contains(r.out.message, c.message_part)) << r.out.message;
    EXPECT_FALSE(r.data_created || r.key_created);
    EXPECT_FALSE(fs::exists(base + "/rsecwrdt")) << "nothing created";
  }
}

TEST_F(StoreFiles, OnlyTheMissingSideIsCreated) {
  struct Case {
    const char *present; // below the test directory
    bool data_created, key_created;
  } cases[] = {{"a/security/rsecwrdt/key", true, false}, {"b/security/rsecwrdt/data", false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.present);
    fs::create_directories(dir_ / c.present);
    // The base is built from the first letter of present, e.g. "a/security/rsecwrdt", so data and
    // key sit beside the directory created for that case.
    std::string base = path(std::string(1, c.present[0]) + "/security/rsecwrdt");
    std::string data = base + "/data", key = base + "/key";
    RSecWrdtExplicitConfiguration ex = {"QUM", data.c_str(), key.c_str()};
    Created r = create_directories(&ex, true);
    EXPECT_EQ(r.out.rc, 0) << r.out.message;
    EXPECT_EQ(r.data_created, c.data_created);
    EXPECT_EQ(r.key_created, c.key_created);
    EXPECT_TRUE(fs::is_directory(data) && fs::is_directory(key));
  }
}

// User and group id used as the second user; the expected messages spell it as 65534.
constexpr uid_t kOtherUser = 65534;

// The part of the store's path that exists decides where the new levels go:
// one another user owns, links or may write into is refused with the reason
// and nothing is made; a private, sticky, own-linked or relative way works.
TEST_F(StoreFiles, CreationOnlyOnAWayNoOtherUserControls) {
  // Making directories and links owned by another user needs root.
  ASSERT_EQ(geteuid(), 0u) << "the ways need a second user";
  const std::string d = dir_.string();
  for (const char *p : {"a", "b", "c", "s", "l", "r"})
    make_dir(dir_ / p, 0755, 0);
  make_dir(dir_ / "a/security", 0755, kOtherUser);
  make_dir(dir_ / "roots", 0700, 0);
  // The b case's security is a link owned by the other user and pointing at roots, a private
  // directory of root.
  make_link(dir_ / "roots", dir_ / "b/security", kOtherUser);
  make_dir(dir_ / "c/security", 0775, 0);
  make_dir(dir_ / "theirs", 0755, kOtherUser);
  make_dir(dir_ / "theirs/security", 0755, 0);
  make_dir(dir_ / "s/security", 01777, 0);
  make_dir(dir_ / "mine", 0700, 0);
  make_link(dir_ / "mine", dir_ / "l/security", 0);
  make_dir(dir_ / "r/security", 0700, 0);
  struct Case {
    const char *what;
    std::string security; // the existing directory the levels go in
    std::string reason;   // empty: created
  } cases[] = {
      {"a directory of the other user", d + "/a/security",
       "the directory \"" + d + "/a/security\" on its path belongs to user id 65534, neither to the effective user 0 "
       "nor to root"},
      {"the other user's link to a directory of root", d + "/b/security",
       "the symbolic link \"" + d + "/b/security\" on its path belongs to user id 65534"},
      {"a directory the group may write", d + "/c/security",
       "the directory \"" + d + "/c/security\" on its path is writable by group or others (mode 0775)"},
      {"a directory of the other user further up", d + "/theirs/security",
       "the directory \"" + d + "/theirs\" on its path belongs to user id 65534"},
      {"a sticky directory shared with others", d + "/s/security", ""},
      {"root's own link to a private directory", d + "/l/security", ""},
      {"a relative name over the working directory", "r/../r/security", ""},
  };
  // The relative case is resolved from the working directory, so the process moves into dir_ and
  // returns to the saved one at the end.
  char *saved_cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = c.security + "/rsecwrdt/data", key = c.security + "/rsecwrdt/key";
    RSecWrdtExplicitConfiguration ex = {"QUM", data.c_str(), key.c_str()};
    Created r = create_directories(&ex, true);
    if (c.reason.empty()) {
      EXPECT_EQ(r.out.rc, 0) << r.out.message;
      EXPECT_TRUE(r.data_created && r.key_created);
      for (const std::string &p : {c.security + "/rsecwrdt", data, key})
        EXPECT_EQ(mode_of(p), 0700u) << p;
      // The store then takes the directory for its files.
      std::string file = data + "/WRDT_QUM.DAT";
      FILE *f = nullptr;
      Outcome open = RunProbe([&] { return rsecwrdt_FileOpen(file.c_str(), "wb", RSECWRDT_MISSING_ERROR, &f); });
      EXPECT_EQ(open.rc, 0) << open.message;
      if (f != nullptr)
        rsecwrdt_FileClose(file.c_str(), &f);
      // The levels are removed, so a later case sees its own security directory as it was set up.
      fs::remove_all(c.security + "/rsecwrdt");
      continue;
    }
    EXPECT_EQ(r.out.rc, RSEC_WRDT_DIRECTORY);
    EXPECT_TRUE(contains(r.out.message, "\" is not created: " + c.reason)) << r.out.message;
    EXPECT_FALSE(r.data_created || r.key_created);
    EXPECT_FALSE(fs::exists(c.security + "/rsecwrdt")) << "nothing made";
  }
  EXPECT_EQ(chdir(saved_cwd), 0);
  free(saved_cwd);
  // Nothing was made in roots, though the b case's path led there through the other user's link.
  EXPECT_TRUE(fs::is_empty(dir_ / "roots"));
}

// The other user owns the directory the new levels go in and, watching it,
// swaps each level the moment it is made for a link to a file of root.
// Both run on one processor, where that race is won most often. No file of
// root may change and nothing may be made in that directory.
TEST_F(StoreFiles, CreationGivesAnotherUserNothingToRedirect) {
  ASSERT_EQ(geteuid(), 0u) << "the attack needs a second user";
  // The swapper stops after 2 * kCalls swaps, one prepared file per swap.
  constexpr int kCalls = 100;
  // The other user must be able to pass through dir_ to reach the watched directory.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  make_dir(dir_ / "x", 0755, 0);
  make_dir(dir_ / "x/security", 0755, 0);
  // The rsecwrdt level belongs to the other user, which lets that user rename entries in it and
  // make new ones.
  make_dir(dir_ / "x/security/rsecwrdt", 0755, kOtherUser);
  make_dir(dir_ / "victims", 0755, 0);
  const std::string watched = (dir_ / "x/security/rsecwrdt").string();
  // Names made before the fork: the attacker only makes system calls.
  std::vector<std::string> victims, gone;
  for (int i = 0; i < 2 * kCalls; ++i) {
    victims.push_back((dir_ / "victims" / ("v" + std::to_string(i))).string());
    gone.push_back("gone" + std::to_string(i));
    write(victims.back(), "root's");
    ASSERT_EQ(chmod(victims.back().c_str(), 0644), 0);
  }
  // Both processes are pinned to the current processor; the child inherits the affinity across
  // fork, and the saved set is restored afterwards.
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // The parent waits on this pipe until the child's watch is in place, so no creation happens
  // before it is watching.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    // Never outlives the test, and swaps at most once per victim.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The alarm ends the child after 120 seconds if the parent never kills it.
    alarm(120);
    close(ready[0]);
    // Groups and group id are changed before the user id, because after setuid to a user who is
    // not root they can no longer be changed.
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
      _exit(2);
    int in = inotify_init1(IN_CLOEXEC);
    // An O_PATH handle to the watched directory lets renameat and symlinkat work on names relative
    // to it.
    int dir = open(watched.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (in < 0 || dir < 0 || inotify_add_watch(in, watched.c_str(), IN_CREATE) < 0)
      _exit(3);
    if (::write(ready[1], "r", 1) != 1)
      _exit(4);
    alignas(struct inotify_event) char buf[4096];
    for (size_t swaps = 0; swaps < victims.size();) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0)
        _exit(5);
      for (char *p = buf; p < buf + n;) {
        const auto *ev = reinterpret_cast<const struct inotify_event *>(p);
        // Each inotify record is a header followed by ev->len bytes of name, so the next record
        // starts that far on.
        p += sizeof *ev + ev->len;
        // Only the directories root makes: the link made here is no reason.
        if ((ev->mask & IN_ISDIR) == 0 || ev->len == 0 || strcmp(ev->name, "data") != 0 || swaps >= victims.size())
          continue;
        // The new data directory is renamed away, and a symbolic link to one of root's files takes
        // its name.
        if (renameat(dir, "data", dir, gone[swaps].c_str()) == 0)
          symlinkat(victims[swaps].c_str(), dir, "data");
        // A swap counts even when the rename fails, so each prepared file is used at most once.
        ++swaps;
      }
    }
    _exit(0);
  }
  close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the attacker did not start";
  close(ready[0]);
  std::string data = watched + "/data", key = watched + "/key";
  RSecWrdtExplicitConfiguration ex = {"QUM", data.c_str(), key.c_str()};
  int created = 0;
  for (int i = 0; i < kCalls; ++i) {
    Created c = create_directories(&ex, true);
    // Any call not refused with "is not created" counts as one that made levels in the other
    // user's directory.
    if (c.out.rc != RSEC_WRDT_DIRECTORY || !contains(c.out.message, "\" is not created: "))
      ++created;
    // The watched directory is emptied after each call, so the next call starts from the same
    // state.
    for (const auto &e : fs::directory_iterator(watched))
      fs::remove_all(e.path());
  }
  // The child is killed and reaped before the files are checked, so no swap happens during the
  // check.
  kill(attacker, SIGKILL);
  waitpid(attacker, nullptr, 0);
  sched_setaffinity(0, sizeof saved, &saved);
  std::vector<std::string> changed;
  for (const std::string &v : victims)
    if (mode_of(v) != 0644u)
      changed.push_back(v);
  EXPECT_TRUE(changed.empty()) << changed.size() << " files of root changed their mode, the first " << changed[0];
  // Every call must have been refused, so none of them made a level in the other user's directory.
  EXPECT_EQ(created, 0) << "calls that made levels in the other user's directory";
}

// Two processes of one user that create the same store at the same moment:
// each takes what the other made as existing, and both succeed. The two are
// released together by closing the pipe they wait on.
TEST_F(StoreFiles, TwoProcessesCreatingOneStoreAtOnceBothSucceed) {
  // Each round uses its own directory, so every round races on a store that does not exist yet.
  constexpr int kRounds = 200;
  kuvtest::ChildResult r = kuvtest::RunInChild(
      [&] {
        int failed = 0;
        for (int round = 0; round < kRounds; ++round) {
          fs::path security = dir_ / std::to_string(round) / "security";
          fs::create_directories(security);
          std::string data = (security / "rsecwrdt/data").string(), key = (security / "rsecwrdt/key").string();
          RSecWrdtExplicitConfiguration ex = {"QUM", data.c_str(), key.c_str()};
          // ready tells the parent both racers have started; go releases them when its last write
          // end is closed.
          int ready[2], go[2];
          if (pipe(ready) != 0 || pipe(go) != 0)
            return 2;
          pid_t racers[2];
          for (pid_t &racer : racers) {
            racer = fork();
            if (racer == 0) {
              close(ready[0]);
              // Each racer closes its copy of go's write end, otherwise its read would never see
              // end of file.
              close(go[1]);
              char c;
              // read returns 0 only at end of file, so each racer blocks until the parent closes
              // go[1].
              if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 0)
                _exit(3);
              Created made = create_directories(&ex, true);
              if (made.out.rc != 0)
                printf("round %d: %d %s\n", round, made.out.rc, made.out.message.c_str());
              _exit(made.out.rc == 0 ? 0 : 1);
            }
          }
          close(ready[1]);
          close(go[0]);
          char both[2];
          // One byte arrives from each racer, so both are blocked on go before the parent releases
          // them.
          for (size_t got = 0; got < sizeof both;) {
            ssize_t n = ::read(ready[0], both + got, sizeof both - got);
            if (n <= 0)
              return 4;
            got += (size_t)n;
          }
          // Closing the last write end gives both blocked readers end of file at the same moment.
          close(go[1]);
          close(ready[0]);
          bool ok = true;
          for (pid_t racer : racers) {
            int status = 0;
            // waitpid comes first in the expression, so both racers are reaped even after the
            // first one failed.
            ok = waitpid(racer, &status, 0) == racer && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
          }
          for (const std::string &p : {(security / "rsecwrdt").string(), data, key}) {
            struct stat st;
            // Besides both calls succeeding, each level must be a 0700 directory owned by the
            // effective user.
            if (stat(p.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700 || st.st_uid != geteuid()) {
              printf("round %d: %s is not a private directory of the user\n", round, p.c_str());
              ok = false;
            }
          }
          failed += ok ? 0 : 1;
        }
        printf("%d of %d rounds failed\n", failed, kRounds);
        return failed == 0 ? 0 : 1;
      },
      120);
  EXPECT_EQ(r.code, 0) << kuvtest::OutputOrSignal(r);
}

// A level made between the search for the existing part and its creation
// (by another process) is taken as it is when the store could use it: it is
// not changed. One of another user, open to the group or a link is refused
// and nothing is made in it.
TEST_F(StoreFiles, ALevelMadeMeanwhileIsTakenOnlyWhenItPassesTheRules) {
  ASSERT_EQ(geteuid(), 0u) << "the levels need a second user";
  const char *const data_components[] = {"data", "rsecwrdt", "security", nullptr};
  // Numbers the rounds: level(n) is dir_/n/security/rsecwrdt, the level a case makes before the
  // call.
  auto level = [&](int n) { return dir_ / std::to_string(n) / "security/rsecwrdt"; };
  auto refused = [&](int n, const std::string &why) {
    return "Directory \"" + level(n).string() + "\" is not created: " + why;
  };
  struct Case {
    const char *what;
    std::function<void(const fs::path &level)> make;
    std::string message; // "" when taken
  } cases[] = {
      {"the user's own directory", [](const fs::path &l) { make_dir(l, 0750, 0); }, ""},
      {"a directory of the other user", [](const fs::path &l) { make_dir(l, 0700, kOtherUser); },
       refused(1, "its directory \"" + level(1).string() +
                      "\" belongs to user id 65534, neither to the effective user 0 nor to root")},
      {"a directory the group may write", [](const fs::path &l) { make_dir(l, 0770, 0); },
       refused(2, "its directory \"" + level(2).string() + "\" is writable by group or others (mode 0770)")},
      {"the user's link to a private directory",
       [](const fs::path &l) {
         make_dir(l.parent_path() / "target", 0700, 0);
         make_link(l.parent_path() / "target", l, 0);
       },
       refused(3, "\"" + level(3).string() + "\" is a symbolic link")},
      {"a file", [](const fs::path &l) { std::ofstream(l) << "x"; },
       "_mkdirU(" + level(4).string() + ") == " + std::to_string(ENOTDIR) + " (" + strerror(ENOTDIR) + ")"},
  };
  // n is also the round's directory number, so level(n) matches the refused(n, ...) text in the
  // table.
  for (int n = 0; n < (int)(sizeof cases / sizeof cases[0]); ++n) {
    const Case &c = cases[n];
    SCOPED_TRACE(c.what);
    fs::path security = level(n).parent_path();
    fs::create_directories(security);
    c.make(level(n));
    struct stat before, after;
    // lstat describes the level itself, so a link is compared as the link, not as its target.
    ASSERT_EQ(lstat(level(n).c_str(), &before), 0);
    Outcome out = RunProbe([&] { return rsecwrdt_createPath(security.c_str(), data_components, 2, 1, "QUM"); });
    ASSERT_EQ(lstat(level(n).c_str(), &after), 0);
    // The level's mode and owner are unchanged afterwards, e.g. the user's own 0750 directory
    // stays 0750.
    EXPECT_EQ(after.st_mode, before.st_mode) << "a level made meanwhile is not changed";
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (c.message.empty()) {
      EXPECT_EQ(out.rc, 0) << out.message;
      // A level that passes is used as it is, and only the data directory made inside it is 0700.
      EXPECT_EQ(mode_of((level(n) / "data").string()), 0700u);
      continue;
    }
    EXPECT_EQ(out.rc, RSEC_WRDT_DIRECTORY);
    EXPECT_TRUE(contains(out.message, c.message)) << out.message;
    // The link case's target lies beside the level, and no data directory may appear in it.
    EXPECT_FALSE(fs::exists(security / "target/data")) << "nothing made through the link";
    EXPECT_FALSE(S_ISDIR(after.st_mode) && fs::exists(level(n) / "data")) << "nothing made in the level";
  }
}

// A user whose umask takes the owner's own bits still gets levels it can use:
// every new level ends 0700. The user is not root, whom no mode stops.
TEST_F(StoreFiles, NewLevelsArePrivateWhateverTheUmaskOfAUserWhoIsNotRoot) {
  ASSERT_EQ(geteuid(), 0u) << "the test needs to become another user";
  // The other user, who owns base and its security directory, must be able to pass through dir_.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (mode_t mask : {0777, 0400}) {
    SCOPED_TRACE(mask);
    fs::path base = dir_ / ("u" + std::to_string(mask));
    make_dir(base, 0700, kOtherUser);
    make_dir(base / "security", 0700, kOtherUser);
    std::string data = (base / "security/rsecwrdt/data").string(), key = (base / "security/rsecwrdt/key").string();
    RSecWrdtExplicitConfiguration ex = {"QUM", data.c_str(), key.c_str()};
    kuvtest::ChildResult r = kuvtest::RunInChild(
        [&] {
          if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
            return 2;
          // 0777 and 0400 both remove the owner's read bit, and 0777 removes all bits.
          umask(mask);
          Created c = create_directories(&ex, true);
          printf("%d %s\n", c.out.rc, c.out.message.c_str());
          return c.out.rc == 0 && c.data_created && c.key_created ? 0 : 1;
        },
        30);
    EXPECT_EQ(r.code, 0) << kuvtest::OutputOrSignal(r);
    for (const std::string &p : {(base / "security/rsecwrdt").string(), data, key}) {
      struct stat st = {};
      EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
      // Each level ends 0700 and is owned by the other user, whatever umask the child had.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
      EXPECT_EQ(st.st_uid, kOtherUser) << p;
    }
  }
}

// A call that fails after it made a level takes the level back. Here the
// level is made under another file system user than the effective one, so
// it is not the effective user's and the call fails (in a sticky directory
// both may write).
TEST_F(StoreFiles, AFailedCreationLeavesNothingMadeBehind) {
  ASSERT_EQ(geteuid(), 0u) << "the test needs a second user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  make_dir(dir_ / "f", 0755, 0);
  // Sticky and writable by all, so a process with another file system user can create the level
  // here.
  make_dir(dir_ / "f/security", 01777, 0);
  std::string level = path("f/security/rsecwrdt");
  std::string data = level + "/data", key = level + "/key";
  RSecWrdtExplicitConfiguration ex = {"QUM", data.c_str(), key.c_str()};
  kuvtest::ChildResult r = kuvtest::RunInChild(
      [&] {
        // setfsuid returns the previous value; called with -1, which it does not accept, it only
        // reports the current one, so the next line confirms the switch took effect.
        setfsuid(kOtherUser);
        if ((uid_t)setfsuid((uid_t)-1) != kOtherUser)
          return 2;
        Created c = create_directories(&ex, true);
        printf("%d %s\n", c.out.rc, c.out.message.c_str());
        // The child returns 0 whatever the result, so the outcome is judged from the printed rc
        // and message.
        return 0;
      },
      30);
  EXPECT_EQ(r.code, 0) << kuvtest::OutputOrSignal(r);
  EXPECT_TRUE(contains(r.output, std::to_string(RSEC_WRDT_DIRECTORY) + " _mkdirU(" + level + ") == " +
                                     std::to_string(EPERM) + " (" + strerror(EPERM) + ")"))
      << r.output;
  // The level the failed call made no longer exists, so the sticky directory is empty again.
  EXPECT_TRUE(fs::is_empty(dir_ / "f/security")) << "the level made is taken back";
}

TEST_F(StoreFiles, RemoveFilesTakesOnlyATestStoresFiles) {
  // Every extension below is written for each store, and the count of remaining files runs from 0
  // to 6.
  const char *const exts[] = {"DAT", "KEY", "LCK", "DA_", "KE_", "LKY"};
  auto make_store = [&](const std::string &sid) {
    for (const char *e : exts)
      write(path("WRDT_" + sid + "." + e), "x");
  };
  auto remaining = [&](const std::string &sid) {
    int n = 0;
    for (const char *e : exts)
      n += fs::exists(path("WRDT_" + sid + "." + e)) ? 1 : 0;
    return n;
  };
  // Copies rc and message out before the API structure is released.
  auto remove_files = [&](const RSecWrdtExplicitConfiguration *ex) {
    RSecWrdtRemoveFilesAPI *api = RSecWrdtRemoveFilesAPIGet();
    EXPECT_NE(api, nullptr);
    api->ExplicitConfiguration = ex;
    RSecWrdtRemoveFiles(api);
    Outcome o{api->ProcessingInfo->ReturnCode, api->ProcessingInfo->Message != nullptr,
              api->ProcessingInfo->Message ? api->ProcessingInfo->Message : ""};
    RSecWrdtRemoveFilesAPIRelease(api);
    return o;
  };
  make_store("QUM");
  make_store("TST");

  // No regular store configured: the test store cannot be told apart.
  RSecWrdtSetConfiguration(nullptr, nullptr, nullptr);
  RSecWrdtExplicitConfiguration test = {"TST", dir_.c_str(), dir_.c_str()};
  EXPECT_EQ(remove_files(&test).rc, RSEC_WRDT_CONFIG_INCOMPLETE);
  EXPECT_EQ(remaining("TST"), 6);

  ASSERT_EQ(RSecWrdtSetConfiguration("QUM", dir_.c_str(), dir_.c_str()), 0);
  RSecWrdtExplicitConfiguration same = {"QUM", dir_.c_str(), dir_.c_str()};
  std::string other_dir = path("other");
  RSecWrdtExplicitConfiguration same_sid = {"QUM", other_dir.c_str(), other_dir.c_str()};
  // The same SID is refused whether the directories match or differ, and a null configuration is
  // refused too, all with RSEC_WRDT_API_MISUSE and WRDT-6157.
  for (const RSecWrdtExplicitConfiguration *ex :
       std::vector<const RSecWrdtExplicitConfiguration *>{&same, &same_sid, nullptr}) {
    Outcome o = remove_files(ex);
    EXPECT_EQ(o.rc, RSEC_WRDT_API_MISUSE);
    EXPECT_EQ(o.message, "WRDT-6157: An attempt was made to delete the productive WrdtStore. This method can only "
                         "handle a test environment that differs from the productive data.");
  }
  EXPECT_EQ(remaining("QUM"), 6);

  // The TST store's six files go, while the configured QUM store keeps all six.
  Outcome ok = remove_files(&test);
  EXPECT_EQ(ok.rc, 0) << ok.message;
  EXPECT_EQ(remaining("TST"), 0);
  EXPECT_EQ(remaining("QUM"), 6);
}

} // namespace
