// Zpc adapter: loading up to four GSS-API libraries at run time, one per
// slot, and the adapter record of each: its function table, the mechanism
// it serves, its capabilities and limits.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/zpc/zpcgss.h"
#include "krn/zpc/zpcxx.h"

// The descriptor an adapter's init function fills. A binary interface towards
// external adapter libraries: the layout is fixed.
typedef struct ZPC_ADAPTER_DESC {
  uint32_t version;       // 1
  uint32_t reserved_word; // 1 for the crypto-library adapter
  const char *ident;
  uint32_t mech_id; // 0: the loader ignores the library
  uint8_t integrity;
  uint8_t confidentiality;
  uint8_t reserved_cap; // 1 for Kerberos 5
  uint8_t exportable;
  uint32_t wrap_overhead;
  uint32_t reserved1;
  gss_OID name_types[5]; // name types 5 to 9
  const char *mech_name;
  uint8_t mutual;
  uint8_t replay;
  uint8_t reserved2[14];
  const char *product_version;
} ZPC_ADAPTER_DESC;

// Function slots.
enum {
  ZPC_F_INIT, ZPC_F_ACQUIRE_CRED, ZPC_F_RELEASE_CRED, ZPC_F_INIT_SEC_CONTEXT, ZPC_F_ACCEPT_SEC_CONTEXT,
  ZPC_F_PROCESS_CONTEXT_TOKEN, ZPC_F_DELETE_SEC_CONTEXT, ZPC_F_CONTEXT_TIME, ZPC_F_GET_MIC, ZPC_F_VERIFY_MIC,
  ZPC_F_WRAP, ZPC_F_UNWRAP, ZPC_F_DISPLAY_STATUS, ZPC_F_INDICATE_MECHS, ZPC_F_COMPARE_NAME, ZPC_F_DISPLAY_NAME,
  ZPC_F_IMPORT_NAME, ZPC_F_RELEASE_NAME, ZPC_F_RELEASE_BUFFER, ZPC_F_RELEASE_OID_SET, ZPC_F_INQUIRE_CRED,
  ZPC_F_INQUIRE_CRED_BY_MECH, ZPC_F_INQUIRE_CONTEXT, ZPC_F_WRAP_SIZE_LIMIT, ZPC_F_EXPORT_SEC_CONTEXT,
  ZPC_F_IMPORT_SEC_CONTEXT, ZPC_F_INQUIRE_NAMES_FOR_MECH, ZPC_F_INQUIRE_MECHS_FOR_NAME, ZPC_F_CANONICALIZE_NAME,
  ZPC_F_EXPORT_NAME, ZPC_F_COUNT
};

// Kinds of a resolution row, and bits of the missing kinds.
#define ZPC_DL_OPTIONAL 0
#define ZPC_DL_REQUIRED 1
#define ZPC_DL_EXPORT 2
#define ZPC_DL_ENTRY 4
#define ZPC_DL_V2 16
// Missing kinds: a required function, an optional export function, the
// entry point, a version-2 function.
#define ZPC_DL_MISS_REQUIRED 1
#define ZPC_DL_MISS_EXPORT 2
#define ZPC_DL_MISS_ENTRY 8
#define ZPC_DL_MISS_V2 16

typedef struct ZPC_DL_CALL {
  const char *name;
  uint32_t slot;
  uint32_t kind;
  unsigned char reserved[8];
} ZPC_DL_CALL;

typedef void (*ZPC_FUNC)(void);

struct ZPC_ADAPTER {
  ZPC_ADAPTER_DESC desc; // first: external adapters get the record's address
  ZPC_HDL def;           // the adapter's default session record
  gss_OID_set mechs;     // from gss_indicate_mechs, kept for the record's life
  gss_OID mech;
  char mech_name[8];
  ZPC_FUNC fn[ZPC_F_COUNT];
  uint32_t qop_max;
  gss_OID name_types[10];
  char ident[160];
  uint8_t internal;
  uint8_t cr_newer;
  uint8_t cr_version_query;
  char product_version[160];
  uint8_t v1; // protection calls of version 1 only
};

// A function of the table, as its type.
#define ZPC_GSS(adapter, slot, type) ((type)(adapter)->fn[slot])

KUV_BEGIN_C

extern ZPC_ADAPTER *zpc_ads[ZPC_MAX_ADAPTERS];
extern int zpc_ads_count;
extern int zpc_dl_hdl[ZPC_MAX_ADAPTERS];
extern uint32_t zpc_max_wrap_overhead;

extern const ZPC_DL_CALL gss_dl_calls[];
extern const ZPC_DL_CALL gssv1_dl_calls[];
extern const ZPC_DL_CALL zpc_dl_calls[];

// The placeholder of every slot the library does not fill: GSS_S_FAILURE.
OM_uint32 ZpcIDummy_no_func(void);

int ZpcPDLInit(int slot, const char *path, int export_required);
int ZpcIResolveFunctions(int handle, ZPC_FUNC *table, const ZPC_DL_CALL *rows, const char *prefix,
                         int export_required, unsigned *missing);
const char *ZpcIDLErrName(int code);
int ZpcPCompareOID(const gss_OID_desc *a, const gss_OID_desc *b);
int ZpcPOIDinOIDset(const gss_OID_desc *oid, const gss_OID_set_desc *set);
void ZpcIDone(void);
int ZpcPDlLoadLib(const char *path, int *handle);
int ZpcPDlLoadFunc(int handle, const char *name, ZPC_FUNC *out);
// The adapter a session or slot index stands for; null when none is loaded.
ZPC_ADAPTER *ZpcPAdapter(unsigned idx);

KUV_END_C
