// Hook table: everything of its host environment the code page layer reaches
// through replaceable functions (storage, cache lock and memory, profile
// parameters, the user's language and code pages, system log, runtime and
// user trace, termination, waiting). The layer always calls through the
// variable; a setter given null installs the built-in default and returns
// what is installed now. Hooks are meant to be installed once, before the
// cache is initialised and before other threads use the layer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpeprt.h"

// Fill byte of rstg_get that leaves the storage as it comes.
#define RSCPH_NO_FILL 0xDE
// Mark of rstg_free under which storage is really freed.
#define RSCPH_FREE_MARK 0xFE

// One parameter of rslgwparams.
typedef struct rscpSyslogParam_t {
  // Number of characters in text. The default log hook treats a negative length as a request to
  // measure the text up to its limit.
  int length;
  // May be null, in which case the default logs the prefix alone.
  const char *text;
} rscpSyslogParam_t;

// Returns size bytes of storage, or null. fill is written to every byte unless it equals
// RSCPH_NO_FILL.
typedef void *(*rscpHook_rstg_get_t)(int kind, int flags, const char *eyecatcher, size_t size,
                                     int fill, int location);
// Returns 0 when the storage is freed. The default frees only under RSCPH_FREE_MARK and returns -1
// otherwise.
typedef int (*rscpHook_rstg_free_t)(int kind, void *addr, int mark, int location);
// The default copies up to 3 key characters and exactly 64 bytes of params64 into its line.
typedef void (*rscpHook_rslgwri2_t)(char kind, const char *key, const char *params64);
typedef void (*rscpHook_rslgw1param_t)(const char *text, int len, const char *text2);
typedef void (*rscpHook_rslgwparams_t)(int count, const rscpSyslogParam_t *params);
// Writes 16 characters into field16 without a terminator and returns field16, so the call can sit
// inside an expression.
typedef char *(*rscpHook_rslgtstamp_t)(char *field16);
// The default returns the seconds left unslept, and 0 for requests that are not positive.
typedef int (*rscpHook_rstr_sleep_t)(int seconds);
typedef int (*rscpHook_rstrcusr_t)(void);
typedef void (*rscpHook_rstrfn_flush_next_t)(void);
typedef void (*rscpHook_rstrw2usrU_t)(int level, const char *what, int line, const char *text,
                                      int len);
// The context given at entry is handed back to rstrwrf__, so it must stay valid from entry to
// return. The callers here pass 64-byte buffers.
typedef void (*rscpHook_rstrwcf___t)(const char *func, int len, const void *args, int nargs,
                                     void *context);
typedef void (*rscpHook_rstrwrf___t)(int rc, const void *out, int nout, void *context);
typedef void (*rscpHook_rstrwefb___t)(const char *block, void *context);
typedef void (*rscpHook_rstrwlfb___t)(void *context);
typedef char *(*rscpHook_rstr_setlocale_t)(int category, const char *locale);
// The default never returns, because it aborts the process.
typedef void (*rscpHook_kuv_dext_t)(int kind, const char *msg_area, int msg_no, int a, int b,
                                    const char *param1, int param1_len, const char *param2,
                                    int param2_len);
// Returns the value text of a profile parameter, or null when the name is unknown.
typedef const char *(*rscpHook_kuvgparam_t)(const char *name);
typedef int (*rscpHook_kuvgfparam_t)(const char *name, int64_t *v1, int64_t *v2, int64_t *v3,
                                     int64_t *v4, int64_t *v5, char *c1, int64_t *v6, int64_t *v7,
                                     int64_t *v8, int64_t *v9, char *c2, int64_t *v10);
// Fills four characters and returns a status. The defaults return 128.
typedef int (*rscpHook_GetUserCodePage_t)(char *cp4);
typedef int (*rscpHook_GetUserUsingLang_t)(char *lang1);
// Shape of the cache mutex and write permission hooks: 0 on success, and any other value is a
// failure result to pass on.
typedef int (*rscpHook_Semaphore_t)(int location, int flag);
// Writes description lines through linefn when it is non-null, and reports through not_threaded
// whether the thread library is inactive.
typedef int (*rscpHook_DescrSemaphore_t)(const char *caller, int location, rscpLineFn_t linefn,
                                         void *ctx, int detail, int *not_threaded);
// On success *block holds the storage, and kind receives a text naming how it was obtained. The
// default clears every output before trying.
typedef int (*rscpHook_AllocateCCCC_t)(void **block, unsigned char *spare,
                                       unsigned char *attached, const char **kind, size_t size,
                                       int location, int a, int b);
// destroyed tells the caller whether the block is gone. The default always sets it.
typedef int (*rscpHook_ReleaseCCCC_t)(void *block, int location, unsigned char *destroyed);
// The default logs a stamped line, waits seconds through the sleep hook, then logs again.
typedef int (*rscpHook_WaitBefClearCCCC_t)(int seconds);
typedef void (*rscpHook_activateNormalization_t)(int on);

// Gives the table, defaults, setters and getters C linkage, so C and C++ callers share one set of
// hook variables.
KUV_BEGIN_C

extern rscpHook_rstg_get_t rscpHook_rstg_get;
extern rscpHook_rstg_free_t rscpHook_rstg_free;
extern rscpHook_rslgwri2_t rscpHook_rslgwri2;
extern rscpHook_rslgw1param_t rscpHook_rslgw1param;
extern rscpHook_rslgwparams_t rscpHook_rslgwparams;
extern rscpHook_rslgtstamp_t rscpHook_rslgtstamp;
extern unsigned char *rscpHook_rstrswbptr;  // byte 1: runtime trace of the layer's calls
extern rscpHook_rstr_sleep_t rscpHook_rstr_sleep;
extern rscpHook_rstrcusr_t rscpHook_rstrcusr;
extern rscpHook_rstrfn_flush_next_t rscpHook_rstrfn_flush_next;
extern rscpHook_rstrw2usrU_t rscpHook_rstrw2usrU;
extern rscpHook_rstrwcf___t rscpHook_rstrwcf__;
extern rscpHook_rstrwrf___t rscpHook_rstrwrf__;
extern rscpHook_rstrwefb___t rscpHook_rstrwefb__;
extern rscpHook_rstrwlfb___t rscpHook_rstrwlfb__;
extern rscpHook_rstr_setlocale_t rscpHook_rstr_setlocale;
extern rscpHook_kuv_dext_t rscpHook_kuv_dext;
extern rscpHook_kuvgparam_t rscpHook_kuvgparam;
extern rscpHook_kuvgfparam_t rscpHook_kuvgfparam;
extern rscpHook_GetUserCodePage_t rscpHook_GetUserUsingCodePage;
extern rscpHook_GetUserUsingLang_t rscpHook_GetUserUsingLang;
extern rscpHook_GetUserCodePage_t rscpHook_GetUserFrontCodePage;
extern rscpHook_Semaphore_t rscpHook_Init1Semaphore;
extern rscpHook_Semaphore_t rscpHook_Init2Semaphore;
extern rscpHook_Semaphore_t rscpHook_GetSemaphore;
extern rscpHook_Semaphore_t rscpHook_RelSemaphore;
extern rscpHook_DescrSemaphore_t rscpHook_DescrSemaphore;
// By default the write permission hooks succeed without locking anything.
extern rscpHook_Semaphore_t rscpHook_GetWritePermission;
extern rscpHook_Semaphore_t rscpHook_RelWritePermission;
extern rscpHook_AllocateCCCC_t rscpHook_AllocateCCCC;
extern rscpHook_ReleaseCCCC_t rscpHook_ReleaseCCCC;
extern rscpHook_WaitBefClearCCCC_t rscpHook_WaitBefClearCCCC;
extern rscpHook_activateNormalization_t rscpHook_activateNormalization;

// 1 when the runtime trace switch (byte 1 of rstrswbptr) is on.
int rscph__rstr_on(void);

// Built-in defaults.
void *rscph_rstg_get(int kind, int flags, const char *eyecatcher, size_t size, int fill,
                     int location);
int rscph_rstg_free(int kind, void *addr, int mark, int location);
void dummy_rslgwri2(char kind, const char *key, const char *params64);
void dummy_rslgw1param(const char *text, int len, const char *text2);
void dummy_rslgwparams(int count, const rscpSyslogParam_t *params);
char *rscph_rslgtstamp(char *field16);
// The 16-digit stamp of a broken-down time: YYYYMMDDhhmmss00.
void rscph__format_tstamp(char *field16, const struct tm *t);
int default_rstr_sleep(int seconds);
int dummy_rstrcusr(void);
void dummy_rstrfn_flush_next(void);
void dummy_rstrw2usru(int level, const char *what, int line, const char *text, int len);
void dummy_rstrwcf__called_c_func(const char *func, int len, const void *args, int nargs,
                                  void *context);
void dummy_rstrwrf__return_from_c(int rc, const void *out, int nout, void *context);
void dummy_rstrwefb__enter_function_block(const char *block, void *context);
void dummy_rstrwlfb__leave_function_block(void *context);
char *dummy_rstr_setlocale(int category, const char *locale);
void dummy_kuv_dext(int kind, const char *msg_area, int msg_no, int a, int b, const char *param1,
                    int param1_len, const char *param2, int param2_len);
const char *dummy_kuvgparam(const char *name);
int dummy_kuvgfparam(const char *name, int64_t *v1, int64_t *v2, int64_t *v3, int64_t *v4,
                     int64_t *v5, char *c1, int64_t *v6, int64_t *v7, int64_t *v8, int64_t *v9,
                     char *c2, int64_t *v10);
int dummy_GetUserUsingCodePage(char *cp4);
int dummy_GetUserUsingLang(char *lang1);
int dummy_GetUserFrontCodePage(char *cp4);
// Init1Semaphore does nothing by default. Init2Semaphore sets up the cache mutex once per process
// and returns that first result on every call.
int rscph_Init1Semaphore(int location, int flag);
int rscph_Init2Semaphore(int location, int flag);
int rscph_GetSemaphore(int location, int flag);
int rscph_RelSemaphore(int location, int flag);
int rscph_DescrSemaphore(const char *caller, int location, rscpLineFn_t linefn, void *ctx,
                         int detail, int *not_threaded);
int dummy_GetWritePermission(int location, int flag);
int dummy_RelWritePermission(int location, int flag);
int rscph_AllocateCCCC(void **block, unsigned char *spare, unsigned char *attached,
                       const char **kind, size_t size, int location, int a, int b);
int rscph_ReleaseCCCC(void *block, int location, unsigned char *destroyed);
int default_WaitBefClearCCCC(int seconds);
void rscph_activateNormalization(int on);

// Setters.
rscpHook_rstg_get_t rscpSetHook_rstg_get(rscpHook_rstg_get_t fn);
rscpHook_rstg_free_t rscpSetHook_rstg_free(rscpHook_rstg_free_t fn);
rscpHook_rslgwri2_t rscpSetHook_rslgwri2(rscpHook_rslgwri2_t fn);
rscpHook_rslgw1param_t rscpSetHook_rslgw1param(rscpHook_rslgw1param_t fn);
rscpHook_rslgwparams_t rscpSetHook_rslgwparams(rscpHook_rslgwparams_t fn);
rscpHook_rslgtstamp_t rscpSetHook_rslgtstamp(rscpHook_rslgtstamp_t fn);
// Given null, restores the zeroed default buffer, which turns tracing off again.
unsigned char *rscpSetHook_rstrswbptr(unsigned char *switches);
rscpHook_rstr_sleep_t rscpSetHook_rstr_sleep(rscpHook_rstr_sleep_t fn);
rscpHook_rstrcusr_t rscpSetHook_rstrcusr(rscpHook_rstrcusr_t fn);
rscpHook_rstrfn_flush_next_t rscpSetHook_rstrfn_flush_next(rscpHook_rstrfn_flush_next_t fn);
rscpHook_rstrw2usrU_t rscpSetHook_rstrw2usrU(rscpHook_rstrw2usrU_t fn);
rscpHook_rstrwcf___t rscpSetHook_rstrwcf__(rscpHook_rstrwcf___t fn);
rscpHook_rstrwrf___t rscpSetHook_rstrwrf__(rscpHook_rstrwrf___t fn);
rscpHook_rstrwefb___t rscpSetHook_rstrwefb__(rscpHook_rstrwefb___t fn);
rscpHook_rstrwlfb___t rscpSetHook_rstrwlfb__(rscpHook_rstrwlfb___t fn);
rscpHook_rstr_setlocale_t rscpSetHook_rstr_setlocale(rscpHook_rstr_setlocale_t fn);
rscpHook_kuv_dext_t rscpSetHook_kuv_dext(rscpHook_kuv_dext_t fn);
KUV_API rscpHook_kuvgparam_t rscpSetHook_kuvgparam(rscpHook_kuvgparam_t fn);
KUV_API rscpHook_kuvgfparam_t rscpSetHook_kuvgfparam(rscpHook_kuvgfparam_t fn);
KUV_API rscpHook_GetUserCodePage_t rscpSetHook_GetUserUsingCodePage(rscpHook_GetUserCodePage_t fn);
KUV_API rscpHook_GetUserUsingLang_t rscpSetHook_GetUserUsingLang(rscpHook_GetUserUsingLang_t fn);
KUV_API rscpHook_GetUserCodePage_t rscpSetHook_GetUserFrontCodePage(rscpHook_GetUserCodePage_t fn);
rscpHook_Semaphore_t rscpSetHook_Init1Semaphore(rscpHook_Semaphore_t fn);
rscpHook_Semaphore_t rscpSetHook_Init2Semaphore(rscpHook_Semaphore_t fn);
rscpHook_Semaphore_t rscpSetHook_GetSemaphore(rscpHook_Semaphore_t fn);
rscpHook_Semaphore_t rscpSetHook_RelSemaphore(rscpHook_Semaphore_t fn);
rscpHook_DescrSemaphore_t rscpSetHook_DescrSemaphore(rscpHook_DescrSemaphore_t fn);
rscpHook_Semaphore_t rscpSetHook_GetWritePermission(rscpHook_Semaphore_t fn);
rscpHook_Semaphore_t rscpSetHook_RelWritePermission(rscpHook_Semaphore_t fn);
rscpHook_AllocateCCCC_t rscpSetHook_AllocateCCCC(rscpHook_AllocateCCCC_t fn);
rscpHook_ReleaseCCCC_t rscpSetHook_ReleaseCCCC(rscpHook_ReleaseCCCC_t fn);
rscpHook_WaitBefClearCCCC_t rscpSetHook_WaitBefClearCCCC(rscpHook_WaitBefClearCCCC_t fn);
rscpHook_activateNormalization_t rscpSetHook_activateNormalization(
    rscpHook_activateNormalization_t fn);

// Getters.
KUV_API rscpHook_rslgwri2_t rscpGetHook_rslgwri2(void);
// Each getter returns the installed function. A setter given null has replaced it with the
// default.
KUV_API rscpHook_rslgw1param_t rscpGetHook_rslgw1param(void);
KUV_API rscpHook_rslgtstamp_t rscpGetHook_rslgtstamp(void);
KUV_API rscpHook_rstrw2usrU_t rscpGetHook_rstrw2usrU(void);
KUV_API rscpHook_rstrwcf___t rscpGetHook_rstrwcf__(void);
KUV_API rscpHook_rstrwrf___t rscpGetHook_rstrwrf__(void);
KUV_API rscpHook_rstr_setlocale_t rscpGetHook_rstr_setlocale(void);

KUV_END_C

#ifdef __cplusplus
// Reports a public call's entry and its result to the call-trace hooks while
// the runtime trace switch is on.
class RscpCallTrace {
 public:
  // The switch is sampled once, and the entry is traced only if it is on at construction.
  explicit RscpCallTrace(const char *name) : on_(rscph__rstr_on() != 0) {
    if (on_) rscpHook_rstrwcf__(name, -1, nullptr, 0, context_);
  }
  // Reports only if the switch was on at entry and still is, so no return record appears without
  // its entry. rc passes through unchanged, so the call can be the operand of the caller's return.
  int Return(int rc) {
    if (on_ && rscph__rstr_on()) rscpHook_rstrwrf__(rc, nullptr, 0, context_);
    return rc;
  }

 private:
  // Switch state at construction, and the first of the two conditions Return checks.
  bool on_;
  // Filled by the entry hook and read by the return hook. It lives as long as the object, so the
  // object must outlive the traced call.
  char context_[64];
};
#endif
