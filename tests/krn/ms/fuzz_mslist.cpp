// Fuzz target over the entries of a client list reply: any list version,
// any length, both filters.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/ms/msxxi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Byte 0: the list version; byte 1: the filters; the rest: the entries.
  if (size < 2)
    return 0;
  const int version = data[0];
  const int typed = data[1] & 1, active = (data[1] >> 1) & 1;
  const int len = static_cast<int>(size - 2);
  // The entries sit at the end of an exact buffer; the result array has
  // room for exactly the whole entries.
  std::vector<unsigned char> in(data + 2, data + size);
  const int room = len / MsClientEntrySize(version);
  std::vector<MSXXLIST> out(static_cast<size_t>(room) + 1);
  const int kept = MsIParseClientEntries(in.data(), len, version, out.data(), room, typed, active);
  if (kept < 0 || kept > room)
    abort();
  for (int i = 0; i < kept; ++i) {
    if ((typed && out[i].msgtypes == 0) || (active && out[i].state > 1))
      abort();
    // Versions without state or services leave them zero.
    const int as = version > 100 ? 1 : version;
    if (as < 3 && out[i].state != 0 && as != 2)
      abort();
    if (as < 4 && memcmp(out[i].services, "\0\0\0\0", 4) != 0)
      abort();
  }
  return 0;
}
