// Shared by the fuzz targets: reading choices off the front of an input,
// and the failure report (the fuzzer and the corpus replay both stop there).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace kuvfuzz {

// Takes fixed-size values off the front; past the end every value is 0.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  template <typename T>
  T value() {
    T v{};
    size_t n = static_cast<size_t>(end_ - p_) < sizeof v ? static_cast<size_t>(end_ - p_) : sizeof v;
    memcpy(&v, p_, n);
    p_ += n;
    return v;
  }
  // The rest as whole units (a partial last unit is dropped).
  template <typename T>
  std::vector<T> rest() {
    std::vector<T> v(static_cast<size_t>(end_ - p_) / sizeof(T));
    if (!v.empty()) {
      memcpy(v.data(), p_, v.size() * sizeof(T));
    }
    p_ = end_;
    return v;
  }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t *here() const { return p_; }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

// A check that failed: says which and stops the process.
[[noreturn]] inline void fail(const char *what, const char *detail = "") {
  fprintf(stderr, "fuzz check failed: %s %s\n", what, detail);
  abort();
}

inline void check(bool ok, const char *what, const char *detail = "") {
  if (!ok) {
    fail(what, detail);
  }
}

}  // namespace kuvfuzz
