// The fuzz target's corpus replayed through the UTF-8 readers of the UTF-16
// text API, with the fuzz target's checks on every file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/i18n/kuvu16/u16utf8_fuzz.h"

namespace {

TEST(Kuvu16Utf8Corpus, EveryFileHoldsTheChecks) {
  const char *root = getenv("KUV_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::filesystem::path dir = std::filesystem::path(root) / "tests/i18n/kuvu16/corpus/u16utf8";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(u16test::Utf8FuzzOne(reinterpret_cast<const uint8_t *>(data.data()), data.size()), "");
    ++files;
  }
  EXPECT_GT(files, 20);
}

} // namespace
