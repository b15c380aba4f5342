// Header versions: the conversions between the version-4 header and the
// older layouts, and the code page of names.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flat/kuvcoding.h"
#include "krn/ms/msxxi.h"
#include "krn/ms/msxxtool.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Pads with blanks and then cuts to exactly `n`, so a longer string is truncated.
std::string Pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// A version-4 message with distinct values in every field.
Bytes V4(const std::string &to, const std::string &from, int dataLen) {
  // A version-4 header is `MS_HDR_LEN` bytes, 110 going by the lengths below. Its layout is the
  // eye-catcher with terminator at 0, version at 12 and the receiver name at 14–53. The key sits
  // at 58–65, the sender name at 68–107 and a 16-bit big-endian field at 108–109, with the data
  // starting at 110.
  Bytes m(MS_HDR_LEN + dataLen, 0);
  memcpy(m.data(), "**MESSAGE**", 12);
  m[12] = 4;
  m[13] = static_cast<unsigned char>(-14);
  memcpy(&m[14], Pad(to, 40).data(), 40);
  m[54] = 0x21;
  m[56] = 2;
  for (int i = 0; i < 8; ++i)
    m[58 + i] = static_cast<unsigned char>(0xA0 + i);
  m[66] = 3;
  m[67] = 16;
  memcpy(&m[68], Pad(from, 40).data(), 40);
  m[108] = 0x0E;
  m[109] = 0x10;
  for (int i = 0; i < dataLen; ++i)
    m[MS_HDR_LEN + i] = static_cast<unsigned char>(i * 7);
  return m;
}

std::string Str(const Bytes &m, size_t at, size_t n) { return std::string(reinterpret_cast<const char *>(&m[at]), n); }

TEST(MsTool, DownToVersion3) {
  Bytes m = V4("RECEIVER_NAME_LONGER_THAN_20", "sender", 40);
  Bytes out(MS_BUFFER_LN, 0xEE);
  unsigned char *res = nullptr;
  int n = 0;
  // 150 bytes are the 110-byte header plus 40 of data. The version-3 header is 70 bytes, so the
  // result is 110. The result is written into `out`, and the names are cut to 20 characters.
  ASSERT_EQ(MsIConvertHeaderOut2(m.data(), out.data(), &res, 150, &n, 4, 3), 0);
  EXPECT_EQ(res, out.data());
  ASSERT_EQ(n, 110);
  EXPECT_EQ(Str(out, 0, 12), std::string("**MESSAGE**", 12));
  EXPECT_EQ(out[12], 3);
  EXPECT_EQ(out[13], m[13]);
  EXPECT_EQ(Str(out, 14, 20), "RECEIVER_NAME_LONGER");
  EXPECT_EQ(out[34], 0x21);
  // The three bytes after the byte moved from 54 to 34 are zero-filled. The key moves from 58 to
  // 38, and the data from 110 to 70.
  EXPECT_EQ(Str(out, 35, 3), std::string(3, '\0'));
  EXPECT_EQ(Str(out, 38, 8), Str(m, 58, 8));
  EXPECT_EQ(out[46], 3);
  EXPECT_EQ(out[47], 16);
  EXPECT_EQ(Str(out, 48, 20), Pad("sender", 20));
  EXPECT_EQ(out[68], 0x0E);
  EXPECT_EQ(out[69], 0x10);
  EXPECT_EQ(Str(out, 70, 40), Str(m, 110, 40));
  EXPECT_EQ(out[110], 0xEE) << "nothing written behind the message";

  // A header without data converts to the bare 70-byte header; the result pointer may be null.
  ASSERT_EQ(MsIConvertHeaderOut2(m.data(), out.data(), nullptr, 110, &n, 4, 3), 0);
  EXPECT_EQ(n, 70);
}

TEST(MsTool, DownToVersion2) {
  Bytes m = V4("to", "from", 5);
  Bytes out(400, 0xEE);
  int n = 0;
  // The version-2 header is 228 bytes, so 110 becomes 228 and 115 becomes 233.
  ASSERT_EQ(MsIIConvertHeaderOut(m.data(), out.data(), 110, &n, 2), 0);
  EXPECT_EQ(n, 228);
  ASSERT_EQ(MsIIConvertHeaderOut(m.data(), out.data(), 115, &n, 2), 0);
  EXPECT_EQ(n, 233);
  EXPECT_EQ(out[12], 2);
  EXPECT_EQ(Str(out, 14, 20), Pad("to", 20));
  EXPECT_EQ(Str(out, 48, 20), Pad("from", 20));
  EXPECT_EQ(Str(out, 68, 20), std::string(20, '\0'));
  // The sender service says none; no blank is left in it.
  EXPECT_EQ(out[88], '-');
  EXPECT_EQ(Str(out, 89, 19), std::string(19, '\0'));
  // Everything between the service field and the data is zero.
  EXPECT_EQ(Str(out, 108, 120), std::string(120, '\0'));
  EXPECT_EQ(Str(out, 228, 5), Str(m, 110, 5));
  EXPECT_EQ(out[233], 0xEE);
}

TEST(MsTool, SameVersionIsTheMessageItself) {
  Bytes m = V4("a", "b", 3);
  unsigned char *res = nullptr;
  int n = 0;
  // With equal versions, the result is the input buffer itself and the length is unchanged.
  // Converting to version 3 returns a different buffer that is 40 bytes shorter.
  ASSERT_EQ(MsIConvertHeaderOut(m.data(), &res, 113, &n, 4, 4), 0);
  EXPECT_EQ(res, m.data());
  EXPECT_EQ(n, 113);
  ASSERT_EQ(MsIConvertHeaderOut(m.data(), &res, 113, &n, 4, 3), 0);
  EXPECT_NE(res, m.data());
  EXPECT_EQ(n, 73);
  EXPECT_EQ(res[12], 3);
  int same = 0;
  MsIConvertHeaderIn(m.data(), 113, &same, 4, 4);
  EXPECT_EQ(same, 113);
}

// More data than an older server takes is refused, and nothing is written.
TEST(MsTool, OldServerDataLimit) {
  // The data is one byte over `MS_OLD_MAX_DATA`, so for both older versions the call returns -1
  // and `out[0]` stays untouched. One byte less passes, with the length `MsIConvertedLength`
  // predicts.
  Bytes m = V4("a", "b", MS_OLD_MAX_DATA + 1);
  Bytes out(MS_OLD_MAX_DATA + MS_HDR_V2_LEN, 0xEE);
  int n = 0;
  for (int target : {3, 2}) {
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(MsIIConvertHeaderOut(m.data(), out.data(), static_cast<int>(m.size()), &n, target), -1);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(MsIIConvertHeaderOut(m.data(), out.data(), static_cast<int>(m.size()) - 1, &n, target), 0);
    EXPECT_EQ(n, MsIConvertedLength(static_cast<int>(m.size()) - 1, target));
  }
  unsigned char *res = nullptr;
  EXPECT_EQ(MsIConvertHeaderOut(m.data(), &res, static_cast<int>(m.size()), &n, 4, 3), -1);
}

TEST(MsTool, UpFromVersion3) {
  Bytes m = V4("RECEIVER_NAME_LONGER_THAN_20", "sender_with_a_long_name", 40);
  Bytes buf(MS_BUFFER_LN, 0);
  int n = 0;
  // Down to version 3 and back in place, in a buffer of `MS_BUFFER_LN` bytes so the header can
  // grow by 40 again.
  ASSERT_EQ(MsIIConvertHeaderOut(m.data(), buf.data(), 150, &n, 3), 0);
  ASSERT_EQ(n, 110);
  int back = 0;
  MsIConvertHeaderIn(buf.data(), n, &back, 4, 3);
  ASSERT_EQ(back, 150);
  EXPECT_EQ(buf[12], 3) << "the version byte stays";
  EXPECT_EQ(buf[13], m[13]);
  // The names come back padded to 40 but keep only the 20 characters that survived the trip down.
  EXPECT_EQ(Str(buf, 14, 40), Pad("RECEIVER_NAME_LONGER", 40));
  EXPECT_EQ(buf[54], 0x21);
  EXPECT_EQ(Str(buf, 55, 3), std::string(3, '\0'));
  EXPECT_EQ(Str(buf, 58, 8), Str(m, 58, 8));
  EXPECT_EQ(buf[66], 3);
  EXPECT_EQ(buf[67], 16);
  EXPECT_EQ(Str(buf, 68, 40), Pad("sender_with_a_long_n", 40));
  EXPECT_EQ(Str(buf, 108, 2), Str(m, 108, 2));
  EXPECT_EQ(Str(buf, 110, 40), Str(m, 110, 40));

  // A bare version-3 header of 70 bytes grows to 110 bytes. One byte short of the header gives -1.
  Bytes hdr(MS_HDR_V3_LEN, 0);
  memcpy(hdr.data(), "**MESSAGE**", 12);
  hdr[12] = 3;
  Bytes room(MS_BUFFER_LN, 0);
  memcpy(room.data(), hdr.data(), hdr.size());
  MsIConvertHeaderIn(room.data(), 70, &n, 4, 3);
  EXPECT_EQ(n, 110);
  MsIConvertHeaderIn(room.data(), 69, &n, 4, 3);
  EXPECT_EQ(n, -1);
  // More data than an older server sends would not fit the buffer once moved.
  MsIConvertHeaderIn(room.data(), MS_HDR_V3_LEN + MS_OLD_MAX_DATA + 1, &n, 4, 3);
  EXPECT_EQ(n, -1);
}

TEST(MsTool, UpFromVersion2) {
  struct {
    const char *service;
    int port;
  } cases[] = {{"-", 0}, {"3600", 3600}, {"65535", 65535}, {"", 0}, {"no-such-service-xyz", 0}};
  for (auto &c : cases) {
    Bytes m(MS_HDR_V2_LEN + 3, 0);
    memcpy(m.data(), "**MESSAGE**", 12);
    m[12] = 2;
    m[13] = 0;
    memcpy(&m[14], Pad("MSG_SERVER", 20).data(), 20);
    m[34] = 0x40;
    for (int i = 0; i < 8; ++i)
      m[38 + i] = static_cast<unsigned char>(i + 1);
    m[46] = 3;
    m[47] = 8;
    memcpy(&m[48], Pad("MSG_SERVER", 20).data(), 20);
    memcpy(&m[88], Pad(c.service, 20).data(), 20);
    memcpy(&m[228], "abc", 3);
    int n = 0;
    // 231 bytes are the 228-byte header plus 3 of data, and they come out as 110 plus 3.
    MsIConvertHeaderIn(m.data(), static_cast<int>(m.size()), &n, 4, 2);
    ASSERT_EQ(n, 113) << c.service;
    EXPECT_EQ(Str(m, 14, 40), Pad("MSG_SERVER", 40));
    EXPECT_EQ(m[54], 0x40);
    EXPECT_EQ(Str(m, 58, 8), std::string("\1\2\3\4\5\6\7\x08", 8));
    EXPECT_EQ(m[66], 3);
    EXPECT_EQ(m[67], 8);
    EXPECT_EQ(Str(m, 68, 40), Pad("MSG_SERVER", 40));
    EXPECT_EQ(KuvGetBe16(&m[108]), c.port) << c.service;
    EXPECT_EQ(Str(m, 110, 3), "abc");
  }
  // A message shorter than the version-2 header is refused with -1.
  Bytes shortMsg(MS_HDR_V2_LEN - 1, 0);
  int n = 0;
  MsIConvertHeaderIn(shortMsg.data(), static_cast<int>(shortMsg.size()), &n, 4, 2);
  EXPECT_EQ(n, -1);
}

TEST(MsTool, NameCodePage) {
  char out[8];
  memset(out, 'z', sizeof out);
  int n = -1;
  // At most the output size is copied, with no terminator added, so `out[5]` keeps its `'z'`. The
  // count comes back in `n`.
  EXPECT_EQ(MsCpToNet(out, 5, &n, "ABCDEFGH", 8), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(out, 6), "ABCDEz");
  // A character outside 7-bit ASCII makes the call return 1, while `n` still counts the whole
  // input.
  EXPECT_EQ(MsCpToNet(out, 8, &n, "ab\xe4x", 4), 1) << "a character 7-bit ASCII cannot carry";
  EXPECT_EQ(n, 4);
  EXPECT_EQ(MsCpFromNet(out, 8, &n, "xyz", 3), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(out, 3), "xyz");
  // The switch is process-wide. While it is set, both calls convert between the two code pages,
  // and the round trip gives back the input.
  msBufForeignCodePage = 1;
  EXPECT_EQ(MsCpToNet(out, 3, nullptr, "A1 ", 3), 0);
  EXPECT_EQ(std::string(out, 3), "\xC1\xF1\x40");
  EXPECT_EQ(MsCpFromNet(out, 3, nullptr, "\xC1\xF1\x40", 3), 0);
  EXPECT_EQ(std::string(out, 3), "A1 ");
  msBufForeignCodePage = 0;
}

TEST(MsTool, ReceivedChecks) {
  Bytes buf(MS_BUFFER_LN, 0);
  int n = 0;
  // Wake-up messages pass untouched whatever they hold.
  memcpy(buf.data(), "\x01\x02\x03\x04\x05", 5);
  // A 5-byte wake-up is passed through with its length, whatever its bytes.
  EXPECT_EQ(MsICheckReceived(buf.data(), 5, MS_BUFFER_LN, 4, &n), 0);
  EXPECT_EQ(n, 5);
  memcpy(buf.data(), "**MESSAGE!*", 12);
  // A wrong eye-catcher means the peer is not taken for a message server.
  EXPECT_EQ(MsICheckReceived(buf.data(), 110, MS_BUFFER_LN, 4, &n), MSEWRONGSERVER);
  // The eye-catcher in EBCDIC.
  const unsigned char ebcdic[12] = {0x5C, 0x5C, 0xD4, 0xC5, 0xE2, 0xE2, 0xC1, 0xC7, 0xC5, 0x5C, 0x5C, 0x00};
  memcpy(buf.data(), ebcdic, 12);
  buf[12] = 4;
  // The EBCDIC eye-catcher is accepted, and the version-4 length stays 110.
  EXPECT_EQ(MsICheckReceived(buf.data(), 110, MS_BUFFER_LN, 4, &n), 0);
  EXPECT_EQ(n, 110);
  memcpy(buf.data(), "**MESSAGE**", 12);
  buf[12] = 3;
  // 60 bytes are fewer than the 70-byte version-3 header.
  EXPECT_EQ(MsICheckReceived(buf.data(), 60, MS_BUFFER_LN, 4, &n), MSEHEADERINCOMPLETE);
  // A version-3 message that would outgrow its buffer is refused.
  EXPECT_EQ(MsICheckReceived(buf.data(), 1000, 1030, 4, &n), MSEHEADERINCOMPLETE);
  EXPECT_EQ(MsICheckReceived(buf.data(), 1000, 1040, 4, &n), 0);
  EXPECT_EQ(n, 1040);
}

// Headers in EBCDIC: converted only while the switch is set; the test of
// the eye-catcher decides either way.
TEST(MsTool, EbcdicHeaders) {
  Bytes m = V4("to", "from", 0);
  memcpy(&m[58], "KEY12345", 8);
  msBufForeignCodePage = 1;
  // Converting to the net changes the text fields, eye-catcher and names included, but leaves the
  // version byte.
  MsBufConvertToNet(reinterpret_cast<char *>(m.data()));
  EXPECT_EQ(m[0], 0x5C);
  EXPECT_EQ(m[14], 0xA3) << "t";
  EXPECT_EQ(m[12], 4) << "numbers stay";
  // The return value is 1 when the header was converted back, and 0 when it was already in ASCII.
  EXPECT_EQ(MsBufConvertFromNet(reinterpret_cast<char *>(m.data())), 1);
  EXPECT_EQ(Str(m, 0, 12), std::string("**MESSAGE**", 12));
  EXPECT_EQ(Str(m, 14, 40), Pad("to", 40));
  EXPECT_EQ(Str(m, 68, 40), Pad("from", 40));
  EXPECT_EQ(Str(m, 58, 8), "KEY12345");
  EXPECT_EQ(MsBufConvertFromNet(reinterpret_cast<char *>(m.data())), 0) << "already ASCII";
  // The switch is cleared before the second part and is never left set for later tests.
  msBufForeignCodePage = 0;
  Bytes e = V4("to", "from", 0);
  const unsigned char eye[12] = {0x5C, 0x5C, 0xD4, 0xC5, 0xE2, 0xE2, 0xC1, 0xC7, 0xC5, 0x5C, 0x5C, 0};
  memcpy(e.data(), eye, 12);
  // Without the switch, the EBCDIC eye-catcher is still recognised (the call returns 1), but no
  // byte is converted.
  EXPECT_EQ(MsBufConvertFromNet(reinterpret_cast<char *>(e.data())), 1);
  EXPECT_EQ(e[0], 0x5C) << "nothing converted without the switch";
}

} // namespace
