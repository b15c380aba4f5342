// Code page names: the HTTP, MIME and Java names of a code page, the code
// page of a name (tolerant of case, '-', '_' and what follows a blank), the
// code page of a Windows code page number, and the choice of code page and
// name to announce to a web browser.
#pragma once

#include "flat/kuvdefs.h"

// Longest name in the name tables, without its terminator.
#define RSCPCPN_NAME_MAX 72

KUV_BEGIN_C

// The first name of the code page in the table, or ""; 0. `name` must hold
// RSCPCPN_NAME_MAX + 1 bytes.
KUV_API int rscpHttpNameOfCP(char *name, const char *cp4);
KUV_API int rscpMimeNameOfCP(char *name, const char *cp4);
KUV_API int rscpJavaNameOfCP(char *name, const char *cp4);
// `len` characters of `name` (negative: NUL-terminated). 0 with the code
// page, or 128 with "0000" (recorded).
KUV_API int rscpCPFromName(char *cp4, const char *name, int len);
KUV_API int rscpCPFromHttp(char *cp4, const char *name, int len);
// 0, or 8192 with "0000" (recorded).
KUV_API int rscpCPFromMS(char *cp4, unsigned ms_cp);
// 0; 32 when the name or "utf-8" does not fit (recorded).
KUV_API int rscpGetCPForBrowser(char *cp_out, char *name_out, int name_size, const char *cp4);
KUV_API int rscpGetCPFromBrowser(char *cp4, const char *name, int len);

KUV_END_C
