// Access to the compiled-in code page data: lookups, enumerations and the
// expansion of compressed rows into the text rows of the database tables.
#include "krn/rscp/rscpf5.h"

#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscpscb7.h"

// Both cursors start on the first entry, so f2 or g2 enumerate from the start even without a call
// to f1 or g1.
const unsigned char *h_F5_CPCursor = F5_TCP00contents;
const rscpF5Seg_t *h_F5_SegCursor = F5_SEG;

// Each buffer is one byte longer than what is copied into it; being static and zeroed, the last
// byte stays NUL.
static char h_f1_cp[5];
static char h_f2_cp[5];
static char h_g1_seg[6];
static char h_g2_seg[6];
static char h_cp_row[RSCPF5_CP_ROW + 1];
static char h_seg_row[RSCPF5_SEG_ROW + 1];

// Offset of the five-character build segment identifier in a compressed row; these raw bytes
// become column 23.
static const int kBuildAt = 92; // build segment in a compressed row

static bool cp_row_end(const unsigned char *row) { return row[0] == ' '; }

const rscpF5Seg_t *rscpf5gsr_get_f5_segment_raw(const char *id) {
  // The blank end entry is never a match, so a blank identifier is absent.
  for (const rscpF5Seg_t *s = F5_SEG; s->id[0] != ' '; ++s)
    if (memcmp(s->id, id, 5) == 0)
      return s;
  return nullptr;
}

const unsigned char *rscpf5gir_get_f5_codepage_raw(const KUV_UC *cp) {
  char key[4];
  UcnToB7n(key, cp, 4);
  // Rows are 97 bytes apart, and the table ends at a row whose first byte is blank.
  for (const unsigned char *row = F5_TCP00contents; !cp_row_end(row); row += RSCPF5_CP_RAW) {
    if (memcmp(row, key, 4) != 0)
      continue;
    // Only the first row with this code page is checked: when its build segment is missing, the
    // result is null without looking further.
    return rscpf5gsr_get_f5_segment_raw(reinterpret_cast<const char *>(row) + kBuildAt) ? row
                                                                                        : nullptr;
  }
  return nullptr;
}

const char *rscpf5gi_get_f5_codepage(const KUV_UC *cp) {
  KUV_UC copy[4];
  memcpy(copy, cp, sizeof copy);
  const unsigned char *raw = rscpf5gir_get_f5_codepage_raw(copy);
  if (raw == nullptr)
    return nullptr;
  rscpf5d00__decompress_tcp00(h_cp_row, raw);
  h_cp_row[RSCPF5_CP_ROW] = '\0';
  return h_cp_row;
}

// 97 raw bytes become 113: bytes 0-85 stay where they are, 16 zeros fill 86-101, bytes 86-91 move
// to 102-107 and bytes 92-96 move to 108-112.
void rscpf5d00__decompress_tcp00(char *row, const unsigned char *raw) {
  memset(row, ' ', RSCPF5_CP_ROW);
  memcpy(row, raw, 86);                     // columns 0 to 12
  memcpy(row + 86, "0000000000000000", 16); // columns 13 to 16 are not stored
  memcpy(row + 102, raw + 86, 6);           // columns 17 to 22
  memcpy(row + 108, raw + 92, 5);           // column 23
}

int rscpf5d01__decompress_tcp01(char *row, const unsigned char **cursor) {
  memset(row, ' ', RSCPF5_CP01_ROW);
  const unsigned char *e = *cursor;
  // An entry is a big-endian 16-bit number and a 24-bit code point. Bytes 00 41 00 00 E9 give
  // "00065" at column 0 and "0000E9" at column 35, with the rest blank. A zero number ends the
  // table and leaves the cursor where it is.
  long number = e[0] * 256L + e[1];
  if (number == 0)
    return 0;
  long cp = (long)e[2] << 16 | (long)e[3] << 8 | e[4];
  char text[8];
  snprintf(text, sizeof text, "%05ld", number);
  memcpy(row, text, 5);
  snprintf(text, sizeof text, "%06lX", cp);
  memcpy(row + 35, text, 6);
  *cursor = e + RSCPF5_CP01_RAW;
  return 1;
}

const char *rscpf5f1_get_codepage(void) {
  // Leaves the cursor on the first row, so the next f2 returns this code page again before moving
  // on.
  h_F5_CPCursor = F5_TCP00contents;
  memcpy(h_f1_cp, h_F5_CPCursor, 4);
  return h_f1_cp;
}

const char *rscpf5f2_get_codepage(void) {
  if (h_F5_CPCursor == nullptr || cp_row_end(h_F5_CPCursor))
    return nullptr;
  memcpy(h_f2_cp, h_F5_CPCursor, 4);
  h_F5_CPCursor += RSCPF5_CP_RAW;
  return h_f2_cp;
}

const char *rscpf5g1_get_segment(void) {
  h_F5_SegCursor = F5_SEG;
  memcpy(h_g1_seg, h_F5_SegCursor->id, 5);
  return h_g1_seg;
}

const char *rscpf5g2_get_segment(void) {
  if (h_F5_SegCursor == nullptr || h_F5_SegCursor->id[0] == ' ')
    return nullptr;
  memcpy(h_g2_seg, h_F5_SegCursor->id, 5);
  ++h_F5_SegCursor;
  return h_g2_seg;
}

const char *rscpf5gs_get_f5_segment(const KUV_UC *id) {
  char key[5];
  UcnToB7n(key, id, 5);
  const rscpF5Seg_t *s = rscpf5gsr_get_f5_segment_raw(key);
  if (s == nullptr)
    return nullptr;
  // The low two bits of the kind byte pick the letter: 1 (map) gives M, 2 (rule) R, 3 (build) S,
  // and 0 a blank.
  static const char kLetter[4] = {' ', 'M', 'R', 'S'};
  memset(h_seg_row, ' ', RSCPF5_SEG_ROW);
  memcpy(h_seg_row, s->id, 5);
  h_seg_row[5] = kLetter[s->kind & 3];
  h_seg_row[RSCPF5_SEG_ROW] = '\0';
  return h_seg_row;
}

int F5_TCPSBUILD_by_seq(const void *a, const void *b) {
  // Sequences are 7 bits, so the difference stays within -127 to 127.
  return rscpf5_build_seq(static_cast<const rscpF5BuildRow_t *>(a)) -
         rscpf5_build_seq(static_cast<const rscpF5BuildRow_t *>(b));
}

const KUV_UC *rscpg_utf16_cc(void) { return rscp_utf16_cc_s; }
