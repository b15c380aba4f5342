// Gateway protocol vocabulary.
#include "krn/si/gw/gwxxtext.h"

#include <stdio.h>
#include <string.h>

#include "krn/si/cpic/cpicts.h"

namespace {

// One code-to-name pair of a lookup table; tables are scanned linearly, so their order is free and
// the first matching entry wins.
struct Name {
  int code;
  const char *name;
};

// The array reference fixes N from each table's initializer, so the tables need no length field;
// null means the code has no entry.
template <size_t N> const char *lookup(const Name (&table)[N], int code) {
  for (const Name &e : table)
    if (e.code == code)
      return e.name;
  return nullptr;
}

// The name, or the number in the caller's buffer.
const char *or_number(const char *name, int code, char (&buffer)[32]) {
  // A found name is returned as it is, pointing into static storage; only a miss writes the
  // decimal code into the buffer, e.g. 99 gives "99".
  if (name != nullptr)
    return name;
  // snprintf bounds the text to 31 characters plus the NUL, and the decimal form of any int fits
  // in that.
  snprintf(buffer, sizeof buffer, "%d", code);
  return buffer;
}

// Each function keeps its own buffer for numbers, one per thread.
#define GW_NAME_FN(fn, type, table)                                                                \
  const char *fn(type code) {                                                                      \
    static thread_local char buffer[32];                                                           \
    return or_number(lookup(table, (int)code), (int)code, buffer);                                 \
  }

// The function codes are not contiguous, so a gap such as 2 or 4 is printed as its digits rather
// than a name.
constexpr Name kFuncs[] = {
    {0, "NO_REQUEST"},          {1, "INITIALIZE_CONVERSATION"}, {3, "ACCEPT_CONVERSATION"},
    {5, "ALLOCATE"},            {7, "SEND_DATA"},               {8, "ASEND_DATA"},
    {9, "RECEIVE"},             {10, "ARECEIVE"},               {11, "DEALLOCATE"},
    {13, "SET_TP_NAME"},        {15, "SET_PARTNER_LU_NAME"},    {17, "SET_SECURITY_PASSWORD"},
    {19, "SET_SECURITY_USER_ID"}, {21, "SET_SECURITY_TYPE"},    {23, "SET_CONVERSATION_TYPE"},
    {25, "EXTRACT_TP_NAME"},    {27, "FLUSH"},                  {201, "KUV_ALLOCATE"},
    {202, "KUV_INIT"},          {203, "KUV_SEND"},              {204, "AKUV_SEND"},
    {205, "KUV_SYNC"},          {206, "KUV_PING"},              {207, "KUV_REGTP"},
    {208, "KUV_UNREGTP"},       {209, "KUV_ACCPTP"},            {210, "KUV_UNACCPTP"},
    {211, "KUV_CANCTP"},        {212, "KUV_SET_UID"},           {213, "KUV_CANCEL"},
    {214, "KUV_CANCELED"},      {215, "KUV_STOP_STREAMING"},    {216, "KUV_CONT_STREAMING"},
};

// Codes 4 and 17 both give "REMOTE_GATEWAY", so the printed name does not tell them apart; 10, 13
// and 15 have no entry.
constexpr Name kConnTypes[] = {
    {0, "UNDEF_TYPE"},     {1, "CHECK_GATEWAY"},        {2, "CONNECT_GWWP"},      {3, "NORMAL_CLIENT"},
    {4, "REMOTE_GATEWAY"}, {5, "STOP_GATEWAY"},         {6, "LOCAL_W9"},          {7, "SEND_INTERNAL_ERROR"},
    {8, "SEND_INFO"},      {9, "SEND_CMD"},             {11, "REGISTER_TP"},      {12, "UNREGISTER_TP"},
    {14, "GET_NO_REGISTER_TP"}, {16, "CANCEL_REGISTER_TP"}, {17, "REMOTE_GATEWAY"}, {18, "CONTAINER_RECEIVED"},
};

// Every protocol except W8PR has both a small number and a letter code, and both map to the same
// name, so GwConnProt accepts either form; NE's letter is 'F'.
constexpr Name kProtocols[] = {
    {1, "W8PR"}, {2, "INT"}, {'I', "INT"}, {3, "EXT"}, {'E', "EXT"}, {4, "CPIC"},
    {'C', "CPIC"}, {6, "NE"}, {'F', "NE"}, {7, "REG"}, {'R', "REG"},
};

constexpr Name kRequests[] = {{1, "APPC_REQ"}, {2, "APPC_RESPONSE"}};
constexpr Name kClientInfo[] = {{0, "NO_CLIENT_INFO"}, {1, "EXTERNAL_CLIENT"}, {2, "W9_CLIENT"}};

constexpr Name kConvStates[] = {
    {0, "RESET"},          {1, "INIT"},           {2, "WAIT_FOR_ACCEPT"},  {3, "SEND"},
    {4, "RECEIVE"},        {5, "RECEIVE_WAIT_FOR_DATA"}, {6, "WAIT_FOR_SYNC"}, {7, "DO_ACCEPT"},
    {8, "SEND_DO_ACCEPT"}, {9, "RECEIVE_DO_ACCEPT"}, {10, "WAIT_FOR_CANCEL"}, {11, "WAIT_FOR_ERROR"},
    {12, "ERROR_DURING_ACCEPT"},
};

constexpr Name kRegStates[] = {{0, "NOT_USED"},   {1, "INIT"},        {2, "WAITING"},     {3, "RUNNING"},
                               {4, "SECU_ERROR"}, {5, "NOREG_ERROR"}, {6, "NORULE_ERROR"}};

constexpr Name kConnStates[] = {{0, "FREE"},         {1, "INIT"},        {2, "INITIALIZED"},
                                {3, "CONNECT"},      {4, "CONNECTED"},   {5, "DISCONNECT"},
                                {6, "DISCONNECTED"}, {7, "CVID_PENDING"}, {8, "CVID_SEND_OK"}};

// kGwStates starts FREE at 1 while kSysStates uses 0 for FREE and swaps CONNECTED and
// CONN_PENDING, so the same number names different states in the two tables.
constexpr Name kGwStates[] = {{1, "FREE"}, {2, "CONNECTED"}, {3, "CONN_PENDING"}};
constexpr Name kSysStates[] = {{0, "FREE"}, {1, "CONN_PENDING"}, {2, "CONNECTED"}};
constexpr Name kWpStates[] = {{0, "FREE"}, {1, "READY"}, {2, "BUSY"}, {3, "PENDING"}, {4, "DEAD"}};
constexpr Name kAdmStates[] = {{0, "INIT"}, {1, "RUNNING"}, {2, "SHUTDOWN"}, {3, "STOP"}, {4, "MISMATCH"}};

// Codes 4 and 6 have no entry and print as digits.
constexpr Name kConnKinds[] = {{0, "NO_CONN_TYPE"}, {1, "DATAGRAM"}, {2, "NORMAL_CONNECT"},
                               {3, "ZPC_CONNECT"},  {5, "REQUEST_QUEUE"}, {7, "CLIENT"},
                               {8, "REM_GW"},       {9, "CONTAINER"}, {10, "SSL_CLIENT"}};

// Gaps at 4 and 13 to 15 print as digits.
constexpr Name kNetStats[] = {
    {0, "NET_NORMAL"},
    {1, "CONNECT_PENDING_READ"},
    {2, "CONNECT_PENDING_WRITE"},
    {3, "REG_CONNECT_PENDING_READ"},
    {5, "SEND_CONN_TO_REM_GW_PENDING"},
    {6, "RECV_CONN_FROM_REM_GW_PENDING"},
    {7, "ECHO_CONN_TO_REM_GW_PENDING"},
    {8, "INFO_PENDING"},
    {9, "RC_PENDING"},
    {10, "MONITOR_ANSW_PENDING"},
    {11, "ERR_INFO_PENDING"},
    {12, "REGISTRATION_INFO_PENDING"},
    {16, "MONITOR_NEXT_CMD"},
    {17, "CONNECT_TO_REM_GW_PENDING"},
    {18, "RC_PENDING_AND_DELETE"},
    {19, "GET_PEER_VERSION_FROM_REM_GW"},
    {20, "GET_PEER_VERSION_FROM_REM_GW_PENDING"},
    {21, "GET_PEER_VERSION_FROM_REM_GW_READY"},
    {22, "SEND_CVID_PENDING"},
    {23, "NICHECK_PENDING"},
    {24, "SSL_SERVER_HANDSHAKE"},
    {25, "SSL_CLIENT_HANDSHAKE"},
    {26, "SSL_CLIENT_CONN_PENDING"},
    {27, "SSL_CLIENT_HANDSHAKE_PENDING_READ"},
    {28, "SSL_CLIENT_HANDSHAKE_PENDING_WRITE"},
    {29, "SSL_SERVER_HANDSHAKE_PENDING_READ"},
    {30, "SSL_SERVER_HANDSHAKE_PENDING_WRITE"},
};

// Codes 21 to 24 have no entry and print as digits.
constexpr Name kCommands[] = {
    {1, "NOOP"},               {2, "DELETE_CONN"},        {3, "CANCEL_CONN"},       {4, "RST_SINGLE_ERR_CNT"},
    {5, "RST_ALL_ERR_CNT"},    {6, "INCREASE_TRACE"},     {7, "DECREASE_TRACE"},    {8, "READ_SEC_INFO"},
    {9, "REFRESH_SEC_INFO"},   {10, "READ_GWSYS_TBL"},    {11, "READ_CONN_TBL"},    {12, "READ_PROC_TBL"},
    {13, "READ_CONN_ATTR"},    {14, "READ_MEMORY"},       {15, "READ_REQ_BLK"},     {16, "ACT_STATISTIC"},
    {17, "DEACT_STATISTIC"},   {18, "READ_STATISTIC"},    {19, "RESET_STATISTIC"},  {20, "READ_PARAMETER"},
    {25, "DUMP_NIBUFFER"},     {26, "RESET_NIBUFFER"},    {27, "ACT_EXTPGM_TRACE"}, {28, "DEACT_EXTPGM_TRACE"},
    {29, "ACT_CONN_TRACE"},    {30, "DEACT_CONN_TRACE"},  {31, "RESET_TRACE"},      {32, "SUICIDE"},
    {33, "READ_SEC_INFO2"},    {34, "CANCEL_REG_TP"},     {35, "DUMP"},             {36, "READ_GWSYS_TBL2"},
    {37, "CHANGE_PARAMETER"},  {38, "GET_CONN_PARTNER"},  {39, "DELETE_CLIENT"},    {40, "DELETE_REMGW"},
    {41, "DISCONNECT"},        {42, "ENABLE_RESTART"},    {43, "DISABLE_RESTART"},  {44, "NI_TRACE"},
    {45, "CLI_INFO"},          {46, "GW_INFO"},           {47, "CONVID_INFO"},      {48, "GET_NO_REG_TP"},
    {49, "CV_INFO"},           {50, "SO_KEEPALIVE"},      {51, "READ_CONN_TBL2"},   {52, "READ_GWSYS_TBL3"},
    {53, "RELOAD_ACL"},        {54, "RELOAD_CRED"},
};

constexpr Name kDataRcv[] = {
    {0, "NO_DATA_RECEIVED"}, {1, "DATA_RECEIVED"}, {2, "COMPLETE_DATA_RECEIVED"}, {3, "INCOMPLETE_DATA_RECEIVED"}};
constexpr Name kStatusRcv[] = {{0, "NO_STATUS_RECEIVED"},
                               {1, "SEND_RECEIVED"},
                               {2, "CONFIRM_RECEIVED"},
                               {3, "CONFIRM_SEND_RECEIVED"},
                               {4, "CONFIRM_DEALLOC_RECEIVED"}};
constexpr Name kRtsRcv[] = {{0, "REQ_TO_SEND_NOT_RECEIVED"}, {1, "REQ_TO_SEND_RECEIVED"}};
// Read only by GwPrintRemStart, which writes into the caller's buffer instead of a thread-local
// one.
constexpr Name kRemStart[] = {{1, "REMOTE_SHELL"}, {2, "REXEC"}, {3, "DISABLED"}, {4, "SECURE_SHELL"}};

// Names of bits 0x01 to 0x80; null for a bit without a name.
using BitNames = const char *const[8];

// Index i names bit 1 << i. Most names carry a trailing space, so concatenated names stay apart
// and the result may end with a space.
constexpr BitNames kInfo = {"SYNC_CPIC_FUNCTION ", "WITH_HOSTADDR ",       "WITH_GW_KUV_PARAMS_HDR ",
                            "CPIC_SYNC_REQ ",      "WITH_ERR_INFO ",       "DATA_WITH_TERM_OUTPUT ",
                            "DATA_WITH_TERM_INPUT ", "W9_CPIC_LOGIN_WITH_TERM"};
// Bit 0x10 has a null name, so setting it adds nothing to the text.
constexpr BitNames kInfo2 = {"WITH_LONG_LU_NAME ", "WITH_LONG_HOSTADDR ", "GW_IMMEDIATE ", "GW_ZPC_ACTIVE ",
                             nullptr,              "ZPC_INIT_PHASE ",     "GW_STATELESS ", "GW_NO_STATE_CHECK "};
constexpr BitNames kInfo3 = {"GW_WITH_CODE_PAGE ",   "GW_ASYNC_RFC ",     "GW_CANCEL_HARD ",
                             "GW_CANCEL_SOFT ",      "GW_WITH_GUI_TIMEOUT ", "GW_TERMIO_ERROR ",
                             "GW_EXTENDED_INIT_OPTIONS ", "GW_DIST_TRACE"};
// Only three initializers: the other five elements of the eight-element array are null, so bits
// 0x08 to 0x80 add nothing.
constexpr BitNames kInfo4 = {"GW_WITH_DBG_CTL ", "GW_WITH_STREAMING ", "GW_WITH_RFCDEST "};
// Bits 0x20 to 0x80 have no symbolic name and are written as their hex value.
constexpr BitNames kVector = {"F_V_INITIALIZE_CONVERSATION ", "F_V_ALLOCATE ", "F_V_SEND_DATA ", "F_V_RECEIVE ",
                              "F_V_FLUSH ",                   "0x20 ",         "0x40 ",          "0x80 "};
constexpr BitNames kAccept = {"EINFO ",     "PING ",   "ZPC ",        "CONN_EINFO ",
                              "CODE_PAGE ", "NIPING ", "EXTINITOPT ", "GW_ACCEPT_DIST_TRACE"};
// As with kInfo4, bits 0x08 to 0x80 are null and add nothing.
constexpr BitNames kAccept2 = {"CLIENT_PARAMS_CLEANED ", "STREAM ", "RFCDEST "};

// Walks bits from 0x01 upward, appending the text of each set bit that has a name, then
// terminates; for kInfo, bits 0x03 give "SYNC_CPIC_FUNCTION WITH_HOSTADDR ". With no bit set, the
// result is "". There is no length check here, so the buffer must hold the longest result for its
// table plus the NUL.
const char *bits_text(unsigned char bits, char *buffer, const BitNames &names) {
  if (buffer == nullptr)
    return "";
  char *p = buffer;
  for (int i = 0; i < 8; i++) {
    if ((bits & (1u << i)) != 0 && names[i] != nullptr) {
      size_t n = strlen(names[i]);
      memcpy(p, names[i], n);
      p += n;
    }
  }
  *p = '\0';
  return buffer;
}

} // namespace

// Each line expands to a function of that name whose parameter is cast to int for the lookup; with
// unsigned char parameters only codes 0 to 255 can arrive.
GW_NAME_FN(GwFuncName, unsigned char, kFuncs)
GW_NAME_FN(GwGetConnStr, unsigned char, kConnTypes)
GW_NAME_FN(GwConnProt, unsigned char, kProtocols)
GW_NAME_FN(GwRequestStr, unsigned char, kRequests)
GW_NAME_FN(GwGetClientInfo, unsigned char, kClientInfo)
GW_NAME_FN(GwStateName, int, kConvStates)
GW_NAME_FN(GwRegStateName, int, kRegStates)
GW_NAME_FN(GwConnState, int, kConnStates)
GW_NAME_FN(GwGwState, unsigned char, kGwStates)
GW_NAME_FN(GwSysState, int, kSysStates)
GW_NAME_FN(GwWpState, int, kWpStates)
GW_NAME_FN(GwGetAdmState, int, kAdmStates)
GW_NAME_FN(GwGetConnType, unsigned char, kConnKinds)
GW_NAME_FN(GwGetNetStat, int, kNetStats)
GW_NAME_FN(GwGetCmdStr, unsigned char, kCommands)
GW_NAME_FN(GwCpicDataReceived, int, kDataRcv)
GW_NAME_FN(GwCpicStatusReceived, int, kStatusRcv)
GW_NAME_FN(GwCpicRqtsReceived, int, kRtsRcv)

const char *GwGetAppcRc(int code) {
  // When CpicRcName gives null, the code is printed into this function's own thread-local buffer
  // instead.
  static thread_local char buffer[32];
  return or_number(CpicRcName(code), code, buffer);
}

// Code 680 is answered here, before CpicGwCodeName is asked; any other code falls back to digits
// when that call gives null.
const char *GwGetKuvRc(int code) {
  static thread_local char buffer[32];
  // The gateway knows one name more than the CPI-C name call.
  return or_number(code == 680 ? "GW_NORULE_ERROR" : CpicGwCodeName(code), code, buffer);
}

// Each wrapper only picks a bit-name table. For example, kInfo4 with all three bits set gives 16 +
// 18 + 16 = 50 characters, which is GW_INFO4_TEXT_LEN.
const char *GwGetInfo(unsigned char bits, char *buffer) { return bits_text(bits, buffer, kInfo); }
const char *GwGetInfo2(unsigned char bits, char *buffer) { return bits_text(bits, buffer, kInfo2); }
const char *GwGetInfo3(unsigned char bits, char *buffer) { return bits_text(bits, buffer, kInfo3); }
const char *GwGetInfo4(unsigned char bits, char *buffer) { return bits_text(bits, buffer, kInfo4); }
const char *GwGetVector(unsigned char bits, char *buffer) { return bits_text(bits, buffer, kVector); }
const char *GwGetAcceptInfo(unsigned char bits, char *buffer) { return bits_text(bits, buffer, kAccept); }
const char *GwGetAcceptInfo2(unsigned char bits, char *buffer) { return bits_text(bits, buffer, kAccept2); }

// Writes with a fixed bound of 32, so the buffer must have at least 32 bytes; 2 gives "REXEC" and
// an unknown method gives its digits. Nothing is kept in static storage, so results in separate
// buffers stay valid.
const char *GwPrintRemStart(int method, char *buffer) {
  if (buffer == nullptr)
    return "";
  const char *name = lookup(kRemStart, method);
  if (name != nullptr)
    snprintf(buffer, 32, "%s", name);
  else
    snprintf(buffer, 32, "%d", method);
  return buffer;
}
