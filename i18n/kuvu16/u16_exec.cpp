// UTF-16 wrappers of the exec family: the path and every argument go to the
// system as UTF-8. The macOS library has none of them.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "i18n/kuvu16/u16_arg.h"
#include "i18n/kuvu16/u16_sys.h"
#include "i18n/kuvu16/u16_trc.h"

using u16arg::Path;

namespace {

// Converted arguments on the heap, ended by a null pointer.
class ArgList {
public:
  // Owns every malloc'd string it holds and frees them on destruction, so each early return in the
  // exec helpers releases what was converted; copying is deleted to prevent a double free.
  ArgList() = default;
  ArgList(const ArgList &) = delete;
  ArgList &operator=(const ArgList &) = delete;
  ~ArgList() {
    for (char *p : items_)
      free(p);
  }
  bool add(const KUV_UTF16 *s, const char *function) {
    // Each unit becomes at most three UTF-8 bytes, since surrogates are encoded one by one, so 3 *
    // length + 3 bytes always holds the text and terminator; for example, 4 units give 15 bytes.
    size_t size = 3 * strlenU16(s) + 3;
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr) {
      u16_malloc_error(function, __FILE__, __LINE__);
      return false;
    }
    // Stored before the conversion so the destructor frees it whatever happens next.
    items_.push_back(text);
    nlsui_U2sToUtf8s_checked(text, s, size, __FILE__, __LINE__, function, "args[argno]", "clenMax");
    return true;
  }
  // All entries of a null-terminated array; a null array is empty.
  bool addAll(KUV_UTF16 *const *array, const char *function) {
    for (size_t i = 0; array != nullptr && array[i] != nullptr; ++i)
      if (!add(array[i], function)) return false;
    return true;
  }
  // Appends the null terminator; call once, after the last add. The array stays valid only while
  // this object lives and is not changed.
  char **get() {
    items_.push_back(nullptr);
    return items_.data();
  }

private:
  std::vector<char *> items_;
};

// The arguments of a list form up to its null; false after reporting a 64th.
bool takeList(ArgList &args, const KUV_UTF16 *first, va_list ap, const char *function) {
  int count = 0;
  // Arguments come from ap until the first null; for execle the environment array follows that
  // null in the same va_list.
  for (const KUV_UTF16 *a = first; a != nullptr; a = va_arg(ap, const KUV_UTF16 *)) {
    // Counted before adding, so the call fails when the count passes MAX_PARAM_NUMBER, before the
    // extra string is converted.
    if (++count > MAX_PARAM_NUMBER) {
      u16_array_short("MAX_PARAM_NUMBER", function, "args", __FILE__, __LINE__);
      errno = E2BIG;
      return false;
    }
    if (!args.add(a, function)) return false;
  }
  return true;
}

enum class Exec { V, VE, VP };

// The variant with p uses only argv and ignores envp; any of these returns only when the exec
// fails.
int execWith(Exec kind, const char *path, char **argv, char **envp) {
  switch (kind) {
    case Exec::VE: return execve(path, argv, envp);
    case Exec::VP: return execvp(path, argv);
    default: return execv(path, argv);
  }
}

int execList(Exec kind, const KUV_UTF16 *path, const KUV_UTF16 *arg, va_list ap, const char *function) {
  // Only the path and p-less variants reject a null here, with ENOENT; the p variant passes its
  // file straight to Path::take.
  if (kind != Exec::VP && (path == nullptr || arg == nullptr)) {
    errno = ENOENT;
    return -1;
  }
  Path p;
  if (!p.take(path, function, kind == Exec::VP ? "cfile" : "cpath", "MAX_PATH_LN")) return -1;
  ArgList args;
  if (!takeList(args, arg, ap, function)) return -1;
  ArgList env;
  // Must come after takeList: the environment pointer is the variadic argument after the null that
  // ended the argument list.
  if (kind == Exec::VE && !env.addAll(va_arg(ap, KUV_UTF16 *const *), function)) return -1;
  // On success the process image is replaced; on failure the ArgList destructors free the
  // converted strings and the exec result is returned.
  return execWith(kind, p.text, args.get(), kind == Exec::VE ? env.get() : nullptr);
}

int execVector(Exec kind, const KUV_UTF16 *path, KUV_UTF16 *const argv[], KUV_UTF16 *const envp[],
               const char *function) {
  Path p;
  if (!p.take(path, function, kind == Exec::VP ? "cfile" : "cpath", "MAX_PATH_LN")) return -1;
  ArgList args;
  ArgList env;
  // The environment is converted only for execve, after every argument converted successfully.
  if (!args.addAll(argv, function) || (kind == Exec::VE && !env.addAll(envp, function))) return -1;
  return execWith(kind, p.text, args.get(), kind == Exec::VE ? env.get() : nullptr);
}

}  // namespace

int vexeclU16(const KUV_UTF16 *path, const KUV_UTF16 *arg, va_list ap) {
  return execList(Exec::V, path, arg, ap, "execlU16");
}

int vexecleU16(const KUV_UTF16 *path, const KUV_UTF16 *arg, va_list ap) {
  return execList(Exec::VE, path, arg, ap, "execleU16");
}

int vexeclpU16(const KUV_UTF16 *file, const KUV_UTF16 *arg, va_list ap) {
  return execList(Exec::VP, file, arg, ap, "execlpU16");
}

// Each list form packs its variadic arguments into a va_list and calls the matching v-function,
// ending the list before returning its result.
#define KUV_EXEC_LIST(name, inner)                             \
  int name(const KUV_UTF16 *path, const KUV_UTF16 *arg, ...) { \
    va_list ap;                                                \
    va_start(ap, arg);                                         \
    int rc = inner(path, arg, ap);                             \
    va_end(ap);                                                \
    return rc;                                                 \
  }
KUV_EXEC_LIST(execlU16, vexeclU16)
KUV_EXEC_LIST(execleU16, vexecleU16)
KUV_EXEC_LIST(execlpU16, vexeclpU16)
#undef KUV_EXEC_LIST

int execvU16(const KUV_UTF16 *path, KUV_UTF16 *const argv[]) {
  return execVector(Exec::V, path, argv, nullptr, "execvU16");
}

int execveU16(const KUV_UTF16 *path, KUV_UTF16 *const argv[], KUV_UTF16 *const envp[]) {
  return execVector(Exec::VE, path, argv, envp, "execveU16");
}

int execvpU16(const KUV_UTF16 *file, KUV_UTF16 *const argv[]) {
  return execVector(Exec::VP, file, argv, nullptr, "execvpU16");
}
