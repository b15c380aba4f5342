// Zpc protection of conversations: the settings record and its completion
// from program arguments and environment, the session set-up as initiator
// or acceptor, wrapping before a send and unwrapping after a receive with
// the handshake tokens exchanged through the gateway, and the queries and
// conversions of authenticated names and ACL keys.
#pragma once

#include <stdint.h>

#include "krn/si/cpic/w9cpic.h"

// Handshake requests: what each asks of the gateway's answer.
#define CPIC_ZPC_HS_ASKED 34048

KUV_BEGIN_C

// Completes the conversation's settings record from the program arguments
// (only when with_arguments is 1) and the environment: 0, or 19 for a mode
// above 2 (error 769 recorded).
int STIZpcGetEnv(CONV_PROTO *conv, int with_arguments);
// Set-up of the conversation's Zpc session as initiator or acceptor: 0 or
// 20. A mode other than 1 leaves the conversation unprotected (0).
int STIZpcSetUpInit(CONV_PROTO *conv);
int STIZpcSetUpAccp(CONV_PROTO *conv);
// Creates and starts the session (role 1 initiator, 2 acceptor): 0 or 20.
int STIZpcInit(CONV_PROTO *conv, int role);

// Merges the Zpc block a partner sent (776 bytes, net form) into the local
// settings record of an accepted conversation. The partner never chooses
// the library or the own name, and can only raise mode and protection
// level: an empty local partner name is filled, a local mode 2 (not given)
// takes a partner's 1, a partner's privacy (3) is taken over a lower local
// level, a local role 0 takes the partner's. 0, or 777 (recorded) when a name does not convert.
int STIZpcMergePartner(unsigned char *local, const unsigned char *partner, const char *fn);

// Wraps data before it is sent; runs the initiator's handshake first when
// the context is not yet established. *wrapped belongs to the session and
// stays valid until the next adapter call on it. 0, 20, or the gateway's
// CPI-C code of a handshake answer (the conversation then ended locally).
int STIZpcOut(const char *conv_id, CONV_PROTO *conv, const unsigned char *data, int length,
              const unsigned char **wrapped, int *wrapped_length, int *rc);
// Unwraps a received message; answers the acceptor's handshake tokens
// through the gateway. *plain belongs to the session. 0, 20, or the
// gateway's CPI-C code (the conversation then ended locally).
int STIZpcIn(CONV_PROTO *conv, const unsigned char *data, int length, const unsigned char **plain,
             int *plain_length, int *rc);

// Queries of a protected conversation.
KUV_API int KUV_CMZPCMODE(const char *conv_id, unsigned char *mode, int *rc);
KUV_API int KUV_CMZPCNAME(const char *conv_id, char *name, int capacity, int *rc);
KUV_API int KUV_CMACLKEY(const char *conv_id, unsigned char *key, int capacity, int *length, int *rc);
// Conversions without a conversation; a non-empty library path is the
// adapter's when this call is the first to bring it up.
KUV_API int KUV_CMNAMETOACLKEY(const char *library, const char *name, unsigned char *key, int capacity,
                               int *length, int *rc);
KUV_API int KUV_CMACLKEYTONAME(const char *library, const unsigned char *key, int key_length, char *name,
                               int capacity, int *rc);

KUV_END_C
