// Fuzz target over a received message: the eye-catcher test and the
// conversion of older headers in a connection's receive buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/ms/msxxi.h"

// Service names of older headers are looked up through NI.
extern "C" int LLVMFuzzerInitialize(int *, char ***) { return NiInit(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // First byte: the own version (3 or 4); the rest is the message.
  if (size < 1)
    return 0;
  const int own = (data[0] & 1) ? 3 : 4;
  const size_t len = size - 1 < MS_BUFFER_LN ? size - 1 : MS_BUFFER_LN;
  // The message sits at the end of an exact buffer, so that any write past
  // it is seen by the sanitizer; the room is what a receive buffer has.
  const int room = static_cast<int>(len) + (data[0] & 2 ? 40 : 0);
  std::vector<unsigned char> buf(static_cast<size_t>(room) + 1);
  memcpy(buf.data(), data + 1, len);
  int n = -7;
  int rc = MsICheckReceived(buf.data(), static_cast<int>(len), room, own, &n);
  if (rc == 0) {
    if (n < 0 || n > room)
      abort();
    static const unsigned char ebcdic[12] = {0x5C, 0x5C, 0xD4, 0xC5, 0xE2, 0xE2, 0xC1, 0xC7, 0xC5, 0x5C, 0x5C, 0};
    if (len >= 13 && memcmp(data + 1, MS_EYECATCHER, MS_EYECATCHER_LEN) != 0 &&
        memcmp(data + 1, ebcdic, sizeof ebcdic) != 0)
      abort();
    if (len < 13 && n != static_cast<int>(len))
      abort();
  } else if (rc != MSEWRONGSERVER && rc != MSEHEADERINCOMPLETE) {
    abort();
  }
  return 0;
}
