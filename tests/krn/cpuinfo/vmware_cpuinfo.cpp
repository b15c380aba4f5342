// CPU information with the guest library stand-in reachable (CTest puts its
// folder in LD_LIBRARY_PATH): the CPU limit scales the capacity, a failing
// call changes nothing, and every handle opened is closed again.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/krn/cpuinfo/cpuinfo_fixture.h"

using namespace cputest;

namespace {

class VmwareGuest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmguestXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    log_ = tmpl;
    setenv("KUV_VMGUEST_LOG", log_.c_str(), 1);
    unsetenv("KUV_VMGUEST_FAIL");
    if (!allowed({0, 1, 2, 3}))
      GTEST_SKIP() << "the test needs processors 0 to 3 in its affinity mask";
    useFixture(fixture("nophys.txt"));  // four cores
  }
  void TearDown() override {
    unlink(log_.c_str());
    for (const char *v : {"KUV_VMGUEST_LOG", "KUV_VMGUEST_FAIL", "KUV_VMGUEST_LIMIT_MHZ", "KUV_VMGUEST_SPEED_MHZ"}) {
      unsetenv(v);
    }
  }
  static void figures(const char *limit, const char *speed) {
    setenv("KUV_VMGUEST_LIMIT_MHZ", limit, 1);
    setenv("KUV_VMGUEST_SPEED_MHZ", speed, 1);
  }
  // The calls the stand-in saw, one name a line, and a fresh log.
  std::string calls() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    std::ofstream(log_, std::ios::trunc);
    return s.str();
  }
  std::string log_;
};

TEST_F(VmwareGuest, CpuLimitScalesTheCapacity) {
  struct Case {
    const char *limit, *speed;
    double capacity;
    const char *hypervisor;
  } cases[] = {
      {"2000", "2500", 0.8, "VMware"},
      {"20000", "2500", 4.0, "VMware"},  // a limit above all cores changes nothing
      {"10000", "2500", 4.0, "VMware"},  // exactly the cores: not above
      {"5000", "2500", 2.0, "VMware"},
      {"2000", "0", 4.0, ""},            // no speed: not a VMware figure
  };
  for (const Case &c : cases) {
    figures(c.limit, c.speed);
    Info i = getInfo();
    EXPECT_EQ(i.rc, 1);
    EXPECT_EQ(i.cores, 4);
    EXPECT_EQ(i.available, 4);
    EXPECT_DOUBLE_EQ(i.capacity, c.capacity) << c.limit << "/" << c.speed;
    EXPECT_EQ(i.hypervisor, c.hypervisor) << c.limit << "/" << c.speed;
    EXPECT_EQ(calls(), "OpenHandle\nUpdateInfo\nGetCpuLimitMHz\nGetHostProcessorSpeed\nCloseHandle\n");
  }
}

TEST_F(VmwareGuest, GuestLibraryReplacesAnEarlierHypervisor) {
  useFixture(fixture("nophys.txt"), {true, 0x40000001U, "KVMKVMKVM", ""});
  figures("2000", "2500");
  Info i = getInfo();
  EXPECT_EQ(i.hypervisor, "VMware");
  EXPECT_DOUBLE_EQ(i.capacity, 0.8);
}

TEST_F(VmwareGuest, FailingCallLeavesTheCapacityAndClosesTheHandle) {
  struct Case {
    const char *failing;
    const char *seen;
  } cases[] = {
      {"OpenHandle", "OpenHandle\n"},
      {"UpdateInfo", "OpenHandle\nUpdateInfo\nCloseHandle\n"},
      {"GetCpuLimitMHz", "OpenHandle\nUpdateInfo\nGetCpuLimitMHz\nCloseHandle\n"},
      {"GetHostProcessorSpeed", "OpenHandle\nUpdateInfo\nGetCpuLimitMHz\nGetHostProcessorSpeed\nCloseHandle\n"},
  };
  figures("2000", "2500");
  for (const Case &c : cases) {
    setenv("KUV_VMGUEST_FAIL", c.failing, 1);
    Info i = getInfo();
    EXPECT_EQ(i.rc, 1);
    EXPECT_DOUBLE_EQ(i.capacity, 4.0) << c.failing;
    EXPECT_EQ(i.hypervisor, "") << c.failing;
    EXPECT_EQ(calls(), c.seen);
  }
}

}  // namespace
