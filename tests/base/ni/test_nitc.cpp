// Traffic control: registrations on accepted connections, the thresholds
// counted from the registration on, the check with its deadlines on the
// clock of the name caches (replaced here, never slept on) and the callbacks
// that re-register, remove or close their own handle.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxhs.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/rawframe.h"

namespace {

time_t g_now = 1700000000;
time_t FakeNow() { return g_now; }

// What a callback does with its handle, and what it saw.
struct CallbackPlan {
  enum Action { kNothing, kReRegister, kRemove, kClose } action = kNothing;
  int calls = 0;
  NI_HDL seen = -1;
  NI_RC rc = 1;
  int64_t newChecktime = 30;
};

void Callback(NI_HDL hdl, void *userData) {
  auto *plan = static_cast<CallbackPlan *>(userData);
  ++plan->calls;
  plan->seen = hdl;
  switch (plan->action) {
  case CallbackPlan::kNothing:
    break;
  case CallbackPlan::kReRegister: {
    NI_TC_PARAM p;
    NiTcInitParam(&p);
    p.checktime = plan->newChecktime;
    p.inMsgs = 1;
    p.callback = Callback;
    p.userData = plan;
    plan->rc = NiTcAddHdl(hdl, &p);
    break;
  }
  case CallbackPlan::kRemove:
    plan->rc = NiTcDelHdl(hdl);
    break;
  case CallbackPlan::kClose:
    plan->rc = NiCloseHandle(hdl);
    break;
  }
}

// An accepted plain handle and the raw framing peer at its other end.
struct Conn {
  NI_HDL hdl = -1;
  std::unique_ptr<rawframe::Peer> peer;
};

class NiTcTest : public nitest::NiStarted {
protected:
  void SetUp() override {
    nitest::NiStarted::SetUp();
    g_now = 1700000000;
    NiIHSSetNowFunc(FakeNow);
    uint16_t port = 0;
    ASSERT_EQ(NiServerHandleForPort(&port, &listen_), 0);
    port_ = port;
  }

  void TearDown() override {
    NiIHSSetNowFunc(nullptr);
    nitest::NiStarted::TearDown();
  }

  Conn Accept() {
    Conn c;
    c.peer = std::make_unique<rawframe::Peer>(rawframe::Peer::ConnectTcp(port_));
    EXPECT_TRUE(c.peer->ok());
    EXPECT_EQ(NiAcceptEx(listen_, NI_BLOCK, &c.hdl, nullptr, nullptr), 0);
    return c;
  }

  // The peer sends one message of n bytes and the handle reads it.
  static void ReadMessage(const Conn &c, size_t n) {
    ASSERT_TRUE(c.peer->SendFrame(std::string(n, 'i')));
    std::vector<char> buf(n + 1);
    int got = 0;
    ASSERT_EQ(NiRead(c.hdl, buf.data(), static_cast<int>(buf.size()), NI_BLOCK, &got), 0);
    ASSERT_EQ(got, static_cast<int>(n));
  }

  // The handle writes one message of n bytes and the peer takes it.
  static void WriteMessage(const Conn &c, size_t n) {
    int written = 0;
    ASSERT_EQ(NiWrite(c.hdl, std::string(n, 'o').data(), static_cast<int>(n), NI_BLOCK, &written), 0);
    ASSERT_EQ(c.peer->Recv(n + 4).size(), n + 4);
  }

  static NI_TC_PARAM Param(int64_t checktime, CallbackPlan *plan) {
    NI_TC_PARAM p;
    EXPECT_EQ(NiTcInitParam(&p), 0);
    p.checktime = checktime;
    p.callback = Callback;
    p.userData = plan;
    return p;
  }

  // The registered handles, head first, read back through the links.
  static std::vector<NI_HDL> List() {
    std::vector<NI_HDL> out;
    const NITAB *prev = nullptr;
    for (const NITAB *h = g_pTcHdlList; h != nullptr; h = h->mpTcNext) {
      EXPECT_EQ(h->mpTcPrev, prev) << "broken back link at hdl " << h->mHdl;
      EXPECT_EQ(h->mInTcList, 1);
      out.push_back(h->mHdl);
      prev = h;
    }
    return out;
  }

  static bool Registered(NI_HDL hdl) {
    for (NI_HDL h : List())
      if (h == hdl)
        return true;
    return false;
  }

  NI_HDL listen_ = -1;
  uint16_t port_ = 0;
};

TEST_F(NiTcTest, InOctetsAreCountedFromTheRegistration) {
  Conn c = Accept();
  ReadMessage(c, 50);
  CallbackPlan plan;
  NI_TC_PARAM p = Param(10, &plan);
  p.inOctets = 100;
  Level(2);
  ASSERT_EQ(NiTcAddHdl(c.hdl, &p), 0);
  EXPECT_NE(Trace().find("NiITcAddHdl: add hdl " + std::to_string(c.hdl) + " in traffic control list"),
            std::string::npos)
      << Trace();
  EXPECT_EQ(NiIGetHdl(c.hdl)->con.mTcInOctets, 150u);
  EXPECT_EQ(NiIGetHdl(c.hdl)->con.mTcDeadline, g_now + 10);

  ReadMessage(c, 99);
  EXPECT_EQ(NiTcCheck(), 0);
  EXPECT_TRUE(Registered(c.hdl));

  ReadMessage(c, 1);
  ClearTrace();
  EXPECT_EQ(NiTcCheck(), 0);
  EXPECT_FALSE(Registered(c.hdl));
  EXPECT_EQ(NiIGetHdl(c.hdl)->mInTcList, 0);
  EXPECT_NE(Trace().find("NiITcCheck: invalid status of hdl " + std::to_string(c.hdl) +
                         " - remove handle with NiTcDelHdl()"),
            std::string::npos)
      << Trace();
  EXPECT_EQ(plan.calls, 0);
}

// Each amount alone: one short of it the handle stays, reaching it ends the
// registration as met; the others stay 0, which sets no condition.
TEST_F(NiTcTest, EachAmountIsMetExactlyWhenReached) {
  struct Case {
    const char *name;
    uint64_t NI_TC_PARAM::*octets;
    uint32_t NI_TC_PARAM::*msgs;
    bool in;
  };
  const Case cases[] = {
      {"inOctets", &NI_TC_PARAM::inOctets, nullptr, true},
      {"outOctets", &NI_TC_PARAM::outOctets, nullptr, false},
      {"inMsgs", nullptr, &NI_TC_PARAM::inMsgs, true},
      {"outMsgs", nullptr, &NI_TC_PARAM::outMsgs, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Conn c = Accept();
    // Traffic before the registration counts for nothing.
    k.in ? ReadMessage(c, 7) : WriteMessage(c, 7);
    CallbackPlan plan;
    NI_TC_PARAM p = Param(5, &plan);
    if (k.octets != nullptr)
      p.*k.octets = 20; // two messages of 10 bytes
    else
      p.*k.msgs = 2;
    ASSERT_EQ(NiTcAddHdl(c.hdl, &p), 0);
    k.in ? ReadMessage(c, 10) : WriteMessage(c, 10);
    // The traffic of the other direction does not count.
    k.in ? WriteMessage(c, 50) : ReadMessage(c, 50);
    NiTcCheck();
    EXPECT_TRUE(Registered(c.hdl));
    k.in ? ReadMessage(c, 10) : WriteMessage(c, 10);
    NiTcCheck();
    EXPECT_FALSE(Registered(c.hdl));
    EXPECT_EQ(plan.calls, 0);
    EXPECT_EQ(NiCloseHandle(c.hdl), 0);
  }
}

TEST_F(NiTcTest, SslConnectedFollowsTheHandshakeState) {
  Conn done = Accept();
  Conn running = Accept();
  CallbackPlan plan;
  plan.action = CallbackPlan::kRemove;
  NI_TC_PARAM p = Param(3, &plan);
  p.sslConnected = 1;
  ASSERT_EQ(NiTcAddHdl(done.hdl, &p), 0);
  ASSERT_EQ(NiTcAddHdl(running.hdl, &p), 0);
  NiIGetHdl(done.hdl)->mSSLState = 0x09;    // handshake complete
  NiIGetHdl(running.hdl)->mSSLState = 0x03; // handshake waiting to write

  Level(1);
  NiTcCheck();
  EXPECT_FALSE(Registered(done.hdl));
  EXPECT_NE(Trace().find("invalid status of hdl " + std::to_string(done.hdl)), std::string::npos) << Trace();
  EXPECT_TRUE(Registered(running.hdl));

  // Still in handshake at its deadline: reported to the callback.
  g_now += 3;
  NiTcCheck();
  EXPECT_EQ(plan.calls, 1);
  EXPECT_EQ(plan.seen, running.hdl);
  EXPECT_FALSE(Registered(running.hdl));
  for (const Conn *c : {&done, &running})
    NiIGetHdl(c->hdl)->mSSLState = 0;
}

// At the deadline the callback decides: whatever it leaves untouched is
// removed with an error line; a new registration or its own removal or close
// are taken as they are.
TEST_F(NiTcTest, CallbacksAtTheDeadline) {
  struct Case {
    CallbackPlan::Action action;
    bool staysRegistered;
    bool errorLine;
    bool closed;
  };
  const Case cases[] = {
      {CallbackPlan::kNothing, false, true, false},
      {CallbackPlan::kReRegister, true, false, false},
      {CallbackPlan::kRemove, false, false, false},
      {CallbackPlan::kClose, false, false, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(static_cast<int>(k.action));
    Conn c = Accept();
    Conn other = Accept(); // registered before, so walked after c
    CallbackPlan plan, otherPlan;
    plan.action = k.action;
    NI_TC_PARAM po = Param(100, &otherPlan);
    po.inMsgs = 1;
    ASSERT_EQ(NiTcAddHdl(other.hdl, &po), 0);
    NI_TC_PARAM p = Param(10, &plan);
    p.inMsgs = 1;
    ASSERT_EQ(NiTcAddHdl(c.hdl, &p), 0);
    ASSERT_EQ(List(), (std::vector<NI_HDL>{c.hdl, other.hdl}));

    Level(2);
    ClearTrace();
    g_now += 9;
    NiTcCheck();
    EXPECT_EQ(plan.calls, 0);
    g_now += 1;
    NiTcCheck();
    EXPECT_EQ(plan.calls, 1);
    EXPECT_EQ(plan.seen, c.hdl);
    if (k.action != CallbackPlan::kNothing) {
      EXPECT_EQ(plan.rc, 0);
    }
    const std::string trace = Trace();
    EXPECT_NE(trace.find("NiITcCheck: calling traffic control callback for hdl " + std::to_string(c.hdl)),
              std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("must be removed from application") != std::string::npos, k.errorLine) << trace;
    EXPECT_EQ(Registered(c.hdl), k.staysRegistered);
    EXPECT_EQ(NiIGetHdl(c.hdl) == nullptr, k.closed);
    if (k.staysRegistered) {
      EXPECT_EQ(NiIGetHdl(c.hdl)->con.mTcDeadline, g_now + plan.newChecktime);
    }
    // The walk went on to the handle behind it, which is not due yet.
    EXPECT_TRUE(Registered(other.hdl));
    EXPECT_EQ(otherPlan.calls, 0);
    Level(0);
    if (!k.closed) {
      EXPECT_EQ(NiCloseHandle(c.hdl), 0);
    }
    EXPECT_EQ(NiCloseHandle(other.hdl), 0);
    EXPECT_TRUE(List().empty());
  }
}

TEST_F(NiTcTest, ARegistrationWithoutCallbackAtItsDeadlineIsDropped) {
  Conn c = Accept();
  CallbackPlan plan;
  NI_TC_PARAM p = Param(1, &plan);
  p.outMsgs = 1;
  ASSERT_EQ(NiTcAddHdl(c.hdl, &p), 0);
  // Only a program that writes the record behind NI's back gets here.
  NiIGetHdl(c.hdl)->con.mTcCallback = nullptr;
  Level(1);
  g_now += 1;
  NiTcCheck();
  EXPECT_FALSE(Registered(c.hdl));
  EXPECT_NE(Trace().find("invalid TC callback for hdl " + std::to_string(c.hdl)), std::string::npos) << Trace();
}

TEST_F(NiTcTest, ARegistrationAgainRestartsFromTheCurrentCounters) {
  Conn c = Accept();
  CallbackPlan plan;
  NI_TC_PARAM p = Param(10, &plan);
  p.inMsgs = 2;
  ASSERT_EQ(NiTcAddHdl(c.hdl, &p), 0);
  ReadMessage(c, 1);
  g_now += 5;
  Level(2);
  ASSERT_EQ(NiTcAddHdl(c.hdl, &p), 0);
  EXPECT_NE(Trace().find("NiITcAddHdl: update hdl " + std::to_string(c.hdl)), std::string::npos) << Trace();
  EXPECT_EQ(List(), std::vector<NI_HDL>{c.hdl});
  // Two more from now, and ten more seconds.
  ReadMessage(c, 1);
  g_now += 9;
  NiTcCheck();
  EXPECT_TRUE(Registered(c.hdl));
  EXPECT_EQ(plan.calls, 0);
  g_now += 1;
  NiTcCheck();
  EXPECT_EQ(plan.calls, 1);
}

TEST_F(NiTcTest, HugeAmountsAndCheckTimesDoNotWrapRound) {
  Conn c = Accept();
  ReadMessage(c, 10);
  CallbackPlan plan;
  NI_TC_PARAM p = Param(INT64_MAX, &plan);
  p.inOctets = UINT64_MAX;
  p.inMsgs = UINT32_MAX;
  ASSERT_EQ(NiTcAddHdl(c.hdl, &p), 0);
  NITAB *rec = NiIGetHdl(c.hdl);
  EXPECT_EQ(rec->con.mTcInOctets, UINT64_MAX);
  EXPECT_EQ(rec->con.mTcInMsgs, UINT32_MAX);
  EXPECT_GT(rec->con.mTcDeadline, g_now);
  g_now += 1000000000;
  NiTcCheck();
  EXPECT_TRUE(Registered(c.hdl));
  EXPECT_EQ(plan.calls, 0);
}

TEST_F(NiTcTest, InvalidRegistrationsAreRefusedAndNotStored) {
  Conn c = Accept();
  CallbackPlan plan;
  struct Case {
    const char *name;
    int64_t checktime;
    uint32_t inMsgs;
    bool callback;
    const char *line;
  };
  const Case cases[] = {
      {"checktime 0", 0, 1, true, "NiITcCheckParam: invalid TC checktime '0'"},
      {"checktime negative", -5, 1, true, "NiITcCheckParam: invalid TC checktime '-5'"},
      {"no condition", 10, 0, true, "NiITcCheckParam: invalid TC thresholds\ninOctets = '0', outOctets = '0'"},
      {"no callback", 10, 1, false, "NiITcCheckParam: invalid TC callback"},
  };
  Level(1);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ClearTrace();
    NI_TC_PARAM p = Param(k.checktime, &plan);
    p.inMsgs = k.inMsgs;
    if (!k.callback)
      p.callback = nullptr;
    EXPECT_EQ(NiTcAddHdl(c.hdl, &p), NIEINVAL);
    EXPECT_NE(Trace().find(k.line), std::string::npos) << Trace();
    EXPECT_EQ(NiIGetHdl(c.hdl)->mInTcList, 0);
  }
  // Every fault of one record is named.
  ClearTrace();
  NI_TC_PARAM none;
  NiTcInitParam(&none);
  EXPECT_EQ(NiTcAddHdl(c.hdl, &none), NIEINVAL);
  const std::string all = Trace();
  for (const char *part : {"invalid TC checktime", "invalid TC thresholds", "sslConnected = 'false'",
                           "invalid TC callback"})
    EXPECT_NE(all.find(part), std::string::npos) << part << "\n" << all;

  ErrClear();
  EXPECT_EQ(NiTcAddHdl(c.hdl, nullptr), NIEINVAL);
  EXPECT_EQ(Field(9), "NiITcCheckParam: parameter invalid (pParam == NULL)");
  EXPECT_EQ(NiTcInitParam(nullptr), NIEINVAL);
  EXPECT_EQ(Field(9), "NiTcInitParam: parameter invalid (pParam == NULL)");

  // Only accepted connections: not the connecting end, not a listen handle.
  NI_NODEADDR local = NI_ADDR_LOCAL_I4_INIT;
  NI_HDL client = -1;
  ASSERT_EQ(NiHandleForAddrEx(&local, port_, NI_PROTO_FAM_IPv4, 0, 0, NI_BLOCK, nullptr, &client), 0);
  NI_TC_PARAM p = Param(10, &plan);
  p.inMsgs = 1;
  for (NI_HDL h : {client, listen_}) {
    ErrClear();
    EXPECT_EQ(NiTcAddHdl(h, &p), NIEINVAL);
    EXPECT_EQ(Field(9), "NiITcAddHdl: parameter invalid (pHdl->mType != NI_ACCEPTED)");
    EXPECT_EQ(NiIGetHdl(h)->mInTcList, 0);
  }
  EXPECT_EQ(NiTcAddHdl(-1, &p), NIEINVAL);
  EXPECT_EQ(Field(9), "NiTcAddHdl: invalid hdl -1");
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(NiCloseHandle(client), 0);
}

TEST_F(NiTcTest, RemovalAndCloseUnlinkFromAnyPlace) {
  Conn a = Accept(), b = Accept(), c = Accept();
  CallbackPlan plan;
  NI_TC_PARAM p = Param(10, &plan);
  p.inMsgs = 1;
  for (const Conn *x : {&a, &b, &c})
    ASSERT_EQ(NiTcAddHdl(x->hdl, &p), 0);
  ASSERT_EQ(List(), (std::vector<NI_HDL>{c.hdl, b.hdl, a.hdl}));

  // Not registered: refused without a word.
  Conn d = Accept();
  Level(3);
  ClearTrace();
  ErrClear();
  EXPECT_EQ(NiTcDelHdl(d.hdl), NIEINVAL);
  EXPECT_EQ(Trace(), "");
  EXPECT_FALSE(ErrIsAInfo());

  EXPECT_EQ(NiTcDelHdl(b.hdl), 0);
  EXPECT_NE(Trace().find("NiITcDelHdl: removed hdl " + std::to_string(b.hdl) + " from traffic control list"),
            std::string::npos)
      << Trace();
  EXPECT_EQ(NiTcDelHdl(b.hdl), NIEINVAL);
  EXPECT_EQ(List(), (std::vector<NI_HDL>{c.hdl, a.hdl}));
  EXPECT_EQ(NiCloseHandle(c.hdl), 0); // the head
  EXPECT_EQ(List(), std::vector<NI_HDL>{a.hdl});
  Level(0);
  // A handle opened after the closes starts outside the list.
  Conn e = Accept();
  EXPECT_EQ(NiIGetHdl(e.hdl)->mInTcList, 0);
  ASSERT_EQ(NiTcAddHdl(e.hdl, &p), 0);
  EXPECT_EQ(List(), (std::vector<NI_HDL>{e.hdl, a.hdl}));
  EXPECT_EQ(NiCloseHandle(a.hdl), 0); // the tail
  EXPECT_EQ(List(), std::vector<NI_HDL>{e.hdl});
  g_now += 10;
  NiTcCheck();
  EXPECT_EQ(plan.calls, 1);
  EXPECT_EQ(plan.seen, e.hdl);
  EXPECT_TRUE(List().empty());
}

TEST(NiTcWithoutNi, TheCheckHasNothingToDo) {
  ASSERT_LE(niIsInitialized, 0);
  EXPECT_EQ(NiTcCheck(), 0);
  EXPECT_EQ(NiTcDelHdl(8), NIEINVAL);
}

} // namespace
