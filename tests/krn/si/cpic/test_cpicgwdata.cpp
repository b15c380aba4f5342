// Data of whole conversations against the test gateway process
// (tests/peers/gwconnect.py, its partner echoing the client's data): turns
// with held sends, streaming pushes, large echoes in several answers,
// answers delayed, split or behind pings, the partner's end and cancel
// request, a stalled answer cancelled, and answers cut or malformed.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/si/cpic/w9cpicgw.h"
#include "krn/si/gw/gwxx.h"
#include "tests/base/si/si_fixture.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "tests/peers/gwconnect.h"
#include "tests/support/bytes.h"

namespace {

uint32_t At32(const std::string &m, size_t off) { return kuvtest::GetBe32(m, off); }

std::string Pattern(size_t n, char first = 'A') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(first + i % 26);
  return s;
}

int64_t MillisecondsOf(const std::function<void()> &call) {
  auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The request types a connection's gateway saw after INIT and ALLOCATE.
std::vector<int> Types(const gwpeer::Report &r) {
  std::vector<int> out;
  auto it = r.msgs.find(0);
  if (it == r.msgs.end()) return out;
  for (size_t i = 2; i < it->second.size(); i++) out.push_back((unsigned char)it->second[i][1]);
  return out;
}

class CpicGwData : public CpicGatewayFixture {
 protected:
  // A started conversation with the echoing gateway of the given options.
  void Start(std::vector<std::string> options, bool streaming, bool buffering = true) {
    options.insert(options.begin(), {"--scenario", "conv", "--data", "echo", "--idle", "10"});
    gw_ = std::make_unique<gwpeer::Gateway>(options);
    ASSERT_FALSE(gw_->Port().empty());
    ASSERT_EQ(Init(gw_->Port(), id_, streaming ? 1 : 0), CM_OK) << ErrPr();
    ASSERT_EQ(STALLC(id_, nullptr), CM_OK) << ErrPr();
    c_ = STISearchConv(id_, 0, 0);
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(c_->streaming, streaming ? 1 : 0);
    if (!buffering) c_->buffer_state = BUFFER_DISABLED;
  }
  int Send(const std::string &data) {
    int32_t n = (int32_t)data.size(), rts = -1;
    int rc = -1;
    int r = STSEND(id_, data.data(), &n, &rts, &rc);
    EXPECT_EQ(r, rc);
    return r;
  }
  CpicRcv Receive(int32_t requested) { return CpicReceive(id_, requested); }
  bool Gone() { return STISearchConv(id_, 0, 0) == nullptr; }
  void Deallocate() {
    int rc = -1;
    EXPECT_EQ(STDEAL(id_, &rc), CM_OK);
  }
  // The gateway's report once it ended without a fault.
  gwpeer::Report Finish() {
    gwpeer::Report r = gwpeer::Parse(*gw_);
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(cpic_curr_conv, start_conv_);
    return r;
  }

  std::unique_ptr<gwpeer::Gateway> gw_;
  char id_[8] = {};
  CONV_PROTO *c_ = nullptr;
};

// One KUV_SEND with receive per turn; the echo comes back whole.
TEST_F(CpicGwData, TurnsWithHeldSends) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    Start({}, streaming);
    for (int turn = 0; turn < 3; turn++) {
      std::string data = "turn " + std::to_string(turn) + " " + Pattern(100 * turn);
      ASSERT_EQ(Send(data), CM_OK);
      CpicRcv r = Receive(500);
      ASSERT_EQ(r.rc, CM_OK) << ErrPr();
      EXPECT_EQ(r.data, data);
      EXPECT_EQ(r.data_received, 2);
    }
    Deallocate();
    gwpeer::Report r = Finish();
    const std::vector<std::string> &m = r.msgs[0];
    ASSERT_EQ(m.size(), 6u) << r.text;
    for (int turn = 0; turn < 3; turn++) {
      const std::string &k = m[2 + turn];
      EXPECT_EQ((unsigned char)k[1], KUV_SEND);
      EXPECT_EQ(k[31], F_V_SEND_DATA | F_V_RECEIVE);
      EXPECT_EQ(At32(k, k.size() - 4), streaming ? 34048u : 500u);
    }
    EXPECT_EQ(m[5][1], DEALLOCATE);
    EXPECT_TRUE(r.Has("deallocate 0"));
    EXPECT_EQ(r.closed, std::vector<int>{0});
  }
}

// With streaming the partner's further messages arrive without a request
// until the client sends again.
TEST_F(CpicGwData, StreamingPushesTheFurtherMessages) {
  Start({}, true, false);
  const std::string middle = Pattern(250);
  for (const std::string &d : {std::string("first"), middle, std::string("third")}) ASSERT_EQ(Send(d), CM_OK);
  struct Piece {
    std::string data;
    int32_t data_received;
  } want[] = {{"first", 2}, {middle.substr(0, 100), 3}, {middle.substr(100, 100), 3}, {middle.substr(200), 2},
              {"third", 2}};
  for (const Piece &p : want) {
    CpicRcv r = Receive(100);
    ASSERT_EQ(r.rc, CM_OK) << ErrPr();
    EXPECT_EQ(r.data, p.data);
    EXPECT_EQ(r.data_received, p.data_received);
  }
  ASSERT_EQ(Send("again"), CM_OK);
  EXPECT_EQ(Receive(100).data, "again");
  Deallocate();
  gwpeer::Report r = Finish();
  // Buffering, off after the second send, is on again after the receive.
  EXPECT_EQ(Types(r), (std::vector<int>{ASEND_DATA, ASEND_DATA, ASEND_DATA, RECEIVE, KUV_SEND, DEALLOCATE}))
      << r.text;
}

// An echo of 64000 bytes comes in answers of at most the requested length
// or 33968 bytes, the last piece of the last answer complete.
TEST_F(CpicGwData, LargeEchoInSeveralAnswers) {
  const std::string data = Pattern(32000);
  struct Case {
    bool streaming;
    int32_t requested;
    std::vector<int32_t> pieces;  // lengths handed out, the last one complete
    int receives;                 // RECEIVE requests the gateway sees
  } cases[] = {{false, 32000, {32000, 32000}, 2}, {true, 27999, {27999, 5969, 27999, 2033}, 1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.streaming);
    Start({"--echo-times", "2"}, k.streaming, false);
    ASSERT_EQ(Send(data), CM_OK);
    std::string got;
    for (size_t i = 0; i < k.pieces.size(); i++) {
      CpicRcv r = Receive(k.requested);
      ASSERT_EQ(r.rc, CM_OK) << ErrPr();
      EXPECT_EQ(r.length, k.pieces[i]) << i;
      EXPECT_EQ(r.data_received, i + 1 == k.pieces.size() ? 2 : 3) << i;
      got += r.data;
    }
    EXPECT_EQ(got, data + data);
    Deallocate();
    gwpeer::Report r = Finish();
    std::vector<int> types = Types(r);
    EXPECT_EQ(std::count(types.begin(), types.end(), RECEIVE), k.receives) << r.text;
  }
}

// A streaming gateway answers in pieces of its own size, whatever length
// the receive asked for: an answer longer than the caller's buffer is
// handed out in pieces (incomplete until its last), nothing of it is lost
// and nothing is written behind the caller's length.
TEST_F(CpicGwData, StreamedAnswersLongerThanTheBuffer) {
  const int buffers[] = {27999, 28000, 30000, 31999, 32000, 1 << 20};
  for (int answer : {28000, 32000, 33968}) {
    // One gateway process, a connection for each buffer.
    gw_ = std::make_unique<gwpeer::Gateway>(std::vector<std::string>{
        "--scenario", "conv", "--data", "echo", "--idle", "10", "--conns", std::to_string(std::size(buffers)),
        "--max-answer", std::to_string(answer), "--ignore-requested", "--echo-times", "4", "--echo-vary"});
    ASSERT_FALSE(gw_->Port().empty());
    for (int buffer : buffers) {
      SCOPED_TRACE(testing::Message() << "answers of " << answer << ", buffer of " << buffer);
      ASSERT_EQ(Init(gw_->Port(), id_, 1), CM_OK) << ErrPr();
      ASSERT_EQ(STALLC(id_, nullptr), CM_OK) << ErrPr();
      c_ = STISearchConv(id_, 0, 0);
      ASSERT_NE(c_, nullptr);
      c_->buffer_state = BUFFER_DISABLED;
      // Two answers: the partner's message is the client's data four times.
      const std::string sent = Pattern((size_t)answer / 2);
      std::string want;
      for (int k = 0; k < 4; k++)
        for (char ch : sent) want += (char)((unsigned char)ch + k);
      ASSERT_EQ(Send(sent), CM_OK);
      // A receive asks for at most 32000 bytes, as the Java native does.
      const int32_t requested = std::min(buffer, CPIC_MAX_USER_LEN);
      std::string got;
      for (int a = 0; a < 2; a++) {
        for (int left = answer; left > 0;) {
          int32_t piece = std::min(left, requested);
          left -= piece;
          CpicRcv r = Receive(requested);
          ASSERT_EQ(r.rc, CM_OK) << ErrPr();
          ASSERT_EQ(r.length, piece) << "answer " << a << ", " << left << " bytes left";
          EXPECT_EQ(r.data_received, left > 0 || a == 0 ? 3 : 2) << "answer " << a << ", " << left << " bytes left";
          EXPECT_EQ(r.status, 0);
          got += r.data;
        }
      }
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "the bytes differ";
      EXPECT_FALSE(c_->local_buffer_in_use);
      Deallocate();
    }
    Finish();
  }
}

// Answers late, in two parts or behind pings: a time-out returns 10001
// with the answer still outstanding and the repeat completes it; pings
// are consumed and extend no wait.
TEST_F(CpicGwData, AnswersDelayedSplitOrBehindPings) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    int timeout;  // of the first receive; the repeat waits without limit
    bool times_out;
  } cases[] = {
      {"split in the header", {"--split", "44", "--split-ms", "1500"}, 200, true},
      {"split in the data", {"--split", "150", "--split-ms", "1500"}, 200, true},
      {"delayed with pings", {"--delay-ms", "2000", "--ping-ms", "100"}, 500, true},
      {"pings right before", {"--ping-before", "kuv,ni"}, 5000, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Start(k.options, false);
    ASSERT_EQ(KUV_CMTIMEOUT2(id_, k.timeout, nullptr), CM_OK);
    const std::string data = Pattern(300);
    ASSERT_EQ(Send(data), CM_OK);
    CpicRcv r = Receive(1000);
    if (k.times_out) {
      EXPECT_EQ(r.rc, CM_KUV_TIMEOUT_RETRY);
      EXPECT_EQ(r.length, 0);
      ASSERT_EQ(KUV_CMTIMEOUT2(id_, -1, nullptr), CM_OK);
      r = Receive(1000);
    }
    EXPECT_EQ(r.rc, CM_OK) << ErrPr();
    EXPECT_EQ(r.data, data);
    Deallocate();
    gwpeer::Report rep = Finish();
    EXPECT_EQ(Types(rep), (std::vector<int>{KUV_SEND, DEALLOCATE})) << rep.text;
    if (k.options[0] == "--ping-before") {
      EXPECT_TRUE(rep.Has("pong 0")) << rep.text;
    }
  }
}

// The partner's end hands out its message and ends the conversation.
TEST_F(CpicGwData, PartnerEnds) {
  for (const char *how : {"end", "end-plain"}) {
    SCOPED_TRACE(how);
    Start({"--fault", how}, true);
    ASSERT_EQ(Send("bye"), CM_OK);
    CpicRcv r = Receive(100);
    EXPECT_EQ(r.rc, CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(r.data, std::string(how) == "end" ? "\xC6\xD9\xC5\xC5" : "");
    EXPECT_TRUE(Gone());
    EXPECT_EQ(Receive(100).rc, CM_PARAMETER_ERROR);
    EXPECT_EQ(Send("more"), CM_PARAMETER_ERROR);
    gwpeer::Report rep = Finish();
    EXPECT_EQ(Types(rep), std::vector<int>{KUV_SEND}) << rep.text;
    EXPECT_EQ(rep.closed, std::vector<int>{0});
  }
}

// The partner asks for a cancel: sends are refused until it is
// acknowledged; the echo is still there afterwards.
TEST_F(CpicGwData, PartnersCancelRequest) {
  Start({"--fault", "cancel-request"}, false);
  ASSERT_EQ(Send("kept"), CM_OK);
  EXPECT_EQ(Receive(100).rc, CM_CANCEL_REQUEST);
  EXPECT_EQ(Send("refused"), CM_PROGRAM_STATE_CHECK);
  int rc = -1;
  EXPECT_EQ(KUV_CMCANCELED(id_, &rc), CM_OK);
  EXPECT_EQ(Receive(100).data, "kept");
  Deallocate();
  gwpeer::Report r = Finish();
  EXPECT_EQ(Types(r), (std::vector<int>{KUV_SEND, KUV_CANCELED, RECEIVE, DEALLOCATE})) << r.text;
  EXPECT_TRUE(r.Has("canceled 0"));
}

// A stalled answer (to a receive or to a synchronous send) is cancelled:
// one KUV_CANCEL, late answers dropped, and the next receive asks anew.
TEST_F(CpicGwData, StalledAnswerCancelled) {
  for (bool sync_send : {false, true}) {
    SCOPED_TRACE(sync_send ? "synchronous send" : "receive");
    Start({"--fault", "stall", "--late", "2"}, false, !sync_send);
    ASSERT_EQ(KUV_CMTIMEOUT2(id_, 200, nullptr), CM_OK);
    if (sync_send) {
      for (int i = 0; i < 5; i++) ASSERT_EQ(Send("d" + std::to_string(i)), CM_OK);
      EXPECT_EQ(Send("d5"), CM_KUV_TIMEOUT_RETRY);
    } else {
      ASSERT_EQ(Send("d0"), CM_OK);
      EXPECT_EQ(Receive(100).rc, CM_KUV_TIMEOUT_RETRY);
    }
    int type = 1, rc = -1;
    ASSERT_EQ(KUV_CMTIMEOUT2(id_, -1, nullptr), CM_OK);
    EXPECT_EQ(KUV_CMCANCEL(id_, &type, &rc), CM_OK) << ErrPr();
    CpicRcv r = Receive(100);
    EXPECT_EQ(r.rc, CM_OK) << ErrPr();
    EXPECT_EQ(r.data, "d0");
    Deallocate();
    gwpeer::Report rep = Finish();
    std::vector<int> want = {sync_send ? SEND_DATA : KUV_SEND, KUV_CANCEL, RECEIVE, DEALLOCATE};
    if (sync_send) want.insert(want.begin(), 5, ASEND_DATA);
    EXPECT_EQ(Types(rep), want) << rep.text;
    EXPECT_TRUE(rep.Has("stalled 0"));
    EXPECT_TRUE(rep.Has("cancel 0"));
  }
}

// Answers cut by FIN or reset, too long, or claiming more than they carry
// end the conversation with 20 and write nothing for the caller.
TEST_F(CpicGwData, BrokenAnswersEndTheConversation) {
  for (const char *fault : {"fin-header", "reset-header", "fin-data", "reset-data", "oversize", "claimed"}) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(testing::Message() << fault << (streaming ? " streaming" : ""));
      Start({"--fault", fault}, streaming);
      ASSERT_EQ(Send(Pattern(500)), CM_OK);
      CpicRcv r = Receive(1000);
      EXPECT_EQ(r.rc, CM_PRODUCT_SPECIFIC_ERROR);
      EXPECT_EQ(r.length, 0);
      EXPECT_TRUE(Gone());
      gwpeer::Report rep = Finish();
      EXPECT_EQ(Types(rep), std::vector<int>{KUV_SEND}) << rep.text;
    }
  }
}

// The answer to a synchronous send may ask for a KUV_SYNC; FLUSH goes out
// unanswered.
TEST_F(CpicGwData, SynchronousSendWithSyncRequestAndFlush) {
  Start({"--sync-req"}, false, false);
  for (int i = 0; i < 6; i++) ASSERT_EQ(Send("s" + std::to_string(i)), CM_OK) << ErrPr();
  int rc = -1;
  EXPECT_EQ(STFLUS(id_, &rc), CM_OK);
  Deallocate();
  gwpeer::Report r = Finish();
  EXPECT_EQ(Types(r), (std::vector<int>{ASEND_DATA, ASEND_DATA, ASEND_DATA, ASEND_DATA, ASEND_DATA, SEND_DATA,
                                        KUV_SYNC, FLUSH, DEALLOCATE}))
      << r.text;
  EXPECT_TRUE(r.Has("flush 0"));
}

// A gateway that keeps sending (answers after a bad one, or pings without
// end) holds no call for ever: the drain at the conversation's end stops at
// the conversation's time-out, at CPIC_END_WAIT_MS without one, or after
// CPIC_DRAIN_MAX_MSGS messages, and the conversation is gone.
TEST_F(CpicGwData, FloodingGatewayEndsWithinItsBound) {
  const int64_t slack = 2500;  // a loaded machine
  struct Case {
    const char *name;
    bool at_deallocate;  // else at a receive that met a bad answer
    int size;  // data bytes in each frame of the flood
    int timeout;  // of the conversation at its end, -1 none
    int64_t at_least;  // ms the end takes
    int64_t at_most;
    bool by_count;  // the message bound ends it
  } cases[] = {
      {"receive, flood of headers, no time-out", false, 0, -1, 0, slack, true},
      // Long answers are read in pieces, so the time-out ends it, unless the
      // gateway pauses for 10 ms, which ends the drain as well.
      {"receive, flood of long answers, own time-out", false, 33968, 50, 0, 50 + slack, false},
      {"deallocate, flood of pings, own time-out", true, 0, 300, 0, slack, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int fds = sitest::open_fds();
    const size_t mark = Trace().size();
    // The ping flood waits until the receive below has timed out.
    Start({"--fault", k.at_deallocate ? "flood-ping" : "flood", "--flood-size", std::to_string(k.size), "--idle", "30",
           "--flood-delay", "0.6"},
          false);
    ASSERT_EQ(Send(Pattern(100)), CM_OK);
    int rc = -1;
    int64_t ms = 0;
    if (k.at_deallocate) {
      ASSERT_EQ(KUV_CMTIMEOUT2(id_, 200, nullptr), CM_OK);
      ASSERT_EQ(Receive(100).rc, CM_KUV_TIMEOUT_RETRY) << Trace().substr(mark);
      // More pings wait than a drain reads.
      ASSERT_TRUE(gw_->WaitFor("piled 0"));
      ASSERT_EQ(KUV_CMTIMEOUT2(id_, k.timeout, nullptr), CM_OK);
      ms = MillisecondsOf([&] { STDEAL(id_, &rc); });
      EXPECT_EQ(rc, CM_DEALLOCATED_ABEND) << Trace().substr(mark);
      EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "239");
    } else {
      ASSERT_EQ(KUV_CMTIMEOUT2(id_, k.timeout, nullptr), CM_OK);
      ms = MillisecondsOf([&] { rc = Receive(1000).rc; });
      EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
    }
    EXPECT_GE(ms, k.at_least);
    EXPECT_LE(ms, k.at_most);
    EXPECT_TRUE(Gone());
    const std::string count = "still sending after " + std::to_string(CPIC_DRAIN_MAX_MSGS) + " messages";
    EXPECT_EQ(Trace().find(count, mark) != std::string::npos, k.by_count);
    gwpeer::Report r = Finish();
    EXPECT_TRUE(r.Has("flood 0")) << r.text;
    gw_.reset();
    EXPECT_EQ(sitest::open_fds(), fds);
  }
}

// A gateway that keeps sending headers after the first answer: the drain
// of STDEAL gives up, and its error, not an empty record, tells the caller
// why the conversation ended with 17.
TEST_F(CpicGwData, DrainThatGivesUpLeavesItsError) {
  Start({"--fault", "flood-after", "--idle", "30"}, false);
  ASSERT_EQ(Send(Pattern(100)), CM_OK);
  CpicRcv r = Receive(1000);
  ASSERT_EQ(r.rc, CM_OK) << ErrPr();
  EXPECT_EQ(r.data, Pattern(100));
  // More headers wait than a drain reads.
  ASSERT_TRUE(gw_->WaitFor("piled 0"));
  int rc = -1;
  EXPECT_EQ(STDEAL(id_, &rc), CM_DEALLOCATED_ABEND);
  EXPECT_EQ(rc, CM_DEALLOCATED_ABEND);
  EXPECT_TRUE(Gone());
  const char *error = nullptr, *detail = nullptr;
  int code = 0;
  ASSERT_EQ(KUV_CMGERR(nullptr, nullptr, nullptr, nullptr, &error, &code, &detail, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr),
            CM_OK)
      << Trace();
  EXPECT_EQ(code, READ_FROM_GW_FAILED);
  EXPECT_STREQ(error, "read from KUV gateway failed");
  const std::string count = "still sending after " + std::to_string(CPIC_DRAIN_MAX_MSGS) + " messages";
  EXPECT_NE(std::string(detail != nullptr ? detail : "").find(count), std::string::npos) << detail;
  gwpeer::Report rep = Finish();
  EXPECT_TRUE(rep.Has("flood 0")) << rep.text;
}

// A gateway that falls silent: the cancel of a receive that timed out waits
// for its confirmation no longer than the conversation's time-out (or
// CPIC_END_WAIT_MS without one), then ends the conversation with 20.
TEST_F(CpicGwData, SilentGatewayEndsTheCancelWithinItsBound) {
  const int64_t slack = 2500;
  for (int timeout : {300, -1}) {
    SCOPED_TRACE(timeout);
    const int64_t bound = timeout > 0 ? timeout : CPIC_END_WAIT_MS;
    int fds = sitest::open_fds();
    Start({"--fault", "mute", "--idle", "30"}, false);
    ASSERT_EQ(Send("d0"), CM_OK);
    ASSERT_EQ(KUV_CMTIMEOUT2(id_, 200, nullptr), CM_OK);
    EXPECT_EQ(Receive(100).rc, CM_KUV_TIMEOUT_RETRY);
    ASSERT_EQ(KUV_CMTIMEOUT2(id_, timeout, nullptr), CM_OK);
    int type = KUV_CM_CANCEL_HARD, rc = -1;
    int64_t ms = MillisecondsOf([&] { KUV_CMCANCEL(id_, &type, &rc); });
    EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "239");
    EXPECT_GE(ms, bound - 20);
    EXPECT_LE(ms, bound + slack);
    EXPECT_TRUE(Gone());
    gwpeer::Report r = Finish();
    EXPECT_TRUE(r.Has("mute 0")) << r.text;
    EXPECT_TRUE(r.Has("cancel 0")) << r.text;
    EXPECT_EQ(Types(r), (std::vector<int>{KUV_SEND, KUV_CANCEL})) << r.text;
    gw_.reset();
    EXPECT_EQ(sitest::open_fds(), fds);
  }
}

}  // namespace
