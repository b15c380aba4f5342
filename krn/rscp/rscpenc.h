// Character encoding and the output rules that tables refer to by number:
// the maker's 16-bit character numbers and Unicode, ISO-2022 designations,
// GB 18030-style byte ranges and the icon forms.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscprule.h"

KUV_BEGIN_C

// The cache's character number map and its highest number (null and 0
// without a cache), and the code point of entry n (0: no mapping).
const unsigned char *rscpkm__kuv_map(uint32_t *highest);
uint32_t rscpkme__map_entry(const unsigned char *map, uint32_t n);
// The code point of a KUV character number; 0 with a recorded error when
// the number lies beyond the cache's map.
uint32_t KUV_to_U4(uint16_t kuv);
// The lowest KUV number whose code point is c; 0 when none has it.
uint16_t U4_to_KUV(uint32_t c);
// "len=%d,data=" and at most 10 bytes as lower-case hexadecimal, bounded by size.
void show_bytes(char *text, size_t size, const unsigned char *bytes, int len);

// Range rules. Out: 0 done; 1 room below n; 2 below the base; 3 above the
// last code point; 4 byte count not 1..4. In: 0 done; 1 a byte outside its
// range or n above 4; 3 below the first code point; 4 above the last; 5 n
// below 1.
int XMLRuleOut(const rscpRangeRule_t *rec, uint32_t c, unsigned char *out, int *written, int room);
int XMLRuleIn(const rscpRangeRule_t *rec, uint32_t *c, const unsigned char *in);

// One character of an ISO-2022 designation (rule 58+k with two value bytes,
// 73+k with one) after its start sequence and before its back sequence;
// consecutive characters of one designation share them. The output ends in
// the back sequence. 0, RSCPETOOLONG when it does not fit (nothing
// changed), RSCPEINTERN for a designation that is not registered.
int JIS__to__l_out(rscpCObj_t *obj, unsigned char *start, unsigned char **cursor, unsigned char *end, int rule,
                   unsigned v);
int S1B__to__l_out(rscpCObj_t *obj, unsigned char *start, unsigned char **cursor, unsigned char *end, int rule,
                   unsigned v);

// The icon forms of rules 53 to 57: status 0 done (other rules write
// nothing), 1 output full (nothing written). RSCPEINTERN for an icon whose
// form is not six bytes.
int Rulebased__t1e_icon__to__l_out(uint32_t c, int rule, unsigned char **cursor, unsigned char *end, int *status);

// The encoder. Makes the object able to encode (binds the output side, and
// follows a reorganisation): 0 or a return code.
int rscpieu__InitEncodeU4(rscpCObj_t *obj);
// Writes code point c in the object's output code page at *cursor (which
// advances by the bytes written): 0 or a return code; a full output writes
// nothing and gives RSCPETOOLONG. Call inside the conversion guard.
int rscpeu__EncodeU4(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, uint32_t c);
int rscpCEncodeKuv(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, uint16_t kuv);
// `length`: room in, bytes written out.
int rscpec_encode_char(unsigned char *buffer, int *length, uint16_t kuv, rscpCObj_t *obj);
// A character without counterpart: 0 go on (substituted or copied), 1 stop
// with *rc, 2 output full, 3 not convertible. Tables must not be cleared
// meanwhile: the caller is inside the conversion guard.
int write_subst_or_copy(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, const unsigned char *bad_end,
                        const unsigned char *bad_start, int *rc);
// A character the output drops, by the object's drop setting. Status: 0 go
// on, 1 not convertible, 2 output full, 3 stop with the returned code.
int Rulebased__t1e_drop__to__l_out(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, int *status);

KUV_END_C
