// libFuzzer target over the record that comes with a passed descriptor
// (SiRecvSocket), fed through the layer's table of system calls as a kernel
// would deliver it: the peer's bytes (read in two goes when it sent more than
// the record), its control messages (descriptors and credentials, cut where
// the receiver's control buffer ends) and what each passed descriptor turns
// out to be. Whatever arrives, every descriptor received is closed exactly
// once unless it is handed to the caller as the socket announced, and no
// other descriptor is ever touched.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/si/siux.h"
#include "tests/fuzz/fuzzinput.h"

namespace {

using kuvfuzz::check;

// One descriptor the input plans to pass: its number is 100 plus its index, delivered turns true
// only once fakeRecvmsg has written it into a rights message, and closes counts the calls
// fakeClose received for it.
struct Passed {
  int number;
  bool delivered;
  bool isSocket;
  bool fstatFails;
  int family;
  int type;
  int closes;
};

// With rights set the message is SCM_RIGHTS carrying the listed descriptors; otherwise it is
// SCM_CREDENTIALS and fds stays empty.
struct Cmsg {
  bool rights;
  std::vector<size_t> fds;  // indexes into Scenario::passed
};

// pos is shared by fakeRecvmsg and fakeRecv as the count of stream bytes already delivered, so the
// later reads continue where the first stopped.
struct Scenario {
  bool fails;
  int error;
  size_t firstRead;  // bytes the first read may deliver at most
  size_t laterRead;
  std::vector<Cmsg> cmsgs;
  std::vector<Passed> passed;
  std::vector<unsigned char> stream;
  size_t pos;
  bool touchedOther;
};

// Global because the fakes are plain function pointers with no context; each input resets it
// before the call.
Scenario sc;

// Only delivered descriptors are found, so one planned but cut off by a truncated control buffer
// counts as foreign.
Passed *find(int fd) {
  for (Passed &p : sc.passed) {
    if (p.number == fd && p.delivered) {
      return &p;
    }
  }
  return nullptr;
}

// The first read takes at most the iov length and firstRead, e.g. a 30-byte stream with a 16-byte
// iov and firstRead 10 copies 10 bytes and leaves pos at 10.
ssize_t fakeRecvmsg(int, struct msghdr *m, int) {
  if (sc.fails) {
    errno = sc.error;
    return -1;
  }
  size_t n = sc.stream.size();
  if (n > m->msg_iov[0].iov_len) n = m->msg_iov[0].iov_len;
  if (n > sc.firstRead) n = sc.firstRead;
  if (n > 0) memcpy(m->msg_iov[0].iov_base, sc.stream.data(), n);
  sc.pos = n;

  // Control messages as the kernel writes them into the room given.
  unsigned char *ctl = static_cast<unsigned char *>(m->msg_control);
  const size_t room = m->msg_control != nullptr ? m->msg_controllen : 0;
  size_t used = 0;
  int flags = 0;
  for (const Cmsg &c : sc.cmsgs) {
    size_t left = room - used;
    if (left < sizeof(struct cmsghdr)) {
      flags |= MSG_CTRUNC;
      break;
    }
    struct cmsghdr h;
    memset(&h, 0, sizeof h);
    h.cmsg_level = SOL_SOCKET;
    if (c.rights) {
      // Whole descriptors that fit after the header, e.g. 28 bytes left with a 16-byte header
      // leave room for 3.
      size_t fit = (left - sizeof(struct cmsghdr)) / sizeof(int);
      size_t k = c.fds.size() < fit ? c.fds.size() : fit;
      if (k < c.fds.size()) flags |= MSG_CTRUNC;
      // Nothing is written and used does not move, so the next message is tried in the same room.
      if (k == 0) continue;
      h.cmsg_type = SCM_RIGHTS;
      h.cmsg_len = CMSG_LEN(k * sizeof(int));
      memcpy(ctl + used, &h, sizeof h);
      for (size_t i = 0; i < k; i++) {
        Passed &p = sc.passed[c.fds[i]];
        p.delivered = true;
        memcpy(ctl + used + CMSG_LEN(0) + i * sizeof(int), &p.number, sizeof(int));
      }
      size_t space = CMSG_SPACE(k * sizeof(int));
      // The padded space of the last message may exceed the room, so used is capped and
      // msg_controllen never exceeds the buffer given.
      used += space < left ? space : left;
    } else {
      struct ucred cred = {1234, 1000, 1000};
      size_t len = CMSG_LEN(sizeof cred);
      // Credentials that do not fit are cut, with cmsg_len shrunk to the room left and only part
      // of the ucred copied.
      if (left < len) {
        flags |= MSG_CTRUNC;
        len = left;
      }
      h.cmsg_type = SCM_CREDENTIALS;
      h.cmsg_len = len;
      memcpy(ctl + used, &h, sizeof h);
      memcpy(ctl + used + CMSG_LEN(0), &cred, len - CMSG_LEN(0));
      size_t space = CMSG_SPACE(sizeof cred);
      used += space < left ? space : left;
    }
  }
  m->msg_controllen = used;
  m->msg_flags = flags;
  return static_cast<ssize_t>(n);
}

// Each later read gives at most laterRead bytes and returns 0 once the stream is used up.
ssize_t fakeRecv(int, void *buffer, size_t size, int) {
  size_t n = sc.stream.size() - sc.pos;
  if (n > size) n = size;
  if (n > sc.laterRead) n = sc.laterRead;
  if (n > 0) memcpy(buffer, sc.stream.data() + sc.pos, n);
  sc.pos += n;
  return static_cast<ssize_t>(n);
}

// Closing any descriptor that was not delivered marks touchedOther and fails with EBADF.
int fakeClose(int fd) {
  Passed *p = find(fd);
  if (p == nullptr) {
    sc.touchedOther = true;
    errno = EBADF;
    return -1;
  }
  p->closes++;
  return 0;
}

int fakeFstat(int fd, struct stat *st) {
  Passed *p = find(fd);
  if (p == nullptr || p->fstatFails) {
    errno = EBADF;
    return -1;
  }
  memset(st, 0, sizeof *st);
  st->st_mode = p->isSocket ? S_IFSOCK | 0777 : S_IFREG | 0644;
  return 0;
}

int fakeGetsockopt(int fd, int level, int option, void *value, socklen_t *length) {
  Passed *p = find(fd);
  if (p == nullptr || !p->isSocket || level != SOL_SOCKET || *length < sizeof(int)) {
    errno = p == nullptr ? EBADF : ENOTSOCK;
    return -1;
  }
  int v = option == SO_DOMAIN ? p->family : option == SO_TYPE ? p->type : 0;
  memcpy(value, &v, sizeof v);
  *length = sizeof v;
  return 0;
}

// Discards trace output while reporting every byte as written.
int ignoreTrace(const char *, int length, void *) { return length; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  SiInit(nullptr);
  DpLock();
  CTrcSetOutputMethod(ignoreTrace, nullptr);
  DpUnlock();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kuvfuzz::Input in(data, size);
  static const int kFamilies[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK};
  static const int kTypes[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_SEQPACKET};
  static const int kErrors[] = {EINTR, EAGAIN, ECONNRESET, EBADF};
  sc = Scenario{};
  const uint8_t how = in.byte();
  // A how byte of 0x1F has its low three bits set, so recvmsg fails, and bits 3 and 4 give 3,
  // choosing EBADF.
  sc.fails = (how & 7) == 7;
  sc.error = kErrors[(how >> 3) & 3];
  // firstRead ranges over 0 to 19 and laterRead over 1 to 256.
  sc.firstRead = in.byte() % 20;
  sc.laterRead = 1 + in.byte();
  // Up to three messages; a kind byte with its high bit clear makes a rights message with kind % 4
  // descriptors.
  const size_t ncmsg = in.byte() % 4;
  for (size_t i = 0; i < ncmsg; i++) {
    const uint8_t kind = in.byte();
    Cmsg c{(kind & 0x80) == 0, {}};
    if (c.rights) {
      for (size_t k = kind % 4; k > 0; k--) {
        const uint8_t what = in.byte();
        // Bit 0 clear makes a socket, bit 1 makes fstat fail, bits 2–3 pick the family and bits
        // 4–5 the type.
        Passed p{static_cast<int>(100 + sc.passed.size()), false, (what & 1) == 0, (what & 2) != 0,
                 kFamilies[(what >> 2) & 3], kTypes[(what >> 4) & 3], 0};
        c.fds.push_back(sc.passed.size());
        sc.passed.push_back(p);
      }
    }
    sc.cmsgs.push_back(c);
  }
  sc.stream = in.rest<unsigned char>();

  // The fakes are patched into a copy of the system table, which is restored right after the call.
  siOs = siOsSystem;
  siOs.recvmsg = fakeRecvmsg;
  siOs.recv = fakeRecv;
  siOs.close = fakeClose;
  siOs.fstat = fakeFstat;
  siOs.getsockopt = fakeGetsockopt;
  // Descriptor 7 is never among the passed ones, so closing it would mark touchedOther.
  SI_SOCK uds = {7, AF_UNIX, SOCK_STREAM, 0};
  SI_SOCK received = {-1, 0, 0, 0};
  SI_RC rc = SiRecvSocket(&uds, &received);
  siOs = siOsSystem;

  check(!sc.touchedOther, "SiRecvSocket", "closed a descriptor it never received");
  const Passed *kept = nullptr;
  if (rc == SI_OK) {
    kept = find(received.socketNo);
    check(kept != nullptr, "SiRecvSocket", "hands over a descriptor it never received");
    check(kept->isSocket && !kept->fstatFails && kept->family == received.family &&
              kept->type == received.type,
          "SiRecvSocket", "hands over a descriptor that is not the socket announced");
  } else {
    check(received.socketNo == -1, "SiRecvSocket", "fills the result on failure");
  }
  // Each delivered descriptor must be closed exactly once, except the one handed over, which must
  // stay open.
  for (const Passed &p : sc.passed) {
    if (!p.delivered) continue;
    check(p.closes == (&p == kept ? 0 : 1), "SiRecvSocket",
          &p == kept ? "closed the descriptor it hands over" : "leaves a received descriptor open or closes it twice");
  }
  return 0;
}
