// Message buffers and buffered handles against a raw framing peer on
// loopback: references and heap accounting, the out-queue with its limits,
// the receive state machine with the internal messages, saved errors and the
// start, parameters and close of the buffered layer.
#include "base/ni/nibuf.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/ni/nixx.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/nictl.h"
#include "tests/peers/rawframe.h"
#include "tests/support/bytes.h"

namespace {

using rawframe::Frame;
using rawframe::Hex;

// ---- buffers without a connection ------------------------------------------------------------

class NiBufferTest : public nitest::NiStarted {};

// Each case either succeeds with a fresh buffer (empty, data at the start of its space, one
// reference) that adds exactly its length to nibuf_userHeapSize until freed, or fails with the
// listed code. For example, NIBUF_MAXALLOC + 1 gives NIETOO_BIG and -1 gives NIEINVAL, and in both
// cases the heap count does not move.
TEST_F(NiBufferTest, AllocationsUpToTheLargestSpace) {
  struct Case {
    int length;
    NI_RC rc;
  };
  for (const Case &c : {Case{0, 0}, Case{1, 0}, Case{NIBUF_MAXALLOC, 0}, Case{NIBUF_MAXALLOC + 1, NIETOO_BIG},
                        Case{-1, NIEINVAL}}) {
    SCOPED_TRACE(c.length);
    const int32_t heap = nibuf_userHeapSize;
    // A sentinel that a failing call must leave as it is; it is only compared, never dereferenced.
    NIBUFFER *b = reinterpret_cast<NIBUFFER *>(0x1);
    ASSERT_EQ(NiBufAlloc(&b, c.length, "test"), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(b, reinterpret_cast<NIBUFFER *>(0x1)); // untouched
      EXPECT_EQ(nibuf_userHeapSize, heap);
      continue;
    }
    EXPECT_EQ(b->spaceLen, c.length);
    EXPECT_EQ(b->len, 0);
    EXPECT_EQ(b->data, b->space);
    EXPECT_EQ(b->refCount, 1);
    EXPECT_EQ(nibuf_userHeapSize, heap + c.length);
    NiBufFree(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(nibuf_userHeapSize, heap);
  }
  // A null out pointer is refused before anything is allocated.
  EXPECT_EQ(NiBufAlloc(nullptr, 1, "x"), NIEINVAL);
}

// The orders free the base first, the base last, and a duplicate first with the base last. In each
// order the heap count returns to its start only after all three holders are gone, so the shared
// space is given back exactly once.
TEST_F(NiBufferTest, DuplicatesReleaseTheBaseOnceWhateverTheOrder) {
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
  for (const auto &order : orders) {
    const int32_t heap = nibuf_userHeapSize;
    NIBUFFER *b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, 100, "base"), 0);
    memcpy(b->data, "shared", 6);
    b->len = 6;
    NIBUFFER *d1 = nullptr, *d2 = nullptr;
    ASSERT_EQ(NiBufDup(&d1, b), 0);
    ASSERT_EQ(NiBufDup(&d2, d1), 0); // a duplicate leads back to its base
    // d2 was made from d1, yet it points at b, so a duplicate never stands on another duplicate.
    EXPECT_EQ(d2->base, b);
    // One reference for the base itself and one for each duplicate.
    EXPECT_EQ(b->refCount, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d2->data), d2->len), "shared");
    NIBUFFER *all[] = {b, d1, d2};
    for (int i : order) {
      NiBufFree(&all[i]);
      EXPECT_EQ(all[i], nullptr);
    }
    EXPECT_EQ(nibuf_userHeapSize, heap);
  }
}

// g_freed counts calls of the owner's free function, and g_pool keeps the buffer passed to it.
int g_freed = 0;
NIBUFFER *g_pool = nullptr;
// The buffer is recorded rather than released, so the test can see the state in which NiBufFree
// hands it back.
void PoolFree(NIBUFFER **pp) {
  ++g_freed;
  g_pool = *pp;
}

// NiBufFree passes a buffer made by NiBufAlloc2 to the owner's function exactly once and nulls the
// caller's pointer, while its 64 bytes stay counted in the heap. NiBufFree2 then releases them
// without calling PoolFree again.
TEST_F(NiBufferTest, AnOwnersFreeFunctionKeepsTheMemoryUntilFree2) {
  g_freed = 0;
  const int32_t heap = nibuf_userHeapSize;
  NIBUFFER *b = nullptr;
  ASSERT_EQ(NiBufAlloc2(&b, 64, "pool", PoolFree), 0);
  // Moving data and len away from their start lets the checks below show that both are reset
  // before the owner gets the buffer.
  b->data += 3;
  b->len = 5;
  NIBUFFER *held = b;
  NiBufFree(&b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(g_freed, 1);
  ASSERT_EQ(g_pool, held);
  EXPECT_EQ(g_pool->refCount, 1); // reset for reuse
  EXPECT_EQ(g_pool->len, 0);
  EXPECT_EQ(g_pool->data, g_pool->space);
  EXPECT_EQ(nibuf_userHeapSize, heap + 64);
  NiBufFree2(&g_pool);
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(nibuf_userHeapSize, heap);
}

// g_unwrapped counts how often wrapped memory is given back.
int g_unwrapped = 0;
// NiBufUnWrap returns the caller's memory from the wrapper, and that memory is then freed here.
void Unwrap(NIBUFFER **pp) {
  ++g_unwrapped;
  free(NiBufUnWrap(pp));
}

TEST_F(NiBufferTest, WrappedMemoryGoesBackOnceAfterItsLastHolder) {
  g_unwrapped = 0;
  char *mem = static_cast<char *>(malloc(32));
  NIBUFFER *w = nullptr;
  // The wrapper covers 32 bytes of malloc memory with 10 in use, and &g_unwrapped is stored as its
  // user pointer.
  ASSERT_EQ(NiBufWrap(&w, mem, 10, 32, Unwrap, &g_unwrapped), 0);
  EXPECT_EQ(NiBufGetPtr(w), &g_unwrapped);
  NIBUFFER *d = nullptr;
  ASSERT_EQ(NiBufDup(&d, w), 0);
  NiBufFree(&w); // the duplicate still holds it
  EXPECT_EQ(g_unwrapped, 0);
  // The duplicate's data is the wrapped memory itself.
  EXPECT_EQ(d->data, reinterpret_cast<unsigned char *>(mem));
  NiBufFree(&d);
  // Unwrap runs once, and only when the last holder is freed.
  EXPECT_EQ(g_unwrapped, 1);

  NIBUFFER *own = nullptr;
  ASSERT_EQ(NiBufAlloc(&own, 8, "own"), 0);
  EXPECT_EQ(NiBufUnWrap(&own), nullptr); // not wrapped: left intact
  ASSERT_NE(own, nullptr);
  NiBufFree(&own);

  // The wrap is refused when 9 used bytes are claimed in an 8-byte area (NIETOO_BIG), yet the
  // saved error information shows NIEINVAL. Without a release function the wrap is refused with
  // NIEINVAL.
  char area[8];
  ErrClear();
  EXPECT_EQ(NiBufWrap(&w, area, 9, 8, Unwrap, nullptr), NIETOO_BIG);
  EXPECT_EQ(Field(3), std::to_string(NIEINVAL));
  EXPECT_EQ(NiBufWrap(&w, area, 1, 8, nullptr, nullptr), NIEINVAL);
}

// The warning limit is set to 1000 through the generic parameter call and read back as an unsigned
// value, and a boolean type for it is refused. Forcing the count to 1500 puts the heap 500 over
// the limit before the allocation. The allocation still succeeds, and only the level 2 trace
// reports those 500 bytes.
TEST_F(NiBufferTest, HeapLimitWarnsAndNeverRefuses) {
  NI_PARAM_DATA p = {};
  p.param = NIP_BUF_WARN_HEAP;
  p.datatype = NI_DT_UINT;
  p.value.uint_val = 1000;
  ASSERT_EQ(NiSetParamEx(&p), 0);
  NI_PARAM_DATA g = {};
  g.param = NIP_BUF_WARN_HEAP;
  ASSERT_EQ(NiGetParamEx(&g), 0);
  EXPECT_EQ(g.datatype, NI_DT_UINT);
  EXPECT_EQ(g.value.uint_val, 1000u);
  p.datatype = NI_DT_BOOL;
  EXPECT_EQ(NiSetParamEx(&p), NIEINVAL);

  const int32_t heap = nibuf_userHeapSize;
  nibuf_userHeapSize = 1500;
  Level(2);
  NIBUFFER *b = nullptr;
  EXPECT_EQ(NiBufAlloc(&b, 10, "more"), 0);
  EXPECT_NE(Trace().find("Heap-space 1000 exhausted by 500 bytes"), std::string::npos) << Trace();
  NiBufFree(&b);
  // The count and the limit are set back so that later tests neither start from 1500 nor trace
  // warnings.
  nibuf_userHeapSize = heap;
  nibufp_warnUserHeapSize = 0;
}

// ---- buffered handles against a raw peer -----------------------------------------------------

class NiBufHdlTest : public nitest::NiStarted {
protected:
  // The heap count is taken before connecting, so TearDown can tell whether every buffer made
  // during the test was freed. Each test starts with a connected buffered handle and the raw peer
  // it reached.
  void SetUp() override {
    NiStarted::SetUp();
    heap_ = nibuf_userHeapSize;
    ASSERT_TRUE(listener_.ok());
    Connect();
  }

  void Connect() {
    NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
    // This is a blocking connect to the listener on the local IPv4 address, with the port in
    // network order. The buffered layer must attach its extension, which x_ keeps for the direct
    // internal calls.
    ASSERT_EQ(NiBufIConnect(nullptr, nullptr, &target, htons(listener_.port()), NI_PROTO_FAM_IPv4, NI_BLOCK, 0, 1,
                            &tf, &h_),
              0);
    ASSERT_NE(h_->con.mpXhdl, nullptr);
    x_ = h_->con.mpXhdl;
    peer_ = std::make_unique<rawframe::Peer>(listener_.Accept());
    ASSERT_TRUE(peer_->ok());
  }

  // A test that already closed the handle (its type is NI_FREE) or ended NI (h_ is null) is not
  // closed a second time.
  void TearDown() override {
    if (h_ != nullptr && h_->mType != NI_FREE)
      NiICloseHandle(h_, 0, 0);
    peer_.reset();
    EXPECT_EQ(nibuf_userHeapSize, heap_) << "buffers left over";
    NiStarted::TearDown();
  }

  // A raw parameter carries its value in the byte field and all others in the unsigned field. The
  // buffered layer must claim every parameter set here (handled is 1), and its result code goes
  // back to the test.
  NI_RC SetHdl(int param, int datatype, uint32_t value) {
    NI_PARAM_DATA p = {};
    p.param = static_cast<unsigned char>(param);
    p.datatype = static_cast<unsigned char>(datatype);
    if (datatype == NI_DT_RAW)
      p.value.raw_val = static_cast<unsigned char>(value);
    else
      p.value.uint_val = value;
    unsigned char handled = 0;
    NI_RC rc = NiBufISetHdlParam(h_, x_, &p, &handled);
    EXPECT_EQ(handled, 1);
    return rc;
  }

  // The value comes back as an int, whichever of the two types the layer reports.
  int GetHdl(int param) {
    NI_PARAM_DATA p = {};
    p.param = static_cast<unsigned char>(param);
    unsigned char handled = 0;
    EXPECT_EQ(NiBufIGetHdlParam(h_, x_, &p, &handled), 0);
    return p.datatype == NI_DT_RAW ? p.value.raw_val : static_cast<int>(p.value.uint_val);
  }

  // Small socket buffers on both ends, so that a large message stops half way.
  void Narrow() {
    // At 64 KiB on each side, the 4 MiB messages below stop part way, so their rest has to wait in
    // the out-queue.
    int small = 65536;
    setsockopt(h_->con.mSocket.socketNo, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    peer_->SetRecvBuffer(65536);
  }

  // The buffer is exactly the size of the bytes, and the caller owns it until a send takes it.
  NIBUFFER *Msg(const std::string &bytes) {
    NIBUFFER *b = nullptr;
    EXPECT_EQ(NiBufAlloc(&b, static_cast<int>(bytes.size()), "test"), 0);
    memcpy(b->data, bytes.data(), bytes.size());
    b->len = static_cast<int>(bytes.size());
    return b;
  }

  // A missing buffer and an empty message both give "", so callers tell them apart through the
  // expected code.
  std::string Receive(int timeout = NI_BLOCK, NI_RC expect = 0) {
    NIBUFFER *b = nullptr;
    EXPECT_EQ(NiBufReceive(h_->mHdl, &b, timeout), expect);
    if (b == nullptr)
      return std::string();
    std::string out(reinterpret_cast<char *>(b->data), static_cast<size_t>(b->len));
    NiBufFree(&b);
    return out;
  }

  // Reads what the handle's out-queue sends, up to size bytes; what left
  // the queue may still be on its way.
  std::string DrainAll(size_t size) {
    std::string got;
    // Each round lets the queue write for up to 10 ms and then takes what the peer can read. The
    // loop stops once size bytes have arrived, once the queue is empty (mpOutQueue is null) or
    // after 20000 rounds. The final Recv waits up to 5000 ms for bytes that already left the
    // queue.
    for (int rounds = 0; rounds < 20000 && got.size() < size && x_->mpOutQueue != nullptr; ++rounds) {
      NI_RC rc = NiBufIEmptyOutQueue(h_, x_, 10);
      EXPECT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
      got += peer_->Drain(size - got.size());
    }
    if (got.size() < size)
      got += peer_->Recv(size - got.size(), 5000);
    return got;
  }

  rawframe::Listener listener_;
  std::unique_ptr<rawframe::Peer> peer_;
  NITAB *h_ = nullptr;
  NI_XHDL *x_ = nullptr;
  int32_t heap_ = 0;
};

TEST_F(NiBufHdlTest, MessagesBothWaysInTheirFrames) {
  NIBUFFER *b = Msg("hello");
  ASSERT_EQ(NiBufSend(h_->mHdl, &b, NI_BLOCK), 0);
  EXPECT_EQ(b, nullptr);
  // Frame adds a 4-byte length ahead of the body, so "hello" arrives as 9 bytes.
  EXPECT_EQ(Hex(peer_->Recv(9)), Hex(Frame("hello")));

  ASSERT_TRUE(peer_->SendFrame("world") && peer_->SendFrame(""));
  EXPECT_EQ(Receive(), "world");
  EXPECT_EQ(Receive(), ""); // an empty message is a buffer of length 0

  int written = -1;
  // A later test replaces this allocation function to make NiBufIWrite fail, so here the default
  // is checked first.
  ASSERT_EQ(x_->mpAllocFunc, NiBufAlloc);
  EXPECT_EQ(NiBufIWrite(h_, x_, "abc", 3, NI_BLOCK, &written), 0);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(peer_->Recv(7), Frame("abc"));
  // After a blocking write nothing waits to be written.
  EXPECT_EQ(NiIPending(h_, NI_WRITE, 0), 0u);
}

// The first 4 MiB send with timeout 0 leaves a rest in the queue. Sends 2 to 8 return 0. Sends 9
// to 11 are still taken (their buffer is nulled and their frame expected) but report NIEQUE_FULL,
// from the eighth queued user message on, within the warning distance 2 of the limit 10. Send 12
// finds ten user messages queued and returns NIETIMEOUT.
TEST_F(NiBufHdlTest, TheOutQueueFillsToItsLimitsWithoutTakingTheCallersBuffer) {
  Narrow();
  ASSERT_EQ(SetHdl(NIHP_MAX_QUEUE, NI_DT_UINT, 10), 0);
  ASSERT_EQ(SetHdl(NIHP_WARN_QUEUE, NI_DT_UINT, 2), 0);
  EXPECT_EQ(GetHdl(NIHP_OUTQUEUE_MOVED), 0);
  const std::string big(4 << 20, 'a');
  std::string expected;
  NI_RC results[12];
  for (int i = 0; i < 12; ++i) {
    std::string body = (i == 0 ? big : std::string(100, static_cast<char>('b' + i)));
    NIBUFFER *b = Msg(body);
    results[i] = NiBufSend(h_->mHdl, &b, 0);
    if (i == 0) {
      EXPECT_EQ(GetHdl(NIHP_OUTQUEUE_MOVED), 2); // its rest waits, nothing of the queue went out yet
    }
    if (results[i] == NIETIMEOUT) {
      ASSERT_NE(b, nullptr); // still the caller's
      NiBufFree(&b);
    } else {
      EXPECT_EQ(b, nullptr);
      expected += Frame(body);
    }
  }
  const NI_RC want[12] = {0, 0, 0, 0, 0, 0, 0, 0, NIEQUE_FULL, NIEQUE_FULL, NIEQUE_FULL, NIETIMEOUT};
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(results[i], want[i]) << "send " << i + 1;
  uint32_t count = 0;
  ASSERT_EQ(NiBufGetTotalOutQueueLen(h_->mHdl, &count), 0);
  EXPECT_EQ(count, 11u); // the rest of the first and ten user messages
  EXPECT_EQ(x_->mUserQueueLen, 10u);

  // Drained: every message arrives whole and in order.
  std::string got = peer_->Recv(8192, 5000);
  // This gives the queue up to 50 ms to write after the peer has made room by reading.
  NI_RC rc = NiBufIEmptyOutQueue(h_, x_, 50);
  ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
  EXPECT_EQ(GetHdl(NIHP_OUTQUEUE_MOVED), 1);
  ASSERT_EQ(SetHdl(NIHP_OUTQUEUE_MOVED, NI_DT_RAW, 0), 0);
  EXPECT_EQ(GetHdl(NIHP_OUTQUEUE_MOVED), 2);
  got += DrainAll(expected.size() - got.size());
  EXPECT_EQ(got.size(), expected.size());
  // EXPECT_TRUE keeps megabytes of text out of a failure message, which EXPECT_EQ would print.
  EXPECT_TRUE(got == expected);
  // Once everything is written the handle has no queue left.
  EXPECT_EQ(x_->mpOutQueue, nullptr);
}

// With no queue limit set, the rest of the first message occupies the handle. A second send with
// timeout 0 then returns NIETIMEOUT, and its buffer stays with the caller.
TEST_F(NiBufHdlTest, WithoutAQueueASecondSendWaitsForTheFirst) {
  Narrow();
  const std::string big(4 << 20, 'q');
  NIBUFFER *b = Msg(big);
  EXPECT_EQ(NiBufSend(h_->mHdl, &b, 0), 0);
  b = Msg("second");
  EXPECT_EQ(NiBufSend(h_->mHdl, &b, 0), NIETIMEOUT);
  ASSERT_NE(b, nullptr);
  NiBufFree(&b);
  // NiWrite's data are copied only as far as the socket did not take them.
  int written = 0;
  EXPECT_EQ(NiBufIWrite(h_, x_, "x", 1, 0, &written), NIETIMEOUT);
}

// The rest of the first message and three queued messages hold heap while the handle is open.
// Closing the handle brings the count back to its start, so every queued buffer is released.
TEST_F(NiBufHdlTest, ClosingWithQueuedMessagesReleasesEveryBuffer) {
  Narrow();
  ASSERT_EQ(SetHdl(NIHP_MAX_QUEUE, NI_DT_UINT, 5), 0);
  const std::string big(4 << 20, 'z');
  NIBUFFER *b = Msg(big);
  ASSERT_EQ(NiBufSend(h_->mHdl, &b, 0), 0);
  for (int i = 0; i < 3; ++i) {
    b = Msg("queued");
    ASSERT_EQ(NiBufSend(h_->mHdl, &b, 0), 0);
  }
  EXPECT_EQ(x_->mUserQueueLen, 3u);
  EXPECT_NE(nibuf_userHeapSize, heap_);
  EXPECT_EQ(NiICloseHandle(h_, 0, 0), 0);
  EXPECT_EQ(nibuf_userHeapSize, heap_);
}

TEST_F(NiBufHdlTest, EndingNiClosesBufferedHandlesAndTheirQueues) {
  Narrow();
  ASSERT_EQ(SetHdl(NIHP_MAX_QUEUE, NI_DT_UINT, 5), 0);
  NIBUFFER *b = Msg(std::string(1 << 20, 'e'));
  ASSERT_EQ(NiBufSend(h_->mHdl, &b, 0), 0);
  b = Msg("left");
  ASSERT_EQ(NiBufSend(h_->mHdl, &b, 0), 0);
  ASSERT_TRUE(peer_->SendFrame("unread"));
  // A blocking check for reading takes in the peer's frame as a ready message (mpReadyIn), so
  // ending NI must release that buffer as well as the queue.
  NI_RC rc = NiBufICheck(h_, x_, NI_BLOCK, nullptr, NI_READ);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(x_->mpReadyIn, nullptr);
  // NiExit is called until niIsInitialized is no longer above zero.
  while (niIsInitialized > 0)
    NiExit();
  // The handle is gone with NI, so TearDown must not close it.
  h_ = nullptr;
  EXPECT_EQ(nibuf_userHeapSize, heap_);
}

// For the largest size a full frame is sent, and the receive must return all of it. For one byte
// more only the 4-byte length is sent, and the receive must refuse it with NIETOO_BIG while the
// announced length is kept as pending.
TEST_F(NiBufHdlTest, AMessageOfTheLargestSizeArrivesAndOneMoreIsRefusedBeforeItsBody) {
  for (uint32_t len : {static_cast<uint32_t>(NIBUF_MAXALLOC), static_cast<uint32_t>(NIBUF_MAXALLOC + 1)}) {
    SCOPED_TRACE(len);
    const bool fits = len == NIBUF_MAXALLOC;
    // Output is flushed before fork, so the child cannot write the parent's buffered text a second
    // time.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The peer writes from its own process; a refused body is never read.
      std::string frame = kuvtest::Be32(len);
      if (fits)
        frame += std::string(len, 'm');
      // _exit ends the child without running the test framework's exit handlers.
      _exit(peer_->Send(frame) ? 0 : 1);
    }
    NIBUFFER *m = nullptr;
    NI_RC rc = NiBufReceive(h_->mHdl, &m, NI_BLOCK);
    if (fits) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(m->len, static_cast<int>(len));
      EXPECT_EQ(m->data[len - 1], 'm');
      NiBufFree(&m);
    } else {
      EXPECT_EQ(rc, NIETOO_BIG);
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(h_->con.mPendDataLenToRead, len); // nothing of the body taken
    }
    int status = 0;
    // The child's exit status shows whether its whole send succeeded.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(NiBufHdlTest, APingIsAnsweredAndIsNoMessageForTheCaller) {
  // The ping frame consists of the first NI_CHECK_MSG_LEN bytes of NI_PING.
  ASSERT_TRUE(peer_->SendFrame(std::string(NI_PING, NI_CHECK_MSG_LEN)));
  // The ping yields nothing for the caller, so a receive with timeout 0 ends with NIETIMEOUT, and
  // the answer is a 12-byte frame of the 8-byte pong.
  EXPECT_EQ(Receive(0, NIETIMEOUT), "");
  EXPECT_EQ(peer_->Recv(12), Frame(std::string(NI_PONG, NI_CHECK_MSG_LEN)));

  // A blocking receive waits on past it for the caller's message.
  ASSERT_TRUE(peer_->SendFrame(std::string(NI_PING, NI_CHECK_MSG_LEN)) && peer_->SendFrame("after"));
  EXPECT_EQ(Receive(NI_BLOCK), "after");
  EXPECT_EQ(peer_->Recv(12), Frame(std::string(NI_PONG, NI_CHECK_MSG_LEN)));
}

TEST_F(NiBufHdlTest, AVersionRequestGetsTheShortAnswer) {
  // This is an NI_RTERR at version 40 carrying the version request opcode.
  ASSERT_TRUE(peer_->SendFrame(nictl::RtErr(40, NI_OPCODE_VERSION_REQ, NIEVERSION, "")));
  // The request reaches the caller as no message, and the answer frame is compared byte for byte.
  EXPECT_EQ(Receive(0, NIETIMEOUT), "");
  EXPECT_EQ(Hex(peer_->Recv(28)), "00 00 00 18 4e 49 5f 52 54 45 52 52 00 28 02 00 ff ff ff f3 00 00 00 00 00 00 "
                                  "00 00");
}

TEST_F(NiBufHdlTest, AnUnknownOpcodeIsAnsweredWithAnError) {
  // An unknown opcode is a version matter; a malformed handle offer an internal error.
  struct {
    int opcode;
    NI_RC local, answered;
    const char *text;
  } cases[] = {{7, NIETIMEOUT, NIEVERSION, "unknown opcode 7 received"},
               {NI_OPCODE_HDL_OFFER, NIEINTERN, NIEINTERN, "invalid internal state"}};
  for (const auto &c : cases) {
    ASSERT_TRUE(peer_->SendFrame(nictl::RtErr(40, c.opcode, NIEVERSION, "", "xyz")));
    EXPECT_EQ(Receive(0, c.local), "");
    std::string answer;
    ASSERT_TRUE(peer_->RecvFrame(&answer));
    ASSERT_GE(answer.size(), 24u);
    // This compares the "NI_RTERR" text with its terminating zero byte, and the answer code is
    // read big-endian at offset 12.
    EXPECT_EQ(answer.substr(0, 9), std::string("NI_RTERR", 9));
    EXPECT_EQ(answer[10], 0);                                           // an error message
    EXPECT_EQ(static_cast<int32_t>(kuvtest::GetBe32(answer, 12)), c.answered);
    EXPECT_NE(answer.find(c.text), std::string::npos) << c.opcode;
  }
}

// Each message starts like an NI_RTERR but does not hold together. Its declared length disagrees
// with its size (10 or 0xFFFFFFFF in a 30-byte message), or it has only 23 bytes. Each one reaches
// the caller unchanged as an ordinary message.
TEST_F(NiBufHdlTest, MalformedErrorMessagesReachTheCallerAsData) {
  struct Case {
    const char *name;
    std::string msg;
  };
  const std::string tenBytes = nictl::RtErr(40, 0, NIEROUT_PERM_DENIED, "", std::string(6, 'd'), 10);
  const std::string huge = nictl::RtErr(40, 0, NIEROUT_PERM_DENIED, "", std::string(6, 'd'), 0xFFFFFFFFLL);
  for (const Case &c : {Case{"n=10 in 30 bytes", tenBytes}, Case{"n=0xFFFFFFFF", huge},
                        Case{"23 bytes", std::string("NI_RTERR\0", 9) + std::string(14, '\0')}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_->SendFrame(c.msg));
    EXPECT_EQ(Receive(), c.msg);
  }
  EXPECT_EQ(tenBytes.size(), 30u);
}

// A router code from the peer becomes the receive's result, and the peer's error information
// (fields 3 and 9) is taken over. Any other code, including 0, turns into NIEINTERN.
TEST_F(NiBufHdlTest, APeersErrorIsTakenOnlyWithARouterCode) {
  ASSERT_TRUE(peer_->SendFrame(
      nictl::RtErr(40, 0, NIEROUT_PERM_DENIED, nictl::ErrInfo("permission denied", -94, "NI (router)", "route refused"))));
  EXPECT_EQ(Receive(NI_BLOCK, NIEROUT_PERM_DENIED), "");
  EXPECT_EQ(Field(3), "-94");
  EXPECT_EQ(Field(9), "route refused");

  // A code outside the router's is no result a peer may choose.
  ASSERT_TRUE(peer_->SendFrame(nictl::RtErr(40, 0, NIETIMEOUT, nictl::ErrInfo("x", -5, "peer", "chosen"))));
  EXPECT_EQ(Receive(NI_BLOCK, NIEINTERN), "");
  EXPECT_EQ(Field(3), std::to_string(NIEINTERN));
  ASSERT_TRUE(peer_->SendFrame(nictl::RtErr(40, 0, 0, nictl::ErrInfo("x", 0, "peer", "zero"))));
  EXPECT_EQ(Receive(NI_BLOCK, NIEINTERN), "");

  // Below version 29 every opcode is an error message.
  ASSERT_TRUE(peer_->SendFrame(nictl::RtErr(28, NI_OPCODE_HDL_OFFER, NIEROUT_SHUTDOWN,
                                            nictl::ErrInfo("down", -98, "NI (router)", "old"))));
  EXPECT_EQ(Receive(NI_BLOCK, NIEROUT_SHUTDOWN), "");
}

TEST_F(NiBufHdlTest, ASavedErrorComesBackOnceThenTheHandleStaysFailed) {
  // The first error is saved with its information. The second call returns its own code but does
  // not replace the saved error.
  NiIErrSet(NIECONN_BROKEN, "test", 1, NI_TRC_NONE, nullptr, "peer", "first failure");
  EXPECT_EQ(NiBufISetError(h_, x_, NIECONN_BROKEN), NIECONN_BROKEN);
  NiIErrSet(NIETIMEOUT, "test", 2, NI_TRC_NONE, nullptr, nullptr, "second failure");
  EXPECT_EQ(NiBufISetError(h_, x_, NIETIMEOUT), NIETIMEOUT);
  // The global error information is cleared first, so the text checked below has to come from the
  // handle's saved error.
  ErrClear();
  EXPECT_EQ(Receive(0, NIECONN_BROKEN), "");
  EXPECT_EQ(Field(9), "first failure");
  NIBUFFER *b = Msg("never");
  // Once the saved error has been returned, the handle stays failed. A send then returns NIEINTERN
  // without taking the buffer.
  EXPECT_EQ(NiBufSend(h_->mHdl, &b, 0), NIEINTERN);
  EXPECT_NE(Field(9).find("in stat err without errinfo"), std::string::npos) << Field(9);
  ASSERT_NE(b, nullptr); // still the caller's
  NiBufFree(&b);
}

// A 25-byte message read into a 10-byte buffer comes back in pieces of 10, 10 and 5. NIETOO_SMALL
// means more of the same message remains, and 0 ends the message.
TEST_F(NiBufHdlTest, ReadsInPiecesWhenTheBufferIsSmall) {
  ASSERT_TRUE(peer_->SendFrame("0123456789abcdefghijklmno"));
  char buf[10];
  int n = 0;
  EXPECT_EQ(NiBufIRead(h_, x_, buf, 10, NI_BLOCK, &n), NIETOO_SMALL);
  EXPECT_EQ(std::string(buf, n), "0123456789");
  EXPECT_EQ(NiBufIRead(h_, x_, buf, 10, NI_BLOCK, &n), NIETOO_SMALL);
  EXPECT_EQ(std::string(buf, n), "abcdefghij");
  EXPECT_EQ(NiBufIRead(h_, x_, buf, 10, NI_BLOCK, &n), 0);
  EXPECT_EQ(std::string(buf, n), "klmno");
}

TEST_F(NiBufHdlTest, RawModeDeliversPiecesOfAtMostTheSegmentSize) {
  // Talk mode 3 is refused, and the mode stays raw.
  ASSERT_EQ(SetHdl(NIHP_TALKMODE, NI_DT_RAW, NI_RAW_IO), 0);
  EXPECT_EQ(SetHdl(NIHP_TALKMODE, NI_DT_RAW, 3), NIEINVAL);
  EXPECT_EQ(GetHdl(NIHP_TALKMODE), NI_RAW_IO);
  const std::string burst(4000, 'r');
  ASSERT_TRUE(peer_->Send(burst));
  size_t total = 0;
  // Raw mode has no frames, so the 4000 bytes arrive in pieces of at most 1460 bytes each until
  // all of them are counted.
  while (total < burst.size()) {
    std::string piece = Receive();
    ASSERT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), 1460u);
    total += piece.size();
  }
  EXPECT_EQ(total, burst.size());
  // No check message can be framed in raw mode.
  EXPECT_EQ(NiICheck(h_, 0, 1, nullptr), NIEINVAL);
}

// The check's ping frame is sent after the rest of the 4 MiB message, which had already started,
// and ahead of the queued "user" message.
TEST_F(NiBufHdlTest, ACheckGoesOutAfterTheReadyPartAndAheadOfWaitingMessages) {
  Narrow();
  ASSERT_EQ(SetHdl(NIHP_MAX_QUEUE, NI_DT_UINT, 4), 0);
  const std::string big(4 << 20, 'k');
  NIBUFFER *b = Msg(big);
  ASSERT_EQ(NiBufSend(h_->mHdl, &b, 0), 0);
  b = Msg("user");
  ASSERT_EQ(NiBufSend(h_->mHdl, &b, 0), 0);
  EXPECT_EQ(NiICheck(h_, 0, 1, nullptr), 0);
  const std::string expected = Frame(big) + Frame(std::string(NI_PING, 8)) + Frame("user");
  EXPECT_TRUE(DrainAll(expected.size()) == expected);
}

// FailingAlloc sets error information and fails, so the rest of a partly written frame cannot be
// copied.
NI_RC FailingAlloc(NIBUFFER **, int, const char *) {
  NiIErrSet(NIEINTERN, "test", 1, NI_TRC_NONE, nullptr, nullptr, "no memory here");
  return NIEINTERN;
}

// The socket takes part of the 4 MiB frame, and copying the rest fails. The handle then goes to
// NIBUF_STAT_ERR and the connection ends. The peer reads more than nothing but less than the
// 4-byte length plus the body, and later writes return the saved NIEINTERN.
TEST_F(NiBufHdlTest, ARestThatCannotBeQueuedEndsTheConnectionInsteadOfLeavingHalfAFrame) {
  Narrow();
  NI_PARAM_DATA p = {};
  p.param = NIHP_ALLOC_FUNC;
  p.datatype = NI_DT_ALLOCFUNC;
  p.value.allocfunc_val = FailingAlloc;
  unsigned char handled = 0;
  ASSERT_EQ(NiBufISetHdlParam(h_, x_, &p, &handled), 0);
  const std::string big(4 << 20, 'h');
  int written = 0;
  EXPECT_EQ(NiBufIWrite(h_, x_, big.data(), static_cast<int>(big.size()), 0, &written), NIEINTERN);
  EXPECT_EQ(x_->mStat, NIBUF_STAT_ERR);
  // The peer sees the start of the frame and then the end of the stream.
  std::string got;
  for (int i = 0; i < 1000; ++i) {
    std::string part = peer_->Recv(65536, 2000);
    if (part.empty())
      break;
    got += part;
  }
  EXPECT_LT(got.size(), big.size() + 4);
  EXPECT_GT(got.size(), 0u);
  EXPECT_EQ(NiBufIWrite(h_, x_, "x", 1, 0, &written), NIEINTERN);
}

// Only this function's address is compared; it is never called here.
NI_RC FailingOpcode(NITAB *, NI_XHDL *, int, int, const unsigned char *, int) { return NIEINVAL; }

TEST_F(NiBufHdlTest, ExtensionRulesAndTheCallsOnPlainHandles) {
  // The handle already has its extension, so a second init fails with NIEINTERN and leaves x_
  // attached.
  EXPECT_EQ(NiBufIHdlInit(h_), NIEINTERN);
  EXPECT_EQ(h_->con.mpXhdl, x_);
  // A null function is refused with NIECALL, and the global pointer keeps the earlier function.
  EXPECT_EQ(NiBufISetExtFunc(nullptr, FailingOpcode, &tf), 0);
  EXPECT_EQ(NiBufISetExtFunc(nullptr, nullptr, &tf), NIECALL);
  EXPECT_EQ(pExtProcOpCodeFunc, FailingOpcode);
  // The global pointer is reset so that later tests run without this function.
  pExtProcOpCodeFunc = nullptr;

  // Parameter 61 switches buffering off; the handle goes on as a plain one.
  ASSERT_EQ(SetHdl(NIHP_BUFSTAT, NI_DT_RAW, NI_BUFSTAT_OFF), 0);
  // With buffering off, the buffered calls refuse the plain handle with NIEINVAL, and the queue
  // count is set to 0.
  EXPECT_EQ(h_->con.mpXhdl, nullptr);
  uint32_t count = 7;
  EXPECT_EQ(NiBufGetTotalOutQueueLen(h_->mHdl, &count), NIEINVAL);
  EXPECT_EQ(count, 0u);
  NIBUFFER *b = nullptr;
  EXPECT_EQ(NiBufReceive(h_->mHdl, &b, 0), NIEINVAL);
  // The extension no longer exists, so x_ must not be used any further.
  x_ = nullptr;
}

} // namespace

namespace {

// Listening with NI_FIND_FREE_PORT picks a port between the 40000 and 60000 set here, and the
// chosen port is written back to port. A handle accepted from a listener made through this call is
// buffered: it gets the extension with bufHdlOps, receives framed messages and shows BUFFERED in
// its dump. Closing both handles brings the heap back to its start.
TEST_F(NiBufferTest, ABufferedListenHandleAcceptsBufferedHandles) {
  const int32_t heap = NiBufIHeapSize();
  NI_NODEADDR addr = NI_ADDR_LOCAL_I4_INIT;
  uint16_t port = htons(NI_FIND_FREE_PORT);
  nip_minport = 40000;
  nip_maxport = 60000;
  NITAB *lis = nullptr;
  ASSERT_EQ(NiIListen(&addr, &port, NI_PROTO_FAM_IPv4, 1, 0, &lis, NI_SO_REUSEADDR_DEFAULT), 0);
  rawframe::Peer peer(rawframe::Peer::ConnectTcp(ntohs(port)));
  ASSERT_TRUE(peer.ok());
  NITAB *acc = nullptr;
  ASSERT_EQ(NiIAccept(lis, NI_BLOCK, &tf, &acc), 0);
  ASSERT_NE(acc->con.mpXhdl, nullptr);
  EXPECT_EQ(acc->con.mpXhdlOps, &bufHdlOps);
  ASSERT_TRUE(peer.SendFrame("to the server"));
  NIBUFFER *b = nullptr;
  ASSERT_EQ(NiBufReceive(acc->mHdl, &b, NI_BLOCK), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data), b->len), "to the server");
  NiBufFree(&b);
  char dump[NI_HDL_DUMP_LEN];
  ASSERT_EQ(NiIHdlDump(acc, dump, sizeof dump), 0);
  EXPECT_NE(std::string(dump).find("OPTIONS  = BUFFERED "), std::string::npos) << dump;
  NiICloseHandle(acc, 0, 0);
  NiICloseHandle(lis, 0, 0);
  EXPECT_EQ(NiBufIHeapSize(), heap);
}

} // namespace

namespace {

// A connect with timeout 0 may be complete or still pending. A blocking NiBufCheckPendingConn
// leaves the handle connected either way. After the close the same check returns NIEINVAL, and
// protocol family 8 is refused with NIEINVAL before any connect.
TEST_F(NiBufferTest, APendingBufferedConnectIsCompletedByItsCheck) {
  rawframe::Listener listener;
  ASSERT_TRUE(listener.ok());
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NITAB *h = nullptr;
  const NI_RC rc =
      NiBufIConnect(nullptr, nullptr, &target, htons(listener.port()), NI_PROTO_FAM_IPv4, 0, 0, 1, &tf, &h);
  ASSERT_TRUE(rc == 0 || rc == NIECONN_PENDING) << rc;
  ASSERT_NE(h->con.mpXhdl, nullptr);
  EXPECT_EQ(NiBufCheckPendingConn(h->mHdl, NI_BLOCK), 0);
  EXPECT_EQ(h->mType, NI_CONNECTED);
  rawframe::Peer peer(listener.Accept());
  ASSERT_TRUE(peer.ok());
  NiICloseHandle(h, 0, 0);
  EXPECT_EQ(NiBufCheckPendingConn(h->mHdl, 0), NIEINVAL); // closed
  EXPECT_EQ(NiBufIConnect(nullptr, nullptr, &target, htons(listener.port()), 8, 0, 0, 1, &tf, &h), NIEINVAL);
}

} // namespace
