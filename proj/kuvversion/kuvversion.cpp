/*
 * Reads version texts either from the build's own values or from a file that holds them as
 * NUL-ended "Key: value" records, each following a marker. GetKUVFileVersionEx scans the file in
 * blocks with a byte matcher for the marker, then copies each record and hands it to Found. Found
 * keeps its own strdup copies of four texts and notes whether a level record appeared; the scan
 * stops once every asked-for value is in. On success the caller receives those heap strings; on
 * failure they are freed and 0 is returned.
 */
#include "proj/kuvversion/kuvversion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t kBlock = 8192;
constexpr char kMarker[] = KUV_VERSION_MARKER;
// The length leaves out the literal's terminating NUL.
constexpr size_t kMarkerLen = sizeof kMarker - 1;

const char kFileVersionKey[] = "FileVersion: ";
const char kProductVersionKey[] = "ProductVersion: ";
const char kPlatformKey[] = "Platform: ";
const char kSpecialBuildKey[] = "SpecialBuild: ";
const char kLevelKey[] = "CompatibilityLevel: ";

// The value after key when the record starts with it, else nullptr.
const char *valueOf(const char *record, const char *key) {
  size_t n = strlen(key);
  // The key must open the record: "Platform: x64" with kPlatformKey yields "x64".
  return strncmp(record, key, n) == 0 ? record + n : nullptr;
}

// Replaces *slot with a copy of a non-empty value.
void take(char **slot, const char *value) {
  // An absent or empty value keeps any text found earlier, so a later record without the key does
  // not erase it.
  if (value == nullptr || value[0] == '\0')
    return;
  char *copy = strdup(value);
  if (copy == nullptr)
    return;
  free(*slot);
  *slot = copy;
}

struct Found {
  char *texts[4] = {nullptr, nullptr, nullptr, nullptr};
  bool level = false;
  bool complete(bool levelAsked) const {
    return texts[0] && texts[1] && texts[2] && texts[3] && (!levelAsked || level);
  }
  void record(const char *r, int *number, int *levelOut) {
    take(&texts[0], valueOf(r, kFileVersionKey));
    // Only the leading digits count: "12.3.4" gives 12.
    if (const char *v = valueOf(r, kFileVersionKey); v != nullptr && v[0] != '\0' && number != nullptr)
      *number = (int)strtol(v, nullptr, 10);
    take(&texts[1], valueOf(r, kProductVersionKey));
    take(&texts[2], valueOf(r, kPlatformKey));
    take(&texts[3], valueOf(r, kSpecialBuildKey));
    // A level record counts as seen even when its value is empty or not a number.
    if (const char *v = valueOf(r, kLevelKey); v != nullptr) {
      level = true;
      if (levelOut != nullptr)
        *levelOut = (int)strtol(v, nullptr, 10);
    }
  }
};

void hand_out(char *texts[4], char **a, char **b, char **c, char **d) {
  *a = texts[0];
  *b = texts[1];
  *c = texts[2];
  *d = texts[3];
}

// Answers from the compiled-in values, with the same string ownership as the file path; it always
// reports success.
int own(char **fileVersion, char **productVersion, char **platform, char **specialBuild, int *number, int *level) {
  char *texts[4] = {strdup(KUV_FILE_VERSION), strdup(KUV_PRODUCT_VERSION), strdup(KUV_PLATFORM),
                    strdup(KUV_SPECIAL_BUILD)};
  hand_out(texts, fileVersion, productVersion, platform, specialBuild);
  if (number != nullptr)
    *number = (int)strtol(KUV_FILE_VERSION, nullptr, 10);
  if (level != nullptr)
    *level = (int)strtol(KUV_COMPATIBILITY_LEVEL, nullptr, 10);
  return 1;
}

} // namespace

KUV_API int GetKUVFileVersionEx(const char *path, char **fileVersion, char **productVersion, char **platform,
                                char **specialBuild, int *fileVersionNumber, int *compatibilityLevel) {
  if (fileVersion == nullptr || productVersion == nullptr || platform == nullptr || specialBuild == nullptr)
    return 0;
  if (path == nullptr)
    return own(fileVersion, productVersion, platform, specialBuild, fileVersionNumber, compatibilityLevel);
  *fileVersion = *productVersion = *platform = *specialBuild = nullptr;
  if (compatibilityLevel != nullptr)
    *compatibilityLevel = -1;
  FILE *f = fopen(path, "rb");
  if (f == nullptr)
    return 0;
  bool levelAsked = compatibilityLevel != nullptr;
  Found found;
  unsigned char block[kBlock];
  size_t matched = 0;
  // Inside a record: its bytes so far (the matcher rests meanwhile).
  bool inRecord = false;
  char record[KUV_VERSION_RECORD_MAX + 1];
  size_t recordLen = 0;
  bool done = false;
  size_t n;
  while (!done && (n = fread(block, 1, sizeof block, f)) > 0) {
    for (size_t i = 0; i < n && !done; ++i) {
      unsigned char c = block[i];
      if (inRecord) {
        // A record ends at a NUL or once KUV_VERSION_RECORD_MAX bytes are held; in the second case
        // the byte that cut it goes on to the matcher.
        if (c != '\0' && recordLen < KUV_VERSION_RECORD_MAX) {
          record[recordLen++] = (char)c;
          continue;
        }
        record[recordLen] = '\0';
        inRecord = false;
        found.record(record, fileVersionNumber, compatibilityLevel);
        done = found.complete(levelAsked);
        // A byte that ended a cut record may begin the next marker.
        if (c == '\0')
          continue;
      }
      if (c == (unsigned char)kMarker[matched]) {
        if (++matched == kMarkerLen) {
          matched = 0;
          inRecord = true;
          recordLen = 0;
        }
      } else {
        // After a mismatch the matcher starts over, counting the byte as a fresh start only if it
        // equals the marker's first byte.
        matched = c == (unsigned char)kMarker[0] ? 1 : 0;
      }
    }
  }
  // A record that runs to the end of the file, with no closing NUL, is still taken.
  if (!done && inRecord) {
    record[recordLen] = '\0';
    found.record(record, fileVersionNumber, compatibilityLevel);
    done = found.complete(levelAsked);
  }
  fclose(f);
  // A file with all four texts but no level record is accepted, with level 0.
  if (!done && found.complete(false) && levelAsked && !found.level) {
    *compatibilityLevel = 0;
    done = true;
  }
  if (!done) {
    // Partial finds are freed, so the caller owns nothing after a 0 return.
    for (char *&t : found.texts) {
      free(t);
      t = nullptr;
    }
    return 0;
  }
  hand_out(found.texts, fileVersion, productVersion, platform, specialBuild);
  return 1;
}

KUV_API int GetKUVFileVersion(const char *path, char **fileVersion, char **productVersion, char **platform,
                              char **specialBuild) {
  // Passing null for the number and the level means neither is filled in and no level record is
  // required.
  return GetKUVFileVersionEx(path, fileVersion, productVersion, platform, specialBuild, nullptr, nullptr);
}
