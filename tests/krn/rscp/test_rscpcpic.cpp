// CPI-C conversions: EBCDIC "0100" to and from a local code page through the
// flat tables (checked against glibc's IBM273 mapping), the UTF-16 forms
// through a converter object with their intermediate area and fallback, and
// the legacy copies.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpcpic.h"
#include "tests/krn/rscp/rscpiconv_testutil.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;
using rscp_iconv_test::iconvOf;

namespace {

// Bytes 0 to 255 in order, so each byte's index equals its value and a translation table can be
// checked position by position.
std::string allBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

// Output cursor and end, input cursor and end, then the code page as four characters.
typedef int (*CpicFn)(char **, char *, const char **, const char *, const char *);

struct Conv {
  int rc;
  std::string out;
  size_t consumed;
};

// The output buffer has room+1 bytes preset to 0x55, and only room is offered to the converter.
Conv run(CpicFn fn, const std::string &in, size_t room, const char *cp) {
  std::vector<char> buf(room + 1, '\x55');
  char *o = buf.data();
  const char *i = in.data();
  int rc = fn(&o, buf.data() + room, &i, in.data() + in.size(), cp);
  return {rc, std::string(buf.data(), static_cast<size_t>(o - buf.data())), static_cast<size_t>(i - in.data())};
}

// Calls `fn` until the input is consumed, `room` bytes of output per call.
Conv runAll(CpicFn fn, const std::string &in, size_t room, const char *cp) {
  Conv all{0, "", 0};
  // The limit of 10000 calls and the break on a call that consumes nothing keep a stalled
  // converter from looping forever.
  for (int calls = 0; all.consumed < in.size() && calls < 10000; ++calls) {
    Conv r = run(fn, in.substr(all.consumed), room, cp);
    EXPECT_TRUE(r.rc == 0 || r.rc == RSCPETOOLONG) << r.rc << " " << lastError().text;
    // A hard error returns that call's own result, not the output gathered so far.
    if (r.rc != 0 && r.rc != RSCPETOOLONG) return r;
    EXPECT_GT(r.consumed, 0u);
    if (r.consumed == 0) break;
    all.out += r.out;
    all.consumed += r.consumed;
  }
  return all;
}

class Cpic : public CacheTest {};

TEST_F(Cpic, FlatPathMatchesIbm273WithoutTheCache) {
  const std::string ebcdic = allBytes();
  const std::string latin1 = iconvOf("IBM273", "ISO-8859-1", ebcdic);
  ASSERT_EQ(latin1.size(), 256u);
  EXPECT_EQ(latin1[0xC1], 'A');
  EXPECT_EQ(latin1[0x40], ' ');
  EXPECT_EQ(latin1[0xBC], '\xAF');
  // The same code page spelled with the EBCDIC digits F1 F1 F0 F0 must select the same tables as
  // the ASCII "1100".
  const char ebcdicDigits[4] = {'\xF1', '\xF1', '\xF0', '\xF0'};
  for (const char *cp : {"1100", ebcdicDigits}) {
    for (CpicFn fn : {CpicnToUcn, CpicnToB8n}) {
      Conv r = run(fn, ebcdic, 256, cp);
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.consumed, 256u);
      EXPECT_EQ(r.out, latin1);
    }
    for (CpicFn fn : {UcnToCpicn, B8nToCpicn}) {
      Conv r = run(fn, latin1, 256, cp);
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.out, ebcdic);
    }
  }
  // After all eight conversions nothing has set up the shared memory (rscpmpGet() is still null),
  // and no error was recorded.
  EXPECT_EQ(rscpmpGet(), nullptr);
  EXPECT_EQ(rscple_last_error()->count, 0);
}

TEST_F(Cpic, ShortOutputTranslatesWhatFits) {
  const std::string in = "\xC1\xC2\xC3\x40\x4A\x5A\x7C\xA1\xC0\xD0";
  Conv r = run(CpicnToUcn, in, 4, "1100");
  EXPECT_EQ(r.rc, RSCPETOOLONG);
  EXPECT_EQ(r.out, "ABC ");
  EXPECT_EQ(r.consumed, 4u);
  // With a room of 4 only the first four bytes are translated, and RSCPETOOLONG is returned. A
  // room of 10 takes all of them, each one byte in and one out.
  r = run(CpicnToUcn, in, 10, "1100");
  EXPECT_EQ(r.out, "ABC \xC4\xDC\xA7\xDF\xE4\xFC");
}

TEST_F(Cpic, TranslationInPlaceAndShifted) {
  const std::string ebcdic = allBytes();
  const std::string latin1 = iconvOf("IBM273", "ISO-8859-1", ebcdic);
  // The output starts 0, 1 or 7 bytes after or before the input in the same area, so the buffers
  // overlap in both directions, and the result must still match the iconv table.
  for (ptrdiff_t shift : {0, 1, 7, -1, -7}) {
    std::vector<char> area(600, '\0');
    memcpy(&area[100], ebcdic.data(), 256);
    char *o = &area[100 + shift];
    const char *i = &area[100];
    ASSERT_EQ(CpicnToUcn(&o, o + 256, &i, i + 256, "1100"), 0);
    EXPECT_EQ(std::string(&area[100 + shift], 256), latin1) << "shift " << shift;
  }
}

TEST_F(Cpic, UnknownCodePageCopiesAndRecords) {
  Conv r = run(CpicnToUcn, "\xC1\x40", 8, "9999");
  EXPECT_EQ(r.rc, RSCPEINTERN);
  EXPECT_EQ(r.out, "\xC1\x40");
  EXPECT_EQ(r.consumed, 2u);
  LastError e = lastError();
  EXPECT_EQ(e.rc, RSCPEINTERN);
  EXPECT_EQ(e.text, "Conversion from/to CPIC (EBCDIC) with F1 converter failed");
  EXPECT_EQ(e.key, "CPR");
  // param1 gives source&target&F1&F1&: CPI-C "0100" comes first for CPI-C to local, and the order
  // is reversed for the other direction below.
  EXPECT_EQ(e.param1, "0100&9999&F1&F1&");
  // Short output: still 1, what fits copied.
  r = run(UcnToCpicn, "abcdef", 3, "9999");
  EXPECT_EQ(r.rc, RSCPEINTERN);
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(lastError().param1, "9999&0100&F1&F1&");
}

TEST_F(Cpic, EmptyInputForEveryFunction) {
  for (CpicFn fn : {CpicnToUcn, CpicnToB8n, UcnToCpicn, B8nToCpicn, CpicnToUtf16n, Utf16nToCpicn}) {
    // The error is cleared per function so that the count check applies to that function alone. An
    // unknown code page fails with key CPR even when there is nothing to convert.
    rscpce_clear_error();
    Conv r = run(fn, "", 8, "1100");
    EXPECT_EQ(r.rc, 0) << lastError().text;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(rscple_last_error()->count, 0);
    r = run(fn, "", 8, "9999");
    EXPECT_EQ(r.rc, RSCPEINTERN);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_EQ(lastError().key, "CPR");
  }
}

TEST_F(Cpic, Utf16RoundTripOfGermanTextAcrossAreaSizes) {
  std::string latin1;
  while (latin1.size() < 5000) latin1 += "Gr\xFC\xDF" "e aus K\xF6ln: \xC4pfel, \xD6l & \xDC" "bermut {1} [2] ~\xA7\xAF| ";
  const std::string ebcdic = iconvOf("ISO-8859-1", "IBM273", latin1);
  const std::string utf16 = iconvOf("ISO-8859-1", "UTF-16LE", latin1);
  // The rooms lie around 2048, the UTF-16 size of one 1024-byte area. The reverse pass gets
  // room/2+1 because its EBCDIC output is half the size: a room of 2049 gives 1025.
  for (size_t room : {size_t{2}, size_t{101}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{12000}}) {
    Conv to16 = runAll(CpicnToUtf16n, ebcdic, room, "1100");
    EXPECT_EQ(to16.out, utf16) << "room " << room;
    Conv back = runAll(Utf16nToCpicn, to16.out, room / 2 + 1, "1100");
    EXPECT_EQ(back.out, ebcdic) << "room " << room;
  }
  // One call converts at most the intermediate area's 1024 bytes.
  Conv r = run(CpicnToUtf16n, ebcdic, 12000, "1100");
  EXPECT_EQ(r.rc, RSCPETOOLONG);
  EXPECT_EQ(r.consumed, 1024u);
  EXPECT_EQ(r.out, utf16.substr(0, 2048));
  r = run(Utf16nToCpicn, utf16, 12000, "1100");
  EXPECT_EQ(r.rc, RSCPETOOLONG);
  // The reverse direction consumes 2048 UTF-16 bytes per call, 1024 characters, and writes 1024
  // EBCDIC bytes.
  EXPECT_EQ(r.consumed, 2048u);
  EXPECT_EQ(r.out, ebcdic.substr(0, 1024));
}

TEST_F(Cpic, Utf16CharactersWithoutCounterpartAndUnknownCodePage) {
  // U+20AC and U+4E9C do not exist in 1100: EBCDIC '#'.
  const std::string utf16("A\0\xAC\x20\x9C\x4E" "b\0", 8);
  Conv r = run(Utf16nToCpicn, utf16, 16, "1100");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "\xC1\x7B\x7B\x82");
  // The second stage fails for an unknown local code page: ASCII passes,
  // the rest becomes '#'.
  r = run(CpicnToUtf16n, "\x40\xC1\x7B", 16, "9999");
  EXPECT_EQ(r.rc, RSCPEINTERN);
  EXPECT_EQ(r.out, std::string("\x40\0#\0\x7B\0", 6));
  EXPECT_EQ(r.consumed, 3u);
  // In reverse with the unknown page, "A" and "b" pass while both characters without a counterpart
  // become '#', and all 8 bytes are consumed.
  r = run(Utf16nToCpicn, utf16, 16, "9999");
  EXPECT_EQ(r.rc, RSCPEINTERN);
  EXPECT_EQ(r.out, "A##b");
  EXPECT_EQ(r.consumed, 8u);
  EXPECT_EQ(lastError().param1, "9999&0100&F1&F1&");
}

TEST_F(Cpic, LegacyCopies) {
  typedef int (*CopyFn)(char *, size_t, const char *, size_t, size_t *, size_t *);
  for (CopyFn fn : {rscpConvertUcnToLegacyCP, rscpConvertLegacyCPToUcn}) {
    // The output starts zeroed, so after three bytes are copied std::string(out) stops at "abc".
    char out[8] = {};
    size_t inUsed = 99, outUsed = 99;
    EXPECT_EQ(fn(out, 3, "abcde", 5, &inUsed, &outUsed), RSCPETOOLONG);
    EXPECT_EQ(std::string(out), "abc");
    EXPECT_EQ(inUsed, 3u);
    EXPECT_EQ(outUsed, 3u);
    LastError e = lastError();
    EXPECT_EQ(e.rc, RSCPETOOLONG);
    EXPECT_EQ(e.text, "Conversion for CPIC failed");
    EXPECT_EQ(e.key, "F42");
    // param1 records the input length 5 and the output length 3.
    EXPECT_EQ(e.param1, "i-len&5&o-len&3&&");
    EXPECT_EQ(fn(out, 8, "xy", 2, &inUsed, &outUsed), 0);
    EXPECT_EQ(inUsed, 2u);
    EXPECT_EQ(std::string(out, 2), "xy");
  }
}

}  // namespace
