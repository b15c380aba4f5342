// SHA-1 and SHA-256 run on the processor's SHA instructions when it has them,
// SHA-384 and SHA-512 on AVX2 and BMI2, and on portable code otherwise: both
// code paths, forced in turn, give the known answers and OpenSSL's digests
// over every short length and random lengths cut at random places.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "krn/ha/haxx.h"
#include "krn/ha/haxxhmac.h"
#include "krn/ha/haxxsha.h"
#include "tests/krn/ha/hatest.h"

namespace {

using hatest::Bytes;

// Each library algorithm id is paired with the OpenSSL digest that serves as its reference, and
// every agreement test below loops over all four pairs.
const struct Pair {
  int id;
  const EVP_MD *(*md)();
} kPairs[] = {{HA_ALG_SHA1, EVP_sha1}, {HA_ALG_SHA256, EVP_sha256}, {HA_ALG_SHA384, EVP_sha384},
              {HA_ALG_SHA512, EVP_sha512}};

// The digest of data in up to four update calls cut at the given places,
// against OpenSSL's of the whole.
void expectAsOpenSsl(const Pair &p, const Bytes &data, size_t n, const size_t (&cuts)[5]) {
  HA_CTX ctx;
  ASSERT_EQ(haInit(&ctx, p.id), 0);
  // The cuts must be nondecreasing, so the four updates cover bytes 0 to n-1 once each. For
  // example, n = 10 with cuts {0, 3, 3, 7, 10} feeds pieces of 3, 0, 4 and 3 bytes, one of them an
  // empty update.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(haUpdate(&ctx, data.data() + cuts[i], unsigned(cuts[i + 1] - cuts[i])), 0);
  ASSERT_EQ(haFinal(&ctx), 0);
  unsigned char ref[EVP_MAX_MD_SIZE];
  unsigned int refLength = 0;
  ASSERT_EQ(EVP_Digest(data.data(), n, ref, &refLength, p.md(), nullptr), 1);
  // The lengths are compared first, so the memcmp below compares exactly the number of bytes each
  // side produced.
  ASSERT_EQ(int(refLength), ctx.digestLength);
  ASSERT_EQ(memcmp(ref, ctx.digest, refLength), 0)
      << haGetAlgorithmName(p.id) << " length " << n << " cut at " << cuts[1] << "/" << cuts[2] << "/" << cuts[3];
}

struct Path {
  const char *name;
  int mode;
};

// The portable path is listed first, and each instance's name comes from the name field.
const Path kPaths[] = {{"portable", ha_sha::kAccelPortable}, {"instructions", ha_sha::kAccelAuto}};

class HaShaPath : public ::testing::TestWithParam<Path> {
protected:
  void SetUp() override {
    // shaAccel reports through its return value whether the selected mode ended up on
    // instructions.
    bool hardware = ha_sha::shaAccel(GetParam().mode) != 0;
    if (GetParam().mode == ha_sha::kAccelPortable) {
      // Forcing the portable mode must never leave acceleration on; otherwise both instances would
      // test the same code.
      ASSERT_FALSE(hardware);
    }
    // On a processor without the instructions, the auto instance would repeat the portable run, so
    // it is skipped.
    if (GetParam().mode == ha_sha::kAccelAuto && !hardware) GTEST_SKIP() << "no SHA or AVX2 instructions here";
  }
  // Auto is restored after every test, so later tests run on the default path whichever instance
  // ran last.
  void TearDown() override { ha_sha::shaAccel(ha_sha::kAccelAuto); }
};

TEST_P(HaShaPath, KnownAnswers) {
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  const struct {
    const std::string *message;
    int id;
    const char *hex;
  } kVectors[] = {
      {nullptr, HA_ALG_SHA1, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {nullptr, HA_ALG_SHA256, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {&two, HA_ALG_SHA1, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {&two, HA_ALG_SHA256, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {&million, HA_ALG_SHA1, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      {&million, HA_ALG_SHA256, "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
      {nullptr, HA_ALG_SHA384,
       "38B060A751AC96384CD9327EB1B1E36A21FDB71114BE07434C0CC7BF63F6E1DA274EDEBFE76F65FBD51AD2F14898B95B"},
      {&two, HA_ALG_SHA384,
       "3391FDDDFC8DC7393707A65B1B4709397CF8B1D162AF05ABFE8F450DE5F36BC6B0455A8520BC4E6F5FE95B1FE3C8452B"},
      {&million, HA_ALG_SHA384,
       "9D0E1809716474CB086E834E310A4A1CED149E9C00F248527972CEC5704C2A5B07B8B3DC38ECC4EBAE97DDD87F3D8985"},
      {&two, HA_ALG_SHA512, "204A8FC6DDA82F0A0CED7BEB8E08A41657C16EF468B228A8279BE331A703C335"
                            "96FD15C13B1B07F9AA1D3BEA57789CA031AD85C7A71DD70354EC631238CA3445"},
      {&million, HA_ALG_SHA512, "E718483D0CE769644E2E42C7BC15B4638E1F98B13B2044285632A803AFA973EB"
                                "DE0FF244877EA60A4CB0432CE577C31BEB009C5C2C49AA2E4EADB217AD8CC09B"},
  };
  for (const auto &v : kVectors) {
    // A null message stands for the empty input.
    std::string m = v.message ? *v.message : std::string();
    HA_CTX ctx;
    ASSERT_EQ(haHashAll(&ctx, reinterpret_cast<const unsigned char *>(m.data()), unsigned(m.size()), v.id, 1, 0), 0);
    EXPECT_STREQ(ctx.hexDigest, v.hex) << haGetAlgorithmName(v.id) << " of " << m.size() << " bytes";
  }
}

TEST_P(HaShaPath, AgreesWithOpenSslOnRandomLengthsAndSplits) {
  // A fixed seed makes any failing length and split reproducible.
  std::mt19937 rng(20);
  Bytes data(10000);
  for (auto &b : data) b = uint8_t(rng());
  for (const auto &p : kPairs) {
    for (int round = 0; round < 300; ++round) {
      // n ranges from 0 to 10000, inclusive of both ends.
      size_t n = rng() % (data.size() + 1);
      // Up to four update calls, cut at random places (empty pieces included).
      size_t cuts[5] = {0, rng() % (n + 1), rng() % (n + 1), rng() % (n + 1), n};
      // Only the three inner cuts are sorted, because cuts[0] = 0 and cuts[4] = n are already in
      // place. Sorting keeps every piece length from going negative.
      std::sort(cuts + 1, cuts + 4);
      // This stops the whole test at the first mismatch, since an ASSERT inside the helper only
      // returns from the helper.
      ASSERT_NO_FATAL_FAILURE(expectAsOpenSsl(p, data, n, cuts));
    }
  }
}

// Every padding case and every count of whole blocks up to five, in one
// piece and cut at a random place.
TEST_P(HaShaPath, AgreesWithOpenSslOnEveryShortLength) {
  std::mt19937 rng(22);
  Bytes data(640);
  for (auto &b : data) b = uint8_t(rng());
  for (const auto &p : kPairs) {
    // 640 bytes is five 128-byte SHA-384/512 blocks and ten 64-byte SHA-1/256 blocks, so every
    // remainder is reached.
    for (size_t n = 0; n <= data.size(); ++n) {
      // The whole input goes in one update, followed by three empty ones.
      ASSERT_NO_FATAL_FAILURE(expectAsOpenSsl(p, data, n, {0, n, n, n, n}));
      size_t cut = rng() % (n + 1);
      // The input is split once at cut, with empty updates around the split.
      ASSERT_NO_FATAL_FAILURE(expectAsOpenSsl(p, data, n, {0, cut, cut, n, n}));
    }
  }
}

// HMAC and PBKDF2 sit on the same block functions.
TEST_P(HaShaPath, KeyedDigestsAgreeWithOpenSsl) {
  std::mt19937 rng(21);
  Bytes data(3000), key(200);
  for (auto &b : data) b = uint8_t(rng());
  for (auto &b : key) b = uint8_t(rng());
  for (const auto &p : kPairs) {
    // The key lengths straddle 64 and 128, the block sizes. A key longer than a block is hashed
    // before use, and a shorter one is zero-padded.
    for (unsigned keyLength : {1u, 20u, 64u, 65u, 100u, 128u, 129u, 200u}) {
      HA_CTX ctx;
      ASSERT_EQ(haHMACAll(p.id, data.data(), unsigned(data.size()), key.data(), keyLength, 0, 0, &ctx), 0);
      unsigned char ref[EVP_MAX_MD_SIZE];
      unsigned int refLength = 0;
      ASSERT_NE(HMAC(p.md(), key.data(), int(keyLength), data.data(), data.size(), ref, &refLength), nullptr);
      EXPECT_EQ(memcmp(ref, ctx.digest, refLength), 0) << haGetAlgorithmName(p.id) << " key " << keyLength;
    }
    unsigned char out[50], ref[50];
    // The password is the first 20 key bytes and the salt is the first 32 data bytes, run for 1000
    // iterations. The 50-byte output exceeds every digest length but SHA-512's, so more than one
    // output block is chained for the other three.
    ASSERT_EQ(haPBKDF2(p.id, key.data(), 20, data.data(), 32, 1000, sizeof(out), out), 0);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(key.data()), 20, data.data(), 32, 1000, p.md(),
                                sizeof(ref), ref),
              1);
    EXPECT_EQ(memcmp(ref, out, sizeof(out)), 0) << haGetAlgorithmName(p.id);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, HaShaPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path> &i) { return std::string(i.param.name); });

} // namespace
