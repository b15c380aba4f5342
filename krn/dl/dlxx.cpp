// Interface libraries: one load per path, counted, and the entry function
// that hands out the interface.
#include "krn/dl/dlxx.h"

#include <string.h>

#include "flat/strrfb.h"

namespace {

struct DlInterface {
  int count; // in use while not 0
  int handle;
  char path[DL_MAX_NAME + 1];
};

DlInterface g_interfaces[DL_MAX_INTERFACES];

DlInterface *inUse(const KUV_UC *path) {
  for (DlInterface &e : g_interfaces)
    if (e.count != 0 && strcmp(e.path, path) == 0)
      return &e;
  return nullptr;
}

// Unloads the entry's library and frees the entry: the unload's result.
int release(DlInterface &e) {
  int rc = DlUnloadLib(&e.handle);
  e.handle = 0;
  e.path[0] = '\0';
  return rc;
}

} // namespace

void *DlLoadInterface(const KUV_UC *symbol, const KUV_UC *path) {
  if (symbol == nullptr || path == nullptr)
    return nullptr;
  // Held across the entry call: an entry with count 0 would otherwise look free.
  DlGuard lock;
  DlInterface *e = inUse(path);
  if (e == nullptr) {
    for (DlInterface &f : g_interfaces)
      if (f.count == 0) {
        e = &f;
        break;
      }
    if (e == nullptr) {
      DlTrcErr(__FILE__, __LINE__, "DlLoadLib: no free handle (max %d)", DL_MAX_INTERFACES);
      return nullptr;
    }
    if (strlen(path) >= sizeof e->path) {
      DlTrcErr(__FILE__, __LINE__, "DlLoadLib: path too long (max %d)", int(sizeof e->path));
      return nullptr;
    }
    if (DlLoadLib(path, &e->handle) != KUV_O_K)
      return nullptr;
    strcpy_sRFB(e->path, sizeof e->path, path);
  }
  void *fn = nullptr;
  if (DlLoadFunc(e->handle, symbol, nullptr, &fn) != KUV_O_K || fn == nullptr) {
    if (e->count == 0)
      release(*e);
    return nullptr;
  }
  void *iface = reinterpret_cast<void *(*)(void)>(fn)();
  if (iface == nullptr && e->count == 0) {
    release(*e);
    return nullptr;
  }
  e->count++;
  return iface;
}

int DlUnloadInterface(const KUV_UC *path) {
  if (path == nullptr)
    return DLECLOSE;
  DlGuard lock;
  DlInterface *e = inUse(path);
  if (e == nullptr)
    return DLECLOSE;
  if (--e->count > 0)
    return KUV_O_K;
  return release(*e);
}
