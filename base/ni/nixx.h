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

KUV_END_C
