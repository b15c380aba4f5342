// The cache's inter-process parts, which this library does not have: both
// modules are dummies.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Kind 0: 0; kind 1: RSCPENOOBJ; any other kind records and returns it.
int rscpmc3__init(int kind, ...);
int rscpmc4__init(int kind, ...);

KUV_END_C
