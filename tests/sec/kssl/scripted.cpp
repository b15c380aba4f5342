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
  h->impl_session = malloc(16);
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
    free(h->impl_session);
    h->impl_session = nullptr;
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
int ServerCacheCleanup(struct KSSL_CTX *, int64_t, int32_t *, int32_t *) { Record("ServerCacheCleanup"); return 0; }
int SetSessionCred(KSSL_HDL, const char *, KSSL_AUTH_T *) { Record("SetSessionCred"); return 0; }
int CreateCredHdl(const char *, KSSL_ROLE_T, const char *, int32_t, int32_t, CRED_HDL *) {
  Record("CreateCredHdl");
  return 0;
}
int SetSessionCredHdl(KSSL_HDL, CRED_HDL) { Record("SetSessionCredHdl"); return 0; }
int ReloadCred(const char *, int32_t, int32_t *) { Record("ReloadCred"); return 0; }
int ReloadCredHdl(CRED_HDL, int32_t, const char *, int32_t, int32_t, unsigned char *) {
  Record("ReloadCredHdl");
  return 0;
}
int ModifyCacheByCredHdl(CRED_HDL, unsigned char, int32_t, int32_t) { Record("ModifyCacheByCredHdl"); return 0; }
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

Script &script() { return theScript; }
Calls &calls() { return theCalls; }

void Install() {
  theScript = Script();
  theCalls = Calls();
  kssl_impl_init = Init;
}

int Count(const std::string &op) {
  std::lock_guard<std::mutex> lock(mtx);
  return static_cast<int>(std::count(theCalls.ops.begin(), theCalls.ops.end(), op));
}

} // namespace scripted
