// Database interface of the code page layer. No database is connected: each
// call answers that nothing is there and, with the layer's diagnostic output
// on, says so on standard error.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Switches the cache's use of database tables off; 1.
int rscpdbconnect(void);
void rscpdbdisconnect(void);
void rscpdbcommit(void);
void rscpdbrollback(void);
void fprintf_db_name(void);
int rscpgdi__general_db_init(int arg);
// Fills the caller's field of len characters; 2.
int rscpitdd__info_tabin_DD(const char *table, int arg, char *out, int len);
int rscpf1t__flush_one_table(const char *table, ...);
int rscpctdd__check_tabin_DD(const char *table, ...);
int rscpddio__direct_db_io(void);
int rscprdio__read_db_io(void);
// RSCPENOOBJ, always with a line on standard error.
int rscpgns_get_ntab_of_structure(void);

KUV_END_C
