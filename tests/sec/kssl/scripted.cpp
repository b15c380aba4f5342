// The scripted operation table.
#include "tests/sec/kssl/scripted.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace scripted {
namespace {

// Guards the call record where Record, SessionInit, SessionDone and Count touch it, so sessions
// opened and closed on other threads keep the list and the live count consistent.
std::mutex mtx;
// The answers every operation gives; Install resets it to the defaults of Script before each test
// changes single fields.
Script theScript;
// Names of the operations in call order plus the last arguments seen, which the tests read through
// calls() and Count.
Calls theCalls;

// Appends the operation's name under the lock, so Count and the tests can check which operations
// ran and how often.
void Record(const char *op) {
  std::lock_guard<std::mutex> lock(mtx);
  theCalls.ops.emplace_back(op);
}

// Leaves the handle untouched when rc is 0 or no detail is scripted. Otherwise it frees the old
// detail, allocates detailRoom + length + 1 zeroed bytes and copies the text with its terminator
// behind the reserved room. Example: detail "bad" with detailRoom 4 allocates 8 bytes, puts the
// text at offset 4, and sets err_detail_len 3 and err_detail_room 4.
int LeaveDetail(KSSL_HDL h, int rc) {
  if (rc == 0 || theScript.detail.empty())
    return rc;
  free(h->err_detail);
  size_t len = theScript.detail.size();
  // calloc zeroes the reserved room in front of the text, which the public layer may fill.
  h->err_detail = static_cast<char *>(calloc(1, static_cast<size_t>(theScript.detailRoom) + len + 1));
  memcpy(h->err_detail + theScript.detailRoom, theScript.detail.c_str(), len + 1);
  h->err_detail_len = static_cast<int32_t>(len);
  h->err_detail_room = theScript.detailRoom;
  return rc;
}

// Counters of the context operations; they are atomics because sessions may take and release
// contexts on several threads.
Contexts theContexts;

// The crypto library's context of the scripted operations.
struct FakeCtx {
  // Name the context was made for: the fallback when CtxCreate took it, otherwise the PSE name, or
  // "" for a null PSE.
  std::string pse;
  // Sequence number taken from theContexts.created after its increment, so the first context of a
  // test gets 1.
  int id;
};

// A non-zero createRc is returned before any output or counter is touched. The fallback is taken
// only when pse is non-null, equals the scripted missingPse and a fallback name is given. Example:
// missingPse "a.pse", pse "a.pse" and fallback "b.pse" give fallbackUsed 1 and a context named
// "b.pse". The suites in use are always reported as "HIGH".
int CtxCreate(KSSL_ROLE_T, const char *pse, const char *fallback, const char *, int32_t, int32_t,
              const KSSL_ALPN_LIST *, unsigned char *fallbackUsed, void **sslCtx, const char **csuitesInUse) {
  if (theScript.createRc != 0)
    return theScript.createRc;
  bool fb = pse != nullptr && theScript.missingPse == pse && fallback != nullptr;
  *fallbackUsed = fb ? 1 : 0;
  *sslCtx = new FakeCtx{fb ? fallback : (pse != nullptr ? pse : ""), ++theContexts.created};
  *csuitesInUse = "HIGH";
  // live counts contexts created and not yet freed; BundleTest's TearDown expects it back at 0.
  ++theContexts.live;
  return 0;
}
// Deletes the context that CtxCreate allocated and moves the counters, so live drops by one for
// each free.
void CtxFree(void *sslCtx) {
  delete static_cast<FakeCtx *>(sslCtx);
  ++theContexts.freed;
  --theContexts.live;
}
// Reports a fixed cache of 3 entries before, and 0 after when flushing or 3 otherwise. A negative
// size still counts the call and writes both outputs before it answers KSSLERR_FUNC_ARGS.
int CtxModifyCache(void *, KSSL_ROLE_T, int32_t size, unsigned char flush, int32_t *before, int32_t *after) {
  ++theContexts.modifies;
  if (flush)
    ++theContexts.flushes;
  *before = 3;
  *after = flush ? 0 : 3;
  return size < 0 ? KSSLERR_FUNC_ARGS : 0;
}
// With matchRc 0 every server name matches with lifetime 3600, the values NamesAndTheirCredentials
// expects; otherwise the scripted code comes back and the outputs stay unwritten.
int CtxMatch(void *, KSSL_ROLE_T, const char *, const char *, int32_t *match, int32_t *lifetime) {
  if (theScript.matchRc != 0)
    return theScript.matchRc;
  *match = 1;
  *lifetime = 3600;
  return 0;
}
// Counts the check and always accepts the lifetime.
int CtxCheckLifetime(void *, KSSL_ROLE_T, const char *) {
  ++theContexts.lifetimeChecks;
  return 0;
}

// The scripted session record: the context the session holds.
struct Session {
  // Context taken through the credential layer; SessionDone and each credential switch release it
  // first, so a session holds at most one.
  KSSL_CTX *ctx = nullptr;
};

// Returns the record SessionInit stored; the credential operations call it assuming SessionInit
// has run, whereas SessionDone and SessionContext check for null first.
Session *Of(KSSL_HDL h) { return static_cast<Session *>(h->impl_session); }

int Done() {
  Record("Done");
  return theScript.doneRc;
}
// A scripted failure returns before the record exists, so impl_session and liveSessions stay
// unchanged. A state of -1 and a role of 0 leave the handle's values as the public layer set them.
int SessionInit(KSSL_HDL h) {
  Record("SessionInit");
  if (theScript.sessionInitRc != 0)
    return theScript.sessionInitRc;
  if (theScript.sessionInitState >= 0)
    h->state = theScript.sessionInitState;
  if (theScript.sessionInitRole != 0)
    h->role = theScript.sessionInitRole;
  h->impl_session = new Session;
  // The lock covers only the live count; the handle fields above belong to this call alone.
  std::lock_guard<std::mutex> lock(mtx);
  ++theCalls.liveSessions;
  return 0;
}
// Each of the first sessionDoneBlocks calls answers KSSLERR_EWOULDBLOCK and releases nothing, so
// the handle survives. With 2 blocks, the first two calls block and the third releases the record
// and answers sessionDoneRc.
int SessionDone(KSSL_HDL h) {
  Record("SessionDone");
  if (theScript.sessionDoneBlocks > 0) {
    --theScript.sessionDoneBlocks;
    return KSSLERR_EWOULDBLOCK;
  }
  // The null check lets the public layer close a session whose creation failed before a record
  // existed.
  if (h->impl_session != nullptr) {
    // The context is released before the record is deleted, because the record holds the only
    // pointer to it.
    KuvISSLReleaseCTX(&Of(h)->ctx, 0);
    delete Of(h);
    h->impl_session = nullptr;
    std::lock_guard<std::mutex> lock(mtx);
    --theCalls.liveSessions;
  }
  return theScript.sessionDoneRc;
}
// The next scripted step of a handshake or data operation.
int Step(const char *op, KSSL_HDL h, int32_t len, int32_t *count) {
  Record(op);
  // A default Step answers 0, leaves I/O state 0 and moves the whole length when the script holds
  // no more steps.
  Script::Step st;
  // Steps are used from the front, each exactly once, so a test lists them in the order the
  // operations will run.
  if (!theScript.steps.empty()) {
    st = theScript.steps.front();
    theScript.steps.erase(theScript.steps.begin());
  }
  h->io_state = st.ioState;
  if (count != nullptr)
    *count = st.rc == 0 ? (st.count >= 0 ? st.count : len) : 0;
  return st.rc;
}
// Returns a heap copy from strdup, which the receiver releases with free.
char *Dup(const std::string &s) { return strdup(s.c_str()); }
// Copies the DER bytes into malloc'd memory, so the entry owns its data independently of the
// script's string.
KSSL_CHAIN_ENTRY Entry(const std::string &der) {
  KSSL_CHAIN_ENTRY e{static_cast<unsigned char *>(malloc(der.size())), static_cast<int32_t>(der.size())};
  memcpy(e.data, der.data(), der.size());
  return e;
}

// The handshake moves no data, so it passes length 0 and no count place.
int SessionStart(KSSL_HDL h) { return Step("SessionStart", h, 0, nullptr); }
int Read(KSSL_HDL h, void *, int32_t cap, int32_t *n) { return Step("Read", h, cap, n); }
int Write(KSSL_HDL h, const void *, int32_t len, int32_t *n) { return Step("Write", h, len, n); }
int ReadPending(KSSL_HDL, int32_t *) { Record("ReadPending"); return 0; }
// The first chain entry is the peer's own certificate. An empty chain or an empty subject leaves
// those outputs as the caller set them, while the issuer and the suite name are always duplicated.
int GetPeerInfo(KSSL_HDL, KSSL_CHAIN_ENTRY *first, char **subject, char **issuer, char **csuite, int32_t *csuiteId,
                uint16_t *pv, unsigned char) {
  Record("GetPeerInfo");
  if (theScript.peerInfoRc != 0)
    return theScript.peerInfoRc;
  if (!theScript.peerChain.empty())
    *first = Entry(theScript.peerChain[0]);
  if (!theScript.peerSubject.empty())
    *subject = Dup(theScript.peerSubject);
  *issuer = Dup(theScript.peerIssuer);
  *csuite = Dup(theScript.csuiteName);
  *csuiteId = theScript.csuiteId;
  *pv = static_cast<uint16_t>(theScript.protoVersion);
  return 0;
}
// Returns the chain entries after the first, up to capacity. Example: a chain of 4 with capacity 2
// fills entries 1 and 2 and reports 2 added. The cipher id is a fixed two bytes and the key size
// is 128.
int GetPeerInfo2(KSSL_HDL, int32_t capacity, KSSL_CHAIN_ENTRY *entries, int32_t *added, unsigned char *hasRoot,
                 unsigned char *cipherId, int32_t *cipherIdLen, int32_t *keySize, unsigned char) {
  Record("GetPeerInfo2");
  int32_t n = 0;
  for (size_t i = 1; i < theScript.peerChain.size() && n < capacity; ++i)
    entries[n++] = Entry(theScript.peerChain[i]);
  *added = n;
  *hasRoot = theScript.peerChainHasRoot ? 1 : 0;
  cipherId[0] = 0x13;
  cipherId[1] = 0x01;
  *cipherIdLen = 2;
  *keySize = 128;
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
  // Adds the credential without a fallback name or ALPN list, through the same context operations.
  return KuvISSLAddCredential(&ctxOps, name, nullptr, role, csuites, size, lifetime, nullptr, cred);
}
// A null credential only drops the current one. cred_hdl is set only when adopting the context
// succeeds, so a failure leaves the session without any credential.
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
  // Checks the handle before pse_name and alt_pse_name are read from it.
  if (KuvISSLCheckCredHdl(cred) != 0)
    return KSSLERR_BAD_CRED_HDL;
  return KuvISSLReloadCredHdl(cred, when, cred->pse_name, cred->alt_pse_name, csuites, size, lifetime, nullptr,
                              reloaded);
}
int ModifyCacheByCredHdl(CRED_HDL cred, unsigned char flush, int32_t size, int32_t lifetime) {
  Record("ModifyCacheByCredHdl");
  return KuvISSLModifyCacheByCredHdl(cred, flush, size, lifetime);
}
int MatchTargetName(KSSL_HDL, const char *, const char *) {
  Record("MatchTargetName");
  return theScript.targetMatchRc;
}
int SessionStartNB(KSSL_HDL h) { return Step("SessionStartNB", h, 0, nullptr); }
int ReadNB(KSSL_HDL h, void *, int32_t cap, int32_t *n) { return Step("ReadNB", h, cap, n); }
int WriteNB(KSSL_HDL h, const void *, int32_t len, int32_t *n) { return Step("WriteNB", h, len, n); }
// Keeps the parameter and its integer for the tests, then answers paramRc, leaving the scripted
// detail text in the handle when the answer is an error.
int SetSessionParam(KSSL_HDL h, int sparam, int iarg, void *) {
  Record("SetSessionParam");
  theCalls.lastParam = sparam;
  theCalls.lastIarg = iarg;
  return LeaveDetail(h, theScript.paramRc);
}
// For the ALPN result with a buffer, snprintf copies alpnResult truncated to *iarg bytes including
// the terminator, then *iarg is set to the full length. Example: "h2" with *iarg 8 leaves "h2" and
// sets *iarg to 2. Every other request answers 42, which BlockingType expects.
int GetSessionParam(KSSL_HDL h, int sparam, int *iarg, void *parg) {
  Record("GetSessionParam");
  theCalls.lastParam = sparam;
  if (sparam == KSSL_SPARAM_TLSEXT_ALPN_RESULT && parg != nullptr) {
    snprintf(static_cast<char *>(parg), static_cast<size_t>(*iarg), "%s", theScript.alpnResult.c_str());
    *iarg = static_cast<int>(theScript.alpnResult.size());
    return 0;
  }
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
// Null places are skipped. The scripted names are written even when paramRc reports an error.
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

// Declared ahead because theTable names Init while Init hands out the table's address.
int Init(unsigned char readProfile, const kuvssl_init_params *params, KSSL_FUNCS **table);

// Aggregate initialisation is positional, so this order must follow the member order of
// KSSL_FUNCS.
KSSL_FUNCS theTable = {Init, Done, SessionInit, SessionDone, SessionStart, Read, Write, ReadPending, GetPeerInfo,
                       GetPeerInfo2, ServerCacheCleanup, SetSessionCred, CreateCredHdl, SetSessionCredHdl,
                       ReloadCred, ReloadCredHdl, ModifyCacheByCredHdl, MatchTargetName, SessionStartNB, ReadNB,
                       WriteNB, SetSessionParam, GetSessionParam, SetCredParam, GetCredParam, GetDefCredName,
                       SetParam};

// On a scripted failure the table place gets null, together with the failure code.
int Init(unsigned char readProfile, const kuvssl_init_params *params, KSSL_FUNCS **table) {
  Record("Init");
  theCalls.initReadProfile = readProfile;
  // Keeps the caller's pointer, not a copy; CacheSettingsFromTheStartUpRecord compares the
  // address.
  theCalls.initParams = params;
  *table = theScript.initRc == 0 ? &theTable : nullptr;
  return theScript.initRc;
}

} // namespace

// Defined outside the unnamed namespace so the header's extern declaration reaches it.
const KSSL_CTX_FUNCS ctxOps = {CtxCreate, CtxFree, CtxModifyCache, CtxMatch, CtxCheckLifetime};

Script &script() { return theScript; }
Contexts &contexts() { return theContexts; }
KSSL_CTX *SessionContext(KSSL_HDL h) { return h->impl_session != nullptr ? Of(h)->ctx : nullptr; }
Calls &calls() { return theCalls; }

// std::atomic cannot be copy-assigned, so the context counters are zeroed one by one instead of
// assigning a fresh Contexts.
void Install() {
  theScript = Script();
  theCalls = Calls();
  for (std::atomic<int> *c : {&theContexts.created, &theContexts.freed, &theContexts.live, &theContexts.flushes,
                              &theContexts.modifies, &theContexts.lifetimeChecks, &theContexts.cleanups})
    *c = 0;
  kssl_impl_init = Init;
}

// Takes the same lock as Record, so counting never sees the vector while it grows.
int Count(const std::string &op) {
  std::lock_guard<std::mutex> lock(mtx);
  return static_cast<int>(std::count(theCalls.ops.begin(), theCalls.ops.end(), op));
}

} // namespace scripted
