// Elementary types: dictionary names, the move matrix, descriptor numbers and
// the descriptors themselves.
#include <gtest/gtest.h>
#include <string.h>

#include "krn/ivra/runt/yxcrc.h"
#include "krn/ivra/runt/yxtypes.h"
#include "raise_probe.h"

namespace {

// Each predefined dictionary name maps to a return code, a type id and a code, and both lookups
// must agree on the return code. Matching is exact: lowercase, shorter, longer, empty and
// trailing-space names all give 4.
TEST(DdicNames, ExactCaseSensitiveMatches) {
  const struct {
    const char *name;
    int rc;
    int type;
    int code;
  } cases[] = {{"INT4", 0, 8, 172}, {"DATS", 0, 1, 156}, {"NUM", 0, 6, 4},  {"INT8", 0, 26, 244},
               {"D34R", 0, 24, 70}, {"CHAR", 0, 0, 40},  {"int4", 4, 0, 0}, {"INT", 4, 0, 0},
               {"INT44", 4, 0, 0},  {"", 4, 0, 0},       {"INT4 ", 4, 0, 0}};
  for (const auto &c : cases) {
    // The value 99 marks an output that was never written. A failed lookup must leave both outputs
    // untouched, which the else branch checks.
    IvraTypeId type = 99;
    uint8_t code = 99;
    EXPECT_EQ(yx_AtypFromDdicPredefName(c.name, &type), c.rc) << c.name;
    EXPECT_EQ(yx_DDICtypFromDdicPredefName(c.name, &code), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(type, c.type) << c.name;
      EXPECT_EQ(code, c.code) << c.name;
    } else {
      EXPECT_EQ(type, 99) << c.name;
      EXPECT_EQ(code, 99) << c.name;
    }
  }
}

// Either index outside 0..28 makes the lookup return 0, and this includes negative values and
// large values such as 1000/1000.
TEST(MoveMatrix, ValuesAndRange) {
  EXPECT_EQ(yx_GetMoveInj(7, 0), 3);
  EXPECT_EQ(yx_GetMoveInj(0, 7), 0);
  EXPECT_EQ(yx_GetMoveInj(0, 0), 2);
  EXPECT_EQ(yx_GetMoveInj(6, 0), 7);
  EXPECT_EQ(yx_GetMoveInj(24, 26), 3);
  EXPECT_EQ(yx_GetMoveInj(28, 28), 0);
  for (auto [s, t] : {std::pair{29, 0}, {0, 29}, {-1, 0}, {0, -1}, {1000, 1000}}) EXPECT_EQ(yx_GetMoveInj(s, t), 0);
}

// Types 0, 6 and 4 take their descriptor number from the length: 291+length, 547+length and
// 803+length, so 0/10 gives 301. Packed type 2 with a length of at least 1 gives
// 37+15*length+decimals, so 2/5/2 gives 37+75+2 = 114. The other types shown return their own
// number whatever the length is.
TEST(ElementIndex, NumbersOfTypesLengthsAndDecimals) {
  const struct {
    int type;
    uint32_t length;
    int decimals;
    int expected;
  } cases[] = {
      {0, 10, 0, 301},   {2, 5, 2, 114},   {2, 0, 3, 39},    {2, 0, 0, 2},    {1, 8, 0, 1},    {0, 1, 0, 292},
      {0, 256, 0, 547},  {6, 1, 0, 548},   {4, 256, 0, 1059}, {2, 16, 14, 291}, {2, 1, 0, 52},  {3, 6, 0, 3},
      {8, 4, 0, 8},      {9, 2, 0, 9},     {10, 1, 0, 10},   {24, 16, 0, 24}, {26, 8, 0, 26},  {19, 99, 0, 19},
      {0, 0, 0, 0},      {0, 257, 0, 0},   {7, 0, 0, 7},     {0x107, 8, 0, 7}, {2, 3, 0x101, 83}, {31, 0, 0, 31},
  };
  // Only the low byte of type and of decimals counts. 0x107 acts as type 7, and decimals 0x101 act
  // as 1: 37+45+1 = 83.
  for (const auto &c : cases)
    EXPECT_EQ(yx_XtypElementIndex(c.type, c.length, c.decimals), c.expected)
        << c.type << "/" << c.length << "/" << c.decimals;
}

// These combinations have no descriptor. For example, packed length 17 exceeds 16 and decimals 15
// exceed 14. The index raises SYSTEM_TYPE_NOT_ELEMENTARY, which ends the thread and passes type
// and decimals as decimal text in its first two variables.
TEST(ElementIndex, CombinationsWithoutDescriptorRaise) {
  const struct {
    int type;
    uint32_t length;
    int decimals;
  } cases[] = {{1, 4, 0}, {5, 0, 0}, {14, 0, 0}, {16, 300, 0}, {3, 8, 0}, {11, 4, 0}, {27, 1, 0},
               {2, 17, 0}, {2, 3, 15}, {37, 0, 0}};
  for (const auto &c : cases) {
    RaiseReport r = RunRaising([&] { yx_XtypElementIndex(c.type, c.length, c.decimals); });
    EXPECT_TRUE(r.thread_ended) << c.type << "/" << c.length;
    EXPECT_EQ(r.function, "yx_XtypElementIndex");
    EXPECT_EQ(r.error_id, "SYSTEM_TYPE_NOT_ELEMENTARY");
    EXPECT_EQ(FirstVars(r, 2), (std::vector<std::string>{std::to_string(c.type), std::to_string(c.decimals)}));
  }
}

// A descriptor's hashes are crc64 of two bytes, the type followed by a second value. For packed
// descriptors the second value is the number of decimals; otherwise it is 0.
void expect_hash(const YX_XTYP_ELEMENT *e, int type, int second) {
  uint32_t a = 0, b = 0;
  unsigned char bytes[2] = {(unsigned char)type, (unsigned char)second};
  yx_crc64(bytes, 2, &a, &b);
  EXPECT_EQ(e->hash_a, a);
  EXPECT_EQ(e->hash_b, b);
  uint64_t pair;
  // Copying 8 bytes from hash_a expects hash_b to follow hash_a directly, so hash_pair holds both
  // words as one value in host order.
  memcpy(&pair, &e->hash_a, 8);
  EXPECT_EQ(e->hash_pair, pair);
}

TEST(Elements, DescriptorsCarryTheirAttributes) {
  const YX_XTYP_ELEMENT *e301 = yx_XtypElement(301);
  EXPECT_EQ(yx_XtypType(e301), 0u);
  EXPECT_EQ(yx_XtypLength(e301), 10u);
  EXPECT_EQ(yx_XtypOutLength(e301), 10u);
  EXPECT_EQ(yx_XtypDecimals(e301), 0u);
  EXPECT_EQ(yx_XtypEntryMark(e301), 1u);
  EXPECT_EQ(yx_XtypCategory(e301), 10u);
  EXPECT_EQ(yx_XtypDdicFlag(e301), 1u);
  EXPECT_EQ(yx_XtypAlignExp(e301), 0u);
  EXPECT_EQ(e301->all_ones, 0xFFFFFFFFu);
  expect_hash(e301, 0, 0);

  const YX_XTYP_ELEMENT *e114 = yx_XtypElement(114);
  EXPECT_EQ(yx_XtypType(e114), 2u);
  EXPECT_EQ(yx_XtypLength(e114), 5u);
  EXPECT_EQ(yx_XtypDecimals(e114), 2u);
  // Packed output length is 2*length plus 1 when there are decimals: 2*5+1 = 11.
  EXPECT_EQ(yx_XtypOutLength(e114), 11u);
  expect_hash(e114, 2, 2);

  const struct {
    int number;
    unsigned type, length, out, category, flags, align, ddic;
  } cases[] = {
      {0, 0, 1, 1, 8, 0, 0, 1},     {1, 1, 8, 8, 10, 0, 0, 1},    {7, 7, 8, 24, 10, 0, 3, 0},
      {8, 8, 4, 11, 10, 0, 2, 0},   {9, 9, 2, 6, 10, 0, 1, 0},    {19, 19, 8, 0, 10, 0x10, 2, 0},
      {21, 21, 8, 0, 10, 4, 2, 0},  {24, 24, 16, 46, 10, 0, 4, 0}, {25, 25, 8, 0, 10, 0x80, 2, 0},
      {11, 11, 0, 0, 10, 0, 2, 0},  {33, 0, 1, 1, 4, 0, 0, 1},    {36, 24, 16, 46, 7, 0, 4, 0},
      {547, 0, 256, 255, 10, 0, 0, 1}, {548, 6, 1, 1, 10, 0, 0, 1}, {1059, 4, 256, 255, 10, 0, 0, 0},
      {804, 4, 1, 2, 10, 0, 0, 0},
  };
  for (const auto &c : cases) {
    const YX_XTYP_ELEMENT *e = yx_XtypElement(c.number);
    EXPECT_EQ(yx_XtypType(e), c.type) << c.number;
    EXPECT_EQ(yx_XtypLength(e), c.length) << c.number;
    EXPECT_EQ(yx_XtypOutLength(e), c.out) << c.number;
    EXPECT_EQ(yx_XtypCategory(e), c.category) << c.number;
    EXPECT_EQ(yx_XtypFlags(e), c.flags) << c.number;
    EXPECT_EQ(yx_XtypAlignExp(e), c.align) << c.number;
    EXPECT_EQ(yx_XtypDdicFlag(e), c.ddic) << c.number;
  }
}

TEST(Elements, ReferencesHashesAndBlankEntries) {
  // Descriptor 25 has type 25 and a further value of 4, but it shares its reference with 21 and
  // hashes as type 21.
  for (int n : {21, 25}) EXPECT_EQ(yx_XtypElement(n)->reference, yx_RudiSet(6, 0, 30)) << n;
  EXPECT_EQ(yx_XtypFurther(yx_XtypElement(25)), 4u);
  EXPECT_EQ(yx_XtypFurther(yx_XtypElement(21)), 0u);
  expect_hash(yx_XtypElement(25), 21, 0);
  expect_hash(yx_XtypElement(21), 21, 0);
  expect_hash(yx_XtypElement(29), 0, 0);
  expect_hash(yx_XtypElement(31), 31, 0);
  // Descriptor 600 is 547+53, a type 6 entry, so its hash takes type 6 and second value 0.
  expect_hash(yx_XtypElement(600), 6, 0);
  expect_hash(yx_XtypElement(37 + 15 * 3 + 7), 2, 7);
  EXPECT_EQ(yx_XtypElement(1)->reference, 0u);

  // These numbers are blank entries. Apart from all_ones and a flags value in the top byte of
  // output, they compare equal byte for byte to an empty descriptor.
  for (auto [n, flags] : {std::pair{5, 8u}, {14, 0u}, {15, 0u}, {16, 4u}}) {
    const YX_XTYP_ELEMENT *e = yx_XtypElement(n);
    YX_XTYP_ELEMENT expected{};
    expected.all_ones = 0xFFFFFFFF;
    expected.output = flags << 24;
    EXPECT_EQ(memcmp(e, &expected, sizeof expected), 0) << n;
  }
  // Every descriptor of the packed block is numbered as the index says.
  for (uint32_t j = 0; j <= 16; j++)
    for (int k = 0; k <= 14; k++) {
      // The packed block runs from 37 (length 0, decimals 0) up to 37+15*16+14 = 291.
      const YX_XTYP_ELEMENT *e = yx_XtypElement(37 + 15 * (int)j + k);
      ASSERT_EQ(yx_XtypLength(e), j);
      ASSERT_EQ(yx_XtypDecimals(e), (unsigned)k);
      ASSERT_EQ(yx_XtypOutLength(e), 2 * j + (k != 0));
      // Length 0 is left out because the index does not map it into the block: 2/0/0 gives 2 and
      // 2/0/3 gives 39.
      if (j >= 1) {
        ASSERT_EQ(yx_XtypElementIndex(2, j, k), 37 + 15 * (int)j + k);
      }
    }
  for (uint32_t len = 1; len <= 256; len++) {
    ASSERT_EQ(yx_XtypLength(yx_XtypElement(yx_XtypElementIndex(0, len, 0))), len);
    ASSERT_EQ(yx_XtypType(yx_XtypElement(yx_XtypElementIndex(6, len, 0))), 6u);
    // Type 4 output is twice the length, capped at 255. Length 127 gives 254, and 128 gives 255
    // rather than 256.
    ASSERT_EQ(yx_XtypOutLength(yx_XtypElement(yx_XtypElementIndex(4, len, 0))), std::min(2 * len, 255u));
  }
  // The last descriptor is 1059 (type 4, length 256). Numbers above it, or negative, return null.
  EXPECT_EQ(yx_XtypElement(1060), nullptr);
  EXPECT_EQ(yx_XtypElement(-1), nullptr);
}

TEST(Elements, XtypHashContinuesBothCrcs) {
  uint32_t a = 0, b = 0;
  uint32_t ra = 0, rb = 0;
  // yx_XtypHash ignores its second argument (99 here) and hashes the bytes type and third
  // argument. It returns what crc64 returns.
  EXPECT_EQ(yx_XtypHash(2, 99, 7, &a, &b), yx_crc64("\x02\x07", 2, &ra, &rb));
  EXPECT_EQ(a, ra);
  // a and b are running state. The second call continues from the first call's results, and so
  // does the reference crc.
  yx_XtypHash(1, 0, 1, &a, &b);
  yx_crc64("\x01\x01", 2, &ra, &rb);
  EXPECT_EQ(a, ra);
  EXPECT_EQ(b, rb);
}

} // namespace
