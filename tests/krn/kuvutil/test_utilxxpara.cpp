// Sub-parameter lists: parsing with quotes, escapes and incomplete
// attributes, printing back, copying and freeing.
#include "krn/kuvutil/utilxxpara.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dptrc/dptrc.h"
#include "tests/support/tracefile.h"

namespace {

// The process trace in a temporary file at level 1 while the object lives.
class Trace {
 public:
  // The temporary file becomes the trace target before the level is raised, so every level-1 line
  // the code under test writes lands in it.
  Trace() : fp_(tmpfile()) {
    CTrcSetFpTf(fp_);
    CTrcSetTraceLevelFct(1);
  }
  // Undoes the constructor in reverse order: the level goes back to 0, the file is detached, then
  // it is closed.
  ~Trace() {
    CTrcSetTraceLevelFct(0);
    CTrcSetFpTf(nullptr);
    fclose(fp_);
  }
  std::string text() { return kuvtest::ReadTraceFile(fp_); }

 private:
  FILE *fp_;
};

// A table of the names given, keys 1, 2, ... in order.
struct Table {
  // Each name gets key i + 1 and no value. tab points into entries, so the vector must not grow
  // after this, and a Table must not be copied, because a copied tab would still point at the
  // first vector.
  explicit Table(std::vector<const char *> names) {
    for (size_t i = 0; i < names.size(); i++)
      entries.push_back(UTIL_PARSE_ENTRY{int(i) + 1, names[i], nullptr});
    tab = UTIL_PARSE_TAB{entries.data(), int(entries.size())};
  }
  ~Table() { UtilFreeParseTab(&tab); }
  // An entry with no value reads as "<unset>", so a missing value and an empty one ("") stay apart
  // in comparisons.
  std::string get(int key) {
    const char *v = UtilGetSubParam(&tab, key);
    return v != nullptr ? v : "<unset>";
  }
  std::vector<UTIL_PARSE_ENTRY> entries;
  UTIL_PARSE_TAB tab;
};

// Read off the rows: names and values lose surrounding blanks. A value wholly in quotes loses them
// and keeps inner separators and blanks. A quote that does not close the value is kept verbatim,
// and an open quote swallows the rest, so q stays unset. A backslash takes the next character
// literally, and a trailing one stays. A repeated name keeps its last value.
TEST(UtilSubParam, ParsesValues) {
  struct {
    const char *text;
    char sep;
    const char *p, *q;
  } cases[] = {
      {"p=val1, q = val 2 ", ',', "val1", "val 2"},
      {"p=\"x;y\";q=z", ';', "x;y", "z"},
      {"p=\"x\"y\"z\"", ';', "\"x\"y\"z\"", "<unset>"},
      {"p=a\\,b,q=c", ',', "a,b", "c"},
      {"p=a\\", ',', "a\\", "<unset>"},
      {"p = \"x\"  ,q=\" y \"", ',', "x", " y "},
      {"p=\"x\"y", ',', "\"x\"y", "<unset>"},
      {"p=\"\"", ',', "", "<unset>"},
      {"p=\"open,q=1", ',', "\"open,q=1", "<unset>"},
      {"  p  =  spaced out  \t,q=", ',', "spaced out", ""},
      {"p=\\\"x\\\"", ',', "\"x\"", "<unset>"},
      {"p=1 q=2", ' ', "1", "2"},
      {"p=1,p=2", ',', "2", "<unset>"},
  };
  for (auto &c : cases) {
    // A fresh table per row, so values from one row cannot show up in the next.
    Table t({"p", "q"});
    EXPECT_EQ(UtilParseSubParam(&t.tab, c.text, c.sep), 0) << c.text;
    EXPECT_EQ(t.get(1), c.p) << c.text;
    EXPECT_EQ(t.get(2), c.q) << c.text;
  }
}

TEST(UtilSubParam, SkipsWhatItCannotUseWithWarnings) {
  Trace trace;
  Table t({"p", "q"});
  // The parts without '=' and the unknown name are each skipped with a trace line; the call still
  // returns 0 with p and q set.
  EXPECT_EQ(UtilParseSubParam(&t.tab, "lonely,p=1,other=3,q=2,tail", ','), 0);
  EXPECT_EQ(t.get(1), "1");
  EXPECT_EQ(t.get(2), "2");
  std::string text = trace.text();
  EXPECT_NE(text.find("UtilParseSubParam: skip incomplete attribute \"lonely\" in parameter: "
                      "lonely,p=1,other=3,q=2,tail"),
            std::string::npos)
      << text;
  // This warning quotes the parameter only up to the part before the unknown name, here
  // "lonely,p=1"; the incomplete-attribute warning quotes the whole text.
  EXPECT_NE(text.find("UtilParseSubParam: unknown subparam \"other\" for parameter: lonely,p=1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("skip incomplete attribute \"tail\" in parameter"), std::string::npos) << text;

  Table e({"p"});
  // Empty and null texts both return 1 and leave the entry unset.
  EXPECT_EQ(UtilParseSubParam(&e.tab, "", ','), 1);
  EXPECT_EQ(UtilParseSubParam(&e.tab, nullptr, ','), 1);
  EXPECT_EQ(e.get(1), "<unset>");
}

TEST(UtilSubParam, GetAndSet) {
  Table t({"p", "q"});
  EXPECT_EQ(UtilGetSubParam(nullptr, 1), nullptr);
  EXPECT_EQ(UtilGetSubParam(&t.tab, 9), nullptr);
  EXPECT_EQ(UtilSetSubParam(&t.tab, 1, "a"), 0);
  // Key 9 lies beyond the two entries; that key, a null value and a null table each return 1.
  EXPECT_EQ(UtilSetSubParam(&t.tab, 1, "b"), 0) << "replaces, and frees the old value";
  EXPECT_EQ(t.get(1), "b");
  EXPECT_EQ(UtilSetSubParam(&t.tab, 9, "x"), 1);
  EXPECT_EQ(UtilSetSubParam(&t.tab, 1, nullptr), 1);
  EXPECT_EQ(UtilSetSubParam(nullptr, 1, "x"), 1);
}

TEST(UtilSubParam, PrintsBack) {
  Table t({"p", "q", "r"});
  UtilSetSubParam(&t.tab, 1, "1");
  UtilSetSubParam(&t.tab, 2, "2");
  char buf[32];
  int len = -1;
  // With the fourth argument 0 only set entries are printed. With 1 the unset r prints as "r=".
  // len leaves out the terminator: "p=1;q=2" is 7.
  ASSERT_EQ(UtilPrintSubParam(&t.tab, ';', sizeof buf, 0, buf, &len), 0);
  EXPECT_STREQ(buf, "p=1;q=2");
  EXPECT_EQ(len, 7);
  ASSERT_EQ(UtilPrintSubParam(&t.tab, ',', sizeof buf, 1, buf, &len), 0);
  EXPECT_STREQ(buf, "p=1,q=2,r=");
  EXPECT_EQ(len, 10);
  // Exactly enough room, then one byte less.
  ASSERT_EQ(UtilPrintSubParam(&t.tab, ';', 8, 0, buf, &len), 0);
  EXPECT_STREQ(buf, "p=1;q=2");
  // Tracing starts only here, so the text holds just the 7-byte call's failure: it needs 8 bytes,
  // leaves an empty buffer and len 0, and returns 1.
  Trace trace;
  EXPECT_EQ(UtilPrintSubParam(&t.tab, ';', 7, 0, buf, &len), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(len, 0);
  EXPECT_NE(trace.text().find("UtilPrintSubParam: insufficient space providedfor parameter (8/7)"),
            std::string::npos);
  EXPECT_EQ(UtilPrintSubParam(nullptr, ';', 8, 0, buf, &len), 1);
  EXPECT_EQ(UtilPrintSubParam(&t.tab, ';', 0, 0, buf, &len), 1);
  // What it prints parses back to the same values.
  Table back({"p", "q", "r"});
  // "r=" parses back to an empty value, not to an unset one.
  ASSERT_EQ(UtilPrintSubParam(&t.tab, ',', sizeof buf, 1, buf, &len), 0);
  ASSERT_EQ(UtilParseSubParam(&back.tab, buf, ','), 0);
  EXPECT_EQ(back.get(1), "1");
  EXPECT_EQ(back.get(2), "2");
  EXPECT_EQ(back.get(3), "");
}

TEST(UtilSubParam, CopyAndFree) {
  Table t({"p", "q", "r"});
  ASSERT_EQ(UtilParseSubParam(&t.tab, "p=one,r=three", ','), 0);
  UTIL_PARSE_TAB *copy = nullptr;
  // The copy duplicates the values but shares the name pointers, as the next checks show.
  ASSERT_EQ(UtilCopyParseTab(&t.tab, &copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->count, 3);
  EXPECT_STREQ(UtilGetSubParam(copy, 1), "one");
  EXPECT_EQ(UtilGetSubParam(copy, 2), nullptr);
  EXPECT_NE(UtilGetSubParam(copy, 3), UtilGetSubParam(&t.tab, 3)) << "the values are copies";
  EXPECT_EQ(copy->entries[0].name, t.entries[0].name) << "the names are shared";
  // After the free the original reads back null while the copy keeps its own "three".
  UtilFreeParseTab(&t.tab);
  EXPECT_STREQ(UtilGetSubParam(copy, 3), "three");
  EXPECT_EQ(UtilGetSubParam(&t.tab, 3), nullptr);
  UtilFreeParseTab(copy);
  // UtilFreeParseTab releases the copy's values; the copy struct itself is released with free().
  free(copy);
}

} // namespace
