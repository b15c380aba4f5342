// Flat single-byte converter ("F1"): decides from a small description of 85
// single-byte code pages whether text passes unchanged between two of them,
// needs a 256-byte translation table, or cannot be handled byte by byte; and
// carries those tables. Needs neither the conversion cache nor the code page
// data; everything is static and initialised once on first use.
//
// Also holds the CPI-C client's two writable EBCDIC tables.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Cell values of the character set matrices.
#define RSCPF1_NO_OP 0          // no translation needed
#define RSCPF1_TABLE 1          // translate through the cell's table
#define RSCPF1_SORRY 8          // the flat converter cannot tell
#define RSCPF1_MULTIBYTES 16    // needs a multibyte conversion
#define RSCPF1_IS_SUBSET 32     // source is a subset of the destination

#define RSCPF1_MANUFACTURERS 15
#define RSCPF1_CHARSETS 28
#define RSCPF1_CPINFOS 85

typedef struct rscpF1Cell {
  int value;                    // one of the RSCPF1_ cell values
  const char *name;             // "no_op" ... or the table's name
  unsigned char *table;         // 256 bytes when value is RSCPF1_TABLE, else NULL
} rscpF1Cell_t;

typedef struct rscpF1CpInfo rscpF1CpInfo_t;

typedef struct rscpF1Special {
  char target[4];               // target code page
  rscpF1CpInfo_t *target_entry; // resolved by rfccp1_init; NULL when unknown or stopped
  rscpF1Cell_t cell;
  struct rscpF1Special *next;
} rscpF1Special_t;

struct rscpF1CpInfo {
  char codepage[4];
  int charset;                  // 0..27; the sentinel holds 28
  int manufacturer;             // 0..14; the sentinel holds 15
  int allowed;                  // 1 until the code page is stopped; sentinel 0
  rscpF1Special_t *special;     // first special node or NULL
};

// A translation table by its symbol name ("t_0100_to_1100").
typedef struct rscpF1Table {
  const char *symbol;
  const char *name;             // symbol, blank, origin tag, date, blank, time, blank
  unsigned char *table;
} rscpF1Table_t;

// Data (flat/rscpf1dat.cpp, generated).
extern rscpF1CpInfo_t cpinfos[RSCPF1_CPINFOS + 1];   // 85 entries and the sentinel
extern rscpF1Cell_t *tab_cs[RSCPF1_CHARSETS];         // 225 cells each, or NULL
extern const int subset_pairs[30][2];                 // the first 29 are searched
extern const int unifications[RSCPF1_CHARSETS + 1][6];// member count, up to 5 members
extern const rscpF1Table_t rscpf1_tables[];           // every translation table, by symbol
extern const int rscpf1_table_count;

// CPI-C client: local byte -> EBCDIC and EBCDIC -> local byte. Writable; the
// client's table loading replaces them.
extern unsigned char ascii_to_ebcdic[256];
extern unsigned char ebcdic_to_ascii[256];

// The finished table named `symbol` (initialising first), or NULL.
const unsigned char *rscpf1_table(const char *symbol);

// Code page queries and control. Code pages are four characters, no terminator.
KUV_API int rscpfac_ask_codepage(const char cp[4], rscpF1CpInfo_t **entry);
KUV_API int rscpAskCPButMergeAlikes(const char cp[4], rscpF1CpInfo_t *copy);
KUV_API int rscpfacc2_ask_codeconv(const char from[4], const char to[4], const unsigned char **table,
                                   const char **name, int unify);
KUV_API int rscpfacc_ask_codeconv(const char from[4], const char to[4], const unsigned char **table,
                                  const char **name);
KUV_API int rscpWouldRfcConvert(const char cp1[4], const char cp2[4]);
KUV_API void rscpfsc_stop_codepage(const char cp[4]);
KUV_API int rscpfsp_stop_codepage_pair(const char from[4], const char to[4]);
KUV_API rscpF1CpInfo_t *rscpfg1_get_codepage(void);
KUV_API rscpF1CpInfo_t *rscpfg2_get_codepage(void);
KUV_API void rfccp1_init(void);

// Texts of decision results, character sets and manufacturers. Values without
// a text of their own are formatted into a buffer of the calling thread that
// the same function's next such call overwrites.
KUV_API const char *rscpf1et(int code);
KUV_API const char *rscpf1cst(int set);
KUV_API const char *rscpf1mft(int manufacturer);

KUV_END_C
