// One UTF-16 text argument converted into a fixed UTF-8 buffer, for the
// wrappers of system calls.
#pragma once

#include <stddef.h>

#include "i18n/kuvu16/u16_conv.h"
#include "i18n/kuvu16/u16_sys.h"

namespace u16arg {

// One text argument in its buffer: null stays null; false when it does not
// fit whole (reported, errno ENAMETOOLONG).
template <size_t N>
struct Arg {
  char buf[N];
  const char *text = nullptr;
  bool take(const KUV_UTF16 *s, const char *function, const char *array, const char *length) {
    if (s == nullptr) return true;
    if (nlsui_U2sToUtf8s_whole(buf, s, N, __FILE__, __LINE__, function, array, length) != 0) return false;
    text = buf;
    return true;
  }
};

using Path = Arg<MAX_PATH_LN>;

} // namespace u16arg
