// The library before ThrProcInit and after ThrProcExit: plain mutexes,
// critical sections and events do nothing, recursive and generic mutexes lock,
// deletions answer 8.
#include <string.h>

#include <atomic>
#include <thread>

#include "tests/base/thr/thrtest.h"

namespace {

TEST_F(ThrNotStartedTest, PlainMutexCallsTouchNothing) {
  THR_MTX m;
  // 0xAB fill makes the record clearly not set up. The copy lets the test prove that no call
  // writes to it.
  memset(&m, 0xAB, sizeof m); // never initialised
  THR_MTX copy = m;
  EXPECT_EQ(ThrMtxLock(&m), THR_RC_OK);
  EXPECT_EQ(ThrMtxTryLock(&m), THR_RC_OK);
  EXPECT_EQ(ThrMtxUnlock(&m), THR_RC_OK);
  // Lock, TryLock and Unlock returned OK without changing a byte.
  EXPECT_EQ(memcmp(&m, &copy, sizeof m), 0);
  EXPECT_EQ(ThrMtxDelete(&m), THR_RC_NOT_INIT);
  EXPECT_EQ(memcmp(&m, &copy, sizeof m), 0);
}

TEST_F(ThrNotStartedTest, DeletionsAnswerNotInitialised) {
  THR_REC_MTX r;
  ASSERT_EQ(ThrRecMtxInit(&r, "rec"), THR_RC_OK);
  THR_GENERIC_MTX g;
  ASSERT_EQ(ThrGenericMtxInit(&g, 0, "gen"), THR_RC_OK);
  THR_EVT e;
  ASSERT_EQ(ThrEvtInit(&e), THR_RC_OK);
  // Each Delete refuses with NOT_INIT and leaves the record intact: magic and tag stay as Init set
  // them.
  EXPECT_EQ(ThrRecMtxDelete(&r), THR_RC_NOT_INIT);
  EXPECT_EQ(ThrGenericMtxDelete(&g), THR_RC_NOT_INIT);
  EXPECT_EQ(ThrEvtDelete(&e), THR_RC_NOT_INIT);
  EXPECT_EQ(g.magic, THR_GENERIC_MTX_MAGIC); // left alone
  EXPECT_STREQ(r.tag, "rec");
  // Once the library runs they act.
  ASSERT_EQ(ThrProcInit(), THR_RC_OK);
  // After the start, the same records made before it are deleted normally, and Delete clears their
  // tag and magic.
  EXPECT_EQ(ThrRecMtxDelete(&r), THR_RC_OK);
  EXPECT_EQ(r.tag, nullptr);
  EXPECT_EQ(ThrGenericMtxDelete(&g), THR_RC_OK);
  EXPECT_EQ(g.magic, 0u);
  EXPECT_EQ(ThrEvtDelete(&e), THR_RC_OK);
}

TEST_F(ThrNotStartedTest, CriticalSectionCallsTouchNothing) {
  THR_CS cs;
  memset(&cs, 0, sizeof cs);
  EXPECT_EQ(ThrCSLock(&cs), THR_RC_OK);
  EXPECT_EQ(ThrCSLock(&cs), THR_RC_OK);
  // Two locks left magic and lockcount at 0, so the section was never set up.
  EXPECT_EQ(cs.magic, 0u);
  EXPECT_EQ(cs.lockcount, 0);
  EXPECT_EQ(ThrCSUnlock(&cs), THR_RC_OK);
  EXPECT_EQ(ThrCSUnlock(&cs), THR_RC_OK); // would be unbalanced in threaded mode
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_OK);
  // None of these section calls started the library.
  EXPECT_EQ(ThrIsInitDone(), 0);
}

TEST_F(ThrNotStartedTest, RecursiveAndGenericMutexesLockForReal) {
  THR_REC_MTX r;
  ASSERT_EQ(ThrRecMtxInit(&r, nullptr), THR_RC_OK);
  ASSERT_EQ(ThrRecMtxLock(&r), THR_RC_OK);
  ASSERT_EQ(ThrRecMtxLock(&r), THR_RC_OK);
  EXPECT_EQ(r.lockcount, 2);
  THR_GENERIC_MTX g;
  ASSERT_EQ(ThrGenericMtxInit(&g, 0, nullptr), THR_RC_OK);
  ASSERT_EQ(ThrGenericMtxLock(&g, -1), THR_RC_OK);
  int rec_busy = 0;
  THR_RC gen_rc = THR_RC_OK;
  std::thread t([&] {
    // The raw trylock from another thread gets EBUSY, so the recursive mutex really is held. The
    // generic poll likewise times out.
    rec_busy = pthread_mutex_trylock(&r.mutex);
    gen_rc = ThrGenericMtxLock(&g, 0);
  });
  t.join();
  EXPECT_EQ(rec_busy, EBUSY);
  EXPECT_EQ(gen_rc, THR_RC_TIMEOUT);
  EXPECT_EQ(ThrRecMtxUnlock(&r), THR_RC_OK);
  EXPECT_EQ(ThrRecMtxUnlock(&r), THR_RC_OK);
  EXPECT_EQ(r.lockcount, 0);
  EXPECT_EQ(ThrGenericMtxUnlock(&g), THR_RC_OK);
}

TEST_F(ThrNotStartedTest, EventsAndWaitsThatCouldNeverEnd) {
  THR_EVT e;
  ASSERT_EQ(ThrEvtInit(&e), THR_RC_OK);
  EXPECT_EQ(ThrEvtWait(&e, -1), THR_RC_OK); // returns at once, does nothing
  EXPECT_EQ(ThrEvtSet(&e), THR_RC_OK);
  // Set left nothing signalled, matching the wait above that returned without waiting.
  EXPECT_EQ(e.signalled, 0u);
  // A semaphore or lock that would have to wait is refused, not spun on.
  THR_SEM s;
  ASSERT_EQ(ThrSemInit(&s, 1), THR_RC_OK);
  EXPECT_EQ(ThrSemDown(&s, 1), THR_RC_OK);
  // A second Down would have to wait for an Up that no other thread can make, so it is refused
  // with DEADLOCK.
  EXPECT_EQ(ThrSemDown(&s, 1), THR_RC_DEADLOCK);
  EXPECT_EQ(ThrSemUp(&s, 1), THR_RC_OK);
  EXPECT_EQ(s.value, 1);
  THR_RWL l;
  ASSERT_EQ(ThrRwlInit(&l), THR_RC_OK);
  ASSERT_EQ(ThrRwlExclusiveLock(&l, -1), THR_RC_OK);
  // With time-out 0 the answer is TIMEOUT. Any wait, -1 or 50 ms, is refused with DEADLOCK instead
  // and leaves no queued writer.
  EXPECT_EQ(ThrRwlSharedLock(&l, 0), THR_RC_TIMEOUT);
  EXPECT_EQ(ThrRwlSharedLock(&l, -1), THR_RC_DEADLOCK);
  EXPECT_EQ(ThrRwlExclusiveLock(&l, 50), THR_RC_DEADLOCK);
  EXPECT_EQ(l.waitingwriters, 0);
  EXPECT_EQ(ThrRwlUnlock(&l), THR_RC_OK);
  EXPECT_EQ(ThrRwlSharedLock(&l, -1), THR_RC_OK);
  EXPECT_EQ(ThrRwlUnlock(&l), THR_RC_OK);
  EXPECT_EQ(l.state, 0);
}

TEST_F(ThrNotStartedTest, ThreadCallsAnswerNotInitialised) {
  THR_ID id = 42;
  EXPECT_EQ(ThrCreate([](void *) -> void * { return nullptr; }, nullptr, &id), THR_RC_NOT_INIT);
  // Even on refusal the id is overwritten with THR_INVALID_ID, replacing the 42 set before the
  // call.
  EXPECT_EQ(id, THR_INVALID_ID);
  void *v = nullptr;
  THR_ID which = 7;
  EXPECT_EQ(ThrWait(THR_INVALID_ID, &v), THR_RC_NOT_INIT);
  EXPECT_EQ(ThrWaitAll(&which, &v), THR_RC_NOT_INIT);
  EXPECT_EQ(ThrExitCode(ThrGetCurrentId(), &v), THR_RC_NOT_INIT);
  EXPECT_EQ(ThrDetach(ThrGetCurrentId()), THR_RC_NOT_INIT);
  EXPECT_EQ(ThrCancel(ThrGetCurrentId()), THR_RC_NOT_INIT);
  EXPECT_EQ(ThrKill(ThrGetCurrentId(), 0), THR_RC_NOT_INIT);
}

TEST_F(ThrNotStartedTest, KeysWorkWithoutTheLibrary) {
  static THR_KEY key = THR_KEY_INIT;
  EXPECT_EQ(ThrKeyVarGet(&key), nullptr);
  // The first KeyVarGet creates the key, so it no longer holds -1.
  ASSERT_NE(key, -1);
  int x = 0;
  EXPECT_EQ(ThrKeyVarSet(&key, &x), THR_RC_OK);
  EXPECT_EQ(ThrKeyVarGet(&key), &x);
  // Asking for an existing key answers EXISTS.
  EXPECT_EQ(ThrKeyGet(&key, nullptr), THR_RC_EXISTS);
  EXPECT_EQ(ThrKeyDel(&key), THR_RC_OK);
  // Deleting the key sets it back to -1.
  EXPECT_EQ(key, -1);
  EXPECT_EQ(ThrIsInitDone(), 0);
}

TEST_F(ThrNotStartedTest, CriticalSectionInitStartsTheLibraryButNotThreadedMode) {
  THR_CS cs;
  memset(&cs, 0, sizeof cs);
  EXPECT_EQ(ThrCSInit2(&cs, "cpic"), THR_RC_OK);
  // Init2 started the library but did not switch it to threaded mode.
  EXPECT_EQ(ThrIsInitDone(), 1);
  EXPECT_EQ(ThrIsThreaded(), 0);
  EXPECT_EQ(cs.magic, THR_CS_MAGIC);
  // A second Init2 answers EXISTS and keeps the first tag.
  EXPECT_EQ(ThrCSInit2(&cs, "again"), THR_RC_EXISTS);
  EXPECT_STREQ(cs.tag, "cpic");
  // Initialised but not threaded: the plain mutex may be deleted now.
  THR_MTX m;
  ASSERT_EQ(ThrMtxInit(&m, "NI param section"), THR_RC_OK);
  EXPECT_EQ(ThrMtxDelete(&m), THR_RC_OK);
  // After the start, deleting the section also clears its magic.
  ASSERT_EQ(ThrProcInit(), THR_RC_OK);
  EXPECT_EQ(ThrCSDelete(&cs), THR_RC_OK);
  EXPECT_EQ(cs.magic, 0u);
}

TEST_F(ThrNotStartedTest, ProcExitReturnsToTheFirstState) {
  ASSERT_EQ(ThrProcInit(), THR_RC_OK);
  EXPECT_EQ(ThrProcInit(), THR_RC_OK); // second call changes nothing
  int entries = 0, detached = 0;
  ThrTableCounts(&entries, &detached);
  // The one entry is the calling thread, registered by the start.
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(ThrProcExit(), 0);
  EXPECT_EQ(ThrIsThreaded(), 0);
  EXPECT_EQ(ThrIsInitDone(), 0);
  // A second exit also returns 0.
  EXPECT_EQ(ThrProcExit(), 0);
  THR_MTX m;
  memset(&m, 0xCD, sizeof m);
  EXPECT_EQ(ThrMtxLock(&m), THR_RC_OK);
  // After the exit, plain mutex calls are again no-ops on garbage, just as before the first start.
  EXPECT_EQ(ThrMtxDelete(&m), THR_RC_NOT_INIT);
  // A new start registers the caller again in an empty table.
  ASSERT_EQ(ThrProcInit(), THR_RC_OK);
  ThrTableCounts(&entries, &detached);
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(detached, 0);
}

TEST_F(ThrNotStartedTest, ConcurrentFirstUseStartsTheLibraryOnce) {
  std::atomic<int> go{0}, done{0}, leave{0};
  std::thread ts[4];
  THR_CS cs[4];
  memset(cs, 0, sizeof cs);
  for (int i = 0; i < 4; i++)
    ts[i] = std::thread([&, i] {
      // Spinning on go lets all four threads reach Init2 at nearly the same moment.
      while (!go.load()) {
      }
      EXPECT_EQ(ThrCSInit2(&cs[i], nullptr), THR_RC_OK);
      done++;
      while (!leave.load()) thr_test_sleep_ms(1);
    });
  go = 1;
  ASSERT_TRUE(thr_test_eventually([&] { return done.load() == 4; }));
  int entries = 0, detached = 0;
  ThrTableCounts(&entries, &detached);
  EXPECT_EQ(entries, 1); // only the thread that ran the start
  leave = 1;
  for (auto &t : ts) t.join();
  // That thread left the table when it ended.
  ThrTableCounts(&entries, &detached);
  EXPECT_EQ(entries, 0);
  // Starting the library here makes the deletes below act on the sections.
  ASSERT_EQ(ThrProcInit(), THR_RC_OK);
  for (auto &c : cs) EXPECT_EQ(ThrCSDelete(&c), THR_RC_OK);
}

// One expected pairing of a return code with the text ThrErrToStr gives for it.
struct ErrText {
  int code;
  const char *text;
};

TEST(ThrErrToStr, TextsOfEveryCode) {
  // Codes 0 to 15 each have their own text. 16, -1 and 1 << 30 all fall outside that range and
  // share one fallback text.
  const ErrText table[] = {
      {0, "Operation completed successfully."},
      {1, "Thread still alive."},
      {2, "Invalid parameter passed."},
      {3, "Attempt was made to initialize an item which already exists."},
      {4, "Thread library internal error."},
      {5, "Thread ID is invalid."},
      {6, "Thread specific data key is invalid."},
      {7, "Error occurred while attempting to allocate memory."},
      {8, "Thread library not yet initialized."},
      {9, "Attempt was made to unlock a critical section which is not currently locked."},
      {10, "Attempt was made to unlock a critical section owned by another thread."},
      {11, "Threads not supported on this platform."},
      {12, "Operating system error occurred."},
      {13, "Operation would cause the calling thread to deadlock."},
      {14, "Operation failed due to lack of resources."},
      {15, "Operation timed out."},
      {16, "Error code not defined by the thread library."},
      {-1, "Error code not defined by the thread library."},
      {1 << 30, "Error code not defined by the thread library."},
  };
  for (const ErrText &e : table) EXPECT_STREQ(ThrErrToStr(e.code), e.text) << e.code;
}

} // namespace
