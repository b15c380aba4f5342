// Gateway wire format: the connect request and its answer, the APPC header
// in its six versions with the conversions between them, the trailer of
// INIT requests with the widening of older trailers, and the default
// gateway service name. All integers on the wire are big-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

// Connect types (byte 1 of the connect request).
// Module named in the error information of connect failures.
#define GW_MODULE "krn/si/gw/gwxx"

#define UNDEF_TYPE 0
#define CHECK_GATEWAY 1
#define CONNECT_GWWP 2
#define NORMAL_CLIENT 3
#define REMOTE_GATEWAY 4
#define STOP_GATEWAY 5
#define LOCAL_W9 6
#define SEND_INTERNAL_ERROR 7
#define SEND_INFO 8
#define SEND_CMD 9
#define REGISTER_TP 11
#define UNREGISTER_TP 12
#define GET_NO_REGISTER_TP 14
#define CANCEL_REGISTER_TP 16
#define CONTAINER_RECEIVED 18

#define APPC_CONN_LN_V2 64
#define APPC_CONN_LN_V3 136
// Most bytes read as a connect answer.
#define APPC_CONN_ANSW_MAX 636
// Largest gateway error information taken from a refusal.
#define GW_CONN_EINFO_MAX 500

// Offsets of the connect request and answer.
#define CONN_OFF_VERSION 0
#define CONN_OFF_TYPE 1
#define CONN_OFF_IPV4 2
#define CONN_OFF_PROG 10
#define CONN_OFF_CODEPAGE 20
#define CONN_OFF_ACCEPT2 29
#define CONN_OFF_HOST8 30
#define CONN_OFF_PROG8 38
#define CONN_OFF_CALLER 46
#define CONN_OFF_HDRVERS 54
#define CONN_OFF_ACCEPT 55
#define CONN_OFF_VALUE16 56
#define CONN_OFF_NODEADDR 58

// Accept byte bits (offset 55) and accept byte 2 bits (offset 29).
#define GW_ACCEPT_EINFO 0x01
#define GW_ACCEPT_PING 0x02
#define GW_ACCEPT_ZPC 0x04
#define GW_ACCEPT_CONN_EINFO 0x08
#define GW_ACCEPT_CODE_PAGE 0x10
#define GW_ACCEPT_NIPING 0x20
#define GW_ACCEPT_EXTINITOPT 0x40
#define GW_ACCEPT_DIST_TRACE 0x80
#define GW_ACCEPT2_CLIENT_PARAMS_CLEANED 0x01
#define GW_ACCEPT2_STREAM 0x02
#define GW_ACCEPT2_RFCDEST 0x04
#define GW_CLIENT_ACCEPT 0xCB
#define GW_CLIENT_ACCEPT2 0x06

#define APPC_HDR_VERSION 6
#define APPC_HDR_INVALID_VERSION 255
#define APPC_HDR_LN 80
// Room kept in front of an outgoing header for a longer header version.
#define APPC_HDR_SPARE 80

// Request types (byte 1 of the header).
#define NO_REQUEST 0
#define INITIALIZE_CONVERSATION 1
#define ACCEPT_CONVERSATION 3
#define ALLOCATE 5
#define SEND_DATA 7
#define ASEND_DATA 8
#define RECEIVE 9
#define ARECEIVE 10
#define DEALLOCATE 11
#define SET_TP_NAME 13
#define SET_PARTNER_LU_NAME 15
#define SET_SECURITY_PASSWORD 17
#define SET_SECURITY_USER_ID 19
#define SET_SECURITY_TYPE 21
#define SET_CONVERSATION_TYPE 23
#define EXTRACT_TP_NAME 25
#define FLUSH 27
#define KUV_ALLOCATE 201
#define KUV_INIT 202
#define KUV_SEND 203
#define AKUV_SEND 204
#define KUV_SYNC 205
#define KUV_PING 206
#define KUV_CANCEL 213
#define KUV_CANCELED 214

// Info byte (30), info byte 2 (10), 3 (16) and 4 (21), vector (31).
#define SYNC_CPIC_FUNCTION 0x01
#define WITH_HOSTADDR 0x02
#define WITH_GW_KUV_PARAMS_HDR 0x04
#define CPIC_SYNC_REQ 0x08
#define WITH_ERR_INFO 0x10
#define WITH_LONG_LU_NAME 0x01
#define WITH_LONG_HOSTADDR 0x02
#define GW_ZPC_ACTIVE 0x08
#define ZPC_INIT_PHASE 0x20
#define GW_WITH_CODE_PAGE 0x01
#define GW_CANCEL_SOFT 0x08
#define GW_EXTENDED_INIT_OPTIONS 0x40
#define GW_DIST_TRACE 0x80
#define GW_WITH_STREAMING 0x02
#define GW_WITH_RFCDEST 0x04
#define F_V_SEND_DATA 0x04
#define F_V_RECEIVE 0x08
#define F_V_FLUSH 0x10

// The 80-byte header of version 6; multi-byte fields are big-endian bytes.
typedef struct APPCHDR6 {
  unsigned char version;         // 0
  unsigned char req_type;        // 1
  unsigned char protocol;        // 2
  unsigned char mode;            // 3
  unsigned char uid[2];          // 4
  unsigned char rsvd1[2];        // 6
  unsigned char err_info_ln[2];  // 8, with WITH_ERR_INFO
  unsigned char info2;           // 10
  unsigned char trace_level;     // 11
  unsigned char rsvd2[4];        // 12
  unsigned char info3;           // 16
  unsigned char rsvd3[4];        // 17
  unsigned char info4;           // 21
  unsigned char dt_count[4];     // 22
  unsigned char params_ln[2];    // 26
  unsigned char rsvd4[2];        // 28
  unsigned char info;            // 30
  unsigned char vector;          // 31
  unsigned char cpic_rc[4];      // 32
  unsigned char gw_rc[4];        // 36
  char conv_id[8];               // 40
  unsigned char request[28];     // 48
  unsigned char comm_idx[2];     // 76
  unsigned char conn_idx[2];     // 78
} APPCHDR6;

// Offsets of the header's fields, for headers built and read in place in a
// message buffer.
enum {
  APPC_OFF_VERSION = offsetof(APPCHDR6, version),
  APPC_OFF_REQ_TYPE = offsetof(APPCHDR6, req_type),
  APPC_OFF_PROTOCOL = offsetof(APPCHDR6, protocol),
  APPC_OFF_MODE = offsetof(APPCHDR6, mode),
  APPC_OFF_UID = offsetof(APPCHDR6, uid),
  APPC_OFF_ERR_INFO_LN = offsetof(APPCHDR6, err_info_ln),
  APPC_OFF_INFO2 = offsetof(APPCHDR6, info2),
  APPC_OFF_TRACE_LEVEL = offsetof(APPCHDR6, trace_level),
  APPC_OFF_INFO3 = offsetof(APPCHDR6, info3),
  APPC_OFF_INFO4 = offsetof(APPCHDR6, info4),
  APPC_OFF_DT_COUNT = offsetof(APPCHDR6, dt_count),
  APPC_OFF_PARAMS_LN = offsetof(APPCHDR6, params_ln),
  APPC_OFF_INFO = offsetof(APPCHDR6, info),
  APPC_OFF_VECTOR = offsetof(APPCHDR6, vector),
  APPC_OFF_CPIC_RC = offsetof(APPCHDR6, cpic_rc),
  APPC_OFF_GW_RC = offsetof(APPCHDR6, gw_rc),
  APPC_OFF_CONV_ID = offsetof(APPCHDR6, conv_id),
  APPC_OFF_REQUEST = offsetof(APPCHDR6, request),
  APPC_OFF_COMM_IDX = offsetof(APPCHDR6, comm_idx),
  APPC_OFF_CONN_IDX = offsetof(APPCHDR6, conn_idx),
};
#ifdef __cplusplus
static_assert(sizeof(APPCHDR6) == APPC_HDR_LN, "the version-6 header is 80 bytes");
#endif

// The request part by request type; numbers are big-endian 32-bit.
enum {
  // INITIALIZE_CONVERSATION and KUV_INIT requests: three 8-character
  // fields, the protocol letter and the client info.
  APPC_OFF_INIT_DEST = APPC_OFF_REQUEST,
  APPC_OFF_INIT_LU = APPC_OFF_REQUEST + 8,
  APPC_OFF_INIT_TP = APPC_OFF_REQUEST + 16,
  APPC_OFF_INIT_PROTOCOL = APPC_OFF_REQUEST + 24,
  APPC_OFF_INIT_CLIENT_INFO = APPC_OFF_REQUEST + 25,
  // The length a request gives: the data that follows (SEND_DATA), the
  // data asked for (RECEIVE), the message (bare requests); in an
  // EXTRACT_TP_NAME answer the name's.
  APPC_OFF_REQ_LN = APPC_OFF_REQUEST,
  // SET_... requests: the value (a text, or a number), a text's length
  // behind its 8 characters (12 for the user id).
  APPC_OFF_SET_VALUE = APPC_OFF_REQUEST,
  APPC_OFF_SET_NAME_LN = APPC_OFF_REQUEST + 8,
  APPC_OFF_SET_USER_LN = APPC_OFF_REQUEST + 12,
  // Answers to sends and receives.
  APPC_OFF_DATA_RECEIVED = APPC_OFF_REQUEST + 4,
  APPC_OFF_RECEIVED_LN = APPC_OFF_REQUEST + 8,
  APPC_OFF_STATUS_RECEIVED = APPC_OFF_REQUEST + 12,
  APPC_OFF_RTS_RECEIVED = APPC_OFF_REQUEST + 16,
  // ACCEPT_CONVERSATION answers; answers with GW_WITH_CODE_PAGE.
  APPC_OFF_ACCEPT_CLIENT_INFO = APPC_OFF_REQUEST + 20,
  APPC_OFF_PARTNER_CODEPAGE = APPC_OFF_REQUEST + 21,
};

// Client info of INIT requests and ACCEPT_CONVERSATION answers.
#define NO_CLIENT_INFO 0
#define EXTERNAL_CLIENT 1
#define W9_CLIENT 2

// Current trailer of INIT requests and the offsets where older ones start.
#define GW_KUV_PARAMS3_LN 373
#define GW_KUV_PARAMS_TP_LN 64
#define GW_KUV_PARAMS_LU_LN 144
#define GW_KUV_PARAMS_SEND_LN 8

// Offsets in the current trailer; all bytes not named are zero.
#define GW_KUV_PARAMS3_DEST 0           // 32, blank-padded, with GW_WITH_RFCDEST
#define GW_KUV_PARAMS3_STREAMING 32     // 1 asks for streaming
#define GW_KUV_PARAMS3_DT 33            // distributed-trace block, with GW_DIST_TRACE
#define GW_KUV_PARAMS3_CPIC_TIMEOUT 78  // extended init options from here
#define GW_KUV_PARAMS3_KEEPALIVE 82
#define GW_KUV_PARAMS3_EXPORT_TRACE 86
#define GW_KUV_PARAMS3_START_TYPE 87
#define GW_KUV_PARAMS3_NET_PROTOCOL 88
#define GW_KUV_PARAMS3_LONG_LU 105      // 128, blank-padded, with WITH_LONG_LU_NAME
#define GW_KUV_PARAMS3_LU_ADDR 233      // NI_NODEADDR, with WITH_LONG_HOSTADDR
#define GW_KUV_PARAMS3_USER 249         // 12, the operating-system user
#define GW_KUV_PARAMS3_LU_IPV4 301      // with WITH_HOSTADDR
#define GW_KUV_PARAMS3_LONG_TP 309      // 64, blank-padded
// The 8-byte trailer of KUV_SEND requests: the data's length, the length
// asked for.
#define GW_KUV_SEND_DATA_LN 0
#define GW_KUV_SEND_REQ_LN 4

KUV_BEGIN_C

// Header length of a version; 0 outside versions 1 to 6.
int GwHdrLen2(int version);
int GwHdrLen(const APPCHDR6 *header);

// Converts an outgoing header (with APPC_HDR_SPARE bytes in front of it) to
// the target version in place; the data behind it stays where it is.
// Returns where the header now starts; *total changes by the difference.
APPCHDR6 *GwOutCheck(APPCHDR6 *header, unsigned char target, int *total);

// Converts a received message of *total bytes in a buffer of size bytes in
// place: the header keeps its start, what follows moves behind the new
// header. 0, or -1 (nothing changed) when the message is shorter than its
// header or the buffer cannot hold the longer header.
int GwOutCheck2(APPCHDR6 *header, unsigned char target, int *total, int size);

// Trailer length of a received header / current trailer length of a header.
int Get_Received_kuv_params_ln(const APPCHDR6 *header);
int Get_Kuvparam_length(const APPCHDR6 *header);
// Get_Received_kuv_params_ln when the header says a trailer follows, else 0.
int GwGetKuvParamsLength(const APPCHDR6 *header);

// Widens an older trailer at the end of a received message of *total bytes
// (in a buffer of size bytes) to the current length. 0, or -1 (nothing
// changed) when the trailer does not fit the message or the widened one
// not the buffer.
int GwCheckReceivedKuvParams(APPCHDR6 *header, int *total, int *params_ln, int size);

// Connect request of the given version (3, else 2) into buffer (136 or 64
// bytes); caller may be null (8 blanks). Returns the request's length.
int GwIGenConnBuffer(unsigned char type, int version, const KUV_UC *own_host, const NI_NODEADDR *own_addr,
                     const KUV_UC *own_program, const char *caller, int16_t value16, const KUV_UC *code_page,
                     unsigned char *buffer);
KUV_API int GwGenConnBuffer(unsigned char type, int version, const KUV_UC *own_host, const NI_NODEADDR *own_addr,
                            const KUV_UC *own_program, const KUV_UC *code_page, unsigned char *buffer);

// Checks a connect answer of length bytes to a request of the given version.
// 0 with the outputs (each may be null), 240 when it is short, or the
// gateway's code (its error information, when present and valid, becomes
// the thread's).
int GwIConnCheckAnsw(const unsigned char *answer, int length, int version, unsigned char *hdr_version,
                     unsigned char *accept, unsigned char *accept2, int *echo, int *zpc, char *code_page);
int GwIAsyncCheckAnsw(const unsigned char *answer, int length, int version, unsigned char *hdr_version,
                      unsigned char *accept, unsigned char *accept2, int *echo, int *zpc, char *code_page);

// "kuvgw" and the system number into buffer: 0, or 665 when it does not fit.
int GwGetService(KUV_UC *buffer, int size);

// The 8-character id as text in buffer (9 bytes) or, for a null buffer, in
// one of the calling thread.
KUV_API char *KUV_CMPRCONVID(const char *conv_id, char *buffer);

KUV_END_C

// The four transport functions of the gateway layer, replaceable by a host
// program (before any connection is made) with GwSetFptr.
typedef int (*GW_CONNECT_FPTR)(const char *host, const char *service, int timeout_ms, NI_HDL *handle,
                               int protocol, int slot);
typedef int (*GW_WRITE_FPTR)(NI_HDL handle, const void *buffer, int length, int timeout_ms, int *written,
                             int slot);
typedef int (*GW_READ_FPTR)(NI_HDL handle, void *buffer, int length, int timeout_ms, int *read, int slot);
typedef void (*GW_CLOSE_FPTR)(NI_HDL handle, int slot);

KUV_BEGIN_C

extern GW_CONNECT_FPTR GwConnectFptr;
extern GW_WRITE_FPTR GwWriteFptr;
extern GW_READ_FPTR GwReadFptr;
extern GW_CLOSE_FPTR GwCloseFptr;

void GwSetFptr(GW_CONNECT_FPTR connect, const char *connect_name, GW_WRITE_FPTR write, const char *write_name,
               GW_READ_FPTR read, const char *read_name, GW_CLOSE_FPTR close, const char *close_name);

// Connects to the gateway and exchanges the connect request and answer:
// 0 with the handle in both outputs, or a gateway code with both at -1.
// Every output other than the handles may be null.
int GwIConnect(unsigned char type, const char *gw_host, const NI_NODEADDR *gw_addr, const char *gw_service,
               const KUV_UC *own_host, const NI_NODEADDR *own_addr, const KUV_UC *own_program, const char *caller,
               NI_HDL *handle, NI_HDL *handle2, int protocol, unsigned char *hdr_version, unsigned int *elapsed_us,
               unsigned char *accept, unsigned char *accept2, int timeout_ms, int *zpc, int16_t value16,
               const KUV_UC *code_page, char *gw_code_page, int slot);

KUV_END_C

// Two big-endian 16-bit counts of an information answer, as they come.
typedef struct GW_INFO {
  unsigned char counts[4];
} GW_INFO;

KUV_BEGIN_C
// Connects, sends a gateway check (nothing is answered) and closes: 0 or a
// gateway code. GwCheck waits 10 s.
int GwCheck2(const char *host, const char *service, int timeout_ms);
int GwCheck(const char *host, const char *service);
// Asks the gateway for its information record: 0, or a gateway code (752
// for an answer of another length than 64 or 136 bytes).
int GwInfo(const char *host, const char *service, GW_INFO *info);
KUV_END_C
