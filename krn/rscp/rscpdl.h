// Code page loader: its life-cycle calls, the readers that take the rows of
// the code page tables from the compiled-in data, the profile, the
// environment and the data files, and the opening of those data files.
#pragma once

#include <stdio.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

int rscpli__load_init(void);
int rscplf__load_finish(void);
// 0 when the code page data can be read.
int rscplp__load_possible(void);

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
// only when it is a regular file owned by this process's user that others
// cannot write. Null when it is missing (errno ENOENT) or refused; a refusal
// also writes why to *why (may be null).
FILE *rscpodf__open_data_file(const char *name, const char **why);

// The rows read from a TCPDB file: calls store for each well-formed line and
// writes the format error lines. Shared by the reader and its fuzz target.
void rscprDBf__read_TCPDB_file(FILE *f, void (*store)(const char *row4, void *ctx), void *ctx);

KUV_END_C
