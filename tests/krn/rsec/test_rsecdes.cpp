// DES coders: known answers, the block against OpenSSL, CBC with the tail
// rule at every short length, two-key variants, the default coder.
#include "krn/rsec/rsecdes.h"

#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "krn/rsec/rsecbkey.h"
#include "tests/krn/ha/hatest.h"
#include "tests/krn/rsec/desoracle.h"

namespace {

using hatest::Bytes;
using hatest::fromHex;
using hatest::toHex;

Bytes randomBytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

TEST(RsecDes, KnownAnswers) {
  const struct {
    const char *key, *plain, *cipher;
  } kVectors[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"}, // "Now is t"
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
      // Parity bits do not count.
      {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
      {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
  };
  for (const auto &v : kVectors) {
    Bytes key = fromHex(v.key), plain = fromHex(v.plain), out(8), back(8);
    rsecDesBlock(key.data(), plain.data(), out.data(), 1);
    EXPECT_EQ(toHex(out), v.cipher) << v.key << " " << v.plain;
    rsecDesBlock(key.data(), out.data(), back.data(), 0);
    EXPECT_EQ(toHex(back), v.plain);
    // The CBC coder on one block is the block cipher.
    Bytes data = plain;
    rsecebv1__encode_block_v1(key.data(), 8, data.data(), 8);
    EXPECT_EQ(toHex(data), v.cipher);
  }
}

TEST(RsecDes, BlockAgreesWithOpenSsl) {
  std::mt19937 rng(1);
  for (int i = 0; i < 2000; ++i) {
    Bytes key = randomBytes(rng, 8), in = randomBytes(rng, 8), out(8), ref(8);
    bool enc = i % 2 == 0;
    rsecDesBlock(key.data(), in.data(), out.data(), enc ? 1 : 0);
    desoracle::ecb(desoracle::Ks(key.data()), in.data(), ref.data(), enc);
    ASSERT_EQ(toHex(out), toHex(ref)) << toHex(key) << " " << toHex(in);
  }
}

// Every length up to five blocks, tails 1 to 7 included, both directions.
TEST(RsecDes, CbcWithTailRuleAgreesWithOracle) {
  std::mt19937 rng(2);
  const Bytes key = randomBytes(rng, 8);
  for (size_t n = 0; n <= 40; ++n) {
    const Bytes plain = randomBytes(rng, n);
    Bytes mine = plain, ref = plain;
    rsecebv1__encode_block_v1(key.data(), 8, mine.data(), uint32_t(n));
    desoracle::cbc(key.data(), ref, true);
    ASSERT_EQ(toHex(mine), toHex(ref)) << "length " << n;
    rsecdbv1__decode_block_v1(key.data(), 8, mine.data(), uint32_t(n));
    ASSERT_EQ(toHex(mine), toHex(plain)) << "length " << n;
  }
}

TEST(RsecDes, TailOfShortAndBrokenLengths) {
  const Bytes key = fromHex("0123456789ABCDEF");
  unsigned char zero[8] = {}, ez[8];
  rsecDesBlock(key.data(), zero, ez, 1);
  // Under 8 bytes: XOR with the encryption of the zero block.
  Bytes seven = fromHex("11223344556677"), data = seven;
  rsecebv1__encode_block_v1(key.data(), 8, data.data(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(data[i], seven[i] ^ ez[i]);
  rsecdbv1__decode_block_v1(key.data(), 8, data.data(), 7);
  EXPECT_EQ(data, seven);

  // 9 and 15: the block chained from IV zero, the tail XORed with the
  // encryption of that first cipher block.
  for (size_t n : {9u, 15u}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(0xA0 + i);
    Bytes d = plain;
    rsecebv1__encode_block_v1(key.data(), 8, d.data(), uint32_t(n));
    unsigned char c1[8], mask[8];
    rsecDesBlock(key.data(), plain.data(), c1, 1);
    EXPECT_EQ(memcmp(d.data(), c1, 8), 0);
    rsecDesBlock(key.data(), c1, mask, 1);
    for (size_t i = 8; i < n; ++i) EXPECT_EQ(d[i], plain[i] ^ mask[i - 8]) << n << "/" << i;
    rsecdbv1__decode_block_v1(key.data(), 8, d.data(), uint32_t(n));
    EXPECT_EQ(d, plain);
  }

  // Length 0 and a missing buffer do nothing.
  Bytes untouched = seven;
  rsecebv1__encode_block_v1(key.data(), 8, untouched.data(), 0);
  EXPECT_EQ(untouched, seven);
  rsecebv1__encode_block_v1(key.data(), 8, nullptr, 16);
}

TEST(RsecDes, ShortAndLongKeyArguments) {
  const Bytes full = fromHex("0123456789ABCDEF0011223344556677"), plain = fromHex("00112233445566778899");
  // Five key bytes: the rest of the key is zero.
  Bytes padded = fromHex("0123456789000000"), a = plain, b = plain;
  rsecebv1__encode_block_v1(full.data(), 5, a.data(), uint32_t(a.size()));
  rsecebv1__encode_block_v1(padded.data(), 8, b.data(), uint32_t(b.size()));
  EXPECT_EQ(a, b);
  // More than 8 bytes: only the first 8 count.
  a = plain;
  b = plain;
  rsecebv1__encode_block_v1(full.data(), 16, a.data(), uint32_t(a.size()));
  rsecebv1__encode_block_v1(full.data(), 8, b.data(), uint32_t(b.size()));
  EXPECT_EQ(a, b);
  // A missing key is the zero key.
  Bytes zero(8, 0);
  a = plain;
  b = plain;
  rsecebv1__encode_block_v1(nullptr, 8, a.data(), uint32_t(a.size()));
  rsecebv1__encode_block_v1(zero.data(), 8, b.data(), uint32_t(b.size()));
  EXPECT_EQ(a, b);
}

TEST(RsecDes, TwoKeyVariantsAgreeWithOracle) {
  std::mt19937 rng(4);
  const Bytes key = randomBytes(rng, 16);
  Bytes key24(key.begin(), key.end());
  key24.insert(key24.end(), key.begin(), key.begin() + 8); // k3 = k1
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 40u, 63u}) {
    const Bytes plain = randomBytes(rng, n);
    Bytes inner = plain, innerRef = plain;
    rsecte__t_encryptiC(key.data(), 16, inner.data(), uint32_t(n));
    desoracle::threePasses(key24.data(), innerRef, true);
    EXPECT_EQ(toHex(inner), toHex(innerRef)) << "inner, length " << n;
    rsectd__t_decryptiC(key.data(), 16, inner.data(), uint32_t(n));
    EXPECT_EQ(inner, plain);

    Bytes outer = plain, outerRef = plain;
    rsecte__t_encryptoC(key.data(), 16, outer.data(), uint32_t(n));
    desoracle::outerCbc(key.data(), key.data() + 8, key.data(), outerRef, true);
    EXPECT_EQ(toHex(outer), toHex(outerRef)) << "outer, length " << n;
    rsectd__t_decryptoC(key.data(), 16, outer.data(), uint32_t(n));
    EXPECT_EQ(outer, plain);
  }
}

TEST(RsecDes, DefaultCoder) {
  Bytes seven = fromHex("01020304050607"), d = seven;
  EXPECT_EQ(rsecedv1_encode_default_v1(d.data(), 7), 1);
  EXPECT_EQ(rsecddv1_decode_default_v1(d.data(), 7), 1);
  EXPECT_EQ(d, seven);
  EXPECT_EQ(rsecedv1_encode_default_v1(nullptr, 16), 1);

  // Single DES CBC with the tail rule under the coder key, 8 bytes and more.
  unsigned char key[8];
  rsecDefaultCoderKey(key);
  for (size_t n : {8u, 16u, 21u}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 3);
    Bytes mine = plain, ref = plain;
    ASSERT_EQ(rsecedv1_encode_default_v1(mine.data(), uint32_t(n)), 0);
    desoracle::cbc(key, ref, true);
    EXPECT_EQ(mine, ref);
    ASSERT_EQ(rsecddv1_decode_default_v1(mine.data(), uint32_t(n)), 0);
    EXPECT_EQ(mine, plain);
  }
}

} // namespace
