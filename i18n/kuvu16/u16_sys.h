// UTF-16 wrappers of file, directory, environment, process and loader calls:
// text arguments go to the system as UTF-8, text results come back as UTF-16.
//
// A null text argument is passed on as null. A text that does not fit whole
// into its conversion buffer (terminator included) is reported as too long
// and fails with ENAMETOOLONG before any call: a shortened path or command
// would name another object.
#pragma once

#include <dirent.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "i18n/kuvu16/u16_str.h"

// Conversion buffers, in bytes unless said otherwise.
#define MAX_PATH_LN 4097
#define MAX_ENV_LN 256
#define MAX_SYM_LN 256
#define MAX_MODE_LN 64
#define MAX_FORMATSTR_LN 256
#define MAX_COMMAND_LN 2048
#define MAX_TIMESTR_LN 256    // units
#define MAX_DB_ERROR_LN 5120  // units
#define MAX_PARAM_NUMBER 63   // arguments of the list forms of exec

KUV_BEGIN_C

struct direntU16 {
  uint64_t d_ino;
  KUV_UTF16 d_name[MAX_PATH_LN];
};

// The mode argument is read only when flags hold O_CREAT or O_TMPFILE.
KUV_API int openU16(const KUV_UTF16 *path, int flags, ...);
int vopenU16(const KUV_UTF16 *path, int flags, va_list ap);
KUV_API FILE *fopenU16(const KUV_UTF16 *path, const KUV_UTF16 *mode);
KUV_API int renameU16(const KUV_UTF16 *from, const KUV_UTF16 *to);
KUV_API int removeU16(const KUV_UTF16 *path);
KUV_API int accessU16(const KUV_UTF16 *path, int mode);
KUV_API int chdirU16(const KUV_UTF16 *path);
int chmodU16(const KUV_UTF16 *path, mode_t mode);
int mkdirU16(const KUV_UTF16 *path, mode_t mode);
DIR *opendirU16(const KUV_UTF16 *path);
// One process-wide entry, overwritten by the next call; null at the end or
// when the name cannot be converted.
struct direntU16 *readdirU16(DIR *dir);
// 0 with *result the entry, or null at the end; else an error number.
int readdir_rU16(DIR *dir, struct direntU16 *entry, struct direntU16 **result);
KUV_API void *dlopenU16(const KUV_UTF16 *path, int flags);
KUV_API void *dlsymU16(void *handle, const KUV_UTF16 *name);
// The command runs through the system's command processor, as system()
// does: the caller's text is the command.
KUV_API int systemU16(const KUV_UTF16 *command);

// The buffer, or a new one of size units that the caller frees; null with
// ERANGE when the path does not fit.
KUV_API KUV_UTF16 *getcwdU16(KUV_UTF16 *buf, size_t size);
// A copy owned by the library, kept per variable name: it stays valid until
// the variable's value changes and it is read again. A constant empty string
// for an empty value; null when unset.
KUV_API KUV_UTF16 *getenvU16(const KUV_UTF16 *name);
// 0, or -1; the converted string stays in the environment.
KUV_API int putenvU16(const KUV_UTF16 *string);
// Units stored; 0 when nothing fits or on failure.
size_t strftimeU16(KUV_UTF16 *buf, size_t max, const KUV_UTF16 *format, const struct tm *time);
// The pending loader error in a process-wide buffer, or null.
KUV_API KUV_UTF16 *dlerrorU16(void);

// -1 with errno when the process image is not replaced. The list forms take
// at most MAX_PARAM_NUMBER arguments before their null.
KUV_API int execlU16(const KUV_UTF16 *path, const KUV_UTF16 *arg, ...);
KUV_API int execleU16(const KUV_UTF16 *path, const KUV_UTF16 *arg, ...);
KUV_API int execlpU16(const KUV_UTF16 *file, const KUV_UTF16 *arg, ...);
int vexeclU16(const KUV_UTF16 *path, const KUV_UTF16 *arg, va_list ap);
int vexecleU16(const KUV_UTF16 *path, const KUV_UTF16 *arg, va_list ap);
int vexeclpU16(const KUV_UTF16 *file, const KUV_UTF16 *arg, va_list ap);
KUV_API int execvU16(const KUV_UTF16 *path, KUV_UTF16 *const argv[]);
KUV_API int execveU16(const KUV_UTF16 *path, KUV_UTF16 *const argv[], KUV_UTF16 *const envp[]);
KUV_API int execvpU16(const KUV_UTF16 *file, KUV_UTF16 *const argv[]);

// The ecvt contract: ndigit digits in a process-wide buffer.
char *nlsui_ecvt(double value, int ndigit, int *decpt, int *sign);

KUV_END_C
