// Scratch areas for long messages (process-wide sizes: a program of its own).
#include <gtest/gtest.h>

#include "krn/ad/adxx.h"
#include "tests/krn/ad/adtest.h"

namespace {

TEST(AdLong, TenThousandRecords) {
  AD_REC r = adtest::Rec(AD_RZL_STRG);
  unsigned char *blk = nullptr;
  int len = 0;
  ASSERT_EQ(AdWriteRec(&r, 1, &blk, &len), 0);
  ASSERT_EQ(AdAdjustBufferForLongMessages(), 0);
  ASSERT_EQ(AdAdjustBufferForLongMessages(), 0);
  int recs = 0, scratch = 0;
  AdSizeInfo(&recs, &scratch);
  EXPECT_EQ(recs, 10000);
  EXPECT_EQ(scratch, 1040036);
  // Continuing the old block after the areas were released is refused.
  EXPECT_EQ(AdWriteRec(&r, 2, &blk, &len), ADEINVAL);
  ASSERT_EQ(AdWriteRec(&r, 1, &blk, &len), 0);
  for (int i = 1; i < 10000; ++i)
    ASSERT_EQ(AdWriteRec(&r, 2, &blk, &len), 0) << i;
  EXPECT_EQ(AdWriteRec(&r, 2, &blk, &len), ADEBLKTOOLARGE);
  EXPECT_EQ(len, 1040036);
  unsigned char *rp = nullptr;
  int rl = 0;
  ASSERT_EQ(AdExecBlk(blk, len, &rp, &rl), 0);
  EXPECT_EQ(rl, 1040036);
}

} // namespace
