// Input placed right before a page without access, so that a read past its
// end faults.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

// Maps two pages and makes the second one inaccessible, so input placed against the boundary
// faults on any read past its last byte.
class GuardedInput {
 public:
  GuardedInput() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    base_ = static_cast<unsigned char *>(p);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) abort();
  }
  ~GuardedInput() { munmap(base_, 2 * page_); }
  GuardedInput(const GuardedInput &) = delete;
  GuardedInput &operator=(const GuardedInput &) = delete;
  const unsigned char *Place(const std::vector<unsigned char> &b) {
    // The bytes end exactly at the protected page; each call overwrites whatever the previous call
    // placed there.
    unsigned char *start = base_ + page_ - b.size();
    memcpy(start, b.data(), b.size());
    return start;
  }

 private:
  size_t page_;
  unsigned char *base_;
};
