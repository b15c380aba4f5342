/*
 * Runs one input through the UTF-8 readers of the UTF-16 text API and returns the first failed
 * check as text, or "" when all held. Utf8FuzzOne installs a discarding output at high trace level
 * once, cuts the input to kMaxInput, then runs the string conversions and the stream readers in
 * turn. The string conversions are checked against each other: counting, exact and one-short
 * destinations, and substituting, strict and terminated forms, plus a round trip back to UTF-8.
 * The units from the substituting conversion then become the expected result for the stream
 * readers on a memory stream. Every destination is a heap block of the exact size, so a write past
 * the end is seen.
 */
#include "tests/i18n/kuvu16/u16utf8_fuzz.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "i18n/kuvu16/u16_conv.h"
#include "i18n/kuvu16/u16_get.h"

namespace u16test {

namespace {

// Longer inputs are cut to this many bytes before any check.
constexpr size_t kMaxInput = 8192;
// The substitute unit handed to every call that replaces invalid sequences.
constexpr KUV_UTF16 kSubst = 0xFFFD;

// Discards messages, so high-level tracing still formats them without writing anything.
void sink(const char *, int) {}

// Heap blocks of exactly the size asked for, so that the sanitizer sees a
// write one past the end.
std::unique_ptr<KUV_UTF16[]> units(size_t n) { return std::unique_ptr<KUV_UTF16[]>(new KUV_UTF16[n == 0 ? 1 : n]); }
// A size of zero still gets a one-element block, so the pointer passed on is valid.
std::unique_ptr<char[]> bytes(size_t n) { return std::unique_ptr<char[]>(new char[n == 0 ? 1 : n]); }

// Zero units compare equal without touching either pointer.
bool same(const KUV_UTF16 *a, const KUV_UTF16 *b, size_t n) { return n == 0 || memcmp(a, b, n * sizeof *a) == 0; }

std::string checkConversions(const char *src, size_t size) {
  size_t invalid = 0;
  const size_t n = Utf8n_To_U16(nullptr, 0, src, size, &invalid, kSubst);
  // Invalid bytes are replaced rather than dropped, so any nonempty input must count at least one
  // unit.
  if (size > 0 && n == 0) return "counting with substitutes gave nothing";
  auto all = units(n);
  size_t again = 0;
  if (Utf8n_To_U16(all.get(), n, src, size, &again, kSubst) != n || again != invalid)
    return "exact destination gives another count";
  if (n > 1) {
    auto less = units(n - 1);
    errno = 0;
    // One unit short must write nothing, return 0 and set ERANGE.
    if (Utf8n_To_U16(less.get(), n - 1, src, size, &again, kSubst) != 0 || errno != ERANGE)
      return "one unit short is not ERANGE";
  }
  auto strict = units(n);
  errno = 0;
  size_t m = Utf8n_To_U16(strict.get(), n, src, size, nullptr, 0);
  // Without a count and with substitute 0 the conversion is strict: it gives the same units when
  // the input is valid, and 0 with EILSEQ otherwise.
  if (invalid == 0 ? (m != n || !same(strict.get(), all.get(), n)) : (m != 0 || errno != EILSEQ))
    return "without a count the result differs from the substituting form";

  // The terminated forms over the text up to its first zero byte. Both end
  // at the first zero unit, which an overlong form may give before that.
  const size_t len = strnlen(src, size);
  const std::string text(src, len);
  size_t tInvalid = 0;
  // A size of -1 reads up to the terminator, and the count includes the terminating unit, which is
  // why s + 1 is compared with tn below.
  const size_t tn = Utf8n_To_U16(nullptr, 0, text.c_str(), static_cast<size_t>(-1), &tInvalid, kSubst);
  // A null destination makes the call count units without the terminator, or return -1 for invalid
  // input.
  const size_t s = Utf8s_To_U16(nullptr, text.c_str(), 0);
  if (s == static_cast<size_t>(-1)) {
    if (tInvalid == 0) return "terminated form refuses what the counted form takes";
  } else {
    if (tInvalid != 0 || s + 1 != tn) return "counted and terminated forms disagree";
    auto a = units(s + 1);
    if (Utf8s_To_U16(a.get(), text.c_str(), s + 1) != s || a[s] != 0) return "terminated form, room for all";
    if (s > 0) {
      // Room for exactly s units gives the same units without a terminator.
      auto b = units(s);
      if (Utf8s_To_U16(b.get(), text.c_str(), s) != s || !same(a.get(), b.get(), s))
        return "terminated form, room without the terminator";
    }
    auto c = units(s + 1);
    if (Utf8n_To_U16(c.get(), s + 1, text.c_str(), static_cast<size_t>(-1), nullptr, 0) != s + 1 ||
        !same(a.get(), c.get(), s + 1))
      return "counted form up to the terminator";
    // Written back unit by unit and read again: the same units.
    const size_t need = U16n_To_Utf8n_U16(nullptr, 0, a.get(), s);
    if (s > 0) {
      auto out = bytes(need);
      if (U16n_To_Utf8n_U16(out.get(), need, a.get(), s) != need) return "encoding into the size counted";
      auto back = units(s);
      size_t backInvalid = 0;
      if (Utf8n_To_U16(back.get(), s, out.get(), need, &backInvalid, kSubst) != s || backInvalid != 0 ||
          !same(back.get(), a.get(), s))
        return "encoded text reads back differently";
      if (U16s_To_Utf8s_U16(out.get(), a.get(), need) != need) return "terminated encoding, filled";
    }
    auto term = bytes(need + 1);
    if (U16s_To_Utf8s_U16(term.get(), a.get(), need + 1) != need || term[need] != '\0')
      return "terminated encoding with room";
  }
  auto checked = units(len + 1);
  // Neither result is compared: these calls only run the checked conversion and the error report
  // over the input.
  nlsui_Utf8sToU2s_checked(checked.get(), text.c_str(), len + 1, __FILE__, __LINE__, "fuzz", "checked", "len");
  u16_utf8conv_error(nullptr, text.c_str(), 0, __FILE__, __LINE__, "fuzz");
  return "";
}

std::string checkStream(const uint8_t *data, size_t size, size_t invalid, const KUV_UTF16 *expected,
                        size_t expectedUnits) {
  if (size == 0) return "";
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (f == nullptr) return "fmemopen failed";
  std::string failure;
  // 2 * size + 2 units leaves room beyond any count the size check allows.
  auto wide = units(2 * size + 2);
  const size_t k = freadU16(wide.get(), 1, 2 * size + 2, f);
  if (k == 0 || k > 2 * size) failure = "freadU16 read nothing or too much";
  if (failure.empty() && invalid == 0 && (k != expectedUnits || !same(wide.get(), expected, k)))
    failure = "stream and string decoders disagree on valid text";
  rewind(f);
  auto exact = units(k);
  if (failure.empty() && freadU16(exact.get(), 1, k, f) != k) failure = "freadU16 into the size read before";
  // Line reads into buffers of 2 and 7 units split lines differently; the lengths are not
  // compared.
  for (int size : {2, 7}) {
    rewind(f);
    auto line = units(static_cast<size_t>(size));
    size_t total = 0;
    while (fgetsU16(line.get(), size, f) != nullptr) total += strlenU16(line.get());
    (void)total;
  }
  rewind(f);
  for (KUV_UTF16 word[5]; fget_strU16(word, 5, f, '?') != -1;) {
  }
  rewind(f);
  for (KUV_UTF16 line[3]; fget_lineU16(line, 3, f, '?') != -1;) {
  }
  rewind(f);
  long value;
  // The loop stops after size + 1 calls even if the reader never returns -1.
  for (size_t i = 0; i <= size && fget_longU16(&value, f) != -1; ++i) {
  }
  rewind(f);
  size_t chars = 0;
  while (fgetcU16(f) != -1) ++chars;
  // Reading character by character must find at least one character and no more than the units
  // freadU16 returned.
  if (failure.empty() && (chars == 0 || chars > k)) failure = "fgetcU16 counts differently";
  fclose(f);
  return failure;
}

} // namespace

std::string Utf8FuzzOne(const uint8_t *data, size_t size) {
  // The output function and level are set once per process.
  static const bool quiet = [] {
    u16_trace_func = sink;
    u16_trace_level = U16_TRACE_HIGH;
    return true;
  }();
  (void)quiet;
  if (size > kMaxInput) size = kMaxInput;
  const char *src = reinterpret_cast<const char *>(data);
  std::string failure = checkConversions(src, size);
  if (!failure.empty()) return failure;
  size_t invalid = 0;
  size_t n = Utf8n_To_U16(nullptr, 0, src, size, &invalid, kSubst);
  auto all = units(n);
  // The conversion is repeated here to obtain the units themselves as the stream readers' expected
  // result.
  Utf8n_To_U16(all.get(), n, src, size, &invalid, kSubst);
  return checkStream(data, size, invalid, all.get(), n);
}

} // namespace u16test
