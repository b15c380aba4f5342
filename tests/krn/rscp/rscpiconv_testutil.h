// Shared by the converter tests: glibc iconv's result for a whole text, the
// reference the code page layer's conversions are held against.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace rscp_iconv_test {

inline std::string iconvOf(const char *from, const char *to, const std::string &in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out(in.size() * 4 + 16, '\0');
  char *ip = const_cast<char *>(in.data()), *op = &out[0];
  size_t il = in.size(), ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << from << " -> " << to;
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

}  // namespace rscp_iconv_test
