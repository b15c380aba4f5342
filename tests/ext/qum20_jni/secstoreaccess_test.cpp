// The store's plain functions for programs (the store without its waits),
// and the text helpers the natives share.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ext/qum20_jni/jnisupport.h"
#include "ext/qum20_jni/secstoreaccess.h"
#include "krn/rsec/rsecwlck.h"
#include "krn/rsec/rsecwput.h"

namespace fs = std::filesystem;

namespace {

// toAscii keeps only the low byte of each unit, so 0x20AC becomes 0xAC and 0x0100 becomes 0x00. It
// writes exactly the count given, which is why the 0x7F sentinel in the sixth byte must survive.
// toUnicode must widen 0xE9 to 0x00E9, not to a sign-extended 0xFFE9.
TEST(JniSupport, ToAsciiKeepsTheLowByteAndToUnicodeWidensUnsigned) {
  const jchar units[] = {0x41, 0x20AC, 0x00E9, 0x0100, 0x42};
  char bytes[6];
  memset(bytes, 0x7F, sizeof bytes);
  toAscii(units, bytes, 5);
  EXPECT_EQ(std::string(bytes, 5), std::string("A\xAC\xE9\0B", 5));
  EXPECT_EQ(bytes[5], 0x7F) << "no terminator written";
  EXPECT_STREQ(std::string(bytes, 5).c_str(), "A\xAC\xE9") << "U+0100 ends the text";

  const char in[] = "\xE9\x41\xFF";
  jchar out[4] = {0, 0, 0, 0x5555};
  toUnicode(in, out, 3);
  EXPECT_EQ(out[0], 0x00E9);
  EXPECT_EQ(out[1], 0x0041);
  EXPECT_EQ(out[2], 0x00FF);
  EXPECT_EQ(out[3], 0x5555);
}

// Each case trims the start first and then the end of the same buffer. For " \n " the start
// trimmer alone reaches the empty string.
TEST(JniSupport, TrimBeginThenEnd) {
  struct Case {
    const char *in, *begin, *both;
  } cases[] = {
      {"\t  word \r\n", "word \r\n", "word"},
      {" \n ", "", ""},
      {"word", "word", "word"},
      {"\v\va b\t", "a b\t", "a b"},
      {"", "", ""},
  };
  for (const Case &c : cases) {
    char text[32];
    strcpy(text, c.in);
    strTrimBegin(text);
    EXPECT_STREQ(text, c.begin) << c.in;
    strTrimEnd(text);
    EXPECT_STREQ(text, c.both) << c.in;
  }
  // strTrimEnd on its own is expected to leave an all-blank text unchanged, so callers must trim
  // the start before the end.
  char blanks[] = " \t ";
  strTrimEnd(blanks);
  EXPECT_STREQ(blanks, " \t ") << "a text of blanks only is left to the start trimmer";
}

// Set as rsecwrdt_storeWait so that any wait the store asks for returns at once; the argument is
// ignored.
void noWait(unsigned) {}

// A fresh working directory per test; the store is configured as "." by the
// first test of the process, so every test's records land in its own one.
class PlainStore : public ::testing::Test {
protected:
  void SetUp() override {
    rsecwrdt_storeWait = noWait;
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array, not a literal.
    char pattern[] = "/tmp/secstoreaccess-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The old directory is saved so TearDown can leave the temporary directory before removing it.
    old_ = fs::current_path();
    fs::current_path(dir_);
    // Init with no directory must succeed on every test, even though only the process's first call
    // fixes where records go.
    EXPECT_EQ(SecStoreAccess_init(nullptr), 0);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    // Reset so no other test inherits the no-op wait.
    rsecwrdt_storeWait = nullptr;
  }
  // An error record whose every byte shows whether it was written.
  static SecStoreAccessError marked() {
    // Every byte, padding included, is set to 'Z', so untouched can detect any write the call made
    // into the record.
    SecStoreAccessError e;
    memset(&e, 'Z', sizeof e);
    return e;
  }
  static bool untouched(const SecStoreAccessError &e) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&e);
    for (size_t i = 0; i < sizeof e; ++i)
      if (p[i] != 'Z')
        return false;
    return true;
  }
  fs::path dir_, old_;
};

// A 3-byte length against a 4-byte record fails with rc 4. The required size 4 is written back to
// len, and no byte of the buffer is changed.
TEST_F(PlainStore, BufferTooSmallLeavesItUntouchedAndTellsTheSize) {
  const unsigned char value[4] = {1, 2, 3, 4};
  SecStoreAccessError err = marked();
  ASSERT_EQ(SecStoreAccess_putRecord("TEST/FOUR", value, 4, &err), 0);
  EXPECT_TRUE(untouched(err)) << "filled only on failure";

  unsigned char buf[8];
  memset(buf, 0xEE, sizeof buf);
  size_t len = 3;
  SecStoreAccessError small{};
  EXPECT_EQ(SecStoreAccess_getRecord("TEST/FOUR", buf, &len, &small), 4);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(small.rc, 4);
  EXPECT_STREQ(small.text, "SecureStorage: Invalid buffer or buffer size too small. Required buffer size is 4");
  for (unsigned char b : buf)
    EXPECT_EQ(b, 0xEE);

  len = 4;
  err = marked();
  // With len exactly 4 the read succeeds, and buf[4] keeps 0xEE, so only len bytes are written. On
  // success the error record stays untouched.
  ASSERT_EQ(SecStoreAccess_getRecord("TEST/FOUR", buf, &len, &err), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(memcmp(buf, value, 4), 0);
  EXPECT_EQ(buf[4], 0xEE);
  EXPECT_TRUE(untouched(err));

  len = sizeof buf;
  // A null error pointer is accepted on success.
  EXPECT_EQ(SecStoreAccess_getRecord("TEST/FOUR", buf, &len, nullptr), 0);
  EXPECT_EQ(len, 4u);

  // No buffer, or no length: the same failure, the size where it can go.
  len = 100;
  EXPECT_EQ(SecStoreAccess_getRecord("TEST/FOUR", nullptr, &len, nullptr), 4);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(SecStoreAccess_getRecord("TEST/FOUR", buf, nullptr, nullptr), 4);
}

// The record file appears in the working directory chosen in SetUp.
TEST_F(PlainStore, InitWithoutDirectoryIsTheWorkingDirectoryAndHoldsForTheProcess) {
  const unsigned char value[] = {'x'};
  ASSERT_EQ(SecStoreAccess_putRecord("TEST/WHERE", value, 1, nullptr), 0);
  EXPECT_TRUE(fs::exists(dir_ / "WRDT_QUM.DAT"));

  fs::path other = dir_ / "other";
  fs::create_directory(other);
  // A later init with another directory returns 0 but changes nothing, so the other directory must
  // stay empty.
  EXPECT_EQ(SecStoreAccess_init(other.c_str()), 0);
  ASSERT_EQ(SecStoreAccess_putRecord("TEST/WHERE2", value, 1, nullptr), 0);
  EXPECT_TRUE(fs::is_empty(other));
  unsigned char buf[4];
  size_t len = sizeof buf;
  EXPECT_EQ(SecStoreAccess_getRecord("TEST/WHERE2", buf, &len, nullptr), 0);
}

// A null key, an empty key and a 1024-character key are refused by the layer with -8 before the
// store is reached. The 1023-character key passes the layer, and the store then refuses it with -1
// for a write and 1 for a read.
TEST_F(PlainStore, KeysRefusedByTheLayerOrByTheStore) {
  const unsigned char value[] = {'v'};
  const std::string layer = "putRecord: Invalid key (NULL or too long).";
  std::string k1024(1024, 'K'), k1023(1023, 'K');
  struct Case {
    const char *key;
    int rc;
  } cases[] = {{nullptr, -8}, {"", -8}, {k1024.c_str(), -8}, {k1023.c_str(), -1}};
  for (const Case &c : cases) {
    SecStoreAccessError put = marked(), get = marked();
    unsigned char buf[4];
    size_t len = sizeof buf;
    EXPECT_EQ(SecStoreAccess_putRecord(c.key, value, 1, &put), c.rc);
    EXPECT_EQ(SecStoreAccess_getRecord(c.key, buf, &len, &get), c.rc == -1 ? 1 : c.rc);
    EXPECT_EQ(put.rc, c.rc);
    // The text field is never written in its last byte, so at most 1023 characters arrive and no
    // terminator is guaranteed. That is why the reads below use strnlen.
    EXPECT_EQ(put.text[sizeof put.text - 1], 'Z') << "the last byte is never written";
    EXPECT_EQ(get.text[sizeof get.text - 1], 'Z');
    std::string putText(put.text, strnlen(put.text, sizeof put.text - 1));
    if (c.rc == -8) {
      EXPECT_EQ(putText, layer);
      EXPECT_EQ(std::string(get.text, strnlen(get.text, 1023)), layer) << "the same text for a read";
    } else {
      // The store's own message names the key: cut at 1023 characters.
      EXPECT_EQ(putText.size(), 1023u);
      // rfind with position 0 matches only at the start, so this checks a prefix.
      EXPECT_EQ(putText.rfind("WRDT-4530: Record key \"KKK", 0), 0u) << putText.substr(0, 60);
    }
    EXPECT_EQ(SecStoreAccess_putRecord(c.key, value, 1, nullptr), c.rc) << "no error record given";
  }
}

// Removing a missing key returns 1 with WRDT-4705, and reading a removed key returns 1 with
// WRDT-4218.
TEST_F(PlainStore, RemoveAndMissingRecords) {
  SecStoreAccessError err{};
  EXPECT_EQ(SecStoreAccess_removeRecord("TEST/GONE", &err), 1);
  EXPECT_NE(strstr(err.text, "WRDT-4705: Record with key \"TEST/GONE\" not found in secure storage"), nullptr)
      << err.text;

  const unsigned char value[] = {'a', 'b'};
  ASSERT_EQ(SecStoreAccess_putRecord("TEST/GONE", value, 2, nullptr), 0);
  EXPECT_EQ(SecStoreAccess_removeRecord("TEST/GONE", nullptr), 0);
  unsigned char buf[4];
  size_t len = sizeof buf;
  err = {};
  EXPECT_EQ(SecStoreAccess_getRecord("TEST/GONE", buf, &len, &err), 1);
  EXPECT_NE(strstr(err.text, "WRDT-4218"), nullptr) << err.text;

  // No data, or length 0, deletes as well.
  ASSERT_EQ(SecStoreAccess_putRecord("TEST/GONE", value, 2, nullptr), 0);
  // A length of 0 with data present deletes the record and returns 0.
  EXPECT_EQ(SecStoreAccess_putRecord("TEST/GONE", value, 0, nullptr), 0);
  // Returns 1 because the length-0 write just above has already deleted the record.
  EXPECT_EQ(SecStoreAccess_putRecord("TEST/GONE", nullptr, 2, nullptr), 1);
}

// 65537 bytes is one over the limit and returns 2, while exactly 65536 bytes is stored and read
// back byte for byte.
TEST_F(PlainStore, ValueLimit) {
  std::vector<unsigned char> big(65537, 0xA5);
  SecStoreAccessError err{};
  EXPECT_EQ(SecStoreAccess_putRecord("TEST/BIG", big.data(), big.size(), &err), 2);
  EXPECT_NE(strstr(err.text, "WRDT-5300: Record data for key \"TEST/BIG\" is longer than the permitted length of "
                             "65536 characters/bytes"),
            nullptr)
      << err.text;
  ASSERT_EQ(SecStoreAccess_putRecord("TEST/BIG", big.data(), 65536, nullptr), 0);
  std::vector<unsigned char> back(65536);
  size_t len = back.size();
  ASSERT_EQ(SecStoreAccess_getRecord("TEST/BIG", back.data(), &len, nullptr), 0);
  EXPECT_EQ(len, 65536u);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), big.begin()));
}

TEST_F(PlainStore, ARecordHeldAsTextReadsAsNoBytes) {
  // The record is written through the store's own put API with a text value, bypassing the
  // byte-oriented layer; the API object is released only after its return code is checked.
  RSecWrdtPutRecordAPI *api = RSecWrdtPutRecordAPIGet();
  api->RecordKey = "TEST/TEXT";
  api->RecordValue = "a text value";
  RSecWrdtPutRecord(api);
  ASSERT_EQ(api->ProcessingInfo->ReturnCode, 0);
  RSecWrdtPutRecordAPIRelease(api);
  unsigned char buf[4] = {9, 9, 9, 9};
  size_t len = sizeof buf;
  // Such a record reads as success with length 0, and the buffer keeps its 9s.
  EXPECT_EQ(SecStoreAccess_getRecord("TEST/TEXT", buf, &len, nullptr), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(buf[0], 9);
}

// Nothing but the layer starts the thread library here, as in a JVM: the
// store's lock must hold all the same.
TEST_F(PlainStore, ThreadsWriteAndReadAtOnce) {
  constexpr int kThreads = 4, kRounds = 5;
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so the counters need no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      // Each thread uses its own key, so back[1] must equal the round it just wrote; a value from
      // another round means a lost or torn write.
      std::string key = "TEST/THREAD" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r) {
        unsigned char value[2] = {(unsigned char)t, (unsigned char)r};
        unsigned char back[4];
        size_t len = sizeof back;
        if (SecStoreAccess_putRecord(key.c_str(), value, 2, nullptr) != 0 ||
            SecStoreAccess_getRecord(key.c_str(), back, &len, nullptr) != 0 || len != 2 || back[1] != r)
          ++failures[t];
      }
    });
  for (std::thread &th : threads)
    th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
