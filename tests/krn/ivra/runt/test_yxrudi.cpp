// Run-time ids: building, moving and resolving them, and the block table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krn/ivra/runt/yxrudi0.h"
#include "krn/ivra/runt/yxrudi1.h"
#include "krn/ivra/runt/yxtypes.h"
#include "raise_probe.h"
#include "stor_probe.h"

namespace {

TEST(RudiSet, PartsAndErrors) {
  // An id packs the kind into the low byte, the index into the next 24 bits and the offset into
  // the high 32: kind 3, index 29 = 0x1D and offset 0 give 0x1D03.
  EXPECT_EQ(yx_RudiSet(3, 29, 0), 0x1D03u);
  // For kind 6 the index 99 is left out; only the kind and the offset 7 remain.
  EXPECT_EQ(yx_RudiSet(6, 99, 7), 0x0000000700000006u);
  EXPECT_EQ(yx_RudiSet(14, 0xFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFFFFFFF0Eu);
  // yx_RudiGenSet builds a kind 1 id: index 5 gives 0x501 in the low word, offset 9 the high word.
  EXPECT_EQ(yx_RudiGenSet(5, 9), 0x0000000900000501u);
  // The index part stays out of the offset.
  EXPECT_EQ(yx_RudiGenSet(0x01000000, 9), 0x0000000900000001u);

  // Kinds 0, 1, 5, 13 and 15 are refused as modes, and an index wider than 24 bits overflows for
  // kinds 2 and 12.
  const struct {
    int kind;
    uint32_t index;
    const char *error;
  } bad[] = {{5, 0, "SYSTEM_RUDI_ILLEGAL_MODE"},  {13, 0, "SYSTEM_RUDI_ILLEGAL_MODE"},
             {0, 0, "SYSTEM_RUDI_ILLEGAL_MODE"},  {1, 0, "SYSTEM_RUDI_ILLEGAL_MODE"},
             {15, 0, "SYSTEM_RUDI_ILLEGAL_MODE"}, {2, 0x1000000, "SYSTEM_RUDI_OVERFLOW"},
             {12, 0xFFFFFFFF, "SYSTEM_RUDI_OVERFLOW"}};
  for (const auto &c : bad) {
    RaiseReport r = RunRaising([&] { yx_RudiSet(c.kind, c.index, 3); });
    EXPECT_TRUE(r.thread_ended) << c.kind;
    EXPECT_EQ(r.function, "yx_RudiSet");
    EXPECT_EQ(r.error_id, c.error) << c.kind;
    // The variables are kind, index and offset in decimal; the index 0xFFFFFFFF prints as "-1"
    // through the int cast.
    EXPECT_EQ(FirstVars(r, 3), (std::vector<std::string>{std::to_string(c.kind), std::to_string((int)c.index), "3"}));
  }
}

TEST(RudiAdd, MovesTheOffsetOfAddressKindsOnly) {
  RUDI id = yx_RudiSet(3, 40, 100);
  // Only the 32-bit offset moves: 100 - 100 gives 0, and 0xFFFFFFFF + 2 wraps to 1 without
  // touching kind or index.
  EXPECT_EQ(yx_RudiAdd(id, 16), yx_RudiSet(3, 40, 116));
  EXPECT_EQ(yx_RudiAdd(id, -100), yx_RudiSet(3, 40, 0));
  EXPECT_EQ(yx_RudiAdd(yx_RudiSet(2, 1, 0xFFFFFFFF), 2), yx_RudiSet(2, 1, 1)); // wraps within the offset
  EXPECT_EQ(yx_RudiAdd(yx_RudiSet(6, 0, 5), 1), yx_RudiSet(6, 0, 6));

  RaiseReport r = RunRaising([] { yx_RudiAdd(yx_RudiSet(7, 0x12, 0x34), 16); });
  EXPECT_EQ(r.function, "yx_RudiAdd");
  EXPECT_EQ(r.error_id, "SYSTEM_RUDI_INVALID");
  // The id is shown as kind, index and offset in 2, 6 and 8 hex digits joined by dots.
  EXPECT_EQ(FirstVars(r, 2), (std::vector<std::string>{"07.000012.00000034", " "}));
}

TEST(Rudi, ResolvesDescriptorsAndRejectsOtherIds) {
  // A kind 6 id resolves its offset as a type element number, so offset 301 gives element 301.
  EXPECT_EQ(yx_Rudi(yx_RudiSet(6, 0, 301)), yx_XtypElement(301));
  EXPECT_EQ(yx_Rudi(yx_RudiSetElement(0x100, 10, 0x200)), yx_XtypElement(301));
  EXPECT_EQ(yx_RudiSetElement(2, 5, 2), yx_RudiSet(6, 0, 114));
  // Refused here: index 28 just below the table, a kind 2 id, element 1060, a kind 1 id, and index
  // 29 + 16384 just past the table's last slot.
  for (RUDI id : {yx_RudiSet(3, 28, 0), yx_RudiSet(2, 40, 0), yx_RudiSet(6, 0, 1060), yx_RudiGenSet(1, 1),
                  yx_RudiSet(3, 29 + 16384, 0)}) {
    RaiseReport r = RunRaising([&] { yx_Rudi(id); });
    EXPECT_TRUE(r.thread_ended) << std::hex << id;
    EXPECT_EQ(r.function, "invalid_rudi");
    EXPECT_EQ(r.error_id, "SYSTEM_RUDI_INVALID");
  }
  RaiseReport r = RunRaising([] { yx_Rudi(yx_RudiSet(3, 28, 5)); });
  EXPECT_EQ(FirstVars(r, 2), (std::vector<std::string>{"03.00001C.00000005", " "}));
}

// The table's life in one test: its state is the process's.
TEST(RudiTable, SlotsAreHandedOutReusedExhaustedAndFreedAtExit) {
  StorStats s0 = StorStats::Now();
  RUDI first = yx_RudiAlloc(16);
  // The first slot has index 29 and its 16 bytes start zeroed; adding 5 to the offset resolves to
  // p + 5.
  EXPECT_EQ(first, yx_RudiSet(3, 29, 0));
  auto *p = static_cast<unsigned char *>(yx_Rudi(first));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(yx_MemSpn(p, 16, 0), 16u);
  EXPECT_EQ(yx_Rudi(yx_RudiAdd(first, 5)), p + 5);
  yx_RudiFree(first); // slot 0 is never freed
  EXPECT_EQ(yx_Rudi(first), p);

  RUDI second = yx_RudiAlloc(8);
  EXPECT_EQ(RUDI_INDEX(second), 30u);
  yx_RudiFree(yx_RudiAdd(second, 1)); // only offset 0 frees
  // The free at offset 1 left both blocks counted.
  EXPECT_EQ(StorStats::Now().blocks, s0.blocks + 2);
  yx_RudiFree(second);
  EXPECT_EQ(StorStats::Now().blocks, s0.blocks + 1);
  RaiseReport r = RunRaising([&] { yx_Rudi(second); });
  EXPECT_EQ(r.error_id, "SYSTEM_RUDI_INVALID");
  // The freed index 30 is handed out again, so that allocation has the same id as second and the
  // next free releases it.
  EXPECT_EQ(RUDI_INDEX(yx_RudiAlloc(8)), 30u);
  yx_RudiFree(second);
  yx_RudiFree(second); // an empty slot is ignored

  // Size 0 returns id 0 without taking a slot.
  EXPECT_EQ(yx_RudiAlloc(0), 0u);
  std::vector<RUDI> ids;
  // The table has 16384 slots from index 29; with slot 0 held by first, 16383 more ids come out
  // before 0 signals a full table.
  for (;;) {
    RUDI id = yx_RudiAlloc(1);
    if (id == 0) break;
    ids.push_back(id);
  }
  EXPECT_EQ(ids.size(), 16384u - 1);
  EXPECT_EQ(RUDI_INDEX(ids.front()), 30u);
  EXPECT_EQ(RUDI_INDEX(ids.back()), 29u + 16383);

  // A freed slot in the middle is found again once the table is full.
  RUDI middle = ids[500];
  yx_RudiFree(middle);
  EXPECT_EQ(yx_RudiAlloc(1), middle);
  EXPECT_EQ(yx_RudiAlloc(1), 0u);

  StorStats full = StorStats::Now();
  // One block per slot, all 16384 of them.
  EXPECT_EQ(full.blocks, s0.blocks + 16384);
  // Exiting frees every block including slot 0, and a second exit with nothing left still returns
  // 0.
  EXPECT_EQ(yx_RudiExitProcess(), 0);
  StorStats after = StorStats::Now();
  EXPECT_EQ(after.blocks, s0.blocks);
  EXPECT_EQ(after.bytes, s0.bytes);
  EXPECT_EQ(yx_RudiExitProcess(), 0);
  // The next allocation creates the lock again and starts from slot 0.
  EXPECT_EQ(yx_RudiAlloc(4), yx_RudiSet(3, 29, 0));
  EXPECT_EQ(yx_RudiExitProcess(), 0);
}

} // namespace
