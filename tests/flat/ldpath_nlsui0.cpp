// The ICU loader with the stand-ins in LD_LIBRARY_PATH (set by CTest): the
// dynamic loader's own search finds all three libraries.

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/flat/nlsui_child.h"

using namespace nlsuitest;
using testing::HasSubstr;

TEST(NlsuiLibraryPath, StartUpLoadsEveryGroup) {
  auto r = Scenario({{"NLSUI_INIT_TRACE_LEVEL", "medium"}}, [] {
    printf("init=%d\n", nlsui_initialize());
    printFlags();
  });
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("init=0\nflags=11111111\n"));
  EXPECT_THAT(r.output, HasSubstr("Loaded ICU common lib: libicuuc.so.50 "));
  EXPECT_THAT(r.output, HasSubstr("Loaded ICU i18n lib: libicui18n.so.50 from environment path "));
  EXPECT_THAT(r.output, HasSubstr("Running with ICU version " KUV_ICU_VERSION " "));
  EXPECT_THAT(r.output, testing::Not(HasSubstr("additional path")));
}
