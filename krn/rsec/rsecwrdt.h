// Secure store: the frame every store operation runs in. Return codes, the
// outcome record handed to callers, the API nesting levels under the
// process-wide store lock, and the configuration that places the store's
// files (system id, directories, the six file names). Operations make,
// run and free their API structures through rsecwrdt_newAPI,
// rsecwrdt_runAPI and rsecwrdt_freeAPI.
#pragma once

#include "base/thr/thr.h"
#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwtrc.h"

// Results of store calls. Callers compare numbers; the names are for the code.
typedef int rsec_wrdt_rc;

enum {
  RSEC_WRDT_OK = 0,
  RSEC_WRDT_NO_RECORD = 1,          // no live record (or no record of the wanted version)
  RSEC_WRDT_VALUE_TOO_LONG = 2,     // value longer than permitted
  RSEC_WRDT_UPDATE_LOCKED = 3,      // another lock holder owns the lock file
  RSEC_WRDT_KEY_MODE_MISMATCH = 4,  // key inputs not valid for the key file's mode
  RSEC_WRDT_KEK_MISMATCH = 5,       // key-encryption key unreadable or not matching
  RSEC_WRDT_INVALID_KEY = -1,       // invalid record key or key text
  RSEC_WRDT_CONFIG_INCOMPLETE = -2, // configuration incomplete
  RSEC_WRDT_FILE_ERROR = -3,        // file cannot be opened, created or written
  RSEC_WRDT_CONVERSION = -4,        // character outside 7-bit ASCII
  RSEC_WRDT_WRONG_KEY = -5,         // record encrypted with another key
  RSEC_WRDT_FORMAT = -6,            // malformed or damaged file, leftover backup, failed removal
  RSEC_WRDT_KEY_INPUTS = -7,        // invalid combination of key-management inputs
  RSEC_WRDT_API_MISUSE = -8,        // wrong use of the API or internal failure
  RSEC_WRDT_NO_MEMORY = -9,         // out of memory, or the call ended in the low-memory state
  RSEC_WRDT_TEST_MESSAGING = -10,   // result of the messaging test scenarios
  RSEC_WRDT_COMPOUND_FIRST = -11,   // -11 to -15: invalid key compound
  RSEC_WRDT_COMPOUND_LAST = -15,
  RSEC_WRDT_LPS_FAILED = -17,       // local protection call of the crypto library failed
  RSEC_WRDT_DIRECTORY = -18,        // directory search or creation failed
  RSEC_WRDT_CRYPTOLIB_LOAD = -19,   // crypto library cannot be loaded
};

// The frame's answer to a call nested deeper than the level stack holds.
#define RSEC_WRDT_API_REFUSED RSEC_WRDT_API_MISUSE

// Outcome of every API call; allocated by the call, freed by the
// operation's APIRelease function.
typedef struct RSecWrdtProcessingInfo {
  int ReturnCode;
  char *Message; // message chain, or NULL for a call that returned 0 and reported nothing
} RSecWrdtProcessingInfo;

// Configuration of one API level; every field an owned copy.
typedef struct RSecWrdtConfiguration {
  char *SystemId;
  char *DataPath;
  char *KeyPath;
  char *LkyPath;
  char *DataFile;
  char *DataBackupFile;
  char *KeyFile;
  char *KeyBackupFile;
  char *LockFile;
  char *LkyFile;
} RSecWrdtConfiguration;

// Caller-owned configuration carried by some API structures (for tests);
// when present it replaces every other source.
typedef struct RSecWrdtExplicitConfiguration {
  const char *SystemId;
  const char *DataPath;
  const char *KeyPath;
} RSecWrdtExplicitConfiguration;

// One API nesting level.
typedef struct RSecWrdtAPILevel {
  char *MessageChain; // NULL when empty
  size_t MessageChainCapacity;
  RSecWrdtConfiguration *Configuration;
} RSecWrdtAPILevel;

// Level 0 stands for "no API call active"; calls nest up to level 4.
#define RSECWRDT_API_LEVELS 5

// The messaging test operation.
typedef struct RSecWrdtTestMessagingAPI {
  int Scenario;
  RSecWrdtProcessingInfo *ProcessingInfo;
} RSecWrdtTestMessagingAPI;

#define RSECWRDT_MSG_7844                                                                          \
  "WRDT-7844: RSecWrdtSetConfiguration() has been called with an inappropriate signature (first "  \
  "argument Non-NULL, any of the remaining NULL"
#define RSECWRDT_MSG_7233                                                                          \
  "WRDT-7233: System ID (SID) cannot be determined. The secure storage the file system retrieves " \
  "this information from a profile file with which the executable has been called (\"pf=<...>\"; " \
  "typically an instance profile; in this file or the underlying default profile, KUVSYSTEMNAME "  \
  "is defined). For executables that do not use profiles, environment variable KUVSYSTEMNAME is "  \
  "read to determine the SID."
#define RSECWRDT_MSG_7255                                                                          \
  "WRDT-7255: Directory for the file persistence cannot be determined. The secure storage the "    \
  "file system retrieves this information from a profile file with which the executable has been " \
  "called (\"pf=<...>\"; typically an instance profile; in this file or the underlying default "   \
  "profile, \"rsec/wrdt_datapath\" is defined). For executables that do not use profiles, "        \
  "environment variable RSEC_WRDT_DATAPATH is read to determine this directory."
#define RSECWRDT_MSG_6970                                                                          \
  "WRDT-6970: Not all configuration data (systemname, datapath, keypath, local keypath) could be " \
  "determined from profile or environment"
#define RSECWRDT_MSG_7220                                                                          \
  "WRDT-7220: RSecWrdtSetInstanceConfiguration() has been ignored, as no system ID has been set "  \
  "with RSecWrdtSetConfiguration() before"
#define RSECWRDT_MSG_LOWMEM                                                                        \
  "A low-memory situation has occurred, therefore no call-specific error text is available; "      \
  "information about the incident are recorded in the developer trace"
// Message of a call refused because the level stack is full.
#define RSECWRDT_MSG_NESTING                                                                       \
  "RSecWrdt API nesting too deep: call of \"%s\" refused (at most %d nested API calls)"

KUV_BEGIN_C

// The store lock, held from API entry to API exit; recursive.
extern THR_CS rsecwrdt_threadMutex;
extern RSecWrdtAPILevel gAPILevelDataStorage[RSECWRDT_API_LEVELS];
extern RSecWrdtAPILevel *gpAPILevelData;
// Returned when memory ran out; never freed.
extern RSecWrdtProcessingInfo processingInfoLowMemoryStatic;

// Process-wide settings (copies made with myStrdupU, or NULL).
extern char *pExternalSID;
extern char *pExternalDatapath;
extern char *pExternalKeypath;
extern char *pExternalLKYpath;
extern unsigned char environmentEvaluationDisabled;
extern unsigned char sharedLibraryStubInitialized;

// Fixes system id, data path and key path for every later call; a NULL
// system id switches back to profile and environment. Always forgets the
// local key path. 0, or -9 when a copy could not be made.
KUV_API int RSecWrdtSetConfiguration(const char *systemId, const char *dataPath, const char *keyPath);
// Local key directory; only after RSecWrdtSetConfiguration with a system id
// (otherwise a warning in the process trace and no change).
KUV_API void RSecWrdtSetInstanceConfiguration(const char *lkyPath);
// Ignore the environment for the rest of the process.
KUV_API void rsecwrdt_disableEnvironmentEvaluation(void);
KUV_API const char *getRSecWrdtVersion(void);
void rsecwrdt_sharedLibraryStubIsNowInitialized(void);

// Entry: takes the store lock, moves one level up and determines the
// level's configuration (0, -2 or -9, which operations may ignore). A call
// that would nest past the level stack is refused with RSEC_WRDT_API_REFUSED:
// the lock is taken all the same, the operation must skip its work and still
// call the exit, which then reports the refusal.
int rsecwrdt_APIFunctionEntry(const char *functionName, const RSecWrdtExplicitConfiguration *explicitCfg);
// Exit: makes the caller's processing info (a record still held there from
// an earlier call on the structure is freed first), drops the level and
// releases the lock. Returns the code the caller receives.
int rsecwrdt_APIFunctionExit(const char *functionName, int returnCode,
                             RSecWrdtProcessingInfo **processingInfo);
// The current level's configuration, or a new one (0, -2 or -9).
int rsecwrdt_getConfiguration(RSecWrdtConfiguration **out, const RSecWrdtExplicitConfiguration *explicitCfg);
// Frees a configuration unless it is the current level's and force is 0.
void rsecwrdt_releaseConfiguration(RSecWrdtConfiguration *cfg, int force);
void rsecwrdt_ProcessingInfoFree(RSecWrdtProcessingInfo *info);
// Clears the allocator's error and low-memory flags while no call is active.
void resetMemoryManagementErrorFlagsForAPIEntryLevel(void);
// Index of the current API level (0: no call active).
int rsecwrdt_currentAPILevel(void);
// 1 and the flag cleared for a fresh structure; 0 for one used before.
int rsecwrdt_claimFirstUse(unsigned char *firstUse);

// Exercises the message chain: scenarios 0, 1, 3, 4 and any other.
RSecWrdtTestMessagingAPI *RSecWrdtTestMessagingAPIGet(void);
void RSecWrdtTestMessaging(RSecWrdtTestMessagingAPI *api);
void RSecWrdtTestMessagingAPIRelease(RSecWrdtTestMessagingAPI *api);

KUV_END_C

#ifdef __cplusplus
#include <string.h>

#include <type_traits>

// What sets one store operation apart in the frame.
struct RSecWrdtCall {
  const char *Function = nullptr;
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration = nullptr;
  RSecWrdtProcessingInfo **ProcessingInfo = nullptr; // receives the outcome
  unsigned char *FirstUse = nullptr; // the structure's first-use flag; NULL: it may be used again
  const char *ReuseCode = nullptr;   // "WRDT-nnnn" of the message for a reused structure
  const char *ReuseArgument = nullptr; // inside the parentheses of that message; NULL: nothing
};

// Runs an operation in its frame: entry; unless the entry was refused, the
// claim of the first use (a reused structure gets -8 with its message) and
// the work; then the exit, which hands the outcome to the caller.
void rsecwrdt_runAPI(const RSecWrdtCall &call, int (*work)(void *context), void *context);
template <class Work> void rsecwrdt_runAPI(const RSecWrdtCall &call, Work &&work) {
  rsecwrdt_runAPI(call, [](void *w) { return (*static_cast<std::remove_reference_t<Work> *>(w))(); }, &work);
}

// A zeroed API structure from the store allocator, its private part (when
// it has one) zeroed and ready for its first use; NULL when memory ran out.
template <class Api> Api *rsecwrdt_newAPI() {
  resetMemoryManagementErrorFlagsForAPIEntryLevel();
  Api *api = (Api *)RSECWRDT_ALLOC_BYTES(sizeof(Api));
  if (api == nullptr)
    return nullptr;
  memset(api, 0, sizeof *api);
  if constexpr (requires { api->Private->FirstUse; }) {
    using Private = std::remove_pointer_t<decltype(api->Private)>;
    api->Private = (Private *)RSECWRDT_ALLOC_BYTES(sizeof(Private));
    if (api->Private == nullptr) {
      RSECWRDT_FREE(api);
      return nullptr;
    }
    memset(api->Private, 0, sizeof *api->Private);
    api->Private->FirstUse = 1;
  }
  return api;
}

// Frees the outcome, the private part and the structure; what else the
// structure holds its operation frees first.
template <class Api> void rsecwrdt_freeAPI(Api *api) {
  rsecwrdt_ProcessingInfoFree(api->ProcessingInfo);
  if constexpr (requires { api->Private; })
    RSECWRDT_FREE_IF(api->Private);
  RSECWRDT_FREE_IF(api);
}

// Holds the store lock for a scope.
struct RSecWrdtStoreLock {
  RSecWrdtStoreLock() { ThrCSLock(&rsecwrdt_threadMutex); }
  ~RSecWrdtStoreLock() { ThrCSUnlock(&rsecwrdt_threadMutex); }
  RSecWrdtStoreLock(const RSecWrdtStoreLock &) = delete;
  RSecWrdtStoreLock &operator=(const RSecWrdtStoreLock &) = delete;
};
#endif
