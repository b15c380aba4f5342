// Big-endian numbers as byte strings, for tests and peers that build and
// read protocol frames in std::string.
#pragma once

#include <stdint.h>

#include <string>

#include "flat/kuvcoding.h"

namespace kuvtest {

inline std::string Be16(unsigned v) {
  std::string s(2, '\0');
  KuvPutBe16(s.data(), static_cast<uint16_t>(v));
  return s;
}

inline std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  KuvPutBe32(s.data(), v);
  return s;
}

// The number at byte at of s; the caller makes sure four bytes are there.
inline uint32_t GetBe32(const std::string &s, size_t at) { return KuvGetBe32(s.data() + at); }

}  // namespace kuvtest
