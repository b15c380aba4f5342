// Random generator: the uninitialised generator, strength clamps and
// recollection, the output step's structure, the complete update after 256
// steps, system entropy at every initialisation, concurrent callers and the
// direct jitter output.
#include "sec/rng/rngxx.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "krn/ha/haxx.h"
#include "sec/rng/rngxxi.h"

namespace {

// Death tests run in a fresh copy of the program: a generator never
// initialised there.
class RngEnv : public ::testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new RngEnv);

// The generator's trace, written to a file of its own at level 3.
class RngTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/rngtrace.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = path;
    fp_ = fopen(path, "w");
    ASSERT_NE(fp_, nullptr);
    savedLevel_ = ct_level;
    ct_level = 3;
    Rng_SetTracefile(fp_);
  }
  void TearDown() override {
    Rng_SetTracefile(nullptr);
    ct_level = savedLevel_;
    fclose(fp_);
    unlink(path_.c_str());
    rng_system_entropy = savedEntropy_;
  }
  std::string trace() {
    fflush(fp_);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  std::string path_;
  FILE *fp_ = nullptr;
  int savedLevel_ = 0;
  int (*savedEntropy_)(unsigned char *, size_t) = rng_system_entropy;
};

using RngInit = RngTrace;
using RngOutput = RngTrace;

TEST(RngFresh, RefusesOutputBeforeInitialisation) {
  EXPECT_EXIT(
      {
        unsigned char buf[32];
        memset(buf, 0xAB, sizeof(buf));
        int rc = Rng_PseudoRandom(buf, sizeof(buf));
        bool untouched = true;
        for (unsigned char b : buf) untouched = untouched && b == 0xAB;
        int code = rc != RNG_E_NOT_INITIALIZED                   ? 10
                   : !untouched                                  ? 11
                   : iRng_GetPrngStrength() != 0                 ? 12
                   : iRng_SetPrngStrength(100) != 1              ? 13
                   : Rng_PseudoRandom(buf, 0) != RNG_OK          ? 14
                   : Rng_PseudoRandom(nullptr, 4) != RNG_E_ARGUMENT ? 15
                                                                 : 0;
        exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RngInit, ClampsAndRecollects) {
  const std::string kLine = "Initialization of the Pseudo-RNG  (";
  Rng_PseudoRandomInit(10, 1);
  EXPECT_EQ(iRng_GetPrngStrength(), 40u);
  EXPECT_EQ(count(trace(), kLine + "40/40/256)"), 1u);

  Rng_PseudoRandomInit(128, 1);
  EXPECT_EQ(iRng_GetPrngStrength(), 128u);
  Rng_PseudoRandomInit(128, 0); // reached already: nothing collected
  Rng_PseudoRandomInit(100, 0);
  EXPECT_EQ(count(trace(), kLine), 2u);
  Rng_PseudoRandomInit(200, 0); // more than reached: collects again
  EXPECT_EQ(iRng_GetPrngStrength(), 200u);
  EXPECT_EQ(count(trace(), kLine + "200/200/256)"), 1u);

  Rng_PseudoRandomInit(1000, 0);
  EXPECT_EQ(iRng_GetPrngStrength(), 256u);
  std::string t = trace();
  EXPECT_EQ(count(t, kLine + "256/256/256)"), 1u);
  EXPECT_EQ(count(t, "-----------------------------------------------------------\n"), 8u);
  EXPECT_EQ(count(t, "------------------------------------------------------------"), 0u) << "59 dashes";

  // The accessors work once initialised.
  EXPECT_EQ(iRng_SetPrngStrength(77), 0);
  EXPECT_EQ(iRng_GetPrngStrength(), 77u);
}

TEST_F(RngInit, SystemEntropyAtEveryInitialisation) {
  static std::atomic<int> calls{0};
  rng_system_entropy = [](unsigned char *buf, size_t n) {
    ++calls;
    memset(buf, 0x5A, n);
    return 0;
  };
  Rng_PseudoRandomInit(40, 1);
  Rng_PseudoRandomInit(40, 0); // nothing to collect, nothing mixed
  Rng_PseudoRandomInit(40, 1);
  EXPECT_EQ(calls.load(), 2);

  // Without system entropy the generator stays uninitialised.
  rng_system_entropy = [](unsigned char *, size_t) { return -1; };
  Rng_PseudoRandomInit(40, 1);
  unsigned char buf[16];
  EXPECT_EQ(Rng_PseudoRandom(buf, sizeof(buf)), RNG_E_NOT_INITIALIZED);
  std::string t = trace();
  EXPECT_NE(t.find("No entropy from the operating system"), std::string::npos) << t;
  EXPECT_NE(t.find("The Pseudo-RNG was not initialized."), std::string::npos) << t;

  rng_system_entropy = savedEntropy_;
  EXPECT_EQ(Rng_PseudoRandomConvenience(buf, sizeof(buf)), RNG_OK) << "the next use initialises again";
}

TEST_F(RngOutput, StepStructure) {
  Rng_PseudoRandomInit(40, 0);
  // The block is MD5 of the 32-byte pool; 17 bytes take two steps.
  unsigned char pool[36], buf[17];
  ThrCSLock(&rng_cs);
  memcpy(pool, RandomPoolPlusUINT, 36);
  ThrCSUnlock(&rng_cs);
  ASSERT_EQ(Rng_PseudoRandom(buf, 17), RNG_OK);
  EXPECT_EQ(nCallsOfRandomStep, 2u);
  HA_CTX md5;
  ASSERT_EQ(haHashAll(&md5, pool, 32, HA_ALG_MD5, 0, 0), 0);
  EXPECT_EQ(memcmp(buf, md5.digest, 16), 0);
  EXPECT_EQ(Rng_PseudoRandom(buf, 0), RNG_OK);
  EXPECT_EQ(nCallsOfRandomStep, 2u) << "a length of 0 returns at once";

  // A step that feeds the entropy pool hashes the 36 bytes as they are into
  // the new pool; the other kind puts the timer value in front of the pool.
  ThrCSLock(&rng_cs);
  ins_toepfchen = 1;
  memcpy(pool, RandomPoolPlusUINT, 36);
  int before = nValuesInEntropyPool;
  ThrCSUnlock(&rng_cs);
  ASSERT_EQ(Rng_PseudoRandom(buf, 16), RNG_OK);
  HA_CTX sha;
  ASSERT_EQ(haHashAll(&sha, pool, 36, HA_ALG_SHA256, 0, 0), 0);
  EXPECT_EQ(memcmp(RandomPoolPlusUINT, sha.digest, 32), 0);
  EXPECT_EQ(nValuesInEntropyPool, before + 1);
  EXPECT_EQ(ins_toepfchen, 0);
  memcpy(pool, RandomPoolPlusUINT, 36);
  ASSERT_EQ(Rng_PseudoRandom(buf, 16), RNG_OK);
  EXPECT_EQ(nValuesInEntropyPool, before + 1);
  EXPECT_EQ(memcmp(RandomPoolPlusUINT + 32, pool + 28, 4), 0) << "slot holds the pool's last word, moved up";
}

TEST_F(RngOutput, CompleteUpdateAfter256Steps) {
  Rng_PseudoRandomInit(40, 1);
  ThrCSLock(&rng_cs);
  ASSERT_EQ(nValuesInEntropyPool, 0);
  ins_toepfchen = 0; // as after load
  unsigned int calls = numberof_getrandomness_calls;
  ThrCSUnlock(&rng_cs);

  std::vector<unsigned char> buf(256 * 16);
  ASSERT_EQ(Rng_PseudoRandom(buf.data(), unsigned(buf.size())), RNG_OK);
  EXPECT_EQ(nCallsOfRandomStep, 256u);
  EXPECT_EQ(nValuesInEntropyPool, 128);
  EXPECT_EQ(trace().find("Did CompleteUpdate"), std::string::npos);

  ASSERT_EQ(Rng_PseudoRandom(buf.data(), 1), RNG_OK);
  std::string want = "RANDOM: Did CompleteUpdate after " + std::to_string(calls + 256) +
                     " calls, size: 256, values in entropy-pool = 128";
  EXPECT_NE(trace().find(want), std::string::npos) << trace();
  EXPECT_EQ(nValuesInEntropyPool, 0);
  EXPECT_EQ(iRng_GetPrngStrength(), 128u) << "raised to the values mixed in";
}

TEST(RngOutputs, ConcurrentCallersNeverShareABlock) {
  ASSERT_EQ(ThrProcInit(), 0);
  Rng_PseudoRandomInit(40, 0);
  constexpr int kThreads = 4, kBlocks = 500;
  std::vector<std::vector<unsigned char>> out(kThreads, std::vector<unsigned char>(kBlocks * 16));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(
        [&out, t] { EXPECT_EQ(Rng_PseudoRandomConvenience(out[t].data(), unsigned(out[t].size())), RNG_OK); });
  for (auto &th : threads) th.join();
  std::set<std::string> blocks;
  size_t ones = 0;
  for (const auto &o : out)
    for (size_t i = 0; i < o.size(); i += 16) {
      blocks.insert(std::string(o.begin() + long(i), o.begin() + long(i) + 16));
      for (size_t j = i; j < i + 16; ++j) ones += size_t(__builtin_popcount(o[j]));
    }
  EXPECT_EQ(blocks.size(), size_t(kThreads * kBlocks));
  // Half the bits set, within a wide margin (256000 bits).
  EXPECT_NEAR(double(ones) / (kThreads * kBlocks * 128), 0.5, 0.01);
}

TEST(RngOutputs, RealRandom) {
  unsigned char a[20], b[20];
  EXPECT_EQ(Rng_RealRandom(a, 0), RNG_OK);
  EXPECT_EQ(Rng_RealRandom(nullptr, 3), RNG_E_ARGUMENT);
  ASSERT_EQ(Rng_RealRandom(a, sizeof(a)), RNG_OK);
  ASSERT_EQ(Rng_RealRandom(b, sizeof(b)), RNG_OK);
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

} // namespace
