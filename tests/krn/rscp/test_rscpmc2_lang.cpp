// Processed languages: the build from the locale table, the own condensed
// list, and the partner's code page from condensed lists, destination lists
// and the fixed language table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krn/rscp/rscplang.h"
#include "krn/rscp/rscpmi.h"
#include "tests/krn/rscp/kuvlcp_testutil.h"
#include "tests/krn/rscp/rscpguard_testutil.h"

using namespace kuvlcp_test;
using rscpmc_test::g_trace1;

namespace {

// Exercises how the cache builds the processed-language list from TCP0C.DAT rows and the
// zcsa_installed_languages setting, and how it returns its own condensed list. It also covers
// finding a partner's code page from a received condensed list, a destination list, or the fixed
// table keyed by connection code page. Processed writes one table row per key, reads the installed
// list straight out of cache memory, and fetches the condensed list with the size call followed by
// the get call. As the tests show, a condensed list is a group-count byte, then per group a
// 4-character code page, a key-count byte and the keys. The cache's own list ends with a NUL,
// while the lists built by L() have none. RFCtrace splitting and dumpLClst output are checked too.
class Processed : public TextEnvTest {
 protected:
  // A table row for every key: code page and locale.
  void Table(const std::string &keys, const char *cp, const char *locale, std::string more = "") {
    // Rows passed in more come before the generated rows. Every generated row carries the same
    // code page and locale.
    std::string text = "\tTCP0C\n" + more;
    for (char k : keys) text += std::string("Linux\t") + k + "\tXX\t-\t" + cp + "\t-\t" + locale + "\n";
    WriteFile("TCP0C.DAT", text);
  }
  std::string InstList() {
    // The installed list lives inside the cache, inst_langs.pos bytes from the header. It is
    // exactly inst_langs.len bytes long with no terminator.
    return std::string(reinterpret_cast<char *>(H()) + H()->inst_langs.pos, H()->inst_langs.len);
  }
  std::string Condensed() {
    // The buffer is given exactly the size reported, which must then be accepted.
    int size = 0;
    EXPECT_EQ(rscpLangCPListGetSize(&size), 0);
    std::string out(static_cast<size_t>(size), '?');
    EXPECT_EQ(rscpLangCPListGet(out.data(), size), 0);
    return out;
  }
};

TEST_F(Processed, RealTextEnvironmentAnswersTheCacheQueries) {
  // With the text environment set up for system language D, the database language read after
  // initialisation is D.
  setenv("zcsa_system_language", "D", 1);
  kuvi1lcl_init1_lang_cp_loc();
  ASSERT_EQ(rscpi_init(-1), 0);
  KUV_UC lang = 0;
  rscpGetDBLang(&lang);
  EXPECT_EQ(lang, 'D');
}

TEST_F(Processed, EveryOldLanguageKeyWithoutParameterOrSystemList) {
  const std::string keys = rscpolk__old_language_keys();
  Table(keys, "1100", "C");
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(rscpiipl__init_inst_processed_lang(), 0);
  EXPECT_EQ(H()->inst_langs.state, 2);
  EXPECT_EQ(H()->lang_map_state, 2);
  EXPECT_EQ(H()->layout_version, RSCPMC_LAYOUT_COMPLETE);
  EXPECT_EQ(InstList(), keys);
  std::string cond = Condensed();
  // One group holding every key gives 1 count byte + 4 code page + 1 key count + n keys + 1 NUL =
  // n + 7 bytes.
  ASSERT_EQ(cond.size(), keys.size() + 5 + 2);
  EXPECT_EQ(cond[0], 1);
  EXPECT_EQ(cond.substr(1, 4), "1100");
  EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(cond[5])), keys.size());
  std::string sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // The condensed list holds the keys sorted, while the installed list keeps table order.
  EXPECT_EQ(cond.substr(6, keys.size()), sorted);
  EXPECT_EQ(cond.back(), '\0');
  KUV_UC cp[4];
  char loc[256];
  EXPECT_EQ(rscpGetMBCodePageForLanguage('J', cp, loc), 0);
  EXPECT_EQ(field(cp, 4), "1100");
  EXPECT_STREQ(loc, "C");
  // The process locale was never touched.
  EXPECT_TRUE(g_locale_calls.empty());
}

TEST_F(Processed, RefusedLanguagesLeaveTheListButStayKnown) {
  // J's code page 8000 is not among the database code pages, so J is left out of the installed
  // list. It still gets its own group in the condensed list: 1+5+2+5+1 = 14 bytes.
  setenv("zcsa_installed_languages", "DJE", 1);
  Table("DE", "1100", "C", "Linux\tJ\tJP\t-\t8000\t-\tC\n");
  ASSERT_EQ(rscpi_init(-1), 0);
  SetDbCps({"1100"});
  int size = 0;
  EXPECT_EQ(rscpLangCPListGetSize(&size), 0);  // builds lazily
  EXPECT_EQ(InstList(), "DE");
  std::string cond = Condensed();
  EXPECT_EQ(cond, std::string("\x02" "1100\x02" "DE" "8000\x01J", 1 + 5 + 2 + 5 + 1) + std::string(1, '\0'));
  KUV_UC cp[4];
  EXPECT_EQ(rscpGetMBCodePageForLanguage('J', cp, nullptr), 0);
  EXPECT_EQ(field(cp, 4), "8000");
  // The second map column is 2 for a working language and 1 for one that is known but refused.
  EXPECT_EQ(H()->lang_map['J' - 32][1], 1);  // known, not working
  EXPECT_EQ(H()->lang_map['D' - 32][1], 2);
  // Keys without a row have no code page but the locale "C".
  EXPECT_EQ(H()->lang_map['F' - 32][0], 0);
  EXPECT_EQ(H()->lang_map['F' - 32][1], 1);
}

TEST_F(Processed, OwnListNeedsRoomAndACache) {
  char buf[512];
  int size = 0;
  // Before initialisation both calls return RSCPECALL.
  EXPECT_EQ(rscpLangCPListGetSize(&size), RSCPECALL);
  EXPECT_EQ(rscpLangCPListGet(buf, sizeof buf), RSCPECALL);
  Table("DE", "1100", "C");
  setenv("zcsa_installed_languages", "DE", 1);
  ASSERT_EQ(rscpi_init(-1), 0);
  ASSERT_EQ(rscpLangCPListGetSize(&size), 0);
  memset(buf, '#', sizeof buf);
  // One byte short gives RSCPETOOLONG and leaves the buffer untouched.
  EXPECT_EQ(rscpLangCPListGet(buf, size - 1), RSCPETOOLONG);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(rscpLangCPListGet(buf, size), 0);
  // One group with two keys: 1+4+1+2+1 = 9 bytes.
  EXPECT_EQ(std::string(buf, size), std::string("\x01" "1100\x02" "DE", 8) + std::string(1, '\0'));
  // A list that cannot be built.
  H()->inst_langs.state = 1;
  EXPECT_EQ(rscpLangCPListGetSize(&size), RSCPEINTERN);
}

TEST_F(Processed, NoRoomRecordsTheCacheSizeError) {
  Table("DE", "1100", "C");
  ASSERT_EQ(rscpi_init(-1), 0);
  // Moving first_t7 100 bytes past end_t2 leaves no room. The build still reports state 2, but
  // with an empty condensed list and the F1A cache-size error.
  H()->first_t7 = H()->end_t2 + 100;
  EXPECT_EQ(rscpiipl__init_inst_processed_lang(), 0);
  EXPECT_EQ(H()->inst_langs.state, 2);
  EXPECT_EQ(H()->cond_lang_len, 0);
  EXPECT_EQ(rscpmc_test::lastError().text, "KUVPARAM(rsts/ccc/cache07) small");
  EXPECT_EQ(rscpmc_test::lastError().key, "F1A");
}

// Each string's first four characters are the code page, followed by a count byte and the rest as
// keys. L({"1100DEF","8000J"}) gives "\x02" "1100\x03DEF" "8000\x01J", 12 bytes.
std::string L(std::initializer_list<std::string> groups) {
  std::string s(1, static_cast<char>(groups.size()));
  for (const std::string &g : groups) s += g.substr(0, 4) + static_cast<char>(g.size() - 4) + g.substr(4);
  return s;
}

TEST_F(Processed, PartnerListGivesTheCodePage) {
  struct Case {
    std::string list;
    char key;
    int rc;
    const char *cp;
  } cases[] = {
      {L({"1100DEF", "8000J"}), 'J', 0, "8000"},
      {L({"1100DEF", "8000J"}), 'E', 0, "1100"},
      {L({"4103", "8000J"}), 'J', RSCPENOOBJ, "4103"},  // a group without keys ends the search
      {L({"1100DEF"}), ' ', 0, "4110"},                 // blank: the connection's
      {L({"1100DEF"}), 'J', 0, "4110"},                 // not there: the connection's
      {std::string(1, '\x33'), 'J', RSCPEINVAL, "----"}, // 51 groups announced
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // Prefilling with '-' shows "----" wherever a call writes no code page.
    char cp[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(rscpLangCPListGetCPn(cp, c.list.data(), static_cast<int>(c.list.size()), c.key, "4110", "SID x"),
              c.rc);
    EXPECT_EQ(field(cp, 4), c.cp);
    char cp2[4] = {'-', '-', '-', '-'};
    // The unbounded reader must give the same result as the length-bounded one for every case.
    EXPECT_EQ(rscpLangCPListGetCP(cp2, c.list.data(), c.key, "4110", "SID x"), c.rc);
    EXPECT_EQ(field(cp2, 4), c.cp);
  }
}

TEST_F(Processed, PartnerListIsReadWithinItsReceivedLength) {
  GuardedInput guard;
  // whole is 1 + 7 + 6 + 6 = 20 bytes, so each cut, 15 included, stops inside it and must return
  // RSCPEINVAL without reading past cut.
  std::string whole = L({"1100DE", "8000J", "4103K"});
  for (size_t cut : {size_t(0), size_t(1), size_t(3), size_t(8), size_t(9), size_t(15)}) {
    // One byte more placed, so that even an empty list ends at the guard page.
    std::vector<unsigned char> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
    // The extra leading '#' is skipped by the +1 offset.
    bytes.insert(bytes.begin(), '#');
    const char *at = reinterpret_cast<const char *>(guard.Place(bytes)) + 1;
    char cp[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(rscpLangCPListGetCPn(cp, at, static_cast<int>(cut), 'K', "4110", "SID"), RSCPEINVAL) << cut;
  }
  std::vector<unsigned char> bytes(whole.begin(), whole.end());
  const char *at = reinterpret_cast<const char *>(guard.Place(bytes));
  char cp[4];
  // The complete 20-byte list finds K in its third group, 4103.
  EXPECT_EQ(rscpLangCPListGetCPn(cp, at, static_cast<int>(whole.size()), 'K', "4110", "SID"), 0);
  EXPECT_EQ(field(cp, 4), "4103");
}

TEST_F(Processed, TableForPartnersWithoutList) {
  struct Case {
    const char *con;
    char key;
    int rc;
    const char *cp;
  } cases[] = {
      {"4110", 'J', 0, "4110"}, {"4110", 'D', 0, "4110"}, {"1180", 'J', 0, "1180"}, {"6300", 'J', 0, "6300"},
      {"0100", 'J', RSCPENOCONV, "----"}, {"0100", 'D', 0, "0120"}, {"1100", 'J', 0, "8000"},
      {"6100", 'T', 0, "1610"}, {"8000", '2', 0, "8600"}, {"0100", '2', 0, "0860"},
      {"1100", ' ', 0, "1100"}, {"1100", 'Z', 0, "1100"}, {"1100", '(', RSCPEINVAL, "----"},
      {"1100", 'x', 0, "1100"},
  };
  // Without a partner list, the code page comes from the connection code page and the key. For
  // example 1100 with J gives 8000, 0100 with J gives RSCPENOCONV, and '(' is invalid.
  ASSERT_EQ(rscpi_init(-1), 0);
  for (const Case &c : cases) {
    char cp[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(rscpLangCPListGetCPtry(cp, c.key, c.con, "SID"), c.rc) << c.con << " " << c.key;
    EXPECT_EQ(field(cp, 4), c.cp) << c.con << " " << c.key;
  }
}

// A destination list starts with 'A'. Each group is a code page plus keys ended by '$', and the
// list ends with "$$". With the leading 'A' and the final "$$", 247 D's make 250 characters, which
// is the most accepted.
TEST_F(Processed, DestinationLists) {
  struct Case {
    std::string list;
    char key;
    int rc;
    const char *cp;
  } cases[] = {
      {"A1100DEF$8000J$$", 'J', 0, "8000"},
      {"A1100DEF$8000J$$", 'E', 0, "1100"},
      {"A1100D-F$$", '-', 0, "4110"},  // the first "-" became ","
      {"A1100D-F$$", ',', 0, "1100"},
      {"B1100DEF$$", 'D', RSCPEINVAL, "----"},
      {"A1100DEF$", 'D', RSCPEINVAL, "----"},    // not terminated
      {"A11$0D$$", 'D', RSCPEINVAL, "----"},     // "$" in a code page
      {"A1100DEF$$", 'J', RSCPENOCONV, "----"},  // an old key nowhere
      {"A1100DEF$$", 'x', 0, "4110"},            // another key: the connection's
      {"A1100DEF$$", ' ', 0, "4110"},
      {"A" + std::string(247, 'D') + "$$", 'D', 0, "DDDD"},               // 250 characters
      {"A" + std::string(248, 'D') + "$$", 'D', RSCPEINVAL, "----"},  // 251 characters
  };
  ASSERT_EQ(rscpi_init(-1), 0);
  for (const Case &c : cases) {
    char cp[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(rscpLangCPListGetCPdst(cp, c.list.c_str(), c.key, "4110", "DEST"), c.rc) << c.list << " " << c.key;
    EXPECT_EQ(field(cp, 4), c.cp) << c.list;
  }
  // The last refused case leaves the F6S error.
  EXPECT_EQ(rscpmc_test::lastError().text, "assertion failed");
  EXPECT_EQ(rscpmc_test::lastError().key, "F6S");
}

TEST_F(Processed, CustomerLanguagesUseTheMap) {
  // Z and ( are customer keys mapped to 4103 through the language map. getLocalZnCP answers only
  // for installed keys.
  Table("Z(", "4103", "C");
  setenv("zcsa_installed_languages", "Z(", 1);
  ASSERT_EQ(rscpi_init(-1), 0);
  char cp[4];
  EXPECT_EQ(getLocalZnCP(cp, 'Z'), 0);
  EXPECT_EQ(field(cp, 4), "4103");
  EXPECT_EQ(getLocalZnCP(cp, 'D'), RSCPENOCONV);
  EXPECT_EQ(rscpLangCPListGetCPtry(cp, '(', "4110", "SID"), 0);
  EXPECT_EQ(field(cp, 4), "4110");  // 4110 is used as it is
  EXPECT_EQ(rscpLangCPListGetCPtry(cp, '(', "0100", "SID"), 0);
  EXPECT_EQ(field(cp, 4), "4103");
  std::string list = L({"1100DE"});
  // Z is absent from the partner list, so the local map supplies 4103.
  EXPECT_EQ(rscpLangCPListGetCPn(cp, list.data(), static_cast<int>(list.size()), 'Z', "4110", "SID"), 0);
  EXPECT_EQ(field(cp, 4), "4103");
  EXPECT_EQ(isNonULang('J'), 1);
  EXPECT_EQ(isNonULang('x'), 0);
  EXPECT_EQ(legacyInfoGet("SID"), nullptr);
}

TEST_F(Processed, TraceTextsArePiecesOfTheirBuffer) {
  ASSERT_EQ(rscpi_init(-1), 0);
  g_trace1.clear();
  // Nothing is traced until rfc_trace_mdmp is set.
  RFCtrace("switched off", 1);
  EXPECT_TRUE(g_trace1.empty());
  H()->rfc_trace_mdmp = 1;
  // The text is split into pieces of 62 characters: 62 + 62 + 6 = 130.
  RFCtrace(std::string(130, 'x').c_str(), 1);
  ASSERT_EQ(g_trace1.size(), 3u);
  EXPECT_EQ(g_trace1[0].size(), 62u);
  EXPECT_EQ(g_trace1[2].size(), 6u);
  g_trace1.clear();
  // An empty text still produces one empty piece.
  RFCtrace("", 2);
  EXPECT_EQ(g_trace1, std::vector<std::string>{""});
  g_trace1.clear();
  // A 257-character text overflows the trace buffer and is replaced by one internal-error line
  // naming the module and the level 7.
  RFCtrace(std::string(257, 'x').c_str(), 7);
  EXPECT_EQ(g_trace1, std::vector<std::string>{"INTERNAL ERROR: trc buf overflow krn/rscp/rscpmc2;7"});

  // A system id of any length: the text is cut, the list part with it.
  g_trace1.clear();
  std::string list = L({"1100DE"});
  std::string sid(1000, 'S');
  char cp[4];
  // With a 1000-character system id the trace is cut to 256 characters in total, and still starts
  // with the function tag.
  EXPECT_EQ(rscpLangCPListGetCPn(cp, list.data(), static_cast<int>(list.size()), 'D', "4110", sid.c_str()), 0);
  std::string all;
  for (const auto &t : g_trace1) all += t;
  EXPECT_EQ(all.size(), 256u);
  EXPECT_EQ(all.rfind("rscpLCgetC;", 0), 0u);
  g_trace1.clear();
  EXPECT_EQ(rscpLangCPListGetCPdst(cp, "A1100D$$", 'D', "4110", sid.c_str()), 0);
  EXPECT_FALSE(g_trace1.empty());

  char buf[8];
  // A non-printable byte is shown as '.', and output stops after 2 characters plus a terminator. A
  // size of 0 writes nothing.
  dumpLClst("a\x01" "b", 3, buf, 2);
  EXPECT_STREQ(buf, "a.");
  buf[0] = 'k';
  dumpLClst("abc", 3, buf, 0);
  EXPECT_EQ(buf[0], 'k');
}

}  // namespace
