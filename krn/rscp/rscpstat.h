// The conversion cache's report on itself, line by line through a callback,
// and the small state query beside it.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rscp/rscperr.h"

// Section bits of the report.
#define RSCPCS_HEADER 0x001
#define RSCPCS_CODE_PAGES 0x002
#define RSCPCS_READS 0x004
#define RSCPCS_ALL_SETTINGS 0x008
#define RSCPCS_SEGMENTS 0x010
#define RSCPCS_VERBOSE 0x020
#define RSCPCS_SETTINGS 0x040
#define RSCPCS_LANG_MAP 0x080
#define RSCPCS_RFC_LISTS 0x100
#define RSCPCS_COUNTERS 0x200

KUV_BEGIN_C

// Writes the sections that `mode` asks for; lines are at most 99
// characters, without line end. Reads only, takes no lock; 0.
KUV_API int rscpcs_cache_status(int mode, rscpLineWriter_t linefn, int unused);
// The cache state; each out-argument may be null. The kind of memory is
// copied blank-padded into `kind` of `kind_len` characters.
KUV_API int rscps_status(void **address, char *kind, int kind_len, int *length);
const char *name_state(int state);
// Formats one line of at most 99 characters and hands it to `fn` (nothing
// when fn is null).
void rscpcsl__line(rscpLineWriter_t fn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// 25 characters, not terminated.
void percentage_bar(char *buffer, long low, long high, long total);
// The source bits of a language map entry as text (buffer of 80).
void langSrcBits(char *buffer, int flags);

KUV_END_C
