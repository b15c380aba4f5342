// UTF-16 formatted output: one FormattedOutput record per call, one
// OutputConversion record per directive, written to an OutputStream.
#include "i18n/kuvu16/u16_printf.h"

#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "i18n/kuvu16/u16_fmtdir.h"
#include "i18n/kuvu16/u16_put.h"
#include "i18n/kuvu16/u16_trc.h"

using namespace u16fmt;

namespace {

// Digit tables indexed by value % base; base is at most 16 here.
const char kLower[] = "0123456789abcdef";
const char kUpper[] = "0123456789ABCDEF";
// kNull stands in for a null %s argument; kNil is the whole text of a null %p, 5 units.
const KUV_UTF16 kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
const KUV_UTF16 kNil[] = {'(', 'n', 'i', 'l', ')', 0};

// Conversion text of up to 1025 units goes in OutputConversionSpec::internal; longer text gets a
// heap block that the spec's Xtor frees.
constexpr size_t kInternalUnits = 1025;
// Size of the first snprintf attempt for a floating value; longer text is formatted a second time
// into a block of the exact size.
constexpr size_t kFloatBytes = 336;

// ---- OutputStream ---------------------------------------------------------

struct OutputStream {
  // A non-null stream means file output and buf is unused; otherwise units go to buf, which may be
  // null (units are only counted). written counts units produced and, for a bounded buffer, never
  // exceeds capacity.
  FILE *stream;
  KUV_UTF16 *buf;
  size_t written;
  size_t capacity;
};

void OutputStreamCtor(OutputStream *s, FILE *stream, KUV_UTF16 *buf, size_t capacity) {
  s->stream = stream;
  s->buf = buf;
  s->written = 0;
  s->capacity = capacity;
}

void OutputStreamXtor(OutputStream *) {}

bool OutputStream_isFileOutputStream(const OutputStream *s) { return s->stream != nullptr; }

bool OutputStream_isBounded(const OutputStream *s) {
  return !OutputStream_isFileOutputStream(s) && s->capacity != U16_UNBOUNDED;
}

// 0 rather than a wrapped value once written has reached capacity.
size_t OutputStream_room(const OutputStream *s) {
  return s->written < s->capacity ? s->capacity - s->written : 0;
}

bool OutputStream_isFull(const OutputStream *s) { return OutputStream_isBounded(s) && OutputStream_room(s) == 0; }

// A run: 0, or -1 when a stream did not take it whole. A bounded buffer
// takes what fits; the caller sees the cut in the count.
int OutputStream_writeString(OutputStream *s, const KUV_UTF16 *units, size_t n) {
  // An empty run returns before any write, so it never touches the stream.
  if (n == 0) return 0;
  if (OutputStream_isFileOutputStream(s)) {
    // Units a short write did take are still counted in written.
    size_t k = u16_fwriteU16(units, 1, n, s->stream, nullptr);
    s->written += k;
    return k == n ? 0 : -1;
  }
  // Example: capacity 10, written 8, run of 5: two units are copied and written becomes 10;
  // FormattedOutput_output sees 2 < 5 and stops.
  if (OutputStream_isBounded(s)) n = n < OutputStream_room(s) ? n : OutputStream_room(s);
  if (n != 0 && s->buf != nullptr) memcpy(s->buf + s->written, units, n * sizeof(KUV_UTF16));
  s->written += n;
  return 0;
}

// One unit that must be written whole (a %c value or a prefix character).
// The unit goes out under the stream's lock, so that another thread's output
// to the same stream cannot corrupt the stream's buffer.
int OutputStream_writeChar(OutputStream *s, KUV_UTF16 unit) {
  if (OutputStream_isFileOutputStream(s)) {
    flockfile(s->stream);
    ssize_t r = fwrite_unlockedU16(&unit, 1, 1, s->stream, nullptr, 1);
    funlockfile(s->stream);
    if (r != 1) return -1;
    ++s->written;
    return 0;
  }
  // Unlike writeString, a full bounded buffer is a failure here, and the caller turns it into -1
  // for the whole call.
  if (OutputStream_isBounded(s) && OutputStream_room(s) == 0) return -1;
  if (s->buf != nullptr) s->buf[s->written] = unit;
  ++s->written;
  return 0;
}

// Fill units stop quietly when the stream fails or the buffer is full.
void OutputStream_writeFill(OutputStream *s, KUV_UTF16 unit, long count) {
  // fill is negative when the text is wider than the field; nothing is written then.
  if (count <= 0) return;
  if (OutputStream_isFileOutputStream(s)) {
    // File output goes one unit at a time through writeChar, each under the stream's lock.
    for (long i = 0; i < count; ++i)
      if (OutputStream_writeChar(s, unit) != 0) return;
    return;
  }
  size_t n = static_cast<size_t>(count);
  if (OutputStream_isBounded(s) && n > OutputStream_room(s)) n = OutputStream_room(s);
  if (s->buf != nullptr)
    for (size_t i = 0; i < n; ++i) s->buf[s->written + i] = unit;
  s->written += n;
}

// File streams and a null buffer get no terminator. A full bounded buffer loses its last unit:
// capacity 4 with "abcd" stored leaves "abc" and a 0, while written stays 4.
void OutputStream_terminate(OutputStream *s) {
  if (OutputStream_isFileOutputStream(s) || s->buf == nullptr) return;
  if (!OutputStream_isBounded(s) || s->written < s->capacity)
    s->buf[s->written] = 0;
  else if (s->capacity != 0)
    s->buf[s->capacity - 1] = 0;
}

// ---- OutputConversion -----------------------------------------------------

struct OutputFlags {
  // Each flag is 0 or 1, set by OutputFlags_parse.
  int left, sign, space, alt, zero;
};
struct FieldWidth {
  // -1 means no width. A negative '*' value is stored as is and gives no padding, since fill is
  // then 0.
  int width;
};
struct OutputPrecision {
  // -1 means none; a negative '*' precision becomes -1, and a '.' without digits gives 0 through
  // readDecimal.
  int precision;
};
// text points at internal, heap, a constant or the caller's string; length counts units and no
// terminator; negative is set only for d, i and floating values below zero; heap is owned and
// freed by the Xtor.
struct OutputConversionSpec {
  KUV_UTF16 conversion;
  const KUV_UTF16 *text;
  KUV_UTF16 internal[kInternalUnits];
  size_t length;
  int negative;
  KUV_UTF16 *heap;
};
struct OutputConversion {
  OutputFlags flags;
  FieldWidth width;
  OutputPrecision precision;
  LengthModifier length;
  OutputConversionSpec spec;
  // sign is the one unit written before the text (nsign is 0 or 1); fill is the padding count and
  // may be negative.
  KUV_UTF16 sign;
  int nsign;
  long fill;
};

struct FormattedOutput {
  OutputStream out;
  const KUV_UTF16 *format;
  // The copy made in vvfprintfU16; each parse and toString step consumes from it in format order,
  // so '*' width and precision are read before the value.
  va_list args;
};

// The argument list is copied and ended by the caller: va_copy and va_end
// belong in one function.
void FormattedOutputCtor(FormattedOutput *f, FILE *stream, KUV_UTF16 *buf, size_t capacity,
                         const KUV_UTF16 *format) {
  OutputStreamCtor(&f->out, stream, buf, capacity);
  f->format = format;
}

void FormattedOutputXtor(FormattedOutput *f) { OutputStreamXtor(&f->out); }

void OutputConversionSpecCtor(OutputConversionSpec *c) {
  c->conversion = 0;
  // text starts at internal with length 0, so a spec that is never filled still describes an empty
  // text.
  c->text = c->internal;
  c->length = 0;
  c->negative = 0;
  c->heap = nullptr;
}

void OutputConversionSpecXtor(OutputConversionSpec *c) {
  free(c->heap);
  c->heap = nullptr;
}

// Room for n units: the internal buffer, or a heap block (null when short).
KUV_UTF16 *OutputConversionSpec_reserve(OutputConversionSpec *c, size_t n) {
  // Each conversion calls this at most once (itoa__ or dtoa__), so at most one block ends up in
  // heap.
  if (n <= kInternalUnits) return c->internal;
  c->heap = static_cast<KUV_UTF16 *>(malloc(n * sizeof(KUV_UTF16)));
  return c->heap;
}

void OutputConversionCtor(OutputConversion *c) {
  c->flags = OutputFlags{0, 0, 0, 0, 0};
  c->width.width = -1;
  c->precision.precision = -1;
  c->length.code = kLenNone;
  OutputConversionSpecCtor(&c->spec);
  c->sign = 0;
  c->nsign = 0;
  c->fill = 0;
}

void OutputConversionXtor(OutputConversion *c) { OutputConversionSpecXtor(&c->spec); }

// The slot lets parse test and set a flag with one lookup; null ends the flag run.
int *OutputFlags_slot(OutputFlags *f, KUV_UTF16 u) {
  switch (u) {
  case '-': return &f->left;
  case '+': return &f->sign;
  case ' ': return &f->space;
  case '#': return &f->alt;
  case '0': return &f->zero;
  default: return nullptr;
  }
}

// At most four flag characters are consumed; a repeated flag other than '-'
// or a fifth one takes effect but stays in the format, which then fails as
// an unknown conversion.
void OutputFlags_parse(OutputFlags *f, const KUV_UTF16 **p) {
  // Trace "%+ +d": '+' set, ' ' set, then '+' is already set, so parsing stops at it and the
  // format fails as an unknown conversion.
  for (int n = 0;; ++n) {
    int *slot = OutputFlags_slot(f, **p);
    if (slot == nullptr || (*slot != 0 && **p != '-')) return;
    *slot = 1;
    if (n == 4) return;
    ++*p;
  }
}

// A width starts only at 1-9, because a leading '0' has already been taken as a flag.
void FieldWidth_parse(FieldWidth *w, const KUV_UTF16 **p, va_list *args) {
  if (**p == '*') {
    ++*p;
    w->width = va_arg(*args, int);
  } else if (**p >= '1' && **p <= '9') {
    w->width = readDecimal(p);
  }
}

void OutputPrecision_parse(OutputPrecision *pr, const KUV_UTF16 **p, va_list *args) {
  if (**p != '.') return;
  ++*p;
  // '*' reads an int from the argument list in place of digits.
  if (**p == '*') {
    ++*p;
    int v = va_arg(*args, int);
    pr->precision = v < 0 ? -1 : v;
  } else {
    pr->precision = readDecimal(p);
  }
}

bool isConversion(KUV_UTF16 u) {
  // u != 0 is needed because strchr finds the terminator for '\0'; u < 128 keeps a wide unit from
  // being cut to a char that matches.
  return u < 128 && u != 0 && strchr("%AEFGXacdefgiopsux", static_cast<char>(u)) != nullptr;
}

// Every modifier reads its own type in full; hh and h narrow as C does.
int64_t readSigned(const LengthModifier *l, va_list *args) {
  switch (l->code) {
  case kLenHH: return static_cast<signed char>(va_arg(*args, int));
  case kLenH: return static_cast<short>(va_arg(*args, int));
  case kLenL: return va_arg(*args, long);
  case kLenLL:
  case kLenBigL: return va_arg(*args, long long);
  case kLenJ: return va_arg(*args, intmax_t);
  case kLenZ: return va_arg(*args, ssize_t);
  case kLenT: return va_arg(*args, ptrdiff_t);
  default: return va_arg(*args, int);
  }
}

uint64_t readUnsigned(const LengthModifier *l, va_list *args) {
  switch (l->code) {
  case kLenHH: return static_cast<unsigned char>(va_arg(*args, unsigned));
  case kLenH: return static_cast<unsigned short>(va_arg(*args, unsigned));
  case kLenL: return va_arg(*args, unsigned long);
  case kLenLL:
  case kLenBigL: return va_arg(*args, unsigned long long);
  case kLenJ: return va_arg(*args, uintmax_t);
  case kLenZ: return va_arg(*args, size_t);
  case kLenT: return static_cast<uint64_t>(va_arg(*args, ptrdiff_t));
  default: return va_arg(*args, unsigned);
  }
}

// Digits of value with leading zeros up to the precision; for %#o a leading
// zero unless the text already starts with one. 0 or -1 (out of memory).
int OutputConversionSpec_itoa__(OutputConversion *c, uint64_t value, unsigned base, bool upper) {
  // Trace 255 in base 16: digits "ff" are gathered in reverse, nd 2; precision 5 adds 3 zeros,
  // giving "000ff". Value 0 with precision 0 gives no digits at all.
  const char *table = upper ? kUpper : kLower;
  // 64 bits need at most 22 octal digits, so 24 units are enough.
  KUV_UTF16 digits[24];
  size_t nd = 0;
  int precision = c->precision.precision;
  if (!(value == 0 && precision == 0)) {
    do {
      digits[nd++] = static_cast<KUV_UTF16>(table[value % base]);
      value /= base;
    } while (value != 0);
  }
  size_t zeros = precision > 0 && static_cast<size_t>(precision) > nd ? static_cast<size_t>(precision) - nd : 0;
  // %#o of 8: digits "10", the leading digit is '1', so a '0' is prefixed, giving "010"; zeros
  // from the precision already lead with '0', so none is added.
  bool octalZero = c->spec.conversion == 'o' && c->flags.alt != 0 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0');
  size_t total = zeros + nd + (octalZero ? 1 : 0);
  KUV_UTF16 *t = OutputConversionSpec_reserve(&c->spec, total);
  if (t == nullptr) return -1;
  size_t k = 0;
  if (octalZero) t[k++] = '0';
  for (size_t i = 0; i < zeros; ++i) t[k++] = '0';
  while (nd != 0) t[k++] = digits[--nd];
  c->spec.text = t;
  c->spec.length = k;
  return 0;
}

// The C library's text of the magnitude for the built format.
int OutputConversionSpec_dtoa__(OutputConversion *c, long double value, bool isLong) {
  // The longest format, "%#.*Lg" with its terminator, takes 7 bytes.
  char fmt[8];
  size_t k = 0;
  fmt[k++] = '%';
  if (c->flags.alt) fmt[k++] = '#';
  fmt[k++] = '.';
  fmt[k++] = '*';
  if (isLong) fmt[k++] = 'L';
  fmt[k++] = static_cast<char>(c->spec.conversion);
  fmt[k] = '\0';
  int precision = c->precision.precision < 0 ? 6 : c->precision.precision;
  char stackText[kFloatBytes];
  char *text = stackText;
  // The value arrives through fabsl, so the text has no sign; output adds it. A negative zero thus
  // prints without '-'.
  int n = isLong ? snprintf(text, sizeof stackText, fmt, precision, value)
                 : snprintf(text, sizeof stackText, fmt, precision, static_cast<double>(value));
  if (n < 0) return -1;
  // snprintf returns the length it needed; a second pass writes into a block of exactly that size
  // plus the terminator.
  if (static_cast<size_t>(n) >= sizeof stackText) {
    text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr) return -1;
    if (isLong)
      snprintf(text, static_cast<size_t>(n) + 1, fmt, precision, value);
    else
      snprintf(text, static_cast<size_t>(n) + 1, fmt, precision, static_cast<double>(value));
  }
  // Each byte becomes the UTF-16 unit of the same value.
  KUV_UTF16 *t = OutputConversionSpec_reserve(&c->spec, static_cast<size_t>(n));
  if (t != nullptr)
    for (int i = 0; i < n; ++i) t[i] = static_cast<unsigned char>(text[i]);
  if (text != stackText) free(text);
  if (t == nullptr) return -1;
  c->spec.text = t;
  c->spec.length = static_cast<size_t>(n);
  return 0;
}

// The text of one conversion; 0, or -1 when memory was short.
int OutputConversionSpec_toString(OutputConversion *c, va_list *args) {
  OutputConversionSpec *s = &c->spec;
  switch (s->conversion) {
  case 'd':
  case 'i': {
    int64_t v = readSigned(&c->length, args);
    // 0 - mag in unsigned arithmetic is exact even for the most negative value: -2^63 gives
    // magnitude 2^63.
    uint64_t mag = static_cast<uint64_t>(v);
    if (v < 0) {
      s->negative = 1;
      mag = 0 - mag;
    }
    return OutputConversionSpec_itoa__(c, mag, 10, false);
  }
  case 'u': return OutputConversionSpec_itoa__(c, readUnsigned(&c->length, args), 10, false);
  case 'o': return OutputConversionSpec_itoa__(c, readUnsigned(&c->length, args), 8, false);
  case 'x': return OutputConversionSpec_itoa__(c, readUnsigned(&c->length, args), 16, false);
  case 'X': return OutputConversionSpec_itoa__(c, readUnsigned(&c->length, args), 16, true);
  case 'p': {
    void *ptr = va_arg(*args, void *);
    if (ptr == nullptr) {
      s->text = kNil;
      s->length = 5;
      return 0;
    }
    // A non-null pointer prints as bare lowercase hex: the "0x" prefix is only added for x and X.
    return OutputConversionSpec_itoa__(c, reinterpret_cast<uintptr_t>(ptr), 16, false);
  }
  case 'c':
    // The int argument is truncated to one unit.
    s->internal[0] = static_cast<KUV_UTF16>(va_arg(*args, int));
    s->text = s->internal;
    s->length = 1;
    return 0;
  case 's': {
    // The caller's units are written from where they stand.
    const KUV_UTF16 *str = va_arg(*args, const KUV_UTF16 *);
    if (str == nullptr) str = kNull;
    s->text = str;
    // With a precision, at most that many units are examined, so the string need not be terminated
    // within that length.
    s->length = c->precision.precision < 0 ? strlenU16(str)
                                            : strnlenU16(str, static_cast<size_t>(c->precision.precision));
    return 0;
  }
  case '%':
    s->internal[0] = '%';
    s->text = s->internal;
    s->length = 1;
    return 0;
  // The rest of isConversion's set: a, A, e, E, f, F, g, G.
  default: {
    bool isLong = c->length.code == kLenBigL;
    long double v = isLong ? va_arg(*args, long double) : va_arg(*args, double);
    // Negative zero and NaN print without a sign: only a value below zero
    // is negative.
    if (v < 0) s->negative = 1;
    return OutputConversionSpec_dtoa__(c, fabsl(v), isLong);
  }
  }
}

// Only d, i and the floating conversions carry a sign.
bool takesSign(KUV_UTF16 conv) {
  return conv != 'o' && conv != 'u' && conv != 'x' && conv != 'X' && conv != 'c' && conv != 's' && conv != 'p' &&
         conv != '%';
}

// Sign, prefix and fill around the text, then written. -1 on a failure.
int OutputConversion_output(OutputConversion *c, OutputStream *out) {
  const OutputConversionSpec *s = &c->spec;
  KUV_UTF16 conv = s->conversion;
  if (takesSign(conv)) {
    // '-' wins over '+', which wins over ' '.
    if (s->negative) c->sign = '-';
    else if (c->flags.sign) c->sign = '+';
    else if (c->flags.space) c->sign = ' ';
    c->nsign = c->sign != 0 ? 1 : 0;
  }
  // "0x" only for a value that is not zero, as C has it (an all-zero text
  // of a precision gets none either).
  bool prefix = false;
  if (c->flags.alt && (conv == 'x' || conv == 'X')) {
    // "%#x" of 0 has text "0" and gets no prefix; with precision 0 the text is empty and gets none
    // either.
    for (size_t i = 0; i < s->length && !prefix; ++i) prefix = s->text[i] != '0';
  }
  int nprefix = prefix ? 2 : 0;
  // Example: "%+8.3f" of 3.14159 gives text "3.142" (5 units) and a sign, so fill is 8-5-1 = 2,
  // giving "  +3.142".
  c->fill = c->width.width < 0 ? 0
                               : static_cast<long>(c->width.width) - static_cast<long>(s->length) - c->nsign - nprefix;
  // The '0' flag gives way to '-', and to a precision below the width for any conversion.
  bool zeroCounts = c->flags.zero && !c->flags.left &&
                    !(c->precision.precision >= 0 && c->width.width >= 0 && c->precision.precision < c->width.width);
  // Infinity and NaN are padded with spaces ("0000inf" reads as garbage).
  if (takesSign(conv) && conv != 'd' && conv != 'i' && s->length != 0 && (s->text[0] < '0' || s->text[0] > '9'))
    zeroCounts = false;
  if (!c->flags.left && !zeroCounts) OutputStream_writeFill(out, ' ', c->fill);
  // The sign goes through writeString, so a full bounded buffer drops it without an error.
  if (c->nsign != 0 && OutputStream_writeString(out, &c->sign, 1) != 0) return -1;
  if (prefix) {
    if (OutputStream_writeChar(out, '0') != 0 || OutputStream_writeChar(out, conv) != 0) return -1;
  }
  // %a's own "0x" stays in front of the zeros.
  size_t lead = zeroCounts && (conv == 'a' || conv == 'A') && s->length >= 2 ? 2 : 0;
  if (lead != 0 && OutputStream_writeString(out, s->text, lead) != 0) return -1;
  if (zeroCounts) OutputStream_writeFill(out, '0', c->fill);
  if (conv == 'c') {
    if (OutputStream_writeChar(out, s->text[0]) != 0) return -1;
  } else if (OutputStream_writeString(out, s->text + lead, s->length - lead) != 0) {
    return -1;
  }
  if (c->flags.left) OutputStream_writeFill(out, ' ', c->fill);
  return 0;
}

// Parses the directive after '%' at *p. 0, or -1 for an invalid one
// (reported; *p then stands at the offending unit).
int OutputConversion_parse(OutputConversion *c, const KUV_UTF16 **p, va_list *args) {
  // Parts are parsed in directive order, and '*' values are taken from the argument list in that
  // same order.
  OutputFlags_parse(&c->flags, p);
  FieldWidth_parse(&c->width, p, args);
  OutputPrecision_parse(&c->precision, p, args);
  LengthModifier_parse(&c->length, p);
  if (!isConversion(**p)) return -1;
  c->spec.conversion = **p;
  ++*p;
  return 0;
}

int FormattedOutput_output(FormattedOutput *f) {
  OutputStream *out = &f->out;
  const KUV_UTF16 *p = f->format;
  // The end is found once; each loop pass copies the literal run before the next '%', then handles
  // one directive.
  const KUV_UTF16 *end = p + strlenU16(p);
  int rc = 0;
  while (p < end) {
    const KUV_UTF16 *pct = p;
    while (pct < end && *pct != '%') ++pct;
    size_t run = static_cast<size_t>(pct - p);
    size_t before = out->written;
    if (OutputStream_writeString(out, p, run) != 0) {
      rc = -1;
      break;
    }
    // A run cut by a full bounded buffer ends output without an error; the result counts only the
    // units stored.
    if (out->written - before < run) break;
    if (pct == end) break;
    const KUV_UTF16 *spec = pct + 1;
    p = spec;
    OutputConversion c;
    OutputConversionCtor(&c);
    if (OutputConversion_parse(&c, &p, &f->args) != 0) {
      // The report gets the directive's start and the unit where parsing stopped.
      u16_unknownFormatStr(spec, *p, __FILE__, __LINE__);
      OutputConversionXtor(&c);
      rc = -1;
      break;
    }
    if (OutputConversionSpec_toString(&c, &f->args) != 0) {
      OutputConversionXtor(&c);
      u16_malloc_error("vvfprintfU16", __FILE__, __LINE__);
      rc = -1;
      break;
    }
    int w = OutputConversion_output(&c, out);
    OutputConversionXtor(&c);
    if (w != 0) {
      rc = -1;
      break;
    }
    // Once a bounded buffer is full, the remaining directives are neither formatted nor their
    // arguments read.
    if (OutputStream_isFull(out)) break;
  }
  OutputStream_terminate(out);
  if (rc != 0) return -1;
  // written is a size_t; a count above INT_MAX cannot be returned as int.
  if (out->written > INT_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(out->written);
}

}  // namespace

int vvfprintfU16(FILE *stream, KUV_UTF16 *buf, const size_t *capacity, const KUV_UTF16 *format, va_list args) {
  // A null capacity counts as 0. A buffer with capacity 0 returns 0 without being touched; a null
  // buffer with a nonzero capacity fails with EBADF.
  size_t cap = capacity == nullptr ? 0 : *capacity;
  if (stream == nullptr) {
    if (buf != nullptr && cap == 0) return 0;
    if (buf == nullptr && cap != 0) {
      errno = EBADF;
      return -1;
    }
  }
  if (format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  FormattedOutput f;
  // With a stream, buf is ignored and the capacity is unbounded.
  FormattedOutputCtor(&f, stream, stream != nullptr ? nullptr : buf, stream != nullptr ? U16_UNBOUNDED : cap, format);
  // The parsers advance this copy through &f.args, leaving the caller's list as it was.
  va_copy(f.args, args);
  int rc = FormattedOutput_output(&f);
  va_end(f.args);
  FormattedOutputXtor(&f);
  return rc;
}

int vvfprintf_sU16(FILE *stream, KUV_UTF16 *buf, const size_t *capacity, const KUV_UTF16 *format, int,
                   va_list args) {
  return vvfprintfU16(stream, buf, capacity, format, args);
}

int vfprintfU16(FILE *stream, const KUV_UTF16 *format, va_list args) {
  // The capacity value does not matter here: with a stream, output is unbounded.
  size_t none = 0;
  return vvfprintfU16(stream, nullptr, &none, format, args);
}

int vprintfU16(const KUV_UTF16 *format, va_list args) { return vfprintfU16(stdout, format, args); }

int vsprintfU16(KUV_UTF16 *buf, const KUV_UTF16 *format, va_list args) {
  size_t unbounded = U16_UNBOUNDED;
  return vvfprintfU16(nullptr, buf, &unbounded, format, args);
}

int vsnprintfU16(KUV_UTF16 *buf, size_t capacity, const KUV_UTF16 *format, va_list args) {
  return vvfprintfU16(nullptr, buf, &capacity, format, args);
}

int vsprintf_sU16(KUV_UTF16 *dst, size_t size, const KUV_UTF16 *format, va_list args) {
  // The text and its terminator must fit: size 4 with "abcd" stores "abc", r is 4, not below 4, so
  // the result is -1.
  if (size == 0) return -1;
  int r = vvfprintfU16(nullptr, dst, &size, format, args);
  return r >= 0 && static_cast<size_t>(r) < size ? r : -1;
}

int vsnprintf_sU16(KUV_UTF16 *dst, size_t size, const KUV_UTF16 *format, va_list args) {
  // Size 0 writes nothing and returns 0. A cut text returns the clamped count: size 4 with
  // "abcdef" stores "abc" and returns 4.
  if (size == 0) return 0;
  int r = vvfprintfU16(nullptr, dst, &size, format, args);
  if (r >= 0 && static_cast<size_t>(r) < size) return r;
  if (dst != nullptr) dst[size - 1] = 0;
  return r;
}

// Expands to a whole function body; it needs the last named parameter to be called format.
#define U16_VARIADIC(call)                                                                                          \
  va_list args;                                                                                                     \
  va_start(args, format);                                                                                           \
  int r = call;                                                                                                     \
  va_end(args);                                                                                                     \
  return r

int printfU16(const KUV_UTF16 *format, ...) { U16_VARIADIC(vprintfU16(format, args)); }
int fprintfU16(FILE *stream, const KUV_UTF16 *format, ...) { U16_VARIADIC(vfprintfU16(stream, format, args)); }
int sprintfU16(KUV_UTF16 *buf, const KUV_UTF16 *format, ...) { U16_VARIADIC(vsprintfU16(buf, format, args)); }
int snprintfU16(KUV_UTF16 *buf, size_t capacity, const KUV_UTF16 *format, ...) {
  U16_VARIADIC(vsnprintfU16(buf, capacity, format, args));
}
int sprintf_sU16(KUV_UTF16 *dst, size_t size, const KUV_UTF16 *format, ...) {
  U16_VARIADIC(vsprintf_sU16(dst, size, format, args));
}
int snprintf_sU16(KUV_UTF16 *dst, size_t size, const KUV_UTF16 *format, ...) {
  U16_VARIADIC(vsnprintf_sU16(dst, size, format, args));
}

namespace u16fmt {

// One unit of look-ahead: "hd" gives kLenH and skips 1, "hhd" gives kLenHH and skips 2. Any other
// unit leaves both the code and *p unchanged.
void LengthModifier_parse(LengthModifier *l, const KUV_UTF16 **p) {
  switch (**p) {
  case 'h':
    l->code = (*p)[1] == 'h' ? kLenHH : kLenH;
    break;
  case 'l':
    l->code = (*p)[1] == 'l' ? kLenLL : kLenL;
    break;
  case 'j': l->code = kLenJ; break;
  case 'z': l->code = kLenZ; break;
  case 't': l->code = kLenT; break;
  case 'L': l->code = kLenBigL; break;
  default: return;
  }
  *p += (l->code == kLenHH || l->code == kLenLL) ? 2 : 1;
}

// Saturates at INT_MAX while still consuming every digit: "99999999999" gives 2147483647. No
// digits give 0.
int readDecimal(const KUV_UTF16 **p) {
  long v = 0;
  for (; **p >= '0' && **p <= '9'; ++*p) {
    v = v * 10 + (**p - '0');
    if (v > INT_MAX) v = INT_MAX;
  }
  return static_cast<int>(v);
}

int decimalPoint() {
  // Only the first byte of the locale's decimal point is used; a null or empty one, or a non-ASCII
  // lead byte, falls back to '.'.
  const char *dp = localeconv()->decimal_point;
  unsigned char b = dp != nullptr ? static_cast<unsigned char>(dp[0]) : 0;
  return b == 0 || b >= 128 ? '.' : b;
}

}  // namespace u16fmt
