// libFuzzer target over the profile parameter check: the first byte chooses
// one of the three names (or takes a name from the input up to a newline),
// the rest is the value. The verdict must match a decimal reading of the
// value made here digit by digit, never narrowed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/ni/nixx.h"

namespace {

const char *const kNames[3] = {"is/hostbuffer_timeout_valid_entry", "is/hostbuffer_timeout_invalid_entry",
                               "is/socket_buffer_size"};

void Fail(const char *what, const std::string &name, const std::string &value) {
  fprintf(stderr, "profile parameter check failed: %s (%s=%s)\n", what, name.c_str(), value.c_str());
  abort();
}

// The leading digits without their leading zeros ("" for zero); false when
// the value does not begin with a digit.
bool Digits(const std::string &value, std::string *digits) {
  size_t end = 0;
  while (end < value.size() && value[end] >= '0' && value[end] <= '9')
    ++end;
  if (end == 0)
    return false;
  size_t start = 0;
  while (start < end && value[start] == '0')
    ++start;
  *digits = value.substr(start, end - start);
  return true;
}

// a <= b for decimal texts without leading zeros.
bool NotAbove(const std::string &a, const std::string &b) {
  return a.size() != b.size() ? a.size() < b.size() : a <= b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  rest = rest.c_str(); // a C value ends at its first zero
  std::string name;
  const int choice = data[0] % 4;
  if (choice < 3) {
    name = kNames[choice];
  } else {
    const size_t nl = rest.find('\n');
    name = rest.substr(0, nl);
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
  }
  const NI_RC rc = NiTestPfParam(name.c_str(), rest.c_str());
  if (rc != 0 && rc != NIEINVAL)
    Fail("result", name, rest);

  bool expected = false;
  std::string digits;
  if (rest.size() < 256 && Digits(rest, &digits)) {
    if (name == kNames[0] || name == kNames[1])
      expected = NotAbove(digits, "86400");
    else if (name == kNames[2])
      expected = digits.empty() || (NotAbove("32768", digits) && NotAbove(digits, "10000000"));
  }
  if ((rc == 0) != expected)
    Fail(expected ? "refused a valid value" : "accepted an invalid value", name, rest);
  return 0;
}
