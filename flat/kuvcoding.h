// Fixed-width integers in byte buffers. Big-endian is the order of the wire
// protocols and stored files; little-endian serves the few formats that were
// laid down that way. The bytes are read and written one at a time, so any
// alignment and any host order will do.
#pragma once

#include <stdint.h>

inline void KuvPutBe16(void *dst, uint16_t v) {
  unsigned char *p = static_cast<unsigned char *>(dst);
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

inline void KuvPutBe32(void *dst, uint32_t v) {
  unsigned char *p = static_cast<unsigned char *>(dst);
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline void KuvPutBe64(void *dst, uint64_t v) {
  unsigned char *p = static_cast<unsigned char *>(dst);
  KuvPutBe32(p, static_cast<uint32_t>(v >> 32));
  KuvPutBe32(p + 4, static_cast<uint32_t>(v));
}

inline uint16_t KuvGetBe16(const void *src) {
  const unsigned char *p = static_cast<const unsigned char *>(src);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t KuvGetBe32(const void *src) {
  const unsigned char *p = static_cast<const unsigned char *>(src);
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

inline uint64_t KuvGetBe64(const void *src) {
  const unsigned char *p = static_cast<const unsigned char *>(src);
  return static_cast<uint64_t>(KuvGetBe32(p)) << 32 | KuvGetBe32(p + 4);
}

inline uint16_t KuvGetLe16(const void *src) {
  const unsigned char *p = static_cast<const unsigned char *>(src);
  return static_cast<uint16_t>(p[1] << 8 | p[0]);
}

inline void KuvPutLe16(void *dst, uint16_t v) {
  unsigned char *p = static_cast<unsigned char *>(dst);
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void KuvPutLe32(void *dst, uint32_t v) {
  unsigned char *p = static_cast<unsigned char *>(dst);
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t KuvGetLe32(const void *src) {
  const unsigned char *p = static_cast<const unsigned char *>(src);
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
