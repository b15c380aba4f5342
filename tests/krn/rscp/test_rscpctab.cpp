// Conversion table export: the shortcut type of a converter object and the
// four exported tables, each checked against the conversion loop over every
// byte, double-byte pair, BMP unit and supplementary group.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpctab.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

// Same fixture rule as elsewhere: CacheTest set-up, then rscpi_init(-1) must succeed.
class Export : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  // The settings a table asks for.
  static void make(rscpCObj_t *o, const char *in, const char *out, int miss = RSCPC_MISS_STOP) {
    // activateObject applies the miss handling, which defaults to stopping. Drop must then be set
    // to 1 without error.
    activateObject(o, in, out, miss);
    ASSERT_EQ(rscpCSetDrop(o, 1), 0);
  }
  // Conv holds the result of one conversion: return code, the bytes written, and how many input
  // bytes were read.
  struct Conv {
    int rc;
    std::string out;
    long consumed;
  };
  // Each call converts into a fresh 16-byte buffer, so one conversion produces at most 16 bytes.
  // The error is cleared afterwards, so a later lastError() reflects only the export calls.
  static Conv convert(rscpCObj_t *o, const std::string &in) {
    unsigned char buf[16];
    unsigned char *op = buf;
    const unsigned char *ib = reinterpret_cast<const unsigned char *>(in.data());
    const unsigned char *ip = ib;
    int rc = rscpCConvert(o, &op, buf + sizeof buf, &ip, ib + in.size());
    rscpce_clear_error();
    return {rc, std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(op - buf)), ip - ib};
  }
  // The two bytes of v are returned in host memory order, which is the layout the tables' uint16_t
  // entries are compared in against the conversion output.
  static std::string unit(uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); }
  // A code point in UTF-16 of the object's output byte order.
  static std::string utf16(uint32_t cp, bool little) {
    std::string s;
    auto put = [&](uint32_t u) {
      s.push_back(static_cast<char>(little ? u : u >> 8));
      s.push_back(static_cast<char>(little ? u >> 8 : u));
    };
    if (cp < 0x10000) {
      put(cp);
    } else {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    return s;
  }
};

// Expected types: 1 for a single-byte code page into either UTF-16 order, 2 for "8000" into
// UTF-16, 3 and 4 for the reverse directions, 5 between the two UTF-16 orders, and 6 for a UTF-16
// order into itself.
TEST_F(Export, ShortcutTypes) {
  struct Case {
    const char *in, *out;
    int type;
  } cases[] = {{"1100", "4103", 1}, {"0100", "4102", 1}, {"1101", "4103", 1}, {"8000", "4103", 2},
               {"4103", "1100", 3}, {"4103", "8000", 4}, {"4102", "4103", 5}, {"4103", "4102", 5},
               {"4103", "4103", 6}, {"4102", "4102", 6}};
  for (const Case &c : cases) {
    rscpCObj_t o;
    make(&o, c.in, c.out);
    EXPECT_EQ(rscpCGetShortCutType(&o), c.type) << c.in << "->" << c.out;
  }
  // A lookup that finds a table writes no trace line.
  EXPECT_TRUE(g_trace1.empty());
  // No table, and a trace line that says why.
  struct Refusal {
    const char *in, *out;
    const char *line;
  } refusals[] = {
      {"1100", "4110", "rscpNoShortCutConversion (1100->4110): out_cp_kind = Utf8 in  [rscpctab.cpp:"},
      {"4103", "4110",
       "rscpNoShortCutConversion (4103->4110): ctrl: t=try, own: i=ignore, meth: U6_to_U8, drop: m=like_miss in  "
       "[rscpctab.cpp:"},
      {"1100", "4110",
       "rscpNoShortCutConversion (1100->4110): out_cp_kind = Utf8 in  [rscpctab.cpp:"},
      {"4110", "4103", "rscpNoShortCutConversion (4110->4103 ): in_cp_kind = Utf8 in  [rscpctab.cpp:"},
  };
  // Each refusal returns 0 and writes exactly one trace line. rfind(prefix, 0) == 0 checks that
  // the line starts with the expected reason; the source position after it is not compared.
  for (const Refusal &r : refusals) {
    rscpCObj_t o;
    make(&o, r.in, r.out);
    g_trace1.clear();
    EXPECT_EQ(rscpCGetShortCutType(&o), 0);
    ASSERT_EQ(g_trace1.size(), 1u);
    EXPECT_EQ(g_trace1[0].rfind(r.line, 0), 0u) << g_trace1[0];
  }
}

// Objects built directly with rscpCInit, with own characters off and no drop setting, have no
// shortcut table, and the single trace line names the ctrl setting.
TEST_F(Export, SettingsWithoutTableAreRefused) {
  for (const char *pair : {"1100" "4103", "4103" "1100", "4103" "8000", "8000" "4103"}) {
    rscpCObj_t o;
    // pair joins two four-character code pages. The first four are copied out as the input code
    // page, and pair + 4 is already terminated by the literal.
    rscpCInit(&o, std::string(pair, 4).c_str(), pair + 4, 0, 0, 0);
    rscpCSetKUVOwnChCv(&o, 0);
    ASSERT_EQ(rscpCActivate(&o), 0);
    g_trace1.clear();
    EXPECT_EQ(rscpCGetShortCutType(&o), 0);
    ASSERT_EQ(g_trace1.size(), 1u);
    EXPECT_NE(g_trace1[0].find("ctrl: "), std::string::npos) << g_trace1[0];
  }
  rscpCObj_t sb, u;
  rscpCInit(&sb, "1100", "4103", 0, 0, 0);
  rscpCActivate(&sb);
  rscpCInit(&u, "4103", "1100", 0, 0, 0);
  rscpCActivate(&u);
  std::vector<uint16_t> t16(65536), supp(RSCPCTAB_SUPP);
  std::vector<uint32_t> second(RSCPCTAB_DB_SECOND);
  std::vector<unsigned char> t8(65536);
  unsigned char kinds[256];
  int n = 0;
  // Each export refused this way returns RSCPEINVAL and records key CP9. Its first parameter
  // starts with the "(in->out): ctrl:" reason.
  EXPECT_EQ(rscpCGetSingleByte2UnicodeTab(&sb, t16.data()), RSCPEINVAL);
  EXPECT_EQ(lastError().text, "no shortcut conversion table");
  EXPECT_EQ(lastError().key, "CP9");
  EXPECT_EQ(lastError().param1.rfind("(1100->4103): ctrl:", 0), 0u) << lastError().param1;
  EXPECT_EQ(rscpCGetDoubleByte2UnicodeTab(&sb, kinds, t16.data(), second.data(), &n, t16.data() + 256), RSCPEINVAL);
  EXPECT_EQ(lastError().param1.rfind("(1100->4103): ctrl: ", 0), 0u) << lastError().param1;
  EXPECT_EQ(rscpCGetUnicode2SingleByteTab(&u, t8.data(), &n), RSCPEINVAL);
  EXPECT_EQ(rscpCGetUnicode2DoubleByteTab(&u, t16.data(), supp.data(), &n), RSCPEINVAL);
  // The layer is finished, the object is rebuilt with table settings, and the layer is finished
  // again. The object is then fit for a table, but the converter layer is gone, so the export
  // reports RSCPEINTERN.
  rscpf_finish(-1);
  make(&sb, "1100", "4103");
  rscpf_finish(-1);
  EXPECT_EQ(rscpCGetSingleByte2UnicodeTab(&sb, t16.data()), RSCPEINTERN);
  EXPECT_EQ(lastError().text, "CCC not initialized");
}

// Misses are substituted here, so every one of the 256 bytes converts with return code 0. The
// exported unit for byte b must equal what converting b alone writes.
TEST_F(Export, SingleByteTablesReproduceTheConversion) {
  for (const char *pair : {"1100" "4103", "1100" "4102", "0100" "4103", "1101" "4103", "1160" "4102"}) {
    SCOPED_TRACE(pair);
    rscpCObj_t o;
    make(&o, std::string(pair, 4).c_str(), pair + 4, RSCPC_MISS_SUBST);
    ASSERT_EQ(rscpCGetShortCutType(&o), RSCPCTAB_SB_TO_U16);
    uint16_t tab[256];
    ASSERT_EQ(rscpCGetSingleByte2UnicodeTab(&o, tab), 0) << lastError().text << lastError().param2;
    for (int b = 0; b < 256; ++b) {
      Conv c = convert(&o, std::string(1, static_cast<char>(b)));
      ASSERT_EQ(c.rc, 0) << b;
      EXPECT_EQ(unit(tab[b]), c.out) << b;
    }
    // For the code pages starting with '1', byte 0x41 must come out as 'A' in the byte order of
    // the output code page.
    if (pair[0] == '1') {
      EXPECT_EQ(unit(tab[0x41]), memcmp(pair + 4, "4103", 4) == 0 ? std::string("A\0", 2) : std::string("\0A", 2));
    }
  }
}

// kinds[v] tells how the first byte v is handled. 1 means a character of its own, whose unit is in
// first[v]. 2 means a lead byte, for which first[v] is the offset of its 256-entry block in
// second. Any other value means substitution by '#'. leads is the number of blocks, so a valid
// offset is below leads * 256.
TEST_F(Export, DoubleByteTablesReproduceTheConversion) {
  bool supplementary_seen = false;
  for (const char *pair : {"8000" "4103", "8341" "4102", "8341" "4103", "8500" "4102"}) {
    SCOPED_TRACE(pair);
    rscpCObj_t o;
    make(&o, std::string(pair, 4).c_str(), pair + 4, RSCPC_MISS_SUBST);
    ASSERT_EQ(rscpCGetShortCutType(&o), RSCPCTAB_DB_TO_U16);
    bool little = memcmp(pair + 4, "4103", 4) == 0;
    unsigned char kinds[256];
    uint16_t first[256], lone[256];
    // The 0xABABABAB fill shows any entry of a lead's block that the export failed to write.
    std::vector<uint32_t> second(RSCPCTAB_DB_SECOND, 0xABABABAB);
    int leads = -1;
    ASSERT_EQ(rscpCGetDoubleByte2UnicodeTab(&o, kinds, first, second.data(), &leads, lone), 0)
        << lastError().text << lastError().param2;
    EXPECT_GT(leads, 0);
    const std::string subst = utf16('#', little);
    for (int v = 0; v < 256; ++v) {
      std::string one(1, static_cast<char>(v));
      if (kinds[v] != 2) {
        Conv c = convert(&o, one);
        EXPECT_EQ(unit(first[v]), kinds[v] == 1 ? c.out : subst) << v;
        if (kinds[v] == 1) { EXPECT_EQ(c.rc, 0) << v; }
        continue;
      }
      ASSERT_LT(first[v], leads * 256);
      for (int t = 0; t < 256; ++t) {
        uint32_t e = second[first[v] + t];
        ASSERT_NE(e, 0xABABABABu);
        unsigned char m[4];
        memcpy(m, &e, 4);
        Conv c = convert(&o, one + static_cast<char>(t));
        // 0xFFFF marks a pair whose trail byte does not complete a character. The conversion still
        // reads both bytes and begins its output with lone[v].
        if (e == 0xFFFF) {
          EXPECT_EQ(c.consumed, 2);
          EXPECT_EQ(unit(lone[v]), c.out.substr(0, 2)) << v << " " << t;
          continue;
        }
        if ((m[2] | m[3]) != 0) {
          // A surrogate pair: the low surrogate at the lower addresses.
          supplementary_seen = true;
          ASSERT_EQ(c.out.size(), 4u);
          // The export stores the low surrogate first, so the two halves of the conversion output
          // are swapped before comparing.
          EXPECT_EQ(std::string(reinterpret_cast<char *>(m), 4), c.out.substr(2, 2) + c.out.substr(0, 2));
          continue;
        }
        std::string got(reinterpret_cast<char *>(m), 2);
        // Only a clean conversion, with 2 bytes in, 2 bytes out and return code 0, must match the
        // entry; anything else must be the substitution unit.
        if (c.rc == 0 && c.consumed == 2 && c.out.size() == 2)
          EXPECT_EQ(got, c.out) << v << " " << t;
        else
          EXPECT_EQ(got, subst) << v << " " << t;
      }
    }
  }
  // At least one of the double-byte pairs must export a character outside the BMP.
  EXPECT_TRUE(supplementary_seen);
}

TEST_F(Export, SupplementaryEntryOfBigEndianOutput) {
  rscpCObj_t o;
  // With big-endian output the first byte of each unit is its high byte. Finding 0xDC..0xDF in
  // m[0] therefore marks a surrogate entry, and the test stops at the first one.
  make(&o, "8341", "4102", RSCPC_MISS_SUBST);
  unsigned char kinds[256];
  uint16_t first[256], lone[256];
  std::vector<uint32_t> second(RSCPCTAB_DB_SECOND);
  int leads = 0;
  ASSERT_EQ(rscpCGetDoubleByte2UnicodeTab(&o, kinds, first, second.data(), &leads, lone), 0);
  for (int v = 0; v < 256; ++v) {
    if (kinds[v] != 2) continue;
    for (int t = 0; t < 256; ++t) {
      unsigned char m[4];
      memcpy(m, &second[first[v] + t], 4);
      if ((m[0] & 0xFC) != 0xDC) continue;
      // DC.., low byte, D8.., low byte.
      EXPECT_EQ(m[2] & 0xFC, 0xD8);
      return;
    }
  }
  ADD_FAILURE() << "no supplementary character in the export";
}

// From UTF-16 into "1100" with substitution, every BMP unit outside the surrogate range must give
// the single byte the conversion writes. Surrogate units and U+20AC get 35, the code of '#'. end
// must be 256.
TEST_F(Export, UnicodeToSingleByte) {
  rscpCObj_t o;
  make(&o, "4103", "1100", RSCPC_MISS_SUBST);
  // The 0xEE fill shows entries that were never written.
  std::vector<unsigned char> tab(65536, 0xEE);
  int end = -1;
  ASSERT_EQ(rscpCGetUnicode2SingleByteTab(&o, tab.data(), &end), 0) << lastError().text << lastError().param2;
  EXPECT_EQ(end, 256);
  for (uint32_t u = 0; u < 0x10000; ++u) {
    if (u >= 0xD800 && u <= 0xDFFF) {
      EXPECT_EQ(tab[u], 35);
      continue;
    }
    Conv c = convert(&o, utf16(u, true));
    ASSERT_EQ(c.rc, 0) << u;
    ASSERT_EQ(std::string(1, static_cast<char>(tab[u])), c.out) << u;
  }
  EXPECT_EQ(tab[0x20AC], 35);
}

// For BMP units, first[u] is the output value: below 256 it is one byte, otherwise two bytes
// written high byte first. For a high surrogate, first[hs] instead selects a 1024-entry block of
// supp, indexed by the low 10 bits of the code point.
TEST_F(Export, UnicodeToDoubleByte) {
  for (const char *pair : {"4103" "8000", "4102" "8341"}) {
    SCOPED_TRACE(pair);
    rscpCObj_t o;
    make(&o, std::string(pair, 4).c_str(), pair + 4, RSCPC_MISS_SUBST);
    ASSERT_EQ(rscpCGetShortCutType(&o), RSCPCTAB_U16_TO_DB);
    bool little = memcmp(pair, "4103", 4) == 0;
    std::vector<uint16_t> first(65536), supp(RSCPCTAB_SUPP, 0xABAB);
    int groups = -1;
    ASSERT_EQ(rscpCGetUnicode2DoubleByteTab(&o, first.data(), supp.data(), &groups), 0)
        << lastError().text << lastError().param2;
    auto expect = [&](uint32_t cp, uint16_t v) {
      Conv c = convert(&o, utf16(cp, little));
      ASSERT_EQ(c.rc, 0) << cp;
      std::string got = v < 256 ? std::string(1, static_cast<char>(v))
                                : std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
      ASSERT_EQ(got, c.out) << std::hex << cp;
    };
    for (uint32_t u = 0; u < 0xD800; ++u) expect(u, first[u]);
    for (uint32_t u = 0xE000; u < 0x10000; ++u) expect(u, first[u]);
    // Groups: every high surrogate names a block; the groups without any
    // counterpart share one.
    int shared = -1;
    for (uint32_t hs = 0xD800; hs <= 0xDBFF; ++hs) {
      uint16_t g = first[hs];
      bool any = false;
      // Only every seventh entry of each block is converted, to keep the run short. Example: hs
      // 0xD801 with k 14 gives 0x10000 + 1024 + 14 = 0x1040E.
      for (uint32_t k = 0; k < 1024; k += 7) {
        uint32_t cp = 0x10000 + (hs - 0xD800) * 1024 + k;
        uint16_t v = supp[g * 1024u + k];
        any = any || v != 35;
        expect(cp, v);
      }
      // A block counts as empty when every sampled entry is 35. All empty blocks must share the
      // group of the first one found, and every non-empty block must lie below groups.
      if (!any && shared < 0) shared = g;
      if (!any) { EXPECT_EQ(g, shared); }
      if (any) { EXPECT_LT(g, groups); }
    }
    // If groups was left at -1, the shared empty group must be group 0.
    if (groups == -1) { EXPECT_EQ(shared, 0); }
  }
}

}  // namespace
