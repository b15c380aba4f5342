// Elementary data types: the predefined dictionary types, the move matrix and
// the table of 1060 elementary type descriptors (built once on first use).
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/ivra/runt/yxrudi0.h"

#define YX_XTYP_ELEMENT_COUNT 1060
#define YX_ATYPE_COUNT 29

typedef uint8_t IvraTypeId;

// One descriptor. The attribute word holds, from its lowest bit: alignment
// exponent (3 bits), type (5), decimals (4), length (19), dictionary flag (1);
// the output word: output length (8), entry mark (3), further bits (3),
// category (4), reserved (6), flags (8).
typedef struct YX_XTYP_ELEMENT {
  uint8_t reserved1[8];
  RUDI reference; // set for entries 21 and 25
  uint8_t reserved2[8];
  uint32_t hash_a;
  uint32_t hash_b;
  uint64_t hash_pair; // a copy of the two words
  uint32_t all_ones;  // 0xFFFFFFFF
  uint32_t reserved3;
  uint32_t attributes;
  uint32_t output;
} YX_XTYP_ELEMENT;

// Fields of a descriptor.
static inline unsigned yx_XtypAlignExp(const YX_XTYP_ELEMENT *e) { return e->attributes & 7; }
static inline unsigned yx_XtypType(const YX_XTYP_ELEMENT *e) { return (e->attributes >> 3) & 31; }
static inline unsigned yx_XtypDecimals(const YX_XTYP_ELEMENT *e) { return (e->attributes >> 8) & 15; }
static inline unsigned yx_XtypLength(const YX_XTYP_ELEMENT *e) { return (e->attributes >> 12) & 0x7FFFF; }
static inline unsigned yx_XtypDdicFlag(const YX_XTYP_ELEMENT *e) { return e->attributes >> 31; }
static inline unsigned yx_XtypOutLength(const YX_XTYP_ELEMENT *e) { return e->output & 0xFF; }
static inline unsigned yx_XtypEntryMark(const YX_XTYP_ELEMENT *e) { return (e->output >> 8) & 7; }
static inline unsigned yx_XtypFurther(const YX_XTYP_ELEMENT *e) { return (e->output >> 11) & 7; }
static inline unsigned yx_XtypCategory(const YX_XTYP_ELEMENT *e) { return (e->output >> 14) & 15; }
static inline unsigned yx_XtypFlags(const YX_XTYP_ELEMENT *e) { return e->output >> 24; }

KUV_BEGIN_C

// The elementary type (or the dictionary code) of a predefined dictionary type
// name (exact match): 0, or 4 when there is none.
KUV_API int yx_AtypFromDdicPredefName(const KUV_UC *name, IvraTypeId *type_id);
KUV_API int yx_DDICtypFromDdicPredefName(const KUV_UC *name, uint8_t *code);
// The move matrix value of two elementary types (0 to 28); 0 outside them.
KUV_API int yx_GetMoveInj(int source, int target);
// Continues the two CRCs over the bytes type and second; returns the second.
KUV_API uint32_t yx_XtypHash(int type, int ignored, int second, uint32_t *hash_a, uint32_t *hash_b);
// The descriptor number of a type, length and decimals; raises
// "SYSTEM_TYPE_NOT_ELEMENTARY" for a combination that has none.
KUV_API int yx_XtypElementIndex(int type, uint32_t length, int decimals, ...);
// The descriptor of that number (null outside the table); the first call
// builds the table.
KUV_API YX_XTYP_ELEMENT *yx_XtypElement(int number);

KUV_END_C
