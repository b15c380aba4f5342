// Zpc handshake through the test mechanism: the orders in which the two sides
// can meet, the checks of target and mechanism, the peer's notices, and
// frames that do not fit the state.

#include "tests/krn/zpc/zpcpair.h"

using namespace zpctest;

namespace {

// Shorthand for the established state, used in most checks below; the other states are cast at
// each use to match the uint32_t state field.
constexpr uint32_t kEstablished = ZPC_ST_ESTABLISHED;

// Adds nothing to ZpcPairTest; i_, a_, tm_ and the helpers Up, In, Out, Send, Establish and
// MakeFrame all come from that fixture.
class ZpcHandshakeTest : public ZpcPairTest {};

// With one_step set, a single ZpcPFrameOut call on an empty input completes the initiator. The
// acceptor answers the INIT with ACCEPT_ACK, which the initiator takes without a reply or any
// data.
TEST_F(ZpcHandshakeTest, OneStepMechanismSendsInitAndAcceptAck) {
  tm_->Set("one_step", 1);
  Up();
  gss_buffer_desc none = {0, nullptr};
  // used starts at 9 so that the later check for 0 shows ZpcPFrameOut wrote it.
  uint32_t used = 9;
  unsigned flags = 0;
  ASSERT_EQ(ZpcPFrameOut(i_, &none, &i_->frame, &used, &flags), 0);
  EXPECT_EQ(flags, static_cast<unsigned>(ZPC_STEP_FRAME)); // nothing more to come
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(i_->state, kEstablished);
  std::string init = Bytes(i_->frame.data, i_->frame.length);
  EXPECT_EQ(FrameType(init), static_cast<unsigned>(ZPC_FR_INIT));

  std::string data, back;
  ASSERT_EQ(In(a_, init, &data, &back), 0);
  EXPECT_EQ(a_->state, kEstablished);
  EXPECT_EQ(FrameType(back), static_cast<unsigned>(ZPC_FR_ACCEPT_ACK));
  std::string more;
  ASSERT_EQ(In(i_, back, &data, &more), 0);
  EXPECT_TRUE(more.empty());
  EXPECT_TRUE(data.empty());

  // The session now carries data. The acceptor reports the test mechanism's user as peer and the
  // ident of the adapter in slot 0.
  ASSERT_EQ(Send(i_, a_, "after one step", &data), 0);
  EXPECT_EQ(data, "after one step");
  const char *peer = nullptr;
  ASSERT_EQ(ZpcGetPeerName(a_, &peer), 0);
  EXPECT_STREQ(peer, "p:tmuser@ZPCTEST");
  char name[200];
  ASSERT_EQ(ZpcGetPeerAdapterName(a_, name, sizeof name), 0);
  EXPECT_STREQ(name, ZpcPAdapter(0)->ident);
}

// Out on an acceptor with no context yields an INIT_REQ instead of data and leaves done at 0. The
// full INIT, ACCEPT, INIT_ACK exchange follows before the held block is sent.
TEST_F(ZpcHandshakeTest, AcceptorSendingFirstAsksForTheHandshake) {
  Up();
  std::string req;
  // done starts at 1 so that the check for 0 proves Out cleared it.
  int done = 1;
  ASSERT_EQ(Out(a_, "reply", &req, &done), 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(FrameType(req), static_cast<unsigned>(ZPC_FR_INIT_REQ));
  EXPECT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_DO_ACCEPT));
  // The request announces the acceptor's levels.
  EXPECT_NE(FrameFlags(req) & ZPC_FRF_QOP_USE, 0u);

  std::string data, init, accept, ack, none;
  ASSERT_EQ(In(i_, req, &data, &init), 0);
  EXPECT_EQ(FrameType(init), static_cast<unsigned>(ZPC_FR_INIT));
  ASSERT_EQ(In(a_, init, &data, &accept), 0);
  EXPECT_EQ(FrameType(accept), static_cast<unsigned>(ZPC_FR_ACCEPT));
  ASSERT_EQ(In(i_, accept, &data, &ack), 0);
  EXPECT_EQ(FrameType(ack), static_cast<unsigned>(ZPC_FR_INIT_ACK));
  EXPECT_EQ(i_->state, kEstablished);
  // The acceptor's last step produces no frame and clears ack_pending; only after that is the held
  // block sent.
  ASSERT_EQ(In(a_, ack, &data, &none), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(a_->ack_pending, 0);

  // The block waited for the handshake and goes now.
  ASSERT_EQ(Send(a_, i_, "reply", &data), 0);
  EXPECT_EQ(data, "reply");
}

// With rounds set to 3, the mechanism needs three INIT and ACCEPT exchanges before either side is
// established.
TEST_F(ZpcHandshakeTest, SeveralRoundsOfInitAndAccept) {
  tm_->Set("rounds", 3);
  Up();
  std::string frame, data, back;
  ASSERT_EQ(Out(i_, "x", &frame), 0);
  int fixed = 0;
  ASSERT_EQ(ZpcQueryFixProcess(i_, &fixed), 0);
  EXPECT_EQ(fixed, 1); // a handshake binds the session to this process
  std::vector<unsigned> seen;
  // Odd-numbered frames go to the acceptor and even ones to the initiator. Each reply becomes the
  // next frame, and the loop ends at the first empty reply.
  while (!frame.empty()) {
    seen.push_back(FrameType(frame));
    ZPC_HDL to = seen.size() % 2 == 1 ? a_ : i_;
    ASSERT_EQ(In(to, frame, &data, &back), 0);
    frame = back;
  }
  std::vector<unsigned> want = {ZPC_FR_INIT, ZPC_FR_ACCEPT, ZPC_FR_INIT, ZPC_FR_ACCEPT, ZPC_FR_INIT, ZPC_FR_ACCEPT};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(i_->state, kEstablished);
  EXPECT_EQ(a_->state, kEstablished);
  // Four initiator calls against three acceptor calls: the initiator also processes the last
  // ACCEPT.
  EXPECT_EQ(tm_->Count("init_sec_context"), 4);
  EXPECT_EQ(tm_->Count("accept_sec_context"), 3);
  // Credentials and names were given back when the context was complete.
  EXPECT_EQ(i_->cred, nullptr);
  EXPECT_EQ(a_->cred, nullptr);
  EXPECT_EQ(i_->gss_name, nullptr);
  EXPECT_EQ(a_->gss_name, nullptr);
  // The process binding reported mid-handshake is released once the context is complete.
  ASSERT_EQ(ZpcQueryFixProcess(i_, &fixed), 0);
  EXPECT_EQ(fixed, 0);
  ASSERT_EQ(Send(i_, a_, "x", &data), 0);
  EXPECT_EQ(data, "x");
}

// The initiator asks for p:other while the acceptor is p:acc. The acceptor answers with an ERROR
// frame that carries a two-byte error code and stays in DO_ACCEPT. The initiator turns to ERROR
// with ZPCERR_WRONG_TARGET.
TEST_F(ZpcHandshakeTest, WrongTargetIsRefusedAndTheRestartGoesToTheGivenTarget) {
  Up("p:other@ZPCTEST", "p:acc@ZPCTEST");
  std::string init, data, error;
  ASSERT_EQ(Out(i_, "x", &init), 0);
  ASSERT_EQ(In(a_, init, &data, &error), 0);
  EXPECT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_DO_ACCEPT));
  ASSERT_EQ(FrameType(error), static_cast<unsigned>(ZPC_FR_ERROR));
  ZPC_FRAME fr;
  // The frame is parsed with a null session handle, only to read its extensions.
  ASSERT_EQ(ZpcPUnFrame(nullptr, error.data(), error.size(), &fr), 0);
  ASSERT_EQ(fr.ext[ZPC_EXT_ERRCODE].length, 2);
  EXPECT_EQ(Bytes(fr.ext[ZPC_EXT_ERRCODE].data, 2), Bytes("\x00\x28", 2));

  std::string none;
  EXPECT_EQ(In(i_, error, &data, &none), ZPCERR_WRONG_TARGET);
  EXPECT_EQ(i_->state, static_cast<uint32_t>(ZPC_ST_ERROR));
  const char *peer = nullptr;
  ASSERT_EQ(ZpcGetPeerName(i_, &peer), 0);
  EXPECT_STREQ(peer, "p:acc@ZPCTEST"); // whom it really reached
  // A session in ERROR refuses further output with ZPCERR_DEAD.
  EXPECT_EQ(Out(i_, "x", &none), ZPCERR_DEAD);

  // The acceptor asks again: the initiator restarts towards its own target.
  std::string req, again;
  // A fresh request from the acceptor revives the initiator. Its new INIT carries the original
  // target in the ACL key extension, and its peer name goes back to that target, so the acceptor
  // refuses again.
  ASSERT_EQ(Out(a_, "y", &req), 0);
  ASSERT_EQ(In(i_, req, &data, &again), 0);
  ASSERT_EQ(FrameType(again), static_cast<unsigned>(ZPC_FR_INIT));
  ASSERT_EQ(ZpcPUnFrame(nullptr, again.data(), again.size(), &fr), 0);
  EXPECT_NE(Bytes(fr.ext[ZPC_EXT_ACLKEY].data, fr.ext[ZPC_EXT_ACLKEY].length).find("other@ZPCTEST"),
            std::string::npos);
  ASSERT_EQ(ZpcGetPeerName(i_, &peer), 0);
  EXPECT_STREQ(peer, "p:other@ZPCTEST");
  ASSERT_EQ(In(a_, again, &data, &error), 0);
  EXPECT_EQ(FrameType(error), static_cast<unsigned>(ZPC_FR_ERROR));
}

// The acceptor has no name of its own and uses default credentials. Its me.aclkey stays null
// before and after the handshake, so the initiator's requested target is never recorded as the
// acceptor's identity.
TEST_F(ZpcHandshakeTest, AcceptorWithoutOwnNameNeverTakesThePeersTarget) {
  Up("p:someone.else@ZPCTEST", "");
  std::string init, data, accept;
  ASSERT_EQ(Out(i_, "x", &init), 0);
  ASSERT_EQ(In(a_, init, &data, &accept), 0);
  ASSERT_EQ(FrameType(accept), static_cast<unsigned>(ZPC_FR_ACCEPT));
  // The acceptor's token names the credentials it used: the default ones.
  ZPC_FRAME fr;
  ASSERT_EQ(ZpcPUnFrame(nullptr, accept.data(), accept.size(), &fr), 0);
  EXPECT_EQ(Bytes(fr.token, fr.token_len), "A1:tmuser@ZPCTEST");
  EXPECT_EQ(a_->me.aclkey, nullptr);
  EXPECT_EQ(a_->me.print_type, 0u);
  std::string none;
  ASSERT_EQ(In(i_, accept, &data, &none), 0);
  EXPECT_EQ(a_->state, kEstablished);
  EXPECT_EQ(a_->me.aclkey, nullptr);
}

// Trace is read at the end for the acceptor's message, so the trace level is raised first.
TEST_F(ZpcHandshakeTest, InitOfAnotherMechanismEndsInError) {
  Up();
  Level(1);
  std::string init, data, back;
  ASSERT_EQ(Out(i_, "x", &init), 0);
  // Overwriting two bytes of a valid INIT makes it name an unknown mechanism. The acceptor fails
  // with ZPCERR_INCOMPAT_MECH, enters ERROR and sends no reply.
  init[20] = 0;
  init[21] = 77; // a mechanism id no loaded adapter has
  EXPECT_EQ(In(a_, init, &data, &back), ZPCERR_INCOMPAT_MECH);
  EXPECT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_ERROR));
  EXPECT_TRUE(back.empty());
  EXPECT_NE(Trace().find("non-interoperable"), std::string::npos);
}

// Each notice reaches an established initiator. The session becomes DEAD, its ctx is released, and
// both Out and In fail afterwards with ZPCERR_DEAD.
TEST_F(ZpcHandshakeTest, PeerNoticesEndTheSession) {
  struct Case {
    unsigned type;
    std::string data;
    int rc;
  } cases[] = {
      {ZPC_FR_ACCEPT_FAILED, "", ZPCERR_AUTH_FAILED},
      {ZPC_FR_SHUTDOWN, "", ZPCERR_SHUTDOWN},
      {ZPC_FR_SHUTDOWN_MSG, "goodbye", ZPCERR_SHUTDOWN_MSG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(ZpcIFrameName(c.type));
    Up();
    Establish();
    std::string data, back;
    EXPECT_EQ(In(i_, MakeFrame(c.type, "", c.data), &data, &back), c.rc);
    EXPECT_EQ(i_->state, static_cast<uint32_t>(ZPC_ST_DEAD));
    EXPECT_EQ(i_->ctx, nullptr);
    EXPECT_EQ(data, c.data); // the shutdown message comes with its text
    EXPECT_EQ(Out(i_, "x", &back), ZPCERR_DEAD);
    EXPECT_EQ(In(i_, MakeFrame(ZPC_FR_DATA_OPEN, "", "x"), &data, &back), ZPCERR_DEAD);
    // Each case kills the initiator, so the pair and the library are torn down here and the next
    // case's Up starts from nothing.
    ZpcSessionDone(&i_);
    ZpcSessionDone(&a_);
    ZpcDone();
  }
}

// Out-of-place frames never change state or produce a reply. Some are silently ignored with rc 0;
// others are refused with ZPCERR_WRONG_FRAME.
TEST_F(ZpcHandshakeTest, FramesThatDoNotFitTheStateChangeNothing) {
  Up();
  Level(1);
  std::string data, back;
  // Data before the context is complete: nothing delivered, nothing sent.
  EXPECT_EQ(In(a_, MakeFrame(ZPC_FR_DATA_OPEN, "", "early"), &data, &back), 0);
  EXPECT_TRUE(data.empty());
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_DO_ACCEPT));
  // A refresh asked for before there is a context to refresh.
  EXPECT_EQ(In(i_, MakeFrame(ZPC_FR_INIT_REQ, "", "", ZPC_FRF_REFRESH | ZPC_FRF_APP_REFRESH), &data, &back),
            ZPCERR_WRONG_FRAME);
  EXPECT_EQ(i_->state, static_cast<uint32_t>(ZPC_ST_DO_INITIATE));
  EXPECT_TRUE(back.empty());
  // A frame of a type this side does not know.
  std::string odd = MakeFrame(ZPC_FR_INIT_REQ, "", "");
  // Overwriting byte 8 of a valid frame gives the unknown type; In ignores it with rc 0.
  odd[8] = 20;
  EXPECT_EQ(In(a_, odd, &data, &back), 0);
  EXPECT_TRUE(back.empty());

  // Once established, every handshake frame in the table is refused on the side it is sent to, and
  // the state stays ESTABLISHED.
  Establish();
  struct Case {
    ZPC_HDL *session;
    unsigned type;
    std::string token;
  } cases[] = {
      {&a_, ZPC_FR_ACCEPT, "A1:x"},     {&a_, ZPC_FR_ACCEPT_ACK, ""}, {&i_, ZPC_FR_INIT_ACK, ""},
      {&i_, ZPC_FR_INIT, "I1:x"},       {&a_, ZPC_FR_INIT_REQ, ""},   {&a_, ZPC_FR_ACCEPT_FAILED, ""},
      {&i_, ZPC_FR_REVERSE_REQ, ""},    {&a_, ZPC_FR_INIT, "I1:x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(ZpcIFrameName(c.type));
    // Only REVERSE_REQ is sent with a payload; every other case has an empty one.
    std::string payload = c.type == ZPC_FR_REVERSE_REQ ? "r" : "";
    EXPECT_EQ(In(*c.session, MakeFrame(c.type, c.token, payload), &data, &back), ZPCERR_WRONG_FRAME);
    EXPECT_EQ((*c.session)->state, kEstablished);
    EXPECT_TRUE(back.empty());
  }
  // These refusals leave an "Unexpected situation" line in the trace.
  EXPECT_NE(Trace().find("Unexpected situation"), std::string::npos);
  // A REJECTED outside a refresh request is ignored once established.
  EXPECT_EQ(In(i_, MakeFrame(ZPC_FR_REJECTED, "", ""), &data, &back), 0);
  EXPECT_EQ(i_->state, kEstablished);
  // The ignored REJECTED left the session usable in both directions.
  ASSERT_EQ(Send(i_, a_, "still there", &data), 0);
  EXPECT_EQ(data, "still there");
  // A damaged frame.
  EXPECT_EQ(In(a_, "ZPCFRAME-not-really-a-frame", &data, &back), ZPCERR_INVALID_FRAME);
  EXPECT_EQ(a_->state, kEstablished);
}

// The test mechanism fails accept_sec_context with the set major status and minor 42. The acceptor
// returns ZPCERR_GSSAPI, enters ERROR and releases ctx. Its error record holds the fixed message
// plus the mechanism's major and minor texts.
TEST_F(ZpcHandshakeTest, FailingMechanismEndsTheHandshakeWithItsTexts) {
  Up();
  tm_->Set("fail_accept_sec_context", 0xD0000);
  tm_->Set("fail_minor", 42);
  std::string init, data, back;
  ASSERT_EQ(Out(i_, "x", &init), 0);
  EXPECT_EQ(In(a_, init, &data, &back), ZPCERR_GSSAPI);
  EXPECT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_ERROR));
  EXPECT_EQ(a_->ctx, nullptr);
  ASSERT_NE(a_->err, nullptr);
  EXPECT_STREQ(a_->err->message, "Unable to establish the security context");
  EXPECT_NE(std::string(a_->err->major_text).find("zpctm major"), std::string::npos);
  EXPECT_NE(std::string(a_->err->minor_text).find("zpctm minor 42"), std::string::npos);
  EXPECT_EQ(Out(a_, "x", &back), ZPCERR_DEAD);
}

} // namespace
