// The UTF-16 text API next to ICU and glibc, in one run: string scans and
// copies on 16 B and 64 KiB, UTF-8 <-> UTF-16 string conversion on
// ASCII-heavy and mixed text (ICU, iconv), and fgetsU16 over a 4 MiB UTF-8
// file (fgetws in the C.UTF-8 locale). Each row checks its result against
// the baseline's once before timing.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <locale.h>
#include <stdio.h>
#include <unistd.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <wchar.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "i18n/kuvu16/u16_conv.h"
#include "i18n/kuvu16/u16_get.h"
#include "i18n/kuvu16/u16_str.h"

namespace {

// ---- strings ------------------------------------------------------------------

// A string of bytes/2 units with its terminator at the end.
std::vector<KUV_UTF16> units(int64_t bytes) {
  // bytes/2 units: Arg 16 gives 8 units (7 letters and the terminator), and 64 << 10 gives 32768
  // units. bytes must be at least 2, or back() has no element.
  std::vector<KUV_UTF16> v(static_cast<size_t>(bytes / 2));
  // Cycles through 50 nonzero values from 0x41, so the only zero is the terminator at the end.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<KUV_UTF16>(0x41 + i % 50);
  v.back() = 0;
  return v;
}

// Counts the whole buffer, the terminator included.
void bytesDone(benchmark::State &state) { state.SetBytesProcessed(state.iterations() * state.range(0)); }

void BM_strlen_kuv(benchmark::State &state) {
  auto s = units(state.range(0));
  // Checked once before timing; a mismatch still runs the loop but marks the row as failed.
  if (strlenU16(s.data()) != size_t(u_strlen(reinterpret_cast<const UChar *>(s.data()))))
    state.SkipWithError("length differs from ICU's");
  for (auto _ : state) benchmark::DoNotOptimize(strlenU16(s.data()));
  bytesDone(state);
}

void BM_strlen_icu(benchmark::State &state) {
  auto s = units(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(u_strlen(reinterpret_cast<const UChar *>(s.data())));
  bytesDone(state);
}

void BM_strcpy_s_kuv(benchmark::State &state) {
  auto s = units(state.range(0));
  // The same size as the source including its terminator, so the bounded copy fits exactly.
  std::vector<KUV_UTF16> d(s.size());
  strcpy_sU16(d.data(), d.size(), s.data());
  // Vector equality compares every unit, the terminator included.
  if (d != s) state.SkipWithError("copy differs from the source");
  for (auto _ : state) {
    benchmark::DoNotOptimize(strcpy_sU16(d.data(), d.size(), s.data()));
    // Makes the copied units count as observed, so the copy cannot be dropped as unused.
    benchmark::ClobberMemory();
  }
  bytesDone(state);
}

void BM_strcpy_icu(benchmark::State &state) {
  auto s = units(state.range(0));
  std::vector<KUV_UTF16> d(s.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        u_strcpy(reinterpret_cast<UChar *>(d.data()), reinterpret_cast<const UChar *>(s.data())));
    benchmark::ClobberMemory();
  }
  bytesDone(state);
}

void BM_memcmp_kuv(benchmark::State &state) {
  auto a = units(state.range(0));
  auto b = a;
  // Every unit of a is between 0x41 and 0x72, so 0x7A in the middle makes b the greater one; both
  // sides must agree that a sorts first.
  b[b.size() / 2] = 0x7A;
  // Only the sign of a comparison is defined, so results are reduced to -1, 0 or 1 before
  // comparing.
  auto sign = [](long v) { return (v > 0) - (v < 0); };
  if (sign(memcmpU16(a.data(), b.data(), a.size())) !=
      sign(u_memcmp(reinterpret_cast<const UChar *>(a.data()), reinterpret_cast<const UChar *>(b.data()),
                    static_cast<int32_t>(a.size()))))
    state.SkipWithError("order differs from ICU's");
  // b is made equal to a again, so the timed compare scans the whole length, as the ICU row does.
  b = a;
  for (auto _ : state) benchmark::DoNotOptimize(memcmpU16(a.data(), b.data(), a.size()));
  bytesDone(state);
}

void BM_memcmp_icu(benchmark::State &state) {
  auto a = units(state.range(0));
  auto b = a;
  for (auto _ : state)
    benchmark::DoNotOptimize(u_memcmp(reinterpret_cast<const UChar *>(a.data()),
                                      reinterpret_cast<const UChar *>(b.data()), static_cast<int32_t>(a.size())));
  bytesDone(state);
}

BENCHMARK(BM_strlen_kuv)->Arg(16)->Arg(64 << 10);
BENCHMARK(BM_strlen_icu)->Arg(16)->Arg(64 << 10);
BENCHMARK(BM_strcpy_s_kuv)->Arg(16)->Arg(64 << 10);
BENCHMARK(BM_strcpy_icu)->Arg(16)->Arg(64 << 10);
BENCHMARK(BM_memcmp_kuv)->Arg(16)->Arg(64 << 10);
BENCHMARK(BM_memcmp_icu)->Arg(16)->Arg(64 << 10);

// ---- conversions --------------------------------------------------------------

// Kind 0: message text with one non-ASCII character in about fifty; kind 1:
// a quarter each of characters of one to four UTF-8 bytes. As UTF-16 and as
// UTF-8 (ICU's encoding, four bytes for a pair).
struct Text {
  // The UTF-16 text itself, built first.
  std::vector<KUV_UTF16> u16;
  // ICU's UTF-8 of u16, used as the input for one direction and as the reference for the other.
  std::string u8;
};

const Text &text(int kind) {
  static Text texts[2];
  Text &t = texts[kind];
  if (!t.u16.empty()) return t;
  // A fixed seed gives the same texts on every run.
  std::mt19937 rng(7);
  static const uint32_t ranges[4][2] = {{0x20, 0x7E}, {0xA0, 0x7FF}, {0x800, 0xD7FF}, {0x10000, 0x1FFFF}};
  // Stops at 32 Ki units or one unit more, when the last character is a pair.
  while (t.u16.size() < 32 * 1024) {
    uint32_t c;
    if (kind == 0) {
      // One character in fifty on average is 0x20AC; the rest are one of the 26 units from 0x61.
      c = rng() % 50 == 0 ? 0x20AC : 0x61 + rng() % 26;
    } else {
      const uint32_t *r = ranges[rng() % 4];
      c = r[0] + rng() % (r[1] - r[0] + 1);
    }
    // Splits into a surrogate pair. 0x1FFFF gives 0xD800 + (0xFFFF >> 10) = 0xD83F and 0xDC00 +
    // 0x3FF = 0xDFFF. Masking c alone is enough, because 0x10000 has no bits in the low ten.
    if (c > 0xFFFF) {
      t.u16.push_back(static_cast<KUV_UTF16>(0xD800 + ((c - 0x10000) >> 10)));
      t.u16.push_back(static_cast<KUV_UTF16>(0xDC00 + (c & 0x3FF)));
    } else {
      t.u16.push_back(static_cast<KUV_UTF16>(c));
    }
  }
  // Three bytes per unit bounds the UTF-8 size, since a pair needs only four.
  std::vector<char> out(t.u16.size() * 3);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar *>(t.u16.data()),
              static_cast<int32_t>(t.u16.size()), &err);
  t.u8.assign(out.data(), static_cast<size_t>(len));
  return t;
}

void label(benchmark::State &state, size_t bytes) {
  state.SetLabel(state.range(0) == 0 ? "ascii-heavy" : "mixed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void checkSame(benchmark::State &state, const void *out, size_t bytes, const void *ref, size_t refBytes) {
  if (bytes != refBytes || memcmp(out, ref, bytes) != 0) state.SkipWithError("output differs from ICU's");
}

void iconvRun(benchmark::State &state, const char *to, const char *from, const char *src, size_t srcBytes,
              size_t dstBytes, const void *ref, size_t refBytes) {
  std::vector<char> out(dstBytes);
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  {
    char *in = const_cast<char *>(src), *o = out.data();
    size_t inLeft = srcBytes, outLeft = out.size();
    iconv(cd, &in, &inLeft, &o, &outLeft);
    checkSame(state, out.data(), size_t(o - out.data()), ref, refBytes);
  }
  for (auto _ : state) {
    char *in = const_cast<char *>(src), *o = out.data();
    size_t inLeft = srcBytes, outLeft = out.size();
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) state.SkipWithError("iconv failed");
    benchmark::DoNotOptimize(o);
  }
  iconv_close(cd);
}

void BM_Utf8n_To_U16(benchmark::State &state) {
  const Text &t = text(static_cast<int>(state.range(0)));
  std::vector<KUV_UTF16> out(t.u8.size());
  // Room for one unit per byte. The result counts the units stored and is compared with u16, the
  // text u8 was made from.
  size_t stored = Utf8n_To_U16(out.data(), out.size(), t.u8.data(), t.u8.size(), nullptr, 0);
  checkSame(state, out.data(), stored * 2, t.u16.data(), t.u16.size() * 2);
  for (auto _ : state) {
    size_t n = Utf8n_To_U16(out.data(), out.size(), t.u8.data(), t.u8.size(), nullptr, 0);
    // The texts are never empty, so a return of 0 can only mean failure.
    if (n == 0) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(n);
  }
  label(state, t.u8.size());
}

void BM_u_strFromUTF8(benchmark::State &state) {
  const Text &t = text(static_cast<int>(state.range(0)));
  std::vector<UChar> out(t.u8.size());
  for (auto _ : state) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &len, t.u8.data(), static_cast<int32_t>(t.u8.size()),
                  &err);
    if (U_FAILURE(err)) state.SkipWithError("u_strFromUTF8 failed");
    benchmark::DoNotOptimize(len);
  }
  label(state, t.u8.size());
}

void BM_iconv_Utf8ToUtf16(benchmark::State &state) {
  const Text &t = text(static_cast<int>(state.range(0)));
  iconvRun(state, "UTF-16LE", "UTF-8", t.u8.data(), t.u8.size(), t.u8.size() * 2, t.u16.data(), t.u16.size() * 2);
  label(state, t.u8.size());
}

void BM_U16n_To_Utf8n_U16(benchmark::State &state) {
  const Text &t = text(static_cast<int>(state.range(0)));
  std::vector<char> out(t.u16.size() * 3);
  size_t bytes = U16n_To_Utf8n_U16(out.data(), out.size(), t.u16.data(), t.u16.size());
  // It writes a pair as two three-byte surrogates: ICU's CESU-8 is the same.
  {
    std::vector<char> ref(t.u16.size() * 3);
    UErrorCode err = U_ZERO_ERROR;
    // A fresh converter serves only the reference and is closed right after.
    UConverter *cesu = ucnv_open("CESU-8", &err);
    int32_t len = ucnv_fromUChars(cesu, ref.data(), static_cast<int32_t>(ref.size()),
                                  reinterpret_cast<const UChar *>(t.u16.data()), static_cast<int32_t>(t.u16.size()),
                                  &err);
    ucnv_close(cesu);
    // A failed reference conversion gives a reference length of 0, and the check fails.
    checkSame(state, out.data(), bytes, ref.data(), U_SUCCESS(err) ? size_t(len) : 0);
  }
  for (auto _ : state) {
    size_t n = U16n_To_Utf8n_U16(out.data(), out.size(), t.u16.data(), t.u16.size());
    if (n == 0) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(n);
  }
  label(state, t.u16.size() * 2);
}

void BM_u_strToUTF8(benchmark::State &state) {
  const Text &t = text(static_cast<int>(state.range(0)));
  std::vector<char> out(t.u16.size() * 3);
  for (auto _ : state) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar *>(t.u16.data()),
                static_cast<int32_t>(t.u16.size()), &err);
    if (U_FAILURE(err)) state.SkipWithError("u_strToUTF8 failed");
    benchmark::DoNotOptimize(len);
  }
  label(state, t.u16.size() * 2);
}

void BM_iconv_Utf16ToUtf8(benchmark::State &state) {
  const Text &t = text(static_cast<int>(state.range(0)));
  // Compared with ICU's UTF-8, which writes four bytes for a pair.
  iconvRun(state, "UTF-8", "UTF-16LE", reinterpret_cast<const char *>(t.u16.data()), t.u16.size() * 2,
           t.u16.size() * 3, t.u8.data(), t.u8.size());
  label(state, t.u16.size() * 2);
}

BENCHMARK(BM_Utf8n_To_U16)->Arg(0)->Arg(1);
BENCHMARK(BM_u_strFromUTF8)->Arg(0)->Arg(1);
BENCHMARK(BM_iconv_Utf8ToUtf16)->Arg(0)->Arg(1);
BENCHMARK(BM_U16n_To_Utf8n_U16)->Arg(0)->Arg(1);
BENCHMARK(BM_u_strToUTF8)->Arg(0)->Arg(1);
BENCHMARK(BM_iconv_Utf16ToUtf8)->Arg(0)->Arg(1);

// ---- lines from a file ----------------------------------------------------------

// A 4 MiB file of mixed-text lines, made once per run.
FILE *lineFile() {
  // Kept open for the whole run; tmpfile removes the file when the process exits.
  static FILE *f = nullptr;
  if (f != nullptr) return f;
  f = tmpfile();
  const std::string &mixed = text(1).u8;
  const std::string &plain = text(0).u8;
  size_t written = 0;
  // Each line starts 97 bytes further on, and lines alternate between the plain and the mixed
  // text.
  for (size_t at = 0; written < (4u << 20); at += 97) {
    const std::string &src = (at / 97) % 2 ? mixed : plain;
    // Whole characters only: cut where a lead byte or ASCII starts.
    size_t from = at % (src.size() - 200);
    while ((src[from] & 0xC0) == 0x80) ++from;
    // 80 bytes, then extended to the next character boundary, so each line holds 80 to 83 bytes.
    // Starting below size − 200 keeps to inside the text.
    size_t to = from + 80;
    while ((src[to] & 0xC0) == 0x80) ++to;
    fwrite(src.data() + from, 1, to - from, f);
    fputc('\n', f);
    // The newline is counted as well. Writing stops once the total reaches 4 MiB, so the file is
    // that size or a line more.
    written += to - from + 1;
  }
  // Flushed so that reads through this stream and through the duplicated descriptor in BM_fgetsws
  // both see every byte.
  fflush(f);
  return f;
}

// The lines the file holds, for the readers to match.
size_t fileLines() {
  // Counted once. Each line is at most 84 characters with its newline, so one read into a 256-unit
  // buffer returns exactly one line, and the readers' counts must equal this one.
  static size_t lines = [] {
    FILE *f = lineFile();
    rewind(f);
    size_t n = 0;
    for (int c; (c = fgetc(f)) != EOF;) n += c == '\n';
    return n;
  }();
  return lines;
}

void BM_fgetsU16(benchmark::State &state) {
  FILE *f = lineFile();
  KUV_UTF16 buf[256];
  for (auto _ : state) {
    // Rewound each pass, because the previous pass, or the line count, left the stream at end of
    // file.
    rewind(f);
    size_t lines = 0;
    while (fgetsU16(buf, 256, f) != nullptr) ++lines;
    if (lines != fileLines()) state.SkipWithError("lines differ from the file's");
    benchmark::DoNotOptimize(lines);
  }
  // Counted as 4 MiB per pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (4 << 20));
}

void BM_fgetws(benchmark::State &state) {
  // Sets the locale that the wide read uses to decode the UTF-8 file.
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    state.SkipWithError("no C.UTF-8 locale");
    return;
  }
  // A stream's orientation and conversion are fixed at its first wide read,
  // so the wide reader gets a stream of its own.
  FILE *f = fdopen(dup(fileno(lineFile())), "r");
  wchar_t buf[256];
  for (auto _ : state) {
    // The duplicate shares its file offset with lineFile's descriptor; rewind resets it before
    // each pass.
    rewind(f);
    size_t lines = 0;
    while (fgetws(buf, 256, f) != nullptr) ++lines;
    if (lines != fileLines()) state.SkipWithError("lines differ from the file's");
    benchmark::DoNotOptimize(lines);
  }
  fclose(f);
  // Set back to "C", so later rows do not run in the UTF-8 locale.
  setlocale(LC_CTYPE, "C");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (4 << 20));
}

BENCHMARK(BM_fgetsU16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fgetws)->Unit(benchmark::kMillisecond);

}  // namespace
