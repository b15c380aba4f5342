// Typed storage over the message server: request blocks built record by
// record, sent as administration messages, executed by the test message
// server's storage (which checks every request byte) and the reply blocks
// read with the parsers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/ad/adxx.h"
#include "krn/adtl/adtlxx.h"
#include "krn/ms/msxx.h"
#include "krn/rscp/rscpsce8.h"
#include "tests/krn/adtl/adtlareatest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

using mspeer::Script;

// Script steps for the peer: expect the login, answer it, expect logout and close; each kStorage
// step serves one request block, so a test lists one kStorage for each Exchange it makes.
const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8})";
const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4})";
const char kClose[] = R"({"op":"expect_close"})";
const char kStorage[] = R"({"op":"adstorage"})";

using adtltest::Name;

class AdtlStorage : public mspeer::ConnTest {
protected:
  // Every record gets the storage opcode here, so the request builders in the tests only have to
  // fill each record's data.
  void SetUp() override {
    ConnTest::SetUp();
    for (AD_REC &r : recs_) {
      AdInitRec(&r);
      r.opcode = AD_RZL_STRG;
    }
  }
  int Attach(const mspeer::Peer &peer) {
    return MsIAttach(&conn_, "-", "-", 0, "127.0.0.1", peer.Port().c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0);
  }
  // Sends recs_[0..n-1] as one block; the reply block's records.
  std::vector<AD_REC> Exchange(int n) {
    // AdWriteRec gets 1 for the first record and 2 for the rest, building recs_[0..n-1] into one
    // block in blk.
    unsigned char *blk = nullptr;
    int len = 0;
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(AdWriteRec(&recs_[i], i == 0 ? 1 : 2, &blk, &len), 0);
    // The key is zeroed before the send, and the same key is passed to MsIReceive so that it takes
    // the answer to this message.
    unsigned char key[8] = {};
    EXPECT_EQ(MsISnd2(&conn_, blk, len, nullptr, 0, "-", 0, key, MS_ADMIN, MS_ADM_OPCODES, 0), 0);
    unsigned char *data = nullptr;
    int dlen = 0;
    EXPECT_EQ(MsIReceive(&conn_, &data, &dlen, key, nullptr, nullptr, 5000, 0), 0) << Trace();
    // The reply is kept in reply_ so that the whole block can later go to AdtlStrgRspGetLongText;
    // each record read from it is copied into out.
    reply_.assign(data, data + dlen);
    std::vector<AD_REC> out;
    // Records are read until the state no longer says more follow; a read error or a missing
    // record ends the list early, which the callers' size checks then catch.
    int state = AD_READ_FIRST;
    do {
      AD_REC *r = nullptr;
      if (AdReadRec(reply_.data(), dlen, &state, &r) != 0 || r == nullptr)
        break;
      out.push_back(*r);
    } while (state == AD_READ_MORE);
    return out;
  }
  AD_REC recs_[8];
  std::vector<unsigned char> reply_;
};

// Create, read back, not found, write and delete of every kind.
TEST_F(AdtlStorage, EntriesOfEveryKind) {
  mspeer::Peer peer(Script({{kLogin, kAccept, R"({"op":"storage","entries":[{"kind":"C","name":"GROUP_A","value":"text of a"}]})",
                             kStorage, kStorage, kStorage, kStorage, kLogout, kClose}}));
  ASSERT_EQ(Attach(peer), 0) << Trace();
  const int32_t ints[10] = {1, 2, 3, -4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(AdtlStrgBldRqCreateIntg(recs_[0].data, Name("LOAD").c_str(), ints), 0);
  ASSERT_EQ(AdtlStrgBldRqReadIntg(recs_[1].data, Name("LOAD").c_str()), 0);
  ASSERT_EQ(AdtlStrgBldRqReadText(recs_[2].data, Name("GROUP_A").c_str()), 0);
  ASSERT_EQ(AdtlStrgBldRqReadText(recs_[3].data, Name("NOPE").c_str()), 0);
  // A second create of LOAD in the same block gives AD_RZL_STRG_EXISTS in r[4], as the first
  // create has already stored it.
  ASSERT_EQ(AdtlStrgBldRqCreateIntg(recs_[4].data, Name("LOAD").c_str(), ints), 0);
  std::vector<AD_REC> r = Exchange(5);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].errno_, 0);
  EXPECT_EQ(r[1].errno_, 0);
  char *name = nullptr, *text = nullptr;
  int ns = 0, nl = 0, ts = 0, tl = 0;
  int32_t v[10] = {};
  ASSERT_EQ(AdtlStrgRspGetIntg(r[1].data, &name, &ns, &nl, v), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(nl)), "LOAD");
  EXPECT_EQ(v[3], -4);
  EXPECT_EQ(v[9], 10);
  ASSERT_EQ(AdtlStrgRspGetText(r[2].data, &name, &ns, &nl, &text, &ts, &tl), 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(tl)), "text of a");
  EXPECT_EQ(r[3].errno_, AD_RZL_STRG_NOT_FOUND);
  EXPECT_EQ(r[4].errno_, AD_RZL_STRG_EXISTS);

  // A long text in three records, read back and assembled.
  const std::string longText = std::string(120, 'x') + " and the end of it";
  // Fills recs_[0..2] with the three parts of the 138-byte text; recs_[3] then reads it back, so
  // the reply has three write answers and three read parts, six records.
  ASSERT_EQ(AdtlStrgBldRqWriteLongText(recs_, Name("BIG").c_str(), longText.c_str()), 0);
  ASSERT_EQ(AdtlStrgBldRqReadLongText(recs_[3].data, Name("BIG").c_str()), 0);
  r = Exchange(4);
  ASSERT_EQ(r.size(), 6u);
  // The long-text parser gets the whole reply block rather than one record, since the text arrives
  // spread over the read's three parts.
  ASSERT_EQ(AdtlStrgRspGetLongText(reply_.data(), static_cast<int>(reply_.size()), &name, &ns, &nl, &text, &ts, &tl),
            0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(tl)), longText);

  // Write and delete; the deleted entry is gone.
  const std::string t40 = (std::string("new text") + std::string(40, ' ')).substr(0, 40);
  // t40 pads "new text" with blanks to 40 bytes; the read in recs_[3] gets back text of length 8,
  // as the check below expects.
  ASSERT_EQ(AdtlStrgBldRqWriteText(recs_[0].data, Name("GROUP_A").c_str(), t40.c_str()), 0);
  // The name goes in unpadded here; r[1] shows the delete still succeeds and r[2] that the entry
  // is gone.
  ASSERT_EQ(AdtlStrgBldRqDelIntg(recs_[1].data, "LOAD"), 0);
  ASSERT_EQ(AdtlStrgBldRqReadIntg(recs_[2].data, Name("LOAD").c_str()), 0);
  ASSERT_EQ(AdtlStrgBldRqReadText(recs_[3].data, Name("GROUP_A").c_str()), 0);
  ASSERT_EQ(AdtlStrgBldRqDump(recs_[4].data), 0);
  // A request type the storage does not know gives AD_STRG_ERROR in r[5], while the records before
  // it in the block are still answered.
  ASSERT_EQ(AdtlStrgBldRqInv(recs_[5].data), 0);
  r = Exchange(6);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].errno_, 0);
  EXPECT_EQ(r[1].errno_, 0);
  EXPECT_EQ(r[2].errno_, AD_RZL_STRG_NOT_FOUND);
  ASSERT_EQ(AdtlStrgRspGetText(r[3].data, &name, &ns, &nl, &text, &ts, &tl), 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(tl)), "new text");
  EXPECT_EQ(r[4].errno_, 0);
  EXPECT_EQ(r[5].errno_, AD_STRG_ERROR);

  // Pages of a read-all with a start index.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(AdtlStrgBldRqCreateText(recs_[i].data, Name("P" + std::to_string(i)).c_str(), t40.c_str()), 0);
  // The text table holds GROUP_A, P0, P1, P2: start 1 with 2 elements fills a page (P0, P1) with
  // no end record; start 3 gives P2 and an end; start 9 is past everything and gives only the end.
  ASSERT_EQ(AdtlStrgBldRqReadallText2(recs_[3].data, 1, 2), 0);
  ASSERT_EQ(AdtlStrgBldRqReadallText2(recs_[4].data, 3, 2), 0);
  ASSERT_EQ(AdtlStrgBldRqReadallText2(recs_[5].data, 9, 2), 0);
  ASSERT_EQ(AdtlStrgBldRqReadallText(recs_[6].data), 0);
  r = Exchange(7);
  // 3 creates; a full page of 2 (entries 1 and 2); entry 3 and the end;
  // the end; all four and the end.
  ASSERT_EQ(r.size(), 3u + 2 + 2 + 1 + 5);
  std::vector<std::string> names;
  for (size_t i = 3; i < r.size(); ++i) {
    // Any nonzero errno in a read-all reply is the record that ends that read-all.
    if (r[i].errno_ != 0) {
      names.push_back("end");
      continue;
    }
    ASSERT_EQ(AdtlStrgRspGetText(r[i].data, &name, &ns, &nl, &text, &ts, &tl), 0);
    names.emplace_back(name, static_cast<size_t>(nl));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"P0", "P1", "P2", "end", "end", "GROUP_A", "P0", "P1", "P2", "end"}));
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// A storage that refuses changes at access level 1 and still answers reads.
TEST_F(AdtlStorage, AccessLevelRefusesChanges) {
  mspeer::Peer peer(Script({{kLogin, kAccept, R"({"op":"storage","access":1,"entries":[{"kind":"I","name":"X","value":[7]}]})",
                             kStorage, kLogout, kClose}}));
  ASSERT_EQ(Attach(peer), 0) << Trace();
  const int32_t ints[10] = {};
  ASSERT_EQ(AdtlStrgBldRqWriteIntg(recs_[0].data, Name("X").c_str(), ints), 0);
  ASSERT_EQ(AdtlStrgBldRqDelIntg(recs_[1].data, "X"), 0);
  ASSERT_EQ(AdtlStrgBldRqReadIntg(recs_[2].data, Name("X").c_str()), 0);
  std::vector<AD_REC> r = Exchange(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].errno_, AD_RZL_ACCESS_DENIED);
  EXPECT_EQ(r[1].errno_, AD_RZL_ACCESS_DENIED);
  EXPECT_EQ(r[2].errno_, 0);
  // 22 bytes hold the 20-character name AD_RZL_ACCESS_DENIED and its terminating zero.
  char b[22];
  EXPECT_STREQ(AdtlErrorText(r[0].errno_, b), "AD_RZL_ACCESS_DENIED");
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// A server that keeps an entry under the EBCDIC twin of its name answers
// the twin's request only; an older server finds nothing for a read-all with
// a start index and answers the old one.
TEST_F(AdtlStorage, EbcdicTwinAndOlderServer) {
  std::string twin = Name("FAV_GROUP");
  // The 20 padded name bytes are turned into their EBCDIC twin; the hex form below carries those
  // bytes into the JSON script under a hex: name.
  A7nToE8nInPlace(&twin[0], 20);
  std::string hex;
  for (unsigned char c : twin) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // marked_pages false makes the peer act as the older server, which has nothing for a read-all
  // with a start index.
  mspeer::Peer peer(Script({{kLogin, kAccept,
                             R"({"op":"storage","marked_pages":false,"entries":[{"kind":"I","name":"hex:)" + hex +
                                 R"(","value":[42]}]})",
                             kStorage, kStorage, kLogout, kClose}}));
  ASSERT_EQ(Attach(peer), 0) << Trace();
  ASSERT_EQ(AdtlStrgBldRqReadIntg(recs_[0].data, Name("FAV_GROUP").c_str()), 0);
  ASSERT_EQ(AdtlStrgBldRqReadIntg(recs_[1].data, twin.c_str()), 0);
  std::vector<AD_REC> r = Exchange(2);
  ASSERT_EQ(r.size(), 2u);
  // The request under the ASCII name is not found; only the twin's request in recs_[1] finds the
  // value 42.
  EXPECT_EQ(r[0].errno_, AD_RZL_STRG_NOT_FOUND);
  char *name = nullptr;
  int ns = 0, nl = 0;
  int32_t v[10] = {};
  ASSERT_EQ(AdtlStrgRspGetIntg(r[1].data, &name, &ns, &nl, v), 0);
  EXPECT_EQ(v[0], 42);
  ASSERT_EQ(AdtlStrgBldRqReadallIntg2(recs_[0].data, 0, 290), 0);
  ASSERT_EQ(AdtlStrgBldRqReadallIntg(recs_[1].data), 0);
  r = Exchange(2);
  // The marked read-all gives one not-found record; the plain one gives the entry and then its
  // end, three records in all.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].errno_, AD_RZL_STRG_NOT_FOUND);
  EXPECT_EQ(r[1].errno_, 0);
  EXPECT_EQ(r[2].errno_, AD_RZL_STRG_NOT_FOUND);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

} // namespace
