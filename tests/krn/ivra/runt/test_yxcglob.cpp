// Load version, status records and the task status record's load-time bytes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "krn/ivra/runt/yxcglob.h"

namespace {

class LoadVersion : public ::testing::Test {
protected:
  // The death test style is set per test because the flag is global to the process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child is a fresh run of this program, so its static initialisers see
// the variable as the parent set it.
TEST_F(LoadVersion, TakenFromTheEnvironmentWhileLoading) {
  // From these cases, only values 1 to 500 are taken; 501, 0, negatives, trailing text, empty
  // text, overflowing digits and an unset variable all give 2217.
  const struct {
    const char *value; // null: unset
    int expected;
  } cases[] = {{"500", 500}, {"1", 1}, {"42", 42}, {"501", 2217}, {"0", 2217}, {"-3", 2217},
               {"abc", 2217}, {"", 2217}, {"12x", 2217}, {"99999999999999999999", 2217}, {nullptr, 2217}};
  for (const auto &c : cases) {
    if (c.value != nullptr)
      setenv("IVRA_LOCAL_LOAD_VERSION", c.value, 1);
    else
      unsetenv("IVRA_LOCAL_LOAD_VERSION");
    // IvraLoadVersion is fixed when the program loads, so only the child run can show the value
    // set here, and it reports the check through its exit code.
    EXPECT_EXIT(exit(IvraLoadVersion == c.expected ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)");
    // yx_load_version_of parses the same text in this process, with null standing for an unset
    // variable.
    EXPECT_EQ(yx_load_version_of(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
  // Unset again so that later death tests in this run do not start their children with the last
  // value.
  unsetenv("IVRA_LOCAL_LOAD_VERSION");
}

// The record sizes and the login_language offset of 21 are pinned byte for byte.
TEST(StatusRecords, SizesPointersAndFieldOffsetsTheCodePageLayerReads) {
  EXPECT_EQ(sizeof ztta, 1080u);
  EXPECT_EQ(sizeof zcsa, 856u);
  EXPECT_EQ(sizeof spa, 12760u);
  EXPECT_EQ(sizeof spau, 8224u);
  EXPECT_EQ(sizeof xusr, 111u);
  EXPECT_EQ(zttaptr, &ztta);
  EXPECT_EQ(zcsaptr, &zcsa);
  EXPECT_EQ(spaptr, &spa);
  EXPECT_EQ(spauptr, &spau);
  EXPECT_EQ(offsetof(SPAU, login_language), 21u);
}

// The ASSERTs need the records untouched, so this fails if any earlier test in the same process
// already called yx_initztta.
TEST(StatusRecords, ZeroFilledUntilInitzttaLinksAndFillsThem) {
  static const ZTTA zero_ztta{};
  static const SPAU zero_spau{};
  ASSERT_EQ(memcmp(&ztta, &zero_ztta, sizeof ztta), 0);
  ASSERT_EQ(memcmp(&spau, &zero_spau, sizeof spau), 0);

  EXPECT_EQ(yx_initztta(), 0);
  EXPECT_EQ(zttaptr->user_area, &spau);
  EXPECT_EQ(zttaptr->system_area, &spa);
  EXPECT_EQ(zttaptr->user_block, xusr);
  // The user block gets the 15-byte text "000IVRAUSER    " and the rest stays zero.
  EXPECT_EQ(std::string(xusr, 15), "000IVRAUSER    ");
  EXPECT_EQ(std::string(xusr + 15, sizeof xusr - 15), std::string(sizeof xusr - 15, '\0'));
  const unsigned char *raw = reinterpret_cast<const unsigned char *>(&spau);
  // Byte 21 is login_language, per the offset checked above, and is the only user-area byte set.
  EXPECT_EQ(raw[21], 'D');
  // Nothing else of the user area changes.
  for (size_t i = 0; i < sizeof spau; i++)
    if (i != 21) {
      ASSERT_EQ(raw[i], 0) << i;
    }
}

TEST(TaskStatus, LoadTimeBytes) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&tsstst);
  EXPECT_EQ(tsstst.state, 1);
  EXPECT_EQ(tsstst.reserved1, 0);
  EXPECT_EQ(tsstst.process_mark, 0);
  EXPECT_EQ(tsstst.pid, 0);
  // The parts cover bytes 6 to 117: 8+1+12+4+16+8+32+2+1+1+3+8+16 = 112 bytes, with 'D' at byte 14
  // and '0' at byte 89.
  std::string expected_6_to_117 = std::string(8, ' ') + "D" + std::string(12, ' ') + std::string(4, ' ') +
                                  std::string(16, '\0') + std::string(8, ' ') + std::string(32, '\0') + "  " +
                                  "0" + std::string(1, '\0') + "   " + std::string(8, ' ') + std::string(16, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b) + 6, 112), expected_6_to_117);
  EXPECT_EQ(std::string(tsstst.reserved_text, 20), std::string(20, ' '));
  // The message server's self-identification text: number, suffix, user,
  // status and detail texts in that order.
  std::string ad = std::string(reinterpret_cast<const char *>(b) + 91, 3) +
                   std::string(reinterpret_cast<const char *>(b) + 15, 12) +
                   std::string(reinterpret_cast<const char *>(b) + 27, 20) +
                   std::string(reinterpret_cast<const char *>(b) + 47, 40);
  // From the expected layout, bytes 91–93 and 15–26 give 3+12 = 15 spaces, bytes 27–46 give 4
  // spaces and 16 zeros, and bytes 47–86 give 8 spaces and 32 zeros, 75 bytes in all.
  EXPECT_EQ(ad, std::string(15, ' ') + "    " + std::string(16, '\0') + std::string(8, ' ') + std::string(32, '\0'));
}

} // namespace
