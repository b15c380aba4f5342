// The scripted SSL adapter stand-in.
#include "tests/base/ni/fakessl.h"

#include <errno.h>
#include <stdio.h>
#include <strings.h>

#include <mutex>

namespace fakessl {
namespace {

// One script, one set of call counts and one init flag, shared by every session; only Reset takes
// mtx.
std::mutex mtx;
Script theScript;
Calls theCalls;
bool initialised = false;

// True when the script names this call as the one to fail.
bool fails(const char *call) { return theScript.failAt == call; }

} // namespace

Script &script() { return theScript; }
Calls &calls() { return theCalls; }

// Sets script and counts back to their defaults but keeps live, the number of sessions not yet
// done, so sessions opened before a reset are still counted.
void Reset() {
  std::lock_guard<std::mutex> lock(mtx);
  theScript = Script();
  int live = theCalls.live;
  theCalls = Calls();
  theCalls.live = live;
}

} // namespace fakessl

using namespace fakessl;

// Role, a copy of the socket, whether the handshake is done, would-block answers still to give,
// and the last error code.
struct KSSL_SESSION {
  KSSL_ROLE_T role;
  SI_SOCK sock;
  bool haveSock;
  bool started;
  int blocksLeft;
  int lastError;
  std::string target;
};

namespace {

// A would-block answer while the script asks for one.
bool block(KSSL_SESSION *s, uint32_t *pIoState) {
  // Each call answered EWOULDBLOCK uses up one of blocksLeft; at zero the call proceeds.
  if (s->blocksLeft <= 0)
    return false;
  --s->blocksLeft;
  if (pIoState != nullptr)
    *pIoState = theScript.ioState;
  s->lastError = KSSLERR_EWOULDBLOCK;
  return true;
}

// Records code as the session's last error when there is a session, and returns it.
int fail(KSSL_SESSION *s, int code) {
  if (s != nullptr)
    s->lastError = code;
  return code;
}

} // namespace

int KuvSSLInit(unsigned char, const kuvssl_init_params *, void *) {
  ++theCalls.init;
  if (fails("Init"))
    return theScript.failCode;
  initialised = true;
  return 0;
}

int KuvSSLSetTraceFile(FILE *) { return 0; }

// Arguments, initialisation, role and mode are checked before the scripted failure; after the
// first check *pSession is null on every failure. A new session starts with the script's
// would-block count.
int KuvSSLSessionInit(KSSL_HDL *pSession, KSSL_ROLE_T role, KSSL_AUTH_T mode) {
  ++theCalls.sessionInit;
  if (pSession == nullptr)
    return KSSLERR_FUNC_ARGS;
  *pSession = nullptr;
  if (!initialised)
    return KSSLERR_INIT_FIRST;
  if (role != KSSL_ROLE_CLIENT && role != KSSL_ROLE_SERVER)
    return KSSLERR_BAD_ROLE;
  if (mode < 0 || mode > 3)
    return KSSLERR_BAD_AUTH_TYPE;
  if (fails("SessionInit"))
    return theScript.failCode;
  *pSession = new KSSL_SESSION{role, {}, false, false, theScript.wouldBlock, 0, {}};
  ++theCalls.live;
  return 0;
}

int KuvSSLSetSiSock(KSSL_HDL s, SI_SOCK *sock) {
  ++theCalls.setSiSock;
  if (s == nullptr || sock == nullptr)
    return KSSLERR_FUNC_ARGS;
  if (fails("SetSiSock"))
    return fail(s, theScript.failCode);
  // Reads and writes go through this copy of the socket.
  s->sock = *sock;
  s->haveSock = true;
  return 0;
}

int KuvSSLSetTargetHostname(KSSL_HDL s, const char *hostName) {
  ++theCalls.target;
  if (s == nullptr || hostName == nullptr)
    return KSSLERR_FUNC_ARGS;
  std::string name = hostName;
  // Trailing dots are dropped: "host.." is stored as "host", while "..." becomes empty and is
  // refused.
  while (!name.empty() && name.back() == '.')
    name.pop_back();
  if (name.empty())
    return fail(s, KSSLERR_FUNC_ARGS);
  if (s->role == KSSL_ROLE_SERVER)
    return fail(s, KSSLERR_CLIENT_ONLY);
  if (s->started)
    return fail(s, KSSLERR_SESSION_ALREADY_STARTED);
  s->target = name;
  return 0;
}

int KuvSSLTargetMatchParam(KSSL_HDL s, const char *match) {
  ++theCalls.match;
  if (s == nullptr || match == nullptr || match[0] == '\0')
    return KSSLERR_FUNC_ARGS;
  if (s->role == KSSL_ROLE_SERVER)
    return fail(s, KSSLERR_CLIENT_ONLY);
  if (s->started)
    return fail(s, KSSLERR_SESSION_ALREADY_STARTED);
  // Only "NONE", in any case, is accepted.
  return strcasecmp(match, "NONE") == 0 ? 0 : fail(s, KSSLERR_BAD_MATCH_TYPE);
}

int KuvSSLSetSessionCredHdl(KSSL_HDL s, CRED_HDL cred) {
  ++theCalls.cred;
  if (s == nullptr)
    return KSSLERR_FUNC_ARGS;
  if (cred == nullptr)
    return fail(s, KSSLERR_BAD_CRED_HDL);
  if (fails("SetSessionCredHdl"))
    return fail(s, theScript.failCode);
  return s->started ? fail(s, KSSLERR_SESSION_ALREADY_STARTED) : 0;
}

// With wouldBlock 2, the first two calls return EWOULDBLOCK and the third starts the session;
// blocksLeft is then refilled, so the next two reads, writes or done calls block again.
int KuvSSLSessionStartNB(KSSL_HDL s, int, int, uint32_t *pIoState) {
  ++theCalls.start;
  if (s == nullptr)
    return KSSLERR_BAD_KSSL_HDL;
  if (pIoState != nullptr)
    *pIoState = 0;
  if (fails("SessionStartNB"))
    return fail(s, theScript.failCode);
  if (block(s, pIoState))
    return KSSLERR_EWOULDBLOCK;
  s->started = true;
  s->blocksLeft = theScript.wouldBlock;
  if (pIoState != nullptr)
    *pIoState = theScript.doneIoState;
  return 0;
}

int KuvSSLReadNB(KSSL_HDL s, void *buffer, uint32_t capacity, int, int, unsigned char *pMoreData,
                 uint32_t *pIoState, uint32_t *pRead) {
  ++theCalls.read;
  // A null buffer is allowed only with capacity zero.
  if (s == nullptr || pRead == nullptr || (buffer == nullptr && capacity != 0))
    return KSSLERR_FUNC_ARGS;
  *pRead = 0;
  if (pMoreData != nullptr)
    *pMoreData = 0;
  if (pIoState != nullptr)
    *pIoState = 0;
  if (fails("ReadNB"))
    return fail(s, theScript.failCode);
  // peerClosed wins over blocking and over the socket.
  if (theScript.peerClosed)
    return fail(s, KSSLERR_CONN_CLOSED);
  if (block(s, pIoState))
    return KSSLERR_EWOULDBLOCK;
  if (pIoState != nullptr)
    *pIoState = theScript.doneIoState;
  // Without capacity or a socket the read succeeds with nothing read.
  if (capacity == 0 || !s->haveSock)
    return 0;
  uint32_t n = 0;
  SI_RC rc = SiRecv(&s->sock, buffer, capacity, 0, &n);
  if (rc != SI_OK)
    return fail(s, s->sock.lastError == EAGAIN ? KSSLERR_EWOULDBLOCK : -37);
  // Zero bytes from the socket mean the peer closed.
  if (n == 0)
    return fail(s, KSSLERR_CONN_CLOSED);
  *pRead = n;
  return 0;
}

int KuvSSLWriteNB(KSSL_HDL s, const void *data, uint32_t length, int, int, uint32_t *pIoState,
                  uint32_t *pWritten) {
  ++theCalls.write;
  if (s == nullptr || pWritten == nullptr)
    return KSSLERR_FUNC_ARGS;
  *pWritten = 0;
  if (pIoState != nullptr)
    *pIoState = 0;
  if (fails("WriteNB"))
    return fail(s, theScript.failCode);
  if (theScript.peerClosed)
    return fail(s, KSSLERR_CONN_CLOSED);
  if (block(s, pIoState))
    return KSSLERR_EWOULDBLOCK;
  if (pIoState != nullptr)
    *pIoState = theScript.doneIoState;
  // Nothing to send, or no socket, succeeds with zero written.
  if (data == nullptr || length == 0 || !s->haveSock)
    return 0;
  uint32_t n = 0;
  SI_RC rc = SiSend(&s->sock, data, length, 0, &n);
  if (rc != SI_OK)
    return fail(s, s->sock.lastError == EAGAIN ? KSSLERR_EWOULDBLOCK : -36);
  *pWritten = n;
  return 0;
}

int KuvSSLSessionDone(KSSL_HDL *pSession) {
  ++theCalls.done;
  if (pSession == nullptr)
    return KSSLERR_FUNC_ARGS;
  if (!initialised)
    return KSSLERR_INIT_FIRST;
  if (*pSession == nullptr)
    return KSSLERR_BAD_KSSL_HDL;
  if (fails("SessionDone"))
    return fail(*pSession, theScript.failCode);
  // Done can block like start, and the session stays allocated until a call gets through.
  if (block(*pSession, nullptr))
    return KSSLERR_EWOULDBLOCK;
  delete *pSession;
  *pSession = nullptr;
  // live drops only when a session is freed.
  --theCalls.live;
  return 0;
}

int KuvSSLSessionLastError(KSSL_HDL s, int *pCode, const char **pName, const char **pDescription,
                           const char **pDetail, uint32_t *pDetailLen) {
  // A null handle gives code KSSLERR_BAD_KSSL_HDL, "unknown" texts and that same code as the
  // result.
  const int code = s != nullptr ? s->lastError : KSSLERR_BAD_KSSL_HDL;
  if (pCode != nullptr)
    *pCode = code;
  if (pName != nullptr)
    *pName = s != nullptr ? KuvSSLErrorName(code) : "unknown";
  if (pDescription != nullptr)
    *pDescription = s != nullptr ? "scripted failure" : "unknown";
  if (pDetail != nullptr)
    *pDetail = s != nullptr ? "fake adapter" : "unknown";
  // 12 is the length of the detail text.
  if (pDetailLen != nullptr)
    *pDetailLen = s != nullptr ? 12 : 0;
  return s != nullptr ? 0 : KSSLERR_BAD_KSSL_HDL;
}

const char *KuvSSLErrorName(int code) {
  static const struct {
    int code;
    const char *name;
  } names[] = {
      {0, "KUV_O_K"},
      {KSSLERR_FUNC_ARGS, "KSSLERR_FUNC_ARGS"},
      {KSSLERR_INIT_FIRST, "KSSLERR_INIT_FIRST"},
      {KSSLERR_CONN_CLOSED, "KSSLERR_CONN_CLOSED"},
      {KSSLERR_CLIENT_ONLY, "KSSLERR_CLIENT_ONLY"},
      {KSSLERR_BAD_KSSL_HDL, "KSSLERR_BAD_KSSL_HDL"},
      {KSSLERR_BAD_AUTH_TYPE, "KSSLERR_BAD_AUTH_TYPE"},
      {KSSLERR_BAD_ROLE, "KSSLERR_BAD_ROLE"},
      {KSSLERR_SESSION_ALREADY_STARTED, "KSSLERR_SESSION_ALREADY_STARTED"},
      {KSSLERR_BAD_CRED_HDL, "KSSLERR_BAD_CRED_HDL"},
      {KSSLERR_BAD_MATCH_TYPE, "KSSLERR_BAD_MATCH_TYPE"},
      {KSSLERR_EWOULDBLOCK, "KSSLERR_EWOULDBLOCK"},
  };
  for (const auto &n : names)
    if (n.code == code)
      return n.name;
  // Codes not in the table are formatted into a per-thread buffer, overwritten by the next unknown
  // code on that thread; -5 shows as "KSSLERR-Unknown-0xfffffffb" because the code is taken as
  // unsigned.
  static thread_local char unknown[32];
  snprintf(unknown, sizeof unknown, "KSSLERR-Unknown-0x%04x", static_cast<unsigned>(code));
  return unknown;
}
