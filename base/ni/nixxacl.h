// Access control lists of listen handles. Not part of the library yet: no
// handle carries a list, so there is nothing to start, end or delete.
#pragma once

#include "base/ni/nixxi.h"
#include "flat/kuvdefs.h"

KUV_BEGIN_C

NI_RC NiIAclInit(void);
NI_RC NiIAclExit(void);
// Deletes the list and sets *ppAcl to null.
void NiIAclDelete(struct NIACLIMPL **ppAcl);

KUV_END_C
