// Random generator: initialisation and output.
#include "sec/rng/rngxx.h"

#include <stdint.h>
#include <string.h>

#include "krn/ha/haxx.h"
#include "sec/rng/rngxxi.h"
#include "sec/rng/rngxxtim.h"

namespace {

const char kDashes[] = "-----------------------------------------------------------"; // 59

// Holds rng_cs for its lifetime, so every return inside a locked block unlocks it; copying is
// deleted so each lock has exactly one unlock.
struct Section {
  Section() { ThrCSLock(&rng_cs); }
  ~Section() { ThrCSUnlock(&rng_cs); }
  Section(const Section &) = delete;
  Section &operator=(const Section &) = delete;
};

} // namespace

unsigned int Rng_PseudoRandomInit(unsigned int strength, unsigned char force) {
  // For example, 10 becomes 40 and 300 becomes 256.
  if (strength < RNG_MIN_STRENGTH) strength = RNG_MIN_STRENGTH;
  if (strength > RNG_MAX_STRENGTH) strength = RNG_MAX_STRENGTH;
  Section hold;
  // The timer is measured once per process; later calls give that result.
  unsigned int resolution = iRng_InitHighResTimer();
  // iRng_GetPrngStrength gives 0 until initialised, so the first call always collects; later calls
  // collect only for a higher strength or when forced.
  if (iRng_GetPrngStrength() >= strength && force == 0) return resolution;
  bPrngInitialized = 1;
  iRng_FillEntropyPool(strength, 1);
  // Keys and salts must never rest on timing jitter alone.
  if (iRng_AddSystemEntropy() != 0) {
    bPrngInitialized = 0;
    rngTraceErr(__FILE__, __LINE__, "%.64s() : No entropy from the operating system.\n", __func__);
    return resolution;
  }
  // Hashes the collected values into the pool, and the process mark then keeps the first output
  // step from treating this process as a copy.
  iRng_CompleteUpdate();
  iRng_MarkProcess();
  rngTrace(2, "%s\n", kDashes);
  rngTrace(2, "%.64s() : Initialization of the Pseudo-RNG  (%u/%u/%u)\n", __func__, strength, PrngStrength,
           unsigned(RNG_ENTROPY_POOL_SIZE));
  rngTrace(2, "%s\n", kDashes);
  return resolution;
}

int Rng_PseudoRandom(unsigned char *buffer, unsigned int length) {
  if (length == 0) return RNG_OK;
  if (buffer == nullptr) return RNG_E_ARGUMENT;
  {
    // The lock is held only for this check and, below, for each step, so steps of other threads
    // can fall between the blocks of this call.
    Section hold;
    nCallsOfRandomStep = 0;
    if (!bPrngInitialized) {
      rngTraceErr(__FILE__, __LINE__, "%.64s() The Pseudo-RNG was not initialized.\n", __func__);
      return RNG_E_NOT_INITIALIZED;
    }
  }
  unsigned char block[RNG_BLOCK_SIZE];
  for (unsigned int done = 0; done < length;) {
    int rc;
    {
      Section hold;
      rc = iRng_RandomStep(block);
    }
    if (rc != 0) {
      explicit_bzero(block, sizeof(block));
      rngTraceErr(__FILE__, __LINE__, "%.64s() Error in function: 'iRng_RandomStep'.\n", __func__);
      return RNG_E_STEP;
    }
    // The last block is cut short: with a block size of 16, 40 bytes take 16, 16 and 8.
    unsigned int n = length - done < RNG_BLOCK_SIZE ? length - done : RNG_BLOCK_SIZE;
    memcpy(buffer + done, block, n);
    done += n;
  }
  explicit_bzero(block, sizeof(block));
  return RNG_OK;
}

int Rng_PseudoRandomConvenience(unsigned char *buffer, unsigned int length) {
  Rng_PseudoRandomInit(RNG_DEFAULT_STRENGTH, 0);
  return Rng_PseudoRandom(buffer, length);
}

int Rng_RealRandom(unsigned char *buffer, unsigned int length) {
  if (length == 0) return RNG_OK;
  if (buffer == nullptr) return RNG_E_ARGUMENT;
  // Only the timer is set up: the pool and its lock are not used.
  iRng_InitHighResTimer();
  for (unsigned int done = 0; done < length;) {
    // 16 samples of two 32-bit values each make 128 bytes, which are hashed into one block.
    unsigned char values[16 * 2 * 4];
    for (int s = 0; s < 16; ++s) {
      uint32_t reads, timer;
      iRng_GetRealRandom(&reads, &timer);
      memcpy(values + 8 * s, &reads, 4);
      memcpy(values + 8 * s + 4, &timer, 4);
    }
    HA_CTX ctx;
    int rc = haHashAll(&ctx, values, sizeof(values), HA_ALG_MD5, 0, 0);
    explicit_bzero(values, sizeof(values));
    if (rc != 0) {
      explicit_bzero(&ctx, sizeof(ctx));
      rngTraceErr(__FILE__, __LINE__, "%.64s() Hash-error in function: 'haHashAll'.\n", __func__);
      return RNG_E_STEP;
    }
    unsigned int n = length - done < RNG_BLOCK_SIZE ? length - done : RNG_BLOCK_SIZE;
    memcpy(buffer + done, ctx.digest, n);
    explicit_bzero(&ctx, sizeof(ctx));
    done += n;
  }
  return RNG_OK;
}

// A release store that pairs with the acquire load in the trace code, so a thread that sees the
// new handle also sees what was set up before it.
void Rng_SetTracefile(void *handle) { __atomic_store_n(&fRngTraceFile, handle, __ATOMIC_RELEASE); }
