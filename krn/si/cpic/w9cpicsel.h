// The process's select set of server programs and the posting of changes to
// it: other threads send 32-byte wake-up messages, the listening thread
// applies them; lost messages are repaired by a periodic check.
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/ni/nixx.h"
#include "base/ni/nixxsel.h"
#include "krn/si/cpic/w9cpic.h"

#define CPIC_WAKEUP_MSG_LEN 32
// Operations of a wake-up message.
#define CPIC_SEL_ADD 1
#define CPIC_SEL_CLEAR 2
#define CPIC_SEL_DELETE 3

KUV_BEGIN_C

extern NISEL *cpic_selset;
extern int selset_initialized;
extern NI_WAKEUP_SERVER *server_handle;
extern int server_nihdl;
extern NI_WAKEUP_CLIENT *client_handle;
// Test hook: so many coming wake-up messages are not sent (a lost datagram).
extern int cpic_wakeup_drop;

// Once per process: CPI-C started, the select set and the wake-up server
// made. 0, 20 or 26; also through *rc.
int STIInitSelSet(int *rc);
// Posts an add (read bit; the user data is stored in the slot), a clear of
// the mode bits or a delete (the handle is closed by the listening thread).
// The NI code of the post; a lost post is repaired by STICheckSelectMask.
int STISelSet(CONV_PROTO *conv, int nihdl, void *user_data);
int STISelClear(CONV_PROTO *conv, int nihdl, unsigned char mode);
int STISelDelete(CONV_PROTO *conv, int nihdl);
// Carries out the changes whose messages are older than the check time-out.
int STICheckSelectMask(time_t now, int *rc);
// Applies one received wake-up message in the listening thread. A message
// that names no slot in use holding that handle (or, for a delete, no
// handle waiting to be closed) is traced and dropped: 0 applied, -1 dropped.
int STIApplyWakeupMsg(const unsigned char *msg, unsigned length);

KUV_END_C
