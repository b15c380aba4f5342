// Timers of the random generator: the processor-time jitter sample and the
// high-resolution timer value that every output step mixes in.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Timer choice, set once by iRng_InitHighResTimer.
extern unsigned char bUsePfnanoclockTimer; // 0 at load
extern unsigned char bUseDefaultHrTimer;   // 1 at load

// Chooses the timer (once per process; later calls give the first result)
// and returns its resolution in ticks a second. May select clock 2 of pfclock
// process-wide.
unsigned int iRng_InitHighResTimer(void);
// The chosen timer's value (32 bits); a 0 is replaced by pfclock().
uint32_t iRng_HighResTimer(void);
// One jitter sample: the number of processor clock reads until the next
// 10 ms boundary of processor time, and the timer value right after.
void iRng_GetRealRandom(uint32_t *reads, uint32_t *timer);

KUV_END_C
