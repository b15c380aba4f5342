// The ICU loader without ICU 50 in the dynamic loader's path: the process
// ends or falls back to 7-bit mode, the stand-ins are found in the
// additional directory (full set, a missing symbol, no i18n library), trace
// levels and line form, path joining and the command line.

#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "i18n/kuvu16/u16_trc.h"
#include "tests/flat/nlsui_child.h"
#include "tests/support/exports.h"

using namespace nlsuitest;
using testing::HasSubstr;
using testing::Not;

namespace {

// The fatal block without its trailing source tag. Tests append " [nlsui0.cpp " to check the
// unpadded low form, or match the text alone when only its presence matters.
const std::string kCommonMissing =
    "Could not open the ICU common library.\n"
    "   The following files must be in the path described by\n"
    "   the environment variable \"LD_LIBRARY_PATH\":\n"
    "   libicuuc.so.50, libicudata.so.50, libicui18n.so.50";

// Runs in this very process through EXPECT_EXIT, which forks, so the three loader variables are
// cleared first; otherwise the child would inherit whatever the shell set. Exit code 255 is the
// status the loader ends with when the common library cannot be opened.
TEST(NlsuiLoad, MissingCommonLibraryEndsTheProcess) {
  for (const char *v : {"NLSUI_INIT_TRACE_LEVEL", "NLSUI_7BIT_FALLBACK", "NLSUI_TRACE_LEVEL"}) unsetenv(v);
  EXPECT_EXIT(nlsui_initialize(), testing::ExitedWithCode(255), "Could not open the ICU common library\\.");
  // The block at the initial level (low), unpadded, with the hint to see more.
  auto low = Scenario({}, [] {
    nlsui_initialize();
    printf("returned\n");
  });
  // A code of 255 and no "returned" line together show that nlsui_initialize never comes back when
  // the library is missing and no fallback variable is set.
  EXPECT_EQ(low.code, 255);
  EXPECT_THAT(low.output, HasSubstr(kCommonMissing + " [nlsui0.cpp "));
  EXPECT_THAT(low.output, HasSubstr("Set the environment variable NLSUI_INIT_TRACE_LEVEL to 'high' to see more "
                                    "details. [nlsui0.cpp "));
  EXPECT_THAT(low.output, Not(HasSubstr("returned")));
  // At the initial level the closing "Terminating" advice is withheld; only the high level below
  // prints it.
  EXPECT_THAT(low.output, Not(HasSubstr("Terminating")));
  auto high = Scenario({{"NLSUI_INIT_TRACE_LEVEL", "high"}}, [] { nlsui_initialize(); });
  EXPECT_EQ(high.code, 255);
  EXPECT_THAT(high.output, HasSubstr("Terminating.\n   You may set the environment variable NLSUI_7BIT_FALLBACK to "
                                     "run the program\n   without the ICU libraries in an emergency mode."));
  // At high the hint to raise the level is dropped, since there is no higher level to ask for.
  EXPECT_THAT(high.output, Not(HasSubstr("to see more details")));
}

// With the fallback variable set, the loader gives up once: a second loadIcu call repeats the
// loadIcuDo entry trace but not the library search.
TEST(NlsuiLoad, FallbackVariableKeepsTheProcessAndLoadsOnce) {
  // Any value counts, even an empty one.
  auto r = Scenario({{"NLSUI_7BIT_FALLBACK", ""}, {"NLSUI_INIT_TRACE_LEVEL", "high"}, {"GMON_OUT_PREFIX", "/tmp/g"}},
                    [] {
                      int init = nlsui_initialize();
                      printf("init=%d gmon=%s\n", init, getenv("GMON_OUT_PREFIX"));
                      int again = loadIcu(false);
                      printf("again=%d\n", again);
                      printFlags();
                    });
  ASSERT_EQ(r.code, 0) << r.output;
  // The value now starts with the given prefix plus an underscore, so initialization rewrites
  // GMON_OUT_PREFIX; what follows the underscore is not checked.
  EXPECT_THAT(r.output, HasSubstr("init=0 gmon=/tmp/g_"));
  // loadIcu returns 1 while ICU stays unloaded, and every group flag is 0.
  EXPECT_THAT(r.output, HasSubstr("again=1\nflags=00000000\n"));
  EXPECT_EQ(Count(r.output, "Environment variable NLSUI_7BIT_FALLBACK is set."), 1);
  // Exactly one search: if the second call retried the dynamic loader this count would be 2.
  EXPECT_EQ(Count(r.output, "Searching for libicuuc in environment path LD_LIBRARY_PATH"), 1) << "tried again";
  // One loadIcuDo entry per call, and each of them reports ICU as not loaded.
  EXPECT_EQ(Count(r.output, "loadIcuDo() is called"), 2);
  EXPECT_EQ(Count(r.output, "ICU shared libraries are not loaded"), 2);
}

// loadIcu(true) is the form that may fail: it prints the missing-library block but returns 1
// instead of ending the process, and it never reaches the fallback-variable check.
TEST(NlsuiLoad, MayFailFlagAndSevenBitModeNeverEndTheProcess) {
  auto flag = Scenario({}, [] { printf("load=%d\n", loadIcu(true)); });
  EXPECT_EQ(flag.code, 0);
  EXPECT_THAT(flag.output, HasSubstr("load=1\n"));
  EXPECT_THAT(flag.output, HasSubstr(kCommonMissing));
  EXPECT_THAT(flag.output, Not(HasSubstr("NLSUI_7BIT_FALLBACK is set")));

  auto sevenBit = Scenario({{"NLSUI_INIT_TRACE_LEVEL", "high"}}, [] {
    // After 7-bit mode is set, neither loadIcu nor nlsui_initialize searches for a library, yet
    // initialize still returns 0.
    nlsui_set7bitUnicode();
    printf("load=%d\n", loadIcu(false));
    printf("init=%d\n", nlsui_initialize());
  });
  EXPECT_EQ(sevenBit.code, 0);
  EXPECT_THAT(sevenBit.output, HasSubstr("nlsui_set7bitUnicode() is called"));
  EXPECT_THAT(sevenBit.output, HasSubstr("load=1\n"));
  EXPECT_THAT(sevenBit.output, HasSubstr("init=0\n"));
  EXPECT_THAT(sevenBit.output, Not(HasSubstr("Searching")));
  EXPECT_EQ(Count(sevenBit.output, "ICU shared libraries are not loaded"), 2);
}

// Only the exact lower-case words none, low, medium and high are recognised, mapping to 0, 1, 4
// and 16. An unset, empty, upper-case or numeric value leaves the default of 1.
TEST(NlsuiTrace, InitialLevelFromTheEnvironment) {
  struct Case {
    const char *value;
    unsigned level;
  } cases[] = {{nullptr, 1}, {"none", 0}, {"low", 1}, {"medium", 4}, {"high", 16}, {"HIGH", 1}, {"", 1}, {"4", 1}};
  for (const Case &c : cases) {
    auto r = Scenario({{"NLSUI_INIT_TRACE_LEVEL", c.value}}, [] {
      nlsui_initLoadIcuTrace();
      printf("level=%u\n", nlsui_init_trace_level);
    });
    EXPECT_THAT(r.output, HasSubstr("level=" + std::to_string(c.level) + "\n")) << (c.value ? c.value : "unset");
    // The announcement appears only when the level really became 16, so "HIGH" produces none.
    EXPECT_EQ(Count(r.output, "NLSUI_INIT_TRACE_LEVEL set to 'high'"), c.level == 16 ? 1 : 0);
  }
  // At level none even the may-fail load prints nothing, not even the missing-library block.
  auto none = Scenario({{"NLSUI_INIT_TRACE_LEVEL", "none"}}, [] { loadIcu(true); });
  EXPECT_EQ(none.output, "");
}

// At medium the text is padded with spaces so that the source tag begins at index 79, followed by
// the line number and the pid.
TEST(NlsuiTrace, MediumLinesArePaddedToColumn79) {
  auto r = Scenario({{"NLSUI_INIT_TRACE_LEVEL", "medium"}}, [] { loadIcu(true); });
  std::string line = LineOf(r.output, "Searching for libicuuc in environment path LD_LIBRARY_PATH");
  ASSERT_FALSE(line.empty()) << r.output;
  EXPECT_TRUE(std::regex_match(line, std::regex("Searching for libicuuc in environment path LD_LIBRARY_PATH +"
                                                "\\[nlsui0\\.cpp \\d+\\] pid = \\d+")))
      << line;
  EXPECT_EQ(line.find(" [nlsui0.cpp"), 79u);
  // At low the same kind of line is not padded: the tag follows the text after a single space.
  auto low = Scenario({}, [] { loadIcu(true); });
  EXPECT_THAT(low.output, HasSubstr("ICU shared libraries are not loaded [nlsui0.cpp "));
}

// Each case gives the variable's value, u16_trace_level before the load and the level after it. A
// recognised word overwrites the level (none turns 4 into 0), "bogus" leaves 16 as it was, and an
// unset variable leaves 4 untouched. The fallback variable keeps the process alive without ICU.
TEST(NlsuiTrace, UtfTraceLevelFollowsItsVariable) {
  struct Case {
    const char *value;
    int before, after;
  } cases[] = {{"medium", 0, 4}, {"high", 0, 16}, {"none", 4, 0}, {"bogus", 16, 16}, {nullptr, 4, 4}};
  for (const Case &c : cases) {
    auto r = Scenario({{"NLSUI_TRACE_LEVEL", c.value}, {"NLSUI_7BIT_FALLBACK", "1"}}, [&c] {
      u16_trace_level = c.before;
      loadIcu(true);
      printf("u16=%d\n", u16_trace_level);
    });
    EXPECT_THAT(r.output, HasSubstr("u16=" + std::to_string(c.after) + "\n")) << (c.value ? c.value : "unset");
  }
  // Found unset once, the variable is not read again.
  auto later = Scenario({{"NLSUI_7BIT_FALLBACK", "1"}}, [] {
    u16_trace_level = 0;
    loadIcu(true);
    setenv("NLSUI_TRACE_LEVEL", "high", 1);
    loadIcu(true);
    printf("u16=%d\n", u16_trace_level);
  });
  EXPECT_THAT(later.output, HasSubstr("u16=0\n"));
}

TEST(NlsuiStandIn, FullSetInTheAdditionalDirectory) {
  std::string dir = standIn("full");
  auto r = Scenario({{"NLSUI_INIT_TRACE_LEVEL", "medium"}}, [&dir] {
    nlsui_addIcuSearchPath(dir.c_str());
    printf("load=%d\n", loadIcu(false));
    printFlags();
    // Calls through the pointers reach the installed ICU.
    typedef int32_t (*ToUpper)(uint16_t *, int32_t, const uint16_t *, int32_t, const char *, int *);
    typedef int32_t (*CountAvailable)(void);
    // Six source units; an expected result of 7 units shows that one of them expands to two
    // letters when upper-cased.
    const uint16_t src[] = {'s', 't', 'r', 'a', 0xDF, 'e'};
    uint16_t dst[16] = {};
    int err = 0;
    // The empty string is the locale argument, err starts at 0, and n is the length written to
    // dst.
    int32_t n = reinterpret_cast<ToUpper>(u_strToUpper_FPTR)(dst, 16, src, 6, "", &err);
    printf("upper=%d:", n);
    for (int i = 0; i < n; ++i) printf("%c", (char)dst[i]);
    printf(" calendars=%d\n", reinterpret_cast<CountAvailable>(ucal_countAvailable_FPTR)() > 0);
  });
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("load=0\nflags=11111111\nupper=7:STRASSE calendars=1\n"));
  // Comparing the positions of these two lines in the output checks that the data library is
  // loaded before the common one.
  size_t data = r.output.find("Loaded ICU data lib: " + dir + "/libicudata.so.50");
  size_t common = r.output.find("Loaded ICU common lib: " + dir + "/libicuuc.so.50");
  ASSERT_NE(data, std::string::npos) << r.output;
  ASSERT_NE(common, std::string::npos) << r.output;
  EXPECT_LT(data, common) << "the data library comes first";
  EXPECT_THAT(r.output, HasSubstr("Searching for libicuuc in additional path " + dir));
  EXPECT_THAT(r.output, HasSubstr("Loaded ICU I18n lib: " + dir + "/libicui18n.so.50"));
  EXPECT_THAT(r.output, HasSubstr("Compiled with ICU version 50.1"));
  EXPECT_THAT(r.output, HasSubstr("Running with ICU version " KUV_ICU_VERSION " "));
  EXPECT_TRUE(std::regex_search(r.output, std::regex("ICU uses Unicode version \\d+\\.\\d+ ")));
}

// The nosym set lacks ubidi_setInverse_50. The load fails and clears every flag, but the common
// library handle stays open.
TEST(NlsuiStandIn, MissingSymbolClearsEveryFlag) {
  std::string dir = standIn("nosym");
  auto low = Scenario({}, [&dir] {
    nlsui_addIcuSearchPath(dir.c_str());
    printf("load=%d\n", loadIcu(false));
    printFlags();
    printf("open=%d\n", libicuucHandle != nullptr);
  });
  ASSERT_EQ(low.code, 0) << low.output;
  EXPECT_THAT(low.output, HasSubstr("load=1\nflags=00000000\nopen=1\n"));
  EXPECT_THAT(low.output, HasSubstr("symbol load \"ubidi_setInverse_50\" failed [nlsui0.cpp "));
  EXPECT_THAT(LineOf(low.output, "Error Message: "), HasSubstr("ubidi_setInverse_50"));
  EXPECT_THAT(low.output, HasSubstr("ICU shared libraries are not loaded"));
  // At medium the symbol call has taken the error text already.
  auto medium = Scenario({{"NLSUI_INIT_TRACE_LEVEL", "medium"}}, [&dir] {
    nlsui_addIcuSearchPath(dir.c_str());
    loadIcu(false);
  });
  // The dlsym line carries the symbol name, while the Error Message line that follows shows only
  // the placeholder.
  EXPECT_THAT(LineOf(medium.output, "dlsym ubidi_setInverse_50 failed with error: "), HasSubstr("ubidi_setInverse_50"));
  EXPECT_THAT(LineOf(medium.output, "Error Message: "), HasSubstr("Error Message: <no error message> "));
}

// Without the i18n library the load still returns 0. The first six groups stay set, collation and
// transliteration are 0, the i18n handle is null, and the library is traced as closed again.
TEST(NlsuiStandIn, MissingI18nLibraryLeavesTheCommonGroups) {
  std::string dir = standIn("noi18n");
  auto r = Scenario({}, [&dir] {
    nlsui_addIcuSearchPath(dir.c_str());
    printf("load=%d\n", loadIcu(false));
    printFlags();
    printf("i18n=%d\n", libicui18nHandle != nullptr);
  });
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("load=0\nflags=11111100\ni18n=0\n"));
  EXPECT_THAT(r.output, HasSubstr("Could not open the ICU i18n library [nlsui0.cpp "));
  EXPECT_THAT(r.output, HasSubstr("libicui18n.so.50 is closed again [nlsui0.cpp "));
}

// nlsui_build_full_path joins dir and name with exactly one slash. A trailing slash on dir is not
// doubled, and an empty dir yields the name alone.
TEST(NlsuiPath, JoiningAndTheAdditionalDirectory) {
  struct Case {
    const char *dir, *name;
    int rc;
    const char *out;
  } cases[] = {
      {"/opt/icu", "libicuuc.so.50", 0, "/opt/icu/libicuuc.so.50"},
      {"/opt/icu/", "libicuuc.so.50", 0, "/opt/icu/libicuuc.so.50"},
      {"", "libicuuc.so.50", 0, "libicuuc.so.50"},
      {"/", "x", 0, "/x"},
  };
  char out[NLSUI_MAX_PATH_LN];
  for (const Case &c : cases) {
    // Filling the buffer with 'z' shows that the function terminates the result itself rather than
    // relying on leftover zeros.
    memset(out, 'z', sizeof out);
    EXPECT_EQ(nlsui_build_full_path(c.dir, c.name, out), c.rc) << c.dir;
    EXPECT_STREQ(out, c.out);
  }
  // The directory may be the output buffer itself.
  strcpy(out, "/usr/lib");
  // The directory and the output may be the same buffer, and the join is still correct.
  EXPECT_EQ(nlsui_build_full_path(out, "libicuuc.so.50", out), 0);
  EXPECT_STREQ(out, "/usr/lib/libicuuc.so.50");
  // 4095 + 1 + 2 > 4097: refused; 4094 fits exactly.
  std::string longDir(4095, 'd');
  EXPECT_EQ(nlsui_build_full_path(longDir.c_str(), "x", out), -1);
  // On refusal the output is left as an empty string.
  EXPECT_STREQ(out, "");
  std::string fits(4094, 'd');
  EXPECT_EQ(nlsui_build_full_path(fits.c_str(), "x", out), 0);
  // 4094 + 1 + 1 = 4096 characters, with room left for the terminator.
  EXPECT_EQ(strlen(out), 4096u);

  // nlsui_addIcuSearchPath keeps a path of up to 4097 characters. A 4098-character path is
  // refused: the returned buffer is empty, and extraPathPtr still points at extraIcuSearchPath.
  auto r = Scenario({}, [] {
    std::string huge(4098, 'p');
    char *kept = nlsui_addIcuSearchPath(huge.c_str());
    printf("huge=[%s] set=%d\n", kept, extraPathPtr == extraIcuSearchPath);
    printf("fits=%zu\n", strlen(nlsui_addIcuSearchPath(std::string(4097, 'p').c_str())));
  });
  EXPECT_THAT(r.output, HasSubstr("huge=[] set=1\nfits=4097\n"));
  // A join that is too long traces a refusal that names MAX_PATH_LN.
  EXPECT_THAT(Scenario({}, [] { printf("too long: %d\n", nlsui_build_full_path(std::string(5000, 'd').c_str(), "n",
                                                                              std::string(4097, ' ').data())); })
                  .output,
              HasSubstr("exceeds MAX_PATH_LN"));
}

// nlsui_store_cmdline joins the arguments with single spaces into u16_cmdline, turns each byte
// with the top bit set into '#', and cuts at 256 characters. For example, 100 + 1 + 100 + 1 = 202
// leaves room for 54 characters of the third argument. A 256-character first argument fills the
// line and drops "b", and no arguments give an empty text.
TEST(NlsuiCmdline, ArgumentsAreJoinedCutAndMadeSevenBit) {
  struct Case {
    std::vector<std::string> args;
    std::string stored;
  } cases[] = {
      {{"prog", "-x", "a"}, "prog -x a"},
      {{"pr\xE4g", "\xFF"}, "pr#g #"},
      {{std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c')},
       std::string(100, 'a') + " " + std::string(100, 'b') + " " + std::string(54, 'c')},
      {{std::string(256, 'a'), "b"}, std::string(256, 'a')},
      {{}, ""},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv;
    for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    // argv ends in a null pointer, as main's would.
    argv.push_back(nullptr);
    nlsui_store_cmdline((int)c.args.size(), argv.data());
    EXPECT_EQ(std::string(u16_cmdline), c.stored);
  }
}

// Both ctype helpers report 0 here. ExpectExports takes the names that must be exported and then
// the names that must stay hidden.
TEST(NlsuiExports, OnlyTheStartUpCallsLeaveTheLibrary) {
  EXPECT_EQ(useFallBackCtype(), 0);
  EXPECT_EQ(useICUCtype(), 0);
  kuvtest::ExpectExports({"nlsui_initialize", "nlsui_set7bitUnicode", "nlsui_store_cmdline"},
                         {"loadIcu", "loadIcuDo", "nlsui_addIcuSearchPath", "IcuUtil", "u_getVersion_FPTR",
                          "nlsui_build_full_path"});
}

}  // namespace
