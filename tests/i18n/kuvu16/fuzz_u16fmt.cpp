// libFuzzer target over the UTF-16 format parsers and readers: printf
// formats into bounded and unbounded buffers, scanf formats over strings and
// UTF-8 streams, and the number parsers. The first byte picks the family;
// the rest is UTF-16 units (little-endian), a format, a zero unit, a text.
// Its corpus is replayed in every build (fuzz_u16fmt.corpus).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "i18n/kuvu16/u16_printf.h"
#include "i18n/kuvu16/u16_scanf.h"
#include "i18n/kuvu16/u16_strto.h"
#include "i18n/kuvu16/u16_trc.h"

namespace {

#define CHECK(cond)                                                                                                 \
  do {                                                                                                              \
    if (!(cond)) {                                                                                                  \
      fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                                             \
      abort();                                                                                                      \
    }                                                                                                               \
  } while (0)

void quiet(const char *, int) {}

KUV_UTF16 gText[] = {'f', 'u', 'z', 'z', 0xE9, 0xD83D, 0xDE00, 0};

// 8 doubles fill the vector registers, so that every argument a format can
// reach is a defined value; integers and strings read gText.
#define ARGS8D 1.5, -2.25, 3e300, 0.0, -0.0, 1e-310, 6.5, -7e7
#define P4 gText, gText, gText, gText
#define ARGS32P P4, P4, P4, P4, P4, P4, P4, P4

size_t count(const std::vector<KUV_UTF16> &s, KUV_UTF16 u) {
  size_t n = 0;
  for (KUV_UTF16 c : s) n += c == u;
  return n;
}

// Widths and precisions stay below 10000 so that one input stays fast.
bool smallNumbers(const std::vector<KUV_UTF16> &s) {
  int run = 0;
  for (KUV_UTF16 c : s) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 4) return false;
  }
  return true;
}

void fuzzPrintf(const std::vector<KUV_UTF16> &fmt, unsigned capSeed) {
  if (count(fmt, '%') > 6 || !smallNumbers(fmt)) return;
  const KUV_UTF16 *f = fmt.data();
  size_t cap = 1 + capSeed % 300;
  std::vector<KUV_UTF16> out(cap + 8, 0xAAAA);
  int r = snprintf_sU16(out.data(), cap, f, ARGS8D, ARGS32P);
  CHECK(r >= -1 && r <= static_cast<int>(cap));
  for (size_t i = cap; i < out.size(); ++i) CHECK(out[i] == 0xAAAA);
  if (r >= 0 && static_cast<size_t>(r) < cap) CHECK(out[static_cast<size_t>(r)] == 0);
  if (r < 0 || static_cast<size_t>(r) == cap) CHECK(out[cap - 1] == 0);
  if (count(fmt, '*') != 0) return;
  // Unbounded output, then the same text through the bounded forms.
  static std::vector<KUV_UTF16> big(1 << 18);
  int whole = sprintfU16(big.data(), f, ARGS8D, ARGS32P);
  if (whole < 0) return;
  size_t n = static_cast<size_t>(whole);
  CHECK(n < big.size() && big[n] == 0);
  std::vector<KUV_UTF16> again(n + 1, 0xAAAA);
  CHECK(snprintfU16(again.data(), n + 1, f, ARGS8D, ARGS32P) == whole);
  CHECK(memcmp(again.data(), big.data(), (n + 1) * sizeof(KUV_UTF16)) == 0);
  if (n > 0 && cap <= n) {
    std::vector<KUV_UTF16> cut(cap, 0xAAAA);
    int c = sprintf_sU16(cut.data(), cap, f, ARGS8D, ARGS32P);
    CHECK(c == -1 && cut[cap - 1] == 0);
    CHECK(memcmp(cut.data(), big.data(), (cap - 1) * sizeof(KUV_UTF16)) == 0);
  }
}

// Every destination holds the whole input, so %s, %c and %[ cannot overrun.
void fuzzScanf(const std::vector<KUV_UTF16> &fmt, const std::vector<KUV_UTF16> &text, const uint8_t *bytes,
               size_t nbytes, bool stream) {
  size_t specs = count(fmt, '%');
  if (specs > 16) return;
  size_t units = (stream ? nbytes : text.size()) + 8;
  std::vector<std::vector<KUV_UTF16>> d(32, std::vector<KUV_UTF16>(units));
#define D4(i) d[i].data(), d[i + 1].data(), d[i + 2].data(), d[i + 3].data()
#define DARGS D4(0), D4(4), D4(8), D4(12), D4(16), D4(20), D4(24), D4(28)
  int r;
  if (stream) {
    FILE *f = fmemopen(const_cast<uint8_t *>(bytes), nbytes, "r");
    if (f == nullptr) return;
    r = fscanfU16(f, fmt.data(), DARGS);
    fclose(f);
  } else {
    r = sscanfU16(text.data(), fmt.data(), DARGS);
  }
  CHECK(r >= -1 && static_cast<size_t>(r <= 0 ? 0 : r) <= specs);
}

void fuzzNumbers(const std::vector<KUV_UTF16> &text) {
  const KUV_UTF16 *t = text.data();
  const KUV_UTF16 *last = t + text.size() - 1;
  KUV_UTF16 *end = nullptr;
  (void)strtodU16(t, &end);
  CHECK(end >= t && end <= last);
  bool printable = true;
  std::string narrow;
  for (const KUV_UTF16 *p = t; p < last; ++p) {
    printable = printable && *p >= 0x20 && *p < 0x7F;
    narrow.push_back(static_cast<char>(*p));
  }
  for (int base : {0, 2, 10, 16, 36}) {
    long v = strtolU16(t, &end, base);
    CHECK(end >= t && end <= last);
    unsigned long uv = strtoulU16(t, &end, base);
    CHECK(end >= t && end <= last);
    if (printable) {
      char *cend;
      CHECK(strtol(narrow.c_str(), &cend, base) == v);
      CHECK(strtoul(narrow.c_str(), &cend, base) == uv && cend - narrow.c_str() == end - t);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  u16_set_trace(quiet, 0);
  std::vector<KUV_UTF16> fmt, text;
  bool inText = false;
  for (size_t i = 1; i + 1 < size; i += 2) {
    KUV_UTF16 u = static_cast<KUV_UTF16>(data[i] | (data[i + 1] << 8));
    if (u == 0 && !inText) {
      inText = true;
      continue;
    }
    (inText ? text : fmt).push_back(u);
  }
  fmt.push_back(0);
  text.push_back(0);
  size_t textBytes = 0;
  for (size_t i = 1; i + 1 < size; i += 2)
    if (data[i] == 0 && data[i + 1] == 0) {
      textBytes = i + 2;
      break;
    }
  switch (data[0] % 4) {
  case 0: fuzzPrintf(fmt, data[0] / 4u * 7u + static_cast<unsigned>(size)); break;
  case 1: fuzzScanf(fmt, text, nullptr, 0, false); break;
  case 2:
    if (textBytes != 0) fuzzScanf(fmt, text, data + textBytes, size - textBytes, true);
    break;
  default: fuzzNumbers(fmt); break;
  }
  return 0;
}
