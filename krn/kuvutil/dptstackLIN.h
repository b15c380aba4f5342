// Call stack of the calling thread, read without any debugging library: the
// frames are captured with the platform unwinder (no signal handler is
// installed, so a hosting JVM keeps its own), each return address is named
// from the object's own symbol table and DWARF line table, and the frame
// lines go straight to the stream's descriptor. Dumps and symbol lookups of
// all threads are serialised by the stack reader's own lock.
//
// A frame line: object[file:line][diagnostic](function+0xdistance)[0xaddress]
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "flat/kuvdefs.h"
#include "krn/kuvutil/dptstackLINdw.h"
#include "krn/kuvutil/dptstackLINobj.h"

// Frames a dump captures; a stack this deep is cut and marked as such.
#define LINSTACK_MAX_FRAMES 200
#define DPSTK_NAME_LEN 1024

KUV_BEGIN_C

// Writes the calling thread's stack to the stream (null: standard error),
// one writev per frame: 0, or -1 when a line could not be written.
int LinStack(FILE *fp);
// Captures up to *count return addresses; *count becomes one less than
// captured (the outermost frame is not reported). 0, or -1 with *count 0.
int LinStackDump(void **addrs, int *count);
// The frame text of one address, cut to length - 1 characters: 0.
int LinStackSymbol(void *address, char *buf, int length);
// Captures up to max return addresses, the first being this routine's own
// frame: their number. fd is kept for callers; nothing is written to it.
int LinStackBacktrace(void **addrs, int max, int fd);

// Names the function holding the address and its source position. Outputs:
// start address of the function, name (DPSTK_NAME_LEN bytes), source position
// (DPSTK_SRCPOS_LEN bytes), object path as the loader reports it (may be
// null, else DPSTK_PATH_LEN bytes). Empty or zero when nothing was found;
// error_text tells why. The caller holds DpStkLock.
void GetFunctionName(void *address, uint64_t *start, char *name, char *srcpos, char *objpath);
// The same for an address relative to the object at path, loaded at base.
// *sigreturn (may be null) becomes 1 for the signal return trampoline.
void GetFunctionNameInObj(const char *path, uint64_t base, uint64_t address, uint64_t *start,
                          char *name, char *srcpos, int *sigreturn);

// The stack reader's lock (error_text and the object cache are process-wide).
void DpStkLock(void);
void DpStkUnlock(void);

KUV_END_C
