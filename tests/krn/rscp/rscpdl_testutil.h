// Shared by the loader tests: loading slots as activation does (write
// permission held, the directory entry found in the cache), and reading the
// tables the loader built, entry by entry.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpdl.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpml.h"

namespace rscpdl_test {

inline rscpCCCDir_t *dir(const char *cp) { return rscpfd__find_dir(cp); }

inline int load(const char *cp, int load_type) {
  rscpCCCDir_t *e = dir(cp);
  if (e == nullptr) return -1;
  int rc = rscpRequestSemaAndWritePermission(1);
  if (rc != 0) return rc;
  rc = rscplc__load_codepage(load_type, e);
  rscpReleaseWritePermissionAndSema(2);
  return rc;
}

enum Kind { kEmpty, kChar, kNext, kRule };

// One T1 entry.
struct In {
  uint32_t raw = 0;
  Kind kind() const {
    return raw < RSCPML_T1_CHAR ? kEmpty
           : (raw & 0xE0000000u) == RSCPML_T1_CHAR ? kChar
           : (raw & 0xE0000000u) == RSCPML_T1_NEXT ? kNext
                                                     : kRule;
  }
  uint32_t code() const { return raw & 0xFFFFFF; }
  int len() const { return static_cast<int>((raw >> 24) & 0x1F); }
  int rule() const { return static_cast<int>(raw & 0x1FFF); }
  int attr() const { return static_cast<int>((raw >> 13) & 0x3F); }
  uint32_t next() const { return raw & 0xFFFFFF; }
};

// The entry where a walk from T1 `root` over the bytes stops: the first that
// is not a next level, or the one of the last byte.
inline In walk(uint32_t root, const std::string &bytes) {
  In e;
  uint32_t t = root;
  for (size_t i = 0; i < bytes.size(); ++i) {
    e.raw = rscpt1__addr(static_cast<int>(t))[static_cast<unsigned char>(bytes[i])];
    if (e.kind() != kNext || i + 1 == bytes.size()) return e;
    t = e.next();
  }
  return e;
}

inline In inEntry(const rscpCCCDir_t *e, int slot, const std::string &bytes) {
  return walk(e->in[slot].t1, bytes);
}

// One output entry, a whole-block rule given as the T3 rule it stands for.
struct Out {
  uint32_t raw = 0;
  bool empty() const { return raw == 0; }
  bool rule() const { return (raw & 0x80000000u) != 0; }
  int number() const { return static_cast<int>(raw & 0x7F); }
  int param() const { return static_cast<int>((raw >> 8) & 0xFFFF); }
  int len() const { return rule() ? 0 : static_cast<int>(raw >> 24); }
  std::string bytes() const {
    int n = len();
    if (n >= 1 && n <= 3) {
      std::string s;
      for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(raw >> (16 - 8 * i)));
      return s;
    }
    if (n >= 4) return std::string(rscpmpGet() + (raw & 0xFFFFFF), static_cast<size_t>(n));
    return std::string();
  }
};

inline Out outAt(uint32_t t2pos, uint32_t c) {
  Out o;
  if (t2pos == 0 || c / 128 >= rscpt2n__t2_entries()) return o;
  const uint16_t *t2 = reinterpret_cast<const uint16_t *>(rscpmpGet() + t2pos);
  uint16_t v = t2[c / 128];
  if (v >= 0x4000 && v <= 0x5FFF)
    o.raw = 0x80000000u | static_cast<uint32_t>((v >> 7) & 0x3F) << 8 | (v & 0x7F);
  else if (v >= 0x8000)
    o.raw = rscpt3__addr(v & 0x7FFF)[c % 128];
  return o;
}

inline Out outEntry(const rscpCCCDir_t *e, int slot, uint32_t c) { return outAt(e->out[slot].t2, c); }

inline std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace rscpdl_test
