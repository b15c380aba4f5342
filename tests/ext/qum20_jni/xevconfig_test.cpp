// The group test of the four-eye check, asked of the C library, and the
// check itself on files no JVM test can make safely.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ext/qum20_jni/xevconfig.h"
#include "tests/support/child.h"

namespace {

TEST(IsNotInQumgroup, MembersOthersAndUnknownUsers) {
  struct passwd *me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  std::string myName = me->pw_name;
  gid_t myGroup = me->pw_gid;
  struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  uid_t nobodyUid = nobody->pw_uid;

  char name[256];
  EXPECT_EQ(isNotInQumgroup(getuid(), myGroup, name, sizeof name), 0);
  EXPECT_EQ(myName, name);
  if (nobody->pw_gid != myGroup) {
    EXPECT_EQ(isNotInQumgroup(nobodyUid, myGroup, name, sizeof name), 1);
    EXPECT_STREQ(name, "nobody");
  }
  EXPECT_EQ(isNotInQumgroup(nobodyUid, nobody->pw_gid, name, sizeof name), 0) << "its primary group";

  // An unknown user: outside every group, no name.
  EXPECT_EQ(isNotInQumgroup(3999999999u, myGroup, name, sizeof name), 1);
  EXPECT_STREQ(name, "");

  char small[3];
  isNotInQumgroup(nobodyUid, myGroup, small, sizeof small);
  EXPECT_STREQ(small, "no") << "cut to the buffer";
}

// Just enough of a JNIEnv for the four-eye check: a jstring is a
// std::string, the reason array a single std::string slot.
struct FakeJni {
  JNINativeInterface_ table{};
  JNIEnv env{};
  FakeJni() {
    table.GetStringUTFLength = [](JNIEnv *, jstring s) { return (jsize)text(s).size(); };
    table.GetStringLength = [](JNIEnv *, jstring s) { return (jsize)text(s).size(); };
    table.GetStringUTFRegion = [](JNIEnv *, jstring s, jsize at, jsize n, char *out) {
      text(s).copy(out, (size_t)n, (size_t)at);
    };
    table.GetArrayLength = [](JNIEnv *, jarray) { return (jsize)1; };
    table.NewStringUTF = [](JNIEnv *, const char *t) { return reinterpret_cast<jstring>(new std::string(t)); };
    table.SetObjectArrayElement = [](JNIEnv *, jobjectArray a, jsize, jobject v) {
      *reinterpret_cast<std::string *>(a) = text(static_cast<jstring>(v));
    };
    table.DeleteLocalRef = [](JNIEnv *, jobject o) { delete reinterpret_cast<std::string *>(o); };
    env.functions = &table;
  }
  static const std::string &text(jstring s) { return *reinterpret_cast<const std::string *>(s); }
};

// "prohibited|reason" for a directory holding writeHexDump as made, asked in a
// child that dies with the test and within five seconds, so that a check
// waiting on the file shows as a failure.
std::string verdict(const std::function<void(const std::filesystem::path &)> &make) {
  char tmpl[] = "/tmp/xevconfigXXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    return "no directory";
  std::filesystem::path dir = tmpl;
  make(dir / "writeHexDump");
  std::string out = kuvtest::OutputOrSignal(kuvtest::RunInChild(
      [&] {
        FakeJni jni;
        std::string path = dir.string(), reason = "untouched";
        jboolean p = Java_com_kuv_qum_jni_XevConfig_payloadTraceProhibited(
            &jni.env, nullptr, reinterpret_cast<jstring>(&path), reinterpret_cast<jobjectArray>(&reason));
        printf("%s|%s", p ? "prohibited" : "allowed", reason.c_str());
        return 0;
      },
      5));
  std::filesystem::remove_all(dir);
  return out;
}

// The tests run as root; nobody (65534) stands for the other owner.
TEST(PayloadTraceProhibited, OnlyARegularFileOfAnotherOwnerCanAllow) {
  struct Case {
    const char *what;
    std::function<void(const std::filesystem::path &)> make;
    const char *want;
  } cases[] = {
      {"regular file",
       [](const std::filesystem::path &p) {
         std::ofstream(p) << "allowed=true\n";
         chown(p.c_str(), 65534, 65534);
         chmod(p.c_str(), 0600);
       },
       "allowed|untouched"},
      // Without a writer its open would wait for ever.
      {"FIFO",
       [](const std::filesystem::path &p) {
         mkfifo(p.c_str(), 0600);
         chown(p.c_str(), 65534, 65534);
       },
       "prohibited|untouched"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, verdict(c.make)) << c.what;
}

} // namespace
