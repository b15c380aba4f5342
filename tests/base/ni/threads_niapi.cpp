// The public calls on several threads at once: each thread drives its own
// listen, client and server handles while another changes parameters and
// resolves names.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiApiThreadTest : public nitest::NiStarted {};

// 0 when the thread's own connection carried every message intact.
int Drive(int id) {
  uint16_t port = 0;
  NI_HDL lis = -1;
  // id % 2 goes to both the listen call and the client call, so threads 0 and 2 pass one value and
  // threads 1 and 3 the other.
  if (NiServerHandleEx(nullptr, &port, NI_PROTO_FAM_IPv4, id % 2, &lis) != 0)
    return 1;
  // The client connects over loopback to the port that NiServerHandleEx filled in in place of 0.
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NI_HDL client = -1;
  if (NiHandleForAddrEx(&target, port, NI_PROTO_FAM_IPv4, 0, id % 2, NI_BLOCK, nullptr, &client) != 0)
    return 2;
  NI_HDL server = -1;
  if (NiAcceptEx(lis, 10000, &server, nullptr, nullptr) != 0)
    return 3;
  char buf[256];
  for (int i = 0; i < 200; ++i) {
    // Each text names its thread and index, such as "thread 2 message 17", so data crossing from
    // another thread's connection fails the compare.
    const std::string msg = "thread " + std::to_string(id) + " message " + std::to_string(i);
    int n = 0;
    if (NiWrite(client, msg.data(), static_cast<int>(msg.size()), NI_BLOCK, &n) != 0)
      return 4;
    // Each message is read back before the next is written. Return code 4 means a write failed and
    // 5 means a read failed or the data differed.
    if (NiRead(server, buf, sizeof buf, 10000, &n) != 0 || std::string(buf, n) != msg)
      return 5;
  }
  if (NiCloseHandle(client) != 0 || NiCloseHandle(server) != 0 || NiCloseHandle(lis) != 0)
    return 6;
  return 0;
}

TEST_F(NiApiThreadTest, ThreadsDriveTheirOwnHandlesWhileParametersChange) {
  std::atomic<bool> done{false};
  // The changer loops until all workers have joined, mixing parameter writes and reads with name
  // and service lookups. NIP_HSBUF_INDEX_SIZE cycles through 50 to 99.
  std::thread changer([&done] {
    unsigned i = 0;
    while (!done.load()) {
      NiSetParam(NIP_TRACE_ALL, 0);
      NiGetParam(NIP_NI_VERSION);
      unsigned short no = 0;
      NiServToNo("3300", &no);
      NI_NODEADDR a;
      NiHostToAddr("127.0.0.1", &a);
      NiSetParam(NIP_HSBUF_INDEX_SIZE, 50 + static_cast<int>(i++ % 50));
    }
  });
  // Each slot starts at -1, so a thread that never stored its result fails the check.
  std::vector<int> results(4, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &results] {
      // Each worker brackets its calls with NiThrInit and NiThrExit on its own thread.
      NiThrInit();
      results[static_cast<size_t>(t)] = Drive(t);
      NiThrExit(nullptr);
    });
  for (auto &t : threads)
    t.join();
  done = true;
  changer.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(results[static_cast<size_t>(t)], 0) << "thread " << t;
  // All three handles of every thread must be closed by now.
  EXPECT_EQ(g_pActiveHdlList, nullptr);
}

} // namespace
