// Zpc adapter: return codes and their texts, the session record, the error
// record behind a failure, the adapter's trace, and the ZPCFRAME frames that
// carry everything a session sends to its peer.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "flat/kuvdefs.h"
#include "krn/zpc/zpcgss.h"

// Return codes.
#define ZPCERR_INIT (-1)
#define ZPCERR_NO_SEC (-2)
#define ZPCERR_NO_RESOURCE (-3)
#define ZPCERR_GSSAPI (-4)
#define ZPCERR_QOP_UNAVAIL (-5)
#define ZPCERR_AUTH_FAILED (-6)
#define ZPCERR_FUNC_ARGS (-7)
#define ZPCERR_NI (-8)
#define ZPCERR_INTERNAL (-9)
#define ZPCERR_DEAD (-11)
#define ZPCERR_INVALID_FRAME (-12)
#define ZPCERR_CONTEXT_EXPIRED (-13)
#define ZPCERR_TRY_LATER (-14)
#define ZPCERR_NOT_AVAIL (-15)
#define ZPCERR_WRONG_FRAME (-16)
#define ZPCERR_NAME_TOO_LONG (-17)
#define ZPCERR_INVALID_NAME (-18)
#define ZPCERR_INVALID_NAMETYPE (-19)
#define ZPCERR_SESSION_ACTIVE (-20)
#define ZPCERR_MISSING_FEATURE (-21)
#define ZPCERR_BUFFER_TOO_SMALL (-22)
#define ZPCERR_INIT_FIRST (-23)
#define ZPCERR_WRONG_TRANSPORT (-24)
#define ZPCERR_BAD_ZPC_HDL (-25)
#define ZPCERR_SHLIBS_UNSUP (-26)
#define ZPCERR_INSECURE (-27)
#define ZPCERR_OVERSECURE (-28)
#define ZPCERR_SHUTDOWN_MSG (-29)
#define ZPCERR_SHUTDOWN (-30)
#define ZPCERR_REFRESH_WRONG_CRED (-31)
#define ZPCERR_UNKNOWN_PARAM (-32)
#define ZPCERR_PARAM_DENIED (-33)
#define ZPCERR_BAD_QOP_VALUE (-34)
#define ZPCERR_BAD_NT_PREFIX (-35)
#define ZPCERR_BAD_MECH_PREFIX (-36)
#define ZPCERR_PLAUSI (-37)
#define ZPCERR_UNKNOWN_MECH (-38)
#define ZPCERR_STRANGE_GSSAPI (-39)
#define ZPCERR_WRONG_TARGET (-40)
#define ZPCERR_AUTH_MISMATCH (-41)
#define ZPCERR_EXPNAME_UNSUPP (-42)
#define ZPCERR_UNICODE_MISSING (-43)
#define ZPCERR_UNICODE_CONVERSION (-44)
#define ZPCERR_THREAD_MALFUNCT (-46)
#define ZPCERR_MUTEX_LOCKED (-47)
#define ZPCERR_MUTEX_ERROR (-48)
#define ZPCERR_INCOMPAT_MECH (-49)

#define ZPC_COMPONENT "ZPC (Ferrowane)"
#define ZPC_COMPONENT_VERSION 6
#define ZPC_EYECATCHER 0x0CAFFEE0u
#define ZPC_IDX_UNDECIDED 0xFFFFu
#define ZPC_MAX_ADAPTERS 4
// Bytes the frame buffer keeps beyond the wrap overhead: room for a header.
#define ZPC_BUFFER_SLACK 56

// Protection levels.
#define ZPC_QOP_NONE 0
#define ZPC_QOP_OPEN 1
#define ZPC_QOP_INTEGRITY 2
#define ZPC_QOP_PRIVACY 3

// Roles and session states.
enum { ZPC_ROLE_NONE = 0, ZPC_ROLE_INITIATE = 1, ZPC_ROLE_ACCEPT = 2, ZPC_ROLE_HIDDEN_INITIATE = 3 };
enum ZPC_STATE_T {
  ZPC_ST_NONE, ZPC_ST_UNDECIDED, ZPC_ST_DO_INITIATE, ZPC_ST_DO_ACCEPT, ZPC_ST_DO_INI_REFR,
  ZPC_ST_DO_ACC_REFR, ZPC_ST_INITIATING, ZPC_ST_ACCEPTING, ZPC_ST_INI_REFR, ZPC_ST_ACC_REFR,
  ZPC_ST_ESTABLISHED, ZPC_ST_SHUTDOWN, ZPC_ST_SHUTDOWN_MSG, ZPC_ST_DEAD, ZPC_ST_ERROR
};

// Frame types.
enum ZPC_FRAME_T {
  ZPC_FR_REVERSE_REQ, ZPC_FR_INIT_REQ, ZPC_FR_INIT, ZPC_FR_INIT_ACK, ZPC_FR_ACCEPT, ZPC_FR_ACCEPT_ACK,
  ZPC_FR_ACCEPT_FAILED, ZPC_FR_DATA_OPEN, ZPC_FR_DATA_MIC, ZPC_FR_DATA_WRAP, ZPC_FR_SHUTDOWN,
  ZPC_FR_SHUTDOWN_MSG, ZPC_FR_REJECTED, ZPC_FR_ERROR, ZPC_FR_COUNT
};

#define ZPC_FRAME_EYE "ZPCFRAME"
#define ZPC_FRAME_HEADER_LEN 24
#define ZPC_FRAME_VERSION 6
#define ZPC_FRAME_EXT_ENTRIES 8
// Frame flags.
#define ZPC_FRF_REFRESH 0x0001
#define ZPC_FRF_QOP_MIN 0x0006
#define ZPC_FRF_QOP_MAX 0x0018
#define ZPC_FRF_QOP_USE 0x0060
#define ZPC_FRF_APP_REFRESH 0x0100
// Extension entries.
#define ZPC_EXT_ACLKEY 0
#define ZPC_EXT_PRINTNAME 2
#define ZPC_EXT_ERRCODE 3
#define ZPC_EXT_ERRTEXT 4
// Longest text of a network string in a frame.
#define ZPC_NET_TEXT_MAX 256

// A buffer for frames.
typedef struct ZPC_BUFFER {
  unsigned char *data;
  uint64_t capacity; // bytes allocated
  uint64_t usable;   // capacity less the wrap overhead and the slack
  uint64_t length;   // bytes filled
} ZPC_BUFFER;

// A name in its two forms: the ACL key (two bytes of mechanism id, then the
// exported name) and the printable form.
#define ZPC_PRINTNAME_MAX 255
typedef struct ZPC_XPNAME {
  unsigned char *aclkey; // allocated, with a terminating zero byte; null when none
  uint32_t aclkey_type;  // 3 when the byte form is set
  uint32_t print_type;   // name type of the printable form, 0 when none
  uint16_t name_offset;
  uint16_t aclkey_len;
  uint16_t text_offset;
  uint16_t idx;
  uint8_t mech_given;
  uint8_t alias_form;
  char print[ZPC_PRINTNAME_MAX];
} ZPC_XPNAME;

typedef struct ZPC_ERR_REC ZPC_ERR_REC;

// The session record; ZPC_HDL is a pointer to it.
typedef struct ZPC_HDL_DESC {
  uint32_t export_size;
  uint32_t export_ctx_len;
  uint32_t eyecatcher;
  uint32_t idx;
  uint32_t transport;
  uint32_t state;
  uint32_t role;
  uint32_t auth_type;
  uint32_t mech_id;
  uint32_t major;
  uint32_t minor;
  uint16_t frame_flags;
  uint8_t privacy_avail;
  uint8_t integrity_avail;
  uint32_t qop_use;
  uint32_t qop_min;
  uint32_t qop_max;
  uint32_t qop_max_avail;
  uint32_t qop_last_recv;
  uint32_t peer_qop_min, peer_qop_max, peer_qop_use;
  uint32_t frames_made, frames_taken;
  ZPC_ERR_REC *err;
  ZPC_BUFFER frame;
  gss_ctx_id_t ctx;
  gss_name_t gss_name;
  gss_cred_id_t cred;
  gss_buffer_desc unwrapped;
  ZPC_XPNAME me;
  ZPC_XPNAME peer;
  // Initiator: the target as the caller gave it; a restart goes there even
  // when the peer named itself otherwise in an error notice.
  ZPC_XPNAME target;
  int64_t refresh_watermark;
  uint16_t peer_mech_id;
  char peer_adapter[160];
  uint8_t peer_version;
  uint8_t err_count;
  uint8_t transferable;
  uint8_t ack_pending;
  uint8_t refresh_requested;
  uint8_t own_name_given;
  uint8_t adapter_settled;
} ZPC_HDL_DESC, *ZPC_HDL;

// The error record: a fixed header whose texts follow it in one allocation.
struct ZPC_ERR_REC {
  const char *caller;
  const char *module;
  const char *gss_func;
  const char *major_text;
  const char *minor_text;
  const char *adapter_ident;
  const char *message;
  const void *param; // text (flag 2) or bytes
  uint32_t param_len;
  uint32_t major;
  uint32_t minor;
  uint32_t line;
  int code;
  uint8_t no_status_text;
  uint8_t param_is_text;
};

// What ZpcErrorInformation hands out: 80 bytes.
typedef struct ZPC_ERROR_INFO {
  const char *name;
  const char *caller;
  const char *module;
  const char *description;
  const char *message;
  const char *gss_func;
  const char *major_text;
  const char *minor_text;
  const char *param;
  uint32_t line;
  int32_t code;
} ZPC_ERROR_INFO;

// A frame taken apart; the pointers point into the input.
typedef struct ZPC_EXT_ENTRY {
  uint16_t length;
  const unsigned char *data;
} ZPC_EXT_ENTRY;

typedef struct ZPC_FRAME {
  uint8_t type;
  uint8_t version;
  uint16_t mech_id;
  uint16_t flags;
  uint16_t header_len;
  uint64_t used; // bytes of the input the frame takes
  uint32_t peer_qop_min, peer_qop_max, peer_qop_use;
  uint32_t ext_flags;
  ZPC_EXT_ENTRY ext[ZPC_FRAME_EXT_ENTRIES];
  uint32_t token_len;
  const unsigned char *token;
  uint32_t data_len;
  const unsigned char *data;
} ZPC_FRAME;

// Flags of ZpcPErrFunc.
#define ZPC_EF_TRACE 1
#define ZPC_EF_TEXT 2
#define ZPC_EF_ERRINFO 8

// Parameter kinds of ZpcPApiTrace: 6 bits per parameter.
#define ZPC_AP_TEXT 0x01
#define ZPC_AP_IN 0x02
#define ZPC_AP_OUT 0x04
#define ZPC_AP_ADDR 0x08
#define ZPC_AP_NUM 0x10
#define ZPC_AP_HIDE 0x20
#define ZPC_AP(n, kind) ((unsigned)(kind) << (6 * (n)))

typedef struct ZPC_ADAPTER ZPC_ADAPTER;

KUV_BEGIN_C

// The adapter's trace stream; standard error while null.
extern FILE *ntf;

// ---- public calls ------------------------------------------------------------

KUV_MACOS_API const char *ZpcErrorName(int code);
KUV_MACOS_API const char *ZpcErrorDescription(int code);
KUV_MACOS_API char *ZpcErrorNameU_r(int code, char *buffer, size_t capacity);
KUV_MACOS_API char *ZpcErrorDescriptionU_r(int code, char *buffer, size_t capacity);
// Names the code in the thread's error information unless it already does.
KUV_MACOS_API int ZpcErrSet(int code);
// The status texts of the session's error record: 0 major, 1 minor.
KUV_MACOS_API int ZpcGetErrorText(ZPC_HDL handle, int number, char *buffer, size_t capacity);
KUV_MACOS_API int ZpcErrorInformation(ZPC_HDL handle, int code, ZPC_ERROR_INFO *record);
KUV_MACOS_API int ZpcDetectFrame(const void *data, size_t length);
// The adapter's trace stream (null: standard error); 0.
KUV_MACOS_API int ZpcSetTraceFile(FILE *stream);

// Sessions. Calls that take a null handle work on the default record of the
// first adapter. Pointers handed out stay valid until the next call on the
// same session.
KUV_MACOS_API int ZpcSessionInit(ZPC_HDL *handle);
KUV_MACOS_API int ZpcSessionDone(ZPC_HDL *handle);
KUV_MACOS_API int ZpcSetMyName(ZPC_HDL handle, const char *name);
KUV_MACOS_API int ZpcSetMyAclKey(ZPC_HDL handle, const unsigned char *aclkey, size_t length);
// Levels 1 to 3; 7 "min default", 8 "default", 9 "max default".
KUV_MACOS_API int ZpcSetQOP(ZPC_HDL handle, unsigned min, unsigned max, unsigned use);
KUV_MACOS_API int ZpcGetQOP(ZPC_HDL handle, unsigned *min, unsigned *max, unsigned *use, unsigned *last);
KUV_MACOS_API int ZpcSessionInitiator(ZPC_HDL handle, int auth_type, size_t size_hint, const char *target);
KUV_MACOS_API int ZpcSessionInitiatorAK(ZPC_HDL handle, int auth_type, size_t size_hint, const unsigned char *aclkey,
                                  size_t length);
KUV_MACOS_API int ZpcSessionAcceptor(ZPC_HDL handle, size_t size_hint);
KUV_MACOS_API int ZpcSessionAcceptFrom(ZPC_HDL handle, size_t size_hint, const char *peer);
KUV_MACOS_API int ZpcSessionAcceptFromAK(ZPC_HDL handle, size_t size_hint, const unsigned char *aclkey, size_t length);
KUV_MACOS_API int ZpcProcessOutput(ZPC_HDL handle, const void *input, size_t length, int *done, const void **frame,
                             size_t *frame_length);
KUV_MACOS_API int ZpcProcessInput(ZPC_HDL handle, const void *input, size_t length, const void **data,
                            size_t *data_length, const void **back, size_t *back_length);
KUV_MACOS_API int ZpcQueryProtection(ZPC_HDL handle, unsigned level);
KUV_MACOS_API int ZpcRefreshContext(ZPC_HDL handle);
KUV_MACOS_API int ZpcQueryFixProcess(ZPC_HDL handle, int *fixed);
KUV_MACOS_API int ZpcGetPeerName(ZPC_HDL handle, const char **name);
KUV_MACOS_API int ZpcGetPeerAclKey(ZPC_HDL handle, const unsigned char **aclkey, size_t *length);
KUV_MACOS_API int ZpcGetMyName(ZPC_HDL handle, const char **name);
KUV_MACOS_API int ZpcGetMyName_r(ZPC_HDL handle, char *buffer, size_t capacity);
KUV_MACOS_API int ZpcGetMyAclKey(ZPC_HDL handle, const unsigned char **aclkey, size_t *length);
KUV_MACOS_API int ZpcGetMyAclKey_r(ZPC_HDL handle, unsigned char *buffer, size_t capacity, size_t *length);
// Usage 1 initiating, 2 accepting.
KUV_MACOS_API int ZpcGetIdentity(ZPC_HDL handle, char *buffer, size_t capacity, int usage, int check,
                           unsigned long *lifetime);
KUV_MACOS_API int ZpcGetAdapterName(ZPC_HDL handle, int slot, char *buffer, size_t capacity);
KUV_MACOS_API int ZpcGetPeerAdapterName(ZPC_HDL handle, char *buffer, size_t capacity);
KUV_MACOS_API int ZpcQueryMutex(ZPC_HDL handle);
// Hands a session to another process of the same program: the block stays in
// a process-wide buffer until the next export (or is copied into the
// caller's buffer of at least 28000 bytes); the session is freed and the
// handle set to null. The fix flag tells whether the session had to stay.
KUV_MACOS_API int ZpcExportContext(ZPC_HDL *handle, const void **block, size_t *length, int *fixed);
KUV_MACOS_API int ZpcExportContext_r(ZPC_HDL *handle, void *buffer, size_t capacity, size_t *length, int *fixed);
KUV_MACOS_API int ZpcImportContext(const void *block, size_t length, ZPC_HDL *handle);

// ---- process-wide state ------------------------------------------------------

// Set by initialisation: initialised, sessions protected, and the global
// mutex (taken around every call once it exists).
extern int zpc_initialised;
extern int zpc_available;
void ZpcPLock(void);
void ZpcPUnlock(void);
// 0 when the global mutex is free or missing, -47 when a thread holds it.
int ZpcPTryMutex(void);
// Creates and deletes the global mutex: 0, or the thread library's code.
int ZpcPMutexInit(void);
void ZpcPMutexDelete(void);

// Starts a session in a role (usage 1 initiating, 2 accepting), and takes over
// the values of the adapter that serves it (once per session).
int ZpcPSessionStart(ZPC_HDL session, size_t size_hint, unsigned role, gss_cred_usage_t usage);
void ZpcPSessionUpdate(ZPC_HDL session, unsigned index);
// The block of the last export; freed by ZpcDone.
void ZpcPFreeExportBuffer(void);

// A session handle that the calls may use: 0 or -25.
int ZpcPCheckHandle(ZPC_HDL handle);
// The session a call with this handle works on: the default record of the
// first adapter for null.
ZPC_HDL ZpcPSession(ZPC_HDL handle);

// ---- errors --------------------------------------------------------------------

// Builds the record of a failure and hands it to the trace, the thread's
// error information and the session, as the flags say.
void ZpcPErrFunc(ZPC_HDL session, ZPC_ADAPTER *adapter, int code, const char *caller, const char *gss_func,
                 OM_uint32 major, OM_uint32 minor, const char *message, const char *param_name, const void *param,
                 size_t param_len, const char *module, int line, unsigned flags);
// The thread's error information under the Zpc component, text and detail
// taken literally; without a text the code's name and description are used.
int ZpcPErrSet(const char *module, int line, const char *text, int code, const char *detail);
int ZpcPErrSetSys(const char *module, int line, unsigned char log, const char *text, int code,
                  const char *detail, const char *syscall, int err_no);
// True when the thread's error information already holds code from Zpc.
int ZpcPErrIsSet(int code);
// The result line of a public call.
void ZpcPApiTrace(ZPC_HDL session, const char *caller, int code, unsigned kinds, const char *name1,
                  const void *value1, size_t len1, const char *name2, const void *value2, size_t len2,
                  const char *name3, const void *value3, size_t len3);
void ZpcPFreeErrRec(ZPC_HDL session);
// Frees a record made by the adapter with its names, error record and
// frame buffer; null is ignored. GSS-API objects are the caller's.
void ZpcPFreeSessionRecord(ZPC_HDL session);

// ---- trace -------------------------------------------------------------------

void ZpcPDevTrace(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ZpcPDevTraceErr(const char *module, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void ZpcPCallDpTrc(int level, const char *fmt, const char *text);
void ZpcPHexDump(int level, const char *title, const void *address, size_t length, size_t limit);
const char *ZpcPCredLifetime(OM_uint32 seconds);
const char *ZpcIQOPName(unsigned level);
const char *ZpcIRoleName(unsigned role);
const char *ZpcIStateName(unsigned state);
const char *ZpcIFrameName(unsigned type);

// ---- buffers and frames --------------------------------------------------------

int ZpcPAllocBuffer(ZPC_BUFFER *buffer, uint64_t need, int keep);
void ZpcPFreeBuffer(ZPC_BUFFER *buffer);
int ZpcPCheckFrame(unsigned type, uint32_t token_len, uint32_t data_len);
// Entries: ZPC_FRAME_EXT_ENTRIES pointers to {length, data}; an entry is
// present when its data pointer is not null.
int ZpcPMakeFrame(ZPC_HDL session, const gss_buffer_desc *token, const gss_buffer_desc *data, unsigned type,
                  unsigned flags, const ZPC_EXT_ENTRY *ext, ZPC_BUFFER *out);
int ZpcPUnFrame(ZPC_HDL session, const void *input, size_t length, ZPC_FRAME *frame);
int ZpcPMakeErrorFrame(ZPC_HDL session, int code, unsigned flags, ZPC_BUFFER *out);
int ZpcPReceiveErrorFrame(ZPC_HDL session, const ZPC_FRAME *frame);

// Texts in frames are 7-bit ASCII. Both conversions write at most capacity
// bytes with the terminator and zero the rest.
void ZpcPInitCharTable(void);
size_t ZpcPStringToNet(const char *text, size_t length, unsigned char *out, size_t capacity);
size_t ZpcPNetToString(const unsigned char *bytes, size_t length, char *out, size_t capacity);
unsigned char *ZpcPExternalizeString(const char *text, size_t length, size_t limit, size_t *out_length);
char *ZpcPLocalizeString(const unsigned char *bytes, size_t length, size_t limit);

// Stores an ACL key as the byte form of a name (the names layer derives the
// printable form): 0 or -3.
int ZpcPSetNameAclKey(ZPC_XPNAME *name, const unsigned char *key, size_t length);
void ZpcPFreeName(ZPC_XPNAME *name);

KUV_END_C
