// The fuzz target's corpus replayed through the address parsers, each text
// against a guard page, and the checks of the fuzz target on every file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/base/ni/guardpage.h"
#include "tests/base/ni/niaddr_fuzz.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiAddrCorpusTest : public nitest::NiTest {};

TEST_F(NiAddrCorpusTest, EveryFileHoldsTheChecks) {
  const char *root = getenv("KUV_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::filesystem::path dir = std::filesystem::path(root) / "tests/base/ni/corpus/niaddr";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(nitest::NiAddrFuzzOne(reinterpret_cast<const uint8_t *>(data.data()), data.size()), "");
    ++files;
  }
  EXPECT_GT(files, 50);
}

// Traced at every level, the parsers still stay inside their input.
TEST_F(NiAddrCorpusTest, TracedRunsStayInside) {
  Level(3);
  for (const char *text : {"[::1]:3200", "10.1.1.0000xxxx", "1.2/24", "::ffff:1.2.3.4/120", "*:80", "x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(nitest::NiAddrFuzzOne(reinterpret_cast<const uint8_t *>(text), strlen(text)), "");
  }
}

// The guard really faults one byte past a placed text.
TEST(NiAddrGuardDeathTest, ReadPastTheTextFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        nitest::GuardedText guard;
        const volatile char *p = guard.Place("1.2.3.4", 7);
        (void)p[8];
      },
      "");
}

} // namespace
