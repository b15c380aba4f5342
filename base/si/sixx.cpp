// Socket layer, the parts every platform shares: code names and texts, the
// names of families, types and functions, select masks and byte order.
#include "base/si/sixx.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "krn/kuv/err.h"

namespace {

// Pairs the symbolic name of an SI_RC with its readable text. kCodes holds one of these per code
// value, and si_code indexes it.
struct SiCodeText {
  const char *name;
  const char *text;
};

// By SI_RC value; there is no code 9.
constexpr SiCodeText kCodes[] = {
    {"SI_OK", "success"},
    {"SI_EINVAL", "invalid parameter passed"},
    {"SI_EINVAL_SOCK", "invalid socket descriptor, socket probably already closed"},
    {"SI_EINVAL_FAMI", "protocol family not supported"},
    {"SI_EINVAL_OPT", "protocol level or option not supported"},
    {"SI_EINTR", "call was interrupted by a signal"},
    {"SI_ESYSCALL", "socket function call failed, lastError value is set in SI_SOCK structure"},
    {"SI_EADDR_NAVAIL", "address not available"},
    {"SI_EPORT_INUSE", "servive in use"},
    {nullptr, nullptr},
    {"SI_ECONN_REFUSE", "no one listening on the remote address"},
    {"SI_ECONN_INPROG", "connection is in progress"},
    {"SI_ECONN_BROKEN", "connection to partner broken"},
    {"SI_ETIMEOUT", "server may be too busy"},
    {"SI_EINTERN", "unexpected (invalid) status"},
    {"SI_ENOTIMPL", "platform does not support a implementation"},
    {"SI_EMEMORY", "unable to allocate sufficient memory"},
    {"SI_EMFILE", "maximum for file descriptors reached"},
};

// Pairs an SI function's name with the system calls it makes, written as a comma-separated text
// for SiGetLibFuncName.
struct SiFunc {
  const char *name;
  const char *calls;
};

// By SI_FUNC_ID.
constexpr SiFunc kFuncs[] = {
    {"(none)", "(none)"},
    {"SiInit", "sigaction, sigaction"},
    {"SiExit", "(none)"},
    {"SiSocket", "socket"},
    {"SiSocketIPv4", "socket"},
    {"SiSocketIPv6", "socket"},
    {"SiSocketUDS", "socket"},
    {"SiClose", "close"},
    {"SiBind", "bind"},
    {"SiBind2", "bind"},
    {"SiListen", "listen"},
    {"SiAccept", "accept"},
    {"SiAccept2", "accept"},
    {"SiConnect", "connect"},
    {"SiConnect2", "connect"},
    {"SiSend", "send"},
    {"SiSendV", "writev"},
    {"SiSendTo", "sendto"},
    {"SiSendTo2", "sendto"},
    {"SiSendMsg", "sendmsg"},
    {"SiSendMsg2", "sendmsg"},
    {"SiRecv", "recv"},
    {"SiRecvV", "readv"},
    {"SiRecvFrom", "recvfrom"},
    {"SiRecvFrom2", "recvfrom"},
    {"SiRecvMsg", "recvmsg"},
    {"SiRecvMsg2", "recvmsg"},
    {"SiGetPendDataLen", "ioctl"},
    {"SiShutdown", "shutdown"},
    {"SiGetSockName", "getsockname"},
    {"SiGetSockName2", "getsockname"},
    {"SiGetPeerName", "getpeername"},
    {"SiGetPeerName2", "getpeername"},
    {"SiGetSockOpt", "getsockopt"},
    {"SiGetSockOpt2", "getsockopt"},
    {"SiSetSockOpt", "setsockopt"},
    {"SiSetSockOpt2", "setsockopt"},
    {"SiGetBlockMode", "fcntl"},
    {"SiSetBlockMode", "fcntl, fcntl"},
    {"SiGetCloseExec", "fcntl"},
    {"SiSetCloseExec", "fcntl"},
    {"SiSelect", "select"},
    {"SiPoll", "poll"},
    {"SiPeek", "poll"},
    {"SiPeekPendConn", "poll, getsockopt"},
    {"SiSendSocket", "sendmsg"},
    {"SiRecvSocket", "recvmsg, recv, close"},
};
// Adding an SI_FN_* identifier without a matching kFuncs entry stops the build, so an identifier
// can never read past the table or show another function's name.
static_assert(sizeof kFuncs / sizeof kFuncs[0] == SI_FN_COUNT, "one entry per function identifier");

const SiCodeText *si_code(SI_RC rc) {
  // Gives null for negative codes and for codes past SI_EMFILE (17). Code 9 passes this check but
  // lands on the {nullptr, nullptr} entry, so both of its lookups also give null.
  if (rc < 0 || (size_t)rc >= sizeof kCodes / sizeof kCodes[0])
    return nullptr;
  return &kCodes[rc];
}

// SI_FUNC_ID is unsigned, so checking against SI_FN_COUNT is the only range test needed.
const SiFunc *si_func(SI_FUNC_ID id) { return id < SI_FN_COUNT ? &kFuncs[id] : nullptr; }

// A descriptor's place in a mask, or false when it lies outside.
bool si_bit(const SI_SOCK *sock, size_t *word, uint64_t *bit) {
  // The mask holds SI_FD_MASK_WORDS * 64 = 65536 bits. Example: socketNo 130 is word 2 (130 / 64)
  // and bit 1 << 2 (130 % 64).
  if (sock == nullptr || sock->socketNo < 0 || sock->socketNo >= SI_FD_MASK_WORDS * 64)
    return false;
  *word = (size_t)sock->socketNo / 64;
  *bit = (uint64_t)1 << (sock->socketNo % 64);
  return true;
}

} // namespace

const char *SiGetSiErrorName(SI_RC rc) {
  const SiCodeText *c = si_code(rc);
  return c != nullptr ? c->name : nullptr;
}

const char *SiGetSiErrorText(SI_RC rc) {
  const SiCodeText *c = si_code(rc);
  return c != nullptr ? c->text : nullptr;
}

char *SiGetErrorText(int lastError, char *buffer, int size) {
  if (buffer == nullptr || size < 1)
    return buffer;
  // The terminator is placed first because strncpy writes no NUL when the text fills size - 1
  // bytes. Example: with size 10, nine bytes are copied and buffer[9] stays 0; with size 1, the
  // result is the empty string.
  buffer[size - 1] = 0;
  const char *own = nullptr;
  switch (lastError) {
  case SI_LASTERR_FAMILY:
    own = "protocol family not supported";
    break;
  case SI_LASTERR_OPTION:
    own = "protocol level or option not supported";
    break;
  case SI_LASTERR_LENGTH:
    own = "unexpected value retured from system call, which cause invalid internal status";
    break;
  default:
    // Any value that is not one of the layer's own SI_LASTERR_* codes is treated as an errno and
    // written by ErrPrErrno2 into the same buffer and size.
    ErrPrErrno2(lastError, buffer, size);
    return buffer;
  }
  strncpy(buffer, own, (size_t)size - 1);
  return buffer;
}

const char *SiGetFamilyName(const SI_SOCK *sock) {
  if (sock == nullptr)
    return nullptr;
  // The SI_AF_* values are extern const objects rather than compile-time constants, so they cannot
  // be case labels; an if chain compares them instead. Unknown families give null.
  if (sock->family == SI_AF_UNIX)
    return "AF_UNIX";
  if (sock->family == SI_AF_INET)
    return "AF_INET";
  if (sock->family == SI_AF_INET6)
    return "AF_INET6";
  return nullptr;
}

const char *SiGetTypeName(const SI_SOCK *sock) {
  if (sock == nullptr)
    return nullptr;
  // Built as an if chain for the same reason as SiGetFamilyName; an unknown type gives null.
  if (sock->type == SI_SOCK_STREAM)
    return "SOCK_STREAM";
  if (sock->type == SI_SOCK_DGRAM)
    return "SOCK_DGRAM";
  if (sock->type == SI_SOCK_RAW)
    return "SOCK_RAW";
  return nullptr;
}

const char *SiGetFuncName(SI_FUNC_ID id) {
  const SiFunc *f = si_func(id);
  return f != nullptr ? f->name : nullptr;
}

const char *SiGetLibFuncName(SI_FUNC_ID id) {
  const SiFunc *f = si_func(id);
  return f != nullptr ? f->calls : nullptr;
}

void SiTraceLastError(const SI_SOCK *sock) {
  // Does nothing when tracing is off (ct_level below 1) or when there is no socket.
  if (sock == nullptr || ct_level < 1)
    return;
  // SiGetErrorText cuts longer texts to 127 characters plus the terminator.
  char text[128];
  DpLock();
  EntLev = 1;
  CTrcSaveLocation(__FILE__, __LINE__);
  DpSysErr(tf, "Error: sock %d; error %d (%s)\n", sock->socketNo, sock->lastError,
           SiGetErrorText(sock->lastError, text, sizeof text));
  EntLev = 2;
  DpUnlock();
}

// ---- masks ------------------------------------------------------------------------------------

void SI_FD_ZERO(SI_FD_MASK *mask) {
  // A null mask is ignored, the same as in the other mask functions.
  if (mask != nullptr)
    memset(mask, 0, sizeof *mask);
}

void SI_FD_SET(const SI_SOCK *sock, SI_FD_MASK *mask) {
  size_t word;
  uint64_t bit;
  // A null mask, null socket or descriptor outside 0..65535 leaves the mask unchanged without any
  // report.
  if (mask != nullptr && si_bit(sock, &word, &bit))
    mask->bits[word] |= bit;
}

void SI_FD_CLR(const SI_SOCK *sock, SI_FD_MASK *mask) {
  size_t word;
  uint64_t bit;
  if (mask != nullptr && si_bit(sock, &word, &bit))
    mask->bits[word] &= ~bit;
}

int SI_FD_ISSET(const SI_SOCK *sock, const SI_FD_MASK *mask) {
  size_t word;
  uint64_t bit;
  // Returns 0, never an error, for a null mask or a descriptor that si_bit rejects, so callers
  // cannot tell "not ready" apart from "not representable".
  return mask != nullptr && si_bit(sock, &word, &bit) && (mask->bits[word] & bit) != 0;
}

// ---- byte order ---------------------------------------------------------------------------------

uint32_t SiHtoNl(uint32_t value) { return htonl(value); }
// Each wrapper hands the value straight to the standard byte-order function, so on a big-endian
// host the value comes back unchanged.
uint32_t SiNtoHl(uint32_t value) { return ntohl(value); }
uint16_t SiHtoNs(uint16_t value) { return htons(value); }
uint16_t SiNtoHs(uint16_t value) { return ntohs(value); }
