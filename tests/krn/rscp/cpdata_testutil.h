// Shared by the tests that read the committed code page data sources
// (tools/gen/cpdata, the manifest): where the source tree is, and the
// hexadecimal byte strings of the dumps and the ledger.
#pragma once
#include <stdlib.h>

#include <string>

namespace cpdata_test {

inline std::string root() {
  const char *d = getenv("KUV_SOURCE_DIR");
  return d ? d : ".";
}

inline std::string unhex(const std::string &h) {
  std::string b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<char>(strtol(h.substr(i, 2).c_str(), nullptr, 16)));
  return b;
}

// The next byte string of the same length.
inline std::string bump(std::string b) {
  for (size_t i = b.size(); i-- > 0;) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    b[i] = static_cast<char>(c + 1);
    if (c != 0xFF) break;
  }
  return b;
}

}  // namespace cpdata_test
