// The EBCDIC conversion tables: the built arrays, loading them from a file
// and patching ranges, with errors that leave every entry as it was; files
// other users could plant are not loaded.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat/rscpf1.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "tests/base/dptrc/trace_fixture.h"
#include "tests/support/child.h"
#include "tests/support/planted.h"

namespace {

class CpicConv : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cpicconvXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    memcpy(out0, ascii_to_ebcdic, 256);
    memcpy(in0, ebcdic_to_ascii, 256);
    ErrClear();
  }
  void TearDown() override {
    memcpy(ascii_to_ebcdic, out0, 256);
    memcpy(ebcdic_to_ascii, in0, 256);
    unsetenv("CONVERT");
    std::string cmd = "rm -rf " + dir;
    (void)system(cmd.c_str());
  }
  bool unchanged() const { return memcmp(out0, ascii_to_ebcdic, 256) == 0 && memcmp(in0, ebcdic_to_ascii, 256) == 0; }
  // A table file: out and in as 32 lines of 32 digits, each with a comment.
  std::string write(const std::string &name, const std::vector<std::string> &lines) {
    std::string path = dir + "/" + name;
    std::ofstream f(path);
    f << "* conversion table\n";
    for (const std::string &l : lines)
      f << l << " * comment after a blank\n";
    return path;
  }
  static std::vector<std::string> lines_of(const unsigned char *out, const unsigned char *in) {
    std::vector<std::string> lines;
    for (int i = 0; i < 512; i += 16) {
      std::string l;
      for (int k = 0; k < 16; k++) {
        char hex[3];
        int v = i + k < 256 ? out[i + k] : in[i + k - 256];
        snprintf(hex, sizeof hex, i % 32 ? "%02x" : "%02X", v);
        l += hex;
      }
      lines.push_back(l);
    }
    return lines;
  }
  static std::string err_detail() { return ErrGetFld(ERR_FLD_DETAIL); }
  static int err_rc() { return atoi(ErrGetFld(ERR_FLD_RC)); }

  std::string dir;
  unsigned char out0[256], in0[256];
};

// The first conversion tries CONVERT once; without it the built tables stay.
TEST_F(CpicConv, BuiltTablesBeforeAnyLoad) {
  unsigned char buf[] = "AZaz09 ";
  uint32_t len = 7;
  int rc = -1;
  ASSERT_EQ(STCNVO(buf, &len, &rc), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(load_convert_table, 0);
  const unsigned char want[] = {0xC1, 0xE9, 0x81, 0xA9, 0xF0, 0xF9, 0x40};
  EXPECT_EQ(memcmp(buf, want, 7), 0);
  ASSERT_EQ(STCNVI(buf, &len, nullptr), 0);
  EXPECT_EQ(memcmp(buf, "AZaz09 ", 7), 0);
  // Zero bytes, and the refused arguments.
  uint32_t zero = 0;
  EXPECT_EQ(STCNVO(buf, &zero, &rc), 0);
  EXPECT_EQ(STCNVO(nullptr, &len, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(rc, CM_PARAMETER_ERROR);
  EXPECT_EQ(STCNVI(buf, nullptr, nullptr), CM_PARAMETER_ERROR);
  // Round trip wherever the tables are inverse.
  for (int c = 0; c < 256; c++) {
    unsigned char b = (unsigned char)c;
    uint32_t one = 1;
    STCNVO(&b, &one, nullptr);
    if (ebcdic_to_ascii[ascii_to_ebcdic[c]] != c)
      continue;
    STCNVI(&b, &one, nullptr);
    EXPECT_EQ(b, c);
  }
}

TEST_F(CpicConv, LoadReplacesTheBuiltArrays) {
  unsigned char out[256], in[256];
  for (int i = 0; i < 256; i++) {
    out[i] = (unsigned char)(255 - i);
    in[i] = (unsigned char)(i ^ 0x55);
  }
  std::string path = write("good.tab", lines_of(out, in));
  int rc = -1;
  ASSERT_EQ(KUV_CMLOADCONVTAB(path.c_str(), &rc), 0) << ErrPr();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(memcmp(ascii_to_ebcdic, out, 256), 0);
  EXPECT_EQ(memcmp(ebcdic_to_ascii, in, 256), 0);
  unsigned char a[] = "A";
  uint32_t one = 1;
  STCNVO(a, &one, nullptr);
  EXPECT_EQ(a[0], 255 - 'A');

  // Through CONVERT when no name is given.
  memcpy(ascii_to_ebcdic, out0, 256);
  setenv("CONVERT", path.c_str(), 1);
  ASSERT_EQ(KUV_CMLOADCONVTAB(nullptr, nullptr), 0);
  EXPECT_EQ(memcmp(ascii_to_ebcdic, out, 256), 0);
  unsetenv("CONVERT");
  EXPECT_EQ(KUV_CMLOADCONVTAB(nullptr, &rc), CM_PRODUCT_SPECIFIC_ERROR);
}

TEST_F(CpicConv, BadFilesChangeNothing) {
  std::vector<std::string> lines = lines_of(out0, in0);
  std::vector<std::string> short_lines(lines.begin(), lines.end() - 1);
  std::vector<std::string> with_g = lines;
  with_g[5][7] = 'G';
  std::vector<std::string> long_lines = lines;
  long_lines.back() += "00";
  struct Case {
    std::string path;
    int code;
    std::string detail;
  } cases[] = {
      {write("short.tab", short_lines), 495, "wrong size: 992"},
      {write("g.tab", with_g), 495, "illegal char with code 47 at offset " + std::to_string(5 * 32 + 7)},
      {write("long.tab", long_lines), 495, "wrong size: 1026"},
      {write("empty.tab", {}), 495, "wrong size: 0"},
      {dir + "/missing.tab", 494, ""},
  };
  // Scramble first, so that "unchanged" means the scrambled contents.
  for (int i = 0; i < 256; i++)
    ascii_to_ebcdic[i] = (unsigned char)(i * 7);
  memcpy(out0, ascii_to_ebcdic, 256);
  for (const Case &c : cases) {
    ErrClear();
    int rc = -1;
    EXPECT_EQ(KUV_CMLOADCONVTAB(c.path.c_str(), &rc), CM_PRODUCT_SPECIFIC_ERROR) << c.path;
    EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(err_rc(), c.code) << c.path;
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "CPIC");
    if (c.code == 495) {
      EXPECT_EQ(err_detail(), c.detail);
      EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_ERROR)), "file " + c.path + ", illegal convert table, " + c.detail);
    } else {
      EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_ERROR)), "file " + c.path + ", with convert table not found");
      EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "fopen");
    }
    EXPECT_TRUE(unchanged()) << c.path;
  }
}

TEST_F(CpicConv, ModifyRanges) {
  int rc = -1;
  ASSERT_EQ(KUV_CMMODCONVTAB(1, 0x41, "C2", &rc), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ascii_to_ebcdic[0x41], 0xC2);
  out0[0x41] = 0xC2;
  EXPECT_TRUE(unchanged()) << "only the outbound A";

  ASSERT_EQ(KUV_CMMODCONVTAB(2, 0xFE, "a1b2", nullptr), 0);
  EXPECT_EQ(ebcdic_to_ascii[0xFE], 0xA1);
  EXPECT_EQ(ebcdic_to_ascii[0xFF], 0xB2);
  in0[0xFE] = 0xA1;
  in0[0xFF] = 0xB2;
  EXPECT_EQ(KUV_CMMODCONVTAB(1, 7, "", &rc), 0);
  EXPECT_TRUE(unchanged());

  struct Case {
    int dir;
    int index;
    const char *text;
    int code;
    const char *detail;
  } cases[] = {{1, 255, "C1C2", 496, "wrong length 4"},
               {0, 0x10, "123", 496, "wrong length 3"},
               {1, 256, "00", 496, "wrong index: 100"},
               {1, -1, "00", 496, "wrong index: FFFFFFFF"},
               {1, 0, "00G0", 495, "illegal char with code 47 at offset 2"}};
  for (const Case &c : cases) {
    ErrClear();
    EXPECT_EQ(KUV_CMMODCONVTAB(c.dir, c.index, c.text, &rc), CM_PRODUCT_SPECIFIC_ERROR) << c.detail;
    EXPECT_EQ(err_rc(), c.code);
    EXPECT_EQ(err_detail(), c.detail);
    if (c.code == 496) {
      EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_ERROR)),
                std::string("file ") + c.text + ", illegal parameter for convert modification, " + c.detail);
    }
    EXPECT_TRUE(unchanged()) << c.detail;
  }
  EXPECT_EQ(KUV_CMMODCONVTAB(1, 0, nullptr, &rc), CM_PRODUCT_SPECIFIC_ERROR) << "no text and no CONVERT";
}

// A table another user could have placed or changed (CONVERT may name one in
// a shared folder) is not loaded: it fails like a missing one (494), with the
// file and the reason in the error information and in a trace line at level
// 1, and conversions keep the built tables. The user's own tables and one of
// root load. Each load runs in a child with a bound (a FIFO blocked a plain
// open) and, for some rows, with uid 65534 as the effective user.
TEST_F(CpicConv, TablesOthersCouldPlantAreRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to plant files of uid 65534";
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  unsigned char out[256], in[256];
  for (int i = 0; i < 256; i++) {
    out[i] = (unsigned char)(255 - i);
    in[i] = (unsigned char)(i ^ 0x55);
  }
  const std::vector<std::string> table = lines_of(out, in);
  const std::string own = write("own.tab", table);
  const std::string path = dir + "/planted.tab";
  const std::string trace = dir + "/trace";
  for (const kuvtest::PlantedFile &r : kuvtest::PlantedFiles()) {
    SCOPED_TRACE(r.what);
    unlink(trace.c_str());
    ASSERT_TRUE(kuvtest::Plant(r, path, own, [&] { write("planted.tab", table); }));
    kuvtest::ChildResult c = kuvtest::RunInChild(
        [&] {
          FILE *tf = fopen(trace.c_str(), "w");
          if (tf == nullptr || KUV_CMSETTRACEPTR(tf, "test", 1) != 0)
            return 8;
          if (r.reader != 0 && seteuid(r.reader) != 0)
            return 9;
          // The first conversion loads the table CONVERT names.
          setenv("CONVERT", path.c_str(), 1);
          load_convert_table = 1;
          unsigned char a[] = "A";
          uint32_t one = 1;
          STCNVO(a, &one, nullptr);
          ErrClear();
          int rc = -1;
          int result = KUV_CMLOADCONVTAB(path.c_str(), &rc);
          fflush(tf);
          std::string text = trctest::read_file(trace);
          printf("converted %02X, rc %d/%d, error %d \"%s\"\ntrace %s\n", a[0], result, rc, err_rc(),
                 ErrGetFld(ERR_FLD_ERROR), text.c_str());
          if (r.why == nullptr)
            return a[0] == 255 - 'A' && result == CM_OK && rc == CM_OK ? 0 : 1;
          std::string want = "conversion table " + path + " refused: " + r.why;
          return a[0] == out0['A'] && result == CM_PRODUCT_SPECIFIC_ERROR && rc == CM_PRODUCT_SPECIFIC_ERROR &&
                         err_rc() == C_NO_CONV_TABLE && ErrGetFld(ERR_FLD_ERROR) == want &&
                         text.find(want) != std::string::npos && unchanged()
                     ? 0
                     : 1;
        },
        5);
    EXPECT_EQ(c.code, 0) << c.output;
  }
}

} // namespace
