// Writing and deleting records of the store.
#include "krn/rsec/rsecwput.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "krn/rsec/rsecbkey.h"
#include "krn/rsec/rsecwdat.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwget.h"
#include "krn/rsec/rsecwkey.h"
#include "krn/rsec/rsecwtrc.h"

#ifdef RSECWRDT_FAULT_HOOKS
// Test hook called with the name of each point reached in a write ("locked", "writing",
// "appended"), so a test can stop the writer there.
void (*rsecwrdt_putFaultPoint)(const char *point) = nullptr;
#endif

namespace {

// The agreement a caller gives to store values above the usual limit.
const char kAgreement[] =
    "I, the developer of the caller, acknowledge that the secure storage keeps records of namespace \"%.*s\" longer "
    "than 65536 characters or bytes only at my own risk: every read and write walks the whole file, and large "
    "records slow down all users of the store on this system; all agreed.";

// Passes the point's name to the test hook when one is set; without fault hooks compiled in it
// does nothing.
void fault_point(const char *point) {
#ifdef RSECWRDT_FAULT_HOOKS
  if (rsecwrdt_putFaultPoint != nullptr)
    rsecwrdt_putFaultPoint(point);
#else
  (void)point;
#endif
}

// What the walk of a put collects: the live records of the key, and older
// live records of other keys that a later live record of theirs replaces
// (left by a writer stopped between its append and its marks).
struct PutContext {
  // The put's key in the fixed-width form records carry, compared byte for byte during the walk.
  unsigned char key[RSECWRDT_KEY_LEN];
  bool matchable = true; // a deletion's key may be one no record has
  std::vector<long long> live; // positions of their data headers
  // For each other key, the position of its latest live record seen so far.
  std::map<std::string, long long> lastLive;
  // Earlier live records of other keys that a later live record of the same key supersedes.
  std::vector<long long> replaced;
};

// Called for each record of the walk; it skips the final call and records already marked deleted.
// The position after the data header, minus that header's length, gives where the header starts.
// Live records of the put's key go to live. For another key, a second live record moves the first
// into replaced: key A live at 100 and 300 leaves replaced {100} and lastLive[A] = 300, and a
// third at 500 adds 300.
void rsecwrdt_loopCallbackPutRecord(FILE *file, unsigned char *header, unsigned long, unsigned char end, void *context,
                                    unsigned char *, int *result) {
  if (end)
    return;
  PutContext *c = (PutContext *)context;
  if (header[RSECWRDT_HDR_DELETED] != 0)
    return;
  off_t here = ftello(file);
  if (here < 0) {
    int e = errno;
    RSECWRDT_TRC(0, "fseek() == %d (\"%s\", errno = %d)", -1, strerror(e), e);
    *result = RSEC_WRDT_API_MISUSE;
    return;
  }
  long long at = (long long)here - RSECWRDT_DATA_HEADER_LEN;
  if (c->matchable && memcmp(header + RSECWRDT_HDR_KEY, c->key, RSECWRDT_KEY_LEN) == 0) {
    c->live.push_back(at);
    return;
  }
  auto [it, fresh] = c->lastLive.try_emplace(std::string((const char *)header + RSECWRDT_HDR_KEY, RSECWRDT_KEY_LEN), at);
  if (!fresh) {
    c->replaced.push_back(it->second);
    it->second = at;
  }
}

// Builds the whole record in one buffer: a prefix with preamble, total length and type; a data
// header with key, writer block, flags and seal; then the payload made from the value. It writes
// the record at end, the first byte after the last complete record, and syncs. If either step
// fails, the file is cut back to end so no partial record remains. Both buffers are wiped before
// they are freed.
int write_value(RSecWrdtPutRecordAPI *api, PutContext *ctx, FILE *f, const RSecWrdtTypedKey *key,
                unsigned char plain, unsigned char binary, const unsigned char *bytes, size_t length,
                const char *text, off_t end) {
  unsigned long payload_len = 0;
  unsigned char *payload = nullptr;
  int rc = rsecwrdt_getPayloadRecordDataFromApplicationData(plain, binary, bytes, length, text, key, &payload_len,
                                                            &payload);
  if (rc != 0)
    return rc;
  size_t total = RSECWRDT_RECORD_HEADER_LEN + payload_len;
  unsigned char *rec = (unsigned char *)RSECWRDT_ALLOC_BYTES(total);
  if (rec == nullptr) {
    RSECWRDT_FREE(payload);
    return RSEC_WRDT_NO_MEMORY;
  }
  memset(rec, 0, RSECWRDT_RECORD_HEADER_LEN);
  memcpy(rec, rsecwrdtDataPreamble, RSECWRDT_PREAMBLE_LEN);
  rsecwrdt_store32(rec + RSECWRDT_REC_LENGTH, (unsigned long)total);
  rec[RSECWRDT_REC_TYPE] = RSECWRDT_RECORD_TYPE;
  unsigned char *h = rec + RSECWRDT_RECORD_PREFIX_LEN;
  memcpy(h + RSECWRDT_HDR_KEY, ctx->key, RSECWRDT_KEY_LEN);
  RSecWrdtEnvironmentInfo w;
  rsecwrdt_getEnvironmentInfo(&w);
  memcpy(h + RSECWRDT_HDR_WRITER, &w, sizeof w);
  h[RSECWRDT_HDR_PLAIN] = plain;
  h[RSECWRDT_HDR_BINARY] = binary;
  h[RSECWRDT_HDR_INTERNAL] = api->Private->IsInternal;
  memcpy(rec + RSECWRDT_RECORD_HEADER_LEN, payload, payload_len);
  // The seal covers the data header and the payload, so it is computed only after every header
  // field is set.
  rsecwrdt_computeSeal(h, payload, payload_len, h + RSECWRDT_HDR_SEAL);
  memset(payload, 0, payload_len);
  RSECWRDT_FREE(payload);
  int fd = fileno(f);
  bool ok;
#ifdef RSECWRDT_FAULT_HOOKS
  if (rsecwrdt_putFaultPoint != nullptr) {
    // Test builds stop here with half a record written.
    size_t half = total / 2;
    ok = rsecwrdt_writeAllAt(fd, rec, half, end) == 0;
    fsync(fd);
    fault_point("writing");
    ok = ok && rsecwrdt_writeAllAt(fd, rec + half, total - half, end + (off_t)half) == 0;
  } else
#endif
  {
    ok = rsecwrdt_writeAllAt(fd, rec, total, end) == 0;
  }
  // The sync comes before put_locked marks older records deleted, so the new record is on disk
  // before any old one is given up.
  ok = ok && fsync(fd) == 0;
  if (!ok) {
    int e = errno;
    RSECWRDT_TRC(0, "EOF at writing record data");
    RSECWRDT_TRC(1, "Writing %lu bytes at %lld failed (errno = %d: %s)", (unsigned long)total, (long long)end, e,
                 strerror(e));
    if (ftruncate(fd, end) != 0)
      RSECWRDT_TRC(1, "The partial record at %lld could not be cut off (errno = %d)", (long long)end, errno);
    rc = RSEC_WRDT_FILE_ERROR;
  } else {
    RSECWRDT_TRC(3, "Data written to file::");
    // The payload is the value, or a ciphertext that a built-in or guessed
    // key opens; the seal, under a key every store shares, would confirm a
    // guessed value.
    RSECWRDT_HEXTRC(rec, (unsigned)total, 2, h + RSECWRDT_HDR_SEAL, h + RSECWRDT_HDR_SEAL + RSECWRDT_SEAL_LEN,
                    rec + RSECWRDT_RECORD_HEADER_LEN, rec + total);
  }
  memset(rec, 0, total);
  RSECWRDT_FREE(rec);
  return rc;
}

// Writes a 1 into the deletion byte of each live record of the key and of each replaced record,
// then syncs once. The record this put appended was not walked, so it stays live. Empty lists
// write and sync nothing.
int mark_deleted(FILE *f, const PutContext &ctx) {
  int fd = fileno(f);
  static const unsigned char one = 1;
  std::vector<long long> marks = ctx.live;
  if (!ctx.replaced.empty()) {
    RSECWRDT_TRC(1, "%lu older live records replaced by a later one of their key marked deleted",
                 (unsigned long)ctx.replaced.size());
    marks.insert(marks.end(), ctx.replaced.begin(), ctx.replaced.end());
  }
  for (long long at : marks)
    if (rsecwrdt_writeAllAt(fd, &one, 1, at + RSECWRDT_HDR_DELETED) != 0) {
      RSECWRDT_TRC(0, "EOF when updating the deletion indicator");
      return RSEC_WRDT_FILE_ERROR;
    }
  if (!marks.empty() && fsync(fd) != 0) {
    RSECWRDT_TRC(0, "EOF when updating the deletion indicator");
    return RSEC_WRDT_FILE_ERROR;
  }
  return 0;
}

// Runs with the lock held. It opens the data file (creating it when missing) and walks it, then
// appends the value unless this is a deletion, and marks older records deleted. Because the append
// comes before the marks, a writer stopped between them leaves extra live records. The next walk
// collects them: those of its own key through live, those of other keys through replaced. A
// deletion that found no live record of its key gives RSEC_WRDT_NO_RECORD, after replaced records
// have been marked.
int put_locked(RSecWrdtPutRecordAPI *api, unsigned char deletion, unsigned char plain, unsigned char binary,
               const unsigned char *bytes, size_t length, const char *text) {
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  FILE *f = nullptr;
  rc = rsecwrdt_FileOpen(cfg->DataFile, "r+b", RSECWRDT_MISSING_TRACE, &f);
  if (rc == 0 && f == nullptr) {
    RSECWRDT_TRC(2, "Data file \"%s\" does not exist; creating new", cfg->DataFile);
    rc = rsecwrdt_FileOpen(cfg->DataFile, "w+b", RSECWRDT_MISSING_ERROR, &f);
    if (rc != 0)
      RSECWRDT_TRC(0, "Data file \"%s\" cannot be opened for update/write", cfg->DataFile);
  }
  if (rc != 0) {
    rsecwrdt_releaseConfiguration(cfg, 0);
    return rc;
  }
  RSECWRDT_TRC(2, "Data file \"%s\" opened for update", cfg->DataFile);
  PutContext ctx;
  rsecwrdt_keyField(api->RecordKey, ctx.key);
  ctx.matchable = rsecwrdt_keyMatchable(api->RecordKey);
  RSecWrdtTypedKey key;
  memset(&key, 0, sizeof key);
  // The store key must be available before anything changes; if it is not, the put stops before
  // the walk.
  rc = rsecwrdt_keyCore(nullptr, &key, nullptr);
  long long torn = -1;
  if (rc == 0)
    rc = rsecwrdt_genericLooperTail(f, &ctx, rsecwrdt_loopCallbackPutRecord, &torn);
  off_t end = 0;
  if (rc == RSEC_WRDT_FORMAT && torn >= 0) {
    // The tail of a writer that was stopped midway: cut it back to the last
    // complete record. Damage anywhere else stays an error.
    if (ftruncate(fileno(f), (off_t)torn) == 0) {
      RSECWRDT_TRC(1, "Incomplete record at the end of data file \"%s\" (from position %lld) cut off", cfg->DataFile,
                   torn);
      end = (off_t)torn;
      rc = 0;
    } else {
      RSECWRDT_TRC(0, "Incomplete record at the end of data file \"%s\" (from position %lld) cannot be cut off "
                      "(errno = %d)",
                   cfg->DataFile, torn, errno);
      rc = RSEC_WRDT_FILE_ERROR;
    }
  } else if (rc == 0) {
    struct stat st = {};
    if (fstat(fileno(f), &st) != 0) {
      RSECWRDT_TRC(0, "fstat(%s) failed (errno = %d)", cfg->DataFile, errno);
      rc = RSEC_WRDT_FILE_ERROR;
    }
    // With an intact file the append starts at the file's current size.
    end = st.st_size;
  }
  if (rc == 0 && !deletion) {
    rc = write_value(api, &ctx, f, &key, plain, binary, bytes, length, text, end);
    if (rc == 0)
      fault_point("appended");
  }
  if (rc == 0)
    rc = mark_deleted(f, ctx);
  if (rc == 0 && deletion && ctx.live.empty()) {
    RSECWRDT_TRC(-2, "WRDT-4705: Record with key \"%s\" not found in secure storage", api->RecordKey);
    rc = RSEC_WRDT_NO_RECORD;
  }
  memset(&key, 0, sizeof key);
  rsecwrdt_FileClose(cfg->DataFile, &f);
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

// Checks everything before locking. A null value pointer means deletion: the flags are cleared and
// the character, slash and length checks are skipped, so any key within the maximum length can be
// deleted. A value's length is capped by RSECWRDT_VALUE_LIMIT. The agreed limit applies instead
// when the private data allows it, or when the caller passes the exact agreement text for the
// key's namespace.
int put_record(RSecWrdtPutRecordAPI *api) {
  const char *k = api->RecordKey;
  if (k == nullptr) {
    RSECWRDT_TRC(0, "WRDT-4529: Record key cannot be NULL");
    return RSEC_WRDT_INVALID_KEY;
  }
  size_t klen = strlen(k);
  if (klen > RSECWRDT_MAX_KEY_CHARS) {
    RSECWRDT_TRC(0, "WRDT-4530: Record key \"%s\" is longer than the permitted length of %d characters", k,
                 RSECWRDT_MAX_KEY_CHARS);
    return RSEC_WRDT_INVALID_KEY;
  }
  unsigned char binary = api->IsByteValue ? 1 : 0;
  unsigned char plain = api->IsPlain ? 1 : 0;
  const unsigned char *bytes = binary ? api->ByteValue : nullptr;
  const char *text = binary ? nullptr : api->RecordValue;
  bool deletion = binary ? bytes == nullptr : text == nullptr;
  size_t length = 0;
  if (deletion) {
    plain = binary = 0;
  } else {
    size_t ok = strspn(k, RSECWRDT_KEY_CHARACTERS);
    if (ok != klen) {
      RSECWRDT_TRC(0, "WRDT-4565: Record key \"%s\" contains illegal character at index %d. Allowed are only \"%s\"",
                   k, (int)ok, RSECWRDT_KEY_CHARACTERS);
      return RSEC_WRDT_INVALID_KEY;
    }
    const char *slash = strchr(k, '/');
    if (slash == nullptr || slash == k) {
      RSECWRDT_TRC(0,
                   "WRDT-4580: Record key \"%s\" either does not contain a \"/\" character at all or it contains it "
                   "at the very first position. Valid record keys start with a non-initial namespace prefix, "
                   "followed by the slash character, followed by other characters.",
                   k);
      return RSEC_WRDT_INVALID_KEY;
    }
    unsigned long limit = api->Private->NoLengthLimit ? RSECWRDT_VALUE_LIMIT_AGREED : RSECWRDT_VALUE_LIMIT;
    if (api->NoLengthCheckShibboleth != nullptr) {
      char agreed[512];
      // The namespace is the text before the first slash; for the key "app/x" the length is 3 and
      // the text names "app".
      RSecWrdtAgreementText(k, (int)(slash - k), agreed, sizeof agreed);
      if (strcmp(agreed, api->NoLengthCheckShibboleth) != 0) {
        RSECWRDT_TRC(0, "WRDT-5344: Passed NoLengthCheckShibboleth is not correct. Developer: Read header file "
                        "documentation of this field.");
        return RSEC_WRDT_API_MISUSE;
      }
      limit = RSECWRDT_VALUE_LIMIT_AGREED;
    }
    length = binary ? api->ByteValueLength : strlen(text);
    if (length > limit) {
      RSECWRDT_TRC(0, "WRDT-5300: Record data for key \"%s\" is longer than the permitted length of %lu "
                      "characters/bytes",
                   k, limit);
      return RSEC_WRDT_VALUE_TOO_LONG;
    }
  }
  // Key settings and leftover backup files are checked before the lock is taken, so a write
  // refused for them never waits for another writer.
  int rc = rsecwrdt_checkKeySettings();
  if (rc == 0)
    rc = rsecwrdt_checkForExistingBackupFiles();
  if (rc != 0)
    return rc;
  // Without a caller's context, a temporary one takes the lock for this call alone and is released
  // after it. A caller's context keeps holding the lock after the put.
  RSecWrdtLockContext *lock = api->LockContext;
  if (lock == nullptr) {
    lock = RSecWrdtLockContextGet();
    if (lock == nullptr)
      return RSEC_WRDT_NO_MEMORY;
    lock->Private->ApplicationControlled = 0;
  }
  rc = rsecwrdt_lockSet(lock);
  if (rc == 0) {
    fault_point("locked");
    rc = put_locked(api, deletion, plain, binary, bytes, length, text);
  }
  if (lock != api->LockContext)
    RSecWrdtLockContextRelease(&lock);
  return rc;
}

} // namespace

// A setting that cannot be used makes every write refuse: records written
// with the built-in value in its place would be unreadable once it is fixed.
int rsecwrdt_checkKeySettings(void) {
  // All three getters run while the table is initialised, each writing into the same buffer. The
  // buffer is wiped before the codes are examined, so only the codes are kept.
  unsigned char buf[RSEC_RECORD_KEY_LEN];
  struct {
    const char *what, *env, *param;
    int rc;
  } settings[3] = {
      {"record key", RSEC_RECORDKEY_ENV, RSEC_RECORDKEY_PARAM, rsecRecordKey(buf)},
      {"default coder key", RSEC_CODERKEY_ENV, RSEC_CODERKEY_PARAM, rsecDefaultCoderKey(buf)},
      {"fallback key-encryption key", RSEC_KEKFALLBACK_ENV, RSEC_KEKFALLBACK_PARAM, rsecKekFallback(buf)},
  };
  memset(buf, 0, sizeof buf);
  // The first setting with a negative code ends the check.
  for (const auto &s : settings)
    if (s.rc < 0) {
      // A key file refused for its safety is named with the reason.
      const char *path = s.rc == RSEC_BKEY_E_UNSAFE ? rsecKeySettingText(s.env, s.param) : nullptr;
      if (path != nullptr) {
        // The setting's text may have blanks before the path.
        while (isspace((unsigned char)*path))
          ++path;
        char why[RSECWRDT_UNSAFE_REASON_SIZE];
        // The file is reopened only to learn why it was refused, so the trace can name the reason;
        // a file that opens now is closed at once.
        int fd = rsecwrdt_openCheckedFile(path, O_RDONLY, 0, why, sizeof why);
        if (fd == RSECWRDT_OPEN_UNSAFE)
          rsecwrdt_refuseFile(path, why);
        else if (fd >= 0)
          close(fd);
      }
      RSECWRDT_TRC(0,
                   "The setting of the %s (environment variable %s or profile parameter %s) cannot be used (code "
                   "%d); the secure storage refuses to write until it is corrected",
                   s.what, s.env, s.param, s.rc);
      return RSEC_WRDT_CONFIG_INCOMPLETE;
    }
  return 0;
}

// %.*s takes length characters of nameSpace, so the expected agreement names only the key's
// namespace prefix.
void RSecWrdtAgreementText(const char *nameSpace, int length, char *buffer, size_t size) {
  snprintf(buffer, size, kAgreement, length, nameSpace);
}

RSecWrdtPutRecordAPI *RSecWrdtPutRecordAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtPutRecordAPI>(); }

// A null API, or one without private data, returns at once and sets no processing info. Traces
// show "<NULL>" when no key is set, and rsecwrdt_runAPI gets WRDT-4519 and the key for its reuse
// message.
void RSecWrdtPutRecord(RSecWrdtPutRecordAPI *api) {
  if (api == nullptr || api->Private == nullptr)
    return;
  const char *key = api->RecordKey ? api->RecordKey : "<NULL>";
  rsecwrdt_runAPI({.Function = "RSecWrdtPutRecord",
                   .ExplicitConfiguration = api->Private->ExplicitConfiguration,
                   .ProcessingInfo = &api->ProcessingInfo,
                   .FirstUse = &api->Private->FirstUse,
                   .ReuseCode = "WRDT-4519",
                   .ReuseArgument = key},
                  [api, key] {
                    RSECWRDT_TRC(3, "Input data::\nKey      : %s\n", key);
                    return put_record(api);
                  });
}

// A null API is ignored.
void RSecWrdtPutRecordAPIRelease(RSecWrdtPutRecordAPI *api) {
  if (api != nullptr)
    rsecwrdt_freeAPI(api);
}
