// Converter activation: binding an object to the tables of its two code
// pages in the conversion cache (loading them on demand) and choosing the
// conversion method.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpc.h"

#ifdef __cplusplus
#include <atomic>
// The cache's multi-byte copy setting as the last activation saw it.
extern std::atomic<int> h_mbc_copy;
#endif

// What the method table decides from.
typedef struct rscpMethodCase_t {
  int in_major, out_major;
  int in_minor, out_minor;
  int do_filter, ctrlcodes, ownCh;
  int in_ambiguous, out_ambiguous;
  int in_7bit;      // the input code page is the 7-bit one
  int big_endian;   // host byte order
} rscpMethodCase_t;

// Its answer: the method and what the pair asks of the blended sides.
typedef struct rscpMethodChoice_t {
  int method;
  int blend_in, blend_out;  // resolve a blended side to a concrete one
  int in_fixed, out_fixed;  // the side is never blended for this pair
} rscpMethodChoice_t;

KUV_BEGIN_C

KUV_API int rscpCActivate(rscpCObj_t *obj);
int lookup_convert_tables(rscpCObj_t *obj, int reset, int do_in, int do_out, int p_errmask);
// One side: binds the object to the entry of `cp`, loading the slot its
// control-code and own-character settings choose. `lock`: 0 nothing held, 1
// the semaphore, 2 semaphore and write permission; may rise to 2.
int lookup_in(rscpCObj_t *obj, const char *cp, rscpCCCDir_t **entry, int *lock, int p_errmask);
int lookup_out(rscpCObj_t *obj, const char *cp, rscpCCCDir_t **entry, int *lock, int p_errmask);
// Reorganises the cache when it waits for it (the reorganisation counter
// raised around it); `lock` as for lookup_in.
int rscpcrg__reorganise(int lock, int p_errmask);
// The method table: 1 with the choice, 0 for a pair without a method.
int rscpcmt__method_table(const rscpMethodCase_t *c, rscpMethodChoice_t *out);

KUV_END_C
