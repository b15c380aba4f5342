// Gateway connections over NI: connect, listen, accept, read, write, close,
// name and service lookups, the local name of a handle (a local stream
// socket reports the port of its path). A host program may switch to
// buffered NI handles, install a log callback, a handle-information callback
// and a statistics record; the library itself installs none of them.
#pragma once

#include <stdint.h>

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

#define GW_UDS_PATH_PREFIX "/tmp/.kuvstream"

// Action passed to every log call.
#define GW_LOG_ACTION 1
// Logging mask bit: NI failures and results.
#define GW_LOG_NI 0x02

// SSL state bits of a handle as NI reports them.
#define GW_SSL_READ_PENDING 0x02
#define GW_SSL_WRITE_PENDING 0x04
#define GW_SSL_ON 0x08

// Flags of GwSelSet and GwSelClear.
#define GW_SEL_READ 0x01
#define GW_SEL_WRITE 0x02
#define GW_SEL_CONNECT 0x04

class NISEL;

typedef void (*GW_LOG_FUNC)(int action, const char *format, ...);

// The host program's record of a handle (fields used here).
typedef struct GW_HDL_INFO {
  unsigned char no_handshake; // set: pending SSL handshakes are left alone
  unsigned int ssl_state;
} GW_HDL_INFO;
typedef GW_HDL_INFO *(*GW_HDL_INFO_FUNC)(NI_HDL handle);

// A counter past 999999 is held as millions and the rest below 1000000.
typedef struct GW_STAT_COUNT {
  uint32_t millions;
  uint32_t units;
} GW_STAT_COUNT;

typedef struct GW_STAT_TIME {
  uint32_t sec;
  uint32_t usec;
} GW_STAT_TIME;

typedef struct GW_STAT_IO {
  GW_STAT_COUNT count;
  GW_STAT_COUNT timeouts;
  GW_STAT_COUNT bytes;
  GW_STAT_TIME total;
  uint32_t shortest_us;
  uint32_t longest_us;
} GW_STAT_IO;

// Statistics, maintained while `enabled` is non-zero.
typedef struct GW_STAT {
  int enabled;
  GW_STAT_COUNT host_lookup_failed;
  GW_STAT_COUNT addr_lookup_failed;
  GW_STAT_COUNT serv_lookup_failed;
  GW_STAT_COUNT port_lookup_failed;
  GW_STAT_IO reads;
  GW_STAT_IO writes;
  GW_STAT_COUNT io_failed;
} GW_STAT;

KUV_BEGIN_C

// Module settings, meant to be set once before connections are made.
extern unsigned int loc_gw_max_ni_queue_len;
extern GW_LOG_FUNC GwNiWriteLogEntry;
extern int loc_gw_logging_mask;
extern GW_HDL_INFO_FUNC GwGetHandleInfo_ptr;
extern GW_STAT *gw_stat;
extern int resolve_phys_addr;

void GwLogDefCallback(GW_LOG_FUNC callback, int logging_mask);
void GwDefGetHdlInfoCallback(GW_HDL_INFO_FUNC callback);
// 0: plain NI handles; else buffered ones with this send-queue limit.
void GwSetNiBuf(unsigned int queue_length);
void GwConfigureNiBuffer(NI_HDL handle);

// Protocol 0 takes NI's default.
int GwConnect(const char *host, const char *service, int timeout_ms, NI_HDL *handle, int protocol);
int GwListen(const char *service, NI_HDL *handle);
int GwListen2(uint16_t *port, NI_HDL *handle);
int GwAccept(NI_HDL listen_handle, int timeout_ms, NI_HDL *handle, NI_NODEADDR *peer);
// Buffered: a full send queue is NIEQUE_FULL with nothing written.
int GwWrite(NI_HDL handle, const void *buffer, int length, int timeout_ms, int *written);
// Buffered: what does not fit the caller's buffer stays for the next read.
int GwRead(NI_HDL handle, void *buffer, int length, int timeout_ms, int *read);
int GwClose(NI_HDL handle);
// One datagram, its sender not asked for; counted as a read.
int GwNiDgHdlRecvFrom(NI_HDL handle, void *buffer, int size, int *length);
// Registers or clears GW_SEL_* interests of a handle in a select set.
int GwSelSet(NISEL *select_set, NI_HDL handle, int flags, const void *user_data);
int GwSelClear(NISEL *select_set, NI_HDL handle, int flags);
// SSL on a gateway connection: plain handles (clients with a time-out) start
// it through NI and report its state; buffered ones report 8 and leave the
// handshake to the buffered layer.
int GwSSLStartOnClientConn(NI_HDL handle, const char *target_host, const char *match_param, int auth_type,
                           void *cred_hdl, int timeout_ms, int *ssl_state);
int GwSSLStartOnServerConn(NI_HDL handle, int auth_type, int timeout_ms, void *cred_hdl, int *ssl_state);

int GwServToNo(const char *service, unsigned short *port);
char *GwNoToServ(unsigned short port, char *buffer, unsigned size);
// -8 for a null argument; "%%..." and route strings ("/H/" with more) are
// refused with -2 (recorded) and never looked up.
int GwHostToAddr(const char *host, NI_NODEADDR *address);
char *GwAddrToHost(const NI_NODEADDR *address, char *buffer, unsigned size);
// Without log or count; "???" on failure.
char *GwAddrToHost2(const NI_NODEADDR *address, char *buffer, unsigned size);
// Null on failure.
char *GwAddrToHostCanon(const NI_NODEADDR *address, char *buffer, unsigned size);
int GwNiSetResolveTimeout(int limit_ms);
int GwNiSetResolveTimeoutFunc(void);
void GwNiSetResolvePhysAddr(int on);

int GwHdlGetName(NI_HDL handle, NI_NODEADDR *address, unsigned short *port);
// The port that follows GW_UDS_PATH_PREFIX in a socket path, else 0.
unsigned short GwUdsPathPort(const char *path);
// Microseconds between two statistic clock readings, across one wrap; a
// difference of 4293967296 or more counts as 0.
uint32_t GwElapsedUs(uint32_t start, uint32_t end);

KUV_END_C
