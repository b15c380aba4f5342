// Printing an error record: the framed error box (style 1), the plain list
// (style 2), the short list and the system-log entries. Lines (at most 99
// characters, no line end) go to a line function or a writer.
#pragma once

#include <stdio.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscperr.h"

// A line function: text (not NUL-terminated), its length, the caller's context.
typedef void (*rscpLineFn_t)(const char *text, int len, void *ctx);

KUV_BEGIN_C

// Formats one line in 100 bytes (longer ones are cut at 99 characters) and
// hands it to the line function.
void rscpep__line(rscpLineFn_t linefn, void *ctx, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Line function that hands each line to the writer given as context.
void rscpep2_line_using_proc_wrapper(const char *text, int len, void *writer);

// The record in the current print style.
void rscpep4_err_print4(const rscpErrInfo_t *rec, rscpLineFn_t linefn, void *ctx);
KUV_API void rscpep2_err_print2(const rscpErrInfo_t *rec, rscpLineWriter_t writer);
// A blank line, the record and a flush, to f.
KUV_API void rscpep1_err_print1(const rscpErrInfo_t *rec, FILE *f);
// A few lines per entry.
void rscpep4s_err_print4_short(const rscpErrInfo_t *rec, rscpLineFn_t linefn, void *ctx);
void rscpep2s_err_print2_short(const rscpErrInfo_t *rec, rscpLineWriter_t writer);
// The entries not yet written to the system log.
KUV_API void rscpep3_err_print3(rscpErrInfo_t *rec);

KUV_END_C
