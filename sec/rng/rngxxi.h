// Inside the random generator: its process-wide state (touched only under
// rng_cs), the steps of collection, update and output, and its trace.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/thr/thr.h"
#include "flat/kuvdefs.h"

#define RNG_ENTROPY_POOL_SIZE 256
#define RNG_RANDOM_POOL_SIZE 32
#define RNG_BLOCK_SIZE 16
// Values in the entropy pool at which an output step runs the complete update.
#define RNG_UPDATE_THRESHOLD 128

KUV_BEGIN_C

extern uint32_t EntropyPool[RNG_ENTROPY_POOL_SIZE];
extern int nValuesInEntropyPool;
// The random pool (32 bytes) and a slot for a timer value (4 bytes).
extern unsigned char RandomPoolPlusUINT[RNG_RANDOM_POOL_SIZE + 4];
extern unsigned int PrngStrength;
extern unsigned char bPrngInitialized;
extern unsigned char ins_toepfchen;
extern unsigned int numberof_getrandomness_calls;
extern unsigned int nCallsOfRandomStep;
extern THR_CS rng_cs;
extern void *fRngTraceFile;

// Fills n bytes with operating-system entropy (getrandom, else /dev/urandom):
// 0, or -1 when the system gives none. Replaceable to exercise failures.
extern int (*rng_system_entropy)(unsigned char *buffer, size_t n);

// Collects strength entropy values; reset starts an empty pool.
void iRng_FillEntropyPool(unsigned int strength, int reset);
// Mixes one timer value in: into the entropy pool or the pool's slot, by turns.
void iRng_AddRandomness(uint32_t value);
// Mixes SHA-256 of the entropy pool into the random pool and empties the
// entropy pool: 0 or the hash code.
int iRng_CompleteUpdate(void);
// Mixes 32 bytes of operating-system entropy into the random pool: 0, or -1
// when the system gives none.
int iRng_AddSystemEntropy(void);
// One output step into block (16 bytes): 0, -1 when a new process finds no
// system entropy, else the hash code. Under rng_cs.
int iRng_RandomStep(unsigned char *block);

// Whether the pool's state belongs to this process: 0 in a process that
// copied a drawing process's memory (fork, a clone that runs no fork
// handlers), whatever its id, until iRng_NewProcess has run there.
int iRng_SameProcess(void);
// Marks the pool's state as this process's own.
void iRng_MarkProcess(void);
// Mixes fresh system entropy and the process id into the random pool, then
// marks it: 0, or -1 without system entropy.
int iRng_NewProcess(void);
// Seam: rng_fork_check 0 leaves output steps unchecked (the benchmark's
// baseline).
extern unsigned char rng_fork_check;

unsigned char iRng_GetPrngInitialized(void);
void iRng_SetPrngInitialized(unsigned char value);
// 0 while not initialised.
unsigned int iRng_GetPrngStrength(void);
// 1 and no change while not initialised, else 0.
int iRng_SetPrngStrength(unsigned int strength);

// Trace lines to the generator's trace handle under the trace lock: lines of
// a level (when the trace level reaches it), error and warning lines with
// their source location (when tracing at all).
void rngTrace(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void rngTraceErr(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void rngTraceWarn(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

KUV_END_C
