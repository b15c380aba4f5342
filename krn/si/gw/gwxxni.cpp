// Gateway connections over plain NI handles.
#include "krn/si/gw/gwxxni.h"

#include <stdlib.h>
#include <string.h>

int GwConnect(const char *host, const char *service, int timeout_ms, NI_HDL *handle, int protocol) {
  if (protocol == 0) return NiHandle(host, service, timeout_ms, handle);
  return NiHandleForProto(host, service, protocol, timeout_ms, handle);
}

int GwWrite(NI_HDL handle, const void *buffer, int length, int timeout_ms, int *written) {
  if (written != nullptr) *written = 0;
  return NiWrite(handle, buffer, length, timeout_ms, written);
}

int GwRead(NI_HDL handle, void *buffer, int length, int timeout_ms, int *read) {
  if (read != nullptr) *read = 0;
  return NiRead(handle, buffer, length, timeout_ms, read);
}

int GwClose(NI_HDL handle) { return NiCloseHandle(handle); }

int GwHostToAddr(const char *host, NI_NODEADDR *address) {
  if (host == nullptr || address == nullptr) return NIEINVAL;
  if (strncmp(host, "%%", 2) == 0 || (strncmp(host, "/H/", 3) == 0 && strlen(host) > 3)) {
    NiErrSet(NIEHOST_UNKNOWN);
    return NIEHOST_UNKNOWN;
  }
  return NiHostToAddr(host, address);
}

unsigned short GwUdsPathPort(const char *path) {
  size_t n = strlen(GW_UDS_PATH_PREFIX);
  if (path == nullptr || strncmp(path, GW_UDS_PATH_PREFIX, n) != 0) return 0;
  const char *digits = path + n;
  if (*digits < '0' || *digits > '9') return 0;
  char *end = nullptr;
  unsigned long port = strtoul(digits, &end, 10);
  return *end == 0 && port <= 65535 ? (unsigned short)port : 0;
}

int GwHdlGetName(NI_HDL handle, NI_NODEADDR *address, unsigned short *port) {
  char path[512] = "";
  unsigned short own_port = 0;
  int rc = NiHdlGetName(handle, address, &own_port, path);
  if (rc == 0 && own_port == 0) own_port = GwUdsPathPort(path);
  if (port != nullptr) *port = own_port;
  return rc;
}
