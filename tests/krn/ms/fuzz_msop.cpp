// Fuzz target over the readers of operation replies: logon records, security
// names, client names by address and access-check answers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/ms/msxxop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Byte 0 chooses the reader; the rest is the reply, in an exact buffer.
  if (size < 1)
    return 0;
  std::vector<unsigned char> r(data + 1, data + size);
  const int len = static_cast<int>(r.size());
  switch (data[0] % 5) {
  case 0: {
    short type = 0;
    char host[9], misc[257];
    NI_NODEADDR a6;
    unsigned char a4[4];
    unsigned short port = 0;
    if (MsIExtractLogon(r.data(), len, &type, host, sizeof host, &a6, a4, &port, misc, sizeof misc) == 0 &&
        (strlen(host) >= sizeof host || strlen(misc) >= sizeof misc))
      abort();
    break;
  }
  case 1:
  case 2: {
    char key[MS_SECURITY_KEY_LEN + 1];
    if (MsIParseSecurityKey(r.data(), len, data[0] % 5 == 1 ? MS_GET_SECURITY_KEY : MS_GET_SECURITY_KEY2, key) == 0 &&
        strlen(key) > MS_SECURITY_KEY_LEN)
      abort();
    break;
  }
  case 3: {
    const unsigned char *name = nullptr;
    int n = -1;
    if (MsIParseNameReply(r.data(), len, data[0] & 8, &name, &n) == 0 &&
        (n < 0 || name < r.data() || name + n > r.data() + len))
      abort();
    break;
  }
  default: {
    int result = -1;
    const unsigned char *text = nullptr;
    if (MsIParseAclReply(r.data(), len, &result, &text) == 0 && text != nullptr && text + 46 > r.data() + len)
      abort();
    break;
  }
  }
  return 0;
}
