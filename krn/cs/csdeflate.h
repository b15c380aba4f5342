// Internal: the fixed tables of the deflate block format (RFC 1951 3.2.5-3.2.7).
#pragma once

#include <array>
#include <stdint.h>

namespace cs {

inline constexpr int kExtraLBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr int kExtraDBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr int kExtraBlBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// Order in which the code-length code lengths are sent.
inline constexpr uint8_t kBlOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Base length (from 3) of each length code 257..285.
inline constexpr std::array<uint16_t, 29> kBaseLength = [] {
  std::array<uint16_t, 29> t{};
  int len = 3;
  for (int c = 0; c < 28; ++c) {
    t[c] = uint16_t(len);
    len += 1 << kExtraLBits[c];
  }
  t[28] = 258;
  return t;
}();

// Base distance (from 1) of each distance code.
inline constexpr std::array<uint16_t, 30> kBaseDist = [] {
  std::array<uint16_t, 30> t{};
  int d = 1;
  for (int c = 0; c < 30; ++c) {
    t[c] = uint16_t(d);
    d += 1 << kExtraDBits[c];
  }
  return t;
}();

// Length code (0..28) of each match length - 3.
inline constexpr std::array<uint8_t, 256> kLengthCode = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 28; ++c)
    for (int k = 0; k < (1 << kExtraLBits[c]); ++k) t[kBaseLength[c] - 3 + k] = uint8_t(c);
  t[255] = 28; // length 258 has its own code
  return t;
}();

// Distance code of each distance - 1: directly below 256, else entry 256 + ((d - 1) >> 7).
inline constexpr std::array<uint8_t, 512> kDistCode = [] {
  std::array<uint8_t, 512> t{};
  for (int c = 0; c < 30; ++c) {
    for (int k = 0; k < (1 << kExtraDBits[c]); ++k) {
      int d = kBaseDist[c] - 1 + k;
      if (d < 256) t[d] = uint8_t(c);
      else t[256 + (d >> 7)] = uint8_t(c);
    }
  }
  return t;
}();

inline int distCode(unsigned d) { return d < 256 ? kDistCode[d] : kDistCode[256 + (d >> 7)]; }

inline unsigned reverseBits(unsigned code, int len) {
  unsigned r = 0;
  for (int i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

} // namespace cs
