// Zpc adapter: the internal adapters that serve plain GSS-API libraries by
// the mechanism they offer, and the names of known mechanism ids.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/zpc/zpcgss.h"

typedef struct ZPC_INTERNAL_STUB {
  gss_OID_desc mech;
  const char *label;
  zpc_init_adapter_f init;
} ZPC_INTERNAL_STUB;

// Known mechanism ids.
#define ZPC_MECH_KRB5 2
#define ZPC_MECH_VELMOR 3
#define ZPC_MECH_NTLM 4

// Width of a mechanism prefix text, terminator included.
#define ZPC_MECH_PREFIX_LEN 32

KUV_BEGIN_C

// Searched in order; ended by a row without a label.
extern const ZPC_INTERNAL_STUB zpc_internal_stubs[];

// 1 for a null descriptor or one below 24 bytes, else 0.
int zpc_krb5_init_adapter(void *descriptor, int size, int slot);
int zpc_velmor_init_adapter(void *descriptor, int size, int slot);
int zpc_kuvntlm_init_adapter(void *descriptor, int size, int slot);

// "\"krb5\"    (0x0002)" for a known id, "mid0007 (0x0007)" for others.
char *ZpcPMechPrefix(unsigned mech_id, char *buffer, size_t capacity);

KUV_END_C
