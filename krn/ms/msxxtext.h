// Message server vocabularies: the names of return codes, operation results,
// opcodes, header flags, message types, logon types, states and services
// for trace lines and error records; the long texts of return codes; a dump
// of client list entries; message keys in hex; trimming and a reverse
// substring search.
//
// Name functions write into a caller buffer of MS_TEXT_LEN bytes (or the
// given size) and return it; a number without a name is written in decimal.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

#define MS_TEXT_LEN 32

// Return codes of the message server layer.
#define MSEINTERN -1
#define MSENOMSG -2
#define MSEINVAL -3
#define MSENOTFOUND -4
#define MSEWAKEUP -5
#define MSEWRONGNAME -6
#define MSEWRONGTYPE -7
#define MSEPARTNERDIED -8
#define MSEPARTNERUNKNOWN -9
#define MSENOTUNIQUE -10
#define MSEMSGDESTROYED -11
#define MSEWRONGVERSION -12
#define MSEREPLYTOOLARGE -13
#define MSESHUTDOWN -14
#define MSENOSLOTFREE -15
#define MSESOCKTOOLARGE -16
#define MSEADMIN -17
#define MSEREADINCOMPLETE -18
#define MSEWRITEINCOMPLETE -19
#define MSEACCESSDENIED -20
#define MSETYPESNOTALLOWED -21
#define MSEHEADERINCOMPLETE -22
#define MSENOMEM -23
#define MSEVARBUF -24
#define MSESOFTSHUTDOWN -25
#define MSEDUPKEY -26
#define MSESNDTYPEFAILED -27
#define MSEMOREDATA -28
#define MSEWRONGSERVER -29
#define MSEINVHDL -30
#define MSEALREADYINIT -31
#define MSENOTINIT -32
#define MSETESTSOFTSHUTDOWN -33
#define MSEINCOMPATIBLEKERNEL -34
#define MSECONNECTFAILED -35
#define MSEREADFAILED -36
#define MSECLIENTVERSREQUIRED -37
#define MSERESTART -38
#define MSESUSPEND -39
#define MSERESUME -40
#define MSEINUSE -41
#define MSENOTATTACHED -42
#define MSESSLLAYER -43
#define MSERESETSUBSYSTEM -44
#define MSENILAYER -100
#define MSENIQUEUE -101
#define MSENISELREAD -102
#define MSENISELWRITE -103
#define MSERECONNECTION -104

// Operation results carried in replies.
#define MSOP_OK 0
#define MSOP_UNKNOWN_OPCODE 1
#define MSOP_UNKNOWN_CLIENT 4
#define MSOP_NOTSET 19
#define MSOP_EINVAL 24
#define MSOP_KERNEL_INCOMPATIBLE 29
#define MSOP_RESTART 33

// Header flags and internal flags.
#define MS_ONE_WAY 1
#define MS_REQUEST 2
#define MS_REPLY 3
#define MS_ADMIN 4
#define MS_LOGIN 3
#define MS_LOGOUT 4
#define MS_LOGIN_2 8

// Parameters of a connection.
#define MSP_TIMEOUT_SHORT 1
#define MSP_TIMEOUT_LONG 2
#define MSP_BUFFER_LN 3
#define MSP_TIMEOUT_RETRY 4
#define MSP_SSL 5

// Protocol version of this client.
#define MS_VERSION 4

// Client list entry as the dump reads it.
#define MS_CLIENT_ENTRY_LEN 152
// Flags of MsDoIDumpClientEntry.
#define MS_DUMP_TO_TRACE 1
#define MS_DUMP_LENGTH 2

KUV_BEGIN_C

char *MsIErrorText(int code, char *buf);
char *MsIOpcodeText(int opcode, char *buf);
char *MsIFlagText(int flag, char *buf);
char *MsIParamText(int param, char *buf);
char *MsIGetMsiflag(int iflag, char *buf);
char *MsIGetMsgtypes(int types, char *buf);
char *MsIDumpText(int request, char *buf);
char *MsIAttachState(int state, char *buf, int size);
char *MsStateText(int state, char *buf);
char *MsDomText(int dom, char *buf);
char *MsReloadText(int request, char *buf, int size);
char *MsServiceText(int bit, char *buf);
char *MsLogonText(int logon, char *buf);
char *MsLogonText2(int logon, char *buf);
char *MsPropertyText(int property, char *buf);
char *MsClientText(int type, char *buf);
char *MsClientStateText(int state, char *buf);
char *MsUrlHandlerState(int state, char *buf);
char *MsHttpPortStateStr(int state, char *buf);
const char *MsShutdownTypeText(int type);
// The logon type whose short name is exactly the text, or -1.
int MsStringToLogon(const char *name);
// The long text of a return code: a format whose arguments the caller knows.
const char *MsTxt(int code);
// Names of the set bits of a count-byte set, each followed by a blank, as
// far as they fit; null for no buffer or size 0.
char *MsServiceText2(const unsigned char *bits, int count, char *buf, int size);
// 16 hex digits, or "-" for a zero key; one static buffer for every caller.
const char *MsKeyToStr(const unsigned char *key);
// Formats a client list entry into buf (*size bytes); MS_DUMP_LENGTH stores
// the text's length in *size, MS_DUMP_TO_TRACE writes it to the trace.
char *MsDoIDumpClientEntry(const unsigned char *entry, char *buf, int *size, int flags, const char *prefix);
void MsDoITraceClientInfo(const unsigned char *entry);
// Cuts leading and trailing blanks and tabs and folds inner runs to one.
void MsITrimString(char *str);
const char *MsIstrrstr(const char *text, const char *pattern);

char *MsErrorText(int code, char *buf);
char *MsOpcodeText(int opcode, char *buf);
char *MsParamText(int param, char *buf);
char *MsFlagText(int flag, char *buf);
char *MsDumpText(int request, char *buf);
int MsVersion(void);

KUV_END_C
