// Output watches: wildcard patterns looked for in every written trace line.
#pragma once

#include <stdio.h>

#include "flat/kuvdefs.h"

typedef void *CTRC_HDL;

#define CTRC_MAX_PATTERNS 32

// Called with the handle and the pattern when a written line matches.
typedef void (*DPTRC_PATTERN_CALLBACK)(CTRC_HDL handle, const char *pattern);

typedef struct CTRC_PATTERN {
  char *pattern; // owned copy; null for a free entry
  DPTRC_PATTERN_CALLBACK callback;
} CTRC_PATTERN;

KUV_BEGIN_C

int DpTrcAddPattern(const char *pattern, DPTRC_PATTERN_CALLBACK callback);
int DpTrcGetPatterns(const char **array, int capacity);
int DpTrcRmPattern(const char *pattern);
int DpTrcRmAllPattern(void);

// '*' any run, '?' any one character, '\' takes the next one literally.
int DpTrcStringMatch(const char *text, const char *pattern);
int DpTrcPatternMatch(const char *text, const char *pattern, int prefix, int ignore_case);

// Checks the watches against the text just written; caller holds the lock.
void DpTrcICheckPatterns(CTRC_HDL handle, FILE *fp, const char *text);

KUV_END_C
