// Zpc adapter: the U family. Texts are 8-bit in both families.

#include "krn/zpc/zpcxxu.h"

#include <string.h>

#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxpar.h"

// Like most U calls here, ZpcInitU hands its arguments unchanged to the plain call and returns its
// result; only the pointer-returning calls and the error-text and error-record calls below add a
// step of their own.
int ZpcInitU(int program_type, const char *file_name, int *available, void *reserved) {
  return ZpcInit(program_type, file_name, available, reserved);
}
int ZpcSetTraceFileU(FILE *stream) { return ZpcSetTraceFile(stream); }
int ZpcSetMyNameU(ZPC_HDL handle, const char *name) { return ZpcSetMyName(handle, name); }
int ZpcGetIdentityU(ZPC_HDL handle, char *buffer, size_t capacity, int usage, int check, unsigned long *lifetime) {
  return ZpcGetIdentity(handle, buffer, capacity, usage, check, lifetime);
}
int ZpcSessionAcceptFromU(ZPC_HDL handle, size_t size_hint, const char *peer) {
  return ZpcSessionAcceptFrom(handle, size_hint, peer);
}
int ZpcSessionInitiatorU(ZPC_HDL handle, int auth_type, size_t size_hint, const char *target) {
  return ZpcSessionInitiator(handle, auth_type, size_hint, target);
}
int ZpcGetAdapterNameU(ZPC_HDL handle, int slot, char *buffer, size_t capacity) {
  return ZpcGetAdapterName(handle, slot, buffer, capacity);
}
int ZpcGetPeerAdapterNameU(ZPC_HDL handle, char *buffer, size_t capacity) {
  return ZpcGetPeerAdapterName(handle, buffer, capacity);
}

// These receive the pointer into a local first: the caller's pointer is
// written only once the call is done.
int ZpcGetMyNameU(ZPC_HDL handle, const char **name) {
  // Starting at null means a plain call that fails without writing leaves the caller with null,
  // never an old pointer.
  const char *local = nullptr;
  // A null name is passed on as null, so the plain call sees the same request for no output as a
  // direct caller would.
  int rc = ZpcGetMyName(handle, name != nullptr ? &local : nullptr);
  if (name != nullptr) *name = local;
  return rc;
}
int ZpcGetPeerNameU(ZPC_HDL handle, const char **name) {
  const char *local = nullptr;
  int rc = ZpcGetPeerName(handle, name != nullptr ? &local : nullptr);
  if (name != nullptr) *name = local;
  return rc;
}
// Same pattern as the two name calls above, with the ACL key and its length passed through
// unchanged.
int ZpcAclKeyToNameU(const unsigned char *aclkey, size_t length, const char **name) {
  const char *local = nullptr;
  int rc = ZpcAclKeyToName(aclkey, length, name != nullptr ? &local : nullptr);
  if (name != nullptr) *name = local;
  return rc;
}

int ZpcGetMyNameU_r(ZPC_HDL handle, char *buffer, size_t capacity) { return ZpcGetMyName_r(handle, buffer, capacity); }
int ZpcAclKeyToNameU_r(const unsigned char *aclkey, size_t length, char *buffer, size_t capacity) {
  return ZpcAclKeyToName_r(aclkey, length, buffer, capacity);
}
int ZpcNameToAclKeyU(const char *name, const unsigned char **aclkey, size_t *length) {
  return ZpcNameToAclKey(name, aclkey, length);
}
int ZpcNameToAclKeyU_r(const char *name, unsigned char *buffer, size_t capacity, size_t *length) {
  return ZpcNameToAclKey_r(name, buffer, capacity, length);
}
int ZpcSetParamU(int id, const char *text) { return ZpcSetParam(id, text); }

// The text pointer may be null.
int ZpcGetParamU(int id, const char **text, long *number) { return ZpcGetParam(id, text, number); }
int ZpcGetSessionParamU(ZPC_HDL handle, int id, const char **text, long *number) {
  return ZpcGetSessionParam(handle, id, text, number);
}

int ZpcGetErrorTextU(ZPC_HDL handle, int number, char *buffer, size_t capacity) {
  // A null buffer or zero capacity returns 0 at once, and the plain call is never reached.
  if (buffer == nullptr || capacity == 0) return 0;
  // The buffer starts as an empty text, so it holds a terminated string even if the plain call
  // writes nothing into it.
  buffer[0] = '\0';
  return ZpcGetErrorText(handle, number, buffer, capacity);
}
const char *ZpcErrorNameU(int code) { return ZpcErrorName(code); }
const char *ZpcErrorDescriptionU(int code) { return ZpcErrorDescription(code); }
int ZpcErrorInformationU(ZPC_HDL handle, int code, ZPC_ERROR_INFO *record) {
  // Zeroing first leaves any field the plain call does not set at zero; a null record skips this
  // step and is still passed on.
  if (record != nullptr) memset(record, 0, sizeof *record);
  return ZpcErrorInformation(handle, code, record);
}
