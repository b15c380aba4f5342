// Accepting partners on a registered program.
#pragma once

#include "krn/si/cpic/w9cpic.h"

#define KUV_REGTP 207
#define KUV_CANCTP 211
// Smallest partner arrival, header included, by the blocks it declares.
#define CPIC_ARRIVAL_MIN_ZPC 856
#define CPIC_ARRIVAL_MIN_ZPC_DT 901
#define CPIC_ARRIVAL_MIN_DT 125
// timeout of the accept calls: arm in the select set and return at once.
#define CPIC_ACCEPT_ARM (-2)

KUV_BEGIN_C

// timeout in seconds, negative without limit; conversation_id gets 8
// characters (blanks while no partner came).
KUV_API int KUV_CMACCPTP(int handle, int timeout, unsigned char *conversation_id, int *rc);
KUV_API int KUV_CMACCPTP3(int handle, int timeout, unsigned char *conversation_id, void *user_data, int *rc);
int STICmAccpTp(int handle, int timeout, unsigned char *conversation_id, void *user_data, int select_mode,
                const char *fn);
// The smallest arrival message that the header's Zpc and distributed-trace
// bits allow (0: any).
int STIArrivalMinimum(const unsigned char *header);

KUV_END_C
