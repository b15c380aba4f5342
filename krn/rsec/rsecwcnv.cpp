// Key change and data conversion of the store.
#include "krn/rsec/rsecwcnv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "krn/rsec/rsecwdat.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwget.h"
#include "krn/rsec/rsecwkey.h"
#include "krn/rsec/rsecwput.h"
#include "krn/rsec/rseckey.h"
#include "krn/rsec/rsecwtrc.h"
#include "sec/rng/rngxx.h"

#ifdef RSECWRDT_FAULT_HOOKS
// When set, a nonzero return for a named point stops the conversion there.
int (*rsecwrdt_convertFaultPoint)(const char *point) = nullptr;
#endif

namespace {

// A null-terminated list with one component, passed with count 1 to the path search and creation.
const char *const kLkyComponents[] = {"sec", nullptr};

// A stop of the test hook counts as a failed write.
int fault_point(const char *point) {
#ifdef RSECWRDT_FAULT_HOOKS
  if (rsecwrdt_convertFaultPoint != nullptr && rsecwrdt_convertFaultPoint(point) != 0) {
    RSECWRDT_TRC(0, "Conversion stopped at \"%s\" by the test hook", point);
    // Returned as a file error so the caller takes its failure path and leaves the backups in
    // place.
    return RSEC_WRDT_FILE_ERROR;
  }
#else
  (void)point;
#endif
  return 0;
}

// A file being written beside the one it will replace: created exclusively
// with the store's file permission, removed again unless it was renamed.
struct NewFile {
  // target is the file to be replaced. path is the temporary name, and it is empty again once the
  // file is renamed or discarded.
  std::string target, path;
  FILE *f = nullptr;
  // Any early return from a caller therefore removes a temporary file that was not renamed.
  ~NewFile() { discard(); }
  int create(const char *name) {
    target = name;
    // Beside the target, in the operation's directory, as mkstemp would name it.
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Shared by all calls and used only when the random source fails, so names made in one second
    // still differ.
    static unsigned counter = 0;
    int fd = -1;
    std::string candidate;
    char why[RSECWRDT_UNSAFE_REASON_SIZE] = "";
    // Up to 100 names are tried; only EEXIST leads to another attempt, and any other open error
    // stops the loop.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      unsigned char r[6];
      if (Rng_PseudoRandomConvenience(r, sizeof r) != 0) {
        unsigned v = (unsigned)getpid() * 2654435761u + ++counter * 40503u + (unsigned)time(nullptr);
        for (unsigned char &b : r)
          b = (unsigned char)(v >>= 5);
      }
      // The name is the target plus "." and six letters, each random byte taken modulo the 62
      // letters.
      candidate = target + ".";
      for (unsigned char b : r)
        candidate += kLetters[b % (sizeof kLetters - 1)];
      // O_EXCL makes an existing file a failed attempt instead of a reused one.
      fd = rsecwrdt_openStoreFile(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, RSECWRDT_FILE_MODE, why, sizeof why);
      // An open reported as unsafe ends the whole creation through rsecwrdt_refuseFile, with no
      // further names tried.
      if (fd == RSECWRDT_OPEN_UNSAFE)
        return rsecwrdt_refuseFile(candidate.c_str(), why);
      if (fd < 0 && errno != EEXIST)
        break;
    }
    if (fd < 0) {
      int e = errno;
      RSECWRDT_TRC(1, "Temporary file for \"%s\" cannot be created (errno = %d: %s)", name, e, strerror(e));
      return RSEC_WRDT_FILE_ERROR;
    }
    // Sets RSECWRDT_FILE_MODE again on the open descriptor, whatever mask applied at creation; its
    // result is not checked.
    fchmod(fd, RSECWRDT_FILE_MODE);
    // path is set only once a file exists, so discard removes only files this object created.
    path = candidate;
    f = fdopen(fd, "wb");
    // path is already set, so the destructor still unlinks the file after this close.
    if (f == nullptr) {
      close(fd);
      return RSEC_WRDT_FILE_ERROR;
    }
    RSECWRDT_TRC(2, "Temporary file \"%s\" created for \"%s\"", path.c_str(), name);
    return 0;
  }
  // Flushed, synced and closed: 0 or -3.
  int complete() {
    // Flushing and fsync come before close so the rename publishes data already on disk. errno is
    // saved first because fclose may change it.
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    int e = errno;
    // fclose runs even after a failed flush, and f is cleared so discard does not close it twice.
    ok = fclose(f) == 0 && ok;
    f = nullptr;
    if (!ok) {
      RSECWRDT_TRC(1, "Temporary file \"%s\" cannot be completed (errno = %d: %s)", path.c_str(), e, strerror(e));
      return RSEC_WRDT_FILE_ERROR;
    }
    return 0;
  }
  int rename_over() {
    // On failure path is kept, so the destructor removes the temporary file and the target stays
    // as it was.
    if (rsecwrdt_renameStoreFile(path.c_str(), target.c_str()) != 0) {
      int e = errno;
      RSECWRDT_TRC(0, "Cannot replace \"%s\" by its new version \"%s\" (errno = %d: %s)", target.c_str(),
                   path.c_str(), e, strerror(e));
      return RSEC_WRDT_FILE_ERROR;
    }
    RSECWRDT_TRC(2, "File \"%s\" replaced by its new version", target.c_str());
    // Cleared so the destructor does not unlink the file now under the target's name.
    path.clear();
    return 0;
  }
  void discard() {
    if (f != nullptr) {
      fclose(f);
      f = nullptr;
    }
    if (!path.empty()) {
      // The file is removed relative to a handle on its directory, built from the temporary path.
      RSecWrdtStoreDir dir(path.c_str());
      if (dir.fd >= 0)
        unlinkat(dir.fd, dir.base, 0);
      path.clear();
    }
  }
};

int sync_directory(const char *file) {
  // Makes the renames in the file's directory durable; the callers below do not check the result.
  if (rsecwrdt_syncStoreDirectory(file) != 0) {
    int e = errno;
    RSECWRDT_TRC(1, "Directory \"%s\" cannot be synced (errno = %d: %s)", rsecwrdt_directoryOf(file, nullptr).c_str(),
                 e, strerror(e));
    return RSEC_WRDT_FILE_ERROR;
  }
  return 0;
}

// A 7-bit copy of a password (store allocator): 0 or 4 with the message.
int seven_bit(const char *password, const char *message, char **copy) {
  *copy = nullptr;
  // No password is not an error: copy stays null, and key_core receives null.
  if (password == nullptr)
    return 0;
  // Any byte of 0x80 or above rejects the password as a key mode mismatch.
  for (const char *c = password; *c != '\0'; ++c)
    if ((unsigned char)*c >= 0x80) {
      RSECWRDT_TRC(0, "%s", message);
      return RSEC_WRDT_KEY_MODE_MISMATCH;
    }
  size_t n = strlen(password);
  *copy = RSECWRDT_ALLOC_CHARS(n + 1);
  if (*copy == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  memcpy(*copy, password, n + 1);
  return 0;
}

void free_secret(char **text) {
  if (*text != nullptr) {
    // Only the characters are wiped; the pointer is cleared so a second call does nothing.
    explicit_bzero(*text, strlen(*text));
    RSECWRDT_FREE(*text);
    *text = nullptr;
  }
}

// Whether a file that is to be replaced can be written, before anything
// changes: an existing one opened for update, a missing one created and
// removed again.
int probe(const char *what, const char *name, const char *no_update, const char *no_create) {
  RSECWRDT_TRC(2, "%s is \"%s\"", what, name);
  FILE *f = nullptr;
  // With RSECWRDT_MISSING_TRACE, a missing file comes back as 0 with no handle, the third case
  // below.
  int rc = rsecwrdt_FileOpen(name, "rb", RSECWRDT_MISSING_TRACE, &f);
  if (rc == 0 && f != nullptr) {
    RSECWRDT_TRC(2, "File exists already");
    rsecwrdt_FileClose(name, &f);
    // Opening for update checks write access without changing the file.
    rc = rsecwrdt_FileOpen(name, "r+b", RSECWRDT_MISSING_ERROR, &f);
    if (rc != 0) {
      RSECWRDT_TRC(0, no_update, name);
      return rc;
    }
    RSECWRDT_TRC(2, "File can be opened for update; closing again");
    rsecwrdt_FileClose(name, &f);
    return 0;
  }
  if (rc != 0) {
    RSECWRDT_TRC(0, no_update, name);
    return rc;
  }
  RSECWRDT_TRC(2, "Open for read failed");
  // The missing file is created and then removed, so a file that cannot be created fails here,
  // before any backup exists.
  rc = rsecwrdt_FileOpen(name, "wb", RSECWRDT_MISSING_ERROR, &f);
  if (rc != 0) {
    RSECWRDT_TRC(0, no_create, name);
    return rc;
  }
  RSECWRDT_TRC(2, "Open for write to create successful; will remove again to restore previous state");
  rsecwrdt_FileClose(name, &f);
  return rsecwrdtRemoveFile(name, 1);
}

// The same for the local key file, whose "sec" directory may be created.
int probe_lky(const RSecWrdtConfiguration *cfg, unsigned char no_user_check) {
  const char *name = cfg->LkyFile;
  RSECWRDT_TRC(2, "LKY file is \"%s\"", name);
  FILE *f = nullptr;
  int rc = rsecwrdt_FileOpen(name, "rb", RSECWRDT_MISSING_TRACE, &f);
  if (rc == 0 && f != nullptr) {
    rsecwrdt_FileClose(name, &f);
    rc = rsecwrdt_FileOpen(name, "r+b", RSECWRDT_MISSING_ERROR, &f);
    if (rc != 0) {
      RSECWRDT_TRC(0, "WRDT-5359: LKY file \"%s\" cannot be opened for write", name);
      return rc;
    }
    rsecwrdt_FileClose(name, &f);
    return 0;
  }
  if (rc != 0) {
    RSECWRDT_TRC(0, "WRDT-5359: LKY file \"%s\" cannot be opened for write", name);
    return rc;
  }
  // Unlike probe, a failure here may only mean the "sec" directory is missing, so it is reported
  // without an error.
  rc = rsecwrdt_FileOpen(name, "wb", RSECWRDT_MISSING_TRACE, &f);
  if (rc != 0) {
    RSECWRDT_TRC(0, "WRDT-5341: LKY file \"%s\" does not exist and cannot be created", name);
    return rc;
  }
  if (f != nullptr) {
    rsecwrdt_FileClose(name, &f);
    return rsecwrdtRemoveFile(name, 1);
  }
  // No handle and no error: the directory is missing.
  size_t n = strlen(cfg->LkyPath);
  char *dir = RSECWRDT_ALLOC_CHARS(n + 1);
  if (dir == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  memcpy(dir, cfg->LkyPath, n + 1);
  int trims = 0;
  // Exactly one component, "sec", must be trimmed to reach an existing directory; any other count
  // is treated as misuse.
  rc = rsecwrdt_findExistingPath(dir, kLkyComponents, 1, &trims);
  if (rc != 0) {
    RSECWRDT_TRC(0, "WRDT-5650: Cannot find entry point for directory creation for local key file directory \"%s\"",
                 cfg->LkyPath);
  } else if (trims != 1) {
    RSECWRDT_TRC(0, "Assertion: Trimmed components is %d", trims);
    rc = RSEC_WRDT_API_MISUSE;
  } else {
    rc = rsecwrdt_createPath(dir, kLkyComponents, 1, no_user_check, cfg->SystemId);
    if (rc != 0)
      RSECWRDT_TRC(0, "WRDT-5660: Cannot create parent for local key file directory \"%s\"", cfg->LkyPath);
  }
  // Freed on every path before rc is looked at.
  RSECWRDT_FREE(dir);
  if (rc != 0)
    return rc;
  // Now RSECWRDT_MISSING_ERROR: once the directory exists, a missing handle is an error.
  rc = rsecwrdt_FileOpen(name, "wb", RSECWRDT_MISSING_ERROR, &f);
  if (rc != 0) {
    RSECWRDT_TRC(0,
                 "WRDT-5663: LKY file \"%s\" does not exist and cannot be created (directory creation done "
                 "successfully)",
                 name);
    return rc;
  }
  rsecwrdt_FileClose(name, &f);
  return rsecwrdtRemoveFile(name, 1);
}

// Copies from to a new file to (synced): 0 or -3; a partial copy is removed.
int copy_file(const char *from, const char *to) {
  FILE *in = nullptr, *out = nullptr;
  int rc = rsecwrdt_FileOpen(from, "rb", RSECWRDT_MISSING_ERROR, &in);
  if (rc == 0)
    rc = rsecwrdt_FileOpen(to, "wb", RSECWRDT_MISSING_ERROR, &out);
  if (rc == 0) {
    unsigned char block[1024];
    size_t got;
    // The loop ends at end of input or at the first short write.
    while (rc == 0 && (got = fread(block, 1, sizeof block, in)) > 0)
      if (fwrite(block, 1, got, out) != got)
        rc = RSEC_WRDT_FILE_ERROR;
    // ferror separates a read error from end of file. fsync puts the backup on disk before any
    // original is replaced.
    if (rc == 0 && (ferror(in) || fflush(out) != 0 || fsync(fileno(out)) != 0))
      rc = RSEC_WRDT_FILE_ERROR;
    // The block held file contents and is wiped.
    explicit_bzero(block, sizeof block);
  }
  if (in != nullptr)
    rsecwrdt_FileClose(from, &in);
  // A failing close also fails the copy, since buffered data may not have been written.
  if (out != nullptr && fclose(out) != 0)
    rc = RSEC_WRDT_FILE_ERROR;
  // The target is removed only if it was opened, so an existing file that could not be opened is
  // left alone.
  if (rc != 0 && out != nullptr)
    rsecwrdtRemoveFile(to, 1);
  return rc;
}

// What the convert callback needs.
struct ConvertContext {
  FILE *out;
  const RSecWrdtTypedKey *migrationKey;
  const RSecWrdtTypedKey *currentKey;
  const RSecWrdtTypedKey *newKey;
  // Point into the API structure, so the callback's counts reach the caller directly.
  int *plainCount, *encryptedCount, *unconvertedCount, *purgedCount;
  unsigned char purgeDeleted;
  // 0 purges every deleted record; otherwise only records whose writer time is at or before this
  // value are purged.
  time_t purgeUpTo;
};

void write_record(ConvertContext *c, const unsigned char *header, const unsigned char *payload,
                  unsigned long payloadLength, int *result) {
  // The new record is the prefix and header followed by payloadLength bytes, and the prefix holds
  // that total as a 32-bit length.
  size_t total = RSECWRDT_RECORD_HEADER_LEN + payloadLength;
  unsigned char *rec = (unsigned char *)RSECWRDT_ALLOC_BYTES(total);
  if (rec == nullptr) {
    *result = RSEC_WRDT_NO_MEMORY;
    return;
  }
  // The prefix is zeroed first, so bytes not set below are zero.
  memset(rec, 0, RSECWRDT_RECORD_PREFIX_LEN);
  memcpy(rec, rsecwrdtDataPreamble, RSECWRDT_PREAMBLE_LEN);
  rsecwrdt_store32(rec + RSECWRDT_REC_LENGTH, (unsigned long)total);
  rec[RSECWRDT_REC_TYPE] = RSECWRDT_RECORD_TYPE;
  unsigned char *h = rec + RSECWRDT_RECORD_PREFIX_LEN;
  memcpy(h, header, RSECWRDT_DATA_HEADER_LEN);
  // The seal is computed again over the copied header and the new payload, since the coded payload
  // may differ from the old one.
  rsecwrdt_computeSeal(h, payload, payloadLength, h + RSECWRDT_HDR_SEAL);
  if (payloadLength > 0)
    memcpy(rec + RSECWRDT_RECORD_HEADER_LEN, payload, payloadLength);
  // A short write sets the result but does not stop the loop here.
  if (fwrite(rec, 1, total, c->out) != total) {
    RSECWRDT_TRC(0, "EOF at writing record data to temporary file");
    *result = RSEC_WRDT_FILE_ERROR;
  }
  explicit_bzero(rec, total);
  RSECWRDT_FREE(rec);
}

} // namespace

// Re-enciphers one record of the old data file into the new one.
void rsecwrdt_loopCallbackConvert(FILE *file, unsigned char *header, unsigned long payloadLength,
                                  unsigned char end, void *context, unsigned char *, int *result) {
  // The closing call at the end of the file needs no work.
  if (end)
    return;
  ConvertContext *c = (ConvertContext *)context;
  bool deleted = header[RSECWRDT_HDR_DELETED] != 0;
  if (c->purgeDeleted) {
    // With purging on, records with bit 0 of the internal byte set are dropped: they are neither
    // written nor counted.
    if ((header[RSECWRDT_HDR_INTERNAL] & 1) != 0)
      return;
    if (deleted) {
      time_t when = rsecwrdt_writerTime((const RSecWrdtEnvironmentInfo *)(header + RSECWRDT_HDR_WRITER));
      // For example, with purgeUpTo 1000, a deletion with writer time 900 is purged and one with
      // 1100 is kept.
      if (c->purgeUpTo == 0 || c->purgeUpTo >= when) {
        ++*c->purgedCount;
        return;
      }
    }
  }
  // One extra byte so a zero-length payload still gets a buffer.
  unsigned char *payload = (unsigned char *)RSECWRDT_ALLOC_BYTES(payloadLength + 1);
  if (payload == nullptr) {
    *result = RSEC_WRDT_NO_MEMORY;
    return;
  }
  RSecWrdtApplicationData value;
  memset(&value, 0, sizeof value);
  unsigned char *coded = nullptr;
  unsigned long codedLength = 0;
  if (fread(payload, 1, payloadLength, file) != payloadLength) {
    RSECWRDT_TRC(0, "WRDT-4968: Premature end of file when reading %d bytes of payload data", (int)payloadLength);
    *result = RSEC_WRDT_FORMAT;
  } else if (!deleted && !rsecwrdt_checkSeal(header, payload, payloadLength)) {
    RSECWRDT_TRC(0, "WRDT-4988: Checksum over data header and payload incorrect");
    *result = RSEC_WRDT_FORMAT;
  } else {
    unsigned char plain = header[RSECWRDT_HDR_PLAIN] == 1, binary = header[RSECWRDT_HDR_BINARY] == 1;
    int rc = rsecwrdt_getPayloadApplicationDataFromRecordData(payloadLength, payload, header, plain, binary,
                                                              c->currentKey, c->migrationKey, c->newKey, &value);
    // A record the given keys cannot read is copied unchanged, still under its old key, and
    // counted as unconverted unless deleted.
    if (rc == RSEC_WRDT_WRONG_KEY) {
      if (!deleted)
        ++*c->unconvertedCount;
      write_record(c, header, payload, payloadLength, result);
    } else if (rc != 0) {
      RSECWRDT_TRC(0, "WRDT-5040: During conversion an error has occurred when reading the source record");
      *result = rc;
    } else {
      rc = rsecwrdt_getPayloadRecordDataFromApplicationData(
          value.Plain, value.Binary, value.ByteValue, value.ByteValueLength, value.TextValue,
          c->newKey != nullptr ? c->newKey : c->currentKey, &codedLength, &coded);
      if (rc != 0) {
        *result = rc;
      } else {
        // Deleted records are written but counted nowhere.
        if (!deleted)
          ++*(plain ? c->plainCount : c->encryptedCount);
        write_record(c, header, coded, codedLength, result);
      }
    }
  }
  // Both buffers and the decoded value are wiped and freed on every path.
  if (coded != nullptr) {
    explicit_bzero(coded, codedLength);
    RSECWRDT_FREE(coded);
  }
  rsecwrdt_freeApplicationData(&value);
  explicit_bzero(payload, payloadLength);
  RSECWRDT_FREE(payload);
}

namespace {

struct Keys {
  RSecWrdtTypedKey migration{}, fresh{}, current{};
  // Wipes all three keys on every return from convert_locked.
  ~Keys() { explicit_bzero(this, sizeof *this); }
};

struct Buffers {
  unsigned char *keyFile = nullptr, *lky = nullptr;
  unsigned long keyFileLength = 0, lkyLength = 0;
  char *password = nullptr, *newPassword = nullptr;
  // Called before each key_core run so a retried call does not leak the first call's file images.
  void drop_files() {
    if (keyFile != nullptr) {
      explicit_bzero(keyFile, keyFileLength);
      RSECWRDT_FREE(keyFile);
      keyFile = nullptr;
    }
    if (lky != nullptr) {
      explicit_bzero(lky, lkyLength);
      RSECWRDT_FREE(lky);
      lky = nullptr;
    }
  }
  // File images and password copies are wiped on every return.
  ~Buffers() {
    drop_files();
    free_secret(&password);
    free_secret(&newPassword);
  }
};

int parse(const RSecWrdtKeyValue *value, RSecWrdtTypedKey *key, const char *format) {
  char reason[1024];
  // No key id is passed, so the outer check is not verified, and a bare 24-byte key is also
  // accepted.
  int rc = rsecwrdtParseKeyCompound(nullptr, value->Length, value->Data, key, sizeof reason, reason);
  if (rc != 0)
    RSECWRDT_TRC(0, format, reason);
  return rc;
}

int key_core(RSecWrdtConvertAPI *api, const RSecWrdtTypedKey *newKey, const char *password,
             const char *newPassword, Keys *keys, Buffers *b) {
  b->drop_files();
  const unsigned char *ind = api->IndicatorFlags;
  RSecWrdtKeyInputs in = {newKey,
                          password,
                          newPassword,
                          ind[RSECWRDT_IND_ALLOW_FALLBACK],
                          ind[RSECWRDT_IND_DISABLE_LPS],
                          ind[RSECWRDT_IND_STANDALONE],
                          ind[RSECWRDT_IND_EXPLICIT_KEY]};
  RSecWrdtKeyReport report;
  // The current key is written into keys; the new key file and local key file images become b's to
  // free.
  int rc = rsecwrdt_keyCore(&in, &keys->current, &report);
  b->keyFile = report.NewKeyFile;
  b->keyFileLength = report.NewKeyFileLength;
  b->lky = report.NewLky;
  b->lkyLength = report.NewLkyLength;
  return rc;
}

// Writes bytes to a new file beside name.
int stage(NewFile *nf, const char *name, const unsigned char *bytes, unsigned long length, const char *no_open,
          const char *no_write) {
  // A failed create has already cleaned up after itself; after a failed write, the temporary file
  // stays until the NewFile is destroyed.
  if (nf->create(name) != 0) {
    RSECWRDT_TRC(0, no_open, name);
    return RSEC_WRDT_FILE_ERROR;
  }
  if (fwrite(bytes, 1, length, nf->f) != length || nf->complete() != 0) {
    RSECWRDT_TRC(0, no_write, name);
    return RSEC_WRDT_FILE_ERROR;
  }
  return 0;
}

int convert_locked(RSecWrdtConvertAPI *api, RSecWrdtConfiguration *cfg) {
  Keys keys;
  Buffers b;
  bool has_migration = api->MigrationKey != nullptr, has_new = api->NewKey != nullptr;
  int rc = 0;
  // Each step runs only while rc is 0, so the first failure is returned with its own message.
  if (has_migration)
    rc = parse(api->MigrationKey, &keys.migration, "WRDT-5183: Parsing of key compound for old key failed: %s");
  if (rc == 0 && has_new)
    rc = parse(api->NewKey, &keys.fresh, "WRDT-5192: The key value has an incorrect syntax (reason: %s).");
  if (rc == 0)
    rc = seven_bit(api->RegistrationPassword,
                   "WRDT-5203: The provided registration password contains illegal characters (ASCII only)",
                   &b.password);
  if (rc == 0)
    rc = seven_bit(api->NewRegistrationPassword,
                   "WRDT-5212: The provided new registration password contains illegal characters (ASCII only)",
                   &b.newPassword);
  if (rc != 0)
    return rc;
  const RSecWrdtTypedKey *newKey = has_new ? &keys.fresh : nullptr;
  rc = key_core(api, newKey, b.password, b.newPassword, &keys, &b);
  // A check-only run stops after the key step and touches no file.
  if (api->CheckOnly)
    return rc;
  // The retry needs all of these: a new key, only a new password, fallback allowed, and LPS not
  // disabled. The new password is then passed as the current one with no new password.
  if (rc == RSEC_WRDT_KEY_MODE_MISMATCH && has_new && b.newPassword != nullptr && b.password == nullptr &&
      api->IndicatorFlags[RSECWRDT_IND_ALLOW_FALLBACK] && !api->IndicatorFlags[RSECWRDT_IND_DISABLE_LPS]) {
    RSECWRDT_TRC(0, "WRDT-5813: The call with the \"LPS introduction\" signature failed and is retried with the "
                    "\"Keychange\" signature; this message and the preceding ones can be ignored when no further "
                    "error message follows");
    rc = key_core(api, newKey, b.newPassword, nullptr, &keys, &b);
    if (rc != 0) {
      RSECWRDT_TRC(-2, "WRDT-5831: Implicit call with \"Keychange\"-signature also failed");
      return rc;
    }
    RSECWRDT_TRC(-2, "WRDT-5834: Implicit call with \"Keychange\"-signature successful. Resuming regular error "
                     "handling.");
  }
  if (rc != 0)
    return rc;
  // A changed key file forces a data rewrite; RewriteData == 1 forces one anyway.
  bool rewrite = b.keyFile != nullptr || api->RewriteData == 1;
  bool write_key = b.keyFile != nullptr, write_lky = b.lky != nullptr;
  if (rewrite)
    rc = probe("Data file", cfg->DataFile, "WRDT-5278: Data file \"%s\" cannot be opened for write",
               "WRDT-5260: Data file \"%s\" does not exist and cannot be created");
  if (rc == 0 && write_key)
    rc = probe("Key file", cfg->KeyFile, "WRDT-5315: Key file \"%s\" cannot be opened for write",
               "WRDT-5297: Key file \"%s\" does not exist and cannot be created");
  if (rc == 0 && write_lky)
    rc = probe_lky(cfg, api->NoUserCheck);
  if (rc != 0)
    return rc;
  // Backups first; from here on a failure leaves them for an administrator.
  bool data_backup = rewrite && rsecwrdt_storeFileExists(cfg->DataFile);
  bool key_backup = write_key && rsecwrdt_storeFileExists(cfg->KeyFile);
  if (data_backup) {
    if (copy_file(cfg->DataFile, cfg->DataBackupFile) != 0) {
      RSECWRDT_TRC(0, "WRDT-5377: Data file backup \"%s\" cannot be created", cfg->DataBackupFile);
      return RSEC_WRDT_FILE_ERROR;
    }
    RSECWRDT_TRC(2, "Backup data file is \"%s\"", cfg->DataBackupFile);
  }
  if (key_backup) {
    if (copy_file(cfg->KeyFile, cfg->KeyBackupFile) != 0) {
      RSECWRDT_TRC(0, "WRDT-5401: Key file backup \"%s\" cannot be created", cfg->KeyBackupFile);
      // The data backup is removed too, so a failed start leaves no backup behind.
      if (data_backup)
        rsecwrdtRemoveFile(cfg->DataBackupFile, 0);
      return RSEC_WRDT_FILE_ERROR;
    }
    RSECWRDT_TRC(2, "Backup key file is \"%s\"", cfg->KeyBackupFile);
  }
  rc = fault_point("backups");
  // Declared here so any later failure removes temporary files that were never renamed.
  NewFile data, key, lky;
  if (rc == 0 && data_backup) {
    FILE *in = nullptr;
    // Records are read from the backup copy, and the original stays untouched until the rename.
    rc = rsecwrdt_FileOpen(cfg->DataBackupFile, "rb", RSECWRDT_MISSING_ERROR, &in);
    if (rc == 0 && data.create(cfg->DataFile) != 0) {
      RSECWRDT_TRC(0, "WRDT-5436: Data file \"%s\" cannot be opened for write", cfg->DataFile);
      rc = RSEC_WRDT_FILE_ERROR;
    }
    if (rc == 0) {
      ConvertContext c{data.f,
                       has_migration ? &keys.migration : nullptr,
                       &keys.current,
                       newKey,
                       &api->ConvertedPlainCount,
                       &api->ConvertedEncryptedCount,
                       &api->UnconvertedCount,
                       &api->PurgedCount,
                       api->PurgeDeleted,
                       api->PurgeUpTo};
      // Set by the looper to the offset of a torn record at the end of the file; it stays -1
      // otherwise.
      long long torn = -1;
      rc = rsecwrdt_genericLooperTail(in, &c, rsecwrdt_loopCallbackConvert, &torn);
      if (rc == RSEC_WRDT_FORMAT && torn >= 0) {
        // A record a writer never finished is never read; it is left behind.
        RSECWRDT_TRC(1, "Incomplete record at the end of data file \"%s\" (from position %lld) not converted",
                     cfg->DataFile, torn);
        rc = 0;
      }
    }
    if (in != nullptr)
      rsecwrdt_FileClose(cfg->DataBackupFile, &in);
    if (rc == 0)
      rc = data.complete();
    if (rc == 0)
      rc = fault_point("data-written");
  }
  if (rc == 0 && write_key)
    rc = stage(&key, cfg->KeyFile, b.keyFile, b.keyFileLength, "WRDT-5498: Key file \"%s\" cannot be opened for write",
               "WRDT-5504: Cannot write new key file \"%s\"");
  if (rc == 0 && write_lky)
    rc = stage(&lky, cfg->LkyFile, b.lky, b.lkyLength, "WRDT-5519: LKY file \"%s\" cannot be opened for write",
               "WRDT-5525: Cannot write new LKY file \"%s\"");
  // The new files replace the old ones back to back.
  if (rc == 0 && data_backup) {
    rc = data.rename_over();
    if (rc == 0)
      rc = fault_point("renamed-data");
  } else if (rc == 0 && rewrite) {
    RSECWRDT_TRC(2, "No data file; nothing to convert");
  }
  if (rc == 0 && write_key) {
    rc = key.rename_over();
    if (rc == 0)
      rc = fault_point("renamed-key");
  }
  if (rc == 0 && write_lky)
    rc = lky.rename_over();
  if (rc == 0) {
    if (data_backup)
      sync_directory(cfg->DataFile);
    // The key directory is synced separately only when it differs from the data directory, and the
    // local key directory only when it differs from the key directory.
    if (write_key && strcmp(cfg->KeyPath, cfg->DataPath) != 0)
      sync_directory(cfg->KeyFile);
    if (write_lky && strcmp(cfg->LkyPath, cfg->KeyPath) != 0)
      sync_directory(cfg->LkyFile);
    rc = fault_point("renamed");
  }
  if (rc != 0)
    return rc;
  if (data_backup) {
    // Backups are removed only after every rename and sync succeeded; a failure removing the data
    // backup leaves the key backup too.
    rc = rsecwrdtRemoveFile(cfg->DataBackupFile, 1);
    if (rc != 0)
      return rc;
  }
  if (key_backup)
    rc = rsecwrdtRemoveFile(cfg->KeyBackupFile, 1);
  return rc;
}

int convert(RSecWrdtConvertAPI *api) {
  // A check-only run takes no lock and skips the key settings and backup file checks.
  if (api->CheckOnly) {
    RSecWrdtConfiguration *cfg = nullptr;
    int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
    if (rc == 0)
      rc = convert_locked(api, cfg);
    rsecwrdt_releaseConfiguration(cfg, 0);
    return rc;
  }
  // Records written with a built-in key in place of a bad setting would be
  // unreadable once it is fixed.
  int rc = rsecwrdt_checkKeySettings();
  if (rc != 0)
    return rc;
  // Without a caller's lock context, one is created and marked as not controlled by the
  // application.
  RSecWrdtLockContext *lock = api->LockContext;
  if (lock == nullptr) {
    lock = RSecWrdtLockContextGet();
    if (lock == nullptr)
      return RSEC_WRDT_NO_MEMORY;
    lock->Private->ApplicationControlled = 0;
  }
  rc = rsecwrdt_lockSet(lock);
  if (rc == 0) {
    RSecWrdtConfiguration *cfg = nullptr;
    rc = rsecwrdt_getConfiguration(&cfg, nullptr);
    // Backups left by an earlier failed run block a new conversion.
    if (rc == 0)
      rc = rsecwrdt_checkForExistingBackupFiles();
    if (rc == 0)
      rc = convert_locked(api, cfg);
    rsecwrdt_releaseConfiguration(cfg, 0);
  }
  // Only a lock context created here is released.
  if (lock != api->LockContext)
    RSecWrdtLockContextRelease(&lock);
  return rc;
}

// The key text without separators, as bytes: 0 or -1 with the message,
// which names the fault but quotes no digit: a mistyped text is the key but
// for one of them.
int key_bytes(const char *text, std::vector<unsigned char> *bytes) {
  std::string clean;
  // Blanks, '-' and ':' are dropped. For example, "0A-1b:ff" becomes "0A1bff" and yields the bytes
  // 0x0A, 0x1B and 0xFF.
  for (const char *c = text; *c != '\0'; ++c)
    if (*c != ' ' && *c != '-' && *c != ':')
      clean += *c;
  int rc = 0;
  if (clean.size() % 2 != 0) {
    RSECWRDT_TRC(0,
                 "WRDT-8806: Provided key of %lu characters (without blanks, \"-\" and \":\") does not have the "
                 "required length of a multiple of 2",
                 (unsigned long)clean.size());
    rc = RSEC_WRDT_INVALID_KEY;
  }
  // Stops at the first bad digit; bytes may then hold a partial key, which change_key wipes.
  for (size_t i = 0; rc == 0 && i < clean.size(); i += 2) {
    unsigned value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char ch = clean[j];
      int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                  : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                  : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                           : -1;
      if (digit < 0) {
        RSECWRDT_TRC(0,
                     "WRDT-8837: Provided key of %lu characters (without blanks, \"-\" and \":\") has an invalid "
                     "hexadecimal character at index %d",
                     (unsigned long)clean.size(), (int)j);
        rc = RSEC_WRDT_INVALID_KEY;
        break;
      }
      value = value * 16 + (unsigned)digit;
    }
    bytes->push_back((unsigned char)value);
  }
  explicit_bzero(clean.data(), clean.size());
  return rc;
}

int change_key(RSecWrdtChangeKeyAPI *api) {
  if (api->EncryptionKey == nullptr) {
    RSECWRDT_TRC(0, "WRDT-8774: Encryption key argument cannot be NULL");
    return RSEC_WRDT_INVALID_KEY;
  }
  std::vector<unsigned char> bytes;
  int rc = key_bytes(api->EncryptionKey, &bytes);
  if (rc == 0) {
    RSecWrdtConvertAPI *cv = RSecWrdtConvertAPIGet();
    if (cv == nullptr) {
      rc = RSEC_WRDT_NO_MEMORY;
    } else {
      // value points into bytes, which stays alive until RSecWrdtConvert has returned.
      RSecWrdtKeyValue value{bytes.size(), bytes.data()};
      cv->NewKey = &value;
      // The explicit key flag reaches key_core through IndicatorFlags.
      cv->IndicatorFlags[RSECWRDT_IND_EXPLICIT_KEY] = 1;
      cv->LockContext = api->LockContext;
      RSecWrdtConvert(cv);
      // The result is read from ProcessingInfo, where rsecwrdt_runAPI leaves it.
      rc = cv->ProcessingInfo->ReturnCode;
      if (rc != 0)
        RSECWRDT_TRC(0, "WRDT-8871: Application of provided new encryption key failed <-- %s",
                     cv->ProcessingInfo->Message != nullptr ? cv->ProcessingInfo->Message : "");
      RSecWrdtConvertAPIRelease(cv);
    }
  }
  if (!bytes.empty())
    explicit_bzero(bytes.data(), bytes.size());
  return rc;
}

} // namespace

RSecWrdtConvertAPI *RSecWrdtConvertAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtConvertAPI>(); }

void RSecWrdtConvert(RSecWrdtConvertAPI *api) {
  // A null API gets no result, since there is nowhere to store one.
  if (api == nullptr)
    return;
  RSecWrdtCall call = {.Function = "RSecWrdtConvert",
                       .ExplicitConfiguration = api->ExplicitConfiguration,
                       .ProcessingInfo = &api->ProcessingInfo};
  rsecwrdt_runAPI(call, [api] {
    RSECWRDT_TRC(3,
                 "Input data::\nMigration key given : %s\nNew key given       : %s\nRewrite data        : %d\n"
                 "Check only          : %d\nPurge deleted       : %d\n",
                 api->MigrationKey ? "TRUE" : "FALSE", api->NewKey ? "TRUE" : "FALSE", api->RewriteData,
                 api->CheckOnly, api->PurgeDeleted);
    // The counters are reset so they report this run only.
    api->ConvertedPlainCount = api->ConvertedEncryptedCount = api->UnconvertedCount = api->PurgedCount = 0;
    return convert(api);
  });
}

void RSecWrdtConvertAPIRelease(RSecWrdtConvertAPI *api) {
  if (api != nullptr)
    rsecwrdt_freeAPI(api);
}

RSecWrdtChangeKeyAPI *RSecWrdtChangeKeyAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtChangeKeyAPI>(); }

void RSecWrdtChangeKey(RSecWrdtChangeKeyAPI *api) {
  // Without Private there is no FirstUse flag to pass, so nothing runs.
  if (api == nullptr || api->Private == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtChangeKey",
                   .ProcessingInfo = &api->ProcessingInfo,
                   .FirstUse = &api->Private->FirstUse,
                   .ReuseCode = "WRDT-8756"},
                  [api] { return change_key(api); });
}

void RSecWrdtChangeKeyAPIRelease(RSecWrdtChangeKeyAPI *api) {
  if (api != nullptr)
    rsecwrdt_freeAPI(api);
}
