// A scripted implementation of the SSL adapter's operation table for the
// tests of the public layer: every operation records its call and answers
// what the test's script says.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "sec/kssl/ksslxxi.h"

namespace scripted {

struct Script {
  int initRc = 0;             // answer of the start-up operation
  int doneRc = 0;             // answer of the shutdown operation
  int sessionInitRc = 0;      // answer of the session creation
  int sessionInitState = -1;  // state the session creation leaves (-1: untouched)
  int sessionInitRole = 0;    // role the session creation sets (0: untouched)
  int sessionDoneBlocks = 0;  // "would block" answers of the close before it goes through
  int sessionDoneRc = 0;      // answer of the close once it goes through
  int paramRc = 0;            // answer of the parameter operations
  // Detail text the parameter operations leave in the handle, with this
  // many bytes reserved in front of it for the public layer.
  std::string detail;
  int detailRoom = 0;
  const char *activeCred = "/sec/SAPSSLS.pse";
  const char *origCred = "SAPSSLS.pse";
  const char *fallbackCred = nullptr;
  const char *pseDir = "/sec";
  // Context operations.
  int createRc = 0;             // answer of the context creation
  std::string missingPse;       // a PSE of this name makes the creation take the fallback
  int matchRc = 0;              // answer of the server name check
  // Handshake and data operations (SessionStart, SessionStartNB, Read,
  // Write, ReadNB, WriteNB) take the next step; without one they answer 0,
  // leave I/O state 0 and move the whole length.
  struct Step {
    int rc = 0;
    int ioState = 0;
    int count = -1;  // bytes moved (-1: the whole length)
  };
  std::vector<Step> steps;
  int targetMatchRc = 0;        // answer of the target name match
  // The peer of a session: its chain (own certificate first), names, suite.
  std::vector<std::string> peerChain;
  bool peerChainHasRoot = false;
  std::string peerSubject = "CN=peer.example.com", peerIssuer = "CN=CA";
  std::string csuiteName = "TLS_AES_128_GCM_SHA256";
  int csuiteId = 0x1301;
  int protoVersion = 0x0304;
  int peerInfoRc = 0;
  std::string alpnResult;       // answered for the ALPN result parameter
};

// What the context operations did; safe to read from any thread.
struct Contexts {
  std::atomic<int> created{0}, freed{0}, live{0}, flushes{0}, modifies{0}, lifetimeChecks{0}, cleanups{0};
};

struct Calls {
  std::vector<std::string> ops;  // operation names in call order
  int liveSessions = 0;          // sessions created and not yet closed
  unsigned char initReadProfile = 0;
  const kuvssl_init_params *initParams = nullptr;
  int lastParam = 0, lastIarg = 0;
  int lastRole = 0;
};

Script &script();
Calls &calls();
Contexts &contexts();
// The context operations, which the scripted credential operations use.
extern const KSSL_CTX_FUNCS ctxOps;
// The context a session of the scripted table holds, or null.
KSSL_CTX *SessionContext(KSSL_HDL h);

// Clears the script and the record and makes KuvSSLInit take this table.
void Install();
// How often an operation was called.
int Count(const std::string &op);

} // namespace scripted
