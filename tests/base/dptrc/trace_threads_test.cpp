// Many threads writing at once leave every trace line whole.
#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "base/thr/thr.h"
#include "tests/base/dptrc/trace_fixture.h"

namespace {

class TraceThreads : public trctest::TraceTest {};

TEST_F(TraceThreads, EightThreadsTenThousandLinesEach) {
  constexpr int kThreads = 8, kLines = 10000;
  // Trace level 2 matches the level DpTrc writes at here, so every line of every thread is kept.
  open_trace("threads.trc", 2);
  CTRC_HDL m = nullptr;
  ASSERT_EQ(CTrcNewComp('m', &m, nullptr), 0);

  // All threads spin on this flag until every one has been created, so their writes overlap
  // instead of running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      char id[THR_ID_STR_LEN];
      ThrId2Str(id, ThrGetCurrentId());
      // Half the threads write through the component, half to tf directly;
      // every other line is left open and finished by a second call.
      CTRC_HDL h = t % 2 ? m : static_cast<CTRC_HDL>(tf);
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < kLines; i++) {
        DpLock();
        // Odd lines of the component threads are written in two calls. The DpLock taken before
        // them keeps other threads out until the newline, which is what keeps such a line whole.
        if (i % 2 && h == m) {
          DpTrc(h, "thread %d line %05d owner %s ", t, i, id);
          DpTrcNoTi(h, "%s\n", "payload-payload-payload"); // no stamp inside the line
        } else {
          DpTrc(h, "thread %d line %05d owner %s %s\n", t, i, id, "payload-payload-payload");
        }
        DpUnlock();
      }
    });
  }
  go = true;
  for (auto &th : threads)
    th.join();

  std::string text = contents();
  // Group 1 is the component prefix and group 2 the writer's stamped thread id. Groups 3 to 5 are
  // the thread index, the line number and the id the thread read for itself. Groups 6 and 7 are an
  // optional second stamp from the finishing call.
  const std::regex line(
      R"(^(M  )?\[Thr +(\d+)\] thread (\d) line (\d{5}) owner (\d+) (\[Thr +(\d+)\] )?payload-payload-payload$)");
  // Besides the payload lines, only date stamp lines are accepted, with or without a prefix and
  // thread id.
  const std::regex stamp(R"(^(M )?(\[Thr +\d+\] )?[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \d{4}$)");
  std::vector<int> next(kThreads, 0);
  std::istringstream in(text);
  std::string l;
  int header = 0, bad = 0;
  while (std::getline(in, l)) {
    // The first four lines are the file banner written when the trace is opened.
    if (header < 4) {
      header++;
      continue;
    }
    std::smatch mt;
    if (std::regex_match(l, mt, line)) {
      int t = std::stoi(mt[3]);
      int i = std::stoi(mt[4]);
      bool comp = mt[1].matched;
      // A line is out of place if the prefix does not match the thread's parity, a stamp names
      // another thread than the owner, or its number is not the next one expected for that thread.
      if (comp != (t % 2 == 1) || mt[2] != mt[5] || (mt[6].matched && mt[7] != mt[5]) ||
          i != next[t]) {
        // Only the first five faults are reported so a bad run does not flood the output.
        if (bad++ < 5)
          ADD_FAILURE() << "out of place: " << l;
        continue;
      }
      next[t]++;
    } else if (!std::regex_match(l, stamp)) {
      if (bad++ < 5)
        ADD_FAILURE() << "broken line: " << l;
    }
  }
  EXPECT_EQ(bad, 0);
  // Each count must reach kLines, so no line was lost.
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(next[t], kLines) << "thread " << t;
}

} // namespace
