// Logon-group layer: attachment to one message server over the message
// server layer's default connection, the layer's parameters, return codes,
// error recording, mutex and the registration of replacement functions
// ("internal mode", when the layer runs inside a message server).
#pragma once

#include "base/thr/thrcsuxi.h"
#include "flat/kuvdefs.h"

#define LG_COMPONENT "LG"
#define LG_VERSION 5

#define LGEINTERN -1
#define LGENOMEM -2
#define LGEINVAL -3
#define LGETIMEOUT -4
#define LGENOZPCACTIVE -5
#define LGEGRPNOTFOUND -6
#define LGESRVNOTFOUND -7
#define LGENOSERVER -8
#define LGENOGROUPS -9
#define LGENOZPCACTIVEG -10
#define LGENOENT -11
#define LGEACCESSDENIED -12
#define LGEINTERN2 -13
#define LGENORFC -14
#define LGEMSLAYER -101
#define LGENILAYER -102

// Parameter ids of LgSetParam / LgGetParam.
#define LG_TIMEOUT 1
#define LG_LB_TIMEOUT 2
#define LG_LB_REQUESTS 3
#define LG_LB_CACHE_TIMEOUT 4

// A registered replacement; the layer only stores it (and its name for
// traces) and switches to internal mode. Its callers cast it to the form
// they call.
typedef void (*LG_REPL_FUNC)(void);

KUV_BEGIN_C

KUV_API int LgInit(int flag);
KUV_API int LgAttach(const char *host, const char *service);
KUV_API int LgIsAttached(const char **host, const char **service);
KUV_API int LgDetach(void);
KUV_API int LgReset(void);
KUV_API int LgSetParam(unsigned char id, int value);
KUV_API int LgGetParam(unsigned char id, int *value);
// buffer: at least 16 bytes.
KUV_API char *LgErrorText(int code, char *buffer);
KUV_API const char *LgTxt(int code);
KUV_API int LgErrSet(int code);
KUV_API int LgGroupErrmsg(char *buffer, int size);
KUV_API void LgGetJ2eeInfo(int flag);
KUV_API int LgSetSSLParam(int ssl, int auth_type, const char *cert_path);
KUV_API int LgReloadCert(void);

KUV_API void LgMsGetList(LG_REPL_FUNC function, const char *name);
KUV_API void LgMsSetMsChkVhost(LG_REPL_FUNC function, const char *name);
KUV_API void LgMsSetMsChkVhost2(LG_REPL_FUNC function, const char *name);
KUV_API void LgMsGetZpc(LG_REPL_FUNC function, const char *name);
KUV_API void LgMsGetNameByIpadr(LG_REPL_FUNC function, const char *name);

KUV_END_C

// Internal to the layer.
int LgIAttach(const char *host, const char *service);
int LgIDetach(const char *host, int force);
int LgIAllocAdm(const char *host, const char *service);
// 0 or the thread library's code of a failed creation; the mutex is created
// once, however many threads call at the same time.
int LgIInitMtx(void);
// The three steps around a locked call: 0 or -13 recorded with the thread
// library's text.
int LgILock(const char *func);
int LgIUnlock(const char *func);
// Records code in the error information with the code's text filled with
// the detail (texts with "%d" take number), the layer's module and line.
int LgISetErr(int line, int code, const char *func, const char *detail, int number = 0);
// The detail text buffer of the calling thread (256 bytes).
char *LgIErrtxt(void);

// Layer state read by the other modules of the layer.
extern int lg_timeout;
extern int lg_lb_timeout;
extern int lg_lb_requests;
extern int lg_lb_cache_timeout;
extern int last_msrc;
extern int last_nirc;
extern unsigned char lg_getj2ee;
extern unsigned char lg_client_is_msgserver;
extern LG_REPL_FUNC lg_mslist, lg_mschkvhost, lg_mschkvhost2, lg_msgetzpc, lg_msgetname;

// Entries of the message server's typed storage. Every call takes the
// message server's host and service first (null host: the current
// attachment, kept open; a given host: the connection is closed at the end).
#define LG_KEY_LEN 20
#define LG_TEXT_LEN 40

typedef struct LG_INTEGER_ENTRY {
  char key[LG_KEY_LEN];
  int values[10];
} LG_INTEGER_ENTRY;

typedef struct LG_SHORT_TEXT_ENTRY {
  char key[LG_KEY_LEN];
  char text[LG_TEXT_LEN];
} LG_SHORT_TEXT_ENTRY;

KUV_BEGIN_C
KUV_API int LgGetInteger(const char *host, const char *service, const char *key, int values[10]);
KUV_API int LgGetInteger2(const char *host, const char *service, LG_INTEGER_ENTRY *entry);
KUV_API int LgSetInteger(const char *host, const char *service, const char *key, const int values[10]);
KUV_API int LgDelInteger(const char *host, const char *service, const char *key);
// text: a buffer of 40 bytes; a text that leaves no room for its
// terminator gives -3 and an empty text.
KUV_API int LgGetShortText(const char *host, const char *service, const char *key, char *text);
KUV_API int LgGetShortTextSec(const char *host, const char *service, const char *key, char *text, int size);
KUV_API int LgGetShortText2(const char *host, const char *service, LG_SHORT_TEXT_ENTRY *entry);
KUV_API int LgSetShortText(const char *host, const char *service, const char *key, const char *text);
KUV_API int LgDelShortText(const char *host, const char *service, const char *key);
KUV_END_C

int LgIGetInteger(const char *host, const char *service, const char *key, int values[10]);
int LgIGetShortText(const char *host, const char *service, const char *key, char *text, int size);
// buffer: 60 bytes, the key (20) and the value; raw: the value bytes as
// stored, else a text cut at 40 with a NUL after a shorter one;
// value_len: the stored value's length.
int LgIGetSingleTextAdm(const char *key, unsigned char *buffer, int raw, int *value_len);
int LgIDelAdm(const char *key, int type);
