// Fuzz target over a received AD block: read record by record, and executed
// (with the echo handler) as a block from either code page.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/ad/adxx.h"

namespace {

int Echo(const unsigned char *rq, unsigned char *rp, unsigned char *status) {
  memcpy(rp, rq, AD_DATA_LEN);
  *status = AD_STAT_LAST;
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool defined = AdDefOpcode(AD_PROFILE, Echo) == 0;
  (void)defined;
  if (size < 1)
    return 0;
  const int foreign = data[0] & 1;
  // The block in an exact buffer, so that any read past it is seen.
  std::vector<unsigned char> blk(data + 1, data + size);
  const int len = static_cast<int>(blk.size());
  int state = AD_READ_FIRST, reads = 0;
  for (;;) {
    AD_REC *rec = nullptr;
    const int rc = AdReadRec(blk.data(), len, &state, &rec);
    if (rc != 0) {
      if (rc != ADEHEAD_DESTROYED && rc != ADEINVAL)
        abort();
      break;
    }
    if (++reads > len / AD_REC_LEN + 1)
      abort();
    if (state != AD_READ_MORE)
      break;
  }
  unsigned char *rp = nullptr;
  int rl = 0;
  const int rc = AdExecBlkConv(blk.data(), len, &rp, &rl, foreign);
  if (rc == 0 && (rl < AD_HDR_LEN || (rl - AD_HDR_LEN) % AD_REC_LEN != 0))
    abort();
  return 0;
}
