// Blended code pages: the resolution of the families 61, 62 and 65 by
// language key and front-end code page, and activations that bind the
// concrete code page's tables while keeping the blended pair's method.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "krn/rscp/rscpblend.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

// The front-end code page hook: fails when g_front is empty.
std::string g_front;
// g_front_calls lets a test zero it and then prove the resolver decided without asking the front
// end.
int g_front_calls = 0;
// Returns 128 and leaves cp4 alone while g_front is empty; otherwise copies four characters of
// g_front, so a non-empty g_front must hold at least four.
int frontHook(char *cp4) {
  ++g_front_calls;
  if (g_front.empty()) return 128;
  memcpy(cp4, g_front.data(), 4);
  return 0;
}

// Makes the four-character result a string so that gtest prints it when a check fails.
std::string cp(rscpCP4_t r) { return std::string(r.cp, 4); }

// l must not be '\0', because strchr also finds the terminator; sweep's keys start at 0x20, so
// that case never arises there.
bool in(char l, const char *set) { return strchr(set, l) != nullptr; }

// Both resolvers take the code page, a pointer to the language key, an ambiguity flag out and a
// front code page out; sweep shows that both out pointers may be null.
typedef rscpCP4_t (*Resolve)(const char *, const char *, uint8_t *, char *);

// One answer of the hook and the code page the resolver must give for it.
struct Front {
  const char *front;  // "" the hook fails
  const char *result;
};

class Resolution : public ::testing::Test {
 protected:
  // The hook is removed in TearDown so that suites after this one run without it.
  void SetUp() override { rscpSetHook_GetUserFrontCodePage(frontHook); }
  void TearDown() override {
    rscpSetHook_GetUserFrontCodePage(nullptr);
    g_front.clear();
  }

  // Every printable key for one code page: `fixed` gives the answer of a key
  // the language decides (nullptr: unchanged); the ambiguous keys ask the
  // front end, and every front of `fronts` must give its result.
  static void sweep(Resolve f, const char *page, const char *ambiguous,
                    const char *(*fixed)(char), const std::vector<Front> &fronts) {
    // Keys 0x20 to 0x7E: an ambiguous key is checked against every front, and any other key is
    // checked once against fixed.
    for (int k = 0x20; k < 0x7F; ++k) {
      char l = static_cast<char>(k);
      if (in(l, ambiguous)) {
        for (const Front &fr : fronts) {
          g_front = fr.front;
          // 7 and "xxxx" are sentinels, so the checks below can tell a written value from one left
          // alone.
          uint8_t flag = 7;
          char front[4] = {'x', 'x', 'x', 'x'};
          EXPECT_EQ(cp(f(page, &l, &flag, front)), fr.result) << page << " '" << l << "' front " << fr.front;
          EXPECT_EQ(flag, 1) << page << " '" << l << "'";
          // A succeeding hook's code page is copied into front; a failing hook (empty front)
          // leaves the sentinel.
          EXPECT_EQ(std::string(front, 4), *fr.front ? fr.front : "xxxx") << page << " '" << l << "'";
          // Null out arguments change nothing of the result.
          EXPECT_EQ(cp(f(page, &l, nullptr, nullptr)), fr.result) << page << " '" << l << "'";
        }
        continue;
      }
      const char *want = fixed(l);
      // "8000" would make the hook succeed, so zero calls afterwards shows the language decided,
      // not that the hook failed.
      g_front = "8000";
      g_front_calls = 0;
      uint8_t flag = 7;
      char front[4] = {'x', 'x', 'x', 'x'};
      // nullptr from fixed means the page itself comes back; flag 0 marks the answer as not
      // ambiguous.
      EXPECT_EQ(cp(f(page, &l, &flag, front)), want != nullptr ? want : page) << page << " '" << l << "'";
      EXPECT_EQ(flag, 0) << page << " '" << l << "'";
      EXPECT_EQ(std::string(front, 4), "xxxx");
      EXPECT_EQ(g_front_calls, 0) << page << " '" << l << "': the language decides alone";
    }
  }
};

// Output side of 61xx: for example 'E' gives "6102", 'T' gives "6103", and 'Z' gives nullptr, so
// the page comes back unchanged.
const char *out61(char l) {
  if (in(l, "4567CDEFGHIJKLNOPQSUVabcdi")) return "6102";
  return l == 'T' ? "6103" : nullptr;
}
// The 62xx family uses this table in both directions; its keys 7, E and i ask the front end
// instead, with kFront62.
const char *any62(char l) {
  switch (l) {
    case '3': return "6250";
    case 'M': return "6230";
    case 'J': return "6280";
    case '1': return "6240";
    default: return nullptr;
  }
}
// Every 65xx output key gives "6502", so the output sweep has no ambiguous keys.
const char *out65(char) { return "6502"; }
// Input side of 61xx: for example 'H' gives "6120", 'K' "6110", 'G' "6170", 'J' "6101" and 'Z'
// nullptr.
const char *in61(char l) {
  if (in(l, "456CHLQd")) return "6120";
  if (in(l, "FIKNOPSUVabc")) return "6110";
  switch (l) {
    case 'G': return "6170";
    case 'J': return "6101";
    case 'T': return "6190";
    default: return nullptr;
  }
}
const char *in65(char l) {
  if (in(l, "FIKNOPSUVabc")) return "6510";
  if (l == 'G') return "6570";
  return l == 'J' ? "6101" : nullptr;
}

// Only four fronts pick a 62xx member; any other front, even "6280" itself, and a failing hook
// give "6101".
const std::vector<Front> kFront62 = {{"8000", "6280"}, {"8341", "6230"}, {"8400", "6240"}, {"8500", "6250"},
                                     {"1100", "6101"}, {"6280", "6101"}, {"", "6101"}};

TEST_F(Resolution, EveryLanguageKeyOfTheThreeFamilies) {
  // The family base and a member resolve alike, so the result depends on the family and not on the
  // member given.
  for (const char *page : {"6100", "6123"}) {
    sweep(OutCodepagePlusLangu, page, "", out61, {});
    // For 61xx input, "8000" gives "6180"; fronts without their own entry, and a failing hook,
    // give "6110".
    sweep(InCodepagePlusLangu, page, "7DEi", in61,
          {{"6110", "6110"}, {"1100", "6110"}, {"6120", "6120"}, {"1401", "6120"}, {"6130", "6130"},
           {"6140", "6140"}, {"1900", "6140"}, {"6170", "6170"}, {"1700", "6170"}, {"8000", "6180"},
           {"6190", "6190"}, {"1610", "6190"}, {"1600", "6110"}, {"4110", "6110"}, {"", "6110"}});
  }
  for (const char *page : {"6200", "6280"}) {
    sweep(OutCodepagePlusLangu, page, "7Ei", any62, kFront62);
    sweep(InCodepagePlusLangu, page, "7Ei", any62, kFront62);
  }
  // An empty ambiguous set with no fronts: every 65xx output key is fixed.
  sweep(OutCodepagePlusLangu, "6500", "", out65, {});
  sweep(InCodepagePlusLangu, "6500", "7DEi", in65,
        {{"6510", "6510"}, {"1100", "6510"}, {"6570", "6570"}, {"1700", "6570"}, {"1401", "6510"}, {"", "6510"}});
}

TEST_F(Resolution, CasesNamedByTheCallers) {
  char l = 'E';
  uint8_t flag = 0;
  char front[4] = {'0', '0', '0', '0'};
  g_front.clear();
  // 'E' is ambiguous for 61xx input; with the hook failing, the answer falls back to "6110", yet
  // flag still becomes 1.
  EXPECT_EQ(cp(InCodepagePlusLangu("6100", &l, &flag, front)), "6110");
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(std::string(front, 4), "0000");  // the failing hook leaves it
  g_front = "1700";
  EXPECT_EQ(cp(InCodepagePlusLangu("6100", &l, &flag, front)), "6170");
  EXPECT_EQ(std::string(front, 4), "1700");
  // Output 'E' for 62xx with the failing hook gives "6101", with both out arguments null.
  EXPECT_EQ(cp(OutCodepagePlusLangu("6200", &l, nullptr, nullptr)), "6101");
  l = 'Z';
  // 'Z' has no 61xx output entry: the page comes back and flag is written as 0.
  EXPECT_EQ(cp(OutCodepagePlusLangu("6100", &l, &flag, front)), "6100");
  EXPECT_EQ(flag, 0);
}

TEST_F(Resolution, OtherCodePagesComeBackUntouched) {
  // None of these is in the three families; "0620" holds "62", but not at the front, and still
  // comes back unchanged.
  for (const char *page : {"6300", "6000", "6600", "1100", "4000", "8200", "0620"}) {
    for (Resolve f : {OutCodepagePlusLangu, InCodepagePlusLangu}) {
      char l = 'E';
      uint8_t flag = 7;
      char front[4] = {'x', 'x', 'x', 'x'};
      g_front = "8000";
      g_front_calls = 0;
      EXPECT_EQ(cp(f(page, &l, &flag, front)), page);
      // Flag 7 and the sentinel survive, so for these pages neither out argument is written and
      // the hook is not called.
      EXPECT_EQ(flag, 7) << page;
      EXPECT_EQ(std::string(front, 4), "xxxx") << page;
      EXPECT_EQ(g_front_calls, 0) << page;
    }
  }
}

class Blended : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // The directory must be initialised before any activation; g_front is cleared so that the hook
    // fails unless a test sets it.
    ASSERT_EQ(rscpi_init(-1), 0);
    rscpSetHook_GetUserFrontCodePage(frontHook);
    g_front.clear();
  }
  void TearDown() override {
    rscpSetHook_GetUserFrontCodePage(nullptr);
    g_front.clear();
    CacheTest::TearDown();
  }
  // Activates with control codes on and, when given, an explicit language.
  static int activate(rscpCObj_t *o, const char *from, const char *to, const char *langu = nullptr) {
    // Missing characters are substituted, control codes are converted and own characters are not;
    // the language is switched before activation so that resolution sees it.
    rscpCInit(o, from, to, RSCPC_MISS_SUBST, 0, 0);
    rscpCSetCtrlCodeCv(o, 1);
    rscpCSetKUVOwnChCv(o, 0);
    if (langu != nullptr) rscpCSwitchLangu(o, langu);
    return rscpCActivate(o);
  }
  static std::string convert(rscpCObj_t *o, const std::string &text) {
    // Four output bytes per input byte plus eight is the room given; the string is cut to what was
    // written.
    std::string out(text.size() * 4 + 8, '\0');
    unsigned char *op = reinterpret_cast<unsigned char *>(&out[0]), *o0 = op;
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(text.data());
    int rc = rscpCConvert(o, &op, o0 + out.size(), &ip, ip + text.size());
    EXPECT_EQ(rc, 0);
    out.resize(static_cast<size_t>(op - o0));
    return out;
  }
  static std::string upperHalf() {
    std::string s;
    // 95 printable ASCII bytes followed by the 96 bytes 0xA0 to 0xFF, 191 bytes in all.
    for (int b = 0x20; b < 0x7F; ++b) s.push_back(static_cast<char>(b));
    for (int b = 0xA0; b <= 0xFF; ++b) s.push_back(static_cast<char>(b));
    return s;
  }
};

TEST_F(Blended, InputBindsTheConcreteTablesAndKeepsThePairsMethod) {
  rscpCObj_t o, plain;
  // 'J' resolves "6200" to "6280" by any62; plain activates "6280" directly as the reference.
  ASSERT_EQ(activate(&o, "6200", "4110", "J"), 0);
  ASSERT_EQ(activate(&plain, "6280", "4110", "J"), 0);
  EXPECT_TRUE(o.use_other_in);
  EXPECT_EQ(std::string(o.used_incode, 4), "6280");
  // The bound input table is that of 6280's directory entry.
  EXPECT_EQ(o.in_no, rscpfd__find_dir("6280")->in[1].t1);
  EXPECT_EQ(o.in_major, 30u);
  EXPECT_TRUE(o.in_ambiguous);  // the blended side stays marked
  // The 62xx pair's method, not that of the concrete code page's major.
  EXPECT_EQ(o.method, 5);
  EXPECT_EQ(plain.method, 4);
  // Shift-JIS level 1 and the 8-bit half read as 6280 reads them.
  std::string text = "A\x88\x9F\xB1 z";
  // The same output for the same text shows that both objects read the input alike.
  EXPECT_EQ(convert(&o, text), convert(&plain, text));
}

TEST_F(Blended, DefaultHooksResolveByTheEnglishKey) {
  rscpCObj_t o;
  // With no explicit language and a failing hook, the key is 'E', marked ambiguous, resolved to
  // "6110"; ccci_3rdCP keeps "0000" because no front was got.
  ASSERT_EQ(activate(&o, "6100", "4110"), 0);
  EXPECT_EQ(o.ccci_langu, 'E');
  EXPECT_EQ(std::string(o.used_incode, 4), "6110");
  EXPECT_TRUE(o.ccci_ambig_langu);
  EXPECT_EQ(std::string(o.ccci_3rdCP, 4), "0000");
  rscpCObj_t out;
  ASSERT_EQ(activate(&out, "4110", "6200"), 0);
  // 'E' is ambiguous for 62xx output and the hook fails, so "6101" and its output tables are
  // bound.
  EXPECT_EQ(std::string(out.used_outcode, 4), "6101");
  EXPECT_EQ(out.out_no, rscpfd__find_dir("6101")->out[1].t2);
}

TEST_F(Blended, FrontEndCodePageChoosesAndAChangeResolvesAgain) {
  rscpCObj_t o, g, l;
  // "1700" resolves 61xx input to "6170", and the front is kept in ccci_3rdCP.
  g_front = "1700";
  ASSERT_EQ(activate(&o, "6100", "4110"), 0);
  EXPECT_EQ(std::string(o.used_incode, 4), "6170");
  EXPECT_EQ(std::string(o.ccci_3rdCP, 4), "1700");
  ASSERT_EQ(activate(&g, "6170", "4110"), 0);
  ASSERT_EQ(activate(&l, "6110", "4110"), 0);
  std::string text = upperHalf(), greek = convert(&g, text), latin = convert(&l, text);
  // The two concrete pages must differ on these bytes, or the comparisons below would prove
  // nothing.
  ASSERT_NE(greek, latin);
  EXPECT_EQ(convert(&o, text), greek);
  // The front end changes: the next conversion binds the object again.
  g_front = "1100";
  // No new activation: the conversion itself rebinds, and used_incode and ccci_3rdCP follow the
  // new front.
  EXPECT_EQ(convert(&o, text), latin);
  EXPECT_EQ(std::string(o.used_incode, 4), "6110");
  EXPECT_EQ(std::string(o.ccci_3rdCP, 4), "1100");
}

TEST_F(Blended, OutputThroughTheFrontEndsFamily) {
  rscpCObj_t o, direct;
  // "8300" has no entry in kFront62, yet it resolves to "6230" just as "8341" does.
  g_front = "8300";
  ASSERT_EQ(activate(&o, "4110", "6200", "E"), 0);
  EXPECT_EQ(std::string(o.used_outcode, 4), "6230");
  EXPECT_EQ(o.out_no, rscpfd__find_dir("6230")->out[1].t2);
  ASSERT_EQ(activate(&direct, "4110", "6230"), 0);
  std::string text = "abc \xE4\xB8\x80 \xE5\xAD\x97";  // two Han characters
  // Equal output shows that the bound tables are those of the directly activated 6230.
  EXPECT_EQ(convert(&o, text), convert(&direct, text));
}

TEST_F(Blended, UnresolvedKeyKeepsTheBlendedTables) {
  rscpCObj_t o;
  // 'Z' has no 61xx output entry, so no other output page is used: 6100's own tables stay, with
  // the blended method 5.
  ASSERT_EQ(activate(&o, "4110", "6100", "Z"), 0);
  EXPECT_FALSE(o.use_other_out);
  EXPECT_EQ(o.out_no, rscpfd__find_dir("6100")->out[1].t2);
  EXPECT_EQ(o.method, 5);
}

}  // namespace
