// Stand-in for the VMware guest library, for tests on hosts without it. The
// figures and failures come from the environment, read at every call:
//   KUV_VMGUEST_LIMIT_MHZ, KUV_VMGUEST_SPEED_MHZ  the values handed out (0 when unset)
//   KUV_VMGUEST_FAIL   the one call that fails: OpenHandle, UpdateInfo,
//                      GetCpuLimitMHz or GetHostProcessorSpeed
//   KUV_VMGUEST_LOG    a file to which every call appends its name, one a line
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kSuccess = 0;
constexpr int kError = 1;
constexpr int kBadHandle = 8;

struct Handle {
  uint32_t magic;
  bool updated;
};
constexpr uint32_t kMagic = 0x564D474CU;

// Logs the call; true when the environment says it fails.
bool fails(const char *call) {
  if (const char *log = getenv("KUV_VMGUEST_LOG")) {
    if (FILE *f = fopen(log, "a")) {
      fprintf(f, "%s\n", call);
      fclose(f);
    }
  }
  const char *which = getenv("KUV_VMGUEST_FAIL");
  return which != nullptr && strcmp(which, call) == 0;
}

uint32_t figure(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? (uint32_t)strtoul(v, nullptr, 10) : 0;
}

bool valid(void *h) { return h != nullptr && static_cast<Handle *>(h)->magic == kMagic; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int VMGuestLib_OpenHandle(void **handle) {
  if (fails("OpenHandle") || handle == nullptr) return kError;
  auto *h = static_cast<Handle *>(malloc(sizeof(Handle)));
  if (h == nullptr) return kError;
  *h = {kMagic, false};
  *handle = h;
  return kSuccess;
}

__attribute__((visibility("default"))) int VMGuestLib_UpdateInfo(void *handle) {
  if (fails("UpdateInfo")) return kError;
  if (!valid(handle)) return kBadHandle;
  static_cast<Handle *>(handle)->updated = true;
  return kSuccess;
}

__attribute__((visibility("default"))) int VMGuestLib_GetCpuLimitMHz(void *handle, uint32_t *mhz) {
  if (fails("GetCpuLimitMHz")) return kError;
  if (!valid(handle) || !static_cast<Handle *>(handle)->updated) return kBadHandle;
  *mhz = figure("KUV_VMGUEST_LIMIT_MHZ");
  return kSuccess;
}

__attribute__((visibility("default"))) int VMGuestLib_GetHostProcessorSpeed(void *handle, uint32_t *mhz) {
  if (fails("GetHostProcessorSpeed")) return kError;
  if (!valid(handle) || !static_cast<Handle *>(handle)->updated) return kBadHandle;
  *mhz = figure("KUV_VMGUEST_SPEED_MHZ");
  return kSuccess;
}

__attribute__((visibility("default"))) int VMGuestLib_CloseHandle(void *handle) {
  fails("CloseHandle");
  if (!valid(handle)) return kBadHandle;
  static_cast<Handle *>(handle)->magic = 0;
  free(handle);
  return kSuccess;
}

}  // extern "C"
