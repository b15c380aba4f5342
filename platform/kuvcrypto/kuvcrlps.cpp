// Local protection: data sealed with AES-256-GCM under a per-user master key
// of 32 random bytes, bound to the caller's context (the additional
// authenticated data). The master key lives in the file that
// KUVCRYPTO_LPS_KEYFILE names (an absolute path), else
// $HOME/.kuvcrypto/lps.key; it must be a regular file of the effective user
// that group and others cannot use, and is never reached through a link.
// When missing it is created 0600, its directory 0700.
//
// Protected data: "KLPS", version 1, protection level 1, 12-byte nonce,
// 16-byte tag, ciphertext.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>

#define API extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kMessage = 1024;
constexpr size_t kKey = 32, kNonce = 12, kTag = 16, kHead = 4 + 1 + 1 + kNonce + kTag;
constexpr int kOk = 0, kEParam = 1, kEKeyFile = 2, kECrypto = 3, kEMemory = 4, kEFormat = 5, kEAuth = 6;

std::mutex key_mutex;

void say(char *message, const char *format, const char *detail = "") {
  if (message != nullptr)
    snprintf(message, kMessage, format, detail);
}

std::string key_file_name() {
  const char *set = getenv("KUVCRYPTO_LPS_KEYFILE");
  if (set != nullptr && set[0] != '\0')
    return set;
  const char *home = getenv("HOME");
  return std::string(home != nullptr && home[0] == '/' ? home : "/nonexistent") + "/.kuvcrypto/lps.key";
}

// Why the key file at name could not be opened, errno being open's.
std::string open_failure(const std::string &name, int err) {
  struct stat st;
  if (err == ELOOP && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return "it is a symbolic link";
  return strerror(err);
}

// Why the open key file is no key of the user's alone; empty when it is.
std::string refusal(const struct stat &st) {
  if (!S_ISREG(st.st_mode))
    return "it is not a regular file";
  if (st.st_uid != geteuid())
    return "it belongs to user id " + std::to_string(st.st_uid);
  if ((st.st_mode & 077) != 0) {
    char text[64];
    snprintf(text, sizeof text, "group or others have access to it (mode %04o)", (unsigned)(st.st_mode & 07777));
    return text;
  }
  if (st.st_size != (off_t)kKey)
    return "it has " + std::to_string(st.st_size) + " bytes";
  return "";
}

// The master key: read, or created when the file is missing.
int master_key(unsigned char key[kKey], char *message) {
  std::lock_guard<std::mutex> g(key_mutex);
  std::string name = key_file_name();
  if (name.empty() || name[0] != '/') {
    say(message, "LPS key file setting is not an absolute path: %s", name.c_str());
    return kEKeyFile;
  }
  // Not blocking: a FIFO planted in its place is refused by the checks below
  // instead of holding the caller. Reads of a regular file never wait anyway.
  constexpr int kKeyFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(name.c_str(), kKeyFileFlags);
  if (fd < 0 && errno == ENOENT) {
    std::string dir = name.substr(0, name.rfind('/'));
    if (!dir.empty() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      say(message, "LPS key directory cannot be created: %s", dir.c_str());
      return kEKeyFile;
    }
    unsigned char fresh[kKey];
    if (RAND_bytes(fresh, sizeof fresh) != 1) {
      say(message, "No random bytes for the LPS key%s");
      return kECrypto;
    }
    int w = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (w >= 0) {
      bool ok = write(w, fresh, sizeof fresh) == (ssize_t)sizeof fresh;
      close(w);
      if (!ok) {
        unlink(name.c_str());
        say(message, "LPS key file cannot be written: %s", name.c_str());
        return kEKeyFile;
      }
    }
    OPENSSL_cleanse(fresh, sizeof fresh);
    fd = open(name.c_str(), kKeyFileFlags);
  }
  // The texts keep their beginnings, which callers match; the file and the
  // reason follow.
  if (fd < 0) {
    std::string why = open_failure(name, errno);
    say(message, "LPS key file cannot be opened: %s", (name + ": " + why).c_str());
    return kEKeyFile;
  }
  struct stat st;
  std::string why = fstat(fd, &st) != 0 ? strerror(errno) : refusal(st);
  if (why.empty()) {
    ssize_t n = read(fd, key, kKey);
    if (n != (ssize_t)kKey)
      why = n < 0 ? strerror(errno) : "it could not be read whole";
  }
  close(fd);
  if (!why.empty()) {
    say(message, "LPS key file is not an owner-only regular file of 32 bytes: %s", (name + ": " + why).c_str());
    return kEKeyFile;
  }
  return kOk;
}

// The additional authenticated data: the context. (Unprotecting names no
// restriction, so a restriction cannot be bound.)
std::string aad(const char *context) { return context != nullptr ? context : ""; }

bool gcm(bool encrypt, const unsigned char *key, const unsigned char *nonce, const std::string &a,
         const unsigned char *in, int length, unsigned char *out, unsigned char *tag) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr)
    return false;
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, (const unsigned char *)a.data(), (int)a.size()) == 1 &&
            (length == 0 || EVP_CipherUpdate(ctx, out, &n, in, length) == 1);
  if (ok && !encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + (length > 0 ? n : 0), &n) == 1;
  if (ok && encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

} // namespace

API int secLpsProtectData(const char *context, const char *restriction, const unsigned char *data, unsigned int length,
                          unsigned char **protectedData, unsigned int *protectedLength, char *message,
                          int *protectionLevel) {
  say(message, "%s");
  if (protectedData == nullptr || protectedLength == nullptr || (data == nullptr && length > 0) ||
      length > 0x100000) {
    say(message, "Invalid parameters%s");
    return kEParam;
  }
  *protectedData = nullptr;
  *protectedLength = 0;
  unsigned char key[kKey];
  int rc = master_key(key, message);
  if (rc != kOk)
    return rc;
  unsigned char *out = (unsigned char *)malloc(kHead + length + 1);
  if (out == nullptr) {
    OPENSSL_cleanse(key, sizeof key);
    say(message, "Out of memory%s");
    return kEMemory;
  }
  memcpy(out, "KLPS", 4);
  out[4] = 1;
  out[5] = 1;
  bool ok = RAND_bytes(out + 6, kNonce) == 1 &&
            gcm(true, key, out + 6, aad(context), data, (int)length, out + kHead, out + 6 + kNonce);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    free(out);
    say(message, "Protection failed%s");
    return kECrypto;
  }
  *protectedData = out;
  *protectedLength = (unsigned)(kHead + length);
  if (protectionLevel != nullptr)
    *protectionLevel = 1;
  return kOk;
}

API int secLpsUnprotectData(const char *context, const unsigned char *protectedData, unsigned int protectedLength,
                            unsigned char **data, unsigned int *length, char *message, int *protectionLevel) {
  say(message, "%s");
  if (data == nullptr || length == nullptr || protectedData == nullptr) {
    say(message, "Invalid parameters%s");
    return kEParam;
  }
  *data = nullptr;
  *length = 0;
  if (protectedLength < kHead || memcmp(protectedData, "KLPS", 4) != 0 || protectedData[4] != 1) {
    say(message, "Not data protected by this library%s");
    return kEFormat;
  }
  unsigned char key[kKey];
  int rc = master_key(key, message);
  if (rc != kOk)
    return rc;
  unsigned int n = protectedLength - (unsigned)kHead;
  unsigned char *out = (unsigned char *)malloc(n + 1);
  if (out == nullptr) {
    OPENSSL_cleanse(key, sizeof key);
    say(message, "Out of memory%s");
    return kEMemory;
  }
  unsigned char tag[kTag];
  memcpy(tag, protectedData + 6 + kNonce, kTag);
  bool ok = gcm(false, key, protectedData + 6, aad(context), protectedData + kHead, (int)n, out, tag);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    OPENSSL_cleanse(out, n);
    free(out);
    say(message, "Protected data do not belong to this context or were changed%s");
    return kEAuth;
  }
  *data = out;
  *length = n;
  if (protectionLevel != nullptr)
    *protectionLevel = protectedData[5];
  return kOk;
}

API int secLpsFreeData(unsigned char **data, unsigned int *length, char *message) {
  say(message, "%s");
  if (data == nullptr || length == nullptr) {
    say(message, "No data or length given%s");
    return kEParam;
  }
  if (*data != nullptr) {
    OPENSSL_cleanse(*data, *length);
    free(*data);
  }
  *data = nullptr;
  *length = 0;
  return kOk;
}

API int secLpsGetInfo(int *info, char *message) {
  say(message, "Local protection of the crypto stand-in (AES-256-GCM, per-user key file)%s");
  if (info != nullptr)
    *info = 1;
  return kOk;
}

API int secLpsIsFallback(int protectionLevel, int *isFallback) {
  if (isFallback == nullptr)
    return kEParam;
  *isFallback = protectionLevel == 0 ? 1 : 0;
  return kOk;
}
