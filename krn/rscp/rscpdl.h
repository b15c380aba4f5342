// Code page loader: its life-cycle calls, the readers that take the rows of
// the code page tables from the compiled-in data, the profile, the
// environment and the data files, and the opening of those data files.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscpmc.h"

KUV_BEGIN_C

int rscpli__load_init(void);
int rscplf__load_finish(void);
// 0 when the code page data can be read.
int rscplp__load_possible(void);

// Loading the tables of one code page into the cache, under the cache's
// write permission. A load type names direction and slot: 5, 6, 9, 10 the
// input slots 0 to 3, 21, 22, 25, 26 the output slots. A mode selects the
// segments by usage (bits 0-1: 1 plain only, 2 control codes only, 0 both)
// and the code points (bits 2-3: 1 up to U+10FFFF, 2 above it only, 0 all).
// Every failure returns the table areas to the state before the failing
// step. 0 or an rscp code.
int rscplc__load_codepage(int load_type, rscpCCCDir_t *entry);
// Loads the build segment of `from` into the given table; counts and the
// space character go to `entry`.
int rscplcr__load_cp_recursive(int load_type, rscpCCCDir_t *entry, rscpCCCDir_t *from, uint32_t *t1,
                               uint16_t *t2, int mode, int copy);
int duplicate_and_add_in(rscpCCCDir_t *entry, int from_slot, int to_slot, int mode);
int duplicate_and_add_out(rscpCCCDir_t *entry, int from_slot, int to_slot, int mode);
// One segment (builds recursively). Usage 0 for the top segment, 1 plain,
// 2 control codes.
int rscplus5__load_unicode_seg_F5(int load_type, rscpCCCDir_t *entry, const KUV_UC *segid, uint32_t *t1,
                                  uint16_t *t2, int mode, int usage, int over_out, int over_in, int depth,
                                  int copy);
int ApplyMapFromF5(int load_type, rscpCCCDir_t *entry, const rscpF5Map_t *map, uint32_t *t1, uint16_t *t2,
                   int mode, int over_out, int over_in, int copy);
// The error of a code page without build segment.
int rscpluc5__load_unicode_cp_F5(const rscpCCCDir_t *entry);
// Only checks that the flat file named by "rscp/file/codepage" can be opened.
int rscplucf__load_unicode_cp_file(const char *cp4);

// Shared with the encoding rules.
int rscpls__load_slot(int load_type);
// 1 when the mode's code point selection admits c.
int rscplcf__cp_filter(int mode, uint32_t c);
// Adds n characters to the load type's slot and raises its longest
// character to max_len.
void rscplcc__count_chars(int load_type, rscpCCCDir_t *entry, int n, int max_len);
// Returns the tables to the state saved last; the reason goes to the third
// trace writer.
void rscplpt__pop_tabs(const char *reason);

// Readers, called by the cache initialisation in this order; 0 or an rscp code.
int rscpr00__read_TCP00(int p_errmask);
int rscpr00A__read_TCP00A(int p_errmask);
int rscpr01__read_TCP01(int p_errmask);
int rscpr0D__read_TCP0D(int p_errmask);
int rscprDB__read_TCPDB(int p_errmask);
int rscpr0I__read_TCP0I(int p_errmask);
int rscprRFCDES__read_RFCDES(int p_errmask);
int rscpcTR__consolidate_TCP0I_RFCDES(int p_errmask);

// The code page layer's data files ("TCPDB.DAT", "TCP0C.DAT") live in the
// directory named by the environment variable RSCP_DATA_DIR, else in the
// working directory. Opens one for reading, without following a link, and
// only when it is a regular file owned by this process's user or root that
// neither group nor others can write. Null when it is missing (errno
// ENOENT) or refused; a refusal also writes why to *why (may be null).
FILE *rscpodf__open_data_file(const char *name, const char **why);

// The rows read from a TCPDB file: calls store for each well-formed line and
// writes the format error lines. Shared by the reader and its fuzz target.
void rscprDBf__read_TCPDB_file(FILE *f, void (*store)(const char *row4, void *ctx), void *ctx);

KUV_END_C
