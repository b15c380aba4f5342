// Byte order and floating-point formats of doubles.
#include "krn/ivra/runt/kuvtype.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "flat/kuvcoding.h"

namespace {

// Row r of the byte order table maps index i to i XOR r; the host's row is the
// index of the sign byte of a double.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
int host_row = 7;
#else
int host_row = 0;
#endif

int row() { return __atomic_load_n(&host_row, __ATOMIC_RELAXED); }

} // namespace

YX_FLT_ORDER_F yx_fltoieee = to_netorder;
YX_FLT_ORDER_F yx_ieeetofl = to_hostorder;
YX_FLT_CONV_F yx_ibmtofl = ibmtoi3efl;

int yx_iflconv(void) {
  double plus = 1.0, minus = -1.0;
  unsigned char a[8], b[8];
  memcpy(a, &plus, 8);
  memcpy(b, &minus, 8);
  int found = -1, differing = 0;
  for (int i = 0; i < 8; i++) {
    if (a[i] == b[i]) continue;
    differing++;
    if ((a[i] ^ b[i]) == 0x80) found = i;
  }
  if (differing == 1 && found >= 0) {
    __atomic_store_n(&host_row, found, __ATOMIC_RELAXED);
    yx_fltoieee = to_netorder;
    yx_ieeetofl = to_hostorder;
    yx_ibmtofl = ibmtoi3efl;
  } else {
    fputs("I don't know my byteorder !\n", stderr);
  }
  return 1;
}

void to_netorder(void *dst, const void *src) {
  unsigned char tmp[8];
  const auto *s = static_cast<const unsigned char *>(src);
  int r = row();
  for (int i = 0; i < 8; i++) tmp[i] = s[i ^ r];
  memcpy(dst, tmp, 8);
}

void to_hostorder(void *dst, const void *src) {
  unsigned char tmp[8];
  const auto *s = static_cast<const unsigned char *>(src);
  int r = row();
  for (int i = 0; i < 8; i++) tmp[i ^ r] = s[i];
  memcpy(dst, tmp, 8);
}

int ibmtoi3efl(void *dst, const void *src) {
  const auto *s = static_cast<const unsigned char *>(src);
  uint64_t fraction = 0; // 56 bits
  for (int i = 1; i < 8; i++) fraction = fraction << 8 | s[i];
  uint64_t sign = (uint64_t)(s[0] & 0x80) << 56;
  uint64_t bits;
  if (fraction == 0) {
    bits = sign;
  } else {
    if (s[1] < 16) return 1;
    int j = 1 + __builtin_clz((unsigned)s[1]) - 24; // leading zero bits of the byte, plus one
    uint64_t exponent = (uint64_t)(4 * (s[0] & 0x7F) - j + 767);
    uint64_t mantissa = ((fraction << j) & ((1ULL << 56) - 1)) >> 4;
    bits = sign | exponent << 52 | mantissa;
  }
  unsigned char net[8];
  KuvPutBe64(net, bits);
  to_hostorder(dst, net);
  return 0;
}

int yx_float_format_ok(void) {
  // 1.5 is 3F F8 00 00 00 00 00 00 in network order.
  static const unsigned char image[8] = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
  volatile double probe = 1.5;
  double value = probe;
  unsigned char net[8];
  to_netorder(net, &value);
  return memcmp(net, image, 8) == 0;
}
