// Per-thread trace files, thread levels, indentation and the lock depth.
#include <dirent.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/base/dptrc/trace_fixture.h"

namespace {

using trctest::read_file;

// A thread that runs the steps it is given one at a time, each to its end.
class Worker {
public:
  // Member order matters: th_ is declared last, so the mutex, queue and flag exist before loop
  // starts using them.
  Worker() : th_([this] { loop(); }) {}
  ~Worker() { finish(); }

  // Blocks until the worker thread has run the step. done.get() rethrows anything the step threw,
  // and a failing ASSERT inside a step only leaves that lambda.
  void run(std::function<void()> step) {
    std::packaged_task<void()> task(std::move(step));
    std::future<void> done = task.get_future();
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.get();
  }

  // Ends the thread (its trace record goes with it).
  void finish() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_one();
    if (th_.joinable())
      th_.join();
  }

private:
  // The wait returns on stop_ or on a queued task. It returns only once the queue is empty, so
  // steps queued before finish still run.
  void loop() {
    for (;;) {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return stop_ || !q_.empty(); });
      if (q_.empty())
        return;
      std::packaged_task<void()> task = std::move(q_.front());
      q_.pop_front();
      // The lock is released before the step runs, so a step that takes long does not hold up run
      // or finish on other threads.
      l.unlock();
      task();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> q_;
  bool stop_ = false;
  std::thread th_;
};

class ThrTrace : public trctest::TraceTest {
protected:
  CTRC_HDL m = nullptr;

  // Time resolution 0 and no thread ids keep stamps off the lines, so the expected texts below can
  // be compared exactly. Component 'm' writes with the prefix "M  ".
  void SetUp() override {
    TraceTest::SetUp();
    open_trace("global.trc", 2);
    DpLock();
    ct_time_res = 0;
    CTrcSetPrintThreadId(0);
    DpUnlock();
    ASSERT_EQ(CTrcNewComp('m', &m, nullptr), 0);
  }
  void TearDown() override {
    // Clears the per-thread levels, which otherwise carry into the next test.
    CTrcThrResetTrace();
    TraceTest::TearDown();
  }

  // Sets EntLev and writes under one DpLock, so no other thread sees the changed entry level.
  static void line(CTRC_HDL h, const char *text, int level = 2) {
    DpLock();
    EntLev = level;
    DpTrc(h, "%s\n", text);
    EntLev = 2;
    DpUnlock();
  }
  static void error_line(CTRC_HDL h, const char *text) {
    DpLock();
    EntLev = 1;
    // Gives error lines the location that appears as "[here.c       7]".
    CTrcSaveLocation("here.c", 7);
    DpTrcErr(h, "%s\n", text);
    EntLev = 2;
    DpUnlock();
  }
  // Lines after the banner of a trace file.
  static std::string body_of(const std::string &text) {
    // Skips to the dashes after the "trc file:" banner. If there is no banner, the search starts
    // at npos and finds nothing, so the whole text is returned.
    size_t p = text.find("---\n", text.find("trc file:"));
    return p == std::string::npos ? text : text.substr(p + 4);
  }
  std::string global() { return body_of(contents()); }

  static int open_fds() {
    int n = 0;
    // The count includes "." and ".." and the directory's own descriptor. Tests compare only
    // differences, so these cancel out.
    if (DIR *d = opendir("/proc/self/fd")) {
      while (readdir(d) != nullptr)
        n++;
      closedir(d);
    }
    return n;
  }
};

// Only the owning thread's lines reach a.trc. B's lines through A's handle, and A's lines after
// the close, go to the global file.
TEST_F(ThrTrace, AThreadFileTakesOnlyItsOwnThreadsLines) {
  std::string a_path = dir + "/a.trc";
  Worker a, b;
  CTRC_HDL own = nullptr;
  a.run([&] { own = CTrcThrOpen(a_path.c_str(), 1, 2); });
  ASSERT_NE(own, nullptr);
  a.run([&] {
    line(m, "A through the component");
    line(own, "A through its own handle");
  });
  b.run([&] {
    line(m, "B through the component");
    line(own, "B through A's handle");
  });
  line(m, "main through the component");

  // Any thread may close it; A then writes to the global file again.
  EXPECT_EQ(CTrcThrClose(own), 0);
  a.run([&] { line(m, "A after the close"); });
  // A second close fails and logs "illegal handle" in the global file, as expected at the end.
  EXPECT_EQ(CTrcThrClose(own), -1) << "already closed";

  std::string a_text = read_file(a_path);
  EXPECT_NE(a_text.find("trc file: \"a.trc\", trc level: 2, release: \"749\"\n"), std::string::npos);
  EXPECT_EQ(body_of(a_text), "M  A through the component\nA through its own handle\n");
  EXPECT_EQ(global(), "M  B through the component\n"
                      "B through A's handle\n"
                      "M  main through the component\n"
                      "M  A after the close\n"
                      "CTrcThrClose: illegal handle\n");
}

TEST_F(ThrTrace, AnEndingThreadClosesItsFileAndLeavesAnIllegalHandle) {
  std::string path = dir + "/gone.trc";
  // Counting descriptors before and after shows that the thread's file is actually closed, not
  // just forgotten.
  int before = open_fds();
  CTRC_HDL own = nullptr;
  {
    Worker a;
    a.run([&] {
      own = CTrcThrOpen(path.c_str(), 1, 2);
      line(m, "last words");
    });
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(open_fds(), before + 1);
  }
  EXPECT_EQ(open_fds(), before) << "the thread's file is closed when the thread ends";
  // Once the thread has ended, the entry has no owner, so closing it fails as "illegal handle".
  // Closing tf fails as "wrong handle".
  EXPECT_EQ(static_cast<CTRC_COMP *>(own)->owner, nullptr);
  EXPECT_EQ(CTrcThrClose(own), -1);
  EXPECT_EQ(CTrcThrClose(tf), -1);
  EXPECT_EQ(body_of(read_file(path)), "M  last words\n");
  EXPECT_EQ(global(), "CTrcThrClose: illegal handle\nCTrcThrClose: wrong handle\n");
}

TEST_F(ThrTrace, ThreadFileEntriesAreNoComponents) {
  CTRC_HDL x;
  ASSERT_EQ(CTrcNewComp('x', &x, nullptr), 0);
  std::string path = dir + "/own.trc";
  CTRC_HDL own = CTrcThrOpen(path.c_str(), 1, 0);
  ASSERT_NE(own, nullptr);
  auto *e = static_cast<CTRC_COMP *>(own);
  EXPECT_EQ(e->letter, 0);
  EXPECT_EQ(e->level, 0);

  char act[2010];
  DpLock();
  // The thread file entry takes a component slot but is not listed among the active components.
  EXPECT_STREQ(CTrcActComps(act, sizeof act), "All, x");
  DpUnlock();
  ASSERT_EQ(CTrcSwitch("Allx", 3, -1, nullptr, nullptr), 0);
  ASSERT_EQ(CTrcSwitch("M", 3, -1, nullptr, nullptr), 0);
  EXPECT_EQ(e->level, 0) << "switching leaves the thread file entry alone";
  EXPECT_EQ(static_cast<CTRC_COMP *>(x)->level, 0);

  // Level 0 does not silence the entry: it has no component level.
  line(own, "no prefix");
  line(m, "with prefix");
  error_line(own, "an error");
  EXPECT_EQ(CTrcThrClose(own), 0);
  EXPECT_EQ(body_of(read_file(path)),
            "no prefix\nM  with prefix\n*** ERROR => an error [here.c       7]\n");
}

TEST_F(ThrTrace, ThreadLevels) {
  Worker a, b;
  // Thread levels: A set to 1 drops its level-2 line. B never set a level and reads 0, so its
  // component lines, even its error, are dropped, but its line to tf is kept.
  EXPECT_EQ(CTrcThrGetTraceLevel(m), CTRC_THR_LEVEL_ALL) << "off until a level is set";
  a.run([&] {
    EXPECT_EQ(CTrcThrSetTraceLevel(m, 1), 0);
    EXPECT_EQ(CTrcThrGetTraceLevel(m), 1);
    line(m, "A level 2");
    line(m, "A level 1", 1);
  });
  b.run([&] {
    EXPECT_EQ(CTrcThrGetTraceLevel(m), 0) << "never set";
    line(m, "B level 1", 1);
    error_line(m, "B error");
    line(tf, "B stream");
  });
  // A thread with its own file starts at the highest level.
  std::string path = dir + "/lv.trc";
  CTRC_HDL own = nullptr;
  a.run([&] {
    // Opening a thread file resets the opener's level to CTRC_THR_LEVEL_ALL, so a level-3 line
    // passes.
    own = CTrcThrOpen(path.c_str(), 1, 2);
    EXPECT_EQ(CTrcThrGetTraceLevel(m), CTRC_THR_LEVEL_ALL);
    line(m, "A own file", 3);
    EXPECT_EQ(CTrcThrClose(own), 0);
  });
  EXPECT_EQ(body_of(read_file(path)), "M  A own file\n");

  CTrcThrResetTrace();
  b.run([&] {
    EXPECT_EQ(CTrcThrGetTraceLevel(m), CTRC_THR_LEVEL_ALL);
    line(m, "B after reset");
  });
  // tf and nullptr are refused with -1, and each adds a "wrong handle" line.
  EXPECT_EQ(CTrcThrSetTraceLevel(tf, 1), -1);
  EXPECT_EQ(CTrcThrGetTraceLevel(nullptr), -1);
  EXPECT_EQ(global(), "M  A level 1\nB stream\nM  B after reset\n"
                      "CTrcThrSetTraceLevel: wrong handle\nCTrcThrGetTraceLevel: wrong handle\n");
}

// Layers write their located error lines through one helper: the line goes at
// entry level 1, so a thread held at level 1 still shows its errors.
TEST_F(ThrTrace, LocatedErrorLinesPassAThreadLevelOfOne) {
  Worker a;
  a.run([&] {
    ASSERT_EQ(CTrcThrSetTraceLevel(m, 1), 0);
    // The directory part of the path is dropped and the line number padded, giving "[here.c
    // 7]".
    DpTrcErrAt(m, "lib/here.c", 7, "%s\n", "A error");
    DpTrcWarnAt(m, "there.c", 8, "%s\n", "A warning");
    line(m, "A level 2");
  });
  EXPECT_EQ(global(), "M  *** ERROR => A error [here.c       7]\n"
                      "M  *** WARNING => A warning [there.c      8]\n");
  DpLock();
  int saved = ct_level;
  // With the global trace level at 0, even a level-1 error is dropped. The level is restored under
  // the lock.
  ct_level = 0;
  DpUnlock();
  DpTrcErrAt(m, "here.c", 9, "%s\n", "below level 1");
  DpLock();
  ct_level = saved;
  DpUnlock();
  EXPECT_EQ(global().find("below level 1"), std::string::npos);
}

TEST_F(ThrTrace, Indentation) {
  CTRC_HDL x;
  ASSERT_EQ(CTrcNewComp('x', &x, nullptr), 0);
  auto *em = static_cast<CTRC_COMP *>(m);
  auto *ex = static_cast<CTRC_COMP *>(x);
  // Each step gives the expected indents of m and x afterwards. Indents clamp at 0 (2-5 gives 0),
  // a global change adds to each component (3+2 gives 5), and m+INT_MAX stops at INT_MAX. Calls on
  // tf and nullptr change nothing and return 0 in sum.
  struct Step {
    std::function<int()> call;
    int m_indent, x_indent;
  } steps[] = {
      {[&] { return CTrcSetHdlIndent(m, 2); }, 2, 0},
      {[&] { return CTrcChangeHdlIndent(m, -5); }, 0, 0},
      {[&] { return CTrcChangeHdlIndent(m, 3); }, 3, 0},
      {[&] { return CTrcSetHdlIndent(x, -4); }, 3, 0},
      {[&] { return CTrcChangeGlobalIndent(2); }, 5, 2},
      {[&] { return CTrcChangeGlobalIndent(-4); }, 1, 0},
      {[&] { return CTrcChangeHdlIndent(m, INT_MAX); }, INT_MAX, 0},
      {[&] { return CTrcSetGlobalIndent(-1); }, 0, 0},
      {[&] { return CTrcSetGlobalIndent(2); }, 2, 2},
      {[&] { return CTrcSetHdlIndent(tf, 9) + CTrcChangeHdlIndent(nullptr, 9); }, 2, 2},
  };
  int i = 0;
  for (const Step &s : steps) {
    EXPECT_EQ(s.call(), 0) << i;
    EXPECT_EQ(em->indent, s.m_indent) << i;
    EXPECT_EQ(ex->indent, s.x_indent) << i;
    i++;
  }
  line(m, "indented");
  // Lines to tf get no indentation.
  line(tf, "never indented");
  EXPECT_EQ(global(), "M      indented\nnever indented\n");
}

TEST_F(ThrTrace, NoEntryLeftMeansNoThreadFile) {
  CTRC_HDL h;
  testing::internal::CaptureStderr();
  // Takes component slots until CTrcNewComp fails; only that failure is expected on stderr.
  while (CTrcNewComp('a', &h, nullptr) == 0) {
  }
  std::string path = dir + "/none.trc";
  // With no entry left, CTrcThrOpen returns nullptr before creating any file.
  EXPECT_EQ(CTrcThrOpen(path.c_str(), 1, 2), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("*** ERROR => CTrcNewComp: too many comps\n"), std::string::npos);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file was opened";
}

TEST_F(ThrTrace, RecursionCountFollowsTheCallersHold) {
  EXPECT_EQ(DpTrcGetRecursionCount(), 0);
  DpLock();
  EXPECT_EQ(DpTrcGetRecursionCount(), 1);
  DpLock();
  // The count reports 1 while the lock is held at any depth, and 0 on a thread that does not hold
  // it.
  EXPECT_EQ(DpTrcGetRecursionCount(), 1);
  std::thread([] { EXPECT_EQ(DpTrcGetRecursionCount(), 0); }).join();
  DpUnlock();
  EXPECT_EQ(DpTrcGetRecursionCount(), 1);
  DpUnlock();
  EXPECT_EQ(DpTrcGetRecursionCount(), 0);
  EXPECT_EQ(CTrcSignal(), 0);
  CTrcProcExit();
}

} // namespace
