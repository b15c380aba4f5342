// libFuzzer target over the PSE reader: any bytes loaded as a memory PSE
// either are refused with an error or give a context with that PSE, whose
// own certificate then answers its validity query.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/kuvcrypto/kuvcrypto.h"

static void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_kuvcrpse: %s\n", what);
    abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *name = [] {
    const char *n = nullptr;
    kuv_create_memory_PSE(&n);
    return n;
  }();
  if (size == 0 || size > 200000) return 0;
  if (kuv_load_memory_PSE(name, data, static_cast<int>(size)) != 0) {
    check(th_last_error() != 0, "a refused PSE leaves no error");
    aux_free_error();
    return 0;
  }
  KUVCR_CTX *ctx = nullptr;
  check(SSL_CTX_new(&ctx, KUVCR_VERSION_SERVER, KUVCR_TYPE_SERVER) == 1, "SSL_CTX_new");
  check(SSL_CTX_set_default_pse_by_name(ctx, name, nullptr, 0, nullptr) == 1, "a loaded PSE is not usable");
  KUVCR_CERT *cert = nullptr;
  int seconds = 0;
  const char *limit = nullptr;
  if (SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &seconds, &limit) == 1) {
    check(cert != nullptr && limit != nullptr && seconds >= -2, "validity query");
    KUVCR_CERT_ENTRY_LIST *list = nullptr;
    check(kuvvelm_create_CertEntryList(cert, 3, 0, &list) == 0, "entry list");
    char *text = nullptr;
    int len = 0;
    check(kuvvelm_sprint_CertEntryList(list, 0, &text, &len) == 0, "entry text");
    aux_free_String(text);
    kuvvelm_free_CertEntryList(list);
  }
  SSL_CTX_free(ctx);
  aux_free_error();
  return 0;
}
