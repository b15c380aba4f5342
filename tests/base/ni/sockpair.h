// Fuzz targets' NI handle on one end of a Unix domain socket pair; the other
// end (non-blocking) plays the peer.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixxi.h"

namespace sockpair {

// A connected NI handle and the peer's descriptor, or false (nothing left open).
inline bool Open(NITAB **ppHdl, int *pPeer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return false;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  NITAB *h = nullptr;
  if (NiICreateHandle(&h, NI_INITIAL_CON, &tf) != 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  h->con.mSocket.socketNo = fds[0];
  h->con.mSocket.family = SI_AF_UNIX;
  h->con.mSocket.type = SI_SOCK_STREAM;
  NiIBlockMode(h, 0, 0);
  NiISetStat(h, NI_CONNECTED, "fuzz");
  *ppHdl = h;
  *pPeer = fds[1];
  return true;
}

} // namespace sockpair
