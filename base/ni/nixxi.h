// NI internals: the handle record, the code texts and names, the recording of
// failures, the translation of failed socket calls, the trace masks, the
// process-wide settings read by those, and the address/port separator.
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

#include "base/ni/nixx.h"
#include "base/si/sixx.h"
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
#define NI_SSL_CONNECTED 8

struct NI_XHDL;
struct NI_XHDL_OPS;
struct NIACLIMPL;
struct NITAB;
typedef void (*NI_ACCEPT_INIT_FUNC)(struct NITAB *hdl);
typedef void (*NI_TC_CALLBACK)(NI_HDL hdl, void *userData);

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
      uint32_t mMaxValidPacketLen;
    } con;
  };
} NITAB;

// A thread's own NI record.
typedef struct NI_THR_GLOB {
  char hostName[256];
  char addrStr[48];
  NI_NODEADDR localAddr;
} NI_THR_GLOB;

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
// NiIErrorName with the process trace.
const char *NiErrStr(NI_RC rc);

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

// The calling thread's NI record, or null.
NI_THR_GLOB *NiIGetThrGlob(void);

KUV_END_C
