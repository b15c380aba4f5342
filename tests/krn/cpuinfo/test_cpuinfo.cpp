// CPU information from fixture processor files and a fake CPUID (the guest
// library is not reachable here), the line splitter, the real host, and
// binding the process to processors (in children).

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/krn/cpuinfo/cpuinfo_fixture.h"
#include "tests/support/child.h"
#include "tests/support/exports.h"

using namespace cputest;
using testing::StartsWith;

namespace {

TEST(CpuInfoCount, FixtureFilesGiveSocketsCoresAndModel) {
  struct Case {
    const char *file;
    int sockets, cores;
    const char *model;
  } cases[] = {
      {"ht.txt", 1, 1, "Test CPU @ 2.50GHz"},  // two hyper-threads are one core
      {"nophys.txt", 4, 4, "Plain CPU"},        // no physical id: a socket each
      {"twosockets.txt", 2, 4, "Big CPU"},
  };
  // The fixtures expect available to equal cores, which holds only when every processor they list
  // is in this process's affinity mask.
  if (!allowed({0, 1, 2, 3, 4, 5, 6, 7}))
    GTEST_SKIP() << "the test needs processors 0 to 7 in its affinity mask";
  for (const Case &c : cases) {
    useFixture(fixture(c.file));
    Info i = getInfo();
    EXPECT_EQ(i.rc, 1) << c.file;
    EXPECT_EQ(i.one, 1);
    EXPECT_EQ(i.status, 1);
    EXPECT_EQ(i.sockets, c.sockets) << c.file;
    EXPECT_EQ(i.cores, c.cores) << c.file;
    EXPECT_EQ(i.available, c.cores) << c.file;
    EXPECT_DOUBLE_EQ(i.capacity, c.cores) << c.file;
    EXPECT_EQ(i.model, c.model);
    EXPECT_EQ(i.failure, "");
    // On bare metal the hypervisor is an empty string, not null.
    EXPECT_EQ(i.hypervisor, "");
    EXPECT_FALSE(i.hypervisorNull);
  }
}

// A file with no processor lines still counts one socket and one core, and the model falls back to
// "x86_64".
TEST(CpuInfoCount, FileWithoutProcessorsCountsOneOfEach) {
  useFixture("/dev/null");
  Info i = getInfo();
  EXPECT_EQ(i.rc, 1);
  EXPECT_EQ(i.sockets, 1);
  EXPECT_EQ(i.cores, 1);
  EXPECT_EQ(i.model, "x86_64");
}

// Each case runs in a child so that narrowing its affinity leaves the test process alone; the
// child prints its figures and the parent compares the text.
TEST(CpuInfoCount, AffinityLimitsTheCoresAvailable) {
  if (!allowed({0, 1, 4}))
    GTEST_SKIP() << "the test needs processors 0, 1 and 4 in its affinity mask";
  struct Case {
    cpu_set_t set;
    int available;
  };
  auto set = [](std::initializer_list<int> cpus) {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int c : cpus) CPU_SET(c, &s);
    return s;
  };
  // Processors 0 and 4 are threads of one core in the fixture; 1 is another core.
  Case cases[] = {{set({0, 4}), 1}, {set({0, 1}), 2}, {set({1}), 1}, {set({0, 1, 4}), 2}};
  for (const Case &c : cases) {
    auto r = kuvtest::RunInChild([&c] {
      // A refused mask shows up as exit code 3 rather than as wrong figures.
      if (sched_setaffinity(0, sizeof c.set, &c.set) != 0) return 3;
      useFixture(fixture("twosockets.txt"));
      Info i = getInfo();
      printf("cores=%d available=%d capacity=%.2f\n", i.cores, i.available, i.capacity);
      return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    char want[64];
    // Capacity is expected to equal available and is printed with two decimals, e.g.
    // "capacity=2.00".
    snprintf(want, sizeof want, "cores=4 available=%d capacity=%d.00\n", c.available, c.available);
    EXPECT_EQ(r.output, want);
  }
}

// A name is reported only when the hypervisor bit is set and the highest leaf lies between
// 0x40000000 and 0x4000FFFF; a second Microsoft signature of KVM or Xen wins over HyperV, and an
// unrecognised signature reads "Unknown".
TEST(CpuInfoHypervisor, SignaturesFromCpuid) {
  struct Case {
    FakeCpuid cpuid;
    const char *name;  // null: none
  } cases[] = {
      {{false, 0x40000001U, "KVMKVMKVM", ""}, nullptr},  // hypervisor bit clear
      {{true, 0x3FFFFFFFU, "KVMKVMKVM", ""}, nullptr},   // leaf range out of reach
      {{true, 0x40010000U, "KVMKVMKVM", ""}, nullptr},
      {{true, 0x4000FFFFU, "KVMKVMKVM", ""}, "KVM"},
      {{true, 0x40000001U, "XenVMMXenVMM", ""}, "Xen"},
      {{true, 0x40000001U, "VMWareVMWare", ""}, "VMware"},
      {{true, 0x40000001U, "Microsoft Hv", "KVMKVMKVM"}, "KVM"},
      {{true, 0x40000001U, "Microsoft Hv", "XenVMMXenVMM"}, "Xen"},
      {{true, 0x40000001U, "Microsoft Hv", "Other"}, "HyperV"},
      {{true, 0x40000001U, "TCGTCGTCGTCG", ""}, "Unknown"},
  };
  for (const Case &c : cases) {
    useFixture(fixture("ht.txt"), c.cpuid);
    const char *got = GetVirtInfoFromCPUID();
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr) << c.cpuid.sig1;
    } else {
      EXPECT_STREQ(got, c.name) << c.cpuid.sig1 << "/" << c.cpuid.sig2;
    }
  }
}

// Under Xen the counts come from the number of online processors and sockets is 0; the path does
// not exist, so a success here shows the file is never read.
TEST(CpuInfoHypervisor, XenTakesTheOnlineCountAndOthersAreNamed) {
  int online = (int)sysconf(_SC_NPROCESSORS_ONLN);
  // Xen: no file is read at all.
  useFixture("/nonexistent/cpuinfo", {true, 0x40000001U, "XenVMMXenVMM", ""});
  Info xen = getInfo();
  EXPECT_EQ(xen.rc, 1);
  EXPECT_EQ(xen.cores, online);
  EXPECT_EQ(xen.available, online);
  EXPECT_DOUBLE_EQ(xen.capacity, online);
  EXPECT_EQ(xen.sockets, 0);
  EXPECT_EQ(xen.status, 1);
  EXPECT_EQ(xen.hypervisor, "Xen");
  struct Case {
    FakeCpuid cpuid;
    const char *shown;
  } cases[] = {
      {{true, 0x40000001U, "KVMKVMKVM", ""}, "KVM"},
      {{true, 0x40000001U, "Microsoft Hv", ""}, "HyperV"},
      {{true, 0x40000001U, "VMWareVMWare", ""}, ""},  // only the guest library says VMware
      {{true, 0x40000001U, "TCGTCGTCGTCG", ""}, ""},
  };
  // Here only KVM and HyperV are reported; the VMware and unrecognised signatures leave the
  // hypervisor empty, although GetVirtInfoFromCPUID names both.
  for (const Case &c : cases) {
    useFixture(fixture("nophys.txt"), c.cpuid);
    Info i = getInfo();
    EXPECT_EQ(i.rc, 1);
    EXPECT_EQ(i.cores, 4);
    EXPECT_EQ(i.hypervisor, c.shown) << c.cpuid.sig1;
  }
}

// With no file, rc and status are 0 and every count is 0, yet the model and OS text are still
// filled in and the hypervisor stays null despite the KVM signature.
TEST(CpuInfoFailure, UnreadableFileLeavesFiguresEmpty) {
  useFixture("/nonexistent/cpuinfo", {true, 0x40000001U, "KVMKVMKVM", ""});
  Info i = getInfo();
  EXPECT_EQ(i.rc, 0);
  EXPECT_EQ(i.one, 1);
  EXPECT_EQ(i.status, 0);
  EXPECT_EQ(i.cores, 0);
  EXPECT_EQ(i.available, 0);
  EXPECT_EQ(i.capacity, 0);
  EXPECT_EQ(i.sockets, 0);
  EXPECT_EQ(i.failure, "fopen /proc/cpuinfo failed");
  EXPECT_EQ(i.model, "x86_64");
  EXPECT_NE(i.os, "(null)");
  EXPECT_TRUE(i.hypervisorNull);
}

TEST(CpuInfoOutputs, NullPointersFreeTheStrings) {
  // Under LeakSanitizer a string kept for a null pointer is a leak report.
  useFixture(fixture("twosockets.txt"), {true, 0x40000001U, "KVMKVMKVM", ""});
  // With every output null the call still succeeds; asking for sockets alone then gives 2 from the
  // fixture.
  EXPECT_EQ(GetCPUInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  int sockets = 0;
  EXPECT_EQ(GetCPUInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &sockets), 1);
  EXPECT_EQ(sockets, 2);
}

TEST(CpuInfoHost, RealHostIsDescribed) {
  // Null probes put the real CPUID and processor file back in use; sockets may be 0, as under Xen.
  CpuInfoSetProbes(nullptr, nullptr);
  Info i = getInfo();
  EXPECT_EQ(i.rc, 1);
  EXPECT_GE(i.cores, 1);
  EXPECT_GE(i.sockets, 0);
  EXPECT_GE(i.available, 1);
  EXPECT_LE(i.available, i.cores);
  EXPECT_GT(i.capacity, 0);
  EXPECT_FALSE(i.model.empty());
  EXPECT_THAT(i.os, StartsWith("Linux "));
}

// The split is at the first colon; blanks and tabs around the key and value are trimmed, including
// a final "\r\n", and a line with no colon returns 0.
TEST(CpuInfoParse, LinesSplitIntoKeyAndValue) {
  struct Case {
    const char *line;
    int rc;
    const char *key, *value;
  } cases[] = {
      {"processor\t: 7\n", 1, "processor", "7"},
      {"model name\t: Big CPU @ 2GHz  \r\n", 1, "model name", "Big CPU @ 2GHz"},
      {"core id \t \t:\t 3", 1, "core id", "3"},
      {"flags\t\t:\n", 1, "flags", ""},
      {"power management:", 1, "power management", ""},
      {"a: b: c", 1, "a", "b: c"},
      {"no colon here\n", 0, nullptr, nullptr},
      {"\n", 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    std::string line = c.line;
    char *key = nullptr, *value = nullptr;
    // The line is copied first because the key and value point into the buffer it is given.
    EXPECT_EQ(parseprocfs(line.data(), &key, &value), c.rc) << c.line;
    if (c.rc == 1) {
      EXPECT_STREQ(key, c.key);
      EXPECT_STREQ(value, c.value);
    }
  }
}

// Numbers are read from blank-separated words; words that are not numbers and processors at or
// above 4096 are skipped, "2x" counts as 2, and rc is 1 only when some processor is left to bind.
TEST(CpuInfoAffinity, ListBindsTheProcess) {
  if (!allowed({0, 1, 3}))
    GTEST_SKIP() << "the test needs processors 0, 1 and 3 in its affinity mask";
  struct Case {
    const char *list;
    int rc;
    const char *after;  // processors set afterwards, "unchanged" when the call changed nothing
  } cases[] = {
      {"0 x 3", 1, "0,3"},  {"cpu", 0, "unchanged"}, {"", 0, "unchanged"},    {"4096", 0, "unchanged"},
      {"5000 1", 1, "1"},   {"  1   3 ", 1, "1,3"},  {"99999999999999999999 0", 1, "0"},
      {"-1 2x", 1, "2"},
  };
  for (const Case &c : cases) {
    // Each case runs in a child, because a successful call narrows that process's affinity.
    auto r = kuvtest::RunInChild([&c] {
      cpu_set_t before, after;
      sched_getaffinity(0, sizeof before, &before);
      printf("rc=%d ", SetCPUAffinity(c.list));
      sched_getaffinity(0, sizeof after, &after);
      if (CPU_EQUAL(&before, &after)) {
        printf("unchanged");
      } else {
        const char *sep = "";
        for (int i = 0; i < CPU_SETSIZE; ++i) {
          if (CPU_ISSET(i, &after)) {
            printf("%s%d", sep, i);
            sep = ",";
          }
        }
      }
      return 0;
    });
    EXPECT_EQ(r.output, "rc=" + std::to_string(c.rc) + " " + c.after) << "list \"" << c.list << "\"";
  }
  EXPECT_EQ(SetCPUAffinity(nullptr), 0);
}

// GetCPUInfo and SetCPUAffinity must be the exported symbols; the second list holds the helpers
// these tests call directly.
TEST(CpuInfoExports, OnlyTheTwoCallsLeaveTheLibrary) {
  kuvtest::ExpectExports({"GetCPUInfo", "SetCPUAffinity"},
                         {"GetCPUInfoInternal", "GetVirtInfoFromCPUID", "parseprocfs", "thread_cmp",
                          "CpuInfoSetProbes"});
}

}  // namespace
