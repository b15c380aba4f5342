// Reading records of the store: get, listing, the live keys, information.
#include "krn/rsec/rsecwget.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "krn/ha/haxx.h"
#include "krn/rscp/rscpsca7.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwkey.h"
#include "krn/rsec/rsecwlck.h"
#include "krn/rsec/rsecwlps.h"
#include "krn/rsec/rsecwtrc.h"
#include "sec/rng/rngxx.h"

namespace {

// How long a reader keeps retrying a record under another key while a key
// change is under way.
constexpr unsigned kKeyChangeWindowMs = 2000;

// What the get callback looks for and what it found.
struct GetContext {
  // The key field as stored in record headers, built by rsecwrdt_keyField; records whose header
  // key differs byte for byte are skipped.
  unsigned char key[RSECWRDT_KEY_LEN];
  RSecWrdtTypedKey storeKey;
  // Set only when the caller asks for a version other than 0; the list callback sets it with
  // version 0 to decipher whichever record is at hand.
  unsigned char versionRequested;
  long version;
  RSecWrdtApplicationData value;
  RSecWrdtEnvironmentInfo *writer;
  // Counts the deleted records of the key met so far, so version N selects the Nth deleted record
  // from the start of the file; live records are not counted.
  long deletedSeen;
  // Set by any record of the key; it lets the not-found trace tell a missing version from a
  // missing key.
  unsigned char keySeen;
  // The newest live record of the key met so far: a put stopped between
  // its append and its marks leaves older ones live, and writers keep the
  // newest (see the put), so readers take that one too.
  off_t newestAt; // its payload's position; -1: none
  // Length and header copy of the newest live record, kept because the looper's header buffer is
  // not valid once the walk ends.
  unsigned long newestLength;
  unsigned char newestHeader[RSECWRDT_DATA_HEADER_LEN];
};

// Also used when ftello fails; it traces errno and maps the failure to RSEC_WRDT_API_MISUSE.
int seek_failed() {
  int e = errno;
  RSECWRDT_TRC(0, "fseek() == %d (\"%s\", errno = %d)", -1, strerror(e), e);
  return RSEC_WRDT_API_MISUSE;
}

// Reads and decodes the record whose payload the file is positioned at.
int read_record(FILE *file, const unsigned char *header, unsigned long payloadLength, GetContext *c) {
  // The payload is held in its own buffer and wiped before it is freed, on every path.
  unsigned char *payload = (unsigned char *)RSECWRDT_ALLOC_BYTES(payloadLength + 1);
  if (payload == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  int rc;
  if (fread(payload, 1, payloadLength, file) != payloadLength) {
    RSECWRDT_TRC(0, "WRDT-3745: Premature end of file when reading %d bytes of payload data", (int)payloadLength);
    rc = RSEC_WRDT_FORMAT;
  } else {
    RSECWRDT_TRC(3, "Read data header::");
    // The seal's key is the same in every store: with the rest of a trace it
    // would confirm a guessed value.
    RSECWRDT_HEXTRC(header, RSECWRDT_DATA_HEADER_LEN, 1, header + RSECWRDT_HDR_SEAL,
                    header + RSECWRDT_HDR_SEAL + RSECWRDT_SEAL_LEN);
    RSECWRDT_TRC(3, "Read payload::");
    RSECWRDT_HEXTRC_SECRET(payload, (unsigned)payloadLength);
    // Deleted records are decoded without checking the seal; only live ones must pass it.
    if (header[RSECWRDT_HDR_DELETED] == 0 && !rsecwrdt_checkSeal(header, payload, payloadLength)) {
      RSECWRDT_TRC(0, "WRDT-3777: Checksum over data header and payload incorrect");
      rc = RSEC_WRDT_FORMAT;
    } else {
      RSECWRDT_TRC(3, "Checksum check OK");
      rc = rsecwrdt_getPayloadApplicationDataFromRecordData(
          payloadLength, payload, header, header[RSECWRDT_HDR_PLAIN] == 1, header[RSECWRDT_HDR_BINARY] == 1,
          &c->storeKey, nullptr, nullptr, &c->value);
      if (rc == 0) {
        // The writer info is copied out of the header because the header is not kept; on success c
        // owns both value and writer, and on a failed allocation the decoded value is released so
        // c holds nothing.
        c->writer = (RSecWrdtEnvironmentInfo *)RSECWRDT_ALLOC_BYTES(sizeof(RSecWrdtEnvironmentInfo));
        if (c->writer == nullptr) {
          rsecwrdt_freeApplicationData(&c->value);
          rc = RSEC_WRDT_NO_MEMORY;
        } else {
          memcpy(c->writer, header + RSECWRDT_HDR_WRITER, sizeof(RSecWrdtEnvironmentInfo));
        }
      }
    }
  }
  // The buffer held deciphered record data, so it is zeroed before being freed.
  memset(payload, 0, payloadLength);
  RSECWRDT_FREE_IF(payload);
  return rc;
}

// The newest live record of the key, once the walk is over: 1 when there is none.
int read_newest(FILE *file, GetContext *c) {
  // A newestAt of -1 means no live record of the key was met.
  if (c->newestAt < 0)
    return RSEC_WRDT_NO_RECORD;
  // newestAt is the payload position taken by ftello in the callback, so reading resumes exactly
  // where the record's payload begins.
  if (fseeko(file, c->newestAt, SEEK_SET) != 0)
    return seek_failed();
  return read_record(file, c->newestHeader, c->newestLength, c);
}

// Called for each record with the file at its payload, and once more with end set after the last
// one. Without a version it only remembers the newest live record and reads it at the end; with
// version N it reads the Nth deleted record and stops, else reports no record at the end.
void rsecwrdt_loopCallbackGetRecord(FILE *file, unsigned char *header, unsigned long payloadLength, unsigned char end,
                                    void *context, unsigned char *stop, int *result) {
  GetContext *c = (GetContext *)context;
  // At the end no header is passed, so only the stored position is used.
  if (end) {
    *result = c->versionRequested ? RSEC_WRDT_NO_RECORD : read_newest(file, c);
    return;
  }
  if (memcmp(header + RSECWRDT_HDR_KEY, c->key, RSECWRDT_KEY_LEN) != 0)
    return;
  c->keySeen = 1;
  if (header[RSECWRDT_HDR_DELETED] != 0) {
    if (!c->versionRequested || ++c->deletedSeen != c->version)
      return;
  } else if (c->versionRequested && c->version != 0) {
    return;
  } else if (!c->versionRequested) {
    off_t here = ftello(file);
    if (here < 0) {
      *result = seek_failed();
      return;
    }
    c->newestAt = here;
    c->newestLength = payloadLength;
    memcpy(c->newestHeader, header, RSECWRDT_DATA_HEADER_LEN);
    return;
  }
  *result = read_record(file, header, payloadLength, c);
  *stop = 1;
}

// Records of other keys are nothing to the get.
int of_key(const unsigned char *header, void *context) {
  return memcmp(header + RSECWRDT_HDR_KEY, ((GetContext *)context)->key, RSECWRDT_KEY_LEN) == 0;
}

// Loads the store's key with the default configuration and no key report.
int store_key(RSecWrdtTypedKey *key) {
  return rsecwrdt_keyCore(nullptr, key, nullptr);
}

// One read of the data file, returning 0, RSEC_WRDT_NO_RECORD, RSEC_WRDT_FORMAT or a key or file
// error for get_record to judge. A missing data file counts as a file without the entry.
int rsecwrdt_getRecordAttempt(RSecWrdtGetRecordAPI *api) {
  RSECWRDT_TRC(3, "Trying to read");
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  FILE *f = nullptr;
  rc = rsecwrdt_FileOpen(cfg->DataFile, "rb", RSECWRDT_MISSING_REPORT, &f);
  if (rc == 0 && f == nullptr) {
    RSECWRDT_TRC(-2,
                 "WRDT-4182: Data file \"%s\" does not exist (this is not an error per se: a non-existing data "
                 "file is a valid situation and treated equally as one without entries)",
                 cfg->DataFile);
    RSECWRDT_TRC(-2, "WRDT-4187: Record with key \"%s\" not found in secure storage", api->RecordKey);
    rc = RSEC_WRDT_NO_RECORD;
  }
  if (rc != 0 || f == nullptr) {
    rsecwrdt_releaseConfiguration(cfg, 0);
    return rc;
  }
  RSECWRDT_TRC(2, "Data file \"%s\" opened for read", cfg->DataFile);
  GetContext c;
  memset(&c, 0, sizeof c);
  c.newestAt = -1;
  rsecwrdt_keyField(api->RecordKey, c.key);
  // A key that could never be stored is answered with no record without walking the file.
  bool unmatched = !rsecwrdt_keyMatchable(api->RecordKey);
  rc = store_key(&c.storeKey);
  if (rc == 0) {
    if (api->Private->Version != 0) {
      c.versionRequested = 1;
      c.version = api->Private->Version;
    }
    // Set by the looper to the position of a record cut short at the end of the file; -1 when none
    // was met.
    long long torn = -1;
    rc = unmatched ? RSEC_WRDT_NO_RECORD
                   : rsecwrdt_genericLooperFiltered(f, &c, of_key, rsecwrdt_loopCallbackGetRecord, &torn);
    // A record cut short at the end is a put still writing, or one that was
    // stopped (the next writer cuts it off): when the key has a complete live
    // record before it, that one holds. Otherwise the attempt is repeated.
    if (rc == RSEC_WRDT_FORMAT && torn >= 0 && c.newestAt >= 0) {
      RSECWRDT_TRC(2, "Incomplete record at file position %lld left aside", torn);
      rc = read_newest(f, &c);
    }
    if (rc == 0) {
      // Ownership of the value and the writer info moves to the API object; the pointers in c are
      // cleared so the cleanup below does not free them.
      api->IsPlain = c.value.Plain != 0;
      api->IsByteValue = c.value.Binary != 0;
      if (api->IsByteValue) {
        api->ByteValue = c.value.ByteValue;
        api->ByteValueLength = c.value.ByteValueLength;
        c.value.ByteValue = nullptr;
      } else {
        api->RecordValue = c.value.TextValue;
        c.value.TextValue = nullptr;
      }
      // The API object may be reused, so the writer info of an earlier call is freed first.
      RSECWRDT_FREE_IF(api->Private->WriterInfo);
      api->Private->WriterInfo = c.writer;
      api->TimeStamp = rsecwrdt_writerTime(c.writer);
      c.writer = nullptr;
    } else if (rc == RSEC_WRDT_NO_RECORD) {
      RSECWRDT_TRC(-2, "WRDT-4215: Data file \"%s\" exists, but does not contain the requested entry", cfg->DataFile);
      if (c.versionRequested && c.keySeen)
        RSECWRDT_TRC(-2, "WRDT-4217: Record with key \"%s\" and version %d not found in secure storage (other "
                         "versions exist)",
                     api->RecordKey, (int)c.version);
      else
        RSECWRDT_TRC(-2, "WRDT-4218: Record with key \"%s\" not found in secure storage", api->RecordKey);
    }
  }
  // Runs on every path after the file was opened: what c still owns is released and the store key
  // is wiped.
  rsecwrdt_freeApplicationData(&c.value);
  RSECWRDT_FREE_IF(c.writer);
  memset(&c.storeKey, 0, sizeof c.storeKey);
  rsecwrdt_FileClose(cfg->DataFile, &f);
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

// A backup of the data file or of the key file is taken as a key change in progress; if the
// configuration cannot be read, no change is assumed.
bool key_change_under_way() {
  RSecWrdtConfiguration *cfg = nullptr;
  if (rsecwrdt_getConfiguration(&cfg, nullptr) != 0)
    return false;
  bool busy = rsecwrdt_storeFileExists(cfg->DataBackupFile) || rsecwrdt_storeFileExists(cfg->KeyBackupFile);
  rsecwrdt_releaseConfiguration(cfg, 0);
  return busy;
}

// Retries one attempt at a time. Format errors are retried with a wait until RSECWRDT_GET_ATTEMPTS
// attempts in all have been made; wrong-key results wait while a key change lasts, then get a
// single further try. Any other result, or NoRetry, ends the loop.
int get_record(RSecWrdtGetRecordAPI *api) {
  int attempts = 0, waits = 0;
  unsigned waited_for_key_ms = 0;
  bool key_retried = false;
  for (;;) {
    int rc = rsecwrdt_getRecordAttempt(api);
    ++attempts;
    RSECWRDT_TRC(3, "Read attempt gave RC = %d", rc);
    if (rc == RSEC_WRDT_FORMAT && !api->Private->NoRetry) {
      // The attempt count also includes attempts that ended with a wrong key.
      if (attempts >= RSECWRDT_GET_ATTEMPTS) {
        RSECWRDT_TRC(2, "Waited long enough; exiting without success");
        return rc;
      }
      RSECWRDT_TRC(0, "Waiting cycle number %d for 600ms, then retrying", ++waits);
      rsecwrdt_wait(RSECWRDT_GET_WAIT_MS);
      continue;
    }
    // A key change re-enciphers the file under its backups; a reader in that
    // window waits for it to end, else tries once more with the key read anew.
    if (rc == RSEC_WRDT_WRONG_KEY && !api->Private->NoRetry) {
      // The window is checked before waiting: with a wait of 600 ms, waits start at 0, 600, 1200
      // and 1800 ms, so up to four waits, 2400 ms, pass before the final read.
      if (key_change_under_way() && waited_for_key_ms < kKeyChangeWindowMs) {
        RSECWRDT_TRC(2, "Key change under way; retrying after %d ms", RSECWRDT_GET_WAIT_MS);
        rsecwrdt_wait(RSECWRDT_GET_WAIT_MS);
        waited_for_key_ms += RSECWRDT_GET_WAIT_MS;
        continue;
      }
      if (!key_retried) {
        key_retried = true;
        RSECWRDT_TRC(2, "Record encrypted with another key; reading once more");
        continue;
      }
    }
    return rc;
  }
}

// The list callback's state.
struct ListContext {
  // The caller's listing, filled in the collecting pass; counted, capacity, lastLive and replaced
  // come from the counting pass.
  RSecWrdtListRecordsAPI *api;
  RSecWrdtTypedKey storeKey;
  // 0 in the first, counting pass; 1 in the second pass, which fills the entries.
  unsigned char collecting;
  long counted;  // entries of the counting pass
  long capacity; // entries allocated for the collecting pass
  // A fresh random salt for each listing, mixed into every value hash, so hashes can be compared
  // only within one listing.
  unsigned char salt[RSECWRDT_LIST_SALT_LEN];
  int status;
  // Live records that a later live record of their key replaces, found by
  // the counting pass: listed as the deleted records they are for readers
  // and writers alike.
  std::map<std::string, long long> lastLive;
  std::set<long long> replaced;
};

// Run twice over the file. The counting pass finds how many entries to allocate and which live
// records are replaced; the collecting pass fills the entries, the counts and a salted hash of
// each value. The file position of a record's payload identifies it in both passes.
void rsecwrdt_loopCallbackListRecords(FILE *file, unsigned char *header, unsigned long payloadLength, unsigned char end,
                                      void *context, unsigned char *stop, int *result) {
  ListContext *c = (ListContext *)context;
  RSecWrdtListRecordsAPI *api = c->api;
  // Records flagged as internal by bit 0 are never listed or counted.
  if (end || (header[RSECWRDT_HDR_INTERNAL] & 1) != 0)
    return;
  char key[RSECWRDT_KEY_LEN + 1];
  // Turns the stored key field back into text, the reverse of rsecwrdt_keyField.
  A7nToUcn(key, (const char *)header + RSECWRDT_HDR_KEY, RSECWRDT_KEY_LEN);
  key[RSECWRDT_KEY_LEN] = '\0';
  size_t len = RSECWRDT_KEY_LEN;
  while (len > 0 && key[len - 1] == ' ')
    --len;
  // The blanks that pad the key field are no part of the key.
  if (api->RecordKeyPrefix != nullptr) {
    size_t n = strlen(api->RecordKeyPrefix);
    // An empty prefix matches every key; a prefix longer than the trimmed key never matches.
    if (n > len || memcmp(key, api->RecordKeyPrefix, n) != 0)
      return;
  }
  off_t here = ftello(file);
  if (here < 0) {
    *result = seek_failed();
    return;
  }
  long long at = (long long)here;
  // A live record that a later live record of the same key replaced is treated as deleted.
  bool deleted = header[RSECWRDT_HDR_DELETED] != 0 || c->replaced.count(at) != 0;
  bool entry = !deleted || api->IncludeDeleted;
  if (!c->collecting) {
    if (entry)
      ++c->counted;
    if (!deleted) {
      // The untrimmed field is the map key, so keys are compared as stored. Example with
      // IncludeDeleted off and two live records of key A: the first adds 1, the second adds 1,
      // marks the first replaced and takes 1 off, leaving one entry.
      auto [it, fresh] = c->lastLive.try_emplace(std::string(key, RSECWRDT_KEY_LEN), at);
      if (!fresh) {
        c->replaced.insert(it->second);
        it->second = at;
        if (!api->IncludeDeleted)
          --c->counted;
      }
    }
    return;
  }
  // The writer time is read for every matching record, since the counts below cover records that
  // get no entry as well.
  time_t when = rsecwrdt_writerTime((const RSecWrdtEnvironmentInfo *)(header + RSECWRDT_HDR_WRITER));
  if (deleted) {
    ++api->DeletedCount;
    // DeletedUpToCount counts deleted records written at or before DeletedUpTo.
    if (api->DeletedUpTo >= when)
      ++api->DeletedUpToCount;
  } else {
    ++api->LiveCount;
  }
  // Records appended after the counting pass are left out.
  if (!entry || api->EntryCount >= c->capacity)
    return;
  RSecWrdtListEntry *e = &api->Entries[api->EntryCount];
  // Allocated at full field size, though only the trimmed key is copied.
  e->RecordKey = RSECWRDT_ALLOC_CHARS(RSECWRDT_KEY_LEN + 1);
  if (e->RecordKey == nullptr) {
    *result = RSEC_WRDT_NO_MEMORY;
    *stop = 1;
    return;
  }
  memcpy(e->RecordKey, key, len);
  e->RecordKey[len] = '\0';
  // Counted right after the allocation, so the release frees this key even if later steps fail.
  ++api->EntryCount;
  e->TimeStamp = when;
  e->IsPlain = header[RSECWRDT_HDR_PLAIN] == 1;
  e->IsByteValue = header[RSECWRDT_HDR_BINARY] == 1;
  e->Version = 0;
  // A deleted entry's version is one above that of the nearest earlier entry of its key, and 1
  // after a live entry or none. Example: deleted, deleted, live, deleted gives 1, 2, 0, 1.
  if (deleted) {
    e->Version = 1;
    for (long i = api->EntryCount - 2; i >= 0; --i)
      if (strcmp(api->Entries[i].RecordKey, e->RecordKey) == 0) {
        e->Version = api->Entries[i].Version + 1;
        break;
      }
  }
  // Reuses the get callback to decipher this one record. version 0 with deletedSeen -1 reads it
  // whether it is deleted, since the increment makes the count 0, or live, through the version-0
  // branch.
  GetContext g;
  memset(&g, 0, sizeof g);
  g.newestAt = -1;
  memcpy(g.key, header + RSECWRDT_HDR_KEY, RSECWRDT_KEY_LEN);
  g.storeKey = c->storeKey;
  g.versionRequested = 1;
  g.version = 0;
  unsigned char gstop = 0;
  int grc = 0;
  // The record at hand: counted as version 0 of a deleted run.
  g.deletedSeen = -1;
  rsecwrdt_loopCallbackGetRecord(file, header, payloadLength, 0, &g, &gstop, &grc);
  // A record that cannot be read keeps an all-zero hash.
  memset(e->ValueHash, 0, sizeof e->ValueHash);
  if (grc == 0) {
    e->Status = 0;
    // SHA-1 over the salt, the key field, the binary flag byte and the value, so equal values
    // under different keys hash differently.
    HA_CTX h;
    haInit(&h, HA_ALG_SHA1);
    haUpdate(&h, c->salt, sizeof c->salt);
    haUpdate(&h, header + RSECWRDT_HDR_KEY, RSECWRDT_KEY_LEN);
    haUpdate(&h, header + RSECWRDT_HDR_BINARY, 1);
    if (g.value.Binary)
      haUpdate(&h, g.value.ByteValue, (unsigned)g.value.ByteValueLength);
    else if (g.value.TextValue != nullptr)
      haUpdate(&h, (const unsigned char *)g.value.TextValue, (unsigned)strlen(g.value.TextValue));
    haFinal(&h);
    memcpy(e->ValueHash, h.digest, sizeof e->ValueHash);
    memset(&h, 0, sizeof h);
  } else {
    // Status 1 means the record is enciphered under another key; 2 any other failure.
    e->Status = grc == RSEC_WRDT_WRONG_KEY ? 1 : 2;
  }
  rsecwrdt_freeApplicationData(&g.value);
  RSECWRDT_FREE_IF(g.writer);
  memset(&g.storeKey, 0, sizeof g.storeKey);
}

// A missing data file yields an empty list and return code 0. Otherwise a counting pass runs, then
// Entries is allocated for counted + 1 entries and zeroed, the file is rewound, a new salt is
// drawn and the collecting pass runs. The order matters: the collecting pass relies on the
// replaced set from the counting pass.
int list_records(RSecWrdtListRecordsAPI *api) {
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  FILE *f = nullptr;
  rc = rsecwrdt_FileOpen(cfg->DataFile, "rb", RSECWRDT_MISSING_TRACE, &f);
  if (rc == 0 && f == nullptr) {
    RSECWRDT_TRC(2, "Data file \"%s\" not existing; returning empty list", cfg->DataFile);
    api->LiveCount = api->DeletedCount = api->DeletedUpToCount = api->EntryCount = 0;
    api->Entries = nullptr;
  }
  if (rc != 0 || f == nullptr) {
    rsecwrdt_releaseConfiguration(cfg, 0);
    return rc;
  }
  ListContext c{};
  c.api = api;
  rc = store_key(&c.storeKey);
  if (rc == 0)
    rc = rsecwrdt_genericLooper(f, &c, rsecwrdt_loopCallbackListRecords);
  if (rc == 0) {
    // One spare entry, so the allocation is never of zero bytes.
    size_t bytes = sizeof(RSecWrdtListEntry) * (size_t)(c.counted + 1);
    api->Entries = (RSecWrdtListEntry *)RSECWRDT_ALLOC_BYTES(bytes);
    if (api->Entries == nullptr) {
      rc = RSEC_WRDT_NO_MEMORY;
    } else {
      memset(api->Entries, 0, bytes);
      c.capacity = c.counted;
      if (fseeko(f, 0, SEEK_SET) != 0) {
        rc = seek_failed();
      } else {
        api->EntryCount = 0;
        int rng = Rng_PseudoRandomConvenience(c.salt, sizeof c.salt);
        if (rng != 0) {
          RSECWRDT_TRC(0, "Random number generator return code %d", rng);
          rc = RSEC_WRDT_API_MISUSE;
        } else {
          c.collecting = 1;
          rc = rsecwrdt_genericLooper(f, &c, rsecwrdt_loopCallbackListRecords);
        }
      }
    }
  }
  memset(&c.storeKey, 0, sizeof c.storeKey);
  memset(c.salt, 0, sizeof c.salt);
  rsecwrdt_FileClose(cfg->DataFile, &f);
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

// Returns null when allocation fails; text must not be null.
char *copy_text(const char *text) {
  size_t n = strlen(text);
  char *out = RSECWRDT_ALLOC_CHARS(n + 1);
  if (out != nullptr)
    memcpy(out, text, n + 1);
  return out;
}

// 1 when the file opens; a missing file gives 0 with rc 0, and other open failures set rc.
int exists(const char *name, int *rc) {
  FILE *f = nullptr;
  *rc = rsecwrdt_FileOpen(name, "rb", RSECWRDT_MISSING_TRACE, &f);
  int present = f != nullptr;
  if (f != nullptr)
    rsecwrdt_FileClose(name, &f);
  return present;
}

// Fills the paths, file existence, crypto library, LPS mode and key details. Strings copied before
// an early return stay in the API object for its release to free. A failure to load the LPS
// functions is returned only when reading the key succeeded.
int info(RSecWrdtInfoAPI *api) {
  RSecWrdtInfoPrivate *p = api->Private;
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  api->DataFile = copy_text(cfg->DataFile);
  api->KeyFile = copy_text(cfg->KeyFile);
  p->LkyFile = copy_text(cfg->LkyFile);
  if (api->DataFile == nullptr || api->KeyFile == nullptr || p->LkyFile == nullptr) {
    rsecwrdt_releaseConfiguration(cfg, 0);
    return RSEC_WRDT_NO_MEMORY;
  }
  p->DataFileExists = (unsigned char)exists(cfg->DataFile, &rc);
  if (rc == 0)
    p->KeyFileExists = (unsigned char)exists(cfg->KeyFile, &rc);
  if (rc == 0)
    p->LkyFileExists = exists(cfg->LkyFile, &rc);
  if (rc != 0) {
    rsecwrdt_releaseConfiguration(cfg, 0);
    return rc;
  }
  // The library kind, path and version are reported even when loading failed.
  int load_rc = rsecwrdt_loadLPSfunctions();
  p->CryptoLibraryKind = lpsProxy.libraryKind;
  if (lpsProxy.libraryPath[0] != '\0')
    p->CryptoLibraryPath = copy_text(lpsProxy.libraryPath);
  if (lpsProxy.libraryVersion[0] != '\0')
    p->CryptoLibraryVersion = copy_text(lpsProxy.libraryVersion);
  if (lpsProxy.loaded) {
    char message[LPS_MESSAGE_SIZE] = "";
    int level = 0, fallback = 0;
    int lrc = lpsProxy.info(&level, message);
    if (lrc != 0) {
      RSECWRDT_TRC(0, "secLpsGetInfo() == %d : %s", lrc, message);
      rsecwrdt_releaseConfiguration(cfg, 0);
      return RSEC_WRDT_LPS_FAILED;
    }
    p->LpsInfo = copy_text(message);
    lrc = lpsProxy.isFallback(level, &fallback);
    if (lrc != 0) {
      RSECWRDT_TRC(0, "secLpsIsFallback(%d) == %d", level, lrc);
      rsecwrdt_releaseConfiguration(cfg, 0);
      return RSEC_WRDT_LPS_FAILED;
    }
    // 2 for fallback protection, 1 otherwise; mock mode 1 reports 0.
    p->LpsMode = fallback ? 2 : 1;
    if (lpsMockMode == 1)
      p->LpsMode = 0;
  }
  RSecWrdtTypedKey key;
  memset(&key, 0, sizeof key);
  RSecWrdtKeyReport report;
  // GlobalKeyMode is taken from the report even when the key could not be read; LkyState only on
  // success, else it keeps the value set when the API object was made.
  rc = rsecwrdt_keyCore(nullptr, &key, &report);
  p->GlobalKeyMode = report.GlobalKeyMode;
  if (rc == 0)
    p->LkyState = report.LkyState;
  const RSecWrdtEnvironmentInfo &writer = report.Writer;
  p->IsExplicitKey = (report.KeyFileFlags & RSECWRDT_KF_FLAG_EXPLICIT) != 0;
  static const unsigned char zero[24] = {0};
  api->IsDefaultKey = key.KeyType == 1 && memcmp(key.Key, zero, sizeof zero) == 0;
  static const RSecWrdtEnvironmentInfo no_writer = {};
  // Writer info and key time stamp are reported only when the report holds any nonzero writer
  // byte.
  if (memcmp(&writer, &no_writer, sizeof writer) != 0) {
    p->KeyWriterInfo = (RSecWrdtEnvironmentInfo *)RSECWRDT_ALLOC_BYTES(sizeof writer);
    if (p->KeyWriterInfo != nullptr)
      memcpy(p->KeyWriterInfo, &writer, sizeof writer);
    api->KeyTimeStamp = rsecwrdt_writerTime(&writer);
  }
  memset(&key, 0, sizeof key);
  if (rc == 0)
    rc = load_rc;
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

// The live keys, from a listing made in a nested call.
int list_record_keys(RSecWrdtListRecordKeysAPI *api) {
  RSecWrdtListRecordsAPI *list = RSecWrdtListRecordsAPIGet();
  if (list == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  list->RecordKeyPrefix = api->RecordKeyPrefix;
  list->IncludeDeleted = false;
  RSecWrdtListRecords(list);
  int rc = list->ProcessingInfo->ReturnCode;
  if (rc != 0) {
    RSECWRDT_TRC(0, "WRDT-7183: List record keys failed <-- %s",
                 list->ProcessingInfo->Message ? list->ProcessingInfo->Message : "");
  } else {
    api->Keys = (char **)RSECWRDT_ALLOC_BYTES(sizeof(char *) * (size_t)(list->EntryCount + 1));
    if (api->Keys == nullptr) {
      rc = RSEC_WRDT_NO_MEMORY;
    } else {
      memset(api->Keys, 0, sizeof(char *) * (size_t)(list->EntryCount + 1));
      api->KeyCount = list->EntryCount;
      for (long i = 0; i < list->EntryCount && rc == 0; ++i)
        if ((api->Keys[i] = copy_text(list->Entries[i].RecordKey)) == nullptr)
          rc = RSEC_WRDT_NO_MEMORY;
    }
  }
  RSecWrdtListRecordsAPIRelease(list);
  return rc;
}

} // namespace

// The key field pads with blanks and holds 64 characters: a longer key, or
// one ending in a blank, is never stored and must not match the key it would
// be cut or padded to.
bool rsecwrdt_keyMatchable(const char *key) {
  size_t n = strlen(key);
  return n <= RSECWRDT_KEY_LEN && (n == 0 || key[n - 1] != ' ');
}

// Pads with blanks to the field size, cuts longer keys to RSECWRDT_KEY_LEN, then converts to the
// stored encoding.
void rsecwrdt_keyField(const char *key, unsigned char field[RSECWRDT_KEY_LEN]) {
  char padded[RSECWRDT_KEY_LEN];
  memset(padded, ' ', sizeof padded);
  size_t n = strlen(key);
  memcpy(padded, key, n < sizeof padded ? n : sizeof padded);
  UcnToA7n((char *)field, padded, RSECWRDT_KEY_LEN);
}

// The eight Time bytes are read most significant first: bytes 0,0,0,0,0,0,1,0 give 256. A null
// writer gives 0.
time_t rsecwrdt_writerTime(const RSecWrdtEnvironmentInfo *writer) {
  if (writer == nullptr)
    return 0;
  unsigned long long t = 0;
  for (int i = 0; i < 8; ++i)
    t = t << 8 | writer->Time[i];
  return (time_t)t;
}

RSecWrdtGetRecordAPI *RSecWrdtGetRecordAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtGetRecordAPI>(); }

// Without an API object or its private part nothing is done, so no ProcessingInfo is set.
void RSecWrdtGetRecord(RSecWrdtGetRecordAPI *api) {
  if (api == nullptr || api->Private == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtGetRecord",
                   .ExplicitConfiguration = api->Private->ExplicitConfiguration,
                   .ProcessingInfo = &api->ProcessingInfo,
                   .FirstUse = &api->Private->FirstUse,
                   .ReuseCode = "WRDT-4286",
                   .ReuseArgument = api->RecordKey ? api->RecordKey : "<NULL>"},
                  [api] {
                    if (api->RecordKey != nullptr)
                      return get_record(api);
                    RSECWRDT_TRC(0, "WRDT-4529: Record key cannot be NULL");
                    return (int)RSEC_WRDT_INVALID_KEY;
                  });
}

// Values are wiped before they are freed, as they hold deciphered data.
void RSecWrdtGetRecordAPIRelease(RSecWrdtGetRecordAPI *api) {
  if (api == nullptr)
    return;
  if (api->RecordValue != nullptr) {
    memset(api->RecordValue, 0, strlen(api->RecordValue));
    RSECWRDT_FREE_IF(api->RecordValue);
  }
  if (api->ByteValue != nullptr) {
    memset(api->ByteValue, 0, api->ByteValueLength);
    RSECWRDT_FREE_IF(api->ByteValue);
  }
  if (api->Private != nullptr)
    RSECWRDT_FREE_IF(api->Private->WriterInfo);
  rsecwrdt_freeAPI(api);
}

RSecWrdtListRecordsAPI *RSecWrdtListRecordsAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtListRecordsAPI>(); }

// Unlike the other calls, it takes the configuration from the API object itself and passes no
// first-use flag or reuse code.
void RSecWrdtListRecords(RSecWrdtListRecordsAPI *api) {
  if (api == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtListRecords",
                   .ExplicitConfiguration = api->ExplicitConfiguration,
                   .ProcessingInfo = &api->ProcessingInfo},
                  [api] { return list_records(api); });
}

// Only the first EntryCount keys are freed; the zeroed spare entries hold no keys.
void RSecWrdtListRecordsAPIRelease(RSecWrdtListRecordsAPI *api) {
  if (api == nullptr)
    return;
  if (api->Entries != nullptr) {
    for (long i = 0; i < api->EntryCount; ++i)
      RSECWRDT_FREE_IF(api->Entries[i].RecordKey);
    RSECWRDT_FREE_IF(api->Entries);
  }
  rsecwrdt_freeAPI(api);
}

RSecWrdtListRecordKeysAPI *RSecWrdtListRecordKeysAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtListRecordKeysAPI>(); }

// No explicit configuration is passed, so the nested listing uses the default one.
void RSecWrdtListRecordKeys(RSecWrdtListRecordKeysAPI *api) {
  if (api == nullptr || api->Private == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtListRecordKeys",
                   .ProcessingInfo = &api->ProcessingInfo,
                   .FirstUse = &api->Private->FirstUse,
                   .ReuseCode = "WRDT-7185"},
                  [api] { return list_record_keys(api); });
}

void RSecWrdtListRecordKeysAPIRelease(RSecWrdtListRecordKeysAPI *api) {
  if (api == nullptr)
    return;
  if (api->Keys != nullptr) {
    for (long i = 0; i < api->KeyCount; ++i)
      RSECWRDT_FREE_IF(api->Keys[i]);
    RSECWRDT_FREE_IF(api->Keys);
  }
  rsecwrdt_freeAPI(api);
}

// 99 and RSECWRDT_GKM_UNKNOWN stand for not determined; RSecWrdtInfo overwrites them only when it
// gets that far.
RSecWrdtInfoAPI *RSecWrdtInfoAPIGet(void) {
  RSecWrdtInfoAPI *api = rsecwrdt_newAPI<RSecWrdtInfoAPI>();
  if (api != nullptr) {
    api->Private->GlobalKeyMode = RSECWRDT_GKM_UNKNOWN;
    api->Private->LkyState = 99;
    api->Private->CryptoLibraryKind = 99;
  }
  return api;
}

void RSecWrdtInfo(RSecWrdtInfoAPI *api) {
  if (api == nullptr || api->Private == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtInfo",
                   .ExplicitConfiguration = api->Private->ExplicitConfiguration,
                   .ProcessingInfo = &api->ProcessingInfo,
                   .FirstUse = &api->Private->FirstUse,
                   .ReuseCode = "WRDT-7468"},
                  [api] { return info(api); });
}

// Frees each string that info may have copied, including those left by an early return.
void RSecWrdtInfoAPIRelease(RSecWrdtInfoAPI *api) {
  if (api == nullptr)
    return;
  RSECWRDT_FREE_IF(api->DataFile);
  RSECWRDT_FREE_IF(api->KeyFile);
  if (api->Private != nullptr) {
    RSECWRDT_FREE_IF(api->Private->LkyFile);
    RSECWRDT_FREE_IF(api->Private->LpsInfo);
    RSECWRDT_FREE_IF(api->Private->CryptoLibraryPath);
    RSECWRDT_FREE_IF(api->Private->CryptoLibraryVersion);
    RSECWRDT_FREE_IF(api->Private->KeyWriterInfo);
  }
  rsecwrdt_freeAPI(api);
}
