// libFuzzer target over what a server reads from a client: the bytes go in
// through the memory descriptor as the SSL adapter feeds them, in runs of
// whole records; the library must answer every run with a result and an
// I/O code, and take no byte beyond the run.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/kuvcrypto/kuvcrypto.h"

static void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_kuvcrhello: %s\n", what);
    abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static KUVCR_CTX *ctx = [] {
    KUVCR_CTX *c = nullptr;
    SSL_CTX_new(&c, KUVCR_VERSION_SERVER, KUVCR_TYPE_SERVER);
    return c;
  }();
  if (size > 100000) return 0;
  KUVCR_SSL *ssl = nullptr;
  KUVCR_BIO *in = nullptr, *out = nullptr;
  KUVCR_MEM *inm = nullptr, *outm = nullptr;
  check(SSL_new(&ssl, ctx) == 1 && BIO_new(&in, KUVCR_BIO_TYPE_MEM) == 1 && BIO_new(&out, KUVCR_BIO_TYPE_MEM) == 1,
        "objects");
  check(SSL_set_bio(ssl, in, out) == 1 && BIO_mem_get_mem(in, &inm) == 1 && BIO_mem_get_mem(out, &outm) == 1, "BIOs");
  // A copy of exactly the input, so that a read past it is caught.
  char *copy = static_cast<char *>(malloc(size > 0 ? size : 1));
  memcpy(copy, data, size);
  size_t at = 0;
  while (at < size) {
    size_t run = size - at;
    if (run >= 5) {
      size_t len = (static_cast<unsigned char>(copy[at + 3]) << 8 | static_cast<unsigned char>(copy[at + 4])) + 5;
      if (len < run) run = len;
    }
    inm->data = copy + at;
    inm->length = inm->capacity = static_cast<int>(run);
    int r = SSL_read(ssl, nullptr, 0);
    int consumed = inm->capacity - inm->length;
    check(consumed >= 0 && static_cast<size_t>(consumed) <= run, "consumed bytes outside the run");
    int io = -1;
    check(SSL_check_last_io(ssl, r, &io) == 1 && io >= 0 && io <= 7, "I/O code");
    outm->length = 0;
    if (r <= 0 && io != KUVCR_IO_SHOULD_READ) break;
    if (consumed == 0) break;
    at += consumed;
  }
  int state = 0;
  check(SSL_get_state(ssl, &state) == 1, "state");
  char peer[1024];
  SSL_get_cipher_suites_peer(ssl, peer, sizeof peer);
  free(copy);
  SSL_free(ssl);
  aux_free_error();
  return 0;
}
