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
// A program started for one conversation, or run as a registered program
// for one partner ("TP="), takes it from the arguments KUV_CMACCP stored.
KUV_API int STACCP(unsigned char *conversation_id, int *rc);
int STICmAccpTp(int handle, int timeout, unsigned char *conversation_id, void *user_data, int select_mode,
                const char *fn);
// The smallest arrival message that the header's Zpc and distributed-trace
// bits allow (0: any).
int STIArrivalMinimum(const unsigned char *header);

// What a message read while accepting says.
typedef struct CPIC_ARRIVAL {
  int type;                  // request type: 207 partner, 211 cancel, other
  int complete;              // 0: shorter than the blocks it declares
  int minimum, length;       // smallest allowed and received, header included
  int gw_code;               // gateway return code
  int trace_level;           // the partner's
  int streaming;             // info byte 4 has GW_WITH_STREAMING
  int16_t conn_idx;          // connection index
  char gw_conv_id[8];        // conversation id
  const unsigned char *zpc;  // the partner's Zpc block, or null
  const unsigned char *dt;   // the distributed-trace block, or null
} CPIC_ARRIVAL;
// Reads a message of length bytes (an 80-byte header, its data at data);
// the block pointers point into data and are set only when complete.
void STIParseArrival(const unsigned char *header, const unsigned char *data, int length, CPIC_ARRIVAL *arrival);

KUV_END_C
