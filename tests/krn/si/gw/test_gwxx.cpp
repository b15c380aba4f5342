// Gateway wire format: header versions and their conversions, trailer
// lengths and widening, the connect request and the check of its answer.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat/kuvcoding.h"
#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/gw/gwxx.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A header of the given version followed by data bytes 0xD0, 0xD1, ...,
// placed behind APPC_HDR_SPARE spare bytes in a buffer with room behind.
struct Message {
  // Starts with APPC_HDR_SPARE spare bytes, then the header and the data. Everything else is 0xEE,
  // so any write outside the message shows up.
  Bytes buf;
  // Header length plus data length.
  int total;
  explicit Message(int version, int data_len) : buf(APPC_HDR_SPARE + 400, 0xEE) {
    int hl = GwHdrLen2(version);
    total = hl + data_len;
    // Header bytes are numbered 1, 2, 3, ... so the test can trace which ones survive a
    // conversion. Byte 0 is then overwritten with the version.
    for (int i = 0; i < hl; i++) at()[i] = (unsigned char)(i + 1);
    at()[0] = (unsigned char)version;
    for (int i = 0; i < data_len; i++) at()[hl + i] = (unsigned char)(0xD0 + i);
  }
  // Start of the header, just behind the spare bytes.
  unsigned char *at() { return buf.data() + APPC_HDR_SPARE; }
  APPCHDR6 *hdr() { return reinterpret_cast<APPCHDR6 *>(at()); }
};

TEST(GwHeader, LengthOfEachVersion) {
  // Header length by version: 1 is 76 bytes, 2 and 3 are 100, 4 is 138, 5 is 78 and 6 is 80.
  // Versions 0, 7 and anything out of range give 0, which the conversions treat as invalid.
  const int want[] = {0, 76, 100, 100, 138, 78, 80, 0};
  for (int v = 0; v <= 7; v++) EXPECT_EQ(GwHdrLen2(v), want[v]) << v;
  EXPECT_EQ(GwHdrLen2(255), 0);
  EXPECT_EQ(GwHdrLen2(-1), 0);
  EXPECT_EQ(sizeof(APPCHDR6), 80u);
}

TEST(GwHeader, OutgoingConversionKeepsTheDataInPlace) {
  struct Case {
    int from, to;
  } cases[] = {{6, 1}, {1, 6}, {6, 4}, {4, 5}, {6, 2}};
  for (const Case &c : cases) {
    Message m(c.from, 10);
    int old_len = GwHdrLen2(c.from), new_len = GwHdrLen2(c.to);
    Bytes old_hdr(m.at(), m.at() + old_len);
    Bytes data(m.at() + old_len, m.at() + old_len + 10);
    int total = m.total;
    APPCHDR6 *h = GwOutCheck(m.hdr(), (unsigned char)c.to, &total);
    unsigned char *s = reinterpret_cast<unsigned char *>(h);
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    EXPECT_EQ(s, m.at() + old_len - new_len);
    EXPECT_EQ(total, m.total + new_len - old_len);
    EXPECT_EQ(s[0], c.to);
    int kept = std::min(old_len, new_len);
    // Header bytes after the version are kept up to the shorter of the two lengths; the extra
    // bytes of a longer header are zero.
    EXPECT_TRUE(std::equal(old_hdr.begin() + 1, old_hdr.begin() + kept, s + 1));
    for (int i = kept; i < new_len; i++) EXPECT_EQ(s[i], 0) << i;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s + new_len));
  }
}

TEST(GwHeader, OutgoingInvalidOrEqualVersionsChangeNothing) {
  // Target 6 equals the current version. Targets 255 and 7 have length 0. In all three cases
  // GwOutCheck returns the same pointer and leaves the buffer and total untouched.
  for (int target : {6, 255, 7}) {
    Message m(6, 4);
    Bytes before = m.buf;
    int total = m.total;
    EXPECT_EQ(GwOutCheck(m.hdr(), (unsigned char)target, &total), m.hdr());
    EXPECT_EQ(total, m.total);
    EXPECT_EQ(m.buf, before);
  }
  Message bad(6, 4);
  // A header whose own version is invalid is not converted either.
  bad.at()[0] = 255;
  Bytes before = bad.buf;
  int total = bad.total;
  EXPECT_EQ(GwOutCheck(bad.hdr(), 1, &total), bad.hdr());
  EXPECT_EQ(bad.buf, before);
}

// GwOutCheck2 keeps the header where it is and moves the data behind the new header instead. The
// room argument counts from the header start. For example, 1 to 6 with 12 data bytes turns total
// 88 into 92.
TEST(GwHeader, IncomingConversionMovesTheDataBehindTheNewHeader) {
  struct Case {
    int from, to;
  } cases[] = {{1, 6}, {4, 6}, {6, 1}, {5, 6}};
  for (const Case &c : cases) {
    Message m(c.from, 12);
    int old_len = GwHdrLen2(c.from), new_len = GwHdrLen2(c.to);
    Bytes old_hdr(m.at(), m.at() + old_len);
    Bytes data(m.at() + old_len, m.at() + old_len + 12);
    int total = m.total;
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    ASSERT_EQ(GwOutCheck2(m.hdr(), (unsigned char)c.to, &total, (int)m.buf.size() - APPC_HDR_SPARE), 0);
    EXPECT_EQ(total, m.total + new_len - old_len);
    EXPECT_EQ(m.at()[0], c.to);
    int kept = std::min(old_len, new_len);
    EXPECT_TRUE(std::equal(old_hdr.begin() + 1, old_hdr.begin() + kept, m.at() + 1));
    for (int i = kept; i < new_len; i++) EXPECT_EQ(m.at()[i], 0) << i;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), m.at() + new_len));
  }
}

TEST(GwHeader, IncomingConversionRefusesWhatDoesNotFit) {
  Message m(1, 0);
  Bytes before = m.buf;
  int total = 70;  // shorter than the 76-byte header it claims
  // A refusal returns -1 and leaves total as it was.
  EXPECT_EQ(GwOutCheck2(m.hdr(), 6, &total, 300), -1);
  EXPECT_EQ(total, 70);
  total = m.total;
  EXPECT_EQ(GwOutCheck2(m.hdr(), 6, &total, 79), -1);  // no room for 80 bytes
  EXPECT_EQ(total, m.total);
  EXPECT_EQ(m.buf, before);
}

// A version 6 header that announces a trailer, with params_ln stored big-endian.
APPCHDR6 header(unsigned char type, unsigned char info2, unsigned char info3, unsigned params_ln) {
  APPCHDR6 h;
  memset(&h, 0, sizeof h);
  h.version = 6;
  h.req_type = type;
  h.info2 = info2;
  h.info3 = info3;
  h.info = WITH_GW_KUV_PARAMS_HDR;
  KuvPutBe16(h.params_ln, (uint16_t)params_ln);
  return h;
}

// With params_ln 0, the received trailer length follows from the request type and the flags in
// info2 and info3. For example, INITIALIZE_CONVERSATION with GW_DIST_TRACE and
// GW_EXTENDED_INIT_OPTIONS was sent with 340 bytes, while the current length is 373. A nonzero
// params_ln, like 200 in the last case, is taken as the received length. Without the trailer flag
// in info, both lengths are 0.
TEST(GwTrailer, ReceivedAndCurrentLengths) {
  struct Case {
    APPCHDR6 h;
    int received, current;
  } cases[] = {
      {header(INITIALIZE_CONVERSATION, 0, GW_DIST_TRACE | GW_EXTENDED_INIT_OPTIONS, 0), 340, 373},
      {header(INITIALIZE_CONVERSATION, 0, GW_EXTENDED_INIT_OPTIONS, 0), 295, 373},
      {header(KUV_INIT, WITH_LONG_HOSTADDR, 0, 0), 124, 373},
      {header(KUV_INIT, WITH_LONG_HOSTADDR | WITH_LONG_LU_NAME, 0, 0), 268, 373},
      {header(INITIALIZE_CONVERSATION, 0, 0, 0), 268, 373},
      {header(SET_TP_NAME, 0, 0, 0), 64, 64},
      {header(SET_PARTNER_LU_NAME, 0, 0, 0), 144, 144},
      {header(KUV_SEND, 0, 0, 0), 8, 8},
      {header(AKUV_SEND, 0, 0, 0), 8, 8},
      {header(RECEIVE, 0, 0, 0), 373, 373},
      {header(INITIALIZE_CONVERSATION, 0, GW_DIST_TRACE, 200), 200, 373},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.h.req_type);
    EXPECT_EQ(Get_Received_kuv_params_ln(&c.h), c.received);
    EXPECT_EQ(GwGetKuvParamsLength(&c.h), c.received);
    EXPECT_EQ(Get_Kuvparam_length(&c.h), c.current);
    c.h.info = 0;
    EXPECT_EQ(GwGetKuvParamsLength(&c.h), 0);
    EXPECT_EQ(Get_Kuvparam_length(&c.h), 0);
  }
}

TEST(GwTrailer, OlderTrailerIsWidenedWithZerosInFront) {
  // Room for an 80-byte header, 20 data bytes, a 373-byte trailer and 16 guard bytes.
  Bytes buf(80 + 20 + 373 + 16, 0xEE);
  APPCHDR6 h = header(INITIALIZE_CONVERSATION, 0, GW_EXTENDED_INIT_OPTIONS, 0);
  memcpy(buf.data(), &h, 80);
  for (int i = 0; i < 20; i++) buf[80 + i] = 0x11;  // bytes ahead of the trailer stay
  for (int i = 0; i < 295; i++) buf[100 + i] = (unsigned char)(i % 251 + 1);
  int total = 80 + 20 + 295, params_ln = -1;
  // The 295-byte trailer is widened to 373 by inserting 78 zero bytes in front of it. Total grows
  // by 78 and params_ln reads 373.
  ASSERT_EQ(GwCheckReceivedKuvParams(reinterpret_cast<APPCHDR6 *>(buf.data()), &total, &params_ln,
                                     (int)buf.size()),
            0);
  EXPECT_EQ(total, 80 + 20 + 373);
  EXPECT_EQ(params_ln, 373);
  // Header bytes 26-27 now carry the new trailer length, big-endian.
  EXPECT_EQ(buf[26] << 8 | buf[27], 373);
  for (int i = 0; i < 20; i++) EXPECT_EQ(buf[80 + i], 0x11);
  for (int i = 0; i < 78; i++) EXPECT_EQ(buf[100 + i], 0) << i;
  for (int i = 0; i < 295; i++) EXPECT_EQ(buf[178 + i], (unsigned char)(i % 251 + 1)) << i;
  // The first byte behind the widened message is still the guard value.
  EXPECT_EQ(buf[80 + 20 + 373], 0xEE);
}

TEST(GwTrailer, WideningLeavesShortOrTrailerlessMessagesAlone) {
  Bytes buf(600, 0);
  APPCHDR6 h = header(INITIALIZE_CONVERSATION, 0, GW_EXTENDED_INIT_OPTIONS, 0);
  memcpy(buf.data(), &h, 80);
  APPCHDR6 *p = reinterpret_cast<APPCHDR6 *>(buf.data());
  int total = 80, params_ln = -1;
  // A bare header has no trailer: success, with params_ln 0.
  EXPECT_EQ(GwCheckReceivedKuvParams(p, &total, &params_ln, 600), 0);
  EXPECT_EQ(total, 80);
  EXPECT_EQ(params_ln, 0);
  // A trailer longer than what follows the header is a broken message.
  total = 80 + 200;
  // Only 200 bytes follow the header, fewer than the 295 this header implies.
  EXPECT_EQ(GwCheckReceivedKuvParams(p, &total, &params_ln, 600), -1);
  EXPECT_EQ(total, 280);
  // No room to widen: refused, nothing changed.
  total = 80 + 295;
  Bytes before = buf;
  // Widening would need 80+373 = 453 bytes, but there is room for only 380.
  EXPECT_EQ(GwCheckReceivedKuvParams(p, &total, &params_ln, 80 + 300), -1);
  EXPECT_EQ(buf, before);
  // A current-length trailer is taken as it is.
  h = header(SET_TP_NAME, 0, 0, 0);
  memcpy(buf.data(), &h, 80);
  total = 80 + 64;
  // For SET_TP_NAME the received and current lengths are both 64, so total stays 144.
  EXPECT_EQ(GwCheckReceivedKuvParams(p, &total, &params_ln, 600), 0);
  EXPECT_EQ(total, 144);
  EXPECT_EQ(params_ln, 64);
}

// Copies 16 raw address bytes. IPv4 addresses are given in their ::ffff-mapped form.
NI_NODEADDR addr(const char *bytes16) {
  NI_NODEADDR a;
  memcpy(a.addr, bytes16, 16);
  return a;
}

TEST(GwConnect, RequestOfVersion2FromAnIPv4Address) {
  NI_NODEADDR a = addr("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x01\x02\x03");
  unsigned char buf[APPC_CONN_LN_V3];
  memset(buf, 0x55, sizeof buf);
  // A version 2 request is 64 bytes and the call returns that length. The IPv4 part of the address
  // lands in bytes 2-5, and the host is cut to 8 bytes. The 0x55 guard at byte 64 proves nothing
  // was written past the request.
  ASSERT_EQ(GwIGenConnBuffer(NORMAL_CLIENT, 2, "myhostname", &a, "java", "CALLER08", -1, nullptr, buf), 64);
  unsigned char want[64] = {2, 3, 10, 1, 2, 3};
  memcpy(want + 10, "java      1100", 14);
  want[29] = 6;
  memcpy(want + 30, "myhostnajava    CALLER08", 24);
  want[54] = 6;
  want[55] = 0xCB;
  want[56] = want[57] = 0xFF;
  EXPECT_EQ(Bytes(buf, buf + 64), Bytes(want, want + 64));
  EXPECT_EQ(buf[64], 0x55);
}

TEST(GwConnect, RequestOfVersion3CarriesTheNodeAddress) {
  NI_NODEADDR a = addr("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01");
  unsigned char buf[APPC_CONN_LN_V3];
  // A version 3 request returns 0. It leaves bytes 2-5 zero, carries all 16 address bytes at 58-73
  // and zeroes bytes 74-135.
  ASSERT_EQ(GwGenConnBuffer(CHECK_GATEWAY, 3, "h", &a, "prog", "8400", buf), 0);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[1], CHECK_GATEWAY);
  EXPECT_EQ(Bytes(buf + 2, buf + 6), Bytes(4, 0));
  EXPECT_EQ(std::string((char *)buf + 10, 14), "prog      8400");
  EXPECT_EQ(std::string((char *)buf + 30, 24), "h       prog            ");
  EXPECT_EQ(Bytes(buf + 58, buf + 74), Bytes(a.addr, a.addr + 16));
  EXPECT_EQ(Bytes(buf + 74, buf + 136), Bytes(62, 0));
  // Non-ASCII local text does not leave the 7-bit range.
  GwGenConnBuffer(NORMAL_CLIENT, 3, "h\xC3\xA9", &a, nullptr, nullptr, buf);
  EXPECT_EQ(std::string((char *)buf + 30, 8), "h??     ");
  EXPECT_EQ(std::string((char *)buf + 10, 10), std::string(10, ' '));
}

// A connect answer of request size: 64 bytes for version 2, 136 otherwise. It carries the header
// version at byte 54, the accept flags at 55, the second accept byte at 29 and the code page text
// at 20-23.
Bytes answer(int version, unsigned char accept, unsigned char accept2, unsigned char hdr_version) {
  Bytes a(version == 2 ? 64 : 136, 0);
  a[54] = hdr_version;
  a[55] = accept;
  a[29] = accept2;
  memcpy(a.data() + 20, "4103", 4);
  return a;
}

TEST(GwConnect, AnswerOutputs) {
  struct Case {
    int version;
    unsigned char accept, echo_byte;
    int echo, zpc;
    const char *code_page;
  } cases[] = {
      {2, 0xFF, 1, 1, 1, "4103"},
      {3, GW_ACCEPT_EINFO, 0, 0, 0, "\0\0\0\0"},
      {3, GW_ACCEPT_CODE_PAGE | GW_ACCEPT_ZPC, 7, 1, 1, "4103"},
  };
  for (const Case &c : cases) {
    Bytes a = answer(c.version, c.accept, 0x07, 4);
    a[c.version == 2 ? 62 : 134] = c.echo_byte;
    unsigned char hv = 0, acc = 0, acc2 = 0;
    int echo = -1, zpc = 0;
    char cp[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(GwIConnCheckAnsw(a.data(), (int)a.size(), c.version, &hv, &acc, &acc2, &echo, &zpc, cp), 0);
    EXPECT_EQ(hv, 4);
    EXPECT_EQ(acc, c.accept);
    EXPECT_EQ(acc2, 0x07);
    EXPECT_EQ(echo, c.echo);
    EXPECT_EQ(zpc, c.zpc);
    EXPECT_EQ(memcmp(cp, c.code_page, 4), 0);
    // Every output pointer may be null.
    EXPECT_EQ(GwIConnCheckAnsw(a.data(), (int)a.size(), c.version, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr),
              0);
  }
}

TEST(GwConnect, ShortAnswerIsInvalidLength) {
  Bytes a(136, 0);
  // Any length below the request size of the version gives INVALID_LEN, including a null answer of
  // length 0.
  EXPECT_EQ(GwIConnCheckAnsw(a.data(), 100, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), INVALID_LEN);
  EXPECT_EQ(GwIConnCheckAnsw(a.data(), 63, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), INVALID_LEN);
  EXPECT_EQ(GwIConnCheckAnsw(nullptr, 0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), INVALID_LEN);
}

// The thread's error information in network form.
Bytes own_info() {
  Bytes out(2000);
  unsigned int len = 0;
  EXPECT_EQ(ErrCpIntToNet((char *)out.data(), &len, (int)out.size()), 0);
  out.resize(len);
  return out;
}

TEST(GwConnect, RefusalCarriesTheGatewaysErrorInformation) {
  ErrSet("GATEWAY", 3, "gwr3", 77, "partner not reached", 665, "service %s", "kuvgw42");
  Bytes gw_info = own_info();
  ASSERT_GT(gw_info.size(), 0u);
  ASSERT_LE(gw_info.size(), 500u);
  ErrClear();
  // The thread's own record is set so the next check can show that it gets replaced.
  ErrSet("MINE", 1, "mine", 1, "own error", 1, "");
  Bytes mine = own_info();

  Bytes a = answer(3, 0, 0, 6);
  // The refusal code sits big-endian at bytes 130-133: 0x0299 is 665. The error information
  // follows the 136-byte answer, and echo is not written on a refusal.
  a[130] = 0, a[131] = 0, a[132] = 0x02, a[133] = 0x99;  // 665
  Bytes with_info = a;
  with_info.insert(with_info.end(), gw_info.begin(), gw_info.end());
  int echo = -1;
  EXPECT_EQ(GwIConnCheckAnsw(with_info.data(), (int)with_info.size(), 3, nullptr, nullptr, nullptr, &echo, nullptr,
                             nullptr),
            665);
  EXPECT_EQ(echo, -1);
  EXPECT_EQ(own_info(), gw_info);

  // Over 500 bytes of error information leave the thread's own record.
  ErrClear();
  ErrSet("MINE", 1, "mine", 1, "own error", 1, "");
  mine = own_info();
  Bytes too_long = a;
  // 501 bytes behind the answer exceed the limit, so the thread keeps its own record although the
  // code is still returned.
  too_long.resize(136 + 501, 'x');
  memcpy(too_long.data() + 136, gw_info.data(), gw_info.size());
  EXPECT_EQ(GwIConnCheckAnsw(too_long.data(), (int)too_long.size(), 3, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            665);
  EXPECT_EQ(own_info(), mine);

  // A bare refusal: the code alone.
  EXPECT_EQ(GwIConnCheckAnsw(a.data(), 136, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 665);
}

// Without KUVSYSTEM the name is "kuvgw00", which needs 8 bytes with its terminator, so 7 fails. A
// null buffer fails too. With "42X", only the first two characters appear in the name.
TEST(GwService, DefaultNameAndBufferSize) {
  KUV_UC buf[16];
  unsetenv("KUVSYSTEM");
  ASSERT_EQ(GwGetService(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "kuvgw00");
  EXPECT_EQ(GwGetService(buf, 8), 0);
  EXPECT_EQ(GwGetService(buf, 7), GW_SERVICE_UNKNOWN);
  EXPECT_EQ(GwGetService(nullptr, 16), GW_SERVICE_UNKNOWN);
  setenv("KUVSYSTEM", "42X", 1);
  ASSERT_EQ(GwGetService(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "kuvgw42");
  unsetenv("KUVSYSTEM");
}

// KUV_CMPRCONVID prints the first 8 bytes, turns bytes outside printable ASCII into '?' and gives
// "" for a null id. With a null output buffer it returns a buffer of its own.
TEST(GwConvId, PrintedAsText) {
  char mine[9];
  EXPECT_STREQ(KUV_CMPRCONVID("12345678xyz", mine), "12345678");
  const char *own = KUV_CMPRCONVID("ab\x01\xff" "cdef", nullptr);
  EXPECT_STREQ(own, "ab??cdef");
  EXPECT_STREQ(KUV_CMPRCONVID(nullptr, mine), "");
}

}  // namespace
