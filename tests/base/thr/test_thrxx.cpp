// Threads, the thread table, waiting, keys and shared counters.
#include <signal.h>
#include <sys/select.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/base/thr/thrtest.h"

namespace {

using ThrThreadTest = ThrThreadedTest;

// Worker: sleeps the given milliseconds, then returns its argument.
void *sleeper(void *arg) {
  // The millisecond count is passed as the thread argument itself and also returned as the exit
  // value.
  thr_test_sleep_ms((int)(intptr_t)arg);
  return arg;
}

void *returns_arg(void *arg) { return arg; }

// Reports how many entries the thread table holds and how many of them are detached.
void table_counts(int *entries, int *detached) { ThrTableCounts(entries, detached); }

int table_entries() {
  int e = 0, d = 0;
  table_counts(&e, &d);
  return e;
}

TEST_F(ThrThreadTest, CreateAndWaitGiveTheExitValue) {
  // The only entry at the start is the thread that started the library.
  EXPECT_EQ(table_entries(), 1); // the thread that started the library
  THR_ID id = THR_INVALID_ID;
  ASSERT_EQ(ThrCreate(returns_arg, (void *)0x1234, &id), THR_RC_OK);
  EXPECT_NE(id, THR_INVALID_ID);
  EXPECT_EQ(table_entries(), 2);
  void *v = nullptr;
  EXPECT_EQ(ThrWait(id, &v), THR_RC_OK);
  EXPECT_EQ(v, (void *)0x1234);
  // A successful wait removes the thread from the table, bringing the count back to 1.
  EXPECT_EQ(table_entries(), 1);
  // Joined and removed: the id is no thread of ours any more.
  EXPECT_EQ(ThrWait(id, &v), THR_RC_BAD_ID);
}

TEST_F(ThrThreadTest, ExitEndsTheThreadWithItsValue) {
  THR_ID id;
  // ThrExit ends the thread with the given value, as if it had returned that value.
  ASSERT_EQ(ThrCreate([](void *) -> void * { ThrExit((void *)77); }, nullptr, &id), THR_RC_OK);
  void *v = nullptr;
  EXPECT_EQ(ThrWait(id, &v), THR_RC_OK);
  EXPECT_EQ(v, (void *)77);
}

TEST_F(ThrThreadTest, WaitRefusesItsOwnIdAndUnknownIds) {
  void *v = (void *)1;
  // Waiting on the caller's own id is refused as a deadlock.
  EXPECT_EQ(ThrWait(ThrGetCurrentId(), &v), THR_RC_DEADLOCK);
  // An id that is no thread is never handed to the platform.
  EXPECT_EQ(ThrWait((THR_ID)12345, &v), THR_RC_BAD_ID);
  EXPECT_EQ(ThrExitCode((THR_ID)12345, &v), THR_RC_BAD_ID);
  EXPECT_EQ(ThrKill((THR_ID)12345, 0), THR_RC_BAD_ID);
  EXPECT_EQ(ThrCancel((THR_ID)12345), THR_RC_BAD_ID);
  EXPECT_EQ(ThrDetach((THR_ID)12345), THR_RC_BAD_ID);
  EXPECT_EQ(table_entries(), 1);
  // Waiting for all others with nobody else in the table ends at once.
  EXPECT_EQ(ThrWait(THR_INVALID_ID, &v), THR_RC_OK);
  EXPECT_EQ(v, nullptr);
}

TEST_F(ThrThreadTest, WaitForAllJoinsEveryOtherThread) {
  THR_ID a, b;
  ASSERT_EQ(ThrCreate(sleeper, (void *)30, &a), THR_RC_OK);
  ASSERT_EQ(ThrCreate(sleeper, (void *)60, &b), THR_RC_OK);
  void *v = nullptr;
  EXPECT_EQ(ThrWait(THR_INVALID_ID, &v), THR_RC_OK);
  // The 60 ms thread ends last, so its value is the one left in v.
  EXPECT_EQ(v, (void *)60); // the last non-null value
  EXPECT_EQ(table_entries(), 1);
}

// An ended thread that nobody has joined yet is reported ended, not alive
// forever.
TEST_F(ThrThreadTest, ExitCodeSeesAnEndedThread) {
  void *v = nullptr;
  // The calling thread is still running and is reported THR_RC_ALIVE.
  EXPECT_EQ(ThrExitCode(ThrGetCurrentId(), &v), THR_RC_ALIVE);
  THR_ID id;
  std::atomic<int> release{0};
  ASSERT_EQ(ThrCreate(
                [](void *arg) -> void * {
                  auto *r = static_cast<std::atomic<int> *>(arg);
                  while (!r->load()) thr_test_sleep_ms(1);
                  return (void *)5;
                },
                &release, &id),
            THR_RC_OK);
  EXPECT_EQ(ThrExitCode(id, &v), THR_RC_ALIVE);
  // Signal 0 only checks that the thread can be signalled. 100000 is not a valid signal number and
  // is refused as THR_RC_INVALID_PARAM.
  EXPECT_EQ(ThrKill(id, 0), THR_RC_OK);
  EXPECT_EQ(ThrKill(id, 100000), THR_RC_INVALID_PARAM);
  release = 1;
  THR_RC rc = THR_RC_ALIVE;
  // ThrExitCode is polled until it stops answering THR_RC_ALIVE.
  ASSERT_TRUE(thr_test_eventually([&] { return (rc = ThrExitCode(id, &v)) != THR_RC_ALIVE; }));
  EXPECT_EQ(rc, THR_RC_OK);
  EXPECT_EQ(v, (void *)5);
  EXPECT_EQ(table_entries(), 1);
  // Collecting the exit value removed the entry, so the id is now unknown.
  EXPECT_EQ(ThrExitCode(id, &v), THR_RC_BAD_ID);
  EXPECT_EQ(ThrKill(id, 0), THR_RC_BAD_ID);
}

TEST_F(ThrThreadTest, WaitAllWithNoOtherJoinableThreadAnswers13) {
  THR_ID which = 99;
  void *v = nullptr;
  // With no other joinable thread, ThrWaitAll returns THR_RC_DEADLOCK and sets which to
  // THR_INVALID_ID.
  EXPECT_EQ(ThrWaitAll(&which, &v), THR_RC_DEADLOCK);
  EXPECT_EQ(which, THR_INVALID_ID);
  // A detached thread does not count.
  THR_ATTR attr = {0, THR_DETACHED, 0};
  std::atomic<int> release{0};
  THR_ID id;
  ASSERT_EQ(ThrCreate2(
                &attr,
                [](void *arg) -> void * {
                  auto *r = static_cast<std::atomic<int> *>(arg);
                  while (!r->load()) thr_test_sleep_ms(1);
                  return nullptr;
                },
                &release, &id),
            THR_RC_OK);
  int entries = 0, detached = 0;
  table_counts(&entries, &detached);
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(detached, 1);
  which = 99;
  EXPECT_EQ(ThrWaitAll(&which, &v), THR_RC_DEADLOCK);
  EXPECT_EQ(which, THR_INVALID_ID);
  EXPECT_EQ(ThrExitCode(id, &v), THR_RC_BAD_ID); // cannot be joined
  release = 1;
  // A detached thread leaves the table by itself when it ends.
  EXPECT_TRUE(thr_test_eventually([] { return table_entries() == 1; }));
  table_counts(&entries, &detached);
  EXPECT_EQ(detached, 0);
}

TEST_F(ThrThreadTest, WaitAllReturnsTheFirstThreadToEndPromptly) {
  long long t0 = thr_test_now_ms();
  THR_ID slow, fast;
  ASSERT_EQ(ThrCreate(sleeper, (void *)600, &slow), THR_RC_OK);
  ASSERT_EQ(ThrCreate(sleeper, (void *)200, &fast), THR_RC_OK);
  THR_ID which = THR_INVALID_ID;
  void *v = nullptr;
  ASSERT_EQ(ThrWaitAll(&which, &v), THR_RC_OK);
  long long first = thr_test_now_ms() - t0;
  EXPECT_EQ(which, fast);
  EXPECT_EQ(v, (void *)200);
  // No upper bound: on a loaded machine the wait may end late, never early.
  EXPECT_GE(first, 190);
  ASSERT_EQ(ThrWaitAll(&which, &v), THR_RC_OK);
  EXPECT_EQ(which, slow);
  EXPECT_EQ(v, (void *)600);
  EXPECT_EQ(table_entries(), 1);
  // Both workers are now joined, so nothing joinable is left.
  EXPECT_EQ(ThrWaitAll(&which, &v), THR_RC_DEADLOCK);
}

// Two waits for the first ending thread at once: whichever comes second gets
// 13 at once and leaves its out id alone.
TEST_F(ThrThreadTest, OnlyOneWaitForAllAtATime) {
  THR_ID worker, waiter;
  // The worker sleeps 1500 ms, so a return in under 1000 ms below shows the call did not wait for
  // it.
  ASSERT_EQ(ThrCreate(sleeper, (void *)1500, &worker), THR_RC_OK);
  static std::atomic<int> calling;
  static THR_ID waiter_which;
  calling = 0;
  waiter_which = 99;
  ASSERT_EQ(ThrCreate(
                [](void *) -> void * {
                  calling = 1;
                  void *v;
                  return (void *)(intptr_t)ThrWaitAll(&waiter_which, &v);
                },
                nullptr, &waiter),
            THR_RC_OK);
  ASSERT_TRUE(thr_test_eventually([] { return calling.load() == 1; }));
  // The 300 ms pause gives the waiter time to enter its own ThrWaitAll before this thread calls.
  thr_test_sleep_ms(300);
  THR_ID which = 99;
  void *v = nullptr;
  long long t0 = thr_test_now_ms();
  THR_RC rc = ThrWaitAll(&which, &v);
  if (rc == THR_RC_DEADLOCK) { // the waiter came first
    EXPECT_LT(thr_test_now_ms() - t0, 1000);
    EXPECT_EQ(which, (THR_ID)99);
    EXPECT_EQ(ThrWait(waiter, &v), THR_RC_OK);
    EXPECT_EQ(v, (void *)(intptr_t)THR_RC_OK);
    EXPECT_EQ(waiter_which, worker);
    // Here the waiter joined the worker itself, so the worker's id is no longer in the table.
    EXPECT_EQ(ThrWait(worker, &v), THR_RC_BAD_ID); // the waiter joined it
  } else { // we came first: the waiter was refused and ended first
    EXPECT_EQ(rc, THR_RC_OK);
    EXPECT_EQ(which, waiter);
    // Here the waiter was refused and ended, so this wait picked up the waiter with the
    // THR_RC_DEADLOCK value it returned.
    EXPECT_EQ(v, (void *)(intptr_t)THR_RC_DEADLOCK);
    EXPECT_EQ(waiter_which, (THR_ID)99);
    EXPECT_EQ(ThrWait(worker, &v), THR_RC_OK);
  }
  EXPECT_EQ(table_entries(), 1);
}

TEST_F(ThrThreadTest, DetachAndCancel) {
  static std::atomic<int> release;
  release = 0;
  THR_ID a, b;
  ASSERT_EQ(ThrCreate(
                [](void *) -> void * {
                  while (!release.load()) thr_test_sleep_ms(1);
                  return nullptr;
                },
                nullptr, &a),
            THR_RC_OK);
  // The thread is still running when it is detached: it keeps its table entry and is counted as
  // detached.
  ASSERT_EQ(ThrDetach(a), THR_RC_OK);
  int entries = 0, detached = 0;
  table_counts(&entries, &detached);
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(detached, 1);
  void *v = nullptr;
  EXPECT_EQ(ThrExitCode(a, &v), THR_RC_BAD_ID); // cannot be joined any more
  release = 1;
  EXPECT_TRUE(thr_test_eventually([] { return table_entries() == 1; }));

  ASSERT_EQ(ThrCreate(
                [](void *) -> void * {
                  // select with no descriptors and no timeout blocks until the thread is
                  // cancelled.
                  for (;;) select(0, nullptr, nullptr, nullptr, nullptr); // a cancellation point
                },
                nullptr, &b),
            THR_RC_OK);
  EXPECT_EQ(ThrCancel(b), THR_RC_OK);
  // Cancelling removes the table entry at once. The thread is still joined with pthread_join,
  // which works because the id casts to a pthread_t.
  EXPECT_EQ(table_entries(), 1);
  EXPECT_EQ(pthread_join((pthread_t)b, &v), 0);
  EXPECT_EQ(v, PTHREAD_CANCELED);
}

TEST_F(ThrThreadTest, WaitOnADetachedThreadIsRefusedAndDropsIt) {
  static std::atomic<int> release;
  release = 0;
  THR_ATTR attr = {0, THR_DETACHED, 0};
  THR_ID id;
  ASSERT_EQ(ThrCreate2(
                &attr,
                [](void *) -> void * {
                  while (!release.load()) thr_test_sleep_ms(1);
                  return nullptr;
                },
                nullptr, &id),
            THR_RC_OK);
  void *v = nullptr;
  // Waiting on a detached thread is refused, and its entry is dropped from the table.
  EXPECT_EQ(ThrWait(id, &v), THR_RC_BAD_ID);
  EXPECT_EQ(table_entries(), 1);
  EXPECT_EQ(ThrKill(id, 0), THR_RC_BAD_ID); // no longer ours to signal
  release = 1;
  // Gives the released thread time to leave its loop before the test ends and TearDown runs.
  thr_test_sleep_ms(20);
}

TEST_F(ThrThreadTest, DetachOfAnEndedThreadDropsItsEntry) {
  THR_ID id;
  ASSERT_EQ(ThrCreate(returns_arg, nullptr, &id), THR_RC_OK);
  // The 50 ms pause lets the thread end without being joined; detaching it then drops its entry.
  thr_test_sleep_ms(50); // ended, not joined
  EXPECT_EQ(ThrDetach(id), THR_RC_OK);
  EXPECT_EQ(table_entries(), 1);
}

TEST_F(ThrThreadTest, CleanupRemovesTheCaller) {
  EXPECT_EQ(ThrCleanup(), THR_RC_OK);
  EXPECT_EQ(table_entries(), 0);
  // The calling thread's entry is already gone, so a second cleanup gives THR_RC_BAD_ID.
  EXPECT_EQ(ThrCleanup(), THR_RC_BAD_ID);
}

TEST(ThrAttr, StackSizesAreRaisedToTheMinimums) {
  pthread_attr_t saved;
  // The process-wide default attributes are saved here and restored at the end, because each case
  // changes them.
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  struct Case {
    size_t platform_default;
    uint64_t asked;
    size_t expected;
  } cases[] = {
      {8u << 20, 4096, 16384},         {8u << 20, 16383, 16384}, {8u << 20, 100000, 100000},
      {8u << 20, 0, 8u << 20},         {256u << 10, 0, 512u << 10}, {1u << 20, 0, 1u << 20},
  };
  size_t platform_share = 0;
  for (const Case &c : cases) {
    pthread_attr_t def;
    pthread_attr_init(&def);
    pthread_attr_setstacksize(&def, c.platform_default);
    ASSERT_EQ(pthread_setattr_default_np(&def), 0);
    pthread_attr_destroy(&def);
    THR_ATTR attr = {0, 0, c.asked};
    pthread_attr_t pa;
    ASSERT_EQ(ThrPAttrBuild(&attr, &pa), THR_RC_OK);
    size_t size = 0;
    pthread_attr_getstacksize(&pa, &size);
    if (c.asked == 0) {
      EXPECT_EQ(size, c.expected) << c.platform_default;
    } else {
      // A size asked for is left for the thread: the platform's share of
      // the stack comes on top, the same for every size.
      EXPECT_GT(size, c.expected) << c.asked;
      if (platform_share == 0)
        platform_share = size - c.expected;
      EXPECT_EQ(size - c.expected, platform_share) << c.asked;
    }
    pthread_attr_destroy(&pa);
  }
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&saved);
}

TEST(ThrAttr, ScopeAndDetachState) {
  struct Case {
    uint32_t scope, detach;
    int want_scope, want_detach;
  } cases[] = {
      {THR_SCOPE_SYSTEM, THR_DETACHED, PTHREAD_SCOPE_SYSTEM, PTHREAD_CREATE_DETACHED},
      {0, 0, PTHREAD_SCOPE_SYSTEM, PTHREAD_CREATE_JOINABLE},
      {7, THR_JOINABLE, PTHREAD_SCOPE_SYSTEM, PTHREAD_CREATE_JOINABLE},
      {0, 9, PTHREAD_SCOPE_SYSTEM, PTHREAD_CREATE_JOINABLE},
  };
  for (const Case &c : cases) {
    THR_ATTR attr = {c.scope, c.detach, 0};
    pthread_attr_t pa;
    ASSERT_EQ(ThrPAttrBuild(&attr, &pa), THR_RC_OK);
    int scope = -1, detach = -1;
    pthread_attr_getscope(&pa, &scope);
    pthread_attr_getdetachstate(&pa, &detach);
    EXPECT_EQ(scope, c.want_scope);
    EXPECT_EQ(detach, c.want_detach);
    pthread_attr_destroy(&pa);
  }
}

TEST(ThrIds, TextAndEquality) {
  char buf[THR_ID_STR_LEN];
  EXPECT_STREQ(ThrId2Str(buf, 0), "0");
  // THR_INVALID_ID prints as 4294967295. ~0UL prints 20 digits, so THR_ID_STR_LEN must hold at
  // least 21 bytes.
  EXPECT_STREQ(ThrId2Str(buf, THR_INVALID_ID), "4294967295");
  EXPECT_STREQ(ThrId2Str(buf, ~0UL), "18446744073709551615");
  THR_ID self = ThrGetCurrentId();
  EXPECT_EQ(std::string(ThrId2Str(buf, self)), std::to_string((unsigned long)pthread_self()));
  EXPECT_EQ(ThrIdEqual(self, ThrGetCurrentId()), 1);
  EXPECT_EQ(ThrIdEqual(self, THR_INVALID_ID), 0);
}

using ThrKeyTest = ThrThreadedTest;

std::atomic<int> destructed{0};
void count_destructor(void *value) {
  // Only the value the worker thread sets is counted, so values from other threads do not affect
  // the count.
  if (value == (void *)0xBEEF) destructed++;
}

TEST_F(ThrKeyTest, KeysAreRegisteredAndValuesArePerThread) {
  THR_KEY key = THR_KEY_INIT;
  // Deleting a key that was never created is refused as THR_RC_INVALID_PARAM.
  EXPECT_EQ(ThrKeyDel(&key), THR_RC_INVALID_PARAM);
  ASSERT_EQ(ThrKeyGet(&key, count_destructor), THR_RC_OK);
  THR_KEY made = key;
  // A second ThrKeyGet reports THR_RC_EXISTS and leaves the key number unchanged.
  EXPECT_EQ(ThrKeyGet(&key, nullptr), THR_RC_EXISTS);
  EXPECT_EQ(key, made);
  int mine = 1;
  ASSERT_EQ(ThrKeyVarSet(&key, &mine), THR_RC_OK);
  destructed = 0;
  THR_ID id;
  ASSERT_EQ(ThrCreate(
                [](void *k) -> void * {
                  auto *key = static_cast<THR_KEY *>(k);
                  void *before = ThrKeyVarGet(key);
                  ThrKeyVarSet(key, (void *)0xBEEF);
                  return before;
                },
                &key, &id),
            THR_RC_OK);
  void *v = (void *)1;
  ASSERT_EQ(ThrWait(id, &v), THR_RC_OK);
  EXPECT_EQ(v, nullptr);               // the new thread saw no value
  EXPECT_EQ(destructed.load(), 1);     // its value went to the destructor at its end
  EXPECT_EQ(ThrKeyVarGet(&key), &mine); // ours is untouched
  EXPECT_EQ(ThrKeyDel(&key), THR_RC_OK);
  // Deleting a key resets the variable to -1.
  EXPECT_EQ(key, -1);
  // A deleted key variable is created anew on its next use.
  EXPECT_EQ(ThrKeyVarGet(&key), nullptr);
  EXPECT_NE(key, -1);
  EXPECT_EQ(ThrKeyDel(&key), THR_RC_OK);
}

TEST_F(ThrKeyTest, ForeignKeyNumberIsCreatedAnew) {
  pthread_key_t raw;
  ASSERT_EQ(pthread_key_create(&raw, nullptr), 0);
  // ThrKeyGet does not adopt a pthread key number that the library did not create; it creates a
  // key of its own in its place.
  THR_KEY key = (THR_KEY)raw; // not made by the library
  ASSERT_EQ(ThrKeyGet(&key, nullptr), THR_RC_OK);
  EXPECT_NE(key, (THR_KEY)raw);
  EXPECT_EQ(ThrKeyDel(&key), THR_RC_OK);
  pthread_key_delete(raw);
}

TEST_F(ThrKeyTest, ConcurrentFirstUseMakesOneKey) {
  static THR_KEY key;
  key = THR_KEY_INIT;
  static THR_KEY seen[6];
  THR_ID ids[6];
  for (int i = 0; i < 6; i++)
    ASSERT_EQ(ThrCreate(
                  [](void *arg) -> void * {
                    int i = (int)(intptr_t)arg;
                    EXPECT_EQ(ThrKeyVarSet(&key, arg), THR_RC_OK);
                    EXPECT_EQ(ThrKeyVarGet(&key), arg);
                    // The key is read atomically, since the other threads may still be writing it.
                    seen[i] = __atomic_load_n(&key, __ATOMIC_ACQUIRE);
                    return nullptr;
                  },
                  (void *)(intptr_t)i, &ids[i]),
              THR_RC_OK);
  for (THR_ID id : ids) ASSERT_EQ(ThrWait(id, nullptr), THR_RC_OK);
  // All six threads saw the same key number, so the racing first uses made only one key.
  for (THR_KEY k : seen) EXPECT_EQ(k, key);
  EXPECT_EQ(ThrKeyGet(&key, nullptr), THR_RC_EXISTS);
  EXPECT_EQ(ThrKeyDel(&key), THR_RC_OK);
}

TEST_F(ThrThreadTest, SharedCountersAreExact) {
  static int64_t counter;
  counter = 0;
  EXPECT_EQ(ThrVarSet(&counter, 10), 10);
  THR_ID ids[4];
  for (THR_ID &id : ids)
    ASSERT_EQ(ThrCreate(
                  [](void *) -> void * {
                    for (int i = 0; i < 1000; i++) {
                      ThrVarIncrement(&counter);
                      ThrVarIncrement(&counter);
                      ThrVarDecrement(&counter);
                    }
                    return nullptr;
                  },
                  nullptr, &id),
              THR_RC_OK);
  for (THR_ID id : ids) ASSERT_EQ(ThrWait(id, nullptr), THR_RC_OK);
  // Each loop adds 2 and takes 1: 10 + 4×1000 = 4010. The increment then returns the new value,
  // 4011.
  EXPECT_EQ(ThrVarIncrement(&counter), 4011);
  EXPECT_EQ(ThrVarDecrement(&counter), 4010);
  void *p = ThrMalloc(16);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(ThrFree(p), 0);
  ThrCleanupKeyMem();
  ThrSetMemHdl();
}

} // namespace
