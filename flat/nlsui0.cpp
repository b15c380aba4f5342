// ICU run-time loader and the start-up calls of the UTF-16 text API.
//
// The loader runs once, at the start of a program and before other threads
// use the library; it takes no lock.

#include "flat/nlsui0.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "flat/strrfb.h"
#include "i18n/kuvu16/u16_conv.h"
#include "i18n/kuvu16/u16_trc.h"
#include "krn/uxport/uxlinux.h"

// Each listed ICU function gets a null pointer here. mapGroup fills the pointers of a group in
// list order, so a group that fails partway keeps its earlier pointers set while its flag stays 0.
#define NLSUI_DEFINE_FPTR(lib, name) NLSUI_ICU_FN name##_FPTR = nullptr;
NLSUI_ICU_UTIL(NLSUI_DEFINE_FPTR)
NLSUI_ICU_BIDI(NLSUI_DEFINE_FPTR)
NLSUI_ICU_SHAPING(NLSUI_DEFINE_FPTR)
NLSUI_ICU_NORM(NLSUI_DEFINE_FPTR)
NLSUI_ICU_BREAK(NLSUI_DEFINE_FPTR)
NLSUI_ICU_IDNA(NLSUI_DEFINE_FPTR)
NLSUI_ICU_COLLATION(NLSUI_DEFINE_FPTR)
NLSUI_ICU_TRANS(NLSUI_DEFINE_FPTR)
NLSUI_ICU_CALENDAR(NLSUI_DEFINE_FPTR)
#undef NLSUI_DEFINE_FPTR

unsigned char IcuUtil, IcuBiDi, IcuShaping, IcuNorm, IcuBreak, IcuIDNA, IcuCollation, IcuTrans;
// Once nlsui_set7bitUnicode has set this, loadIcuDo returns 1 before opening anything.
unsigned char KuvWith7bitUnicode = 0;
// Starts at low; nlsui_initLoadIcuTrace replaces it once from NLSUI_INIT_TRACE_LEVEL.
unsigned int nlsui_init_trace_level = NLSUI_TRC_LOW;
// Filled by nlsui_addIcuSearchPath. extraPathPtr stays null until that call, and only then do the
// open functions try the additional directory.
char extraIcuSearchPath[NLSUI_SEARCH_PATH_LN];
char *extraPathPtr = nullptr;
void *libicuucHandle = nullptr;
void *libicui18nHandle = nullptr;

namespace {

// Makes nlsui_initLoadIcuTrace read its variable only on the first call.
bool initTraceRead = false;
// Set only when NLSUI_TRACE_LEVEL is missing. While the variable is present, every loadIcuDo call
// reads it again.
bool traceVariableAbsent = false;
// commonStep runs at most once. Its result, -1 until then, answers every later loadIcuDo call.
int libicuucInitCalled = 0;
int icuucResult = -1;
int i18nStepDone = 0;
// commonStep and i18nStep both call mapIcuUtilFunctions; after one success, later calls return 0
// without resolving again.
bool utilResolved = false;

// The undecorated ICU name and the pointer that receives its address.
struct IcuFunction {
  const char *name;
  NLSUI_ICU_FN *slot;
};

// One table per group, in list order. mapGroup stops at the first name it cannot resolve.
#define NLSUI_ENTRY(lib, name) {#name, &name##_FPTR},
const IcuFunction kUtil[] = {NLSUI_ICU_UTIL(NLSUI_ENTRY)};
const IcuFunction kBidi[] = {NLSUI_ICU_BIDI(NLSUI_ENTRY)};
const IcuFunction kShaping[] = {NLSUI_ICU_SHAPING(NLSUI_ENTRY)};
const IcuFunction kNorm[] = {NLSUI_ICU_NORM(NLSUI_ENTRY)};
const IcuFunction kBreak[] = {NLSUI_ICU_BREAK(NLSUI_ENTRY)};
const IcuFunction kIdna[] = {NLSUI_ICU_IDNA(NLSUI_ENTRY)};
const IcuFunction kCollation[] = {NLSUI_ICU_COLLATION(NLSUI_ENTRY)};
const IcuFunction kTrans[] = {NLSUI_ICU_TRANS(NLSUI_ENTRY)};
const IcuFunction kCalendar[] = {NLSUI_ICU_CALENDAR(NLSUI_ENTRY)};
#undef NLSUI_ENTRY

// ICU's version record and its text form.
typedef void (*IcuGetVersion)(uint8_t info[4]);
// versionText casts the resolved getters and u_versionToString to these types before calling them.
typedef void (*IcuVersionToString)(const uint8_t info[4], char *text);

// Used only to shorten __FILE__ in trace lines.
const char *baseName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Levels are 0, 1, 4 and 16, so "high" shows every message and "none" shows none.
bool tracing(unsigned level) { return nlsui_init_trace_level >= level; }

// One line: the text, at medium and high padded to column 79, then where it
// was written from.
void trace(unsigned level, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Text longer than 8191 bytes is cut by vsnprintf. A medium-level line reads like "Loaded ICU
// common lib: ..." padded to 79 columns, then " [nlsui0.cpp 404] pid = 1234".
void trace(unsigned level, int line, const char *format, ...) {
  if (!tracing(level)) return;
  char text[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Width 0 at low means no padding.
  int width = nlsui_init_trace_level >= NLSUI_TRC_MEDIUM ? 79 : 0;
  fprintf(stderr, "%-*s [%s %d] pid = %d\n", width, text, baseName(__FILE__), line, (int)getpid());
}

// Passes the caller's line, so the trace names the line that wrote it.
#define NLSUI_TRC(level, ...) trace(level, __LINE__, __VA_ARGS__)

void newline(unsigned level) {
  if (tracing(level)) fputc('\n', stderr);
}

const char *orNotSet(const char *value) { return value != nullptr ? value : "<not set>"; }

// Only exact lowercase words match; "HIGH" or "3" yield `otherwise`.
unsigned levelOf(const char *value, unsigned otherwise) {
  if (strcmp(value, "none") == 0) return NLSUI_TRC_NONE;
  if (strcmp(value, "low") == 0) return NLSUI_TRC_LOW;
  if (strcmp(value, "medium") == 0) return NLSUI_TRC_MEDIUM;
  if (strcmp(value, "high") == 0) return NLSUI_TRC_HIGH;
  return otherwise;
}

// Resolves one group from a library; the flag is set only when all are there.
int mapGroup(void *handle, const IcuFunction *group, size_t n, unsigned char *flag) {
  for (size_t i = 0; i < n; ++i) {
    char versioned[128];
    // For example "ubidi_open" becomes "ubidi_open_50".
    snprintf(versioned, sizeof versioned, "%s%s", group[i].name, NLSUI_ICU_SUFFIX);
    void *p = nlsui_dlsym(handle, versioned);
    if (p == nullptr) {
      NLSUI_TRC(NLSUI_TRC_LOW, "symbol load \"%s\" failed", versioned);
      // If nlsui_dlsym already traced the failure at medium or high, it has fetched the pending
      // dlerror text, so this call finds none and prints the placeholder.
      const char *err = dlerror();
      NLSUI_TRC(NLSUI_TRC_LOW, "Error Message: %s", err != nullptr ? err : "<no error message>");
      return -1;
    }
    *group[i].slot = reinterpret_cast<NLSUI_ICU_FN>(p);
  }
  // The calendar group passes null, so it has no availability flag.
  if (flag != nullptr) *flag = 1;
  return 0;
}

// Takes the entry count from the array type.
template <size_t N>
int mapGroup(void *handle, const IcuFunction (&group)[N], unsigned char *flag) {
  return mapGroup(handle, group, N, flag);
}

// A version of the loaded ICU as text; `text` holds at least 32 bytes.
const char *versionText(NLSUI_ICU_FN get, char *text) {
  // Callers reach this only after the util group, which holds u_versionToString, has been
  // resolved.
  uint8_t info[4] = {0, 0, 0, 0};
  text[0] = '\0';
  reinterpret_cast<IcuGetVersion>(get)(info);
  reinterpret_cast<IcuVersionToString>(u_versionToString_FPTR)(info, text);
  return text;
}

// Returns 0 when the common library opens and all six of its groups resolve. Without the library
// and with may_fail false, the process exits unless NLSUI_7BIT_FALLBACK is set, to any value.
int commonStep(bool may_fail) {
  if (openLibIcuUc() == nullptr) {
    if (!may_fail) {
      if (getenv("NLSUI_7BIT_FALLBACK") == nullptr) {
        NLSUI_TRC(NLSUI_TRC_HIGH,
                  "Terminating.\n   You may set the environment variable NLSUI_7BIT_FALLBACK to run the program\n"
                  "   without the ICU libraries in an emergency mode.");
        // exit(-1) gives the parent an exit status of 255.
        exit(-1);
      }
      NLSUI_TRC(NLSUI_TRC_LOW, "Environment variable NLSUI_7BIT_FALLBACK is set.");
    }
    return -1;
  }
  // Util comes first because versionText needs u_versionToString. The || chain stops at the first
  // group that fails, so later groups stay unresolved.
  if (mapIcuUtilFunctions() != 0 || mapUbidiFunctions() != 0 ||
      mapGroup(libicuucHandle, kShaping, &IcuShaping) != 0 || mapUnormFunctions() != 0 ||
      mapUbrkFunctions() != 0 || mapGroup(libicuucHandle, kIdna, &IcuIDNA) != 0) {
    return -1;
  }
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "Compiled with ICU version %s", NLSUI_ICU_VERSION);
  // The version getters are called only when the result will be printed.
  if (tracing(NLSUI_TRC_MEDIUM)) {
    char text[32];
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "Running with ICU version %s", versionText(u_getVersion_FPTR, text));
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "ICU uses Unicode version %s", versionText(u_getUnicodeVersion_FPTR, text));
  }
  return 0;
}

// Runs even when commonStep failed after opening the common library. Any failing i18n group closes
// the library again and clears the collation and transliteration flags.
void i18nStep() {
  if (libicuucHandle == nullptr) return;
  libicui18nHandle = openLibIcuI18n();
  if (libicui18nHandle != nullptr && mapIcuUtilFunctions() == 0 &&
      mapGroup(libicui18nHandle, kCollation, &IcuCollation) == 0 &&
      mapGroup(libicui18nHandle, kTrans, &IcuTrans) == 0 && mapUcalFunctions() == 0) {
    return;
  }
  closeLibIcuI18n();
  IcuCollation = 0;
  IcuTrans = 0;
}

void clearFlags() {
  IcuUtil = IcuBiDi = IcuShaping = IcuNorm = IcuBreak = IcuIDNA = IcuCollation = IcuTrans = 0;
}

// Opens a library in the additional directory; null when the joined path
// does not fit or the library is not there.
void *openInExtraPath(const char *name, char *path) {
  // `path` must hold NLSUI_MAX_PATH_LN bytes.
  if (nlsui_build_full_path(extraPathPtr, name, path) != 0) return nullptr;
  return nlsui_dlopen(path);
}

} // namespace

// An unknown value sets the level to low. At high, a blank line and a confirmation are printed
// first.
void nlsui_initLoadIcuTrace(void) {
  if (initTraceRead) return;
  initTraceRead = true;
  const char *value = getenv("NLSUI_INIT_TRACE_LEVEL");
  if (value == nullptr) return;
  nlsui_init_trace_level = levelOf(value, NLSUI_TRC_LOW);
  if (nlsui_init_trace_level == NLSUI_TRC_HIGH) {
    newline(NLSUI_TRC_HIGH);
    NLSUI_TRC(NLSUI_TRC_HIGH, "NLSUI_INIT_TRACE_LEVEL set to 'high'");
  }
}

void *nlsui_dlopen(const char *path) {
  // With RTLD_LAZY, function references inside the library are bound on their first call, not
  // here.
  void *h = dlopen(path, RTLD_LAZY);
  if (h != nullptr) {
    NLSUI_TRC(NLSUI_TRC_HIGH, "Library handle for %s: %p", path, h);
  } else if (tracing(NLSUI_TRC_HIGH)) {
    NLSUI_TRC(NLSUI_TRC_HIGH, "Could not open %s shared library %s", "ICU", path);
    const char *err = dlerror();
    NLSUI_TRC(NLSUI_TRC_HIGH, "Error message: \"%s\"", err != nullptr ? err : "<no error message>");
  }
  return h;
}

void *nlsui_dlsym(void *handle, const char *name) {
  void *p = dlsym(handle, name);
  if (p != nullptr) {
    NLSUI_TRC(NLSUI_TRC_HIGH, "Function pointer for %s: %p", name, p);
  } else if (tracing(NLSUI_TRC_MEDIUM)) {
    const char *err = dlerror();
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "dlsym %s failed with error: %s", name, err != nullptr ? err : "<no error message>");
  }
  return p;
}

void nlsui_dlclose(void *handle) {
  // dlclose returns nonzero on failure; success is silent.
  if (dlclose(handle) == 0) return;
  NLSUI_TRC(NLSUI_TRC_HIGH, "Could not close shared library handle %p", handle);
  if (tracing(NLSUI_TRC_HIGH)) {
    const char *err = dlerror();
    NLSUI_TRC(NLSUI_TRC_HIGH, "Error message: %s", err != nullptr ? err : "<no error message>");
  }
}

// Rejects the pair when dir length + name length + 2 exceeds 4097; the 2 covers the slash and the
// terminator. Example: "/opt/icu" (8) and "libicuuc.so.50" (14) give "/opt/icu/libicuuc.so.50". An
// empty dir yields the bare name, and a dir that already ends in '/' gets no second slash.
int nlsui_build_full_path(const char *dir, const char *name, char *out) {
  // The directory may lie in the output buffer.
  char saved[NLSUI_MAX_PATH_LN + 1];
  // strnlen stops at 4098 bytes, so an over-long input is rejected without being read to its end.
  size_t dirLen = strnlen(dir, NLSUI_MAX_PATH_LN + 1);
  size_t nameLen = strnlen(name, NLSUI_MAX_PATH_LN + 1);
  if (dirLen + nameLen + 2 > NLSUI_MAX_PATH_LN) {
    NLSUI_TRC(NLSUI_TRC_LOW, "Path %.*s/%.*s exceeds MAX_PATH_LN", (int)dirLen, dir, (int)nameLen, name);
    out[0] = '\0';
    return -1;
  }
  // Copied aside before out[0] is cleared, because clearing it would otherwise empty a dir that
  // lies in out.
  memcpy(saved, dir, dirLen);
  out[0] = '\0';
  size_t n = dirLen;
  memcpy(out, saved, n);
  if (n > 0 && out[n - 1] != '/') out[n++] = '/';
  memcpy(out + n, name, nameLen);
  out[n + nameLen] = '\0';
  return 0;
}

// extraPathPtr is set even when the buffer ends up empty. Later opens then join "" with the name,
// which yields the bare name and repeats the loader's own search.
char *nlsui_addIcuSearchPath(const char *path) {
  // A path that does not fit leaves the buffer empty.
  if (path == nullptr || strcpy_sRFB(extraIcuSearchPath, sizeof extraIcuSearchPath, path) != 0) {
    extraIcuSearchPath[0] = '\0';
  }
  extraPathPtr = extraIcuSearchPath;
  return extraIcuSearchPath;
}

// Both only return 0.
int useFallBackCtype(void) { return 0; }
int useICUCtype(void) { return 0; }

// Tries the bare name through the dynamic loader's search first, then the additional directory.
// The handle of the data library is not kept.
void *openLibIcuUc(void) {
  NLSUI_TRC(NLSUI_TRC_HIGH, "Program is compiled with ICU version %s", NLSUI_ICU_VERSION);
  NLSUI_TRC(NLSUI_TRC_HIGH, "Required ICU library files: %s %s %s", NLSUI_ICUUC_LIB, NLSUI_ICUDATA_LIB,
            NLSUI_ICUI18N_LIB);
  newline(NLSUI_TRC_HIGH);
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "Searching for libicuuc in environment path LD_LIBRARY_PATH");
  NLSUI_TRC(NLSUI_TRC_HIGH, "LD_LIBRARY_PATH is set to %s ", orNotSet(getenv("LD_LIBRARY_PATH")));
  libicuucHandle = nlsui_dlopen(NLSUI_ICUUC_LIB);
  if (libicuucHandle != nullptr) {
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "Loaded ICU common lib: %s", NLSUI_ICUUC_LIB);
    return libicuucHandle;
  }
  if (extraPathPtr != nullptr) {
    char path[NLSUI_MAX_PATH_LN];
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "Searching for libicuuc in additional path %s", extraPathPtr);
    // The common library needs the data library; from this directory the
    // dynamic loader would not find it by itself.
    if (openInExtraPath(NLSUI_ICUDATA_LIB, path) != nullptr) {
      NLSUI_TRC(NLSUI_TRC_MEDIUM, "Loaded ICU data lib: %s", path);
    }
    libicuucHandle = openInExtraPath(NLSUI_ICUUC_LIB, path);
    if (libicuucHandle != nullptr) {
      NLSUI_TRC(NLSUI_TRC_MEDIUM, "Loaded ICU common lib: %s", path);
      return libicuucHandle;
    }
  }
  NLSUI_TRC(NLSUI_TRC_LOW,
            "Could not open the ICU common library.\n   The following files must be in the path described by\n"
            "   the environment variable \"LD_LIBRARY_PATH\":\n   %s, %s, %s",
            NLSUI_ICUUC_LIB, NLSUI_ICUDATA_LIB, NLSUI_ICUI18N_LIB);
  NLSUI_TRC(NLSUI_TRC_LOW, "LD_LIBRARY_PATH is currently set to %s ", orNotSet(getenv("LD_LIBRARY_PATH")));
  // The hint appears only at low and medium, since high already prints the details.
  if (tracing(NLSUI_TRC_LOW) && !tracing(NLSUI_TRC_HIGH)) {
    NLSUI_TRC(NLSUI_TRC_LOW, "Set the environment variable NLSUI_INIT_TRACE_LEVEL to 'high' to see more details.");
  }
  return nullptr;
}

// Same search order as the common library, without the data library. The caller stores the
// returned handle.
void *openLibIcuI18n(void) {
  newline(NLSUI_TRC_HIGH);
  NLSUI_TRC(NLSUI_TRC_MEDIUM, "Searching for libicui18n in environment path LD_LIBRARY_PATH");
  NLSUI_TRC(NLSUI_TRC_HIGH, "LD_LIBRARY_PATH is set to %s ", orNotSet(getenv("LD_LIBRARY_PATH")));
  void *h = nlsui_dlopen(NLSUI_ICUI18N_LIB);
  if (h != nullptr) {
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "Loaded ICU i18n lib: %s from environment path", NLSUI_ICUI18N_LIB);
    return h;
  }
  if (extraPathPtr != nullptr) {
    char path[NLSUI_MAX_PATH_LN];
    NLSUI_TRC(NLSUI_TRC_MEDIUM, "Searching for libicui18n in additional path %s", extraPathPtr);
    h = openInExtraPath(NLSUI_ICUI18N_LIB, path);
    if (h != nullptr) {
      NLSUI_TRC(NLSUI_TRC_MEDIUM, "Loaded ICU I18n lib: %s", path);
      return h;
    }
  }
  NLSUI_TRC(NLSUI_TRC_LOW, "Could not open the ICU i18n library");
  return nullptr;
}

void closeLibIcuI18n(void) {
  // Printed even when no handle is open.
  NLSUI_TRC(NLSUI_TRC_LOW, "%s is closed again", NLSUI_ICUI18N_LIB);
  if (libicui18nHandle != nullptr) {
    nlsui_dlclose(libicui18nHandle);
    libicui18nHandle = nullptr;
  }
}

int mapIcuUtilFunctions(void) {
  if (utilResolved) return 0;
  int rc = mapGroup(libicuucHandle, kUtil, &IcuUtil);
  utilResolved = rc == 0;
  return rc;
}

// These three carry no guard, so each call resolves its group again.
int mapUbidiFunctions(void) { return mapGroup(libicuucHandle, kBidi, &IcuBiDi); }
int mapUnormFunctions(void) { return mapGroup(libicuucHandle, kNorm, &IcuNorm); }
int mapUbrkFunctions(void) { return mapGroup(libicuucHandle, kBreak, &IcuBreak); }
// Resolves from the i18n library and records no flag.
int mapUcalFunctions(void) { return mapGroup(libicui18nHandle, kCalendar, nullptr); }

// Reads the trace settings, then the 7-bit switch, then runs the two loading steps once each.
// Every later call returns the stored outcome of the common step.
int loadIcuDo(bool may_fail) {
  nlsui_initLoadIcuTrace();
  if (!traceVariableAbsent) {
    const char *value = getenv("NLSUI_TRACE_LEVEL");
    if (value == nullptr) {
      traceVariableAbsent = true;
    } else {
      // Text that is not recognised keeps the current u16_trace_level value; "medium" gives 4.
      int level = (int)levelOf(value, (unsigned)u16_trace_level);
      u16_trace_level = 0;
      nlsui_set_trace(nullptr, level);
    }
  }
  newline(NLSUI_TRC_HIGH);
  NLSUI_TRC(NLSUI_TRC_HIGH, "loadIcuDo() is called");
  // Checked after the trace setup, so the message below can still appear. Flags set by an earlier
  // successful load are not cleared on this path.
  if (KuvWith7bitUnicode) {
    NLSUI_TRC(NLSUI_TRC_HIGH, "ICU shared libraries are not loaded");
    return 1;
  }
  if (!libicuucInitCalled) {
    libicuucInitCalled = 1;
    icuucResult = commonStep(may_fail);
  }
  if (!i18nStepDone) {
    i18nStepDone = 1;
    i18nStep();
  }
  // A failed common step clears every flag, including those i18nStep set, on each call. Opened
  // handles stay open.
  if (icuucResult != 0) {
    NLSUI_TRC(NLSUI_TRC_LOW, "ICU shared libraries are not loaded");
    clearFlags();
    return 1;
  }
  return 0;
}

int loadIcu(bool may_fail) { return loadIcuDo(may_fail); }

int nlsui_initialize(void) {
  // may_fail is false, and the load result is ignored; only the profiling set-up decides the
  // return value.
  loadIcuDo(false);
  return Linux_initialize_gmon();
}

// Has effect only before the first loadIcuDo call; after a load, later calls merely return 1.
void nlsui_set7bitUnicode(void) {
  nlsui_initLoadIcuTrace();
  NLSUI_TRC(NLSUI_TRC_HIGH, "nlsui_set7bitUnicode() is called");
  KuvWith7bitUnicode = 1;
}

// Null argv entries are skipped. For example {"prog", "-x"} gives "prog -x". The loop conditions
// stop at 256 characters, so line, at 257 bytes, always holds the terminator.
void nlsui_store_cmdline(int argc, char **argv) {
  char line[NLSUI_CMDLINE_LN + 1];
  size_t n = 0;
  for (int i = 0; i < argc && argv != nullptr && n < NLSUI_CMDLINE_LN; ++i) {
    if (argv[i] == nullptr) continue;
    if (n > 0) line[n++] = ' ';
    for (const char *p = argv[i]; *p != '\0' && n < NLSUI_CMDLINE_LN; ++p) {
      line[n++] = (*p & 0x80) != 0 ? '#' : *p;
    }
  }
  line[n] = '\0';
  u16_set_cmdline(line);
}
