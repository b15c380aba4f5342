// Accepting partners on a registered program against the registration side
// of the test gateway (tests/peers/gwreg.py), which answers the accept
// request with the scripted arrival, cancel or ping.
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpicaccp.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpiclisten.h"
#include "krn/si/cpic/w9cpicreg.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "krn/si/cpic/w9cpiczpc.h"
#include "krn/si/gw/gwxx.h"
#include "tests/peers/gwconnect.h"
#include "tests/support/bytes.h"

namespace {

// Shared helpers for the accept tests: each test starts a scripted gateway, registers through Reg
// or ZpcReg, finds the registration's record with RegConv, drives accepts, and then checks the
// requests the gateway reports through Parse, using Msgs, Count and Be32 to pick those requests
// apart.
class CpicAccp : public CpicTraceFixture {
 protected:
  // The error text of the last error information, streamed into failed assertions so that they
  // show why a call failed.
  static std::string ErrText() { return ErrGetFld(ERR_FLD_ERROR); }
  // A registration at the gateway: its caller handle and NI handle.
  static bool Reg(gwpeer::Gateway &gw, bool select_mode, int *handle, int *nihdl) {
    std::string host = "127.0.0.1", serv = gw.Port();
    char tp[] = "ACCTP";
    // In select mode the handle that KUV_CMREGTP3 returns is already the NI handle, so both
    // outputs get the same value; otherwise the returned handle is a socket, and NiSockToHdl maps
    // it to its NI handle.
    if (select_mode) {
      if (KUV_CMREGTP3(tp, host.data(), serv.data(), handle, nullptr, nullptr) != CM_OK) return false;
      *nihdl = *handle;
      return true;
    }
    if (KUV_CMREGTP(tp, host.data(), serv.data(), handle, nullptr) != CM_OK) return false;
    NI_HDL h = -1;
    // The result reports whether the mapping worked, but *nihdl is written either way, with -1
    // unless NiSockToHdl stored a handle.
    bool ok = NiSockToHdl(*handle, &h) == 0;
    *nihdl = h;
    return ok;
  }
  // Builds the id of a registration record, which is the kind letter followed by the NI handle
  // left-aligned in seven characters, and looks it up. For example, kind 'H' and handle 12 give
  // "H12" padded with five blanks. Select-mode registrations are found with 'N' and the others
  // with 'H'. The tests read a null result as the registration being gone.
  static CONV_PROTO *RegConv(int nihdl, char kind) {
    char id[16];
    snprintf(id, sizeof id, "%c%-7d", kind, nihdl);
    return STISearchConv(id, 0, 0);
  }
  // The requests of the given type the gateway saw on the registration.
  static std::vector<std::string> Msgs(const gwpeer::Report &r, int type) {
    std::vector<std::string> out;
    // Only messages recorded under key 0 are looked at, and a report without that key yields an
    // empty loop rather than a throwing at(). The 80-byte floor keeps the later fixed reads at
    // offsets 32, 36 and 40 to 47 inside the message. Byte 1 is compared with the request type.
    for (const std::string &m : r.msgs.count(0) ? r.msgs.at(0) : std::vector<std::string>{})
      if (m.size() >= 80 && (unsigned char)m[1] == type) out.push_back(m);
    return out;
  }
  // Reads four bytes at the offset as a big-endian value and returns it as a signed int, so
  // negative return codes compare directly.
  static int Be32(const std::string &m, int at) { return (int)kuvtest::GetBe32(m, at); }
  // A registration with local Zpc settings (library, mode) and its record.
  static CONV_PROTO *ZpcReg(gwpeer::Gateway &gw, const char *lib, unsigned char mode, int *h,
                            const char *myname = "") {
    // The block starts zeroed, so the name and library copied without their terminators still end
    // in a zero byte. The marker byte set to 1 and the mode byte go in at their fixed offsets
    // before KUV_CMREGTP2 sees the block.
    std::vector<unsigned char> z(CPIC_ZPC_DATA_LEN, 0);
    z[CPIC_ZPC_MARKER] = 1;
    memcpy(&z[CPIC_ZPC_MYNAME], myname, strlen(myname));
    memcpy(&z[CPIC_ZPC_LIB], lib, strlen(lib));
    z[CPIC_ZPC_MODE] = mode;
    std::string host = "127.0.0.1", serv = gw.Port();
    char tp[] = "ZPCTP";
    if (KUV_CMREGTP2(tp, host.data(), serv.data(), h, z.data(), nullptr) != CM_OK) return nullptr;
    NI_HDL nihdl = -1;
    if (NiSockToHdl(*h, &nihdl) != 0) return nullptr;
    // A registration made this way is not in select mode, so its record carries the kind 'H'.
    return RegConv(nihdl, 'H');
  }
  // Unlike Msgs, this counts messages of any length, so short requests such as the withdrawal of
  // an accept are counted too.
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
  // Arming returns at once: the id comes back blank and the registration waits for the gateway.
  ASSERT_EQ(KUV_CMACCPTP3(h, CPIC_ACCEPT_ARM, id, &ud, nullptr), CM_OK) << ErrText();
  EXPECT_EQ(std::string((char *)id, 8), "        ");
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_WAITING);
  // Armed again: the earlier request still stands.
  ASSERT_EQ(KUV_CMACCPTP3(h, CPIC_ACCEPT_ARM, id, &ud, nullptr), CM_OK);
  int got = -1;
  void *data = nullptr;
  // Listens for up to ten rounds. In each round the handles equal to the fixture's server_nihdl
  // are skipped, so the loop stops at the first other handle reported ready. That handle must be
  // the registration, and its data must be the user-data pointer given when arming.
  for (int i = 0; i < 10 && got == -1; i++) {
    KUV_CMLISTEN(1000, nullptr);
    while (KUV_CMGETNEXTHDL(&got, &data, nullptr) == CM_OK && got == server_nihdl) {
    }
  }
  ASSERT_EQ(got, nihdl);
  EXPECT_EQ(data, &ud);
  // Any value other than CPIC_ACCEPT_ARM now takes the partner that arrived, turning the
  // registration to RUNNING.
  ASSERT_EQ(KUV_CMACCPTP3(h, 5, id, &ud, nullptr), CM_OK) << ErrText();
  EXPECT_EQ(std::string((char *)id, 8), "GW000001");
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_RUNNING);
  CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
  ASSERT_NE(c, nullptr);
  // The accepted conversation points back at its registration by slot and carries the user data of
  // the accept call.
  EXPECT_EQ(c->reg_hook, (int32_t)reg->slot);
  EXPECT_EQ(c->user_data, &ud);
  ExpectReceiveFirst(id, "PARTNER");
  // Its end gives the connection back: the registration waits for the next.
  STIDEAL(c);
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_INIT);
  EXPECT_EQ(KUV_CMUNREGTP3(nihdl, nullptr), CM_OK);
  // Drains the ready handles left over, so that nothing armed by this test is still reported
  // afterwards.
  KUV_CMLISTEN(0, nullptr);
  while (KUV_CMGETNEXTHDL(&got, nullptr, nullptr) == CM_OK && got != -1) {
  }
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  // Arming twice sent only one accept request to the gateway, and unregistering withdrew it once.
  EXPECT_EQ(Count(r, KUV_ACCPTP), 1) << r.text;
  EXPECT_EQ(Count(r, KUV_UNACCPTP), 1) << r.text;
}

TEST_F(CpicAccp, TimeoutWithoutPartnerCounts) {
  gwpeer::Gateway gw({}, "gwreg.py");
  int h = -1, nihdl = -1;
  ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
  unsigned char id[CONV_ID_LEN];
  // A time-out of 0 returns at once with CM_KUV_TIMEOUT_RETRY; the second call reuses the request
  // already sent (one KUV_ACCPTP below) and only raises timeout_count to 2.
  EXPECT_EQ(KUV_CMACCPTP(h, 0, id, nullptr), CM_KUV_TIMEOUT_RETRY);
  EXPECT_EQ(KUV_CMACCPTP(h, 0, id, nullptr), CM_KUV_TIMEOUT_RETRY);
  CONV_PROTO *reg = RegConv(nihdl, 'H');
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->timeout_count, 2u);
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_WAITING);
  // A null id is refused before anything else happens.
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
  // Each case gets a gateway of its own. The scripted arrival ends the registration: the call
  // returns the case's code, the error information carries the case's number, the record is gone,
  // no conversation is counted, and the gateway sees its connection closed. The cancel code 731
  // comes back unchanged, while the cancel code 5 is reported as 474.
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
  // The arrival numbers here are one above those of the rows in ArrivalsThatEndTheRegistration,
  // which end the registration. At these values the rows with z get past that point and fail only
  // on Zpc, and the other rows are accepted.
  for (const Case &k : cases) {
    gwpeer::Gateway gw({"--arrivals", k.event}, "gwreg.py");
    int h = -1, nihdl = -1;
    ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
    CONV_PROTO *reg = RegConv(nihdl, 'H');
    ASSERT_NE(reg, nullptr);
    // Clearing the mode byte turns Zpc off for this registration, which is what makes the z rows
    // fail with 765.
    reg->zpc_data[CPIC_ZPC_MODE] = 0;
    unsigned char id[CONV_ID_LEN];
    EXPECT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), k.rc) << k.event << ": " << ErrText();
    if (k.rc == CM_OK) {
      CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
      ASSERT_NE(c, nullptr);
      // For arrivals with a d, the accepted conversation's dt record holds the creator id that the
      // gateway sent.
      if (strchr(k.event, 'd') != nullptr) { EXPECT_EQ(memcmp(c->dt->creator_id, "GWREGDT ", 8), 0); }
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
  // Takes a slot by hand and gives it both the local and the gateway id GW000001, so that the
  // arrival with the same gateway id collides with it.
  ASSERT_EQ(STIGetNewConv("test", &slot), CM_OK);
  memcpy(conv_proto[slot].conv_id, "GW000001", CONV_ID_LEN);
  memcpy(conv_proto[slot].gw_conv_id, "GW000001", CONV_ID_LEN);
  int h = -1, nihdl = -1;
  ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
  unsigned char id[CONV_ID_LEN];
  ASSERT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_OK) << ErrText();
  // The accept picks a different local id but keeps the gateway's id in gw_conv_id, where
  // STISearchConv on the local id finds it.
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
  // A ping answers the accept with CM_KUV_PING_RECEIVED instead of a partner. The registration
  // keeps waiting, and CPIC_SEL_ADD marks it for the select set again.
  EXPECT_EQ(KUV_CMACCPTP3(h, 10, id, &ud, nullptr), CM_KUV_PING_RECEIVED);
  CONV_PROTO *reg = RegConv(nihdl, 'N');
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->select_status, CPIC_SEL_ADD);
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_WAITING);
  reg->select_mode = 0;  // closed here, not through the set
  EXPECT_EQ(KUV_CMUNREGTP3(nihdl, nullptr), CM_OK);
  gwpeer::Parse(gw);
}

TEST_F(CpicAccp, NoFreeSlotTellsThePartnerAndEndsTheRegistration) {
  gwpeer::Gateway gw({"--arrivals", "p:100::GWFULL01"}, "gwreg.py");
  int h = -1, nihdl = -1;
  ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
  // Takes slots until STIGetNewConv fails, so that no slot is free when the partner arrives.
  for (int slot = 0; STIGetNewConv("test", &slot) == CM_OK;) {
  }
  unsigned char id[CONV_ID_LEN];
  EXPECT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_PRODUCT_SPECIFIC_ERROR) << ErrText();
  EXPECT_EQ(RegConv(nihdl, 'H'), nullptr);
  EXPECT_NE(Trace().find("no free slot found"), std::string::npos);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  std::vector<std::string> deal = Msgs(r, DEALLOCATE);
  ASSERT_EQ(deal.size(), 1u) << r.text;
  // The one deallocation sent to the gateway carries CM_DEALLOCATED_ABEND at offset 32, C_NO_MEM
  // at 36 and the partner's gateway id at 40.
  EXPECT_EQ(Be32(deal[0], 32), CM_DEALLOCATED_ABEND);
  EXPECT_EQ(Be32(deal[0], 36), C_NO_MEM);
  EXPECT_EQ(deal[0].substr(40, 8), "GWFULL01");
  EXPECT_TRUE(r.Has("closed 0")) << r.text;
}

TEST_F(CpicAccp, PartnerRaisesTheTraceLevelOnlyWhenAllowed) {
  struct Case {
    int allow, reg_level, during, after;
  } cases[] = {
      // Raised to the partner's 3 while the partner is served, then back.
      {1, 0, 3, 0},
      {1, 1, 3, 1},
      {0, 1, 1, 1},
  };
  for (const Case &k : cases) {
    // The global permission is set per case before the gateway starts, so that every case sees its
    // own setting when the partner arrives.
    KUV_CMACCEPT_REMOTE_TRACE(k.allow);
    gwpeer::Gateway gw({"--arrivals", "p:100:t:GWTRC001"}, "gwreg.py");
    int h = -1, nihdl = -1;
    ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
    CONV_PROTO *reg = RegConv(nihdl, 'H');
    ASSERT_NE(reg, nullptr);
    reg->trace_level = k.reg_level;
    unsigned char id[CONV_ID_LEN];
    ASSERT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_OK) << ErrText();
    CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->trace_level, k.during) << k.allow << "/" << k.reg_level;
    // trace_raised follows the permission alone; with permission 0 the conversation keeps the
    // registration's level (1 in that row).
    EXPECT_EQ(reg->trace_raised, k.allow) << k.allow << "/" << k.reg_level;
    STIDEAL(c);
    // Ending the conversation puts the registration's own level back and clears the flag.
    EXPECT_EQ(reg->trace_level, k.after) << k.allow << "/" << k.reg_level;
    EXPECT_EQ(reg->trace_raised, 0);
    EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_INIT);
    EXPECT_EQ(KUV_CMUNREGTP(h, nullptr), CM_OK);
    gwpeer::Parse(gw);
  }
  EXPECT_NE(Trace().find("partner send trace level 3"), std::string::npos);
}

TEST_F(CpicAccp, UnresponsiveRegistrationIsClosed) {
  gwpeer::Gateway gw({}, "gwreg.py");
  // These are process-wide settings: checks are on, replies are expected within 1, and the
  // NI-level check is skipped. A negative period makes a check due on every time-out.
  cpic_ping = 1;
  cpic_ping_reply = 1;
  cpic_ping_reply_timeout = 1;
  cpic_no_nicheck = 1;
  cpic_ping_period = -1;  // a check on every time-out
  int h = -1, nihdl = -1;
  ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
  unsigned char id[CONV_ID_LEN];
  // Waiting; the time-out path sends a check the gateway never answers.
  ASSERT_EQ(KUV_CMACCPTP(h, 0, id, nullptr), CM_KUV_TIMEOUT_RETRY);
  CONV_PROTO *reg = RegConv(nihdl, 'H');
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->unanswered_checks, 1u);
  // The next check, past the reply time-out, finds the gateway silent.
  EXPECT_EQ(STISendConvNiping(reg, time(nullptr) + 5), CM_UNSUCCESSFUL);
  EXPECT_EQ(reg->unresponsive, 1);
  // The next accept finds the mark, closes the registration and returns CM_UNSUCCESSFUL without a
  // partner.
  EXPECT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_UNSUCCESSFUL);
  EXPECT_EQ(RegConv(nihdl, 'H'), nullptr);
  EXPECT_NE(Trace().find("close unresponsive hdl"), std::string::npos);
  gwpeer::Report r = gwpeer::Parse(gw);
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(Count(r, KUV_ACCPTP), 1) << r.text;
  EXPECT_TRUE(r.Has("closed 0")) << r.text;
}

TEST_F(CpicAccp, ZpcSetUpFailureTellsThePartner) {
  // The partner names a library that would work; only the local one counts.
  std::string block = std::string("1,0,0,") + ZPCTM_LIB;
  gwpeer::Gateway gw({"--arrivals", "p:856:z:GWZPC001", "--zpc-block", block}, "gwreg.py");
  int h = -1;
  // Mode 2 with a library that cannot be loaded makes the Zpc set-up for the arriving partner
  // fail.
  CONV_PROTO *reg = ZpcReg(gw, "/nonexistent/libzpc.so", 2, &h);
  ASSERT_NE(reg, nullptr) << ErrText();
  unsigned char id[CONV_ID_LEN];
  // The partner is refused and no conversation with its gateway id stays behind, but the
  // registration itself survives and goes back to INIT.
  EXPECT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_PRODUCT_SPECIFIC_ERROR) << ErrText();
  EXPECT_EQ(STISearchConv("GWZPC001", 0, 0), nullptr);
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_INIT);
  EXPECT_EQ(KUV_CMUNREGTP(h, nullptr), CM_OK);
  gwpeer::Report r = gwpeer::Parse(gw);
  std::vector<std::string> deal = Msgs(r, DEALLOCATE);
  ASSERT_EQ(deal.size(), 1u) << r.text;
  // The deallocation tells the partner CM_SECURITY_NOT_VALID with C_ZPC_ERROR, followed by the
  // partner's gateway id.
  EXPECT_EQ(Be32(deal[0], 32), CM_SECURITY_NOT_VALID);
  EXPECT_EQ(Be32(deal[0], 36), C_ZPC_ERROR);
  EXPECT_EQ(deal[0].substr(40, 8), "GWZPC001");
}

TEST_F(CpicAccp, PartnerZpcBlockOnlyRaisesProtection) {
  struct Case {
    unsigned char local_mode;
    const char *block;  // mode, level, role, library
    int protected_mode;
    unsigned char qop;
  } cases[] = {
      // Asked for by the partner with the local mode left open.
      {2, "1,0,0,/nonexistent/libpartner.so", 1, 0},
      // A partner's level 1 stays below the acceptor's defaults.
      {2, "1,1,0", 1, 0},
      {2, "1,3,0", 1, 3},
      // A partner asking for "off" never switches it off.
      {1, "0,0,0", 1, 0},
      // Nobody asks for it.
      {2, "0,0,0", 2, 0},
  };
  // In every row the conversation uses the local library (ZPCTM_LIB) whatever the block names, and
  // takes its partner name from the arrival. Only zpc_mode and the QOP byte vary with the
  // partner's block.
  for (const Case &k : cases) {
    gwpeer::Gateway gw({"--arrivals", "p:856:z:GWZPC001", "--zpc-block", k.block}, "gwreg.py");
    int h = -1;
    CONV_PROTO *reg = ZpcReg(gw, ZPCTM_LIB, k.local_mode, &h);
    ASSERT_NE(reg, nullptr) << ErrText();
    unsigned char id[CONV_ID_LEN];
    ASSERT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_OK) << k.block << ": " << ErrText();
    CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->zpc_mode, k.protected_mode) << k.block;
    EXPECT_EQ(c->zpc_data[CPIC_ZPC_QOP], k.qop) << k.block;
    EXPECT_EQ(std::string((const char *)c->zpc_data + CPIC_ZPC_LIB), ZPCTM_LIB) << k.block;
    EXPECT_EQ(std::string((const char *)c->zpc_data + CPIC_ZPC_PARTNERNAME), "p:partner") << k.block;
    STIDEAL(c);
    EXPECT_EQ(KUV_CMUNREGTP(h, nullptr), CM_OK);
    gwpeer::Report r = gwpeer::Parse(gw);
    EXPECT_EQ(r.code, 0) << r.text;
  }
}

TEST_F(CpicAccp, ZpcAcceptedConversationCompletesItsHandshakeAndProtectsData) {
  // The partner behind the gateway initiates towards this program's name.
  const char *me = "p:acc@ZPCTEST";
  // The gwzpc.py peer registers its partner, which initiates towards the name "me" with QOP 3 and
  // the conversation id GWZPC001. Afterwards the peer reports on the handshake and the data.
  gwpeer::Gateway gw({"--register", "--partner", ZPC_PARTNER, "--lib", ZPCTM_LIB, "--name", "", "--target", me,
                      "--qop", "3", "--conv-id", "GWZPC001"},
                     "gwzpc.py");
  int h = -1;
  // The local name must be the peer's target, since the handshake checks the partner's name
  // against it.
  CONV_PROTO *reg = ZpcReg(gw, ZPCTM_LIB, 2, &h, me);
  ASSERT_NE(reg, nullptr) << ErrText();
  unsigned char id[CONV_ID_LEN];
  ASSERT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_OK) << ErrText();
  CONV_PROTO *c = STISearchConv((const char *)id, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->zpc_mode, 1);
  EXPECT_EQ(c->zpc_data[CPIC_ZPC_QOP], 3);
  // The handshake runs inside the first receive, which gets the partner's data.
  ExpectReceiveFirst(id, "PARTNER");
  int32_t n = 5, rts = 0;
  // The five bytes sent come back on the next receive; the peer's report below confirms one
  // handshake ("hs 1") and five protected bytes ("data 5") without a fault.
  ASSERT_EQ(STSEND((const char *)id, "hello", &n, &rts, nullptr), CM_OK) << ErrText();
  char buf[64] = {};
  int32_t requested = sizeof buf, dr = 0, rl = 0, st = 0;
  ASSERT_EQ(STRCV((const char *)id, buf, &requested, &dr, &rl, &st, &rts, nullptr), CM_OK) << ErrText();
  EXPECT_EQ(std::string(buf, (size_t)rl), "hello");
  STIDEAL(c);
  EXPECT_EQ(reg->reg_state, (uint32_t)GW_REG_INIT);
  EXPECT_EQ(KUV_CMUNREGTP(h, nullptr), CM_OK);
  int code = -1;
  std::string report = gw.Finish(&code);
  EXPECT_EQ(code, 0) << report;
  EXPECT_NE(report.find("\nhs 1 "), std::string::npos) << report;
  EXPECT_NE(report.find("\ndata 5 "), std::string::npos) << report;
  EXPECT_EQ(report.find("fault"), std::string::npos) << report;
}

TEST_F(CpicAccp, FailedConnectionCheckAfterThePartnerLeavesNoRunningRegistration) {
  // cpic_ping with a negative period makes every connection check due, so one runs when the armed
  // registration takes its partner.
  gwpeer::Gateway gw({"--arrivals", "p:100:x:GWCHK001"}, "gwreg.py");
  cpic_ping = 1;
  cpic_ping_period = -1;  // every check is due
  int h = -1, nihdl = -1;
  ASSERT_TRUE(Reg(gw, false, &h, &nihdl)) << ErrText();
  CONV_PROTO *reg = RegConv(nihdl, 'H');
  ASSERT_NE(reg, nullptr);
  unsigned char id[CONV_ID_LEN];
  // The accept request goes out; the partner is taken later.
  ASSERT_EQ(KUV_CMACCPTP(h, CPIC_ACCEPT_ARM, id, nullptr), CM_OK) << ErrText();
  // The gateway sends the partner and resets the connection; the partner's
  // message is still there to read once the reset has come in.
  int sock = -1;
  ASSERT_EQ(NiHdlToSock(nihdl, &sock), 0);
  pollfd p = {sock, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1 && !(p.revents & (POLLERR | POLLHUP))) usleep(1000);
  ASSERT_TRUE(p.revents & (POLLERR | POLLHUP));
  // An earlier check of the connection timed out: it is repeated once the
  // partner arrived, and fails on the reset connection.
  reg->check_timed_out = 1;
  // The repeated check fails on the reset connection, so the partner is refused with
  // CM_PRODUCT_SPECIFIC_ERROR and no conversation is created for GWCHK001.
  EXPECT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_PRODUCT_SPECIFIC_ERROR) << ErrText();
  EXPECT_EQ(STISearchConv("GWCHK001", 0, 0), nullptr);
  // Its connection lost, the registration is ended, never left RUNNING.
  EXPECT_EQ(RegConv(nihdl, 'H'), nullptr);
  // Neither the partner nor the registration is left counted as a conversation.
  EXPECT_EQ(cpic_curr_conv, 0);
  gwpeer::Parse(gw);
}

}  // namespace
