// The macOS variant of the library: what it leaves out and what it exports.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

namespace {

class VariantLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    handle = dlopen(KUV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle != nullptr)
      dlclose(handle);
  }
  void *handle = nullptr;
};

TEST_F(VariantLibrary, LeavesOutWhatTheMacOSDeliverableHasNot) {
  const char *absent[] = {
      "CsRCompress",      // compression
      "GetCPUInfo",       // CPU information
      "fparser",          // formula parser
      "nlsui_initialize", // ICU loader
      "GwMonSetGwhost",   // gateway monitor client
      "GwRouteNoHops",    // gateway route questions
      "yx_tnew",          // table runtime
      "zdate_abs",        // date runtime
      "scanfU16",         // UTF-16 scanf family
      "sscanfU16",
      "strtodU16",
      "execlU16",         // UTF-16 process, user and host wrappers
      "execvpU16",
      "vexecleU16",
      "getpwnamU16",
      "getpwuidU16",
      "gethostbynameU16",
      "LinStack",         // Linux stack reader
      "SyslInit",         // syslog writer
      "WriteSyslog",
  };
  for (const char *name : absent)
    EXPECT_EQ(dlsym(handle, name), nullptr) << name;
}

TEST_F(VariantLibrary, ExportsItsGlobalFunctions) {
  // Internal to the Linux library, exported by the macOS one.
  const char *present[] = {"SiSocket", "SiSocketIPv4", "NiPGetNodeAddrList", "NiPGetMacAddrList", "pfclock1",
                           "ThrGenericMtxLock", "CTrcStack", "poll", "gethostbyname_r",
                           "Java_com_kuv_qum_jni_HardwarePerfMon_init", "MsAttach", "LgClList", "ZpcInit",
                           "AdInitRec", "AdtlCreateHdl", "NiSetTraceForPeer", "getservbynameU16", "systemU16"};
  for (const char *name : present) {
    Dl_info info;
    void *at = dlsym(handle, name);
    ASSERT_NE(at, nullptr) << name;
    ASSERT_NE(dladdr(at, &info), 0) << name;
    EXPECT_NE(strstr(info.dli_fname, "libkuvqum20jni"), nullptr) << name << " comes from " << info.dli_fname;
  }
}

} // namespace
