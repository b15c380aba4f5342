// Per-character conversion (base units, one character, the failing place
// with a repeat), character numbers against code points, converter keys
// and snapshots.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "krn/rscp/rscpchar.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

// Signature shared by the per-character converters under test: the converter object, then the
// output cursor by address with its end, then the input cursor by address with its end; the
// cursors come back advanced past what was written and consumed.
typedef int (*Step)(rscpCObj_t *, unsigned char **, unsigned char *, const unsigned char **, const unsigned char *);

// Each test first needs the CacheTest setup and then rscpi_init(-1) returning 0; a failed init
// stops the test before any conversion runs.
class PerChar : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  struct Result {
    int rc;
    std::string out;
    long consumed;
  };
  // The buffer has room+1 bytes preset to 0xEE, but only room is offered as the output end. The
  // result takes the output between the start and the advanced cursor, and the input consumed as
  // the distance the input cursor moved.
  static Result run(Step fn, rscpCObj_t *o, const std::string &in, size_t room) {
    std::string buf(room + 1, '\xEE');
    unsigned char *ob = reinterpret_cast<unsigned char *>(&buf[0]);
    const unsigned char *ib = reinterpret_cast<const unsigned char *>(in.data());
    unsigned char *op = ob;
    const unsigned char *ip = ib;
    int rc = fn(o, &op, ob + room, &ip, ib + in.size());
    return {rc, buf.substr(0, static_cast<size_t>(op - ob)), ip - ib};
  }
};

TEST_F(PerChar, BaseUnits) {
  rscpCObj_t o;
  activateObject(&o, "8000", "4110");
  // One-byte base units of a double-byte page: each byte of a two-byte
  // character alone is "#", single-byte characters convert.
  Result r = run(rscpCConvBaseChars, &o, "\x82\xA0" "A\x82\xA0", 32);
  EXPECT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, "##A##");
  EXPECT_EQ(r.consumed, 5);
  // With "4103" as the source the base unit is two bytes. The five bytes "A\0B\0C" hold two whole
  // units, which give "AB", and a lone trailing byte, which stops the call with RSCPEUNIQ after 4
  // bytes.
  rscpCObj_t u;
  activateObject(&u, "4103", "4110");
  r = run(rscpCConvBaseChars, &u, std::string("A\0B\0C", 5), 32);
  EXPECT_EQ(r.rc, RSCPEUNIQ);
  EXPECT_EQ(r.out, "AB");
  EXPECT_EQ(r.consumed, 4);
  EXPECT_EQ(lastError().text, "half of base character unit?");
  EXPECT_EQ(lastError().key, "CPW");
  // A single byte is shorter than one unit, so nothing is consumed.
  r = run(rscpCConvBaseChars, &u, "A", 32);
  EXPECT_EQ(r.rc, RSCPEUNIQ);
  EXPECT_EQ(r.consumed, 0);
  EXPECT_EQ(lastError().text, "less than one char");
  // A full output stops with its code.
  EXPECT_EQ(run(rscpCConvBaseChars, &o, "AB", 1).rc, RSCPETOOLONG);
}

TEST_F(PerChar, OneCharacter) {
  rscpCObj_t o;
  activateObject(&o, "8000", "4103");
  // A two-byte character behind one-byte base units.
  Result r = run(rscpCConvOneChar, &o, "\x82\xA0" "A", 8);
  EXPECT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.consumed, 2);
  EXPECT_EQ(r.out, "\x42\x30");
  // Only the first character is taken from "AB" (1 byte consumed), and the "4103" target writes it
  // as the two bytes "A\0".
  r = run(rscpCConvOneChar, &o, "AB", 8);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.consumed, 1);
  EXPECT_EQ(r.out, std::string("A\0", 2));
  // A lone lead byte is an incomplete character, so the call fails and the input cursor stays put.
  r = run(rscpCConvOneChar, &o, "\x82", 8);
  EXPECT_EQ(r.rc, RSCPEUNIQ);
  EXPECT_EQ(r.consumed, 0);
  EXPECT_EQ(lastError().text, "Not enough bytes for a single char");
  // An output character longer than its base size widens the window.
  rscpCObj_t u8;
  activateObject(&u8, "1100", "4110");
  r = run(rscpCConvOneChar, &u8, "\xE9x", 8);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "\xC3\xA9");
  EXPECT_EQ(r.consumed, 1);
  // The same character needs two output bytes, so a room of 1 gives RSCPETOOLONG.
  EXPECT_EQ(run(rscpCConvOneChar, &u8, "\xE9x", 1).rc, RSCPETOOLONG);
  // The broken setting is lent for the call only.
  u8.broken = 1;
  run(rscpCConvOneChar, &u8, "x", 8);
  EXPECT_EQ(u8.broken, 1);
  // After rscpCSwitchFill sets fill 3 on this object, the call is refused with RSCPECALL and key
  // CQS.
  rscpCSwitchFill(&u8, 3);
  EXPECT_EQ(run(rscpCConvOneChar, &u8, "x", 8).rc, RSCPECALL);
  EXPECT_EQ(lastError().key, "CQS");
}

TEST_F(PerChar, FailingPlaceThenSubstitution) {
  rscpCObj_t o;
  activateObject(&o, "4110", "1100");
  const std::string text = "ab\xE2\x82\xAC" "cd";
  unsigned char out[16];
  unsigned char *op = out;
  const unsigned char *ib = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *ip = ib;
  // subst starts at 5 and must end at 6, one more for the one replaced character. in_done and
  // out_done start at -1 so the test sees that they are written. rest_len 4 asks for up to 4 input
  // bytes from the failing place on.
  int subst = 5, in_done = -1, out_done = -1, rest_len = 4;
  unsigned char rest[8] = {0};
  int rc = rscpCConvertInfoSubst(&o, &op, out + sizeof out, &ip, ib + text.size(), &subst, &in_done, &out_done, rest,
                                 &rest_len);
  EXPECT_EQ(rc, 0) << lastError().text;
  EXPECT_EQ(in_done, 2);
  EXPECT_EQ(out_done, 2);
  // Trace: "ab" converts before the three-byte UTF-8 character fails, so in_done and out_done are
  // 2. rest then holds that character plus the following "c". The call still goes on to the end
  // and writes "ab#cd".
  EXPECT_EQ(rest_len, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 4), "\xE2\x82\xAC" "c");
  EXPECT_EQ(subst, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(op - out)), "ab#cd");
  EXPECT_EQ(ip, ib + text.size());
  // Without trouble: one conversion, no rest.
  op = out;
  ip = ib;
  rest_len = 4;
  // A null subst counter and a null rest buffer are accepted; with no failing place rest_len comes
  // back 0.
  EXPECT_EQ(rscpCConvertInfoSubst(&o, &op, out + sizeof out, &ip, ib + 2, nullptr, &in_done, &out_done, nullptr,
                                  &rest_len),
            0);
  EXPECT_EQ(rest_len, 0);
  EXPECT_EQ(in_done, 2);
}

TEST_F(PerChar, NumbersAndCodePoints) {
  uint16_t n = 0;
  uint32_t c = 99;
  // Code point 0 goes to the reserved RSCPCHAR_NUL_NUMBER and back to 0. The character number 0
  // itself has no Unicode mapping, as the checks below show.
  EXPECT_EQ(rscpIdToKuvFromU4(&n, 0), 0);
  EXPECT_EQ(n, RSCPCHAR_NUL_NUMBER);
  EXPECT_EQ(rscpIdToU4FromKuv(&c, RSCPCHAR_NUL_NUMBER), 0);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(rscpIdToKuvFromU4(&n, '#'), 0);
  EXPECT_EQ(n, 35);
  // The highest valid number is taken from the cache header's tcp01_mappings. It must round-trip,
  // and one above it must fail with both numbers in param1.
  uint16_t highest = H()->tcp01_mappings;
  ASSERT_EQ(rscpIdToU4FromKuv(&c, highest), 0);
  EXPECT_EQ(rscpIdToKuvFromU4(&n, c), 0);
  EXPECT_EQ(n, highest);
  EXPECT_EQ(rscpIdToU4FromKuv(&c, static_cast<uint16_t>(highest + 1)), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "character number ot of range");
  EXPECT_EQ(lastError().param1, "KUVchar " + std::to_string(highest + 1) + " > " + std::to_string(highest) +
                                    " (TCP01mapMax)");
  EXPECT_EQ(rscpIdToU4FromKuv(&c, 0), RSCPENOCONV);
  EXPECT_EQ(lastError().param1, "KUVchar 00000 without Unicode mapping");
  EXPECT_EQ(rscpIdToKuvFromU4(&n, 0x10FFFD), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "charid without matching KUV-charno");
  EXPECT_EQ(lastError().param1, "charid 10fffd has no aequivalent KUV-charno");
}

// Key-dump callback: it stores the text in the std::string passed as ctx and returns 7, so the
// tests can see that the dump hands the callback's return value back.
int collect(const char *text, int len, void *ctx) {
  static_cast<std::string *>(ctx)->assign(text, static_cast<size_t>(len));
  return 7;
}

TEST_F(PerChar, KeysAndSnapshots) {
  unsigned char zero[16] = {0};
  std::string dump;
  EXPECT_EQ(rscpCObjKeyDump(zero, collect, &dump), 7);
  EXPECT_EQ(dump, "00 00 00 00,00 00 00 00;00 00 00 00,00 00 00 00");
  rscpCObj_t o;
  activateObject(&o, "1100", "4103");
  o.fill_rest = 5;
  o.broken = 2;
  o.on_drop = 1;
  o.enforce_f1 = 1;
  unsigned char key[16];
  uint32_t id = 0xA1B2C3D4;
  EXPECT_EQ(rscpGetCObjKey(key, &o, &id), 0);
  rscpCObjKeyDump(key, collect, &dump);
  // Second half of the key: bytes 8 to 11 hold the substitution character 35 ('#') shifted left by
  // 11, and bytes 12 to 15 hold the id passed in. memcpy gives the bytes in host order, the order
  // the dump prints them in.
  uint32_t subst = 35u << 11, ident = id;
  char expect[64];
  unsigned char s[4], t[4];
  memcpy(s, &subst, 4);
  memcpy(t, &ident, 4);
  // 1100: digits 1,1 and 0,0; 4103: 4,1 and 0,3. Byte 4: broken 2, fill
  // low bits 1; byte 5: fill bit 2, enforce 1, drop 1, ctrl 1, own 0.
  snprintf(expect, sizeof expect, "11 00 14 30,60 53 00 00;%02X %02X %02X %02X,%02X %02X %02X %02X", s[0], s[1], s[2],
           s[3], t[0], t[1], t[2], t[3]);
  EXPECT_EQ(dump, expect);
  // With a null id, bytes 12 to 15 take the object's timestamp instead.
  rscpGetCObjKey(key, &o, nullptr);
  uint32_t stamp;
  memcpy(&stamp, key + 12, 4);
  EXPECT_EQ(stamp, o.timestamp);

  // Halves compare as unsigned 64-bit numbers.
  unsigned char a[16] = {0}, b[16] = {0};
  EXPECT_EQ(rscpCmpCObjKey(a, b), 0);
  uint64_t lo = 1, hi = 0x8000000000000000ull;
  memcpy(b + 8, &lo, 8);
  memcpy(a, &lo, 8);
  EXPECT_EQ(rscpCmpCObjKey(a, b), 1);
  EXPECT_EQ(rscpCmpCObjKey(b, a), -1);
  // Trace: a's first half is 1 and b's is 0, so a > b (1) and b < a (-1). Once b's first half is
  // 0x8000000000000000 it is larger than 1, because the halves are unsigned; as a signed value it
  // would be negative. So a < b (-1).
  memcpy(b, &hi, 8);
  EXPECT_EQ(rscpCmpCObjKey(a, b), -1);

  rscpCObj_t v;
  activateObject(&v, "1100", "4103");
  // The preset high four bits of snap[1] survive the snapshot and the object's 0x0FFFFFFF fills
  // the rest, giving 0xFFFFFFFF.
  uint32_t snap[2] = {0, 0xF0000000u};
  v.iso2022 = 0x0FFFFFFFu;
  rscpCTakeSnapshot(&v, snap);
  EXPECT_EQ(snap[1], 0xFFFFFFFFu);
  EXPECT_EQ(rscpCCmpSnapshot(&v, snap), 1);
  v.iso2022 = 0x0FFFFFFEu;
  EXPECT_EQ(rscpCCmpSnapshot(&v, snap), 0);
  // Only the low 28 bits count: 0x0FFFFFFF and 0xFFFFFFFF both match (1), while 0x0FFFFFFE does
  // not (0).
  v.iso2022 = 0xFFFFFFFFu;
  EXPECT_EQ(rscpCCmpSnapshot(&v, snap), 1);
  // A re-activation after the cache moved on gives a new timestamp.
  v.iso2022 = 0;
  rscpCTakeSnapshot(&v, snap);
  // After the convert tables are invalidated, the next conversion re-activates the object, so its
  // timestamp no longer matches the snapshot.
  ASSERT_EQ(rscpict3_invalidate_convert_tables("test", 4, -1), 0);
  EXPECT_EQ(run(rscpCConvOneChar, &v, "A", 8).rc, 0) << lastError().text;
  EXPECT_NE(v.timestamp, snap[0]);
  EXPECT_EQ(rscpCCmpSnapshot(&v, snap), 0);

  // Both calls return the same thread memory, and the count 3 shows up in the last pending_clones
  // slot.
  EXPECT_EQ(rscpIncObjCacheCnt(nullptr, 0), rscpIncObjCacheCnt(nullptr, 3));
  EXPECT_EQ(static_cast<rscpThreadMem_t *>(rscpIncObjCacheCnt(nullptr, 0))->pending_clones[RSCPMC5_CLONES - 1], 3u);
}

}  // namespace
