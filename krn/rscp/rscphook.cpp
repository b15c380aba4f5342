// Hook table of the code page layer and its built-in defaults.
#include "krn/rscp/rscphook.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "base/thr/thr.h"
#include "krn/rscp/rscperr.h"
#include "krn/uxport/contloct.h"

// Identification text passed as the source argument of every error this file reports through
// rscpe__error.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscphook.cpp#1 $ , withTHREAD_SAFE";

// The default switch buffer. Static storage starts zeroed, so byte 1 is 0 and the runtime trace
// stays off until a host installs a buffer of its own.
static unsigned char dummy_rstrswb[19];
// The cache's mutex; usable even when Init2Semaphore never ran.
static THR_MTX h_rscpmc_mutex = PTHREAD_MUTEX_INITIALIZER;

// Every hook starts at its built-in default, so the layer can run before any setter is called, or
// without one. The setters below restore these same defaults when given null.
rscpHook_rstg_get_t rscpHook_rstg_get = rscph_rstg_get;
rscpHook_rstg_free_t rscpHook_rstg_free = rscph_rstg_free;
rscpHook_rslgwri2_t rscpHook_rslgwri2 = dummy_rslgwri2;
rscpHook_rslgw1param_t rscpHook_rslgw1param = dummy_rslgw1param;
rscpHook_rslgwparams_t rscpHook_rslgwparams = dummy_rslgwparams;
rscpHook_rslgtstamp_t rscpHook_rslgtstamp = rscph_rslgtstamp;
unsigned char *rscpHook_rstrswbptr = dummy_rstrswb;
rscpHook_rstr_sleep_t rscpHook_rstr_sleep = default_rstr_sleep;
rscpHook_rstrcusr_t rscpHook_rstrcusr = dummy_rstrcusr;
rscpHook_rstrfn_flush_next_t rscpHook_rstrfn_flush_next = dummy_rstrfn_flush_next;
rscpHook_rstrw2usrU_t rscpHook_rstrw2usrU = dummy_rstrw2usru;
rscpHook_rstrwcf___t rscpHook_rstrwcf__ = dummy_rstrwcf__called_c_func;
rscpHook_rstrwrf___t rscpHook_rstrwrf__ = dummy_rstrwrf__return_from_c;
rscpHook_rstrwefb___t rscpHook_rstrwefb__ = dummy_rstrwefb__enter_function_block;
rscpHook_rstrwlfb___t rscpHook_rstrwlfb__ = dummy_rstrwlfb__leave_function_block;
rscpHook_rstr_setlocale_t rscpHook_rstr_setlocale = dummy_rstr_setlocale;
rscpHook_kuv_dext_t rscpHook_kuv_dext = dummy_kuv_dext;
rscpHook_kuvgparam_t rscpHook_kuvgparam = dummy_kuvgparam;
rscpHook_kuvgfparam_t rscpHook_kuvgfparam = dummy_kuvgfparam;
rscpHook_GetUserCodePage_t rscpHook_GetUserUsingCodePage = dummy_GetUserUsingCodePage;
rscpHook_GetUserUsingLang_t rscpHook_GetUserUsingLang = dummy_GetUserUsingLang;
rscpHook_GetUserCodePage_t rscpHook_GetUserFrontCodePage = dummy_GetUserFrontCodePage;
rscpHook_Semaphore_t rscpHook_Init1Semaphore = rscph_Init1Semaphore;
rscpHook_Semaphore_t rscpHook_Init2Semaphore = rscph_Init2Semaphore;
rscpHook_Semaphore_t rscpHook_GetSemaphore = rscph_GetSemaphore;
rscpHook_Semaphore_t rscpHook_RelSemaphore = rscph_RelSemaphore;
rscpHook_DescrSemaphore_t rscpHook_DescrSemaphore = rscph_DescrSemaphore;
rscpHook_Semaphore_t rscpHook_GetWritePermission = dummy_GetWritePermission;
rscpHook_Semaphore_t rscpHook_RelWritePermission = dummy_RelWritePermission;
rscpHook_AllocateCCCC_t rscpHook_AllocateCCCC = rscph_AllocateCCCC;
rscpHook_ReleaseCCCC_t rscpHook_ReleaseCCCC = rscph_ReleaseCCCC;
rscpHook_WaitBefClearCCCC_t rscpHook_WaitBefClearCCCC = default_WaitBefClearCCCC;
rscpHook_activateNormalization_t rscpHook_activateNormalization = rscph_activateNormalization;

// Reads the byte through whichever buffer is installed now, so a host can turn tracing on or off
// by writing into its own buffer without calling a setter again.
int rscph__rstr_on(void) { return rscpHook_rstrswbptr[1] != 0; }

// Storage comes from malloc, and kind, flags, eyecatcher and location are ignored. Any fill other
// than RSCPH_NO_FILL is written to every byte, so fill 0 gives zeroed storage. A failed malloc
// returns null and fills nothing.
void *rscph_rstg_get(int, int, const char *, size_t size, int fill, int) {
  void *p = malloc(size);
  if (p != nullptr && fill != RSCPH_NO_FILL) memset(p, fill, size);
  return p;
}

// Storage is freed only under RSCPH_FREE_MARK. Any other mark returns -1 and leaves the storage
// allocated.
int rscph_rstg_free(int, void *addr, int mark, int) {
  if (mark != RSCPH_FREE_MARK) return -1;
  free(addr);
  return 0;
}

// Keys of operational messages go to the warning trace, the rest to the error trace.
void dummy_rslgwri2(char kind, const char *key, const char *params64) {
  // The 80 characters are laid out as "Syslog: " (8), the kind, a blank, the key padded to 3, " :
  // ", then 64 parameter characters. No terminator is written, because the buffer's size goes to
  // the trace along with it.
  char line[80];
  memcpy(line, "Syslog: ", 8);
  line[8] = kind;
  line[9] = ' ';
  memset(line + 10, ' ', 3);
  // A key shorter than 3 keeps the blank padding from the memset. A longer key is cut to its first
  // 3 characters.
  if (key != nullptr) memcpy(line + 10, key, strnlen(key, 3));
  memcpy(line + 13, " : ", 3);
  memset(line + 16, ' ', 64);
  // Exactly 64 bytes are copied, so a non-null params64 must hold at least 64 bytes. A null
  // params64 leaves the field blank.
  if (params64 != nullptr) memcpy(line + 16, params64, 64);
  bool info = false;
  // The comparison uses the padded key field, so the key "CP" (padded to "CP ") matches none of
  // the four and goes to the error trace.
  for (const char *k : {"CPS", "CPT", "E10", "E12"}) info = info || memcmp(line + 10, k, 3) == 0;
  (info ? rscptf2__trace_function : rscptf1__trace_function)(line, sizeof line);
}

// "Syslog: " + prefix + text of at most `cut` characters, to the error trace.
static void syslog_line(const char *prefix, const char *text, int len, int cut) {
  // 200 bytes hold the 12-character parameter prefix plus a cut of 188, and the 8-character prefix
  // plus a cut of 192.
  char line[200];
  size_t pre = strlen(prefix);
  memcpy(line, prefix, pre);
  // A negative len means the text is measured, scanning at most cut characters: len -1 with text
  // "abc" gives 3. A null text always gives length 0.
  if (text == nullptr || len < 0) len = text == nullptr ? 0 : static_cast<int>(strnlen(text, cut));
  // An explicit len above cut is shortened, so the copy never passes the room the caller's cut
  // reserves.
  if (len > cut) len = cut;
  if (len > 0) memcpy(line + pre, text, len);  // a null text gives the prefix alone
  rscptf1__trace_function(line, static_cast<int>(pre) + len);
}

// The second text is ignored. Only the first goes out, up to 192 characters.
void dummy_rslgw1param(const char *text, int len, const char *) {
  syslog_line("Syslog: ", text, len, 192);
}

void dummy_rslgwparams(int count, const rscpSyslogParam_t *params) {
  for (int i = 0; params != nullptr && i < count; ++i) {
    // The prefix is rebuilt on each pass because index 9 (the '1' of "p1") is overwritten with the
    // parameter's ordinal: i = 2 gives "Syslog: p3: ".
    char prefix[] = "Syslog: p1: ";
    prefix[9] = static_cast<char>('1' + i);
    syslog_line(prefix, params[i].text, params[i].length, 188);
  }
}

// Two digits of v (taken modulo 100).
static void two_digits(char *p, int v) {
  // C's % keeps the sign of v, so a negative result is folded to its magnitude afterwards: -7
  // gives "07".
  v %= 100;
  if (v < 0) v = -v;
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The first digit is fixed at '2', the second is the century within the millennium, then come the
// last two digits of the year. For 2024 this gives '2', '0' + 24/100 = '0', then "24". The last
// two characters are always "00", and no terminator is written.
void rscph__format_tstamp(char *field16, const struct tm *t) {
  int year = t->tm_year + 1900;
  field16[0] = '2';
  field16[1] = static_cast<char>('0' + (year - 2000) / 100);
  two_digits(field16 + 2, year);
  two_digits(field16 + 4, t->tm_mon + 1);
  two_digits(field16 + 6, t->tm_mday);
  two_digits(field16 + 8, t->tm_hour);
  two_digits(field16 + 10, t->tm_min);
  two_digits(field16 + 12, t->tm_sec);
  field16[14] = '0';
  field16[15] = '0';
}

char *rscph_rslgtstamp(char *field16) {
  time_t now = time(nullptr);
  struct tm t;
  // If local time cannot be broken down, a zeroed struct is formatted instead of uninitialised
  // fields.
  if (localtime_cont_r(&now, &t) == nullptr) memset(&t, 0, sizeof t);
  rscph__format_tstamp(field16, &t);
  return field16;
}

// sleep returns the seconds left when it is interrupted, so a nonzero result means the wait was
// cut short. Zero or negative requests return 0 without waiting.
int default_rstr_sleep(int seconds) { return seconds > 0 ? static_cast<int>(sleep(seconds)) : 0; }
// The default user query returns 0. The trace defaults that follow do nothing, so a call through
// them costs only the call itself.
int dummy_rstrcusr(void) { return 0; }
void dummy_rstrfn_flush_next(void) {}
void dummy_rstrw2usru(int, const char *, int, const char *, int) {}
void dummy_rstrwcf__called_c_func(const char *, int, const void *, int, void *) {}
void dummy_rstrwrf__return_from_c(int, const void *, int, void *) {}
void dummy_rstrwefb__enter_function_block(const char *, void *) {}
void dummy_rstrwlfb__leave_function_block(void *) {}
// Passes straight to the C library's setlocale, which changes the process-wide locale and returns
// its name or null.
char *dummy_rstr_setlocale(int category, const char *locale) { return setlocale(category, locale); }

// This default ends the process at once through abort. A host that needs any other outcome must
// install its own hook.
void dummy_kuv_dext(int, const char *, int, int, int, const char *, int, const char *, int) {
  abort();
}

// By default no profile parameter is known, and every name yields null.
const char *dummy_kuvgparam(const char *) { return nullptr; }

int dummy_kuvgfparam(const char *, int64_t *v1, int64_t *v2, int64_t *v3, int64_t *v4,
                     int64_t *v5, char *c1, int64_t *v6, int64_t *v7, int64_t *v8, int64_t *v9,
                     char *c2, int64_t *v10) {
  // Each numeric output that was passed is cleared and each character output is set to '0'. Null
  // pointers are skipped, so callers may ask for only some values. The result is always 0.
  for (int64_t *v : {v1, v2, v3, v4, v5, v6, v7, v8, v9, v10})
    if (v != nullptr) *v = 0;
  for (char *c : {c1, c2})
    if (c != nullptr) *c = '0';
  return 0;
}

int dummy_GetUserUsingCodePage(char *cp4) {
  // Writes four characters with no terminator, so the buffer needs at least four bytes. 128 is
  // returned whether or not cp4 was null.
  if (cp4 != nullptr) memcpy(cp4, "1100", 4);
  return 128;
}

int dummy_GetUserUsingLang(char *lang1) {
  // The default language is the single letter 'E'. The result is 128, as in the code page
  // defaults.
  if (lang1 != nullptr) *lang1 = 'E';
  return 128;
}

int dummy_GetUserFrontCodePage(char *cp4) {
  // Same shape as the default for the using code page: four characters, no terminator, result 128.
  if (cp4 != nullptr) memcpy(cp4, "0000", 4);
  return 128;
}

// Nothing needs preparing at this stage. The cache mutex is statically initialised and is set up
// in Init2Semaphore.
int rscph_Init1Semaphore(int, int) { return 0; }

// A failed thread-library call on the cache mutex, recorded with its text.
static int mutex_failure(int thr_rc, int location, const char *text, const char *key) {
  // The thread library's text for thr_rc goes into the report. The hook returns whatever
  // rscpe__error returns.
  return rscpe__error(RSCPEINTERN, 'C', -1, kWhat, location, __LINE__, text, key,
                      ThrErrToStr(thr_rc), -1, nullptr, 0);
}

int rscph_Init2Semaphore(int location, int) {
  // Once per process: initialising again would reset a mutex another thread
  // may hold after the cache was released and set up anew.
  static THR_RC rc = ThrMtxInit(&h_rscpmc_mutex, "rscpmc");
  // The stored rc is returned on every call. After a failure, each later call reports the same
  // failure again without retrying.
  if (rc == THR_RC_OK) return 0;
  return mutex_failure(rc, location, "char code converter cannot init mutex (ThrMtxInit)", "F5I");
}

int rscph_GetSemaphore(int location, int) {
  // Blocks until the cache mutex is free and pairs with RelSemaphore. The location only reaches
  // the error report.
  THR_RC rc = ThrMtxLock(&h_rscpmc_mutex);
  if (rc == THR_RC_OK) return 0;
  return mutex_failure(rc, location, "char code converter cannot get mutex (ThrMtxLock)", "F28");
}

int rscph_RelSemaphore(int location, int) {
  THR_RC rc = ThrMtxUnlock(&h_rscpmc_mutex);
  if (rc == THR_RC_OK) return 0;
  return mutex_failure(rc, location, "char code converter cannot release mutex (ThrMtxUnlock)",
                       "F29");
}

int rscph_DescrSemaphore(const char *caller, int location, rscpLineFn_t linefn, void *ctx,
                         int detail, int *not_threaded) {
  // Threading is queried first so that not_threaded is filled even when no line function is given.
  bool threaded = ThrIsThreaded() != 0;
  if (not_threaded != nullptr) *not_threaded = threaded ? 0 : 1;
  // Without a line function there is nothing to describe, but the threading answer above is still
  // delivered.
  if (linefn == nullptr) return 0;
  // The caller's name is cut to 40 characters when a location follows and to 56 when it stands
  // alone.
  if (caller != nullptr && location != 0)
    rscpep__line(linefn, ctx, "ThrMtx'CCC' by %.40s at %d", caller, location);
  else if (location != 0)
    rscpep__line(linefn, ctx, "ThrMtx'CCC' caller at %d", location);
  else if (caller != nullptr)
    rscpep__line(linefn, ctx, "ThrMtx'CCC' by %.56s", caller);
  else
    rscpep__line(linefn, ctx, "ThrMtx'CCC': rscph_DescrSemaphore was called");
  if (!threaded) rscpep__line(linefn, ctx, "Thread library is *not* initialized.");
  // Only a detail level above 2 adds the current thread's identity.
  if (detail > 2) {
    char id[THR_ID_STR_LEN];
    rscpep__line(linefn, ctx, "This is thread '%s'", ThrId2Str(id, ThrGetCurrentId()));
  }
  return 0;
}

int dummy_GetWritePermission(int, int) { return 0; }
int dummy_RelWritePermission(int, int) { return 0; }

int rscph_AllocateCCCC(void **block, unsigned char *spare, unsigned char *attached,
                       const char **kind, size_t size, int location, int, int) {
  char context[64];
  // The switch is sampled once, so the return trace pairs with the entry trace even if the switch
  // changes mid-call. context carries state from the entry hook to the return hook.
  bool traced = rscph__rstr_on();
  if (traced) rscpHook_rstrwcf__("rscph_AllocateCCCC", -1, nullptr, 0, context);
  // Outputs are cleared first. On failure the caller therefore sees a null block, zero spare and
  // attached flags, and kind "malloc".
  if (block != nullptr) *block = nullptr;
  if (spare != nullptr) *spare = 0;
  if (attached != nullptr) *attached = 0;
  if (kind != nullptr) *kind = "malloc";
  void *p = malloc(size);
  int rc = 0;
  // With no place to store the block, the fresh storage is freed at once and the call fails as if
  // out of memory. free(nullptr) does nothing when malloc itself failed.
  if (p == nullptr || block == nullptr) {
    free(p);
    rc = rscpe__error(RSCPEINTERN, 'C', -1, kWhat, location, __LINE__,
                      "cannot malloc for char code convert cache", "F33", nullptr, 0, nullptr, 0);
  } else {
    *block = p;
  }
  if (traced) rscpHook_rstrwrf__(rc, nullptr, 0, context);
  return rc;
}

// free ignores null, so releasing an absent block still succeeds. destroyed is always set to 1 and
// the result is always 0.
int rscph_ReleaseCCCC(void *block, int, unsigned char *destroyed) {
  char context[64];
  bool traced = rscph__rstr_on();
  if (traced) rscpHook_rstrwcf__("rscph_ReleaseCCCC", -1, nullptr, 0, context);
  free(block);
  if (destroyed != nullptr) *destroyed = 1;
  if (traced) rscpHook_rstrwrf__(0, nullptr, 0, context);
  return 0;
}

// The stamp and a 22-character note as one 38-character line of the error trace.
static void stamped_line(const char *note) {
  // The line is exactly 16 stamp characters plus 22 note characters. No terminator is needed,
  // because the length travels with it.
  char line[38];
  // The stamp comes through the hook, so a host's timestamp function also marks these lines.
  rscpHook_rslgtstamp(line);
  memcpy(line + 16, note, 22);
  rscptf1__trace_function(line, sizeof line);
}

int default_WaitBefClearCCCC(int seconds) {
  // Both notes are exactly 22 characters, matching stamped_line's fixed copy.
  stamped_line(" WaitBeforeClearing...");
  // The wait goes through the sleep hook, so a host's waiting replaces the default here too. Its
  // result is returned unchanged.
  int rc = rscpHook_rstr_sleep(seconds);
  stamped_line(" ...Clearing CCCC now.");
  return rc;
}

// By default normalization cannot be switched, and the request is ignored.
void rscph_activateNormalization(int) {}

// Setters: null installs the default; every one returns what is installed now.
#define RSCPH_SETTER(name, type, deflt)            \
  type rscpSetHook_##name(type fn) {               \
    rscpHook_##name = fn != nullptr ? fn : deflt; \
    return rscpHook_##name;                        \
  }

// Each expansion defines rscpSetHook_<name>. The third argument must be the same default as in the
// table above, so that null restores the starting state. For rstrswbptr, null brings back the
// zeroed buffer and so turns tracing off.
RSCPH_SETTER(rstg_get, rscpHook_rstg_get_t, rscph_rstg_get)
RSCPH_SETTER(rstg_free, rscpHook_rstg_free_t, rscph_rstg_free)
RSCPH_SETTER(rslgwri2, rscpHook_rslgwri2_t, dummy_rslgwri2)
RSCPH_SETTER(rslgw1param, rscpHook_rslgw1param_t, dummy_rslgw1param)
RSCPH_SETTER(rslgwparams, rscpHook_rslgwparams_t, dummy_rslgwparams)
RSCPH_SETTER(rslgtstamp, rscpHook_rslgtstamp_t, rscph_rslgtstamp)
RSCPH_SETTER(rstrswbptr, unsigned char *, dummy_rstrswb)
RSCPH_SETTER(rstr_sleep, rscpHook_rstr_sleep_t, default_rstr_sleep)
RSCPH_SETTER(rstrcusr, rscpHook_rstrcusr_t, dummy_rstrcusr)
RSCPH_SETTER(rstrfn_flush_next, rscpHook_rstrfn_flush_next_t, dummy_rstrfn_flush_next)
RSCPH_SETTER(rstrw2usrU, rscpHook_rstrw2usrU_t, dummy_rstrw2usru)
RSCPH_SETTER(rstrwcf__, rscpHook_rstrwcf___t, dummy_rstrwcf__called_c_func)
RSCPH_SETTER(rstrwrf__, rscpHook_rstrwrf___t, dummy_rstrwrf__return_from_c)
RSCPH_SETTER(rstrwefb__, rscpHook_rstrwefb___t, dummy_rstrwefb__enter_function_block)
RSCPH_SETTER(rstrwlfb__, rscpHook_rstrwlfb___t, dummy_rstrwlfb__leave_function_block)
RSCPH_SETTER(rstr_setlocale, rscpHook_rstr_setlocale_t, dummy_rstr_setlocale)
RSCPH_SETTER(kuv_dext, rscpHook_kuv_dext_t, dummy_kuv_dext)
RSCPH_SETTER(kuvgparam, rscpHook_kuvgparam_t, dummy_kuvgparam)
RSCPH_SETTER(kuvgfparam, rscpHook_kuvgfparam_t, dummy_kuvgfparam)
RSCPH_SETTER(GetUserUsingCodePage, rscpHook_GetUserCodePage_t, dummy_GetUserUsingCodePage)
RSCPH_SETTER(GetUserUsingLang, rscpHook_GetUserUsingLang_t, dummy_GetUserUsingLang)
RSCPH_SETTER(GetUserFrontCodePage, rscpHook_GetUserCodePage_t, dummy_GetUserFrontCodePage)
RSCPH_SETTER(Init1Semaphore, rscpHook_Semaphore_t, rscph_Init1Semaphore)
RSCPH_SETTER(Init2Semaphore, rscpHook_Semaphore_t, rscph_Init2Semaphore)
RSCPH_SETTER(GetSemaphore, rscpHook_Semaphore_t, rscph_GetSemaphore)
RSCPH_SETTER(RelSemaphore, rscpHook_Semaphore_t, rscph_RelSemaphore)
RSCPH_SETTER(DescrSemaphore, rscpHook_DescrSemaphore_t, rscph_DescrSemaphore)
RSCPH_SETTER(GetWritePermission, rscpHook_Semaphore_t, dummy_GetWritePermission)
RSCPH_SETTER(RelWritePermission, rscpHook_Semaphore_t, dummy_RelWritePermission)
RSCPH_SETTER(AllocateCCCC, rscpHook_AllocateCCCC_t, rscph_AllocateCCCC)
RSCPH_SETTER(ReleaseCCCC, rscpHook_ReleaseCCCC_t, rscph_ReleaseCCCC)
RSCPH_SETTER(WaitBefClearCCCC, rscpHook_WaitBefClearCCCC_t, default_WaitBefClearCCCC)
RSCPH_SETTER(activateNormalization, rscpHook_activateNormalization_t, rscph_activateNormalization)

rscpHook_rslgwri2_t rscpGetHook_rslgwri2(void) { return rscpHook_rslgwri2; }
// Like rscpGetHook_rslgwri2 above, this returns the function installed now, whether that is a
// host's function or the default.
rscpHook_rslgw1param_t rscpGetHook_rslgw1param(void) { return rscpHook_rslgw1param; }
rscpHook_rslgtstamp_t rscpGetHook_rslgtstamp(void) { return rscpHook_rslgtstamp; }
rscpHook_rstrw2usrU_t rscpGetHook_rstrw2usrU(void) { return rscpHook_rstrw2usrU; }
rscpHook_rstrwcf___t rscpGetHook_rstrwcf__(void) { return rscpHook_rstrwcf__; }
rscpHook_rstrwrf___t rscpGetHook_rstrwrf__(void) { return rscpHook_rstrwrf__; }
rscpHook_rstr_setlocale_t rscpGetHook_rstr_setlocale(void) { return rscpHook_rstr_setlocale; }
