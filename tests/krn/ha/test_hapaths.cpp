// SHA-1 and SHA-256 run on the processor's SHA instructions when it has them
// and on portable code otherwise: both code paths, forced in turn, give the
// known answers and OpenSSL's digests over random lengths cut at random
// places.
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

struct Path {
  const char *name;
  int mode;
};

const Path kPaths[] = {{"portable", ha_sha::kAccelPortable}, {"instructions", ha_sha::kAccelAuto}};

class HaShaPath : public ::testing::TestWithParam<Path> {
protected:
  void SetUp() override {
    bool hardware = ha_sha::shaAccel(GetParam().mode) != 0;
    if (GetParam().mode == ha_sha::kAccelPortable) ASSERT_FALSE(hardware);
    if (GetParam().mode == ha_sha::kAccelAuto && !hardware) GTEST_SKIP() << "no SHA instructions here";
  }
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
  };
  for (const auto &v : kVectors) {
    std::string m = v.message ? *v.message : std::string();
    HA_CTX ctx;
    ASSERT_EQ(haHashAll(&ctx, reinterpret_cast<const unsigned char *>(m.data()), unsigned(m.size()), v.id, 1, 0), 0);
    EXPECT_STREQ(ctx.hexDigest, v.hex) << haGetAlgorithmName(v.id) << " of " << m.size() << " bytes";
  }
}

TEST_P(HaShaPath, AgreesWithOpenSslOnRandomLengthsAndSplits) {
  const struct {
    int id;
    const EVP_MD *(*md)();
  } kPairs[] = {{HA_ALG_SHA1, EVP_sha1}, {HA_ALG_SHA256, EVP_sha256}};
  std::mt19937 rng(20);
  Bytes data(10000);
  for (auto &b : data) b = uint8_t(rng());
  for (const auto &p : kPairs) {
    for (int round = 0; round < 300; ++round) {
      size_t n = rng() % (data.size() + 1);
      // Up to four update calls, cut at random places (empty pieces included).
      size_t cuts[5] = {0, rng() % (n + 1), rng() % (n + 1), rng() % (n + 1), n};
      std::sort(cuts + 1, cuts + 4);
      HA_CTX ctx;
      ASSERT_EQ(haInit(&ctx, p.id), 0);
      for (int i = 0; i < 4; ++i)
        ASSERT_EQ(haUpdate(&ctx, data.data() + cuts[i], unsigned(cuts[i + 1] - cuts[i])), 0);
      ASSERT_EQ(haFinal(&ctx), 0);
      unsigned char ref[EVP_MAX_MD_SIZE];
      unsigned int refLength = 0;
      ASSERT_EQ(EVP_Digest(data.data(), n, ref, &refLength, p.md(), nullptr), 1);
      ASSERT_EQ(memcmp(ref, ctx.digest, refLength), 0)
          << haGetAlgorithmName(p.id) << " length " << n << " cut at " << cuts[1] << "/" << cuts[2] << "/" << cuts[3];
    }
  }
}

// HMAC and PBKDF2 sit on the same block functions.
TEST_P(HaShaPath, KeyedDigestsAgreeWithOpenSsl) {
  std::mt19937 rng(21);
  Bytes data(3000), key(100);
  for (auto &b : data) b = uint8_t(rng());
  for (auto &b : key) b = uint8_t(rng());
  const struct {
    int id;
    const EVP_MD *(*md)();
  } kPairs[] = {{HA_ALG_SHA1, EVP_sha1}, {HA_ALG_SHA256, EVP_sha256}};
  for (const auto &p : kPairs) {
    for (unsigned keyLength : {1u, 20u, 64u, 65u, 100u}) {
      HA_CTX ctx;
      ASSERT_EQ(haHMACAll(p.id, data.data(), unsigned(data.size()), key.data(), keyLength, 0, 0, &ctx), 0);
      unsigned char ref[EVP_MAX_MD_SIZE];
      unsigned int refLength = 0;
      ASSERT_NE(HMAC(p.md(), key.data(), int(keyLength), data.data(), data.size(), ref, &refLength), nullptr);
      EXPECT_EQ(memcmp(ref, ctx.digest, refLength), 0) << haGetAlgorithmName(p.id) << " key " << keyLength;
    }
    unsigned char out[50], ref[50];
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
