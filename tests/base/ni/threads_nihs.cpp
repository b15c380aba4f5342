// Threads resolve names and services while others resize and flush the
// caches: every answer is whole, and nothing is written outside the tables.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/ni/nixxhs.h"
#include "tests/base/ni/nitest.h"

namespace {

// Builds on NiTest rather than NiStarted and sets up only the thread support and the host and
// service tables.
class NiHsThreadTest : public nitest::NiTest {
protected:
  void SetUp() override {
    nitest::NiTest::SetUp();
    ThrProcInit(); // real mutexes from here on
    // The tables are released first so that they start from the sizes given below, whatever an
    // earlier test left.
    NiIHSBufRelease();
    ASSERT_EQ(NiIHSBufInit(100, 0, 600, 600, 0, 600, 600), 0);
  }
  void TearDown() override {
    NiIHSBufRelease();
    nitest::NiTest::TearDown();
  }
};

TEST_F(NiHsThreadTest, LookupsWhileTheTablesChange) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> lookups;
  for (int t = 0; t < 4; ++t) {
    lookups.emplace_back([t, &stop, &wrong] {
      // Lookups run until the changer sets stop after its 60 rounds, which is why the changer is
      // joined first.
      for (int i = 0; !stop; ++i) {
        NI_NODEADDR a;
        // Names that this test host cannot resolve, and the loopback name.
        const std::string name = "h" + std::to_string(t) + "-" + std::to_string(i % 150);
        const NI_RC rc = NiIGetNodeAddr(name.c_str(), NI_PROTO_FAM_UNSPEC, &a, NIHS_LOOKUP_NORMAL, &tf);
        if (rc != NIEHOST_UNKNOWN) {
          fprintf(stderr, "%s: rc %d\n", name.c_str(), rc);
          ++wrong;
        }
        // The address is checked only when the lookup succeeds, and then byte 12 must be 127.
        if (NiIGetNodeAddr("localhost", NI_PROTO_FAM_UNSPEC, &a, NIHS_LOOKUP_NORMAL, &tf) == 0 &&
            a.addr[12] != 127) {
          fprintf(stderr, "localhost: %d\n", a.addr[12]);
          ++wrong;
        }
        char host[256];
        NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
        // The result is ignored; odd rounds use buffer-only lookup and even rounds use normal
        // lookup.
        NiIGetHostName(&loop, host, sizeof host, 0, i % 2 ? NIHS_LOOKUP_BUFONLY : NIHS_LOOKUP_NORMAL, &tf);
        unsigned short port;
        // port comes back in network order, so it is compared with htons(4812).
        if (NiIGetServNo("kuvgw12s", &port, NIHS_LOOKUP_NORMAL, &tf) != 0 || port != htons(4812)) {
          fprintf(stderr, "kuvgw12s: %u\n", ntohs(port));
          ++wrong;
        }
        char serv[32];
        if (NiIGetServName(htons(3301), serv, sizeof serv, NIHS_LOOKUP_NORMAL, &tf) != 0 ||
            std::string(serv) != "kuvgw01") {
          fprintf(stderr, "3301: %s\n", serv);
          ++wrong;
        }
      }
    });
  }
  std::thread changer([&stop] {
    // The sizes include 0 and 1, so resizes alternate between tiny, empty and large indexes while
    // lookups run.
    const unsigned sizes[] = {1, 2, 7, 100, 0, 3, 50};
    for (int round = 0; round < 60; ++round) {
      NI_PARAM_DATA p = {};
      p.param = NIP_HSBUF_INDEX_SIZE;
      p.datatype = NI_DT_UINT;
      p.value.uint_val = sizes[round % 7];
      NiSetParamEx(&p);
      NiIHSBufFlush();
      char buf[2048];
      // len goes in as the buffer size, and NiHBufPrintBuf may change it.
      int len = sizeof buf;
      unsigned char done;
      NiHBufPrintBuf(buf, &len, &done);
      // The timeout's first argument cycles through 0, 1 and 2.
      NiISetHBufTimeout(static_cast<unsigned>(round % 3), 1);
    }
    stop = true;
  });
  changer.join();
  for (auto &t : lookups)
    t.join();
  EXPECT_EQ(wrong, 0);
}

} // namespace
