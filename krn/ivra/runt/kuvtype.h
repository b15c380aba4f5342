// Byte order and floating-point formats of doubles: host to network order and
// back, and IBM System/360 hexadecimal doubles to IEEE 754.
#pragma once

#include "flat/kuvdefs.h"

typedef void (*YX_FLT_ORDER_F)(void *dst, const void *src);
typedef int (*YX_FLT_CONV_F)(void *dst, const void *src);

KUV_BEGIN_C

// Set by yx_iflconv.
extern YX_FLT_ORDER_F yx_fltoieee; // host to network order
extern YX_FLT_ORDER_F yx_ieeetofl; // network to host order
extern YX_FLT_CONV_F yx_ibmtofl;   // IBM hexadecimal to IEEE

// Finds the host's byte order of doubles and sets the pointers above; writes
// a line to standard error when it cannot. Returns 1.
KUV_API int yx_iflconv(void);
// The eight bytes of a double in network (big-endian) order and back.
KUV_API void to_netorder(void *dst, const void *src);
KUV_API void to_hostorder(void *dst, const void *src);
// An IBM hexadecimal double (big-endian bytes) as an IEEE double in host
// order: 0, or 1 for an unnormalised value (dst is then not written).
KUV_API int ibmtoi3efl(void *dst, const void *src);
// 1 when doubles have the IEEE layout this build expects, else 0.
int yx_float_format_ok(void);

KUV_END_C
