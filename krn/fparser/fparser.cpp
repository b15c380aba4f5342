// Formula parser: a shift-reduce parser over an explicit stack that computes
// while it reduces, with the operator precedences of the grammar
//   exp: NUMBER | VAR | FNCT1 ( exp ) | FNCT2 ( exp , exp ) | exp + exp
//      | exp - exp | exp * exp | exp / exp | - exp | exp ^ exp | ( exp )
// from low to high: + - (left); * / (left); unary minus; ^ (right).
#include "krn/fparser/fparser.h"

#include <ctype.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Wrappers that give each built-in function the plain signature that fparser_symbol's func1 and
// func2 pointers take.
double sine(double x) { return sin(x); }
double cosine(double x) { return cos(x); }
double tangent(double x) { return tan(x); }
double natlog(double x) { return log(x); }
double exponent(double x) { return exp(x); }
double root(double x) { return sqrt(x); }
double nearest(double x) { return rint(x); }
double ceil_2(double x) { return ceil(x); }
double floor_2(double x) { return floor(x); }
// Dividing the natural logarithm by ln 2 gives the base-2 logarithm.
double logarithm2(double x) { return log(x) / 0.6931471805599453; }
double declog(double x) { return log10(x); }
double absolute(double x) { return fabs(x); }
double arcsine(double x) { return asin(x); }
double arccosine(double x) { return acos(x); }
double arctangent(double x) { return atan(x); }
double hsine(double x) { return sinh(x); }
double hcosine(double x) { return cosh(x); }
double htangent(double x) { return tanh(x); }
double minimum(double a, double b) { return a < b ? a : b; }
double maximum(double a, double b) { return a > b ? a : b; }

// A number may have at most 254 characters and a name at most 254; anything longer lexes as
// kError.
constexpr int kMaxNumber = 255;
constexpr int kMaxName = 254;

// Tokens besides the characters that stand for themselves.
enum : int {
  kEnd = 0,     // a symbol of type below 1
  kError = -1,  // what cannot be read
  kNewline = '\n',
};

// tok starts as kError, so every early return from lex yields an unreadable token unless a branch
// sets tok.
struct Token {
  int tok = kError;
  double value = 0;
  const fparser_symbol *sym = nullptr;
  bool atEnd = false; // the line break that the end of the text reads as
};

// The search stops at the first entry with a null name; a null table finds nothing.
const fparser_symbol *lookup(const fparser_symbol *table, const char *name) {
  for (const fparser_symbol *s = table; s != nullptr && s->name != nullptr; s++)
    if (strcmp(s->name, name) == 0)
      return s;
  return nullptr;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

Token lex(char **text, const fparser_symbol *symbols) {
  char *p = *text;
  Token t;
  while (*p == ' ' || *p == '\t')
    p++;
  // At the end of the text *text does not advance, so every further call returns this same line
  // break; the recovery loop relies on that to stop.
  if (*p == '\0') {
    *text = p;
    t.tok = kNewline;
    t.atEnd = true;
    return t;
  }
  if (digit(*p) || *p == '.') {
    // The '.' is replaced by the locale's decimal point because strtod reads numbers by the
    // current locale.
    const char *dp = localeconv()->decimal_point;
    char point = dp != nullptr && dp[0] != '\0' ? dp[0] : '.';
    char buf[kMaxNumber + 1];
    int n = 0, digits = 0;
    // put keeps counting after the buffer is full, so the check after the loop can tell that the
    // number was too long.
    auto put = [&](char c) {
      if (n < kMaxNumber)
        buf[n] = c;
      n++;
    };
    while (digit(*p))
      put(*p++), digits++;
    if (*p == '.') {
      put(point);
      p++;
      while (digit(*p))
        put(*p++), digits++;
    }
    if (*p == 'e' || *p == 'E') {
      put(*p++);
      // A signed exponent belongs to the number: 1e+5 is 100000.
      if ((*p == '-' || *p == '+') && digit(p[1]))
        put(*p++);
      while (digit(*p))
        put(*p++);
    }
    *text = p;
    // A number without digits, such as "." or ".e5", is an error token.
    if (n >= kMaxNumber || digits == 0)
      return t;
    buf[n] = '\0';
    t.tok = FPARSER_NUMBER;
    t.value = strtod(buf, nullptr);
    return t;
  }
  if (isalpha(static_cast<unsigned char>(*p))) {
    char name[kMaxName + 1];
    int n = 0;
    while (isalnum(static_cast<unsigned char>(*p))) {
      if (n < kMaxName)
        name[n] = *p;
      n++;
      p++;
    }
    *text = p;
    if (n > kMaxName)
      return t;
    name[n] = '\0';
    const fparser_symbol *s = lookup(symbols, name);
    // The caller's table is searched first, so a caller's "sin" hides the built-in one.
    if (s == nullptr)
      s = lookup(fparser_buildin_symbols, name);
    if (s == nullptr)
      return t;
    // A type below 1 lexes as kEnd, which the parser, like any token it does not expect, treats as
    // a syntax error.
    if (s->type < 1) {
      t.tok = kEnd;
      return t;
    }
    // Only the three symbol types have a meaning; a function without its
    // pointer cannot be called.
    if ((s->type == FPARSER_VAR) || (s->type == FPARSER_FNCT1 && s->func1 != nullptr) ||
        (s->type == FPARSER_FNCT2 && s->func2 != nullptr)) {
      t.tok = s->type;
      t.sym = s;
      t.value = s->value;
    }
    return t;
  }
  // Any other character is a token by itself, including '\n', which is kNewline with atEnd false
  // and so ends the line early.
  t.tok = static_cast<unsigned char>(*p);
  *text = p + 1;
  return t;
}

// Entries of the parse stack.
enum Kind { kExp, kNeg, kBinary, kParen, kFunc, kComma };

struct Entry {
  Kind kind;
  int op;          // kBinary: the operator character
  double value;    // kExp
  const fparser_symbol *sym; // kFunc
};

// Levels from low to high: + and - are 1, * and / are 2, unary minus is 3, and ^ is 4.
int precedence(int op) {
  switch (op) {
  case '+':
  case '-':
    return 1;
  case '*':
  case '/':
    return 2;
  default:
    return 4; // '^'; unary minus is 3
  }
}

double apply(int op, double a, double b) {
  switch (op) {
  case '+':
    return a + b;
  case '-':
    return a - b;
  case '*':
    return a * b;
  case '/':
    return a / b;
  default:
    return pow(a, b);
  }
}

// Capacity goes 0, 200, 400 and so on up to 6400, then to 10000 and no further; a failed push
// makes fparserparse return 2.
class Stack {
 public:
  ~Stack() { free(e_); }
  // False when the stack cannot grow: beyond the limit or out of memory.
  bool push(const Entry &x) {
    if (n_ == cap_) {
      if (cap_ >= FPARSER_MAXDEPTH)
        return false;
      int nc = cap_ == 0 ? FPARSER_INITDEPTH : cap_ * 2;
      if (nc > FPARSER_MAXDEPTH)
        nc = FPARSER_MAXDEPTH;
      Entry *ne = static_cast<Entry *>(realloc(e_, sizeof(Entry) * size_t(nc)));
      if (ne == nullptr)
        return false;
      e_ = ne;
      cap_ = nc;
    }
    e_[n_++] = x;
    return true;
  }
  int size() const { return n_; }
  Entry &at(int fromTop) { return e_[n_ - 1 - fromTop]; }
  void pop(int k) { n_ -= k; }

 private:
  Entry *e_ = nullptr;
  int n_ = 0;
  int cap_ = 0;
};

bool isOperator(const Entry &e) { return e.kind == kNeg || e.kind == kBinary; }

// Reduces the operator below the expression on top.
void reduceOne(Stack &s) {
  // Precondition: the top is a kExp with an operator below it, and for a binary operator the left
  // operand at(2) is a kExp as well; the result replaces the lowest entry used.
  Entry &op = s.at(1);
  double v = s.at(0).value;
  if (op.kind == kNeg) {
    op = Entry{kExp, 0, -v, nullptr};
    s.pop(1);
  } else {
    Entry &a = s.at(2);
    a.value = apply(op.op, a.value, v);
    s.pop(2);
  }
}

// Reduces what binds tighter than the incoming operator (0: everything).
void reduceBefore(Stack &s, int incoming) {
  // Reduction stops at a parenthesis, function or comma entry, or when too few entries remain.
  while (s.size() >= 2 && isOperator(s.at(1))) {
    const Entry &op = s.at(1);
    if (incoming != 0) {
      int mine = op.kind == kNeg ? 3 : precedence(op.op);
      int theirs = precedence(incoming);
      // Equal levels reduce first (left association) except for ^. Example: at the second '-' of
      // 8-3-2, 8-3 is reduced, giving 3. At the second ^ of 2^3^2 nothing is reduced, giving 2^9 =
      // 512. For -2^2 the minus (3) stays below ^ (4), giving -4.
      bool reduce = mine > theirs || (mine == theirs && incoming != '^');
      if (!reduce)
        break;
    }
    reduceOne(s);
  }
}

} // namespace

extern "C" const fparser_symbol fparser_buildin_symbols[] = {
    {FPARSER_FNCT1, "sin", sine, nullptr, 0},
    {FPARSER_FNCT1, "cos", cosine, nullptr, 0},
    {FPARSER_FNCT1, "tan", tangent, nullptr, 0},
    {FPARSER_FNCT1, "ln", natlog, nullptr, 0},
    {FPARSER_FNCT1, "exp", exponent, nullptr, 0},
    {FPARSER_FNCT1, "sqrt", root, nullptr, 0},
    {FPARSER_FNCT1, "rint", nearest, nullptr, 0},
    {FPARSER_FNCT1, "ceil", ceil_2, nullptr, 0},
    {FPARSER_FNCT1, "floor", floor_2, nullptr, 0},
    {FPARSER_FNCT1, "log2", logarithm2, nullptr, 0},
    {FPARSER_FNCT1, "log10", declog, nullptr, 0},
    {FPARSER_FNCT1, "abs", absolute, nullptr, 0},
    {FPARSER_FNCT1, "asin", arcsine, nullptr, 0},
    {FPARSER_FNCT1, "acos", arccosine, nullptr, 0},
    {FPARSER_FNCT1, "atan", arctangent, nullptr, 0},
    {FPARSER_FNCT1, "sinh", hsine, nullptr, 0},
    {FPARSER_FNCT1, "cosh", hcosine, nullptr, 0},
    {FPARSER_FNCT1, "tanh", htangent, nullptr, 0},
    {FPARSER_FNCT2, "min", nullptr, minimum, 0},
    {FPARSER_FNCT2, "max", nullptr, maximum, 0},
    {0, nullptr, nullptr, nullptr, 0},
};

// The parser expects an operand whenever the stack is empty or its top is not a kExp, and an
// operator otherwise; operators are reduced when a weaker operator, ')', ',' or the line break
// arrives.
int fparserparse(char **text, const fparser_symbol *symbols, double *result) {
  Stack s;
  int rc = 1;
  for (;;) {
    Token t = lex(text, symbols);
    bool operand = s.size() == 0 || s.at(0).kind != kExp;
    bool ok = true;
    if (operand) {
      switch (t.tok) {
      case FPARSER_NUMBER:
      case FPARSER_VAR:
        ok = s.push(Entry{kExp, 0, t.value, nullptr});
        break;
      case '-':
        ok = s.push(Entry{kNeg, 0, 0, nullptr});
        break;
      case '(':
        ok = s.push(Entry{kParen, 0, 0, nullptr});
        break;
      case FPARSER_FNCT1:
      case FPARSER_FNCT2: {
        const fparser_symbol *fn = t.sym;
        // A function name must be followed directly by '('; the kFunc entry then serves as the
        // opening parenthesis.
        t = lex(text, symbols);
        if (t.tok != '(')
          goto syntax;
        ok = s.push(Entry{kFunc, 0, 0, fn});
        break;
      }
      case kNewline:
        // Empty lines before the expression are skipped; a text that ends
        // without one holds no expression.
        if (s.size() != 0 || t.atEnd)
          goto syntax;
        break;
      default:
        goto syntax;
      }
      if (!ok)
        return 2;
      continue;
    }
    switch (t.tok) {
    case '+':
    case '-':
    case '*':
    case '/':
    case '^':
      reduceBefore(s, t.tok);
      if (!s.push(Entry{kBinary, t.tok, 0, nullptr}))
        return 2;
      continue;
    case ')': {
      // After everything inside is reduced, three forms close: (e), f(e) with a one-argument
      // function, and g(a, b) laid out as func, a, comma, b. A two-argument function without its
      // comma matches none of them.
      reduceBefore(s, 0);
      if (s.size() >= 2 && s.at(1).kind == kParen) {
        s.at(1) = s.at(0);
        s.pop(1);
      } else if (s.size() >= 2 && s.at(1).kind == kFunc && s.at(1).sym->type == FPARSER_FNCT1) {
        double v = s.at(1).sym->func1(s.at(0).value);
        s.pop(1);
        s.at(0) = Entry{kExp, 0, v, nullptr};
      } else if (s.size() >= 4 && s.at(1).kind == kComma && s.at(3).kind == kFunc) {
        double v = s.at(3).sym->func2(s.at(2).value, s.at(0).value);
        s.pop(3);
        s.at(0) = Entry{kExp, 0, v, nullptr};
      } else {
        goto syntax;
      }
      continue;
    }
    case ',':
      reduceBefore(s, 0);
      // A comma is accepted only right after the first argument of a two-argument function, so a
      // second comma in the same call is an error.
      if (s.size() >= 2 && s.at(1).kind == kFunc && s.at(1).sym->type == FPARSER_FNCT2) {
        if (!s.push(Entry{kComma, 0, 0, nullptr}))
          return 2;
        continue;
      }
      goto syntax;
    case kNewline:
      reduceBefore(s, 0);
      // Exactly one entry must remain; an unclosed parenthesis or function leaves more.
      if (s.size() != 1)
        goto syntax;
      *result = s.at(0).value;
      return 0;
    default:
      goto syntax;
    }
  // rc is 1 here; the rest of the line is consumed so *text ends after it.
  syntax:
    // Recovery: the rest of the line is read and dropped.
    while (t.tok != kNewline)
      t = lex(text, symbols);
    return rc;
  }
}

int fparser(char *text, double *result, const fparser_symbol *symbols) {
  if (text == nullptr || result == nullptr)
    return -2;
  // Both syntax errors (1) and exhausted stack (2) map to -2.
  double v = 0;
  char *p = text;
  if (fparserparse(&p, symbols, &v) != 0)
    return -2;
  *result = v;
  // The value is stored before the finiteness check. Example: "1/0" stores infinity and returns
  // -1.
  return isfinite(v) ? 0 : -1;
}
