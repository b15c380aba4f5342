// Operations with the message server: the operation message (opcode, result,
// version, charset, data) sent to "MSG_SERVER" and its reply; the logon
// records and the logon entry queries; the client list notices; the
// release registration; security names, client names by address and the
// access check.
//
// Each operation comes as MsI (a connection), Ms (the default connection),
// MsR (a handle) and, where it has one, a Buf form that only writes the
// request. Results: 0, a negative message server code, or the server's
// operation result (1..255). Replies are bounded by their length: a reply
// too short for what it must hold gives MSEINVAL.
#pragma once

#include <stdint.h>

#include "krn/ms/msxxi.h"

#define MS_OP_HDR_LEN 4
#define MS_LOGON_REC_MAX 804
#define MS_SECURITY_KEY_LEN 256
#define MS_WAIT_ONE_WAY -2

// Opcodes of these operations.
#define MS_SET_SECURITY_KEY 7
#define MS_GET_SECURITY_KEY 8
#define MS_GET_SECURITY_KEY2 9
#define MS_SET_LOGON 43
#define MS_GET_LOGON 44
#define MS_DEL_LOGON 45
#define MS_SET_PROPERTY 67
#define MS_IP_PORT_TO_NAME 70
#define MS_CHECK_ACL 71
#define MS_SERVER_CHG 1
#define MS_PROPERTY_RELINFO 7
#define MSOP_NOMEM 2
#define MSOP_ACCESS_DENIED 5
#define MSOP_FILENOTFOUND 15

// Logon types named in code.
#define MS_LOGON_DIAG_LB 0
#define MS_LOGON_DIAG_LBS 1
#define MS_LOGON_DIAG 2
#define MS_LOGON_J2EE 20
#define MS_LOGON_MAX 37

KUV_BEGIN_C

// ---- exchange ----------------------------------------------------------------------------

// Sends the request (msflag MS_ONE_WAY or MS_REQUEST) and, with wait, reads
// the reply (*reply points into the connection's buffer).
int MsOpSendReceive(MsConnection *conn, int opcode, const void *request, int request_len, unsigned char **reply,
                    int *reply_len, int wait, int timeout, unsigned char msflag);
int MsIOpcode(MsConnection *conn, int opcode, int version, int wait, int timeout, unsigned char *buffer, int *length);
KUV_API int MsOpcode(int opcode, int version, int wait, int timeout);
KUV_API int MsROpcode(int handle, int opcode, int version, int wait, int timeout);
KUV_API int MsOpcodeBuf(int opcode, int version, unsigned char *buffer, int *length);
KUV_API int MsDumpInfo(FILE *out, const unsigned char *message, int length);

// ---- logon records and entries ---------------------------------------------------------------

int MsIBuildLogonData(unsigned char *dst, const char *name, int type, unsigned short port, const NI_NODEADDR *ipv6,
                      const unsigned char *ipv4, const char *prot, const char *host, const char *misc);
// Reads a record of at most length bytes; 0, or MSEINVAL when its fields run
// past it. Host and misc are always terminated (capacity 1 gives "").
int MsIExtractLogon(const unsigned char *rec, int length, short *type, char *host, int host_cap, NI_NODEADDR *ipv6,
                    unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap);
KUV_API int MsExtractLogon(const unsigned char *rec, short *type, void *unused1, void *unused2, char *host,
                           int host_cap, NI_NODEADDR *ipv6, unsigned short *port, char *misc, int misc_cap);
KUV_API int MsExtractLogon2(const unsigned char *rec, short *type, void *unused1, void *unused2, char *host,
                            int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *misc,
                            int misc_cap);

int MsISetLogon(MsConnection *conn, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout,
                unsigned char *buffer, int *length);
KUV_API int MsSetLogon(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, unsigned short port,
                       const char *misc, int wait, int timeout);
KUV_API int MsRSetLogon(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                        unsigned short port, const char *misc, int wait, int timeout);
KUV_API int MsSetLogonBuf(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, unsigned short port,
                          const char *misc, unsigned char *buffer, int *length);
int MsIDelLogon(MsConnection *conn, int type, int wait, int timeout, unsigned char *buffer, int *length);
KUV_API int MsDelLogon(int type, int wait, int timeout);
KUV_API int MsRDelLogon(int handle, int type, int wait, int timeout);
KUV_API int MsDelLogonBuf(int type, unsigned char *buffer, int *length);
int MsIGetLogon(MsConnection *conn, const char *name, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout,
                unsigned char *buffer, int *length);
KUV_API int MsGetLogon(const char *name, int type, void *unused, char *host, int host_cap, NI_NODEADDR *ipv6,
                       unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_API int MsRGetLogon(int handle, const char *name, int type, void *unused, char *host, int host_cap,
                        NI_NODEADDR *ipv6, unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_API int MsGetLogon2(const char *name, int type, void *unused, char *host, int host_cap, NI_NODEADDR *ipv6,
                        unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_API int MsGetLogonBuf(const char *name, int type, unsigned char *buffer, int *length);
KUV_API int MsGetNextLogon(int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned short *port, char *misc,
                           int misc_cap, int wait, int timeout);
KUV_API int MsGetNextLogon2(int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4,
                            unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_API int MsGetLogonGroup(const char *group, NI_NODEADDR *ipv6, unsigned short *port, char *misc, int misc_cap,
                            int wait, int timeout);
// The group's two misc words; both outputs always terminated.
int MsIGetLogonGroupZpc(MsConnection *conn, const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4,
                        unsigned short *port, char *first, int first_cap, char *second, int second_cap, int wait,
                        int timeout);
KUV_API int MsGetLogonGroupZpc(const char *group, NI_NODEADDR *ipv6, unsigned short *port, char *first,
                               int first_cap, char *second, int second_cap, int wait, int timeout);

// ---- client list notices ---------------------------------------------------------------------

KUV_API int MsLongClientList(int wait, int timeout);
KUV_API int MsRLongClientList(int handle, int wait, int timeout);
int MsIClientListAsync(MsConnection *conn);
KUV_API int MsClientListAsync(void);
KUV_API int MsRClientListAsync(int handle);
int MsISendMeChangesEx(MsConnection *conn, int wait, int timeout, int opcode, int version);
KUV_API int MsSendMeChangesEx(int wait, int timeout, int opcode, int version);
KUV_API int MsRSendMeChangesEx(int handle, int wait, int timeout, int opcode, int version);
KUV_API int MsSendMeChanges(int wait, int timeout);

// ---- release information -----------------------------------------------------------------------

int MsISetRelInfoForClient(MsConnection *conn, const char *name, const char *release, int n1, int n2, int n3,
                           int *subsystem, int wait, int timeout, unsigned char *buffer, int *length);
KUV_API int MsSetRelInfoForClient(const char *name, const char *release, int n1, int n2, int n3, int wait,
                                  int timeout);
KUV_API int MsRSetRelInfoForClient(int handle, const char *name, const char *release, int n1, int n2, int n3,
                                   int wait, int timeout);
KUV_API int MsSetRelInfoForClientBuf(const char *name, const char *release, int n1, int n2, int n3,
                                     unsigned char *buffer, int *length);

// ---- security names, names by address, access check -------------------------------------------

// Reply readers, bounded by the reply's length: 0 or MSEINVAL.
// key: 257 bytes, terminated.
int MsIParseSecurityKey(const unsigned char *reply, int len, int opcode, char *key);
int MsIParseNameReply(const unsigned char *reply, int len, int form1, const unsigned char **name, int *name_len);
int MsIParseAclReply(const unsigned char *reply, int len, int *result, const unsigned char **text);

int MsISetMySecurityKey(MsConnection *conn, const char *name, const char *key, int wait, int timeout);
KUV_API int MsSetMySecurityKey(const char *name, const char *key, int wait, int timeout);
KUV_API int MsRSetMySecurityKey(int handle, const char *name, const char *key, int wait, int timeout);
int MsIGetSecurityKeyByName(MsConnection *conn, const char *name, char **key, int wait, int timeout,
                            unsigned char *buffer, int *length);
KUV_API int MsGetSecurityKeyByName(const char *name, char **key, int wait, int timeout);
KUV_API int MsRGetSecurityKeyByName(int handle, const char *name, char **key, int wait, int timeout);
KUV_API int MsGetSecurityKeyByNameBuf(const char *name, unsigned char *buffer, int *length);
int MsIGetSecurityKeyByIpAdr(MsConnection *conn, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                             unsigned short port, char **key, int wait, int timeout, unsigned char *buffer,
                             int *length);
KUV_API int MsGetSecurityKeyByIpAdr(const NI_NODEADDR *ipv6, unsigned short port, char **key, int wait,
                                    int timeout);
KUV_API int MsRGetSecurityKeyByIpAdr(int handle, const NI_NODEADDR *ipv6, unsigned short port, char **key, int wait,
                                     int timeout);
KUV_API int MsGetSecurityKeyByIpAdrV4(const unsigned char *ipv4, unsigned short port, char **key, int wait,
                                      int timeout);
KUV_API int MsGetSecurityKeyByIpAdrBuf(const NI_NODEADDR *ipv6, unsigned short port, unsigned char *buffer,
                                       int *length);
int MsIGetNameByIpAdr(MsConnection *conn, const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait,
                      int timeout, unsigned char *buffer, int *length, int form1);
KUV_API int MsGetNameByIpAdr(const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait, int timeout);
KUV_API int MsRGetNameByIpAdr(int handle, const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait,
                              int timeout);
KUV_API int MsGetNameByIpAdrBuf(const NI_NODEADDR *ipv6, unsigned short port, unsigned char *buffer, int *length);
// *text (access denied) is the caller's to free.
int MsIIsAllowed(MsConnection *conn, const char *host, char **text, int wait, int timeout);
KUV_API int MsIsAllowed(char **text, int wait, int timeout);
KUV_API int MsRIsAllowed(int handle, char **text, int wait, int timeout);
KUV_API int MsIsClientAllowed(const char *host, char **text, int wait, int timeout);
KUV_API int MsRIsClientAllowed(int handle, const char *host, char **text, int wait, int timeout);

// ---- IPv4 and two-address variants ----------------------------------------------------------

KUV_API int MsSetLogonV2(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                         const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout);
KUV_API int MsRSetLogonV2(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                          const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout);
KUV_API int MsRSetLogon2(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                         const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout);
KUV_API int MsSetLogonV4(int type, const char *prot, const char *host, const unsigned char *ipv4, unsigned short port,
                         const char *misc, int wait, int timeout);
KUV_API int MsRSetLogonV4(int handle, int type, const char *prot, const char *host, const unsigned char *ipv4,
                          unsigned short port, const char *misc, int wait, int timeout);
KUV_API int MsSetLogon2Buf(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                           const unsigned char *ipv4, unsigned short port, const char *misc, unsigned char *buffer,
                           int *length);
KUV_API int MsSetLogonV4Buf(int type, const char *prot, const char *host, const unsigned char *ipv4,
                            unsigned short port, const char *misc, unsigned char *buffer, int *length);
KUV_API int MsExtractLogonV4(const unsigned char *rec, short *type, void *unused1, void *unused2, char *host,
                             int host_cap, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap);
KUV_API int MsRGetLogon2(int handle, const char *name, int type, void *unused, char *host, int host_cap,
                         NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap,
                         int wait, int timeout);
KUV_API int MsGetLogonV4(const char *name, int type, void *unused, char *host, int host_cap, unsigned char *ipv4,
                         unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_API int MsRGetLogonV4(int handle, const char *name, int type, void *unused, char *host, int host_cap,
                          unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_API int MsGetNextLogonV4(int type, char *host, int host_cap, unsigned char *ipv4, unsigned short *port,
                             char *misc, int misc_cap, int wait, int timeout);
KUV_API int MsGetLogonGroup2(const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port,
                             char *misc, int misc_cap, int wait, int timeout);
KUV_API int MsGetLogonGroupV4(const char *group, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap,
                              int wait, int timeout);
KUV_API int MsGetLogonGroupZpc2(const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port,
                                char *first, int first_cap, char *second, int second_cap, int wait, int timeout);
KUV_API int MsGetLogonGroupZpcV4(const char *group, unsigned char *ipv4, unsigned short *port, char *first,
                                 int first_cap, char *second, int second_cap, int wait, int timeout);
KUV_API int MsGetSecurityKeyByIpAdr2(const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port,
                                     char **key, int wait, int timeout);
KUV_API int MsRGetSecurityKeyByIpAdr2(int handle, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                                      unsigned short port, char **key, int wait, int timeout);
KUV_API int MsRGetSecurityKeyByIpAdrV4(int handle, const unsigned char *ipv4, unsigned short port, char **key,
                                       int wait, int timeout);
KUV_API int MsGetSecurityKeyByIpAdr2Buf(const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port,
                                        unsigned char *buffer, int *length);
KUV_API int MsGetSecurityKeyByIpAdrV4Buf(const unsigned char *ipv4, unsigned short port, unsigned char *buffer,
                                         int *length);

KUV_END_C
