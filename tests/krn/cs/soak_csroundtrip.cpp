// Long run: ten megabytes at every level and both framings, small pieces.
#include <gtest/gtest.h>

#include "tests/krn/cs/cstest.h"

using namespace cstest;

// Builds at least 10 MiB (10u << 20): each seed appends 700000 text bytes, except seeds 2, 5, 8, …
// which append 500000 repetitive bytes instead.
TEST(CsSoak, TenMegabytesEveryLevel) {
  Bytes data;
  for (uint32_t seed = 0; data.size() < 10u << 20; ++seed) {
    Bytes t = seed % 3 == 2 ? RepetitiveBytes(500000) : TextBytes(700000, seed);
    data.insert(data.end(), t.begin(), t.end());
  }
  std::mt19937 rng(77);
  for (int lzh = 0; lzh <= 1; ++lzh) {
    // LZC runs only level 0 and LZH runs levels 1 to 9; with both framings that is 2 + 18 = 20
    // round trips over the same data.
    for (int level = lzh ? 1 : 0; level <= (lzh ? 9 : 0); ++level) {
      for (int framed = 0; framed <= 1; ++framed) {
        Pieces p{20000, 9000, &rng};
        Result c = Compress(data, Option(lzh, level, framed), p);
        ASSERT_EQ(c.rc, 1);
        Result d = Decompress(c.data, p);
        ASSERT_EQ(d.rc, 1);
        EXPECT_TRUE(d.data == data) << lzh << level << framed;
      }
    }
  }
}
