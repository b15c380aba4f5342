// Per-thread converter memory: one block per thread, freed with the thread or
// by rscp_rfcpro_exit, and a thread-own emergency block when the key fails.
#include "krn/rscp/rscpmc5.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

class RscpThreadMem : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ThrProcInit(), THR_RC_OK); }
  void TearDown() override { rscp_rfcpro_exit(); }
};

bool allZero(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

TEST_F(RscpThreadMem, OneBlockPerThread) {
  rscpThreadMem_t *mine = rscpgtm__get_thread_mem();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(rscpgtm__get_thread_mem(), mine);
  EXPECT_TRUE(allZero(mine, sizeof *mine));
  EXPECT_NE(h_rscp_thr_key, THR_KEY_INIT);

  // Both threads hold their blocks at the same time, so no address can be reused.
  std::atomic<int> arrived{0};
  rscpThreadMem_t *blocks[2] = {nullptr, nullptr};
  bool stable[2] = {false, false};
  auto body = [&](int i) {
    blocks[i] = rscpgtm__get_thread_mem();
    blocks[i]->pending_lookups = 100 + i;
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
    stable[i] = rscpgtm__get_thread_mem() == blocks[i] && blocks[i]->pending_lookups == 100u + i;
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  EXPECT_NE(blocks[0], blocks[1]);
  EXPECT_NE(blocks[0], mine);
  EXPECT_NE(blocks[1], mine);
  EXPECT_TRUE(stable[0]);
  EXPECT_TRUE(stable[1]);
  EXPECT_EQ(mine->pending_lookups, 0u);
  EXPECT_EQ(rscpmctec_thread_error_count, 0u);
}

TEST_F(RscpThreadMem, ExitWithoutAKeyAnswersTheThreadLibrarysMissingKey) {
  rscp_rfcpro_exit();
  ASSERT_EQ(h_rscp_thr_key, THR_KEY_INIT);
  EXPECT_EQ(rscp_rfcpro_exit(), THR_RC_INVALID_PARAM);
  EXPECT_EQ(rscp_rfcpro_exit(), 2);
}

TEST_F(RscpThreadMem, ExitFreesTheCallersBlockAndDeletesTheKey) {
  rscpThreadMem_t *first = rscpgtm__get_thread_mem();
  first->err.count = 3;
  EXPECT_EQ(rscp_rfcpro_exit(), THR_RC_OK);
  EXPECT_EQ(h_rscp_thr_key, THR_KEY_INIT);
  // A later use starts a new key and a fresh block.
  rscpThreadMem_t *second = rscpgtm__get_thread_mem();
  EXPECT_NE(h_rscp_thr_key, THR_KEY_INIT);
  EXPECT_EQ(second->err.count, 0);
}

TEST_F(RscpThreadMem, ExitOnAThreadWithoutABlockStillDeletesTheKey) {
  rscpgtm__get_thread_mem();  // the key exists
  int rc = -1;
  std::thread([&] { rc = rscp_rfcpro_exit(); }).join();
  EXPECT_EQ(rc, THR_RC_OK);
  EXPECT_EQ(h_rscp_thr_key, THR_KEY_INIT);
}

TEST_F(RscpThreadMem, BlocksOfEndedThreadsAreFreed) {
  // Under the address sanitizer a block that outlives its thread is a leak.
  for (int i = 0; i < 20; ++i)
    std::thread([] { rscpgtm__get_thread_mem()->loading = 1; }).join();
  rscpdtm__drop_thread_memory(nullptr);
}

TEST_F(RscpThreadMem, Identification) {
  EXPECT_STREQ(rscpmc5Id(3), "0");
  EXPECT_STREQ(rscpmc5Id(2), "1");
  std::string what = rscpmc5Id(1);
  EXPECT_EQ(what.rfind("//krn/rscp/rscpmc5.cpp#1 $", 0), 0u) << what;
  EXPECT_EQ(std::string(rscpmc5Id(0)), "@(#) $Id: " + what);
  EXPECT_STREQ(rscpmc5Id(9), rscpmc5Id(0));
}

using RscpThreadMemDeathTest = RscpThreadMem;

// With every thread key of the process taken, threads go on with blocks of
// their own, and what they record stays readable.
TEST_F(RscpThreadMemDeathTest, WithoutThreadKeysEachThreadHasItsEmergencyBlock) {
  EXPECT_EXIT(
      {
        rscp_rfcpro_exit();
        pthread_key_t k;
        while (pthread_key_create(&k, nullptr) == 0) {
        }
        rscpThreadMem_t *m = rscpgtm__get_thread_mem();
        bool ok = m != nullptr && m == rscpgtm__get_thread_mem();
        ok = ok && rscpmctec_thread_error_count == 2;
        rscpe__error(16, 'C', -1, "@(#) x.c", 1, 2, "kept", "K", nullptr, 0, nullptr, 0);
        ok = ok && rscple_last_error()->count == 1 && rscple_last_error()->entry[0].rc == 16;
        rscpThreadMem_t *other = nullptr;
        std::thread([&] { other = rscpgtm__get_thread_mem(); }).join();
        ok = ok && other != nullptr && other != m;
        fflush(stderr);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "rscpmc5: ThrKeyGet failed\nrscpmc5: ThrKeyGet failed\n");
}

} // namespace
