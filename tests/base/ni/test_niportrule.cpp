// Port rules of the own services: names to ports and ports to names.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "base/ni/nixxlh.h"

namespace {

// dp names map to 3200 + nn and gw names to 3300 + nn; with the s suffix they map to 4700 + nn and
// 4800 + nn. For example, kuvgw12s maps to 4812. The prefix must be lower case and exactly two
// digits, and a number matches only inside the ranges.
TEST(NiPortRule, NamesOfTheOwnForm) {
  struct Case {
    const char *name;
    bool matches;
    unsigned port; // 0: no port computed
  } cases[] = {
      {"kuvdp00", true, 3200},  {"kuvdp99", true, 3299},  {"kuvgw00", true, 3300},  {"kuvgw12s", true, 4812},
      {"kuvdp07s", true, 4707}, {"kuvgw99s", true, 4899}, {"kuvgw1", false, 0},     {"kuvgw123", false, 0},
      {"kuvgw12x", false, 0},   {"kuvxx12", false, 0},    {"KUVgw12", false, 0},    {"kuvgwa1", false, 0},
      {"3200", true, 0},        {"4899", true, 0},        {"3400", false, 0},       {"99", false, 0},
      {"", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NiIKuvServNameCheck(c.name), c.matches ? 1 : 0);
    // Ports are computed only for names that passed the check.
    uint16_t port = 0;
    // Numeric names carry 0 in the table, so only the kuv names have their port computed.
    if (c.port != 0) {
      EXPECT_EQ(NiIGetCalcNetServNoForServName(c.name, &port), 1);
      // The computed port is in network order.
      EXPECT_EQ(ntohs(port), c.port);
    }
  }
}

TEST(NiPortRule, PortsOfTheOwnRanges) {
  struct Case {
    unsigned port;
    const char *name; // null: not in the ranges
  } cases[] = {
      {3199, nullptr},   {3200, "kuvdp00"},   {3299, "kuvdp99"},   {3300, "kuvgw00"}, {3399, "kuvgw99"},
      {3400, nullptr},   {4699, nullptr},     {4700, "kuvdp00s"},  {4812, "kuvgw12s"}, {4899, "kuvgw99s"},
      {4900, nullptr},   {0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.port);
    // 3199, 3400..4699, 4900 and 0 lie outside both ranges and give neither a match nor a name.
    EXPECT_EQ(NiIKuvNetServNoCheck(htons(static_cast<uint16_t>(c.port))), c.name != nullptr ? 1 : 0);
    char buf[32] = "";
    EXPECT_EQ(NiIGetCalcServNameForNetServNo(htons(static_cast<uint16_t>(c.port)), buf, sizeof buf),
              c.name != nullptr ? 1 : 0);
    if (c.name != nullptr) {
      EXPECT_STREQ(buf, c.name);
    }
  }
  // The names need 9 and 10 bytes with their zero.
  char buf[10];
  EXPECT_EQ(NiIGetCalcServNameForNetServNo(htons(3300), buf, 8), 0);
  EXPECT_EQ(NiIGetCalcServNameForNetServNo(htons(3300), buf, 9), 1);
  EXPECT_EQ(NiIGetCalcServNameForNetServNo(htons(4800), buf, 9), 0);
  EXPECT_EQ(NiIGetCalcServNameForNetServNo(htons(4800), buf, 10), 1);
  // 4800 is the s range at number 00.
  EXPECT_STREQ(buf, "kuvgw00s");
}

} // namespace
