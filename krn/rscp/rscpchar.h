// Per-character conversion around the conversion loop (in units of the
// input's base character, exactly one character, or with the failing place
// located before a repeat with substitution), character numbers to and from
// Unicode code points, and the 16-byte key and the snapshot of a converter
// object.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpc.h"

#define RSCPCHAR_KEY_LEN 16
#define RSCPCHAR_KEY_DUMP_LEN 47
// The character number of the NUL character.
#define RSCPCHAR_NUL_NUMBER 2404

typedef int (*rscpKeyWriter_t)(const char *text, int len, void *ctx);

KUV_BEGIN_C

// Converts unit by unit of the input's base character size; a unit that
// does not convert becomes one "#".
KUV_API int rscpCConvBaseChars(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end,
                               const unsigned char **in, const unsigned char *in_end);
// Converts exactly one character: 0 when one was converted.
KUV_API int rscpCConvOneChar(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                             const unsigned char *in_end);
// Converts with stop; on a failure other than a full output or a broken end
// reports the bytes done before the failing place, copies the input from
// there into `rest` (rest_len: room in, bytes copied out) and converts again
// with substitution, adding its substitutions to *subst_cnt. The object
// keeps the settings of the last conversion. `subst_cnt`, `rest` may be null.
KUV_API int rscpCConvertInfoSubst(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end,
                                  const unsigned char **in, const unsigned char *in_end, int *subst_cnt,
                                  int *in_done, int *out_done, unsigned char *rest, int *rest_len);

// Character numbers and code points through the cache's map (the cache
// must be up). 0 or RSCPENOCONV (recorded).
int rscpIdToKuvFromU4(uint16_t *number, uint32_t code);
int rscpIdToU4FromKuv(uint32_t *code, uint16_t number);

// The key of an object's configuration; `id` null takes its timestamp.
int rscpGetCObjKey(unsigned char key[RSCPCHAR_KEY_LEN], const rscpCObj_t *obj, const uint32_t *id);
// -1, 0, 1 over the two halves as unsigned 64-bit numbers.
int rscpCmpCObjKey(const unsigned char a[RSCPCHAR_KEY_LEN], const unsigned char b[RSCPCHAR_KEY_LEN]);
// "XX XX XX XX,XX ...;..." (47 characters) to the writer; its result.
int rscpCObjKeyDump(const unsigned char key[RSCPCHAR_KEY_LEN], rscpKeyWriter_t writer, void *ctx);
// Adds to the calling thread's pending "clone for RFC" counter.
void *rscpIncObjCacheCnt(void *unused, int count);
void rscpCTakeSnapshot(const rscpCObj_t *obj, uint32_t snapshot[2]);
int rscpCCmpSnapshot(const rscpCObj_t *obj, const uint32_t snapshot[2]);

// Binds the object again when the cache's generation moved since its
// activation: 0 or the code of the failed binding.
int rscpcra__reactivate(rscpCObj_t *obj);

KUV_END_C
