// Per-thread error information: recording, fields, printing, limits.
#include "krn/kuv/err.h"

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/krn/kuv/errtest.h"
#include "tests/support/exports.h"

using errtest::Area;
using errtest::Fields;
using errtest::OnFreshThread;
using errtest::TraceCapture;
using namespace std::string_literals;

namespace {

// A component name with blanks and parentheses, which has to come back unchanged in fields and
// print.
const char kNi[] = "NI (network interface)";

// Records the failure of the NI example on the calling thread.
int RecordNiExample() {
  // The arguments after the detail format serve the error format first and the detail format after
  // it. The error text here has no conversions, so "NiPeek" and 7 both go to the detail.
  return ErrSet(kNi, 40, "nixxi.cpp", 120, "invalid parameter", -10, "%s: invalid hdl %d",
                "NiPeek", 7);
}

// "Www Mmm dd hh:mm:ss yyyy" with a blank for a leading zero of the day.
bool IsAsctimeLayout(const std::string &t) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  static const std::string mask = "www mmm Dd dd:dd:dd dddd";
  if (t.size() != mask.size()) return false;
  // Day and month names are looked up as three-letter pieces of the joined name lists, and the
  // mask then checks the digits, blanks and colons.
  if (strstr(kDays, t.substr(0, 3).c_str()) == nullptr) return false;
  if (strstr(kMonths, t.substr(4, 3).c_str()) == nullptr) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    char m = mask[i], c = t[i];
    if (m == 'd' && !isdigit(static_cast<unsigned char>(c))) return false;
    if (m == 'D' && c != ' ' && !isdigit(static_cast<unsigned char>(c))) return false;
    if ((m == ' ' || m == ':') && c != m) return false;
  }
  return true;
}

TEST(ErrSetTest, NiExampleGivesExactFieldsAndArea) {
  OnFreshThread([] {
    // A fresh thread has no record yet, so the counter field comes out as "1".
    ASSERT_EQ(RecordNiExample(), 0);
    auto f = Fields();
    std::string time = f[ERR_FLD_TIME];
    EXPECT_TRUE(IsAsctimeLayout(time)) << time;
    // The area opens and closes with the "*ERR*" eyecatcher. The release "749" sits in field 5,
    // the counter in field 14, and all fields the call does not fill are "".
    std::vector<std::string> expected = {
        "*ERR*", "1", "invalid parameter", "-10", kNi, "749", "40", "nixxi.cpp", "120",
        "NiPeek: invalid hdl 7", time, "", "", "", "1", "", "", "", "", "", "*ERR*"};
    EXPECT_EQ(f, expected);
    // Each field is followed by one NUL byte, so even an empty field takes one byte of the area.
    EXPECT_EQ(Area(), errtest::Join(expected));
    EXPECT_EQ(ErrIsAInfo(), 1);

    const char *component, *version, *module, *line, *error, *rc, *detail, *syscall, *err_no,
        *location, *when, *release, *errno_text, *counter, *dm, *dv, *tm, *tv;
    // ErrGetAll hands back the fields in an order of its own, different from the order of the
    // area.
    ASSERT_EQ(ErrGetAll(&component, &version, &module, &line, &error, &rc, &detail, &syscall,
                        &err_no, &location, &when, &release, &errno_text, &counter, &dm, &dv, &tm,
                        &tv),
              0);
    EXPECT_STREQ(component, kNi);
    EXPECT_STREQ(version, "40");
    EXPECT_STREQ(module, "nixxi.cpp");
    EXPECT_STREQ(line, "120");
    EXPECT_STREQ(error, "invalid parameter");
    EXPECT_STREQ(rc, "-10");
    EXPECT_STREQ(detail, "NiPeek: invalid hdl 7");
    EXPECT_STREQ(counter, "1");
    EXPECT_STREQ(release, "749");
    EXPECT_EQ(time, when);
    // Fields the call did not fill come back as "" rather than as null pointers.
    for (const char *empty : {syscall, err_no, location, errno_text, dm, dv, tm, tv})
      EXPECT_STREQ(empty, "");
  });
}

TEST(ErrSetTest, NiExamplePrintsExactText) {
  OnFreshThread([] {
    ASSERT_EQ(RecordNiExample(), 0);
    std::string time = ErrGetFld(ERR_FLD_TIME);
    // Only non-empty fields are printed, each on its own line behind a 12-column label. The print
    // follows its own order, with TIME and RELEASE right after ERROR, and ends with a single
    // newline.
    EXPECT_EQ(std::string(ErrPr()),
              "\nERROR       invalid parameter"
              "\nTIME        " + time +
              "\nRELEASE     749"
              "\nCOMPONENT   NI (network interface)"
              "\nVERSION     40"
              "\nRC          -10"
              "\nMODULE      nixxi.cpp"
              "\nLINE        120"
              "\nDETAIL      NiPeek: invalid hdl 7"
              "\nCOUNTER     1\n");
    // With 'E' the text is the same as the default print.
    EXPECT_STREQ(ErrPrL('E'), ErrPr());
  });
}

TEST(ErrSetTest, LongErrorTextWrapsAtItsBlank) {
  OnFreshThread([] {
    // 50 + 1 + 19 = 70 characters, more than the 62 that fit behind the label, so the line breaks
    // at the blank and the blank is dropped.
    std::string text = std::string(50, 'a') + " " + std::string(19, 'b');
    ASSERT_EQ(text.size(), 70u);
    // The error format is "%s" with the text as its argument, so the text is never read as a
    // format. A null module with line, version and rc all 0 leaves those lines out of the print.
    ASSERT_EQ(ErrSet("C", 0, nullptr, 0, "%s", 0, "", text.c_str()), 0);
    std::string time = ErrGetFld(ERR_FLD_TIME);
    EXPECT_EQ(std::string(ErrPr()), "\nERROR       " + std::string(50, 'a') +
                                        "\n            " + std::string(19, 'b') +
                                        "\nTIME        " + time +
                                        "\nRELEASE     749"
                                        "\nCOMPONENT   C"
                                        "\nCOUNTER     1\n");
  });
}

TEST(ErrSetTest, LocationComesFirstInPrintAndRecord) {
  OnFreshThread([] {
    EXPECT_STREQ(ErrGetMyLocation(), "");
    ASSERT_EQ(ErrSetMyLocation("%s/%d", "host", 3), 0);
    EXPECT_STREQ(ErrGetMyLocation(), "host/3");
    ASSERT_EQ(ErrSet("C", 0, nullptr, 0, "e", 0, ""), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_LOCATION), "host/3");
    std::string pr = ErrPr();
    // rfind with position 0 tests that the text starts with the given one: LOCATION is printed
    // before ERROR.
    EXPECT_EQ(pr.rfind("\nLOCATION    host/3\nERROR       e\nTIME        ", 0), 0u) << pr;
  });
}

// Message numbers and the argument lists.
TEST(ErrSetTest, MessageNumbersAndArgumentLists) {
  // A format starting with "(" plus five characters and ")" gives a message number that goes to
  // its MSGNO field and is cut from the text. The argument texts are kept in the VARGS field only
  // when that format has a number, or for ErrSetSys's ERROR and DETAIL args.
  struct Case {
    bool sys;
    const char *errfmt;
    const char *detfmt;
    const char *error, *descr_msgno, *descr_vargs, *detail, *detail_msgno, *detail_vargs;
  } cases[] = {
      {false, "(ABCDE)file %s missing", "try %d", "file x.txt missing", "ABCDE", "x.txt",
       "try 3", "", ""},
      {true, "(ABCDE)file %s missing", "try %d", "file x.txt missing", "ABCDE", "x.txt",
       "try 3", "", "3"},
      {false, "file %s missing", "(QRSTU)try %d", "file x.txt missing", "", "", "try 3", "QRSTU",
       "3"},
      {true, "file %s missing", "try %d", "file x.txt missing", "", "x.txt", "try 3", "", "3"},
      // Too short to hold a number, or no ")" in seventh place.
      {false, "(ABCD)%s", "%d", "(ABCD)x.txt", "", "", "3", "", ""},
      {false, "(ABCDEF%s", "%d", "(ABCDEFx.txt", "", "", "3", "", ""},
  };
  for (const auto &c : cases) {
    OnFreshThread([&] {
      // ErrSetSys takes a flag after the line, then the error format, rc, detail format, system
      // call name and errno, and only then the format arguments.
      int rc = c.sys ? ErrSetSys("C", 1, "m", 1, 0, c.errfmt, 1, c.detfmt, "open", 0, "x.txt", 3)
                     : ErrSet("C", 1, "m", 1, c.errfmt, 1, c.detfmt, "x.txt", 3);
      ASSERT_EQ(rc, 0);
      SCOPED_TRACE(std::string(c.errfmt) + " / " + c.detfmt);
      EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), c.error);
      EXPECT_STREQ(ErrGetFld(ERR_FLD_DESCR_MSGNO), c.descr_msgno);
      EXPECT_STREQ(ErrGetFld(ERR_FLD_DESCR_VARGS), c.descr_vargs);
      EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), c.detail);
      EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL_MSGNO), c.detail_msgno);
      EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL_VARGS), c.detail_vargs);
    });
  }
}

TEST(ErrSetTest, TwoConversionsJoinWithSemicolons) {
  OnFreshThread([] {
    // With a message number, the argument texts are joined with ";;;;" into DESCR_VARGS, and the
    // detail's "%%" comes out as one "%".
    ASSERT_EQ(ErrSet("C", 1, "m", 1, "(M0001)%s and %s", 2, "%d%%", "a", "b", 50), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "a and b");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DESCR_VARGS), "a;;;;b");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "50%");
  });
}

TEST(ErrSetTest, SeparatorInsideTheErrorTextSplitsThere) {
  OnFreshThread([] {
    // Both formats are filled in together, joined by "::::" and split at the first "::::". "a" +
    // "::::X" + "b" + "::::" + "det" splits into "a" and "Xb::::det".
    ASSERT_EQ(ErrSet("C", 1, "m", 1, "a%sb", 2, "det", "::::X"), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "a");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "Xb::::det");
  });
}

TEST(ErrSetTest, ZeroValuesAreEmptyAndNullTextsAreEmpty) {
  OnFreshThread([] {
    // Null texts and zero numbers all give empty fields, but the counter still counts this record.
    ASSERT_EQ(ErrSetSys(nullptr, 0, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, 0), 0);
    auto f = Fields();
    for (int n : {ERR_FLD_ERROR, ERR_FLD_RC, ERR_FLD_COMPONENT, ERR_FLD_VERSION, ERR_FLD_MODULE,
                  ERR_FLD_LINE, ERR_FLD_DETAIL, ERR_FLD_SYSCALL, ERR_FLD_ERRNO,
                  ERR_FLD_ERRNO_TEXT})
      EXPECT_EQ(f[n], "") << n;
    EXPECT_EQ(f[ERR_FLD_COUNTER], "1");
  });
}

TEST(ErrSetTest, SystemCallAndErrnoAreStored) {
  OnFreshThread([] {
    // ENOENT is passed both as the errno and as the detail's argument, so the detail and ERRNO
    // fields show the same number.
    ASSERT_EQ(ErrSetSys("C", 3, "m", 9, 0, "cannot open %s", 7, "errno %d", "open", ENOENT,
                        "/x", ENOENT),
              0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "cannot open /x");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), ("errno " + std::to_string(ENOENT)).c_str());
    EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "open");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO), std::to_string(ENOENT).c_str());
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO_TEXT), strerror(ENOENT));
    std::string pr = ErrPr();
    // The ERRNO line prints the number in decimal, and the text after it comes from strerror.
    EXPECT_NE(pr.find("\nSYSTEM CALL open\nERRNO       2\nERRNO TEXT  No such file"), std::string::npos)
        << pr;
  });
}

TEST(ErrSetTest, LogFlagWritesLogLine) {
  OnFreshThread([] {
    TraceCapture trace(1);
    // ct_log_level is raised only around the call and restored at once, so other tests keep the
    // old level.
    int saved = ct_log_level;
    ct_log_level = 1;
    ASSERT_EQ(ErrSetSys("C", 3, "mod.c", 12, 1, "e", 7, "reading", "open", ENOENT), 0);
    ct_log_level = saved;
    std::string t = trace.Text();
    // With the flag set, the log line carries the detail, the system call, the errno with its
    // text, and the module and line in brackets.
    EXPECT_NE(t.find("***LOG Q0I=> reading: open "), std::string::npos) << t;
    EXPECT_NE(t.find("(2: No such file or directory) "), std::string::npos) << t;
    EXPECT_NE(t.find("[mod.c 12]"), std::string::npos) << t;
  });
}

TEST(ErrSetTest, CounterGrowsAcrossClearAndPerThread) {
  OnFreshThread([] {
    ErrSet("C", 1, "m", 1, "e", 1, "");
    ErrSet("C", 1, "m", 1, "e", 1, "");
    // The counter counts each ErrSet on the thread.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "2");
    ASSERT_EQ(ErrClear(), 0);
    EXPECT_EQ(ErrIsAInfo(), 0);
    EXPECT_STREQ(ErrPr(), "");
    ErrSet("C", 1, "m", 1, "e", 1, "");
    // ErrClear empties the record but keeps the counter, so the next record is number 3.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "3");
    // A nested thread starts from its own empty record at counter 1 and leaves the outer thread's
    // record untouched.
    OnFreshThread([] {
      EXPECT_EQ(ErrIsAInfo(), 0);
      ErrSet("D", 1, "m", 1, "e", 1, "");
      EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "1");
    });
    // The outer thread's record is still its own after the inner thread has recorded.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "C");
  });
}

TEST(ErrSetTest, ThreadsRecordAtTheSameTimeWithoutMixing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 1; i <= 200; ++i) {
        ErrSet("T", t, "m", i, "thread %d", i, "step %d", t, i);
        std::string expected = "step " + std::to_string(i);
        // Each thread checks its own detail and counter after every call; a record mixed in from
        // another thread would show a wrong step or count.
        if (expected != ErrGetFld(ERR_FLD_DETAIL) ||
            std::to_string(i) != ErrGetFld(ERR_FLD_COUNTER))
          ADD_FAILURE() << "thread " << t << " step " << i;
      }
    });
  }
  for (auto &th : threads) th.join();
}

// Records whose texts exceed the area are cut, not lost.
TEST(ErrSetTest, AreaOfExactly500BytesIsKeptWhole) {
  OnFreshThread([] {
    ASSERT_EQ(ErrSet("C", 1, "m", 1, "e", 1, "%s", "x"), 0);
    size_t used = Area().size();
    // One byte of detail is already in the area, so adding the missing bytes fills it exactly. If
    // used is 80, the detail is 421 bytes and the area 80 - 1 + 421 = 500.
    std::string detail(1 + (ERR_INFO_MAX_LEN - used), 'd');
    ASSERT_EQ(ErrSet("C", 1, "m", 1, "e", 1, "%s", detail.c_str()), 0);
    EXPECT_EQ(Area().size(), size_t(ERR_INFO_MAX_LEN));
    EXPECT_EQ(ErrGetFld(ERR_FLD_DETAIL), detail);

    TraceCapture trace(1);
    std::string longer = detail + "z";
    // One byte more makes ErrSet return -1. The area stays full at 500 bytes, the detail keeps the
    // bytes that fit, and the failing call still counts, making 3.
    EXPECT_EQ(ErrSet("C", 1, "m", 1, "e", 1, "%s", longer.c_str()), -1);
    EXPECT_EQ(Area().size(), size_t(ERR_INFO_MAX_LEN));
    EXPECT_EQ(ErrGetFld(ERR_FLD_DETAIL), detail);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "3");
    // A record that was cut still reads back whole, with result 0.
    EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    std::string t = trace.Text();
    EXPECT_NE(t.find("ErrISetSys: error info too large"), std::string::npos) << t;
    // The full text still reaches the trace.
    EXPECT_NE(t.find(longer), std::string::npos);
  });
}

TEST(ErrSetTest, OversizedRecordsCutLongestTextsFirst) {
  struct Case {
    size_t error, detail, location, module, component;
  } cases[] = {
      {10, 2000, 0, 5, 5}, {300, 300, 0, 5, 5}, {1999, 1, 0, 5, 5}, {400, 400, 499, 300, 300},
  };
  for (const auto &c : cases) {
    OnFreshThread([&] {
      std::string error(c.error, 'E'), detail(c.detail, 'D'), module(c.module, 'M'),
          component(c.component, 'C'), location(c.location, 'L');
      // The location goes through "%s", so its text is never read as a format.
      if (!location.empty()) ErrSetMyLocation("%s", location.c_str());
      // The separator may fall behind the 2000-byte formatting buffer.
      EXPECT_EQ(ErrSet(component.c_str(), 4, module.c_str(), 5, "(A1234)%s", 6, "%s",
                       error.c_str(), detail.c_str()),
                -1);
      SCOPED_TRACE(testing::Message() << c.error << "/" << c.detail << "/" << c.location);
      // Every case overflows, and the record is cut to exactly ERR_INFO_MAX_LEN bytes, not
      // dropped.
      EXPECT_EQ(Area().size(), size_t(ERR_INFO_MAX_LEN));
      EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                0);
      auto f = Fields();
      EXPECT_EQ(f[ERR_FLD_COUNTER], "1");
      EXPECT_EQ(f[ERR_FLD_RC], "6");
      EXPECT_EQ(f[ERR_FLD_DESCR_MSGNO], "A1234");
      // Every kept text is the start of the original one.
      EXPECT_EQ(error.compare(0, f[ERR_FLD_ERROR].size(), f[ERR_FLD_ERROR]), 0);
      EXPECT_EQ(detail.rfind(f[ERR_FLD_DETAIL], 0), 0u);
      EXPECT_EQ(location.rfind(f[ERR_FLD_LOCATION], 0), 0u);
      if (c.location == 0) {
        // Names stay whole while the texts can give way; the shorter of
        // ERROR and DETAIL keeps all it had when the other is long enough.
        EXPECT_EQ(f[ERR_FLD_MODULE], module);
        EXPECT_EQ(f[ERR_FLD_COMPONENT], component);
        size_t e = f[ERR_FLD_ERROR].size(), d = f[ERR_FLD_DETAIL].size();
        if (c.error < 100) {
          EXPECT_EQ(e, c.error);
        }
        // (unless the formatting buffer had no room left for it)
        if (c.detail < 100 && c.error + c.detail < 1990) {
          EXPECT_EQ(d, c.detail);
        }
        // When ERROR and DETAIL start equally long, both are cut to within one byte of each other.
        if (c.error == c.detail) {
          EXPECT_LE(e > d ? e - d : d - e, 1u);
        }
      }
    });
  }
}

TEST(ErrSetTest, FormatsAreCopiedBeforeTheAreaChanges) {
  OnFreshThread([] {
    ErrSet("C", 1, "m", 1, "first %s", 1, "", "x");
    // The old ERROR field serves as the next format.
    std::string old = ErrGetFld(ERR_FLD_ERROR);
    // ErrGetFld points into the area that this call rewrites: "first x" becomes the new error
    // format and "C" the new detail format.
    ASSERT_EQ(ErrSet("C", 1, "m", 1, ErrGetFld(ERR_FLD_ERROR), 1, ErrGetFld(ERR_FLD_COMPONENT)),
              0);
    // The error text is unchanged, which holds only because the formats were copied before the
    // area was rewritten.
    EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_ERROR)), old);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "C");
  });
}

// Field access.
TEST(ErrGetTest, FieldNumbersAndTheirLimits) {
  OnFreshThread([] {
    // Before any record, every field reads as "".
    EXPECT_STREQ(ErrGetFld(2), "");
    ASSERT_EQ(ErrSet("C", 1, "m", 1, "(AB123)x %s", 1, "", "v"), 0);
    EXPECT_STREQ(ErrGetFld(0), "*ERR*");
    EXPECT_STREQ(ErrGetFld(1), "1");
    // Field 16 holds the message number cut from "(AB123)".
    EXPECT_STREQ(ErrGetFld(16), "AB123");
    EXPECT_STREQ(ErrGetFld(20), "*ERR*");
    // Numbers outside 0 to 20 give "" instead of failing.
    EXPECT_STREQ(ErrGetFld(21), "");
    EXPECT_STREQ(ErrGetFld(-1), "");
    // ErrGetFldL gives "" for fields 1 and 16, which ErrGetFld shows, but gives the text for
    // fields 2 and 4.
    EXPECT_STREQ(ErrGetFldL(16, 'E'), "");
    EXPECT_STREQ(ErrGetFldL(2, 'E'), "x v");
    EXPECT_STREQ(ErrGetFldL(15, 'E'), "");
    EXPECT_STREQ(ErrGetFldL(4, 'E'), "C");
    EXPECT_STREQ(ErrGetFldL(1, 'E'), "");
  });
}

TEST(ErrGetTest, EmptyAndDamagedAreasAreReported) {
  OnFreshThread([] {
    const char *component = "untouched";
    // Only the component is asked for. It starts as "untouched", so a failing call is seen to
    // write "".
    auto get = [&] {
      return ErrGetL('E', &component, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    // -2 means the thread has no record.
    EXPECT_EQ(get(), -2);
    EXPECT_STREQ(component, "");

    char *area = nullptr;
    unsigned int len = 99;
    // With no record, ErrGetAttr still gives a buffer, but length 0.
    EXPECT_EQ(ErrGetAttr(&area, &len), -2);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(len, 0u);

    TraceCapture trace(1);
    // A length above ERR_INFO_MAX_LEN is refused with -4 and a trace line.
    EXPECT_EQ(ErrSetLength(501), -4);
    EXPECT_NE(trace.Text().find("ErrSetLength: bad parameter len (501)"), std::string::npos);

    ErrSet("C", 1, "m", 1, "e", 1, "d");
    std::string good = Area();
    // Case 1 replaces the first byte of the opening eyecatcher. Case 2 turns the closing "*ERR*"
    // into "*ERRx". Case 3 is a well-formed start with only four fields.
    struct Case {
      std::string bytes;
      int rc;
      const char *line;
    } cases[] = {
        {"x" + good.substr(1), -6, "ErrIGet: eyecatcher destroyed"},
        {good.substr(0, good.size() - 2) + "x" + '\0', -6, "ErrIGet: eyecatcher destroyed"},
        {errtest::Join({"*ERR*", "1", "e", "*ERR*"}), -7,
         "ErrIGet: error info incomplete (4 fields only)"},
    };
    for (const auto &c : cases) {
      ErrGetAttr(&area, &len);
      // The bytes are written straight into the thread's area, and the length is then set to
      // match, with no ErrSet involved.
      memcpy(area, c.bytes.data(), c.bytes.size());
      ASSERT_EQ(ErrSetLength(unsigned(c.bytes.size())), 0);
      component = "untouched";
      EXPECT_EQ(get(), c.rc);
      EXPECT_STREQ(component, "");
      EXPECT_NE(trace.Text().find(c.line), std::string::npos) << c.line;
      // Left as it is, so the next reader sees the same.
      EXPECT_EQ(Area(), c.bytes);
      // A damaged record prints only an empty TIME line.
      EXPECT_STREQ(ErrPr(), "\nTIME        \n");
    }
    EXPECT_STREQ(ErrGetFld(2), "");
    ErrClear();
    // ErrClear brings the thread back to "no record".
    EXPECT_EQ(get(), -2);
  });
}

// Text layout of a field, line by line.
TEST(ErrPrTest, FieldLayoutWrapsAndContinuesLines) {
  // Each line holds at most 62 characters after its prefix and 12-column label. x63 wraps after 62
  // characters, and x130 gives lines of 62, 62 and 6.
  const std::string a50(50, 'a'), x62(62, 'x'), x63(63, 'x'), x130(130, 'x');
  const std::string pad = "            ";
  struct Case {
    const char *prefix;
    std::string text, expected;
  } cases[] = {
      {"\n", a50 + " " + std::string(19, 'b'),
       "\nERROR       " + a50 + "\n" + pad + std::string(19, 'b') + "\n"},
      {"\n", x62, "\nERROR       " + x62 + "\n"},
      {"\n", x63, "\nERROR       " + x62 + "\n" + pad + "x\n"},
      {"\n", x130, "\nERROR       " + x62 + "\n" + pad + x62 + "\n" + pad + "xxxxxx\n"},
      // A blank only at the very start is no place to wrap.
      {"\n", " " + std::string(69, 'x'),
       "\nERROR        " + std::string(61, 'x') + "\n" + pad + std::string(8, 'x') + "\n"},
      // A blank at position 62 is the last place to wrap.
      {"\n", x62 + " " + "yyyyyyy", "\nERROR       " + x62 + "\n" + pad + "yyyyyyy\n"},
      {"\n", "a\nb", "\nERROR       a\n" + pad + "b\n"},
      {"\n", "a\n\nb", "\nERROR       a\n" + pad + "\n" + pad + "b\n"},
      {"\n", "a\n", "\nERROR       a\n"},
      {"*  ", a50 + " " + std::string(19, 'b'),
       "*  ERROR       " + a50 + "\n*  " + pad + std::string(19, 'b') + "\n"},
  };
  for (const auto &c : cases) {
    char buf[ERR_INFO_MAX_LEN];
    size_t len = 0;
    buf[0] = '\0';
    // The buffer starts empty, and len must end up equal to the length of the text written.
    ErrITrace(c.prefix, "ERROR", c.text.c_str(), buf, sizeof buf, &len);
    EXPECT_EQ(std::string(buf), c.expected) << c.text;
    EXPECT_EQ(len, strlen(buf));
  }
}

TEST(ErrPrTest, TextStaysInsideItsBuffer) {
  OnFreshThread([] {
    // Many short lines: every one costs a label's width in print.
    std::string lines;
    // 100 lines of "z\n" make 200 bytes, but each line costs a 12-column indent in print.
    // Location, error and detail together far exceed the print buffer, and the record itself
    // overflows too, hence -1.
    for (int i = 0; i < 100; ++i) lines += "z\n";
    ErrSetMyLocation("%s", lines.c_str());
    ASSERT_EQ(ErrSet("C", 1, "m", 1, "%s", 1, "%s", lines.c_str(), lines.c_str()), -1);
    std::string pr = ErrPr();
    // The print is cut to fill its buffer exactly, one byte kept for the terminator.
    EXPECT_EQ(pr.size(), size_t(ERR_PR_BUF_LEN - 1));
    EXPECT_EQ(pr.rfind("\nLOCATION    z\n            z\n", 0), 0u);
  });
}

TEST(ErrTraceTest, WritesTheBlockIntoTheTrace) {
  OnFreshThread([] {
    {
      // At trace level 0, ErrTrace on tf returns 0 even with no record, while another file gives
      // -2.
      TraceCapture trace(0);
      EXPECT_EQ(ErrTrace(tf), 0);
      FILE *other = tmpfile();
      EXPECT_EQ(ErrTrace(other), -2);
      fclose(other);
    }
    TraceCapture trace(2);
    // At level 2 with no record, the call gives -2 and writes a trace line saying so.
    EXPECT_EQ(ErrTrace(tf), -2);
    EXPECT_NE(trace.Text().find("ErrTrace: no error info available"), std::string::npos);
    ASSERT_EQ(RecordNiExample(), 0);
    ASSERT_EQ(ErrTrace(tf), 0);
    std::string t = trace.Text();
    // The block is framed by a line of asterisks, and each field line starts with "*  ".
    for (const char *piece :
         {"*****************************************************************************",
          "*  ERROR       invalid parameter\n", "*  TIME        ", "*  RELEASE     749\n",
          "*  COMPONENT   NI (network interface)\n", "*  VERSION     40\n", "*  RC          -10\n",
          "*  MODULE      nixxi.cpp\n", "*  LINE        120\n",
          "*  DETAIL      NiPeek: invalid hdl 7\n", "*  SYSTEM CALL \n", "*  COUNTER     1\n"})
      EXPECT_NE(t.find(piece), std::string::npos) << piece << "\n" << t;
    // LOCATION and ERRNO TEXT are left out of the block when empty, while SYSTEM CALL is printed
    // even when empty.
    EXPECT_EQ(t.find("LOCATION"), std::string::npos);
    EXPECT_EQ(t.find("ERRNO TEXT"), std::string::npos);
  });
}

// Small helpers.
TEST(ErrHelpersTest, FormatFilterKeepsConversionsOnly) {
  struct Case {
    const char *fmt, *filter;
  } cases[] = {
      {"%s: invalid hdl %d", "%s;;;;%d"},
      {"100%% of %5.2f", "%5.2f"},
      {"no conversions", ""},
      {"%c and %d", "%c an;;;;%d"},
      {"%-*lld|%#x", "%-*lld;;;;%#x"},
      {"tail %5", "%5"},
      {"%%%i", "%i"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char buf[64];
    EXPECT_EQ(ErrFmtFilter(c.fmt, buf, sizeof buf), strlen(c.filter)) << c.fmt;
    EXPECT_STREQ(buf, c.filter) << c.fmt;
  }
  // Only whole conversions fit.
  char small[12];
  // "%s;;;;%s" is 8 bytes; adding ";;;;%s" would make 14, which with the terminator does not fit
  // in 12, so the third conversion is left out whole.
  EXPECT_EQ(ErrFmtFilter("%s %s %s", small, sizeof small), 8u);
  EXPECT_STREQ(small, "%s;;;;%s");
}

TEST(ErrHelpersTest, SafeFormatStringDoublesPercent) {
  struct Case {
    const char *src;
    unsigned size;
    const char *expected;
  } cases[] = {
      {"abc%", 5, "abc"}, {"abc%", 6, "abc%%"}, {"%d%%", 20, "%%d%%%%"},
      {"plain", 3, "pl"}, {"", 1, ""},          {"%", 2, ""},
  };
  for (const auto &c : cases) {
    char dst[32];
    // The '#' fill shows that the terminator is written.
    memset(dst, '#', sizeof dst);
    EXPECT_EQ(ErrSafeAsFmtString(c.src, dst, c.size), dst);
    EXPECT_STREQ(dst, c.expected) << c.src << " " << c.size;
    // The same in place.
    char inplace[32];
    strcpy(inplace, c.src);
    // Source and destination may be the same buffer.
    ErrSafeAsFmtString(inplace, inplace, c.size);
    EXPECT_STREQ(inplace, c.expected);
  }
  char one[1];
  EXPECT_EQ(ErrSafeAsFmtString("x", one, 0), nullptr);
}

TEST(ErrHelpersTest, ErrnoTexts) {
  char buf[ERR_ERRNO_TEXT_LEN];
  EXPECT_STREQ(ErrPrErrno2(ENOENT, buf, sizeof buf), strerror(ENOENT));
  // errno 0 and 10000 give "", while 9999 gives a text naming it illegal.
  EXPECT_STREQ(ErrPrErrno2(0, buf, sizeof buf), "");
  EXPECT_STREQ(ErrPrErrno2(10000, buf, sizeof buf), "");
  EXPECT_STREQ(ErrPrErrno2(9999, buf, sizeof buf), "(9999) - illegal errno");
  char four[4];
  EXPECT_STREQ(ErrPrErrno2(EIO, four, sizeof four), "(5)");
  EXPECT_EQ(ErrPrErrno2(EIO, four, 0), nullptr);
  EXPECT_STREQ(ErrPrErrno(EACCES), strerror(EACCES));
  EXPECT_STREQ(ErrPrErrno(0), "");
  EXPECT_STREQ(ErrPrErrno(10000), "");
  EXPECT_EQ(ErrVersion(), 2);
  // The release is cut to the buffer, terminator included, so three bytes hold "74".
  char rel[3] = {'x', 'x', 'x'};
  ErrKuvDllRelease(rel, sizeof rel);
  EXPECT_STREQ(rel, "74");
  char rel4[8];
  ErrKuvDllRelease(rel4, sizeof rel4);
  EXPECT_STREQ(rel4, "749");
}

// Life of the thread record and the key.
TEST(ErrLifeTest, RecordsEndWithTheirThreadAndTheKeyCanBeRenewed) {
  // Records made on short-lived threads, location included, end with their thread.
  for (int i = 0; i < 3; ++i)
    OnFreshThread([] {
      ErrSetMyLocation("here");
      ErrSet("C", 1, "m", 1, "e", 1, "d");
    });
  OnFreshThread([] {
    ErrSet("C", 1, "m", 1, "e", 1, "d");
    // ErrFree drops the thread's record together with its counter, so the next record counts from
    // 1 again, unlike after ErrClear.
    ErrFree(nullptr);
    EXPECT_EQ(ErrIsAInfo(), 0);
    ErrSet("C", 1, "m", 1, "e", 1, "d");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "1");
    ErrFree(nullptr);
  });
  // After ErrProExit a new thread can still record, and its counter starts at 1.
  EXPECT_EQ(ErrProExit(), 0);
  OnFreshThread([] {
    EXPECT_EQ(ErrSet("C", 1, "m", 1, "e", 1, "d"), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "1");
  });
}

TEST(ErrExportsTest, CallsLeaveTheSharedLibraryHelpersDoNot) {
  kuvtest::ExpectExports({"ErrSet", "ErrSetSys", "ErrGet", "ErrGetAll", "ErrGetFld", "ErrPr", "ErrTrace", "ErrClear",
        "ErrSafeAsFmtString", "ErrCpIntToNet", "ErrCpNetToInt", "ErrCpTo", "ErrReplace"},
                         {"ErrISetSys", "ErrIGet", "ErrIGetThrGlob", "ErrFmtFilter", "ErrITrace",
                           "ErrPrBadInfo"});
  kuvtest::SharedLibrary lib;
  // ErrVersion is looked up by name in the loaded library and gives 2 there, as it does when
  // linked.
  auto version = reinterpret_cast<int (*)()>(lib.Symbol("ErrVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 2);
}

} // namespace
