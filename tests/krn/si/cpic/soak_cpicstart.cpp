// Ten thousand conversation starts and ends in one process against a
// plain-socket gateway: every slot comes back, no descriptor stays open
// (the sanitizer build's leak check covers memory).
#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/ni/nixx.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicend.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/gwconv.h"

namespace {

using nitest::OpenDescriptors;

TEST(CpicStartSoak, TenThousandStartsAndEnds) {
  ASSERT_EQ(NiInit(), 0);
  setenv("SIDE_INFO", "/nonexistent/sideinfo", 1);
  gwconv::Gateway gw;
  CPIC_INIT_OPT opt;
  KUV_INIT_OPTIONS(&opt);
  opt.streaming = 1;
  const uint32_t lu_len = 7;
  auto cycle = [&](int i) {
    char id[8];
    int rc = KUV_STINIT4(id, "QUM", "apphost", "kuvdp01", "127.0.0.1", gw.Port().c_str(), 'I', -1, nullptr, &opt,
                         nullptr);
    ASSERT_EQ(rc, CM_OK) << i << ": " << ErrPr();
    ASSERT_EQ(STSPLN(id, "apphost", &lu_len, nullptr), CM_OK) << i;
    ASSERT_EQ(STALLC(id, nullptr), CM_OK) << i;
    // Every second conversation ends with error information for the partner.
    if (i % 2 == 0)
      ASSERT_EQ(KUV_CMDELETE(id, nullptr), CM_OK) << i;
    else
      ASSERT_EQ(KUV_CMSENDERRINFO(id, 748, 17, nullptr), CM_OK) << i;
  };
  cycle(0);
  ASSERT_FALSE(HasFatalFailure());
  // The gateway runs in this process: its end of the last connection
  // closes a moment after ours.
  ASSERT_TRUE(gw.WaitIdle());
  const int fds = OpenDescriptors();
  for (int i = 1; i < 10000; i++) {
    cycle(i);
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_EQ(cpic_curr_conv, 0);
  ASSERT_TRUE(gw.WaitIdle());
  EXPECT_EQ(OpenDescriptors(), fds);
}

}  // namespace
