// The UTF-8 <-> UTF-16/UCS converters against the character-by-character
// loops they replaced (kept here, verbatim, as the reference): random valid
// and invalid input, cut at every source length and every destination
// size, must give the same code, cursors, units, substitutions and count.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "krn/rscp/rscpu8.h"

namespace reference {

using namespace rscpu;

// UTF-8 to UCS-2, UCS-4 or UTF-16, validating. With a substitute each illegal
// character becomes one substitute unit; a sequence cut off by the source end
// always stops with RSCPEUNIQ so that the caller can append input.
template <Form F, bool Sw, bool NoCC>
int decode(const char *what, const unsigned char **srcp, const unsigned char *srcEnd,
           UnitOf<F> **dstp, UnitOf<F> *dstEnd, const uint32_t *subst, uint32_t *count) {
  const unsigned char *classes = NoCC ? bytesFromUTF8NoCC : bytesFromUTF8;
  const unsigned char *s = *srcp;
  UnitOf<F> *d = *dstp;
  const Stop *stop = nullptr;
  while (s < srcEnd) {
    if (d >= dstEnd) {
      stop = &kDestFull;
      break;
    }
    const uint32_t b = *s;
    const uint32_t n = classes[b];
    if (n == 0) {
      store<Sw>(d++, b);
      ++s;
      continue;
    }
    size_t take;  // bytes a substitute replaces
    if (n >= 6) {
      take = 1;
      if (!subst) stop = n == 6 ? &kBadStart : &kControlIn;
    } else if (static_cast<size_t>(srcEnd - s) <= n) {
      stop = &kCutOff;
      break;
    } else {
      uint32_t v = b;
      bool follows = true;
      for (uint32_t i = 1; i <= n; ++i) {
        follows = follows && (s[i] & 0xC0) == 0x80;
        v = (v << 6) + s[i];
      }
      v -= offsetsFromUTF8[n];
      take = n + 1;
      if (!follows) {
        take = 1;
        if (!subst) stop = &kBadFollow;
      } else if (NoCC && n == 1 && v >= 0x81 && v <= 0x9F) {
        if (!subst) stop = &kControlIn;
      } else if (v < minValForLength[n]) {
        if (!subst) stop = &kOverlong;
      } else if (F == Form::U2 && v > kMaximumUCS2) {
        if (!subst) {
          s += n;  // reported on the last byte of the sequence
          stop = &kBeyondU2;
        }
      } else if (F == Form::Utf16 && v > kMaximumUTF16) {
        if (!subst) {
          s += n;
          stop = &kBeyondUtf16;
        }
      } else if (F == Form::Utf16 && v > kMaximumUCS2) {
        if (dstEnd - d < 2) {
          stop = &kDestFull;
          break;
        }
        store<Sw>(d++, 0xD800 + ((v - 0x10000) >> 10));
        store<Sw>(d++, 0xDC00 + (v & 0x3FF));
        s += take;
        continue;
      } else {
        store<Sw>(d++, v);
        s += take;
        continue;
      }
    }
    if (stop) break;
    store<Sw>(d++, *subst);
    if (count) ++*count;
    s += take;
  }
  *srcp = s;
  *dstp = d;
  return stop ? report(what, *stop) : 0;
}

// UTF-16 to UTF-8. Unpaired surrogates stop the plain and control-refusing
// modes, are encoded as themselves in the unchecked mode and become the
// substitute in the substituting mode; a high surrogate as the last unit
// stops every mode with RSCPEUNIQ.
template <bool Sw, int Mode>
int encodeUtf16(const char *what, const uint16_t **srcp, const uint16_t *srcEnd,
                unsigned char **dstp, unsigned char *dstEnd, uint32_t subst) {
  const bool refuses = Mode == kPlain || Mode == kNoControls;
  const uint16_t *s = *srcp;
  unsigned char *d = *dstp;
  const Stop *stop = nullptr;
  while (s < srcEnd) {
    const uint32_t c = load<Sw>(s);
    if (c < 0x80 && (Mode != kNoControls || !isControl(c)) && d < dstEnd) {
      *d++ = static_cast<unsigned char>(c);
      ++s;
      continue;
    }
    uint32_t v = c;
    size_t take = 1;
    if (isHigh(c)) {
      if (srcEnd - s < 2) {
        // Every mode waits for the low half, so that a pair split between
        // two pieces of input comes out as in one piece.
        stop = &kHalfEnd;
        break;
      } else if (isLow(load<Sw>(s + 1))) {
        v = pairValue(c, load<Sw>(s + 1));
        take = 2;
      } else if (refuses) {
        stop = &kHalfMiddle;
        break;
      } else if (Mode == kSubstitute) {
        v = subst;
      }
    } else if (isLow(c)) {
      if (refuses) {
        stop = &kHalfLow;
        break;
      }
      if (Mode == kSubstitute) v = subst;
    } else if (Mode == kNoControls && isControl(c)) {
      stop = &kControlOut;
      break;
    }
    if (v > kMaximumUCS4) v = rscpReplacementCharacter;  // a substitute without UTF-8 form
    const size_t len = utf8Length(v);
    if (static_cast<size_t>(dstEnd - d) < len) {
      stop = &kDestFull;
      break;
    }
    d = putUtf8(d, v, len);
    s += take;
  }
  *srcp = s;
  *dstp = d;
  return stop ? report(what, *stop) : 0;
}

// UCS-2 or UCS-4 (one value per unit) to UTF-8.
template <typename Unit, bool Sw, bool NoCC, Wide W>
int encode(const char *what, const Unit **srcp, const Unit *srcEnd, unsigned char **dstp,
           unsigned char *dstEnd) {
  const Unit *s = *srcp;
  unsigned char *d = *dstp;
  const Stop *stop = nullptr;
  for (; s < srcEnd; ++s) {
    uint32_t v = load<Sw>(s);
    if (NoCC && isControl(v)) {
      stop = &kControlOut;
      break;
    }
    if (v > kMaximumUCS4) {
      if (W == Wide::Refuse) {
        stop = &kOver31Bits;
        break;
      }
      v = rscpReplacementCharacter;
    }
    const size_t len = utf8Length(v);
    if (static_cast<size_t>(dstEnd - d) < len) {
      stop = &kDestFull;
      break;
    }
    d = putUtf8(d, v, len);
  }
  *srcp = s;
  *dstp = d;
  return stop ? report(what, *stop) : 0;
}

}  // namespace reference

namespace {

using namespace rscpu;

const uint32_t kEdges[] = {0x7F, 0x80, 0x81, 0x9F, 0xA0, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDFFF,
                           0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF, 0x110000};

// Random input mixing well-formed characters of every length with the ways
// UTF-8 goes wrong: stray follow-up bytes, overlong forms, encoded
// surrogates, values beyond U+10FFFF and 31 bits, C0/C1 controls, lead bytes
// without their follow-ups, and ASCII runs long enough for the block paths.
std::vector<unsigned char> randomUtf8(std::mt19937 &rng, size_t pieces) {
  std::vector<unsigned char> out;
  auto put = [&out](uint32_t v, size_t len) {
    unsigned char b[6];
    putUtf8(b, v, len);
    out.insert(out.end(), b, b + len);
  };
  for (size_t i = 0; i < pieces; ++i) {
    switch (rng() % 13) {
      case 0:
      case 1: {
        size_t n = rng() % 40;
        for (size_t j = 0; j < n; ++j) out.push_back(static_cast<unsigned char>(0x20 + rng() % 0x5F));
        break;
      }
      case 2: put(0x80 + rng() % 0x780, 2); break;
      case 3: put(0x800 + rng() % 0xF800, 3); break;
      case 4: put(0x10000 + rng() % 0x100000, 4); break;
      case 5: out.push_back(static_cast<unsigned char>(rng())); break;
      case 6: {                                                                // overlong, every length
        const size_t len = 2 + rng() % 3;
        put(rng() % (len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000), len);
        break;
      }
      case 7: put(0xD800 + rng() % 0x800, 3); break;                          // surrogate
      case 8: put(0x110000 + rng() % 0x7FEF0000, utf8Length(0x110000 + rng() % 0x7FEF0000)); break;
      case 9: out.push_back(static_cast<unsigned char>(rng() % 0x20)); break;  // C0
      case 10: put(0x80 + rng() % 0x20, 2); break;                             // C1
      case 11: {                                                               // the edges of each length
        const uint32_t v = kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
        put(v, utf8Length(v));
        break;
      }
      default: {                                                               // lead byte, too few follow-ups
        size_t len = 2 + rng() % 3;
        unsigned char b[6];
        putUtf8(b, 0x800 + rng() % 0xF000, len);
        out.insert(out.end(), b, b + 1 + rng() % (len - 1));
        break;
      }
    }
  }
  return out;
}

// Random UTF-16 with pairs, lone halves of both kinds, controls and ASCII runs.
std::vector<uint16_t> randomUtf16(std::mt19937 &rng, size_t pieces) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < pieces; ++i) {
    switch (rng() % 9) {
      case 0:
      case 1: {
        size_t n = rng() % 40;
        for (size_t j = 0; j < n; ++j) out.push_back(static_cast<uint16_t>(0x20 + rng() % 0x5F));
        break;
      }
      case 2: out.push_back(static_cast<uint16_t>(0x80 + rng() % 0x780)); break;
      case 3: out.push_back(static_cast<uint16_t>(0xE000 + rng() % 0x2000)); break;
      case 4:
        out.push_back(static_cast<uint16_t>(0xD800 + rng() % 0x400));
        out.push_back(static_cast<uint16_t>(0xDC00 + rng() % 0x400));
        break;
      case 5: out.push_back(static_cast<uint16_t>(0xD800 + rng() % 0x800)); break;  // a lone half
      case 6: out.push_back(static_cast<uint16_t>(rng() % 0xA0)); break;            // controls
      case 7: {                                                                       // the edges
        const uint32_t v = kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
        if (v > 0xFFFF && v <= 0x10FFFF) {
          out.push_back(static_cast<uint16_t>(0xD800 + ((v - 0x10000) >> 10)));
          out.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
          out.push_back(static_cast<uint16_t>(v));
        }
        break;
      }
      default: out.push_back(static_cast<uint16_t>(rng())); break;
    }
  }
  return out;
}

// One conversion's outcome: code, cursors, the whole destination buffer
// (filled with a pattern first, so that writes past the cursor show) and
// the substitution count.
template <typename Unit>
struct Outcome {
  int rc;
  ptrdiff_t read, written;
  std::vector<Unit> dst;
  uint32_t count;
  bool operator==(const Outcome &o) const {
    return rc == o.rc && read == o.read && written == o.written && dst == o.dst && count == o.count;
  }
};

template <typename Unit>
std::ostream &operator<<(std::ostream &os, const Outcome<Unit> &o) {
  return os << "rc " << o.rc << " read " << o.read << " written " << o.written << " count " << o.count;
}

template <typename In, typename Unit, typename Convert>
Outcome<Unit> run(const std::vector<In> &src, size_t srcLength, size_t dstSize, Convert convert) {
  Outcome<Unit> o{0, 0, 0, std::vector<Unit>(dstSize + 1, Unit(0xA5A5A5A5u)), 7};
  const In *s = src.data();
  Unit *d = o.dst.data();
  o.rc = convert(&s, src.data() + srcLength, &d, o.dst.data() + dstSize, &o.count);
  o.read = s - src.data();
  o.written = d - o.dst.data();
  return o;
}

// Every source length with room to spare, then every destination size
// (up to what the whole source needs) over the whole source.
template <typename In, typename Unit, typename Old, typename New>
void compareEverywhere(const std::vector<In> &src, size_t unitsPerIn, Old oldFn, New newFn, const char *what) {
  const size_t room = src.size() * unitsPerIn + 8;
  for (size_t k = 0; k <= src.size(); ++k) {
    auto a = run<In, Unit>(src, k, room, oldFn), b = run<In, Unit>(src, k, room, newFn);
    ASSERT_EQ(a, b) << what << ": source cut at " << k << " of " << src.size();
  }
  const size_t needed = size_t(run<In, Unit>(src, src.size(), room, oldFn).written);
  for (size_t m = 0; m <= needed + 1; ++m) {
    auto a = run<In, Unit>(src, src.size(), m, oldFn), b = run<In, Unit>(src, src.size(), m, newFn);
    ASSERT_EQ(a, b) << what << ": destination of " << m;
  }
}

// The reference decoder and the one under test, with the same substitute.
template <Form F, bool Sw, bool NoCC>
auto decoderPair(const uint32_t *subst) {
  using Unit = UnitOf<F>;
  auto oldFn = [subst](const unsigned char **s, const unsigned char *se, Unit **d, Unit *de, uint32_t *n) {
    return reference::decode<F, Sw, NoCC>("test", s, se, d, de, subst, n);
  };
  auto newFn = [subst](const unsigned char **s, const unsigned char *se, Unit **d, Unit *de, uint32_t *n) {
    return rscpu::decode<F, Sw, NoCC>("test", s, se, d, de, subst, n);
  };
  return std::make_pair(oldFn, newFn);
}

template <Form F, bool Sw, bool NoCC>
void decoderCase(const std::vector<unsigned char> &src, const uint32_t *subst, const char *what) {
  const auto [oldFn, newFn] = decoderPair<F, Sw, NoCC>(subst);
  compareEverywhere<unsigned char, UnitOf<F>>(src, 2, oldFn, newFn, what);
}

template <Form F, bool Sw, bool NoCC>
void decoderBoth(const std::vector<unsigned char> &src, const char *what) {
  static const uint32_t kSubst = 0x1A;
  decoderCase<F, Sw, NoCC>(src, nullptr, what);
  decoderCase<F, Sw, NoCC>(src, &kSubst, what);
}

template <bool Sw, int Mode>
void encoderCase(const std::vector<uint16_t> &src, const char *what) {
  auto oldFn = [](const uint16_t **s, const uint16_t *se, unsigned char **d, unsigned char *de, uint32_t *) {
    return reference::encodeUtf16<Sw, Mode>("test", s, se, d, de, 0x3F);
  };
  auto newFn = [](const uint16_t **s, const uint16_t *se, unsigned char **d, unsigned char *de, uint32_t *) {
    return rscpu::encodeUtf16<Sw, Mode>("test", s, se, d, de, 0x3F);
  };
  compareEverywhere<uint16_t, unsigned char>(src, 3, oldFn, newFn, what);
}

// Every target form, byte order and control code rule: run.template
// operator()<F, Sw, NoCC>(name) for each.
template <typename Run>
void everyForm(Run run) {
  run.template operator()<Form::Utf16, false, false>("UTF-16");
  run.template operator()<Form::Utf16, true, false>("UTF-16 swapped");
  run.template operator()<Form::Utf16, false, true>("UTF-16 no controls");
  run.template operator()<Form::Utf16, true, true>("UTF-16 swapped, no controls");
  run.template operator()<Form::U2, false, false>("UCS-2");
  run.template operator()<Form::U2, true, false>("UCS-2 swapped");
  run.template operator()<Form::U2, false, true>("UCS-2 no controls");
  run.template operator()<Form::U2, true, true>("UCS-2 swapped, no controls");
  run.template operator()<Form::U4, false, false>("UCS-4");
  run.template operator()<Form::U4, true, false>("UCS-4 swapped");
  run.template operator()<Form::U4, false, true>("UCS-4 no controls");
  run.template operator()<Form::U4, true, true>("UCS-4 swapped, no controls");
}

// Every form compared with the reference at every source cut and
// destination size, without and with a substitute.
void decodersEverywhere(const std::vector<unsigned char> &src) {
  everyForm([&src]<Form F, bool Sw, bool NoCC>(const char *what) { decoderBoth<F, Sw, NoCC>(src, what); });
}

TEST(Rscpu8Differential, DecodersMatchTheReference) {
  std::mt19937 rng(2020);
  for (int round = 0; round < 200; ++round) {
    decodersEverywhere(randomUtf8(rng, 1 + rng() % 12));
    if (HasFatalFailure()) return;
  }
}

// Well-formed text of about the given size: characters of every length in
// random order, with ASCII runs of every length between them, so that the
// block loop meets each mix and each run length.
std::vector<unsigned char> wellFormedUtf8(std::mt19937 &rng, size_t bytes) {
  std::vector<unsigned char> out;
  while (out.size() < bytes) {
    unsigned char b[4];
    switch (rng() % 6) {
      case 0: {
        const size_t n = rng() % 24;
        for (size_t j = 0; j < n; ++j) out.push_back(static_cast<unsigned char>(0x20 + rng() % 0x5F));
        break;
      }
      case 1: out.push_back(static_cast<unsigned char>(0x20 + rng() % 0x5F)); break;
      case 2: out.insert(out.end(), b, putUtf8(b, 0xA0 + rng() % 0x760, 2)); break;
      case 3: out.insert(out.end(), b, putUtf8(b, 0x800 + rng() % 0xF800, 3)); break;
      default: out.insert(out.end(), b, putUtf8(b, 0x10000 + rng() % 0x100000, 4)); break;
    }
  }
  out.resize(bytes);  // may cut the last character: the cut-off cases
  return out;
}

template <Form F, bool Sw, bool NoCC>
void decoderWhole(const std::vector<unsigned char> &src, const uint32_t *subst, const std::string &what) {
  using Unit = UnitOf<F>;
  const auto [oldFn, newFn] = decoderPair<F, Sw, NoCC>(subst);
  const size_t room = src.size() * 2 + 8;
  const auto a = run<unsigned char, Unit>(src, src.size(), room, oldFn);
  ASSERT_EQ(a, (run<unsigned char, Unit>(src, src.size(), room, newFn))) << what;
  // The destination one unit short of what the whole source needs.
  if (a.written > 0) {
    const size_t m = size_t(a.written) - 1;
    ASSERT_EQ((run<unsigned char, Unit>(src, src.size(), m, oldFn)),
              (run<unsigned char, Unit>(src, src.size(), m, newFn)))
        << what << ", destination of " << m;
  }
}

// Every form over the whole source, with room and one unit short.
void decodersWhole(const std::vector<unsigned char> &src, const std::string &what) {
  static const uint32_t kSubst = 0x1A;
  everyForm([&]<Form F, bool Sw, bool NoCC>(const char *form) {
    decoderWhole<F, Sw, NoCC>(src, nullptr, form + (", " + what));
    decoderWhole<F, Sw, NoCC>(src, &kSubst, form + (", substituting, " + what));
  });
}

// Long text through the block loop, well-formed and with faults of every
// kind mixed in: every source length (each cut inside or between
// characters) and every destination size.
TEST(Rscpu8Differential, DecodersMatchTheReferenceOnLongText) {
  std::mt19937 rng(2022);
  for (int round = 0; round < 12; ++round) {
    decodersEverywhere(round % 3 == 0 ? wellFormedUtf8(rng, 300) : randomUtf8(rng, 40 + rng() % 40));
    if (HasFatalFailure()) return;
  }
  // Characters of one length only: a block of the longest must end within
  // the source and the destination.
  for (size_t len = 1; len <= 4; ++len) {
    std::vector<unsigned char> src;
    unsigned char b[4];
    while (src.size() < 300) {
      const uint32_t least = len == 1 ? 0x20 : len == 2 ? 0xA0 : len == 3 ? 0x800 : 0x10000;
      const uint32_t span = len == 1 ? 0x5F : len == 2 ? 0x760 : len == 3 ? 0xD000 : 0x100000;
      src.insert(src.end(), b, putUtf8(b, least + rng() % span, len));
    }
    decodersEverywhere(src);
    if (HasFatalFailure()) return;
  }
}

// Each way UTF-8 goes wrong (and the edges that are right) put into long
// well-formed text at every byte position, also inside a character.
TEST(Rscpu8Differential, DecodersMatchTheReferenceWithAFaultAnywhere) {
  static const std::vector<std::vector<unsigned char>> kPieces = {
      {0x80}, {0xBF}, {0xFE}, {0xFF},                                  // no lead byte
      {0xF8, 0x88, 0x80, 0x80, 0x80}, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80},  // five and six bytes
      {0xC3, 0x41}, {0xE2, 0x41}, {0xE2, 0x82, 0x41}, {0xF0, 0x9F, 0x98, 0x41},  // bad follow-up
      {0xC0, 0xAF}, {0xC1, 0xBF}, {0xE0, 0x80, 0xAF}, {0xE0, 0x9F, 0xBF},  // overlong
      {0xF0, 0x80, 0x80, 0xAF}, {0xF0, 0x8F, 0xBF, 0xBF},
      {0xF4, 0x90, 0x80, 0x80}, {0xF7, 0xBF, 0xBF, 0xBF},              // beyond U+10FFFF
      {0xED, 0xA0, 0x80}, {0xED, 0xBF, 0xBF},                          // surrogates
      {0x00}, {0x01}, {0x1F}, {0x7F}, {0xC2, 0x80}, {0xC2, 0x81}, {0xC2, 0x9F},  // controls
      {0xC2, 0xA0}, {0xDF, 0xBF}, {0xE0, 0xA0, 0x80}, {0xEF, 0xBF, 0xBF},  // edges, well-formed
      {0xF0, 0x90, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}};
  std::mt19937 rng(2023);
  const auto text = wellFormedUtf8(rng, 200);
  for (size_t f = 0; f < kPieces.size(); ++f) {
    for (size_t at = 0; at <= text.size(); ++at) {
      auto src = text;
      src.insert(src.begin() + ptrdiff_t(at), kPieces[f].begin(), kPieces[f].end());
      decodersWhole(src, "piece " + std::to_string(f) + " at " + std::to_string(at));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(Rscpu8Differential, EncodersMatchTheReference) {
  std::mt19937 rng(2021);
  for (int round = 0; round < 200; ++round) {
    const auto src = randomUtf16(rng, 1 + rng() % 12);
    encoderCase<false, kPlain>(src, "plain");
    encoderCase<true, kPlain>(src, "plain, swapped");
    encoderCase<false, kUnchecked>(src, "unchecked");
    encoderCase<false, kNoControls>(src, "no controls");
    encoderCase<true, kNoControls>(src, "no controls, swapped");
    encoderCase<false, kSubstitute>(src, "substituting");
    encoderCase<true, kSubstitute>(src, "substituting, swapped");
    if (HasFatalFailure()) return;
  }
}

}  // namespace

namespace {

using namespace rscpu;

// Text of n units as callers send it: a mix of characters of one to four
// UTF-8 bytes, pairs included, and ASCII runs; irregular > 0 mixes in lone halves of both
// kinds and control codes, one unit in that many on average.
std::vector<uint16_t> mixedUtf16(std::mt19937 &rng, size_t n, unsigned irregular) {
  std::vector<uint16_t> out;
  while (out.size() < n) {
    if (irregular && rng() % irregular == 0) {
      static const uint16_t kOdd[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x00, 0x0A, 0x1F, 0x7F, 0x80, 0x85, 0x9F};
      out.push_back(kOdd[rng() % (sizeof kOdd / sizeof kOdd[0])]);
      continue;
    }
    switch (rng() % 5) {
      case 0: out.push_back(static_cast<uint16_t>(0x20 + rng() % 0x5F)); break;
      case 4:  // an ASCII run, long enough at times for the block steps
        for (size_t k = rng() % 40; k > 0 && out.size() < n; --k)
          out.push_back(static_cast<uint16_t>(0x20 + rng() % 0x5F));
        break;
      case 1: out.push_back(static_cast<uint16_t>(0xA0 + rng() % 0x760)); break;
      case 2:
        out.push_back(static_cast<uint16_t>(rng() % 2 ? 0x800 + rng() % 0xD000 : 0xE000 + rng() % 0x2000));
        break;
      default:
        if (out.size() + 2 > n) break;
        out.push_back(static_cast<uint16_t>(0xD800 + rng() % 0x400));
        out.push_back(static_cast<uint16_t>(0xDC00 + rng() % 0x400));
        break;
    }
  }
  return out;
}

// The UCS-2 encoder, in and beside the UTF-16 modes.
constexpr int kUcs2 = -1, kUcs2NoCC = -2;

// As run, with a destination filled with a pattern that differs from byte
// to byte, so that a byte put back from the wrong place shows.
template <bool Sw, int Mode, bool Ref>
Outcome<unsigned char> encodeOnce(const std::vector<uint16_t> &src, size_t srcLength, size_t dstSize) {
  Outcome<unsigned char> o{0, 0, 0, std::vector<unsigned char>(dstSize + 1), 0};
  for (size_t i = 0; i < o.dst.size(); ++i) o.dst[i] = static_cast<unsigned char>(i * 151 + 7);
  const uint16_t *s = src.data();
  unsigned char *d = o.dst.data();
  const uint16_t *se = src.data() + srcLength;
  unsigned char *de = o.dst.data() + dstSize;
  if (Mode == kUcs2)
    o.rc = Ref ? reference::encode<uint16_t, Sw, false, Wide::Refuse>("test", &s, se, &d, de)
               : rscpu::encode<uint16_t, Sw, false, Wide::Refuse>("test", &s, se, &d, de);
  else if (Mode == kUcs2NoCC)
    o.rc = Ref ? reference::encode<uint16_t, Sw, true, Wide::Refuse>("test", &s, se, &d, de)
               : rscpu::encode<uint16_t, Sw, true, Wide::Refuse>("test", &s, se, &d, de);
  else
    o.rc = Ref ? reference::encodeUtf16<Sw, Mode>("test", &s, se, &d, de, 0x3F)
               : rscpu::encodeUtf16<Sw, Mode>("test", &s, se, &d, de, 0x3F);
  o.read = s - src.data();
  o.written = d - o.dst.data();
  return o;
}

// Every cut of the source (UTF-16 or, for kUcs2, UCS-2), each with a destination of exactly the size its
// output needs, one byte less, and ample room.
template <bool Sw, int Mode>
void encoderCuts(const std::vector<uint16_t> &text, const char *what) {
  std::vector<uint16_t> src = text;
  if (Sw)
    for (auto &u : src) u = __builtin_bswap16(u);
  for (size_t k = 0; k <= src.size(); ++k) {
    const auto ample = encodeOnce<Sw, Mode, true>(src, k, 4 * k + 64);
    ASSERT_EQ(ample, (encodeOnce<Sw, Mode, false>(src, k, 4 * k + 64)))
        << what << ": cut at " << k << " of " << src.size();
    const size_t need = size_t(ample.written);
    for (size_t m : {need, need ? need - 1 : 0})
      ASSERT_EQ((encodeOnce<Sw, Mode, true>(src, k, m)), (encodeOnce<Sw, Mode, false>(src, k, m)))
          << what << ": cut at " << k << " of " << src.size() << ", destination of " << m;
  }
}

template <bool Sw>
void encoderModes(const std::vector<uint16_t> &src, const char *what) {
  encoderCuts<Sw, kPlain>(src, what);
  encoderCuts<Sw, kUnchecked>(src, what);
  encoderCuts<Sw, kNoControls>(src, what);
  encoderCuts<Sw, kSubstitute>(src, what);
  encoderCuts<Sw, kUcs2>(src, what);
  encoderCuts<Sw, kUcs2NoCC>(src, what);
}

TEST(Rscpu8Differential, EncodersMatchTheReferenceOnMixedText) {
  std::mt19937 rng(2022);
  for (size_t n = 0; n <= 300; ++n) {
    encoderModes<false>(mixedUtf16(rng, n, 0), "well-formed");
    encoderModes<true>(mixedUtf16(rng, n, 0), "well-formed, swapped");
    encoderModes<false>(mixedUtf16(rng, n, 40), "with lone halves and controls");
    if (HasFatalFailure()) return;
  }
}

// One irregular unit at every position of well-formed text.
TEST(Rscpu8Differential, EncodersMatchTheReferenceAroundIrregularUnits) {
  std::mt19937 rng(2023);
  const auto base = mixedUtf16(rng, 80, 0);
  for (uint16_t odd : {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x00, 0x1F, 0x7F, 0x85}) {
    for (size_t at = 0; at <= base.size(); ++at) {
      auto src = base;
      src.insert(src.begin() + ptrdiff_t(at), odd);
      encoderModes<false>(src, "irregular unit");
      encoderCuts<true, kNoControls>(src, "irregular unit, swapped");
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
