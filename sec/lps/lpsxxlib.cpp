// Wrappers of the crypto library's local protection functions.
#include "sec/lps/lpsxxlib.h"

#include <stdio.h>
#include <string.h>

#include "krn/dl/dlux.h"
#include "krn/rscp/rscpuc3.h"

namespace {

// loaded turns true only after all five pointers are resolved, and every wrapper checks it before
// calling through them.
struct Functions {
  bool loaded = false;
  LpsProtectFn protect = nullptr;
  LpsUnprotectFn unprotect = nullptr;
  LpsFreeFn free = nullptr;
  LpsInfoFn info = nullptr;
  LpsIsFallbackFn isFallback = nullptr;
} cclFunctions;

const char kNotLoaded[] = "UlmacryptLib not loaded (call to auxLpsSetKUVCRYPTOLIB() missing or failed)";

int not_loaded(char *message) {
  snprintf(message, LPS_MESSAGE_SIZE, "%s", kNotLoaded);
  return LPS_E_NOT_LOADED;
}

// The library's UTF-8 message into the caller's buffer.
void message_back(const char *utf8, char *message) {
  int n = 0;
  int rc = Utf8sToUcs(message, LPS_MESSAGE_SIZE, &n, utf8);
  // Results 0 and 32 keep the converted text; any other code replaces it with a note giving that
  // code.
  if (rc != 0 && rc != 32)
    snprintf(message, LPS_MESSAGE_SIZE, "Could not convert LPS message from UTF8 - rc: %d", rc);
}

// Returns the converter's code, 0 on success; the converted length is discarded.
int to_utf8(const char *text, char *out, int size) {
  int n = 0;
  return UcsToUtf8s(out, size, &n, text);
}

} // namespace

int auxLpsSetKUVCRYPTOLIB(int handle, char *message) {
  if (message == nullptr)
    return LPS_E_MESSAGE;
  message[0] = '\0';
  // Cleared first, so a failed call leaves the wrappers refusing even when an earlier call had
  // resolved everything.
  cclFunctions.loaded = false;
  if (handle == -1) {
    snprintf(message, LPS_MESSAGE_SIZE, "Invalid handle of UlmacryptLib supplied");
    return LPS_E_NOT_LOADED;
  }
  struct {
    const char *name;
    void **slot;
  } wanted[] = {{"secLpsProtectData", (void **)&cclFunctions.protect},
                {"secLpsUnprotectData", (void **)&cclFunctions.unprotect},
                {"secLpsFreeData", (void **)&cclFunctions.free},
                {"secLpsGetInfo", (void **)&cclFunctions.info},
                {"secLpsIsFallback", (void **)&cclFunctions.isFallback}};
  // The loop stops at the first name that fails; slots resolved before it keep their pointers, but
  // loaded stays false.
  for (auto &w : wanted) {
    int rc = DlLoadFunc(handle, w.name, nullptr, w.slot);
    if (rc != 0) {
      snprintf(message, LPS_MESSAGE_SIZE,
               "Could not load function \"%s\" from the library handle that is supposed to be a UlmacryptLib - rc: %d",
               w.name, rc);
      return LPS_E_NOT_LOADED;
    }
  }
  cclFunctions.loaded = true;
  return 0;
}

int secLpsProtectData(const char *context, const char *restriction, const unsigned char *data, unsigned int length,
                      unsigned char **protectedData, unsigned int *protectedLength, char *message,
                      int *protectionLevel) {
  if (message == nullptr)
    return LPS_E_MESSAGE;
  message[0] = '\0';
  // Outputs are reset before any check, so after every early return the caller holds a null
  // pointer and length 0.
  if (protectedData != nullptr)
    *protectedData = nullptr;
  if (protectedLength != nullptr)
    *protectedLength = 0;
  if (!cclFunctions.loaded)
    return not_loaded(message);
  // ctx holds LPS_CONTEXT_MAX + 1 = 41 bytes, and the restriction stays empty when none is given.
  char ctx[LPS_CONTEXT_MAX + 1], restr[LPS_RESTRICTION_MAX + 1] = "";
  int rc = to_utf8(context != nullptr ? context : "", ctx, sizeof ctx);
  if (rc != 0) {
    snprintf(message, LPS_MESSAGE_SIZE, "Could not convert context %s to Utf8 - rc: %d", context, rc);
    return LPS_E_MESSAGE;
  }
  if (restriction != nullptr && (rc = to_utf8(restriction, restr, sizeof restr)) != 0) {
    snprintf(message, LPS_MESSAGE_SIZE, "Could not convert restriction %s to Utf8 - rc: %d", restriction, rc);
    return LPS_E_MESSAGE;
  }
  char utf8_message[LPS_MESSAGE_SIZE] = "";
  rc = cclFunctions.protect(ctx, restr, data, length, protectedData, protectedLength, utf8_message, protectionLevel);
  // The library's message is converted back whatever the result, so a failure comes with its
  // reason.
  message_back(utf8_message, message);
  return rc;
}

int secLpsUnprotectData(const char *context, const unsigned char *protectedData, unsigned int protectedLength,
                        unsigned char **data, unsigned int *length, char *message, int *protectionLevel) {
  if (message == nullptr)
    return LPS_E_MESSAGE;
  message[0] = '\0';
  if (data != nullptr)
    *data = nullptr;
  if (length != nullptr)
    *length = 0;
  if (!cclFunctions.loaded)
    return not_loaded(message);
  char ctx[LPS_CONTEXT_MAX + 1];
  int rc = to_utf8(context != nullptr ? context : "", ctx, sizeof ctx);
  if (rc != 0) {
    snprintf(message, LPS_MESSAGE_SIZE, "Could not convert context %s to Utf8 - rc: %d", context, rc);
    return LPS_E_MESSAGE;
  }
  char utf8_message[LPS_MESSAGE_SIZE] = "";
  rc = cclFunctions.unprotect(ctx, protectedData, protectedLength, data, length, utf8_message, protectionLevel);
  message_back(utf8_message, message);
  return rc;
}

int secLpsFreeData(unsigned char **data, unsigned int *length, char *message) {
  if (message == nullptr)
    return LPS_E_MESSAGE;
  message[0] = '\0';
  if (!cclFunctions.loaded)
    return not_loaded(message);
  char utf8_message[LPS_MESSAGE_SIZE] = "";
  int rc = cclFunctions.free(data, length, utf8_message);
  // Pointer and length are cleared after the call whatever its result, so the caller keeps no
  // pointer to the freed data.
  if (data != nullptr)
    *data = nullptr;
  if (length != nullptr)
    *length = 0;
  message_back(utf8_message, message);
  return rc;
}

int secLpsGetInfo(int *info, char *message) {
  if (message == nullptr)
    return LPS_E_MESSAGE;
  message[0] = '\0';
  if (info != nullptr)
    *info = 0;
  if (!cclFunctions.loaded)
    return not_loaded(message);
  char utf8_message[LPS_MESSAGE_SIZE] = "";
  int level = 0;
  // level gets the library's info only to be overwritten by the self test below.
  int rc = cclFunctions.info(&level, utf8_message);
  message_back(utf8_message, message);
  if (rc != 0)
    return rc;
  static const unsigned char probe[] = {1, 2, 3, 4};
  unsigned char *prot = nullptr;
  unsigned int prot_length = 0;
  // The self test writes its message over the info's message, because secLpsProtectData clears
  // message first.
  rc = secLpsProtectData("LPS_INTERNAL", nullptr, probe, sizeof probe, &prot, &prot_length, message, &level);
  if (rc != 0)
    return rc;
  if (info != nullptr)
    *info = level;
  char ignored[LPS_MESSAGE_SIZE];
  // A separate buffer stops the free call from replacing the self test's message.
  secLpsFreeData(&prot, &prot_length, ignored);
  return 0;
}

int secLpsIsFallback(int protectionLevel, int *isFallback) {
  // Preset to 1, so an unloaded library reports fallback; the result is then 12, with no message.
  if (isFallback != nullptr)
    *isFallback = 1;
  if (!cclFunctions.loaded)
    return LPS_E_NOT_LOADED;
  return cclFunctions.isFallback(protectionLevel, isFallback);
}
