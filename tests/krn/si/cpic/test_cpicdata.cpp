// Sending, receiving, deallocation and cancel of an established
// conversation against a plain-socket gateway in the test: the requests as
// the gateway sees them byte for byte, answers whole, split, stalled, too
// long or inconsistent, the partner's end and its cancel, and connections
// that end in the middle of an answer.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/si/gw/gwxx.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "tests/peers/rawframe.h"
#include "tests/support/bytes.h"

namespace {

// Every call in this file addresses the conversation by this id, and Open copies CONV_ID_LEN bytes
// of it into the table entry.
constexpr char kId[] = "LOCAL001";

using kuvtest::Be32;

// Reads the big-endian 32-bit field at byte off of a frame that the library wrote. For example,
// At32(m, 48) is the length field that the checks below compare with 5, 100 or 34048.
uint32_t At32(const std::string &m, size_t off) { return kuvtest::GetBe32(m, off); }

// An answer of the gateway: header with the receive outputs, then data.
// claimed: bytes 56-59 (-1: the data's length).
std::string Answer(unsigned char type, uint32_t cpic_rc, const std::string &data = "", uint32_t data_received = 2,
                   int64_t claimed = -1, uint32_t status = 0, uint32_t rts = 0, unsigned char info = 0) {
  // The header is 80 zero bytes with only these fields set: byte 0 is 6, byte 1 the type, byte 30
  // info, 32-35 the CPI-C rc, 40-47 the gateway id, 52-55 data_received, 56-59 the claimed length,
  // 60-63 status and 64-67 rts. The data follows at byte 80, so Answer(RECEIVE, 0, "x") is 81
  // bytes with 1 in bytes 56-59.
  std::string h(80, '\0');
  h[0] = 6;
  h[1] = (char)type;
  h[30] = (char)info;
  h.replace(32, 4, Be32(cpic_rc));
  h.replace(40, 8, "GWID0001");
  h.replace(52, 4, Be32(data_received));
  // A claimed value of 0 or more overrides the real length, so Answer(RECEIVE, 0, "short", 2, 400)
  // announces 400 bytes but carries only 5.
  h.replace(56, 4, Be32(claimed < 0 ? (uint32_t)data.size() : (uint32_t)claimed));
  h.replace(60, 4, Be32(status));
  h.replace(64, 4, Be32(rts));
  return h + data;
}

// Builds a repeating a..z run, so that a lost, doubled or shifted piece changes the reassembled
// text. Pattern(28) ends in "ab" because i % 26 wraps at 26.
std::string Pattern(size_t n, char first = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(first + i % 26);
  return s;
}

using Rcv = CpicRcv;

// Each test starts with an established conversation whose read and write handle is a loopback
// connection to listener_. peer_ holds the accepted side and answers in place of the gateway,
// frame by frame.
class CpicData : public CpicTraceFixture {
 protected:
  void SetUp() override {
    CpicTraceFixture::SetUp();
    // Without the base fixture's setup there is nothing to connect to, so Open is skipped after a
    // fatal failure there.
    if (HasFatalFailure()) return;
    Open();
  }
  // A fresh established conversation on a new connection (the last one
  // deleted when it is still there).
  void Open() {
    // Only one conversation may carry kId. Tests that end a conversation call Open again, and a
    // leftover one is deleted first so that STISearchConv finds only the new entry.
    if (!Gone()) KUV_CMDELETE(kId, nullptr);
    int slot = -1;
    ASSERT_EQ(STIGetNewConv("test", &slot), CM_OK);
    c_ = &conv_proto[slot];
    memcpy(c_->conv_id, kId, CONV_ID_LEN);
    Established(c_);
    NI_HDL h = -1;
    // The connect must come before Accept, which pairs the listener with this handle. 34048 is the
    // same length that a streaming receive asks for (bytes 48-51 in the tests below).
    ASSERT_EQ(NiHandle("127.0.0.1", std::to_string(listener_.port()).c_str(), 5000, &h), 0);
    NiHdlSetMaxValidPacketLen(h, 34048);
    peer_ = std::make_unique<rawframe::Peer>(listener_.Accept());
    ASSERT_TRUE(peer_->ok());
    // The same handle serves both directions, so every request and answer goes over the one socket
    // that peer_ watches.
    c_->read_hdl = c_->write_hdl = h;
  }

  // -2 means "use the data's size". It lets tests pass an explicit wrong length such as -1 or
  // 32001 while the buffer stays the same. Every send must return the same code as its rc output
  // and leave rts at 0.
  static int Send(const std::string &data, int32_t length = -2) {
    int32_t n = length == -2 ? (int32_t)data.size() : length, rts = -1;
    int rc = -1;
    int r = STSEND(kId, data.data(), &n, &rts, &rc);
    EXPECT_EQ(r, rc);
    EXPECT_EQ(rts, 0);
    return r;
  }
  static Rcv Receive(int32_t requested) { return CpicReceive(kId, requested); }
  // Waits up to 5000 ms for one frame. On a timeout the expectation fails and an empty string is
  // returned.
  std::string Frame() {
    std::string m;
    EXPECT_TRUE(peer_->RecvFrame(&m, 5000));
    return m;
  }
  // Returns the request type, byte 1 of the next frame, or -1 when the frame is too short to have
  // one.
  int Type() {
    std::string m = Frame();
    return m.size() > 1 ? (unsigned char)m[1] : -1;
  }
  // True once the id no longer finds a table entry, which happens after deallocation or after an
  // error that ends the conversation.
  static bool Gone() { return STISearchConv(kId, 0, 0) == nullptr; }
  static std::string ErrCode() { return ErrGetFld(ERR_FLD_RC); }
  // Joins the error and detail fields so that a substring check finds a parameter name in either
  // of them.
  static std::string ErrText() { return std::string(ErrGetFld(ERR_FLD_ERROR)) + " " + ErrGetFld(ERR_FLD_DETAIL); }

  // Declared before peer_, so peer_ is destroyed first and the accepted socket closes before the
  // listener.
  rawframe::Listener listener_;
  std::unique_ptr<rawframe::Peer> peer_;
  CONV_PROTO *c_ = nullptr;
};

// Buffering: the first send waits in the message buffer and leaves with
// the next receive as one KUV_SEND; the answer comes back whole.
TEST_F(CpicData, HeldSendTravelsWithTheNextReceive) {
  // Without streaming the trailer carries the receive's own 500. With streaming it carries 34048,
  // the length used for the local buffer.
  struct Case {
    bool streaming;
    uint32_t asked;  // trailer bytes 4-7
  } cases[] = {{false, 500}, {true, 34048}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.streaming);
    c_->streaming = k.streaming;
    // Both cases start from the same state: buffering empty and streaming not yet active, so the
    // second case again writes a RECEIVE-carrying request.
    c_->streaming_active = 0;
    c_->buffer_state = BUFFER_EMPTY;
    ASSERT_EQ(Send("hello gateway"), CM_OK);
    // Nothing on the wire yet: the send is held until the receive.
    EXPECT_EQ(peer_->Drain(), "");
    // The answer is queued before the receive, so the receive reads it as soon as its request is
    // written.
    ASSERT_TRUE(peer_->SendFrame(Answer(KUV_SEND, 0, "echo:hello")));
    Rcv r = Receive(500);
    EXPECT_EQ(r.rc, CM_OK);
    EXPECT_EQ(r.data, "echo:hello");
    EXPECT_EQ(r.data_received, 2);
    std::string m = Frame();
    // 101 bytes = 80 header + 13 data + 8 trailer. The trailer holds the send length at 93-96 and
    // the requested length at 97-100.
    ASSERT_EQ(m.size(), 13u + 88u);
    EXPECT_EQ((unsigned char)m[1], KUV_SEND);
    EXPECT_EQ(m[2], 2);
    EXPECT_EQ(m[26], 0);
    EXPECT_EQ(m[27], 8);
    EXPECT_EQ(m[30], WITH_GW_KUV_PARAMS_HDR | SYNC_CPIC_FUNCTION);
    EXPECT_EQ(m[31], F_V_SEND_DATA | F_V_RECEIVE);
    EXPECT_EQ(m.substr(40, 8), "GWID0001");
    // For the combined request bytes 48-51 are 0. A plain ASEND_DATA carries its data length there
    // (5 for "first") and a RECEIVE its requested length.
    EXPECT_EQ(At32(m, 48), 0u);
    EXPECT_EQ(m.substr(80, 13), "hello gateway");
    EXPECT_EQ(At32(m, 93), 13u);
    EXPECT_EQ(At32(m, 97), k.asked);
    EXPECT_EQ(c_->buffer_state, (unsigned)BUFFER_EMPTY);
    EXPECT_EQ(peer_->Drain(), "");
  }
}

TEST_F(CpicData, TwoSendsInARowGoOutInOrder) {
  c_->buffer_state = BUFFER_EMPTY;
  // The first send is held and the second pushes both out, each as its own ASEND_DATA in the order
  // given.
  ASSERT_EQ(Send("first"), CM_OK);
  ASSERT_EQ(Send("second"), CM_OK);
  std::string a = Frame(), b = Frame();
  EXPECT_EQ((unsigned char)a[1], ASEND_DATA);
  EXPECT_EQ(a.substr(80), "first");
  EXPECT_EQ(At32(a, 48), 5u);
  EXPECT_EQ((unsigned char)b[1], ASEND_DATA);
  EXPECT_EQ(b.substr(80), "second");
  // Buffering stays off until the next receive.
  EXPECT_EQ(c_->buffer_state, (unsigned)BUFFER_DEACT);
  ASSERT_EQ(Send("third"), CM_OK);
  EXPECT_EQ(Frame().substr(80), "third");
  // A RECEIVE switches buffering back on, which the final buffer_state check shows.
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, "x")));
  EXPECT_EQ(Receive(10).rc, CM_OK);
  EXPECT_EQ(Type(), RECEIVE);
  EXPECT_EQ(c_->buffer_state, (unsigned)BUFFER_EMPTY);
}

// Without buffering every sixth send (21st with streaming) waits for the
// gateway; the count then starts again.
TEST_F(CpicData, EverySixthSendIsSynchronous) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    c_->streaming = streaming;
    int sync_at = streaming ? 21 : 6;
    for (int round = 0; round < 2; round++) {
      for (int i = 1; i <= sync_at; i++) {
        // The sixth (or 21st) send waits for the gateway's reply, so that reply is queued just
        // before it. The sends before it go out as ASEND_DATA with byte 30 at 0.
        if (i == sync_at) { ASSERT_TRUE(peer_->SendFrame(Answer(SEND_DATA, 0))); }
        ASSERT_EQ(Send("d"), CM_OK);
        std::string m = Frame();
        EXPECT_EQ((unsigned char)m[1], i == sync_at ? SEND_DATA : ASEND_DATA) << i;
        EXPECT_EQ(m[30], i == sync_at ? SYNC_CPIC_FUNCTION : 0) << i;
      }
      // A second round repeats the same pattern, which shows that async_sends started again from 0
      // after the synchronous send.
      EXPECT_EQ(c_->async_sends, 0u);
    }
  }
}

TEST_F(CpicData, LengthLimits) {
  ASSERT_EQ(Send(std::string(32000, 's')), CM_OK);
  // 32000 bytes is accepted whole: 80 + 32000 = 32080.
  EXPECT_EQ(Frame().size(), 32080u);
  for (int32_t bad : {32001, -1}) {
    SCOPED_TRACE(bad);
    // The data is 32001 bytes in both cases, but only the given length counts: 32001 is one past
    // the limit and -1 is negative. Both are refused with error 769.
    EXPECT_EQ(Send(std::string(32001, 's'), bad), CM_PARAMETER_ERROR);
    EXPECT_EQ(ErrCode(), "769");
    EXPECT_NE(ErrText().find("send_length"), std::string::npos) << ErrText();
    for (bool streaming : {false, true}) {
      c_->streaming = streaming;
      c_->streaming_active = streaming;
      // The same bad value as requested_length is refused with and without streaming. Nothing is
      // written, and the conversation stays.
      EXPECT_EQ(Receive(bad).rc, CM_PARAMETER_ERROR);
      EXPECT_NE(ErrText().find("requested_length"), std::string::npos) << ErrText();
    }
    c_->streaming = c_->streaming_active = 0;
  }
  EXPECT_EQ(peer_->Drain(), "");
  EXPECT_FALSE(Gone());
}

TEST_F(CpicData, SendWhileThePartnerAsksForACancel) {
  // The partner's cancel request arrives as the answer to a receive. From then on, sends are
  // refused with 471 until KUV_CMCANCELED acknowledges it.
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, CM_CANCEL_REQUEST)));
  EXPECT_EQ(Receive(10).rc, CM_CANCEL_REQUEST);
  Frame();
  EXPECT_EQ(Send("d"), CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(ErrCode(), "471");
  EXPECT_EQ(peer_->Drain(), "");
  // Acknowledged, the conversation sends again.
  int rc = -1;
  // The acknowledgement writes an 80-byte KUV_CANCELED frame with no data. A second
  // acknowledgement finds no pending request and is refused.
  EXPECT_EQ(KUV_CMCANCELED(kId, &rc), CM_OK);
  std::string m = Frame();
  EXPECT_EQ((unsigned char)m[1], KUV_CANCELED);
  EXPECT_EQ(m.size(), 80u);
  EXPECT_EQ(KUV_CMCANCELED(kId, &rc), CM_PROGRAM_STATE_CHECK);
  EXPECT_NE(ErrText().find("no cancel request received"), std::string::npos);
  // Buffering is disabled so that the send leaves at once and Frame sees it.
  c_->buffer_state = BUFFER_DISABLED;
  EXPECT_EQ(Send("d"), CM_OK);
  EXPECT_EQ(Frame().substr(80), "d");
}

// Time-out 0: the first receive writes its request but reads nothing; the
// second polls and gets the answer.
TEST_F(CpicData, TimeOutZeroFirstCallDoesNotRead) {
  ASSERT_EQ(KUV_CMTIMEOUT2(kId, 0, nullptr), CM_OK);
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, "ready")));
  // With time-out 0 the first call only writes its RECEIVE and returns the retry code, even though
  // the answer is already waiting. partial_read stays 0 because nothing was read.
  EXPECT_EQ(Receive(100).rc, CM_KUV_TIMEOUT_RETRY);
  EXPECT_EQ(c_->partial_read, 0);
  Rcv r = Receive(100);
  EXPECT_EQ(r.rc, CM_OK);
  EXPECT_EQ(r.data, "ready");
  std::string m = Frame();
  EXPECT_EQ((unsigned char)m[1], RECEIVE);
  EXPECT_EQ(At32(m, 48), 100u);
  EXPECT_EQ(m[30], SYNC_CPIC_FUNCTION);
  // The second call reads without writing a new request, so exactly one RECEIVE (asking 100) is on
  // the wire.
  EXPECT_EQ(peer_->Drain(), "");  // one RECEIVE for both calls
  EXPECT_EQ(c_->timeout_count, 0u);
  EXPECT_EQ(c_->interrupted_func, 0);
}

TEST_F(CpicData, AnswerSplitPastTheTimeOutIsCompletedByTheRepeat) {
  ASSERT_EQ(KUV_CMTIMEOUT2(kId, 200, nullptr), CM_OK);
  // framed is a 4-byte length prefix, the 80-byte header and 300 data bytes. The first piece of 44
  // bytes stops 40 bytes into the header, and the second piece, ending at 144, stops 60 bytes into
  // the data.
  std::string framed = rawframe::Frame(Answer(RECEIVE, 0, Pattern(300)));
  ASSERT_TRUE(peer_->Send(framed.substr(0, 4 + 40)));
  EXPECT_EQ(Receive(1000).rc, CM_KUV_TIMEOUT_RETRY);
  // The interrupted receive is remembered, so each repeat goes on reading the same answer instead
  // of asking again.
  EXPECT_EQ(c_->interrupted_func, CPIC_FUNC_CMRCV);
  // Mid-data this time.
  ASSERT_TRUE(peer_->Send(framed.substr(44, 100)));
  EXPECT_EQ(Receive(1000).rc, CM_KUV_TIMEOUT_RETRY);
  ASSERT_TRUE(peer_->Send(framed.substr(144)));
  Rcv r = Receive(1000);
  EXPECT_EQ(r.rc, CM_OK);
  EXPECT_EQ(r.data, Pattern(300));
  EXPECT_EQ(Type(), RECEIVE);
  EXPECT_EQ(peer_->Drain(), "");
}

// Streaming with a small requested length: one message read whole, handed
// out in pieces; the saved outputs come with the last piece.
TEST_F(CpicData, LocalBufferHandsOutPieces) {
  c_->streaming = 1;
  std::string msg = Pattern(1000);
  // The answer carries data_received 2, status 1 and rts 1. These are held back until the last
  // piece.
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, msg, 2, -1, 1, 1)));
  std::string got;
  // 1000 bytes handed out 100 at a time: the first nine pieces report data_received 3 with status
  // and rts 0, and the tenth reports the answer's own 2, 1, 1.
  for (int i = 0; i < 9; i++) {
    Rcv r = Receive(100);
    ASSERT_EQ(r.rc, CM_OK) << i;
    EXPECT_EQ(r.data_received, 3) << i;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.rts, 0);
    EXPECT_EQ(r.length, 100);
    got += r.data;
  }
  Rcv last = Receive(100);
  EXPECT_EQ(last.rc, CM_OK);
  EXPECT_EQ(last.data_received, 2);
  EXPECT_EQ(last.status, 1);
  EXPECT_EQ(last.rts, 1);
  got += last.data;
  EXPECT_EQ(got, msg);
  std::string m = Frame();
  EXPECT_EQ((unsigned char)m[1], RECEIVE);
  // The request asked for 34048, not the caller's 100, so that the whole message fits the local
  // buffer in one read.
  EXPECT_EQ(At32(m, 48), 34048u);
  EXPECT_EQ(peer_->Drain(), "");
  // Streaming is now active: the next message is pushed without a request.
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, "pushed")));
  Rcv next = Receive(100);
  EXPECT_EQ(next.data, "pushed");
  EXPECT_EQ(peer_->Drain(), "");
  // A send while a message is still being handed out would overwrite it.
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, Pattern(200))));
  EXPECT_EQ(Receive(100).data_received, 3);
  EXPECT_EQ(Send("x"), CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(Receive(100).data, Pattern(200).substr(100));
}

TEST_F(CpicData, LocalBufferOnlyBelow28000WithStreaming) {
  struct Case {
    bool streaming;
    int32_t requested;
    uint32_t asked;
  } cases[] = {{true, 27999, 34048}, {true, 28000, 28000}, {false, 100, 100}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.requested);
    c_->streaming = k.streaming;
    // Resetting streaming_active makes each case write a RECEIVE whose length field can be
    // checked.
    c_->streaming_active = 0;
    ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, "abc")));
    EXPECT_EQ(Receive(k.requested).data, "abc");
    EXPECT_EQ(At32(Frame(), 48), k.asked);
  }
}

TEST_F(CpicData, LargestAnswerWholeAndTooLargeEndsTheConversation) {
  c_->streaming = 1;
  // 33968 + 80 header = 34048, the size that streaming asks for. That answer is handed out as
  // 27999 bytes with data_received 3, then 5969 bytes with 2.
  std::string msg = Pattern(33968);
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, msg)));
  Rcv a = Receive(27999);
  EXPECT_EQ(a.data_received, 3);
  Rcv b = Receive(27999);
  EXPECT_EQ(b.data_received, 2);
  EXPECT_EQ(a.data + b.data, msg);
  // One byte more does not fit. The receive fails, the conversation is ended, and the id is
  // unknown afterwards.
  ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, Pattern(33969))));
  EXPECT_EQ(Receive(27999).rc, CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_TRUE(Gone());
  EXPECT_EQ(Receive(100).rc, CM_PARAMETER_ERROR);
}

TEST_F(CpicData, ClaimedLengthAboveTheDataEndsTheConversation) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    if (streaming) {
      // The first round ends the conversation, so the streaming round needs a new one.
      Open();
      c_->streaming = 1;
    }
    ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, "short", 2, 400)));
    // The answer claims 400 bytes but only 5 follow. The call must report length 0 and end the
    // conversation.
    Rcv r = Receive(1000);  // checks that nothing was written to the buffer
    EXPECT_EQ(r.rc, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(Gone());
  }
}

TEST_F(CpicData, PartnerEndHandsOutItsMessage) {
  // A four-byte message from the partner is handed out unchanged with CM_DEALLOCATED_NORMAL. The
  // conversation is removed, and the trace records the code as ok.
  const std::string free_ebcdic = "\xC6\xD9\xC5\xC5";
  for (bool with_message : {true, false}) {
    SCOPED_TRACE(with_message);
    // The previous round ended the conversation, so a new one is opened before the round without a
    // message.
    if (!with_message) Open();
    ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, CM_DEALLOCATED_NORMAL, with_message ? free_ebcdic : "", 2)));
    Rcv r = Receive(100);
    EXPECT_EQ(r.rc, CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(r.data, with_message ? free_ebcdic : "");
    EXPECT_TRUE(Gone());
    EXPECT_EQ(Receive(100).rc, CM_PARAMETER_ERROR);
    EXPECT_NE(Trace().find("STRCV : CM_DEALLOCATED_NORMAL (ok)"), std::string::npos);
  }
}

// The gateway's connection ends in the middle of an answer.
TEST_F(CpicData, ConnectionEndsMidAnswer) {
  // Cut 34 stops 30 bytes into the header. Cut 204 stops 120 bytes into the 500 data bytes. Each
  // cut is followed by an orderly close or a reset.
  std::string framed = rawframe::Frame(Answer(RECEIVE, 0, Pattern(500)));
  struct Case {
    size_t cut;
    bool reset;
  } cases[] = {{4 + 30, false}, {4 + 30, true}, {4 + 200, false}, {4 + 200, true}};
  bool first = true;
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.cut << (k.reset ? " reset" : " fin"));
    if (!first) Open();
    first = false;
    // The gateway takes the RECEIVE, starts its answer and goes away.
    std::thread gateway([&] {
      std::string m;
      if (!peer_->RecvFrame(&m, 5000)) return;
      peer_->Send(framed.substr(0, k.cut));
      if (k.reset)
        peer_->Reset();
      else
        peer_->Close();
    });
    Rcv r = Receive(1000);
    // The lambda captures k and peer_ by reference, so the thread must finish before the checks
    // and before the next Open replaces peer_.
    gateway.join();
    EXPECT_EQ(r.rc, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(Gone());
  }
}

TEST_F(CpicData, DeallocateTwiceAndWithAHeldSend) {
  c_->buffer_state = BUFFER_EMPTY;
  ASSERT_EQ(Send("last words"), CM_OK);
  int rc = -1;
  // Deallocation first sends the held data as ASEND_DATA, then an 80-byte DEALLOCATE with byte 30
  // at 0 and 3 as the big-endian 16-bit value in bytes 78-79.
  EXPECT_EQ(STDEAL(kId, &rc), CM_OK);
  std::string s = Frame(), d = Frame();
  EXPECT_EQ((unsigned char)s[1], ASEND_DATA);
  EXPECT_EQ(s.substr(80), "last words");
  ASSERT_EQ(d.size(), 80u);
  EXPECT_EQ((unsigned char)d[1], DEALLOCATE);
  EXPECT_EQ(d[30], 0);
  EXPECT_EQ(d[78] * 256 + d[79], 3);
  EXPECT_TRUE(Gone());
  // A second deallocation of the now unknown id still returns CM_OK in both the return value and
  // rc.
  EXPECT_EQ(STDEAL(kId, &rc), CM_OK);
  EXPECT_EQ(rc, CM_OK);
}

TEST_F(CpicData, DeallocateOnABrokenConnection) {
  Send("d");
  Frame();
  // Once the peer resets the connection, deallocation's write fails. The call returns the
  // product-specific error, yet the conversation is still removed.
  peer_->Reset();
  int rc = -1;
  EXPECT_EQ(STDEAL(kId, &rc), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_TRUE(Gone());
}

TEST_F(CpicData, FlushSendsHeldDataThenFlush) {
  c_->buffer_state = BUFFER_EMPTY;
  ASSERT_EQ(Send("held"), CM_OK);
  int rc = -1;
  // Flush sends the held data first, then an 80-byte FLUSH. Buffering stays on (BUFFER_EMPTY).
  EXPECT_EQ(STFLUS(kId, &rc), CM_OK);
  EXPECT_EQ(Frame().substr(80), "held");
  std::string f = Frame();
  EXPECT_EQ((unsigned char)f[1], FLUSH);
  EXPECT_EQ(f.size(), 80u);
  EXPECT_EQ(c_->buffer_state, (unsigned)BUFFER_EMPTY);
}

// Cancel of a receive that timed out: one KUV_CANCEL, late answers of the
// receive dropped, 0 on the confirmation, and the conversation goes on.
TEST_F(CpicData, CancelAfterATimedOutCall) {
  // One cancel frame per cancel type. The comparison at the end shows that types 0 and 1 produce
  // byte-identical frames.
  std::string cancels[2];
  for (int type : {0, 1}) {
    for (bool send : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << type << (send ? " send" : " receive"));
      Open();
      ASSERT_EQ(KUV_CMTIMEOUT2(kId, 100, nullptr), CM_OK);
      if (send) {
        // Five async sends already counted make this send the sixth, which waits for the gateway
        // and times out after 100 ms.
        c_->async_sends = 5;
        EXPECT_EQ(Send("d"), CM_KUV_TIMEOUT_RETRY);
      } else {
        EXPECT_EQ(Receive(100).rc, CM_KUV_TIMEOUT_RETRY);
      }
      EXPECT_EQ(Type(), send ? SEND_DATA : RECEIVE);
      // A late answer to the interrupted call comes before the cancel's answer. The cancel must
      // skip it and return CM_OK on the CM_CANCEL_REQUEST confirmation.
      ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, "late")));
      ASSERT_TRUE(peer_->SendFrame(Answer(KUV_CANCEL, CM_CANCEL_REQUEST)));
      int rc = -1;
      EXPECT_EQ(KUV_CMCANCEL(kId, &type, &rc), CM_OK);
      std::string m = Frame();
      ASSERT_EQ(m.size(), 80u);
      EXPECT_EQ((unsigned char)m[1], KUV_CANCEL);
      // The cancel frame is 80 bytes with GW_CANCEL_SOFT at byte 16 and the synchronous flag at
      // byte 30.
      EXPECT_EQ(m[16], GW_CANCEL_SOFT);
      EXPECT_EQ(m[30], SYNC_CPIC_FUNCTION);
      cancels[type] = m;
      EXPECT_EQ(c_->cancel_received, 0);
      // The next receive asks anew and gets its own answer.
      ASSERT_EQ(KUV_CMTIMEOUT2(kId, 5000, nullptr), CM_OK);
      ASSERT_TRUE(peer_->SendFrame(Answer(RECEIVE, 0, "fresh")));
      Rcv r = Receive(100);
      EXPECT_EQ(r.rc, CM_OK);
      EXPECT_EQ(r.data, "fresh");
      EXPECT_EQ(Type(), RECEIVE);
      EXPECT_EQ(peer_->Drain(), "");
    }
  }
  EXPECT_EQ(rawframe::Hex(cancels[0]), rawframe::Hex(cancels[1]));
}

TEST_F(CpicData, CancelRefusals) {
  int rc = -1;
  int type = 1, bad = 2;
  // Without an interrupted call there is nothing to cancel, so the call is refused with a state
  // check.
  EXPECT_EQ(KUV_CMCANCEL(kId, &type, &rc), CM_PROGRAM_STATE_CHECK);
  EXPECT_NE(ErrText().find("without interruption=0"), std::string::npos) << ErrText();
  // A null type, type 2 and an unknown id are each refused as parameter errors, before anything is
  // written.
  EXPECT_EQ(KUV_CMCANCEL(kId, nullptr, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMCANCEL(kId, &bad, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMCANCEL("NOSUCH01", &type, &rc), CM_PARAMETER_ERROR);
  // A gateway answering the cancel with another code ends the conversation.
  ASSERT_EQ(KUV_CMTIMEOUT2(kId, 100, nullptr), CM_OK);
  EXPECT_EQ(Receive(100).rc, CM_KUV_TIMEOUT_RETRY);
  // A cancel answer with any code other than the expected one is returned to the caller and ends
  // the conversation.
  ASSERT_TRUE(peer_->SendFrame(Answer(KUV_CANCEL, CM_DEALLOCATED_ABEND)));
  EXPECT_EQ(KUV_CMCANCEL(kId, &type, &rc), CM_DEALLOCATED_ABEND);
  EXPECT_TRUE(Gone());
  // Two frames reached the gateway, the timed-out RECEIVE and the KUV_CANCEL, each being a 4-byte
  // prefix plus an 80-byte header.
  EXPECT_EQ(peer_->Drain().size(), 2u * (4 + 80));
}

}  // namespace
