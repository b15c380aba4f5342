// Process and database code page: precedence of profile and environment with
// their messages, and the code page number normaliser.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscperr.h"

namespace {

// Reads the process code page through all three getters, expects them to agree and returns the
// four characters.
std::string process_code_page() {
  KUV_UC cp[4], r[4];
  GetProcessCodePage(cp);
  GetProcessCodePageR(r);
  EXPECT_EQ(memcmp(cp, r, 4), 0);
  EXPECT_EQ(memcmp(cp, GetProcessCodePageU(), 4), 0);
  return std::string(cp, 4);
}

// The beginning shared by both mismatch messages; the second line starts with seven blanks and a
// colon.
const std::string kMismatch = "kuvlcp2: Mismatching value of environment KUV_CODEPAGE\n       :";

// The flags are process-wide and never reset, so the whole story runs in order.
TEST(Kuvlcp2, ProfileWinsOverEnvironment) {
  // The value before any setter has run.
  EXPECT_EQ(process_code_page(), "1100");

  testing::internal::CaptureStderr();
  // Before any profile value, the environment may set the code page without a message.
  EXPECT_EQ(SetProcessCodePageFromEnv("1160"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(process_code_page(), "1160");

  testing::internal::CaptureStderr();
  // The profile overrides a differing environment value and says so on stderr.
  EXPECT_EQ(SetProcessCodePageFromProfile("1100"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            kMismatch + "overwriten with value from KUV profile.\n");
  EXPECT_EQ(process_code_page(), "1100");

  testing::internal::CaptureStderr();
  // Once the profile has spoken, the environment is refused with 1 and a message.
  EXPECT_EQ(SetProcessCodePageFromEnv("1160"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            kMismatch + "ignored because of KUV profile.\n");
  EXPECT_EQ(process_code_page(), "1100");

  // The same value again says nothing, from either side.
  testing::internal::CaptureStderr();
  EXPECT_EQ(SetProcessCodePageFromEnv("1100"), 1);
  EXPECT_EQ(SetProcessCodePageFromProfile("1100"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Only the first four characters count.
  EXPECT_EQ(SetProcessCodePageFromProfile("4110xyz"), 0);
  EXPECT_EQ(process_code_page(), "4110");
  // Puts 1100 back.
  EXPECT_EQ(SetProcessCodePageFromProfile("1100"), 0);
}

int provider_calls = 0;
// Reports two code pages in every case, but writes them only with room for two; otherwise it gives
// RSCPETOOLONG with the count needed.
int provider(KUV_UC (*cps)[4], int capacity, int *count) {
  ++provider_calls;
  *count = 2;
  if (capacity < 2)
    return RSCPETOOLONG;
  memcpy(cps[0], "4103", 4);
  memcpy(cps[1], "1100", 4);
  return 0;
}

TEST(Kuvlcp2, DatabaseCodePages) {
  KUV_UC cps[3][4];
  int count = -1;
  // With no source yet there are no database code pages: RSCPENOOBJ, with count set to 0.
  EXPECT_EQ(GetDBCodePages(cps, 3, &count), RSCPENOOBJ);
  EXPECT_EQ(count, 0);

  testing::internal::CaptureStderr();
  // A value that is too short is reported and ignored, and the call still returns 0.
  EXPECT_EQ(SetDBCodePageFromProfile("41"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kuvlcp3: Profile non-numeric. Ignored.\n       :I will wait for RSCP.\n");
  count = -1;
  EXPECT_EQ(GetDBCodePages(cps, 3, &count), RSCPENOOBJ);
  EXPECT_EQ(count, 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(SetDBCodePageFromProfile("x103"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_EQ(SetDBCodePageFromProfile("4103"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // With no room, the result is RSCPETOOLONG, but the count still says one is there.
  EXPECT_EQ(GetDBCodePages(cps, 0, &count), RSCPETOOLONG);
  EXPECT_EQ(count, 1);
  count = 0;
  EXPECT_EQ(GetDBCodePages(cps, 1, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(std::string(cps[0], 4), "4103");

  // Once a provider is installed it answers, and the profile is refused.
  EXPECT_EQ(SetDBCodePageFromRSCP(provider), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SetDBCodePageFromProfile("1100"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kuvlcp3: Profile ignored.\n       :I will wait for RSCP.\n");
  EXPECT_EQ(GetDBCodePages(cps, 1, &count), RSCPETOOLONG);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(GetDBCodePages(cps, 3, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(cps[0], 4) + std::string(cps[1], 4), "41031100");
  // Each GetDBCodePages call asked the provider once; setting the profile did not.
  EXPECT_EQ(provider_calls, 2);

  // A null provider knows nothing rather than being called.
  EXPECT_EQ(SetDBCodePageFromRSCP(nullptr), 0);
  count = -1;
  EXPECT_EQ(GetDBCodePages(cps, 3, &count), RSCPENOOBJ);
  EXPECT_EQ(count, 0);
}

std::string understood(const void *bytes) {
  // The result's four bytes are returned in memory order.
  uint32_t v = rscpUnderstandCodePageNumber(bytes);
  return std::string(reinterpret_cast<const char *>(&v), 4);
}

TEST(Kuvlcp2, UnderstandCodePageNumber) {
  const struct {
    // Eight input bytes per case. Digits in UTF-16 need all eight bytes to fit the pattern: a
    // nonzero last byte leaves the first four bytes unchanged.
    unsigned char in[8];
    std::string out;
  } cases[] = {
      {{'1', '1', '0', '0'}, "1100"},
      {{0xF4, 0xF1, 0xF1, 0xF0}, "4110"},                 // EBCDIC digits
      {{'4', 0, '1', 0, '0', 0, '3', 0}, "4103"},         // UTF-16LE
      {{0, '4', 0, '1', 0, '0', 0, '2'}, "4102"},         // UTF-16BE
      {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, "ABCD"}, // unchanged
      {{'4', 0, '1', 0, '0', 0, '3', 1},
       std::string("4\0"
                   "1\0",
                   4)},
      {{0xF4, 0xF1, 0xF1, '0', 0, 0, 0, 0}, "\xF4\xF1\xF1\x30"}, // mixed: unchanged
  };
  for (const auto &c : cases)
    EXPECT_EQ(understood(c.in), c.out);
}

} // namespace
