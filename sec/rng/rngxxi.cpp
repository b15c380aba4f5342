// The random generator's state and steps.
#include "sec/rng/rngxxi.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/dptrc/dptrc.h"
#include "base/thr/thrfork.h"
#include "flat/kuvcoding.h"
#include "krn/ha/haxx.h"
#include "sec/rng/rngxxtim.h"

// Timer values waiting to be hashed into the pool; nValuesInEntropyPool counts those in use.
uint32_t EntropyPool[RNG_ENTROPY_POOL_SIZE];
int nValuesInEntropyPool = 0;
// The random pool with 4 bytes of room: a timer value is pushed in at the front, and the whole
// array is hashed into the next pool.
unsigned char RandomPoolPlusUINT[RNG_RANDOM_POOL_SIZE + 4];
unsigned int PrngStrength = 128;
unsigned char bPrngInitialized = 0;
// Toggles where iRng_AddRandomness puts its next value.
unsigned char ins_toepfchen = 0;
unsigned int numberof_getrandomness_calls = 0;
// Counts steps since the last Rng_PseudoRandom call, while numberof_getrandomness_calls counts all
// steps.
unsigned int nCallsOfRandomStep = 0;
THR_CS rng_cs;
void *fRngTraceFile = nullptr;
// When nonzero, every output step checks that the pool belongs to the running process.
unsigned char rng_fork_check = 1;

namespace {

// The mark of the process whose pool this is (0: nobody's yet).
uint64_t g_owner = 0;

void *traceHandle() { return __atomic_load_n(&fRngTraceFile, __ATOMIC_ACQUIRE); }

// Fills n bytes with getrandom, repeating interrupted and short reads; if that stops early, it
// reads all n bytes again from /dev/urandom. Returns 0 only when every byte was filled.
int systemEntropy(unsigned char *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == n) return 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r > 0)
      got += size_t(r);
    else if (!(r < 0 && errno == EINTR))
      break;
  }
  close(fd);
  return got == n ? 0 : -1;
}

} // namespace

// iRng_AddSystemEntropy reads through this pointer, which starts out as systemEntropy.
int (*rng_system_entropy)(unsigned char *buffer, size_t n) = systemEntropy;

void rngTrace(int level, const char *fmt, ...) {
  // The level is checked before the trace lock is taken, so traces that stay silent cost no
  // locking.
  if (ct_level < level) return;
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  DpTrcVar(traceHandle(), fmt, ap);
  DpUnlock();
  va_end(ap);
}

void rngTraceErr(const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpTrcErrAtVar(traceHandle(), file, line, fmt, ap);
  va_end(ap);
}

void rngTraceWarn(const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpTrcWarnAtVar(traceHandle(), file, line, fmt, ap);
  va_end(ap);
}

// With reset the pool starts empty and strength sets PrngStrength. Without it, values are added
// from the current count up to strength, and nothing happens when more are held already.
void iRng_FillEntropyPool(unsigned int strength, int reset) {
  if (strength > RNG_ENTROPY_POOL_SIZE) strength = RNG_ENTROPY_POOL_SIZE;
  unsigned int i;
  if (reset) {
    memset(EntropyPool, 0, sizeof(EntropyPool));
    nValuesInEntropyPool = 0;
    PrngStrength = strength;
    i = 0;
  } else {
    if (strength < unsigned(nValuesInEntropyPool)) return;
    i = unsigned(nValuesInEntropyPool);
    memset(EntropyPool + i, 0, (strength - i) * sizeof(uint32_t));
    if (PrngStrength < strength) PrngStrength = strength;
  }
  // Each reading yields two values, so 40 values take 20 readings; the bound check keeps the timer
  // value inside the pool.
  while (i < strength) {
    uint32_t reads, timer;
    iRng_GetRealRandom(&reads, &timer);
    EntropyPool[i++] = reads;
    if (i < RNG_ENTROPY_POOL_SIZE) EntropyPool[i++] = timer;
  }
  nValuesInEntropyPool = int(strength);
}

void iRng_AddRandomness(uint32_t value) {
  // Calls alternate: the first value goes to the front of the random pool, shifting it by 4 bytes,
  // the second into the entropy pool while it has room, and so on.
  if (ins_toepfchen) {
    if (nValuesInEntropyPool < RNG_ENTROPY_POOL_SIZE) EntropyPool[nValuesInEntropyPool++] = value;
  } else {
    memmove(RandomPoolPlusUINT + 4, RandomPoolPlusUINT, RNG_RANDOM_POOL_SIZE);
    memcpy(RandomPoolPlusUINT, &value, 4);
  }
  ins_toepfchen = !ins_toepfchen;
}

int iRng_CompleteUpdate(void) {
  unsigned char bytes[RNG_ENTROPY_POOL_SIZE * 4];
  int n = nValuesInEntropyPool;
  // Hashed sequences of 32-bit values are taken least significant byte first.
  for (int i = 0; i < n; ++i) KuvPutLe32(bytes + 4 * i, EntropyPool[i]);
  HA_CTX ctx;
  // The digest is XORed into the pool, so earlier pool content is kept and not replaced.
  int rc = haHashAll(&ctx, bytes, unsigned(n) * 4, HA_ALG_SHA256, 0, 0);
  explicit_bzero(bytes, sizeof(bytes));
  if (rc != 0) {
    explicit_bzero(&ctx, sizeof(ctx));
    rngTraceErr(__FILE__, __LINE__, "%.64s() Hash-error in function: 'haHashAll'.\n", __func__);
    return rc;
  }
  for (int i = 0; i < RNG_RANDOM_POOL_SIZE; ++i) RandomPoolPlusUINT[i] ^= ctx.digest[i];
  explicit_bzero(&ctx, sizeof(ctx));
  // Strength becomes at least the number of values just mixed in.
  if (PrngStrength < unsigned(n)) PrngStrength = unsigned(n);
  nValuesInEntropyPool = 0;
  explicit_bzero(EntropyPool, sizeof(EntropyPool));
  return 0;
}

int iRng_AddSystemEntropy(void) {
  unsigned char bytes[RNG_RANDOM_POOL_SIZE];
  if (rng_system_entropy(bytes, sizeof(bytes)) != 0) {
    explicit_bzero(bytes, sizeof(bytes));
    return -1;
  }
  for (int i = 0; i < RNG_RANDOM_POOL_SIZE; ++i) RandomPoolPlusUINT[i] ^= bytes[i];
  explicit_bzero(bytes, sizeof(bytes));
  return 0;
}

// False before any mark, so a pool nobody has claimed counts as foreign.
int iRng_SameProcess(void) { return g_owner != 0 && g_owner == ThrProcessMark(); }

void iRng_MarkProcess(void) { g_owner = ThrProcessMark(); }

int iRng_NewProcess(void) {
  if (iRng_AddSystemEntropy() != 0) return -1;
  // The step hashes the pool, the id with it.
  pid_t pid = getpid();
  unsigned char id[4];
  KuvPutLe32(id, uint32_t(pid));
  // The id goes into the first 4 bytes, which the next MD5 output covers.
  for (int i = 0; i < 4; ++i) RandomPoolPlusUINT[i] ^= id[i];
  iRng_MarkProcess();
  rngTrace(3, "RANDOM: Fresh entropy mixed in for process %d\n", int(pid));
  return 0;
}

int iRng_RandomStep(unsigned char *block) {
  // A copy of another process's state would hand out that process's bytes.
  if (rng_fork_check && !iRng_SameProcess()) {
    if (iRng_NewProcess() != 0) {
      memset(block, 0, RNG_BLOCK_SIZE);
      rngTraceErr(__FILE__, __LINE__, "%.64s() : No entropy from the operating system.\n", __func__);
      return -1;
    }
  }
  // Enough collected values are hashed in before the output is drawn.
  if (nValuesInEntropyPool >= RNG_UPDATE_THRESHOLD) {
    int count = nValuesInEntropyPool;
    iRng_CompleteUpdate();
    rngTrace(3, "RANDOM: Did CompleteUpdate after %d calls, size: %d, values in entropy-pool = %d\n",
             int(numberof_getrandomness_calls), RNG_ENTROPY_POOL_SIZE, count);
  }
  ++numberof_getrandomness_calls;
  ++nCallsOfRandomStep;

  HA_CTX ctx;
  // The output is MD5 of the first RNG_RANDOM_POOL_SIZE bytes of the pool, so the pool itself is
  // never handed out.
  int rc = haHashAll(&ctx, RandomPoolPlusUINT, RNG_RANDOM_POOL_SIZE, HA_ALG_MD5, 0, 0);
  if (rc != 0) {
    memset(block, 0, RNG_BLOCK_SIZE);
    explicit_bzero(&ctx, sizeof(ctx));
    rngTraceErr(__FILE__, __LINE__, "%.64s() : MD5 hash alg. returned with returncode: %d\n", __func__, rc);
    return rc;
  }
  memcpy(block, ctx.digest, RNG_BLOCK_SIZE);

  // A fresh timer value enters before the pool moves on, so the next pool differs from the one
  // this output was made from.
  iRng_AddRandomness(iRng_HighResTimer());

  // The new pool is SHA-256 over the pool and its extra 4 bytes. A failure marks the generator
  // uninitialised, so Rng_PseudoRandom refuses until the generator is initialised again.
  rc = haHashAll(&ctx, RandomPoolPlusUINT, sizeof(RandomPoolPlusUINT), HA_ALG_SHA256, 0, 0);
  if (rc == 0) memcpy(RandomPoolPlusUINT, ctx.digest, RNG_RANDOM_POOL_SIZE);
  explicit_bzero(&ctx, sizeof(ctx));
  if (rc != 0) {
    bPrngInitialized = 0;
    rngTraceErr(__FILE__, __LINE__, "%.64s() : SHA-256 hash alg. returned with returncode: %d\n", __func__, rc);
  }
  return rc;
}

unsigned char iRng_GetPrngInitialized(void) { return bPrngInitialized; }

void iRng_SetPrngInitialized(unsigned char value) { bPrngInitialized = value; }

// Returns 0 while uninitialised, which makes Rng_PseudoRandomInit collect on its first call.
unsigned int iRng_GetPrngStrength(void) { return bPrngInitialized ? PrngStrength : 0; }

int iRng_SetPrngStrength(unsigned int strength) {
  if (!bPrngInitialized) return 1;
  PrngStrength = strength;
  return 0;
}
