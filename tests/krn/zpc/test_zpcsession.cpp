// Zpc sessions: making and ending them, own and peer names, levels, the
// start as initiator or acceptor, data passing while unprotected, and the
// common rules (availability, handles, null outputs) of every call.

#include <stdlib.h>

#include <functional>

#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxpar.h"
#include "krn/zpc/zpcxxu.h"
#include "tests/krn/zpc/zpctest.h"
#include "tests/support/exports.h"

using namespace zpctest;

namespace {

// There is no SetUp here: each test brings the adapter up itself through Up. TearDown therefore
// calls ZpcDone only when zpc_initialised shows that this happened.
class ZpcSessionTest : public ZpcTest {
 protected:
  void TearDown() override {
    if (zpc_initialised) ZpcDone();
    unsetenv("ZPC_LIB");
    unsetenv("zpc_enable");
    ZpcPForgetLibnames();
    ZpcTest::TearDown();
  }
  // Brings the adapter up on a test mechanism library.
  void Up(const char *path, int program_type = 0) {
    setenv("ZPC_LIB", path, 1);
    ZpcPForgetLibnames();
    int avail = 0;
    // Requiring avail to be 1 makes every test run against a working adapter rather than the
    // dummy.
    ASSERT_EQ(ZpcInit(program_type, nullptr, &avail, nullptr), 0);
    ASSERT_EQ(avail, 1);
  }
  // NewSession uses EXPECT rather than ASSERT, because gtest's ASSERT only works in functions
  // returning void. If ZpcSessionInit fails, the caller gets a null handle and the test goes on.
  ZPC_HDL NewSession() {
    ZPC_HDL h = nullptr;
    EXPECT_EQ(ZpcSessionInit(&h), 0);
    return h;
  }
  void Levels(ZPC_HDL h, unsigned min, unsigned max, unsigned use) {
    // last starts at 9, so the check that it comes back as 0 proves that ZpcGetQOP actually wrote
    // it.
    unsigned m = 0, x = 0, u = 0, last = 9;
    ASSERT_EQ(ZpcGetQOP(h, &m, &x, &u, &last), 0);
    EXPECT_EQ(m, min);
    EXPECT_EQ(x, max);
    EXPECT_EQ(u, use);
    EXPECT_EQ(last, 0u);
  }
};

// With no_conf set, the mechanism offers no privacy level, so a new session starts with min, max
// and use all at 2.
TEST_F(ZpcSessionTest, LevelsOnAnIntegrityOnlyAdapter) {
  TestMech ext(ZPCTM_LIB_EXT);
  ext.Reset();
  ext.Set("no_conf", 1);
  Up(ext.path());
  ZPC_HDL h = NewSession();
  Levels(h, 2, 2, 2);
  // Asking for 3 as the minimum is refused, and the previous levels are kept unchanged.
  EXPECT_EQ(ZpcSetQOP(h, 3, 9, 3), ZPCERR_QOP_UNAVAIL);
  Levels(h, 2, 2, 2);
  ASSERT_EQ(ZpcSetQOP(h, 1, 2, 1), 0);
  Levels(h, 1, 2, 1);
  ASSERT_EQ(ZpcSetQOP(h, 8, 9, 9), 0); // use follows the new max
  Levels(h, 1, 2, 2);
  // Unlike the earlier (3,9,3) request, this one returns 0 and leaves all three levels at 2.
  ASSERT_EQ(ZpcSetQOP(h, 3, 1, 7), 0); // min above what the adapter offers
  Levels(h, 2, 2, 2);
  // With a null handle, ZpcQueryProtection answers for the adapter: level 2 is offered and level 3
  // is not, which matches no_conf.
  EXPECT_FALSE(ZpcQueryProtection(h, 1)); // not established
  EXPECT_TRUE(ZpcQueryProtection(nullptr, 2));
  EXPECT_FALSE(ZpcQueryProtection(nullptr, 3));
  ZpcSessionDone(&h);
}

TEST_F(ZpcSessionTest, LevelsWithPrivacy) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Up(tm.path());
  ZPC_HDL h = NewSession();
  // Each row gives the request, the expected return code and the levels read back afterwards. The
  // rows run in order on one session, so each row's expectation starts from the previous row's
  // result. For example, (9,8,7) turns (1,3,2) into (3,3,3). Refused rows leave the levels as they
  // were.
  struct Case {
    unsigned min, max, use;
    int rc;
    unsigned want_min, want_max, want_use;
  } cases[] = {
      {3, 1, 3, 0, 3, 3, 3}, {1, 1, 1, 0, 1, 1, 1}, {8, 9, 9, 0, 1, 1, 1}, {1, 3, 2, 0, 1, 3, 2},
      {7, 8, 8, 0, 1, 3, 2}, {9, 8, 7, 0, 3, 3, 3}, {0, 3, 3, ZPCERR_BAD_QOP_VALUE, 3, 3, 3},
      {1, 4, 1, ZPCERR_BAD_QOP_VALUE, 3, 3, 3},     {1, 3, 6, ZPCERR_BAD_QOP_VALUE, 3, 3, 3},
      {2, 1, 1, 0, 2, 2, 2},
  };
  for (const Case &c : cases) {
    // SCOPED_TRACE labels any failure with the request that caused it.
    SCOPED_TRACE(testing::Message() << c.min << "," << c.max << "," << c.use);
    EXPECT_EQ(ZpcSetQOP(h, c.min, c.max, c.use), c.rc);
    Levels(h, c.want_min, c.want_max, c.want_use);
  }
  // A null handle sets the defaults of new sessions.
  ASSERT_EQ(ZpcSetQOP(nullptr, 1, 2, 1), 0);
  // The new defaults apply only to sessions made after the change. h2 gets (1,2,1), while h keeps
  // the (2,2,2) set by the last row.
  ZPC_HDL h2 = NewSession();
  Levels(h2, 1, 2, 1);
  Levels(h, 2, 2, 2);
  ZpcSessionDone(&h);
  ZpcSessionDone(&h2);
}

TEST_F(ZpcSessionTest, StartAsInitiatorOrAcceptor) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Up(tm.path());
  ZPC_HDL h = NewSession();
  // An auth type of 2 is refused, and so are an empty peer name and a null peer name.
  EXPECT_EQ(ZpcSessionInitiator(h, 2, 0, "p:CN=peer"), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcSessionInitiator(h, 1, 0, ""), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcSessionInitiator(h, 1, 0, nullptr), ZPCERR_FUNC_ARGS);
  // The credentials are missing: the session stays in NONE and can start again.
  tm.Set("fail_acquire_cred", 0x70000);
  // When acquiring credentials fails, the call returns the GSS-API error. The checks below show
  // that no credential and no imported name are left behind.
  EXPECT_EQ(ZpcSessionInitiator(h, 1, 0, "p:CN=peer"), ZPCERR_GSSAPI);
  EXPECT_EQ(h->state, static_cast<uint32_t>(ZPC_ST_NONE));
  EXPECT_EQ(h->cred, nullptr);
  EXPECT_EQ(h->gss_name, nullptr);
  tm.Reset();
  // After tm.Reset clears the injected failure, the same start succeeds.
  ASSERT_EQ(ZpcSessionInitiator(h, 1, 0, "p:CN=peer"), 0);
  EXPECT_EQ(h->state, static_cast<uint32_t>(ZPC_ST_DO_INITIATE));
  EXPECT_EQ(h->role, static_cast<uint32_t>(ZPC_ROLE_INITIATE));
  EXPECT_EQ(h->auth_type, 1u);
  EXPECT_GE(h->frame.capacity, 3500u);
  const char *peer = nullptr;
  ASSERT_EQ(ZpcGetPeerName(h, &peer), 0);
  EXPECT_STREQ(peer, "p:CN=peer");
  const unsigned char *key = nullptr;
  size_t len = 0;
  ASSERT_EQ(ZpcGetPeerAclKey(h, &key, &len), 0);
  // Only the first two bytes of the peer's ACL key are compared.
  EXPECT_EQ(Bytes(key, 2), Bytes("\x00\x02", 2));
  // The own name came from the adapter's default record (default credentials).
  EXPECT_EQ(h->adapter_settled, 1);
  // A second start on an active session is refused with ZPCERR_SESSION_ACTIVE.
  EXPECT_EQ(ZpcSessionInitiator(h, 1, 0, "p:CN=other"), ZPCERR_SESSION_ACTIVE);
  ASSERT_EQ(ZpcGetPeerName(h, &peer), 0);
  EXPECT_STREQ(peer, "p:CN=peer"); // untouched by the refused start
  EXPECT_EQ(ZpcSessionAcceptor(h, 0), ZPCERR_SESSION_ACTIVE);
  // After the start, the own name can no longer be changed. A refresh is answered with "try
  // later", because the session is not yet established.
  EXPECT_EQ(ZpcSetMyName(h, "p:CN=me"), ZPCERR_NOT_AVAIL);
  EXPECT_EQ(ZpcRefreshContext(h), ZPCERR_TRY_LATER);
  int fixed = 0;
  ASSERT_EQ(ZpcQueryFixProcess(h, &fixed), 0);
  EXPECT_EQ(fixed, 1); // holds credentials of this process
  // A null output pointer is refused with ZPCERR_FUNC_ARGS rather than being ignored.
  EXPECT_EQ(ZpcQueryFixProcess(h, nullptr), ZPCERR_FUNC_ARGS);
  ZpcSessionDone(&h);
  EXPECT_EQ(h, nullptr);
  // Ending the session must release every credential acquired since tm.Reset, so the two counts
  // are equal.
  EXPECT_EQ(tm.Count("release_cred"), tm.Count("acquire_cred"));

  // Acceptors: the peer is unknown until the handshake.
  ZPC_HDL a = NewSession();
  // An acceptor's peer name gives ZPCERR_TRY_LATER both in state NONE and in DO_ACCEPT, and
  // ZPCERR_NOT_AVAIL once the state is ERROR.
  EXPECT_EQ(ZpcGetPeerName(a, &peer), ZPCERR_TRY_LATER); // NONE
  ASSERT_EQ(ZpcSessionAcceptor(a, 100), 0);
  EXPECT_EQ(a->state, static_cast<uint32_t>(ZPC_ST_DO_ACCEPT));
  EXPECT_EQ(ZpcGetPeerName(a, &peer), ZPCERR_TRY_LATER);
  EXPECT_EQ(ZpcGetPeerAclKey(a, &key, &len), ZPCERR_TRY_LATER);
  a->state = ZPC_ST_ERROR; // as a failed handshake leaves it
  EXPECT_EQ(ZpcGetPeerName(a, &peer), ZPCERR_NOT_AVAIL);
  char text[64];
  EXPECT_EQ(ZpcGetPeerAdapterName(a, text, sizeof text), ZPCERR_NOT_AVAIL);
  ZpcSessionDone(&a);
  ZPC_HDL f = NewSession();
  EXPECT_EQ(ZpcSessionAcceptFrom(f, 0, ""), ZPCERR_FUNC_ARGS);
  // AcceptFrom records the expected peer in peer.print before any handshake takes place.
  ASSERT_EQ(ZpcSessionAcceptFrom(f, 0, "p:CN=expected"), 0);
  EXPECT_STREQ(f->peer.print, "p:CN=expected");
  ZpcSessionDone(&f);
}

TEST_F(ZpcSessionTest, OwnNames) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Up(tm.path());
  // Derived from the default credentials when none is set.
  const char *name = nullptr;
  // A null handle reads the name derived from the default credentials, which begins with 'p'.
  ASSERT_EQ(ZpcGetMyName(nullptr, &name), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name[0], 'p');
  std::string from_cred = name;
  ZPC_HDL h = NewSession();
  // Blanks around the given name are trimmed before it is stored.
  ASSERT_EQ(ZpcSetMyName(h, " p:CN=me "), 0);
  EXPECT_EQ(h->own_name_given, 1);
  ASSERT_EQ(ZpcGetMyName(h, &name), 0);
  EXPECT_STREQ(name, "p:CN=me");
  char buf[8];
  // "p:CN=me" has 7 characters and needs 8 bytes with its terminator, so a buffer of 7 is one byte
  // short.
  EXPECT_EQ(ZpcGetMyName_r(h, buf, 7), ZPCERR_BUFFER_TOO_SMALL);
  ASSERT_EQ(ZpcGetMyName_r(h, buf, 8), 0);
  EXPECT_STREQ(buf, "p:CN=me");
  const unsigned char *key = nullptr;
  size_t len = 0;
  ASSERT_EQ(ZpcGetMyAclKey(h, &key, &len), 0);
  std::string k = Bytes(key, len);
  unsigned char kb[128];
  size_t kl = 0;
  // kb is not initialised beforehand, so the kb[0] check shows that a refused call still writes a
  // zero byte at the start of the buffer.
  EXPECT_EQ(ZpcGetMyAclKey_r(h, kb, len - 1, &kl), ZPCERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(kb[0], 0);
  ASSERT_EQ(ZpcGetMyAclKey_r(h, kb, sizeof kb, &kl), 0);
  EXPECT_EQ(Bytes(kb, kl), k);
  // A bad name leaves the old one.
  EXPECT_EQ(ZpcSetMyName(h, "q:x"), ZPCERR_INVALID_NAMETYPE);
  ASSERT_EQ(ZpcGetMyName(h, &name), 0);
  EXPECT_STREQ(name, "p:CN=me");
  // The name survives the start and asks for its own credentials.
  ASSERT_EQ(ZpcSessionInitiator(h, 0, 0, "p:CN=peer"), 0);
  EXPECT_STREQ(h->me.print, "p:CN=me");
  ZpcSessionDone(&h);
  // As ACL key, on a new session.
  h = NewSession();
  // Giving the key obtained from ZpcGetMyAclKey to a fresh session brings back the same printed
  // name.
  ASSERT_EQ(ZpcSetMyAclKey(h, reinterpret_cast<const unsigned char *>(k.data()), k.size()), 0);
  ASSERT_EQ(ZpcGetMyName(h, &name), 0);
  EXPECT_STREQ(name, "p:CN=me");
  ZpcSessionDone(&h);
  // With a null handle the default record's name changes.
  ASSERT_EQ(ZpcSetMyName(nullptr, "p:CN=default"), 0);
  char identity[64];
  unsigned long life = 1;
  // The default record's new name is seen through ZpcGetIdentity with a null handle.
  ASSERT_EQ(ZpcGetIdentity(nullptr, identity, sizeof identity, 1, 0, &life), 0);
  EXPECT_STREQ(identity, "p:CN=default");
  // The mechanism's credential time of 3600 comes back as the lifetime.
  tm.Set("cred_time", 3600);
  ASSERT_EQ(ZpcGetIdentity(nullptr, identity, sizeof identity, 2, 1, &life), 0);
  EXPECT_EQ(life, 3600u);
  // An identity kind of 3 and a zero buffer size are both refused as bad arguments.
  EXPECT_EQ(ZpcGetIdentity(nullptr, identity, sizeof identity, 3, 0, &life), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcGetIdentity(nullptr, identity, 0, 1, 0, &life), ZPCERR_FUNC_ARGS);
}

TEST_F(ZpcSessionTest, DataPassesWhileUnprotected) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Up(tm.path());
  Level(4);
  // The trace is cleared so that the later search only sees text written by this test's calls.
  ClearTrace();
  static const char kMarker[] = "SECRET-MARKER-7c1f";
  ZPC_HDL h = NewSession();
  int done = 0;
  const void *frame = nullptr;
  size_t flen = 0;
  // A session that has not started passes data straight through. The frame pointer is the caller's
  // own buffer, its length is unchanged, and no frame is made.
  ASSERT_EQ(ZpcProcessOutput(h, kMarker, sizeof kMarker - 1, &done, &frame, &flen), 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(frame, static_cast<const void *>(kMarker));
  EXPECT_EQ(flen, sizeof kMarker - 1);
  EXPECT_EQ(h->frames_made, 0u);
  const void *data = nullptr, *back = nullptr;
  // blen starts at 5, so the check that it ends at 0 proves that ZpcProcessInput wrote it.
  size_t dlen = 0, blen = 5;
  ASSERT_EQ(ZpcProcessInput(h, kMarker, sizeof kMarker - 1, &data, &dlen, &back, &blen), 0);
  EXPECT_EQ(data, static_cast<const void *>(kMarker));
  EXPECT_EQ(dlen, sizeof kMarker - 1);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(blen, 0u);
  EXPECT_EQ(ZpcProcessOutput(h, kMarker, 3, &done, nullptr, &flen), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcProcessOutput(h, nullptr, 3, &done, &frame, &flen), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcProcessInput(h, kMarker, 3, nullptr, &dlen, &back, &blen), ZPCERR_FUNC_ARGS);
  // The transport is forced to 2, and both directions refuse with ZPCERR_WRONG_TRANSPORT. It is
  // set back to 1 before the start.
  h->transport = 2;
  EXPECT_EQ(ZpcProcessInput(h, kMarker, 3, &data, &dlen, &back, &blen), ZPCERR_WRONG_TRANSPORT);
  EXPECT_EQ(ZpcProcessOutput(h, kMarker, 3, &done, &frame, &flen), ZPCERR_WRONG_TRANSPORT);
  h->transport = 1;
  // A started session hands the data to the handshake, never to the trace.
  ASSERT_EQ(ZpcSessionInitiator(h, 0, 0, "p:CN=peer"), 0);
  // The return codes are ignored here: only the trace text matters, and neither the whole marker
  // nor its tail may appear in it.
  ZpcProcessOutput(h, kMarker, sizeof kMarker - 1, &done, &frame, &flen);
  ZpcProcessInput(h, kMarker, sizeof kMarker - 1, &data, &dlen, &back, &blen);
  std::string t = Trace();
  EXPECT_NE(t.find("ZpcProcessOutput"), std::string::npos);
  EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
  EXPECT_EQ(t.find("7c1f"), std::string::npos) << t;
  ZpcSessionDone(&h);

  // The eight-byte header alone is not detected as a frame, while nine bytes with one more byte
  // are.
  EXPECT_FALSE(ZpcDetectFrame("ZPCFRAME", 8));
  EXPECT_TRUE(ZpcDetectFrame("ZPCFRAME\x06", 9));
}

TEST_F(ZpcSessionTest, CommonRulesOfTheCalls) {
  // Before ZpcInit.
  ZPC_HDL h = nullptr;
  const char *name = nullptr;
  // Before ZpcInit, every one of these calls returns ZPCERR_INIT_FIRST.
  EXPECT_EQ(ZpcSessionInit(&h), ZPCERR_INIT_FIRST);
  EXPECT_EQ(ZpcGetMyName(nullptr, &name), ZPCERR_INIT_FIRST);
  EXPECT_EQ(ZpcQueryMutex(nullptr), ZPCERR_INIT_FIRST);
  char text[128];
  EXPECT_EQ(ZpcGetAdapterName(nullptr, 0, text, sizeof text), ZPCERR_INIT_FIRST);

  // After a ZpcInit that left Zpc unavailable.
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  setenv("ZPC_LIB", tm.path(), 1);
  int avail = 1;
  // With program type 3, ZpcInit succeeds but reports avail 0 on this library.
  ASSERT_EQ(ZpcInit(3, nullptr, &avail, nullptr), 0);
  ASSERT_EQ(avail, 0);
  // Calls that need security now return ZPCERR_NO_SEC, while the adapter name reports the internal
  // dummy.
  EXPECT_EQ(ZpcGetMyName(nullptr, &name), ZPCERR_NO_SEC);
  EXPECT_EQ(ZpcSetQOP(nullptr, 1, 1, 1), ZPCERR_NO_SEC);
  EXPECT_EQ(ZpcQueryMutex(nullptr), ZPCERR_NO_SEC);
  ASSERT_EQ(ZpcGetAdapterName(nullptr, 0, text, sizeof text), 0);
  EXPECT_STREQ(text, "Internal Dummy ZPC-Adapter -- no GSS-API library installed.\n");
  // Output on such a session passes the data through unchanged (done 1, length 3), and any start
  // is refused.
  ASSERT_EQ(ZpcSessionInit(&h), 0); // needs only ZpcInit
  EXPECT_EQ(h->transferable, 1);
  int done = 0;
  const void *frame = nullptr;
  size_t flen = 0;
  ASSERT_EQ(ZpcProcessOutput(h, "abc", 3, &done, &frame, &flen), 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(flen, 3u);
  EXPECT_EQ(ZpcSessionInitiator(h, 1, 0, "p:x"), ZPCERR_NO_SEC);
  ASSERT_EQ(ZpcSessionDone(&h), 0);
  EXPECT_EQ(h, nullptr);
  ZpcDone();

  // Bad handles.
  Up(tm.path());
  // The handle is a zero-filled descriptor that ZpcSessionInit never made.
  ZPC_HDL_DESC fake = {};
  ZPC_HDL bad = &fake;
  unsigned u = 0;
  int flag = 0;
  const unsigned char *key = nullptr;
  size_t len = 0;
  const void *data = nullptr, *back = nullptr;
  size_t dlen = 0, blen = 0;
  // Each entry calls one session function with the bad handle. On a mismatch, the index i
  // identifies which one failed.
  const std::function<int()> calls[] = {
      [&] { return ZpcSessionDone(&bad); },
      [&] { return ZpcSetMyName(bad, "p:x"); },
      [&] { return ZpcSetMyAclKey(bad, reinterpret_cast<const unsigned char *>("\0\2x"), 3); },
      [&] { return ZpcSetQOP(bad, 1, 1, 1); },
      [&] { return ZpcGetQOP(bad, &u, &u, &u, &u); },
      [&] { return ZpcSessionInitiator(bad, 1, 0, "p:x"); },
      [&] { return ZpcSessionInitiatorAK(bad, 1, 0, reinterpret_cast<const unsigned char *>("\0\2x"), 3); },
      [&] { return ZpcSessionAcceptor(bad, 0); },
      [&] { return ZpcSessionAcceptFrom(bad, 0, "p:x"); },
      [&] { return ZpcSessionAcceptFromAK(bad, 0, reinterpret_cast<const unsigned char *>("\0\2x"), 3); },
      [&] { return ZpcProcessOutput(bad, "a", 1, &done, &frame, &flen); },
      [&] { return ZpcProcessInput(bad, "a", 1, &data, &dlen, &back, &blen); },
      [&] { return ZpcRefreshContext(bad); },
      [&] { return ZpcQueryFixProcess(bad, &flag); },
      [&] { return ZpcGetPeerName(bad, &name); },
      [&] { return ZpcGetPeerAclKey(bad, &key, &len); },
      [&] { return ZpcGetMyName(bad, &name); },
      [&] { return ZpcGetMyName_r(bad, text, sizeof text); },
      [&] { return ZpcGetMyAclKey(bad, &key, &len); },
      [&] { return ZpcGetIdentity(bad, text, sizeof text, 1, 0, nullptr); },
      [&] { return ZpcGetAdapterName(bad, 0, text, sizeof text); },
      [&] { return ZpcGetPeerAdapterName(bad, text, sizeof text); },
      [&] { return ZpcGetSessionParam(bad, 1, &name, nullptr); },
      [&] { return ZpcQueryMutex(bad); },
      [&] { return ZpcGetPeerNameU(bad, &name); },
  };
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) EXPECT_EQ(calls[i](), ZPCERR_BAD_ZPC_HDL) << i;
  // ZpcQueryProtection returns a truth value, so it answers false here instead of an error code.
  EXPECT_FALSE(ZpcQueryProtection(bad, 1));
  EXPECT_EQ(ZpcSessionInitiator(nullptr, 1, 0, "p:x"), ZPCERR_BAD_ZPC_HDL);
  EXPECT_EQ(ZpcSessionInit(nullptr), ZPCERR_FUNC_ARGS);
  // A null handle means the global mutex, which is free at this point.
  EXPECT_EQ(ZpcQueryMutex(nullptr), 0);

  // Adapter names.
  ASSERT_EQ(ZpcGetAdapterName(nullptr, 0, text, sizeof text), 0);
  // Index 0 names the loaded adapter, while indexes 1 and 4 are not available.
  EXPECT_STREQ(text, ZpcPAdapter(0)->ident);
  EXPECT_EQ(ZpcGetAdapterName(nullptr, 1, text, sizeof text), ZPCERR_NOT_AVAIL);
  EXPECT_EQ(ZpcGetAdapterName(nullptr, 4, text, sizeof text), ZPCERR_NOT_AVAIL);
  // Even when the call reports ZPCERR_BUFFER_TOO_SMALL, it fills the 5-byte buffer with 4
  // characters and a terminator.
  EXPECT_EQ(ZpcGetAdapterName(nullptr, 0, text, 5), ZPCERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(strlen(text), 4u);
  // Session parameters need a session past the handshake's start.
  long number = 0;
  // With a null handle, parameter 3 gives "krb5". Parameters 2 and 11 are unknown, and null for
  // both outputs is refused.
  ASSERT_EQ(ZpcGetSessionParam(nullptr, 3, &name, &number), 0);
  EXPECT_STREQ(name, "krb5");
  EXPECT_EQ(ZpcGetSessionParam(nullptr, 3, nullptr, nullptr), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcGetSessionParam(nullptr, 2, &name, &number), ZPCERR_UNKNOWN_PARAM);
  EXPECT_EQ(ZpcGetSessionParam(nullptr, 11, &name, &number), ZPCERR_UNKNOWN_PARAM);
  h = NewSession();
  // A fresh session answers parameter 1 with "try later". Once the state is forced to ESTABLISHED,
  // it returns the library path.
  EXPECT_EQ(ZpcGetSessionParam(h, 1, &name, nullptr), ZPCERR_TRY_LATER);
  h->state = ZPC_ST_ESTABLISHED;
  ASSERT_EQ(ZpcGetSessionParam(h, 1, &name, nullptr), 0);
  EXPECT_STREQ(name, tm.path());
  // On an established session, ZpcRefreshContext only sets refresh_requested and returns 0.
  EXPECT_EQ(ZpcRefreshContext(h), 0);
  EXPECT_EQ(h->refresh_requested, 1);
  const char *peer = nullptr;
  // The session was forced to ESTABLISHED without ever getting a peer, so asking for the peer name
  // is reported as an internal error.
  EXPECT_EQ(ZpcGetPeerName(h, &peer), ZPCERR_INTERNAL); // established without a peer
  // The state goes back to NONE before ZpcSessionDone, undoing the forced state.
  h->state = ZPC_ST_NONE;
  ZpcSessionDone(&h);
}

// Zpc is internal to the Linux library.
TEST(ZpcSessionExports, NoCallLeavesTheLibrary) {
  // The list covers the public calls and also internal helpers, such as ZpcPFrameOut and the
  // variable zpc_qop_max.
  kuvtest::ExpectExports(
      {}, {"ZpcInit", "ZpcDone", "ZpcSetParam", "ZpcGetParam", "ZpcGetSessionParam", "ZpcCheck", "ZpcSessionInit",
           "ZpcSessionDone", "ZpcSetMyName", "ZpcSetMyAclKey", "ZpcSetQOP", "ZpcGetQOP", "ZpcSessionInitiator",
           "ZpcSessionInitiatorAK", "ZpcSessionAcceptor", "ZpcSessionAcceptFrom", "ZpcSessionAcceptFromAK",
           "ZpcProcessOutput", "ZpcProcessInput", "ZpcQueryProtection", "ZpcRefreshContext", "ZpcQueryFixProcess",
           "ZpcGetPeerName", "ZpcGetPeerAclKey", "ZpcGetMyName", "ZpcGetMyName_r", "ZpcGetMyAclKey",
           "ZpcGetMyAclKey_r", "ZpcGetIdentity", "ZpcGetAdapterName", "ZpcGetPeerAdapterName", "ZpcQueryMutex",
           "ZpcNameToAclKey", "ZpcNameToAclKey_r", "ZpcAclKeyToName", "ZpcAclKeyToName_r", "ZpcInitU",
           "ZpcNameToAclKeyU_r", "ZpcAclKeyToNameU_r", "ZpcGetPeerNameU", "ZpcGetErrorTextU", "ZpcErrorInformationU",
           "ZpcExportContext", "ZpcExportContext_r", "ZpcImportContext", "ZpcPSetNewName", "ZpcPImportPrName",
           "ZpcIInit", "ZpcPGetLibname", "ZpcPFrameOut", "zpc_qop_max", "ZpcPTryMutex"});
}

} // namespace
