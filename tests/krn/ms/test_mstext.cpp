// Message server vocabularies and string helpers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "krn/ms/msxxtext.h"
#include "tests/krn/kuv/errtest.h"

namespace {

// Each case names a function that turns a number into text, the number, and the text expected.
// Numbers without a name come back as decimal text, down to the smallest int.
TEST(MsText, NamesByNumber) {
  struct Case {
    const char *what;
    // All these functions share one signature: they take the number and a caller buffer and return
    // the text.
    char *(*fn)(int, char *);
    int n;
    const char *text;
  } cases[] = {
      {"error", MsIErrorText, -45, "-45"},
      {"error", MsIErrorText, -104, "MSERECONNECTION"},
      {"error", MsIErrorText, -100, "MSENILAYER"},
      {"error", MsIErrorText, -44, "MSERESETSUBSYSTEM"},
      {"error", MsIErrorText, -1, "MSEINTERN"},
      {"error", MsIErrorText, 0, "MSOP_OK"},
      {"error", MsIErrorText, 8, "8"},
      {"error", MsIErrorText, 33, "MSOP_RESTART"},
      {"error", MsIErrorText, 34, "34"},
      {"error", MsIErrorText, -2147483647 - 1, "-2147483648"},
      {"opcode", MsIOpcodeText, 0x105, "MS_SERVER_LST"},
      {"opcode", MsIOpcodeText, 72, "72"},
      {"opcode", MsIOpcodeText, 10, "10"},
      {"opcode", MsIOpcodeText, 77, "MS_SERVER_LST_SUBSYSTEM"},
      {"opcode", MsIOpcodeText, 78, "78"},
      {"flag", MsIFlagText, 0x104, "MS_ADMIN"},
      {"flag", MsIFlagText, 5, "5"},
      {"param", MsIParamText, 3, "MSP_BUFFER_LN"},
      {"msiflag", MsIGetMsiflag, 11, "-        "},
      {"msiflag", MsIGetMsiflag, 18, "MS_J2EE_LOGIN_4"},
      {"msiflag", MsIGetMsiflag, 0x108, "MS_LOGIN_2"},
      {"msgtypes", MsIGetMsgtypes, 0x81, "DIA HWB "},
      {"msgtypes", MsIGetMsgtypes, 0x100, "-"},
      {"msgtypes", MsIGetMsgtypes, 0xff, "DIA UPD ENQ BTC SPO UP2 ATP HWB"},
      {"dump", MsIDumpText, 27, "MS_DUMP_ACL_FILE_HTTPS"},
      {"dump", MsIDumpText, 0x101, "257"},
      {"state", MsStateText, 7, "RECONNECT"},
      {"dom", MsDomText, 32, "WAS"},
      {"dom", MsDomText, 3, "3"},
      {"service", MsServiceText, 7, "QMV_HDR_VER_2"},
      {"service", MsServiceText, 254, "ER"},
      {"service", MsServiceText, 10, "10"},
      {"logon", MsLogonText, 37, "MS_LOGON_TRXNS"},
      {"logon", MsLogonText, 38, "38"},
      {"logon2", MsLogonText2, 4, "RFC"},
      {"property", MsPropertyText, 8, "INFO"},
      {"client", MsClientText, 13, "IS_REVERSE_INVOKER"},
      {"clientstate", MsClientStateText, 0, "0"},
      {"url", MsUrlHandlerState, 4, "LOADED"},
      {"http", MsHttpPortStateStr, 6, "CONNECTING"},
      {"wrapper", MsErrorText, -29, "MSEWRONGSERVER"},
      {"wrapper", MsOpcodeText, 64, "MS_SERVER_LONG_LIST"},
  };
  // Prefilling with `'x'` makes a result that leans on unwritten bytes fail, instead of passing by
  // chance on zeros.
  for (const Case &c : cases) {
    char buf[MS_TEXT_LEN];
    memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(c.fn(c.n, buf), c.text) << c.what << " " << c.n;
  }
}

// The sized variants cut their text to fit. With 8 bytes, the name of state 4 keeps 7 characters
// plus the terminator.
TEST(MsText, SizedNamesStayInTheirBuffer) {
  char buf[8] = "";
  EXPECT_STREQ(MsIAttachState(4, buf, 8), "MS_AS_O");
  char big[MS_TEXT_LEN];
  EXPECT_STREQ(MsIAttachState(2, big, sizeof big), "MS_AS_LOGIN");
  EXPECT_STREQ(MsReloadText(15, big, sizeof big), "MS_RELOAD_CRED_FILE");
  // An unknown reload number comes back as decimal text.
  EXPECT_STREQ(MsReloadText(16, big, sizeof big), "16");
  EXPECT_STREQ(MsShutdownTypeText(2), "MS_SHUTDOWN_TYPE_TEST_SOFT");
  // An unknown shutdown type gives an empty text, not a number.
  EXPECT_STREQ(MsShutdownTypeText(3), "");
  EXPECT_EQ(MsVersion(), 4);
}

// Only the short name without its prefix is accepted, and matching is case-sensitive. A lowercase
// name, the prefixed name and null all give -1.
TEST(MsText, LogonByShortName) {
  EXPECT_EQ(MsStringToLogon("RFC"), 4);
  // `DIAG_LB` maps to 0, so 0 is a valid answer and only -1 means not found.
  EXPECT_EQ(MsStringToLogon("DIAG_LB"), 0);
  EXPECT_EQ(MsStringToLogon("TRXNS"), 37);
  EXPECT_EQ(MsStringToLogon("rfc"), -1);
  EXPECT_EQ(MsStringToLogon("MS_LOGON_RFC"), -1);
  EXPECT_EQ(MsStringToLogon(nullptr), -1);
}

// Texts are compared exactly, the trailing blank of -1 included. Several codes share the plain
// "internal error" text that unknown codes also get.
TEST(MsText, LongTexts) {
  EXPECT_STREQ(MsTxt(-1), "internal error ");
  EXPECT_STREQ(MsTxt(-13), "internal error");
  EXPECT_STREQ(MsTxt(-38), "internal error (this retcode should be handled by caller of MS-layer)");
  // For -24 the caller receives a bare format string to fill in.
  EXPECT_STREQ(MsTxt(-24), "%s");
  EXPECT_STREQ(MsTxt(-100), "error in NI-layer");
  EXPECT_STREQ(MsTxt(12345), "internal error");
  EXPECT_EQ(std::string(MsTxt(-29)).find("isn't from a message server.\nAre you really"), 21u);
  EXPECT_NE(std::string(MsTxt(-35)).find("(parameter ms/acl_file_int)\n"), std::string::npos);
}

// Each set bit yields its name followed by a blank; 0x05 has bits 0 and 2 set. In the 10-byte
// buffer only "NONE " fits, so the next name is dropped whole rather than cut. A null buffer or
// zero size returns null.
TEST(MsText, ServiceSetsKeysTrimAndSearch) {
  const unsigned char bits[] = {0x05};
  char big[64], small[10];
  EXPECT_STREQ(MsServiceText2(bits, 1, big, sizeof big), "NONE J2EE ");
  EXPECT_STREQ(MsServiceText2(bits, 1, small, sizeof small), "NONE ");
  EXPECT_EQ(MsServiceText2(bits, 1, nullptr, 10), nullptr);
  EXPECT_EQ(MsServiceText2(bits, 1, big, 0), nullptr);
  // The bits of the second byte continue the numbering after the first byte, which here has no bit
  // set.
  const unsigned char two[] = {0x00, 0x03};
  EXPECT_STREQ(MsServiceText2(two, 2, big, sizeof big), "SHUTDOWN_SYNC_1 SHUTDOWN_SYNC_2 ");

  const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 0xff}, zero[8] = {};
  // The key comes out as 16 uppercase hex digits.
  EXPECT_STREQ(MsKeyToStr(key), "01020304050607FF");
  EXPECT_STREQ(MsKeyToStr(zero), "-");

  // Trimming removes leading and trailing blanks and tabs and folds each inner run of them into
  // one blank.
  struct {
    const char *in, *out;
  } trims[] = {{"\t x  y \t", "x y"}, {"", ""}, {"  a \t\t b  ", "a b"}, {"   ", ""}, {"ab", "ab"}};
  for (auto &t : trims) {
    char s[32];
    strcpy(s, t.in);
    MsITrimString(s);
    EXPECT_STREQ(s, t.out) << "[" << t.in << "]";
  }

  // The last occurrence is returned: "no" is found at offset 4, not 1. An empty needle gives the
  // start of the text. A needle longer than the text, or a null text, gives null.
  const char *text = "mnomno";
  EXPECT_EQ(MsIstrrstr(text, "no"), text + 4);
  EXPECT_EQ(MsIstrrstr(text, ""), text);
  EXPECT_EQ(MsIstrrstr(text, "mnomnomno"), nullptr);
  EXPECT_EQ(MsIstrrstr(text, "x"), nullptr);
  EXPECT_EQ(MsIstrrstr(nullptr, "x"), nullptr);
}

// Builds a raw client entry of `MS_CLIENT_ENTRY_LEN` bytes. It holds three blank-padded text
// fields (a 40-byte name, a 64-byte host and a 20-byte service), then the message type bits at
// 124, IPv6 at 125 and IPv4 at 141. The big-endian port sits at 145–146, with the status at 147
// and the service bits at 148–149.
std::string Entry() {
  std::string e(MS_CLIENT_ENTRY_LEN, '\0');
  e.replace(0, 40, std::string("app1_QUM_00").append(29, ' '));
  e.replace(40, 64, std::string("apphost.example").append(49, ' '));
  e.replace(104, 20, std::string("sapdp00").append(13, ' '));
  // 0x81 sets the two type bits shown as "DIA HWB" in the table above.
  e[124] = 0x81;
  const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  e.replace(125, 16, reinterpret_cast<const char *>(v6), 16);
  const unsigned char v4[4] = {10, 1, 2, 3};
  e.replace(141, 4, reinterpret_cast<const char *>(v4), 4);
  // 0xC3 and 0x50 read big-endian give 50000. The cast is needed because 0xC3 lies outside the
  // range of signed char.
  e[145] = static_cast<char>(0xC3);
  e[146] = 0x50;
  e[147] = 1;
  e[148] = 0x04; // J2EE
  e[149] = 0x01; // SHUTDOWN_SYNC_1
  return e;
}

TEST(MsText, ClientEntryDump) {
  std::string e = Entry();
  char buf[2048];
  int size = sizeof buf;
  MsDoIDumpClientEntry(reinterpret_cast<const unsigned char *>(e.data()), buf, &size, MS_DUMP_LENGTH, "> ");
  // The dump shows each text field at 20 characters. The comparison is exact, including which
  // lines carry the prefix.
  const std::string want = "> client name           : app1_QUM_00         \n"
                           "> client host           : apphost.example     \n"
                           "> client address (IPv6) : 2001:db8::1\n"
                           "client address (IPv4) : 10.1.2.3\n"
                           "> client services       : sapdp00             \n"
                           "> client port           : 50000\n"
                           "> status                : ACTIVE\n"
                           "message types         : DIA HWB \n"
                           "system services       : J2EE SHUTDOWN_SYNC_1 \n";
  EXPECT_EQ(std::string(buf), want);
  // On return, `size` holds the length written, without the terminator.
  EXPECT_EQ(size, static_cast<int>(want.size()));

  // A buffer too small is filled and terminated, never overrun.
  char tiny[40];
  memset(tiny, 'z', sizeof tiny);
  // A limit of 30 allows 29 characters plus the terminator. `tiny[30]` still holding `'z'` proves
  // nothing was written past the limit.
  size = 30;
  MsDoIDumpClientEntry(reinterpret_cast<const unsigned char *>(e.data()), tiny, &size, MS_DUMP_LENGTH, nullptr);
  EXPECT_EQ(strlen(tiny), 29u);
  EXPECT_EQ(size, 29);
  EXPECT_EQ(tiny[30], 'z');
}

TEST(MsText, ClientEntryToTrace) {
  std::string e = Entry();
  // The same labelled lines go to the trace, captured here at level 1.
  errtest::TraceCapture trace(1);
  MsDoITraceClientInfo(reinterpret_cast<const unsigned char *>(e.data()));
  std::string text = trace.Text();
  EXPECT_NE(text.find("client port           : 50000"), std::string::npos) << text;
  EXPECT_NE(text.find("system services       : J2EE SHUTDOWN_SYNC_1"), std::string::npos);
}

} // namespace
