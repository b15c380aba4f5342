// Gateway route questions: hop counts, the last hop, the own-host check.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "krn/si/cpic/cpicts.h"
#include "krn/si/gw/gwxxrout.h"

namespace {

unsigned char is_loopback(NI_NODEADDR *a) { return NiTransNodeToIPv4(*a) == htonl(INADDR_LOOPBACK); }

TEST(GwRoute, HopsAndLastHop) {
  char two[] = "/H/10.0.0.1/S/3299/H/127.0.0.1/S/3300";
  EXPECT_EQ(GwRouteNoHops(two), 2);
  NI_ROUTE_TABLE last;
  // Filled with 'x' so the checks fail unless both strings are written and NUL-terminated.
  memset(&last, 'x', sizeof last);
  ASSERT_EQ(GwRouteGetLastHop(two, &last), 0);
  EXPECT_STREQ(last.hostname, "127.0.0.1");
  EXPECT_STREQ(last.service, "3300");
  EXPECT_EQ(GwIsRouteToMyHost(two, is_loopback), 1);
  EXPECT_EQ(GwIsRouteToMyHost(two, nullptr), 0) << "no predicate";
  char other[] = "/H/127.0.0.1/S/1/H/10.9.8.7/S/2";
  // Loopback is the first hop here, not the last, and the answer is 0: only the last hop is
  // compared.
  EXPECT_EQ(GwIsRouteToMyHost(other, is_loopback), 0);
}

TEST(GwRoute, Refusals) {
  NI_ROUTE_TABLE last;
  char good[] = "/H/a/S/1";
  EXPECT_EQ(GwRouteNoHops(nullptr), -1);
  EXPECT_EQ(GwRouteGetLastHop(good, nullptr), -1);
  EXPECT_EQ(GwRouteGetLastHop(nullptr, &last), -1);
  // A route NI's reader rejects (one hop too many) has no last hop.
  std::string too_long;
  // One hop more than NI_ROUTE_MAX_HOPS; the hop count, the last-hop lookup and the own-host check
  // all refuse it.
  for (int i = 0; i <= NI_ROUTE_MAX_HOPS; i++) too_long += "/H/h" + std::to_string(i) + "/S/1";
  EXPECT_EQ(GwRouteNoHops(too_long.data()), -1);
  EXPECT_EQ(GwRouteGetLastHop(too_long.data(), &last), GW_NO_HOST_IN_ROUTE);
  EXPECT_EQ(GwIsRouteToMyHost(too_long.data(), is_loopback), 0);
}

}  // namespace
