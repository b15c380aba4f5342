// Time to turn a return address into its frame text: the stack reader on a
// cold cache (object files read anew), on a warm one (the same few addresses,
// memo hits) and on 8,192 distinct addresses (memo misses), a whole dump, and
// the same addresses through addr2line -f and, where present, libdw.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "krn/kuvutil/dptstackLIN.h"

#ifdef KUV_HAVE_LIBDW
#include <elfutils/libdwfl.h>
#endif

namespace {

// Return addresses of a captured stack that lie in this program.
std::vector<void *> captured;

bool inProgram(void *a) {
  Dl_info info;
  struct link_map *lm = nullptr;
  return dladdr1(a, &info, reinterpret_cast<void **>(&lm), RTLD_DL_LINKMAP) != 0 && lm != nullptr &&
         (lm->l_name == nullptr || lm->l_name[0] == '\0');
}

int capture(int depth);
int (*volatile captureNext)(int) = capture;

int __attribute__((noinline)) capture(int depth) {
  if (depth > 0) {
    return captureNext(depth - 1) + 1;
  }
  void *a[LINSTACK_MAX_FRAMES];
  int n = LINSTACK_MAX_FRAMES;
  LinStackDump(a, &n);
  for (int i = 0; i < n; i++) {
    if (inProgram(a[i])) {
      captured.push_back(a[i]);
    }
  }
  return 0;
}

const std::vector<void *> &samples() {
  if (captured.empty()) {
    capture(20);
  }
  return captured;
}

void resolveAll(benchmark::State &state, bool cold) {
  char buf[2048];
  for (auto _ : state) {
    if (cold) {
      DpStkLock();
      ObjCacheReset();
      DpStkUnlock();
    }
    for (void *a : samples()) {
      LinStackSymbol(a, buf, sizeof(buf));
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples().size()));
}

void BM_FrameFirstResolution(benchmark::State &state) { resolveAll(state, true); }
BENCHMARK(BM_FrameFirstResolution);

void BM_FrameCachedResolution(benchmark::State &state) { resolveAll(state, false); }
BENCHMARK(BM_FrameCachedResolution);

// 8,192 distinct addresses spread over this program's code: more than the
// memo keeps per object, so every lookup resolves anew in an open object.
constexpr int kDistinct = 8192;

const std::vector<void *> &distinct() {
  static const std::vector<void *> addrs = [] {
    std::vector<void *> v;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
          if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
          for (int i = 0; i < info->dlpi_phnum; i++) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
            auto *out = static_cast<std::vector<void *> *>(data);
            for (int k = 0; k < kDistinct; k++) {
              out->push_back(reinterpret_cast<void *>(info->dlpi_addr + ph.p_vaddr + 1 +
                                                      (ph.p_memsz - 2) * uint64_t(k) / kDistinct));
            }
            return 1;
          }
          return 0;
        },
        &v);
    return v;
  }();
  return addrs;
}

void BM_FrameDistinctResolution(benchmark::State &state) {
  char buf[2048];
  for (auto _ : state) {
    for (void *a : distinct()) {
      LinStackSymbol(a, buf, sizeof(buf));
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * distinct().size()));
}
BENCHMARK(BM_FrameDistinctResolution)->Unit(benchmark::kMillisecond);

void BM_WholeDump(benchmark::State &state) {
  FILE *devnull = fopen("/dev/null", "w");
  for (auto _ : state) {
    LinStack(devnull);
  }
  fclose(devnull);
}
BENCHMARK(BM_WholeDump);

uint64_t loadBias() {
  Dl_info info;
  struct link_map *lm = nullptr;
  dladdr1(reinterpret_cast<void *>(&capture), &info, reinterpret_cast<void **>(&lm), RTLD_DL_LINKMAP);
  return lm != nullptr ? lm->l_addr : 0;
}

// One addr2line process for all samples: start-up included, as a caller pays it.
void BM_Addr2lineFunctions(benchmark::State &state) {
  std::ostringstream cmd;
  cmd << "addr2line -f -e /proc/" << getpid() << "/exe";
  for (void *a : samples()) {
    cmd << " 0x" << std::hex << reinterpret_cast<uint64_t>(a) - loadBias() - 1;
  }
  for (auto _ : state) {
    FILE *p = popen(cmd.str().c_str(), "r");
    char buf[4096];
    while (fread(buf, 1, sizeof(buf), p) > 0) {
    }
    pclose(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples().size()));
}
BENCHMARK(BM_Addr2lineFunctions)->Unit(benchmark::kMillisecond);

#ifdef KUV_HAVE_LIBDW
const Dwfl_Callbacks kProcCallbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};

Dwfl *openDwfl() {
  Dwfl *d = dwfl_begin(&kProcCallbacks);
  dwfl_linux_proc_report(d, getpid());
  dwfl_report_end(d, nullptr, nullptr);
  return d;
}

void lookUpWithLibdw(Dwfl *d, const std::vector<void *> &addrs) {
  for (void *a : addrs) {
    Dwarf_Addr pc = reinterpret_cast<Dwarf_Addr>(a) - 1;
    Dwfl_Module *m = dwfl_addrmodule(d, pc);
    const char *fn = m != nullptr ? dwfl_module_addrname(m, pc) : nullptr;
    Dwfl_Line *l = m != nullptr ? dwfl_module_getsrc(m, pc) : nullptr;
    int line = 0;
    const char *file = l != nullptr ? dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr) : nullptr;
    benchmark::DoNotOptimize(fn);
    benchmark::DoNotOptimize(file);
  }
}

void BM_LibdwFirstResolution(benchmark::State &state) {
  for (auto _ : state) {
    Dwfl *d = openDwfl();
    lookUpWithLibdw(d, samples());
    dwfl_end(d);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples().size()));
}
BENCHMARK(BM_LibdwFirstResolution);

void BM_LibdwCachedResolution(benchmark::State &state) {
  Dwfl *d = openDwfl();
  lookUpWithLibdw(d, samples());
  for (auto _ : state) {
    lookUpWithLibdw(d, samples());
  }
  dwfl_end(d);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples().size()));
}
BENCHMARK(BM_LibdwCachedResolution);

// The same 8,192 addresses with the modules reported once: libdw keeps what
// it read, so only the first pass reads the tables.
void BM_LibdwDistinctResolution(benchmark::State &state) {
  Dwfl *d = openDwfl();
  lookUpWithLibdw(d, distinct());
  for (auto _ : state) {
    lookUpWithLibdw(d, distinct());
  }
  dwfl_end(d);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * distinct().size()));
}
BENCHMARK(BM_LibdwDistinctResolution)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
