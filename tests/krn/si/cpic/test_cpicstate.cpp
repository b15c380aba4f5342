// The state check as one table, the NI checks of quiet conversations against
// a plain-socket peer, and the per-conversation extension calls.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/gw/gwxx.h"
#include "krn/si/gw/gwxxtext.h"
#include "tests/base/dptrc/trace_fixture.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "tests/peers/rawframe.h"

namespace {

// CpicState sets conversations up directly in conv_proto slots, with no gateway, so that single
// checks can be run against them.
class CpicState : public CpicTraceFixture {
 protected:
  // Takes a free slot and copies CONV_ID_LEN bytes of id into both conv_id and gw_conv_id, so ids
  // must be that long; returns null when no slot is free.
  static CONV_PROTO *NewConv(const char *id) {
    int slot = -1;
    if (STIGetNewConv("test", &slot) != CM_OK) return nullptr;
    CONV_PROTO *c = &conv_proto[slot];
    memcpy(c->conv_id, id, CONV_ID_LEN);
    memcpy(c->gw_conv_id, id, CONV_ID_LEN);
    return c;
  }
  // A write handle of the conversation connected to a plain-socket peer.
  static bool Connect(CONV_PROTO *c, rawframe::Listener &listener, int *peer_fd) {
    // Opens an NI handle to the listener with a 5000 time-out, accepts the peer end, and uses the
    // one handle for both reading and writing.
    NI_HDL h = -1;
    if (NiHandle("127.0.0.1", std::to_string(listener.port()).c_str(), 5000, &h) != 0) return false;
    *peer_fd = listener.Accept();
    c->read_hdl = c->write_hdl = h;
    return *peer_fd >= 0;
  }
};

// Each row gives the function called, the interrupted function and the order mark, then the
// expected result and the mark afterwards. An accepted conversation (mark 2) lets a receive
// through and moves the mark to 1: CMRCV with mark 2 leaves 1.
TEST_F(CpicState, CheckTable) {
  struct Case {
    int function, interrupted, order;
    int rc, order_after;
    const char *trace;
  } cases[] = {
      {CPIC_FUNC_CMSRT, CPIC_FUNC_CMSEND, 2, 0, 2, nullptr},
      {CPIC_FUNC_ZPCNAME, CPIC_FUNC_CMSEND, 2, 0, 2, nullptr},
      {CPIC_FUNC_ACLKEY, CPIC_FUNC_CMSEND, 2, 0, 2, nullptr},
      {CPIC_FUNC_ZPCNAMETOACLKEY, CPIC_FUNC_CMSEND, 2, 0, 2, nullptr},
      {CPIC_FUNC_ACLKEYTOZPCNAME, CPIC_FUNC_CMSEND, 2, 0, 2, nullptr},
      {CPIC_FUNC_ZPCMODE, CPIC_FUNC_CMSEND, 2, 0, 2, nullptr},
      // An interrupted receive lets every call through.
      {CPIC_FUNC_CMSEND, CPIC_FUNC_CMRCV, 0, 0, 0, nullptr},
      {CPIC_FUNC_SETTRACE, CPIC_FUNC_CMRCV, 0, 0, 0, nullptr},
      // Another interrupted call: only itself, a deallocate, a cancel.
      {CPIC_FUNC_CMRCV, CPIC_FUNC_CMSEND, 0, 20, 0,
       "STIW9LocCheckState: continue with interrupted function CMSEND instead of CMRCV"},
      {CPIC_FUNC_CMSEND, CPIC_FUNC_CMSEND, 0, 0, 0, nullptr},
      {CPIC_FUNC_CMDEAL, CPIC_FUNC_CMSEND, 0, 0, 0, nullptr},
      {CPIC_FUNC_CANCEL, CPIC_FUNC_CMSEND, 0, 0, 0, nullptr},
      {CPIC_FUNC_DELETE, CPIC_FUNC_CMSEND, 0, 20, 0, nullptr},
      {CPIC_FUNC_CMSEND, CPIC_FUNC_KUV_SYNC, 0, 0, 0, nullptr},
      {CPIC_FUNC_CMRCV, CPIC_FUNC_KUV_SYNC, 0, 20, 0, nullptr},
      // An accepted conversation begins with a receive.
      {CPIC_FUNC_CMSEND, 0, 2, 25, 2, nullptr},
      {CPIC_FUNC_CMDEAL, CPIC_FUNC_CMSEND, 2, 25, 2, nullptr},
      {CPIC_FUNC_CMSEND, CPIC_FUNC_CMSEND, 2, 25, 2, nullptr},
      {CPIC_FUNC_CMSEND, CPIC_FUNC_CMRCV, 2, 25, 2, nullptr},
      {CPIC_FUNC_CMRCV, 0, 2, 0, 1, nullptr},
      {CPIC_FUNC_CMRCV, CPIC_FUNC_CMRCV, 2, 0, 1, nullptr},
      {CPIC_FUNC_ACCPTP, 0, 2, 0, 2, nullptr},
      {CPIC_FUNC_CMSEND, 0, 1, 0, 1, nullptr},
      {CPIC_FUNC_CMSEND, 0, 3, 0, 3, nullptr},  // registered programs
  };
  for (const Case &c : cases) {
    ErrClear();
    // The check takes the interrupted function and the mark by pointer, and may change them; rc
    // starts at -7 so that a missing write shows.
    unsigned char interrupted = (unsigned char)c.interrupted;
    int32_t order = c.order;
    int rc = -7;
    std::string label = std::to_string(c.function) + " after " + std::to_string(c.interrupted) + " mark " +
                        std::to_string(c.order);
    EXPECT_EQ(STIW9LocCheckState("STATECHK", c.function, &interrupted, &order, &rc), c.rc) << label;
    EXPECT_EQ(rc, c.rc) << label;
    EXPECT_EQ(order, c.order_after) << label;
    // Refused rows must record C_STATE_CHECK with a detail naming RECEIVE, and passing rows must
    // leave no error record.
    if (c.rc == CM_PROGRAM_STATE_CHECK) {
      EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), C_STATE_CHECK) << label;
      EXPECT_NE(std::string(ErrGetFld(ERR_FLD_DETAIL)).find("RECEIVE"), std::string::npos) << label;
    } else {
      EXPECT_FALSE(ErrIsAInfo()) << label << ": no error record";
    }
    if (c.trace != nullptr) {
      EXPECT_NE(Trace().find(c.trace), std::string::npos) << label << Trace();
    }
  }
}

TEST_F(CpicState, NiChecksOfAQuietConversation) {
  CONV_PROTO *c = NewConv("PINGPING");
  rawframe::Listener listener;
  int fd = -1;
  ASSERT_TRUE(Connect(c, listener, &fd));
  rawframe::Peer peer(fd);
  time_t now = time(nullptr);
  std::string got;

  // With ping off, even 1000 seconds of silence sends nothing.
  c->ping = 0;
  c->last_activity = now - 1000;
  EXPECT_EQ(STISendConvNiping(c, now), 0);
  c->ping = 1;
  c->ping_reply = 1;
  c->ping_timeout = 1000;
  c->last_activity = now - 10;  // within the period: nothing
  EXPECT_EQ(STISendConvNiping(c, now), 0);
  // Recv(1, 100) returning empty means no byte arrived within 100 ms.
  EXPECT_EQ(peer.Recv(1, 100), "");

  // One second past cpic_ping_period sends NI_PING, counts one unanswered check, and moves
  // last_activity to now.
  c->last_activity = now - (cpic_ping_period + 1);
  EXPECT_EQ(STISendConvNiping(c, now), 0);
  ASSERT_TRUE(peer.RecvFrame(&got, 2000));
  EXPECT_EQ(got.substr(0, 7), "NI_PING");
  EXPECT_EQ(c->unanswered_checks, 1u);
  EXPECT_EQ(c->last_activity, now) << "the reply time-out counts from the first check";

  // Without a wanted reply the check is a pong, never answered.
  c->ping_reply = 0;
  c->last_activity = now - (cpic_ping_period + 1);
  EXPECT_EQ(STISendConvNiping(c, now), 0);
  ASSERT_TRUE(peer.RecvFrame(&got, 2000));
  EXPECT_EQ(got.substr(0, 7), "NI_PONG");
  EXPECT_EQ(c->unanswered_checks, 2u);

  // Too many unanswered checks for too long: the partner counts as gone.
  int saved_timeout = cpic_ping_reply_timeout;
  cpic_ping_reply_timeout = 30;
  c->ping_reply = 1;
  c->unanswered_checks = (uint32_t)cpic_no_nicheck;
  c->last_activity = now - 31;
  EXPECT_EQ(STISendConvNiping(c, now), CM_UNSUCCESSFUL);
  EXPECT_TRUE(c->unresponsive);
  c->last_activity = now - 29;
  c->unresponsive = 0;
  EXPECT_EQ(STISendConvNiping(c, now), 0) << "not yet past the reply time-out, within the period";
  // The global is restored so later tests see the previous value.
  cpic_ping_reply_timeout = saved_timeout;

  // The walk takes only waiting registrations in select mode whose gateway answers checks.
  c->unanswered_checks = 0;
  c->last_activity = now - (cpic_ping_period + 1);
  // The plain conversation is not picked by the walk; only after select mode, GW_REG_WAITING and
  // GW_ACCEPT_NIPING are set does it get a check.
  EXPECT_EQ(STISendNiping(now), 0);
  EXPECT_EQ(c->unanswered_checks, 0u);
  c->select_mode = 1;
  c->reg_state = GW_REG_WAITING;
  c->accept_info = GW_ACCEPT_NIPING;
  EXPECT_EQ(STISendNiping(now), 0);
  EXPECT_EQ(c->unanswered_checks, 1u);
  ASSERT_TRUE(peer.RecvFrame(&got, 2000));
  NiCloseHandle(c->write_hdl);
}

// Setting the trace writes to the conversation's own stream, and getting it returns the same level
// and FILE pointer.
TEST_F(CpicState, ConversationTraceAndDelete) {
  CONV_PROTO *c = NewConv("TRACE001");
  FILE *own = fopen((dir_ + "/own").c_str(), "w");
  ASSERT_NE(own, nullptr);
  int rc = -7;
  EXPECT_EQ(KUV_CMSETCONVTRACE("TRACE001", 3, own, &rc), CM_OK);
  int level = -1;
  FILE *stream = nullptr;
  EXPECT_EQ(KUV_CMGETCONVTRACE("TRACE001", &level, &stream, &rc), CM_OK);
  EXPECT_EQ(level, 3);
  EXPECT_EQ(stream, own);
  fflush(own);
  std::string own_trace = trctest::read_file(dir_ + "/own");
  EXPECT_NE(own_trace.find("KUV_CMSETCONVTRACE: conversation_ID: TRACE001"), std::string::npos) << own_trace;
  EXPECT_NE(own_trace.find("KUV_CMGETCONVTRACE: conversation_ID: TRACE001, trace=3"), std::string::npos);

  // Refused by the state check: nothing changes.
  c->call_order = 2;
  EXPECT_EQ(KUV_CMSETCONVTRACE("TRACE001", 1, nullptr, &rc), CM_PROGRAM_STATE_CHECK);
  EXPECT_EQ(c->trace_level, 3);
  EXPECT_EQ(c->trace_file, own);
  c->call_order = 0;
  // The stream is unhooked before fclose so the conversation keeps no pointer to a closed file.
  c->trace_file = nullptr;
  fclose(own);

  EXPECT_EQ(KUV_CMSETCONVTRACE(nullptr, 1, nullptr, &rc), CM_PARAMETER_ERROR);
  rawframe::Listener listener;
  int fd = -1;
  ASSERT_TRUE(Connect(c, listener, &fd));
  rawframe::Peer peer(fd);
  // Deleting a connected conversation closes its handle without sending anything, and a second
  // delete finds no conversation (C_NO_CONV).
  EXPECT_EQ(KUV_CMDELETE("TRACE001", &rc), CM_OK);
  EXPECT_EQ(peer.Recv(1, 2000), "") << "the handle is closed, nothing sent";
  EXPECT_EQ(KUV_CMDELETE("TRACE001", &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), C_NO_CONV);
}

TEST_F(CpicState, DistributedTraceIdentity) {
  CONV_PROTO *c = NewConv("DTDTDTDT");
  DISTRIBUTED_TRACING_1 in = {};
  in.version = 1;
  memcpy(in.creator_id, "JAVA", 5);
  // Each pair of assignments is one statement joined by the comma operator: root bytes A0..AF and
  // connection bytes 00..0F.
  for (int i = 0; i < 16; i++) in.root_id[i] = (unsigned char)(0xA0 + i), in.connection_id[i] = (unsigned char)i;
  in.counter = 7;
  STICreateDt("test", &in, c);
  c->dt_counter = 9;  // the value of the request headers
  DISTRIBUTED_TRACING_1 out;
  // Filling out with 0x55 makes any field that KUV_CMGETDT leaves unwritten show up.
  memset(&out, 0x55, sizeof out);
  int rc = -7;
  ASSERT_EQ(KUV_CMGETDT("DTDTDTDT", &out, &rc), CM_OK);
  EXPECT_EQ(out.version, 1);
  EXPECT_STREQ(out.creator_id, "JAVA");
  EXPECT_EQ(memcmp(out.root_id, in.root_id, 16), 0);
  EXPECT_EQ(memcmp(out.connection_id, in.connection_id, 16), 0);
  // The counter handed back is dt_counter (9), while the trace line checked below still ends in
  // _7, the counter given at creation.
  EXPECT_EQ(out.counter, 9u);
  EXPECT_NE(Trace().find("KUV_CMGETDT: {root-id=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF}_"
                         "{conn-id=000102030405060708090A0B0C0D0E0F}_7"),
            std::string::npos)
      << Trace();
  // Every call on the conversation opens with its identity in the trace.
  EXPECT_NE(Trace().find("KUV_CMGETDT:START: {root-id=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF}_"), std::string::npos)
      << Trace();
  EXPECT_EQ(KUV_CMGETDT("DTDTDTDT", nullptr, &rc), CM_PARAMETER_ERROR);
}

// Kind 1 returns a copy of gw_host, which the caller frees. Kinds 2 and 3 fail because no service
// or destination is set, and kinds 0 and 5 are out of range.
TEST_F(CpicState, ConnectionFacts) {
  CONV_PROTO *c = NewConv("INFOINFO");
  c->gw_host = strdup("gwhost1");
  c->gw_hdr_version = 4;
  struct Case {
    int kind;
    bool null_text;
    int rc;
    const char *text;
  } cases[] = {
      {1, false, CM_OK, "gwhost1"},
      {2, false, CM_PRODUCT_SPECIFIC_ERROR, nullptr},  // no service
      {3, false, CM_PRODUCT_SPECIFIC_ERROR, nullptr},  // no destination
      {1, true, CM_PARAMETER_ERROR, nullptr},
      {5, false, CM_PARAMETER_ERROR, nullptr},
      {0, false, CM_PARAMETER_ERROR, nullptr},
  };
  for (const Case &k : cases) {
    char *text = nullptr;
    int rc = -7;
    EXPECT_EQ(KUV_CMCONVINFO("INFOINFO", k.kind, k.null_text ? nullptr : &text, nullptr, &rc), k.rc) << k.kind;
    if (k.text != nullptr) {
      EXPECT_STREQ(text, k.text);
      EXPECT_NE(text, c->gw_host) << "a copy";
    }
    free(text);
  }
  int number = 0, rc = 0;
  // Kind 4 answers through number with gw_hdr_version, so a null number is refused.
  EXPECT_EQ(KUV_CMCONVINFO("INFOINFO", 4, nullptr, &number, &rc), CM_OK);
  EXPECT_EQ(number, 4);
  EXPECT_EQ(KUV_CMCONVINFO("INFOINFO", 4, nullptr, nullptr, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMCONVINFO("NOTTHERE", 1, nullptr, nullptr, &rc), CM_PARAMETER_ERROR);
}

TEST_F(CpicState, KeepAlive) {
  CONV_PROTO *c = NewConv("KEEPKEEP");
  rawframe::Listener listener;
  int fd = -1;
  ASSERT_TRUE(Connect(c, listener, &fd));
  rawframe::Peer peer(fd);
  int rc = -7;
  // A gateway that does not answer checks gets none.
  c->accept_info = 0;
  EXPECT_EQ(KUV_CMKEEPALIVE("KEEPKEEP", 1000, &rc), CM_OK);
  EXPECT_EQ(peer.Recv(1, 100), "");
  c->accept_info = GW_ACCEPT_NIPING;
  EXPECT_EQ(KUV_CMKEEPALIVE("KEEPKEEP", 1000, &rc), CM_PROGRAM_STATE_CHECK) << "not allocated";
  c->established = 1;
  // An interrupted send is not disturbed.
  c->timeout_count = 1;
  c->interrupted_func = CPIC_FUNC_CMSEND;
  EXPECT_EQ(KUV_CMKEEPALIVE("KEEPKEEP", 1000, &rc), CM_OK);
  EXPECT_EQ(peer.Recv(1, 100), "");
  c->interrupted_func = CPIC_FUNC_CMRCV;
  EXPECT_EQ(KUV_CMKEEPALIVE("KEEPKEEP", 1000, &rc), CM_OK);
  std::string got;
  ASSERT_TRUE(peer.RecvFrame(&got, 2000));
  EXPECT_EQ(got.substr(0, 7), "NI_PING");
  EXPECT_EQ(c->unanswered_checks, 1u);
  // At cpic_no_nicheck unanswered checks the call fails and sends no further ping; with no handles
  // left it is a parameter error.
  c->unanswered_checks = (uint32_t)cpic_no_nicheck;
  EXPECT_EQ(KUV_CMKEEPALIVE("KEEPKEEP", 1000, &rc), CM_UNSUCCESSFUL);
  EXPECT_EQ(peer.Recv(1, 100), "");
  NiCloseHandle(c->write_hdl);
  c->write_hdl = c->read_hdl = -1;
  EXPECT_EQ(KUV_CMKEEPALIVE("KEEPKEEP", 1000, &rc), CM_PARAMETER_ERROR) << "not connected";
}

TEST(CpicPing, SettingsInOrder) {
  int rc = -7;
  int period = cpic_ping_period, timeout = cpic_ping_timeout;
  // Periods 9 and 86401 are refused before anything is stored.
  for (int bad : {9, 86401}) {
    EXPECT_EQ(KUV_CMSETPING(1, 1, bad, 50, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(cpic_ping_period, period);
    EXPECT_EQ(cpic_ping_timeout, timeout);
  }
  // Steps before the refused one keep what they set.
  EXPECT_EQ(KUV_CMSETPING(0, 1, 60, 50, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(cpic_ping_period, 60);
  EXPECT_EQ(cpic_ping_timeout, 50);
  EXPECT_EQ(cpic_ping, 0);
  EXPECT_EQ(cpic_ping_set, 1);
  EXPECT_EQ(KUV_CMSETPING(1, 0, 60, -1, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMSETPING(1, 1, 120, 70, &rc), CM_OK);
  EXPECT_EQ(cpic_ping, 1);
  EXPECT_EQ(cpic_ping_reply, 1);
  EXPECT_EQ(cpic_ping_period, 120);

  // KUV_CMSETPING2 adds a reply time-out: 5 is refused and 30 accepted, 0 keeps the current value,
  // and a period of 5 is still refused.
  EXPECT_EQ(KUV_CMSETPING2(1, 1, 5, 120, 70, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(cpic_ping_reply_timeout, 0);
  EXPECT_EQ(KUV_CMSETPING2(1, 1, 30, 120, 70, &rc), CM_OK);
  EXPECT_EQ(cpic_ping_reply_timeout, 30);
  EXPECT_EQ(KUV_CMSETPING2(1, 1, 0, 120, 70, &rc), CM_OK);
  EXPECT_EQ(cpic_ping_reply_timeout, 30) << "0 keeps the current one";
  EXPECT_EQ(KUV_CMSETPING2(1, 1, 30, 5, 70, &rc), CM_PARAMETER_ERROR);
  // All ping globals are put back so other tests start from the old settings.
  cpic_ping = 0, cpic_ping_reply = 0, cpic_ping_reply_timeout = 0, cpic_ping_set = 0;
  cpic_ping_period = period, cpic_ping_timeout = timeout;
}

}  // namespace
