// Task status functions and the system information records of the table
// runtime. Nothing here locks: these functions must not run concurrently with
// each other or with readers of the records.
#pragma once

#include "flat/kuvdefs.h"

#define YX_RFCSI_LEN 245
#define YX_RELINFO_ENTRY_LEN 24

typedef struct YX_SYSINFO {
  KUV_UC release[8];   // "749"
  KUV_UC platform[40]; // the build's platform
  const KUV_UC *os_name; // "?" until yx_svers takes them from uname
  const KUV_UC *os_release;
  const KUV_UC *machine;
  const KUV_UC *node_name;
  int number;                  // 390
  unsigned char float_type;    // 1 after yx_svers (IEEE)
  unsigned char integer_type;  // 1 after yx_svers (little-endian)
  KUV_UC code_page[4];         // the process code page
  unsigned char code_page_flag;
  KUV_UC release2[8];
  KUV_UC build_date[12];
  KUV_UC build_time[12];
} YX_SYSINFO;

KUV_BEGIN_C

extern YX_SYSINFO yx_sysinfo;
// A release information table of 24-byte entries, the embedding program's.
KUV_EXPORT extern unsigned char *yx_relinfo;

// Task status record changes (record and pid_buffer in yxcglob.h).
KUV_API void tsst2init(const KUV_UC *terminal);
KUV_API void tsst3sa(void);
KUV_API int tsst4updpid(void);

// Four characters of the code page into yx_sysinfo; null changes nothing.
KUV_API void yx_setcodp(const KUV_UC *code_page);
// The RFC system information record (245 characters, NUL behind them).
KUV_API KUV_UC *yx_rfcsi(void);
// Completes the system information; with the low byte of flag 0 it takes the
// process code page from "KUV_CODEPAGE" and returns the variable's fifth
// character (else 0).
KUV_API int yx_svers(int flag);
// 1 when entry i + 1 of yx_relinfo has the byte 1 at offset 16, else 0.
KUV_API int yx_GE_DB_RELEASE(int i);

KUV_END_C
