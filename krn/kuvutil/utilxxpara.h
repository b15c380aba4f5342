// Sub-parameter lists: a parameter value such as "a=1, b = \"x,y\"" parsed
// into a caller's table of known names, read and set entry by entry, printed
// back in the same form, copied and freed. A table belongs to one thread.
#pragma once

#include "flat/kuvdefs.h"

typedef struct UTIL_PARSE_ENTRY {
  int key;          // chosen by the caller
  const char *name; // owned by the caller
  char *value;      // heap text owned by the table; null when not set
} UTIL_PARSE_ENTRY;

typedef struct UTIL_PARSE_TAB {
  UTIL_PARSE_ENTRY *entries;
  int count;
} UTIL_PARSE_TAB;

KUV_BEGIN_C

// 0 parsed (problems in the text are only traced as warnings); 1 null or
// empty value; 2 out of memory. A value set before is replaced.
int UtilParseSubParam(UTIL_PARSE_TAB *tab, const char *value, char separator);
// The entry's value, or null.
const char *UtilGetSubParam(const UTIL_PARSE_TAB *tab, int key);
// 0; 1 null table or value or unknown key; 2 out of memory.
int UtilSetSubParam(UTIL_PARSE_TAB *tab, int key, const char *value);
// "name=value" entries joined by the separator, unset ones as "name=" with
// includeUnset, else left out. 0 and the length; 1 when something is missing
// or the buffer is too small (the buffer then holds "" and the length is 0).
int UtilPrintSubParam(const UTIL_PARSE_TAB *tab, char separator, int size, int includeUnset, char *buf,
                      int *length);
// Frees every value; the entries and names stay.
int UtilFreeParseTab(UTIL_PARSE_TAB *tab);
// *copy becomes one allocation (free() it after UtilFreeParseTab) holding the
// table and its entries, with copies of the values. 0; 2 out of memory, with
// nothing left allocated.
int UtilCopyParseTab(const UTIL_PARSE_TAB *tab, UTIL_PARSE_TAB **copy);

KUV_END_C
