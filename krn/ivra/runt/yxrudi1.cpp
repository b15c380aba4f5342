// The block table of run-time ids.
#include "krn/ivra/runt/yxrudi1.h"

#include "base/thr/thrcsuxi.h"
#include "krn/ivra/runt/yxstor0.h"

namespace {

THR_CS rudi_cs;
int rudi_ready;
// Guarded by the lock; a slot is read without it when an id is resolved.
void *slots[RUDI_SLOT_COUNT];
uint32_t handed_out; // slots handed out in order
uint32_t free_hint = RUDI_SLOT_COUNT; // lowest slot that may be free

class Locked {
public:
  Locked() {
    yx_RudiInit();
    (void)ThrCSLock(&rudi_cs);
  }
  ~Locked() { (void)ThrCSUnlock(&rudi_cs); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

void *load_slot(uint32_t slot) { return __atomic_load_n(&slots[slot], __ATOMIC_ACQUIRE); }
void store_slot(uint32_t slot, void *p) { __atomic_store_n(&slots[slot], p, __ATOMIC_RELEASE); }

// A free slot, or RUDI_SLOT_COUNT; under the lock.
uint32_t take_slot() {
  if (handed_out < RUDI_SLOT_COUNT) return handed_out++;
  for (uint32_t s = free_hint; s < RUDI_SLOT_COUNT; s++) {
    if (load_slot(s) == nullptr) {
      free_hint = s + 1;
      return s;
    }
  }
  free_hint = RUDI_SLOT_COUNT;
  return RUDI_SLOT_COUNT;
}

// Gives back a slot taken by take_slot whose block could not be allocated.
void untake_slot(uint32_t slot) {
  if (slot + 1 == handed_out)
    handed_out = slot;
  else if (slot < free_hint)
    free_hint = slot;
}

} // namespace

void yx_RudiInit(void) {
  if (__atomic_load_n(&rudi_ready, __ATOMIC_ACQUIRE)) return;
  THR_RC rc = ThrCSInit2(&rudi_cs, "yx_rudi");
  if (rc == THR_RC_OK || rc == THR_RC_EXISTS) __atomic_store_n(&rudi_ready, 1, __ATOMIC_RELEASE);
}

RUDI yx_RudiAlloc(uint64_t size) {
  // Sizes the storage module refuses with a runtime error are refused here
  // before the lock is taken.
  if (size == 0 || size > RSTG_MAX_SIZE) return 0;
  rstg_init();
  Locked lock;
  uint32_t slot = take_slot();
  if (slot >= RUDI_SLOT_COUNT) return 0;
  void *block = yx_resize(nullptr, 0, 0, "yxrudi1", size, 0);
  if (block == nullptr) {
    untake_slot(slot);
    return 0;
  }
  store_slot(slot, block);
  return yx_RudiSet(3, slot + RUDI_FIRST_SLOT_INDEX, 0);
}

void yx_RudiFree(RUDI id) {
  if (RUDI_KIND(id) != 3 || RUDI_OFFSET(id) != 0 || RUDI_INDEX(id) < RUDI_FIRST_SLOT_INDEX + 1) return;
  uint32_t slot = RUDI_INDEX(id) - RUDI_FIRST_SLOT_INDEX;
  if (slot >= RUDI_SLOT_COUNT) return;
  Locked lock;
  void *block = load_slot(slot);
  if (block == nullptr) return;
  yx_storfree(block, RSTG_FREE_ONE);
  store_slot(slot, nullptr);
  if (slot < free_hint) free_hint = slot;
  if (slot + 1 == handed_out) handed_out = slot;
}

int yx_RudiExitProcess(void) {
  if (!__atomic_load_n(&rudi_ready, __ATOMIC_ACQUIRE)) return 0;
  {
    Locked lock;
    for (uint32_t s = 0; s < RUDI_SLOT_COUNT; s++) {
      void *block = load_slot(s);
      if (block == nullptr) continue;
      yx_storfree(block, RSTG_FREE_ONE);
      store_slot(s, nullptr);
    }
    handed_out = 0;
    free_hint = RUDI_SLOT_COUNT;
  }
  __atomic_store_n(&rudi_ready, 0, __ATOMIC_RELEASE);
  return ThrCSDelete(&rudi_cs);
}

void *yx_RudiSlotBlock(uint32_t slot) { return slot < RUDI_SLOT_COUNT ? load_slot(slot) : nullptr; }
