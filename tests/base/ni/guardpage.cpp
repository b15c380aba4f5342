/*
 * Maps two pages, makes the second unreadable, and copies text so that its NUL lands on the last
 * readable byte, so any read past the terminator faults. The destructor unmaps both pages.
 */
#include "tests/base/ni/guardpage.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace nitest {

GuardedText::GuardedText() {
  page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    abort();
  base_ = static_cast<char *>(p);
  if (mprotect(base_ + page_, page_, PROT_NONE) != 0)
    abort();
}

GuardedText::~GuardedText() { munmap(base_, 2 * page_); }

const char *GuardedText::Place(const char *text, size_t length) {
  const void *nul = memchr(text, '\0', length);
  if (nul != nullptr)
    length = static_cast<size_t>(static_cast<const char *>(nul) - text);
  if (length > page_ - 1)
    length = page_ - 1;
  // With a 4096-byte page and length 5, start is base+4090, the text fills 4090 to 4094 and the
  // NUL sits at 4095.
  char *start = base_ + page_ - 1 - length;
  memcpy(start, text, length);
  start[length] = '\0';
  return start;
}

} // namespace nitest
