// A registered replacement switches the layer to internal mode: attach and
// detach then leave the message server alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "krn/lg/lgxx.h"
#include "krn/ms/msxx.h"
#include "tests/krn/kuv/errtest.h"

namespace {
void Replacement(void) {}
} // namespace

TEST(LgInternal, RegistrationSwitchesToInternalMode) {
  ASSERT_EQ(LgInit(0), 0);
  errtest::TraceCapture trace(1);
  EXPECT_EQ(lg_client_is_msgserver, 0);
  LgMsSetMsChkVhost(nullptr, "none");
  EXPECT_EQ(lg_client_is_msgserver, 0);
  LgMsGetList(Replacement, "ms list");
  EXPECT_EQ(lg_client_is_msgserver, 1);
  EXPECT_EQ(lg_mslist, Replacement);
  EXPECT_NE(trace.Text().find("LgMsGetList: switch to internal mode ("), std::string::npos) << trace.Text();
  EXPECT_NE(trace.Text().find("=ms list)"), std::string::npos) << trace.Text();
  // No server at this port: only an internal-mode attach succeeds.
  EXPECT_EQ(LgAttach("127.0.0.1", "1"), 0);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  EXPECT_EQ(MsIsAttached(), 0);
  EXPECT_EQ(LgIDetach("127.0.0.1", 1), 0);
}
