// Formula parser: values, precedences, symbols, errors and stack limits.
#include "krn/fparser/fparser.h"

#include <math.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// These callbacks give results unlike the built-ins, so a test can tell which one ran: sin(2)
// through twice is 4.
double twice(double x) { return 2 * x; }
double hypotenuse(double a, double b) { return sqrt(a * a + b * b); }

// pi is 3 here, so cos(0)+pi is exactly 4. The type-0, type-300 and null-pointer entries must each
// be refused with -2, as CallerSymbols checks.
const fparser_symbol kSymbols[] = {
    {FPARSER_VAR, "x", nullptr, nullptr, 10},
    {FPARSER_VAR, "pi", nullptr, nullptr, 3},
    {FPARSER_FNCT1, "sin", twice, nullptr, 0}, // hides the built-in
    {FPARSER_FNCT2, "hyp", nullptr, hypotenuse, 0},
    {0, "stop", nullptr, nullptr, 0},
    {300, "weird", nullptr, nullptr, 0},
    {FPARSER_FNCT1, "nofunc", nullptr, nullptr, 0},
    {0, nullptr, nullptr, nullptr, 0},
};

// value is compared only when both the expected and the actual rc are 0.
struct Case {
  const char *text;
  int rc;
  double value;
};

void check(const Case &c, const fparser_symbol *symbols) {
  std::string copy = c.text;
  // This is a value no case expects, so a success that never writes v would show.
  double v = -12345;
  int rc = fparser(copy.data(), &v, symbols);
  EXPECT_EQ(rc, c.rc) << '"' << c.text << '"';
  if (rc == 0 && c.rc == 0) {
    EXPECT_DOUBLE_EQ(v, c.value) << '"' << c.text << '"';
  }
}

TEST(Fparser, Values) {
  // "2^3^2" is 2^9 = 512, so power groups to the right. "-2^2" is -4, so power binds tighter than
  // unary minus. "2\n3" gives 2, because a newline ends the formula even before ")))". Leading
  // newlines are skipped. rint(2.5) rounds half to even, giving 2.
  const Case cases[] = {
      {"1+2*3", 0, 7},          {"2^3^2", 0, 512},        {"-2^2", 0, -4},
      {"8-3-2", 0, 3},          {"8/4/2", 0, 1},          {"2^-1", 0, 0.5},
      {"--2", 0, 2},            {"-2*-2", 0, 4},          {"2*-3^2", 0, -18},
      {"-2-3", 0, -5},          {"2^-1*4", 0, 2},         {"(1+2)*3", 0, 9},
      {"min(3,4)+1", 0, 4},     {"max(3, 4*2)", 0, 8},    {"sqrt(16)", 0, 4},
      {"log2(8)", 0, 3},        {"log10(1000)", 0, 3},    {"abs(-2.5)", 0, 2.5},
      {"ceil(1.2)+floor(1.8)", 0, 3},                     {"rint(2.5)", 0, 2},
      {"asin(1)", 0, M_PI / 2}, {"atan(1)", 0, M_PI / 4}, {"acos(1)", 0, 0},
      {"exp(0)+ln(1)", 0, 1},   {"1e-2*100", 0, 1},       {"1e+5", 0, 100000},
      {"1E3", 0, 1000},         {"1e+x", -2, 0},          {".5+1.", 0, 1.5},
      {" \t3 * 4 ", 0, 12},     {"2\n3", 0, 2},           {"\n\n7", 0, 7},
      {"2\n)))", 0, 2},
  };
  for (const Case &c : cases)
    check(c, nullptr);
}

TEST(Fparser, Errors) {
  // Syntax problems give -2. Results that are not finite give -1: "1/0", "ln(0)", and
  // "exp(1000)-exp(1000)", which is inf minus inf.
  const Case cases[] = {
      {"1 2", -2, 0},   {"3*(2", -2, 0},  {"1.5.5", -2, 0}, {"nosuch+1", -2, 0}, {"1+", -2, 0},
      {")", -2, 0},     {"2)", -2, 0},    {"sin 2", -2, 0}, {"min(1)", -2, 0},   {"sqrt(1,2)", -2, 0},
      {"min(1,2,3)", -2, 0},              {"1;2", -2, 0},   {"", -2, 0},         {"  ", -2, 0},
      {"\n", -2, 0},    {".", -2, 0},     {"1/0", -1, 0},   {"ln(0)", -1, 0},    {"sqrt(-1)", -1, 0},
      {"10^400", -1, 0}, {"exp(1000)-exp(1000)", -1, 0},
  };
  for (const Case &c : cases)
    check(c, nullptr);
  // Overlong numbers and names.
  std::string digits(254, '1'), more(255, '1'), name(254, 'a'), longer(255, 'a');
  double v = 0;
  EXPECT_EQ(fparser(digits.data(), &v, nullptr), 0);
  EXPECT_EQ(fparser(more.data(), &v, nullptr), -2);
  fparser_symbol named[] = {{FPARSER_VAR, name.c_str(), nullptr, nullptr, 5}, {0, nullptr, nullptr, nullptr, 0}};
  EXPECT_EQ(fparser(name.data(), &v, named), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(fparser(longer.data(), &v, named), -2);
  EXPECT_EQ(fparser(nullptr, &v, nullptr), -2);
}

TEST(Fparser, CallerSymbols) {
  // "hyp(3,4)*x" is 5 × 10 = 50.
  const Case cases[] = {
      {"x+1", 0, 11},        {"sin(2)", 0, 4},       {"hyp(3,4)*x", 0, 50}, {"cos(0)+pi", 0, 4},
      {"x stop", -2, 0},     {"stop", -2, 0},        {"weird", -2, 0},      {"nofunc(1)", -2, 0},
  };
  for (const Case &c : cases)
    check(c, kSymbols);
}

TEST(Fparser, StackLimits) {
  // Each open parenthesis holds one entry: 9999 fit with the number, 10000 do not.
  for (int depth : {100, 5000, 9999, 10000, 20000}) {
    std::string text = std::string(size_t(depth), '(') + "1" + std::string(size_t(depth), ')');
    double v = 0;
    EXPECT_EQ(fparser(text.data(), &v, nullptr), depth < 10000 ? 0 : -2) << depth;
  }
  // Right-associative powers and unary minus chains stack up as well.
  std::string minus = std::string(20000, '-') + "1";
  double v = 0;
  EXPECT_EQ(fparser(minus.data(), &v, nullptr), -2);
  std::string shortMinus = std::string(5000, '-') + "1";
  EXPECT_EQ(fparser(shortMinus.data(), &v, nullptr), 0);
  EXPECT_EQ(v, 1);
  // Left-associative chains do not.
  std::string sum = "1";
  for (int i = 0; i < 20000; i++)
    sum += "+1";
  EXPECT_EQ(fparser(sum.data(), &v, nullptr), 0);
  EXPECT_EQ(v, 20001);
}

TEST(Fparser, ParseAdvancesOverWhatItRead) {
  char text[] = "2*3\n4+";
  char *p = text;
  double v = 0;
  // The first call stops after the newline, at text + 4, with 6. The second meets "4+", returns 1
  // and leaves p on the terminator.
  EXPECT_EQ(fparserparse(&p, nullptr, &v), 0);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(p, text + 4);
  EXPECT_EQ(fparserparse(&p, nullptr, &v), 1);
  EXPECT_EQ(*p, '\0');
  char bad[] = "1+*2\n5";
  p = bad;
  // After an error, p skips past the newline to bad + 5, so the next call reads the 5 on the next
  // line.
  EXPECT_EQ(fparserparse(&p, nullptr, &v), 1);
  EXPECT_EQ(p, bad + 5) << "the rest of the line is dropped";
  EXPECT_EQ(fparserparse(&p, nullptr, &v), 0);
  EXPECT_EQ(v, 5);
}

} // namespace
