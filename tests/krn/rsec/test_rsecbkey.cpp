// Built-in keys and their settings: the built-in values, values and key
// files from the environment or a profile parameter, refused settings, and
// their effect on the coders.
#include "krn/rsec/rsecbkey.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "krn/rsec/rsecdes.h"
#include "krn/rsec/rsecstoc.h"
#include "tests/krn/ha/hatest.h"

namespace {

using hatest::Bytes;
using hatest::fromHex;
using hatest::toHex;

// Both SetUp and TearDown clear these names so no setting leaks between tests; the lowercase ones
// are profile parameters, honoured only while KUVPROFILE_IN_EFFECT is set.
const char *const kVars[] = {RSEC_RECORDKEY_ENV, RSEC_CODERKEY_ENV, RSEC_KEKFALLBACK_ENV, "rsec_wrdt_recordkey",
                             "rsec_wrdt_coderkey", "rsec_wrdt_kekfallback", "KUVPROFILE_IN_EFFECT"};

// 48 hex digits, 24 bytes, not all zero: a valid setting that differs from the built-in key.
const std::string kOtherKey = "00112233445566778899AABBCCDDEEFF0011223344556677";

class RsecBkey : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : kVars) unsetenv(v);
    // mkdtemp creates the directory with mode 0700, which the key-file checks accept.
    char tmpl[] = "/tmp/rsecbkey.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char *v : kVars) unsetenv(v);
    for (const std::string &f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // The file is opened 0600 and then set to the requested mode with chmod, so the umask cannot
  // take away bits such as the 0644 or 0620 the tests need; every path is kept for removal.
  std::string keyFile(const std::string &name, const std::string &content, mode_t mode) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    chmod(path.c_str(), mode);
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(RsecBkey, BuiltInValues) {
  Bytes rec(24), coder(8), kek(24);
  rsecBuiltinRecordKey(rec.data());
  rsecBuiltinDefaultCoderKey(coder.data());
  rsecBuiltinKekFallback(kek.data());
  // The built-in values are fixed; stored data depend on them.
  EXPECT_EQ(toHex(rec), "20C8AA6F334047115BE059864248E47D8505029D75DBA313");
  EXPECT_EQ(toHex(coder), "DE02126A230352A0");
  EXPECT_EQ(toHex(kek), "54318DAA270B9F93CEC58BFD27331614F42F263369AF0BD9");

  // Without settings the keys in effect are the built-in ones.
  Bytes k(24);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_BUILTIN);
  EXPECT_EQ(k, rec);
  EXPECT_EQ(rsecKekFallback(k.data()), RSEC_BKEY_BUILTIN);
  EXPECT_EQ(k, kek);
  Bytes c(8);
  EXPECT_EQ(rsecDefaultCoderKey(c.data()), RSEC_BKEY_BUILTIN);
  EXPECT_EQ(c, coder);
  // A null output buffer gives RSEC_BKEY_E_VALUE.
  EXPECT_EQ(rsecRecordKey(nullptr), RSEC_BKEY_E_VALUE);
}

TEST_F(RsecBkey, ValuesFromTheEnvironment) {
  // Blanks around the value are trimmed; a blank inside it is refused, as the next test shows.
  setenv(RSEC_RECORDKEY_ENV, ("  " + kOtherKey + " ").c_str(), 1);
  Bytes k(24);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_SETTING);
  EXPECT_EQ(toHex(k), kOtherKey);

  // The record cipher's zero key now means the configured key; the built-in
  // one stays reachable by its value.
  Bytes plain = fromHex("000102030405060708090A0B0C0D0E0F10"), viaZero = plain, viaKey = plain, viaBuiltin = plain;
  // With a record key configured, the zero key RSEC_DEFAULT_KEY encrypts exactly as k does, while
  // the built-in key now gives other bytes.
  RSecPEncrypt(RSEC_DEFAULT_KEY, 24, viaZero.data(), int(plain.size()));
  RSecPEncrypt(k.data(), 24, viaKey.data(), int(plain.size()));
  EXPECT_EQ(viaZero, viaKey);
  Bytes builtin(24);
  rsecBuiltinRecordKey(builtin.data());
  RSecPEncrypt(builtin.data(), 24, viaBuiltin.data(), int(plain.size()));
  EXPECT_NE(viaZero, viaBuiltin);

  // Lowercase hex digits are accepted; toHex gives them back in uppercase.
  setenv(RSEC_KEKFALLBACK_ENV, "ffeeddccbbaa99887766554433221100ffeeddccbbaa9988", 1);
  EXPECT_EQ(rsecKekFallback(k.data()), RSEC_BKEY_SETTING);
  EXPECT_EQ(toHex(k), "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA9988");

  // The coder key changes what the default coder gives.
  Bytes before = plain;
  // 17 bytes are at least one block, so the default coder works and returns 0.
  ASSERT_EQ(rsecedv1_encode_default_v1(before.data(), uint32_t(before.size())), 0);
  setenv(RSEC_CODERKEY_ENV, "0123456789ABCDEF", 1);
  Bytes c(8), after = plain, ref = plain;
  EXPECT_EQ(rsecDefaultCoderKey(c.data()), RSEC_BKEY_SETTING);
  ASSERT_EQ(rsecedv1_encode_default_v1(after.data(), uint32_t(after.size())), 0);
  // The default coder is the block coder under the configured coder key, so its output matches ref
  // and differs from the output under the built-in coder key.
  rsecebv1__encode_block_v1(c.data(), 8, ref.data(), uint32_t(ref.size()));
  EXPECT_EQ(after, ref);
  EXPECT_NE(after, before);
}

TEST_F(RsecBkey, RefusedValuesGiveTheBuiltInKey) {
  Bytes builtin(24);
  rsecBuiltinRecordKey(builtin.data());
  const char *kBad[] = {
      "0011",                                               // too short
      "00112233445566778899AABBCCDDEEFF00112233445566770", // one digit too many
      "00112233445566778899AABBCCDDEEFF00112233445566ZZ",  // not hexadecimal
      "000000000000000000000000000000000000000000000000",  // the zero key
      "00112233 445566778899AABBCCDDEEFF0011223344556677", // a blank inside
  };
  for (const char *v : kBad) {
    setenv(RSEC_RECORDKEY_ENV, v, 1);
    // Prefilled with 0x55, so equality proves that the built-in key was written out rather than
    // the buffer left alone.
    Bytes k(24, 0x55);
    EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_E_VALUE) << v;
    EXPECT_EQ(k, builtin) << v;
  }
  // Blank counts as unset.
  setenv(RSEC_RECORDKEY_ENV, "   ", 1);
  Bytes k(24);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_BUILTIN);
  EXPECT_EQ(k, builtin);
}

TEST_F(RsecBkey, KeyFiles) {
  Bytes builtin(24), k(24);
  rsecBuiltinRecordKey(builtin.data());

  // A value naming a file reads the key from its first line; later lines are ignored.
  setenv(RSEC_RECORDKEY_ENV, keyFile("good", kOtherKey + "\nsecond line ignored\n", 0600).c_str(), 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_SETTING);
  EXPECT_EQ(toHex(k), kOtherKey);

  // Files readable by others (0644) or writable by the group (0620) are refused as unsafe.
  setenv(RSEC_RECORDKEY_ENV, keyFile("readable", kOtherKey, 0644).c_str(), 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_E_UNSAFE);
  EXPECT_EQ(k, builtin);
  setenv(RSEC_RECORDKEY_ENV, keyFile("groupwritable", kOtherKey, 0620).c_str(), 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_E_UNSAFE);

  // For a directory only a negative result is required, and the output is still the built-in key.
  setenv(RSEC_RECORDKEY_ENV, dir_.c_str(), 1);
  EXPECT_LT(rsecRecordKey(k.data()), 0) << "a directory is no key file";
  EXPECT_EQ(k, builtin);

  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink((dir_ + "/good").c_str(), link.c_str()), 0);
  files_.push_back(link);
  setenv(RSEC_RECORDKEY_ENV, link.c_str(), 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_E_UNSAFE) << "links are not followed";
  // A second name of the file (another user's hard link to it, say), and a
  // directory others can write into, are refused as well.
  std::string hard = dir_ + "/hard";
  // The hard link gives the file a second name and is refused; it is removed at once so that the
  // directory checks below see a file with one name.
  ASSERT_EQ(::link((dir_ + "/good").c_str(), hard.c_str()), 0);
  files_.push_back(hard);
  setenv(RSEC_RECORDKEY_ENV, hard.c_str(), 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_E_UNSAFE);
  unlink(hard.c_str());
  setenv(RSEC_RECORDKEY_ENV, (dir_ + "/good").c_str(), 1);
  // A directory writable by others, even with the sticky bit (01777), or by the group (0770) is
  // refused; at 0700 the same file is accepted again.
  for (mode_t mode : {0777, 01777, 0770}) {
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_E_UNSAFE) << std::oct << mode;
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_SETTING);

  // A missing file gives RSEC_BKEY_E_FILE, while a file with too short a value gives
  // RSEC_BKEY_E_VALUE.
  setenv(RSEC_RECORDKEY_ENV, (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_E_FILE);
  EXPECT_EQ(k, builtin);

  setenv(RSEC_RECORDKEY_ENV, keyFile("short", "0011", 0600).c_str(), 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_E_VALUE);
}

TEST_F(RsecBkey, ProfileParameterOnlyWhileAProfileIsInEffect) {
  Bytes builtin(24), k(24);
  rsecBuiltinRecordKey(builtin.data());
  // Without KUVPROFILE_IN_EFFECT the profile parameter is ignored and the built-in key stays in
  // effect.
  setenv("rsec_wrdt_recordkey", kOtherKey.c_str(), 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_BUILTIN);
  EXPECT_EQ(k, builtin);

  setenv("KUVPROFILE_IN_EFFECT", "/usr/kuv/profile", 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_SETTING);
  EXPECT_EQ(toHex(k), kOtherKey);

  // The environment variable comes first.
  setenv(RSEC_RECORDKEY_ENV, "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA9988", 1);
  EXPECT_EQ(rsecRecordKey(k.data()), RSEC_BKEY_SETTING);
  EXPECT_EQ(toHex(k), "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA9988");
}

} // namespace
