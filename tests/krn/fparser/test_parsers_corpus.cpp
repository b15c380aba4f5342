// The fuzz corpus once more with the trace at its fullest level, so that the
// warning lines, which quote parts of the texts, are written too.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/dptrc/dptrc.h"
#include "tests/krn/fparser/parsefuzz.h"

namespace {

TEST(ParsersCorpus, TracedRunHoldsTheChecks) {
  const char *root = getenv("KUV_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  CTrcSetFpTf(fp);
  CTrcSetTraceLevelFct(3);
  std::filesystem::path dir = std::filesystem::path(root) / "tests/krn/fparser/corpus/parsers";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(parsefuzz::ParseFuzzOne(reinterpret_cast<const uint8_t *>(data.data()), data.size()), "");
    ++files;
  }
  CTrcSetTraceLevelFct(0);
  CTrcSetFpTf(nullptr);
  EXPECT_GT(ftell(fp), 0) << "warnings were written";
  fclose(fp);
  EXPECT_GT(files, 20);
}

} // namespace
