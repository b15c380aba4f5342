// libFuzzer target over the receiving side of handle passing: a peer's byte
// stream in pieces, each piece with or without descriptors of a kind the
// input chooses (TCP listener, connected stream, UDP socket, pipe, file, Unix
// domain listener), collected with NiBufGetSentHdl and NiBufReceive on a
// buffered handle. Any handle handed out must be a listen or connection
// handle with stream sockets only; when everything is closed, no descriptor
// and no buffer may be left. Its corpus is replayed in every build.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "krn/kuv/err.h"
#include "tests/base/ni/sockpair.h"
#include "tests/support/nifuzz.h"

namespace {

int CountFds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr)
    ++n;
  if (d != nullptr)
    closedir(d);
  return n;
}

int TcpListener() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(s, 1);
  return s;
}

int UdsListener() {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX; // autobind: an abstract name of its own
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(sa_family_t));
  listen(s, 1);
  return s;
}

// A descriptor of the chosen kind (the caller closes it).
int MakeFd(unsigned kind) {
  switch (kind % 6) {
  case 0:
    return TcpListener();
  case 1: {
    int p[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0)
      return -1;
    close(p[1]);
    return p[0];
  }
  case 2:
    return socket(AF_INET, SOCK_DGRAM, 0);
  case 3: {
    int p[2];
    if (pipe(p) != 0)
      return -1;
    close(p[1]);
    return p[0];
  }
  case 4:
    return open("/proc/self/status", O_RDONLY);
  default:
    return UdsListener();
  }
}

bool SendWithFds(int over, const std::string &bytes, const std::vector<int> &fds) {
  iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (!fds.empty()) {
    m.msg_control = control.data();
    m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(over, &m, MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
}

std::string Fail(const char *what, int detail = 0) { return kuvtest::FuzzFailure("handle passing", what, detail); }

bool StreamSock(const SI_SOCK &s) { return s.socketNo == -1 || s.type == SI_SOCK_STREAM; }

// Input: pieces of [header][bytes]; header bits 0-5 the length (0-63),
// bits 6-7 the number of descriptors (0-3), whose kinds follow as bytes.
std::string RunOne(const uint8_t *data, size_t size) {
  if (size > 4096)
    return "";
  const int fdsBefore = CountFds();
  const int32_t heap = NiBufIHeapSize();
  NITAB *h = nullptr;
  int peer = -1;
  if (!sockpair::Open(&h, &peer))
    return Fail("no handle on a socket pair");
  if (NiBufIHdlInit(h) != 0) {
    NiICloseHandle(h, 0, 0);
    close(peer);
    return Fail("no extension");
  }
  std::string failure;
  std::vector<NI_HDL> collected;
  size_t at = 0;
  for (int round = 0; round < 400 && failure.empty(); ++round) {
    if (at < size) {
      const unsigned header = data[at++];
      const size_t len = std::min<size_t>(header & 63, size - at);
      std::string bytes(reinterpret_cast<const char *>(data + at), len);
      at += len;
      std::vector<int> fds;
      for (unsigned i = 0; i < (header >> 6) && at < size; ++i)
        fds.push_back(MakeFd(data[at++]));
      if (bytes.empty())
        bytes.push_back('\0');
      SendWithFds(peer, bytes, fds);
      for (int fd : fds)
        if (fd >= 0)
          close(fd);
    } else if (round > 0) {
      shutdown(peer, SHUT_WR);
    }
    char sink[4096];
    while (recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    NI_HDL out = -1;
    NI_RC rc = NiBufGetSentHdl(h->mHdl, 0, &out);
    if (rc == 0) {
      NITAB *n = NiIGetHdl(out);
      if (n == nullptr) {
        failure = Fail("handed out a handle that is not open", out);
        break;
      }
      const bool listen = n->mType == NI_LISTEN;
      if (!(listen || n->mType == NI_CONNECTED || n->mType == NI_ACCEPTED))
        failure = Fail("handle in a state no passed handle may have", n->mType);
      else if (listen ? !StreamSock(n->lis.mIPSocket) || !StreamSock(n->lis.mUDSocket) ||
                            (n->lis.mIPSocket.socketNo == -1 && n->lis.mUDSocket.socketNo == -1)
                      : n->con.mSocket.type != SI_SOCK_STREAM)
        failure = Fail("handle with a socket that does not fit it", n->mType);
      collected.push_back(out);
      continue;
    }
    if (out != -1)
      failure = Fail("a handle given with a failure", rc);
    NIBUFFER *b = nullptr;
    rc = NiBufReceive(h->mHdl, &b, 0);
    NiBufFree(&b);
    if (at >= size && rc != NIETIMEOUT && rc != 0 && rc != NIEACCEPT && rc != NIEPING)
      break;
  }
  for (NI_HDL c : collected)
    NiICloseHandle(NiIGetHdl(c), 0, 0);
  NiICloseHandle(h, 0, 0);
  close(peer);
  ErrClear();
  if (failure.empty() && CountFds() != fdsBefore)
    failure = Fail("descriptors left after the close", CountFds() - fdsBefore);
  if (failure.empty() && NiBufIHeapSize() != heap)
    failure = Fail("buffers left after the close", NiBufIHeapSize() - heap);
  return failure;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return kuvtest::NiFuzzInit(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return kuvtest::FuzzVerdict(RunOne(data, size));
}
