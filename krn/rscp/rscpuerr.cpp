// Error hook of the Unicode converters.
#include "krn/rscp/rscpuerr.h"

rscpErrorHook_t rscpHook_rscpe__error = rscph_rscpe__error;

int rscph_rscpe__error(int rc, char, int, const char *, int, int, const char *, const char *,
                       const char *, int, const char *, int) {
  return rc;
}

// The hook is set once by the code page layer while other threads may already
// convert; atomic access keeps a reader from seeing a torn pointer.
rscpErrorHook_t rscpSetHook_rscpe__error(rscpErrorHook_t fn) {
  if (fn == nullptr) fn = rscph_rscpe__error;
  __atomic_store_n(&rscpHook_rscpe__error, fn, __ATOMIC_RELEASE);
  return fn;
}

int rscpuerr__report(int rc, const char *what, int location, int line, const char *text) {
  rscpErrorHook_t hook = __atomic_load_n(&rscpHook_rscpe__error, __ATOMIC_ACQUIRE);
  return hook(rc, 'O', -1, what, location, line, text, nullptr, nullptr, 0, nullptr, 0);
}
