// Conversion cache: how it was initialised, as far as error recording
// needs it.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// 1 once rscpi_init set the cache up; 0 after an impromptu initialisation.
extern unsigned char h_ccc_init_nice;
// Who set the cache up impromptu, blank-padded ("compile_time" until then).
extern char h_ccc_init_func[30];

KUV_END_C
