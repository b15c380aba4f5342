// Icons and symbols of the user interface, and iterators over code points
// with their encodings (used to fill the tables of the Unicode code pages
// and of the icon and XML ranges).
//
// An icon is named by two characters of 0-9, A-Z, a-z; its code point is
// 0x110100 plus its number (0..3843).
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

#define hIconBaseI 0x110100u

// Six hexadecimal characters each, not terminated.
KUV_API const char *rscp__GetIconBase(void);
KUV_API const char *rscp__GetSymbBase(void);
KUV_API const char *rscp__GetSymbIntro(void);
KUV_API const char *rscp__GetPrtCntrl(void);

// "110" and the icon number in three upper-case hex digits (the base text for
// a bad name), in a buffer of the calling thread that the next call reuses.
KUV_API const char *rscp__GetIcon(const char name[2]);
// The icon's code point, 0 for a bad name.
KUV_API uint32_t rscp__GetIcon_AA_i(char c1, char c2);

typedef struct {
  unsigned char bytes[6];  // intro (16-bit big-endian), 0x00 c1 0x00 c2
  unsigned char pad[2];
  int length;  // 6
} rscpIconBytes_t;
// The 16-bit form of the icon at `code` ("00" for a code outside the icons),
// in a record of the calling thread that the next call reuses.
KUV_API const rscpIconBytes_t *rscp__GetIcon_i_bbbbbb(uint32_t code);
// Never defined: records RSCPEINTERN and returns null.
KUV_API const char *rscp__GetIconIntro(void);

typedef struct {
  char code_point[6];
  char pad[2];
  unsigned char utf16[8];  // DB FF DF 02 00 key 00 00
  int utf16_len;           // 6; 0 ends the table
} rscpSymbInfo_t;
extern const rscpSymbInfo_t symb_info[31];
KUV_API const rscpSymbInfo_t *rscp__GetSymb(const KUV_UC *ch);
KUV_API const rscpSymbInfo_t *rscp__GetSymbI(int key);
KUV_API const unsigned char *rscp__GetSymbAsUtf16(const KUV_UC *ch);

// Iterators: Start sets the state, Next writes the next code point (and its
// encoding), advances and returns 1, or returns 0 at the end.
typedef struct {
  uint32_t next;
} rscpIterCp_t;
KUV_API void rscp__IterUCS2Start(rscpIterCp_t *it);
KUV_API int rscp__IterUCS2Next(rscpIterCp_t *it, uint32_t *code);
KUV_API void rscp__IterUTF16_2bStart(rscpIterCp_t *it);
KUV_API int rscp__IterUTF16_2bNext(rscpIterCp_t *it, uint32_t *code);
// The surrogate pair, big-endian.
KUV_API void rscp__IterUTF16_4bStart(rscpIterCp_t *it);
KUV_API int rscp__IterUTF16_4bNext(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[4]);
KUV_API void rscp__IterUTF32bStart(rscpIterCp_t *it);
KUV_API int rscp__IterUTF32bNext(rscpIterCp_t *it, uint32_t *code);
KUV_API void rscp__IterUTF8_1Start(rscpIterCp_t *it);
KUV_API int rscp__IterUTF8_1Next(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[1]);
KUV_API void rscp__IterUTF8_2Start(rscpIterCp_t *it);
KUV_API int rscp__IterUTF8_2Next(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[2]);
KUV_API void rscp__IterUTF8_3Start(rscpIterCp_t *it);
KUV_API int rscp__IterUTF8_3Next(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[3]);
KUV_API void rscp__IterUTF8_4Start(rscpIterCp_t *it);
KUV_API int rscp__IterUTF8_4Next(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[4]);

// The 3844 icons in name order ("00", "01", ... "zz"); a status above 8
// ends the iteration.
typedef struct {
  int status;
  int count;
  char name[2];
  int kind;  // attribute iterator: 40..43
  unsigned char prefix[10];
  int prefix_len;
  unsigned char suffix[12];
  int suffix_len;
} rscpIterIcon_t;
KUV_API void rscp__IterIconStart(rscpIterIcon_t *it, int status);
KUV_API int rscp__IterIconNext(rscpIterIcon_t *it, uint32_t *code, char name[2]);
KUV_API void rscp__IterIconUtf8Start(rscpIterIcon_t *it, int status);
// The three UTF-8 bytes of the icon intro, then the name.
KUV_API int rscp__IterIconUtf8Next(rscpIterIcon_t *it, uint32_t *code, unsigned char bytes[5]);
// Prefix and suffix are hexadecimal texts (one stream of digit pairs; other
// characters are skipped), at most 10 and 12 bytes. Kinds: 40 the name, 41
// its EBCDIC form, 42 00 c1 00 c2, 43 c1 00 c2 00.
KUV_API void rscp__IterIconAttrStart(rscpIterIcon_t *it, int status, int kind, const char *prefix, int prefix_len,
                                     const char *suffix, int suffix_len);
// Writes prefix, name and suffix; `length` gets their size, and 0 is
// returned without advancing when `size` is smaller.
KUV_API int rscp__IterIconAttrNext(rscpIterIcon_t *it, uint32_t *code, unsigned char *buffer, int size,
                                   int *length);

// Consecutive code points from `first` to `last`, each with n (1..4) bytes
// counted like an odometer within per-position minimum and maximum.
typedef struct {
  uint32_t next;
  uint32_t last;
  int n;
  unsigned char min[4];
  unsigned char max[4];
  unsigned char cur[4];
} rscpIterXML_t;
KUV_API void rscp__IterXMLRangeStart(rscpIterXML_t *it, uint32_t first, uint32_t last, int n,
                                     const unsigned char *start, const unsigned char *min,
                                     const unsigned char *max);
KUV_API int rscp__IterXMLRangeNext(rscpIterXML_t *it, uint32_t *code, unsigned char *b1, unsigned char *b2,
                                   unsigned char *b3, unsigned char *b4);

KUV_END_C
