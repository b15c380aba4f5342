// Zpc adapter: bringing the adapter up once per process (settings, library
// names, loading, default records, own identity and credentials), its
// parameters, and the check of a configuration without bringing it up.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/zpc/zpcgss.h"
#include "krn/zpc/zpcxx.h"

// Parameter ids of ZpcSetParam, ZpcGetParam and ZpcGetSessionParam.
#define ZPC_PARAM_LIBNAME 1
#define ZPC_PARAM_MECH 2
#define ZPC_PARAM_SESSION_MECH 3
#define ZPC_PARAM_VERSION_QUERY 4
#define ZPC_PARAM_NEWER_LIB 5
#define ZPC_PARAM_MECH_2 6
#define ZPC_PARAM_MECH_3 7
#define ZPC_PARAM_LIBNAME_1 8
#define ZPC_PARAM_LIBNAME_2 9
#define ZPC_PARAM_LIBNAME_3 10

#define ZPC_INDEFINITE_LIFETIME (-1)

KUV_BEGIN_C

KUV_MACOS_API int ZpcInit(int program_type, const char *file_name, int *available, void *reserved);
KUV_MACOS_API int ZpcDone(void);
KUV_MACOS_API int ZpcSetParam(int id, const char *text);
KUV_MACOS_API int ZpcGetParam(int id, const char **text, long *number);
KUV_MACOS_API int ZpcGetSessionParam(ZPC_HDL handle, int id, const char **text, long *number);
// The identity is a 16-bit text; only its 7-bit characters are used.
KUV_MACOS_API int ZpcCheck(const uint16_t *identity);

// ---- process-wide values ---------------------------------------------------------

extern int zpc_init_result;
extern int zpc_prg_type;
extern int64_t zpc_ref_watermark;
extern int64_t zpc_ctx_lifetime; // -1: indefinite
extern uint32_t zpc_qop_max, zpc_qop_min, zpc_qop_use, zpc_qop_max_avail;

// The library name of a slot, decided when not yet known; null for none.
const char *ZpcPGetLibname(const char *caller, int slot);
int ZpcPSetLibname(const char *path, int slot);
// Every slot's name is decided afresh when next asked for.
void ZpcPForgetLibnames(void);
// "zpc/<name>": its text (a static buffer of the adapter) and number.
int ZpcIProfileParam(const char *prefix, const char *name, const char *def, int *is_default, const char **text,
                     long *number);
// The default session record of the adapter in the slot.
int ZpcIInit(int level, ZPC_HDL *record, int slot);

KUV_END_C
