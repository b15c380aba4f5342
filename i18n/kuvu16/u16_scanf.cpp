// UTF-16 formatted input: one FormattedInput record per call reading from an
// InputStream, one InputConversion record per directive.
#include "i18n/kuvu16/u16_scanf.h"

#include <errno.h>
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "i18n/kuvu16/u16_ctype.h"
#include "i18n/kuvu16/u16_fmtdir.h"
#include "i18n/kuvu16/u16_get.h"
#include "i18n/kuvu16/u16_trc.h"

using namespace u16fmt;

namespace {

// kEnd is the value InputStream_read returns at the end, matching what fgetcU16 returns there.
// kNone marks an empty push-back slot and differs from every unit and from kEnd.
constexpr int kEnd = -1;
constexpr int kNone = -2;

// ---- InputStream ----------------------------------------------------------

struct InputStream {
  // The stream is read when non-null; otherwise pos walks the zero-terminated text.
  FILE *stream;
  const KUV_UTF16 *pos;
  // This slot holds one non-ASCII unit pushed back onto a stream, which ungetc cannot take as one
  // byte.
  int pushed;
  // This counts units read minus units pushed back, and it is the value %n stores.
  int consumed;
  // Once set, this stays set: reads keep returning kEnd and push-backs are ignored.
  int ended;
};

void InputStreamCtor(InputStream *s, const KUV_UTF16 *text, FILE *stream) {
  s->stream = stream;
  s->pos = text;
  s->pushed = kNone;
  s->consumed = 0;
  s->ended = 0;
}

void InputStreamXtor(InputStream *) {}

// A pending pushed unit is returned before the stream is read again. ASCII units pushed back with
// ungetc come back through fgetcU16 instead.
int InputStream_read(InputStream *s) {
  if (s->ended) return kEnd;
  int u;
  if (s->stream != nullptr) {
    if (s->pushed != kNone) {
      u = s->pushed;
      s->pushed = kNone;
    } else {
      u = fgetcU16(s->stream);
      if (u == kEnd) {
        s->ended = 1;
        return kEnd;
      }
    }
  } else {
    if (*s->pos == 0) {
      s->ended = 1;
      return kEnd;
    }
    u = *s->pos++;
  }
  ++s->consumed;
  return u;
}

// kEnd and other negative values are ignored. In text mode pos simply steps back. An ASCII unit is
// one UTF-8 byte, so ungetc can return it. A second non-ASCII push-back before a read replaces the
// first.
void InputStream_pushBack(InputStream *s, int u) {
  if (s->ended || u < 0) return;
  if (s->stream == nullptr)
    --s->pos;
  else if (u < 128)
    ungetc(u, s->stream);
  else
    s->pushed = u;
  // consumed is undone so that %n does not count a unit that was given back.
  --s->consumed;
}

// ---- number text ----------------------------------------------------------

// 8-bit text of a number: 64 bytes at first, doubled while at most two
// bytes are left.
struct NumberText {
  // This holds NUL-terminated 8-bit text handed to strtol, strtoul, strtod or strtold.
  char *data;
  size_t length;
  size_t size;
  // After an allocation failure, puts are ignored. The caller checks this flag before converting.
  int failed;
};

void NumberTextCtor(NumberText *t) {
  t->size = 64;
  t->length = 0;
  t->data = static_cast<char *>(malloc(t->size));
  t->failed = t->data == nullptr;
  if (!t->failed) t->data[0] = '\0';
}

void NumberTextXtor(NumberText *t) { free(t->data); }

void NumberText_put(NumberText *t, int u) {
  if (t->failed) return;
  // The buffer grows while at most two bytes remain, so there is always room for the new byte and
  // the terminator. For example, at size 64 with length 62, it doubles to 128 before writing.
  if (t->size - t->length <= 2) {
    char *bigger = static_cast<char *>(malloc(t->size * 2));
    if (bigger == nullptr) {
      t->failed = 1;
      return;
    }
    memcpy(bigger, t->data, t->length + 1);
    free(t->data);
    t->data = bigger;
    t->size *= 2;
  }
  // Only the low byte of the unit is kept. Callers put only ASCII digits, signs, letters and the
  // locale's point.
  t->data[t->length++] = static_cast<char>(u & 0xFF);
  t->data[t->length] = '\0';
}

// ---- InputConversion ------------------------------------------------------

enum { kStore64 = 1, kStoreLongDouble = 2, kStore16 = 4, kStore8 = 8 };

struct FieldWidth {
  // -1 means no width limit. The parser turns 0 and negative widths into -1.
  int width;
};
struct InputConversionSpec {
  KUV_UTF16 conversion;
  const KUV_UTF16 *setFirst;  // scan set units [setFirst, setLast)
  const KUV_UTF16 *setLast;
  // When this is set, membership is inverted, as for "%[^...]".
  int negated;
};
struct InputConversion {
  // This is set by a leading '*'. The conversion then takes no argument and is not counted.
  int suppress;
  FieldWidth width;
  LengthModifier length;
  InputConversionSpec spec;
};

struct FormattedInput {
  // This stream is the single source of units for the whole call.
  InputStream in;
  const KUV_UTF16 *format;
  // This is a copy owned by vvfscanfU16, so va_arg here advances the caller's arguments in order.
  va_list args;
  // This counts the values stored, and it is the usual result.
  int count;
  // This is set once a literal matched or a value was stored. It decides between 0 and -1 when
  // input runs out.
  int matched;
};

// The argument list is copied and ended by the caller: va_copy and va_end
// belong in one function.
void FormattedInputCtor(FormattedInput *f, const KUV_UTF16 *text, FILE *stream, const KUV_UTF16 *format) {
  InputStreamCtor(&f->in, text, stream);
  f->format = format;
  f->count = 0;
  f->matched = 0;
}

void FormattedInputXtor(FormattedInput *f) { InputStreamXtor(&f->in); }

void InputConversionSpecCtor(InputConversionSpec *s) {
  s->conversion = 0;
  s->setFirst = s->setLast = nullptr;
  s->negated = 0;
}

void InputConversionCtor(InputConversion *c) {
  c->suppress = 0;
  c->width.width = -1;
  c->length.code = kLenNone;
  InputConversionSpecCtor(&c->spec);
}

void InputConversionXtor(InputConversion *) {}

// z, j and t are 64-bit here, so they store 64 bits as l does.
int getLengthType(const InputConversion *c) {
  int t = 0;
  switch (c->length.code) {
  case kLenHH: t = kStore8; break;
  case kLenH: t = kStore16; break;
  case kLenL:
  case kLenZ:
  case kLenJ:
  case kLenT: t = kStore64; break;
  case kLenLL:
  case kLenBigL: t = kStore64 | kStoreLongDouble; break;
  default: break;
  }
  // For %p, the long double and 16-bit flags are cleared and 64 bits are set. Since storeInteger
  // tests kStore64 first, a pointer is always stored as 8 bytes, even with hh.
  if (c->spec.conversion == 'p') t = (t & ~(kStoreLongDouble | kStore16)) | kStore64;
  return t;
}

// Bits are tested in order: 64, 16, 8, otherwise 32. The value is narrowed before its bytes are
// copied, so the low part is stored whatever the byte order. A null dest stores nothing.
void storeInteger(void *dest, int type, uint64_t v) {
  if (dest == nullptr) return;
  if (type & kStore64) {
    memcpy(dest, &v, 8);
  } else if (type & kStore16) {
    uint16_t x = static_cast<uint16_t>(v);
    memcpy(dest, &x, 2);
  } else if (type & kStore8) {
    uint8_t x = static_cast<uint8_t>(v);
    memcpy(dest, &x, 1);
  } else {
    uint32_t x = static_cast<uint32_t>(v);
    memcpy(dest, &x, 4);
  }
}

// 0, or -1 for an invalid directive (*p at the offending unit).
int InputConversion_parse(InputConversion *c, const KUV_UTF16 **p, va_list *args) {
  // A '*' right after '%' suppresses assignment. A second '*' reads the width from the argument
  // list instead.
  if (**p == '*') {
    c->suppress = 1;
    ++*p;
  }
  if (**p == '*') {
    ++*p;
    c->width.width = va_arg(*args, int);
  } else if (**p >= '0' && **p <= '9') {
    c->width.width = readDecimal(p);
  }
  // A width of 0, or a negative width from '*', means no limit. For example, "%0d" reads all its
  // digits.
  if (c->width.width <= 0) c->width.width = -1;
  LengthModifier_parse(&c->length, p);
  KUV_UTF16 u = **p;
  // Units of 128 and above are rejected before the cast to char, so a wide unit cannot alias an
  // ASCII conversion letter.
  if (u == 0 || u >= 128 || strchr("AEFGX[acdefginopsux", static_cast<char>(u)) == nullptr) return -1;
  c->spec.conversion = u;
  ++*p;
  if (u == '[') {
    if (**p == '^') {
      c->spec.negated = 1;
      ++*p;
    }
    c->spec.setFirst = *p;
    const KUV_UTF16 *q = *p;
    // A ']' or '-' right after "[" or "[^" is a member and does not close the set. For example,
    // "%[]a]" accepts ']' and 'a'.
    if (*q == ']' || *q == '-') ++q;
    while (*q != 0 && *q != ']') ++q;
    c->spec.setLast = q;
    *p = *q == ']' ? q + 1 : q;  // null setLast end: the format ended inside
    if (*q != ']') c->spec.setFirst = nullptr;
  }
  return 0;
}

// a-b ranges count in either order, so "z-a" is the same as "a-z". A '-' with fewer than two units
// after it is a literal member.
bool InputConversionSpec_isMember(const InputConversionSpec *s, int u) {
  bool in = false;
  for (const KUV_UTF16 *q = s->setFirst; q < s->setLast && !in;) {
    if (q + 2 < s->setLast && q[1] == '-') {
      int a = q[0], b = q[2];
      in = a <= b ? (u >= a && u <= b) : (u >= b && u <= a);
      q += 3;
    } else {
      in = u == *q++;
    }
  }
  // The result is flipped when the set is negated.
  return in != (s->negated != 0);
}

// Only ASCII letters are folded, which is all the words read here need.
int lowerAscii(int u) { return u >= 'A' && u <= 'Z' ? u + 32 : u; }

// Reads the rest of word (lower case) after its first unit; true when all
// of it matched. A unit that does not match is put back.
bool readWord(InputStream *in, const char *rest) {
  // Comparison is case-insensitive for the input only, so rest must be given in lower case.
  for (; *rest != 0; ++rest) {
    int u = InputStream_read(in);
    if (u == kEnd) return false;
    if (lowerAscii(u) != *rest) {
      InputStream_pushBack(in, u);
      return false;
    }
  }
  return true;
}

bool withinWidth(const InputConversion *c, size_t used) {
  // used counts units taken so far, and reading stops once it reaches the width.
  return c->width.width < 0 || used < static_cast<size_t>(c->width.width);
}

// Integer conversions. 0 stored (or suppressed), -1 failure.
int getNumber(FormattedInput *f, InputConversion *c, void *dest, int u, bool isSigned, int base) {
  InputStream *in = &f->in;
  NumberText t;
  NumberTextCtor(&t);
  size_t x = 0;
  bool done = false;
  auto full = [&] { return !withinWidth(c, t.length + x); };
  if (u == '+' || u == '-') {
    NumberText_put(&t, u);
    if (full()) done = true;
    else u = InputStream_read(in);
  }
  // The prefix is looked for only for %i and hex conversions. For %i, a leading 0 without x
  // selects octal, so "017" stores 15.
  if (!done && u == '0' && (base == 0 || base == 16)) {
    NumberText_put(&t, u);
    if (full()) {
      done = true;
    } else {
      u = InputStream_read(in);
      if (u == 'x' || u == 'X') {
        base = 16;
        x = 1;
        if (full()) done = true;
        else u = InputStream_read(in);
      } else if (base == 0) {
        base = 8;
      }
    }
  }
  if (base == 0) base = 10;
  // The first non-digit is pushed back. An 8 or 9 ends an octal number.
  while (!done && u != kEnd) {
    bool digit = (u >= '0' && u <= '9' && u - '0' < base) ||
                 (base == 16 && ((u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')));
    if (!digit) {
      InputStream_pushBack(in, u);
      break;
    }
    NumberText_put(&t, u);
    if (full()) break;
    u = InputStream_read(in);
  }
  // The count of digits leaves out the sign, so a lone "-" counts as no number.
  size_t digits = t.length - ((t.length > 0 && (t.data[0] == '+' || t.data[0] == '-')) ? 1 : 0);
  // A bare "0x" passes, because x is 1, and converts the stored "0". With no digits at all, only
  // %p accepting "(nil)" succeeds, and it stores 0.
  if (!t.failed && digits == 0 && x == 0) {
    bool nil = false;
    if (c->spec.conversion == 'p') {
      int v = InputStream_read(in);
      if (v == '(') nil = readWord(in, "nil)");
      else InputStream_pushBack(in, v);
    }
    if (!nil) {
      NumberTextXtor(&t);
      return -1;
    }
    NumberText_put(&t, '0');
  }
  if (t.failed) {
    NumberTextXtor(&t);
    u16_malloc_error("vvfscanfU16", __FILE__, __LINE__);
    return -1;
  }
  char *end = nullptr;
  // Both results go through uint64_t, and storeInteger then keeps the low bytes for the target
  // width.
  uint64_t v = isSigned ? static_cast<uint64_t>(strtol(t.data, &end, base)) : strtoul(t.data, &end, base);
  bool converted = end != t.data;
  NumberTextXtor(&t);
  if (!converted) return -1;
  // A suppressed conversion still consumes its input and reports success.
  if (!c->suppress) storeInteger(dest, getLengthType(c), v);
  return 0;
}

// Floating conversions. 0 stored (or suppressed), -1 failure.
int getFloat(FormattedInput *f, InputConversion *c, void *dest, int u) {
  InputStream *in = &f->in;
  int sign = 0;
  if (u == '+' || u == '-') {
    sign = u;
    u = InputStream_read(in);
    if (u == kEnd) return -1;
  }
  int type = getLengthType(c);
  long double value;
  NumberText t;
  NumberTextCtor(&t);
  int lu = lowerAscii(u);
  // The words are matched in any case. "nan" is given to strtod as the text "NaN".
  if (lu == 'n' || lu == 'i') {
    bool ok;
    if (lu == 'n') {
      ok = readWord(in, "an");
      if (ok) {
        NumberText_put(&t, 'N');
        NumberText_put(&t, 'a');
        NumberText_put(&t, 'N');
      }
    } else {
      ok = readWord(in, "nf");
      if (ok) {
        int v = InputStream_read(in);
        // After "inf", a unit other than 'i' is pushed back and "inf" still succeeds. A partial
        // "infin" fails.
        if (lowerAscii(v) == 'i') ok = readWord(in, "nity");
        else InputStream_pushBack(in, v);
        // Per the header's contract, both inf and infinity set ERANGE. The value is built directly
        // rather than through strtod.
        if (ok) errno = ERANGE;
      }
    }
    if (!ok || t.failed) {
      NumberTextXtor(&t);
      return -1;
    }
    if (lu == 'i') {
      NumberTextXtor(&t);
      value = HUGE_VALL;
      if (sign == '-') value = -value;
      goto store;
    }
  } else {
    // The unit from decimalPoint() is matched in the input, and the locale's own byte is stored so
    // that strtod in the current locale accepts it. Only one point is allowed, and only before the
    // exponent. A sign is allowed only right after e or E.
    int dp = decimalPoint();
    bool point = false, exponent = false;
    int prev = 0;
    size_t signs = sign != 0 ? 1 : 0;
    while (u != kEnd) {
      bool ok = (u >= '0' && u <= '9') || (u == dp && !point && !exponent) ||
                ((u == 'e' || u == 'E') && !exponent) || ((u == '+' || u == '-') && (prev == 'e' || prev == 'E'));
      if (!ok) {
        InputStream_pushBack(in, u);
        break;
      }
      if (u == dp) point = true;
      if (u == 'e' || u == 'E') exponent = true;
      NumberText_put(&t, u == dp ? localeconv()->decimal_point[0] : u);
      prev = u;
      // The width includes the held sign. For example, width 4 on "-1.25" collects "1.2" and
      // stores -1.2.
      if (!withinWidth(c, t.length + signs)) break;
      u = InputStream_read(in);
    }
  }
  if (t.failed) {
    NumberTextXtor(&t);
    u16_malloc_error("vvfscanfU16", __FILE__, __LINE__);
    return -1;
  }
  {
    char *end = nullptr;
    // Only L or ll (kStoreLongDouble) uses strtold. Other lengths go through strtod and are then
    // narrowed to double or float.
    value = (type & kStoreLongDouble) ? strtold(t.data, &end) : strtod(t.data, &end);
    bool converted = end != t.data;
    NumberTextXtor(&t);
    if (!converted) return -1;
    if (sign == '-') value = -value;
  }
store:
  if (!c->suppress && dest != nullptr) {
    if (type & kStoreLongDouble) *static_cast<long double *>(dest) = value;
    else if (type & kStore64) *static_cast<double *>(dest) = static_cast<double>(value);
    else *static_cast<float *>(dest) = static_cast<float>(value);
  }
  return 0;
}

// s, c and [: the first unit u is read. 0 stored, -1 failure.
int getString(FormattedInput *f, InputConversion *c, KUV_UTF16 *dest, int u) {
  InputStream *in = &f->in;
  KUV_UTF16 conv = c->spec.conversion;
  // %[ fails without storing when its first unit is not in the set, and that unit is pushed back.
  if (conv == '[' && !InputConversionSpec_isMember(&c->spec, u)) {
    InputStream_pushBack(in, u);
    return -1;
  }
  size_t n = 0;
  // For example, "%3c" with no whitespace skip copies 3 units. Only %s and %[ add a terminator, so
  // a %c buffer is not zero-terminated.
  size_t limit = c->width.width < 0 ? (conv == 'c' ? 1 : SIZE_MAX) : static_cast<size_t>(c->width.width);
  for (;;) {
    if (dest != nullptr) dest[n] = static_cast<KUV_UTF16>(u);
    ++n;
    if (n >= limit) break;
    u = InputStream_read(in);
    if (u == kEnd) break;
    if ((conv == 's' && isspaceU16(u)) || (conv == '[' && !InputConversionSpec_isMember(&c->spec, u))) {
      InputStream_pushBack(in, u);
      break;
    }
  }
  if (conv != 'c' && dest != nullptr) dest[n] = 0;
  return 0;
}

int FormattedInput_result(const FormattedInput *f) {
  // This gives the count once anything matched, otherwise -1 if the input ended, otherwise 0.
  return f->matched ? f->count : (f->in.ended ? -1 : 0);
}

int FormattedInput_input(FormattedInput *f) {
  // The format is walked unit by unit. White space in the format skips any amount of white space
  // in the input. A literal must equal the next unit, and "%%" stands for one '%'.
  InputStream *in = &f->in;
  const KUV_UTF16 *p = f->format;
  while (*p != 0) {
    if (isspaceU16(*p)) {
      while (isspaceU16(*p)) ++p;
      int u;
      do u = InputStream_read(in);
      while (u != kEnd && isspaceU16(u));
      InputStream_pushBack(in, u);
      // When the format ends with white space, the call ends here with the count.
      if (*p == 0) return f->count;
      continue;
    }
    if (*p != '%' || p[1] == '%') {
      int literal = *p;
      p += literal == '%' ? 2 : 1;
      // Once the input has ended, literals are passed over unchecked, and the next conversion then
      // meets kEnd.
      if (in->ended) continue;
      int u = InputStream_read(in);
      if (u == kEnd) return f->matched ? f->count : -1;
      if (u != literal) {
        InputStream_pushBack(in, u);
        return f->matched ? f->count : 0;
      }
      f->matched = 1;
      continue;
    }
    const KUV_UTF16 *spec = ++p;
    InputConversion c;
    InputConversionCtor(&c);
    if (InputConversion_parse(&c, &p, &f->args) != 0) {
      // An invalid directive is traced, and the values stored so far are returned.
      u16_unknownFormatStr(spec, *p, __FILE__, __LINE__);
      return f->count;
    }
    // The argument is fetched before the conversion is dispatched, so each non-suppressed
    // directive, %n included, takes exactly one pointer in format order.
    void *dest = c.suppress ? nullptr : va_arg(f->args, void *);
    KUV_UTF16 conv = c.spec.conversion;
    if (conv == 'n') {
      // %n stores the units consumed so far. It does not add to count or set matched.
      if (dest != nullptr) storeInteger(dest, getLengthType(&c), static_cast<uint64_t>(static_cast<int64_t>(in->consumed)));
      continue;
    }
    if (conv == '[' && c.spec.setFirst == nullptr) return FormattedInput_result(f);
    int u = InputStream_read(in);
    // Leading white space is skipped for every conversion except %c and %[.
    if (conv != 'c' && conv != '[')
      while (u != kEnd && isspaceU16(u)) u = InputStream_read(in);
    if (u == kEnd) return f->matched ? f->count : -1;
    int rc;
    switch (conv) {
    case 'd': rc = getNumber(f, &c, dest, u, true, 10); break;
    case 'i': rc = getNumber(f, &c, dest, u, true, 0); break;
    case 'o': rc = getNumber(f, &c, dest, u, false, 8); break;
    case 'u': rc = getNumber(f, &c, dest, u, false, 10); break;
    case 'x':
    case 'X':
    case 'p': rc = getNumber(f, &c, dest, u, false, 16); break;
    case 's':
    case 'c':
    case '[':
      rc = getString(f, &c, static_cast<KUV_UTF16 *>(dest), u);
      if (rc != 0) return FormattedInput_result(f);
      break;
    default:
      rc = getFloat(f, &c, dest, u);
      // On failure, a float conversion returns the count when anything matched or input ended,
      // otherwise 0. Unlike FormattedInput_result, it never returns -1 here.
      if (rc != 0) return f->matched || in->ended ? f->count : 0;
      break;
    }
    if (rc != 0) return FormattedInput_result(f);
    InputConversionXtor(&c);
    // Suppressed conversions neither count nor set matched, so "%*d" alone returns 0 or -1 rather
    // than 1.
    if (!c.suppress) {
      ++f->count;
      f->matched = 1;
    }
  }
  return f->count;
}

}  // namespace

int vvfscanfU16(const KUV_UTF16 *text, FILE *stream, const KUV_UTF16 *format, va_list args) {
  // A null format, or no stream and no text, fails with EINVAL before anything is read.
  if (format == nullptr || (stream == nullptr && text == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  FormattedInput f;
  FormattedInputCtor(&f, text, stream, format);
  va_copy(f.args, args);
  // The lock is held over the whole walk, so the push-back slot and the stream's position are not
  // disturbed by other users of the stream's lock during the call.
  if (stream != nullptr) flockfile(stream);
  int rc = FormattedInput_input(&f);
  if (stream != nullptr) funlockfile(stream);
  va_end(f.args);
  FormattedInputXtor(&f);
  return rc;
}

int vvfscanf_sU16(const KUV_UTF16 *text, FILE *stream, const KUV_UTF16 *format, int, va_list args) {
  return vvfscanfU16(text, stream, format, args);
}

int vsscanfU16(const KUV_UTF16 *text, const KUV_UTF16 *format, va_list args) {
  return vvfscanfU16(text, nullptr, format, args);
}

int sscanfU16(const KUV_UTF16 *text, const KUV_UTF16 *format, ...) {
  va_list args;
  va_start(args, format);
  int r = vvfscanfU16(text, nullptr, format, args);
  va_end(args);
  return r;
}

namespace {

// Only the stream forms check for a null stream, and they report EBADF.
int streamScan(FILE *stream, const KUV_UTF16 *format, va_list args) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  return vvfscanfU16(nullptr, stream, format, args);
}

}  // namespace

int fscanfU16(FILE *stream, const KUV_UTF16 *format, ...) {
  va_list args;
  va_start(args, format);
  int r = streamScan(stream, format, args);
  va_end(args);
  return r;
}

int scanfU16(const KUV_UTF16 *format, ...) {
  va_list args;
  va_start(args, format);
  int r = streamScan(stdin, format, args);
  va_end(args);
  return r;
}
