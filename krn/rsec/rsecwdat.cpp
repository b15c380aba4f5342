// Secure store data file: records, writer block, seal, payload coding.
#include "krn/rsec/rsecwdat.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "krn/ha/haxx.h"
#include "krn/ha/haxxhmac.h"
#include "krn/kuv/kuvstr.h"
#include "krn/rsec/rsecbkey.h"
#include "krn/rsec/rsecdes.h"
#include "krn/rsec/rsecstoc.h"
#include "krn/rsec/rsecwrdt.h"
#include "krn/rsec/rsecwtrc.h"
#include "sec/rng/rngxx.h"

// The fixed bytes every record begins with; check_prefix compares the first RSECWRDT_PREAMBLE_LEN
// bytes of each record against them, so a file that does not open with them fails the walk with a
// format error at its first record.
const char rsecwrdtDataPreamble[RSECWRDT_PREAMBLE_LEN] = {'R', 'S', 'e', 'c', 'W', 'r', 'd', 't', 'D', 'a', 't', 'a'};
// Fallback store key of the one supported type; decipher tries its key bytes right after the store
// key, and only when the two differ.
const RSecWrdtTypedKey rsecwrdtDefaultGlobalKeyFor3DES = {1, {}};

namespace {

// The only KeyType accepted for the store, migration and new keys; any other ends encoding or
// decoding through unsupported_key_type with a misuse error.
constexpr int kSupportedKeyType = 1;
// The record cipher codes blocks of this size and above only in part when
// asked for the 16-bit length; such records are stored whole instead.
constexpr unsigned long kCutLength = 65536;

// Big-endian 32-bit access, used for the record length in the prefix and the data length at offset
// 8 of a cipher block.
unsigned long load32(const unsigned char *p) { return rsecwrdt_load32(p); }
void store32(unsigned char *p, unsigned long v) { rsecwrdt_store32(p, v); }

// The size of the file, keeping the position; -1 when it cannot be found.
off_t file_end(FILE *file) {
  off_t here = ftello(file);
  // The position is taken first so the caller's read offset survives; a failed seek back also
  // gives -1, even though the end was found.
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0)
    return -1;
  off_t end = ftello(file);
  if (fseeko(file, here, SEEK_SET) != 0)
    return -1;
  return end;
}

// The size seen through the descriptor, which counts bytes already written to the file but not
// bytes still held in a stdio buffer.
off_t descriptor_end(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

int seek_error() {
  // errno is saved before tracing because the trace call may change it; every failed tell, seek or
  // read in the walks ends up as RSEC_WRDT_API_MISUSE.
  int err = errno;
  RSECWRDT_TRC(0, "fseek() == %d (\"%s\", errno = %d)", -1, strerror(err), err);
  return RSEC_WRDT_API_MISUSE;
}

// The walks' judgement of a record, the same whichever walk reads it.

int torn_prefix(off_t start, long long *tornAt) {
  // tornAt gets the start of the record that broke off, so the caller learns where the last whole
  // record ended; here fewer bytes than a record prefix remained.
  if (tornAt != nullptr)
    *tornAt = start;
  RSECWRDT_TRC(0,
               "WRDT-4012: Record at file position %lu does not start with a full record header; maybe file is "
               "no RSecWrdt file",
               (unsigned long)start);
  return RSEC_WRDT_FORMAT;
}

int torn_header(off_t start, long long *tornAt) {
  // Same as torn_prefix, but the prefix was whole and the data header behind it broke off.
  if (tornAt != nullptr)
    *tornAt = start;
  RSECWRDT_TRC(0, "WRDT-4081: Premature end of file when reading data header");
  return RSEC_WRDT_FORMAT;
}

// Preamble, length and type of the record at position at: 0 with its
// total length, or -6.
int check_prefix(const unsigned char *prefix, unsigned long at, unsigned long *total) {
  // Checks run in a fixed order: preamble, upper length bound, record type, lower length bound;
  // the first failure is traced and returned.
  if (memcmp(prefix, rsecwrdtDataPreamble, RSECWRDT_PREAMBLE_LEN) != 0) {
    RSECWRDT_TRC(0, "WRDT-4054: Record at file position %lu does not start with preamble; maybe file is no RSecWrdt file",
                 at);
    return RSEC_WRDT_FORMAT;
  }
  *total = load32(prefix + RSECWRDT_REC_LENGTH);
  // Bounding the length before it is used keeps a corrupt field from sending a walk far past the
  // file or into a huge payload.
  if (*total > RSECWRDT_MAX_RECORD_LEN) {
    RSECWRDT_TRC(0,
                 "WRDT-4063: Record length read at file position %lu (%lu) exceeds the maximum expected record "
                 "length (%lu)",
                 at, *total, RSECWRDT_MAX_RECORD_LEN);
    return RSEC_WRDT_FORMAT;
  }
  if (prefix[RSECWRDT_REC_TYPE] != RSECWRDT_RECORD_TYPE) {
    RSECWRDT_TRC(0, "WRDT-4074: Record type indicator %d read from header at file position %lu not supported",
                 (int)prefix[RSECWRDT_REC_TYPE], at);
    return RSEC_WRDT_FORMAT;
  }
  // Without this bound the walks' total - RSECWRDT_RECORD_HEADER_LEN would wrap to an enormous
  // payload length.
  if (*total < RSECWRDT_RECORD_HEADER_LEN) {
    RSECWRDT_TRC(0, "Record length read at file position %lu (%lu) is below the length of a record header (%lu)", at,
                 *total, (unsigned long)RSECWRDT_RECORD_HEADER_LEN);
    return RSEC_WRDT_FORMAT;
  }
  return 0;
}

// No callback is told of more payload than the file holds; a writer may be
// appending, so the end is looked up again before giving up.
// The plain walk asks its stream, which may hold writes of a callback; the
// filtered walk, which reads past the stream, asks the descriptor.
int check_end(FILE *file, int fd, off_t start, unsigned long total, off_t *knownEnd, long long *tornAt) {
  // Example: knownEnd 1000 and a record at 900 of length 150 ending at 1050; the end is looked up
  // again, and if the file has grown to 1100 the record passes, else tornAt becomes 900 and
  // RSEC_WRDT_FORMAT is returned.
  off_t record_end = start + (off_t)total;
  // knownEnd is kept across records, so a lookup happens only when a record reaches past the last
  // end seen; both walks start it at -1, so the first record always looks it up.
  if (record_end <= *knownEnd)
    return 0;
  *knownEnd = file != nullptr ? file_end(file) : descriptor_end(fd);
  if (*knownEnd < 0)
    return seek_error();
  if (record_end <= *knownEnd)
    return 0;
  if (tornAt != nullptr)
    *tornAt = start;
  RSECWRDT_TRC(0,
               "Premature end of file when reading the payload of the record at file position %lu (record length "
               "%lu, file length %lu)",
               (unsigned long)start, total, (unsigned long)*knownEnd);
  RSECWRDT_TRC(0, "WRDT-3745: Premature end of file when reading %d bytes of payload data",
               (int)(total - RSECWRDT_RECORD_HEADER_LEN));
  return RSEC_WRDT_FORMAT;
}

// Moves the file on by n bytes. A seek costs a system call even within
// the stream's buffer, so short runs, such as the payload of a record
// nobody asked for, are read past instead.
bool skip(FILE *file, off_t n) {
  // Runs of up to 4096 bytes are read into scratch; if the read falls short, the remainder is
  // sought past so the position still moves by n. Zero, negative and longer runs go straight to
  // fseeko.
  unsigned char scratch[4096];
  if (n <= 0 || n > (off_t)sizeof scratch)
    return fseeko(file, n, SEEK_CUR) == 0;
  size_t got = fread(scratch, 1, (size_t)n, file);
  return got == (size_t)n || fseeko(file, n - (off_t)got, SEEK_CUR) == 0;
}

// Reads up to n bytes at position at, fewer only at the end of the file:
// the count, or -1.
ssize_t read_at(int fd, unsigned char *buf, size_t n, off_t at) {
  // pread may return fewer bytes than asked, so it loops; EINTR is retried, and 0 means end of
  // file, which ends the loop with a short count rather than an error.
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, buf + done, n - done, at + (off_t)done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    done += (size_t)got;
  }
  return (ssize_t)done;
}

// Bytes of the file the filtered walk reads at a time.
constexpr size_t kWindow = 1 << 16;

// The seal key: the obscured material under the built-in coder key. It is
// part of the format, so a coder key setting never changes it.
void seal_key(unsigned char key[RSEC_HMAC_OBSCURED_LEN]) {
  // The built-in coder key is fetched into a local buffer, used to encode the copied material in
  // place, and wiped, so only the encoded key leaves the function.
  unsigned char coder[RSEC_CODER_KEY_LEN];
  rsecBuiltinDefaultCoderKey(coder);
  memcpy(key, rsecwrdtHmacKeyObscured, RSEC_HMAC_OBSCURED_LEN);
  rsecebv1__encode_block_v1(coder, sizeof coder, key, RSEC_HMAC_OBSCURED_LEN);
  explicit_bzero(coder, sizeof coder);
}

// A name into a 24-byte blank-padded 7-bit field.
void name_field(char field[RSECWRDT_NAME_FIELD_LEN], const char *name) {
  char padded[RSECWRDT_NAME_FIELD_LEN];
  // The name is first copied into a buffer of exactly the field's length, then moved into the
  // field with replacement on, so every byte of 0x80 or above becomes '#'.
  strfcpy(padded, name, RSECWRDT_NAME_FIELD_LEN);
  char *dst = field;
  const KUV_UC *src = padded;
  RSecWrdtUcnToUtf8n(&dst, field + RSECWRDT_NAME_FIELD_LEN, &src, padded + RSECWRDT_NAME_FIELD_LEN, 1, nullptr);
}

// Reports a stopped text coding (level 0) and gives -4.
int report_coding_stop(int code, unsigned char non_ascii) {
  // The non-ASCII message takes precedence over the numeric code whenever the coder saw a byte of
  // 0x80 or above.
  if (non_ascii)
    RSECWRDT_TRC(0, "%s", RSECWRDT_MSG_NON_ASCII);
  else
    RSECWRDT_TRC(0, "UTF8 conversion failed with returncode %d", code);
  return RSEC_WRDT_CONVERSION;
}

// Codes a text into dst (room bytes); the coded length, or -4 reported.
long code_text(const char *text, size_t length, unsigned char *dst, size_t room) {
  char *cursor = (char *)dst;
  const KUV_UC *src = text;
  unsigned char non_ascii = 0;
  // Replacement is off here, so text holding any byte of 0x80 or above is refused rather than
  // altered; on success the result equals the number of bytes written.
  int code = RSecWrdtUcnToUtf8n(&cursor, (const char *)dst + room, &src, text + length, 0, &non_ascii);
  if (code != 0)
    return report_coding_stop(code, non_ascii);
  return (long)(cursor - (char *)dst);
}

void sha1_of_block(const unsigned char *block, unsigned long length, unsigned char out[20]) {
  HA_CTX ctx;
  // The digest covers the first 12 bytes (8 random bytes and the data length) and everything from
  // the end of the block prefix on, skipping the digest's own place at offset 12, so it can be
  // computed and checked in place.
  haInit(&ctx, HA_ALG_SHA1);
  haUpdate(&ctx, block, 12);
  // haUpdate takes 32-bit lengths; blocks stay far below that.
  haUpdate(&ctx, block + RSECWRDT_BLOCK_PREFIX_LEN, (unsigned)(length - RSECWRDT_BLOCK_PREFIX_LEN));
  haFinal(&ctx);
  memcpy(out, ctx.digest, 20);
  explicit_bzero(&ctx, sizeof ctx);
}

int random_bytes(unsigned char *p, unsigned long n) {
  // The padding run can be empty when data and prefix fill whole units, so zero bytes succeed
  // without calling the generator.
  if (n == 0)
    return 0;
  int code = Rng_PseudoRandomConvenience(p, (unsigned)n);
  if (code != 0) {
    RSECWRDT_TRC(0, "Random number generator return code %d", code);
    return RSEC_WRDT_API_MISUSE;
  }
  return 0;
}

int unsupported_key_type(int type) {
  RSECWRDT_TRC(0, "Key type %d is not supported", type);
  return RSEC_WRDT_API_MISUSE;
}

// Deciphers a fresh copy of the payload into work with key; both the whole
// form and, for long blocks, the form with the 16-bit cut are accepted.
bool try_key(const unsigned char *key, const unsigned char *payload, unsigned long length, unsigned char *work) {
  // Deciphering works in place and a failed attempt leaves work garbled, so each attempt starts
  // from a fresh copy; success is judged only by the embedded length and digest.
  memcpy(work, payload, length);
  RSecPDecryptWhole(key, 24, work, length);
  if (rsecwrdt_checkEncryptedPayloadIsCorrect(work, length))
    return true;
  // Below kCutLength the whole and cut forms give the same result, so a second attempt could not
  // succeed.
  if (length < kCutLength)
    return false;
  memcpy(work, payload, length);
  RSecPDecrypt(key, 24, work, (int)(length % kCutLength));
  return rsecwrdt_checkEncryptedPayloadIsCorrect(work, length) != 0;
}

// The record key of a header as text, for messages.
void record_key_text(const unsigned char *header, char out[RSECWRDT_KEY_LEN + 1]) {
  // Only the used part of the key field is shown, and bytes outside printable ASCII become '#',
  // keeping the message on one readable line.
  int n = strflen((const KUV_UC *)header + RSECWRDT_HDR_KEY, RSECWRDT_KEY_LEN);
  for (int i = 0; i < n; ++i) {
    unsigned char c = header[RSECWRDT_HDR_KEY + i];
    out[i] = c >= 0x20 && c < 0x7F ? (char)c : '#';
  }
  out[n] = '\0';
}

// Deciphers an encrypted payload into work (a buffer of length bytes).
int decipher(unsigned long length, const unsigned char *payload, const unsigned char *header,
             const RSecWrdtTypedKey *storeKey, const RSecWrdtTypedKey *migrationKey, const RSecWrdtTypedKey *newKey,
             unsigned char *work) {
  // Keys are tried in a fixed order: store key, fallback key, built-in record key, migration key,
  // new key; the first that passes the digest check wins and leaves the plain block in work.
  if (try_key(storeKey->Key, payload, length, work))
    return 0;
  RSECWRDT_TRC(3, "Decryption attempt with key from key file failed; trying default key");
  if (memcmp(storeKey->Key, rsecwrdtDefaultGlobalKeyFor3DES.Key, 24) != 0 &&
      try_key(rsecwrdtDefaultGlobalKeyFor3DES.Key, payload, length, work))
    return 0;
  {
    // Records written under the built-in record key stay readable after a
    // record key setting replaced it.
    unsigned char in_effect[RSEC_RECORD_KEY_LEN];
    // The key in effect is fetched only to learn where it came from; the built-in key is tried
    // only when a setting replaced it, since otherwise it was already the store key.
    if (rsecRecordKey(in_effect) == RSEC_BKEY_SETTING) {
      unsigned char builtin[RSEC_RECORD_KEY_LEN];
      rsecBuiltinRecordKey(builtin);
      bool ok = try_key(builtin, payload, length, work);
      explicit_bzero(builtin, sizeof builtin);
      if (ok) {
        explicit_bzero(in_effect, sizeof in_effect);
        return 0;
      }
    }
    explicit_bzero(in_effect, sizeof in_effect);
  }
  if (migrationKey != nullptr) {
    RSECWRDT_TRC(3, "Decryption attempt failed, but explicit migration key given; trying this");
    // A migration or new key of another type ends the search with a misuse error instead of
    // passing on to the next key.
    if (migrationKey->KeyType != kSupportedKeyType)
      return unsupported_key_type(migrationKey->KeyType);
    if (try_key(migrationKey->Key, payload, length, work))
      return 0;
  }
  if (newKey != nullptr) {
    RSECWRDT_TRC(3, "Decryption attempt failed, trying with new key");
    if (newKey->KeyType != kSupportedKeyType)
      return unsupported_key_type(newKey->KeyType);
    if (try_key(newKey->Key, payload, length, work))
      return 0;
  }
  // Reached only after every key failed; the record key from the header names the record in the
  // message.
  char name[RSECWRDT_KEY_LEN + 1];
  record_key_text(header, name);
  RSECWRDT_TRC(0,
               "WRDT-3600: Record \"%s\" was inserted with an encryption key that was different from the current "
               "one; when you still know the old one, you can try the \"migrate\" operation of the \"rsecwrdtx\" "
               "utility",
               name);
  return RSEC_WRDT_WRONG_KEY;
}

unsigned char *copy_bytes(const unsigned char *data, unsigned long length) {
  // Length 0 skips the copy, so an empty value may come with a null data pointer.
  unsigned char *copy = (unsigned char *)RSECWRDT_ALLOC_BYTES(length);
  if (copy != nullptr && length > 0)
    memcpy(copy, data, length);
  return copy;
}

void wipe_free(void *p, unsigned long length) {
  // Null is ignored, which lets error paths release buffers without checking; the bytes are zeroed
  // before the memory is freed.
  if (p == nullptr)
    return;
  explicit_bzero(p, length);
  RSECWRDT_FREE(p);
}

} // namespace

// Example: the bytes 00 00 01 00 give 256.
unsigned long rsecwrdt_load32(const unsigned char *p) { return KuvGetBe32(p); }

void rsecwrdt_store32(unsigned char *p, unsigned long v) { KuvPutBe32(p, static_cast<uint32_t>(v)); }

int rsecwrdt_genericLooper(FILE *file, void *context, RSecWrdtLooperCallback callback) {
  // The plain walk for callers that do not need the position of a torn record.
  return rsecwrdt_genericLooperTail(file, context, callback, nullptr);
}

// Reads records one after another from the current position: prefix checks, data header, end
// check, then the callback with the stream just behind the header; at a clean end the callback
// runs once with a null header and end set, and its result is returned.
int rsecwrdt_genericLooperTail(FILE *file, void *context, RSecWrdtLooperCallback callback, long long *tornAt) {
  if (tornAt != nullptr)
    *tornAt = -1;
  off_t known_end = -1;
  for (;;) {
    off_t start = ftello(file);
    if (start < 0)
      return seek_error();
    unsigned long at = (unsigned long)start;
    unsigned char prefix[RSECWRDT_RECORD_PREFIX_LEN];
    size_t got = fread(prefix, 1, sizeof prefix, file);
    // No bytes at a record boundary is a clean end; a partial prefix is a torn record.
    if (got == 0) {
      unsigned char stop = 0;
      int result = 0;
      callback(file, nullptr, 0, 1, context, &stop, &result);
      return result;
    }
    if (got < sizeof prefix)
      return torn_prefix(start, tornAt);
    unsigned long total = 0;
    int rc = check_prefix(prefix, at, &total);
    if (rc != 0)
      return rc;
    unsigned char header[RSECWRDT_DATA_HEADER_LEN];
    if (fread(header, 1, sizeof header, file) != sizeof header)
      return torn_header(start, tornAt);
    // The record's end is fixed before the callback so the next record is found whatever the
    // callback read.
    off_t record_end = start + (off_t)total;
    rc = check_end(file, -1, start, total, &known_end, tornAt);
    if (rc != 0)
      return rc;
    unsigned char stop = 0;
    int result = 0;
    callback(file, header, total - RSECWRDT_RECORD_HEADER_LEN, 0, context, &stop, &result);
    if (result != 0)
      return result;
    // A stop without an error ends the walk with 0 and no end callback.
    if (stop)
      return 0;
    off_t here = ftello(file);
    if (here < 0)
      return seek_error();
    // If the callback read past the record, the difference is negative and skip seeks back with
    // it.
    if (here != record_end && !skip(file, record_end - here))
      return seek_error();
  }
}

// Reads prefixes and data headers with pread into a window and positions the stream only for
// records the filter wants, so unwanted records cost no stdio reads or seeks; a record's successor
// is found by adding its length.
int rsecwrdt_genericLooperFiltered(FILE *file, void *context, RSecWrdtLooperFilter wants,
                                   RSecWrdtLooperCallback callback, long long *tornAt) {
  if (tornAt != nullptr)
    *tornAt = -1;
  off_t start = ftello(file);
  // Flushing makes any bytes buffered in the stream visible to pread and fstat.
  if (start < 0 || fflush(file) != 0)
    return seek_error();
  int fd = fileno(file);
  unsigned char *window = (unsigned char *)malloc(kWindow);
  if (window == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  off_t window_at = start, known_end = -1;
  size_t window_length = 0;
  int rc = 0;
  for (;;) {
    // The record's prefix and data header, from the window where it holds them.
    size_t offset = (size_t)(start - window_at);
    // Example: a window at 0 holding 65536 bytes and a record starting 20 bytes before its end;
    // its header does not fit, so the window is refilled from the record's start.
    if (start < window_at || offset + RSECWRDT_RECORD_HEADER_LEN > window_length) {
      ssize_t got = read_at(fd, window, kWindow, start);
      if (got < 0) {
        rc = seek_error();
        break;
      }
      window_at = start;
      window_length = (size_t)got;
      offset = 0;
    }
    // held counts the window's bytes from the record's start; 0 means the file ends exactly there.
    size_t held = window_length > offset ? window_length - offset : 0;
    const unsigned char *prefix = window + offset;
    if (held == 0) {
      unsigned char stop = 0;
      // The stream is put at the end before the end callback, so that callback finds the same
      // position as in the plain walk.
      if (fseeko(file, start, SEEK_SET) != 0) {
        rc = seek_error();
        break;
      }
      callback(file, nullptr, 0, 1, context, &stop, &rc);
      break;
    }
    if (held < RSECWRDT_RECORD_PREFIX_LEN) {
      rc = torn_prefix(start, tornAt);
      break;
    }
    unsigned long total = 0;
    if ((rc = check_prefix(prefix, (unsigned long)start, &total)) != 0)
      break;
    if (held < RSECWRDT_RECORD_HEADER_LEN) {
      rc = torn_header(start, tornAt);
      break;
    }
    // No stream is passed, so the end is asked of the descriptor, matching how the walk reads.
    if ((rc = check_end(nullptr, fd, start, total, &known_end, tornAt)) != 0)
      break;
    const unsigned char *seen = prefix + RSECWRDT_RECORD_PREFIX_LEN;
    // The filter sees the header in the window; the callback gets its own copy.
    if (wants(seen, context)) {
      // The callback gets the file behind the header, as in the plain walk.
      unsigned char header[RSECWRDT_DATA_HEADER_LEN];
      memcpy(header, seen, sizeof header);
      if (fseeko(file, start + RSECWRDT_RECORD_HEADER_LEN, SEEK_SET) != 0) {
        rc = seek_error();
        break;
      }
      unsigned char stop = 0;
      callback(file, header, total - RSECWRDT_RECORD_HEADER_LEN, 0, context, &stop, &rc);
      if (rc != 0 || stop)
        break;
    }
    // Moving on by the record length means the callback may leave the stream anywhere.
    start += (off_t)total;
  }
  free(window);
  return rc;
}

// Fills the time, user and host fields; user and host fall back to fixed texts when they cannot be
// found.
void rsecwrdt_getEnvironmentInfo(RSecWrdtEnvironmentInfo *info) {
  if (info == nullptr)
    return;
  unsigned long long now = (unsigned long long)time(nullptr);
  // The time is stored as 8 big-endian bytes; for example 0x0102 gives Time[6] 0x01, Time[7] 0x02
  // and zeros before them.
  for (int i = 0; i < 8; ++i)
    info->Time[i] = (unsigned char)(now >> (56 - 8 * i));
  char user[RSECWRDT_NAME_FIELD_LEN + 1] = "Cannot Determine";
  struct passwd *pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_name != nullptr) {
    // A login name longer than the field is cut to RSECWRDT_NAME_FIELD_LEN bytes and terminated
    // explicitly.
    strncpy(user, pw->pw_name, RSECWRDT_NAME_FIELD_LEN);
    user[RSECWRDT_NAME_FIELD_LEN] = '\0';
  }
  name_field(info->User, user);
  char host[RSECWRDT_NAME_FIELD_LEN];
  // A result with no terminator inside the buffer is treated as a failure, so name_field always
  // gets a terminated string.
  if (NiMyHostName(host, sizeof host) != 0 || memchr(host, '\0', sizeof host) == nullptr)
    strcpy(host, "<Determination failed>");
  name_field(info->Host, host);
}

void rsecwrdt_computeSeal(const unsigned char *dataHeader, const unsigned char *payload, unsigned long payloadLength,
                          unsigned char seal[RSECWRDT_SEAL_LEN]) {
  // HMAC-SHA1 under the seal key over the first RSECWRDT_SEALED_HEADER_LEN bytes of the data
  // header and the payload as stored; the seal is the first RSECWRDT_SEAL_LEN bytes of the digest,
  // and key and context are wiped.
  unsigned char key[RSEC_HMAC_OBSCURED_LEN];
  seal_key(key);
  HA_CTX ctx;
  haHMACInit(HA_ALG_SHA1, key, sizeof key, &ctx);
  explicit_bzero(key, sizeof key);
  haHMACUpdate(dataHeader, RSECWRDT_SEALED_HEADER_LEN, &ctx);
  if (payloadLength > 0)
    haHMACUpdate(payload, (unsigned)payloadLength, &ctx);
  haHMACFinal(0, 0, &ctx);
  memcpy(seal, ctx.digest, RSECWRDT_SEAL_LEN);
  explicit_bzero(&ctx, sizeof ctx);
}

int rsecwrdt_checkSeal(const unsigned char *dataHeader, const unsigned char *payload, unsigned long payloadLength) {
  unsigned char seal[RSECWRDT_SEAL_LEN];
  rsecwrdt_computeSeal(dataHeader, payload, payloadLength, seal);
  // 1 when the recomputed seal equals the one stored in the header, 0 otherwise.
  return memcmp(seal, dataHeader + RSECWRDT_HDR_SEAL, RSECWRDT_SEAL_LEN) == 0;
}

int rsecwrdt_checkEncryptedPayloadIsCorrect(const unsigned char *block, unsigned long length) {
  // A block shorter than its prefix cannot hold a length and digest, so it is rejected outright.
  if (block == nullptr || length < RSECWRDT_BLOCK_PREFIX_LEN)
    return 0;
  unsigned long data_length = load32(block + 8);
  // The stored data length must fit behind the prefix; a wrong key yields random bytes that
  // usually fail this check before hashing.
  if (data_length > length - RSECWRDT_BLOCK_PREFIX_LEN)
    return 0;
  unsigned char digest[20];
  sha1_of_block(block, length, digest);
  return memcmp(digest, block + 12, sizeof digest) == 0;
}

int rsecwrdt_getPayloadRecordDataFromApplicationData(unsigned char plain, unsigned char binary,
                                                     const unsigned char *byteValue, unsigned long byteValueLength,
                                                     const char *textValue, const RSecWrdtTypedKey *storeKey,
                                                     unsigned long *payloadLength, unsigned char **payload) {
  *payload = nullptr;
  *payloadLength = 0;
  // An empty binary value may come with a null pointer when its length is 0; an encrypted form
  // needs a store key.
  if ((binary && byteValue == nullptr && byteValueLength > 0) || (!binary && textValue == nullptr) ||
      (!plain && storeKey == nullptr)) {
    RSECWRDT_TRC(0, "Payload encoding called without value or key");
    return RSEC_WRDT_API_MISUSE;
  }
  // Text is 7-bit in this build: its coded form is never longer than the text.
  unsigned long length = binary ? byteValueLength : (unsigned long)strlen(textValue);
  if (length > RSECWRDT_MAX_DATA_LEN) {
    RSECWRDT_TRC(0, "Data length %lu is bigger than the expected maximum value", length);
    return RSEC_WRDT_API_MISUSE;
  }
  // Plain binary values are stored as a copy; the caller owns and frees *payload in every success
  // case.
  if (plain && binary) {
    unsigned char *copy = copy_bytes(byteValue, length);
    if (copy == nullptr)
      return RSEC_WRDT_NO_MEMORY;
    RSECWRDT_TRC(3, "Payload value::");
    RSECWRDT_HEXTRC_SECRET(copy, (unsigned)length);
    *payload = copy;
    *payloadLength = length;
    return 0;
  }
  if (plain) {
    unsigned char *coded = (unsigned char *)RSECWRDT_ALLOC_BYTES(length + 1);
    if (coded == nullptr)
      return RSEC_WRDT_NO_MEMORY;
    long n = code_text(textValue, length, coded, length + 1);
    if (n < 0) {
      wipe_free(coded, length + 1);
      return (int)n;
    }
    RSECWRDT_TRC(3, "Payload value after UTF-8 encoding::");
    RSECWRDT_HEXTRC_SECRET(coded, (unsigned)n);
    *payload = coded;
    *payloadLength = (unsigned long)n;
    return 0;
  }
  if (storeKey->KeyType != kSupportedKeyType)
    return unsupported_key_type(storeKey->KeyType);
  // Room for the data, the prefix, a whole extra unit for rounding up and one spare byte.
  unsigned long room = length + RSECWRDT_BLOCK_PREFIX_LEN + RSECWRDT_BLOCK_UNIT + 1;
  unsigned char *block = (unsigned char *)RSECWRDT_ALLOC_BYTES(room);
  if (block == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  unsigned char *data = block + RSECWRDT_BLOCK_PREFIX_LEN;
  unsigned long data_length = length;
  if (binary) {
    if (length > 0)
      memcpy(data, byteValue, length);
  } else {
    long n = code_text(textValue, length, data, length + 1);
    if (n < 0) {
      wipe_free(block, room);
      return (int)n;
    }
    data_length = (unsigned long)n;
  }
  // Rounds prefix plus data up to whole units; for example 130 bytes with a 128-byte unit give
  // 256, leaving padding to fill with random bytes.
  unsigned long total = (data_length + RSECWRDT_BLOCK_PREFIX_LEN + RSECWRDT_BLOCK_UNIT - 1) / RSECWRDT_BLOCK_UNIT *
                        RSECWRDT_BLOCK_UNIT;
  // Block layout: 8 random bytes, the data length big-endian at offset 8, the digest at 12, the
  // data behind the prefix, then random padding.
  int rc = random_bytes(block, 8);
  store32(block + 8, data_length);
  if (rc == 0)
    rc = random_bytes(data + data_length, total - RSECWRDT_BLOCK_PREFIX_LEN - data_length);
  if (rc != 0) {
    wipe_free(block, room);
    return rc;
  }
  // The digest is taken only after the padding is filled, since the padding is hashed too.
  sha1_of_block(block, total, block + 12);
  RSECWRDT_TRC(3, "Payload before encryption::");
  // The hash too: with the rest of the block it would confirm a guessed value.
  RSECWRDT_HEXTRC(block, (unsigned)total, 2, block + 12, block + RSECWRDT_BLOCK_PREFIX_LEN, data, data + data_length);
  // Whole, so that no byte of a long value is stored in the clear; blocks
  // under 64 KiB come out as with the 16-bit cut.
  RSecPEncryptWhole(storeKey->Key, 24, block, total);
  RSECWRDT_TRC(3, "Payload after encryption::");
  // Under a key that is built in, or whose text is guessed, the ciphertext
  // gives the value; a dump of it shows only its length.
  RSECWRDT_HEXTRC_SECRET(block, (unsigned)total);
  *payload = block;
  *payloadLength = total;
  return 0;
}

// Reverses the payload coding; any failure after deciphering releases out through
// rsecwrdt_freeApplicationData, so its value fields must be null or owned by it on entry.
int rsecwrdt_getPayloadApplicationDataFromRecordData(unsigned long payloadLength, const unsigned char *payload,
                                                     const unsigned char *dataHeader, unsigned char plain,
                                                     unsigned char binary, const RSecWrdtTypedKey *storeKey,
                                                     const RSecWrdtTypedKey *migrationKey,
                                                     const RSecWrdtTypedKey *newKey, RSecWrdtApplicationData *out) {
  if (payload == nullptr && payloadLength > 0) {
    RSECWRDT_TRC(0, "Payload decoding called without payload");
    return RSEC_WRDT_API_MISUSE;
  }
  if (plain && binary) {
    unsigned char *copy = copy_bytes(payload, payloadLength);
    if (copy == nullptr)
      return RSEC_WRDT_NO_MEMORY;
    out->Plain = 1;
    out->Binary = 1;
    out->ByteValue = copy;
    out->ByteValueLength = payloadLength;
    RSECWRDT_TRC(3, "Payload value::");
    RSECWRDT_HEXTRC_SECRET(copy, (unsigned)payloadLength);
    return 0;
  }
  if (plain) {
    char *text = nullptr;
    int rc = rsecwrdt_getCHARforUTF8((const char *)payload, payloadLength, &text, 0);
    if (rc != 0)
      return rc;
    out->Plain = 1;
    out->Binary = 0;
    out->TextValue = text;
    RSECWRDT_TRC(3, "Payload value converted from UTF-8::");
    RSECWRDT_HEXTRC_SECRET(text, (unsigned)payloadLength);
    return 0;
  }
  // An encrypted payload is whole units long, so an empty or uneven length is a format error
  // before any key is tried.
  if (payloadLength == 0) {
    RSECWRDT_TRC(0, "Payload length of encrypted record is 0");
    return RSEC_WRDT_FORMAT;
  }
  if (payloadLength % RSECWRDT_BLOCK_UNIT != 0) {
    RSECWRDT_TRC(0, "Payload length of encrypted record is no multiple of 128");
    return RSEC_WRDT_FORMAT;
  }
  if (storeKey == nullptr || dataHeader == nullptr) {
    RSECWRDT_TRC(0, "Payload decoding called without key or header");
    return RSEC_WRDT_API_MISUSE;
  }
  if (storeKey->KeyType != kSupportedKeyType)
    return unsupported_key_type(storeKey->KeyType);
  unsigned char *work = (unsigned char *)RSECWRDT_ALLOC_BYTES(payloadLength);
  if (work == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  int rc = decipher(payloadLength, payload, dataHeader, storeKey, migrationKey, newKey, work);
  // The data length is read only after a key passed; try_key already ensured it fits the block,
  // and it is still held to RSECWRDT_MAX_DATA_LEN.
  unsigned long data_length = rc == 0 ? load32(work + 8) : 0;
  if (rc == 0 && data_length > RSECWRDT_MAX_DATA_LEN) {
    RSECWRDT_TRC(0, "Read data length %lu is bigger than the expected maximum value", data_length);
    rc = RSEC_WRDT_FORMAT;
  }
  if (rc == 0) {
    const unsigned char *data = work + RSECWRDT_BLOCK_PREFIX_LEN;
    RSECWRDT_TRC(3, "Decrypted payload::");
    RSECWRDT_HEXTRC(work, (unsigned)payloadLength, 2, work + 12, work + RSECWRDT_BLOCK_PREFIX_LEN, data,
                    data + data_length);
    if (binary) {
      out->ByteValue = copy_bytes(data, data_length);
      if (out->ByteValue == nullptr) {
        rc = RSEC_WRDT_NO_MEMORY;
      } else {
        out->ByteValueLength = data_length;
        out->Binary = 1;
      }
    } else {
      rc = rsecwrdt_getCHARforUTF8((const char *)data, data_length, &out->TextValue, 0);
      out->Binary = 0;
    }
  }
  // work holds the plain block on every path, so it is wiped before the result is returned.
  wipe_free(work, payloadLength);
  if (rc != 0)
    rsecwrdt_freeApplicationData(out);
  return rc;
}

void rsecwrdt_freeApplicationData(RSecWrdtApplicationData *data) {
  if (data == nullptr)
    return;
  // The structure is zeroed at the end, so a second call finds null pointers and does nothing.
  wipe_free(data->ByteValue, data->ByteValueLength);
  if (data->TextValue != nullptr)
    wipe_free(data->TextValue, strlen(data->TextValue));
  memset(data, 0, sizeof *data);
}

// Copies 7-bit bytes and moves both cursors in place; a full destination returns
// RSECWRDT_CODE_FULL with src at the first uncopied byte, and with replacement on "a", 0xC3, "b"
// becomes "a#b". nonAscii is set but never cleared.
int RSecWrdtUcnToUtf8n(char **dst, const char *dstEnd, const KUV_UC **src, const KUV_UC *srcEnd,
                       unsigned char replace, unsigned char *nonAscii) {
  while (*src < srcEnd) {
    if (*dst >= dstEnd)
      return RSECWRDT_CODE_FULL;
    unsigned char c = (unsigned char)**src;
    if (c >= 0x80) {
      if (nonAscii != nullptr)
        *nonAscii = 1;
      if (!replace)
        return RSECWRDT_CODE_NON_ASCII;
      c = '#';
    }
    *(*dst)++ = (char)c;
    ++*src;
  }
  return 0;
}

int RSecWrdtUtf8nToUcn(KUV_UC **dst, const KUV_UC *dstEnd, const char **src, const char *srcEnd,
                       unsigned char replace, unsigned char *nonAscii) {
  // KUV_UC is one byte in this build: the same copy in the other direction.
  return RSecWrdtUcnToUtf8n(dst, dstEnd, src, srcEnd, replace, nonAscii);
}

int rsecwrdt_getCHARforUTF8(const char *coded, unsigned long length, char **result, unsigned char replace) {
  *result = nullptr;
  // Room for the converted text and its terminator; output cannot outgrow input, since each byte
  // maps to one byte.
  char *text = RSECWRDT_ALLOC_CHARS(length + 1);
  if (text == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  KUV_UC *cursor = text;
  unsigned char non_ascii = 0;
  int code = RSecWrdtUtf8nToUcn(&cursor, text + length, &coded, coded + length, replace, &non_ascii);
  if (code != 0) {
    wipe_free(text, length);
    return report_coding_stop(code, non_ascii);
  }
  *cursor = '\0';
  *result = text;
  return 0;
}

// The same message that report_coding_stop traces when non-ASCII input stops a coding.
const char *getERROR_TEXT_FOR_NON_ASCII_IN_NUC(void) { return RSECWRDT_MSG_NON_ASCII; }
