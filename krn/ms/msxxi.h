// Message server connection: the record, its message buffer, writing and
// reading one message (with header conversion for older servers), the
// login as a small state machine (synchronous, or step by step for a caller
// that polls), the version retry and the old login, the logout, parameters,
// SSL settings, and the recording of message server codes.
//
// A connection is driven by one thread at a time; nothing here locks.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"
#include "krn/ms/msxxtext.h"
#include "krn/ms/msxxtool.h"
#include "sec/kssl/ksslxx.h"

#define MS_COMPONENT "MS (message handling interface, multithreaded)"
#define MS_MODULE "krn/ms/msxxi"

// Login states.
#define MS_AS_DETACHED 0
#define MS_AS_CONNECT 1
#define MS_AS_LOGIN 2
#define MS_AS_OLD_DETACHED 3
#define MS_AS_OLD_CONNECT 4

// Internal flags of a message.
#define MS_SEND_NAME 1
#define MS_SEND_TYPE 2
#define MS_MOD_MSGTYPES 6
#define MS_SEND_TYPE_ONCE 7
#define MS_MOD_STATE 9
#define MS_SEND_TYPE_ACK 14

typedef void (*MS_EXIT_FN)(NI_HDL hdl);

typedef struct MsConnection {
  NI_HDL hdl;
  int slot;
  unsigned char in_use;
  unsigned char attached;
  unsigned char ssl;
  int auth_type;
  void *select_set;
  MsMsgHeader *header;
  NIBUFFER *buffer;
  char *myname_text;
  char myname[MS_NAME_LEN];
  char *myserv;
  unsigned char msgtypes;
  unsigned char dom;
  NI_RC ni_rc;
  int ms_timeS;
  int ms_timeL;
  int ms_timeR;
  int max_data_len;
  unsigned char ms_version;
  unsigned char my_version;
  char *mshost;
  char *msserv;
  MS_EXIT_FN exit_fn;
  unsigned char old_login;
  unsigned char read_once;
  unsigned char written_once;
  int attach_state;
  char *rel_text;
  int rel_info1, rel_info2, rel_info3;
  unsigned char login_iflag;
  unsigned char async;
} MsConnection;

// The calls of the SSL steps of a login: a select set, the process-wide
// credential and the TLS start on the handle, whose server certificate must
// match the message server's host name. The table holds NI's select set
// and the SSL adapter's calls; tests put fakes in to reach the failures.
typedef struct MS_SSL_OPS {
  NI_RC (*selNewSet)(void **pSet);
  NI_RC (*selSet)(void *set, NI_HDL hdl, int mode, void *data);
  NI_RC (*selClear)(void *set, NI_HDL hdl, int mode);
  int (*createCred)(const char *name, KSSL_ROLE_T role, CRED_HDL *pCred);
  int (*reloadCred)(CRED_HDL cred, int *pReloaded);
  const char *(*errorName)(int code);
  NI_RC (*startOnClientConn)(NI_HDL hdl, const char *targetHost, KSSL_AUTH_T authType, CRED_HDL cred,
                             int timeout);
} MS_SSL_OPS;

#define MS_SSL_ROLE_CLIENT 1
#define MS_SSL_ROLE_ANONYMOUS_CLIENT 3

KUV_BEGIN_C

extern MS_SSL_OPS msSslOps;
// A trace line under the trace lock when the trace level reaches level.
void MsITrc(int level, const char *fmt, ...) DPTRC_PRINTF(2, 3);
// The send of every message (NiBufSend); replaceable for fault tests.
extern NI_RC (*msNiBufSend)(NI_HDL hdl, NIBUFFER **ppBuffer, int timeout);
extern unsigned char ms_ni_initialized;
extern CRED_HDL ms_ssl_cred_hdl;
extern char *ms_cert_path;
extern void *msSelSet;
extern unsigned char ms_ni_selset_initialized;
extern unsigned char ms_internal_select_set;

// ---- buffer, header and framing ----------------------------------------------------------

// A buffer of MS_BUFFER_LN bytes whatever size is asked; 0 or MSENILAYER.
NI_RC MsIBufAlloc(NIBUFFER **buffer, int size, const char *name);
void MsIBufFree(NIBUFFER **buffer);
// A default header in the connection's buffer; 0 or MSENILAYER.
int MsIBufInit(MsConnection *conn);
// Writes length bytes of the buffer (converted for an older server): 0,
// MSENIQUEUE, MSECONNECTFAILED, MSENILAYER, or MSEINVAL for more data than
// an older server takes.
int MsINiWrite(MsConnection *conn, int length);
// Reads one message into the connection's buffer: 0 with *length after
// conversion, NIETIMEOUT, MSEWRONGSERVER, MSECONNECTFAILED, MSEREADFAILED,
// MSEHEADERINCOMPLETE or MSENILAYER (*nirc gets the NI code). A message
// that fails its checks is dumped to the trace at any level but 0.
int MsINiRead(MsConnection *conn, int timeout, int quiet, int *length, int *nirc);
// The checks of a received message of len bytes in a buffer of room bytes
// from msg: a wake-up message (fewer than 13 bytes) passes as it is; else
// the eye-catcher (ASCII or EBCDIC) and an older header converted in place.
// 0 with *new_len, MSEWRONGSERVER or MSEHEADERINCOMPLETE.
int MsICheckReceived(unsigned char *msg, int len, int room, int own_version, int *new_len);
// EBCDIC headers: 1 when converted (the eye-catcher was EBCDIC), else 0.
int MsBufConvertFromNet(char *message);
void MsBufConvertToNet(char *message);
// Hex dump: header lines to trace, rows to the process trace, at level 2 and up.
void MsIPrintBinary(FILE *trace, const void *data, int size);
// The same for a dump level chosen by the caller, not the process-wide one.
void MsIPrintBinaryLevel(FILE *trace, const void *data, int size, int level);

// ---- connection and login ----------------------------------------------------------------

int MsIInit(void);
int MsIAttach(MsConnection *conn, const char *myname, const char *myserv, unsigned char msgtypes,
              const char *mshost, const char *msserv, int version, int dom, const char *rel_text, int rel_info1,
              int rel_info2, int rel_info3, int *subsystem, int notrace);
int MsIAttachEx(MsConnection *conn, const char *myname, const char *myserv, unsigned char msgtypes,
                const char *mshost, const char *msserv, int version, int dom, const char *rel_text, int rel_info1,
                int rel_info2, int rel_info3, unsigned char login_iflag, const void *login_data, int login_len,
                void *reply_data, int *reply_len, MsConnection **conn_out, int async, int *subsystem, int notrace);
int MsIAttachOld(MsConnection *conn);
int MsIDetach(MsConnection *conn);
int MsIFreeResource(MsConnection *conn);
// Every field to its default (in_use and slot stay).
void MsIReset(MsConnection *conn);
int MsIParam(MsConnection *conn, int mode, int id, int *value);
int MsISetSSLParam(MsConnection *conn, int ssl, int auth_type, const char *cert_path);
int MsIReloadCert(void);
int MsISetSelectSet(MsConnection *conn, void *set);
int MsIPrvGetHdl(MsConnection *conn);
int MsIPrvGetHdl2(MsConnection *conn, MS_EXIT_FN fn);
int MsIIsAttached(MsConnection *conn);
NI_RC MsILastNiRc(MsConnection *conn);
int MsIErrSet(MsConnection *conn, int code);

// ---- send and receive -------------------------------------------------------------------

// One message of data1 (len1 bytes) then data2 (len2 bytes), either may be
// null; toname NUL-terminated ("-" none, "MSG_SERVER" the server), mskey 8
// bytes. 0, MSENIQUEUE, MSEINVAL, a write code, or for MS_SEND_TYPE_ACK the
// result of the acknowledgement's receive (its key written over mskey).
int MsISnd2(MsConnection *conn, const void *data1, int len1, const void *data2, int len2, const char *toname,
            unsigned char msgtype, unsigned char *mskey, unsigned char msflag, unsigned char msiflag, int mserrno);
// Waits up to timeout ms (-1 no limit, 0 only looks) for one message; the
// outputs that are given get its data (inside the connection's buffer, valid
// until the next read), data length, 8 key bytes, flag and the 40-character
// blank-padded sender. Its mserrno, or MSENOMSG, MSEWAKEUP, MSEWRONGNAME,
// MSEWRONGTYPE, MSEWRONGSERVER, MSECONNECTFAILED, MSENILAYER, MSEINVAL.
int MsIReceive(MsConnection *conn, unsigned char **data, int *length, unsigned char *mskey, unsigned char *msflag,
               char *fromname, int timeout, int quiet);
int MsISndTypeOnce(MsConnection *conn, const void *data, int len, unsigned char msgtype, unsigned char msflag,
                   char *name_out);
int MsIModTypes(MsConnection *conn, unsigned char msgtypes);
int MsIModState(MsConnection *conn, unsigned char state);

// ---- client list ------------------------------------------------------------------------

// One client of the message server's list, whatever list version it came
// in: texts blank-padded, numbers in network order.
typedef struct MSXXLIST {
  char name[MS_NAME_LEN];
  char host[64];
  char service[20];
  unsigned char msgtypes;
  NI_NODEADDR addr;
  unsigned char ipv4[4];
  unsigned char port[2];
  unsigned char state;
  unsigned char services[4];
} MSXXLIST;

#define MS_SERVER_LST 5
#define MS_SERVER_LONG_LIST 64
#define MS_SERVER_LST_SUBSYSTEM 77
#define MS_CLIENT_LIST_VERSION 104
// A list that keeps announcing further parts ends with MSEINVAL beyond this.
#define MS_CLIENT_LIST_MAX 65536
// System service bits of an entry (0..9).
#define MS_SERVICE_MAX 9

// Tells the server that this client takes the list in several parts
// (operation 64; wait 0 and time-out -2: one-way, no reply).
int MsILongClientList(MsConnection *conn, int wait, int timeout);
// Reads the list (opcode 5 or 77): *list points into a process-wide buffer
// valid until the next list call. The last reply code, a send or receive
// code, MSENOMEM, or MSEINVAL for a malformed or endless list.
int MsIClientList(MsConnection *conn, MSXXLIST **list, int *count, int timeout, int only_typed, int only_active,
                  int opcode);
// The 4-byte request for a caller that sends it itself.
int MsIIClientList(unsigned char *request, int *request_len, int opcode);
// One wire entry of list version server_version; 0 or -1.
int MsConvMsxxlist(MSXXLIST *entry, int client_version, const unsigned char *wire, int server_version);
// Size of a wire entry of a list version (1 and above 100: 67 bytes).
int MsClientEntrySize(int version);
// The entries of one reply's data (after its prefix): converts whole entries
// into out (room entries) and applies the filters; returns the number kept.
int MsIParseClientEntries(const unsigned char *data, int len, int version, MSXXLIST *out, int room, int only_typed,
                          int only_active);
int MsServiceModEntry(MSXXLIST *entry, int bit, int on);
int MsServiceIsActive(const MSXXLIST *entry, int bit);

// Mode of MsIParam that sets; any other reads.
#define MS_PARAM_SET 2

KUV_END_C
