// HMAC (RFC 2202, RFC 4231), PBKDF2 (RFC 6070, OpenSSL as oracle) and CRC-32.
#include "krn/ha/haxxhmac.h"

#include <openssl/evp.h>
#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/krn/ha/hatest.h"

namespace {

using hatest::Bytes;
using hatest::bytesOf;
using hatest::fromHex;
using hatest::toHex;
using hatest::upper;

// One RFC row; the 80- and 131-byte keys are longer than the 64- and 128-byte blocks, so the key
// is hashed before use.
struct HmacCase {
  int id;
  Bytes key;
  Bytes data;
  const char *hex; // may be a prefix (truncated outputs)
};

// rep gives n copies of one byte; counting gives 1, 2, ..., n, the 25-byte key of the RFCs.
Bytes rep(unsigned char b, size_t n) { return Bytes(n, b); }
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i + 1);
  return b;
}

std::vector<HmacCase> rfcCases() {
  const Bytes jefe = bytesOf("Jefe"), want = bytesOf("what do ya want for nothing?");
  const Bytes big1 = bytesOf("Test Using Larger Than Block-Size Key - Hash Key First");
  const Bytes big2 = bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  const Bytes big3 = bytesOf(
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.");
  const Bytes hi = bytesOf("Hi There"), trunc = bytesOf("Test With Truncation");
  // big2 appears only with MD5 and SHA-1 and big3 only with the SHA-2 digests, as in their RFCs.
  return {
      // RFC 2202, HMAC-MD5
      {HA_ALG_MD5, rep(0x0b, 16), hi, "9294727a3638bb1c13f48ef8158bfc9d"},
      {HA_ALG_MD5, jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
      {HA_ALG_MD5, rep(0xaa, 16), rep(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
      {HA_ALG_MD5, counting(25), rep(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
      {HA_ALG_MD5, rep(0x0c, 16), trunc, "56461ef2342edc00f9bab995690efd4c"},
      {HA_ALG_MD5, rep(0xaa, 80), big1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {HA_ALG_MD5, rep(0xaa, 80), big2, "6f630fad67cda0ee1fb1f562db3aa53e"},
      // RFC 2202, HMAC-SHA1
      {HA_ALG_SHA1, rep(0x0b, 20), hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {HA_ALG_SHA1, jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {HA_ALG_SHA1, rep(0xaa, 20), rep(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {HA_ALG_SHA1, counting(25), rep(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {HA_ALG_SHA1, rep(0x0c, 20), trunc, "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {HA_ALG_SHA1, rep(0xaa, 80), big1, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {HA_ALG_SHA1, rep(0xaa, 80), big2, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      // RFC 4231
      {HA_ALG_SHA256, rep(0x0b, 20), hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {HA_ALG_SHA256, jefe, want, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HA_ALG_SHA256, rep(0xaa, 20), rep(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {HA_ALG_SHA256, counting(25), rep(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {HA_ALG_SHA256, rep(0x0c, 20), trunc, "a3b6167473100ee06e0c796c2955552b"},
      {HA_ALG_SHA256, rep(0xaa, 131), big1, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {HA_ALG_SHA256, rep(0xaa, 131), big3, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {HA_ALG_SHA384, rep(0x0b, 20), hi,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {HA_ALG_SHA384, jefe, want,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {HA_ALG_SHA384, rep(0xaa, 20), rep(0xdd, 50),
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
      {HA_ALG_SHA384, counting(25), rep(0xcd, 50),
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
      {HA_ALG_SHA384, rep(0x0c, 20), trunc, "3abf34c3503b2a23a46efc619baef897"},
      {HA_ALG_SHA384, rep(0xaa, 131), big1,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
      {HA_ALG_SHA384, rep(0xaa, 131), big3,
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
      {HA_ALG_SHA512, rep(0x0b, 20), hi,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
       "1702e696c203a126854"},
      {HA_ALG_SHA512, jefe, want,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6"
       "b4b636e070a38bce737"},
      {HA_ALG_SHA512, rep(0xaa, 20), rep(0xdd, 50),
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee89"
       "42674278859e13292fb"},
      {HA_ALG_SHA512, counting(25), rep(0xcd, 50),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4"
       "f2de2adebeb10a298dd"},
      {HA_ALG_SHA512, rep(0x0c, 20), trunc, "415fad6271580a531d4179bc891d87a6"},
      {HA_ALG_SHA512, rep(0xaa, 131), big1,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0"
       "aec8b915a985d786598"},
      {HA_ALG_SHA512, rep(0xaa, 131), big3,
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de04"
       "46065c97440fa8c6a58"},
  };
}

TEST(HaHmac, RfcTestCases) {
  for (const HmacCase &c : rfcCases()) {
    HA_CTX ctx;
    // The two flags after the key ask for hex and Base64, here hex only.
    ASSERT_EQ(haHMACAll(c.id, c.data.data(), unsigned(c.data.size()), c.key.data(), unsigned(c.key.size()), 1, 0,
                        &ctx),
              0);
    // Only as many digits as the row gives are compared, so the 32-digit truncation rows check the
    // first 16 bytes.
    std::string want = upper(c.hex);
    EXPECT_EQ(std::string(ctx.hexDigest).substr(0, want.size()), want)
        << haGetAlgorithmName(c.id) << " key " << c.key.size() << " data " << c.data.size();
    // Every byte of hmacKey is zero after the call, so K0 is not left behind.
    Bytes k0(sizeof(ctx.hmacKey), 0);
    EXPECT_EQ(memcmp(ctx.hmacKey, k0.data(), k0.size()), 0) << "K0 is wiped";
  }
}

TEST(HaHmac, FixedOutputHelpers) {
  using Fn = int (*)(const unsigned char *, unsigned int, const unsigned char *, unsigned int, unsigned char *);
  const struct {
    Fn fn;
    int id;
  } kHelpers[] = {{haHMACAll_MD5, HA_ALG_MD5},       {haHMACAll_SHA1, HA_ALG_SHA1},
                  {haHMACAll_SHA256, HA_ALG_SHA256}, {haHMACAll_SHA384, HA_ALG_SHA384},
                  {haHMACAll_SHA512, HA_ALG_SHA512}};
  const Bytes data = bytesOf("what do ya want for nothing?"), key = bytesOf("Jefe");
  for (const auto &h : kHelpers) {
    unsigned char out[80];
    // The 0xEE fill shows a write past digestLength.
    memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(h.fn(data.data(), unsigned(data.size()), key.data(), unsigned(key.size()), out), 0);
    HA_CTX ctx;
    ASSERT_EQ(haHMACAll(h.id, data.data(), unsigned(data.size()), key.data(), unsigned(key.size()), 0, 0, &ctx), 0);
    EXPECT_EQ(memcmp(out, ctx.digest, size_t(ctx.digestLength)), 0);
    EXPECT_EQ(out[ctx.digestLength], 0xEE) << "writes only the digest";
    // A null output gives 1.
    EXPECT_EQ(h.fn(data.data(), unsigned(data.size()), key.data(), unsigned(key.size()), nullptr), 1);
  }
}

TEST(HaHmac, StepwiseAndEmptyMessage) {
  const Bytes key = rep(0x0b, 20);
  HA_CTX ctx;
  // "Hi " and "There" in two updates must give the one-call RFC 2202 digest.
  ASSERT_EQ(haHMACInit(HA_ALG_SHA1, key.data(), 20, &ctx), 0);
  ASSERT_EQ(haHMACUpdate(reinterpret_cast<const unsigned char *>("Hi "), 3, &ctx), 0);
  ASSERT_EQ(haHMACUpdate(reinterpret_cast<const unsigned char *>("There"), 5, &ctx), 0);
  // The flags of final ask for Base64 only, hence hexLength 0.
  ASSERT_EQ(haHMACFinal(0, 1, &ctx), 0);
  EXPECT_EQ(toHex(ctx.digest, 20), upper("b617318655057264e28bc0b6fb378c8ef146be00"));
  EXPECT_GT(ctx.base64Length, 0);
  EXPECT_EQ(ctx.hexLength, 0);

  // Init then final is the HMAC of the empty message (OpenSSL computes it too).
  ASSERT_EQ(haHMACInit(HA_ALG_SHA256, key.data(), 20, &ctx), 0);
  ASSERT_EQ(haHMACFinal(0, 0, &ctx), 0);
  unsigned char ref[EVP_MAX_MD_SIZE];
  size_t refLength = 0;
  // EVP_Q_mac returns the output pointer on success, so the check compares it with ref.
  ASSERT_EQ(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), 20, nullptr, 0, ref, sizeof(ref),
                      &refLength),
            ref);
  EXPECT_EQ(toHex(ctx.digest, 32), toHex(ref, refLength));
}

TEST(HaHmac, Codes) {
  const unsigned char key[4] = {1, 2, 3, 4};
  const unsigned char data[3] = {'a', 'b', 'c'};
  HA_CTX ctx;
  // haHMACAll refuses an empty message with 1, although init then final gives the empty-message
  // HMAC.
  EXPECT_EQ(haHMACAll(HA_ALG_SHA1, data, 0, key, 4, 0, 0, &ctx), 1) << "empty message";
  EXPECT_EQ(haHMACAll(HA_ALG_SHA1, data, 3, key, 0, 0, 0, &ctx), 1) << "empty key";
  EXPECT_EQ(haHMACAll(HA_ALG_SHA1, nullptr, 3, key, 4, 0, 0, &ctx), 1);
  EXPECT_EQ(haHMACAll(HA_ALG_SHA1, data, 3, key, 4, 0, 0, nullptr), 1);
  // An unknown algorithm id gives 4.
  EXPECT_EQ(haHMACAll(0x1234, data, 3, key, 4, 0, 0, &ctx), 4);
  EXPECT_EQ(haHMACInit(HA_ALG_SHA1, nullptr, 4, &ctx), 1);
  ASSERT_EQ(haHMACInit(HA_ALG_SHA1, key, 4, &ctx), 0);
  // Unlike haUpdate, an HMAC update of zero bytes gives 1.
  EXPECT_EQ(haHMACUpdate(data, 0, &ctx), 1) << "an empty update is an error here";
  EXPECT_EQ(haHMACUpdate(nullptr, 3, &ctx), 1);
  EXPECT_EQ(haHMACFinal(0, 0, nullptr), 1);
}

struct Pbkdf2Case {
  std::string password, salt;
  int iterations;
  unsigned int length;
  const char *hex;
};

TEST(HaPbkdf2, Rfc6070) {
  // The RFC 6070 SHA-1 rows; the last has embedded zero bytes, so its strings are built with
  // explicit lengths.
  const Pbkdf2Case kCases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto &c : kCases) {
    // Four 0xEE guard bytes follow the output; the first must stay untouched.
    Bytes out(c.length + 4, 0xEE);
    ASSERT_EQ(haPBKDF2(HA_ALG_SHA1, reinterpret_cast<const unsigned char *>(c.password.data()),
                       unsigned(c.password.size()), reinterpret_cast<const unsigned char *>(c.salt.data()),
                       unsigned(c.salt.size()), c.iterations, c.length, out.data()),
              0);
    EXPECT_EQ(toHex(out.data(), c.length), upper(c.hex)) << c.iterations;
    EXPECT_EQ(out[c.length], 0xEE);
  }
}

// The store's use (32-byte salt, 10000 rounds, 24 bytes) and other digests,
// against OpenSSL.
TEST(HaPbkdf2, AgreesWithOpenSsl) {
  std::mt19937 rng(3);
  Bytes salt(32), password = bytesOf("registration password");
  for (auto &b : salt) b = uint8_t(rng());
  const struct {
    int id;
    const EVP_MD *(*md)();
    int iterations;
    unsigned int length;
  } kCases[] = {{HA_ALG_SHA1, EVP_sha1, 10000, 24},   {HA_ALG_SHA256, EVP_sha256, 100, 70},
                {HA_ALG_SHA512, EVP_sha512, 3, 130}, {HA_ALG_MD5, EVP_md5, 5, 33},
                {HA_ALG_SHA384, EVP_sha384, 2, 48}};
  for (const auto &c : kCases) {
    Bytes out(c.length), ref(c.length);
    ASSERT_EQ(haPBKDF2(c.id, password.data(), unsigned(password.size()), salt.data(), 32, c.iterations, c.length,
                       out.data()),
              0);
    // PKCS5_PBKDF2_HMAC returns 1 on success.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()), int(password.size()), salt.data(),
                                32, c.iterations, c.md(), int(c.length), ref.data()),
              1);
    EXPECT_EQ(toHex(out), toHex(ref)) << haGetAlgorithmName(c.id);
  }
}

TEST(HaPbkdf2, Codes) {
  const unsigned char pw[3] = {'p', 'w', 'd'}, salt[4] = {'s', 'a', 'l', 't'};
  unsigned char a[20], b[20];
  // 65535 blocks are allowed, 65536 are not (checked before anything else).
  EXPECT_EQ(haPBKDF2(HA_ALG_SHA1, pw, 3, salt, 4, 1, 65536u * 20, nullptr), 2);
  // One byte beyond 65535 blocks rounds up to 65536 blocks, also 2.
  EXPECT_EQ(haPBKDF2(HA_ALG_SHA1, pw, 3, salt, 4, 1, 65535u * 20 + 1, nullptr), 2);
  // Exactly 65535 blocks passes the limit and only then fails with 1 for the null output.
  EXPECT_EQ(haPBKDF2(HA_ALG_SHA1, pw, 3, salt, 4, 1, 65535u * 20, nullptr), 1);
  // An empty password or salt, or an output length of 0, gives 1.
  EXPECT_EQ(haPBKDF2(HA_ALG_SHA1, pw, 0, salt, 4, 1, 20, a), 1);
  EXPECT_EQ(haPBKDF2(HA_ALG_SHA1, pw, 3, salt, 0, 1, 20, a), 1);
  EXPECT_EQ(haPBKDF2(HA_ALG_SHA1, pw, 3, salt, 4, 1, 0, a), 1);
  // An unknown algorithm id gives 4.
  EXPECT_EQ(haPBKDF2(0x77, pw, 3, salt, 4, 1, 20, a), 4);
  // An iteration count of 0 or below acts as 1.
  ASSERT_EQ(haPBKDF2(HA_ALG_SHA1, pw, 3, salt, 4, 0, 20, a), 0);
  ASSERT_EQ(haPBKDF2(HA_ALG_SHA1, pw, 3, salt, 4, 1, 20, b), 0);
  EXPECT_EQ(memcmp(a, b, 20), 0);
  ASSERT_EQ(haPBKDF2(HA_ALG_SHA1, pw, 3, salt, 4, -5, 20, a), 0);
  EXPECT_EQ(memcmp(a, b, 20), 0);
}

// One bit at a time, least significant first: the reflected CRC-32.
uint32_t bitwiseCrc32(const unsigned char *p, size_t n) {
  // The register starts as all ones and is inverted at the end; each bit shifts right and, when
  // the low bit was set, is XORed with the reflected polynomial 0xEDB88320.
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    reg ^= p[i];
    for (int k = 0; k < 8; k++) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

// Long inputs are folded and their tail taken by tables: every length up to
// a few hundred bytes at every alignment, in two pieces cut anywhere.
TEST(HaCrc32, EveryLengthAlignmentAndCutEqualsTheBitwiseComputation) {
  std::vector<unsigned char> buf(416);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = uint8_t(i * 167 + (i >> 3) * 29 + 11);
  HA_CRC32_CTX c;
  // Offsets 0 to 15 shift the start against every alignment, and each length from 0 to 400 is
  // tried at each.
  for (size_t off = 0; off < 16; off++) {
    for (unsigned n = 0; n <= 400; n++) {
      haCRC32Init(&c);
      haCRC32Update(&c, buf.data() + off, n);
      ASSERT_EQ(c.crc, bitwiseCrc32(buf.data() + off, n)) << "offset " << off << ", length " << n;
    }
  }
  // Every cut of the 333 bytes into two updates must equal one bitwise pass over them.
  for (unsigned cut = 0; cut <= 333; cut++) {
    haCRC32Init(&c);
    haCRC32Update(&c, buf.data(), cut);
    haCRC32Update(&c, buf.data() + cut, 333 - cut);
    ASSERT_EQ(c.crc, bitwiseCrc32(buf.data(), 333)) << "cut at " << cut;
  }
}

TEST(HaCrc32, CheckValueInPiecesAndAfterFinal) {
  HA_CRC32_CTX c;
  unsigned char out[4];
  haCRC32Init(&c);
  haCRC32Update(&c, reinterpret_cast<const unsigned char *>("1234"), 4);
  // A null pointer with length 5 and a pointer with length 0 both leave the CRC unchanged.
  haCRC32Update(&c, nullptr, 5);
  haCRC32Update(&c, reinterpret_cast<const unsigned char *>("x"), 0);
  haCRC32Update(&c, reinterpret_cast<const unsigned char *>("56789"), 5);
  haCRC32Final(&c, out);
  EXPECT_EQ(toHex(out, 4), "CBF43926");
  // Final sets finished to 1.
  EXPECT_EQ(c.finished, 1);

  // Finished at any point and updated further.
  haCRC32Init(&c);
  haCRC32Update(&c, reinterpret_cast<const unsigned char *>("12345"), 5);
  haCRC32Final(&c, out);
  // Final does not stop later updates from carrying on the same computation, so "12345" then
  // "6789" still yields the check value.
  haCRC32Update(&c, reinterpret_cast<const unsigned char *>("6789"), 4);
  haCRC32Final(&c, out);
  EXPECT_EQ(toHex(out, 4), "CBF43926");

  haCRC32Init(&c);
  haCRC32Final(&c, out);
  // No input yields 00000000: the all-ones start inverted.
  EXPECT_EQ(toHex(out, 4), "00000000");
  // Null context or output must be accepted; nothing is checked after these calls.
  haCRC32Init(nullptr);
  haCRC32Final(nullptr, out);
  haCRC32Final(&c, nullptr);
}

} // namespace
