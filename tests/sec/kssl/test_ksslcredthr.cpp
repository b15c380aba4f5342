// Sessions on threads attach, use and release credentials and bundles while
// another thread reloads credentials and flushes the caches (ThreadSanitizer
// run).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

// Runs three worker threads of 150 sessions each against a reloader thread, so a race checker can
// watch shared credential, context and cache state. Worker 0 resolves the server credential
// through a bundle, worker 1 attaches the client credential by handle, and worker 2 attaches it by
// name. Workers 1 and 2 then look up or add a client cache entry. Until the workers finish, the
// reloader alternates full reloads of the server and client credentials, reloads client.pse by
// name, and flushes the server cache. Every fifth round it also flushes the client cache. The
// helpers are free and copy callbacks that do nothing.
void FreeNothing(void *) {}
int CopyNothing(void *, void *) { return 0; }

TEST_F(KsslTest, CredentialsAndBundlesUnderReloads) {
  Start();
  CRED_HDL srv = nullptr, cli = nullptr;
  ASSERT_EQ(KuvSSLCreateCredHdl("server.pse", KSSL_ROLE_SERVER, nullptr, -1, -1, &srv), 0);
  ASSERT_EQ(KuvSSLCreateCredHdl("client.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1, &cli), 0);
  KSSL_CRED_BUNDLE *bundle = nullptr;
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(srv, "www.example", &bundle, nullptr, nullptr), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Any thread records a failure in one atomic, which is checked after all threads have joined.
  auto check = [&](int rc) {
    if (rc != 0)
      ++failures;
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, w] {
      int session = 0;
      for (int i = 0; i < 150; ++i) {
        KSSL_HDL s = nullptr;
        if (w == 0) {
          check(KuvSSLSessionInit(&s, KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT));
          check(KuvSSLSetSessionCredBundle(s, bundle));
          CRED_HDL c = nullptr;
          int kind = 0;
          KuvISSLGetServerCredFromBundle(s->cred_bundle, "www.example", &c, &kind);
          check(kind == KSSL_BUNDLE_KIND_NAME && c == srv ? 0 : -1);
          check(KuvSSLSetSessionCredHdl(s, c));
        } else {
          check(KuvSSLSessionInit(&s, KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT));
          // Worker 2 attaches by the short name "client", which matches client.pse.
          check(w == 1 ? KuvSSLSetSessionCredHdl(s, cli) : KuvSSLSetSessionCredential(s, "client"));
          KSSL_CTX *ctx = scripted::SessionContext(s);
          KSSL_CACHE_ENTRY *e = nullptr;
          void *target = nullptr;
          check(KuvISSLUseSessionCache("peer.example", 12, nullptr, ctx->ssl_ctx, KSSL_AUTH_USE_CLIENT_CERT, &target,
                                       CopyNothing, &e));
          // A miss, including one after a flush, adds the entry. Either way the worker returns its
          // reference before the session ends.
          if (e == nullptr)
            check(KuvISSLAddToCache("peer.example", 12, nullptr, ctx, KSSL_AUTH_USE_CLIENT_CERT, &session,
                                    FreeNothing, &e));
          KuvISSLReleaseCacheEntry(&e, 0);
        }
        check(KuvSSLSessionDone(&s));
      }
    });
  std::thread reloader([&] {
    int n = 0;
    while (!stop.load()) {
      unsigned char reloaded = 0;
      int count = 0;
      check(KuvSSLReloadCredHdl(n % 2 ? srv : cli, KSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded));
      check(KuvSSLReloadCredential("client.pse", KSSL_RELOAD_IFCHANGED, &count));
      check(KuvSSLModifyCacheByCredHdl(srv, 1, -1, -1));
      if (++n % 5 == 0)
        KuvISSLFlushClientCache(0);
      std::this_thread::yield();
    }
  });
  for (auto &t : workers) t.join();
  // stop is set only after the workers finish, so reloads overlap their whole run.
  stop = true;
  reloader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scripted::calls().liveSessions, 0);
  // After releasing the bundle and shutting down, no context may remain live.
  ASSERT_EQ(KuvSSLReleaseCredBundle(&bundle), 0);
  ASSERT_EQ(KuvSSLDone(), 0);
  EXPECT_EQ(scripted::contexts().live.load(), 0);
}

} // namespace
