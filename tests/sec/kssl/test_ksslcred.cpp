// Credentials and their SSL contexts: the list filled from both ends, handle
// checks, shared entries, attaching to sessions, and the lifetimes of
// contexts across reloads, over the scripted operation and context tables.
#include <string.h>

#include <string>

#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

// Tests the credential list, handle validation, attaching credentials to sessions and the
// lifetimes of SSL contexts. Client and anonymous-client entries fill kssl_cred_list from the
// front, and server entries fill it from the back. A session attached by handle or by PSE name
// takes a reference on the credential's current context. A reload installs a new context, and the
// old one waits on the free list until its last user lets go. The scripted context table counts
// lifetime checks, flushes, clean-ups and freed contexts. At teardown the fixture requires that no
// context or session is left live.
class CredTest : public KsslTest {
 protected:
  void TearDown() override {
    // Shutdown runs first so the contexts it frees are counted before the live checks.
    KuvSSLDone();
    EXPECT_EQ(scripted::contexts().live.load(), 0) << "every context freed";
    EXPECT_EQ(scripted::calls().liveSessions, 0);
    KsslTest::TearDown();
  }

  // Creates a credential with default settings. On a nonzero code it fails the test but still
  // returns the handle, which may be null.
  CRED_HDL Cred(const char *name, KSSL_ROLE_T role) {
    CRED_HDL c = nullptr;
    EXPECT_EQ(KuvSSLCreateCredHdl(name, role, nullptr, -1, -1, &c), 0);
    return c;
  }
};

TEST_F(CredTest, ListFillsFromBothEndsAndKeepsOneEntryFree) {
  Start();
  CRED_HDL c = Cred("client.pse", KSSL_ROLE_CLIENT);
  CRED_HDL s = Cred("server.pse", KSSL_ROLE_SERVER);
  CRED_HDL a = Cred("anon.pse", KSSL_ROLE_ANON_CLIENT);
  // Client and anonymous-client entries take slots from the front in creation order, while the
  // server entry takes the last slot, 255.
  EXPECT_EQ(c, &kssl_cred_list[0]);
  EXPECT_EQ(a, &kssl_cred_list[1]);
  EXPECT_EQ(s, &kssl_cred_list[255]);
  EXPECT_EQ(scripted::contexts().lifetimeChecks.load(), 2) << "not for the anonymous client";
  // Indexes 3 to 254 add 252 entries with alternating roles, giving 255 in use and leaving one of
  // the 256 slots free.
  for (int i = 3; i < 255; ++i) {
    std::string name = "p" + std::to_string(i);
    ASSERT_NE(Cred(name.c_str(), i % 2 ? KSSL_ROLE_SERVER : KSSL_ROLE_CLIENT), nullptr) << i;
  }
  EXPECT_EQ(kssl_client_cred_count + kssl_server_cred_count, 255);
  ct_level = 1;
  // Preset to non-null so the test can see that a refused create writes null.
  CRED_HDL full = reinterpret_cast<CRED_HDL>(8);
  // The next create is refused even though one slot is still free, and the number of live contexts
  // stays at 255.
  EXPECT_EQ(KuvSSLCreateCredHdl("one.too.many", KSSL_ROLE_SERVER, nullptr, -1, -1, &full), KSSLERR_OUT_OF_MEMORY);
  EXPECT_EQ(full, nullptr);
  EXPECT_TRUE(Has(Trace(), "KuvISSLAddCredential(): max. number of creds in use (ssl/cred_cache_size=256)")) << Trace();
  EXPECT_EQ(scripted::contexts().live.load(), 255) << "the refused credential's context is gone";
  // Arguments are checked before the implementation.
  CRED_HDL x = nullptr;
  EXPECT_EQ(KuvSSLCreateCredHdl("", KSSL_ROLE_CLIENT, nullptr, -1, -1, &x), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(KuvSSLCreateCredHdl("a", KSSL_ROLE_CLIENT, nullptr, -1, -1, nullptr), KSSLERR_FUNC_ARGS);
  // A role value of 4 is rejected as a bad role.
  EXPECT_EQ(KuvSSLCreateCredHdl("a", 4, nullptr, -1, -1, &x), KSSLERR_BAD_ROLE);
}

TEST_F(CredTest, CreationFailureIsNamed) {
  Start();
  ct_level = 1;
  // The script makes the next context creation fail with a PSE error. The create call returns that
  // code unchanged, traces the role and the name, and counts no server entry.
  scripted::script().createRc = KSSLERR_PSE_ERROR;
  CRED_HDL c = nullptr;
  EXPECT_EQ(KuvSSLCreateCredHdl("broken.pse", KSSL_ROLE_SERVER, nullptr, -1, -1, &c), KSSLERR_PSE_ERROR);
  EXPECT_TRUE(Has(Trace(), "KuvISSLAddCredential(): Error KSSLERR_PSE_ERROR trying to create SERVER Credential\n"
                           "        for \"broken.pse\"")) << Trace();
  EXPECT_EQ(kssl_server_cred_count, 0);
}

TEST_F(CredTest, HandleChecks) {
  Start();
  CRED_HDL c = Cred("client.pse", KSSL_ROLE_CLIENT);
  // Inside the list, off an entry boundary (but a multiple of 8).
  CRED_HDL middle = reinterpret_cast<CRED_HDL>(reinterpret_cast<char *>(c) + 8);
  // Preset to nonzero to show that a rejected reload clears the flag.
  unsigned char reloaded = 9;
  EXPECT_EQ(KuvSSLReloadCredHdl(middle, 0, nullptr, -1, -1, &reloaded), KSSLERR_BAD_CRED_HDL);
  EXPECT_EQ(reloaded, 0);
  EXPECT_EQ(KuvSSLModifyCacheByCredHdl(middle, 0, -1, -1), KSSLERR_BAD_CRED_HDL);
  // An offset of 4 is rejected too, since it is neither on an entry boundary nor a multiple of 8.
  EXPECT_EQ(KuvSSLReloadCredHdl(reinterpret_cast<CRED_HDL>(reinterpret_cast<char *>(c) + 4), 0, nullptr, -1, -1,
                                &reloaded),
            KSSLERR_BAD_CRED_HDL);
  EXPECT_EQ(KuvSSLReloadCredHdl(nullptr, 0, nullptr, -1, -1, &reloaded), KSSLERR_BAD_CRED_HDL);
  // Keeps the buffer 8-aligned so that only its position outside the list is what gets it
  // rejected.
  alignas(8) static char outside[64];
  EXPECT_EQ(KuvSSLModifyCacheByCredHdl(reinterpret_cast<CRED_HDL>(outside), 0, -1, -1), KSSLERR_BAD_CRED_HDL);
  // An entry of the list without a context.
  EXPECT_EQ(KuvSSLModifyCacheByCredHdl(&kssl_cred_list[100], 0, -1, -1), KSSLERR_CRED_NOT_FOUND);
  // Reload mode 2 is rejected as a bad argument; by name it also sets count to 0.
  EXPECT_EQ(KuvSSLReloadCredHdl(c, 2, nullptr, -1, -1, &reloaded), KSSLERR_FUNC_ARGS);
  int count = 5;
  EXPECT_EQ(KuvSSLReloadCredential("client.pse", 2, &count), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(KuvSSLReloadCredential("client.pse", 0, nullptr), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(KuvSSLReloadCredential("", 0, &count), KSSLERR_FUNC_ARGS);
}

TEST_F(CredTest, SessionsShareAnEntryByPseName) {
  Start();
  KSSL_HDL a = Session(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT);
  KSSL_HDL b = Session(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT);
  KSSL_HDL c = Session(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT);
  ASSERT_EQ(KuvSSLSetSessionCredential(a, "server.pse"), 0);
  // "server" and "server.pse" name the same PSE, so b reuses a's entry.
  ASSERT_EQ(KuvSSLSetSessionCredential(b, "server"), 0);
  // The same name under the client role gets its own client entry.
  ASSERT_EQ(KuvSSLSetSessionCredential(c, "server.pse"), 0);
  EXPECT_EQ(a->cred_hdl, b->cred_hdl);
  EXPECT_NE(a->cred_hdl, c->cred_hdl) << "another role, another entry";
  EXPECT_EQ(kssl_server_cred_count, 1);
  EXPECT_EQ(kssl_client_cred_count, 1);
  EXPECT_EQ(scripted::SessionContext(a), scripted::SessionContext(b));
  // Both server sessions hold the one shared context, so its refcount is 2.
  EXPECT_EQ(scripted::SessionContext(a)->refcount, 2);
  // A single trailing .pse is optional on either side, but a doubled one is not.
  // KuvISSLCompareB7Filenames does not ignore the extension.
  EXPECT_EQ(KuvISSLCompareB7PseNames("x.pse", "x"), 0);
  EXPECT_EQ(KuvISSLCompareB7PseNames("x", "x.pse"), 0);
  EXPECT_NE(KuvISSLCompareB7PseNames("x.pse", "y"), 0);
  EXPECT_NE(KuvISSLCompareB7PseNames("x.pse.pse", "x"), 0);
  EXPECT_NE(KuvISSLCompareB7Filenames("x.pse", "x"), 0);
  for (KSSL_HDL *h : {&a, &b, &c})
    EXPECT_EQ(KuvSSLSessionDone(h), 0);
}

TEST_F(CredTest, AttachingMovesTheSessionState) {
  Start();
  CRED_HDL cred = Cred("client.pse", KSSL_ROLE_CLIENT);
  // Scripted sessions start without a credential, so the test can see the attach move the state to
  // KSSL_STATE_CREATED.
  scripted::script().sessionInitState = KSSL_STATE_NO_CRED;
  KSSL_HDL h = Session();
  ASSERT_EQ(h->state, KSSL_STATE_NO_CRED);
  ASSERT_EQ(KuvSSLSetSessionCredHdl(h, cred), 0);
  EXPECT_EQ(h->state, KSSL_STATE_CREATED);
  EXPECT_EQ(h->cred_hdl, cred);
  // A failed attach leaves the session without a credential.
  EXPECT_EQ(KuvSSLSetSessionCredHdl(h, &kssl_cred_list[7]), KSSLERR_CRED_NOT_FOUND);
  EXPECT_EQ(h->state, KSSL_STATE_NO_CRED);
  EXPECT_EQ(KuvSSLSetSessionCredential(h, "client.pse"), 0);
  EXPECT_EQ(h->state, KSSL_STATE_CREATED);
  EXPECT_EQ(h->cred_hdl, cred);
  EXPECT_EQ(KuvSSLSetSessionCredential(h, ""), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(KuvSSLSetSessionCredHdl(h, nullptr), KSSLERR_BAD_CRED_HDL);
  // The credential in use is known once the handshake is over.
  CRED_HDL got = reinterpret_cast<CRED_HDL>(8);
  // In states 0 to 2 the getter reports the session as not started and nulls got. Attaching still
  // works in states 0 and 1 but is refused from state 2 on.
  for (int state : {0, 1, 2}) {
    h->state = state;
    EXPECT_EQ(KuvSSLGetSessionCredHdl(h, &got), KSSLERR_SESSION_NOT_STARTED);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(KuvSSLSetSessionCredHdl(h, cred), state < 2 ? 0 : KSSLERR_SESSION_ALREADY_STARTED);
  }
  h->state = KSSL_STATE_ESTABLISHED;
  EXPECT_EQ(KuvSSLSetSessionCredential(h, "client.pse"), KSSLERR_SESSION_ALREADY_STARTED);
  EXPECT_EQ(KuvSSLGetSessionCredHdl(h, &got), 0);
  EXPECT_EQ(got, cred);
  // With the handle cleared, the getter reports the credential as not found. The handle is
  // restored afterwards so SessionDone can release it.
  h->cred_hdl = nullptr;
  EXPECT_EQ(KuvSSLGetSessionCredHdl(h, &got), KSSLERR_CRED_NOT_FOUND);
  h->cred_hdl = cred;
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

// A reload keeps the old context for the sessions that use it.
TEST_F(CredTest, ReloadWhileASessionUsesTheOldContext) {
  Start();
  CRED_HDL cred = Cred("client.pse", KSSL_ROLE_CLIENT);
  KSSL_HDL a = Session();
  ASSERT_EQ(KuvSSLSetSessionCredHdl(a, cred), 0);
  KSSL_CTX *old = scripted::SessionContext(a);
  // Attaching takes the credential's current context.
  ASSERT_EQ(old, cred->ctx);
  // A client cache entry of the old context.
  int session = 0;
  KSSL_CACHE_ENTRY *entry = nullptr;
  // Adds an entry of the old context with no free callback; entry keeps the adder's reference.
  ASSERT_EQ(KuvISSLAddToCache("host.example", 12, nullptr, old, KSSL_AUTH_USE_CLIENT_CERT, &session, nullptr, &entry), 0);
  ASSERT_NE(entry, nullptr);

  ct_level = 3;
  ClearTrace();
  unsigned char reloaded = 0;
  // An unconditional reload builds a new context and flushes the old context's one client cache
  // entry. Because session a still uses the old context, it goes onto the free list and nothing is
  // deleted.
  ASSERT_EQ(KuvSSLReloadCredHdl(cred, KSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded), 0);
  EXPECT_EQ(reloaded, 1);
  EXPECT_NE(cred->ctx, old);
  std::string t = Trace();
  EXPECT_FALSE(Has(t, "deleting SSL_CTX")) << t;
  EXPECT_TRUE(Has(t, "KuvISSLReloadCredHdl(): flushed cli cache for cred \"client.pse\" (1 entries)\n")) << t;
  EXPECT_EQ(scripted::contexts().freed.load(), 0);
  EXPECT_EQ(old->refcount, 1) << "the session's";
  EXPECT_NE(old->next, nullptr) << "on the free list";
  // The old context's cache entry is gone; the session that added it still holds it.
  EXPECT_EQ(kssl_cache_elems, 0);
  // The flushed entry has left the cache and is marked released, so a lookup with the old context
  // misses.
  EXPECT_EQ(entry->released, 1);
  KSSL_CACHE_ENTRY *hit = reinterpret_cast<KSSL_CACHE_ENTRY *>(8);
  int target = 0;
  // A captureless lambda converts to the function pointer the copy callback needs.
  auto copy = [](void *, void *) { return 0; };
  KuvISSLUseSessionCache("host.example", 12, nullptr, old->ssl_ctx, KSSL_AUTH_USE_CLIENT_CERT, &target, copy, &hit);
  EXPECT_EQ(hit, nullptr);
  // Returning the held reference frees the entry and nulls the pointer.
  KuvISSLReleaseCacheEntry(&entry, 0);
  EXPECT_EQ(entry, nullptr);

  // New sessions get the new context.
  KSSL_HDL b = Session();
  ASSERT_EQ(KuvSSLSetSessionCredHdl(b, cred), 0);
  EXPECT_EQ(scripted::SessionContext(b), cred->ctx);
  // The old context goes with its last session.
  ClearTrace();
  // Ending a removes the old context's last user. The context is deleted without an error trace
  // and leaves the free list, whose head's next link is null again.
  ASSERT_EQ(KuvSSLSessionDone(&a), 0);
  EXPECT_TRUE(Has(Trace(), "KuvISSLDeleteCTX(): deleting SSL_CTX (cred \"client.pse\",refcount=0)\n")) << Trace();
  EXPECT_FALSE(Has(Trace(), "*** ERROR")) << Trace();
  EXPECT_EQ(scripted::contexts().freed.load(), 1);
  EXPECT_EQ(kssl_ctx_free_list->next, nullptr) << "the free list is empty again";
  // b used the current context, which the credential keeps, so freed stays at 1.
  ASSERT_EQ(KuvSSLSessionDone(&b), 0);
  EXPECT_EQ(scripted::contexts().freed.load(), 1) << "the current context stays";
}

TEST_F(CredTest, ReloadOfAServerContextFlushesItsCache) {
  Start();
  CRED_HDL cred = Cred("server.pse", KSSL_ROLE_SERVER);
  ct_level = 3;
  unsigned char reloaded = 0;
  // Even the if-changed mode reloads here. The old server context's cache is flushed once, and the
  // old context is freed at once because no session held it.
  ASSERT_EQ(KuvSSLReloadCredHdl(cred, KSSL_RELOAD_IFCHANGED, nullptr, -1, -1, &reloaded), 0);
  EXPECT_EQ(reloaded, 1);
  EXPECT_EQ(scripted::contexts().flushes.load(), 1);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "KuvISSLReloadCredHdl(): flushing srv cache for cred \"server.pse\"\n")) << t;
  EXPECT_TRUE(Has(t, "\"server.pse\"): Cache max/before/now = 8000/3/0\n")) << t;
  EXPECT_EQ(scripted::contexts().freed.load(), 1) << "no session held the old one";
  // Failure of the new context keeps the old one.
  scripted::script().createRc = KSSLERR_PSE_ERROR;
  KSSL_CTX *current = cred->ctx;
  EXPECT_EQ(KuvSSLReloadCredHdl(cred, KSSL_RELOAD_IFCHANGED, nullptr, -1, -1, &reloaded), KSSLERR_PSE_ERROR);
  EXPECT_EQ(reloaded, 0);
  EXPECT_EQ(cred->ctx, current);
  // The current context has no session users, so its refcount is still 0.
  EXPECT_EQ(current->refcount, 0);
}

TEST_F(CredTest, ReloadByName) {
  Start();
  Cred("a.pse", KSSL_ROLE_CLIENT);
  Cred("a.pse", KSSL_ROLE_SERVER);
  Cred("b.pse", KSSL_ROLE_SERVER);
  int count = 0;
  // "a" matches a.pse in both roles, so two entries reload, each through the operation table's
  // ReloadCredHdl.
  ASSERT_EQ(KuvSSLReloadCredential("a", 0, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(scripted::Count("ReloadCredHdl"), 2);
  ct_level = 2;
  // A name that no entry has is not an error; count is 0 and level 2 traces the miss.
  ASSERT_EQ(KuvSSLReloadCredential("c.pse", 1, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(Has(Trace(), "  KuvSSL_Reload(): No active KSSL credential matches name \"c.pse\"\n")) << Trace();
  // With a null name all three entries are reloaded.
  ASSERT_EQ(KuvISSLReloadCredential(nullptr, 1, 1, &count), 0);
  EXPECT_EQ(count, 3) << "all of them";
  // An entry running on its fallback PSE answers to the fallback's name too.
  scripted::script().missingPse = "own.pse";
  CRED_HDL fb = nullptr;
  unsigned char used = 0;
  ASSERT_EQ(KuvISSLAddCredential(&scripted::ctxOps, "own.pse", "fallback.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1,
                                 &used, &fb),
            0);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(fb->fallback_active, 1);
  EXPECT_STREQ(fb->ctx->cred_name, "fallback.pse");
  ASSERT_EQ(KuvSSLReloadCredential("fallback.pse", 1, &count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(CredTest, ContextUsersNeverGoBelowZero) {
  Start();
  CRED_HDL cred = Cred("client.pse", KSSL_ROLE_CLIENT);
  KSSL_CTX *ctx = cred->ctx;
  ct_level = 1;
  // Releases through a copy, which the call nulls. The context had no users, so its count stays at
  // 0 and an error is traced instead.
  KSSL_CTX *place = ctx;
  KuvISSLReleaseCTX(&place, 0);
  EXPECT_EQ(place, nullptr);
  EXPECT_EQ(ctx->refcount, 0);
  EXPECT_TRUE(Has(Trace(), "KuvISSLReleaseCTX(): ref_count==0! for cred \"client.pse\"!")) << Trace();
  EXPECT_EQ(scripted::contexts().freed.load(), 0) << "the current context of its credential stays";
  // Deleting a context that still has users says so.
  KSSL_CTX *lone = nullptr;
  // A context created outside any credential, with the cipher string HIGH and cache settings 10
  // and 100.
  ASSERT_EQ(KuvISSLCreateCTX(&scripted::ctxOps, "lone.pse", nullptr, KSSL_ROLE_SERVER, "HIGH", 10, 100, nullptr,
                             nullptr, &lone),
            0);
  EXPECT_STREQ(lone->csuites, "HIGH");
  // Takes one user so the delete below finds refcount 1. The delete traces an error yet still
  // deletes the context and nulls the pointer.
  KuvISSLUseCTXwithMTX(lone);
  ClearTrace();
  KuvISSLDeleteCTX(&lone, 0);
  EXPECT_EQ(lone, nullptr);
  EXPECT_TRUE(Has(Trace(), "*** ERROR => KuvISSLDeleteCTX(): deleting SSL_CTX (cred \"lone.pse\",refcount=1)"))
      << Trace();
}

TEST_F(CredTest, CacheSettingsOfACredential) {
  Start();
  CRED_HDL cred = nullptr;
  // The requested size 200000 and lifetime 3 are stored as 100000 and 10, so the size is capped
  // and the lifetime raised.
  ASSERT_EQ(KuvSSLCreateCredHdl("server.pse", KSSL_ROLE_SERVER, nullptr, 200000, 3, &cred), 0);
  EXPECT_EQ(cred->ctx->cache_size, 100000);
  EXPECT_EQ(cred->ctx->cache_lifetime, 10);
  // Sets the lifetime to 600 and triggers one flush.
  ASSERT_EQ(KuvSSLModifyCacheByCredHdl(cred, 1, 50, 600), 0);
  EXPECT_EQ(cred->ctx->cache_lifetime, 600);
  EXPECT_EQ(scripted::contexts().flushes.load(), 1);
  // A reload keeps the settings unless it gets new ones.
  unsigned char reloaded = 0;
  // A size and lifetime of -1 keep the current values while the cipher string changes.
  ASSERT_EQ(KuvSSLReloadCredHdl(cred, 1, "HIGH", -1, -1, &reloaded), 0);
  EXPECT_EQ(cred->ctx->cache_size, 100000);
  EXPECT_EQ(cred->ctx->cache_lifetime, 600);
  EXPECT_STREQ(cred->ctx->csuites, "HIGH");
  // The new size applies, and the cipher string from the previous reload is kept.
  ASSERT_EQ(KuvSSLReloadCredHdl(cred, 1, nullptr, 20, -1, &reloaded), 0);
  EXPECT_EQ(cred->ctx->cache_size, 20);
  EXPECT_STREQ(cred->ctx->csuites, "HIGH");
}

TEST_F(CredTest, ServerCacheExpiry) {
  // Static, so the captureless clock lambda can reach it.
  static int64_t now = 1000;
  kssl_clock = [] { return now; };
  Start();
  CRED_HDL cred = nullptr;
  ASSERT_EQ(KuvSSLCreateCredHdl("server.pse", KSSL_ROLE_SERVER, nullptr, 100, 600, &cred), 0);
  KSSL_CTX *ctx = cred->ctx;
  ct_level = 3;
  // The first call only schedules: 1000 plus a tenth of the 600-second lifetime gives 1060.
  KuvISSLServerCacheExpiration(ctx, 0);
  EXPECT_EQ(ctx->next_srv_cache_cleanup, 1060) << "a tenth of the lifetime";
  EXPECT_EQ(scripted::contexts().cleanups.load(), 0) << "the first time only sets the time";
  // At 1059 the clean-up is not yet due; at 1060 it runs and the next one is set 60 seconds later,
  // at 1120.
  now = 1059;
  KuvISSLServerCacheExpiration(ctx, 0);
  EXPECT_EQ(scripted::contexts().cleanups.load(), 0);
  now = 1060;
  KuvISSLServerCacheExpiration(ctx, 0);
  EXPECT_EQ(scripted::contexts().cleanups.load(), 1);
  EXPECT_EQ(ctx->next_srv_cache_cleanup, 1120);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "KuvISSLServerCacheExpiration(): Calling ServerCacheCleanup() (lifetime=1440)\n")) << t;
  EXPECT_TRUE(Has(t, "KuvISSLServerCacheExpiration(srv,\"server.pse\"): Cache max/before/now = 100/2/1\n")) << t;
  // Passing 1 forces a clean-up whatever the schedule says.
  KuvISSLServerCacheExpiration(ctx, 1);
  EXPECT_EQ(scripted::contexts().cleanups.load(), 2) << "forced";
  // The step stays between 20 and 120 seconds; no cache, no clean-up.
  ctx->cache_lifetime = 14400;
  KuvISSLServerCacheExpiration(ctx, 1);
  EXPECT_EQ(ctx->next_srv_cache_cleanup, now + 120);
  ctx->cache_lifetime = 10;
  KuvISSLServerCacheExpiration(ctx, 1);
  EXPECT_EQ(ctx->next_srv_cache_cleanup, now + 20);
  // With size 0 even the forced call does no clean-up, so the count stays at 4.
  ctx->cache_size = 0;
  KuvISSLServerCacheExpiration(ctx, 1);
  EXPECT_EQ(scripted::contexts().cleanups.load(), 4);
}

} // namespace
