// Built-in keys and the settings that replace them. These values are fixed
// for good: stores, key files and seals written by earlier builds depend on
// them.
#include "krn/rsec/rsecbkey.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/kuvparam/kuvpar0.h"
#include "krn/rsec/rsecdes.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwtrc.h"

// Record key, kept coded: outer-CBC two-key triple DES under the first 16
// bytes of the stored key.
static const unsigned char kRecordKeyCoded[RSEC_RECORD_KEY_LEN] = {
    0x1C, 0x46, 0xBD, 0xF5, 0xF7, 0x1C, 0x8E, 0x82, 0x3F, 0x76, 0x54, 0x24,
    0xF4, 0x85, 0xD7, 0x50, 0x47, 0xF2, 0x85, 0xF1, 0x2A, 0x1C, 0x95, 0x70};
static const unsigned char kRecordKeyStoredKey[24] = {0x20, 0x07, 0x18, 0x90, 0xBB, 0xC0, 0x53, 0x1C,
                                                      0x43, 0xDF, 0x56, 0x3C, 0x8E, 0x54, 0xC7, 0x90,
                                                      0x62, 0xC2, 0x6C, 0x9F, 0xE3, 0xBF, 0x59, 0x43};

// Default coder key, kept coded: single DES (CBC, IV zero) under the stored key.
static const unsigned char kCoderKeyCoded[RSEC_CODER_KEY_LEN] = {0x61, 0x13, 0x9C, 0x67, 0x91, 0x09, 0x97, 0xDF};
static const unsigned char kCoderKeyStoredKey[8] = {0xBE, 0xA6, 0xB6, 0x78, 0x66, 0xAC, 0x39, 0x19};

// Fallback key-encryption key of key files without password, in plain.
static const unsigned char kKekFallback[RSEC_KEK_LEN] = {0x54, 0x31, 0x8D, 0xAA, 0x27, 0x0B, 0x9F, 0x93,
                                                         0xCE, 0xC5, 0x8B, 0xFD, 0x27, 0x33, 0x16, 0x14,
                                                         0xF4, 0x2F, 0x26, 0x33, 0x69, 0xAF, 0x0B, 0xD9};

const unsigned char rsecwrdtHmacKeyObscured[RSEC_HMAC_OBSCURED_LEN] = {
    0x38, 0x0D, 0x4D, 0x12, 0xF6, 0x07, 0x7D, 0x2A, 0xC2, 0x4C, 0xC4, 0x32, 0x92, 0x1C, 0xDE, 0xCD};

namespace {

constexpr size_t kMaxValue = 256;

bool blank(const char *v) {
  for (; *v != '\0'; ++v)
    if (!isspace(static_cast<unsigned char>(*v))) return false;
  return true;
}

bool profileInEffect() {
  if (!is_kuvparam_initialized()) return false;
  const char *p = kuvgparam("KUVPROFILE_IN_EFFECT");
  return p != nullptr && !blank(p);
}

// The first line of a key file into buf; 0 or a failure code.
int readKeyFile(const char *path, char *buf, size_t size) {
  buf[0] = '\0';
  char why[RSECWRDT_UNSAFE_REASON_SIZE];
  int fd = rsecwrdt_openCheckedFile(path, O_RDONLY, 0, why, sizeof why);
  if (fd == RSECWRDT_OPEN_UNSAFE) {
    RSECWRDT_TRC(1, "Key file \"%s\" is not used: %s", path, why);
    return RSEC_BKEY_E_UNSAFE;
  }
  if (fd < 0)
    return RSEC_BKEY_E_FILE;
  int rc = 0;
  size_t n = 0;
  while (rc == 0 && n + 1 < size) {
    ssize_t got = read(fd, buf + n, size - 1 - n);
    if (got < 0) rc = RSEC_BKEY_E_FILE;
    if (got <= 0) break;
    n += size_t(got);
  }
  close(fd);
  buf[n] = '\0';
  buf[strcspn(buf, "\r\n")] = '\0';
  return rc;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2n hexadecimal digits between optional blanks, not all zero.
int parseKey(const char *text, unsigned char *out, size_t n) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  size_t len = strlen(text);
  while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1]))) --len;
  if (len != 2 * n) return RSEC_BKEY_E_VALUE;
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return RSEC_BKEY_E_VALUE;
    out[i] = uint8_t(hi << 4 | lo);
    any |= out[i];
  }
  return any != 0 ? RSEC_BKEY_SETTING : RSEC_BKEY_E_VALUE;
}

// The setting's key into out; RSEC_BKEY_BUILTIN when there is none (out is
// then untouched), else its status.
int settingKey(const char *env, const char *param, unsigned char *out, size_t n) {
  const char *text = rsecKeySettingText(env, param);
  if (text == nullptr) return RSEC_BKEY_BUILTIN;
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  char buf[kMaxValue];
  unsigned char key[RSEC_RECORD_KEY_LEN];
  int rc;
  if (text[0] == '/') {
    rc = readKeyFile(text, buf, sizeof(buf));
    if (rc == 0) rc = parseKey(buf, key, n);
  } else {
    rc = parseKey(text, key, n);
  }
  if (rc == RSEC_BKEY_SETTING) memcpy(out, key, n);
  explicit_bzero(buf, sizeof(buf));
  explicit_bzero(key, sizeof(key));
  return rc;
}

// The setting's key, else the built-in one from make().
template <class Make>
int effectiveKey(const char *env, const char *param, unsigned char *out, size_t n, Make make) {
  if (out == nullptr) return RSEC_BKEY_E_VALUE;
  int rc = settingKey(env, param, out, n);
  if (rc != RSEC_BKEY_SETTING) make(out);
  return rc;
}

} // namespace

const char *rsecKeySettingText(const char *env, const char *param) {
  const char *v = getenv(env);
  if (v != nullptr && !blank(v)) return v;
  if (!profileInEffect()) return nullptr;
  v = kuvgparam(param);
  return v != nullptr && !blank(v) ? v : nullptr;
}

void rsecBuiltinRecordKey(unsigned char key[RSEC_RECORD_KEY_LEN]) {
  if (key == nullptr) return;
  memcpy(key, kRecordKeyCoded, RSEC_RECORD_KEY_LEN);
  rsectd__t_decryptoC(kRecordKeyStoredKey, sizeof(kRecordKeyStoredKey), key, RSEC_RECORD_KEY_LEN);
}

void rsecBuiltinDefaultCoderKey(unsigned char key[RSEC_CODER_KEY_LEN]) {
  if (key == nullptr) return;
  memcpy(key, kCoderKeyCoded, RSEC_CODER_KEY_LEN);
  rsecdbv1__decode_block_v1(kCoderKeyStoredKey, sizeof(kCoderKeyStoredKey), key, RSEC_CODER_KEY_LEN);
}

void rsecBuiltinKekFallback(unsigned char key[RSEC_KEK_LEN]) {
  if (key != nullptr) memcpy(key, kKekFallback, RSEC_KEK_LEN);
}

int rsecRecordKey(unsigned char key[RSEC_RECORD_KEY_LEN]) {
  return effectiveKey(RSEC_RECORDKEY_ENV, RSEC_RECORDKEY_PARAM, key, RSEC_RECORD_KEY_LEN, rsecBuiltinRecordKey);
}

int rsecDefaultCoderKey(unsigned char key[RSEC_CODER_KEY_LEN]) {
  return effectiveKey(RSEC_CODERKEY_ENV, RSEC_CODERKEY_PARAM, key, RSEC_CODER_KEY_LEN, rsecBuiltinDefaultCoderKey);
}

int rsecKekFallback(unsigned char key[RSEC_KEK_LEN]) {
  return effectiveKey(RSEC_KEKFALLBACK_ENV, RSEC_KEKFALLBACK_PARAM, key, RSEC_KEK_LEN, rsecBuiltinKekFallback);
}
