// Damaged streams end with a negative code, never a crash or an endless
// series of calls; framed streams find the damage with their check values.
#include <gtest/gtest.h>

#include "flat/kuvcoding.h"

#include "tests/krn/cs/cstest.h"

using namespace cstest;

namespace {

struct Kind {
  const char *name;
  int option;
};
// The four combinations of algorithm and framing that each test repeats; LZH always uses level 6
// here.
const Kind kKinds[] = {{"lzc", Option(false, 0, false)},
                       {"lzc framed", Option(false, 0, true)},
                       {"lzh", Option(true, 6, false)},
                       {"lzh framed", Option(true, 6, true)}};

// Text followed by random bytes, so every stream carries both well-compressed and nearly stored
// stretches.
Bytes Sample() {
  Bytes b = TextBytes(5000, 21);
  Bytes r = RandomBytes(600, 22);
  b.insert(b.end(), r.begin(), r.end());
  return b;
}

// Offsets of the blocks of a framed stream: {start of data, length}.
std::vector<std::pair<size_t, size_t>> Blocks(const Bytes &s) {
  // Each block is an 8-byte head, a little-endian length in its first four bytes, then that many
  // data bytes; the walk starts after the 8-byte stream header and stops when no full head plus
  // 8-byte trailer remains.
  std::vector<std::pair<size_t, size_t>> v;
  size_t at = 8;
  while (at + 16 <= s.size()) {
    size_t n = KuvGetLe32(&s[at]);
    v.push_back({at + 8, n});
    at += 8 + n;
  }
  // The walk must land exactly on the trailer: e.g. one 100-byte block gives data at 16, next head
  // at 116, size 124, and 116 + 8 == 124.
  EXPECT_EQ(at + 8, s.size());
  return v;
}

TEST(CsCorrupt, EveryTruncationEndsWithANegativeCode) {
  Bytes data = Sample();
  for (const Kind &k : kKinds) {
    // Small output areas: framed streams get many blocks.
    Result c = Compress(data, k.option, Pieces{700, 300, nullptr});
    ASSERT_EQ(c.rc, 1) << k.name;
    // Every proper prefix is tried, from the empty one up to one byte short of the whole stream.
    for (size_t cut = 0; cut < c.data.size(); ++cut) {
      Bytes part(c.data.begin(), c.data.begin() + long(cut));
      Result d = Decompress(part, Pieces{97, 1000, nullptr}, 100000);
      ASSERT_LT(d.rc, 0) << k.name << " cut at " << cut;
      // Below 8 bytes the header itself is incomplete, so only a negative code is required; once
      // the header is whole, running out must read as missing input.
      if (cut >= 8) {
        EXPECT_EQ(d.rc, CS_E_IN_EXPECTED) << k.name << " cut at " << cut;
      }
    }
  }
}

// An output area of 100 bytes keeps blocks at or below 1016 bytes, so the sample yields at least
// three blocks to damage one at a time.
TEST(CsCorrupt, FlippedDataByteFailsWhenItsBlocksLastByteArrives) {
  Bytes data = Sample();
  for (int lzh = 0; lzh <= 1; ++lzh) {
    Result c = Compress(data, Option(lzh, 6, true), Pieces{1 << 20, 100, nullptr});
    ASSERT_EQ(c.rc, 1);
    auto blocks = Blocks(c.data);
    ASSERT_GE(blocks.size(), 3u);
    for (auto [start, len] : blocks) EXPECT_LE(len, 1016u);
    for (size_t victim = 0; victim < blocks.size(); ++victim) {
      auto [start, len] = blocks[victim];
      Bytes bad = c.data;
      bad[start + len / 2] ^= 0x10;
      // One byte a call: the failing call is the one with the block's last byte.
      int h;
      ASSERT_EQ(CsRGetHandle(&h), 0);
      ASSERT_EQ(CsRInitDecompress(h, bad.data()), 0);
      Bytes out(data.size() + 64);
      // The header went to CsRInitDecompress, so feeding begins at offset 8.
      size_t pos = 8, op = 0;
      int rc = 0;
      while (pos < bad.size()) {
        int consumed = 0, produced = 0;
        rc = CsRDecompress(h, bad.data() + pos, 1, out.data() + op, int(out.size() - op), 0, &consumed, &produced);
        if (rc < 0 || rc == 1) break;
        pos += size_t(consumed);
        op += size_t(produced);
      }
      CsRCloseHandle(h);
      EXPECT_EQ(rc, CS_E_CRC_CHECK) << "block " << victim;
      // The loop breaks before adding the failing call's consumed count, so pos still points at
      // that call's byte: the block's last data byte.
      EXPECT_EQ(pos, start + len - 1) << "block " << victim;
    }
  }
}

TEST(CsCorrupt, TrailerCheckValueIsTestedAndItsCountIsNot) {
  Bytes data = Sample();
  for (int lzh = 0; lzh <= 1; ++lzh) {
    Result c = Compress(data, Option(lzh, 2, true));
    ASSERT_EQ(c.rc, 1);
    Bytes bad_crc = c.data;
    // The second-to-last byte lies in the trailer's check value.
    bad_crc[bad_crc.size() - 2] ^= 1;
    // Input a byte at a time: the trailer arrives after all data was delivered.
    Result d = Decompress(bad_crc, Pieces{1, 65536, nullptr});
    EXPECT_EQ(d.rc, CS_E_CRC_CHECK);
    EXPECT_TRUE(d.data == data);
    Bytes bad_count = c.data;
    // The trailer's first byte belongs to its count; a changed count still ends with 1 and the
    // full data, even one output byte a call.
    bad_count[bad_count.size() - 8] ^= 0x55;
    d = Decompress(bad_count, Pieces{1, 1, nullptr});
    EXPECT_EQ(d.rc, 1);
    EXPECT_TRUE(d.data == data);
    Bytes bad_block_crc = c.data;
    bad_block_crc[12] ^= 0x80; // the first block's check value
    EXPECT_EQ(Decompress(bad_block_crc).rc, CS_E_CRC_CHECK);
  }
}

TEST(CsCorrupt, UnframedDamageGivesExactlyTheStreamLengthOrAFailure) {
  Bytes data = Sample();
  std::mt19937 rng(31);
  const int allowed[] = {CS_E_IN_EXPECTED, CS_E_UNKNOWN_TYPE, CS_E_BAD_HUF_TREE, CS_E_NO_STACKMEM,
                         CS_E_INVALIDCODE, CS_E_BADLENGTH,    CS_E_STACK_OVERFLOW};
  for (int lzh = 0; lzh <= 1; ++lzh) {
    Result c = Compress(data, Option(lzh, 9, false));
    ASSERT_EQ(c.rc, 1);
    for (int trial = 0; trial < 400; ++trial) {
      Bytes bad = c.data;
      int flips = 1 + int(rng() % 4);
      // Flips start at offset 8, so the header and its announced length stay intact; without check
      // values, success must still deliver exactly that length.
      for (int f = 0; f < flips; ++f) bad[8 + rng() % (bad.size() - 8)] ^= uint8_t(1u << (rng() % 8));
      // Input pieces of 1..600 bytes and output pieces of 1..5000 vary where each call's
      // boundaries fall.
      Pieces p{1 + int(rng() % 600), 1 + int(rng() % 5000), nullptr};
      Result d = Decompress(bad, p, 1000000);
      if (d.rc == 1) {
        EXPECT_EQ(d.data.size(), data.size());
      } else {
        EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), d.rc), std::end(allowed)) << d.rc;
      }
    }
  }
}

} // namespace
