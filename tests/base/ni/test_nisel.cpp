// NI select sets on each socket selector (epoll, poll, select), with plain,
// listen and buffered handles against raw framing peers on loopback, and the
// readiness rule of buffered handles in a set.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxsel.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/rawframe.h"

namespace {

using rawframe::Frame;

enum class Impl { Epoll, Poll, Select };

std::string ImplName(const testing::TestParamInfo<Impl> &info) {
  switch (info.param) {
  case Impl::Epoll:
    return "Epoll";
  case Impl::Poll:
    return "Poll";
  default:
    return "Select";
  }
}

// The whole dump of a set.
std::string DumpOf(NISEL *set) {
  // NiSelDump writes to a FILE, so the dump goes through a temporary file and is read back in
  // 4096-byte pieces.
  FILE *f = tmpfile();
  NiSelDump(set, f);
  fflush(f);
  rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

// "ready list    : <head> (<count>)" of the dump: the count.
int ReadyCount(NISEL *set) {
  std::string d = DumpOf(set);
  // The dump is expected to contain the ready list line; the count is the number after its opening
  // parenthesis.
  size_t at = d.find("ready list    : ");
  size_t open = d.find('(', at);
  return atoi(d.c_str() + open + 1);
}

class NiSelTest : public nitest::NiStarted, public testing::WithParamInterface<Impl> {
protected:
  void SetUp() override {
    NiStarted::SetUp();
    // The global that selects poll is saved here and restored in TearDown.
    savedStdPoll_ = SI_POLL_USE_STD_POLL;
    SI_POLL_USE_STD_POLL = GetParam() == Impl::Poll ? 1 : 0;
    const unsigned char select = SISEL_IMPL::SELECT;
    // Epoll is taken when no implementation is passed, and Poll is chosen through the global
    // above.
    ASSERT_EQ(NiSelNewSet3(&set_, 1024, GetParam() == Impl::Select ? &select : nullptr), 0);
    const std::string cls = NiSelGetSelTypeNameString(set_);
    EXPECT_EQ(cls, GetParam() == Impl::Epoll ? "SISEL_EPOLL" : GetParam() == Impl::Poll ? "SISEL_POLL" : "SISEL_SELECT");
  }

  void TearDown() override {
    // The set is destroyed before the peers close their sockets.
    NiSelDestroySet(&set_);
    peers_.clear();
    SI_POLL_USE_STD_POLL = savedStdPoll_;
    // One test switches the write-flag rule to its old form, so the rule is reset for the next
    // test.
    nibuf_newWriteFlagModeOff = 0;
    NiStarted::TearDown();
  }

  // A connection handle to a fresh raw peer; the peer is peers_[handle].
  NI_HDL Connect(unsigned char buffered) {
    // The listener lives only for one connection; the accepted peer stays in peers_ under the
    // handle's number.
    rawframe::Listener listener;
    NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL h = -2;
    EXPECT_EQ(NiHandleForAddrEx(&target, listener.port(), NI_PROTO_FAM_IPv4, 0, buffered, NI_BLOCK, nullptr, &h), 0);
    peers_[h] = std::make_unique<rawframe::Peer>(listener.Accept());
    EXPECT_TRUE(peers_[h]->ok());
    return h;
  }

  rawframe::Peer &PeerOf(NI_HDL h) { return *peers_[h]; }

  // Every handle of one walk with its flags, in walk order.
  struct Got {
    int hdl;
    unsigned char r, w, c;
  };
  std::vector<Got> Walk() {
    std::vector<Got> out;
    for (;;) {
      // The flags start at 9, so a flag that NiSelNext does not write stays visible.
      Got g = {-1, 9, 9, 9};
      g.hdl = NiSelNext(set_, &g.r, &g.w, &g.c, nullptr);
      if (g.hdl == -1)
        break;
      out.push_back(g);
      // The cap stops a walk that never ends at 101 entries.
      if (out.size() > 100)
        break;
    }
    return out;
  }

  NI_XHDL *Xhdl(NI_HDL h) { return NiIGetHdl(h)->con.mpXhdl; }

  NISEL *set_ = nullptr;
  std::map<NI_HDL, std::unique_ptr<rawframe::Peer>> peers_;
  unsigned char savedStdPoll_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Selectors, NiSelTest, testing::Values(Impl::Epoll, Impl::Poll, Impl::Select), ImplName);

// ---- listen and plain handles -------------------------------------------------------------

TEST_P(NiSelTest, AListenHandleIsReportedForConnectOnBothOfItsSockets) {
  // The server listens on TCP and on a Unix domain socket whose path ends in "s" followed by the
  // port.
  uint16_t port = 0xFFFF;
  NI_HDL lis = -2;
  ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
  const int data = 7;
  // The address of data comes back from NiSelNext as the member's user data.
  ASSERT_EQ(NiSelSet(set_, lis, NISEL_CONNECT, &data), 0);
  EXPECT_EQ(NiSelIsMember(set_, lis), 1);
  EXPECT_EQ(NiSelSelect(set_, 0), NIETIMEOUT);

  for (bool uds : {false, true}) {
    SCOPED_TRACE(uds ? "Unix domain" : "IP");
    rawframe::Peer client(uds ? rawframe::Peer::ConnectUnix(dir_ + "/s" + std::to_string(port))
                              : rawframe::Peer::ConnectTcp(port));
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(NiSelSelect(set_, 30000), 0);
    unsigned char r = 9, w = 9, c = 9;
    const void *got = nullptr;
    EXPECT_EQ(NiSelNext(set_, &r, &w, &c, &got), lis);
    // A pending connect is reported only as connect, with the read and write flags at 0.
    EXPECT_EQ(c, 1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(got, &data);
    // Each select reports the listen handle once.
    EXPECT_EQ(NiSelNext(set_, &r, &w, &c, nullptr), -1);
    NI_HDL acc = -2;
    // Accepting takes the pending connection away, so it is not reported again in the next round.
    ASSERT_EQ(NiAcceptEx(lis, NI_BLOCK, &acc, nullptr, nullptr), 0);
    NiCloseHandle(acc);
  }

  // Flags a listen handle cannot have, and connect on a connection.
  ErrClear();
  // A listen handle takes only NISEL_CONNECT, and a connection cannot take it; neither refusal
  // adds the handle to the set.
  EXPECT_EQ(NiSelSet(set_, lis, NISEL_READ, nullptr), NIEINVAL);
  EXPECT_EQ(Field(9), "NiSelISet: invalid flags for listen hdl " + std::to_string(lis));
  NI_HDL h = Connect(0);
  EXPECT_EQ(NiSelSet(set_, h, NISEL_CONNECT, nullptr), NIEINVAL);
  EXPECT_EQ(Field(9), "NiSelISet: invalid flags for none listen hdl " + std::to_string(h));
  EXPECT_EQ(NiSelIsMember(set_, h), 0);

  // A listen handle left without bits leaves the set.
  EXPECT_EQ(NiSelClear(set_, lis, NISEL_CONNECT), 0);
  EXPECT_EQ(NiSelIsMember(set_, lis), 0);
  NiCloseHandle(h);
  NiCloseHandle(lis);
}

TEST_P(NiSelTest, PriorityDataComesBackAsReadAndClearingLeavesNoBitsToRemove) {
  NI_HDL h = Connect(0);
  ASSERT_EQ(NiSelSet(set_, h, NISEL_READ | NISEL_WRITE, nullptr), 0);
  // Clearing the write bit leaves the read bit, so the handle stays in the set.
  ASSERT_EQ(NiSelClear(set_, h, NISEL_WRITE), 0);
  EXPECT_EQ(NiSelIsMember(set_, h), 1);
  EXPECT_EQ(NiSelSelect(set_, 0), NIETIMEOUT);
  // One byte of urgent data makes the plain handle readable.
  ASSERT_EQ(send(PeerOf(h).fd(), "!", 1, MSG_OOB), 1);
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  std::vector<Got> got = Walk();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hdl, h);
  EXPECT_EQ(got[0].r, 1);
  EXPECT_EQ(got[0].w, 0);

  // Clearing the last bit removes the handle; clearing a non-member does nothing.
  EXPECT_EQ(NiSelClear(set_, h, NISEL_READ), 0);
  EXPECT_EQ(NiSelIsMember(set_, h), 0);
  // The handle is already gone from the set, and clearing it again still returns 0.
  EXPECT_EQ(NiSelClear(set_, h, NISEL_READ), 0);
  EXPECT_EQ(NiSelIsMember(set_, h), 0);
  EXPECT_EQ(NiSelSelect(set_, 0), NIETIMEOUT);
  NiCloseHandle(h);
}

TEST_P(NiSelTest, TheWalkReturnsEachReadyHandleOnceSelectListFirstAndSkipsClearedOnes) {
  NI_HDL plain[3];
  for (NI_HDL &h : plain) {
    h = Connect(0);
    ASSERT_EQ(NiSelSet(set_, h, NISEL_READ, nullptr), 0);
  }
  NI_HDL buf = Connect(1);
  ASSERT_EQ(NiSelSet(set_, buf, NISEL_READ, nullptr), 0);
  // The buffered handle's message is taken in by one select and then waits
  // in the ready list.
  ASSERT_TRUE(PeerOf(buf).SendFrame("whole"));
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  std::vector<Got> first = Walk();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].hdl, buf);
  // The buffered handle stays in the ready list after the walk, because its message has not been
  // collected.
  EXPECT_EQ(ReadyCount(set_), 1);

  for (NI_HDL h : plain)
    ASSERT_TRUE(PeerOf(h).SendFrame("x"));
  // Wait until all three sockets are readable.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(NiSelSelect(set_, 30000), 0);
    int plainSeen = 0;
    for (const Got &g : Walk())
      plainSeen += g.hdl != buf;
    if (plainSeen == 3)
      break;
  }
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  std::vector<Got> got = Walk();
  // The three plain handles from the select list come first, in any order, and the buffered handle
  // from the ready list comes last.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back().hdl, buf);
  std::set<int> plainGot;
  for (size_t i = 0; i < 3; ++i)
    plainGot.insert(got[i].hdl);
  EXPECT_EQ(plainGot, std::set<int>(plain, plain + 3));
  unsigned char r = 0;
  // Once a walk has ended, NiSelNext keeps returning -1 until the next select.
  EXPECT_EQ(NiSelNext(set_, &r, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(NiSelNext(set_, &r, nullptr, nullptr, nullptr), -1);

  // A handle cleared with 255 before the walk reaches it is not returned.
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  const int firstHdl = NiSelNext(set_, &r, nullptr, nullptr, nullptr);
  ASSERT_NE(firstHdl, -1);
  std::vector<int> rest;
  for (const Got &g : got)
    if (g.hdl != firstHdl)
      rest.push_back(g.hdl);
  // 255 clears every bit, so the handle leaves the set in the middle of a walk.
  ASSERT_EQ(NiSelClear(set_, rest[0], 255), 0);
  EXPECT_EQ(NiSelIsMember(set_, rest[0]), 0);
  std::vector<Got> after = Walk();
  // Four ready handles, minus the one already returned and the one cleared, leave two.
  ASSERT_EQ(after.size(), 2u);
  for (const Got &g : after)
    EXPECT_NE(g.hdl, rest[0]);
  for (NI_HDL h : plain)
    NiCloseHandle(h);
  NiCloseHandle(buf);
}

TEST_P(NiSelTest, ASocketTheSelectorFindsClosedIsRemoved) {
  if (GetParam() == Impl::Epoll)
    GTEST_SKIP() << "epoll drops a closed descriptor by itself and never reports it";
  NI_HDL h = Connect(0);
  ASSERT_EQ(NiSelSet(set_, h, NISEL_READ, nullptr), 0);
  NITAB *rec = NiIGetHdl(h);
  const int fd = rec->con.mSocket.socketNo;
  Level(1);
  // The descriptor is closed behind NI's back, so the selector sees it as closed.
  close(fd);
  // The select drops the closed handle and then times out, because nothing else is ready.
  EXPECT_EQ(NiSelSelect(set_, 0), NIETIMEOUT);
  EXPECT_NE(Trace().find("NiSelISelectInt: remove closed hdl " + std::to_string(h) + "/sock " + std::to_string(fd)),
            std::string::npos)
      << Trace();
  EXPECT_NE(DumpOf(set_).find("select list   : -1 (0)"), std::string::npos);
  rec->con.mSocket.socketNo = -1; // closed already
  NiCloseHandle(h);
}

// ---- buffered handles -----------------------------------------------------------------------

TEST_P(NiSelTest, ABufferedMessageIsReadyAtOnceAndCollectingOrClosingTakesItOut) {
  NI_HDL h = Connect(1);
  ASSERT_EQ(NiSelSet(set_, h, NISEL_READ, nullptr), 0);
  EXPECT_EQ(NiSelSelect(set_, 0), NIETIMEOUT);
  ASSERT_TRUE(PeerOf(h).SendFrame("one") && PeerOf(h).SendFrame("two"));
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  EXPECT_EQ(ReadyCount(set_), 1);
  // Waiting on a complete message does not block.
  EXPECT_EQ(NiSelSelect(set_, 10000), 0);
  EXPECT_EQ(ReadyCount(set_), 1);
  std::vector<Got> got = Walk();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hdl, h);
  EXPECT_EQ(got[0].r, 1);

  NIBUFFER *b = nullptr;
  // Receiving the first message takes the handle out of the ready list, even though "two" may
  // already be buffered.
  ASSERT_EQ(NiBufReceive(h, &b, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data), b->len), "one");
  NiBufFree(&b);
  EXPECT_EQ(ReadyCount(set_), 0);
  // The second message was not replaced by the first one's events.
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  ASSERT_EQ(NiBufReceive(h, &b, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data), b->len), "two");
  NiBufFree(&b);
  EXPECT_EQ(NiSelSelect(set_, 0), NIETIMEOUT);

  // Closing the handle takes its position out of the ready list.
  ASSERT_TRUE(PeerOf(h).SendFrame("three"));
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  EXPECT_EQ(ReadyCount(set_), 1);
  EXPECT_EQ(NiCloseHandle(h), 0);
  EXPECT_EQ(ReadyCount(set_), 0);
}

TEST_P(NiSelTest, AHeaderInPiecesMakesTheSelectRepeatInsteadOfReportingTheHandle) {
  NI_HDL h = Connect(1);
  ASSERT_EQ(NiSelSet(set_, h, NISEL_READ, nullptr), 0);
  Level(2);
  const std::string frame = Frame("pieces");
  // Only the first byte of the frame is sent.
  ASSERT_TRUE(PeerOf(h).Send(frame.substr(0, 1)));
  // With the header incomplete, the select repeats its wait internally and then times out instead
  // of reporting the handle.
  EXPECT_EQ(NiSelSelect(set_, 200), NIETIMEOUT);
  EXPECT_NE(Trace().find("NiSelISelectInt: End with RECALL"), std::string::npos);
  // The next three bytes follow one by one, and each still leaves the header incomplete.
  for (size_t i = 1; i < 4; ++i) {
    ASSERT_TRUE(PeerOf(h).Send(frame.substr(i, 1)));
    EXPECT_EQ(NiSelSelect(set_, 200), NIETIMEOUT);
  }
  ASSERT_TRUE(PeerOf(h).Send(frame.substr(4)));
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  unsigned char r = 0;
  EXPECT_EQ(NiSelNext(set_, &r, nullptr, nullptr, nullptr), h);
  EXPECT_EQ(r, 1);
  Level(0);
  NiCloseHandle(h);
}

TEST_P(NiSelTest, WriteInterestOnAnIdleHandleIsWatchedUntilTheFirstWriteEventThenReported) {
  NI_HDL h = Connect(1);
  NI_XHDL *x = Xhdl(h);
  ASSERT_EQ(NiSelSet(set_, h, NISEL_WRITE, nullptr), 0);
  // The handle is not yet writable, so its socket is watched for write.
  EXPECT_EQ(x->mSetMode, NISEL_WRITE);
  EXPECT_EQ(x->mWritable, 0);
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  std::vector<Got> got = Walk();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].w, 1);
  EXPECT_EQ(got[0].r, 0);
  EXPECT_EQ(x->mWritable, 1);
  // Reported writable from now on without watching the socket.
  EXPECT_EQ(x->mSetMode, 0);
  // A timeout of 0 still returns 0, because writability is reported without asking the socket.
  ASSERT_EQ(NiSelSelect(set_, 0), 0);
  unsigned char w = 0;
  EXPECT_EQ(NiSelNext(set_, nullptr, &w, nullptr, nullptr), h);
  EXPECT_EQ(w, 1);
  // A handle only asked about what it is not ready for is passed over.
  ASSERT_EQ(NiSelSelect(set_, 0), 0);
  unsigned char r = 9;
  EXPECT_EQ(NiSelNext(set_, &r, nullptr, nullptr, nullptr), -1);
  // A write attempt ends that until the next write event.
  int written = 0;
  ASSERT_EQ(NiWrite(h, "w", 1, NI_BLOCK, &written), 0);
  EXPECT_EQ(x->mWritable, 0);
  EXPECT_EQ(x->mSetMode, NISEL_WRITE);
  EXPECT_EQ(ReadyCount(set_), 0);
  // The one-byte message arrives as a 5-byte frame.
  EXPECT_EQ(PeerOf(h).Recv(5), Frame("w"));

  // The old rule keeps the socket watched for a write request.
  nibuf_newWriteFlagModeOff = 1;
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  EXPECT_EQ(x->mWritable, 1);
  // Under the old rule, the socket stays watched for write even after the handle has been marked
  // writable.
  EXPECT_EQ(x->mSetMode, NISEL_WRITE);
  NiCloseHandle(h);
}

TEST_P(NiSelTest, QueuedOutputIsFlushedByWriteEventsWithoutReportingTheHandle) {
  NI_HDL h = Connect(1);
  NI_XHDL *x = Xhdl(h);
  int small = 4096;
  int sock = -1;
  ASSERT_EQ(NiHdlToSock(h, &sock), 0);
  // The small send and receive buffers make the output queue fill after a few 4000-byte messages.
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  PeerOf(h).SetRecvBuffer(4096);
  int maxq = 1000;
  ASSERT_EQ(NiSetHdlParam(h, NIHP_MAX_QUEUE, &maxq), 0);
  ASSERT_EQ(NiSelSet(set_, h, NISEL_READ, nullptr), 0);
  EXPECT_EQ(x->mSetMode, NISEL_READ);

  std::string expected;
  int queued = 0;
  // Messages are sent until one is left in the output queue, with 400 as an upper bound.
  for (int i = 0; i < 400 && x->mpOutQueue == nullptr; ++i) {
    const std::string msg(4000, static_cast<char>('a' + i % 26));
    NIBUFFER *b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, static_cast<int>(msg.size()), "test"), 0);
    memcpy(b->data, msg.data(), msg.size());
    b->len = static_cast<int>(msg.size());
    NI_RC rc = NiBufSend(h, &b, 0);
    ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
    // A message the call refused with a timeout is not in the stream, so it is freed and left out
    // of expected.
    if (rc == NIETIMEOUT) {
      NiBufFree(&b);
      break;
    }
    expected += Frame(msg);
    queued += x->mpOutQueue != nullptr;
  }
  ASSERT_NE(x->mpOutQueue, nullptr) << "nothing queued";
  // Pending output adds write watching to the read interest.
  EXPECT_EQ(x->mSetMode, NISEL_READ | NISEL_WRITE);

  std::string received;
  // While the peer drains, each select flushes more of the queue. The handle must not be reported,
  // so each select should time out.
  for (int i = 0; i < 100000 && x->mpOutQueue != nullptr; ++i) {
    received += PeerOf(h).Drain();
    NI_RC rc = NiSelSelect(set_, 100);
    EXPECT_EQ(rc, NIETIMEOUT);
    if (rc == 0)
      break;
  }
  EXPECT_EQ(x->mpOutQueue, nullptr);
  // An empty queue drops write watching again.
  EXPECT_EQ(x->mSetMode, NISEL_READ);
  received += PeerOf(h).Recv(expected.size() - received.size());
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  NiCloseHandle(h);
}

TEST_P(NiSelTest, DuringAnSslHandshakeTheHandleIsNeverReportedWritable) {
  NI_HDL h = Connect(1);
  NI_XHDL *x = Xhdl(h);
  NITAB *rec = NiIGetHdl(h);
  ASSERT_EQ(NiSelSet(set_, h, NISEL_WRITE, nullptr), 0);
  ASSERT_EQ(NiSelSelect(set_, 30000), 0);
  ASSERT_EQ(x->mWritable, 1);
  // The SSL layer starts a handshake that wants to read, then one that wants
  // to write (as its glue would mark the record).
  rec->mSSLState = 1 | 2;
  // The update recomputes what is watched and what is reported from the SSL state set by hand.
  ASSERT_EQ(NiBufISelUpdate(rec, x), 0);
  // No write readiness is reported while the handshake runs.
  EXPECT_EQ(x->mUserStat, 0);
  EXPECT_EQ(x->mSetMode, NISEL_READ);
  EXPECT_EQ(NiSelSelect(set_, 0), NIETIMEOUT);
  rec->mSSLState = 1 | 4;
  ASSERT_EQ(NiBufISelUpdate(rec, x), 0);
  EXPECT_EQ(x->mUserStat, 0);
  EXPECT_EQ(x->mSetMode, NISEL_WRITE);
  EXPECT_EQ(ReadyCount(set_), 0);
  // Connected: writable again.
  rec->mSSLState = 1 | NI_SSL_CONNECTED;
  ASSERT_EQ(NiBufISelUpdate(rec, x), 0);
  EXPECT_EQ(x->mUserStat, NISEL_WRITE);
  // The hand-set SSL state is cleared before the close.
  rec->mSSLState = 0;
  NiCloseHandle(h);
}

TEST_P(NiSelTest, AnotherSetIsRefusedAndASavedErrorIsReportedWithTheAskedBits) {
  NI_HDL h = Connect(1);
  NI_XHDL *x = Xhdl(h);
  ASSERT_EQ(NiSelSet(set_, h, NISEL_READ, nullptr), 0);
  NISEL *other = nullptr;
  ASSERT_EQ(NiSelNewSet(&other), 0);
  ErrClear();
  // A handle that belongs to one set is refused by another, and its membership and asked bits stay
  // as they were.
  EXPECT_EQ(NiSelSet(other, h, NISEL_WRITE, nullptr), NIEINVAL);
  EXPECT_EQ(Field(9).rfind("NiBufISelSet:  invalid set (", 0), 0u) << Field(9);
  EXPECT_EQ(NiSelIsMember(other, h), 0);
  EXPECT_EQ(NiSelIsMember(set_, h), 1);
  EXPECT_EQ(x->mUserMode, NISEL_READ);
  NiSelDestroySet(&other);
  // Destroying the other set leaves the handle tied to set_.
  EXPECT_EQ(x->mpSel, static_cast<NISEL_IMPL *>(set_));

  ASSERT_EQ(NiSelSet(set_, h, NISEL_WRITE, nullptr), 0);
  NITAB *rec = NiIGetHdl(h);
  for (NI_STAT type : {NI_CONN_WAIT, NI_CONNECTED}) {
    SCOPED_TRACE(static_cast<int>(type));
    rec->mType = type;
    // The first round stores the error. The second round finds it already saved, so only the
    // update runs.
    if (x->mStat != NIBUF_STAT_ERR) {
      NiIErrSet(NIECONN_BROKEN, "test", __LINE__, NI_TRC_NONE, nullptr, nullptr, "test: gone");
      NiBufISetError(rec, x, NIECONN_BROKEN);
    } else {
      ASSERT_EQ(NiBufISelUpdate(rec, x), 0);
    }
    // A handle in error has no socket watching.
    EXPECT_EQ(x->mSetMode, 0);
    ASSERT_EQ(NiSelSelect(set_, 0), 0);
    std::vector<Got> got = Walk();
    ASSERT_EQ(got.size(), 1u);
    // The saved error is reported with both bits the handle asked for, read and write.
    EXPECT_EQ(got[0].r, 1);
    EXPECT_EQ(got[0].w, 1);
  }
  char buf[16];
  int n = 0;
  // The read returns the saved error.
  EXPECT_EQ(NiRead(h, buf, sizeof buf, 0, &n), NIECONN_BROKEN);
  NiCloseHandle(h);
}

// ---- creation, names and dump -----------------------------------------------------------------

class NiSelCreateTest : public nitest::NiStarted {};

TEST_F(NiSelCreateTest, ParametersNamesAndDump) {
  // The odd pointer value shows whether a refused call writes to set.
  NISEL *set = reinterpret_cast<NISEL *>(0x1);
  const unsigned char three = 3;
  EXPECT_EQ(NiSelNewSet3(&set, 10, &three), NIEINVAL);
  EXPECT_NE(Field(9).find("*pImpl != SISEL_IMPL::F_CONN)"), std::string::npos);
  EXPECT_EQ(NiSelNewSet2(&set, -1), NIEINVAL);
  EXPECT_EQ(Field(9), "NiSelNewSet2: parameter invalid (maxSockets < 0)");
  // The refused creations left set unchanged.
  EXPECT_EQ(set, reinterpret_cast<NISEL *>(0x1));
  EXPECT_EQ(NiSelNewSet2(nullptr, 1), NIEINVAL);
  EXPECT_EQ(NiSelSelect(nullptr, 0), NIEINVAL);
  EXPECT_EQ(NiSelNext(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(NiSelGetError(nullptr), 0u);
  EXPECT_EQ(NiSelGetSelTypeNameString(nullptr), nullptr);
  EXPECT_EQ(NiSelDestroySet(nullptr), NIEINVAL);

  // Names count in hexadecimal over all sets and wrap after FF.
  set = nullptr;
  ASSERT_EQ(NiSelNewSet(&set), 0);
  auto nameOf = [](NISEL *s) {
    std::string d = DumpOf(s);
    size_t open = d.find('(');
    return d.substr(open + 1, d.find(')') - open - 1);
  };
  // The first set's name is read as a hexadecimal number.
  const unsigned first = static_cast<unsigned>(strtoul(nameOf(set).c_str(), nullptr, 16));
  for (unsigned i = 1; i <= 256; ++i) {
    NISEL *s = nullptr;
    ASSERT_EQ(NiSelNewSet2(&s, 4), 0);
    char want[8];
    // Only the low byte counts. For example, with a first name of FE, i = 3 gives 0x101 & 0xFF =
    // 1, so the name is "1".
    snprintf(want, sizeof want, "%X", (first + i) & 0xFF);
    ASSERT_EQ(nameOf(s), want);
    // Destroying a set nulls the caller's pointer.
    ASSERT_EQ(NiSelDestroySet(&s), 0);
    ASSERT_EQ(s, nullptr);
  }

  char head[64];
  snprintf(head, sizeof head, "NISEL set %p (", static_cast<void *>(set));
  const std::string d = DumpOf(set);
  EXPECT_EQ(d.rfind(head, 0), 0u) << d;
  // A fresh set has empty select and ready lists and 2048 entries.
  EXPECT_NE(d.find(")\nselect list   : -1 (0)\nready list    : -1 (0)\nnext          : -1 (s)\nset handle    : -1 (-1)\n"
                   "sel handle    : 0\nmax entries   : 2048\nRI servers    : 0\n"),
            std::string::npos)
      << d;
  EXPECT_EQ(NiSelGetError(set), 0u);
  EXPECT_EQ(NiSelDestroySet(&set), 0);
  EXPECT_EQ(set, nullptr);
}

} // namespace
