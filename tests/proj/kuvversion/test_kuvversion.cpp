// Version records: the library's own, read back from the built files, and
// the reader over files made to its edges.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "proj/kuvversion/kuvversion.h"

namespace {

// Calls the reader once in its constructor and frees the four texts in its destructor; -2 in rc,
// number or level marks a value the reader did not write.
struct Versions {
  int rc = -2;
  char *texts[4] = {nullptr, nullptr, nullptr, nullptr};
  int number = -2, level = -2;
  // With numbers false, null is passed for number and level, so both must stay -2.
  explicit Versions(const char *path, bool numbers = true) {
    rc = GetKUVFileVersionEx(path, &texts[0], &texts[1], &texts[2], &texts[3], numbers ? &number : nullptr,
                             numbers ? &level : nullptr);
  }
  ~Versions() {
    for (char *t : texts)
      free(t);
  }
  // Gives "<null>" for a missing text, so comparing it with an expected string never reads through
  // a null pointer.
  std::string text(int i) const { return texts[i] != nullptr ? texts[i] : "<null>"; }
};

// The values expected from the library's own version records, which the built files must carry
// unchanged.
void expectOwn(const Versions &v, const char *what) {
  EXPECT_EQ(v.rc, 1) << what;
  EXPECT_EQ(v.text(0), "7490, 510, 28, 6382") << what;
  EXPECT_EQ(v.text(1), "749, patch 510, changelist 1841390") << what;
  EXPECT_EQ(v.text(2), "linuxx86_64") << what;
  EXPECT_EQ(v.text(3), "opt (May  1 2018, 13:06:18)") << what;
  EXPECT_EQ(v.number, 7490) << what;
  EXPECT_EQ(v.level, 0) << what;
}

TEST(KuvVersion, OwnRecordsAndTheBuiltFilesCarryTheSame) {
  // A null path reads the records built into the running library rather than a file.
  expectOwn(Versions(nullptr), "own");
  expectOwn(Versions(KUV_SHARED_LIBRARY), KUV_SHARED_LIBRARY);
  expectOwn(Versions(KUV_PWVAULTSET), KUV_PWVAULTSET);
  char *a, *b, *c, *d;
  // The form without number and level must report the same platform text.
  ASSERT_EQ(GetKUVFileVersion(nullptr, &a, &b, &c, &d), 1);
  EXPECT_STREQ(c, "linuxx86_64");
  free(a), free(b), free(c), free(d);
}

// Each test gets one empty file from mkstemp; write replaces the file's whole content and returns
// its path for the reader, and TearDown removes the file.
class Files : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuvversion-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { unlink(path_.c_str()); }
  const char *write(const std::string &content) {
    FILE *f = fopen(path_.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path_.c_str();
  }
  std::string path_;
};

// One record as the reader finds it: the marker "#[%]KUV", then the body, then a terminating NUL.
std::string rec(const std::string &body) { return std::string("#[%]KUV") + body + std::string(1, '\0'); }

const std::string kFour = rec("FileVersion: 12, 3") + rec("ProductVersion: p") + rec("Platform: pf") +
                          rec("SpecialBuild: sb");

TEST_F(Files, ReaderCases) {
  struct Case {
    const char *what;
    std::string content;
    int rc, number, level;
    const char *file, *platform;
  } cases[] = {
      {"no records", std::string(20000, 'x'), 0, -2, -1, "<null>", "<null>"},
      {"four texts and a level", "junk" + kFour + rec("CompatibilityLevel: 5"), 1, 12, 5, "12, 3", "pf"},
      {"no level", kFour, 1, 12, 0, "12, 3", "pf"},
      {"level before the texts", rec("CompatibilityLevel: 3") + kFour, 1, 12, 3, "12, 3", "pf"},
      {"split at the block boundary", std::string(8192 - 3, 'y') + kFour, 1, 12, 0, "12, 3", "pf"},
      {"marker after another #", "##" + std::string("[%]KUVPlatform: hash") + std::string(1, '\0') +
                                     rec("FileVersion: 1") + rec("ProductVersion: p") + rec("SpecialBuild: s"),
       1, 1, 0, "1", "hash"},
      {"a found hash restarts the match", std::string("#[%#[%]KUVPlatform: early") + std::string(1, '\0') +
                                              rec("FileVersion: 1") + rec("ProductVersion: p") +
                                              rec("SpecialBuild: s"),
       1, 1, 0, "1", "early"},
      {"a later record replaces", rec("Platform: first") + rec("Platform: second") + rec("ProductVersion: p") +
                                      rec("SpecialBuild: s") + rec("FileVersion: 9"),
       1, 9, 0, "9", "second"},
      {"empty values do not count", rec("Platform: ") + rec("FileVersion: ") + rec("ProductVersion: p") +
                                        rec("SpecialBuild: s"),
       0, -2, -1, "<null>", "<null>"},
      {"three texts only", rec("FileVersion: 1") + rec("Platform: p") + rec("SpecialBuild: s"), 0, 1, -1,
       "<null>", "<null>"},
      {"a record at the end of the file", kFour.substr(0, kFour.size() - 1), 1, 12, 0, "12, 3", "pf"},
  };
  for (const Case &c : cases) {
    Versions v(write(c.content));
    EXPECT_EQ(v.rc, c.rc) << c.what;
    EXPECT_EQ(v.text(0), c.file) << c.what;
    EXPECT_EQ(v.text(2), c.platform) << c.what;
    // A number of -2 means it is not checked; "three texts only" shows the number is still written
    // (1) even though rc is 0.
    if (c.number != -2) {
      EXPECT_EQ(v.number, c.number) << c.what;
    }
    // The level is -1 whenever rc is 0, and 0 when all four texts are found without a
    // CompatibilityLevel record.
    EXPECT_EQ(v.level, c.level) << c.what;
    // On failure no text may be left allocated.
    if (c.rc == 0) {
      for (char *t : v.texts)
        EXPECT_EQ(t, nullptr) << c.what;
    }
  }
}

TEST_F(Files, LongRecordsAreCutAndTheLevelIsOptional) {
  std::string longValue(300, 'L');
  Versions v(write(rec("SpecialBuild: " + longValue) + rec("FileVersion: 1") + rec("ProductVersion: p") +
                   rec("Platform: p")),
             false);
  ASSERT_EQ(v.rc, 1);
  // The record is cut to 126 characters, and dropping the 14-character "SpecialBuild: " label
  // leaves 112 'L's.
  EXPECT_EQ(v.text(3), std::string("SpecialBuild: " + longValue).substr(0, 126).substr(14));
  // false was passed above, so the level must stay -2.
  EXPECT_EQ(v.level, -2) << "not asked for";
}

TEST_F(Files, MissingFile) {
  // A file that cannot be opened gives the same result as a file without records: rc 0, null texts
  // and level -1.
  Versions v("/nonexistent/kuvversion");
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.texts[0], nullptr);
  EXPECT_EQ(v.level, -1);
}

} // namespace
