// The buffered layer of NI: reference-counted message buffers, buffered
// handles with their out-queue, the internal control messages exchanged with
// the peer (ping, pong, error, version), route records with the router
// handshake, and the connect under every NI connect call.
//
// Buffers: whoever holds a pointer to an own buffer holds one reference;
// NiBufSend and the queues take it over, NiBufFree gives it back and clears
// the holder's pointer. A duplicate holds one reference of its base buffer.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxsel.h"
#include "flat/kuvdefs.h"

// ---- message buffers ---------------------------------------------------------------------

#define NIBUF_MAXALLOC 8388608

// Buffer types.
#define NIBUF_OWN 0
#define NIBUF_DUP 1
#define NIBUF_WRAPPED 2

typedef struct NIBUFFER NIBUFFER;
// An owner's free function: gets a pointer to a variable holding the buffer.
typedef void (*NIBUF_FREE_FUNC)(NIBUFFER **ppBuffer);

struct NIBUFFER {
  unsigned char *data; // first valid byte, inside the space
  int32_t len;         // valid bytes at data
  unsigned char *space;
  int32_t spaceLen;
  int32_t type; // NIBUF_OWN, NIBUF_DUP, NIBUF_WRAPPED
  uint16_t refCount;
  union {
    NIBUF_FREE_FUNC freeFunc; // own (may be null) and wrapped buffers
    NIBUFFER *base;           // duplicates: the buffer they share
  };
  void *userPtr;
  NIBUFFER *next; // out-queue: towards older entries
  NIBUFFER *prev; // out-queue: towards newer entries
};

KUV_BEGIN_C

// Space of all own buffers not yet released (headers not counted), and the
// warning limit of global parameter 30 (0: none; it never refuses).
extern int32_t nibuf_userHeapSize;
extern uint32_t nibufp_warnUserHeapSize;

KUV_API NI_RC NiBufAlloc(NIBUFFER **ppBuffer, int length, const char *name);
NI_RC NiBufAlloc2(NIBUFFER **ppBuffer, int length, const char *name, NIBUF_FREE_FUNC freeFunc);
KUV_API void NiBufFree(NIBUFFER **ppBuffer);
// As NiBufFree, but an own buffer's memory is released even with a free function.
void NiBufFree2(NIBUFFER **ppBuffer);
NI_RC NiBufWrap(NIBUFFER **ppBuffer, void *pData, int length, int spaceLen, NIBUF_FREE_FUNC pFreeFunc,
                void *pUserPtr);
// The wrapped memory; the header is released. Null for other buffers.
void *NiBufUnWrap(NIBUFFER **ppBuffer);
NI_RC NiBufDup(NIBUFFER **ppBufferTo, NIBUFFER *pBufferFrom);
void *NiBufGetPtr(NIBUFFER *pBuffer);

NI_RC NiBufIAlloc(NIBUFFER **ppBuffer, uint32_t length, const char *name);
// The heap sum, read under its lock.
int32_t NiBufIHeapSize(void);

// ---- buffered handles --------------------------------------------------------------------

// Status of the extension.
#define NIBUF_STAT_OFF 0
#define NIBUF_STAT_CONN_WAIT 1
#define NIBUF_STAT_OK 2
#define NIBUF_STAT_ERR 3
#define NIBUF_STAT_ACCEPTING 4
#define NIBUF_STAT_SENDING 5

#define NI_BUFSTAT_OFF 0
#define NI_BUFSTAT_ON 1

// Handle parameters of buffered handles.
#define NIHP_TALKMODE 60
#define NIHP_BUFSTAT 61
#define NIHP_OUTQUEUE_MOVED 62
#define NIHP_ALLOC_FUNC 63
#define NIHP_MAX_QUEUE 64
#define NIHP_WARN_QUEUE 65
#define NIHP_MAX_MSG_LEN 66

// Global parameter of the buffered layer.
#define NIP_BUF_WARN_HEAP 30

typedef struct NI_XHDL_EXT_OPS NI_XHDL_EXT_OPS;

typedef struct NI_XHDL {
  unsigned char mStat;
  unsigned char mTalkmode;
  unsigned char mHandshake;
  NI_ALLOC_FUNC mpAllocFunc;
  void *mpExt;
  NI_XHDL_EXT_OPS *mpExtOps;
  uint32_t mMaxMsgLen;
  unsigned char mOutQueueMoved;
  NIBUFFER *mpOutQueue; // newest entry
  NIBUFFER *mpNextUser; // oldest user message not begun
  NIBUFFER *mpCurrOut;  // oldest entry of the ready part
  uint32_t mUserQueueLen;
  uint32_t mMaxUserQueLen;
  uint32_t mWarnUserQueLen;
  NIBUFFER *mpFragIn;
  NIBUFFER *mpReadyIn;
  unsigned char mSendHdlPossible;
  NITAB *mpSendHdl;
  NI_HDL mSendHdlNo;           // the number of mpSendHdl when the offer went out
  unsigned char mSendHdlStep;  // 1 once its descriptors went out
  unsigned char *mpPassHdlData;
  NITAB *mpAcceptedHdl;
  NISEL_IMPL *mpSel; // the one select set of the handle, or null
  unsigned char mUserMode;
  unsigned char mSetMode;
  unsigned char mUserStat;
  unsigned char mWritable;
} NI_XHDL;

// The operation table that a buffered handle's record points to.
typedef struct NI_XHDL_OPS {
  NI_RC (*close)(NITAB *pHdl, NI_XHDL *pXhdl);
  NI_RC (*read)(NITAB *pHdl, NI_XHDL *pXhdl, void *buffer, int bufferLen, int timeout, int *pReadLen);
  NI_RC (*write)(NITAB *pHdl, NI_XHDL *pXhdl, const void *data, int dataLen, int timeout, int *pWritten);
  NI_RC (*getHdlParam)(NITAB *pHdl, NI_XHDL *pXhdl, NI_PARAM_DATA *pParamData, unsigned char *pHandled);
  NI_RC (*setHdlParam)(NITAB *pHdl, NI_XHDL *pXhdl, NI_PARAM_DATA *pParamData, unsigned char *pHandled);
  NI_RC (*check)(NITAB *pHdl, NI_XHDL *pXhdl, int timeout, int *pLen, int mode);
} NI_XHDL_OPS;

// An external protocol layer wrapping a handle's traffic ("Zpc" in traces).
struct NI_XHDL_EXT_OPS {
  NI_RC (*input)(NITAB *pHdl, NI_XHDL *pXhdl, void *pExt, const unsigned char *data, int len, int timeout,
                 unsigned char **ppOut, int *pOutLen);
  NI_RC (*output)(NITAB *pHdl, NI_XHDL *pXhdl, void *pExt, const unsigned char *data, int len,
                  unsigned char **ppOut, int *pOutLen, unsigned char *pConsumed);
  void (*close)(NITAB *pHdl, NI_XHDL *pXhdl, void *pExt);
};

typedef void (*NIBUF_EXT_EXIT_FUNC)(void);
typedef NI_RC (*NIBUF_EXT_OPCODE_FUNC)(NITAB *pHdl, NI_XHDL *pXhdl, int opcode, int flags, const unsigned char *data,
                                       int dataLen);

// Hook of an external layer for opcodes the buffered layer does not know.
extern NIBUF_EXT_OPCODE_FUNC pExtProcOpCodeFunc;
extern unsigned char nibuf_newWriteFlagModeOff;
extern NIBUFFER NIPING_BUFFER;
extern NI_XHDL_OPS bufHdlOps;

// Start and end of the layer (joined to NiInit3 and NiExit).
NI_RC NiBufIInit(void);
NI_RC NiBufIExit(void);
// Global parameter 30; *pHandled 1 for it, 0 for every other number.
NI_RC NiBufISetParam(NI_PARAM_DATA *pParamData, unsigned char *pHandled);
NI_RC NiBufIGetParam(NI_PARAM_DATA *pParamData, unsigned char *pHandled);

// Makes a connection handle buffered (also the accept initialiser of
// buffered listen handles).
NI_RC NiBufIHdlInit(NITAB *pHdl);
NI_RC NiBufIClose(NITAB *pHdl, NI_XHDL *pXhdl);
NI_RC NiBufIGetBufHdl(NITAB *pHdl, NI_XHDL **ppXhdl);
// A buffer through the handle's alloc function, at least length bytes.
NI_RC NiBufICallAlloc(NITAB *pHdl, NI_XHDL *pXhdl, NIBUFFER **ppBuffer, int length, const char *name);
// Makes *ppBuffer hold (or, inside its own space, point at) the bytes.
NI_RC NiBufICopyTo(NITAB *pHdl, NI_XHDL *pXhdl, NIBUFFER **ppBuffer, const unsigned char *data, int length);
const char *NiBufIStatusText(unsigned char status, FILE **ppTF);
void NiBufISetStatus(NITAB *pHdl, NI_XHDL *pXhdl, unsigned char status);
NI_RC NiBufISetError(NITAB *pHdl, NI_XHDL *pXhdl, NI_RC rc);
NI_RC NiBufICheckError(NITAB *pHdl, NI_XHDL *pXhdl);
NI_RC NiBufIGetHdlParam(NITAB *pHdl, NI_XHDL *pXhdl, NI_PARAM_DATA *pParamData, unsigned char *pHandled);
NI_RC NiBufISetHdlParam(NITAB *pHdl, NI_XHDL *pXhdl, NI_PARAM_DATA *pParamData, unsigned char *pHandled);
NI_RC NiBufCheckPendingConn(NI_HDL hdl, int timeout);
KUV_API NI_RC NiBufGetTotalOutQueueLen(NI_HDL hdl, uint32_t *pOutQueueLen);
uint32_t NiBufIGetOutQueueLen(NI_XHDL *pXhdl);
void **NiBufIGetExt(NI_XHDL *pXhdl);
const char *NiBufIGetExtText(NI_XHDL *pXhdl);
NI_RC NiBufISetExtFunc(NIBUF_EXT_EXIT_FUNC exitFunc, NIBUF_EXT_OPCODE_FUNC opcodeFunc, FILE **ppTF);
NI_RC NiBufISetExtFunc2(NIBUF_EXT_EXIT_FUNC exitFunc, NIBUF_EXT_OPCODE_FUNC opcodeFunc, FILE **ppTF,
                        unsigned char trace);
void NiBufIDumpHdlInfo(NITAB *pHdl, NI_XHDL *pXhdl, int level, unsigned char header, unsigned char misc,
                       unsigned char modes, unsigned char inOut);
void NiBufIDumpOutQueue(NITAB *pHdl, NI_XHDL *pXhdl, int level);

// ---- buffered handles in select sets ----------------------------------------------------

// Recomputes what the caller sees of the handle (mUserStat) and what its
// socket is watched for (mSetMode), sets the socket's mode in the handle's
// select set and keeps its position in the set's ready list exactly while
// mUserStat is not 0. 0 or NIEINTERN.
NI_RC NiBufISelUpdate(NITAB *pHdl, NI_XHDL *pXhdl, const void *data = nullptr, unsigned char forceSet = 0,
                      unsigned char forceRemove = 0);
// The hooks the select set calls for a buffered handle.
NI_RC NiBufISelSet(NITAB *pHdl, NI_XHDL *pXhdl, NISEL_IMPL *pSet, unsigned char mode, const void *data,
                   unsigned char abs);
NI_RC NiBufISelClear(NITAB *pHdl, NI_XHDL *pXhdl, NISEL_IMPL *pSet, unsigned char mode);
NI_RC NiBufISelRemove(NITAB *pHdl, NI_XHDL *pXhdl, NISEL_IMPL *pSet, unsigned char loopFlag);
NI_RC NiBufISelGetMode(NITAB *pHdl, NI_XHDL *pXhdl, NISEL_IMPL *pSet, unsigned char *pMode);
NI_RC NiBufISelGetStat(NITAB *pHdl, NI_XHDL *pXhdl, NISEL_IMPL *pSet, unsigned char *pStat);
unsigned char NiBufISelIsMember(NITAB *pHdl, NI_XHDL *pXhdl, NISEL_IMPL *pSet);
void NiBufISelDump(NITAB *pHdl, NI_XHDL *pXhdl, FILE *file);
// A socket event of the handle, worked off in the background.
NI_RC NiBufISelProcess(NITAB *pHdl, NI_XHDL *pXhdl, NISEL_IMPL *pSet, unsigned pos, unsigned char readable,
                       unsigned char writable);
NI_RC NiBufISelError(NITAB *pHdl, NI_XHDL *pXhdl, NISEL_IMPL *pSet);

// ---- out-queue and sending ---------------------------------------------------------------

KUV_API NI_RC NiBufSend(NI_HDL hdl, NIBUFFER **ppBuffer, int timeout);
NI_RC NiBufIWrite(NITAB *pHdl, NI_XHDL *pXhdl, const void *data, int dataLen, int timeout, int *pWritten);
NI_RC NiBufIWriteUserMsg(NITAB *pHdl, NI_XHDL *pXhdl, const void *data, int dataLen, int timeout);
NI_RC NiBufIPrivWrite(NITAB *pHdl, NI_XHDL *pXhdl, NIBUFFER **ppBuffer, const void *data, int dataLen,
                      int timeout);
NI_RC NiBufISendReadyQueue(NITAB *pHdl, NI_XHDL *pXhdl, int timeout);
NI_RC NiBufIAddToUserQueue(NITAB *pHdl, NI_XHDL *pXhdl, NIBUFFER **ppBuffer, const void *data, int dataLen);
NI_RC NiBufIRemoveFromUserQueue(NITAB *pHdl, NI_XHDL *pXhdl, unsigned char keep);
NI_RC NiBufIEmptyOutQueue(NITAB *pHdl, NI_XHDL *pXhdl, int timeout);
NI_RC NiBufISetHS(NITAB *pHdl, NI_XHDL *pXhdl, unsigned char on);
NI_RC NiBufIFinishHandshake(NITAB *pHdl, NI_XHDL *pXhdl, int timeout);

// ---- control messages and receiving --------------------------------------------------------

// The error message: "NI_RTERR\0", version, opcode, 0, return code, error
// length n, error information, data, four zero bytes.
#define NI_RTERR_EYE "NI_RTERR"
#define NI_RTERR_EYE_LEN 9
#define NI_RTERR_HDR_LEN 20
#define NI_RTERR_MIN_LEN 24

#define NI_OPCODE_ERROR 0
#define NI_OPCODE_VERSION_REQ 1
#define NI_OPCODE_VERSION_ANS 2
#define NI_OPCODE_HDL_PID 5
#define NI_OPCODE_HDL_RECEIVED 6
#define NI_OPCODE_HDL_OFFER 8

NI_RC NiBufISendMsg2(NITAB *pHdl, NI_XHDL *pXhdl, int timeout, NI_RC rc, int opcode, const void *data,
                     int dataLen);
NI_RC NiBufISendMsg(NITAB *pHdl, NI_XHDL *pXhdl, int timeout, int opcode, const void *data, int dataLen);
NI_RC NiBufISendErr(NITAB *pHdl, NI_XHDL *pXhdl, int timeout, NI_RC rc);
// 0: user data (*pLen may have changed); NIEOPCODE: an internal message was
// consumed; NIEPING: a pong answered a check; otherwise a failure.
NI_RC NiBufIProcMsg(NITAB *pHdl, NI_XHDL *pXhdl, unsigned char *msg, int *pLen, NI_RC *pPeerRc,
                    unsigned char *pPeerVersion);
NI_RC NiBufIIn(NITAB *pHdl, NI_XHDL *pXhdl, int timeout);
NI_RC NiBufITryToRead(NITAB *pHdl, NI_XHDL *pXhdl, int timeout);
NI_RC NiBufIRead(NITAB *pHdl, NI_XHDL *pXhdl, void *buffer, int bufferLen, int timeout, int *pReadLen);
KUV_API NI_RC NiBufReceive(NI_HDL hdl, NIBUFFER **ppBuffer, int timeout);
NI_RC NiBufICheck(NITAB *pHdl, NI_XHDL *pXhdl, int timeout, int *pLen, int mode);
// Drives a pending SSL handshake: 0 without SSL or once it is complete,
// NIETIMEOUT while it runs, else an NIESSL_ code.
NI_RC NiISSLCheckState(NITAB *pHdl, const char *callerName, unsigned int callerLine);
// SSL on a buffered handle; NIETIMEOUT: the buffered layer drives the rest
// of the handshake when it next reads, writes or is selected.
NI_RC NiBufSSLStartOnClientConn(NI_HDL hdl, const char *targetHostName, const char *matchParam, int authType,
                                void *credHdl, int timeout);
NI_RC NiBufSSLStartOnServerConn(NI_HDL hdl, int authType, int timeout, void *credHdl);

// ---- route strings and records -------------------------------------------------------------

#define NI_ROUTE_EYE "NI_ROUTE"
#define NI_ROUTE_VERSION 2
#define NI_ROUTE_HDR_LEN 24
#define NI_ROUTE_AREA_MAX 10000
#define NI_ROUTE_MAX_LEN (NI_ROUTE_HDR_LEN + NI_ROUTE_AREA_MAX)
#define NI_ROUTE_SERVICE "3299"
#define NI_ROUTE_MAX_HOPS 255

#define NI_ROUTE_HOST_LEN 256
#define NI_ROUTE_SERV_LEN 32
#define NI_ROUTE_PASS_LEN 113

// The record as it travels to the first router.
typedef struct ni_iroute {
  unsigned char eye[9];
  unsigned char routeVersion;
  unsigned char niVersion;
  unsigned char entries;
  unsigned char talkmode;
  unsigned char reserved[2];
  unsigned char rest;
  unsigned char lenBE[4];
  unsigned char offsetBE[4];
  unsigned char area[NI_ROUTE_AREA_MAX];
} ni_iroute;

typedef struct NI_ROUTE_HOP {
  char hostname[NI_ROUTE_HOST_LEN];
  NI_NODEADDR nodeAddr;
  char service[NI_ROUTE_SERV_LEN];
  uint16_t port; // host order
  char password[NI_ROUTE_PASS_LEN];
  uint32_t src_entries;
  uint32_t rst_entries;
} NI_ROUTE_HOP;

typedef struct NI_ROUTE_TABLE {
  char hostname[NI_ROUTE_HOST_LEN];
  char service[NI_ROUTE_SERV_LEN];
} NI_ROUTE_TABLE;

NI_RC NiBufIHostToRoute(const char *pRoute, const char *pService, unsigned char talkmode, FILE **ppTF,
                        ni_iroute *pRecord);
NI_RC NiBufIAddRouteEntry(const char *pHost, const char *pService, const char *pPassword, FILE **ppTF,
                          ni_iroute *pRecord);
// Takes the entry at *pOffset; every output may be null; *pPortNet in network order.
NI_RC NiBufIRouteGetNext(const ni_iroute *pRecord, uint32_t *pOffset, int protocol, FILE **ppTF, char *pHost,
                         char *pService, char *pPassword, NI_NODEADDR *pNodeAddr, uint16_t *pPortNet,
                         unsigned char *pPreceding);
NI_RC NiBufIRouteToTable(int *pCount, const ni_iroute *pRecord, NI_ROUTE_TABLE *pTable, int tableSize,
                         FILE **ppTF);
NI_RC NiRouteToTable(int *pCount, const char *pRouteString, NI_ROUTE_TABLE *pRouteTable, int tableSize);
// The router's reader: takes the next hop of a received record of routeLen
// bytes and updates the record in place.
NI_RC NiRouteGetNext(unsigned char *pRouteData, int routeLen, NI_ROUTE_HOP *pHop, unsigned char resolve);
NI_RC NiModifyRoute(char *pRouteString, int bufferLen, const char *pHostName, const char *pServName);
// A copy of the route string with its passwords masked.
NI_RC NiSecStr2(const char *pInStr, char *pSecStr, int bufferLen);

// ---- the connect under every connect call --------------------------------------------------

NI_RC NiBufIConnect(const char *pHost, const char *pService, const NI_NODEADDR *pNodeAddr, uint16_t portNet,
                    int protocol, int timeout, unsigned char raw, unsigned char buffered, FILE **ppTF,
                    NITAB **ppHdl);

// ---- handle passing ----------------------------------------------------------------------
// A connection or listen handle goes to the local process at the other end
// of a buffered Unix domain connection: offer (opcode 8 with the pass data),
// the receiver's process id (opcode 5), the descriptors, the receipt
// (opcode 6). Both ends accept only a peer of this user (or the configured
// one); the receiver takes only the states and descriptors an NI handle of
// the offered kind can have.

// Pass data of an offer.
#define NI_PASS_DATA_LEN 6

// 0 when the transfer is complete, NIETIMEOUT while it runs on; settings 1
// passes the handle's own talk mode, buffering and block mode, 0 makes the
// receiver's handle buffered, message mode and non-blocking.
NI_RC NiBufSendHandle(NI_HDL hdl, NI_HDL sendHdl, int timeout, unsigned char settings);
// The handle the peer passed: 0, NIETIMEOUT (also while a user message
// waits: it is never replaced), NIEPING for a pong, or a failure.
NI_RC NiBufGetSentHdl(NI_HDL hdl, int timeout, NI_HDL *pOutHdl);
NI_RC NiBufISendSocket(NITAB *pHdl, NI_XHDL *pXhdl, SI_SOCK *pSock, int pid);
// The receiver's side once the offer is answered: the descriptors into a new
// handle; NIEACCEPT when it waits to be collected, NIETIMEOUT before the first
// descriptor arrived.
NI_RC NiBufIRecvHdl(NITAB *pHdl, NI_XHDL *pXhdl, int timeout);
// Opcodes 5, 6 and 8 on a buffered handle.
NI_RC NiBufIProcPassing(NITAB *pHdl, NI_XHDL *pXhdl, int opcode, const unsigned char *data, int dataLen);
// The sending side gives its transfer up, or ends it.
void NiBufIEndTransfer(NITAB *pHdl, NI_XHDL *pXhdl);

KUV_END_C
