// Gateway connections over plain NI handles: connect, read, write, close,
// host lookups that refuse route strings, and the local name of a handle
// (a local stream socket reports the port of its path).
#pragma once

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

#define GW_UDS_PATH_PREFIX "/tmp/.kuvstream"

KUV_BEGIN_C

// Protocol 0 takes NI's default; the handle is plain.
int GwConnect(const char *host, const char *service, int timeout_ms, NI_HDL *handle, int protocol);
int GwWrite(NI_HDL handle, const void *buffer, int length, int timeout_ms, int *written);
int GwRead(NI_HDL handle, void *buffer, int length, int timeout_ms, int *read);
int GwClose(NI_HDL handle);
// -8 for a null argument; "%%..." and route strings ("/H/" with more) are
// refused with -2 (recorded) and never looked up.
int GwHostToAddr(const char *host, NI_NODEADDR *address);
int GwHdlGetName(NI_HDL handle, NI_NODEADDR *address, unsigned short *port);
// The port that follows GW_UDS_PATH_PREFIX in a socket path, else 0.
unsigned short GwUdsPathPort(const char *path);

KUV_END_C
