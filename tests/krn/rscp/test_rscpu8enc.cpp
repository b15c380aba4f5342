// UTF-8 encoders from UCS-2, UCS-4 and UTF-16, and the conversions among
// UCS-4 and UTF-16.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpu46r.h"
#include "krn/rscp/rscpu66r.h"
#include "krn/rscp/rscpu82r.h"
#include "krn/rscp/rscpu82w.h"
#include "krn/rscp/rscpu84r.h"
#include "krn/rscp/rscpu84w.h"
#include "krn/rscp/rscpu86r.h"
#include "krn/rscp/rscpu86w.h"
#include "tests/krn/rscp/rscpu_testutil.h"

using namespace rscpu_test;

namespace {

// Every encoder takes the source cursor and the destination cursor by address, each with its end
// pointer, and returns a result code; `used` and `out` in the results are read from how far those
// cursors moved.
template <typename U>
using Enc = int (*)(const U **, const U *, unsigned char **, unsigned char *);

// `sw` marks encoders that read byte-swapped units, so `encode` feeds them `swapped(in, sw)`, and
// `noCC` marks those the control-code test expects to refuse C0, DEL and C1 values.
template <typename U>
struct Encoder {
  const char *name;
  Enc<U> fn;
  bool sw;
  bool noCC;
};

// Every UTF-16 encoder, as a function of the plain signature.
struct Utf16Encoder {
  const char *name;
  Enc<uint16_t> fn;
  bool sw;
  int mode;  // 0 plain, 1 unchecked, 2 no controls, 3 substituting by U+FFFD
};

// These wrappers fix the substitute at 0xFFFD and the last argument of `Utf16nToUtf8nBase`, so the
// base form fits `Enc<uint16_t>`; the fixed argument equals the `mode` it is listed with in
// `kUtf16Encoders`.
int base0(const uint16_t **s, const uint16_t *e, unsigned char **d, unsigned char *de) {
  return Utf16nToUtf8nBase(s, e, d, de, 0xFFFD, 0);
}
int base1(const uint16_t **s, const uint16_t *e, unsigned char **d, unsigned char *de) {
  return Utf16nToUtf8nBase(s, e, d, de, 0xFFFD, 1);
}
int base2(const uint16_t **s, const uint16_t *e, unsigned char **d, unsigned char *de) {
  return Utf16nToUtf8nBase(s, e, d, de, 0xFFFD, 2);
}
int base3(const uint16_t **s, const uint16_t *e, unsigned char **d, unsigned char *de) {
  return Utf16nToUtf8nBase(s, e, d, de, 0xFFFD, 3);
}
int substFFFD(const uint16_t **s, const uint16_t *e, unsigned char **d, unsigned char *de) {
  return Utf16nToUtf8nSubst(s, e, d, de, 0xFFFD);
}
int substFFFDOld(const uint16_t **s, const uint16_t *e, unsigned char **d, unsigned char *de) {
  return Utf16nToUtf8nSubstOld(s, e, d, de, 0xFFFD);
}

// The tests pick their expectations from the `mode` column: mode 2 refuses control codes, and
// modes 0/2, 1 and 3 each handle unpaired surrogates differently.
const Utf16Encoder kUtf16Encoders[] = {
    {"Utf16nToUtf8n", Utf16nToUtf8n, false, 0},
    {"Utf16nToUtf8nOld", Utf16nToUtf8nOld, false, 0},
    {"Utf16nToUtf8nBase/0", base0, false, 0},
    {"Utf16nSwToUtf8n", Utf16nSwToUtf8n, true, 0},
    {"Utf16nToUtf8nGD", Utf16nToUtf8nGD, false, 1},
    {"Utf16nToUtf8nGDOld", Utf16nToUtf8nGDOld, false, 1},
    {"Utf16nToUtf8nBase/1", base1, false, 1},
    {"Utf16nSwToUtf8nGD", Utf16nSwToUtf8nGD, true, 1},
    {"Utf16nToUtf8nNoCC", Utf16nToUtf8nNoCC, false, 2},
    {"Utf16nToUtf8nNoCCOld", Utf16nToUtf8nNoCCOld, false, 2},
    {"Utf16nToUtf8nBase/2", base2, false, 2},
    {"Utf16nSwToUtf8nNoCC", Utf16nSwToUtf8nNoCC, true, 2},
    {"Utf16nToUtf8nSubst", substFFFD, false, 3},
    {"Utf16nToUtf8nSubstOld", substFFFDOld, false, 3},
    {"Utf16nToUtf8nSubstAll", Utf16nToUtf8nSubstAll, false, 3},
    {"Utf16nToUtf8nSubstAllOld", Utf16nToUtf8nSubstAllOld, false, 3},
    {"Utf16nToUtf8nBase/3", base3, false, 3},
};

// `used` counts source units consumed, not bytes written, `out` holds the bytes written, and
// `text` is the last message the hook recorded.
struct Result {
  int rc;
  size_t used;
  Bytes out;
  std::string text;
};

// Besides running the conversion with `room` bytes of destination, this checks that a nonzero
// result code came with exactly one report and a zero result with none; the default of 32 bytes
// fits every full output these tests expect.
template <typename U>
Result encode(Enc<U> fn, bool sw, const std::vector<U> &in, size_t room = 32) {
  RecordingHook hook;
  auto o = run<unsigned char>(fn, swapped(in, sw), room);
  EXPECT_EQ(g_reports.size(), o.rc ? 1u : 0u);
  return {o.rc, o.used, o.out, hook.lastText()};
}


const Encoder<uint16_t> kU2Encoders[] = {{"U2nToUtf8n", U2nToUtf8n, false, false},
                                         {"U2nToUtf8nNoCC", U2nToUtf8nNoCC, false, true},
                                         {"U2nSwToUtf8n", U2nSwToUtf8n, true, false},
                                         {"U2nSwToUtf8nNoCC", U2nSwToUtf8nNoCC, true, true}};
const Encoder<uint32_t> kU4Encoders[] = {{"U4nToUtf8n", U4nToUtf8n, false, false},
                                         {"U4nToUtf8nNoCC", U4nToUtf8nNoCC, false, true},
                                         {"U4nToUtf8nGD", U4nToUtf8nGD, false, false},
                                         {"U4nSwToUtf8n", U4nSwToUtf8n, true, false},
                                         {"U4nSwToUtf8nNoCC", U4nSwToUtf8nNoCC, true, true},
                                         {"U4nSwToUtf8nGD", U4nSwToUtf8nGD, true, false}};

// The values sit at the edges of each UTF-8 length: 0x07FF is the last two-byte value (DF BF) and
// 0x0800 the first three-byte one (E0 A0 80), so six units become 14 bytes and every encoder must
// consume all 6 units.
TEST(Rscpu8Encode, SequenceLengthsOfTheBmp) {
  const U16 in = {0x0041, 0x00E9, 0x07FF, 0x0800, 0x20AC, 0xFFFF};
  const Bytes want = {0x41, 0xC3, 0xA9, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xE2, 0x82, 0xAC, 0xEF, 0xBF, 0xBF};
  for (const auto &e : kU2Encoders) {
    SCOPED_TRACE(e.name);
    EXPECT_RUN(encode(e.fn, e.sw, in), 0, 6u, want);
  }
  for (const auto &e : kUtf16Encoders) {
    SCOPED_TRACE(e.name);
    EXPECT_RUN(encode(e.fn, e.sw, in), 0, 6u, want);
  }
  U32 in4(in.begin(), in.end());
  for (const auto &e : kU4Encoders) {
    SCOPED_TRACE(e.name);
    EXPECT_RUN(encode(e.fn, e.sw, in4), 0, 6u, want);
  }
}

// Past U+10FFFF the UCS-4 encoders keep the old long forms; for example 0x200000 is bit 21 alone,
// and the five-byte form (2+4*6 = 26 bits) gives F8, 0x80|0x08 = 88, then three 80 bytes.
TEST(Rscpu8Encode, Ucs4UpToThirtyOneBits) {
  struct {
    uint32_t v;
    Bytes utf8;
  } cases[] = {{0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
               {0x110000, {0xF4, 0x90, 0x80, 0x80}},
               {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
               {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
               {0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
               {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}}};
  for (const auto &e : kU4Encoders) {
    SCOPED_TRACE(e.name);
    for (const auto &c : cases) EXPECT_RUN(encode(e.fn, e.sw, U32({c.v})), 0, 1u, c.utf8);
    // 2^31 and more: refused, or U+FFFD where the form replaces.
    std::string name = e.name;
    // Only the two GD forms and the swapped NoCC form substitute EF BF BD; the others stop with
    // 2048 after consuming just the 'A'.
    bool replaces = name == "U4nToUtf8nGD" || name == "U4nSwToUtf8nGD" || name == "U4nSwToUtf8nNoCC";
    for (uint32_t v : {0x80000000u, 0xFFFFFFFFu}) {
      Result r = encode(e.fn, e.sw, U32({'A', v}));
      if (replaces) {
        EXPECT_RUN(r, 0, 2u, Bytes({'A', 0xEF, 0xBF, 0xBD}));
      } else {
        EXPECT_RUN(r, 2048, 1u, Bytes({'A'}));
        EXPECT_EQ(r.text, "UCS-4 has only 31 bits.");
      }
    }
  }
}

TEST(Rscpu8Encode, ControlCodesRefusedByNoCC) {
  // 0x00, 0x1F, 0x7F, 0x80 and 0x9F lie inside the C0, DEL and C1 ranges, while 0x20, 0x7E and
  // 0xA0 are their neighbours just outside; a refusal consumes only the leading 'x', and an
  // accepted value checks only rc and `used` because its byte length varies.
  for (uint32_t c : {0x00u, 0x1Fu, 0x7Fu, 0x80u, 0x9Fu, 0x20u, 0x7Eu, 0xA0u}) {
    bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    auto expect = [&](Result r, bool refuses, const char *name) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(c));
      if (refuses && control) {
        EXPECT_RUN(r, 2048, 1u, Bytes({'x'}));
        EXPECT_EQ(r.text, "control code not allowed");
      } else {
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.used, 2u);
      }
    };
    for (const auto &e : kU2Encoders)
      expect(encode(e.fn, e.sw, U16({'x', static_cast<uint16_t>(c)})), e.noCC, e.name);
    for (const auto &e : kU4Encoders) expect(encode(e.fn, e.sw, U32({'x', c})), e.noCC, e.name);
    for (const auto &e : kUtf16Encoders)
      expect(encode(e.fn, e.sw, U16({'x', static_cast<uint16_t>(c)})), e.mode == 2, e.name);
  }
  // Refused before the destination is looked at.
  for (const auto &e : kU2Encoders) {
    // With zero bytes of room, a check on the destination first would give 32; getting 2048 shows
    // the control code is refused before that.
    if (!e.noCC) continue;
    Result r = encode(e.fn, e.sw, U16({0x85}), 0);
    EXPECT_EQ(r.rc, 2048) << e.name;
  }
  EXPECT_EQ(encode<uint16_t>(Utf16nToUtf8nNoCC, false, U16({0x85}), 0).rc, 2048);
  EXPECT_EQ(encode<uint32_t>(U4nToUtf8nNoCC, false, U32({0x85}), 0).rc, 2048);
}

TEST(Rscpu8Encode, Ucs2EncodesSurrogatesOneByOne) {
  for (const auto &e : kU2Encoders) {
    SCOPED_TRACE(e.name);
    // UCS-2 forms treat each surrogate as a plain value, so D83D becomes ED A0 BD and DE00 becomes
    // ED B8 80 instead of one four-byte character.
    EXPECT_RUN(encode(e.fn, e.sw, U16({0xD83D, 0xDE00})), 0, 2u,
               Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}));
  }
}

// Unpaired surrogates in each mode: pairs, high before another unit, high at
// the end, lone low.
TEST(Rscpu8Encode, Utf16SurrogatesByMode) {
  for (const auto &e : kUtf16Encoders) {
    SCOPED_TRACE(e.name);
    EXPECT_RUN(encode(e.fn, e.sw, U16({0xD83D, 0xDE00})), 0, 2u, Bytes({0xF0, 0x9F, 0x98, 0x80}));

    // A high surrogate at the end waits for its low half in every mode, the
    // substituting ones included.
    Result end = encode(e.fn, e.sw, U16({'A', 0xD800}));
    // Result 512 with `used` 1: the 'A' is written and the high surrogate stays in the source for
    // the next call.
    EXPECT_RUN(end, 512, 1u, Bytes({'A'}));
    EXPECT_EQ(end.text, "Half surrogate at end");

    Result mid = encode(e.fn, e.sw, U16({0xD800, 'A'}));
    Result low = encode(e.fn, e.sw, U16({0xDC00, 'A'}));
    // Modes 0 and 2 stop before the bad unit with nothing consumed, mode 1 writes the lone
    // surrogate in its three-byte form, and mode 3 writes U+FFFD; in the mode 1 extra case the
    // first D800 goes out alone and the following D800 DC00 pair becomes U+10000 (F0 90 80 80).
    switch (e.mode) {
      case 0:
      case 2:
        EXPECT_RUN(mid, 2048, 0u, Bytes());
        EXPECT_EQ(mid.text, "Half surrogate in middle");
        EXPECT_RUN(low, 2048, 0u, Bytes());
        EXPECT_EQ(low.text, "Half low surrogate in middle");
        break;
      case 1:
        EXPECT_RUN(mid, 0, 2u, Bytes({0xED, 0xA0, 0x80, 'A'}));
        EXPECT_RUN(low, 0, 2u, Bytes({0xED, 0xB0, 0x80, 'A'}));
        EXPECT_RUN(encode(e.fn, e.sw, U16({0xD800, 0xD800, 0xDC00})), 0, 3u,
                   Bytes({0xED, 0xA0, 0x80, 0xF0, 0x90, 0x80, 0x80}));
        break;
      case 3:
        EXPECT_RUN(mid, 0, 2u, Bytes({0xEF, 0xBF, 0xBD, 'A'}));
        EXPECT_RUN(low, 0, 2u, Bytes({0xEF, 0xBF, 0xBD, 'A'}));
        break;
    }
  }
}

TEST(Rscpu8Encode, SubstituteValueOfTheSubstitutingForms) {
  const U16 in = {0xD800, 'A'};
  // Here `run` passes the substitute and the mode straight through: '#' takes one byte, and
  // 0x10000 under mode 3 takes the four-byte form.
  EXPECT_RUN(run<unsigned char>(Utf16nToUtf8nSubst, in, 8, int('#')), 0, 2u, Bytes({'#', 'A'}));
  EXPECT_RUN(run<unsigned char>(Utf16nToUtf8nSubstOld, in, 8, int('#')), 0, 2u, Bytes({'#', 'A'}));
  EXPECT_RUN(run<unsigned char>(Utf16nToUtf8nBase, in, 8, 0x10000, 3), 0, 2u,
             Bytes({0xF0, 0x90, 0x80, 0x80, 'A'}));
  // A substitute of 2^31 or more has no UTF-8 form: U+FFFD stands in.
  EXPECT_RUN(run<unsigned char>(Utf16nToUtf8nSubst, in, 8, -1), 0, 2u,
             Bytes({0xEF, 0xBF, 0xBD, 'A'}));
}

TEST(Rscpu8Encode, FullDestinationStopsBeforeTheCharacter) {
  const U16 in = {0x0041, 0x00E9, 0x20AC, 0xD800, 0xDC00};
  for (const auto &e : kUtf16Encoders) {
    SCOPED_TRACE(e.name);
    // 'A' (1), C3 A9 (2) and E2 82 AC (3) take 6 bytes and the pair needs 4 more, so 9 bytes stop
    // with 32 after three units and 10 bytes take everything.
    Result r = encode(e.fn, e.sw, in, 9);
    EXPECT_RUN(r, 32, 3u, Bytes({'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
    EXPECT_EQ(r.text, "dest buffer overflow");
    EXPECT_RUN(encode(e.fn, e.sw, in, 10), 0, 5u,
               Bytes({'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x90, 0x80, 0x80}));
  }
  for (const auto &e : kU4Encoders) {
    SCOPED_TRACE(e.name);
    // 'A' plus the six-byte form of 0x7FFFFFFF needs 7 bytes, one more than the 6 given.
    EXPECT_RUN(encode(e.fn, e.sw, U32({'A', 0x7FFFFFFF}), 6), 32, 1u, Bytes({'A'}));
  }
  for (const auto &e : kU2Encoders) {
    SCOPED_TRACE(e.name);
    // 'A' plus the three bytes of 0x20AC needs 4, one more than the 3 given.
    EXPECT_RUN(encode(e.fn, e.sw, U16({'A', 0x20AC}), 3), 32, 1u, Bytes({'A'}));
  }
}

// `used` counts UCS-4 values: three values yield five UTF-16 units. Values above 0x10FFFF, 2^31
// included, become FFFD, while a lone D800 passes through unchanged.
TEST(RscpuUcs4Utf16, U4ToUtf16) {
  RecordingHook hook;
  EXPECT_RUN(run<uint16_t>(U4nToUtf16n, U32({0x10000, 0x10FFFF, 'A'}), 8), 0, 3u,
             U16({0xD800, 0xDC00, 0xDBFF, 0xDFFF, 'A'}));
  EXPECT_RUN(run<uint16_t>(U4nToUtf16n, U32({0x110000, 0x80000000u, 0xD800, 0xFFFF}), 8), 0, 4u,
             U16({0xFFFD, 0xFFFD, 0xD800, 0xFFFF}));
  // With two units of room, 'A' fits but the pair for 0x10000 does not, so it is written whole or
  // not at all; with no room even a single unit overflows.
  EXPECT_RUN(run<uint16_t>(U4nToUtf16n, U32({'A', 0x10000}), 2), 32, 1u, U16({'A'}));
  EXPECT_EQ(hook.lastText(), "dest buffer overflow");
  EXPECT_RUN(run<uint16_t>(U4nToUtf16n, U32({'A'}), 0), 32, 0u, U16());
}

// Unpaired surrogates are copied as their own values, and a pair after a lone high surrogate still
// combines: D800 D800 DC00 gives D800 and 0x10000. The end message here is lowercase, unlike the
// encoders'.
TEST(RscpuUcs4Utf16, Utf16ToU4) {
  RecordingHook hook;
  EXPECT_RUN(run<uint32_t>(Utf16nToU4n, U16({0xD83D, 0xDE00}), 4), 0, 2u, U32({0x1F600}));
  EXPECT_RUN(run<uint32_t>(Utf16nToU4n, U16({0xD800, 'A', 0xDC00}), 4), 0, 3u,
             U32({0xD800, 'A', 0xDC00}));
  EXPECT_RUN(run<uint32_t>(Utf16nToU4n, U16({0xD800, 0xD800, 0xDC00}), 4), 0, 3u,
             U32({0xD800, 0x10000}));
  // The cut-off check comes before the destination check.
  EXPECT_RUN(run<uint32_t>(Utf16nToU4n, U16({'A', 0xD800}), 1), 512, 1u, U32({'A'}));
  EXPECT_EQ(hook.lastText(), "half surrogate at end");
  EXPECT_RUN(run<uint32_t>(Utf16nToU4n, U16({'A', 'B'}), 1), 32, 1u, U32({'A'}));
}

// Each unpaired surrogate in the middle becomes '#' and the copy continues, yet the call still
// returns 2048.
TEST(RscpuUtf16Repair, UnpairedSurrogatesBecomeHashAndTheCopyGoesOn) {
  RecordingHook hook;
  EXPECT_RUN(run<uint16_t>(Utf16nToUtf16n, U16({0xD800, 'A'}), 4), 2048, 2u, U16({'#', 'A'}));
  EXPECT_EQ(hook.lastText(), "Half surrogate in middle");
  // A high surrogate at the end is left for more input.
  EXPECT_RUN(run<uint16_t>(Utf16nToUtf16n, U16({'A', 0xD800}), 4), 512, 1u, U16({'A'}));
  EXPECT_EQ(hook.lastText(), "Half surrogate at end");
  g_reports.clear();
  // DC00 becomes '#', the pair is copied, the first DBFF (followed by a non-low unit) becomes '#',
  // and the last DBFF is left unconsumed with 512; that gives four units used and three reports in
  // source order.
  EXPECT_RUN(run<uint16_t>(Utf16nToUtf16n, U16({0xDC00, 0xD83D, 0xDE00, 0xDBFF, 0xDBFF}), 8),
             512, 4u, U16({'#', 0xD83D, 0xDE00, '#'}));
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].text, "Half low surrogate in middle");
  EXPECT_EQ(g_reports[1].text, "Half surrogate in middle");
  EXPECT_EQ(g_reports[2].text, "Half surrogate at end");
  EXPECT_RUN(run<uint16_t>(Utf16nToUtf16n, U16({'A', 'B'}), 4), 0, 2u, U16({'A', 'B'}));
}

TEST(RscpuUtf16Repair, FullDestination) {
  RecordingHook hook;
  // A pair is copied whole or not at all.
  EXPECT_RUN(run<uint16_t>(Utf16nToUtf16n, U16({'A', 0xD83D, 0xDE00}), 2), 32, 1u, U16({'A'}));
  // A bad unit that does not fit is reported, then the overflow; it stays unconsumed.
  g_reports.clear();
  // The lone low surrogate is first reported with 2048, then its '#' finds no room and 32 follows;
  // the call returns the later 32.
  EXPECT_RUN(run<uint16_t>(Utf16nToUtf16n, U16({'A', 0xDC00}), 1), 32, 1u, U16({'A'}));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].rc, 2048);
  EXPECT_EQ(g_reports[1].rc, 32);
}

}  // namespace
