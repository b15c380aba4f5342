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
#include "base/ni/nixxi.h"
#include "ext/qum20_jni/jnisupport.h"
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

// Asked of the C library, never of a shell: a name from the directory
// service is no command text.
int isNotInQumgroup(uid_t uid, gid_t gid, char *name, size_t capacity) {
  if (capacity > 0)
    name[0] = '\0';
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? (size_t)size : 16384);
  struct passwd pw, *found = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr)
    return 1;
  if (capacity > 0) {
    strncpy(name, pw.pw_name, capacity - 1);
    name[capacity - 1] = '\0';
  }
  int count = 64;
  std::vector<gid_t> groups((size_t)count);
  while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    if (count <= (int)groups.size())
      count = (int)groups.size() * 2;
    groups.resize((size_t)count);
  }
  for (int i = 0; i < count; ++i)
    if (groups[(size_t)i] == gid)
      return 0;
  return 1;
}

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
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (fd < 0) {
      why = "writeHexDump file exists, but unable to open it";
    } else if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      // Swapped since the checks: those answers were about another file.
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
