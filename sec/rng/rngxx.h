// Random generator of the store: a process-wide pseudo-random generator whose
// 32-byte pool is seeded from processor-time jitter and operating-system
// entropy, mixed with SHA-256 and read out through MD5; every output step
// mixes in a fresh timer value. A copy of a process (fork, clone) mixes fresh
// operating-system entropy and its id in before its first output.
#pragma once

#include "flat/kuvdefs.h"

// Results of the output calls.
#define RNG_OK 0
#define RNG_E_NOT_INITIALIZED 1
#define RNG_E_STEP 2     // an output step failed
#define RNG_E_ARGUMENT 3 // no buffer for a length above 0

#define RNG_MIN_STRENGTH 40
#define RNG_MAX_STRENGTH 256
#define RNG_DEFAULT_STRENGTH 128

KUV_BEGIN_C

// Collects strength (clamped to 40..256) entropy values and mixes them into
// the pool, unless the strength reached already covers it and force is 0.
// The first collection busy-waits up to about 5 ms of processor time a value.
// Returns the resolution of the timer in ticks a second.
unsigned int Rng_PseudoRandomInit(unsigned int strength, unsigned char force);
// Fills length bytes: 0, 1 when not initialised, 2 when a step fails (also
// when a copy of a process finds no operating-system entropy), 3 without
// buffer.
int Rng_PseudoRandom(unsigned char *buffer, unsigned int length);
// Rng_PseudoRandomInit(128, 0), then Rng_PseudoRandom.
int Rng_PseudoRandomConvenience(unsigned char *buffer, unsigned int length);
// Bytes straight from timer jitter, without the pool: 0, 2 when hashing
// fails, 3 without buffer.
int Rng_RealRandom(unsigned char *buffer, unsigned int length);
// Trace handle of the generator (a trace handle or stream); none by default.
void Rng_SetTracefile(void *handle);

KUV_END_C
