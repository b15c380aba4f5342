// Continuous local time: local time that never runs backwards when the clock
// is set back at the end of daylight-saving time.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Conversion modes chosen by the parameter "zdate/DSTswitch_contloctime".
#define CONTLOCT_MODE_MAP 1    // "on" or not set: zone map, half speed around set-back switches
#define CONTLOCT_MODE_OLD 2    // "old": halving inside the double interval
#define CONTLOCT_MODE_NATIVE 3 // "off": the platform's conversion

#define CONTLOCT_PARAM_NAME "zdate/DSTswitch_contloctime"

// Room ContLoctGetAscTime needs in its buffer.
#define CONTLOCT_ASCTIME_SIZE 64

// Parameter getter: a value text for a parameter name, or null.
typedef const char *(*CONTLOCT_GETPARAM)(const char *name);
// printf-style trace function; called as func(file, "%s", text).
typedef int (*CONTLOCT_TRCFUNC)(FILE *fp, const char *fmt, ...);

// One period of constant offset.
typedef struct CLT_ZONE_ENTRY {
  int64_t start;  // first second (UTC time value); ContLoctLowTime for the first entry
  int64_t end;    // last second; ContLoctHighTime for the last entry
  int64_t offset; // UTC minus local time in seconds (-3600 one hour east)
  int daylight;   // 1 daylight-saving time, 0 standard time
} CLT_ZONE_ENTRY;

KUV_API struct tm *localtime_cont(const time_t *t);
struct tm *localtime_cont_r(const time_t *t, struct tm *result);
time_t mktime_cont(struct tm *tm);
char *ctime_cont(const time_t *t);
char *ctime_cont_r(const time_t *t, char *buf);

struct tm *ContLoct_Init(CONTLOCT_GETPARAM getter);
int ContLoctSetParam(const char *name, const char *value);
const char *ContLoctGetParam(const char *name);
int ContLoctTestParam(void);
void ContLoctRegisterTrace(CONTLOCT_TRCFUNC func, FILE *fp);
void ContLoctSetTraceLevel(int level);

int64_t ContLoctGetTimeZoneOffset(time_t t);
// buf needs CONTLOCT_ASCTIME_SIZE bytes.
char *ContLoctGetAscTime(const struct tm *tm, char *buf);
int64_t ContLoctTmDiff(const struct tm *a, const struct tm *b);
int IsDoubleInterval(time_t t);

struct tm *R_localtime(const time_t *t, struct tm *result);
struct tm *R_gmtime(const time_t *t, struct tm *result);

// Zone map, read-only once the first mode-1 conversion has built it.
extern const CLT_ZONE_ENTRY *cltZoneMap;
extern int cltZoneMapTop;
extern const int64_t ContLoctLowTime;
extern const int64_t ContLoctHighTime;

KUV_END_C
