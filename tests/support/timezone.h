// Tests that run in a named time zone. The zone is process-wide, and some
// modules read it once on their first conversion, so a test program sets it
// in a namespace-scope constant before any test runs:
//   const bool zone_set = kuvtest::SetTimeZone("Europe/Berlin");
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace kuvtest {

inline bool SetTimeZone(const char *zone) {
  setenv("TZ", zone, 1);
  tzset();
  return true;
}

// Whether the zone's tzdata is installed (a test without it skips).
inline bool HaveZone(const char *zone) {
  return access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) == 0;
}

// A UTC date and time as seconds since the epoch.
inline time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

}  // namespace kuvtest
