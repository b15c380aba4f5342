// The pieces the UTF-16 lookup wrappers share: keys into UTF-8 buffers, answer
// texts and alias lists into the wrappers' UTF-16 records.
#pragma once

#include <string.h>

#include "i18n/kuvu16/u16_conv.h"
#include "i18n/kuvu16/u16_net.h"
#include "i18n/kuvu16/u16_trc.h"

namespace u16netrec {

// An answer text into its buffer: null stays null; false when it cannot be
// converted or fills the buffer (reported).
inline bool answer(KUV_UTF16 **field, KUV_UTF16 *buf, size_t units, const char *text, const char *function,
                   const char *array, const char *length) {
  if (text == nullptr) {
    *field = nullptr;
    return true;
  }
  size_t r = nlsui_Utf8sToU2s_checked(buf, text, units, __FILE__, __LINE__, function, array, length);
  if (r == static_cast<size_t>(-1) || r == units) return false;
  *field = buf;
  return true;
}

// Entry i of a pointer list. Lookups may hand out lists at addresses that
// are not pointer-aligned, so the entry is copied, not loaded.
inline char *entry(char *const *list, int i) {
  char *p;
  memcpy(&p, list + i, sizeof p);
  return p;
}

// A key into its buffer, whole or not at all.
inline bool key(char *buf, size_t size, const KUV_UTF16 *text, const char *function, const char *array,
                const char *length) {
  return nlsui_U2sToUtf8s_whole(buf, text, size, __FILE__, __LINE__, function, array, length) == 0;
}

// Up to 63 aliases, each into its own buffer of N units, and a null pointer;
// false (reported) for a 64th or one that cannot be converted.
template <size_t N>
bool aliases(KUV_UTF16 **dst, KUV_UTF16 (*bufs)[N], char *const *src, const char *function, const char *each,
             const char *length, const char *array) {
  int i = 0;
  for (; src != nullptr && entry(src, i) != nullptr; ++i) {
    if (i == MAX_ALIASES - 1) {
      u16_array_short("MAX_ALIASES", function, array, __FILE__, __LINE__);
      return false;
    }
    if (!answer(&dst[i], bufs[i], N, entry(src, i), function, each, length)) return false;
  }
  dst[i] = nullptr;
  return true;
}

} // namespace u16netrec
