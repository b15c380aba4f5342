// The shared library is made of the subsystem archives, linked whole; this
// translation unit holds what only the shared library has: its load and
// unload hooks. The load hook runs before the library's other static
// initialisers, the unload hook before its static destructors.
#include "ext/qum20_jni/qummain.h"

extern "C" __attribute__((constructor(101))) int QUMMainInit(void) { return QUMProcessAttach(); }

extern "C" __attribute__((destructor(101))) void QUMMainFini(void) { QUMProcessDetach(); }
