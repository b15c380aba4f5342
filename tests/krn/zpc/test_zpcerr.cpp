// Zpc codes and their texts, error records, the thread's error information
// under the Zpc component, and the adapter's trace formats.
#include <gtest/gtest.h>

#include <string>

#include "tests/krn/zpc/zpctest.h"
#include "tests/support/exports.h"

namespace {

using zpctest::Session;
using zpctest::ZpcTest;

// Each code is looked up through both ZpcErrorName and ZpcErrorDescription. The gaps -10 and -45,
// -50 past the last code and a positive 7 give a generated "Unknown errorcode N" with an empty
// description. 1 gives "Unknown error", and 0 gives KUV_O_K, the name the API trace below prints
// for a successful call.
TEST(ZpcCodes, NamesAndDescriptions) {
  struct Case {
    int code;
    const char *name;
    const char *description;
  };
  const Case cases[] = {
      {-1, "ZPCERR_INIT", "Resource problem or gssapi library invalid/missing"},
      {-12, "ZPCERR_INVALID_FRAME", "A received frame is invalid/truncated or is no ZPC-frame"},
      {-41, "ZPCERR_AUTH_MISMATCH", "Authenticated user differs from expected peer (ACLentry)"},
      {-49, "ZPCERR_INCOMPAT_MECH", "The peer's ZPC library is non-interoperable with ours"},
      {-10, "Unknown errorcode -10", ""},
      {-45, "Unknown errorcode -45", ""},
      {-50, "Unknown errorcode -50", ""},
      {7, "Unknown errorcode 7", ""},
      {1, "Unknown error", ""},
      {0, "KUV_O_K", ""},
  };
  for (const Case &c : cases) {
    // SCOPED_TRACE tags any failure with the code, so a bad row in the table can be found.
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(ZpcErrorName(c.code), c.name);
    EXPECT_STREQ(ZpcErrorDescription(c.code), c.description);
  }
  // Every code from -1 to -49 but the two gaps has its own name and a description.
  for (int code = -1; code >= -49; --code) {
    SCOPED_TRACE(code);
    std::string name = ZpcErrorName(code);
    // rfind(prefix, 0) == 0 is a prefix test: only the two gaps may fall back to the generated
    // name.
    if (code == -10 || code == -45) {
      EXPECT_EQ(name.rfind("Unknown errorcode", 0), 0u);
      continue;
    }
    EXPECT_EQ(name.rfind("ZPCERR_", 0), 0u);
    EXPECT_STRNE(ZpcErrorDescription(code), "");
  }
}

// The _r variants copy into the caller's buffer, keep at most size-1 characters and terminate it,
// returning the buffer. With 8 bytes, "ZPCERR_AUTH_MISMATCH" becomes the seven characters
// "ZPCERR_"; with 4 bytes, the description of -3 keeps "Res". A null buffer or a size of 0 gives
// nullptr.
TEST(ZpcCodes, CopiesAreCutAndTerminated) {
  char buf[8];
  // Filling with 'x' first makes a missing terminator show up as trailing x's in the string
  // compare.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ZpcErrorNameU_r(-41, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "ZPCERR_");
  EXPECT_EQ(ZpcErrorDescriptionU_r(-3, buf, 4), buf);
  EXPECT_STREQ(buf, "Res");
  char big[128];
  // The generated unknown name holds the code itself and fits easily in 128 bytes.
  EXPECT_STREQ(ZpcErrorNameU_r(-10, big, sizeof big), "Unknown errorcode -10");
  EXPECT_EQ(ZpcErrorNameU_r(-1, nullptr, 10), nullptr);
  EXPECT_EQ(ZpcErrorDescriptionU_r(-1, big, 0), nullptr);
}

// ZpcErrSet fills the thread's error information from the code alone: component, version, rc, the
// code's name as error and its description as detail.
TEST_F(ZpcTest, ErrSetNamesTheCodeOnce) {
  ZpcErrSet(-25);
  EXPECT_EQ(Field(ERR_FLD_COMPONENT), "ZPC (Ferrowane)");
  EXPECT_EQ(Field(ERR_FLD_VERSION), "6");
  EXPECT_EQ(Field(ERR_FLD_RC), "-25");
  EXPECT_EQ(Field(ERR_FLD_ERROR), "ZPCERR_BAD_ZPC_HDL");
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "(bug) Bad/invalid session handle passed to ZPC-call");
  // The counter moves only when a record is written, so it tells whether a repeated code was
  // written again.
  std::string counter = Field(ERR_FLD_COUNTER);
  ZpcErrSet(-25);
  EXPECT_EQ(Field(ERR_FLD_COUNTER), counter) << "the second call recorded again";
  // A different code is not yet named, so it is recorded and the counter changes.
  ZpcErrSet(-12);
  EXPECT_EQ(Field(ERR_FLD_RC), "-12");
  EXPECT_NE(Field(ERR_FLD_COUNTER), counter);
  // Another component's record with the same code is replaced.
  ErrSet("DL (Dynamic Loader)", 1, "dlux", 1, "x", -12, "y");
  ZpcErrSet(-12);
  EXPECT_EQ(Field(ERR_FLD_COMPONENT), "ZPC (Ferrowane)");
}

// Both failures fall in one call, because err_count is not reset between them. Only the first
// fills s.d.err and the major/minor pair, while err_count counts both.
TEST_F(ZpcTest, FirstFailureOfACallIsKept) {
  Session s;
  const char secret[] = "plaintext";
  // ZPC_EF_ERRINFO also writes the failure into the thread's error information, besides the
  // session record.
  ZpcPErrFunc(s.h(), nullptr, ZPCERR_GSSAPI, "ZpcProcessOutput", "gss_wrap", GSS_S_FAILURE, 5, "wrap failed",
              "input data", secret, sizeof secret - 1, "zpcxxthk", 10, ZPC_EF_TRACE | ZPC_EF_ERRINFO);
  ZpcPErrFunc(s.h(), nullptr, ZPCERR_PLAUSI, "ZpcProcessOutput", "gss_release_buffer", GSS_S_FAILURE, 0,
              "cleanup failed", nullptr, nullptr, 0, "zpcxxthk", 20, ZPC_EF_TRACE | ZPC_EF_TEXT | ZPC_EF_ERRINFO);
  ASSERT_NE(s.d.err, nullptr);
  EXPECT_EQ(s.d.err->code, ZPCERR_GSSAPI);
  EXPECT_STREQ(s.d.err->gss_func, "gss_wrap");
  EXPECT_STREQ(s.d.err->message, "wrap failed");
  EXPECT_EQ(s.d.err->line, 10u);
  EXPECT_EQ(s.d.major, GSS_S_FAILURE);
  EXPECT_EQ(s.d.minor, 5u);
  EXPECT_EQ(s.d.err_count, 2);
  // Without an adapter no status text can be had: the code stands in.
  EXPECT_STREQ(s.d.err->major_text, "GSS-API(maj): Unknown Code 0x000d0000");
  EXPECT_STREQ(s.d.err->minor_text, "GSS-API(min): Unknown Code 0x00000005");
  // The thread's error information also names the first failure.
  EXPECT_EQ(Field(ERR_FLD_RC), "-4");
  EXPECT_EQ(Field(ERR_FLD_LINE), "10");
  EXPECT_EQ(Field(ERR_FLD_SYSCALL), "gss_wrap");
  EXPECT_EQ(Field(ERR_FLD_ERROR).find("GSS-API(maj): Unknown Code 0x000d0000\nGSS-API(min):"), 0u);

  // The next call starts afresh.
  s.d.err_count = 0;
  ZpcPErrFunc(s.h(), nullptr, ZPCERR_CONTEXT_EXPIRED, "ZpcProcessInput", nullptr, 0, 0, "expired", nullptr, nullptr,
              0, "zpcxxthk", 30, ZPC_EF_ERRINFO);
  EXPECT_EQ(s.d.err->code, ZPCERR_CONTEXT_EXPIRED);
  // With a major status of 0 there is no status text, so the error field is just the code's name
  // and the message.
  EXPECT_STREQ(s.d.err->major_text, "");
  EXPECT_EQ(Field(ERR_FLD_ERROR), "ZPCERR_CONTEXT_EXPIRED\nexpired");
}

// Protected data, tokens and exported contexts show as their length only,
// at every trace level; names given as text are shown.
TEST_F(ZpcTest, ByteParametersShowOnlyTheirLength) {
  Level(3);
  Session s;
  const unsigned char secret[] = {0xDE, 0xAD, 0xBE, 0xEF, 's', 'e', 'c', 'r', 'e', 't'};
  // Without ZPC_EF_TEXT the parameter counts as bytes: only "input data: 10 bytes" is traced, and
  // param_is_text stays 0.
  ZpcPErrFunc(s.h(), nullptr, ZPCERR_GSSAPI, "ZpcProcessOutput", "gss_get_mic", GSS_S_FAILURE, 0, "MIC failed",
              "input data", secret, sizeof secret, "zpcxxthk", 10, ZPC_EF_TRACE | ZPC_EF_ERRINFO);
  std::string trace = Trace();
  EXPECT_NE(trace.find("input data: 10 bytes"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("deadbeef"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
  EXPECT_EQ(Field(ERR_FLD_ERROR).find("secret"), std::string::npos);
  EXPECT_EQ(s.d.err->param_is_text, 0);

  s.d.err_count = 0;
  // With ZPC_EF_TEXT a length of 0 is passed, and the value is stored as name="value". It is
  // traced on its own indented line and becomes the third line of the error field.
  ZpcPErrFunc(s.h(), nullptr, ZPCERR_AUTH_MISMATCH, "ZpcProcessInput", nullptr, 0, 0, "unexpected peer",
              "peer", "p:CN=alice", 0, "zpcxxthk", 11, ZPC_EF_TRACE | ZPC_EF_TEXT | ZPC_EF_ERRINFO);
  EXPECT_STREQ(static_cast<const char *>(s.d.err->param), "peer=\"p:CN=alice\"");
  EXPECT_NE(Trace().find("    peer=\"p:CN=alice\"\n"), std::string::npos);
  EXPECT_EQ(Field(ERR_FLD_ERROR), "ZPCERR_AUTH_MISMATCH\nunexpected peer\npeer=\"p:CN=alice\"");
}

// ZpcErrorInformation checks in this order: initialised (INIT_FIRST), available (NO_SEC), an info
// pointer (FUNC_ARGS), then whether a record exists for the asked code (NOT_AVAIL).
TEST_F(ZpcTest, ErrorInformationAnswersOnlyForTheRecordedCode) {
  Session s;
  ZPC_ERROR_INFO info;
  // The layout of ZPC_ERROR_INFO is pinned at 80 bytes.
  static_assert(sizeof info == 80);
  EXPECT_EQ(ZpcErrorInformation(s.h(), -13, &info), ZPCERR_INIT_FIRST);
  // The global flags are set directly so that each guard can be passed one at a time.
  zpc_initialised = 1;
  EXPECT_EQ(ZpcErrorInformation(s.h(), -13, &info), ZPCERR_NO_SEC);
  zpc_available = 1;
  EXPECT_EQ(ZpcErrorInformation(s.h(), -13, nullptr), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcErrorInformation(s.h(), -13, &info), ZPCERR_NOT_AVAIL) << "no record yet";

  // ZPCERR_CONTEXT_EXPIRED is -13, which is the code the queries below must name to get an answer.
  ZpcPErrFunc(s.h(), nullptr, ZPCERR_CONTEXT_EXPIRED, "ZpcProcessOutput", "gss_context_time",
              GSS_S_CONTEXT_EXPIRED, 0, "context expired", "peer", "s:svc@host", 0, "zpcxxthk", 42,
              ZPC_EF_TEXT | ZPC_EF_ERRINFO);
  s.d.err_count = 0;
  // -4 is not the recorded code, and info is zeroed before the match, so name is null even on
  // failure.
  EXPECT_EQ(ZpcErrorInformation(s.h(), -4, &info), ZPCERR_NOT_AVAIL);
  EXPECT_EQ(info.name, nullptr) << "the record is cleared first";
  ASSERT_EQ(ZpcErrorInformation(s.h(), -13, &info), 0);
  EXPECT_STREQ(info.name, "ZPCERR_CONTEXT_EXPIRED");
  EXPECT_STREQ(info.description, "The security context of the current session has expired");
  EXPECT_STREQ(info.caller, "ZpcProcessOutput");
  EXPECT_STREQ(info.module, "zpcxxthk");
  EXPECT_STREQ(info.gss_func, "gss_context_time");
  EXPECT_STREQ(info.message, "context expired");
  // The major text falls back to hex because this failure was recorded without an adapter.
  EXPECT_STREQ(info.major_text, "GSS-API(maj): Unknown Code 0x000c0000");
  EXPECT_STREQ(info.param, "peer=\"s:svc@host\"");
  EXPECT_EQ(info.line, 42u);
  EXPECT_EQ(info.code, -13);

  // A query that fails leaves the session's record alone.
  ZPC_HDL_DESC bad = {};
  // A zeroed handle and a null handle both fail before touching the session. The following query
  // shows the record is still there.
  EXPECT_EQ(ZpcErrorInformation(&bad, -13, &info), ZPCERR_BAD_ZPC_HDL);
  EXPECT_EQ(ZpcErrorInformation(nullptr, -13, &info), ZPCERR_BAD_ZPC_HDL) << "no adapter, no default record";
  EXPECT_EQ(ZpcErrorInformation(s.h(), -13, &info), 0);

  char text[64];
  // Selector 0 copies the major text and 1 the minor. It returns false for an empty text, a null
  // buffer or a bad handle. It cuts to size-1 characters, so 10 bytes gives the nine characters
  // "GSS-API(m".
  EXPECT_TRUE(ZpcGetErrorText(s.h(), 0, text, sizeof text));
  EXPECT_STREQ(text, "GSS-API(maj): Unknown Code 0x000c0000");
  EXPECT_FALSE(ZpcGetErrorText(s.h(), 1, text, sizeof text)) << "no minor status";
  EXPECT_TRUE(ZpcGetErrorText(s.h(), 0, text, 10));
  EXPECT_STREQ(text, "GSS-API(m");
  EXPECT_FALSE(ZpcGetErrorText(s.h(), 0, nullptr, 10));
  EXPECT_FALSE(ZpcGetErrorText(&bad, 0, text, sizeof text));
  // None of the queries above changed the recorded code.
  EXPECT_EQ(s.d.err->code, -13);
}

// A failure's major status is shown by the text of its most telling part,
// as MIT's gss_display_status words it.
TEST_F(ZpcTest, StatusTextsComeFromTheLibrary) {
  // The adapter loaded into slot 0 is then read back from zpc_ads[0].
  ASSERT_EQ(ZpcPDLInit(0, zpctest::kMit, 0), 0);
  ZPC_ADAPTER *ad = zpc_ads[0];
  // The helper asks the loaded library's gss_display_status directly through the adapter's
  // function table, giving the exact text expected.
  auto mit_text = [ad](OM_uint32 value, int type) {
    OM_uint32 minor = 0, ctx = 0;
    gss_buffer_desc b = {0, nullptr};
    EXPECT_EQ(ZPC_GSS(ad, ZPC_F_DISPLAY_STATUS, gss_display_status_f)(&minor, value, type, ad->mech, &ctx, &b), 0u);
    std::string text(static_cast<char *>(b.value), b.length);
    ZPC_GSS(ad, ZPC_F_RELEASE_BUFFER, gss_release_buffer_f)(&minor, &b);
    return text;
  };
  struct Case {
    OM_uint32 major;
    OM_uint32 shown;
  };
  // The cases show the part chosen: a routine error other than GSS_S_FAILURE first, then a calling
  // error, then supplementary bits, and GSS_S_FAILURE only when nothing else is set.
  const Case cases[] = {
      {GSS_S_FAILURE | GSS_S_CALL_INACCESSIBLE_READ, GSS_S_CALL_INACCESSIBLE_READ},
      {GSS_S_FAILURE | GSS_S_CALL_INACCESSIBLE_READ | 0x2, GSS_S_CALL_INACCESSIBLE_READ},
      {GSS_S_FAILURE | 0x2, 0x2},
      {GSS_S_FAILURE, GSS_S_FAILURE},
      {GSS_S_NO_CRED | GSS_S_CALL_INACCESSIBLE_READ, GSS_S_NO_CRED},
      {GSS_S_CONTEXT_EXPIRED | 0x4, GSS_S_CONTEXT_EXPIRED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.major);
    // A fresh session per case, so each first failure fills the record.
    Session s;
    ZpcPErrFunc(s.h(), ad, ZPCERR_GSSAPI, "caller", "gss_wrap", c.major, 0, "", nullptr, nullptr, 0, "zpcxx", 1,
                ZPC_EF_TRACE);
    std::string expected = "GSS-API(maj): " + mit_text(c.shown, GSS_C_GSS_CODE);
    EXPECT_EQ(s.d.err->major_text, expected);
    // no_status_text stays 0 when the library supplied a text, and the adapter's ident is copied
    // into the record.
    EXPECT_EQ(s.d.err->no_status_text, 0);
    EXPECT_STREQ(s.d.err->adapter_ident, "Internal ZPC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2");
  }
  // The two texts must differ, or the first case could not tell which part was chosen.
  EXPECT_NE(mit_text(GSS_S_CALL_INACCESSIBLE_READ, GSS_C_GSS_CODE), mit_text(GSS_S_FAILURE, GSS_C_GSS_CODE));

  // A value the library has no text for.
  Level(1);
  Session s;
  ZpcPErrFunc(s.h(), ad, ZPCERR_GSSAPI, "caller", "gss_wrap", 0x00FF0000u, 0, "", nullptr, nullptr, 0, "zpcxx", 1,
              ZPC_EF_TRACE);
  // Whether the library words this value is not fixed. Only when it gives no text are the hex
  // fallback and the level-1 trace of the failed gss_display_status call checked.
  if (s.d.err->no_status_text) {
    EXPECT_STREQ(s.d.err->major_text, "GSS-API(maj): Unknown Code 0x00ff0000");
    EXPECT_NE(Trace().find("gss_display_status(krb5,maj_stat=0x00ff0000) failed!"), std::string::npos) << Trace();
  }
}

TEST(ZpcNames, LifetimesLevelsRolesStatesFrames) {
  // Lifetimes are split into hours, minutes and seconds, with at least two digits each: 3725 = 1h
  // 2m 5s gives "01h 02m 05s", and 360000 gives 100 hours. All ones means indefinite and 0 means
  // expired.
  const std::pair<OM_uint32, const char *> lifetimes[] = {
      {3725, "01h 02m 05s"}, {0xFFFFFFFFu, "Indefinite"}, {0, "Expired"}, {59, "00h 00m 59s"}, {360000, "100h 00m 00s"}};
  for (const auto &[seconds, text] : lifetimes) EXPECT_STREQ(ZpcPCredLifetime(seconds), text) << seconds;

  const std::pair<unsigned, const char *> levels[] = {{0, "None"},        {1, "Open"},    {2, "Integrity"},
                                                      {3, "Privacy"},     {7, "min default"}, {8, "default"},
                                                      {9, "max default"}, {4, "????"},    {10, "????"}};
  for (const auto &[level, text] : levels) EXPECT_STREQ(ZpcIQOPName(level), text) << level;

  EXPECT_STREQ(ZpcIRoleName(0), "NO_ROLE");
  EXPECT_STREQ(ZpcIRoleName(3), "HIDDEN_INITIATE");
  EXPECT_STREQ(ZpcIRoleName(4), "????");
  EXPECT_STREQ(ZpcIStateName(10), "ESTABLISHED");
  EXPECT_STREQ(ZpcIStateName(14), "ERROR");
  EXPECT_STREQ(ZpcIStateName(15), "????");
  EXPECT_STREQ(ZpcIFrameName(ZPC_FR_DATA_WRAP), "DATA_WRAP");
  EXPECT_STREQ(ZpcIFrameName(13), "ERROR");
  EXPECT_STREQ(ZpcIFrameName(14), "????");
}

TEST_F(ZpcTest, ApiTraceLines) {
  Level(2);
  // Each ZPC_AP(index, flags) term describes one of the three name/value/number triples. A NUM
  // parameter prints its number, a TEXT parameter its string in quotes, and an ADDR parameter
  // "&name = " with the pointer.
  ZpcPApiTrace(nullptr, "ZpcSetParam", 0,
               ZPC_AP(0, ZPC_AP_NUM | ZPC_AP_IN) | ZPC_AP(1, ZPC_AP_TEXT | ZPC_AP_OUT) | ZPC_AP(2, ZPC_AP_ADDR),
               "param", nullptr, 1, "value", "libgssapi_krb5.so.2", 0, "handle", reinterpret_cast<void *>(0x1234), 0);
  EXPECT_NE(Trace().find("<<- ZpcSetParam()==KUV_O_K\n"), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("     in: param = 1\n"), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("    out: value = \"libgssapi_krb5.so.2\"\n"), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("         &handle = 0x1234\n"), std::string::npos) << Trace();
  // A successful call leaves no error information behind.
  EXPECT_FALSE(ErrIsAInfo());

  // A failure: level 1, no out parameters, and the thread's error
  // information names the code, its description and the first parameter.
  ClearTrace();
  Level(1);
  // On failure the line is tagged ERROR: and OUT parameters are left out. A NUM value with a "%lu"
  // format prints 7 and also becomes slot="7" in the error field, after the name and description;
  // detail holds the API call's name.
  ZpcPApiTrace(nullptr, "ZpcGetPeerName", ZPCERR_FUNC_ARGS,
               ZPC_AP(0, ZPC_AP_NUM | ZPC_AP_IN) | ZPC_AP(1, ZPC_AP_TEXT | ZPC_AP_OUT), "slot", "%lu", 7, "name",
               "p:CN=x", 0, nullptr, nullptr, 0);
  std::string trace = Trace();
  EXPECT_NE(trace.find("<<- ERROR: ZpcGetPeerName()==ZPCERR_FUNC_ARGS\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("     in: slot = 7\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("p:CN=x"), std::string::npos) << trace;
  EXPECT_EQ(Field(ERR_FLD_RC), "-7");
  EXPECT_EQ(Field(ERR_FLD_ERROR),
            "ZPCERR_FUNC_ARGS\n(bug) Invalid arguments supplied for ZPC-API call\nslot=\"7\"");
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "ZpcGetPeerName");

  // Already named by the thread's error information: recorded once only.
  std::string counter = Field(ERR_FLD_COUNTER);
  // The code is already named, so the counter proves nothing was recorded again.
  ZpcPApiTrace(nullptr, "ZpcGetPeerName", ZPCERR_FUNC_ARGS, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr,
               nullptr, 0);
  EXPECT_EQ(Field(ERR_FLD_COUNTER), counter);

  // Byte parameters show their length only; nothing at level 1 for success.
  ClearTrace();
  Level(2);
  // An IN parameter with neither NUM nor TEXT counts as bytes, so only its length of 6 appears.
  ZpcPApiTrace(nullptr, "ZpcProcessOutput", 0, ZPC_AP(0, ZPC_AP_IN), "data", "secret", 6, nullptr, nullptr, 0,
               nullptr, nullptr, 0);
  EXPECT_NE(Trace().find(" in: data = 6 bytes\n"), std::string::npos) << Trace();
  EXPECT_EQ(Trace().find("secret"), std::string::npos);
  ClearTrace();
  Level(1);
  // Level 1 traces only failures; a success writes nothing.
  ZpcPApiTrace(nullptr, "ZpcProcessOutput", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0);
  EXPECT_EQ(Trace(), "");
}

TEST_F(ZpcTest, HexDumpAndErrorLineFormats) {
  Level(2);
  const char data[] = "ABCDEFGHIJKLMNOPQR\x01\xff";
  // The last argument caps the bytes dumped: 1024 covers all 20, giving a full dump. Rows hold 16
  // bytes at a 5-digit hex offset, four 4-byte groups, then the text in two halves of eight, with
  // unprintable bytes as '.'.
  ZpcPHexDump(2, "frame", data, 20, 1024);
  std::string trace = Trace();
  EXPECT_NE(trace.find("' (addr="), std::string::npos);
  EXPECT_NE(trace.find("  'frame' (addr="), std::string::npos) << trace;
  EXPECT_NE(trace.find(", len=20) full hexdump\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("  0x00000  41424344 45464748 494a4b4c 4d4e4f50  ABCDEFGH IJKLMNOP\n"), std::string::npos)
      << trace;
  // The short last row is padded with spaces so its text column lines up with a full row.
  EXPECT_NE(trace.find("  0x00010  515201ff" + std::string(1 + 27, ' ') + " QR..\n"), std::string::npos) << trace;

  ClearTrace();
  // A cap of 16 is below the length of 20, so only the first row is dumped and the header says
  // head-only.
  ZpcPHexDump(2, "frame", data, 20, 16);
  trace = Trace();
  EXPECT_NE(trace.find("len=20) head-only hexdump\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("0x00010"), std::string::npos) << trace;

  ClearTrace();
  ZpcPHexDump(2, "frame", data, 20, 0);
  EXPECT_NE(Trace().find("len=20) no hexdump\n"), std::string::npos);
  EXPECT_EQ(Trace().find("0x00000"), std::string::npos);

  ClearTrace();
  // Level 3 is above the set level 2, so the dump writes nothing at all.
  ZpcPHexDump(3, "frame", data, 20, 1024);
  EXPECT_EQ(Trace(), "") << "above the trace level";

  // Developer error lines end with the module and line number in brackets.
  ZpcPDevTraceErr("zpcxxdl", 7, "%s(): failed", "ZpcPDLInit");
  EXPECT_NE(Trace().find("*** ERROR => ZpcPDLInit(): failed [zpcxxdl      7]\n"), std::string::npos) << Trace();
}

// Zpc is internal to the Linux library.
TEST(ZpcExports, NoCallLeavesTheLibrary) {
  // The second list names Zpc's calls, globals and adapter entry; by this test's name, none of
  // them may leave the library.
  kuvtest::ExpectExports({}, {"ZpcErrorName", "ZpcErrorDescription", "ZpcErrorNameU_r", "ZpcErrorDescriptionU_r",
                              "ZpcErrSet", "ZpcGetErrorText", "ZpcErrorInformation", "ZpcDetectFrame",
                              "ZpcSetTraceFile", "ZpcPUnFrame", "ZpcPMakeFrame", "ZpcPErrFunc", "ZpcPDLInit",
                              "ZpcIDone", "zpc_ads", "zpc_krb5_init_adapter", "ZpcPMechPrefix", "ZpcIDummy_no_func"});
}

TEST_F(ZpcTest, TraceFileIsTheAdaptersStream) {
  FILE *own = tmpfile();
  ASSERT_NE(own, nullptr);
  // ZpcSetTraceFile replaces the stream held in ntf, so the line goes to the file, the captured
  // trace stays empty, and the file position advances.
  EXPECT_EQ(ZpcSetTraceFile(own), 0);
  EXPECT_EQ(ntf, own);
  Level(1);
  ZpcPDevTrace(1, "to the stream\n");
  EXPECT_EQ(Trace(), "");
  EXPECT_GT(ftell(own), 0);
  // The fixture's stream is put back before fclose, so no later trace writes to a closed file.
  ZpcSetTraceFile(trace_);
  fclose(own);
}

} // namespace
