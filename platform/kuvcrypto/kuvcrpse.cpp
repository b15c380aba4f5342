// PSEs: one PEM text with a PKCS#8 private key, the own certificate and its
// chain ("CERTIFICATE" blocks, own first) and the trust anchors ("TRUSTED
// CERTIFICATE" blocks). Files are taken only by absolute path, without
// following a link, from their owner (or root), writable by nobody else and,
// when they hold a key, readable by nobody else.
#include "platform/kuvcrypto/kuvcrint.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

namespace {
// The byte limit for PSE text, applied both to files and to parser input. kuv_load_memory_PSE uses
// the same 1 << 20 limit.
const size_t kMaxPse = 1 << 20;

// Owns the three buffers that PEM_read_bio allocates. Declared inside the loop, it frees them on
// every iteration and on every break. The DER payload is wiped before it is freed, because it may
// be a private key.
struct PemBlock {
  char *name = nullptr, *header = nullptr;
  unsigned char *data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, length);
  }
};

// Always returns false, so that callers can write "return refuse(...)" or "ok = refuse(...)".
bool refuse(const char *name, const char *why) {
  kcr_error(KUVCR_E_PSE_REFUSED, "PSE \"%.256s\" refused: %s", name, why);
  return false;
}

bool bad(const char *name, const char *why) {
  kcr_error(KUVCR_E_PSE_BAD, "PSE \"%.256s\" unusable: %s", name, why);
  return false;
}
} // namespace

KcrPse::~KcrPse() {
  EVP_PKEY_free(key);
  for (X509 *x : certs) X509_free(x);
  for (X509 *x : anchors) X509_free(x);
}

// The parser only adds to pse and never resets it, so the caller must pass a fresh KcrPse. After
// the loop it enforces these rules: a key needs a certificate, and a certificate needs a key.
// Anchors alone are accepted. The first CERTIFICATE block must be the one that matches the key.
bool kcr_pse_parse(const char *data, size_t length, const char *name, KcrPse *pse) {
  if (length > kMaxPse) return bad(name, "too large");
  BIO *in = BIO_new_mem_buf(data, static_cast<int>(length));
  if (in == nullptr) return bad(name, "out of memory");
  bool ok = true;
  for (;;) {
    PemBlock b;
    if (PEM_read_bio(in, &b.name, &b.header, &b.data, &b.length) != 1) {
      unsigned long e = ERR_peek_last_error();
      // PEM_R_NO_START_LINE means no further block exists, which is the normal end of input, so
      // that error is cleared. Any other failure counts as damage.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) ERR_clear_error();
      else ok = bad(name, "damaged PEM block");
      break;
    }
    const unsigned char *p = b.data;
    // A non-empty header carries encryption fields such as Proc-Type.
    if (b.header != nullptr && b.header[0] != 0) {
      ok = bad(name, "encrypted PEM blocks are not supported");
    } else if (strcmp(b.name, "PRIVATE KEY") == 0) {
      if (pse->key != nullptr) ok = bad(name, "more than one private key");
      else if ((pse->key = d2i_AutoPrivateKey(nullptr, &p, b.length)) == nullptr || p != b.data + b.length)
        ok = bad(name, "damaged private key");
    } else if (strcmp(b.name, "CERTIFICATE") == 0) {
      X509 *x = d2i_X509(nullptr, &p, b.length);
      if (x == nullptr) ok = bad(name, "damaged certificate");
      else pse->certs.push_back(x);
    } else if (strcmp(b.name, "TRUSTED CERTIFICATE") == 0) {
      X509 *x = d2i_X509_AUX(nullptr, &p, b.length);
      if (x == nullptr) ok = bad(name, "damaged trusted certificate");
      else pse->anchors.push_back(x);
    } else {
      ok = bad(name, "unknown PEM block");
    }
    if (!ok) break;
  }
  BIO_free(in);
  if (!ok) return false;
  if (pse->key == nullptr && pse->certs.empty() && pse->anchors.empty()) return bad(name, "empty");
  if (pse->key != nullptr && pse->certs.empty()) return bad(name, "private key without certificate");
  if (pse->key == nullptr && !pse->certs.empty()) return bad(name, "certificate without private key");
  if (pse->key != nullptr && X509_check_private_key(pse->certs[0], pse->key) != 1)
    return bad(name, "private key does not belong to the certificate");
  return true;
}

// Names that start with the memory prefix are looked up in the memory-PSE map. Every other name
// must be an absolute path.
bool kcr_pse_load(const char *name, KcrPse *pse) {
  if (name == nullptr || name[0] == 0) return refuse("", "no name");
  std::string text;
  if (strncmp(name, KUVCR_MEMPSE_PREFIX, strlen(KUVCR_MEMPSE_PREFIX)) == 0) {
    if (!kcr_memory_pse(name, &text)) {
      kcr_error(KUVCR_E_PSE_NOT_FOUND, "memory PSE \"%.256s\" not found", name);
      return false;
    }
    if (text.empty()) return bad(name, "nothing loaded");
    bool ok = kcr_pse_parse(text.data(), text.size(), name, pse);
    // The library's copy of the PSE text is wiped whether or not parsing succeeded.
    OPENSSL_cleanse(text.data(), text.size());
    return ok;
  }
  if (name[0] != '/') return refuse(name, "not an absolute path");
  // O_NOFOLLOW makes open fail with ELOOP on a symbolic link. O_NONBLOCK keeps a FIFO from
  // blocking the open. All later checks use fstat on this descriptor, so they apply to the same
  // file that is read.
  int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      kcr_error(KUVCR_E_PSE_NOT_FOUND, "PSE file \"%.256s\" not found", name);
      return false;
    }
    return refuse(name, errno == ELOOP ? "a symbolic link" : strerror(errno));
  }
  struct stat st;
  bool ok = false;
  // refuse's result is ignored in these branches; ok simply stays false.
  if (fstat(fd, &st) != 0) refuse(name, strerror(errno));
  else if (!S_ISREG(st.st_mode)) refuse(name, "not a regular file");
  else if (st.st_uid != geteuid() && st.st_uid != 0) refuse(name, "owned by another user");
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse(name, "writable by group or others");
  else if (static_cast<size_t>(st.st_size) > kMaxPse) refuse(name, "too large");
  else ok = true;
  if (ok) {
    text.resize(st.st_size);
    size_t got = 0;
    // Short reads continue and EINTR is retried. If the file shrinks after fstat, the text is cut
    // to the bytes actually read before it is parsed.
    while (got < text.size()) {
      ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    text.resize(got);
    ok = kcr_pse_parse(text.data(), text.size(), name, pse);
    OPENSSL_cleanse(text.data(), text.size());
    // This check can only run after parsing, because only then is it known whether the file holds
    // a key. Any group or other permission bit refuses a key file. A file without a key only needs
    // to be non-writable by group and others.
    if (ok && pse->key != nullptr && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
      ok = refuse(name, "holds a private key and is readable by group or others");
  }
  close(fd);
  return ok;
}
