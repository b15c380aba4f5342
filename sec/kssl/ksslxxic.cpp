// Inside the SSL adapter: the credential list, the SSL contexts with their
// users and the free list of replaced ones, credential bundles, and the
// client session cache. All of it changes under kssl_hdl_cache_mtx.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <initializer_list>

#include "base/dptrc/dptrc.h"
#include "sec/kssl/ksslxxi.h"

namespace {

// The default of kssl_clock: wall-clock seconds since the epoch.
int64_t SystemClock() { return static_cast<int64_t>(time(nullptr)); }

// The free list ends with this record, so that a context is on the list
// exactly when its link is set.
KSSL_CTX freeListEnd;

// Takes kssl_hdl_cache_mtx only when locked is 0; with 1 the caller already holds it. Unlock
// mirrors this, so each pair must get the same flag.
void Lock(int locked) {
  if (!locked)
    ThrMtxLock(&kssl_hdl_cache_mtx);
}

void Unlock(int locked) {
  if (!locked)
    ThrMtxUnlock(&kssl_hdl_cache_mtx);
}

// Keeps trace formats from receiving a null string.
const char *OrNull(const char *s) { return s != nullptr ? s : "<NULL>"; }

} // namespace

int32_t kssl_client_cred_count = 0;
int32_t kssl_server_cred_count = 0;
// An empty free list points at the end record, not at null, so a null link always means a current
// context.
KSSL_CTX *kssl_ctx_free_list = &freeListEnd;
KSSL_CLOCK_FN kssl_clock = SystemClock;
// Read once per bundle at creation; a later change leaves existing bundles at their own capacity.
int32_t kssl_cred_bundle_max_entries = 64;

// ---- credentials and contexts -----------------------------------------------------------

int KuvISSLCompareB7Filenames(const char *a, const char *b) { return strcmp(a, b); }

// Equal names, or names that differ only by a trailing ".pse" on one side, give 0; otherwise the
// strcmp order. Example: a "server.pse" (10), b "server" (6): la == lb + 4, a + 6 is ".pse" and
// the first 6 bytes match, so 0. Case counts: "server.pse" and "Server" differ.
int KuvISSLCompareB7PseNames(const char *a, const char *b) {
  int rc = strcmp(a, b);
  if (rc == 0)
    return 0;
  size_t la = strlen(a), lb = strlen(b);
  // "server.pse" and "server" name one PSE.
  if (la == lb + 4 && strcmp(a + lb, ".pse") == 0 && strncmp(a, b, lb) == 0)
    return 0;
  if (lb == la + 4 && strcmp(b + la, ".pse") == 0 && strncmp(a, b, la) == 0)
    return 0;
  return rc;
}

// Client credentials fill the list from index 0 upward and server ones from the end downward.
// Example: list length 10 with 2 server credentials gives first 8, end 10. Any other role gets the
// empty range 0..0. The mutex is taken here, so callers must not hold it.
void KuvISSLGetCredCountMTX(KSSL_ROLE_T role, int32_t *first, int32_t *end) {
  ThrMtxLock(&kssl_hdl_cache_mtx);
  *first = *end = 0;
  if (role == KSSL_ROLE_CLIENT || role == KSSL_ROLE_ANON_CLIENT) {
    *first = 0;
    *end = kssl_client_cred_count;
  } else if (role == KSSL_ROLE_SERVER) {
    *first = kssl_cred_list_len - kssl_server_cred_count;
    *end = kssl_cred_list_len;
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
}

// Only the address is tested: inside the list and on an entry boundary. An unused slot between the
// client and server ranges also passes.
int KuvISSLCheckCredHdl(CRED_HDL cred) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(kssl_cred_list), at = reinterpret_cast<uintptr_t>(cred);
  if (kssl_cred_list == nullptr || at < base ||
      at >= base + static_cast<uintptr_t>(kssl_cred_list_len) * sizeof(KSSL_CRED_ENTRY) ||
      (at - base) % sizeof(KSSL_CRED_ENTRY) != 0)
    return KSSLERR_BAD_CRED_HDL;
  return 0;
}

// Adds one user for a caller that does not hold the mutex.
void KuvISSLUseCTXwithMTX(KSSL_CTX *ctx) {
  ThrMtxLock(&kssl_hdl_cache_mtx);
  ++ctx->refcount;
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
}

// On 0 the caller holds one user of the credential's current context and must return it with
// KuvISSLReleaseCTX. A credential without a context gives KSSLERR_CRED_NOT_FOUND with *ctx null.
int KuvISSLUseCTXbyCredHdl(CRED_HDL cred, KSSL_CTX **ctx) {
  *ctx = nullptr;
  if (KuvISSLCheckCredHdl(cred) != 0)
    return KSSLERR_BAD_CRED_HDL;
  ThrMtxLock(&kssl_hdl_cache_mtx);
  int rc = KSSLERR_CRED_NOT_FOUND;
  if (cred->ctx != nullptr) {
    ++cred->ctx->refcount;
    *ctx = cred->ctx;
    rc = 0;
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  return rc;
}

// The flag is ignored: nothing here locks. A context that still has users is traced as an error
// but is freed anyway. free_ctx runs only when both the library context and the table exist, so a
// half-built record from KuvISSLCreateCTX can come here too.
void KuvISSLDeleteCTX(KSSL_CTX **place, int) {
  static const char func[] = "KuvISSLDeleteCTX";
  KSSL_CTX *ctx = *place;
  if (ctx == nullptr)
    return;
  if (ctx->refcount != 0)
    KSSL_TRC_ERR("%.64s(): deleting SSL_CTX (cred \"%.250s\",refcount=%ld)\n", func, OrNull(ctx->cred_name),
                 ctx->refcount);
  else
    KuvISSLTrc(3, "%.64s(): deleting SSL_CTX (cred \"%.250s\",refcount=%ld)\n", func, OrNull(ctx->cred_name),
               ctx->refcount);
  free(ctx->cred_name);
  free(ctx->csuites);
  if (ctx->ssl_ctx != nullptr && ctx->ctx_ops != nullptr)
    ctx->ctx_ops->free_ctx(ctx->ssl_ctx);
  KuvISSLFreeAlpnList(&ctx->alpn_list);
  memset(static_cast<void *>(ctx), 0, sizeof *ctx);
  free(ctx);
  *place = nullptr;
}

// The caller's place is cleared first. A context whose count reaches 0 is freed only if it is on
// the free list (link set). A current context stays at 0 users because its credential still points
// at it. A count already at 0 is traced and not lowered.
void KuvISSLReleaseCTX(KSSL_CTX **place, int locked) {
  static const char func[] = "KuvISSLReleaseCTX";
  KSSL_CTX *ctx = *place;
  *place = nullptr;
  if (ctx == nullptr)
    return;
  Lock(locked);
  if (ctx->refcount > 0)
    --ctx->refcount;
  else
    KSSL_TRC_ERR("%.64s(): ref_count==0! for cred \"%.250s\"!\n", func, OrNull(ctx->cred_name));
  bool drop = false;
  if (ctx->refcount == 0 && ctx->next != nullptr) {
    // Walks the links from the head to the end record, keeping the address of the link to rewrite.
    KSSL_CTX **link = &kssl_ctx_free_list;
    while (*link != &freeListEnd && *link != ctx)
      link = &(*link)->next;
    if (*link == ctx) {
      *link = ctx->next;
      ctx->next = nullptr;
      drop = true;
    } else {
      KSSL_TRC_ERR("%.64s(): didn't find free_list entry for cred \"%.250s\"!\n", func, OrNull(ctx->cred_name));
    }
  }
  Unlock(locked);
  // Nothing reaches a context that left the free list: it goes outside the
  // mutex unless the caller holds it.
  if (drop)
    KuvISSLDeleteCTX(&ctx, 1);
}

// The new record starts with 0 users; the credential that stores it keeps it as current. ALPN and
// cipher suites are copied first, and ops->create gets the copies. cred_name records the name that
// actually loaded. Example: pse "a", fallback "b", create reports fb=1, so cred_name is "b".
int KuvISSLCreateCTX(const KSSL_CTX_FUNCS *ops, const char *pse, const char *fallback, KSSL_ROLE_T role,
                     const char *csuites, int32_t cacheSize, int32_t cacheLifetime, const KSSL_ALPN_LIST *alpn,
                     unsigned char *fallbackUsed, KSSL_CTX **place) {
  *place = nullptr;
  unsigned char fb = 0;
  KSSL_CTX *ctx = static_cast<KSSL_CTX *>(calloc(1, sizeof(KSSL_CTX)));
  if (ctx == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  ctx->ctx_ops = ops;
  ctx->role = role;
  ctx->cache_size = cacheSize;
  ctx->cache_lifetime = cacheLifetime;
  bool ok = true;
  if (alpn != nullptr && alpn->alpn_buf != nullptr && alpn->alpn_len > 0) {
    ctx->alpn_list.alpn_buf = static_cast<unsigned char *>(malloc(static_cast<size_t>(alpn->alpn_len)));
    ok = ctx->alpn_list.alpn_buf != nullptr;
    if (ok) {
      memcpy(ctx->alpn_list.alpn_buf, alpn->alpn_buf, static_cast<size_t>(alpn->alpn_len));
      ctx->alpn_list.alpn_len = alpn->alpn_len;
      ctx->alpn_list.alpn_count = alpn->alpn_count;
    }
  }
  if (ok && csuites != nullptr)
    ok = (ctx->csuites = strdup(csuites)) != nullptr;
  if (!ok) {
    // Only the copies exist here; ssl_ctx is still null, so free_ctx is not called.
    KuvISSLDeleteCTX(&ctx, 0);
    return KSSLERR_OUT_OF_MEMORY;
  }
  int rc = ops->create(role, pse, fallback, ctx->csuites, cacheSize, cacheLifetime, &ctx->alpn_list, &fb,
                       &ctx->ssl_ctx, &ctx->csuites_in_use);
  if (rc == 0) {
    const char *name = fb && fallback != nullptr ? fallback : pse;
    if ((ctx->cred_name = strdup(name != nullptr ? name : "")) == nullptr)
      rc = KSSLERR_OUT_OF_MEMORY;
  }
  if (rc != 0) {
    KuvISSLDeleteCTX(&ctx, 0);
    return rc;
  }
  // The result of the lifetime check is not used. Anonymous clients have no own certificate and
  // skip it.
  if (role != KSSL_ROLE_ANON_CLIENT && ops->check_lifetime != nullptr)
    ops->check_lifetime(ctx->ssl_ctx, role, ctx->cred_name);
  if (fallbackUsed != nullptr)
    *fallbackUsed = fb;
  *place = ctx;
  return 0;
}

// Cache values are normalised before the context is made. The context carries no ALPN list. The
// entry is claimed under the mutex only after everything that can fail has succeeded, so a failure
// leaves the list as it was.
int KuvISSLAddCredential(const KSSL_CTX_FUNCS *ops, const char *pse, const char *fallback, KSSL_ROLE_T role,
                         const char *csuites, int32_t cacheSize, int32_t cacheLifetime, unsigned char *fallbackUsed,
                         CRED_HDL *cred) {
  static const char func[] = "KuvISSLAddCredential";
  *cred = nullptr;
  KuvISSLVerifyCTXCacheParams(role, &cacheSize, &cacheLifetime);
  unsigned char fb = 0;
  KSSL_CTX *ctx = nullptr;
  int rc = KuvISSLCreateCTX(ops, pse, fallback, role, csuites, cacheSize, cacheLifetime, nullptr, &fb, &ctx);
  if (rc != 0) {
    KSSL_TRC_ERR("%s(): Error %.64s trying to create %.32s Credential\n        for \"%s\"\n", func,
                 KuvISSLErrorName(rc), KuvISSLRoleName(role), OrNull(pse));
    return rc;
  }
  char *name = strdup(pse != nullptr ? pse : "");
  char *alt = fallback != nullptr ? strdup(fallback) : nullptr;
  if (name == nullptr || (fallback != nullptr && alt == nullptr)) {
    free(name);
    free(alt);
    KuvISSLDeleteCTX(&ctx, 0);
    return KSSLERR_OUT_OF_MEMORY;
  }
  ThrMtxLock(&kssl_hdl_cache_mtx);
  KSSL_CRED_ENTRY *e = nullptr;
  // One entry always stays free.
  if (kssl_server_cred_count + kssl_client_cred_count + 1 < kssl_cred_list_len) {
    // Example: length 10 with 4 client and 4 server entries: 9 < 10, so a slot is taken. With 5
    // and 4: 10 is not < 10, so it is refused. At most length − 1 entries are used. A role that is
    // neither client nor server also gets no entry and the same error.
    if (role == KSSL_ROLE_SERVER)
      e = &kssl_cred_list[kssl_cred_list_len - ++kssl_server_cred_count];
    else if (role == KSSL_ROLE_CLIENT || role == KSSL_ROLE_ANON_CLIENT)
      e = &kssl_cred_list[kssl_client_cred_count++];
  }
  if (e != nullptr) {
    e->ctx = ctx;
    e->pse_name = name;
    e->alt_pse_name = alt;
    e->role = role;
    e->has_alt_name = fallback != nullptr;
    e->fallback_active = fb;
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  if (e == nullptr) {
    KSSL_TRC_ERR("%.64s(): max. number of creds in use (ssl/cred_cache_size=%d)\n", func, kssl_cred_list_len);
    free(name);
    free(alt);
    KuvISSLDeleteCTX(&ctx, 0);
    return KSSLERR_OUT_OF_MEMORY;
  }
  if (fallbackUsed != nullptr)
    *fallbackUsed = fb;
  *cred = e;
  return 0;
}

// Reuses the first credential of the role whose name matches the PSE name, with the ".pse"
// equivalence. Otherwise it adds one with default cipher suites and cache values (-1). Either way
// the caller gets one user of the current context, and h, when given, records the credential.
int KuvISSLFindOrCreateCTX(KSSL_HDL h, const KSSL_CTX_FUNCS *ops, const char *pse, KSSL_ROLE_T role,
                           KSSL_CTX **ctx) {
  *ctx = nullptr;
  if (role < KSSL_ROLE_CLIENT || role > KSSL_ROLE_ANON_CLIENT)
    return KSSLERR_BAD_ROLE;
  int32_t first = 0, end = 0;
  KuvISSLGetCredCountMTX(role, &first, &end);
  CRED_HDL cred = nullptr;
  ThrMtxLock(&kssl_hdl_cache_mtx);
  for (int32_t i = first; i < end && cred == nullptr; ++i)
    if (kssl_cred_list[i].role == role && kssl_cred_list[i].pse_name != nullptr &&
        KuvISSLCompareB7PseNames(kssl_cred_list[i].pse_name, pse) == 0)
      cred = &kssl_cred_list[i];
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  if (cred == nullptr) {
    int rc = KuvISSLAddCredential(ops, pse, nullptr, role, nullptr, -1, -1, nullptr, &cred);
    if (rc != 0)
      return rc;
  }
  int rc = KuvISSLUseCTXbyCredHdl(cred, ctx);
  if (rc == 0 && h != nullptr)
    h->cred_hdl = cred;
  return rc;
}

// method is ignored. A user of the current context (old) is taken first, so it survives while the
// new one is built. Missing cipher suites and negative cache values come from old, as do ops, role
// and ALPN. The swap and the move onto the free list happen under one lock.
int KuvISSLReloadCredHdl(CRED_HDL cred, int, const char *pse, const char *fallback, const char *csuites,
                         int32_t cacheSize, int32_t cacheLifetime, unsigned char *fallbackUsed,
                         unsigned char *reloaded) {
  static const char func[] = "KuvISSLReloadCredHdl";
  if (reloaded != nullptr)
    *reloaded = 0;
  KSSL_CTX *old = nullptr;
  int rc = KuvISSLUseCTXbyCredHdl(cred, &old);
  if (rc != 0)
    return rc;
  if (cacheSize < 0)
    cacheSize = old->cache_size;
  if (cacheLifetime < 0)
    cacheLifetime = old->cache_lifetime;
  if (csuites == nullptr)
    csuites = old->csuites;
  KuvISSLVerifyCTXCacheParams(old->role, &cacheSize, &cacheLifetime);
  unsigned char fb = 0;
  KSSL_CTX *fresh = nullptr;
  rc = KuvISSLCreateCTX(old->ctx_ops, pse, fallback, old->role, csuites, cacheSize, cacheLifetime, &old->alpn_list,
                        &fb, &fresh);
  if (rc != 0) {
    KuvISSLReleaseCTX(&old, 0);
    return rc;
  }
  ThrMtxLock(&kssl_hdl_cache_mtx);
  KSSL_CTX *replaced = cred->ctx;
  cred->ctx = fresh;
  cred->fallback_active = fb;
  replaced->next = kssl_ctx_free_list;
  kssl_ctx_free_list = replaced;
  // Another reload replaced ours meanwhile: the one replaced now gets a user
  // of its own, so that the releases below balance.
  KSSL_CTX *extra = nullptr;
  if (replaced != old) {
    // Only a release deletes a free-list context. Without this user, a replaced context with no
    // users would stay there until KuvISSLCleanupCredsAndCTX. The release at the end frees it if
    // nobody else uses it.
    ++replaced->refcount;
    extra = replaced;
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  if (reloaded != nullptr)
    *reloaded = 1;
  if (fallbackUsed != nullptr)
    *fallbackUsed = fb;
  // Sessions of the replaced context are no longer offered for resumption.
  if (replaced->role == KSSL_ROLE_SERVER) {
    int32_t before = -1, after = -1;
    KuvISSLTrc(3, "%s(): flushing srv cache for cred \"%.250s\"\n", func, OrNull(replaced->cred_name));
    replaced->ctx_ops->modify_cache(replaced->ssl_ctx, replaced->role, replaced->cache_size, 1, &before, &after);
    KuvISSLTrc(3, "  %.64s(%.10s,%p,\"%.256s\"): Cache max/before/now = %d/%d/%d\n", func,
               KuvISSLRoleAbbrev(replaced->role), replaced->ssl_ctx, OrNull(replaced->cred_name), replaced->cache_size,
               before, after);
  } else {
    // Client cache entries each hold a user of their context, so flushing them also lets the
    // replaced context reach 0.
    int32_t n = 0;
    KuvISSLFlushCacheByCTX(replaced, 0, &n);
    KuvISSLTrc(3, "%s(): flushed cli cache for cred \"%.250s\" (%d entries)\n", func, OrNull(replaced->cred_name), n);
  }
  KuvISSLReleaseCTX(&extra, 0);
  KuvISSLReleaseCTX(&old, 0);
  return 0;
}

// Goes over the server range, then the client range, which also holds anonymous clients. An entry
// is taken when all is set, its name matches, or its active fallback name matches. Reloads go
// through the implementation with unchanged cipher suites and cache values. The result is the
// first failure, else the last result. count counts only reloads that happened.
int KuvISSLReloadCredential(const char *pse, int method, int all, int32_t *count) {
  *count = 0;
  int rc = 0, firstRc = 0;
  bool any = false;
  for (KSSL_ROLE_T role : {KSSL_ROLE_SERVER, KSSL_ROLE_CLIENT}) {
    int32_t first = 0, end = 0;
    KuvISSLGetCredCountMTX(role, &first, &end);
    for (int32_t i = first; i < end; ++i) {
      KSSL_CRED_ENTRY *e = &kssl_cred_list[i];
      bool takes = all || (pse != nullptr && e->pse_name != nullptr && KuvISSLCompareB7PseNames(e->pse_name, pse) == 0) ||
                   (pse != nullptr && e->fallback_active && e->alt_pse_name != nullptr &&
                    KuvISSLCompareB7PseNames(e->alt_pse_name, pse) == 0);
      if (!takes)
        continue;
      any = true;
      unsigned char reloaded = 0;
      rc = fp_SSLwrap->ReloadCredHdl(e, method, nullptr, -1, -1, &reloaded);
      if (rc != 0 && firstRc == 0)
        firstRc = rc;
      *count += reloaded ? 1 : 0;
    }
  }
  if (!any)
    KuvISSLTrc(2, "  KuvSSL_Reload(): No active KSSL credential matches name \"%.256s\"\n", OrNull(pse));
  return firstRc != 0 ? firstRc : rc;
}

// A positive normalised lifetime is stored in the context. Size and flush go to the library's
// cache through modify_cache, whose result is returned.
int KuvISSLModifyCacheByCredHdl(CRED_HDL cred, unsigned char flush, int32_t cacheSize, int32_t cacheLifetime) {
  static const char func[] = "KuvISSLModifyCacheByCredHdl";
  KSSL_CTX *ctx = nullptr;
  int rc = KuvISSLUseCTXbyCredHdl(cred, &ctx);
  if (rc != 0)
    return rc;
  KuvISSLVerifyCTXCacheParams(ctx->role, &cacheSize, &cacheLifetime);
  if (cacheLifetime > 0) {
    ThrMtxLock(&kssl_hdl_cache_mtx);
    ctx->cache_lifetime = cacheLifetime;
    ThrMtxUnlock(&kssl_hdl_cache_mtx);
  }
  int32_t before = -1, after = -1;
  rc = ctx->ctx_ops->modify_cache(ctx->ssl_ctx, ctx->role, cacheSize, flush, &before, &after);
  KuvISSLTrc(3, "  %.64s(%.10s,%p,\"%.256s\"): Cache max/before/now = %d/%d/%d\n", func, KuvISSLRoleAbbrev(ctx->role),
             ctx->ssl_ctx, OrNull(ctx->cred_name), cacheSize, before, after);
  KuvISSLReleaseCTX(&ctx, 0);
  return rc;
}

// Runs at most once per interval unless forced. The interval is a tenth of the lifetime, kept
// within 20..120 seconds. Examples: 300 gives 30, 100 gives 20, 14400 gives 120. The very first
// call only sets the schedule and cleans nothing, even when forced. The cleanup itself runs
// outside the mutex.
void KuvISSLServerCacheExpiration(KSSL_CTX *ctx, int force) {
  static const char func[] = "KuvISSLServerCacheExpiration";
  if (ctx == nullptr || ctx->cache_size == 0)
    return;
  const int64_t now = kssl_clock();
  ThrMtxLock(&kssl_hdl_cache_mtx);
  if (!force && now < ctx->next_srv_cache_cleanup) {
    ThrMtxUnlock(&kssl_hdl_cache_mtx);
    return;
  }
  const bool first = ctx->next_srv_cache_cleanup == 0;
  int64_t step = ctx->cache_lifetime / 10;
  step = step < 20 ? 20 : (step > 120 ? 120 : step);
  ctx->next_srv_cache_cleanup = now + step;
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  if (first)
    return;
  int32_t before = -1, after = -1;
  KuvISSLTrc(3, "  %.64s(): Calling ServerCacheCleanup() (lifetime=%lu)\n", func,
             static_cast<unsigned long>(kssl_server_cache_lifetime));
  fp_SSLwrap->ServerCacheCleanup(ctx, now, &before, &after);
  KuvISSLTrc(3, "  %.64s(%.10s,\"%.256s\"): Cache max/before/now = %d/%d/%d\n", func, KuvISSLRoleAbbrev(ctx->role),
             OrNull(ctx->cred_name), ctx->cache_size, before, after);
}

// The client cache goes first because its entries hold context users. Every context is then
// deleted whatever its count (DeleteCTX traces leftovers), and every entry is zeroed. Old handles
// still pass KuvISSLCheckCredHdl but find no context. The free list is emptied down to its end
// record.
void KuvISSLCleanupCredsAndCTX(int locked) {
  KuvISSLFlushClientCache(locked);
  Lock(locked);
  for (int32_t i = 0; kssl_cred_list != nullptr && i < kssl_cred_list_len; ++i) {
    KSSL_CRED_ENTRY *e = &kssl_cred_list[i];
    KuvISSLDeleteCTX(&e->ctx, 1);
    free(e->pse_name);
    free(e->alt_pse_name);
    memset(static_cast<void *>(e), 0, sizeof *e);
  }
  kssl_client_cred_count = 0;
  kssl_server_cred_count = 0;
  while (kssl_ctx_free_list != &freeListEnd) {
    KSSL_CTX *ctx = kssl_ctx_free_list;
    kssl_ctx_free_list = ctx->next;
    KuvISSLDeleteCTX(&ctx, 1);
  }
  Unlock(locked);
}

// ---- credential bundles -----------------------------------------------------------------

int KuvISSLCreateCredBundle(KSSL_CRED_BUNDLE **bundle, CRED_HDL defaultCred) {
  // One allocation: the header plus max entries of the flexible array.
  const int32_t max = kssl_cred_bundle_max_entries;
  KSSL_CRED_BUNDLE *b = static_cast<KSSL_CRED_BUNDLE *>(
      calloc(1, sizeof(KSSL_CRED_BUNDLE) + static_cast<size_t>(max) * sizeof(KSSL_BUNDLE_ENTRY)));
  if (b == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  b->default_cred = defaultCred;
  b->max_entries = max;
  b->refcount = 1; // the owner's, given back by its release
  *bundle = b;
  return 0;
}

// The caller's pointer is cleared. markReleased records the owner's release. The bundle is freed
// only when it has no holds and the owner has released it. A released bundle can gain no new
// users, so freeing outside the mutex has no race with KuvISSLUseCredBundle.
void KuvISSLReleaseCredBundle(KSSL_CRED_BUNDLE **ref, int markReleased) {
  KSSL_CRED_BUNDLE *b = *ref;
  *ref = nullptr;
  if (b == nullptr)
    return;
  ThrMtxLock(&kssl_hdl_cache_mtx);
  if (markReleased)
    b->released = 1;
  if (b->refcount > 0)
    --b->refcount;
  const bool gone = b->refcount == 0 && b->released;
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  if (!gone)
    return;
  for (int32_t i = 0; i < b->count; ++i)
    free(b->entries[i].server_name);
  free(b);
}

// Whatever *ref held is dropped first. A null bundle then leaves *ref null and gives 0. A bundle
// its owner has released gives KSSLERR_BAD_CRED_BUNDLE and no hold.
int KuvISSLUseCredBundle(KSSL_CRED_BUNDLE *bundle, KSSL_CRED_BUNDLE **ref) {
  KuvISSLReleaseCredBundle(ref, 0);
  if (bundle == nullptr)
    return 0;
  int rc = 0;
  ThrMtxLock(&kssl_hdl_cache_mtx);
  if (bundle->released)
    rc = KSSLERR_BAD_CRED_BUNDLE;
  else {
    ++bundle->refcount;
    *ref = bundle;
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  return rc;
}

int KuvISSLAddCredHdlToCredBundle(CRED_HDL cred, const char *serverName, KSSL_CRED_BUNDLE **place, int32_t *match,
                                  int32_t *lifetime) {
  if (serverName == nullptr)
    serverName = "";
  const char *colon = strchr(serverName, ':');
  if (colon != nullptr && strchr(colon + 1, ':') != nullptr)
    return KSSLERR_BAD_SRVNAME;
  const size_t len = colon != nullptr ? static_cast<size_t>(colon - serverName) : strlen(serverName);
  if (len > KSSL_NAME_MAX)
    return KSSLERR_NAME_TOO_LONG;
  enum { DEFAULT, ANY, NAMED } slot = len == 0 ? DEFAULT : NAMED;
  if (len == strlen(KSSL_ANY_SRVNAME) && strncmp(serverName, KSSL_ANY_SRVNAME, len) == 0)
    slot = ANY;
  char *name = nullptr;
  if (slot == NAMED) {
    bool onlyDigits = true;
    for (size_t i = 0; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(serverName[i]);
      if (!(c == '.' || c == '-' || c == '_' || (c < 0x80 && isalnum(c))))
        return KSSLERR_BAD_SRVNAME;
      onlyDigits = onlyDigits && (c == '.' || (c >= '0' && c <= '9'));
    }
    if (onlyDigits)
      return KSSLERR_NO_IPADDR_NAME;
    if ((name = static_cast<char *>(malloc(len + 1))) == nullptr)
      return KSSLERR_OUT_OF_MEMORY;
    for (size_t i = 0; i < len; ++i)
      name[i] = static_cast<char>(tolower(static_cast<unsigned char>(serverName[i])));
    name[len] = '\0';
  }
  KSSL_CTX *ctx = nullptr;
  // A non-null credential for a named slot must pass the certificate check first; a non-zero
  // result stops the add. match and lifetime are filled by match_server_name.
  if (cred != nullptr && slot == NAMED) {
    int rc = KuvISSLUseCTXbyCredHdl(cred, &ctx);
    if (rc == 0)
      rc = ctx->ctx_ops->match_server_name(ctx->ssl_ctx, ctx->role, ctx->cred_name, name, match, lifetime);
    if (rc != 0) {
      KuvISSLReleaseCTX(&ctx, 0);
      free(name);
      return rc;
    }
  }
  KSSL_CRED_BUNDLE *b = *place;
  bool created = false;
  if (b == nullptr) {
    // A new bundle takes cred as its default whatever the slot, so the first named or any
    // credential also serves requests without a name.
    int rc = KuvISSLCreateCredBundle(&b, cred);
    if (rc != 0) {
      KuvISSLReleaseCTX(&ctx, 0);
      free(name);
      return rc;
    }
    created = true;
  }
  int rc = 0;
  bool stored = false;
  ThrMtxLock(&kssl_hdl_cache_mtx);
  if (slot == DEFAULT)
    b->default_cred = cred;
  else if (slot == ANY)
    b->any_cred = cred;
  else {
    // Stored names are lower case, so an exact length and byte compare finds the same name.
    int32_t at = -1;
    for (int32_t i = 0; i < b->count && at < 0; ++i)
      if (b->entries[i].name_len == static_cast<int64_t>(len) && memcmp(b->entries[i].server_name, name, len) == 0)
        at = i;
    // The stored name stays; the new copy is freed below because stored remains false.
    if (at >= 0 && cred != nullptr)
      b->entries[at].cred = cred;
    else if (at >= 0) {
      free(b->entries[at].server_name);
      memmove(&b->entries[at], &b->entries[at + 1], static_cast<size_t>(b->count - at - 1) * sizeof b->entries[0]);
      --b->count;
    } else if (cred != nullptr) {
      if (b->count < b->max_entries) {
        b->entries[b->count++] = KSSL_BUNDLE_ENTRY{cred, name, static_cast<int64_t>(len)};
        stored = true;
      } else
        rc = KSSLERR_CRED_BUNDLE_LIMIT;
    }
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  // Only a bundle made by this call is freed on failure; one the caller passed in stays as it was.
  if (rc != 0 && created)
    KuvISSLReleaseCredBundle(&b, 1);
  if (rc == 0)
    *place = b;
  // name is kept only when it went into a new entry.
  if (!stored)
    free(name);
  // The context user was needed only for the certificate check.
  KuvISSLReleaseCTX(&ctx, 0);
  return rc;
}

// Lookup compares bytes exactly with the lower-case stored names, so serverName must already be
// lower case. An unknown name gives any_cred, which may be null, with kind ANY. No user of the
// credential is taken.
void KuvISSLGetServerCredFromBundle(KSSL_CRED_BUNDLE *bundle, const char *serverName, CRED_HDL *cred, int *kind) {
  *cred = nullptr;
  *kind = 0;
  if (bundle == nullptr)
    return;
  ThrMtxLock(&kssl_hdl_cache_mtx);
  if (serverName == nullptr || serverName[0] == '\0') {
    *cred = bundle->default_cred;
    *kind = KSSL_BUNDLE_KIND_DEFAULT;
  } else {
    const size_t len = strlen(serverName);
    for (int32_t i = 0; i < bundle->count && *kind == 0; ++i)
      if (bundle->entries[i].name_len == static_cast<int64_t>(len) &&
          memcmp(bundle->entries[i].server_name, serverName, len) == 0) {
        *cred = bundle->entries[i].cred;
        *kind = KSSL_BUNDLE_KIND_NAME;
      }
    if (*kind == 0) {
      *cred = bundle->any_cred;
      *kind = KSSL_BUNDLE_KIND_ANY;
    }
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
}

// ---- client session cache ---------------------------------------------------------------

namespace {

// The cache, most recently used first, and the queue of removed entries that
// sessions still hold; each between two sentinels.
KSSL_CACHE_ENTRY cacheStart, cacheEnd, queueStart, queueEnd;
// Time of the next expiry sweep in KuvISSLAddToCache; 0 makes the first add sweep.
int64_t nextCacheCleanup = 0;

// Makes the pair an empty list.
void Relink(KSSL_CACHE_ENTRY *start, KSSL_CACHE_ENTRY *end) {
  start->next = end;
  start->prev = nullptr;
  end->prev = start;
  end->next = nullptr;
}

// Links the sentinels on first use. Callers hold the mutex. The result is always true.
bool Ready() {
  if (cacheStart.next == nullptr) {
    Relink(&cacheStart, &cacheEnd);
    Relink(&queueStart, &queueEnd);
  }
  return true;
}

// e must be on a list. Its links are cleared afterwards, so a stale walk stops instead of
// following them.
void Unlink(KSSL_CACHE_ENTRY *e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}

void InsertAfter(KSSL_CACHE_ENTRY *at, KSSL_CACHE_ENTRY *e) {
  e->prev = at;
  e->next = at->next;
  at->next->prev = e;
  at->next = e;
}

// Linear walk; guards every unlink of an entry whose list is not known.
bool InList(const KSSL_CACHE_ENTRY *start, const KSSL_CACHE_ENTRY *end, const KSSL_CACHE_ENTRY *e) {
  for (const KSSL_CACHE_ENTRY *p = start->next; p != end; p = p->next)
    if (p == e)
      return true;
  return false;
}

// Frees only the record; keys, session and context user must already be gone.
void WipeEntry(KSSL_CACHE_ENTRY *e) {
  memset(static_cast<void *>(e), 0, sizeof *e);
  free(e);
}

// Two nulls match and one null does not. Otherwise equal lengths are needed, then a case-blind or
// exact byte compare.
bool SameKey(const char *a, int64_t alen, const char *b, int64_t blen, bool ignoreCase) {
  if (a == nullptr || b == nullptr)
    return a == b;
  if (alen != blen)
    return false;
  return ignoreCase ? strncasecmp(a, b, static_cast<size_t>(alen)) == 0 : memcmp(a, b, static_cast<size_t>(alen)) == 0;
}

} // namespace

// Entries on the cache list; those on the release queue are not counted.
int32_t kssl_cache_elems = 0;

// Drops one hold. An entry still in the cache stays even at 0, because the cache owns it. Only a
// released entry on the queue is freed, at its last hold. A released entry missing from the queue
// is only traced.
void KuvISSLReleaseCacheEntry(KSSL_CACHE_ENTRY **place, int locked) {
  static const char func[] = "KuvISSLReleaseCacheEntry";
  KSSL_CACHE_ENTRY *e = *place;
  *place = nullptr;
  if (e == nullptr)
    return;
  Lock(locked);
  Ready();
  --e->refcount;
  if (e->released && e->refcount <= 0) {
    if (InList(&queueStart, &queueEnd, e)) {
      Unlink(e);
      WipeEntry(e);
    } else {
      KuvISSLTrc(1, "%.64s(): Plausi: ce==NULL ???\n", func);
    }
  }
  Unlock(locked);
}

// alsoRelease drops the caller's hold as well. Only an entry on the cache list is removed;
// otherwise just the count changes. The session data, keys and context user go at once. An entry
// still held is marked released and queued. Example: added (1) and resumed once (2), then deleted
// without release: queued with 2, freed by the second KuvISSLReleaseCacheEntry.
void KuvISSLDeleteFromCache(KSSL_CACHE_ENTRY **place, int locked, int alsoRelease) {
  KSSL_CACHE_ENTRY *e = *place;
  *place = nullptr;
  if (e == nullptr)
    return;
  Lock(locked);
  Ready();
  if (alsoRelease)
    --e->refcount;
  if (InList(&cacheStart, &cacheEnd, e)) {
    Unlink(e);
    --kssl_cache_elems;
    if (e->free_fn != nullptr && e->tls_session != nullptr)
      e->free_fn(e->tls_session);
    e->tls_session = nullptr;
    free(e->host_key);
    free(e->extra_key);
    e->host_key = e->extra_key = nullptr;
    // Passes locked=1 because the mutex is already held here.
    KuvISSLReleaseCTX(&e->ctx, 1);
    if (e->refcount < 1)
      WipeEntry(e);
    else {
      e->released = 1;
      InsertAfter(&queueStart, e);
    }
  }
  Unlock(locked);
}

// Empties the cache list and puts the next sweep 10 seconds ahead.
void KuvISSLFlushClientCache(int locked) {
  Lock(locked);
  Ready();
  while (cacheStart.next != &cacheEnd) {
    KSSL_CACHE_ENTRY *e = cacheStart.next;
    KuvISSLDeleteFromCache(&e, 1, 0);
  }
  kssl_cache_elems = 0;
  nextCacheCleanup = kssl_clock() + 10;
  // Entries on the release queue are held by sessions, which give them back
  // when they end: they stay.
  Unlock(locked);
}

// A negative size keeps the current one.
void KuvISSLInitCache(int32_t size) {
  KuvISSLFlushClientCache(0);
  if (size >= 0)
    kssl_client_cache_size = size;
}

void KuvISSLFlushCacheByCTX(KSSL_CTX *ctx, int locked, int32_t *count) {
  int32_t n = 0;
  Lock(locked);
  Ready();
  // next is saved before the delete because DeleteFromCache unlinks and may free e.
  for (KSSL_CACHE_ENTRY *e = cacheStart.next; e != &cacheEnd;) {
    KSSL_CACHE_ENTRY *next = e->next;
    if (e->ctx == ctx) {
      KuvISSLDeleteFromCache(&e, 1, 0);
      ++n;
    }
    e = next;
  }
  Unlock(locked);
  if (count != nullptr)
    *count = n;
}

// Size 0 turns caching off: 0 with *entry null. The entry starts with one hold, the adding
// session's, which must be returned with KuvISSLReleaseCacheEntry. The context user is taken
// before the cache mutex, since KuvISSLUseCTXwithMTX locks it itself.
int KuvISSLAddToCache(const char *hostKey, int64_t hostKeyLen, const char *extraKey, KSSL_CTX *ctx,
                      KSSL_AUTH_T authType, void *tlsSession, void (*freeFn)(void *), KSSL_CACHE_ENTRY **entry) {
  *entry = nullptr;
  if (kssl_client_cache_size == 0)
    return 0;
  if (hostKey == nullptr || hostKeyLen <= 0 || ctx == nullptr)
    return KSSLERR_FUNC_ARGS;
  KSSL_CACHE_ENTRY *e = static_cast<KSSL_CACHE_ENTRY *>(calloc(1, sizeof(KSSL_CACHE_ENTRY)));
  if (e == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  e->host_key_len = hostKeyLen;
  e->host_key = KuvISSLDupStringB7(hostKey, static_cast<size_t>(hostKeyLen));
  if (extraKey != nullptr) {
    e->extra_key_len = static_cast<int64_t>(strlen(extraKey));
    e->extra_key = strdup(extraKey);
  }
  if (e->host_key == nullptr || (extraKey != nullptr && e->extra_key == nullptr)) {
    free(e->host_key);
    free(e->extra_key);
    free(e);
    return KSSLERR_OUT_OF_MEMORY;
  }
  const int64_t now = kssl_clock();
  e->refcount = 1;
  e->created = e->last_used = now;
  e->tls_session = tlsSession;
  e->free_fn = freeFn;
  e->auth_type = authType;
  e->ctx = ctx;
  KuvISSLUseCTXwithMTX(ctx);
  ThrMtxLock(&kssl_hdl_cache_mtx);
  Ready();
  const int64_t lifetime = kssl_client_cache_lifetime;
  // Example: lifetime 300, now 1000: a sweep runs if nextCacheCleanup < 700 and drops entries
  // created at 700 or earlier.
  if (nextCacheCleanup < now - lifetime) {
    int removed = 0;
    int64_t earliest = 0;
    for (KSSL_CACHE_ENTRY *p = cacheStart.next; p != &cacheEnd;) {
      KSSL_CACHE_ENTRY *next = p->next;
      if (p->created <= now - lifetime) {
        KuvISSLDeleteFromCache(&p, 1, 0);
        ++removed;
      } else if (earliest == 0 || p->created < earliest)
        earliest = p->created;
      p = next;
    }
    // If the oldest remaining entry is 800, the next mark is 810, so the next sweep comes once now
    // exceeds 1110 (800 + 300 + 10). An empty cache waits 20 seconds.
    nextCacheCleanup = earliest != 0 ? earliest + 10 : now + 20;
    KuvISSLTrc(2, "  Client SSL cache cleanup: %d removed, %d still in cache (max %d)\n", removed, kssl_cache_elems,
               kssl_client_cache_size);
  }
  InsertAfter(&cacheStart, e);
  ++kssl_cache_elems;
  // The new entry is at the front and there are at least two, so the tail, the least recently
  // used, is never the new one. Example: size 1, second add: 2 > 1 removes the older entry.
  if (kssl_cache_elems > 1 && kssl_cache_elems > kssl_client_cache_size) {
    KSSL_CACHE_ENTRY *lru = cacheEnd.prev;
    KuvISSLDeleteFromCache(&lru, 1, 0);
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  *entry = e;
  return 0;
}

// The first entry with the same host key (case-blind), the same library context, the same auth
// type and an exact extra key match is used. Expired entries met on the way are removed; age
// counts from creation, not last use. A found entry gets a hold the caller must return and moves
// to the front. The result is always 0; a null *entry means a new session.
int KuvISSLUseSessionCache(const char *hostKey, int64_t hostKeyLen, const char *extraKey, void *sslCtx,
                           KSSL_AUTH_T authType, void *target, int (*copyFn)(void *target, void *tlsSession),
                           KSSL_CACHE_ENTRY **entry) {
  static const char func[] = "KuvISSLUseSessionCache";
  *entry = nullptr;
  const int64_t extraLen = extraKey != nullptr ? static_cast<int64_t>(strlen(extraKey)) : 0;
  const int64_t now = kssl_clock();
  KSSL_CACHE_ENTRY *found = nullptr;
  ThrMtxLock(&kssl_hdl_cache_mtx);
  Ready();
  if (hostKey != nullptr && hostKeyLen > 0) {
    // next is saved because an expired p is unlinked and may be freed.
    for (KSSL_CACHE_ENTRY *p = cacheStart.next; p != &cacheEnd && found == nullptr;) {
      KSSL_CACHE_ENTRY *next = p->next;
      if (SameKey(p->host_key, p->host_key_len, hostKey, hostKeyLen, true) && p->ctx != nullptr &&
          p->ctx->ssl_ctx == sslCtx && p->auth_type == authType) {
        if (p->created + kssl_client_cache_lifetime < now)
          KuvISSLDeleteFromCache(&p, 1, 0);
        else if (SameKey(p->extra_key, p->extra_key_len, extraKey, extraLen, false))
          found = p;
      }
      p = next;
    }
  }
  // A failed copy removes the entry; DeleteFromCache nulls found, so the session is treated as
  // new.
  if (found != nullptr && copyFn(target, found->tls_session) != 0) {
    KuvISSLTrc(3, "  %.64s(): CopySessionBySSL() failed\n", func);
    KuvISSLDeleteFromCache(&found, 1, 0);
  }
  if (found != nullptr) {
    found->last_used = now;
    ++found->refcount;
    Unlink(found);
    InsertAfter(&cacheStart, found);
  }
  const int32_t elems = kssl_cache_elems;
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  KuvISSLTrc(3, "  %.64s(): %.32s %.32s session (%lu cached)\n", func, found != nullptr ? "Trying resume" : "Creating NEW",
             authType == KSSL_AUTH_NO_CLIENT_CERT || authType == KSSL_AUTH_ANON_SRVCERT_NO_VERIFY ? "anon-cli" : "cli",
             static_cast<unsigned long>(elems));
  *entry = found;
  return 0;
}
