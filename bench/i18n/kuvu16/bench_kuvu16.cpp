// UTF-8 to UTF-16 and back with the converters the code page layer drives,
// next to ICU's u_strFromUTF8 / u_strToUTF8 and glibc's iconv on the same
// texts and buffers; and the UTF-16 class tests next to u_isalpha / u_tolower.
// Every converter's output is checked against ICU's once before timing.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "i18n/kuvu16/u16_ctype.h"
#include "krn/rscp/rscpu86r.h"

namespace {

// The generating loop stops at the first size of at least 64 KiB, so a text can overrun it by one
// line or one character.
constexpr size_t kTextBytes = 64 * 1024;

// Picks the UTF-8 length from the code point's range. For example, 0xFC is below 0x800, so it
// becomes 0xC0|0x03 = 0xC3 and then 0x80|0x3C = 0xBC.
void appendUtf8(std::string &s, uint32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Kind 0: protocol and message text, about one non-ASCII character in fifty.
// Kind 1: mixed scripts, a quarter each of 1-, 2-, 3- and 4-byte characters.
const std::string &utf8Text(int kind) {
  // One cached text per kind, built on the first call; later calls return the same string.
  static std::string texts[2];
  std::string &t = texts[kind];
  if (!t.empty()) return t;
  // A fixed seed makes every run build the same text, and therefore the same ICU reference.
  std::mt19937 rng(42);
  // The third range ends at 0xD7FF, so no code point falls between 0xD800 and 0xDFFF.
  static const uint32_t mixed[4][2] = {{0x20, 0x7E}, {0xA0, 0x7FF}, {0x800, 0xD7FF}, {0x10000, 0x1FFFF}};
  while (t.size() < kTextBytes) {
    if (kind == 0) {
      static const char line[] = "Conversation 4711 allocated on host appsrv-01, user ";
      t += line;
      // Picks at random between a two-byte and a three-byte character.
      appendUtf8(t, rng() % 2 ? 0xFC : 0x20AC);
      t += "ller.\n";
    } else {
      // Picks one of the four ranges with equal chance, then a code point inside it.
      const uint32_t *r = mixed[rng() % 4];
      appendUtf8(t, r[0] + rng() % (r[1] - r[0] + 1));
    }
  }
  return t;
}

std::vector<uint16_t> utf16Text(int kind) {
  const std::string &s = utf8Text(kind);
  // One unit per input byte is enough: a four-byte character yields two units and every shorter
  // one yields one.
  std::vector<uint16_t> out(s.size() + 1);
  const unsigned char *in = reinterpret_cast<const unsigned char *>(s.data());
  uint16_t *o = out.data();
  Utf8nToUtf16nSubst(&in, in + s.size(), &o, out.data() + out.size(), nullptr, nullptr);
  // Trims to the units actually written, found from how far o advanced.
  out.resize(o - out.data());
  return out;
}

// ICU's output for the text of each kind: what every row must produce.
const std::vector<uint16_t> &icuUtf16(int kind) {
  // Cached per kind. On a failed conversion it is left empty and rebuilt on the next call.
  static std::vector<uint16_t> out[2];
  std::vector<uint16_t> &o = out[kind];
  if (o.empty()) {
    const std::string &s = utf8Text(kind);
    // Sized to the UTF-8 byte count, by the same one-unit-per-byte bound.
    o.resize(s.size());
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(reinterpret_cast<UChar *>(o.data()), static_cast<int32_t>(o.size()), &len, s.data(),
                  static_cast<int32_t>(s.size()), &err);
    // A failure leaves the reference empty, so every converter's check against it fails and its
    // row skips.
    o.resize(U_SUCCESS(err) ? size_t(len) : 0);
  }
  return o;
}

const std::string &icuUtf8(int kind) {
  static std::string out[2];
  std::string &o = out[kind];
  if (o.empty()) {
    std::vector<uint16_t> src = utf16Text(kind);
    // Three bytes per unit is enough: a surrogate pair is two units but only four bytes.
    o.resize(src.size() * 3);
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(o.data(), static_cast<int32_t>(o.size()), &len, reinterpret_cast<const UChar *>(src.data()),
                static_cast<int32_t>(src.size()), &err);
    o.resize(U_SUCCESS(err) ? size_t(len) : 0);
  }
  return o;
}

void checkSame(benchmark::State &state, const void *out, size_t bytes, const void *ref, size_t refBytes) {
  // Compares the lengths first, so memcmp never reads past the shorter buffer.
  if (bytes != refBytes || memcmp(out, ref, bytes) != 0) state.SkipWithError("output differs from ICU's");
}

// Called after the timing loop, so iterations() holds the final count.
void label(benchmark::State &state, size_t bytes) {
  state.SetLabel(state.range(0) == 0 ? "ascii-heavy" : "mixed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The library's converter is run once untimed and checked against ICU before the timed loop.
void BM_Utf8ToUtf16_kuv(benchmark::State &state) {
  const std::string &s = utf8Text(static_cast<int>(state.range(0)));
  std::vector<uint16_t> out(s.size());
  const unsigned char *begin = reinterpret_cast<const unsigned char *>(s.data());
  {
    const unsigned char *in = begin;
    uint16_t *o = out.data();
    Utf8nToUtf16nSubst(&in, begin + s.size(), &o, out.data() + out.size(), nullptr, nullptr);
    const auto &ref = icuUtf16(static_cast<int>(state.range(0)));
    checkSame(state, out.data(), size_t(o - out.data()) * 2, ref.data(), ref.size() * 2);
  }
  for (auto _ : state) {
    const unsigned char *in = begin;
    uint16_t *o = out.data();
    // A nonzero return is treated as failure.
    if (Utf8nToUtf16nSubst(&in, begin + s.size(), &o, out.data() + out.size(), nullptr, nullptr))
      state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(o);
  }
  label(state, s.size());
}

void BM_Utf8ToUtf16_icu(benchmark::State &state) {
  const std::string &s = utf8Text(static_cast<int>(state.range(0)));
  std::vector<UChar> out(s.size());
  for (auto _ : state) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &len, s.data(),
                  static_cast<int32_t>(s.size()), &err);
    if (U_FAILURE(err)) state.SkipWithError("u_strFromUTF8 failed");
    benchmark::DoNotOptimize(len);
  }
  label(state, s.size());
}

// One conversion descriptor serves the check and every timed pass. In and out pointers and counts
// are reset each pass, because iconv advances them.
void iconvRun(benchmark::State &state, const char *to, const char *from, const char *src,
              size_t srcBytes, size_t dstBytes, const void *ref, size_t refBytes) {
  std::vector<char> out(dstBytes);
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  {
    char *in = const_cast<char *>(src), *o = out.data();
    size_t inLeft = srcBytes, outLeft = out.size();
    // The return value is not examined; the comparison that follows catches short or wrong output.
    iconv(cd, &in, &inLeft, &o, &outLeft);
    checkSame(state, out.data(), size_t(o - out.data()), ref, refBytes);
  }
  for (auto _ : state) {
    char *in = const_cast<char *>(src), *o = out.data();
    size_t inLeft = srcBytes, outLeft = out.size();
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1))
      state.SkipWithError("iconv failed");
    benchmark::DoNotOptimize(o);
  }
  iconv_close(cd);
}

void BM_Utf8ToUtf16_iconv(benchmark::State &state) {
  const std::string &s = utf8Text(static_cast<int>(state.range(0)));
  const auto &ref = icuUtf16(static_cast<int>(state.range(0)));
  // UTF-16LE makes iconv write no byte-order mark. Two output bytes per input byte is enough room.
  iconvRun(state, "UTF-16LE", "UTF-8", s.data(), s.size(), s.size() * 2, ref.data(), ref.size() * 2);
  label(state, s.size());
}

void BM_Utf16ToUtf8_kuv(benchmark::State &state) {
  std::vector<uint16_t> src = utf16Text(static_cast<int>(state.range(0)));
  std::vector<unsigned char> out(src.size() * 3);
  {
    const uint16_t *in = src.data();
    unsigned char *o = out.data();
    Utf16nToUtf8n(&in, src.data() + src.size(), &o, out.data() + out.size());
    const auto &ref = icuUtf8(static_cast<int>(state.range(0)));
    checkSame(state, out.data(), size_t(o - out.data()), ref.data(), ref.size());
  }
  for (auto _ : state) {
    const uint16_t *in = src.data();
    unsigned char *o = out.data();
    if (Utf16nToUtf8n(&in, src.data() + src.size(), &o, out.data() + out.size()))
      state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(o);
  }
  // Throughput is counted in UTF-16 bytes here, two per unit.
  label(state, src.size() * 2);
}

void BM_Utf16ToUtf8_icu(benchmark::State &state) {
  std::vector<uint16_t> src = utf16Text(static_cast<int>(state.range(0)));
  std::vector<char> out(src.size() * 3);
  for (auto _ : state) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len,
                reinterpret_cast<const UChar *>(src.data()), static_cast<int32_t>(src.size()), &err);
    if (U_FAILURE(err)) state.SkipWithError("u_strToUTF8 failed");
    benchmark::DoNotOptimize(len);
  }
  label(state, src.size() * 2);
}

void BM_Utf16ToUtf8_iconv(benchmark::State &state) {
  std::vector<uint16_t> src = utf16Text(static_cast<int>(state.range(0)));
  const auto &ref = icuUtf8(static_cast<int>(state.range(0)));
  iconvRun(state, "UTF-8", "UTF-16LE", reinterpret_cast<const char *>(src.data()), src.size() * 2,
           src.size() * 3, ref.data(), ref.size());
  label(state, src.size() * 2);
}

BENCHMARK(BM_Utf8ToUtf16_kuv)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf8ToUtf16_icu)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf8ToUtf16_iconv)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToUtf8_kuv)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToUtf8_icu)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToUtf8_iconv)->Arg(0)->Arg(1);

// Class test and case mapping over every unit of the BMP.
template <typename F>
void overBmp(benchmark::State &state, F f) {
  for (auto _ : state) {
    int sum = 0;
    // Calls f for each of the 65,536 units and sums the results, so the calls cannot be dropped.
    for (int c = 0; c <= 0xFFFF; ++c) sum += f(c);
    benchmark::DoNotOptimize(sum);
  }
  // 0x10000 items per iteration, one per unit.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 0x10000));
}

void BM_isalpha_kuv(benchmark::State &state) { overBmp(state, isalphaU16); }
// Converts ICU's UBool to int so both rows sum the same type.
void BM_isalpha_icu(benchmark::State &state) { overBmp(state, [](int c) { return int(u_isalpha(c)); }); }
void BM_tolower_kuv(benchmark::State &state) { overBmp(state, tolowerU16); }
void BM_tolower_icu(benchmark::State &state) { overBmp(state, [](int c) { return int(u_tolower(c)); }); }

BENCHMARK(BM_isalpha_kuv);
BENCHMARK(BM_isalpha_icu);
BENCHMARK(BM_tolower_kuv);
BENCHMARK(BM_tolower_icu);

}  // namespace
