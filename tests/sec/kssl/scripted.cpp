// The scripted operation table.
#include "tests/sec/kssl/scripted.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace scripted {
namespace {

std::mutex mtx;
Script theScript;
Calls theCalls;

void Record(const char *op) {
  std::lock_guard<std::mutex> lock(mtx);
  theCalls.ops.emplace_back(op);
}

int LeaveDetail(KSSL_HDL h, int rc) {
  if (rc == 0 || theScript.detail.empty())
    return rc;
  free(h->err_detail);
  size_t len = theScript.detail.size();
  h->err_detail = static_cast<char *>(calloc(1, static_cast<size_t>(theScript.detailRoom) + len + 1));
  memcpy(h->err_detail + theScript.detailRoom, theScript.detail.c_str(), len + 1);
  h->err_detail_len = static_cast<int32_t>(len);
  h->err_detail_room = theScript.detailRoom;
  return rc;
}

Contexts theContexts;

// The crypto library's context of the scripted operations.
struct FakeCtx {
  std::string pse;
  int id;
};

int CtxCreate(KSSL_ROLE_T, const char *pse, const char *fallback, const char *, int32_t, int32_t,
              const KSSL_ALPN_LIST *, unsigned char *fallbackUsed, void **sslCtx, const char **csuitesInUse) {
  if (theScript.createRc != 0)
    return theScript.createRc;
  bool fb = pse != nullptr && theScript.missingPse == pse && fallback != nullptr;
  *fallbackUsed = fb ? 1 : 0;
  *sslCtx = new FakeCtx{fb ? fallback : (pse != nullptr ? pse : ""), ++theContexts.created};
  *csuitesInUse = "HIGH";
  ++theContexts.live;
  return 0;
}
void CtxFree(void *sslCtx) {
  delete static_cast<FakeCtx *>(sslCtx);
  ++theContexts.freed;
  --theContexts.live;
}
int CtxModifyCache(void *, KSSL_ROLE_T, int32_t size, unsigned char flush, int32_t *before, int32_t *after) {
  ++theContexts.modifies;
  if (flush)
    ++theContexts.flushes;
  *before = 3;
  *after = flush ? 0 : 3;
  return size < 0 ? KSSLERR_FUNC_ARGS : 0;
}
int CtxMatch(void *, KSSL_ROLE_T, const char *, const char *, int32_t *match, int32_t *lifetime) {
  if (theScript.matchRc != 0)
    return theScript.matchRc;
  *match = 1;
  *lifetime = 3600;
  return 0;
}
int CtxCheckLifetime(void *, KSSL_ROLE_T, const char *) {
  ++theContexts.lifetimeChecks;
  return 0;
}

// The scripted session record: the context the session holds.
struct Session {
  KSSL_CTX *ctx = nullptr;
};

Session *Of(KSSL_HDL h) { return static_cast<Session *>(h->impl_session); }

int Done() {
  Record("Done");
  return theScript.doneRc;
}
int SessionInit(KSSL_HDL h) {
  Record("SessionInit");
  if (theScript.sessionInitRc != 0)
    return theScript.sessionInitRc;
  if (theScript.sessionInitState >= 0)
    h->state = theScript.sessionInitState;
  if (theScript.sessionInitRole != 0)
    h->role = theScript.sessionInitRole;
  h->impl_session = new Session;
  std::lock_guard<std::mutex> lock(mtx);
  ++theCalls.liveSessions;
  return 0;
}
int SessionDone(KSSL_HDL h) {
  Record("SessionDone");
  if (theScript.sessionDoneBlocks > 0) {
    --theScript.sessionDoneBlocks;
    return KSSLERR_EWOULDBLOCK;
  }
  if (h->impl_session != nullptr) {
    KuvISSLReleaseCTX(&Of(h)->ctx, 0);
    delete Of(h);
    h->impl_session = nullptr;
    std::lock_guard<std::mutex> lock(mtx);
    --theCalls.liveSessions;
  }
  return theScript.sessionDoneRc;
}
int SessionStart(KSSL_HDL) { Record("SessionStart"); return 0; }
int Read(KSSL_HDL, void *, int32_t, int32_t *) { Record("Read"); return 0; }
int Write(KSSL_HDL, const void *, int32_t, int32_t *) { Record("Write"); return 0; }
int ReadPending(KSSL_HDL, int32_t *) { Record("ReadPending"); return 0; }
int GetPeerInfo(KSSL_HDL, KSSL_CHAIN_ENTRY *, char **, char **, char **, int32_t *, uint16_t *, unsigned char) {
  Record("GetPeerInfo");
  return 0;
}
int GetPeerInfo2(KSSL_HDL, int32_t, KSSL_CHAIN_ENTRY *, int32_t *, unsigned char *, unsigned char *, int32_t *,
                 int32_t *, unsigned char) {
  Record("GetPeerInfo2");
  return 0;
}
int ServerCacheCleanup(struct KSSL_CTX *, int64_t, int32_t *before, int32_t *after) {
  Record("ServerCacheCleanup");
  ++theContexts.cleanups;
  *before = 2;
  *after = 1;
  return 0;
}
// The credential operations work as the implementation's do: through the
// credential layer, with the scripted context operations.
int SetSessionCred(KSSL_HDL h, const char *name, KSSL_AUTH_T *) {
  Record("SetSessionCred");
  KuvISSLReleaseCTX(&Of(h)->ctx, 0);
  h->cred_hdl = nullptr;
  return KuvISSLFindOrCreateCTX(h, &ctxOps, name, h->role, &Of(h)->ctx);
}
int CreateCredHdl(const char *name, KSSL_ROLE_T role, const char *csuites, int32_t size, int32_t lifetime,
                  CRED_HDL *cred) {
  Record("CreateCredHdl");
  return KuvISSLAddCredential(&ctxOps, name, nullptr, role, csuites, size, lifetime, nullptr, cred);
}
int SetSessionCredHdl(KSSL_HDL h, CRED_HDL cred) {
  Record("SetSessionCredHdl");
  KuvISSLReleaseCTX(&Of(h)->ctx, 0);
  h->cred_hdl = nullptr;
  if (cred == nullptr)
    return 0;
  int rc = KuvISSLUseCTXbyCredHdl(cred, &Of(h)->ctx);
  if (rc == 0)
    h->cred_hdl = cred;
  return rc;
}
int ReloadCred(const char *name, int32_t when, int32_t *count) {
  Record("ReloadCred");
  return KuvISSLReloadCredential(name, when, 0, count);
}
int ReloadCredHdl(CRED_HDL cred, int32_t when, const char *csuites, int32_t size, int32_t lifetime,
                  unsigned char *reloaded) {
  Record("ReloadCredHdl");
  if (KuvISSLCheckCredHdl(cred) != 0)
    return KSSLERR_BAD_CRED_HDL;
  return KuvISSLReloadCredHdl(cred, when, cred->pse_name, cred->alt_pse_name, csuites, size, lifetime, nullptr,
                              reloaded);
}
int ModifyCacheByCredHdl(CRED_HDL cred, unsigned char flush, int32_t size, int32_t lifetime) {
  Record("ModifyCacheByCredHdl");
  return KuvISSLModifyCacheByCredHdl(cred, flush, size, lifetime);
}
int MatchTargetName(KSSL_HDL, const char *, const char *) { Record("MatchTargetName"); return 0; }
int SessionStartNB(KSSL_HDL) { Record("SessionStartNB"); return 0; }
int ReadNB(KSSL_HDL, void *, int32_t, int32_t *) { Record("ReadNB"); return 0; }
int WriteNB(KSSL_HDL, const void *, int32_t, int32_t *) { Record("WriteNB"); return 0; }
int SetSessionParam(KSSL_HDL h, int sparam, int iarg, void *) {
  Record("SetSessionParam");
  theCalls.lastParam = sparam;
  theCalls.lastIarg = iarg;
  return LeaveDetail(h, theScript.paramRc);
}
int GetSessionParam(KSSL_HDL h, int sparam, int *iarg, void *) {
  Record("GetSessionParam");
  theCalls.lastParam = sparam;
  *iarg = 42;
  return LeaveDetail(h, theScript.paramRc);
}
int SetCredParam(CRED_HDL, int cparam, int iarg, void *) {
  Record("SetCredParam");
  theCalls.lastParam = cparam;
  theCalls.lastIarg = iarg;
  return theScript.paramRc;
}
int GetCredParam(CRED_HDL, int, int *, void *) { Record("GetCredParam"); return 0; }
int GetDefCredName(KSSL_ROLE_T role, const char **acred, const char **ocred, const char **fbcred,
                   const char **psedir) {
  Record("GetDefCredName");
  theCalls.lastRole = role;
  if (acred != nullptr)
    *acred = theScript.activeCred;
  if (ocred != nullptr)
    *ocred = theScript.origCred;
  if (fbcred != nullptr)
    *fbcred = theScript.fallbackCred;
  if (psedir != nullptr)
    *psedir = theScript.pseDir;
  return theScript.paramRc;
}
int SetParam(int param, int iarg, void *) {
  Record("SetParam");
  theCalls.lastParam = param;
  theCalls.lastIarg = iarg;
  return theScript.paramRc;
}

int Init(unsigned char readProfile, const kuvssl_init_params *params, KSSL_FUNCS **table);

KSSL_FUNCS theTable = {Init, Done, SessionInit, SessionDone, SessionStart, Read, Write, ReadPending, GetPeerInfo,
                       GetPeerInfo2, ServerCacheCleanup, SetSessionCred, CreateCredHdl, SetSessionCredHdl,
                       ReloadCred, ReloadCredHdl, ModifyCacheByCredHdl, MatchTargetName, SessionStartNB, ReadNB,
                       WriteNB, SetSessionParam, GetSessionParam, SetCredParam, GetCredParam, GetDefCredName,
                       SetParam};

int Init(unsigned char readProfile, const kuvssl_init_params *params, KSSL_FUNCS **table) {
  Record("Init");
  theCalls.initReadProfile = readProfile;
  theCalls.initParams = params;
  *table = theScript.initRc == 0 ? &theTable : nullptr;
  return theScript.initRc;
}

} // namespace

const KSSL_CTX_FUNCS ctxOps = {CtxCreate, CtxFree, CtxModifyCache, CtxMatch, CtxCheckLifetime};

Script &script() { return theScript; }
Contexts &contexts() { return theContexts; }
KSSL_CTX *SessionContext(KSSL_HDL h) { return h->impl_session != nullptr ? Of(h)->ctx : nullptr; }
Calls &calls() { return theCalls; }

void Install() {
  theScript = Script();
  theCalls = Calls();
  for (std::atomic<int> *c : {&theContexts.created, &theContexts.freed, &theContexts.live, &theContexts.flushes,
                              &theContexts.modifies, &theContexts.lifetimeChecks, &theContexts.cleanups})
    *c = 0;
  kssl_impl_init = Init;
}

int Count(const std::string &op) {
  std::lock_guard<std::mutex> lock(mtx);
  return static_cast<int>(std::count(theCalls.ops.begin(), theCalls.ops.end(), op));
}

} // namespace scripted
