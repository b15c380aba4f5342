// Record cipher: three whole passes against OpenSSL, one block as EDE, the
// difference from outer CBC, the tail rule, the built-in key, the 16-bit
// length cut and the whole variant, stored bytes pinned; in-place Base64.
#include "krn/rsec/rsecstoc.h"

#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "krn/rsec/rsecbkey.h"
#include "krn/rsec/rsecdes.h"
#include "tests/krn/ha/hatest.h"
#include "tests/krn/rsec/desoracle.h"

namespace {

using hatest::Bytes;
using hatest::fromHex;
using hatest::toHex;

// The three 8-byte thirds differ, so mixing up k1, k2 and k3 shows in every comparison.
const Bytes kKey = fromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");

// Fixed seeds make the data repeatable; callers pass the length or a constant as the seed so that
// cases differ.
Bytes pattern(size_t n, unsigned seed = 9) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

// Works on its copy of data and passes the key length as uint16_t.
Bytes encrypt(const Bytes &key, Bytes data) {
  RSecPEncrypt(key.data(), uint16_t(key.size()), data.data(), int(data.size()));
  return data;
}

TEST(RsecStoc, ThreePassesAgreeWithOracle) {
  // Lengths below, at and above the 8- and 24-byte boundaries, with tails, plus long buffers.
  for (size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 23u, 24u, 25u, 100u, 1000u}) {
    const Bytes plain = pattern(n, unsigned(n));
    Bytes ref = plain;
    desoracle::threePasses(kKey.data(), ref, true);
    Bytes mine = encrypt(kKey, plain);
    EXPECT_EQ(toHex(mine), toHex(ref)) << "length " << n;
    RSecPDecrypt(kKey.data(), 24, mine.data(), int(n));
    EXPECT_EQ(mine, plain) << "length " << n;
  }
}

// The first cipher block equals single-block EDE under k1, k2, k3, and outer CBC agrees there;
// every later block differs, so the record cipher is not outer CBC.
TEST(RsecStoc, OneBlockIsEdeAndOuterCbcDiffersFromTheSecond) {
  const Bytes plain = pattern(32);
  const desoracle::Ks k1(kKey.data()), k2(kKey.data() + 8), k3(kKey.data() + 16);
  Bytes mine = encrypt(kKey, plain);
  unsigned char ede[8];
  desoracle::ede(k1, k2, k3, plain.data(), ede, true);
  EXPECT_EQ(toHex(mine.data(), 8), toHex(ede, 8));

  Bytes outer = plain;
  desoracle::outerCbc(kKey.data(), kKey.data() + 8, kKey.data() + 16, outer, true);
  EXPECT_EQ(toHex(outer.data(), 8), toHex(ede, 8)) << "both agree on the first block";
  for (size_t b = 8; b < 32; b += 8)
    EXPECT_NE(toHex(mine.data() + b, 8), toHex(outer.data() + b, 8)) << "block at " << b;
}

TEST(RsecStoc, TailRuleAtSevenNineFifteen) {
  for (size_t n : {7u, 9u, 15u}) {
    const Bytes plain = pattern(n, 77);
    Bytes mine = encrypt(kKey, plain), ref = plain;
    desoracle::threePasses(kKey.data(), ref, true);
    EXPECT_EQ(toHex(mine), toHex(ref)) << n;
    // The full block alone is EDE of the block: the tail does not touch it.
    if (n > 8) {
      unsigned char ede[8];
      desoracle::ede(desoracle::Ks(kKey.data()), desoracle::Ks(kKey.data() + 8), desoracle::Ks(kKey.data() + 16),
                     plain.data(), ede, true);
      EXPECT_EQ(toHex(mine.data(), 8), toHex(ede, 8));
    }
    RSecPDecrypt(kKey.data(), 24, mine.data(), int(n));
    EXPECT_EQ(mine, plain);
  }
}

TEST(RsecStoc, ZeroKeySelectsTheRecordKey) {
  const Bytes plain = pattern(40);
  Bytes builtin(24);
  rsecBuiltinRecordKey(builtin.data());
  // 24 zero bytes and RSEC_DEFAULT_KEY both encrypt as the built-in record key, and so does a null
  // key of length 0.
  EXPECT_EQ(encrypt(Bytes(24, 0), plain), encrypt(builtin, plain));
  EXPECT_EQ(encrypt(Bytes(RSEC_DEFAULT_KEY, RSEC_DEFAULT_KEY + 24), plain), encrypt(builtin, plain));
  // A short or missing key of zeros is the zero key too.
  Bytes viaNull = plain;
  RSecPEncrypt(nullptr, 0, viaNull.data(), int(viaNull.size()));
  EXPECT_EQ(viaNull, encrypt(builtin, plain));

  // A key that differs in any byte is used as given.
  for (size_t i : {0u, 11u, 23u}) {
    // A single nonzero byte, at the start, middle or end, makes the key count as given, and the
    // output matches the oracle.
    Bytes k(24, 0);
    k[i] = 1;
    Bytes ref = plain;
    desoracle::threePasses(k.data(), ref, true);
    EXPECT_EQ(toHex(encrypt(k, plain)), toHex(ref)) << "byte " << i;
  }
  // A 16-byte key leaves k3 zero.
  Bytes k16(kKey.begin(), kKey.begin() + 16), k24 = k16;
  k24.resize(24, 0);
  EXPECT_EQ(encrypt(k16, plain), encrypt(k24, plain));
}

// Stored data depend on the built-in values: these bytes must never change.
TEST(RsecStoc, StoredBytesUnderTheBuiltInKeysArePinned) {
  const std::string text = "stored secret: 12345";
  Bytes data(text.begin(), text.end());
  // The expected hex pins bytes that are already stored, under the zero key, the default coder and
  // the KEK fallback.
  RSecPEncrypt(RSEC_DEFAULT_KEY, 24, data.data(), int(data.size()));
  EXPECT_EQ(toHex(data), "120DA31C0C145A42070FE2FEB36975C12B2E8B2A");

  Bytes seal(rsecwrdtHmacKeyObscured, rsecwrdtHmacKeyObscured + RSEC_HMAC_OBSCURED_LEN);
  // The obscured HMAC key is at least one block long, so the default coder codes it and returns 0.
  ASSERT_EQ(rsecedv1_encode_default_v1(seal.data(), uint32_t(seal.size())), 0);
  EXPECT_EQ(toHex(seal), "9CD0DA43A22A0FD16EF3D4C1A409130F");

  Bytes kek(24);
  rsecBuiltinKekFallback(kek.data());
  EXPECT_EQ(toHex(kek), "54318DAA270B9F93CEC58BFD27331614F42F263369AF0BD9");
}

// The length is cut to 16 bits: 65536 + 200 = 65736 becomes 200, so only the first 200 bytes are
// coded, exactly as a 200-byte buffer would be.
TEST(RsecStoc, SixteenBitLengthCut) {
  const Bytes plain = pattern(65536 + 200);
  Bytes d = plain;
  RSecPEncrypt(kKey.data(), 24, d.data(), int(d.size()));
  EXPECT_NE(Bytes(d.begin(), d.begin() + 200), Bytes(plain.begin(), plain.begin() + 200));
  EXPECT_TRUE(std::equal(d.begin() + 200, d.end(), plain.begin() + 200)) << "only the first 200 bytes change";
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 200), encrypt(kKey, Bytes(plain.begin(), plain.begin() + 200)));
  RSecPDecrypt(kKey.data(), 24, d.data(), int(d.size()));
  EXPECT_EQ(d, plain);

  Bytes exact(plain.begin(), plain.begin() + 65536);
  Bytes e = exact;
  RSecPEncrypt(kKey.data(), 24, e.data(), 65536);
  // 65536 cuts to 0, so nothing changes in either direction.
  EXPECT_EQ(e, exact) << "exactly 65536 bytes stay as they are";
  RSecPDecrypt(kKey.data(), 24, e.data(), 65536);
  EXPECT_EQ(e, exact);

  // Negative lengths do nothing.
  Bytes neg = exact;
  RSecPEncrypt(kKey.data(), 24, neg.data(), -8);
  EXPECT_EQ(neg, exact);
}

// The whole variant takes a size_t length, so it has no cut and matches the three-pass oracle at
// every size.
TEST(RsecStoc, WholeVariantCodesEveryByte) {
  for (size_t n : {size_t(65536), size_t(65536 + 200), size_t(131072 + 13)}) {
    const Bytes plain = pattern(n, 5);
    Bytes d = plain;
    RSecPEncryptWhole(kKey.data(), 24, d.data(), n);
    Bytes ref = plain;
    desoracle::threePasses(kKey.data(), ref, true);
    EXPECT_EQ(d, ref) << n;
    size_t sameTail = 0;
    // For coded data about 64/256, one in four, of the last 64 bytes equal the plain text by
    // chance; the limit of 8 shows that the end was coded.
    for (size_t i = n - 64; i < n; ++i) sameTail += d[i] == plain[i];
    EXPECT_LT(sameTail, 8u) << "the end of the buffer is coded too";
    RSecPDecryptWhole(kKey.data(), 24, d.data(), n);
    EXPECT_EQ(d, plain);
  }
  // Below 65536 bytes both forms agree.
  const Bytes small = pattern(1000);
  Bytes w = small;
  RSecPEncryptWhole(kKey.data(), 24, w.data(), w.size());
  EXPECT_EQ(w, encrypt(kKey, small));
}

TEST(RsecStoc, Base64Lengths) {
  uint32_t n = 99;
  // Length 0 gives 1 and a null output gives 2; the encoded length is 4 * ceil(n / 3), so 4 bytes
  // give 8 and 57 give 76.
  EXPECT_EQ(rseceb64l_encbase64_length(0, &n), 1);
  EXPECT_EQ(rseceb64l_encbase64_length(5, nullptr), 2);
  const struct {
    uint32_t in, out;
  } kEnc[] = {{1, 4}, {2, 4}, {3, 4}, {4, 8}, {57, 76}};
  for (const auto &c : kEnc) {
    ASSERT_EQ(rseceb64l_encbase64_length(c.in, &n), 0);
    EXPECT_EQ(n, c.out) << c.in;
  }
  // Decoding needs a multiple of 4 (else 1), text (else 2) and an output (else 3); each '=' pad
  // takes away one byte, so "YWI=" gives 2.
  EXPECT_EQ(rsecdb64l_decbase64_length(3, "YWJ", &n), 1);
  EXPECT_EQ(rsecdb64l_decbase64_length(4, nullptr, &n), 2);
  EXPECT_EQ(rsecdb64l_decbase64_length(4, "YWJj", nullptr), 3);
  const struct {
    const char *text;
    uint32_t out;
  } kDec[] = {{"YWJj", 3}, {"YWI=", 2}, {"YQ==", 1}, {"YWJjYQ==", 4}};
  for (const auto &c : kDec) {
    ASSERT_EQ(rsecdb64l_decbase64_length(uint32_t(strlen(c.text)), c.text, &n), 0);
    EXPECT_EQ(n, c.out) << c.text;
  }
}

TEST(RsecStoc, Base64InPlace) {
  // Every length from 1 to 40 round-trips through one buffer.
  for (uint32_t len = 1; len <= 40; ++len) {
    const Bytes plain = pattern(len, len);
    // cap is the encoded size, for example len 4 gives (6 / 3) * 4 = 8; the 0xEE fill behind the
    // data shows that the encoder writes the whole text into the same buffer.
    uint32_t cap = (len + 2) / 3 * 4;
    Bytes buf(cap, 0xEE);
    memcpy(buf.data(), plain.data(), len);
    uint32_t textLength = 0;
    ASSERT_EQ(rseceb64_encode_base64(buf.data(), len, cap, &textLength), 0) << len;
    ASSERT_EQ(textLength, cap);
    uint32_t back = 0;
    ASSERT_EQ(rsecdb64_decode_base64(reinterpret_cast<char *>(buf.data()), textLength, &back), 0);
    ASSERT_EQ(back, len);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), plain) << len;
  }
  unsigned char abc[8] = {'a', 'b', 'c'};
  uint32_t n = 0;
  ASSERT_EQ(rseceb64_encode_base64(abc, 3, 8, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(abc), n), "YWJj");

  EXPECT_EQ(rseceb64_encode_base64(nullptr, 3, 8, &n), 1);
  EXPECT_EQ(rseceb64_encode_base64(abc, 3, 3, &n), 1);
  EXPECT_EQ(rseceb64_encode_base64(abc, 5, 4, &n), 2);
  EXPECT_EQ(rseceb64_encode_base64(abc, 0, 8, &n), 2);
  // 4 bytes need 8 characters, one more than the 7 allowed, which gives 3.
  EXPECT_EQ(rseceb64_encode_base64(abc, 4, 7, &n), 3);
  EXPECT_EQ(rseceb64_encode_base64(abc, 3, 8, nullptr), 4);

  char text[] = "YW*j";
  // '*' is no Base64 character (3), and 3 characters are no multiple of 4 (1).
  EXPECT_EQ(rsecdb64_decode_base64(text, 4, &n), 3);
  EXPECT_EQ(rsecdb64_decode_base64(text, 3, &n), 1);
  EXPECT_EQ(rsecdb64_decode_base64(nullptr, 4, &n), 1);
  EXPECT_EQ(rsecdb64_decode_base64(text, 4, nullptr), 2);
  // A pad inside the text ends the decoding there.
  char early[] = "YQ==YWJj";
  ASSERT_EQ(rsecdb64_decode_base64(early, 8, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(early[0], 'a');
}

} // namespace
