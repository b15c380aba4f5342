// Hook table: setters and getters, and the built-in defaults.
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include "krn/uxport/contloct.h"
#include "tests/krn/rscp/rscperr_testutil.h"

// The failing cache allocation asks for more than any allocator gives; the
// sanitizers must answer null as malloc does instead of stopping the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

using namespace rscpe_test;

namespace {

using Lines = std::vector<std::string>;
using RscpHook = RscpErr;

// Every setter: null gives the default, a function is installed and returned.
template <typename Fn>
void expectSetter(Fn (*setter)(Fn), Fn *variable, std::type_identity_t<Fn> deflt,
                  std::type_identity_t<Fn> other, const char *name) {
  // The setter returns the hook it leaves installed, not the one it replaced: the other function
  // after the first call and the default after a null. This test expects each hook to hold its
  // default on entry, so every earlier test that installs a hook must reset it with null.
  EXPECT_EQ(*variable, deflt) << name;
  EXPECT_EQ(setter(other), other) << name;
  EXPECT_EQ(*variable, other) << name;
  EXPECT_EQ(setter(nullptr), deflt) << name;
  EXPECT_EQ(*variable, deflt) << name;
}

// These functions have addresses that differ from every default, so installing one is visible.
// They are shared by all the hooks with matching signatures.
int otherSem(int, int) { return 7; }
int otherSleep(int) { return 0; }
void otherWrf(int, const void *, int, void *) {}

TEST_F(RscpHook, SettersInstallAndNullRestoresTheDefault) {
// Fn is deduced only from the setter pointer. type_identity_t keeps the default and the other
// function out of that deduction, so each capture-free lambda below converts to the hook's
// function pointer type.
#define SETTER(name, deflt, other) \
  expectSetter(rscpSetHook_##name, &rscpHook_##name, deflt, other, #name)
  SETTER(Init1Semaphore, rscph_Init1Semaphore, otherSem);
  SETTER(Init2Semaphore, rscph_Init2Semaphore, otherSem);
  SETTER(GetSemaphore, rscph_GetSemaphore, otherSem);
  SETTER(RelSemaphore, rscph_RelSemaphore, otherSem);
  SETTER(GetWritePermission, dummy_GetWritePermission, otherSem);
  SETTER(RelWritePermission, dummy_RelWritePermission, otherSem);
  SETTER(rstr_sleep, default_rstr_sleep, otherSleep);
  SETTER(WaitBefClearCCCC, default_WaitBefClearCCCC, otherSleep);
  SETTER(rstrwrf__, dummy_rstrwrf__return_from_c, otherWrf);
  SETTER(rslgwri2, dummy_rslgwri2, [](char, const char *, const char *) {});
  SETTER(rslgw1param, dummy_rslgw1param, [](const char *, int, const char *) {});
  SETTER(rslgwparams, dummy_rslgwparams, [](int, const rscpSyslogParam_t *) {});
  SETTER(rslgtstamp, rscph_rslgtstamp, [](char *f) { return f; });
  SETTER(rstrcusr, dummy_rstrcusr, []() { return 1; });
  SETTER(rstrfn_flush_next, dummy_rstrfn_flush_next, []() {});
  SETTER(rstrw2usrU, dummy_rstrw2usru, [](int, const char *, int, const char *, int) {});
  SETTER(rstrwcf__, dummy_rstrwcf__called_c_func, [](const char *, int, const void *, int, void *) {});
  SETTER(rstrwefb__, dummy_rstrwefb__enter_function_block, [](const char *, void *) {});
  SETTER(rstrwlfb__, dummy_rstrwlfb__leave_function_block, [](void *) {});
  SETTER(rstr_setlocale, dummy_rstr_setlocale, [](int, const char *) -> char * { return nullptr; });
  SETTER(kuv_dext, dummy_kuv_dext,
         [](int, const char *, int, int, int, const char *, int, const char *, int) {});
  SETTER(kuvgparam, dummy_kuvgparam, [](const char *n) { return n; });
  SETTER(GetUserUsingCodePage, dummy_GetUserUsingCodePage, [](char *) { return 0; });
  SETTER(GetUserUsingLang, dummy_GetUserUsingLang, [](char *) { return 0; });
  SETTER(GetUserFrontCodePage, dummy_GetUserFrontCodePage, [](char *) { return 0; });
  SETTER(activateNormalization, rscph_activateNormalization, [](int) {});
  SETTER(ReleaseCCCC, rscph_ReleaseCCCC, [](void *, int, unsigned char *) { return 0; });
  SETTER(rstg_free, rscph_rstg_free, [](int, void *, int, int) { return 0; });
  SETTER(rstg_get, rscph_rstg_get, [](int, int, const char *, size_t, int, int) -> void * { return nullptr; });
  SETTER(DescrSemaphore, rscph_DescrSemaphore,
         [](const char *, int, rscpLineFn_t, void *, int, int *) { return 0; });
  SETTER(AllocateCCCC, rscph_AllocateCCCC,
         [](void **, unsigned char *, unsigned char *, const char **, size_t, int, int, int) { return 0; });
  SETTER(kuvgfparam, dummy_kuvgfparam,
         [](const char *, int64_t *, int64_t *, int64_t *, int64_t *, int64_t *, char *, int64_t *,
            int64_t *, int64_t *, int64_t *, char *, int64_t *) { return 0; });
#undef SETTER
  // The installed default is saved first, because resetting with null must give that same pointer
  // back. A buffer whose second byte is 1 makes rscph__rstr_on report 1. The default makes it
  // report 0.
  unsigned char mine[19] = {0, 1};
  unsigned char *zero = rscpHook_rstrswbptr;
  EXPECT_EQ(rscph__rstr_on(), 0);
  EXPECT_EQ(rscpSetHook_rstrswbptr(mine), mine);
  EXPECT_EQ(rscph__rstr_on(), 1);
  EXPECT_EQ(rscpSetHook_rstrswbptr(nullptr), zero);
  EXPECT_EQ(rscph__rstr_on(), 0);
}

// The getters return the current pointer. The reset to null at the end leaves the return hook at
// its default for later tests.
TEST_F(RscpHook, GettersReturnWhatIsInstalled) {
  EXPECT_EQ(rscpGetHook_rslgwri2(), dummy_rslgwri2);
  EXPECT_EQ(rscpGetHook_rslgw1param(), dummy_rslgw1param);
  EXPECT_EQ(rscpGetHook_rslgtstamp(), rscph_rslgtstamp);
  EXPECT_EQ(rscpGetHook_rstrw2usrU(), dummy_rstrw2usru);
  EXPECT_EQ(rscpGetHook_rstrwcf__(), dummy_rstrwcf__called_c_func);
  EXPECT_EQ(rscpGetHook_rstr_setlocale(), dummy_rstr_setlocale);
  EXPECT_EQ(rscpGetHook_rstrwrf__(), dummy_rstrwrf__return_from_c);
  rscpSetHook_rstrwrf__(otherWrf);
  EXPECT_EQ(rscpGetHook_rstrwrf__(), otherWrf);
  rscpSetHook_rstrwrf__(nullptr);
}

TEST_F(RscpHook, DefaultStorage) {
  // The fill argument chooses the contents. 0 zeroes all 64 bytes, 0xAB sets every byte to 0xAB,
  // and RSCPH_NO_FILL leaves the block as it was allocated.
  unsigned char *zeroed = static_cast<unsigned char *>(rscph_rstg_get(2, 0, "RSCPCCC ", 64, 0, -1));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  unsigned char *filled = static_cast<unsigned char *>(rscph_rstg_get(2, 0, "RSCPML  ", 16, 0xAB, -1));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(filled[i], 0xAB) << i;
  void *raw = rscph_rstg_get(2, 0, "RSCPCCC ", 16, RSCPH_NO_FILL, -1);
  EXPECT_NE(raw, nullptr);
  // Any other mark frees nothing: the storage stays usable.
  EXPECT_EQ(rscph_rstg_free(2, zeroed, 0xFD, -1), -1);
  // This write is still valid only because the 0xFD free above released nothing. Each free with
  // the 0xFE mark returns 0.
  zeroed[0] = 1;
  for (void *p : {static_cast<void *>(zeroed), static_cast<void *>(filled), raw})
    EXPECT_EQ(rscph_rstg_free(2, p, 0xFE, -1), 0);
}

// The stamp is 16 characters: a four-digit year, then month, day, hour, minute and second in two
// digits each, then "00". tm_mon is zero-based, so 2 prints as "03". The 17th byte keeps its '#',
// which shows that nothing is written past the stamp.
TEST_F(RscpHook, TimeStampFormat) {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  char field[17];
  memset(field, '#', sizeof field);
  rscph__format_tstamp(field, &t);
  EXPECT_EQ(std::string(field, 17), "2024030507080900#");
  // A year past 2099 shows that all four year digits come from tm_year + 1900.
  t.tm_year = 2105 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  rscph__format_tstamp(field, &t);
  EXPECT_EQ(std::string(field, 17), "2105123123595800#");
}

TEST_F(RscpHook, TimeStampIsTheContinuousLocalTimeNow) {
  // Retried when the second changes between the reading and the stamp.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The stamp is compared only when time() gives the same second before and after the call.
    // Otherwise the expected stamp could be one second off, so that attempt is skipped.
    time_t before = time(nullptr);
    char field[17];
    field[16] = '#';
    EXPECT_EQ(rscph_rslgtstamp(field), field);
    time_t after = time(nullptr);
    if (before != after) continue;
    struct tm t;
    // The expected text is built with localtime_cont_r and the same formatter, so the check is on
    // the time source, not the layout.
    ASSERT_NE(localtime_cont_r(&before, &t), nullptr);
    char expect[17];
    rscph__format_tstamp(expect, &t);
    EXPECT_EQ(std::string(field, 16), std::string(expect, 16));
    EXPECT_EQ(field[16], '#');
    return;
  }
  FAIL() << "the clock never held still for a second";
}

TEST_F(RscpHook, DefaultSystemLogLines) {
  char block[64];
  memset(block, 'b', sizeof block);
  // Key CPT goes to g_lines2 and F40 goes to g_lines. The line copies all 64 bytes of the block
  // after "Syslog: k CPT : ".
  dummy_rslgwri2('k', "CPT", block);
  dummy_rslgwri2('k', "F40", block);
  ASSERT_EQ(g_lines2.size(), 1u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines2[0], "Syslog: k CPT : " + std::string(64, 'b'));
  EXPECT_EQ(g_lines[0], "Syslog: k F40 : " + std::string(64, 'b'));
  // Keys CPS, E10 and E12 also go to g_lines2, which takes its size from 1 to 4.
  for (const char *key : {"CPS", "E10", "E12"}) dummy_rslgwri2('x', key, block);
  EXPECT_EQ(g_lines2.size(), 4u);
  g_lines.clear();

  dummy_rslgw1param("/a/path", 7, "/a/path");
  std::string longText(300, 'L');
  // The text is cut to 192 characters, so the line is "Syslog: " plus 192 L.
  dummy_rslgw1param(longText.c_str(), 300, longText.c_str());
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "Syslog: /a/path");
  EXPECT_EQ(g_lines[1], "Syslog: " + std::string(192, 'L'));
  g_lines.clear();

  // Each parameter line is "Syslog: pN: " followed by its text. The length -1 still gives the
  // whole "two". The 300-character text is cut so the line is 200 long: 8 + 4 + 188.
  rscpSyslogParam_t params[3] = {{3, "one"}, {-1, "two"}, {300, longText.c_str()}};
  dummy_rslgwparams(3, params);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0], "Syslog: p1: one");
  EXPECT_EQ(g_lines[1], "Syslog: p2: two");
  EXPECT_EQ(g_lines[2], "Syslog: p3: " + std::string(188, 'L'));
  EXPECT_EQ(g_lines[2].size(), 200u);
  g_lines.clear();

  // Missing texts give the bare prefix, whatever length comes with them.
  dummy_rslgw1param(nullptr, 0, nullptr);
  dummy_rslgw1param(nullptr, 12, nullptr);
  rscpSyslogParam_t missing[1] = {{5, nullptr}};
  dummy_rslgwparams(1, missing);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0], "Syslog: ");
  EXPECT_EQ(g_lines[1], "Syslog: ");
  EXPECT_EQ(g_lines[2], "Syslog: p1: ");
}

TEST_F(RscpHook, DefaultParametersAndUserData) {
  EXPECT_EQ(rscpHook_kuvgparam("rscp/on_error"), nullptr);
  // The setter's return value is callable straight away, because resetting with null hands back
  // the default.
  EXPECT_EQ(rscpSetHook_kuvgparam(nullptr)("rsts/ccc/cachesize"), nullptr);
  int64_t v[10];
  for (int64_t &x : v) x = 99;
  char c1 = 'x', c2 = 'y';
  // The default zeroes all nine int64 outputs passed to it and sets both chars to '0'. It
  // tolerates the null last pointer. v[9] is never passed, so it keeps 99.
  EXPECT_EQ(rscpHook_kuvgfparam("p", &v[0], &v[1], &v[2], &v[3], &v[4], &c1, &v[5], &v[6], &v[7],
                                &v[8], &c2, nullptr),
            0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(v[i], 0) << i;
  EXPECT_EQ(v[9], 99);
  EXPECT_EQ(c1, '0');
  EXPECT_EQ(c2, '0');
  char cp[4], lang = ' ';
  // Each user-data default answers 128. The codepage defaults write "1100" and "0000", and the
  // language default writes 'E'.
  EXPECT_EQ(rscpHook_GetUserUsingCodePage(cp), 128);
  EXPECT_EQ(std::string(cp, 4), "1100");
  EXPECT_EQ(rscpHook_GetUserFrontCodePage(cp), 128);
  EXPECT_EQ(std::string(cp, 4), "0000");
  EXPECT_EQ(rscpHook_GetUserUsingLang(&lang), 128);
  EXPECT_EQ(lang, 'E');
  EXPECT_STREQ(rscpHook_rstr_setlocale(LC_CTYPE, nullptr), setlocale(LC_CTYPE, nullptr));
  EXPECT_EQ(rscpHook_rstrcusr(), 0);
}

TEST_F(RscpHook, DefaultCacheMutex) {
  // The default lock hooks return 0 for any arguments and record no error.
  EXPECT_EQ(rscpHook_Init1Semaphore(1, 0), 0);
  EXPECT_EQ(rscpHook_Init2Semaphore(2, 0), 0);
  EXPECT_EQ(rscpHook_GetSemaphore(3, 0), 0);
  EXPECT_EQ(rscpHook_RelSemaphore(4, 0), 0);
  EXPECT_EQ(rscpHook_GetWritePermission(5, 1), 0);
  EXPECT_EQ(rscpHook_RelWritePermission(6, 0), 0);
  EXPECT_EQ(rscple_last_error()->count, 0);
}

TEST_F(RscpHook, DescribingTheSemaphore) {
  struct Case {
    const char *caller;
    int location;
    const char *line;
  } cases[] = {
      {"rscpi_init", 7, "ThrMtx'CCC' by rscpi_init at 7"},
      {"rscpi_init", 0, "ThrMtx'CCC' by rscpi_init"},
      {nullptr, 7, "ThrMtx'CCC' caller at 7"},
      {nullptr, 0, "ThrMtx'CCC': rscph_DescrSemaphore was called"},
  };
  for (const Case &c : cases) {
    Lines out;
    int flag = -1;
    // The caller and location select the first line's form. The flag is set to 0.
    EXPECT_EQ(rscph_DescrSemaphore(c.caller, c.location, captureLine, &out, 2, &flag), 0);
    EXPECT_EQ(out, Lines{c.line});
    EXPECT_EQ(flag, 0);
  }
  Lines out;
  // A caller longer than 56 characters is cut to 56. With 3 as the fifth argument instead of 2, a
  // second line names the current thread.
  rscph_DescrSemaphore(std::string(80, 'n').c_str(), 0, captureLine, &out, 3, nullptr);
  char id[THR_ID_STR_LEN];
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "ThrMtx'CCC' by " + std::string(56, 'n'));
  EXPECT_EQ(out[1], std::string("This is thread '") + ThrId2Str(id, ThrGetCurrentId()) + "'");
}

using RscpHookDeathTest = RscpHook;

// Runs in a child: the thread library ended, the description says so.
void describeWithoutThreadLibrary() {
  // ThrProcExit ends the thread library for the whole process. That is why this runs in a
  // death-test child, and the exit code carries the verdict. The description then adds the "not
  // initialized" line and sets the flag to 1.
  ThrProcExit();
  Lines out;
  int flag = -1;
  rscph_DescrSemaphore(nullptr, 3, captureLine, &out, 0, &flag);
  Lines expect = {"ThrMtx'CCC' caller at 3", "Thread library is *not* initialized."};
  _exit(flag == 1 && out == expect ? 0 : 1);
}

TEST_F(RscpHookDeathTest, DescribingTheSemaphoreBeforeTheThreadLibrary) {
  EXPECT_EXIT(describeWithoutThreadLibrary(), ::testing::ExitedWithCode(0), "");
}

// This records each call that reaches the trace hooks, in order, so the trace can be compared as a
// list.
std::vector<std::string> g_calls;
void traceEnter(const char *fn, int len, const void *, int, void *) {
  g_calls.push_back(std::string("enter ") + fn + " " + std::to_string(len));
}
void traceReturn(int rc, const void *, int, void *) { g_calls.push_back("return " + std::to_string(rc)); }

TEST_F(RscpHook, DefaultCacheMemory) {
  // The pointer starts at 1, and spare and attached start at 9, so the checks below prove each
  // output is overwritten.
  void *block = reinterpret_cast<void *>(1);
  unsigned char spare = 9, attached = 9, destroyed = 0;
  const char *kind = nullptr;
  EXPECT_EQ(rscph_AllocateCCCC(&block, &spare, &attached, &kind, 4096, 11, 24, 12), 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(spare, 0);
  EXPECT_EQ(attached, 0);
  EXPECT_STREQ(kind, "malloc");
  // Writing all 4096 bytes shows the block is at least the requested size. Release then reports it
  // destroyed through the last argument.
  memset(block, 0x5A, 4096);
  EXPECT_EQ(rscph_ReleaseCCCC(block, 12, &destroyed), 0);
  EXPECT_EQ(destroyed, 1);
  // The runtime switches are off by default, so neither trace hook is called.
  EXPECT_EQ(g_calls.size(), 0u);

  // A failing allocation is recorded; with the runtime trace on, entry and
  // return are reported.
  g_calls.clear();
  // The second byte of the switches turns the trace on. The enter and return hooks then see the
  // allocation's entry and its return code.
  unsigned char switches[19] = {0, 1};
  rscpSetHook_rstrswbptr(switches);
  rscpSetHook_rstrwcf__(traceEnter);
  rscpSetHook_rstrwrf__(traceReturn);
  // Half of SIZE_MAX cannot be allocated. The sanitizer options at the top make malloc return null
  // here instead of aborting. The function then nulls the block, returns 1, reports a length of -1
  // on entry, and records error F33 at the location passed as its fifth argument, 13.
  EXPECT_EQ(rscph_AllocateCCCC(&block, &spare, &attached, &kind, SIZE_MAX / 2, 13, 24, 12), 1);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"enter rscph_AllocateCCCC -1", "return 1"}));
  const rscpErrInfo_t *r = rscple_last_error();
  char text[68];
  EXPECT_EQ(std::string(text, rscpeFinalErrorText(r, text, sizeof text)),
            "cannot malloc for char code convert cache");
  EXPECT_EQ(std::string(r->entry[0].msg_key, 3), "F33");
  EXPECT_EQ(r->entry[0].location, 13);
  // A null release still passes through the trace and returns 0.
  rscph_ReleaseCCCC(nullptr, 1, nullptr);
  EXPECT_EQ(g_calls.back(), "return 0");
  // These resets restore the defaults, because later tests expect the switches off and the trace
  // hooks unset.
  rscpSetHook_rstrswbptr(nullptr);
  rscpSetHook_rstrwcf__(nullptr);
  rscpSetHook_rstrwrf__(nullptr);
}

// The sleeper starts at -1, so its value shows that it was called and with what argument. Its 42
// shows that the wait returns whatever the sleep hook returns.
int g_slept = -1;
int noSleep(int s) {
  g_slept = s;
  return 42;
}
char *fixedStamp(char *f) {
  memcpy(f, "2024030507080900", 16);
  return f;
}

TEST_F(RscpHook, WaitingBeforeClearingTheCache) {
  rscpSetHook_rstr_sleep(noSleep);
  rscpSetHook_rslgtstamp(fixedStamp);
  EXPECT_EQ(rscpHook_WaitBefClearCCCC(2), 42);
  EXPECT_EQ(g_slept, 2);
  EXPECT_EQ(g_lines, (Lines{"2024030507080900 WaitBeforeClearing...",
                            "2024030507080900 ...Clearing CCCC now."}));
  // This is 38 characters: the 16-character stamp, a blank, and the 21-character message.
  EXPECT_EQ(g_lines[0].size(), 38u);
  rscpSetHook_rstr_sleep(nullptr);
  rscpSetHook_rslgtstamp(nullptr);
  // Once the hooks are reset, the default sleep with 0 returns 0.
  EXPECT_EQ(default_rstr_sleep(0), 0);
}

} // namespace
