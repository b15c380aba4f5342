// Handle table, release rule, fixed handles, header helpers and the result
// codes of the dispatching calls.
#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>

#include "krn/cs/csstate.h"
#include "tests/krn/cs/cstest.h"

using namespace cstest;

namespace {

TEST(CsHandles, NineHundredNinetyEightHandlesThenNone) {
  std::vector<int> taken;
  for (int i = 0; i < 998; ++i) {
    int h = 0;
    ASSERT_EQ(CsRGetHandle(&h), 0);
    ASSERT_GE(h, 302);
    ASSERT_LE(h, 1299);
    EXPECT_EQ(CsTestValidHandle(h), 1);
    taken.push_back(h);
  }
  int h = 0;
  EXPECT_EQ(CsRGetHandle(&h), CS_E_NO_HANDLE);
  EXPECT_EQ(h, CS_E_NO_HANDLE);
  EXPECT_EQ(CsRCloseAllHandles(), 0);
  for (int t : taken) EXPECT_EQ(CsTestValidHandle(t), 0);
  ASSERT_EQ(CsRGetHandle(&h), 0);
  EXPECT_EQ(h, 302); // the first free slot again
  CsRCloseHandle(h);
  CsRCloseHandle(5000); // outside the table: ignored
}

TEST(CsHandles, ReleaseRuleKeepsRecordsOfBusySlotsBelowNoGap) {
  int a, b;
  ASSERT_EQ(CsRGetHandle(&a), 0);
  ASSERT_EQ(CsRGetHandle(&b), 0);
  ASSERT_EQ(b, a + 1);
  // Seldom used: freed on release.
  CsRCloseHandle(b);
  EXPECT_FALSE(CsRecordAllocated(b));
  for (int i = 0; i < 10; ++i) {
    int again;
    ASSERT_EQ(CsRGetHandle(&again), 0);
    ASSERT_EQ(again, b);
    if (i < 9) CsRCloseHandle(again);
  }
  // Taken ten times, the slot below allocated: the record stays for the next stream.
  CsRCloseHandle(b);
  EXPECT_TRUE(CsRecordAllocated(b));
  EXPECT_EQ(CsTestValidHandle(b), 0);
  // The slot below becomes a gap: the next release frees the record.
  CsRCloseHandle(a);
  EXPECT_FALSE(CsRecordAllocated(a));
  int again;
  ASSERT_EQ(CsRGetHandle(&again), 0);
  ASSERT_EQ(again, a);
  int other;
  ASSERT_EQ(CsRGetHandle(&other), 0);
  ASSERT_EQ(other, b);
  CsRCloseHandle(a);
  CsRCloseHandle(b);
  EXPECT_FALSE(CsRecordAllocated(b));
}

TEST(CsHandles, FixedHandlesCarryOneStreamEachWay) {
  Bytes data = TextBytes(30000, 41);
  uchar head[8];
  EXPECT_EQ(CsTestValidHandle(CS_FIXED_COMPRESS), 0);
  ASSERT_EQ(_CsInitCompr(head, int(data.size()), Option(true, 5, true)), 0);
  EXPECT_EQ(CsTestValidHandle(CS_FIXED_COMPRESS), 1);
  Bytes stream(head, head + 8), out(70000);
  int consumed = 0, produced = 0;
  ASSERT_EQ(_CsCompr(int(data.size()), data.data(), int(data.size()), out.data(), int(out.size()), 0, &consumed,
                     &produced),
            1);
  stream.insert(stream.end(), out.begin(), out.begin() + produced);
  ASSERT_EQ(_CsInitDecomprEx(stream.data(), __FILE__, __LINE__), 0);
  EXPECT_EQ(CsTestValidHandle(CS_FIXED_DECOMPRESS), 1);
  Bytes back(data.size());
  ASSERT_EQ(_CsDecompr(stream.data() + 8, int(stream.size() - 8), back.data(), int(back.size()), 0, &consumed,
                       &produced),
            1);
  EXPECT_EQ(produced, int(data.size()));
  EXPECT_TRUE(back == data);
  // Handles on request never come from the fixed slots, and closing all leaves them.
  EXPECT_EQ(CsRCloseAllHandles(), 0);
  EXPECT_EQ(CsTestValidHandle(CS_FIXED_COMPRESS), 1);
}

TEST(CsHandles, HeaderHelpers) {
  uchar buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(CsRSetHead(buf, -1, 0x12, 2), CS_E_INVALID_LEN);
  EXPECT_EQ(buf[0], 9); // nothing written
  EXPECT_EQ(CsSetHead(buf, 0, 0x111, 0x19A), 0);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0, 0, 0, 0, 0x11, 0x1F, 0x9D, 0x9A}));
  EXPECT_EQ(CsRGetLen(buf), 0);
  EXPECT_EQ(CsGetAlgorithm(buf), 1);
  EXPECT_EQ(CsGetVersion(buf), 1);
  ASSERT_EQ(CsRSetHead(buf, 0x01020304, 0x2A, 9), 0);
  EXPECT_EQ(CsGetLen(buf), 0x01020304);
  buf[6] = 0;
  EXPECT_EQ(CsRGetLen(buf), CS_E_FILENOTCOMPRESSED);
  EXPECT_EQ(CsRGetAlgorithm(buf), 0x0A); // read whatever the magic
  EXPECT_EQ(CsRGetVersion(buf), 2);
  EXPECT_EQ(CsRGetStorageSize(), 0);
}

std::string traced;
int Capture(const char *fmt, ...) {
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  traced += b;
  return 0;
}

TEST(CsHandles, CallResultsAtTheEdges) {
  int h, c, p;
  ASSERT_EQ(CsRGetHandle(&h), 0);
  uchar out[64], head[8];
  Bytes one{'x'};

  // Invalid handles are refused and traced when a trace function is set.
  pCsTrc = Capture;
  EXPECT_EQ(CsRCompress(299, 1, one.data(), 1, out, 64, 1, &c, &p), CS_E_INVALID_HANDLE);
  EXPECT_EQ(CsRDecompress(1300, out, 8, out, 64, 1, &c, &p), CS_E_INVALID_HANDLE);
  EXPECT_NE(traced.find("CsRCompress: invalid handle"), std::string::npos);
  EXPECT_NE(traced.find("CsRDecompress: invalid handle"), std::string::npos);
  pCsTrc = nullptr;

  EXPECT_EQ(CsRCompress(h, 1, one.data(), 1, out, 64, 1 | 4, &c, &p), CS_E_UNKNOWN_ALG);
  EXPECT_EQ(CsRCompress(h, 1, one.data(), 1, out, 7, 1, &c, &p), CS_E_OUTBUFFER_TOO_SMALL);
  EXPECT_EQ(CsRCompress(h, -1, one.data(), 0, out, 8, 1 | CS_OPT_LZH, &c, &p), CS_E_INVALID_LEN);
  EXPECT_EQ(CsRDecompress(h, out, 7, nullptr, 0, 1, &c, &p), CS_E_IN_BUFFER_LEN);

  // No input after 3: LZH compression fails, LZC compression answers 3 again.
  ASSERT_EQ(CsRInitCompress(h, head, 2, CS_OPT_LZH), 0);
  EXPECT_EQ(CsRCompress(h, 2, one.data(), 1, out, 64, 0, &c, &p), CS_END_INBUF);
  EXPECT_EQ(CsRCompress(h, 2, one.data(), 0, out, 64, 0, &c, &p), CS_E_IN_EXPECTED);
  ASSERT_EQ(CsRInitCompress(h, head, 2, 0), 0);
  EXPECT_EQ(CsRCompress(h, 2, one.data(), 1, out, 64, 0, &c, &p), CS_END_INBUF);
  EXPECT_EQ(CsRCompress(h, 2, one.data(), 0, out, 64, 0, &c, &p), CS_END_INBUF);
  // No output space after 2.
  ASSERT_EQ(CsRInitCompress(h, head, 2, 0), 0);
  EXPECT_EQ(CsRCompress(h, 2, "ab", 2, out, 1, 0, &c, &p), CS_END_OUTBUF);
  EXPECT_EQ(CsRCompress(h, 2, "ab", 0, out, 0, 0, &c, &p), CS_E_OUT_EXPECTED);

  // A first decompression call with the header alone, then no input.
  for (bool lzh : {false, true}) {
    Result s = Compress(TextBytes(100, 1), Option(lzh, 2, false));
    ASSERT_EQ(s.rc, 1);
    EXPECT_EQ(CsRDecompress(h, s.data.data(), 8, nullptr, 0, 1, &c, &p), lzh ? CS_END_INBUF : CS_END_OUTBUF);
    EXPECT_EQ(c, 8);
    EXPECT_EQ(CsRInitDecompress(h, s.data.data()), 0);
    EXPECT_EQ(CsRDecompress(h, s.data.data() + 8, 3, out, 64, 0, &c, &p), CS_END_INBUF);
    EXPECT_EQ(CsRDecompress(h, s.data.data() + 11, 0, out, 64, 0, &c, &p), CS_E_IN_EXPECTED) << lzh;
  }
  // An LZH stream followed by other bytes: only the stream's bytes are consumed.
  Result s = Compress(TextBytes(3000, 2), Option(true, 2, false));
  Bytes joined = s.data;
  joined.insert(joined.end(), {1, 2, 3, 4});
  ASSERT_EQ(CsRInitDecompress(h, joined.data()), 0);
  Bytes big(4000);
  EXPECT_EQ(CsRDecompress(h, joined.data() + 8, int(joined.size() - 8), big.data(), 4000, 0, &c, &p), 1);
  EXPECT_EQ(c, int(s.data.size() - 8));
  EXPECT_EQ(p, 3000);
  CsRCloseHandle(h);
}

TEST(CsHandles, FramedCallWithoutFramedStartIsRefused) {
  int h, c, p;
  ASSERT_EQ(CsRGetHandle(&h), 0);
  Result s = Compress(TextBytes(100, 1), Option(true, 2, true));
  ASSERT_EQ(CsRInitDecompress(h, s.data.data()), 0);
  Bytes out(200);
  ASSERT_EQ(CsRDecompress(h, s.data.data() + 8, int(s.data.size() - 8), out.data(), 200, 0, &c, &p), 1);
  // The stream is complete: its framing state is gone.
  EXPECT_EQ(CsRDecompress(h, s.data.data() + 8, 4, out.data(), 200, 0, &c, &p), CS_E_NOT_INITIALISED);
  CsRCloseHandle(h);
}

} // namespace
