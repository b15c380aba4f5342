// Base64 and Base16 codecs: groups, line breaks, alphabets, flags, codes and
// stop positions.
#include "krn/ha/haxxenc.h"

#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/krn/ha/hatest.h"

namespace {

using hatest::Bytes;
using hatest::bytesOf;

// The return code and the text written by one encoding call.
struct Enc {
  int rc;
  std::string text;
};

// Types from HA_CODEC_B64_UC up go to the UC encoder, the rest to the SB one.
Enc encode(const Bytes &data, int type = HA_CODEC_B64_UC, unsigned int line = 0, const char *sep = nullptr,
           unsigned int capacity = 1000) {
  // One '#' beyond capacity shows whether the encoder writes a terminator; n starts at 999 so a
  // failing call must set it to 0.
  std::string out(capacity + 1, '#');
  unsigned int n = 999;
  int rc = type >= HA_CODEC_B64_UC
               ? haEncBase64UC(data.data(), unsigned(data.size()), type, line, sep, out.data(), capacity, &n)
               : haEncBase64SB(data.data(), unsigned(data.size()), type, line, sep, out.data(), capacity, &n);
  if (rc != 0) {
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(out[n], '#') << "no terminator";
  return {rc, out.substr(0, n)};
}

struct Dec {
  int rc;
  std::string bytes;
  size_t end;
};

// Picks the decoder by the same type ranges; end tells how far into the text the decoder got, even
// on failure.
Dec decode(const std::string &text, int type, int flags, unsigned int capacity = 100) {
  Bytes out(capacity + 1, 0xEE);
  unsigned int n = 999;
  const char *end = nullptr;
  int rc;
  if (type <= HA_CODEC_B64URL_UTF8)
    rc = haDecBase64SB(text.data(), unsigned(text.size()), type, flags, out.data(), capacity, &n, &end);
  else if (type <= HA_CODEC_B64URL_UC)
    rc = haDecBase64UC(text.data(), unsigned(text.size()), type, flags, out.data(), capacity, &n, &end);
  else if (type <= HA_CODEC_B16_UTF8)
    rc = haDecBase16SB(text.data(), unsigned(text.size()), type, flags, out.data(), capacity, &n, &end);
  else
    rc = haDecBase16UC(text.data(), unsigned(text.size()), type, flags, out.data(), capacity, &n, &end);
  if (rc != 0) {
    EXPECT_EQ(n, 0u);
  }
  return {rc, std::string(out.begin(), out.begin() + n), size_t(end - text.data())};
}

TEST(HaEnc, Base64Groups) {
  // One byte gives two digits and "==", two bytes give three digits and "=".
  EXPECT_EQ(encode(bytesOf("a")).text, "YQ==");
  EXPECT_EQ(encode(bytesOf("ab")).text, "YWI=");
  EXPECT_EQ(encode(bytesOf("abc")).text, "YWJj");
  EXPECT_EQ(encode(bytesOf("hi")).text, "aGk=");
  EXPECT_EQ(encode(Bytes{}).text, "");
  EXPECT_EQ(encode(bytesOf("any carnal pleas")).text, "YW55IGNhcm5hbCBwbGVhcw==");
  // The alphabets differ in the last two digits only.
  const Bytes high = {0xFB, 0xFF, 0xBF};
  for (int t : {HA_CODEC_B64_A7, HA_CODEC_B64_UTF8, HA_CODEC_B64_UC}) EXPECT_EQ(encode(high, t).text, "+/+/");
  for (int t : {HA_CODEC_B64URL_A7, HA_CODEC_B64URL_UTF8, HA_CODEC_B64URL_UC}) EXPECT_EQ(encode(high, t).text, "-_-_");
}

TEST(HaEnc, Base64Lines) {
  // 57 bytes fill exactly one 76-digit line (19 groups of three bytes), and the 58th byte starts a
  // second line with one group.
  Bytes data(58);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  Enc one = encode(Bytes(data.begin(), data.begin() + 57), HA_CODEC_B64_UC, 76, "\r\n");
  ASSERT_EQ(one.rc, 0);
  EXPECT_EQ(one.text.size(), 78u);
  EXPECT_EQ(one.text.substr(76), "\r\n");
  EXPECT_EQ(one.text.find('\r'), 76u);

  Enc two = encode(data, HA_CODEC_B64_UC, 76, "\r\n");
  ASSERT_EQ(two.rc, 0);
  // The second line is "xx==" and also ends with the separator, so 76 + 2 + 4 + 2.
  EXPECT_EQ(two.text.size(), 76u + 2 + 4 + 2);
  EXPECT_EQ(two.text.substr(0, 78), one.text);
  EXPECT_EQ(two.text.substr(78, 4).find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(two.text.substr(82), "\r\n");

  // A line length that is not a multiple of 4 ends a line once it is passed.
  Enc odd = encode(bytesOf("abcdefghi"), HA_CODEC_B64_A7, 6, "|");
  // With line length 6, "YWJj" (4) stays on the line and "ZGVm" takes it to 8, past 6, so the
  // separator follows; each line ends after the group that passes the length.
  EXPECT_EQ(odd.text, "YWJjZGVm|Z2hp|");
}

TEST(HaEnc, EncoderCodes) {
  const Bytes data = bytesOf("abcd");
  // "abcd" encodes to the 8 characters "YWJjZA==", which fill capacity 8 exactly, with no room for
  // a terminator needed; 7 gives -3.
  EXPECT_EQ(encode(data, HA_CODEC_B64_A7, 0, nullptr, 8).rc, 0);
  EXPECT_EQ(encode(data, HA_CODEC_B64_A7, 0, nullptr, 7).rc, -3);
  EXPECT_EQ(encode(data, HA_CODEC_B64_A7, 8, "\n", 8).rc, -3) << "no room for the separator";
  EXPECT_EQ(encode(data, HA_CODEC_B64_A7, 8, "\n", 9).rc, 0);
  // Line length 4 puts a separator after each group: 4 + 2 + 4 + 2 = 12, so 11 is one short.
  EXPECT_EQ(encode(data, HA_CODEC_B64_A7, 4, "\r\n", 11).rc, -3);
  EXPECT_EQ(encode(data, HA_CODEC_B64_A7, 4, "\r\n", 12).text, "YWJj\r\nZA==\r\n");
  EXPECT_EQ(encode(data, HA_CODEC_B64_A7, 76, nullptr).rc, -1) << "a line length needs a separator";
  EXPECT_EQ(encode(data, HA_CODEC_B64_UC).rc, 0);
  // HA_CODEC_B64_UC - 1 is handled by the SB encoder.
  EXPECT_EQ(encode(data, HA_CODEC_B64_UC - 1, 0, nullptr).rc, 0);
  unsigned int n = 7;
  char out[16];
  // A type sent to the wrong encoder, or a Base16 type sent to a Base64 encoder, gives -2.
  EXPECT_EQ(haEncBase64UC(data.data(), 4, HA_CODEC_B64_A7, 0, nullptr, out, 16, &n), -2);
  EXPECT_EQ(haEncBase64SB(data.data(), 4, HA_CODEC_B64_UC, 0, nullptr, out, 16, &n), -2);
  EXPECT_EQ(haEncBase64SB(data.data(), 4, HA_CODEC_B16_A7, 0, nullptr, out, 16, &n), -2);
  EXPECT_EQ(haEncBase64SB(nullptr, 4, HA_CODEC_B64_A7, 0, nullptr, out, 16, &n), -1);
  n = 7;
  // With no data the call returns 0 and sets n to 0 before the type or the null data pointer is
  // looked at.
  EXPECT_EQ(haEncBase64SB(nullptr, 0, 99, 0, nullptr, out, 16, &n), 0) << "no data, nothing to do";
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(haEncBase64SB(data.data(), 4, HA_CODEC_B64_A7, 0, nullptr, out, 16, nullptr), -1);
}

TEST(HaEnc, Base64RoundTripOverLengths) {
  std::mt19937 rng(5);
  for (int type : {HA_CODEC_B64_A7, HA_CODEC_B64URL_UTF8, HA_CODEC_B64_UC, HA_CODEC_B64URL_UC}) {
    for (size_t n = 0; n < 70; ++n) {
      Bytes data(n);
      for (auto &b : data) b = uint8_t(rng());
      // Lengths not divisible by 3 are broken into lines of 16 and the others are not;
      // HA_DEC_SKIP_WS lets the decoder pass over the "\n" separators.
      Enc e = encode(data, type, n % 3 ? 16 : 0, "\n");
      ASSERT_EQ(e.rc, 0);
      Dec d = decode(e.text, type, HA_DEC_SKIP_WS);
      ASSERT_EQ(d.rc, 0) << e.text;
      EXPECT_EQ(d.bytes, std::string(data.begin(), data.end()));
    }
  }
}

// One decoder row; end is checked even when the call fails.
struct DecCase {
  const char *text;
  int type;
  int flags;
  int rc;
  const char *bytes; // on success
  size_t end;
};

// By these rows, flags 1 skip white space, 3 also skip characters outside the alphabet, and 5
// accept missing padding.
TEST(HaEnc, DecoderCases) {
  const DecCase kCases[] = {
      // Groups and padding.
      {"YWJj", 5, 0, 0, "abc", 4},
      {"YWI=", 5, 0, 0, "ab", 4},
      {"YQ==", 5, 0, 0, "a", 4},
      {"YQ=", 5, 0, -5, "", 0},
      {"YQ=", 5, 5, 0, "a", 3},
      {"YQ", 5, 0, -5, "", 0},
      {"YQ", 5, 5, 0, "a", 2},
      {"YWI", 5, 5, 0, "ab", 3},
      {"YWJjYQ", 5, 0, -5, "", 4},
      {"", 5, 0, 0, "", 0},
      // White space and characters outside the alphabet.
      {"YW\nJj", 5, 0, -4, "", 0},
      {"YW\nJj", 5, 1, 0, "abc", 5},
      {" YW Jj\t", 5, 1, 0, "abc", 7},
      {"YW*Jj", 5, 1, -4, "", 0},
      {"YW*Jj", 5, 3, 0, "abc", 5},
      {"YW-J", 1, 0, -4, "", 0},
      // Text after the padding.
      {"YQ==YWJj", 5, 0, -4, "", 0},
      {"YQ==YWJj", 5, 1, 0, "a", 4},
      {"YWI==", 5, 0, -4, "", 0},
      {"YWJj\n", 5, 0, -4, "", 4},
      // Base16.
      {"0aFf", 7, 0, 0, "\x0a\xff", 4},
      {"0AfF", 9, 0, 0, "\x0a\xff", 4},
      {"0aF", 8, 0, -5, "", 2},
      {"0a f", 7, 0, -4, "", 2},
      {"0a fF", 7, 1, 0, "\x0a\xff", 5},
      {"0a=fF", 7, 1, -4, "", 2},
      {"0a=fF", 7, 3, 0, "\x0a\xff", 5},
      {"0a \n", 9, 1, 0, "\x0a", 2},
  };
  for (const DecCase &c : kCases) {
    Dec d = decode(c.text, c.type, c.flags);
    EXPECT_EQ(d.rc, c.rc) << "\"" << c.text << "\" type " << c.type << " flags " << c.flags;
    if (d.rc == 0) {
      EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
    EXPECT_EQ(d.end, c.end) << c.text;
  }
  // "_" is a digit of the URL alphabet only.
  Dec url = decode("YW_J", HA_CODEC_B64URL_A7, 0);
  EXPECT_EQ(url.rc, 0);
  EXPECT_EQ(url.bytes, "ao\xC9");
  EXPECT_EQ(decode("YW_J", HA_CODEC_B64_A7, 0).rc, -4);
}

TEST(HaEnc, DecoderCapacityAndTypes) {
  // Six bytes do not fit in capacity 5; end stops at 4, behind the first group, the last that fit.
  EXPECT_EQ(decode("YWJjYWJj", 5, 0, 5).rc, -3);
  Dec d = decode("YWJjYWJj", 5, 0, 5);
  EXPECT_EQ(d.end, 4u) << "behind the last complete group";
  // "YWJjYWI=" decodes to five bytes, so capacity 5 is enough and 4 is not.
  EXPECT_EQ(decode("YWJjYWI=", 5, 0, 5).rc, 0);
  EXPECT_EQ(decode("YWJjYWI=", 5, 0, 4).rc, -3);
  // Two Base16 bytes do not fit in capacity 1.
  EXPECT_EQ(decode("0a0b", 7, 0, 1).rc, -3);

  unsigned char out[8];
  unsigned int n = 5;
  // Each decoder rejects a type of another family with -2.
  EXPECT_EQ(haDecBase64SB("YWJj", 4, 5, 0, out, 8, &n, nullptr), -2);
  EXPECT_EQ(haDecBase64UC("YWJj", 4, 1, 0, out, 8, &n, nullptr), -2);
  EXPECT_EQ(haDecBase16SB("0a", 2, 9, 0, out, 8, &n, nullptr), -2);
  EXPECT_EQ(haDecBase16UC("0a", 2, 7, 0, out, 8, &n, nullptr), -2);
  // A null text, output or length pointer gives -1; a null end pointer is allowed, as the call
  // below shows.
  EXPECT_EQ(haDecBase64SB(nullptr, 4, 1, 0, out, 8, &n, nullptr), -1);
  EXPECT_EQ(haDecBase64SB("YWJj", 4, 1, 0, nullptr, 8, &n, nullptr), -1);
  EXPECT_EQ(haDecBase64SB("YWJj", 4, 1, 0, out, 8, nullptr, nullptr), -1);
  EXPECT_EQ(haDecBase64SB("YWJj", 4, 1, 0, out, 8, &n, nullptr), 0);
  EXPECT_EQ(n, 3u);
}

} // namespace
