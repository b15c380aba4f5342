// Gateway vocabulary: names of numbers and of the bits of header and
// connect answer bytes.
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "krn/si/cpic/cpicts.h"
#include "krn/si/gw/gwxxtext.h"

namespace {

// Some names have several keys: GwConnProt takes both 2 and 'I' for INT, and GwGetConnStr gives
// REMOTE_GATEWAY for 4 and for 17.
TEST(GwNames, NumbersByName) {
  struct Case {
    const char *got;
    const char *want;
  } cases[] = {
      {GwFuncName(0), "NO_REQUEST"},
      {GwFuncName(27), "FLUSH"},
      {GwFuncName(204), "AKUV_SEND"},
      {GwFuncName(216), "KUV_CONT_STREAMING"},
      {GwGetConnStr(4), "REMOTE_GATEWAY"},
      {GwGetConnStr(17), "REMOTE_GATEWAY"},
      {GwGetConnStr(18), "CONTAINER_RECEIVED"},
      {GwConnProt(2), "INT"},
      {GwConnProt('I'), "INT"},
      {GwConnProt(1), "W8PR"},
      {GwConnProt('F'), "NE"},
      {GwConnProt(7), "REG"},
      {GwConnProt('R'), "REG"},
      {GwRequestStr(2), "APPC_RESPONSE"},
      {GwGetClientInfo(2), "W9_CLIENT"},
      {GwStateName(12), "ERROR_DURING_ACCEPT"},
      {GwRegStateName(6), "NORULE_ERROR"},
      {GwConnState(8), "CVID_SEND_OK"},
      {GwGwState(1), "FREE"},
      {GwSysState(2), "CONNECTED"},
      {GwWpState(4), "DEAD"},
      {GwGetAdmState(4), "MISMATCH"},
      {GwGetConnType(10), "SSL_CLIENT"},
      {GwGetNetStat(30), "SSL_SERVER_HANDSHAKE_PENDING_WRITE"},
      {GwGetNetStat(16), "MONITOR_NEXT_CMD"},
      {GwGetCmdStr(1), "NOOP"},
      {GwGetCmdStr(20), "READ_PARAMETER"},
      {GwGetCmdStr(25), "DUMP_NIBUFFER"},
      {GwGetCmdStr(54), "RELOAD_CRED"},
      {GwGetAppcRc(0), "CM_OK"},
      {GwGetAppcRc(10003), "CM_KUV_PING_RECEIVED"},
      {GwGetKuvRc(0), "KUV_O_K"},
      {GwGetKuvRc(680), "GW_NORULE_ERROR"},
      {GwGetKuvRc(785), "C_SERVER_CONN_CLOSED_BY_APPL"},
      {GwCpicDataReceived(3), "INCOMPLETE_DATA_RECEIVED"},
      {GwCpicStatusReceived(4), "CONFIRM_DEALLOC_RECEIVED"},
      {GwCpicRqtsReceived(1), "REQ_TO_SEND_RECEIVED"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(c.got, c.want);
  // 680 has a name for the gateway only.
  char buf[CPIC_NAME_SIZE];
  EXPECT_STREQ(KUV_CMGETKUVERRSTR(680, buf), "680");
}

// Numbers without a name come back as their decimal, from the function's
// own buffer.
TEST(GwNames, NumbersWithoutName) {
  // The table holds functions taking int; captureless lambdas adapt the ones whose parameter is
  // unsigned char and still convert to plain function pointers.
  struct Case {
    const char *(*fn)(int);
    int value;
    const char *want;
  } cases[] = {{[](int v) { return GwFuncName((unsigned char)v); }, 2, "2"},
               {[](int v) { return GwFuncName((unsigned char)v); }, 217, "217"},
               {[](int v) { return GwGetConnStr((unsigned char)v); }, 10, "10"},
               {[](int v) { return GwConnProt((unsigned char)v); }, 5, "5"},
               {[](int v) { return GwConnProt((unsigned char)v); }, 'X', "88"},
               {[](int v) { return GwGwState((unsigned char)v); }, 0, "0"},
               {GwStateName, 13, "13"},
               {GwGetNetStat, 4, "4"},
               {[](int v) { return GwGetCmdStr((unsigned char)v); }, 21, "21"},
               {[](int v) { return GwGetCmdStr((unsigned char)v); }, 24, "24"},
               {[](int v) { return GwGetCmdStr((unsigned char)v); }, 55, "55"},
               {GwGetAppcRc, 4, "4"},
               {GwGetKuvRc, 671, "671"},
               {GwGetKuvRc, -5, "-5"}};
  for (const Case &c : cases)
    EXPECT_STREQ(c.fn(c.value), c.want);
  // Both pointers are kept and compared only after the second call, so an overwrite of the number
  // buffer by a named result would show in a.
  const char *a = GwFuncName(2);
  const char *b = GwFuncName(3);
  EXPECT_STREQ(b, "ACCEPT_CONVERSATION");
  EXPECT_STREQ(a, "2") << "a name leaves the buffer alone";
}

// GwGetVector prints a bit without a name as its hex value, while GwGetInfo2 prints nothing for
// one. Every printer gives an empty string when the buffer is null.
TEST(GwBits, NamesOfSetBits) {
  struct Case {
    const char *(*fn)(unsigned char, char *);
    unsigned char bits;
    const char *want;
  } cases[] = {
      {GwGetVector, 0x21, "F_V_INITIALIZE_CONVERSATION 0x20 "},
      {GwGetVector, 0x00, ""},
      {GwGetInfo2, 0xFF,
       "WITH_LONG_LU_NAME WITH_LONG_HOSTADDR GW_IMMEDIATE GW_ZPC_ACTIVE ZPC_INIT_PHASE GW_STATELESS "
       "GW_NO_STATE_CHECK "},
      {GwGetInfo2, 0x10, ""},
      {GwGetInfo, 0x81, "SYNC_CPIC_FUNCTION W9_CPIC_LOGIN_WITH_TERM"},
      {GwGetInfo3, 0x8C, "GW_CANCEL_HARD GW_CANCEL_SOFT GW_DIST_TRACE"},
      {GwGetInfo4, 0xFF, "GW_WITH_DBG_CTL GW_WITH_STREAMING GW_WITH_RFCDEST "},
      {GwGetAcceptInfo, 0x85, "EINFO ZPC GW_ACCEPT_DIST_TRACE"},
      {GwGetAcceptInfo2, 0x02, "STREAM "},
  };
  for (const Case &c : cases) {
    char buf[160];
    // Pre-filling with 'x' makes a missing terminator show up as trailing x's.
    memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(c.fn(c.bits, buf), c.want);
    EXPECT_STREQ(c.fn(c.bits, nullptr), "");
  }
}

// With every bit set each printer writes exactly its documented longest
// text, so that a buffer of that size plus the NUL always suffices.
TEST(GwBits, LongestResults) {
  struct Case {
    const char *(*fn)(unsigned char, char *);
    size_t longest;
  } cases[] = {{GwGetInfo, GW_INFO_TEXT_LEN},           {GwGetInfo2, GW_INFO2_TEXT_LEN},
               {GwGetInfo3, GW_INFO3_TEXT_LEN},         {GwGetInfo4, GW_INFO4_TEXT_LEN},
               {GwGetVector, GW_VECTOR_TEXT_LEN},       {GwGetAcceptInfo, GW_ACCEPT_INFO_TEXT_LEN},
               {GwGetAcceptInfo2, GW_ACCEPT_INFO2_TEXT_LEN}};
  for (const Case &c : cases) {
    char buf[200];
    // 0xFF sets all eight bits of the byte; only the length is checked against each limit.
    EXPECT_LE(strlen(c.fn(0xFF, buf)), c.longest);
  }
}

// A start type without a name falls back to its decimal in the caller's buffer; a null buffer
// gives an empty string.
TEST(GwNames, RemoteStart) {
  char buf[32];
  EXPECT_STREQ(GwPrintRemStart(2, buf), "REXEC");
  EXPECT_STREQ(GwPrintRemStart(4, buf), "SECURE_SHELL");
  EXPECT_STREQ(GwPrintRemStart(0, buf), "0");
  EXPECT_STREQ(GwPrintRemStart(1, nullptr), "");
}

// The number buffers belong to the calling thread.
TEST(GwNames, NumbersOnTwoThreads) {
  // Each thread makes 20000 calls with a code that has no name and compares each result with its
  // own decimal, so digits written by the other thread would turn ok false.
  auto ask = [](int code, bool *ok) {
    std::string want = std::to_string(code);
    *ok = true;
    for (int i = 0; i < 20000; i++)
      if (want != GwGetKuvRc(code))
        *ok = false;
  };
  bool ok1 = false, ok2 = false;
  std::thread a(ask, 1000, &ok1), b(ask, 2000, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

} // namespace
