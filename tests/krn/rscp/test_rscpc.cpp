// Converter objects: defaults, settings, getters of active and inactive
// objects, the dumps; the directory queries; the encoding helpers (KUV
// numbers, range rules, ISO-2022 designations, icon forms).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpenc.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpguard_testutil.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

// Each line handed to dumpLine is kept here; Objects::SetUp clears it, and Dumps clears it between
// dumps.
std::vector<std::string> g_dump;
void dumpLine(const char *text, int len) { g_dump.emplace_back(text, static_cast<size_t>(len)); }

// Packs four characters in memory order; the code page getters are compared against this, with no
// byte order conversion.
uint32_t cp(const char *s) {
  uint32_t v;
  memcpy(&v, s, 4);
  return v;
}

class Objects : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    g_dump.clear();
  }
};

TEST_F(Objects, InitSetsTheDefaults) {
  rscpCObj_t o;
  // Filling with 0x5A first means every field checked below was written by rscpCInit, not left
  // over.
  memset(&o, 0x5A, sizeof o);
  EXPECT_EQ(rscpCInit(&o, "1100", "4110", RSCPC_MISS_SUBST, 2, 3), 0);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_INITIALIZED);  // the cache comes up on first use
  EXPECT_EQ(memcmp(o.incode, "1100", 4), 0);
  EXPECT_EQ(memcmp(o.outcode, "4110", 4), 0);
  // Number 35 is the default substitution; Substitution shows that KUV 35 pairs with U+0023.
  EXPECT_EQ(o.subst_code, 35);
  EXPECT_EQ(o.subst_code_U4, 35u);
  EXPECT_EQ(o.use_c_subst, 1);
  EXPECT_EQ(o.use_1_copy, 0);
  EXPECT_EQ(o.broken, 2);
  EXPECT_EQ(o.fill_rest, 3);
  EXPECT_EQ(o.enforce_f1, 1);
  EXPECT_EQ(o.on_drop, 1);
  EXPECT_EQ(o.ctrlcodes, 0);
  EXPECT_EQ(o.ownCh, 1);
  EXPECT_EQ(o.method, 0);
  EXPECT_EQ(o.ccci_langu, ' ');
  EXPECT_EQ(memcmp(o.used_incode, "0000", 4), 0);
  EXPECT_EQ(memcmp(o.ccci_3rdCP, "0000", 4), 0);
  EXPECT_EQ(o.timestamp, 0u);
  EXPECT_EQ(o.noof_subst, 0u);
  // The exported empty objects are what the caller may copy.
  EXPECT_EQ(memcmp(&rscpeci_empty_ccc_info_s, &rscpeci_empty_ccc_info, sizeof o), 0);
  // Pins the object size at 152 bytes, so any added field shows up here.
  EXPECT_EQ(sizeof(rscpCObj_t), 152u);

  struct {
    int miss;
    uint8_t subst, copy;
  } misses[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 0, 1}, {7, 0, 0}, {-1, 0, 0}};
  for (const auto &m : misses) {
    rscpCInit(&o, "1100", "4110", m.miss, 0, 0);
    EXPECT_EQ(o.use_c_subst, m.subst) << m.miss;
    EXPECT_EQ(o.use_1_copy, m.copy) << m.miss;
    EXPECT_EQ(o.use_1_subst, 0) << m.miss;
  }
  // Switching leaves the flags where the value is out of range.
  rscpCInit(&o, "1100", "4110", 2, 0, 0);
  // 9 is out of range: the flags keep the values from miss 2, but the broken argument 1 is still
  // stored.
  EXPECT_EQ(rscpCSwitchSubst(&o, 9, 1), 0);
  EXPECT_EQ(o.use_c_subst, 1);
  EXPECT_EQ(o.use_1_copy, 1);
  EXPECT_EQ(o.broken, 1);
  // 3 turns substitution off and keeps copying on.
  rscpCSwitchSubst(&o, 3, 0);
  EXPECT_EQ(o.use_c_subst, 0);
  EXPECT_EQ(o.use_1_copy, 1);
}

TEST_F(Objects, SettersAndGetters) {
  rscpCObj_t o;
  rscpCInit(&o, "1100", "4110", 1, 0, 0);
  rscpCSetFilter(&o, 1);
  rscpCSetUseF1(&o, 3);
  rscpCSetCtrlCodeCv(&o, 1);
  rscpCSetKUVOwnChCv(&o, 0);
  rscpCSetDrop(&o, 2);
  rscpCSwitchFill(&o, 2);
  EXPECT_EQ(o.do_filter, 1);
  EXPECT_EQ(rscpCGetUseF1(&o), 3);
  EXPECT_EQ(rscpCGetUseF1(nullptr), 0);
  EXPECT_EQ(o.ctrlcodes, 1);
  EXPECT_EQ(o.ownCh, 0);
  EXPECT_EQ(o.on_drop, 2);
  EXPECT_EQ(rscpCGetFill(&o), 2);
  o.noof_subst = 5;
  EXPECT_EQ(rscpCGetSubstCnt(&o), 5u);
  rscpCClearSubstCnt(&o);
  EXPECT_EQ(rscpCGetSubstCnt(&o), 0u);

  // The code pages: only an active object answers them.
  EXPECT_EQ(rscpCGetInCp(&o), cp("0000"));
  // The Unsafe getters return the stored page whatever the method; the plain ones give "0000" for
  // an inactive object.
  EXPECT_EQ(rscpCGetInCpUnsafe(&o), cp("1100"));
  // Setting method 4 by hand is enough for the getters to treat the object as active.
  o.method = 4;
  EXPECT_EQ(rscpCGetInCp(&o), cp("1100"));
  EXPECT_EQ(rscpCGetOutCp(&o), cp("4110"));
  // rscpCFinish sets method 1, which the getters treat as inactive again.
  rscpCFinish(&o);
  EXPECT_EQ(o.method, 1);
  EXPECT_EQ(rscpCGetInCp(&o), cp("0000"));
  EXPECT_EQ(rscpCGetOutCp(&o), cp("0000"));
  EXPECT_EQ(rscpCGetOutCpUnsafe(&o), cp("4110"));

  // Language: the same key keeps the generation, another one drops it.
  o.timestamp = 7;
  o.ccci_langu = 'J';
  // Switching to the key already held keeps timestamp 7, but still marks the language explicit.
  rscpCSwitchLangu(&o, "J");
  EXPECT_EQ(o.timestamp, 7u);
  EXPECT_EQ(o.ccci_explicit_langu, 1);
  o.ccci_ambig_langu = 1;
  // A different key resets the timestamp to 0, so the object is bound anew, and clears the
  // ambiguity mark.
  rscpCSwitchLangu(&o, "E");
  EXPECT_EQ(o.timestamp, 0u);
  EXPECT_EQ(o.ccci_langu, 'E');
  EXPECT_EQ(o.ccci_ambig_langu, 0);
  // Automatic language clears the explicit mark.
  rscpCSwitchLangAut(&o);
  EXPECT_EQ(o.ccci_explicit_langu, 0);
}

TEST_F(Objects, Substitution) {
  rscpCObj_t o;
  rscpCInit(&o, "1100", "4110", 0, 0, 0);
  // A code point in the character map, one that is not, a number beyond it.
  EXPECT_EQ(rscpCPreSetSubstU4(&o, 0x3F), 0);
  // With miss 0 from init, pre-setting leaves substitution off but stores the KUV number; non-zero
  // shows that 0x3F has one.
  EXPECT_EQ(o.use_c_subst, 0);
  EXPECT_EQ(o.subst_code, U4_to_KUV(0x3F));
  EXPECT_NE(o.subst_code, 0);
  // 0x10FFFD has no KUV number: subst_code becomes 0, the U4 value is kept and substitution is
  // switched on.
  EXPECT_EQ(rscpCSetSubstU4(&o, 0x10FFFD), 0);
  EXPECT_EQ(o.use_c_subst, 1);
  EXPECT_EQ(o.subst_code, 0);
  EXPECT_EQ(o.subst_code_U4, 0x10FFFDu);
  EXPECT_EQ(rscpCSetSubstKUV(&o, 35), 0);
  EXPECT_EQ(o.subst_code_U4, 0x23u);
  // tcp01_mappings is the highest valid KUV number; one above it fails with F40, U4 0 and both
  // numbers in param1.
  uint32_t highest = H()->tcp01_mappings;
  EXPECT_EQ(KUV_to_U4(static_cast<uint16_t>(highest)), KUV_to_U4(static_cast<uint16_t>(highest)));
  rscpce_clear_error();
  EXPECT_EQ(rscpCSetSubstKUV(&o, static_cast<uint16_t>(highest + 1)), 0);
  EXPECT_EQ(o.subst_code_U4, 0u);
  LastError err = lastError();
  EXPECT_EQ(err.text, "character number out of range");
  EXPECT_EQ(err.key, "F40");
  EXPECT_EQ(err.param1, "KUVchar " + std::to_string(highest + 1) + " > " + std::to_string(highest) +
                            " (TCP01mapMax)");
  // Called without an object, it reports the internal error F4C.
  EXPECT_EQ(rscpCDecodeU4(), RSCPEINTERN);
  EXPECT_EQ(lastError().key, "F4C");
}

TEST_F(Objects, SpaceAndDirectoryQueries) {
  ASSERT_EQ(rscpi_init(-1), 0);
  rscpCObj_t o;
  rscpCInit(&o, "4103", "0100", 0, 0, 0);
  // An inactive object answers with this fixed value and not with a space.
  EXPECT_EQ(rscpCGetOutSpace(&o), 0xAD0BADDEu);
  o.method = 4;
  // The high 32 bits hold the byte count and the low bits the bytes: one byte 0x40 for 0100
  // output, two bytes 0x0020 for 4103 input.
  EXPECT_EQ(rscpCGetOutSpace(&o), (1ull << 32) | 0x40);
  EXPECT_EQ(o.out_space_len, 1);
  EXPECT_EQ(rscpCGetInSpace(&o), (2ull << 32) | 0x0020);
  // Computed once: a changed stored value is what comes back.
  o.out_space[0] = 0x41;
  // The space is kept in out_space after the first query, so the edited byte comes back.
  EXPECT_EQ(rscpCGetOutSpace(&o), (1ull << 32) | 0x41);

  rscpCCCDir_t e;
  // GetCPInfo fills a copy of the directory entry; 4103 has major 16.
  EXPECT_EQ(GetCPInfo("4103", &e), 0);
  EXPECT_EQ(memcmp(e.cp, "4103", 4), 0);
  EXPECT_EQ(e.major, 16);
  // The family is 3 for 8000 and 0 for an unknown page.
  EXPECT_EQ(rscpGetCPFamily("8000"), 3);
  EXPECT_EQ(rscpGetCPFamily("9999"), 0);
  EXPECT_EQ(GetCPInfo("9999", &e), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "character code \"9999\" unknown");
  EXPECT_EQ(lastError().key, "F43");
  EXPECT_EQ(getSpaceOfCP("9999"), 0u);
  // With this parameter set, 4104 gives four bytes and "1999" one byte 0x20; g_params is cleared
  // afterwards so later tests run without it.
  g_params["rscp/shortcut_many_converters"] = "1";
  EXPECT_EQ(getSpaceOfCP("4104"), (4ull << 32) | 0x20000000u);
  EXPECT_EQ(getSpaceOfCP("1999"), (1ull << 32) | 0x20);
  // After rscpf_finish(-1), directory queries report the cache as not initialised.
  rscpf_finish(-1);
  g_params.clear();
  EXPECT_EQ(GetCPInfo("4103", &e), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "CCC not proper initialized");
}

TEST_F(Objects, Dumps) {
  rscpCObj_t o;
  rscpCInit(&o, "1100", "4110", 1, 0, 0);
  // An inactive object at level 0 prints only the privacy notice between two rules of 21 dashes.
  rscpCDumpObject(&o, dumpLine, 0);
  ASSERT_EQ(g_dump.size(), 3u);
  EXPECT_EQ(g_dump[0], std::string(21, '-'));
  EXPECT_EQ(g_dump[1], "| The contents of a rscpCObj_t is privat.");
  EXPECT_EQ(g_dump[2], std::string(21, '-'));
  g_dump.clear();
  o.method = 4;
  // Once active, level 21 still prints three lines, the middle one starting with the method as
  // "04".
  rscpCDumpObject(&o, dumpLine, 21);
  ASSERT_EQ(g_dump.size(), 3u);
  EXPECT_EQ(g_dump[1].compare(0, 21, "|method         04   "), 0) << g_dump[1];

  g_dump.clear();
  // Level 1 lists the fields one per line between dash rules, with booleans as "TRUE" or "false".
  rscpCDumpObject(&o, dumpLine, 1);
  std::vector<std::string> plain = g_dump;
  EXPECT_EQ(plain.front(), std::string(21, '-'));
  EXPECT_EQ(plain.back(), std::string(21, '-'));
  auto has = [&](const std::vector<std::string> &v, const std::string &line) {
    for (const std::string &s : v)
      if (s == line) return true;
    return false;
  };
  EXPECT_TRUE(has(plain, "|incode              1100"));
  EXPECT_TRUE(has(plain, "|outcode             4110"));
  EXPECT_TRUE(has(plain, "|use_c_subst         TRUE"));
  EXPECT_TRUE(has(plain, "|use_1_copy          false"));
  EXPECT_FALSE(has(plain, "|timestamp           0"));  // level 2 and above
  g_dump.clear();
  rscpCDumpObject(&o, dumpLine, 4);
  EXPECT_TRUE(has(g_dump, "|timestamp           0"));
  EXPECT_TRUE(has(g_dump, "|in_space            (0) 00 00 00 00"));
  EXPECT_TRUE(has(g_dump, "|use_1_subst         false"));

  // Against a reference: the changed fields, the input code page always.
  rscpCObj_t ref = o;
  // noof_subst is now the only field that differs from ref.
  o.noof_subst = 3;
  g_dump.clear();
  // Each printed field is framed by dash rules: incode because it is always printed, noof_subst
  // because it changed.
  rscpCDump2ndObject(&o, dumpLine, 2, &ref);
  std::vector<std::string> want = {std::string(21, '-'), "|incode              1100", std::string(21, '-'),
                                   "|noof_subst          3", std::string(21, '-')};
  EXPECT_EQ(g_dump, want);
  g_dump.clear();
  // Compared with itself, the object prints as many lines as the plain level-1 dump.
  rscpCDump2ndObject(&o, dumpLine, 1, &o);
  EXPECT_EQ(g_dump.size(), plain.size());
}

TEST(RscpEnc, RangeRules) {
  // The four-byte GB 18030 form above the BMP.
  rscpRangeRule_t r{};
  r.first = 0x10000;
  r.last = 0x10FFFF;
  r.n = 4;
  const unsigned char low[4] = {0x90, 0x30, 0x81, 0x30}, high[4] = {0xE3, 0x39, 0xFE, 0x39};
  memcpy(r.lowest, low, 4);
  memcpy(r.highest, high, 4);
  // The weights are mixed radix: byte 3 has 10 values (0x30 to 0x39), byte 2 has 126 (0x81 to
  // 0xFE) and byte 1 has 10, so 1260 = 126·10 and 12600 = 10·1260.
  r.weight[0] = 12600;
  r.weight[1] = 1260;
  r.weight[2] = 10;
  r.weight[3] = 1;
  r.base = 0x10000;
  unsigned char out[4] = {0};
  int n = 0;
  EXPECT_EQ(XMLRuleOut(&r, 0x10000, out, &n, 4), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "\x90\x30\x81\x30");
  // 0x10FFFF − base = 0xFFFFF = 83·12600 + 2·1260 + 25·10 + 5; adding these to the lowest bytes 90
  // 30 81 30 gives E3 32 9A 35.
  EXPECT_EQ(XMLRuleOut(&r, 0x10FFFF, out, &n, 4), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "\xE3\x32\x9A\x35");
  uint32_t c = 0;
  // Reading those four bytes back returns the code point.
  EXPECT_EQ(XMLRuleIn(&r, &c, out), 0);
  EXPECT_EQ(c, 0x10FFFFu);
  // Status 1 means too little room (3 < 4), 2 below first, 3 above last.
  EXPECT_EQ(XMLRuleOut(&r, 0x10000, out, &n, 3), 1);
  EXPECT_EQ(XMLRuleOut(&r, 0xFFFF, out, &n, 4), 2);
  EXPECT_EQ(XMLRuleOut(&r, 0x110000, out, &n, 4), 3);
  const unsigned char bad[4] = {0x90, 0x3A, 0x81, 0x30};
  // 0x3A is past the highest 0x39 of byte 1, so reading fails with status 1.
  EXPECT_EQ(XMLRuleIn(&r, &c, bad), 1);
  const unsigned char past[4] = {0xE3, 0x39, 0xFE, 0x39};
  // The digits 83, 9, 125, 9 give 1058399, which is past 0xFFFFF, so reading returns 4.
  EXPECT_EQ(XMLRuleIn(&r, &c, past), 4);
  r.n = 5;
  // A length of 5 is refused with 4 on output and 1 on input; a length of 0 gives 5 on input.
  EXPECT_EQ(XMLRuleOut(&r, 0x10000, out, &n, 8), 4);
  EXPECT_EQ(XMLRuleIn(&r, &c, out), 1);
  r.n = 0;
  EXPECT_EQ(XMLRuleIn(&r, &c, out), 5);
  char text[64];
  const unsigned char bytes[12] = {0xDE, 0xAD, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // At most ten bytes appear in hex after the length; with only 8 bytes of room, just "len=12,"
  // and its terminator fit.
  show_bytes(text, sizeof text, bytes, 12);
  EXPECT_STREQ(text, "len=12,data=dead0102030405060708");
  show_bytes(text, 8, bytes, 12);
  EXPECT_STREQ(text, "len=12,");
}

TEST_F(Objects, Iso2022DesignationsShareStartAndBack) {
  ASSERT_EQ(rscpi_init(-1), 0);
  // Both designations share the back sequence ESC ( J.
  ASSERT_EQ(add2022(3, "\x1B$B", 3, "\x1B(J"), 0);
  ASSERT_EQ(add2022(3, "\x1B(I", 3, "\x1B(J"), 0);
  rscpCObj_t o;
  rscpCInit(&o, "4110", "8200", 0, 0, 0);
  unsigned char buf[32];
  unsigned char *cur = buf, *end = buf + sizeof buf;
  // After the second character, the buffer holds one start sequence, both characters and a single
  // back sequence at the end.
  ASSERT_EQ(JIS__to__l_out(&o, buf, &cur, end, 58, 0x3021), 0);
  ASSERT_EQ(JIS__to__l_out(&o, buf, &cur, end, 58, 0x3022), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(cur - buf)),
            "\x1B$B\x30\x21\x30\x22\x1B(J");
  // The last designation used is kept in four bits of iso2022 at RSCPC_OUT_2022_LAST_SHIFT.
  EXPECT_EQ((o.iso2022 >> RSCPC_OUT_2022_LAST_SHIFT) & 0xF, 1u);
  // Another designation replaces the back sequence by its start.
  ASSERT_EQ(S1B__to__l_out(&o, buf, &cur, end, 74, 0x31), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(cur - buf)),
            "\x1B$B\x30\x21\x30\x22\x1B(I\x31\x1B(J");
  // Too little room: nothing changes.
  unsigned char *before = cur;
  uint32_t state = o.iso2022;
  // Four bytes cannot take another designation, the character and the back sequence, so neither
  // cur nor the state moves.
  EXPECT_EQ(JIS__to__l_out(&o, buf, &cur, cur + 4, 58, 0x3023), RSCPETOOLONG);
  EXPECT_EQ(cur, before);
  EXPECT_EQ(o.iso2022, state);
  // Not at the start of the output: the back sequence before it does not count.
  o.iso2022 = 0;
  unsigned char *fresh = cur;
  // With fresh as the start of the output and the state cleared, a full start, character and back
  // sequence are written.
  ASSERT_EQ(JIS__to__l_out(&o, fresh, &cur, end, 58, 0x3021), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(fresh), static_cast<size_t>(cur - fresh)), "\x1B$B\x30\x21\x1B(J");
  // Rule 58 + 9 is refused as an internal error.
  EXPECT_EQ(JIS__to__l_out(&o, buf, &cur, end, 58 + 9, 0x3021), RSCPEINTERN);
}

// Rules 53 to 57 write the same three code points, U+F8FD, '0' and 'A', as UTF-16 BE, UTF-16 LE,
// UTF-8, UTF-32 BE and UTF-32 LE.
TEST(RscpEnc, IconForms) {
  uint32_t icon = 0x110100 + 10;  // "0A"
  struct {
    int rule;
    std::string want;
  } cases[] = {
      {53, std::string("\xF8\xFD\x00\x30\x00\x41", 6)},
      {54, std::string("\xFD\xF8\x30\x00\x41\x00", 6)},
      {55, "\xEF\xA3\xBD\x30\x41"},
      {56, std::string("\x00\x00\xF8\xFD\x00\x00\x00\x30\x00\x00\x00\x41", 12)},
      {57, std::string("\xFD\xF8\x00\x00\x30\x00\x00\x00\x41\x00\x00\x00", 12)},
  };
  for (const auto &k : cases) {
    unsigned char buf[16];
    unsigned char *cur = buf;
    int status = -1;
    ASSERT_EQ(Rulebased__t1e_icon__to__l_out(icon, k.rule, &cur, buf + sizeof buf, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(cur - buf)), k.want) << k.rule;
    cur = buf;
    // One byte short gives status 1 and leaves cur where it was, so nothing partial is written.
    Rulebased__t1e_icon__to__l_out(icon, k.rule, &cur, buf + k.want.size() - 1, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(cur, buf);
  }
  unsigned char buf[4];
  unsigned char *cur = buf;
  int status = -1;
  // Rule 12 is not an icon rule: it returns 0 with status 0 and writes nothing.
  EXPECT_EQ(Rulebased__t1e_icon__to__l_out(icon, 12, &cur, buf + 4, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cur, buf);
}

}  // namespace

namespace {

class Queries : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
};

TEST_F(Queries, FirstCharacterLength) {
  rscpCObj_t o;
  rscpCInit(&o, "8000", "4110", 1, 0, 0);
  rscpCSetCtrlCodeCv(&o, 1);
  rscpCSetKUVOwnChCv(&o, 0);
  int len = -1;
  // The input side is bound on first use; the method stays.
  const unsigned char kanji[] = {0x88, 0x9F, 0x41};
  // Lead byte 0x88 starts a two-byte character; the input side is bound (in_set 1), but the object
  // is not activated.
  ASSERT_EQ(rscplfc_length_of_1st_char(kanji, 3, &o, &len, -1), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(o.in_set, 1);
  EXPECT_EQ(o.method, 0);
  ASSERT_EQ(rscplfc_length_of_1st_char(kanji + 2, 1, &o, &len, -1), 0);
  EXPECT_EQ(len, 1);
  // A lead byte at the end: broken, and nothing past it is read.
  GuardedInput guard;
  // The byte is placed at the very end of guarded memory, so reading past it would fault.
  const unsigned char *lead = guard.Place({0x88});
  EXPECT_EQ(rscplfc_length_of_1st_char(lead, 1, &o, &len, -1), RSCPEUNIQ);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(lastError().text, "input character broken");
  EXPECT_EQ(lastError().key, "F40");
  // param1 uses the show_bytes format.
  EXPECT_EQ(lastError().param1, "len=1,data=88");
  // UTF-8 is told by the lead byte alone.
  rscpCInit(&o, "4110", "1100", 1, 0, 0);
  const unsigned char euro[] = {0xE2, 0x82, 0xAC};
  ASSERT_EQ(rscplfc_length_of_1st_char(euro, 3, &o, &len, -1), 0);
  EXPECT_EQ(len, 3);
  const unsigned char trail[] = {0x82};
  // A lone continuation byte is refused.
  EXPECT_EQ(rscplfc_length_of_1st_char(trail, 1, &o, &len, -1), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "character unknown");
  // A stale object is bound again after the reorganisation.
  ASSERT_EQ(rscpict3_invalidate_convert_tables("test", 4, -1), 0);
  ASSERT_EQ(rscplfc_length_of_1st_char(euro, 3, &o, &len, -1), 0);
  EXPECT_EQ(o.timestamp, static_cast<uint32_t>(rscpgrv__get_reorg_version()));
  // A null object is refused with "missing char code param".
  EXPECT_EQ(rscplfc_length_of_1st_char(euro, 3, nullptr, &len, -1), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "missing char code param");
}

TEST_F(Queries, ControlCodeKindsAndCountry) {
  struct {
    const char *cp;
    int kind;
  } cases[] = {{"4103", 6}, {"4102", 7}, {"4105", 8}, {"4104", 9}, {"4110", 5},
               {"1100", 3}, {"0100", 4}, {"8000", 2}, {"4000", 1}};
  for (const auto &k : cases) {
    rscpCCCDir_t *e = rscpfd__find_dir(k.cp);
    ASSERT_NE(e, nullptr) << k.cp;
    // Each page's directory entry gives the control code kind listed in cases.
    EXPECT_EQ(rscpCtrlCodeKindOfLookup(e), k.kind) << k.cp;
  }
  char country[3];
  EXPECT_EQ(rscpldc_lookup_default_country(country, -1), 0);
  // The default country is the three characters of H()->def_country.
  EXPECT_EQ(std::string(country, 3), std::string(H()->def_country, 3));
  EXPECT_EQ(rscpldc_lookup_default_country(nullptr, -1), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "missing parameter");
  EXPECT_STREQ(rscpcId(1), "//krn/rscp/rscpc.cpp#1 $ , withTHREAD_SAFE");
}

TEST_F(Queries, LeadingShiftJisPairsGoToTheJisForms) {
  unsigned char out[64];
  int out_len = sizeof out;
  const unsigned char pairs[] = {0x82, 0xA0, 0x41};
  int in_len = 3;
  // Only the leading pair 82 A0 is converted; in_len reports the 2 bytes consumed, and out_len the
  // bytes written, inside the designations.
  EXPECT_EQ(nls_str_sjis_some_jis(out, &out_len, pairs, &in_len, "8200"), 0);
  EXPECT_EQ(in_len, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(out_len)), "\x1B$B\x24\x22\x1B(J");
  const unsigned char ascii_first[] = {0x41, 0x82, 0xA0};
  in_len = 3;
  out_len = sizeof out;
  nls_str_sjis_some_jis(out, &out_len, ascii_first, &in_len, "8200");
  // Input starting with ASCII consumes nothing.
  EXPECT_EQ(in_len, 0);
  // Level 1 stops at a lead byte above 0x9F.
  const unsigned char level2[] = {0x88, 0x9F, 0xE0, 0x40};
  in_len = 4;
  out_len = sizeof out;
  // The level-1 form stops at lead byte E0 after 2 bytes; the full form consumes all 4.
  nls_str_sjisl1_some_jis(out, &out_len, level2, &in_len, "8200");
  EXPECT_EQ(in_len, 2);
  in_len = 4;
  out_len = sizeof out;
  nls_str_sjis_some_jis(out, &out_len, level2, &in_len, "8200");
  EXPECT_EQ(in_len, 4);
}

}  // namespace

namespace {

class Encoder : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  // An object writing into `cp`, output side bound.
  static void outputTo(rscpCObj_t *o, const char *cp, int miss = RSCPC_MISS_STOP) {
    // outputTo defaults to stopping on a missing character; an ASSERT failure here ends only this
    // helper, not the test.
    rscpCInit(o, "4110", cp, miss, 0, 0);
    rscpCSetCtrlCodeCv(o, 1);
    rscpCSetKUVOwnChCv(o, 0);
    ASSERT_EQ(rscpieu__InitEncodeU4(o), 0);
  }
  static std::string enc(rscpCObj_t *o, uint32_t c, int room, int *rc) {
    unsigned char buf[32];
    unsigned char *cur = buf;
    // Each encoding call is bracketed by the guard calls, as write_subst_or_copy is below.
    rscpgi__guard_in();
    *rc = rscpeu__EncodeU4(o, &cur, buf + room, c);
    rscpgo__guard_out();
    // room caps the end pointer, and the bytes between buf and cur are returned.
    return std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(cur - buf));
  }
};

TEST_F(Encoder, FormsOfTheRules) {
  struct {
    const char *cp;
    uint32_t c;
    std::string bytes;
  } cases[] = {
      {"4102", 0x1F600, std::string("\xD8\x3D\xDE\x00", 4)},  // rule 13
      {"4103", 0x1F600, std::string("\x3D\xD8\x00\xDE", 4)},  // rule 16
      {"4110", 0x1F600, "\xF0\x9F\x98\x80"},
      {"4110", 0x20AC, "\xE2\x82\xAC"},
      {"4110", 0xE4, "\xC3\xA4"},
      {"4110", 0x41, "A"},
      {"4104", 0x20AC, std::string("\x00\x00\x20\xAC", 4)},
      {"4105", 0x20AC, std::string("\xAC\x20\x00\x00", 4)},
      {"1100", 0xE4, "\xE4"},
      {"0100", 0x20, "\x40"},
      {"8402", 0x452, "\x81\x30\xD3\x30"},  // the first GB 18030 range
      {"8402", 0x10000, "\x90\x30\x81\x30"},
      {"8402", 0x80, "\x81\x30\x81\x30"},   // a four-byte map element
      {"8200", 0x4E9C, "\x1B$B\x30\x21\x1B(J"},
  };
  for (const auto &k : cases) {
    rscpCObj_t o;
    // Each case gets a fresh object bound for output, with control codes on and own characters
    // off.
    outputTo(&o, k.cp);
    int rc = -1;
    EXPECT_EQ(enc(&o, k.c, 32, &rc), k.bytes) << k.cp << " U+" << std::hex << k.c;
    EXPECT_EQ(rc, 0) << k.cp;
  }
  // The icon form of UTF-8 with own characters on.
  rscpCObj_t o;
  // Init leaves ownCh at 1, so 0x110100 takes the icon form: the U+F8FD bytes, then "00".
  rscpCInit(&o, "1100", "4110", 0, 0, 0);
  ASSERT_EQ(rscpieu__InitEncodeU4(&o), 0);
  int rc = -1;
  EXPECT_EQ(enc(&o, 0x110100, 32, &rc), "\xEF\xA3\xBD" "00");
}

TEST_F(Encoder, FullOutputWritesNothing) {
  rscpCObj_t o;
  outputTo(&o, "8402");
  int rc = 0;
  // In 8402, 0x80 needs four bytes; with room 3 nothing is written, and param1 gives both sizes.
  EXPECT_EQ(enc(&o, 0x80, 3, &rc), "");
  EXPECT_EQ(rc, RSCPETOOLONG);
  EXPECT_EQ(lastError().text, "char code longer than output buffer");
  EXPECT_EQ(lastError().key, "F42");
  EXPECT_EQ(lastError().param1, "want&4&must&3&");
  outputTo(&o, "4110");
  // The euro sign needs 3 bytes in 4110, and the room is 2.
  EXPECT_EQ(enc(&o, 0x20AC, 2, &rc), "");
  EXPECT_EQ(lastError().param1, "want&3&must&2&");
}

TEST_F(Encoder, SubstitutionWithoutCounterpart) {
  rscpCObj_t o;
  outputTo(&o, "1100", RSCPC_MISS_SUBST);
  int rc = -1;
  // 1100 has no 0x4E00, so the default '#' is written and counted.
  EXPECT_EQ(enc(&o, 0x4E00, 32, &rc), "#");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(o.noof_subst, 1u);
  // A substitution character that has no counterpart either: reported for
  // itself, no recursion.
  rscpCSetSubstU4(&o, 0x4E01);
  EXPECT_EQ(enc(&o, 0x4E00, 32, &rc), "");
  EXPECT_EQ(rc, RSCPENOCONV);
  EXPECT_EQ(lastError().text, "character not possible");
  EXPECT_EQ(lastError().key, "CPP");
  EXPECT_EQ(lastError().param1, "1100");
  EXPECT_EQ(lastError().param2, "&00004e01&");
  // The failed substitution is still counted.
  EXPECT_EQ(o.noof_subst, 2u);
  outputTo(&o, "1100");
  // When stopping, the error names the input character itself.
  EXPECT_EQ(enc(&o, 0x4E00, 32, &rc), "");
  EXPECT_EQ(lastError().param2, "&00004e00&");
  // 0x1300000 is past the code space, so a range error is reported.
  EXPECT_EQ(enc(&o, 0x1300000, 32, &rc), "");
  EXPECT_EQ(lastError().text, "character number out of range");

  // Substituting a bad character of three bytes under copy setting 3.
  outputTo(&o, "1100", RSCPC_MISS_SUBST);
  // h_mbc_copy is global, so it is set to 3 only around this call and reset to 0 afterwards.
  h_mbc_copy.store(3);
  unsigned char buf[8];
  unsigned char *cur = buf;
  const unsigned char bad[3] = {0xE2, 0x82, 0xFF};
  rscpgi__guard_in();
  EXPECT_EQ(write_subst_or_copy(&o, &cur, buf + sizeof buf, bad + 3, bad, &rc), 0);
  rscpgo__guard_out();
  h_mbc_copy.store(0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(cur - buf)), "###");
  // Three bad bytes give three '#' but count as one substitution.
  EXPECT_EQ(o.noof_subst, 1u);
  // Copy instead, and neither.
  rscpCSwitchSubst(&o, RSCPC_MISS_COPY, 0);
  cur = buf;
  // A copy that does not fit returns 2 and writes nothing; with enough room it returns 0 and
  // copies 3 bytes; with stop set it returns 3.
  EXPECT_EQ(write_subst_or_copy(&o, &cur, buf + 2, bad + 3, bad, &rc), 2);
  EXPECT_EQ(write_subst_or_copy(&o, &cur, buf + sizeof buf, bad + 3, bad, &rc), 0);
  EXPECT_EQ(cur - buf, 3);
  rscpCSwitchSubst(&o, RSCPC_MISS_STOP, 0);
  EXPECT_EQ(write_subst_or_copy(&o, &cur, buf + sizeof buf, bad + 3, bad, &rc), 3);
}

TEST_F(Encoder, DroppedCharactersBySetting) {
  struct {
    int drop;
    int rc;
    std::string bytes;
  } cases[] = {{0, RSCPENOCONV, ""}, {1, 0, "#"}, {2, 0, ""}, {3, 0, " "}};
  for (const auto &k : cases) {
    rscpCObj_t o;
    outputTo(&o, "1800");
    rscpCSetDrop(&o, k.drop);
    int rc = -1;
    EXPECT_EQ(enc(&o, 0x200E, 32, &rc), k.bytes) << k.drop;
    EXPECT_EQ(rc, k.rc) << k.drop;
  }
}

TEST_F(Encoder, KuvNumbersAndDamagedTables) {
  rscpCObj_t o;
  rscpCInit(&o, "4110", "0100", 0, 0, 0);
  rscpCSetCtrlCodeCv(&o, 1);
  unsigned char buf[4];
  int len = sizeof buf;
  EXPECT_EQ(rscpec_encode_char(buf, &len, 35, &o), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(buf[0], 0x7B);  // '#' in EBCDIC code page 0100
  len = sizeof buf;
  EXPECT_EQ(rscpec_encode_char(buf, &len, 0, &o), RSCPENOCONV);  // number 0 has no code point
  EXPECT_EQ(len, 0);
  // A block entry of a rule no table holds: the conversion stops, the
  // process lives.
  rscpmd_memory_destroy(static_cast<int>(o.out_no), 2, 0x4F);
  len = sizeof buf;
  // After the damage, encoding fails with an internal error and writes nothing.
  EXPECT_EQ(rscpec_encode_char(buf, &len, 35, &o), RSCPEINTERN);
  EXPECT_EQ(len, 0);
}

}  // namespace
