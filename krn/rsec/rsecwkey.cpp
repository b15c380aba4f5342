// Secure store: key file and key core.
#include "krn/rsec/rsecwkey.h"

#include <string.h>

#include "krn/ha/haxx.h"
#include "krn/ha/haxxcrc32.h"
#include "krn/ha/haxxhmac.h"
#include "krn/rsec/rsecbkey.h"
#include "krn/rsec/rsecstoc.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwlps.h"
#include "krn/rsec/rsecwrdt.h"
#include "krn/rsec/rsecwtrc.h"
#include "sec/rng/rngxx.h"

// The 11 bytes every key file starts with; read_key_file compares them and build_key_file writes
// them at offset 0, with the type byte following at offset 11.
const char rsecwrdtKeyPreamble[11] = {'R', 'S', 'e', 'c', 'W', 'r', 'd', 't', 'K', 'e', 'y'};

namespace {

// Which key-file state an action requires: Active needs a type-2 file whose KEK type is 1
// (password-derived), Inactive needs any other file or none, and Any skips the check.
enum class Lps { Any, Active, Inactive };
// Salt::None and Salt::Zero both leave the 32 zero bytes that Secrets starts with; Kept copies the
// existing file's salt and Random draws a fresh one.
enum class Salt { None, Zero, Kept, Random };
// Where the KEK for the new key file comes from: the built-in fallback, the KEK that just opened
// the current file, or PBKDF2 over the new password with the chosen salt.
enum class Kek { None, Fallback, Current, FromNewPassword };
// Given builds the flag byte from the caller's standalone and explicit-key inputs; Old copies the
// flag byte of the existing key file.
enum class Flags { None, Given, Old };

// One row of the action table: five input-presence bits select it, and the remaining fields drive
// each later step of key_core.
struct Action {
  const char *name;
  bool key, password, new_password, allow_fallback, disable_lps; // the inputs that select it
  Lps lps;
  bool check_lky;
  bool must_differ;
  Salt salt;
  Kek kek;
  Flags flags;
  // Applied after the flag byte is built, so it overrides whatever fallback bit Flags::Old copied.
  int fallback_bit; // -1 keep, 0 clear, 1 set
  bool new_key_file;
  Kek lky; // None: no new local key file
};

// choose() needs an exact match on all five selector columns, so only these 10 of the 32 possible
// combinations are accepted. For example, key given with allow_fallback set but no passwords
// matches no row and is rejected as an invalid combination.
const Action kActions[] = {
    {"read the current key", 0, 0, 0, 0, 0, Lps::Any, false, false, Salt::None, Kek::None, Flags::None, -1, false,
     Kek::None},
    {"register", 0, 1, 0, 0, 0, Lps::Active, false, false, Salt::None, Kek::None, Flags::None, -1, false,
     Kek::Current},
    {"change key without LPS", 1, 0, 0, 0, 0, Lps::Inactive, false, false, Salt::Zero, Kek::Fallback, Flags::Given,
     -1, true, Kek::None},
    {"introduce LPS", 1, 0, 1, 0, 0, Lps::Inactive, false, true, Salt::Random, Kek::FromNewPassword, Flags::Given, 0,
     true, Kek::FromNewPassword},
    {"introduce LPS, fallback permitted", 1, 0, 1, 1, 0, Lps::Inactive, false, false, Salt::Random,
     Kek::FromNewPassword, Flags::Given, 1, true, Kek::FromNewPassword},
    {"change key in LPS mode", 1, 1, 0, 0, 0, Lps::Active, true, false, Salt::Kept, Kek::Current, Flags::Old, -1, true,
     Kek::None},
    {"change key in LPS mode, fallback permitted", 1, 1, 0, 1, 0, Lps::Active, true, false, Salt::Kept, Kek::Current,
     Flags::Old, 1, true, Kek::None},
    {"leave LPS mode", 1, 1, 0, 0, 1, Lps::Active, false, false, Salt::Zero, Kek::Fallback, Flags::Given, -1, true,
     Kek::None},
    {"change registration password", 1, 1, 1, 0, 0, Lps::Active, false, true, Salt::Random, Kek::FromNewPassword,
     Flags::Given, 0, true, Kek::FromNewPassword},
    {"change registration password, fallback permitted", 1, 1, 1, 1, 0, Lps::Active, false, false, Salt::Random,
     Kek::FromNewPassword, Flags::Given, 1, true, Kek::FromNewPassword},
};

// Returns the first row whose five selector columns all match, or nullptr when the combination is
// not listed.
const Action *choose(bool key, bool password, bool new_password, bool allow_fallback, bool disable_lps) {
  for (const Action &a : kActions)
    if (a.key == key && a.password == password && a.new_password == new_password &&
        a.allow_fallback == allow_fallback && a.disable_lps == disable_lps)
      return &a;
  return nullptr;
}


// CRC32 over the header bytes before the CRC field plus the key section. The length is cast to
// unsigned, and an empty section adds nothing.
void key_file_crc(const unsigned char *head, const unsigned char *part, unsigned long length, unsigned char out[4]) {
  HA_CRC32_CTX ctx;
  haCRC32Init(&ctx);
  haCRC32Update(&ctx, head, RSECWRDT_KF_CRC);
  if (length > 0)
    haCRC32Update(&ctx, part, (unsigned)length);
  haCRC32Final(&ctx, out);
}

// HMAC-SHA1 keyed with the 24-byte KEK over the header bytes before the seal field and the key
// section as stored. The whole context is wiped after the 20-byte digest is copied out.
void key_file_seal(const unsigned char kek[24], const unsigned char *head, const unsigned char *part,
                   unsigned long length, unsigned char out[20]) {
  HA_CTX ctx;
  haHMACInit(HA_ALG_SHA1, kek, 24, &ctx);
  haHMACUpdate(head, RSECWRDT_KF_SEAL, &ctx);
  if (length > 0)
    haHMACUpdate(part, (unsigned)length, &ctx);
  haHMACFinal(0, 0, &ctx);
  memcpy(out, ctx.digest, 20);
  explicit_bzero(&ctx, sizeof ctx);
}

// PBKDF2-SHA1 over the password bytes, not counting the terminator, with a 32-byte salt, giving a
// 24-byte KEK of type 1. Any nonzero result from haPBKDF2 is reported as API misuse.
int derive(const char *password, const unsigned char salt[32], RSecWrdtTypedKey *kek) {
  int code = haPBKDF2(HA_ALG_SHA1, (const unsigned char *)password, (unsigned)strlen(password), salt, 32,
                      RSECWRDT_PBKDF2_ITERATIONS, 24, kek->Key);
  if (code != 0) {
    RSECWRDT_TRC(0, "haPBKDF2() returned %d", code);
    return RSEC_WRDT_API_MISUSE;
  }
  kek->KeyType = 1;
  return 0;
}

// What the key file says; everything zero without a key file.
struct KeyFile {
  // Set only after the header (type 1) or the header, section and CRC (type 2) were fully read and
  // checked.
  int type = 0; // 0 none, 1, 2
  unsigned char head[RSECWRDT_KF_PART] = {};
  unsigned char *part = nullptr;
  unsigned long part_length = 0;
  // The key section is zeroed before it is freed, and the header is zeroed too, because it can
  // hold a plain type-1 key.
  ~KeyFile() {
    if (part != nullptr) {
      explicit_bzero(part, part_length);
      RSECWRDT_FREE(part);
    }
    explicit_bzero(head, sizeof head);
  }
};

// Reads the key file into kf: 0 or -6 / -9; the global key mode is set.
int read_key_file(const char *name, FILE *f, KeyFile *kf, int *mode) {
  // The first fread reads only the common header; the rest is read according to the type byte at
  // offset 11.
  size_t got = fread(kf->head, 1, RSECWRDT_KEYFILE_HEADER_LEN, f);
  // An empty key file counts as no key file: the default key is used, and kf stays at type 0.
  if (got == 0) {
    RSECWRDT_TRC(2, "Key file \"%s\" is empty, using default key", name);
    *mode = RSECWRDT_GKM_NONE;
    return 0;
  }
  if (got < RSECWRDT_KEYFILE_HEADER_LEN) {
    RSECWRDT_TRC(0, "WRDT-2309: Key file \"%s\" has content that is shorter than the expected length for the header",
                 name);
    return RSEC_WRDT_FORMAT;
  }
  if (memcmp(kf->head, rsecwrdtKeyPreamble, 11) != 0) {
    RSECWRDT_TRC(0, "WRDT-2316: Key file \"%s\" header does not start with preamble", name);
    return RSEC_WRDT_FORMAT;
  }
  RSECWRDT_HEXTRC(kf->head, RSECWRDT_KEYFILE_HEADER_LEN, 0);
  unsigned char type = kf->head[11];
  if (type == 1) {
    // A type-1 file holds the plain 24-byte EK at offset 12 and the writer block at offset 36.
    if (fread(kf->head + 12, 1, 80, f) != 80) {
      RSECWRDT_TRC(0, "WRDT-2337: Key file \"%s\" (type 1) has content that is shorter than the expected length", name);
      return RSEC_WRDT_FORMAT;
    }
    RSECWRDT_HEXTRC(kf->head, RSECWRDT_KEYFILE1_LEN, 1, kf->head + 12, kf->head + 36);
    kf->type = 1;
    *mode = RSECWRDT_GKM_PLAIN;
    return 0;
  }
  if (type != 2) {
    RSECWRDT_TRC(0, "WRDT-2425: Key file \"%s\" has wrong type code", name);
    return RSEC_WRDT_FORMAT;
  }
  if (fread(kf->head + 12, 1, RSECWRDT_KEYFILE2_OPEN_LEN, f) != RSECWRDT_KEYFILE2_OPEN_LEN) {
    RSECWRDT_TRC(0, "WRDT-2363: Key file \"%s\" (type 2) has content that is shorter than the expected length", name);
    return RSEC_WRDT_FORMAT;
  }
  // The stored section length is capped before allocation, so a corrupted length field cannot
  // request an arbitrarily large buffer.
  unsigned long length = rsecwrdt_load32(kf->head + RSECWRDT_KF_LENGTH);
  if (length > RSECWRDT_KEYFILE_MAX_PART) {
    RSECWRDT_TRC(0, "WRDT-2376: Key file \"%s\" (type 2) specifies a manipulated value for the remaining length", name);
    return RSEC_WRDT_FORMAT;
  }
  kf->part = (unsigned char *)RSECWRDT_ALLOC_BYTES(length);
  if (kf->part == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  kf->part_length = length;
  if (fread(kf->part, 1, length, f) != length) {
    RSECWRDT_TRC(0,
                 "WRDT-2391: Key file \"%s\" (type 2) specifies a length of the encrypted part of %d bytes, but such "
                 "many cannot be read from the file",
                 name, (int)length);
    return RSEC_WRDT_FORMAT;
  }
  unsigned char crc[4];
  key_file_crc(kf->head, kf->part, length, crc);
  // A mismatch here means the file is damaged. Whether the KEK is right is decided later by the
  // HMAC seal in open_key_file.
  if (memcmp(crc, kf->head + RSECWRDT_KF_CRC, 4) != 0) {
    RSECWRDT_TRC(0, "WRDT-2406: Key file \"%s\" (type 2) has incorrect CRC32 checksum", name);
    return RSEC_WRDT_FORMAT;
  }
  kf->type = 2;
  unsigned char flags = kf->head[RSECWRDT_KF_FLAGS];
  // A KEK type other than 1 gives the plain mode. With password-derived KEKs, the standalone flag
  // is checked before the fallback flag, so a file with both flags set reports standalone.
  if (kf->head[RSECWRDT_KF_KEK_TYPE] != 1)
    *mode = RSECWRDT_GKM_PLAIN;
  else if (flags & RSECWRDT_KF_FLAG_STANDALONE)
    *mode = RSECWRDT_GKM_STANDALONE;
  else if (flags & RSECWRDT_KF_FLAG_FALLBACK)
    *mode = RSECWRDT_GKM_LPS_FALLBACK;
  else
    *mode = RSECWRDT_GKM_LPS;
  return 0;
}

// The EK of a type-2 file under its KEK: 0, 5 or -6.
int open_key_file(const char *name, KeyFile *kf, const RSecWrdtTypedKey *kek, RSecWrdtTypedKey *ek) {
  // The seal is checked before any decryption, so a wrong password or local KEK is reported as a
  // KEK mismatch and the section is never decrypted with it.
  if (kek->KeyType != 1) {
    RSECWRDT_TRC(0, "WRDT-2566: Key encryption type %d is not supported for HMAC seal", kek->KeyType);
    return RSEC_WRDT_FORMAT;
  }
  unsigned char seal[20];
  key_file_seal(kek->Key, kf->head, kf->part, kf->part_length, seal);
  if (memcmp(seal, kf->head + RSECWRDT_KF_SEAL, 20) != 0) {
    RSECWRDT_TRC(0,
                 "WRDT-2600: The key encryption key does not match the key file. When you get this message during an "
                 "operation that requires a registration password, the provided value is not correct. When you get "
                 "this message in another operation, try to register the instance by \"rsecwrdtx register\". This "
                 "will recreate the local key file.");
    return RSEC_WRDT_KEK_MISMATCH;
  }
  // Decrypts in place, so after this point kf->part holds plaintext, which the KeyFile destructor
  // wipes.
  RSecPDecrypt(kek->Key, 24, kf->part, (int)kf->part_length);
  // The decrypted section starts with 32 random bytes, then a key-type byte at offset 32 and the
  // 24-byte EK at offset 33, mirroring build_key_file.
  if (kf->part_length <= 32) {
    RSECWRDT_TRC(0, "WRDT-2617: Key file \"%s\" (type 2) has a key section which is too short", name);
    return RSEC_WRDT_FORMAT;
  }
  if (kf->part[32] != 1) {
    RSECWRDT_TRC(0, "WRDT-2641: Encryption key type %d is not supported", kf->part[32]);
    return RSEC_WRDT_FORMAT;
  }
  if (kf->part_length != RSECWRDT_KEYFILE2_PART_LEN) {
    RSECWRDT_TRC(0, "WRDT-2628: Key file \"%s\" (type 2) has an unexpected length of the encryption key", name);
    return RSEC_WRDT_FORMAT;
  }
  ek->KeyType = 1;
  memcpy(ek->Key, kf->part + 33, 24);
  return 0;
}

// A new 187-byte type-2 key file.
int build_key_file(unsigned char kek_type, const unsigned char salt[32], unsigned char flags,
                   const RSecWrdtTypedKey *kek, const RSecWrdtTypedKey *ek, unsigned char **out) {
  // Both keys must be of type 1, the only type whose 24-byte layout the rest of this builder
  // writes.
  if (ek->KeyType != 1) {
    RSECWRDT_TRC(0, "Encryption key type %d not supported", ek->KeyType);
    return RSEC_WRDT_API_MISUSE;
  }
  if (kek->KeyType != 1) {
    RSECWRDT_TRC(0, "Key encryption key type %d not supported", kek->KeyType);
    return RSEC_WRDT_API_MISUSE;
  }
  unsigned char *f = (unsigned char *)RSECWRDT_ALLOC_BYTES(RSECWRDT_KEYFILE2_LEN);
  if (f == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  memset(f, 0, RSECWRDT_KEYFILE2_LEN);
  unsigned char *part = f + RSECWRDT_KF_PART;
  // The 32 random bytes at the start of the key section are encrypted with the EK behind them.
  int code = Rng_PseudoRandomConvenience(part, 32);
  if (code != 0) {
    RSECWRDT_TRC(0, "Cannot generate random prefix for key: %d", code);
    explicit_bzero(f, RSECWRDT_KEYFILE2_LEN);
    RSECWRDT_FREE(f);
    return RSEC_WRDT_API_MISUSE;
  }
  memcpy(f, rsecwrdtKeyPreamble, 11);
  f[11] = 2;
  // The writer block records the environment that built this file. key_core later copies it into
  // the caller's report.
  rsecwrdt_getEnvironmentInfo((RSecWrdtEnvironmentInfo *)(f + RSECWRDT_KF_WRITER));
  f[RSECWRDT_KF_KEK_TYPE] = kek_type;
  memcpy(f + RSECWRDT_KF_SALT, salt, 32);
  f[RSECWRDT_KF_FLAGS] = flags;
  rsecwrdt_store32(f + RSECWRDT_KF_LENGTH, RSECWRDT_KEYFILE2_PART_LEN);
  part[32] = 1;
  memcpy(part + 33, ek->Key, 24);
  // The order matters: encrypt first, then seal the encrypted section (open_key_file checks the
  // seal before decrypting), then compute the CRC last, over the finished header and section.
  RSecPEncrypt(kek->Key, 24, part, RSECWRDT_KEYFILE2_PART_LEN);
  key_file_seal(kek->Key, f, part, RSECWRDT_KEYFILE2_PART_LEN, f + RSECWRDT_KF_SEAL);
  key_file_crc(f, part, RSECWRDT_KEYFILE2_PART_LEN, f + RSECWRDT_KF_CRC);
  *out = f;
  return 0;
}

// A format string whose first %s is the local key file and whose second %s is the global key file.
const char kLkyFor[] = "WRDT-2672: Local key file \"%s\" cannot be read, although the mode of the global key file \"%s\" "
                       "mandates its existence. Access at runtime will fail. Re-register the instance via "
                       "\"rsecwrdtx register\".";

// Holds every key of one key_core call. The destructor zeroes the whole struct on every return
// path.
struct Secrets {
  RSecWrdtTypedKey kek{}, new_kek{}, lky_kek{}, ek{};
  unsigned char salt[32] = {};
  ~Secrets() { explicit_bzero(this, sizeof *this); }
};

// Outputs are written only when rc is 0, except *mode, which read_key_file may set before a later
// step fails.
int key_core(const Action *action, const RSecWrdtTypedKey *newKey, const char *password, const char *newPassword,
             unsigned char standalone, unsigned char explicitKey, RSecWrdtTypedKey *currentKey, int *mode,
             int *lkyState, unsigned char **keyFile, unsigned char **lky, unsigned long *lkyLength,
             RSecWrdtEnvironmentInfo *writer, unsigned char *flagsOut) {
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  const char *name = cfg->KeyFile;
  KeyFile kf;
  Secrets s;
  FILE *f = nullptr;
  // A missing file is not an error here: rc stays 0 with f null, and the default key is used.
  rc = rsecwrdt_FileOpen(name, "rb", RSECWRDT_MISSING_TRACE, &f);
  if (rc == 0 && f == nullptr) {
    RSECWRDT_TRC(2, "Key file \"%s\" not found, using default key", name);
    *mode = RSECWRDT_GKM_NONE;
  } else if (rc == 0) {
    rc = read_key_file(name, f, &kf, mode);
  }
  rsecwrdt_FileClose(name, &f);
  // Whether the file is in password (LPS) mode. Standalone files are also type 2 with KEK type 1,
  // so they count as LPS files too.
  bool lps_file = kf.type == 2 && kf.head[RSECWRDT_KF_KEK_TYPE] == 1;
  if (rc == 0) {
    // Standalone files are rejected for every Lps::Active action, which includes register and the
    // LPS key changes.
    if (*mode == RSECWRDT_GKM_STANDALONE && action->lps == Lps::Active) {
      RSECWRDT_TRC(0,
                   "WRDT-2911: Key file \"%s\" belongs to a standalone application and cannot be processed by the "
                   "regular administration functions (rsecwrdtx changekey|register)",
                   name);
      rc = RSEC_WRDT_KEY_MODE_MISMATCH;
    } else if (action->lps == Lps::Inactive && lps_file) {
      RSECWRDT_TRC(0, "WRDT-2449: LPS mode is active, but mandatory inputs (for example registration password) are "
                      "missing");
      rc = RSEC_WRDT_KEY_MODE_MISMATCH;
    } else if (action->lps == Lps::Active && !lps_file) {
      RSECWRDT_TRC(0, "WRDT-2457: LPS mode is not active, but you have given inputs that are specific to this mode "
                      "(for example registration password)");
      rc = RSEC_WRDT_KEY_MODE_MISMATCH;
    }
  }
  // Reports the local key file state, but it is filled only when the KEK was read from the local
  // key file rather than derived from a password.
  int state = 0;
  // The KEK of a type-2 file.
  if (rc == 0 && kf.type == 2) {
    unsigned char kek_type = kf.head[RSECWRDT_KF_KEK_TYPE];
    // A given password is turned into the KEK with the salt stored in the key file. Without one,
    // the KEK must come from the local key file.
    if (kek_type == 1 && password != nullptr) {
      rc = derive(password, kf.head + RSECWRDT_KF_SALT, &s.kek);
    } else if (kek_type == 1) {
      rc = rsecwrdt_readKEKfromLKY(&s.kek, &state);
      if (rc == RSEC_WRDT_KEK_MISMATCH)
        RSECWRDT_TRC(0,
                     "WRDT-2521: The locally stored key encryption key cannot be read. To get access to the secure "
                     "storage in the file system with its key file \"%s\", perform a registration of this instance "
                     "with \"rsecwrdtx register\" and the registration password.",
                     name);
      if (rc == 0 && s.kek.KeyType != 1) {
        RSECWRDT_TRC(0,
                     "WRDT-2530: The key encryption key read from the local key file has a non-matching key type %d "
                     "for the key encryption type of keyfile \"%s\". To refresh the local key file, repeat the "
                     "registration.",
                     s.kek.KeyType, name);
        rc = RSEC_WRDT_KEK_MISMATCH;
      }
    } else if (kek_type == 0) {
      // KEK type 0 means the file is protected by the built-in fallback KEK rather than by a
      // password.
      RSECWRDT_TRC(2, "Key file is type 2 with obfuscation (no LPS)");
      s.kek.KeyType = 1;
      rsecKekFallback(s.kek.Key);
    } else {
      RSECWRDT_TRC(0, "WRDT-2544: Key encryption type %d is not supported", kek_type);
      rc = RSEC_WRDT_FORMAT;
    }
    if (rc == 0)
      rc = open_key_file(name, &kf, &s.kek, &s.ek);
  } else if (rc == 0 && kf.type == 1) {
    s.ek.KeyType = 1;
    memcpy(s.ek.Key, kf.head + 12, 24);
  } else if (rc == 0) {
    // With no key file, or an empty one, the built-in default global key is the current key.
    s.ek = rsecwrdtDefaultGlobalKeyFor3DES;
  }
  // The local key file must hold the KEK just derived from the password.
  if (rc == 0 && action->check_lky) {
    int lky_state = 0;
    rc = rsecwrdt_readKEKfromLKY(&s.lky_kek, &lky_state);
    if (rc != 0) {
      RSECWRDT_TRC(0, kLkyFor, cfg->LkyFile, name);
    } else if (s.lky_kek.KeyType != s.kek.KeyType) {
      RSECWRDT_TRC(0,
                   "WRDT-2677: Local key file \"%s\" exists, but does not contain a key encryption key matching the "
                   "global key file \"%s\" (different key type). Access at runtime will fail. Re-register the "
                   "instance via \"rsecwrdtx register\".",
                   cfg->LkyFile, name);
      rc = RSEC_WRDT_KEK_MISMATCH;
    } else if (s.lky_kek.KeyType != 1) {
      RSECWRDT_TRC(0, "Key type not supported");
      rc = RSEC_WRDT_FORMAT;
    } else if (memcmp(s.lky_kek.Key, s.kek.Key, 24) != 0) {
      RSECWRDT_TRC(0,
                   "WRDT-2689: Local key file \"%s\" exists, but does not contain a key encryption key matching the "
                   "global key file \"%s\" (different key value). Access at runtime will fail. Re-register the "
                   "instance via \"rsecwrdtx register\".",
                   cfg->LkyFile, name);
      rc = RSEC_WRDT_KEK_MISMATCH;
    }
  }
  // Only the rows that clear the fallback bit (introduce LPS, change registration password)
  // require this. The check runs only when the key types match, so a key of another type always
  // counts as different.
  if (rc == 0 && action->must_differ && newKey->KeyType == s.ek.KeyType) {
    if (newKey->KeyType != 1) {
      RSECWRDT_TRC(0, "Key type not supported");
      rc = RSEC_WRDT_FORMAT;
    } else if (memcmp(newKey->Key, s.ek.Key, 24) == 0) {
      RSECWRDT_TRC(0, "WRDT-2715: The new encryption key has the same value as the currently used encryption key. The "
                      "requested action increases the level of security and therefore requires that you provide an "
                      "encryption key with a different value.");
      rc = RSEC_WRDT_KEY_MODE_MISMATCH;
    }
  }
  if (rc == 0 && action->salt == Salt::Kept) {
    memcpy(s.salt, kf.head + RSECWRDT_KF_SALT, 32);
  } else if (rc == 0 && action->salt == Salt::Random) {
    int code = Rng_PseudoRandomConvenience(s.salt, 32);
    if (code != 0) {
      RSECWRDT_TRC(0, "Generation of random salt failed with RC = %d", code);
      rc = RSEC_WRDT_API_MISUSE;
    }
  }
  // For "register" the KEK stays None: no new key file is built, and the local key file is
  // protected by the current KEK instead.
  if (rc == 0) {
    switch (action->kek) {
    case Kek::FromNewPassword:
      rc = derive(newPassword, s.salt, &s.new_kek);
      break;
    case Kek::Current:
      s.new_kek = s.kek;
      break;
    case Kek::Fallback:
      s.new_kek.KeyType = 1;
      rsecKekFallback(s.new_kek.Key);
      break;
    case Kek::None:
      break;
    }
  }
  // Computed even after a failure. It is used only by the two steps below, and both first require
  // rc to be 0.
  unsigned char new_flags = 0;
  if (action->flags == Flags::Old) {
    new_flags = kf.head[RSECWRDT_KF_FLAGS];
  } else {
    new_flags = (standalone ? RSECWRDT_KF_FLAG_STANDALONE : 0) | (explicitKey ? RSECWRDT_KF_FLAG_EXPLICIT : 0);
  }
  if (action->fallback_bit == 0)
    new_flags &= (unsigned char)~RSECWRDT_KF_FLAG_FALLBACK;
  else if (action->fallback_bit == 1)
    new_flags |= RSECWRDT_KF_FLAG_FALLBACK;
  if (rc == 0 && action->new_key_file)
    rc = build_key_file(action->kek == Kek::Fallback ? 0 : 1, s.salt, new_flags, &s.new_kek, newKey, keyFile);
  if (rc == 0 && action->lky != Kek::None) {
    // "register" protects the local key file with the KEK that opened the current file. The
    // password-changing rows protect it with the KEK derived from the new password.
    const RSecWrdtTypedKey *protect = action->lky == Kek::Current ? &s.kek : &s.new_kek;
    // "register" builds no new key file, so the fallback permission comes from the existing file's
    // flags. Otherwise it comes from the new flags.
    unsigned char permitted = (action->new_key_file ? new_flags : kf.head[RSECWRDT_KF_FLAGS]) & RSECWRDT_KF_FLAG_FALLBACK;
    rc = rsecwrdt_buildLKY(protect, standalone, permitted, lky, lkyLength);
  }
  if (rc == 0) {
    *currentKey = s.ek;
    if (lkyState != nullptr)
      *lkyState = state;
    if (writer != nullptr && kf.type != 0)
      memcpy(writer, kf.head + (kf.type == 1 ? 36 : RSECWRDT_KF_WRITER), sizeof *writer);
    if (flagsOut != nullptr)
      *flagsOut = kf.type == 2 ? kf.head[RSECWRDT_KF_FLAGS] : 0;
  }
  // Runs on every path after the configuration was obtained, because name and cfg->LkyFile point
  // into it.
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

} // namespace

// Null inputs select the all-zero row, "read the current key". A null report is replaced by a
// local one, so key_core always has places to write.
int rsecwrdt_keyCore(const RSecWrdtKeyInputs *inputs, RSecWrdtTypedKey *currentKey, RSecWrdtKeyReport *report) {
  RSecWrdtStoreLock lock;
  static const RSecWrdtKeyInputs kNone = {};
  const RSecWrdtKeyInputs &in = inputs != nullptr ? *inputs : kNone;
  RSecWrdtKeyReport unasked;
  RSecWrdtKeyReport *r = report != nullptr ? report : &unasked;
  // The report is cleared before anything else, so fields that key_core does not fill read as
  // zero.
  memset(r, 0, sizeof *r);
  int mode = RSECWRDT_GKM_UNKNOWN;
  unsigned char *key_file = nullptr, *lky = nullptr;
  unsigned long lky_length = 0;
  int rc;
  const Action *action = choose(in.NewKey != nullptr, in.Password != nullptr, in.NewPassword != nullptr,
                                in.AllowFallback != 0, in.DisableLps != 0);
  if (currentKey == nullptr) {
    rc = RSEC_WRDT_API_MISUSE;
  } else if (action == nullptr) {
    RSECWRDT_TRC(0, "WRDT-2244: The provided combination of key management inputs (for example registration "
                    "password, new registration password and indicator flags) is no valid combination.");
    rc = RSEC_WRDT_KEY_INPUTS;
  } else {
    rc = key_core(action, in.NewKey, in.Password, in.NewPassword, in.Standalone, in.ExplicitKey, currentKey, &mode,
                  &r->LkyState, &key_file, &lky, &lky_length, &r->Writer, &r->KeyFileFlags);
  }
  r->GlobalKeyMode = mode;
  // On failure the caller's key is wiped, so a partly filled key is never returned.
  if (rc != 0 && currentKey != nullptr)
    explicit_bzero(currentKey, sizeof *currentKey);
  // Ownership of the new key file passes to the report only on success with a report given.
  // Otherwise the buffer is wiped and freed below, so a "read" call without a report leaks
  // nothing.
  if (rc == 0 && report != nullptr && key_file != nullptr) {
    r->NewKeyFile = key_file;
    r->NewKeyFileLength = RSECWRDT_KEYFILE2_LEN;
    key_file = nullptr;
  }
  // The new local key file buffer is handed over the same way; if it is not handed over, it is
  // freed below.
  if (rc == 0 && report != nullptr && lky != nullptr) {
    r->NewLky = lky;
    r->NewLkyLength = lky_length;
    lky = nullptr;
  }
  if (key_file != nullptr) {
    explicit_bzero(key_file, RSECWRDT_KEYFILE2_LEN);
    RSECWRDT_FREE(key_file);
  }
  if (lky != nullptr)
    RSECWRDT_FREE(lky);
  return rc;
}
