// Performance figures of the macOS build, over the stand-in's Mach, sysctl,
// getrusage and statfs answers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ext/qum20_jni/perfmon.h"
#include "platform/macos/kuvmacctl.h"

namespace {

// A stopped wall clock: seconds since 1970.
void wallAt(double seconds) {
  // The seconds are turned into whole microseconds, for example 1000.4 into 1000400000, and a
  // second field of 1 follows.
  kuvmac_set("gettimeofday", (std::to_string((long long)(seconds * 1e6)) + " 1").c_str());
}

// SetUp gives a full set of answers under which perfMacInit succeeds; each test changes single
// entries afterwards. st, msg and init carry the state and outputs from one perf call to the next,
// and the loops call SetUp again so that each case starts from the same answers.
class PerfMac : public ::testing::Test {
protected:
  void SetUp() override {
    kuvmac_reset();
    kuvmac_set("sysctlbyname.hw.logicalcpu", "4");
    kuvmac_set("sysctl.hw.pagesize", "4096");
    kuvmac_set("sysctl.hw.memsize", "8589934592");               // 8 GiB
    kuvmac_set("sysctl.vm.swapusage", "2147483648 1879048192 268435456");  // 2 GiB, 256 MiB used
    kuvmac_set("statfs", "4096 262144 131072 131072");           // 1 GiB, half free
    // The ticks are read as user 100, system 50, idle 800 and nice 10, the order the load test
    // below depends on.
    kuvmac_set("host_statistics", "100 50 800 10");
    kuvmac_set("getrusage", "0 0");
    wallAt(1000);
  }
  PERF_MAC st = {};
  PERF_MSG msg = {};
  long long init[4] = {};
};

TEST_F(PerfMac, InitReportsDiscMemorySwapAndProcessors) {
  ASSERT_EQ(perfMacInit(&st, init, &msg), 0) << msg.text;
  // 4096-byte blocks times 262144 blocks is 1073741824 bytes, which is 1024 MB.
  EXPECT_EQ(init[0], 1024) << "disc MB: block size times blocks";
  // 2147483648 bytes of swap is 2097152 KB, and 8589934592 bytes of memory is 8388608 KB.
  EXPECT_EQ(init[1], 2097152 + 8388608) << "swap total / 1024 plus memory KB";
  EXPECT_EQ(init[2], 8388608);
  EXPECT_EQ(init[3], 4);
  // A 4096-byte page is 4 KB.
  EXPECT_EQ(st.pageSizeKB, 4);
}

// In each case a single entry fails; an answer that starts with ! makes that call fail, and the
// expected text names the failing step, after the errno text where there is one.
TEST_F(PerfMac, EveryFailingStepOfInitGivesItsText) {
  struct Case {
    const char *entry, *answer, *text;
  } cases[] = {
      {"sysctlbyname.hw.logicalcpu", "!EPERM", "Operation not permitted in sysctlbyname( \"hw.logicalcpu\" )"},
      {"mach_task_self", "0", "mach_task_self(): Unable to get Mach Port"},
      {"mach_task_self", "-1", "mach_task_self(): Unable to get Mach Port"},
      {"sysctl.hw.pagesize", "!EINVAL", "Invalid argument in sysctl( CTL_HW, HW_PAGESIZE )"},
      {"host_statistics", "!0", "host_statistics( HOST_CPU_LOAD_INFO )"},
      {"getrusage", "!EINVAL", "getrusage()"},
      {"sysctl.hw.memsize", "!ENOMEM", "Cannot allocate memory in sysctl( CTL_HW, HW_MEMSIZE )"},
      {"sysctl.vm.swapusage", "!EIO", "Input/output error in sysctl( CTL_VM, VM_SWAPUSAGE )"},
      {"statfs", "!EIO", "Input/output error in statfs"},
  };
  for (const Case &c : cases) {
    // Called directly so that a failure left by the previous case does not carry into this one.
    SetUp();
    kuvmac_set(c.entry, c.answer);
    EXPECT_EQ(perfMacInit(&st, init, &msg), -1) << c.entry;
    EXPECT_STREQ(msg.text, c.text) << c.entry;
  }
}

TEST_F(PerfMac, SystemLoadTakesTheHostTicksAsUserSystemIdleNice) {
  ASSERT_EQ(perfMacInit(&st, init, &msg), 0) << msg.text;
  // user +30, system +10, idle +60, nice +20: 60 busy of 120 ticks. Read in
  // another order the figure would differ (idle as nice: 100 of 120).
  kuvmac_set("host_statistics", "130 60 860 30");
  // -7 marks the slots so that a write to either one shows.
  int fig[2] = {-7, -7};
  ASSERT_EQ(perfMacCpu(&st, fig, &msg), 0) << msg.text;
  EXPECT_EQ(fig[0], 50);
  // The user count 120 is below the 130 read before, so the load figure is -1.
  kuvmac_set("host_statistics", "120 60 900 30");
  ASSERT_EQ(perfMacCpu(&st, fig, &msg), 0);
  EXPECT_EQ(fig[0], -1) << "user ticks went back";
}

TEST_F(PerfMac, ProcessLoadIsCpuTimeOverWallTimeOnAllProcessors) {
  ASSERT_EQ(perfMacInit(&st, init, &msg), 0) << msg.text;
  int fig[2];
  struct Step {
    double wall;
    const char *usage;
    int expected;
  } steps[] = {
      {1001, "500000 250000", 19},  // 750 of 1000 ms on 4 processors: 18.75
      {1001, "600000 250000", -1},  // no wall time passed
      {1002, "500000 250000", -1},  // user time went back
      {1003, "700000 300000", 6},   // from the baselines the step before left: 250 of 1000 ms on 4
  };
  // 18.75 rounds to 19 and 6.25 to 6, so the process figure is rounded to the nearest whole
  // percent.
  for (const Step &s : steps) {
    wallAt(s.wall);
    kuvmac_set("getrusage", s.usage);
    ASSERT_EQ(perfMacCpu(&st, fig, &msg), 0) << msg.text;
    EXPECT_EQ(fig[1], s.expected) << s.usage << " at " << s.wall;
  }
}

TEST_F(PerfMac, NoProcessorCountMeansOneProcessor) {
  kuvmac_set("sysctlbyname.hw.logicalcpu", "0");
  // With 0 reported, the load is divided by one processor: 300 ms user plus 200 ms system over
  // 1000 ms of wall time gives 50.
  ASSERT_EQ(perfMacInit(&st, init, &msg), 0) << msg.text;
  wallAt(1001);
  kuvmac_set("getrusage", "300000 200000");
  int fig[2];
  ASSERT_EQ(perfMacCpu(&st, fig, &msg), 0);
  EXPECT_EQ(fig[1], 50);
}

TEST_F(PerfMac, CpuFailuresRaiseTheirText) {
  ASSERT_EQ(perfMacInit(&st, init, &msg), 0) << msg.text;
  int fig[2] = {-7, -7};
  kuvmac_set("host_statistics", "!0");
  EXPECT_EQ(perfMacCpu(&st, fig, &msg), -1);
  EXPECT_STREQ(msg.text, "host_statistics( HOST_CPU_LOAD_INFO )");
  // The ticks are valid again, so the second failure belongs to getrusage alone.
  kuvmac_set("host_statistics", "200 60 900 30");
  kuvmac_set("getrusage", "!EINVAL");
  EXPECT_EQ(perfMacCpu(&st, fig, &msg), -1);
  EXPECT_STREQ(msg.text, "getrusage()");
  EXPECT_EQ(fig[0], -7) << "the array is left unfilled";
}

TEST_F(PerfMac, MemoryFiguresAndTheSharedRegion) {
  ASSERT_EQ(perfMacInit(&st, init, &msg), 0) << msg.text;
  kuvmac_set("host_statistics64", "1000 500");  // 1500 pages of 4 KB
  struct Case {
    const char *task, *region;
    int vmKB;
  } cases[] = {
      // 8 GiB virtual; a reserved region of 512 MiB: 512 MiB + 0x8fe00000 come off.
      {"8589934592 104857600", "536870912 1", 8388608 - 524288 - 2357248},
      {"8589934592 104857600", "536870912 0", 8388608},  // not reserved
      {"2147483648 104857600", "536870912 1", 2097152},  // smaller than the region and its extra
  };
  for (const Case &c : cases) {
    kuvmac_set("task_info", c.task);
    kuvmac_set("vm_region_64", c.region);
    int fig[PERF_MEM_COUNT];
    ASSERT_EQ(perfMacMemory(&st, fig, &msg), 0) << msg.text;
    EXPECT_EQ(fig[PERF_MEM_VMSIZE], c.vmKB) << c.task << " / " << c.region;
    // The task's second figure, 104857600 bytes, is 102400 KB.
    EXPECT_EQ(fig[PERF_MEM_VMRSS], 102400);
    // 1000 plus 500 pages at 4 KB each is 6000 KB.
    EXPECT_EQ(fig[PERF_MEM_USED], 6000);
    // The 268435456 bytes of used swap are 262144 KB.
    EXPECT_EQ(fig[PERF_MEM_USED_ALL], 262144 + 6000) << "used swap KB plus used memory";
    EXPECT_EQ(fig[4], 0);
    EXPECT_EQ(fig[5], 0);
  }
}

TEST_F(PerfMac, SwapRatesAreMinusOneWithinTheSameSecondElseZero) {
  ASSERT_EQ(perfMacInit(&st, init, &msg), 0) << msg.text;
  int fig[PERF_MEM_COUNT];
  struct Step {
    double wall;
    int rate;
  } steps[] = {{1000.4, -1}, {1000.9, -1}, {1001.9, 0}, {1001.95, -1}, {1005.0, 0}, {1004.0, -1}};
  for (const Step &s : steps) {
    wallAt(s.wall);
    ASSERT_EQ(perfMacMemory(&st, fig, &msg), 0) << msg.text;
    EXPECT_EQ(fig[PERF_MEM_SI], s.rate) << s.wall;
    EXPECT_EQ(fig[PERF_MEM_SO], s.rate) << s.wall;
  }
}

TEST_F(PerfMac, MemoryFailuresLeaveZeros) {
  struct Case {
    const char *entry, *answer, *text;
  } cases[] = {
      {"task_info", "!0", "task_info(): "},
      {"vm_region_64", "!0", "vm_region_64(): "},
      {"host_statistics64", "!0", "host_statistics64(): "},
      {"sysctl.vm.swapusage", "!EIO", "Input/output error in sysctl( CTL_VM, VM_SWAPUSAGE )"},
  };
  for (const Case &c : cases) {
    SetUp();
    ASSERT_EQ(perfMacInit(&st, init, &msg), 0) << msg.text;
    kuvmac_set(c.entry, c.answer);
    int fig[PERF_MEM_COUNT];
    // Filling every byte with 0x55 makes any slot the call leaves unwritten show up.
    memset(fig, 0x55, sizeof fig);
    EXPECT_EQ(perfMacMemory(&st, fig, &msg), -1) << c.entry;
    EXPECT_STREQ(msg.text, c.text);
    // A failure at any step leaves all six slots at 0, not a partial set.
    for (int v : fig)
      EXPECT_EQ(v, 0) << c.entry;
  }
}

} // namespace
