// The partner side of a protected conversation for the test gateway: the
// library's own Zpc acceptor in a process of its own, driven over standard
// input and output. It stops when its input ends.
//
//   zpcpartner LIBRARY QOP [OWN_NAME [TARGET]]
//
// With TARGET the partner initiates towards that name instead of accepting:
// 'O' then gives its handshake tokens (done 0) until the context stands.
//
// Requests: one byte operation, a 4-byte big-endian length, the bytes.
//   'I' a frame from the client: the session's answer frame and plain data
//   'O' plain data to wrap: the frame
//   'D' plain data as an unprotected DATA_OPEN frame, made by hand
//   'N' the authenticated name of the client
// Every reply: a 4-byte signed code, then two fields, each a 4-byte length
// and its bytes. The first line on standard error says "ready" or why not.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "flat/kuvcoding.h"
#include "krn/zpc/zpcxx.h"
#include "krn/zpc/zpcxxpar.h"
#include "krn/zpc/zpcxxu.h"
#include "tests/support/bytes.h"

namespace {

bool read_all(void *p, size_t n) { return fread(p, 1, n, stdin) == n; }

void reply(int code, const void *a, size_t na, const void *b, size_t nb) {
  std::string out;
  out += kuvtest::Be32((uint32_t)code);
  out += kuvtest::Be32((uint32_t)na);
  if (na > 0) out.append(static_cast<const char *>(a), na);
  out += kuvtest::Be32((uint32_t)nb);
  if (nb > 0) out.append(static_cast<const char *>(b), nb);
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zpcpartner LIBRARY QOP [OWN_NAME [TARGET]]\n");
    return 2;
  }
  unsigned qop = (unsigned)atoi(argv[2]);
  ZpcSetParamU(1, argv[1]);
  int available = 0;
  ZPC_HDL h = nullptr;
  int rc = ZpcInit(0, nullptr, &available, nullptr);
  if (rc == 0 && available) rc = ZpcSessionInit(&h);
  if (rc == 0 && argc > 3 && argv[3][0] != '\0') rc = ZpcSetMyNameU(h, argv[3]);
  bool initiator = argc > 4 && argv[4][0] != '\0';
  if (rc == 0 && initiator) rc = ZpcSessionInitiatorU(h, 1, 0, argv[4]);
  if (rc == 0 && initiator && qop != 0) rc = ZpcSetQOP(h, qop, 9, qop);
  if (rc == 0 && !initiator) rc = ZpcSetQOP(h, qop != 0 ? qop : 8, 9, qop != 0 ? qop : 9);
  if (rc == 0 && !initiator) rc = ZpcSessionAcceptor(h, 0);
  if (rc != 0 || !available) {
    fprintf(stderr, "not ready: %s (available %d)\n", ZpcErrorName(rc), available);
    return 1;
  }
  fprintf(stderr, "ready\n");
  for (;;) {
    unsigned char head[5];
    if (!read_all(head, sizeof head)) break;
    uint32_t n = KuvGetBe32(head + 1);
    std::string in(n, '\0');
    if (n > 0 && !read_all(in.data(), n)) break;
    switch (head[0]) {
      case 'I': {
        const void *plain = nullptr, *back = nullptr;
        size_t np = 0, nb = 0;
        int r = ZpcProcessInput(h, in.data(), in.size(), &plain, &np, &back, &nb);
        reply(r, back, nb, plain, np);
        break;
      }
      case 'O': {
        int done = 0;
        const void *frame = nullptr;
        size_t nf = 0;
        int r = ZpcProcessOutput(h, in.data(), in.size(), &done, &frame, &nf);
        unsigned char d = (unsigned char)done;
        reply(r, frame, nf, &d, 1);
        break;
      }
      case 'D': {
        gss_buffer_desc data = {in.size(), in.data()};
        ZPC_BUFFER out = {};
        int r = ZpcPMakeFrame(h, nullptr, &data, ZPC_FR_DATA_OPEN, 0, nullptr, &out);
        reply(r, out.data, r == 0 ? out.length : 0, nullptr, 0);
        ZpcPFreeBuffer(&out);
        break;
      }
      case 'N': {
        const char *name = nullptr;
        int r = ZpcGetPeerNameU(h, &name);
        reply(r, name, name != nullptr ? strlen(name) : 0, nullptr, 0);
        break;
      }
      default:
        reply(-7, nullptr, 0, nullptr, 0);
    }
  }
  ZpcSessionDone(&h);
  ZpcDone();
  return 0;
}
