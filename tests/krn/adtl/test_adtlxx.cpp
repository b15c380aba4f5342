// Typed storage: request bytes of every builder, the reply parsers, kinds,
// names and the load-balancing test.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "krn/ad/adxx.h"
#include "krn/adtl/adtlxx.h"

namespace {

// Copies n raw bytes from offset from, zero bytes included, so byte runs compare as strings and a
// failing check prints both runs.
std::string D(const unsigned char *d, size_t from, size_t n) { return std::string(reinterpret_cast<const char *>(d) + from, n); }
// Builds the four header bytes every request starts with, as the checks below lay them out: type,
// name length, value offset and value length, one byte each.
std::string Hdr(int type, int name_len, int off, int len) {
  return std::string{static_cast<char>(type), static_cast<char>(name_len), static_cast<char>(off),
                     static_cast<char>(len)};
}

// Exactly 20 characters, the full width of the name field, so a builder must copy it unchanged
// with no padding or cutting.
const char kName[] = "LOGON_GROUP_A       ";

// The buffer is filled with 'x' only once, so the zero-tail check in each case proves that the
// builder clears the whole value area past its value and does not rely on an earlier call.
TEST(AdtlBuild, RequestBytes) {
  unsigned char d[AD_DATA_LEN];
  // The value the numbered read-all builders write for offset 0 and count 290: bytes 4 to 7 hold
  // the offset and bytes 8 to 11 hold 290 as big-endian 0x122.
  const std::string marker290("\x00\x00\x1c\xb9\x00\x00\x00\x00\x00\x00\x01\x22\x00\x00\x1c\xb9", 16);
  // Chosen to show the byte order of 1, -1, 256 and the largest int32, with 10 in the last of the
  // ten slots.
  const int32_t ints[10] = {1, -1, 256, 0x7fffffff, 0, 0, 0, 0, 0, 10};
  const std::string text40 = std::string("FAV text") + std::string(32, ' ');
  // Checks a 100-byte request: rc 0, the header in bytes 0 to 3, the name in 4 to 23, the value
  // from 24, and zero bytes after the value up to byte 99.
  auto check = [&](const char *what, int rc, const std::string &head, const std::string &name,
                   const std::string &value) {
    EXPECT_EQ(rc, 0) << what;
    EXPECT_EQ(D(d, 0, 4), head) << what;
    EXPECT_EQ(D(d, 4, 20), name) << what;
    EXPECT_EQ(D(d, 24, value.size()), value) << what;
    EXPECT_EQ(D(d, 24 + value.size(), 76 - value.size()), std::string(76 - value.size(), '\0')) << what;
  };
  const std::string zero20(20, '\0');
  memset(d, 'x', sizeof d);
  // Read-all requests carry no name, so their name field is zero bytes, while named requests pad
  // it with blanks.
  check("readall", AdtlStrgBldRqReadall(d), Hdr(10, 20, 0, 10), zero20, "");
  check("readall intg", AdtlStrgBldRqReadallIntg(d), Hdr(11, 20, 0, 10), zero20, "");
  check("readall text", AdtlStrgBldRqReadallText(d), Hdr(12, 20, 0, 40), zero20, "");
  check("readall long", AdtlStrgBldRqReadallLongText(d), Hdr(13, 20, 0, 40), zero20, "");
  check("readall2", AdtlStrgBldRqReadall2(d, 0, 290), Hdr(20, 20, 0, 10), zero20, marker290);
  check("readall intg2", AdtlStrgBldRqReadallIntg2(d, 0, 290), Hdr(15, 20, 0, 10), zero20, marker290);
  check("readall text2", AdtlStrgBldRqReadallText2(d, 0, 290), Hdr(16, 20, 0, 40), zero20, marker290);
  check("readall long2", AdtlStrgBldRqReadallTextLong2(d, 0, 290), Hdr(17, 20, 0, 40), zero20, marker290);
  // With offset 580 only bytes 6 and 7 change, to 02 44 (580 is 0x244); the count 290 stays in
  // bytes 10 and 11.
  check("readall text2 offset 580", AdtlStrgBldRqReadallText2(d, 580, 290), Hdr(16, 20, 0, 40), zero20,
        std::string("\x00\x00\x1c\xb9\x00\x00\x02\x44\x00\x00\x01\x22\x00\x00\x1c\xb9", 16));
  check("read intg", AdtlStrgBldRqReadIntg(d, kName), Hdr(21, 20, 0, 10), kName, "");
  check("read text", AdtlStrgBldRqReadText(d, kName), Hdr(22, 20, 0, 40), kName, "");
  check("read long", AdtlStrgBldRqReadLongText(d, kName), Hdr(23, 20, 0, 0), kName, "");
  // Each int becomes four big-endian bytes, e.g. -1 as ff ff ff ff and 256 as 00 00 01 00; ten of
  // them fill 40 bytes.
  const std::string be = std::string("\x00\x00\x00\x01\xff\xff\xff\xff\x00\x00\x01\x00\x7f\xff\xff\xff", 16) +
                         std::string(20, '\0') + std::string("\x00\x00\x00\x0a", 4);
  check("write intg", AdtlStrgBldRqWriteIntg(d, kName, ints), Hdr(31, 20, 0, 10), kName, be);
  check("create intg", AdtlStrgBldRqCreateIntg(d, kName, ints), Hdr(51, 20, 0, 10), kName, be);
  check("write text", AdtlStrgBldRqWriteText(d, kName, text40.c_str()), Hdr(32, 20, 0, 40), kName, text40);
  check("create text", AdtlStrgBldRqCreateText(d, kName, text40.c_str()), Hdr(52, 20, 0, 40), kName, text40);
  // A short name is padded with blanks to 20 characters.
  check("del intg", AdtlStrgBldRqDelIntg(d, "abc"), Hdr(41, 20, 0, 0), "abc" + std::string(17, ' '), "");
  // A name longer than the field keeps only its first 20 characters.
  check("del intg long name", AdtlStrgBldRqDelIntg(d, "abcdefghijklmnopqrstuvwxyz"), Hdr(41, 20, 0, 0),
        "abcdefghijklmnopqrst", "");
  const char raw[20] = {'a', 'b', 'c', 0, 'x'};
  // A name array is copied as all 20 bytes: the zero byte after "abc" does not end it, and the
  // zeros that follow stay zeros rather than becoming blanks.
  check("del text", AdtlStrgBldRqDelText(d, raw), Hdr(42, 20, 0, 0), std::string(raw, 20), "");
  check("del long", AdtlStrgBldRqDelLongText(d, kName), Hdr(43, 20, 0, 0), kName, "");
  // Dump and invalid requests give 0 as the name length in their header, unlike every named or
  // read-all request.
  check("dump", AdtlStrgBldRqDump(d), Hdr(90, 0, 0, 0), zero20, "");
  check("invalid", AdtlStrgBldRqInv(d), Hdr(99, 0, 0, 0), zero20, "");
}

// Every call gets a null or empty argument; each must return AD_STRG_INVALID_ARG and the 'x' fill
// must survive, so the arguments are checked before any byte is written.
TEST(AdtlBuild, MissingArgumentsWriteNothing) {
  unsigned char d[AD_DATA_LEN];
  memset(d, 'x', sizeof d);
  // Twenty zero bytes count as an empty name, just like "".
  const char empty[20] = {};
  const int32_t ints[10] = {};
  struct {
    const char *what;
    int rc;
  } cases[] = {
      {"read text, empty name", AdtlStrgBldRqReadText(d, empty)},
      {"read intg, null name", AdtlStrgBldRqReadIntg(d, nullptr)},
      {"write intg, null values", AdtlStrgBldRqWriteIntg(d, kName, nullptr)},
      {"write intg, null name", AdtlStrgBldRqWriteIntg(d, nullptr, ints)},
      {"write text, null text", AdtlStrgBldRqWriteText(d, kName, nullptr)},
      {"del intg, empty", AdtlStrgBldRqDelIntg(d, "")},
      {"readall, null data", AdtlStrgBldRqReadall(nullptr)},
      {"dump, null data", AdtlStrgBldRqDump(nullptr)},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.rc, AD_STRG_INVALID_ARG) << c.what;
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d), 100), std::string(100, 'x'));
}

TEST(AdtlBuild, LongTexts) {
  AD_REC r[3];
  const std::string text = std::string(150, 'a') + std::string(50, 'b');
  ASSERT_EQ(AdtlStrgBldRqWriteLongText(r, kName, text.c_str()), 0);
  // The 200-character text is split into three records of 70, 70 and 60 bytes at offsets 0, 70 and
  // 140, each with type 33 and the offset and length in its header.
  const int offs[3] = {0, 70, 140}, lens[3] = {70, 70, 60};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(D(r[i].data, 0, 4), Hdr(33, 20, offs[i], lens[i])) << i;
    EXPECT_EQ(D(r[i].data, 4, 20), kName);
    EXPECT_EQ(D(r[i].data, 24, static_cast<size_t>(lens[i])), text.substr(static_cast<size_t>(offs[i]), static_cast<size_t>(lens[i])));
  }
  // A short text: the rest of the value is zero bytes.
  ASSERT_EQ(AdtlStrgBldRqWriteLongText(r, kName, "short"), 0);
  // The zero byte after "short" shows that the value is zero-filled rather than blank-padded.
  EXPECT_EQ(D(r[0].data, 24, 6), std::string("short\0", 6));
  EXPECT_EQ(D(r[2].data, 24, 60), std::string(60, '\0'));
  // One character more than the field: refused, nothing built.
  memset(r, 'x', sizeof r);
  // 201 characters are one more than the three records can hold; r[0] keeping its 'x' shows
  // nothing was written.
  EXPECT_EQ(AdtlStrgBldRqWriteLongText(r, kName, (text + "c").c_str()), AD_STRG_INVALID_ARG);
  EXPECT_EQ(r[0].data[0], 'x');
  EXPECT_EQ(AdtlStrgBldRqWriteLongText(r, "", "t"), AD_STRG_INVALID_ARG);
  // Create: the first record creates, the others write.
  ASSERT_EQ(AdtlStrgBldRqCreateLongText(r, kName, text.c_str()), 0);
  EXPECT_EQ(r[0].data[0], 53);
  EXPECT_EQ(r[1].data[0], 33);
  EXPECT_EQ(r[2].data[0], 33);
  // The third record still covers characters 140 to 199: 10 of the 150 'a' and then the 50 'b'.
  EXPECT_EQ(D(r[2].data, 24, 60), std::string(10, 'a') + std::string(50, 'b'));
}

// Builds a reply record the way a parser receives it: a header with name length 20 and value
// length 40, the name, the value, and zero bytes up to AD_DATA_LEN.
std::string Reply(int type, const std::string &name, const std::string &value) {
  std::string s = Hdr(type, 20, 0, 40) + name + value;
  s.resize(AD_DATA_LEN, '\0');
  return s;
}

TEST(AdtlParse, IntegersAndTexts) {
  auto p = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
  // A type 21 reply holding 5 and -2 (ff ff ff fe) as big-endian ints.
  std::string r = Reply(21, "ABCD" + std::string(16, ' '), std::string("\x00\x00\x00\x05\xff\xff\xff\xfe", 8));
  char *name = nullptr, *text = nullptr;
  int size = 0, len = 0, tsize = 0, tlen = 0;
  int32_t v[10];
  ASSERT_EQ(AdtlStrgRspGetIntg(p(r), &name, &size, &len, v), 0);
  EXPECT_EQ(std::string(name, 4), "ABCD");
  EXPECT_EQ(size, 20);
  // The length stops before the trailing blanks, while size reports the full 20-byte field.
  EXPECT_EQ(len, 4);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[1], -2);
  // The unset rest of the value field is zero bytes, so it decodes to 0.
  EXPECT_EQ(v[2], 0);
  r[0] = 22;
  // A type 22 reply is refused by the integer parser.
  EXPECT_EQ(AdtlStrgRspGetIntg(p(r), &name, &size, &len, v), AD_STRG_INVALID_ARG);

  // name_len and text_len are the lengths after trimming: trailing blanks are dropped and a zero
  // byte ends the string, so "ABC\0EFG" gives 3 and "ab\0cd" gives 2, while fields with no blanks
  // count in full.
  struct Case {
    std::string name, value;
    int name_len, text_len;
  } cases[] = {{"ABCD" + std::string(16, ' '), std::string(40, ' '), 4, 0},
               {std::string("ABC\0EFG", 7) + std::string(13, ' '), "text  " + std::string(34, ' '), 3, 4},
               {std::string(20, 'N'), std::string(40, 'v'), 20, 40},
               {"N" + std::string(19, ' '), std::string("ab\0cd", 5) + std::string(35, 'x'), 1, 2}};
  for (const Case &c : cases) {
    const std::string t = Reply(12, c.name, c.value);
    ASSERT_EQ(AdtlStrgRspGetText(p(t), &name, &size, &len, &text, &tsize, &tlen), 0);
    EXPECT_EQ(len, c.name_len);
    EXPECT_EQ(tsize, 40);
    EXPECT_EQ(tlen, c.text_len);
    // The text pointer still covers all 40 bytes, including the blanks and zero bytes beyond
    // text_len.
    EXPECT_EQ(std::string(text, 40), c.value);
  }
  // r holds type 22 here, which the text parser accepts just as it accepts 12; type 21 is refused
  // below.
  EXPECT_EQ(AdtlStrgRspGetText(p(r), &name, &size, &len, &text, &tsize, &tlen), 0);
  r[0] = 21;
  EXPECT_EQ(AdtlStrgRspGetText(p(r), &name, &size, &len, &text, &tsize, &tlen), AD_STRG_INVALID_ARG);
}

// Long texts of a reply block: parts assembled in arrival order; other
// records skipped; an error byte returned at once.
TEST(AdtlParse, LongTextBlock) {
  AD_REC parts[3];
  for (AD_REC &r : parts)
    AdInitRec(&r);
  // 199 'L' plus a trailing blank, so the size is 200 and the trimmed length is 199.
  const std::string text = std::string(199, 'L') + " ";
  ASSERT_EQ(AdtlStrgBldRqWriteLongText(parts, kName, text.c_str()), 0);
  unsigned char *blk = nullptr;
  int len = 0;
  AD_REC other;
  AdInitRec(&other);
  other.opcode = AD_RZL_STRG;
  // A plain text read in the same block, written right after the first part, so the parser must
  // step over a foreign record that lies between parts.
  AdtlStrgBldRqReadText(other.data, kName);
  for (int i = 0; i < 3; ++i) {
    parts[i].opcode = AD_RZL_STRG;
    ASSERT_EQ(AdWriteRec(&parts[i], i == 0 ? 1 : 2, &blk, &len), 0);
    if (i == 0) {
      ASSERT_EQ(AdWriteRec(&other, 2, &blk, &len), 0);
    }
  }
  char *name = nullptr, *value = nullptr;
  int ns = 0, nl = 0, ts = 0, tl = 0;
  ASSERT_EQ(AdtlStrgRspGetLongText(blk, len, &name, &ns, &nl, &value, &ts, &tl), 0);
  // 13 is the length of "LOGON_GROUP_A" once its blanks are trimmed.
  EXPECT_EQ(nl, 13);
  EXPECT_EQ(ts, 200);
  EXPECT_EQ(tl, 199);
  EXPECT_EQ(std::string(value, 200), text);

  // An error code in any part makes the whole call return that code instead of a text.
  parts[1].errno_ = AD_RZL_STRG_NOT_FOUND;
  ASSERT_EQ(AdWriteRec(&parts[0], 1, &blk, &len), 0);
  ASSERT_EQ(AdWriteRec(&parts[1], 2, &blk, &len), 0);
  EXPECT_EQ(AdtlStrgRspGetLongText(blk, len, &name, &ns, &nl, &value, &ts, &tl), AD_RZL_STRG_NOT_FOUND);
  // A block length one byte short of the records written is reported as a damaged header.
  EXPECT_EQ(AdtlStrgRspGetLongText(blk, len - 1, &name, &ns, &nl, &value, &ts, &tl), ADEHEAD_DESTROYED);
}

// Types 11, 15 and 21 give kind 1, types 12, 16 and 22 give kind 2, types 13, 17 and 23 give kind
// 3, and other types such as 10 and 31 give 0.
TEST(AdtlNames, KindsCodesLoadBalance) {
  struct {
    int type, kind;
  } kinds[] = {{11, 1}, {15, 1}, {21, 1}, {12, 2}, {16, 2}, {22, 2}, {13, 3}, {17, 3}, {23, 3}, {10, 0}, {31, 0}};
  for (auto k : kinds) {
    unsigned char d[AD_DATA_LEN] = {static_cast<unsigned char>(k.type)};
    EXPECT_EQ(AdtlStrgGetType(d), k.kind) << k.type;
  }
  EXPECT_EQ(AdtlStrgGetType(nullptr), 0);
  // 22 bytes is the longest name checked here, "AD_RZL_STRG_NOT_FOUND" (21 characters), plus its
  // terminator; the text is written into b, and b is also what is returned.
  char b[22];
  EXPECT_STREQ(AdtlErrorText(9, b), "AD_RZL_ACCESS_DENIED");
  EXPECT_STREQ(b, "AD_RZL_ACCESS_DENIED");
  EXPECT_STREQ(AdtlErrorText(4, b), "AD_RZL_STRG_NOT_FOUND");
  // A code without a name comes back as its decimal digits.
  EXPECT_STREQ(AdtlErrorText(7, b), "7");
  EXPECT_EQ(AdtlErrorText(0, nullptr), nullptr);
  const char fav[] = "FAV_COMPUTE_SERVER  ";
  unsigned char d[AD_DATA_LEN];
  AdtlStrgBldRqWriteText(d, fav, "                                        ");
  // Only write and create requests for this exact name give 1: a read for it gives 0, and so does
  // a write for a name that differs in its last character.
  EXPECT_EQ(AdXStrgLoadBalance(d), 1);
  AdtlStrgBldRqCreateText(d, fav, "                                        ");
  EXPECT_EQ(AdXStrgLoadBalance(d), 1);
  AdtlStrgBldRqReadText(d, fav);
  EXPECT_EQ(AdXStrgLoadBalance(d), 0);
  AdtlStrgBldRqWriteText(d, "FAV_COMPUTE_SERVEX  ", "                                        ");
  EXPECT_EQ(AdXStrgLoadBalance(d), 0);
  EXPECT_EQ(AdXStrgLoadBalance(nullptr), 0);
}

} // namespace
