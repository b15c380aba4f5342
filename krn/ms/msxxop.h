// Operations with the message server: the operation message (opcode, result,
// version, charset, data) sent to "MSG_SERVER" and its reply; the logon
// records and the logon entry queries; the client list notices; the
// release registration; security names, client names by address and the
// access check; and the interface for other programs: client texts and
// properties, profile values, counters, client administration and server
// queries.
//
// Each operation comes as MsI (a connection), Ms (the default connection),
// MsR (a handle) and, where it has one, a Buf form that only writes the
// request. Results: 0, a negative message server code, or the server's
// operation result (1..255). Replies are bounded by their length: a reply
// too short for what it must hold gives MSEINVAL.
#pragma once

#include <stdint.h>

#include "krn/ms/msxxi.h"

// Length of the operation header that opens each operation message, ahead of its data; the offsets
// 44 and 48 named at MsIParseCounterReply are counted within the same reply.
#define MS_OP_HDR_LEN 4
// Upper bound, in bytes, of one logon record. MsIBuildLogonData takes no capacity for its
// destination, so this constant is the only size this header gives for a buffer that will hold a
// built record.
#define MS_LOGON_REC_MAX 804
// Key length without its terminator. The reader that fills a key writes one byte more: 256 + 1
// gives the 257 bytes named at MsIParseSecurityKey.
#define MS_SECURITY_KEY_LEN 256
// A special wait argument value. It is a negative int, while msflag of MsOpSendReceive and
// MsSendKeepalive is an unsigned char, so -2 cannot be passed there unchanged: it would arrive as
// 254.
#define MS_WAIT_ONE_WAY -2

// Opcodes of these operations.
#define MS_SET_SECURITY_KEY 7
// The two key queries have their own opcodes, 8 and 9. MsIParseSecurityKey receives an opcode
// argument, so one reader handles the replies to both.
#define MS_GET_SECURITY_KEY 8
#define MS_GET_SECURITY_KEY2 9
// The logon opcodes: 43, 44 and 45 are consecutive, and their names match MsISetLogon, MsIGetLogon
// and MsIDelLogon.
#define MS_SET_LOGON 43
#define MS_GET_LOGON 44
#define MS_DEL_LOGON 45
// With MS_GET_PROPERTY (68) and MS_DEL_PROPERTY (69) below, these are the property opcodes. The
// MS_PROPERTY values, 1 to 8, are property types and form a separate set of numbers.
#define MS_SET_PROPERTY 67
#define MS_IP_PORT_TO_NAME 70
#define MS_CHECK_ACL 71
// Several values here repeat across sets. MS_SERVER_CHG and MS_PROPERTY_TEXT are both 1, and
// MS_SET_SECURITY_KEY and MS_PROPERTY_RELINFO are both 7. Keep an opcode and a property type in
// their own fields and never compare one with the other.
#define MS_SERVER_CHG 1
#define MS_PROPERTY_RELINFO 7
// These operation results lie in the server's 1..255 range, so a call returns them as positive
// values, apart from 0 for success and the negative message server codes.
#define MSOP_NOMEM 2
#define MSOP_ACCESS_DENIED 5
#define MSOP_FILENOTFOUND 15

// Opcodes and property types of the client properties, counters and
// administration requests.
#define MS_GET_STATISTIC 17
// The reply to this opcode lists entries of MS_OPEN_REQ_ENTRY_LEN bytes each, read by
// MsIParseOpenRequests.
#define MS_OPEN_REQ_LST 20
// This small value is also used elsewhere in the header: MS_PROPERTY_DELALT is 6 as well, in the
// separate set of property types.
#define MS_CHANGE_IP 6
#define MS_DUMP_INFO 30
#define MS_FILE_RELOAD 31
#define MS_NOOP 33
#define MS_SET_TXT 34
#define MS_GET_TXT 35
// Counter opcodes 36 to 41 share the reply layout that MsIParseCounterReply reads. The list opcode
// 42 has its own reader, MsIParseCounterList, because its reply holds entries, not a single
// counter.
#define MS_COUNTER_CREATE 36
#define MS_COUNTER_DELETE 37
#define MS_COUNTER_INCREMENT 38
#define MS_COUNTER_DECREMENT 39
#define MS_COUNTER_REGISTER 40
#define MS_COUNTER_GET 41
#define MS_COUNTER_LST 42
// The disconnect opcode 46 and the three shutdown opcodes follow: 47, 48 and 74. The
// MS_SHUTDOWN_TYPE values 0 to 2 are also three, one name for each shutdown opcode.
#define MS_SERVER_DISC 46
#define MS_SERVER_SHUTDOWN 47
#define MS_SERVER_SOFT_SHUTDOWN 48
// A single opcode serves both setting and reading the trace, which is why MsISetGetNiTrace takes a
// set flag and both a value and a state.
#define MS_NITRACE_SETGET 63
#define MS_GET_PROPERTY 68
#define MS_DEL_PROPERTY 69
#define MS_SERVER_TEST_SOFT_SHUTDOWN 74
// Property types 1 to 8. Type 1 is the one chosen when MsISetTextForClient and its get and delete
// companions receive property 1.
#define MS_PROPERTY_TEXT 1
#define MS_PROPERTY_VHOST 2
#define MS_PROPERTY_IPADR 3
#define MS_PROPERTY_PARAM 4
#define MS_PROPERTY_SERVICE 5
#define MS_PROPERTY_DELALT 6
#define MS_PROPERTY_INFO 8
#define MS_SHUTDOWN_TYPE_HARD 0
#define MS_SHUTDOWN_TYPE_SOFT 1
#define MS_SHUTDOWN_TYPE_TEST_SOFT 2
// A dump type value. 21 is also MSOP_COUNTER_NOTFOUND, an operation result, so a returned result
// must not be read as a dump type.
#define MS_DUMP_J2EE_CLUSTER_STAT 21
#define MSOP_UNKNOWN_DUMP_REQ 14
// Counter results. A counter call can return one of these positive values in place of 0, so test
// for exactly 0 before trusting a written-back uuid or number.
#define MSOP_COUNTER_EXCEEDED 20
#define MSOP_COUNTER_NOTFOUND 21
#define MSOP_COUNTER_DELETED 22
#define MSOP_COUNTER_EXISTS 23

// Sizes of these requests and replies.
#define MS_CLIENT_TEXT_MAX 512
// Release length without its terminator: 10 + 1 gives the 11-byte release buffer of
// MsIParseRelInfoReply. The client text limit above works the same way, 512 + 1 = 513.
#define MS_RELEASE_MAX 10
// The same bound as the TCP information readers use: a text of 4000 characters is one over it.
#define MS_TCPINFO_MAX 3999
// Name and value limits of the profile requests. No length argument accompanies the names passed
// to MsISetProfileValue, so its strings are measured as C strings.
#define MS_PROFILE_NAME_MAX 100
#define MS_PROFILE_VALUE_MAX 1024
// Uuid field length. The reply's uuid is copied without a terminator, so printing or comparing a
// uuid must be bounded by this length, not by a NUL.
#define MS_UUID_LEN 40
// Size of one counter list entry. n entries span 48 * n bytes; for example, 3 entries take 144
// bytes.
#define MS_COUNTER_ENTRY_LEN 48
// The dump text limit; the destination of MsIParseDumpReply needs one byte more for the
// terminator.
#define MS_DUMP_TEXT_MAX 32000
// Size of one open request entry. Entry i starts 88 * i bytes into the list; for example, 5
// entries span 440 bytes.
#define MS_OPEN_REQ_ENTRY_LEN 88

// Logon types named in code.
#define MS_LOGON_DIAG_LB 0
// Logon types passed as type to the logon calls. MS_LOGON_MAX, 37, is above every type named here:
// 0, 1, 2 and 20.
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
// The generic request of an opcode and a version, carrying no data of its own. MsOpcode, MsROpcode
// and MsOpcodeBuf are its default-connection, handle and write-only forms.
int MsIOpcode(MsConnection *conn, int opcode, int version, int wait, int timeout, unsigned char *buffer, int *length);
KUV_MACOS_API int MsOpcode(int opcode, int version, int wait, int timeout);
KUV_MACOS_API int MsROpcode(int handle, int opcode, int version, int wait, int timeout);
KUV_MACOS_API int MsOpcodeBuf(int opcode, int version, unsigned char *buffer, int *length);
// Takes the message with its length and the stream to write to; it needs no connection or handle.
KUV_MACOS_API int MsDumpInfo(FILE *out, const unsigned char *message, int length);

// ---- logon records and entries ---------------------------------------------------------------

int MsIBuildLogonData(unsigned char *dst, const char *name, int type, unsigned short port, const NI_NODEADDR *ipv6,
                      const unsigned char *ipv4, const char *prot, const char *host, const char *misc);
// Reads a record of at most length bytes; 0, or MSEINVAL when its fields run
// past it. Host and misc are always terminated (capacity 1 gives "").
int MsIExtractLogon(const unsigned char *rec, int length, short *type, char *host, int host_cap, NI_NODEADDR *ipv6,
                    unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap);
// Unlike MsIExtractLogon, this takes no record length, so the caller cannot bound it to a short
// buffer. It fills only the IPv6 address. unused1 and unused2 hold their places in the argument
// list.
KUV_MACOS_API int MsExtractLogon(const unsigned char *rec, short *type, void *unused1, void *unused2, char *host,
                           int host_cap, NI_NODEADDR *ipv6, unsigned short *port, char *misc, int misc_cap);
// MsExtractLogon with an IPv4 output after ipv6. Among these names, a suffix 2 or V2 marks both
// addresses and a suffix V4 marks the IPv4 address alone.
KUV_MACOS_API int MsExtractLogon2(const unsigned char *rec, short *type, void *unused1, void *unused2, char *host,
                            int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *misc,
                            int misc_cap);

// Takes both addresses. MsSetLogon, MsRSetLogon and MsSetLogonBuf pass only ipv6, while the V2, 2
// and V4 forms further down add ipv4 or use it alone. buffer and length serve the write-only form.
int MsISetLogon(MsConnection *conn, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout,
                unsigned char *buffer, int *length);
KUV_MACOS_API int MsSetLogon(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, unsigned short port,
                       const char *misc, int wait, int timeout);
KUV_MACOS_API int MsRSetLogon(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                        unsigned short port, const char *misc, int wait, int timeout);
KUV_MACOS_API int MsSetLogonBuf(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, unsigned short port,
                          const char *misc, unsigned char *buffer, int *length);
// The logon is named by type alone: the request carries no name, no address and no port.
int MsIDelLogon(MsConnection *conn, int type, int wait, int timeout, unsigned char *buffer, int *length);
KUV_MACOS_API int MsDelLogon(int type, int wait, int timeout);
KUV_MACOS_API int MsRDelLogon(int handle, int type, int wait, int timeout);
KUV_MACOS_API int MsDelLogonBuf(int type, unsigned char *buffer, int *length);
// Looks up one logon by name and type. The host and misc outputs are bounded by host_cap and
// misc_cap, as in MsIExtractLogon.
int MsIGetLogon(MsConnection *conn, const char *name, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout,
                unsigned char *buffer, int *length);
// unused sits where the MsI form has no argument. This form has no IPv4 output; MsGetLogon2 adds
// one.
KUV_MACOS_API int MsGetLogon(const char *name, int type, void *unused, char *host, int host_cap, NI_NODEADDR *ipv6,
                       unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_MACOS_API int MsRGetLogon(int handle, const char *name, int type, void *unused, char *host, int host_cap,
                        NI_NODEADDR *ipv6, unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_MACOS_API int MsGetLogon2(const char *name, int type, void *unused, char *host, int host_cap, NI_NODEADDR *ipv6,
                        unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
// Writes the request for name and type only; nothing is read back, so it takes none of the
// outputs.
KUV_MACOS_API int MsGetLogonBuf(const char *name, int type, unsigned char *buffer, int *length);
// Takes a type but no name, unlike MsGetLogon. Like the other default-connection forms, it takes
// no connection or handle.
KUV_MACOS_API int MsGetNextLogon(int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned short *port, char *misc,
                           int misc_cap, int wait, int timeout);
KUV_MACOS_API int MsGetNextLogon2(int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4,
                            unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
// Takes a group name in place of a logon name, and returns no host: only the address, port and
// misc text.
KUV_MACOS_API int MsGetLogonGroup(const char *group, NI_NODEADDR *ipv6, unsigned short *port, char *misc, int misc_cap,
                            int wait, int timeout);
// The group's two misc words; both outputs always terminated.
int MsIGetLogonGroupZpc(MsConnection *conn, const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4,
                        unsigned short *port, char *first, int first_cap, char *second, int second_cap, int wait,
                        int timeout);
// The default-connection form, with no IPv4 output. MsGetLogonGroupZpc2 and MsGetLogonGroupZpcV4
// further down add one or use it alone.
KUV_MACOS_API int MsGetLogonGroupZpc(const char *group, NI_NODEADDR *ipv6, unsigned short *port, char *first,
                               int first_cap, char *second, int second_cap, int wait, int timeout);

// ---- client list notices ---------------------------------------------------------------------

KUV_MACOS_API int MsLongClientList(int wait, int timeout);
// The handle form of MsLongClientList; both take only wait and timeout.
KUV_MACOS_API int MsRLongClientList(int handle, int wait, int timeout);
// Takes neither wait nor timeout, unlike MsLongClientList, so it offers no way to block for a
// reply.
int MsIClientListAsync(MsConnection *conn);
KUV_MACOS_API int MsClientListAsync(void);
KUV_MACOS_API int MsRClientListAsync(int handle);
// opcode and version let the caller pick the request sent. MsSendMeChanges takes neither and
// passes only wait and timeout.
int MsISendMeChangesEx(MsConnection *conn, int wait, int timeout, int opcode, int version);
KUV_MACOS_API int MsSendMeChangesEx(int wait, int timeout, int opcode, int version);
KUV_MACOS_API int MsRSendMeChangesEx(int handle, int wait, int timeout, int opcode, int version);
// The short form; for another opcode or version, use MsSendMeChangesEx.
KUV_MACOS_API int MsSendMeChanges(int wait, int timeout);

// ---- release information -----------------------------------------------------------------------

int MsISetRelInfoForClient(MsConnection *conn, const char *name, const char *release, int n1, int n2, int n3,
                           int *subsystem, int wait, int timeout, unsigned char *buffer, int *length);
// n1 to n3 are passed as given. Unlike the MsI form, there is no subsystem argument here.
KUV_MACOS_API int MsSetRelInfoForClient(const char *name, const char *release, int n1, int n2, int n3, int wait,
                                  int timeout);
KUV_MACOS_API int MsRSetRelInfoForClient(int handle, const char *name, const char *release, int n1, int n2, int n3,
                                   int wait, int timeout);
// Writes the request only; it takes no wait or timeout, because nothing is sent.
KUV_MACOS_API int MsSetRelInfoForClientBuf(const char *name, const char *release, int n1, int n2, int n3,
                                     unsigned char *buffer, int *length);

// ---- security names, names by address, access check -------------------------------------------

// Reply readers, bounded by the reply's length: 0 or MSEINVAL.
// key: 257 bytes, terminated.
int MsIParseSecurityKey(const unsigned char *reply, int len, int opcode, char *key);
// *name is returned with *name_len, so read it by that length rather than looking for a
// terminator. form1 is the flag that MsIGetNameByIpAdr passes on.
int MsIParseNameReply(const unsigned char *reply, int len, int form1, const unsigned char **name, int *name_len);
// *result gets the check's outcome and *text a pointer to const text. This differs from
// MsIIsAllowed, whose *text the caller must free.
int MsIParseAclReply(const unsigned char *reply, int len, int *result, const unsigned char **text);

// Stores key under name. It has no buffer and length arguments, and no write-only form is declared
// for it.
int MsISetMySecurityKey(MsConnection *conn, const char *name, const char *key, int wait, int timeout);
KUV_MACOS_API int MsSetMySecurityKey(const char *name, const char *key, int wait, int timeout);
KUV_MACOS_API int MsRSetMySecurityKey(int handle, const char *name, const char *key, int wait, int timeout);
// *key is set by the call. buffer and length serve MsGetSecurityKeyByNameBuf, which sends nothing.
int MsIGetSecurityKeyByName(MsConnection *conn, const char *name, char **key, int wait, int timeout,
                            unsigned char *buffer, int *length);
KUV_MACOS_API int MsGetSecurityKeyByName(const char *name, char **key, int wait, int timeout);
KUV_MACOS_API int MsRGetSecurityKeyByName(int handle, const char *name, char **key, int wait, int timeout);
KUV_MACOS_API int MsGetSecurityKeyByNameBuf(const char *name, unsigned char *buffer, int *length);
// Takes both addresses and the port. The plain forms below pass ipv6 only, the V4 forms ipv4 only,
// and the 2 forms both.
int MsIGetSecurityKeyByIpAdr(MsConnection *conn, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                             unsigned short port, char **key, int wait, int timeout, unsigned char *buffer,
                             int *length);
KUV_MACOS_API int MsGetSecurityKeyByIpAdr(const NI_NODEADDR *ipv6, unsigned short port, char **key, int wait,
                                    int timeout);
KUV_MACOS_API int MsRGetSecurityKeyByIpAdr(int handle, const NI_NODEADDR *ipv6, unsigned short port, char **key, int wait,
                                     int timeout);
KUV_MACOS_API int MsGetSecurityKeyByIpAdrV4(const unsigned char *ipv4, unsigned short port, char **key, int wait,
                                      int timeout);
KUV_MACOS_API int MsGetSecurityKeyByIpAdrBuf(const NI_NODEADDR *ipv6, unsigned short port, unsigned char *buffer,
                                       int *length);
// form1 is the last argument, after the write-only form's buffer and length, and reaches
// MsIParseNameReply. There is no IPv4 argument in this family.
int MsIGetNameByIpAdr(MsConnection *conn, const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait,
                      int timeout, unsigned char *buffer, int *length, int form1);
KUV_MACOS_API int MsGetNameByIpAdr(const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait, int timeout);
KUV_MACOS_API int MsRGetNameByIpAdr(int handle, const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait,
                              int timeout);
KUV_MACOS_API int MsGetNameByIpAdrBuf(const NI_NODEADDR *ipv6, unsigned short port, unsigned char *buffer, int *length);
// *text (access denied) is the caller's to free.
int MsIIsAllowed(MsConnection *conn, const char *host, char **text, int wait, int timeout);
// Takes no host; MsIsClientAllowed passes one for the check. In both, *text follows the ownership
// rule stated at MsIIsAllowed.
KUV_MACOS_API int MsIsAllowed(char **text, int wait, int timeout);
KUV_MACOS_API int MsRIsAllowed(int handle, char **text, int wait, int timeout);
KUV_MACOS_API int MsIsClientAllowed(const char *host, char **text, int wait, int timeout);
KUV_MACOS_API int MsRIsClientAllowed(int handle, const char *host, char **text, int wait, int timeout);

// ---- IPv4 and two-address variants ----------------------------------------------------------

KUV_MACOS_API int MsSetLogonV2(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                         const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout);
// Both addresses, handle form. MsRSetLogon2, just below, has exactly the same parameters.
KUV_MACOS_API int MsRSetLogonV2(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                          const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout);
KUV_MACOS_API int MsRSetLogon2(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                         const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout);
// IPv4 only; this form takes no ipv6 argument.
KUV_MACOS_API int MsSetLogonV4(int type, const char *prot, const char *host, const unsigned char *ipv4, unsigned short port,
                         const char *misc, int wait, int timeout);
KUV_MACOS_API int MsRSetLogonV4(int handle, int type, const char *prot, const char *host, const unsigned char *ipv4,
                          unsigned short port, const char *misc, int wait, int timeout);
KUV_MACOS_API int MsSetLogon2Buf(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                           const unsigned char *ipv4, unsigned short port, const char *misc, unsigned char *buffer,
                           int *length);
KUV_MACOS_API int MsSetLogonV4Buf(int type, const char *prot, const char *host, const unsigned char *ipv4,
                            unsigned short port, const char *misc, unsigned char *buffer, int *length);
// Like MsExtractLogon, takes no record length; it fills ipv4 and no IPv6 address.
KUV_MACOS_API int MsExtractLogonV4(const unsigned char *rec, short *type, void *unused1, void *unused2, char *host,
                             int host_cap, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap);
KUV_MACOS_API int MsRGetLogon2(int handle, const char *name, int type, void *unused, char *host, int host_cap,
                         NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap,
                         int wait, int timeout);
// The IPv4-only lookup; unused keeps the place it has in MsGetLogon.
KUV_MACOS_API int MsGetLogonV4(const char *name, int type, void *unused, char *host, int host_cap, unsigned char *ipv4,
                         unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_MACOS_API int MsRGetLogonV4(int handle, const char *name, int type, void *unused, char *host, int host_cap,
                          unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout);
KUV_MACOS_API int MsGetNextLogonV4(int type, char *host, int host_cap, unsigned char *ipv4, unsigned short *port,
                             char *misc, int misc_cap, int wait, int timeout);
// Fills both addresses of the group; MsGetLogonGroupV4 fills only ipv4.
KUV_MACOS_API int MsGetLogonGroup2(const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port,
                             char *misc, int misc_cap, int wait, int timeout);
KUV_MACOS_API int MsGetLogonGroupV4(const char *group, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap,
                              int wait, int timeout);
KUV_MACOS_API int MsGetLogonGroupZpc2(const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port,
                                char *first, int first_cap, char *second, int second_cap, int wait, int timeout);
KUV_MACOS_API int MsGetLogonGroupZpcV4(const char *group, unsigned char *ipv4, unsigned short *port, char *first,
                                 int first_cap, char *second, int second_cap, int wait, int timeout);
// Both addresses; the port and *key play the same roles as in MsIGetSecurityKeyByIpAdr.
KUV_MACOS_API int MsGetSecurityKeyByIpAdr2(const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port,
                                     char **key, int wait, int timeout);
KUV_MACOS_API int MsRGetSecurityKeyByIpAdr2(int handle, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                                      unsigned short port, char **key, int wait, int timeout);
KUV_MACOS_API int MsRGetSecurityKeyByIpAdrV4(int handle, const unsigned char *ipv4, unsigned short port, char **key,
                                       int wait, int timeout);
KUV_MACOS_API int MsGetSecurityKeyByIpAdr2Buf(const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port,
                                        unsigned char *buffer, int *length);
KUV_MACOS_API int MsGetSecurityKeyByIpAdrV4Buf(const unsigned char *ipv4, unsigned short port, unsigned char *buffer,
                                         int *length);

// ---- client texts and release information -----------------------------------------------------
// These and the operations below belong to the message server interface for
// other programs; nothing in the library calls them. The text and release
// outputs point into process-wide buffers, valid until the next such read.

// Reply readers, bounded by the reply's length: 0 or MSOP_EINVAL.
// text: 513 bytes, terminated; *text_len the characters taken.
int MsIParseTextReply(const unsigned char *reply, int len, int property, char *text, int *text_len);
// release: 11 bytes, terminated; *subsystem 99999 when the reply ends before it.
int MsIParseRelInfoReply(const unsigned char *reply, int len, char *release, int *n1, int *n2, int *n3,
                         int *subsystem);

// property 0: the text opcodes (34, 35); 1: property type 1.
int MsISetTextForClient(MsConnection *conn, const char *name, const char *text, int wait, int timeout,
                        unsigned char *buffer, int *length, int property);
// MsSetTextPropertyForClient and its handle form take the same arguments as this one. Only the MsI
// form has the property argument that picks the opcodes.
int MsSetTextForClient(const char *name, const char *text, int wait, int timeout);
int MsRSetTextForClient(int handle, const char *name, const char *text, int wait, int timeout);
int MsSetTextPropertyForClient(const char *name, const char *text, int wait, int timeout);
int MsRSetTextPropertyForClient(int handle, const char *name, const char *text, int wait, int timeout);
// A write-only form with no property argument, so the caller does not choose the request form it
// writes.
int MsSetTextForClientBuf(const char *name, const char *text, unsigned char *buffer, int *length);
// *text is set to point at process-wide storage of 513 bytes. A second read from any caller
// replaces that text, so copy it out before the next read.
int MsIGetTextFromClient(MsConnection *conn, const char *name, char **text, int *text_len, int wait, int timeout,
                         unsigned char *buffer, int *length, int property);
int MsGetTextFromClient(const char *name, char **text, int *text_len, int wait, int timeout);
int MsRGetTextFromClient(int handle, const char *name, char **text, int *text_len, int wait, int timeout);
int MsGetTextPropertyFromClient(const char *name, char **text, int *text_len, int wait, int timeout);
int MsRGetTextPropertyFromClient(int handle, const char *name, char **text, int *text_len, int wait, int timeout);
int MsGetTextFromClientBuf(const char *name, unsigned char *buffer, int *length);
// name alone names the text to delete. property chooses between the text opcodes and the property
// form, as for set and get.
int MsIDelTextFromClient(MsConnection *conn, const char *name, int wait, int timeout, unsigned char *buffer,
                         int *length, int property);
int MsDelTextFromClient(const char *name, int wait, int timeout);
int MsRDelTextFromClient(int handle, const char *name, int wait, int timeout);
int MsDelTextPropertyFromClient(const char *name, int wait, int timeout);
int MsRDelTextPropertyFromClient(int handle, const char *name, int wait, int timeout);
// The 48-byte delete of the property form.
int MsDelTextFromClientBuf(const char *name, unsigned char *buffer, int *length);

// *release points at process-wide storage of 11 bytes. n1 to n3 are filled from the same reply by
// MsIParseRelInfoReply.
int MsIGetRelInfoFromClient(MsConnection *conn, const char *name, char **release, int *n1, int *n2, int *n3,
                            int wait, int timeout, unsigned char *buffer, int *length);
int MsGetRelInfoFromClient(const char *name, char **release, int *n1, int *n2, int *n3, int wait, int timeout);
int MsRGetRelInfoFromClient(int handle, const char *name, char **release, int *n1, int *n2, int *n3, int wait,
                            int timeout);
int MsGetRelInfoFromClientBuf(const char *name, unsigned char *buffer, int *length);

// ---- virtual hosts, alternative addresses, services, TCP information --------------------------

int MsISetVirtHost(MsConnection *conn, const char *name, int number, int type, const char *host,
                   const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port, int wait, int timeout,
                   unsigned char *buffer, int *length);
// number and type select the entry together with name. This form passes only ipv6.
int MsSetVirtHost(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                  unsigned short port, int wait, int timeout);
int MsRSetVirtHost(int handle, const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                   unsigned short port, int wait, int timeout);
int MsSetVirtHost2(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                   const unsigned char *ipv4, unsigned short port, int wait, int timeout);
int MsRSetVirtHost2(int handle, const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                    const unsigned char *ipv4, unsigned short port, int wait, int timeout);
int MsSetVirtHostV4(const char *name, int number, int type, const char *host, const unsigned char *ipv4,
                    unsigned short port, int wait, int timeout);
int MsRSetVirtHostV4(int handle, const char *name, int number, int type, const char *host,
                     const unsigned char *ipv4, unsigned short port, int wait, int timeout);
// Writes no IPv4 address, also for an IPv4-mapped one.
int MsSetVirtHostBuf(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                     unsigned short port, unsigned char *buffer, int *length);
// The same parameters as MsSetVirtHost2Buf.
int MsSetVirtHostBufV2(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                       const unsigned char *ipv4, unsigned short port, unsigned char *buffer, int *length);
int MsSetVirtHost2Buf(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                      const unsigned char *ipv4, unsigned short port, unsigned char *buffer, int *length);
// The same parameters as MsSetVirtHostV4Buf, just below.
int MsSetVirtHostBufV4(const char *name, int number, int type, const char *host, const unsigned char *ipv4,
                       unsigned short port, unsigned char *buffer, int *length);
int MsSetVirtHostV4Buf(const char *name, int number, int type, const char *host, const unsigned char *ipv4,
                       unsigned short port, unsigned char *buffer, int *length);
// host: terminated within host_cap. The outputs change only when the whole
// record could be read.
int MsIGetVirtHost(MsConnection *conn, const char *name, int number, int type, char *host, int host_cap,
                   NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, int wait, int timeout,
                   unsigned char *buffer, int *length);
// No IPv4 output. Because the outputs change only after a full read, check the result, not the
// outputs, to learn whether the read succeeded.
int MsGetVirtHost(const char *name, int number, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                  unsigned short *port, int wait, int timeout);
int MsRGetVirtHost(int handle, const char *name, int number, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                   unsigned short *port, int wait, int timeout);
int MsGetVirtHost2(const char *name, int number, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                   unsigned char *ipv4, unsigned short *port, int wait, int timeout);
int MsRGetVirtHost2(int handle, const char *name, int number, int type, char *host, int host_cap,
                    NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, int wait, int timeout);
int MsGetVirtHostV4(const char *name, int number, int type, char *host, int host_cap, unsigned char *ipv4,
                    unsigned short *port, int wait, int timeout);
int MsRGetVirtHostV4(int handle, const char *name, int number, int type, char *host, int host_cap,
                     unsigned char *ipv4, unsigned short *port, int wait, int timeout);
int MsGetVirtHostBuf(const char *name, int number, int type, unsigned char *buffer, int *length);
// name, number and type identify the entry, as they do for set and get.
int MsIDelVirtHost(MsConnection *conn, const char *name, int number, int type, int wait, int timeout,
                   unsigned char *buffer, int *length);
int MsDelVirtHost(const char *name, int number, int type, int wait, int timeout);
int MsRDelVirtHost(int handle, const char *name, int number, int type, int wait, int timeout);
int MsDelVirtHostBuf(const char *name, int number, int type, unsigned char *buffer, int *length);

// One address pair per call. MsIGetAltIpadr returns all stored addresses as two arrays.
int MsISetAltIpadr(MsConnection *conn, const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                   int wait, int timeout, unsigned char *buffer, int *length);
int MsSetAltIpadr(const char *name, const NI_NODEADDR *ipv6, int wait, int timeout);
int MsRSetAltIpadr(int handle, const char *name, const NI_NODEADDR *ipv6, int wait, int timeout);
int MsSetAltIpadr2(const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait, int timeout);
int MsRSetAltIpadr2(int handle, const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait,
                    int timeout);
int MsSetAltIpadrV4(const char *name, const unsigned char *ipv4, int wait, int timeout);
int MsRSetAltIpadrV4(int handle, const char *name, const unsigned char *ipv4, int wait, int timeout);
int MsSetAltIpadrBuf(const char *name, const NI_NODEADDR *ipv6, unsigned char *buffer, int *length);
int MsSetAltIpadr2Buf(const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned char *buffer,
                      int *length);
// The arrays (16-byte addresses; 4-byte IPv4 addresses in network order)
// are the caller's to free; null with a count of 0 when there is none.
int MsIGetAltIpadr(MsConnection *conn, const char *name, int *n6, NI_NODEADDR **a6, int *n4, unsigned char **a4,
                   int wait, int timeout, unsigned char *buffer, int *length);
// For example, two IPv4 addresses give *n4 = 2 and 8 bytes at *a4, and one IPv6 address gives *n6
// = 1 and a single 16-byte NI_NODEADDR.
int MsGetAltIpadr(const char *name, int *n6, NI_NODEADDR **a6, int *n4, unsigned char **a4, int wait, int timeout);
int MsRGetAltIpadr(int handle, const char *name, int *n6, NI_NODEADDR **a6, int *n4, unsigned char **a4, int wait,
                   int timeout);
int MsGetAltIpadrBuf(const char *name, unsigned char *buffer, int *length);
// The entries of a reply of len bytes (none below 48): 0 or MSENOMEM.
int MsExtractAltIpadrFromBuf(const unsigned char *reply, int len, int *n6, NI_NODEADDR **a6, int *n4,
                             unsigned char **a4);
// Deletes the address pair given. MsIDelAllAltIpadr takes only the name.
int MsIDelAltIpadr(MsConnection *conn, const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                   int wait, int timeout, unsigned char *buffer, int *length);
int MsDelAltIpadr(const char *name, const NI_NODEADDR *ipv6, int wait, int timeout);
int MsRDelAltIpadr(int handle, const char *name, const NI_NODEADDR *ipv6, int wait, int timeout);
int MsDelAltIpadr2(const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait, int timeout);
int MsRDelAltIpadr2(int handle, const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait,
                    int timeout);
int MsDelAltIpadrV4(const char *name, const unsigned char *ipv4, int wait, int timeout);
int MsRDelAltIpadrV4(int handle, const char *name, const unsigned char *ipv4, int wait, int timeout);
int MsDelAltIpadrBuf(const char *name, const NI_NODEADDR *ipv6, unsigned char *buffer, int *length);
int MsDelAltIpadr2Buf(const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned char *buffer,
                      int *length);
int MsDelAltIpadrV4Buf(const char *name, const unsigned char *ipv4, unsigned char *buffer, int *length);
// Takes no address, only the name.
int MsIDelAllAltIpadr(MsConnection *conn, const char *name, int wait, int timeout, unsigned char *buffer,
                      int *length);
int MsDelAllAltIpadr(const char *name, int wait, int timeout);
int MsRDelAllAltIpadr(int handle, const char *name, int wait, int timeout);
int MsDelAllAltIpadrBuf(const char *name, unsigned char *buffer, int *length);

// Services: numbers as the client list's service bits name them.
int MsIParseServiceReply(const unsigned char *reply, int len, int cap, int *count, unsigned char *services);
// service is a single number. Services are set and deleted one at a time, but read back as a list
// by MsIGetService.
int MsISetService(MsConnection *conn, const char *name, int service, int wait, int timeout, unsigned char *buffer,
                  int *length);
int MsSetService(const char *name, int service, int wait, int timeout);
int MsRSetService(int handle, const char *name, int service, int wait, int timeout);
int MsSetServiceBuf(const char *name, int service, unsigned char *buffer, int *length);
// services receives one byte per service number, with cap bounding the array; *count reports the
// number read.
int MsIGetService(MsConnection *conn, const char *name, int cap, int *count, unsigned char *services, int wait,
                  int timeout, unsigned char *buffer, int *length);
int MsGetService(const char *name, int cap, int *count, unsigned char *services, int wait, int timeout);
int MsRGetService(int handle, const char *name, int cap, int *count, unsigned char *services, int wait,
                  int timeout);
int MsGetServiceBuf(const char *name, unsigned char *buffer, int *length);
// Deletes one service number, as MsISetService adds one.
int MsIDelService(MsConnection *conn, const char *name, int service, int wait, int timeout, unsigned char *buffer,
                  int *length);
int MsDelService(const char *name, int service, int wait, int timeout);
int MsRDelService(int handle, const char *name, int service, int wait, int timeout);
int MsDelServiceBuf(const char *name, int service, unsigned char *buffer, int *length);

// TCP information of the calling client (at most 3999 characters); the text
// read is the caller's to free. The reply's text (type 1, 1 to 3999
// characters, within the reply): 0 or MSOP_EINVAL.
int MsIParseTcpInfoReply(const unsigned char *reply, int len, const unsigned char **text, int *text_len);
// Takes no name: the text belongs to the calling client. Reading with MsIGetTcpInfo takes a name
// instead.
int MsISetTcpInfo(MsConnection *conn, const char *text, int wait, int timeout);
int MsSetTcpInfo(const char *text, int wait, int timeout);
int MsRSetTcpInfo(int handle, const char *text, int wait, int timeout);
// name chooses which client's TCP information is read.
int MsIGetTcpInfo(MsConnection *conn, const char *name, char **text, int wait, int timeout);
int MsGetTcpInfo(const char *name, char **text, int wait, int timeout);
int MsRGetTcpInfo(int handle, const char *name, char **text, int wait, int timeout);
// No name and no text; like set, it acts on the calling client.
int MsIDelTcpInfo(MsConnection *conn, int wait, int timeout);
int MsDelTcpInfo(int wait, int timeout);
int MsRDelTcpInfo(int handle, int wait, int timeout);

// ---- profile values of the message server ------------------------------------------------------

// The value (at most cap - 1 characters, terminated): 0 with *value_len the
// characters stored and *full_len the reply's value length, or MSOP_EINVAL.
int MsIParseProfileReply(const unsigned char *reply, int len, char *value, int cap, int *value_len, int *full_len);
// No length arguments: name and value are passed as C strings.
int MsISetProfileValue(MsConnection *conn, const char *name, const char *value, int wait, int timeout,
                       unsigned char *buffer, int *length);
int MsSetProfileValue(const char *name, const char *value, int wait, int timeout);
int MsRSetProfileValue(int handle, const char *name, const char *value, int wait, int timeout);
int MsSetProfileValueBuf(const char *name, const char *value, unsigned char *buffer, int *length);
// *value_len: the capacity in, the characters stored out.
int MsIGetProfileValue(MsConnection *conn, const char *name, char *value, int *value_len, int wait, int timeout,
                       unsigned char *buffer, int *length);
// Set *value_len to the size of value before the call. For example, with 16 and a reply value of
// 30 characters, 15 characters and a terminator are stored.
int MsGetProfileValue(const char *name, char *value, int *value_len, int wait, int timeout);
int MsRGetProfileValue(int handle, const char *name, char *value, int *value_len, int wait, int timeout);
// Unlike the other write-only forms, this also takes value and value_len, next to buffer and
// length.
int MsGetProfileValueBuf(const char *name, char *value, int *value_len, unsigned char *buffer, int *length);
// Takes value and value_len, as MsGetProfileValue does, but no name.
int MsGetState(char *value, int *value_len, int wait, int timeout);
int MsRGetState(int handle, char *value, int *value_len, int wait, int timeout);
// No wait or timeout arguments; the answer goes to *flag.
int MsIsSystemSuspended(unsigned char *flag);
int MsRIsSystemSuspended(int handle, unsigned char *flag);
// Takes only wait and timeout; no name and no flag.
int MsActivateSubsystem(int wait, int timeout);
int MsRActivateSubsystem(int handle, int wait, int timeout);
int MsSwitchExternalVisibility(int wait, int timeout);
int MsRSwitchExternalVisibility(int handle, int wait, int timeout);
// flag comes after wait and timeout here, unlike MsIsSystemSuspended, where it is the only
// argument.
int MsIsSubsystemActive(int wait, int timeout, unsigned char *flag);
int MsRIsSubsystemActive(int handle, int wait, int timeout, unsigned char *flag);

// ---- counters ---------------------------------------------------------------------------------
// A uuid argument (not the list's) is a buffer of at least 40 characters:
// a successful reply writes the server's 40 uuid characters back into it.

// Opcodes 36 to 41: the uuid field into uuid (40 bytes, not terminated), the
// numbers at 44 and (read only) 48.
int MsIParseCounterReply(const unsigned char *reply, int len, int opcode, char *uuid, int *first, int *second);
// The list: entries converted in place; *said the reply's number of
// entries, *count that number bounded by the entries the reply holds.
int MsIParseCounterList(unsigned char *reply, int len, int *first, int *said, int *count, unsigned char **entries);
// uuid is written back on success, so it must be writable storage of at least 40 characters and
// never a string literal. init and option are passed as given.
int MsICreateCounter(MsConnection *conn, char *uuid, int init, int option, int wait, int timeout,
                     unsigned char *buffer, int *length);
int MsCreateCounter(char *uuid, int init, int option, int wait, int timeout);
int MsRCreateCounter(int handle, char *uuid, int init, int option, int wait, int timeout);
int MsCreateCounterBuf(char *uuid, int init, int option, unsigned char *buffer, int *length);
// uuid names the counter and is written back as well, like every uuid argument of the calls below.
int MsIDeleteCounter(MsConnection *conn, char *uuid, int wait, int timeout, unsigned char *buffer, int *length);
int MsDeleteCounter(char *uuid, int wait, int timeout);
int MsRDeleteCounter(int handle, char *uuid, int wait, int timeout);
int MsDeleteCounterBuf(char *uuid, unsigned char *buffer, int *length);
// Takes a step, as MsIDecrementCounter does; neither returns the counter's value through an
// argument.
int MsIIncrementCounter(MsConnection *conn, char *uuid, int step, int wait, int timeout, unsigned char *buffer,
                        int *length);
int MsIncrementCounter(char *uuid, int step, int wait, int timeout);
int MsRIncrementCounter(int handle, char *uuid, int step, int wait, int timeout);
int MsIncrementCounterBuf(char *uuid, int step, unsigned char *buffer, int *length);
int MsIDecrementCounter(MsConnection *conn, char *uuid, int step, int wait, int timeout, unsigned char *buffer,
                        int *length);
int MsDecrementCounter(char *uuid, int step, int wait, int timeout);
int MsRDecrementCounter(int handle, char *uuid, int step, int wait, int timeout);
int MsDecrementCounterBuf(char *uuid, int step, unsigned char *buffer, int *length);
// threshold is passed as given; the uuid rule stated above the counter calls holds here too.
int MsIRegisterCounter(MsConnection *conn, char *uuid, int threshold, int wait, int timeout, unsigned char *buffer,
                       int *length);
int MsRegisterCounter(char *uuid, int threshold, int wait, int timeout);
int MsRRegisterCounter(int handle, char *uuid, int threshold, int wait, int timeout);
int MsRegisterCounterBuf(char *uuid, int threshold, unsigned char *buffer, int *length);
// *first and *second are the reply's numbers at 44 and 48. 44 equals MS_OP_HDR_LEN + MS_UUID_LEN,
// and 48 is 4 bytes further.
int MsIGetCounter(MsConnection *conn, char *uuid, int *first, int *second, int wait, int timeout,
                  unsigned char *buffer, int *length);
int MsGetCounter(char *uuid, int *first, int *second, int wait, int timeout);
int MsRGetCounter(int handle, char *uuid, int *first, int *second, int wait, int timeout);
int MsGetCounterBuf(char *uuid, unsigned char *buffer, int *length);
// *entries points into the connection's receive buffer (48-byte entries).
int MsILstCounter(MsConnection *conn, int *first, int *count, unsigned char **entries, int wait, int timeout,
                  unsigned char *buffer, int *length);
// Entry i is at *entries + 48 * i for i below *count. These entries last only until the connection
// receives again.
int MsLstCounter(int *first, int *count, unsigned char **entries, int wait, int timeout);
int MsRLstCounter(int handle, int *first, int *count, unsigned char **entries, int wait, int timeout);
// Takes no uuid: the list request names no single counter.
int MsLstCounterBuf(unsigned char *buffer, int *length);

// ---- client administration and server queries -----------------------------------------------

int MsIParseNiTraceReply(const unsigned char *reply, int len, unsigned char *state);
// The dump text of a reply (at most 32000 characters) into dst (32001 bytes).
int MsIParseDumpReply(const unsigned char *reply, int len, char *dst, int *text_len);
// *entries points at 88-byte entries; entry i starts 88 * i bytes after it, so 3 entries span 264
// bytes.
int MsIParseOpenRequests(const unsigned char *reply, int len, int *count, const unsigned char **entries);

// Takes no name, unlike MsIDiscClient and MsIShutdownClient, so it concerns the calling client's
// own address.
int MsIChangeMyIPAddress(MsConnection *conn, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait,
                         int timeout);
int MsChangeMyIPAddress(const NI_NODEADDR *ipv6, int wait, int timeout);
int MsRChangeMyIPAddress(int handle, const NI_NODEADDR *ipv6, int wait, int timeout);
int MsChangeMyIPAddress2(const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait, int timeout);
int MsRChangeMyIPAddress2(int handle, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait, int timeout);
int MsChangeMyIPAddressV4(const unsigned char *ipv4, int wait, int timeout);
int MsRChangeMyIPAddressV4(int handle, const unsigned char *ipv4, int wait, int timeout);
// msflag has the same type and place as in MsOpSendReceive.
int MsISendKeepalive(MsConnection *conn, int wait, int timeout, unsigned char msflag);
int MsSendKeepalive(int wait, int timeout, unsigned char msflag);
int MsRSendKeepalive(int handle, int wait, int timeout, unsigned char msflag);
// set chooses between the two uses of the one opcode. MsSetNiTrace supplies value, and
// MsGetNiTrace reads into state.
int MsISetGetNiTrace(MsConnection *conn, const char *name, int value, int set, unsigned char *state, int wait,
                     int timeout, unsigned char *buffer, int *length);
int MsSetNiTrace(const char *name, int value, int wait, int timeout);
int MsRSetNiTrace(int handle, const char *name, int value, int wait, int timeout);
int MsSetNiTraceBuf(const char *name, int value, unsigned char *buffer, int *length);
int MsGetNiTrace(const char *name, unsigned char *state, int wait, int timeout);
int MsRGetNiTrace(int handle, const char *name, unsigned char *state, int wait, int timeout);
int MsGetNiTraceBuf(const char *name, unsigned char *buffer, int *length);
// Takes a name and no reason, unlike MsIShutdownClient.
int MsIDiscClient(MsConnection *conn, const char *name, int wait, int timeout, unsigned char *buffer, int *length);
int MsDiscClient(const char *name, int wait, int timeout);
int MsRDiscClient(int handle, const char *name, int wait, int timeout);
int MsDiscClientBuf(const char *name, unsigned char *buffer, int *length);
// type is an int; the three MS_SHUTDOWN_TYPE values 0 to 2 are the ones named for it. reason is
// passed as a C string.
int MsIShutdownClient(MsConnection *conn, const char *name, int type, const char *reason, int wait, int timeout,
                      unsigned char *buffer, int *length);
int MsShutdownClient(const char *name, int type, const char *reason, int wait, int timeout);
int MsRShutdownClient(int handle, const char *name, int type, const char *reason, int wait, int timeout);
int MsShutdownClientBuf(const char *name, int type, const char *reason, unsigned char *buffer, int *length);
// *text points to a process-wide buffer shared by every dump call.
int MsIDump(MsConnection *conn, const char *name, int server, int action, int type, char **text, int *text_len,
            int wait, int timeout, unsigned char *buffer, int *length);
// No type argument; MsDump2 adds one. Copy *text before any other dump call, since every dump call
// shares that buffer.
int MsDump(const char *name, int server, int action, char **text, int *text_len, int wait, int timeout);
int MsRDump(int handle, const char *name, int server, int action, char **text, int *text_len, int wait,
            int timeout);
int MsDumpBuf(const char *name, int server, int action, unsigned char *buffer, int *length);
// The typed dump. MS_DUMP_J2EE_CLUSTER_STAT is the one dump type named in this header.
int MsDump2(const char *name, int server, int action, int type, char **text, int *text_len, int wait, int timeout);
int MsRDump2(int handle, const char *name, int server, int action, int type, char **text, int *text_len, int wait,
             int timeout);
int MsDump2Buf(const char *name, int server, int action, int type, unsigned char *buffer, int *length);
// At most capacity - 1 bytes of the statistics text and a NUL.
int MsIGetJ2EEClusterStatistics(MsConnection *conn, char *buffer, int capacity);
int MsGetJ2EEClusterStatistics(char *buffer, int capacity);
int MsRGetJ2EEClusterStatistics(int handle, char *buffer, int capacity);
// type is passed as given, with no name. The handle and write-only forms follow the usual pattern.
int MsIReloadFile(MsConnection *conn, int type, int wait, int timeout, unsigned char *buffer, int *length);
int MsReloadFile(int type, int wait, int timeout);
int MsRReloadFile(int handle, int type, int wait, int timeout);
int MsReloadFileBuf(int type, unsigned char *buffer, int *length);
// *block points into the connection's receive buffer; its layout is the server's.
int MsIGetStatistik(MsConnection *conn, unsigned char **block, int wait, int timeout, unsigned char *buffer,
                    int *length);
// The block lasts only until the connection receives again, so read or copy it first.
int MsGetStatistik(unsigned char **block, int wait, int timeout);
int MsRGetStatistik(int handle, unsigned char **block, int wait, int timeout);
int MsGetStatistikBuf(unsigned char *buffer, int *length);
// 88-byte entries in the connection's receive buffer.
int MsILstOpenRequests(MsConnection *conn, int *count, unsigned char **entries, int wait, int timeout,
                       unsigned char *buffer, int *length);
// *count entries of MS_OPEN_REQ_ENTRY_LEN bytes each; the same lifetime as the statistics block
// applies.
int MsLstOpenRequests(int *count, unsigned char **entries, int wait, int timeout);
int MsRLstOpenRequests(int handle, int *count, unsigned char **entries, int wait, int timeout);
int MsLstOpenRequestsBuf(unsigned char *buffer, int *length);

KUV_END_C
