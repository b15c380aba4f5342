// Administration requests in AD form against the test message server (which
// checks each request block), and the statistics record as text.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "flat/kuvcoding.h"
#include "krn/ad/adxx.h"
#include "krn/kuv/err.h"
#include "krn/ms/msxx.h"
#include "krn/ms/msxxad.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

using mspeer::Script;

const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8,"fromname":"ADTEST","msgtype":1})";
const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4,"fromname":"ADTEST"})";
const char kClose[] = R"({"op":"expect_close"})";

std::string Request(int opcode, const std::string &text, const std::string &replies) {
  return R"({"op":"adrequest","fromname":"ADTEST","opcode":)" + std::to_string(opcode) + R"(,"text":")" + text +
         R"(","reply":[)" + replies + "]}";
}

class MsAd : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(MsInit(), 0);
    trace_ = std::make_unique<errtest::TraceCapture>(2);
    ErrClear();
  }
  void TearDown() override {
    MsFreeResource();
    trace_.reset();
  }
  std::string Trace() { return trace_->Text(); }
  std::unique_ptr<errtest::TraceCapture> trace_;
};

TEST_F(MsAd, ProfileValues) {
  const std::string blanks100(100, ' ');
  mspeer::Peer peer(Script({{
      kLogin, kAccept,
      // "name=value" keeps the record's blanks; the record has no terminator.
      Request(1, "KUV_RELEASE", R"({"text":"KUV_RELEASE=abc"})"),
      // A value over two records, without a name in the second variant.
      Request(79, "rdisp/x", R"({"text":")" + std::string(100, 'x') + R"("},{"text":"tail","errno":3})"),
      // Result 6 at once, the value untouched.
      Request(1, "unknown", R"({"text":"unknown=zzz","errno":6},{"text":"never"})"),
      // No '=' in the first record: nothing is taken.
      Request(1, "odd", R"({"text":"no equals sign"})"),
      // A record with another result byte is not taken; later ones are.
      Request(79, "p", R"({"text":"v1","errno":2},{"text":"v2"})"),
      kLogout, kClose}}));
  ASSERT_EQ(MsAttach("ADTEST", "-", 1, "127.0.0.1", peer.Port().c_str()), 0) << Trace();
  char value[256];
  ASSERT_EQ(MsAdGetProfileValue("KUV_RELEASE", value, sizeof value), 0) << Trace();
  EXPECT_EQ(std::string(value), "abc" + std::string(100 - 15, ' '));
  ASSERT_EQ(MsAdGetProfileValue2("rdisp/x", value, 150), 3);
  EXPECT_EQ(std::string(value), std::string(100, 'x') + "tail" + std::string(45, ' '));
  strcpy(value, "before");
  EXPECT_EQ(MsAdGetProfileValue("unknown", value, sizeof value), 6);
  EXPECT_STREQ(value, "before");
  EXPECT_EQ(MsAdGetProfileValue("odd", value, sizeof value), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(MsAdGetProfileValue2("p", value, 4), 0);
  EXPECT_STREQ(value, "v2 ");
  EXPECT_EQ(MsDetach(), 0);
  peer.ExpectClean();
}

TEST_F(MsAd, TimeInfoAndSilentServer) {
  // number, 14-character time, 6-character text, number.
  const std::string answer = "         42" "20261214211530" "UTC+01" "         -7";
  mspeer::Peer peer(Script({{kLogin, kAccept, Request(8, "", R"({"text":")" + answer + R"("})"),
                             R"({"op":"adrequest","fromname":"ADTEST","opcode":1,"text":"X","silent":true})",
                             R"({"op":"sleep","ms":1500})"}}));
  ASSERT_EQ(MsAttach("ADTEST", "-", 1, "127.0.0.1", peer.Port().c_str()), 0) << Trace();
  char time_text[14], text6[6];
  int n1 = 0, n2 = 0;
  ASSERT_EQ(MsAdGetTimeInfo(time_text, &n1, text6, &n2), 0) << Trace();
  EXPECT_EQ(n1, 42);
  EXPECT_EQ(n2, -7);
  EXPECT_EQ(std::string(time_text, 14), "20261214211530");
  EXPECT_EQ(std::string(text6, 6), "UTC+01");
  // No answer within the time given.
  char value[16];
  EXPECT_EQ(MsIAdGetProfileValue("X", value, sizeof value, AD_PROFILE, 300), MSENOMSG);
}

TEST(MsAdBlocks, RequestBlocks) {
  unsigned char *block = nullptr;
  int len = 0;
  ASSERT_EQ(MsAdClientList(&block, &len), 0);
  ASSERT_EQ(len, AD_HDR_LEN + 2 * AD_REC_LEN);
  const unsigned char *rec = block + AD_HDR_LEN + AD_REC_LEN;
  EXPECT_EQ(rec[0], 15);
  EXPECT_EQ(std::vector<unsigned char>(rec + 4, rec + 8), (std::vector<unsigned char>{5, 0, 4, 1}));
  EXPECT_EQ(rec[8], ' ');
  // A name of more than 100 characters is cut at 100.
  ASSERT_EQ(MsAdProfile(&block, &len, std::string(120, 'n').c_str()), 0);
  rec = block + AD_HDR_LEN + AD_REC_LEN;
  EXPECT_EQ(rec[0], AD_PROFILE);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec) + 4, 100), std::string(100, 'n'));

  unsigned char list[8] = {0, 0, 4, 0, 9, 9, 9, 9};
  unsigned char *entries = nullptr;
  int version = 0;
  EXPECT_EQ(MsAdRetClientEntry(list, &entries, &version), 0);
  EXPECT_EQ(version, 4);
  EXPECT_EQ(entries, list + 4);
}

TEST(MsAdStatistics, CounterLines) {
  struct Case {
    std::vector<int32_t> parts; // lowest first
    const char *shown;          // empty: no line
  } cases[] = {
      {{42, 0}, "42"},
      {{42, 3}, "3000042"},
      {{0, 0}, ""},
      {{5, 0, 0, 0}, "5"},
      {{5, 0, 1, 0}, "1000000000005"},
      {{5, 7, 0, 0}, "7000005"},
      {{1, 2, 3, 4}, "4000003000002000001"},
      {{0, 0, 0, 0}, "0"},
  };
  for (const Case &c : cases) {
    unsigned char counter[16];
    for (size_t i = 0; i < c.parts.size(); ++i)
      KuvPutBe32(counter + 4 * i, c.parts[i]);
    char text[64] = "junk";
    const int n = c.parts.size() == 2 ? MsPrintHwb15_2(text, sizeof text, counter, "#label")
                                      : MsPrintHwb15_4(text, sizeof text, counter, "#label");
    const std::string want = *c.shown ? std::string("#label               : ") + c.shown + "\n" : "";
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), want) << c.shown;
  }
  // A line that does not fit is cut, terminated and counted as written.
  unsigned char counter[8];
  KuvPutBe32(counter, 42);
  KuvPutBe32(counter + 4, 3);
  char small[10];
  EXPECT_EQ(MsPrintHwb15_2(small, sizeof small, counter, "#label"), 9);
  EXPECT_STREQ(small, "#label   ");
}

TEST(MsAdStatistics, Record) {
  std::vector<unsigned char> s(MS_STATISTIK_LEN, 0);
  char text[4096];
  int size = sizeof text;
  // Not active: the two version lines only.
  s[1] = 3;
  const int written = MsCnvtStatistik2Buffer(s.data(), text, &size);
  EXPECT_EQ(written, static_cast<int>(strlen(text)) + 1);
  EXPECT_STREQ(text, "server version       : 3\nclient version       : 3\nstatistic not active");
  EXPECT_EQ(size, static_cast<int>(strlen(text)) + 1);

  s[0] = 1;
  KuvPutBe32(&s[4], 7);        // #total requests
  KuvPutBe32(&s[28], 12);      // #logins
  KuvPutBe32(&s[68], 200);     // AD opcode counters: more than the record holds
  KuvPutBe32(&s[72 + 8], 5);   // opcode 1
  KuvPutBe32(&s[744], 1000);   // operations: more than the record holds
  KuvPutBe32(&s[756], 11);     // operation 1, received
  KuvPutBe32(&s[756 + 8], 22); // operation 2, sent
  KuvPutBe32(&s[748], 1);      // UNKNOWN
  KuvPutBe32(&s[736], 3);      // #opcodes send
  KuvPutBe32(&s[1212], 17);    // #no clients
  memcpy(&s[1216], "Mon Dec 14 10:00:00 2026      ", 30);
  memcpy(&s[1246], "Mon Dec 14 11:00:00 2026      ", 30);
  size = sizeof text;
  const int n = MsCnvtStatistik2Buffer(s.data(), text, &size);
  const std::string t(text);
  EXPECT_EQ(n, static_cast<int>(t.size()) + 1);
  char op1[32];
  snprintf(op1, sizeof op1, "%-20.20s : 5\n", AdOpcodeText(1));
  for (const std::string &line : std::vector<std::string>{"#total requests      : 7\n", "#logins              : 12\n", std::string(op1), "UNKNOWN              : 1\n",
        "#no clients          : 17\n", "start time           : Mon Dec 14 10:00:00 2026      actual time"}) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  }
  // Received operations before "#opcodes send", the sent ones after it.
  EXPECT_LT(t.find(" : 11\n"), t.find("#opcodes send"));
  EXPECT_GT(t.find(" : 22\n"), t.find("#opcodes send"));
  EXPECT_EQ(t.find("#error"), std::string::npos); // zero counters print nothing

  // A small buffer is never overrun.
  char small[40];
  size = sizeof small;
  MsCnvtStatistik2Buffer(s.data(), small, &size);
  EXPECT_LT(size, 41);
  EXPECT_EQ(strlen(small) + 1, static_cast<size_t>(size));
  EXPECT_EQ(MsCnvtStatistik2Buffer(nullptr, text, &size), 24);
}

} // namespace
