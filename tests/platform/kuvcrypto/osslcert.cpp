/*
 * Builds test certificates with OpenSSL's own calls. The CA key and certificate are read from PEM
 * files, a new P-256 key is generated, and an X.509 v3 certificate is filled in, given at most one
 * DNS alternative name, and signed by the CA with SHA-256. The key and certificate become PEM text
 * through memory BIOs and are written as three files; the .pse file holds both. The unique_ptr
 * deleters free keys and certificates on every return, while the subject name and the
 * alternative-name stack are freed by hand once the certificate has taken its copies.
 */
#include "tests/platform/kuvcrypto/osslcert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

namespace {

// Deleter that calls the given OpenSSL free function, so unique_ptr can own EVP_PKEY and X509
// objects.
template <typename T, void (*F)(T *)> struct Free {
  void operator()(T *p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;

// Returns nullptr both when the file cannot be opened and when the reader fails, so callers make
// one check; the file is closed in both cases.
template <typename T> T *read_pem(const std::string &path, T *(*reader)(FILE *, T **, pem_password_cb *, void *)) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  T *v = reader(f, nullptr, nullptr, nullptr);
  fclose(f);
  return v;
}

bool write_file(const std::string &path, const std::string &text) {
  // Mode 0600 applies only when the file is created; O_TRUNC empties an existing file, so a rerun
  // overwrites earlier output.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // One write call only; a short write counts as failure and is not retried.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close is evaluated first, so the descriptor is closed even when the write failed.
  return close(fd) == 0 && ok;
}

// Empty result when the BIO cannot be made or the writer does not return 1; make_named_cert treats
// empty text as failure.
std::string pem_of(int (*writer)(BIO *, void *), void *what) {
  BIO *b = BIO_new(BIO_s_mem());
  std::string text;
  if (b != nullptr && writer(b, what) == 1) {
    char *data = nullptr;
    // The pointer refers to the BIO's own buffer, so the text is copied out before BIO_free
    // releases it.
    long n = BIO_get_mem_data(b, &data);
    text.assign(data, static_cast<size_t>(n));
  }
  BIO_free(b);
  return text;
}

} // namespace

bool make_named_cert(const std::string &ca_dir, const std::string &dir, const std::string &name,
                     const std::string &cn, const std::string &dns) {
  // All four objects are created before the single check; the unique_ptrs free whichever of them
  // succeeded.
  Key ca_key(read_pem<EVP_PKEY>(ca_dir + "/ca.key", PEM_read_PrivateKey));
  Cert ca(read_pem<X509>(ca_dir + "/ca.pem", PEM_read_X509));
  Key key(EVP_EC_gen("P-256"));
  Cert x(X509_new());
  if (!ca_key || !ca || !key || !x) return false;
  X509_NAME *subject = X509_NAME_new();
  // The serial is pid*16 plus the name's length, e.g. pid 1000 and "nulsan" give 16006, so names
  // of different lengths below 16 get different serials in one run. The common name is added with
  // an explicit length, so bytes after an embedded NUL stay in it. Validity runs from one hour ago
  // to 30 days ahead.
  bool ok = X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(getpid()) * 16 + name.size()) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 30) != nullptr &&
            X509_set_pubkey(x.get(), key.get()) == 1 &&
            X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get())) == 1 && subject != nullptr &&
            X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("Kuv Test"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char *>(cn.data()),
                                       static_cast<int>(cn.size()), -1, 0) == 1 &&
            X509_set_subject_name(x.get(), subject) == 1;
  // X509_set_subject_name stored a copy, so the local name is freed whether or not the chain
  // succeeded.
  X509_NAME_free(subject);
  // Ownership passes step by step: once set0 gives text to g, text is set to nullptr, and once g
  // is on the stack, g is too, so the frees below release only what was not handed on.
  if (ok && !dns.empty()) {
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME *g = GENERAL_NAME_new();
    ASN1_IA5STRING *text = ASN1_IA5STRING_new();
    ok = names != nullptr && g != nullptr && text != nullptr &&
         ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(g, GEN_DNS, text);
      text = nullptr;
      ok = sk_GENERAL_NAME_push(names, g) > 0;
      if (ok) g = nullptr;
    }
    // The extension is encoded from names, so the stack and its contents are freed afterwards
    // either way.
    ok = ok && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(g);
    GENERAL_NAMES_free(names);
  }
  // Signing comes after every field and extension is set, because the signature covers only what
  // is already in the certificate.
  if (!ok || X509_sign(x.get(), ca_key.get(), EVP_sha256()) <= 0) return false;
  // Captureless lambdas convert to the plain function pointer that pem_of takes.
  std::string key_pem = pem_of(
      [](BIO *b, void *k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY *>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  std::string cert_pem = pem_of([](BIO *b, void *c) { return PEM_write_bio_X509(b, static_cast<X509 *>(c)); }, x.get());
  const std::string base = dir + "/" + name;
  // Any empty PEM text or failed write gives false, though files written before the failure stay
  // on disk.
  return !key_pem.empty() && !cert_pem.empty() && write_file(base + ".key", key_pem) &&
         write_file(base + ".pem", cert_pem) && write_file(base + ".pse", key_pem + cert_pem);
}
