// Running CRC-32 records and the block framing's block sizes and delivery.
#include <gtest/gtest.h>
#include <zlib.h>

#include "flat/kuvcoding.h"

#include "tests/krn/cs/cstest.h"

using namespace cstest;

namespace {

TEST(CsFrame, Crc32MatchesTheStandardValueAndZlib) {
  const uchar *check = reinterpret_cast<const uchar *>("123456789");
  CRC32_HANDLE *h = CRC32NewHandle(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->block_size, 65536u);
  EXPECT_EQ(CRC32HBuffer(h, check, 4, 0), 4u);
  EXPECT_EQ(CRC32HBuffer(h, check + 4, 5, 0), 5u);
  EXPECT_EQ(h->total, 9u);
  EXPECT_EQ(CRC32FreeHandle(h), 0xCBF43926u);
  EXPECT_EQ(CRC32FreeHandle(nullptr), 0u);
  EXPECT_EQ(CRC32HBuffer(nullptr, check, 9, 0), 0u);
  Bytes r = RandomBytes(100000, 51);
  for (unsigned len : {0u, 1u, 7u, 8u, 9u, 4097u, 100000u})
    EXPECT_EQ(~CRC32Buf(0xFFFFFFFFu, r.data(), len), crc32(0, r.data(), len)) << len;
  // Every length to a few hundred bytes at every alignment, continued from a
  // running value as the handles do.
  for (unsigned off = 0; off < 16; off++) {
    for (unsigned len = 0; len <= 400; len++) {
      uint32_t head = CRC32Buf(0xFFFFFFFFu, r.data(), 5);
      ASSERT_EQ(~CRC32Buf(head, r.data() + 5 + off, len), crc32(crc32(0, r.data(), 5), r.data() + 5 + off, len))
          << "offset " << off << ", length " << len;
    }
  }
}

TEST(CsFrame, BufferStopsAtTheBlockEnd) {
  CRC32_HANDLE *h = CRC32NewHandle(1024);
  Bytes r = RandomBytes(1100, 52);
  EXPECT_EQ(CRC32HBuffer(h, r.data(), 1000, 1), 1000u);
  EXPECT_EQ(CRC32HBuffer(h, r.data() + 1000, 100, 1), 24u);
  EXPECT_EQ(h->pos, 0u);
  EXPECT_EQ(CRC32HBuffer(h, r.data() + 1024, 76, 0), 76u);
  EXPECT_EQ(h->pos, 76u);
  EXPECT_EQ(CRC32FreeHandle(h), crc32(0, r.data(), 1100));
}

// Compresses in calls with a fixed output area; returns each call's result
// and output size, and the stream.
struct FixedRun {
  std::vector<std::pair<int, int>> calls;
  Bytes stream;
};
FixedRun CompressFixedArea(const Bytes &data, int option, int area) {
  FixedRun run;
  int h, c, p;
  EXPECT_EQ(CsRGetHandle(&h), 0);
  run.stream.resize(8);
  EXPECT_EQ(CsRInitCompress(h, run.stream.data(), int(data.size()), option), 0);
  size_t pos = 0;
  Bytes out(static_cast<size_t>(area));
  for (int rc = 0; rc != 1 && run.calls.size() < 100000;) {
    rc = CsRCompress(h, int(data.size()), data.data() + pos, int(data.size() - pos), out.data(), area, 0, &c, &p);
    EXPECT_GE(rc, 0);
    if (rc < 0) break;
    run.calls.push_back({rc, p});
    pos += size_t(c);
    run.stream.insert(run.stream.end(), out.begin(), out.begin() + p);
  }
  CsRCloseHandle(h);
  return run;
}

size_t LargestBlock(const Bytes &s) {
  size_t at = 8, largest = 0;
  while (at + 16 <= s.size()) {
    size_t n = KuvGetLe32(&s[at]);
    largest = std::max(largest, n);
    at += 8 + n;
  }
  EXPECT_EQ(at + 8, s.size());
  return largest;
}

TEST(CsFrame, BlockSizesFollowTheOutputArea) {
  Bytes data = RandomBytes(60000, 53); // incompressible: the blocks fill up
  for (int lzh = 0; lzh <= 1; ++lzh) {
    int opt = Option(lzh, 2, true);
    FixedRun small = CompressFixedArea(data, opt, 100);
    EXPECT_EQ(LargestBlock(small.stream), 1016u);
    // A buffered block is handed out in pieces of the area's size with result 2.
    int twos = 0;
    for (auto [rc, produced] : small.calls) {
      EXPECT_LE(produced, 100);
      if (rc == 2) {
        EXPECT_EQ(produced, 100);
        ++twos;
      }
    }
    EXPECT_GT(twos, 500);
    FixedRun large = CompressFixedArea(data, opt, 8096);
    EXPECT_LE(LargestBlock(large.stream), 8088u);
    EXPECT_GT(LargestBlock(large.stream), 4000u);
    for (const FixedRun *r : {&small, &large}) {
      Result d = Decompress(r->stream, Pieces{1, 1 << 16, nullptr});
      ASSERT_EQ(d.rc, 1);
      EXPECT_TRUE(d.data == data);
    }
  }
}

TEST(CsFrame, TrailerThatDoesNotFitComesInTheNextCall) {
  // Search an area size whose last block leaves fewer than 8 bytes free.
  Bytes data = TextBytes(6000, 54);
  bool seen = false;
  for (int area = 1024; area < 4000 && !seen; ++area) {
    FixedRun r = CompressFixedArea(data, Option(true, 2, true), area);
    size_t n = r.calls.size();
    if (n >= 2 && r.calls[n - 2].first == 2 && r.calls[n - 1] == std::make_pair(1, 8) &&
        r.calls[n - 2].second > area - 8) {
      seen = true;
      Result d = Decompress(r.stream);
      EXPECT_EQ(d.rc, 1);
      EXPECT_TRUE(d.data == data);
    }
  }
  EXPECT_TRUE(seen);
}

} // namespace
