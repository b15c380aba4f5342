// UTF-16 character classes and case mapping: the Unicode 3.1 sets and maps.
#include "i18n/kuvu16/u16_ctype.h"

#include <climits>

#include <gtest/gtest.h>

namespace {

using Fn = int (*)(int);

// Counts the units from 0 to 0xFFFF, surrogates included, for which the class test returns
// nonzero.
int countOver(Fn t) {
  int n = 0;
  for (int c = 0; c <= 0xFFFF; ++c) n += t(c) ? 1 : 0;
  return n;
}

// Counts the units from 0 to 0xFFFF that the mapping does not return unchanged.
int changedBy(Fn map) {
  int n = 0;
  for (int c = 0; c <= 0xFFFF; ++c) n += map(c) != c ? 1 : 0;
  return n;
}

// Totals over the whole range catch a table entry gained or lost anywhere, which the named cases
// below would miss.
TEST(Kuvu16Ctype, SetSizesAreThoseOfUnicode31) {
  EXPECT_EQ(countOver(isupperU16), 687);
  EXPECT_EQ(countOver(islowerU16), 805);
  EXPECT_EQ(countOver(isalphaU16), 45445);
  EXPECT_EQ(countOver(isalnumU16), 45876);
  EXPECT_EQ(countOver(isprintU16), 49172);
  // tolowerU16 changes more units than isupperU16 accepts, 697 against 687, so some units outside
  // the upper set are lowered too, such as titlecase U+01C5.
  EXPECT_EQ(changedBy(tolowerU16), 697);
  EXPECT_EQ(changedBy(toupperU16), 707);
}

// One check: fn applied to in must return out, and what names the case in a failure message.
struct Case {
  const char *what;
  Fn fn;
  int in;
  int out;
};

// Units whose class differs between Unicode versions, or that the fixed lists name.
TEST(Kuvu16Ctype, ClassesOfNamedUnits) {
  // Units marked 3.2 got their class only later, so here they must have none; the Mc and Po units
  // must fall outside isalpha although U+0B83 stays printable.
  const Case cases[] = {
      {"isalpha U+0220 (3.2)", isalphaU16, 0x0220, 0},
      {"isalpha U+31F0 (3.2)", isalphaU16, 0x31F0, 0},
      {"isalpha U+03F4 (3.1)", isalphaU16, 0x03F4, 1},
      {"isalpha U+0B83 (Mc in 3.1)", isalphaU16, 0x0B83, 0},
      {"isalpha U+0E2F (Po in 3.1)", isalphaU16, 0x0E2F, 0},
      {"isalpha U+0EAF (Po in 3.1)", isalphaU16, 0x0EAF, 0},
      {"isprint U+0B83", isprintU16, 0x0B83, 1},
      {"isprint U+180B (Cf in 3.1)", isprintU16, 0x180B, 0},
      {"isprint U+06DD", isprintU16, 0x06DD, 1},
      {"isprint U+2028", isprintU16, 0x2028, 1},
      {"isprint U+2029", isprintU16, 0x2029, 1},
      {"isprint U+FEFF", isprintU16, 0xFEFF, 0},
      {"isprint U+0020", isprintU16, 0x0020, 1},
      {"isgraph U+0020", isgraphU16, 0x0020, 0},
      {"isgraph U+00A0", isgraphU16, 0x00A0, 1},
      {"isgraph U+3000", isgraphU16, 0x3000, 1},
      {"ispunct U+0301 (combining)", ispunctU16, 0x0301, 1},
      {"ispunct U+0020", ispunctU16, 0x0020, 0},
      {"ispunct U+00A0", ispunctU16, 0x00A0, 1},
      {"ispunct '!'", ispunctU16, '!', 1},
      {"ispunct U+0660 (Nd)", ispunctU16, 0x0660, 0},
      {"isupper U+01C5 (Lt)", isupperU16, 0x01C5, 0},
      {"islower U+01C5 (Lt)", islowerU16, 0x01C5, 0},
      {"isalpha U+01C5 (Lt)", isalphaU16, 0x01C5, 1},
      {"isalnum U+0660 (Nd)", isalnumU16, 0x0660, 1},
      {"isalpha U+0660 (Nd)", isalphaU16, 0x0660, 0},
      {"isalnum U+2160 (Nl)", isalnumU16, 0x2160, 1},
      {"isalnum U+00B2 (No)", isalnumU16, 0x00B2, 1},
      {"isalpha U+4E00 (Han)", isalphaU16, 0x4E00, 1},
      {"isalpha U+9FA5 (last Han of 3.1)", isalphaU16, 0x9FA5, 1},
      {"isalpha U+AC00 (Hangul)", isalphaU16, 0xAC00, 1},
      {"isspace U+001C", isspaceU16, 0x001C, 1},
      {"isspace U+200B", isspaceU16, 0x200B, 1},
      {"isspace U+205F", isspaceU16, 0x205F, 0},
      {"isspace U+0085", isspaceU16, 0x0085, 1},
      {"isspace U+202F", isspaceU16, 0x202F, 1},
      {"isspace U+3000", isspaceU16, 0x3000, 1},
      {"isspace U+0008", isspaceU16, 0x0008, 0},
      {"isspace U+200C", isspaceU16, 0x200C, 0},
      {"iscntrl U+00AD", iscntrlU16, 0x00AD, 0},
      {"iscntrl U+200E", iscntrlU16, 0x200E, 1},
      {"iscntrl U+070F", iscntrlU16, 0x070F, 1},
      {"iscntrl U+06DD", iscntrlU16, 0x06DD, 0},
      {"iscntrl U+180E", iscntrlU16, 0x180E, 1},
      {"iscntrl U+FFFB", iscntrlU16, 0xFFFB, 1},
      {"iscntrl U+FFFC", iscntrlU16, 0xFFFC, 0},
      {"isxdigit 'f'", isxdigitU16, 'f', 1},
      {"isxdigit 'g'", isxdigitU16, 'g', 0},
      {"isxdigit U+FF21 (fullwidth A)", isxdigitU16, 0xFF21, 0},
  };
  for (const Case &k : cases) EXPECT_EQ(k.fn(k.in), k.out) << k.what;
}

TEST(Kuvu16Ctype, CaseMappingsOfUnicode31) {
  // Several sources may share one target: U+03C2 and U+03F2 both give U+03A3, and U+0345 and
  // U+1FBE both give U+0399, while U+00DF is returned unchanged.
  const Case cases[] = {
      {"lower U+0130", tolowerU16, 0x0130, 0x0069},
      {"lower U+212A", tolowerU16, 0x212A, 0x006B},
      {"lower U+2126", tolowerU16, 0x2126, 0x03C9},
      {"lower U+212B", tolowerU16, 0x212B, 0x00E5},
      {"lower U+03F4", tolowerU16, 0x03F4, 0x03B8},
      {"lower U+1F88", tolowerU16, 0x1F88, 0x1F80},
      {"lower U+01C5", tolowerU16, 0x01C5, 0x01C6},
      {"lower U+FF21", tolowerU16, 0xFF21, 0xFF41},
      {"lower 'A'", tolowerU16, 'A', 'a'},
      {"upper U+00B5", toupperU16, 0x00B5, 0x039C},
      {"upper U+0131", toupperU16, 0x0131, 0x0049},
      {"upper U+017F", toupperU16, 0x017F, 0x0053},
      {"upper U+0345", toupperU16, 0x0345, 0x0399},
      {"upper U+1FBE", toupperU16, 0x1FBE, 0x0399},
      {"upper U+03C2", toupperU16, 0x03C2, 0x03A3},
      {"upper U+03F2", toupperU16, 0x03F2, 0x03A3},
      {"upper U+1E9B", toupperU16, 0x1E9B, 0x1E60},
      {"upper U+00FF", toupperU16, 0x00FF, 0x0178},
      {"upper U+01C5", toupperU16, 0x01C5, 0x01C4},
      {"upper U+00DF", toupperU16, 0x00DF, 0x00DF},
      {"upper U+24D0", toupperU16, 0x24D0, 0x24B6},
      {"upper 'z'", toupperU16, 'z', 'Z'},
      // Partners that came with later versions.
      {"lower U+10A0 (Georgian)", tolowerU16, 0x10A0, 0x10A0},
      {"lower U+13A0 (Cherokee)", tolowerU16, 0x13A0, 0x13A0},
      {"lower U+04C0", tolowerU16, 0x04C0, 0x04C0},
      {"upper U+0180", toupperU16, 0x0180, 0x0180},
      {"upper U+0250", toupperU16, 0x0250, 0x0250},
      {"upper U+0251", toupperU16, 0x0251, 0x0251},
      {"upper U+03F3", toupperU16, 0x03F3, 0x03F3},
      {"lower U+0220 (3.2)", tolowerU16, 0x0220, 0x0220},
  };
  for (const Case &k : cases) EXPECT_EQ(k.fn(k.in), k.out) << k.what;
}

TEST(Kuvu16Ctype, OutsideTheBmpNothingApplies) {
  const Fn tests[] = {isupperU16, islowerU16, isalphaU16, isalnumU16, isprintU16, isgraphU16,
                        ispunctU16, isxdigitU16, isspaceU16, iscntrlU16};
  // Negative values, values past 0xFFFF and the int limits are in no class, and both mappings
  // return them unchanged.
  for (int v : {-1, -0x41, INT_MIN, 0x10000, 0x10041, 0x1D400, INT_MAX}) {
    for (Fn t : tests) EXPECT_EQ(t(v), 0) << v;
    EXPECT_EQ(tolowerU16(v), v);
    EXPECT_EQ(toupperU16(v), v);
  }
}

// Relations that hold for every unit whatever the data: they catch a table
// that is shifted, mis-ordered or built from the wrong categories.
TEST(Kuvu16Ctype, SetsNestAndSurrogatesHaveNoClass) {
  // Checks every unit and stops at the first that breaks a rule; the trace names that unit.
  for (int c = 0; c <= 0xFFFF; ++c) {
    SCOPED_TRACE(c);
    // Upper and lower lie in alpha, alpha in alnum, and alnum in print.
    ASSERT_TRUE(!(isupperU16(c) || islowerU16(c)) || isalphaU16(c));
    ASSERT_TRUE(!isalphaU16(c) || isalnumU16(c));
    ASSERT_TRUE(!isalnumU16(c) || isprintU16(c));
    // No unit is both upper and lower; a titlecase letter such as U+01C5 is neither.
    ASSERT_FALSE(isupperU16(c) && islowerU16(c));
    // Graph is print without the space, and punct is print without alnum and the space, so a
    // printable combining mark counts as punct.
    ASSERT_EQ(isgraphU16(c), isprintU16(c) && c != 0x20);
    ASSERT_EQ(ispunctU16(c), isprintU16(c) && !isalnumU16(c) && c != 0x20);
    // Control and printable units are apart, except U+2028 and U+2029, which the named cases show
    // printable.
    ASSERT_TRUE(!iscntrlU16(c) || !isprintU16(c) || c == 0x2028 || c == 0x2029);
    if (c >= 0xD800 && c <= 0xF8FF) {  // surrogates and private use
      // Surrogates and private-use units are not printable, alnum or control, and neither mapping
      // moves them.
      ASSERT_FALSE(isprintU16(c) || isalnumU16(c) || iscntrlU16(c));
      ASSERT_EQ(tolowerU16(c), c);
      ASSERT_EQ(toupperU16(c), c);
    }
    // A letter's case partner is a letter of the other case (upper-casing
    // may give titlecase: U+1F80 gives U+1F88).
    int lo = tolowerU16(c), up = toupperU16(c);
    // Lower-casing a letter either leaves it or gives a lower-case letter.
    ASSERT_TRUE(!isalphaU16(c) || lo == c || islowerU16(lo)) << lo;
    // The rule asks only that the result is a letter and not lower case, because a titlecase
    // result is not upper either.
    ASSERT_TRUE(!isalphaU16(c) || up == c || (isalphaU16(up) && !islowerU16(up))) << up;
  }
}

}  // namespace
