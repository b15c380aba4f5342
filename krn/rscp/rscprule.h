// Encoding rules: the characters that a rule segment describes by an
// algorithm (the Unicode forms, icons, GB 18030 byte ranges, characters that
// output drops, ISO-2022 groups) entered into the input or output table of a
// code page being loaded; the cache's table of range rules; the readers of
// the rule attributes.
//
// Everything here runs inside a load, under the cache's write permission.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscpmc.h"

#define RSCPRULE_RANGES 30

// One range rule record (108 bytes, in the cache header). Code point c of
// the range is written as bytes lowest[j] + ((c - base) / weight[j]) mod size[j].
typedef struct rscpRangeRule_t {
  char attr1[RSCPF5_ATTR_LEN];
  uint8_t attr1_len;
  char attr2[RSCPF5_ATTR_LEN];
  uint8_t attr2_len;
  uint8_t spare1[2];
  uint32_t first;  // first and last code point
  uint32_t last;
  int32_t n;  // bytes per character, 1 to 4
  unsigned char first_bytes[4];
  unsigned char lowest[4];
  unsigned char highest[4];
  uint32_t size[4];
  uint32_t weight[4];
  int32_t base;
  uint8_t spare2[4];
} rscpRangeRule_t;

// The sequences of one ISO-2022 group as the attributes give them.
typedef struct rscpIso2022Seqs_t {
  int strt_len;
  int back_len;
  char strt[RSCPMC_2022_LEN];
  char back[RSCPMC_2022_LEN];
} rscpIso2022Seqs_t;

KUV_BEGIN_C

// Range rule record `index` of the cache, or null.
rscpRangeRule_t *rscprr__range_rule(int index);

// Applies one rule segment to the table of the load type's direction and
// slot (t1 for input, t2 for output). 0 or an rscp code.
int ApplyRuleF5(int load_type, rscpCCCDir_t *entry, const rscpF5Rule_t *rule, uint32_t *t1,
                uint16_t *t2, int mode, int over_out, int over_in, int copy);

// Reads "map[,unsj|uneuc],start,back" from the two attributes; map gets five
// blank-padded characters. 0 or the last error code.
int rscppia__parse_iso2022_attr(const rscpCCCDir_t *entry, const char *a1, int l1, const char *a2,
                                int l2, int *sjis, int *euc, rscpIso2022Seqs_t *seqs, char map[5]);
// "first[;,]last[;,]bytes" and "lowest[;,]highest", hexadecimal. Always 0.
int rscpgra__getRangeAttr(const char *a1, int l1, const char *a2, int l2, unsigned char first_bytes[4],
                          unsigned char spare[4], unsigned char lowest[4], unsigned char highest[4],
                          int *n, uint32_t *first, uint32_t *last);
// Both attributes as hexadecimal numbers. Always 0.
int rscpgra2__getRangeAttr2(const char *a1, int l1, const char *a2, int l2, uint32_t *first,
                            uint32_t *last);
// The record for the two attribute texts, taken anew when there is none; a
// full table refuses a new one with RSCPETOOLONG and changes nothing.
int prepareXMLRule(const char *a1, int l1, const char *a2, int l2, uint32_t first, uint32_t last,
                   int n, const unsigned char first_bytes[4], const unsigned char lowest[4],
                   const unsigned char highest[4], int *index);
// Six hexadecimal characters; a leading "U" reads as "00" (with a line on
// standard error).
long rscph6tb__hex6_to_bin(const char *text);

KUV_END_C
