// Zpc adapter: the U family of the public calls, which take and give the
// same 8-bit texts as the plain calls and forward to them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "flat/kuvdefs.h"
#include "krn/zpc/zpcxx.h"

KUV_BEGIN_C

KUV_MACOS_API int ZpcInitU(int program_type, const char *file_name, int *available, void *reserved);
// Each declaration matches a U function that forwards to the plain call of the same name;
// arguments and results keep the plain call's meaning.
KUV_MACOS_API int ZpcSetTraceFileU(FILE *stream);
KUV_MACOS_API int ZpcSetMyNameU(ZPC_HDL handle, const char *name);
KUV_MACOS_API int ZpcGetIdentityU(ZPC_HDL handle, char *buffer, size_t capacity, int usage, int check,
                            unsigned long *lifetime);
KUV_MACOS_API int ZpcSessionAcceptFromU(ZPC_HDL handle, size_t size_hint, const char *peer);
KUV_MACOS_API int ZpcSessionInitiatorU(ZPC_HDL handle, int auth_type, size_t size_hint, const char *target);
KUV_MACOS_API int ZpcGetAdapterNameU(ZPC_HDL handle, int slot, char *buffer, size_t capacity);
KUV_MACOS_API int ZpcGetPeerAdapterNameU(ZPC_HDL handle, char *buffer, size_t capacity);
// The _r forms take a caller buffer and its capacity instead of giving back a pointer.
KUV_MACOS_API int ZpcGetMyNameU(ZPC_HDL handle, const char **name);
KUV_MACOS_API int ZpcGetMyNameU_r(ZPC_HDL handle, char *buffer, size_t capacity);
KUV_MACOS_API int ZpcGetPeerNameU(ZPC_HDL handle, const char **name);
KUV_MACOS_API int ZpcAclKeyToNameU(const unsigned char *aclkey, size_t length, const char **name);
KUV_MACOS_API int ZpcAclKeyToNameU_r(const unsigned char *aclkey, size_t length, char *buffer, size_t capacity);
// aclkey and length come back as an out pointer and its size; the _r form fills the caller's
// buffer and reports the size through length.
KUV_MACOS_API int ZpcNameToAclKeyU(const char *name, const unsigned char **aclkey, size_t *length);
KUV_MACOS_API int ZpcNameToAclKeyU_r(const char *name, unsigned char *buffer, size_t capacity, size_t *length);
KUV_MACOS_API int ZpcSetParamU(int id, const char *text);
// The text out pointer may be null.
KUV_MACOS_API int ZpcGetParamU(int id, const char **text, long *number);
KUV_MACOS_API int ZpcGetSessionParamU(ZPC_HDL handle, int id, const char **text, long *number);
// Returns 0 without calling the plain function when buffer is null or capacity is 0; otherwise the
// buffer is emptied first.
KUV_MACOS_API int ZpcGetErrorTextU(ZPC_HDL handle, int number, char *buffer, size_t capacity);
KUV_MACOS_API const char *ZpcErrorNameU(int code);
KUV_MACOS_API const char *ZpcErrorDescriptionU(int code);
// A non-null record is zeroed before the plain call fills it.
KUV_MACOS_API int ZpcErrorInformationU(ZPC_HDL handle, int code, ZPC_ERROR_INFO *record);

KUV_END_C
