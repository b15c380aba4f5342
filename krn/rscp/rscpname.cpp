// Names of the code page layer's enumerations.
#include "krn/rscp/rscpname.h"

#include <stdio.h>

#include <iterator>

namespace {

// Returns the entry for v, or `none` for negative values, values past the end and null holes;
// kMajors with 9 gives `none`.
template <size_t N>
const char *pick(const char *const (&names)[N], int v, const char *none) {
  if (v < 0 || static_cast<size_t>(v) >= N || names[v] == nullptr) return none;
  return names[v];
}

// The table's name, or the value formatted into the caller's per-thread buffer.
template <size_t N, size_t M>
const char *pick_or_format(const char *const (&names)[N], int v, char (&buf)[M], const char *fmt) {
  const char *n = pick(names, v, nullptr);
  if (n != nullptr) return n;
  snprintf(buf, M, fmt, v);
  return buf;
}

// Indexed by method number, with 0 as unknownMeth. The assertion below keeps the count at 50, so a
// new method number must also get its name here.
const char *const kMethods[] = {
    "unknownMeth",      "deactivated",    "direct",           "static",
    "tab",              "l_tab",          "mbconv_tab",       "l_mbconv_tab",
    "mbget_tab",        "l_mbget_tab",    "tab_mbtunnel",     "tab_mbcopy",
    "1B_to_1B",         "U2_to_U8",       "U2sw_to_U8",       "U8_to_U2",
    "U8_to_U2sw",       "U4_to_U8",       "U4sw_to_U8",       "U8_to_U4",
    "U8_to_U4sw",       "U6_to_U8",       "U6sw_to_U8",       "U8_to_U6",
    "U8_to_U6sw",       "U2_swap",        "U4_swap",          "mbs16_tab",
    "l_mbs16_tab",      "BRUTE_A_U2B",    "BRUTE_A_U2L",      "BRUTE_U2B_A",
    "BRUTE_U2L_A",      "nu16be_get_tab", "l_nu16be_get_tab", "nu16le_get_tab",
    "l_nu16le_get_tab", "ncu16get_tab",   "l_ncu16get_tab",   "su16get_tab",
    "l_su16get_tab",    "2022_tab",       "mbconv_2022tab",   "tab_i1b",
    "tab_i1b_o1b",      "tab_i1b_o1s",    "tab_o1b",          "tab_o1s",
    "A7_to_U6",         "A7_to_U6sw",
};
static_assert(std::size(kMethods) == 50);

// Sized 40, so numbers without a name, such as 9 or 17, meet a null entry and print as
// "unknown(9)". Index 39 is the last valid one.
const char *const kMajors[40] = {
    "NLS_not",     "NLS_EUC",      "NLS_JIS",        "NLS_shiftJIS",  "NLS_tradiCh",
    "NLS_GBK_Ch",  "NLS_corea",    "NLS_HK_PUA_Ch",  "NLS_HK_U31_Ch", nullptr,
    "NLS_UCS_2h",  "NLS_UCS_4h",   "NLS_UTF_8",      "NLS_UTF_16h",   "NLS_UCS_2l",
    "NLS_UCS_4l",  "NLS_UTF_16l",  nullptr,          nullptr,         "NLS_KUV16",
    "NLS_GOF_A",   "NLS_GOF_E",    nullptr,          nullptr,         nullptr,
    "NLS_2312_80_Ch", nullptr,     nullptr,          nullptr,         "NLS_18030_Ch",
    "NLS_shiftJIS_L1", nullptr,    nullptr,          nullptr,         "NLS_tradiCh+sJIS_L1",
    "NLS_simplCh+sJIS_L1", "NLS_corea+sJIS_L1", nullptr, nullptr,     "NLS_AsianUni",
};

// Rule names by number; 2022_SW (61) exists for input rules only.
struct Rule {
  int no;
  const char *in;
  const char *out;
};
// Rule numbers are sparse, so rule() searches linearly instead of indexing.
const Rule kRules[] = {
    {0, "in_rule_U2h", "out_rule_U2h"},       {1, "in_rule_U4h", "out_rule_U4h"},
    {2, "in_rule_U8_1", "out_rule_U8_1"},     {3, "in_rule_U22h", "out_rule_U22h"},
    {4, "in_rule_U2l", "out_rule_U2l"},       {5, "in_rule_U4l", "out_rule_U4l"},
    {6, "in_rule_U22l", "out_rule_U22l"},     {30, "in_rule_IconA", "out_rule_IconA"},
    {31, "in_rule_IconE", "out_rule_IconE"},  {32, "in_rule_Icon2h", "out_rule_Icon2h"},
    {33, "in_rule_Icon2l", "out_rule_Icon2l"}, {34, "in_rule_IconC", "out_rule_IconC"},
    {40, "in_rule_U8_2", "out_rule_U8_2"},    {41, "in_rule_U8_3", "out_rule_U8_3"},
    {42, "in_rule_U8_4", "out_rule_U8_4"},    {43, "in_rule_UIconh", "out_rule_UIconh"},
    {44, "in_rule_UIconl", "out_rule_UIconl"}, {45, "in_rule_UIcon8", "out_rule_UIcon8"},
    {46, "in_rule_UIconH", "out_rule_UIconH"}, {47, "in_rule_UIconL", "out_rule_UIconL"},
    {58, "in_rule_URange", "out_rule_URange"}, {61, "in_rule_2022_SW", nullptr},
    {62, "in_rule_ZRange", "out_rule_ZRange"},
};

// Returns the first entry with that number, or null when none matches.
const Rule *rule(int no) {
  for (const Rule &r : kRules)
    if (r.no == no) return &r;
  return nullptr;
}

const char *const kLangBy[] = {
    "lang_unknown", "lang_via_defCp",    "lang_by_langFld", "lang_via_inconsCp",  "lang_by_vocab",
    "lang_by_commonFld", "lang_by_plugin", "lang_via_CP",   "lang_by_lateLangFld",
};
// The index is the enum value, and each text pairs the parameter letter with its meaning; this
// holds for the tables down to kOwnCh.
const char *const kMiss[] = {".=stop", "s=substitute", "t=try", "c=copy"};
const char *const kFill[] = {".=never", "0=nulls", "s=spaces", "t=and_trunc_spaces"};
const char *const kBroken[] = {".=stop_finally", "m=like_miss", "r=stop_restartable"};
const char *const kDrop[] = {".=stop", "m=like_miss", "r=remove", "s=space"};
const char *const kCtrlCode[] = {"i=illegal", "t=try"};
const char *const kOwnCh[] = {"i=ignore", "t=try"};
// Index 0 has no name and yields the illegal text, just like an out-of-range value.
const char *const kUseF1[] = {nullptr, "n=not", "o=only", "e=enforce", "t=try", "c=customizable"};
const char *const kTabKind[] = {"normal_tab", "clustered_tab", "varnelsource_tab", "ivrasource_tab"};
const char *const kDBCPStatus[] = {"AskVORTA", "Normal", "Migrate"};
const char *const kCharsize[] = {"factor_unknown", "factor_other", "1_to_1", "2_to_2", "1_to_2", "2_to_1"};
const char *const kContainer[] = {
    "textlike",            "D(direct)",          "E(direct key)", "I(indirect)", "J(indirect key)",
    "K(ind.short CD key)", "L(ind.long CD key)", "structref",     "R(replace)",  "binary",
};
const char *const kCctlErr[] = {
    "Row from UMGCCTL is fine",
    "Row from UMGCCTL is not available",
    "LangFldPos has illegal value",
    "LangFldPos has illegal value; table category ignored",
    "LangFldPos missing; table category ignored",
    "TabCat has illegal value",
    "Guess has illegal value",
};
// Indexed by table number. Some names repeat (TCP0F at 7 to 9, UMGCCTL at 17 and 18), so a name
// does not lead back to one number.
const char *const kTables[] = {
    "TCP00",     "TCP00A",   "TCP01",     "TCP09",      "TCP0C",      "TCP0D",      "TCPDB",
    "TCP0F",     "TCP0F",    "TCP0F",     "TCP0I",      "TCPSBUILD",  "TCPSEG",     "TCPSPTL",
    "TCPSPTS",   "TCPSRULE", "CPS_RPT",   "UMGCCTL",    "UMGCCTL",    "UMGSTAT",    "UMGPMIG",
    "UMGPMDIC",  "UMGLANGCP", "UMGLNOCP", "UMGSEP",     "UMGSETTING", "UMGCOMCHAR", "UMGSEPCP",
    "RFCDES",    "UMGCONTAINER", "UMGSETTINGS", "UMGNTCD6",
};
static_assert(std::size(kTables) == 32);

} // namespace

const char *rscpnm__name_method(int method) {
  // Thirty bytes hold "unknown(" plus any int and ")" with room to spare.
  static thread_local char buf[30];
  return pick_or_format(kMethods, method, buf, "unknown(%d)");
}

const char *rscpnn__name_nlsmajor(int major) {
  static thread_local char buf[30];
  return pick_or_format(kMajors, major, buf, "unknown(%d)");
}

const char *rscpnir__name_inrule(int no) {
  static thread_local char buf[30];
  const Rule *r = rule(no);
  // Every listed number has an input name, 61 included.
  if (r != nullptr) return r->in;
  snprintf(buf, sizeof buf, "unknown_in_rule(%d)", no);
  return buf;
}

const char *rscpnor__name_outrule(int no) {
  static thread_local char buf[30];
  const Rule *r = rule(no);
  // Rule 61 has no output name, so it formats as "unknown_out_rule(61)", like an unlisted number.
  if (r != nullptr && r->out != nullptr) return r->out;
  snprintf(buf, sizeof buf, "unknown_out_rule(%d)", no);
  return buf;
}

const char *rscpnlb__name_lang_by(int how) {
  static thread_local char buf[30];
  return pick_or_format(kLangBy, how, buf, "unknown_lang_by(%d)");
}

const char *rscpnccec__name_cctlErrCode(int code) {
  // Forty bytes because the prefix here is longer: 20 characters, up to 11 digits, ")" and the
  // terminator make 33.
  static thread_local char buf[40];
  return pick_or_format(kCctlErr, code, buf, "unknown_cctlErrCode(%d)");
}

// These functions return only fixed text, so they need no buffer; an out-of-range value gives the
// marker string.
const char *rscpnmi__name_miss(int v) { return pick(kMiss, v, "?illigal_rscpmiss"); }
const char *rscpnf__name_fill(int v) { return pick(kFill, v, "?illigal_rscpfill"); }
const char *rscpnb__name_broken(int v) { return pick(kBroken, v, "?illigal_rscpbroken"); }
const char *rscpncc__name_CtrlCodeCv(int v) { return pick(kCtrlCode, v, "?illegal_rscpCtrlCodeCv"); }
const char *rscpnoc__name_KUVOwnChCv(int v) { return pick(kOwnCh, v, "?illegal_rscpKUVOwnChCv"); }
const char *rscpnf1__name_useF1(int v) { return pick(kUseF1, v, "?illegal_useF1"); }
const char *rscpnd__name_drop(int v) { return pick(kDrop, v, "?illegal_drop"); }
const char *rscpntk__name_tab_kind(int v) { return pick(kTabKind, v, "?tab_kind"); }
const char *rscpnDBCPS__name_DBCPStatus(int v) { return pick(kDBCPStatus, v, "?DBCPStatus_t"); }
const char *rscpncsf__name_charsize_factor(int v) { return pick(kCharsize, v, "?charsize_factor_t"); }
const char *rscpnck__name_container_kind(int v) { return pick(kContainer, v, "?container_kind"); }
const char *rscpnt__name_table(int v) { return pick(kTables, v, "unknown table"); }

// '.' gives 0, R or r gives 2, S or s gives 3, and anything else, 'm' included, gives 1. The
// numbers follow kDrop's order, so rscpnd__name_drop(rscpCParseDrop('r')) returns "r=remove".
int rscpCParseDrop(char c) {
  switch (c) {
  case '.':
    return 0;
  case 'R':
  case 'r':
    return 2;
  case 'S':
  case 's':
    return 3;
  default:
    return 1;
  }
}
