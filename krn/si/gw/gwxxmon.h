// Gateway monitor client: reads a gateway's tables and statistics, changes
// its trace levels and parameters, deletes or cancels connections, clients
// and remote gateways, and asks about single conversations. Commands travel
// as 136-byte blocks over one process-wide monitor connection; a reply lands
// in one shared 10 MB buffer that stays valid until the next command.
// Parameter changes and trusted-address lists go as "CONT" frames over a
// connection of their own, the registration questions over the connect
// handshake. For one administration thread: nothing here is locked.
#pragma once

#include <stdint.h>

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"
#include "krn/si/gw/gwxxni.h"

#define GW_MON_REQUEST_LN 136
#define GW_MON_CMD_LN 54
#define GW_MON_BUFFER_SIZE 10485760
#define GW_MON_HOST_LEN 255
#define GW_MON_SERVICE_LEN 20
#define GW_MON_TIMEOUT_DEFAULT 500
#define GW_MON_CONNECT_TIMEOUT_DEFAULT 10000
// Longest name of a profile value question.
#define GW_MON_PARAM_NAME_LEN 48
// Argument of a command that takes none.
#define GW_MON_NO_ARG 0xFFFF

// Monitor command codes.
#define GW_MON_DELETE_CONN 2
#define GW_MON_CANCEL_CONN 3
#define GW_MON_RST_SINGLE_ERR_CNT 4
#define GW_MON_RST_ALL_ERR_CNT 5
#define GW_MON_INCREASE_TRACE 6
#define GW_MON_DECREASE_TRACE 7
#define GW_MON_READ_SEC_INFO 8
#define GW_MON_REFRESH_SEC_INFO 9
#define GW_MON_READ_GWSYS_TBL 10
#define GW_MON_READ_CONN_TBL 11
#define GW_MON_READ_PROC_TBL 12
#define GW_MON_READ_CONN_ATTR 13
#define GW_MON_READ_MEMORY 14
#define GW_MON_READ_REQ_BLK 15
#define GW_MON_ACT_STATISTIC 16
#define GW_MON_DEACT_STATISTIC 17
#define GW_MON_READ_STATISTIC 18
#define GW_MON_RESET_STATISTIC 19
#define GW_MON_READ_PARAMETER 20
#define GW_MON_DUMP_NIBUFFER 25
#define GW_MON_RESET_NIBUFFER 26
#define GW_MON_ACT_EXTPGM_TRACE 27
#define GW_MON_DEACT_EXTPGM_TRACE 28
#define GW_MON_ACT_CONN_TRACE 29
#define GW_MON_DEACT_CONN_TRACE 30
#define GW_MON_RESET_TRACE 31
#define GW_MON_SUICIDE 32
#define GW_MON_DUMP 35
#define GW_MON_READ_GWSYS_TBL2 36
#define GW_MON_GET_CONN_PARTNER 38
#define GW_MON_DELETE_CLIENT 39
#define GW_MON_DELETE_REMGW 40
#define GW_MON_ENABLE_RESTART 42
#define GW_MON_DISABLE_RESTART 43
#define GW_MON_NI_TRACE 44
#define GW_MON_CLI_INFO 45
#define GW_MON_GW_INFO 46
#define GW_MON_CONVID_INFO 47
#define GW_MON_CV_INFO 49
#define GW_MON_SO_KEEPALIVE 50
#define GW_MON_READ_CONN_TBL2 51
#define GW_MON_READ_GWSYS_TBL3 52
#define GW_MON_RELOAD_ACL 53

// DUMP actions with a meaning for this client.
#define GW_MON_GET_PROFILE_VALUE 1005
#define GW_MON_FLUSH_LOGFILE 1006

// "CONT" frames: parameter change in the short and the long form.
#define GW_CONT_EYE "CONT"
#define GW_CONT_HDR_LN 8
#define GW_CONT_ANSWER_LN 12
#define GW_CONT_PARAM_SHORT 2
#define GW_CONT_PARAM_LONG 3
#define GW_CONT_PARAM_SHORT_LN 138
#define GW_CONT_PARAM_LONG_LN 330
#define GW_CONT_NAME_FIELD 65
#define GW_CONT_SHORT_VALUE_FIELD 65
#define GW_CONT_LONG_VALUE_FIELD 257

// Fixed sizes of the conversation-id reply.
#define GW_MON_CONVID_MIN 298
#define GW_MON_INFO_LN 17

// The command record, bytes 2 to 55 of a request block.
typedef struct GW_MON_CMD {
  unsigned char command;
  unsigned char arg[2];  // big-endian
  unsigned char data[51];
} GW_MON_CMD;

// The gateway's records, handed on as they come.
typedef struct EX_SECURITY_V1_NET {
  unsigned char bytes[136];
} EX_SECURITY_V1_NET;
typedef struct GW_SYS_TBL {
  unsigned char bytes[240];
} GW_SYS_TBL;
typedef struct GW_SYS_TBL2 {
  unsigned char bytes[38];
} GW_SYS_TBL2;
typedef struct GW_CONN_NET_TBL {
  unsigned char bytes[120];
} GW_CONN_NET_TBL;
typedef struct GW_WP_NET_TBL {
  unsigned char bytes[48];
} GW_WP_NET_TBL;
typedef struct GW_BLOCKS {
  unsigned char bytes[8];
} GW_BLOCKS;
typedef struct GW_REQUEST_BLOCK {
  unsigned char bytes[80];
} GW_REQUEST_BLOCK;
typedef struct GW_PARAM {
  unsigned char bytes[80];
} GW_PARAM;
// Records of the gateway's own length.
typedef struct GW_SYS_TBL3 GW_SYS_TBL3;
typedef struct GW_CONN_NET_TBL2 GW_CONN_NET_TBL2;
typedef struct GW_CONN_ATTRIBUTES GW_CONN_ATTRIBUTES;
typedef struct GW_CONN_PARTNER GW_CONN_PARTNER;

// The gateway's counts of registrations under a TP name, four big-endian
// 16-bit numbers as they come: total, then init, waiting and running (or
// cancelled for a cancel).
typedef struct GW_NO_REGISTRATION {
  unsigned char reg_total[2];
  unsigned char reg_init[2];
  unsigned char reg_waiting[2];
  unsigned char reg_running[2];
} GW_NO_REGISTRATION;

KUV_BEGIN_C

// Process-wide state of the monitor connection.
extern char GwyName[GW_MON_HOST_LEN + 1];
extern char GwyService[GW_MON_SERVICE_LEN + 1];
extern NI_HDL GwySocket;
extern int GwyTimeout;
extern int GwyConnectTimeout;

// The request path: sends the block and, with expect_reply, reads the reply
// into the shared buffer (*reply, *length). 0, 6 without a gateway host,
// 735 when the monitor does not answer, or an NI code.
int GwMonBufRequest(GW_MON_CMD *cmd, unsigned char **reply, int *length, unsigned char expect_reply);
// Gateway host and service from the profile, time-outs where unset: 0 or 6.
int GwMonReadProfile(void);

int GwMonSetGwhost(char *host, char *service);
int GwMonGetGwhost(char *host, int host_len, char *service, int service_len);
int GwMonCheckGateway(char *host, char *service);
int GwMonDisconnect(void);
int GwMonGetTimeout(void);
int GwMonGetConnectTimeout(void);
int GwMonSetTimeout(int ms);
int GwMonSetConnectTimeout(int ms);

int GwMonDeleteConnection(int connection);
int GwMonCancelConnection(int connection);
int GwMonResetErrorCount(int connection);
int GwMonIncreaseTrace(void);
int GwMonDecreaseTrace(void);
int GwMonDispSecInfo(EX_SECURITY_V1_NET **records, int *count);
int GwMonRefreshSecurity(void);
int GwMonDispGwSysTbl(GW_SYS_TBL **records, int *count, int index);
int GwMonDispConnTbl(GW_CONN_NET_TBL **records, int *count);
int GwMonDispProcTbl(GW_WP_NET_TBL **records, int *count);
int GwMonConnAttributes(GW_CONN_ATTRIBUTES **record, int connection);
int GwMonMemoryUsage(GW_BLOCKS **records, int *count);
int GwMonRequestBlock(GW_REQUEST_BLOCK **records, int *count, short block);
int GwMonActivateStatistic(void);
int GwMonDeactivateStatistic(void);
int GwMonDispStatistic(GW_STAT **record);
int GwMonResetStatistic(void);
int GwMonDispParameter(GW_PARAM **records, int *count);
int GwMonDumpNiBuffer(void);
int GwMonResetNiBuffer(void);
int GwMonActivateExtPgmTrace(void);
int GwMonDeactivateExtPgmTrace(void);
int GwMonActivateConnTrace(int connection);
int GwMonDeactivateConnTrace(int connection);
int GwMonResetTrace(void);
int GwMonSuicide(unsigned char flag);
int GwMonDumpInfo(unsigned char **data, int *length, int index, int action, int dest);
// *text: a terminated copy converted from net text; the caller frees it.
int GwMonDumpInfoUc(char **text, unsigned *length, int index, int action, int dest);
// 0, 749 when the gateway does not know the name, -1 for a refused
// argument, -2 without a usable reply; value holds at most maxlen - 1
// characters and a NUL.
int GwMonReadParameter(char *name, char *value, int maxlen);
int GwMonFlushLogfile(void);
int GwMonDispGwSysTbl2(GW_SYS_TBL2 **records, int *count, int index);
int GwMonConnPartner(GW_CONN_PARTNER **record, unsigned char *conversation_id, int *length);
int GwMonDeleteClient(int client);
int GwMonDeleteRemGw(int gateway);
int GwMonEnableRestart(int index);
int GwMonDisableRestart(int index);
int GwMonSetSysNiTrace(int connection, unsigned char on);
int GwMonSetGwNiTrace(int connection, unsigned char on);
int GwMonGetCliInfo(int connection, int *nitrc, int *state, unsigned char *frag_write, int *conv_no,
                    unsigned char *so_keepalive, int *reg_state);
int GwMonGetGwInfo(int connection, int *nitrc, int *state, unsigned char *frag_write, int *conv_no,
                   unsigned char *so_keepalive);
int GwMonGetConvidInfo(int connection, unsigned char *conversation_id, unsigned char *local, char *gw_host,
                       int gw_host_len, char *gw_service, int gw_service_len);
int GwMonGetCvInfo(int connection, int *nitrc, int *state, unsigned char *frag_write);
int GwMonSetSysSOkeepalive(int connection, unsigned char on);
int GwMonSetGwSOkeepalive(int connection, unsigned char on);
int GwMonDispConnTbl2(GW_CONN_NET_TBL2 **record, int *length);
int GwMonDispGwSysTbl3(GW_SYS_TBL3 **record, int *length, int index);
int GwMonReloadAcl(void);

// 0 or the gateway's result; 107 for a name of 64 or a value of 256
// characters or more, 777 when one does not convert, else an NI code or
// -1 for a malformed answer.
int GwMonChangeParameter(const char *name, const char *value);
const char *GwMonGetChangeParamError(int rc);
// The gateway's result; 640 for no addresses (or more than a frame holds),
// 222 without memory, an NI code, or -1 for a malformed answer.
int GwMonTrustedIpAddr(int action, int count, NI_NODEADDR *addresses);
int GwMonGetNoRegPrgm(char *tp_name, GW_NO_REGISTRATION *counts);
int GwMonCancelRegPrgm(char *tp_name, GW_NO_REGISTRATION *counts);
// The DUMP action's name, or its decimal, into buf (size bytes).
char *GwMonDumpText(int action, char *buf, int size);

// Readers of the gateway's answers, on exactly the bytes received.
// Info reply: its result (bytes 3-4), or -1 when shorter than 17 bytes;
// the outputs (each may be null) are set only from a complete reply.
int GwMonParseInfo(const unsigned char *reply, int length, int *nitrc, int *state, unsigned char *frag_write,
                   int *conv_no, unsigned char *so_keepalive, int *reg_state);
// Conversation-id reply: 0, -1 when it is short or its lengths reach
// beyond it, or the gateway's error code; host and service terminated
// within their buffers.
int GwMonParseConvid(const unsigned char *reply, int length, unsigned char *local, char *gw_host, int gw_host_len,
                     char *gw_service, int gw_service_len);
// A "CONT" answer: the gateway's result, or -1 for anything malformed.
int GwMonParseContAnswer(const unsigned char *answer, int length);
// A registration answer: its first 8 bytes, or zeros when it is shorter.
void GwMonParseNoReg(const unsigned char *answer, int length, GW_NO_REGISTRATION *counts);

KUV_END_C
