// A conversation turn (send, then receive of the echo) through the Java
// natives of CpicConnection beside the same turn through the C calls STSEND
// and STRCV, on one conversation to the test gateway's echoing partner. The
// JVM runs in this process (JNI_CreateJavaVM); the C calls are taken from the
// shared library the JVM loaded, so both roads drive the same conversation.
#include <dlfcn.h>
#include <jni.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/peers/gwconnect.h"

namespace {

// Matches how BM_TurnThroughCCalls calls STSEND: the eight-byte conversation id, the data, then
// the length, a fourth int32 and the return code, each passed by address.
typedef int (*SendFn)(const char *, const void *, int32_t *, int32_t *, int *);
// Matches how STRCV is called: the id, the buffer, the requested length, then five more int32
// values and the return code, each passed by address; the fifth pointer is the received count that
// the benchmark checks.
typedef int (*ReceiveFn)(const char *, void *, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *, int *);

// The JVM, the gateway and the conversation, set up once for the run.
struct Setup {
  JavaVM *vm = nullptr;
  JNIEnv *env = nullptr;
  jclass cls = nullptr;
  // Looked up once in the constructor, so each timed turn pays only for the calls.
  jmethodID send = nullptr, receive = nullptr;
  // A global reference to the byte array that connectToAS returned; the natives take it as the
  // conversation argument.
  jbyteArray id = nullptr;
  // The first eight bytes of that array: the same conversation in the form the C calls take.
  char cid[8] = {};
  SendFn stsend = nullptr;
  ReceiveFn strcv = nullptr;
  gwpeer::Gateway *gw = nullptr;
  // Empty only when every step of the constructor succeeded; otherwise each benchmark skips with
  // this text.
  std::string error;

  Setup() {
    // An overwrite flag of 0 keeps any value that the environment already holds.
    setenv("KUV_SOURCE_DIR", KUV_SOURCE_TREE, 0);
    gw = new gwpeer::Gateway({"--scenario", "conv", "--data", "echo", "--quiet", "--idle", "30"});
    // An empty port means the gateway did not come up; nothing after this point can connect
    // without it.
    if (gw->Port().empty()) {
      error = "no gateway";
      return;
    }
    std::string cp = std::string("-Djava.class.path=") + KUV_JAVA_CLASSES;
    std::string lib = std::string("-Djava.library.path=") + KUV_LIBRARY_DIR;
    JavaVMOption options[2];
    // Points into cp and lib, which stay alive until the constructor ends, past JNI_CreateJavaVM.
    options[0].optionString = cp.data();
    options[1].optionString = lib.data();
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    // With JNI_FALSE, an option the VM does not know makes creation fail instead of being silently
    // dropped.
    args.ignoreUnrecognized = JNI_FALSE;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(&env), &args) != JNI_OK) {
      error = "no JVM";
      return;
    }
    cls = env->FindClass("com/kuv/qum/jni/CpicConnection");
    if (cls == nullptr) {
      error = "no class";
      return;
    }
    // Loaded by the class: the same library, the same conversation table.
    void *so = dlopen(KUV_JNI_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD returns a handle only when the library is already resident. A null handle
    // therefore means the class did not load it, and no second copy is ever loaded here.
    if (so != nullptr) {
      stsend = reinterpret_cast<SendFn>(dlsym(so, "STSEND"));
      strcv = reinterpret_cast<ReceiveFn>(dlsym(so, "STRCV"));
    }
    if (stsend == nullptr || strcv == nullptr) {
      error = "library not loaded by the JVM";
      return;
    }
    // Called once, before any conversation is opened; the exception state is first examined after
    // connectToAS.
    env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "init", "()V"));
    jmethodID connect = env->GetStaticMethodID(
        cls, "connectToAS",
        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ZILjava/lang/String;Ljava/lang/"
        "String;Ljava/lang/String;)[B");
    send = env->GetStaticMethodID(cls, "send", "([B[BII)I");
    receive = env->GetStaticMethodID(cls, "receive", "([B[BI[II)I");
    // connectToAS gets the local host and the gateway's port as a string, two names, false, 0 and
    // three nulls; its byte[] result identifies the conversation.
    jobject local = env->CallStaticObjectMethod(cls, connect, env->NewStringUTF("127.0.0.1"),
                                                env->NewStringUTF(gw->Port().c_str()), env->NewStringUTF("benchlu"),
                                                env->NewStringUTF("benchtp"), JNI_FALSE, 0, nullptr, nullptr, nullptr);
    if (env->ExceptionCheck() || local == nullptr) {
      // Prints any pending exception and clears it.
      env->ExceptionDescribe();
      error = "no conversation";
      return;
    }
    id = static_cast<jbyteArray>(env->NewGlobalRef(local));
    // Copies exactly eight bytes into cid, which has room for eight.
    env->GetByteArrayRegion(id, 0, 8, reinterpret_cast<jbyte *>(cid));
  }
};

// Built by the first benchmark that runs and shared by both. It is never deleted, so static
// destruction at exit does not tear down the JVM or the gateway.
Setup &setup() {
  static Setup *s = new Setup;
  return *s;
}

void BM_TurnThroughNatives(benchmark::State &state) {
  Setup &s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  // n is 1024 or 28000, taken from the registered Args.
  const jint n = static_cast<jint>(state.range(0));
  JNIEnv *env = s.env;
  // NewByteArray zero-fills, so n zero bytes are sent; buffer has room for the largest echo.
  jbyteArray data = env->NewByteArray(n);
  jbyteArray buffer = env->NewByteArray(65536);
  jintArray status = env->NewIntArray(3);
  const jint zero[3] = {0, 0, 0};
  for (auto _ : state) {
    // Reset each turn, so a count left from the previous turn cannot satisfy the got[2] check.
    env->SetIntArrayRegion(status, 0, 3, zero);
    jint sent = env->CallStaticIntMethod(s.cls, s.send, s.id, data, 0, n);
    jint rc = env->CallStaticIntMethod(s.cls, s.receive, s.id, buffer, 0, status, 10000);
    jint got[3];
    env->GetIntArrayRegion(status, 0, 3, got);
    // A turn passes only if all n bytes went out and the third status element reports n bytes
    // back.
    if (env->ExceptionCheck() || sent != n || rc != 0 || got[2] != n) {
      // Clears any pending exception so that the JNI calls after the loop are made with no
      // exception pending.
      env->ExceptionClear();
      state.SkipWithError("turn failed");
      break;
    }
  }
  env->DeleteLocalRef(data);
  env->DeleteLocalRef(buffer);
  env->DeleteLocalRef(status);
  // Each turn moves n bytes out and n back: with Arg 28000, 56000 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * n * 2);
}

void BM_TurnThroughCCalls(benchmark::State &state) {
  Setup &s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const int32_t n = static_cast<int32_t>(state.range(0));
  // The 32000-byte buffer is larger than the biggest Arg, 28000.
  std::vector<char> data((size_t)n), buffer(32000);
  for (auto _ : state) {
    // Every in/out value is reset each turn because both calls write through these pointers;
    // requested matches the buffer size.
    int32_t length = n, rts = 0, requested = 32000, dr = 0, got = 0, sr = 0;
    int rc = 0;
    s.stsend(s.cid, data.data(), &length, &rts, &rc);
    // The receive runs only after a successful send; a failed send leaves rc nonzero and falls
    // through to the skip.
    if (rc == 0)
      s.strcv(s.cid, buffer.data(), &requested, &dr, &got, &sr, &rts, &rc);
    // got is the received count: the echo must return all n bytes.
    if (rc != 0 || got != n) {
      state.SkipWithError("turn failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * n * 2);
}

// The partner is a process: wall time is the figure.
BENCHMARK(BM_TurnThroughNatives)->Arg(1024)->Arg(28000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnThroughCCalls)->Arg(1024)->Arg(28000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
