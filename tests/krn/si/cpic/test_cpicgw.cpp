// The message exchange of a conversation against a plain-socket gateway:
// requests byte for byte, answers split, stalled, interleaved with pings,
// of another header version, with the partner's error information; the
// drain at the end; dumps and raw traces that never show a password.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrcdmp.h"
#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/gw/gwxx.h"
#include "tests/base/dptrc/trace_fixture.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "tests/peers/rawframe.h"
#include "tests/support/bytes.h"

namespace {

using kuvtest::Be32;

// An 80-byte answer header of version 6.
std::string Answer(unsigned char type, uint32_t cpic_rc, uint32_t gw_rc, unsigned char info = 0,
                   unsigned char version = 6) {
  std::string h(80, '\0');
  h[0] = (char)version;
  h[1] = (char)type;
  h[30] = (char)info;
  h.replace(32, 4, Be32(cpic_rc));
  h.replace(36, 4, Be32(gw_rc));
  h.replace(40, 8, "GWID0001");
  return h;
}

// The bytes of every dump in a trace, one entry per dump, rebuilt from the
// hex columns.
std::vector<std::string> Dumps(const std::string &trace) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("Address   Offset") != std::string::npos) {
      out.emplace_back();
      continue;
    }
    size_t bar = line.find('|');
    size_t a = line.find("0x");
    if (out.empty() || bar == std::string::npos || a == std::string::npos || a > bar) continue;
    size_t p = line.find("  ", a);        // after the address
    p = line.find("  ", p + 2);           // after the offset
    for (size_t i = p + 2; i + 1 < bar; i++) {
      if (line[i] == ' ') continue;
      out.back() += (char)std::stoi(line.substr(i, 2), nullptr, 16);
      i++;
    }
  }
  return out;
}

class CpicGw : public CpicTraceFixture {
 protected:
  void SetUp() override {
    CpicTraceFixture::SetUp();
    if (HasFatalFailure()) return;
    Open();
  }
  // A conversation in a slot of its own, connected to peer_.
  void Open() {
    int slot = -1;
    ASSERT_EQ(STIGetNewConv("test", &slot), CM_OK);
    c_ = &conv_proto[slot];
    memcpy(c_->conv_id, "LOCAL001", CONV_ID_LEN);
    memcpy(c_->gw_conv_id, "GWID0001", CONV_ID_LEN);
    c_->gw_hdr_version = 6;
    c_->hdr_len = 80;
    c_->trace_file = tf_;
    c_->trace_level = 2;
    NI_HDL h = -1;
    ASSERT_EQ(NiHandle("127.0.0.1", std::to_string(listener_.port()).c_str(), 5000, &h), 0);
    peer_ = std::make_unique<rawframe::Peer>(listener_.Accept());
    ASSERT_TRUE(peer_->ok());
    c_->read_hdl = c_->write_hdl = h;
  }
  void TearDown() override {
    CTrcSetPayload(0);
    CpicTraceFixture::TearDown();
  }
  int Receive(int timeout, int max_data = 1000, int *pings = nullptr) {
    length_ = -1;
    rc_ = -1;
    return STIAsRcvFromGw(c_, area_, area_ + 80, max_data, &length_, timeout, pings, &rc_);
  }
  static std::string ErrCode() { return ErrGetFld(ERR_FLD_RC); }

  rawframe::Listener listener_;
  std::unique_ptr<rawframe::Peer> peer_;
  CONV_PROTO *c_ = nullptr;
  unsigned char area_[2000] = {};
  int length_ = -1, rc_ = -1;
};

TEST_F(CpicGw, BareRequestByteForByte) {
  c_->protocol = 2;
  c_->conn_idx = 0x0102;
  c_->dt_counter = 0x01020304;
  ASSERT_EQ(STISendToGw(KUV_SYNC, c_), CM_OK);
  std::string m;
  ASSERT_TRUE(peer_->RecvFrame(&m));
  ASSERT_EQ(m.size(), 80u);
  std::string want(80, '\0');
  want[0] = 6;
  want[1] = (char)KUV_SYNC;
  want[2] = 2;
  want[4] = want[5] = (char)0xFF;
  want[11] = (char)cpic_tl;
  want.replace(22, 4, "\x01\x02\x03\x04");
  want[30] = 0x01;
  want.replace(40, 8, "GWID0001");
  want.replace(48, 4, Be32(80));
  want[76] = want[77] = (char)0xFF;
  want[78] = 0x01;
  want[79] = 0x02;
  EXPECT_EQ(rawframe::Hex(m), rawframe::Hex(want));
  EXPECT_NE(Trace().find("STISendToGw: send request"), std::string::npos);

  // An older gateway gets its own, shorter header.
  c_->gw_hdr_version = 2;
  c_->hdr_len = GwHdrLen2(2);
  ASSERT_EQ(STISendToGw(KUV_SYNC, c_), CM_OK);
  ASSERT_TRUE(peer_->RecvFrame(&m));
  EXPECT_EQ((int)m.size(), GwHdrLen2(2));
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ((unsigned char)m[1], KUV_SYNC);

  // Without a connection nothing is written.
  c_->write_hdl = -1;
  EXPECT_EQ(STISendToGw(KUV_SYNC, c_), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(ErrCode(), "237");
}

TEST_F(CpicGw, StreamingFollowsTheRequests) {
  struct Case {
    unsigned char active, type, vector, after;
  } cases[] = {
      {0, RECEIVE, 0, 1},       {0, ARECEIVE, 0, 1},  {0, KUV_SEND, F_V_RECEIVE, 1}, {0, KUV_SEND, F_V_SEND_DATA, 0},
      {0, SEND_DATA, 0, 0},     {1, SEND_DATA, 0, 0}, {1, ASEND_DATA, 0, 0},         {1, KUV_SEND, F_V_SEND_DATA, 0},
      {1, KUV_SEND, F_V_SEND_DATA | F_V_RECEIVE, 1}, {1, RECEIVE, 0, 1},             {1, KUV_SYNC, 0, 1},
  };
  c_->streaming = 1;
  char *buf = STIGetMsgBuf(c_);
  for (const Case &k : cases) {
    c_->streaming_active = k.active;
    APPCHDR6 *h = reinterpret_cast<APPCHDR6 *>(buf + APPC_HDR_SPARE);
    memset(h, 0, 80);
    h->version = 6;
    h->req_type = k.type;
    h->vector = k.vector;
    ASSERT_EQ(STIAsSendToGw(c_, h, nullptr, 6, 80, 80), CM_OK);
    EXPECT_EQ(c_->streaming_active, k.after) << (int)k.type << " vector " << (int)k.vector << " from " << (int)k.active;
    std::string m;
    ASSERT_TRUE(peer_->RecvFrame(&m));
  }
  // Without streaming the mark never moves.
  c_->streaming = 0;
  c_->streaming_active = 0;
  ASSERT_EQ(STISendToGw(RECEIVE, c_), CM_OK);
  EXPECT_EQ(c_->streaming_active, 0);
}

TEST_F(CpicGw, StalledAnswerCompletedByTheNextCall) {
  std::string answer = Answer(RECEIVE, 0, 0) + std::string(20, 'd');
  std::string framed = rawframe::Frame(answer);
  ASSERT_TRUE(peer_->Send(framed.substr(0, 4 + 40)));
  EXPECT_EQ(Receive(300), -3);
  EXPECT_EQ(c_->partial_read, 40);
  // Time-out 0 polls: still incomplete, nothing lost.
  EXPECT_EQ(Receive(0), -3);
  EXPECT_EQ(c_->partial_read, 40);
  ASSERT_TRUE(peer_->Send(framed.substr(4 + 40)));
  ASSERT_EQ(Receive(5000), 0);
  EXPECT_EQ(length_, 100);
  EXPECT_EQ(c_->partial_read, 0);
  EXPECT_EQ(std::string((char *)area_ + 80, 20), std::string(20, 'd'));
  EXPECT_EQ(peer_->Drain(), "");  // the client wrote nothing meanwhile
  EXPECT_NE(Trace().find("timeout during NiRead (40 bytes received)"), std::string::npos);
}

TEST_F(CpicGw, PingsInTheMiddleOfAReadAreConsumed) {
  // A gateway ping header, an NI check, then the answer.
  ASSERT_TRUE(peer_->SendFrame(Answer(KUV_PING, 0, 0)));
  ASSERT_TRUE(peer_->SendFrame(std::string("NI_PING\0", 8)));
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, 0) + "abc"));
  int pings = -1;
  ASSERT_EQ(Receive(5000, 1000, &pings), 0);
  EXPECT_EQ(pings, 2);
  EXPECT_EQ(length_, 83);
  EXPECT_EQ(std::string((char *)area_ + 80, 3), "abc");
  std::string pong;
  ASSERT_TRUE(peer_->RecvFrame(&pong, 5000));
  EXPECT_EQ(pong, std::string("NI_PONG\0", 8));
  EXPECT_NE(Trace().find("ping received (LOCAL001)"), std::string::npos);

  // In select mode a ping returns at once.
  c_->select_mode = 1;
  ASSERT_TRUE(peer_->SendFrame(Answer(KUV_PING, 0, 0)));
  EXPECT_EQ(Receive(5000, 1000, &pings), -3);
  EXPECT_EQ(pings, 1);
}

TEST_F(CpicGw, PingsNeverExtendTheTimeout) {
  // Pings every 100 ms for up to 6 s; a 1 s wait must end long before.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread pinger([&] {
    for (int i = 0; i < 60 && !stop; i++) {
      if (!peer_->SendFrame(Answer(KUV_PING, 0, 0))) break;
      sent++;
      usleep(100 * 1000);
    }
  });
  int pings = 0;
  int rc = Receive(1000, 1000, &pings);
  stop = true;
  pinger.join();
  EXPECT_EQ(rc, -3);
  EXPECT_GT(pings, 0);
  EXPECT_LT(sent.load(), 60);
}

TEST_F(CpicGw, RefusedAnswers) {
  // Another header version.
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, 0, 0, 5)));
  EXPECT_EQ(Receive(5000), -2);
  EXPECT_EQ(ErrCode(), "246");
  // Less than a header.
  ASSERT_TRUE(peer_->SendFrame(std::string(50, '\x06')));
  EXPECT_EQ(Receive(5000), -1);
  EXPECT_EQ(ErrCode(), "239");
  // The gateway closes the connection.
  peer_->Close();
  EXPECT_EQ(Receive(5000), -1);
  // No connection at all.
  c_->read_hdl = -1;
  EXPECT_EQ(Receive(5000), -1);
  EXPECT_EQ(ErrCode(), "237");
}

TEST_F(CpicGw, ReturnCodesOfTheAnswer) {
  // A code other than 0, 18 and the cancel request names both codes
  // under the gateway's location.
  c_->gw_host = strdup("gwhost");
  c_->gw_serv = strdup("kuvgw07");
  ASSERT_TRUE(peer_->SendFrame(Answer(ALLOCATE, CM_DEALLOCATED_ABEND, 0)));
  ASSERT_EQ(Receive(5000), 0);
  EXPECT_EQ(rc_, CM_DEALLOCATED_ABEND);
  EXPECT_EQ(ErrCode(), "772");
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("CM_DEALLOCATED_ABEND"), std::string::npos);
  EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_LOCATION)), "KUV-Gateway on host gwhost / kuvgw07");
  EXPECT_EQ(std::string(ErrGetMyLocation()), std::string(cpic_location));

  ErrClear();
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, CM_DEALLOCATED_NORMAL, 0)));
  ASSERT_EQ(Receive(5000), 0);
  EXPECT_EQ(rc_, CM_DEALLOCATED_NORMAL);
  EXPECT_FALSE(ErrIsAInfo());

  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, CM_CANCEL_REQUEST, 0)));
  ASSERT_EQ(Receive(5000), 0);
  EXPECT_EQ(c_->cancel_received, 1);
  EXPECT_FALSE(ErrIsAInfo());
}

TEST_F(CpicGw, PartnerErrorInformationBecomesTheThreads) {
  // The partner's information in network form, short and spilling over
  // the caller's buffer; the answer after it still starts at a message.
  CPIC_ERR_SET(C_ALLC, "from the partner", "LUX", "TPX");
  char info[600];
  unsigned n = 0;
  ASSERT_EQ(ErrCpIntToNet(info, &n, sizeof info), 0);
  ErrClear();
  for (int max_data : {1000, 16}) {
    SCOPED_TRACE(max_data);
    ASSERT_TRUE(peer_->SendFrame(Answer(ALLOCATE, 1, C_ALLC, WITH_ERR_INFO) + std::string(info, n)));
    ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, 0)));
    ASSERT_EQ(Receive(5000, max_data), 0);
    EXPECT_EQ(rc_, 1);
    EXPECT_EQ(ErrCode(), "457");
    EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("LUX"), std::string::npos);
    ErrClear();
    ASSERT_EQ(Receive(5000), 0);
    EXPECT_EQ(length_, 80);
    EXPECT_EQ(area_[1], RECEIVE);
  }
}

TEST_F(CpicGw, DrainAtTheEnd) {
  struct Case {
    uint32_t gw_rc;
    int result;
    const char *code;
  } cases[] = {{C_MANUAL_CANCELD, CM_DEALLOCATED_ABEND, "474"}, {GW_SHUTDOWN, CM_DEALLOCATED_NORMAL, "731"},
               {0, 0, nullptr}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.gw_rc);
    CPIC_ERR_SET(C_SEND, "");
    ASSERT_TRUE(peer_->SendFrame(Answer(KUV_PING, 0, 0)));
    ASSERT_TRUE(peer_->SendFrame("some late data"));
    ASSERT_TRUE(peer_->SendFrame(Answer(DEALLOCATE, 0, k.gw_rc)));
    usleep(50 * 1000);  // all of it is there before the 10 ms reads start
    EXPECT_EQ(STIReadPendingData(c_), k.result);
    if (k.code != nullptr)
      EXPECT_EQ(ErrCode(), k.code);
    else
      EXPECT_FALSE(ErrIsAInfo());
  }
  EXPECT_NE(Trace().find("read pending data, 14 bytes"), std::string::npos);
}

// The local end: what the gateway still sends is drained into the result,
// the connection closed, the slot released, and the caller's errno and
// error information survive; also a cancel at the gateway, whose 17 is not
// the drain giving up.
TEST_F(CpicGw, LocalEndDrainsAndCloses) {
  const struct {
    uint32_t gw_rc;
    int result;
  } cases[] = {{GW_SHUTDOWN, CM_DEALLOCATED_NORMAL}, {C_MANUAL_CANCELD, CM_DEALLOCATED_ABEND}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.gw_rc);
    if (c_ == nullptr) {
      Open();
      ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(peer_->SendFrame(Answer(KUV_PING, 0, 0)));
    ASSERT_TRUE(peer_->SendFrame(Answer(DEALLOCATE, 0, k.gw_rc)));
    usleep(50 * 1000);
    const int before = cpic_curr_conv;
    CPIC_ERR_SET(C_SEND, "");
    errno = EINTR;
    EXPECT_EQ(STIDEAL(c_), k.result);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(ErrCode(), std::to_string(C_SEND));
    EXPECT_EQ(cpic_curr_conv, before - 1);
    EXPECT_EQ(c_->in_use, 0);
    EXPECT_EQ(c_->read_hdl, -1);
    EXPECT_EQ(peer_->Recv(1, 5000), "");  // closed, nothing written
    EXPECT_EQ(STISearchConv("LOCAL001", 0, 0), nullptr);
    c_ = nullptr;
  }
}

// Messages whose secrets must never reach a dump: where the secret lies.
struct Secret {
  const char *name;
  std::string message;
  int with_header;
  size_t at;
};

std::vector<Secret> Secrets() {
  std::vector<Secret> out;
  std::string pw = Answer(SET_SECURITY_PASSWORD, 0, 0);
  pw.replace(48, 8, "SECRET12");
  out.push_back({"set password", pw, 1, 48});
  std::string alloc = Answer(KUV_ALLOCATE, 0, 0) + "SECRET12" + std::string(30, 'u');
  out.push_back({"allocate", alloc, 1, 80});
  std::string init = Answer(KUV_INIT, 0, 0);
  init[26] = 0x01;
  init[27] = 0x75;
  init[30] = WITH_GW_KUV_PARAMS_HDR;
  std::string trailer(GW_KUV_PARAMS3_LN, 't');
  trailer.replace(261, 8, "SECRET12");
  out.push_back({"init", init + trailer, 1, 80 + 261});
  std::string logon = "\xC3\xD6\xD5\xD5" + std::string(23, 'l') + "SECRET12" + "tail";
  out.push_back({"logon after a header", Answer(KUV_SEND, 0, 0) + logon, 1, 80 + 27});
  out.push_back({"logon alone", logon, 0, 27});
  return out;
}

TEST_F(CpicGw, DumpsHideSecrets) {
  for (const Secret &s : Secrets()) {
    SCOPED_TRACE(s.name);
    std::string buf = s.message;
    FILE *f = fopen((dir_ + "/dump").c_str(), "w");
    ASSERT_NE(f, nullptr);
    GwPrAppc(f, "title", reinterpret_cast<unsigned char *>(&buf[0]), (int)buf.size(), 0, s.with_header);
    fclose(f);
    EXPECT_EQ(buf, s.message);  // put back
    std::string text = trctest::read_file(dir_ + "/dump");
    std::vector<std::string> d = Dumps(text);
    ASSERT_EQ(d.size(), 1u) << text;
    ASSERT_EQ(d[0].size(), s.message.size()) << text;
    ASSERT_EQ(d[0].size(), s.message.size());
    EXPECT_EQ(d[0].substr(s.at, 8), "XXXXXXXX");
    EXPECT_EQ(d[0].find("SECRET"), std::string::npos);
    std::string rest = d[0];
    rest.replace(s.at, 8, s.message.substr(s.at, 8));
    EXPECT_EQ(rest, s.message);  // nothing else changed
  }
}

TEST_F(CpicGw, RawTraceHidesSecretsAndPayload) {
  // At level 3 with the raw trace on: headers always, user data only with
  // payload tracing on; passwords in neither.
  c_->trace_raw = 1;
  c_->trace_level = 3;
  for (int payload : {0, 1}) {
    CTrcSetPayload(payload);
    for (const Secret &s : Secrets()) {
      if (!s.with_header) continue;
      SCOPED_TRACE(std::string(s.name) + (payload ? " with payload" : ""));
      fflush(tf_);
      ASSERT_EQ(ftruncate(fileno(tf_), 0), 0);
      rewind(tf_);
      char *buf = STIGetMsgBuf(c_);
      memcpy(buf + APPC_HDR_SPARE, s.message.data(), s.message.size());
      ASSERT_EQ(STIAsSendToGw(c_, reinterpret_cast<APPCHDR6 *>(buf + APPC_HDR_SPARE), nullptr, 6, 80,
                              (int)s.message.size()),
                CM_OK);
      std::string m;
      ASSERT_TRUE(peer_->RecvFrame(&m));
      EXPECT_EQ(m, s.message);  // the wire keeps what it must carry
      std::string trace = Trace();
      std::vector<std::string> d = Dumps(trace);
      ASSERT_EQ(d.size(), payload && s.message.size() > 80 ? 2u : 1u);
      EXPECT_NE(trace.find("send raw data to gateway (appc header)"), std::string::npos);
      std::string all = d[0] + (d.size() > 1 ? d[1] : "");
      EXPECT_EQ(all.find("SECRET"), std::string::npos);
      if (payload || s.message.size() == 80) {
        EXPECT_EQ(all.size(), s.message.size());
      }
    }
  }
}

}  // namespace
