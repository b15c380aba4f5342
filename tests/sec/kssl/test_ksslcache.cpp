// The client session cache: keys, least recently used order, lifetimes,
// the periodic clean-up, and entries that sessions still hold after they
// left the cache.
#include <map>
#include <string>

#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

// Exercises the client session cache through KuvISSLAddToCache, KuvISSLUseSessionCache,
// KuvISSLReleaseCacheEntry and the flush and delete calls, using two client contexts built from
// separate credentials. The fixture points the library clock at the global now, so a test moves
// time by adding seconds to it. The cache calls the callbacks FreeSession and CopySession, which
// bump the freed and copies counters. A test adds entries with Add and usually gives the adder's
// reference back at once. It then checks kssl_cache_elems, the counters, the trace text and what
// Find returns.
int64_t now = 100000;
// Counts FreeSession calls, that is, how many cached session objects the cache has let go.
int freed = 0;
int copies = 0;
// When set, CopySession still writes the session into the target but returns -1, which drives the
// lookup's failed-copy path.
bool copyFails = false;

void FreeSession(void *) { ++freed; }
// Hands the cached session over by writing it into *target, so target must point at a void
// pointer; Find passes the address of a local one.
int CopySession(void *target, void *session) {
  ++copies;
  *static_cast<void **>(target) = session;
  return copyFails ? -1 : 0;
}

class CacheTest : public KsslTest {
 protected:
  void SetUp() override {
    KsslTest::SetUp();
    // These are file-level globals shared by every test, so each test resets them to the same
    // start time and zero counts.
    now = 100000;
    freed = copies = 0;
    copyFails = false;
    // A captureless lambda can serve as the clock because now is a global rather than a member.
    kssl_clock = [] { return now; };
  }
  void TearDown() override {
    // Gives back the reference that each KuvISSLUseCTXbyCredHdl call took, skipping a context that
    // setup never obtained.
    for (KSSL_CTX **c : {&ctxA_, &ctxB_})
      if (*c != nullptr) {
        // The release writes null through its argument, so a local copy is passed and the fixture
        // pointer is left unchanged.
        KSSL_CTX *place = *c;
        KuvISSLReleaseCTX(&place, 0);
      }
    KuvSSLDone();
    // The check runs after shutdown, so any context reference a test failed to give back shows up
    // here as a live context.
    EXPECT_EQ(scripted::contexts().live.load(), 0);
    KsslTest::TearDown();
  }

  // Starts the library with the client cache limited to size entries and lifetime seconds, both
  // named in opt_flags. It then makes client credentials a.pse and b.pse and takes a context from
  // each, giving two contexts whose entries are keyed apart.
  void StartWithCache(int size, int lifetime = 600) {
    kuvssl_init_params p = {};
    p.opt_flags = KSSL_OPT_CLI_CACHE_SIZE | KSSL_OPT_CLI_CACHE_LIFETIME;
    p.client_cache_size = size;
    p.client_cache_lifetime = lifetime;
    Start(&p);
    CRED_HDL a = nullptr, b = nullptr;
    ASSERT_EQ(KuvSSLCreateCredHdl("a.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1, &a), 0);
    ASSERT_EQ(KuvSSLCreateCredHdl("b.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1, &b), 0);
    ASSERT_EQ(KuvISSLUseCTXbyCredHdl(a, &ctxA_), 0);
    ASSERT_EQ(KuvISSLUseCTXbyCredHdl(b, &ctxB_), 0);
  }

  // Returns the new entry together with the reference held by the adding session, which the caller
  // must return with KuvISSLReleaseCacheEntry. With a cache of size zero the entry is null. The
  // session stored is the address of sessions_[host], so each host always stores the same address.
  KSSL_CACHE_ENTRY *Add(const std::string &host, KSSL_CTX *ctx, int auth = KSSL_AUTH_USE_CLIENT_CERT,
                        const char *extra = nullptr) {
    KSSL_CACHE_ENTRY *e = nullptr;
    EXPECT_EQ(KuvISSLAddToCache(host.c_str(), static_cast<int64_t>(host.size()), extra, ctx, auth,
                                &sessions_[host], FreeSession, &e),
              0);
    return e;
  }

  // The entry a lookup finds, or null.
  KSSL_CACHE_ENTRY *Find(const std::string &host, KSSL_CTX *ctx, int auth = KSSL_AUTH_USE_CLIENT_CERT,
                         const char *extra = nullptr) {
    // Preset to a non-null value so a miss shows only if the lookup itself writes null.
    KSSL_CACHE_ENTRY *e = reinterpret_cast<KSSL_CACHE_ENTRY *>(8);
    void *target = nullptr;
    EXPECT_EQ(KuvISSLUseSessionCache(host.c_str(), static_cast<int64_t>(host.size()), extra, ctx->ssl_ctx, auth,
                                     &target, CopySession, &e),
              0);
    return e;
  }

  KSSL_CTX *ctxA_ = nullptr, *ctxB_ = nullptr;
  // Gives each host an int with a stable address to serve as its cached session.
  std::map<std::string, int> sessions_;
};

TEST_F(CacheTest, SizeZeroKeepsNothing) {
  StartWithCache(0);
  // Raises the trace level so the lookup's message is recorded for the check below.
  ct_level = 3;
  EXPECT_EQ(Add("a.example", ctxA_), nullptr);
  EXPECT_EQ(kssl_cache_elems, 0);
  EXPECT_EQ(Find("a.example", ctxA_), nullptr);
  EXPECT_TRUE(Has(Trace(), "KuvISSLUseSessionCache(): Creating NEW cli session (0 cached)\n")) << Trace();
}

TEST_F(CacheTest, LeastRecentlyUsedGoesFirst) {
  StartWithCache(2);
  KSSL_CACHE_ENTRY *a = Add("a.example", ctxA_);
  KSSL_CACHE_ENTRY *b = Add("b.example", ctxA_);
  // The sessions that added them give them back.
  KuvISSLReleaseCacheEntry(&a, 0);
  KuvISSLReleaseCacheEntry(&b, 0);
  EXPECT_EQ(kssl_cache_elems, 2);
  // Both slots are full and no entry is held, so adding c evicts the least recently used entry, a,
  // and frees its session once.
  KSSL_CACHE_ENTRY *c = Add("c.example", ctxA_);
  KuvISSLReleaseCacheEntry(&c, 0);
  EXPECT_EQ(kssl_cache_elems, 2);
  EXPECT_EQ(Find("a.example", ctxA_), nullptr) << "pushed out";
  EXPECT_EQ(freed, 1);
  // Using b makes it the most recent: d pushes c out.
  KSSL_CACHE_ENTRY *hit = Find("b.example", ctxA_);
  ASSERT_NE(hit, nullptr);
  // The count of 1 is the lookup's own reference, since b's adder has already released its
  // reference.
  EXPECT_EQ(hit->refcount, 1);
  EXPECT_EQ(copies, 1);
  KuvISSLReleaseCacheEntry(&hit, 0);
  // After the hit the order from oldest to newest is c then b, so d evicts c and freed reaches 2.
  KSSL_CACHE_ENTRY *d = Add("d.example", ctxA_);
  KuvISSLReleaseCacheEntry(&d, 0);
  EXPECT_EQ(Find("c.example", ctxA_), nullptr);
  KSSL_CACHE_ENTRY *again = Find("b.example", ctxA_);
  EXPECT_NE(again, nullptr);
  KuvISSLReleaseCacheEntry(&again, 0);
  EXPECT_EQ(freed, 2);
}

TEST_F(CacheTest, KeysOfALookup) {
  StartWithCache(10);
  KSSL_CACHE_ENTRY *plain = Add("Host.Example", ctxA_);
  KSSL_CACHE_ENTRY *extra = Add("x.example", ctxA_, KSSL_AUTH_USE_CLIENT_CERT, "alpn=h2");
  struct Case {
    const char *host;
    KSSL_CTX **ctx;
    int auth;
    const char *extra;
    bool hit;
  };
  // The host matches without regard to case, but the context, the auth mode and the extra string
  // must match exactly. A prefix of the host or a longer extra string misses, and an entry added
  // with extra is not found by a lookup without it.
  const Case cases[] = {
      {"host.example", &ctxA_, KSSL_AUTH_USE_CLIENT_CERT, nullptr, true},
      {"HOST.EXAMPLE", &ctxA_, KSSL_AUTH_USE_CLIENT_CERT, nullptr, true},
      {"host.example", &ctxB_, KSSL_AUTH_USE_CLIENT_CERT, nullptr, false},
      {"host.example", &ctxA_, KSSL_AUTH_NO_CLIENT_CERT, nullptr, false},
      {"host.example", &ctxA_, KSSL_AUTH_USE_CLIENT_CERT, "alpn=h2", false},
      {"host.exampl", &ctxA_, KSSL_AUTH_USE_CLIENT_CERT, nullptr, false},
      {"x.example", &ctxA_, KSSL_AUTH_USE_CLIENT_CERT, "alpn=h2", true},
      {"x.example", &ctxA_, KSSL_AUTH_USE_CLIENT_CERT, "ALPN=h2", false},
      {"x.example", &ctxA_, KSSL_AUTH_USE_CLIENT_CERT, nullptr, false},
      {"x.example", &ctxA_, KSSL_AUTH_USE_CLIENT_CERT, "alpn=h2x", false},
  };
  ct_level = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << " " << c.auth << " " << (c.extra ? c.extra : "-"));
    ClearTrace();
    KSSL_CACHE_ENTRY *e = Find(c.host, *c.ctx, c.auth, c.extra);
    EXPECT_EQ(e != nullptr, c.hit);
    // Each lookup's trace reads "Trying resume" on a hit and "Creating NEW" on a miss.
    EXPECT_TRUE(Has(Trace(), c.hit ? "Trying resume" : "Creating NEW")) << Trace();
    // Also called after misses, when e is null.
    KuvISSLReleaseCacheEntry(&e, 0);
  }
  ClearTrace();
  // The anonymous auth mode misses and is traced as an anon-cli session, together with the two
  // entries still cached.
  Find("host.example", ctxA_, KSSL_AUTH_ANON_SRVCERT_NO_VERIFY);
  EXPECT_TRUE(Has(Trace(), "Creating NEW anon-cli session (2 cached)")) << Trace();
  KuvISSLReleaseCacheEntry(&plain, 0);
  KuvISSLReleaseCacheEntry(&extra, 0);
}

TEST_F(CacheTest, ExpiredEntriesAndFailedCopies) {
  StartWithCache(10, 600);
  KSSL_CACHE_ENTRY *a = Add("a.example", ctxA_);
  KuvISSLReleaseCacheEntry(&a, 0);
  // Exactly one lifetime after the add, the entry still resumes.
  now += 600;
  KSSL_CACHE_ENTRY *e = Find("a.example", ctxA_);
  ASSERT_NE(e, nullptr) << "valid for its whole lifetime";
  KuvISSLReleaseCacheEntry(&e, 0);
  // One second more and the lookup removes the entry and frees its session instead of returning
  // it.
  now += 1;
  EXPECT_EQ(Find("a.example", ctxA_), nullptr);
  EXPECT_EQ(kssl_cache_elems, 0) << "removed when the lookup met it";
  EXPECT_EQ(freed, 1);
  // A session that cannot take the cached one drops the entry.
  KSSL_CACHE_ENTRY *b = Add("b.example", ctxA_);
  KuvISSLReleaseCacheEntry(&b, 0);
  // With copying failing, the lookup finds b but removes it and reports a miss, which leaves the
  // cache empty.
  copyFails = true;
  ct_level = 3;
  EXPECT_EQ(Find("b.example", ctxA_), nullptr);
  EXPECT_TRUE(Has(Trace(), "KuvISSLUseSessionCache(): CopySessionBySSL() failed\n")) << Trace();
  EXPECT_EQ(kssl_cache_elems, 0);
}

TEST_F(CacheTest, PeriodicCleanUp) {
  StartWithCache(10, 600);
  for (const char *h : {"a", "b"}) {
    KSSL_CACHE_ENTRY *e = Add(h, ctxA_);
    KuvISSLReleaseCacheEntry(&e, 0);
  }
  now += 400;
  KSSL_CACHE_ENTRY *c = Add("c", ctxA_);
  KuvISSLReleaseCacheEntry(&c, 0);
  EXPECT_EQ(kssl_cache_elems, 3);
  // The start-up's flush set the next clean-up 10 seconds after it; it runs
  // once that lies a lifetime back.
  now += 211;
  ct_level = 2;
  KSSL_CACHE_ENTRY *d = Add("d", ctxA_);
  KuvISSLReleaseCacheEntry(&d, 0);
  EXPECT_TRUE(Has(Trace(), "  Client SSL cache cleanup: 2 removed, 1 still in cache (max 10)\n")) << Trace();
  EXPECT_EQ(kssl_cache_elems, 2);
  EXPECT_EQ(freed, 2);
}

TEST_F(CacheTest, RemovedEntriesStayWhileHeld) {
  StartWithCache(10);
  KSSL_CACHE_ENTRY *held = Add("a.example", ctxA_);
  // A lookup of an entry that is still held returns that same entry and adds a second reference.
  KSSL_CACHE_ENTRY *resumed = Find("a.example", ctxA_);
  ASSERT_EQ(resumed, held);
  EXPECT_EQ(held->refcount, 2);
  int32_t n = 0;
  // A context that owns no entries flushes none; n reports how many were removed.
  KuvISSLFlushCacheByCTX(ctxB_, 0, &n);
  EXPECT_EQ(n, 0);
  // The flush takes the entry out of the cache even though two references are still out.
  KuvISSLFlushCacheByCTX(ctxA_, 0, &n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(kssl_cache_elems, 0);
  EXPECT_EQ(freed, 1) << "its session object goes at once";
  EXPECT_EQ(held->released, 1);
  EXPECT_EQ(held->ctx, nullptr) << "and its user of the context";
  KuvISSLReleaseCacheEntry(&resumed, 0);
  EXPECT_EQ(held->refcount, 1) << "still on the release queue";
  ct_level = 1;
  KuvISSLReleaseCacheEntry(&held, 0);
  // At trace level 1, an empty trace shows that the last release went through without a complaint.
  EXPECT_EQ(Trace(), "") << "found on the queue and freed";
  // Deleting with the also-release flag gives the caller's reference back.
  KSSL_CACHE_ENTRY *e = Add("b.example", ctxA_);
  KuvISSLDeleteFromCache(&e, 0, 1);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(kssl_cache_elems, 0);
}

} // namespace
