// Natives of the JVM test of the stack dump: dump the calling Java thread's
// native stack into a file, and name one of its frames.
#include <jni.h>
#include <stdio.h>

#include "krn/kuvutil/dptstackLIN.h"

extern "C" JNIEXPORT jint JNICALL Java_com_kuv_qum_kuvutil_StackDumpJvmTest_dump(JNIEnv *env, jclass,
                                                                                 jstring path) {
  const char *p = env->GetStringUTFChars(path, nullptr);
  if (p == nullptr) {
    return -2;
  }
  FILE *fp = fopen(p, "a");
  env->ReleaseStringUTFChars(path, p);
  if (fp == nullptr) {
    return -3;
  }
  int rc = LinStack(fp);
  fclose(fp);
  return rc;
}

extern "C" JNIEXPORT jstring JNICALL Java_com_kuv_qum_kuvutil_StackDumpJvmTest_symbol(JNIEnv *env, jclass) {
  void *addrs[8];
  int n = 8;
  char text[1024] = "";
  // 0: the capture routine, 1: LinStackDump, 2: this native
  if (LinStackDump(addrs, &n) == 0 && n >= 3) {
    LinStackSymbol(addrs[2], text, sizeof(text));  // this native's own frame
  }
  return env->NewStringUTF(text);
}
