// MD5 message digest.
#include "krn/ha/haxxmd5.h"

#include <string.h>

#include "flat/kuvcoding.h"

namespace {

// Callers pass shifts between 4 and 23; a shift of 0 would make x >> 32, which C++ leaves
// undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One MD5 step: the round function of the other three words, the message word and the constant are
// added to a, which is rotated and then gets b added. As a macro it updates a in place, so the
// call sites rotate which variable plays a, b, c and d instead of moving values.
#define MD5_STEP(f, a, b, c, d, x, s, t) \
  a += f(b, c, d) + (x) + (t);           \
  a = rotl(a, s) + b

// Picks y where x has a 1 bit and z elsewhere: for bits x=1, y=0, z=1 it gives 1 ^ (1 & 1) = 0,
// which is y.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same selector with z choosing between x and y.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Compresses one 64-byte block into st: 16 message words, four rounds of 16 steps, then the
// working words are added to the chaining words.
void transform(uint32_t st[4], const uint8_t *block) {
  uint32_t x[16];
  // MD5 reads its words little-endian.
  for (int i = 0; i < 16; ++i) x[i] = KuvGetLe32(block + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];

  MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  // Round two takes the words at 1 + 5k mod 16: 1, 6, 11, 0 and so on.
  MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Round three takes 5 + 3k mod 16: 5, 8, 11, 14, 1 and so on.
  MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  // Round four takes 7k mod 16: 0, 7, 14, 5 and so on.
  MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  // The message words may be key material (HMAC).
  explicit_bzero(x, sizeof(x));
}

#undef MD5_STEP

} // namespace

// The zeroing empties count and buffer, so a new message starts at length 0.
void haMD5Init(HA_MD5_CTX *s) {
  if (s == nullptr) return;
  memset(s, 0, sizeof(*s));
  s->state[0] = 0x67452301;
  s->state[1] = 0xefcdab89;
  s->state[2] = 0x98badcfe;
  s->state[3] = 0x10325476;
}

void haMD5Update(HA_MD5_CTX *s, const unsigned char *data, unsigned int length) {
  if (s == nullptr || data == nullptr || length == 0) return;
  // Bytes already buffered are the byte count mod 64: after 70 bytes count[0] is 560, 560 >> 3 =
  // 70, and 70 & 63 = 6.
  unsigned int index = (s->count[0] >> 3) & 0x3F;
  // A 64-bit sum carries from the low count word into the high one.
  uint64_t bits = (uint64_t(s->count[1]) << 32 | s->count[0]) + (uint64_t(length) << 3);
  s->count[0] = uint32_t(bits);
  s->count[1] = uint32_t(bits >> 32);

  // When the input fills the buffer, it is completed and compressed, whole blocks are compressed
  // straight from data, and only the tail is buffered. With index 6 and length 200: part is 58,
  // blocks go at 58 and 122, i stops at 186, and 14 bytes are buffered.
  unsigned int part = 64 - index;
  unsigned int i = 0;
  if (length >= part) {
    memcpy(&s->buffer[index], data, part);
    transform(s->state, s->buffer);
    for (i = part; i + 63 < length; i += 64) transform(s->state, &data[i]);
    index = 0;
  }
  memcpy(&s->buffer[index], &data[i], length - i);
}

// The bit count is taken before padding, because padding goes through haMD5Update and raises the
// count.
void haMD5Final(unsigned char *digest, HA_MD5_CTX *s) {
  if (digest == nullptr || s == nullptr) return;
  uint8_t bits[8];
  KuvPutLe32(bits, s->count[0]);
  KuvPutLe32(bits + 4, s->count[1]);
  static const uint8_t kPadding[64] = {0x80};
  unsigned int index = (s->count[0] >> 3) & 0x3f;
  // Pads to 56 mod 64, leaving 8 bytes for the length: index 55 takes 1 byte, index 56 takes 64,
  // and index 60 takes 60.
  unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
  haMD5Update(s, kPadding, padLen);
  // The length completes the last block, so the buffer ends empty.
  haMD5Update(s, bits, 8);
  for (int i = 0; i < 4; ++i) KuvPutLe32(digest + 4 * i, s->state[i]);
  explicit_bzero(s, sizeof(*s));
}
