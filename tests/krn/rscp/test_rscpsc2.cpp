// The result ring, raw casts and the overlap-testing copies.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "krn/rscp/rscpsc2.h"
#include "krn/rscp/rscpsce8.h"

TEST(Rscpsc2, RingComesRoundAfterFortyRequests) {
  // Size 0 never allocates: a fresh thread sees its slots empty (null).
  std::thread([] {
    // One full lap of the ring, so every slot is asked for once with size 0 and none of them ever
    // gets a buffer.
    for (int i = 0; i < RSCPUC_RING_SLOTS; i++) {
      EXPECT_EQ(rscpuc_next_buff(0), nullptr) << i;
    }
    // A zero-length conversion also yields null instead of an empty string; compare the string
    // forms in the ASCII file, which return an empty string for empty input.
    EXPECT_EQ(E8nToUcnVola("x", 0), nullptr);
  }).join();

  std::thread([] {
    std::vector<char *> got;
    // Each slot gets 16 bytes and a distinct label, so the contents of slot 0 can be checked after
    // the ring wraps.
    for (int i = 0; i < RSCPUC_RING_SLOTS; i++) {
      got.push_back(rscpuc_next_buff(16));
      ASSERT_NE(got.back(), nullptr);
      snprintf(got.back(), 16, "slot %d", i);
    }
    // Comparing every pair shows that the forty buffers are all different, so no two slots share
    // memory.
    for (int i = 0; i < RSCPUC_RING_SLOTS; i++) {
      for (int j = 0; j < i; j++) EXPECT_NE(got[i], got[j]);
    }
    // The 41st request is the first buffer again, contents kept while it fits.
    char *again = rscpuc_next_buff(10);
    EXPECT_EQ(again, got[0]);
    EXPECT_STREQ(again, "slot 0");
    // A request that does not fit grows the slot.
    char *grown = rscpuc_next_buff(4096);
    ASSERT_NE(grown, nullptr);
    // Writing all 4096 bytes only stays in bounds if the slot was really regrown and not just
    // handed back at its old size.
    memset(grown, 'g', 4096);
    // Counting requests: `again` was request 41 (slot 0) and `grown` request 42 (slot 1). This
    // loop makes 38 more (slots 2 to 39), so the next request is slot 0 again.
    for (int i = 2; i < RSCPUC_RING_SLOTS; i++) rscpuc_next_buff(1);
    EXPECT_EQ(rscpuc_next_buff(1), again);
    // The following request is slot 1. Asking it for 4096 bytes returns the same pointer, so the
    // slot kept its grown capacity instead of being reallocated.
    EXPECT_EQ(rscpuc_next_buff(4096), grown) << "a grown slot keeps its size";
  }).join();
}

// Every thread has its own ring: a result stays intact until the same thread
// has made forty further requests, whatever the other threads do.
TEST(Rscpsc2, RingResultsSurviveConcurrentCallers) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 100000;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &failures] {
      // Indexed like the ring itself: entry k holds the pointer returned by the call made at slot
      // k, beside the text that call should have produced.
      const char *results[RSCPUC_RING_SLOTS] = {};
      std::string expected[RSCPUC_RING_SLOTS];
      std::string src;
      for (int i = 0; i < kCalls; i++) {
        // Lengths vary so that slots are regrown now and then.
        src.assign(1 + (i * 7 + t) % 53, static_cast<char>('A' + t));
        int k = i % RSCPUC_RING_SLOTS;
        // EBCDIC of 'A'..'H' is 0xC1..0xC8; convert back to native through the ring.
        std::string e8(src.size(), static_cast<char>(0xC1 + t));
        results[k] = E8sToUcsVola(e8.c_str());
        expected[k] = src;
        // This slot is the next one the ring will hand out, so its result must still be unchanged
        // right before it is reused.
        int oldest = (i + 1) % RSCPUC_RING_SLOTS;  // made 39 requests ago
        // Null only during the first lap, before the slot was ever filled. Comparing std::string
        // with the pointer compares contents up to the NUL.
        if (results[oldest] != nullptr && expected[oldest] != results[oldest]) failures[t]++;
        if (expected[k] != results[k]) failures[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Rscpsc2, RawCasts) {
  uint16_t w[5];
  // Each byte widens to one 16-bit unit, terminator included. 0xE9 and 0xFF come out as 0x00E9 and
  // 0x00FF, so bytes are taken as unsigned.
  UcsToU2s(w, "a\xE9\xFF");
  EXPECT_EQ(w[0], 'a');
  EXPECT_EQ(w[1], 0xE9);
  EXPECT_EQ(w[2], 0xFF);
  EXPECT_EQ(w[3], 0);
  w[0] = 0x1234;
  // A length of 0 writes nothing, so the marker value stays in w[0].
  UcnToU2n(w, "\x80", 0);
  EXPECT_EQ(w[0], 0x1234);
  UcnToU2n(w, "\x80z", 2);
  EXPECT_EQ(w[0], 0x80);
  EXPECT_EQ(w[1], 'z');

  char buf[8] = "abcdefg";
  // Converting the buffer onto itself leaves "abcdefg" unchanged.
  NeutralUcnToUcn(buf, buf, 7);
  // Copying "abc" one byte to the right yields "aabc" followed by the untouched "efg", which is
  // the result of a memmove and not of a byte-by-byte forward copy.
  UcnToNeutralUcn(buf + 1, buf, 3);  // overlapping ranges copy as if through a temporary
  EXPECT_STREQ(buf, "aabcefg");
  // Only the return code is checked here.
  EXPECT_EQ(SwapUnicodeBuffer(buf, sizeof buf), 0);
}

TEST(Rscpsc2, PiecewiseByteCopies) {
  struct Case {
    int room, rest, copied, rc;
  } cases[] = {{2, 5, 2, 32}, {5, 5, 5, 0}, {8, 3, 3, 0}, {0, 1, 0, 32}, {0, 0, 0, 0}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "room " << c.room << " rest " << c.rest);
    // Both directions must behave identically for every case.
    for (auto *f : {UcnToUcmbn, UcmbnToUcn}) {
      char dst[8] = {};
      const char src[] = "vwxyzab";
      char *d = dst;
      const char *s = src;
      EXPECT_EQ(f(&d, dst + c.room, &s, src + c.rest), c.rc);
      EXPECT_EQ(d - dst, c.copied);
      EXPECT_EQ(s - src, c.copied);
      EXPECT_EQ(std::string(dst, c.copied), std::string(src, c.copied));
    }
  }
}

class OverlapCopy : public testing::Test {
 protected:
  // Clearing the switch before and after each test keeps one test's setting from leaking into the
  // next.
  void SetUp() override { unsetenv("KUVMEMCPYCHK"); }
  void TearDown() override { unsetenv("KUVMEMCPYCHK"); }
};

TEST_F(OverlapCopy, OnlyOverlappingRangesAreReported) {
  // With the switch at "0", an overlap is only reported and the copy still goes ahead, so no case
  // aborts.
  setenv("KUVMEMCPYCHK", "0", 1);
  char b[32] = {};
  struct Case {
    int dst, src, len;
    bool overlap;
  } cases[] = {{4, 0, 8, true},  {0, 4, 8, true},  {0, 0, 1, true},  {8, 0, 8, false},
               {0, 8, 8, false}, {0, 0, 0, false}, {7, 0, 8, true},  {0, 7, 8, true}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "dst " << c.dst << " src " << c.src << " len " << c.len);
    for (bool r : {true, false}) {
      testing::internal::CaptureStderr();
      void *ret = r ? memcpyRChk(b + c.dst, b + c.src, c.len, "f.c", 7)
                    : memcpyUChk(b + c.dst, b + c.src, c.len, "f.c", 7);
      std::string err = testing::internal::GetCapturedStderr();
      // Like memcpy, both checkers return the destination.
      EXPECT_EQ(ret, b + c.dst);
      EXPECT_EQ(!err.empty(), c.overlap) << err;
    }
  }
}

TEST_F(OverlapCopy, ReportThenCopyAsMemmoveWhenAllowed) {
  setenv("KUVMEMCPYCHK", "0", 1);
  char b[] = "0123456789ABCDEF";
  testing::internal::CaptureStderr();
  EXPECT_EQ(memcpyRChk(b + 4, b, 8, "mod.cpp", 42), b + 4);
  std::string err = testing::internal::GetCapturedStderr();
  // Copying "01234567" onto b+4 gives "0123" + "01234567" + "CDEF", which is the memmove result.
  EXPECT_STREQ(b, "012301234567CDEF");
  char expected[160];
  snprintf(expected, sizeof expected, "memcpyR overlapping - from: %p to: %p len: 8 (mod.cpp:42)\n",
           static_cast<void *>(b), static_cast<void *>(b + 4));
  EXPECT_EQ(err, expected);

  char c[] = "0123456789ABCDEF";
  testing::internal::CaptureStderr();
  EXPECT_EQ(memcpyUChk(c, c + 4, 8, "u.cpp", 9), c);
  err = testing::internal::GetCapturedStderr();
  // "456789AB" moves to the front and the last eight bytes stay as they were.
  EXPECT_STREQ(c, "456789AB89ABCDEF");
  // rfind from position 0 only matches at the start, so this checks the message prefix.
  EXPECT_EQ(err.rfind("memcpyU overlapping - from: ", 0), 0u) << err;
}

TEST_F(OverlapCopy, AbortsUnlessSwitchIsExactlyZero) {
  // The threadsafe death-test style starts the child process afresh, and the child sees the
  // environment as set at that point.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char b[] = "0123456789ABCDEF";
  // With the switch unset, a reported overlap also ends the process.
  EXPECT_DEATH(memcpyRChk(b + 4, b, 8, "x.cpp", 1), "memcpyR overlapping .* len: 8 \\(x.cpp:1\\)");
  // "00" is not exactly "0", so it aborts as well.
  setenv("KUVMEMCPYCHK", "00", 1);
  EXPECT_DEATH(memcpyUChk(b, b + 4, 8, "y.cpp", 2), "memcpyU overlapping");
  setenv("KUVMEMCPYCHK", "", 1);
  // The empty regex matches any output; only the death itself is checked.
  EXPECT_DEATH(memcpyChkFailed(), "");
  setenv("KUVMEMCPYCHK", "0", 1);
  memcpyChkFailed();  // returns
}

TEST(Rscpsc2, MblenIsTheStandardOne) {
  EXPECT_EQ(mblenU("a", 1), mblen("a", 1));
  // An empty string yields 0, just as the standard mblen does for a NUL byte.
  EXPECT_EQ(mblenU("", 1), 0);
}
