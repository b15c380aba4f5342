// Threads whose users have different code pages use the prepared converters,
// the overlap forms and the flat CPI-C conversion at once: each thread's
// results equal those of a single thread with the same code page.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "krn/rscp/rscpcpic.h"
#include "krn/rscp/rscpuc3.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

thread_local const char *t_userCp = "1100";
int threadUserCp(char *cp4) {
  memcpy(cp4, t_userCp, 4);
  return 0;
}

struct Results {
  std::vector<std::string> out;
  bool operator==(const Results &o) const { return out == o.out; }
};

std::string nativeText() {
  std::string s;
  for (int k = 0; k < 300; ++k) s.push_back(static_cast<char>(k % 5 == 0 ? 0x80 + (k * 7) % 128 : 'a' + k % 26));
  return s + "    ";
}

// One round of every converter under test, in the calling thread.
Results oneRound() {
  Results r;
  const std::string native = nativeText();
  auto counted = [&](auto fn, const std::string &in, size_t room) {
    std::string buf(room, '\x55');
    char *o = &buf[0];
    const char *i = in.data();
    int rc = fn(&o, &buf[0] + room, &i, in.data() + in.size());
    return std::to_string(rc) + ":" + buf.substr(0, static_cast<size_t>(o - &buf[0]));
  };
  EXPECT_EQ(UcnToUtf8n_2prep(), 0);
  EXPECT_EQ(UcnToUtf8n_3prep(), 0);
  EXPECT_EQ(Utf8nToUcn_2prep(), 0);
  EXPECT_EQ(Utf8nToUcn_3prep(), 0);
  std::string utf8 = counted(UcnToUtf8n_3, native, 1024);
  r.out.push_back(utf8);
  utf8 = utf8.substr(utf8.find(':') + 1);
  r.out.push_back(counted(UcnToUtf8n_2, native, 700));
  r.out.push_back(counted(Utf8nToUcn_2, utf8, 320));
  r.out.push_back(counted(Utf8nToUcn_3, utf8, 320));
  // The overlap forms converting in place.
  std::vector<char> buf(2048);
  memcpy(buf.data(), native.data(), native.size());
  int len = 0;
  int rc = UcnToUtf8nOverlap_2(buf.data(), 2048, &len, buf.data(), static_cast<int>(native.size()));
  r.out.push_back(std::to_string(rc) + ":" + std::string(buf.data(), static_cast<size_t>(len)));
  rc = Utf8nToUcnOverlap_2(buf.data(), 2048, &len, buf.data(), len);
  r.out.push_back(std::to_string(rc) + ":" + std::string(buf.data(), static_cast<size_t>(len)));
  std::string s = native;
  s.resize(200);
  std::vector<char> sbuf(1024);
  memcpy(sbuf.data(), s.c_str(), s.size() + 1);
  rc = UcsToUtf8sOverlap(sbuf.data(), 1024, &len, sbuf.data());
  r.out.push_back(std::to_string(rc) + ":" + std::string(sbuf.data()));
  rc = Utf8sToUcsOverlap(sbuf.data(), 1024, &len, sbuf.data());
  r.out.push_back(std::to_string(rc) + ":" + std::string(sbuf.data()));
  r.out.push_back(counted([](char **o, char *oe, const char **i, const char *ie) {
    return CpicnToUcn(o, oe, i, ie, t_userCp);
  }, native, 400));
  return r;
}

class Uc3Threads : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    rscpSetHook_GetUserUsingCodePage(threadUserCp);
  }
  void TearDown() override {
    rscpSetHook_GetUserUsingCodePage(nullptr);
    CacheTest::TearDown();
  }
};

TEST_F(Uc3Threads, EightThreadsWithTwoUserCodePages) {
  const char *cps[2] = {"1100", "1160"};
  Results want[2];
  for (int k = 0; k < 2; ++k) {
    t_userCp = cps[k];
    want[k] = oneRound();
  }
  t_userCp = "1100";
  ASSERT_NE(want[0].out[0], want[1].out[0]);  // the code pages differ on these bytes
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      t_userCp = cps[t % 2];
      for (int n = 0; n < 40; ++n)
        if (!(oneRound() == want[t % 2])) mismatches++;
      // A thread that switches its user's code page rebuilds only its own.
      t_userCp = cps[(t + 1) % 2];
      if (!(oneRound() == want[(t + 1) % 2])) mismatches++;
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
