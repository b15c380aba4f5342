// Error hook of the Unicode converters (UTF-8, UCS-2, UTF-16, UCS-4).
//
// Every converter takes the source cursor, the source end, the destination
// cursor and the destination end (ends exclusive), moves both cursors past
// what it consumed and produced, and returns 0 when the whole source was
// converted, else what the error hook returns for the condition that stopped
// it. The default hook returns the class, one of the codes below.
#pragma once

#include "flat/kuvdefs.h"

// Classes; the code page layer's code list has the same values.
#ifndef RSCPETOOLONG
#define RSCPETOOLONG 32   // destination too small; go on with a new one
#endif
#ifndef RSCPEUNIQ
#define RSCPEUNIQ 512     // source ends inside a character; append input
#endif
#ifndef RSCPENOCONV
#define RSCPENOCONV 2048  // illegal input, or input the target cannot hold
#endif

KUV_BEGIN_C

// (class, source letter, accepted classes, module identification string,
//  site, line, text, message key, parameter 1, its length, parameter 2,
//  its length) -> the converter's result.
typedef int (*rscpErrorHook_t)(int rc, char source, int errmask, const char *what,
                               int location, int line, const char *text, const char *key,
                               const char *param1, int param1_len, const char *param2,
                               int param2_len);

// The hook in force; set it with rscpSetHook_rscpe__error only.
extern rscpErrorHook_t rscpHook_rscpe__error;

// Default hook: returns rc.
int rscph_rscpe__error(int rc, char source, int errmask, const char *what, int location,
                       int line, const char *text, const char *key, const char *param1,
                       int param1_len, const char *param2, int param2_len);

// Installs fn (null: the default hook) and returns the hook now installed.
rscpErrorHook_t rscpSetHook_rscpe__error(rscpErrorHook_t fn);

// A converter's report: calls the hook with letter 'O', every class accepted,
// no key and no parameters.
int rscpuerr__report(int rc, const char *what, int location, int line, const char *text);

KUV_END_C
