// Secure store frame: API levels under the store lock, processing info,
// configuration and the messaging test operation.
#include "krn/rsec/rsecwrdt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/kuvparam/kuvpar0.h"
#include "krn/rsec/rsecwfil.h"

// Recursive store lock: rsecwrdt_APIFunctionEntry takes it and keeps it until the matching exit,
// and the StoreLock scopes in this file take it again inside an active call on the same thread.
THR_CS rsecwrdt_threadMutex;
// Level stack: slot 0 is the idle state, so an outer call sits in slot 1 and at most four calls
// can be active, each nested in the one before.
RSecWrdtAPILevel gAPILevelDataStorage[RSECWRDT_API_LEVELS];
// Current level: entry moves it up one slot, exit moves it back, and it rests at slot 0 while no
// call is active.
RSecWrdtAPILevel *gpAPILevelData = &gAPILevelDataStorage[0];

namespace {
// A writable array because the Message field of the processing info is a non-const char pointer.
char lowMemoryText[] = RSECWRDT_MSG_LOWMEM;
} // namespace

// Shared outcome for calls that end low on memory. make_info hands it out and
// rsecwrdt_ProcessingInfoFree never frees it, so several callers may hold it at once.
RSecWrdtProcessingInfo processingInfoLowMemoryStatic = {RSEC_WRDT_NO_MEMORY, lowMemoryText};

// Set by RSecWrdtSetConfiguration. While the system id is non-NULL, rsecwrdt_getConfiguration uses
// these settings instead of profile and environment.
char *pExternalSID = nullptr;
char *pExternalDatapath = nullptr;
char *pExternalKeypath = nullptr;
char *pExternalLKYpath = nullptr;
// Set by rsecwrdt_disableEnvironmentEvaluation and never cleared in this file;
// from_profile_and_environment checks it.
unsigned char environmentEvaluationDisabled = 0;
unsigned char sharedLibraryStubInitialized = 0;

namespace {

// Calls refused at the top of the level stack and not yet left.
int gAPIRefusedDepth = 0;

// The last slot: an entry arriving while the pointer already stands here is refused instead of
// moving past the array.
RSecWrdtAPILevel *const kTopLevel = &gAPILevelDataStorage[RSECWRDT_API_LEVELS - 1];

using StoreLock = RSecWrdtStoreLock;

// Frees the old copy and stores a new one. A NULL value clears the setting, and failed is raised
// only when a non-NULL value could not be copied, so clearing never reports -9.
void replace_setting(char **setting, const char *value, bool *failed) {
  free(*setting);
  *setting = myStrdupU(value);
  if (value != nullptr && *setting == nullptr)
    *failed = true;
}

const char *or_null(const char *s) { return s ? s : "<NULL>"; }

// Profile and environment values: system id, data, key and local key path.
enum { kSid, kData, kKey, kLky, kSources };

// Indexed by the enum above. Both tables read KUVSYSTEMNAME for the system id; the three paths use
// different profile parameter and environment variable names.
const char *const kProfileNames[kSources] = {"KUVSYSTEMNAME", "rsec/wrdt_datapath", "rsec/wrdt_keypath",
                                             "rsec/wrdt_lkypath"};
const char *const kEnvNames[kSources] = {"KUVSYSTEMNAME", "RSEC_WRDT_DATAPATH", "RSEC_WRDT_KEYPATH",
                                         "RSEC_WRDT_LKYPATH"};

// Owns one malloc'd string or NULL per source and frees all of them when the scope ends. Copying
// is deleted so that no string is freed twice.
struct SourceValues {
  char *v[kSources] = {};
  SourceValues() = default;
  SourceValues(const SourceValues &) = delete;
  SourceValues &operator=(const SourceValues &) = delete;
  ~SourceValues() {
    for (char *s : v)
      free(s);
  }
};

// Copies of the values (the environment may change under us); false when a
// copy could not be made.
bool copy_values(SourceValues *out, const char *const names[kSources], bool profile) {
  for (int i = 0; i < kSources; ++i) {
    const char *value = profile ? kuvgparam(names[i]) : getenv(names[i]);
    out->v[i] = myStrdupU(value);
    // A NULL copy is a failure only when the source had a value; an unset name simply leaves NULL.
    if (value != nullptr && out->v[i] == nullptr)
      return false;
  }
  return true;
}

// Uses the store allocator because configuration and processing-info fields are released with
// RSECWRDT_FREE; value must not be NULL.
char *copy_field(const char *value) {
  size_t n = strlen(value);
  char *copy = RSECWRDT_ALLOC_CHARS(n + 1);
  if (copy != nullptr)
    memcpy(copy, value, n + 1);
  return copy;
}

char *file_name(const char *dir, const char *sid, const char *ext) {
  // The 20 extra bytes cover "WRDT_", the dot, a three-letter extension and the terminator, which
  // need 10. For example, dir "/d", sid "ABC" and ext "DAT" give size 26 and the name
  // "/d/WRDT_ABC.DAT".
  size_t size = strlen(dir) + 1 + strlen(sid) + 20;
  char *name = RSECWRDT_ALLOC_CHARS(size);
  if (name != nullptr)
    snprintf(name, size, "%s%sWRDT_%s.%s", dir, "/", sid, ext);
  return name;
}

// Releases every field and then the record. build_configuration also calls it on a partly built
// record, whose missing fields are still zero from its memset.
void free_configuration(RSecWrdtConfiguration *cfg) {
  char *fields[] = {cfg->SystemId, cfg->DataPath,      cfg->KeyPath,  cfg->LkyPath, cfg->DataFile,
                    cfg->DataBackupFile, cfg->KeyFile, cfg->KeyBackupFile, cfg->LockFile, cfg->LkyFile};
  for (char *f : fields)
    RSECWRDT_FREE(f);
  RSECWRDT_FREE(cfg);
}

// Record of the four values with the six file names, or NULL (-9).
RSecWrdtConfiguration *build_configuration(const char *sid, const char *data, const char *key, const char *lky) {
  RSecWrdtConfiguration *cfg = (RSecWrdtConfiguration *)RSECWRDT_ALLOC_BYTES(sizeof(RSecWrdtConfiguration));
  if (cfg == nullptr)
    return nullptr;
  // Zeroing first lets free_configuration run on a record whose later allocations failed.
  memset(cfg, 0, sizeof *cfg);
  cfg->SystemId = copy_field(sid);
  cfg->DataPath = copy_field(data);
  cfg->KeyPath = copy_field(key);
  cfg->LkyPath = copy_field(lky);
  // Data, backup and lock files go into the data path, the key file and its backup into the key
  // path, and the LKY file into the local key path.
  cfg->DataFile = file_name(data, sid, "DAT");
  cfg->DataBackupFile = file_name(data, sid, "DA_");
  cfg->KeyFile = file_name(key, sid, "KEY");
  cfg->KeyBackupFile = file_name(key, sid, "KE_");
  cfg->LockFile = file_name(data, sid, "LCK");
  cfg->LkyFile = file_name(lky, sid, "LKY");
  const char *fields[] = {cfg->SystemId, cfg->DataPath,      cfg->KeyPath,  cfg->LkyPath, cfg->DataFile,
                          cfg->DataBackupFile, cfg->KeyFile, cfg->KeyBackupFile, cfg->LockFile, cfg->LkyFile};
  // Any failed copy or name drops the whole record, so callers get either all ten fields or NULL.
  for (const char *f : fields) {
    if (f == nullptr) {
      free_configuration(cfg);
      return nullptr;
    }
  }
  return cfg;
}

// Profile, then environment on top; -2 with the message when the system id
// or the data path is missing, -9 when a copy fails.
int from_profile_and_environment(SourceValues *chosen) {
  SourceValues profile, env;
  // The profile is read only when the parameter library is initialized and reports a profile in
  // effect; otherwise every profile value stays NULL.
  const char *in_effect = is_kuvparam_initialized() ? kuvgparam("KUVPROFILE_IN_EFFECT") : nullptr;
  if (isNotNullOrEmptyString(in_effect)) {
    if (!copy_values(&profile, kProfileNames, true))
      return RSEC_WRDT_NO_MEMORY;
    RSECWRDT_TRC(3, "Profile in effect: %s", in_effect);
    RSECWRDT_TRC(3, "Profile parameter \"KUVSYSTEMNAME\"      = \"%s\"", or_null(profile.v[kSid]));
    RSECWRDT_TRC(3, "Profile parameter \"rsec/wrdt_datapath\" = \"%s\"", or_null(profile.v[kData]));
    RSECWRDT_TRC(3, "Profile parameter \"rsec/wrdt_keypath\"  = \"%s\"", or_null(profile.v[kKey]));
    RSECWRDT_TRC(3, "Profile parameter \"rsec/wrdt_lkypath\"  = \"%s\"", or_null(profile.v[kLky]));
  } else {
    RSECWRDT_TRC(3, "No profile in effect, therefore not using data from profile parameter library (also no "
                    "default values)");
  }
  if (environmentEvaluationDisabled) {
    RSECWRDT_TRC(1, "Evaluation of the environment is disabled by API call");
  } else {
    if (!copy_values(&env, kEnvNames, false))
      return RSEC_WRDT_NO_MEMORY;
    RSECWRDT_TRC(3, "Environment variable \"KUVSYSTEMNAME\"      = \"%s\"", or_null(env.v[kSid]));
    RSECWRDT_TRC(3, "Environment variable \"RSEC_WRDT_DATAPATH\" = \"%s\"", or_null(env.v[kData]));
    RSECWRDT_TRC(3, "Environment variable \"RSEC_WRDT_KEYPATH\"  = \"%s\"", or_null(env.v[kKey]));
    RSECWRDT_TRC(3, "Environment variable \"RSEC_WRDT_LKYPATH\"  = \"%s\"", or_null(env.v[kLky]));
  }
  // Field by field, a non-empty environment value wins over the profile. The string is moved by
  // nulling it in its source, so only chosen frees it. For example, environment data "" and
  // profile data "/p" select "/p".
  for (int i = 0; i < kSources; ++i) {
    SourceValues *from = isNotNullOrEmptyString(env.v[i]) ? &env : &profile;
    chosen->v[i] = from->v[i];
    from->v[i] = nullptr;
  }
  if (isNullOrEmptyString(chosen->v[kSid])) {
    RSECWRDT_TRC(0, RSECWRDT_MSG_7233);
    return RSEC_WRDT_CONFIG_INCOMPLETE;
  }
  if (isNullOrEmptyString(chosen->v[kData])) {
    RSECWRDT_TRC(0, RSECWRDT_MSG_7255);
    return RSEC_WRDT_CONFIG_INCOMPLETE;
  }
  // A missing key path falls back to the data path and a missing local key path to the key path;
  // the system id and the data path have no fallback.
  if (isNullOrEmptyString(chosen->v[kKey])) {
    RSECWRDT_TRC(3, "Setting keypath to datapath as keypath not provided explicitly");
    free(chosen->v[kKey]);
    chosen->v[kKey] = myStrdupU(chosen->v[kData]);
  }
  // The key check skips this fallback when the previous copy failed; the return then turns either
  // NULL into -9.
  if (chosen->v[kKey] != nullptr && isNullOrEmptyString(chosen->v[kLky])) {
    RSECWRDT_TRC(3, "Setting instance-local keypath to keypath");
    free(chosen->v[kLky]);
    chosen->v[kLky] = myStrdupU(chosen->v[kKey]);
  }
  return chosen->v[kKey] && chosen->v[kLky] ? 0 : RSEC_WRDT_NO_MEMORY;
}

// Records a finished call in the caller's field, freeing a record left there
// by an earlier call on the same structure.
void hand_over(RSecWrdtProcessingInfo **field, RSecWrdtProcessingInfo *info) {
  // With no caller field nobody could free the record later, so it is freed at once.
  if (field == nullptr) {
    rsecwrdt_ProcessingInfoFree(info);
    return;
  }
  // A record left by an earlier call on the same structure is freed, unless it is the very record
  // being stored.
  if (*field != nullptr && *field != info)
    rsecwrdt_ProcessingInfoFree(*field);
  *field = info;
}

// The processing info for a code and a message source (NULL: none).
RSecWrdtProcessingInfo *make_info(int code, const char *message) {
  // While the allocator reports low memory, no new record is attempted; any allocation failure
  // below also falls back to the shared static record.
  if (rsecwrdt_memory_check_lowmem)
    return &processingInfoLowMemoryStatic;
  RSecWrdtProcessingInfo *info =
      (RSecWrdtProcessingInfo *)RSECWRDT_ALLOC_BYTES(sizeof(RSecWrdtProcessingInfo));
  if (info == nullptr)
    return &processingInfoLowMemoryStatic;
  info->ReturnCode = code;
  info->Message = nullptr;
  if (message != nullptr) {
    info->Message = copy_field(message);
    if (info->Message == nullptr) {
      RSECWRDT_FREE(info);
      return &processingInfoLowMemoryStatic;
    }
  }
  return info;
}

} // namespace

int RSecWrdtSetConfiguration(const char *systemId, const char *dataPath, const char *keyPath) {
  StoreLock lock;
  bool failed = false;
  replace_setting(&pExternalSID, systemId, &failed);
  // A NULL system id clears the data and key paths too, so profile and environment take over
  // again; the local key path is cleared on every call.
  replace_setting(&pExternalDatapath, systemId ? dataPath : nullptr, &failed);
  replace_setting(&pExternalKeypath, systemId ? keyPath : nullptr, &failed);
  replace_setting(&pExternalLKYpath, nullptr, &failed);
  return failed ? RSEC_WRDT_NO_MEMORY : 0;
}

void RSecWrdtSetInstanceConfiguration(const char *lkyPath) {
  StoreLock lock;
  // rsecwrdt_getConfiguration reads the local key path only beside pExternalSID, so without a
  // system id the call is ignored with a warning.
  if (pExternalSID == nullptr) {
    DpTrcWarnAt(ntf, __FILE_NAME__, __LINE__, "%s\n", RSECWRDT_MSG_7220);
    return;
  }
  bool failed = false;
  replace_setting(&pExternalLKYpath, lkyPath, &failed);
}

void rsecwrdt_disableEnvironmentEvaluation(void) {
  StoreLock lock;
  environmentEvaluationDisabled = 1;
}

const char *getRSecWrdtVersion(void) { return "@(#) $Id: krn/rsec/rsecwrdt.cpp 20.0.0 $"; }

void rsecwrdt_sharedLibraryStubIsNowInitialized(void) { sharedLibraryStubInitialized = 1; }

int rsecwrdt_APIFunctionEntry(const char *functionName, const RSecWrdtExplicitConfiguration *explicitCfg) {
  // No scope guard here: the lock stays held after return, also on the refused path, and
  // rsecwrdt_APIFunctionExit releases it.
  ThrCSLock(&rsecwrdt_threadMutex);
  // A re-entrant trace callback can nest calls without bound: the level
  // stack ends the nesting here, before any trace of the refused call.
  if (gAPIRefusedDepth > 0 || gpAPILevelData == kTopLevel) {
    // Once a call is refused, every call nested inside it is refused too, until the matching exits
    // bring the count back to zero.
    ++gAPIRefusedDepth;
    // Straight to the process trace: the store trace could call back into the store.
    rsecwrdt_processTraceError(__FILE_NAME__, __LINE__, "RSecWrdt: " RSECWRDT_MSG_NESTING "\n",
                               functionName ? functionName : "?", RSECWRDT_API_LEVELS - 1);
    return RSEC_WRDT_API_REFUSED;
  }
  ++gpAPILevelData;
  // The first outer call moves to slot 1 and traces level 1. A fourth nested call reaches slot 4,
  // and the next entry is refused.
  int level = (int)(gpAPILevelData - gAPILevelDataStorage);
  RSECWRDT_TRC(2, "Entering function \"%s\"", functionName);
  RSECWRDT_TRC(3, "Entering API nesting level %d", level);
  // Cleared because rsecwrdt_getConfiguration returns any configuration the current level already
  // holds; this makes it build a new one for this call.
  gpAPILevelData->Configuration = nullptr;
  return rsecwrdt_getConfiguration(&gpAPILevelData->Configuration, explicitCfg);
}

int rsecwrdt_APIFunctionExit(const char *functionName, int returnCode, RSecWrdtProcessingInfo **processingInfo) {
  // This scope lock nests inside the entry's hold. The explicit unlocks below release the entry's
  // hold, and this guard's destructor releases its own.
  StoreLock lock;
  if (gAPIRefusedDepth > 0) {
    --gAPIRefusedDepth;
    // The refusal replaces whatever code the operation passed. The caller gets -8 with the nesting
    // message, and the level pointer stays put because the refused entry never moved it.
    char text[512];
    snprintf(text, sizeof text, RSECWRDT_MSG_NESTING, functionName ? functionName : "?", RSECWRDT_API_LEVELS - 1);
    RSecWrdtProcessingInfo *info = make_info(RSEC_WRDT_API_REFUSED, text);
    hand_over(processingInfo, info);
    ThrCSUnlock(&rsecwrdt_threadMutex); // the entry's
    return info->ReturnCode;
  }
  RSecWrdtAPILevel *lv = gpAPILevelData;
  // At slot 0 no entry is open.
  bool in_call = lv != &gAPILevelDataStorage[0];
  char text[256];
  const char *message = nullptr;
  // A non-empty message chain becomes the caller's message even for return code 0. Otherwise a
  // nonzero code gets a generic text such as "RC(WrdtStore) = -3 (No error text)", and 0 gets no
  // message.
  if (in_call && lv->MessageChain != nullptr && lv->MessageChain[0] != 0) {
    message = lv->MessageChain;
  } else if (returnCode != 0) {
    snprintf(text, sizeof text, "RC(WrdtStore) = %d (No error text)", returnCode);
    message = text;
  }
  RSecWrdtProcessingInfo *info = make_info(returnCode, message);
  hand_over(processingInfo, info);
  if (!in_call) {
    // An exit without its entry: nothing to leave, no lock of the entry.
    rsecwrdt_processTraceError(__FILE_NAME__, __LINE__, "RSecWrdt: exit from \"%s\" without its entry\n",
                               functionName ? functionName : "?");
    return info->ReturnCode;
  }
  // The chain and the configuration belong to the level and are released before it is left, so the
  // next call in this slot starts empty.
  RSECWRDT_FREE(lv->MessageChain);
  lv->MessageChain = nullptr;
  lv->MessageChainCapacity = 0;
  RSECWRDT_TRC(3, "Exiting API nesting level %d", (int)(lv - gAPILevelDataStorage));
  RSECWRDT_TRC(2, "Exiting function \"%s\" with return code %d (message: %s)", functionName, info->ReturnCode,
               info->Message ? info->Message : "<No message available>");
  // force is 1 because this is still the current level's configuration, which a normal release
  // would keep.
  rsecwrdt_releaseConfiguration(lv->Configuration, 1);
  lv->Configuration = nullptr;
  --gpAPILevelData;
  // Called only when the outermost call leaves.
  if (gpAPILevelData == &gAPILevelDataStorage[0])
    rsecwrdt_forgetStoreDirectories();
  ThrCSUnlock(&rsecwrdt_threadMutex); // the entry's
  return info->ReturnCode;
}

int rsecwrdt_getConfiguration(RSecWrdtConfiguration **out, const RSecWrdtExplicitConfiguration *explicitCfg) {
  StoreLock lock;
  if (out == nullptr)
    return RSEC_WRDT_API_MISUSE;
  // A second request during the same call gets the level's own configuration;
  // rsecwrdt_releaseConfiguration keeps it unless forced.
  if (gpAPILevelData->Configuration != nullptr) {
    *out = gpAPILevelData->Configuration;
    return 0;
  }
  *out = nullptr;
  SourceValues chosen;
  const char *sid, *data, *key, *lky;
  // Precedence: the explicit test configuration, then the process-wide settings, then profile and
  // environment. The explicit one also uses its key path as the local key path.
  if (explicitCfg != nullptr) {
    RSECWRDT_TRC(2, "Using configuration data passed explicitly via API for testing purposes");
    sid = explicitCfg->SystemId;
    data = explicitCfg->DataPath;
    key = lky = explicitCfg->KeyPath;
  } else if (pExternalSID != nullptr) {
    if (pExternalDatapath == nullptr || pExternalKeypath == nullptr) {
      RSECWRDT_TRC(0, RSECWRDT_MSG_7844);
      return RSEC_WRDT_CONFIG_INCOMPLETE;
    }
    RSECWRDT_TRC(2, "Using explicitly set configuration data");
    sid = pExternalSID;
    data = pExternalDatapath;
    key = pExternalKeypath;
    // Without an instance setting, the local key path is the key path.
    lky = pExternalLKYpath ? pExternalLKYpath : pExternalKeypath;
  } else {
    int rc = from_profile_and_environment(&chosen);
    if (rc != 0)
      return rc;
    sid = chosen.v[kSid];
    data = chosen.v[kData];
    key = chosen.v[kKey];
    lky = chosen.v[kLky];
  }
  // All sources pass this check; the explicit configuration and the process-wide settings are used
  // as given and may hold empty strings.
  if (isNullOrEmptyString(sid) || isNullOrEmptyString(data) || isNullOrEmptyString(key) ||
      isNullOrEmptyString(lky)) {
    RSECWRDT_TRC(0, RSECWRDT_MSG_6970);
    return RSEC_WRDT_CONFIG_INCOMPLETE;
  }
  // build_configuration copies every string, so chosen can free its values when this function
  // returns.
  RSecWrdtConfiguration *cfg = build_configuration(sid, data, key, lky);
  if (cfg == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  RSECWRDT_TRC(3,
               "Configuration::\nData file        : %s\nKey file         : %s\nLKY file         : %s\n"
               "Lock file        : %s\nData file backup : %s\nKey file backup  : %s\n",
               cfg->DataFile, cfg->KeyFile, cfg->LkyFile, cfg->LockFile, cfg->DataBackupFile, cfg->KeyBackupFile);
  *out = cfg;
  return 0;
}

void rsecwrdt_releaseConfiguration(RSecWrdtConfiguration *cfg, int force) {
  if (cfg == nullptr)
    return;
  StoreLock lock;
  // A normal release leaves the level's own configuration in place, so callers that got it from
  // rsecwrdt_getConfiguration can release it without taking it from the level.
  if (cfg == gpAPILevelData->Configuration && !force)
    return;
  free_configuration(cfg);
}

void rsecwrdt_ProcessingInfoFree(RSecWrdtProcessingInfo *info) {
  if (info == nullptr || info == &processingInfoLowMemoryStatic)
    return;
  RSECWRDT_FREE(info->Message);
  RSECWRDT_FREE(info);
}

void resetMemoryManagementErrorFlagsForAPIEntryLevel(void) {
  StoreLock lock;
  // Only at slot 0 with no refused call pending, so flags raised during an active call survive
  // until make_info in its exit sees them.
  if (gpAPILevelData == &gAPILevelDataStorage[0] && gAPIRefusedDepth == 0) {
    rsecwrdt_memory_check_lowmem = 0;
    rsecwrdt_memory_check_error = 0;
  }
}

int rsecwrdt_currentAPILevel(void) {
  StoreLock lock;
  return (int)(gpAPILevelData - gAPILevelDataStorage);
}

int rsecwrdt_claimFirstUse(unsigned char *firstUse) {
  // A NULL pointer and an already cleared flag both count as reuse.
  if (firstUse == nullptr || *firstUse == 0)
    return 0;
  *firstUse = 0;
  return 1;
}

void rsecwrdt_runAPI(const RSecWrdtCall &call, int (*work)(void *context), void *context) {
  int rc = 0;
  // A -8 from the entry can only mean refusal, since rsecwrdt_getConfiguration returns -8 only for
  // a NULL out pointer. A -2 or -9 from the configuration does not stop the work.
  if (rsecwrdt_APIFunctionEntry(call.Function, call.ExplicitConfiguration) != RSEC_WRDT_API_REFUSED) {
    if (call.FirstUse != nullptr && !rsecwrdt_claimFirstUse(call.FirstUse)) {
      RSECWRDT_TRC(0, "%s: %s(%s) has been called with an API structure that was already used previously",
                   call.ReuseCode, call.Function, call.ReuseArgument ? call.ReuseArgument : "");
      rc = RSEC_WRDT_API_MISUSE;
    } else {
      rc = work(context);
    }
  }
  // The exit runs on every path and releases the entry's lock. For a refused entry rc stays 0, and
  // the exit reports the refusal instead.
  rsecwrdt_APIFunctionExit(call.Function, rc, call.ProcessingInfo);
}

RSecWrdtTestMessagingAPI *RSecWrdtTestMessagingAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtTestMessagingAPI>(); }

void RSecWrdtTestMessaging(RSecWrdtTestMessagingAPI *api) {
  if (api == nullptr)
    return;
  // No first-use flag is passed, so the structure may be run again; the exit frees its earlier
  // outcome.
  rsecwrdt_runAPI({.Function = "RSecWrdtTestMessaging", .ProcessingInfo = &api->ProcessingInfo}, [api] {
    // Scenario 0 returns 0 without tracing. 1 traces one message and returns 0. 3 and 4 trace two
    // and four messages and return -10. 2 and any other value return -10 without tracing.
    switch (api->Scenario) {
    case 0:
      return 0;
    case 1:
      RSECWRDT_TRC(0, "Message");
      return 0;
    case 3:
      RSECWRDT_TRC(0, "Message");
      RSECWRDT_TRC(0, "Message");
      return (int)RSEC_WRDT_TEST_MESSAGING;
    case 4:
      RSECWRDT_TRC(0, "Message 1");
      RSECWRDT_TRC(0, "Message 2");
      RSECWRDT_TRC(0, "Message 1");
      RSECWRDT_TRC(0, "Message 2");
      return (int)RSEC_WRDT_TEST_MESSAGING;
    default:
      return (int)RSEC_WRDT_TEST_MESSAGING;
    }
  });
}

void RSecWrdtTestMessagingAPIRelease(RSecWrdtTestMessagingAPI *api) {
  // rsecwrdt_freeAPI frees the outcome and then the structure; this type has no private part.
  if (api != nullptr)
    rsecwrdt_freeAPI(api);
}
