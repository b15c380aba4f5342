// Continuous local time.
//
// Mode 1 keeps a map of the periods of constant UTC offset, built once per
// process from the platform's zone data. Around a switch at which the clock
// is set back, local time runs at half speed over the two real hours in which
// the platform shows the repeated hour, so it passes that hour once.

#include "krn/uxport/contloct.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

constexpr int64_t kStartTime = -2207520000LL; // 18 January 1900, 00:00:00 UTC
constexpr int64_t kSearchAhead = 157680000;   // five years of 365 days
constexpr int64_t kStep = 2592000;            // 30 days
// Capacity of the static map before grow_map moves it to the heap, where each growth adds half:
// 200, then 300, then 450 entries.
constexpr int kStaticEntries = 200;

// Mode as set from the parameter, and the mode the conversions use (0: take
// the current mode). Atomics: conversions run on many threads at once.
std::atomic<int> clt_mode{0};
std::atomic<int> clt_use_mode{0};
// Read only while clt_mode is 0, to fetch the mode parameter; a null getter makes the mode
// parameter count as unset, which selects the map mode.
std::atomic<CONTLOCT_GETPARAM> clt_getter{nullptr};

// ContLoctRegisterTrace sets both; clt_trace writes nothing unless both are non-null.
CONTLOCT_TRCFUNC clt_trc_func = nullptr;
FILE *clt_trc_fp = nullptr;
// Levels as used below: 1 or more reports errors, above 1 adds results, and exactly 3 adds each
// search step.
std::atomic<int> clt_trace_level{1};

// clt_map points here until the first growth copies the entries to the heap; clt_map_top counts
// the filled entries and clt_map_size the room.
CLT_ZONE_ENTRY clt_zone_map[kStaticEntries];
CLT_ZONE_ENTRY *clt_map = clt_zone_map;
int clt_map_size = kStaticEntries;
int clt_map_top = 0;
std::once_flag clt_map_once;
// Counts conversions that found no map entry, so the UTC fallback is reported only on the 1st,
// 41st, 81st and later such calls.
std::atomic<unsigned> clt_no_map_calls{0};

struct tm clt_static_tm;        // localtime_cont, modes 1 and 2
struct tm clt_zero_tm;          // zero-filled result of mode 2
char clt_ctime_text[27];
char clt_param_text[1024];
bool clt_in_localtime = false;  // mode 2 recursion guard
// Non-zero after a completed old_localtime; a recursive call then returns clt_static_tm instead of
// the zeroed struct.
time_t clt_last_time = 0;
int64_t clt_lt_start = 0, clt_lt_end = 0; // cached double interval, localtime_cont
int64_t clt_mk_start = 0, clt_mk_end = 0; // cached double interval, mktime_cont

int trc_level() { return clt_trace_level.load(std::memory_order_relaxed); }

// The text is formatted first, truncated to 1023 characters, and then passed on under "%s", so
// percent signs in it reach the trace function unchanged.
__attribute__((format(printf, 1, 2))) void clt_trace(const char *fmt, ...) {
  if (clt_trc_func == nullptr || clt_trc_fp == nullptr)
    return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  clt_trc_func(clt_trc_fp, "%s", text);
}

// The int64_t is narrowed to time_t; null when the platform cannot convert the value.
struct tm *plat_local(int64_t t, struct tm *out) {
  time_t tt = (time_t)t;
  return localtime_r(&tt, out);
}

struct tm *plat_utc(int64_t t, struct tm *out) {
  time_t tt = (time_t)t;
  return gmtime_r(&tt, out);
}

// Days from 1 January of year 1 (proleptic Gregorian) to 1 January of year: for 1970, y = 1969
// gives 718685 + 492 - 19 + 4 = 719162.
int64_t days_before_year(int64_t year) {
  int64_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400;
}

// Callers pass 32-byte buffers; the trailing newline of asctime_r is cut so the text fits inside a
// trace line.
const char *asc_or_empty(const struct tm *tm, char *buf) {
  if (asctime_r(tm, buf) == nullptr)
    return "";
  size_t n = strlen(buf);
  if (n > 0 && buf[n - 1] == '\n')
    buf[n - 1] = 0;
  return buf;
}

// With no mode set, the parameter is read and stored through ContLoctSetParam; an unknown value or
// null still stores mode 1, so the result is never 0.
int current_mode() {
  int m = clt_mode.load(std::memory_order_relaxed);
  if (m == 0) {
    CONTLOCT_GETPARAM g = clt_getter.load(std::memory_order_relaxed);
    ContLoctSetParam(CONTLOCT_PARAM_NAME, g ? g(CONTLOCT_PARAM_NAME) : nullptr);
    m = clt_mode.load(std::memory_order_relaxed);
  }
  return m;
}

// Caches the mode for conversions. Only the native conversions and map_mktime copy clt_mode back
// into it, so a later ContLoctSetParam reaches the other conversions only after one of those runs.
int conversion_mode() {
  int m = clt_use_mode.load(std::memory_order_relaxed);
  if (m == 0) {
    m = current_mode();
    clt_use_mode.store(m, std::memory_order_relaxed);
  }
  return m;
}

void refresh_conversion_mode() {
  clt_use_mode.store(clt_mode.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// ---- zone map ---------------------------------------------------------------

// Next switch after t: the daylight flag of the period that holds t and the
// last second of that period. 0, or -1 when the platform cannot convert.
int next_switch(int64_t t, int *is_dst, int64_t *last) {
  // The search covers up to five years past the present; a period that does not end before then is
  // treated as lasting forever.
  int64_t limit = (int64_t)time(nullptr) + kSearchAhead;
  struct tm l0;
  if (plat_local(t, &l0) == nullptr) {
    if (t < 0) {
      t = 0;
      if (trc_level() > 1)
        clt_trace("ContLoctGetNextSwitch: no time stamps before 1.1.1970 possible\n");
    }
    if (plat_local(t, &l0) == nullptr)
      return -1;
  }
  *is_dst = l0.tm_isdst;
  if (trc_level() == 3)
    clt_trace("ContLoctGetNextSwitch: isDst = %d\n", l0.tm_isdst);

  int64_t u = t, lo = 0, hi = 0;
  bool found = false;
  struct tm lu, llo;
  // Steps of 30 days: a sample stays in t's period when its daylight flag matches and its local
  // time advanced exactly as far as real time, e.g. by 2592000 seconds for u = t + 2592000.
  while (u < limit) {
    u += kStep;
    if (plat_local(u, &lu) == nullptr)
      return -1;
    if (lu.tm_isdst == l0.tm_isdst && ContLoctTmDiff(&lu, &l0) == u - t)
      continue;
    // From here lo lies in t's period and hi does not, with llo holding the local time of lo.
    lo = u - kStep;
    hi = u;
    if (plat_local(lo, &llo) == nullptr)
      return -1;
    found = true;
    break;
  }
  if (!found) {
    if (trc_level() > 1)
      clt_trace("ContLoctGetNextSwitch: did not find next DST switch\n");
    *last = ContLoctHighTime;
    *is_dst = l0.tm_isdst > 0 ? 1 : 0;
    return 0;
  }
  // Bisection keeps that invariant until hi = lo + 1, so lo ends as the last second of t's period.
  while (hi - lo >= 2) {
    int64_t mid = lo + (hi - lo) / 2;
    struct tm lm;
    if (plat_local(mid, &lm) == nullptr)
      return -1;
    if (lm.tm_isdst == llo.tm_isdst && ContLoctTmDiff(&lm, &llo) == mid - lo) {
      lo = mid;
      llo = lm;
    } else {
      hi = mid;
    }
  }
  *last = lo;
  if (trc_level() > 1) {
    char b[32];
    clt_trace("ContLoctGetNextSwitch: next switch: %s, isDst=%d, offset=%ld, time table index %d\n",
              asc_or_empty(&llo, b), *is_dst, (long)(ContLoctTmDiff(&llo, &l0) - (lo - t)),
              clt_map_top);
  }
  return 0;
}

// Makes room for one more entry. false: the build stops, and the caller
// extends the last entry to the end of time.
bool grow_map() {
  if (clt_map_top < clt_map_size)
    return true;
  // Grows by half: 200 entries become 300.
  int new_size = clt_map_size + clt_map_size / 2;
  // The first growth copies the static array to the heap and leaves it in place; later growths use
  // realloc. On failure the old map stays as it was.
  if (clt_map == clt_zone_map) {
    auto *heap = static_cast<CLT_ZONE_ENTRY *>(malloc(sizeof(CLT_ZONE_ENTRY) * new_size));
    if (heap == nullptr)
      return false;
    memcpy(heap, clt_zone_map, sizeof clt_zone_map);
    clt_map = heap;
  } else {
    auto *heap = static_cast<CLT_ZONE_ENTRY *>(realloc(clt_map, sizeof(CLT_ZONE_ENTRY) * new_size));
    if (heap == nullptr)
      return false;
    clt_map = heap;
  }
  clt_map_size = new_size;
  return true;
}

// Builds the map once. false when even the start time cannot be converted:
// the conversion that started the build then fails.
bool build_map() {
  int64_t s = kStartTime;
  struct tm probe;
  if (plat_local(s, &probe) == nullptr) {
    s = 0;
    if (trc_level() > 1)
      clt_trace("localtime_cont: no time stamps before 1.1.1970 possible\n");
    if (plat_local(s, &probe) == nullptr)
      return false;
  }
  // Each pass adds the period [t, n] and starts the next one at n + 1, so the entries are sorted
  // and leave no gaps.
  clt_map_top = 0;
  int64_t t = s;
  for (;;) {
    int dst = 0;
    int64_t n = 0;
    if (next_switch(t, &dst, &n) != 0) {
      if (trc_level() >= 1)
        clt_trace("localtime_cont: error creating time table.\n");
      // An empty map is still published and true returned: every lookup then misses and
      // conversions fall back to UTC.
      clt_map_top = 0;
      break;
    }
    struct tm ut, lt;
    if (plat_utc(t, &ut) == nullptr || plat_local(t, &lt) == nullptr) {
      if (trc_level() >= 1)
        clt_trace("localtime_cont: error creating time table.\n");
      clt_map_top = 0;
      break;
    }
    if (trc_level() == 3) {
      char b1[32], b2[32];
      clt_trace("UTF %s - local %s, time offset %d\n", asc_or_empty(&ut, b1), asc_or_empty(&lt, b2),
                (int)ContLoctTmDiff(&ut, &lt));
      struct tm un, ln;
      if (n != ContLoctHighTime && plat_utc(n, &un) && plat_local(n, &ln))
        clt_trace("UTF %s - local %s, time offset %d\n", asc_or_empty(&un, b1),
                  asc_or_empty(&ln, b2), (int)ContLoctTmDiff(&un, &ln));
    }
    // grow_map fails only when the map is full, so at least 200 entries exist and clt_map_top - 1
    // is valid.
    if (!grow_map()) {
      // Whichever allocation failed, no lookup may look past the last entry.
      clt_map[clt_map_top - 1].end = ContLoctHighTime;
      break;
    }
    CLT_ZONE_ENTRY &e = clt_map[clt_map_top];
    // The first entry reaches back to ContLoctLowTime so that times before the start time still
    // find a period.
    e.start = clt_map_top == 0 ? ContLoctLowTime : t;
    e.end = n;
    // UTC minus local: UTC 12:00 shown locally as 13:00 gives -3600.
    e.offset = ContLoctTmDiff(&ut, &lt);
    e.daylight = dst;
    if (trc_level() > 1)
      clt_trace("time Map [%d]: %ld - %ld , offset = %d   %s\n", clt_map_top, (long)e.start,
                (long)e.end, (int)e.offset, dst ? "dst" : "non dst");
    clt_map_top++;
    if (n == ContLoctHighTime)
      break;
    t = n + 1;
  }
  // Published only after the build, through the exported names.
  cltZoneMap = clt_map;
  cltZoneMapTop = clt_map_top;
  return true;
}

// Builds the map on the first call. false only for the call whose build
// could not start.
bool ensure_map() {
  bool ran = false, ok = true;
  // ran is set only in the thread that performed the build; other callers return true even after a
  // failed build and then see an empty map.
  std::call_once(clt_map_once, [&] {
    ran = true;
    ok = build_map();
  });
  return !ran || ok;
}

// Binary search for the entry with start <= t <= end. Returning once lo equals hi without testing
// that entry relies on the entries covering all times without gaps, as build_map lays them out.
int zone_index(int64_t t) {
  int count = clt_map_top;
  if (count == 0)
    return -1;
  int lo = 0, hi = count - 1, mid = hi / 2;
  for (int pass = 0; pass < count; pass++) {
    if (trc_level() == 3)
      clt_trace("ContLoctGetTimezoneIndex: check index %d, bottom=%d, top=%d, count=%d\n", mid, lo, hi,
                pass);
    if (t < clt_map[mid].start) {
      hi = mid - 1;
    } else if (clt_map[mid].end >= t) {
      lo = hi = mid;
    } else {
      lo = mid + 1;
    }
    if (hi < lo)
      return -1;
    mid = lo + (hi - lo) / 2;
    if (lo == hi) {
      if (trc_level() == 3)
        clt_trace("ContLoctGetTimezoneIndex: Got Index %d: start %ld end %ld   %s\n", mid,
                  (long)clt_map[mid].start, (long)clt_map[mid].end,
                  clt_map[mid].daylight ? "dst" : "non dst");
      return mid;
    }
  }
  return -1;
}

struct tm *map_localtime(const time_t *tp, struct tm *res) {
  // The map is built before the arguments are checked, so even a call with a null result triggers
  // the build.
  bool built = ensure_map();
  if (res == nullptr) {
    if (trc_level() >= 1)
      clt_trace("%s: result pointer is NULL", "ContLoctLocaltimeCont_R");
    return nullptr;
  }
  if (!built)
    return nullptr;
  if (tp == nullptr) {
    memset(res, 0, sizeof *res);
    return res;
  }
  int64_t t = *tp;
  // Kept as the system has always done it: 0 is taken as UTC, whatever the zone.
  if (t == 0)
    return plat_utc(0, res);
  int64_t l;
  int daylight;
  int i = zone_index(t);
  // Without a matching entry the time is shown as UTC with the daylight flag cleared.
  if (i < 0) {
    if (clt_no_map_calls.fetch_add(1, std::memory_order_relaxed) % 40 == 0 && trc_level() >= 1)
      clt_trace("ContLoctLocaltimeCont_R: No time zone information, switch to UTC\n");
    l = t;
    daylight = 0;
  } else {
    // l holds the local time expressed as a UTC time value; plat_utc below turns it into calendar
    // fields.
    const CLT_ZONE_ENTRY *m = clt_map;
    // Times at the ends of the range have no local form (nor a UTC one).
    if (__builtin_sub_overflow(t, m[i].offset, &l))
      return nullptr;
    daylight = m[i].daylight;
    // Only a set-back switch opens a window. With offsets -7200 then -3600 and the switch at S, t
    // in [S, S+3600) gives l = t + 3600 + (S + 7200 - t - 3600) / 2, which runs from S + 5400 to S
    // + 7199.
    if (m[i].start != ContLoctLowTime && t < m[i].start + m[i].offset - m[i - 1].offset)
      l = l + (m[i].start - m[i - 1].offset - l) / 2;
    // The matching half before the switch: with end = S - 1, t in [S-3600, S-1] gives l = t + 7200
    // - (t + 3601 - S) / 2, which runs from S + 3600 to S + 5399. Local time thus covers one hour
    // over two real hours.
    if (m[i].end != ContLoctHighTime && t > m[i].end + m[i].offset - m[i + 1].offset)
      l = l - (m[i + 1].offset + l - m[i].end) / 2;
  }
  // The calendar fields come from gmtime, so only tm_isdst reflects the zone; it is overwritten
  // from the map.
  if (plat_utc(l, res) == nullptr)
    return nullptr;
  res->tm_isdst = daylight;
  if (trc_level() > 1) {
    char b1[32], b2[32], b3[32];
    struct tm u, n;
    clt_trace("Time: %ld, UTC %s - local continous %s - local native %s\n", (long)t,
              plat_utc(t, &u) ? asc_or_empty(&u, b1) : "", asc_or_empty(res, b2),
              plat_local(t, &n) ? asc_or_empty(&n, b3) : "");
  }
  return res;
}

time_t map_mktime(struct tm *tm) {
  // mktime normalizes *tm and decides which reading of a repeated hour it returns; the map step
  // below puts both readings on one continuous time value.
  time_t w0 = mktime(tm);
  int64_t w = w0;
  if (!ensure_map())
    return w0;
  int i = zone_index(w);
  if (i < 0) {
    if (trc_level() > 1)
      clt_trace("ContLoctMktime: No time zone information\n");
  } else {
    const CLT_ZONE_ENTRY *m = clt_map;
    if (m[i].start != ContLoctLowTime) {
      int64_t c = m[i].offset - m[i - 1].offset;
      // This reverses map_localtime. For a local time in the repeated hour, mktime returns w = S +
      // 1800 (standard reading), and 2w - S - 3600 gives S.
      if (m[i].start <= w && w < m[i].start + c)
        w = 2 * w - m[i].start - c;
    }
    if (m[i].end != ContLoctHighTime) {
      int64_t c = m[i + 1].offset - m[i].offset;
      // The daylight reading of the same local time is w = S - 1800, and 3600 + 2w - S also gives
      // S.
      if (m[i].end - c < w && w <= m[i].end)
        w = c + 2 * w - m[i + 1].start;
    }
  }
  if (trc_level() > 1) {
    char b1[32], b2[32];
    struct tm back;
    time_t tw = (time_t)w;
    clt_trace("mktime: %ld,  input %s - reverse check %s\n", (long)w, asc_or_empty(tm, b1),
              map_localtime(&tw, &back) ? asc_or_empty(&back, b2) : "");
  }
  // Lets a mode change made since the last conversion take effect.
  refresh_conversion_mode();
  return (time_t)w;
}

// ---- mode 2: double interval ---------------------------------------------------

bool same_hm(const struct tm &a, const struct tm &b) {
  return a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

// Reduces tm_isdst to 0 or 1; false when the platform cannot convert.
bool is_dst_at(int64_t t, int *dst) {
  struct tm l;
  if (plat_local(t, &l) == nullptr)
    return false;
  *dst = l.tm_isdst > 0;
  return true;
}

// 1 with [start, end) when t lies in a double interval, 0 when not, -1 when a
// conversion fails.
int double_interval(int64_t t, int64_t *start, int64_t *end) {
  // No probe two hours back is made for the first two hours after 1970; such times are never
  // treated as doubled.
  if (t <= 7200)
    return 0;
  struct tm a, b;
  if (plat_local(t, &a) == nullptr)
    return -1;
  // Looks two hours forward from daylight time, or backward from standard time, so only a switch
  // from daylight to standard time within two hours is detected.
  if (plat_local(a.tm_isdst > 0 ? t + 7200 : t - 7200, &b) == nullptr)
    return -1;
  if ((a.tm_isdst > 0) == (b.tm_isdst > 0))
    return 0;

  int64_t shift;
  const struct tm &d = a.tm_isdst > 0 ? a : b;
  const struct tm &s = a.tm_isdst > 0 ? b : a;
  if (a.tm_min == b.tm_min) {
    // The +7200 removes the two hours between the probes: daylight 01:30 with standard 02:30 two
    // hours later gives (1 - 2) * 3600 + 7200 = 3600.
    shift = (int64_t)(d.tm_hour - s.tm_hour) * 3600 + 7200;
    // A probe that crosses midnight, such as daylight 23:30 with standard 00:30, gives 82800 +
    // 7200 - 86400 = 3600.
    if (d.tm_hour > s.tm_hour)
      shift -= 86400;
  } else {
    // Shift not in whole hours: find the last daylight second x and the
    // first later second y that shows the same time of day.
    int64_t x = a.tm_isdst > 0 ? t : t - 7200;
    int dst = 0;
    for (;;) {
      if (!is_dst_at(x + 60, &dst))
        return -1;
      if (!dst)
        break;
      x += 60;
    }
    for (;;) {
      if (!is_dst_at(x + 1, &dst))
        return -1;
      if (!dst)
        break;
      x += 1;
    }
    struct tm lx, ly;
    if (plat_local(x, &lx) == nullptr)
      return -1;
    int64_t y = x + 1;
    // The searches are bounded at two days of minutes and then two hours of seconds; leaving
    // either bound counts as a conversion failure.
    for (int guard = 0;; guard++) {
      if (guard > 2 * 24 * 60 || plat_local(y, &ly) == nullptr)
        return -1;
      if (same_hm(ly, lx))
        break;
      y += 60;
    }
    y -= 60;
    for (int guard = 0;; guard++) {
      if (guard > 2 * 3600 || plat_local(y, &ly) == nullptr)
        return -1;
      if (same_hm(ly, lx) && ly.tm_sec == lx.tm_sec)
        break;
      y += 1;
    }
    shift = y - x;
  }
  if (shift <= 0)
    return 0;

  struct tm lm, lp;
  if (plat_local(t - shift, &lm) == nullptr || plat_local(t + shift, &lp) == nullptr)
    return -1;
  // t lies in the doubled interval only when the wall time also appears one shift earlier or
  // later.
  if (!same_hm(lm, a) && !same_hm(lp, a))
    return 0;

  // Switches usually fall on multiples of the shift, so r and r + shift are tried first as x, the
  // first standard second after daylight time.
  int64_t r = t - (t % shift);
  int64_t x;
  int d0 = 0, d1 = 0;
  if (!is_dst_at(r, &d0) || !is_dst_at(r - 1, &d1))
    return -1;
  if (!d0 && d1) {
    x = r;
  } else {
    if (!is_dst_at(r + shift, &d0) || !is_dst_at(r + shift - 1, &d1))
      return -1;
    if (!d0 && d1) {
      x = r + shift;
    } else {
      // Otherwise the code walks back by minutes and then by seconds from t, or from t + shift
      // when t is daylight, to the last daylight second; x is the second after it.
      int dst = 0;
      int64_t u = t;
      if (!is_dst_at(u, &dst))
        return -1;
      if (dst)
        u = t + shift;
      for (int guard = 0;; guard++) {
        if (guard > 3 * 24 * 60 || !is_dst_at(u, &dst))
          return -1;
        if (dst)
          break;
        u -= 60;
      }
      u += 60;
      for (int guard = 0;; guard++) {
        if (guard > 120 || !is_dst_at(u, &dst))
          return -1;
        if (dst)
          break;
        u -= 1;
      }
      x = u + 1;
    }
  }
  *start = x - shift;
  *end = x + shift;
  return 1;
}

// Non-reentrant form that returns static storage. The guard makes a nested call, for example from
// a trace function, return the last result instead of recursing.
struct tm *old_localtime(const time_t *tp) {
  if (clt_in_localtime) {
    fprintf(stderr, "Recursive call of localtime_cont at %ld\n", tp ? (long)*tp : 0L);
    return clt_last_time != 0 ? &clt_static_tm : &clt_zero_tm;
  }
  if (tp == nullptr)
    return &clt_zero_tm;
  clt_in_localtime = true;
  int64_t t = *tp;
  struct tm *res = &clt_static_tm;
  // A time inside the cached interval skips the search.
  if (t < clt_lt_start || t >= clt_lt_end) {
    int64_t s = 0, e = 0;
    int rc = double_interval(t, &s, &e);
    if (rc == 1) {
      clt_lt_start = s;
      clt_lt_end = e;
    } else if (rc == 0) {
      if (plat_local(t, &clt_static_tm) == nullptr)
        res = &clt_zero_tm;
      clt_last_time = *tp;
      clt_in_localtime = false;
      return res;
    } else {
      // A conversion failure sets ERANGE and returns the zeroed struct.
      errno = ERANGE;
      clt_in_localtime = false;
      return &clt_zero_tm;
    }
  }
  // Halving: with shift 3600 the real interval [x-3600, x+3600) is shown as the local hour
  // starting at x-3600, so t = x shows x-1800.
  if (plat_local(clt_lt_start + (t - clt_lt_start) / 2, &clt_static_tm) == nullptr)
    res = &clt_zero_tm;
  clt_last_time = *tp;
  clt_in_localtime = false;
  return res;
}

struct tm *old_localtime_r(const time_t *tp, struct tm *res) {
  if (tp == nullptr || res == nullptr)
    return nullptr;
  int64_t t = *tp, s = 0, e = 0;
  int rc = double_interval(t, &s, &e);
  if (rc == 0)
    return plat_local(t, res);
  if (rc < 0) {
    errno = ERANGE;
    return nullptr;
  }
  // The interval is not cached here; each call searches again.
  return plat_local(s + (t - s) / 2, res);
}

time_t old_mktime(struct tm *tm) {
  time_t w = mktime(tm);
  if (w < clt_mk_start || w >= clt_mk_end) {
    int64_t s = 0, e = 0;
    int rc = double_interval(w, &s, &e);
    if (rc == 0)
      return w;
    if (rc < 0) {
      fprintf(stderr, "mktime_cont: got NULL from localtime(&t)\n");
      // Returns time value 0 when a conversion fails.
      return 0;
    }
    clt_mk_start = s;
    clt_mk_end = e;
  }
  struct tm copy = *tm;
  w = mktime(&copy);
  // The time is taken as daylight time: a daylight value w = start + k maps to start + 2k, which
  // matches the halving in old_localtime.
  if (copy.tm_isdst != 1) {
    copy.tm_isdst = 1;
    w = mktime(&copy);
  }
  return (time_t)(2 * (int64_t)w - clt_mk_start);
}

} // namespace

KUV_BEGIN_C

const CLT_ZONE_ENTRY *cltZoneMap = clt_zone_map;
// Stays 0 until a mode-1 conversion has built and published the map.
int cltZoneMapTop = 0;
// Sentinels for the open ends of the first and last entries.
const int64_t ContLoctLowTime = INT64_MIN;
const int64_t ContLoctHighTime = INT64_MAX;

// The default branch covers mode 1 and writes into the shared clt_static_tm; modes 2 and 3 return
// static storage as well.
struct tm *localtime_cont(const time_t *t) {
  switch (conversion_mode()) {
  case CONTLOCT_MODE_OLD:
    return old_localtime(t);
  case CONTLOCT_MODE_NATIVE: {
    struct tm *r = t ? localtime(t) : nullptr;
    refresh_conversion_mode();
    return r;
  }
  default:
    return map_localtime(t, &clt_static_tm);
  }
}

struct tm *localtime_cont_r(const time_t *t, struct tm *result) {
  switch (conversion_mode()) {
  case CONTLOCT_MODE_OLD:
    return old_localtime_r(t, result);
  case CONTLOCT_MODE_NATIVE: {
    struct tm *r = (t && result) ? localtime_r(t, result) : nullptr;
    refresh_conversion_mode();
    return r;
  }
  default:
    return map_localtime(t, result);
  }
}

time_t mktime_cont(struct tm *tm) {
  switch (conversion_mode()) {
  case CONTLOCT_MODE_OLD:
    return old_mktime(tm);
  case CONTLOCT_MODE_NATIVE: {
    time_t r = mktime(tm);
    refresh_conversion_mode();
    return r;
  }
  default:
    return map_mktime(tm);
  }
}

// buf needs the 26 bytes of asctime_r.
char *ctime_cont_r(const time_t *t, char *buf) {
  struct tm tm;
  if (localtime_cont_r(t, &tm) == nullptr)
    return nullptr;
  return asctime_r(&tm, buf);
}

char *ctime_cont(const time_t *t) { return ctime_cont_r(t, clt_ctime_text); }

// Clearing the modes makes this call read the parameter through the getter; in mode 1 it also
// builds the zone map.
struct tm *ContLoct_Init(CONTLOCT_GETPARAM getter) {
  clt_getter.store(getter, std::memory_order_relaxed);
  clt_mode.store(0, std::memory_order_relaxed);
  clt_use_mode.store(0, std::memory_order_relaxed);
  time_t now = time(nullptr);
  return localtime_cont(&now);
}

// name is ignored and only the prefix of the value counts. An unknown value stores mode 1, returns
// 1 and prints no message.
int ContLoctSetParam(const char *name, const char *value) {
  const char *msg = nullptr;
  int mode = CONTLOCT_MODE_MAP, rc = 0;
  if (value == nullptr || strncmp(value, "on", 2) == 0) {
    msg = "contloctime: use default implementation.\n";
  } else if (strncmp(value, "off", 3) == 0) {
    mode = CONTLOCT_MODE_NATIVE;
    msg = "contloctime: use native implementation.\n";
  } else if (strncmp(value, "old", 3) == 0) {
    mode = CONTLOCT_MODE_OLD;
    msg = "contloctime: use old implementation.\n";
  } else {
    rc = 1;
  }
  clt_mode.store(mode, std::memory_order_relaxed);
  if (msg != nullptr && clt_trc_func != nullptr && clt_trc_fp != nullptr) {
    bool show;
    // For stderr the message needs "rdisp/TRACE" above 1 or a trace level above 1; for any other
    // file, level 1 is enough.
    if (clt_trc_fp != stderr) {
      show = trc_level() >= 1;
    } else {
      CONTLOCT_GETPARAM g = clt_getter.load(std::memory_order_relaxed);
      const char *v = g ? g("rdisp/TRACE") : nullptr;
      show = (v != nullptr && atoi(v) > 1) || trc_level() > 1;
    }
    if (show)
      clt_trace("%s", msg);
  }
  return rc;
}

// Asking may set the mode from the parameter. The text is copied into one static buffer that each
// call overwrites.
const char *ContLoctGetParam(const char *name) {
  const char *text;
  switch (current_mode()) {
  case CONTLOCT_MODE_OLD:
    text = "old";
    break;
  case CONTLOCT_MODE_NATIVE:
    text = "off";
    break;
  default:
    text = "on";
  }
  snprintf(clt_param_text, sizeof clt_param_text, "%s", text);
  return clt_param_text;
}

int ContLoctTestParam(void) { return 0; }

void ContLoctRegisterTrace(CONTLOCT_TRCFUNC func, FILE *fp) {
  clt_trc_func = func;
  clt_trc_fp = fp;
}

void ContLoctSetTraceLevel(int level) { clt_trace_level.store(level, std::memory_order_relaxed); }

// 0 means now. The result is UTC minus local time, for example -3600 one hour east.
int64_t ContLoctGetTimeZoneOffset(time_t t) {
  if (t == 0)
    t = time(nullptr);
  ensure_map();
  int i = zone_index(t);
  // Without a map conversions fall back to UTC, so the offset is 0.
  return i < 0 ? 0 : clt_map[i].offset;
}

char *ContLoctGetAscTime(const struct tm *tm, char *buf) {
  if (buf == nullptr)
    return nullptr;
  if (tm == nullptr) {
    strcpy(buf, "NULL");
    return buf;
  }
  const char *dst = tm->tm_isdst < 0 ? "dst not def" : tm->tm_isdst > 0 ? "dst" : "non dst";
  // The longest output, "dd.mm.yyyy  hh:mm:ss dst not def" with a short year, fits well inside
  // CONTLOCT_ASCTIME_SIZE.
  snprintf(buf, CONTLOCT_ASCTIME_SIZE, "%02d.%02d.%4d  %02d:%02d:%02d %s", tm->tm_mday, tm->tm_mon + 1,
           tm->tm_year + 1900, tm->tm_hour, tm->tm_min, tm->tm_sec, dst);
  return buf;
}

// a minus b in seconds from the year, day of year and time fields; tm_mon, tm_mday and the zone
// are ignored. Day 1 of 1970 minus day 0 at the same time of day gives 86400.
int64_t ContLoctTmDiff(const struct tm *a, const struct tm *b) {
  int64_t da = days_before_year((int64_t)a->tm_year + 1900) + a->tm_yday;
  int64_t db = days_before_year((int64_t)b->tm_year + 1900) + b->tm_yday;
  return (da - db) * 86400 + (int64_t)(a->tm_hour - b->tm_hour) * 3600 +
         (int64_t)(a->tm_min - b->tm_min) * 60 + (a->tm_sec - b->tm_sec);
}

// 1 inside a doubled interval, 0 outside one, -1 on a conversion failure.
int IsDoubleInterval(time_t t) {
  int64_t s = 0, e = 0;
  return double_interval(t, &s, &e);
}

struct tm *R_localtime(const time_t *t, struct tm *result) { return localtime_r(t, result); }

struct tm *R_gmtime(const time_t *t, struct tm *result) { return gmtime_r(t, result); }

KUV_END_C
