// Which copy of the process this is. A process made by fork(), or by a
// clone that runs no fork handlers, holds a copy of its origin's memory:
// state that belongs to the origin (a random pool, a held lock) must not be
// used there as its own. A module keeps the mark of the process that owns
// its state and compares it with the current one.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// This process's mark, never 0. A copy gets another one than every mark its
// memory holds, however it was made; where the kernel cannot hand a child a
// zeroed page (before Linux 4.14, macOS), the process id and a fork handler
// decide, so a clone without handlers that has its origin's id is missed.
// Async-signal-safe once it has been called.
uint64_t ThrProcessMark(void);

// Test seam: 0, set before the first call, makes the mark rest on the
// process id and the fork handler alone.
extern unsigned char thr_wipe_on_fork;

KUV_END_C
