// Fixed-length fields, translation and byte search.
#include "krn/kuv/kuvstr.h"

#include <dlfcn.h>
#include <locale.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/exports.h"

using namespace std::string_literals;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Bytes written into a buffer pre-filled with '#': what a function wrote and
// whether it stayed inside its limit shows in the whole buffer.
std::string filled(size_t n) { return std::string(n, '#'); }

// Two pages, the second PROT_NONE: at(n) gives n bytes that end right at the
// guard, so a single byte read or written past them faults.
class GuardPage {
 public:
  GuardPage() {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
      throw std::runtime_error("mmap");
    base_ = static_cast<char *>(m);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0)
      throw std::runtime_error("mprotect");
  }
  ~GuardPage() { munmap(base_, 2 * page_); }
  GuardPage(const GuardPage &) = delete;
  GuardPage &operator=(const GuardPage &) = delete;

  // First byte of the guard page.
  char *end() const { return base_ + page_; }
  // n bytes of `fill` ending at the guard.
  char *at(size_t n, char fill = 'x') {
    char *p = base_ + page_ - n;
    memset(p, fill, n);
    return p;
  }
  // bytes (as given) ending at the guard.
  char *put(const std::string &bytes) {
    char *p = base_ + page_ - bytes.size();
    memcpy(p, bytes.data(), bytes.size());
    return p;
  }

 private:
  size_t page_ = 0;
  char *base_ = nullptr;
};

// ---------------------------------------------------------------- field copies

struct FieldCopyCase {
  const char *src;  // null: null source
  int n;
  std::string want;  // the field's bytes
};

TEST(Strfcpy, CopiesPadsAndNeverWritesPastTheField) {
  const FieldCopyCase cases[] = {
      {"pq", 5, "pq   "},
      {"pqrstu", 5, "pqrst"},
      {nullptr, 5, "     "},
      {"", 3, "   "},
      {"pqr", 3, "pqr"},
      {"p\tq", 4, "p\tq "},
  };
  for (const auto &c : cases) {
    std::string buf = filled(size_t(c.n) + 4);
    strfcpy(buf.data(), c.src, c.n);
    EXPECT_EQ(buf, c.want + "####") << (c.src ? c.src : "(null)") << " n=" << c.n;
  }
  std::string buf = filled(4);
  strfcpy(buf.data(), "pq", 0);
  strfcpy(buf.data(), "pq", -3);
  strfcpy(nullptr, "pq", 5);
  EXPECT_EQ(buf, "####");
}

TEST(Strffcpy, PadsShortSourcesAndCutsLongOnes) {
  struct Case {
    const char *src;
    int m;
    int n;
    std::string want;
  } const cases[] = {
      {"pqr", 3, 5, "pqr  "},
      {"pqrstuv", 7, 5, "pqrst"},
      {"pq\0r", 4, 4, "pq\0r"s},  // NUL is an ordinary byte
      {"pqr", 0, 3, "   "},
      {"pqr", -2, 3, "   "},  // a negative length copies nothing
      {nullptr, 4, 3, "   "},
      {nullptr, -1, 3, "   "},
      {nullptr, 0, 3, "###"},  // left alone
  };
  for (const auto &c : cases) {
    std::string buf = filled(size_t(c.n) + 2);
    strffcpy(buf.data(), c.n, c.src, c.m);
    EXPECT_EQ(buf, c.want + "##") << "m=" << c.m << " n=" << c.n;
  }
  std::string buf = filled(3);
  strffcpy(buf.data(), 0, "pqr", 3);
  strffcpy(nullptr, 3, "pqr", 3);
  EXPECT_EQ(buf, "###");
}

TEST(Strffcpy, OverlappingFieldsCopyAsIfThroughATemporary) {
  std::string buf = "abcdefgh";
  strffcpy(buf.data() + 2, 4, buf.data(), 4);
  EXPECT_EQ(buf, "ababcdgh");
}

TEST(Strzcpy, CopiesTheValue) {
  struct Case {
    std::string field;
    int n;
    std::string want;  // bytes up to and including the NUL
  } const cases[] = {
      {"pq  ", 4, "pq\0"s},
      {"    ", 4, "\0"s},
      {" pq ", 4, " pq\0"s},
      {"pq\0 "s, 4, "pq\0\0"s},
      {"pqrs", 4, "pqrs\0"s},
      {"pqrs", 0, "\0"s},
      {"pqrs", -1, "\0"s},
  };
  for (const auto &c : cases) {
    std::string buf = filled(c.want.size() + 2);
    strzcpy(buf.data(), c.field.data(), c.n);
    EXPECT_EQ(buf, c.want + "##") << c.field;
  }
  std::string buf = filled(2);
  strzcpy(buf.data(), nullptr, 4);
  EXPECT_EQ(buf, "\0#"s);
}

TEST(Strz3cpy, CopiesWithinTheBufferAndTellsWhetherItFitted) {
  struct Case {
    std::string field;
    int n;
    int size;
    std::string want;  // the first `size` bytes of the buffer
    int fits;
  } const cases[] = {
      {"pqr  ", 5, 3, "pq\0"s, 0},
      {"pqr  ", 5, 4, "pqr\0"s, 1},
      {"pqr  ", 5, 8, "pqr\0####"s, 1},
      {"pqr  ", 5, 1, "\0"s, 0},
      {"pqr  ", 5, 0, "", 0},
      {"pqr  ", 5, -4, "", 0},
      {"     ", 5, 1, "\0"s, 1},
      {"     ", 5, 0, "", 0},
      {"pqr", 0, 2, "\0#"s, 1},
  };
  for (const auto &c : cases) {
    std::string buf = filled(10);
    int fits = -1;
    strz3cpy(buf.data(), c.size, c.field.data(), c.n, &fits);
    EXPECT_EQ(buf.substr(0, c.want.size()), c.want) << c.field << " size=" << c.size;
    EXPECT_EQ(buf.substr(c.want.size()), filled(10 - c.want.size())) << "size=" << c.size;
    EXPECT_EQ(fits, c.fits) << c.field << " size=" << c.size;
  }
  std::string buf = filled(4);
  strz3cpy(buf.data(), 4, "pq", 2, nullptr);  // the flag is optional
  EXPECT_EQ(buf, "pq\0#"s);
}

TEST(Strz2cpy, StopsAtBlankNulOrCount) {
  struct Case {
    std::string src;
    int count;
    std::string want;
    int result;
  } const cases[] = {
      {"pq rs", 10, "pq", 2},
      {"pqrs", 2, "pq", 2},
      {"pq\0rs"s, 10, "pq", 2},
      {" pq", 10, "", 0},
      {"pqrs", 0, "", 0},
      {"pqrs", -1, "", 0},
      {"p\tq r", 10, "p\tq", 3},  // only the blank ends the word
  };
  for (const auto &c : cases) {
    for (auto fn : {strz2cpy, strz2cpyR}) {
      std::string buf = filled(12);
      EXPECT_EQ(fn(buf.data(), c.src.c_str(), c.count), c.result) << c.src;
      EXPECT_EQ(buf, c.want + '\0' + filled(11 - c.want.size())) << c.src;
    }
  }
}

// ---------------------------------------------------------- tests and compares

TEST(KuvstrFieldTests, LengthEmptinessAndAllBytes) {
  struct Case {
    std::string field;
    int n;
    int len;
    int empty;
  } const cases[] = {
      {"p q  ", 5, 3, 0},
      {"     ", 5, 0, 1},
      {"", 0, 0, 1},
      {"pq", -2, 0, 1},
      {"pq\0  "s, 5, 3, 0},  // a NUL is not filler
      {"pq\t", 3, 3, 0},     // nor a tab
      {"\xe9  ", 3, 1, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(strflen(c.field.data(), c.n), c.len) << c.field;
    EXPECT_EQ(strfempty(c.field.data(), c.n), c.empty) << c.field;
    EXPECT_EQ(strfall(c.field.data(), ' ', c.n), c.empty) << c.field;
  }
  EXPECT_EQ(strflen(nullptr, 5), 0);
  EXPECT_EQ(strfempty(nullptr, 5), 1);
  EXPECT_EQ(strfall("xxxx", 'x', 4), 1);
  EXPECT_EQ(strfallR("xxxy", 'x', 4), 0);
  EXPECT_EQ(strfall("xxxy", 'x', 3), 1);
  EXPECT_EQ(strfall("\xe9\xe9", 0xE9, 2), 1);  // byte given as unsigned value
  EXPECT_EQ(strfall("\xe9\xe9", '\xe9', 2), 1);  // or as a plain char
}

TEST(KuvstrFieldTests, Strfchr) {
  const char field[] = "pq\0rq";
  EXPECT_EQ(strfchr(field, 'q', 5), field + 1);
  EXPECT_EQ(strfchr(field, 'r', 5), field + 3);
  EXPECT_EQ(strfchr(field, '\0', 5), field + 2);
  EXPECT_EQ(strfchr(field, 'r', 3), nullptr);  // only within n
  EXPECT_EQ(strfchr(field, 'p', 0), nullptr);
  EXPECT_EQ(strfchr(nullptr, 'p', 5), nullptr);
  const char high[] = "a\xe9";
  EXPECT_EQ(strfchr(high, 0xE9, 2), high + 1);  // byte given as unsigned value
  EXPECT_EQ(strfchr(high, '\xe9', 2), high + 1);  // or as a plain char
}

struct CmpCase {
  std::string field;  // null field when `nullField`
  int n;
  const char *str;  // null allowed
  int want;  // sign for compares against a non-null side, exact value otherwise
  int eql;
  bool nullField = false;
};

TEST(Strfcmp, OrdersTheValueAgainstAString) {
  const CmpCase cases[] = {
      {"pqr  ", 5, "pqr", 0, 1},
      {"pqr  ", 5, "pqs", -1, 0},
      {"pqr  ", 5, "pq", 'r', 0},
      {"pq   ", 5, "pqr", -'r', 0},
      {"pq   ", 5, "pq ", -' ', 0},  // the string's own blanks count
      {"     ", 5, "", 0, 1},
      {"p q  ", 5, "p", ' ', 0},
      {"\xe9  ", 3, "a", 1, 0},  // unsigned bytes
      {"a  ", 3, "\xe9", -1, 0},
      {"pq\0 "s, 4, "pq", 1, 0},  // a NUL in the value still makes it longer
      {"pqr", 0, "p", -'p', 0},
      {"pqr", -1, "", 0, 1},
      // null arguments
      {"pqr", 3, nullptr, 'p', 0},
      {"   ", 3, nullptr, ' ', 0},
      {"pqr", 0, nullptr, 0, 0},
      {"", 3, "pq", -'p', 0, true},
      {"", 3, nullptr, 0, 1, true},
  };
  for (const auto &c : cases) {
    const KUV_UC *f = c.nullField ? nullptr : c.field.data();
    const int got = strfcmp(f, c.str, c.n);
    if (c.want == 1 || c.want == -1)
      EXPECT_EQ(sign(got), c.want) << c.field << " vs " << (c.str ? c.str : "(null)");
    else
      EXPECT_EQ(got, c.want) << c.field << " vs " << (c.str ? c.str : "(null)");
    EXPECT_EQ(strfeql(f, c.str, c.n), c.eql) << c.field << " vs " << (c.str ? c.str : "(null)");
  }
}

TEST(Strffcmp, OrdersTwoFieldValues) {
  struct Case {
    const char *a;
    int alen;
    const char *b;
    int blen;
    int want;  // exact, or the sign when +-1
  } const cases[] = {
      {"pq", 2, "pq  ", 4, 0},
      {"pq", 2, "pqr", 3, -'r'},
      {"pqr", 3, "pq", 2, 'r'},
      {"pqr ", 4, "pqs", 3, -1},
      {"p q", 3, "p  ", 3, ' '},  // the next byte of the longer value
      {"pq\0", 3, "pq ", 3, 1},
      {"pq ", 3, "pq\0", 3, -1},
      {"\xe9", 1, "a", 1, 1},
      {"pq  ", 4, "pq  ", 4, 0},
      // null arguments and empty lengths
      {"pq", 2, nullptr, 2, 'p'},
      {"pq", 2, "rs", 0, 'p'},
      {nullptr, 2, "rs", 2, -'r'},
      {"pq", 0, "rs", 2, -'r'},
      {"pq", 0, "rs", -2, 0},  // a negative length holds no byte
      {"pq", -1, nullptr, 2, 0},
      {nullptr, 2, nullptr, 2, 0},
      {"  ", 2, "", 0, ' '},  // first byte of a, though its value is empty
  };
  for (const auto &c : cases) {
    const int got = strffcmp(c.a, c.alen, c.b, c.blen);
    if (c.want == 1 || c.want == -1)
      EXPECT_EQ(sign(got), c.want) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    else
      EXPECT_EQ(got, c.want) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
  }
  // equality ignores only the longer field's excess blanks
  EXPECT_EQ(strffeql("pq", 2, "pq  ", 4), 1);
  EXPECT_EQ(strffeql("pq  ", 4, "pq", 2), 1);
  EXPECT_EQ(strffeql("pq", 2, "pqr", 3), 0);
  EXPECT_EQ(strffeql("pq", 2, "pq \0"s.data(), 4), 0);
  EXPECT_EQ(strffeql("pq", 2, "", 0), 0);
  EXPECT_EQ(strffeql("  ", 2, "", 0), 1);
  EXPECT_EQ(strffeql("  ", 2, "", -3), 1);
  EXPECT_EQ(strffeql(nullptr, 2, nullptr, 0), 1);
  EXPECT_EQ(strffeql(nullptr, 0, "", 0), 0);
}

// The compares must order values as plain byte strings would, for any mix of
// blanks, NULs and high bytes.
TEST(KuvstrFieldCompare, AgreesWithAByteStringReference) {
  std::mt19937 rng(12345);
  const unsigned char fieldBytes[] = {'a', 'b', ' ', '\0', 0xE9};
  const unsigned char strBytes[] = {'a', 'b', ' ', 0xE9};
  using Bytes = std::basic_string<unsigned char>;
  auto value = [](const std::string &f) {
    size_t n = f.size();
    while (n > 0 && f[n - 1] == ' ')
      --n;
    return Bytes(reinterpret_cast<const unsigned char *>(f.data()), n);
  };
  auto randomText = [&](const unsigned char *alphabet, size_t size) {
    std::string s(rng() % 6, ' ');
    for (auto &ch : s)
      ch = char(alphabet[rng() % size]);
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = randomText(fieldBytes, sizeof fieldBytes);
    const std::string b = randomText(fieldBytes, sizeof fieldBytes);
    const std::string s = randomText(strBytes, sizeof strBytes);
    const Bytes va = value(a), vb = value(b);
    const Bytes vs(reinterpret_cast<const unsigned char *>(s.data()), s.size());
    if (!a.empty() && !b.empty()) {
      ASSERT_EQ(sign(strffcmp(a.data(), int(a.size()), b.data(), int(b.size()))), sign(va.compare(vb)))
          << '[' << a << "] [" << b << ']';
    }
    ASSERT_EQ(strffeql(a.data(), int(a.size()), b.data(), int(b.size())), int(va == vb))
        << '[' << a << "] [" << b << ']';
    if (!a.empty()) {
      ASSERT_EQ(sign(strfcmp(a.data(), s.c_str(), int(a.size()))), sign(va.compare(vs)))
          << '[' << a << "] [" << s << ']';
    }
    ASSERT_EQ(strfeql(a.data(), s.c_str(), int(a.size())), int(va == vs)) << '[' << a << "] [" << s << ']';
  }
}

// ------------------------------------------------------------------ translation

std::vector<KUV_UC> shiftTable() {
  std::vector<KUV_UC> t(256);
  for (int i = 0; i < 256; ++i)
    t[size_t(i)] = KUV_UC((i + 1) & 0xFF);
  return t;
}

TEST(KuvstrTranslate, MemtrAndMemctrMapEveryByteInTheCLocale) {
  const auto table = shiftTable();
  std::string buf = "ab\xc3\xa9\xff\0z"s + "##";
  memtr(buf.data(), 7, table.data());
  EXPECT_EQ(buf, "bc\xc4\xaa\0\1{##"s);

  const std::string src = "ab\xc3\xa9\xff\0z"s;
  std::string dst = filled(9);
  memctr(dst.data(), src.data(), 7, table.data());
  EXPECT_EQ(dst, "bc\xc4\xaa\0\1{##"s);

  memtr(buf.data(), 0, table.data());
  memtr(buf.data(), -1, table.data());
  EXPECT_EQ(buf, "bc\xc4\xaa\0\1{##"s);
}

// Switches the calling thread to a UTF-8 locale for the scope.
class Utf8Locale {
 public:
  Utf8Locale() {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (loc_ != nullptr)
      old_ = uselocale(loc_);
  }
  ~Utf8Locale() {
    if (loc_ != nullptr) {
      uselocale(old_);
      freelocale(loc_);
    }
  }
  bool ok() const { return loc_ != nullptr; }

 private:
  locale_t loc_ = nullptr;
  locale_t old_ = nullptr;
};

TEST(KuvstrTranslate, MemtrLeavesTwoByteCharactersOfAMultibyteLocale) {
  Utf8Locale utf8;
  if (!utf8.ok())
    GTEST_SKIP() << "no C.UTF-8 locale";
  ASSERT_GE(MB_CUR_MAX, 2u);
  const auto table = shiftTable();
  struct Case {
    std::string in;
    std::string want;
  } const cases[] = {
      {"a\xc3\xa9z", "b\xc3\xa9{"},       // two-byte character kept whole
      {"\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9"},
      {"a\xc3", "b\xc4"},                 // lead byte without room for its second byte
      {"\xc3z", "\xc4{"},                 // not a character
      {"\xe2\x82\xac", "\xe3\x83\xad"},   // three-byte characters are not kept
      {"\xa9\xa9", "\xaa\xaa"},           // continuation bytes alone
  };
  for (const auto &c : cases) {
    std::string buf = c.in;
    memtr(buf.data(), int(buf.size()), table.data());
    EXPECT_EQ(buf, c.want);
  }
  // a character cut by the length is translated byte-wise
  std::string buf = "a\xc3\xa9";
  memtr(buf.data(), 2, table.data());
  EXPECT_EQ(buf, "b\xc4\xa9");
}

TEST(KuvstrTranslate, UnderscoresToBlanks) {
  struct Case {
    std::string in;
    std::string all;
    std::string trailing;
  } const cases[] = {
      {"p_q__", "p q  ", "p_q  "},
      {"___", "   ", "   "},
      {"", "", ""},
      {"pq", "pq", "pq"},
      {"_pq", " pq", "_pq"},
  };
  for (const auto &c : cases) {
    std::string a = c.in, t = c.in;
    EXPECT_EQ(strca_(a.data()), a.data());
    EXPECT_EQ(a, c.all);
    EXPECT_EQ(strct_(t.data()), t.data());
    EXPECT_EQ(t, c.trailing);
  }
  EXPECT_EQ(strca_(nullptr), nullptr);
  EXPECT_EQ(strct_(nullptr), nullptr);
}

// ----------------------------------------------------------------------- search

struct SearchCase {
  std::string area;
  std::string pat;
  long first;  // offset, -1 for none
  long last;
};

const SearchCase kSearchCases[] = {
    {"pqpq", "pq", 0, 2},
    {"pqpq", "", 0, 4},   // empty pattern: start, end
    {"", "", 0, 0},
    {"pqr", "qr", 1, 1},  // at the end
    {"pqr", "pqr", 0, 0},
    {"pq", "pqr", -1, -1},  // longer than the area
    {"", "p", -1, -1},
    {"aaaa", "aaa", 0, 1},  // overlapping occurrences
    {"p\0q\0q"s, "\0q"s, 1, 3},
    {"xyzxyy", "xyy", 3, 3},
    {"\xe9\x01\xe9", "\xe9", 0, 2},
    {"pqrs", "sp", -1, -1},
};

TEST(KuvstrSearch, FirstAndLastOccurrence) {
  for (const auto &c : kSearchCases) {
    const char *a = c.area.data();
    const void *first = MemFindMem(a, c.area.size(), c.pat.data(), c.pat.size());
    const void *last = MemFindRevMem(a, c.area.size(), c.pat.data(), c.pat.size());
    EXPECT_EQ(first, c.first < 0 ? nullptr : a + c.first) << c.area << " / " << c.pat;
    EXPECT_EQ(last, c.last < 0 ? nullptr : a + c.last) << c.area << " / " << c.pat;
    EXPECT_EQ(UcaFindUca(a, c.area.size(), c.pat.data(), c.pat.size()), first);
  }
  EXPECT_EQ(MemFindMem(nullptr, 4, "p", 1), nullptr);
  EXPECT_EQ(MemFindRevMem(nullptr, 4, "p", 1), nullptr);
  EXPECT_EQ(MemFindMem("pq", 2, nullptr, 1), nullptr);
}

TEST(KuvstrSearch, UcsFindRevUcs) {
  struct Case {
    const char *str;
    const char *pat;
    long want;
  } const cases[] = {
      {"pqr", "s", -1},
      {"pqr", "", 3},  // at the NUL
      {"pqpq", "pq", 2},
      {"pqr", "r", 2},
      {"pq", "pqr", -1},
      {"", "", 0},
      {"aaaa", "aa", 2},
  };
  for (const auto &c : cases) {
    const KUV_UC *got = UcsFindRevUcs(c.str, c.pat);
    EXPECT_EQ(got, c.want < 0 ? nullptr : c.str + c.want) << c.str << " / " << c.pat;
  }
  EXPECT_EQ(UcsFindRevUcs(nullptr, "p"), nullptr);
  EXPECT_EQ(UcsFindRevUcs("p", nullptr), nullptr);
}

TEST(KuvstrSearch, AgreesWithAPlainScanOnRandomInput) {
  std::mt19937 rng(777);
  for (int i = 0; i < 5000; ++i) {
    std::string area(rng() % 24, 'a'), pat(rng() % 4, 'a');
    for (auto &ch : area)
      ch = char('a' + rng() % 3);
    for (auto &ch : pat)
      ch = char('a' + rng() % 3);
    long first = -1, last = -1;
    for (size_t s = 0; s + pat.size() <= area.size(); ++s) {
      if (area.compare(s, pat.size(), pat) == 0) {
        if (first < 0)
          first = long(s);
        last = long(s);
      }
    }
    const char *a = area.data();
    ASSERT_EQ(MemFindMem(a, area.size(), pat.data(), pat.size()), first < 0 ? nullptr : a + first)
        << area << " / " << pat;
    ASSERT_EQ(MemFindRevMem(a, area.size(), pat.data(), pat.size()), last < 0 ? nullptr : a + last)
        << area << " / " << pat;
  }
}

// --------------------------------------------------------------------- append

TEST(StrcatTruncating, AppendsWithinTheSize) {
  struct Case {
    std::string buf;  // initial bytes (the rest of the buffer is '#')
    size_t size;
    const char *str;
    std::string want;  // the first `size` bytes afterwards
  } const cases[] = {
      {"pqr\0"s, 6, "stuv", "pqrst\0"s},
      {"pqr\0"s, 8, "st", "pqrst\0\0\0"s},  // strncpy pads with NULs
      {"pqr\0"s, 4, "stuv", "pqr\0"s},
      {"\0"s, 1, "stuv", "\0"s},
      {"pqrstu", 6, "vw", "pqrst\0"s},       // no NUL within size: only the last byte
      {"pqr\0"s, 6, nullptr, "pqr\0#\0"s},
      {"pqr\0"s, 5, "", "pqr\0\0"s},
  };
  for (const auto &c : cases) {
    const std::string before = c.buf + filled(12 - c.buf.size());
    std::string buf = before;
    strcatTruncating(buf.data(), c.size, c.str);
    EXPECT_EQ(buf.substr(0, c.size), c.want) << c.buf << " size=" << c.size;
    EXPECT_EQ(buf.substr(c.size), before.substr(c.size)) << "wrote past size " << c.size;
  }
  std::string buf = "pq#";
  strcatTruncating(buf.data(), 0, "rs");
  strcatTruncating(nullptr, 4, "rs");
  EXPECT_EQ(buf, "pq#");
}

// ------------------------------------------------------------ guarded buffers

// Every function stays within the sizes it is given: fields, sources and
// destinations end right at a PROT_NONE page, for lengths covering every
// alignment.
TEST(KuvstrGuardPage, NoAccessPastTheGivenSizes) {
  GuardPage g1, g2;
  const auto table = shiftTable();
  for (int n = 1; n <= 19; ++n) {
    SCOPED_TRACE(n);
    const size_t un = size_t(n);
    // copies into fields; sources without a NUL inside n
    strfcpy(g1.at(un, '#'), g2.at(un, 'p'), n);
    EXPECT_EQ(std::string(g1.end() - n, un), std::string(un, 'p'));
    strffcpy(g1.at(un, '#'), n, g2.at(un - 1, 'q'), n - 1);
    strffcpy(g1.at(un, '#'), n, g2.at(un + 3, 'q'), n + 3);
    // fields to strings
    strzcpy(g1.at(un + 1, '#'), g2.at(un, 'r'), n);
    EXPECT_EQ(std::string(g1.end() - n - 1), std::string(un, 'r'));
    int fits = -1;
    strz3cpy(g1.at(un, '#'), n, g2.at(un, 'r'), n, &fits);
    EXPECT_EQ(fits, 0);
    strz3cpy(g1.at(un + 1, '#'), n + 1, g2.at(un, 'r'), n, &fits);
    EXPECT_EQ(fits, 1);
    EXPECT_EQ(strz2cpy(g1.at(un + 1, '#'), g2.at(un, 's'), n), n);
    // tests and compares with the field at the guard
    char *f = g1.at(un, 'x');
    EXPECT_EQ(strflen(f, n), n);
    EXPECT_EQ(strfempty(g1.at(un, ' '), n), 1);
    EXPECT_EQ(strfall(g1.at(un, 'x'), 'x', n), 1);
    EXPECT_EQ(strfchr(f, 'y', n), nullptr);
    const std::string longer(un + 5, 'x');
    EXPECT_EQ(strfeql(f, longer.c_str(), n), 0);
    EXPECT_GT(strfcmp(f, std::string(un - 1, 'x').c_str(), n), 0);
    EXPECT_LT(strfcmp(f, longer.c_str(), n), 0);
    // strings ending right at the guard
    const std::string xs(un - 1, 'x');
    EXPECT_EQ(strfeql(std::string(un + 2, 'x').c_str(), g2.put(xs + '\0'), n + 2), 0);
    EXPECT_EQ(strfcmp(std::string(un - 1, 'x').c_str(), g2.put(xs + '\0'), n - 1), 0);
    // two fields at guards
    EXPECT_EQ(strffcmp(g1.at(un, 'x'), n, g2.at(un, 'x'), n), 0);
    EXPECT_EQ(strffeql(g1.at(un, 'x'), n, g2.at(un, 'x'), n), 1);
    EXPECT_EQ(strffeql(g1.at(un, 'x'), n, g2.put(std::string(un, 'x') + "  "), n + 2), 1);
    EXPECT_GT(strffcmp(g1.at(un + 1, 'x'), n + 1, g2.at(un, 'x'), n), 0);
    // translation
    memtr(g1.at(un, 'a'), n, table.data());
    memctr(g1.at(un, '#'), g2.at(un, 'a'), n, table.data());
    EXPECT_EQ(std::string(g1.end() - n, un), std::string(un, 'b'));
    // search areas and patterns at the guard
    char *area = g1.at(un, 'a');
    EXPECT_EQ(MemFindMem(area, un, g2.at(1, 'b'), 1), nullptr);
    EXPECT_EQ(MemFindMem(area, un, g2.at(un, 'a'), un), area);
    EXPECT_EQ(MemFindRevMem(area, un, g2.at(1, 'a'), 1), area + n - 1);
    EXPECT_EQ(MemFindRevMem(area, un, g2.at(un + 1, 'a'), un + 1), nullptr);
    char *str = g1.put(std::string(un, 'a') + '\0');
    EXPECT_EQ(UcsFindRevUcs(str, g2.put("aa"s + '\0')), n >= 2 ? str + n - 2 : nullptr);
    // a buffer with no NUL inside its size
    strcatTruncating(g1.at(un, 'x'), un, "yz");
    EXPECT_EQ(std::string(g1.end() - n), std::string(un - 1, 'x'));
  }
}

// ------------------------------------------------------------------- exports

TEST(KuvstrExports, OnlyTheFieldBasicsLeaveTheSharedLibrary) {
  kuvtest::ExpectExports({"strfcpy", "strffcpy", "strfempty", "strflen", "strfcmp", "strffcmp", "strzcpy",
                           "strz3cpy"},
                         {"strz2cpy", "strz2cpyR", "strfall", "strfallR", "strfchr", "strfeql", "strffeql",
                           "memtr", "memctr", "strca_", "strct_", "MemFindMem", "UcaFindUca", "MemFindRevMem",
                           "UcsFindRevUcs", "strcatTruncating"});
  kuvtest::SharedLibrary lib;
  auto exportedCpy = reinterpret_cast<void (*)(KUV_UC *, const KUV_UC *, int)>(lib.Symbol("strfcpy"));
  ASSERT_NE(exportedCpy, nullptr);
  char field[4];
  exportedCpy(field, "pq", 4);
  EXPECT_EQ(std::string(field, 4), "pq  ");
}

}  // namespace
