// The file helpers: compress, decompress and compare files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/krn/cs/cstest.h"

using namespace cstest;

namespace {

// Each test gets its own directory under /tmp, removed afterwards; P gives a file path inside it.
class CsFile : public ::testing::Test {
protected:
  void SetUp() override {
    char t[] = "/tmp/csfileXXXXXX";
    dir_ = mkdtemp(t);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string P(const char *n) const { return dir_ + "/" + n; }
  std::string dir_;
};

TEST_F(CsFile, RoundTripsWithAndWithoutStatistics) {
  Bytes data = TextBytes(300000, 61);
  Bytes r = RandomBytes(40000, 62);
  data.insert(data.end(), r.begin(), r.end());
  WriteFile(P("in"), data);
  // No statistics: LZC, not framed.
  ASSERT_EQ(CsFileCompress(P("in").c_str(), P("z").c_str(), nullptr), 1);
  Bytes z = ReadFile(P("z"));
  // The algorithm is read back from the written file's 8-byte header.
  EXPECT_EQ(CsRGetAlgorithm(z.data()), CS_ALGO_LZC);
  ASSERT_EQ(CsFileDecompress(P("z").c_str(), P("out").c_str(), nullptr), 1);
  EXPECT_EQ(CsVerifyFiles(P("in").c_str(), P("out").c_str()), 0);

  // Each case gives an option word, the buffer sizes passed in CS_FILE_INFO, and the algorithm
  // bits the header must show.
  struct Case {
    int option, in_buf, out_buf, algo;
  } cases[] = {{-1, 0, 0, CS_ALGO_LZH},                          // negative option: LZH level 2
               {Option(true, 9, true), 51, 60, CS_ALGO_LZH | CS_ALGO_FRAMED},
               {Option(false, 0, true), 100000, 50, CS_ALGO_LZC | CS_ALGO_FRAMED}, // 50: below the minimum
               {Option(true, 1, false), 777, 3000, CS_ALGO_LZH}};
  for (const Case &c : cases) {
    // Counters start at 0 and -1, so the checks below show the call filled them in.
    CS_FILE_INFO info{c.option, c.in_buf, c.out_buf, 0, 0, -1};
    ASSERT_EQ(CsFileCompress(P("in").c_str(), P("z").c_str(), &info), 1) << c.option;
    z = ReadFile(P("z"));
    EXPECT_EQ(CsRGetAlgorithm(z.data()), c.algo);
    EXPECT_EQ(info.out_bytes, int(z.size()));
    EXPECT_EQ(info.in_bytes, int(data.size()));
    EXPECT_GE(info.millis, 0);
    // Decompression reads with the compressor's output size and writes with its input size.
    CS_FILE_INFO dinfo{0, c.out_buf, c.in_buf, 0, 0, -1};
    ASSERT_EQ(CsFileDecompress(P("z").c_str(), P("out").c_str(), &dinfo), 1) << c.option;
    EXPECT_EQ(dinfo.in_bytes, int(z.size()));
    EXPECT_EQ(dinfo.out_bytes, int(data.size()));
    EXPECT_EQ(CsVerifyFiles(P("in").c_str(), P("out").c_str()), 0);
  }
}

TEST_F(CsFile, FailuresReleaseTheirHandle) {
  WriteFile(P("empty"), {});
  // Six bytes: shorter than a stream header, so reading the head fails.
  WriteFile(P("short"), {1, 0, 0, 0, 0x11, 0x1F});
  EXPECT_EQ(CsFileCompress(P("missing").c_str(), P("z").c_str(), nullptr), CS_E_OPEN_IN);
  EXPECT_EQ(CsFileCompress(P("empty").c_str(), (dir_ + "/no/such/dir").c_str(), nullptr), CS_E_OPEN_OUT);
  EXPECT_EQ(CsFileCompress(P("empty").c_str(), P("z").c_str(), nullptr), CS_E_EMPTY_FILE);
  EXPECT_EQ(CsFileDecompress(P("short").c_str(), P("out").c_str(), nullptr), CS_E_READ_HEAD);
  EXPECT_EQ(CsFileDecompress(P("empty").c_str(), P("out").c_str(), nullptr), CS_E_READ_HEAD);
  // A file that ends before its stream does.
  Bytes data = TextBytes(50000, 63);
  WriteFile(P("in"), data);
  for (int option : {0, Option(true, 2, false), Option(true, 2, true), Option(false, 0, true)}) {
    CS_FILE_INFO info{option, 0, 0, 0, 0, 0};
    ASSERT_EQ(CsFileCompress(P("in").c_str(), P("z").c_str(), &info), 1);
    Bytes z = ReadFile(P("z"));
    // Cuts just past the header, in the middle and one byte before the end must all report a
    // truncated file.
    for (size_t cut : {size_t(9), z.size() / 2, z.size() - 1}) {
      WriteFile(P("cut"), Bytes(z.begin(), z.begin() + long(cut)));
      EXPECT_EQ(CsFileDecompress(P("cut").c_str(), P("out").c_str(), nullptr), CS_E_FILE_TRUNCATED)
          << option << " " << cut;
    }
  }
  // No handle was left taken.
  std::vector<int> taken;
  int h;
  while (CsRGetHandle(&h) == 0) taken.push_back(h);
  // All 998 table handles can be taken again, so no failure path above kept one; closing all
  // leaves the table free for later tests.
  EXPECT_EQ(taken.size(), 998u);
  CsRCloseAllHandles();
}

TEST_F(CsFile, FileAboveTheLengthFieldIsRefused) {
  int fd = open(P("sparse").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A sparse file of 2^31 bytes, one more than the largest positive int length a header can hold.
  ASSERT_EQ(ftruncate(fd, off_t(1) << 31), 0); // 2^31 bytes, no blocks on disk
  close(fd);
  EXPECT_EQ(CsFileCompress(P("sparse").c_str(), P("z").c_str(), nullptr), CS_E_FILE_TOO_BIG);
  // The refusal leaves no stream bytes in the output file.
  EXPECT_EQ(ReadFile(P("z")).size(), 0u);
}

TEST_F(CsFile, VerifyFiles) {
  Bytes a = RandomBytes(20000, 64);
  Bytes longer = a;
  longer.push_back(0);
  Bytes changed = a;
  changed[12345] ^= 1;
  WriteFile(P("a"), a);
  WriteFile(P("copy"), a);
  WriteFile(P("longer"), longer);
  WriteFile(P("changed"), changed);
  EXPECT_EQ(CsVerifyFiles(P("a").c_str(), P("copy").c_str()), 0);
  // A length difference fails in either order, as does a single flipped bit.
  EXPECT_EQ(CsVerifyFiles(P("a").c_str(), P("longer").c_str()), CS_E_FILES_DIFFER);
  EXPECT_EQ(CsVerifyFiles(P("longer").c_str(), P("a").c_str()), CS_E_FILES_DIFFER);
  EXPECT_EQ(CsVerifyFiles(P("a").c_str(), P("changed").c_str()), CS_E_FILES_DIFFER);
  // An unopenable first path reports the input code, an unopenable second path the output code.
  EXPECT_EQ(CsVerifyFiles(P("missing").c_str(), P("a").c_str()), CS_E_OPEN_IN);
  EXPECT_EQ(CsVerifyFiles(P("a").c_str(), P("missing").c_str()), CS_E_OPEN_OUT);
}

} // namespace
