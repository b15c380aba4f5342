// The NI handle table: numbering and reuse of slots, validation of handle
// numbers, a full table, a second close, closing everything, walks and the
// handle dump.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiHdlTest : public nitest::NiStarted {
protected:
  // Four slots make the numbers 0 to 31 the valid range and let a test fill the table with four
  // creates; each number is slot*8 plus that slot's counter.
  int TableSize() const override { return 4; }

  // Creates a handle in an initial state and counts a nonzero rc as a test failure; the pointer
  // stays null when the create fails, as the full-table test shows.
  NITAB *Create(NI_STAT state = NI_INITIAL_CON) {
    NITAB *h = nullptr;
    EXPECT_EQ(NiICreateHandle(&h, state, &tf), 0);
    return h;
  }

  // The handle made live, as the connect and listen code does.
  NITAB *CreateLive(NI_STAT live = NI_CONNECTED) {
    // The create call accepts only initial states, so the handle starts in the matching initial
    // state and its type is overwritten after; NiIGetHdl resolves only such live types.
    NITAB *h = Create(live == NI_LISTEN ? NI_INITIAL_LIS : NI_INITIAL_CON);
    if (h != nullptr)
      h->mType = live;
    return h;
  }
};

// a in slot 0 gets counter 1, so its number is 1, and b in slot 1 gets 9; reopening slot 0 raises
// its counter to 2.
TEST_F(NiHdlTest, HandlesNumberSlotsInOrderAndReuseTheLastFreedSlotWithTheNextCounter) {
  NITAB *a = Create();
  NITAB *b = Create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->mHdl, 1);
  EXPECT_EQ(b->mHdl, 9);
  EXPECT_EQ(NiICloseHandle(a, 1, 0), 0);
  NITAB *c = Create();
  ASSERT_EQ(c, a) << "slot 0 is reused first";
  EXPECT_EQ(c->mHdl, 2);
  // The slot closed last comes back first.
  EXPECT_EQ(NiICloseHandle(b, 1, 0), 0);
  // b closes before c, so slot 0 is on top of the free list and d lands there with counter 3
  // rather than in slot 1.
  EXPECT_EQ(NiICloseHandle(c, 1, 0), 0);
  NITAB *d = Create();
  EXPECT_EQ(d, c);
  EXPECT_EQ(d->mHdl, 3);
}

// The counter wraps modulo 8 and 0 is a valid counter: the eighth use of slot 0 yields 0 and the
// ninth yields 1 again.
TEST_F(NiHdlTest, TheCounterOfOneSlotCyclesThroughEightValues) {
  const int expected[] = {1, 2, 3, 4, 5, 6, 7, 0, 1};
  for (int want : expected) {
    NITAB *h = Create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->mHdl, want);
    EXPECT_EQ(NiICloseHandle(h, 1, 0), 0);
  }
}

TEST_F(NiHdlTest, OnlyLiveHandlesPassValidation) {
  NITAB *live = CreateLive();
  ASSERT_NE(live, nullptr);
  const NI_HDL liveNo = live->mHdl;
  NITAB *initial = Create();
  ASSERT_NE(initial, nullptr);

  // Only the live handle resolves, while each row below is refused by range, state or counter.
  EXPECT_EQ(NiIGetHdl(liveNo), live);
  // With four slots, 32 is slot 4 and 39 its last counter, both past the table; 17 is slot 2,
  // never taken here; liveNo + 1 names slot 0 with counter 2 while the slot holds 1.
  struct Case {
    NI_HDL hdl;
    const char *what;
  } cases[] = {
      {-1, "no handle"},
      {INT32_MIN, "negative"},
      {initial->mHdl, "initial state"},
      {liveNo + 1, "counter that the slot does not hold"},
      {TableSize() * 8, "first slot past the table"},
      {TableSize() * 8 + 7, "last number of the first slot past the table"},
      {INT32_MAX, "slot far past the table"},
      {2 * 8 + 1, "free slot"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(NiIGetHdl(c.hdl), nullptr) << c.what;

  // Stale: the slot was reused since.
  ASSERT_EQ(NiICloseHandle(live, 1, 0), 0);
  // The reuse raises slot 0's counter to 2, so the old number 1 no longer matches even though the
  // slot is live again.
  NITAB *again = CreateLive();
  ASSERT_EQ(again, live);
  EXPECT_EQ(NiIGetHdl(liveNo), nullptr);
  EXPECT_EQ(NiIGetHdl(again->mHdl), again);
}

TEST_F(NiHdlTest, AFullTableRefusesOneMoreAndChangesNothing) {
  std::vector<NITAB *> all;
  for (int i = 0; i < TableSize(); ++i)
    all.push_back(Create());
  // The trace level is raised before the failing call so that its warning reaches the trace.
  Level(1);
  NITAB *extra = nullptr;
  // The fifth create returns NIEINVAL, leaves the pointer null and fills the rc and detail fields;
  // the 4 in the text is the table size.
  EXPECT_EQ(NiICreateHandle(&extra, NI_INITIAL_CON, &tf), NIEINVAL);
  EXPECT_EQ(extra, nullptr);
  EXPECT_EQ(Field(ERR_FLD_RC), std::to_string(NIEINVAL));
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiICreateHandle: no more free handles (4)");
  EXPECT_NE(Trace().find("*** WARNING => NiICreateHandle: no more free handles (4)"), std::string::npos) << Trace();
  // A freed slot is taken again.
  ASSERT_EQ(NiICloseHandle(all[2], 1, 0), 0);
  NITAB *next = Create();
  EXPECT_EQ(next, all[2]);
}

TEST_F(NiHdlTest, ASecondCloseIsARaceAndFreesTheSlotOnlyOnce) {
  NITAB *h = Create();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(NiICloseHandle(h, 1, 0), 0);
  Level(1);
  // The close of an already freed handle is refused with NIEINVAL and traced with handle 1 and the
  // first close's rc 0, instead of freeing the slot again.
  EXPECT_EQ(NiICloseHandle(h, 1, 0), NIEINVAL);
  EXPECT_NE(Trace().find("hdl 1 closed in the meantime; race? (old rc=0)"), std::string::npos) << Trace();
  // Were the slot on the free list twice, two new handles would share it.
  NITAB *a = Create();
  NITAB *b = Create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
}

TEST_F(NiHdlTest, CloseAllReleasesEveryTakenSlotInitialStatesIncluded) {
  Create(NI_INITIAL_LIS);
  Create(NI_INITIAL_CON);
  Create(NI_INITIAL_RIL);
  CreateLive();
  // Handles in each of the three initial states and the live one are all freed, and the active
  // list ends empty.
  EXPECT_EQ(NiCloseAll(), 0);
  EXPECT_EQ(g_pActiveHdlList, nullptr);
  for (unsigned i = 0; i < ni_max_hdls; ++i)
    EXPECT_EQ(nitab[i].mType, NI_FREE) << "slot " << i;
  // Four creates succeeding after this show that every slot went back on the free list.
  for (int i = 0; i < TableSize(); ++i)
    EXPECT_NE(Create(), nullptr);
}

TEST_F(NiHdlTest, AnInitialStateIsRequired) {
  NITAB *h = nullptr;
  // A live state asked for directly is refused, and nothing is linked into the active list.
  EXPECT_EQ(NiICreateHandle(&h, NI_CONNECTED, &tf), NIEINVAL);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(g_pActiveHdlList, nullptr);
}

// Walk callback that appends each visited handle's number to the vector passed as arg.
void Collect(NITAB *h, void *arg) { static_cast<std::vector<NI_HDL> *>(arg)->push_back(h->mHdl); }

TEST_F(NiHdlTest, WalksVisitActiveHandlesNewestFirstAndStopAtABrokenChain) {
  NITAB *a = Create();
  NITAB *b = Create();
  NITAB *c = Create();
  ASSERT_EQ(NiICloseHandle(b, 1, 0), 0);
  std::vector<NI_HDL> seen;
  // a=1, b=9, c=17; with b closed the walk visits c, then a, newest first, and skips the freed
  // slot.
  NiIWalkNitab(Collect, &seen);
  EXPECT_EQ(seen, (std::vector<NI_HDL>{c->mHdl, a->mHdl}));

  Level(1);
  // NiITstWalk traces one line per active handle, here for 17 and 1.
  NiITstWalk();
  EXPECT_NE(Trace().find("hdl 17: NiITstWalk"), std::string::npos);
  EXPECT_NE(Trace().find("hdl 1: NiITstWalk"), std::string::npos);

  // A free record still in the list.
  c->mType = NI_FREE;
  seen.clear();
  // c heads the list, so the walk stops at once on the free record, collects nothing and traces
  // the broken chain; c's type is then put back so the list is consistent again.
  NiIWalkNitab(Collect, &seen);
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(Trace().find("NiIWalkNitab: NI-chain destroyed"), std::string::npos);
  c->mType = NI_INITIAL_CON;

  unsigned char on = 1;
  // NiIHdlResetTrace sets each handle's trace flag from the byte arg points to; with a null arg it
  // leaves the flags alone, so a keeps 1.
  NiIWalkNitab(NiIHdlResetTrace, &on);
  EXPECT_EQ(a->mTrace, 1);
  EXPECT_EQ(c->mTrace, 1);
  NiIWalkNitab(NiIHdlResetTrace, nullptr);
  EXPECT_EQ(a->mTrace, 1);
}

TEST_F(NiHdlTest, StatesHaveTheirNames) {
  const struct {
    NI_STAT state;
    const char *name;
  } rows[] = {
      {NI_FREE, "NI_FREE"},         {NI_INITIAL_LIS, "NI_INITIAL_LIS"},       {NI_INITIAL_RIL, "NI_INITIAL_RIL"},
      {NI_INITIAL_CON, "NI_INITIAL_CON"}, {NI_LISTEN, "NI_LISTEN"},           {NI_RI_LISTEN, "NI_RI_LISTEN"},
      {NI_CONN_WAIT, "NI_CONN_WAIT"}, {NI_CONNECTED, "NI_CONNECTED"},         {NI_ACCEPTED, "NI_ACCEPTED"},
      {NI_DG_CONNECTED, "NI_DG_CONNECTED"}, {NI_DG_UNCONNECTED, "NI_DG_UNCONNECTED"}, {0x12, "INVALID"},
      {0xFF, "INVALID"},
  };
  // Each defined state maps to its own name, and values outside the enum, such as 0x12 and 0xFF,
  // give INVALID.
  for (const auto &r : rows)
    EXPECT_STREQ(NiIStateText(r.state), r.name);
}

// A connection to a listener of the test's own on loopback.
class NiDumpTest : public NiHdlTest {
protected:
  // The listener binds loopback with port 0, so the kernel picks a free port that getsockname
  // reads back; a backlog of 1 lets each test's single connect complete without an accept.
  void SetUp() override {
    NiHdlTest::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (listener_ >= 0)
      close(listener_);
    NiHdlTest::TearDown();
  }

  NITAB *Connected() {
    NITAB *h = Create();
    h->con.mSocket.family = SI_AF_INET;
    h->con.mSocket.type = SI_SOCK_STREAM;
    // NI sets up the IPv4 stream socket and the plain connect call links it to the listener; the
    // traffic counters are set by hand so the dump shows known numbers.
    EXPECT_EQ(NiIInitSocket(h, &h->con.mSocket), 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(connect(h->con.mSocket.socketNo, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    h->mType = NI_CONNECTED;
    h->con.mOutMsgs = 3;
    h->con.mOutBytes = 120;
    h->con.mInMsgs = 2;
    h->con.mInBytes = 64;
    return h;
  }

  int listener_ = -1;
  uint16_t port_ = 0;
};

TEST_F(NiDumpTest, TheDumpDescribesAConnection) {
  NITAB *h = Connected();
  char text[NI_HDL_DUMP_LEN];
  ASSERT_EQ(NiIHdlDump(h, text, sizeof text), 0);
  std::string dump = text;
  // rfind at position 0 checks a prefix: the handle number padded in its field, then the time,
  // whose value varies and is not compared.
  EXPECT_EQ(dump.rfind("\nHANDLE   = 1    \nTIME     = ", 0), 0u) << dump;
  // LOCAL is matched only up to its port, which the kernel chose, while REMOTE must carry the
  // listener's port.
  for (const std::string &part : {
           std::string("\nSOCKET   = ") + std::to_string(h->con.mSocket.socketNo) + "\n",
           std::string("\nSTAT     = NI_CONNECTED\n"),
           std::string("\nTYPE     = STREAM IPv4\n"),
           std::string("\nOUT      = 3 messages 120 bytes\n"),
           std::string("\nIN       = 2 messages 64 bytes\n"),
           std::string("\nLOCAL    = 127.0.0.1:"),
           std::string("\nREMOTE   = 127.0.0.1:") + std::to_string(port_) + "\n",
           std::string("\nOPTIONS  = \n"),
       })
    EXPECT_NE(dump.find(part), std::string::npos) << part << " in " << dump;
  // With the trace flag set, the options line lists TRACE.
  h->mTrace = 1;
  ASSERT_EQ(NiIHdlDump(h, text, sizeof text), 0);
  EXPECT_NE(std::string(text).find("\nOPTIONS  = TRACE \n"), std::string::npos);
}

TEST_F(NiDumpTest, ABufferOneShortIsTooSmallAndStaysUntouched) {
  NITAB *h = Connected();
  char full[NI_HDL_DUMP_LEN];
  ASSERT_EQ(NiIHdlDump(h, full, sizeof full), 0);
  // len excludes the terminator, so a buffer of len bytes is exactly one byte short.
  const int len = static_cast<int>(strlen(full));

  std::vector<char> exact(static_cast<size_t>(len) + 1, 'x');
  std::vector<char> shortBuf(static_cast<size_t>(len), 'x');
  // The short buffer is refused with NIETOO_SMALL and keeps all its x bytes, while len+1 bytes
  // yield the same text as the large buffer.
  EXPECT_EQ(NiIHdlDump(h, shortBuf.data(), len), NIETOO_SMALL);
  EXPECT_EQ(std::string(shortBuf.begin(), shortBuf.end()), std::string(static_cast<size_t>(len), 'x'));
  EXPECT_EQ(NiIHdlDump(h, exact.data(), len + 1), 0);
  EXPECT_STREQ(exact.data(), full);

  // Without a buffer the dump goes to the trace, from level 1.
  Level(1);
  EXPECT_EQ(NiIHdlDump(h, nullptr, 0), 0);
  EXPECT_NE(Trace().find("STAT     = NI_CONNECTED"), std::string::npos) << Trace();
}

TEST_F(NiDumpTest, ClosingAHandleClosesItsSocket) {
  NITAB *h = Connected();
  // The descriptor is saved first because the close sets socketNo to NI_INVALID_SOCK.
  const int fd = h->con.mSocket.socketNo;
  ASSERT_EQ(NiICloseHandle(h, 1, 0), 0);
  EXPECT_EQ(h->mType, NI_FREE);
  EXPECT_EQ(h->con.mSocket.socketNo, NI_INVALID_SOCK);
  errno = 0;
  // F_GETFD failing with EBADF shows the descriptor was closed.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

} // namespace
