// AD blocks and records: text numbers, building and reading blocks, the
// self-identification record, names, and the executor with its handlers.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/ad/adxx.h"
#include "krn/ad/adxxcvt.h"
#include "krn/ivra/runt/yxcglob.h"
#include "krn/rscp/rscpsce8.h"
#include "tests/krn/ad/adtest.h"

namespace {

using adtest::Block;
using adtest::ExtRec;
using adtest::Rec;

// Numbers are written right-aligned in a field of the given width; a value that does not fit gives
// -1 and a field of one '*' followed by blanks, as 1234 in width 3 gives "*  ".
TEST(AdNumbers, Write) {
  struct Case {
    int value, width;
    const char *text;
    int rc;
  } cases[] = {{-5, 3, " -5", 0},      {1234, 3, "*  ", -1},          {104, 11, "        104", 0},
               {0, 1, "0", 0},         {-12, 3, "-12", 0},            {-123, 3, "*  ", -1},
               {INT_MIN, 11, "*          ", -1}, {INT_MAX, 10, "2147483647", 0}};
  for (const Case &c : cases) {
    char f[16];
    // The 'x' filler lets the check below see whether a byte after the field was written.
    memset(f, 'x', sizeof f);
    EXPECT_EQ(AdNumToStr(c.value, f, c.width), c.rc) << c.value;
    EXPECT_EQ(std::string(f, static_cast<size_t>(c.width)), c.text) << c.value;
    EXPECT_EQ(f[c.width], 'x') << "wrote past the field";
    // The UTF-8 variant must give the same field text; its return value is not checked.
    AdNumToUtf8(c.value, f, c.width);
    EXPECT_EQ(std::string(f, static_cast<size_t>(c.width)), c.text) << c.value;
  }
}

// Leading blanks are skipped, an optional '-' is taken, and digits are read up to the first other
// character: "  3 4" gives 3, "12ab " gives 12, while no digits, a '+' or a value beyond the int
// range give -1.
TEST(AdNumbers, Read) {
  struct Case {
    const char *text;
    int value;
  } cases[] = {{"  -12", -12}, {"     ", -1},   {"", -1},       {"  -  ", -1},         {"12ab ", 12},
               {"+5   ", -1},  {"007  ", 7},    {"  3 4", 3},   {"99999999999", -1},  {"-2147483648", INT_MIN},
               {"2147483647 ", INT_MAX}};
  for (const Case &c : cases) {
    // The width comes from strlen, so the terminating NUL is never read, and the empty text is
    // read with width 0.
    const int w = static_cast<int>(strlen(c.text));
    EXPECT_EQ(AdStrToNum(c.text, w), c.value) << "'" << c.text << "'";
    EXPECT_EQ(AdUtf8ToNum(c.text, w), c.value) << "'" << c.text << "'";
  }
  // Only the width is read.
  EXPECT_EQ(AdStrToNum("12345", 2), 12);
}

// A block started by a record of any opcode but storage and self-
// identification gets the self-identification record from the task status
// record first.
TEST(AdBlocks, SelfIdentificationFirst) {
  // AD_PROFILE is neither storage nor self-identification, so the block gets a self-identification
  // record in front and holds two records.
  AD_REC r = Rec(AD_PROFILE, "login/system_client");
  unsigned char *blk = nullptr;
  int len = 0;
  ASSERT_EQ(AdWriteRec(&r, 1, &blk, &len), 0);
  ASSERT_EQ(len, AD_HDR_LEN + 2 * AD_REC_LEN);
  // The header is 36 bytes: the 11-character eye-catcher, a NUL, two binary bytes, the record size
  // 104 as text in 11 characters at 14 and the record count as text in 11 characters at 25.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(blk), 36),
            std::string("AD-EYECATCH\0\x01\x01        104          2", 36));
  const unsigned char *self = blk + AD_HDR_LEN;
  EXPECT_EQ(self[0], AD_SELFIDENT);
  EXPECT_EQ(memcmp(self + 1, "\0\0\0", 3), 0);
  // The self-identification data is copied from the task status record in slices: 3 bytes from 91,
  // 12 from 15, 20 from 27 and 40 from 47, laid end to end at 0, 3, 15 and 35, then a zero at 75
  // and 24 blanks.
  const unsigned char *t = reinterpret_cast<const unsigned char *>(&tsstst);
  const unsigned char *d = self + 4;
  EXPECT_EQ(memcmp(d, t + 91, 3), 0);
  EXPECT_EQ(memcmp(d + 3, t + 15, 12), 0);
  EXPECT_EQ(memcmp(d + 15, t + 27, 20), 0);
  EXPECT_EQ(memcmp(d + 35, t + 47, 40), 0);
  EXPECT_EQ(d[75], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 76), 24), std::string(24, ' '));
  EXPECT_EQ(blk[AD_HDR_LEN + AD_REC_LEN], AD_PROFILE);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(blk) + AD_HDR_LEN + AD_REC_LEN + 4, 19), "login/system_client");

  // A block started by a storage or a self-identification record gets nothing added, so its length
  // is the header and one record.
  for (int op : {AD_RZL_STRG, AD_SELFIDENT}) {
    AD_REC s = Rec(op);
    ASSERT_EQ(AdWriteRec(&s, 1, &blk, &len), 0);
    EXPECT_EQ(len, AD_HDR_LEN + AD_REC_LEN) << op;
    EXPECT_EQ(blk[AD_HDR_LEN], op);
  }
}

TEST(AdBlocks, FullBlockAndRefusals) {
  unsigned char *blk = nullptr;
  int len = 0;
  // After the self-identification record 296 own records fit.
  AD_REC r = Rec(AD_PROFILE);
  // The first own record also adds the self-identification record, so 296 own records make the 297
  // records of a full block.
  ASSERT_EQ(AdWriteRec(&r, 1, &blk, &len), 0);
  for (int i = 2; i <= 296; ++i)
    ASSERT_EQ(AdWriteRec(&r, 2, &blk, &len), 0) << i;
  EXPECT_EQ(len, AD_HDR_LEN + AD_MAX_RECS * AD_REC_LEN);
  // The refused record leaves the length and the count text as they were.
  EXPECT_EQ(AdWriteRec(&r, 2, &blk, &len), ADEBLKTOOLARGE);
  // The block stays whole and consistent.
  EXPECT_EQ(len, AD_HDR_LEN + AD_MAX_RECS * AD_REC_LEN);
  // The count is read from its text field at offset 25, width 11.
  EXPECT_EQ(AdStrToNum(reinterpret_cast<char *>(blk) + 25, 11), AD_MAX_RECS);

  AD_REC bad = Rec(93);
  // A refused first record clears the block pointer and length, so no half-built block is handed
  // back.
  EXPECT_EQ(AdWriteRec(&bad, 1, &blk, &len), ADEINVAL);
  EXPECT_EQ(blk, nullptr);
  EXPECT_EQ(len, 0);
  // The pointer and length are set to junk first to show that a null record clears them and still
  // returns 0.
  blk = reinterpret_cast<unsigned char *>(&r);
  len = 9;
  EXPECT_EQ(AdWriteRec(nullptr, 1, &blk, &len), 0);
  EXPECT_EQ(blk, nullptr);
  EXPECT_EQ(len, 0);
  // The default scratch size is the header plus a full block of records: 36 + 297 * 104 = 30924.
  int recs = 0, scratch = 0;
  AdSizeInfo(&recs, &scratch);
  EXPECT_EQ(recs, 297);
  EXPECT_EQ(scratch, 30924);
}

// A built block read back gives its own records (not the self-
// identification), then state 3.
TEST(AdBlocks, ReadBack) {
  unsigned char *blk = nullptr;
  int len = 0;
  AD_REC a = Rec(AD_PROFILE, "first"), b = Rec(AD_TIMEINFO, "second");
  ASSERT_EQ(AdWriteRec(&a, 1, &blk, &len), 0);
  ASSERT_EQ(AdWriteRec(&b, 2, &blk, &len), 0);
  std::string copy(reinterpret_cast<char *>(blk), static_cast<size_t>(len));
  // The state must start at AD_READ_FIRST, and AdReadRec moves it on with each call.
  int state = AD_READ_FIRST;
  AD_REC *rec = nullptr;
  // The self-identification record in front is skipped, so the first record returned is the first
  // one written.
  ASSERT_EQ(AdReadRec(reinterpret_cast<const unsigned char *>(copy.data()), len, &state, &rec), 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->opcode, AD_PROFILE);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec->data), 5), "first");
  EXPECT_EQ(state, AD_READ_MORE);
  ASSERT_EQ(AdReadRec(reinterpret_cast<const unsigned char *>(copy.data()), len, &state, &rec), 0);
  EXPECT_EQ(rec->opcode, AD_TIMEINFO);
  EXPECT_EQ(state, AD_READ_LAST);
}

TEST(AdBlocks, ReceivedBlockChecks) {
  // Two external records make a block of 36 + 2 * 104 = 244 bytes, so 243 is one short and the
  // 20-byte header-only case is 224 short.
  const std::string two = ExtRec(AD_PROFILE) + ExtRec(AD_TIMEINFO);
  struct Case {
    const char *what;
    std::string block;
    int length_delta, rc;
  } cases[] = {
      {"whole", Block(2, two), 0, 0},
      {"one byte short", Block(2, two).substr(0, 243), -1, ADEHEAD_DESTROYED},
      {"one byte more", Block(2, two) + "x", 1, ADEHEAD_DESTROYED},
      {"eye-catcher", "AD-EYECATCHX" + Block(2, two).substr(12), 0, ADEHEAD_DESTROYED},
      {"version 2", Block(2, two, 2), 0, ADEHEAD_DESTROYED},
      {"version 0", Block(2, two, 0), 0, 0},
      {"record size", Block(2, two, 1, "        105"), 0, ADEHEAD_DESTROYED},
      {"count text", Block(2, two, 1, "        104").replace(25, 11, "      two  "), 0, ADEHEAD_DESTROYED},
      {"header only", Block(2, two).substr(0, 20), -224, ADEHEAD_DESTROYED},
  };
  for (const Case &c : cases) {
    int state = AD_READ_FIRST;
    // rec starts as a non-null marker so a failing call can be seen to set it to nullptr.
    AD_REC *rec = reinterpret_cast<AD_REC *>(1);
    const int len = static_cast<int>(c.block.size());
    EXPECT_EQ(AdReadRec(reinterpret_cast<const unsigned char *>(c.block.data()), len, &state, &rec), c.rc)
        << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(rec, nullptr) << c.what;
    }
  }
  int state = AD_READ_FIRST;
  AD_REC *rec = nullptr;
  // A null block is refused with ADEINVAL before any header check.
  EXPECT_EQ(AdReadRec(nullptr, 0, &state, &rec), ADEINVAL);
}

// A block of only the self-identification record reads as no record.
TEST(AdBlocks, OnlySelfIdentification) {
  // A self-identification record in first place is skipped as usual, which here leaves no record:
  // rc 0, rec nullptr, and the last state at once.
  const std::string b = Block(1, ExtRec(AD_SELFIDENT));
  int state = AD_READ_FIRST;
  AD_REC *rec = reinterpret_cast<AD_REC *>(1);
  ASSERT_EQ(AdReadRec(reinterpret_cast<const unsigned char *>(b.data()), static_cast<int>(b.size()), &state, &rec),
            0);
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(state, AD_READ_LAST);
  // A self-identification record in a later place is an ordinary record.
  const std::string c = Block(2, ExtRec(AD_PROFILE) + ExtRec(AD_SELFIDENT));
  state = AD_READ_FIRST;
  // The first call returns the profile record; only the second reaches the self-identification
  // record in second place.
  AdReadRec(reinterpret_cast<const unsigned char *>(c.data()), static_cast<int>(c.size()), &state, &rec);
  AdReadRec(reinterpret_cast<const unsigned char *>(c.data()), static_cast<int>(c.size()), &state, &rec);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->opcode, AD_SELFIDENT);
}

// Unnamed or out-of-range opcodes are named AD_OPCODE_ plus the number, and unknown error codes
// and storage types come back as their decimal text.
TEST(AdNames, OpcodesCodesTypes) {
  EXPECT_STREQ(AdOpcodeText(21), "AD_RZL_STRG");
  EXPECT_STREQ(AdOpcodeText(92), "AD_VIRTUAL_DDIC_MODE");
  EXPECT_STREQ(AdOpcodeText(24), "AD_OPCODE_24");
  EXPECT_STREQ(AdOpcodeText(53), "AD_OPCODE_53");
  EXPECT_STREQ(AdOpcodeText(200), "AD_OPCODE_200");
  char t[32];
  EXPECT_STREQ(AdErrorText(-3, t), "ADEHEAD_DESTROYED");
  EXPECT_STREQ(AdErrorText(1, t), "ADCALLBACKNOTDEFINED");
  EXPECT_STREQ(AdErrorText(-9, t), "-9");
  EXPECT_STREQ(AdStrgText(99), "99");
  EXPECT_STREQ(AdStrgText(17), "TYPE_READALL_OFFSET_LC");
  struct {
    int type;
    const char *name;
  } fav[] = {{0, "BEST"},   {100, "BEST"},         {101, "RANDOM"},        {200, "RANDOM"},
             {201, "ROUND_ROBIN"}, {202, "WEIGHTED_ROUND_ROBIN"}, {255, "ROUND_ROBIN"}, {256, "256"}, {-1, "-1"}};
  // Favourite types up to 100 read as BEST, 101 to 200 as RANDOM, 201 and 203 to 255 as
  // ROUND_ROBIN and 202 as WEIGHTED_ROUND_ROBIN, while values outside 0 to 255 come back as
  // numbers.
  for (auto f : fav) {
    char b[64];
    EXPECT_STREQ(AdGetFavType(f.type, b), f.name) << f.type;
  }
  // Without a buffer AdGetFavType gives an empty text.
  EXPECT_STREQ(AdGetFavType(1, nullptr), "");
  EXPECT_EQ(AdKeyVersion(), 1);
}

// ---- executor ----------------------------------------------------------------------------

int three_parts(const unsigned char *rq, unsigned char *rp, unsigned char *status) {
  // The call count is kept across calls and reset after the third reply, so each request gets
  // parts 0, 1 and 2 and the next request starts at 0 again.
  static int n = 0;
  memcpy(rp, rq, 10);
  rp[10] = static_cast<unsigned char>('0' + n);
  *status = ++n < 3 ? AD_STAT_MORE : AD_STAT_LAST;
  if (*status == AD_STAT_LAST)
    n = 0;
  // The return value 7 shows up as errno_ in every reply record of this handler.
  return 7;
}

// This handler always asks to be called again, so its replies only stop when the reply area is
// full.
int endless(const unsigned char *, unsigned char *, unsigned char *status) {
  *status = AD_STAT_MORE;
  return 0;
}

int seen_level = -1;
// This is the four-argument handler form, which also gets the access level the block was executed
// with.
int with_level(const unsigned char *, unsigned char *rp, unsigned char *status, int level) {
  seen_level = level;
  rp[0] = 'L';
  *status = AD_STAT_LAST;
  return 0;
}

class AdExec : public ::testing::Test {
protected:
  // Handler definitions and counting made by one test are undone here so a later test does not see
  // them.
  void TearDown() override {
    AdClearOpcodes();
    AdDeactivateStat();
  }
  static std::vector<AD_REC_EXT> Replies(const unsigned char *blk, int len) {
    std::vector<AD_REC_EXT> v;
    // Reply records are counted from the length, since each record after the header is AD_REC_LEN
    // bytes.
    int n = (len - AD_HDR_LEN) / AD_REC_LEN;
    for (int i = 0; i < n; ++i) {
      AD_REC_EXT r;
      memcpy(&r, blk + AD_HDR_LEN + i * AD_REC_LEN, AD_REC_LEN);
      v.push_back(r);
    }
    return v;
  }
};

TEST_F(AdExec, RecordsHandlersAndReplies) {
  ASSERT_EQ(AdDefOpcode(3, three_parts), 0);
  // Opcode 100 is outside the handler table and is refused with -1.
  EXPECT_EQ(AdDefOpcode(100, three_parts), -1);
  // Counting is turned on so that AdAccessOpcode below has calls to report.
  AdActivateStat();
  const std::string in = Block(5, ExtRec(AD_SELFIDENT) + ExtRec(3) + ExtRec(AD_PROFILE, 0, 1) + ExtRec(4) +
                                      ExtRec(AD_ECHO, 0, 0, 0, 'e'));
  unsigned char *rp = nullptr;
  int rl = 0;
  ASSERT_EQ(AdExecBlk(reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()), &rp, &rl), 0);
  ASSERT_NE(rp, nullptr);
  // The reply header counts 6 records: self-identification, the three parts of opcode 3, opcode 4
  // and the echo; the byte at 13 is 2 here and 1 in built blocks.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rp), 36), std::string("AD-EYECATCH\0\x01\x02        104          6", 36));
  auto r = Replies(rp, rl);
  ASSERT_EQ(r.size(), 6u);
  // Self-identification: result 0, blank data.
  EXPECT_EQ(r[0].opcode, AD_SELFIDENT);
  EXPECT_EQ(r[0].errno_, 0);
  EXPECT_EQ(r[0].ex, 1);
  // Three replies to one request, numbered.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[1 + i].opcode, 3);
    // ser numbers the parts of a multi-part reply from 0.
    EXPECT_EQ(r[1 + i].ser, i);
    EXPECT_EQ(r[1 + i].ex, 1);
    EXPECT_EQ(r[1 + i].errno_, 7);
    EXPECT_EQ(r[1 + i].data[10], '0' + i);
  }
  // The executed record is skipped; opcode 4 has no handler.
  EXPECT_EQ(r[4].opcode, 4);
  EXPECT_EQ(r[4].errno_, ADCALLBACKNOTDEFINED);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r[4].data), 100), std::string(100, ' '));
  // The echo came with the first handler.
  EXPECT_EQ(r[5].opcode, AD_ECHO);
  EXPECT_EQ(r[5].errno_, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r[5].data), 100), std::string(100, 'e'));
  int counts[2] = {9, 9};
  // Mode 2 reads the call count into counts[0], which is 1 because the handler ran for one request
  // although it gave three replies; mode 1 resets it, and an unknown mode or opcode gives -1.
  EXPECT_EQ(AdAccessOpcode(3, 2, counts), 0);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(AdAccessOpcode(3, 1, counts), 0);
  EXPECT_EQ(AdAccessOpcode(3, 2, counts), 0);
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(AdAccessOpcode(3, 5, counts), -1);
  EXPECT_EQ(AdAccessOpcode(100, 2, counts), -1);
}

TEST_F(AdExec, AccessLevelAndFailures) {
  // AdDefOpcodeSec fills a separate table that AdExecBlkConvSec uses, and the level 1 passed there
  // reaches the handler.
  ASSERT_EQ(AdDefOpcodeSec(5, with_level), 0);
  const std::string in = Block(1, ExtRec(5));
  unsigned char *rp = nullptr;
  int rl = 0;
  ASSERT_EQ(AdExecBlkConvSec(reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()), &rp,
                             &rl, 0, 1),
            0);
  EXPECT_EQ(seen_level, 1);
  // Reply data starts 4 bytes into the record, after opcode, ser, ex and the result code.
  EXPECT_EQ(rp[AD_HDR_LEN + 4], 'L');
  // Level 3 uses the plain table, where opcode 5 has no handler.
  ASSERT_EQ(AdExecBlk(reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()), &rp, &rl), 0);
  // Byte 3 of a reply record is its result code.
  EXPECT_EQ(rp[AD_HDR_LEN + 3], ADCALLBACKNOTDEFINED);

  // A handler that never ends fills the reply area.
  ASSERT_EQ(AdDefOpcode(6, endless), 0);
  const std::string six = Block(1, ExtRec(6));
  // A handler that never sends its last reply ends the execution with ADEBLKTOOLARGE.
  EXPECT_EQ(AdExecBlk(reinterpret_cast<const unsigned char *>(six.data()), static_cast<int>(six.size()), &rp, &rl),
            ADEBLKTOOLARGE);
  // 100 bytes cannot hold the 36-byte header plus a 104-byte record, so the header check refuses
  // it.
  const std::string broken = Block(1, ExtRec(6)).substr(0, 100);
  EXPECT_EQ(AdExecBlk(reinterpret_cast<const unsigned char *>(broken.data()), static_cast<int>(broken.size()), &rp,
                      &rl),
            ADEHEAD_DESTROYED);
  EXPECT_EQ(AdExecBlk(nullptr, 0, &rp, &rl), ADEINVAL);
}

// The executor's own reply area given back as input, and an EBCDIC partner.
TEST_F(AdExec, ReplyAsInputAndForeignPartner) {
  const std::string in = Block(1, ExtRec(AD_ECHO, 0, 0, 0, 'q'));
  unsigned char *rp = nullptr;
  int rl = 0;
  // The block holds only an echo record, so this handler is defined but never called.
  ASSERT_EQ(AdDefOpcode(1, three_parts), 0);
  ASSERT_EQ(AdExecBlk(reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()), &rp, &rl), 0);
  // The reply's record is executed (ex 1), so a second run skips it.
  unsigned char *rp2 = nullptr;
  int rl2 = 0;
  ASSERT_EQ(AdExecBlk(rp, rl, &rp2, &rl2), 0);
  // The reply's records already have ex set and are skipped, so the second reply is a bare header.
  EXPECT_EQ(rl2, AD_HDR_LEN);

  std::string e = in;
  // Only the text fields of the header, bytes 0 to 11 and 14 to 35, are converted; the binary
  // bytes 12 and 13 stay as they are.
  A7nToE8nInPlace(&e[0], 12);
  A7nToE8nInPlace(&e[14], 22);
  // The last argument 1 tells the executor the partner is EBCDIC, so the reply header comes back
  // in EBCDIC and is converted back here to compare.
  ASSERT_EQ(AdExecBlkConv(reinterpret_cast<const unsigned char *>(e.data()), static_cast<int>(e.size()), &rp, &rl, 1),
            0);
  std::string hdr(reinterpret_cast<char *>(rp), 36);
  E8nToA7nInPlace(&hdr[0], 12);
  E8nToA7nInPlace(&hdr[14], 22);
  EXPECT_EQ(hdr, std::string("AD-EYECATCH\0\x01\x02        104          1", 36));
  // The caller's block is left as it was.
  EXPECT_NE(e.substr(0, 11), "AD-EYECATCH");
}

} // namespace
