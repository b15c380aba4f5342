// The fuzz target's corpus replayed through the same checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/krn/ivra/runt/ivra_fuzz.h"

TEST(IvraCorpus, EveryFileHoldsTheChecks) {
  // The corpus path is built from KUV_SOURCE_DIR, so the test stops here when the variable is
  // unset instead of looking in a wrong place.
  const char *root = getenv("KUV_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::filesystem::path dir = std::filesystem::path(root) / "tests/krn/ivra/runt/corpus/ivra";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    // An empty returned string means every check held; any other text fails the expectation and is
    // printed next to the file name from SCOPED_TRACE.
    EXPECT_EQ(ivratest::IvraFuzzOne(reinterpret_cast<const uint8_t *>(data.data()), data.size()), "");
    ++files;
  }
  // More than 20 regular files must be read, so an empty or wrong directory cannot pass.
  EXPECT_GT(files, 20);
}
