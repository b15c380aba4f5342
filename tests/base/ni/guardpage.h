// Text placed so that its terminator is the last byte before a page that
// cannot be read: a parser that reads past the end of its input faults.
#pragma once

#include <stddef.h>

namespace nitest {

class GuardedText {
public:
  GuardedText();
  ~GuardedText();
  GuardedText(const GuardedText &) = delete;
  GuardedText &operator=(const GuardedText &) = delete;

  // Copies text (cut at its first NUL and at the page size) against the
  // guard page and returns the copy.
  const char *Place(const char *text, size_t length);

private:
  char *base_ = nullptr;
  size_t page_ = 0;
};

} // namespace nitest
