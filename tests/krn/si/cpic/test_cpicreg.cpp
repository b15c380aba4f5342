// Registered programs against the registration side of the test gateway
// (tests/peers/gwreg.py): registering, withdrawing a pending accept, and
// the one-shot count and cancel questions.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpiclisten.h"
#include "krn/si/cpic/w9cpicreg.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "tests/peers/gwconnect.h"

namespace {

// Clears the global program name so each test starts unregistered. SetUp stops early when the base
// fixture already failed fatally.
class CpicReg : public CpicTraceFixture {
 protected:
  void SetUp() override {
    CpicTraceFixture::SetUp();
    if (HasFatalFailure()) return;
    CPIC_GLOB *g = STIGetGlob();
    ASSERT_NE(g, nullptr);
    g->tp_name[0] = 0;
    g->tp_name_len = 0;
  }
  static std::string ErrText() { return ErrGetFld(ERR_FLD_ERROR); }
  // Registers at the local test gateway's port. The strings are copied because the call takes
  // non-const pointers.
  static int Reg(const std::string &tp, gwpeer::Gateway &gw, int *handle) {
    std::string host = "127.0.0.1", serv = gw.Port();
    return KUV_CMREGTP(const_cast<char *>(tp.c_str()), host.data(), serv.data(), handle, nullptr);
  }
  // Builds a conversation id from the kind letter and the handle left-aligned in seven places (for
  // example 'H' and handle 12 give "H12" followed by five blanks) and looks it up. The result is
  // null when no conversation matches.
  static CONV_PROTO *RegConv(int nihdl, char kind) {
    char id[16];
    snprintf(id, sizeof id, "%c%-7d", kind, nihdl);
    return STISearchConv(id, 0, 0);
  }
};

TEST_F(CpicReg, NamesRefusedBeforeAnyConnection) {
  std::string tp65(65, 'T'), host(2049, 'h');
  struct Case {
    const char *tp, *host, *serv;
    bool null_handle;
    const char *param, *value;
  } cases[] = {
      {"A*", "127.0.0.1", "1", false, "tpname", "A*"},
      {tp65.c_str(), "127.0.0.1", "1", false, "tp_name_length", "65 (max: 64)"},
      {"", "127.0.0.1", "1", false, "tpname", "<NULL>"},
      {nullptr, "127.0.0.1", "1", false, "tpname", "<NULL>"},
      {"TP", "", "1", false, "gwhost", "<NULL>"},
      {"TP", host.c_str(), "1", false, "gwhost_length", "2049 (max: 2048)"},
      {"TP", "127.0.0.1", "", false, "gwserv", "<NULL>"},
      {"TP", "127.0.0.1", nullptr, false, "gwserv", "<NULL>"},
      {"TP", "127.0.0.1", "1", true, "handle", "<NULL>"},
  };
  // Each refusal must name the parameter and value in the error text, leave the handle at -7, and
  // free the conversation slot, leaving the count at 0.
  for (const Case &k : cases) {
    int handle = -7, rc = 0;
    EXPECT_EQ(KUV_CMREGTP(const_cast<char *>(k.tp), const_cast<char *>(k.host), const_cast<char *>(k.serv),
                          k.null_handle ? nullptr : &handle, &rc),
              CM_PARAMETER_ERROR)
        << k.param;
    EXPECT_EQ(rc, CM_PARAMETER_ERROR);
    // Example of the expected text: "parameter=tpname / value=A* )".
    std::string want = std::string("parameter=") + k.param + " / value=" + k.value + " )";
    EXPECT_NE(ErrText().find(want), std::string::npos) << ErrText();
    EXPECT_EQ(handle, -7);
    EXPECT_EQ(cpic_curr_conv, 0) << "slot released";
  }
}

TEST_F(CpicReg, RegisterUnacceptUnregister) {
  gwpeer::Gateway gw({}, "gwreg.py");
  std::string tp(64, 'R');
  int sock = -1;
  ASSERT_EQ(Reg(tp, gw, &sock), CM_OK) << ErrText();
  NI_HDL nihdl = -1;
  // Registration hands back a socket, and conversations are looked up by the NI handle behind it.
  ASSERT_EQ(NiSockToHdl(sock, &nihdl), 0);
  CONV_PROTO *c = RegConv(nihdl, 'H');
  ASSERT_NE(c, nullptr);
  // A new registration starts in INIT, with the registration protocol and no select mode.
  EXPECT_EQ(c->reg_state, (uint32_t)GW_REG_INIT);
  EXPECT_EQ(c->protocol, CPIC_PROT_REG);
  EXPECT_EQ(c->select_mode, 0);
  EXPECT_EQ(std::string(STIGetGlob()->tp_name), tp);
  // Nothing to withdraw while no accept waits.
  EXPECT_EQ(KUV_CMUNACCPTP(sock, nullptr), CM_PROGRAM_STATE_CHECK);
  EXPECT_NE(ErrText().find("Invalid register state (INIT)"), std::string::npos);
  // The test puts the conversation into the waiting state itself. Withdrawing then returns it to
  // INIT and resets its timeout count.
  c->reg_state = GW_REG_WAITING;
  c->timeout_count = 3;
  EXPECT_EQ(KUV_CMUNACCPTP(sock, nullptr), CM_OK);
  EXPECT_EQ(c->reg_state, (uint32_t)GW_REG_INIT);
  EXPECT_EQ(c->timeout_count, 0u);
  // A socket with no registration behind it is refused.
  EXPECT_EQ(KUV_CMUNACCPTP(sock + 1000, nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMUNREGTP(sock, nullptr), CM_OK);
  EXPECT_EQ(RegConv(nihdl, 'H'), nullptr);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_TRUE(r.Has("connect 11")) << r.text;
  // The gateway saw two messages on its first connection, withdraw then unregister. Byte 1 holds
  // the request, byte 2 the protocol, and bytes 40 to 47 the conversation id.
  ASSERT_EQ(r.msgs[0].size(), 2u) << r.text;
  const std::string &unacc = r.msgs[0][0], &unreg = r.msgs[0][1];
  char id[16];
  snprintf(id, sizeof id, "H%-7d", nihdl);
  EXPECT_EQ((unsigned char)unacc[1], KUV_UNACCPTP);
  EXPECT_EQ(unacc[2], CPIC_PROT_REG);
  EXPECT_EQ(unacc.substr(40, 8), id);
  EXPECT_EQ((unsigned char)unreg[1], 208);
  EXPECT_TRUE(r.Has("closed 0"));
}

// Two registrations from one thread: both conversations carry the first name, while the global
// name ends as the second. The gateway option allows the two connections.
TEST_F(CpicReg, SecondRegistrationOfAThreadKeepsTheFirstName) {
  gwpeer::Gateway gw({"--conns", "2"}, "gwreg.py");
  int s1 = -1, s2 = -1;
  ASSERT_EQ(Reg("FIRST", gw, &s1), CM_OK) << ErrText();
  ASSERT_EQ(Reg("SECOND", gw, &s2), CM_OK) << ErrText();
  NI_HDL h1 = -1, h2 = -1;
  ASSERT_EQ(NiSockToHdl(s1, &h1), 0);
  ASSERT_EQ(NiSockToHdl(s2, &h2), 0);
  EXPECT_STREQ(RegConv(h1, 'H')->reg_prog_text, "FIRST");
  EXPECT_STREQ(RegConv(h2, 'H')->reg_prog_text, "FIRST");
  EXPECT_STREQ(STIGetGlob()->tp_name, "SECOND");
  EXPECT_EQ(KUV_CMUNREGTP(s1, nullptr), CM_OK);
  EXPECT_EQ(KUV_CMUNREGTP(s2, nullptr), CM_OK);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
}

TEST_F(CpicReg, CountAndCancelAnswers) {
  std::string host = "127.0.0.1";
  struct Case {
    const char *answer;
    int rc;
    // Each group of four hex digits in the answer gives one count, read as signed 16-bit, so FFFF
    // gives -1. A 12-digit answer is too short: the call fails and the four counts are written as
    // 0.
    int want[4];
  } cases[] = {
      {"0001000200030004", CM_OK, {1, 2, 3, 4}},
      {"FFFF000000000000", CM_OK, {-1, 0, 0, 0}},
      {"000100020003", CM_PRODUCT_SPECIFIC_ERROR, {0, 0, 0, 0}},
  };
  for (const Case &k : cases) {
    gwpeer::Gateway gw({"--answer-hex", k.answer}, "gwreg.py");
    std::string serv = gw.Port();
    // The counts are set to 9 so the test can see whether each one was written.
    int n[4] = {9, 9, 9, 9};
    EXPECT_EQ(KUV_CMNOREGTP(const_cast<char *>("TP"), host.data(), serv.data(), &n[0], &n[1], &n[2], &n[3], nullptr),
              k.rc)
        << k.answer;
    for (int i = 0; i < 4; i++) EXPECT_EQ(n[i], k.want[i]) << k.answer;
    gwpeer::Report r = gwpeer::Parse(gw);
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_TRUE(r.Has("connect 14")) << r.text;
    EXPECT_TRUE(r.Has("closed 0")) << r.text;
    // Each question uses one conversation and frees it afterwards.
    EXPECT_EQ(cpic_curr_conv, 0);
  }
  gwpeer::Gateway gw({"--answer-hex", "0005000300000000"}, "gwreg.py");
  std::string serv = gw.Port();
  int total = 0, canceled = 0;
  // A "*" may stand in a name that is only asked about.
  EXPECT_EQ(KUV_CMCANCREGTP(const_cast<char *>("TP*"), host.data(), serv.data(), &total, &canceled, nullptr), CM_OK);
  EXPECT_EQ(total, 5);
  EXPECT_EQ(canceled, 3);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_TRUE(r.Has("connect 16")) << r.text;
  int a = 0, b = 0, c = 0, d = 0;
  // An empty name is refused, and so is a null for the third count pointer.
  EXPECT_EQ(KUV_CMNOREGTP(const_cast<char *>(""), host.data(), serv.data(), &a, &b, &c, &d, nullptr),
            CM_PARAMETER_ERROR);
  EXPECT_NE(ErrText().find("parameter=tp / value=<NULL>"), std::string::npos);
  EXPECT_EQ(KUV_CMNOREGTP(const_cast<char *>("TP"), host.data(), serv.data(), &a, &b, nullptr, &d, nullptr),
            CM_PARAMETER_ERROR);
  EXPECT_NE(ErrText().find("parameter=reg_waiting"), std::string::npos);
}

// Runs last: it makes the process's select set.
TEST_F(CpicReg, SelectModeRegistration) {
  // Before any select-mode registration exists, withdrawing by handle fails.
  EXPECT_EQ(KUV_CMUNACCPTP3(5, nullptr), CM_UNSUCCESSFUL);
  gwpeer::Gateway gw({}, "gwreg.py");
  std::string host = "127.0.0.1", serv = gw.Port();
  int nihdl = -1;
  // The select-mode call returns the NI handle directly, and its conversation id starts with 'N'.
  ASSERT_EQ(KUV_CMREGTP3(const_cast<char *>("SELTP"), host.data(), serv.data(), &nihdl, nullptr, nullptr), CM_OK)
      << ErrText();
  CONV_PROTO *c = RegConv(nihdl, 'N');
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->select_mode, 1);
  c->reg_state = GW_REG_WAITING;
  // Withdrawing in select mode only marks the conversation CPIC_SEL_CLEAR. Listening and taking
  // handles until -1 or an error then handles the mark and leaves the status at 0.
  EXPECT_EQ(KUV_CMUNACCPTP3(nihdl, nullptr), CM_OK);
  EXPECT_EQ(c->select_status, CPIC_SEL_CLEAR);
  int h = 0;
  KUV_CMLISTEN(0, nullptr);
  while (KUV_CMGETNEXTHDL(&h, nullptr, nullptr) == CM_OK && h != -1) {
  }
  EXPECT_EQ(c->select_status, 0);
  EXPECT_EQ(KUV_CMUNREGTP3(nihdl, nullptr), CM_OK);
  // Closed through the select set by the listening thread.
  KUV_CMLISTEN(0, nullptr);
  while (KUV_CMGETNEXTHDL(&h, nullptr, nullptr) == CM_OK && h != -1) {
  }
  int sock = -1;
  // The handle no longer maps to a socket once the listening pass has closed it.
  EXPECT_NE(NiHdlToSock(nihdl, &sock), 0);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  ASSERT_EQ(r.msgs[0].size(), 2u) << r.text;
  // In select mode the id sent to the gateway starts with 'N'.
  EXPECT_EQ(r.msgs[0][0].substr(40, 1), "N");
}

}  // namespace
