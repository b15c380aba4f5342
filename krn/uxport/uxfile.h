// Files another user could have planted where the process looks for them:
// configuration it reads and trace files it writes. Opened without following
// a final symbolic link and without waiting on a FIFO or device, then judged
// on the descriptor, so nothing can be swapped in between check and use.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include "flat/kuvdefs.h"

// Rules (bits) that depart from the default: a regular file of the effective
// user that neither group nor others may write, with any number of links.
enum {
  UX_FILE_ROOT_MAY_OWN = 1,    // a file of root counts as the user's own
  UX_FILE_GROUP_MAY_WRITE = 2, // group write is no reason to refuse
  UX_FILE_ONE_LINK = 4,        // a second hard link is a reason to refuse
};

KUV_BEGIN_C

// open() with flags (O_NOFOLLOW and O_CLOEXEC added) and mode; O_TRUNC is
// carried out only once the file has passed. A descriptor in blocking mode,
// or -1 with errno; for a refused file *why (may be null) names the reason,
// else it is null and errno is open's (ENOENT for a missing file).
int UxOpenCheckedFile(const char *path, int flags, mode_t mode, int rules, const char **why);
// A configuration file for reading: the default rule, a file of root allowed.
// Null as above.
FILE *UxOpenConfigFile(const char *path, const char **why);

KUV_END_C
