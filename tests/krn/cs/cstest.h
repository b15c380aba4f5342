// Test helpers: drive whole streams through the handle calls in pieces.
#pragma once

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "krn/cs/cs.h"

namespace cstest {

using Bytes = std::vector<uint8_t>;

// Piece sizes: fixed (max) or, with an rng, uniform in 1..max.
struct Pieces {
  int in_max = 1 << 20;
  int out_max = 1 << 20;
  std::mt19937 *rng = nullptr;
  int in(int left) const;
  int out() const;
};

struct Result {
  int rc = 0;    // last result: 1, or the failure code
  Bytes data;    // bytes produced
  int calls = 0; // calls made
  int consumed = 0;
};

// Compresses data with the given option word (option bit 0 is added).
Result Compress(const Bytes &data, int option, const Pieces &p = {});
// Decompresses; stops at the first negative code, at 1, or after call_limit calls.
Result Decompress(const Bytes &stream, const Pieces &p = {}, int call_limit = 10000000);

int Option(bool lzh, int level, bool framed);

Bytes RandomBytes(size_t n, uint32_t seed);
Bytes TextBytes(size_t n, uint32_t seed);  // words and lines, compressible like prose
Bytes RepetitiveBytes(size_t n);          // long runs and short periods
Bytes ReadFile(const std::string &path);
void WriteFile(const std::string &path, const Bytes &b);

} // namespace cstest
