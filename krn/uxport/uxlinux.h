// Linux platform services for programs on the library: memory and resource
// reports collected in three text buffers, the core file size limit as a
// parameter, unique temporary files, and names of profiling output.
#pragma once

#include <stdarg.h>
#include <sys/types.h>

#include "flat/kuvdefs.h"
#include "flat/strrfb.h"

struct sysinfo;
struct statfs;

#define LIN_CORE_PARAM_NAME "rdisp/core_file_size"
#define LIN_GMON_VARIABLE "GMON_OUT_PREFIX"
#define LIN_MIN_SWAP_MB 20479
#define LIN_MIN_TMPFS_MB 8192
#define LIN_MIN_STACK_BYTES 4194304UL
#define LIN_MIN_OPEN_FILES 32800UL
#define LIN_TMPFS_MAGIC 0x01021994
#define LIN_GMON_VALUE_LN 255

KUV_BEGIN_C

// Append to buffer 1 (warnings) or 3 (limits and kernel settings); the number
// of characters appended.
KUV_API int LINTrace1(const char *format, ...) KUV_PRINTF_LIKE(1, 2);
KUV_API int LINTrace3(const char *format, ...) KUV_PRINTF_LIKE(1, 2);
// Hands out the first buffer holding text (1, 2, then 3) and empties it: its
// number, or 0 with *text unchanged. The caller frees the text.
KUV_API int LinZAMMTrace(char **text);

// Physical memory in MB (0 on failure), swap and /dev/shm sizes in MB; found
// once per process.
KUV_API int LinGetPhysMemMB(int *swap_mb, int *tmpfs_mb);
// Resource limits and kernel settings into the buffers; 0, or the failures or-ed.
KUV_API int LINCheckMemorySettings(void);

// "rdisp/core_file_size": "default", "unlimited" or a byte count; 0 or -2.
KUV_API int RlimitSetParam(const char *name, const char *value);
KUV_API int RlimitTestParam(const char *name, const char *value);

// Six X before a suffix of suffix_length characters become a unique name;
// the file is created exclusively with mode 0600. A descriptor, or -1 with errno.
KUV_API int KUV_mkstemps(char *name_template, int suffix_length);
KUV_API int KUV_mkstempsR(char *name_template, int suffix_length);

// Once per process: GMON_OUT_PREFIX gets "_" and the program name appended.
KUV_API int Linux_initialize_gmon(void);
// fork(); the child profiles its program into GMON_OUT_PREFIX "-" tag.
KUV_API pid_t fork_Linux(const char *tag);
KUV_API int Lin_libgcc_ok(void);
KUV_API void UxportDummy(void);

// Tests replace the system information and file system queries; null puts
// the system's calls back.
typedef int (*LIN_SYSINFO_FUNC)(struct sysinfo *info);
typedef int (*LIN_STATFS_FUNC)(const char *path, struct statfs *info);
void LinSetMemoryProbes(LIN_SYSINFO_FUNC sysinfo_func, LIN_STATFS_FUNC statfs_func);

int vsprintf_append_U(char **buffer, const char *format, va_list args);

KUV_END_C
