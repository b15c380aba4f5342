/*
 * Implements the natives of HardwarePerfMon as thin wrappers over the perfmon readers. Each native
 * allocates its Java array, gathers the figures, copies them in, and raises IOException with the
 * reader's text when a reader fails. Call init first: it caches the exception class and
 * constructor, counts the processors and stores the CPU and process tick baselines. Each later
 * getCPU measures against those baselines and then replaces them. The baselines, and on macOS the
 * Mach record, are shared by all callers and changed only under baselineLock, and disc figures are
 * taken for the current directory.
 */
#include "ext/qum20_jni/hardwareperfmon.h"

#include <atomic>
#include <mutex>

#include "ext/qum20_jni/perfmon.h"

namespace {

// IOException and its (String) constructor, cached by init. The class is the
// boot loader's, so the first reference stays valid for the life of the JVM.
std::atomic<jclass> ioExceptionClass{nullptr};
std::atomic<jmethodID> ioExceptionInit{nullptr};

#ifndef KUV_MACOS
// Set by init and read by getCPU; it stays 0 until a count succeeds, and perfProcessLoad then
// divides by one processor.
std::atomic<int> numProcessors{0};
#endif

// Baselines of the CPU figures. The figures are those of one sampling thread;
// the lock only keeps concurrent samplers from tearing a baseline.
std::mutex baselineLock;
#ifndef KUV_MACOS
// Zero until init stores a first sample, so a getCPU before init measures from zero.
PERF_CPU_TICKS lastCpu;
PERF_PROC_TICKS lastProc;
#endif

bool cacheIOException(JNIEnv *env) {
  // Fast path once any thread has published the class; the acquire load pairs with the stores
  // below.
  if (ioExceptionClass.load(std::memory_order_acquire) != nullptr) return true;
  jclass local = env->FindClass("java/io/IOException");
  if (local == nullptr) return false;
  jmethodID init = env->GetMethodID(local, "<init>", "(Ljava/lang/String;)V");
  // A global reference is made only when the constructor exists, so a failure in either lookup
  // returns false and caches nothing.
  jclass global = init == nullptr ? nullptr : static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (global == nullptr) return false;
  ioExceptionInit.store(init, std::memory_order_release);
  jclass expected = nullptr;
  // Two threads may race here; the loser drops its own global reference, so one stays cached, and
  // the constructor ID it pairs with was already stored.
  if (!ioExceptionClass.compare_exchange_strong(expected, global, std::memory_order_acq_rel)) env->DeleteGlobalRef(global);
  return true;
}

// Raises IOException with the text; before init the class is looked up here.
void throwError(JNIEnv *env, const char *message) {
  jclass cls = ioExceptionClass.load(std::memory_order_acquire);
  jmethodID init = ioExceptionInit.load(std::memory_order_acquire);
  // With either value not yet published, a fresh lookup and ThrowNew do the job instead.
  if (cls == nullptr || init == nullptr) {
    jclass local = env->FindClass("java/io/IOException");
    // If even this lookup fails, its own exception stays pending instead.
    if (local == nullptr) return;
    env->ThrowNew(local, message);
    env->DeleteLocalRef(local);
    return;
  }
  jstring text = env->NewStringUTF(message);
  // A failure to build the text or the object leaves the JVM's exception pending and throws
  // nothing else.
  if (text == nullptr) return;
  jobject error = env->NewObject(cls, init, text);
  env->DeleteLocalRef(text);
  if (error == nullptr) return;
  env->Throw(static_cast<jthrowable>(error));
  env->DeleteLocalRef(error);
}

}  // namespace

#ifdef KUV_MACOS

namespace {
// Ports and baselines of the Mach figures, under baselineLock.
PERF_MAC macState;
}  // namespace

KUV_API jlongArray JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_init(JNIEnv *env, jclass) {
  // A null return with the exception pending reaches Java as that exception.
  if (!cacheIOException(env)) return nullptr;
  jlongArray result = env->NewLongArray(4);
  if (result == nullptr) return nullptr;
  PERF_MSG msg;
  long long fig[4];
  int rc;
  {
    std::lock_guard<std::mutex> hold(baselineLock);
    // The Mach record is filled under the lock, so a concurrent getCPU never sees half a baseline.
    rc = perfMacInit(&macState, fig, &msg);
  }
  if (rc != 0) {
    throwError(env, msg.text);
    return nullptr;
  }
  jlong out[4] = {fig[0], fig[1], fig[2], fig[3]};
  env->SetLongArrayRegion(result, 0, 4, out);
  return result;
}

KUV_API jintArray JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getCPU(JNIEnv *env, jclass) {
  jintArray result = env->NewIntArray(2);
  if (result == nullptr) return nullptr;
  PERF_MSG msg;
  int fig[2];
  int rc;
  {
    std::lock_guard<std::mutex> hold(baselineLock);
    rc = perfMacCpu(&macState, fig, &msg);
  }
  if (rc != 0) {
    throwError(env, msg.text);
    // The zero-filled array is still returned, but with the exception pending Java never sees it.
    return result;
  }
  jint out[2] = {fig[0], fig[1]};
  env->SetIntArrayRegion(result, 0, 2, out);
  return result;
}

KUV_API jintArray JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getMemory(JNIEnv *env, jclass) {
  jintArray result = env->NewIntArray(PERF_MEM_COUNT);
  if (result == nullptr) return nullptr;
  PERF_MSG msg;
  int fig[PERF_MEM_COUNT];
  int rc;
  {
    std::lock_guard<std::mutex> hold(baselineLock);
    rc = perfMacMemory(&macState, fig, &msg);
  }
  if (rc != 0) {
    throwError(env, msg.text);
    return result;
  }
  jint out[PERF_MEM_COUNT];
  for (int i = 0; i < PERF_MEM_COUNT; ++i) out[i] = fig[i];
  env->SetIntArrayRegion(result, 0, PERF_MEM_COUNT, out);
  return result;
}

#else

KUV_API jlongArray JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_init(JNIEnv *env, jclass) {
  if (!cacheIOException(env)) return nullptr;
  jlongArray result = env->NewLongArray(4);
  if (result == nullptr) return nullptr;

  PERF_SOURCES src;
  perfSources(&src);
  PERF_MSG msg;
  int processors = 0;
  // Cleared first, so a failed count leaves 0 rather than the count of an earlier init.
  numProcessors.store(0);
  if (perfCountProcessors(&src, &processors, &msg) != 0) {
    throwError(env, msg.text);
    return nullptr;
  }
  numProcessors.store(processors);

  PERF_CPU_TICKS cpu;
  PERF_PROC_TICKS proc;
  // Both samples are read outside the lock; only storing them as baselines needs it.
  if (perfReadCpuTicks(&src, &cpu, &msg) != 0 || perfReadProcTicks(&src, &proc, &msg) != 0) {
    throwError(env, msg.text);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(baselineLock);
    lastCpu = cpu;
    lastProc = proc;
  }

  PERF_SYS_MEMORY mem;
  long long totalMB, freeMB;
  if (perfReadSysMemory(&mem, &msg) != 0 || perfReadDiscSpace(".", &totalMB, &freeMB, &msg) != 0) {
    throwError(env, msg.text);
    return nullptr;
  }
  // The elements are disc total MB, memory plus swap KB, memory KB and processors. Adding in 64
  // bits keeps the sum from wrapping: 2,000,000,000 KB plus 500,000,000 KB is 2,500,000,000, above
  // the 32-bit range.
  jlong fig[4] = {totalMB, static_cast<jlong>(mem.memKB) + mem.swapKB, mem.memKB, processors};
  env->SetLongArrayRegion(result, 0, 4, fig);
  return result;
}

KUV_API jintArray JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getCPU(JNIEnv *env, jclass) {
  jintArray result = env->NewIntArray(2);
  if (result == nullptr) return nullptr;

  PERF_SOURCES src;
  perfSources(&src);
  PERF_MSG msg;
  PERF_CPU_TICKS cpu;
  PERF_PROC_TICKS proc;
  if (perfReadCpuTicks(&src, &cpu, &msg) != 0) {
    throwError(env, msg.text);
    return result;
  }
  jint fig[2];
  int rc;
  {
    std::lock_guard<std::mutex> hold(baselineLock);
    // Load over the interval since the last sample, which the new sample then replaces: busy ticks
    // up 30 and idle up 70 give 30.
    fig[0] = perfSystemLoad(&lastCpu, &cpu);
    lastCpu = cpu;
    // Read inside the lock so that the process sample stays paired with the CPU one. On failure,
    // lastCpu has already moved on but lastProc has not.
    rc = perfReadProcTicks(&src, &proc, &msg);
    if (rc == 0) {
      fig[1] = perfProcessLoad(&lastProc, &proc, numProcessors.load());
      lastProc = proc;
    }
  }
  if (rc != 0) {
    throwError(env, msg.text);
    return result;
  }
  env->SetIntArrayRegion(result, 0, 2, fig);
  return result;
}

KUV_API jintArray JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getMemory(JNIEnv *env, jclass) {
  jintArray result = env->NewIntArray(PERF_MEM_COUNT);
  if (result == nullptr) return nullptr;

  PERF_SOURCES src;
  perfSources(&src);
  PERF_MSG msg;
  jint fig[PERF_MEM_COUNT];
  if (perfMemoryFigures(&src, fig, &msg) != 0) {
    throwError(env, msg.text);
    return result;
  }
  env->SetIntArrayRegion(result, 0, PERF_MEM_COUNT, fig);
  return result;
}

#endif

KUV_API jlong JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getUsedDiscSpace_1inMB(JNIEnv *env, jclass) {
  unsigned long long total = 0;
  PERF_MSG msg;
  if (perfSumFileSizes(".", &total, &msg) != 0) throwError(env, msg.text);
  // Bytes to MB by shifting, which truncates: 3,145,727 bytes give 2. On failure the sum so far is
  // still returned, beside the pending exception.
  return static_cast<jlong>(total >> 20);
}

KUV_API jlong JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_getFreeDiscSpace_1inMB(JNIEnv *env, jclass) {
  long long totalMB, freeMB;
  PERF_MSG msg;
  if (perfReadDiscSpace(".", &totalMB, &freeMB, &msg) != 0) {
    throwError(env, msg.text);
    // The -1 travels with the pending exception.
    return -1;
  }
  return freeMB;
}

// Nothing is released; the cached IOException reference lasts as long as the library.
KUV_API void JNICALL Java_com_kuv_qum_jni_HardwarePerfMon_shutdown(JNIEnv *, jclass) {}
