// Formula parser: evaluates an arithmetic expression over doubles with the
// four operations, unary minus, powers (right associative, binding tighter
// than unary minus) and parentheses, named values and functions from the
// caller's symbol table, then the built-in mathematical functions.
#pragma once

#include "flat/kuvdefs.h"

// Symbol types, and the token numbers of the grammar.
#define FPARSER_NUMBER 258
#define FPARSER_VAR 259
#define FPARSER_FNCT1 260
#define FPARSER_FNCT2 261
#define FPARSER_NEG 262

// Parse stack: 200 entries at first, doubled on demand up to this many.
#define FPARSER_INITDEPTH 200
#define FPARSER_MAXDEPTH 10000

typedef struct fparser_symbol {
  int type;
  const char *name;
  double (*func1)(double);
  double (*func2)(double, double);
  double value;
} fparser_symbol;

KUV_BEGIN_C

// A table ended by an entry with a null name; searched after the caller's.
extern const fparser_symbol fparser_buildin_symbols[];

// 0 with the value in *result; -1 when the value is infinite or NaN (it is
// still stored); -2 when the text is no expression or the parser ran out of
// stack or memory. symbols may be null. Only the first line is read.
int fparser(char *text, double *result, const fparser_symbol *symbols);

// The parser itself: 0 success (value stored), 1 syntax error, 2 stack or
// memory exhausted. *text advances over what was read.
int fparserparse(char **text, const fparser_symbol *symbols, double *result);

KUV_END_C
