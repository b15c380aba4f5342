// A hundred thousand turns (held send, receive of the echo) in one process
// against a plain-socket gateway, on conversations with and without
// streaming, the echo handed out whole or in pieces: the data comes back
// unchanged, the heap in use does not grow, every slot and descriptor
// comes back (the sanitizer build's leak check covers the rest).
#include <malloc.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/gwconv.h"

namespace {

using nitest::OpenDescriptors;

TEST(CpicDataSoak, HundredThousandTurns) {
  ASSERT_EQ(NiInit(), 0);
  setenv("SIDE_INFO", "/nonexistent/sideinfo", 1);
  gwconv::Gateway gw;
  constexpr int kConversations = 10, kTurns = 10000;
  const int32_t sizes[] = {64, 4096, 28000, 1, 32000};
  std::vector<char> out(32000), in(32000 + 64);
  for (size_t i = 0; i < out.size(); i++) out[i] = (char)(i * 7 + 3);
  int fds = -1;
  size_t heap = 0;
  for (int k = 0; k < kConversations; k++) {
    CPIC_INIT_OPT opt;
    KUV_INIT_OPTIONS(&opt);
    opt.streaming = k % 2;
    char id[8];
    ASSERT_EQ(KUV_STINIT4(id, "QUM", "apphost", "kuvdp01", "127.0.0.1", gw.Port().c_str(), 'I', -1, nullptr, &opt,
                          nullptr),
              CM_OK)
        << ErrPr();
    ASSERT_EQ(STALLC(id, nullptr), CM_OK) << ErrPr();
    for (int t = 0; t < kTurns; t++) {
      int32_t n = sizes[(t + k) % 5], rts = 0;
      out[0] = (char)t;
      ASSERT_EQ(STSEND(id, out.data(), &n, &rts, nullptr), CM_OK) << k << "/" << t << ": " << ErrPr();
      // With streaming, pieces of at most 10000 bytes through the local buffer.
      int32_t piece = opt.streaming ? 10000 : n, got = 0, data_received = 3;
      while (data_received == 3) {
        int32_t requested = piece, length = 0, status = 0;
        ASSERT_EQ(STRCV(id, in.data() + got, &requested, &data_received, &length, &status, &rts, nullptr), CM_OK)
            << k << "/" << t << ": " << ErrPr();
        got += length;
        ASSERT_LE(got, n);
      }
      ASSERT_EQ(got, n);
      ASSERT_EQ(memcmp(in.data(), out.data(), (size_t)n), 0) << k << "/" << t;
    }
    ASSERT_EQ(KUV_CMDELETE(id, nullptr), CM_OK);
    ASSERT_TRUE(gw.WaitIdle());
    // Counted after the first conversation: what stays allocated from then
    // on (trace, tables, buffers of the first use) is not growth.
    if (k == 0) {
      fds = OpenDescriptors();
      heap = mallinfo2().uordblks;
    }
  }
  EXPECT_EQ(cpic_curr_conv, 0);
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_LE(mallinfo2().uordblks, heap + 64 * 1024);
}

}  // namespace
