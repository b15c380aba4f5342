// Light converter: the first character's length by major, never reading
// past the bytes available; the light object over the compiled-in data; the
// dummy inter-process modules.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "krn/rscp/rscpllow.h"
#include "krn/rscp/rscpmc3.h"
#include "tests/krn/rscp/rscpguard_testutil.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

using Bytes = std::vector<unsigned char>;

int len(int major, const Bytes &b, int avail = -1) {
  return rscpFastLengthOf1stChar(b.data(), avail < 0 ? static_cast<int>(b.size()) : avail, major);
}

TEST(RscpLlow, FirstCharacterLength) {
  struct Case {
    int major;
    Bytes bytes;
    int avail;  // -1: all of them
    int want;
  } cases[] = {
      // UTF-8: by the lead byte alone, whatever is available.
      {12, {0xC3}, 1, 2},
      {12, {0x41}, -1, 1},
      {12, {0x80}, -1, 0},
      {12, {0xE2, 0x82}, -1, 3},
      {12, {0xF0}, -1, 4},
      {12, {0xF8}, -1, 5},
      {12, {0xFD}, -1, 6},
      {12, {0xFE}, -1, 0},
      // Big5 and kin: a second byte below 0x40 makes it single.
      {4, {0xA4, 0xA1}, -1, 2},
      {4, {0xA4, 0x30}, -1, 1},
      {4, {0x80, 0xA1}, -1, 1},
      {4, {0xA4}, -1, 2},
      {39, {0x81, 0x40}, -1, 2},
      {6, {0x9F}, -1, 1},
      {6, {0xA0}, -1, 2},
      // Shift-JIS: one byte of a lead is taken as two.
      {3, {0xE0}, -1, 2},
      {3, {0x82, 0x7F}, -1, 1},
      {3, {0x82, 0xA0}, -1, 2},
      {3, {0xA0, 0xA0}, -1, 1},
      {30, {0xE0, 0x40}, -1, 1},
      {30, {0x88, 0x9F}, -1, 2},
      // GB 18030: a digit after a lead makes four bytes.
      {29, {0x81, 0x30}, 2, 4},
      {29, {0x81, 0x30, 0x81}, -1, 4},
      {29, {0x81, 0x30, 0x81, 0x30}, -1, 4},
      {29, {0x81, 0x30, 0x30, 0x30}, -1, 1},
      {29, {0x81, 0x40}, -1, 2},
      {29, {0x81, 0x20}, -1, 1},
      {29, {0xFF, 0x40}, -1, 2},
      {29, {0x80, 0x40}, -1, 1},
      {29, {0x81}, -1, 2},
      // Fixed widths and the generic forms.
      {10, {0x00}, -1, 2},
      {15, {0x00}, -1, 4},
      {20, {'@'}, -1, 5},
      {21, {0xB5}, -1, 5},
      {21, {'A'}, -1, 1},
      {25, {0xB0, 0xA1}, -1, 2},
      {25, {0xB0, 0x41}, -1, 1},
      {34, {0xA4, 0x40}, -1, 2},
      {34, {0x88, 0x9F}, -1, 2},
      {34, {0x88, 0x20}, -1, 1},
      {35, {0xB0, 0xA1}, -1, 2},
      {35, {0xB0, 0x41}, -1, 1},
      {36, {0x81, 0x40}, -1, 2},
      // UTF-16 both ways: surrogates, icons and frames.
      {13, {0xD8, 0x3D, 0xDE, 0x00}, -1, 4},
      {13, {0xDC, 0x00}, -1, 0},
      {13, {0xF8, 0xFD, 0x00, '0', 0x00, 'A'}, -1, 6},
      {13, {0xF8, 0xFD, 0x01, '0', 0x00, 'A'}, -1, 2},
      {13, {0xF8, 0xFC, 0x25, 0x00}, -1, 4},
      {13, {0xF8, 0xFC, 0x24, 0x00}, -1, 2},
      {16, {0x3D, 0xD8, 0x00, 0xDE}, -1, 4},
      {16, {0xFD, 0xF8, '0', 0x00, 'A', 0x00}, -1, 6},
      {16, {0x00, 0xDC}, -1, 0},
      // Nothing to tell.
      {0, {0x41}, -1, 0},
      {8, {0x41}, -1, 0},
      {40, {0x41}, -1, 0},
      {-1, {0x41}, -1, 0},
      {12, {0x41}, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(len(c.major, c.bytes, c.avail), c.want) << "major " << c.major << " first byte " << int(c.bytes[0]);
  EXPECT_EQ(rscpFastLengthOf1stChar(nullptr, 4, 12), 0);
  // EUC and JIS go to the Japanese length functions.
  EXPECT_EQ(len(1, {0xA4, 0xA2}), 2);
  EXPECT_EQ(len(1, {0xA4}), 0);  // incomplete
  EXPECT_EQ(len(2, {0x41}), 1);
}

// The forms that look beyond the first byte, at the end of readable memory:
// a byte that is not there counts as a test not met.
TEST(RscpLlow, NothingBeyondTheAvailableBytesIsRead) {
  GuardedInput guard;
  struct Case {
    int major;
    Bytes bytes;
    int want;
  } cases[] = {
      {13, {0xF8}, 2},
      {13, {0xF8, 0xFD}, 2},
      {13, {0xF8, 0xFD, 0x00}, 2},
      {13, {0xF8, 0xFD, 0x00, '0', 0x00}, 6},
      {13, {0xF8, 0xFC}, 2},
      {13, {0xF8, 0xFC, 0x25}, 4},
      {16, {0xFD}, 2},
      {16, {0xFD, 0xF8, '0', 0x00, 'A'}, 2},
      {16, {0xFC, 0xF8, 0x00}, 2},
      {29, {0x81, 0x30}, 4},
      {29, {0x81, 0x30, 0x81}, 4},
      {3, {0x82}, 2},
      {34, {0x88}, 2},
      {35, {0x88}, 2},
      {25, {0xB0}, 2},
  };
  for (const Case &c : cases) {
    const unsigned char *p = guard.Place(c.bytes);
    EXPECT_EQ(rscpFastLengthOf1stChar(p, static_cast<int>(c.bytes.size()), c.major), c.want)
        << "major " << c.major << " with " << c.bytes.size() << " bytes";
  }
}

TEST(RscpLlow, LongestCharacter) {
  struct {
    int major, longest;
  } cases[] = {{1, 3}, {2, 8}, {3, 2},  {8, 0},  {11, 4}, {12, 6}, {13, 4}, {19, 2},
               {20, 6}, {29, 4}, {39, 2}, {0, 0}, {9, 0},  {40, 0}, {-3, 0}};
  for (const auto &c : cases) EXPECT_EQ(NLS_max_length_of_char(c.major), c.longest) << c.major;
}

TEST(RscpLlow, LightObject) {
  rscpLObj_t o;
  EXPECT_EQ(rscpLCreate(&o, "4110"), 0);
  EXPECT_EQ(o.major, 12);
  EXPECT_EQ(rscpLMaxLen(&o), 6);
  const unsigned char euro[] = {0xE2, 0x82, 0xAC};
  EXPECT_EQ(rscpLLen(&o, euro, 3), 3);
  // A byte that starts nothing still counts as one.
  const unsigned char trail[] = {0x82};
  EXPECT_EQ(rscpLLen(&o, trail, 1), 1);
  EXPECT_EQ(rscpLLen(&o, trail, 0), 1);
  EXPECT_EQ(rscpLCreate(&o, "8402"), 0);
  EXPECT_EQ(o.major, 29);
  EXPECT_EQ(rscpLCreate(&o, "1100"), 0);
  EXPECT_EQ(o.major, 0);
  EXPECT_EQ(rscpLMaxLen(&o), 1);

  // Not in the data: the code page is taken, the major kept.
  o.major = 12;
  EXPECT_EQ(rscpLCreate(&o, "0101"), RSCPENOCONV);
  EXPECT_EQ(memcmp(o.cp, "0101", 4), 0);
  EXPECT_EQ(o.major, 12);
  uint32_t v = rscpLGetCpUnsafe(&o);
  EXPECT_EQ(memcmp(&v, "0101", 4), 0);
  rscpLFinish(&o);
  EXPECT_EQ(memcmp(o.cp, "0000", 4), 0);

  EXPECT_STREQ(rscpllowId(0), "@(#) $Id: //krn/rscp/rscpllow.cpp#1 $ , withTHREAD_SAFE");
  EXPECT_STREQ(rscpllowId(1), "//krn/rscp/rscpllow.cpp#1 $ , withTHREAD_SAFE");
}

class DummyIpc : public CacheTest {};

TEST_F(DummyIpc, OnlyKindsZeroAndOneAreQuiet) {
  for (auto init : {rscpmc3__init, rscpmc4__init}) {
    rscpce_clear_error();
    EXPECT_EQ(init(0), 0);
    EXPECT_EQ(init(1), RSCPENOOBJ);
    EXPECT_EQ(rscple_last_error()->count, 0);
    EXPECT_EQ(init(2, nullptr), RSCPENOOBJ);
    LastError err = lastError();
    EXPECT_EQ(err.text, "Dummy module without real rscpmc[34]");
    EXPECT_EQ(err.key, "CPV");
    EXPECT_EQ(err.param1, "Dummy-IPC ");
    EXPECT_EQ(err.param2, init == rscpmc3__init ? "rscpmc3_init" : "rscpmc4_init");
  }
}

}  // namespace
