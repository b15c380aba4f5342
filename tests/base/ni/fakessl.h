// A scripted stand-in of the SSL adapter for NI's tests: sessions pass data
// through their socket unchanged, and the script makes them answer "would
// block" a number of times with chosen I/O state bits, fail at a chosen call,
// or find the peer closed.
#pragma once

#include <stdint.h>

#include <string>

#include "sec/kssl/ksslxx.h"

namespace fakessl {

struct Script {
  int wouldBlock = 0;       // KSSLERR_EWOULDBLOCK answers before a start, read or write goes through
  uint32_t ioState = 0;     // the state word given with each of them
  uint32_t doneIoState = 0; // the state word given with a call that goes through
  std::string failAt;       // "Init", "SessionInit", "SetSiSock", "SetSessionCredHdl", "SessionStartNB", "ReadNB",
                            // "WriteNB", "SessionDone"
  int failCode = KSSLERR_FUNC_ARGS;
  bool peerClosed = false;  // reads and writes answer KSSLERR_CONN_CLOSED
};

struct Calls {
  int init = 0, sessionInit = 0, setSiSock = 0, target = 0, match = 0, cred = 0, start = 0, read = 0, write = 0,
      done = 0, live = 0;
};

// The script the next calls follow, and what was called; Reset clears both
// (sessions still open stay valid).
Script &script();
Calls &calls();
void Reset();

} // namespace fakessl
