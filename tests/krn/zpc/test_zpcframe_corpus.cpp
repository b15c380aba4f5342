// The fuzz target's corpus replayed through the frame readers with the full
// trace on (the quiet replay is the fuzz target's own corpus test).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/krn/zpc/zpcframe_fuzz.h"
#include "tests/krn/zpc/zpctest.h"

namespace {

class ZpcFrameCorpus : public zpctest::ZpcTest {};

TEST_F(ZpcFrameCorpus, TracedRunsHoldTheChecks) {
  const char *root = getenv("KUV_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::filesystem::path dir = std::filesystem::path(root) / "tests/krn/zpc/corpus/zpcframe";
  int files = 0;
  Level(3);
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(zpctest::ZpcFrameFuzzOne(reinterpret_cast<const uint8_t *>(data.data()), data.size()), "");
    ++files;
  }
  EXPECT_GT(files, 20);
}

} // namespace
