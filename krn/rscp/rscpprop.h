// Small questions about one code page, answered from its directory entry in
// the conversion cache, and a debugging aid that prints single entries or
// whole tables of the cache, a hexadecimal dump of it, or its character
// number limits, line by line through a callback.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscperr.h"

KUV_BEGIN_C

// 0 when the directory has the code page, else the lookup's code.
KUV_API int rscpcpe_code_page_exists(const char *cp4);
// 0, 1, 2 or 4 bytes; 0 for an unknown code page.
KUV_API int rscpLengthOfBasicChar(const char *cp4);
// The stacking digit (0, 1, 2); 0 for an unknown code page.
KUV_API int rscpIsStacking(const char *cp4);
// Kind of encoding: 0 unknown, 1 other single-byte, 2 EBCDIC, 3 ASCII-based,
// 4 UTF-8, 5 16-bit big-endian, 6 16-bit little-endian, 7 and 8 the 32-bit forms.
KUV_API int rscpKindiOfCP(const char *cp4);
// 'A', 'E', 'U' or 0. The code page may be given in ASCII, EBCDIC or 16-bit
// digits (eight bytes are read unless the first four are ASCII digits).
KUV_API int rscpDBKindOfCP(const void *cp);
KUV_API int rscplct_lookup_convert_tables(rscpCObj_t *obj, int reset, int do_in, int do_out,
                                          int p_errmask);
// One dump of the cache by type (see the module); the key's numbers are
// big-endian. 0; 1 for an illegal type or a key outside the cache or its
// table (recorded); 64 without a cache (nothing written).
KUV_API int rscpls__look_single(int type, const unsigned char *key, rscpLineWriter_t linefn,
                                int p_errmask);

KUV_END_C
