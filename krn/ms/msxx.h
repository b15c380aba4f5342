// Message server API: the process-wide default connection and the table of
// connections addressed by handle (an index), with slots taken and freed
// under one mutex.
#pragma once

#include "krn/ms/msxxi.h"

// Opens the block that KUV_END_C closes at the end of the file, so every declaration below sits
// inside that pair.
KUV_BEGIN_C

KUV_MACOS_API MsConnection *MsGetMyConn(void);
// Gives the table of records that handles index, and MsRGetMaxConn gives an int count to go with
// it; these two read the table directly, while MsRRecord is the path that applies the handle
// checks.
KUV_MACOS_API MsConnection *MsRGetTable(void);
KUV_MACOS_API int MsRGetMaxConn(void);
// The record of a handle after the common checks, or null with *rc
// (MSENOTINIT, MSEINVHDL).
MsConnection *MsRRecord(int index, int *rc);

// The table of maxHandles records: 0, MSEALREADYINIT, MSEINVAL, MSEINTERN
// (mutex), MSENILAYER (NI) or MSENOMEM.
KUV_MACOS_API int MsRInit(int maxHandles);
// Releases the table; without force a slot in use gives MSEINUSE.
KUV_MACOS_API int MsRFree(int force);
// The first free slot: 0 with *handle, MSENOTINIT, MSEINVAL or MSENOMEM
// (table full, *handle unchanged).
KUV_MACOS_API int MsRCreateHdl(int *handle);
// Frees a slot (its NI handle closed without a logout); *handle := -1 also
// for a free slot (MSEINVHDL).
KUV_MACOS_API int MsRDeleteHdl(int *handle);
// The S and L timeouts are separate values on a handle's record. Each setter takes ms by value,
// and its getter writes the value back through a pointer. Like every MsR call, these take the
// handle first.
KUV_MACOS_API int MsRSetTimeS(int index, int ms);
KUV_MACOS_API int MsRGetTimeS(int index, int *ms);
KUV_MACOS_API int MsRSetTimeL(int index, int ms);
KUV_MACOS_API int MsRGetTimeL(int index, int *ms);

// ---- public operations ------------------------------------------------------------------
// Each works on the default connection; its MsR twin on the record of a
// handle (MSENOTINIT without a table, MSEINVHDL for a slot not in use).
// Keys are 8 bytes (null: all zero); names NUL-terminated.

#define MS_ADM_OPCODES 5
// Opcode values named after the J2EE login, cluster-id, broadcast, service and recovery-finish
// operations declared below. The values 11 and 14 have no name here.
#define MS_J2EE_LOGIN 10
#define MS_SEND_TO_CLUSTERID 12
#define MS_SEND_BROADCAST 13
#define MS_J2EE_LOGIN_2 15
#define MS_SEND_SERVICE 16
#define MS_J2EE_LOGIN_3 17
#define MS_FINISH_RECO_J2EE 18

// Takes no connection and no handle, unlike the attach calls that follow.
KUV_MACOS_API int MsInit(void);
// Each attach form adds to the one before. Attach2 adds dom. Attach3 adds the release text, three
// release numbers, a subsystem out value and notrace. Every form has an MsR twin that takes the
// handle first.
KUV_MACOS_API int MsAttach(const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
                     const char *msserv);
KUV_MACOS_API int MsRAttach(int index, const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
                      const char *msserv);
KUV_MACOS_API int MsAttach2(const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
                      const char *msserv, int dom);
KUV_MACOS_API int MsRAttach2(int index, const char *myname, const char *myserv, unsigned char msgtypes,
                       const char *mshost, const char *msserv, int dom);
KUV_MACOS_API int MsAttach3(const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
                      const char *msserv, int dom, const char *rel_text, int rel_info1, int rel_info2,
                      int rel_info3, int *subsystem, int notrace);
KUV_MACOS_API int MsRAttach3(int index, const char *myname, const char *myserv, unsigned char msgtypes,
                       const char *mshost, const char *msserv, int dom, const char *rel_text, int rel_info1,
                       int rel_info2, int rel_info3, int *subsystem, int notrace);
// Takes the Attach2 arguments plus conn_out, a pointer through which a connection record comes
// back. The R twin takes the same conn_out.
KUV_MACOS_API int MsAttachAsync(const char *myname, const char *myserv, unsigned char msgtypes, const char *mshost,
                          const char *msserv, int dom, MsConnection **conn_out);
KUV_MACOS_API int MsRAttachAsync(int index, const char *myname, const char *myserv, unsigned char msgtypes,
                           const char *mshost, const char *msserv, int dom, MsConnection **conn_out);
// Login data goes in as a buffer and a length. The reply comes back in reply_data, with reply_len
// passed by pointer, and async is a plain int switch. Only the J2EE2 form, which takes type where
// this one takes flag, has an MsR twin.
KUV_MACOS_API int MsAttachJ2EE(const char *myname, unsigned char msgtypes, const char *mshost, const char *msserv,
                         int flag, const void *login_data, int login_len, void *reply_data, int *reply_len,
                         int async);
KUV_MACOS_API int MsAttachJ2EE2(const char *myname, unsigned char msgtypes, const char *mshost, const char *msserv,
                          int type, const void *login_data, int login_len, void *reply_data, int *reply_len,
                          int async);
KUV_MACOS_API int MsRAttachJ2EE2(int index, const char *myname, unsigned char msgtypes, const char *mshost,
                           const char *msserv, int type, const void *login_data, int login_len, void *reply_data,
                           int *reply_len, int async);
// Returns the state directly. The R twin's return value is taken by its code, so it writes the
// state to *attached instead.
KUV_MACOS_API int MsIsAttached(void);
KUV_MACOS_API int MsRIsAttached(int index, int *attached);
// The Hdl2 forms take a callback of type MS_EXIT_FN along with the hdl out pointer.
KUV_MACOS_API int MsPrvGetHdl(int *hdl);
KUV_MACOS_API int MsRPrvGetHdl(int index, int *hdl);
KUV_MACOS_API int MsPrvGetHdl2(int *hdl, MS_EXIT_FN fn);
KUV_MACOS_API int MsRPrvGetHdl2(int index, int *hdl, MS_EXIT_FN fn);
KUV_MACOS_API int MsFreeResource(void);
KUV_MACOS_API int MsRFreeResource(int index);
// data is a pointer to a pointer, so the call hands back a buffer instead of filling one the
// caller sized. The key, flag and sender name come back through the other out parameters, and
// timeout bounds the wait.
KUV_MACOS_API int MsReceive(unsigned char **data, int *length, unsigned char *mskey, unsigned char *msflag,
                      char *fromname, int timeout);
KUV_MACOS_API int MsRReceive(int index, unsigned char **data, int *length, unsigned char *mskey, unsigned char *msflag,
                       char *fromname, int timeout);
// Takes the MsReceive arguments plus a quiet switch, and has no MsR twin.
KUV_MACOS_API int MsReceive2(unsigned char **data, int *length, unsigned char *mskey, unsigned char *msflag,
                       char *fromname, int timeout, int quiet);
// Addresses a receiver by toname and carries a key and a flag. The Snd2 forms take the payload as
// two buffers, each with its own length.
KUV_MACOS_API int MsSndName(const void *data, int len, const char *toname, unsigned char *mskey, unsigned char msflag);
KUV_MACOS_API int MsRSndName(int index, const void *data, int len, const char *toname, unsigned char *mskey,
                       unsigned char msflag);
KUV_MACOS_API int MsSnd2Name(const void *data1, int len1, const void *data2, int len2, const char *toname,
                       unsigned char *mskey, unsigned char msflag);
KUV_MACOS_API int MsRSnd2Name(int index, const void *data1, int len1, const void *data2, int len2, const char *toname,
                        unsigned char *mskey, unsigned char msflag);
// Addresses by msgtype instead of a name and carries neither key nor flag. The Ack forms below
// take the same arguments.
KUV_MACOS_API int MsSndType(const void *data, int len, unsigned char msgtype);
KUV_MACOS_API int MsRSndType(int index, const void *data, int len, unsigned char msgtype);
KUV_MACOS_API int MsSnd2Type(const void *data1, int len1, const void *data2, int len2, unsigned char msgtype);
KUV_MACOS_API int MsRSnd2Type(int index, const void *data1, int len1, const void *data2, int len2,
                        unsigned char msgtype);
KUV_MACOS_API int MsSndTypeAck(const void *data, int len, unsigned char msgtype);
KUV_MACOS_API int MsRSndTypeAck(int index, const void *data, int len, unsigned char msgtype);
KUV_MACOS_API int MsSnd2TypeAck(const void *data1, int len1, const void *data2, int len2, unsigned char msgtype);
KUV_MACOS_API int MsRSnd2TypeAck(int index, const void *data1, int len1, const void *data2, int len2,
                           unsigned char msgtype);
// The only send by type that takes a flag. It also writes a name to name_out, a buffer the caller
// supplies.
KUV_MACOS_API int MsSndTypeOnce(const void *data, int len, unsigned char msgtype, unsigned char msflag, char *name_out);
KUV_MACOS_API int MsRSndTypeOnce(int index, const void *data, int len, unsigned char msgtype, unsigned char msflag,
                           char *name_out);
// The admin send and the recovery-finish call take a key but no receiver. The service sends take a
// msgtype instead.
KUV_MACOS_API int MsSndAdmin(const void *data, int len, unsigned char *mskey);
KUV_MACOS_API int MsRSndAdmin(int index, const void *data, int len, unsigned char *mskey);
KUV_MACOS_API int MsSndService(const void *data, int len, unsigned char msgtype);
KUV_MACOS_API int MsRSndService(int index, const void *data, int len, unsigned char msgtype);
// Cluster-id sends address by toname, like MsSndName. Broadcasts drop the receiver but keep the
// key and flag.
KUV_MACOS_API int MsSndToClusterId(const void *data, int len, const char *toname, unsigned char *mskey,
                             unsigned char msflag);
KUV_MACOS_API int MsRSndToClusterId(int index, const void *data, int len, const char *toname, unsigned char *mskey,
                              unsigned char msflag);
KUV_MACOS_API int MsSndBroadcast(const void *data, int len, unsigned char *mskey, unsigned char msflag);
KUV_MACOS_API int MsRSndBroadcast(int index, const void *data, int len, unsigned char *mskey, unsigned char msflag);
KUV_MACOS_API int MsModTypes(unsigned char msgtypes);
KUV_MACOS_API int MsRModTypes(int index, unsigned char msgtypes);
// Needs no connection: it fills the caller's text buffer from a msgtypes value and returns a char
// pointer.
KUV_MACOS_API char *MsGetMsgTypes(unsigned char msgtypes, char *text);
KUV_MACOS_API int MsModState(unsigned char state);
KUV_MACOS_API int MsRModState(int index, unsigned char state);
// Names the target and a msgtype; soft is a plain int switch.
KUV_MACOS_API int MsSndShutdown(const char *name, unsigned char msgtype, int soft);
KUV_MACOS_API int MsRSndShutdown(int index, const char *name, unsigned char msgtype, int soft);
KUV_MACOS_API int MsDetach(void);
KUV_MACOS_API int MsRDetach(int index);
// MsErrSet returns an int, while MsRErrSet returns nothing, so the R form reports nothing back to
// its caller.
KUV_MACOS_API int MsErrSet(int code);
KUV_MACOS_API void MsRErrSet(int index, int code);
// Returns an NI_RC, the NI layer's own code type, rather than an int code.
KUV_MACOS_API NI_RC MsLastNiRc(void);
KUV_MACOS_API NI_RC MsRLastNiRc(int index);
// Parameters are picked by an int id. The getter writes through value, and the setter takes it by
// value.
KUV_MACOS_API int MsGetParam(int id, int *value);
KUV_MACOS_API int MsRGetParam(int index, int id, int *value);
KUV_MACOS_API int MsSetParam(int id, int value);
KUV_MACOS_API int MsRSetParam(int index, int id, int value);
// Both build a request into the caller's buffer, with request_len passed by pointer. Neither takes
// a connection or a handle.
KUV_MACOS_API int MsClientListBuf(unsigned char *request, int *request_len);
KUV_MACOS_API int MsClientListSubsystemBuf(unsigned char *request, int *request_len);
// Hands back a list and its count through out pointers, using timeout for the wait. List2 adds
// only_active, and the subsystem form takes the same arguments as MsClientList.
KUV_MACOS_API int MsClientList(MSXXLIST **list, int *count, int timeout, int only_typed);
KUV_MACOS_API int MsRClientList(int index, MSXXLIST **list, int *count, int timeout, int only_typed);
KUV_MACOS_API int MsClientList2(MSXXLIST **list, int *count, int timeout, int only_typed, int only_active);
KUV_MACOS_API int MsRClientList2(int index, MSXXLIST **list, int *count, int timeout, int only_typed, int only_active);
KUV_MACOS_API int MsSubsystemClientList(MSXXLIST **list, int *count, int timeout, int only_typed);
KUV_MACOS_API int MsRSubsystemClientList(int index, MSXXLIST **list, int *count, int timeout, int only_typed);
KUV_MACOS_API int MsFinishRecoJ2EE(const void *data, int len, unsigned char *mskey);
KUV_MACOS_API int MsRFinishRecoJ2EE(int index, const void *data, int len, unsigned char *mskey);
// Suspend and resume take no arguments beyond the handle of their R twins.
KUV_MACOS_API int MsSndSuspend(void);
KUV_MACOS_API int MsRSndSuspend(int index);
KUV_MACOS_API int MsSndResume(void);
KUV_MACOS_API int MsRSndResume(int index);
// Takes ssl, auth_type and a certificate path. MsReloadCert takes no arguments and has no R twin.
KUV_MACOS_API int MsSetSSLParam(int ssl, int auth_type, const char *cert_path);
KUV_MACOS_API int MsRSetSSLParam(int index, int ssl, int auth_type, const char *cert_path);
KUV_MACOS_API int MsReloadCert(void);
// The select set is an untyped pointer, so these declarations do not fix what kind of set is
// passed.
KUV_MACOS_API int MsSetSelectSet(void *set);
KUV_MACOS_API int MsRSetSelectSet(int index, void *set);

// Closes the block opened by KUV_BEGIN_C.
KUV_END_C
