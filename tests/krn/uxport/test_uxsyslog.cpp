// System log writer through the replaceable system log calls: settings,
// catalog look-up, formatting, pre-set parameters, the message clean-up, and
// the formatter on its own store. Writer state is process-wide, so every
// writer scenario runs in a child that prints what reached the log.

#include "krn/uxport/uxsyslog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/exports.h"

using kuvtest::RunInChild;
using testing::HasSubstr;
using testing::Not;

namespace {

// Every call of the fakes goes to standard output, one line each.
void fakeOpenlog(const char *ident, int option, int facility) {
  // The child's output is what every writer test compares, so the exact form of this line
  // (identity, then option and facility as decimal numbers) is part of each expectation.
  printf("openlog(%s,%d,%d)\n", ident, option, facility);
}

// Formats the text the way the real call would, into a fixed 512-byte buffer. The printed priority
// already includes the facility bits that the writer ORs in.
void fakeSyslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char text[512];
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  printf("syslog(%d)<%s>\n", priority, text);
}

// Runs the scenario with the fakes in place and the writer initialised.
template <typename F>
kuvtest::ChildResult WithWriter(F body) {
  // Each scenario gets a fresh child, so settings, pre-sets and a callback set by one scenario
  // never reach the next. Exit code 2 means initialisation failed, and each test's code check
  // reports it.
  return RunInChild([body] {
    // The fakes go in before SyslInit because a successful init calls the openlog replacement. It
    // writes no syslog line of its own, as the exact-output checks below show.
    sysl_openlog = fakeOpenlog;
    sysl_syslog = fakeSyslog;
    // Identity QUM and 00, facility LOG_USER, writing on. Expectations below therefore OR LOG_USER
    // into the priority and expect the ident KUVQUM_00.
    if (SyslInit("QUM", "00", "LOG_USER", "1") != 0) return 2;
    body();
    return 0;
  });
}

// Builds the whole line fakeSyslog prints, with its closing bracket and newline, so a match cannot
// be a prefix of a longer message.
std::string logged(int priority, const std::string &text) {
  return "syslog(" + std::to_string(priority) + ")<" + text + ">\n";
}

TEST(UxSyslogWriter, NothingIsWrittenBeforeInit) {
  auto r = RunInChild([] {
    sysl_openlog = fakeOpenlog;
    sysl_syslog = fakeSyslog;
    // Before SyslInit the writer is silent: neither openlog nor syslog prints, and only the marker
    // reaches the output.
    WriteSyslog("A10", "", LOG_INFO);
    printf("done\n");
    return 0;
  });
  EXPECT_EQ(r.output, "done\n");
}

TEST(UxSyslogWriter, InitOpensTheLogUnderTheIdentity) {
  auto r = RunInChild([] {
    sysl_openlog = fakeOpenlog;
    sysl_syslog = fakeSyslog;
    // Each failing init returns -1 and opens nothing. The failures are a null facility, an unknown
    // facility name and an active value other than the accepted forms, which is why the first
    // openlog line comes right after badact.
    printf("missing=%d\n", SyslInit("QUM", "00", nullptr, "1"));
    printf("badfac=%d\n", SyslInit("QUM", "00", "LOG_NOPE", "1"));
    printf("badact=%d\n", SyslInit("QUM", "00", "LOG_USER", "yes"));
    WriteSyslog("A10", "", LOG_INFO);  // still not initialised
    // A null first argument shows as ### and the eight-bit byte as # in the ident, giving
    // KUV###_#1. TRUE in capitals is accepted as the active value.
    printf("ok=%d\n", SyslInit(nullptr, "\xE4" "1", "LOG_LOCAL3", "TRUE"));
    WriteSyslog("A10", "", LOG_INFO);
    return 0;
  });
  ASSERT_EQ(r.code, 0);
  EXPECT_THAT(r.output, HasSubstr("missing=-1\nbadfac=-1\n"));
  EXPECT_THAT(r.output, HasSubstr("badact=-1\nopenlog("));
  // The option passed is LOG_PID alone, and the facility is the one named at this init.
  EXPECT_THAT(r.output, HasSubstr("openlog(KUV###_#1," + std::to_string(LOG_PID) + "," +
                                  std::to_string(LOG_LOCAL3) + ")\nok=0\n"));
  EXPECT_THAT(r.output, HasSubstr(logged(LOG_INFO | LOG_LOCAL3, "A10 Vantor System: Initialization complete")));
  // find equal to rfind means exactly one syslog line. The write before the successful init
  // produced nothing.
  EXPECT_EQ(r.output.find("syslog("), r.output.rfind("syslog(")) << r.output;
}

TEST(UxSyslogWriter, MessagesOfTheCatalog) {
  // Only LOG_INFO, LOG_WARNING and LOG_ERR produce output here, while priorities 5 and 7 are
  // refused. A null key or params, an unknown key, and E0A (which only stores pre-sets) also write
  // nothing.
  struct Case {
    const char *key;
    const char *params;
    int priority;
    const char *text;  // null: nothing written
  } cases[] = {
      {"A10", "", LOG_INFO, "A10 Vantor System: Initialization complete"},
      {"A10", "", LOG_ERR, "A10 Vantor System: Initialization complete"},
      {"A10", "", LOG_WARNING, "A10 Vantor System: Initialization complete"},
      {"A10", "", 5, nullptr},
      {"A10", "", 7, nullptr},
      {"A10", nullptr, LOG_INFO, nullptr},
      {nullptr, "", LOG_INFO, nullptr},
      {"XYZ", "abc", LOG_INFO, nullptr},
      {"E0A", "a1", LOG_INFO, nullptr},
      // The percent sign after 80 stays; the blank-padded field collapses.
      {"P08", "DISK", LOG_WARNING, "P08 Vantor System: Status: 80% of DISK is in use"},
      {"A24", "0003", LOG_WARNING, "A24 Monitoring: System time: Cannot go back (< 3 sec.). Wait 0003 second(s)"},
      {"AD0", "grp1&all", LOG_ERR, "AD0 Vantor System: Checkpoint Group grp1 Activated for All Users and Servers (all )"},
      {"AD0", "g&", LOG_ERR, "AD0 Vantor System: Checkpoint Group g Activated for All Users and Servers ( )"},
      {"GE ", "", LOG_ERR, "GE GE. reserved for enqueue"},
      // Eight bits become '#', control characters go, white space runs shrink.
      {"P08", "\xE4\x01\tB\n\nC", LOG_INFO, "P08 Vantor System: Status: 80% of # B C is in use"},
  };
  // Each case has its own child, so the pre-sets left by the E0A case cannot change a later case's
  // text.
  for (const Case &c : cases) {
    auto r = WithWriter([c] { WriteSyslog(c.key, c.params, c.priority); });
    ASSERT_EQ(r.code, 0);
    std::string what = std::string(c.key ? c.key : "null") + " " + std::to_string(c.priority);
    if (c.text == nullptr) {
      EXPECT_THAT(r.output, Not(HasSubstr("syslog("))) << what;
    } else {
      // The writer ORs the init facility into the caller's priority and puts the key and one blank
      // before the formatted text.
      EXPECT_THAT(r.output, HasSubstr(logged(c.priority | LOG_USER, c.text))) << what;
    }
  }
}

TEST(UxSyslogWriter, PresetParametersServeOneMessage) {
  auto r = WithWriter([] {
    // Fields are split at '&', and a leading letter selects each field. a and b give the 1X seen
    // by the next Q19, while the empty field and the digit-led field add nothing to it.
    WriteSyslog("E0A", "a1&bX&&7ignored&", LOG_INFO);
    // The first formatted message consumes the pre-sets and shows 1X.
    WriteSyslog("Q19", "", LOG_ERR);
    // Nothing is pre-set any more, so the parameter is empty and the blank run around it collapses
    // to one.
    WriteSyslog("Q19", "", LOG_ERR);
    // dLast is stored but never shown, because the XYZ write below consumes it without output.
    WriteSyslog("E0A", "dLast", LOG_INFO);
    WriteSyslog("XYZ", "", LOG_INFO);  // not written, but it uses up the pre-sets
    WriteSyslog("E0A", "a2", LOG_INFO);
    WriteSyslog("Q19", "", 5);  // refused before formatting: the pre-sets stay
    // Shows 2 from the a2 pre-set, which survived the refused priority-5 call.
    WriteSyslog("Q19", "", LOG_ERR);
    // A pre-set parameter keeps at most 62 characters.
    WriteSyslog("E0A", ("c" + std::string(70, '9')).c_str(), LOG_INFO);
    WriteSyslog("Q19", "", LOG_ERR);
  });
  ASSERT_EQ(r.code, 0);
  const std::string capped = logged(LOG_ERR | LOG_USER, "Q19 Monitoring: The profile parameter " +
                                                            std::string(62, '9') + " was changed in productive operation");
  const std::string used =
      logged(LOG_ERR | LOG_USER, "Q19 Monitoring: The profile parameter 1X was changed in productive operation");
  const std::string empty =
      logged(LOG_ERR | LOG_USER, "Q19 Monitoring: The profile parameter was changed in productive operation");
  const std::string again =
      logged(LOG_ERR | LOG_USER, "Q19 Monitoring: The profile parameter 2 was changed in productive operation");
  // From the first syslog line on, the output must be exactly these four lines in order. The E0A,
  // XYZ and priority-5 calls therefore printed nothing.
  EXPECT_EQ(r.output.substr(r.output.find("syslog(")), used + empty + again + capped);
}

TEST(UxSyslogWriter, SettingsSwitchWritingAndFacility) {
  auto r = WithWriter([] {
    // SyslTestParam only checks the value: it returns 0, yet the next message still goes out under
    // LOG_USER and no openlog follows.
    printf("test=%d\n", SyslTestParam(SYSL_PARAM_FACILITY, "LOG_DAEMON"));
    WriteSyslog("ZZA", "", LOG_INFO);
    // Setting the facility reopens the log under the same identity with LOG_DAEMON before set=0 is
    // printed.
    printf("set=%d\n", SyslSetParam(SYSL_PARAM_FACILITY, "LOG_DAEMON"));
    WriteSyslog("ZZA", "", LOG_INFO);
    // With writing off, the ZZA write leaves no line, so off=0 follows the previous syslog line
    // directly.
    printf("off=%d\n", SyslSetParam(SYSL_PARAM_ACTIVE, "false"));
    WriteSyslog("ZZA", "", LOG_INFO);
    // Turning writing on reopens the log with the current facility, LOG_DAEMON, before the next
    // message.
    printf("on=%d\n", SyslSetParam(SYSL_PARAM_ACTIVE, "1"));
    WriteSyslog("ZZA", "", LOG_INFO);
  });
  ASSERT_EQ(r.code, 0);
  std::string opened = "openlog(KUVQUM_00," + std::to_string(LOG_PID) + ",";
  EXPECT_THAT(r.output, HasSubstr("test=0\n" + logged(LOG_INFO | LOG_USER, "ZZA Background Processing: test Message")));
  EXPECT_THAT(r.output, HasSubstr(opened + std::to_string(LOG_DAEMON) + ")\nset=0\n" +
                                  logged(LOG_INFO | LOG_DAEMON, "ZZA Background Processing: test Message") +
                                  "off=0\n" + opened + std::to_string(LOG_DAEMON) + ")\non=0\n" +
                                  logged(LOG_INFO | LOG_DAEMON, "ZZA Background Processing: test Message")));
}

// Facility names match exactly and only in capitals, up to LOG_LOCAL7. The active flag takes FALSE
// and 0 but not mixed-case True. An unknown parameter name or either argument null gives -1.
TEST(UxSyslogSettings, OnlyKnownNamesAndValuesPass) {
  struct Case {
    const char *name;
    const char *value;
    int rc;
  } cases[] = {
      {SYSL_PARAM_FACILITY, "LOG_USER", 0},    {SYSL_PARAM_FACILITY, "LOG_LOCAL7", 0},
      {SYSL_PARAM_FACILITY, "LOG_AUTHPRIV", 0}, {SYSL_PARAM_FACILITY, "log_user", -1},
      {SYSL_PARAM_FACILITY, "LOG_LOCAL8", -1}, {SYSL_PARAM_ACTIVE, "FALSE", 0},
      {SYSL_PARAM_ACTIVE, "0", 0},             {SYSL_PARAM_ACTIVE, "True", -1},
      {"rslg/unix_syslog/other", "1", -1},     {SYSL_PARAM_ACTIVE, nullptr, -1},
      {nullptr, "1", -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SyslTestParam(c.name, c.value), c.rc) << (c.name ? c.name : "null") << "=" << (c.value ? c.value : "null");
  }
}

TEST(UxSyslogWriter, SignalCallbackSeesTheCallAndCanStopIt) {
  auto r = WithWriter([] {
    // The callback receives key, params and priority before anything is written. A non-zero return
    // stops that one write.
    SyslSetSigActiveCB([](const char *key, const char *params, int priority) {
      printf("cb(%s,%s,%d)\n", key, params, priority);
      return strcmp(params, "stop") == 0 ? 1 : 0;
    });
    WriteSyslog("ZZA", "stop", LOG_INFO);
    WriteSyslog("ZZA", "go", LOG_INFO);
  });
  EXPECT_THAT(r.output, HasSubstr("cb(ZZA,stop,6)\ncb(ZZA,go,6)\n" +
                                  logged(LOG_INFO | LOG_USER, "ZZA Background Processing: test Message")));
  // Exactly one syslog line: the call that the callback stopped wrote nothing.
  EXPECT_EQ(r.output.find("syslog("), r.output.rfind("syslog("));
}

TEST(UxSyslogWriter, ShortParameterTextIsReadToItsEndOnly) {
  // Exactly sized on the heap: a read past the terminator is an
  // AddressSanitizer report.
  auto r = WithWriter([] {
    std::unique_ptr<char[]> disk(new char[5]);
    memcpy(disk.get(), "DISK", 5);
    WriteSyslog("P08", disk.get(), LOG_INFO);
    WriteSyslog("E0A", disk.get(), LOG_INFO);
    char out[200];
    // The formatter path is exercised on the same exact-size text. Only the zero exit and the
    // absence of a sanitizer report matter here.
    printf("len=%d\n", FormatSyslogMsg("AD0", disk.get(), sizeof out, 0, out));
  });
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr(logged(LOG_INFO | LOG_USER, "P08 Vantor System: Status: 80% of DISK is in use")));
}

TEST(UxSyslogFormat, FormatterFillsAndCutsIntoTheCallersBuffer) {
  char out[256];
  // The formatter leaves out the key and keeps the blank padding of the field: DISK plus five
  // blanks makes 48 characters, which the writer then collapses to one blank.
  EXPECT_EQ(FormatSyslogMsg("P08", "DISK", sizeof out, 0, out), 48);
  EXPECT_STREQ(out, "Vantor System: Status: 80% of DISK     is in use");
  // The size counts the terminator, so 10 bytes hold 9 characters. The return is the count
  // written, not the full text's 38.
  EXPECT_EQ(FormatSyslogMsg("A10", "", 10, 0, out), 9);
  EXPECT_STREQ(out, "Vantor Sy");
  // With 60 bytes the text stops after 59 characters, inside the parameter field.
  EXPECT_EQ(FormatSyslogMsg("A24", "12", 60, 0, out), 59);
  EXPECT_STREQ(out, "Monitoring: System time: Cannot go back (< 3 sec.). Wait 12");
  // An unknown key returns 0 and leaves an empty string.
  EXPECT_EQ(FormatSyslogMsg("XYZ", "", sizeof out, 0, out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(FormatSyslogMsg(nullptr, "", sizeof out, 0, out), 0);
  // Null params with a parameterless message give the full 38-character A10 text.
  EXPECT_EQ(FormatSyslogMsg("A10", nullptr, sizeof out, 0, out), 38);
  out[0] = 'x';
  // With size 0 nothing is written, not even a terminator.
  EXPECT_EQ(FormatSyslogMsg("A10", "", 0, 0, out), 0);
  EXPECT_EQ(out[0], 'x') << "no room is no write";
  // With size 1 only the terminator fits.
  EXPECT_EQ(FormatSyslogMsg("A10", "", 1, 0, out), 0);
  EXPECT_STREQ(out, "");
}

TEST(UxSyslogFormat, FormatterKeepsItsOwnPresets) {
  auto r = WithWriter([] {
    char out[256];
    // The formatter returns 0 for E0A and keeps a=P1 and b=P2 in its own store, separate from the
    // writer's.
    printf("e0a=%d\n", FormatSyslogMsg("E0A", "aP1&bP2", sizeof out, 0, out));
    WriteSyslog("Q19", "", LOG_ERR);  // the writer's store is empty
    FormatSyslogMsg("AD0", "", sizeof out, 0, out);  // uses up the formatter's pre-sets
    // Nothing is pre-set, and the formatter keeps both blanks around the empty field, unlike the
    // writer's clean-up.
    FormatSyslogMsg("Q19", "", sizeof out, 0, out);
    printf("[%s]\n", out);
    FormatSyslogMsg("E0A", "aP1&bP2", sizeof out, 0, out);
    // Both formatter pre-sets reach Q19: P1 directly followed by P2 padded with blanks to 59
    // characters.
    FormatSyslogMsg("Q19", "", sizeof out, 0, out);
    printf("[%s]\n", out);
  });
  ASSERT_EQ(r.code, 0);
  EXPECT_THAT(r.output, HasSubstr("e0a=0\n" + logged(LOG_ERR | LOG_USER,
                                                     "Q19 Monitoring: The profile parameter was changed in "
                                                     "productive operation")));
  EXPECT_THAT(r.output, HasSubstr("[Monitoring: The profile parameter  was changed in productive operation]\n"));
  std::string padded = "P2" + std::string(57, ' ');
  EXPECT_THAT(r.output,
              HasSubstr("[Monitoring: The profile parameter P1" + padded + " was changed in productive operation]\n"));
}

// Keys are matched as three characters with blanks counting. Any key without an entry gets
// severity 1, including null, empty, too short or too long; so does E0A, which also has no format.
TEST(UxSyslogCatalog, SeverityAndFormatByKey) {
  struct Case {
    const char *key;
    int severity;
    bool hasFormat;
  } cases[] = {
      {"A10", 2, true}, {"A24", 3, true},  {"AD0", 1, true},  {"G  ", 3, true},   {"GE ", 1, true},
      {"GP ", 2, true}, {"P08", 4, true},  {"Q19", 1, true},  {"ZZA", 1, true},   {"E0A", 1, false},
      {"A1", 1, false}, {"A100", 1, false}, {"", 1, false},   {nullptr, 1, false}, {"ZZZ", 1, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(getseverity(c.key), c.severity) << (c.key ? c.key : "null");
    EXPECT_EQ(getformat(c.key) != nullptr, c.hasFormat) << (c.key ? c.key : "null");
  }
  // getformat returns the text alone; the writer adds the key before it, as the GE case above
  // shows.
  EXPECT_STREQ(getformat("GP "), "GP. reserved for profiles");
}

TEST(UxSyslogCatalog, WriterNamesAreExported) {
  kuvtest::ExpectExports({"SyslInit", "SyslSetParam", "SyslTestParam", "SyslSetSigActiveCB", "WriteSyslog",
                          "FormatSyslogMsg", "getseverity", "getformat"},
                         {"SyslISetTestParam", "sysl_syslog", "sysl_openlog"});
}

}  // namespace
