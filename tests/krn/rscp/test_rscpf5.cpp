// The compiled-in code page data: counts, the rows the data's description
// gives, lookups that must fail, and the consistency of builds.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "krn/rscp/rscpf5.h"

namespace {

// The byte sizes of the record types are pinned here, so any change to the layout of these records
// in the header stops these tests from compiling.
static_assert(sizeof(rscpF5Seg_t) == 16);
static_assert(sizeof(rscpF5Name_t) == 16);
static_assert(sizeof(rscpF5Rule_t) == 44);
static_assert(sizeof(rscpF5BuildRow_t) == 8);
static_assert(sizeof(rscpF5Sptl_t) == 16);
static_assert(sizeof(rscpF5Map_t) == 48);

// "a to b" lists of code pages as the description writes them.
std::vector<std::string> expand(const std::string &text) {
  // Commas split the text into items, and each item becomes one or more four-digit codes; for
  // example "0100 to 0102" gives 0100, 0101 and 0102.
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    int a = 0, b = 0;
    // The leading space in the format skips the blank after each comma. An item that is not a
    // range, such as " 0110", falls back to atoi and gives a one-element range, 110 to 110.
    if (sscanf(item.c_str(), " %d to %d", &a, &b) != 2)
      b = a = atoi(item.c_str());
    for (int n = a; n <= b; n++) {
      char cp[8];
      // The integer parse drops leading zeros, and "%04d" puts them back, so 110 becomes "0110" as
      // the library returns it.
      snprintf(cp, sizeof cp, "%04d", n);
      out.push_back(cp);
    }
  }
  return out;
}

// Every catalogued code page, in the order the enumeration must return them, written in the syntax
// expand reads.
const char kCatalogue[] =
    "0100 to 0102, 0110, 0112, 0120 to 0126, 0148, 0160, 0161, 0199, 0400, 0401, 0410, 0411, "
    "0415, 0500, 0501, 0505, 0610, 0611, 0615, 0700, 0701, 0705, 0800, 0801, 0805, 0860, 0861, "
    "0865, 1100 to 1107, 1110, 1111, 1113 to 1148, 1150 to 1157, 1160 to 1164, 1180, 1181, 1249, "
    "1349, 1400 to 1410, 1416, 1417, 1500 to 1505, 1507 to 1510, 1513, 1516, 1517, 1600 to 1603, "
    "1607, 1610 to 1614, 1616, 1617, 1634, 1700 to 1705, 1707, 1717, 1800 to 1804, 1807, 1810, "
    "1816, 1823, 1824, 1834, 1844, 1900 to 1902, 1904, 1914, 1916, 1917, 2010, 2101 to 2105, "
    "2108, 2222, 4000 to 4005, 4010, 4011, 4013 to 4016, 4020 to 4023, 4030 to 4038, 4100 to "
    "4105, 4110 to 4118, 4120 to 4128, 4130, 4131, 4205, 4210, 4211, 4213 to 4218, 4220, 4310, "
    "6100 to 6103, 6110 to 6117, 6120, 6122 to 6127, 6130, 6132, 6134, 6136, 6137, 6140, 6142, "
    "6144, 6146, 6147, 6150 to 6152, 6154, 6156, 6157, 6170, 6172 to 6177, 6180, 6190, 6192 to "
    "6197, 6200, 6202, 6230, 6240, 6250, 6280, 6300, 6301, 6310 to 6314, 6316, 6317, 6322, 6334, "
    "6400, 6472 to 6474, 6476, 6477, 6500, 6502, 6510, 6512 to 6514, 6516, 6517, 6570, 6572 to "
    "6574, 6576, 6577, 6600, 6700, 6754, 8000, 8001, 8004, 8008, 8010 to 8017, 8034, 8100, 8101, "
    "8200, 8201, 8210 to 8212, 8220, 8300, 8304, 8308, 8311, 8316, 8317, 8334, 8340, 8341, 8344 "
    "to 8346, 8348, 8349, 8400 to 8402, 8404, 8408, 8411, 8416, 8417, 8434, 8450, 8500, 8504, "
    "8508, 8510, 8516, 8517, 8520, 8521, 8534, 8599, 8600, 8604, 8607, 8611, 8616, 8617, 8634, "
    "8652, 8653, 8700, 8701, 8704, 8716, 8717, 8734, 8805";

// The code pages that have a build segment compiled in; the lookup test expects exactly these 102
// to be found.
const char kCompiled[] =
    "0100, 0120, 0410, 0500, 0610, 0700, 0800, 0860, 1100, 1101, 1103, 1106, 1127, 1146, 1155, "
    "1157, 1160, 1180, 1401, 1403, 1404, 1407, 1408, 1409, 1410, 1500, 1503, 1504, 1507, 1508, "
    "1600, 1603, 1607, 1610, 1614, 1700, 1703, 1704, 1707, 1800, 1804, 1807, 1810, 1824, 1900, "
    "1904, 4100, 4101, 4102, 4103, 4104, 4105, 4110, 6100, 6101, 6102, 6103, 6110, 6120, 6130, "
    "6140, 6170, 6180, 6190, 6200, 6230, 6240, 6250, 6280, 6300, 6400, 6500, 6502, 6510, 6570, "
    "6600, 6700, 8000, 8004, 8008, 8200, 8300, 8304, 8308, 8340, 8341, 8344, 8345, 8400, 8401, "
    "8402, 8404, 8408, 8450, 8500, 8504, 8508, 8600, 8604, 8607, 8700, 8704";

// The expected HTTP names as "cp=name" pairs, in table order; there are 55 of them.
const char kHttp[] =
    "0120=ibm500, 1100=iso-8859-1, 1101=US-ASCII, 1103=ibm850, 1127=macintosh, 1140=iso-8859-1, "
    "1160=windows-1252, 1164=iso-8859-15, 1180=iso-8859-1, 1401=iso-8859-2, 1403=ibm852, "
    "1404=windows-1250, 1500=iso-8859-5, 1503=ibm866, 1504=windows-1251, 1509=koi8-u, "
    "1510=koi8-r, 1610=iso-8859-9, 1614=windows-1254, 1700=iso-8859-7, 1704=windows-1253, "
    "1800=iso-8859-8-i, 1804=windows-1255, 1810=iso-8859-8-i, 1900=iso-8859-4, "
    "1904=windows-1257, 4102=utf-16be, 4103=utf-16le, 4110=utf-8, 4310=utf-8, 6100=x-kuv-6100, "
    "6200=x-kuv-6200, 6300=x-kuv-6300, 8000=shift_jis, 8004=shift_jis, 8100=euc-jp, "
    "8200=iso-2022-jp, 8300=big5, 8304=big5, 8340=Big5-HKSCS, 8341=Big5-HKSCS, 8344=Big5-HKSCS, "
    "8345=Big5-HKSCS, 8400=GBK, 8402=GB18030, 8404=GBK, 8450=gb2312, 8500=EUC-KR, 8504=EUC-KR, "
    "8599=ISO-2022-KR, 8600=tis-620, 8604=windows-874, 8700=iso-8859-6, 8704=windows-1256, "
    "8805=windows-1258";

// The expected Java names in the same form; there are 45 of them.
const char kJava[] =
    "0120=Cp500, 1100=ISO8859_1, 1101=ASCII, 1103=Cp850, 1140=ISO8859_1, 1160=Cp1252, "
    "1164=ISO8859_15, 1180=ISO8859_1, 1401=ISO8859_2, 1403=Cp852, 1404=Cp1250, 1500=ISO8859_5, "
    "1503=Cp866, 1504=Cp1251, 1509=KOI8-U, 1510=KOI8-R, 1610=ISO8859_9, 1614=Cp1254, "
    "1700=ISO8859_7, 1704=Cp1253, 1800=ISO8859_8, 1804=Cp1255, 1810=ISO8859_8, 1900=ISO8859_4, "
    "1904=Cp1257, 4102=UnicodeBigUnmarked, 4103=UnicodeLittleUnmarked, 4110=UTF8, 4310=UTF-8, "
    "8000=MS932, 8004=MS932, 8100=EUC_JP, 8200=ISO2022JP, 8300=MS950, 8304=MS950, 8400=GBK, "
    "8404=GBK, 8450=EUC_CN, 8500=MS949, 8504=MS949, 8600=TIS620, 8604=MS874, 8700=ISO8859_6, "
    "8704=Cp1256, 8805=Cp1258";

std::vector<std::string> all_code_pages() {
  std::vector<std::string> out;
  // The f1 call rewinds the shared enumeration cursor. Calling this helper therefore resets the
  // position of any other f1/f2 sequence in the same test.
  rscpf5f1_get_codepage();
  while (const char *cp = rscpf5f2_get_codepage())
    out.emplace_back(cp, 4);
  return out;
}

const unsigned char *raw_row(const char *cp) {
  // This scans the raw table on its own, without the library's lookup, so tests can compare
  // against it. Rows are RSCPF5_CP_RAW bytes apart, and the end entry is the row whose first byte
  // is a space.
  for (const unsigned char *r = F5_TCP00contents; r[0] != ' '; r += RSCPF5_CP_RAW)
    if (memcmp(r, cp, 4) == 0)
      return r;
  return nullptr;
}

// Returns an empty string for an uncatalogued code page. Otherwise it returns the full
// decompressed row, taken by size rather than up to a NUL, so its length is always RSCPF5_CP_ROW.
std::string expanded(const char *cp) {
  const unsigned char *raw = raw_row(cp);
  if (raw == nullptr)
    return {};
  char row[RSCPF5_CP_ROW];
  rscpf5d00__decompress_tcp00(row, raw);
  return std::string(row, sizeof row);
}

// Segment ids are five-byte space-padded fields, so "UC8" becomes "UC8  " before the lookup.
std::string seg_id(const char *id) { return std::string(id).append(5 - strlen(id), ' '); }

const rscpF5Seg_t *seg(const char *id) { return rscpf5gsr_get_f5_segment_raw(seg_id(id).c_str()); }

const rscpF5Rule_t *rule(const char *id) {
  const rscpF5Seg_t *s = seg(id);
  // The low two bits of kind give the segment type. A missing segment, or one of another type,
  // yields null, which lets callers such as depth tell builds from maps and rules.
  return s && (s->kind & 3) == RSCPF5_SEG_RULE ? static_cast<const rscpF5Rule_t *>(s->contents)
                                               : nullptr;
}

const rscpF5BuildRow_t *build(const char *id) {
  const rscpF5Seg_t *s = seg(id);
  return s && (s->kind & 3) == RSCPF5_SEG_BUILD ? static_cast<const rscpF5BuildRow_t *>(s->contents)
                                                : nullptr;
}

const rscpF5Map_t *map(const char *id) {
  const rscpF5Seg_t *s = seg(id);
  return s && (s->kind & 3) == RSCPF5_SEG_MAP ? static_cast<const rscpF5Map_t *>(s->contents)
                                              : nullptr;
}

// "SEG/seq/kind/oo" per row, as the description writes build rows.
std::string rows_text(const rscpF5BuildRow_t *r) {
  std::string out;
  // Rows run until the end marker the library recognises; the helpers decode sequence, kind and
  // the two overwrite flags from each row.
  for (; !rscpf5_build_end(r); ++r) {
    char item[32];
    std::string id(r->id, 5);
    // Trailing pad spaces are cut, so "CTSC " prints as "CTSC".
    id.erase(id.find_last_not_of(' ') + 1);
    // For example, id IA2C, sequence 1, kind 0 and both overwrite flags set print as
    // "IA2C/1/0/11". The output flag comes first and the input flag second, with no separator
    // between them.
    snprintf(item, sizeof item, "%s%s/%d/%d/%d%d", out.empty() ? "" : " ", id.c_str(),
             rscpf5_build_seq(r), rscpf5_build_kind(r), rscpf5_build_over_out(r),
             rscpf5_build_over_in(r));
    out += item;
  }
  return out;
}

TEST(RscpF5, ConstantsAndVersionText) {
  // The version is a yyyymmdd integer.
  EXPECT_EQ(rscpf5_version, 20140930);
  EXPECT_EQ(rscpf5_CP00_fields, 24);
  EXPECT_EQ(F5_TCP01_kuvcode_max, 65278);
  EXPECT_STREQ(rscpg_utf16_cc(), "4103");
  EXPECT_STREQ(rscp_utf8_cc_s, "4110");
  char text[32];
  // 20140930 / 10000 = 2014, 20140930 / 100 % 100 = 9 and 20140930 % 100 = 30. These give
  // "2014/09/30", and the trailing '&' is part of the expected text.
  snprintf(text, sizeof text, "%04ld/%02ld/%02ld&", (long)(rscpf5_version / 10000),
           (long)(rscpf5_version / 100 % 100), (long)(rscpf5_version % 100));
  EXPECT_STREQ(text, "2014/09/30&");
}

TEST(RscpF5, CatalogueEnumeratesTheCodePagesInOrder) {
  // The enumeration must match the catalogue entry for entry, both in content and in order.
  EXPECT_EQ(all_code_pages(), expand(kCatalogue));
  // f1 rewinds without moving: the first code page comes twice.
  EXPECT_EQ(std::string(rscpf5f1_get_codepage(), 4), "0100");
  EXPECT_EQ(std::string(rscpf5f2_get_codepage(), 4), "0100");
  EXPECT_EQ(std::string(rscpf5f2_get_codepage(), 4), "0101");
  // At the end the enumeration stays at the end.
  all_code_pages();
  EXPECT_EQ(rscpf5f2_get_codepage(), nullptr);
  EXPECT_EQ(rscpf5f2_get_codepage(), nullptr);
  // The cursor is a shared global. Clearing it must make f2 keep returning null rather than
  // restart the enumeration.
  h_F5_CPCursor = nullptr;
  EXPECT_EQ(rscpf5f2_get_codepage(), nullptr);
  // This rewinds the cursor again, so the enumeration is not left cleared for later callers.
  rscpf5f1_get_codepage();
}

TEST(RscpF5, OnlyCodePagesWithCompiledInBuildsAreFound) {
  std::set<std::string> compiled;
  for (const std::string &cp : expand(kCompiled))
    compiled.insert(cp);
  // Building a set removes repeated entries, so a duplicated code page in kCompiled would show up
  // as a smaller count here.
  ASSERT_EQ(compiled.size(), 102u);
  int found = 0;
  for (const std::string &cp : all_code_pages()) {
    const unsigned char *raw = rscpf5gir_get_f5_codepage_raw(cp.c_str());
    // The raw lookup must succeed for exactly the compiled code pages, and each hit must point at
    // a row that starts with the requested code page.
    EXPECT_EQ(raw != nullptr, compiled.count(cp) == 1) << cp;
    if (raw) {
      ++found;
      EXPECT_EQ(memcmp(raw, cp.c_str(), 4), 0);
    }
  }
  EXPECT_EQ(found, 102);
  // Catalogued, but its build segment is not compiled in.
  ASSERT_NE(raw_row("0101"), nullptr);
  // In the raw row the build id sits at byte 92, whereas in the expanded row it sits at byte 108.
  // The row names 0101T even though that segment is not compiled in, so both lookups below must
  // fail.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw_row("0101")) + 92, 5), "0101T");
  EXPECT_EQ(rscpf5gir_get_f5_codepage_raw("0101"), nullptr);
  EXPECT_EQ(rscpf5gi_get_f5_codepage("0101"), nullptr);
  // Catalogued without any build segment.
  EXPECT_EQ(rscpf5gir_get_f5_codepage_raw("0110"), nullptr);
  // Not catalogued at all.
  EXPECT_EQ(rscpf5gir_get_f5_codepage_raw("9999"), nullptr);
  // An all-space code page equals the end-entry marker and must not match that entry.
  EXPECT_EQ(rscpf5gir_get_f5_codepage_raw("    "), nullptr);
  // The library's raw lookup returns the same pointer into the table as this file's own scan.
  EXPECT_EQ(rscpf5gir_get_f5_codepage_raw("1100"), raw_row("1100"));
  const char *row = rscpf5gi_get_f5_codepage("6200");
  ASSERT_NE(row, nullptr);
  // The gi call returns the expanded row with a NUL after its 113 bytes. This row names another
  // code page's build, 6280T.
  EXPECT_EQ(strlen(row), 113u);
  EXPECT_EQ(std::string(row + 108, 5), "6280T");
}

TEST(RscpF5, TellingRowsExpandExactly) {
  struct Telling {
    const char *cp, *body, *fam, *width, *major, *minor, *source, *shortcut, *stacking, *build;
  };
  // The offsets checked below are: body 4–6, family 7–8, width 9–10, major 81–82, minor 83–84,
  // source 85, sixteen zeros at 86–101, shortcut 102, stacking 107 and build 108–112. Row 0110 has
  // source "1" and leaves shortcut, stacking and build blank.
  const Telling rows[] = {
      {"1100", "ISO", "04", "04", "00", "00", "4", "X", "0", "1100T"},
      {"0120", "IBM", "01", "04", "00", "00", "4", "X", "0", "0120T"},
      {"4110", "ISO", "04", "04", "12", "00", "4", "-", "1", "4110T"},
      {"4103", "ISO", "06", "06", "16", "00", "4", "X", "1", "4103T"},
      {"8402", "KUV", "04", "04", "29", "00", "4", "-", "1", "8402T"},
      {"0110", "KUV", "00", "00", "00", "00", "1", " ", " ", "     "},
  };
  for (const Telling &t : rows) {
    SCOPED_TRACE(t.cp);
    std::string r = expanded(t.cp);
    ASSERT_EQ(r.size(), 113u);
    EXPECT_EQ(r.substr(0, 4), t.cp);
    EXPECT_EQ(r.substr(4, 3), t.body);
    EXPECT_EQ(r.substr(7, 2), t.fam);
    EXPECT_EQ(r.substr(9, 2), t.width);
    EXPECT_EQ(r.substr(81, 2), t.major);
    EXPECT_EQ(r.substr(83, 2), t.minor);
    EXPECT_EQ(r.substr(85, 1), t.source);
    EXPECT_EQ(r.substr(86, 16), "0000000000000000");
    EXPECT_EQ(r.substr(102, 1), t.shortcut);
    EXPECT_EQ(r.substr(107, 1), t.stacking);
    EXPECT_EQ(r.substr(108, 5), t.build);
  }
  // Bytes 77–80 of 8402's row hold another catalogued code page number.
  EXPECT_EQ(expanded("8402").substr(77, 4), "8401");
  // gi expands the same way, and NUL-terminates its static row.
  EXPECT_EQ(std::string(rscpf5gi_get_f5_codepage("4110")), expanded("4110"));
}

TEST(RscpF5, CatalogueMeetsTheGlobalCounts) {
  int shortcut = 0, stacking = 0, obsolete = 0, no_build = 0, elsewhere = 0;
  for (const std::string &cp : all_code_pages()) {
    std::string r = expanded(cp.c_str());
    shortcut += r[102] == 'X';
    stacking += r[107] == '1';
    obsolete += r[85] == '1';
    // A blank build field counts as no_build. A build named in the row but absent from the segment
    // directory counts as elsewhere; 243 rows name such a build.
    std::string b = r.substr(108, 5);
    if (b == "     ")
      ++no_build;
    else if (rscpf5gsr_get_f5_segment_raw(b.c_str()) == nullptr)
      ++elsewhere;
    // Rows with source '1' must carry no build. There is one more row without a build (51) than
    // there are rows with source '1' (50).
    if (r[85] == '1') {
      EXPECT_EQ(b, "     ") << cp << ": an obsolete code page has no tables";
    }
  }
  EXPECT_EQ(shortcut, 54);
  EXPECT_EQ(stacking, 57);
  EXPECT_EQ(obsolete, 50);
  EXPECT_EQ(no_build, 51);
  EXPECT_EQ(elsewhere, 243);
}

TEST(RscpF5, CharacterNumbers) {
  const unsigned char *cursor = F5_TCP01contents;
  char row[RSCPF5_CP01_ROW];
  int n = 0, own = 0;
  long last = 0;
  std::map<long, long> cps;
  // The decompressor advances the cursor past each five-byte entry and returns nonzero per row.
  // Each row holds a five-digit decimal number, thirty spaces and a six-digit hexadecimal code
  // point.
  while (rscpf5d01__decompress_tcp01(row, &cursor)) {
    ++n;
    std::string r(row, sizeof row);
    long num = strtol(r.substr(0, 5).c_str(), nullptr, 10);
    long cp = strtol(r.substr(35, 6).c_str(), nullptr, 16);
    ASSERT_GT(num, last) << "ascending";
    ASSERT_EQ(r.substr(5, 30), std::string(30, ' '));
    last = num;
    cps[num] = cp;
    // This counts the numbers whose code point lies beyond U+10FFFF.
    own += cp > 0x10FFFF;
  }
  EXPECT_EQ(n, 4911);
  EXPECT_EQ(last, 4990);
  EXPECT_EQ(own, 3918);
  EXPECT_EQ(cps.begin()->first, 1);
  EXPECT_EQ(cps[35], 0x23);
  EXPECT_EQ(cps[2404], 0);
  // The end entry: 0, row blank, cursor left on it.
  const unsigned char *end = cursor;
  memset(row, 'x', sizeof row);
  EXPECT_EQ(rscpf5d01__decompress_tcp01(row, &cursor), 0);
  EXPECT_EQ(cursor, end);
  EXPECT_EQ(std::string(row, sizeof row), std::string(41, ' '));
  // With five bytes per entry, the end entry lies 4911 × 5 bytes into the table.
  EXPECT_EQ(end, F5_TCP01contents + 4911 * 5);
  // Row format of one entry.
  const unsigned char *at = F5_TCP01contents + 34 * 5;
  ASSERT_EQ(rscpf5d01__decompress_tcp01(row, &at), 1);
  EXPECT_EQ(std::string(row, sizeof row), "00035" + std::string(30, ' ') + "000023");
}

void expect_names(const rscpF5Name_t *tab, const char *text, size_t count) {
  std::vector<std::pair<std::string, std::string>> want;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(' '));
    // Each item is "cp=name", so the first four characters give the code page and the text after
    // the '=' at index 5 gives the name.
    want.emplace_back(item.substr(0, 4), item.substr(5));
  }
  ASSERT_EQ(want.size(), count);
  size_t i = 0;
  // The table ends at the first null name. The ASSERT_LT below stops the loop before it indexes
  // past the expected list.
  for (; tab[i].name != nullptr; i++) {
    ASSERT_LT(i, want.size());
    EXPECT_EQ(std::string(tab[i].cp, 4), want[i].first);
    EXPECT_EQ(std::string(tab[i].name), want[i].second);
    EXPECT_EQ(memcmp(tab[i].zero, "\0\0\0\0", 4), 0);
  }
  EXPECT_EQ(i, count);
  // The terminating entry's code page is four spaces.
  EXPECT_EQ(std::string(tab[i].cp, 4), "    ");
}

TEST(RscpF5, CodePageNames) {
  expect_names(F5_TCP00A_HTTP, kHttp, 55);
  expect_names(F5_TCP00A_JAVA, kJava, 45);
}

TEST(RscpF5, SegmentDirectory) {
  std::vector<std::string> ids;
  // Like f1, g1 returns the first id without advancing, so the g2 loop starts again at "ASCII".
  EXPECT_EQ(std::string(rscpf5g1_get_segment(), 5), "ASCII");
  while (const char *id = rscpf5g2_get_segment())
    ids.emplace_back(id, 5);
  EXPECT_EQ(rscpf5g2_get_segment(), nullptr);
  ASSERT_EQ(ids.size(), 416u);
  // A set the same size as the list shows that no segment id repeats.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 416u) << "duplicates";
  EXPECT_EQ(ids.front(), "ASCII");
  EXPECT_EQ(ids.back(), "1703T");
  std::map<char, int> kinds;
  for (const std::string &id : ids) {
    const char *row = rscpf5gs_get_f5_segment(id.c_str());
    ASSERT_NE(row, nullptr) << id;
    // The text row is 72 characters: the id in bytes 0–4, a type letter in byte 5 and 66 spaces.
    EXPECT_EQ(strlen(row), 72u);
    EXPECT_EQ(std::string(row, 5), id);
    EXPECT_EQ(std::string(row + 6), std::string(66, ' '));
    kinds[row[5]]++;
    const rscpF5Seg_t *s = rscpf5gsr_get_f5_segment_raw(id.c_str());
    EXPECT_EQ(memcmp(s->zero, "\0\0", 2), 0);
    EXPECT_NE(s->contents, nullptr);
  }
  // Maps (258), rules (37) and builds (121) together account for all 416 segments.
  EXPECT_EQ(kinds['M'], 258);
  EXPECT_EQ(kinds['R'], 37);
  EXPECT_EQ(kinds['S'], 121);
  EXPECT_EQ(rscpf5gs_get_f5_segment("UC8  ")[5], 'R');
  EXPECT_EQ(rscpf5gs_get_f5_segment("1100T")[5], 'S');
  EXPECT_EQ(rscpf5gs_get_f5_segment("ASCII")[5], 'M');
  const char unpadded[5] = {'U', 'C', '8', '\0', '\0'};
  // Lookups compare all five bytes, so an id padded with NULs instead of spaces is not found.
  EXPECT_EQ(rscpf5gs_get_f5_segment(unpadded), nullptr);
  EXPECT_EQ(rscpf5gs_get_f5_segment("0101T"), nullptr);
  EXPECT_EQ(rscpf5gsr_get_f5_segment_raw("     "), nullptr) << "the end entry is no segment";
}

TEST(RscpF5, RulesGivenByTheDescription) {
  struct Given {
    const char *ids;
    int number;
    const char *a1, *a2;
  };
  // A space-separated ids field applies the same expectations to each id. The attributes are
  // checked as 20-byte space-padded fields, with len1 and len2 giving the used length.
  const Given given[] = {
      {"NJ1 NJ1S1 NJ2 NJ2S1 NJ2S2 NJ2U1", 2, "SJ1,unsj,", "1B2442,1B284A"},
      {"UCS2B", 10, "", ""},
      {"UC32B", 11, "", ""},
      {"UC8", 12, "", ""},
      {"UC16B", 13, "", ""},
      {"UCS2L", 14, "", ""},
      {"UC32L", 15, "", ""},
      {"UC16L", 16, "", ""},
      {"IA2C", 40, "1B2C", ""},
      {"IE6B", 41, "1B6B", ""},
      {"IU16B", 53, "", ""},
      {"IU16L", 54, "", ""},
      {"IU8", 55, "", ""},
      {"IU32B", 56, "", ""},
      {"IU32L", 57, "", ""},
      {"GB181", 68, "0452,200F,8130D330", "81308130,FE39FE39"},
      {"GB18D", 68, "10000,10FFFF90308130", "81308130,FE39FE39"},
      {"CTHB0", 72, "00200E", "00200F"},
      {"JISAS JISSD JISSE", 73, "ASCII", "1B2842,1B284A"},
  };
  for (const Given &g : given) {
    std::stringstream in(g.ids);
    std::string id;
    while (in >> id) {
      SCOPED_TRACE(id);
      const rscpF5Rule_t *r = rule(id.c_str());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(rscpf5_rule_number(r), g.number);
      EXPECT_EQ(rscpf5_rule_len1(r), (int)strlen(g.a1));
      EXPECT_EQ(rscpf5_rule_len2(r), (int)strlen(g.a2));
      EXPECT_EQ(std::string(r->attr1, 20), std::string(g.a1).append(20 - strlen(g.a1), ' '));
      EXPECT_EQ(std::string(r->attr2, 20), std::string(g.a2).append(20 - strlen(g.a2), ' '));
      EXPECT_EQ(r->zero, 0);
      // No bit above bit 16 of the rule word may be set.
      EXPECT_EQ(rscpf5_rule_bits(r) >> 17, 0u);
    }
  }
  // GB182 .. GB18C: further GB18030 ranges with the same byte bounds, in
  // code point order after GB181 and before the planes of GB18D.
  unsigned long prev_last = 0x200F;
  for (const char *id : {"GB182", "GB183", "GB184", "GB185", "GB186", "GB187", "GB188", "GB189",
                         "GB18A", "GB18B", "GB18C"}) {
    SCOPED_TRACE(id);
    const rscpF5Rule_t *r = rule(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rscpf5_rule_number(r), 68);
    EXPECT_EQ(std::string(r->attr2, 17), "81308130,FE39FE39");
    unsigned long first = 0, last = 0;
    // attr1 begins "first,last," in hexadecimal; the bytes after these two numbers are not read
    // here.
    ASSERT_EQ(sscanf(std::string(r->attr1, 20).c_str(), "%lx,%lx,", &first, &last), 2);
    EXPECT_GT(first, prev_last);
    // For example, a first of 0x2010 needs a last of at least 0x2074.
    EXPECT_GE(last, first + 100) << "long enough for a range rule";
    EXPECT_LT(last, 0x10000ul);
    prev_last = last;
  }
}

TEST(RscpF5, BuildRowsGivenByTheDescription) {
  EXPECT_EQ(rows_text(build("1100T")),
            "IA2C/1/0/11 DIASC/2/0/11 ASCII/3/0/11 IS1G1/4/0/11 BXASC/5/0/11 P5ASC/6/0/11 "
            "CTSC/7/3/11 CTSA/8/3/10");
  EXPECT_EQ(rows_text(build("4110T")),
            "P5UT8/1/0/11 DRUT8/2/0/11 BXUT8/3/1/11 DIUT8/4/1/11 CTU8/5/3/11 IU8/6/0/11 "
            "UC8/7/0/11");
  EXPECT_EQ(rows_text(build("CTSC")), "CTSB/1/3/11 CT1A/2/3/11");
  EXPECT_EQ(rows_text(build("8200T")),
            "JIS/1/0/11 ASCII/2/0/11 P5ASC/3/0/11 DRASC/4/0/11 CTSE/5/3/11 CTSD/6/3/10 "
            "JIS42/7/6/00");
}

// Depth of nested builds, 1 for a build of maps and rules only; -1 on a cycle.
int depth(const char *id, std::set<std::string> &path) {
  // The path holds the ids on the current recursion chain. Meeting an id already on the chain
  // means a cycle.
  if (!path.insert(id).second)
    return -1;
  int deepest = 0;
  for (const rscpF5BuildRow_t *r = build(id); !rscpf5_build_end(r); ++r) {
    std::string inner(r->id, 5);
    // Rows naming maps or rules add no depth, and only nested builds recurse.
    if (build(inner.c_str()) == nullptr)
      continue;
    int d = depth(inner.c_str(), path);
    if (d < 0)
      return -1;
    deepest = std::max(deepest, d);
  }
  // The id leaves the path on return, so a build reached along two separate branches is not
  // mistaken for a cycle. A build whose only nested build holds maps alone returns 2.
  path.erase(id);
  return deepest + 1;
}

TEST(RscpF5, EveryBuildIsSound) {
  // The g1 call rewinds the directory, and g2 then visits every segment, starting from the first.
  rscpf5g1_get_segment();
  int builds = 0;
  while (const char *p = rscpf5g2_get_segment()) {
    std::string id(p, 5);
    const rscpF5BuildRow_t *rows = build(id.c_str());
    if (rows == nullptr)
      continue;
    ++builds;
    SCOPED_TRACE(id);
    std::vector<rscpF5BuildRow_t> v;
    for (const rscpF5BuildRow_t *r = rows; !rscpf5_build_end(r); ++r) {
      v.push_back(*r);
      EXPECT_NE(rscpf5gsr_get_f5_segment_raw(std::string(r->id, 5).c_str()), nullptr)
          << std::string(r->id, 5) << " does not exist";
      // A row word may use only its low twelve bits.
      EXPECT_EQ(rscpf5_build_word(r) >> 12, 0);
      EXPECT_EQ(r->zero, 0);
    }
    EXPECT_GE(v.size(), 1u);
    EXPECT_LE(v.size(), (size_t)RSCPF5_BUILD_MAX_ROWS);
    std::set<std::string> path;
    int d = depth(id.c_str(), path);
    EXPECT_GE(d, 1) << "cycle";
    // Nesting may go at most three builds deep.
    EXPECT_LE(d, 3);
    std::multiset<int> seqs;
    for (const rscpF5BuildRow_t &r : v)
      seqs.insert(rscpf5_build_seq(&r));
    // 1810T is the only build allowed a repeated sequence number. Its two rows with sequence 5 are
    // named at the end of this test; every other build needs all sequence numbers distinct.
    if (id == "1810T") {
      EXPECT_EQ(seqs.count(5), 2u);
    } else {
      EXPECT_EQ(std::set<int>(seqs.begin(), seqs.end()).size(), v.size());
    }
    // The library's comparator must leave the copied rows in ascending sequence order.
    qsort(v.data(), v.size(), sizeof v[0], F5_TCPSBUILD_by_seq);
    for (size_t i = 1; i < v.size(); i++)
      EXPECT_LE(rscpf5_build_seq(&v[i - 1]), rscpf5_build_seq(&v[i]));
  }
  // The number of builds must equal the count of 'S' segments in the directory.
  EXPECT_EQ(builds, 121);
  // The two rows with sequence 5 in 1810T.
  std::set<std::string> fives;
  for (const rscpF5BuildRow_t *r = build("1810T"); !rscpf5_build_end(r); ++r)
    if (rscpf5_build_seq(r) == 5)
      fives.insert(std::string(r->id, 5));
  EXPECT_EQ(fives, (std::set<std::string>{"BXASC", "IS8GB"}));
}

// The element of a map array (stride bytes each) for a code point, or null.
const unsigned char *element(const unsigned char *arr, int n, int stride, uint32_t cp) {
  // This is a linear search: each element starts with a three-byte little-endian code point. The
  // stride is 4 for single-byte elements and 8 for two-byte and short-sequence elements.
  for (int i = 0; i < n; i++)
    if (rscpf5_cp24le(arr + i * stride) == cp)
      return arr + i * stride;
  return nullptr;
}

TEST(RscpF5, MapElements) {
  const rscpF5Map_t *m = map("0100M");
  ASSERT_NE(m, nullptr);
  // Map 0100M writes U+0020 as 0x40 and U+0021 as 0x4F, the byte at offset 3 of each element.
  const unsigned char *e = element(m->spt1, m->n_spt1, 4, 0x20);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[3], 0x40);
  e = element(m->spt1, m->n_spt1, 4, 0x21);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[3], 0x4F);

  m = map("1146M");
  ASSERT_NE(m, nullptr);
  e = element(m->spt2, m->n_spt2, 8, 0xC4);
  ASSERT_NE(e, nullptr);
  // A two-byte element stores its bytes at offset 3, followed by three zero bytes.
  EXPECT_EQ(memcmp(e + 3, "Ae\0\0\0", 5), 0);
  e = element(m->spts, m->n_spts, 8, 0xA7);
  ASSERT_NE(e, nullptr);
  // A short-sequence element stores its length at byte 3 and its bytes from byte 4 onward, here
  // the four bytes "Sec.".
  EXPECT_EQ(e[3], 4);
  EXPECT_EQ(memcmp(e + 4, "Sec.", 4), 0);
  const rscpF5Sptl_t *l = nullptr;
  // Long-sequence elements are structs; the one for U+0429 must hold six alphabetic bytes followed
  // by a zeroed tail.
  for (int i = 0; i < m->n_sptl; i++)
    if (rscpf5_cp24le(m->sptl[i].cp) == 0x429)
      l = &m->sptl[i];
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->len, 6);
  EXPECT_EQ(memcmp(l->zero, "\0\0\0\0", 4), 0);
  for (int i = 0; i < 6; i++)
    EXPECT_TRUE(isalpha(l->bytes[i]));

  // An empty map (the system's own frame characters) still points at one
  // dummy element per array.
  m = map("BXASC");
  ASSERT_NE(m, nullptr);
  // All four counts are zero for this map, yet the element pointers below must still be non-null.
  EXPECT_EQ(m->n_spt1 + m->n_spt2 + m->n_spts + m->n_sptl, 0);
  EXPECT_NE(m->spt1, nullptr);
  EXPECT_NE(m->spt2, nullptr);
  EXPECT_NE(m->spts, nullptr);
  EXPECT_NE(m->sptl, nullptr);
}

} // namespace
