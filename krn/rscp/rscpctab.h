// Conversion table export: for an active converter object between a single-
// or double-byte code page and UTF-16, which plain lookup table can stand in
// for the conversion loop ("shortcut type"), and that table, filled from the
// conversion cache. Input bytes and units without counterpart hold the
// substitution character.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpc.h"

// Shortcut types.
enum {
  RSCPCTAB_NONE = 0,
  RSCPCTAB_SB_TO_U16 = 1,
  RSCPCTAB_DB_TO_U16 = 2,
  RSCPCTAB_U16_TO_SB = 3,
  RSCPCTAB_U16_TO_DB = 4,
  RSCPCTAB_U16_SWAP = 5,
  RSCPCTAB_U16_SAME = 6,
};

// Sizes of the caller's arrays.
#define RSCPCTAB_DB_SECOND (256 * 256)
#define RSCPCTAB_GROUP 1024
#define RSCPCTAB_SUPP (1024 * 1024)

KUV_BEGIN_C

// 0 (with a level-1 trace line telling why) when no table applies.
KUV_API int rscpCGetShortCutType(rscpCObj_t *obj);
// 256 slots of the UTF-16 unit of each byte, in the output's byte order.
KUV_API int rscpCGetSingleByte2UnicodeTab(rscpCObj_t *obj, uint16_t tab[256]);
// kinds: 1 a character by itself, 2 a lead byte, 0 no counterpart. first:
// the unit (output byte order) of a byte of kind 0 or 1, else the start of
// its block in `second` (lead count x 256). second: per lead byte 256
// entries: the unit in the two bytes at the lower addresses (upper two 0),
// a surrogate pair (low surrogate at the lower addresses, each unit in the
// output's byte order), or 0xFFFF when the lead byte stands alone; its unit
// is then in `lone`.
KUV_API int rscpCGetDoubleByte2UnicodeTab(rscpCObj_t *obj, unsigned char kinds[256], uint16_t first[256],
                                          uint32_t second[RSCPCTAB_DB_SECOND], int *lead_count,
                                          uint16_t lone[256]);
// The byte of every unit; *end one more than the last unit with a
// counterpart (unchanged when none has one).
KUV_API int rscpCGetUnicode2SingleByteTab(rscpCObj_t *obj, unsigned char tab[65536], int *end);
// first: per unit the byte (below 256) or first byte x 256 + second byte;
// a high surrogate's slot holds its group in `supp` (1024 entries per
// group; groups without any counterpart share one). *groups: the groups
// used (unchanged when no supplementary character has a counterpart).
KUV_API int rscpCGetUnicode2DoubleByteTab(rscpCObj_t *obj, uint16_t first[65536], uint16_t supp[RSCPCTAB_SUPP],
                                          int *groups);

KUV_END_C
