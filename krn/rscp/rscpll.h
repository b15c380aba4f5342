// Directory rows: the store functions that turn the rows of the code page
// tables into the cache header and the code page directory.
#pragma once

#include "flat/kuvdefs.h"

#define RSCPLL_CP0I_ROW 287

KUV_BEGIN_C

extern int rscpCP0D_fields;
extern int h_TCP0D_records;

int rscps00__store_TCP00(const char *row, int columns, char origin);
int rscps01__store_TCP01(const char *row);
int rscpv0D__start_store_TCP0D(void);
int rscps0D__store_TCP0D(const char *row);
int rscpz0D__fini_store_TCP0D(void);
int rscpvDB__start_store_TCPDB(void);
// The number of rows seen.
int rscpsDB__store_TCPDB(const char *row);
int rscpzDB__fini_store_TCPDB(int complain);
int use_a_TCPDB(const char *cp4);
int rscpv0I__start_store_TCP0I(void);
int rscps0I__store_TCP0I(const char *row);
int rscpz0I__fini_store_TCP0I(void);
int rscpvRFCDES__start_store_RFCDES(void);
int rscpsRFCDES__store_RFCDES(void);
int rscpzRFCDES__fini_store_RFCDES(void);

KUV_END_C
