// Fuzz target over the server's reader of the ClientHello, which looks for
// the host name a client asks for before any SSL object exists. The first
// byte is the record type the read engine would hand over, the rest the
// record with its header; the record sits in a buffer of exactly its size,
// so any read beyond it is caught.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "sec/kssl/ksslvelm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    ThrProcInit();
    kssltf = fopen("/dev/null", "w");
    ct_level = 3;
    return true;
  }();
  (void)started;
  if (size < 1)
    return 0;
  const int type = data[0];
  const size_t len = size - 1;
  unsigned char *record = static_cast<unsigned char *>(malloc(len > 0 ? len : 1));
  memcpy(record, data + 1, len);
  KSSL_SESSION h{};
  VELM_SESSION rec{};
  h.impl_session = &rec;
  h.role = KSSL_ROLE_SERVER;
  if (velmssl_check_TLSext_SNI(&h, type, record, static_cast<int32_t>(len)) != 0)
    abort();
  if (!rec.sni_examined)
    abort();
  if (rec.server_name != nullptr) {
    const size_t n = strlen(rec.server_name);
    // A name comes only from a handshake record that holds it whole.
    if (n >= 256 || n + 5 > len || type != 22)
      abort();
    for (size_t i = 0; i < n; ++i)
      if (rec.server_name[i] >= 'A' && rec.server_name[i] <= 'Z')
        abort();
    free(rec.server_name);
  }
  free(record);
  return 0;
}
