// Piecewise conversion: every converter fed in random pieces of input and
// random destination sizes gives what one call over the whole text gives,
// and that agrees with the C library's iconv for every Unicode scalar value.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <functional>
#include <random>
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

template <typename D>
struct Whole {
  int rc;
  size_t used;
  std::vector<D> out;
  bool operator==(const Whole &) const = default;
};

template <typename D>
void PrintTo(const Whole<D> &w, std::ostream *os) {
  *os << "rc " << w.rc << ", used " << w.used << ", " << w.out.size() << " units out";
}

// Binds the arguments after the four cursors.
template <typename S, typename D>
using Conv = std::function<int(const S **, const S *, D **, D *)>;

template <typename S, typename D>
Whole<D> oneShot(const Conv<S, D> &conv, const std::vector<S> &src) {
  auto o = run<D>(conv, src, src.size() * 6 / sizeof(D) + 8);
  return {o.rc, o.used, o.out};
}

// Feeds the source in pieces of 1 to maxPiece units into destinations of
// random size, each piece copied into a buffer of its own size (so that a read
// past the given end shows under the address sanitizer). A converter that
// reports the source ending inside a character gets the rest of the character
// with the next piece; one that reports a full destination gets a new one.
template <typename S, typename D>
Whole<D> piecewise(const Conv<S, D> &conv, const std::vector<S> &src, std::mt19937 &rng,
                   size_t maxPiece) {
  std::uniform_int_distribution<size_t> piece(1, maxPiece), room(1, 24);
  Whole<D> w{0, 0, {}};
  size_t limit = std::min(src.size(), piece(rng));
  size_t cap = room(rng);
  for (;;) {
    std::vector<S> window(src.begin() + w.used, src.begin() + limit);
    std::vector<D> dst(cap);
    const S *s = window.data();
    D *d = dst.data();
    int rc = conv(&s, window.data() + window.size(), &d, dst.data() + dst.size());
    size_t took = s - window.data(), made = d - dst.data();
    w.used += took;
    w.out.insert(w.out.end(), dst.data(), d);
    if (rc == RSCPETOOLONG) {
      // Too small for the next character: grow until it fits.
      cap = (took == 0 && made == 0) ? cap * 2 : room(rng);
      continue;
    }
    if ((rc == 0 || rc == RSCPEUNIQ) && limit < src.size()) {
      limit = std::min(src.size(), limit + piece(rng));
      continue;
    }
    w.rc = rc;
    return w;
  }
}

std::string iconvAll(const char *to, const char *from, const std::string &in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, (iconv_t)-1);
  std::string out(in.size() * 2 + 16, '\0');
  char *ip = const_cast<char *>(in.data());
  char *op = out.data();
  size_t il = in.size(), ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), (size_t)-1);
  iconv_close(cd);
  out.resize(op - out.data());
  return out;
}

template <typename T>
std::vector<T> as(const std::string &s) {
  std::vector<T> v(s.size() / sizeof(T));
  memcpy(v.data(), s.data(), v.size() * sizeof(T));
  return v;
}

// Every Unicode scalar value once, in the three forms (from iconv).
struct AllScalars {
  U32 ucs4;
  Bytes utf8;
  U16 utf16;
  AllScalars() {
    for (uint32_t c = 0; c <= 0x10FFFF; ++c)
      if (c < 0xD800 || c > 0xDFFF) ucs4.push_back(c);
    std::string raw(reinterpret_cast<const char *>(ucs4.data()), ucs4.size() * 4);
    utf8 = as<unsigned char>(iconvAll("UTF-8", "UCS-4LE", raw));
    utf16 = as<uint16_t>(iconvAll("UTF-16LE", "UCS-4LE", raw));
  }
};

const AllScalars &all() {
  static const AllScalars a;
  return a;
}

// 20000 pieces drawn at random, one after the other.
template <typename T, size_t N>
std::vector<T> drawn(const std::vector<T> (&pieces)[N], std::mt19937 &rng) {
  std::uniform_int_distribution<size_t> pick(0, N - 1);
  std::vector<T> out;
  for (int i = 0; i < 20000; ++i) {
    const std::vector<T> &p = pieces[pick(rng)];
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Illegal and doubtful UTF-8 between good characters: stray follow-up bytes,
// cut sequences, overlong and out-of-range forms, controls.
Bytes dirtyUtf8(std::mt19937 &rng) {
  static const Bytes pieces[] = {
      {0x80}, {0xBF}, {0xFE}, {0xFF}, {0xC3}, {0xE2, 0x82}, {0xF0, 0x9F, 0x98},
      {0xC0, 0x80}, {0xE0, 0x80, 0x80}, {0xF4, 0x90, 0x80, 0x80},
      {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, {0xED, 0xA0, 0x80}, {0x00},
      {0x7F}, {0xC2, 0x85}, {0xC3, 0xA9}, {0xF0, 0x9F, 0x98, 0x80}, {'a'}};
  return drawn(pieces, rng);
}

// UTF-16 with unpaired surrogates between good characters.
U16 dirtyUtf16(std::mt19937 &rng) {
  static const U16 pieces[] = {{0xD800}, {0xDC00}, {0xDBFF, 'x'}, {0xD83D, 0xDE00},
                               {'A'}, {0x85}, {0x20AC}};
  return drawn(pieces, rng);
}

const uint32_t kHash = '#';

template <typename S, typename D>
void expectPiecewiseEqualsWhole(const char *name, const Conv<S, D> &conv,
                                const std::vector<S> &src, uint32_t seed) {
  SCOPED_TRACE(name);
  std::mt19937 rng(seed);
  Whole<D> whole = oneShot(conv, src);
  // Long pieces over the whole text, then short ones over its start (where
  // nearly every character is cut somewhere).
  EXPECT_EQ(piecewise(conv, src, rng, 200), whole);
  std::vector<S> head(src.begin(), src.begin() + std::min<size_t>(src.size(), 60000));
  EXPECT_EQ(piecewise(conv, head, rng, 7), oneShot(conv, head));
}

// A validating decoder with its substitute bound, no counter.
template <typename D>
Conv<unsigned char, D> withSubst(int (*f)(const unsigned char **, const unsigned char *, D **, D *,
                                          const uint32_t *, uint32_t *),
                                 const uint32_t *subst) {
  return [f, subst](const unsigned char **s, const unsigned char *e, D **d, D *de) {
    return f(s, e, d, de, subst, nullptr);
  };
}

using DecU16 = Conv<unsigned char, uint16_t>;
using DecU32 = Conv<unsigned char, uint32_t>;

TEST(Rscpu8Pieces, DecodersOfEveryScalarValue) {
  const AllScalars &a = all();
  const U16 bmp16(a.utf16.begin(), a.utf16.begin() + 0xD800);  // U+0000..U+D7FF
  struct {
    const char *name;
    DecU16 conv;
    U16 want;
  } to16[] = {
      {"Utf8nToUtf16nSubst", withSubst(Utf8nToUtf16nSubst, nullptr), a.utf16},
      {"Utf8nToUtf16nSubstAll", withSubst(Utf8nToUtf16nSubstAll, nullptr), a.utf16},
      {"Utf8nToUtf16nSwSubst", withSubst(Utf8nToUtf16nSwSubst, nullptr), swapped(a.utf16)},
      {"Utf8nToUtf16nGD", Utf8nToUtf16nGD, a.utf16},
      {"Utf8nToUtf16nSwGD", Utf8nToUtf16nSwGD, swapped(a.utf16)},
  };
  for (auto &c : to16) {
    SCOPED_TRACE(c.name);
    Whole<uint16_t> w = oneShot(c.conv, a.utf8);
    EXPECT_EQ(w.rc, 0);
    EXPECT_TRUE(w.out == c.want);
    expectPiecewiseEqualsWhole(c.name, c.conv, a.utf8, 1);
  }
  struct {
    const char *name;
    DecU32 conv;
    U32 want;
  } to32[] = {
      {"Utf8nToU4nSubst", withSubst(Utf8nToU4nSubst, nullptr), a.ucs4},
      {"Utf8nToU4nSwSubst", withSubst(Utf8nToU4nSwSubst, nullptr), swapped(a.ucs4)},
      {"Utf8nToU4nGD", Utf8nToU4nGD, a.ucs4},
  };
  for (auto &c : to32) {
    SCOPED_TRACE(c.name);
    Whole<uint32_t> w = oneShot(c.conv, a.utf8);
    EXPECT_EQ(w.rc, 0);
    EXPECT_TRUE(w.out == c.want);
    expectPiecewiseEqualsWhole(c.name, c.conv, a.utf8, 2);
  }
  // UCS-2 holds the BMP; everything above becomes the substitute.
  DecU16 u2 = withSubst(Utf8nToU2nSubst, &kHash);
  Whole<uint16_t> w = oneShot(u2, a.utf8);
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.out.size(), a.ucs4.size());
  EXPECT_TRUE(U16(w.out.begin(), w.out.begin() + 0xD800) == bmp16);
  EXPECT_EQ(std::count(w.out.begin() + 0xF800, w.out.end(), '#'), 0x100000);
  expectPiecewiseEqualsWhole("Utf8nToU2nSubst", u2, a.utf8, 3);
}

TEST(Rscpu8Pieces, EncodersOfEveryScalarValue) {
  const AllScalars &a = all();
  using E16 = Conv<uint16_t, unsigned char>;
  using E32 = Conv<uint32_t, unsigned char>;
  struct {
    const char *name;
    E16 conv;
    bool sw;
  } from16[] = {
      {"Utf16nToUtf8n", Utf16nToUtf8n, false},
      {"Utf16nToUtf8nGD", Utf16nToUtf8nGD, false},
      {"Utf16nToUtf8nSubstAll", Utf16nToUtf8nSubstAll, false},
      {"Utf16nToUtf8nSubst",
       [](const uint16_t **s, const uint16_t *e, unsigned char **d, unsigned char *de) {
         return Utf16nToUtf8nSubst(s, e, d, de, '#');
       },
       false},
      {"Utf16nSwToUtf8n", Utf16nSwToUtf8n, true},
      {"Utf16nSwToUtf8nGD", Utf16nSwToUtf8nGD, true},
  };
  for (auto &c : from16) {
    U16 src = c.sw ? swapped(a.utf16) : a.utf16;
    Whole<unsigned char> w = oneShot(c.conv, src);
    EXPECT_EQ(w.rc, 0) << c.name;
    EXPECT_TRUE(w.out == a.utf8) << c.name;
    expectPiecewiseEqualsWhole(c.name, c.conv, src, 4);
  }
  struct {
    const char *name;
    E32 conv;
    bool sw;
  } from32[] = {{"U4nToUtf8n", U4nToUtf8n, false},
                {"U4nToUtf8nGD", U4nToUtf8nGD, false},
                {"U4nSwToUtf8n", U4nSwToUtf8n, true},
                {"U4nSwToUtf8nGD", U4nSwToUtf8nGD, true}};
  for (auto &c : from32) {
    U32 src = c.sw ? swapped(a.ucs4) : a.ucs4;
    Whole<unsigned char> w = oneShot(c.conv, src);
    EXPECT_EQ(w.rc, 0) << c.name;
    EXPECT_TRUE(w.out == a.utf8) << c.name;
    expectPiecewiseEqualsWhole(c.name, c.conv, src, 5);
  }
  // UCS-2 takes the UTF-16 units one by one: each surrogate on its own.
  U16 bmp(a.utf16.begin(), a.utf16.begin() + 0xF800);
  Whole<unsigned char> w = oneShot(E16(U2nToUtf8n), bmp);
  EXPECT_TRUE(w.out == Bytes(a.utf8.begin(), a.utf8.begin() + w.out.size()));
  expectPiecewiseEqualsWhole("U2nToUtf8n", E16(U2nToUtf8n), a.utf16, 6);
  expectPiecewiseEqualsWhole("U2nSwToUtf8n", E16(U2nSwToUtf8n), swapped(a.utf16), 6);
}

TEST(Rscpu8Pieces, Ucs4AndUtf16OfEveryScalarValue) {
  const AllScalars &a = all();
  Conv<uint32_t, uint16_t> to16 = U4nToUtf16n;
  Conv<uint16_t, uint32_t> to32 = Utf16nToU4n;
  Conv<uint16_t, uint16_t> copy = Utf16nToUtf16n;
  EXPECT_TRUE(oneShot(to16, a.ucs4).out == a.utf16);
  EXPECT_TRUE(oneShot(to32, a.utf16).out == a.ucs4);
  EXPECT_TRUE(oneShot(copy, a.utf16).out == a.utf16);
  expectPiecewiseEqualsWhole("U4nToUtf16n", to16, a.ucs4, 7);
  expectPiecewiseEqualsWhole("Utf16nToU4n", to32, a.utf16, 8);
  expectPiecewiseEqualsWhole("Utf16nToUtf16n", copy, a.utf16, 9);
}

// Illegal input is substituted (or taken as it is) the same way whatever the
// pieces; the validating forms stop at the same place.
TEST(Rscpu8Pieces, DirtyInputPiecewise) {
  for (uint32_t seed = 10; seed < 13; ++seed) {
    std::mt19937 rng(seed);
    Bytes utf8 = dirtyUtf8(rng);
    U16 utf16 = dirtyUtf16(rng);
    expectPiecewiseEqualsWhole("Utf8nToUtf16nSubst #", withSubst(Utf8nToUtf16nSubst, &kHash), utf8, seed);
    expectPiecewiseEqualsWhole("Utf8nToUtf16nNoCCSubst #", withSubst(Utf8nToUtf16nNoCCSubst, &kHash), utf8, seed);
    expectPiecewiseEqualsWhole("Utf8nToUtf16nSubstAll", withSubst(Utf8nToUtf16nSubstAll, nullptr), utf8, seed);
    expectPiecewiseEqualsWhole("Utf8nToUtf16nSubst", withSubst(Utf8nToUtf16nSubst, nullptr), utf8, seed);
    expectPiecewiseEqualsWhole("Utf8nToU2nSwNoCCSubst #", withSubst(Utf8nToU2nSwNoCCSubst, &kHash), utf8, seed);
    expectPiecewiseEqualsWhole("Utf8nToU4nSubst #", withSubst(Utf8nToU4nSubst, &kHash), utf8, seed);
    expectPiecewiseEqualsWhole("Utf8nToUtf16nGD", DecU16(Utf8nToUtf16nGD), utf8, seed);
    expectPiecewiseEqualsWhole("Utf8nToU4nGD", DecU32(Utf8nToU4nGD), utf8, seed);
    using E16 = Conv<uint16_t, unsigned char>;
    expectPiecewiseEqualsWhole("Utf16nToUtf8nGD", E16(Utf16nToUtf8nGD), utf16, seed);
    expectPiecewiseEqualsWhole("Utf16nToUtf8nSubstAll", E16(Utf16nToUtf8nSubstAll), utf16, seed);
    expectPiecewiseEqualsWhole("Utf16nToUtf8n", E16(Utf16nToUtf8n), utf16, seed);
    expectPiecewiseEqualsWhole("Utf16nToU4n", Conv<uint16_t, uint32_t>(Utf16nToU4n), utf16, seed);
  }
}

}  // namespace
