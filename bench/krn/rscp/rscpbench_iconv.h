// Shared by the conversion benchmarks: one whole conversion through glibc
// iconv and through ICU's ucnv_convertEx, into a buffer of the caller.
#pragma once

#include <iconv.h>
#include <unicode/ucnv.h>

#include <string>

namespace rscpbench {

// The output, or empty when iconv fails.
inline std::string viaIconv(iconv_t cd, const std::string &in, std::string *out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *ip = const_cast<char *>(in.data()), *op = &(*out)[0];
  size_t il = in.size(), ol = out->size();
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return std::string();
  return out->substr(0, out->size() - ol);
}

// The bytes written, 0 when ICU fails.
inline size_t viaIcu(UConverter *to, UConverter *from, const std::string &in, std::string *out) {
  char *op = &(*out)[0];
  const char *ip = in.data();
  UErrorCode err = U_ZERO_ERROR;
  ucnv_convertEx(to, from, &op, out->data() + out->size(), &ip, in.data() + in.size(), nullptr, nullptr, nullptr,
                 nullptr, true, true, &err);
  return U_FAILURE(err) ? 0 : static_cast<size_t>(op - out->data());
}

}  // namespace rscpbench
