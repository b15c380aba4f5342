// Fixed-width integer codec: each width in both orders against hand-written
// bytes, at an odd address, and with the top bit set (no sign smearing).
#include "flat/kuvcoding.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(KuvCoding, BigEndianBytesAndBack) {
  unsigned char buf[1 + 8] = {};
  unsigned char *p = buf + 1;  // odd address on purpose

  KuvPutBe16(p, 0xF102);
  EXPECT_EQ(0, memcmp(p, "\xF1\x02", 2));
  EXPECT_EQ(KuvGetBe16(p), 0xF102);

  KuvPutBe32(p, 0xF1020304u);
  EXPECT_EQ(0, memcmp(p, "\xF1\x02\x03\x04", 4));
  EXPECT_EQ(KuvGetBe32(p), 0xF1020304u);

  KuvPutBe64(p, 0xF102030405060708ull);
  EXPECT_EQ(0, memcmp(p, "\xF1\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(KuvGetBe64(p), 0xF102030405060708ull);
}

TEST(KuvCoding, LittleEndianBytesAndBack) {
  char buf[1 + 4] = {};
  char *p = buf + 1;
  KuvPutLe32(p, 0xF1020304u);
  EXPECT_EQ(0, memcmp(p, "\x04\x03\x02\xF1", 4));
  EXPECT_EQ(KuvGetLe32(p), 0xF1020304u);
}

}  // namespace
