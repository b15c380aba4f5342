// Compiled-in code page data (the "F5 memory"): the catalogue TCP00, the
// character numbers TCP01, the code page names TCP00A and the segment
// directory TCPSEG with its maps, rules and builds, in the byte layouts of
// their database rows; and the functions that find, enumerate and expand them.
//
// Text fields are blank-padded 7-bit ASCII without NUL. The data itself is
// generated (rscpf5dat.cpp, from tools/gen/rscpf5.manifest).
//
// The enumeration cursors and the result buffers are process-wide and
// unlocked: each call overwrites the previous result.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

enum {
  RSCPF5_CP_RAW = 97,   // compressed catalogue row
  RSCPF5_CP_ROW = 113,  // expanded catalogue row, 24 columns
  RSCPF5_CP01_RAW = 5,  // character number entry
  RSCPF5_CP01_ROW = 41, // expanded character number row
  RSCPF5_SEG_ROW = 72,  // expanded segment directory row
  RSCPF5_ATTR_LEN = 20, // rule attribute field
  RSCPF5_BUILD_MAX_ROWS = 100,
};

// Segment kinds (low two bits of the kind byte; 0 is illegal).
enum { RSCPF5_SEG_MAP = 1, RSCPF5_SEG_RULE = 2, RSCPF5_SEG_BUILD = 3 };

// Code page name row: code page, 4 zero bytes, NUL-terminated name; the
// table ends with a row of a blank code page and a null name.
typedef struct {
  char cp[4];
  char zero[4];
  const char *name;
} rscpF5Name_t;

// Segment directory entry; the table ends with an identifier of five blanks.
typedef struct {
  char id[5];
  unsigned char kind;
  unsigned char zero[2];
  const void *contents; // rscpF5Map_t, rscpF5Rule_t or rscpF5BuildRow_t[]
} rscpF5Seg_t;

// Long map element: code point (24 bits little-endian), length, pointer to
// the code bytes.
typedef struct {
  unsigned char cp[3];
  unsigned char len;
  unsigned char zero[4];
  const unsigned char *bytes;
} rscpF5Sptl_t;

// Map segment: element counts and arrays. Elements, all led by a 24-bit
// little-endian code point: SPT1 4 bytes (one code byte); SPT2 8 bytes (two
// code bytes, three zeros); SPTS 8 bytes (length in the low five bits, four
// code bytes). An empty array is a dummy of one element.
typedef struct {
  int32_t n_spt1, n_spt2, n_spts, n_sptl;
  const unsigned char *spt1;
  const unsigned char *spt2;
  const unsigned char *spts;
  const rscpF5Sptl_t *sptl;
} rscpF5Map_t;

// Rule segment: 24-bit little-endian bit field (bits 0-6 rule number, 7-11 and
// 12-16 the attribute lengths), two blank-padded attributes, a zero byte.
typedef struct {
  unsigned char bits[3];
  char attr1[RSCPF5_ATTR_LEN];
  char attr2[RSCPF5_ATTR_LEN];
  unsigned char zero;
} rscpF5Rule_t;

// Build row: segment, 16-bit little-endian word (bits 0-6 sequence, 7-9 row
// kind, 10 overwrite for output, 11 overwrite for input), a zero byte. The
// rows end with one whose first byte is blank or NUL.
typedef struct {
  char id[5];
  unsigned char word[2];
  unsigned char zero;
} rscpF5BuildRow_t;

extern const int64_t rscpf5_version;
extern const int rscpf5_CP00_fields;
extern const int32_t F5_TCP01_kuvcode_max;
extern const KUV_UC rscp_utf16_cc_s[5]; // "4103": UTF-16 in this machine's byte order
extern const KUV_UC rscp_utf8_cc_s[5];  // "4110"

extern const unsigned char F5_TCP00contents[];
extern const unsigned char F5_TCP01contents[];
extern const rscpF5Name_t F5_TCP00A_HTTP[];
extern const rscpF5Name_t F5_TCP00A_JAVA[];
extern const rscpF5Seg_t F5_SEG[];

// Enumeration cursors: a catalogue row and a directory entry.
extern const unsigned char *h_F5_CPCursor;
extern const rscpF5Seg_t *h_F5_SegCursor;

// Compressed catalogue row of the code page, only when its build segment is
// in the directory; else null.
const unsigned char *rscpf5gir_get_f5_codepage_raw(const KUV_UC *cp);
// The same row expanded (static, 113 characters and a NUL); else null.
const char *rscpf5gi_get_f5_codepage(const KUV_UC *cp);
void rscpf5d00__decompress_tcp00(char *row, const unsigned char *raw);
// Expands the entry at *cursor into 41 characters and advances; 0 at the end.
int rscpf5d01__decompress_tcp01(char *row, const unsigned char **cursor);
// Rewind to and return the first code page; f2 returns the cursor's code
// page and advances, null at the end row. Four characters, not terminated.
KUV_API const char *rscpf5f1_get_codepage(void);
KUV_API const char *rscpf5f2_get_codepage(void);
// The same pair for segment identifiers (five characters).
const char *rscpf5g1_get_segment(void);
const char *rscpf5g2_get_segment(void);
// The identifier must be 7-bit ASCII and blank-padded to five characters.
const rscpF5Seg_t *rscpf5gsr_get_f5_segment_raw(const char *id);
// The expanded directory row (static, 72 characters and a NUL), or null.
const char *rscpf5gs_get_f5_segment(const KUV_UC *id);
// qsort order of build rows by sequence number.
int F5_TCPSBUILD_by_seq(const void *a, const void *b);
const KUV_UC *rscpg_utf16_cc(void);

// Field access.
static inline uint32_t rscpf5_cp24le(const unsigned char *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
}
static inline uint32_t rscpf5_rule_bits(const rscpF5Rule_t *r) { return rscpf5_cp24le(r->bits); }
static inline int rscpf5_rule_number(const rscpF5Rule_t *r) {
  return (int)(rscpf5_rule_bits(r) & 0x7F);
}
static inline int rscpf5_rule_len1(const rscpF5Rule_t *r) {
  int n = (int)((rscpf5_rule_bits(r) >> 7) & 0x1F);
  return n > RSCPF5_ATTR_LEN ? RSCPF5_ATTR_LEN : n;
}
static inline int rscpf5_rule_len2(const rscpF5Rule_t *r) {
  int n = (int)((rscpf5_rule_bits(r) >> 12) & 0x1F);
  return n > RSCPF5_ATTR_LEN ? RSCPF5_ATTR_LEN : n;
}
static inline int rscpf5_build_word(const rscpF5BuildRow_t *r) {
  return r->word[0] | (r->word[1] << 8);
}
static inline int rscpf5_build_seq(const rscpF5BuildRow_t *r) {
  return rscpf5_build_word(r) & 0x7F;
}
static inline int rscpf5_build_kind(const rscpF5BuildRow_t *r) {
  return (rscpf5_build_word(r) >> 7) & 7;
}
static inline int rscpf5_build_over_out(const rscpF5BuildRow_t *r) {
  return (rscpf5_build_word(r) >> 10) & 1;
}
static inline int rscpf5_build_over_in(const rscpF5BuildRow_t *r) {
  return (rscpf5_build_word(r) >> 11) & 1;
}
static inline int rscpf5_build_end(const rscpF5BuildRow_t *r) {
  return r->id[0] == ' ' || r->id[0] == '\0';
}

KUV_END_C
