// Network text copies and the assertion.
#include "krn/kuvutil/utilxx.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptstack.h"
#include "krn/rscp/rscpsc6.h"

namespace {

using Converter = int (*)(char *dst, int size, int *outLen, const char *src, int length);

// Length of the text to convert: up to the NUL or, with the blank flag, the
// first blank when a flag is set; else the whole source.
int textLength(const char *src, int len, int nul, int blank) {
  if (!nul && !blank) {
    return len;
  }
  int n = 0;
  while (n < len && src[n] != '\0' && !(blank && src[n] == ' ')) {
    n++;
  }
  return n;
}

// Steps shared by both directions: converts into room for size bytes (one
// kept for the NUL with the NUL flag). The code, the bytes written in *out.
int convert(Converter conv, char *dst, int size, const char *src, int len, int nul, int blank, int *out) {
  int n = textLength(src, len, nul, blank);
  *out = 0;
  return conv(dst, nul ? size - 1 : size, out, src, n);
}

// A ring of heap buffers per thread and per function, so that no two threads
// ever share an entry. Plain data: it stays usable while the thread's exit
// handlers run; the reaper frees the buffers when the thread ends.
struct ConvSlot {
  char *buf;
  int cap;
};
struct ConvRing {
  ConvSlot slot[UTIL_CONV_RING];
  int index;  // of the entry handed out last; -1 before the first use
  bool used;
};
constinit thread_local ConvRing toNetRing = {};
constinit thread_local ConvRing toUcRing = {};

struct RingReaper {
  bool armed = false;
  ~RingReaper() {
    for (ConvRing *r : {&toNetRing, &toUcRing}) {
      for (ConvSlot &s : r->slot) {
        free(s.buf);
        s.buf = nullptr;
        s.cap = 0;
      }
    }
  }
};
thread_local RingReaper ringReaper;

// The next entry of the ring with room for need bytes; null when memory ran out.
ConvSlot *nextSlot(ConvRing &r, int need) {
  if (!r.used) {
    r = ConvRing{};
    r.index = -1;
    r.used = true;
    ringReaper.armed = true;
  }
  r.index = (r.index + 1) % UTIL_CONV_RING;
  ConvSlot &s = r.slot[r.index];
  if (s.cap < need || s.cap - need > 1000) {
    void *p = realloc(s.buf, static_cast<size_t>(need));
    if (p == nullptr) {
      free(s.buf);
      s.buf = nullptr;
      s.cap = 0;
      return nullptr;
    }
    s.buf = static_cast<char *>(p);
    s.cap = need;
  }
  return &s;
}

char emptyText[1] = "";

using Copy = int (*)(char *dst, int *outlen, int size, const char *src, int len, int nul, int blank);

// Converts into the next entry of the ring: the text, terminated, or "".
// Without a flag the field is exactly the source's length, so that the text
// ends inside the entry instead of being padded up to its capacity.
char *convertInRing(ConvRing &ring, Copy copy, const char *src, int len, int nul, int blank) {
  if (len < 0) {
    len = 0;
  }
  ConvSlot *s = nextSlot(ring, len + 1);
  if (s == nullptr) {
    return emptyText;
  }
  int out = 0;
  int rc = copy(s->buf, &out, nul || blank ? s->cap : len, src, len, nul, blank);
  if (rc != 0 && rc != RSCPUC_TOOLONG) {
    return emptyText;
  }
  if (!nul) {
    s->buf[out] = '\0';  // with the flag the copy terminated the text itself
  }
  return s->buf;
}

}  // namespace

int UtilCpyUcToNet(char *dst, int *outlen, int size, const KUV_UC *src, int len, int nul, int blank) {
  int out;
  int rc = convert(UcnToUtf8nFastOverlap_2, dst, size, src, len, nul, blank, &out);
  if (rc != 0 && rc != RSCPUC_TOOLONG) {
    return rc;
  }
  if (nul && size > 0) {
    dst[out++] = '\0';
  } else if (!nul && !blank && out < size) {
    memset(dst + out, ' ', static_cast<size_t>(size - out));
    out = size;
  }
  if (outlen != nullptr) {
    *outlen = out;
  }
  return rc;
}

int UtilCpyNetToUc(KUV_UC *dst, int *outlen, int size, const char *src, int len, int nul, int blank) {
  int out;
  int rc = convert(Utf8nToUcnFastOverlap_2, dst, size, src, len, nul, blank, &out);
  if (rc != 0 && rc != RSCPUC_TOOLONG) {
    return rc;
  }
  if (nul && size > 0) {
    dst[out] = '\0';
  } else if (out > 0 && dst[out - 1] == '\0') {
    out--;
  }
  if (outlen != nullptr) {
    *outlen = out;
  }
  return rc;
}

char *UtilConvUcToNet(const KUV_UC *src, int len, int nul, int blank) {
  return convertInRing(toNetRing, UtilCpyUcToNet, src, len, nul, blank);
}

KUV_UC *UtilConvNetToUc(const char *src, int len, int nul, int blank) {
  return convertInRing(toUcRing, UtilCpyNetToUc, src, len, nul, blank);
}

void kuvAssert(const char *expression, const char *file, int line) {
  const char *x = expression != nullptr ? expression : "";
  const char *f = file != nullptr ? file : "";
  fprintf(stderr, "KUV Assertion failed: %s, file %s:%d\n", x, f, line);
  fflush(stderr);
  if (ct_level >= 1) {
    DpLock();
    EntLev = 1;
    CTrcSaveLocation(f, line);
    DpTrcErr(tf, "KUV Assertion failed: %s, file %s:%d\n", x, f, line);
    DpTrc(tf, "\nCall Stack\n");
    EntLev = 2;
    DpUnlock();
  }
  CTrcStack(tf);
  abort();
}
