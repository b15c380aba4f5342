// Conversion tables inside the cache block: T1 trees for input (one level per
// input byte), T2 and T3 tables for output (blocks of 128 internal
// characters), byte sequences of four or more bytes in the long-character
// area; their allocation, the entering of characters and rules, copy-on-write
// for derived code pages, and the undo of a failed load.
//
// Every function here expects the cache semaphore and write permission held.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

// T1 entry kinds (top three bits); every other kind has no counterpart.
#define RSCPML_T1_KIND(e) ((e) & 0xE0000000u)
#define RSCPML_T1_CHAR 0x20000000u
#define RSCPML_T1_NEXT 0x40000000u
#define RSCPML_T1_RULE 0x60000000u
// The output bytes themselves, in the T1 copies of shortcut conversions.
#define RSCPML_T1_ONE_BYTE 0x80000000u
#define RSCPML_T1_TWO_BYTES 0xA0000000u
// T2 entry kinds (top three bits): the whole block one rule, a T3 number
// (kinds 4 to 7, the top bit alone); every other kind has no T3 yet.
#define RSCPML_T2_KIND(e) ((e) & 0xE000u)
#define RSCPML_T2_BLOCK_RULE 0x4000u
#define RSCPML_T2_T3 0x8000u
// A T3 entry with the top bit set is a rule.
#define RSCPML_T3_RULE 0x80000000u
#define RSCPML_T1_ENTRIES 258
#define RSCPML_T3_ENTRIES 129

KUV_BEGIN_C

// The copy map: one byte per table number (1: a private copy); size 0 when
// no copying is in progress.
extern unsigned char *h_t1_copied_ptr;
extern uint16_t h_t1_copy_cachesize;

// Address of T1 number n and of T3 number n.
uint32_t *rscpt1__addr(int n);
uint32_t *rscpt3__addr(int n);
// Bytes reserved for one T2, and its entries.
uint32_t rscpt2s__t2_size(void);
uint32_t rscpt2n__t2_entries(void);

int rscpaT1__allocate_a_T1(uint32_t **t1, uint16_t *number);
int rscpaT2__allocate_a_T2(uint16_t **t2, uint32_t *pos);
int rscpc1__create_t1(void);
uint32_t rscpc2__create_t2(void);
int rscpc3__create_t3(void);
int rscpd1__duplicate_t1(int n);
uint32_t rscpd2__duplicate_t2(uint32_t pos);
int rscpd3__duplicate_t3(int n);
int rscpp1__prepend_t1(int n);
int rscpcst1__check_space_for_a_T1(void);

int rscpn1__next_t1(uint32_t *entry, int copy, int depth);
int rscpn3__next_t3(uint16_t *t2_entry, int copy);
int rscpce1__copy_enlongating_t1(uint32_t *entry, int depth);

int rscpei6__enter_in_126code(uint32_t *root, const char *table, int code, int copy, int len,
                              const unsigned char *bytes, int mode, int group);
int rscpeir__enter_in_rule(uint32_t *root, const char *table, int copy, int rule, int attr, int len,
                           const unsigned char *bytes, int mode, int at_prefix, int group);
int fillCharInAllEmptySlots(uint32_t *entry, uint32_t ch, int len, int copy);
int fillBacktraceCharIntoSlot(uint32_t *slot, uint32_t ch, int len, int copy);

int rscpeo1__enter_out_1code(uint16_t *t2, const char *table, int code, int byte, int mode, int copy);
int rscpeo4__enter_out_4code(uint16_t *t2, const char *table, int code, int n, int b1, int b2, int b3,
                             int b4, int mode, int copy);
int rscpeo6__enter_out_126code(uint16_t *t2, const char *table, int code, int n,
                               const unsigned char *bytes, int mode, int copy);
int rscpeor__enter_out_rule(uint16_t *t2, const char *table, int code, int rule, int param,
                            int reserved, int copy);

void rscpsst__save_state_of_tabs(void);
void rscppt__pop_tabs(void);
void rscpat__ask_tabs(int16_t *t1, int16_t *t2, uint16_t *t3);
void rscpsct1__start_copying_of_t1_tables(int count);
void rscpct1__copied_t1_table(int n);
void rscpfct1__finish_copying_of_t1_tables(void);

// Two upper-case hexadecimal digits; any other character counts as 0.
int rscph2i__hex_to_int(const char *two);

KUV_END_C
