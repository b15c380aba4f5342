// Checksums: CRCs against a bitwise computation from the polynomials, the
// digest's published vectors and padding, and the scrambling.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "flat/kuvcoding.h"

#include "krn/ivra/runt/yxcrc.h"

namespace {

// One bit at a time, most significant first, register starting at all ones
// and complemented at the end.
uint32_t bitwise_crc(uint32_t poly, const std::vector<unsigned char> &data, uint32_t start = 0) {
  // The start value is complemented on entry and the result on exit, so a start of 0 means an
  // all-ones register and passing an earlier result continues that CRC.
  uint32_t reg = ~start;
  for (unsigned char byte : data) {
    // Each byte enters the top 8 bits and is shifted out most significant bit first, with no bit
    // reflection.
    reg ^= (uint32_t)byte << 24;
    for (int k = 0; k < 8; k++) reg = (reg & 0x80000000U) ? (reg << 1) ^ poly : reg << 1;
  }
  return ~reg;
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  // Seeded generator, so every run tests the same bytes.
  for (auto &b : v) b = (unsigned char)gen();
  return v;
}

TEST(Crc, CheckValuesOfBothPolynomials) {
  uint32_t crc = 0;
  // yx_crc32 both returns the new value and stores it through the running-value pointer.
  EXPECT_EQ(yx_crc32("123456789", 9, &crc), 0xFC891918u);
  EXPECT_EQ(crc, 0xFC891918u);
  crc = 0;
  EXPECT_EQ(yx_crc32_ascii("123456789", 9, &crc), 0xFC891918u);
  uint32_t a = 0, b = 0;
  // yx_crc64 computes two CRCs in one pass, the first with polynomial 0x04C11DB7 into a and the
  // second with 0xDEBB20E3 into b, and returns b.
  EXPECT_EQ(yx_crc64("123456789", 9, &a, &b), 0x57AD41C4u);
  EXPECT_EQ(a, 0xFC891918u);
  EXPECT_EQ(b, 0x57AD41C4u);
  uint32_t start = 0xDEADBEEF;
  // With no data the running value comes back unchanged.
  EXPECT_EQ(yx_crc32("", 0, &start), 0xDEADBEEFu);
  a = 1, b = 2;
  yx_crc64("", 0, &a, &b);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
}

TEST(Crc, EqualsTheBitwiseComputationOnRandomData) {
  for (size_t n : {1u, 7u, 64u, 1000u, 4099u}) {
    std::vector<unsigned char> data = random_bytes(n, (unsigned)n);
    uint32_t crc = 0, a = 0, b = 0;
    EXPECT_EQ(yx_crc32(data.data(), n, &crc), bitwise_crc(0x04C11DB7U, data)) << n;
    yx_crc64(data.data(), n, &a, &b);
    EXPECT_EQ(a, bitwise_crc(0x04C11DB7U, data)) << n;
    EXPECT_EQ(b, bitwise_crc(0xDEBB20E3U, data)) << n;
    crc = 0x12345678;
    // A nonzero running value acts as the start, matching the bitwise computation started from
    // 0x12345678.
    EXPECT_EQ(yx_crc32(data.data(), n, &crc), bitwise_crc(0x04C11DB7U, data, 0x12345678)) << n;
  }
}

// Long inputs take a folding path and its tail the byte tables: every length
// up to a few hundred bytes, at every alignment, from a set register, in two
// pieces cut anywhere, and a long buffer with an odd tail.
TEST(Crc, EveryLengthAlignmentAndCutEqualsTheBitwiseComputation) {
  // 416 bytes so that every offset 0–15 with every length up to 400 stays inside the buffer.
  std::vector<unsigned char> buf = random_bytes(400 + 16, 9);
  for (size_t off = 0; off < 16; off++) {
    for (size_t n = 0; n <= 400; n++) {
      // The reference gets a copy, while yx_crc32 reads in place at the misaligned address.
      std::vector<unsigned char> data(buf.begin() + off, buf.begin() + off + n);
      uint32_t crc = 0x9E3779B9U;
      ASSERT_EQ(yx_crc32(buf.data() + off, n, &crc), bitwise_crc(0x04C11DB7U, data, 0x9E3779B9U))
          << "offset " << off << ", length " << n;
    }
  }
  std::vector<unsigned char> data(buf.begin(), buf.begin() + 333);
  const uint32_t whole = bitwise_crc(0x04C11DB7U, data);
  for (size_t cut = 0; cut <= data.size(); cut++) {
    uint32_t crc = 0;
    // The first piece leaves its CRC in crc, and the second call continues from it, so any cut
    // must give the CRC of the whole 333 bytes.
    yx_crc32(data.data(), cut, &crc);
    ASSERT_EQ(yx_crc32(data.data() + cut, data.size() - cut, &crc), whole) << "cut at " << cut;
  }
  // 1 MiB plus 13 bytes, long enough for the folding path and ending in an odd tail.
  std::vector<unsigned char> big = random_bytes((1u << 20) + 13, 10);
  uint32_t crc = 0;
  EXPECT_EQ(yx_crc32(big.data(), big.size(), &crc), bitwise_crc(0x04C11DB7U, big));
}

TEST(Crc, RunningValueContinuesAcrossCalls) {
  uint32_t crc = 0;
  yx_crc32("1234", 4, &crc);
  EXPECT_EQ(yx_crc32("56789", 5, &crc), 0xFC891918u);
  uint32_t a = 0, b = 0;
  yx_crc64("1234", 4, &a, &b);
  yx_crc64("56789", 5, &a, &b);
  EXPECT_EQ(a, 0xFC891918u);
  EXPECT_EQ(b, 0x57AD41C4u);

  uint32_t i = 0, bytes = 0;
  // yx_crc32_int32 equals the CRC of the int's four bytes, least significant first: 1 is 01 00 00
  // 00 and -2 is FE FF FF FF.
  EXPECT_EQ(yx_crc32_int32(1, &i), 0xE496B833u);
  EXPECT_EQ(yx_crc32("\x01\x00\x00\x00", 4, &bytes), 0xE496B833u);
  i = 0, bytes = 0;
  yx_crc32_int32(-2, &i);
  yx_crc32("\xfe\xff\xff\xff", 4, &bytes);
  EXPECT_EQ(i, bytes);
}

// The digest over explicitly given 64-byte blocks, from the round description.
std::vector<uint32_t> digest_of_blocks(const std::vector<unsigned char> &blocks, int extra) {
  // There are n = extra+16 rounds split by q = n/4. For extra 64: n = 80, q = 20, with groups
  // 0–19, 20–39 and 40–79, since 6q = 120 lies past the end. The last group never runs, unlike
  // SHA-1, whose third group stops at 59. For extra 3 the groups are 0–3, 4–7 and 8–18, and extra
  // -16 gives no rounds.
  uint32_t h[5] = {0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};
  int n = extra + 16, q = n / 4;
  auto rotl = [](uint32_t v, int s) { return v << s | v >> (32 - s); };
  for (size_t off = 0; off < blocks.size(); off += 64) {
    // At least 16 words, so the message words fit even when fewer rounds are run.
    std::vector<uint32_t> w(n > 16 ? n : 16);
    for (int j = 0; j < 16; j++)
      w[j] = KuvGetBe32(&blocks[off + 4 * j]);
    // The schedule expansion has no rotation.
    for (int j = 16; j < n; j++) w[j] = w[j - 16] ^ w[j - 14] ^ w[j - 8] ^ w[j - 3];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int j = 0; j < n; j++) {
      uint32_t f = j < q ? (b & c) | (~b & d) : j < 2 * q ? b ^ c ^ d : j < 6 * q ? (b & (c | d)) | (c & d) : b ^ c ^ d;
      uint32_t k = j < q ? 0x5A827999U : j < 2 * q ? 0x6ED9EBA1U : j < 6 * q ? 0x8F1BBCDCU : 0xCA62C1D6U;
      uint32_t t = rotl(a, 5) + f + e + w[j] + k;
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] = a, h[1] = b, h[2] = c, h[3] = d, h[4] = e;
  }
  return std::vector<uint32_t>(h, h + 5);
}

std::vector<uint32_t> sha(const std::string &s, int extra) {
  uint32_t st[5] = {};
  // yx_sha returns 0 and writes five state words; extra is passed on unchanged.
  EXPECT_EQ(yx_sha(s.data(), s.size(), st, extra), 0);
  return std::vector<uint32_t>(st, st + 5);
}

TEST(Digest, PublishedVectorsAndNotSha1) {
  EXPECT_EQ(sha("abc", 64),
            (std::vector<uint32_t>{0xF2B5F6F3, 0x2251C447, 0xCE31791E, 0x1CD49643, 0x38708FEB}));
  EXPECT_EQ(sha("", 64), (std::vector<uint32_t>{0x41E2483C, 0x0CD4CDEB, 0xC54A5F6D, 0xA2AD2BAB, 0x5895001F}));
  // SHA-1 of "abc" is A9993E36...; this digest is a different function.
  EXPECT_NE(sha("abc", 64)[0], 0xA9993E36u);
  // No rounds: the start values stay.
  EXPECT_EQ(sha("abc", -16), (std::vector<uint32_t>{0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U}));
}

TEST(Digest, PaddingTakesOneBlockUpTo56BytesAndTwoFrom57) {
  for (size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 100u, 120u, 121u}) {
    std::string msg;
    for (size_t i = 0; i < len; i++) msg += (char)('a' + i % 26);
    size_t r = len % 64;
    // A remainder below 57 pads to one more block, otherwise to two: length 56 gives 64 bytes, 57
    // gives 128, 120 (remainder 56) gives 128, and 121 gives 192.
    size_t total = len - r + (r < 57 ? 64 : 128);
    std::vector<unsigned char> blocks(total, 0);
    memcpy(blocks.data(), msg.data(), len);
    // A 0x80 byte follows the message, and only the last byte holds the length, counted in bytes;
    // every length here is below 256.
    blocks[len] = 0x80;
    blocks[total - 1] = (unsigned char)len;
    for (int extra : {0, 64, 3}) EXPECT_EQ(sha(msg, extra), digest_of_blocks(blocks, extra)) << len << " " << extra;
  }
}

TEST(Scramble, TwiceWithTheSameKeyRestores) {
  std::vector<unsigned char> original = random_bytes(300, 1);
  // The keys include 0, a negative value and one wider than 32 bits, and each must change the
  // data.
  for (long key : {0L, 1L, 12345L, -7L, 0x7FFFFFFFFFL}) {
    std::vector<unsigned char> data = original;
    yx_scramble(data.data(), data.size(), key);
    EXPECT_NE(data, original) << key;
    yx_scramble(data.data(), data.size(), key);
    EXPECT_EQ(data, original) << key;
  }
  std::vector<unsigned char> a = original, b = original;
  yx_scramble(a.data(), a.size(), 5);
  yx_scramble(b.data(), b.size(), 6);
  EXPECT_NE(a, b);
  // Only the low 32 bits of the key count.
  a = original, b = original;
  yx_scramble(a.data(), a.size(), 5);
  yx_scramble(b.data(), b.size(), 5 + (1L << 32));
  EXPECT_EQ(a, b);
  unsigned char one = 0x42;
  // A zero length leaves the byte untouched.
  yx_scramble(&one, 0, 99);
  EXPECT_EQ(one, 0x42);
}

} // namespace
