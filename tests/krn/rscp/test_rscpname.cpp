// Names of the code page layer's enumerations, against their tables.
#include "krn/rscp/rscpname.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using NameFn = const char *(*)(int);

// Pairs an enumeration value with the exact text its name function must return for it.
struct Entry {
  int value;
  const char *name;
};

// Calls fn once per table row and compares texts with EXPECT_STREQ, so a null return fails as
// well; the failure message carries the label and the value, for example "nlsmajor(10)".
void expectTable(NameFn fn, const std::vector<Entry> &table, const char *what) {
  for (const Entry &e : table) EXPECT_STREQ(fn(e.value), e.name) << what << "(" << e.value << ")";
}

// The method names are checked by position: array index i is the method value, so the order of the
// 50 texts below is the contract, and an insertion would shift every later name.
TEST(RscpName, Methods) {
  const char *names[] = {
      "unknownMeth",      "deactivated",    "direct",           "static",          "tab",
      "l_tab",            "mbconv_tab",     "l_mbconv_tab",     "mbget_tab",       "l_mbget_tab",
      "tab_mbtunnel",     "tab_mbcopy",     "1B_to_1B",         "U2_to_U8",        "U2sw_to_U8",
      "U8_to_U2",         "U8_to_U2sw",     "U4_to_U8",         "U4sw_to_U8",      "U8_to_U4",
      "U8_to_U4sw",       "U6_to_U8",       "U6sw_to_U8",       "U8_to_U6",        "U8_to_U6sw",
      "U2_swap",          "U4_swap",        "mbs16_tab",        "l_mbs16_tab",     "BRUTE_A_U2B",
      "BRUTE_A_U2L",      "BRUTE_U2B_A",    "BRUTE_U2L_A",      "nu16be_get_tab",  "l_nu16be_get_tab",
      "nu16le_get_tab",   "l_nu16le_get_tab", "ncu16get_tab",   "l_ncu16get_tab",  "su16get_tab",
      "l_su16get_tab",    "2022_tab",       "mbconv_2022tab",   "tab_i1b",         "tab_i1b_o1b",
      "tab_i1b_o1s",      "tab_o1b",        "tab_o1s",          "A7_to_U6",        "A7_to_U6sw",
  };
  for (int i = 0; i < 50; ++i) EXPECT_STREQ(rscpnm__name_method(i), names[i]) << i;
  // The first value past the table and a negative value both come back as "unknown(" plus the
  // decimal value plus ")".
  EXPECT_STREQ(rscpnm__name_method(50), "unknown(50)");
  EXPECT_STREQ(rscpnm__name_method(-1), "unknown(-1)");
}

// The major values are sparse: the known table skips 9, 17, 18, 22 and others, and those gaps are
// checked below to give the unknown text rather than a neighbour's name.
TEST(RscpName, NlsMajors) {
  std::vector<Entry> known = {
      {0, "NLS_not"},          {1, "NLS_EUC"},          {2, "NLS_JIS"},
      {3, "NLS_shiftJIS"},     {4, "NLS_tradiCh"},      {5, "NLS_GBK_Ch"},
      {6, "NLS_corea"},        {7, "NLS_HK_PUA_Ch"},    {8, "NLS_HK_U31_Ch"},
      {10, "NLS_UCS_2h"},      {11, "NLS_UCS_4h"},      {12, "NLS_UTF_8"},
      {13, "NLS_UTF_16h"},     {14, "NLS_UCS_2l"},      {15, "NLS_UCS_4l"},
      {16, "NLS_UTF_16l"},     {19, "NLS_KUV16"},       {20, "NLS_GOF_A"},
      {21, "NLS_GOF_E"},       {25, "NLS_2312_80_Ch"},  {29, "NLS_18030_Ch"},
      {30, "NLS_shiftJIS_L1"}, {34, "NLS_tradiCh+sJIS_L1"}, {35, "NLS_simplCh+sJIS_L1"},
      {36, "NLS_corea+sJIS_L1"}, {39, "NLS_AsianUni"},
  };
  expectTable(rscpnn__name_nlsmajor, known, "nlsmajor");
  // -2 is included so that negative values are tested along with the holes; each is compared as a
  // std::string built with std::to_string.
  for (int v : {9, 17, 18, 22, 23, 24, 26, 27, 28, 31, 32, 33, 37, 38, 40, -2})
    EXPECT_EQ(std::string(rscpnn__name_nlsmajor(v)), "unknown(" + std::to_string(v) + ")");
}

// For each code in the table, the input rule name and the output rule name share one suffix and
// differ only in their "in_rule_" and "out_rule_" prefixes.
TEST(RscpName, InputAndOutputRules) {
  std::vector<std::pair<int, const char *>> suffixes = {
      {0, "U2h"},    {1, "U4h"},    {2, "U8_1"},   {3, "U22h"},   {4, "U2l"},     {5, "U4l"},
      {6, "U22l"},   {30, "IconA"}, {31, "IconE"}, {32, "Icon2h"}, {33, "Icon2l"}, {34, "IconC"},
      {40, "U8_2"},  {41, "U8_3"},  {42, "U8_4"},  {43, "UIconh"}, {44, "UIconl"}, {45, "UIcon8"},
      {46, "UIconH"}, {47, "UIconL"}, {58, "URange"}, {62, "ZRange"},
  };
  for (const auto &[v, suffix] : suffixes) {
    EXPECT_EQ(std::string(rscpnir__name_inrule(v)), std::string("in_rule_") + suffix);
    EXPECT_EQ(std::string(rscpnor__name_outrule(v)), std::string("out_rule_") + suffix);
  }
  // 61 is the only code here that has an input rule name but no output rule name.
  EXPECT_STREQ(rscpnir__name_inrule(61), "in_rule_2022_SW");
  EXPECT_STREQ(rscpnor__name_outrule(61), "unknown_out_rule(61)");
  // These values sit just outside each known range, and both name functions must report them with
  // their own prefix, for example "unknown_in_rule(7)".
  for (int v : {7, 29, 35, 48, 59, 63, -1}) {
    EXPECT_EQ(std::string(rscpnir__name_inrule(v)), "unknown_in_rule(" + std::to_string(v) + ")");
    EXPECT_EQ(std::string(rscpnor__name_outrule(v)), "unknown_out_rule(" + std::to_string(v) + ")");
  }
  // A rule code of the encoding tables names its rule after the offset.
  EXPECT_STREQ(rscpnor__name_outrule(72 - RSCPN_RULE_CODE_OFFSET), "out_rule_ZRange");
}

TEST(RscpName, LanguageSourceAndCctlCheck) {
  expectTable(rscpnlb__name_lang_by,
              {{0, "lang_unknown"}, {1, "lang_via_defCp"}, {2, "lang_by_langFld"},
               {3, "lang_via_inconsCp"}, {4, "lang_by_vocab"}, {5, "lang_by_commonFld"},
               {6, "lang_by_plugin"}, {7, "lang_via_CP"}, {8, "lang_by_lateLangFld"},
               {9, "unknown_lang_by(9)"}, {-4, "unknown_lang_by(-4)"}},
              "lang_by");
  // The last row is the most negative int, written as -2147483647 - 1 because the literal
  // 2147483648 does not fit in an int; its expected text shows that the unknown text prints that
  // value in full.
  expectTable(rscpnccec__name_cctlErrCode,
              {{0, "Row from UMGCCTL is fine"},
               {1, "Row from UMGCCTL is not available"},
               {2, "LangFldPos has illegal value"},
               {3, "LangFldPos has illegal value; table category ignored"},
               {4, "LangFldPos missing; table category ignored"},
               {5, "TabCat has illegal value"},
               {6, "Guess has illegal value"},
               {7, "unknown_cctlErrCode(7)"},
               {-2147483647 - 1, "unknown_cctlErrCode(-2147483648)"}},
              "cctlErrCode");
}

TEST(RscpName, ConverterSettings) {
  // One name function per row, with its texts for the values 0 to 5 and the single text it returns
  // for every value it does not name.
  struct Column {
    NameFn fn;
    std::vector<const char *> names;  // values 0..5; null: out of range
    const char *outside;
  } columns[] = {
      {rscpnmi__name_miss, {".=stop", "s=substitute", "t=try", "c=copy", nullptr, nullptr},
       "?illigal_rscpmiss"},
      {rscpnf__name_fill, {".=never", "0=nulls", "s=spaces", "t=and_trunc_spaces", nullptr, nullptr},
       "?illigal_rscpfill"},
      {rscpnb__name_broken, {".=stop_finally", "m=like_miss", "r=stop_restartable", nullptr, nullptr, nullptr},
       "?illigal_rscpbroken"},
      {rscpnd__name_drop, {".=stop", "m=like_miss", "r=remove", "s=space", nullptr, nullptr},
       "?illegal_drop"},
      {rscpncc__name_CtrlCodeCv, {"i=illegal", "t=try", nullptr, nullptr, nullptr, nullptr},
       "?illegal_rscpCtrlCodeCv"},
      {rscpnoc__name_KUVOwnChCv, {"i=ignore", "t=try", nullptr, nullptr, nullptr, nullptr},
       "?illegal_rscpKUVOwnChCv"},
      {rscpnf1__name_useF1, {nullptr, "n=not", "o=only", "e=enforce", "t=try", "c=customizable"},
       "?illegal_useF1"},
  };
  // A null slot means that value must give the outside text; useF1 has a null at 0, so its named
  // range starts at 1, while every other column ends before 5 or 6.
  for (const Column &c : columns) {
    for (int v = 0; v < 6; ++v)
      EXPECT_STREQ(c.fn(v), c.names[v] != nullptr ? c.names[v] : c.outside) << c.outside << " " << v;
    // -1 and 6 are checked for every column, on both sides of the tested range.
    EXPECT_STREQ(c.fn(-1), c.outside);
    EXPECT_STREQ(c.fn(6), c.outside);
  }
}

// Each column lists only as many names as its enumeration has; every value from the list's size up
// to 9 must give the outside text, for example 3 to 9 for DBCPStatus.
TEST(RscpName, MigrationVocabulary) {
  struct Column {
    NameFn fn;
    std::vector<const char *> names;  // values 0..9
    const char *outside;
  } columns[] = {
      {rscpntk__name_tab_kind, {"normal_tab", "clustered_tab", "varnelsource_tab", "ivrasource_tab"},
       "?tab_kind"},
      {rscpnDBCPS__name_DBCPStatus, {"AskVORTA", "Normal", "Migrate"}, "?DBCPStatus_t"},
      {rscpncsf__name_charsize_factor,
       {"factor_unknown", "factor_other", "1_to_1", "2_to_2", "1_to_2", "2_to_1"},
       "?charsize_factor_t"},
      {rscpnck__name_container_kind,
       {"textlike", "D(direct)", "E(direct key)", "I(indirect)", "J(indirect key)",
        "K(ind.short CD key)", "L(ind.long CD key)", "structref", "R(replace)", "binary"},
       "?container_kind"},
  };
  // The size comparison replaces the null slots used above, so only a value after the last name
  // counts as outside.
  for (const Column &c : columns) {
    for (int v = 0; v < 10; ++v)
      EXPECT_STREQ(c.fn(v), v < static_cast<int>(c.names.size()) ? c.names[v] : c.outside)
          << c.outside << " " << v;
    EXPECT_STREQ(c.fn(-1), c.outside);
  }
}

// The 32 table names are not distinct: values 7, 8 and 9 all give "TCP0F", and 17 and 18 give
// "UMGCCTL".
TEST(RscpName, StatisticsTables) {
  const char *names[32] = {
      "TCP00",    "TCP00A",   "TCP01",      "TCP09",       "TCP0C",       "TCP0D",    "TCPDB",
      "TCP0F",    "TCP0F",    "TCP0F",      "TCP0I",       "TCPSBUILD",   "TCPSEG",   "TCPSPTL",
      "TCPSPTS",  "TCPSRULE", "CPS_RPT",    "UMGCCTL",     "UMGCCTL",     "UMGSTAT",  "UMGPMIG",
      "UMGPMDIC", "UMGLANGCP", "UMGLNOCP",  "UMGSEP",      "UMGSETTING",  "UMGCOMCHAR", "UMGSEPCP",
      "RFCDES",   "UMGCONTAINER", "UMGSETTINGS", "UMGNTCD6",
  };
  for (int i = 0; i < 32; ++i) EXPECT_STREQ(rscpnt__name_table(i), names[i]) << i;
  // Unlike the other name functions, this one's out-of-range text carries no number.
  EXPECT_STREQ(rscpnt__name_table(32), "unknown table");
  EXPECT_STREQ(rscpnt__name_table(-1), "unknown table");
}

// Only '.', 'R'/'r' and 'S'/'s' have their own results (0, 2 and 3); every other character,
// including NUL and space, gives 1, the same as 'M'.
TEST(RscpName, ParseDrop) {
  EXPECT_EQ(rscpCParseDrop('.'), 0);
  for (char c : {'R', 'r'}) EXPECT_EQ(rscpCParseDrop(c), 2);
  for (char c : {'S', 's'}) EXPECT_EQ(rscpCParseDrop(c), 3);
  // The round trip reads the first character of each drop name: '.' gives 0, 'm' gives 1, 'r'
  // gives 2 and 's' gives 3.
  for (char c : {'M', 'm', 'x', '\0', ' '}) EXPECT_EQ(rscpCParseDrop(c), 1);
  // Each name parses back to its value.
  for (int v = 0; v < 4; ++v) EXPECT_EQ(rscpCParseDrop(rscpnd__name_drop(v)[0]), v);
}

// Each thread asks for out-of-range names, whose texts hold the number, and copies the text into
// its own string at once; after both joins, each string must hold its own thread's last number,
// 1000 + 199 and 2000 + 199.
TEST(RscpName, OutOfRangeTextsOfTwoThreadsStayApart) {
  std::string a, b;
  std::thread t1([&] {
    // a is written only by t1 and b only by t2, and the joins come before the reads, so the
    // strings themselves are never shared while the threads run.
    for (int i = 0; i < 200; ++i) a = rscpnm__name_method(1000 + i);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) b = rscpnm__name_method(2000 + i);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "unknown(1199)");
  EXPECT_EQ(b, "unknown(2199)");
}

} // namespace
