// Natives of com.kuv.qum.jni.XevConfig: whether payload tracing is
// prohibited (the four-eye file "writeHexDump" in the configuration
// directory), and the port of a service.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <jni.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/ni/nixx.h"
#include "ext/qum20_jni/jnisupport.h"
#include "ext/qum20_jni/perfmon.h"
#include "krn/kuv/err.h"

namespace {

constexpr char kFourEyeFile[] = "writeHexDump";
constexpr char kAllowed[] = "allowed=true";
constexpr size_t kOwnerName = 256;

void setReason(JNIEnv *env, jobjectArray reason, const char *text) {
  if (reason == nullptr || env->GetArrayLength(reason) < 1)
    return;
  jstring s = env->NewStringUTF(text);
  if (s == nullptr)
    return;
  env->SetObjectArrayElement(reason, 0, s);
  env->DeleteLocalRef(s);
}

} // namespace

namespace {

// A password entry by id or name (lookup is getpwuid_r or getpwnam_r with
// its key bound), its strings in buf; false when there is none.
template <typename Lookup> bool passwordEntry(Lookup lookup, struct passwd *pw, std::vector<char> *buf) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf->assign(size > 0 ? (size_t)size : 16384, 0);
  struct passwd *found = nullptr;
  int rc;
  while ((rc = lookup(pw, buf->data(), buf->size(), &found)) == ERANGE && buf->size() < (1u << 20))
    buf->resize(buf->size() * 2);
  return rc == 0 && found != nullptr;
}

// Whether gid is among the user's groups (base is the user's own group);
// the group list comes from the C library, never from a shell. The list's
// element type is the platform's (int on macOS).
template <typename Gid> int notInGroups(const char *user, gid_t base, gid_t gid) {
  int count = 64;
  std::vector<Gid> groups((size_t)count);
  while (getgrouplist(user, (Gid)base, groups.data(), &count) < 0) {
    if (count <= (int)groups.size())
      count = (int)groups.size() * 2;
    groups.resize((size_t)count);
  }
  for (int i = 0; i < count; ++i)
    if ((gid_t)groups[(size_t)i] == gid)
      return 0;
  return 1;
}

} // namespace

#ifdef KUV_MACOS

#ifndef KUVMAC_DSCL
#define KUVMAC_DSCL "/usr/bin/dscl"
#endif

namespace {

// The user name the directory service gives for the id: its output up to
// the first blank. The command is started by its path with an argument
// vector, so nothing of the name or id is ever read by a shell.
bool directoryName(uid_t uid, char *name, size_t capacity) {
  char id[24];
  snprintf(id, sizeof id, "%d", (int)uid);
  char *const argv[] = {const_cast<char *>("dscl"), const_cast<char *>("."), const_cast<char *>("-search"),
                        const_cast<char *>("/Users"), const_cast<char *>("UniqueID"), id, nullptr};
  pid_t pid;
  int fd;
  if (perfStartProgram(KUVMAC_DSCL, argv, &pid, &fd) != 0)
    return false;
  size_t got = 0;
  char sink[256];
  for (;;) {
    // Beyond the room the output is read and dropped, so the child never blocks.
    bool room = got + 1 < capacity;
    ssize_t r = room ? read(fd, name + got, capacity - 1 - got) : read(fd, sink, sizeof sink);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    if (room)
      got += (size_t)r;
  }
  close(fd);
  perfReap(pid);
  name[got] = '\0';
  name[strcspn(name, " \t\r\n")] = '\0';
  return true;
}

} // namespace

// macOS: the owner's name from the directory service command.
int isNotInQumgroup(uid_t uid, gid_t gid, char *name, size_t capacity) {
  if (capacity == 0)
    return 1;
  name[0] = '\0';
  if (!directoryName(uid, name, capacity) || name[0] == '\0')
    return 1;
  struct passwd pw;
  std::vector<char> buf;
  // An unknown name has no groups ("id -G" fails for it).
  if (!passwordEntry([&](struct passwd *p, char *b, size_t n, struct passwd **f) { return getpwnam_r(name, p, b, n, f); },
                     &pw, &buf))
    return 1;
  return notInGroups<int>(name, pw.pw_gid, gid);
}

#else

// Asked of the C library, never of a shell: a name from the directory
// service is no command text.
int isNotInQumgroup(uid_t uid, gid_t gid, char *name, size_t capacity) {
  if (capacity > 0)
    name[0] = '\0';
  struct passwd pw;
  std::vector<char> buf;
  if (!passwordEntry([&](struct passwd *p, char *b, size_t n, struct passwd **f) { return getpwuid_r(uid, p, b, n, f); },
                     &pw, &buf))
    return 1;
  if (capacity > 0) {
    strncpy(name, pw.pw_name, capacity - 1);
    name[capacity - 1] = '\0';
  }
  return notInGroups<gid_t>(pw.pw_name, pw.pw_gid, gid);
}

#endif

KUV_API jboolean JNICALL Java_com_kuv_qum_jni_XevConfig_payloadTraceProhibited(JNIEnv *env, jclass, jstring dir,
                                                                                jobjectArray reason) {
  jsize utfLen = dir != nullptr ? env->GetStringUTFLength(dir) : 0;
  jsize chars = dir != nullptr ? env->GetStringLength(dir) : 0;
  char *path = static_cast<char *>(calloc((size_t)utfLen + 16, 1));
  if (path == nullptr) {
    throwJExceptionByName(env, "java/lang/OutOfMemoryError", "malloc() for filePath failed");
    return JNI_TRUE;
  }
  if (dir != nullptr)
    env->GetStringUTFRegion(dir, 0, chars, path);
  strcat(path, "/");
  strcat(path, kFourEyeFile);

  struct stat st;
  if (lstat(path, &st) != 0) {
    bool missing = errno == ENOENT;
    free(path);
    return missing ? JNI_FALSE : JNI_TRUE;
  }
  // A link could point the check at any file of another owner.
  if (S_ISLNK(st.st_mode)) {
    free(path);
    return JNI_TRUE;
  }
  char owner[kOwnerName];
  int notInGroup = isNotInQumgroup(st.st_uid, getgid(), owner, sizeof owner);
  const char *why = nullptr;
  char text[4095];
  jboolean prohibited = JNI_TRUE;
  if (st.st_uid == getuid() || notInGroup == 0) {
    snprintf(text, sizeof text, "Owner %s of writeHexDump file has write permission for qum_config.ini.", owner);
    why = text;
  } else if ((st.st_mode & 0222) != 0200) {
    why = "Other users in addition to owner have write permission for writeHexDump file.";
  } else {
    // Not blocking, so that a FIFO cannot hold the check; only read, so the
    // flag may stay.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    if (fd < 0) {
      why = "writeHexDump file exists, but unable to open it";
    } else if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      // Swapped since the checks: those answers were about another file.
    } else if (!S_ISREG(opened.st_mode)) {
      // Only a regular file can allow it; a FIFO or device is refused.
    } else {
      char head[sizeof kAllowed - 1];
      size_t got = 0;
      while (got < sizeof head) {
        ssize_t r = read(fd, head + got, sizeof head - got);
        if (r < 0 && errno == EINTR)
          continue;
        if (r <= 0)
          break;
        got += (size_t)r;
      }
      if (got == sizeof head && memcmp(head, kAllowed, sizeof head) == 0)
        prohibited = JNI_FALSE;
    }
    if (fd >= 0)
      close(fd);
  }
  free(path);
  if (why != nullptr)
    setReason(env, reason, why);
  return prohibited;
}

KUV_API jint JNICALL Java_com_kuv_qum_jni_XevConfig_resolveService(JNIEnv *env, jclass, jstring service,
                                                                  jobjectArray error) {
  if (service == nullptr) {
    setReason(env, error, "Missing required input \"service\".");
    return -1;
  }
  if (env->GetStringUTFLength(service) == 0) {
    setReason(env, error, "Required input \"service\" is empty.");
    return -1;
  }
  jsize n = env->GetStringLength(service);
  const jchar *chars = env->GetStringChars(service, nullptr);
  if (chars == nullptr)
    return -1;
  std::vector<char> name((size_t)n + 1, '\0');
  toAscii(chars, name.data(), (size_t)n);
  unsigned short port = 0;
  NI_RC rc = NiServToNo(name.data(), &port);
  env->ReleaseStringChars(service, chars);
  if (rc == 0)
    return port;
  const char *text = ErrPr();
  if (text == nullptr || text[0] == '\0')
    text = NiErrStr(rc);
  size_t len = strlen(text);
  std::vector<jchar> wide(len > 0 ? len : 1);
  toUnicode(text, wide.data(), len);
  if (error != nullptr && env->GetArrayLength(error) >= 1) {
    jstring s = env->NewString(wide.data(), (jsize)len);
    if (s != nullptr) {
      env->SetObjectArrayElement(error, 0, s);
      env->DeleteLocalRef(s);
    }
  }
  return -1;
}
