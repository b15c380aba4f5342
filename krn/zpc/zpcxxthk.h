// Zpc adapter: the handshake and data protection steps behind
// ZpcProcessOutput and ZpcProcessInput, and the GSS-API objects of a session.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/zpc/zpcgss.h"
#include "krn/zpc/zpcxx.h"

// Flags of the two steps.
#define ZPC_STEP_FRAME 1 // a frame is to be sent (input step: a back frame)
#define ZPC_STEP_MORE 2  // more handshake to come
#define ZPC_STEP_DATA 4  // input step: data delivered

KUV_BEGIN_C

int ZpcPFrameOut(ZPC_HDL session, const gss_buffer_desc *input, ZPC_BUFFER *frame, uint32_t *used, unsigned *flags);
int ZpcPFrameIn(ZPC_HDL session, const gss_buffer_desc *input, ZPC_BUFFER *frame, const void **data,
                size_t *data_len, uint32_t *used, unsigned *flags);
// Credentials of the usage for the name (empty: the default ones).
int ZpcPAcquireCred(ZPC_HDL session, ZPC_XPNAME *name, gss_cred_usage_t usage, int check, gss_cred_id_t *cred,
                    OM_uint32 *lifetime);
// Releases the session's context, credentials and name, and its buffers.
void ZpcPSessionCleanup(ZPC_HDL session, int release_gss, int release_buffers);

KUV_END_C
