// The process mark.
#include "base/thr/thrfork.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

unsigned char thr_wipe_on_fork = 1;

namespace {

// The mark: a number in the upper half, the process id in the lower one.
// Kept in a page the kernel hands every child zeroed, so a copy finds no
// mark however it was made and even with its origin's process id; where no
// such page can be had, the id and the fork handler tell a copy.
struct Place {
  std::atomic<uint64_t> *word;
  bool wiped;
};

std::atomic<uint64_t> g_fallbackWord{0};
// The last number handed out. It is ordinary memory: a copy starts from
// its origin's, so the number it takes is above every mark it inherited.
std::atomic<uint32_t> g_lastNumber{0};

void forgetInChild() { g_fallbackWord.store(0, std::memory_order_relaxed); }

Place makePlace() {
#if defined(MADV_WIPEONFORK) && !defined(KUV_MACOS)
  if (thr_wipe_on_fork) {
    long page = sysconf(_SC_PAGESIZE);
    size_t size = page > 0 ? size_t(page) : 4096;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      if (madvise(p, size, MADV_WIPEONFORK) == 0) return {new (p) std::atomic<uint64_t>(0), true};
      munmap(p, size);
    }
  }
#endif
  pthread_atfork(nullptr, nullptr, forgetInChild);
  return {&g_fallbackWord, false};
}

const Place &place() {
  static const Place p = makePlace();
  return p;
}

} // namespace

uint64_t ThrProcessMark(void) {
  const Place &p = place();
  uint64_t mark = p.word->load(std::memory_order_acquire);
  // A wiped page answers alone: the id would cost a system call each time.
  if (mark != 0 && p.wiped) return mark;
  uint32_t pid = uint32_t(getpid());
  if (mark != 0 && uint32_t(mark) == pid) return mark;
  uint64_t fresh = (uint64_t(g_lastNumber.fetch_add(1, std::memory_order_relaxed) + 1) << 32) | pid;
  // Threads of a new copy may get here together: the first mark stands.
  if (p.word->compare_exchange_strong(mark, fresh, std::memory_order_acq_rel)) return fresh;
  return mark;
}
