// The streams' formats against independent tools: LZC bodies are .Z files
// (gzip and compress read and write them), LZH bodies are deflate blocks
// (zlib raw inflate reads them; the decoder reads zlib's blocks).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "tests/krn/cs/cstest.h"

using namespace cstest;

namespace {

class TempDir {
public:
  TempDir() {
    char t[] = "/tmp/cstestXXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string &n) const { return path_ + "/" + n; }

private:
  std::string path_;
};

bool HaveTool(const char *name) { return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0; }

Bytes Tail(const Bytes &b, size_t from) { return Bytes(b.begin() + long(from), b.end()); }

// Text followed by random bytes: the LZC dictionary fills on the text and the
// ratio then falls, so the compressor sends reset codes.
Bytes WithResets() {
  Bytes b = TextBytes(300000, 11);
  Bytes r = RandomBytes(200000, 12);
  b.insert(b.end(), r.begin(), r.end());
  Bytes t = TextBytes(200000, 13);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

TEST(CsInterop, LzcBodyIsAZFileThatGzipReads) {
  ASSERT_TRUE(HaveTool("gzip"));
  TempDir dir;
  std::mt19937 rng(3);
  for (const Bytes &data : {Bytes{'q'}, TextBytes(100000, 1), RandomBytes(30000, 2), RepetitiveBytes(200000),
                            WithResets()}) {
    Result c = Compress(data, Option(false, 0, false), Pieces{5000, 777, &rng});
    ASSERT_EQ(c.rc, 1);
    WriteFile(dir / "s.Z", Tail(c.data, 5));
    ASSERT_EQ(std::system(("gzip -dc < " + dir / "s.Z" + " > " + dir / "out").c_str()), 0);
    EXPECT_TRUE(ReadFile(dir / "out") == data) << data.size();
  }
}

TEST(CsInterop, LzcEdgeLengths) {
  EXPECT_EQ(Compress({}, Option(false, 0, false)).rc, CS_E_INVALID_LEN);
  Result one = Compress({'A'}, Option(false, 0, false));
  ASSERT_EQ(one.rc, 1);
  // Header, then the byte's 9-bit code in two bytes.
  EXPECT_EQ(one.data, (Bytes{1, 0, 0, 0, 0x11, 0x1F, 0x9D, 0x8D, 'A', 0}));
}

TEST(CsInterop, CompressB13FilesDecodeWithTheHeaderPrepended) {
  ASSERT_TRUE(HaveTool("compress")) << "ncompress is installed by tools/install-deps.sh";
  TempDir dir;
  std::mt19937 rng(4);
  for (const Bytes &data : {TextBytes(150000, 5), RandomBytes(20000, 6), RepetitiveBytes(100000), WithResets()}) {
    WriteFile(dir / "in", data);
    // -f: compress writes its output even when it does not save space.
    ASSERT_EQ(std::system(("compress -b13 -f -c < " + dir / "in" + " > " + dir / "in.Z").c_str()) >> 8 & 0xFD, 0);
    Bytes z = ReadFile(dir / "in.Z");
    ASSERT_GE(z.size(), 3u);
    Bytes stream(8);
    CsRSetHead(stream.data(), int(data.size()), 0x11, 0);
    stream.resize(5); // the .Z file brings the magic and the flag byte
    stream.insert(stream.end(), z.begin(), z.end());
    Result d = Decompress(stream, Pieces{1000, 3000, &rng});
    ASSERT_EQ(d.rc, 1);
    EXPECT_TRUE(d.data == data);
  }
}

TEST(CsInterop, EmptyLzhStreamIsElevenBytes) {
  for (int level = 1; level <= 9; ++level) {
    Result c = Compress({}, Option(true, level, false));
    ASSERT_EQ(c.rc, 1);
    EXPECT_EQ(c.data.size(), 11u);
    EXPECT_EQ(c.data.back(), 0);
    EXPECT_EQ(c.data[7], level);
    Result d = Decompress(c.data);
    EXPECT_EQ(d.rc, 1);
    EXPECT_TRUE(d.data.empty());
  }
}

// Drops the prefix (2 bits n, n filler bits) and realigns the body to bytes.
Bytes DeflateBody(const Bytes &stream) {
  Bytes body = Tail(stream, 8);
  int skip = 2 + (body[0] & 3);
  Bytes out(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned v = body[i] >> skip;
    if (i + 1 < body.size()) v |= unsigned(body[i + 1]) << (8 - skip);
    out[i] = uint8_t(v);
  }
  return out;
}

Bytes ZlibInflateRaw(const Bytes &in, size_t expect, int *zrc) {
  z_stream z{};
  inflateInit2(&z, -14);
  Bytes out(expect + 1);
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  *zrc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

Bytes ZlibDeflateRaw(const Bytes &in, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -14, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(in.size())));
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Random chunks that come back once each at the edges of the match distance
// range (the farthest distance written, the window size, the farthest
// three-byte match) between stretches of text, over enough bytes that the
// window slides several times. Being rare among the text's many short
// matches, these matches get long codes: with their extra bits, one symbol
// then takes more than 32 bits.
Bytes FarRepeats() {
  Bytes out;
  uint32_t seed = 20;
  for (int round = 0; round < 3; ++round) {
    for (size_t distance : {16121, 16122, 16123, 16384, 4096, 4097}) {
      Bytes chunk = RandomBytes(250, seed++); // one match of a length with five extra bits
      Bytes gap = TextBytes(distance - chunk.size(), seed++);
      out.insert(out.end(), chunk.begin(), chunk.end());
      out.insert(out.end(), gap.begin(), gap.end());
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
  }
  return out;
}

TEST(CsInterop, LzhBodyInflatesWithZlibAtEveryLevel) {
  Bytes mixed = TextBytes(200000, 7);
  Bytes r = RandomBytes(50000, 8);
  mixed.insert(mixed.end(), r.begin(), r.end());
  Bytes rep = RepetitiveBytes(100000);
  mixed.insert(mixed.end(), rep.begin(), rep.end());
  for (const Bytes &data : {Bytes{'x'}, mixed, FarRepeats()}) {
    for (int level = 1; level <= 9; ++level) {
      Result c = Compress(data, Option(true, level, false));
      ASSERT_EQ(c.rc, 1);
      int zrc;
      Bytes back = ZlibInflateRaw(DeflateBody(c.data), data.size(), &zrc);
      EXPECT_EQ(zrc, Z_STREAM_END) << level;
      EXPECT_TRUE(back == data) << level;
    }
  }
}

TEST(CsInterop, DecoderReadsZlibBlocksAtEveryLevel) {
  Bytes data = TextBytes(300000, 9);
  Bytes rep = RepetitiveBytes(60000);
  data.insert(data.end(), rep.begin(), rep.end());
  std::mt19937 rng(10);
  for (int level = 1; level <= 9; ++level) {
    Bytes raw = ZlibDeflateRaw(data, level);
    // Header, a prefix of n = 0, zlib's bits shifted by those two, zero tail.
    Bytes stream(8);
    CsRSetHead(stream.data(), int(data.size()), 0x12, uint8_t(level));
    unsigned carry = 0;
    for (uint8_t b : raw) {
      stream.push_back(uint8_t((b << 2) | carry));
      carry = b >> 6;
    }
    stream.push_back(uint8_t(carry));
    stream.push_back(0);
    Result d = Decompress(stream, Pieces{3000, 5000, &rng});
    ASSERT_EQ(d.rc, 1) << level;
    EXPECT_TRUE(d.data == data) << level;
  }
}

TEST(CsInterop, StoredAndReservedBlockTypesAreRefused) {
  for (uint8_t type : {0, 3}) {
    Bytes stream(8);
    CsRSetHead(stream.data(), 5, 0x12, 2);
    // Prefix n = 0, BFINAL 1, then the block type.
    stream.push_back(uint8_t(0x04 | type << 3));
    stream.insert(stream.end(), {5, 0, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o', 0});
    EXPECT_EQ(Decompress(stream).rc, CS_E_UNKNOWN_TYPE);
  }
}

} // namespace
