// Hexadecimal helpers of the hash, cipher and random generator tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace hatest {

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time, so an odd last digit is dropped; std::stoul throws on a pair that is
// not hex.
inline Bytes fromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Always upper case, high nibble first, two digits per byte: 0x0A gives "0A".
inline std::string toHex(const unsigned char *p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

inline std::string toHex(const Bytes &b) { return toHex(b.data(), b.size()); }

// Only ASCII a to z change, so lower-case RFC vectors can be compared with the upper-case output.
inline std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

inline Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

} // namespace hatest
