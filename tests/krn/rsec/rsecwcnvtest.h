// Key changes and conversions for the store tests: calls that return what a
// caller sees, key texts, and the names left in a store directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "krn/rsec/rsecwcnv.h"
#include "tests/krn/rsec/rsecwkeytest.h"
#include "tests/krn/rsec/rsecwstore.h"

namespace rsecwcnvtest {

inline std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes)
    out += digits[b >> 4], out += digits[b & 15];
  return out;
}

inline rsecwstore::Result change_key(const char *text, RSecWrdtLockContext *lock = nullptr) {
  RSecWrdtChangeKeyAPI *api = RSecWrdtChangeKeyAPIGet();
  api->EncryptionKey = text;
  api->LockContext = lock;
  RSecWrdtChangeKey(api);
  rsecwstore::Result r = rsecwstore::finish(api->ProcessingInfo);
  RSecWrdtChangeKeyAPIRelease(api);
  return r;
}

struct Converted {
  int rc = 0;
  std::string message;
  int plain = 0, encrypted = 0, unconverted = 0, purged = 0;
};

// One conversion; fill sets the inputs.
template <typename Fill> Converted convert(Fill fill) {
  RSecWrdtConvertAPI *api = RSecWrdtConvertAPIGet();
  fill(api);
  RSecWrdtConvert(api);
  Converted c;
  c.rc = api->ProcessingInfo->ReturnCode;
  c.message = api->ProcessingInfo->Message ? api->ProcessingInfo->Message : "";
  c.plain = api->ConvertedPlainCount;
  c.encrypted = api->ConvertedEncryptedCount;
  c.unconverted = api->UnconvertedCount;
  c.purged = api->PurgedCount;
  RSecWrdtConvertAPIRelease(api);
  return c;
}

// The names in a directory.
inline std::set<std::string> names(const std::filesystem::path &dir) {
  std::set<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// The store key that calls read now.
inline std::string current_key() {
  rsecwkeytest::KeyResult k = rsecwkeytest::key_core();
  EXPECT_EQ(k.rc, 0) << k.message;
  return std::string((const char *)k.current.Key, 24);
}

} // namespace rsecwcnvtest
