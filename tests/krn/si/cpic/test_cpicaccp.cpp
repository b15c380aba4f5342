// Accepting partners on a registered program against the registration side
// of the test gateway (tests/peers/gwreg.py), which answers the accept
// request with the scripted arrival, cancel or ping.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpicaccp.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpiclisten.h"
#include "krn/si/cpic/w9cpicreg.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "tests/peers/gwconnect.h"

namespace {

class CpicAccp : public CpicTraceFixture {
 protected:
  static std::string ErrText() { return ErrGetFld(ERR_FLD_ERROR); }
  // A registration at the gateway: its caller handle and NI handle.
  static bool Reg(gwpeer::Gateway &gw, bool select_mode, int *handle, int *nihdl) {
    std::string host = "127.0.0.1", serv = gw.Port();
    char tp[] = "ACCTP";
    if (select_mode) {
      if (KUV_CMREGTP3(tp, host.data(), serv.data(), handle, nullptr, nullptr) != CM_OK) return false;
      *nihdl = *handle;
      return true;
    }
    if (KUV_CMREGTP(tp, host.data(), serv.data(), handle, nullptr) != CM_OK) return false;
    NI_HDL h = -1;
    bool ok = NiSockToHdl(*handle, &h) == 0;
    *nihdl = h;
    return ok;
  }
  static CONV_PROTO *RegConv(int nihdl, char kind) {
    char id[16];
    snprintf(id, sizeof id, "%c%-7d", kind, nihdl);
    return STISearchConv(id, 0, 0);
  }
  static int Count(const gwpeer::Report &r, int type) {
    int n = 0;
    for (const std::string &m : r.msgs.count(0) ? r.msgs.at(0) : std::vector<std::string>{})
      if ((unsigned char)m[1] == type) n++;
    return n;
  }
};

TEST_F(CpicAccp, ArmedInSelectModeThenTaken) {
  gwpeer::Gateway gw({"--arrivals", "p:100::GW000001"}, "gwreg.py");
  int h = -1, nihdl = -1;
  ASSERT_TRUE(Reg(gw, true, &h, &nihdl)) << ErrText();
  CONV_PROTO *reg = RegConv(nihdl, 'N');
  ASSERT_NE(reg, nullptr);
  int ud = 42;
  unsigned char id[CONV_ID_LEN + 1] = "xxxxxxxx";
  ASSERT_EQ(KUV_CMACCPTP3(h, CPIC_ACCEPT_ARM, id, &ud, nullptr), CM_OK) << ErrText();
  EXPECT_EQ(std::string((char *)id, 8), "        ");
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_WAITING);
  // Armed again: the earlier request still stands.
  ASSERT_EQ(KUV_CMACCPTP3(h, CPIC_ACCEPT_ARM, id, &ud, nullptr), CM_OK);
  int got = -1;
  void *data = nullptr;
  for (int i = 0; i < 10 && got == -1; i++) {
    KUV_CMLISTEN(1000, nullptr);
    while (KUV_CMGETNEXTHDL(&got, &data, nullptr) == CM_OK && got == server_nihdl) {
    }
  }
  ASSERT_EQ(got, nihdl);
  EXPECT_EQ(data, &ud);
  ASSERT_EQ(KUV_CMACCPTP3(h, 5, id, &ud, nullptr), CM_OK) << ErrText();
  EXPECT_EQ(std::string((char *)id, 8), "GW000001");
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_RUNNING);
  CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->reg_hook, (int32_t)reg->slot);
  EXPECT_EQ(c->user_data, &ud);
  // An accepted conversation receives first.
  int32_t len = 3, rts = 0;
  EXPECT_EQ(STSEND((const char *)id, "abc", &len, &rts, nullptr), CM_PROGRAM_STATE_CHECK);
  char buf[64] = {};
  int32_t want = sizeof buf, dr = 0, rl = 0, st = 0;
  EXPECT_EQ(STRCV((const char *)id, buf, &want, &dr, &rl, &st, &rts, nullptr), CM_OK) << ErrText();
  EXPECT_EQ(std::string(buf, (size_t)rl), "PARTNER");
  // Its end gives the connection back: the registration waits for the next.
  STIDEAL(c);
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_INIT);
  EXPECT_EQ(KUV_CMUNREGTP3(nihdl, nullptr), CM_OK);
  KUV_CMLISTEN(0, nullptr);
  while (KUV_CMGETNEXTHDL(&got, nullptr, nullptr) == CM_OK && got != -1) {
  }
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(Count(r, KUV_ACCPTP), 1) << r.text;
  EXPECT_EQ(Count(r, KUV_UNACCPTP), 1) << r.text;
}

TEST_F(CpicAccp, TimeoutWithoutPartnerCounts) {
  gwpeer::Gateway gw({}, "gwreg.py");
  int h = -1, nihdl = -1;
  ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
  unsigned char id[CONV_ID_LEN];
  EXPECT_EQ(KUV_CMACCPTP(h, 0, id, nullptr), CM_KUV_TIMEOUT_RETRY);
  EXPECT_EQ(KUV_CMACCPTP(h, 0, id, nullptr), CM_KUV_TIMEOUT_RETRY);
  CONV_PROTO *reg = RegConv(nihdl, 'H');
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->timeout_count, 2u);
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_WAITING);
  EXPECT_EQ(KUV_CMACCPTP(h, 0, nullptr, nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMUNACCPTP(h, nullptr), CM_OK);
  EXPECT_EQ(KUV_CMUNREGTP(h, nullptr), CM_OK);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(Count(r, KUV_ACCPTP), 1) << r.text;
  EXPECT_EQ(Count(r, KUV_UNACCPTP), 1) << r.text;
}

TEST_F(CpicAccp, ArrivalsThatEndTheRegistration) {
  struct Case {
    const char *event;
    int rc, error;
  } cases[] = {
      {"p:855:z:GW000001", CM_DEALLOCATED_ABEND, 239},
      {"p:900:zd:GW000001", CM_DEALLOCATED_ABEND, 239},
      {"p:124:d:GW000001", CM_DEALLOCATED_ABEND, 239},
      {"c:731", CM_DEALLOCATED_NORMAL, 731},
      {"c:5", CM_DEALLOCATED_NORMAL, 474},
  };
  for (const Case &k : cases) {
    gwpeer::Gateway gw({"--arrivals", k.event}, "gwreg.py");
    int h = -1, nihdl = -1;
    ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
    unsigned char id[CONV_ID_LEN];
    EXPECT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), k.rc) << k.event;
    EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), k.error) << k.event << ": " << ErrText();
    EXPECT_EQ(RegConv(nihdl, 'H'), nullptr) << k.event;
    EXPECT_EQ(cpic_curr_conv, 0) << k.event;
    gwpeer::Report r = gwpeer::Parse(gw);
    EXPECT_TRUE(r.Has("closed 0")) << r.text;
  }
}

TEST_F(CpicAccp, SmallestArrivalsAccepted) {
  struct Case {
    const char *event;
    int rc, error;
  } cases[] = {
      // Long enough: refused only because Zpc is off here (765).
      {"p:856:z:GW000001", CM_DEALLOCATED_ABEND, 765},
      {"p:901:zd:GW000001", CM_DEALLOCATED_ABEND, 765},
      {"p:125:d:GW000001", CM_OK, 0},
      {"p:80::GW000001", CM_OK, 0},
  };
  for (const Case &k : cases) {
    gwpeer::Gateway gw({"--arrivals", k.event}, "gwreg.py");
    int h = -1, nihdl = -1;
    ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
    CONV_PROTO *reg = RegConv(nihdl, 'H');
    ASSERT_NE(reg, nullptr);
    reg->zpc_data[CPIC_ZPC_MODE] = 0;
    unsigned char id[CONV_ID_LEN];
    EXPECT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), k.rc) << k.event << ": " << ErrText();
    if (k.rc == CM_OK) {
      CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
      ASSERT_NE(c, nullptr);
      if (strchr(k.event, 'd') != nullptr) EXPECT_EQ(memcmp(c->dt->creator_id, "GWREGDT ", 8), 0);
      STIDEAL(c);
    } else {
      EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), k.error) << k.event << ": " << ErrText();
    }
    // The registration waits for the next partner either way.
    ASSERT_NE(RegConv(nihdl, 'H'), nullptr) << k.event;
    EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_INIT) << k.event;
    EXPECT_EQ(KUV_CMUNREGTP(h, nullptr), CM_OK);
    gwpeer::Report r = gwpeer::Parse(gw);
    EXPECT_EQ(r.code, 0) << r.text;
  }
}

TEST_F(CpicAccp, GatewayIdInUseGetsAFreshLocalId) {
  gwpeer::Gateway gw({"--arrivals", "p:100::GW000001"}, "gwreg.py");
  int slot = -1;
  ASSERT_EQ(STIGetNewConv("test", &slot), CM_OK);
  memcpy(conv_proto[slot].conv_id, "GW000001", CONV_ID_LEN);
  memcpy(conv_proto[slot].gw_conv_id, "GW000001", CONV_ID_LEN);
  int h = -1, nihdl = -1;
  ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
  unsigned char id[CONV_ID_LEN];
  ASSERT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_OK) << ErrText();
  EXPECT_NE(std::string((char *)id, 8), "GW000001");
  CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->gw_conv_id, 8), "GW000001");
  STIDEAL(c);
  EXPECT_EQ(KUV_CMUNREGTP(h, nullptr), CM_OK);
  gwpeer::Parse(gw);
}

TEST_F(CpicAccp, PingInSelectModeRearms) {
  gwpeer::Gateway gw({"--arrivals", "g"}, "gwreg.py");
  int h = -1, nihdl = -1;
  ASSERT_TRUE(Reg(gw, true, &h, &nihdl)) << ErrText();
  int ud = 1;
  unsigned char id[CONV_ID_LEN];
  EXPECT_EQ(KUV_CMACCPTP3(h, 10, id, &ud, nullptr), CM_KUV_PING_RECEIVED);
  CONV_PROTO *reg = RegConv(nihdl, 'N');
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->select_status, CPIC_SEL_ADD);
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_WAITING);
  reg->select_mode = 0;  // closed here, not through the set
  EXPECT_EQ(KUV_CMUNREGTP3(nihdl, nullptr), CM_OK);
  gwpeer::Parse(gw);
}

}  // namespace
