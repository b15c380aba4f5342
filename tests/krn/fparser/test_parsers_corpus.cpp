// The fuzz target's corpus replayed through both parsers with its checks.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/dptrc/dptrc.h"
#include "tests/krn/fparser/parsefuzz.h"

namespace {

void replay() {
  const char *root = getenv("KUV_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::filesystem::path dir = std::filesystem::path(root) / "tests/krn/fparser/corpus/parsers";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(parsefuzz::ParseFuzzOne(reinterpret_cast<const uint8_t *>(data.data()), data.size()), "");
    ++files;
  }
  EXPECT_GT(files, 20);
}

TEST(ParsersCorpus, EveryFileHoldsTheChecks) { replay(); }

// With the warnings traced, the trace lines stay inside the texts too.
TEST(ParsersCorpus, TracedRun) {
  FILE *fp = tmpfile();
  CTrcSetFpTf(fp);
  CTrcSetTraceLevelFct(3);
  replay();
  CTrcSetTraceLevelFct(0);
  CTrcSetFpTf(nullptr);
  fclose(fp);
}

} // namespace
