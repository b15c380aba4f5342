// The storage area kept in this process: set-up, slots, writes, creates,
// deletes, reads, read-alls, access levels, long texts and the dump.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include "krn/ad/adxx.h"
#include "krn/adtl/adtlxx.h"
#include "krn/adtl/adtlxxarea.h"
#include "tests/krn/adtl/adtlareatest.h"
#include "tests/krn/kuv/errtest.h"

namespace {

using adtltest::AreaTest;
using adtltest::Favourite;
using adtltest::Name;
using adtltest::Reply;
using adtltest::Ask;
using adtltest::Text40;

TEST(AdtlSetUp, TablesAndCounts) {
  AdtlHdl *h = AdtlCreateHdl(0, 50, 0);
  ASSERT_NE(h, nullptr);
  const AdtlStrgArea *a = h->area;
  EXPECT_EQ(a->version, 1);
  EXPECT_EQ(a->size, 80);
  EXPECT_EQ(a->name_len, 20);
  EXPECT_EQ(a->text_len, 40);
  EXPECT_EQ(a->long_text_len, 200);
  EXPECT_EQ(a->max_text, 150);
  EXPECT_EQ(a->max_intg, 0);
  EXPECT_EQ(a->max_long_text, 0);
  EXPECT_EQ(a->intg, nullptr);
  EXPECT_EQ(a->long_text, nullptr);
  EXPECT_NE(a->text, nullptr);
  AdtlDestroyHdl(&h);
  EXPECT_EQ(h, nullptr);
  AdtlDestroyHdl(&h);

  // Sizes no table can have.
  EXPECT_EQ(AdtlCreateHdl(-1, 0, 0), nullptr);
  EXPECT_EQ(AdtlCreateHdl(0, 0, 2000000000), nullptr);
}

TEST(AdtlSetUp, DefaultArea) {
  errtest::TraceCapture trace(2);
  ASSERT_EQ(AdtlInit(5, 120, 7), 0);
  // A second set-up keeps the area and its entries.
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqWriteText(d, Name("KEPT").c_str(), Text40("value").c_str()), 0);
  ASSERT_EQ(Ask(d).back().rc, 0);
  ASSERT_EQ(AdtlInit(1, 1, 1), 0);
  ASSERT_EQ(AdtlStrgBldRqReadText(d, Name("KEPT").c_str()), 0);
  EXPECT_EQ(Ask(d).back().rc, 0);
  AdtlFree();
  EXPECT_NE(trace.Text().find("AdtlFree: free adtl storage\n"), std::string::npos);
  // A request finds no area and sets one up with 200 slots of each kind.
  std::vector<Reply> r = Ask(d);
  EXPECT_EQ(r.back().rc, AD_RZL_STRG_NOT_FOUND);
  const std::string t = trace.Text();
  EXPECT_NE(t.find("AdtlIInit: allocate memory for 200 integer values (12000 bytes at"), std::string::npos) << t;
  EXPECT_NE(t.find("AdtlIInit: allocate memory for 200 long text values (44000 bytes at"), std::string::npos) << t;
  AdtlFree();
}

// Favourite records take slots from 0, other short texts from 100; a full
// table grows by 200 and the entry takes the first new slot.
TEST_F(AreaTest, ShortTextSlots) {
  ASSERT_EQ(WriteText("PLAIN", "plain text"), 0);
  ASSERT_EQ(WriteText("GROUP_A", Favourite(2)), 0);
  EXPECT_EQ(TextSlot(0).substr(0, 20), Name("GROUP_A"));
  EXPECT_EQ(TextSlot(100).substr(0, 20), Name("PLAIN"));
  EXPECT_EQ(area()->peek_text, 101);
  for (int i = 1; i < 50; ++i)
    ASSERT_EQ(WriteText("P" + std::to_string(i), "x"), 0);
  EXPECT_EQ(area()->max_text, 150);
  EXPECT_EQ(area()->peek_text, 150);
  ASSERT_EQ(WriteText("GROWN", "y"), 0);
  EXPECT_EQ(area()->max_text, 350);
  EXPECT_EQ(area()->peek_text, 151);
  EXPECT_EQ(TextSlot(150), Name("GROWN") + Text40("y"));
  EXPECT_EQ(TextSlot(151), std::string(60, '\0'));
  // Slots 1 to 99 stayed free for favourites.
  for (int i = 1; i < 100; ++i)
    ASSERT_EQ(TextSlot(i)[0], '\0') << i;
}

TEST_F(AreaTest, IntegerTableGrowsFromNothing) {
  EXPECT_EQ(area()->intg, nullptr);
  ASSERT_EQ(WriteIntg("LOAD", 7), 0);
  EXPECT_EQ(area()->max_intg, 200);
  EXPECT_EQ(area()->peek_intg, 1);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqReadIntg(d, Name("LOAD").c_str()), 0);
  Reply r = Ask(d).back();
  ASSERT_EQ(r.rc, 0);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(r.intg(i), 7 + i);
}

// Create of an existing entry gives 5 and keeps its value; a write
// replaces it; reads of a missing name give 4.
TEST_F(AreaTest, CreateWriteRead) {
  ASSERT_EQ(WriteText("T", "first", true), 0);
  EXPECT_EQ(WriteText("T", "second", true), AD_RZL_STRG_EXISTS);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqReadText(d, Name("T").c_str()), 0);
  EXPECT_EQ(Ask(d).back().value(0, 40), Text40("first"));
  ASSERT_EQ(WriteText("T", "second"), 0);
  Reply r = Ask(d).back();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.type(), STRG_TYPE_READ_C);
  EXPECT_EQ(r.name(), Name("T"));
  EXPECT_EQ(r.value(0, 40), Text40("second"));

  ASSERT_EQ(WriteIntg("I", 1, true), 0);
  EXPECT_EQ(WriteIntg("I", 100, true), AD_RZL_STRG_EXISTS);
  ASSERT_EQ(AdtlStrgBldRqReadIntg(d, Name("I").c_str()), 0);
  EXPECT_EQ(Ask(d).back().intg(9), 10);
  ASSERT_EQ(WriteIntg("I", -100), 0);
  EXPECT_EQ(Ask(d).back().intg(0), -100);

  ASSERT_EQ(AdtlStrgBldRqReadText(d, Name("NONE").c_str()), 0);
  EXPECT_EQ(Ask(d).back().rc, AD_RZL_STRG_NOT_FOUND);
  ASSERT_EQ(AdtlStrgBldRqReadIntg(d, Name("NONE").c_str()), 0);
  EXPECT_EQ(Ask(d).back().rc, AD_RZL_STRG_NOT_FOUND);
}

TEST_F(AreaTest, DeleteAndPeek) {
  for (const char *n : {"A", "B", "C"})
    ASSERT_EQ(WriteText(n, n), 0);
  ASSERT_EQ(area()->peek_text, 103);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqDelText(d, Name("B").c_str()), 0);
  ASSERT_EQ(Ask(d).back().rc, 0);
  EXPECT_EQ(area()->peek_text, 103);
  ASSERT_EQ(AdtlStrgBldRqDelText(d, Name("C").c_str()), 0);
  ASSERT_EQ(Ask(d).back().rc, 0);
  EXPECT_EQ(area()->peek_text, 101);
  EXPECT_EQ(Ask(d).back().rc, AD_RZL_STRG_NOT_FOUND);
  // The freed slot is taken again; a deleted entry is not found.
  ASSERT_EQ(WriteText("D", "d"), 0);
  EXPECT_EQ(TextSlot(101).substr(0, 20), Name("D"));
  ASSERT_EQ(AdtlStrgBldRqReadText(d, Name("B").c_str()), 0);
  EXPECT_EQ(Ask(d).back().rc, AD_RZL_STRG_NOT_FOUND);

  ASSERT_EQ(WriteIntg("X", 1), 0);
  ASSERT_EQ(AdtlStrgBldRqDelIntg(d, "X"), 0);
  ASSERT_EQ(Ask(d).back().rc, 0);
  EXPECT_EQ(area()->peek_intg, 0);
}

// A name whose first byte is zero would match freed slots (whose names are
// zeroed but whose values stay): it is refused.
TEST_F(AreaTest, EmptyNameRefused) {
  ASSERT_EQ(WriteText("SECRET", "old value"), 0);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqDelText(d, Name("SECRET").c_str()), 0);
  ASSERT_EQ(Ask(d).back().rc, 0);
  for (int type : {STRG_TYPE_READ_C, STRG_TYPE_WRITE_C, STRG_TYPE_DEL_C, STRG_TYPE_READ_I}) {
    ASSERT_EQ(AdtlStrgBldRqReadText(d, Name("X").c_str()), 0);
    d[0] = static_cast<unsigned char>(type);
    memset(d + 4, 0, 20);
    std::vector<Reply> r = Ask(d);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rc, AD_STRG_INVALID_ARG) << type;
    EXPECT_EQ(r[0].value(0, 9), std::string(9, '\0')) << type;
  }
  EXPECT_EQ(TextSlot(100).substr(20, 9), "old value");
  // A request type the engine does not know.
  ASSERT_EQ(AdtlStrgBldRqInv(d), 0);
  EXPECT_EQ(Ask(d).back().rc, AD_STRG_ERROR);
}

TEST_F(AreaTest, ReadAllIntegers) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(WriteIntg("N" + std::to_string(i), 10 * i), 0);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqReadallIntg2(d, 0, 90), 0);
  std::vector<Reply> r = Ask(d);
  ASSERT_EQ(r.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].rc, 0);
    EXPECT_EQ(r[i].status, AD_STAT_MORE);
    EXPECT_EQ(r[i].type(), STRG_TYPE_READ_I);
    EXPECT_EQ(r[i].name(), Name("N" + std::to_string(i)));
    EXPECT_EQ(r[i].intg(1), 10 * i + 1);
  }
  EXPECT_EQ(r[3].type(), STRG_TYPE_READ_I);
  EXPECT_EQ(r[3].rc, AD_RZL_STRG_NOT_FOUND);
  EXPECT_EQ(r[3].status, AD_STAT_LAST);
  // The plain read-all of integers answers the same.
  ASSERT_EQ(AdtlStrgBldRqReadallIntg(d), 0);
  EXPECT_EQ(Ask(d).size(), 4u);
}

// Marked read-alls: the offset skips used entries, max_elems ends the
// reply, and a larger bound than 290 is lowered.
TEST_F(AreaTest, ReadAllTextsWithMarker) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(WriteText("E" + std::to_string(i), "text " + std::to_string(i)), 0);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqReadallText2(d, 2, 2), 0);
  std::vector<Reply> r = Ask(d);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name(), Name("E2"));
  EXPECT_EQ(r[0].status, AD_STAT_MORE);
  EXPECT_EQ(r[1].name(), Name("E3"));
  EXPECT_EQ(r[1].value(0, 40), Text40("text 3"));
  EXPECT_EQ(r[1].status, AD_STAT_LAST);
  EXPECT_EQ(r[1].rc, 0);

  // Past the last entry: one record with 4.
  ASSERT_EQ(AdtlStrgBldRqReadallText2(d, 5, 2), 0);
  r = Ask(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rc, AD_RZL_STRG_NOT_FOUND);

  errtest::TraceCapture trace(2);
  ASSERT_EQ(AdtlStrgBldRqReadallText2(d, 0, 1000), 0);
  r = Ask(d);
  EXPECT_EQ(hdl_->max_elems, 290);
  EXPECT_EQ(r.size(), 6u);
  EXPECT_NE(trace.Text().find("AdIXStrg: adjust maxElems 1000 => 290)\n"), std::string::npos);
  EXPECT_NE(trace.Text().find("  Type STRG_TYPE_READALL_OFFSET_C (16)\n"), std::string::npos);
}

TEST_F(AreaTest, ReadAllBoundedWithoutMarker) {
  for (int i = 0; i < 95; ++i)
    ASSERT_EQ(WriteIntg("N" + std::to_string(i), i), 0);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqReadallIntg(d), 0);
  std::vector<Reply> r = Ask(d);
  ASSERT_EQ(r.size(), 90u);
  EXPECT_EQ(r.back().status, AD_STAT_LAST);
  EXPECT_EQ(r.back().rc, 0);
  EXPECT_EQ(r.back().name(), Name("N89"));
}

// A read-all of every kind goes from integers to short texts to long texts
// (each long text as three parts); the offset counts across the kinds.
TEST_F(AreaTest, ReadAllEveryKind) {
  Use(AdtlCreateHdl(2, 0, 2));
  ASSERT_EQ(WriteIntg("I1", 1), 0);
  ASSERT_EQ(WriteIntg("I2", 2), 0);
  ASSERT_EQ(WriteText("C1", "c1"), 0);
  ASSERT_EQ(WriteText("F1", Favourite(1)), 0);
  ASSERT_EQ(WriteLong("L1", std::string(150, 'a') + std::string(50, 'b')), 0);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqReadall(d), 0);
  std::vector<Reply> r = Ask(d);
  ASSERT_EQ(r.size(), 8u);
  const int types[8] = {21, 21, 22, 22, 23, 23, 23, 23};
  const char *names[7] = {"I1", "I2", "F1", "C1", "L1", "L1", "L1"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(r[i].type(), types[i]) << i;
    if (i < 7) {
      EXPECT_EQ(r[i].rc, 0) << i;
      EXPECT_EQ(r[i].name(), Name(names[i])) << i;
    }
  }
  EXPECT_EQ(r[4].data[2], 0);
  EXPECT_EQ(r[5].data[2], 70);
  EXPECT_EQ(r[6].data[2], 140);
  EXPECT_EQ(r[6].data[3], 60);
  EXPECT_EQ(r[6].value(0, 60), std::string(10, 'a') + std::string(50, 'b'));
  EXPECT_EQ(r[7].rc, AD_RZL_STRG_NOT_FOUND);
  EXPECT_EQ(r[7].status, AD_STAT_LAST);

  ASSERT_EQ(AdtlStrgBldRqReadall2(d, 3, 90), 0);
  r = Ask(d);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].name(), Name("C1"));
  EXPECT_EQ(r[1].name(), Name("L1"));
}

// Long texts: written in three parts and read back whole, created only
// once, refused beyond their 200 bytes; a read-all answers each text as its
// three parts and never ends a reply inside a text.
TEST_F(AreaTest, LongTexts) {
  Use(AdtlCreateHdl(0, 0, 1));
  AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += static_cast<char>('A' + i % 26);
  ASSERT_EQ(WriteLong("LONG", text), 0);
  ASSERT_EQ(WriteLong("SHORT", "short"), 0);
  EXPECT_EQ(area()->max_long_text, 201);

  // Read through the block executor and assembled by the client's parser.
  AD_REC rec;
  AdInitRec(&rec);
  rec.opcode = AD_RZL_STRG;
  ASSERT_EQ(AdtlStrgBldRqReadLongText(rec.data, Name("LONG").c_str()), 0);
  unsigned char *blk = nullptr, *reply = nullptr;
  int len = 0, reply_len = 0;
  ASSERT_EQ(AdWriteRec(&rec, 1, &blk, &len), 0);
  ASSERT_EQ(AdExecBlkConvSec(blk, len, &reply, &reply_len, 0, 2), 0);
  ASSERT_EQ(reply_len, AD_HDR_LEN + 3 * AD_REC_LEN);
  std::vector<unsigned char> copy(reply, reply + reply_len);
  char *name = nullptr, *value = nullptr;
  int ns = 0, nl = 0, vs = 0, vl = 0;
  ASSERT_EQ(AdtlStrgRspGetLongText(copy.data(), reply_len, &name, &ns, &nl, &value, &vs, &vl), 0);
  EXPECT_EQ(std::string(name, 4), "LONG");
  EXPECT_EQ(std::string(value, static_cast<size_t>(vl)), text);

  // Each part of a text that is not there gives 4.
  ASSERT_EQ(AdtlStrgBldRqReadLongText(rec.data, Name("NONE").c_str()), 0);
  std::vector<Reply> r = Ask(rec.data);
  ASSERT_EQ(r.size(), 3u);
  for (const Reply &p : r)
    EXPECT_EQ(p.rc, AD_RZL_STRG_NOT_FOUND);

  AD_REC parts[3];
  ASSERT_EQ(AdtlStrgBldRqCreateLongText(parts, Name("LONG").c_str(), std::string(200, 'z').c_str()), 0);
  EXPECT_EQ(Ask(parts[0].data).back().rc, AD_RZL_STRG_EXISTS);

  // A part beyond the value changes nothing; a length beyond the request's
  // 76 value bytes is cut to them.
  ASSERT_EQ(AdtlStrgBldRqWriteLongText(parts, Name("LONG").c_str(), "new"), 0);
  parts[1].data[2] = 201;
  EXPECT_EQ(Ask(parts[1].data).back().rc, AD_RZL_STRG_ERROR);
  parts[1].data[2] = 120;
  parts[1].data[3] = 255;
  EXPECT_EQ(Ask(parts[1].data).back().rc, 0);
  const std::string stored(reinterpret_cast<const char *>(area()->long_text) + 20, 200);
  EXPECT_EQ(stored.substr(0, 120), text.substr(0, 120));
  EXPECT_EQ(stored.substr(120, 80), std::string(76, '\0') + "    ");

  // Read-all with max_elems 2 still answers the first text whole.
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqReadallTextLong2(d, 0, 2), 0);
  r = Ask(d);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].status, AD_STAT_LAST);
  // The offset counts texts.
  ASSERT_EQ(AdtlStrgBldRqReadallTextLong2(d, 1, 90), 0);
  r = Ask(d);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].name(), Name("SHORT"));
  EXPECT_EQ(r[0].value(0, 70), "short" + std::string(65, '\0'));
  EXPECT_EQ(r[3].rc, AD_RZL_STRG_NOT_FOUND);
  AdClearOpcodes();
}

// A long text created in a slot freed before carries nothing of the text
// deleted from it.
TEST_F(AreaTest, ReusedLongTextSlot) {
  Use(AdtlCreateHdl(0, 0, 1));
  ASSERT_EQ(WriteLong("OLD", std::string(200, 's')), 0);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqDelLongText(d, Name("OLD").c_str()), 0);
  ASSERT_EQ(Ask(d).back().rc, 0);
  AD_REC parts[3];
  ASSERT_EQ(AdtlStrgBldRqWriteLongText(parts, Name("NEW").c_str(), ""), 0);
  ASSERT_EQ(Ask(parts[2].data).back().rc, 0);
  EXPECT_EQ(area()->peek_long_text, 1);
  const std::string stored(reinterpret_cast<const char *>(area()->long_text), 220);
  EXPECT_EQ(stored.substr(0, 20), Name("NEW"));
  EXPECT_EQ(stored.substr(20, 140), std::string(140, ' '));
  EXPECT_EQ(stored.substr(160, 60), std::string(60, '\0'));
}

// At access level 1 every change and the dump are refused; reads work.
TEST_F(AreaTest, AccessLevelOne) {
  ASSERT_EQ(WriteText("T", "kept"), 0);
  ASSERT_EQ(WriteIntg("I", 1), 0);
  EXPECT_EQ(WriteText("T", "changed", false, 1), AD_RZL_ACCESS_DENIED);
  EXPECT_EQ(WriteText("NEW", "x", true, 1), AD_RZL_ACCESS_DENIED);
  EXPECT_EQ(WriteIntg("I", 50, false, 1), AD_RZL_ACCESS_DENIED);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqDelText(d, Name("T").c_str()), 0);
  EXPECT_EQ(Ask(d, 1).back().rc, AD_RZL_ACCESS_DENIED);
  ASSERT_EQ(AdtlStrgBldRqDump(d), 0);
  EXPECT_EQ(Ask(d, 1).back().rc, AD_RZL_ACCESS_DENIED);
  AD_REC parts[3];
  ASSERT_EQ(AdtlStrgBldRqWriteLongText(parts, Name("L").c_str(), "x"), 0);
  EXPECT_EQ(Ask(parts[0].data, 1).back().rc, AD_RZL_ACCESS_DENIED);
  EXPECT_EQ(area()->peek_text, 101);
  EXPECT_EQ(area()->max_long_text, 0);

  ASSERT_EQ(AdtlStrgBldRqReadText(d, Name("T").c_str()), 0);
  Reply r = Ask(d, 1).back();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.value(0, 40), Text40("kept"));
  ASSERT_EQ(AdtlStrgBldRqReadallIntg(d), 0);
  EXPECT_EQ(Ask(d, 1).front().intg(0), 1);
}

TEST_F(AreaTest, Dump) {
  Use(AdtlCreateHdl(1, 0, 1));
  ASSERT_EQ(WriteIntg("LOAD", -3), 0);
  ASSERT_EQ(WriteText("TEXT", "hello"), 0);
  ASSERT_EQ(WriteLong("LONG", "long one"), 0);
  errtest::TraceCapture trace(1);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqDump(d), 0);
  EXPECT_EQ(Ask(d).back().rc, 0);
  // The lines without their thread prefixes.
  const std::string t = std::regex_replace(trace.Text(), std::regex("\\[Thr [0-9]+\\] "), "");
  char expect[512];
  snprintf(expect, sizeof expect,
           "-----------  Adm Storage Area  -----------\n"
           "------------------------------------------\n"
           " Integer storage : peek=1 max=1 at %p\n"
           "   0 LOAD                 [-3] [-2] [-1] [0] [1] [2] [3] [4] [5] [6]\n"
           " Short text storage : peek=101 max=300 at %p\n",
           static_cast<void *>(area()->intg), static_cast<void *>(area()->text));
  EXPECT_NE(t.find(expect), std::string::npos) << t;
  EXPECT_NE(t.find(" 100 TEXT                 hello" + std::string(35, ' ') + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("   0 LONG                 long one\n"), std::string::npos) << t;
}

} // namespace
