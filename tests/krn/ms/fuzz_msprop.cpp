// Fuzz target over the readers of the replies to client property, counter
// and administration requests: texts, release information, virtual hosts,
// alternative addresses, services, TCP information, profile values,
// counters and their list, NI trace state, dump texts and open requests.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/ms/msxxop.h"

namespace {

// A text output must end within its buffer.
void Terminated(const char *text, size_t size) {
  if (memchr(text, '\0', size) == nullptr)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Byte 0 chooses the reader; the rest is the reply, in an exact buffer.
  if (size < 1)
    return 0;
  std::vector<unsigned char> r(data + 1, data + size);
  unsigned char *p = r.data();
  const int len = static_cast<int>(r.size());
  switch (data[0] % 12) {
  case 0:
  case 1: {
    char text[MS_CLIENT_TEXT_MAX + 1];
    int n = -1;
    if (MsIParseTextReply(p, len, data[0] % 12, text, &n) == 0 &&
        (n < 0 || n > MS_CLIENT_TEXT_MAX || strlen(text) > static_cast<size_t>(n)))
      abort();
    break;
  }
  case 2: {
    char release[MS_RELEASE_MAX + 1];
    int a, b, c, sub;
    if (MsIParseRelInfoReply(p, len, release, &a, &b, &c, &sub) == 0)
      Terminated(release, sizeof release);
    break;
  }
  case 3: {
    // A virtual host: the logon record after the property header.
    char host[9], misc[32];
    short type;
    NI_NODEADDR a6;
    unsigned char a4[4];
    unsigned short port;
    if (len >= 48 && MsIExtractLogon(p + 48, len - 48, &type, host, sizeof host, &a6, a4, &port, misc, sizeof misc) == 0) {
      Terminated(host, sizeof host);
      Terminated(misc, sizeof misc);
    }
    break;
  }
  case 4: {
    int n6 = -1, n4 = -1;
    NI_NODEADDR *a6 = nullptr;
    unsigned char *a4 = nullptr;
    if (MsExtractAltIpadrFromBuf(p, len, &n6, &a6, &n4, &a4) == 0) {
      const int entries = len >= 48 ? (len - 48) / 20 : 0;
      if (n6 < 0 || n4 < 0 || n6 > entries || n4 > entries || (n6 > 0) != (a6 != nullptr) ||
          (n4 > 0) != (a4 != nullptr))
        abort();
      free(a6);
      free(a4);
    }
    break;
  }
  case 5: {
    unsigned char services[3];
    int count = -1;
    if (MsIParseServiceReply(p, len, sizeof services, &count, services) == 0 &&
        (count < 0 || count > static_cast<int>(sizeof services)))
      abort();
    break;
  }
  case 6: {
    const unsigned char *text = nullptr;
    int n = -1;
    if (MsIParseTcpInfoReply(p, len, &text, &n) == 0 && (n < 1 || text + n > p + len))
      abort();
    break;
  }
  case 7: {
    char value[7];
    int n = -1, full = -1;
    if (MsIParseProfileReply(p, len, value, sizeof value, &n, &full) == 0 &&
        (n < 0 || n >= static_cast<int>(sizeof value) || full < n || 156 + full > len))
      abort();
    break;
  }
  case 8: {
    char uuid[MS_UUID_LEN];
    int a, b;
    MsIParseCounterReply(p, len, data[0] & 16 ? MS_COUNTER_GET : MS_COUNTER_CREATE, uuid, &a, &b);
    unsigned char *entries = nullptr;
    int first, said, count = -1;
    if (MsIParseCounterList(p, len, &first, &said, &count, &entries) == 0 &&
        (count < 0 || entries + MS_COUNTER_ENTRY_LEN * count > p + len))
      abort();
    break;
  }
  case 9: {
    unsigned char state;
    MsIParseNiTraceReply(p, len, &state);
    break;
  }
  case 10: {
    static char text[MS_DUMP_TEXT_MAX + 1];
    int n = -1;
    if (MsIParseDumpReply(p, len, text, &n) == 0 && (n < 0 || n > len - 4 || strlen(text) > static_cast<size_t>(n)))
      abort();
    break;
  }
  default: {
    const unsigned char *entries = nullptr;
    int count = -1;
    if (MsIParseOpenRequests(p, len, &count, &entries) == 0 &&
        (count < 0 || entries + MS_OPEN_REQ_ENTRY_LEN * count > p + len))
      abort();
    break;
  }
  }
  return 0;
}
