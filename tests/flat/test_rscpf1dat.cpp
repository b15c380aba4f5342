// The flat converter's data: translation tables against the published code
// page mappings (through the system's iconv) with their stated exceptions,
// the code page entries, subset pairs, unification rows and matrices against
// their description, and the CPI-C client's EBCDIC tables.
#include "flat/rscpf1.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Table = std::vector<int>;

// Returns the named table's 256 bytes as ints. A missing symbol records a non-fatal failure and
// yields 256 entries of -1, so callers can still index any byte and every comparison with a real
// byte value (0 to 255) fails visibly.
Table Get(const char *symbol) {
  const unsigned char *t = rscpf1_table(symbol);
  EXPECT_NE(t, nullptr) << symbol;
  if (t == nullptr) return Table(256, -1);
  return Table(t, t + 256);
}

// "05:09 25:0A" -> {5: 9, 0x25: 0xA}
std::map<int, int> Pairs(const char *text) {
  // Parses space-separated hex pairs. A repeated source byte keeps the last value, and an empty
  // string gives an empty map.
  std::map<int, int> out;
  unsigned from, to;
  int used;
  // The leading space skips any whitespace, each %2x reads at most two hex digits, and %n records
  // how many characters were consumed. Scanning stops at the first text that does not fit the
  // pattern. For "05:09 25:0A", the first pass consumes 5 characters and the second consumes 6.
  while (sscanf(text, " %2x:%2x%n", &from, &to, &used) == 2) {
    out[from] = to;
    text += used;
  }
  return out;
}

// One byte through the system's iconv; -1 when it has no single-byte image.
class Iconv {
 public:
  // iconv_open takes the target before the source, which is the reverse of this constructor's
  // order. A failed open leaves cd_ equal to (iconv_t)-1, and ok() reports that.
  Iconv(const char *from, const char *to) : cd_(iconv_open(to, from)) {}
  // Closes only a descriptor that actually opened.
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  // Copying is forbidden so one descriptor is never closed twice.
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  int operator()(int b) {
    char in[1] = {static_cast<char>(b)}, out[8];
    char *ip = in, *op = out;
    size_t il = 1, ol = sizeof out;
    // Resets the conversion state before each byte so that a stateful conversion carries nothing
    // from the previous call.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // A conversion error, an empty output or an output of two or more bytes all count as "no
    // single-byte image" and give -1.
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || op - out != 1) return -1;
    // Going through unsigned char returns bytes 0x80 to 0xFF as 128 to 255 rather than negative
    // values.
    return static_cast<unsigned char>(out[0]);
  }

 private:
  iconv_t cd_;
};

// ---------------------------------------------------------------- translation tables

TEST(Rscpf1Tables, T0100To1100IsIbm273ToLatin1WithBcToAf) {
  // Checks these spot values even when the system lacks IBM273; the full comparison below is
  // skipped in that case.
  Table t = Get("t_0100_to_1100");
  const int from[] = {0xC1, 0xC2, 0xC3, 0x40, 0x4A, 0x5A, 0x7C, 0xA1, 0xC0, 0xD0, 0xE0, 0xBC};
  const int to[] = {0x41, 0x42, 0x43, 0x20, 0xC4, 0xDC, 0xA7, 0xDF, 0xE4, 0xFC, 0xD6, 0xAF};
  for (size_t i = 0; i < sizeof from / sizeof from[0]; ++i) EXPECT_EQ(t[from[i]], to[i]) << std::hex << from[i];
  Iconv cv("IBM273", "ISO-8859-1");
  if (!cv.ok()) GTEST_SKIP() << "no IBM273 in this system's iconv";
  for (int b = 0; b < 256; ++b) EXPECT_EQ(t[b], cv(b)) << "byte " << std::hex << b;
}

// A table against a conversion of the system's iconv, on all 256 bytes. A
// byte iconv cannot convert maps to itself (kKept), to a substitute byte, or
// must be an exception (kStrict). "differs" lists bytes where the table
// knowingly leaves this system's iconv.
constexpr int kStrict = -1, kKept = -2;

// gap is kStrict, kKept, or the substitute byte that every unconvertible byte must map to.
// exceptions and differs use the Pairs text format.
struct AgainstIconv {
  const char *table, *from, *to;
  int gap;
  const char *exceptions, *differs;
};

// Compares one table with the iconv conversion, byte by byte.
void CheckAgainstIconv(const AgainstIconv &a) {
  SCOPED_TRACE(a.table);
  Iconv cv(a.from, a.to);
  // A missing conversion is a failure here, unlike the skip in the IBM273 test, because every
  // listed table depends on it.
  if (!cv.ok()) {
    ADD_FAILURE() << "no " << a.from << " -> " << a.to << " in this system's iconv";
    return;
  }
  Table t = Get(a.table);
  std::map<int, int> exc = Pairs(a.exceptions), differs = Pairs(a.differs);
  for (int b = 0; b < 256; ++b) {
    // Precedence: a stated exception first, then a known difference, and only then iconv's result.
    int want = exc.count(b) ? exc[b] : differs.count(b) ? differs[b] : cv(b);
    // A negative want can come only from iconv's -1. With kStrict it stays -1, which no table byte
    // can equal, so any unconvertible byte not listed as an exception fails. With kKept it becomes
    // the byte itself, and otherwise the substitute: t_0410_to_1401 expects 0x1A there.
    if (want < 0) want = a.gap == kKept ? b : a.gap;
    EXPECT_EQ(t[b], want) << "byte " << std::hex << b;
  }
}

// Tables the description gives as a published mapping ("kept": a byte
// without counterpart maps to itself) plus exceptions.
const AgainstIconv kPublished[] = {
    {"t_0100_to_1100", "IBM273", "ISO-8859-1", kStrict, "", ""},
    {"t_1100_to_0100", "ISO-8859-1", "IBM273", kStrict, "", ""},
    {"t_0120_to_1100", "IBM500", "ISO-8859-1", kStrict, "09:09 0A:0A", ""},
    {"t_1100_to_0120", "ISO-8859-1", "IBM500", kStrict, "09:09 0A:0A", ""},
    {"t_0100_to_0120", "IBM273", "IBM500", kKept, "05:09 25:0A", ""},
    {"t_0120_to_0100", "IBM500", "IBM273", kKept, "09:05 0A:25", ""},
    {"t_1401_to_1404", "ISO-8859-2", "CP1250", kKept, "", ""},
    {"t_1404_to_1401", "CP1250", "ISO-8859-2", kKept, "", ""},
    {"t_1500_to_1504", "ISO-8859-5", "CP1251", kKept, "", ""},
    {"t_1504_to_1500", "CP1251", "ISO-8859-5", kKept, "", ""},
    {"t_1900_to_1904", "ISO-8859-4", "CP1257", kKept, "", ""},
    {"t_1904_to_1900", "CP1257", "ISO-8859-4", kKept, "", ""},
    {"t_8700_to_8704", "ISO-8859-6", "CP1256", kKept, "", ""},
    {"t_8704_to_8700", "CP1256", "ISO-8859-6", kKept, "", ""},
    {"t_1100_to_1103", "ISO-8859-1", "IBM850", kKept, "A7:15 AF:AF B6:14", ""},
    {"t_1103_to_1100", "IBM850", "ISO-8859-1", kKept, "14:B6 15:A7 EE:EE F4:F4 F5:F5", ""},
    {"t_1103_to_0100", "IBM850", "IBM273", kKept, "14:B6 15:7C 1A:1A 1B:1B F4:F4 F5:F5", ""},
    {"t_1103_to_0120", "IBM850", "IBM500", kKept, "09:09 0A:0A 14:B6 15:B5 1A:1A 1B:1B EE:EE F4:F4 F5:F5", ""},
    {"t_1100_to_1127", "ISO-8859-1", "MACINTOSH", kKept, "A0:A0 A4:DB", ""},
    {"t_1127_to_1100", "MACINTOSH", "ISO-8859-1", kKept, "CA:CA DB:A4", ""},
    {"t_1127_to_0120", "MACINTOSH", "IBM500", kKept, "09:09 0A:0A B5:B5 CA:CA D7:BF DB:9F F0:8C", ""},
    {"t_1500_to_1503", "ISO-8859-5", "IBM866", kKept, "A0:A0 FD:15", ""},
    {"t_1503_to_1500", "IBM866", "ISO-8859-5", kKept, "15:FD FF:FF", ""},
    {"t_1700_to_1703", "ISO-8859-7", "IBM869", kKept, "A0:A0 A7:15", ""},
    {"t_1703_to_1700", "IBM869", "ISO-8859-7", kKept, "15:A7 F5:F5 FF:FF", ""},
    // glibc's IBM 875 reads 0x74 as U+2207 and has no no-break space; the
    // table keeps it at 0x74 as the other published forms do.
    {"t_1700_to_0700", "ISO-8859-7", "IBM875", kStrict,
     "09:09 0A:0A 7C:BB A4:DC A5:E1 AA:EC AE:ED B4:A0 B7:DD D2:FC F4:6A FF:FD", "A0:74"},
    {"t_0700_to_1700", "IBM875", "ISO-8859-7", kStrict,
     "09:09 0A:0A 6A:F4 A0:B4 BB:7C DC:A4 DD:B7 E1:A5 EC:AA ED:AE FC:D2 FD:FF", "74:A0"},
};

// Each entry runs under its own scoped trace, so a failure names its table.
TEST(Rscpf1Tables, PublishedMappingsWithTheirExceptions) {
  for (const AgainstIconv &a : kPublished) CheckAgainstIconv(a);
}

// Tables given as another table's values, or as the identity, with exceptions.
struct Derived {
  // The table named in the exceptions is checked against base's current contents, so a chain such
  // as t_0610_to_1614 via t_0610_to_1610 via t_0120_to_1100 compares against tables this same list
  // also checks.
  const char *table, *base, *exceptions;  // base NULL: the identity
};

const Derived kDerived[] = {
    {"t_0610_to_1610", "t_0120_to_1100", "6A:FE 8E:A6"},
    {"t_0610_to_1614", "t_0610_to_1610", "8B:8B"},
    {"t_1610_to_0610", "t_1100_to_0120", "A6:8E FE:6A"},
    {"t_1614_to_0610", "t_1610_to_0610", "80:80 BB:BB"},
    {"t_1700_to_1704", nullptr, "A1:91 A2:92 B5:A1 B6:A2"},
    {"t_1704_to_1700", nullptr, "91:A1 92:A2 A1:B5 A2:B6"},
    {"t_1180_to_1401", nullptr, ""},
    {"t_1180_to_1404", nullptr, ""},
    {"t_1610_to_1614", nullptr, ""},
    {"t_1614_to_1610", nullptr, ""},
    {"t_1800_to_1804", nullptr, ""},
    {"t_1804_to_1800", nullptr, ""},
    {"t_1804_to_1810", nullptr, ""},
    {"t_1810_to_1804", nullptr, ""},
    {"t_1804_to_1824", nullptr, "FD:20 FE:20"},
    {"t_1810_to_1800", nullptr, "FD:20 FE:20"},
    {"t_1810_to_1824", nullptr, "FD:20 FE:20"},
};

// Each byte must equal its exception, otherwise the base table's byte, otherwise the byte itself.
// For example, t_1614_to_0610 must map 0x80 to 0x80 whatever t_1610_to_0610 gives.
TEST(Rscpf1Tables, TablesGivenByAnotherTableOrTheIdentity) {
  for (const Derived &d : kDerived) {
    SCOPED_TRACE(d.table);
    Table t = Get(d.table);
    Table base = d.base ? Get(d.base) : Table();
    std::map<int, int> exc = Pairs(d.exceptions);
    for (int b = 0; b < 256; ++b) {
      int want = exc.count(b) ? exc[b] : d.base ? base[b] : b;
      EXPECT_EQ(t[b], want) << "byte " << std::hex << b;
    }
  }
}

// The EBCDIC code pages 0410, 0500 and 0800 taken as IBM 870, 1025 and 424:
// character by character, a byte without counterpart becomes the substitute
// character, and 09/0A stay tab and line feed as in the other EBCDIC pages of
// their family. "differs": where the table follows ICU rather than glibc.
const AgainstIconv kVariants[] = {
    {"t_0410_to_1401", "IBM870", "ISO-8859-2", 0x1A, "09:09 0A:0A", "B0:FF"},
    {"t_1401_to_0410", "ISO-8859-2", "IBM870", 0x3F, "09:09 0A:0A", "FF:B0"},
    {"t_0500_to_1500", "IBM1025", "ISO-8859-5", 0x1A, "09:09 0A:0A", ""},
    {"t_1500_to_0500", "ISO-8859-5", "IBM1025", 0x3F, "09:09 0A:0A", ""},
    {"t_0800_to_1800", "IBM424", "ISO-8859-8", 0x1A, "09:09 0A:0A", "78:DF 8F:B1"},
    {"t_1800_to_0800", "ISO-8859-8", "IBM424", 0x3F, "09:09 0A:0A", "DF:78 B1:8F"},
};

TEST(Rscpf1Tables, EbcdicVariantsFollowTheirCodePages) {
  for (const AgainstIconv &a : kVariants) CheckAgainstIconv(a);
}

TEST(Rscpf1Tables, ThaiEbcdicAgainstIso) {
  // e2i reads EBCDIC to ISO and i2e the reverse; the spot checks pin individual bytes before the
  // round trip below.
  Table e2i = Get("t_0860_to_8600"), i2e = Get("t_8600_to_0860");
  EXPECT_EQ(e2i[0x42], 0xA1);  // ko kai
  EXPECT_EQ(e2i[0x41], 0xA0);  // no-break space
  EXPECT_EQ(e2i[0xC1], 'A');
  EXPECT_EQ(e2i[0x4A], 0x1A);  // cent sign: no counterpart
  EXPECT_EQ(i2e[0xDB], 0x3F);  // no character in ISO 8859-11
  EXPECT_EQ(i2e[0xE8], 0xED);  // mai ek, which IBM 838 has twice: the byte ICU writes
  // Every ISO byte that has a character must come back unchanged after going to EBCDIC and back.
  for (int b = 0; b < 256; ++b) {
    bool unassigned = (b >= 0xDB && b <= 0xDE) || b >= 0xFC;
    // Bytes without a character in the ISO page are skipped, and so are 8D and 8E, whose EBCDIC
    // images read back as tab and line feed.
    if (unassigned || b == 0x8D || b == 0x8E) continue;  // 8D/8E read as 09/0A
    EXPECT_EQ(e2i[i2e[b]], b) << std::hex << b;
  }
}

// Pairs translated through their ISO page agree with the two steps.
TEST(Rscpf1Tables, PairsThroughAnIsoPageAgreeWithTheTwoSteps) {
  // Each row names a table, then the first and second step of its route; the table must equal the
  // two steps composed.
  const char *const routes[][3] = {
      {"t_0100_to_1103", "t_0100_to_1100", "t_1100_to_1103"},
      {"t_0120_to_1103", "t_0120_to_1100", "t_1100_to_1103"},
      {"t_0120_to_1127", "t_0120_to_1100", "t_1100_to_1127"},
      {"t_0410_to_1404", "t_0410_to_1401", "t_1401_to_1404"},
      {"t_1404_to_0410", "t_1404_to_1401", "t_1401_to_0410"},
      {"t_0500_to_1503", "t_0500_to_1500", "t_1500_to_1503"},
      {"t_0500_to_1504", "t_0500_to_1500", "t_1500_to_1504"},
      {"t_1503_to_0500", "t_1503_to_1500", "t_1500_to_0500"},
      {"t_1504_to_0500", "t_1504_to_1500", "t_1500_to_0500"},
      {"t_0700_to_1703", "t_0700_to_1700", "t_1700_to_1703"},
      {"t_0700_to_1704", "t_0700_to_1700", "t_1700_to_1704"},
      {"t_1703_to_0700", "t_1703_to_1700", "t_1700_to_0700"},
      {"t_1704_to_0700", "t_1704_to_1700", "t_1700_to_0700"},
      {"t_0800_to_1804", "t_0800_to_1800", "t_1800_to_1804"},
      {"t_1804_to_0800", "t_1804_to_1800", "t_1800_to_0800"},
      {"t_1810_to_0800", "t_1810_to_1800", "t_1800_to_0800"},
      {"t_0410_to_1180", "t_0410_to_1401", "t_1401_to_1180"},
      {"t_1404_to_1180", "t_1404_to_1401", "t_1401_to_1180"},
      {"t_1180_to_0410", "t_1180_to_1401", "t_1401_to_0410"},
  };
  for (const auto &r : routes) {
    SCOPED_TRACE(r[0]);
    Table t = Get(r[0]), a = Get(r[1]), b = Get(r[2]);
    // For every byte x, t[x] must equal second[first[x]]. Example: t_0100_to_1103 at x equals
    // t_1100_to_1103 at t_0100_to_1100[x].
    for (int x = 0; x < 256; ++x) EXPECT_EQ(t[x], b[a[x]]) << std::hex << x;
  }
  // These three tables must be the identity on all 256 bytes.
  for (const char *id : {"t_1401_to_1180", "t_0101_to_1100", "t_1100_to_0101"}) {
    Table t = Get(id);
    for (int x = 0; x < 256; ++x) EXPECT_EQ(t[x], x) << id << " " << std::hex << x;
  }
}

// The third column lists bytes excluded from the round trip, written as uppercase hex pairs.
TEST(Rscpf1Tables, RoundTripsWhereTheCodePagesMatch) {
  // ISO -> EBCDIC -> ISO; 8D/8E become tab and line feed in EBCDIC.
  const char *const pairs[][3] = {
      {"t_1100_to_0100", "t_0100_to_1100", ""},
      {"t_1100_to_0120", "t_0120_to_1100", "8D 8E"},
      {"t_1401_to_0410", "t_0410_to_1401", "8D 8E"},
      {"t_1500_to_0500", "t_0500_to_1500", "8D 8E"},
      {"t_0100_to_1100", "t_1100_to_0100", ""},
  };
  for (const auto &p : pairs) {
    SCOPED_TRACE(p[0]);
    Table there = Get(p[0]), back = Get(p[1]);
    for (int b = 0; b < 256; ++b) {
      char hex[3];
      // Formats b as two uppercase hex digits, so that 0x8D becomes "8D", which strstr finds in
      // "8D 8E", and the byte is skipped.
      snprintf(hex, sizeof hex, "%02X", b);
      if (strstr(p[2], hex) != nullptr) continue;
      // Going there and back must return every other byte unchanged.
      EXPECT_EQ(back[there[b]], b) << std::hex << b;
    }
  }
}

TEST(Rscpf1Tables, DirectoryNamesAndReferences) {
  // A fatal check, because the loop below indexes the directory by this count.
  ASSERT_EQ(rscpf1_table_count, 74);
  std::set<std::string> symbols;
  for (int i = 0; i < rscpf1_table_count; ++i) {
    const rscpF1Table_t &t = rscpf1_tables[i];
    char from[5], to[5];
    int used = 0;
    // Each symbol must be t_, up to four digits, _to_, and up to four digits. %n is not counted in
    // sscanf's result, so the next line uses it to require that nothing follows.
    ASSERT_EQ(sscanf(t.symbol, "t_%4[0-9]_to_%4[0-9]%n", from, to, &used), 2) << t.symbol;
    EXPECT_EQ(t.symbol[used], '\0') << t.symbol;
    std::string name(t.name), symbol(t.symbol);
    // The stored name is the symbol followed by one of the two fixed suffixes accepted here.
    EXPECT_TRUE(name == symbol + " PUB20140930 000000 " || name == symbol + " DRV20140930 000000 ") << name;
    // insert reports false for a symbol already seen, which catches duplicate directory entries.
    EXPECT_TRUE(symbols.insert(t.symbol).second) << t.symbol;
  }
  // An unknown symbol must give a null pointer, not a table.
  EXPECT_EQ(rscpf1_table("t_9999_to_1100"), nullptr);

  // Every table but three is reached from a cell or a special node, by the
  // directory's own array and name.
  std::set<std::string> referenced;
  // Only table cells count. The symbol is the cell name up to its first space, and the cell's
  // table pointer must be the very pointer the directory lookup returns.
  auto note = [&](const rscpF1Cell_t &c) {
    if (c.value != RSCPF1_TABLE) return;
    std::string sym = std::string(c.name).substr(0, std::string(c.name).find(' '));
    EXPECT_EQ(c.table, rscpf1_table(sym.c_str())) << sym;
    referenced.insert(sym);
  };
  // Each present matrix has 15 by 15 cells, and absent character sets have a null matrix.
  for (rscpF1Cell_t *m : tab_cs)
    if (m != nullptr)
      for (int i = 0; i < 225; ++i) note(m[i]);
  // Follows every code-page entry's chain of special nodes to its end.
  for (int i = 0; i < RSCPF1_CPINFOS; ++i)
    for (rscpF1Special_t *sp = cpinfos[i].special; sp != nullptr; sp = sp->next) note(sp->cell);
  std::set<std::string> unused;
  for (const std::string &s : symbols)
    if (!referenced.count(s)) unused.insert(s);
  // Exactly these three tables are reachable from neither a cell nor a special node.
  EXPECT_EQ(unused, (std::set<std::string>{"t_0101_to_1100", "t_1100_to_0101", "t_1180_to_1401"}));
}

// ---------------------------------------------------------------- structures

TEST(Rscpf1Structures, CodePageEntriesAsDescribed) {
  // Each item is a code page with its expected charset and manufacturer numbers, in the same order
  // as cpinfos.
  const std::string text =
      "0100 (0, 3), 0120 (0, 4), 0160 (24, 1), 0410 (1, 4), 0500 (5, 4), 0610 (2, 4), 0700 (4, 4), "
      "0800 (3, 4), 0860 (10, 4), 1100 (0, 2), 1103 (0, 7), 1101 (24, 0), 1127 (0, 6), 1150 (0, 2), "
      "1151 (0, 7), 1160 (0, 5), 1180 (26, 2), 1401 (1, 2), 1404 (1, 5), 1500 (5, 2), 1504 (5, 5), "
      "1610 (2, 2), 1614 (2, 5), 1700 (4, 2), 1704 (4, 5), 1800 (3, 2), 1804 (3, 5), 1810 (3, 13), "
      "1824 (3, 14), 1900 (22, 2), 1904 (22, 5), 4110 (24, 0), "
      "8000 (6, 2), 8004 (6, 5), 8300 (8, 2), 8304 (8, 5), 8340 (8, 2), 8341 (8, 2), 8344 (8, 5), "
      "8345 (8, 5), 8400 (7, 2), 8404 (7, 5), 8450 (27, 2), 8454 (27, 5), 8500 (9, 2), 8504 (9, 5), "
      "8600 (10, 2), 8604 (10, 5), 8700 (23, 2), 8704 (23, 5), "
      "6100 (12, 2), 6110 (0, 2), 6112 (0, 2), 6113 (0, 7), 6114 (0, 5), 6115 (0, 6), 6120 (1, 2), "
      "6122 (1, 2), 6123 (1, 7), 6124 (1, 5), 6125 (1, 6), 6170 (4, 2), 6172 (4, 2), 6173 (4, 7), "
      "6174 (4, 5), 6175 (4, 6), 6180 (6, 2), 6200 (17, 2), 6230 (15, 2), 6240 (14, 2), 6250 (16, 2), "
      "6280 (6, 2), 6300 (13, 2), 6400 (20, 2), 6500 (18, 2), 6510 (0, 2), 6512 (0, 2), 6513 (0, 7), "
      "6514 (0, 5), 6570 (4, 2), 6572 (4, 2), 6573 (4, 7), 6574 (4, 5), 6600 (19, 2), 6700 (21, 2).";
  const char *p = text.c_str();
  char cp[5];
  int cs, mf, used, i = 0;
  // Parses one "code (charset, manufacturer)" item per pass and moves past it and the comma and
  // space that follow it.
  for (; sscanf(p, "%4[0-9] (%d, %d)%n", cp, &cs, &mf, &used) == 3; ++i, p += used + 2) {
    ASSERT_LT(i, RSCPF1_CPINFOS);
    const rscpF1CpInfo_t &e = cpinfos[i];
    EXPECT_EQ(std::string(e.codepage, 4), cp) << i;
    EXPECT_EQ(e.charset, cs) << cp;
    EXPECT_EQ(e.manufacturer, mf) << cp;
    // Every listed entry must be allowed.
    EXPECT_EQ(e.allowed, 1) << cp;
  }
  EXPECT_EQ(i, RSCPF1_CPINFOS);
  // cpinfos holds one more entry after the RSCPF1_CPINFOS listed ones; it is the only one not
  // allowed, with no special chain.
  const rscpF1CpInfo_t &end = cpinfos[RSCPF1_CPINFOS];
  EXPECT_EQ(end.charset, 28);
  EXPECT_EQ(end.manufacturer, 15);
  EXPECT_EQ(end.allowed, 0);
  EXPECT_EQ(end.special, nullptr);
}

TEST(Rscpf1Structures, SpecialNodesTargetLatin2InL1) {
  // rfccp1_init is called before the special nodes and the 1180 entry are read.
  rfccp1_init();
  std::map<std::string, std::string> want = {
      {"0410", "t_0410_to_1180"}, {"1404", "t_1404_to_1180"}, {"1401", "t_1401_to_1180"}};
  rscpF1CpInfo_t *target = nullptr;
  // Fetches the directory entry for 1180; a zero result is required, and target must then point at
  // it.
  ASSERT_EQ(rscpfac_ask_codepage("1180", &target), 0);
  for (int i = 0; i < RSCPF1_CPINFOS; ++i) {
    std::string cp(cpinfos[i].codepage, 4);
    const rscpF1Special_t *sp = cpinfos[i].special;
    if (!want.count(cp)) {
      // Code pages other than the three listed carry no special chain.
      EXPECT_EQ(sp, nullptr) << cp;
      continue;
    }
    ASSERT_NE(sp, nullptr) << cp;
    EXPECT_EQ(std::string(sp->target, 4), "1180");
    // The node must point at the same entry the lookup returned, not at a copy.
    EXPECT_EQ(sp->target_entry, target);
    EXPECT_EQ(sp->cell.value, RSCPF1_TABLE);
    // rfind with position 0 is a starts-with test, and the trailing space keeps a longer symbol
    // from matching.
    EXPECT_EQ(std::string(sp->cell.name).rfind(want[cp] + " ", 0), 0u) << sp->cell.name;
    // Each of the three code pages has exactly one node.
    EXPECT_EQ(sp->next, nullptr);
  }
}

TEST(Rscpf1Structures, SubsetPairs) {
  std::vector<std::pair<int, int>> want;
  // 24 paired with 0 to 10 and with 12 to 25 gives 25 pairs; the five below make 30, in this
  // order.
  for (int d = 0; d <= 10; ++d) want.push_back({24, d});
  for (int d = 12; d <= 25; ++d) want.push_back({24, d});
  for (auto p : {std::pair<int, int>{25, 1}, {24, 26}, {24, 27}, {27, 7}, {28, 28}}) want.push_back(p);
  ASSERT_EQ(want.size(), 30u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(subset_pairs[i][0], want[i].first) << i;
    EXPECT_EQ(subset_pairs[i][1], want[i].second) << i;
  }
}

TEST(Rscpf1Structures, UnificationRows) {
  std::map<int, std::vector<int>> want;
  // 17 sets unify only with themselves, set 28 with nothing, and 11 sets come from the text below,
  // making 29 rows.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 22, 23, 24, 25, 27}) want[i] = {i};
  want[28] = {};
  const std::string others =
      "12 {0, 1, 2, 4}, 13 {6, 0}, 14 {6, 27}, 15 {6, 8}, 16 {6, 9}, 17 {6, 27, 8, 9}, 18 {0, 4}, "
      "19 {6, 10}, 20 {6, 4}, 21 {6, 5}, 26 {0, 25}";
  const char *p = others.c_str();
  int set, used;
  // Reads "set {". For "13 {6, 0}", members 6 and 0 are read, the closing brace ends the inner
  // loop, and strspn then skips "}, " to reach "14".
  while (sscanf(p, "%d {%n", &set, &used) == 1) {
    p += used;
    std::vector<int> members;
    int member;
    while (sscanf(p, "%d%n", &member, &used) == 1) {
      members.push_back(member);
      p += used;
      if (*p == ',') ++p;
      if (*p == '}') break;
    }
    want[set] = members;
    p += strspn(p, "}, ");
  }
  ASSERT_EQ(want.size(), 29u);
  for (auto &[set, members] : want) {
    SCOPED_TRACE(set);
    // A row holds its member count first, followed by the members in order.
    ASSERT_EQ(unifications[set][0], static_cast<int>(members.size()));
    for (size_t k = 0; k < members.size(); ++k) EXPECT_EQ(unifications[set][1 + k], members[k]);
  }
}

// The cell pattern as the description words it, cell by cell.
std::string Tab(const std::string &from, const std::string &to) { return "t_" + from + "_to_" + to; }

// A linear membership test over a short literal list.
bool In(int x, std::initializer_list<int> set) {
  for (int v : set)
    if (v == x) return true;
  return false;
}

// The four code pages a character set uses in ExpectedListed's rules. An empty P means the set has
// none in that role, and the rules that need P are skipped.
struct Roles {
  std::string I, E, M, P;
};

// Gives the cell text for charset cs, source row s and destination column d (both 0 to 14) where
// the pattern names one. An empty result means that Expected falls back to "Multibytes" or
// "sorry".
std::string ExpectedListed(int cs, int s, int d) {
  // Rows and columns 2, 5, 13 and 14 are treated alike in set 0 and in the shared no_op rules.
  const bool s_iso = In(s, {2, 5, 13, 14}), d_iso = In(d, {2, 5, 13, 14});
  switch (cs) {
    case 0:
      if (s_iso) {
        if (d_iso) return "no_op";
        if (d == 3) return Tab("1100", "0100");
        if (d == 4) return Tab("1100", "0120");
        if (d == 6) return Tab("1100", "1127");
        if (d == 7) return Tab("1100", "1103");
      }
      // In set 0, row 3 goes to the ISO columns, to 4 and to 7; any other column is left to
      // Expected's fallback.
      if (s == 3) return d_iso ? Tab("0100", "1100") : d == 4 ? Tab("0100", "0120") : d == 7 ? Tab("0100", "1103") : "";
      if (s == 4) {
        if (d_iso) return Tab("0120", "1100");
        if (d == 3) return Tab("0120", "0100");
        if (d == 6) return Tab("0120", "1127");
        if (d == 7) return Tab("0120", "1103");
      }
      if (s == 6) return d_iso ? Tab("1127", "1100") : d == 4 ? Tab("1127", "0120") : "";
      if (s == 7) {
        if (d_iso) return Tab("1103", "1100");
        if (d == 3) return Tab("1103", "0100");
        if (d == 4) return Tab("1103", "0120");
      }
      return "";
    case 1: case 2: case 3: case 4: case 5: case 25: {
      static const std::map<int, Roles> roles = {
          {1, {"1401", "0410", "1404", ""}}, {2, {"1610", "0610", "1614", ""}},
          {3, {"1800", "0800", "1804", ""}}, {4, {"1700", "0700", "1704", "1703"}},
          {5, {"1500", "0500", "1504", "1503"}}, {25, {"1180", "0410", "1404", ""}}};
      const Roles &r = roles.at(cs);
      // These set-3 cells come before the generic rules, which would give them other tables. For
      // example, s=5 and d=13 would otherwise match s_m && d_i and give t_1804_to_1800 instead of
      // t_1804_to_1810.
      if (cs == 3) {
        if (s == 5 && d == 13) return Tab("1804", "1810");
        if (s == 5 && d == 14) return Tab("1804", "1824");
        if (s == 13 && d == 2) return Tab("1810", "1800");
        if (s == 13 && d == 4) return Tab("1810", "0800");
        if (s == 13 && d == 5) return Tab("1810", "1804");
        if (s == 13 && d == 14) return Tab("1810", "1824");
      }
      // In set 2, rows 5 and 14 map to column 0 through t_1614_to_1610.
      if (cs == 2 && (s == 5 || s == 14) && d == 0) return Tab("1614", "1610");
      // Rules for column or row 7 need a P page. In set 4, s=2 and d=7 give t_1700_to_1703.
      if (!r.P.empty()) {
        if ((s == 2 || s == 13) && d == 7) return Tab(r.I, r.P);
        if (s == 4 && d == 7) return Tab(r.E, r.P);
        if (s == 7 && (d == 2 || d == 13)) return Tab(r.P, r.I);
        if (s == 7 && d == 4) return Tab(r.P, r.E);
      }
      // Pairs of columns that share a role need no conversion.
      if ((s == 2 && d == 13) || (s == 13 && d == 2) || (s == 5 && d == 14) || (s == 14 && d == 5)) return "no_op";
      const bool s_i = s == 2 || s == 13, s_m = s == 5 || s == 14;
      const bool d_i = d == 2 || d == 13, d_m = d == 5 || d == 14;
      if (s_i && d == 4) return Tab(r.I, r.E);
      if (s_i && d_m) return Tab(r.I, r.M);
      if (s == 4 && d_i) return Tab(r.E, r.I);
      if (s == 4 && d_m) return Tab(r.E, r.M);
      if (s_m && d_i) return Tab(r.M, r.I);
      if (s_m && d == 4) return Tab(r.M, r.E);
      return "";
    }
    case 22: case 23: {
      // Sets 22 and 23 have only two pages each, so only the I/M crossings get a table.
      const std::string I = cs == 22 ? "1900" : "8700", M = cs == 22 ? "1904" : "8704";
      const bool s_i = s == 2 || s == 13, s_m = s == 5 || s == 14;
      const bool d_i = d == 2 || d == 13, d_m = d == 5 || d == 14;
      if (s_i && d_m) return Tab(I, M);
      if (s_m && d_i) return Tab(M, I);
      if ((s_i && d_i) || (s_m && d_m)) return "no_op";
      return "";
    }
    case 10:
      // In set 10, only column or row 4 gets a table, and only against the ISO columns.
      if (s_iso && d == 4) return Tab("8600", "0860");
      if (s == 4 && d_iso) return Tab("0860", "8600");
      return s_iso && d_iso ? "no_op" : "";
    case 6: case 7: case 8: case 9: case 27:
      return s_iso && d_iso ? "no_op" : "";
    case 11: {
      if ((s == 2 && d == 13) || (s == 13 && d == 2) || (s == 5 && d == 14) || (s == 14 && d == 5)) return "no_op";
      // In set 11, any destination from 2 upward marks the cell "Multibytes" when either side is
      // in 2 to 7, 13 or 14. For example, s=3 and d=2 gives "Multibytes".
      auto x = [](int m) { return (m >= 2 && m <= 7) || m == 13 || m == 14; };
      if (d >= 2 && (x(s) || x(d))) return "Multibytes";
      return "";
    }
  }
  return "";
}

std::string Expected(int cs, int s, int d) {
  // The diagonal is always no_op, checked before any set-specific rule.
  if (s == d) return "no_op";
  // True when either side is in 8 to 12; it only decides the final fallback.
  const bool multi = s >= 8 && s <= 12 ? true : d >= 8 && d <= 12;
  // Set 24 has its own pattern: the group A converts to 1, 3 and 4 through the 1100 tables. For
  // example, s=2 and d=1 gives t_1100_to_0120.
  if (cs == 24) {
    auto A = [](int m) { return In(m, {0, 2, 5, 6, 7, 9, 13, 14}); };
    if (A(s) && A(d)) return "no_op";
    if (A(s) && (d == 1 || d == 4)) return Tab("1100", "0120");
    if (A(s) && d == 3) return Tab("1100", "0100");
    if (s == 1 && A(d)) return Tab("0120", "1100");
    if (s == 3 && A(d)) return Tab("0100", "1100");
    if (s == 4 && A(d)) return Tab("0120", "1100");
    if (In(s, {1, 3, 4}) && In(d, {1, 3, 4})) return "no_op";
    if (s == 0 && d == 12) return "is_subset";
    return In(s, {8, 10, 11, 12}) || In(d, {8, 10, 11, 12}) ? "Multibytes" : "sorry";
  }
  // Rows 0 and 1 follow the same pattern in every set except 24, before the per-set rules are
  // consulted.
  if (s == 0) {
    if (d == 1 || d == 4) return Tab("1100", "0120");
    if (d == 3) return Tab("1100", "0100");
    return In(d, {8, 10, 11}) ? "Multibytes" : "is_subset";
  }
  if (s == 1) {
    if (d == 3 || d == 4) return "is_subset";
    return In(d, {8, 10, 11, 12}) ? "Multibytes" : Tab("0120", "1100");
  }
  std::string listed = ExpectedListed(cs, s, d);
  if (!listed.empty()) return listed;
  // Example: set 6, s=3, d=4. ExpectedListed gives "", neither side is in 8 to 12, so the cell
  // must read "sorry".
  return multi ? "Multibytes" : "sorry";
}

TEST(Rscpf1Structures, MatricesFollowTheCellPattern) {
  rfccp1_init();
  // Only these sets have a matrix; the rest must be null.
  const std::set<int> present = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 22, 23, 24, 25, 27};
  // The four non-table cell values and their numbers; a cell with any other value fails the count
  // check below.
  const std::map<int, int> value_of = {
      {RSCPF1_NO_OP, 0}, {RSCPF1_SORRY, 8}, {RSCPF1_MULTIBYTES, 16}, {RSCPF1_IS_SUBSET, 32}};
  for (int cs = 0; cs < RSCPF1_CHARSETS; ++cs) {
    rscpF1Cell_t *m = tab_cs[cs];
    if (!present.count(cs)) {
      EXPECT_EQ(m, nullptr) << cs;
      continue;
    }
    ASSERT_NE(m, nullptr) << cs;
    for (int s = 0; s < 15; ++s)
      for (int d = 0; d < 15; ++d) {
        // Cells are stored row by row, with the source as the row: cell [s][d] is at s*15+d.
        const rscpF1Cell_t &c = m[s * 15 + d];
        std::string want = Expected(cs, s, d);
        // Table cells are compared by the symbol part of their name and all other cells by their
        // full name.
        std::string got = c.value == RSCPF1_TABLE ? std::string(c.name).substr(0, std::string(c.name).find(' '))
                                                  : c.name;
        EXPECT_EQ(got, want) << "set " << cs << " cell [" << s << "][" << d << "]";
        // Non-table cells must carry no table pointer and one of the four known values.
        if (c.value != RSCPF1_TABLE) {
          EXPECT_EQ(c.table, nullptr);
          EXPECT_EQ(value_of.count(c.value), 1u);
        }
      }
  }
  EXPECT_EQ(RSCPF1_NO_OP, 0);
  EXPECT_EQ(RSCPF1_SORRY, 8);
  EXPECT_EQ(RSCPF1_MULTIBYTES, 16);
  EXPECT_EQ(RSCPF1_IS_SUBSET, 32);
}

// ---------------------------------------------------------------- CPI-C client tables

TEST(Rscpf1CpicTables, OutboundRules) {
  // The CPI-C outbound table must agree with the converter's own IBM 273 table and, where the
  // system has it, with iconv.
  Table to_ebcdic = Get("t_1100_to_0100");
  Iconv cv("ISO-8859-1", "IBM273");
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // Tab becomes EBCDIC tab (0x05). Every other C0 and C1 control byte becomes 0x40, the EBCDIC
    // space.
    if (b == 0x09) {
      EXPECT_EQ(ascii_to_ebcdic[b], 0x05);
    } else if (b < 0x20 || (b >= 0x7F && b < 0xA0)) {
      EXPECT_EQ(ascii_to_ebcdic[b], 0x40);
    } else {
      EXPECT_EQ(ascii_to_ebcdic[b], to_ebcdic[b]);
      if (cv.ok()) {
        EXPECT_EQ(ascii_to_ebcdic[b], cv(b));
      }
    }
  }
  EXPECT_EQ(ascii_to_ebcdic['A'], 0xC1);
  EXPECT_EQ(ascii_to_ebcdic[0xAF], 0xBC);
  EXPECT_EQ(ascii_to_ebcdic[0xA7], 0x7C);
}

TEST(Rscpf1CpicTables, InboundIsTheInverseWhereOneExists) {
  // Collects, for each EBCDIC byte, the ASCII byte that maps to it. Control bytes sent to 0x40 are
  // left out, and only the space itself claims 0x40.
  std::map<int, int> preimage;
  for (int b = 0; b < 256; ++b)
    if (ascii_to_ebcdic[b] != 0x40 || b == 0x20) preimage[ascii_to_ebcdic[b]] = b;
  // 192 distinct keys also show that no two printable or high bytes share an EBCDIC image.
  EXPECT_EQ(preimage.size(), 192u);  // 95 printable, tab, 96 from 0xA0 on
  for (int e = 0; e < 256; ++e) {
    if (preimage.count(e)) {
      EXPECT_EQ(ebcdic_to_ascii[e], preimage[e]) << std::hex << e;
      EXPECT_EQ(ascii_to_ebcdic[ebcdic_to_ascii[e]], e) << std::hex << e;
    } else {
      // An EBCDIC byte with no preimage reads back as the ASCII space.
      EXPECT_EQ(ebcdic_to_ascii[e], 0x20) << std::hex << e;
    }
  }
  // Out and back gives the text again wherever the tables are inverse.
  std::string text = "Gr\xFC\xDF" "e\t{[|]}~ \xA7\xAF\xBF\xFF";
  std::string round;
  // Umlauts, sharp s, tab, brackets and high bytes all survive the trip out and back.
  for (unsigned char c : text) round += static_cast<char>(ebcdic_to_ascii[ascii_to_ebcdic[c]]);
  EXPECT_EQ(round, text);
  // Line feed is sent as 0x40 and so comes back as a space.
  EXPECT_EQ(ebcdic_to_ascii[ascii_to_ebcdic['\n']], ' ');
}

}  // namespace
