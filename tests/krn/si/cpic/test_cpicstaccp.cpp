// A program the gateway starts for one conversation, or that runs as a
// registered program for one partner, takes what it needs from the program
// arguments stored with KUV_CMACCP. The test gateway tests/peers/gwreg.py
// plays the gateway of both forms.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpicaccp.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpicreg.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "tests/peers/gwconnect.h"

namespace {

// Each test stores program arguments with KUV_CMACCP, starts the test gateway with its own
// arguments, and checks both the conversation built and what the gateway reports. TearDown clears
// the stored arguments, so no test sees another's.
class CpicStaccp : public CpicTraceFixture {
 protected:
  void TearDown() override {
    KUV_CMACCP(nullptr);
    CpicTraceFixture::TearDown();
  }
  // Stores the arguments as a started program's main would.
  void Args(std::vector<std::string> args) {
    // The strings are kept in args_ and argv_ points into them, so the stored argv stays valid
    // until the next call; like main's argv, it ends with a null pointer.
    args_ = std::move(args);
    argv_.clear();
    for (std::string &a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    ASSERT_EQ(KUV_CMACCP(argv_.data()), CM_OK);
  }
  static std::string ErrText() { return ErrGetFld(ERR_FLD_ERROR); }
  static int ErrCode() { return atoi(ErrGetFld(ERR_FLD_RC)); }
  // Counts the messages on connection 0 whose type byte, at index 1, equals type; a report without
  // connection 0 gives 0.
  static int Count(const gwpeer::Report &r, int type) {
    int n = 0;
    for (const std::string &m : r.msgs.count(0) ? r.msgs.at(0) : std::vector<std::string>{})
      if ((unsigned char)m[1] == type) n++;
    return n;
  }
  std::vector<std::string> args_;
  std::vector<char *> argv_;
};

// Host, service and gateway id are given by position and the index by name. The 6-character id
// comes back padded with blanks to eight, conn_idx is 7, and reg_state and streaming stay 0. After
// the conversation ends, none is current, and the gateway has seen the start and a connect.
TEST_F(CpicStaccp, StartedProgramTakesPositionalHostServiceAndId) {
  gwpeer::Gateway gw({"--started", "7"}, "gwreg.py");
  Args({"server", "127.0.0.1", gw.Port(), "GW7777", "IDX=7"});
  unsigned char id[CONV_ID_LEN + 1] = {};
  ASSERT_EQ(STACCP(id, nullptr), CM_OK) << ErrText();
  EXPECT_EQ(std::string((char *)id, 8), "GW7777  ");
  CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->conn_idx, 7);
  EXPECT_EQ(c->protocol, 3);
  EXPECT_EQ(c->reg_state, 0u);
  EXPECT_EQ(c->streaming, 0);
  EXPECT_EQ(std::string(c->gw_host), "127.0.0.1");
  ExpectReceiveFirst(id, "PARTNER");
  STIDEAL(c);
  EXPECT_EQ(cpic_curr_conv, 0);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(r.Has("started GW7777  ")) << r.text;
  EXPECT_TRUE(r.Has("connect 3")) << r.text;
}

TEST_F(CpicStaccp, StartedProgramTakesPrefixedArgumentsInAnyOrder) {
  // A gateway id already used here: the program gets a fresh local id.
  int other = -1;
  ASSERT_EQ(STIGetNewConv("test", &other), CM_OK);
  memcpy(conv_proto[other].conv_id, "GWPRE001", CONV_ID_LEN);
  memcpy(conv_proto[other].gw_conv_id, "GWPRE001", CONV_ID_LEN);
  gwpeer::Gateway gw({"--started", "-1"}, "gwreg.py");
  // Named arguments may come in any order; TRACE=2 raises the trace level to at least 2, and
  // STREAMING=1 sets streaming both on and active.
  Args({"server", "STREAMING=1", "CONVID=GWPRE001", "GWSERV=" + gw.Port(), "GWHOST=127.0.0.1", "TRACE=2"});
  unsigned char id[CONV_ID_LEN];
  ASSERT_EQ(STACCP(id, nullptr), CM_OK) << ErrText();
  // The local id differs from the gateway's, which the conversation keeps in gw_conv_id; without
  // IDX, conn_idx is -1.
  EXPECT_NE(std::string((char *)id, 8), "GWPRE001");
  CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->gw_conv_id, 8), "GWPRE001");
  EXPECT_EQ(c->conn_idx, -1);
  EXPECT_EQ(c->streaming, 1);
  EXPECT_EQ(c->streaming_active, 1);
  EXPECT_GE(c->trace_level, 2);
  STIDEAL(c);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(r.Has("started GWPRE001")) << r.text;
  std::string trace = Trace();
  EXPECT_NE(trace.find("STACCP: argv[1]: >STREAMING=1<"), std::string::npos) << trace;
  EXPECT_NE(trace.find("found duplicate conversation id"), std::string::npos) << trace;
}

// ZPC_MODE with a library that cannot be loaded makes STACCP fail and leave no current
// conversation. The partner gets exactly one DEALLOCATE, type 11, with CM_SECURITY_NOT_VALID at
// byte 35, C_ZPC_ERROR big-endian at bytes 38 and 39, and the gateway id from byte 40.
TEST_F(CpicStaccp, StartedProgramThatCannotProtectTellsThePartner) {
  gwpeer::Gateway gw({"--started", "-1"}, "gwreg.py");
  Args({"server", "127.0.0.1", gw.Port(), "GWZPC001", "ZPC_MODE=1", "ZPC_LIB=/nonexistent/libzpc.so"});
  unsigned char id[CONV_ID_LEN];
  EXPECT_EQ(STACCP(id, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(cpic_curr_conv, 0);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  int deallocs = 0;
  for (const std::string &m : r.msgs.count(0) ? r.msgs.at(0) : std::vector<std::string>{}) {
    if (m.size() < 80 || (unsigned char)m[1] != 11) continue;  // DEALLOCATE
    deallocs++;
    EXPECT_EQ(m[35], CM_SECURITY_NOT_VALID);
    EXPECT_EQ(((unsigned char)m[38] << 8) | (unsigned char)m[39], C_ZPC_ERROR);
    EXPECT_EQ(m.substr(40, 8), "GWZPC001");
  }
  EXPECT_EQ(deallocs, 1) << r.text;
}

// Trace ids are copied only when root id, connection id and creator id are all given and the root
// id is exactly 32 hex digits. One digit short or over, a 'g', or a missing id leaves the
// process's own root id and a different creator. When copied, the creator is padded to eight
// characters, the ids hold the digit pairs in order, and the counter is 1 in big-endian bytes.
TEST_F(CpicStaccp, DistributedTraceFromTheCommandLine) {
  const std::string root = "00112233445566778899aabbccddeeff", conn = "FFEEDDCCBBAA99887766554433221100";
  struct Case {
    std::vector<std::string> dt;
    bool copied;
  } cases[] = {
      // Lower-case digits read as the upper-case ones.
      {{"DT_ROOT_ID=" + root, "DT_CONNECTION_ID=" + conn, "DT_CREATOR_ID=ORIGIN"}, true},
      {{"DT_ROOT_ID=" + root.substr(1), "DT_CONNECTION_ID=" + conn, "DT_CREATOR_ID=ORIGIN"}, false},
      {{"DT_ROOT_ID=" + root + "0", "DT_CONNECTION_ID=" + conn, "DT_CREATOR_ID=ORIGIN"}, false},
      {{"DT_ROOT_ID=" + root, "DT_CONNECTION_ID=" + conn}, false},
      {{"DT_ROOT_ID=" + root, "DT_CREATOR_ID=ORIGIN"}, false},
      {{"DT_ROOT_ID=" + root.substr(0, 31) + "g", "DT_CONNECTION_ID=" + conn, "DT_CREATOR_ID=ORIGIN"}, false},
  };
  for (const Case &k : cases) {
    gwpeer::Gateway gw({"--started", "-1"}, "gwreg.py");
    std::vector<std::string> args = {"server", "127.0.0.1", gw.Port(), "GWDT0001"};
    args.insert(args.end(), k.dt.begin(), k.dt.end());
    // Each row stores its own arguments and runs against a fresh gateway.
    Args(args);
    unsigned char id[CONV_ID_LEN];
    ASSERT_EQ(STACCP(id, nullptr), CM_OK) << ErrText();
    CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->dt, nullptr);
    const unsigned char want_root[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    if (k.copied) {
      EXPECT_EQ(c->dt->version, cpic_dt_version);
      EXPECT_EQ(std::string(c->dt->creator_id, 8), "ORIGIN  ");
      EXPECT_EQ(memcmp(c->dt->root_id, want_root, 16), 0);
      EXPECT_EQ(c->dt->connection_id[0], 0xFF);
      EXPECT_EQ(c->dt->connection_id[15], 0x00);
      const unsigned char one[4] = {0, 0, 0, 1};
      EXPECT_EQ(memcmp(c->dt->counter, one, 4), 0);
    } else {
      EXPECT_EQ(memcmp(c->dt->root_id, cpic_root_id, 16), 0) << k.dt[0];
      EXPECT_NE(std::string(c->dt->creator_id, 8), "ORIGIN  ") << k.dt[0];
    }
    // The conversation is ended and the gateway's report is read, so the next row starts with no
    // conversation.
    STIDEAL(c);
    gwpeer::Parse(gw);
  }
}

// Each row fails with its own return and error code, the same value in rc, and leaves no current
// conversation. Rows add one argument at a time, so the first missing one is named: host, then
// service, then id. A host one character over CPIC_GW_HOST_LEN is an illegal parameter. With TP=
// the arguments are read by name, so a positional host no longer counts.
TEST_F(CpicStaccp, MissingArgumentsAreRefused) {
  const std::string long_host(CPIC_GW_HOST_LEN + 1, 'h');
  struct Case {
    bool stored;
    std::vector<std::string> args;
    int rc, error;
  } cases[] = {
      {false, {}, CM_PARAMETER_ERROR, C_NO_KUV_CMACCP},
      {true, {}, CM_PARAMETER_ERROR, C_NO_PROGRAM_NAME_ARG},
      {true, {"server"}, CM_PRODUCT_SPECIFIC_ERROR, C_NO_HOST_ARG},
      {true, {"server", "gwhost"}, CM_PRODUCT_SPECIFIC_ERROR, C_NO_SERV_ARG},
      {true, {"server", "gwhost", "kuvgw00"}, CM_PRODUCT_SPECIFIC_ERROR, C_NO_CONVID_ARG},
      {true, {"server", long_host, "kuvgw00", "GW000001"}, CM_PARAMETER_ERROR, C_ILLEGAL_PARAMETER2},
      {true, {"server", "TP=SERVER", "kuvgw00", "GW000001"}, CM_PRODUCT_SPECIFIC_ERROR, C_NO_HOST_ARG},
      {true, {"server", "TP=SERVER", "GWHOST=gwhost"}, CM_PRODUCT_SPECIFIC_ERROR, C_NO_SERV_ARG},
      {true, {"server", "TP=SERVER", "GWHOST=" + long_host, "GWSERV=x"}, CM_PARAMETER_ERROR, C_ILLEGAL_PARAMETER2},
  };
  for (const Case &k : cases) {
    // The last argument, cut to 20 characters, labels each failure so that the long host does not
    // flood the output.
    std::string name = k.args.empty() ? "<none>" : k.args.back().substr(0, 20);
    if (k.stored)
      Args(k.args);
    else
      KUV_CMACCP(nullptr);
    unsigned char id[CONV_ID_LEN];
    int rc = -1;
    EXPECT_EQ(STACCP(id, &rc), k.rc) << name;
    EXPECT_EQ(rc, k.rc) << name;
    EXPECT_EQ(ErrCode(), k.error) << name << ": " << ErrText();
    EXPECT_EQ(cpic_curr_conv, 0) << name;
  }
  Args({"server", "gwhost", "kuvgw00", "GW000001"});
  // A null id buffer is refused as a parameter error whose text names convid, and no conversation
  // is left current.
  EXPECT_EQ(STACCP(nullptr, nullptr), CM_PARAMETER_ERROR);
  EXPECT_NE(ErrText().find("convid"), std::string::npos) << ErrText();
  EXPECT_EQ(cpic_curr_conv, 0);
}

// With TP= the program takes the registered form and accepts one partner, returning the gateway's
// id with accept_flag set. The gateway sees connect 11, one KUV_ACCPTP and one type-208 message.
TEST_F(CpicStaccp, RegisteredFormAcceptsOnePartner) {
  gwpeer::Gateway gw({"--arrivals", "p:100::GWTP0001"}, "gwreg.py");
  Args({"server", "TP=ONESHOT", "GWHOST=127.0.0.1", "GWSERV=" + gw.Port(), "TIMEOUT=10"});
  unsigned char id[CONV_ID_LEN];
  ASSERT_EQ(STACCP(id, nullptr), CM_OK) << ErrText();
  EXPECT_EQ(std::string((char *)id, 8), "GWTP0001");
  CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->accept_flag, 1);
  ExpectReceiveFirst(id, "PARTNER");
  // Its end withdraws the registration as well.
  STIDEAL(c);
  EXPECT_EQ(cpic_curr_conv, 0);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(r.Has("connect 11")) << r.text;
  EXPECT_EQ(Count(r, KUV_ACCPTP), 1) << r.text;
  EXPECT_EQ(Count(r, 208), 1) << r.text;
}

// Both rows must leave no current conversation and show the gateway connection closed; unregs is
// the number of type-208 messages the gateway must have received.
TEST_F(CpicStaccp, RegisteredFormLeavesNoRegistrationWhenTheAcceptFails) {
  struct Case {
    const char *event, *timeout;
    int rc, error, unregs;
  } cases[] = {
      // No partner in time: the registration is withdrawn at the gateway.
      {"n", "TIMEOUT=0", CM_KUV_TIMEOUT_RETRY, 0, 1},
      // Cancelled: the accept ended it already; its error stays.
      {"c:731", "TIMEOUT=10", CM_DEALLOCATED_NORMAL, 731, 0},
  };
  for (const Case &k : cases) {
    gwpeer::Gateway gw({"--arrivals", k.event}, "gwreg.py");
    Args({"server", "TP=ONESHOT", "GWHOST=127.0.0.1", "GWSERV=" + gw.Port(), k.timeout});
    unsigned char id[CONV_ID_LEN];
    EXPECT_EQ(STACCP(id, nullptr), k.rc) << k.event;
    if (k.error != 0) {
      EXPECT_EQ(ErrCode(), k.error) << k.event << ": " << ErrText();
    }
    EXPECT_EQ(cpic_curr_conv, 0) << k.event;
    gwpeer::Report r = gwpeer::Parse(gw);
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(Count(r, 208), k.unregs) << k.event << r.text;
    EXPECT_TRUE(r.Has("closed 0")) << r.text;
  }
}

}  // namespace
