// Error information on the move: copies of the thread's area out and back
// in, its network form (7-bit text; other bytes travel as '#') for peers,
// and the replacement of single fields. Results as in err.h.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Copies the thread's area into dst (size bytes): 0, -1 when it does not fit, -5.
KUV_API int ErrCpFrom(char *dst, unsigned int size);
// Makes a saved area the thread's information again and counts the thread's
// counter up into COUNTER: 0, -1 over 500 bytes, -5, -6 without eye-catchers.
KUV_API int ErrCpTo(const char *area, unsigned int length);
// The thread's area in network form into dst (size bytes); *length (may be
// null) gets the bytes written: 0, -5, -8 when dst is too small.
KUV_API int ErrCpIntToNet(char *dst, unsigned int *length, int size);
// The same for a given source area.
KUV_API int ErrCpIntToNet2(char *dst, unsigned int *length, int size, const char *src,
                           unsigned int srclen);
// Installs a peer's area (network form, or EBCDIC) as the thread's own once
// it is checked: 0; -1 over 500 bytes (the thread keeps its own); -6 when it
// is damaged or incomplete (the thread's information is cleared); -5.
KUV_API int ErrCpNetToInt(const char *bytes, unsigned int length);
// Replaces field n: 2 and 9 take a format with its arguments (a message
// number is taken off and the message fields follow), 15, 16 and 18 a format,
// 3, 12 and 14 an int, 4 to 8, 11, 13, 17 and 19 a string. 0, -1, -2, -3,
// -5, and -7 when the area holds fewer fields than n.
KUV_API int ErrReplace(int field, ...);

KUV_END_C
