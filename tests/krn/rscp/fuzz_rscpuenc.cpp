// libFuzzer target over the converters from UCS-2, UTF-16 and UCS-4 (to
// UTF-8 in every mode, in the machine's order and byte-swapped; between
// UTF-16 and UCS-4; the UTF-16 repair copy). Input: which converter, the
// substitute and mode, a destination chunk, a source cut, then the source
// units. What an encoder takes whole decodes back to the same units.
#include <stdint.h>

#include "krn/rscp/rscpu46r.h"
#include "krn/rscp/rscpu66r.h"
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

// Wraps a four-argument converter into the five-argument form the tables expect and ignores the
// Extra; its parameters are generic, so one macro fits every source and destination unit type
// below.
#define PLAIN(f) [](const auto **s, const auto *e, auto **d, auto *de, const Extra &) { return f(s, e, d, de); }

// Positions matter: the round-trip checks below name entries 0, 4 and 5 by index, so inserting or
// reordering entries changes which converters are checked.
const Conv<uint16_t, U8> kFrom16[] = {
    {"U2nToUtf8n", PLAIN(U2nToUtf8n), 3, false},
    {"U2nToUtf8nNoCC", PLAIN(U2nToUtf8nNoCC), 3, false},
    {"U2nSwToUtf8n", PLAIN(U2nSwToUtf8n), 3, false},
    {"U2nSwToUtf8nNoCC", PLAIN(U2nSwToUtf8nNoCC), 3, false},
    {"Utf16nToUtf8nBase",
     [](const uint16_t **s, const uint16_t *e, U8 **d, U8 *de, const Extra &x) {
       // Only this entry takes both the substitute unit and the mode from the input; mode is 0 to
       // 3.
       return Utf16nToUtf8nBase(s, e, d, de, x.substUnit, x.mode);
     },
     6, false},
    {"Utf16nToUtf8n", PLAIN(Utf16nToUtf8n), 4, false},
    {"Utf16nToUtf8nGD", PLAIN(Utf16nToUtf8nGD), 4, false},
    {"Utf16nToUtf8nNoCC", PLAIN(Utf16nToUtf8nNoCC), 4, false},
    {"Utf16nToUtf8nSubst",
     [](const uint16_t **s, const uint16_t *e, U8 **d, U8 *de, const Extra &x) {
       // Gets the substitute unit from the input but no mode.
       return Utf16nToUtf8nSubst(s, e, d, de, x.substUnit);
     },
     6, false},
    {"Utf16nToUtf8nSubstAll", PLAIN(Utf16nToUtf8nSubstAll), 4, false},
    {"Utf16nSwToUtf8n", PLAIN(Utf16nSwToUtf8n), 4, false},
    {"Utf16nSwToUtf8nGD", PLAIN(Utf16nSwToUtf8nGD), 4, false},
    {"Utf16nSwToUtf8nNoCC", PLAIN(Utf16nSwToUtf8nNoCC), 4, false},
};
// Entries 0 and 1 are round-trip checked by position, through the `which - k16 <= 1` test.
const Conv<uint32_t, U8> kFrom32[] = {
    {"U4nToUtf8n", PLAIN(U4nToUtf8n), 6, false},
    {"U4nToUtf8nNoCC", PLAIN(U4nToUtf8nNoCC), 6, false},
    {"U4nToUtf8nGD", PLAIN(U4nToUtf8nGD), 6, false},
    {"U4nSwToUtf8n", PLAIN(U4nSwToUtf8n), 6, false},
    {"U4nSwToUtf8nNoCC", PLAIN(U4nSwToUtf8nNoCC), 6, false},
    {"U4nSwToUtf8nGD", PLAIN(U4nSwToUtf8nGD), 6, false},
};
// Reached by its own selector value and also used to bring UCS-4 back to UTF-16 in the round trip
// of k16ToU4.
const Conv<uint32_t, uint16_t> kU4To16 = {"U4nToUtf16n", PLAIN(U4nToUtf16n), 2, false};
const Conv<uint16_t, uint32_t> k16ToU4 = {"Utf16nToU4n", PLAIN(Utf16nToU4n), 1, false};
const Conv<uint16_t, uint16_t> k16To16 = {"Utf16nToUtf16n", PLAIN(Utf16nToUtf16n), 2, true};
// The selector range is k16 + k32 + 3, so an entry added to either table moves the three
// standalone selector values along with it.
constexpr size_t k16 = sizeof kFrom16 / sizeof kFrom16[0];
constexpr size_t k32 = sizeof kFrom32 / sizeof kFrom32[0];

// UTF-8 decoded back with dec (no substitute) into a roomy destination.
template <typename U>
std::vector<U> decodeBack(int (*dec)(const U8 **, const U8 *, U **, U *, const uint32_t *, uint32_t *),
                          const std::vector<U8> &bytes, int *rc) {
  // Here each input byte yields at most one unit, so bytes.size() units always fit; the extra unit
  // keeps the vector non-empty for empty input.
  std::vector<U> out(bytes.size() + 1);
  const U8 *s = bytes.data();
  U *d = out.data();
  *rc = dec(&s, s + bytes.size(), &d, out.data() + out.size(), nullptr, nullptr);
  // d stops one past the last written unit; for "abc" the vector of 4 shrinks to 3.
  out.resize(static_cast<size_t>(d - out.data()));
  return out;
}

// Gives a cut from 0 to n inclusive; cutByte 200 gives 0 for n = 7 (200 % 8) and 2 for n = 10 (200
// % 11).
size_t cutOf(size_t cutByte, size_t n) { return n == 0 ? 0 : cutByte % (n + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Each input is converted some hundred times over; longer ones find
  // nothing shorter ones do not and only slow the search.
  if (size > rscpufuzz::kMaxInput) {
    return 0;
  }
  kuvfuzz::Input in(data, size);
  // With 13 and 6 table entries the selector runs 0 to 21: 0 to 12 UCS-2/UTF-16 encoders, 13 to 18
  // UCS-4 encoders, 19 k16ToU4, 20 k16To16, 21 kU4To16.
  const size_t which = in.byte() % (k16 + k32 + 3);
  const int mode = in.byte() % 4;
  // Four input bytes reinterpreted as int, so the substitute unit may be negative.
  const int substUnit = static_cast<int>(in.value<uint32_t>());
  const size_t chunk = in.byte() % 16;
  const size_t cutByte = in.byte();
  // Unlike the decoder target, no substitute pointer or counter is passed; only the unit and the
  // mode come from the input.
  Extra x{nullptr, nullptr, substUnit, mode};
  using kuvfuzz::check;

  if (which < k16) {
    std::vector<uint16_t> src = in.rest<uint16_t>();
    const Conv<uint16_t, U8> &c = kFrom16[which];
    auto full = rscpufuzz::exercise(c, src, x, chunk, cutOf(cutByte, src.size()));
    int rc;
    // Only U2nToUtf8n is held to decode back through Utf8nToU2nSubst without a substitute.
    if (full.rc == 0 && which == 0) {
      check(decodeBack<uint16_t>(Utf8nToU2nSubst, full.out, &rc) == src && rc == 0, c.name,
            "does not decode back to the input");
    }
    // Utf16nToUtf8nBase joins the round trip only with mode 0; the other modes are not held to it.
    if (full.rc == 0 && (which == 5 || (which == 4 && mode == 0))) {
      check(decodeBack<uint16_t>(Utf8nToUtf16nSubst, full.out, &rc) == src && rc == 0, c.name,
            "does not decode back to the input");
    }
  } else if (which < k16 + k32) {
    std::vector<uint32_t> src = in.rest<uint32_t>();
    const Conv<uint32_t, U8> &c = kFrom32[which - k16];
    auto full = rscpufuzz::exercise(c, src, x, chunk, cutOf(cutByte, src.size()));
    int rc;
    if (full.rc == 0 && which - k16 <= 1) {
      check(decodeBack<uint32_t>(Utf8nToU4nSubst, full.out, &rc) == src && rc == 0, c.name,
            "does not decode back to the input");
    }
  } else if (which == k16 + k32) {
    std::vector<uint16_t> src = in.rest<uint16_t>();
    auto full = rscpufuzz::exercise(k16ToU4, src, x, chunk, cutOf(cutByte, src.size()));
    if (full.rc == 0) {
      // UCS-4 from a whole UTF-16 conversion must come back through U4nToUtf16n as exactly the
      // source units.
      auto back = rscpufuzz::run(kU4To16, full.out, 0, full.out.size(), src.size() + 1, x);
      check(back.rc == 0 && back.out == src, k16ToU4.name, "does not come back as the input");
    }
  } else if (which == k16 + k32 + 1) {
    std::vector<uint16_t> src = in.rest<uint16_t>();
    // No round trip here: only the checks inside exercise apply.
    rscpufuzz::exercise(k16To16, src, x, chunk, cutOf(cutByte, src.size()));
  } else {
    std::vector<uint32_t> src = in.rest<uint32_t>();
    rscpufuzz::exercise(kU4To16, src, x, chunk, cutOf(cutByte, src.size()));
  }
  return 0;
}
