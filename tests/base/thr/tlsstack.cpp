// In a program that links the shared library, whose thread-local storage
// (with the program's own) sits at the top of every new thread's stack:
// threads with the smallest stack sizes still start and have their stack,
// and the library's own thread-local storage stays small.
#include <link.h>
#include <string.h>

#include <string>

#include "tests/base/thr/thrtest.h"

namespace {

// Thread-local storage of the program itself, as a program may have.
thread_local char program_tls[24 * 1024];

struct TlsSizes {
  bool found = false;   // the library is loaded
  size_t library = 0;   // its TLS segment
};

TlsSizes tls_sizes() {
  TlsSizes t;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        auto *t = static_cast<TlsSizes *>(data);
        if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libkuvqum20jni") == nullptr) return 0;
        t->found = true;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_TLS) t->library += info->dlpi_phdr[i].p_memsz;
        return 0;
      },
      &t);
  return t;
}

// Uses the thread-local storage and most of the smallest stack.
void *busy(void *) {
  memset(program_tls, 1, sizeof program_tls);
  volatile char frame[12 * 1024];
  for (size_t i = 0; i < sizeof frame; i += 64) frame[i] = static_cast<char>(i);
  return reinterpret_cast<void *>(static_cast<intptr_t>(frame[64] + program_tls[100]));
}

using ThrTlsStack = ThrThreadedTest;

TEST_F(ThrTlsStack, SmallStackSizesStartThreads) {
  ASSERT_TRUE(tls_sizes().found) << "the program must link the shared library";
  for (uint64_t size : {uint64_t{4096}, uint64_t{16384}, uint64_t{30000}}) {
    SCOPED_TRACE(size);
    THR_ATTR attr = {0, 0, size};
    THR_ID id = THR_INVALID_ID;
    ASSERT_EQ(ThrCreate2(&attr, busy, nullptr, &id), THR_RC_OK);
    void *value = nullptr;
    ASSERT_EQ(ThrWait(id, &value), THR_RC_OK);
    EXPECT_EQ(value, reinterpret_cast<void *>(65));
  }
}

// Large per-thread buffers belong on the heap (base/thr/thrheap.h).
TEST(ThrTlsSize, TheLibrarysThreadLocalStorageIsSmall) {
  TlsSizes t = tls_sizes();
  ASSERT_TRUE(t.found);
  EXPECT_LE(t.library, 8192u);
}

} // namespace
