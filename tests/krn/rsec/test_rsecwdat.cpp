// Data file: payload coding in its plain and encrypted forms, the keys tried
// when reading, the seal, the 7-bit text coding, the writer block, the
// record walk over sound and damaged files, and the committed golden file
// that every later build must read.
#include <openssl/evp.h>
#include <sched.h>
#include <sys/wait.h>

#include <random>
#include <unordered_set>

#include "base/ni/nixx.h"
#include "krn/rsec/rsecbkey.h"
#include "krn/rsec/rsecstoc.h"
#include "tests/krn/rsec/rsecwrec.h"
#include "tests/krn/rsec/rsecwtest.h"
#include "tests/support/exports.h"

using namespace rsecwtest;
using namespace rsecwrec;

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The generator is seeded, so each case gets the same bytes on every run; each byte is the low 8
// bits of one draw.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s)
    c = (char)(gen() & 0xFF);
  return s;
}

// Byte i is fill + 17*i modulo 256, e.g. fill 1 gives 1, 18, 35, ...; different fills give
// different 24-byte keys.
RSecWrdtTypedKey key_of(unsigned char fill, int type = 1) {
  RSecWrdtTypedKey k{type, {}};
  for (int i = 0; i < 24; ++i)
    k.Key[i] = (unsigned char)(fill + 17 * i);
  return k;
}

const RSecWrdtTypedKey &kDefault = rsecwrdtDefaultGlobalKeyFor3DES;

// A header for decoding: the record key "REC.KEY" and the flags.
std::string header_for(bool plain, bool binary) {
  RecordSpec s;
  s.key = "REC.KEY";
  s.plain = plain;
  s.binary = binary;
  // A record with an empty payload is built, and the RSECWRDT_DATA_HEADER_LEN bytes after its
  // prefix are cut out as the header.
  return record_with_payload(s, "").substr(RSECWRDT_RECORD_PREFIX_LEN, RSECWRDT_DATA_HEADER_LEN);
}

// Result of one decode: the return code, the structure as the decoder left it, and the value
// copied out before the free.
struct Decoded {
  int rc;
  RSecWrdtApplicationData data;
  std::string value; // bytes or text
};

Decoded decode(const std::string &payload, bool plain, bool binary, const RSecWrdtTypedKey *store = &kDefault,
               const RSecWrdtTypedKey *migration = nullptr, const RSecWrdtTypedKey *new_key = nullptr) {
  // Zeroed so the value stays empty when the decoder sets neither pointer.
  Decoded d{};
  std::string header = header_for(plain, binary);
  d.rc = rsecwrdt_getPayloadApplicationDataFromRecordData(payload.size(), (const unsigned char *)payload.data(),
                                                         (const unsigned char *)header.data(), plain, binary, store,
                                                         migration, new_key, &d.data);
  // Bytes are copied with their length, since they may hold zeros; text is copied up to its
  // terminator and takes precedence if both are set.
  if (d.data.ByteValue != nullptr)
    d.value.assign((const char *)d.data.ByteValue, d.data.ByteValueLength);
  if (d.data.TextValue != nullptr)
    d.value = d.data.TextValue;
  // Tests only compare the kept flags and check ByteValue against nullptr; the kept pointers are
  // never followed.
  RSecWrdtApplicationData copy = d.data;
  rsecwrdt_freeApplicationData(&d.data);
  d.data = copy; // the flags and pointers as the decoder left them (freed)
  return d;
}

// Fixture over StoreTest whose SetUp also configures store "QUM" in the test directory.
class DataFile : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Calls made inside a probe find a store configured.
    RSecWrdtSetConfiguration("QUM", dir_.c_str(), dir_.c_str());
  }
};

// The block behind an encrypted payload, under the default key.
std::string decipher_whole(std::string payload) {
  // The payload is taken by value, so the caller's enciphered copy stays as it was.
  RSecPDecryptWhole(RSEC_DEFAULT_KEY, 24, (unsigned char *)payload.data(), payload.size());
  return payload;
}

// Block = 32 bytes of head plus the value, rounded up to 128: 96 gives 128, 97 gives 256, 0 gives
// 128, 65504 gives 65536, 65505 gives 65664, 70000 gives 70144.
TEST_F(DataFile, EncryptedPayloadsAreWholeMultiplesOf128AndReadBack) {
  struct Case {
    size_t length;
    bool binary;
    size_t payload;
  } cases[] = {{96, true, 128},       {97, true, 256},       {6, false, 128},       {0, true, 128},
               {0, false, 128},       {65377, true, 65536},  {65504, true, 65536},  {65505, true, 65664},
               {65536, true, 65664},  {70000, true, 70144}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.binary ? " bytes" : " characters"));
    RecordSpec s;
    s.binary = c.binary;
    // Binary values are seeded with their length, so each case has different bytes; text values
    // repeat 'q'.
    s.value = c.binary ? random_bytes(c.length, (unsigned)c.length) : std::string(c.length, 'q');
    int rc = -1;
    std::string payload = encode(s, kDefault, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(payload.size(), c.payload);
    std::string block = decipher_whole(payload);
    // After deciphering, bytes 8 to 11 hold the value length and the value starts at byte 32.
    EXPECT_EQ(get32((const unsigned char *)block.data() + 8), c.length);
    EXPECT_EQ(block.substr(32, c.length), s.value);
    EXPECT_TRUE(rsecwrdt_checkEncryptedPayloadIsCorrect((const unsigned char *)block.data(), block.size()));
    // Every 8-byte window of the value is looked up among every 8-byte window of the payload; a
    // count of 0 means no such run appears in the enciphered bytes. Text values and values shorter
    // than 8 bytes skip this.
    if (c.binary && c.length >= 8) {
      // No part of the value is stored in the clear.
      std::unordered_set<std::string> runs;
      for (size_t i = 0; i + 8 <= payload.size(); ++i)
        runs.insert(payload.substr(i, 8));
      size_t clear = 0;
      for (size_t i = 0; i + 8 <= s.value.size(); ++i)
        clear += runs.count(s.value.substr(i, 8));
      EXPECT_EQ(clear, 0u);
    }
    Decoded d = decode(payload, false, c.binary);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.value, s.value);
    EXPECT_EQ(d.data.Plain, 0);
    EXPECT_EQ(d.data.Binary, c.binary ? 1 : 0);
  }
  // Random parts differ from one coding to the next.
  RecordSpec s;
  s.value = "same";
  // Two codings of the same value must differ, so equal values do not give equal payloads.
  EXPECT_NE(encode(s, kDefault), encode(s, kDefault));
}

// Payloads written with the record cipher's 16-bit length cut, as earlier
// writers did, built here by hand with an independent SHA-1.
TEST_F(DataFile, RecordsInTheCutFormStillReadBack) {
  for (size_t length : {100, 65400, 70000}) {
    SCOPED_TRACE(length);
    std::string value = random_bytes(length, 7);
    // Traced: 100 gives 256, 65400 gives 65536, 70000 gives 70144.
    size_t total = (length + 32 + 127) / 128 * 128;
    // Random filler from seed 9 fills the block; the length goes at byte 8 and the value at byte
    // 32.
    std::string block = random_bytes(total, 9);
    put32((unsigned char *)block.data() + 8, length);
    block.replace(32, length, value);
    // SHA-1 over bytes 0 to 11 and 32 to the end is written into bytes 12 to 31, exactly the 20
    // bytes of a SHA-1 digest.
    EVP_MD_CTX *sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
    EVP_DigestUpdate(sha, block.data(), 12);
    EVP_DigestUpdate(sha, block.data() + 32, total - 32);
    EVP_DigestFinal_ex(sha, (unsigned char *)block.data() + 12, nullptr);
    EVP_MD_CTX_free(sha);
    std::string payload = block;
    RSecPEncrypt(RSEC_DEFAULT_KEY, 24, (unsigned char *)payload.data(), (int)total);
    // Beyond the cut the block went out as it was.
    size_t coded = total % 65536;
    EXPECT_EQ(payload.substr(coded), block.substr(coded));
    Decoded d = decode(payload, false, true);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.value, value);
  }
}

TEST_F(DataFile, PlainPayloadsHoldTheValueAsItIs) {
  struct Case {
    bool binary;
    std::string value;
  } cases[] = {{true, std::string("\x00\x01\xFF\x80 bytes", 9)}, {true, ""}, {false, "plain text"}, {false, ""}};
  for (const Case &c : cases) {
    RecordSpec s;
    s.plain = true;
    s.binary = c.binary;
    s.value = c.value;
    int rc = -1;
    std::string payload = encode(s, kDefault, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(payload, c.value);
    Decoded d = decode(payload, true, c.binary);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.data.Plain, 1);
    EXPECT_EQ(d.data.Binary, c.binary ? 1 : 0);
  }
}

TEST_F(DataFile, TextsBeyondSevenBitsAreRefusedBothWays) {
  const std::string non_ascii = RSECWRDT_MSG_NON_ASCII;
  // The exported text and the macro must agree, so both callers report the same words.
  EXPECT_EQ(getERROR_TEXT_FOR_NON_ASCII_IN_NUC(), non_ascii);
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "encrypted");
    RecordSpec text;
    text.plain = plain;
    text.binary = false;
    text.value = "caf\xE9";
    int rc = 0;
    // The refusal is checked through the message the probe reports, which must be exactly the
    // non-ASCII text.
    Outcome out = RunProbe([&] {
      encode(text, kDefault, &rc);
      return rc;
    });
    EXPECT_EQ(rc, RSEC_WRDT_CONVERSION);
    EXPECT_EQ(out.message, non_ascii);

    // Bytes stored as a value, read as text.
    RecordSpec bytes;
    bytes.plain = plain;
    bytes.value = "ok\x80";
    std::string payload = encode(bytes, kDefault);
    Decoded d{};
    out = RunProbe([&] {
      d = decode(payload, plain, false);
      return d.rc;
    });
    EXPECT_EQ(d.rc, RSEC_WRDT_CONVERSION);
    EXPECT_EQ(out.message, non_ascii);
    EXPECT_TRUE(d.value.empty());
  }
}

TEST_F(DataFile, KeysAreTriedInTurnAndAForeignRecordIsReported) {
  RecordSpec s;
  s.value = "secret value";
  RSecWrdtTypedKey store = key_of(1), migration = key_of(2), fresh = key_of(3), other = key_of(4);
  // Same bytes as the migration key but type 2, so only the type can cause that case's refusal.
  RSecWrdtTypedKey bad_type = key_of(2, 2);
  struct Case {
    const char *what;
    const RSecWrdtTypedKey &written;
    const RSecWrdtTypedKey *migration, *new_key;
    int rc;
    std::string message;
  } cases[] = {
      {"store key", store, nullptr, nullptr, 0, ""},
      {"default key", kDefault, nullptr, nullptr, 0, ""},
      {"migration key", migration, &migration, nullptr, 0, ""},
      {"new key", fresh, &migration, &fresh, 0, ""},
      {"no key fits", other, &migration, &fresh, RSEC_WRDT_WRONG_KEY,
       "WRDT-3600: Record \"REC.KEY\" was inserted with an encryption key that was different from the current one; "
       "when you still know the old one, you can try the \"migrate\" operation of the \"rsecwrdtx\" utility"},
      {"migration key of another type", other, &bad_type, &fresh, RSEC_WRDT_API_MISUSE, "Key type 2 is not supported"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string payload = encode(s, c.written);
    Decoded d{};
    Outcome out = RunProbe([&] {
      // The store key is always key_of(1); the cases vary what the payload was written under and
      // which extra keys are offered.
      d = decode(payload, false, true, &store, c.migration, c.new_key);
      return d.rc;
    });
    EXPECT_EQ(d.rc, c.rc);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(d.value, c.rc == 0 ? s.value : "");
  }
  // A store key of another type is refused before any work.
  RSecWrdtTypedKey store_type2 = key_of(1, 2);
  int rc = 0;
  Outcome out = RunProbe([&] {
    encode(s, store_type2, &rc);
    return rc;
  });
  EXPECT_EQ(rc, RSEC_WRDT_API_MISUSE);
  EXPECT_EQ(out.message, "Key type 2 is not supported");
  EXPECT_EQ(decode(encode(s, store), false, true, &store_type2).rc, RSEC_WRDT_API_MISUSE);
}

TEST_F(DataFile, MalformedEncryptedPayloadsAreRefused) {
  RecordSpec s;
  s.value = "v";
  std::string good = encode(s, kDefault);
  std::string damaged = good;
  // Bit 0 of byte 40 lies inside the enciphered block; it is reported as WRDT-3600 with
  // RSEC_WRDT_WRONG_KEY, not as a format error.
  damaged[40] ^= 1;
  struct Case {
    const char *what;
    std::string payload;
    int rc;
    std::string message;
  } cases[] = {
      {"empty", "", RSEC_WRDT_FORMAT, "Payload length of encrypted record is 0"},
      {"no multiple of 128", good.substr(0, 100), RSEC_WRDT_FORMAT,
       "Payload length of encrypted record is no multiple of 128"},
      {"a changed bit", damaged, RSEC_WRDT_WRONG_KEY, "WRDT-3600"},
      {"a length field beyond the block", [&] {
         std::string block = decipher_whole(good);
         // 32 + 97 = 129 bytes do not fit the 128-byte block.
         put32((unsigned char *)block.data() + 8, 97);
         // Re-enciphered, so the length field is the only change.
         RSecPEncryptWhole(RSEC_DEFAULT_KEY, 24, (unsigned char *)block.data(), block.size());
         return block;
       }(), RSEC_WRDT_WRONG_KEY, "WRDT-3600"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d{};
    Outcome out = RunProbe([&] {
      d = decode(c.payload, false, true);
      return d.rc;
    });
    EXPECT_EQ(d.rc, c.rc);
    EXPECT_TRUE(contains(out.message, c.message)) << out.message;
    // On every refusal no byte value is handed out.
    EXPECT_EQ(d.data.ByteValue, nullptr);
  }
}

TEST_F(DataFile, RecordsUnderTheBuiltInRecordKeyOutliveARecordKeySetting) {
  RecordSpec s;
  s.value = "written before the setting";
  std::string before = encode(s, kDefault);
  // With the setting present, payloads written before it and under it both decode, so the built-in
  // record key is still tried.
  setenv(RSEC_RECORDKEY_ENV, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", 1);
  std::string under_setting = encode(s, kDefault);
  EXPECT_EQ(decode(before, false, true).value, s.value);
  EXPECT_EQ(decode(under_setting, false, true).value, s.value);
  unsetenv(RSEC_RECORDKEY_ENV);
  // Once the setting is gone, the payload written under it no longer opens with the built-in key.
  EXPECT_EQ(decode(under_setting, false, true).rc, RSEC_WRDT_WRONG_KEY) << "the setting's key is a real secret";
}

TEST_F(DataFile, TheSealCoversHeaderAndPayloadButNotItself) {
  RecordSpec s;
  s.key = "SEALED";
  s.value = "payload";
  std::string rec = record(s);
  unsigned char *h = (unsigned char *)rec.data() + RSECWRDT_RECORD_PREFIX_LEN;
  unsigned char *p = (unsigned char *)rec.data() + RSECWRDT_RECORD_HEADER_LEN;
  // n is the payload length: the record size minus the record header.
  unsigned long n = rec.size() - RSECWRDT_RECORD_HEADER_LEN;
  ASSERT_TRUE(rsecwrdt_checkSeal(h, p, n));
  // Flips each bit of the area in turn, counts the flips the seal still accepts, and restores the
  // bit before the next one.
  auto flips_break_seal = [&](unsigned char *area, size_t bytes) {
    size_t kept = 0;
    for (size_t i = 0; i < bytes * 8; ++i) {
      area[i / 8] ^= (unsigned char)(1 << (i % 8));
      kept += rsecwrdt_checkSeal(h, p, n) ? 1 : 0;
      area[i / 8] ^= (unsigned char)(1 << (i % 8));
    }
    return kept;
  };
  EXPECT_EQ(flips_break_seal(h, RSECWRDT_SEALED_HEADER_LEN), 0u);
  EXPECT_EQ(flips_break_seal(p, n), 0u);
  // The seal key is part of the format (the golden file pins it): a coder
  // key setting leaves it alone.
  unsigned char header[RSECWRDT_DATA_HEADER_LEN] = {};
  unsigned char seal[RSECWRDT_SEAL_LEN], seal2[RSECWRDT_SEAL_LEN];
  rsecwrdt_computeSeal(header, nullptr, 0, seal);
  setenv(RSEC_CODERKEY_ENV, "0123456789ABCDEF", 1);
  rsecwrdt_computeSeal(header, nullptr, 0, seal2);
  unsetenv(RSEC_CODERKEY_ENV);
  EXPECT_EQ(memcmp(seal, seal2, sizeof seal), 0);
}

TEST_F(DataFile, SevenBitTextCoding) {
  struct Case {
    const char *src;
    size_t room;
    unsigned char replace;
    int rc;
    const char *written;
    size_t consumed;
    unsigned char non_ascii;
  } cases[] = {
      {"plain", 10, 0, 0, "plain", 5, 0},
      {"ab\xC3\xA9z", 10, 0, RSECWRDT_CODE_NON_ASCII, "ab", 2, 1},
      {"ab\x80z", 10, 1, 0, "ab#z", 4, 1},
      {"abcdef", 4, 0, RSECWRDT_CODE_FULL, "abcd", 4, 0},
      {"ab\xFF", 2, 1, RSECWRDT_CODE_FULL, "ab", 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src);
    // Both directions must give the same results for the same input.
    for (int direction = 0; direction < 2; ++direction) {
      char out[16];
      // The buffer is prefilled with '.', so the byte at the cursor shows whether anything was
      // written past it; every room is below 16.
      memset(out, '.', sizeof out);
      char *dst = out;
      const char *src = c.src;
      unsigned char non_ascii = 0;
      int rc = direction == 0
                   ? RSecWrdtUcnToUtf8n(&dst, out + c.room, &src, c.src + strlen(c.src), c.replace, &non_ascii)
                   : RSecWrdtUtf8nToUcn(&dst, out + c.room, &src, c.src + strlen(c.src), c.replace, &non_ascii);
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(std::string(out, dst - out), c.written);
      EXPECT_EQ((size_t)(src - c.src), c.consumed);
      EXPECT_EQ(non_ascii, c.non_ascii);
      EXPECT_EQ(out[dst - out], '.') << "nothing past the cursor";
    }
  }
  // The flag is optional.
  char out[4];
  char *dst = out;
  const char *src = "\x90";
  // A null flag pointer is accepted and the code is still returned.
  EXPECT_EQ(RSecWrdtUcnToUtf8n(&dst, out + 4, &src, src + 1, 0, nullptr), RSECWRDT_CODE_NON_ASCII);

  char *text = nullptr;
  // With the last argument 1 the byte 0xF0 becomes '#'; with 0 the call fails with
  // RSEC_WRDT_CONVERSION and leaves text null.
  EXPECT_EQ(rsecwrdt_getCHARforUTF8("a\xF0z", 3, &text, 1), 0);
  EXPECT_STREQ(text, "a#z");
  RSECWRDT_FREE(text);
  Outcome out2 = RunProbe([&] { return rsecwrdt_getCHARforUTF8("a\xF0z", 3, &text, 0); });
  EXPECT_EQ(out2.rc, RSEC_WRDT_CONVERSION);
  EXPECT_EQ(out2.message, RSECWRDT_MSG_NON_ASCII);
  EXPECT_EQ(text, nullptr);
}

// Pads with blanks to the 24-byte field; callers pass at most 24 characters.
std::string padded(const std::string &s) { return s + std::string(24 - s.size(), ' '); }

TEST_F(DataFile, WriterBlockHoldsTimeUserAndHost) {
  static_assert(sizeof(RSecWrdtEnvironmentInfo) == 56);
  time_t before = time(nullptr);
  RSecWrdtEnvironmentInfo info;
  // 0xEE in every byte shows any field the call leaves unwritten.
  memset(&info, 0xEE, sizeof info);
  rsecwrdt_getEnvironmentInfo(&info);
  time_t after = time(nullptr);
  unsigned long long t = 0;
  // Time is read most significant byte first and must lie between the two clock readings.
  for (unsigned char b : info.Time)
    t = t << 8 | b;
  EXPECT_GE(t, (unsigned long long)before);
  EXPECT_LE(t, (unsigned long long)after);
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // The user field is the login name cut to 24 characters and padded with blanks.
  EXPECT_EQ(std::string(info.User, 24), padded(std::string(pw->pw_name).substr(0, 24)));
  char host[24];
  ASSERT_EQ(NiMyHostName(host, sizeof host), 0);
  EXPECT_EQ(std::string(info.Host, 24), padded(host));
}

// Host names the field cannot take, in a private host name namespace.
TEST_F(DataFile, WriterBlockWithALongOrEightBitHostName) {
  // Both 30 and exactly 24 characters give "<Determination failed>"; an 8-bit character is
  // replaced by '#'.
  struct Case {
    std::string host;
    std::string field;
  } cases[] = {{std::string(30, 'h'), padded("<Determination failed>")},
               {std::string(24, 'h'), padded("<Determination failed>")},
               {"h\xE4st", padded("h#st")}};
  for (const Case &c : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A private UTS namespace lets the child rename its host without touching the machine's
      // name; exit code 77 means this was not permitted.
      if (unshare(CLONE_NEWUTS) != 0 || sethostname(c.host.data(), c.host.size()) != 0)
        _exit(77);
      RSecWrdtEnvironmentInfo info;
      rsecwrdt_getEnvironmentInfo(&info);
      _exit(std::string(info.Host, 24) == c.field ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The whole test is skipped once a child could not get the namespace.
    if (WEXITSTATUS(status) == 77)
      GTEST_SKIP() << "no private host name namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.host;
  }
}

// --- the record walk ---

std::string two_records() {
  // Each record is 304 bytes, a 176-byte header plus a 128-byte payload; later tests rely on these
  // offsets.
  RecordSpec live, deleted;
  live.key = "LIVE";
  live.value = "first";
  deleted.key = "GONE";
  deleted.value = "second";
  deleted.deleted = true;
  return record(live) + record(deleted);
}

TEST_F(DataFile, TheWalkHandsOverEveryRecordThenTheEnd) {
  // An empty file is a valid walk: no records and one end call.
  WalkResult empty = walk_bytes("");
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.end_calls, 1);
  EXPECT_TRUE(empty.records.empty());

  std::string file = two_records();
  WalkResult w = walk_bytes(file);
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.end_calls, 1);
  ASSERT_EQ(w.records.size(), 2u);
  EXPECT_EQ(w.records[0].header.substr(0, 4), "LIVE");
  EXPECT_EQ(w.records[1].header.substr(0, 4), "GONE");
  EXPECT_EQ(w.records[0].payload_length, 128u);
  EXPECT_EQ(w.records[0].payload, file.substr(176, 128));
  EXPECT_TRUE(rsecwrdt_checkSeal((const unsigned char *)w.records[0].header.data(),
                                 (const unsigned char *)w.records[0].payload.data(), 128));
  // The deleted record's seal fails, unlike the rewrite in a purge, which reseals.
  EXPECT_FALSE(rsecwrdt_checkSeal((const unsigned char *)w.records[1].header.data(),
                                  (const unsigned char *)w.records[1].payload.data(), 128))
      << "marking a record deleted leaves its seal behind";
}

// A callback that reads nothing, part of the payload, or stops; and one whose
// result ends the walk.
TEST_F(DataFile, TheCallbackSteersTheWalk) {
  // Four records, so stop and failure points can fall in the middle.
  std::string file = two_records() + two_records();
  struct Ctx {
    int calls = 0;
    int stop_at = -1, fail_at = -1;
    size_t read_bytes = 0;
    std::vector<std::string> keys;
  };
  auto run = [&](Ctx &ctx) {
    FILE *f = tmpfile();
    fwrite(file.data(), 1, file.size(), f);
    rewind(f);
    // The callback records the first 4 header bytes, reads part of the payload if asked, and may
    // set stop or result; the end call sets result 5.
    int rc = rsecwrdt_genericLooper(f, &ctx, [](FILE *fp, unsigned char *h, unsigned long n, unsigned char end,
                                                void *c, unsigned char *stop, int *result) {
      Ctx *x = static_cast<Ctx *>(c);
      if (end) {
        x->keys.push_back("<end>");
        *result = 5;
        return;
      }
      x->keys.push_back(std::string((const char *)h, 4));
      if (x->calls == x->stop_at)
        *stop = 1;
      if (x->calls == x->fail_at)
        *result = -42;
      char buf[64];
      // Reading only part of the payload leaves it to the looper to reach the next record.
      size_t got = x->read_bytes > 0 ? fread(buf, 1, std::min(x->read_bytes, (size_t)n), fp) : 0;
      EXPECT_EQ(got, std::min(x->read_bytes, (size_t)n));
      ++x->calls;
    });
    fclose(f);
    return rc;
  };
  Ctx all;
  all.read_bytes = 17;
  // Traced: 17 bytes read from each payload, all four records, then the end call, whose 5 becomes
  // the walk's result; stopping at call 1 gives 0 with no end call; a result at call 2 ends after
  // 3 calls with -42.
  EXPECT_EQ(run(all), 5) << "the end call's result is the walk's";
  EXPECT_EQ(all.keys, (std::vector<std::string>{"LIVE", "GONE", "LIVE", "GONE", "<end>"}));
  Ctx stop;
  stop.stop_at = 1;
  EXPECT_EQ(run(stop), 0);
  EXPECT_EQ(stop.keys, (std::vector<std::string>{"LIVE", "GONE"}));
  Ctx fail;
  fail.fail_at = 2;
  EXPECT_EQ(run(fail), -42);
  EXPECT_EQ(fail.calls, 3);
}

std::string with_length(std::string rec, unsigned long total) {
  // Overwrites the record length field with total.
  put32((unsigned char *)rec.data() + RSECWRDT_REC_LENGTH, total);
  return rec;
}

TEST_F(DataFile, MalformedRecordsStopTheWalkWithTheirNumber) {
  std::string good = two_records();
  // The first record is 304 bytes, so each damage placed behind it is reported at position 304.
  std::string first = good.substr(0, 304);
  std::string type2 = first;
  type2[RSECWRDT_REC_TYPE] = 2;
  std::string bad_preamble = first;
  bad_preamble[3] = 'x';
  struct Case {
    const char *what;
    std::string file;
    size_t walked; // records handed over before the stop
    std::string message;
  } cases[] = {
      {"wrong preamble", first + bad_preamble, 1,
       "WRDT-4054: Record at file position 304 does not start with preamble; maybe file is no RSecWrdt file"},
      {"type byte 2, records behind it", first + type2 + first, 1,
       "WRDT-4074: Record type indicator 2 read from header at file position 304 not supported"},
      {"23 header bytes", first + first.substr(0, 23), 1,
       "WRDT-4012: Record at file position 304 does not start with a full record header; maybe file is no RSecWrdt "
       "file"},
      {"length above the maximum", with_length(first, 0x3000151), 0,
       "WRDT-4063: Record length read at file position 0 (50331985) exceeds the maximum expected record length "
       "(50331984)"},
      {"length below a record header", with_length(first, 175), 0,
       "Record length read at file position 0 (175) is below the length of a record header (176)"},
      {"short data header", first + first.substr(0, 100), 1,
       "WRDT-4081: Premature end of file when reading data header"},
      {"payload beyond the end of the file", first + first.substr(0, 250), 1,
       "WRDT-3745: Premature end of file when reading 128 bytes of payload data <-- Premature end of file when "
       "reading the payload of the record at file position 304 (record length 304, file length 554)"},
      {"huge length within the maximum", with_length(first, 0x3000150), 0,
       "WRDT-3745: Premature end of file when reading 50331808 bytes of payload data <-- Premature end of file when "
       "reading the payload of the record at file position 0 (record length 50331984, file length 304)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WalkResult w{};
    Outcome out = RunProbe([&] {
      w = walk_bytes(c.file);
      return w.rc;
    });
    // Each damage gives RSEC_WRDT_FORMAT with no end call, after handing over only the records
    // before it.
    EXPECT_EQ(w.rc, RSEC_WRDT_FORMAT);
    EXPECT_EQ(w.records.size(), c.walked);
    EXPECT_EQ(w.end_calls, 0);
    EXPECT_EQ(out.message, c.message);
  }
  // A record of exactly a header walks, with an empty payload.
  std::string header_only = with_length(first.substr(0, 176), 176);
  WalkResult w = walk_bytes(header_only + first);
  EXPECT_EQ(w.rc, 0);
  ASSERT_EQ(w.records.size(), 2u);
  EXPECT_EQ(w.records[0].payload_length, 0u);
}

// Every cut of a two-record file and every bit flip of each field class: the
// walk and the seal give the class's answer, never more than the file holds.
TEST_F(DataFile, DamagedFilesGiveTheirClassesAnswer) {
  std::string file = two_records();
  for (size_t cut = 0; cut < file.size(); ++cut) {
    WalkResult w = walk_bytes(file.substr(0, cut));
    // Traced: a cut at 608 gives rc 0 and 2 records; a cut at 350 gives a format error after 1
    // record.
    size_t in_record = cut % 304;
    if (in_record == 0) {
      EXPECT_EQ(w.rc, 0) << cut;
      EXPECT_EQ(w.records.size(), cut / 304);
    } else {
      EXPECT_EQ(w.rc, RSEC_WRDT_FORMAT) << cut;
      EXPECT_EQ(w.records.size(), cut / 304) << cut;
    }
    for (const Walked &r : w.records)
      EXPECT_EQ(r.payload.size(), r.payload_length);
  }
  // Byte ranges in the live record; bytes 12 to 15, the length, are flipped separately below.
  struct FieldClass {
    const char *what;
    size_t from, to; // byte range in the first (live) record
    int walk_rc;     // RSEC_WRDT_FORMAT, or 0 when the walk goes through
    bool seal_holds;
  } classes[] = {
      {"preamble", 0, 12, RSEC_WRDT_FORMAT, false},
      {"type", 16, 17, RSEC_WRDT_FORMAT, false},
      {"record key", 24, 88, 0, false},
      {"writer block", 88, 144, 0, false},
      {"flags", 144, 148, 0, false},
      {"seal", 156, 176, 0, false},
      {"payload", 176, 304, 0, false},
  };
  // Flips in the preamble or type stop the walk; flips anywhere else listed walk through but break
  // the seal.
  for (const FieldClass &fc : classes) {
    for (size_t bit = fc.from * 8; bit < fc.to * 8; ++bit) {
      std::string damaged = file;
      damaged[bit / 8] ^= (char)(1 << (bit % 8));
      WalkResult w = walk_bytes(damaged);
      ASSERT_EQ(w.rc, fc.walk_rc) << fc.what << " bit " << bit;
      if (w.rc != 0)
        continue;
      ASSERT_EQ(w.records.size(), 2u);
      const Walked &r = w.records[0];
      EXPECT_EQ(rsecwrdt_checkSeal((const unsigned char *)r.header.data(), (const unsigned char *)r.payload.data(),
                                   r.payload.size()) != 0,
                fc.seal_holds)
          << fc.what << " bit " << bit;
    }
  }
  // Length flips: above the maximum, below a header or beyond the file; never a walk past the file.
  for (size_t bit = 12 * 8; bit < 16 * 8; ++bit) {
    std::string damaged = file;
    damaged[bit / 8] ^= (char)(1 << (bit % 8));
    WalkResult w = walk_bytes(damaged);
    EXPECT_EQ(w.rc, RSEC_WRDT_FORMAT) << "length bit " << bit;
    for (const Walked &r : w.records)
      EXPECT_EQ(r.payload.size(), r.payload_length) << bit;
  }
  // Deleted records' damage goes unnoticed by the seal (the readers skip it).
  std::string damaged = file;
  // Byte 504 lies 24 bytes into the deleted record's payload; the walk still succeeds and the
  // deleted flag still reads 1.
  damaged[304 + 200] ^= 1;
  WalkResult w = walk_bytes(damaged);
  ASSERT_EQ(w.rc, 0);
  EXPECT_EQ(w.records[1].header[RSECWRDT_HDR_DELETED], 1);
}

TEST(StoreExports, ProgramsReachTheOperationsAndConvertersButNotTheInternals) {
  // The first list must be reachable from programs, the second must not.
  kuvtest::ExpectExports({"RSecWrdtCreateDirectoriesAPIGet", "RSecWrdtCreateDirectories",
                          "RSecWrdtCreateDirectoriesAPIRelease", "RSecWrdtUcnToUtf8n", "RSecWrdtUtf8nToUcn",
                          "rsecwrdt_getCHARforUTF8", "rsecwrdt_getEnvironmentInfo",
                          "getERROR_TEXT_FOR_NON_ASCII_IN_NUC"},
                         {"RSecWrdtRemoveFilesAPIGet", "RSecWrdtRemoveFiles", "RSecWrdtRemoveFilesAPIRelease",
                          "rsecwrdt_FileOpen", "rsecwrdt_genericLooper", "rsecwrdt_computeSeal",
                          "rsecwrdt_getPayloadRecordDataFromApplicationData",
                          "rsecwrdt_getPayloadApplicationDataFromRecordData", "rsecwrdt_createPath"});
}

// --- golden file ---

struct GoldenRecord {
  const char *key;
  bool plain, binary, deleted;
  unsigned char internal;
  std::string value;
};

// Deterministic 70000 bytes, (7i + 3) modulo 256, long enough to go past 65536 bytes like the long
// payload cases above.
std::string long_value() {
  std::string v(70000, '\0');
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = (char)((i * 7 + 3) & 0xFF);
  return v;
}

// The order is fixed: the golden file is compared record by record by position, including
// duplicate keys where a deleted record follows a live one.
std::vector<GoldenRecord> golden_records() {
  return {
      {"TEXT.LIVE", false, false, false, 0, "hello, store"},
      {"BYTES.LIVE", false, true, false, 0, std::string("\x00\x01\x02\xFE\xFF bytes \x80", 14)},
      {"PLAIN.TEXT", true, false, false, 0, "plain words"},
      {"PLAIN.BYTES", true, true, false, 0, std::string("\x00\x7F\x80\xFF", 4)},
      {"TEXT.LIVE", false, false, true, 0, "old value"},
      {"PLAIN.BYTES", true, true, true, 0, "deleted plain"},
      {"INTERNAL", false, false, false, 1, "internal"},
      {"LONG.BYTES", false, true, false, 0, long_value()},
  };
}

// Record i is written with writer time kGoldenTime + i.
const unsigned long long kGoldenTime = 1765000000ULL;

std::string golden_path() {
  // Without KUV_SOURCE_DIR the path is relative to the working directory.
  const char *src = getenv("KUV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/krn/rsec/golden/WRDT_GLD.DAT";
}

TEST_F(DataFile, TheGoldenDataFileDecodesByteForByte) {
  FILE *f = fopen(golden_path().c_str(), "rb");
  ASSERT_NE(f, nullptr) << golden_path();
  WalkResult w = walk_file(f);
  fclose(f);
  ASSERT_EQ(w.rc, 0);
  std::vector<GoldenRecord> want = golden_records();
  ASSERT_EQ(w.records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const GoldenRecord &g = want[i];
    const Walked &r = w.records[i];
    SCOPED_TRACE(g.key);
    const unsigned char *h = (const unsigned char *)r.header.data();
    // The record key fills the first 64 header bytes, padded with blanks.
    EXPECT_EQ(r.header.substr(0, 64), g.key + std::string(64 - strlen(g.key), ' '));
    RSecWrdtEnvironmentInfo wr = writer(kGoldenTime + i, "qumadm", "golden-host");
    EXPECT_EQ(memcmp(h + RSECWRDT_HDR_WRITER, &wr, sizeof wr), 0);
    EXPECT_EQ(h[RSECWRDT_HDR_DELETED], g.deleted ? 1 : 0);
    EXPECT_EQ(h[RSECWRDT_HDR_PLAIN], g.plain ? 1 : 0);
    EXPECT_EQ(h[RSECWRDT_HDR_BINARY], g.binary ? 1 : 0);
    EXPECT_EQ(h[RSECWRDT_HDR_INTERNAL], g.internal);
    EXPECT_EQ(r.header.substr(124, 8), std::string(8, '\0'));
    // The seal holds exactly for the records that are not deleted.
    EXPECT_EQ(rsecwrdt_checkSeal(h, (const unsigned char *)r.payload.data(), r.payload.size()) != 0, !g.deleted);
    Decoded d = decode(r.payload, g.plain, g.binary);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.value, g.value);
  }
}

// Writes the golden file anew; run only by hand
// (--gtest_also_run_disabled_tests), the result is committed.
TEST_F(DataFile, DISABLED_WriteGoldenDataFile) {
  // Builds the same records with the same writer blocks as the reading test expects, and
  // overwrites the file at golden_path.
  std::string out;
  std::vector<GoldenRecord> records = golden_records();
  for (size_t i = 0; i < records.size(); ++i) {
    const GoldenRecord &g = records[i];
    RecordSpec s;
    s.key = g.key;
    s.value = g.value;
    s.plain = g.plain;
    s.binary = g.binary;
    s.deleted = g.deleted;
    s.internal = g.internal;
    s.writer = writer(kGoldenTime + i, "qumadm", "golden-host");
    out += record(s);
  }
  std::ofstream(golden_path(), std::ios::binary) << out;
}

} // namespace
