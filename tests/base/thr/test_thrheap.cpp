// Per-thread objects on the heap: one per thread, zeroed when made, freed
// when the thread ends.
#include <atomic>
#include <thread>

#include "base/thr/thrheap.h"
#include "tests/base/thr/thrtest.h"

namespace {

struct Counted {
  static std::atomic<int> live;
  int value[64];
  Counted() : value() { ++live; }
  ~Counted() { --live; }
};
std::atomic<int> Counted::live{0};

TEST(ThrHeapObject, OnePerThreadFreedWhenTheThreadEnds) {
  Counted *mine = ThrHeapObject<Counted>();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(ThrHeapObject<Counted>(), mine);
  mine->value[3] = 7;
  Counted *other = nullptr;
  int zero = -1, liveThere = 0;
  std::thread([&] {
    other = ThrHeapObject<Counted>();
    zero = other->value[3];
    liveThere = Counted::live;
  }).join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(liveThere, 2);
  EXPECT_EQ(Counted::live, 1);
  EXPECT_EQ(mine->value[3], 7);
}

} // namespace
