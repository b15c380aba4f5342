// UTF-16 wrappers of file, directory, environment, process and loader calls.
#include "i18n/kuvu16/u16_sys.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <new>
#include <string>

#include "flat/strrfb.h"
#include "i18n/kuvu16/u16_conv.h"
#include "i18n/kuvu16/u16_arg.h"
#include "i18n/kuvu16/u16_trc.h"

using u16arg::Arg;
using u16arg::Path;

namespace {

// Guards the getenv and putenv tables.
pthread_mutex_t nls_mutex = PTHREAD_MUTEX_INITIALIZER;

// Relaxed atomic read of the trace level, so checks made from several threads see a whole value
// without locking.
inline int level() { return __atomic_load_n(&u16_trace_level, __ATOMIC_RELAXED); }

// Converts path into a Path and passes its 8-bit text to call. Returns -1 without calling when the
// conversion fails.
template <class Call>
int onPath(const KUV_UTF16 *path, const char *function, Call call) {
  Path p;
  if (!p.take(path, function, "cpath", "MAX_PATH_LN")) return -1;
  return call(p.text);
}

}  // namespace

int vopenU16(const KUV_UTF16 *path, int flags, va_list ap) {
  mode_t mode = 0;
  // open takes a mode argument only with O_CREAT or O_TMPFILE, so va_arg reads it only then.
  // O_TMPFILE is compared as a whole mask because it shares bits with another flag.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(ap, int));
  Path p;
  if (!p.take(path, "openU16", "cpath", "MAX_PATH_LN")) return -1;
  int fd = open64(p.text, flags, mode);
  if (fd >= 0 && level() > 15) nlsui_traceFopen(path, fd, "openU16", __FILE__, __LINE__);
  return fd;
}

int openU16(const KUV_UTF16 *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = vopenU16(path, flags, ap);
  va_end(ap);
  return fd;
}

FILE *fopenU16(const KUV_UTF16 *path, const KUV_UTF16 *mode) {
  Path p;
  Arg<MAX_MODE_LN> m;
  if (!p.take(path, "fopenU16", "cpath", "MAX_PATH_LN") || !m.take(mode, "fopenU16", "cmode", "MAX_MODE_LN"))
    return nullptr;
  FILE *f = fopen64(p.text, m.text);
  if (f != nullptr && level() > 15) nlsui_traceFopen(path, fileno(f), "fopenU16", __FILE__, __LINE__);
  return f;
}

int renameU16(const KUV_UTF16 *from, const KUV_UTF16 *to) {
  Path f;
  Path t;
  if (!f.take(from, "renameU16", "cfrom", "MAX_PATH_LN") || !t.take(to, "renameU16", "cto", "MAX_PATH_LN"))
    return -1;
  return rename(f.text, t.text);
}

int removeU16(const KUV_UTF16 *path) {
  return onPath(path, "removeU16", [](const char *p) { return remove(p); });
}

int accessU16(const KUV_UTF16 *path, int mode) {
  return onPath(path, "accessU16", [mode](const char *p) { return access(p, mode); });
}

int chdirU16(const KUV_UTF16 *path) {
  return onPath(path, "chdirU16", [](const char *p) { return chdir(p); });
}

int chmodU16(const KUV_UTF16 *path, mode_t mode) {
  return onPath(path, "chmodU16", [mode](const char *p) { return chmod(p, mode); });
}

int mkdirU16(const KUV_UTF16 *path, mode_t mode) {
  return onPath(path, "mkdirU16", [mode](const char *p) { return mkdir(p, mode); });
}

DIR *opendirU16(const KUV_UTF16 *path) {
  Path p;
  if (!p.take(path, "opendirU16", "cdir_name", "MAX_PATH_LN")) return nullptr;
  return opendir(p.text);
}

namespace {

// The next entry through the library's per-thread readdir64; false at the
// end or on an error (errno tells which: 0 at the end).
bool fillEntry(DIR *dir, struct direntU16 *entry, const char *array) {
  // errno is cleared first because readdir64 returns null both at the end and on error, and only
  // errno tells them apart.
  errno = 0;
  struct dirent64 *e = readdir64(dir);
  if (e == nullptr) return false;
  entry->d_ino = e->d_ino;
  // The first letter of array picks the function name used in the diagnostic, since both readers
  // share this helper.
  size_t r = nlsui_Utf8sToU2s_checked(entry->d_name, e->d_name, MAX_PATH_LN, __FILE__, __LINE__,
                                      array[0] == 'w' ? "readdirU16" : "readdir_rU16", array, "MAX_PATH_LN");
  // A result equal to MAX_PATH_LN means the name filled the buffer with no room left for the
  // terminator, so it is treated as a failure.
  if (r == static_cast<size_t>(-1) || r == MAX_PATH_LN) {
    if (errno == 0) errno = EILSEQ;
    return false;
  }
  return true;
}

// Shared by every readdirU16 call, so each call overwrites the entry returned by the one before.
struct direntU16 readdirEntry;

}  // namespace

struct direntU16 *readdirU16(DIR *dir) {
  return fillEntry(dir, &readdirEntry, "w_rc.d_name") ? &readdirEntry : nullptr;
}

int readdir_rU16(DIR *dir, struct direntU16 *entry, struct direntU16 **result) {
  if (fillEntry(dir, entry, "entry->d_name")) {
    if (result != nullptr) *result = entry;
    return 0;
  }
  // On error the error number is returned and *result is left untouched. At the end, 0 is returned
  // and *result is set to null.
  if (errno != 0) return errno;
  if (result != nullptr) *result = nullptr;
  return 0;
}

void *dlopenU16(const KUV_UTF16 *path, int flags) {
  Path p;
  if (!p.take(path, "dlopenU16", "cpath", "MAX_PATH_LN")) return nullptr;
  return dlopen(p.text, flags);
}

void *dlsymU16(void *handle, const KUV_UTF16 *name) {
  Arg<MAX_SYM_LN> n;
  if (!n.take(name, "dlsymU16", "cname", "MAX_SYM_LN")) return nullptr;
  return dlsym(handle, n.text);
}

int systemU16(const KUV_UTF16 *command) {
  // system() is a shell call by definition; the one guard it needs here is
  // that a command cut short never runs in place of the caller's.
  Arg<MAX_COMMAND_LN> c;
  if (!c.take(command, "systemU16", "cstring", "MAX_COMMAND_LN")) return -1;
  return system(c.text);
}

KUV_UTF16 *getcwdU16(KUV_UTF16 *buf, size_t size) {
  if (size == 0) {
    errno = ERANGE;
    return nullptr;
  }
  // Each UTF-16 unit comes from at most 3 UTF-8 bytes, so size 100 asks for 300 bytes. The product
  // saturates at SIZE_MAX instead of wrapping.
  const size_t want = size > SIZE_MAX / 3 ? SIZE_MAX : 3 * size;
  char local[4112];
  // With a caller buffer, the 8-bit path goes to local, capped at MAX_PATH_LN. With none, getcwd
  // allocates the path, which is freed below.
  char *path = buf != nullptr ? getcwd(local, want < MAX_PATH_LN ? want : MAX_PATH_LN) : getcwd(nullptr, want);
  if (path == nullptr) return nullptr;
  KUV_UTF16 *out = buf;
  if (out == nullptr) {
    out = static_cast<KUV_UTF16 *>(malloc(size * sizeof(KUV_UTF16)));
    if (out == nullptr) {
      free(path);
      u16_malloc_error("getcwdU16", __FILE__, __LINE__);
      return nullptr;
    }
  }
  size_t r = Utf8s_To_U16(out, path, size);
  // A result equal to size means the text did not fit with its terminator, reported as ERANGE; -1
  // means a bad sequence, reported as EILSEQ.
  bool ok = r != static_cast<size_t>(-1) && r != size;
  if (r == static_cast<size_t>(-1)) u16_utf8conv_error(out, path, size, __FILE__, __LINE__, "getcwdU16");
  int err = r == size ? ERANGE : EILSEQ;
  // Only memory allocated here is released; on success the caller owns out and frees it with
  // free().
  if (buf == nullptr) {
    free(path);
    if (!ok) free(out);
  }
  if (!ok) {
    errno = err;
    return nullptr;
  }
  return out;
}

namespace {

struct EnvCopy {
  std::string value;  // the UTF-8 value the copy was made from
  KUV_UTF16 *copy;
};

// One copy per variable name. A copy is freed only when its variable is read
// with another value, so copies of other variables stay valid however many
// names are read.
std::map<std::string, EnvCopy> *envCopies;

// Every variable set to the empty string returns this one shared unit, so no copy is kept for it.
const KUV_UTF16 kEmpty[1] = {0};

}  // namespace

KUV_UTF16 *getenvU16(const KUV_UTF16 *name) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  Arg<MAX_ENV_LN> n;
  if (!n.take(name, "getenvU16", "cname", "MAX_ENV_LN")) return nullptr;
  pthread_mutex_lock(&nls_mutex);
  KUV_UTF16 *result = nullptr;
  const char *value = getenv(n.text);
  if (value != nullptr && value[0] == '\0') {
    result = const_cast<KUV_UTF16 *>(kEmpty);
  } else if (value != nullptr) {
    try {
      // The map is created on first use under nls_mutex. Running out of memory here or in the map
      // lands in the same bad_alloc handler.
      if (envCopies == nullptr) envCopies = new std::map<std::string, EnvCopy>();
      auto it = envCopies->find(n.text);
      // An unchanged value returns the same copy, so a pointer a caller already holds stays valid.
      if (it != envCopies->end() && it->second.value == value) {
        result = it->second.copy;
      } else {
        size_t len = strlen(value);
        auto *copy = static_cast<KUV_UTF16 *>(malloc((len + 1) * sizeof(KUV_UTF16)));
        if (copy == nullptr) throw std::bad_alloc();
        if (Utf8s_To_U16(copy, value, len + 1) == static_cast<size_t>(-1)) {
          u16_utf8conv_error(copy, value, len + 1, __FILE__, __LINE__, "getenvU16");
          free(copy);
          errno = EILSEQ;
        } else if (it != envCopies->end()) {
          it->second.value = value;
          free(it->second.copy);
          it->second.copy = result = copy;
        } else {
          // owned frees the copy if emplace throws, and is released once the map holds it.
          std::unique_ptr<KUV_UTF16, decltype(&free)> owned(copy, free);
          envCopies->emplace(n.text, EnvCopy{value, copy});
          result = owned.release();
        }
      }
    } catch (const std::bad_alloc &) {
      u16_malloc_error("getenvU16", __FILE__, __LINE__);
      result = nullptr;
    }
  }
  pthread_mutex_unlock(&nls_mutex);
  return result;
}

namespace {

// The strings handed to putenv, freed once they have left the environment.
char **putenvTable;
// Capacity of putenvTable in entries; it grows by 128 at a time.
int tab_size = 128;
int putenvUsed;

void traceHigh(const char *format, int value) {
  if (level() <= 15) return;
  char text[128];
  snprintf_sRFB(text, sizeof text, format, value);
  u16_traceMsg(text, __FILE__, __LINE__, 1);
}

// Compares pointers, not text, because putenv places the caller's string itself in environ; a
// string replaced by a later setting of its name no longer appears.
bool inEnvironment(const char *s) {
  for (char **e = environ; e != nullptr && *e != nullptr; ++e)
    if (*e == s) return true;
  return false;
}

// Frees what has left the environment and grows the table when little room
// is won. False when the table cannot be made or enlarged.
bool cleanupPutenvTable() {
  // The first call only creates the table.
  if (putenvTable == nullptr) {
    putenvTable = static_cast<char **>(malloc(static_cast<size_t>(tab_size) * sizeof(char *)));
    return putenvTable != nullptr;
  }
  traceHigh("Entering cleanup_putenv_table(). \nAllocated table lines = %i\n", putenvUsed);
  int kept = 0;
  for (int i = 0; i < putenvUsed; ++i) {
    if (inEnvironment(putenvTable[i]))
      putenvTable[kept++] = putenvTable[i];
    else
      free(putenvTable[i]);
  }
  putenvUsed = kept;
  traceHigh("Entries after shrinking: %i\n", putenvUsed);
  // If 24 or more slots are free after pruning, no growth is needed; otherwise the table grows by
  // 128 entries.
  if (tab_size - putenvUsed >= 24) return true;
  auto *grown = static_cast<char **>(realloc(putenvTable, static_cast<size_t>(tab_size + 128) * sizeof(char *)));
  if (grown == nullptr) return false;
  putenvTable = grown;
  tab_size += 128;
  traceHigh("Enlarging table to %i\n", tab_size);
  return true;
}

}  // namespace

int putenvU16(const KUV_UTF16 *string) {
  if (string == nullptr) {
    errno = EINVAL;
    return -1;
  }
  size_t units = strlenU16(string);
  // Each unit needs at most 3 UTF-8 bytes, since a surrogate pair takes 4 bytes for 2 units. Three
  // more bytes cover the terminator: 10 units get 33 bytes.
  size_t size = 3 * units + 3;
  char *text = static_cast<char *>(malloc(size));
  if (text == nullptr) {
    u16_malloc_error("putenvU16", __FILE__, __LINE__);
    return -1;
  }
  U16s_To_Utf8s_U16(text, string, size);
  pthread_mutex_lock(&nls_mutex);
  int rc = 0;
  // After a successful putenv the string belongs to the environment, so it is kept and recorded
  // here, and freed only once cleanupPutenvTable finds it gone.
  if (putenv(text) != 0) {
    free(text);
    rc = -1;
  } else if ((putenvTable == nullptr || putenvUsed == tab_size) && !cleanupPutenvTable()) {
    u16_malloc_error("putenvU16", __FILE__, __LINE__);
    rc = -1;
  } else {
    putenvTable[putenvUsed++] = text;
  }
  pthread_mutex_unlock(&nls_mutex);
  return rc;
}

size_t strftimeU16(KUV_UTF16 *buf, size_t max, const KUV_UTF16 *format, const struct tm *time) {
  if (buf == nullptr || format == nullptr || time == nullptr) return 0;
  Arg<MAX_FORMATSTR_LN> f;
  if (!f.take(format, "strfctimeU16", "cformat", "MAX_FORMATSTR_LN")) return 0;
  char text[256];
  if (strftime(text, sizeof text, f.text, time) == 0) return 0;
  KUV_UTF16 w[MAX_TIMESTR_LN];
  size_t n = Utf8s_To_U16(w, text, MAX_TIMESTR_LN);
  if (n == static_cast<size_t>(-1)) {
    u16_utf8conv_error(w, text, MAX_TIMESTR_LN, __FILE__, __LINE__, "strftimeU16");
    return 0;
  }
  if (n == MAX_TIMESTR_LN) {
    u16_array_short("MAX_TIMESTR_LN", "strftimeU16", "wteststr", __FILE__, __LINE__);
    return 0;
  }
  // max counts the terminator, so 10 converted units need max of at least 11.
  if (n >= max) return 0;
  strcpyU16(buf, w);
  return n;
}

KUV_UTF16 *dlerrorU16(void) {
  static KUV_UTF16 err_msgU[MAX_DB_ERROR_LN];
  const char *e = dlerror();
  if (e == nullptr) return nullptr;
  size_t r = nlsui_Utf8sToU2s_checked(err_msgU, e, MAX_DB_ERROR_LN, __FILE__, __LINE__, "dlerrorU16", "err_msgU",
                                      "MAX_DB_ERROR_LN");
  // err_msgU is static, so the next call overwrites it. Null is returned when no error is pending
  // or the message did not convert or fit.
  return r == static_cast<size_t>(-1) || r == MAX_DB_ERROR_LN ? nullptr : err_msgU;
}

// ---- ecvt -------------------------------------------------------------------

char *nlsui_ecvt(double value, int ndigit, int *decpt, int *sign) {
  // Static, so each call overwrites the digits returned by the one before.
  static char buf[510];
  // At 502 digits the formatted text is a sign, one digit, a point, 501 digits and "e+308": 509
  // characters plus the terminator fills buf.
  if (ndigit > 502) ndigit = 502;
  const int width = ndigit > 0 ? ndigit + 7 : 8;
  const int precision = ndigit > 0 ? ndigit - 1 : 0;
  // '+' always puts a sign in buf[0], so the first digit is in buf[1]. '#' keeps the point even at
  // precision 0. Precision ndigit - 1 plus the leading digit gives ndigit digits.
  snprintf(buf, sizeof buf, "%-+#*.*e", width, precision, value);
  *sign = buf[0] == '-' ? 1 : 0;
  char digits[510];
  size_t n = 0;
  if (isinf(value) || isnan(value)) {
    if (ndigit > 0) digits[n++] = buf[1];
    *decpt = 1;
  } else {
    if (ndigit > 0) digits[n++] = buf[1];
    const char *p = strchr(buf, '.');
    // 1234.5 with ndigit 3 formats as "+1.23e+03", giving digits "123" and decpt 3 + 1 = 4.
    for (++p; *p >= '0' && *p <= '9'; ++p) digits[n++] = *p;
    const char *e = strchr(p, 'e');
    *decpt = value == 0 ? 0 : atoi(e + 1) + 1;
  }
  // The digits are copied back into the static buffer so the returned pointer stays valid after
  // return.
  memcpy(buf, digits, n);
  buf[n] = '\0';
  return buf;
}
