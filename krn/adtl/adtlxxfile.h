// The storage area as a text file: one tab-separated line per entry (I for
// integers, T for short texts, G for logon-group favourite records, L for
// long texts), "#" lines are comments. Written from the current handle's
// area; loaded by replaying every entry as a storage request through the
// AD block executor, so that the entries land wherever the handler
// registered for opcode 21 (with access level) puts them.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Writes the current area to path (overwritten): 0, or 1 when the path is
// null or the file cannot be created or written.
KUV_MACOS_API int AdtlSerialize(const char *path, int minor_version);
// Loads path: 0 when the whole file was read; 1 for a null path or a file
// that cannot be opened or read. A line of unknown kind, a missing field or
// an L line stops the load with 1 when nothing was loaded before, else 0;
// an address that cannot be converted, a request that cannot be built or a
// block that cannot be executed stops it with that call's code. The default
// area is freed at the start and again on every early stop.
KUV_MACOS_API int AdtlDeserialize(const char *path);

KUV_END_C
