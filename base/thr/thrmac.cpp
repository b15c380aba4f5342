// Calls that the macOS build provides itself: poll and the reentrant lookups.
#include "base/thr/thrmac.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/select.h>

#include <mutex>

namespace {

// ---- poll on select ----------------------------------------------------------------------------

constexpr short kReadBits = POLLIN | POLLRDNORM;
// Each group decides which select set an asked event puts the descriptor in. When that set does
// not report the descriptor, the whole group is cleared from revents. POLLWRBAND counts as
// writing; POLLPRI and POLLRDBAND count as exceptional.
constexpr short kWriteBits = POLLOUT | POLLWRBAND;
constexpr short kExceptBits = POLLPRI | POLLRDBAND;

// A select set of THR_POLL_SETSIZE descriptors (256 bytes), wider than fd_set.
struct WideSet {
  // Bit fd sits in byte fd / 8 at position fd % 8, so descriptor 10 is bit 2 of byte 1. add and
  // has do no range check: poll keeps every descriptor below THR_POLL_SETSIZE before calling them.
  unsigned char bits[THR_POLL_SETSIZE / 8];
  void add(int fd) { bits[fd / 8] |= (unsigned char)(1u << (fd % 8)); }
  bool has(int fd) const { return (bits[fd / 8] & (1u << (fd % 8))) != 0; }
  fd_set *asFdSet() { return reinterpret_cast<fd_set *>(bits); }
};

// ---- lookups -----------------------------------------------------------------------------------

// The plain lookups share their results; one lock serialises them with the copy.
std::mutex lookupLock;

// The system's plain function, past the thread library's per-thread edition
// of the same name inside this library.
template <typename F> F systemFunction(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

// The caller's buffer, handed out front to back; null when a part does not fit.
class Arena {
public:
  // A negative length counts as no room, so every take fails and the copy answers ERANGE.
  Arena(char *buffer, int length) : at_(buffer), left_(length > 0 ? (size_t)length : 0) {}
  void *take(size_t size, size_t align) {
    // This is the padding up to the next multiple of align. At an address ending in 5 with align 8
    // it is 3; at an aligned address (8 - 0) % 8 gives 0.
    size_t pad = (align - (reinterpret_cast<uintptr_t>(at_) % align)) % align;
    // pad is checked against left_ before size is compared with left_ - pad, so the unsigned
    // arithmetic cannot wrap around.
    if (pad > left_ || size > left_ - pad)
      return nullptr;
    void *out = at_ + pad;
    at_ += pad + size;
    left_ -= pad + size;
    return out;
  }
  char *text(const char *s) {
    size_t n = strlen(s) + 1;
    char *out = static_cast<char *>(take(n, 1));
    if (out != nullptr)
      memcpy(out, s, n);
    return out;
  }
  // A null-terminated list of texts, or of items of `size` bytes each.
  char **list(char **from, size_t size) {
    size_t n = 0;
    // A null source list counts as empty. Its copy is then a one-entry list holding only the
    // terminating null, never a null pointer.
    while (from != nullptr && from[n] != nullptr)
      ++n;
    // The pointer table is taken first, on pointer alignment; the texts or items follow it
    // byte-aligned.
    char **out = static_cast<char **>(take((n + 1) * sizeof(char *), alignof(char *)));
    if (out == nullptr)
      return nullptr;
    for (size_t i = 0; i < n; ++i) {
      out[i] = size == 0 ? text(from[i]) : static_cast<char *>(take(size, 1));
      // A part that does not fit ends the copy with null. What was taken stays used, and the
      // record keeps any fields already written.
      if (out[i] == nullptr)
        return nullptr;
      if (size != 0)
        memcpy(out[i], from[i], size);
    }
    out[n] = nullptr;
    return out;
  }

private:
  char *at_;
  size_t left_;
};

// Every pointer in the result leads into buffer, so the record stays valid after the next plain
// lookup reuses its own storage.
struct hostent *copyHost(const struct hostent *from, struct hostent *to, char *buffer, int length) {
  Arena arena(buffer, length);
  to->h_addrtype = from->h_addrtype;
  to->h_length = from->h_length;
  to->h_name = from->h_name != nullptr ? arena.text(from->h_name) : nullptr;
  to->h_aliases = arena.list(from->h_aliases, 0);
  to->h_addr_list = arena.list(from->h_addr_list, (size_t)from->h_length);
  // A null source name stays null and is not a failure; any other part that did not fit gives
  // ERANGE.
  if ((from->h_name != nullptr && to->h_name == nullptr) || to->h_aliases == nullptr || to->h_addr_list == nullptr) {
    errno = ERANGE;
    return nullptr;
  }
  return to;
}

struct servent *copyService(const struct servent *from, struct servent *to, char *buffer, int length) {
  Arena arena(buffer, length);
  to->s_port = from->s_port;
  to->s_name = from->s_name != nullptr ? arena.text(from->s_name) : nullptr;
  to->s_proto = from->s_proto != nullptr ? arena.text(from->s_proto) : nullptr;
  to->s_aliases = arena.list(from->s_aliases, 0);
  if ((from->s_name != nullptr && to->s_name == nullptr) || (from->s_proto != nullptr && to->s_proto == nullptr) ||
      to->s_aliases == nullptr) {
    errno = ERANGE;
    return nullptr;
  }
  return to;
}

template <typename Lookup>
struct hostent *hostLookup(Lookup lookup, struct hostent *result, char *buffer, int length, int *hostErrno) {
  // Argument failures give EINVAL before the lock is taken.
  if (result == nullptr || buffer == nullptr || hostErrno == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // The lock spans both the plain call and the copy, since the plain result sits in storage that
  // the next plain lookup overwrites.
  std::lock_guard<std::mutex> hold(lookupLock);
  const struct hostent *found = lookup();
  *hostErrno = h_errno;
  // A failed lookup answers null and leaves errno untouched.
  return found != nullptr ? copyHost(found, result, buffer, length) : nullptr;
}

template <typename Lookup> struct servent *serviceLookup(Lookup lookup, struct servent *result, char *buffer, int length) {
  if (result == nullptr || buffer == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(lookupLock);
  const struct servent *found = lookup();
  return found != nullptr ? copyService(found, result, buffer, length) : nullptr;
}

} // namespace

int poll(struct pollfd *fds, nfds_t count, int timeoutMs) {
  WideSet r = {}, w = {}, e = {};
  int highest = -1;
  for (nfds_t i = 0; i < count; ++i) {
    // revents is cleared before any skip, so records with a negative descriptor come back with
    // revents 0.
    fds[i].revents = 0;
    const int fd = fds[i].fd;
    if (fd < 0)
      continue;
    // Sets of a fixed size: a descriptor beyond them is refused, never written past them.
    if (fd >= THR_POLL_SETSIZE) {
      errno = EINVAL;
      return -1;
    }
    if (fd > highest)
      highest = fd;
    if (fds[i].events & kReadBits)
      r.add(fd);
    if (fds[i].events & kWriteBits)
      w.add(fd);
    if (fds[i].events & kExceptBits)
      e.add(fd);
  }
  struct timeval timeout;
  struct timeval *limit = nullptr;
  // A negative time-out passes no limit, and select waits without end. 2500 ms becomes 2 s and
  // 500000 µs.
  if (timeoutMs >= 0) {
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    limit = &timeout;
  }
  // With no usable descriptor, highest stays -1 and select watches nothing. It then only waits out
  // the time-out, or waits without end if there is none.
  int n = select(highest + 1, r.asFdSet(), w.asFdSet(), e.asFdSet(), limit);
  // A select failure is passed on with errno as select set it. Every record's revents was already
  // cleared by the first loop.
  if (n < 0)
    return n;
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    const int fd = fds[i].fd;
    if (fd < 0)
      continue;
    // Only the asked bits can come back; POLLHUP, POLLERR and POLLNVAL are never reported.
    short got = fds[i].events & (kReadBits | kWriteBits | kExceptBits);
    if (!r.has(fd))
      got &= ~kReadBits;
    if (!w.has(fd))
      got &= ~kWriteBits;
    if (!e.has(fd))
      got &= ~kExceptBits;
    fds[i].revents = got;
    // ready counts records with any bit set, not bits or sets.
    if (got != 0)
      ++ready;
  }
  return ready;
}

struct hostent *gethostbyname_r(const char *name, struct hostent *result, char *buffer, int length, int *hostErrno) {
  // The plain function is resolved once, on the first call. Searching with RTLD_NEXT lets this
  // definition of the same name be skipped.
  static const auto plain = systemFunction<struct hostent *(*)(const char *)>("gethostbyname");
  return hostLookup([&] { return plain(name); }, result, buffer, length, hostErrno);
}

struct hostent *gethostbyaddr_r(const void *addr, socklen_t len, int type, struct hostent *result, char *buffer,
                                int length, int *hostErrno) {
  static const auto plain = systemFunction<struct hostent *(*)(const void *, socklen_t, int)>("gethostbyaddr");
  return hostLookup([&] { return plain(addr, len, type); }, result, buffer, length, hostErrno);
}

struct hostent *gethostent_r(struct hostent *result, char *buffer, int length, int *hostErrno) {
  static const auto plain = systemFunction<struct hostent *(*)()>("gethostent");
  return hostLookup([&] { return plain(); }, result, buffer, length, hostErrno);
}

struct servent *getservbyname_r(const char *name, const char *proto, struct servent *result, char *buffer,
                                int length) {
  static const auto plain = systemFunction<struct servent *(*)(const char *, const char *)>("getservbyname");
  return serviceLookup([&] { return plain(name, proto); }, result, buffer, length);
}

struct servent *getservbyport_r(int port, const char *proto, struct servent *result, char *buffer, int length) {
  static const auto plain = systemFunction<struct servent *(*)(int, const char *)>("getservbyport");
  return serviceLookup([&] { return plain(port, proto); }, result, buffer, length);
}

struct servent *getservent_r(struct servent *result, char *buffer, int length) {
  static const auto plain = systemFunction<struct servent *(*)()>("getservent");
  return serviceLookup([&] { return plain(); }, result, buffer, length);
}
