// Record cipher and in-place Base64 helpers.
#include "krn/rsec/rsecstoc.h"

#include <string.h>

#include "krn/ha/haxxenc.h"
#include "krn/rsec/rsecbkey.h"
#include "krn/rsec/rsecdes.h"

const unsigned char RSEC_DEFAULT_KEY[24] = {};

namespace {

// Lengths passed as int are taken modulo this: 70000 codes 4464 bytes, and 65536 codes none.
constexpr size_t kCut = 65536;

void record(const unsigned char *key, uint16_t keyLength, unsigned char *data, size_t length, bool encrypt) {
  if (data == nullptr || length == 0) return;
  // A shorter key is padded with zeros; a longer one is cut to the size of k.
  unsigned char k[RSEC_RECORD_KEY_LEN] = {};
  if (key != nullptr) memcpy(k, key, keyLength < sizeof(k) ? keyLength : sizeof(k));
  // A key equal to RSEC_DEFAULT_KEY after padding is replaced by what rsecRecordKey writes into k.
  if (memcmp(k, RSEC_DEFAULT_KEY, sizeof(k)) == 0) rsecRecordKey(k);
  rsecDes3Passes(k, data, length, encrypt ? 1 : 0);
  // The local copy is wiped so the key does not stay on the stack.
  explicit_bzero(k, sizeof(k));
}

// Negative and zero lengths give 0, which record treats as nothing to do.
size_t cut(int length) { return length > 0 ? size_t(length) % kCut : 0; }

} // namespace

void RSecPEncrypt(const unsigned char *key, uint16_t keyLength, unsigned char *data, int length) {
  record(key, keyLength, data, cut(length), true);
}

void RSecPDecrypt(const unsigned char *key, uint16_t keyLength, unsigned char *data, int length) {
  record(key, keyLength, data, cut(length), false);
}

void RSecPEncryptWhole(const unsigned char *key, uint16_t keyLength, unsigned char *data, size_t length) {
  record(key, keyLength, data, length, true);
}

void RSecPDecryptWhole(const unsigned char *key, uint16_t keyLength, unsigned char *data, size_t length) {
  record(key, keyLength, data, length, false);
}

int rseceb64l_encbase64_length(uint32_t length, uint32_t *outLength) {
  if (length == 0) return 1;
  if (outLength == nullptr) return 2;
  // Widened to 64 bits so 4 x ceil(n / 3) cannot wrap. For example, 5 bytes give 4 x 2 = 8, while
  // a length near UINT32_MAX needs more than 32 bits and returns 1.
  uint64_t n = 4 * ((uint64_t(length) + 2) / 3);
  if (n > UINT32_MAX) return 1;
  *outLength = uint32_t(n);
  return 0;
}

int rsecdb64l_decbase64_length(uint32_t textLength, const char *text, uint32_t *outLength) {
  if (textLength < 4) return 1;
  if (text == nullptr) return 2;
  if (outLength == nullptr) return 3;
  // Three bytes per four characters, less one byte for each trailing '=': 8 characters ending in
  // "==" give 8 - 2 - 2 = 4.
  uint32_t n = textLength - textLength / 4;
  if (text[textLength - 1] == '=') {
    --n;
    if (text[textLength - 2] == '=') --n;
  }
  *outLength = n;
  return 0;
}

int rseceb64_encode_base64(unsigned char *buf, uint32_t length, uint32_t capacity, uint32_t *outLength) {
  if (buf == nullptr || capacity < 4) return 1;
  if (capacity < length || length == 0) return 2;
  uint32_t need = 0;
  if (outLength == nullptr || rseceb64l_encbase64_length(length, &need) != 0) return 4;
  // need counts the padded text: 3 bytes need 4 characters, so a capacity of 4 is enough.
  if (capacity < need) return 3;
  // The data move to the end, and the text grows from the start behind them.
  unsigned char *from = buf + (capacity - length);
  memmove(from, buf, length);
  unsigned int written = 0;
  if (haEncBase64UC(from, length, HA_CODEC_B64_UC, 0, nullptr, reinterpret_cast<KUV_UC *>(buf), capacity,
                    &written) != 0)
    return 4;
  *outLength = written;
  return 0;
}

int rsecdb64_decode_base64(char *text, uint32_t length, uint32_t *outLength) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text == nullptr || length < 4) return 1;
  if (outLength == nullptr) return 2;
  uint32_t computed = 0;
  // The return value is not checked because the tests above already meet its conditions.
  rsecdb64l_decbase64_length(length, text, &computed);
  // Three bytes out for four characters in: the output never overtakes the text.
  uint32_t acc = 0, written = 0;
  int bits = 0;
  for (uint32_t i = 0; i < length && text[i] != '='; ++i) {
    // NUL is rejected before strchr, which would otherwise match the alphabet's terminator and
    // yield index 64.
    const char *p = text[i] != '\0' ? strchr(kAlphabet, text[i]) : nullptr;
    if (p == nullptr) return 3;
    // Each character adds 6 bits, and a byte is emitted whenever 8 are held. The mask keeps only
    // the leftover bits so acc stays small. "QUJD" gives 24 bits and so 3 bytes.
    acc = acc << 6 | uint32_t(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      text[written++] = char(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // A pad inside the text ends the decoding early: never claim more than
  // was decoded.
  *outLength = computed < written ? computed : written;
  return 0;
}
