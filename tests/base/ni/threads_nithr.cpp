// The per-thread NI record under threads: each thread's own local address
// and address text, records freed with their threads, and threads creating
// and closing handles while others change parameters.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiThrTest : public nitest::NiStarted {
protected:
  // Writes NIP_LOCAL_ADDR through NiSetParamEx for the calling thread; the tests below show each
  // thread keeping its own value.
  static NI_RC SetLocal(const NI_NODEADDR &a) {
    NI_PARAM_DATA p = {};
    p.param = NIP_LOCAL_ADDR;
    p.datatype = NI_DT_NODEADDR;
    p.value.nodeaddr_val = a;
    return NiSetParamEx(&p);
  }
  // Returns the value as hex text, so a failed compare prints readable strings.
  static std::string GetLocal() {
    NI_PARAM_DATA p = {};
    p.param = NIP_LOCAL_ADDR;
    EXPECT_EQ(NiGetParamEx(&p), 0);
    return nitest::Hex(p.value.nodeaddr_val);
  }
};

TEST_F(NiThrTest, EachThreadReadsBackItsOwnLocalAddress) {
  const NI_NODEADDR mine[2] = {nitest::Addr("::ffff:127.0.0.2"), nitest::Addr("::ffff:127.0.0.3")};
  // The main thread's value is read before any thread starts, so it can be checked again at the
  // end.
  const std::string mainBefore = GetLocal();
  std::barrier both(2);
  std::string seen[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      EXPECT_EQ(SetLocal(mine[i]), 0);
      both.arrive_and_wait(); // both have set theirs before either reads
      seen[i] = GetLocal();
      // NiThrExit frees the thread's record before the thread ends.
      NiThrExit(nullptr);
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(seen[0], nitest::Hex(mine[0]));
  EXPECT_EQ(seen[1], nitest::Hex(mine[1]));

  // The process-wide default is where a new thread starts.
  nip_local_addr = nitest::Addr("::ffff:127.0.0.9");
  std::string fresh;
  // A new thread that never set its own address reads the process default just assigned.
  std::thread([&] { fresh = GetLocal(); }).join();
  EXPECT_EQ(fresh, nitest::Hex(nip_local_addr));
  // Changing nip_local_addr does not reach the main thread, whose record already existed.
  EXPECT_EQ(GetLocal(), mainBefore) << "the main thread's record was made before";
}

TEST_F(NiThrTest, AddressTextsLiveInTheCallingThreadsRecord) {
  const NI_NODEADDR a = nitest::Addr("::ffff:10.1.2.3");
  const NI_NODEADDR b = nitest::Addr("fe80::1");
  // The returned text points into the calling thread's record, at addrStr.
  const char *mainText = NiAddrToStrStatic(&a, 1);
  ASSERT_EQ(mainText, NiIGetThrGlob()->addrStr);
  const char *otherText = nullptr;
  std::string otherCopy;
  std::thread([&] {
    otherText = NiAddrToStrStatic(&b, 1);
    EXPECT_EQ(otherText, NiIGetThrGlob()->addrStr);
    otherCopy = otherText;
  }).join();
  // The two threads got separate buffers, so the other thread's conversion left mainText
  // unchanged.
  EXPECT_NE(otherText, mainText);
  EXPECT_STREQ(mainText, "10.1.2.3") << "another thread's text leaves this one alone";
  EXPECT_EQ(otherCopy, "fe80::1");
}

TEST_F(NiThrTest, ARecordFreedByNiThrExitIsMadeAfreshOnNextUse) {
  ASSERT_EQ(SetLocal(nitest::Addr("::ffff:127.0.0.5")), 0);
  // After NiThrExit, the thread key holds null, and the next GetLocal builds a fresh record that
  // carries the default.
  NiThrExit(nullptr);
  EXPECT_EQ(ThrKeyVarGet(&nithr_key), nullptr);
  EXPECT_EQ(GetLocal(), nitest::Hex(nip_local_addr));
  // Records of threads that end without NiThrExit go with them; the leak
  // check of the sanitizer builds watches these.
  std::vector<std::thread> threads;
  // These threads create records and end without calling NiThrExit.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] { EXPECT_NE(NiIGetThrGlob(), nullptr); });
  for (auto &t : threads)
    t.join();
  // Calling NiThrInit twice on a thread returns 0 both times.
  EXPECT_EQ(NiThrInit(), 0);
  EXPECT_EQ(NiThrInit(), 0);
}

TEST_F(NiThrTest, HandlesAreTakenAndFreedSafelyWhileParametersChange) {
  constexpr int kRounds = 300;
  std::atomic<bool> clash{false};
  std::vector<std::thread> threads;
  // Three threads create and close handles while two others set and read parameters.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        NITAB *h = nullptr;
        if (NiICreateHandle(&h, NI_INITIAL_CON, &tf) != 0) {
          clash = true;
          return;
        }
        h->mType = NI_CONNECTED;
        // Looking up a handle by its number must return the same table entry, even while other
        // threads create and close handles.
        if (NiIGetHdl(h->mHdl) != h)
          clash = true;
        if (NiICloseHandle(h, 1, 0) != 0)
          clash = true;
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        NI_PARAM_DATA p = {};
        p.param = NIP_QUEUE_LEN;
        p.value.uint_val = static_cast<uint32_t>(10 + i + t);
        EXPECT_EQ(NiSetParamEx(&p), 0);
        NI_PARAM_DATA q = {};
        q.param = NIP_MAXPORT;
        EXPECT_EQ(NiGetParamEx(&q), 0);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_FALSE(clash);
  EXPECT_EQ(g_pActiveHdlList, nullptr);
  // After every handle is closed, four new handles must all be distinct entries; insert reports
  // false on a duplicate.
  std::set<NITAB *> slots;
  for (int i = 0; i < 4; ++i) {
    NITAB *h = nullptr;
    ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON, &tf), 0);
    EXPECT_TRUE(slots.insert(h).second);
  }
}

} // namespace
