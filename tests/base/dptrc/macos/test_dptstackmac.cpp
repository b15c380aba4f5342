// macOS has no stack reader: the dump is its two rule lines.
#include "base/dptrc/dptstack.h"
#include "tests/base/dptrc/trace_fixture.h"

namespace {

// Opens stack.trc at level 2 without the thread column, so the appended text can be compared byte
// for byte.
class StackMac : public trctest::TraceTest {
protected:
  void SetUp() override {
    TraceTest::SetUp();
    open_trace("stack.trc", 2);
    DpLock();
    CTrcSetPrintThreadId(0);
    DpUnlock();
  }
};

TEST_F(StackMac, TheDumpIsExactlyTheTwoRuleLines) {
  std::string before = trctest::read_file(path);
  ASSERT_EQ(CTrcStack(tf), 0);
  ASSERT_EQ(CTrcStack2(tf, 1), 0);
  // Only the bytes written after the banner are compared; each of the two calls adds its own pair
  // of rule lines.
  std::string added = trctest::read_file(path).substr(before.size());
  const std::string pair = "------------------ C-STACK ----------------------\n"
                           "------------------ c-stack end ------------------\n";
  EXPECT_EQ(added, pair + pair);
}

TEST_F(StackMac, NoAddressesAndNoSymbols) {
  void *addrs[8];
  int count = 8;
  // Both readers return -1 here; the buffers are left unchecked.
  EXPECT_EQ(DpTDumpStackAddrs(addrs, &count), -1);
  char text[64];
  EXPECT_EQ(DpTStackSymbol(reinterpret_cast<void *>(&trctest::read_file), sizeof text, text), -1);
}

} // namespace
