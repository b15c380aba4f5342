// Key files for the key tests: type-2 files built here with OpenSSL's HMAC,
// and the key core called inside a store call.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "krn/ha/haxxcrc32.h"
#include "krn/rsec/rsecbkey.h"
#include "krn/rsec/rsecstoc.h"
#include "krn/rsec/rsecwkey.h"
#include "krn/rsec/rsecwlps.h"
#include "tests/krn/rsec/rsecwrec.h"
#include "tests/krn/rsec/rsecwtest.h"

namespace rsecwkeytest {

using rsecwrec::put32;

// Returns the 4 bytes haCRC32Final writes, as raw bytes and not as text.
inline std::string crc32(const std::string &bytes) {
  HA_CRC32_CTX c;
  haCRC32Init(&c);
  haCRC32Update(&c, (const unsigned char *)bytes.data(), (unsigned)bytes.size());
  unsigned char out[4];
  haCRC32Final(&c, out);
  return std::string((const char *)out, 4);
}

// The key is always taken as exactly 24 bytes and the digest as 20; n is not checked.
inline std::string hmac_sha1(const unsigned char *key, const std::string &bytes) {
  unsigned char out[20];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key, 24, (const unsigned char *)bytes.data(), bytes.size(), out, &n);
  return std::string((const char *)out, 20);
}

// Byte i is fill + 11*i modulo 256. With fill 7 this gives 7, 18, 29 and so on, and different
// fills give different keys.
inline std::string key_bytes(unsigned char fill) {
  std::string k(24, '\0');
  for (int i = 0; i < 24; ++i)
    k[i] = (char)(fill + 11 * i);
  return k;
}

// The 24 bytes rsecBuiltinKekFallback writes, used as the default key-encryption key of a built
// file.
inline std::string fallback_kek() {
  unsigned char k[24];
  rsecBuiltinKekFallback(k);
  return std::string((const char *)k, 24);
}

struct Type2 {
  unsigned char kek_type = 0;
  std::string salt = std::string(32, '\0');
  unsigned char flags = 0;
  std::string kek = fallback_kek();
  std::string plain_part; // before encryption; default: 32 random bytes, 1, the EK
  std::string ek = key_bytes(7);
};

// A sealed type-2 key file.
inline std::string type2(const Type2 &t) {
  // The default part is 32 'r' bytes, 0x01 and the 24-byte EK, 57 bytes in all. It is encrypted in
  // place under the KEK, and its size does not change.
  std::string part = t.plain_part.empty() ? std::string(32, 'r') + '\x01' + t.ek : t.plain_part;
  RSecPEncrypt((const unsigned char *)t.kek.data(), 24, (unsigned char *)part.data(), (int)part.size());
  // The layout is: magic, type byte 2, writer block, KEK type, 32-byte salt, flags, big-endian
  // part length, HMAC, CRC, encrypted part. with_crc expects the CRC at 126..129, so everything
  // before it must total 126 bytes.
  std::string f = "RSecWrdtKey";
  f += '\x02';
  RSecWrdtEnvironmentInfo w = rsecwrec::writer(1765000000, "qumadm", "golden-host");
  f.append((const char *)&w, sizeof w);
  f += (char)t.kek_type;
  f += t.salt;
  f += (char)t.flags;
  std::string len(4, '\0');
  put32((unsigned char *)len.data(), part.size());
  f += len;
  // The HMAC, keyed with the KEK, covers every header byte before it plus the encrypted part.
  f += hmac_sha1((const unsigned char *)t.kek.data(), f + part);
  // The CRC covers the header including the HMAC plus the part, yet sits before the part.
  f += crc32(f + part);
  return f + part;
}

// Recomputes the CRC of a type-2 file after a change.
inline std::string with_crc(std::string f) {
  // After a test edits a byte, this recomputes the CRC so the file is rejected only by the check
  // the test aims at.
  std::string part = f.substr(130);
  f.replace(126, 4, crc32(f.substr(0, 126) + part));
  return f;
}

// Recomputes the CRC of a local key file after a change.
inline std::string with_lky_crc(std::string f) {
  // The local key file's CRC sits at 72..75 and covers every byte except itself.
  f.replace(72, 4, crc32(f.substr(0, 72) + f.substr(76)));
  return f;
}

// A type-1 file holds the EK in the clear right after the type byte, with no HMAC or CRC.
inline std::string type1(const std::string &ek) {
  std::string f = "RSecWrdtKey";
  f += '\x01';
  f += ek;
  RSecWrdtEnvironmentInfo w = rsecwrec::writer(1765000000, "qumadm", "golden-host");
  f.append((const char *)&w, sizeof w);
  return f;
}

inline void write_file(const std::string &p, const std::string &bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // chmod.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  // Owner-only, as the store makes its files and demands them.
  chmod(p.c_str(), 0600);
}

inline std::string read_file(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mode keeps -1 and lky_state -1 and flags 0xEE when a core call did not set them. The last two
// are filled only when rc is 0.
struct KeyResult {
  int rc = 0;
  std::string message;
  RSecWrdtTypedKey current{};
  int mode = -1;
  int lky_state = -1;
  std::string key_file, lky;
  unsigned char flags = 0xEE;
};

struct KeyInputs {
  const RSecWrdtTypedKey *new_key = nullptr;
  const char *password = nullptr;
  const char *new_password = nullptr;
  unsigned char allow_fallback = 0, disable_lps = 0, standalone = 0, explicit_key = 0;
};

// The key core inside a store call.
inline KeyResult key_core(const KeyInputs &in = {}) {
  KeyResult r;
  rsecwtest::Outcome out = rsecwtest::RunProbe([&] {
    // The braces follow the field order of RSecWrdtKeyInputs; reordering KeyInputs alone changes
    // nothing here.
    RSecWrdtKeyInputs inputs = {in.new_key,        in.password,   in.new_password, in.allow_fallback,
                                in.disable_lps,    in.standalone, in.explicit_key};
    RSecWrdtKeyReport report;
    // The core runs inside the probe's API frame, so its failure message reaches the processing
    // info that RunProbe returns.
    r.rc = rsecwrdt_keyCore(&inputs, &r.current, &report);
    r.mode = report.GlobalKeyMode;
    if (r.rc == 0) {
      r.lky_state = report.LkyState;
      r.flags = report.KeyFileFlags;
    }
    // Each new file is copied before its buffer is freed with the store's own RSECWRDT_FREE.
    if (report.NewKeyFile != nullptr) {
      r.key_file.assign((const char *)report.NewKeyFile, report.NewKeyFileLength);
      RSECWRDT_FREE(report.NewKeyFile);
    }
    if (report.NewLky != nullptr) {
      r.lky.assign((const char *)report.NewLky, report.NewLkyLength);
      RSECWRDT_FREE(report.NewLky);
    }
    return r.rc;
  });
  r.message = out.message;
  return r;
}

// Type 1 with exactly 24 bytes copied, so k must hold at least 24 bytes.
inline RSecWrdtTypedKey typed(const std::string &k) {
  RSecWrdtTypedKey t{1, {}};
  memcpy(t.Key, k.data(), 24);
  return t;
}

} // namespace rsecwkeytest
