// Zpc adapter: the handshake and data protection steps behind
// ZpcProcessOutput and ZpcProcessInput, the refresh of a security context,
// and the GSS-API objects of a session.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/zpc/zpcgss.h"
#include "krn/zpc/zpcxx.h"

// Flags of the two steps.
#define ZPC_STEP_FRAME 2 // a frame is to be sent (input step: a back frame)
#define ZPC_STEP_MORE 4  // more handshake to come
#define ZPC_STEP_DATA 8  // input step: data delivered

KUV_BEGIN_C

// The next frame to send for a block of data (or none); used tells how much
// of the block went into it.
int ZpcPFrameOut(ZPC_HDL session, const gss_buffer_desc *input, ZPC_BUFFER *frame, uint32_t *used, unsigned *flags);
// Takes the first frame of the input; data to deliver points into the input
// or the session's unwrap buffer.
int ZpcPFrameIn(ZPC_HDL session, const gss_buffer_desc *input, ZPC_BUFFER *frame, const void **data,
                size_t *data_len, uint32_t *used, unsigned *flags);
// One call of the mechanism; the caller releases the out token.
int ZpcPEstablishContext(ZPC_HDL session, const gss_buffer_desc *input, gss_buffer_desc *out);
// Remaining lifetime of an established context (0 when expired).
int ZpcPContextTime(ZPC_HDL session, ZPC_ADAPTER *adapter, OM_uint32 *seconds);
// Starts a new context in the given state, the old one deleted.
int ZpcPReplaceContext(ZPC_HDL session, unsigned new_state);
// Credentials of the usage for the name (empty: the default ones). In check
// mode missing or expired credentials are lifetime 0 and no failure.
int ZpcPAcquireCred(ZPC_HDL session, ZPC_XPNAME *name, gss_cred_usage_t usage, int check, gss_cred_id_t *cred,
                    OM_uint32 *lifetime);
// Lifetime of the own name's credentials of the usage; 0 when none. Always 0.
int ZpcPCheckCred(ZPC_HDL session, gss_cred_usage_t usage, OM_uint32 *lifetime);
// Releases credentials and name (release_gss), and the frame buffer, the
// unwrap buffer and the error record (release_buffers). The context is
// deleted on its own (ZpcPDeleteContext).
void ZpcPSessionCleanup(ZPC_HDL session, int release_gss, int release_buffers);
// Release of single objects; each clears the handle. Failures are only
// traced when quiet, else recorded as -37; none changes a result.
void ZpcPDeleteContext(ZPC_HDL session, ZPC_ADAPTER *adapter, const char *caller, int line, int quiet,
                       gss_ctx_id_t *context);
void ZpcPReleaseName(ZPC_HDL session, ZPC_ADAPTER *adapter, const char *caller, int line, int quiet,
                     gss_name_t *name);
void ZpcPReleaseCred(ZPC_HDL session, ZPC_ADAPTER *adapter, const char *caller, int line, int quiet,
                     gss_cred_id_t *cred);
void ZpcPReleaseBuffer(ZPC_HDL session, ZPC_ADAPTER *adapter, const char *caller, int line, int quiet,
                       gss_buffer_desc *buffer);

KUV_END_C
