// Shared by the CPU information tests: a fake CPUID with a chosen hypervisor
// signature, the fixture files, and one GetCPUInfo call with every output.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "krn/cpuinfo/cpuinfo.h"

namespace cputest {

struct FakeCpuid {
  bool hypervisor = false;
  unsigned maxLeaf = 0x40000001U;
  const char *sig1 = "";
  const char *sig2 = "";
};

inline FakeCpuid g_cpuid;

inline void fakeCpuid(unsigned leaf, unsigned regs[4]) {
  memset(regs, 0, 4 * sizeof(unsigned));
  auto sig = [regs](const char *s) {
    char b[12] = {};
    memcpy(b, s, strnlen(s, 12));
    memcpy(&regs[1], b, 4);
    memcpy(&regs[2], b + 4, 4);
    memcpy(&regs[3], b + 8, 4);
  };
  if (leaf == 1) {
    regs[2] = g_cpuid.hypervisor ? 0x80000000U : 0;
  } else if (leaf == 0x40000000U) {
    regs[0] = g_cpuid.maxLeaf;
    sig(g_cpuid.sig1);
  } else if (leaf == 0x40000100U) {
    sig(g_cpuid.sig2);
  }
}

inline std::string fixture(const char *name) {
  const char *src = getenv("KUV_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/krn/cpuinfo/fixtures/" + name;
}

// A bare-metal host with the given processor file.
inline void useFixture(const std::string &path, FakeCpuid cpuid = {}) {
  g_cpuid = cpuid;
  static std::string kept;
  kept = path;
  CpuInfoSetProbes(fakeCpuid, kept.c_str());
}

struct Info {
  int rc = -1, one = 0, cores = -1, available = -1, status = -1, sockets = -1;
  double capacity = -1;
  std::string failure, model, os, hypervisor;
  bool hypervisorNull = false;
  bool modelNull = false;
};

inline Info getInfo() {
  Info i;
  char *failure = nullptr, *model = nullptr, *os = nullptr, *hyper = nullptr;
  i.rc = GetCPUInfo(&i.one, &i.cores, &i.available, &i.capacity, &i.status, &failure, &model, &os, &hyper,
                    &i.sockets);
  i.failure = failure != nullptr ? failure : "(null)";
  i.modelNull = model == nullptr;
  i.model = model != nullptr ? model : "(null)";
  i.os = os != nullptr ? os : "(null)";
  i.hypervisorNull = hyper == nullptr;
  i.hypervisor = hyper != nullptr ? hyper : "";
  free(model);
  free(os);
  free(hyper);
  return i;
}

// Whether the process may run on every processor of the list.
inline bool allowed(std::initializer_list<int> cpus) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  for (int c : cpus) {
    if (!CPU_ISSET(c, &set)) return false;
  }
  return true;
}

}  // namespace cputest
