// The calls of a server program's listening thread: wait for activity on
// all its conversations at once and take the ready handles one by one.
#pragma once

#include <stdint.h>

#include "krn/si/cpic/w9cpic.h"

#define CPIC_FUNC_LISTEN3 62

KUV_BEGIN_C

// timeout in ms, -1 without limit: 0 (something is ready), 10001 or an error.
KUV_API int KUV_CMLISTEN(int timeout, int *rc);
// The next ready NI handle with its user data; -1 when none is left.
KUV_API int KUV_CMGETNEXTHDL(int *handle, void **user_data, int *rc);
// Asks the gateway for the conversation's next data and arms it in the
// select set; requested_length may be null (32000).
KUV_API int KUV_CMLISTEN3(unsigned char *conversation_id, int *requested_length, int *rc);

KUV_END_C
