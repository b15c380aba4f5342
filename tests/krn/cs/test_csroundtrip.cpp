// Every stream the library writes decodes with the library to its input: both
// algorithms, every level, framed and unframed, pieces down to one byte.
#include <gtest/gtest.h>

#include "tests/krn/cs/cstest.h"

using namespace cstest;

namespace {

struct Input {
  const char *name;
  Bytes data;
};

std::vector<Input> Inputs() {
  return {{"empty", {}},
          {"one", {0x41}},
          {"random", RandomBytes(70000, 1)},
          {"text", TextBytes(120000, 2)},
          {"repetitive", RepetitiveBytes(150000)}};
}

// Compresses with the cp pieces and decompresses with the dp pieces, so each side can be cut
// differently. A case passes only if both calls return 1, the decoder consumed exactly the whole
// compressed stream, and the output equals the input byte for byte.
void RoundTrip(const Bytes &data, int option, const Pieces &cp, const Pieces &dp, const std::string &what) {
  Result c = Compress(data, option, cp);
  // LZC is any option with the CS_OPT_LZH bit clear. The empty-input refusal applies only there,
  // so LZH must still round-trip zero bytes.
  bool lzc = (option & CS_OPT_LZH) == 0;
  if (lzc && data.empty()) {
    EXPECT_EQ(c.rc, CS_E_INVALID_LEN) << what; // LZC refuses empty streams
    return;
  }
  // A failed ASSERT leaves only this RoundTrip call, so the caller's later cases still run.
  ASSERT_EQ(c.rc, 1) << what;
  Result d = Decompress(c.data, dp);
  ASSERT_EQ(d.rc, 1) << what;
  EXPECT_EQ(d.consumed, int(c.data.size())) << what;
  ASSERT_EQ(d.data.size(), data.size()) << what;
  EXPECT_TRUE(d.data == data) << what;
}

} // namespace

TEST(CsRoundTrip, EveryLevelFramedAndUnframedInWholeAndRandomPieces) {
  // The seed is fixed, so the random pieces repeat from run to run. The generator is shared by
  // every case in the loop, so adding a case changes the pieces of all later cases.
  std::mt19937 rng(7);
  for (const Input &in : Inputs()) {
    for (int lzh = 0; lzh <= 1; ++lzh) {
      // LZC runs only level 0 and LZH runs levels 1 to 9. That gives 10 settings × 2 framings × 2
      // piecings = 40 round trips per input, and 200 over the five inputs.
      for (int level = lzh ? 1 : 0; level <= (lzh ? 9 : 0); ++level) {
        for (int framed = 0; framed <= 1; ++framed) {
          int opt = Option(lzh, level, framed);
          std::string what = std::string(in.name) + (lzh ? " lzh" : " lzc") + std::to_string(level) +
                             (framed ? " framed" : "");
          RoundTrip(in.data, opt, {}, {}, what + " whole");
          // The same Pieces value, random generator included, cuts both the compression and the
          // decompression side.
          Pieces p{4096, 3000, &rng};
          RoundTrip(in.data, opt, p, p, what + " pieces");
        }
      }
    }
  }
}

TEST(CsRoundTrip, OneBytePiecesOnBothSides) {
  Bytes data = TextBytes(20000, 3);
  // The 3000 appended 'z' bytes give a long run after the text.
  data.insert(data.end(), 3000, 'z');
  Pieces one{1, 1, nullptr};
  for (int opt : {Option(false, 0, false), Option(false, 0, true), Option(true, 1, false), Option(true, 6, true),
                  Option(true, 9, false)}) {
    RoundTrip(data, opt, one, one, "one-byte pieces, option " + std::to_string(opt));
  }
}

TEST(CsRoundTrip, SmallOutputAreasDuringCompressionOnly) {
  Bytes data = RandomBytes(40000, 4);
  std::mt19937 rng(5);
  for (int opt : {Option(false, 0, false), Option(true, 2, false), Option(true, 2, true), Option(false, 0, true)}) {
    // Only compression gets these pieces; decompression passes {} and takes its input whole.
    Pieces small{65536, 9, &rng};
    RoundTrip(data, opt, small, {}, "output areas up to 9 bytes, option " + std::to_string(opt));
  }
}

namespace {

// Ten megabytes of text with random stretches (LZC dictionary resets).
Bytes TenMegabytes() {
  Bytes b;
  // Appends until at least 10u << 20 = 10485760 bytes; the resize below trims the overshoot. Seeds
  // 3, 7, 11 and so on take the random branch.
  for (uint32_t seed = 0; b.size() < 10u << 20; ++seed) {
    Bytes t = seed % 4 == 3 ? RandomBytes(300000, seed) : TextBytes(900000, seed);
    b.insert(b.end(), t.begin(), t.end());
  }
  b.resize(10u << 20);
  return b;
}

} // namespace

TEST(CsRoundTrip, TenMegabytesInLargeRandomPieces) {
  Bytes data = TenMegabytes();
  std::mt19937 rng(9);
  // 1 << 18 = 262144 and 1 << 17 = 131072, on both sides.
  Pieces p{1 << 18, 1 << 17, &rng};
  // LZH over ten megabytes at every level runs in the soak program.
  RoundTrip(data, Option(false, 0, false), p, p, "lzc 10 MB");
}
