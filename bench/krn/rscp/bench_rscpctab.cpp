// 1100 -> 4103 on 1 MiB of Latin-1 prose four ways: the exported
// single-byte table applied in a plain loop, rscpCConvert, glibc iconv
// (ISO-8859-1 to UTF-16LE) and ICU's ucnv_convertEx; the four outputs are
// compared before anything is timed. Beside them the neutral entry against
// rscpCConvert on 32 B and 2 KiB, with the buffers at even and at odd
// addresses.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <string.h>
#include <unicode/ucnv.h>

#include <string>
#include <vector>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpctab.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpneut.h"

namespace {

constexpr size_t kSize = 1 << 20;

// A single instance, built on first use by setup(), serves every benchmark in this file.
struct Setup {
  std::string input, expected;
  // One UTF-16 unit per Latin-1 byte value, filled from the activated object's exported table.
  uint16_t table[256];
  mutable rscpCObj_t obj;  // converting counts into it
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  UConverter *icu_from = nullptr, *icu_to = nullptr;
  std::string error;

  Setup() {
    ThrProcInit();
    if (rscpi_init(-1) != 0) {
      error = "rscpi_init failed";
      return;
    }
    static const char *const kWords[] = {"Stra\xDF" "e", "und", "M\xFCller", "fahren", "nach", "K\xF6ln", "mit",
                                         "dem", "Zug", "sch\xF6n", "Wetter", "B\xE4" "cker", "Brot", "Abend"};
    for (size_t k = 0; input.size() < kSize; ++k) {
      input += kWords[(k * 7) % (sizeof kWords / sizeof *kWords)];
      input += k % 11 == 10 ? ".\n" : " ";
    }
    // The cut can split the last word, leaving the input at exactly kSize bytes.
    input.resize(kSize);
    rscpCInit(&obj, "1100", "4103", RSCPC_MISS_SUBST, 0, 0);
    rscpCSetCtrlCodeCv(&obj, 1);
    rscpCSetKUVOwnChCv(&obj, 0);
    // If the activated object does not report the single-byte-to-UTF-16 shortcut or will not
    // export its table, every benchmark here is skipped.
    if (rscpCActivate(&obj) != 0 || rscpCGetShortCutType(&obj) != RSCPCTAB_SB_TO_U16 ||
        rscpCGetSingleByte2UnicodeTab(&obj, table) != 0) {
      error = "no exported table";
      return;
    }
    cd = iconv_open("UTF-16LE", "ISO-8859-1");
    UErrorCode err = U_ZERO_ERROR;
    icu_from = ucnv_open("ISO-8859-1", &err);
    icu_to = ucnv_open("UTF-16LE", &err);
    if (cd == reinterpret_cast<iconv_t>(-1) || U_FAILURE(err)) {
      error = "converters not opened";
      return;
    }
    // Each Latin-1 byte becomes one 16-bit unit, so 1 MiB of input needs 2 MiB of output.
    std::string a(2 * kSize, '\0'), b = a, c = a, d = a;
    viaTable(&a);
    viaConvert(&b);
    viaIconv(&c);
    viaIcu(&d);
    // expected is kept even on a mismatch, but the error string makes every run skip.
    if (a != b || a != c || a != d) error = "the four outputs differ";
    expected = a;
  }
  void viaTable(std::string *out) const {
    uint16_t *o = reinterpret_cast<uint16_t *>(&(*out)[0]);
    const unsigned char *i = reinterpret_cast<const unsigned char *>(input.data());
    // The lookup stores uint16_t in host byte order, so it matches the UTF-16LE outputs only where
    // the host is little-endian.
    for (size_t k = 0; k < kSize; ++k) o[k] = table[i[k]];
  }
  void viaConvert(std::string *out) const {
    unsigned char *o = reinterpret_cast<unsigned char *>(&(*out)[0]);
    const unsigned char *i = reinterpret_cast<const unsigned char *>(input.data());
    // The return code is ignored here, and the output limit is the full buffer.
    rscpCConvert(&obj, &o, o + out->size(), &i, i + input.size());
  }
  void viaIconv(std::string *out) const {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(input.data()), *op = &(*out)[0];
    size_t il = input.size(), ol = out->size();
    iconv(cd, &ip, &il, &op, &ol);
  }
  void viaIcu(std::string *out) const {
    char *op = &(*out)[0];
    const char *ip = input.data();
    UErrorCode err = U_ZERO_ERROR;
    // With null pivot pointers ICU uses its own pivot buffer; reset and flush make each call a
    // complete, fresh conversion.
    ucnv_convertEx(icu_to, icu_from, &op, out->data() + out->size(), &ip, input.data() + input.size(), nullptr,
                   nullptr, nullptr, nullptr, true, true, &err);
  }
};

Setup &setup() {
  // The object is heap-allocated and never deleted, so it outlives every benchmark; the
  // function-local static builds it once on the first call.
  static Setup *s = new Setup;
  return *s;
}

// The member pointer chooses the conversion path, so all four ways share one timing loop and byte
// count.
template <void (Setup::*Way)(std::string *) const>
void run(benchmark::State &state) {
  Setup &s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(2 * kSize, '\0');
  for (auto _ : state) {
    (s.*Way)(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_Latin1ToUtf16_Table(benchmark::State &state) { run<&Setup::viaTable>(state); }
void BM_Latin1ToUtf16_Iconv(benchmark::State &state) { run<&Setup::viaIconv>(state); }
void BM_Latin1ToUtf16_Icu(benchmark::State &state) { run<&Setup::viaIcu>(state); }
void BM_Latin1ToUtf16_Convert(benchmark::State &state) { run<&Setup::viaConvert>(state); }

// range(0): input bytes; range(1): 1 for buffers at odd addresses.
template <bool Neutral>
void small(benchmark::State &state) {
  Setup &s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  size_t n = static_cast<size_t>(state.range(0));
  int odd = static_cast<int>(state.range(1));
  // uint64_t vectors give 8-byte-aligned storage, and adding odd shifts both buffers by one byte;
  // for 32 bytes, 6 and 10 words hold 48 and 80 bytes, more than 33 and 65.
  std::vector<uint64_t> ibuf(n / 8 + 2), obuf(n / 4 + 2);
  unsigned char *ib = reinterpret_cast<unsigned char *>(ibuf.data()) + odd;
  unsigned char *ob = reinterpret_cast<unsigned char *>(obuf.data()) + odd;
  memcpy(ib, s.input.data(), n);
  for (auto _ : state) {
    unsigned char *o = ob;
    const unsigned char *i = ib;
    // Both entries use the same activated object and the same 2n-byte output limit.
    int rc = Neutral ? rscpCConvertNeutral(&s.obj, &o, ob + 2 * n, &i, ib + n)
                     : rscpCConvert(&s.obj, &o, ob + 2 * n, &i, ib + n);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Small_Neutral(benchmark::State &state) { small<true>(state); }
void BM_Small_Convert(benchmark::State &state) { small<false>(state); }

}  // namespace

BENCHMARK(BM_Latin1ToUtf16_Table);
BENCHMARK(BM_Latin1ToUtf16_Convert);
BENCHMARK(BM_Latin1ToUtf16_Iconv);
BENCHMARK(BM_Latin1ToUtf16_Icu);
BENCHMARK(BM_Small_Neutral)->Args({32, 0})->Args({32, 1})->Args({2048, 0})->Args({2048, 1});
BENCHMARK(BM_Small_Convert)->Args({32, 0})->Args({32, 1})->Args({2048, 0})->Args({2048, 1});
