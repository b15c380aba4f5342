// Start-up and shutdown, the dispatch to the operation table, session
// creation and release, handle checks, the session parameters and the
// default credential names, over the scripted operation table.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sec/kssl/ksslvelm.h"
#include "tests/sec/kssl/kssltest.h"
#include "tests/support/exports.h"

namespace {

using kssltest::KsslTest;

// At level 1 the first start prints the banner; a second KuvSSLInit returns 0 without calling Init
// again or printing. KuvSSLDone passes on the implementation's answer and clears the state; a
// second KuvSSLDone has nothing to call. A later start calls Init again.
TEST_F(KsslTest, StartsOnceWithItsBannerAndAgainAfterDone) {
  ct_level = 1;
  Start();
  EXPECT_EQ(scripted::calls().initReadProfile, 1);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "=================================================\n"
                     "= SSL Initialization    platform tag=(linuxx86_64_gcc43)\n"))
      << t;
  EXPECT_TRUE(Has(t, "patchno 510,May  1 2018,mt,ascii, 8/64/64)\n")) << t;
  EXPECT_TRUE(Has(t, "= Success -- KuvCryptoLib SSL ready!\n=================================================\n\n")) << t;
  ClearTrace();
  EXPECT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  EXPECT_EQ(Trace(), "") << "no second banner";
  EXPECT_EQ(scripted::Count("Init"), 1);

  scripted::script().doneRc = -9;
  // -9 shows that the shutdown's answer comes back even though the adapter still resets its state.
  EXPECT_EQ(KuvSSLDone(), -9) << "the implementation's answer";
  EXPECT_EQ(kssl_is_initialized, 0);
  EXPECT_EQ(fp_SSLwrap, nullptr);
  EXPECT_EQ(KuvSSLDone(), 0) << "nothing to undo";
  EXPECT_EQ(scripted::Count("Done"), 1);
  // Reset so the restart below, and the shutdowns after it, answer 0.
  scripted::script().doneRc = 0;
  Start();
  EXPECT_EQ(scripted::Count("Init"), 2);
  EXPECT_TRUE(Has(Trace(), "= SSL Initialization")) << Trace();
}

// Without a flag, the client cache keeps 500 entries for 3600 and the server cache 8000 for 1440.
// The cases expect: client lifetime 5 raised to 10 and 20000 cut to 14400; client size 9000 cut to
// 5000; a size or lifetime of 0 setting both to 0; negative values keeping the defaults; server
// size 200000 cut to 100000 and server lifetime 3 raised to 10.
TEST_F(KsslTest, CacheSettingsFromTheStartUpRecord) {
  struct Case {
    int opt;
    int cliSize, cliLife, srvSize, srvLife;
    int32_t wantCliSize, wantCliLife, wantSrvSize, wantSrvLife;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 500, 3600, 8000, 1440},
      {KSSL_OPT_CLI_CACHE_SIZE, 0, 0, 0, 0, 0, 0, 8000, 1440},
      {KSSL_OPT_CLI_CACHE_LIFETIME, 0, 5, 0, 0, 500, 10, 8000, 1440},
      {KSSL_OPT_CLI_CACHE_LIFETIME, 0, 20000, 0, 0, 500, 14400, 8000, 1440},
      {KSSL_OPT_CLI_CACHE_SIZE, 9000, 0, 0, 0, 5000, 3600, 8000, 1440},
      {KSSL_OPT_CLI_CACHE_SIZE | KSSL_OPT_CLI_CACHE_LIFETIME, -1, -1, 0, 0, 500, 3600, 8000, 1440},
      {KSSL_OPT_CLI_CACHE_LIFETIME, 0, 0, 0, 0, 0, 0, 8000, 1440},
      {KSSL_OPT_SRV_CACHE_SIZE, 0, 0, 200000, 0, 500, 3600, 100000, 1440},
      {KSSL_OPT_SRV_CACHE_LIFETIME, 0, 0, 0, 3, 500, 3600, 8000, 10},
      {KSSL_OPT_SRV_CACHE_SIZE | KSSL_OPT_SRV_CACHE_LIFETIME, 0, 0, -5, -5, 500, 3600, 8000, 1440},
      {KSSL_OPT_SRV_CACHE_SIZE, 0, 0, 0, 0, 500, 3600, 0, 0},
      // Values without their flag are not read.
      {0, 9000, 5, 200000, 3, 500, 3600, 8000, 1440},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.opt << " " << c.cliSize << " " << c.cliLife << " " << c.srvSize << " "
                                    << c.srvLife);
    // Zero-filled, so any field a case does not set reads as 0; size carries the record's length.
    kuvssl_init_params p = {};
    p.size = sizeof p;
    p.opt_flags = c.opt;
    p.client_cache_size = c.cliSize;
    p.client_cache_lifetime = c.cliLife;
    p.server_cache_size = c.srvSize;
    p.server_cache_lifetime = c.srvLife;
    Start(&p);
    EXPECT_EQ(scripted::calls().initParams, &p);
    EXPECT_EQ(kssl_client_cache_size, c.wantCliSize);
    EXPECT_EQ(kssl_client_cache_lifetime, c.wantCliLife);
    EXPECT_EQ(kssl_server_cache_size, c.wantSrvSize);
    EXPECT_EQ(kssl_server_cache_lifetime, c.wantSrvLife);
    // The credential list length is 256 whatever the cache settings.
    EXPECT_EQ(kssl_cred_list_len, 256);
    // ASSERT stops the loop when a shutdown fails, since the next case's start would then meet a
    // running adapter.
    ASSERT_EQ(KuvSSLDone(), 0);
  }
}

// Start-up codes -1 and -2 are traced as a failed loading, -3 and -40 as a failed initialization.
// Either way the adapter keeps no state, refuses every call with KSSLERR_INIT_FIRST and has no
// shutdown to pass on.
TEST_F(KsslTest, FailedStartUpLeavesNothingAndRefusesEveryCall) {
  struct Case {
    int rc;
    const char *what;
  };
  for (const Case c : {Case{-1, "Loading"}, Case{-2, "Loading"}, Case{-3, "Initialization"},
                       Case{-40, "Initialization"}}) {
    SCOPED_TRACE(c.rc);
    ClearTrace();
    ct_level = 1;
    scripted::script().initRc = c.rc;
    EXPECT_EQ(KuvSSLInit(1, nullptr, nullptr), c.rc);
    std::string t = Trace();
    EXPECT_TRUE(Has(t, std::string("*** ERROR => ") + c.what + " of SSL library failed -- NO SSL available!\n"
                                                                "=================================================\n\n"))
        << t;
    EXPECT_FALSE(Has(t, "Success")) << t;
    EXPECT_EQ(kssl_is_initialized, 0);
    EXPECT_EQ(fp_SSLwrap, nullptr);
    EXPECT_EQ(kssl_cred_list, nullptr);
    EXPECT_EQ(threads_available, 0);
    // A non-null value placed in h shows that the refused call writes null into it.
    KSSL_HDL h = reinterpret_cast<KSSL_HDL>(8);
    EXPECT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT), KSSLERR_INIT_FIRST);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(KuvSSLSetParam(1, 0, nullptr), KSSLERR_INIT_FIRST);
    EXPECT_EQ(KuvSSLGetDefaultCredName(1, nullptr, nullptr, nullptr, nullptr), KSSLERR_INIT_FIRST);
    EXPECT_EQ(KuvSSLSessionLastError(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), KSSLERR_INIT_FIRST);
    EXPECT_EQ(KuvSSLDone(), 0);
    EXPECT_EQ(scripted::Count("Done"), 0) << "the implementation never started";
  }
  // Without a scripted table the real implementation starts, which finds no
  // crypto library on this program's search path.
  kssl_impl_init = saved_init_;
  // Confirms the fixture saved the real start-up routine before Install replaced it.
  EXPECT_EQ(saved_init_, &VelmSSL_Init);
  EXPECT_EQ(KuvSSLInit(1, nullptr, nullptr), KSSLERR_LIB_NOT_FOUND);
}

// KuvSSLSetTraceFile always sets kssltf; umq_tf follows only while it holds the same stream kssltf
// held.
TEST_F(KsslTest, TraceFileOfTheCryptoLibraryFollowsUnlessItHasItsOwn) {
  FILE *other = tmpfile();
  FILE *own = tmpfile();
  KuvSSLSetTraceFile(other);
  EXPECT_EQ(kssltf, other);
  EXPECT_EQ(umq_tf, other) << "shared the old stream";
  umq_tf = own;
  KuvSSLSetTraceFile(trace_);
  EXPECT_EQ(kssltf, trace_);
  EXPECT_EQ(umq_tf, own) << "a stream of its own stays";
  // Cleared before the streams are closed, so umq_tf never points at a closed file.
  umq_tf = nullptr;
  fclose(other);
  fclose(own);
  // At level 2 the call traces only its own exit line.
  ct_level = 2;
  KuvSSLSetTraceFile(trace_);
  EXPECT_EQ(Trace(), "<<- KuvSSLSetTraceFile()==KUV_O_K\n");
}

// Which role and certificate mode combinations make a session.
TEST_F(KsslTest, RoleAndModeMatrix) {
  Start();
  struct Case {
    int role, auth, rc;
    const char *line; // error line, or null
  };
  const Case cases[] = {
      {2, 0, 0, nullptr},
      {2, 1, 0, nullptr},
      {2, 2, 0, nullptr},
      {2, 3, -15, "KuvSSLSessionInit(ROLE_SERVER, AUTH_DEFAULT_CLIENT_CERT) invalid combination"},
      {2, 4, -15, nullptr},
      {2, 5, -15, nullptr},
      {2, 9, -15, nullptr},
      {1, 0, 0, nullptr},
      {1, 1, -15, "KuvSSLSessionInit(ROLE_CLIENT,AUTH_ASK_CLIENT_CERT) invalid combination"},
      {1, 2, -15, "KuvSSLSessionInit(ROLE_CLIENT,AUTH_REQUIRE_CLIENT_CERT) invalid combination"},
      {1, 3, 0, nullptr},
      {1, 4, 0, nullptr},
      {1, 5, 0, nullptr},
      {1, -1, -15, nullptr},
      {3, 0, 0, nullptr},
      {3, 1, -15, "KuvSSLSessionInit(ROLE_ANON_CLIENT,AUTH_ASK_CLIENT_CERT) invalid combination"},
      {3, 3, -15, "KuvSSLSessionInit(ROLE_ANON_CLIENT,AUTH_USE_CLIENT_CERT) invalid combination"},
      {3, 4, 0, nullptr},
      {3, 5, -15, nullptr},
      {4, 0, -16, nullptr},
      {0, 3, -16, nullptr},
  };
  ct_level = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.role << "/" << c.auth);
    ClearTrace();
    // Taken before the call, so a refusal can be shown to stop before the implementation.
    int before = scripted::Count("SessionInit");
    KSSL_HDL h = reinterpret_cast<KSSL_HDL>(8);
    EXPECT_EQ(KuvSSLSessionInit(&h, c.role, c.auth), c.rc);
    std::string t = Trace();
    if (c.rc != 0) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(scripted::Count("SessionInit"), before) << "refused before the implementation";
      EXPECT_EQ(Has(t, "*** ERROR => "), c.line != nullptr) << t;
      if (c.line != nullptr) {
        EXPECT_TRUE(Has(t, c.line)) << t;
      }
      // Every refusal traces an exit line naming the code through KuvSSLErrorName.
      EXPECT_TRUE(Has(t, std::string("<<- ERROR: KuvSSLSessionInit()==") + KuvSSLErrorName(c.rc))) << t;
      continue;
    }
    ASSERT_TRUE(KuvISSLIsValidHdl(h));
    EXPECT_EQ(h->role, c.role);
    EXPECT_EQ(h->auth_type, c.auth);
    // A new session starts in state 0 with block mode 2, ni_hdl -1 and no socket.
    EXPECT_EQ(h->state, 0);
    EXPECT_EQ(h->blockmode, 2);
    EXPECT_EQ(h->ni_hdl, -1);
    EXPECT_EQ(h->si_sock_copy.socketNo, -1);
    EXPECT_EQ(h->si_sock, nullptr);
    // The modes that skip the server certificate's check are named at level 1.
    EXPECT_EQ(Has(t, "  Warning: KSSL_AUTH_SERVER_CERT_NO_VERIFY requested for kssl_hdl="), c.auth >= 4) << t;
    EXPECT_EQ(KuvSSLSessionDone(&h), 0);
    EXPECT_EQ(h, nullptr);
  }
  // 0 shows that every session made in the matrix was closed through SessionDone.
  EXPECT_EQ(scripted::calls().liveSessions, 0);
}

// At level 2 creation traces its arguments and the new handle. The implementation may change the
// session's state and role, and its failure leaves no handle.
TEST_F(KsslTest, SessionCreationTraceAndImplementationChanges) {
  Start();
  ct_level = 2;
  KSSL_HDL h = Session(KSSL_ROLE_CLIENT, KSSL_AUTH_NO_CLIENT_CERT);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "     in: args           = \"role=1 (ANONYMOUS-CLIENT), auth_type=0 (NO_CLIENT_CERT)\"\n")) << t;
  char out[64];
  // The handle's address is printed with %p, so the expected line is built at run time.
  snprintf(out, sizeof out, "    out: kssl_hdl       = %p\n", static_cast<void *>(h));
  EXPECT_TRUE(Has(t, out)) << t;
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);

  // The implementation may find no credential, and may make the client anonymous.
  scripted::script().sessionInitState = KSSL_STATE_NO_CRED;
  scripted::script().sessionInitRole = KSSL_ROLE_ANON_CLIENT;
  h = Session(KSSL_ROLE_CLIENT, KSSL_AUTH_NO_CLIENT_CERT);
  EXPECT_EQ(h->state, KSSL_STATE_NO_CRED);
  EXPECT_EQ(h->role, KSSL_ROLE_ANON_CLIENT);
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);

  // Its failure leaves no handle behind (and, under ASan, no leak).
  scripted::script().sessionInitRc = KSSLERR_ROLE_NOT_AVAIL;
  h = reinterpret_cast<KSSL_HDL>(8);
  EXPECT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT), KSSLERR_ROLE_NOT_AVAIL);
  EXPECT_EQ(h, nullptr);
  // Three closes: the two sessions above plus the one whose creation failed.
  EXPECT_EQ(scripted::Count("SessionDone"), 3) << "the half-built session is closed too";
  // A null handle place is refused with KSSLERR_FUNC_ARGS.
  EXPECT_EQ(KuvSSLSessionInit(nullptr, KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT), KSSLERR_FUNC_ARGS);
}

// With two scripted blocks, the first two closes answer KSSLERR_EWOULDBLOCK and keep the handle
// intact: its target hostname, last_rc, a timeout of 10000 and io_flags 0. The third close goes
// through, answers sessionDoneRc and writes null into the place.
TEST_F(KsslTest, CloseThatWouldBlockKeepsTheHandle) {
  Start();
  KSSL_HDL h = Session();
  ASSERT_EQ(KuvSSLSetTargetHostname(h, "host.example"), 0);
  // Set so the final close's level 2 trace shows the value.
  h->ni_hdl = 24;
  scripted::script().sessionDoneBlocks = 2;
  KSSL_HDL place = h;
  ct_level = 2;
  EXPECT_EQ(KuvSSLSessionDone(&place), KSSLERR_EWOULDBLOCK);
  EXPECT_EQ(place, h);
  ASSERT_TRUE(KuvISSLIsValidHdl(h));
  EXPECT_STREQ(h->target_hostname, "host.example");
  EXPECT_EQ(h->last_rc, KSSLERR_EWOULDBLOCK);
  EXPECT_EQ(h->timeout, 10000);
  EXPECT_EQ(h->io_flags, 0);
  EXPECT_EQ(KuvSSLSessionDone(&place), KSSLERR_EWOULDBLOCK);
  // Cleared so only the final close's trace is compared.
  ClearTrace();
  scripted::script().sessionDoneRc = KSSLERR_CONN_CLOSED;
  EXPECT_EQ(KuvSSLSessionDone(&place), KSSLERR_CONN_CLOSED) << "the close's own answer";
  EXPECT_EQ(place, nullptr);
  EXPECT_EQ(Trace(), "<<- KuvSSLSessionDone()==KSSLERR_CONN_CLOSED\n     in: ... ni_hdl = 24\n");
  EXPECT_EQ(scripted::calls().liveSessions, 0);
}

// Every call that takes a handle refuses a bad one.
TEST_F(KsslTest, BadHandles) {
  Start();
  // 8-byte alignment and the extra room mean the buffer fails only by its contents, not by its
  // alignment or size.
  alignas(8) unsigned char notSession[sizeof(KSSL_SESSION) + 8] = {};
  KSSL_HDL good = Session();
  KSSL_HDL unaligned = reinterpret_cast<KSSL_HDL>(reinterpret_cast<char *>(good) + 4);
  KSSL_HDL wrongEye = reinterpret_cast<KSSL_HDL>(notSession);
  int iarg = 0;
  for (KSSL_HDL bad : {static_cast<KSSL_HDL>(nullptr), unaligned, wrongEye}) {
    SCOPED_TRACE(static_cast<void *>(bad));
    KSSL_HDL place = bad;
    EXPECT_EQ(KuvSSLSessionDone(&place), KSSLERR_BAD_KSSL_HDL);
    EXPECT_EQ(place, bad);
    int code = 5;
    EXPECT_EQ(KuvSSLSessionLastError(bad, &code, nullptr, nullptr, nullptr, nullptr), KSSLERR_BAD_KSSL_HDL);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(KuvSSLSetSessionParam(bad, KSSL_SPARAM_BLOCKING_TYPE, 1, nullptr), KSSLERR_BAD_KSSL_HDL);
    EXPECT_EQ(KuvSSLGetSessionParam(bad, KSSL_SPARAM_TLSEXT_ALPN_RESULT, &iarg, nullptr), KSSLERR_BAD_KSSL_HDL);
    EXPECT_EQ(KuvSSLSetTargetHostname(bad, "a.b"), KSSLERR_BAD_KSSL_HDL);
    EXPECT_EQ(KuvSSLTargetMatchParam(bad, "NONE"), KSSLERR_BAD_KSSL_HDL);
  }
  EXPECT_EQ(KuvSSLSessionDone(nullptr), KSSLERR_FUNC_ARGS);
  // 0 shows that no bad handle reached the implementation's parameter operations.
  EXPECT_EQ(scripted::Count("SetSessionParam") + scripted::Count("GetSessionParam"), 0);
  EXPECT_EQ(KuvSSLSessionDone(&good), 0);
}

// Before start-up the places are preset to code 0, "<?>", "<?>", "" and length 0, and the answer
// is KSSLERR_INIT_FIRST. A fresh session reports "KUV_O_K" and "No error".
TEST_F(KsslTest, LastErrorPresetsItsPlaces) {
  int code = 7;
  const char *name = "x", *desc = "x", *detail = "x";
  uint32_t len = 7;
  EXPECT_EQ(KuvSSLSessionLastError(nullptr, &code, &name, &desc, &detail, &len), KSSLERR_INIT_FIRST);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(name, "<?>");
  EXPECT_STREQ(desc, "<?>");
  EXPECT_STREQ(detail, "");
  EXPECT_EQ(len, 0u);
  Start();
  KSSL_HDL h = Session();
  ASSERT_EQ(KuvSSLSessionLastError(h, &code, &name, &desc, &detail, &len), 0);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(name, "KUV_O_K");
  EXPECT_STREQ(desc, "No error");
  EXPECT_STREQ(detail, "");
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

// In states 0 and 1, iarg 1 and 2 are taken and iarg 0 and 7 refused with -72. A session with a
// bundle refuses mode 2 with -72 and a trace line, but accepts 1. States 2, 4 and 7 are refused
// with -18. last_rc always mirrors the answer.
TEST_F(KsslTest, BlockingType) {
  Start();
  KSSL_HDL h = Session();
  struct Case {
    int state;
    bool bundle;
    int iarg;
    int rc;
    int mode; // block mode afterwards
  };
  const Case cases[] = {
      {0, false, 1, 0, 1}, {1, false, 1, 0, 1}, {0, false, 2, 0, 2}, {1, false, 2, 0, 2},
      {0, true, 2, -72, 2}, {0, true, 1, 0, 1}, {0, false, 7, -72, 2}, {0, false, 0, -72, 2},
      {2, false, 1, -18, 2}, {4, false, 2, -18, 2}, {7, false, 1, -18, 2},
  };
  alignas(8) static char bundle[8];
  ct_level = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " " << c.bundle << " " << c.iarg);
    ClearTrace();
    h->state = c.state;
    // Reset to 2 each case, so the expected mode shows whether the call changed it.
    h->blockmode = 2;
    h->cred_bundle = c.bundle ? reinterpret_cast<KSSL_CRED_BUNDLE *>(bundle) : nullptr;
    EXPECT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_BLOCKING_TYPE, c.iarg, nullptr), c.rc);
    EXPECT_EQ(h->blockmode, c.mode);
    EXPECT_EQ(h->last_rc, c.rc);
    EXPECT_EQ(Has(Trace(), "  Session is using CredBundle -- OLD Blocking mode impossible!\n"), c.bundle && c.iarg == 2);
  }
  // Reset so the calls below see a plain session with no bundle.
  h->cred_bundle = nullptr;
  h->state = 0;
  // The blocking type never reaches the implementation, whatever the answer.
  EXPECT_EQ(scripted::Count("SetSessionParam"), 0) << "handled without the implementation";
  // Every other parameter goes to the implementation as it is.
  EXPECT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_LIST, 3, nullptr), 0);
  EXPECT_EQ(scripted::calls().lastParam, KSSL_SPARAM_TLSEXT_ALPN_LIST);
  EXPECT_EQ(scripted::calls().lastIarg, 3);
  EXPECT_EQ(KuvSSLSetSessionParam(h, 99, 0, nullptr), 0);
  EXPECT_EQ(scripted::calls().lastParam, 99);
  int iarg = 0;
  // A null integer place is refused before the implementation.
  EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_RESULT, nullptr, nullptr), KSSLERR_FUNC_ARGS);
  // With a null buffer the scripted GetSessionParam skips the ALPN copy and answers 42.
  EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_RESULT, &iarg, nullptr), 0);
  EXPECT_EQ(iarg, 42);
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

// SetParam passes straight through. SetCredParam refuses a null handle and one 4 bytes into an
// aligned buffer before the implementation; the aligned one reaches it, and the scripted answer
// and integer come back.
TEST_F(KsslTest, GlobalAndCredentialParameters) {
  Start();
  EXPECT_EQ(KuvSSLSetParam(KSSL_PARAM_ADD_SNI_BLACKLIST, 0, nullptr), 0);
  EXPECT_EQ(scripted::calls().lastParam, KSSL_PARAM_ADD_SNI_BLACKLIST);
  alignas(8) static char cred[16];
  EXPECT_EQ(KuvSSLSetCredParam(nullptr, 4, 0, nullptr), KSSLERR_BAD_CRED_HDL);
  EXPECT_EQ(KuvSSLSetCredParam(reinterpret_cast<CRED_HDL>(cred + 4), 4, 0, nullptr), KSSLERR_BAD_CRED_HDL);
  EXPECT_EQ(scripted::Count("SetCredParam"), 0);
  scripted::script().paramRc = KSSLERR_UNKNOWN_CRED_PARAM;
  EXPECT_EQ(KuvSSLSetCredParam(reinterpret_cast<CRED_HDL>(cred), 4, 1, nullptr), KSSLERR_UNKNOWN_CRED_PARAM);
  EXPECT_EQ(scripted::calls().lastIarg, 1);
}

// The script's default names pass through for a server. Role 0 is accepted only when the directory
// alone is asked for. Role 0 with another place, or role 4, answers KSSLERR_BAD_ROLE and sets the
// places to null.
TEST_F(KsslTest, DefaultCredentialNames) {
  Start();
  const char *a = "x", *o = "x", *f = "x", *d = "x";
  ASSERT_EQ(KuvSSLGetDefaultCredName(KSSL_ROLE_SERVER, &a, &o, &f, &d), 0);
  EXPECT_STREQ(a, "/sec/SAPSSLS.pse");
  EXPECT_STREQ(o, "SAPSSLS.pse");
  EXPECT_EQ(f, nullptr);
  EXPECT_STREQ(d, "/sec");
  EXPECT_EQ(scripted::calls().lastRole, KSSL_ROLE_SERVER);
  // Role 0 asks for the directory alone, and only then.
  d = "x";
  ASSERT_EQ(KuvSSLGetDefaultCredName(0, nullptr, nullptr, nullptr, &d), 0);
  EXPECT_STREQ(d, "/sec");
  EXPECT_EQ(scripted::calls().lastRole, 0);
  ct_level = 1;
  a = "x";
  d = "x";
  EXPECT_EQ(KuvSSLGetDefaultCredName(0, &a, nullptr, nullptr, &d), KSSLERR_BAD_ROLE);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(KuvSSLGetDefaultCredName(4, nullptr, nullptr, nullptr, &d), KSSLERR_BAD_ROLE);
  EXPECT_TRUE(Has(Trace(), "KuvSSLGetDefaultCredName(role=4) -- invalid role specified!")) << Trace();
  // Two calls: the refused ones never reach the implementation.
  EXPECT_EQ(scripted::Count("GetDefCredName"), 2);
}

// Checks the library's exported symbols against the listed adapter names, which the test's name
// says must not be exported.
TEST(KsslExports, NoneOfTheAdapterCallsLeavesTheLibrary) {
  kuvtest::ExpectExports({}, {"KuvSSLInit", "KuvSSLDone", "KuvSSLSessionInit", "KuvSSLSessionDone",
                              "KuvSSLSessionLastError", "KuvSSLErrorName", "KuvSSLSetTargetHostname",
                              "KuvSSLTargetMatchParam", "KuvSSLSetParam", "KuvISSLMatchTargetName",
                              "KuvPSSLApiTrace", "kssl_impl_init", "kssl_param_lookup", "fp_SSLwrap"});
}

} // namespace
