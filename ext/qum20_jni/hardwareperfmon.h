// Natives of the Java class com.kuv.qum.jni.HardwarePerfMon. The JVM binds them
// by name; the receiving class is not used.
#pragma once

#include <jni.h>

#include "flat/kuvdefs.h"

KUV_API jlongArray JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_init(JNIEnv *env, jclass cls);
KUV_API jintArray JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getCPU(JNIEnv *env, jclass cls);
KUV_API jintArray JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getMemory(JNIEnv *env, jclass cls);
KUV_API jlong JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getUsedDiscSpace_1inMB(JNIEnv *env, jclass cls);
KUV_API jlong JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getFreeDiscSpace_1inMB(JNIEnv *env, jclass cls);
KUV_API void JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_shutdown(JNIEnv *env, jclass cls);
