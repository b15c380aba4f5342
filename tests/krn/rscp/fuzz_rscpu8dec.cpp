// libFuzzer target over the UTF-8 decoders (to UCS-2, UCS-4 and UTF-16, in
// the machine's order and byte-swapped; validating with and without a
// substitute, refusing control codes, unchecked). Input: which decoder, the
// substitute and how it is given, a destination chunk, a source cut, then
// the UTF-8 bytes. What a decoder accepts whole encodes back to the same
// bytes, and UTF-16 agrees with UCS-4.
#include <stdint.h>

#include "krn/rscp/rscpu46r.h"
#include "krn/rscp/rscpu82r.h"
#include "krn/rscp/rscpu82w.h"
#include "krn/rscp/rscpu84r.h"
#include "krn/rscp/rscpu84w.h"
#include "krn/rscp/rscpu86r.h"
#include "krn/rscp/rscpu86w.h"
#include "tests/krn/rscp/rscpu_fuzz.h"

namespace {

using rscpufuzz::Conv;
using rscpufuzz::Extra;
using U8 = unsigned char;

#define SUBST(f) [](const U8 **s, const U8 *e, auto **d, auto *de, const Extra &x) { return f(s, e, d, de, x.subst, x.count); }
#define PLAIN(f) [](const U8 **s, const U8 *e, auto **d, auto *de, const Extra &) { return f(s, e, d, de); }

const Conv<U8, uint16_t> kTo16[] = {
    {"Utf8nToU2nSubst", SUBST(Utf8nToU2nSubst), 1, false},
    {"Utf8nToU2nNoCCSubst", SUBST(Utf8nToU2nNoCCSubst), 1, false},
    {"Utf8nToU2nGD", PLAIN(Utf8nToU2nGD), 1, false},
    {"Utf8nToU2nSwSubst", SUBST(Utf8nToU2nSwSubst), 1, false},
    {"Utf8nToU2nSwNoCCSubst", SUBST(Utf8nToU2nSwNoCCSubst), 1, false},
    {"Utf8nToU2nSwGD", PLAIN(Utf8nToU2nSwGD), 1, false},
    {"Utf8nToUtf16nSubst", SUBST(Utf8nToUtf16nSubst), 2, false},
    {"Utf8nToUtf16nNoCCSubst", SUBST(Utf8nToUtf16nNoCCSubst), 2, false},
    {"Utf8nToUtf16nGD", PLAIN(Utf8nToUtf16nGD), 2, false},
    {"Utf8nToUtf16nSubstAll", SUBST(Utf8nToUtf16nSubstAll), 2, false},
    {"Utf8nToUtf16nSwSubst", SUBST(Utf8nToUtf16nSwSubst), 2, false},
    {"Utf8nToUtf16nSwNoCCSubst", SUBST(Utf8nToUtf16nSwNoCCSubst), 2, false},
    {"Utf8nToUtf16nSwGD", PLAIN(Utf8nToUtf16nSwGD), 2, false},
};
const Conv<U8, uint32_t> kTo32[] = {
    {"Utf8nToU4nSubst", SUBST(Utf8nToU4nSubst), 1, false},
    {"Utf8nToU4nNoCCSubst", SUBST(Utf8nToU4nNoCCSubst), 1, false},
    {"Utf8nToU4nGD", PLAIN(Utf8nToU4nGD), 1, false},
    {"Utf8nToU4nSwSubst", SUBST(Utf8nToU4nSwSubst), 1, false},
    {"Utf8nToU4nSwNoCCSubst", SUBST(Utf8nToU4nSwNoCCSubst), 1, false},
    {"Utf8nToU4nSwGD", PLAIN(Utf8nToU4nSwGD), 1, false},
};
constexpr size_t k16 = sizeof kTo16 / sizeof kTo16[0];
constexpr size_t k32 = sizeof kTo32 / sizeof kTo32[0];

// The units encoded back with enc into a roomy destination.
template <typename U>
std::vector<U8> encodeBack(int (*enc)(const U **, const U *, U8 **, U8 *), const std::vector<U> &units, int *rc) {
  std::vector<U8> out(units.size() * 6 + 1);
  const U *s = units.data();
  U8 *d = out.data();
  *rc = enc(&s, s + units.size(), &d, out.data() + out.size());
  out.resize(static_cast<size_t>(d - out.data()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Each input is converted some hundred times over; longer ones find
  // nothing shorter ones do not and only slow the search.
  if (size > rscpufuzz::kMaxInput) {
    return 0;
  }
  kuvfuzz::Input in(data, size);
  const size_t which = in.byte() % (k16 + k32);
  const uint8_t how = in.byte();
  uint32_t substValue = in.value<uint32_t>();
  const size_t chunk = in.byte() % 16;
  const size_t cutByte = in.byte();
  std::vector<U8> src = in.rest<U8>();
  const size_t cut = src.empty() ? 0 : cutByte % (src.size() + 1);
  uint32_t counted = 0;
  Extra x{(how & 1) != 0 ? &substValue : nullptr, (how & 2) != 0 ? &counted : nullptr, 0, 0};

  if (which < k16) {
    const Conv<U8, uint16_t> &c = kTo16[which];
    auto full = rscpufuzz::exercise(c, src, x, chunk, cut);
    // Accepted whole without substitutes: the UCS-2 units encode back to the input.
    if (full.rc == 0 && x.subst == nullptr && (which == 0 || which == 1)) {
      int rc;
      auto back = encodeBack<uint16_t>(U2nToUtf8n, full.out, &rc);
      kuvfuzz::check(rc == 0 && back == src, c.name, "does not encode back to the input");
    }
    // UTF-16 is UCS-4 in pairs.
    if (which == 6 && x.subst == nullptr) {
      auto u4 = rscpufuzz::run(kTo32[0], src, 0, src.size(), src.size() + 1, x);
      bool beyond = false;
      for (uint32_t v : u4.out) {
        beyond = beyond || v > 0x10FFFF;
      }
      kuvfuzz::check((full.rc == 0) == (u4.rc == 0 && !beyond), c.name, "UTF-16 and UCS-4 accept differently");
      if (full.rc == 0) {
        std::vector<uint16_t> pairs(u4.out.size() * 2 + 1);
        const uint32_t *s = u4.out.data();
        uint16_t *d = pairs.data();
        kuvfuzz::check(U4nToUtf16n(&s, s + u4.out.size(), &d, pairs.data() + pairs.size()) == 0, c.name,
                       "UCS-4 result not convertible");
        pairs.resize(static_cast<size_t>(d - pairs.data()));
        kuvfuzz::check(pairs == full.out, c.name, "UTF-16 and UCS-4 disagree");
      }
    }
  } else {
    const Conv<U8, uint32_t> &c = kTo32[which - k16];
    auto full = rscpufuzz::exercise(c, src, x, chunk, cut);
    if (full.rc == 0 && x.subst == nullptr && (which - k16 == 0 || which - k16 == 1)) {
      int rc;
      auto back = encodeBack<uint32_t>(U4nToUtf8n, full.out, &rc);
      kuvfuzz::check(rc == 0 && back == src, c.name, "does not encode back to the input");
    }
  }
  return 0;
}
