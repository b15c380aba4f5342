// The call stack of the calling thread in the trace.
#include <string>

#include "base/dptrc/dptstack.h"
#include "tests/base/dptrc/trace_fixture.h"

namespace {

class Stack : public trctest::TraceTest {
protected:
  void SetUp() override {
    TraceTest::SetUp();
    open_trace("stack.trc", 2);
    DpLock();
    CTrcSetPrintThreadId(0);
    DpUnlock();
  }
};

// Kept out of line so that it shows as a frame of its own.
__attribute__((noinline)) int WriteStackFromHere() {
  int rc = CTrcStack(tf);
  asm volatile("" ::: "memory");
  return rc;
}

TEST_F(Stack, FramesStandBetweenTheRuleLines) {
  ASSERT_EQ(WriteStackFromHere(), 0);
  std::string text = contents();
  size_t begin = text.find("------------------ C-STACK ----------------------\n");
  size_t end = text.find("------------------ c-stack end ------------------\n");
  ASSERT_NE(begin, std::string::npos) << text;
  ASSERT_NE(end, std::string::npos) << text;
  ASSERT_LT(begin, end);
  std::string frames = text.substr(begin, end - begin);
  // The caller is named. (Its source line depends on every unit before it
  // being DWARF 2 to 4, which sanitizer runtimes linked in statically are not.)
  EXPECT_NE(frames.find("WriteStackFromHere"), std::string::npos) << frames;
  EXPECT_NE(frames.find("[0x"), std::string::npos) << frames;
}

TEST_F(Stack, AddressesAndSymbolsOfTheCallingThread) {
  void *addrs[64];
  int count = 64;
  ASSERT_EQ(DpTDumpStackAddrs(addrs, &count), 0);
  ASSERT_GT(count, 1);
  char text[512];
  ASSERT_EQ(DpTStackSymbol(addrs[0], static_cast<int>(sizeof text), text), 0);
  EXPECT_NE(std::string(text).find("[0x"), std::string::npos) << text;
  // A short buffer is cut and stays terminated.
  char tiny[8];
  ASSERT_EQ(DpTStackSymbol(addrs[0], static_cast<int>(sizeof tiny), tiny), 0);
  EXPECT_LE(std::string(tiny).size(), sizeof tiny - 1);
}

} // namespace
