// Events, semaphores and the writer-preferring read-write lock.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/base/thr/thrtest.h"

namespace {

using ThrEvtTest = ThrThreadedTest;

// A single-thread walk through one event's states. Plain waits leave the signal in place,
// WaitReset consumes it, and Reset clears it without any waiter.
TEST_F(ThrEvtTest, WaitLeavesTheEventSetAndWaitResetTakesIt) {
  THR_EVT e;
  ASSERT_EQ(ThrEvtInit(&e), THR_RC_OK);
  // Time-out 0 only polls. Nothing has set the event yet, so the answer is a time-out rather than
  // a block.
  EXPECT_EQ(ThrEvtWait(&e, 0), THR_RC_TIMEOUT);
  ASSERT_EQ(ThrEvtSet(&e), THR_RC_OK);
  EXPECT_EQ(ThrEvtWait(&e, 0), THR_RC_OK);
  // -1 would wait without limit. It returns at once here only because the plain wait above left
  // signalled at 1.
  EXPECT_EQ(ThrEvtWait(&e, -1), THR_RC_OK);
  EXPECT_EQ(e.signalled, 1u);
  // WaitReset takes the signal, dropping signalled from 1 to 0, so the poll that follows finds
  // nothing.
  EXPECT_EQ(ThrEvtWaitReset(&e, 0), THR_RC_OK);
  EXPECT_EQ(e.signalled, 0u);
  EXPECT_EQ(ThrEvtWaitReset(&e, 0), THR_RC_TIMEOUT);
  ASSERT_EQ(ThrEvtSet(&e), THR_RC_OK);
  // Reset clears a set event with nobody waiting, so the next poll times out as if Set had never
  // run.
  ASSERT_EQ(ThrEvtReset(&e), THR_RC_OK);
  EXPECT_EQ(ThrEvtWait(&e, 0), THR_RC_TIMEOUT);
  EXPECT_EQ(ThrEvtDelete(&e), THR_RC_OK);
}

TEST_F(ThrEvtTest, WaitOnAnEventNobodySetsTimesOut) {
  THR_EVT e;
  ASSERT_EQ(ThrEvtInit(&e), THR_RC_OK);
  long long t0 = thr_test_now_ms();
  EXPECT_EQ(ThrEvtWait(&e, 100), THR_RC_TIMEOUT);
  long long waited = thr_test_now_ms() - t0;
  // The lower bound lets the wait end up to 10 ms early. The upper bound only catches a wait that
  // ignores its limit.
  EXPECT_GE(waited, 90);
  EXPECT_LT(waited, 2000);
  t0 = thr_test_now_ms();
  EXPECT_EQ(ThrEvtWaitReset(&e, 1500), THR_RC_TIMEOUT); // carries into the next second
  // 1450 of the requested 1500 ms; a return more than 50 ms early fails the check.
  EXPECT_GE(thr_test_now_ms() - t0, 1450);
  EXPECT_EQ(ThrEvtDelete(&e), THR_RC_OK);
}

TEST_F(ThrEvtTest, SetWakesABlockedWaiter) {
  THR_EVT e;
  ASSERT_EQ(ThrEvtInit(&e), THR_RC_OK);
  std::atomic<int> got{-1};
  // The waiter uses WaitReset with a 10 s limit, so Set, not the limit, is what should end its
  // wait.
  std::thread waiter([&] { got = ThrEvtWaitReset(&e, 10000); });
  thr_test_sleep_ms(50);
  // got starts at -1, so after 50 ms it still being -1 shows the waiter is blocked rather than
  // already returned.
  EXPECT_EQ(got.load(), -1);
  ASSERT_EQ(ThrEvtSet(&e), THR_RC_OK);
  waiter.join();
  EXPECT_EQ(got.load(), THR_RC_OK);
  // The waiter consumed the signal through WaitReset, so nothing is left set once it returns.
  EXPECT_EQ(e.signalled, 0u);
  EXPECT_EQ(ThrEvtDelete(&e), THR_RC_OK);
}

using ThrSemTest = ThrThreadedTest;

TEST_F(ThrSemTest, DownByMoreThanOneIsRefused) {
  THR_SEM s;
  ASSERT_EQ(ThrSemInit(&s, 3), THR_RC_OK);
  // Down accepts only a count of exactly 1. Both 2 and 0 are refused, and the refusal leaves value
  // at 3.
  EXPECT_EQ(ThrSemDown(&s, 2), THR_RC_NOT_SUPPORTED);
  EXPECT_EQ(ThrSemDown(&s, 0), THR_RC_NOT_SUPPORTED);
  EXPECT_EQ(s.value, 3);
  EXPECT_EQ(ThrSemDown(&s, 1), THR_RC_OK);
  EXPECT_EQ(s.value, 2);
  EXPECT_EQ(ThrSemDelete(&s), THR_RC_OK);
}

TEST_F(ThrSemTest, BlockedDownReturnsAfterUp) {
  THR_SEM s;
  ASSERT_EQ(ThrSemInit(&s, 0), THR_RC_OK);
  std::atomic<int> got{-1};
  // value starts at 0, so this Down has no unit to take and must block until the Up below.
  std::thread waiter([&] { got = ThrSemDown(&s, 1); });
  thr_test_sleep_ms(50);
  EXPECT_EQ(got.load(), -1);
  ASSERT_EQ(ThrSemUp(&s, 1), THR_RC_OK);
  waiter.join();
  EXPECT_EQ(got.load(), THR_RC_OK);
  // The one unit added by Up went to the waiter, so value is back at 0.
  EXPECT_EQ(s.value, 0);
  EXPECT_EQ(ThrSemDelete(&s), THR_RC_OK);
}

// One Up of several units wakes as many waiters, each passing the wake-up on.
TEST_F(ThrSemTest, UpBySeveralReleasesSeveralWaiters) {
  THR_SEM s;
  ASSERT_EQ(ThrSemInit(&s, 0), THR_RC_OK);
  std::atomic<int> done{0};
  std::vector<std::thread> ws;
  for (int i = 0; i < 3; i++) ws.emplace_back([&] {
    EXPECT_EQ(ThrSemDown(&s, 1), THR_RC_OK);
    done++;
  });
  thr_test_sleep_ms(50);
  EXPECT_EQ(done.load(), 0);
  // Three units for three blocked Downs. A final value of 0 with done at 3 shows each unit was
  // taken exactly once.
  ASSERT_EQ(ThrSemUp(&s, 3), THR_RC_OK);
  for (auto &w : ws) w.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(s.value, 0);
  EXPECT_EQ(ThrSemDelete(&s), THR_RC_OK);
}

TEST_F(ThrSemTest, UnitsAreNeverHandedOutTwice) {
  THR_SEM s;
  ASSERT_EQ(ThrSemInit(&s, 2), THR_RC_OK);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ws;
  // Six threads contend for two units, each taking and returning one 200 times.
  for (int i = 0; i < 6; i++) ws.emplace_back([&] {
    for (int k = 0; k < 200; k++) {
      ASSERT_EQ(ThrSemDown(&s, 1), THR_RC_OK);
      // inside counts current holders. most keeps the highest count seen, raised by a
      // compare-exchange that retries only while n still exceeds what another thread stored.
      int n = ++inside;
      int m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      --inside;
      ASSERT_EQ(ThrSemUp(&s, 1), THR_RC_OK);
    }
  });
  for (auto &w : ws) w.join();
  // A count above 2 would mean one unit handed to two threads at once. value back at 2 shows every
  // Up matched a Down.
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(s.value, 2);
  EXPECT_EQ(ThrSemDelete(&s), THR_RC_OK);
}

using ThrRwlTest = ThrThreadedTest;

// Reads waitingwriters under the lock's own mutex, so the polling tests see a value the lock's
// calls have finished writing.
int waiting_writers(THR_RWL *l) {
  ThrMtxLock(&l->mutex);
  int w = l->waitingwriters;
  ThrMtxUnlock(&l->mutex);
  return w;
}

TEST_F(ThrRwlTest, ReadersShareWritersExclude) {
  THR_RWL l;
  ASSERT_EQ(ThrRwlInit(&l), THR_RC_OK);
  ASSERT_EQ(ThrRwlSharedLock(&l, 0), THR_RC_OK);
  THR_RC other = THR_RC_OK;
  std::thread([&] {
    // Runs on a separate, immediately joined thread, so the attempt comes from a thread other than
    // the current reader; two readers at once must succeed.
    other = ThrRwlSharedLock(&l, 0);
    if (other == THR_RC_OK) ThrRwlUnlock(&l);
  }).join();
  EXPECT_EQ(other, THR_RC_OK);
  // A reader holds it: a writer that will not wait gets 15 and leaves no announcement.
  std::thread([&] { other = ThrRwlExclusiveLock(&l, 0); }).join();
  EXPECT_EQ(other, THR_RC_TIMEOUT);
  EXPECT_EQ(l.waitingwriters, 0);
  ASSERT_EQ(ThrRwlUnlock(&l), THR_RC_OK);
  ASSERT_EQ(ThrRwlExclusiveLock(&l, 0), THR_RC_OK);
  // state -1 stands for an exclusive holder; after the unlock below it is 0 again.
  EXPECT_EQ(l.state, -1);
  std::thread([&] { other = ThrRwlSharedLock(&l, 0); }).join();
  EXPECT_EQ(other, THR_RC_TIMEOUT);
  // Even an 80 ms wait cannot succeed, because this thread keeps the exclusive lock until the
  // unlock that follows.
  std::thread([&] { other = ThrRwlSharedLock(&l, 80); }).join();
  EXPECT_EQ(other, THR_RC_TIMEOUT);
  ASSERT_EQ(ThrRwlUnlock(&l), THR_RC_OK);
  EXPECT_EQ(l.state, 0);
  EXPECT_EQ(ThrRwlUnlock(&l), THR_RC_INVALID_PARAM); // nothing held
  EXPECT_EQ(l.state, 0);
  EXPECT_EQ(ThrRwlDelete(&l), THR_RC_OK);
}

// Once a writer waits, new readers wait too, even while readers hold the
// lock; the writer gets it before them.
TEST_F(ThrRwlTest, AWaitingWriterBlocksNewReaders) {
  THR_RWL l;
  ASSERT_EQ(ThrRwlInit(&l), THR_RC_OK);
  ASSERT_EQ(ThrRwlSharedLock(&l, -1), THR_RC_OK);
  std::atomic<int> order{0}, writer_at{0}, reader_at{0};
  std::thread writer([&] {
    ASSERT_EQ(ThrRwlExclusiveLock(&l, -1), THR_RC_OK);
    writer_at = ++order;
    thr_test_sleep_ms(50);
    ASSERT_EQ(ThrRwlUnlock(&l), THR_RC_OK);
  });
  // Waits until the writer has announced itself, so the probes below meet a waiting writer rather
  // than race its start.
  ASSERT_TRUE(thr_test_eventually([&] { return waiting_writers(&l) == 1; }));
  THR_RC rc = THR_RC_OK;
  std::thread([&] { rc = ThrRwlSharedLock(&l, 0); }).join();
  EXPECT_EQ(rc, THR_RC_TIMEOUT);
  // A reader willing to wait 100 ms still fails: the writer stays queued ahead of it while the
  // first reader holds on.
  std::thread([&] { rc = ThrRwlSharedLock(&l, 100); }).join();
  EXPECT_EQ(rc, THR_RC_TIMEOUT);
  std::thread reader([&] {
    ASSERT_EQ(ThrRwlSharedLock(&l, -1), THR_RC_OK);
    reader_at = ++order;
    ASSERT_EQ(ThrRwlUnlock(&l), THR_RC_OK);
  });
  thr_test_sleep_ms(50);
  // Neither the writer nor the new reader has got in while the first reader still holds the lock.
  EXPECT_EQ(order.load(), 0);
  ASSERT_EQ(ThrRwlUnlock(&l), THR_RC_OK); // the first reader lets go
  writer.join();
  reader.join();
  // order hands out 1 then 2, so the writer entered before the reader that had been blocked behind
  // it.
  EXPECT_EQ(writer_at.load(), 1);
  EXPECT_EQ(reader_at.load(), 2);
  EXPECT_EQ(l.state, 0);
  EXPECT_EQ(l.waitingwriters, 0);
  EXPECT_EQ(ThrRwlDelete(&l), THR_RC_OK);
}

TEST_F(ThrRwlTest, WriterThatTimesOutWithdrawsAndLetsReadersOn) {
  THR_RWL l;
  ASSERT_EQ(ThrRwlInit(&l), THR_RC_OK);
  ASSERT_EQ(ThrRwlSharedLock(&l, -1), THR_RC_OK);
  std::atomic<int> reader_rc{-1};
  THR_RC writer_rc = THR_RC_OK;
  long long waited = 0;
  std::thread writer([&] {
    long long t0 = thr_test_now_ms();
    writer_rc = ThrRwlExclusiveLock(&l, 150);
    waited = thr_test_now_ms() - t0;
  });
  // Ensures the writer is queued before the reader starts, so the reader is really held back by
  // it.
  ASSERT_TRUE(thr_test_eventually([&] { return waiting_writers(&l) == 1; }));
  // Held back by the announced writer, this reader goes on once it withdraws.
  std::thread reader([&] {
    reader_rc = ThrRwlSharedLock(&l, -1);
    if (reader_rc == THR_RC_OK) ThrRwlUnlock(&l);
  });
  writer.join();
  EXPECT_EQ(writer_rc, THR_RC_TIMEOUT);
  // At least 140 of the 150 ms passed before the writer gave up.
  EXPECT_GE(waited, 140);
  reader.join();
  // The reader got in while this thread still holds its shared lock: once the writer withdrew,
  // readers could share again.
  EXPECT_EQ(reader_rc.load(), THR_RC_OK);
  EXPECT_EQ(l.waitingwriters, 0);
  ASSERT_EQ(ThrRwlUnlock(&l), THR_RC_OK);
  EXPECT_EQ(l.state, 0);
  EXPECT_EQ(ThrRwlDelete(&l), THR_RC_OK);
}

TEST_F(ThrRwlTest, MixedLoadKeepsTheInvariant) {
  THR_RWL l;
  ASSERT_EQ(ThrRwlInit(&l), THR_RC_OK);
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> bad{false};
  long shared_value = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&, t] {
      long seen = 0;
      for (int i = 0; i < 300; i++) {
        // Threads 0 and 1 write and the other four read, 300 rounds each.
        if (t < 2) {
          ASSERT_EQ(ThrRwlExclusiveLock(&l, -1), THR_RC_OK);
          // writers must be exactly 1 and readers 0 inside an exclusive hold; any overlap sets
          // bad.
          if (++writers != 1 || readers.load() != 0) bad = true;
          shared_value++;
          --writers;
        } else {
          ASSERT_EQ(ThrRwlSharedLock(&l, -1), THR_RC_OK);
          ++readers;
          if (writers.load() != 0) bad = true;
          seen += shared_value; // read under the lock
          --readers;
        }
        ASSERT_EQ(ThrRwlUnlock(&l), THR_RC_OK);
      }
      // seen sums only nonnegative values, so this holds whenever the loop finishes.
      EXPECT_GE(seen, 0);
    });
  for (auto &t : ts) t.join();
  EXPECT_FALSE(bad.load());
  // Two writers times 300 increments; each done under the exclusive lock, so none may be lost.
  EXPECT_EQ(shared_value, 600);
  EXPECT_EQ(l.state, 0);
  // Every writer that waited got the lock, so no announcement is left behind.
  EXPECT_EQ(l.waitingwriters, 0);
  EXPECT_EQ(ThrRwlDelete(&l), THR_RC_OK);
}

} // namespace
