// Random generator: the uninitialised generator, strength clamps and
// recollection, the output step's structure, the complete update after 256
// steps, system entropy at every initialisation, concurrent callers, copies
// of a drawing process and the direct jitter output.
#include "sec/rng/rngxx.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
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
#include "tests/support/child.h"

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

// ---- copies of a process ----------------------------------------------------

constexpr unsigned kDraw = 64;

std::atomic<int> systemCalls{0};
int (*realEntropy)(unsigned char *, size_t) = nullptr;
int countedEntropy(unsigned char *buf, size_t n) {
  ++systemCalls;
  return realEntropy(buf, n);
}

bool readAll(int fd, std::string *out) {
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
    if (n < 0) return false;
    out->append(buf, size_t(n));
  }
  return true;
}

// Runs draw in a copy and hands back what it wrote to its pipe.
struct Copy {
  pid_t pid = -1;
  int fd = -1;
};
template <class F>
Copy startCopy(bool rawClone, F draw) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = kuvtest::CopyProcess(rawClone);
  if (pid == 0) {
    close(p[0]);
    draw(p[1]);
    _exit(0);
  }
  close(p[1]);
  return {pid, p[0]};
}
std::string finishCopy(const Copy &c) {
  std::string out;
  if (c.fd < 0 || !readAll(c.fd, &out)) out.clear();
  close(c.fd);
  int status = 0;
  waitpid(c.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

// No initialisation call: one that collected would hide a copied state.
void drawTo(int fd) {
  unsigned char buf[kDraw];
  if (Rng_PseudoRandom(buf, kDraw) == RNG_OK) (void)!write(fd, buf, kDraw);
}

// Every 16-byte block of every draw appears once: no copy repeats another's
// bytes or the seeded process's own.
int allBlocksDistinct(const std::vector<std::string> &draws) {
  std::set<std::string> blocks;
  for (size_t i = 0; i < draws.size(); ++i) {
    if (draws[i].size() != kDraw) {
      fprintf(stderr, "draw %zu: %zu bytes\n", i, draws[i].size());
      return 1;
    }
    for (size_t b = 0; b < kDraw; b += 16)
      if (!blocks.insert(draws[i].substr(b, 16)).second) {
        fprintf(stderr, "draw %zu repeats a block at byte %zu\n", i, b);
        return 1;
      }
  }
  return 0;
}

// A seeded process makes five copies by fork(), one by a raw clone, and one
// copy makes a grandchild before it draws.
int seededProcessCopies(bool wipe) {
  thr_wipe_on_fork = wipe;
  realEntropy = rng_system_entropy;
  rng_system_entropy = countedEntropy;
  unsigned char seed[8];
  Rng_PseudoRandomInit(RNG_MIN_STRENGTH, 0);
  if (Rng_PseudoRandom(seed, sizeof(seed)) != RNG_OK) return 2;
  int callsSeeded = systemCalls.load();

  std::vector<Copy> copies;
  for (int i = 0; i < 6; ++i) copies.push_back(startCopy(i == 5, drawTo));
  copies.push_back(startCopy(false, [](int fd) {
    Copy grandchild = startCopy(false, drawTo);
    std::string g = finishCopy(grandchild);
    (void)!write(fd, g.data(), g.size());
  }));
  unsigned char next[kDraw];
  if (Rng_PseudoRandom(next, kDraw) != RNG_OK) return 3;
  std::vector<std::string> draws{std::string(reinterpret_cast<char *>(next), kDraw)};
  for (const Copy &c : copies) draws.push_back(finishCopy(c));
  if (systemCalls.load() != callsSeeded) {
    fprintf(stderr, "the seeded process asked the system again\n");
    return 4;
  }
  return allBlocksDistinct(draws);
}

TEST(RngProcesses, CopiesOfASeededProcessDrawTheirOwnBytes) {
  for (bool wipe : {true, false}) {
    SCOPED_TRACE(wipe ? "page wiped in a copy" : "process id and fork handler");
    EXPECT_EXIT(exit(seededProcessCopies(wipe)), ::testing::ExitedWithCode(0), "");
  }
}

// A copy in a process-id namespace of its own gets the id its seeded
// ancestor had (1) and copies that ancestor's state unchanged.
int returningProcessId() {
  if (unshare(CLONE_NEWPID) != 0) return 1;
  Copy first = startCopy(false, [](int fd) {
    unsigned char seed[8];
    Rng_PseudoRandomInit(RNG_MIN_STRENGTH, 0);
    if (getpid() != 1 || Rng_PseudoRandom(seed, sizeof(seed)) != RNG_OK) _exit(1);
    // The seeded process's copy draws nothing and makes the next copy in a
    // namespace of its own; both by a clone that runs no fork handlers, so
    // only the wiped page tells the last one from its ancestor.
    Copy middle = startCopy(true, [](int out) {
      if (unshare(CLONE_NEWPID) != 0) _exit(1);
      Copy last = startCopy(true, [](int fd2) {
        if (getpid() == 1) drawTo(fd2);
      });
      std::string d = finishCopy(last);
      (void)!write(out, d.data(), d.size());
    });
    unsigned char next[kDraw];
    if (Rng_PseudoRandom(next, kDraw) != RNG_OK) _exit(1);
    std::string d = finishCopy(middle);
    (void)!write(fd, next, kDraw);
    (void)!write(fd, d.data(), d.size());
  });
  std::string both = finishCopy(first);
  if (both.size() != 2 * kDraw) {
    fprintf(stderr, "%zu bytes\n", both.size());
    return 1;
  }
  return allBlocksDistinct({both.substr(0, kDraw), both.substr(kDraw)});
}

TEST(RngProcesses, ACopyWithTheSeededProcessesIdDrawsItsOwnBytes) {
  Copy probe = startCopy(false, [](int fd) {
    if (unshare(CLONE_NEWPID) == 0) (void)!write(fd, "y", 1);
  });
  if (finishCopy(probe) != "y") GTEST_SKIP() << "no process-id namespaces here";
  // _exit: a leak check at exit cannot stop its threads once the process
  // has left its children a namespace of their own.
  EXPECT_EXIT(_exit(returningProcessId()), ::testing::ExitedWithCode(0), "");
}

// Without system entropy a copy's draw fails and writes nothing; once there
// is some again it draws bytes of its own.
TEST(RngProcesses, ACopyWithoutSystemEntropyFailsItsDraw) {
  ASSERT_EQ(ThrProcInit(), 0);
  unsigned char seed[8];
  Rng_PseudoRandomInit(RNG_MIN_STRENGTH, 0);
  ASSERT_EQ(Rng_PseudoRandom(seed, sizeof(seed)), RNG_OK);
  realEntropy = rng_system_entropy;
  Copy copy = startCopy(false, [](int fd) {
    rng_system_entropy = [](unsigned char *, size_t) { return -1; };
    unsigned char buf[kDraw];
    memset(buf, 0xAB, sizeof(buf));
    if (Rng_PseudoRandom(buf, kDraw) != RNG_E_STEP) _exit(1);
    for (unsigned char b : buf)
      if (b != 0xAB) _exit(2);
    rng_system_entropy = realEntropy;
    drawTo(fd);
  });
  unsigned char next[kDraw];
  ASSERT_EQ(Rng_PseudoRandom(next, kDraw), RNG_OK);
  std::string own = finishCopy(copy);
  ASSERT_EQ(own.size(), kDraw) << "the copy's failing draw answered otherwise";
  EXPECT_EQ(allBlocksDistinct({std::string(reinterpret_cast<char *>(next), kDraw), own}), 0);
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
