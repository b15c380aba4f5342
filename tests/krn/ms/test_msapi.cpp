// The public calls on the default connection and on handles: the fixed
// header values each one sends (checked byte for byte by the test message
// server), the name, key and type checks, and the checks of a handle.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/thr/thrcsuxi.h"
#include "krn/kuv/err.h"
#include "krn/ms/msxx.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

using mspeer::Script;

// Each session here starts with this login step. The name "APITEST" and the message type 1 are the
// first and third arguments passed to MsAttach below, so changing either means changing this step
// too.
const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8,"fromname":"APITEST","msgtype":1})";
const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4,"fromname":"APITEST"})";
const char kClose[] = R"({"op":"expect_close"})";

// Builds an expect step that always carries fromname APITEST. The extra fields are pasted in raw,
// so they must be JSON members without braces. For example, Expect("type", "\"toname\":\"-\"")
// gives {"op":"expect","what":"type","fromname":"APITEST","toname":"-"}.
std::string Expect(const std::string &what, const std::string &fields) {
  return R"({"op":"expect","what":")" + what + R"(","fromname":"APITEST",)" + fields + "}";
}

// Each test starts from MsInit with an empty error record and a level-2 trace that assertions can
// print or search. TearDown frees the library's resources before it drops the trace capture.
class MsApi : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(MsInit(), 0);
    trace_ = std::make_unique<errtest::TraceCapture>(2);
    ErrClear();
  }
  void TearDown() override {
    MsFreeResource();
    trace_.reset();
  }
  std::string Trace() { return trace_->Text(); }
  std::unique_ptr<errtest::TraceCapture> trace_;
};

// Each send call's header values, in one session on the default connection.
TEST_F(MsApi, SendCallsHeaderValues) {
  // These eight bytes come back as mskey "0102030405060708" in the name, admin and broadcast
  // steps.
  const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The steps must follow the order of the calls below, one step per call. Any extra, missing or
  // reordered message is a deviation that peer.ExpectClean reports. The server sends the ack step
  // itself, addressed back to APITEST, after the acknowledged type send.
  mspeer::Peer peer(Script({{
      kLogin,
      kAccept,
      Expect("name", R"("toname":"PEER","mskey":"0102030405060708","msflag":2,"msiflag":1,"data":"6162")"),
      Expect("name2", R"("toname":"PEER","msflag":1,"msiflag":1,"data":"616263")"),
      Expect("type", R"("toname":"-","msgtype":4,"msflag":1,"msiflag":2,"data":"78")"),
      Expect("type2", R"("toname":"-","msgtype":2,"msflag":1,"msiflag":2,"data":"7879")"),
      Expect("admin", R"("toname":"-","mskey":"0102030405060708","msflag":4,"msiflag":5,"data":"ad")"),
      Expect("service", R"("toname":"-","msgtype":8,"msflag":1,"msiflag":16,"data":"5e")"),
      Expect("cluster id", R"("toname":"NODE7","msflag":1,"msiflag":12,"data":"01")"),
      Expect("broadcast", R"("toname":"-","mskey":"0102030405060708","msflag":2,"msiflag":13,"data":"02")"),
      Expect("shutdown soft by name", R"("toname":"PEER","msgtype":1,"msflag":1,"msiflag":1,"mserrno":-25)"),
      Expect("shutdown by type", R"("toname":"-","msgtype":1,"msflag":1,"msiflag":2,"mserrno":-14)"),
      Expect("suspend", R"("toname":"-","msgtype":1,"msflag":1,"msiflag":2,"mserrno":-39)"),
      Expect("resume", R"("toname":"-","msgtype":1,"msflag":1,"msiflag":2,"mserrno":-40)"),
      Expect("reconnect finished", R"("toname":"MSG_SERVER","msflag":2,"msiflag":18,"data":"ff")"),
      Expect("type with acknowledgement", R"("toname":"-","msgtype":1,"msflag":1,"msiflag":14,"data":"61")"),
      R"({"op":"send","what":"ack","toname":"APITEST","msflag":3,"msiflag":14,"mskey":"0a0b0c0d0e0f1011"})",
      kLogout,
      kClose,
  }}));
  // On failure, the captured trace is printed with the assertion.
  ASSERT_EQ(MsAttach("APITEST", "-", 1, "127.0.0.1", peer.Port().c_str()), 0) << Trace();
  EXPECT_EQ(MsIsAttached(), 1);
  unsigned char k[8];
  memcpy(k, key, 8);
  // MS_REQUEST with a key is sent as msflag 2 and carries the key. The MS_ONE_WAY call on the next
  // line passes a null key and is expected as msflag 1 with no mskey.
  EXPECT_EQ(MsSndName("ab", 2, "PEER", k, MS_REQUEST), 0);
  EXPECT_EQ(MsSnd2Name("a", 1, "bc", 2, "PEER", nullptr, MS_ONE_WAY), 0);
  EXPECT_EQ(MsSndType("x", 1, 4), 0);
  EXPECT_EQ(MsSnd2Type("x", 1, "y", 1, 2), 0);
  EXPECT_EQ(MsSndAdmin("\xad", 1, k), 0);
  EXPECT_EQ(MsSndService("^", 1, 8), 0);
  EXPECT_EQ(MsSndToClusterId("\x01", 1, "NODE7", nullptr, MS_ONE_WAY), 0);
  EXPECT_EQ(MsSndBroadcast("\x02", 1, k, MS_REQUEST), 0);
  // The third argument picks the variant the script expects: 1 with the name "PEER" gives mserrno
  // -25, and 0 with "-" gives the by-type step with mserrno -14.
  EXPECT_EQ(MsSndShutdown("PEER", 1, 1), 0);
  EXPECT_EQ(MsSndShutdown("-", 1, 0), 0);
  EXPECT_EQ(MsSndSuspend(), 0);
  EXPECT_EQ(MsSndResume(), 0);
  EXPECT_EQ(MsFinishRecoJ2EE("\xff", 1, nullptr), 0);
  EXPECT_EQ(MsSndTypeAck("a", 1, 1), 0);
  // Starting at -5 lets the check below prove that MsPrvGetHdl wrote a handle.
  int hdl = -5;
  EXPECT_EQ(MsPrvGetHdl(&hdl), 0);
  EXPECT_GE(hdl, 0);
  // Detaching produces the logout and close steps. After it, MsIsAttached reports 0.
  EXPECT_EQ(MsDetach(), 0);
  EXPECT_EQ(MsIsAttached(), 0);
  peer.ExpectClean();
}

// Checks that refuse before anything is written (a server that would see a
// message reports it as a deviation).
TEST_F(MsApi, RefusedBeforeSending) {
  // The script holds only login and logout, so a message written by any refused call below would
  // be a deviation.
  mspeer::Peer peer(Script({{kLogin, kAccept, kLogout, kClose}}));
  ASSERT_EQ(MsAttach("APITEST", "-", 1, "127.0.0.1", peer.Port().c_str()), 0) << Trace();
  // An all-zero key counts as no key for a request, so it is refused just like a null one.
  unsigned char zero[8] = {};
  // Every call in the initializer runs in order while the array is built, and the loop only
  // compares the saved codes. Two-part type 0 is expected to give MSEINVAL where the other type-0
  // calls give MSEWRONGTYPE.
  struct Case {
    const char *what;
    int rc, expected;
  } cases[] = {
      {"name null", MsSndName("a", 1, nullptr, nullptr, MS_ONE_WAY), MSEWRONGNAME},
      {"name -", MsSnd2Name("a", 1, nullptr, 0, "-x", nullptr, MS_ONE_WAY), MSEWRONGNAME},
      {"cluster id -", MsSndToClusterId("a", 1, "-", nullptr, MS_ONE_WAY), MSEWRONGNAME},
      {"request without key", MsSndName("a", 1, "PEER", zero, MS_REQUEST), MSEINVAL},
      {"reply without key", MsSndName("a", 1, "PEER", nullptr, MS_REPLY), MSEINVAL},
      {"broadcast request without key", MsSndBroadcast("a", 1, zero, MS_REQUEST), MSEINVAL},
      {"type 0", MsSndType("a", 1, 0), MSEWRONGTYPE},
      {"type 0, two parts", MsSnd2Type("a", 1, nullptr, 0, 0), MSEINVAL},
      {"type 0 with ack", MsSndTypeAck("a", 1, 0), MSEWRONGTYPE},
      {"type 0 with ack, two parts", MsSnd2TypeAck("a", 1, nullptr, 0, 0), MSEWRONGTYPE},
      {"type 0 once", MsSndTypeOnce("a", 1, 0, MS_ONE_WAY, nullptr), MSEWRONGTYPE},
      {"parameter output null", MsGetParam(MSP_TIMEOUT_SHORT, nullptr), MSEINVAL},
      {"handle output null", MsPrvGetHdl(nullptr), MSEINVAL},
      {"J2EE login type 4", MsAttachJ2EE2("J", 0, "127.0.0.1", "1", 4, nullptr, 0, nullptr, nullptr, 0), MSEINTERN},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.rc, c.expected) << c.what;
  // The refusals also leave these texts in the trace.
  EXPECT_NE(Trace().find("name invalid"), std::string::npos);
  EXPECT_NE(Trace().find("msflag=MS_REQUEST, but mskey = -"), std::string::npos);
  EXPECT_NE(Trace().find("type 0 invalid"), std::string::npos);
  EXPECT_NE(Trace().find("type [4] is not allowed"), std::string::npos);
  // A request to the server needs no key.
  EXPECT_EQ(MsSetParam(MSP_TIMEOUT_SHORT, 1234), 0);
  // Starting at 0 lets the next check show that the value set just above is read back.
  int v = 0;
  EXPECT_EQ(MsGetParam(MSP_TIMEOUT_SHORT, &v), 0);
  EXPECT_EQ(v, 1234);
  EXPECT_EQ(MsDetach(), 0);
  peer.ExpectClean();
}

// Adds a handle table of four slots on top of the default connection. MsRFree(1) in TearDown frees
// the table even while handles are taken, which a 0 argument refuses with MSEINUSE.
class MsHandleApi : public MsApi {
protected:
  void SetUp() override {
    MsApi::SetUp();
    // The thread library locks only in a process that called this.
    ThrProcInit();
    ASSERT_EQ(MsRInit(4), 0);
  }
  void TearDown() override {
    MsRFree(1);
    MsApi::TearDown();
  }
};

// The common checks in front of every call on a handle.
TEST_F(MsHandleApi, HandleChecks) {
  // In a fresh table the first handle is slot 0. That makes h + 1 a free slot and 4 the first slot
  // past the end.
  int h = -1;
  ASSERT_EQ(MsRCreateHdl(&h), 0);
  // Starting at 7 lets the check after the loop show that the "in use" case wrote 0.
  int attached = 7;
  struct Case {
    const char *what;
    int rc, expected;
  } cases[] = {
      {"negative", MsRIsAttached(-1, &attached), MSEINVHDL},
      {"beyond", MsRSetParam(4, MSP_TIMEOUT_SHORT, 1), MSEINVHDL},
      {"free slot", MsRDetach(h + 1), MSEINVHDL},
      {"in use", MsRIsAttached(h, &attached), 0},
      {"in use, output null", MsRIsAttached(h, nullptr), MSEINVAL},
      {"type 0 on a handle, two parts", MsRSnd2Type(h, "a", 1, nullptr, 0, 0), MSEWRONGTYPE},
      {"not attached", MsRSndType(h, "a", 1, 1), MSEINVAL},
      {"broadcast without key", MsRSndBroadcast(h, "a", 1, nullptr, MS_REPLY), MSEINVAL},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.rc, c.expected) << c.what;
  EXPECT_EQ(attached, 0);
  // A failed check records nothing.
  ErrClear();
  // Slot h + 1 is free, so the call records nothing. On the taken slot, the record's rc field
  // reads -35.
  MsRErrSet(h + 1, MSECONNECTFAILED);
  EXPECT_FALSE(ErrIsAInfo());
  MsRErrSet(h, MSECONNECTFAILED);
  EXPECT_TRUE(ErrIsAInfo());
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-35");
  ASSERT_EQ(MsRDeleteHdl(&h), 0);
  // After the table is freed, handle calls report MSENOTINIT instead of checking the handle.
  MsRFree(1);
  EXPECT_EQ(MsRModState(0, 1), MSENOTINIT);
  EXPECT_EQ(MsRLastNiRc(0), MSENOTINIT);
}

// The list on a handle keeps only active servers; on the default
// connection it keeps them all.
TEST_F(MsHandleApi, ClientListOnlyActiveOnHandles) {
  // Both sessions must send the long-list step before the list request.
  const std::string longList =
      R"({"op":"expect","what":"long list","msflag":1,"msiflag":1,"toname":"MSG_SERVER","fromname":"APITEST","data":"40000100"})";
  const std::string request =
      R"({"op":"expect","what":"list","msflag":2,"msiflag":1,"toname":"MSG_SERVER","fromname":"APITEST","data":"05006801"})";
  const std::string reply =
      R"({"op":"listreply","toname":"APITEST","version":4,"entries":[{"name":"a","state":0},{"name":"b","state":1},{"name":"c","state":2},{"name":"d","state":7}]})";
  // Two identical sessions: the first serves the default connection and the second serves the
  // handle. Of the four states in the reply, only a (0) and b (1) survive on the handle, even
  // though the last argument is 0 in both calls.
  mspeer::Peer peer(Script({{kLogin, kAccept, longList, request, reply, kLogout, kClose},
                            {kLogin, kAccept, longList, request, reply, kLogout, kClose}}));
  MSXXLIST *list = nullptr;
  int count = 0;
  ASSERT_EQ(MsAttach("APITEST", "-", 1, "127.0.0.1", peer.Port().c_str()), 0) << Trace();
  ASSERT_EQ(MsClientList(&list, &count, 5000, 0), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(MsDetach(), 0);
  int h = -1;
  ASSERT_EQ(MsRCreateHdl(&h), 0);
  ASSERT_EQ(MsRAttach(h, "APITEST", "-", 1, "127.0.0.1", peer.Port().c_str()), 0) << Trace();
  ASSERT_EQ(MsRClientList(h, &list, &count, 5000, 0), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].name[0], 'a');
  EXPECT_EQ(list[1].name[0], 'b');
  EXPECT_EQ(MsRDetach(h), 0);
  EXPECT_EQ(MsRDeleteHdl(&h), 0);
  peer.ExpectClean();
}

} // namespace
