// Read-alls and the dump of the message server's typed storage through the
// logon-group layer; the test message server checks every request byte and
// fails on any message beyond those its script expects.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/kuv/err.h"
#include "krn/lg/lgxx.h"
#include "tests/krn/lg/lgtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

using lgtest::kAccept;
using lgtest::kClose;
using lgtest::kLogin;
using lgtest::kLogout;
using mspeer::Script;
using lgtest::kStorage;
using lgtest::Storage;

// Keys are fixed LG_KEY_LEN fields without a guaranteed terminator; strnlen stops at the first
// zero or at the field end, so a key that fills the field still converts.
std::string Key(const char key[LG_KEY_LEN]) { return std::string(key, strnlen(key, LG_KEY_LEN)); }

using LgAll = lgtest::LgTest;

// 580 short texts come in two full pages of 290 and one empty page.
TEST_F(LgAll, ShortTextsReadInPages) {
  std::string entries;
  for (int i = 0; i < 580; ++i) {
    char e[96];
    // Keys K0000 to K0579 are zero-padded to four digits. The first entry has no leading comma, so
    // the list forms a valid array.
    snprintf(e, sizeof e, R"(%s{"kind":"C","name":"K%04d","value":"value %d"})", i ? "," : "", i, i);
    entries += e;
  }
  // An integer entry stays out of a read of short texts.
  entries += R"(,{"kind":"I","name":"SRV","value":[1]})";
  // One kStorage per page request the read sends. Any further request is a deviation that
  // ExpectClean reports.
  mspeer::Peer peer(Script({{kLogin, kAccept, Storage(entries), kStorage, kStorage, kStorage, kLogout, kClose}}));
  int no = -1;
  LG_SHORT_TEXT_ENTRY *text = nullptr;
  ASSERT_EQ(LgGetAllShortText("127.0.0.1", peer.Port().c_str(), &no, &text), 0) << Trace();
  ASSERT_EQ(no, 580);
  // Reply order across the pages, keys and texts intact.
  for (int i = 0; i < no; i += 289) {
    char key[16], value[24];
    snprintf(key, sizeof key, "K%04d", i);
    snprintf(value, sizeof value, "value %d", i);
    EXPECT_EQ(Key(text[i].key), key);
    // Only the first strlen(value) bytes are compared, so whatever fills the rest of the text
    // field does not matter.
    EXPECT_EQ(std::string(text[i].text, strlen(value)), value);
  }
  // The caller owns the returned array and releases it with free().
  free(text);
  peer.ExpectClean();
}

// A server that answers no page gets the old-style request once, and its
// answer is final; an empty storage ends the same way with nothing.
TEST_F(LgAll, UnpagedServerAskedOldStyleOnce) {
  const std::string entries = R"({"kind":"I","name":"S1","value":[1,2,3,4,5,600,7,-8,9,10]},)"
                              R"({"kind":"I","name":"S2","value":[2]})";
  // Storage(entries, 3, false) makes read-alls with a start index find nothing, which forces the
  // old-style fallback. The later Storage("") empties the storage for the second read. Each read
  // takes two kStorage steps.
  mspeer::Peer peer(Script({{kLogin, kAccept, Storage(entries, 3, false), kStorage, kStorage, Storage(""), kStorage,
                             kStorage, kLogout, kClose}}));
  const char *port = peer.Port().c_str();
  ASSERT_EQ(LgAttach("127.0.0.1", port), 0);
  int no = -1;
  LG_INTEGER_ENTRY *intg = nullptr;
  ASSERT_EQ(LgGetAllInteger(nullptr, nullptr, &no, &intg), 0) << Trace();
  ASSERT_EQ(no, 2);
  EXPECT_EQ(Key(intg[0].key), "S1");
  EXPECT_EQ(intg[0].values[5], 600);
  EXPECT_EQ(intg[0].values[7], -8);
  EXPECT_EQ(Key(intg[1].key), "S2");
  free(intg);

  // A non-null pointer beforehand proves that the call sets intg to null on an empty result
  // instead of leaving it alone.
  intg = reinterpret_cast<LG_INTEGER_ENTRY *>(&no); // must be cleared
  // Naming the host here closes the connection after the call, which the script's logout and close
  // expect.
  ASSERT_EQ(LgGetAllInteger("127.0.0.1", port, &no, &intg), 0);
  EXPECT_EQ(no, 0);
  EXPECT_EQ(intg, nullptr);
  peer.ExpectClean();
}

// All kinds at once, each into its array; a long text joined from its parts.
TEST_F(LgAll, AllKindsSorted) {
  // 150 + 3 = 153 characters, sent as one long text that the layer joins from its parts.
  const std::string long_text = std::string(150, 'L') + "end";
  const std::string entries = R"({"kind":"I","name":"S1","value":[7]},)"
                              R"({"kind":"C","name":"G1","value":"group one"},)"
                              R"({"kind":"C","name":"G2","value":"group two"},)"
                              R"({"kind":"LC","name":"LONG","value":")" +
                              long_text + R"("})";
  mspeer::Peer peer(Script({{kLogin, kAccept, Storage(entries), kStorage, kLogout, kClose}}));
  int ni = -1, nt = -1, nl = -1;
  LG_INTEGER_ENTRY *intg = nullptr;
  LG_SHORT_TEXT_ENTRY *text = nullptr;
  LG_LONG_TEXT_ENTRY *ltext = nullptr;
  // One request fills all three arrays, each entry going into the array of its kind.
  ASSERT_EQ(LgGetAllAdm("127.0.0.1", peer.Port().c_str(), &ni, &intg, &nt, &text, &nl, &ltext), 0) << Trace();
  ASSERT_EQ(ni, 1);
  ASSERT_EQ(nt, 2);
  ASSERT_EQ(nl, 1);
  EXPECT_EQ(intg[0].values[0], 7);
  EXPECT_EQ(Key(text[1].key), "G2");
  EXPECT_EQ(std::string(text[1].text, 9), "group two");
  EXPECT_EQ(Key(ltext[0].key), "LONG");
  EXPECT_EQ(std::string(ltext[0].text, long_text.size()), long_text);
  // The other 47 bytes of the 200-byte field are blanks, so the long text is padded, not
  // zero-terminated.
  EXPECT_EQ(std::string(ltext[0].text + long_text.size(), 200 - long_text.size()),
            std::string(200 - long_text.size(), ' '));
  free(intg);
  free(text);
  free(ltext);
  peer.ExpectClean();
}

// The internal read hands out each entry's key, value and stored length.
TEST_F(LgAll, InternalTextRead) {
  mspeer::Peer peer(Script({{kLogin, kAccept,
                             Storage(R"({"kind":"C","name":"G1","value":"one"},{"kind":"C","name":"G2","value":"two"})"),
                             kStorage, kLogout, kClose}}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  std::vector<LgTextAdm> v;
  // Each buffer holds the key, then the value at offset LG_KEY_LEN. value_len is 40 for the
  // three-character text because the value is stored blank-padded.
  ASSERT_EQ(LgIGetAllTextAdm(&v, 1), 0) << Trace();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(v[1].buffer)), "G2");
  EXPECT_EQ(v[1].value_len, 40);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(v[1].buffer) + LG_KEY_LEN, 40), "two" + std::string(37, ' '));
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

TEST_F(LgAll, DumpKeepsAttachmentAndReportsRefusal) {
  // The first dump's kStorage comes before any Storage step. Storage("", 1) then sets access level
  // 1, so the second dump is refused.
  mspeer::Peer peer(Script({{kLogin, kAccept, kStorage, Storage("", 1), kStorage, kLogout, kClose}}));
  const char *port = peer.Port().c_str();
  // Unlike reads and writes that name a host, the dump leaves the attachment up.
  EXPECT_EQ(LgDumpAdm("127.0.0.1", port), 0) << Trace();
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 1);
  // Null host and port reuse the kept connection.
  EXPECT_EQ(LgDumpAdm(nullptr, nullptr), LGEACCESSDENIED);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "access denied or not allowed to perform operation");
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

TEST_F(LgAll, SilentServer) {
  mspeer::Peer peer(Script({{kLogin, kAccept, R"({"op":"sleep","ms":1500})"}}));
  LgSetParam(LG_TIMEOUT, 300);
  int no = -1;
  LG_SHORT_TEXT_ENTRY *text = nullptr;
  // A 300 ms time-out against a peer silent for 1500 ms fails with LGEMSLAYER, clears both outputs
  // and drops the attachment.
  EXPECT_EQ(LgGetAllShortText("127.0.0.1", peer.Port().c_str(), &no, &text), LGEMSLAYER);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "timeout (300 msecs) while waiting for info from message server");
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(no, 0);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
}

TEST_F(LgAll, DumpOfSilentServerTimesOut) {
  mspeer::Peer peer(Script({{kLogin, kAccept, R"({"op":"sleep","ms":1500})"}}));
  LgSetParam(LG_TIMEOUT, 300);
  // The dump reports the same silence as LGETIMEOUT.
  EXPECT_EQ(LgDumpAdm("127.0.0.1", peer.Port().c_str()), LGETIMEOUT);
}

TEST_F(LgAll, ArgumentsCheckedAndOutputsCleared) {
  // Outputs start non-zero and non-null, so the checks below show which ones the refused calls
  // clear.
  int n1 = 5, n2 = 5, n3 = 5;
  LG_INTEGER_ENTRY *intg = reinterpret_cast<LG_INTEGER_ENTRY *>(&n1);
  LG_SHORT_TEXT_ENTRY *text = reinterpret_cast<LG_SHORT_TEXT_ENTRY *>(&n1);
  LG_LONG_TEXT_ENTRY *ltext = reinterpret_cast<LG_LONG_TEXT_ENTRY *>(&n1);
  struct Case {
    int rc;
    const char *detail;
  } cases[] = {
      {LgGetAllInteger(nullptr, nullptr, &n1, nullptr), "intg = NULL"},
      {LgGetAllInteger(nullptr, nullptr, nullptr, &intg), "no = NULL"},
      {LgGetAllShortText(nullptr, nullptr, &n2, nullptr), "text = NULL"},
      {LgGetAllShortText(nullptr, nullptr, nullptr, &text), "no = NULL"},
      {LgGetAllAdm(nullptr, nullptr, &n1, &intg, &n2, &text, &n3, nullptr), "ltext = NULL"},
      {LgGetAllAdm(nullptr, nullptr, &n1, &intg, nullptr, &text, &n3, &ltext), "text_no = NULL"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.rc, LGEINVAL) << c.detail;
  }
  // Only the detail of the last refusal remains in the error field.
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("text_no = NULL"), std::string::npos);
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(n3, 0);
  EXPECT_EQ(intg, nullptr);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(ltext, nullptr);
}

} // namespace
