// Formatting of trace text: vsnprintf, with the directives of ordinary trace
// lines composed by hand. After every line's write system call the printf
// machinery runs out of cold caches; the hand-written path is small.

#include "base/dptrc/dptrcln.h"

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

namespace {

// Output bounded by the room of a vsnprintf call: false once a piece would
// not fit whole (vsnprintf then does the cut).
struct FmtOut {
  char *at;
  char *end; // last byte, kept for the terminator

  bool put(const char *s, size_t n) {
    if (n > size_t(end - at))
      return false;
    DpTrcICopy(at, s, n);
    at += n;
    return true;
  }
  // The text padded with blanks (zeros after the sign when `zero`) to width.
  bool padded(const char *sign, size_t signLen, const char *s, size_t n, size_t width, bool left, bool zero) {
    size_t len = signLen + n;
    size_t pad = width > len ? width - len : 0;
    if (len + pad > size_t(end - at))
      return false;
    char *p = at;
    if (pad > 0 && !left && !zero) {
      memset(p, ' ', pad);
      p += pad;
    }
    if (signLen > 0) {
      DpTrcICopy(p, sign, signLen);
      p += signLen;
    }
    if (pad > 0 && !left && zero) {
      memset(p, '0', pad);
      p += pad;
    }
    DpTrcICopy(p, s, n);
    p += n;
    if (pad > 0 && left) {
      memset(p, ' ', pad);
      p += pad;
    }
    at = p;
    return true;
  }
};

// Digits of v at the end of a buffer; their start.
char *fmt_decimal(unsigned long long v, char *bufEnd) {
  char *p = bufEnd;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return p;
}

char *fmt_hex(unsigned long long v, bool upper, char *bufEnd) {
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char *p = bufEnd;
  do {
    *--p = set[v & 15];
    v >>= 4;
  } while (v != 0);
  return p;
}

// The formatted length, or -1 for a format the shortcut leaves to vsnprintf
// or a text that does not fit.
int quick_format(char *buf, int room, const char *f, va_list ap) {
  FmtOut out{buf, buf + room - 1};
  for (;;) {
    const char *pct = strchrnul(f, '%');
    if (!out.put(f, size_t(pct - f)))
      return -1;
    if (*pct == '\0')
      break;
    f = pct + 1;
    if (*f == '%') {
      if (!out.put("%", 1))
        return -1;
      f++;
      continue;
    }
    bool left = false, zero = false;
    for (;; f++) {
      if (*f == '-')
        left = true;
      else if (*f == '0')
        zero = true;
      else
        break;
    }
    size_t width = 0;
    if (*f == '*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        if (w == INT_MIN)
          return -1;
        left = true;
        w = -w;
      }
      width = size_t(w);
      f++;
    } else {
      for (; *f >= '0' && *f <= '9'; f++) {
        width = width * 10 + size_t(*f - '0');
        if (width > 1u << 20)
          return -1;
      }
      if (*f == '$')
        return -1; // positional arguments
    }
    long prec = -1;
    if (*f == '.') {
      f++;
      prec = 0;
      if (*f == '*') {
        int p = va_arg(ap, int);
        prec = p < 0 ? -1 : p;
        f++;
      } else {
        for (; *f >= '0' && *f <= '9'; f++) {
          prec = prec * 10 + (*f - '0');
          if (prec > 1L << 20)
            return -1;
        }
      }
    }
    int size = 0; // 0 int, 1 long, 2 long long, 3 size_t
    if (*f == 'l') {
      size = f[1] == 'l' ? 2 : 1;
      f += size;
    } else if (*f == 'z') {
      size = 3;
      f++;
    }
    char conv = *f++;
    char digits[24];
    char *dEnd = digits + sizeof digits;
    switch (conv) {
    case 'd':
    case 'i': {
      if (prec >= 0)
        return -1;
      long long v = size == 0 ? va_arg(ap, int)
                    : size == 1 ? va_arg(ap, long)
                    : size == 2 ? va_arg(ap, long long)
                                : va_arg(ap, ssize_t);
      unsigned long long m = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
      char *d = fmt_decimal(m, dEnd);
      if (!out.padded("-", v < 0 ? 1 : 0, d, size_t(dEnd - d), width, left, zero))
        return -1;
      break;
    }
    case 'u':
    case 'x':
    case 'X': {
      if (prec >= 0)
        return -1;
      unsigned long long v = size == 0 ? va_arg(ap, unsigned)
                             : size == 1 ? va_arg(ap, unsigned long)
                             : size == 2 ? va_arg(ap, unsigned long long)
                                         : va_arg(ap, size_t);
      char *d = conv == 'u' ? fmt_decimal(v, dEnd) : fmt_hex(v, conv == 'X', dEnd);
      if (!out.padded("", 0, d, size_t(dEnd - d), width, left, zero))
        return -1;
      break;
    }
    case 'c': {
      if (size != 0 || prec >= 0 || zero)
        return -1;
      char c = (char)va_arg(ap, int);
      if (!out.padded("", 0, &c, 1, width, left, false))
        return -1;
      break;
    }
    case 's': {
      if (size != 0 || zero)
        return -1;
      const char *s = va_arg(ap, const char *);
      if (s == nullptr)
        return -1; // "(null)" or nothing, as the precision has it
      size_t n = prec >= 0 ? strnlen(s, size_t(prec)) : strlen(s);
      if (!out.padded("", 0, s, n, width, left, false))
        return -1;
      break;
    }
    case 'p': {
      if (size != 0 || prec >= 0 || zero)
        return -1;
      const void *p = va_arg(ap, const void *);
      if (p == nullptr)
        return -1; // "(nil)"
      char *d = fmt_hex((uintptr_t)p, false, dEnd);
      if (!out.padded("0x", 2, d, size_t(dEnd - d), width, left, false))
        return -1;
      break;
    }
    default:
      return -1;
    }
  }
  *out.at = '\0';
  return int(out.at - buf);
}

} // namespace

KUV_BEGIN_C

int DpTrcIFormat(char *buf, int room, const char *fmt, va_list ap) {
  if (room > 0) {
    va_list cp;
    va_copy(cp, ap);
    int n = quick_format(buf, room, fmt, cp);
    va_end(cp);
    if (n >= 0)
      return n;
  }
  return vsnprintf(buf, size_t(room > 0 ? room : 0), fmt, ap);
}

KUV_END_C
