// Secure store: its trace, the hex dump with masked ranges, the store
// allocator (guard byte, optional accounting, low-memory state) and small
// string helpers.
//
// Store code traces through the macros, which record the call site:
//   RSECWRDT_TRC(0, "WRDT-1234: ...", ...);   levels -2, -1, 0 reach the caller's Message
//   RSECWRDT_HEXTRC(buf, len, 1, secret, secret + secretLen);
//   RSECWRDT_HEXTRC_SECRET(buf, len);         every byte masked
// Secret values and keys are never passed as trace arguments: trace their
// lengths, or dump them with their range masked.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "flat/kuvdefs.h"

#define RSECWRDT_PRINTF(f, a) __attribute__((format(printf, f, a)))

// External trace function: level and the complete line.
typedef void (*RSecWrdtTraceFunction)(unsigned long level, const char *text);
// Current maximum level of the external trace.
typedef int (*RSecWrdtTracelevelFunction)(void);

// Allocation kinds.
#define RSECWRDT_ALLOC_BYTE 0
#define RSECWRDT_ALLOC_CHAR 1

#define RSECWRDT_TRC(level, ...) rsecwrdt_traceAt(__FILE_NAME__, __LINE__, (level), __VA_ARGS__)
#define RSECWRDT_HEXTRC(data, length, ...)                                                         \
  rsecwrdt_hextraceAt(__FILE_NAME__, __LINE__, (data), (length), __VA_ARGS__)
#define RSECWRDT_HEXTRC_SECRET(data, length)                                                       \
  rsecwrdt_hextraceAt(__FILE_NAME__, __LINE__, (data), (length), 1, (const void *)(data),          \
                      (const void *)((const unsigned char *)(data) + (length)))
#define RSECWRDT_ALLOC_BYTES(n) rsecwrdt_alloc(RSECWRDT_ALLOC_BYTE, (n), 0, __FILE_NAME__, __LINE__)
#define RSECWRDT_ALLOC_CHARS(n)                                                                    \
  ((char *)rsecwrdt_alloc(RSECWRDT_ALLOC_CHAR, 0, (n), __FILE_NAME__, __LINE__))
#define RSECWRDT_FREE(p) rsecwrdt_free((p), __FILE_NAME__, __LINE__)
// For pointers that may be NULL (the accounting reports freeing NULL).
#define RSECWRDT_FREE_IF(p)                                                                        \
  do {                                                                                             \
    if ((p) != NULL)                                                                               \
      RSECWRDT_FREE(p);                                                                            \
  } while (0)

KUV_BEGIN_C

// Trace stream of the security layers (the Zpc adapter sets it); NULL writes
// to standard error.
extern FILE *ntf;

// Location of the trace call being made.
extern const char *rsecwrdt_g_trace_source_name;
extern unsigned rsecwrdt_g_trace_line_number;

extern RSecWrdtTraceFunction externalTraceFunction;
extern int externalTraceMaxLevel;
extern RSecWrdtTracelevelFunction externalGetCurrentTracelevelFunction;

extern unsigned char rsecwrdt_memory_check_active;
extern unsigned char rsecwrdt_memory_check_error;
extern unsigned char rsecwrdt_memory_check_lowmem;

// Level -2 (caller's Message, trace level 2), -1 and 0 (errors), 1, 2, 3;
// any other value counts as 0. Uses the location globals as set.
void rsecwrdt_trace(int level, const char *format, ...) RSECWRDT_PRINTF(2, 3);
// Sets the location and traces, under the store lock.
void rsecwrdt_traceAt(const char *source, unsigned line, int level, const char *format, ...)
    RSECWRDT_PRINTF(4, 5);

// Dump at level 3 in lines of 16 bytes; the bytes of the n ranges (pairs of
// pointers: first byte, byte behind the last) show as "**" and "*".
void rsecwrdt_hextrace(const void *data, unsigned length, int ranges, ...);
void rsecwrdt_hextraceAt(const char *source, unsigned line, const void *data, unsigned length,
                         int ranges, ...);

// NULL switches back to the process trace.
KUV_API void RSecWrdtSetTraceCallback(RSecWrdtTraceFunction function, int maxLevel);
KUV_API void RSecWrdtSetCurrentTracelevelCallback(RSecWrdtTracelevelFunction function);

// kind 1: characters + 1 bytes with 'X' behind; else bytes + 1 with 0xFA behind.
void *rsecwrdt_alloc(int kind, size_t bytes, size_t characters, const char *file, int line);
void rsecwrdt_free(void *pointer, const char *file, int line);
// Starts or stops accounting afresh; clears the error and low-memory flags.
void rsecwrdt_activateMemoryCheck(unsigned char on);
// Reports every allocation still open, forgets them; the error flag.
unsigned char rsecwrdt_checkMemoryState(void);
// Test seam: the n-th next malloc of the store allocator fails (0: none).
// Returns what was left of the previous countdown (0: it fired or was off).
unsigned rsecwrdt_failAllocationAfter(unsigned n);

// An error line straight to the process trace (at ct_level 1 and above),
// located at source and line; for the store's own machinery, whose
// messages never reach a caller.
void rsecwrdt_processTraceError(const char *source, int line, const char *format, ...) RSECWRDT_PRINTF(3, 4);

// Plain malloc copy (not the store allocator); NULL for NULL.
char *myStrdupU(const char *text);
// NULL, empty or only blank, tab, LF, VT, FF, CR.
int isNullOrEmptyString(const char *text);
int isNotNullOrEmptyString(const char *text);

KUV_END_C
