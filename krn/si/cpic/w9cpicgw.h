// The message exchange of a conversation with its gateway.
#pragma once

#include <stdio.h>

#include "krn/si/cpic/w9cpic.h"
#include "krn/si/gw/gwxx.h"

KUV_BEGIN_C

// The conversation's message buffer (CPIC_MSG_BUF_LEN bytes, the header at
// APPC_HDR_SPARE), made on first use; null when memory is short.
char *STIGetMsgBuf(CONV_PROTO *conv);

// Writes one request of total_length bytes whose version-6 header lies at
// header with APPC_HDR_SPARE bytes of room in front: 0 or 20. The trailer
// serves only the header trace.
int STIAsSendToGw(CONV_PROTO *conv, APPCHDR6 *header, const unsigned char *trailer, unsigned char target_version,
                  int target_header_length, int total_length);
// A request header of version 6 in h (80 bytes): type, the conversation's
// protocol, ids, indexes and trace counter; every other byte zero.
void STIReqHeader(const CONV_PROTO *conv, unsigned char *h, unsigned char request_type);
// A request of the given type that is a header alone: 0 or 20.
int STISendToGw(unsigned char request_type, CONV_PROTO *conv);
// Reads one answer into header_area (room for the header and max_data_length
// bytes): 0 (*cpic_rc_out set), -3 time-out or a ping in select mode (what
// was read stays for the next call), -1 failure, -2 wrong header version.
// A time-out in ms is one deadline that pings do not extend; -1 waits.
int STIAsRcvFromGw(CONV_PROTO *conv, unsigned char *header_area, unsigned char *data_area, int max_data_length,
                   int *length_out, int timeout_ms, int *ping_count_out, int *cpic_rc_out);
// Reads and drops what the gateway still sends: 0, or 17 (manual cancel) or
// 18 (gateway shutdown) when it said so. A gateway that does not stop within
// STIEndWait or CPIC_DRAIN_MAX_MSGS messages gives 17.
int STIReadPendingData(CONV_PROTO *conv);

// The longest wait for the end of an exchange (the drain above, the cancel's
// confirmation) when the conversation has no time-out of its own, in ms.
#define CPIC_END_WAIT_MS 5000
// The most messages a drain reads.
#define CPIC_DRAIN_MAX_MSGS 256
// The conversation's time-out (its own, else the process's) when it has one,
// else CPIC_END_WAIT_MS.
int STIEndWait(const CONV_PROTO *conv);

// Header fields into the trace, at level 2 and above.
void STIAnalyzeAppcHdr(int level, FILE *tf, const APPCHDR6 *header, const unsigned char *trailer, int is_request);
// A message dumped, at level 2 and above: the header, and at level 3 the
// data when payload tracing is on. Secrets never show.
void STITrace(int level, FILE *tf, unsigned char *buffer, int protocol, int length, int send, int with_header);
// Dumps with every password hidden; the buffer is unchanged on return.
// charset as DpPrintBin's type.
void GwPrAppc(FILE *stream, const char *title, unsigned char *buffer, int length, int charset, int with_header);
void GwPrAppcAll(FILE *stream, const char *title, unsigned char *buffer, int length, int charset);
void GwPrAppc2All(FILE *stream, const char *title, unsigned char *buffer, int length, int charset);

KUV_END_C
