// The storage area as a text file: what is written, what a load of it
// recreates through the block executor, and where a load stops.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "krn/ad/adxx.h"
#include "krn/adtl/adtlxx.h"
#include "krn/adtl/adtlxxarea.h"
#include "krn/adtl/adtlxxfile.h"
#include "tests/krn/adtl/adtlareatest.h"
#include "tests/krn/kuv/errtest.h"

namespace {

using adtltest::AreaTest;
using adtltest::Favourite;
using adtltest::Name;
using adtltest::Ask;

class AdtlFile : public AreaTest {
protected:
  void SetUp() override {
    AreaTest::SetUp();
    char dir[] = "/tmp/adtlfileXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/strg.txt";
    AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
  }
  void TearDown() override {
    AdClearOpcodes();
    AdtlFree();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    AreaTest::TearDown();
  }
  std::string File() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Put(const std::string &content) const { std::ofstream(path_, std::ios::binary) << content; }

  // An area with an integer entry, a plain short text and a version 2
  // favourite record (10.1.2.3, service 3201, release "753", id 7, type 202
  // and the reread limits 300 and -2).
  void Fill() {
    ASSERT_EQ(WriteIntg("LOAD_A", -5), 0);
    ASSERT_EQ(WriteText("PLAIN  ", "text with\ttab"), 0);
    std::string rest = std::string("\x0a\x01\x02\x03") + "    " + "\x0c\x81" + "753 " + "\x07\xca\x01\x2c\xff\xfe";
    ASSERT_EQ(WriteText("GROUP_A", Favourite(2, rest)), 0);
  }

  std::string dir_, path_;
};

// The file of Fill's area.
std::string Filled() {
  return "# version 1.3\n"
         "# Integer storage\n"
         "I\t" + Name("LOAD_A") + "\t-5\t-4\t-3\t-2\t-1\t0\t1\t2\t3\t4\n"
         "#\n"
         "# text storage (with logon groups)\n"
         "G\t" + Name("GROUP_A") + "\t2\t10.1.2.3\t3201\t753 \t7\t202\t300\t-2\n"
         "T\t" + Name("PLAIN") + "\t" + adtltest::Text40("text with\ttab") + "\n"
         "#\n"
         "# long text storage\n";
}

TEST_F(AdtlFile, WritesEveryKindOfLine) {
  Fill();
  ASSERT_EQ(WriteText("ODD", Favourite(7)), 0);
  ASSERT_EQ(WriteText("V6", Favourite(3, std::string(8, '\0') + std::string("\x00\x50", 2) + "720 " +
                                                std::string("\x20\x01\x0d\xb8") + std::string(11, '\0') + "\x01")),
            0);
  ASSERT_EQ(WriteLong("NOTE", "a long text"), 0);
  ASSERT_EQ(AdtlSerialize(path_.c_str(), 3), 0);
  const std::string f = File();
  const std::string filled = Filled();
  EXPECT_EQ(f.substr(0, f.find("# unknown")), filled.substr(0, filled.find("T\t"))) << f;
  EXPECT_NE(f.find("# unknown fav version (7)\n"), std::string::npos) << f;
  EXPECT_NE(f.find("G\t" + Name("V6") + "\t3\t2001:db8::1\t80\t720 \n"), std::string::npos) << f;
  EXPECT_NE(f.find("# long text storage\nL\t" + Name("NOTE") + "\ta long text\n"), std::string::npos) << f;
}

TEST_F(AdtlFile, WritesExactFile) {
  Fill();
  ASSERT_EQ(AdtlSerialize(path_.c_str(), 3), 0);
  EXPECT_EQ(File(), Filled());
  // An existing file is overwritten; without any area a comment says so.
  AdtlSetHdl(nullptr);
  AdtlFree();
  ASSERT_EQ(AdtlSerialize(path_.c_str(), 0), 0);
  EXPECT_EQ(File(), "# version 1.0\n# Adm Strg Area not initialized\n");
}

// A load into a handle's area recreates every entry byte for byte.
TEST_F(AdtlFile, LoadRecreatesEntries) {
  Fill();
  ASSERT_EQ(WriteText("V4", Favourite(4, std::string("\0\0\x05\x65\x00\x10\x00\x20\x01\xbb", 10) + "740 " +
                                             std::string(15, '\0') + "\x09")),
            0);
  ASSERT_EQ(AdtlSerialize(path_.c_str(), 1), 0);
  AdtlHdl *first = hdl_;
  hdl_ = nullptr;
  Use(AdtlCreateHdl(0, 0, 0));
  ASSERT_EQ(AdtlDeserialize(path_.c_str()), 0);
  const AdtlStrgArea *a = first->area, *b = area();
  EXPECT_EQ(b->peek_intg, 1);
  EXPECT_EQ(b->peek_text, 101);
  EXPECT_EQ(memcmp(a->intg, b->intg, 60), 0);
  for (int i : {0, 1, 100})
    EXPECT_EQ(TextSlot(i), std::string(reinterpret_cast<const char *>(a->text) + 60 * i, 60)) << i;
  // Saved again, the file is the same.
  const std::string once = File();
  ASSERT_EQ(AdtlSerialize(path_.c_str(), 1), 0);
  EXPECT_EQ(File(), once);
  AdtlDestroyHdl(&first);
}

// Where a load stops, what it returns and what stays loaded.
TEST_F(AdtlFile, Stops) {
  const std::string good = "I\tGOOD\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n";
  struct Case {
    const char *what;
    std::string content;
    int rc;
    const char *trace;
  } cases[] = {
      {"not a storage file", "# comment\nX\tsomething\n", 1, "not an adtl storage file\n"},
      {"bad line after a good one", good + "X\tsomething\n" + good, 0, "not an adtl storage file\n"},
      {"empty line", "\n" + good, 1, "not an adtl storage file\n"},
      {"long text line", good + "L\tNOTE\tlong\n", 0, "AdtlDeserialize: not implemented\n"},
      {"missing field", "I\tSHORT\t1\t2\n", 1, nullptr},
      {"missing text", "T\tNAME\n", 1, nullptr},
      {"bad address", "G\tGROUP\t1\tno.such.address\t3200\t753\n", -1, nullptr},
  };
  for (const Case &c : cases) {
    Put(c.content);
    AdtlSetHdl(nullptr);
    errtest::TraceCapture trace(2);
    const int rc = AdtlDeserialize(path_.c_str());
    if (c.rc < 0) {
      EXPECT_LT(rc, 0) << c.what;
    } else {
      EXPECT_EQ(rc, c.rc) << c.what;
    }
    if (c.trace != nullptr) {
      EXPECT_NE(trace.Text().find(c.trace), std::string::npos) << c.what << trace.Text();
    }
    // With no handle current the entries went to the default area, which
    // an early stop frees again.
    unsigned char d[AD_DATA_LEN];
    ASSERT_EQ(AdtlStrgBldRqReadIntg(d, Name("GOOD").c_str()), 0);
    EXPECT_EQ(Ask(d).back().rc, AD_RZL_STRG_NOT_FOUND) << c.what;
    AdtlFree();
  }
  EXPECT_EQ(AdtlDeserialize(nullptr), 1);
  EXPECT_EQ(AdtlDeserialize((dir_ + "/none").c_str()), 1);
  EXPECT_EQ(AdtlSerialize(nullptr, 1), 1);
  EXPECT_EQ(AdtlSerialize((dir_ + "/none/x").c_str(), 1), 1);
}

// Lines the load takes as they come: long names, unknown favourite versions,
// overlong lines, comments, numbers beyond 32 bits, creates of existing
// integer entries.
TEST_F(AdtlFile, LoadsWhatItCan) {
  Put("I\t" + std::string(21, 'N') + "\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n" +
      "G\tODD\t7\t10.0.0.1\t3200\t753\n" +
      "# " + std::string(5000, 'c') + "\n" +
      "T\tLONG\t" + std::string(3000, 'x') + "\n" +
      "I\tBIG\t99999999999\t-99999999999\t0\t0\t0\t0\t0\t0\t0\t0\n" +
      "I\tBIG\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n" +
      "G\tV1\t1\t192.168.0.9\t3600\t7\n");
  errtest::TraceCapture trace(2);
  ASSERT_EQ(AdtlDeserialize(path_.c_str()), 0);
  EXPECT_NE(trace.Text().find("unknown fav version (7)"), std::string::npos);
  unsigned char d[AD_DATA_LEN];
  ASSERT_EQ(AdtlStrgBldRqReadIntg(d, std::string(20, ' ').c_str()), 0);
  EXPECT_EQ(Ask(d).back().intg(9), 10);
  ASSERT_EQ(AdtlStrgBldRqReadIntg(d, Name("BIG").c_str()), 0);
  EXPECT_EQ(Ask(d).back().intg(0), 2147483647);
  EXPECT_EQ(Ask(d).back().intg(1), -2147483647 - 1);
  ASSERT_EQ(AdtlStrgBldRqReadText(d, Name("LONG").c_str()), 0);
  EXPECT_EQ(Ask(d).back().value(0, 40), std::string(40, 'x'));
  ASSERT_EQ(AdtlStrgBldRqReadText(d, Name("ODD").c_str()), 0);
  EXPECT_EQ(Ask(d).back().rc, AD_RZL_STRG_NOT_FOUND);
  // The favourite record of version 1: address, 4 blanks, service, release.
  EXPECT_EQ(TextSlot(0), Name("V1") + "LG_EYECAT" + std::string("\x01\xc0\xa8\x00\x09", 5) + "    " +
                             std::string("\x0e\x10", 2) + "7   " + std::string(16, '\0'));
}

} // namespace
