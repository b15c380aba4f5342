// The SSL adapter's implementation over the crypto library libkuvcrypto,
// which it loads at run time: start-up and shutdown, the process-wide
// settings, the default credentials, the context operations and the
// credential operations of its operation table.
#pragma once

#include <stdint.h>

#include "sec/kssl/ksslxxi.h"

KUV_BEGIN_C

// Loads and checks the library, reads the settings, creates the default
// credentials and hands back VelmSSL_funcs; every failure after the load
// leaves the adapter unloaded.
int VelmSSL_Init(unsigned char readProfile, const kuvssl_init_params *params, KSSL_FUNCS **table);
int VelmSSL_Done(void);
int VelmSSL_SetParam(int param, int iarg, void *parg);

extern KSSL_FUNCS VelmSSL_funcs;
extern const KSSL_CTX_FUNCS VelmSSL_CTXfuncs;

// The role's default credential, created on first use, and its PSE in use.
int velmssl_GetDefaultCred(KSSL_ROLE_T role, CRED_HDL *cred, const char **pse);
// Splits "digits:" (or digits alone) off a cipher-suite text: *pvflags gets
// their value (0 without), *rest what follows (null when nothing does).
void velmssl_parse_pvflags_from_cs(const char *text, unsigned long *pvflags, const char **rest);

// ---- state the tests look at -------------------------------------------------------------

extern int velmssl_hdl; // library handle, -1 when none
extern unsigned char velmssl_initialized;
extern unsigned char non_blocking_avail;
extern unsigned char kssl_client_sni_enabled;
extern unsigned char kssl_no_putenv;
extern KSSL_HOSTLIST *kssl_csni_host_blacklist;
extern unsigned long def_srv_pv_flags, def_cli_pv_flags;
extern CRED_HDL server_cred_hdl, client_cred_hdl, anon_cred_hdl;
// The library's address of a name (null when it lacks it or is not loaded).
void *velmssl_slot(const char *name);
const char *velmssl_VELMORDIR(void);
const char *velmssl_pse_dir(void);
// The role's default cipher-suite text (null when none).
const char *velmssl_def_ciphersuites(KSSL_ROLE_T role);
// 1 while the trace callbacks are registered; how often they were registered.
int velmssl_trace_registrations(int *count);

KUV_END_C
