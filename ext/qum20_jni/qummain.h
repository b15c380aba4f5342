// Start and end of the library in a process: the thread library and the
// CPI-C layer when it is loaded, and their end, with the converter cache,
// when it is unloaded.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// The attach result (1 for success).
KUV_API int QUMProcessAttach(void);
// The last step's result.
KUV_API int QUMProcessDetach(void);

KUV_END_C
