// Zpc protection of conversations with the test mechanism: the settings
// from arguments and environment, the merge of a partner's block, the
// queries and conversions, and whole conversations through the test
// gateway in Zpc partner mode (tests/peers/gwzpc.py), whose partner side is
// the library's own acceptor in a program of its own.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpiczpc.h"
#include "krn/si/gw/gwxx.h"
#include "krn/zpc/zpcgss.h"
#include "krn/zpc/zpcxx.h"
#include "tests/krn/si/cpic/cpiczpcfixture.h"
#include "tests/krn/zpc/zpctm.h"
#include "tests/peers/rawframe.h"

namespace {

using namespace cpiczpc;

// This one name serves three purposes: the gateway's partner, the name the test mechanism
// resolves, and the value the name and ACL key queries are compared against.
constexpr char kAcceptor[] = "p:acc@ZPCTEST";

// This fixture always runs the gateway in Zpc partner mode with the test mechanism library and
// kAcceptor. Only the extra arguments and the protection level vary between tests.
class CpicZpcTm : public CpicZpc {
 protected:
  void StartGateway(std::vector<std::string> extra = {}, int qop = 0) {
    CpicZpc::StartGateway(ZPC_PARTNER, ZPCTM_LIB, kAcceptor, qop, extra);
  }
};

// ---- settings ---------------------------------------------------------------

TEST_F(CpicZpcTm, SettingsFromArgumentsAndEnvironment) {
  // Writable arrays are used because st_arg_ptr is a char ** pointing at an argv-style list that
  // ends in null.
  char a0[] = "prog", a_mode[] = "ZPC_MODE=0", a_lib[] = "ZPC_LIB=/from/args";
  char *argv_mode[] = {a0, a_mode, nullptr};
  char *argv_lib[] = {a0, a_lib, nullptr};
  // Each case gives the environment to set, the argv to install, the with_args flag for
  // STIZpcGetEnv and the starting record. It also gives the mode, role, library and partner name
  // expected afterwards.
  struct Case {
    const char *what;
    std::vector<std::pair<const char *, const char *>> env;
    char **argv;
    int with_args;
    std::vector<unsigned char> record;
    int mode, role;
    std::string lib, partner;
  } cases[] = {
      {"environment switches mode 2 on", {{"ZPC_MODE", "1"}}, nullptr, 1, Record(2, 0, 0), 1, 0, "", ""},
      {"no value leaves mode 2", {}, nullptr, 1, Record(2, 0, 0), 2, 0, "", ""},
      {"arguments win", {{"ZPC_MODE", "1"}}, argv_mode, 1, Record(2, 0, 0), 0, 0, "", ""},
      {"given mode 1 stays", {{"ZPC_MODE", "0"}}, nullptr, 1, Record(1, 0, 0), 1, 0, "", ""},
      {"role INITIATOR", {{"ZPC_ROLE", "INITIATOR"}}, nullptr, 1, Record(1, 0, 0), 1, 1, "", ""},
      {"role by number", {{"ZPC_ROLE", "2"}}, nullptr, 1, Record(1, 0, 0), 1, 2, "", ""},
      {"given role stays", {{"ZPC_ROLE", "2"}}, nullptr, 1, Record(1, 0, 1), 1, 1, "", ""},
      {"library not from the environment", {{"ZPC_LIB", "/from/env"}}, nullptr, 1, Record(1, 0, 0), 1, 0, "", ""},
      {"library from the arguments", {{"ZPC_LIB", "/from/env"}}, argv_lib, 1, Record(1, 0, 0), 1, 0, "/from/args",
       ""},
      {"arguments not asked", {}, argv_lib, 0, Record(1, 0, 0), 1, 0, "", ""},
      {"partner name from the environment", {{"ZPC_PARTNERNAME", "p:x@Y"}}, nullptr, 1, Record(1, 0, 0), 1, 0, "",
       "p:x@Y"},
      {"given partner name stays", {{"ZPC_PARTNERNAME", "p:x@Y"}}, nullptr, 1, Record(1, 0, 0, "p:mine@Y"), 1, 0,
       "", "p:mine@Y"},
  };
  // After each case, the slot is reset, the variables are unset and st_arg_ptr is cleared, so no
  // setting leaks into the next case. For example, ZPC_MODE=1 turns a record's mode 2 into 1, but
  // an argv entry ZPC_MODE=0 overrides it.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    for (const auto &e : k.env) setenv(e.first, e.second, 1);
    st_arg_ptr = k.argv;
    CONV_PROTO *c = Slot(k.record);
    EXPECT_EQ(STIZpcGetEnv(c, k.with_args), CM_OK);
    EXPECT_EQ(c->zpc_data[CPIC_ZPC_MODE], k.mode);
    EXPECT_EQ(c->zpc_data[CPIC_ZPC_ROLE], k.role);
    EXPECT_EQ(Text(c->zpc_data, CPIC_ZPC_LIB), k.lib);
    EXPECT_EQ(Text(c->zpc_data, CPIC_ZPC_PARTNERNAME), k.partner);
    STIInitConvProto(c, 1);
    for (const auto &e : k.env) unsetenv(e.first);
    st_arg_ptr = nullptr;
  }
}

TEST_F(CpicZpcTm, ModeAboveTwoIsRefused) {
  setenv("ZPC_MODE", "5", 1);
  CONV_PROTO *c = Slot(Record(2));
  // Mode 5 is rejected. The error information carries rc 769 and a text naming zpc_mode with the
  // value in hex.
  EXPECT_EQ(STIZpcGetEnv(c, 1), CM_PARAMETER_ERROR);
  EXPECT_EQ(Err(ERR_FLD_RC), "769");
  EXPECT_NE(Err(ERR_FLD_ERROR).find("zpc_mode"), std::string::npos) << Err(ERR_FLD_ERROR);
  EXPECT_NE(Err(ERR_FLD_ERROR).find("0x5"), std::string::npos) << Err(ERR_FLD_ERROR);
  STIInitConvProto(c, 1);
  // Initialisation fails before any connection with the same code.
  char id[CONV_ID_LEN];
  auto z = Record(2);
  EXPECT_EQ(KUV_STINIT3(id, "QUM", "lu", "tp", "127.0.0.1", "1", 'I', -1, z.data(), nullptr), CM_PARAMETER_ERROR);
  // cpic_curr_conv staying 0 shows that the failed initialisation leaves no conversation counted.
  EXPECT_EQ(cpic_curr_conv, 0);
}

// ---- the partner's block on the accept side ----------------------------------

TEST_F(CpicZpcTm, PartnerBlockNeverChoosesLibraryOrNameAndOnlyRaises) {
  // The merge never takes the partner's library or own name. It takes the partner name only when
  // the local one is empty. Mode and protection change only upward: local mode 2 takes the
  // partner's 1 but not its 0, and local protection 2 takes 3 but ignores 9.
  struct Case {
    const char *what;
    std::vector<unsigned char> local, partner;
    int mode, qop, role;
    std::string partner_name;
  } cases[] = {
      {"library and own name stay local", Record(1, 2, 2, "", "/local/lib.so", "s:me"),
       Record(1, 2, 1, "p:peer", "/evil/lib.so", "s:evil"), 1, 2, 2, "p:peer"},
      {"empty library and name stay empty", Record(1, 2, 2, "", "", ""), Record(1, 2, 1, "", "/evil/lib.so", "s:x"),
       1, 2, 2, ""},
      {"lower mode ignored", Record(2, 3, 2), Record(0, 3, 1), 2, 3, 2, ""},
      {"higher mode taken", Record(2, 3, 2), Record(1, 3, 1), 1, 3, 2, ""},
      {"lower protection ignored", Record(1, 3, 2), Record(1, 1, 1), 1, 3, 2, ""},
      {"higher protection taken", Record(1, 2, 2), Record(1, 3, 1), 1, 3, 2, ""},
      {"protection beyond privacy ignored", Record(1, 2, 2), Record(1, 9, 1), 1, 2, 2, ""},
      // A local 0 stands for the acceptor's defaults, above 1 and 2.
      {"open level kept against integrity", Record(1, 0, 2), Record(1, 2, 1), 1, 0, 2, ""},
      {"open level kept against authentication", Record(1, 0, 2), Record(1, 1, 1), 1, 0, 2, ""},
      {"open level raised to privacy", Record(1, 0, 2), Record(1, 3, 1), 1, 3, 2, ""},
      {"own partner name kept", Record(1, 2, 2, "p:mine"), Record(1, 2, 1, "p:theirs"), 1, 2, 2, "p:mine"},
      {"role given by the partner when open", Record(1, 2, 0), Record(1, 2, 1), 1, 2, 1, ""},
  };
  // The loop uses a non-const reference because the merge writes into k.local. The copy in before
  // keeps the library and own name for comparison.
  for (Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<unsigned char> before = k.local;
    ASSERT_EQ(STIZpcMergePartner(k.local.data(), k.partner.data(), "test"), CM_OK);
    EXPECT_EQ(Text(k.local.data(), CPIC_ZPC_LIB), Text(before.data(), CPIC_ZPC_LIB));
    EXPECT_EQ(Text(k.local.data(), CPIC_ZPC_MYNAME), Text(before.data(), CPIC_ZPC_MYNAME));
    EXPECT_EQ(Text(k.local.data(), CPIC_ZPC_PARTNERNAME), k.partner_name);
    EXPECT_EQ(k.local[CPIC_ZPC_MODE], k.mode);
    EXPECT_EQ(k.local[CPIC_ZPC_QOP], k.qop);
    EXPECT_EQ(k.local[CPIC_ZPC_ROLE], k.role);
  }
}

// ---- queries without a session -------------------------------------------------

TEST_F(CpicZpcTm, QueriesOfAnUnprotectedConversation) {
  // The conversation id is set so that the KUV_ queries, which look conversations up by id, find
  // this slot.
  CONV_PROTO *c = Slot(Record(0));
  memcpy(c->conv_id, "LOCAL001", CONV_ID_LEN);
  unsigned char mode = 9;
  EXPECT_EQ(KUV_CMZPCMODE("LOCAL001", &mode, nullptr), CM_OK);
  EXPECT_EQ(mode, 0);
  // The mode query needs an output pointer. A null id or an unknown id is refused the same way.
  EXPECT_EQ(KUV_CMZPCMODE("LOCAL001", nullptr, nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(Err(ERR_FLD_RC), "769");
  EXPECT_EQ(KUV_CMZPCMODE(nullptr, &mode, nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMZPCMODE("NOSUCHID", &mode, nullptr), CM_PARAMETER_ERROR);
  char name[64];
  unsigned char key[64];
  int len = -1;
  // Without a session, the name and ACL key queries fail with CM_PRODUCT_SPECIFIC_ERROR. The rc in
  // the error information depends on zpc_mode: 2 gives 765 and 1 gives 764.
  struct Case {
    int32_t state;
    bool handle;
    const char *code;
  } cases[] = {{2, false, "765"}, {1, false, "764"}};
  for (const Case &k : cases) {
    c->zpc_mode = k.state;
    EXPECT_EQ(KUV_CMZPCNAME("LOCAL001", name, sizeof name, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(Err(ERR_FLD_RC), k.code);
    EXPECT_EQ(KUV_CMACLKEY("LOCAL001", key, sizeof key, &len, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(Err(ERR_FLD_RC), k.code);
  }
  // A null output buffer is a parameter error, and the error text names the argument: zpcname
  // here, retlen for the missing length pointer.
  EXPECT_EQ(KUV_CMZPCNAME("LOCAL001", nullptr, 10, nullptr), CM_PARAMETER_ERROR);
  EXPECT_NE(Err(ERR_FLD_ERROR).find("zpcname"), std::string::npos);
  EXPECT_EQ(KUV_CMACLKEY("LOCAL001", key, sizeof key, nullptr, nullptr), CM_PARAMETER_ERROR);
  EXPECT_NE(Err(ERR_FLD_ERROR).find("retlen"), std::string::npos);
  c->zpc_mode = 7;
  EXPECT_EQ(KUV_CMZPCMODE("LOCAL001", &mode, nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(Err(ERR_FLD_RC), "771");
  c->zpc_mode = 2;
}

TEST_F(CpicZpcTm, ConversionsWithoutConversationBringTheAdapterUp) {
  unsigned char key[512];
  int len = 0;
  // No conversation exists, so this conversion has to load the adapter from the named library. The
  // returned key must be longer than 2 bytes.
  ASSERT_EQ(KUV_CMNAMETOACLKEY(ZPCTM_LIB, kAcceptor, key, sizeof key, &len, nullptr), CM_OK) << ErrPr();
  ASSERT_GT(len, 2);
  char name[300];
  // An empty library name still works after the first call, and the key converts back to exactly
  // kAcceptor.
  ASSERT_EQ(KUV_CMACLKEYTONAME("", key, len, name, sizeof name, nullptr), CM_OK) << ErrPr();
  EXPECT_EQ(std::string(name), kAcceptor);
  EXPECT_EQ(KUV_CMNAMETOACLKEY(ZPCTM_LIB, kAcceptor, nullptr, 10, &len, nullptr), CM_PARAMETER_ERROR);
  EXPECT_NE(Err(ERR_FLD_ERROR).find("aclkey"), std::string::npos);
  EXPECT_EQ(KUV_CMACLKEYTONAME("", key, len, nullptr, 10, nullptr), CM_PARAMETER_ERROR);
  EXPECT_NE(Err(ERR_FLD_ERROR).find("zpcname"), std::string::npos);
  // A capacity of 3 is too small for the name, which gives a product-specific error rather than a
  // parameter error.
  EXPECT_EQ(KUV_CMACLKEYTONAME("", key, len, name, 3, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
}

TEST_F(CpicZpcTm, LibraryThatDoesNotLoadGives768) {
  char id[CONV_ID_LEN];
  auto z = Record(1, 0, 1, kAcceptor, "/nonexistent/libgss.so");
  // A library path that cannot be loaded fails the initialisation with rc 768. As before, no
  // conversation remains counted.
  EXPECT_EQ(KUV_STINIT3(id, "QUM", "lu", "tp", "127.0.0.1", "1", 'I', -1, z.data(), nullptr),
            CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(Err(ERR_FLD_RC), "768");
  EXPECT_EQ(cpic_curr_conv, 0);
}

// Every stream the CPI-C trace opens is the adapter's too, and one it
// closes is taken back from the adapter.
TEST_F(CpicZpcTm, AdapterFollowsTheCpicTraceStream) {
  // Clearing cpic_tf under the lock keeps KUV_CMTRACE from taking over the fixture's stream. After
  // that, the adapter's ntf must track cpic_tf through open, change and close.
  DpLock();  // the fixture's own stream stays the fixture's
  cpic_tf = nullptr;
  DpUnlock();
  ASSERT_EQ(KUV_CMTRACE(2, (dir_ + "/first").c_str()), CM_OK);
  ASSERT_NE(cpic_tf, nullptr);
  EXPECT_EQ(ntf, cpic_tf);
  ASSERT_EQ(KUV_CMCHANGETRACEFILE((dir_ + "/second").c_str()), CM_OK);
  EXPECT_EQ(ntf, cpic_tf);
  ASSERT_EQ(KUV_CMCLOSETRACEFILE("test"), CM_OK);
  EXPECT_EQ(cpic_tf, nullptr);
  EXPECT_EQ(ntf, nullptr);
}

// ---- whole conversations through the gateway ---------------------------------------

TEST_F(CpicZpcTm, FirstSendShakesHandsThenDataRoundTrips) {
  StartGateway({}, 0);
  ASSERT_EQ(Open(Record(1, 3, 1, std::string("\"") + kAcceptor + "\"", ZPCTM_LIB)), CM_OK) << ErrPr();
  unsigned char mode = 0;
  EXPECT_EQ(KUV_CMZPCMODE(id_, &mode, nullptr), CM_OK);
  EXPECT_EQ(mode, 1);
  // A 28000-byte block with the pattern i*7+3, truncated to char, makes any reordered or altered
  // byte show up in the comparison.
  std::string block(28000, '\0');
  for (size_t i = 0; i < block.size(); i++) block[i] = (char)(i * 7 + 3);
  ASSERT_EQ(Send(block), CM_OK);
  Rcv r = Receive();
  ASSERT_EQ(r.rc, CM_OK) << ErrPr();
  EXPECT_EQ(r.data, block);
  // The partner's name, with a capacity one short and exact.
  std::string peer = kAcceptor;
  char name[64];
  // A capacity equal to the name's length leaves no room for the NUL and gives rc 770. One byte
  // more succeeds.
  EXPECT_EQ(KUV_CMZPCNAME(id_, name, (int)peer.size(), nullptr), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(Err(ERR_FLD_RC), "770");
  ASSERT_EQ(KUV_CMZPCNAME(id_, name, (int)peer.size() + 1, nullptr), CM_OK);
  EXPECT_EQ(std::string(name), peer);
  unsigned char want[512];
  int want_len = 0;
  // The expected key comes from the name conversion, using the adapter the conversation loaded.
  // The key query must match it byte for byte at the exact length, and fail with 770 one byte
  // short.
  ASSERT_EQ(KUV_CMNAMETOACLKEY("", kAcceptor, want, sizeof want, &want_len, nullptr), CM_OK);
  std::vector<unsigned char> key((size_t)want_len);
  int len = -1;
  ASSERT_EQ(KUV_CMACLKEY(id_, key.data(), want_len, &len, nullptr), CM_OK);
  EXPECT_EQ(len, want_len);
  EXPECT_EQ(memcmp(key.data(), want, (size_t)want_len), 0);
  EXPECT_EQ(KUV_CMACLKEY(id_, key.data(), want_len - 1, &len, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(Err(ERR_FLD_RC), "770");
  int code = -1;
  std::string report = Report(&code);
  EXPECT_EQ(code, 0) << report;
  // The gateway's report must show "init zpc", then handshake 1, then the 28000-byte data, in that
  // order. The exit code must be 0 and no "fault" may appear.
  size_t init = report.find("init zpc"), hs = report.find("\nhs 1 "), data = report.find("\ndata 28000 ");
  EXPECT_NE(init, std::string::npos) << report;
  ASSERT_NE(hs, std::string::npos) << report;
  ASSERT_NE(data, std::string::npos) << report;
  EXPECT_LT(init, hs);
  EXPECT_LT(hs, data);
  EXPECT_EQ(report.find("fault"), std::string::npos) << report;
  // Setting SHOWREPORT prints the report for inspection by hand.
  if (getenv("SHOWREPORT")) printf("%s", report.c_str());
}

// A send held in the message buffer is saved while the handshake uses the
// buffer, and leaves unchanged afterwards.
TEST_F(CpicZpcTm, HeldDataSurvivesTheHandshake) {
  StartGateway();
  ASSERT_EQ(Open(Record(1, 2, 1, kAcceptor, ZPCTM_LIB)), CM_OK) << ErrPr();
  std::string first(5000, 'F'), second = "second block";
  for (size_t i = 0; i < first.size(); i++) first[i] = (char)('A' + i % 23);
  ASSERT_EQ(Send(first), CM_OK);
  ASSERT_EQ(Send(second), CM_OK) << ErrPr();
  Rcv a = Receive();
  ASSERT_EQ(a.rc, CM_OK) << ErrPr();
  // Both sends arrive separately and in order: the 5000-byte block first, unchanged, then the
  // short one. The report puts the handshake before the data.
  EXPECT_EQ(a.data, first);
  Rcv b = Receive();
  ASSERT_EQ(b.rc, CM_OK) << ErrPr();
  EXPECT_EQ(b.data, second);
  int code = -1;
  std::string report = Report(&code);
  EXPECT_EQ(code, 0) << report;
  EXPECT_LT(report.find("\nhs 1 "), report.find("\ndata 5000 ")) << report;
}

// A local id made unique: the handshake still names the gateway's id.
TEST_F(CpicZpcTm, HandshakeCarriesTheGatewayIdAfterALocalIdClash) {
  // A slot that already uses GW000001 as both its local and its gateway id forces the new
  // conversation to take another local id.
  CONV_PROTO *other = Slot(Record(0));
  memcpy(other->conv_id, "GW000001", CONV_ID_LEN);
  memcpy(other->gw_conv_id, "GW000001", CONV_ID_LEN);
  StartGateway();
  ASSERT_EQ(Open(Record(1, 2, 1, kAcceptor, ZPCTM_LIB)), CM_OK) << ErrPr();
  EXPECT_NE(std::string(id_, CONV_ID_LEN), "GW000001");
  ASSERT_EQ(Send("x"), CM_OK);
  ASSERT_EQ(Receive().rc, CM_OK) << ErrPr();
  STIInitConvProto(other, 1);
  int code = -1;
  std::string report = Report(&code);
  // Even with the local id changed, the handshake line in the report names the gateway's id
  // GW000001.
  EXPECT_NE(report.find(" GW000001\n"), std::string::npos) << report;
}

// Data below the conversation's minimum level is never handed out.
TEST_F(CpicZpcTm, UnprotectedFrameEndsAPrivacyConversation) {
  // The gateway runs with --inject-open. A conversation opened at protection 3 must then receive
  // no data (length 0 or less), and the partner is sent deallocation 766 with code 6.
  StartGateway({"--inject-open"});
  ASSERT_EQ(Open(Record(1, 3, 1, kAcceptor, ZPCTM_LIB)), CM_OK) << ErrPr();
  ASSERT_EQ(Send("secret question"), CM_OK);
  Rcv r = Receive();
  EXPECT_LE(r.length, 0);
  std::string report = ExpectAdapterFailure(r);
  EXPECT_NE(report.find("dealloc 766 6"), std::string::npos) << report;
}

// A gateway that stalls in the handshake: the conversation's own time-out
// ends the wait and the conversation.
TEST_F(CpicZpcTm, StalledHandshakeEndsAfterTheConversationTimeout) {
  StartGateway({"--stall"});
  ASSERT_EQ(Open(Record(1, 2, 1, kAcceptor, ZPCTM_LIB)), CM_OK) << ErrPr();
  // The 500 ms time-out is set after Open and before the first send, whose handshake the gateway
  // stalls. The bounds 400..15000 ms allow for timing slack.
  ASSERT_EQ(KUV_CMTIMEOUT2(id_, 500, nullptr), CM_OK);
  ASSERT_EQ(Send("hello"), CM_OK);
  long ms = 0;
  Rcv r = TimedReceive(&ms);
  EXPECT_EQ(r.rc, CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_TRUE(Gone());
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 15000);
  // The ended wait gives rc 779, and the conversation is gone.
  EXPECT_EQ(Err(ERR_FLD_RC), "779") << ErrPr();
  int code = -1;
  std::string report = Report(&code);
  EXPECT_NE(report.find("stalled"), std::string::npos) << report;
}

// Raw trace at level 3 with the payload switch on: neither the user's
// data nor a frame of the adapter reaches the trace, and data still flows.
TEST_F(CpicZpcTm, TraceShowsNoTokenAndNoPlaintext) {
  StartGateway();
  // Level 3 raw trace with the payload switch on is the most verbose setting. The raw switch is
  // saved and restored so later tests keep their value.
  KUV_CMSETTRACEPTR(tf_, "test", 3);
  int saved_raw = cpic_trace_raw;
  cpic_trace_raw = 1;
  CTrcSetPayload(1);
  ASSERT_EQ(Open(Record(1, 3, 1, kAcceptor, ZPCTM_LIB)), CM_OK) << ErrPr();
  const std::string marker = "MARKER-7f3a-do-not-trace";
  ASSERT_EQ(Send(marker), CM_OK);
  Rcv r = Receive();
  EXPECT_EQ(r.rc, CM_OK) << ErrPr();
  EXPECT_EQ(r.data, marker);
  CTrcSetPayload(0);
  cpic_trace_raw = saved_raw;
  int code = -1;
  Report(&code);
  std::string t = Trace();
  // The appc header line shows that raw tracing was active. The marker, the frame text and its hex
  // dump in either letter case must all be absent.
  EXPECT_NE(t.find("send raw data to gateway (appc header)"), std::string::npos);
  EXPECT_EQ(t.find("MARKER"), std::string::npos);
  EXPECT_EQ(t.find("ZPCFRAME"), std::string::npos);
  // Hex dumps of the frame's eye-catcher.
  EXPECT_EQ(t.find("5a504346"), std::string::npos);
  EXPECT_EQ(t.find("5A504346"), std::string::npos);
}

// An adapter failure in a send: 20, the adapter's error in the thread's
// error information, and error information 766 with code 6 to the partner.
TEST_F(CpicZpcTm, WrapFailureEndsTheConversationAndTellsThePartner) {
  StartGateway();
  ASSERT_EQ(Open(Record(1, 3, 1, kAcceptor, ZPCTM_LIB)), CM_OK) << ErrPr();
  ASSERT_EQ(Send("first"), CM_OK);
  ASSERT_EQ(Receive().rc, CM_OK) << ErrPr();
  // The adapter loaded the test mechanism; script it to fail every wrap.
  void *tm = dlopen(ZPCTM_LIB, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(tm, nullptr);
  auto set = reinterpret_cast<zpctm_set_f>(dlsym(tm, ZPCTM_CONTROL));
  ASSERT_NE(set, nullptr);
  set("fail_wrap", (long)GSS_S_FAILURE);
  ASSERT_EQ(Send("second"), CM_OK);  // held until the receive
  Rcv r = Receive();
  set("fail_wrap", 0);
  dlclose(tm);
  std::string report = ExpectAdapterFailure(r);
  EXPECT_NE(report.find("dealloc 766 6"), std::string::npos) << report;
  // The 6-byte second send never reaches the partner as data.
  EXPECT_EQ(report.find("\ndata 6 "), std::string::npos) << report;
}

// ---- the acceptor's side -------------------------------------------------------

// A conversation set up as acceptor on a plain-socket gateway of the test,
// whose thread plays the initiator with a session of its own.
class CpicZpcAccept : public CpicZpcTm {
 protected:
  // kServe completes the handshake and then sends data. kNoData answers each handshake request
  // with an empty frame. kStall reads requests and never answers.
  enum class Peer { kServe, kNoData, kStall };

  // The slot is marked established, and its read and write handles point at an NI connection to
  // the test listener, whose accepted socket becomes peer_. The acceptor is set up before the
  // in-process initiator session, which targets kAcceptor.
  void SetUp() override {
    CpicZpcTm::SetUp();
    if (HasFatalFailure()) return;
    int slot = -1;
    ASSERT_EQ(STIGetNewConv("test", &slot), CM_OK);
    c_ = &conv_proto[slot];
    memcpy(c_->conv_id, "LOCAL001", CONV_ID_LEN);
    memcpy(id_, "LOCAL001", CONV_ID_LEN);
    Established(c_);
    NI_HDL h = -1;
    ASSERT_EQ(NiHandle("127.0.0.1", std::to_string(listener_.port()).c_str(), 5000, &h), 0);
    NiHdlSetMaxValidPacketLen(h, 34048);
    peer_ = std::make_unique<rawframe::Peer>(listener_.Accept());
    ASSERT_TRUE(peer_->ok());
    c_->read_hdl = c_->write_hdl = h;
    auto z = Record(1, 2, 2, "", ZPCTM_LIB, kAcceptor);
    memcpy(c_->zpc_data, z.data(), CPIC_ZPC_DATA_LEN);
    ASSERT_EQ(STIZpcSetUpAccp(c_), CM_OK) << ErrPr();
    ASSERT_EQ(ZpcSessionInit(&initiator_), 0);
    ASSERT_EQ(ZpcSessionInitiator(initiator_, 1, 0, kAcceptor), 0);
  }
  // Ends the gateway thread: its read returns once the socket is shut.
  void StopPeer() {
    // Shutting the socket makes RecvFrame return so that the join can finish. The thread is joined
    // before the initiator session is released in TearDown.
    if (peer_ != nullptr && peer_->ok()) shutdown(peer_->fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override {
    StopPeer();
    if (initiator_ != nullptr) ZpcSessionDone(&initiator_);
    CpicZpcTm::TearDown();
  }

  // The answer is an 80-byte header followed by the data. The header has the type at byte 1,
  // GW_ZPC_ACTIVE at byte 10 and the gateway id at bytes 40..47. Two big-endian 32-bit fields
  // follow at 52 and 56; for 300 bytes of data they read 2 and then 00 00 01 2C.
  static std::string Answer(unsigned char type, const std::string &data) {
    std::string h(80, '\0');
    h[0] = 6;
    h[1] = (char)type;
    h[10] = (char)GW_ZPC_ACTIVE;
    h.replace(40, 8, "GWID0001");
    const uint32_t fields[] = {data.empty() ? 0u : 2u, (uint32_t)data.size()};
    for (int f = 0; f < 2; f++)
      for (int i = 0; i < 4; i++) h[52 + 4 * f + i] = (char)(fields[f] >> (24 - 8 * i));
    return h + data;
  }
  // The initiator session's output is copied into a string, so the result no longer depends on the
  // buffer the session returned.
  std::string Out(const std::string &data) {
    int done = 0;
    const void *f = nullptr;
    size_t n = 0;
    EXPECT_EQ(ZpcProcessOutput(initiator_, data.data(), data.size(), &done, &f, &n), 0);
    return std::string(static_cast<const char *>(f), n);
  }

  // The initiator's side of the gateway: the handshake starts in the answer
  // to the first RECEIVE; each handshake request of the acceptor is checked
  // and answered with the initiator's next frame, the data once the
  // initiator is done.
  void Serve(Peer how, const std::string &data) {
    thread_ = std::thread([this, how, data] {
      std::string m;
      bool started = false;
      while (peer_->RecvFrame(&m, 5000)) {
        // The frame type is at byte 1. The acceptor's first RECEIVE is answered with the
        // initiator's first output frame.
        unsigned char type = (unsigned char)m[1];
        if (type == RECEIVE) {
          peer_->SendFrame(Answer(RECEIVE, Out(data)));
          started = true;
        } else if (type == KUV_SEND && (m[10] & ZPC_INIT_PHASE)) {
          // Every handshake request is counted and its layout checked: more than 88 bytes, fixed
          // values at bytes 10, 26, 27, 30 and 31, and the gateway id at byte 40. A single
          // mismatch sets bad_layout_.
          handshakes_++;
          bool layout = m.size() > 88 && (unsigned char)m[10] == 0x28 && m[26] == 0 && m[27] == 8 && m[30] == 5 &&
                        m[31] == 12 && m.substr(40, 8) == "GWID0001";
          if (!layout) bad_layout_ = true;
          if (how == Peer::kStall) continue;
          if (how == Peer::kNoData) {
            peer_->SendFrame(Answer(KUV_SEND, ""));
            continue;
          }
          const void *plain = nullptr, *back = nullptr;
          size_t np = 0, nb = 0;
          // The token lies between the 80-byte header and the frame's last 8 bytes. A reply token
          // from the initiator goes back as is; otherwise the data goes out through Out.
          std::string token = m.substr(80, m.size() - 88);
          EXPECT_EQ(ZpcProcessInput(initiator_, token.data(), token.size(), &plain, &np, &back, &nb), 0);
          peer_->SendFrame(Answer(KUV_SEND, nb > 0 ? std::string(static_cast<const char *>(back), nb) : Out(data)));
        }
      }
      (void)started;
    });
  }

  rawframe::Listener listener_;
  std::unique_ptr<rawframe::Peer> peer_;
  CONV_PROTO *c_ = nullptr;
  ZPC_HDL initiator_ = nullptr;
  std::thread thread_;
  int handshakes_ = 0;
  bool bad_layout_ = false;
};

TEST_F(CpicZpcAccept, AnswersTheHandshakeWhileReceiving) {
  Serve(Peer::kServe, "first data of the initiator");
  std::string got;
  // The handshake answers can complete a receive with CM_OK but no data, so the test tries up to
  // three receives before the data arrives.
  for (int i = 0; i < 3 && got.empty(); i++) {
    Rcv r = Receive();
    ASSERT_EQ(r.rc, CM_OK) << ErrPr();
    got = r.data;
  }
  EXPECT_EQ(got, "first data of the initiator");
  STDEAL(id_, nullptr);
  StopPeer();
  // The peer is stopped before handshakes_ and bad_layout_ are read, so the thread has finished
  // writing them.
  EXPECT_GE(handshakes_, 1);
  EXPECT_FALSE(bad_layout_);
}

TEST_F(CpicZpcAccept, HandshakeAnswerWithoutDataFails) {
  Serve(Peer::kNoData, "x");
  Rcv r = Receive();
  EXPECT_EQ(r.rc, CM_PRODUCT_SPECIFIC_ERROR);
  // An empty handshake answer fails the receive, leaves the caller's buffer untouched, writes the
  // trace line and ends the conversation.
  EXPECT_TRUE(r.untouched);
  EXPECT_NE(Trace().find("STIZpcIn: no ZPC data received"), std::string::npos);
  EXPECT_TRUE(Gone());
  StopPeer();
}

TEST_F(CpicZpcAccept, StalledHandshakeEndsAfterTheConversationTimeout) {
  // The time-out is set before the serving thread starts, so it is already in force when the
  // acceptor waits on the stalled handshake.
  ASSERT_EQ(KUV_CMTIMEOUT2(id_, 500, nullptr), CM_OK);
  Serve(Peer::kStall, "x");
  long ms = 0;
  Rcv r = TimedReceive(&ms);
  EXPECT_EQ(r.rc, CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_TRUE(Gone());
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 15000);
  StopPeer();
}

}  // namespace
