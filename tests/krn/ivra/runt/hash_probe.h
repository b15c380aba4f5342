// A hashed table as its callers drive it: lines of an 8-byte key and an
// 8-byte value, hashed with yx_HashJenkin, chained into the buckets here.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/ivra/runt/yxtsvhsh.h"
#include "tsv_probe.h"

struct HashTab {
  Tab t{16, 0};
  HashTab() { itKeySetKind(&t->primKey, IT_KIND_HASHED); }
  HASH_DESCR *x() { return static_cast<HASH_DESCR *>(t->primKey.index); }
  static uint32_t Hash(uint64_t key) { return yx_HashJenkin(&key, 8, 0); }
  static uint64_t KeyOf(const void *line) {
    uint64_t k;
    memcpy(&k, line, 8);
    return k;
  }

  // Appends the line and links it at the front of its bucket's chain.
  uint32_t Add(uint64_t key, uint64_t value) {
    ItLineW w = yx_tnewNoIdxUpd_0(t, 1);
    memcpy(w.line, &key, 8);
    memcpy(static_cast<char *>(w.line) + 8, &value, 8);
    Link(w.phys, Hash(key));
    return w.phys;
  }
  void Link(uint32_t slot, uint32_t hash) {
    HASH_DESCR *ix = x();
    ix->entries[slot].hash = hash;
    ix->entries[slot].next = ix->buckets[hash & ix->mask];
    ix->buckets[hash & ix->mask] = slot;
  }
  // The slot of the key, -1 when absent.
  int64_t Find(uint64_t key) {
    HASH_DESCR *ix = x();
    if (ix == nullptr) return -1;
    uint32_t h = Hash(key);
    for (uint32_t s = ix->buckets[h & ix->mask]; s != HS_END; s = ix->entries[s].next)
      if (ix->entries[s].hash == h && KeyOf(yx_tgetPhysReadOnly(t, s)) == key) return s;
    return -1;
  }
  uint64_t Value(uint32_t slot) {
    uint64_t v;
    memcpy(&v, static_cast<char *>(yx_tgetPhysReadOnly(t, slot)) + 8, 8);
    return v;
  }
  void Unlink(uint32_t slot) {
    HASH_DESCR *ix = x();
    uint32_t *at = &ix->buckets[ix->entries[slot].hash & ix->mask];
    while (*at != slot) at = &ix->entries[*at].next;
    *at = ix->entries[slot].next;
  }
  bool Erase(uint64_t key) {
    int64_t s = Find(key);
    if (s < 0) return false;
    Unlink((uint32_t)s);
    yx_tdelPhysNoHashUpd(t, (uint32_t)s);
    return true;
  }
  // The slots in logical order.
  std::vector<uint32_t> Order() {
    std::vector<uint32_t> v;
    for (int64_t s = yx_hsFirst(x()); s >= 0; s = yx_hsNext(x(), s)) v.push_back((uint32_t)s);
    return v;
  }
  // Empty when every line sits once in the chain of bucket hash AND mask.
  std::string ChainFault() {
    HASH_DESCR *ix = x();
    std::vector<int> seen(ix->size, 0);
    for (uint32_t b = 0; b < ix->size; b++)
      for (uint32_t s = ix->buckets[b]; s != HS_END; s = ix->entries[s].next) {
        if (s >= ix->size || seen[s]++) return "slot " + std::to_string(s) + " twice or out of range";
        if ((ix->entries[s].hash & ix->mask) != b) return "slot " + std::to_string(s) + " in bucket " + std::to_string(b);
      }
    uint32_t chained = 0;
    for (int v : seen) chained += (uint32_t)v;
    if (chained != ix->used) return "chained " + std::to_string(chained) + " of " + std::to_string(ix->used);
    return "";
  }
};
