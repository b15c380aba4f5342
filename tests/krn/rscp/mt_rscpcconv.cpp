// Converting threads with their own objects while another thread
// invalidates the cache again and again: every output equals the
// single-thread reference, and the objects are bound again as the cache is
// reorganised under them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

class Threads : public CacheTest {
 protected:
  // The wait hook answers 0 at once and the trace goes nowhere; rscpi_init must succeed before any
  // object is activated.
  void SetUp() override {
    CacheTest::SetUp();
    rscpSetHook_WaitBefClearCCCC([](int) { return 0; });
    rscpst_set_trace([](const char *, int) {}, 2);
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  void TearDown() override {
    rscpSetHook_WaitBefClearCCCC(nullptr);
    rscpst_set_trace(nullptr, 2);
    CacheTest::TearDown();
  }
};

struct Pair {
  const char *in, *out;
  std::string text;
};

// Room is four bytes per input byte plus 16, 262160 bytes for 64 KiB; the string is then cut to
// what the converter wrote.
std::string convert(rscpCObj_t *o, const std::string &in, int *rc) {
  std::string out(in.size() * 4 + 16, '\0');
  unsigned char *op = reinterpret_cast<unsigned char *>(&out[0]);
  unsigned char *ostart = op;
  const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
  *rc = rscpCConvert(o, &op, ostart + out.size(), &ip, ip + in.size());
  out.resize(static_cast<size_t>(op - ostart));
  return out;
}

bool activate(rscpCObj_t *o, const Pair &p) {
  // Missing characters are substituted and control codes converted, the same settings for
  // reference and workers.
  rscpCInit(o, p.in, p.out, RSCPC_MISS_SUBST, 0, 0);
  rscpCSetCtrlCodeCv(o, 1);
  rscpCSetKUVOwnChCv(o, 0);
  return rscpCActivate(o) == 0;
}

TEST_F(Threads, ConvertWhileTheCacheIsInvalidated) {
  std::string latin, sjis, utf16;
  // k % 0xDF runs 0 to 222, so the bytes cycle through 0x20 to 0xFE.
  for (int k = 0; latin.size() < 64 * 1024; ++k) latin.push_back(static_cast<char>(0x20 + k % 0xDF));
  for (int k = 0; sjis.size() < 64 * 1024; ++k) {
    sjis += "\x93\xFA\x96\x7B\x8C\xEA";
    sjis.push_back(static_cast<char>('a' + k % 26));
  }
  for (int k = 0; utf16.size() < 64 * 1024; ++k) {
    utf16.push_back(static_cast<char>(0x20 + k % 0x5F));
    // Each character is followed by a zero byte.
    utf16.push_back('\0');
  }
  std::vector<Pair> pairs = {{"1100", "4110", latin}, {"8000", "4110", sjis}, {"4103", "1100", utf16},
                             {"1100", "0100", latin}};
  // References are made single-threaded before any worker starts, so a worker failure points at
  // concurrency.
  std::vector<std::string> want;
  for (const Pair &p : pairs) {
    rscpCObj_t o;
    ASSERT_TRUE(activate(&o, p));
    int rc = 0;
    want.push_back(convert(&o, p.text, &rc));
    ASSERT_EQ(rc, 0) << p.in << "->" << p.out;
  }
  std::atomic<int> running{8}, failures{0}, done{0};
  std::vector<std::thread> workers;
  // Eight workers over four pairs: t % 4 gives each pair to two threads.
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      const Pair &p = pairs[static_cast<size_t>(t) % pairs.size()];
      rscpCObj_t o;
      if (!activate(&o, p)) failures++;
      for (int round = 0; round < 12; ++round) {
        int rc = 0;
        std::string got = convert(&o, p.text, &rc);
        done++;
        if (got != want[static_cast<size_t>(t) % pairs.size()] || rc != 0) {
          // Only the first failure is printed; later ones just count.
          if (failures++ == 0)
            fprintf(stderr, "%s->%s rc %d size %zu/%zu: %s\n", p.in, p.out, rc, got.size(),
                    want[static_cast<size_t>(t) % pairs.size()].size(), lastError().text.c_str());
        }
      }
      running--;
    });
  }
  int invalidations = 0;
  int32_t first = rscpgrv__get_reorg_version();
  // Each invalidation waits for a few conversions, so that the converters
  // make progress between them.
  while (running.load() > 0) {
    // After each invalidation the loop waits for three more conversions, or for all workers to
    // finish, before invalidating again.
    EXPECT_EQ(rscpict3_invalidate_convert_tables("threads", 7, -1), 0);
    ++invalidations;
    int seen = done.load();
    while (running.load() > 0 && done.load() < seen + 3) std::this_thread::yield();
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(invalidations, 0);
  // A higher reorganisation version shows the invalidations really reorganised the cache under the
  // converting objects.
  EXPECT_GT(rscpgrv__get_reorg_version(), first);
}

}  // namespace
