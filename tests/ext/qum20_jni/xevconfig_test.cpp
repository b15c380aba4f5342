// The group test of the four-eye check, asked of the C library.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "ext/qum20_jni/xevconfig.h"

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

} // namespace
