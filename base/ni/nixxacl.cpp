// Access control lists: the hooks NI calls, with no lists behind them yet.
#include "base/ni/nixxacl.h"

NI_RC NiIAclInit(void) { return KUV_O_K; }

NI_RC NiIAclExit(void) { return KUV_O_K; }

void NiIAclDelete(struct NIACLIMPL **ppAcl) {
  if (ppAcl != nullptr)
    *ppAcl = nullptr;
}
