// Neutral conversion entries: byte-order and alignment independence, their
// refusals with untouched cursors, the column padding of the A form, the
// stack areas against the storage hook, and the small entries beside them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpneut.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

// The shared signature of the three neutral entries: the object, then the output cursor and its
// end, then the input cursor and its end; the cursors are passed by address so that an entry can
// advance them, or leave them where they were on refusal.
typedef int (*Entry)(rscpCObj_t *, unsigned char **, unsigned char *, const unsigned char **, const unsigned char *);

// The name is used in traces and is also matched as the prefix of an error parameter.
struct Named {
  const char *name;
  Entry fn;
};
const Named kEntries[] = {{"rscpCConvertNeutral", rscpCConvertNeutral},
                          {"rscpCConvertNeutralA", rscpCConvertNeutralA},
                          {"rscpCConvertInNeutral", rscpCConvertInNeutral}};

// Builds a byte string from ints so that NUL bytes and bytes above 0x7F can be written inline.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// UTF-16 high byte first of Latin-1 text.
std::string be16(const std::string &latin1) {
  // Each character becomes a 0 byte followed by the character itself, which gives the right unit
  // only because Latin-1 characters are U+0000..U+00FF.
  std::string s;
  for (char c : latin1) {
    s.push_back(0);
    s.push_back(c);
  }
  return s;
}

// Starts the conversion layer after the cache fixture; TearDown clears both storage hooks so that
// a recording or failing hook set by one test does not reach the next.
class Neutral : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  void TearDown() override {
    rscpSetHook_rstg_get(nullptr);
    rscpSetHook_rstg_free(nullptr);
    CacheTest::TearDown();
  }
  // Activates o from in to out, with the stop miss mode unless the caller gives another.
  static void make(rscpCObj_t *o, const char *in, const char *out, int miss = RSCPC_MISS_STOP) {
    activateObject(o, in, out, miss);
  }
  struct Result {
    int rc;
    std::string out;
    // Number of input bytes the entry moved past, taken from how far its input cursor advanced.
    long consumed;
    long skipped;  // output bytes before the first written one
  };
  // Input and output placed at the given offsets from 8-byte aligned storage.
  static Result run(Entry fn, rscpCObj_t *o, const std::string &in, size_t room, int in_off = 0, int out_off = 0) {
    // uint64_t vectors make data() 8-byte aligned, so an offset of 0 or 1 picks the parity of the
    // address; the two extra words give room for the offset and for rounding, for example room 3
    // gives 3/8 + 2 = 2 words, 16 bytes.
    std::vector<uint64_t> ibuf(in.size() / 8 + 2), obuf(room / 8 + 2);
    unsigned char *ib = reinterpret_cast<unsigned char *>(ibuf.data()) + in_off;
    unsigned char *ob = reinterpret_cast<unsigned char *>(obuf.data()) + out_off;
    memcpy(ib, in.data(), in.size());
    // 0xEE marks the output bytes that were never written, which the skip check below relies on.
    memset(ob, 0xEE, room);
    const unsigned char *ip = ib;
    unsigned char *op = ob;
    int rc = fn(o, &op, ob + room, &ip, ib + in.size());
    Result r{rc, {}, ip - ib, 0};
    unsigned char *first = ob;
    // Only the A form skips a byte at an odd output address; when that address is odd, something
    // was written and the first byte still holds 0xEE, the byte counts as skipped and is left out
    // of out.
    if (fn == rscpCConvertNeutralA && op > ob && *ob == 0xEE && (reinterpret_cast<uintptr_t>(ob) & 1)) {
      first = ob + 1;
      r.skipped = 1;
    }
    // out is everything from the first written byte up to where the entry left the output cursor.
    r.out.assign(reinterpret_cast<char *>(first), static_cast<size_t>(op - first));
    return r;
  }
};

TEST_F(Neutral, RefusalsLeaveTheCursorsAlone) {
  // u16in reads UTF-16 from 4103, plain writes it, and ucs4 reads the code page the errors below
  // call UCS4.
  rscpCObj_t u16in, ucs4, plain;
  make(&u16in, "4103", "1100");
  make(&plain, "1100", "4103");
  rscpCInit(&ucs4, "4105", "1100", 0, 0, 0);
  rscpCActivate(&ucs4);
  for (const Named &e : kEntries) {
    SCOPED_TRACE(e.name);
    // Input and output start at the same address, so every entry must refuse with "overlapping
    // buffers", even when the input is empty.
    unsigned char buf[16] = {0x41, 0x00, 0x42};
    // One buffer for both sides, whatever the lengths.
    for (size_t len : {size_t{0}, size_t{4}}) {
      unsigned char *op = buf;
      const unsigned char *ip = buf;
      // After each refusal both cursors must still point at buf, and the error's first parameter
      // must begin with the entry's name followed by '&', as checked by rfind at position 0.
      EXPECT_EQ(e.fn(&plain, &op, buf + 16, &ip, buf + len), RSCPEINVAL);
      EXPECT_EQ(op, buf);
      EXPECT_EQ(ip, buf);
      LastError le = lastError();
      EXPECT_EQ(le.text, "overlapping buffers");
      EXPECT_EQ(le.key, "CP9");
      EXPECT_EQ(le.param1.rfind(std::string(e.name) + "&", 0), 0u) << le.param1;
    }
    // Three bytes of UTF-16 input is an odd count: it is refused before any byte is taken, and the
    // error parameter is the length, "3&".
    Result odd = run(e.fn, &u16in, bytes({0, 0x41, 0}), 16);
    EXPECT_EQ(odd.rc, RSCPEINVAL);
    EXPECT_EQ(odd.consumed, 0);
    EXPECT_EQ(odd.out, "");
    EXPECT_EQ(lastError().text, "Unicode and odd bytes");
    EXPECT_EQ(lastError().param1, "3&");
    // UCS-4 input is refused with RSCPENOCONV and key F2K, and the error text names the entry that
    // refused.
    Result wide = run(e.fn, &ucs4, bytes({0, 0, 0, 0x41}), 16);
    EXPECT_EQ(wide.rc, RSCPENOCONV);
    EXPECT_EQ(wide.consumed, 0);
    EXPECT_EQ(lastError().key, "F2K");
    EXPECT_EQ(lastError().text, std::string(e.name) + " with UCS4 (not impl)");
    EXPECT_EQ(lastError().param1, "UCS4");
    EXPECT_EQ(lastError().param2, "... ");
    // With separate buffers, empty input converts with rc 0, unlike the overlapping empty case
    // above.
    EXPECT_EQ(run(e.fn, &plain, "", 16).rc, 0);
  }
  // UCS-4 on the output side only matters where the output is neutral.
  rscpCObj_t to4;
  // With UCS-4 only on the output side, the two entries that present their output high byte first
  // refuse, while rscpCConvertInNeutral converts 'A' to the bytes 41 00 00 00.
  make(&to4, "1100", "4105");
  EXPECT_EQ(run(rscpCConvertNeutral, &to4, "A", 16).rc, RSCPENOCONV);
  EXPECT_EQ(run(rscpCConvertNeutralA, &to4, "A", 16).rc, RSCPENOCONV);
  Result in_only = run(rscpCConvertInNeutral, &to4, "A", 16);
  EXPECT_EQ(in_only.rc, 0);
  EXPECT_EQ(in_only.out, bytes({0x41, 0, 0, 0}));
}

TEST_F(Neutral, LittleEndianUnitsAreExchangedHighByteFirst) {
  // The caller's 41 00 reaches the conversion as 00 41, the unit U+4100.
  rscpCObj_t o;
  // U+4100 in UTF-8 is E4 84 80: its bits 0100 000100 000000 fill 1110xxxx 10xxxxxx 10xxxxxx.
  make(&o, "4103", "4110");
  Result r = run(rscpCConvertInNeutral, &o, bytes({0x41, 0x00}), 8);
  ASSERT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, bytes({0xE4, 0x84, 0x80}));
  // Big-endian input is taken as it is.
  rscpCObj_t be;
  // 4102 takes 41 00 as the unit U+4100 with no exchange, so both input forms must give the same
  // UTF-8 bytes.
  make(&be, "4102", "4110");
  EXPECT_EQ(run(rscpCConvertInNeutral, &be, bytes({0x41, 0x00}), 8).out, bytes({0xE4, 0x84, 0x80}));
  // A little-endian output comes back high byte first too.
  rscpCObj_t out;
  make(&out, "1100", "4103");
  // rscpCConvertNeutral turns 4103 output into high byte first, so it is compared with be16, while
  // the next line shows rscpCConvertInNeutral leaving the output low byte first.
  EXPECT_EQ(run(rscpCConvertNeutral, &out, "Az\xE9", 16).out, be16("Az\xE9"));
  // rscpCConvert itself writes the little-endian form.
  EXPECT_EQ(run(rscpCConvertInNeutral, &out, "Az", 16).out, bytes({'A', 0, 'z', 0}));
}

TEST_F(Neutral, EveryAlignmentGivesTheBytesOfTheAlignedCall) {
  std::string latin1;
  // Covers every Latin-1 character from 0x20 to 0xFF, 224 bytes in all.
  for (int b = 0x20; b < 0x100; ++b) latin1.push_back(static_cast<char>(b));
  struct Case {
    const char *in, *out;
    std::string text;
    std::string expected;  // of rscpCConvertNeutral; empty: only compared
  } cases[] = {
      {"1100", "4103", latin1, be16(latin1)},
      {"4103", "1100", be16(latin1), latin1},
      {"4102", "4103", be16("Hello"), be16("Hello")},
      {"4103", "4102", be16("Hello"), be16("Hello")},
      {"4103", "4110", be16("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9"},
      {"8000", "4103", bytes({0x82, 0xA0, 'A', 0x82, 0xA2}), bytes({0x30, 0x42, 0, 'A', 0x30, 0x44})},
      {"4103", "8000", bytes({0x30, 0x42, 0, 'A'}), bytes({0x82, 0xA0, 'A'})},
  };
  // One activated object per case serves every entry and every offset pair, so the object must
  // stay usable across repeated calls.
  for (const Case &c : cases) {
    rscpCObj_t o;
    make(&o, c.in, c.out);
    for (const Named &e : kEntries) {
      SCOPED_TRACE(std::string(c.in) + "->" + c.out + " " + e.name);
      // Room of 2048 bytes is large enough that no case runs out of output.
      Result aligned = run(e.fn, &o, c.text, 2048);
      ASSERT_EQ(aligned.rc, 0) << lastError().text;
      EXPECT_EQ(aligned.consumed, static_cast<long>(c.text.size()));
      // The other two entries have no fixed expected bytes; they only have to agree with their own
      // aligned result.
      if (e.fn == rscpCConvertNeutral) { EXPECT_EQ(aligned.out, c.expected); }
      // All four parities of input and output address must give the same bytes and the same
      // consumed count.
      for (int in_off = 0; in_off < 2; ++in_off)
        for (int out_off = 0; out_off < 2; ++out_off) {
          Result r = run(e.fn, &o, c.text, 2048, in_off, out_off);
          EXPECT_EQ(r.rc, 0) << in_off << out_off;
          EXPECT_EQ(r.out, aligned.out) << in_off << out_off;
          EXPECT_EQ(r.consumed, aligned.consumed);
        }
    }
  }
}

TEST_F(Neutral, SwappedUnitsAtEveryLength) {
  // Units exchanged in blocks and one at a time behind them: every length
  // puts the end of the blocks elsewhere.
  std::string latin1;
  // 70 characters from 0xA0 to 0xE5, all outside ASCII, so a dropped or misplaced byte exchange
  // changes the result.
  for (int b = 0; b < 70; ++b) latin1.push_back(static_cast<char>(0xA0 + b));
  rscpCObj_t out, in;
  make(&out, "1100", "4103");
  make(&in, "4103", "1100");
  // 71 lengths from 0 to 70, each with input and output both aligned or both odd.
  for (size_t n = 0; n <= latin1.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string text = latin1.substr(0, n);
    for (int off = 0; off < 2; ++off) {
      Result r = run(rscpCConvertNeutral, &out, text, 256, off, off);
      EXPECT_EQ(r.out, be16(text));
      r = run(rscpCConvertNeutralA, &out, text, 256, off, off);
      EXPECT_EQ(r.out, be16(text));
      r = run(rscpCConvertInNeutral, &in, be16(text), 256, off, off);
      EXPECT_EQ(r.out, text);
      // Each UTF-16 unit is two input bytes, so n characters consume 2n bytes.
      EXPECT_EQ(r.consumed, static_cast<long>(2 * n));
    }
  }
}

TEST_F(Neutral, ColumnsOfTheAForm) {
  rscpCObj_t o;
  // 8000 gives one unit for the two input bytes 82 A0 and another for 'A'.
  make(&o, "8000", "4103");
  // Two input bytes give one unit: padded with the space to four bytes.
  Result r = run(rscpCConvertNeutralA, &o, bytes({0x82, 0xA0, 'A'}), 16);
  ASSERT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, bytes({0x30, 0x42, 0, 'A', 0, ' '}));
  // The padding stops at the output's end.
  r = run(rscpCConvertNeutralA, &o, bytes({0x82, 0xA0}), 3);
  // Room 3 holds the first unit but not a whole padding unit 00 20, so output stops after two
  // bytes.
  EXPECT_EQ(r.out, bytes({0x30, 0x42}));
  // An odd output address skips a byte first, and needs room for it.
  r = run(rscpCConvertNeutralA, &o, bytes({0x82, 0xA0}), 5, 0, 1);
  // With out_off 1, room 5 holds the skipped byte, the unit 30 42 and one padding unit: 1 + 2 + 2
  // bytes.
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.out, bytes({0x30, 0x42, 0, ' '}));
  // Two words give an odd address with the output end at the same place, so there is no room at
  // all, not even for the skipped byte.
  std::vector<uint64_t> store(2);
  unsigned char *odd = reinterpret_cast<unsigned char *>(store.data()) + 1;
  unsigned char *op = odd;
  const unsigned char in[2] = {0x82, 0xA0};
  const unsigned char *ip = in;
  // With no room, the A form reports RSCPETOOLONG and leaves both cursors untouched.
  EXPECT_EQ(rscpCConvertNeutralA(&o, &op, odd, &ip, in + 2), RSCPETOOLONG);
  EXPECT_EQ(op, odd);
  EXPECT_EQ(ip, in);
  // A single-byte output of a double-byte input keeps one column per byte:
  // the padding goes after the output.
  rscpCObj_t sb;
  // 82 A0 has no character in 1100, so the substitution mode writes '#'; the three input columns
  // then give '#', 'A' and one padding space.
  make(&sb, "8000", "1100", RSCPC_MISS_SUBST);
  r = run(rscpCConvertNeutralA, &sb, bytes({0x82, 0xA0, 'A'}), 16);
  EXPECT_EQ(r.out, "#A ");
}

// One call of the storage get hook, as recordingGet saw it.
struct Alloc {
  int kind, flags, fill, location;
  std::string eyecatcher;
  size_t size;
};
std::vector<Alloc> g_gets;
std::vector<std::pair<int, int>> g_frees;  // kind, mark
// Records the arguments and then forwards to rscph_rstg_get; exactly eight eyecatcher bytes are
// copied, so the text is compared as an 8-byte string including its trailing space.
void *recordingGet(int kind, int flags, const char *eyecatcher, size_t size, int fill, int location) {
  g_gets.push_back({kind, flags, fill, location, std::string(eyecatcher, 8), size});
  return rscph_rstg_get(kind, flags, eyecatcher, size, fill, location);
}
// Records the kind and mark of each free, then forwards to rscph_rstg_free.
int recordingFree(int kind, void *addr, int mark, int location) {
  g_frees.push_back({kind, mark});
  return rscph_rstg_free(kind, addr, mark, location);
}

TEST_F(Neutral, BuffersUpTo2048BytesAllocateNothing) {
  rscpSetHook_rstg_get(recordingGet);
  rscpSetHook_rstg_free(recordingFree);
  rscpCObj_t o;
  // 4103 to 4102 exchanges every unit, so a copy step is needed as well as odd addresses.
  make(&o, "4103", "4102");
  std::string text(2048, 'x');
  // Cleared after make so that any allocation made while activating is not counted.
  g_gets.clear();
  g_frees.clear();
  // Swapped input and an odd output at once, on both stack areas.
  for (Entry fn : {rscpCConvertNeutral, rscpCConvertInNeutral}) {
    // Input and output of 2048 bytes each, both at odd addresses, must be converted without any
    // call to the get hook.
    Result r = run(fn, &o, text, 2048, 1, 1);
    ASSERT_EQ(r.rc, 0) << lastError().text;
    EXPECT_EQ(r.consumed, 2048);
  }
  EXPECT_TRUE(g_gets.empty());
  // Two bytes past 2048; the text is all 'x', so exchanging each pair of bytes gives back the same
  // text, which is what the check on out relies on.
  text.resize(2050, 'x');
  Result r = run(rscpCConvertNeutral, &o, text, 2050, 1, 1);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, text);
  // Each of the two blocks is as long as the text, kind 2, eyecatcher "RSCPCCC ", fill 0xDE,
  // location -1, and both are freed again, the first with mark 0xFE.
  ASSERT_EQ(g_gets.size(), 2u);
  for (const Alloc &a : g_gets) {
    EXPECT_EQ(a.kind, 2);
    EXPECT_EQ(a.flags, 0);
    EXPECT_EQ(a.eyecatcher, "RSCPCCC ");
    EXPECT_EQ(a.size, 2050u);
    EXPECT_EQ(a.fill, 0xDE);
    EXPECT_EQ(a.location, -1);
  }
  ASSERT_EQ(g_frees.size(), 2u);
  EXPECT_EQ(g_frees[0], std::make_pair(2, 0xFE));
}

// A get hook that always fails, to drive the shortage path.
void *noMemory(int, int, const char *, size_t, int, int) { return nullptr; }

TEST_F(Neutral, MemoryShortageIsReported) {
  rscpCObj_t o;
  make(&o, "4103", "4102");
  rscpSetHook_rstg_get(noMemory);
  // 3000 bytes exceeds the 2048-byte stack areas, so a block must be allocated, and that fails.
  std::string text(3000, 'x');
  Result r = run(rscpCConvertNeutral, &o, text, 3000);
  // The failure is RSCPEINTERN with nothing consumed and key CP8; its parameter is the requested
  // size, "3000&".
  EXPECT_EQ(r.rc, RSCPEINTERN);
  EXPECT_EQ(r.consumed, 0);
  EXPECT_EQ(lastError().key, "CP8");
  EXPECT_EQ(lastError().param1, "3000&");
  // The A form copies into a block even for short input.
  EXPECT_EQ(run(rscpCConvertNeutralA, &o, "xx", 16).rc, RSCPEINTERN);
}

TEST_F(Neutral, LengthFormAndEncoder) {
  rscpCObj_t o;
  make(&o, "1100", "4110");
  unsigned char out[8];
  int out_len = 8, in_len = 0;
  // An input length of zero returns 0 and sets the output length to 0.
  EXPECT_EQ(rscpc_convert(out, &out_len, reinterpret_cast<const unsigned char *>("\xE9"), &in_len, &o), 0);
  EXPECT_EQ(out_len, 0);
  EXPECT_EQ(in_len, 0);
  out_len = 3;
  in_len = 3;
  // Each E9 becomes two UTF-8 bytes: the first fits in 3 bytes of room, the second does not, so
  // both lengths report the work done, 2 bytes written and 1 byte read.
  EXPECT_EQ(rscpc_convert(out, &out_len, reinterpret_cast<const unsigned char *>("\xE9\xE9x"), &in_len, &o),
            RSCPETOOLONG);
  EXPECT_EQ(out_len, 2);
  EXPECT_EQ(in_len, 1);

  unsigned char *op = out;
  // U+20AC encodes to three UTF-8 bytes, E2 82 AC.
  EXPECT_EQ(rscpCEncodeU4(&o, &op, out + 8, 0x20AC), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(op - out)), "\xE2\x82\xAC");
  op = out;
  // Room for two bytes is one short, so the call refuses and leaves op where it was.
  EXPECT_EQ(rscpCEncodeU4(&o, &op, out + 2, 0x20AC), RSCPETOOLONG);
  EXPECT_EQ(op, out);
  EXPECT_EQ(rscpCEncodeU4(nullptr, &op, out + 8, 0x41), RSCPEINVAL);
  EXPECT_EQ(lastError().key, "F38");
  // After rscpf_finish, the object activated earlier is refused with "CCC not proper initialized".
  rscpf_finish(-1);
  EXPECT_EQ(rscpCEncodeU4(&o, &op, out + 8, 0x41), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "CCC not proper initialized");
}

TEST_F(Neutral, ActivationWithSubstitution) {
  rscpCObj_t o;
  // With zero substitution arguments, the object gets substitution code 35, '#', for both the byte
  // and the U4 form.
  ASSERT_EQ(rscplct2_lookup_convert_tables(&o, "4110", "1100", 0, 0, 0, -1), 0);
  EXPECT_EQ(o.subst_code, 35);
  EXPECT_EQ(o.subst_code_U4, 35u);
  EXPECT_EQ(o.use_c_subst, 1);
  EXPECT_EQ(o.ownCh, 1);
  // The literal is split after \xAC because a hex escape would otherwise take the following 'b' as
  // one more hex digit.
  std::string text = "a\xE2\x82\xAC" "b";
  Result r = run(rscpCConvertNeutral, &o, text, 16);
  EXPECT_EQ(r.rc, 0);
  // The euro sign has no 1100 character, so its three UTF-8 bytes become one '#' and noof_subst
  // counts one substitution.
  EXPECT_EQ(r.out, "a#b");
  EXPECT_EQ(o.noof_subst, 1u);
  // The substitution is a character number: 46 is '.'.
  ASSERT_EQ(rscplct2_lookup_convert_tables(&o, "4110", "1100", 46, 1, 1, -1), 0);
  EXPECT_EQ(o.subst_code_U4, 0x2Eu);
  EXPECT_EQ(o.use_1_subst, 1);
  EXPECT_EQ(o.allow_bytes, 1);
  EXPECT_EQ(run(rscpCConvertNeutral, &o, text, 16).out, "a.b");
  // A null object is refused with RSCPEINVAL, and a code page that is not in the directory with
  // RSCPENOCONV.
  EXPECT_EQ(rscplct2_lookup_convert_tables(nullptr, "4110", "1100", 0, 0, 0, -1), RSCPEINVAL);
  EXPECT_EQ(rscplct2_lookup_convert_tables(&o, "9999", "1100", 0, 0, 0, -1), RSCPENOCONV);
}

}  // namespace
