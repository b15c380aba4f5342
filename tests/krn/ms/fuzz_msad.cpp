// Fuzz target over what a message server sends for administration
// requests: profile value answers and the statistics record.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/ms/msxxad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Byte 0 chooses the reader and the output size; the rest is the input.
  if (size < 1)
    return 0;
  std::vector<unsigned char> r(data + 1, data + size);
  if (data[0] & 1) {
    const int vsize = data[0] >> 1;
    std::vector<char> value(static_cast<size_t>(vsize) + 1, 'G');
    if (vsize > 0)
      value[0] = 0;
    MsIAdReadProfileAnswer(r.data(), static_cast<int>(r.size()), value.data(), vsize);
    if (value[static_cast<size_t>(vsize)] != 'G' || (vsize > 0 && strnlen(value.data(), vsize) >= static_cast<size_t>(vsize)))
      abort();
  } else {
    r.resize(MS_STATISTIK_LEN);
    const int room = data[0] * 16 + 1;
    std::vector<char> text(static_cast<size_t>(room) + 1, 'G');
    int n = room;
    if (MsCnvtStatistik2Buffer(r.data(), text.data(), &n) != n || n > room || text[static_cast<size_t>(room)] != 'G' ||
        strlen(text.data()) + 1 != static_cast<size_t>(n))
      abort();
  }
  return 0;
}
