// Numbered messages to the Unix system log. A three-character key selects a
// catalog row (severity class and format); the caller's 64-character
// parameter field fills the format's placeholders, and the key E0A sets
// parameters a to z for the next message.
#pragma once

#include "flat/kuvdefs.h"

#define SYSL_PARAM_ACTIVE "rslg/unix_syslog/active"
#define SYSL_PARAM_FACILITY "rslg/unix_syslog/facility"
#define SYSL_PRESET_KEY "E0A"
#define SYSL_FIELD_LN 64
#define SYSL_PRESET_LN 62
#define SYSL_MSG_LN 192
#define SYSL_TEXT_LN 188
#define SYSL_NAME_LN 256

KUV_BEGIN_C

// Tells whether the process is inside a signal handler; called with the
// arguments of WriteSyslog, and a true result writes nothing.
typedef int (*SYSL_SIGACTIVE_CB)(const char *key, const char *parameters, int priority);

// The system log calls the writer reaches; tests put their own in.
typedef void (*SYSL_OPENLOG_FUNC)(const char *ident, int option, int facility);
typedef void (*SYSL_SYSLOG_FUNC)(int priority, const char *format, ...);
extern SYSL_OPENLOG_FUNC sysl_openlog;
extern SYSL_SYSLOG_FUNC sysl_syslog;

KUV_API int SyslInit(const char *system, const char *instance, const char *facility, const char *active);
KUV_API int SyslSetParam(const char *name, const char *value);
KUV_API int SyslTestParam(const char *name, const char *value);
KUV_API void SyslSetSigActiveCB(SYSL_SIGACTIVE_CB callback);
// Priority 3, 4 or 6 (error, warning, informational).
KUV_API void WriteSyslog(const char *key, const char *parameters, int priority);
KUV_API int FormatSyslogMsg(const char *key, const char *parameters, int size, int reserved, char *out);
KUV_API int getseverity(const char *key);
KUV_API const char *getformat(const char *key);

int SyslISetTestParam(const char *name, const char *value, int set);

KUV_END_C
