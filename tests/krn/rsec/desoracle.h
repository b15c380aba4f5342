// The store's DES constructions composed from OpenSSL's DES (test oracle):
// CBC with IV zero and the tail rule, three whole passes, outer-CBC EDE.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <string.h>

#include <vector>

namespace desoracle {

using Bytes = std::vector<unsigned char>;

struct Ks {
  DES_key_schedule s;
  explicit Ks(const unsigned char *key8) {
    DES_cblock k;
    memcpy(k, key8, 8);
    DES_set_key_unchecked(&k, &s);
  }
};

// Block functions over DES_cblock values.
inline void ecb(const Ks &k, const unsigned char *in, unsigned char *out, bool enc) {
  DES_cblock i, o;
  memcpy(i, in, 8);
  DES_ecb_encrypt(&i, &o, const_cast<DES_key_schedule *>(&k.s), enc ? DES_ENCRYPT : DES_DECRYPT);
  memcpy(out, o, 8);
}

inline void ede(const Ks &a, const Ks &b, const Ks &c, const unsigned char *in, unsigned char *out, bool enc) {
  DES_cblock i, o;
  memcpy(i, in, 8);
  DES_ecb3_encrypt(&i, &o, const_cast<DES_key_schedule *>(&a.s), const_cast<DES_key_schedule *>(&b.s),
                   const_cast<DES_key_schedule *>(&c.s), enc ? DES_ENCRYPT : DES_DECRYPT);
  memcpy(out, o, 8);
}

// The tail: XOR the r last bytes with the encryption of the last full cipher
// block (or zero), given as `last`, under enc (a block function).
template <class Enc>
void tail(Bytes &d, size_t full, const unsigned char *last, Enc enc) {
  unsigned char mask[8];
  enc(last, mask);
  for (size_t i = full; i < d.size(); ++i) d[i] ^= mask[i - full];
}

inline void cbc(const unsigned char *key8, Bytes &d, bool enc) {
  Ks k(key8);
  size_t full = d.size() / 8 * 8;
  unsigned char last[8] = {};
  if (full > 0 && !enc) memcpy(last, d.data() + full - 8, 8);
  if (full > 0) {
    DES_cblock iv = {0};
    DES_ncbc_encrypt(d.data(), d.data(), long(full), &k.s, &iv, enc ? DES_ENCRYPT : DES_DECRYPT);
  }
  if (full > 0 && enc) memcpy(last, d.data() + full - 8, 8);
  tail(d, full, last, [&](const unsigned char *in, unsigned char *out) { ecb(k, in, out, true); });
}

inline void threePasses(const unsigned char *key24, Bytes &d, bool enc) {
  if (enc) {
    cbc(key24, d, true);
    cbc(key24 + 8, d, false);
    cbc(key24 + 16, d, true);
  } else {
    cbc(key24 + 16, d, false);
    cbc(key24 + 8, d, true);
    cbc(key24, d, false);
  }
}

// Outer CBC with a two-key (k1 = k3) or three-key EDE.
inline void outerCbc(const unsigned char *k1, const unsigned char *k2, const unsigned char *k3, Bytes &d, bool enc) {
  Ks a(k1), b(k2), c(k3);
  size_t full = d.size() / 8 * 8;
  unsigned char last[8] = {};
  if (full > 0 && !enc) memcpy(last, d.data() + full - 8, 8);
  if (full > 0) {
    DES_cblock iv = {0};
    DES_ede3_cbc_encrypt(d.data(), d.data(), long(full), &a.s, &b.s, &c.s, &iv, enc ? DES_ENCRYPT : DES_DECRYPT);
  }
  if (full > 0 && enc) memcpy(last, d.data() + full - 8, 8);
  tail(d, full, last, [&](const unsigned char *in, unsigned char *out) { ede(a, b, c, in, out, true); });
}

} // namespace desoracle
