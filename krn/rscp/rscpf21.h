// Reader of the locale table dump "TCP0C.DAT": opened with search criteria,
// it hands out the matching lines one at a time. Beside it the entry points
// of a second source of code page data that this system does not have.
//
// One reader per process, guarded by one lock; a caller that needs open,
// read and finish in a row holds rscpf2lk__lock() around them.
#pragma once

#include <stdio.h>

#include "flat/kuvdefs.h"

// Fills the operating-system criterion when the caller passes ".".
typedef void (*rscpf2OsFn_t)(char *w1, int l1, char *w2, int l2, char *os, int los, int a, int b);

KUV_BEGIN_C

// 0 open; 3 a criterion too long (checked before opening); 1 the file cannot
// be opened or is refused; 2 empty or not a dump (the file is closed). The
// path is resolved in the layer's data directory; a null or empty criterion
// is not used. An open file is closed first.
int rscpf21_InitTCP0C(const char *path, const char *os, const char *langs, const char *country,
                      const char *modifier, rscpf2OsFn_t osfn);
// The same over a stream the caller opened (the reader closes it).
int rscpf21f_InitTCP0C_stream(FILE *f, const char *name, const char *os, const char *langs,
                              const char *country, const char *modifier, rscpf2OsFn_t osfn);
// 0 with the next matching line's fields (each output may be null; a field
// the line lacks is null); at the end the count of matches since opening, or
// -1 for none (the file is closed); -1 when no file is open.
int rscpf2r_ReadTCP0C(char **lang, char **country, char **modifier, char **cp, char **locale);
void rscpf29_FinishTCP0C(void);
void rscpf2lk__lock(void);
void rscpf2ul__unlock(void);

// Compares ignoring trailing blanks.
int strcmpTs(const char *a, const char *b);

KUV_API const char *rscpf4g1_get_codepage(void);
KUV_API const char *rscpf4g2_get_codepage(void);
const void *rscpf4gi_get_f4_codepage_info(void);

KUV_END_C
