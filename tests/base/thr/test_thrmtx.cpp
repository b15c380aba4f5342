// Mutexes and critical sections in threaded mode: exclusion, counts,
// time-outs, refused foreign unlocks and the PANIC end of unbalanced unlocks.
#include <signal.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/base/thr/thrtest.h"

namespace {

using ThrMtxTest = ThrThreadedTest;

// Runs body on `threads` threads, `rounds` times each.
template <class F> void hammer(int threads, int rounds, F body) {
  std::vector<std::thread> ts;
  // Every thread shares one body through the reference capture, so body must stand being run
  // concurrently.
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&] {
      // A failing ASSERT inside body returns only from body, so the loop carries on, but the test
      // is still marked failed.
      for (int i = 0; i < rounds; i++) body();
    });
  for (auto &t : ts) t.join();
}

TEST_F(ThrMtxTest, EveryKindExcludesOtherThreads) {
  THR_MTX m;
  THR_REC_MTX r;
  THR_GENERIC_MTX g;
  THR_CS cs;
  memset(&cs, 0, sizeof cs); // a zero-filled section sets itself up
  ASSERT_EQ(ThrMtxInit(&m, "NI param section"), THR_RC_OK);
  ASSERT_EQ(ThrRecMtxInit(&r, "dptrace"), THR_RC_OK);
  ASSERT_EQ(ThrGenericMtxInit(&g, THR_GENERIC_MTX_RECURSIVE, "gen"), THR_RC_OK);
  // Each counter is guarded by a different lock kind. An increment lost to broken exclusion leaves
  // a total below 4 × 2000.
  long counters[4] = {0, 0, 0, 0};
  hammer(4, 2000, [&] {
    ASSERT_EQ(ThrMtxLock(&m), THR_RC_OK);
    counters[0]++;
    ASSERT_EQ(ThrMtxUnlock(&m), THR_RC_OK);
    ASSERT_EQ(ThrRecMtxLock(&r), THR_RC_OK);
    ASSERT_EQ(ThrRecMtxLock(&r), THR_RC_OK);
    counters[1]++;
    ASSERT_EQ(ThrRecMtxUnlock(&r), THR_RC_OK);
    ASSERT_EQ(ThrRecMtxUnlock(&r), THR_RC_OK);
    ASSERT_EQ(ThrGenericMtxLock(&g, -1), THR_RC_OK);
    // The generic mutex is recursive and this thread already holds it, so the second lock succeeds
    // at once despite the 1000 ms limit.
    ASSERT_EQ(ThrGenericMtxLock(&g, 1000), THR_RC_OK);
    counters[2]++;
    ASSERT_EQ(ThrGenericMtxUnlock(&g), THR_RC_OK);
    ASSERT_EQ(ThrGenericMtxUnlock(&g), THR_RC_OK);
    ASSERT_EQ(ThrCSLock(&cs), THR_RC_OK);
    counters[3]++;
    ASSERT_EQ(ThrCSUnlock(&cs), THR_RC_OK);
  });
  for (long c : counters) EXPECT_EQ(c, 4 * 2000);
  // Balanced nested locks bring each count back to 0.
  EXPECT_EQ(r.lockcount, 0);
  EXPECT_EQ(g.lockcount, 0);
  EXPECT_EQ(cs.lockcount, 0);
  EXPECT_EQ(ThrMtxDelete(&m), THR_RC_OK);
  EXPECT_EQ(ThrRecMtxDelete(&r), THR_RC_OK);
  EXPECT_EQ(ThrGenericMtxDelete(&g), THR_RC_OK);
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_OK);
}

TEST_F(ThrMtxTest, TryLockOfAHeldPlainMutexFails) {
  THR_MTX m;
  ASSERT_EQ(ThrMtxInit(&m, "LG"), THR_RC_OK);
  ASSERT_EQ(ThrMtxLock(&m), THR_RC_OK);
  THR_RC rc = THR_RC_OK;
  std::thread([&] { rc = ThrMtxTryLock(&m); }).join();
  // Another thread holds the mutex, so TryLock fails with OS_ERROR rather than TIMEOUT.
  EXPECT_EQ(rc, THR_RC_OS_ERROR);
  EXPECT_EQ(ThrMtxUnlock(&m), THR_RC_OK);
  std::thread([&] {
    rc = ThrMtxTryLock(&m);
    // Unlocks only what it took, so the mutex is free again before Delete.
    if (rc == THR_RC_OK) ThrMtxUnlock(&m);
  }).join();
  EXPECT_EQ(rc, THR_RC_OK);
  EXPECT_EQ(ThrMtxDelete(&m), THR_RC_OK);
}

TEST_F(ThrMtxTest, ZeroFilledSectionIsSetUpByItsFirstLock) {
  THR_CS cs;
  memset(&cs, 0, sizeof cs);
  ASSERT_EQ(ThrCSLock(&cs), THR_RC_OK);
  EXPECT_EQ(cs.magic, THR_CS_MAGIC);
  // A section set up by its first lock has no tag.
  EXPECT_EQ(cs.tag, nullptr);
  EXPECT_EQ(cs.lockcount, 1);
  THR_RC rc = THR_RC_OK;
  // Init2 from another thread on the already set-up, currently held section answers EXISTS and
  // leaves the tag unset.
  std::thread([&] { rc = ThrCSInit2(&cs, "late"); }).join();
  EXPECT_EQ(rc, THR_RC_EXISTS);
  EXPECT_EQ(cs.tag, nullptr);
  EXPECT_EQ(ThrCSUnlock(&cs), THR_RC_OK);
  // Deleted, it counts as not set up and the next lock sets it up again.
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_OK);
  // A second Delete, and an Unlock after Delete, are both refused with NOT_INIT rather than acting
  // on the freed mutex.
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_NOT_INIT);
  EXPECT_EQ(ThrCSUnlock(&cs), THR_RC_NOT_INIT);
  ASSERT_EQ(ThrCSLock(&cs), THR_RC_OK);
  EXPECT_EQ(ThrCSUnlock(&cs), THR_RC_OK);
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_OK);
}

TEST_F(ThrMtxTest, GenericMutexTimeOuts) {
  THR_GENERIC_MTX g;
  ASSERT_EQ(ThrGenericMtxInit(&g, 0, "timed"), THR_RC_OK);
  std::atomic<int> held{0}, release{0};
  std::thread holder([&] {
    ASSERT_EQ(ThrGenericMtxLock(&g, -1), THR_RC_OK);
    held = 1;
    while (!release.load()) thr_test_sleep_ms(1);
    ASSERT_EQ(ThrGenericMtxUnlock(&g), THR_RC_OK);
  });
  // Waits until the holder really has the mutex, so the timed attempts below find it taken.
  ASSERT_TRUE(thr_test_eventually([&] { return held.load() == 1; }));

  long long t0 = thr_test_now_ms();
  // Time-out 0 polls and must come back well inside a second.
  EXPECT_EQ(ThrGenericMtxLock(&g, 0), THR_RC_TIMEOUT);
  EXPECT_LT(thr_test_now_ms() - t0, 1000);

  t0 = thr_test_now_ms();
  EXPECT_EQ(ThrGenericMtxLock(&g, 250), THR_RC_TIMEOUT);
  long long waited = thr_test_now_ms() - t0;
  // At least 230 of the 250 ms had to pass before the time-out.
  EXPECT_GE(waited, 230);
  EXPECT_LT(waited, 2000);

  // Negative time-outs other than -1 name a deadline in the past.
  EXPECT_EQ(ThrGenericMtxLock(&g, -5), THR_RC_TIMEOUT);
  EXPECT_EQ(ThrGenericMtxLock(&g, -1500), THR_RC_TIMEOUT);
  // A foreign unlock is refused and leaves the holder's count alone.
  EXPECT_EQ(ThrGenericMtxUnlock(&g), THR_RC_INVALID_PARAM);
  // The refused unlock left the holder's single lock counted.
  EXPECT_EQ(g.lockcount, 1);

  release = 1;
  holder.join();
  // The holder has released, so this lock succeeds well within its limit.
  EXPECT_EQ(ThrGenericMtxLock(&g, 5000), THR_RC_OK);
  EXPECT_EQ(ThrGenericMtxUnlock(&g), THR_RC_OK);
  EXPECT_EQ(ThrGenericMtxLock(&g, -7), THR_RC_OK); // free: the past deadline does not matter
  EXPECT_EQ(ThrGenericMtxUnlock(&g), THR_RC_OK);
  EXPECT_EQ(ThrGenericMtxDelete(&g), THR_RC_OK);
}

TEST_F(ThrMtxTest, RecursiveGenericMutexCountsItsHolder) {
  THR_GENERIC_MTX g;
  ASSERT_EQ(ThrGenericMtxInit(&g, THR_GENERIC_MTX_RECURSIVE | 0x10, nullptr), THR_RC_OK);
  // flags keep every bit passed to Init, not only the recursive one.
  EXPECT_EQ(g.flags, THR_GENERIC_MTX_RECURSIVE | 0x10u);
  ASSERT_EQ(ThrGenericMtxLock(&g, -1), THR_RC_OK);
  // Time-out 0 succeeds because the holder relocking only raises the count to 2.
  ASSERT_EQ(ThrGenericMtxLock(&g, 0), THR_RC_OK);
  EXPECT_EQ(g.lockcount, 2);
  ASSERT_EQ(ThrGenericMtxUnlock(&g), THR_RC_OK);
  ASSERT_EQ(ThrGenericMtxUnlock(&g), THR_RC_OK);
  EXPECT_EQ(g.lockcount, 0);
  EXPECT_EQ(ThrGenericMtxDelete(&g), THR_RC_OK);
}

TEST_F(ThrMtxTest, DeletedOrNeverInitialisedGenericMutexIsRefused) {
  THR_GENERIC_MTX g;
  memset(&g, 0, sizeof g);
  // A zero-filled record does not carry the generic mutex's magic, so lock and delete refuse it.
  EXPECT_EQ(ThrGenericMtxLock(&g, -1), THR_RC_INVALID_PARAM);
  EXPECT_EQ(ThrGenericMtxDelete(&g), THR_RC_INVALID_PARAM);
  ASSERT_EQ(ThrGenericMtxInit(&g, 0, "x"), THR_RC_OK);
  ASSERT_EQ(ThrGenericMtxDelete(&g), THR_RC_OK);
  // Delete clears magic and tag, which is why every later call on the same record is refused.
  EXPECT_EQ(g.magic, 0u);
  EXPECT_EQ(g.tag, nullptr);
  EXPECT_EQ(ThrGenericMtxLock(&g, -1), THR_RC_INVALID_PARAM);
  EXPECT_EQ(ThrGenericMtxLock(&g, 100), THR_RC_INVALID_PARAM);
  EXPECT_EQ(ThrGenericMtxUnlock(&g), THR_RC_INVALID_PARAM);
  EXPECT_EQ(ThrGenericMtxDelete(&g), THR_RC_INVALID_PARAM);
}

// A thread that does not hold a recursive record cannot unlock it; the
// holder's balanced unlocks stay valid.
TEST_F(ThrMtxTest, ForeignUnlockIsRefusedWithoutTouchingTheCount) {
  THR_REC_MTX r;
  THR_CS cs;
  memset(&cs, 0, sizeof cs);
  ASSERT_EQ(ThrRecMtxInit(&r, "dptrace"), THR_RC_OK);
  ASSERT_EQ(ThrCSInit2(&cs, "cpic"), THR_RC_OK);
  ASSERT_EQ(ThrRecMtxLock(&r), THR_RC_OK);
  ASSERT_EQ(ThrRecMtxLock(&r), THR_RC_OK);
  ASSERT_EQ(ThrCSLock(&cs), THR_RC_OK);
  THR_RC rec_rc = THR_RC_OK, cs_rc = THR_RC_OK;
  std::thread([&] {
    // Both unlocks come from a thread holding neither lock, so both are refused.
    rec_rc = ThrRecMtxUnlock(&r);
    cs_rc = ThrCSUnlock(&cs);
  }).join();
  EXPECT_EQ(rec_rc, THR_RC_INVALID_PARAM);
  EXPECT_EQ(cs_rc, THR_RC_INVALID_PARAM);
  // The holder's counts of 2 and 1 are untouched, and its own balanced unlocks below still work.
  EXPECT_EQ(r.lockcount, 2);
  EXPECT_EQ(cs.lockcount, 1);
  EXPECT_EQ(ThrRecMtxUnlock(&r), THR_RC_OK);
  EXPECT_EQ(ThrRecMtxUnlock(&r), THR_RC_OK);
  EXPECT_EQ(ThrCSUnlock(&cs), THR_RC_OK);
  EXPECT_EQ(r.lockcount, 0);
  EXPECT_EQ(cs.lockcount, 0);
  EXPECT_EQ(ThrRecMtxDelete(&r), THR_RC_OK);
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_OK);
}

// A relock by the holder only counts: the platform mutex stays taken until
// the last unlock, so that no other thread gets in between.
TEST_F(ThrMtxTest, NestedHoldsKeepOtherThreadsOutUntilTheLastUnlock) {
  THR_REC_MTX r;
  THR_CS cs;
  memset(&cs, 0, sizeof cs);
  ASSERT_EQ(ThrRecMtxInit(&r, "nested"), THR_RC_OK);
  // Tries the underlying platform mutex directly from another thread and releases it if taken,
  // reporting whether it was free.
  auto othersGetIn = [](pthread_mutex_t *m) {
    int rc = -1;
    std::thread([&] {
      rc = pthread_mutex_trylock(m);
      if (rc == 0) pthread_mutex_unlock(m);
    }).join();
    return rc == 0;
  };
  // For depths 1 to 3, checks at each remaining hold count that the platform mutex stays taken,
  // then that it is free and ownerless after the last unlock.
  for (int depth = 1; depth <= 3; depth++) {
    for (int i = 0; i < depth; i++) {
      ASSERT_EQ(ThrRecMtxLock(&r), THR_RC_OK);
      ASSERT_EQ(ThrCSLock(&cs), THR_RC_OK);
    }
    EXPECT_EQ(r.lockcount, depth);
    EXPECT_EQ(cs.lockcount, depth);
    for (int i = depth; i > 0; i--) {
      EXPECT_FALSE(othersGetIn(&r.mutex)) << "depth " << depth << ", " << i << " held";
      EXPECT_FALSE(othersGetIn(&cs.mutex)) << "depth " << depth << ", " << i << " held";
      ASSERT_EQ(ThrRecMtxUnlock(&r), THR_RC_OK);
      ASSERT_EQ(ThrCSUnlock(&cs), THR_RC_OK);
    }
    EXPECT_TRUE(othersGetIn(&r.mutex));
    EXPECT_TRUE(othersGetIn(&cs.mutex));
    EXPECT_EQ(r.owner, THR_INVALID_ID);
    EXPECT_EQ(cs.owner, THR_INVALID_ID);
  }
  EXPECT_EQ(ThrRecMtxDelete(&r), THR_RC_OK);
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_OK);
}

// Three locks, three unlocks, then one more.
template <class Lock, class Unlock> void unbalanced(Lock lock, Unlock unlock) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(lock(), THR_RC_OK);
  for (int i = 0; i < 3; i++) ASSERT_EQ(unlock(), THR_RC_OK);
  // The fourth unlock has no matching lock; its result is never checked because the call is
  // expected to end the process.
  unlock();
}

using ThrMtxDeathTest = ThrThreadedTest;

TEST_F(ThrMtxDeathTest, UnbalancedCriticalSectionUnlockEndsTheProcess) {
  THR_CS cs;
  memset(&cs, 0, sizeof cs);
  ASSERT_EQ(ThrCSInit2(&cs, "CPIC conversations"), THR_RC_OK);
  // The unbalanced unlock runs in the death-test child, so the parent's section stays set up and
  // is deleted normally afterwards.
  EXPECT_EXIT(unbalanced([&] { return ThrCSLock(&cs); }, [&] { return ThrCSUnlock(&cs); }),
              ::testing::KilledBySignal(SIGABRT),
              "^ThrCSUnlock: PANIC: #unlock > #lock, tag: \"CPIC conversations\"\n");
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_OK);
}

TEST_F(ThrMtxDeathTest, SectionSetUpByItsLockHasNoTag) {
  THR_CS cs;
  memset(&cs, 0, sizeof cs);
  EXPECT_EXIT(unbalanced([&] { return ThrCSLock(&cs); }, [&] { return ThrCSUnlock(&cs); }),
              ::testing::KilledBySignal(SIGABRT), "^ThrCSUnlock: PANIC: #unlock > #lock, tag: \"not set\"\n");
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_NOT_INIT); // it was set up in the ended process only
}

TEST_F(ThrMtxDeathTest, UnbalancedRecursiveMutexUnlockEndsTheProcess) {
  THR_REC_MTX r;
  ASSERT_EQ(ThrRecMtxInit(&r, "dptrace"), THR_RC_OK);
  EXPECT_EXIT(unbalanced([&] { return ThrRecMtxLock(&r); }, [&] { return ThrRecMtxUnlock(&r); }),
              ::testing::KilledBySignal(SIGABRT), "^ThrRecMtxUnlock: PANIC: #unlock > #lock, tag: \"dptrace\"\n");
  EXPECT_EQ(ThrRecMtxDelete(&r), THR_RC_OK);
}

TEST_F(ThrMtxDeathTest, UnbalancedGenericMutexUnlockEndsTheProcess) {
  THR_GENERIC_MTX g;
  ASSERT_EQ(ThrGenericMtxInit(&g, THR_GENERIC_MTX_RECURSIVE, nullptr), THR_RC_OK);
  EXPECT_EXIT(unbalanced([&] { return ThrGenericMtxLock(&g, -1); }, [&] { return ThrGenericMtxUnlock(&g); }),
              ::testing::KilledBySignal(SIGABRT), "^ThrGenericMtxUnlock: PANIC: #unlock > #lock, tag: \"not set\"\n");
  EXPECT_EQ(ThrGenericMtxDelete(&g), THR_RC_OK);
}

TEST_F(ThrMtxDeathTest, UnlockOfANeverLockedRecursiveMutexEndsTheProcess) {
  THR_REC_MTX r;
  ASSERT_EQ(ThrRecMtxInit(&r, nullptr), THR_RC_OK);
  // A single unlock with no prior lock already counts as unbalanced; this pattern is not anchored.
  EXPECT_EXIT(ThrRecMtxUnlock(&r), ::testing::KilledBySignal(SIGABRT),
              "ThrRecMtxUnlock: PANIC: #unlock > #lock, tag: \"not set\"");
  EXPECT_EQ(ThrRecMtxDelete(&r), THR_RC_OK);
}

} // namespace
