// User data of a conversation: sending (held back for the next receive, or
// written without waiting), receiving (straight or through the local
// buffer), and the calls that end or interrupt the flow: deallocation,
// flush, cancel and the acknowledgement of the partner's cancel.
#pragma once

#include <stdint.h>

#include "krn/si/cpic/w9cpic.h"

// Largest send and receive length a caller may give.
#define CPIC_MAX_USER_LEN 32000
// What a local-buffer receive asks of the gateway: one whole message.
#define CPIC_LOCAL_RCV_LEN 34048
// A streaming receive asking for less than this uses the local buffer.
#define CPIC_LOCAL_RCV_BELOW 28000

// Options of KUV_CMVSEND and STISEND (vector bits of the request).
#define CPIC_OPT_FLUSH 0x02
#define CPIC_OPT_SEND 0x04
#define CPIC_OPT_RECEIVE 0x08
#define CPIC_OPT_LISTEN 0x10

// Cancel types.
#define KUV_CM_CANCEL_HARD 0
#define KUV_CM_CANCEL_SOFT 1

KUV_BEGIN_C

KUV_API int STSEND(const char *conv_id, const void *buffer, int32_t *send_length, int32_t *rts, int *rc);
KUV_API int STSEND2(const char *conv_id, const void *buffer, int32_t *send_length, int32_t *rts, int32_t counter,
                    int *rc);
// The worker of the send calls; a counter >= 0 becomes the conversation's
// distributed-trace counter.
int STIntSend(const char *conv_id, const void *buffer, int32_t *send_length, int32_t *rts, int32_t counter,
              const char *fn, int *rc);
KUV_API int KUV_CMVSEND(const char *conv_id, void *buffer, int32_t *send_length, int32_t *requested_length,
                        int32_t *data_received, int32_t *received_length, int32_t *status_received, int32_t *rts,
                        int *rc, int options);
// Send and receive in one request; the answer goes to receive_buffer.
int STISEND(const char *conv_id, const void *send_buffer, void *receive_buffer, int32_t *send_length,
            int32_t *requested_length, int32_t *data_received, int32_t *received_length, int32_t *status_received,
            int32_t *rts, int *rc, int function, int options);
KUV_API int KUV_CMVINIT(char *conv_id, const char *destination, const char *password, const uint32_t *password_length,
                        const char *user_id, const uint32_t *user_id_length, const int32_t *security_type,
                        void *send_buffer, int32_t *send_length, int32_t *requested_length, int32_t *data_received,
                        int32_t *received_length, int32_t *status_received, int32_t *rts, int *rc, int options);

KUV_API int STRCV(const char *conv_id, void *buffer, int32_t *requested_length, int32_t *data_received,
                  int32_t *received_length, int32_t *status_received, int32_t *rts, int *rc);
// pending_only: write no RECEIVE and do not count a time-out as an
// interrupted call.
KUV_API int STRCV2(const char *conv_id, void *buffer, int32_t *requested_length, int32_t *data_received,
                   int32_t *received_length, int32_t *status_received, int32_t *rts, int pending_only, int *rc);
int STIRCV(const char *conv_id, void *buffer, int32_t *requested_length, int32_t *data_received,
           int32_t *received_length, int32_t *status_received, int32_t *rts, int pending_only, int *rc);

KUV_API int STDEAL(const char *conv_id, int *rc);
KUV_API int STFLUS(const char *conv_id, int *rc);
KUV_API int KUV_CMCANCEL(const char *conv_id, const int *cancel_type, int *rc);
KUV_API int KUV_CMCANCELED(const char *conv_id, int *rc);

KUV_END_C
