// NI internals: the handle table and its records, the per-thread record, the
// start and stop of NI and its global parameters, the code texts and names, the
// recording of failures, the translation of failed socket calls, the trace
// masks, socket addresses and the set-up and binding of a handle's sockets.
//
// How a failure is recorded (NiIErrSet does all of it):
//   ErrSet("NI (network interface)", 40, module, line, NiIErrorText(rc, &tf), rc,
//          "<NI function>: detail", ...)
// and, from trace level 1, the detail as an "*** ERROR => " line (a
// "*** WARNING => " line for wrong arguments of a caller).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <vector>

#include "base/ni/nixx.h"
#include "base/si/sixx.h"
#include "base/thr/thr.h"
#include "flat/kuvdefs.h"

// ---- handles ----------------------------------------------------------------------------

typedef unsigned char NI_STAT;

#define NI_FREE 0x00
#define NI_INITIAL_LIS 0x01
#define NI_INITIAL_RIL 0x02
#define NI_INITIAL_CON 0x03
#define NI_LISTEN 0x11
#define NI_RI_LISTEN 0x22
#define NI_CONN_WAIT 0x34
#define NI_CONNECTED 0x35
#define NI_ACCEPTED 0x36
#define NI_DG_CONNECTED 0x47
#define NI_DG_UNCONNECTED 0x48

#define NI_INVALID_SOCK -1

struct NI_XHDL;
struct NI_XHDL_OPS;
struct NI_IO_LAYER;
struct NIACLIMPL;
struct NITAB;
typedef NI_RC (*NI_ACCEPT_INIT_FUNC)(struct NITAB *hdl);

// One slot of the handle table.
typedef struct NITAB {
  struct NITAB *mpNext;   // active-handle list
  struct NITAB **mppPrev; // the link that points to this record
  struct NITAB *mpTcNext; // traffic-control list
  struct NITAB *mpTcPrev;
  int32_t mHdl;
  NI_STAT mType;
  unsigned char mSSLState;
  unsigned char mSslNoSessionDoneOnCloseHandle;
  unsigned char mSSLFailed; // SSL ended by an error: no data in the clear until a new start
  unsigned char mBlockMode;
  unsigned char mTrace; // 1: the handle's lines are written from trace level 1
  FILE **mppTrcFile;
  time_t mCreateTime;
  unsigned char mSelStat;
  unsigned char mInTcList;
  union {
    struct {
      SI_SOCK mIPSocket;
      SI_SOCK mUDSocket;
      NI_ACCEPT_INIT_FUNC mpAcceptInit;
      struct NIACLIMPL *mAcl;
    } lis;
    struct {
      NI_NODEADDR mPeerAddr;
      uint16_t mPeerPort; // network order
      SI_SOCK mSocket;
      unsigned char mSingleRead;
      uint32_t mPendDataLenToRead;
      unsigned char mPendHdrLenToRead;
      unsigned char mHdrToRead[4];
      uint32_t mPendDataLenToWrite;
      unsigned char mPendHdrLenToWrite;
      unsigned char mHdrToWrite[4];
      unsigned char mPeerVersionReq;
      unsigned char mInAcceptList;
      unsigned char mCheckState;
      uint32_t mCheck2Answers;
      uint64_t mOutBytes;
      uint64_t mInBytes;
      uint32_t mOutMsgs;
      uint32_t mInMsgs;
      struct NI_XHDL *mpXhdl;
      struct NI_XHDL_OPS *mpXhdlOps;
      time_t mTcDeadline;
      uint64_t mTcInOctets;
      uint64_t mTcOutOctets;
      uint32_t mTcInMsgs;
      uint32_t mTcOutMsgs;
      void *mTcUserData;
      NI_TC_CALLBACK mTcCallback;
      unsigned char mTcSslConnected;
      void *mSSLHandle;
      const struct NI_IO_LAYER *mpLayer; // TLS while SSL runs, else null
      uint32_t mMaxValidPacketLen;
    } con;
  };
} NITAB;

// A thread's own NI record, kept under nithr_key.
typedef struct NI_THR_GLOB {
  char hostName[256];
  char addrStr[48];
  NI_NODEADDR localAddr; // bound to by this thread's outgoing connections
} NI_THR_GLOB;

// Handle numbers: slot * 8 + a reuse counter of 3 bits.
#define NI_HDL_SHIFT 3
#define NI_HDL_COUNTER_MASK 7
#define NI_MAX_HDLS 65536
#define NI_DEFAULT_HDLS 2048
#define NI_HDL_DUMP_LEN 512

// ---- trace masks --------------------------------------------------------------------------

// niTraceMask bits: which failures count as errors.
#define NI_TRC_HOST_BY_NAME 0
#define NI_TRC_HOST_BY_ADDR 10
#define NI_TRC_SERV_BY_NAME 20
#define NI_TRC_SERV_BY_PORT 30
#define NI_TRC_CONNECT 39
#define NI_TRC_SEND_BROKEN 40
#define NI_TRC_RECV_BROKEN 50
#define NI_TRC_SHUTDOWN_INVAL 60
#define NI_TRC_RECORD_ALL 61

#define NI_TRACE_MASK_INIT                                                                                   \
  ((1ULL << NI_TRC_CONNECT) | (1ULL << NI_TRC_SEND_BROKEN) | (1ULL << NI_TRC_RECV_BROKEN) |                  \
   (1ULL << NI_TRC_SHUTDOWN_INVAL) | (1ULL << NI_TRC_RECORD_ALL))
// siTraceMask: bit n-1 for SI code n.
#define SI_TRACE_MASK_INIT 0xFFFFULL

// How NiIErrSet writes the detail into the trace.
#define NI_TRC_NONE 0  // no line
#define NI_TRC_ERROR 1 // "*** ERROR => " from level 1
#define NI_TRC_WARN 2  // "*** WARNING => " from level 1
#define NI_TRC_INFO 3  // a plain line from level 2

KUV_BEGIN_C

extern uint64_t niTraceMask;
extern uint64_t siTraceMask;

// Process-wide settings read here. NI_USE_IP_PROTO: 0 undecided, 2 IPv4
// only, 6 IPv4 and IPv6 (bit 4: IPv6 in use).
extern int NI_USE_IP_PROTO;
extern unsigned char nip_trace_connect_errors;
// Size of the handle table, and the highest socket number NI configured.
extern unsigned int ni_max_hdls;
extern int g_maxSocketNo;

// The mask calls; each returns 0.
NI_RC NiEnableTrace(uint64_t mask);
NI_RC NiDisableTrace(uint64_t mask);
NI_RC NiEnableSiTrace(uint64_t mask);
NI_RC NiDisableSiTrace(uint64_t mask);
NI_RC NiSetSiTrace(uint64_t mask);
uint64_t NiGetSiTrace(void);

// ---- codes ---------------------------------------------------------------------------------

// The code's text ("*** ERROR ***", with a trace line, for a code without one).
const char *NiIErrorText(NI_RC rc, FILE **ppTF);
// The code's symbolic name ("NIETIMEOUT"; "*** ERROR ***" for unknown values).
const char *NiIErrorName(NI_RC rc, FILE **ppTF);

// Records rc with a detail that begins with the NI function's name and
// writes the detail into the trace (ppTF, or tf when null) as 'how' says.
// textArg fills the "%s" of a code text that has one; a text with several
// conversions is recorded as it reads. Returns rc.
NI_RC NiIErrSet(NI_RC rc, const char *module, int line, int how, FILE **ppTF, const char *textArg,
                const char *detailFmt, ...) __attribute__((format(printf, 7, 8)));
// An "*** ERROR => " line with the location, from trace level 1.
void NiITrcErr(const char *module, int line, FILE **ppTF, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A plain trace line of this level (1: also with EntLev 1) when ct_level allows.
void NiITrc(int level, FILE **ppTF, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The NI code for a failed SI call, recorded and traced as the masks say.
// hdl, sock, extraText, rawAddr and portNet may be null; portNet belongs to
// rawAddr (network order). errorFlag 1: the failure is an error.
NI_RC NiISystemError(SI_RC siRc, SI_FUNC_ID siFunc, NITAB *hdl, SI_SOCK *sock, int sysErrno,
                     const char *extraText, const unsigned char *rawAddr, const uint16_t *portNet,
                     const char *funcName, const char *module, int line, unsigned char errorFlag);

// ---- addresses of handles ----------------------------------------------------------------

// ':' when the text holds a '.' or no ':', else '.' (so ::1.3200, 10.0.0.1:3200).
char NiIGetAddrPortSep(const char *text);
// Appends that separator when the text (size bytes) has room.
void NiIAddAddrPortSep(char *text, size_t size);
// Address, port and, for a Unix domain socket, path (SI_UDS_PATH_LEN bytes)
// of a raw address of the socket's family; the outputs may be null. With
// resolveEmptyPath 1 an empty path is read from the socket's own name
// (useOwnName 1) or its peer's.
NI_RC NiISolveSockAddr(NITAB *hdl, SI_SOCK *sock, const unsigned char *raw, uint16_t portNet,
                       unsigned char resolveEmptyPath, unsigned char useOwnName, NI_NODEADDR *pNodeAddr,
                       uint16_t *pPortNet, char *pPath);

// ---- the handle table ------------------------------------------------------------------

// The table, its size (ni_max_hdls above) and the list of taken slots. The
// recursive hdl_section guards the lists and the taking and freeing of slots,
// never the fields of a taken slot: a handle belongs to one thread at a time.
extern NITAB *nitab;
extern NITAB *g_pActiveHdlList;
extern THR_REC_MTX hdl_section;
extern THR_KEY nithr_key;

// The record of a live handle (past its initial state), or null; reads
// nothing outside the table.
NITAB *NiIGetHdl(NI_HDL hdl);

// The argument checks of the calls: module is the caller's, for the error
// information. A wrong argument: NIEINVAL recorded and written as a warning.
NI_RC NiIParamInvalid(const char *module, const char *func, const char *test);
// The record of a live handle, or null with NIEINVAL recorded (a plain line
// for -1, a warning for any other number).
NITAB *NiIApiHdl(NI_HDL hdl, const char *module, const char *func);
// The record of a live connection or datagram handle in *ppHdl, or NIEINVAL
// recorded as a warning.
NI_RC NiIConnKindHdl(NI_HDL hdl, const char *module, const char *func, NITAB **ppHdl);
// Connection calls refuse the two kinds of listen handle: NIEINVAL recorded
// as a warning.
NI_RC NiIConnOnly(const NITAB *pHdl, const char *module, const char *func);

// Takes a free slot in an initial state (NI_INITIAL_LIS, _RIL or _CON);
// *ppHdl receives it. Starts NI when it is not running.
NI_RC NiICreateHandle(NITAB **ppHdl, NI_STAT initialState, FILE **ppTF);
// Closes the handle's sockets and frees its slot; removeFile 1 also removes
// the Unix domain socket file of a listen handle. NIEINVAL when the slot was
// free already (a second close).
NI_RC NiICloseHandle(NITAB *pHdl, unsigned char removeFile, unsigned char unused);
// Closes every taken slot, initial states included.
NI_RC NiCloseAll(void);
// Calls func for every handle of the active list under hdl_section.
void NiIWalkNitab(void (*func)(NITAB *pHdl, void *arg), void *arg);
void NiITstWalkFunc(NITAB *pHdl, void *text);
void NiITstWalk(void);
// Walker: copies *(unsigned char *)value into mTrace when value is not null.
void NiIHdlResetTrace(NITAB *pHdl, void *value);
// The handle's description into buffer (NIETOO_SMALL when it does not fit,
// buffer untouched) or, without a buffer, into the handle's trace.
NI_RC NiIHdlDump(NITAB *pHdl, char *buffer, int bufferLen);
void NiIHdlDump3(NITAB *pHdl, void *unused);
const char *NiIStateText(NI_STAT state);

// The handle's trace file variable (the process trace when it has none).
FILE **NiIHdlTf(const NITAB *pHdl);
// 1 for connection and datagram handles (the records with a con part).
int NiIIsConnKind(const NITAB *pHdl);

// A line about one handle: from trace level 1 (entry level 1) when the handle
// is traced, else from 'level' (2 or 3).
void NiIHdlTrc(const NITAB *pHdl, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- per-thread record --------------------------------------------------------------------

// The calling thread's NI record, made on first use (NI is started when it is
// not running), or null.
NI_THR_GLOB *NiIGetThrGlob(void);
NI_RC NiIThrInit(void);
// Frees the given record, or the calling thread's; nothing once NI has ended.
void NiIThrExit(void *pThrGlob);

// ---- start, stop and global parameters --------------------------------------------------

extern NI_NODEADDR nip_local_addr;
extern unsigned char g_connectAcl;
extern uint32_t niSockBufferSize;
extern THR_MTX param_section;
extern THR_MTX wakeupMutex;
extern THR_MTX trcPeerMutex;
extern THR_MTX accListMutex;
extern THR_REC_MTX tcListMutex;
extern THR_MTX ssl_section;

// Parameter values read by the other NI parts (without param_section).
extern unsigned char nip_portrange;
extern uint16_t nip_maxport;
extern uint16_t nip_minport;
extern uint32_t nip_fragtest;
extern unsigned char nip_connlocal;
extern uint32_t nip_queue_len;
extern uint16_t nip_qtest_count;
extern unsigned char nip_qtest_prob;
extern unsigned char nip_trace_all;
extern unsigned char nip_inc_serv_no;
extern unsigned char nip_cont_in_range;
extern uint32_t nip_poll_trc_limit;
extern uint32_t nip_auto_resolve_ports;
extern unsigned char nip_disable_uds_for_listen;

// NIP_SOCK_BUFFER_SIZE: bit 30 forces the size on every IP socket.
#define NI_SOCK_BUF_FORCE 0x40000000U
#define NI_SOCK_BUF_ENV_MAX 10000000U
// The Unix domain path pattern: one "%d" for the port.
#define NI_UDS_PATH_DEFAULT "/tmp/.kuvstream%d"
#define NI_UDS_PATH_MAX 104

NI_RC NiIInit(uint32_t maxHandles);
NI_RC NiIExit(void);
void NiISetIPProtoUsage(void);
NI_RC NiISetConnectAcl(unsigned char flag);

// The datatype a set of a global parameter demands; 0: any (a 32-bit value).
int NiIParamType(int param);

// ---- socket addresses and set-up ----------------------------------------------------------

// How NiIBind treats SO_REUSEADDR for a fixed port.
#define NI_SO_REUSEADDR_DEFAULT 0
#define NI_SO_REUSEADDR_ON 1
#define NI_SO_REUSEADDR_OFF 2

// The port that asks NiIBind to search a free one.
#define NI_FIND_FREE_PORT 0xFFFF

// Where the next free-port search starts (host order).
extern uint16_t lastNetServNoIncDec1;

// The raw address of the socket's family (4 or 16 bytes, or the Unix domain
// path built from the pattern and the port) into raw (108 bytes).
NI_RC NiIMakeSockAddr(NITAB *pHdl, SI_SOCK *sock, const NI_NODEADDR *pNodeAddr, uint16_t portNet,
                      unsigned char *raw, uint32_t *pRawLen);
// Creates the socket when its number is -1 and applies NI's defaults.
NI_RC NiIInitSocket(NITAB *pHdl, SI_SOCK *sock);
// Binds one socket; *pPortNet 0 lets the system choose and returns its port.
NI_RC NiIBindSocket(NITAB *pHdl, SI_SOCK *sock, const NI_NODEADDR *pNodeAddr, uint16_t *pPortNet,
                    unsigned char errorWhenInUse);
// Binds the handle's socket (and a listen handle's Unix domain socket);
// *pPortNet NI_FIND_FREE_PORT searches the configured range.
NI_RC NiIBind(NITAB *pHdl, const NI_NODEADDR *pNodeAddr, uint16_t *pPortNet, unsigned char udsRequired,
              int reuseControl);
NI_RC NiIGetSockOpt(NITAB *pHdl, int level, int option, SI_OPT_VAL *value);
NI_RC NiISetSockOpt(NITAB *pHdl, int level, int option, const SI_OPT_VAL *value, const char *valueText);
const char *NiIGetSockLevel(int level);
const char *NiIGetSockOptName(int option);
// Local or peer name of a socket; report 1 records a failure.
NI_RC NiIGetSockName(NITAB *pHdl, SI_SOCK *sock, NI_NODEADDR *pNodeAddr, uint16_t *pPortNet, char *pPath,
                     unsigned char report);
NI_RC NiIGetPeerName(NITAB *pHdl, SI_SOCK *sock, NI_NODEADDR *pNodeAddr, uint16_t *pPortNet, char *pPath,
                     unsigned char report);

// Trace lines with an address: the caller's format holds "%%s" where the
// address goes.
NI_RC NiITraceSockAddr(NITAB *pHdl, SI_SOCK *sock, const unsigned char *raw, uint16_t portNet,
                       unsigned char resolveEmptyPath, unsigned char useOwnName, unsigned char useNames,
                       int level, const char *fmt, ...) __attribute__((format(printf, 9, 10)));
NI_RC NiITracePeerAddr(NITAB *pHdl, unsigned char readPath, unsigned char useOwnName, unsigned char useNames,
                       int level, const char *fmt, ...) __attribute__((format(printf, 6, 7)));
NI_RC NiITraceNodeAddr(const NI_NODEADDR *pNodeAddr, const uint16_t *pPortNet, unsigned char useNames,
                       FILE **ppTF, int level, const char *fmt, ...) __attribute__((format(printf, 6, 7)));
void DumpPFDS(const SI_POLL_FD *entries, int count, const char *name);

// ---- connecting, listening and accepting ------------------------------------------------

// The probe of NiICheck2 is running (mCheckState).
#define NI_CHECKINT 2

// A local connection runs over the listener's Unix domain socket only when
// the process behind it belongs to this user or to the one named here
// (-1: none); otherwise the connect closes it and goes over TCP.
extern int64_t nip_uds_peer_uid;
// The peer of a Unix domain connection: 1 this user or the one named above,
// 0 another (uid and pid given), -1 unknown (*pPid: the SI code).
int NiIUdsPeerCheck(NITAB *pHdl, unsigned *pUid, int *pPid);

// Sets mType and traces the change.
void NiISetStat(NITAB *pHdl, NI_STAT state, const char *callerName);
// 1 when the connection runs over a Unix domain socket.
int NiISendHdlPossible(const NITAB *pHdl);
// Connects con.mSocket (created already) to target and port (network order):
// 0, NIECONN_PENDING or a failure.
NI_RC NiIConnectSocket(NITAB *pHdl, const NI_NODEADDR *pTarget, uint16_t portNet, int timeout,
                       unsigned char errorFlag);
// Waits for a connect under way: 0, NIETIMEOUT or a failure; setState 1
// also moves the handle to its connected state.
NI_RC NiICheckPendConnection(NITAB *pHdl, int timeout, unsigned char setState);
// A new connection handle; on failure no handle remains.
NI_RC NiIConnect(const NI_NODEADDR *pTarget, uint16_t portNet, int protocol, int timeout, FILE **ppTF,
                 NITAB **ppHdl);
// A listen handle; *pPortNet NI_FIND_FREE_PORT (network order) searches a port
// and returns it.
NI_RC NiIListen(const NI_NODEADDR *pAddr, uint16_t *pPortNet, int protocol, unsigned char buffered, int loops,
                NITAB **ppHdl, int reuseControl);
// Waits for a connection on a listen handle; *ppReady (when given) receives
// the socket it waits on.
NI_RC NiIPeekListen(NITAB *pHdl, int timeout, SI_SOCK **ppReady);
NI_RC NiIAccept2(NITAB *pListen, int timeout, FILE **ppTF, NITAB **ppHdl, unsigned char useNames);
NI_RC NiIAccept(NITAB *pListen, int timeout, FILE **ppTF, NITAB **ppHdl);

// ---- framed messages ----------------------------------------------------------------------

// Limits of the framed reader.
#define NI_MAX_FRAME_LEN 0x7FFFFFFFU
#define NI_MTU_MIN 32
#define NI_CHECK_MSG_LEN 8

extern const char *const NI_MODE_STR[3];
// "NI_PING\0" and "NI_PONG\0", the payloads of the check messages.
extern const char NI_PING[NI_CHECK_MSG_LEN];
extern const char NI_PONG[NI_CHECK_MSG_LEN];

// One framed message (or raw bytes) within the time-out; a message that could
// not be finished stays pending and the next call passes its rest.
NI_RC NiIWrite(NITAB *pHdl, const void *data, uint32_t length, int timeout, int mode, int *pWritten);
// One framed message (or, raw, what one receive gives) into buffer.
NI_RC NiIRead(NITAB *pHdl, void *buffer, uint32_t bufferLen, int timeout, int mode, int *pRead);
// NI_PING (ping 1) or NI_PONG; *pSent (when given) counts bytes already sent.
NI_RC NiICheck(NITAB *pHdl, int timeout, unsigned char ping, int *pSent);
NI_RC NiICheck2(NITAB *pHdl, int timeout, int *pCount);
NI_RC NiICheck2Cancel(NITAB *pHdl);
NI_RC NiIPeek(NITAB *pHdl, unsigned char mode, int timeout);
NI_RC NiISelect(SI_FD_MASK *readMask, SI_FD_MASK *writeMask, int timeout, uint32_t *pReady,
                unsigned char trace);
// The warning of a wait that overran its time-out by more than the poll trace
// limit (global parameter 20); start is the wall clock before the wait.
void NiIOverdueCheck(time_t start, int timeout);
NI_RC NiIPoll(SI_POLL_FD *entries, uint32_t count, int timeout, uint32_t *pReady);
NI_RC NiIShutdownHandle(NITAB *pHdl, int howTo);
NI_RC NiIBlockMode(NITAB *pHdl, unsigned char blocking, unsigned char onlyIfChanged);
uint32_t NiIPending(NITAB *pHdl, int mode, unsigned char raw);
NI_RC NiIHdlGetStatus(NITAB *pHdl);
NI_RC NiIHdlSetMaxValidPacketLen(NITAB *pHdl, uint32_t limit);
NI_RC NiIHdlGetMaxValidPacketLen(NITAB *pHdl, uint32_t *pLimit);

// ---- SSL on handles ------------------------------------------------------------------------


// A layer between the framed reads and writes and the socket: TLS, installed
// in con.mpLayer with the first SSL state and removed when SSL stops. The
// send and receive answer as the socket layer would: SI_OK with the bytes
// moved, SI_ETIMEOUT when the layer waits for the network (it has waited the
// time-out already), SI_EINTR when it made progress without moving user data
// (try again at once), SI_ECONN_BROKEN or, on receive, SI_OK with nothing
// when the peer closed. Any other failure removes the layer and leaves its NI
// code in *pFatal.
typedef struct NI_IO_LAYER {
  // The header part goes out with the first payload bytes; *pDataLen comes
  // back as the payload offered.
  SI_RC (*send)(NITAB *pHdl, const unsigned char *hdr, uint32_t hdrLen, const unsigned char *data,
                uint32_t *pDataLen, int timeout, uint32_t *pMoved, NI_RC *pFatal, const char *func);
  SI_RC (*recv)(NITAB *pHdl, void *buffer, uint32_t len, int timeout, uint32_t *pMoved, NI_RC *pFatal,
                const char *func);
  // What a wait before the next attempt waits for.
  unsigned char (*peekMode)(const NITAB *pHdl, unsigned char plain);
  // Before a read: 0 when the layer carries data, else the read's result.
  NI_RC (*readReady)(NITAB *pHdl, const char *func);
  // Moves what the layer holds back without user data (write 1: its output).
  NI_RC (*pushPending)(NITAB *pHdl, int write, int timeout, const char *callerName, unsigned callerLine);
  // The buffered handles' check before they read or write (NiISSLCheckState).
  NI_RC (*checkState)(NITAB *pHdl, const char *callerName, unsigned callerLine);
} NI_IO_LAYER;

// The adapter, started once for NI; a failure is tried again by the next call.
NI_RC NiISSLInit(void);
// Starts a client session on a connected handle, or a server session on an
// accepted one, and takes the handshake's first step: 0 complete, NIETIMEOUT
// while it runs (the pending calls or the SSL-aware read and write go on),
// NIEINVAL or an NIESSL_ code. A handle that runs SSL already is refused.
// Without a match parameter the server's certificate must fit the target;
// "NONE" switches that off with a warning. pSslState may be null.
NI_RC NiISSLStartOnClientConn(NITAB *pHdl, const char *targetHostName, const char *matchParam, int authType,
                              void *credHdl, int timeout, int *pSslState);
NI_RC NiISSLStartOnServerConn(NITAB *pHdl, int authType, int timeout, void *credHdl, int *pSslState);
// Push pending session output, or pending input, without user data: 0 once
// the handshake is complete, NIETIMEOUT while it is not, else an NIESSL_ code.
NI_RC NiISSLWritePending(NITAB *pHdl, int timeout, const char *callerName, unsigned callerLine);
NI_RC NiISSLReadPending(NITAB *pHdl, int timeout, const char *callerName, unsigned callerLine);
// The new mSSLState from the adapter's I/O state word and result; stop 1
// ends SSL (and the session, unless the handle keeps it).
NI_RC NiISSLSetState(NITAB *pHdl, uint32_t ioState, int sslRc, unsigned char stop, const char *callerName,
                     unsigned callerLine);
NI_RC NiISSLStopOnConn(NITAB *pHdl);
// 1: stopping SSL drops the session reference without ending the session.
NI_RC NiIHdlSetParamNoSslSessionDone(NITAB *pHdl, unsigned char value);
// The NI code of an adapter code (NIESSL_ERROR for every code without one).
NI_RC NiISSLtoNiErr(int sslRc);
// The session's last error into the thread's error information.
NI_RC NiISetSslErrorInErrInfo(NITAB *pHdl, int line);
const char *NiISSLStatStr(NITAB *pHdl);

// ---- accept list ---------------------------------------------------------------------------

// Per-peer limits on the connections that remote peers hold on this process's
// listen handles. A server program creates the list; from then on every
// accepted connection of a remote peer is counted in its peer's entry and
// refused (the accept answers NIETIMEOUT) when the peer is at the limit of
// its kind. Local peers are never counted. Entries are never given back:
// once the table is full, a new peer takes over a friendly entry without
// connections, or is accepted uncounted when there is none. So a flood from
// many addresses switches the per-peer limit off; the program that creates
// the list chooses a size that its peers fit in.
#define NI_AL_TYPE_UNKNOWN 1
#define NI_AL_TYPE_FRIENDLY 2
#define NI_AL_TYPE_SUSPICIOUS 3
#define NI_AL_TYPE_INVADER 4

// Limits: friendly >= unknown >= suspicious >= 1; at least 10 entries.
NI_RC NiAlInit(unsigned addrListSize, uint16_t maxUnknownConns, uint16_t maxFriendlyConns,
               uint16_t maxSuspiciousConns);
NI_RC NiAlRelease(void);
// Classifies the peer of an accepted connection and stops counting it.
NI_RC NiAlChangeType(NI_HDL hdl, unsigned char newEntryType);
// Classifies a peer by address; createEntry 1 makes its entry when missing.
NI_RC NiAlChangeType2(const NI_NODEADDR *pPeerAddr, unsigned char newEntryType, unsigned char createEntry);
// The entries in use, in lists that the caller frees; ppConnCountList may be null.
NI_RC NiAlGetList(NI_NODEADDR **ppPeerAddrList, unsigned char **ppEntryTypeList, uint16_t **ppConnCountList,
                  unsigned *pListSize);
// NIEINVAL unless the type is friendly, suspicious or invader.
NI_RC NiIAlCheckType(unsigned char newEntryType, const char *func);
// NiAlChangeType on a checked connection handle.
NI_RC NiIAlChangeType(NITAB *pHdl, unsigned char newEntryType);
// The accept's admission of a new connection handle: 0 admitted (counted or
// not), NIETIMEOUT refused (the caller releases the handle).
NI_RC NiIAlCheckAccept(NITAB *pHdl);
// The close of a counted handle: its peer's count goes down.
void NiIAccListRelease(NITAB *pHdl);
// NI's exit: the list is freed.
void NiIAccListFree(void);

// ---- trace for chosen peers ----------------------------------------------------------------

// Up to five address ranges whose accepted connections are traced in full
// (their handle lines from trace level 1). The table outlives NI's exit.
#define NI_TRC_PEER_MAX 5

// A null mask is the single address.
KUV_API NI_RC NiSetTraceForPeer(const NI_NODEADDR *pPeerAddr, const NI_NODEADDR *pPeerMask);
// Removes every entry whose range lies within the given one.
KUV_API NI_RC NiClearTraceForPeer(const NI_NODEADDR *pPeerAddr, const NI_NODEADDR *pPeerMask);
// Copies at most listLen entries; *pFound is the number in use.
KUV_API NI_RC NiGetTraceForPeerList(NI_NODEADDR *pPeerAddrList, NI_NODEADDR *pPeerAddrMaskList, unsigned listLen,
                                    unsigned *pFound);
// Marks the handle for full trace when the peer lies in a range.
void NiICheckPeerAddr(NITAB *pHdl, const NI_NODEADDR *pPeer);
// The number of ranges (read without a lock by the accept).
unsigned NiITrcPeerCount(void);

// ---- traffic control ------------------------------------------------------------------------

// The registered handles, newest first; tcListMutex guards the list and the
// mTc members of its records. The deadlines run on the clock of the name
// caches (NiIHSNow), which the tests replace.
extern NITAB *g_pTcHdlList;

// NIEINVAL unless the handle is an accepted stream connection and the record
// sets a check time above 0, a callback and at least one condition.
NI_RC NiITcAddHdl(NITAB *pHdl, NI_TC_PARAM *pParam);
// NIEINVAL, without a message, when the handle is not in the list.
NI_RC NiITcDelHdl(NITAB *pHdl);
NI_RC NiITcCheck(void);

KUV_END_C

// ---- wake-up sockets ----------------------------------------------------------------------

// A thread waiting in a select set is woken by datagrams to a loopback UDP
// handle (the server) from the process's own attached clients; datagrams from
// any other sender are dropped when collected.
typedef struct NI_WAKEUP_SERVER {
  NITAB *handle = nullptr; // null once closed
  uint16_t port = 0;       // network order
  NI_NODEADDR address = {};
  uint16_t attached = 0;
  THR_MTX mutex;
  std::vector<uint16_t> clientPorts; // own ports of the attached clients, network order
} NI_WAKEUP_SERVER;

typedef struct NI_WAKEUP_CLIENT {
  NITAB *handle = nullptr;
  uint16_t port = 0; // own port, network order
  NI_WAKEUP_SERVER *server = nullptr;
} NI_WAKEUP_CLIENT;

KUV_BEGIN_C

NI_RC NiWakeupOpen(NI_WAKEUP_SERVER **ppServer);
// The record stays while clients are attached; the last detach frees it.
NI_RC NiWakeupClose(NI_WAKEUP_SERVER **ppServer);
NI_RC NiWakeupAttach(NI_WAKEUP_SERVER *pServer, NI_WAKEUP_CLIENT **ppClient);
NI_RC NiWakeupDetach(NI_WAKEUP_CLIENT **ppClient);
// One wake-up byte; NIECONN_BROKEN once the server is closed.
NI_RC NiWakeupExec(NI_WAKEUP_CLIENT *pClient);
NI_RC NiWakeupExec2(NI_WAKEUP_CLIENT *pClient, const void *data, unsigned len);
// Every pending wake-up byte without waiting: NIETIMEOUT when none, NIETOO_BIG
// at a datagram of a client that is not one wake-up byte.
NI_RC NiWakeupCollect(NI_WAKEUP_SERVER *pServer, unsigned *pCount);
// One pending datagram of a client into the buffer.
NI_RC NiWakeupCollect2(NI_WAKEUP_SERVER *pServer, void *buffer, int bufferLen, unsigned *pReceived);
NI_HDL NiWakeupGetNiHdl(NI_WAKEUP_SERVER *pServer);
unsigned NiWakeupGetCntNo(NI_WAKEUP_SERVER *pServer);

KUV_END_C

#ifdef __cplusplus
// Helpers that the files of the handle module share.
namespace nixxi {
// "UD", "I4", "I6" or "??"; "ST", "DG" or "??".
const char *family_abbrev(const SI_SOCK *sock);
const char *type_abbrev(const SI_SOCK *sock);
// The handle's number, -1 without a handle.
int hdl_no(const NITAB *hdl);
// "address<sep>port" in numbers; the numeric peer of a handle in that form.
void addr_port_text(const NI_NODEADDR *addr, uint16_t portNet, char *out, size_t size);
void peer_text(const NITAB *h, char *out, size_t size);
// The kind of a handle: the low four bits of its state.
int hdl_kind(const NITAB *h);
// Closes a socket, repeated while interrupted; the failure as an NI code.
NI_RC close_sock(NITAB *pHdl, SI_SOCK *sock, const char *func, int line, bool report);
// SiPoll repeated while interrupted, and while it lacks resources up to a
// limit.
SI_RC poll_retried(SI_POLL_FD *entries, uint32_t count, int timeout, uint32_t *pReady, int *pErrno, FILE **ppTF,
                   const char *func);
bool is_loopback(const NI_NODEADDR *a);
// A system-error line (the text, errno and its text, the location) from
// trace level 1.
void sys_err_line(FILE *fp, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The Unix domain path pattern in use (NIP_UDS_PATH).
extern char nip_uds_path[SI_UDS_PATH_LEN];
} // namespace nixxi
#endif
