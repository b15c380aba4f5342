// Error information calls, the partner's error text and the logon record.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/rscp/rscpsce8.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"
#include "tests/support/exports.h"

namespace {

// Converts to EBCDIC with UcnToE8nSubst. Characters without a code become '#'.
std::string ebcdic(const std::string &text) {
  std::string out(text.size(), '\0');
  UcnToE8nSubst(out.data(), text.data(), (int)text.size(), '#');
  return out;
}

// Converts n EBCDIC bytes back to native characters. n need not end at a terminator.
std::string native(const char *e, int n) {
  std::string out((size_t)n, '\0');
  E8nToUcn(out.data(), e, n);
  return out;
}

// A partner message is a 12-byte header (the four-byte eye-catcher and eight 0x01 bytes) followed
// by the text in EBCDIC.
std::string message(const std::string &text) {
  return std::string("\xC6\xD9\xC5\xC5", 4) + std::string(8, '\x01') + ebcdic(text);
}

TEST(CpicErrInfo, WithoutInformation) {
  ErrClear();
  // With nothing recorded, both text calls return the same fixed sentence, and the code calls
  // return the product-specific error with rc 0. KUV_CMERRNO also accepts a null output.
  EXPECT_STREQ(KUV_CMPERR(), "no KUV ErrInfo available");
  EXPECT_STREQ(KUV_CMPERRL('E'), "no KUV ErrInfo available");
  int rc = 99;
  const char *component = nullptr;
  EXPECT_EQ(KUV_CMGERR(&component, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr),
            CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(rc, 0);
  rc = 99;
  EXPECT_EQ(KUV_CMERRNO(&rc), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(KUV_CMERRNO(nullptr), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(KUV_CMRSTERRNO(), 0);
}

TEST(CpicErrInfo, FieldsOfARecordedError) {
  ErrClear();
  // Records C_ALLC with LU lu1, TP tp1 and the return codes 5 and 7. These show up in hex in the
  // detail text.
  CPIC_ERR_SET(C_ALLC, CpicErrTxt(C_ALLC), "lu1", "tp1", 5, 7L);
  std::string text = KUV_CMPERR();
  EXPECT_NE(text.find("allocate to LU lu1, TP tp1 failed"), std::string::npos) << text;
  EXPECT_NE(text.find("failed with primary rc: 0x5, secondary rc: 0x7"), std::string::npos) << text;
  const char *fields[13] = {};
  int rc = 0;
  // fields[0] receives the component, fields[2] the module, fields[4] the error text and fields[5]
  // the detail. rc receives the recorded code 457.
  ASSERT_EQ(KUV_CMGERRL(1, &fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &rc, &fields[5], &fields[6],
                        &fields[7], &fields[8], &fields[9], &fields[10], &fields[11], &fields[12]),
            CM_OK);
  EXPECT_STREQ(fields[0], "CPIC (TCP/IP)");
  EXPECT_STREQ(fields[2], "krn/si/cpic/w9cpic");
  EXPECT_STREQ(fields[4], "allocate to LU lu1, TP tp1 failed");
  EXPECT_EQ(rc, 457);
  EXPECT_STREQ(fields[5], "failed with primary rc: 0x5, secondary rc: 0x7");
  rc = 0;
  EXPECT_EQ(KUV_CMERRNO(&rc), CM_OK);
  EXPECT_EQ(rc, 457);
  ErrClear();
}

TEST(CpicPartnerText, EyeCatcherHeaderAndBlanks) {
  std::string msg = message("  partner says no");
  int len = (int)msg.size();
  const char *text = KUV_CMCERR(msg.data(), &len);
  ASSERT_NE(text, nullptr);
  // 14 = the 12 header bytes + the 2 leading blanks that are dropped.
  EXPECT_EQ(len, (int)msg.size() - 14);
  EXPECT_EQ(std::string(text, (size_t)len), "partner says no");

  struct Refused {
    std::string data;
    int length;
  } refused[] = {{message(""), 12}, {message("x"), 12}, {message("abc"), 0}, {message("abc"), -4},
                 {"FREE" + std::string(8, ' ') + "abc", 15}};
  for (const Refused &r : refused) {
    int n = r.length;
    EXPECT_EQ(KUV_CMCERR(r.data.data(), &n), nullptr) << r.length;
    EXPECT_EQ(n, r.length);
  }
  int n = 20;
  EXPECT_EQ(KUV_CMCERR(nullptr, &n), nullptr);
  EXPECT_EQ(KUV_CMCERR(msg.data(), nullptr), nullptr);
}

// A message longer than the buffer keeps its first 256 bytes; the length
// counts only those (ASan sees any write past them).
TEST(CpicPartnerText, LongMessageIsCut) {
  std::string body(600, 'a');
  for (size_t i = 0; i < body.size(); i++)
    body[i] = (char)('a' + i % 26);
  std::string msg = message(body);
  int len = (int)msg.size();
  const char *text = KUV_CMCERR(msg.data(), &len);
  ASSERT_NE(text, nullptr);
  // The length is cut to CPIC_CERR_BUF_LEN, not to the 600 bytes given.
  EXPECT_EQ(len, CPIC_CERR_BUF_LEN);
  EXPECT_EQ(std::string(text, (size_t)len), body.substr(0, CPIC_CERR_BUF_LEN));
  // All blanks: nothing left of the text.
  std::string blanks = message(std::string(300, ' '));
  len = (int)blanks.size();
  text = KUV_CMCERR(blanks.data(), &len);
  ASSERT_NE(text, nullptr);
  // Trailing blanks are trimmed too, so text made only of blanks gives a non-null result of length
  // 0.
  EXPECT_EQ(len, 0);
}

TEST(CpicLogon, RecordLayoutAndCase) {
  char buf[80];
  memset(buf, 'z', sizeof buf);
  int len = sizeof buf;
  int rc = -1;
  // The record has fixed widths: client 4, user 4, a letter, 3 blanks, 3, password 12, new
  // password 8, a letter, a blank, language 8, 4, then 26 blanks, 75 bytes in all. KUV_CMLOGON
  // upper-cases the text fields and cuts longer ones.
  char *r = KUV_CMLOGON(buf, &len, "cli", "userxyz", 'e', "abc", "passwordlong123", "newpw", 'x', "lang", "misc",
                        &rc);
  ASSERT_EQ(r, buf);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(len, CPIC_LOGON_LEN);
  std::string got = native(buf, CPIC_LOGON_LEN);
  std::string want = std::string("CLI ") + "USER" + "e" + "   " + "ABC" + "PASSWORDLONG" + "NEWPW   " + "x" + " " +
                     "LANG    " + "MISC" + std::string(26, ' ');
  EXPECT_EQ(got, want);
  // Byte 75 keeps its 'z', so nothing is written past the 75-byte record.
  EXPECT_EQ(buf[75], 'z') << "nothing past the record";
  EXPECT_EQ((unsigned char)buf[9], 0x40);

  len = sizeof buf;
  // KUV_CMLOGON2 upper-cases client and user but keeps the case of the other fields.
  r = KUV_CMLOGON2(buf, &len, "cli", "user", 'e', "abc", "passwordlong123", "newpw", 'x', "lang", "misc", &rc);
  ASSERT_EQ(r, buf);
  got = native(buf, CPIC_LOGON_LEN);
  EXPECT_EQ(got.substr(0, 8), "CLI USER");
  EXPECT_EQ(got.substr(12, 3), "abc");
  EXPECT_EQ(got.substr(15, 12), "passwordlong");
  EXPECT_EQ(got.substr(27, 8), "newpw   ");
  EXPECT_EQ(got.substr(37, 8), "lang    ");
  EXPECT_EQ(got.substr(45, 4), "misc");
}

TEST(CpicLogon, ThreadBufferAndRefusals) {
  int len = 0;
  int rc = -1;
  // With a null buffer the record goes to a buffer owned by the calling thread. A second call on
  // the same thread reuses it, and another thread gets its own.
  char *a = KUV_CMLOGON(nullptr, &len, "a", "b", 'c', "d", "e", "f", 'g', "h", "i", &rc);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(len, CPIC_LOGON_LEN);
  char *b = KUV_CMLOGON(nullptr, &len, "x", "b", 'c', "d", "e", "f", 'g', "h", "i", &rc);
  EXPECT_EQ(a, b) << "one buffer per thread";
  EXPECT_EQ(native(b, 1), "X");
  char *other = nullptr;
  std::thread t([&] {
    int l = 0, r = 0;
    other = KUV_CMLOGON(nullptr, &l, "y", "b", 'c', "d", "e", "f", 'g', "h", "i", &r);
    EXPECT_NE(other, nullptr);
  });
  t.join();
  EXPECT_NE(other, a);
  EXPECT_EQ(native(a, 1), "X") << "another thread's record left this one alone";

  char small[80];
  // 74 bytes is one short of the 75-byte record. The call returns null and records C_NO_MEM with
  // the needed size.
  len = 74;
  ErrClear();
  EXPECT_EQ(KUV_CMLOGON(small, &len, "a", "b", 'c', "d", "e", "f", 'g', "h", "i", &rc), nullptr);
  EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
  int code = 0;
  EXPECT_EQ(KUV_CMERRNO(&code), 0);
  EXPECT_EQ(code, C_NO_MEM);
  EXPECT_NE(std::string(KUV_CMPERR()).find("no memory available (75 bytes)"), std::string::npos);

  len = 80;
  // A null user field is refused and named text2 in the error text.
  EXPECT_EQ(KUV_CMLOGON(small, &len, "a", nullptr, 'c', "d", "e", "f", 'g', "h", "i", &rc), nullptr);
  EXPECT_EQ(rc, CM_PARAMETER_ERROR);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR),
               "illegal parameter value ( function=KUV_CMLOGON / parameter=text2 / value=NULL )");
  EXPECT_EQ(KUV_CMLOGON2(small, nullptr, "a", "b", 'c', "d", "e", "f", 'g', "h", "i", nullptr), nullptr);
  ErrClear();
}

TEST(CpicLogon, InitAndExports) {
  EXPECT_EQ(KUV_CMINIT(), 0);
  kuvtest::ExpectExports({"KUV_CMPERR", "KUV_CMPERRL", "KUV_CMGERR", "KUV_CMGERRL", "KUV_CMERRNO", "KUV_CMRSTERRNO",
                          "KUV_CMCERR", "KUV_CMLOGON", "KUV_CMLOGON2", "KUV_CMINIT"},
                         {"CpicTrcProcExit", "CpicTrcFree"});
}

} // namespace
