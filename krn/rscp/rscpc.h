// Converter objects: the caller-owned record that names an input and an
// output code page and the treatment of characters without counterpart,
// broken input, the output rest, control codes, own characters and dropped
// characters; its defaults, setters, getters and dumps; and the code page
// directory queries it uses.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpmc.h"

// The ISO-2022 word: designations a side may use and the shift state reached.
#define RSCPC_IN_2022_ALL 0x3FFu
#define RSCPC_IN_2022_LAST_SHIFT 10
#define RSCPC_OUT_2022_ALL_SHIFT 14
#define RSCPC_OUT_2022_LAST_SHIFT 24

typedef struct rscpCObj_t {
  uint32_t timestamp;  // cache generation at the last activation, 0 = none
  char incode[4];
  char outcode[4];
  uint16_t subst_code;  // KUV character number
  uint8_t use_c_subst;
  uint8_t use_1_subst;
  uint8_t use_n_subst;
  uint8_t use_1_copy;
  uint8_t allow_bytes;
  uint8_t allow_columns;
  uint32_t noof_subst;
  int broken;
  int fill_rest;
  uint8_t do_filter;
  int enforce_f1;
  int on_drop;
  int ctrlcodes;
  int ownCh;
  int method;  // 0 before activation, 1 after rscpCFinish, 2..49 active
  uint8_t in_set;
  uint8_t out_set;
  uint32_t in_no;   // T1 number
  uint32_t out_no;  // T2 position
  uint8_t in_maxln;
  uint8_t out_maxln;
  char ccci_langu;
  uint8_t ccci_explicit_langu;
  uint8_t ccci_ambig_langu;
  char ccci_3rdCP[4];
  uint32_t in_major;
  uint16_t in_minor;
  uint8_t in_ambiguous;
  uint32_t out_major;
  uint16_t out_minor;
  uint32_t active_major;
  uint8_t out_ambiguous;
  uint32_t langu_dep_in_major;
  unsigned char in_space[4];
  int in_space_len;
  unsigned char out_space[4];
  int out_space_len;
  char used_incode[4];
  uint8_t use_other_in;
  uint8_t use_other_out;
  char used_outcode[4];
  uint32_t subst_code_U4;
  uint32_t iso2022;
  uint32_t ccci_f1_in_7;  // byte offset of the F1 table in the cache
  uint8_t spare[4];
} rscpCObj_t;

// Miss settings.
enum { RSCPC_MISS_STOP = 0, RSCPC_MISS_SUBST = 1, RSCPC_MISS_TRY = 2, RSCPC_MISS_COPY = 3 };

typedef void (*rscpCDumpWriter_t)(const char *text, int len);

KUV_BEGIN_C

KUV_EXPORT extern const rscpCObj_t rscpeci_empty_ccc_info_s;
KUV_EXPORT extern const rscpCObj_t rscpeci_empty_ccc_info;

KUV_API int rscpCInit(rscpCObj_t *obj, const char *incode, const char *outcode, int miss, int broken, int fill);
KUV_API int rscpCFinish(rscpCObj_t *obj);
KUV_API int rscpCSwitchSubst(rscpCObj_t *obj, int miss, int broken);
KUV_API int rscpCSetSubstKUV(rscpCObj_t *obj, uint16_t kuv);
KUV_API int rscpCSetSubstU4(rscpCObj_t *obj, uint32_t cp);
KUV_API int rscpCPreSetSubstU4(rscpCObj_t *obj, uint32_t cp);
KUV_API uint32_t rscpCGetSubstCnt(const rscpCObj_t *obj);
KUV_API void rscpCClearSubstCnt(rscpCObj_t *obj);
KUV_API int rscpCSwitchFill(rscpCObj_t *obj, int fill);
KUV_API int rscpCGetFill(const rscpCObj_t *obj);
KUV_API int rscpCSwitchLangu(rscpCObj_t *obj, const char *langu);
KUV_API int rscpCSwitchLangAut(rscpCObj_t *obj);
KUV_API int rscpCSetFilter(rscpCObj_t *obj, unsigned char flag);
KUV_API int rscpCSetUseF1(rscpCObj_t *obj, int value);
KUV_API int rscpCSetCtrlCodeCv(rscpCObj_t *obj, int value);
KUV_API int rscpCSetKUVOwnChCv(rscpCObj_t *obj, int value);
KUV_API int rscpCSetDrop(rscpCObj_t *obj, int value);
KUV_API int rscpCGetUseF1(const rscpCObj_t *obj);
// The code pages as 4-byte values; "0000" when the object is not active.
KUV_API uint32_t rscpCGetInCp(const rscpCObj_t *obj);
KUV_API uint32_t rscpCGetOutCp(const rscpCObj_t *obj);
KUV_API uint32_t rscpCGetInCpUnsafe(const rscpCObj_t *obj);
KUV_API uint32_t rscpCGetOutCpUnsafe(const rscpCObj_t *obj);
// Bits 0-31 the space bytes in storage order, 32-63 the length; 0xAD0BADDE
// when the object is not active. Computed once.
KUV_API uint64_t rscpCGetInSpace(rscpCObj_t *obj);
KUV_API uint64_t rscpCGetOutSpace(rscpCObj_t *obj);
KUV_API void rscpCDumpObject(const rscpCObj_t *obj, rscpCDumpWriter_t writer, int level);
KUV_API void rscpCDump2ndObject(const rscpCObj_t *obj, rscpCDumpWriter_t writer, int level, const rscpCObj_t *ref);
// Not implemented: records RSCPEINTERN.
KUV_API int rscpCDecodeU4(void);

// Small queries. The byte length of the text's first character in the
// object's input code page (0 after an error).
int rscplfc_length_of_1st_char(const unsigned char *text, int n, rscpCObj_t *obj, int *len, int p_errmask);
// 0 unknown, 1 KUV numbers, 2 ASCII-based multi-byte, 3 single-byte
// ASCII-based, 4 EBCDIC, 5 UTF-8, 6/8 two-/four-byte little-endian, 7/9
// big-endian: from the space character and the major.
int rscpCtrlCodeKindOfLookup(const rscpCCCDir_t *entry);
int rscpldc_lookup_default_country(char country[3], int p_errmask);
// With kind 1 without its first ten characters.
const char *rscpcId(int kind);
// The leading complete Shift-JIS (level 1) pairs of the input to the JIS
// form the code page names (8200 JIS, 8210 ESC/P, 8211 ESC/P macro, else NEC).
int nls_str_sjis_some_jis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len, const char *cp);
int nls_str_sjisl1_some_jis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len, const char *cp);

// Directory queries.
KUV_API int GetCPInfo(const char *cp, rscpCCCDir_t *out);
// Bits 0-31 the space bytes, 32-63 the length (0 when the code page is unknown).
KUV_API uint64_t getSpaceOfCP(const char *cp);
KUV_API int rscpGetCPFamily(const char *cp);
// "rscp/shortcut_many_converters" is a non-zero decimal number.
int shortcut_many_converters(void);

KUV_END_C
