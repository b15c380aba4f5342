// CPI-C extension calls: time-outs with their refusals, a conversation's own
// time-out and handles, program arguments, the own TP name, table growth,
// the switches, the gateway's information (test gateway) and the local
// address of outgoing connections.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "tests/peers/gwconnect.h"
#include "tests/peers/rawframe.h"

namespace {

// Returns the text between "value=" and " )" of the last error, or the whole error field when it
// has no value part. For example, "...value=-2 )" gives "-2".
std::string refused_value() {
  std::string e = ErrGetFld(ERR_FLD_ERROR);
  size_t at = e.find("value=");
  return at == std::string::npos ? e : e.substr(at + 6, e.find(" )", at) - at - 6);
}

// Returns the parameter name between "parameter=" and " /", or the whole error field when it has
// none.
std::string refused_param() {
  std::string e = ErrGetFld(ERR_FLD_ERROR);
  size_t at = e.find("parameter=");
  return at == std::string::npos ? e : e.substr(at + 10, e.find(" /", at) - at - 10);
}

class CpicExt : public ::testing::Test {
 protected:
  void SetUp() override {
    ThrProcInit();
    ErrClear();
    // The table only grows (see TableGrowsAndKeepsOpenConversations), so this leaves at least 200
    // slots.
    ASSERT_EQ(KUV_CMMAXCONV(200), CM_OK);
  }
  // A conversation in the table with the given id.
  static CONV_PROTO *NewConv(const char *id) {
    int slot = -1;
    if (STIGetNewConv("test", &slot) != CM_OK) return nullptr;
    CONV_PROTO *c = &conv_proto[slot];
    memcpy(c->conv_id, id, CONV_ID_LEN);
    return c;
  }
};

TEST_F(CpicExt, ProcessTimeouts) {
  struct Call {
    int (*set)(int, int *);
    int *target;
  } calls[] = {{KUV_CMTIMEOUT, &cpic_timeout}, {KUV_CMCONNECTTIMEOUT, &cpic_connect_timeout}};
  for (const Call &call : calls) {
    struct Case {
      int timeout, rc, stored;
    } cases[] = {{-1, CM_OK, -1}, {0, CM_OK, 0}, {1500, CM_OK, 1500}, {-2, CM_PRODUCT_SPECIFIC_ERROR, 1500}};
    for (const Case &c : cases) {
      ErrClear();
      int rc = -7;
      EXPECT_EQ(call.set(c.timeout, &rc), c.rc) << c.timeout;
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(*call.target, c.stored) << c.timeout;
      if (c.rc != CM_OK) {
        EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), C_ILLEGAL_PARAMETER2);
        EXPECT_EQ(refused_param(), "timeout");
        EXPECT_EQ(refused_value(), "-2");
      }
    }
  }
  // The process-wide values are reset so that later tests in the same process see these settings.
  cpic_timeout = -1;
  cpic_connect_timeout = 60000;
}

TEST_F(CpicExt, ConversationTimeoutChangesOnlyThatConversation) {
  CONV_PROTO *a = NewConv("AAAAAAAA");
  CONV_PROTO *b = NewConv("BBBBBBBB");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  int rc = -7;
  // Only conversation a gets the time-out and the own_timeout flag. A refused -2 leaves its 750 in
  // place.
  EXPECT_EQ(KUV_CMTIMEOUT2("AAAAAAAA", 750, &rc), CM_OK);
  EXPECT_EQ(a->timeout, 750);
  EXPECT_TRUE(a->own_timeout);
  EXPECT_FALSE(b->own_timeout);
  EXPECT_EQ(KUV_CMTIMEOUT2("AAAAAAAA", -2, &rc), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(a->timeout, 750);
  EXPECT_EQ(KUV_CMTIMEOUT2("ZZZZZZZZ", 10, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(refused_param(), "conversation_ID");
  EXPECT_EQ(refused_value(), "ZZZZZZZZ");
  EXPECT_EQ(KUV_CMTIMEOUT2(nullptr, 10, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(refused_param(), "convid");
  EXPECT_EQ(refused_value(), "<NULL>");
  // The two entries are reset so that later tests in the same process do not find them.
  STIInitConvProto(a, 1);
  STIInitConvProto(b, 1);
}

TEST_F(CpicExt, HandlesOfAConversation) {
  ASSERT_EQ(NiInit(), 0);
  CONV_PROTO *c = NewConv("HHHHHHHH");
  ASSERT_NE(c, nullptr);
  int sock = -5, hdl = -5, rc = -7;
  // The entry has no connection yet, so both handle calls fail. A null output is refused
  // separately as a parameter error.
  EXPECT_EQ(KUV_CMNIHANDLE("HHHHHHHH", &hdl, &rc), CM_PRODUCT_SPECIFIC_ERROR) << "no connection yet";
  EXPECT_EQ(KUV_CMHANDLE("HHHHHHHH", &sock, &rc), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(KUV_CMHANDLE("HHHHHHHH", nullptr, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(refused_param(), "handle");

  rawframe::Listener listener;
  NI_HDL h = -1;
  ASSERT_EQ(NiHandle("127.0.0.1", std::to_string(listener.port()).c_str(), 5000, &h), 0);
  rawframe::Peer peer(listener.Accept());
  // Only write_hdl is set. KUV_CMNIHANDLE returns it, and KUV_CMHANDLE returns the socket that
  // NiHdlToSock gives for it.
  c->write_hdl = h;
  EXPECT_EQ(KUV_CMNIHANDLE("HHHHHHHH", &hdl, &rc), CM_OK);
  EXPECT_EQ(hdl, h);
  EXPECT_EQ(KUV_CMHANDLE("HHHHHHHH", &sock, &rc), CM_OK);
  int want = -1;
  ASSERT_EQ(NiHdlToSock(h, &want), 0);
  EXPECT_EQ(sock, want);
  NiCloseHandle(h);
  STIInitConvProto(c, 1);
  NiExit();
}

TEST_F(CpicExt, GatewayHostAndServiceFromTheArguments) {
  char prog[] = "prog", host[] = "host1", serv[] = "3300";
  char *none[] = {nullptr};
  char *only_prog[] = {prog, nullptr};
  char *with_host[] = {prog, host, nullptr};
  char *all[] = {prog, host, serv, nullptr};
  struct Case {
    char **argv;
    int host_rc, host_code;
    const char *host;
    int serv_rc, serv_code;
    const char *serv;
  } cases[] = {
      {nullptr, 19, C_NO_KUV_CMACCP, nullptr, 19, C_NO_KUV_CMACCP, nullptr},
      {none, 20, C_NO_PROGRAM_NAME_ARG, nullptr, 20, C_NO_PROGRAM_NAME_ARG, nullptr},
      {only_prog, 20, C_NO_HOST_ARG, nullptr, 20, C_NO_SERV_ARG, nullptr},
      {with_host, 0, 0, "host1", 20, C_NO_SERV_ARG, nullptr},
      {all, 0, 0, "host1", 0, 0, "3300"},
  };
  // st_arg_ptr is process-wide, so it is saved and restored. A null argv gives 19, a missing
  // program name gives 20, and argv[1] and argv[2] are the host and the service.
  char **saved = st_arg_ptr;
  for (const Case &c : cases) {
    st_arg_ptr = c.argv;
    char *got = nullptr;
    int rc = -7;
    ErrClear();
    EXPECT_EQ(KUV_CMGWHOST(&got, &rc), c.host_rc);
    if (c.host_rc == 0) {
      EXPECT_STREQ(got, c.host);
    } else {
      EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), c.host_code);
    }
    ErrClear();
    EXPECT_EQ(KUV_CMGWSERV(&got, &rc), c.serv_rc);
    if (c.serv_rc == 0) {
      EXPECT_STREQ(got, c.serv);
    } else {
      EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), c.serv_code);
    }
  }
  st_arg_ptr = all;
  EXPECT_EQ(KUV_CMGWHOST(nullptr, nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(refused_param(), "gwhost");
  st_arg_ptr = saved;
}

TEST_F(CpicExt, OwnTpName) {
  int len = 7, rc = -7;
  // The name and its length are stored. 65 bytes is over the maximum of 64 and is refused, which
  // keeps the stored name.
  ASSERT_EQ(STSLTP("ZAVIZUZ", &len, &rc), CM_OK);
  EXPECT_STREQ(my_TP_name, "ZAVIZUZ");
  EXPECT_EQ(my_TP_name_len, 7);
  len = 65;
  EXPECT_EQ(STSLTP(std::string(65, 'n').c_str(), &len, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(refused_param(), "TP_name_length");
  EXPECT_EQ(refused_value(), "65 (max: 64)");
  EXPECT_STREQ(my_TP_name, "ZAVIZUZ");
  EXPECT_EQ(STSLTP(nullptr, &len, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(refused_param(), "tpname");

  // A thread without a name of its own takes the process's.
  std::thread([] {
    char name[8];
    memset(name, 'x', sizeof name);
    int cap = 4, rc = -7;
    EXPECT_EQ(KUV_CMGETOWNNAME(name, &cap, &rc), CM_OK);
    EXPECT_STREQ(name, "ZAV");
    EXPECT_EQ(cap, 3);
    cap = 0;
    EXPECT_EQ(KUV_CMGETOWNNAME(name, &cap, &rc), CM_OK);
    EXPECT_EQ(cap, 0);
    EXPECT_STREQ(name, "ZAV");
    cap = 64;
    EXPECT_EQ(KUV_CMGETOWNNAME(name, nullptr, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(refused_param(), "own_name_length");
    EXPECT_EQ(KUV_CMGETOWNNAME(nullptr, &cap, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(refused_param(), "own_name");
  }).join();
}

TEST_F(CpicExt, TableGrowsAndKeepsOpenConversations) {
  CONV_PROTO *c = NewConv("KEEPOPEN");
  ASSERT_NE(c, nullptr);
  unsigned slot = c->slot;
  int current = -1, peak = -1, max = -1;
  EXPECT_EQ(KUV_CMGETCONVINFO(&current, &peak, &max), CM_OK);
  EXPECT_EQ(max, cpic_max_conv);
  EXPECT_GE(current, 1);
  int before = cpic_max_conv;
  // Growing to 8042 keeps KEEPOPEN in its slot. The new last slot, 8041, starts unused with
  // read_hdl -1. A later request for 100 changes nothing.
  ASSERT_EQ(KUV_CMMAXCONV(8042), CM_OK);
  EXPECT_EQ(cpic_max_conv, before > 8042 ? before : 8042);
  CONV_PROTO *again = STISearchConv("KEEPOPEN", 0, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->slot, slot);
  EXPECT_TRUE(again->in_use);
  EXPECT_EQ(conv_proto[8041].slot, 8041u);
  EXPECT_FALSE(conv_proto[8041].in_use);
  EXPECT_EQ(conv_proto[8041].read_hdl, -1);
  EXPECT_EQ(KUV_CMMAXCONV(100), CM_OK);
  EXPECT_EQ(cpic_max_conv, 8042);
  KUV_CMGETCONVINFO(nullptr, nullptr, &max);
  EXPECT_EQ(max, 8042);
  STIInitConvProto(again, 1);
}

TEST(CpicExtTable, FirstCallMakesTheTableAndStartsCpic) {
  ThrProcInit();
  // After the table is freed, a refused size leaves it absent. A valid size creates the table and
  // starts CPI-C.
  STIFreeConvMem();
  EXPECT_EQ(KUV_CMMAXCONV(-1), CM_PARAMETER_ERROR);
  EXPECT_EQ(conv_proto, nullptr);
  ASSERT_EQ(KUV_CMMAXCONV(300), CM_OK);
  EXPECT_EQ(cpic_max_conv, 300);
  EXPECT_EQ(STIGetStarted(), 1);
}

TEST(CpicExtSwitches, UdsRemoteTraceAndNiChecks) {
  // Negative values are refused and any positive value is stored as 1. The remote-trace switch
  // stores 1 or 0 without refusing anything.
  EXPECT_EQ(KUV_CMUSEUDS(-1), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMUSEUDS(5), CM_OK);
  EXPECT_EQ(cpic_use_uds, 1);
  EXPECT_EQ(KUV_CMUSEUDS(0), CM_OK);
  EXPECT_EQ(cpic_use_uds, 0);
  EXPECT_EQ(KUV_CMACCEPT_REMOTE_TRACE(3), CM_OK);
  EXPECT_EQ(cpic_accept_remote_trace, 1);
  EXPECT_EQ(KUV_CMACCEPT_REMOTE_TRACE(-1), CM_OK);
  EXPECT_EQ(cpic_accept_remote_trace, 0);
  // The range is 1 to 10000. A refused value leaves the previous 5 in place.
  for (int refused : {0, 10001, -3}) {
    EXPECT_EQ(KUV_CMNO_NICHECK(refused), CM_PARAMETER_ERROR) << refused;
    EXPECT_EQ(cpic_no_nicheck, 5);
  }
  EXPECT_EQ(KUV_CMNO_NICHECK(10000), CM_OK);
  EXPECT_EQ(cpic_no_nicheck, 10000);
  cpic_no_nicheck = 5;
  EXPECT_EQ(KUV_CPIC_SET_SOCK_WAITER([](int, int, int) {}), CM_OK);
  EXPECT_NE(cpic_sock_waiter, nullptr);
  KUV_CPIC_SET_SOCK_WAITER(nullptr);
}

TEST(CpicExtGateway, InformationOfTheTestGateway) {
  // The test gateway answers the information request with the counts 258 and -2, which arrive as
  // tcp and sna.
  gwpeer::Gateway gw({"--scenario", "info", "--counts", "258,-2"});
  ASSERT_FALSE(gw.Port().empty());
  int tcp = 0, sna = 0, rc = -7;
  ASSERT_EQ(KUV_STINFO("127.0.0.1", gw.Port().c_str(), &tcp, &sna, &rc), CM_OK);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(tcp, 258);
  EXPECT_EQ(sna, -2);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_EQ(code, 0) << report;

  EXPECT_EQ(KUV_STINFO(nullptr, "1", &tcp, &sna, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(refused_param(), "gwhost");
  EXPECT_EQ(KUV_STINFO("127.0.0.1", "1", nullptr, &sna, &rc), CM_PARAMETER_ERROR);
  EXPECT_EQ(refused_param(), "gwinfo");
  // Nobody listens on a port that was bound and closed again.
  std::string port;
  {
    rawframe::Listener gone;
    port = std::to_string(gone.port());
  }
  EXPECT_EQ(KUV_STINFO("127.0.0.1", port.c_str(), &tcp, &sna, &rc), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), GW_CONNECT_FAILED);
}

TEST(CpicExtLocalAddr, StatusOfEachRefusal) {
  ASSERT_EQ(NiInit(), 0);
  struct Case {
    const char *text;
    // Refused calls report the status 1, 2 or 3 for a null text, length 0 and length 128. An
    // unknown host reports the NI status.
    int length, rc, status;
  } cases[] = {
      {nullptr, 5, CM_PARAMETER_ERROR, 1},
      {"127.0.0.1", 0, CM_PARAMETER_ERROR, 2},
      {"127.0.0.1", 128, CM_PARAMETER_ERROR, 3},
      {"no-such-host.invalid", 20, CM_PRODUCT_SPECIFIC_ERROR, NIEHOST_UNKNOWN},
      {"127.0.0.1xyz", 9, CM_OK, 0},  // only the given length counts
  };
  for (const Case &c : cases) {
    int status = -99;
    EXPECT_EQ(KUV_CMSETLOCALADDR(c.text, c.length, &status), c.rc) << (c.text ? c.text : "null");
    EXPECT_EQ(status, c.status) << (c.text ? c.text : "null");
  }
  // The last case stored loopback as the outgoing address. It is set back to "any" below so that
  // later connections are not bound to it.
  EXPECT_EQ(NiTransNodeToIPv4(outgoing_adapter), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(KUV_CMSETLOCALADDR("127.0.0.1", 9, nullptr), CM_PARAMETER_ERROR);
  outgoing_adapter = NI_ADDR_ANY_INIT;
  NiExit();
}

}  // namespace
