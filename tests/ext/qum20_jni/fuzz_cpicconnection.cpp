// libFuzzer target over the data a partner sends with its normal end, as
// the receive of a conversation reads it: any bytes, any data indicator,
// any receive capacity. The text raised stays within its buffer and the
// length reported within the data. Its corpus is replayed as a test in
// every build.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "ext/qum20_jni/cpicconnection.h"
#include "tests/fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kuvfuzz::Input in(data, size);
  int indicator = in.value<uint8_t>() % 3;
  int capacity = in.value<uint16_t>() % 33000;
  std::vector<char> bytes = in.rest<char>();
  // The receive area is never shorter than its capacity.
  std::vector<char> buffer(std::max<size_t>((size_t)capacity, 1), '\0');
  if (!bytes.empty())
    memcpy(buffer.data(), bytes.data(), std::min(bytes.size(), (size_t)capacity));
  int received = (int)std::min(bytes.size(), (size_t)capacity);
  int status[3] = {indicator, 0, received};
  std::string message = "unchanged";
  bool raise = CpicConnection::partnerEnd(buffer.data(), capacity, status, &message);
  kuvfuzz::check(message.size() <= 1023, "text beyond its buffer");
  kuvfuzz::check(status[2] <= received, "length beyond the data");
  if (!raise)
    kuvfuzz::check(message == "unchanged" && status[2] == received, "no message, yet changed");
  return 0;
}
