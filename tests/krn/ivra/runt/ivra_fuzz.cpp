#include "tests/krn/ivra/runt/ivra_fuzz.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "krn/ivra/runt/kuvtype.h"
#include "krn/ivra/runt/yxcglob.h"
#include "krn/ivra/runt/yxcrc.h"
#include "krn/ivra/runt/yxstor0.h"

namespace ivratest {

namespace {

std::string check_load_version(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str(); // up to the first NUL, as the environment gives it
  int v = yx_load_version_of(text.c_str());
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  int expected = 2217;
  if (digits) {
    // Leading zeros aside, more than three digits are above 500.
    size_t first = text.find_first_not_of('0');
    std::string value = first == std::string::npos ? "0" : text.substr(first);
    long n = value.size() <= 3 ? strtol(value.c_str(), nullptr, 10) : 1000;
    if (n >= 1 && n <= 500) expected = (int)n;
  }
  if (v != expected) return "load version of '" + text + "' is " + std::to_string(v);
  return "";
}

// The output goes into a heap block of exactly out_size bytes, so that a write
// past it is caught by the address sanitizer.
std::string check_dumpreg(const uint8_t *data, size_t size) {
  if (size == 0) return "";
  size_t out_size = data[0];
  std::unique_ptr<char[]> out(new char[out_size + 1]);
  out[out_size] = '#';
  yx_dumpreg(out.get(), out_size, data + 1, size - 1);
  if (out[out_size] != '#') return "dumpreg wrote past its buffer";
  if (out_size == 0) return "";
  size_t len = strnlen(out.get(), out_size);
  if (len == out_size) return "dumpreg left no NUL";
  if (out_size >= 2 && out[0] != '|') return "dumpreg does not start with |";
  // The text is "|", the bytes one by one (a printable byte itself, \0, or
  // \x and two hex digits) as far as each fits with the NUL, then "|" when
  // every byte was written and it fits. A printable backslash is not escaped,
  // so the text is compared with this encoding rather than decoded.
  std::string expected = "|";
  size_t k = 1;
  for (; k < size; k++) {
    uint8_t b = data[k];
    char piece[8];
    if (b != 0 && isprint(b))
      piece[0] = (char)b, piece[1] = '\0';
    else if (b == 0)
      strcpy(piece, "\\0");
    else
      snprintf(piece, sizeof piece, "\\x%02X", b);
    if (expected.size() + strlen(piece) + 1 > out_size) break;
    expected += piece;
  }
  if (k == size && expected.size() + 2 <= out_size) expected += '|';
  if (out_size >= 2 && std::string(out.get(), len) != expected)
    return "dumpreg text '" + std::string(out.get(), len) + "'";
  if (out_size == 1 && len != 0) return "dumpreg wrote into a 1-byte buffer";
  return "";
}

std::string check_ibm(const uint8_t *data, size_t size) {
  if (size < 8) return "";
  double out = 1234.5;
  int rc = ibmtoi3efl(&out, data);
  uint64_t f = 0;
  for (int i = 1; i < 8; i++) f = f << 8 | data[i];
  if (f != 0 && data[1] < 16) return rc != 0 && out == 1234.5 ? "" : "unnormalised IBM double accepted";
  if (rc != 0) return "IBM double refused";
  if (f == 0) return out == 0 && signbit(out) == ((data[0] & 0x80) != 0) ? "" : "IBM zero";
  // The value with the fraction cut to the 53 bits a double holds.
  int bits = 64 - __builtin_clzll(f);
  uint64_t kept = bits > 53 ? f >> (bits - 53) : f;
  int dropped = bits > 53 ? bits - 53 : 0;
  double expected = ldexp((double)kept, dropped - 56 + 4 * ((data[0] & 0x7F) - 64));
  if (data[0] & 0x80) expected = -expected;
  return out == expected ? "" : "IBM double converted wrongly";
}

std::string check_fields(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  int n = (int)(size > 64 ? 64 : size);
  int c = yx_csize(text, n);
  if (c < 0 || c > n || (c > 0 && text[c - 1] == ' ')) return "csize";
  int z = yx_nsize(text, n);
  if (z < 0 || z > n) return "nsize";
  std::string s(text, size);
  int p = yx_psize(s.c_str());
  if (p < 0 || p > 30) return "psize";
  return "";
}

std::string check_crc(const uint8_t *data, size_t size) {
  uint32_t whole = 0, part = 0, a = 0, b = 0;
  yx_crc32(data, size, &whole);
  yx_crc32(data, size / 3, &part);
  yx_crc32(data + size / 3, size - size / 3, &part);
  yx_crc64(data, size, &a, &b);
  if (whole != part || whole != a) return "crc pieces";
  std::vector<uint8_t> copy(data, data + size);
  yx_scramble(copy.data(), copy.size(), (long)size * 7919);
  yx_scramble(copy.data(), copy.size(), (long)size * 7919);
  if (size > 0 && memcmp(copy.data(), data, size) != 0) return "scramble twice";
  return "";
}

} // namespace

std::string IvraFuzzOne(const uint8_t *data, size_t size) {
  for (auto check : {check_load_version, check_dumpreg, check_ibm, check_fields, check_crc}) {
    std::string failure = check(data, size);
    if (!failure.empty()) return failure;
  }
  return "";
}

} // namespace ivratest
