// The road of a secret between its users and the store: the natives of
// com.kuv.qum.jni.SecStoreAccess and the plain functions for programs meet
// in putRecord and getRecord. A Java text record is kept as the bytes of
// its 16-bit units, low byte first, so either road reads what the other
// wrote.
#include "ext/qum20_jni/secstoreaccess.h"

#include <jni.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "base/thr/thr.h"
#include "ext/qum20_jni/jnisupport.h"
#include "krn/rsec/rsecwget.h"
#include "krn/rsec/rsecwput.h"

namespace {

constexpr size_t kKeyBuffer = 1024;
constexpr size_t kDirBuffer = 1024;
constexpr const char *kAccessException = "com/kuv/qum/jni/SecStoreAccessException";
constexpr const char *kArgumentException = "java/lang/IllegalArgumentException";

std::atomic<bool> nativeInitDone{false};
std::atomic<bool> plainInitDone{false};

// The store serialises its callers with a critical section of the thread
// library, which locks nothing until the process runs threaded: Java threads
// call in at once.
void startThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    ThrSharedLibraryAware();
    ThrProcInit();
  });
}

void checkKey(const char *key) {
  // Bounded: a key buffer filled to its end has no terminator.
  if (key == nullptr || key[0] == '\0' || strnlen(key, kKeyBuffer) > kKeyBuffer - 1)
    throw SecureStorageException("putRecord: Invalid key (NULL or too long).");
}

std::string storeText(const RSecWrdtProcessingInfo *info) {
  if (info->Message != nullptr)
    return info->Message;
  char text[64];
  snprintf(text, sizeof text, "RC(WrdtStore) = %d (No error text)", info->ReturnCode);
  return text;
}

struct PutApi {
  RSecWrdtPutRecordAPI *api = RSecWrdtPutRecordAPIGet();
  ~PutApi() { RSecWrdtPutRecordAPIRelease(api); }
};

struct GetApi {
  RSecWrdtGetRecordAPI *api = RSecWrdtGetRecordAPIGet();
  // Also overwrites the value the store handed out.
  ~GetApi() { RSecWrdtGetRecordAPIRelease(api); }
};

void putRecord(const char *key, const unsigned char *data, size_t length) {
  checkKey(key);
  startThreads();
  if (data == nullptr || length == 0) {
    data = nullptr;
    length = 0;
  }
  PutApi put;
  if (put.api == nullptr)
    throw SecureStorageException("RSecWrdtPutRecordAPIGet returned NULL");
  put.api->RecordKey = key;
  put.api->IsByteValue = true;
  put.api->ByteValue = data;
  put.api->ByteValueLength = length;
  put.api->IsPlain = false;
  RSecWrdtPutRecord(put.api);
  const RSecWrdtProcessingInfo *info = put.api->ProcessingInfo;
  if (info == nullptr)
    throw SecureStorageException("RSecWrdtPutRecord left no outcome");
  if (info->ReturnCode != 0)
    throw SecureStorageException(info->ReturnCode, storeText(info));
}

// With env: a new Java array (chars when asCharacters, of length / 2 units),
// null with a pending Java error when the JVM has no room. Without: the bytes
// into buffer, whose capacity *length gives.
jarray getRecord(JNIEnv *env, const char *key, bool asCharacters, unsigned char *buffer, size_t *length) {
  checkKey(key);
  startThreads();
  GetApi get;
  if (get.api == nullptr)
    throw SecureStorageException("RSecWrdtGetRecordAPIGet returned NULL.");
  get.api->RecordKey = key;
  RSecWrdtGetRecord(get.api);
  const RSecWrdtProcessingInfo *info = get.api->ProcessingInfo;
  if (info == nullptr)
    throw SecureStorageException("RSecWrdtGetRecord left no outcome");
  if (info->ReturnCode != 0)
    throw SecureStorageException(info->ReturnCode, storeText(info));
  // A record held as a text value yields no bytes.
  const unsigned char *bytes = get.api->ByteValue;
  size_t n = bytes != nullptr ? get.api->ByteValueLength : 0;
  if (env != nullptr) {
    if (n > (size_t)INT32_MAX)
      throw SecureStorageException("getRecord: Record too long for a Java array.");
    if (!asCharacters) {
      jbyteArray array = env->NewByteArray((jsize)n);
      if (array != nullptr && n > 0)
        env->SetByteArrayRegion(array, 0, (jsize)n, reinterpret_cast<const jbyte *>(bytes));
      return array;
    }
    size_t units = n >> 1;
    jcharArray array = env->NewCharArray((jsize)units);
    if (array == nullptr || units == 0)
      return array;
    jchar *chars = new (std::nothrow) jchar[units];
    if (chars == nullptr) {
      env->DeleteLocalRef(array);
      throw SecureStorageException(-9, "getRecord: No memory for the characters.");
    }
    for (size_t i = 0; i < units; ++i)
      chars[i] = (jchar)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    env->SetCharArrayRegion(array, 0, (jsize)units, chars);
    explicit_bzero(chars, units * sizeof(jchar));
    delete[] chars;
    return array;
  }
  if (buffer != nullptr && length != nullptr && *length >= n) {
    if (n > 0)
      memcpy(buffer, bytes, n);
    *length = n;
    return nullptr;
  }
  if (length != nullptr)
    *length = n;
  throw SecureStorageException(
      4, "SecureStorage: Invalid buffer or buffer size too small. Required buffer size is " + std::to_string(n));
}

int report(const SecureStorageException &e, SecStoreAccessError *err) {
  if (err != nullptr) {
    err->rc = e.rc;
    strncpy(err->text, e.text.c_str(), sizeof err->text - 1);
  }
  return e.rc;
}

// The key of a native in a zeroed buffer, or false with the Java error raised.
// chars holds what must be released with ReleaseStringChars.
class JavaKey {
public:
  JavaKey(JNIEnv *env, jstring key) : env_(env), key_(key) {
    if (key == nullptr)
      return;
    chars_ = env->GetStringChars(key, nullptr);
    if (chars_ == nullptr) {
      env->ExceptionClear();
      return;
    }
    jsize n = env->GetStringLength(key);
    size_t units = (size_t)n < kKeyBuffer ? (size_t)n : kKeyBuffer;
    toAscii(chars_, text_, units);
    valid_ = n > 0;
  }
  ~JavaKey() {
    if (chars_ != nullptr)
      env_->ReleaseStringChars(key_, chars_);
  }
  JavaKey(const JavaKey &) = delete;
  JavaKey &operator=(const JavaKey &) = delete;
  // Raises IllegalArgumentException for a null, unreadable or empty key.
  bool check() {
    if (!valid_)
      throwJExceptionByName(env_, kArgumentException, "Invalid key.");
    return valid_;
  }
  const char *text() const { return text_; }

private:
  JNIEnv *env_;
  jstring key_;
  const jchar *chars_ = nullptr;
  bool valid_ = false;
  char text_[kKeyBuffer] = {};
};

// A copy of a Java array's contents that is wiped when it goes.
struct Secret {
  unsigned char *data = nullptr;
  size_t length = 0;
  ~Secret() {
    if (data != nullptr) {
      explicit_bzero(data, length);
      delete[] data;
    }
  }
};

// Copies the array (null: nothing, a delete); false with a pending error.
bool copyArray(JNIEnv *env, jarray array, bool characters, Secret &out) {
  if (array == nullptr)
    return true;
  jsize n = env->GetArrayLength(array);
  if (n <= 0)
    return true;
  out.length = characters ? 2 * (size_t)n : (size_t)n;
  out.data = new (std::nothrow) unsigned char[out.length];
  if (out.data == nullptr) {
    out.length = 0;
    throwJExceptionByName(env, kAccessException, "putRecord: Array contents not available.");
    return false;
  }
  if (characters) {
    // Through a wiped buffer of units, so no JVM copy of the secret is left.
    jchar *units = new (std::nothrow) jchar[n];
    if (units == nullptr) {
      throwJExceptionByName(env, kAccessException, "putRecord: Array contents not available.");
      return false;
    }
    env->GetCharArrayRegion(static_cast<jcharArray>(array), 0, n, units);
    for (jsize i = 0; i < n; ++i) {
      out.data[2 * i] = (unsigned char)(units[i] & 0xFF);
      out.data[2 * i + 1] = (unsigned char)(units[i] >> 8);
    }
    explicit_bzero(units, (size_t)n * sizeof(jchar));
    delete[] units;
  } else {
    env->GetByteArrayRegion(static_cast<jbyteArray>(array), 0, n, reinterpret_cast<jbyte *>(out.data));
  }
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    throwJExceptionByName(env, kAccessException, "putRecord: Array contents not available.");
    return false;
  }
  return true;
}

void putNative(JNIEnv *env, jstring key, jarray value, bool characters) {
  JavaKey k(env, key);
  if (!k.check())
    return;
  Secret secret;
  if (!copyArray(env, value, characters, secret))
    return;
  try {
    putRecord(k.text(), secret.data, secret.length);
  } catch (const SecureStorageException &e) {
    throwJExceptionByName(env, kAccessException, e.text.c_str());
  }
}

jarray getNative(JNIEnv *env, jstring key, bool characters) {
  JavaKey k(env, key);
  if (!k.check())
    return nullptr;
  try {
    return getRecord(env, k.text(), characters, nullptr, nullptr);
  } catch (const SecureStorageException &e) {
    throwJExceptionByName(env, kAccessException, e.text.c_str());
    return nullptr;
  }
}

} // namespace

KUV_API int SecStoreAccess_init(const char *dir) {
  if (plainInitDone.load())
    return 0;
  if (dir == nullptr || dir[0] == '\0')
    dir = ".";
  startThreads();
  int rc = RSecWrdtSetConfiguration("QUM", dir, dir);
  plainInitDone.store(true);
  return rc;
}

KUV_API int SecStoreAccess_putRecord(const char *key, const unsigned char *data, size_t length,
                                     SecStoreAccessError *err) {
  try {
    putRecord(key, data, length);
  } catch (const SecureStorageException &e) {
    return report(e, err);
  } catch (const std::bad_alloc &) {
    return report(SecureStorageException(-9, "putRecord: No memory."), err);
  }
  return 0;
}

KUV_API int SecStoreAccess_getRecord(const char *key, unsigned char *buffer, size_t *length,
                                     SecStoreAccessError *err) {
  try {
    getRecord(nullptr, key, false, buffer, length);
  } catch (const SecureStorageException &e) {
    return report(e, err);
  } catch (const std::bad_alloc &) {
    return report(SecureStorageException(-9, "getRecord: No memory."), err);
  }
  return 0;
}

KUV_API int SecStoreAccess_removeRecord(const char *key, SecStoreAccessError *err) {
  return SecStoreAccess_putRecord(key, nullptr, 0, err);
}

KUV_API void JNICALL Java_com_kuv_qum_jni_SecStoreAccess_init(JNIEnv *env, jclass, jstring dir) {
  if (nativeInitDone.load())
    return;
  char buffer[kDirBuffer] = {'.'};
  if (dir != nullptr) {
    jsize n = env->GetStringLength(dir);
    // Refused before the copy: it would leave the buffer without a terminator.
    if ((size_t)n >= kDirBuffer) {
      throwJExceptionByName(env, kArgumentException, "Invalid directory.");
      return;
    }
    const jchar *chars = env->GetStringChars(dir, nullptr);
    if (chars == nullptr) {
      env->ExceptionClear();
      throwJExceptionByName(env, kArgumentException, "Invalid directory.");
      return;
    }
    toAscii(chars, buffer, (size_t)n);
    env->ReleaseStringChars(dir, chars);
  }
  SecStoreAccess_init(buffer);
  nativeInitDone.store(true);
}

KUV_API void JNICALL Java_com_kuv_qum_jni_SecStoreAccess_putRecord(JNIEnv *env, jclass, jstring key,
                                                                    jcharArray value) {
  putNative(env, key, value, true);
}

KUV_API void JNICALL Java_com_kuv_qum_jni_SecStoreAccess_putBinaryRecord(JNIEnv *env, jclass, jstring key,
                                                                          jbyteArray value) {
  putNative(env, key, value, false);
}

KUV_API void JNICALL Java_com_kuv_qum_jni_SecStoreAccess_removeRecord(JNIEnv *env, jclass, jstring key) {
  putNative(env, key, nullptr, false);
}

KUV_API jcharArray JNICALL Java_com_kuv_qum_jni_SecStoreAccess_getRecord(JNIEnv *env, jclass, jstring key) {
  return static_cast<jcharArray>(getNative(env, key, true));
}

KUV_API jbyteArray JNICALL Java_com_kuv_qum_jni_SecStoreAccess_getBinaryRecord(JNIEnv *env, jclass, jstring key) {
  return static_cast<jbyteArray>(getNative(env, key, false));
}
