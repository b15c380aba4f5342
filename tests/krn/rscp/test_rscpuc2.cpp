// The EBCDIC tables: blanked positions, inverse elsewhere, known characters.
#include <gtest/gtest.h>

#include <set>

#include "krn/rscp/rscpuc2.h"

namespace {

// The fifteen listed positions plus the runs of 8, 5, 4 and 4 give the 36 the test asserts.
std::set<int> blankedPositions() {
  std::set<int> s = {0x04, 0x06, 0x08, 0x09, 0x0A, 0x14, 0x15, 0x17, 0x1A, 0x1B, 0x30, 0x31, 0x3E, 0xCA, 0xFF};
  for (int e = 0x1D; e <= 0x24; e++) s.insert(e);
  for (int e = 0x28; e <= 0x2C; e++) s.insert(e);
  for (int e = 0x33; e <= 0x36; e++) s.insert(e);
  for (int e = 0x38; e <= 0x3B; e++) s.insert(e);
  return s;
}

// The ranges hold 3 + 32 + 1 = 36 native bytes, matching the 36 EBCDIC positions that read as
// blank.
bool nativeWithoutEbcdic(int u) { return (u >= 0x1D && u <= 0x1F) || (u >= 0x80 && u <= 0x9F) || u == 0xAD; }

}  // namespace

TEST(Rscpuc2, ThirtySixPositionsReadAsBlankAndTheRestAreInverse) {
  std::set<int> blanked = blankedPositions();
  ASSERT_EQ(blanked.size(), 36u);
  // For each position outside the blanked set, going to native and back must return the same
  // EBCDIC byte, so the mapping is one-to-one there.
  for (int e = 0; e < 256; e++) {
    SCOPED_TRACE(e);
    if (blanked.count(e)) {
      EXPECT_EQ(rscpuc2_E2U[e], 0x20);
    } else {
      EXPECT_EQ(rscpuc2_U2E[rscpuc2_E2U[e]], e);
    }
  }
  // EBCDIC 0x40 is the blank itself; it must not be one of the blanked positions.
  EXPECT_EQ(rscpuc2_E2U[0x40], 0x20);
}

TEST(Rscpuc2, NativeBytesWithoutEbcdicFormBecomeEbcdicBlank) {
  for (int u = 0; u < 256; u++) {
    SCOPED_TRACE(u);
    // Each of these native bytes maps to the EBCDIC blank 0x40; every other byte must round-trip
    // through both tables.
    if (nativeWithoutEbcdic(u)) {
      EXPECT_EQ(rscpuc2_U2E[u], 0x40);
    } else {
      EXPECT_EQ(rscpuc2_E2U[rscpuc2_U2E[u]], u);
    }
  }
}

TEST(Rscpuc2, KnownCharacters) {
  struct {
    int ebcdic, native;
  } cases[] = {{0x4A, '['}, {0x5A, ']'}, {0x4F, '!'}, {0xC1, 'A'}, {0x81, 'a'}, {0xF0, '0'},
               {0x7B, '#'}, {0x40, ' '}, {0x70, 0xF8}, {0x00, 0x00}, {0x25, '\n'}};
  for (auto c : cases) {
    SCOPED_TRACE(c.ebcdic);
    EXPECT_EQ(rscpuc2_E2U[c.ebcdic], c.native);
    EXPECT_EQ(rscpuc2_U2E[c.native], c.ebcdic);
  }
}
