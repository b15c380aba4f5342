// Network interface (NI): return codes, node addresses and the address texts.
//
// Every NI function reports failure as a negative NI_RC and leaves the
// details in the calling thread's error information (component
// "NI (network interface)").
//
// A peer is named by one type, NI_NODEADDR: 16 bytes in IPv6 form, network
// byte order. IPv4 peers are held IPv4-mapped (::ffff:a.b.c.d). Ports cross
// these calls in host byte order unless a comment says otherwise.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "flat/kuvdefs.h"

typedef int NI_RC;
typedef int NI_HDL;

// ---- return codes ----------------------------------------------------------------

#define NIEINTERN -1
#define NIEHOST_UNKNOWN -2
#define NIESERV_UNKNOWN -3
#define NIESERV_USED -4
#define NIETIMEOUT -5
#define NIECONN_BROKEN -6
#define NIETOO_SMALL -7
#define NIEINVAL -8
#define NIECONN_REFUSED -10
#define NIEPING -11
#define NIECONN_PENDING -12
#define NIEVERSION -13
#define NIENOFREEPORT -15
#define NIEMYHOST_VERIFY -16
#define NIEZPC_FAILURE -17
#define NIEOPCODE -18
#define NIEQUE_FULL -19
#define NIETOO_BIG -20
#define NIEACCEPT -21
#define NIEPASSED -22
#define NIENO_ANSWER -23
#define NIECALL -24
#define NIEACLDENY -25
#define NIEACLLOAD -26
#define NIESSL_ERROR -29
#define NIESSL_CONN_CLOSED -30
#define NIESSL_BAD_KSSL_HDL -31
#define NIESSL_BAD_AUTH_TYPE -32
#define NIESSL_PEER_INFO_FAILED -33
#define NIESSL_NO_CLIENT_CERT -34
#define NIESSL_NO_SERVER_CERT -35
#define NIESSL_NO_SSL3_REQUEST -36
#define NIESSL_SERVER_CERT_MISMATCH -37
#define NIESSL_PSE_ERROR -38
#define NIESSL_CRED_NOT_FOUND -39
#define NIESSL_BAD_TARGET_NAME -40
#define NIESSL_BAD_MATCH_TYPE -41
#define NIESSL_BAD_MATCH_VALUE -42
// The router's codes, carried back in router error messages.
#define NIEROUT_HOST_UNKNOWN -90
#define NIEROUT_SERV_UNKNOWN -91
#define NIEROUT_CONN_REFUSED -92
#define NIEROUT_INTERN -93
#define NIEROUT_PERM_DENIED -94
#define NIEROUT_CONN_BROKEN -95
#define NIEROUT_VERSION -96
#define NIEROUT_CANCELED -97
#define NIEROUT_SHUTDOWN -98
#define NIEROUT_INFO_DENIED -99
#define NIEROUT_OVERFLOW -100
#define NIEROUT_MODE_DENIED -101
#define NIEROUT_NOCLIENT -102
#define NIEROUT_EXTERN -103
#define NIEROUT_ZPC_FAILURE -104

// Component of every NI error information, and the version number recorded.
#define NI_COMPNAME_STR_INIT "NI (network interface)"
#define NI_VERSION 40

// ---- node addresses ------------------------------------------------------------------

typedef struct NI_NODEADDR {
  unsigned char addr[16];
} NI_NODEADDR;

// Buffer sizes, terminator included.
#define NI_IPv4ADDR_STR_LEN 16
#define NI_NODEADDR_STR_LEN 46
#define NI_ADDRMASK_STR_LEN 92
#define NI_SERVNO_STR_LEN 6

#define NI_ADDR_ANY_STR_I4 "0.0.0.0"
#define NI_ADDR_LOCAL_STR_I4 "127.0.0.1"
#define NI_ADDR_ANY_STR_I6 "::"
#define NI_ADDR_LOCAL_STR_I6 "::1"
#define NI_LOCALHOST_STR "localhost"
#define NI_MAX_HOSTNAME_LEN 256

KUV_BEGIN_C

// Texts of the codes that callers format themselves, and the text of
// anything unknown.
extern const char *const NI_EINTERN_STR;
extern const char *const NI_EHOST_UNKNOWN_STR;
extern const char *const NI_ESERV_UNKNOWN_STR;
extern const char *const NI_ESERV_USED_STR;
extern const char *const NI_ETIMEOUT_STR;
extern const char *const NI_ECONN_BROKEN_STR;
extern const char *const NI_EINVAL_STR;
extern const char *const NI_ECONN_REFUSED_STR;
extern const char *const NI_ECONN_PENDING_STR;
extern const char *const NI_EVERSION_STR;
extern const char *const NI_ENOFREEPORT_STR;
extern const char *const NI_EMYHOST_VERIFY_STR;
extern const char *const NI_ERROR_STR;
extern const char *const NI_COMPNAME_STR;

// ::ffff:0.0.0.0, ::ffff:127.0.0.1, :: and ::1.
extern const NI_NODEADDR NI_ADDR_ANY_I4_INIT;
extern const NI_NODEADDR NI_ADDR_LOCAL_I4_INIT;
extern const NI_NODEADDR NI_ADDR_ANY_I6_INIT;
extern const NI_NODEADDR NI_ADDR_LOCAL_I6_INIT;
// The any and loopback address of the active protocol: the IPv4 ones until
// NI initialisation activates IPv6, and again after NI ends.
extern NI_NODEADDR NI_ADDR_ANY_INIT;
extern NI_NODEADDR NI_ADDR_LOCAL_INIT;

// The one test of the mapped form: bytes 0 to 9 zero, 10 and 11 0xFF.
int NiIIsIPv4Addr(const NI_NODEADDR *pNodeAddr);

// Conversions. IPv4 values are 32 bits in network order. NiTransNodeToIPv4
// takes bytes 12 to 15 without testing the mapped form.
NI_NODEADDR NiTransIPv4ToNode(uint32_t ipv4);
uint32_t NiTransNodeToIPv4(NI_NODEADDR nodeAddr);
NI_NODEADDR NiTransRawToNode(struct in6_addr raw);
struct in6_addr NiTransNodeToRaw(NI_NODEADDR nodeAddr);
uint32_t NiTransRawToIPv4(struct in_addr raw);
struct in_addr NiTransIPv4ToRaw(uint32_t ipv4);

// Address to text: dotted for IPv4 (16 bytes needed), the platform's numeric
// form otherwise (46 bytes needed); a null address is "0.0.0.0". The flag is
// accepted for every address and changes nothing; callers pass 1.
NI_RC NiAddrToStr(const NI_NODEADDR *pNodeAddr, char *pNodeAddrStr, unsigned int bufferLen,
                  unsigned char flag);
// The buffer, or "<ERR>".
KUV_API const char *NiAddrToStr2(const NI_NODEADDR *pNodeAddr, char *pNodeAddrStr, unsigned int bufferLen,
                                 unsigned char flag);
// The calling thread's text (valid until its next call), or "*** ERROR ***".
KUV_API const char *NiAddrToStrStatic(const NI_NODEADDR *pNodeAddr, unsigned char flag);
// "address/prefix" or "address/mask" (92 bytes needed).
NI_RC NiAddrMaskToStr(const NI_NODEADDR *pNodeAddr, const NI_NODEADDR *pNodeAddrMask, char *pNodeAddrStr,
                      unsigned int bufferLen);

// Text to address and mask: prefixes ("/n"), wildcard octets ("*"), octets
// written bit by bit ("0000xxxx"), brackets around IPv6 text. *pFlag (when
// given) is 1 when a prefix or a wildcard was written. On failure the
// outputs hold whatever was written so far (the address starts as 0xab bytes).
NI_RC NiStrToAddrMask(const char *pNodeAddrStr, NI_NODEADDR *pNodeAddr, NI_NODEADDR *pNodeAddrMask,
                      unsigned char *pFlag);
// A plain address: text with a prefix or wildcard is refused.
NI_RC NiStrToAddr(NI_NODEADDR *pNodeAddr, const char *pNodeAddrStr);
// "host", "host:service", "[ipv6]:service" or "*:service" (the last only with
// a mask output). A host that is no address text is looked up as a name.
NI_RC NiStrToAddrAndPort(const char *pStr, NI_NODEADDR *pNodeAddr, NI_NODEADDR *pNodeAddrMask,
                         unsigned short *pServNo);

// 1 when A and B agree in every bit set in the mask.
unsigned char NiAddrMatch(const NI_NODEADDR *pNodeAddrA, const NI_NODEADDR *pNodeAddrB,
                          const NI_NODEADDR *pNodeAddrMask);
// 1 when both texts are plain addresses and equal.
unsigned char NiAddrStrMatch(const char *pNodeAddrStrA, const char *pNodeAddrStrB);

// Port (host order) as decimal text; 6 bytes needed.
NI_RC NiServToStr(unsigned int servNo, char *pServNoStr, unsigned int bufferLen);
const char *NiServToStr2(unsigned int servNo, char *pServNoStr, unsigned int bufferLen);

// Address of a host name or numeric text; null is the loopback address.
KUV_API NI_RC NiHostToAddr(const char *pHostName, NI_NODEADDR *pNodeAddr);

// Leading bits the addresses of two hosts share (0 to 128), or -1.
int NiGuessDistance(const char *pHostNameA, const char *pHostNameB);

// ---- waits, talk modes and directions --------------------------------------------

// A time-out that waits without limit (0 only tries; others are milliseconds).
#define NI_BLOCK -1

// Talk modes of reads and writes: framed messages, raw bytes, framed router
// records.
#define NI_MESG_IO 0
#define NI_RAW_IO 1
#define NI_ROUT_IO 2

#define NI_READ 1
#define NI_WRITE 2

#define NI_SHUT_RD 0
#define NI_SHUT_WR 1
#define NI_SHUT_RDWR 2

// Protocol flags of connects and listen handles: 0 takes the IP policy and the
// Unix domain rules of the call.
#define NI_PROTO_FAM_UNSPEC 0
#define NI_PROTO_FAM_LOCAL 1
#define NI_PROTO_FAM_IPv4 2
#define NI_PROTO_FAM_IPv6 4

// ---- start and stop --------------------------------------------------------------------

// Counted start: the first call sets NI up with its table size (2048 for
// NiInit, 1 to 65536 otherwise), later ones only count. Each NiExit undoes
// one start; the last one closes every handle and ends NI. Calls are expected
// from one thread at a time (process and thread attach and detach).
extern int16_t niIsInitialized;
KUV_API NI_RC NiInit(void);
NI_RC NiInit2(int maxHandles);
NI_RC NiInit3(int maxHandles, void *unused);
KUV_API NI_RC NiExit(void);
// The calling thread's NI record: made by NiThrInit, freed by NiThrExit (or
// when the thread ends).
NI_RC NiThrInit(void);
void NiThrExit(void *pThrGlob);


// ---- the public calls on handles -----------------------------------------------------------
//
// Every call that takes a handle validates it first (NIEINVAL "%s: invalid
// hdl %d"), then its arguments in their order. Ports are in host order here.

#define NI_MAX_SERVNAME_LEN 32
// A listen port of 0 lets the system choose; 0xFFFF searches the configured range.
#define NI_FINDSERV_OS 0

// Handle parameters this layer answers itself (60 to 66 belong to buffered handles).
#define NIHP_SINGLE_READ 50
#define NIHP_CHECK_EXPECTED 51

// The code's symbolic name ("NIETIMEOUT"; "*** ERROR ***" for unknown values)
// with the process trace.
const char *NiErrStr(NI_RC rc);

// The SSL state of a handle (NiHdlGetSSLState): 0 without SSL; ACTIVE while
// a handshake runs or after it, CONNECTED once it is complete, READ and
// WRITE what the session waits for.
#define NI_SSL_ACTIVE 0x01
#define NI_SSL_READ 0x02
#define NI_SSL_WRITE 0x04
#define NI_SSL_CONNECTED 8

// Global parameter numbers.
#define NIP_PORTRANGE 1
#define NIP_MAXPORT 2
#define NIP_MINPORT 3
#define NIP_HSBUF_OPCODE 4
#define NIP_HSBUF_INDEX_SIZE 5
#define NIP_NI_VERSION 6
#define NIP_FRAGTEST 9
#define NIP_CONNLOCAL 10
#define NIP_UDS_PATH 11
#define NIP_QUEUE_LEN 12
#define NIP_QTEST 13
#define NIP_LOCAL_ADDR 14
#define NIP_DNS_TRC_LIMIT 15
#define NIP_DNS_TIME_FUNC 16
#define NIP_TRACE_ALL 17
#define NIP_INC_SERV_NO 18
#define NIP_CONT_IN_RANGE 19
#define NIP_POLL_TRC_LIMIT 20
#define NIP_HOSTBUF_TIMEOUT 21
#define NIP_HOSTBUF_TIMEOUT_INVALID 22
#define NIP_SOCK_BUFFER_SIZE 23
#define NIP_AUTO_RESOLVE_KUV_PORTS 24
#define NIP_TRACE_CONNECT_ERRORS 25
#define NIP_DISABLE_UDS_FOR_LISTEN_HANDLES 26
#define NIP_MAX_GLOBAL 26

// Datatypes of a parameter value.
#define NI_DT_BOOL 1
#define NI_DT_RAW 2
#define NI_DT_USHORT 3
#define NI_DT_UINT 4
#define NI_DT_NODEADDR 5
#define NI_DT_VOIDPTR 6
#define NI_DT_UCPTR 7
#define NI_DT_ALLOCFUNC 8

// Allocates a message buffer of the buffered layer (NiBufAlloc's shape).
struct NIBUFFER;
typedef NI_RC (*NI_ALLOC_FUNC)(struct NIBUFFER **ppBuffer, int length, const char *name);

typedef struct NI_PARAM_DATA {
  unsigned char param;
  unsigned char datatype;
  union {
    unsigned char bool_val;
    unsigned char raw_val;
    uint16_t ushort_val;
    uint32_t uint_val;
    NI_NODEADDR nodeaddr_val;
    void *voidptr_val;
    char *ucptr_val; // NIP_UDS_PATH; a get needs a buffer of 108 bytes
    NI_ALLOC_FUNC allocfunc_val;
  } value;
} NI_PARAM_DATA;

NI_RC NiSetParamEx(NI_PARAM_DATA *pParamData);
NI_RC NiGetParamEx(NI_PARAM_DATA *pParamData);

struct SI_SOCK;
struct NI_MACADDR;

KUV_API NI_RC NiServerHandle(const char *pServName, NI_HDL *pHandle);
KUV_API NI_RC NiBufServerHandle(const char *pServName, NI_HDL *pHandle);
NI_RC NiServerHandleForPort(uint16_t *pServNo, NI_HDL *pHandle);
NI_RC NiBufServerHandleForPort(uint16_t *pServNo, NI_HDL *pHandle);
NI_RC NiServerHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t *pServNo, NI_HDL *pHandle);
NI_RC NiBufServerHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t *pServNo, NI_HDL *pHandle);
NI_RC NiBufServerHandleForAddrReuse(const NI_NODEADDR *pNodeAddr, uint16_t *pServNo, NI_HDL *pHandle,
                                    unsigned char reuse);
NI_RC NiServerHandleEx(const NI_NODEADDR *pNodeAddr, uint16_t *pServNo, int protocol, unsigned char buffered,
                       NI_HDL *pHandle);

// Connects by host and service (a host may be a route string). Buffered
// connects, NiHandleEx and NiHandleForAddrEx also hand out the handle with
// NIECONN_PENDING; the others only with 0.
NI_RC NiHandle(const char *pHostName, const char *pServName, int timeout, NI_HDL *pHandle);
NI_RC NiRawHandle(const char *pHostName, const char *pServName, int timeout, NI_HDL *pHandle);
NI_RC NiBufHandle(const char *pHostName, const char *pServName, int timeout, NI_HDL *pHandle);
NI_RC NiBufRawHandle(const char *pHostName, const char *pServName, int timeout, NI_HDL *pHandle);
NI_RC NiHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int timeout, NI_HDL *pHandle);
KUV_API NI_RC NiRawHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int timeout, NI_HDL *pHandle);
NI_RC NiBufHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int timeout, NI_HDL *pHandle);
KUV_API NI_RC NiBufRawHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int timeout, NI_HDL *pHandle);
NI_RC NiHandleForProto(const char *pHostName, const char *pServName, int protocol, int timeout, NI_HDL *pHandle);
NI_RC NiRawHandleForProto(const char *pHostName, const char *pServName, int protocol, int timeout, NI_HDL *pHandle);
NI_RC NiBufHandleForProto(const char *pHostName, const char *pServName, int protocol, int timeout, NI_HDL *pHandle);
NI_RC NiBufRawHandleForProto(const char *pHostName, const char *pServName, int protocol, int timeout,
                             NI_HDL *pHandle);
NI_RC NiHandleEx(const char *pHostName, const char *pServName, int protocol, unsigned char raw,
                 unsigned char buffered, int timeout, FILE **ppTF, NI_HDL *pHandle);
NI_RC NiHandleForAddrEx(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int protocol, unsigned char raw,
                        unsigned char buffered, int timeout, FILE **ppTF, NI_HDL *pHandle);

NI_RC NiAcceptEx2(NI_HDL hdl, int timeout, FILE **ppTF, NI_HDL *pOutHandle, NI_NODEADDR *pNodeAddr,
                  uint16_t *pServNo, unsigned char useNames);
KUV_API NI_RC NiAcceptEx(NI_HDL hdl, int timeout, NI_HDL *pOutHandle, NI_NODEADDR *pNodeAddr, uint16_t *pServNo);
int NiGetHdlProto(NI_HDL hdl);
const char *NiGetProtoName(int flags);

// Framed (or raw) data. NiRead consumes the peer's internal messages: a ping
// is answered and gives NIEPING, a peer's error gives its code.
KUV_API NI_RC NiWrite(NI_HDL hdl, const void *pData, int dataLen, int timeout, int *pWritten);
KUV_API NI_RC NiRawWrite(NI_HDL hdl, const void *pData, int dataLen, int timeout, int *pWritten);
KUV_API NI_RC NiRead(NI_HDL hdl, void *pBuffer, int bufferLen, int timeout, int *pRead);
KUV_API NI_RC NiRawRead(NI_HDL hdl, void *pBuffer, int bufferLen, int timeout, int *pRead);

// SSL on a connection (see the internals of the same names): a client start
// on a connected handle, a server start on an accepted one; the SSL-aware
// write and read, which with no data only push a running handshake or
// pending output, and tell in *pSslState what the session waits for.
NI_RC NiSSLStartOnClientConn(NI_HDL hdl, const char *targetHostName, const char *matchParam, int authType,
                             void *credHdl, int timeout, int *pSslState);
NI_RC NiSSLStartOnServerConn(NI_HDL hdl, int authType, int timeout, void *credHdl, int *pSslState);
NI_RC NiWriteWithSslState(NI_HDL hdl, const void *pData, int dataLen, int timeout, unsigned *pWritten,
                          unsigned *pSslState);
NI_RC NiReadWithSslState(NI_HDL hdl, void *pBuffer, int bufferLen, int timeout, unsigned *pRead,
                         unsigned *pSslState);
NI_RC NiHdlSetParamNoSslSessionDone(NI_HDL hdl, unsigned char value);
NI_RC NiHdlGetSSLState(NI_HDL hdl, int *pSslState);

NI_RC NiPeekEx(NI_HDL hdl, int mode, unsigned char raw, int timeout);
NI_RC NiPeek(NI_HDL hdl, int timeout);
NI_RC NiWriteOK(NI_HDL hdl, int timeout);
NI_RC NiRawPeek(NI_HDL hdl, int timeout);
NI_RC NiRawWriteOK(NI_HDL hdl, int timeout);
NI_RC NiCheckEx(NI_HDL hdl, int timeout, unsigned char ping, int *pSent);
NI_RC NiCheck2(NI_HDL hdl, int timeout, int *pFailCount);
NI_RC NiCheck2Cancel(NI_HDL hdl);

NI_RC NiHdlToSock(NI_HDL hdl, int *pSocketNo);
NI_RC NiGetRawSocket(NI_HDL hdl, int *pSocketNo);
NI_RC NiGetSiSocket(NI_HDL hdl, struct SI_SOCK *pSocket);
NI_RC NiSockToHdl(int socketNo, NI_HDL *pHandle);
KUV_API NI_RC NiCloseHandle(NI_HDL hdl);
// As NiCloseHandle; a listen handle's Unix domain socket file stays.
NI_RC NiCloseHandleKP(NI_HDL hdl);
KUV_API NI_RC NiShutdownHandle(NI_HDL hdl, int howto);
// Sleeps; with trace 1 the sleep is traced.
void NiIWait(int milliSec, unsigned char trace);

// ---- names -------------------------------------------------------------------------------

KUV_API NI_RC NiMyHostName(char *pHostName, int bufferLen);
// The own fully qualified name; *pDomain (when given) points behind its first '.', or null.
NI_RC NiGetOwnFQDN(char *pHostName, unsigned bufferLen, char **pDomain);
NI_RC NiGetNodeAddrList(NI_NODEADDR *pNodeAddrList, void *reserved, unsigned listSize, unsigned *pFound);
NI_RC NiGetMacAddrList(struct NI_MACADDR *pMacAddrList, unsigned listSize, unsigned *pFound);
NI_RC NiHostToAddr2(const char *pHostName, int protocol, NI_NODEADDR *pNodeAddr);
// Every address of a name in a list the caller frees; on failure no list.
NI_RC NiHostToAddr3(const char *pHostName, int protocol, NI_NODEADDR **ppNodeAddrList, unsigned *pListSize);
// The name in the calling thread's buffer (the numeric form when it has none).
const char *NiAddrToHost(const NI_NODEADDR *pNodeAddr);
NI_RC NiAddrToHost2(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen);
KUV_API NI_RC NiAddrToHostCanon2(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen);
KUV_API NI_RC NiSetHostBufTimeout(unsigned seconds);
KUV_API NI_RC NiSetHostBufTimeoutInvalid(unsigned seconds);
KUV_API NI_RC NiGetHostBufTimeout(unsigned *pSeconds);
KUV_API NI_RC NiGetHostBufTimeoutInvalid(unsigned *pSeconds);
// Port (host order) of a service name or number; 0 on failure.
KUV_API NI_RC NiServToNo(const char *pServName, unsigned short *pServNo);
NI_RC NiNoToServ2(unsigned short servNo, char *pServName, unsigned bufferLen);
KUV_API NI_RC NiMyAddrVerify(const char *pMyHostName, int timeout, NI_NODEADDR *pNodeAddr);
KUV_API NI_RC NiMyAddrCheck(const char *pMyHostName, NI_NODEADDR *pNodeAddr);

// ---- parameters, handle information and statistics ----------------------------------------

// Global parameters 1-6, 9, 10, 13, 17 and 26 with plain values; -1 on failure.
int NiGetParam(unsigned char param);
KUV_API NI_RC NiSetParam(unsigned char param, int value);
// Records an NI code unless the thread's information already tells it.
int NiErrSet(int rc);
KUV_API void NiWait(int milliSec);
KUV_API void NiWaitSilent(int milliSec);
KUV_API unsigned short NiNetServno(unsigned short port);
unsigned short NiHostServno(unsigned short port);
int NiReadPending(NI_HDL hdl);
// Plain handle: bytes of a partly written message. Buffered handle: 0 only
// when nothing is begun and nothing waits in its queue.
int NiWritePending(NI_HDL hdl);
NI_RC NiHdlGetPeer(NI_HDL hdl, NI_NODEADDR *pNodeAddr, unsigned short *pServNo, char *pPath);
NI_RC NiHdlGetSavedPeer(NI_HDL hdl, NI_NODEADDR *pNodeAddr, unsigned short *pServNo);
NI_RC NiHdlGetName(NI_HDL hdl, NI_NODEADDR *pNodeAddr, unsigned short *pServNo, char *pPath);
NI_RC NiHdlSetBlockmode(NI_HDL hdl, int blockMode);
int NiHdlGetBlockmode(NI_HDL hdl);
NI_RC NiHdlSetMaxValidPacketLen(NI_HDL hdl, unsigned len);
NI_RC NiHdlGetMaxValidPacketLen(NI_HDL hdl, unsigned *pMaxValidPacketLen);
KUV_API NI_RC NiHdlGetStatus(NI_HDL hdl);
NI_RC NiHdlSetTrace(NI_HDL hdl, unsigned char on);
unsigned char NiHdlGetTrace(NI_HDL hdl);
void NiSetTraceAll(void);
void NiClearTraceAll(void);
void NiHdlDump(NI_HDL hdl);
NI_RC NiHdlDump2(NI_HDL hdl, char *pBuffer, unsigned bufferLen);
void NiDumpNiHdls(void);
NI_RC NiSetSingleRead(NI_HDL hdl, unsigned char on);
unsigned char NiGetSingleRead(NI_HDL hdl);
NI_RC NiSetHdlParamEx(NI_HDL hdl, const struct NI_PARAM_DATA *pParamData);
NI_RC NiGetHdlParamEx(NI_HDL hdl, struct NI_PARAM_DATA *pParamData);
NI_RC NiSetHdlParam(NI_HDL hdl, unsigned char param, void *pValue);
NI_RC NiGetHdlParam(NI_HDL hdl, unsigned char param, int *pValue);
int NiGetMaxSockets(unsigned count);
int NiHdlGetConStat(NI_HDL hdl);
uint64_t NiHdlGetOutOctets(NI_HDL hdl);
uint64_t NiHdlGetInOctets(NI_HDL hdl);
uint32_t NiHdlGetOutMsgs(NI_HDL hdl);
uint32_t NiHdlGetInMsgs(NI_HDL hdl);
time_t NiHdlGetStartTime(NI_HDL hdl);

// ---- traffic control, peer version, handle index, addresses, profile parameters ----------

// Traffic control watches accepted connections: each registration names the
// traffic that must have happened on the connection by its deadline (amounts
// counted from the registration on; 0 sets no condition). A check that finds
// a connection still short of one amount past its deadline calls its
// callback, which typically closes it; a connection that has reached every
// amount is expected to be taken off by the program. NI runs no check itself.
typedef void (*NI_TC_CALLBACK)(NI_HDL hdl, void *userData);

typedef struct NI_TC_PARAM {
  int64_t checktime;   // seconds from the registration to the deadline; above 0
  uint64_t inOctets;   // bytes to be read
  uint64_t outOctets;  // bytes to be written
  uint32_t inMsgs;     // messages to be read
  uint32_t outMsgs;    // messages to be written
  void *userData;      // handed to the callback
  NI_TC_CALLBACK callback;
  unsigned char sslConnected; // the SSL handshake must be complete
} NI_TC_PARAM;

// Every field 0.
NI_RC NiTcInitParam(NI_TC_PARAM *pParam);
// Registers an accepted connection, or restarts its registration from now.
NI_RC NiTcAddHdl(NI_HDL hdl, NI_TC_PARAM *pParam);
// NIEINVAL (without a message) when the handle is not registered.
NI_RC NiTcDelHdl(NI_HDL hdl);
// One pass over the registered connections; callbacks run on the calling
// thread and may register, remove or close their own handle. Returns 0.
NI_RC NiTcCheck(void);

// The peer's NI version, asked over the connection; timeout bounds the send
// and the wait for the answer.
NI_RC NiGetPeerVersion(NI_HDL hdl, int timeout, int *pPeerVersion);
// The handle's slot in the handle table, or -1.
int NiGetHdlTblIdx(NI_HDL hdl);

// A raw address of the socket's family (4 or 16 bytes, or a Unix domain path
// of 108 bytes) and a port (network order; null for 0) as a node address, a
// port in host order and a path (a buffer of at least 108 bytes); every
// output may be null.
#define NI_UDS_PATH_LEN 108
NI_RC NiConvSiAddr(const struct SI_SOCK *pSocket, const unsigned char *pAddr, unsigned addrLen,
                   const uint16_t *pPortIn, NI_NODEADDR *pNodeAddr, uint16_t *pPort, char *pUDSPath,
                   unsigned udsPathLen);
// The same from a complete platform socket address of the socket's family.
NI_RC NiConvSiAddr2(const struct SI_SOCK *pSocket, const void *pSockAddr, int sockAddrLen, NI_NODEADDR *pNodeAddr,
                    uint16_t *pPort, char *pUDSPath, unsigned udsPathLen);

// The profile parameters a program may set: "is/hostbuffer_timeout_valid_entry"
// and "is/hostbuffer_timeout_invalid_entry" (seconds, 0 to 86400) and
// "is/socket_buffer_size" (bytes, 0 or 32768 to 10000000). Values are decimal
// numbers; NiTestPfParam only checks, NiSetPfParam also applies.
NI_RC NiTestPfParam(const char *name, const char *value);
NI_RC NiSetPfParam(const char *name, const char *value);

// ---- socket options ----------------------------------------------------------------------
// On/off values are read as one byte (1 on) and set from an int; sizes are
// set halved as the socket layer does. Listen handles take only the two
// address-reuse calls (on their IP socket, else the Unix domain one); the
// multicast interface calls take IPv4 sockets only.
NI_RC NiGetSO_ReuseAddr(NI_HDL hdl, unsigned char *pValue);
NI_RC NiSetSO_ReuseAddr(NI_HDL hdl, int onOff);
NI_RC NiGetSO_KeepAlive(NI_HDL hdl, unsigned char *pValue);
NI_RC NiSetSO_KeepAlive(NI_HDL hdl, int onOff);
NI_RC NiGetSO_Linger(NI_HDL hdl, unsigned char *pOnOff, int *pTimeout);
NI_RC NiSetSO_Linger(NI_HDL hdl, int onOff, int timeout);
NI_RC NiGetSO_SndBuf(NI_HDL hdl, int *pValue);
NI_RC NiSetSO_SndBuf(NI_HDL hdl, int size);
NI_RC NiGetSO_RcvBuf(NI_HDL hdl, int *pValue);
NI_RC NiSetSO_RcvBuf(NI_HDL hdl, int size);
NI_RC NiGetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR *pAddr);
NI_RC NiSetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR addr);
NI_RC NiGetIP_MulticastTTL(NI_HDL hdl, int *pHops);
NI_RC NiSetIP_MulticastTTL(NI_HDL hdl, int hops);
NI_RC NiGetTCP_NoDelay(NI_HDL hdl, unsigned char *pValue);
NI_RC NiSetTCP_NoDelay(NI_HDL hdl, int onOff);

// ---- datagram and multicast handles ----------------------------------------------------------
// Ports in host byte order; NI_FIND_FREE_PORT binds a free port of the
// configured range, 0 one the system chooses.

// IPv4-mapped 224.0.0.0/4, or ff00::/8.
#define NI_IS_ADDR_MULTICAST(a) ((NiIIsIPv4Addr(&(a)) && ((a).addr[12] & 0xF0) == 0xE0) || (a).addr[0] == 0xFF)

// IPv6 when IPv6 is in use, else IPv4.
NI_RC NiDgHdlCreate(NI_HDL *pHandle);
// The family of the address.
NI_RC NiDgHdlCreateForAddr(NI_HDL *pHandle, const NI_NODEADDR *pNodeAddr);
NI_RC NiDgHdlCreateForProto(NI_HDL *pHandle, int protocol);
// Address null: any. The bound port is written back.
NI_RC NiDgHdlBind3(NI_HDL hdl, const NI_NODEADDR *pNodeAddr, uint16_t *pServNo);
// Host null or empty: the any address of the IP policy.
NI_RC NiDgHdlBindName(NI_HDL hdl, const char *pHostName, const char *pServName);
// Fixes the peer; may be called again for another one.
NI_RC NiDgHdlConnect(NI_HDL hdl, const NI_NODEADDR *pNodeAddr, uint16_t servNo);
NI_RC NiDgHdlSend(NI_HDL hdl, const void *pData, int dataLen, int *pSent);
NI_RC NiDgHdlSendTo(NI_HDL hdl, const NI_NODEADDR *pNodeAddr, uint16_t servNo, const void *pData, int dataLen,
                    int *pSent);
// NIETIMEOUT on a non-blocking handle with nothing queued.
NI_RC NiDgHdlRecvFrom(NI_HDL hdl, NI_NODEADDR *pNodeAddr, uint16_t *pServNo, void *pBuffer, int bufferLen,
                      int *pReceived);
NI_RC NiDgHdlClose(NI_HDL hdl);
NI_RC NiDgHdlJoinGroup(NI_HDL hdl, const NI_NODEADDR *pMcNodeAddr);
NI_RC NiDgHdlLeaveGroup(NI_HDL hdl, const NI_NODEADDR *pMcNodeAddr);
// Joins (join 1) or leaves a group on an interface (null: any; IPv6 always any).
NI_RC NiIDgHdlGroupAdm(struct NITAB *pHdl, const NI_NODEADDR *pMcNodeAddr, const NI_NODEADDR *pIfAddr,
                       unsigned char join);
// 0 when a datagram sent to the group on this host reaches two local
// members; NIEINTERN when it does not (or sending is not permitted).
NI_RC NiDgSendToMulticastAddrLocalCheck(const NI_NODEADDR *pMcAddr);

KUV_END_C
