// Record converters: every layout kind in both directions, bytes a layout
// does not name left alone, the special records (storage with favourites,
// EM administration, buffered-table parameters, session requests).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "krn/ad/adxx.h"
#include "krn/ad/adxxcvt.h"
#include "krn/rscp/rscpsce8.h"
#include "tests/krn/ad/adtest.h"

namespace {

// Converts to the wire form into a record prefilled with marker bytes.
std::string ToExt(const AD_REC &in, char marker = '#') {
  AD_REC_EXT out;
  memset(&out, marker, sizeof out);
  AdCvtRecToExt(&in, &out);
  return std::string(reinterpret_cast<char *>(out.data), AD_DATA_LEN);
}

std::string ToInt(const std::string &data, int opcode, char marker = '#') {
  AD_REC_EXT in;
  AdInitRecExt(&in);
  in.opcode = static_cast<unsigned char>(opcode);
  memcpy(in.data, data.data(), data.size());
  AD_REC out;
  memset(&out, marker, sizeof out);
  AdCvtRecToInt(&in, &out);
  return std::string(reinterpret_cast<char *>(out.data), AD_DATA_LEN);
}

AD_REC Internal(int opcode, const std::string &data) {
  AD_REC r;
  memset(&r, 0, sizeof r);
  r.opcode = static_cast<unsigned char>(opcode);
  memcpy(r.data, data.data(), data.size());
  return r;
}

std::string Pattern() {
  std::string s(100, '\0');
  for (int i = 0; i < 100; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>('A' + i % 26);
  return s;
}

// Plain layouts copy their named ranges and nothing else, both ways.
TEST(AdCvt, LayoutsCopyOnlyTheirFields) {
  struct Case {
    int opcode;
    int named_end; // bytes 0..named_end-1 are named, the rest is not
  } cases[] = {{0, 34},  {2, 86},  {3, 59},  {4, 89},  {5, 18},  {6, 68},  {7, 27},  {8, 42},  {9, 32},
               {13, 37}, {16, 21}, {17, 43}, {18, 22}, {22, 88}, {23, 98}, {27, 8},  {31, 6},  {41, 98},
               {43, 71}, {46, 98}, {48, 15}, {61, 15}, {62, 12}, {67, 98}, {68, 67}, {69, 52}, {72, 85},
               {73, 5},  {74, 8},  {76, 39}, {82, 33}, {84, 8},  {87, 92}, {1, 100}, {79, 100}, {60, 100},
               {28, 100}, {29, 100}, {14, 100}, {53, 100}, {92, 100}};
  const std::string p = Pattern();
  for (const Case &c : cases) {
    const std::string ext = ToExt(Internal(c.opcode, p));
    EXPECT_EQ(ext.substr(0, static_cast<size_t>(c.named_end)), p.substr(0, static_cast<size_t>(c.named_end)))
        << c.opcode;
    EXPECT_EQ(ext.substr(static_cast<size_t>(c.named_end)), std::string(100 - c.named_end, '#')) << c.opcode;
    const std::string in = ToInt(p, c.opcode);
    EXPECT_EQ(in.substr(0, static_cast<size_t>(c.named_end)), p.substr(0, static_cast<size_t>(c.named_end)))
        << c.opcode;
    EXPECT_EQ(in.substr(static_cast<size_t>(c.named_end)), std::string(100 - c.named_end, '#')) << c.opcode;
  }
  // Opcodes without a converter travel unchanged.
  for (int op : {10, 20, 24, 70, 80, 81})
    EXPECT_EQ(ToExt(Internal(op, p)), p) << op;
}

TEST(AdCvt, Numbers) {
  // AD_SESSION_REQUEST: a byte, a 32-bit number (internal at 4), a text (internal at 8).
  AD_REC r = Internal(AD_SESSION_REQUEST, "");
  r.data[0] = 9;
  const uint32_t v = 0x01020304;
  memcpy(r.data + 4, &v, 4);
  memcpy(r.data + 8, "session text", 12);
  std::string ext = ToExt(r);
  EXPECT_EQ(ext.substr(0, 5), std::string("\x09\x01\x02\x03\x04", 5));
  EXPECT_EQ(ext.substr(5, 12), "session text");
  const std::string back = ToInt(ext, AD_SESSION_REQUEST);
  EXPECT_EQ(memcmp(back.data() + 4, &v, 4), 0);
  EXPECT_EQ(back.substr(8, 12), "session text");
  EXPECT_EQ(back[0], 9);
  // AD_DP_CALL_DELAYED: one number at 0.
  AD_REC d = Internal(AD_DP_CALL_DELAYED, "");
  const int32_t n = -2;
  memcpy(d.data, &n, 4);
  EXPECT_EQ(ToExt(d).substr(0, 5), std::string("\xff\xff\xff\xfe#", 5));
  const int32_t k = 256;
  EXPECT_EQ(ToInt(std::string("\x00\x00\x01\x00", 4), AD_DP_CALL_DELAYED).substr(0, 4),
            std::string(reinterpret_cast<const char *>(&k), 4));
}

TEST(AdCvt, ResetBufferedTables) {
  // 77: reserved bytes go out as zero bytes and come in as they are.
  std::string ext = ToExt(Internal(AD_RESET_BUFFERED_TABLE, "Xabc" + std::string(30, 'T')));
  EXPECT_EQ(ext.substr(0, 34), "X" + std::string(3, '\0') + std::string(30, 'T'));
  EXPECT_EQ(ToInt("Xabc" + std::string(30, 'T'), AD_RESET_BUFFERED_TABLE).substr(0, 4), "Xabc");

  // 91: three 16-bit fields, the last the text length.
  auto wire = [](uint16_t a, uint16_t b, uint16_t len, const std::string &text) {
    std::string s = "abcd";
    for (uint16_t x : {a, b, len}) {
      s += static_cast<char>(x >> 8);
      s += static_cast<char>(x & 0xff);
    }
    return s + text;
  };
  std::string in = ToInt(wire(1, 2, 300, std::string(90, 'z')), AD_RESET_BUF_TAB_PARAM);
  uint16_t f[3];
  memcpy(f, in.data() + 4, 6);
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[1], 2);
  EXPECT_EQ(f[2], 90);
  EXPECT_EQ(in.substr(10, 90), std::string(90, 'z'));
  in = ToInt(wire(0, 0, 3, "xyzq"), AD_RESET_BUF_TAB_PARAM);
  EXPECT_EQ(in.substr(10, 4), "xyz#");

  AD_REC r = Internal(AD_RESET_BUF_TAB_PARAM, "abcd");
  uint16_t g[3] = {7, 8, 5};
  memcpy(r.data + 4, g, 6);
  memcpy(r.data + 10, "TABLE", 5);
  EXPECT_EQ(ToExt(r).substr(0, 16), wire(7, 8, 5, "TABLE#"));
  g[2] = 91;
  memcpy(r.data + 4, g, 6);
  ext = ToExt(r);
  EXPECT_EQ(ext.substr(8, 2), std::string("\x00\x5b", 2));
  EXPECT_EQ(ext.substr(10, 90), std::string(90, '\0'));
  AD_REC blank;
  AdInitRec(&blank);
  blank.opcode = AD_RESET_BUF_TAB_PARAM;
  EXPECT_EQ(ToExt(blank), std::string(100, '#'));
}

TEST(AdCvt, EmAdministration) {
  // Sub-opcode 2: non-printable key bytes go out as "0"; internal 56..59
  // blanks on the way in, the tail shifts by four.
  std::string d = "  2" + std::string("abcd") + std::string("K\x01Y\x7f") + std::string(12, 'k') +
                  std::string(16, 'i') + std::string(11, 'b') + "123456" + "wxyz" + std::string(36, 't');
  AD_REC r = Internal(AD_EM, d);
  std::string ext = ToExt(r);
  EXPECT_EQ(ext.substr(0, 3), "  2");
  EXPECT_EQ(ext.substr(7, 16), "K0Y0" + std::string(12, 'k'));
  EXPECT_EQ(ext.substr(23, 16), std::string(16, 'i'));
  EXPECT_EQ(ext.substr(50, 6), "123456");
  EXPECT_EQ(ext.substr(56, 36), std::string(36, 't'));
  EXPECT_EQ(ext.substr(92), std::string(8, '#'));
  // The caller's record keeps its key.
  EXPECT_EQ(r.data[8], 1);
  std::string in = ToInt(ext, AD_ES);
  EXPECT_EQ(in.substr(0, 56), ext.substr(0, 56));
  EXPECT_EQ(in.substr(56, 4), "    ");
  EXPECT_EQ(in.substr(60, 36), std::string(36, 't'));
  // Sub-opcode 1: 56 bytes; an unknown one: nothing written.
  ext = ToExt(Internal(AD_EM, "001" + std::string(97, 'u')));
  EXPECT_EQ(ext.substr(0, 59), "  1" + std::string(56, 'u'));
  EXPECT_EQ(ext.substr(59), std::string(41, '#'));
  EXPECT_EQ(ToExt(Internal(AD_EM, "  7" + std::string(97, 'u'))), std::string(100, '#'));
  EXPECT_EQ(ToInt("abc", AD_EM), std::string(100, '#'));
}

std::string StrgRecord(int type, const std::string &name, const std::string &value) {
  std::string s;
  s += static_cast<char>(type);
  s += static_cast<char>(20);
  s += '\0';
  s += static_cast<char>(40);
  s += (name + std::string(20, ' ')).substr(0, 20);
  return s + value;
}

std::string Favourite(int version) {
  std::string v = "LG_EYECAT";
  v += static_cast<char>(version);
  for (int i = 34; i < 64; ++i)
    v += static_cast<char>(i);
  v.replace(44 - 24, 4, "753 ");
  return v + std::string(36, 'x');
}

TEST(AdCvt, StorageRecords) {
  // Values that are not favourites: the 76 bytes whatever the type.
  for (int type : {10, 11, 15, 22, 33, 90, 77}) {
    const std::string d = StrgRecord(type, "NAME", std::string(76, 'v'));
    EXPECT_EQ(ToExt(Internal(AD_RZL_STRG, d)), d) << type;
    EXPECT_EQ(ToInt(d, AD_RZL_STRG), d) << type;
  }
  // Favourites of versions 1..4: bytes 0..63 there and back, 64..99 untouched.
  for (int version = 1; version <= 4; ++version) {
    const std::string d = StrgRecord(32, "PUBLIC", Favourite(version));
    const std::string ext = ToExt(Internal(AD_RZL_STRG, d));
    EXPECT_EQ(ext.substr(0, 64), d.substr(0, 64)) << version;
    EXPECT_EQ(ext.substr(64), std::string(36, '#')) << version;
    EXPECT_EQ(ToInt(ext, AD_RZL_STRG).substr(0, 64), d.substr(0, 64)) << version;
  }
  // An unknown version: header, name and version byte, nothing more.
  const std::string d7 = StrgRecord(22, "PUBLIC", Favourite(7));
  const std::string ext = ToExt(Internal(AD_RZL_STRG, d7));
  EXPECT_EQ(ext.substr(0, 24), d7.substr(0, 24));
  EXPECT_EQ(ext[33], 7);
  EXPECT_EQ(ext.substr(24, 9), std::string(9, '#'));
  EXPECT_EQ(ext.substr(34), std::string(66, '#'));
}

// For an EBCDIC partner the favourite's name, eye-catcher and release go out
// in EBCDIC, its numbers and address unchanged.
unsigned char fav_reply[100];
int FavHandler(const unsigned char *, unsigned char *rp, unsigned char *status) {
  memcpy(rp, fav_reply, 100);
  *status = AD_STAT_LAST;
  return 0;
}

TEST(AdCvt, FavouriteForEbcdicPartner) {
  const std::string d = StrgRecord(22, "PUBLIC", Favourite(4));
  memcpy(fav_reply, d.data(), 100);
  ASSERT_EQ(AdDefOpcode(AD_RZL_STRG, FavHandler), 0);
  std::string in = adtest::Block(1, adtest::ExtRec(AD_RZL_STRG));
  A7nToE8nInPlace(&in[0], 12);
  A7nToE8nInPlace(&in[14], 22);
  unsigned char *rp = nullptr;
  int rl = 0;
  ASSERT_EQ(AdExecBlkConv(reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()), &rp, &rl, 1),
            0);
  const unsigned char *out = rp + AD_HDR_LEN + 4;
  std::string name(reinterpret_cast<const char *>(out) + 4, 20), eye(reinterpret_cast<const char *>(out) + 24, 9),
      rel(reinterpret_cast<const char *>(out) + 44, 4);
  E8nToA7nInPlace(&name[0], 20);
  E8nToA7nInPlace(&eye[0], 9);
  E8nToA7nInPlace(&rel[0], 4);
  EXPECT_EQ(name, d.substr(4, 20));
  EXPECT_EQ(eye, "LG_EYECAT");
  EXPECT_EQ(rel, "753 ");
  EXPECT_NE(std::string(reinterpret_cast<const char *>(out) + 24, 9), "LG_EYECAT");
  EXPECT_EQ(memcmp(out + 33, d.data() + 33, 11), 0);
  EXPECT_EQ(memcmp(out + 48, d.data() + 48, 16), 0);
  EXPECT_EQ(ad_client_is_ex, 0);
  // The same reply for a partner of this code page is unchanged.
  in = adtest::Block(1, adtest::ExtRec(AD_RZL_STRG));
  ASSERT_EQ(AdExecBlk(reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()), &rp, &rl), 0);
  EXPECT_EQ(memcmp(rp + AD_HDR_LEN + 4, d.data(), 64), 0);
  AdClearOpcodes();
}

} // namespace
