// CPI-C vocabulary: return code and gateway code names, descriptions and
// details, function and state names, indicator names and the version calls.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "krn/si/cpic/cpicts.h"
#include "tests/support/exports.h"

namespace {

TEST(CpicNames, ReturnCodesByNameOrDecimal) {
  struct Case {
    int code;
    const char *name;
  } cases[] = {{0, "CM_OK"},
               {1, "CM_ALLOCATE_FAILURE_NO_RETRY"},
               {18, "CM_DEALLOCATED_NORMAL"},
               {19, "CM_PARAMETER_ERROR"},
               {28, "CM_UNSUCCESSFUL"},
               {36, "CM_SYSTEM_EVENT"},
               {10001, "CM_KUV_TIMEOUT_RETRY"},
               {10003, "CM_KUV_PING_RECEIVED"},
               {4, "4"},
               {37, "37"},
               {-1, "-1"},
               {10004, "10004"}};
  for (const Case &c : cases) {
    char buf[CPIC_NAME_SIZE];
    // Filling the buffer with 'x' first makes the check meaningful: if the call did not write its
    // own terminator, the leftover x's would make the string comparison fail.
    memset(buf, 'x', sizeof buf);
    // The call writes into the caller's buffer and returns that same pointer. A code with no name,
    // such as 4, 37, -1 or 10004, comes back as its decimal text rather than as an error.
    EXPECT_EQ(KUV_CMGETCPICERRSTR(c.code, buf), buf);
    EXPECT_STREQ(buf, c.name) << c.code;
  }
  EXPECT_STREQ(KUV_CMGETCPICERRSTR(0, nullptr), "");
}

// Names, descriptions (formats) and details of gateway codes, including
// codes between the ranges, which have neither.
TEST(CpicNames, GatewayCodes) {
  // The descriptions and details are printf formats with their placeholders kept. A code with no
  // entry has empty strings there, and its name is its decimal text.
  struct Case {
    int code;
    const char *name;
    const char *descr;
    const char *detail;
  } cases[] = {
      {0, "KUV_O_K", "", ""},
      {221, "CPIC_ERROR", "cpic error", ""},
      {239, "READ_FROM_GW_FAILED", "read from KUV gateway failed", "received incomplete data (%d bytes)"},
      {246, "WRONG_APPCHDR_VERSION", "client with wrong appc header version rejected",
       "client version %d, gateway version %d (%s/%s)"},
      {249, "GW_TABLE_OVERFLOW", "%s table overflow", ""},
      {450, "C_NO_MEM", "no memory available (%d bytes)", ""},
      {452, "C_TP_START", "start of TP >%-.*s< failed", "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
      {457, "C_ALLC", "allocate to LU %s, TP %s failed", "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
      {466, "C_MAX_CONV", "max no of %d conversations exceeded", ""},
      {471, "C_STATE_CHECK", "program state check for conversation %.8s", "called function %s in state %s"},
      {493, "C_LU62ATTACH", "LU62ATTCH failed", "rc: %d, mode: %s"},
      {499, "C_THOST_FAILED", "read of table THOST failed", ""},
      {640, "INTERNAL_ERROR", "internal error", ""},
      {672, "W9_LOGIN_FAILED", "log on to W/9 on host %s with service %s failed", ""},
      {673, "IMS_ERROR_PURGING", "", ""},
      {731, "GW_SHUTDOWN", "gateway shutdown", ""},
      {761, "C_RECEIVE_WITH_PAR", "receive failed, %s",
       "failed with cpic rc: %d, primary rc: 0x%x, secondary rc: 0x%lx"},
      {777, "C_NET_CONV_ERROR", "converting to/from net format failed", "field = %s, rc=%d"},
      {780, "C_FAILOVER_ERROR", "failover error occured (%s)", ""},
      {785, "C_SERVER_CONN_CLOSED_BY_APPL", "", ""},
      {220, "220", "", ""},
      {250, "250", "", ""},
      {671, "671", "", ""},
      {675, "675", "", ""},
      {680, "680", "", ""},
      {757, "757", "", ""},
      {786, "786", "", ""},
  };
  // Only the name needs a caller's buffer. The description and the detail are returned as
  // pointers, with no buffer.
  for (const Case &c : cases) {
    char buf[CPIC_NAME_SIZE];
    EXPECT_STREQ(KUV_CMGETKUVERRSTR(c.code, buf), c.name) << c.code;
    EXPECT_STREQ(CpicErrDescr(c.code), c.descr) << c.code;
    EXPECT_STREQ(CpicErrTxt(c.code), c.detail) << c.code;
  }
  // Unlike KUV_CMGETKUVERRSTR's CPI-C counterpart, the gateway name call answers a null buffer
  // with null.
  EXPECT_EQ(KUV_CMGETKUVERRSTR(221, nullptr), nullptr);
  // The CPI-C return codes have no description.
  EXPECT_STREQ(CpicErrDescr(19), "");
}

// Every name fits the documented 32 bytes.
TEST(CpicNames, EveryNameFitsThirtyTwoBytes) {
  // The range -100..11000 covers both code tables and the gaps around them, and a null result is
  // skipped. The strict less-than keeps one byte of CPIC_NAME_SIZE for the terminating NUL.
  for (int code = -100; code <= 11000; code++) {
    const char *n1 = CpicRcName(code);
    const char *n2 = CpicGwCodeName(code);
    if (n1 != nullptr) {
      EXPECT_LT(strlen(n1), (size_t)CPIC_NAME_SIZE) << n1;
    }
    if (n2 != nullptr) {
      EXPECT_LT(strlen(n2), (size_t)CPIC_NAME_SIZE) << n2;
    }
  }
}

// The four name calls share the signature (int, char *) -> char *, so a table of function pointers
// lets one loop test them all.
TEST(CpicNames, IndicatorsAndCancelTypes) {
  using Fn = char *(*)(int, char *);
  struct Case {
    Fn fn;
    int value;
    const char *name;
  } cases[] = {{KUV_CMGETSTATUSSTR, 0, "CM_NO_STATUS_RECEIVED"},
               {KUV_CMGETSTATUSSTR, 4, "CM_CONFIRM_DEALLOC_RECEIVED"},
               {KUV_CMGETSTATUSSTR, 5, "5"},
               {KUV_CMGETDATARCVSTR, 0, "CM_NO_DATA_RECEIVED"},
               {KUV_CMGETDATARCVSTR, 3, "CM_INCOMPLETE_DATA_RECEIVED"},
               {KUV_CMGETDATARCVSTR, -2, "-2"},
               {KUV_CMGETRTSSTR, 0, "CM_REQ_TO_SEND_NOT_RECEIVED"},
               {KUV_CMGETRTSSTR, 1, "CM_REQ_TO_SEND_RECEIVED"},
               {KUV_CMGETRTSSTR, 2, "2"},
               {KUV_CMGETCANCELTYPESTR, 0, "KUV_CM_CANCEL_HARD"},
               {KUV_CMGETCANCELTYPESTR, 1, "KUV_CM_CANCEL_SOFT"},
               {KUV_CMGETCANCELTYPESTR, 2, "2"}};
  for (const Case &c : cases) {
    char buf[CPIC_NAME_SIZE];
    // Each enumeration falls back to decimal text just past its last named value, for example a
    // status of 5 or a cancel type of 2.
    EXPECT_STREQ(c.fn(c.value, buf), c.name);
    // All four calls return null for a null buffer, whatever the value.
    EXPECT_EQ(c.fn(c.value, nullptr), nullptr);
  }
}

// Only the low byte of the code picks the name. 263 is 256 + 7, so it gives CMSEND just as 7 does,
// and -1 has low byte 255, which has no name and prints as "255".
TEST(CpicNames, FunctionNamesTakeTheLowByte) {
  struct Case {
    int code;
    const char *name;
  } cases[] = {{0, "CM_NO_FUNCTION"}, {7, "CMSEND"},       {263, "CMSEND"},       {31, "CMCFMD"},
               {43, "CM_GET_SIDE_INFO"}, {66, "CM_GETTRACE"}, {2, "2"},          {67, "67"},
               {255, "255"},          {-1, "255"}};
  for (const Case &c : cases) {
    char buf[64];
    EXPECT_STREQ(CpicFuncName(c.code, buf, sizeof buf), c.name) << c.code;
  }
  char small[5];
  // A capacity of 5 cuts "CMSEND" to four characters plus the NUL, so the name is truncated rather
  // than refused.
  EXPECT_STREQ(CpicFuncName(7, small, sizeof small), "CMSE");
  // A null buffer gives null even when the stated size is positive.
  EXPECT_EQ(CpicFuncName(7, nullptr, 10), nullptr);
}

TEST(CpicNames, StateNames) {
  const char *names[] = {"RESET", "INIT", "SEND", "SEND PENDING", "RECEIVE", "CONFIRM DEALLOCATE"};
  for (int i = 0; i < 6; i++)
    EXPECT_STREQ(CpicStateName(i), names[i]);
  // Any state outside 0..5 gets its number formatted into the text. The INT_MIN case checks that
  // the most negative int prints in full.
  EXPECT_STREQ(CpicStateName(6), "unknown state 6");
  EXPECT_STREQ(CpicStateName(-2147483647 - 1), "unknown state -2147483648");
}

// Unknown states asked on two threads never show each other's number.
TEST(CpicNames, UnknownStatesOnTwoThreads) {
  // Each thread compares 20000 results with the text for its own state. States 100 and 200 differ,
  // so a result buffer shared between the threads would show up as the other thread's number.
  auto ask = [](int state, bool *ok) {
    std::string want = "unknown state " + std::to_string(state);
    *ok = true;
    for (int i = 0; i < 20000; i++)
      if (want != CpicStateName(state))
        *ok = false;
  };
  bool ok1 = false, ok2 = false;
  std::thread a(ask, 100, &ok1), b(ask, 200, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(CpicVersion, ReleaseAndBuild) {
  char buf[32];
  EXPECT_EQ(KUV_CMGETRELEASE(buf, sizeof buf), 0);
  // The release text is copied into the buffer and cut to capacity minus one. With 3 bytes the
  // result is "74", and with 1 byte it is only the terminator.
  EXPECT_STREQ(buf, "749");
  char three[3];
  EXPECT_EQ(KUV_CMGETRELEASE(three, sizeof three), 0);
  EXPECT_STREQ(three, "74");
  char one[1] = {'x'};
  EXPECT_EQ(KUV_CMGETRELEASE(one, 1), 0);
  EXPECT_EQ(one[0], '\0');
  // A null buffer or a zero capacity is refused with CM_PROGRAM_PARAMETER_CHECK, and nothing is
  // written.
  EXPECT_EQ(KUV_CMGETRELEASE(nullptr, 10), CM_PROGRAM_PARAMETER_CHECK);
  EXPECT_EQ(KUV_CMGETRELEASE(buf, 0), CM_PROGRAM_PARAMETER_CHECK);

  // The build version follows the same truncation rule: 6 bytes keep its first five characters. A
  // negative size is refused like a zero one.
  EXPECT_EQ(KUV_CMBUILDVERSION(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "749.2018.03.01");
  char six[6];
  EXPECT_EQ(KUV_CMBUILDVERSION(six, sizeof six), 0);
  EXPECT_STREQ(six, "749.2");
  EXPECT_EQ(KUV_CMBUILDVERSION(nullptr, 10), CM_PROGRAM_PARAMETER_CHECK);
  EXPECT_EQ(KUV_CMBUILDVERSION(buf, -1), CM_PROGRAM_PARAMETER_CHECK);
}

// The block is printed only for a value that begins with a digit and is not 0.
TEST(CpicVersion, FullVersionBlockOnRequest) {
  struct Case {
    const char *env;
    bool printed;
  } cases[] = {{nullptr, false}, {"0", false}, {"x1", false}, {"", false}, {"1", true}, {"7abc", true}};
  // Each case sets or removes GET_FULL_VERSION before the call. The return value is 3 in every
  // case, and only the printed block differs. "7abc" prints because only the first character has
  // to be a digit.
  for (const Case &c : cases) {
    if (c.env != nullptr)
      setenv("GET_FULL_VERSION", c.env, 1);
    else
      unsetenv("GET_FULL_VERSION");
    // gtest's internal capture redirects stdout until GetCapturedStdout, so the block can be
    // searched as a string.
    testing::internal::CaptureStdout();
    EXPECT_EQ(KUV_CMGETVERSION(), 3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("dozeduvo information") != std::string::npos, c.printed) << (c.env ? c.env : "unset");
    if (c.printed) {
      EXPECT_NE(out.find("749"), std::string::npos);
      EXPECT_NE(out.find("64 BIT"), std::string::npos);
      EXPECT_NE(out.find("Non-Unicode"), std::string::npos);
      EXPECT_NE(out.find("supported environment"), std::string::npos);
      EXPECT_NE(out.find("dozeduvo patch information"), std::string::npos);
    }
  }
  // The variable is removed so that later tests start without it.
  unsetenv("GET_FULL_VERSION");
}

TEST(CpicExports, NameAndVersionCallsLeaveTheLibrary) {
  kuvtest::ExpectExports({"KUV_CMGETCPICERRSTR", "KUV_CMGETKUVERRSTR", "KUV_CMGETSTATUSSTR", "KUV_CMGETDATARCVSTR",
                          "KUV_CMGETRTSSTR", "KUV_CMGETCANCELTYPESTR", "KUV_CMGETVERSION", "KUV_CMBUILDVERSION",
                          "KUV_CMGETRELEASE"},
                         {"CpicErrDescr", "CpicErrTxt", "CpicFuncName", "CpicStateName", "GwFuncName",
                          "GwGetKuvRc", "GwGetInfo"});
}

} // namespace
