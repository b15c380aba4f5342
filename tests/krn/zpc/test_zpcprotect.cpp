// Zpc data protection and context refresh through the test mechanism: the
// levels the two sides agree on, what a data frame must prove before its
// data is delivered, and when a context is renewed.

#include "tests/krn/zpc/zpcpair.h"

using namespace zpctest;

namespace {

constexpr uint32_t kEstablished = ZPC_ST_ESTABLISHED;

// Fixture over the paired sessions i_ and a_ of ZpcPairTest, adding a helper that sends single
// blocks on an established pair.
class ZpcProtectTest : public ZpcPairTest {
 protected:
  // One block through, without handshake: its frame.
  std::string Protect(ZPC_HDL h, const std::string &block, int expect = 0) {
    std::string frame;
    int done = 0;
    EXPECT_EQ(Out(h, block, &frame, &done), expect);
    // A done of 0 would mean the block is held back, as happens when a refresh starts instead.
    if (expect == 0) { EXPECT_EQ(done, 1); }
    return frame;
  }
};

TEST_F(ZpcProtectTest, EachLevelRoundTripsInItsFrame) {
  struct Case {
    unsigned level, type;
  } cases[] = {{1, ZPC_FR_DATA_OPEN}, {2, ZPC_FR_DATA_MIC}, {3, ZPC_FR_DATA_WRAP}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    Up();
    // ZpcSetQOP takes min, max and use in the order ZpcGetQOP reports them; a_ admits any level
    // from 1 to 3, so the sender's use decides the frame type.
    ASSERT_EQ(ZpcSetQOP(i_, 1, 3, c.level), 0);
    ASSERT_EQ(ZpcSetQOP(a_, 1, 3, 1), 0);
    Establish();
    std::string frame = Protect(i_, "payload-1234");
    EXPECT_EQ(FrameType(frame), c.type);
    // Only level 3 wraps the data; at levels 1 and 2 the payload text stays readable in the frame.
    EXPECT_EQ(frame.find("payload") != std::string::npos, c.level < 3); // privacy hides the data
    std::string data, back;
    ASSERT_EQ(In(a_, frame, &data, &back), 0);
    EXPECT_EQ(data, "payload-1234");
    unsigned last = 0;
    ASSERT_EQ(ZpcGetQOP(a_, nullptr, nullptr, nullptr, &last), 0);
    EXPECT_EQ(last, c.level);
    // Both sessions and the library are torn down so the next Up starts from fresh levels.
    ZpcSessionDone(&i_);
    ZpcSessionDone(&a_);
    ZpcDone();
  }
}

TEST_F(ZpcProtectTest, TamperedMicDeliversNothingAndTheSessionGoesOn) {
  Up();
  ASSERT_EQ(ZpcSetQOP(i_, 2, 2, 2), 0);
  ASSERT_EQ(ZpcSetQOP(a_, 2, 2, 2), 0);
  Establish();
  std::string frame = Protect(i_, "amount=100");
  ASSERT_EQ(FrameType(frame), static_cast<unsigned>(ZPC_FR_DATA_MIC));
  // Overwrites the last byte of the frame with '9', so the integrity check on a_ must fail.
  frame[frame.size() - 1] = '9';
  std::string data, back;
  EXPECT_EQ(In(a_, frame, &data, &back), ZPCERR_GSSAPI);
  EXPECT_TRUE(data.empty());
  // A failed check only reports the error: a_ stays established and the next untouched frame is
  // delivered.
  EXPECT_EQ(a_->state, kEstablished);
  ASSERT_NE(a_->err, nullptr);
  EXPECT_STREQ(a_->err->message, "Integrity check on data failed");
  ASSERT_EQ(In(a_, Protect(i_, "amount=100"), &data, &back), 0);
  EXPECT_EQ(data, "amount=100");
}

TEST_F(ZpcProtectTest, DataBelowTheMinimumIsNeverDelivered) {
  Up();
  ASSERT_EQ(ZpcSetQOP(a_, 3, 3, 3), 0);
  Establish(); // the initiator raised its level to the acceptor's minimum
  EXPECT_EQ(i_->qop_use, 3u);
  std::string data, back;
  // MakeFrame builds an open data frame by hand, which a_ refuses with ZPCERR_INSECURE because its
  // minimum is 3.
  EXPECT_EQ(In(a_, MakeFrame(ZPC_FR_DATA_OPEN, "", "in the clear"), &data, &back), ZPCERR_INSECURE);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(a_->state, kEstablished);

  // A fresh acceptor whose first data frame is open.
  ZpcSessionDone(&i_);
  ZpcSessionDone(&a_);
  ZpcDone();
  Up();
  ASSERT_EQ(ZpcSetQOP(a_, 3, 3, 3), 0);
  std::string init, accept, none;
  // Handshake done by hand with no data frame, so the forged open frame is the first data a_ sees;
  // its minimum must hold before any level was taken from the peer.
  ASSERT_EQ(Out(i_, "x", &init), 0);
  ASSERT_EQ(In(a_, init, &data, &accept), 0);
  ASSERT_EQ(In(i_, accept, &data, &none), 0);
  ASSERT_EQ(a_->state, kEstablished);
  EXPECT_EQ(In(a_, MakeFrame(ZPC_FR_DATA_OPEN, "", "first"), &data, &back), ZPCERR_INSECURE);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(a_->state, kEstablished);
}

TEST_F(ZpcProtectTest, LevelsAgreedBetweenTheSides) {
  // The acceptor takes the level of its first data frame.
  Up();
  ASSERT_EQ(ZpcSetQOP(i_, 1, 3, 2), 0);
  ASSERT_EQ(ZpcSetQOP(a_, 1, 3, 3), 0);
  Establish();
  unsigned min = 0, max = 0, use = 0, last = 0;
  ASSERT_EQ(ZpcGetQOP(a_, &min, &max, &use, &last), 0);
  // a_ had use 3 but took level 2 from the first data frame of i_, and raised its minimum to match
  // it.
  EXPECT_EQ(use, 2u);
  EXPECT_EQ(min, 2u);
  EXPECT_EQ(last, 2u);
  // Replies from a_ go out at the agreed level 2, as MIC frames.
  EXPECT_EQ(FrameType(Protect(a_, "back")), static_cast<unsigned>(ZPC_FR_DATA_MIC));
  // The initiator fixed its minimum at its level before its first data.
  ASSERT_EQ(ZpcGetQOP(i_, &min, &max, &use, &last), 0);
  EXPECT_EQ(min, 2u);
  std::string data, back;
  // With its minimum fixed at 2, i_ refuses an open frame as a downgrade and delivers nothing.
  EXPECT_EQ(In(i_, MakeFrame(ZPC_FR_DATA_OPEN, "", "downgraded"), &data, &back), ZPCERR_INSECURE);
  EXPECT_TRUE(data.empty());
  ZpcSessionDone(&i_);
  ZpcSessionDone(&a_);
  ZpcDone();

  // The initiator raises its level to the acceptor's minimum.
  Up();
  ASSERT_EQ(ZpcSetQOP(i_, 1, 1, 1), 0);
  ASSERT_EQ(ZpcSetQOP(a_, 2, 3, 2), 0);
  Establish();
  // i_ asked for at most level 1, yet after the handshake its use and max are both 2, the minimum
  // of a_.
  EXPECT_EQ(i_->qop_use, 2u);
  EXPECT_EQ(i_->qop_max, 2u);
  EXPECT_TRUE(ZpcQueryProtection(i_, 3));
}

TEST_F(ZpcProtectTest, ContextWithoutTheServiceOfTheLevel) {
  // The acceptor takes the initiator's level, so it notices first; a missing
  // mutual authentication only the initiator asked for.
  struct Case {
    // The context flags the test mechanism reports for the handshake.
    long flags;
    unsigned use;
    // Expected result of the send; acceptor_fails tells which side ends in error.
    int rc;
    bool acceptor_fails;
  } cases[] = {
      {GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG, 3, ZPCERR_MISSING_FEATURE, true},
      {GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG, 2, ZPCERR_MISSING_FEATURE, true},
      {GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG, 1, ZPCERR_MISSING_FEATURE, false},
      {GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG, 2, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << "/" << c.use);
    Up();
    // Set after Up, so only this case's handshake sees these flags; tm_->Reset at the end clears
    // them.
    tm_->Set("ret_flags", c.flags);
    ASSERT_EQ(ZpcSetQOP(i_, 1, 3, c.use), 0);
    ASSERT_EQ(ZpcSetQOP(a_, 1, 3, 1), 0);
    std::string got;
    EXPECT_EQ(Send(i_, a_, "x", &got), c.rc);
    ZPC_HDL failing = c.acceptor_fails ? a_ : i_;
    // The side that fails goes to ZPC_ST_ERROR and drops its context; on success both stay
    // established.
    EXPECT_EQ(failing->state, static_cast<uint32_t>(c.rc == 0 ? ZPC_ST_ESTABLISHED : ZPC_ST_ERROR));
    if (c.rc != 0) { EXPECT_EQ(failing->ctx, nullptr); }
    // The flags of the last case lack GSS_C_CONF_FLAG, so level 3 is not offered.
    if (c.rc == 0) { EXPECT_FALSE(ZpcQueryProtection(i_, 3)); }
    ZpcSessionDone(&i_);
    ZpcSessionDone(&a_);
    ZpcDone();
    tm_->Reset();
  }
}

TEST_F(ZpcProtectTest, MechanismResultsThatBreakProtection) {
  Up();
  Establish();
  std::string data, back;
  // A wrap that did not encrypt.
  tm_->Set("false_conf", 1);
  Protect(i_, "secret", ZPCERR_QOP_UNAVAIL);
  tm_->Reset();
  std::string wrapped = Protect(i_, "secret");
  // An unwrap that claims no confidentiality.
  tm_->Set("false_conf", 1);
  EXPECT_EQ(In(a_, wrapped, &data, &back), ZPCERR_INSECURE);
  EXPECT_TRUE(data.empty());
  tm_->Reset();
  // An unwrap that grows the data.
  wrapped = Protect(i_, "secret");
  tm_->Set("unwrap_grow", 1);
  // a_ refuses the result with ZPCERR_STRANGE_GSSAPI and releases its unwrapped buffer before
  // returning.
  EXPECT_EQ(In(a_, wrapped, &data, &back), ZPCERR_STRANGE_GSSAPI);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(a_->unwrapped.value, nullptr);
  tm_->Reset();
  // The mechanism finds the context expired on a data call.
  tm_->Set("fail_wrap", 0xC0000);
  Protect(i_, "secret", ZPCERR_CONTEXT_EXPIRED);
  tm_->Reset();
  wrapped = Protect(i_, "secret");
  tm_->Set("fail_unwrap", 0xC0000);
  EXPECT_EQ(In(a_, wrapped, &data, &back), ZPCERR_CONTEXT_EXPIRED);
  tm_->Reset();
  // At level 2 Protect uses get_mic, so the fail_get_mic setting applies.
  ASSERT_EQ(ZpcSetQOP(i_, 2, 2, 2), 0);
  tm_->Set("fail_get_mic", 0xD0000);
  Protect(i_, "secret", ZPCERR_GSSAPI);
  ASSERT_NE(i_->err, nullptr);
  EXPECT_STREQ(i_->err->message, "Integrity protection of data failed");
  tm_->Reset();
  ASSERT_EQ(ZpcSetQOP(i_, 3, 3, 3), 0); // the acceptor's minimum is privacy by now
  // None of the failures above moved either side out of the established state, and a frame still
  // goes through.
  EXPECT_EQ(i_->state, kEstablished);
  EXPECT_EQ(a_->state, kEstablished);
  ASSERT_EQ(In(a_, Protect(i_, "still"), &data, &back), 0);
  EXPECT_EQ(data, "still");
}

// ---- refresh -----------------------------------------------------------------------

TEST_F(ZpcProtectTest, WatermarkFollowsTheContextLifetime) {
  struct Case {
    long lifetime;
    int64_t watermark;
  } cases[] = {{500, 250}, {1000, 600}, {static_cast<long>(GSS_C_INDEFINITE), 600}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lifetime);
    tm_->Set("context_time", c.lifetime);
    Up();
    Establish();
    EXPECT_EQ(i_->refresh_watermark, c.watermark);
    EXPECT_EQ(a_->refresh_watermark, c.watermark);
    ZpcSessionDone(&i_);
    ZpcSessionDone(&a_);
    ZpcDone();
  }
}

TEST_F(ZpcProtectTest, InitiatorRefreshesWhenTheWatermarkIsReached) {
  tm_->Set("context_time", 1000);
  Up();
  Establish();
  ASSERT_EQ(i_->refresh_watermark, 600);
  std::string data, back;
  ASSERT_EQ(In(a_, Protect(i_, "plenty left"), &data, &back), 0);

  // Dropping the remaining context time to the watermark makes the next Out start a refresh
  // instead of sending the block.
  tm_->Set("context_time", 600);
  std::string frame;
  int done = 1;
  ASSERT_EQ(Out(i_, "block", &frame, &done), 0);
  EXPECT_EQ(done, 0); // the block waits for the new context
  EXPECT_EQ(FrameType(frame), static_cast<unsigned>(ZPC_FR_INIT));
  EXPECT_EQ(FrameFlags(frame) & ZPC_FRF_REFRESH, static_cast<unsigned>(ZPC_FRF_REFRESH));
  // While the refresh runs, the watermark of i_ is 480.
  EXPECT_EQ(i_->refresh_watermark, 480);
  EXPECT_EQ(i_->state, static_cast<uint32_t>(ZPC_ST_INI_REFR));

  tm_->Set("context_time", 5000); // the new context is fresh
  ASSERT_EQ(In(a_, frame, &data, &back), 0);
  EXPECT_EQ(FrameType(back), static_cast<unsigned>(ZPC_FR_ACCEPT));
  std::string none;
  ASSERT_EQ(In(i_, back, &data, &none), 0);
  EXPECT_EQ(i_->state, kEstablished);
  EXPECT_EQ(a_->state, kEstablished);
  EXPECT_EQ(i_->frame_flags & ZPC_FRF_REFRESH, 0);
  ASSERT_EQ(Send(i_, a_, "block", &data), 0);
  EXPECT_EQ(data, "block");
  // Two init_sec_context calls come from the first handshake and two from the refresh.
  EXPECT_EQ(tm_->Count("init_sec_context"), 4);
}

TEST_F(ZpcProtectTest, OldPeersNeverRefreshOnLifetime) {
  Up();
  std::string init, data, accept, none;
  ASSERT_EQ(Out(i_, "x", &init), 0);
  ASSERT_EQ(In(a_, init, &data, &accept), 0);
  accept[9] = 1; // the acceptor speaks protocol version 1
  ASSERT_EQ(In(i_, accept, &data, &none), 0);
  ASSERT_EQ(i_->state, kEstablished);
  // With a version 1 peer the watermark is -1, and no lifetime refresh happens.
  EXPECT_EQ(i_->refresh_watermark, -1);
  // Even with only 30 left, the block still goes out as a wrap frame.
  tm_->Set("context_time", 30);
  std::string frame = Protect(i_, "no refresh");
  EXPECT_EQ(FrameType(frame), static_cast<unsigned>(ZPC_FR_DATA_WRAP));
  // Only the application asks for one.
  ASSERT_EQ(ZpcRefreshContext(i_), 0);
  int done = 1;
  ASSERT_EQ(Out(i_, "now", &frame, &done), 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(FrameType(frame), static_cast<unsigned>(ZPC_FR_INIT));
  EXPECT_EQ(FrameFlags(frame) & ZPC_FRF_REFRESH, static_cast<unsigned>(ZPC_FRF_REFRESH));
}

TEST_F(ZpcProtectTest, AcceptorRequestsRefreshAndIsRejectedWhenCredentialsRunOut) {
  Up();
  Establish();
  // A context time under the watermark of a_ makes it send INIT_REQ carrying REFRESH but not
  // APP_REFRESH; its watermark moves to 360.
  tm_->Set("context_time", 200);
  tm_->Set("cred_time", 400);
  std::string req;
  int done = 1;
  ASSERT_EQ(Out(a_, "reply", &req, &done), 0);
  EXPECT_EQ(done, 0);
  ASSERT_EQ(FrameType(req), static_cast<unsigned>(ZPC_FR_INIT_REQ));
  EXPECT_EQ(FrameFlags(req) & (ZPC_FRF_REFRESH | ZPC_FRF_APP_REFRESH), static_cast<unsigned>(ZPC_FRF_REFRESH));
  EXPECT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_DO_ACC_REFR));
  EXPECT_EQ(a_->refresh_watermark, 360);

  std::string data, rejected;
  // With credentials of 400 left, i_ answers REJECTED, stays established and sets its watermark to
  // 480.
  ASSERT_EQ(In(i_, req, &data, &rejected), 0);
  EXPECT_EQ(FrameType(rejected), static_cast<unsigned>(ZPC_FR_REJECTED));
  EXPECT_EQ(i_->state, kEstablished);
  EXPECT_EQ(i_->refresh_watermark, 480);
  std::string none;
  ASSERT_EQ(In(a_, rejected, &data, &none), 0);
  EXPECT_EQ(a_->state, kEstablished);
  EXPECT_EQ(a_->frame_flags & ZPC_FRF_REFRESH, 0);
  // The acceptor asks until its watermark is below the lifetime, then sends.
  std::vector<unsigned> seen;
  ASSERT_EQ(Send(a_, i_, "reply", &data, &seen), 0);
  EXPECT_EQ(data, "reply");
  EXPECT_EQ(seen.back(), static_cast<unsigned>(ZPC_FR_DATA_WRAP));
  EXPECT_EQ(tm_->Count("init_sec_context"), 2); // never a new context
}

TEST_F(ZpcProtectTest, RefreshRequestedByTheAcceptorsApplication) {
  Up();
  Establish();
  tm_->Set("cred_time", 400); // credentials would not do for a lifetime refresh
  // An application request adds APP_REFRESH, so i_ starts a new context despite the same
  // cred_time.
  ASSERT_EQ(ZpcRefreshContext(a_), 0);
  std::string req;
  ASSERT_EQ(Out(a_, "reply", &req), 0);
  EXPECT_EQ(FrameFlags(req) & (ZPC_FRF_REFRESH | ZPC_FRF_APP_REFRESH),
            static_cast<unsigned>(ZPC_FRF_REFRESH | ZPC_FRF_APP_REFRESH));
  std::string data, init;
  ASSERT_EQ(In(i_, req, &data, &init), 0);
  EXPECT_EQ(FrameType(init), static_cast<unsigned>(ZPC_FR_INIT));
  EXPECT_EQ(i_->state, static_cast<uint32_t>(ZPC_ST_INI_REFR));
  std::string accept, ack;
  ASSERT_EQ(In(a_, init, &data, &accept), 0);
  EXPECT_EQ(a_->state, kEstablished);
  ASSERT_EQ(In(i_, accept, &data, &ack), 0);
  // The refresh ends with INIT_ACK from i_, which a_ must take before data flows again.
  EXPECT_EQ(FrameType(ack), static_cast<unsigned>(ZPC_FR_INIT_ACK));
  std::string none;
  ASSERT_EQ(In(a_, ack, &data, &none), 0);
  ASSERT_EQ(Send(a_, i_, "reply", &data), 0);
  EXPECT_EQ(data, "reply");
}

TEST_F(ZpcProtectTest, RefreshThatAuthenticatesAnotherPeerFails) {
  Up();
  Establish();
  // other_peer makes the refresh authenticate a different peer, which a_ refuses with
  // ZPCERR_REFRESH_WRONG_CRED and then drops its context.
  tm_->Set("other_peer", 1);
  ASSERT_EQ(ZpcRefreshContext(i_), 0);
  std::string init, data, back;
  ASSERT_EQ(Out(i_, "x", &init), 0);
  EXPECT_EQ(In(a_, init, &data, &back), ZPCERR_REFRESH_WRONG_CRED);
  EXPECT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_ERROR));
  EXPECT_EQ(a_->ctx, nullptr);
  const char *peer = nullptr;
  ASSERT_EQ(ZpcGetPeerName(a_, &peer), 0);
  EXPECT_STREQ(peer, "p:tmuser@ZPCTEST"); // still the one first authenticated

  // The same check at a first handshake against an expected peer.
  ZpcSessionDone(&i_);
  ZpcSessionDone(&a_);
  ZpcDone();
  tm_->Reset();
  Up();
  // a_ is replaced by a session that accepts only p:someone@ZPCTEST, so the peer the test
  // mechanism authenticates does not match.
  ZpcSessionDone(&a_);
  ASSERT_EQ(ZpcSessionInit(&a_), 0);
  ASSERT_EQ(ZpcSessionAcceptFrom(a_, 0, "p:someone@ZPCTEST"), 0);
  std::string got;
  // The first handshake fails with ZPCERR_AUTH_MISMATCH, and no data is delivered.
  EXPECT_EQ(Send(i_, a_, "x", &got), ZPCERR_AUTH_MISMATCH);
  EXPECT_TRUE(got.empty());
}

} // namespace
