// Framed messages of NI handles against a raw framing peer on loopback: the
// bytes on the wire, partial writes and reads continued across calls, the
// limits of the frame reader, the shrinking of sends that find no buffer
// space, lost peers, the connection probe, waits, shutdown and the status probe.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/si/siux.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/rawframe.h"

namespace {

using rawframe::Frame;
using rawframe::Hex;

// Checks framed NI I/O over a real loopback connection to a raw framing peer. SetUp connects a
// blocking IPv4 handle h_ to the rawframe listener and accepts the peer end, so each test can
// compare what NiIWrite puts on the wire with what the peer receives, and feed hand-built frames
// to NiIRead. A message travels as a 4-byte big-endian length followed by its payload, and a read
// or write cut short keeps its pending state in the handle until a later call completes it. Some
// tests replace siOs send functions to inject ENOBUFS, and TearDown restores siOsSystem before
// closing. Tests that need a fresh connection call TearDown and SetUp themselves.
class NiFrameTest : public nitest::NiStarted {
protected:
  void SetUp() override {
    NiStarted::SetUp();
    ASSERT_TRUE(listener_.ok());
    NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
    ASSERT_EQ(NiIConnect(&target, htons(listener_.port()), NI_PROTO_FAM_IPv4, NI_BLOCK, &tf, &h_), 0);
    peer_ = std::make_unique<rawframe::Peer>(listener_.Accept());
    ASSERT_TRUE(peer_->ok());
  }

  void TearDown() override {
    siOs = siOsSystem;
    // Tests that close the handle set h_ to null, or leave it freed, and this check skips the
    // close for them.
    if (h_ != nullptr && h_->mType != NI_FREE)
      NiICloseHandle(h_, 0, 0);
    h_ = nullptr;
    peer_.reset();
    NiStarted::TearDown();
  }

  // Reads one message with the handle, waiting without limit.
  std::string ReadMsg(uint32_t bufferLen = 1 << 16) {
    std::string buf(bufferLen, '\0');
    // n starts at -2, so a read that reports no count returns an empty string.
    int n = -2;
    EXPECT_EQ(NiIRead(h_, buf.data(), bufferLen, NI_BLOCK, NI_MESG_IO, &n), 0);
    return n >= 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
  }

  rawframe::Listener listener_;
  std::unique_ptr<rawframe::Peer> peer_;
  NITAB *h_ = nullptr;
};

TEST_F(NiFrameTest, MessagesGoOutWithTheirLengthInFront) {
  int written = -1;
  ASSERT_EQ(NiIWrite(h_, "hello", 5, NI_BLOCK, NI_MESG_IO, &written), 0);
  EXPECT_EQ(written, 5);
  EXPECT_EQ(Hex(peer_->Recv(9)), "00 00 00 05 68 65 6c 6c 6f");

  ASSERT_EQ(NiICheck(h_, NI_BLOCK, 1, nullptr), 0);
  EXPECT_EQ(Hex(peer_->Recv(12)), "00 00 00 08 4e 49 5f 50 49 4e 47 00");
  ASSERT_EQ(NiICheck(h_, NI_BLOCK, 0, nullptr), 0);
  EXPECT_EQ(Hex(peer_->Recv(12)), "00 00 00 08 4e 49 5f 50 4f 4e 47 00");

  // An empty message is its header alone; raw bytes go out as they are.
  ASSERT_EQ(NiIWrite(h_, "", 0, NI_BLOCK, NI_MESG_IO, &written), 0);
  ASSERT_EQ(NiIWrite(h_, "raw", 3, NI_BLOCK, NI_RAW_IO, &written), 0);
  ASSERT_EQ(NiIWrite(h_, "", 0, NI_BLOCK, NI_RAW_IO, &written), 0);
  ASSERT_EQ(NiIWrite(h_, "r", 1, NI_BLOCK, NI_ROUT_IO, &written), 0);
  // The empty message is a bare 4-byte header. Raw "raw" goes out without a header, an empty raw
  // write sends nothing, and NI_ROUT_IO frames "r" like a message.
  EXPECT_EQ(Hex(peer_->Recv(12)), "00 00 00 00 72 61 77 00 00 00 01 72");
  // Seven messages count: hello, two check messages, the empty one, two raw ones and the routed
  // one. Their byte count is 5+8+8+0+3+0+1 = 25, payload only, without headers.
  EXPECT_EQ(h_->con.mOutMsgs, 7u);
  EXPECT_EQ(h_->con.mOutBytes, 5u + 8 + 8 + 0 + 3 + 0 + 1);

  // Mode 3 is none of the I/O modes, so the write fails with NIEINTERN and names the mode.
  EXPECT_EQ(NiIWrite(h_, "x", 1, NI_BLOCK, 3, &written), NIEINTERN);
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("NiIWrite: invalid mode 3 for hdl"), std::string::npos);
}

TEST_F(NiFrameTest, MessagesFromThePeerArriveWhole) {
  ASSERT_TRUE(peer_->SendFrame("hello") && peer_->SendFrame("") && peer_->SendFrame(std::string(70000, 'z')));
  EXPECT_EQ(ReadMsg(), "hello");
  std::string buf(16, '\0');
  int n = -2;
  // An empty message with a buffer completes with nothing read.
  ASSERT_EQ(NiIRead(h_, buf.data(), 16, NI_BLOCK, NI_MESG_IO, &n), 0);
  EXPECT_EQ(n, 0);
  // A 70000-byte message needs more than the default 65536 bytes of buffer, hence the 100000-byte
  // buffer. Received bytes add up to 5+0+70000.
  EXPECT_EQ(ReadMsg(100000), std::string(70000, 'z'));
  EXPECT_EQ(h_->con.mInMsgs, 3u);
  EXPECT_EQ(h_->con.mInBytes, 70005u);
  EXPECT_EQ(NiIPending(h_, NI_READ, 1), 0u);
}

TEST_F(NiFrameTest, AWriteTheSocketTakesInPartContinuesWithTheRest) {
  // Larger than what the socket buffers of both ends can hold.
  std::string msg(16 << 20, '\0');
  for (size_t i = 0; i < msg.size(); ++i)
    msg[i] = static_cast<char>(i * 7 + i / 251);

  int written = -1;
  // With timeout 0, the first write returns NIETIMEOUT after the socket takes part of the data.
  // written excludes the header, so pending equals the message size minus written.
  ASSERT_EQ(NiIWrite(h_, msg.data(), static_cast<uint32_t>(msg.size()), 0, NI_MESG_IO, &written), NIETIMEOUT);
  ASSERT_GT(written, 0);
  ASSERT_LT(static_cast<size_t>(written), msg.size());
  EXPECT_EQ(NiIPending(h_, NI_WRITE, 1), msg.size() - static_cast<size_t>(written));
  EXPECT_EQ(h_->con.mOutMsgs, 0u);

  // Another length than the rest is refused and changes nothing.
  int other = -1;
  ErrClear();
  // A continuation must pass exactly the pending length. A 1-byte write is refused and leaves the
  // pending count unchanged.
  EXPECT_EQ(NiIWrite(h_, "x", 1, 0, NI_MESG_IO, &other), NIEINVAL);
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("data not equal with pending data length (1<>"), std::string::npos);
  EXPECT_EQ(NiIPending(h_, NI_WRITE, 1), msg.size() - static_cast<size_t>(written));

  // The peer drains a little at a time; each call passes what is still pending.
  std::string got = peer_->Drain();
  size_t done = static_cast<size_t>(written);
  NI_RC rc = NIETIMEOUT;
  while (rc == NIETIMEOUT) {
    int more = -1;
    // Each call starts at the first byte not yet accepted and adds what it took, until a call
    // returns 0.
    rc = NiIWrite(h_, msg.data() + done, static_cast<uint32_t>(msg.size() - done), 0, NI_MESG_IO, &more);
    ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
    done += static_cast<size_t>(more);
    got += peer_->Recv(1, 1000);
    got += peer_->Drain();
  }
  EXPECT_EQ(done, msg.size());
  EXPECT_EQ(h_->con.mOutMsgs, 1u);
  got += peer_->Recv(msg.size() + 4 - got.size());
  // The peer holds the 4-byte header plus every payload byte.
  ASSERT_EQ(got.size(), msg.size() + 4);
  EXPECT_TRUE(got == Frame(msg)) << "the bytes on the wire differ";
}

TEST_F(NiFrameTest, AHeaderReceivedByteByByteIsReassembled) {
  Level(2);
  std::string buf(8, '\0');
  int n = -2;
  const std::string wire = Frame("abc");
  for (int i = 0; i < 3; ++i) {
    // One header byte per round: each read consumes what has arrived, returns NIETIMEOUT, and
    // reports no payload yet.
    ASSERT_TRUE(peer_->Send(wire.substr(static_cast<size_t>(i), 1)));
    // The byte has arrived once the handle may read without waiting.
    ASSERT_EQ(NiIPeek(h_, SI_PEEK_RD, NI_BLOCK), 0);
    ASSERT_EQ(NiIRead(h_, buf.data(), 8, 0, NI_MESG_IO, &n), NIETIMEOUT);
    EXPECT_EQ(n, 0);
  }
  ASSERT_TRUE(peer_->Send(wire.substr(3)));
  ASSERT_EQ(NiIRead(h_, buf.data(), 8, NI_BLOCK, NI_MESG_IO, &n), 0);
  EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), "abc");
  // At level 2 a header assembled from pieces is traced.
  EXPECT_NE(Trace().find("received fragmented hdr (rcd=1"), std::string::npos) << Trace();
}

TEST_F(NiFrameTest, AMessageLongerThanTheBufferComesInPieces) {
  const std::string msg = "0123456789abcdefghijKLMNO";
  ASSERT_TRUE(peer_->SendFrame(msg) && peer_->SendFrame("next"));
  std::string all;
  const NI_RC expected[] = {NIETOO_SMALL, NIETOO_SMALL, 0};
  const int counts[] = {10, 10, 5};
  for (int i = 0; i < 3; ++i) {
    char buf[10];
    int n = -2;
    ErrClear();
    // A 25-byte message read into 10 bytes: NIETOO_SMALL with 10 bytes, again with 10, then 0 with
    // the last 5. All three reads together count as one message.
    ASSERT_EQ(NiIRead(h_, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n), expected[i]) << i;
    ASSERT_EQ(n, counts[i]) << i;
    all.append(buf, static_cast<size_t>(n));
    if (i == 0) {
      EXPECT_NE(Field(ERR_FLD_DETAIL).find("buffer too small (10<25)"), std::string::npos) << Field(ERR_FLD_DETAIL);
    }
  }
  EXPECT_EQ(all, msg);
  EXPECT_EQ(h_->con.mInMsgs, 1u);
  // With the header read and the payload pending, an empty buffer is too small.
  EXPECT_EQ(ReadMsg(), "next");
}

TEST_F(NiFrameTest, ABufferOfLengthZeroTakesOnlyTheHeader) {
  ASSERT_TRUE(peer_->SendFrame("") && peer_->SendFrame("xy"));
  int n = -2;
  char buf[4];
  // The empty message completes with a zero-length buffer. For "xy" the header is taken and the
  // read answers NIETOO_SMALL, leaving 2 bytes pending.
  EXPECT_EQ(NiIRead(h_, buf, 0, NI_BLOCK, NI_MESG_IO, &n), 0);
  EXPECT_EQ(NiIRead(h_, buf, 0, NI_BLOCK, NI_MESG_IO, &n), NIETOO_SMALL);
  EXPECT_EQ(NiIRead(h_, buf, 0, NI_BLOCK, NI_MESG_IO, &n), NIETOO_SMALL);
  EXPECT_EQ(NiIPending(h_, NI_READ, 1), 2u);
  ASSERT_EQ(NiIRead(h_, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n), 0);
  EXPECT_EQ(std::string(buf, 2), "xy");
  // A raw read needs room for at least one byte.
  ErrClear();
  EXPECT_EQ(NiIRead(h_, buf, 0, NI_BLOCK, NI_RAW_IO, &n), NIETOO_SMALL);
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("NiIRead: buffer length 0"), std::string::npos);
}

TEST_F(NiFrameTest, LengthsAboveTheLimitsAreRefused) {
  struct Case {
    uint32_t limit;
    uint32_t length;
    bool passes;
  };
  // A limit of 0 still refuses lengths of 0x80000000 and above but lets 0x7FFFFFFF through. A
  // limit of 1000 takes 1000 and refuses 1001.
  const Case cases[] = {{0, 0x80000000U, false}, {0, 0xFFFFFFFFU, false}, {1000, 1001, false},
                        {1000, 1000, true},      {0, 0x7FFFFFFFU, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    // A fresh connection each time: a refused length ends framed reading.
    TearDown();
    SetUp();
    ASSERT_EQ(NiIHdlSetMaxValidPacketLen(h_, c.limit), 0);
    uint32_t be = htonl(c.length);
    ASSERT_TRUE(peer_->Send(std::string(reinterpret_cast<const char *>(&be), 4)));
    std::vector<char> buf(1000);
    int n = -2;
    ErrClear();
    if (!c.passes) {
      ASSERT_EQ(NiIRead(h_, buf.data(), 1000, NI_BLOCK, NI_MESG_IO, &n), NIEINTERN);
      char text[64];
      // The detail shows the refused length and the limit in hex.
      snprintf(text, sizeof text, "invalid data (0x%x/0x%x); probably RAW_IO", c.length, c.limit);
      EXPECT_NE(Field(ERR_FLD_DETAIL).find(text), std::string::npos) << Field(ERR_FLD_DETAIL);
      // What follows is not read as another header.
      ASSERT_TRUE(peer_->SendFrame("ok"));
      // After a refused length, framed reads keep failing even when a valid frame follows.
      EXPECT_EQ(NiIRead(h_, buf.data(), 1000, 0, NI_MESG_IO, &n), NIEINTERN);
      // Raw reads still reach the bytes.
      EXPECT_EQ(NiIRead(h_, buf.data(), 1000, NI_BLOCK, NI_RAW_IO, &n), 0);
      EXPECT_GT(n, 0);
    } else {
      if (c.length == 1000) {
        ASSERT_TRUE(peer_->Send(std::string(1000, 'k')));
        ASSERT_EQ(NiIRead(h_, buf.data(), 1000, NI_BLOCK, NI_MESG_IO, &n), 0);
        EXPECT_EQ(n, 1000);
      } else {
        // The header is taken and the body awaited.
        ASSERT_TRUE(peer_->Send("abc"));
        ASSERT_EQ(NiIPeek(h_, SI_PEEK_RD, NI_BLOCK), 0);
        EXPECT_EQ(NiIRead(h_, buf.data(), 1000, 0, NI_MESG_IO, &n), NIETIMEOUT);
        // Only the 3 body bytes sent so far are read, and 0x7FFFFFFF - 3 remain pending.
        EXPECT_EQ(n, 3);
        EXPECT_EQ(NiIPending(h_, NI_READ, 1), 0x7FFFFFFFU - 3);
      }
    }
  }
  uint32_t limit = 7;
  EXPECT_EQ(NiIHdlGetMaxValidPacketLen(h_, &limit), 0);
  // The last case set limit 0, so reading the limit back gives 0.
  EXPECT_EQ(limit, 0x0U);
}

TEST_F(NiFrameTest, ReadsWithoutDataTimeOutQuietly) {
  char buf[8];
  int n = -2;
  ErrClear();
  EXPECT_EQ(NiIRead(h_, buf, sizeof buf, 0, NI_MESG_IO, &n), NIETIMEOUT);
  EXPECT_EQ(NiIRead(h_, buf, sizeof buf, 20, NI_RAW_IO, &n), NIETIMEOUT);
  EXPECT_EQ(NiIPeek(h_, SI_PEEK_RD, 0), NIETIMEOUT);
  EXPECT_EQ(NiIPeek(h_, SI_PEEK_WR, 0), 0);
  // Timeouts of reads and peeks leave no error detail behind.
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "");
}

// The socket layer's send finds no buffer space for every attempt.
std::vector<size_t> g_attempts;
// Records the total length of each attempt and fails it with ENOBUFS, so that the test sees every
// size that the send tries.
ssize_t NoBufWritev(int, const struct iovec *v, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i)
    total += v[i].iov_len;
  g_attempts.push_back(total);
  errno = ENOBUFS;
  return -1;
}
ssize_t NoBufSend(int, const void *, size_t length, int) {
  g_attempts.push_back(length);
  errno = ENOBUFS;
  return -1;
}

TEST_F(NiFrameTest, SendsWithoutBufferSpaceShrinkDownToTheSmallestSize) {
  struct Case {
    uint32_t length;
    std::vector<size_t> attempts;
  };
  // The first attempt carries the whole frame (length + 4). After that, sizes step down through
  // 4096, 1024, 512, 128 and 32, using only steps smaller than the frame: a frame of 104 goes
  // straight to 32, and a frame of 32 is tried once. The send gives up after 32.
  const Case cases[] = {{100, {104, 32}}, {5000, {5004, 4096, 1024, 512, 128, 32}}, {28, {32}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    g_attempts.clear();
    // Both writev and send are replaced, so that the attempts are counted whichever call the
    // socket layer uses.
    siOs.writev = NoBufWritev;
    siOs.send = NoBufSend;
    std::string msg(c.length, 'm');
    int written = -1;
    ErrClear();
    EXPECT_EQ(NiIWrite(h_, msg.data(), c.length, NI_BLOCK, NI_MESG_IO, &written), NIECONN_BROKEN);
    siOs = siOsSystem;
    EXPECT_EQ(g_attempts, c.attempts);
    const size_t last = c.attempts.back();
    char text[64];
    // The last attempt, 32, minus the 4-byte header gives the "4+28<=32" in the detail.
    snprintf(text, sizeof text, "MTU size reached (4+%zu<=32;hdl %d)", last - 4, h_->mHdl);
    EXPECT_NE(Field(ERR_FLD_DETAIL).find(text), std::string::npos) << Field(ERR_FLD_DETAIL);
    // The message stays pending: nothing went out.
    h_->con.mPendHdrLenToWrite = 0;
    h_->con.mPendDataLenToWrite = 0;
  }
  EXPECT_EQ(peer_->Drain(), "");
}

// The first send gets ENOBUFS, the next ones go through.
int g_failures = 0;
ssize_t NoBufOnceWritev(int fd, const struct iovec *v, int count) {
  // g_failures counts down on every call, so exactly g_failures calls fail and the later ones
  // reach the real writev.
  if (g_failures-- > 0) {
    errno = ENOBUFS;
    return -1;
  }
  return writev(fd, v, count);
}

TEST_F(NiFrameTest, AReducedSendIsFollowedByTheRestOfTheMessage) {
  g_failures = 1;
  siOs.writev = NoBufOnceWritev;
  std::string msg(3000, '\0');
  for (size_t i = 0; i < msg.size(); ++i)
    msg[i] = static_cast<char>(i);
  int written = -1;
  // After one ENOBUFS the write is reduced and then completes, still as a single frame of all 3000
  // bytes.
  ASSERT_EQ(NiIWrite(h_, msg.data(), 3000, NI_BLOCK, NI_MESG_IO, &written), 0);
  siOs = siOsSystem;
  EXPECT_EQ(written, 3000);
  std::string got;
  ASSERT_TRUE(peer_->RecvFrame(&got));
  EXPECT_TRUE(got == msg);
}

TEST_F(NiFrameTest, ALostPeerBreaksTheConnectionWithoutASignal) {
  struct Case {
    const char *name;
    std::string before; // what the peer sends before it goes
    bool reset;
  };
  const Case cases[] = {{"closed mid-header", "\x00\x00", false},
                        {"closed mid-payload", std::string("\x00\x00\x00\x0a" "abc", 7), false},
                        {"reset mid-payload", std::string("\x00\x00\x00\x0a" "abc", 7), true},
                        {"closed between messages", "", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The first case leaves half a header behind, the middle ones a 10-byte frame with only 3
    // bytes of payload, and the last one nothing at all.
    ASSERT_TRUE(c.before.empty() || peer_->Send(c.before));
    if (c.reset)
      peer_->Reset();
    else
      peer_->Close();
    char buf[32];
    int n = -2;
    NI_RC rc = 0;
    // Reads go on while they succeed or time out, until the loss shows as NIECONN_BROKEN.
    while (rc == 0 || rc == NIETIMEOUT)
      rc = NiIRead(h_, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n);
    EXPECT_EQ(rc, NIECONN_BROKEN);
    // A closed peer gives a count of 0 and a reset peer gives -1.
    EXPECT_EQ(n, c.reset ? -1 : 0);
    // Writing to the lost peer fails too, without ending the process.
    std::string big(1 << 20, 'w');
    int written = 0;
    rc = 0;
    // Up to 50 writes of 1 MiB each, until one fails. The test process must survive that write to
    // the lost peer.
    for (int i = 0; i < 50 && rc == 0; ++i)
      rc = NiIWrite(h_, big.data(), static_cast<uint32_t>(big.size()), NI_BLOCK, NI_MESG_IO, &written);
    EXPECT_EQ(rc, NIECONN_BROKEN);
    EXPECT_EQ(NiIHdlGetStatus(h_), NIECONN_BROKEN);
    // h_ is cleared after the close, so the TearDown at the start of the next round does not close
    // it again.
    EXPECT_EQ(NiICloseHandle(h_, 0, 0), 0);
    h_ = nullptr;
  }
}

TEST_F(NiFrameTest, TheProbeCountsAnswersAndSendsAgainAfterTheLast) {
  int count = -1;
  // The first probe sends a ping, reports 0 answers and moves the handle to NI_CHECKINT.
  ASSERT_EQ(NiICheck2(h_, NI_BLOCK, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(h_->con.mCheckState, NI_CHECKINT);
  EXPECT_EQ(Hex(peer_->Recv(12)), Hex(Frame(std::string("NI_PING\0", 8))));
  ErrClear();
  // A probe while still waiting for an answer gives NIENO_ANSWER without recording an error.
  EXPECT_EQ(NiICheck2(h_, NI_BLOCK, &count), NIENO_ANSWER);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "");

  // Two pongs arrived; the reading side counts them for the probe.
  h_->con.mCheck2Answers = 2;
  // Each probe uses one of the counted answers: the count goes to 1, then to 0. The last one
  // returns the state to 0 and sends nothing.
  ASSERT_EQ(NiICheck2(h_, NI_BLOCK, &count), 0);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(NiICheck2(h_, NI_BLOCK, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(h_->con.mCheckState, 0);
  EXPECT_EQ(peer_->Drain(), "");
  // From state 0 the next probe sends a new ping.
  ASSERT_EQ(NiICheck2(h_, NI_BLOCK, &count), 0);
  EXPECT_EQ(Hex(peer_->Recv(12)), Hex(Frame(std::string("NI_PING\0", 8))));

  ASSERT_EQ(NiICheck2Cancel(h_), 0);
  EXPECT_EQ(h_->con.mCheckState, 0);
  // Cancelling when no probe is active also succeeds.
  EXPECT_EQ(NiICheck2Cancel(h_), 0);

  struct Case {
    unsigned char state;
    const char *text;
  };
  // State 1 and any state that is not a check state make both the probe and its cancel fail with
  // NIEINVAL.
  const Case cases[] = {{1, "mixed usage of hdl"}, {7, "in illegal status 7"}};
  for (const Case &c : cases) {
    h_->con.mCheckState = c.state;
    ErrClear();
    EXPECT_EQ(NiICheck2(h_, NI_BLOCK, &count), NIEINVAL);
    EXPECT_NE(Field(ERR_FLD_DETAIL).find(c.text), std::string::npos);
    ErrClear();
    EXPECT_EQ(NiICheck2Cancel(h_), NIEINVAL);
    EXPECT_NE(Field(ERR_FLD_DETAIL).find(c.text), std::string::npos);
  }
  h_->con.mCheckState = 0;
}

TEST_F(NiFrameTest, AnInterruptedCheckMessageSendsOnlyItsRest) {
  // As if a NI_PONG had gone out up to its third letter: its header and three
  // payload bytes are on the wire, five bytes are still pending.
  int sent = 0;
  ASSERT_EQ(NiIWrite(h_, "\x00\x00\x00\x08NI_", 7, NI_BLOCK, NI_RAW_IO, &sent), 0);
  h_->con.mPendDataLenToWrite = 5;
  sent = 3;
  // sent tells the check call how much has already gone out, so it sends only the pending rest,
  // and the peer sees one whole frame.
  ASSERT_EQ(NiICheck(h_, NI_BLOCK, 0, &sent), 0);
  EXPECT_EQ(Hex(peer_->Recv(12)), "00 00 00 08 4e 49 5f 50 4f 4e 47 00");
  EXPECT_EQ(peer_->Drain(), "");
}

TEST_F(NiFrameTest, TheFragmentationTestStillDeliversEveryByte) {
  // Every attempt is cut to a few bytes or ended early; callers go on.
  nip_fragtest = 5;
  // A fixed seed makes the random cutting the same in every run.
  srand(27);
  std::string msg(300, '\0');
  for (size_t i = 0; i < msg.size(); ++i)
    msg[i] = static_cast<char>(i * 13);
  size_t done = 0;
  NI_RC rc = NIETIMEOUT;
  while (rc == NIETIMEOUT) {
    int more = 0;
    rc = NiIWrite(h_, msg.data() + done, static_cast<uint32_t>(msg.size() - done), 1000, NI_MESG_IO, &more);
    done += static_cast<size_t>(more);
  }
  ASSERT_EQ(rc, 0);
  std::string got;
  ASSERT_TRUE(peer_->RecvFrame(&got));
  EXPECT_TRUE(got == msg);

  ASSERT_TRUE(peer_->SendFrame(msg));
  std::string in(400, '\0');
  size_t have = 0;
  rc = NIETIMEOUT;
  while (rc == NIETIMEOUT) {
    int n = 0;
    // Each read resumes where the last one stopped, at in + have.
    rc = NiIRead(h_, in.data() + have, static_cast<uint32_t>(in.size() - have), 1000, NI_MESG_IO, &n);
    have += static_cast<size_t>(n > 0 ? n : 0);
  }
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(in.substr(0, have) == msg);
  nip_fragtest = 0;
}

TEST_F(NiFrameTest, SingleReadModeReturnsAfterEachReceive) {
  h_->con.mSingleRead = 1;
  ASSERT_TRUE(peer_->Send(std::string("\x00\x00\x00\x06", 4)));
  ASSERT_EQ(NiIPeek(h_, SI_PEEK_RD, NI_BLOCK), 0);
  char buf[16];
  int n = -2;
  // In single-read mode each receive returns at once: the header alone gives NIETIMEOUT with 0
  // bytes, and 3 body bytes give NIETIMEOUT with n 3.
  EXPECT_EQ(NiIRead(h_, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n), NIETIMEOUT);
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(peer_->Send("abc"));
  ASSERT_EQ(NiIPeek(h_, SI_PEEK_RD, NI_BLOCK), 0);
  EXPECT_EQ(NiIRead(h_, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n), NIETIMEOUT);
  EXPECT_EQ(n, 3);
  ASSERT_TRUE(peer_->Send("def"));
  // The caller moves the buffer on by itself, and the third receive completes the 6-byte message.
  EXPECT_EQ(NiIRead(h_, buf + 3, sizeof buf - 3, NI_BLOCK, NI_MESG_IO, &n), 0);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST_F(NiFrameTest, TheStatusProbeConsumesNothing) {
  // NIETIMEOUT means nothing is waiting. 0 means data waits, and it is left unread.
  EXPECT_EQ(NiIHdlGetStatus(h_), NIETIMEOUT);
  ASSERT_TRUE(peer_->SendFrame("kept"));
  ASSERT_EQ(NiIPeek(h_, SI_PEEK_RD, NI_BLOCK), 0);
  EXPECT_EQ(NiIHdlGetStatus(h_), 0);
  // Pending data even after the peer left: the probe reports the data.
  peer_->Close();
  EXPECT_EQ(NiIHdlGetStatus(h_), 0);
  EXPECT_EQ(ReadMsg(), "kept");
  // Once the pending data has been read, the closed peer shows as broken.
  EXPECT_EQ(NiIHdlGetStatus(h_), NIECONN_BROKEN);
  // A blocking handle is put back into blocking mode.
  ASSERT_EQ(NiIBlockMode(h_, 1, 1), 0);
  EXPECT_EQ(NiIHdlGetStatus(h_), NIECONN_BROKEN);
  EXPECT_EQ(h_->mBlockMode, 1);
}

TEST_F(NiFrameTest, ShutdownEndsOneDirection) {
  ErrClear();
  // howTo 3 is no shutdown direction.
  EXPECT_EQ(NiIShutdownHandle(h_, 3), NIEINVAL);
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("NiIShutdownHandle: invalid howTo 3"), std::string::npos);
  ASSERT_EQ(NiIShutdownHandle(h_, NI_SHUT_WR), 0);
  // After shutting down the write side, the peer reads end of stream.
  EXPECT_EQ(peer_->Recv(1), "");
  // Reading still works.
  ASSERT_TRUE(peer_->SendFrame("still"));
  EXPECT_EQ(ReadMsg(), "still");
}

TEST_F(NiFrameTest, BlockingHandlesWaitAndStillMoveWholeMessages) {
  ASSERT_EQ(NiIBlockMode(h_, 1, 0), 0);
  EXPECT_EQ(h_->mBlockMode, 1);
  Level(3);
  EXPECT_EQ(NiIBlockMode(h_, 1, 1), 0);
  // At level 3 the second NiIBlockMode call writes a trace line.
  EXPECT_NE(Trace().find("leave blockmode for hdl"), std::string::npos);
  int written = 0;
  ASSERT_EQ(NiIWrite(h_, "blk", 3, 5000, NI_MESG_IO, &written), 0);
  std::string got;
  ASSERT_TRUE(peer_->RecvFrame(&got));
  EXPECT_EQ(got, "blk");
  ASSERT_TRUE(peer_->SendFrame("back"));
  char buf[8];
  int n = 0;
  ASSERT_EQ(NiIRead(h_, buf, sizeof buf, 5000, NI_MESG_IO, &n), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "back");
  EXPECT_EQ(NiIRead(h_, buf, sizeof buf, 0, NI_MESG_IO, &n), NIETIMEOUT);
}

TEST_F(NiFrameTest, SelectAndPollReportReadySockets) {
  SI_FD_MASK rd;
  SI_FD_ZERO(&rd);
  SI_FD_SET(&h_->con.mSocket, &rd);
  uint32_t ready = 9;
  // A 1-unit timeout with no data gives NIETIMEOUT with ready 0. Select rewrites the mask, so the
  // bit is set again before the next call.
  EXPECT_EQ(NiISelect(&rd, nullptr, 0, &ready, 1), NIETIMEOUT);
  EXPECT_EQ(ready, 0u);
  ASSERT_TRUE(peer_->SendFrame("s"));
  SI_FD_SET(&h_->con.mSocket, &rd);
  EXPECT_EQ(NiISelect(&rd, nullptr, NI_BLOCK, &ready, 1), 0);
  EXPECT_EQ(ready, 1u);
  EXPECT_TRUE(SI_FD_ISSET(&h_->con.mSocket, &rd));

  SI_POLL_FD p = {h_->con.mSocket.socketNo, SI_POLLIN, 0};
  EXPECT_EQ(NiIPoll(&p, 1, NI_BLOCK, &ready), 0);
  EXPECT_EQ(ready, 1u);
  EXPECT_NE(p.revents & SI_POLLIN, 0);
  EXPECT_EQ(ReadMsg(), "s");
  p.revents = 0;
  // Once the message has been read, a poll with timeout 0 finds nothing.
  EXPECT_EQ(NiIPoll(&p, 1, 0, &ready), NIETIMEOUT);
}

TEST_F(NiFrameTest, LimitsBelongToConnectionsOnly) {
  NITAB *lis = nullptr;
  uint16_t port = htons(NI_FIND_FREE_PORT);
  ASSERT_EQ(NiIListen(nullptr, &port, NI_PROTO_FAM_IPv4, 0, 0, &lis, NI_SO_REUSEADDR_DEFAULT), 0);
  uint32_t limit = 5;
  ErrClear();
  // Packet length limits apply only to connection handles. On a listen handle both calls fail, and
  // the getter still sets its output to 0.
  EXPECT_EQ(NiIHdlSetMaxValidPacketLen(lis, 10), NIEINVAL);
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("parameter invalid (pHdl->mType == NI_LISTEN)"), std::string::npos);
  EXPECT_EQ(NiIHdlGetMaxValidPacketLen(lis, &limit), NIEINVAL);
  EXPECT_EQ(limit, 0u);
  NiICloseHandle(lis, 1, 0);
}

} // namespace
