// Language keys and ISO 639 codes in both key forms.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "krn/rscp/rscplang.h"

namespace {

std::string iso_of(KUV_UC key) {
  KUV_UC iso[2] = {'?', '?'};
  return rscpLangKuvToIso(iso, key) == 0 ? std::string(iso, 2) : "fail";
}

std::string iso_of16(uint16_t key) {
  KUV_UC iso[2] = {'?', '?'};
  return rscpLangKuvU16ToIso(iso, key) == 0 ? std::string(iso, 2) : "fail";
}

int key_of(const char *iso) {
  KUV_UC key = '?';
  return rscpLangIsoToKuv(&key, iso) == 0 ? (unsigned char)key : -1;
}

int key16_of(const char *iso) {
  uint16_t key = 0;
  return rscpLangIsoToKuvU16(&key, iso) == 0 ? key : -1;
}

TEST(RscpLang, KeyListAndTableAgree) {
  const char *keys = rscpolk__old_language_keys();
  EXPECT_STREQ(keys, "&(),./:;0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdi");
  // Every key goes to its code and back, in both key forms.
  for (const char *k = keys; *k; ++k) {
    std::string iso = iso_of(*k);
    ASSERT_NE(iso, "fail") << *k;
    EXPECT_EQ(key_of(iso.c_str()), (unsigned char)*k) << iso;
    EXPECT_EQ(key16_of(iso.c_str()), (unsigned char)*k) << iso;
    EXPECT_EQ(iso_of16((unsigned char)*k), iso);
  }
}

TEST(RscpLang, Examples) {
  EXPECT_EQ(key_of("EN"), 'E');
  EXPECT_EQ(key_of("en"), 'E');
  EXPECT_EQ(key_of("ZF"), 'M');
  EXPECT_EQ(iso_of('E'), "EN");
  EXPECT_EQ(iso_of('i'), "ID");
  EXPECT_EQ(iso_of('&'), "Z9");
  EXPECT_EQ(key_of("zh"), '1');
  // Not in the table.
  EXPECT_EQ(iso_of('e'), "fail");
  EXPECT_EQ(key_of("XX"), -1);
  EXPECT_EQ(iso_of('\0'), "fail");
  EXPECT_EQ(iso_of((KUV_UC)0xC4), "fail");
}

TEST(RscpLang, SixteenBitKeys) {
  EXPECT_EQ(key16_of("XX"), 0xC138);
  EXPECT_EQ(key16_of("xx"), 0xC138);
  EXPECT_EQ(iso_of16(0xC138), "XX");
  EXPECT_EQ(iso_of16(0xAC00), "  ");
  EXPECT_EQ(iso_of16(0xCFFE), "\x7F~");
  // "DE" has the key 'D': its 16-bit form is never produced and never read.
  uint16_t de = 0xAC00 + ('D' - 32) * 96 + ('E' - 32);
  EXPECT_EQ(key16_of("DE"), 'D');
  EXPECT_EQ(iso_of16(de), "fail");
  // 0x7F 0x7F encodes one beyond the decodable range.
  EXPECT_EQ(key16_of("\x7F\x7F"), 0xCFFF);
  EXPECT_EQ(iso_of16(0xCFFF), "fail");
  // Outside 0x20..0x7F there is no 16-bit key.
  EXPECT_EQ(key16_of("\x1F"
                     "A"),
            -1);
  EXPECT_EQ(key16_of("A\x80"), -1);
  // Other keys.
  EXPECT_EQ(iso_of16('e'), "fail");
  EXPECT_EQ(iso_of16(0x80), "fail");
  EXPECT_EQ(iso_of16(0xABFF), "fail");
  EXPECT_EQ(iso_of16(0xFFFF), "fail");
}

} // namespace
