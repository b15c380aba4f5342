// The version records of the file this object is linked into: kept by the
// compiler and the linker although nothing reads them by name.
#include "proj/kuvversion/kuvversion.h"

__attribute__((used)) static const char kuvVersionRecords[] = KUV_VERSION_RECORDS;
