// The library's own calls: version record, initialisation, properties, the
// configuration directory, trace callbacks and memory PSEs.
#include "platform/kuvcrypto/kuvcrint.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#define API extern "C" __attribute__((visibility("default")))

namespace {
// Built once during static initialisation and never changed afterwards. kuvcr_get_version hands
// out a pointer to this very object, so callers share it for the whole life of the process.
const KUVCR_VERSION version_record = [] {
  KUVCR_VERSION v{};
  v.major = 8;
  v.minor = 5;
  v.patch = 0;
  v.patch_level = 0;
  v.suffix = "";
  v.build = "stand-in on OpenSSL 3";
#ifdef KUVCR_SHORT_VERSION
  v.length = 44; // a record from before the multi-threading flag
#else
  v.length = sizeof(KUVCR_VERSION);
#endif
  v.multithreaded = 1;
  v.version = "KuvCryptoLib 8.5.0 pl0 (stand-in on OpenSSL 3) MT-safe";
  v.nonblocking = 1;
  return v;
}();

// Written only by kuvcr_set_property_int. kuvcr_init fails only when it holds exactly 1; every
// other stored value lets initialisation succeed.
std::atomic<int> fips{0};
// Both callbacks are atomics so that any thread can trace without a lock. A null trace callback
// turns tracing off whatever the level callback is.
std::atomic<kuvcr_level_cb> level_callback{nullptr};
std::atomic<kuvcr_trace_cb> trace_callback{nullptr};

// This mutex guards dir_known, dir_value and dir_source together. An empty dir_value means no
// directory is known, and kuvcr_get_velmordir then reports null.
std::mutex dir_mutex;
bool dir_known = false;
char dir_value[1024];
const char *dir_source = "<not set>";

std::mutex pse_mutex;
std::map<std::string, std::string> memory_pses;
unsigned memory_pse_counter = 0;

// The caller must hold dir_mutex. VELMORDIR is consulted at most once, because dir_known is set
// first. It is also never consulted after kuvcr_set_velmordir has set dir_known. An empty value,
// or one of 1024 bytes or more, is ignored: dir_value stays empty and dir_source stays "<not
// set>".
void read_environment_dir() {
  if (dir_known) return;
  dir_known = true;
  const char *env = getenv("VELMORDIR");
  if (env != nullptr && env[0] != 0 && strlen(env) < sizeof dir_value) {
    strcpy(dir_value, env);
    dir_source = "environment variable VELMORDIR";
  }
}

// BIO methods are OpenSSL objects that point into this library: freed when
// it is unloaded, so nothing of it stays behind inside OpenSSL.
__attribute__((destructor)) void unload() {
  kcr_free_methods();
  kcr_free_facts();
}
} // namespace

// The threshold is the level callback's result, or 1 when no level callback is registered. For
// example, with no level callback, level 1 is traced and level 2 is not.
bool kcr_trace_on(int level) {
  if (trace_callback.load() == nullptr) return false;
  kuvcr_level_cb lc = level_callback.load();
  return level <= (lc != nullptr ? lc() : 1);
}

void kcr_trace(int level, const char *detail, const char *fmt, ...) {
  kuvcr_trace_cb trace = trace_callback.load();
  if (trace == nullptr || !kcr_trace_on(level)) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf truncates longer text to 1023 characters plus the terminator.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  trace(level, "kuvcrypto", detail, text);
}

// The text is copied out while the lock is held. The caller can then parse it after the lock is
// released, even if another thread deletes or reloads the entry meanwhile.
bool kcr_memory_pse(const char *name, std::string *data) {
  std::lock_guard<std::mutex> g(pse_mutex);
  auto it = memory_pses.find(name);
  if (it == memory_pses.end()) return false;
  *data = it->second;
  return true;
}

API int kuvcr_init(void) {
  // There is no FIPS mode in this library.
  if (fips.load() == 1) {
    kcr_error(KUVCR_E_FIPS, "FIPS 140-2 mode is not available");
    return static_cast<int>(KUVCR_E_FIPS);
  }
  return 0;
}

API int kuvcr_done(void) { return 0; }

#ifndef KUVCR_OMIT_VERSION
API int kuvcr_get_version(const KUVCR_VERSION **record) {
  if (record == nullptr) return 1;
  *record = &version_record;
  return 0;
}
#endif

API int kuvcr_get_velmordir(const char **source, const char **dir) {
  std::lock_guard<std::mutex> g(dir_mutex);
  read_environment_dir();
  if (source != nullptr) *source = dir_source;
  // A null dir means no directory was set and VELMORDIR was unusable.
  if (dir != nullptr) *dir = dir_value[0] != 0 ? dir_value : nullptr;
  return 0;
}

API int kuvcr_set_velmordir(const char *dir) {
  // Input is rejected before the lock is taken. A success sets dir_known, so VELMORDIR is never
  // read after this call.
  if (dir == nullptr || dir[0] == 0 || strlen(dir) >= sizeof dir_value) return KUVCR_DIR_FAILED;
  std::lock_guard<std::mutex> g(dir_mutex);
  dir_known = true;
  strcpy(dir_value, dir);
  dir_source = "kuvcr_set_velmordir()";
  return 0;
}

// No configuration entries are known.
API int kuvcr_config(const char *, const char *) { return KUVCR_DIR_FAILED; }

API int kuvcr_set_property_int(const char *name, int value) {
  if (name == nullptr || strcmp(name, KUVCR_PROP_FIPS) != 0) return static_cast<int>(KUVCR_E_UNKNOWN_PROPERTY);
  fips.store(value);
  return 0;
}

API int kuvcr_get_property_int(const char *name, int *value) {
  if (name == nullptr || value == nullptr || strcmp(name, KUVCR_PROP_FIPS) != 0)
    return static_cast<int>(KUVCR_E_UNKNOWN_PROPERTY);
  // The property reads back whether the mode is active, which it never is.
  *value = 0;
  return 0;
}

API int Kuvcryptolib_RegisterTraceCallback(kuvcr_level_cb level_cb, kuvcr_trace_cb trace_cb) {
  level_callback.store(level_cb);
  trace_callback.store(trace_cb);
  return 0;
}

API int Kuvcryptolib_SetTraceLevel(int) { return 0; }

// Names are the prefix followed by a counter that starts at 1. The returned pointer aims at the
// map's key, which stays valid until kuv_delete_memory_PSE erases that entry. If emplace meets an
// existing name, it keeps that entry and returns its name.
API int kuv_create_memory_PSE(const char **name) {
  if (name == nullptr) return 1;
  std::lock_guard<std::mutex> g(pse_mutex);
  char buf[64];
  snprintf(buf, sizeof buf, "%s%u", KUVCR_MEMPSE_PREFIX, ++memory_pse_counter);
  auto it = memory_pses.emplace(buf, std::string()).first;
  *name = it->first.c_str();
  return 0;
}

API int kuv_load_memory_PSE(const char *name, const void *data, int length) {
  if (name == nullptr || data == nullptr || length <= 0 || length > (1 << 20)) {
    kcr_error(KUVCR_E_BAD_ARGUMENT, "memory PSE: no name or no data");
    return 1;
  }
  KcrPse pse;
  // The whole text is parsed before the lock is taken, so only text that kcr_pse_parse accepts is
  // stored. The parsed objects are discarded; only the raw bytes are kept. A later load into the
  // same name replaces the bytes.
  if (!kcr_pse_parse(static_cast<const char *>(data), length, name, &pse)) return 1;
  std::lock_guard<std::mutex> g(pse_mutex);
  auto it = memory_pses.find(name);
  if (it == memory_pses.end()) {
    kcr_error(KUVCR_E_PSE_NOT_FOUND, "memory PSE \"%.128s\" does not exist", name);
    return 1;
  }
  it->second.assign(static_cast<const char *>(data), length);
  return 0;
}

API int kuv_delete_memory_PSE(const char *name) {
  if (name == nullptr) return 1;
  std::lock_guard<std::mutex> g(pse_mutex);
  // The result is 0 only when exactly one entry was removed, so an unknown name gives 1.
  return memory_pses.erase(name) == 1 ? 0 : 1;
}
