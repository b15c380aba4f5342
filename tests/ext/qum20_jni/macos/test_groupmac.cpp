// The group test of the four-eye check on macOS: the owner's name from the
// directory service command, the groups from the stand-in's group list.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ext/qum20_jni/xevconfig.h"
#include "platform/macos/kuvmacctl.h"

namespace {

// Each test gets a cleared kuvmac state and a fresh directory from mkdtemp; KUVMAC_DSCL_ARGS names
// a file in that directory, and arguments() reads the directory command's argument vector back
// from it, one argument per line.
class GroupMac : public ::testing::Test {
protected:
  void SetUp() override {
    kuvmac_reset();
    char pattern[] = "/tmp/kuvmac_dsclXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    argsFile = dir + "/args";
    setenv("KUVMAC_DSCL_ARGS", argsFile.c_str(), 1);
    // Unset so that no exit status set elsewhere carries into these tests; only the output is set,
    // per test, through directorySays.
    unsetenv("KUVMAC_DSCL_STATUS");
  }
  void TearDown() override {
    unsetenv("KUVMAC_DSCL_ARGS");
    unsetenv("KUVMAC_DSCL_OUTPUT");
    // The directory name comes from mkdtemp's pattern and holds no quote, so the single quotes
    // keep it one shell word for rm.
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  // The tests write \\n in C++, which puts a backslash and an n into the variable, not a newline.
  static void directorySays(const std::string &out) { setenv("KUVMAC_DSCL_OUTPUT", out.c_str(), 1); }
  std::string arguments() const {
    std::ifstream in(argsFile);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::string dir, argsFile;
};

TEST_F(GroupMac, TheNameIsTheDirectoryOutputUpToTheFirstBlank) {
  // Three blanks follow the name, so only alice is taken; uid 501 is no user of this host, so the
  // result is 1.
  directorySays("alice   UniqueID 501\\n");
  char name[64] = "x";
  EXPECT_EQ(isNotInQumgroup(501, 20, name, sizeof name), 1) << "alice is no user of this host";
  EXPECT_STREQ(name, "alice");
  EXPECT_EQ(arguments(), ".\n-search\n/Users\nUniqueID\n501\n") << "started with its argument vector";

  // Tabs end the name as blanks do, and the multi-line record form gives the same answer.
  directorySays("alice\t\tUniqueID = (\\n    501\\n)\\n");
  EXPECT_EQ(isNotInQumgroup(501, 20, name, sizeof name), 1);
  EXPECT_STREQ(name, "alice");

  // Output longer than the room is cut to capacity - 1 bytes.
  directorySays("abcdefghijklmnop UniqueID 501");
  // Room for 6 bytes holds 5 characters of abcdefghijklmnop plus the terminator, which gives
  // abcde.
  char small[6];
  EXPECT_EQ(isNotInQumgroup(501, 20, small, sizeof small), 1);
  EXPECT_STREQ(small, "abcde");
}

TEST_F(GroupMac, GroupListWithAndWithoutTheFilesGroup) {
  // root is a user of every host; its group list comes from the stand-in.
  directorySays("root   UniqueID 0\\n");
  // The group list 12 4242 61 contains 4242, so the expected answer is 0, in the group.
  kuvmac_set("getgrouplist", "12 4242 61");
  char name[64];
  EXPECT_EQ(isNotInQumgroup(0, 4242, name, sizeof name), 0);
  EXPECT_STREQ(name, "root");
  EXPECT_EQ(isNotInQumgroup(0, 0, name, sizeof name), 0) << "the primary group counts";
  kuvmac_set("getgrouplist", "12 61");
  // With 4242 gone from the list, the same call turns to 1.
  EXPECT_EQ(isNotInQumgroup(0, 4242, name, sizeof name), 1);
  // More groups than the first guess of room.
  std::string many;
  // The groups 5000 to 5199 come first, so 4242 is the 201st entry and is found only if the list
  // is allowed to grow past its first size.
  for (int g = 5000; g < 5200; ++g)
    many += std::to_string(g) + " ";
  kuvmac_set("getgrouplist", (many + "4242").c_str());
  EXPECT_EQ(isNotInQumgroup(0, 4242, name, sizeof name), 0);
}

TEST_F(GroupMac, ANameWithShellSyntaxIsDataAndStartsNothing) {
  std::string marker = dir + "/ran";
  // The name holds ; and ${IFS}; if a shell ever ran it, the marker file would appear in the test
  // directory.
  directorySays("root;touch${IFS}" + marker + "   UniqueID 0\\n");
  kuvmac_set("getgrouplist", "4242");
  char name[256];
  EXPECT_EQ(isNotInQumgroup(0, 4242, name, sizeof name), 1) << "no such user";
  EXPECT_EQ(std::string(name), "root;touch${IFS}" + marker);
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "a shell ran the name";
  // A name that is no user of this host ends the check before any group list is asked for.
  EXPECT_EQ(kuvmac_calls("getgrouplist"), 0);
}

TEST_F(GroupMac, DirectoryFailuresMeanNotInTheGroup) {
  kuvmac_set("getgrouplist", "4242");
  char name[64];
  // Empty output leaves an empty name and the answer 1.
  directorySays("");
  EXPECT_EQ(isNotInQumgroup(0, 4242, name, sizeof name), 1) << "no output";
  EXPECT_STREQ(name, "");
  // The first blank comes before any other character, so the name is empty.
  directorySays("   UniqueID 0\\n");
  EXPECT_EQ(isNotInQumgroup(0, 4242, name, sizeof name), 1) << "an empty name";
}

} // namespace
