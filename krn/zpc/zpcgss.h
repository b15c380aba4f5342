// The GSS-API version 2 interface (C bindings of RFC 2744) as the Zpc adapter
// reaches it in a library loaded at run time: the types, the status values it
// tests, the signatures of the resolved functions, and the object identifiers
// of the mechanisms its internal adapters serve. Declared here so that no
// GSS-API headers are needed; shared with the test mechanism library.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint32_t OM_uint32;

typedef struct gss_OID_desc_struct {
  OM_uint32 length;
  void *elements;
} gss_OID_desc, *gss_OID;

typedef struct gss_OID_set_desc_struct {
  size_t count;
  gss_OID elements;
} gss_OID_set_desc, *gss_OID_set;

typedef struct gss_buffer_desc_struct {
  size_t length;
  void *value;
} gss_buffer_desc, *gss_buffer_t;

typedef struct gss_name_struct *gss_name_t;
typedef struct gss_cred_id_struct *gss_cred_id_t;
typedef struct gss_ctx_id_struct *gss_ctx_id_t;
typedef struct gss_channel_bindings_struct *gss_channel_bindings_t;
typedef int gss_cred_usage_t;
typedef OM_uint32 gss_qop_t;

// Status values and the parts of a major status.
#define GSS_S_COMPLETE 0u
#define GSS_S_CONTINUE_NEEDED 1u
#define GSS_S_BAD_NAME 0x20000u
#define GSS_S_NO_CRED 0x70000u
#define GSS_S_CREDENTIALS_EXPIRED 0xB0000u
#define GSS_S_CONTEXT_EXPIRED 0xC0000u
#define GSS_S_FAILURE 0xD0000u
#define GSS_S_CALL_INACCESSIBLE_READ 0x01000000u
#define ZPC_GSS_ROUTINE_MASK 0x00FF0000u
#define ZPC_GSS_CALLING_MASK 0xFF000000u
#define ZPC_GSS_SUPPLEMENTARY_MASK 0x0000FFFFu

// display_status types, credential usage, context flags.
#define GSS_C_GSS_CODE 1
#define GSS_C_MECH_CODE 2
#define GSS_C_BOTH 0
#define GSS_C_INITIATE 1
#define GSS_C_ACCEPT 2
#define GSS_C_MUTUAL_FLAG 2u
#define GSS_C_REPLAY_FLAG 4u
#define GSS_C_CONF_FLAG 16u
#define GSS_C_INTEG_FLAG 32u
#define GSS_C_INDEFINITE 0xFFFFFFFFu

// The resolved functions.
typedef OM_uint32 (*gss_acquire_cred_f)(OM_uint32 *, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t,
                                        gss_cred_id_t *, gss_OID_set *, OM_uint32 *);
typedef OM_uint32 (*gss_release_cred_f)(OM_uint32 *, gss_cred_id_t *);
typedef OM_uint32 (*gss_init_sec_context_f)(OM_uint32 *, gss_cred_id_t, gss_ctx_id_t *, gss_name_t, gss_OID,
                                            OM_uint32, OM_uint32, gss_channel_bindings_t, gss_buffer_t,
                                            gss_OID *, gss_buffer_t, OM_uint32 *, OM_uint32 *);
typedef OM_uint32 (*gss_accept_sec_context_f)(OM_uint32 *, gss_ctx_id_t *, gss_cred_id_t, gss_buffer_t,
                                              gss_channel_bindings_t, gss_name_t *, gss_OID *, gss_buffer_t,
                                              OM_uint32 *, OM_uint32 *, gss_cred_id_t *);
typedef OM_uint32 (*gss_process_context_token_f)(OM_uint32 *, gss_ctx_id_t, gss_buffer_t);
typedef OM_uint32 (*gss_delete_sec_context_f)(OM_uint32 *, gss_ctx_id_t *, gss_buffer_t);
typedef OM_uint32 (*gss_context_time_f)(OM_uint32 *, gss_ctx_id_t, OM_uint32 *);
typedef OM_uint32 (*gss_get_mic_f)(OM_uint32 *, gss_ctx_id_t, gss_qop_t, gss_buffer_t, gss_buffer_t);
typedef OM_uint32 (*gss_verify_mic_f)(OM_uint32 *, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, gss_qop_t *);
typedef OM_uint32 (*gss_wrap_f)(OM_uint32 *, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int *, gss_buffer_t);
typedef OM_uint32 (*gss_unwrap_f)(OM_uint32 *, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int *, gss_qop_t *);
// Version 1 forms: sign/verify take an int QOP, seal/unseal as wrap/unwrap.
typedef OM_uint32 (*gss_sign_f)(OM_uint32 *, gss_ctx_id_t, int, gss_buffer_t, gss_buffer_t);
typedef OM_uint32 (*gss_verify_f)(OM_uint32 *, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int *);
typedef OM_uint32 (*gss_seal_f)(OM_uint32 *, gss_ctx_id_t, int, int, gss_buffer_t, int *, gss_buffer_t);
typedef OM_uint32 (*gss_unseal_f)(OM_uint32 *, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int *, int *);
typedef OM_uint32 (*gss_display_status_f)(OM_uint32 *, OM_uint32, int, gss_OID, OM_uint32 *, gss_buffer_t);
typedef OM_uint32 (*gss_indicate_mechs_f)(OM_uint32 *, gss_OID_set *);
typedef OM_uint32 (*gss_compare_name_f)(OM_uint32 *, gss_name_t, gss_name_t, int *);
typedef OM_uint32 (*gss_display_name_f)(OM_uint32 *, gss_name_t, gss_buffer_t, gss_OID *);
typedef OM_uint32 (*gss_import_name_f)(OM_uint32 *, gss_buffer_t, gss_OID, gss_name_t *);
typedef OM_uint32 (*gss_release_name_f)(OM_uint32 *, gss_name_t *);
typedef OM_uint32 (*gss_release_buffer_f)(OM_uint32 *, gss_buffer_t);
typedef OM_uint32 (*gss_release_oid_set_f)(OM_uint32 *, gss_OID_set *);
typedef OM_uint32 (*gss_inquire_cred_f)(OM_uint32 *, gss_cred_id_t, gss_name_t *, OM_uint32 *, gss_cred_usage_t *,
                                        gss_OID_set *);
typedef OM_uint32 (*gss_inquire_context_f)(OM_uint32 *, gss_ctx_id_t, gss_name_t *, gss_name_t *, OM_uint32 *,
                                           gss_OID *, OM_uint32 *, int *, int *);
typedef OM_uint32 (*gss_export_sec_context_f)(OM_uint32 *, gss_ctx_id_t *, gss_buffer_t);
typedef OM_uint32 (*gss_import_sec_context_f)(OM_uint32 *, gss_buffer_t, gss_ctx_id_t *);
typedef OM_uint32 (*gss_canonicalize_name_f)(OM_uint32 *, gss_name_t, gss_OID, gss_name_t *);
typedef OM_uint32 (*gss_export_name_f)(OM_uint32 *, gss_name_t, gss_buffer_t);

// Mechanisms of the internal adapters, as DER contents (without tag and
// length). The crypto library's mechanism and name type take 6-byte values
// under the example arc 2.999 that no registry hands out; NTLM is the
// published NTLMSSP mechanism.
#define ZPC_OID_KRB5_OLD "\x2b\x05\x01\x05\x02"                          // 1.3.5.1.5.2
#define ZPC_OID_KRB5 "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02"             // 1.2.840.113554.1.2.2
#define ZPC_OID_KRB5_PRINCIPAL "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01" // 1.2.840.113554.1.2.2.1
#define ZPC_OID_VELMOR "\x88\x37\x05\x06\x01\x01"                       // 2.999.5.6.1.1
#define ZPC_OID_VELMOR_NT "\x88\x37\x05\x06\x01\x02"                    // 2.999.5.6.1.2
#define ZPC_OID_NTLM "\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a"         // 1.3.6.1.4.1.311.2.2.10
#define ZPC_OID_NTLM_NT "\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a\x01"  // the mechanism, then 1
#define ZPC_OID_NT_USER_NAME "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01"  // 1.2.840.113554.1.2.1.1
#define ZPC_OID_NT_EXPORT_NAME "\x2b\x06\x01\x05\x06\x04"               // 1.3.6.1.5.6.4
#define ZPC_OID_NT_HOSTBASED "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"  // 1.2.840.113554.1.2.1.4

// Entry point of an external adapter library: fills the descriptor (the
// adapter record begins with it) of the given size for the slot; 0 on success.
typedef int (*zpc_init_adapter_f)(void *descriptor, int size, int slot);
#define ZPC_ADAPTER_ENTRY "kuvzpc_init_adapter"
#define ZPC_ADAPTER_DESC_SIZE 104

// Version record of the crypto library (owned by the library): its length
// at byte 40 says which of the later fields are present.
typedef struct ZPC_CR_VERSION {
  int major, minor, patch, patch_level;
  const char *suffix;
  const char *build;
  const char *reserved;
  int length;
  int multithreaded;      // present from 45 bytes on
  const char *version;    // present from 57 bytes on
  char reserved2[24];
  int nonblocking;        // at byte 80, present above 80 bytes
  int reserved3;
} ZPC_CR_VERSION;
#ifdef __cplusplus
static_assert(offsetof(ZPC_CR_VERSION, length) == 40 && offsetof(ZPC_CR_VERSION, version) == 48 &&
                  offsetof(ZPC_CR_VERSION, nonblocking) == 80 && sizeof(ZPC_CR_VERSION) == 88,
              "the crypto library's version record");
#endif
typedef int (*zpc_cr_get_version_f)(const ZPC_CR_VERSION **record);
typedef int (*zpc_cr_get_velmordir_f)(const char **source, const char **dir);
