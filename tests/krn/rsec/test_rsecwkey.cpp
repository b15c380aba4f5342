// Keys: key compounds, reading key files of both types and their damage,
// the global key mode, the key management actions with the files they hand
// back, and the local key file under the local protection mock.
#include "krn/rsec/rseckey.h"
#include "tests/krn/rsec/rsecwkeytest.h"
#include "tests/support/exports.h"

using namespace rsecwtest;
using namespace rsecwkeytest;

namespace {

// Each test gets a store directory from StoreTest under the id QUM, with the local protection mock
// in mode 2. The tests below show mode 2 as the secure mock, mode 3 as the fallback mock, and mode
// 1 as loading the real crypto library.
class Keys : public StoreTest {
protected:
  // The base SetUp runs first because the configuration call takes dir_ from it as both directory
  // arguments; the mock mode is set after, so every test starts in mode 2 whatever the previous
  // test left.
  void SetUp() override {
    StoreTest::SetUp();
    RSecWrdtSetConfiguration("QUM", dir_.c_str(), dir_.c_str());
    rsecwrdt_setLPSMock(2);
  }
  // The mock returns to mode 1 before the base teardown, so a test that switched to mode 3 or 1
  // does not carry that into other suites.
  void TearDown() override {
    rsecwrdt_setLPSMock(1);
    StoreTest::TearDown();
  }
  // Both names follow the id QUM given in SetUp; a test that configures another id must build its
  // own paths, as the golden test does.
  std::string key_file() const { return (dir_ / "WRDT_QUM.KEY").string(); }
  std::string lky_file() const { return (dir_ / "WRDT_QUM.LKY").string(); }
  static void write(const std::string &p, const std::string &bytes) { write_file(p, bytes); }
  static std::string read(const std::string &p) { return read_file(p); }
};

// Substring check used for messages, which carry chains of several WRDT numbers.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(KeyCompounds, ParseChecksLengthTypeAndBothChecks) {
  // Two compounds of one key: one made without a key id and one bound to "KEY-ONE"; the parser
  // must refuse the bound one under any other id.
  RSecWrdtTypedKey key = typed(key_bytes(3));
  unsigned char plain_compound[RSECWRDT_COMPOUND_LEN], bound[RSECWRDT_COMPOUND_LEN];
  rsecwrdtMakeKeyCompound(nullptr, &key, plain_compound);
  rsecwrdtMakeKeyCompound("KEY-ONE", &key, bound);
  std::string bare = key_bytes(3);
  const std::string long_id(33, 'k');
  // Copies a full 29-byte compound and flips the lowest bit of one byte, so exactly one bit
  // differs and only a checksum can catch it.
  auto changed = [](const unsigned char *c, int at) {
    std::string s((const char *)c, RSECWRDT_COMPOUND_LEN);
    s[at] ^= 1;
    return s;
  };
  // Row layout: the key id handed to the parser, the input bytes, and the expected return code and
  // message. A null message skips the text check, as for the 33-character key id, whose rc alone
  // is checked.
  struct Case {
    const char *what;
    const char *key_id;
    std::string compound;
    int rc;
    const char *message;
  } cases[] = {
      {"bare key", nullptr, bare, 0, ""},
      {"compound without key id", nullptr, std::string((const char *)plain_compound, 29), 0, ""},
      {"compound with its key id", "KEY-ONE", std::string((const char *)bound, 29), 0, ""},
      {"empty", nullptr, "", -12, "Key compound has length 0"},
      {"type 2", nullptr, "\x02" + bare + "abcd", -11, "Key type 2 is not supported"},
      {"28 bytes", nullptr, std::string((const char *)plain_compound, 28), -12,
       "Key compound has incorrect length for key of type 1"},
      {"byte 26 changed", nullptr, changed(plain_compound, 26), -13, "Key compound has incorrect inner checksum"},
      {"key byte changed", nullptr, changed(plain_compound, 5), -13, "Key compound has incorrect inner checksum"},
      {"key id of 33 characters", long_id.c_str(), std::string((const char *)bound, 29), -15, nullptr},
      {"another key id", "KEY-TWO", std::string((const char *)bound, 29), -14,
       "Key compound has incorrect outer checksum for KeyID"},
      // The first byte of a bare key given with a wrong length is a key
      // byte, so it is not quoted as a key type.
      {"a bare key with a key id", "KEY-ONE", bare, -11,
       "Key type is not supported (24 bytes given: a key has 24, a key compound 29 beginning with key type 1)"},
      {"a bare key of 23 bytes", nullptr, bare.substr(1), -11,
       "Key type is not supported (23 bytes given: a key has 24, a key compound 29 beginning with key type 1)"},
  };
  // The rows are independent; each parses into a fresh zeroed key.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RSecWrdtTypedKey out{};
    // The buffer starts as "x" so a success row, which expects "", proves the parser clears the
    // message rather than leaving it untouched.
    char message[128] = "x";
    // The buffer size is passed so the parser can bound its message, 128 bytes here.
    int rc = rsecwrdtParseKeyCompound(c.key_id, c.compound.size(), (const unsigned char *)c.compound.data(), &out,
                                      sizeof message, message);
    EXPECT_EQ(rc, c.rc);
    if (c.message != nullptr) {
      EXPECT_STREQ(message, c.message);
    }
    // Every accepted input, whether a bare 24-byte key or a 29-byte compound, yields key type 1
    // and the same 24 key bytes as the bare key.
    if (rc == 0) {
      EXPECT_EQ(out.KeyType, 1);
      EXPECT_EQ(std::string((const char *)out.Key, 24), bare);
    }
  }
  // Key ids beyond 7 bits count as '#'.
  rsecwrdtMakeKeyCompound("K#Y", &key, bound);
  // The compound is bound to "K#Y" but parsed with a non-ASCII middle character; success shows the
  // byte 0xC4 is taken as '#'. Passing size 0 and a null buffer shows success needs no message
  // buffer.
  RSecWrdtTypedKey out{};
  EXPECT_EQ(rsecwrdtParseKeyCompound("K\xC4Y", 29, bound, &out, 0, nullptr), 0);
}

TEST_F(Keys, WithoutKeyFileTheBuiltInKeyEncrypts) {
  // With no key file the mode is NONE and the current key is reported as 24 zero bytes.
  KeyResult r = key_core();
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.mode, RSECWRDT_GKM_NONE);
  EXPECT_EQ(r.current.KeyType, 1);
  EXPECT_EQ(std::string((const char *)r.current.Key, 24), std::string(24, '\0'));
  unsigned char builtin[24];
  rsecBuiltinRecordKey(builtin);
  // Encrypting the same 128 bytes with the reported key and with the built-in record key must give
  // equal output, so the reported key stands for the built-in one.
  std::string a(128, 'v'), b(128, 'v');
  RSecPEncrypt(r.current.Key, 24, (unsigned char *)a.data(), 128);
  RSecPEncrypt(builtin, 24, (unsigned char *)b.data(), 128);
  EXPECT_EQ(a, b);
  // An empty key file is handled like no key file: rc 0 and mode NONE.
  write(key_file(), "");
  KeyResult empty = key_core();
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.mode, RSECWRDT_GKM_NONE);
}

// A type-1 file and a type-2 file under the fallback KEK with flags 0 both count as plain mode.
TEST_F(Keys, KeyFilesGiveTheirModeAndKey) {
  struct Case {
    const char *what;
    std::string file;
    int mode;
  } cases[] = {
      {"type 1", type1(key_bytes(9)), RSECWRDT_GKM_PLAIN},
      {"type 2, fallback KEK, flags 0", type2({}), RSECWRDT_GKM_PLAIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write(key_file(), c.file);
    KeyResult r = key_core();
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.mode, c.mode);
    // c.what[5] is the character after "type ": '1' in the first row, '2' in the second, choosing
    // key_bytes(9) for the type-1 file and key_bytes(7), the default type-2 key, otherwise.
    EXPECT_EQ(std::string((const char *)r.current.Key, 24), c.what[5] == '1' ? key_bytes(9) : key_bytes(7));
  }
}

TEST_F(Keys, DamagedKeyFilesAreRefusedWithTheirNumber) {
  std::string good = type2({});
  std::string flipped = good;
  flipped[20] ^= 0x10; // writer block
  // Writes a new remaining-length value and recomputes the CRC, so only the length checks can
  // refuse the file. 32769 is called manipulated while 32768 passes that check and then fails
  // because the file has fewer bytes.
  auto with_length = [&](unsigned long length) {
    std::string f = good;
    put32((unsigned char *)f.data() + RSECWRDT_KF_LENGTH, length);
    return with_crc(f);
  };
  // Each plain part is 32 bytes of 'r' followed by a key section: none gives L of 32, type byte 2
  // plus 24 key bytes is an unsupported key type, and type byte 1 plus 24 bytes plus "++" gives 32
  // + 1 + 24 + 2 = 59.
  Type2 short_part, bad_type, long_part;
  short_part.plain_part = std::string(32, 'r');
  bad_type.plain_part = std::string(32, 'r') + '\x02' + key_bytes(7);
  long_part.plain_part = std::string(32, 'r') + '\x01' + key_bytes(7) + "++";
  std::string name = key_file();
  struct Case {
    const char *what;
    std::string file;
    int rc;
    std::string message;
  } cases[] = {
      {"11 bytes", good.substr(0, 11), RSEC_WRDT_FORMAT,
       "WRDT-2309: Key file \"" + name + "\" has content that is shorter than the expected length for the header"},
      {"wrong preamble", "XSecWrdtKey" + good.substr(11), RSEC_WRDT_FORMAT,
       "WRDT-2316: Key file \"" + name + "\" header does not start with preamble"},
      {"type 3", good.substr(0, 11) + '\x03' + good.substr(12), RSEC_WRDT_FORMAT,
       "WRDT-2425: Key file \"" + name + "\" has wrong type code"},
      {"short type 1", type1(key_bytes(1)).substr(0, 91), RSEC_WRDT_FORMAT,
       "WRDT-2337: Key file \"" + name + "\" (type 1) has content that is shorter than the expected length"},
      {"short open part", good.substr(0, 129), RSEC_WRDT_FORMAT,
       "WRDT-2363: Key file \"" + name + "\" (type 2) has content that is shorter than the expected length"},
      {"L = 32769", with_length(32769), RSEC_WRDT_FORMAT,
       "WRDT-2376: Key file \"" + name + "\" (type 2) specifies a manipulated value for the remaining length"},
      {"L = 32768 and a shorter file", with_length(32768), RSEC_WRDT_FORMAT,
       "WRDT-2391: Key file \"" + name +
           "\" (type 2) specifies a length of the encrypted part of 32768 bytes, but such many cannot be read from "
           "the file"},
      {"a flipped bit of the writer block", flipped, RSEC_WRDT_FORMAT,
       "WRDT-2406: Key file \"" + name + "\" (type 2) has incorrect CRC32 checksum"},
      {"the same with the CRC recomputed", with_crc(flipped), RSEC_WRDT_KEK_MISMATCH, "WRDT-2600: The key encryption "
                                                                                    "key does not match the key file."},
      {"key-encryption type 7", [&] {
         // The KEK type is set to 7 with the CRC recomputed, so the file passes the CRC check and
         // fails only on the unsupported type.
         std::string f = good;
         f[RSECWRDT_KF_KEK_TYPE] = 7;
         return with_crc(f);
       }(),
       RSEC_WRDT_FORMAT, "WRDT-2544: Key encryption type 7 is not supported"},
      {"L of 32", type2(short_part), RSEC_WRDT_FORMAT,
       "WRDT-2617: Key file \"" + name + "\" (type 2) has a key section which is too short"},
      {"key type byte 2", type2(bad_type), RSEC_WRDT_FORMAT, "WRDT-2641: Encryption key type 2 is not supported"},
      {"L of 59", type2(long_part), RSEC_WRDT_FORMAT,
       "WRDT-2628: Key file \"" + name + "\" (type 2) has an unexpected length of the encryption key"},
  };
  // Each row overwrites the same key file, so no row depends on the previous one.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write(name, c.file);
    KeyResult r = key_core();
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_TRUE(contains(r.message, c.message)) << r.message;
    // Every refused file must leave the current key all zero, so a partly read file never supplies
    // key bytes.
    EXPECT_EQ(std::string((const char *)r.current.Key, 24), std::string(24, '\0')) << "no key after a failure";
  }
}

TEST_F(Keys, ChangeKeyWithoutLpsWritesAFileTheNextCallReads) {
  // An explicit new key with no password asks for a plain type-2 key file and no local key file.
  RSecWrdtTypedKey fresh = typed(key_bytes(40));
  KeyInputs in;
  in.new_key = &fresh;
  in.explicit_key = 1;
  KeyResult r = key_core(in);
  ASSERT_EQ(r.rc, 0) << r.message;
  // 187 bytes is 130 bytes up to the encrypted part plus the 57 the length field states; 57 is 32
  // + 1 + 24, as in the damaged-file table.
  ASSERT_EQ(r.key_file.size(), 187u);
  EXPECT_TRUE(r.lky.empty());
  EXPECT_EQ(r.key_file.substr(0, 12), std::string("RSecWrdtKey\x02", 12));
  EXPECT_EQ(r.key_file[RSECWRDT_KF_KEK_TYPE], 0);
  EXPECT_EQ(r.key_file.substr(RSECWRDT_KF_SALT, 32), std::string(32, '\0'));
  EXPECT_EQ(r.key_file[RSECWRDT_KF_FLAGS], RSECWRDT_KF_FLAG_EXPLICIT);
  EXPECT_EQ(rsecwrec::get32((const unsigned char *)r.key_file.data() + RSECWRDT_KF_LENGTH), 57u);
  // Sealed under the fallback KEK, as an independent HMAC finds.
  std::string kek = fallback_kek();
  // The 20-byte seal is compared with HMAC-SHA1 under the fallback KEK over the file with bytes
  // 106 to 129 left out.
  EXPECT_EQ(r.key_file.substr(RSECWRDT_KF_SEAL, 20),
            hmac_sha1((const unsigned char *)kek.data(), r.key_file.substr(0, 106) + r.key_file.substr(130)));
  // The written file is read back by a call without inputs, which must give plain mode, the new
  // key and the explicit flag.
  write(key_file(), r.key_file);
  KeyResult next = key_core();
  ASSERT_EQ(next.rc, 0) << next.message;
  EXPECT_EQ(next.mode, RSECWRDT_GKM_PLAIN);
  EXPECT_EQ(std::string((const char *)next.current.Key, 24), key_bytes(40));
  EXPECT_EQ(next.flags, RSECWRDT_KF_FLAG_EXPLICIT);
}

TEST_F(Keys, LpsModeFromIntroductionToLeaving) {
  RSecWrdtTypedKey ek1 = typed(key_bytes(50)), ek2 = typed(key_bytes(60)), ek3 = typed(key_bytes(70));
  // Introduce LPS with the key the store has: refused.
  KeyInputs same;
  // With no key file yet, this zero key equals the key the store reports, so the introduction is
  // refused with WRDT-2715; no file is written, so the second call sees the same state.
  RSecWrdtTypedKey zero{1, {}};
  same.new_key = &zero;
  same.new_password = "pw-1";
  EXPECT_TRUE(contains(key_core(same).message, "WRDT-2715"));
  EXPECT_EQ(key_core(same).rc, RSEC_WRDT_KEY_MODE_MISMATCH);
  // A password on a store not in LPS mode.
  KeyInputs change_in_lps;
  change_in_lps.new_key = &ek2;
  change_in_lps.password = "pw-1";
  KeyResult not_lps = key_core(change_in_lps);
  EXPECT_EQ(not_lps.rc, RSEC_WRDT_KEY_MODE_MISMATCH);
  EXPECT_TRUE(contains(not_lps.message, "WRDT-2457")) << not_lps.message;

  // New key plus new password introduces LPS mode: KEK type 1, a non-zero salt, no fallback flag,
  // and a local key file of 76 header bytes and 48 protected bytes.
  KeyInputs intro;
  intro.new_key = &ek1;
  intro.new_password = "pw-1";
  KeyResult r = key_core(intro);
  ASSERT_EQ(r.rc, 0) << r.message;
  ASSERT_EQ(r.key_file.size(), 187u);
  EXPECT_EQ(r.key_file[RSECWRDT_KF_KEK_TYPE], 1);
  EXPECT_NE(r.key_file.substr(RSECWRDT_KF_SALT, 32), std::string(32, '\0'));
  EXPECT_EQ(r.key_file[RSECWRDT_KF_FLAGS] & RSECWRDT_KF_FLAG_FALLBACK, 0);
  ASSERT_EQ(r.lky.size(), 76u + 25 + 23);
  // The mock's protected data: begin mark, "S", key type 1 and the KEK, end mark.
  std::string prot = r.lky.substr(76);
  EXPECT_EQ(prot.substr(0, 13), "LPSMOCKBEGINS");
  EXPECT_EQ(prot[13], 1);
  EXPECT_EQ(prot.substr(prot.size() - 10), "LPSMOCKEND");
  // Byte 11 of the local key file marks its producer: 0 for the mock; the tests below set 1 to
  // make a file of the real implementation.
  EXPECT_EQ(r.lky[11], 0) << "protection kind of the mock";
  // The KEK is PBKDF2-HMAC-SHA1 of the password over the stored salt.
  unsigned char kek[24];
  std::string salt = r.key_file.substr(RSECWRDT_KF_SALT, 32);
  // 4 is the length of "pw-1"; 10000 iterations with a 24-byte output give the KEK that the mock's
  // protected data must hold.
  PKCS5_PBKDF2_HMAC_SHA1("pw-1", 4, (const unsigned char *)salt.data(), 32, 10000, 24, kek);
  EXPECT_EQ(prot.substr(14, 24), std::string((const char *)kek, 24));
  write(key_file(), r.key_file);
  write(lky_file(), r.lky);

  // Without inputs the key now comes through the local key file: LPS mode, local key state 1, and
  // the introduced key.
  KeyResult plain = key_core();
  ASSERT_EQ(plain.rc, 0) << plain.message;
  EXPECT_EQ(plain.mode, RSECWRDT_GKM_LPS);
  EXPECT_EQ(plain.lky_state, 1);
  EXPECT_EQ(std::string((const char *)plain.current.Key, 24), key_bytes(50));

  // Inputs of a store without LPS on one with LPS.
  KeyInputs without;
  // A new key without a password is an input of a store outside LPS mode, refused here with
  // WRDT-2449.
  without.new_key = &ek2;
  EXPECT_TRUE(contains(key_core(without).message, "WRDT-2449"));
  // A new password without a new key is no action.
  KeyInputs no_key;
  no_key.new_password = "pw-2";
  KeyResult none = key_core(no_key);
  EXPECT_EQ(none.rc, RSEC_WRDT_KEY_INPUTS);
  EXPECT_TRUE(contains(none.message, "WRDT-2244"));
  // A wrong password.
  KeyInputs wrong = change_in_lps;
  wrong.password = "not-it";
  EXPECT_EQ(key_core(wrong).rc, RSEC_WRDT_KEK_MISMATCH);

  // Change the key in LPS mode: salt and KEK kept, no new local key file.
  KeyResult changed = key_core(change_in_lps);
  ASSERT_EQ(changed.rc, 0) << changed.message;
  EXPECT_TRUE(changed.lky.empty());
  EXPECT_EQ(changed.key_file.substr(RSECWRDT_KF_SALT, 32), salt);
  write(key_file(), changed.key_file);
  EXPECT_EQ(std::string((const char *)key_core().current.Key, 24), key_bytes(60));

  // A local key file of another KEK stops the change.
  std::string lky = read(lky_file());
  // The first KEK byte in the protected part is changed and the CRC recomputed, so the local key
  // file is well formed but holds another KEK, and the change stops with WRDT-2689.
  std::string other = lky;
  other[76 + 14] ^= 1;
  write(lky_file(), with_lky_crc(other));
  KeyResult mismatch = key_core(change_in_lps);
  EXPECT_EQ(mismatch.rc, RSEC_WRDT_KEK_MISMATCH);
  EXPECT_TRUE(contains(mismatch.message, "WRDT-2689")) << mismatch.message;
  // Register rewrites it with the KEK of the password.
  KeyInputs reg;
  reg.password = "pw-1";
  KeyResult registered = key_core(reg);
  ASSERT_EQ(registered.rc, 0) << registered.message;
  EXPECT_TRUE(registered.key_file.empty());
  EXPECT_EQ(registered.lky.substr(76), lky.substr(76));
  write(lky_file(), registered.lky);

  // Leave LPS mode: the fallback KEK, no salt.
  KeyInputs leave;
  leave.new_key = &ek3;
  leave.password = "pw-1";
  leave.disable_lps = 1;
  KeyResult left = key_core(leave);
  ASSERT_EQ(left.rc, 0) << left.message;
  EXPECT_EQ(left.key_file[RSECWRDT_KF_KEK_TYPE], 0);
  EXPECT_EQ(left.key_file.substr(RSECWRDT_KF_SALT, 32), std::string(32, '\0'));
  write(key_file(), left.key_file);
  KeyResult after = key_core();
  EXPECT_EQ(after.mode, RSECWRDT_GKM_PLAIN);
  EXPECT_EQ(std::string((const char *)after.current.Key, 24), key_bytes(70));
}

// Declared here because the next test uses it; its definition follows the global key mode test.
void make_lps_store(const std::string &key_file, const std::string &lky_file, unsigned char allow_fallback);

// The remaining rows of the action table: what each writes into the new key
// file and whether it hands back a new local key file.
TEST_F(Keys, PasswordChangesAndFallbackPermissions) {
  // Every row starts from this store with key_bytes(90) and password "pw"; rows that write files
  // restore them afterwards.
  make_lps_store(key_file(), lky_file(), 0);
  std::string old_salt = read(key_file()).substr(RSECWRDT_KF_SALT, 32);
  RSecWrdtTypedKey same = typed(key_bytes(90)), other = typed(key_bytes(91));
  struct Case {
    const char *what;
    const RSecWrdtTypedKey *key;
    unsigned char allow_fallback;
    bool new_password;
    int rc;
    unsigned char fallback_bit;
    bool salt_kept, new_lky;
  } cases[] = {
      {"change registration password with the same key", &same, 0, true, RSEC_WRDT_KEY_MODE_MISMATCH, 0, false, false},
      {"change registration password", &other, 0, true, 0, 0, false, true},
      {"change registration password, fallback permitted, same key", &same, 1, true, 0, 1, false, true},
      {"change key in LPS mode, fallback permitted", &other, 1, false, 0, 1, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KeyInputs in;
    in.new_key = c.key;
    in.password = "pw";
    // Only rows with a new password ask for "pw-new"; a null new password makes the row a plain
    // key change.
    in.new_password = c.new_password ? "pw-new" : nullptr;
    in.allow_fallback = c.allow_fallback;
    KeyResult r = key_core(in);
    ASSERT_EQ(r.rc, c.rc) << r.message;
    // The one refused row is the same key with a new password and no fallback change, which must
    // report WRDT-2715.
    if (r.rc != 0) {
      EXPECT_TRUE(contains(r.message, "WRDT-2715")) << r.message;
      continue;
    }
    ASSERT_EQ(r.key_file.size(), 187u);
    EXPECT_EQ(r.key_file[RSECWRDT_KF_KEK_TYPE], 1);
    EXPECT_EQ(r.key_file[RSECWRDT_KF_FLAGS] & RSECWRDT_KF_FLAG_FALLBACK, c.fallback_bit);
    EXPECT_EQ(r.key_file.substr(RSECWRDT_KF_SALT, 32) == old_salt, c.salt_kept);
    EXPECT_EQ(!r.lky.empty(), c.new_lky);
    // The new files are written in place to show the new password opens them and the old one no
    // longer does; the saved originals are written back so the next row starts from the unchanged
    // store.
    if (c.new_password) {
      // The new files open with the new password and no longer with the old one.
      std::string saved_key = read(key_file()), saved_lky = read(lky_file());
      write(key_file(), r.key_file);
      write(lky_file(), r.lky);
      KeyInputs reg;
      reg.password = "pw-new";
      EXPECT_EQ(key_core(reg).rc, 0);
      reg.password = "pw";
      EXPECT_EQ(key_core(reg).rc, RSEC_WRDT_KEK_MISMATCH);
      KeyResult plain = key_core();
      EXPECT_EQ(plain.rc, 0) << plain.message;
      EXPECT_EQ(std::string((const char *)plain.current.Key, 24),
                std::string((const char *)c.key->Key, 24));
      write(key_file(), saved_key);
      write(lky_file(), saved_lky);
    }
  }
}

TEST_F(Keys, GlobalKeyModesOfLpsFiles) {
  struct Case {
    unsigned char flags;
    int mode;
  } cases[] = {{0, RSECWRDT_GKM_LPS}, {1, RSECWRDT_GKM_LPS_FALLBACK}, {3, RSECWRDT_GKM_STANDALONE},
               {2, RSECWRDT_GKM_STANDALONE}};
  // Each flags value gets a KEK type 1 file and no local key file: the mode comes from the flags
  // (0 LPS, 1 LPS fallback, 2 and 3 standalone) even though reading the KEK then fails with
  // WRDT-2521 and WRDT-1794.
  for (const Case &c : cases) {
    Type2 t;
    t.kek_type = 1;
    t.flags = c.flags;
    write(key_file(), type2(t));
    std::remove(lky_file().c_str());
    KeyResult r = key_core();
    EXPECT_EQ(r.mode, c.mode) << (int)c.flags;
    EXPECT_EQ(r.rc, RSEC_WRDT_KEK_MISMATCH) << "no local key file";
    EXPECT_TRUE(contains(r.message, "WRDT-2521")) << r.message;
    EXPECT_TRUE(contains(r.message, "WRDT-1794")) << r.message;
  }
}

// A store in LPS mode under the mock mode in effect.
void make_lps_store(const std::string &key_file, const std::string &lky_file, unsigned char allow_fallback) {
  RSecWrdtTypedKey ek = typed(key_bytes(90));
  KeyInputs intro;
  intro.new_key = &ek;
  intro.new_password = "pw";
  intro.allow_fallback = allow_fallback;
  KeyResult r = key_core(intro);
  ASSERT_EQ(r.rc, 0) << r.message;
  write_file(key_file, r.key_file);
  write_file(lky_file, r.lky);
}

TEST_F(Keys, MockModesPretendSecureAndFallbackProtection) {
  make_lps_store(key_file(), lky_file(), 0);
  EXPECT_EQ(key_core().lky_state, 1);

  // Under the fallback mock, registering a store made by the secure mock is refused with
  // WRDT-3020, yet reading it still works because the marker in the file, not the active mode,
  // decides.
  rsecwrdt_setLPSMock(3);
  RSecWrdtTypedKey ek = typed(key_bytes(91));
  KeyInputs reg;
  reg.password = "pw";
  KeyResult refused = key_core(reg);
  EXPECT_EQ(refused.rc, RSEC_WRDT_KEY_MODE_MISMATCH);
  EXPECT_TRUE(contains(refused.message, "WRDT-3020")) << refused.message;
  // A file of the secure mock reads under the fallback mock (the marker decides).
  EXPECT_EQ(key_core().lky_state, 1);
  // Without the key file the introduction starts afresh; made under the fallback mock with
  // fallback allowed, it reads as state 2 and mode LPS fallback.
  std::remove(key_file().c_str());
  make_lps_store(key_file(), lky_file(), 1);
  KeyResult fallback = key_core();
  EXPECT_EQ(fallback.rc, 0) << fallback.message;
  EXPECT_EQ(fallback.lky_state, 2);
  EXPECT_EQ(fallback.mode, RSECWRDT_GKM_LPS_FALLBACK);
  // Byte 12 of the protected part is the last character of the begin mark: 'F' under the fallback
  // mock where the secure mock writes 'S'.
  EXPECT_EQ(read(lky_file())[76 + 12], 'F');
  (void)ek;
}

TEST_F(Keys, MockBehavioursAndDamagedLocalKeyFiles) {
  make_lps_store(key_file(), lky_file(), 0);
  std::string lky = read(lky_file());
  std::string lky_name = lky_file(), key_name = key_file();
  std::string k1957 = "WRDT-1957: Key encryption key for key file \"" + key_name +
                      "\" cannot be read from local key file \"" + lky_name + "\"";
  // First byte 2 claims key type 2 in 25 bytes; first byte 1 in 10 bytes claims type 1 with too
  // short a KEK.
  static const unsigned char wrong_type[25] = {2};
  static const unsigned char short_kek[10] = {1};
  // behaviour, data and length go to the mock; a non-empty lky replaces the good file; messages
  // must appear in the chain in this order, newest first.
  struct Case {
    const char *what;
    int behaviour;
    const unsigned char *data;
    unsigned int length;
    std::string lky; // "" keeps the good file
    int rc;
    std::vector<std::string> messages; // in the chain, newest first
  } cases[] = {
      {"unprotect fails", 2, nullptr, 0, "", RSEC_WRDT_KEK_MISMATCH,
       {"WRDT-2521", k1957, "WRDT-1902: LPS decryption failed with message \"Simulated error from LPS Mock\" (error "
                            "code 3)"}},
      {"the fallback query fails", 4, nullptr, 0, "", RSEC_WRDT_LPS_FAILED, {k1957, "secLpsIsFallback(1) == 3"}},
      {"loading fails", 6, nullptr, 0, "", RSEC_WRDT_CRYPTOLIB_LOAD, {k1957, "LPS mock simulates UMQ load error"}},
      {"a KEK of key type 2", 1, wrong_type, 25, "", RSEC_WRDT_FORMAT,
       {k1957, "WRDT-1940: The protected data in the LKY file claim an incorrect key type 2"}},
      {"a KEK of 9 bytes", 1, short_kek, 10, "", RSEC_WRDT_FORMAT,
       {k1957, "WRDT-1946: The protected data in the LKY file have an unexpected length 10 for a key of type 1"}},
      {"no data", 1, short_kek, 0, "", RSEC_WRDT_FORMAT,
       {k1957, "WRDT-1933: The data returned from LPS are shorter than expected (length 0)"}},
      {"75 bytes", 0, nullptr, 0, lky.substr(0, 75), RSEC_WRDT_FORMAT,
       {k1957, "WRDT-1804: Content is shorter than the expected length for the header"}},
      {"wrong preamble", 0, nullptr, 0, "X" + lky.substr(1), RSEC_WRDT_FORMAT,
       {k1957, "WRDT-1811: Header does not start with preamble"}},
      {"N above 32768", 0, nullptr, 0, [&] {
         // Offset 68 holds the remaining length; 32769 is refused without a CRC recompute, so the
         // length check comes before the CRC.
         std::string f = lky;
         put32((unsigned char *)f.data() + 68, 32769);
         return f;
       }(), RSEC_WRDT_FORMAT, {k1957, "WRDT-1824: Manipulated value for the remaining length"}},
      {"short protected part", 0, nullptr, 0, lky.substr(0, lky.size() - 1), RSEC_WRDT_FORMAT,
       {k1957, "WRDT-1838: Length of the LPS protected part is 48 bytes, but such many cannot be read from the file"}},
      {"a changed protected byte", 0, nullptr, 0, [&] {
         // Byte 80 lies in the protected part; without a recomputed CRC the file fails its CRC
         // check.
         std::string f = lky;
         f[80] ^= 1;
         return f;
       }(), RSEC_WRDT_FORMAT, {k1957, "WRDT-1854: Incorrect CRC32 checksum"}},
      {"a library's file", 0, nullptr, 0, [&] {
         // Producer byte 1 with a fresh CRC marks a file of the real implementation, which the
         // active mock refuses as API misuse.
         std::string f = lky;
         f[11] = 1;
         return with_lky_crc(f);
       }(), RSEC_WRDT_API_MISUSE, {k1957, "WRDT-1876: File stems from the real LPS implementation and cannot be read "
                                          "by the currently active mock"}},
  };
  // Mock mode and behaviour are set anew in each row, so a failing behaviour from one row cannot
  // reach the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rsecwrdt_setLPSMock(2);
    rsecwrdt_setLPSMockBehavior(c.behaviour, c.data, c.length);
    write(lky_file(), c.lky.empty() ? lky : c.lky);
    KeyResult r = key_core();
    EXPECT_EQ(r.rc, c.rc);
    // Each message is searched from where the previous one was found, so the test checks order as
    // well as presence.
    size_t at = 0;
    for (const std::string &m : c.messages) {
      size_t found = r.message.find(m, at);
      EXPECT_NE(found, std::string::npos) << m << "\n in: " << r.message;
      if (found != std::string::npos)
        at = found;
    }
  }
  // Protection and info failures.
  rsecwrdt_setLPSMock(2);
  // Behaviour 3 makes protection fail, so a registration, which must protect the KEK anew, fails
  // with RC 6.
  rsecwrdt_setLPSMockBehavior(3, nullptr, 0);
  KeyInputs reg;
  reg.password = "pw";
  write(lky_file(), lky);
  KeyResult protect = key_core(reg);
  EXPECT_EQ(protect.rc, RSEC_WRDT_LPS_FAILED);
  EXPECT_TRUE(contains(protect.message,
                       "WRDT-2987: LPS protection of the key encryption key failed with RC = 6 (Simulated error from "
                       "protect)"))
      << protect.message;
  rsecwrdt_setLPSMockBehavior(5, nullptr, 0);
  // The functions are loaded first so lpsProxy holds the mock's entry points for the direct calls
  // below.
  ASSERT_EQ(RunProbe([] { return rsecwrdt_loadLPSfunctions(); }).rc, 0);
  int info = -1;
  char message[LPS_MESSAGE_SIZE];
  EXPECT_EQ(lpsProxy.info(&info, message), 12);
  EXPECT_STREQ(message, "Simulated error from Info");
  rsecwrdt_setLPSMockBehavior(0, nullptr, 0);
  EXPECT_EQ(lpsProxy.info(&info, message), 0);
  EXPECT_EQ(info, 1);
  EXPECT_STREQ(message, "LPS Mock for WrdtStore Unit Testing (pretended mode: Secure)");
  EXPECT_STREQ(lpsProxy.libraryVersion, "LPS Mock in the WrdtStore Library");
  // Free leaves nothing behind.
  unsigned char *p = nullptr;
  unsigned int n = 0;
  int level = -1;
  // Protecting 3 bytes returns 26: the 13-byte begin mark, the 3 data bytes and the 10-byte end
  // mark.
  ASSERT_EQ(lpsProxy.protect("WRDT_QUM", "", (const unsigned char *)"abc", 3, &p, &n, message, &level), 0);
  EXPECT_EQ(n, 26u);
  EXPECT_EQ(lpsProxy.free(&p, &n, message), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0u);
}

// Without the crypto library (none of the default name on the library path).
TEST_F(Keys, WithoutTheCryptoLibraryLpsStoresNeedThePassword) {
  // The local key file is marked as from the real implementation, and mode 1 then tries to load
  // the crypto library, which fails with WRDT-1172.
  make_lps_store(key_file(), lky_file(), 0);
  std::string lky = read(lky_file());
  lky[11] = 1;
  write(lky_file(), with_lky_crc(lky));
  rsecwrdt_setLPSMock(1);
  KeyResult r = key_core();
  EXPECT_EQ(r.rc, RSEC_WRDT_CRYPTOLIB_LOAD);
  EXPECT_TRUE(contains(r.message, "WRDT-1172: Loading UlmacryptLib from \"libkuvcrypto.so\" failed with return code"))
      << r.message;
  EXPECT_EQ(lpsProxy.libraryKind, RSECWRDT_LPS_DEFAULT_NAME);
  // With the registration password the store still opens.
  RSecWrdtTypedKey ek = typed(key_bytes(95));
  // The password path derives the KEK from the salt without the local key file, so leaving LPS
  // mode still works without the library.
  KeyInputs change;
  change.new_key = &ek;
  change.password = "pw";
  change.disable_lps = 1;
  KeyResult left = key_core(change);
  EXPECT_EQ(left.rc, 0) << left.message;
  // A configured path that fails falls back to the default name.
  setenv("KUVPROFILE_IN_EFFECT", "DEFAULT.PFL", 1);
  setenv("KUVCRYPTOLIB", "/nonexistent/libkuvcrypto.so", 1);
  rsecwrdt_setLPSMock(1);
  Outcome load = RunProbe([] { return rsecwrdt_loadLPSfunctions(); });
  unsetenv("KUVCRYPTOLIB");
  EXPECT_EQ(load.rc, RSEC_WRDT_CRYPTOLIB_LOAD);
  EXPECT_TRUE(contains(load.message, "WRDT-1198: Loading UlmacryptLib from \"/nonexistent/libkuvcrypto.so\" failed"))
      << load.message;
  EXPECT_TRUE(contains(load.message, "Attempting alternative lookup by relative name \"libkuvcrypto.so\""));
  EXPECT_LT(load.message.find("WRDT-1172"), load.message.find("WRDT-1198")) << "newest first";
  rsecwrdt_setLPSMock(1);
  // With the profile variable still set but the library variable gone, loading reports an
  // incomplete configuration, WRDT-1152.
  Outcome none = RunProbe([] { return rsecwrdt_loadLPSfunctions(); });
  EXPECT_EQ(none.rc, RSEC_WRDT_CONFIG_INCOMPLETE);
  EXPECT_TRUE(contains(none.message, "WRDT-1152")) << none.message;
}

TEST(KeyExports, OnlyTheMockSwitchesLeaveTheLibrary) {
  // Compares the library's exported symbols against two lists: the two mock switches, and internal
  // key and LPS functions plus lpsProxy.
  kuvtest::ExpectExports({"rsecwrdt_setLPSMock", "rsecwrdt_setLPSMockBehavior"},
                         {"rsecwrdt_keyCore", "rsecwrdtParseKeyCompound", "rsecwrdt_readKEKfromLKY",
                          "rsecwrdt_loadLPSfunctions", "secLpsProtectData", "secLpsUnprotectData", "secLpsFreeData",
                          "secLpsGetInfo", "secLpsIsFallback", "auxLpsSetKUVCRYPTOLIB", "lpsProxy"});
}

// --- golden key files ---

std::string golden_dir() {
  // Without KUV_SOURCE_DIR the golden files are looked for under the current directory.
  const char *src = getenv("KUV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/krn/rsec/golden";
}

// GLD: type 2 under the fallback KEK; GLP: LPS mode, password
// "golden-password", with a local key file of the secure mock.
TEST_F(Keys, GoldenKeyFilesDecodeByteForByte) {
  // Copies owner-only in the test's directory: the store reads no file that
  // others can read.
  std::string dir = dir_.string();
  // GLD expects KEK type 0, the explicit flag, plain mode and key 0x41; GLP expects KEK type 1,
  // flags 0, LPS mode, state 1 and key 0x51, chosen by the third character of the id.
  for (const char *sid : {"GLD", "GLP"}) {
    SCOPED_TRACE(sid);
    for (const char *ext : {".KEY", ".LKY"}) {
      std::string golden = golden_dir() + "/WRDT_" + sid + ext;
      // Only golden files that exist are copied; a missing key file leaves an empty read and fails
      // the size check.
      if (std::filesystem::exists(golden))
        write_file(dir + "/WRDT_" + sid + ext, read(golden));
    }
    RSecWrdtSetConfiguration(sid, dir.c_str(), dir.c_str());
    std::string file = read(dir + "/WRDT_" + sid + ".KEY");
    ASSERT_EQ(file.size(), 187u);
    bool lps = sid[2] == 'P';
    EXPECT_EQ(file[RSECWRDT_KF_KEK_TYPE], lps ? 1 : 0);
    EXPECT_EQ(file[RSECWRDT_KF_FLAGS], lps ? 0 : RSECWRDT_KF_FLAG_EXPLICIT);
    KeyResult r = key_core();
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.mode, lps ? RSECWRDT_GKM_LPS : RSECWRDT_GKM_PLAIN);
    EXPECT_EQ(r.lky_state, lps ? 1 : 0);
    EXPECT_EQ(std::string((const char *)r.current.Key, 24), key_bytes(lps ? 0x51 : 0x41));
    // The key change is not written, so the copied golden files stay as they are; 15 is the length
    // of "golden-password".
    if (lps) {
      // The password opens it too, and the local key file holds its KEK.
      RSecWrdtTypedKey ek = typed(key_bytes(0x52));
      KeyInputs change;
      change.new_key = &ek;
      change.password = "golden-password";
      EXPECT_EQ(key_core(change).rc, 0);
      std::string lky = read(dir + "/WRDT_GLP.LKY");
      unsigned char kek[24];
      std::string salt = file.substr(RSECWRDT_KF_SALT, 32);
      PKCS5_PBKDF2_HMAC_SHA1("golden-password", 15, (const unsigned char *)salt.data(), 32, 10000, 24, kek);
      EXPECT_EQ(lky.substr(76), "LPSMOCKBEGINS\x01" + std::string((const char *)kek, 24) + "LPSMOCKEND");
    }
  }
}

// Writes the golden key files anew; run only by hand.
TEST_F(Keys, DISABLED_WriteGoldenKeyFiles) {
  // Writes straight into the golden directory under the fixture's mock mode 2, so GLP gets a local
  // key file of the secure mock.
  std::string dir = golden_dir();
  RSecWrdtSetConfiguration("GLD", dir.c_str(), dir.c_str());
  RSecWrdtTypedKey gld = typed(key_bytes(0x41));
  KeyInputs plain;
  plain.new_key = &gld;
  plain.explicit_key = 1;
  KeyResult a = key_core(plain);
  ASSERT_EQ(a.rc, 0) << a.message;
  write(dir + "/WRDT_GLD.KEY", a.key_file);
  RSecWrdtSetConfiguration("GLP", dir.c_str(), dir.c_str());
  RSecWrdtTypedKey glp = typed(key_bytes(0x51));
  KeyInputs lps;
  lps.new_key = &glp;
  lps.new_password = "golden-password";
  KeyResult b = key_core(lps);
  ASSERT_EQ(b.rc, 0) << b.message;
  write(dir + "/WRDT_GLP.KEY", b.key_file);
  write(dir + "/WRDT_GLP.LKY", b.lky);
}

} // namespace
