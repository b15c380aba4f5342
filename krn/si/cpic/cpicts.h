// CPI-C vocabulary: return codes, the gateway's and this library's own error
// codes with their names, description and detail texts, function and state
// names, receive indicator names, and the release and version calls.
#pragma once

#include "flat/kuvdefs.h"

// Defines the CPI-C vocabulary as X-macro tables, so that each code's number, name and text are
// written once in a single list. CPIC_RC_LIST holds the CPI-C return codes as number and name.
// CPIC_GW_CODE_LIST holds the gateway and library codes, each with a printf-style description. The
// two enum blocks below expand both lists into integer constants. Alongside them come the
// conversation state numbers, the name buffer size, the C-linkage declarations of the name, text,
// version and release calls, and CPIC_ERR_SET, which records one of these codes as error
// information with the component constants defined at the top.
#define CPIC_RELEASE "749"
// Build date that KUV_CMBUILDVERSION appends to the release after a dot: "749" + "." +
// "2018.03.01" gives "749.2018.03.01", 14 characters, so the buffer must hold at least 15 bytes to
// get the whole string and its terminator.
#define CPIC_BUILD_DATE "2018.03.01"

// Component, version and module of CPI-C error information.
#define CPIC_COMPONENT "CPIC (TCP/IP)"
// Passed as the component version by CPIC_ERR_SET and by every direct ErrSet or ErrSetSys call in
// w9cpic.cpp. It has the same value, 3, that KUV_CMGETVERSION is declared to return.
#define CPIC_COMPONENT_VERSION 3
// Module name that CPIC_ERR_SET passes to ErrSet together with __LINE__ of the call site. Recorded
// error information therefore names this module and the line where the macro was expanded, not a
// line inside ErrSet.
#define CPIC_MODULE "krn/si/cpic/w9cpic"

// CPI-C return codes: number, name.
#define CPIC_RC_LIST(X)                                                                            \
  X(0, CM_OK)                                                                                      \
  X(1, CM_ALLOCATE_FAILURE_NO_RETRY)                                                               \
  X(2, CM_ALLOCATE_FAILURE_RETRY)                                                                  \
  X(3, CM_CONVERSATION_TYPE_MISMATCH)                                                              \
  X(6, CM_SECURITY_NOT_VALID)                                                                      \
  X(8, CM_SYNC_LVL_NOT_SUPPORTED_PGM)                                                              \
  X(9, CM_TPN_NOT_RECOGNIZED)                                                                      \
  X(10, CM_TP_NOT_AVAILABLE_NO_RETRY)                                                              \
  X(11, CM_TP_NOT_AVAILABLE_RETRY)                                                                 \
  X(17, CM_DEALLOCATED_ABEND)                                                                      \
  X(18, CM_DEALLOCATED_NORMAL)                                                                     \
  X(19, CM_PARAMETER_ERROR)                                                                        \
  X(20, CM_PRODUCT_SPECIFIC_ERROR)                                                                 \
  X(21, CM_PROGRAM_ERROR_NO_TRUNC)                                                                 \
  X(22, CM_PROGRAM_ERROR_PURGING)                                                                  \
  X(23, CM_PROGRAM_ERROR_TRUNC)                                                                    \
  X(24, CM_PROGRAM_PARAMETER_CHECK)                                                                \
  X(25, CM_PROGRAM_STATE_CHECK)                                                                    \
  X(26, CM_RESOURCE_FAILURE_NO_RETRY)                                                              \
  X(27, CM_RESOURCE_FAILURE_RETRY)                                                                 \
  X(28, CM_UNSUCCESSFUL)                                                                           \
  X(35, CM_OPERATION_INCOMPLETE)                                                                   \
  X(36, CM_SYSTEM_EVENT)                                                                           \
  X(10001, CM_KUV_TIMEOUT_RETRY)                                                                   \
  X(10002, CM_CANCEL_REQUEST)                                                                      \
  X(10003, CM_KUV_PING_RECEIVED)

// Gateway codes: number, name, description (a printf format). 0 is KUV_O_K.
#define CPIC_GW_CODE_LIST(X)                                                                       \
  X(221, CPIC_ERROR, "cpic error")                                                                 \
  X(222, CANT_GET_MEMORY, "can't get memory")                                                      \
  X(223, NI_READ_FAILED, "connection to client broken (read)")                                     \
  X(224, NI_WRITE_FAILED, "connection to client broken (write)")                                   \
  X(225, INVALID_REQUEST, "invalid cpic request")                                                  \
  X(226, NOT_YET_CONNECTED, "not yet connected")                                                   \
  X(227, GW_WP_DIED, "KUV gateway workprocess died")                                               \
  X(228, SHM_READ_FAILED, "shared memory error")                                                   \
  X(229, SHM_WRITE_FAILED, "shared memory error")                                                  \
  X(230, CONN_EXCEEDED, "max no of connections (%d) exceeded")                                     \
  X(231, NO_MORE_WP, "max no of KUV gateway workprocess exceeded")                                 \
  X(232, CANT_START_WORKPROCESS, "can't start KUV gateway workprocess")                            \
  X(233, WRONG_COMM_TYPE, "wrong protocol value %c")                                               \
  X(234, CONNECT_FAILED, "connect failed")                                                         \
  X(235, GW_TABLE_ERROR, "%s table error")                                                         \
  X(236, GW_CONNECT_FAILED, "connect to KUV gateway failed (host %s, service %s)")                 \
  X(237, GW_DISCONNECTED, "disconnected from KUV gateway")                                         \
  X(238, WRITE_TO_GW_FAILED, "write to KUV gateway failed")                                        \
  X(239, READ_FROM_GW_FAILED, "read from KUV gateway failed")                                      \
  X(240, INVALID_LEN, "invalid length")                                                            \
  X(241, INVALID_ENVIRONMENT, "invalid environment")                                               \
  X(242, GW_TIMEOUT, "timeout during allocate")                                                    \
  X(243, GW_CONNECT_TO_W9, "connect to W/9 failed")                                                \
  X(244, SYSTEM_DISCONNECTED, "connection to CPIC client closed")                                  \
  X(245, MEM_OVERFLOW, "memory overflow")                                                          \
  X(246, WRONG_APPCHDR_VERSION, "client with wrong appc header version rejected")                  \
  X(247, GW_APPC_SERVER_DOWN, "appc server not running")                                           \
  X(248, TXCOM_TABLE_FAILED, "TXCOM table error")                                                  \
  X(249, GW_TABLE_OVERFLOW, "%s table overflow")                                                   \
  X(450, C_NO_MEM, "no memory available (%d bytes)")                                               \
  X(451, C_NO_SIDE_INFO, "open of side info file %s failed")                                       \
  X(452, C_TP_START, "start of TP >%-.*s< failed")                                                 \
  X(453, C_NO_INIT, "no CMINIT/CMACCP executed before")                                            \
  X(454, C_GETLU, "getlu failed")                                                                  \
  X(455, C_SIGNAL, "signal failed")                                                                \
  X(456, C_TIMEOUT, "timeout during allocate to LU %s, TP %s after %d sec")                        \
  X(457, C_ALLC, "allocate to LU %s, TP %s failed")                                                \
  X(458, C_SEND, "send failed")                                                                    \
  X(459, C_PREPARE, "prepare failed")                                                              \
  X(460, C_FLUSH, "flush failed")                                                                  \
  X(461, C_RECEIVE, "receive failed")                                                              \
  X(462, C_NO_ARGUMENT, "arguments missing")                                                       \
  X(463, C_GET_ALLOCATE, "get_allocate/receive_allocate failed")                                   \
  X(464, C_DEAL, "deallocate failed")                                                              \
  X(465, C_TP_END, "tp_end failed")                                                                \
  X(466, C_MAX_CONV, "max no of %d conversations exceeded")                                        \
  X(467, C_SNAOPEN, "snaopen of LU %s failed")                                                     \
  X(468, C_SNACTL, "snactl failed")                                                                \
  X(469, C_NO_FLUSH, "no flush in IBM environment")                                                \
  X(470, C_SNACLSE, "snaclse failed")                                                              \
  X(471, C_STATE_CHECK, "program state check for conversation %.8s")                               \
  X(472, C_NO_SIDE_INFO_ENTRY, "no side info entry for dest %.8s found")                           \
  X(473, C_NO_CONV, "no conversation found with id %.8s")                                          \
  X(474, C_MANUAL_CANCELD, "connection canceled manually")                                         \
  X(475, C_AUTO_CANCELD, "connection canceled automatically")                                      \
  X(476, C_NO_PARTNER, "no partner found")                                                         \
  X(477, C_CONFIRM, "confirm failed")                                                              \
  X(478, C_CONFIRMED, "confirmed failed")                                                          \
  X(479, C_NO_HOST_IN_SIDE_INFO, "missing GWHOST in side info entry %.8s")                         \
  X(480, C_NO_SERV_IN_SIDE_INFO, "missing GWSERV in side info entry %.8s")                         \
  X(481, C_NO_PROT_IN_SIDE_INFO, "missing PROTOCOL in side info entry %.8s")                       \
  X(482, C_NO_LU_IN_SIDE_INFO, "missing LU in side info entry %.8s")                               \
  X(483, C_NO_TP_IN_SIDE_INFO, "missing TP in side info entry %.8s")                               \
  X(484, C_NO_GATEWAY_CONNECTION, "no connection to KUV gateway")                                  \
  X(485, C_GETHOSTNAME, "gethostname failed")                                                      \
  X(486, C_NO_KUV_CMACCP, "no KUV_CMACCP executed before")                                         \
  X(487, C_NO_PROGRAM_NAME_ARG, "no program name in argument list")                                \
  X(488, C_NO_HOST_ARG, "no host name in argument list")                                           \
  X(489, C_NO_SERV_ARG, "no service name in argument list")                                        \
  X(490, C_NO_CONVID_ARG, "no conversation ID in argument list")                                   \
  X(491, C_ILLEGAL_PARAMETER, "illegal parameter value")                                           \
  X(492, C_LU62CVCT, "LU62CVCT failed")                                                            \
  X(493, C_LU62ATTACH, "LU62ATTCH failed")                                                         \
  X(494, C_NO_CONV_TABLE, "file %s, with convert table not found")                                 \
  X(495, C_ILL_CONV_TABLE, "file %s, illegal convert table, %s")                                   \
  X(496, C_ILL_MOD_VALUES, "file %s, illegal parameter for convert modification, %s")              \
  X(497, C_NIHOSTTOADDR, "NiHostToAddr failed")                                                    \
  X(498, C_NIADDRTOHOST, "NiAddrToHost failed")                                                    \
  X(499, C_THOST_FAILED, "read of table THOST failed")                                             \
  X(630, INVALID_MODE, "invalid user session")                                                     \
  X(631, MAX_NO_OF_GATEWAYS, "max no of gateway's")                                                \
  X(632, MISSING_LU_SPEC, "missing lu specification (no CMSPLN)")                                  \
  X(633, MAX_CPIC_CLIENTS, "max no of cpic clients")                                               \
  X(634, MISSING_TP_SPEC, "bad tp name")                                                           \
  X(635, FORK_FAILED, "fork failed")                                                               \
  X(636, BAD_NI_HANDLE, "bad ni handle")                                                           \
  X(637, REXEC_FAILED, "rexec failed")                                                             \
  X(638, TP_START_FAILED, "start of remote tp failed")                                             \
  X(639, NI_DG_SEND_FAILED, "send of datagram failed")                                             \
  X(640, INTERNAL_ERROR, "internal error")                                                         \
  X(664, GW_HOST_UNKNOWN, "host unknown")                                                          \
  X(665, GW_SERVICE_UNKNOWN, "service unknown")                                                    \
  X(666, GW_NI_ERROR, "error in kuv network interface")                                            \
  X(667, GW_EXEC_FAILED, "Start of %s %s failed")                                                  \
  X(668, W8_RESTARTED, "W/8 restarted, please logon again")                                        \
  X(669, SYM_DEST_TOO_LONG, "Symbolic destination too long")                                       \
  X(670, NO_MORE_SIDE_INFO_ENTRY, "no more side info entry found")                                 \
  X(672, W9_LOGIN_FAILED, "log on to W/9 on host %s with service %s failed")                       \
  X(673, IMS_ERROR_PURGING, "")                                                                    \
  X(674, PENDING_TERM_OUTPUT, "")                                                                  \
  X(676, GW_SECURITY_ERROR, "")                                                                    \
  X(677, GW_TIMEOUT_REG_PRGM, "")                                                                  \
  X(678, TP_REGISTERED, "LU %s, TP = %s on gateway %s registered")                                 \
  X(679, TP_NOTREGISTERED, "timeout during accept for handle %d after %d sec")                     \
  X(720, TP_REG_SECU_ERROR, "")                                                                    \
  X(721, GW_ZPC_DISABLED, "")                                                                      \
  X(722, GW_ZPC_REQUIRED, "")                                                                      \
  X(723, GW_ZPC_NAME_NOT_SET, "")                                                                  \
  X(724, GW_ZPC_NAME_NO_DEFAULT, "")                                                               \
  X(725, GW_ZPC_PROT_NOT_SUPP, "")                                                                 \
  X(726, GW_W9_NOT_CONNECTED, "")                                                                  \
  X(727, GW_ZPC_REQUIRED_FOR_LU_TP, "")                                                            \
  X(728, CONV_ID_NOT_FOUND, "")                                                                    \
  X(729, GW_ZPC_SECURE_PORT, "")                                                                   \
  X(730, GW_ZPC_START_EXT_DIS, "")                                                                 \
  X(731, GW_SHUTDOWN, "gateway shutdown")                                                          \
  X(732, GW_REM_PRGM_DISABLED, "")                                                                 \
  X(733, GW_STOLEN_CONVID, "")                                                                     \
  X(734, GW_NET_CONV_ERROR, "")                                                                    \
  X(735, GW_MONITOR_DISABLED, "")                                                                  \
  X(736, GW_DUPLICATE_CVID, "duplicate conversation id %.8s from %s/%s and %s/%s received")        \
  X(737, GW_CONNECT_TIMEOUT, "")                                                                   \
  X(738, GW_REQ_TO_DP_FAILED, "")                                                                  \
  X(739, GW_CLIENT_ALREADY_DISC, "")                                                               \
  X(740, GW_NO_HOST_IN_ROUTE, "")                                                                  \
  X(741, GW_ROUTE_CONNECT_DIS, "")                                                                 \
  X(742, GW_CONN_IS_FREE, "")                                                                      \
  X(743, GW_CONN_IS_DISC, "")                                                                      \
  X(744, GW_REQBLK_ADM_ERROR, "")                                                                  \
  X(745, GW_BUFINFO_ERROR, "")                                                                     \
  X(746, GW_HDLINFO_ERROR, "")                                                                     \
  X(747, TP_REG_NOREG_ERROR, "")                                                                   \
  X(748, TP_REG_ACCESS_DENIED, "")                                                                 \
  X(749, GW_PARAM_NOT_FOUND, "")                                                                   \
  X(750, GW_PRXY_ACCESS_DENIED, "")                                                                \
  X(751, GW_ACCEPT_TIMEOUT, "")                                                                    \
  X(752, GW_WRONG_SERVER, "")                                                                      \
  X(753, GW_WRONG_LONG_ROUTE, "")                                                                  \
  X(754, GW_TP_REG_NORULE_ERROR, "")                                                               \
  X(755, GW_TP_REG_CANCEL_DENIED, "")                                                              \
  X(756, TP_REG_SECU_ERRORP, "")                                                                   \
  X(760, C_NO_SIDE_INFO_GW, "open side info file %s on %s failed")                                 \
  X(761, C_RECEIVE_WITH_PAR, "receive failed, %s")                                                 \
  X(762, C_NO_ZPC_LIB_ARG, "no parameter ZPC_LIB in argument list or environment")                 \
  X(763, C_NO_ZPC_NAME_ARG, "no parameter ZPC in argument list or environment")                    \
  X(764, C_ZPC_INV_HANDLE, "invalid ZPC handle, conversation id %.8s")                             \
  X(765, C_ZPC_DISABLED, "ZPC disabled for conversation %.8s, tp = %s")                            \
  X(766, C_ZPC_ERROR, "")                                                                          \
  X(767, C_ZPC_MODE_ON, "ZPC required (ZPC_MODE=ON defined) for conversation %.8s, tp = %s")       \
  X(768, C_ZPC_NOT_AVAILABLE, "ZPC not available (%s)")                                            \
  X(769, C_ILLEGAL_PARAMETER2, "illegal parameter value ( function=%s / parameter=%s / value=%s )") \
  X(770, C_AREA_TOO_SMALL, "%s too small ( function=%s / (%d/%d) bytes)")                          \
  X(771, C_ZPC_INV_STATE, "illegal ZPC mode ( %s / %d )")                                          \
  X(772, C_RETURN_CODES, "Return codes ( function=%s / CPIC-RC=%s / KUV-RC=%s )")                  \
  X(773, C_REG_STATE_CHECK, "Invalid register state (%s) to perform function %s")                  \
  X(774, C_CPICTERR, "%s / CPIC-RC=%s / KUV-RC=%s ")                                               \
  X(775, C_NO_SYMDEST, "no symbolic destination specified")                                        \
  X(776, C_FUNCTION_NOT_SUPPORTED, "not supported with this version")                              \
  X(777, C_NET_CONV_ERROR, "converting to/from net format failed")                                 \
  X(778, C_SIDEINFO_DISABLED, "usage of sideinfo file disabled with KUV_CMUSESIDEINFO")            \
  X(779, C_TIMEOUT_BLOCK, "timeout during blocking read")                                          \
  X(780, C_FAILOVER_ERROR, "failover error occured (%s)")                                          \
  X(781, C_PROXY_ERROR, "proxy error occured (%s)")                                                \
  X(782, C_MPI_ERROR, "memory pipe error occured (%s)")                                            \
  X(783, C_MTX_ERROR, "mutex error occured (%s)")                                                  \
  X(784, C_CS_ERROR, "critical section error occured (%s)")                                        \
  X(785, C_SERVER_CONN_CLOSED_BY_APPL, "")

// Turns each two-field entry of CPIC_RC_LIST into an enumerator, so X(35, CM_OPERATION_INCOMPLETE)
// becomes "CM_OPERATION_INCOMPLETE = 35,". A trailing comma is legal in an enum list, so the last
// entry needs no special form.
#define CPIC_X_ENUM2(code, name) name = code,
// The three-field form for CPIC_GW_CODE_LIST drops the description, because an enumerator carries
// only the number. The description text is ignored in this expansion.
#define CPIC_X_ENUM3(code, name, text) name = code,
// Anonymous enum of int constants usable in switch labels and comparisons. The numbers have gaps
// (3 then 6, 28 then 35, then 10001 to 10003), so a return code cannot serve as an array index
// without a range check. These names share one scope with the gateway names below, so no name may
// appear in both lists.
enum { CPIC_RC_LIST(CPIC_X_ENUM2) };
// Gateway and library codes lie between 221 and 785, and CPI-C return codes between 0 and 36 or
// 10001 and 10003. The ranges never overlap, so one number maps to at most one name across both
// lists. Several descriptions are empty, and 228 and 229 share the same text, so a description
// alone does not identify its code. Format specifiers must match what callers pass to
// CPIC_ERR_SET. For example, C_MAX_CONV (466) expects one int, and "%.8s" in C_NO_CONV prints at
// most 8 characters, so an id field without a terminator does not run on.
enum { CPIC_GW_CODE_LIST(CPIC_X_ENUM3) };
#undef CPIC_X_ENUM2
#undef CPIC_X_ENUM3

// Conversation states.
#define CPIC_STATE_RESET 0
// The states run from 0 to 5. CpicStateName names only these, so a value such as 6 yields "unknown
// state 6", formatted into a buffer that belongs to the calling thread.
#define CPIC_STATE_INIT 1
// Successive integers follow from here, so the whole set fits one small range check against
// CPIC_STATE_RESET and CPIC_STATE_CONFIRM_DEALLOCATE.
#define CPIC_STATE_SEND 2
#define CPIC_STATE_SEND_PENDING 3
#define CPIC_STATE_RECEIVE 4
// Highest state. CpicStateName prints it with a space, as "CONFIRM DEALLOCATE", rather than with
// the underscore of the macro name.
#define CPIC_STATE_CONFIRM_DEALLOCATE 5

// Room for any name of the name calls, terminator included.
#define CPIC_NAME_SIZE 32

// The 32 bytes of CPIC_NAME_SIZE cover the longest names in both lists.
// CM_SYNC_LVL_NOT_SUPPORTED_PGM and CM_CONVERSATION_TYPE_MISMATCH have 29 characters each, and the
// decimal of the most negative int has 11, leaving room for the terminator in either case.
KUV_BEGIN_C

// Names into the caller's buffer (CPIC_NAME_SIZE bytes suffice), returned;
// a value without a name gives its decimal. A null buffer returns null,
// except KUV_CMGETCPICERRSTR, which returns "".
KUV_API char *KUV_CMGETCPICERRSTR(int code, char *buffer);
// The result is the caller's buffer itself, so it can go straight into a printf argument. A caller
// that may pass a null buffer must check for a null result first, since this call has no ""
// fallback.
KUV_API char *KUV_CMGETKUVERRSTR(int code, char *buffer);
// A status value without a name comes back as its decimal; for example, 7 would give "7" in the
// buffer.
KUV_API char *KUV_CMGETSTATUSSTR(int value, char *buffer);
// Same buffer contract as the other name calls: the result is the buffer or null, never a pointer
// into a static table.
KUV_API char *KUV_CMGETDATARCVSTR(int value, char *buffer);
// The buffer must hold CPIC_NAME_SIZE bytes, because the call has no size parameter to bound its
// write.
KUV_API char *KUV_CMGETRTSSTR(int value, char *buffer);
// As with the other name calls, an unknown cancel type yields its decimal rather than an empty
// string, so the output always shows the value.
KUV_API char *KUV_CMGETCANCELTYPESTR(int value, char *buffer);

// Version: prints the version block to standard output when GET_FULL_VERSION
// is a non-zero number; returns 3.
KUV_API int KUV_CMGETVERSION(void);
// "749.2018.03.01" bounded by size: 0, or 24 for a null buffer or size below 1.
KUV_API int KUV_CMBUILDVERSION(char *buffer, int size);
// "749", at most length - 1 characters: 0, or 24.
KUV_API int KUV_CMGETRELEASE(char *buffer, int length);

// The name of a CPI-C return code or of a gateway code; null when it has none.
const char *CpicRcName(int code);
// The code ranges are disjoint, so this call and CpicRcName never compete for a number. A number
// missing from the list returns null: 671, between NO_MORE_SIDE_INFO_ENTRY (670) and
// W9_LOGIN_FAILED (672), is one example. Callers must check for null before printing with %s.
const char *CpicGwCodeName(int code);
// Description (a format) of a gateway code; "" for any other code.
const char *CpicErrDescr(int code);
// Detail text (a format) of a code; "".
const char *CpicErrTxt(int code);
// Name of the function code's low byte into the buffer (size bytes), or its
// decimal; null for a null buffer.
char *CpicFuncName(int code, char *buffer, int size);
// "RESET" ... "CONFIRM DEALLOCATE"; "unknown state %d" in a buffer of the
// calling thread for other values.
const char *CpicStateName(int state);

// Closes the block opened by KUV_BEGIN_C. CPIC_ERR_SET below is a macro, so it needs no linkage.
KUV_END_C

// Records gateway code `code` as the calling thread's error information with
// CPI-C's component and module: its description filled by the arguments,
// then the detail format filled by the rest.
#define CPIC_ERR_SET(code, detfmt, ...)                                                            \
  ErrSet(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, CpicErrDescr(code), (code), \
         (detfmt)__VA_OPT__(, ) __VA_ARGS__)
