// The multi-byte method between East Asian double-byte code pages of
// different families: pairs copied, written as escape forms or handed to
// the Japanese string converters, everything else through the input tables;
// cut characters, the pairs without an implementation, and a Chinese pair of
// a combined code page that Shift-JIS cannot hold.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

struct Result {
  int rc;
  std::string out;
  size_t used;
};

class MultiByte : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  // Activates the pair and, when `method` is given, sets it by hand (the
  // method table sends only some of these pairs here).
  static void open(rscpCObj_t *o, const char *from, const char *to, int method = 0, int miss = RSCPC_MISS_STOP,
                   int broken = 0) {
    rscpCInit(o, from, to, miss, broken, 0);
    rscpCSetCtrlCodeCv(o, 1);
    rscpCSetKUVOwnChCv(o, 0);
    ASSERT_EQ(rscpCActivate(o), 0) << from << "->" << to << ": " << lastError().text;
    if (method != 0) o->method = method;
  }
  static Result run(rscpCObj_t *o, const std::string &in, size_t room = 0) {
    std::string out(room != 0 ? room : in.size() * 8 + 16, '\0');
    unsigned char *op = reinterpret_cast<unsigned char *>(&out[0]), *o0 = op;
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data()), *i0 = ip;
    int rc = rscpCConvert(o, &op, o0 + out.size(), &ip, ip + in.size());
    out.resize(static_cast<size_t>(op - o0));
    return {rc, out, static_cast<size_t>(ip - i0)};
  }
  static bool stackHolds(const std::string &text) {
    rscpErrInfo_t *rec = rscple_last_error();
    int n = rec->count > RSCPE_STACK ? RSCPE_STACK : rec->count;
    for (int k = 0; k < n; ++k)
      if (std::string(rec->entry[k].text, RSCPE_TEXT_LEN).rfind(text, 0) == 0) return true;
    return false;
  }
};

TEST_F(MultiByte, MethodTableSendsTheFamilyPairsHere) {
  rscpCObj_t o;
  open(&o, "8000", "8200");
  EXPECT_EQ(o.method, 6);
  open(&o, "8200", "8000");
  EXPECT_EQ(o.method, 42);  // JIS input reads its designations
  open(&o, "6200", "8000");
  EXPECT_EQ(o.method, 6);
}

// The escape and EUC code pages have no tables in this library: those
// sides are given by their major on an object bound to other tables (the
// paths below never read the tables of the side set by hand).
TEST_F(MultiByte, EscapeFormsOfADoubleByteCharacter) {
  rscpCObj_t o;
  open(&o, "8000", "6280", 6);
  o.out_major = 20;
  Result r = run(&o, "\x88\x9F");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "\x5E\x4A\x38\x38\x39\x46");
  // Five bytes of room: the output is full, nothing consumed.
  r = run(&o, "\x88\x9F", 5);
  EXPECT_EQ(r.rc, RSCPETOOLONG);
  EXPECT_EQ(r.used, 0u);
  o.out_major = 21;
  EXPECT_EQ(run(&o, "\x88\x9F").out, "\x5F\xD1\xF8\xF8\xF9\xC6");  // in EBCDIC
  open(&o, "8300", "6230", 6);
  o.out_major = 20;
  EXPECT_EQ(run(&o, "\xA4\x40").out, "^MA440");
  open(&o, "8500", "6250", 6);
  o.out_major = 21;
  EXPECT_EQ(run(&o, "\xB0\xA1").out, "\x5F\xD2\xC2\xF0\xC1\xF1");
}

TEST_F(MultiByte, JapaneseFamiliesThroughTheStringConverters) {
  rscpCObj_t o;
  // JIS input: the rest of the input at once, escapes included.
  open(&o, "8200", "8000");
  EXPECT_EQ(run(&o, "A\x1B$B0!\x1B(JB").out, "A\x88\x9F" "B");
  // Shift-JIS to JIS and back.
  open(&o, "8000", "8200");
  Result r = run(&o, "A\x88\x9F" "B");
  ASSERT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\x1B$B0!"), std::string::npos);
  rscpCObj_t back;
  open(&back, "8200", "8000");
  EXPECT_EQ(run(&back, r.out).out, "A\x88\x9F" "B");
  // Shift-JIS to EUC: single bytes through the tables.
  open(&o, "8000", "6280", 6);
  o.out_major = 1;
  EXPECT_EQ(run(&o, "A\x88\x9F" "B").out, "A\xB0\xA1" "B");
}

TEST_F(MultiByte, PairsOfTheSameFamilyAreCopied) {
  rscpCObj_t o;
  // Shift-JIS into a level-1 code page: level-1 pairs copied, others by
  // the tables (or copied with the copy setting).
  open(&o, "8000", "6280", 6);
  EXPECT_EQ(run(&o, "\x88\x9F").out, "\x88\x9F");
  open(&o, "8300", "6230", 6);
  EXPECT_EQ(run(&o, "\xA4\x40").out, "\xA4\x40");
  open(&o, "8000", "6280", 6, RSCPC_MISS_COPY);
  EXPECT_EQ(run(&o, "\xE0\x40").out, "\xE0\x40");
}

TEST_F(MultiByte, CutCharacterAtTheEnd) {
  rscpCObj_t o;
  open(&o, "8000", "6280", 6);
  o.in_major = 1;  // EUC
  Result r = run(&o, "A\xA4");
  EXPECT_EQ(r.rc, RSCPEUNIQ);
  EXPECT_EQ(r.out, "A");
  EXPECT_EQ(r.used, 1u);
  EXPECT_EQ(lastError().text, "input character broken");
  // Restartable: the next piece continues with the lead byte.
  open(&o, "8000", "8200", 0, RSCPC_MISS_STOP, 2);
  r = run(&o, "A\x88");
  EXPECT_EQ(r.rc, RSCPEUNIQ);
  EXPECT_EQ(r.used, 1u);
}

TEST_F(MultiByte, PairsWithoutImplementationGoThroughTheTables) {
  rscpCObj_t o, tab;
  open(&o, "8000", "8500", 6, RSCPC_MISS_SUBST);
  open(&tab, "8000", "8500", 4, RSCPC_MISS_SUBST);
  o.in_major = 1;  // EUC
  std::string text = "A\xB0\xA1\xA4\xA2 z";
  rscpce_clear_error();
  Result r = run(&o, text), t = run(&tab, text);
  EXPECT_EQ(r.rc, t.rc);
  EXPECT_EQ(r.out, t.out);
  EXPECT_TRUE(stackHolds("from EUC to .. (not impl)"));
  open(&o, "8200", "8500", 42, RSCPC_MISS_SUBST);
  rscpce_clear_error();
  run(&o, "\x1B$B0!\x1B(B");
  EXPECT_TRUE(stackHolds("from JIS to non SJIS (not impl)"));
  open(&o, "8000", "6280", 6, RSCPC_MISS_SUBST);
  o.in_major = 20;  // GOF_A
  rscpce_clear_error();
  run(&o, "^J889F");
  EXPECT_TRUE(stackHolds("from GOF_A to .. (not impl)"));
  o.out_major = 20;
  EXPECT_EQ(run(&o, "a^J889Fb").out, "a^J889Fb");
}

TEST_F(MultiByte, ChinesePairOfACombinedPageIsOneCharacterInShiftJis) {
  // A bopomofo letter of the traditional Chinese half: Shift-JIS has none.
  rscpCObj_t o;
  open(&o, "6230", "4110");
  ASSERT_EQ(run(&o, "\xA3\x74").out, "\xE3\x84\x85");
  open(&o, "6230", "8000", 6, RSCPC_MISS_SUBST);
  Result r = run(&o, "\xA3\x74" "A");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "#A");
  EXPECT_EQ(rscpCGetSubstCnt(&o), 1u);
  open(&o, "6230", "8000", 6, RSCPC_MISS_COPY);
  EXPECT_EQ(run(&o, "\xA3\x74" "A").out, "\xA3\x74" "A");
  open(&o, "6230", "8000", 6);
  r = run(&o, "\xA3\x74" "A");
  EXPECT_EQ(r.rc, RSCPENOCONV);
  EXPECT_EQ(r.used, 0u);
  // A Han character both hold converts.
  open(&o, "6230", "8000", 6);
  EXPECT_EQ(run(&o, "\xA4\x40").out, "\x88\xEA");
}

TEST_F(MultiByte, PiecesGiveTheOneShotResult) {
  std::mt19937 rng(68);
  std::string text;
  const char *parts[] = {"A", "\x88\x9F", "\x82\xA0", " ", "\xB1", "\x93\xFA", "z\n"};
  for (int k = 0; k < 400; ++k) text += parts[rng() % 7];
  rscpCObj_t o;
  open(&o, "8000", "6280", 6, RSCPC_MISS_SUBST, 2);
  Result whole = run(&o, text);
  ASSERT_EQ(whole.rc, 0);
  for (int round = 0; round < 20; ++round) {
    std::string got;
    size_t at = 0;
    while (at < text.size()) {
      size_t n = 1 + rng() % 7;
      std::string piece = text.substr(at, n);
      Result r = run(&o, piece);
      ASSERT_TRUE(r.rc == 0 || r.rc == RSCPEUNIQ) << r.rc;
      got += r.out;
      at += r.used;
      if (r.rc == RSCPEUNIQ && r.used == 0) {
        // Only the lead byte was left: the next piece takes it with more.
        std::string two = text.substr(at, 2);
        Result t = run(&o, two);
        ASSERT_EQ(t.rc, 0);
        got += t.out;
        at += t.used;
      }
    }
    EXPECT_EQ(got, whole.out);
  }
}

// JIS input converted in pieces keeps its double-byte state and its cut
// pairs from one call to the next.
TEST_F(MultiByte, RestartableJisInputInPieces) {
  const std::string text = "A\x1B$B0!0\"\x1B(JB\x1B$B0#\x1B(B z";
  rscpCObj_t o;
  open(&o, "8200", "8000", 0, RSCPC_MISS_SUBST, 2);
  ASSERT_EQ(o.method, 42);
  Result whole = run(&o, text);
  ASSERT_EQ(whole.rc, 0);
  EXPECT_EQ(whole.out, "A\x88\x9F\x88\xA0" "B\x88\xA1 z");
  for (size_t cut = 1; cut < text.size(); ++cut) {
    open(&o, "8200", "8000", 0, RSCPC_MISS_SUBST, 2);
    Result a = run(&o, text.substr(0, cut));
    ASSERT_TRUE(a.rc == 0 || a.rc == RSCPEUNIQ) << cut;
    Result b = run(&o, text.substr(a.used));
    EXPECT_EQ(b.rc, 0) << cut;
    EXPECT_EQ(a.out + b.out, whole.out) << "cut at " << cut;
  }
}

}  // namespace
