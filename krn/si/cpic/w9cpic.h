// CPI-C core: the conversation table with its records, ids and per-thread
// record; the net text copies and guarded environment reads; the EBCDIC
// conversion tables and their loading.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "flat/kuvcoding.h"
#include "flat/kuvdefs.h"
#include "krn/si/cpic/cpicts.h"

#define CONV_ID_LEN 8
#define CPIC_MSG_BUF_LEN 34581
#define CPIC_ZPC_DATA_LEN 776
#define CPIC_DT_LEN 45
#define CPIC_TP_NAME_LEN 64
#define CPIC_DEFAULT_MAX_CONV 200
#define CPIC_DEFAULT_TRACE_LEN 32000
#define CPIC_GW_HOST_LEN 2048
#define CPIC_GW_SERV_LEN 20
#define CPIC_HOSTNAME_LEN 128

// Send buffering states of a conversation.
typedef enum CPIC_BUFFER_STATE {
  BUFFER_DISABLED = 0,
  BUFFER_EMPTY = 1,
  BUFFER_DEACT = 2,
  BUFFER_DATA2 = 3,
  BUFFER_FLUSH = 4,
  BUFFER_DATA = 5,
  BUFFER_LISTEN = 6,
  BUFFER_LISTEN3 = 7,
} CPIC_BUFFER_STATE;

// I/O of a conversation's gateway connection: an NI return code.
typedef int (*CPIC_IO_FUNC)(int nihdl, void *buffer, int length, int timeout, int *done, unsigned slot);
typedef int (*CPIC_CLOSE_FUNC)(int nihdl, unsigned slot);

// The caller's distributed-trace record handed to initialisation.
typedef struct DISTRIBUTED_TRACING_1 {
  unsigned char version;
  KUV_UC creator_id[8];
  unsigned char root_id[16];
  unsigned char connection_id[16];
  uint32_t counter;
} DISTRIBUTED_TRACING_1;

// A conversation's distributed-trace block (network form).
typedef struct CPIC_DT {
  unsigned char version;
  char creator_id[8];
  unsigned char root_id[16];
  unsigned char connection_id[16];
  unsigned char counter[4]; // big-endian
} CPIC_DT;

// One slot of the conversation table.
typedef struct CONV_PROTO {
  char conv_id[CONV_ID_LEN];    // local id, as callers know it
  char gw_conv_id[CONV_ID_LEN]; // the gateway's id, in every request header
  uint32_t slot;
  unsigned char established;
  unsigned char gw_hdr_version;
  unsigned char interrupted_func;
  unsigned char protocol;
  unsigned char in_use;
  unsigned char own_timeout;
  unsigned char unaccepted;
  unsigned char spare1;
  int16_t conn_idx;
  uint32_t hdr_len;
  uint32_t async_sends;
  uint32_t timeout_count;
  int32_t call_order;
  char *gw_host;
  char *gw_serv;
  char *dest;
  int read_hdl;
  int write_hdl;
  uint32_t pending_check;
  uint32_t unanswered_checks;
  unsigned char select_mode;
  char *msg_buf;
  int32_t timeout;
  int32_t partial_read;
  char *reg_prog_text;
  uint32_t reg_state;
  int32_t reg_hook;
  unsigned char accept_flag;
  char partner_codepage[4];
  uint32_t buffer_state;
  int32_t buffered_bytes;
  void *zpc_ctx;
  int32_t zpc_mode;
  unsigned char *zpc_data;
  int32_t pending_offset;
  char *pending_data;
  int32_t pending_len;
  uint32_t data_received;
  uint32_t status_received;
  uint32_t rts_received;
  uint32_t pending_rc;
  unsigned char local_buffer_in_use;
  unsigned char cancel_received;
  int32_t connect_timeout;
  int32_t trace_raw;
  int32_t trace_appchdr;
  unsigned char accept_info;
  unsigned char accept_info2;
  int32_t trace_level;
  int32_t inherited_trace_level;
  unsigned char trace_raised;
  FILE *trace_file;
  time_t created;
  unsigned char ping;
  time_t last_send;
  time_t select_request_time;
  unsigned char check_timed_out;
  int32_t ping_reply;
  int32_t ping_timeout;
  unsigned char unresponsive;
  time_t last_activity;
  int32_t select_status; // 0 none, 1 add, 2 clear, 3 delete
  unsigned char streaming;
  unsigned char streaming_active;
  CPIC_DT *dt;
  int32_t dt_counter;
  unsigned char spare2[4];
  void *user_data;
  CPIC_IO_FUNC read_func;
  const char *read_func_name;
  CPIC_IO_FUNC write_func;
  const char *write_func_name;
  CPIC_CLOSE_FUNC close_func;
  const char *close_func_name;
} CONV_PROTO;

// Extended init options of a conversation; KUV_INIT_OPTIONS gives the defaults.
typedef struct CPIC_INIT_OPT {
  int32_t cpic_timeout;      // ms, > 0, or -2 (not given)
  int32_t keepalive_timeout; // >= 0, or -2
  uint8_t export_trace;      // 0 to 2
  int32_t start_type;        // below 5
  uint8_t net_protocol;      // sent as 0
  FILE *trace_file;
  int32_t trace_level;
  int32_t streaming; // 1 asks the gateway for streaming
} CPIC_INIT_OPT;

// The per-thread CPI-C record.
typedef struct CPIC_GLOB {
  int32_t curr_conv; // slot of the thread's current conversation; -1 none
  int32_t tp_name_len;
  char tp_name[CPIC_TP_NAME_LEN + 1];
} CPIC_GLOB;

KUV_BEGIN_C

// The table and its guard. Records are named by slot between calls: growing
// the table may move it.
extern CONV_PROTO *conv_proto;
extern int cpic_max_conv;
extern int cpic_curr_conv;
extern int cpic_peak_conv;
extern THR_CS conv_proto_cs;

// Process settings copied into slots (start-up may change them).
extern int cpic_connect_timeout;
extern int cpic_timeout;
extern int cpic_buffering;
extern int cpic_trace_raw;
extern int cpic_trace_appchdr;
extern int cpic_ping;
extern int cpic_ping_reply;
extern int cpic_ping_timeout;
extern int cpic_select_check_timeout;
extern unsigned char cpic_dt_version;
extern char cpic_creator_id[8];
extern unsigned char cpic_root_id[16];
extern int conv_id_counter;
// Outgoing adapter address handed to NI; the wildcard address until set.
extern NI_NODEADDR outgoing_adapter;

// Settings of start-up (w9cpicinit): the environment's flags say that the
// environment set the value (side information then does not override it).
extern int cpic_trace_len;
extern int cpic_use_uds; // -1 until start-up or an extension call decides
extern int cpic_with_lu_addr;
extern int cpic_ping_reply_timeout;
extern int cpic_ping_period;
extern int cpic_select_check_period;
extern int cpic_no_nicheck;
extern int cpic_accept_remote_trace;
extern int cpic_use_sideinfo;
extern int cpic_buffering_env;
extern int cpic_trace_raw_env;
extern int cpic_trace_appchdr_env;
extern int cpic_ping_set; // an extension call set the ping settings
extern char my_TP_name[CPIC_TP_NAME_LEN + 1];
extern int my_TP_name_len;
extern char gw_hostname[CPIC_GW_HOST_LEN + 1];
extern char gw_service[CPIC_GW_SERV_LEN + 1];
extern char cpic_protocol; // 0: none given
extern char my_hostname[CPIC_HOSTNAME_LEN + 1];
extern NI_NODEADDR my_hostaddr;
extern char cpic_location[CPIC_HOSTNAME_LEN + 64];
extern char cpic_creator_id_net[8];
extern THR_CS sideinfo_cs;
extern THR_CS wakeup_cs;
extern THR_CS zpc_cs;

// Start-up, once per process however many threads call it: 0, 20, or the
// table's allocation code; also through *rc.
int STInitGlobals(int *rc, int hostname_required, FILE *trace_file, int trace_level);
int STIGetStarted(void);
KUV_API int KUV_INIT_OPTIONS(CPIC_INIT_OPT *options);
// Defaults of later conversations: 0 or 19.
KUV_API int KUV_STINIT(char **argv, const char *gw_host, const char *gw_serv, char protocol);
// 0 for one of C, E, F, I, R; else error 233 recorded and 19.
int STICheckProtocol(char letter);
// The key of the per-thread record (made once): a thread library code.
int STIGlobKeyCreate(void);

// CPI-C trace level and stream, kept by the trace control.
extern int cpic_tl;
extern FILE *cpic_tf;

// Conversation table.
int STIAllocConvMem(int count);
void STIInitConvProto(CONV_PROTO *conv, int release);
// Ends the conversation's Zpc session when it has one (a failure is traced
// and recorded).
void STIZpcSessionDone(CONV_PROTO *conv, const char *fn);
int STIGetNewConv(const char *caller, int *slot);
CONV_PROTO *STISearchConv(const char *conv_id, int report, int gw_id_too);
void STIGenerateNewConvId(CONV_PROTO *conv);
CPIC_GLOB *STIGetGlob(void);
void CpicFreeGlob(void *glob);
// Deletes the key of the per-thread records (process end).
void STIGlobKeyDelete(void);
void STICreateDt(const char *caller, const DISTRIBUTED_TRACING_1 *dt, CONV_PROTO *conv);
const char *STICpicBufferStateText(unsigned state, char *buffer);
int STISetLocalAddr(void);
// Default I/O of a conversation over its NI handles: the NI return code.
int STINiRead(int nihdl, void *buffer, int length, int timeout, int *done, unsigned slot);
int STINiWrite(int nihdl, void *buffer, int length, int timeout, int *done, unsigned slot);
int STINiCloseHandle(int nihdl, unsigned slot);
// Grows the table to count slots (never shrinks it; slots keep their place):
// 0, or 28 with the old table kept. *old gets the size before.
int STIGrowConvMem(int count, int *old);
// Frees the table (process detach).
void STIFreeConvMem(void);
// The conversation a call names, once the state check lets the call run
// (error information cleared, 473 recorded when missing); null with
// *result 19 or the state check's code.
CONV_PROTO *STIConvForCall(const char *fn, const char *conv_id, int function, int *result);
// The banner and conversation id of a call in the conversation's trace.
void STICallBanner(const CONV_PROTO *conv, const char *fn);
// A line into a conversation's trace at its level (null: the process trace).
void STITrcConv(const CONV_PROTO *conv, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Records an argument refused with 769 (function, parameter, value as text)
// and traces it.
void STIRefuse(const CONV_PROTO *conv, const char *fn, const char *param, const char *value_fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Function codes the state check knows.
#define CPIC_FUNC_CMALLC 5
#define CPIC_FUNC_CMSEND 7
#define CPIC_FUNC_CMRCV 9
#define CPIC_FUNC_CMDEAL 11
#define CPIC_FUNC_CMSTPN 17
#define CPIC_FUNC_CMSPLN 19
#define CPIC_FUNC_CMSCSP 21
#define CPIC_FUNC_CMSCSU 23
#define CPIC_FUNC_CMSCST 25
#define CPIC_FUNC_CMFLUS 29
#define CPIC_FUNC_CMETPN 35
#define CPIC_FUNC_KUV_SYNC 46
#define CPIC_FUNC_CMSRT 47
#define CPIC_FUNC_CMSCT 48
#define CPIC_FUNC_ACCPTP 49
#define CPIC_FUNC_UNREGTP 51
#define CPIC_FUNC_ZPCNAME 52
#define CPIC_FUNC_ACLKEY 53
#define CPIC_FUNC_ZPCNAMETOACLKEY 54
#define CPIC_FUNC_ACLKEYTOZPCNAME 55
#define CPIC_FUNC_ZPCMODE 57
#define CPIC_FUNC_CANCEL 59
#define CPIC_FUNC_CANCELED 60
#define CPIC_FUNC_SENDERRINFO 61
#define CPIC_FUNC_SETTRACE 63
#define CPIC_FUNC_DELETE 64
#define CPIC_FUNC_GETDT 65
#define CPIC_FUNC_GETTRACE 66

// State check (w9cpicstate): 0 when the call may run now, else 20 (another
// call than the interrupted one) or 25 (an accepted conversation must first
// receive; error 471); also through *rc. A receive clears call-order mark 2.
int STIW9LocCheckState(const char *conv_id, int function, const unsigned char *interrupted, int32_t *call_order,
                       int *rc);
// An NI check on one quiet conversation when due: 0, 28 (partner gone
// silent), -5 (check not finished; it goes on next time) or an NI code.
int STISendConvNiping(CONV_PROTO *conv, time_t now);
// The checks of every waiting registered conversation in select mode.
int STISendNiping(time_t now);

// Extension calls (w9cpicext): process-wide defaults and per-conversation facts.
// kind 3 before a read, 4 before a write or NI check; time-out -1 without limit.
typedef void (*CPIC_SOCK_WAITER)(int socket, int timeout_ms, int kind);
extern CPIC_SOCK_WAITER cpic_sock_waiter;
KUV_API int KUV_CMTIMEOUT(int timeout, int *rc);
KUV_API int KUV_CMCONNECTTIMEOUT(int timeout, int *rc);
KUV_API int KUV_CMTIMEOUT2(const char *conv_id, int timeout, int *rc);
KUV_API int KUV_CMHANDLE(const char *conv_id, int *socket, int *rc);
KUV_API int KUV_CMNIHANDLE(const char *conv_id, int *handle, int *rc);
// The program arguments remembered by KUV_CMACCP, by pointer.
KUV_API int KUV_CMGWHOST(char **host, int *rc);
KUV_API int KUV_CMGWSERV(char **service, int *rc);
KUV_API int STSLTP(const char *name, const int *length, int *rc);
KUV_API int KUV_CMMAXCONV(int count);
KUV_API int KUV_CMGETCONVINFO(int *current, int *peak, int *max);
KUV_API int KUV_CMUSEUDS(int flag);
KUV_API int KUV_CMACCEPT_REMOTE_TRACE(int flag);
int KUV_CMNO_NICHECK(int count);
KUV_API int KUV_STINFO(const char *host, const char *service, int *tcp, int *sna, int *rc);
// capacity: in, bytes including the NUL; out, characters copied.
KUV_API int KUV_CMGETOWNNAME(char *destination, int *capacity, int *rc);
KUV_API int KUV_CPIC_SET_SOCK_WAITER(CPIC_SOCK_WAITER waiter);
// 0, 19 or 20; *status: 0, 1 null text, 2 empty, 3 too long, or the NI code.
int KUV_CMSETLOCALADDR(const char *text, int length, int *status);
// "{root-id=...}_{conn-id=...}_<counter>" of a distributed-trace block.
void STIDtText(const CPIC_DT *dt, char *text, size_t size);
// Per-conversation extensions.
KUV_API int KUV_CMSETCONVTRACE(const char *conv_id, int level, FILE *stream, int *rc);
KUV_API int KUV_CMGETCONVTRACE(const char *conv_id, int *level, FILE **stream, int *rc);
// Ends a conversation locally; nothing is sent to the gateway.
KUV_API int KUV_CMDELETE(const char *conv_id, int *rc);
KUV_API int KUV_CMGETDT(const char *conv_id, DISTRIBUTED_TRACING_1 *dt, int *rc);
// kind 1 gateway host, 2 gateway service, 3 destination (a copy the caller
// frees), 4 the gateway's header version.
KUV_API int KUV_CMCONVINFO(const char *conv_id, int kind, char **text, int *number, int *rc);
KUV_API int KUV_CMKEEPALIVE(const char *conv_id, int timeout_ms, int *rc);
KUV_API int KUV_CMSETPING(int active, int reply, int period_s, int timeout_ms, int *rc);
KUV_API int KUV_CMSETPING2(int active, int reply, int reply_timeout_s, int period_s, int timeout_ms, int *rc);

// Net text and environment.
KUV_API int KUV_CMCNVO_UC(const KUV_UC *src, const int *length, char *dst, int *out_length, int *rc);
KUV_API int KUV_CMCNVI_UC(const char *src, const int *length, KUV_UC *dst, int *out_length, int *rc);
KUV_API int KUV_CMREPCHAR_UC(KUV_UC ch, int *rc);
extern KUV_UC uc_repl_char;
int StCpyUcToNet(char *dst, int *out_length, int size, const KUV_UC *src, int length, int terminate, int cut_at_blank);
int StCpyNetToUc(KUV_UC *dst, int *out_length, int size, const char *src, int length, int terminate,
                 int cut_at_blank);
// Terminated native text in a buffer of the calling thread's ring of ten:
// valid until its tenth further call; "" on failure.
KUV_UC *StConvNetToUc(const char *src, int length, int terminate, int cut_at_blank);
// getenv, serialised with every other CPI-C environment read.
const char *STIGetenv(const char *name);
// Deletes the lock of the environment reads (process end).
void STIGetenvExit(void);

// Conversion tables (flat/rscpf1.h): in place, local to EBCDIC and back.
KUV_API int STCNVO(unsigned char *buffer, const uint32_t *length, int *rc);
KUV_API int STCNVI(unsigned char *buffer, const uint32_t *length, int *rc);
KUV_API int KUV_CMLOADCONVTAB(const char *name, int *rc);
KUV_API int KUV_CMMODCONVTAB(int direction, int index, const char *text, int *rc);
int TranslConvTab(int start, int count, const char *text, const char *name, int *rc);
// 1 while the tables still have to be loaded from CONVERT.
extern int load_convert_table;

KUV_END_C

#ifdef __cplusplus
// Holds conv_proto_cs for a scope.
class ConvLock {
public:
  ConvLock() { ThrCSLock(&conv_proto_cs); }
  ~ConvLock() { ThrCSUnlock(&conv_proto_cs); }
  ConvLock(const ConvLock &) = delete;
  ConvLock &operator=(const ConvLock &) = delete;
};

// A CPI-C call's code, also stored through its last argument when given.
inline int CpicAnswer(int *rc, int code) {
  if (rc != nullptr) *rc = code;
  return code;
}
#endif
