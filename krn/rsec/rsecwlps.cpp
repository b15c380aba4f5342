// Secure store: local key file, loading of the local protection functions,
// and the mock.
#include "krn/rsec/rsecwlps.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/kuvparam/kuvpar0.h"
#include "krn/dl/dlux.h"
#include "krn/ha/haxxcrc32.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwrdt.h"
#include "krn/rsec/rsecwtrc.h"

// The process's one table of protection functions. It starts zeroed, so loaded is 0 and every
// function pointer is null until rsecwrdt_loadLPSfunctions fills it; empty_table returns it to
// that state.
RSecWrdtLpsProxy lpsProxy = {};
// Mock mode: 2 pretends secure protection and 3 fallback protection. Any other value, including
// this starting 1, uses the crypto library, and rsecwrdt_buildLKY refuses mode 1 unless the caller
// is standalone.
int lpsMockMode = 1;
// Mock behaviour, 0 for normal work: 1 makes unprotect return the data set by
// rsecwrdt_setLPSMockBehavior, 2 fails unprotect, 3 fails protect, 4 fails isFallback, 5 fails
// info, and 6 fails the load while a mock mode is active.
int lpsMockBehavior = 0;

namespace {

// Only the pointer is kept for behaviour 1, so the caller's buffer must outlive every unprotect
// call that uses it.
const unsigned char *pLpsMockUnprotectData = nullptr;
unsigned int lpsMockUnprotectDataLen = 0;

const char kLkyPreamble[] = "RSecWrdtLKY";
const char kMockBegin[] = "LPSMOCKBEGIN";
const char kMockEnd[] = "LPSMOCKEND";
// The mock's wrapping adds a begin marker, one level byte and an end marker: 12 + 1 + 10 = 23
// bytes, so a 25-byte key block becomes 48 bytes.
constexpr unsigned kMockBeginLen = 12, kMockEndLen = 10, kMockOverhead = kMockBeginLen + 1 + kMockEndLen;

#ifdef RSECWRDT_LPS_MOCK_ENABLED
constexpr bool kMockEnabled = true;
#else
constexpr bool kMockEnabled = false;
#endif




// CRC-32 of the local key file: the first 72 header bytes (preamble through the length N), then
// the protected data, so the checksum field at bytes 72-75 is never part of its own input. length
// is narrowed to unsigned, and both callers bound it by RSECWRDT_LKY_MAX_PROTECTED first.
void crc32_of(const unsigned char *header, const unsigned char *data, unsigned long length, unsigned char out[4]) {
  HA_CRC32_CTX ctx;
  haCRC32Init(&ctx);
  haCRC32Update(&ctx, header, 72);
  if (length > 0)
    haCRC32Update(&ctx, data, (unsigned)length);
  haCRC32Final(&ctx, out);
}

#ifdef RSECWRDT_LPS_MOCK_ENABLED
// --- the mock: it keeps the key-encryption key in the clear, so only the
// test archive of the store has it ---

bool mock_active() { return lpsMockMode == 2 || lpsMockMode == 3; }

// Texts are cut to LPS_MESSAGE_SIZE; a null buffer means the caller wants no message.
void set_message(char *message, const char *text) {
  if (message != nullptr)
    snprintf(message, LPS_MESSAGE_SIZE, "%s", text);
}

// Mock protect wraps the data as begin marker, level byte ('S' for mode 2, 'F' for mode 3), the
// data and the end marker. It fails with 6 under behaviour 3 and with 3 when no mock mode is
// active. The level it reports is 1 for secure and 0 for fallback.
int rsecwrdtmock_secLpsProtectData(const char *, const char *, const unsigned char *data, unsigned int length,
                                   unsigned char **protectedData, unsigned int *protectedLength, char *message,
                                   int *level) {
  set_message(message, "");
  if (lpsMockBehavior == 3) {
    set_message(message, "Simulated error from protect");
    return 6;
  }
  if (lpsMockMode != 2 && lpsMockMode != 3)
    return 3;
  unsigned char *p = (unsigned char *)malloc(length + kMockOverhead);
  if (p == nullptr) {
    set_message(message, "Cannot allocate memory for protected data");
    return 4;
  }
  memcpy(p, kMockBegin, kMockBeginLen);
  p[kMockBeginLen] = lpsMockMode == 2 ? 'S' : 'F';
  if (length > 0)
    memcpy(p + kMockBeginLen + 1, data, length);
  memcpy(p + kMockBeginLen + 1 + length, kMockEnd, kMockEndLen);
  *protectedData = p;
  *protectedLength = length + kMockOverhead;
  if (level != nullptr)
    *level = lpsMockMode == 2 ? 1 : 0;
  return 0;
}

// Mock unprotect. Behaviour 1 ignores prot and returns the borrowed data, with a level taken from
// the mode. Otherwise it checks both markers and reads the level byte back, 'F' giving 0 and
// anything else 1. Example: a wrapped 25-byte block of 48 bytes yields n = 48 - 23 = 25.
int rsecwrdtmock_secLpsUnprotectData(const char *, const unsigned char *prot, unsigned int protLength,
                                     unsigned char **data, unsigned int *length, char *message, int *level) {
  set_message(message, "");
  const unsigned char *from;
  unsigned int n;
  int lvl;
  if (lpsMockBehavior == 1) {
    from = pLpsMockUnprotectData;
    n = lpsMockUnprotectDataLen;
    lvl = lpsMockMode == 3 ? 0 : 1;
  } else if (lpsMockBehavior == 2) {
    set_message(message, "Simulated error from LPS Mock");
    return 3;
  } else {
    if (prot == nullptr || protLength < kMockOverhead) {
      set_message(message, "Protdata too short");
      return 3;
    }
    if (memcmp(prot, kMockBegin, kMockBeginLen) != 0) {
      set_message(message, "Protdata does not start with LPSMOCKBEGIN");
      return 3;
    }
    if (memcmp(prot + protLength - kMockEndLen, kMockEnd, kMockEndLen) != 0) {
      set_message(message, "Protdata does not end with LPSMOCKEND");
      return 3;
    }
    from = prot + kMockBeginLen + 1;
    n = protLength - kMockOverhead;
    lvl = prot[kMockBeginLen] == 'F' ? 0 : 1;
  }
  // One spare byte, so an empty result still gets a buffer that the caller frees through the
  // proxy's free.
  unsigned char *p = (unsigned char *)malloc(n + 1);
  if (p == nullptr) {
    set_message(message, "Cannot allocate memory for unprotected data");
    return 4;
  }
  if (n > 0 && from != nullptr)
    memcpy(p, from, n);
  *data = p;
  *length = n;
  if (level != nullptr)
    *level = lvl;
  return 0;
}

// Mock free wipes the bytes before freeing them, then leaves the caller's pointer null and length
// 0. A null *data is accepted; a null data or length pointer returns code 1.
int rsecwrdtmock_secLpsFreeData(unsigned char **data, unsigned int *length, char *message) {
  set_message(message, "");
  if (data == nullptr || length == nullptr) {
    set_message(message, "No data or dataLen provided, parameter is NULL");
    return 1;
  }
  if (*data != nullptr) {
    explicit_bzero(*data, *length);
    free(*data);
  }
  *data = nullptr;
  *length = 0;
  return 0;
}

// Reports info 1 in secure mode and 0 in fallback mode, the same levels protect hands out.
int rsecwrdtmock_secLpsGetInfo(int *info, char *message) {
  set_message(message, "");
  if (lpsMockBehavior == 5) {
    set_message(message, "Simulated error from Info");
    return 12;
  }
  if (lpsMockMode != 2 && lpsMockMode != 3)
    return 3;
  if (info != nullptr)
    *info = lpsMockMode == 2 ? 1 : 0;
  if (message != nullptr)
    snprintf(message, LPS_MESSAGE_SIZE, "LPS Mock for WrdtStore Unit Testing (pretended mode: %s)",
             lpsMockMode == 2 ? "Secure" : "Fallback");
  return 0;
}

// Level 0 is fallback and any other level is secure, matching the levels from the mock's protect
// and unprotect.
int rsecwrdtmock_secLpsIsFallback(int level, int *isFallback) {
  if (lpsMockBehavior == 4)
    return 3;
  if (isFallback != nullptr)
    *isFallback = level == 0 ? 1 : 0;
  return 0;
}
#endif

// An empty string counts as blank.
bool blank(const char *s) {
  for (; *s != '\0'; ++s)
    if (!isspace((unsigned char)*s))
      return false;
  return true;
}

// Zeroes the whole table (loaded flag, pointers, path and version) and keeps only the given
// library kind, so the next load starts afresh.
void empty_table(int kind) {
  lpsProxy = RSecWrdtLpsProxy{};
  lpsProxy.libraryKind = kind;
}

// With a non-blank KUVPROFILE_IN_EFFECT the path comes from KUVCRYPTOLIB, otherwise it is the
// default file name. If loading from the parameter fails, it retries once with the default name,
// and the table's kind records which one loaded. Returns 0 with *handle set,
// RSEC_WRDT_CONFIG_INCOMPLETE for an unset or blank parameter, or RSEC_WRDT_CRYPTOLIB_LOAD.
int load_library(int *handle) {
  const char *path = RSECWRDT_LPS_DEFAULT_LIBRARY;
  int kind = RSECWRDT_LPS_DEFAULT_NAME;
  const char *in_effect = is_kuvparam_initialized() ? kuvgparam("KUVPROFILE_IN_EFFECT") : nullptr;
  if (in_effect != nullptr && !blank(in_effect)) {
    path = kuvgparam("KUVCRYPTOLIB");
    kind = RSECWRDT_LPS_FROM_PARAMETER;
  }
  if (path == nullptr || blank(path)) {
    RSECWRDT_TRC(0, "WRDT-1152: Cannot determine path for UlmacryptLib (profile parameter KUVCRYPTOLIB)");
    return RSEC_WRDT_CONFIG_INCOMPLETE;
  }
  // The path is kept in the table for the traces; snprintf cuts it to the buffer's 1024
  // characters.
  snprintf(lpsProxy.libraryPath, sizeof lpsProxy.libraryPath, "%s", path);
  lpsProxy.libraryKind = kind;
  int rc = DlLoadLib(lpsProxy.libraryPath, handle);
  if (rc != 0 && kind == RSECWRDT_LPS_FROM_PARAMETER) {
    RSECWRDT_TRC(-1,
                 "WRDT-1198: Loading UlmacryptLib from \"%s\" failed with return code %d. Attempting alternative "
                 "lookup by relative name \"%s\"",
                 lpsProxy.libraryPath, rc, RSECWRDT_LPS_DEFAULT_LIBRARY);
    snprintf(lpsProxy.libraryPath, sizeof lpsProxy.libraryPath, "%s", RSECWRDT_LPS_DEFAULT_LIBRARY);
    lpsProxy.libraryKind = RSECWRDT_LPS_DEFAULT_NAME;
    rc = DlLoadLib(lpsProxy.libraryPath, handle);
  }
  if (rc != 0) {
    RSECWRDT_TRC(0, "WRDT-1172: Loading UlmacryptLib from \"%s\" failed with return code %d", lpsProxy.libraryPath,
                 rc);
    return RSEC_WRDT_CRYPTOLIB_LOAD;
  }
  return 0;
}

// The crypto library's version record: the length at byte 40, the version
// text at byte 48.
struct VersionRecord {
  int fields[4];
  const char *suffix, *build, *reserved;
  // The record's own size. The version pointer ends at byte 48 + 8 = 56, so a record must claim
  // more than 55 bytes before version is read.
  int length;
  int multithreaded;
  const char *version;
};

} // namespace

// Fills the table once per process while the store lock object is in scope. In an active mock mode
// it installs the mock functions. Otherwise it loads the library, requires kuvcr_get_version,
// hands the handle to the LPS wrapper and probes it with secLpsGetInfo. Functions are set and
// loaded is marked only after every step passes, so a failed call leaves an empty table and the
// next call tries again.
int rsecwrdt_loadLPSfunctions(void) {
  RSecWrdtStoreLock lock;
  if (lpsProxy.loaded)
    return 0;
#ifdef RSECWRDT_LPS_MOCK_ENABLED
  if (mock_active()) {
    if (lpsMockBehavior == 6) {
      RSECWRDT_TRC(0, "LPS mock simulates UMQ load error");
      return RSEC_WRDT_CRYPTOLIB_LOAD;
    }
    empty_table(RSECWRDT_LPS_MOCK);
    lpsProxy.protect = rsecwrdtmock_secLpsProtectData;
    lpsProxy.unprotect = rsecwrdtmock_secLpsUnprotectData;
    lpsProxy.free = rsecwrdtmock_secLpsFreeData;
    lpsProxy.info = rsecwrdtmock_secLpsGetInfo;
    lpsProxy.isFallback = rsecwrdtmock_secLpsIsFallback;
    snprintf(lpsProxy.libraryPath, sizeof lpsProxy.libraryPath, "<Not Loaded from Shared Library>");
    snprintf(lpsProxy.libraryVersion, sizeof lpsProxy.libraryVersion, "LPS Mock in the WrdtStore Library");
    lpsProxy.loaded = 1;
    return 0;
  }
#endif
  // Emptied before loading, so a failure at any later step leaves no function pointers from an
  // earlier state.
  empty_table(RSECWRDT_LPS_RESET);
  int handle = -1;
  int rc = load_library(&handle);
  if (rc != 0)
    return rc;
  int (*get_version)(const VersionRecord **) = nullptr;
  if (DlLoadFunc(handle, "kuvcr_get_version", nullptr, (void **)&get_version) != 0 || get_version == nullptr) {
    RSECWRDT_TRC(0, "WRDT-1216: Shared library loaded from \"%s\" is no \"UlmacryptLib\"", lpsProxy.libraryPath);
    return RSEC_WRDT_CRYPTOLIB_LOAD;
  }
  const VersionRecord *record = nullptr;
  // The version text is optional: a record without it leaves libraryVersion empty and does not
  // fail the load.
  if (get_version(&record) == 0 && record != nullptr && record->length > 55 && record->version != nullptr)
    snprintf(lpsProxy.libraryVersion, sizeof lpsProxy.libraryVersion, "%s", record->version);
  char message[LPS_MESSAGE_SIZE] = "";
  // If the handle cannot be handed over, the load ends with the table still empty.
  rc = auxLpsSetKUVCRYPTOLIB(handle, message);
  if (rc != 0) {
    RSECWRDT_TRC(0,
                 "WRDT-1210: Shared library loaded from \"%s\" could not be passed to LPS wrapper (message \"%s\", "
                 "error code %d)",
                 lpsProxy.libraryPath, message, rc);
    return RSEC_WRDT_CRYPTOLIB_LOAD;
  }
  int info = 0;
  // A probe call: a library whose LPS functions do not work fails here, before any of them enters
  // the table.
  rc = secLpsGetInfo(&info, message);
  if (rc != 0) {
    RSECWRDT_TRC(0,
                 "WRDT-1220: Shared library loaded from \"%s\" does not implement the LPS functions (message \"%s\", "
                 "error code %d)",
                 lpsProxy.libraryPath, message, rc);
    return RSEC_WRDT_CRYPTOLIB_LOAD;
  }
  lpsProxy.protect = secLpsProtectData;
  lpsProxy.unprotect = secLpsUnprotectData;
  lpsProxy.free = secLpsFreeData;
  lpsProxy.info = secLpsGetInfo;
  lpsProxy.isFallback = secLpsIsFallback;
  lpsProxy.loaded = 1;
  return 0;
}

// Refuses mock modes in builds without the mock and changes nothing. Otherwise it empties the
// table, so the next rsecwrdt_loadLPSfunctions chooses between mock and library again. Entering
// mode 2 or 3 also resets behaviour to 0 and drops the borrowed data; other modes leave both as
// they were.
void rsecwrdt_setLPSMock(int mode) {
  RSecWrdtStoreLock lock;
  if (!kMockEnabled && (mode == 2 || mode == 3)) {
    // The mock keeps the key-encryption key in the clear: test builds only.
    RSECWRDT_TRC(1, "LPS mock mode %d is not available in this build; nothing changed", mode);
    return;
  }
  empty_table(RSECWRDT_LPS_RESET);
  lpsMockMode = mode;
  if (mode == 2 || mode == 3) {
    lpsMockBehavior = 0;
    pLpsMockUnprotectData = nullptr;
    lpsMockUnprotectDataLen = 0;
  }
}

// Sets behaviour and borrowed data without checks and without emptying the table. Behaviour 6
// therefore acts only at a load that follows an emptied table.
void rsecwrdt_setLPSMockBehavior(int behavior, const unsigned char *data, unsigned int length) {
  RSecWrdtStoreLock lock;
  lpsMockBehavior = behavior;
  pLpsMockUnprotectData = data;
  lpsMockUnprotectDataLen = length;
}

namespace {

// Whether a protection level is fallback protection: 0, or -17 traced.
int is_fallback(int level, int *fallback) {
  // Any nonzero code from the provider becomes RSEC_WRDT_LPS_FAILED, and *fallback is used only
  // when 0 comes back.
  int code = lpsProxy.isFallback(level, fallback);
  if (code != 0) {
    RSECWRDT_TRC(0, "secLpsIsFallback(%d) == %d", level, code);
    return RSEC_WRDT_LPS_FAILED;
  }
  return 0;
}

// "WRDT_<SID>", at most 31 characters.
void lps_context(const char *sid, char out[32]) { snprintf(out, 32, "WRDT_%s", sid); }

// Checks the local key file in this order: the 76-byte header, the preamble, the length N (bounded
// before any allocation), the N protected bytes and the CRC. Only a well-formed file leads to
// loading the protection functions. After that, the kind byte must match the table, the data is
// unprotected under "WRDT_<SID>", and the result must be exactly type 1 plus 24 key bytes. The
// protected copy is wiped and freed on every path.
int read_kek(RSecWrdtConfiguration *cfg, FILE *f, RSecWrdtTypedKey *kek, int *lkyState) {
  unsigned char header[RSECWRDT_LKY_HEADER_LEN];
  if (fread(header, 1, sizeof header, f) != sizeof header) {
    RSECWRDT_TRC(0, "WRDT-1804: Content is shorter than the expected length for the header");
    return RSEC_WRDT_FORMAT;
  }
  if (memcmp(header, kLkyPreamble, 11) != 0) {
    RSECWRDT_TRC(0, "WRDT-1811: Header does not start with preamble");
    return RSEC_WRDT_FORMAT;
  }
  // N is big-endian at bytes 68-71; for example, bytes 00 00 00 30 give 48, the size of a
  // mock-wrapped key block.
  unsigned long n = rsecwrdt_load32(header + 68);
  if (n > RSECWRDT_LKY_MAX_PROTECTED) {
    RSECWRDT_TRC(0, "WRDT-1824: Manipulated value for the remaining length");
    return RSEC_WRDT_FORMAT;
  }
  unsigned char *prot = (unsigned char *)RSECWRDT_ALLOC_BYTES(n);
  if (prot == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  int rc = 0;
  unsigned char crc[4];
  if (fread(prot, 1, n, f) != n) {
    RSECWRDT_TRC(0, "WRDT-1838: Length of the LPS protected part is %d bytes, but such many cannot be read from the file",
                 (int)n);
    rc = RSEC_WRDT_FORMAT;
  } else if (crc32_of(header, prot, n, crc), memcmp(crc, header + 72, 4) != 0) {
    RSECWRDT_TRC(0, "WRDT-1854: Incorrect CRC32 checksum");
    rc = RSEC_WRDT_FORMAT;
  }
  if (rc == 0)
    rc = rsecwrdt_loadLPSfunctions();
  if (rc == 0) {
    bool mock = lpsProxy.libraryKind == RSECWRDT_LPS_MOCK;
    // A file written by the mock is refused by the library and the reverse; kind bytes above 1 are
    // a format error.
    if (header[11] == 0 && !mock) {
      RSECWRDT_TRC(0, "WRDT-1869: File stems from the LPS mock implementation; it's appearance in a non-mocked call "
                      "indicates a great confusion");
      rc = RSEC_WRDT_API_MISUSE;
    } else if (header[11] == 1 && mock) {
      RSECWRDT_TRC(0, "WRDT-1876: File stems from the real LPS implementation and cannot be read by the currently "
                      "active mock");
      rc = RSEC_WRDT_API_MISUSE;
    } else if (header[11] > 1) {
      RSECWRDT_TRC(0, "Unknown type %d", header[11]);
      rc = RSEC_WRDT_FORMAT;
    }
  }
  unsigned char *data = nullptr;
  unsigned int data_length = 0;
  char message[LPS_MESSAGE_SIZE] = "";
  if (rc == 0) {
    char context[32];
    lps_context(cfg->SystemId, context);
    int level = 0;
    int code = lpsProxy.unprotect(context, prot, (unsigned)n, &data, &data_length, message, &level);
    if (code != 0) {
      RSECWRDT_TRC(0, "WRDT-1902: LPS decryption failed with message \"%s\" (error code %d)", message, code);
      rc = RSEC_WRDT_KEK_MISMATCH;
    } else {
      int fallback = 1;
      // The level becomes the caller's state, 1 for secure and 2 for fallback; if the check fails,
      // *lkyState stays unchanged.
      rc = is_fallback(level, &fallback);
      if (rc == 0)
        *lkyState = fallback ? 2 : 1;
    }
  }
  if (rc == 0) {
    // 25 bytes = one type byte plus a 24-byte key. The type is checked first, so a wrong type is
    // reported before a wrong length.
    if (data_length == 0) {
      RSECWRDT_TRC(0, "WRDT-1933: The data returned from LPS are shorter than expected (length %d)", (int)data_length);
      rc = RSEC_WRDT_FORMAT;
    } else if (data[0] != 1) {
      RSECWRDT_TRC(0, "WRDT-1940: The protected data in the LKY file claim an incorrect key type %d", data[0]);
      rc = RSEC_WRDT_FORMAT;
    } else if (data_length != 25) {
      RSECWRDT_TRC(0, "WRDT-1946: The protected data in the LKY file have an unexpected length %d for a key of type 1",
                   (int)data_length);
      rc = RSEC_WRDT_FORMAT;
    } else {
      kek->KeyType = 1;
      memcpy(kek->Key, data + 1, 24);
    }
  }
  // The plaintext came from the provider, so it is released through the provider's own free; after
  // that the KEK remains only in kek.
  if (data != nullptr)
    lpsProxy.free(&data, &data_length, message);
  explicit_bzero(prot, n);
  RSECWRDT_FREE(prot);
  return rc;
}

} // namespace

// Opens the configured local key file and reads the KEK. A missing or unopenable file gives
// RSEC_WRDT_KEK_MISMATCH. On any failure kek is wiped and *lkyState is left unchanged; on success
// *lkyState is set when it is non-null. The configuration is released on every path.
int rsecwrdt_readKEKfromLKY(RSecWrdtTypedKey *kek, int *lkyState) {
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  int state = 0;
  FILE *f = nullptr;
  if (rsecwrdt_FileOpen(cfg->LkyFile, "rb", RSECWRDT_MISSING_ERROR, &f) != 0 || f == nullptr) {
    RSECWRDT_TRC(0, "WRDT-1794: Local key file should exist according to the actual key mode, but cannot be opened");
    rc = RSEC_WRDT_KEK_MISMATCH;
  } else {
    rc = read_kek(cfg, f, kek, &state);
  }
  if (rc != 0) {
    RSECWRDT_TRC(0, "WRDT-1957: Key encryption key for key file \"%s\" cannot be read from local key file \"%s\"",
                 cfg->KeyFile, cfg->LkyFile);
    explicit_bzero(kek, sizeof *kek);
  } else if (lkyState != nullptr) {
    *lkyState = state;
  }
  rsecwrdt_FileClose(cfg->LkyFile, &f);
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

// Clears the outputs first, so a failure returns NULL and 0. It refuses key types other than 1,
// and library mode 1 unless standalone, then protects the 25-byte block under "WRDT_<SID>". It
// refuses fallback protection unless fallbackPermitted, and protected data over 32768 bytes, which
// read_kek would reject. With the mock the buffer is 76 + 48 = 124 bytes.
int rsecwrdt_buildLKY(const RSecWrdtTypedKey *kek, unsigned char standalone, unsigned char fallbackPermitted,
                      unsigned char **lky, unsigned long *lkyLength) {
  *lky = nullptr;
  *lkyLength = 0;
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  rc = rsecwrdt_loadLPSfunctions();
  if (rc == 0 && kek->KeyType != 1) {
    RSECWRDT_TRC(0, "Key type %d not supported", kek->KeyType);
    rc = RSEC_WRDT_API_MISUSE;
  }
  if (rc == 0 && lpsMockMode == 1 && !standalone) {
    RSECWRDT_TRC(0,
                 "WRDT-3535: UlmacryptLib successfully loaded, but utilization of LPS in the secure storage in the "
                 "file system is not yet released (dated 2014-AUG): the integration of the local protection with "
                 "the provisioning tools is not finalized yet");
    rc = RSEC_WRDT_LPS_FAILED;
  }
  unsigned char *prot = nullptr;
  unsigned int prot_length = 0;
  char message[LPS_MESSAGE_SIZE] = "";
  if (rc == 0) {
    unsigned char plain[25];
    plain[0] = 1;
    memcpy(plain + 1, kek->Key, 24);
    char context[32];
    lps_context(cfg->SystemId, context);
    int level = 0;
    int code = lpsProxy.protect(context, "", plain, sizeof plain, &prot, &prot_length, message, &level);
    // The plaintext copy of the KEK is wiped right after the call, whether protection succeeded or
    // not.
    explicit_bzero(plain, sizeof plain);
    if (code != 0) {
      RSECWRDT_TRC(0, "WRDT-2987: LPS protection of the key encryption key failed with RC = %d (%s)", code, message);
      rc = RSEC_WRDT_LPS_FAILED;
    } else {
      int fallback = 1;
      rc = is_fallback(level, &fallback);
      if (rc == 0 && fallback && !fallbackPermitted) {
        RSECWRDT_TRC(0,
                     "WRDT-3020: The local LPS component can protect data only with a fallback mechanism, which is "
                     "not permitted according to the actual state of the key file (when you are actually "
                     "registering an instance) or the chosen setup options (when you are actually setting up LPS "
                     "mode).");
        rc = RSEC_WRDT_KEY_MODE_MISMATCH;
      } else if (rc == 0 && prot_length > RSECWRDT_LKY_MAX_PROTECTED) {
        RSECWRDT_TRC(0, "WRDT-2987: LPS protection of the key encryption key failed with RC = %d (%s)", -1,
                     "protected data too long");
        rc = RSEC_WRDT_LPS_FAILED;
      }
    }
  }
  if (rc == 0) {
    unsigned char *out = (unsigned char *)RSECWRDT_ALLOC_BYTES(RSECWRDT_LKY_HEADER_LEN + prot_length);
    if (out == nullptr) {
      rc = RSEC_WRDT_NO_MEMORY;
    } else {
      memset(out, 0, RSECWRDT_LKY_HEADER_LEN);
      memcpy(out, kLkyPreamble, 11);
      out[11] = lpsProxy.libraryKind == RSECWRDT_LPS_MOCK ? 0 : 1;
      // The writer block fills bytes 12-67, up to the length field at 68.
      rsecwrdt_getEnvironmentInfo((RSecWrdtEnvironmentInfo *)(out + 12));
      rsecwrdt_store32(out + 68, prot_length);
      memcpy(out + RSECWRDT_LKY_HEADER_LEN, prot, prot_length);
      // The CRC covers bytes 0-71 of out plus prot (the same bytes just copied to offset 76) and
      // is written to bytes 72-75, the layout read_kek checks.
      crc32_of(out, prot, prot_length, out + 72);
      *lky = out;
      *lkyLength = RSECWRDT_LKY_HEADER_LEN + prot_length;
    }
  }
  // Once protect has returned data it is freed through the provider, on success and failure alike.
  if (prot != nullptr)
    lpsProxy.free(&prot, &prot_length, message);
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}
