// Key generation, LPS key setup and password rules of the store.
#include "krn/rsec/rsecwgen.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "krn/ha/haxx.h"
#include "krn/rsec/rsecwcnv.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwget.h"
#include "krn/rsec/rsecwkey.h"
#include "krn/rsec/rsecwlps.h"
#include "krn/rsec/rsecwput.h"
#include "krn/rsec/rseckey.h"
#include "krn/rsec/rsecwtrc.h"
#include "sec/rng/rngxx.h"

namespace {

// Digit table indexed by a 4-bit value (0 to 15); generate() and hex_text() read it to give
// upper-case hexadecimal.
const char kHex[] = "0123456789ABCDEF";

// Heap copy of text, terminator included, taken from RSECWRDT_ALLOC_CHARS; NULL when that
// allocation fails. The caller frees it, as free_text does.
char *copy_text(const char *text) {
  size_t n = strlen(text);
  char *copy = RSECWRDT_ALLOC_CHARS(n + 1);
  if (copy != nullptr)
    memcpy(copy, text, n + 1);
  return copy;
}

// Fills out with length pseudo-random bytes. Any non-zero code from the generator is traced and
// becomes RSEC_WRDT_API_MISUSE, so callers see one code for every generator failure.
int random_bytes(unsigned char *out, unsigned length) {
  int code = Rng_PseudoRandomConvenience(out, length);
  if (code != 0) {
    RSECWRDT_TRC(0, "Random number generator return code %d", code);
    return RSEC_WRDT_API_MISUSE;
  }
  return 0;
}

// A new key compound for a key id (NULL: one made of the time, the system
// id and random digits): 0, -8 or -9; keyId receives the id used.
int generate(int keyType, const char *requested, char **keyId, unsigned char compound[RSECWRDT_COMPOUND_LEN]) {
  // A non-NULL requested id is taken as it stands. A generated id has the form <UTC stamp
  // "%Y%m%d_%H%M%S_"><SystemId>_<12 hex digits>, the digits coming from 6 random bytes.
  std::string id;
  if (requested != nullptr) {
    id = requested;
  } else {
    RSecWrdtConfiguration *cfg = nullptr;
    // The configuration is needed only for SystemId. It is released on both paths below before rc
    // is checked, so a random failure does not leak it.
    int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
    if (rc != 0)
      return rc;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S_", &tm);
    unsigned char r[6];
    rc = random_bytes(r, sizeof r);
    if (rc == 0) {
      id = std::string(stamp) + cfg->SystemId + "_";
      // Each byte gives two digits, high nibble first; byte 0xA7 appends "A7".
      for (unsigned char b : r)
        id += kHex[b >> 4], id += kHex[b & 15];
    }
    rsecwrdt_releaseConfiguration(cfg, 0);
    if (rc != 0)
      return rc;
  }
  // The length check comes after the id is built, so it covers requested and generated ids alike.
  if (id.size() > RSECWRDT_KEY_ID_MAX) {
    RSECWRDT_TRC(0, "Resulting KeyID has length %d, which is longer than the permitted %d characters", (int)id.size(),
                 RSECWRDT_KEY_ID_MAX);
    return RSEC_WRDT_API_MISUSE;
  }
  // Only key type 1 is made. Any other type is refused before random key bytes are drawn.
  if (keyType != 1) {
    RSECWRDT_TRC(0, "Key type %d not supported", keyType);
    return RSEC_WRDT_API_MISUSE;
  }
  RSecWrdtTypedKey key;
  key.KeyType = 1;
  int rc = random_bytes(key.Key, sizeof key.Key);
  if (rc == 0)
    rsecwrdtMakeKeyCompound(id.c_str(), &key, compound);
  // The plain key is wiped whatever happened; from here on only the compound holds the key
  // material.
  explicit_bzero(&key, sizeof key);
  // keyId is set only on success. A failed copy turns a good generation into RSEC_WRDT_NO_MEMORY.
  if (rc == 0 && keyId != nullptr && (*keyId = copy_text(id.c_str())) == nullptr)
    rc = RSEC_WRDT_NO_MEMORY;
  return rc;
}

// Hexadecimal text of bytes, with "-" after every group of digits (0: none).
char *hex_text(const unsigned char *bytes, size_t length, size_t group) {
  // Each byte gives two digits. With group g there is a "-" before each digit index that is a
  // non-zero multiple of g, which is (digits - 1) / g dashes. Example: 5 bytes, group 5 gives 10
  // digits plus 9 / 5 = 1 dash, "ABCDE-FGHIJ", 11 characters and a terminator.
  size_t digits = 2 * length;
  size_t size = digits + (group != 0 ? (digits - 1) / group : 0);
  char *text = RSECWRDT_ALLOC_CHARS(size + 1);
  if (text == nullptr)
    return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (group != 0 && i != 0 && i % group == 0)
      text[at++] = '-';
    // Digit i comes from byte i / 2: even i takes the high nibble, odd i the low one.
    unsigned char b = bytes[i / 2];
    text[at++] = kHex[i % 2 == 0 ? b >> 4 : b & 15];
  }
  text[at] = '\0';
  return text;
}

// Wipes the text up to its terminator before freeing it and leaves the pointer NULL, so a second
// call, or a release after a call, does nothing.
void free_text(char **text) {
  if (*text != nullptr) {
    explicit_bzero(*text, strlen(*text));
    RSECWRDT_FREE(*text);
    *text = nullptr;
  }
}

// Builds the key through the public RSecWrdtGenerateKey on a private API object, then renders it
// as dash-grouped hex in api->KeyText. A KeyText from an earlier call is wiped and replaced only
// when generation succeeded.
int generate_char_key(RSecWrdtGenerateCharKeyAPI *api) {
  unsigned char compound[RSECWRDT_COMPOUND_LEN];
  RSecWrdtGenerateKeyAPI *inner = RSecWrdtGenerateKeyAPIGet();
  if (inner == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  inner->RequestedKeyId = "";
  RSecWrdtGenerateKey(inner);
  // The outcome is read from the inner call's ProcessingInfo, not from a return value.
  int rc = inner->ProcessingInfo->ReturnCode;
  if (rc != 0) {
    RSECWRDT_TRC(0, "WRDT-8612: Generation of new key for external API failed <-- %s",
                 inner->ProcessingInfo->Message != nullptr ? inner->ProcessingInfo->Message : "");
  } else {
    memcpy(compound, inner->KeyCompound, RSECWRDT_COMPOUND_LEN);
    RSECWRDT_TRC(3, "New encryption key for external API generated, binary length %d", RSECWRDT_COMPOUND_LEN);
    free_text(&api->KeyText);
    // Groups of 5 digits. A NULL result leaves KeyText NULL and reports no memory.
    api->KeyText = hex_text(compound, RSECWRDT_COMPOUND_LEN, 5);
    if (api->KeyText == nullptr)
      rc = RSEC_WRDT_NO_MEMORY;
    explicit_bzero(compound, sizeof compound);
  }
  RSecWrdtGenerateKeyAPIRelease(inner);
  return rc;
}

// Where a key setup keeps the key file and the local key file until the
// conversion that replaces them has succeeded.
std::string setup_backup(const char *file, const char *ext) {
  // Replaces the extension after the last '.' with ext, or appends "." and ext when there is no
  // dot: "store.key" with "KES" gives "store.KES".
  std::string name(file);
  size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name + "." : name.substr(0, dot + 1)) + ext;
}

// A key file being moved aside. moved records whether the rename happened, so that only files
// actually moved are put back or deleted.
struct SetupFile {
  std::string original, backup;
  bool moved = false;
};

// Moves the file aside (a missing file is fine): 0 or -6.
int set_aside(SetupFile *f) {
  // errno is read only when the rename fails. ENOENT means there was nothing to move, and moved
  // stays false.
  if (rsecwrdt_renameStoreFile(f->original.c_str(), f->backup.c_str()) == 0) {
    f->moved = true;
    RSECWRDT_TRC(2, "File \"%s\" kept as \"%s\" until the new key is in place", f->original.c_str(),
                 f->backup.c_str());
    return 0;
  }
  if (errno == ENOENT)
    return 0;
  int e = errno;
  RSECWRDT_TRC(0, "File \"%s\" cannot be moved to \"%s\" (errno = %d: %s)", f->original.c_str(), f->backup.c_str(),
               e, strerror(e));
  return RSEC_WRDT_FORMAT;
}

// The reverse rename of set_aside, done only for a file that was moved. A failed restore is traced
// and leaves moved set, so the backup is not deleted later.
void put_back(SetupFile *f) {
  if (!f->moved)
    return;
  if (rsecwrdt_renameStoreFile(f->backup.c_str(), f->original.c_str()) != 0) {
    int e = errno;
    RSECWRDT_TRC(0, "File \"%s\" cannot be restored from \"%s\" (errno = %d: %s)", f->original.c_str(),
                 f->backup.c_str(), e, strerror(e));
    return;
  }
  RSECWRDT_TRC(1, "File \"%s\" restored from \"%s\"", f->original.c_str(), f->backup.c_str());
  f->moved = false;
}

// Lists the records of the configured store. Every record is traced; one non-zero Status makes the
// result RSEC_WRDT_API_MISUSE without stopping the loop, so all bad records show in the trace.
// *count is set whenever the listing itself succeeded.
int check_records(RSecWrdtLPSKeySetupAPI *api, int *count) {
  RSecWrdtListRecordsAPI *list = RSecWrdtListRecordsAPIGet();
  if (list == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  list->ExplicitConfiguration = api->Private->ExplicitConfiguration;
  RSecWrdtListRecords(list);
  int rc = list->ProcessingInfo->ReturnCode;
  if (rc != 0) {
    RSECWRDT_TRC(0, "WRDT-8948: List existing records failed <-- %s",
                 list->ProcessingInfo->Message != nullptr ? list->ProcessingInfo->Message : "");
  } else {
    RSECWRDT_TRC(2, "Found %d records", (int)list->EntryCount);
    for (long i = 0; i < list->EntryCount; ++i) {
      const RSecWrdtListEntry &e = list->Entries[i];
      RSECWRDT_TRC(2, "Record %d: Key %s, Type: %s, Status: %d", (int)i, e.RecordKey, e.IsPlain ? "Plain" : "Encrypted",
                   e.Status);
      if (e.Status != 0)
        rc = RSEC_WRDT_API_MISUSE;
    }
    if (rc != 0)
      RSECWRDT_TRC(0, "WRDT-8957: At least one data record has an error state; programmatic key setup canceled");
    *count = (int)list->EntryCount;
  }
  RSecWrdtListRecordsAPIRelease(list);
  return rc;
}

// All secrets of one key setup in one object. The destructor wipes the whole object, so each
// return path of lps_key_setup leaves no key or password in memory.
struct SetupSecrets {
  RSecWrdtTypedKey current{};
  unsigned char compound[RSECWRDT_COMPOUND_LEN] = {};
  char password[RSECWRDT_GENERATED_PASSWORD_LEN + 1] = {};
  ~SetupSecrets() { explicit_bzero(this, sizeof *this); }
};

// Runs with the store lock held. It moves the key file and the local key file aside, converts the
// store to the new compound and password, and deletes the backups only when the conversion
// succeeded.
int setup_locked(RSecWrdtLPSKeySetupAPI *api, RSecWrdtConfiguration *cfg, SetupSecrets *s, bool known,
                 unsigned char fallback) {
  SetupFile key{cfg->KeyFile, setup_backup(cfg->KeyFile, "KES")};
  SetupFile lky{cfg->LkyFile, setup_backup(cfg->LkyFile, "LKS")};
  // A backup left by an unfinished earlier setup blocks the run, since moving aside again would
  // overwrite the only copy of the older key.
  for (const SetupFile *f : {&key, &lky})
    if (rsecwrdt_storeFileExists(f->backup.c_str())) {
      RSECWRDT_TRC(0,
                   "The file \"%s\" kept by an earlier key setup still exists: that setup did not finish. Check "
                   "which key the data file needs, restore the file as \"%s\" or remove it, then repeat the setup",
                   f->backup.c_str(), f->original.c_str());
      return RSEC_WRDT_FORMAT;
    }
  const char *previous = known ? "<Known>" : "<Unknown>";
  int rc = 0;
  int checked = 0;
  // Mode 1 drops the data and key backups, and mode 2 also drops the data file. Any other mode
  // keeps the data and requires every record to be readable first. Each removal runs only if the
  // one before succeeded.
  if (api->KeySetupMode == 1) {
    rc = rsecwrdtRemoveFile(cfg->DataBackupFile, 1);
    if (rc == 0)
      rc = rsecwrdtRemoveFile(cfg->KeyBackupFile, 1);
  } else if (api->KeySetupMode == 2) {
    rc = rsecwrdtRemoveFile(cfg->DataFile, 1);
    if (rc == 0)
      rc = rsecwrdtRemoveFile(cfg->DataBackupFile, 1);
    if (rc == 0)
      rc = rsecwrdtRemoveFile(cfg->KeyBackupFile, 1);
  } else {
    rc = check_records(api, &checked);
  }
  if (rc == 0)
    rc = set_aside(&key);
  if (rc == 0)
    rc = set_aside(&lky);
  if (rc == 0) {
    if (api->KeySetupMode == 1)
      RSECWRDT_TRC(1, "Deleted key file and local key file (if existed) as requested by caller; previous key: %s",
                   previous);
    else if (api->KeySetupMode == 2)
      RSECWRDT_TRC(1, "Deleted data file, key file and local key file (if existed) as requested by caller");
    else
      RSECWRDT_TRC(1,
                   "Deleted key file and local key file (if existed) as part of new key setup; previous key: %s; %d "
                   "data records checked and OK",
                   previous, checked);
    RSecWrdtConvertAPI *cv = RSecWrdtConvertAPIGet();
    if (cv == nullptr) {
      rc = RSEC_WRDT_NO_MEMORY;
    } else {
      // fresh and old point into the caller's SetupSecrets. They stay valid for the conversion
      // because cv is released before this scope ends.
      RSecWrdtKeyValue fresh{RSECWRDT_COMPOUND_LEN, s->compound};
      RSecWrdtKeyValue old{sizeof s->current.Key, s->current.Key};
      cv->LockContext = api->LockContext;
      cv->NoUserCheck = api->Private->NoUserCheck;
      cv->ExplicitConfiguration = api->Private->ExplicitConfiguration;
      cv->NewKey = &fresh;
      cv->NewRegistrationPassword = s->password;
      // Fallback LPS use is allowed unless the caller blocked it.
      cv->IndicatorFlags[RSECWRDT_IND_ALLOW_FALLBACK] = api->BlockFallback ? 0 : 1;
      cv->IndicatorFlags[RSECWRDT_IND_STANDALONE] = 1;
      // With a readable previous key, that key is given to the conversion as a migration key, for
      // records written under it.
      if (known) {
        RSECWRDT_TRC(2, "Using read previous key as secondary access key");
        cv->MigrationKey = &old;
      }
      RSecWrdtConvert(cv);
      rc = cv->ProcessingInfo->ReturnCode;
      if (rc != 0)
        RSECWRDT_TRC(0, "WRDT-8934: Execution of the key change failed <-- %s",
                     cv->ProcessingInfo->Message != nullptr ? cv->ProcessingInfo->Message : "");
      RSecWrdtConvertAPIRelease(cv);
    }
  }
  if (rc != 0) {
    // The old key files come back unless the new ones are in place.
    bool replaced = rsecwrdt_storeFileExists(cfg->KeyFile);
    if (!replaced) {
      put_back(&key);
      rsecwrdtRemoveFile(cfg->LkyFile, 0);
      put_back(&lky);
    }
    return rc;
  }
  // Success: the kept copies are no longer needed.
  if (key.moved)
    rsecwrdtRemoveFile(key.backup.c_str(), 1);
  if (lky.moved)
    rsecwrdtRemoveFile(lky.backup.c_str(), 1);
  api->IsFallback = fallback;
  api->KeySetupDone = 1;
  free_text(&api->NewKeyText);
  // The new compound as plain hex without dashes; an allocation failure reports no memory even
  // though the setup itself succeeded.
  api->NewKeyText = hex_text(s->compound, RSECWRDT_COMPOUND_LEN, 0);
  return api->NewKeyText == nullptr ? RSEC_WRDT_NO_MEMORY : 0;
}

// Decides whether a new LPS key is needed, then generates the key and the password, takes the lock
// and calls setup_locked. The configuration is released on each return path.
int lps_key_setup(RSecWrdtLPSKeySetupAPI *api) {
  if (!api->Private->StandaloneAllowed && pExternalSID == nullptr) {
    RSECWRDT_TRC(0, "WRDT-8665: RSecWrdtLPSKeySetup() can only be called in standalone component usage, introduced "
                    "by RSecWrdtSetConfiguration()");
    return RSEC_WRDT_API_MISUSE;
  }
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  SetupSecrets s;
  RSecWrdtKeyReport report;
  // report is read even when the key read fails, since modes 1 and 2 proceed without the previous
  // key.
  int read_rc = rsecwrdt_keyCore(nullptr, &s.current, &report);
  int mode = report.GlobalKeyMode, state = report.LkyState;
  bool known = read_rc == 0;
  RSECWRDT_TRC(2, "rsecwrdt_keyCore(): RC = %d, currentEK = %s, globalKeyMode = %d, LKY state = %d", read_rc,
               known ? "<Known>" : "<Unknown>", mode, state);
  // Modes 1 and 2 ignore the old mode and state. Both are set to 0, so neither "nothing better"
  // early return below can apply.
  if (api->KeySetupMode == 1 || api->KeySetupMode == 2) {
    mode = state = 0;
  } else if (read_rc != 0) {
    RSECWRDT_TRC(0, "WRDT-8760: Read current encrpytion key failed (this error will also occur at runtime and is not "
                    "limited to the key setup API)");
    rsecwrdt_releaseConfiguration(cfg, 0);
    return read_rc;
  } else if (mode == RSECWRDT_GKM_STANDALONE && state == 1) {
    RSECWRDT_TRC(2, "Global key mode is \"LPS standalone\" and LKY state is secure --> there ain't no better");
    api->IsFallback = 0;
    rsecwrdt_releaseConfiguration(cfg, 0);
    return 0;
  }
  int level = 0, fallback = 0;
  rc = rsecwrdt_loadLPSfunctions();
  if (rc == 0) {
    char message[LPS_MESSAGE_SIZE] = "";
    // Asks the LPS for its protection level, then whether that level only allows fallback. Either
    // call failing gives RSEC_WRDT_LPS_FAILED.
    int lrc = lpsProxy.info(&level, message);
    if (lrc != 0) {
      RSECWRDT_TRC(0, "secLpsGetInfo() == %d : %s", lrc, message);
      rc = RSEC_WRDT_LPS_FAILED;
    } else if ((lrc = lpsProxy.isFallback(level, &fallback)) != 0) {
      RSECWRDT_TRC(0, "secLpsIsFallback() == %d", lrc);
      rc = RSEC_WRDT_LPS_FAILED;
    } else {
      RSECWRDT_TRC(2, "LPS protection level: %d, isFallback: %s", level, fallback ? "TRUE" : "FALSE");
    }
  }
  // Standalone with a fallback local key, and an LPS that can only do fallback: a new setup would
  // gain nothing.
  if (rc == 0 && mode == RSECWRDT_GKM_STANDALONE && state == 2 && fallback) {
    RSECWRDT_TRC(2, "Global key mode is \"LPS standalone\",  LKY state is fallabck, LPS can only fallback --> there "
                    "ain't no better");
    api->IsFallback = 1;
    rsecwrdt_releaseConfiguration(cfg, 0);
    return 0;
  }
  if (rc == 0 && api->BlockFallback && fallback) {
    RSECWRDT_TRC(0, "WRDT-8811: LPS key setup called with flag to block fallback LPS usage, but the LPS here only "
                    "supports fallback mode");
    rc = RSEC_WRDT_LPS_FAILED;
  } else if (rc == 0 && mode != RSECWRDT_GKM_NONE && mode != RSECWRDT_GKM_STANDALONE) {
    RSECWRDT_TRC(0,
                 "WRDT-8831: Key file \"%s\" belongs to a system-wide usage and cannot be processed by the API for LPS "
                 "key setup to prevent data corruption by misconfiguration",
                 cfg->KeyFile);
    rc = RSEC_WRDT_KEY_MODE_MISMATCH;
  }
  // A bad built-in key setting refuses before anything is written.
  if (rc == 0)
    rc = rsecwrdt_checkKeySettings();
  if (rc == 0) {
    // The key comes from the public generator. Only the compound is kept, and it goes into s so it
    // is wiped with the other secrets.
    RSecWrdtGenerateKeyAPI *gen = RSecWrdtGenerateKeyAPIGet();
    if (gen == nullptr) {
      rc = RSEC_WRDT_NO_MEMORY;
    } else {
      gen->RequestedKeyId = "";
      RSecWrdtGenerateKey(gen);
      rc = gen->ProcessingInfo->ReturnCode;
      if (rc != 0)
        RSECWRDT_TRC(0, "WRDT-8847: Generation of new key failed <-- %s",
                     gen->ProcessingInfo->Message != nullptr ? gen->ProcessingInfo->Message : "");
      else
        memcpy(s.compound, gen->KeyCompound, RSECWRDT_COMPOUND_LEN);
      RSecWrdtGenerateKeyAPIRelease(gen);
    }
  }
  if (rc == 0) {
    RSECWRDT_TRC(2, "New encryption key generated, length %d", RSECWRDT_COMPOUND_LEN);
    unsigned char r[RSECWRDT_GENERATED_PASSWORD_LEN];
    rc = random_bytes(r, sizeof r);
    // Each random byte maps to printable ASCII 33 to 126 by r % 94 + 33; byte 200 gives 200 % 94 +
    // 33 = 45, '-'. The loop does not run if drawing failed.
    for (int i = 0; rc == 0 && i < RSECWRDT_GENERATED_PASSWORD_LEN; ++i)
      s.password[i] = (char)(r[i] % 94 + 33);
    explicit_bzero(r, sizeof r);
    if (rc == 0)
      RSECWRDT_TRC(2, "New registration password generated, length %d", RSECWRDT_GENERATED_PASSWORD_LEN);
  }
  // A readable previous key must be of type 1 to serve as the migration key.
  if (rc == 0 && known && s.current.KeyType != 1) {
    RSECWRDT_TRC(0, "Key type %d not supported", s.current.KeyType);
    rc = RSEC_WRDT_API_MISUSE;
  }
  if (rc == 0) {
    // Uses the caller's lock context, or a temporary one marked as not application controlled.
    RSecWrdtLockContext *lock = api->LockContext;
    if (lock == nullptr) {
      lock = RSecWrdtLockContextGet();
      if (lock == nullptr)
        rc = RSEC_WRDT_NO_MEMORY;
      else
        lock->Private->ApplicationControlled = 0;
    }
    if (rc == 0)
      rc = rsecwrdt_lockSet(lock);
    if (rc == 0) {
      RSecWrdtLockContext *callers = api->LockContext;
      // setup_locked and the conversion read the lock from api->LockContext, so the lock in use is
      // swapped in for the call and the caller's value restored after it.
      api->LockContext = lock;
      rc = setup_locked(api, cfg, &s, known, (unsigned char)(fallback != 0));
      api->LockContext = callers;
    }
    // Compared after the restore, so only a temporary context differs and is released. A caller's
    // context is never released here.
    if (lock != api->LockContext)
      RSecWrdtLockContextRelease(&lock);
  }
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

} // namespace

// New generation request preset to key type 1, the only type generate() accepts.
RSecWrdtGenerateKeyAPI *RSecWrdtGenerateKeyAPIGet(void) {
  RSecWrdtGenerateKeyAPI *api = rsecwrdt_newAPI<RSecWrdtGenerateKeyAPI>();
  if (api != nullptr)
    api->KeyType = 1;
  return api;
}

void RSecWrdtGenerateKey(RSecWrdtGenerateKeyAPI *api) {
  if (api == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtGenerateKey", .ProcessingInfo = &api->ProcessingInfo}, [api] {
    // Outputs of an earlier call on the same object are wiped and freed first, so repeated calls
    // do not leak key material.
    free_text(&api->KeyId);
    if (api->KeyCompound != nullptr) {
      explicit_bzero(api->KeyCompound, api->KeyCompoundLength);
      RSECWRDT_FREE(api->KeyCompound);
      api->KeyCompound = nullptr;
      api->KeyCompoundLength = 0;
    }
    unsigned char compound[RSECWRDT_COMPOUND_LEN];
    int rc = generate(api->KeyType, api->RequestedKeyId, &api->KeyId, compound);
    if (rc == 0) {
      // The key is handed out in its own heap block of RSECWRDT_COMPOUND_LEN bytes. The stack copy
      // is wiped on every path.
      api->KeyCompound = (unsigned char *)RSECWRDT_ALLOC_BYTES(RSECWRDT_COMPOUND_LEN);
      if (api->KeyCompound == nullptr) {
        rc = RSEC_WRDT_NO_MEMORY;
      } else {
        memcpy(api->KeyCompound, compound, RSECWRDT_COMPOUND_LEN);
        api->KeyCompoundLength = RSECWRDT_COMPOUND_LEN;
      }
    }
    explicit_bzero(compound, sizeof compound);
    return rc;
  });
}

// Wipes the key id and the compound before freeing the object.
void RSecWrdtGenerateKeyAPIRelease(RSecWrdtGenerateKeyAPI *api) {
  if (api == nullptr)
    return;
  free_text(&api->KeyId);
  if (api->KeyCompound != nullptr) {
    explicit_bzero(api->KeyCompound, api->KeyCompoundLength);
    RSECWRDT_FREE(api->KeyCompound);
  }
  rsecwrdt_freeAPI(api);
}

RSecWrdtGenerateCharKeyAPI *RSecWrdtGenerateCharKeyAPIGet(void) {
  return rsecwrdt_newAPI<RSecWrdtGenerateCharKeyAPI>();
}

// A NULL api or Private returns without any report, since there is no ProcessingInfo to fill.
void RSecWrdtGenerateCharKey(RSecWrdtGenerateCharKeyAPI *api) {
  if (api == nullptr || api->Private == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtGenerateCharKey",
                   .ProcessingInfo = &api->ProcessingInfo,
                   .FirstUse = &api->Private->FirstUse,
                   .ReuseCode = "WRDT-8640"},
                  [api] { return generate_char_key(api); });
}

// Wipes and frees KeyText, then frees the object.
void RSecWrdtGenerateCharKeyAPIRelease(RSecWrdtGenerateCharKeyAPI *api) {
  if (api == nullptr)
    return;
  free_text(&api->KeyText);
  rsecwrdt_freeAPI(api);
}

RSecWrdtLPSKeySetupAPI *RSecWrdtLPSKeySetupAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtLPSKeySetupAPI>(); }

// Passes the explicit configuration to rsecwrdt_runAPI along with the caller's ProcessingInfo. The
// inputs are traced before the setup runs.
void RSecWrdtLPSKeySetup(RSecWrdtLPSKeySetupAPI *api) {
  if (api == nullptr || api->Private == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtLPSKeySetup",
                   .ExplicitConfiguration = api->Private->ExplicitConfiguration,
                   .ProcessingInfo = &api->ProcessingInfo,
                   .FirstUse = &api->Private->FirstUse,
                   .ReuseCode = "WRDT-8633"},
                  [api] {
                    RSECWRDT_TRC(3,
                                 "Input data::\nKey setup mode                 : %d\nBlock fallback LPS for new key : "
                                 "%s\n",
                                 api->KeySetupMode, api->BlockFallback ? "TRUE" : "FALSE");
                    return lps_key_setup(api);
                  });
}

// Wipes and frees NewKeyText, then frees the object.
void RSecWrdtLPSKeySetupAPIRelease(RSecWrdtLPSKeySetupAPI *api) {
  if (api == nullptr)
    return;
  free_text(&api->NewKeyText);
  rsecwrdt_freeAPI(api);
}

// Checks length first, then upper case, lower case and digit, in that order. The first rule that
// fails is written to message, truncated to messageSize, and 5 is returned; 0 means all passed.
// For example, a password of adequate length made only of lower case and digits stops at the
// upper-case rule with WRDT-9179.
int formalRegPwdComplexityCheck(const char *password, size_t messageSize, char *message) {
  static const struct {
    const char *from, *to, *text;
  } kRules[] = {
      {"A", "Z", "WRDT-9179: The new registration password must contain at least one uppercase character (A...Z)"},
      {"a", "z", "WRDT-9182: The new registration password must contain at least one lowercase character (a...z)"},
      {"0", "9", "WRDT-9185: The new registration password must contain at least one number (0...9)"},
  };
  const char *fault = nullptr;
  // A NULL password fails here, so the loop below never reads through it.
  if (password == nullptr || strlen(password) < RSECWRDT_PASSWORD_MIN_LEN)
    fault = "WRDT-9176: The new registration password must have a length of at least 8 characters";
  for (size_t r = 0; fault == nullptr && r < sizeof kRules / sizeof kRules[0]; ++r) {
    bool found = false;
    // Each rule accepts a character within the inclusive range from[0] to to[0], so 'A' to 'Z'
    // covers every upper-case letter.
    for (const char *c = password; *c != '\0' && !found; ++c)
      found = *c >= kRules[r].from[0] && *c <= kRules[r].to[0];
    if (!found)
      fault = kRules[r].text;
  }
  if (fault == nullptr)
    return 0;
  if (message != nullptr && messageSize > 0)
    snprintf(message, messageSize, "%s", fault);
  return 5;
}
