// UTF-8 decoders into UCS-2, UCS-4 and UTF-16, plain and byte-swapped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpu82r.h"
#include "krn/rscp/rscpu82w.h"
#include "krn/rscp/rscpu84r.h"
#include "krn/rscp/rscpu84w.h"
#include "krn/rscp/rscpu86r.h"
#include "krn/rscp/rscpu86w.h"
#include "tests/krn/rscp/rscpu_testutil.h"

using namespace rscpu_test;

namespace {

// The unit form a decoder writes; the tests branch on it for characters above U+FFFF, which become
// one 32-bit unit, a surrogate pair or a stop or substitute.
enum Target { kU2, kU4, kUtf16 };

using Dec16 = int (*)(const unsigned char **, const unsigned char *, uint16_t **, uint16_t *,
                      const uint32_t *, uint32_t *);
using Dec32 = int (*)(const unsigned char **, const unsigned char *, uint32_t **, uint32_t *,
                      const uint32_t *, uint32_t *);
using GD16 = int (*)(const unsigned char **, const unsigned char *, uint16_t **, uint16_t *);
using GD32 = int (*)(const unsigned char **, const unsigned char *, uint32_t **, uint32_t *);

// One row of the table below: each row sets exactly one of f16, f32, g16 and g32, and decode picks
// the call by which one is set; sw marks byte-swapped output and noCC marks forms that refuse
// control codes.
struct Decoder {
  const char *name;
  Target target;
  bool sw;
  bool noCC;
  bool all;  // Utf8nToUtf16nSubstAll
  Dec16 f16;
  Dec32 f32;
  GD16 g16;
  GD32 g32;
  // The GD forms take neither a substitute nor a counter, so tests that need a stop on bad input
  // or a substitution skip them.
  bool gd() const { return g16 || g32; }
  bool validating() const { return !gd(); }
};

// The order matters: SubstAllEndsWithSourceInsideACharacter takes row 12 and asserts that it is
// the SubstAll form.
const Decoder kDecoders[] = {
    {"Utf8nToU2nSubst", kU2, false, false, false, Utf8nToU2nSubst, nullptr, nullptr, nullptr},
    {"Utf8nToU2nNoCCSubst", kU2, false, true, false, Utf8nToU2nNoCCSubst, nullptr, nullptr, nullptr},
    {"Utf8nToU2nSwSubst", kU2, true, false, false, Utf8nToU2nSwSubst, nullptr, nullptr, nullptr},
    {"Utf8nToU2nSwNoCCSubst", kU2, true, true, false, Utf8nToU2nSwNoCCSubst, nullptr, nullptr, nullptr},
    {"Utf8nToU4nSubst", kU4, false, false, false, nullptr, Utf8nToU4nSubst, nullptr, nullptr},
    {"Utf8nToU4nNoCCSubst", kU4, false, true, false, nullptr, Utf8nToU4nNoCCSubst, nullptr, nullptr},
    {"Utf8nToU4nSwSubst", kU4, true, false, false, nullptr, Utf8nToU4nSwSubst, nullptr, nullptr},
    {"Utf8nToU4nSwNoCCSubst", kU4, true, true, false, nullptr, Utf8nToU4nSwNoCCSubst, nullptr, nullptr},
    {"Utf8nToUtf16nSubst", kUtf16, false, false, false, Utf8nToUtf16nSubst, nullptr, nullptr, nullptr},
    {"Utf8nToUtf16nNoCCSubst", kUtf16, false, true, false, Utf8nToUtf16nNoCCSubst, nullptr, nullptr, nullptr},
    {"Utf8nToUtf16nSwSubst", kUtf16, true, false, false, Utf8nToUtf16nSwSubst, nullptr, nullptr, nullptr},
    {"Utf8nToUtf16nSwNoCCSubst", kUtf16, true, true, false, Utf8nToUtf16nSwNoCCSubst, nullptr, nullptr, nullptr},
    {"Utf8nToUtf16nSubstAll", kUtf16, false, false, true, Utf8nToUtf16nSubstAll, nullptr, nullptr, nullptr},
    {"Utf8nToU2nGD", kU2, false, false, false, nullptr, nullptr, Utf8nToU2nGD, nullptr},
    {"Utf8nToU2nSwGD", kU2, true, false, false, nullptr, nullptr, Utf8nToU2nSwGD, nullptr},
    {"Utf8nToU4nGD", kU4, false, false, false, nullptr, nullptr, nullptr, Utf8nToU4nGD},
    {"Utf8nToU4nSwGD", kU4, true, false, false, nullptr, nullptr, nullptr, Utf8nToU4nSwGD},
    {"Utf8nToUtf16nGD", kUtf16, false, false, false, nullptr, nullptr, Utf8nToUtf16nGD, nullptr},
    {"Utf8nToUtf16nSwGD", kUtf16, true, false, false, nullptr, nullptr, Utf8nToUtf16nSwGD, nullptr},
};

// used is the number of source bytes consumed; count is the substitution count, which stays 0 for
// the GD forms since they get no counter.
struct Result {
  int rc;
  size_t used;
  U32 out;  // units in the machine's order, whatever the form wrote
  uint32_t count;
  std::string text;  // of the last report
};

// Undoes the byte swap when sw is set and widens every unit to 32 bits, so 16-bit and 32-bit
// forms, plain or swapped, are checked against one expectation.
template <typename D>
U32 units(const std::vector<D> &v, bool sw) {
  std::vector<D> native = swapped(v, sw);
  return U32(native.begin(), native.end());
}

// Runs a decoder; subst is ignored by the GD forms.
Result decode(const Decoder &dec, const Bytes &in, const uint32_t *subst = nullptr,
              size_t room = 64) {
  // The hook lives for the whole run, so the report a stop raises is there when lastText is read
  // after the call.
  RecordingHook hook;
  uint32_t count = 0;
  Result r{};
  if (dec.f16) {
    auto o = run<uint16_t>(dec.f16, in, room, subst, &count);
    r = {o.rc, o.used, units(o.out, dec.sw), count, ""};
  } else if (dec.f32) {
    auto o = run<uint32_t>(dec.f32, in, room, subst, &count);
    r = {o.rc, o.used, units(o.out, dec.sw), count, ""};
  } else if (dec.g16) {
    auto o = run<uint16_t>(dec.g16, in, room);
    r = {o.rc, o.used, units(o.out, dec.sw), 0, ""};
  } else {
    auto o = run<uint32_t>(dec.g32, in, room);
    r = {o.rc, o.used, units(o.out, dec.sw), 0, ""};
  }
  r.text = hook.lastText();
  // A nonzero code must come with exactly one report, and a zero code with none.
  EXPECT_EQ(g_reports.size(), r.rc ? 1u : 0u) << dec.name << ": one report per stop";
  return r;
}

// The substitute most tests pass; it shows up as '#' in the expected units.
const uint32_t kHash = '#';


// C3 A9 is U+00E9 in every form; the second call shows that a substitute changes nothing on
// well-formed input.
TEST(Rscpu8Decode, TwoByteCharacterInEveryDecoder) {
  for (const Decoder &d : kDecoders) {
    SCOPED_TRACE(d.name);
    EXPECT_RUN(decode(d, {0xC3, 0xA9}), 0, 2u, U32({0xE9}));
    EXPECT_RUN(decode(d, {'a', 0xC3, 0xA9, 'z'}, &kHash), 0, 4u, U32({'a', 0xE9, 'z'}));
  }
}

// F0 9F 98 80 is U+1F600; in UTF-16, 0x1F600 - 0x10000 = 0xF600 gives 0xD800 + (0xF600 >> 10) =
// 0xD83D and 0xDC00 + 0x200 = 0xDE00.
TEST(Rscpu8Decode, FourByteCharacterByTarget) {
  const Bytes grin = {0xF0, 0x9F, 0x98, 0x80};
  for (const Decoder &d : kDecoders) {
    SCOPED_TRACE(d.name);
    Result plain = decode(d, grin, d.all ? &kHash : nullptr);
    Result subst = decode(d, grin, &kHash);
    if (d.target == kU4) {
      EXPECT_RUN(plain, 0, 4u, U32({0x1F600}));
    } else if (d.target == kUtf16) {
      EXPECT_RUN(plain, 0, 4u, U32({0xD83D, 0xDE00}));
      EXPECT_RUN(subst, 0, 4u, U32({0xD83D, 0xDE00}));
      EXPECT_EQ(subst.count, 0u);
    } else if (d.gd()) {
      EXPECT_RUN(plain, 0, 4u, U32({0xFFFD}));
    } else {
      // Reported on the last byte of the sequence.
      EXPECT_RUN(plain, 2048, 3u, U32());
      EXPECT_EQ(plain.text, "UTF-8 bejond UCS-2");
      EXPECT_RUN(subst, 0, 4u, U32({'#'}));
      EXPECT_EQ(subst.count, 1u);
    }
  }
}

// F4 90 80 80 is 0x110000, one past UTF-16, and the six bytes are 0x7FFFFFFF, the largest 31-bit
// value; only the UCS-4 forms take both.
TEST(Rscpu8Decode, BeyondUtf16AndThirtyOneBits) {
  const Bytes over = {0xF4, 0x90, 0x80, 0x80};
  const Bytes max31 = {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF};
  for (const Decoder &d : kDecoders) {
    SCOPED_TRACE(d.name);
    Result r = decode(d, over);
    if (d.target == kU4) {
      EXPECT_RUN(r, 0, 4u, U32({0x110000}));
      EXPECT_RUN(decode(d, max31), 0, 6u, U32({0x7FFFFFFF}));
    } else if (d.gd()) {
      // The GD UTF-16 forms still split 0x110000: 0x100000 >> 10 = 0x400 gives 0xD800 + 0x400 =
      // 0xDC00, and the low ten bits are 0, so the low unit is 0xDC00 too.
      EXPECT_RUN(r, 0, 4u, d.target == kU2 ? U32({0xFFFD}) : U32({0xDC00, 0xDC00}));
    } else if (d.all) {
      EXPECT_RUN(r, 0, 4u, U32({0xFFFD}));
      EXPECT_EQ(r.count, 1u);
    } else {
      EXPECT_RUN(r, 2048, 3u, U32());
      EXPECT_EQ(r.text, d.target == kU2 ? "UTF-8 bejond UCS-2" : "UTF-8 bejond UTF-32");
      EXPECT_RUN(decode(d, over, &kHash), 0, 4u, U32({'#'}));
    }
  }
}

// Overlong forms of lengths two to six stop before the lead byte (used 0); with a substitute, the
// whole sequence becomes one '#'.
TEST(Rscpu8Decode, OverlongFormsStopOrBecomeOneSubstitute) {
  const Bytes forms[] = {{0xC0, 0x80}, {0xE0, 0x80, 0x80}, {0xF0, 0x8F, 0xBF, 0xBF},
                         {0xF8, 0x87, 0xBF, 0xBF, 0xBF}, {0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF}};
  for (const Decoder &d : kDecoders) {
    if (d.gd() || d.all) continue;
    for (const Bytes &f : forms) {
      SCOPED_TRACE(std::string(d.name) + " length " + std::to_string(f.size()));
      Result r = decode(d, f);
      EXPECT_RUN(r, 2048, 0u, U32());
      EXPECT_EQ(r.text, "overlong UTF-8 sequence");
      Result s = decode(d, f, &kHash);
      EXPECT_RUN(s, 0, f.size(), U32({'#'}));
      EXPECT_EQ(s.count, 1u);
    }
  }
}

// An encoded surrogate and U+FFFF pass unchecked as single units in every form, the UTF-16 ones
// included.
TEST(Rscpu8Decode, EncodedSurrogatePassesAsAUnit) {
  for (const Decoder &d : kDecoders) {
    SCOPED_TRACE(d.name);
    EXPECT_RUN(decode(d, {0xED, 0xA0, 0x80}), 0, 3u, U32({0xD800}));
    EXPECT_RUN(decode(d, {0xEF, 0xBF, 0xBF}), 0, 3u, U32({0xFFFF}));
  }
}

// A lead byte whose follow-ups are cut off by the source end stops with 512 after 'A', with or
// without a substitute, and counts nothing, so the caller can append input and call again.
TEST(Rscpu8Decode, SourceEndingInsideACharacterIsLeftForMoreInput) {
  const Bytes cut[] = {{'A', 0xC3}, {'A', 0xE2, 0x82}, {'A', 0xF0, 0x9F, 0x98}};
  for (const Decoder &d : kDecoders) {
    for (const Bytes &in : cut) {
      SCOPED_TRACE(std::string(d.name) + " cut after " + std::to_string(in.size() - 1));
      for (const uint32_t *subst : {static_cast<const uint32_t *>(nullptr), &kHash}) {
        Result r = decode(d, in, subst);
        EXPECT_RUN(r, 512, 1u, U32({'A'}));
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.text, d.gd() ? "source exhausted" : "source exhausted within a char");
      }
    }
  }
}

// The GD forms are skipped because they decode these bytes instead of stopping.
TEST(Rscpu8Decode, IllegalBytesStopOrAreSubstitutedOneByOne) {
  for (const Decoder &d : kDecoders) {
    if (d.gd()) continue;
    SCOPED_TRACE(d.name);
    if (!d.all) {
      // E2 needs two follow-ups but 0x41 is not one, so the stop comes before the lead byte.
      Result r = decode(d, {0xE2, 0x41, 0x42, 0x43});
      EXPECT_RUN(r, 2048, 0u, U32());
      EXPECT_EQ(r.text, "illegal follow-up byte");
      for (unsigned char b : {0x80, 0xBF, 0xFE, 0xFF}) {
        r = decode(d, {'x', b, 'A'});
        EXPECT_RUN(r, 2048, 1u, U32({'x'}));
        EXPECT_EQ(r.text, "illegal start byte");
      }
    }
    // Only the lead byte is replaced; 41 42 43 are then decoded as ASCII.
    Result s = decode(d, {0xE2, 0x41, 0x42, 0x43}, &kHash);
    EXPECT_RUN(s, 0, 4u, U32({'#', 'A', 'B', 'C'}));
    EXPECT_EQ(s.count, 1u);
    // E2 is replaced because C3 is not a follow-up byte, then the stray 82 becomes a second '#',
    // and C3 A9 gives U+00E9, so the count is 2.
    s = decode(d, {0xE2, 0x82, 0xC3, 0xA9}, &kHash);
    EXPECT_RUN(s, 0, 4u, U32({'#', '#', 0xE9}));
    EXPECT_EQ(s.count, 2u);
    s = decode(d, {0x80, 'A', 0xFE, 0xFF}, &kHash);
    EXPECT_RUN(s, 0, 4u, U32({'#', 'A', '#', '#'}));
    EXPECT_EQ(s.count, 3u);
  }
}

TEST(Rscpu8Decode, SubstituteIsWrittenInTheTargetsWidth) {
  const uint32_t wide = 0x12345;
  for (const Decoder &d : kDecoders) {
    if (d.gd()) continue;
    SCOPED_TRACE(d.name);
    // 0x12345 is cut to its low 16 bits, 0x2345, in the 16-bit forms; the UTF-16 forms do not
    // split it into a pair.
    EXPECT_RUN(decode(d, {0x80}, &wide), 0, 1u, U32({d.target == kU4 ? 0x12345u : 0x2345u}));
  }
  // No counter: substitutes are still written.
  const unsigned char in[] = {0x80, 'A'};
  const unsigned char *s = in;
  uint16_t out[2];
  uint16_t *o = out;
  EXPECT_EQ(Utf8nToUtf16nSubst(&s, in + 2, &o, out + 2, &kHash, nullptr), 0);
  EXPECT_EQ(o - out, 2);
  EXPECT_EQ(out[0], '#');
}

TEST(Rscpu8Decode, ControlCodesOnlyInTheNoCCForms) {
  // NoCC refuses C0 codes, DEL and U+0081 to U+009F, yet passes U+0080 and U+00A0 along with
  // printable ASCII.
  const Bytes refused[] = {{0x00}, {0x1F}, {0x7F}, {0xC2, 0x81}, {0xC2, 0x9F}};
  const Bytes passing[] = {{0xC2, 0x80}, {0xC2, 0xA0}, {0x20}, {0x7E}};
  for (const Decoder &d : kDecoders) {
    SCOPED_TRACE(d.name);
    for (const Bytes &in : refused) {
      Bytes withTail(in);
      withTail.push_back('A');
      // The GD forms have noCC false and land here too.
      if (!d.noCC) {
        EXPECT_EQ(decode(d, withTail).rc, 0);
        continue;
      }
      Result r = decode(d, withTail);
      EXPECT_RUN(r, 2048, 0u, U32());
      EXPECT_EQ(r.text, "control codes not allowed here");
      Result s = decode(d, withTail, &kHash);
      // The two-byte sequence C2 81 is replaced by a single '#', so the output is '#' then 'A'.
      EXPECT_RUN(s, 0, withTail.size(), U32({'#', 'A'}));
      EXPECT_EQ(s.count, 1u);
    }
    for (const Bytes &in : passing) EXPECT_EQ(decode(d, in).rc, 0);
  }
}

TEST(Rscpu8Decode, FullDestinationStopsBeforeTheCharacter) {
  const Bytes in = {'A', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80};
  for (const Decoder &d : kDecoders) {
    SCOPED_TRACE(d.name);
    if (d.target == kUtf16) {
      // The pair needs both units.
      Result r = decode(d, in, nullptr, 2);
      // With room 2, 'A' and U+00E9 fill the destination, so the pair that follows stops with 32
      // after 3 bytes.
      EXPECT_RUN(r, 32, 3u, U32({'A', 0xE9}));
      EXPECT_EQ(r.text, "dest buffer overflow");
    }
    // Exactly full when the source ends: done.
    EXPECT_RUN(decode(d, {'A', 0xC3, 0xA9}, nullptr, 2), 0, 3u, U32({'A', 0xE9}));
    // One more character, even an illegal one: the destination comes first.
    if (d.validating()) {
      // The destination check comes before the next byte is read, so the stray 0x80 gives 32, not
      // an illegal-byte stop.
      EXPECT_RUN(decode(d, {'A', 0xC3, 0xA9, 0x80}, nullptr, 2), 32, 3u, U32({'A', 0xE9}));
      EXPECT_RUN(decode(d, {'A', 0x80}, &kHash, 1), 32, 1u, U32({'A'}));
    }
    // With no room at all, the first character already stops with 32 and nothing is consumed.
    EXPECT_RUN(decode(d, {'A'}, nullptr, 0), 32, 0u, U32());
  }
}

TEST(Rscpu8Decode, GDFormsTakeBytesAsTheyCome) {
  for (const Decoder &d : kDecoders) {
    if (!d.gd()) continue;
    SCOPED_TRACE(d.name);
    // The stray 0xBF is written as its own value, followed by the six 'A's.
    EXPECT_RUN(decode(d, {0xBF, 'A', 'A', 'A', 'A', 'A', 'A'}), 0, 7u,
               U32({0xBF, 'A', 'A', 'A', 'A', 'A', 'A'}));
    // A byte that cannot start a character still asks for six more.
    Result r = decode(d, {0x80, 'A'});
    EXPECT_RUN(r, 512, 0u, U32());
    EXPECT_EQ(r.text, "source exhausted");
    EXPECT_RUN(decode(d, {0xC0, 0x80}), 0, 2u, U32({0x0000}));
    // Unchecked follow-ups still add in: (0xE2 << 12) + (0x41 << 6) + 0x42 - 0xE2080 = 0x1002.
    EXPECT_RUN(decode(d, {0xE2, 0x41, 0x42}), 0, 3u, U32({0x1002}));
    // Malformed follow-up bytes can carry a value of 32 bits.
    const Bytes wide = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_RUN(decode(d, wide), 0, 6u, d.target == kUtf16 ? U32({0x18C4, 0xDC3F}) : U32({0xFFFD}));
    // The cut-off check comes before the destination check.
    EXPECT_RUN(decode(d, {0xC3}, nullptr, 0), 512, 0u, U32());
    if (d.target == kUtf16)
      EXPECT_RUN(decode(d, {'A', 0xF0, 0x9F, 0x98, 0x80}, nullptr, 2), 32, 1u, U32({'A'}));
  }
}

TEST(Rscpu8Decode, SubstAllEndsWithSourceInsideACharacter) {
  // A character split between two pieces of input must come out whole.
  const unsigned char in[] = {'A', 0xE2, 0x82, 0xAC};
  uint16_t out[4];
  uint32_t count = 0;
  const unsigned char *s = in;
  uint16_t *o = out;
  // The first call sees only E2 82 of the euro sign, so it stops with 512 after 'A' and keeps both
  // cursors there.
  EXPECT_EQ(Utf8nToUtf16nSubstAll(&s, in + 3, &o, out + 4, nullptr, &count), 512);
  EXPECT_EQ(s, in + 1);
  EXPECT_EQ(o, out + 1);
  EXPECT_EQ(count, 0u);
  // The second call resumes from the saved cursors with the full source and writes U+20AC whole.
  EXPECT_EQ(Utf8nToUtf16nSubstAll(&s, in + 4, &o, out + 4, nullptr, &count), 0);
  EXPECT_EQ(U16(out, o), U16({'A', 0x20AC}));
  // Everything else is substituted, by U+FFFD when no substitute is given.
  const Decoder &all = kDecoders[12];
  ASSERT_TRUE(all.all);
  // 80, the overlong C0 80, the E2 cut short by 'A', and F4 90 80 80 each give one U+FFFD, for a
  // count of 4 over all 9 bytes.
  Result r = decode(all, {0x80, 0xC0, 0x80, 0xE2, 'A', 0xF4, 0x90, 0x80, 0x80});
  EXPECT_RUN(r, 0, 9u, U32({0xFFFD, 0xFFFD, 0xFFFD, 'A', 0xFFFD}));
  EXPECT_EQ(r.count, 4u);
}

TEST(Rscpu8Decode, SwappedFormsWriteBigEndianUnits) {
  // Only the first three bytes, U+20AC, are decoded at first; the trailing 0x80 is kept for the
  // substitute check below.
  const unsigned char euro[] = {0xE2, 0x82, 0xAC, 0x80};
  for (const Decoder &d : kDecoders) {
    if (!d.sw) continue;
    SCOPED_TRACE(d.name);
    unsigned char out[16] = {};
    const unsigned char *s = euro;
    uint32_t count = 0;
    int rc;
    if (d.target == kU4) {
      uint32_t *o = reinterpret_cast<uint32_t *>(out);
      rc = d.f32 ? d.f32(&s, euro + 3, &o, o + 4, &kHash, &count) : d.g32(&s, euro + 3, &o, o + 4);
      // A swapped UCS-4 form writes the value's bytes most significant first, here 00 00 20 AC,
      // whatever the machine's order.
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), std::string("\0\0\x20\xAC", 4));
    } else {
      uint16_t *o = reinterpret_cast<uint16_t *>(out);
      rc = d.f16 ? d.f16(&s, euro + 3, &o, o + 8, &kHash, &count) : d.g16(&s, euro + 3, &o, o + 8);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "\x20\xAC");
    }
    EXPECT_EQ(rc, 0);
    // The lone 0x80 is decoded into one 16-bit unit, and '#' must come out as the bytes 00 23.
    if (d.validating()) {  // the substitute is swapped like any unit
      uint16_t u[1];
      uint16_t *o = u;
      s = euro + 3;
      if (d.target != kU4) {
        EXPECT_EQ(d.f16(&s, euro + 4, &o, u + 1, &kHash, &count), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(u), 2), std::string("\0#", 2));
      }
    }
  }
}

}  // namespace
