// Natives of the Java class com.kuv.qum.jni.XevConfig. The JVM binds them by
// name; the receiving class is not used.
#pragma once

#include <jni.h>
#include <stddef.h>
#include <sys/types.h>

#include "flat/kuvdefs.h"

KUV_API jboolean JNICALL Java_com_kuv_qum_jni_XevConfig_payloadTraceProhibited(JNIEnv *env, jclass cls, jstring dir,
                                                                                jobjectArray reason);
KUV_API jint JNICALL Java_com_kuv_qum_jni_XevConfig_resolveService(JNIEnv *env, jclass cls, jstring service,
                                                                  jobjectArray error);

// 0 when the user uid belongs to the group gid, else 1 (also for an unknown
// user); the user's name (cut to capacity) goes to name.
int isNotInQumgroup(uid_t uid, gid_t gid, char *name, size_t capacity);
