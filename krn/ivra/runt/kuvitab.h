// Table API: internal tables of fixed-length rows for programs, by row number
// (1 to the row count). Every call but the three user-data and hook calls is
// reported to the trace function when one is installed.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/ivra/runt/yxtsv.h"

typedef int (*IT_TRACE_F)(const KUV_UC *format, ...);

KUV_BEGIN_C

void ItRfcTraceHook(IT_TRACE_F func);
KUV_API TABH *ItCreate(const KUV_UC *name, unsigned leng, unsigned occur, unsigned memo);
KUV_API void *ItAppLine(TABH *tabh);
int ItAppendRow(TABH *tabh, const void *data, unsigned len);
KUV_API void *ItInsLine(TABH *tabh, unsigned n);
int ItInsertRow(TABH *tabh, unsigned n, const void *data, unsigned len);
KUV_API int ItDelLine(TABH *tabh, unsigned n);
KUV_API int ItDeleteRow(TABH *tabh, unsigned n);
KUV_API void *ItGetLine(TABH *tabh, unsigned n);
KUV_API void *ItGupLine(TABH *tabh, unsigned n);
KUV_API int ItCpyLine(TABH *tabh, unsigned n, void *out);
int ItCopyRow(TABH *tabh, unsigned n, void *out, unsigned len);
KUV_API int ItPutLine(TABH *tabh, unsigned n, const void *data);
int ItUpdateRow(TABH *tabh, unsigned n, const void *data, unsigned len);
KUV_API unsigned ItFill(const TABH *tabh);
KUV_API unsigned ItLeng(const TABH *tabh);
unsigned ItLengthRow(const TABH *tabh);
KUV_API int ItFree(TABH *tabh);
KUV_API int ItDelete(TABH *tabh);
int ItRegTable(TABH *tabh, uint64_t value, void *data);
int ItUserData(const TABH *tabh, void **out);

KUV_END_C
