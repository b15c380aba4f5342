// The local interface list of the macOS build: BSD interface records (IPv4
// and IPv6, each max(32, 16 + address length) bytes) from the stand-in.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/ni/niuxi.h"
#include "platform/macos/kuvmacctl.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiAddrListMac : public nitest::NiTest {
protected:
  // The base fixture's setup runs first, then kuvmac_reset, before the test's own kuvmac_set
  // calls.
  void SetUp() override {
    NiTest::SetUp();
    kuvmac_reset();
  }
  static std::string Text(const NI_NODEADDR &a) {
    char buf[NI_NODEADDR_STR_LEN];
    return std::string(NiAddrToStr2(&a, buf, sizeof buf, 1));
  }
  // "address=up;" for the first n entries, sorted.
  static std::string Entries(const NI_NODEADDR *list, const unsigned char *up, unsigned n) {
    std::set<std::string> all;
    for (unsigned i = 0; i < n; ++i)
      all.insert(Text(list[i]) + (up != nullptr ? "=" + std::to_string(up[i]) : std::string()) + ";");
    std::string out;
    for (const std::string &e : all)
      out += e;
    return out;
  }
  NI_NODEADDR list[8];
  unsigned char up[8];
  // count starts at 99, a value no test expects, so a call that does not set it is caught.
  unsigned count = 99;
};

TEST_F(NiAddrListMac, CapacityTwoWithThreeUpInterfacesStoresTwoAndCountsThree) {
  kuvmac_set("interfaces", "lo0 127.0.0.1 up,en0 10.1.0.5 up,en1 10.2.0.7 up");
  NI_USE_IP_PROTO = 2;
  Level(3);
  // Capacity 2 with three interfaces up: the first two are stored in order, and count still
  // reports the full 3.
  ASSERT_EQ(NiPGetNodeAddrList(list, up, 2, 0, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Text(list[0]), "127.0.0.1");
  EXPECT_EQ(Text(list[1]), "10.1.0.5");
  std::string trace = Trace();
  EXPECT_NE(trace.find("NiPGetNodeAddrList: got 3 interface(s) from operating system"), std::string::npos) << trace;
  EXPECT_NE(trace.find("returning only the first 2"), std::string::npos) << trace;
  EXPECT_NE(trace.find("[ 1-en0     ] IPv4-Address: 10.1.0.5 UP"), std::string::npos) << trace;
}

TEST_F(NiAddrListMac, AddressesFollowTheProtocolPolicyAndTheLinkLocalWish) {
  kuvmac_set("interfaces", "lo0 127.0.0.1 up,lo0 ::1 up,en0 fe80::1:2 up,en0 fe80:0:0:1::5 up,"
                           "en0 2001:db8::7 up,en1 10.9.9.9 down");
  // Policy 2 lists IPv4 only and 6 adds IPv6. fe80::1:2 appears only when linkLocal is 1, while
  // fe80:0:0:1::5 is listed either way, and the down en1 is listed with up 0.
  struct Case {
    int policy;
    unsigned char linkLocal;
    const char *entries;
  } cases[] = {
      {2, 1, "10.9.9.9=0;127.0.0.1=1;"},
      {6, 0, "10.9.9.9=0;127.0.0.1=1;2001:db8::7=1;::1=1;fe80:0:0:1::5=1;"},
      {6, 1, "10.9.9.9=0;127.0.0.1=1;2001:db8::7=1;::1=1;fe80:0:0:1::5=1;fe80::1:2=1;"},
  };
  for (const Case &c : cases) {
    NI_USE_IP_PROTO = c.policy;
    ASSERT_EQ(NiPGetNodeAddrList(list, up, 8, c.linkLocal, &count), 0);
    EXPECT_EQ(Entries(list, up, count), c.entries) << c.policy << "/" << int(c.linkLocal);
  }
  // Without flags a down interface is left out.
  NI_USE_IP_PROTO = 2;
  // Without an up array, the down en1 is dropped and only loopback is left.
  ASSERT_EQ(NiPGetNodeAddrList(list, nullptr, 8, 0, &count), 0);
  EXPECT_EQ(Entries(list, nullptr, count), "127.0.0.1;");
}

TEST_F(NiAddrListMac, AFailingFlagsRequestCountsTheInterfaceAsUp) {
  kuvmac_set("interfaces", "en1 10.9.9.9 down");
  // SIOCGIFFLAGS fails with ENXIO, so en1's down state is never read, and the call keeps en1 as
  // up.
  kuvmac_set("ioctl.SIOCGIFFLAGS", "!ENXIO");
  NI_USE_IP_PROTO = 2;
  Level(2);
  ASSERT_EQ(NiPGetNodeAddrList(list, nullptr, 8, 0, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Text(list[0]), "10.9.9.9");
  EXPECT_NE(Trace().find("NiPGetNodeAddrList: ioctl failed for 'en1'"), std::string::npos) << Trace();
}

TEST_F(NiAddrListMac, TheListBufferGrowsUntilTwoPassesAgree) {
  // 150 records of 32 bytes do not fit the first 3200 bytes.
  std::string many;
  for (int i = 0; i < 150; ++i)
    many += (i ? "," : "") + std::string("en") + std::to_string(i) + " 10.3." + std::to_string(i / 100) + "." +
            std::to_string(i % 100 + 1) + " up";
  kuvmac_set("interfaces", many.c_str());
  // Every SIOCGIFCONF succeeds, so only the returned length drives the buffer's growth.
  kuvmac_set("ioctl.SIOCGIFCONF", "0");
  NI_USE_IP_PROTO = 2;
  // Capacity 8 is far below 150, yet count reports all 150 once the buffer holds them.
  ASSERT_EQ(NiPGetNodeAddrList(list, up, 8, 0, &count), 0);
  EXPECT_EQ(count, 150u);
  // 3200 bytes and 320 more a pass: 100, 110, ... 150 records, then 150 again.
  EXPECT_EQ(kuvmac_calls("ioctl.SIOCGIFCONF"), 7);
}

TEST_F(NiAddrListMac, ListRequestFailures) {
  kuvmac_set("interfaces", "lo0 127.0.0.1 up");
  NI_USE_IP_PROTO = 2;
  Level(1);
  // EINVAL before any length is retried with a larger buffer.
  kuvmac_set("ioctl.SIOCGIFCONF", "!EINVAL; !EINVAL; 0");
  ASSERT_EQ(NiPGetNodeAddrList(list, up, 8, 0, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(kuvmac_calls("ioctl.SIOCGIFCONF"), 4) << "two refusals, then two passes that agree";
  // EINVAL after a length, or any other failure, ends the request.
  kuvmac_set("ioctl.SIOCGIFCONF", "0; !EINVAL");
  // The first call gives a length, so the following EINVAL is not treated as a buffer that is too
  // small, and the request fails with NIEINTERN.
  EXPECT_EQ(NiPGetNodeAddrList(list, up, 8, 0, &count), NIEINTERN);
  kuvmac_set("ioctl.SIOCGIFCONF", "!EIO");
  EXPECT_EQ(NiPGetNodeAddrList(list, up, 8, 0, &count), NIEINTERN);
  EXPECT_NE(Trace().find("ioctl failed (5"), std::string::npos) << Trace();
}

TEST_F(NiAddrListMac, NoHardwareAddressesOnMacOS) {
  Level(1);
  NI_MACADDR macs[4];
  // On this build the call succeeds with count 0, and the trace names the platform instead.
  ASSERT_EQ(NiPGetMacAddrList(macs, 4, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(Trace().find("NiPGetMacAddrList: no implementation on this platform (Apple Macintosh with Mac OS X "
                         "(Darwin) INTEL x86_64)"),
            std::string::npos)
      << Trace();
}

} // namespace
