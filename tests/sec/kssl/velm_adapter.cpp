// The SSL adapter over the real crypto stand-in: loading and checking the
// library, the configuration directory, the settings, the default
// credentials, contexts and credential operations, and the protocol versions
// its contexts speak with openssl peers on loopback. Each test works on its
// own copy of the fixture's PSEs, given as VELMORDIR.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <thread>

#include "sec/kssl/ksslvelm.h"
#include "tests/platform/kuvcrypto/kcrtest.h"
#include "tests/sec/kssl/kssltest.h"
#include "tests/sec/kssl/velmtest.h"

namespace {

using velmtest::ReadFile;
using velmtest::Velm;

// ---- loading and start-up ------------------------------------------------------------------

TEST_F(Velm, RealTableIsWiredInAndReloadsInTheSameProcess) {
  // The first argument 1 asks for profile use, which the FIPS test below depends on; with null
  // parameters the start reads VELMORDIR from the environment, which the trace checks confirm.
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0) << Trace();
  // A successful start points the global function table at the adapter's own table, keeps a
  // library handle other than -1, and resolves library symbols through velmssl_slot.
  EXPECT_EQ(fp_SSLwrap, &VelmSSL_funcs);
  EXPECT_NE(velmssl_hdl, -1);
  EXPECT_NE(velmssl_slot("SSL_CTX_new"), nullptr);
  // Trace() returns everything traced since the fixture began, so each Has check below looks for a
  // substring anywhere in the start-up report.
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "= SSL Initialization")) << t;
  EXPECT_TRUE(Has(t, "=   found ")) << t;
  EXPECT_TRUE(Has(t, "=   current UserID: ")) << t;
  EXPECT_TRUE(Has(t, "=   using VELMORDIR=" + dir_)) << t;
  EXPECT_TRUE(Has(t, "= Success -- KuvCryptoLib SSL ready!")) << t;
  // Registered once without and once with the level callback (8.5.0 > 8.4.47).
  int count = 0;
  // The call returns 1 while a trace registration is active and stores the running total of
  // registrations in count; that total is the base for the difference checked after the second
  // start.
  EXPECT_EQ(velmssl_trace_registrations(&count), 1);
  const int before = count;

  CRED_HDL cred = nullptr;
  // A bare PSE name is resolved against the configuration directory, so pse_name holds the full
  // path that Path("other.pse") builds.
  ASSERT_EQ(KuvSSLCreateCredHdl("other.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1, &cred), 0) << Trace();
  ASSERT_NE(cred->ctx, nullptr);
  EXPECT_NE(cred->ctx->ssl_ctx, nullptr);
  EXPECT_EQ(cred->ctx->ctx_ops, &VelmSSL_CTXfuncs);
  EXPECT_STREQ(cred->pse_name, Path("other.pse").c_str());
  unsigned long flags = 0;
  // Kcr calls the crypto library directly, outside the adapter; its missing list must be empty
  // before any of its functions are used.
  Kcr k;
  ASSERT_TRUE(k.missing.empty());
  EXPECT_EQ(k.SSL_CTX_get_protocol_version_flags(SslCtx(cred), &flags), 1);
  // A client context made without a cipher-suite prefix speaks only TLS 1.2 and TLS 1.3.
  EXPECT_EQ(flags, static_cast<unsigned long>(KUVCR_PV_TLS12 | KUVCR_PV_TLS13));

  // Sessions of the real table: a client without server name yet.
  KSSL_HDL h = Session();
  // The preset 5 makes sure the call really writes its result: the 0 expected here can only come
  // from the call itself.
  int value = 5;
  EXPECT_EQ(KuvSSLGetSessionParam(h, 1, &value, nullptr), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);

  // After KuvSSLDone the handle is back to -1, symbol lookups give null, and the trace
  // registration is gone.
  EXPECT_EQ(KuvSSLDone(), 0);
  EXPECT_EQ(velmssl_hdl, -1);
  EXPECT_EQ(velmssl_slot("SSL_CTX_new"), nullptr);
  EXPECT_EQ(velmssl_trace_registrations(nullptr), 0) << "deregistered at the end";
  // A second start in the same process loads the library again and registers twice more, so the
  // total rises by exactly 2.
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0) << Trace();
  velmssl_trace_registrations(&count);
  EXPECT_EQ(count - before, 2);
  // A credential made after the reload still gets a library context, which shows the reloaded
  // table is usable.
  ASSERT_EQ(KuvSSLCreateCredHdl("other.pse", KSSL_ROLE_SERVER, nullptr, -1, -1, &cred), 0);
  EXPECT_NE(cred->ctx->ssl_ctx, nullptr);
}

// The worker thread's failed call leaves per-thread error state inside the library; the thread is
// kept alive until the library is unloaded, so its exit happens after KuvSSLDone.
TEST_F(Velm, ThreadThatUsedTheAdapterEndsAfterTheUnload) {
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  // The steps form a handshake: the worker sets 1 after its failing call, the main thread unloads
  // and then sets 2, and only then does the worker finish.
  std::atomic<int> step{0};
  std::thread t([&] {
    CRED_HDL c = nullptr;
    // A failing creation leaves the library's per-thread error behind.
    EXPECT_EQ(KuvSSLCreateCredHdl("missing.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1, &c), KSSLERR_PSE_ERROR);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_EQ(KuvSSLDone(), 0);
  step = 2;
  t.join();
  // A fresh start after the join shows that the thread ending after the unload left the adapter
  // startable.
  EXPECT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
}

TEST_F(Velm, LibraryBuildsThatFailOrLackOptionalCalls) {
  // Each case names a library build and gives the expected start result and one trace line; builds
  // without SSL_set_type or with a short version fail, while a build without a version or without
  // ALPN still starts.
  struct Case {
    const char *lib;
    int rc;
    const char *line;
  } cases[] = {
      {KCR_LIB_NOTYPE, KSSLERR_INCOMPATIBLE_LIB, "Missing function \"SSL_set_type\""},
      {KCR_LIB_SHORTVER, KSSLERR_INCOMPATIBLE_LIB, "MULTI-THREADED KUVCRYPTOLIB REQUIRED"},
      {KCR_LIB_NOVER, 0, "=   found *plain* VELMOR library"},
      {KCR_LIB_NOALPN, 0, "= Success"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lib);
    // Clearing the trace for each case keeps lines from earlier cases out of the checks.
    ClearTrace();
    kuvssl_init_params p = Params();
    p.library_name = c.lib;
    EXPECT_EQ(KuvSSLInit(1, &p, nullptr), c.rc);
    std::string t = Trace();
    EXPECT_TRUE(Has(t, c.line)) << t;
    // A failed start unloads the library, and later calls report KSSLERR_INIT_FIRST before they
    // touch their output pointer, which is why null is passed for it.
    if (c.rc != 0) {
      EXPECT_EQ(velmssl_hdl, -1) << "unloaded";
      EXPECT_TRUE(Has(t, "Loading of SSL library failed") || Has(t, "Initialization of SSL library failed")) << t;
      EXPECT_EQ(KuvSSLCreateCredHdl("other.pse", 1, nullptr, -1, -1, nullptr), KSSLERR_INIT_FIRST);
    }
    if (c.rc == KSSLERR_INCOMPATIBLE_LIB && std::string(c.lib) == KCR_LIB_NOTYPE) {
      EXPECT_TRUE(Has(t, "Unable to load")) << t;
    }
    if (c.rc == KSSLERR_INCOMPATIBLE_LIB && std::string(c.lib) == KCR_LIB_SHORTVER) {
      EXPECT_TRUE(Has(t, std::string(53, '!'))) << t;
    }
    // The build without ALPN starts and makes contexts, but setting an ALPN list on a credential
    // is refused as not supported by the library.
    if (std::string(c.lib) == KCR_LIB_NOALPN) {
      CRED_HDL cred = nullptr;
      ASSERT_EQ(KuvSSLCreateCredHdl("other.pse", 1, nullptr, -1, -1, &cred), 0);
      char alpn[] = "h2:http/1.1";
      EXPECT_EQ(KuvSSLSetCredParam(cred, KSSL_CPARAM_TLSEXT_ALPN_LIST, 0, alpn), KSSLERR_NOT_SUPPORTED_BY_LIB);
    }
    // Every case ends unloaded, so the next case's start begins from scratch; the result is not
    // checked because failing cases were never loaded.
    KuvSSLDone();
  }
}

TEST_F(Velm, FipsSwitchFailsTheLibraryStart) {
  // With profile use on, this environment switch makes the library start fail with
  // KSSLERR_LIBINIT_FAILED and leaves nothing loaded.
  setenv("umq_fips_enable", "1", 1);
  EXPECT_EQ(KuvSSLInit(1, nullptr, nullptr), KSSLERR_LIBINIT_FAILED);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "FIPS 140-2 mode in UlmacryptLib can not be activated")) << t;
  EXPECT_TRUE(Has(t, "Initialization of SSL library failed")) << t;
  EXPECT_EQ(velmssl_hdl, -1);
  // Without profile use the switch is not read.
  EXPECT_EQ(KuvSSLInit(0, nullptr, nullptr), 0) << Trace();
}

TEST_F(Velm, LoadingTwiceSharesTheLoadAndGivesBackOnlyTheAdaptersUse) {
  // Loading the library first through Kcr shows whether the adapter shares that load or opens one
  // of its own.
  Kcr other; // another user of the same library, as the store would be
  ASSERT_TRUE(other.missing.empty());
  kuvssl_init_params p = Params();
  // KSSL_DBGPARM_DLLOAD_TWICE makes the adapter load the library twice, and the trace reports this
  // as a warning.
  p.opt_flags = KSSL_DBGPARM_DLLOAD_TWICE;
  ASSERT_EQ(KuvSSLInit(1, &p, nullptr), 0);
  EXPECT_TRUE(Has(Trace(), "  Warning: KSSL_DBGPARM_DLLOAD_TWICE requested, DLL loaded twice (0)"));
  // The adapter's handle equals the other user's handle, so both loads share one handle for the
  // same library name.
  EXPECT_EQ(velmssl_hdl, other.handle) << "one handle per library name";
  KuvSSLDone();
  // The other user's functions still work.
  KUVCR_CTX *ctx = nullptr;
  // After KuvSSLDone, the other user can still make and free a context, so the unload gave back
  // only the adapter's own load.
  EXPECT_EQ(other.SSL_CTX_new(&ctx, KUVCR_VERSION_CLIENT, KUVCR_TYPE_CLIENT), 1);
  other.SSL_CTX_free(ctx);
}

TEST_F(Velm, ConfigurationDirectory) {
  // A VELMORDIR of 300 characters: the first 240 are used.
  std::string longDir = dir_ + "/" + std::string(300 - dir_.size() - 1, 'd');
  setenv("VELMORDIR", longDir.c_str(), 1);
  // Asking for no default credentials lets the start succeed even though the truncated directory
  // holds no PSEs.
  kuvssl_init_params p = Params(KSSL_UF_NO_DEFAULT_CRED);
  ASSERT_EQ(KuvSSLInit(1, &p, nullptr), 0) << Trace();
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "*** ERROR: length of VELMORDIR (300) exteeds 240 chars, truncating it!")) << t;
  // Both the configuration directory and the PSE directory become the first 240 characters of the
  // 300.
  EXPECT_STREQ(velmssl_VELMORDIR(), longDir.substr(0, 240).c_str());
  EXPECT_STREQ(velmssl_pse_dir(), longDir.substr(0, 240).c_str());
  const char *dir = nullptr;
  // When only the last output is requested, KuvSSLGetDefaultCredName returns the directory and
  // ignores the role.
  EXPECT_EQ(KuvSSLGetDefaultCredName(0, nullptr, nullptr, nullptr, &dir), 0);
  EXPECT_STREQ(dir, longDir.substr(0, 240).c_str());
  KuvSSLDone();

  // The record's directory wins over the environment.
  ClearTrace();
  // A directory given in the parameter record wins over VELMORDIR, even one that does not exist; p
  // still carries KSSL_UF_NO_DEFAULT_CRED, so no PSE is read there.
  p.config_dir = "/nonexistent/conf";
  ASSERT_EQ(KuvSSLInit(1, &p, nullptr), 0);
  EXPECT_TRUE(Has(Trace(), "=   VELMORDIR location supplied via kuvssl_init_params"));
  EXPECT_STREQ(velmssl_VELMORDIR(), "/nonexistent/conf");
}

// Run by its own CTest entry without the library on the search path.
TEST(VelmNoLib, MissingLibraryFailsTheStartAndEveryLaterCall) {
  // This test only makes sense when the library cannot be found, so it skips itself when the
  // search path names the library's directory.
  if (getenv("LD_LIBRARY_PATH") != nullptr && strstr(getenv("LD_LIBRARY_PATH"), "kuvcrypto") != nullptr)
    GTEST_SKIP() << "the library is on the search path";
  FILE *trace = tmpfile();
  KuvSSLSetTraceFile(trace);
  // Without the fixture, the test routes the trace to a temporary file and sets ct_level to 1 on
  // its own; both are reset at the end so later tests are not affected.
  ct_level = 1;
  EXPECT_EQ(KuvSSLInit(1, nullptr, nullptr), KSSLERR_LIB_NOT_FOUND);
  CRED_HDL c = nullptr;
  // Once the start has failed, both credential creation and process-wide settings report
  // KSSLERR_INIT_FIRST.
  EXPECT_EQ(KuvSSLCreateCredHdl("x.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1, &c), KSSLERR_INIT_FIRST);
  EXPECT_EQ(KuvSSLSetParam(KSSL_PARAM_AUTOMAGIC_SNI, 1, nullptr), KSSLERR_INIT_FIRST);
  const std::string t = kuvtest::ReadTraceFile(trace);
  EXPECT_NE(t.find("velmssl_LoadLibrary(): Unable to load \"libkuvcrypto.so\""), std::string::npos) << t;
  EXPECT_NE(t.find("*** ERROR => Loading of SSL library failed -- NO SSL available!"), std::string::npos) << t;
  ct_level = 0;
  KuvSSLSetTraceFile(nullptr);
  fclose(trace);
}

// ---- default credentials -------------------------------------------------------------------

TEST_F(Velm, DefaultCredentialsAndTheirFallbacks) {
  // For each combination of missing files, the case gives the start result and the display names
  // in use for the client and anonymous roles; the server PSE has no fallback.
  struct Case {
    const char *name;
    std::vector<std::string> missing;
    int rc;
    const char *clientInUse, *anonInUse; // display names
  } cases[] = {
      {"all present", {}, 0, "KUVSSLC.pse", "KUVSSLA.pse"},
      {"no client PSE", {"KUVSSLC.pse"}, 0, "KUVSSLS.pse", "KUVSSLA.pse"},
      {"no anonymous PSE", {"KUVSSLA.pse"}, 0, "KUVSSLC.pse", "KUVSSLC.pse"},
      {"neither", {"KUVSSLC.pse", "KUVSSLA.pse"}, 0, "KUVSSLS.pse", "KUVSSLS.pse"},
      {"no server PSE", {"KUVSSLS.pse"}, KSSLERR_PSE_ERROR, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All three PSEs are copied back first, because the previous case removed some of them.
    for (const char *f : {"KUVSSLS.pse", "KUVSSLC.pse", "KUVSSLA.pse"}) Copy(f);
    for (const std::string &m : c.missing) Remove(m);
    ClearTrace();
    EXPECT_EQ(KuvSSLInit(1, nullptr, nullptr), c.rc);
    std::string t = Trace();
    if (c.rc != 0) {
      EXPECT_EQ(velmssl_hdl, -1);
      EXPECT_TRUE(Has(t, "File not found")) << t;
      continue;
    }
    const char *pse = nullptr, *given = nullptr, *fb = nullptr;
    // The client role falls back to the server PSE: "given" stays KUVSSLC.pse and the fallback is
    // KUVSSLS.pse, whichever one is in use.
    EXPECT_EQ(KuvSSLGetDefaultCredName(KSSL_ROLE_CLIENT, &pse, &given, &fb, nullptr), 0);
    EXPECT_STREQ(pse, c.clientInUse);
    EXPECT_STREQ(given, "KUVSSLC.pse");
    EXPECT_STREQ(fb, "KUVSSLS.pse");
    // The anonymous role falls back to whatever the client uses. In "neither", that is
    // KUVSSLS.pse, so both roles end up on the server PSE.
    EXPECT_EQ(KuvSSLGetDefaultCredName(KSSL_ROLE_ANON_CLIENT, &pse, &given, &fb, nullptr), 0);
    EXPECT_STREQ(pse, c.anonInUse);
    EXPECT_STREQ(given, "KUVSSLA.pse");
    EXPECT_STREQ(fb, c.clientInUse);
    EXPECT_EQ(KuvSSLGetDefaultCredName(KSSL_ROLE_SERVER, &pse, &given, &fb, nullptr), 0);
    EXPECT_STREQ(pse, "KUVSSLS.pse");
    EXPECT_EQ(fb, nullptr);
    // 7 is not a role, so the call fails with KSSLERR_BAD_ROLE.
    EXPECT_EQ(KuvSSLGetDefaultCredName(7, &pse, nullptr, nullptr, nullptr), KSSLERR_BAD_ROLE);
    // The client has fallen back exactly when it uses the server PSE, and only then does the trace
    // warn that KUVSSLC.pse is not available.
    const bool clientMissing = std::string(c.clientInUse) == "KUVSSLS.pse";
    EXPECT_EQ(Has(t, "*** No SSL-client PSE \"KUVSSLC.pse\" available"), clientMissing) << t;
    KuvSSLDone();
  }
}

TEST_F(Velm, ReloadAfterTheClientPseAppearedSwitchesBack) {
  Remove("KUVSSLC.pse");
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  // With KUVSSLC.pse removed, the start puts the client credential on its fallback.
  EXPECT_TRUE(client_cred_hdl->fallback_active);
  Copy("KUVSSLC.pse");
  unsigned char reloaded = 0;
  ClearTrace();
  // Reloading after the file has come back switches the credential to the new PSE, traced as
  // "Reload NEW", and clears fallback_active.
  EXPECT_EQ(KuvSSLReloadCredHdl(client_cred_hdl, 1, nullptr, -1, -1, &reloaded), 0) << Trace();
  EXPECT_EQ(reloaded, 1);
  EXPECT_TRUE(Has(Trace(), "  Reload NEW for SSL cred \"" + Path("KUVSSLC.pse") + "\"")) << Trace();
  const char *pse = nullptr;
  EXPECT_EQ(KuvSSLGetDefaultCredName(KSSL_ROLE_CLIENT, &pse, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(pse, "KUVSSLC.pse");
  EXPECT_FALSE(client_cred_hdl->fallback_active);
  // A plain reload of it afterwards is "OK".
  ClearTrace();
  // Reloading again with the file unchanged reports "Reload OK".
  EXPECT_EQ(KuvSSLReloadCredHdl(client_cred_hdl, 1, nullptr, -1, -1, &reloaded), 0);
  EXPECT_TRUE(Has(Trace(), "  Reload OK for SSL cred")) << Trace();
}

TEST_F(Velm, UnusableServerPseAndMissingDefaults) {
  // A world-readable key PSE is refused: no fallback, the start fails.
  ASSERT_EQ(chmod(Path("KUVSSLS.pse").c_str(), 0644), 0);
  EXPECT_EQ(KuvSSLInit(1, nullptr, nullptr), KSSLERR_PSE_ERROR);
  EXPECT_TRUE(Has(Trace(), "unable to use")) << Trace();
  EXPECT_EQ(velmssl_hdl, -1);
  ASSERT_EQ(chmod(Path("KUVSSLS.pse").c_str(), 0600), 0);

  kuvssl_init_params none = Params(0);
  ClearTrace();
  // Cred flags of 0 start without default credentials, but that fails with KSSLERR_ROLE_NOT_AVAIL
  // unless KSSL_UF_NO_DEFAULT_CRED is given explicitly.
  EXPECT_EQ(KuvSSLInit(1, &none, nullptr), KSSLERR_ROLE_NOT_AVAIL);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "= Initialization with _no_ default credentials")) << t;
  EXPECT_TRUE(Has(t, "You MUST request KSSL_UF_NO_DEFAULT_CRED for KuvSSLInit() without default creds!")) << t;
  none.cred_flags = KSSL_UF_NO_DEFAULT_CRED;
  EXPECT_EQ(KuvSSLInit(1, &none, nullptr), 0);
  EXPECT_EQ(server_cred_hdl, nullptr);
  // The default credential of a role comes into being on first use.
  CRED_HDL c = nullptr;
  // With no default credentials at the start, "**DEFAULT**" creates the client default on first
  // use and installs it as client_cred_hdl.
  EXPECT_EQ(KuvSSLCreateCredHdl("**DEFAULT**", KSSL_ROLE_CLIENT, nullptr, -1, -1, &c), 0);
  EXPECT_EQ(c, client_cred_hdl);
}

// ---- settings ------------------------------------------------------------------------------

TEST_F(Velm, CipherSuiteSettingsFromTheEnvironment) {
  // A numeric prefix before ':' in KUVSSL_CIPHERSUITES becomes the server's protocol-version
  // flags, while the stored server suite text keeps the whole value, prefix and all. A value of
  // 512 characters, or an empty one, falls back to the default server suites with flags 0.
  struct Case {
    std::string value;
    unsigned long srvFlags;
    const char *srvCs;
  } cases[] = {
      {"1536:HIGH", 1536, "1536:HIGH"},
      {"1536", 1536, nullptr},
      {"  512:HIGH", 512, "  512:HIGH"},
      {"HIGH", 0, "HIGH"},
      {std::string(512, 'H'), 0, "HIGH:PFS:MEDIUM:+e3DES"},
      {"", 0, "HIGH:PFS:MEDIUM:+e3DES"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value.substr(0, 20));
    setenv("KUVSSL_CIPHERSUITES", c.value.c_str(), 1);
    // Each case runs a full start so the variable is read again; the client's default suites never
    // depend on it.
    ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0) << Trace();
    EXPECT_EQ(def_srv_pv_flags, c.srvFlags);
    if (c.srvCs == nullptr)
      EXPECT_EQ(velmssl_def_ciphersuites(KSSL_ROLE_SERVER), nullptr);
    else
      EXPECT_STREQ(velmssl_def_ciphersuites(KSSL_ROLE_SERVER), c.srvCs);
    EXPECT_STREQ(velmssl_def_ciphersuites(KSSL_ROLE_CLIENT), "HIGH:MEDIUM:+e3DES");
    KuvSSLDone();
  }
}

TEST_F(Velm, ClientSniSwitchAndBlacklist) {
  struct {
    const char *value;
    unsigned char on;
  } cases[] = {{"yes", 1}, {"TRUE", 1}, {"1", 1}, {"x", 0}, {"no", 0}, {"", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    setenv("KUVSSL_CLIENT_SNI_ENABLED", c.value, 1);
    setenv("KUVSSL_CLIENT_SNI_BLACKLIST", "a.example,*.b.example", 1);
    ClearTrace();
    ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
    EXPECT_EQ(kssl_client_sni_enabled, c.on);
    EXPECT_TRUE(Has(Trace(), std::string("=   Envvar KUVSSL_CLIENT_SNI_ENABLED=") + (c.on ? "TRUE" : "FALSE")));
    ASSERT_NE(kssl_csni_host_blacklist, nullptr);
    // The comma-separated blacklist "a.example,*.b.example" gives two entries, wildcard included.
    EXPECT_EQ(kssl_csni_host_blacklist->count, 2);
    KuvSSLDone();
  }
  // The caller's option switches it off again.
  setenv("KUVSSL_CLIENT_SNI_ENABLED", "yes", 1);
  kuvssl_init_params p = Params();
  // KSSL_PARAM_NO_AUTOMAGIC_SNI from the caller overrides KUVSSL_CLIENT_SNI_ENABLED=yes.
  p.opt_flags = KSSL_PARAM_NO_AUTOMAGIC_SNI;
  ASSERT_EQ(KuvSSLInit(1, &p, nullptr), 0);
  EXPECT_EQ(kssl_client_sni_enabled, 0);
  EXPECT_TRUE(Has(Trace(), "=   Caller requested KSSL_PARAM_NO_AUTOMAGIC_SNI"));
}

// A profile lookup stub that answers two parameter names, marks their origin as "test", and
// returns null for any other name.
const char *ProfileValues(const char *name, const char **origin) {
  *origin = "test";
  if (strcmp(name, "ssl/ciphersuites") == 0)
    return "512:HIGH";
  if (strcmp(name, "ssl/client_sni_enabled") == 0)
    return "1";
  return nullptr;
}

TEST_F(Velm, ProfileValuesBecomeEnvironmentUnlessTheCallerSaysNo) {
  kssl_param_lookup = ProfileValues;
  kuvssl_init_params p = Params();
  // With KSSL_OPT_NO_PUTENV the profile values still take effect, as the server flags of 512 from
  // "512:HIGH" show, but no environment variables are created.
  p.opt_flags = KSSL_OPT_NO_PUTENV;
  ASSERT_EQ(KuvSSLInit(1, &p, nullptr), 0) << Trace();
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "=   NOT creating Envvar KUVSSL_CIPHERSUITES=512:HIGH")) << t;
  EXPECT_TRUE(Has(t, "=   NOT creating Envvar KUVSSL_CLIENT_SNI_ENABLED=1")) << t;
  EXPECT_EQ(getenv("KUVSSL_CIPHERSUITES"), nullptr);
  EXPECT_EQ(getenv("KUVSSL_CLIENT_SNI_ENABLED"), nullptr);
  EXPECT_EQ(def_srv_pv_flags, 512u);
  KuvSSLDone();
  ClearTrace();
  // Without that option, the same profile values are written into the environment, and the trace
  // says so.
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  EXPECT_TRUE(Has(Trace(), "=   creating Envvar KUVSSL_CIPHERSUITES=512:HIGH")) << Trace();
  EXPECT_STREQ(getenv("KUVSSL_CIPHERSUITES"), "512:HIGH");
  EXPECT_STREQ(getenv("KUVSSL_CLIENT_SNI_ENABLED"), "1");
}

TEST_F(Velm, ProcessWideSniParameters) {
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  // Adding an empty list creates no blacklist.
  EXPECT_EQ(KuvSSLSetParam(KSSL_PARAM_ADD_SNI_BLACKLIST, 0, const_cast<char *>("")), 0);
  EXPECT_EQ(kssl_csni_host_blacklist, nullptr);
  // 9 is not a known parameter.
  EXPECT_EQ(KuvSSLSetParam(9, 0, nullptr), KSSLERR_UNKNOWN_PARAM);
  // Additions accumulate: two names plus one gives 3 entries. A replace then leaves only the new
  // one, and a flush frees the list and traces its count.
  EXPECT_EQ(KuvSSLSetParam(KSSL_PARAM_ADD_SNI_BLACKLIST, 0, const_cast<char *>("a.example,b.example")), 0);
  EXPECT_EQ(KuvSSLSetParam(KSSL_PARAM_ADD_SNI_BLACKLIST, 0, const_cast<char *>("c.example")), 0);
  ASSERT_NE(kssl_csni_host_blacklist, nullptr);
  EXPECT_EQ(kssl_csni_host_blacklist->count, 3);
  EXPECT_EQ(KuvSSLSetParam(KSSL_PARAM_REPLACE_SNI_BLACKLIST, 0, const_cast<char *>("d.example")), 0);
  EXPECT_EQ(kssl_csni_host_blacklist->count, 1);
  ClearTrace();
  EXPECT_EQ(KuvSSLSetParam(KSSL_PARAM_FLUSH_SNI_BLACKLIST, 0, nullptr), 0);
  EXPECT_TRUE(Has(Trace(), "  KuvSSL: Flushing TLSextSNI host blacklist (count=1)")) << Trace();
  EXPECT_EQ(kssl_csni_host_blacklist, nullptr);
  EXPECT_EQ(KuvSSLSetParam(KSSL_PARAM_AUTOMAGIC_SNI, 1, nullptr), 0);
  EXPECT_EQ(kssl_client_sni_enabled, 1);
}

TEST(VelmParse, ProtocolVersionPrefix) {
  struct {
    const char *text;
    unsigned long flags;
    const char *rest;
  } cases[] = {{"1536:HIGH", 1536, "HIGH"}, {"1536", 1536, nullptr}, {" \t512:HIGH:!aNULL", 512, "HIGH:!aNULL"},
               {"HIGH", 0, "HIGH"},         {"12ab:HIGH", 0, "12ab:HIGH"}, {"", 0, nullptr},
               {"512:", 512, nullptr},      {"0:HIGH", 0, "HIGH"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The presets 99 and "x" make sure every case writes both outputs.
    unsigned long flags = 99;
    const char *rest = "x";
    velmssl_parse_pvflags_from_cs(c.text, &flags, &rest);
    EXPECT_EQ(flags, c.flags);
    if (c.rest == nullptr)
      EXPECT_EQ(rest, nullptr);
    else
      EXPECT_STREQ(rest, c.rest);
  }
}

TEST(VelmParse, DurationInDaysHoursMinutesSeconds) {
  struct {
    long seconds;
    long days;
    int h, m, s;
  } cases[] = {{0, 0, 0, 0, 0},          {59, 0, 0, 0, 59},          {3600, 0, 1, 0, 0},
               {86399, 0, 23, 59, 59},   {86400, 1, 0, 0, 0},        {90061, 1, 1, 1, 1},
               {31536000, 365, 0, 0, 0}, {-1, 0, 0, 0, 0},           {-90061, 0, 0, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    int h = -1, m = -1, s = -1;
    EXPECT_EQ(velmssl_convert_time_dhms(c.seconds, &h, &m, &s), c.days);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(s, c.s);
  }
  // Only the days wanted.
  EXPECT_EQ(velmssl_convert_time_dhms(172800, nullptr, nullptr, nullptr), 2);
}

// ---- contexts and credentials --------------------------------------------------------------

TEST_F(Velm, CipherSuiteTextsOfContexts) {
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  CRED_HDL c = nullptr;
  ClearTrace();
  // A suite text the library rejects does not fail the creation: the context falls back to the
  // emergency suites "HIGH", and the trace warns about it.
  ASSERT_EQ(KuvSSLCreateCredHdl("other.pse", KSSL_ROLE_CLIENT, "NOSUCHSUITE", -1, -1, &c), 0);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "cannot set ciphersuites \"NOSUCHSUITE\"")) << t;
  EXPECT_TRUE(Has(t, "Warning: Emergency ciphersuites=\"HIGH\"")) << t;
  EXPECT_STREQ(c->ctx->csuites_in_use, "HIGH");
  // Only a prefix: the flags, with the role's default suites.
  ClearTrace();
  // A text that is only a prefix sets the flags (512) and keeps the role's default client suites,
  // with no emergency fallback.
  ASSERT_EQ(KuvSSLCreateCredHdl("other.pse", KSSL_ROLE_CLIENT, "512", 100, -1, &c), 0);
  EXPECT_FALSE(Has(Trace(), "Emergency")) << Trace();
  EXPECT_STREQ(c->ctx->csuites_in_use, "HIGH:MEDIUM:+e3DES");
  unsigned long flags = 0;
  Kcr k;
  EXPECT_EQ(k.SSL_CTX_get_protocol_version_flags(SslCtx(c), &flags), 1);
  EXPECT_EQ(flags, 512u);
  // SSLv3 cannot be had: no context at all, and no downgrade.
  ClearTrace();
  // Flags of 64 are refused by the library, so creation fails with KSSLERR_SSLCTX_NEW and no
  // weaker flags are tried.
  EXPECT_EQ(KuvSSLCreateCredHdl("other.pse", KSSL_ROLE_CLIENT, "64:HIGH", 5, -1, &c), KSSLERR_SSLCTX_NEW);
  t = Trace();
  EXPECT_TRUE(Has(t, "SSL_CTX_set_protocol_version_flags(64) failed!")) << t;
  EXPECT_FALSE(Has(t, "Emergency PV-Flags")) << t;
}

TEST_F(Velm, ServerCacheSettings) {
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  Kcr k;
  struct {
    int size, lifetime;
  } cases[] = {{200000, 600}, {50, 0}, {50, 600}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    void *ctx = nullptr;
    const char *inUse = nullptr;
    unsigned char fb = 0;
    // The context table is called directly with each cache size and lifetime; a lifetime of 0 is
    // accepted too.
    ASSERT_EQ(VelmSSL_CTXfuncs.create(KSSL_ROLE_SERVER, Path("KUVSSLS.pse").c_str(), nullptr, nullptr, c.size,
                                      c.lifetime, nullptr, &fb, &ctx, &inUse),
              0);
    int32_t before = 0, after = 0;
    // With -1 and 1, modify_cache reports the cache value in "before": 0 for a server context, and
    // -1 when asked for the client role, since only servers have a cache.
    EXPECT_EQ(VelmSSL_CTXfuncs.modify_cache(ctx, KSSL_ROLE_SERVER, -1, 1, &before, &after), 0);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(VelmSSL_CTXfuncs.modify_cache(ctx, KSSL_ROLE_CLIENT, -1, 1, &before, &after), 0);
    EXPECT_EQ(before, -1) << "only server contexts have a cache";
    VelmSSL_CTXfuncs.free_ctx(ctx);
  }
  void *none = nullptr;
  const char *inUse = nullptr;
  // Role 9 is rejected before any PSE is read, so null arguments are fine here.
  EXPECT_EQ(VelmSSL_CTXfuncs.create(9, nullptr, nullptr, nullptr, -1, -1, nullptr, nullptr, &none, &inUse),
            KSSLERR_BAD_ROLE);
}

TEST_F(Velm, OwnCertificateLifetime) {
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  struct {
    const char *pse, *line;
  } cases[] = {{"expired.pse", "*** WARNING => Own Cert Expired! -- limiting UTCTime="},
               {"future.pse", "*** WARNING => Own Cert Not Yet Valid! -- limiting UTCTime="},
               {"other.pse", "    Cert validity "}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pse);
    ClearTrace();
    CRED_HDL cred = nullptr;
    ASSERT_EQ(KuvSSLCreateCredHdl(c.pse, KSSL_ROLE_SERVER, nullptr, -1, -1, &cred), 0);
    std::string t = Trace();
    EXPECT_TRUE(Has(t, c.line)) << t;
    EXPECT_TRUE(Has(t, "    PSE file=\"" + Path(c.pse) + "\"")) << t;
  }
}

TEST_F(Velm, CredentialOperations) {
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  CRED_HDL c = nullptr;
  // "**DEFAULT**" with -1 returns the shared client default. With 100 it returns a separate handle
  // on the same PSE file.
  EXPECT_EQ(KuvSSLCreateCredHdl("**DEFAULT**", KSSL_ROLE_CLIENT, nullptr, -1, -1, &c), 0);
  EXPECT_EQ(c, client_cred_hdl);
  EXPECT_EQ(KuvSSLCreateCredHdl("**DEFAULT**", KSSL_ROLE_CLIENT, nullptr, 100, -1, &c), 0);
  EXPECT_NE(c, client_cred_hdl);
  EXPECT_STREQ(c->pse_name, client_cred_hdl->pse_name);

  // A server session takes only the default server PSE.
  KSSL_HDL s = Session(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT);
  // A server session accepts only the default server PSE: any other name gives
  // KSSLERR_NOT_IMPLEMENTED_SERVER, and that name maps to server_cred_hdl.
  EXPECT_EQ(KuvSSLSetSessionCredential(s, "other.pse"), KSSLERR_NOT_IMPLEMENTED_SERVER);
  EXPECT_EQ(KuvSSLSetSessionCredential(s, "KUVSSLS.pse"), 0);
  EXPECT_EQ(s->cred_hdl, server_cred_hdl);
  KuvSSLSessionDone(&s);

  // The tenant anonymous name turns a client into an anonymous client.
  Copy("KUVSSLA.pse", "KUVSSLD_ANONYM001.pse");
  KSSL_HDL h = Session(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT);
  EXPECT_EQ(KuvSSLSetSessionCredential(h, Path("KUVSSLD_ANONYM001.pse").c_str()), 0) << Trace();
  EXPECT_EQ(h->role, KSSL_ROLE_ANON_CLIENT);
  EXPECT_EQ(h->auth_type, KSSL_AUTH_NO_CLIENT_CERT);
  KuvSSLSessionDone(&h);
  // The default anonymous PSE does the same; the default client PSE keeps the client.
  h = Session(KSSL_ROLE_CLIENT, KSSL_AUTH_SRVCERT_NO_VERIFY);
  // The default anonymous PSE gives the session anon_cred_hdl and maps KSSL_AUTH_SRVCERT_NO_VERIFY
  // to its anonymous form.
  EXPECT_EQ(KuvSSLSetSessionCredential(h, "KUVSSLA.pse"), 0);
  EXPECT_EQ(h->cred_hdl, anon_cred_hdl);
  EXPECT_EQ(h->auth_type, KSSL_AUTH_ANON_SRVCERT_NO_VERIFY);
  KuvSSLSessionDone(&h);
  h = Session(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT);
  EXPECT_EQ(KuvSSLSetSessionCredential(h, "KUVSSLC.pse"), 0);
  EXPECT_EQ(h->cred_hdl, client_cred_hdl);
  EXPECT_EQ(h->role, KSSL_ROLE_CLIENT);
  // A missing PSE leaves the session without credential.
  EXPECT_EQ(KuvSSLSetSessionCredential(h, "missing.pse"), KSSLERR_PSE_ERROR);
  EXPECT_EQ(h->cred_hdl, nullptr);
  KuvSSLSessionDone(&h);

  // The ALPN list of a credential; other parameters are unknown.
  char alpn[] = "h2:http/1.1";
  // The colon-separated list "h2:http/1.1" gives two ALPN entries.
  EXPECT_EQ(KuvSSLSetCredParam(c, KSSL_CPARAM_TLSEXT_ALPN_LIST, 0, alpn), 0);
  EXPECT_EQ(c->ctx->alpn_list.alpn_count, 2);
  // Credential parameter 3 is unknown.
  EXPECT_EQ(KuvSSLSetCredParam(c, 3, 0, alpn), KSSLERR_UNKNOWN_CRED_PARAM);
}

TEST_F(Velm, ReloadWhileASessionUsesTheOldContext) {
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  CRED_HDL c = nullptr;
  ASSERT_EQ(KuvSSLCreateCredHdl("other.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1, &c), 0);
  KSSL_HDL h = Session();
  // The session takes its own hold on the credential's current context, so a reload cannot free it
  // while the session lives.
  ASSERT_EQ(KuvSSLSetSessionCredHdl(h, c), 0);
  KSSL_CTX *old = c->ctx;
  KUVCR_CTX *oldSsl = SslCtx(c);
  unsigned char reloaded = 0;
  ClearTrace();
  // An unconditional reload gives the credential a new adapter context and a new library context,
  // but the old ones are not deleted yet.
  ASSERT_EQ(KuvSSLReloadCredHdl(c, KSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded), 0);
  EXPECT_EQ(reloaded, 1);
  EXPECT_NE(c->ctx, old);
  EXPECT_NE(SslCtx(c), oldSsl);
  EXPECT_FALSE(Has(Trace(), "deleting SSL_CTX")) << "the session still holds the old context";
  // The session's library context still works.
  Kcr k;
  KUVCR_SSL *ssl = nullptr;
  // The old library context still makes new session objects, so it is fully alive.
  EXPECT_EQ(k.SSL_new(&ssl, oldSsl), 1);
  k.SSL_free(ssl);
  // Ending the session drops the last hold, and the old context is deleted then, as the trace
  // shows.
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
  EXPECT_TRUE(Has(Trace(), "deleting SSL_CTX (cred \"" + Path("other.pse") + "\"")) << Trace();
  // By PSE name, and all of them.
  int count = 0;
  // Reload by name matches one credential. "**ALL**" reloads all 4: the three defaults and
  // other.pse.
  EXPECT_EQ(KuvSSLReloadCredential("other.pse", KSSL_RELOAD_UNCONDITIONAL, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(KuvSSLReloadCredential("**ALL**", KSSL_RELOAD_UNCONDITIONAL, &count), 0);
  EXPECT_EQ(count, 4) << "three defaults and other.pse";
}

// ---- protocol versions against openssl peers -----------------------------------------------

struct Client {
  Kcr &k;
  KUVCR_SSL *ssl = nullptr;
  int fd;
  // The socket connects first, in the member initialiser, so set_fd below gets a live descriptor;
  // the client demands and verifies the server certificate.
  Client(Kcr &kk, KUVCR_CTX *ctx, int port) : k(kk), fd(connect_to(port)) {
    EXPECT_EQ(k.SSL_new(&ssl, ctx), 1);
    EXPECT_EQ(k.SSL_set_verify_mode(ssl, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE), 1);
    EXPECT_EQ(k.SSL_set_fd(ssl, fd), 1);
  }
  // The session object is freed before its socket is closed.
  ~Client() {
    k.SSL_free(ssl);
    close(fd);
  }
  // The negotiated version, or 0 when the handshake fails.
  int Connect() {
    if (k.SSL_connect(ssl) != 1)
      return 0;
    int v = 0, peer = 0;
    // Only the local version number is returned; the peer's value is read but ignored.
    k.SSL_get_protocol_version_numbers(ssl, &v, &peer);
    return v;
  }
};

TEST_F(Velm, ProtocolVersionsOfClientContexts) {
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  Kcr k;
  ASSERT_TRUE(k.missing.empty());
  struct Case {
    const char *csuites;
    std::vector<std::string> server;
    int version;
  } cases[] = {
      {nullptr, {}, 0x0304},
      {nullptr, {"-tls1_2"}, 0x0303},
      {nullptr, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, 0},
      {"512:HIGH", {}, 0x0303},
      {"128:HIGH", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, 0x0301},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.csuites != nullptr ? c.csuites : "default");
    CRED_HDL cred = nullptr;
    // A cache value of 100 gives each case a separate client credential with its own suites, not
    // the shared default.
    ASSERT_EQ(KuvSSLCreateCredHdl("KUVSSLC.pse", KSSL_ROLE_CLIENT, c.csuites, 100, -1, &cred), 0) << Trace();
    int port = 0;
    std::unique_ptr<Peer> srv(start_s_server(&port, c.server));
    ASSERT_TRUE(srv);
    {
      // The inner block ends the client, closing its socket, before the server is finished.
      Client cl(k, SslCtx(cred), port);
      EXPECT_EQ(cl.Connect(), c.version);
    }
    srv->finish();
  }
  // The default client offer has no suite below HIGH and no 3DES.
  int port = 0;
  // -trace makes the server log the ClientHello, which is collected in seen.
  std::unique_ptr<Peer> srv(start_s_server(&port, {"-trace", "-tls1_2"}));
  ASSERT_TRUE(srv);
  {
    Client cl(k, SslCtx(client_cred_hdl), port);
    EXPECT_EQ(cl.Connect(), 0x0303);
  }
  srv->finish();
  size_t hello = srv->seen.find("ClientHello");
  ASSERT_NE(hello, std::string::npos);
  // The offer runs from "ClientHello" to the next "extensions", which covers the cipher-suite list
  // the client sent.
  std::string offer = srv->seen.substr(hello, srv->seen.find("extensions", hello) - hello);
  EXPECT_EQ(offer.find("3DES"), std::string::npos) << offer;
  EXPECT_EQ(offer.find("RC4"), std::string::npos) << offer;
  EXPECT_FALSE(Has(Trace(), "Emergency PV-Flags"));
}

} // namespace

// ---- certificate names against target names -------------------------------------------------

namespace {

// The own certificate of a PSE made by the name fixture, through a context of its own.
struct NamedCert {
  // Owns the context it creates, freed in the destructor; cert stays null whenever loading the PSE
  // or reading its certificate fails.
  Kcr &k;
  KUVCR_CTX *ctx = nullptr;
  KUVCR_CERT *cert = nullptr;
  NamedCert(Kcr &kcr, const std::string &pse) : k(kcr) {
    if (k.SSL_CTX_new(&ctx, KUVCR_VERSION_SERVER, KUVCR_TYPE_SERVER) != 1)
      return;
    int seconds = 0;
    const char *limit = nullptr;
    if (k.SSL_CTX_set_default_pse_by_name(ctx, pse.c_str(), nullptr, 0, nullptr) != 1 ||
        k.SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &seconds, &limit) != 1)
      cert = nullptr;
  }
  ~NamedCert() {
    if (ctx != nullptr)
      k.SSL_CTX_free(ctx);
  }
};

} // namespace

TEST_F(Velm, ServerCertificateNamesFollowRfc6125) {
  // The name fixture supplies its PSE directory through KSSL_NAMES_DIR.
  const char *names = getenv("KSSL_NAMES_DIR");
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  Kcr k;
  ASSERT_TRUE(k.missing.empty());
  struct Row {
    const char *pse, *target;
    int rc;
  } rows[] = {
      {"dns", "www.example.test", 0},
      {"dns", "WWW.Example.Test.", 0},
      {"dns", "www.example.test:443", 0},
      {"dns", "a.wild.example.test", 0},
      {"dns", "a.b.wild.example.test", KSSLERR_SERVER_CERT_MISMATCH},
      {"dns", "host.example.test", KSSLERR_SERVER_CERT_MISMATCH}, // its common name is not consulted
      {"ip4", "127.0.0.1", 0},
      {"ip4", "127.0.0.1:3300", 0},
      {"ip4", "127.0.0.2", KSSLERR_SERVER_CERT_MISMATCH},
      {"dnsip", "127.0.0.1", KSSLERR_SERVER_CERT_MISMATCH}, // "*.0.0.1" and the common name never fit an address
      {"cnip", "127.0.0.1", KSSLERR_SERVER_CERT_MISMATCH},
      {"ip6", "::1", 0},
      {"ip6", "[::1]:443", 0},
      {"ip6", "0:0:0:0:0:0:0:1", 0},
      {"ip6", "ip6.example", KSSLERR_SERVER_CERT_MISMATCH},
      {"ip4", "::1", KSSLERR_SERVER_CERT_MISMATCH},
      {"cnonly", "cnonly.example.test", 0},
      {"cnonly", "other.example.test", KSSLERR_SERVER_CERT_MISMATCH},
      {"cnbeside", "cn.example.test", KSSLERR_SERVER_CERT_MISMATCH},
      {"cnbeside", "san.example.test", 0},
      {"mailuri", "cn.example.test", 0},
      {"dns", "", KSSLERR_BAD_TARGET_NAME},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.pse) + " / " + r.target);
    NamedCert c(k, std::string(names) + "/" + r.pse + ".pse");
    ASSERT_NE(c.cert, nullptr);
    // Without a session, only the result is checked and no detail is written.
    EXPECT_EQ(velmssl_MatchServerNameToCert(nullptr, c.cert, r.target), r.rc);
  }

  // A mismatch on a session names target, subject, alternative names and connection.
  NamedCert c(k, std::string(names) + "/dns.pse");
  KSSL_HDL h = Session();
  // Handle 12 only has to show up in the "NI-hdl" line of the detail.
  h->ni_hdl = 12;
  std::string target = "nomatch.example.test";
  ASSERT_EQ(velmssl_MatchServerNameToCert(h, c.cert, target.c_str()), KSSLERR_SERVER_CERT_MISMATCH);
  ASSERT_NE(h->err_detail, nullptr);
  // The detail text starts err_detail_room bytes into the err_detail buffer and is err_detail_len
  // bytes long.
  std::string detail(h->err_detail + h->err_detail_room, static_cast<size_t>(h->err_detail_len));
  EXPECT_TRUE(Has(detail, "  TargetHostname     = \"nomatch.example.test\"\n")) << detail;
  EXPECT_TRUE(Has(detail, "  ServerCert.subject = <CN=host.example.test, O=Kuv Test>\n")) << detail;
  EXPECT_TRUE(Has(detail, "  ServerCert.SANs    = dNSName=\"www.example.test\"")) << detail;
  EXPECT_TRUE(Has(detail, "  SSL NI-hdl 12: local=")) << detail;
  // A long target is cut, and the detail stays within its bound.
  target = std::string(250, 'a') + ".test";
  ASSERT_EQ(velmssl_MatchServerNameToCert(h, c.cert, target.c_str()), KSSLERR_SERVER_CERT_MISMATCH);
  EXPECT_LE(h->err_detail_len, 1536);
  NamedCert none(k, std::string(names) + "/cnonly.pse");
  ASSERT_EQ(velmssl_MatchServerNameToCert(h, none.cert, "x.example.test"), KSSLERR_SERVER_CERT_MISMATCH);
  EXPECT_TRUE(Has(std::string(h->err_detail + h->err_detail_room), "  ServerCert.SANs    = <none>\n"));
  // ni_hdl is put back to -1 before the session is ended.
  h->ni_hdl = -1;
  KuvSSLSessionDone(&h);
}

// ---- reports and peer information over real library objects ----------------------------------

TEST_F(Velm, ReportsOfContextsAndUnconnectedSessions) {
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  Kcr k;
  CRED_HDL c = nullptr;
  // The prefix 1536 covers both the 1024 and 512 flags, which the report lists as TLSv1.3 and
  // TLSv1.2.
  ASSERT_EQ(KuvSSLCreateCredHdl("other.pse", KSSL_ROLE_CLIENT, "1536:HIGH", -1, -1, &c), 0);
  char buf[300];
  std::string pv = velmssl_pvflags_string(SslCtx(c), "test", "  ", KSSL_ROLE_CLIENT, buf, sizeof buf);
  EXPECT_TRUE(Has(pv, "  Client SSL_CTX 0x")) << pv;
  EXPECT_TRUE(Has(pv, " pvflags=1536 (TLSv1.3,TLSv1.2)")) << pv;

  ClearTrace();
  EXPECT_EQ(velmssl_show_cipher_suites("= ", c->ctx), 0);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "=   ciphersuites=1536:HIGH\n")) << t;
  EXPECT_TRUE(Has(t, "= The Client SSL_CTX provides these ")) << t;
  EXPECT_TRUE(Has(t, "=       1.  TLS_AES_")) << t;

  // A session object before its handshake: its state line and its lists.
  KUVCR_SSL *ssl = nullptr;
  ASSERT_EQ(k.SSL_new(&ssl, SslCtx(c)), 1);
  char state[200];
  // A session object before its handshake reports a state other than connected, and the client has
  // received no certificate request yet.
  EXPECT_NE(velmssl_state_string(ssl, state, sizeof state), KUVCR_STATE_CONNECTED);
  EXPECT_TRUE(Has(state, "  SSL:SSL_get_state()==0x")) << state;
  ClearTrace();
  velmssl_showstate(ssl);
  velmssl_show_ssl_cipher_suites(ssl, "test", 2);
  velmssl_ShowCaDNames(ssl, 2, 0);
  t = Trace();
  EXPECT_TRUE(Has(t, "  SSL_get_state()==0x")) << t;
  EXPECT_TRUE(Has(t, "  Server-configured Ciphersuites: \"TLS_AES_")) << t;
  EXPECT_TRUE(Has(t, "  (No certificate request received from Server)")) << t;

  // The error report of a failed call, with the library's error stack.
  ClearTrace();
  // The failing call leaves an entry on the library's error stack, and the report that follows
  // prints it between the Begin and End markers.
  EXPECT_NE(k.SSL_CTX_set_default_pse_by_name(SslCtx(c), "/nonexistent/x.pse", nullptr, 0, nullptr), 1);
  velmssl_ErrTrace("test_op", "SSL_CTX_set_default_pse_by_name", nullptr, ssl, -1);
  t = Trace();
  EXPECT_TRUE(Has(t, "*** ERROR during test_op() from SSL_CTX_set_default_pse_by_name()==SSL_ERROR_")) << t;
  EXPECT_TRUE(Has(t, "test_op: SSL_CTX_set_default_pse_by_name() failed  (4129/0x00001021)")) << t;
  EXPECT_TRUE(Has(t, ">> ---------- Begin of Velm-SSL Errorstack ---------- >>")) << t;
  EXPECT_TRUE(Has(t, "<< ---------- End of Velm-SSL Errorstack ----------")) << t;
  ClearTrace();
  // With no session object and code 0, nothing is available, and the report says so.
  velmssl_ErrTrace("test_op", "SSL_read", nullptr, nullptr, 0);
  EXPECT_TRUE(Has(Trace(), "  (No LastError / Velm-SSL ErrorStack available!)"));
  k.SSL_free(ssl);

  // The failure detail of a session names its connection, PSE and target.
  KSSL_HDL h = Session();
  ASSERT_EQ(KuvSSLSetSessionCredHdl(h, c), 0);
  ASSERT_EQ(KuvSSLSetTargetHostname(h, "peer.example"), 0);
  // A fresh failure feeds the session's detail. There the code is printed as 4129/0x1021, without
  // the zero padding used in the trace.
  EXPECT_NE(k.SSL_CTX_set_default_pse_by_name(SslCtx(c), "/nonexistent/x.pse", nullptr, 0, nullptr), 1);
  velmssl_ErrTrace_detail(h, "SSL_connect");
  std::string d(h->err_detail + h->err_detail_room, static_cast<size_t>(h->err_detail_len));
  EXPECT_TRUE(Has(d, "  SSL:SSL_connect() failed  (4129/0x1021)\n")) << d;
  EXPECT_TRUE(Has(d, "SSL session PSE \"" + Path("other.pse") + "\"\n")) << d;
  EXPECT_TRUE(Has(d, "  Target Hostname=\"peer.example\"\n")) << d;
  EXPECT_TRUE(Has(d, ">> ---- VelmSSL ErrStack: ----\n")) << d;
  KuvSSLSessionDone(&h);
}

namespace {

// A handshake over a socket pair between a client of the adapter's library
// that verifies nothing and a server with the given PSE; the client's SSL
// object, connected, or null.
KUVCR_SSL *Handshake(Kcr &k, const char *serverPse, KUVCR_CTX **cctx, KUVCR_CTX **sctx) {
  // Both ends of a socket pair are in this process, so the server's accept runs on its own thread
  // while connect blocks on this one.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return nullptr;
  *cctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLA.pse");
  *sctx = make_ctx(k, KUVCR_TYPE_SERVER, serverPse);
  KUVCR_SSL *client = nullptr, *server = nullptr;
  k.SSL_new(&client, *cctx);
  k.SSL_new(&server, *sctx);
  // The client checks no certificate, so any server chain completes the handshake.
  k.SSL_set_verify_mode(client, 0);
  k.SSL_set_fd(client, fds[0]);
  k.SSL_set_fd(server, fds[1]);
  int src = 0;
  std::thread t([&] { src = k.SSL_accept(server); });
  int crc = k.SSL_connect(client);
  t.join();
  // The server side is freed and its end closed on every path; only a connected client is handed
  // back to the caller.
  k.SSL_free(server);
  close(fds[1]);
  if (crc != 1 || src != 1) {
    k.SSL_free(client);
    close(fds[0]);
    return nullptr;
  }
  return client;
}

} // namespace

TEST_F(Velm, PeerChainsOfRealHandshakes) {
  // The chain PSEs are not part of the default set and are copied in before the start.
  Copy("chain3.pse");
  Copy("selfmiddle.pse");
  ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
  Kcr k;
  struct Row {
    const char *pse;
    int withRoot, withoutRoot;
    bool misconfigured;
  } rows[] = {{"chain3.pse", 3, 2, false}, {"selfmiddle.pse", 3, 2, true}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.pse);
    KUVCR_CTX *cctx = nullptr, *sctx = nullptr;
    KUVCR_SSL *ssl = Handshake(k, r.pse, &cctx, &sctx);
    ASSERT_NE(ssl, nullptr) << last_error(k);
    KSSL_HDL h = Session();
    ASSERT_EQ(KuvSSLSetTargetHostname(h, "localhost"), 0);
    // The session now owns the session object, which is freed by KuvSSLSessionDone; the state is
    // set by hand so that peer queries treat the session as established.
    velmssl_session(h)->ssl = ssl; // the session owns it from here
    h->state = KSSL_STATE_ESTABLISHED;
    ClearTrace();
    const unsigned char *cert = nullptr;
    int certLen = 0;
    const char *subject = nullptr, *issuer = nullptr, *suite = nullptr;
    ASSERT_EQ(KuvSSLGetPeerInfo(h, &cert, &certLen, &subject, &issuer, &suite), 0);
    EXPECT_GT(certLen, 100);
    EXPECT_STREQ(subject, "O=Kuv Test, CN=localhost");
    EXPECT_STREQ(issuer, "O=Kuv Test, CN=Kuv Test Intermediate");
    EXPECT_NE(suite, nullptr);
    const KSSL_CHAIN_ENTRY *chain = nullptr;
    int count = 0, idLen = 0, keySize = 0;
    const unsigned char *id = nullptr;
    // Asking with 1 leaves the root out (2 entries); asking with 0 includes it (3).
    ASSERT_EQ(KuvSSLGetPeerInfo2(h, 1, &chain, &count, &id, &idLen, &keySize), 0);
    EXPECT_EQ(count, r.withoutRoot);
    ASSERT_EQ(KuvSSLGetPeerInfo2(h, 0, &chain, &count, &id, &idLen, &keySize), 0);
    EXPECT_EQ(count, r.withRoot);
    EXPECT_EQ(idLen, 2);
    EXPECT_GE(keySize, 128);
    // Only the chain whose middle certificate is a root makes the adapter warn about a
    // misconfigured peer.
    EXPECT_EQ(Has(Trace(), "Misconfigured Peer localhost? Cert 2 of 3 is RootCA certificate"), r.misconfigured)
        << Trace();
    // The leaf names localhost, not another host.
    EXPECT_EQ(VelmSSL_MatchTargetName(h, nullptr, "localhost"), 0);
    EXPECT_EQ(VelmSSL_MatchTargetName(h, nullptr, "otherhost"), KSSLERR_SERVER_CERT_MISMATCH);
    KuvSSLSessionDone(&h);
    // The session does not own the contexts, so they are freed here after the session has ended.
    k.SSL_CTX_free(cctx);
    k.SSL_CTX_free(sctx);
  }
}
