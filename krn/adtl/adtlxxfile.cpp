/*
 * Writes the current storage area to a tab-separated text file and rebuilds entries from such a
 * file. Writing walks the area's three slot tables inside AdtlIWithArea, so the area cannot change
 * while WriteArea formats it. Loading reads the file line by line and splits each line in place
 * with Field. Integers, Text or Favourite then build one AD_RZL_STRG request record from the line,
 * AdWriteRec encodes it and AdExecBlkConvSec runs it. The Line value each builder returns decides
 * whether the loop goes on, skips the line or stops.
 */
#include "krn/adtl/adtlxxfile.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "krn/ad/adxx.h"
#include "krn/ad/adxxcvt.h"
#include "krn/adtl/adtlxx.h"
#include "krn/adtl/adtlxxarea.h"

namespace {

#define Trc AdTrc

constexpr int kName = AD_STRG_NAME_LEN;
constexpr int kText = AD_STRG_TEXT_LEN;
// Room for an address in text form plus its terminator; Favourite copies at most 45 bytes of the
// address field, so the buffer always ends in a zero byte.
constexpr int kAddrText = 46;

// Places in the 40-byte value of a favourite record.
constexpr int kFavVersion = 9;
constexpr int kFavIpv4 = 10;
constexpr int kFavService = 18;
constexpr int kFavRelease = 20;
// Versions 3 and 4 keep the node address from here on; versions 1 and 2 keep a host-order IPv4
// address at byte 10, followed by four blanks.
constexpr int kFavAddr = 24;
// id, type and the two reread limits: after the IPv4 address in versions 1
// and 2, before the service in versions 3 and 4.
int FavExtra(int version) { return version == 2 ? 24 : 12; }

// Length of a fixed-width field up to its first zero byte or its full size; a 20-byte name with no
// zero byte gives 20, so nothing past the field is read.
int Len(const unsigned char *field, int size) {
  return static_cast<int>(strnlen(reinterpret_cast<const char *>(field), static_cast<size_t>(size)));
}

const char *Chars(const unsigned char *p) { return reinterpret_cast<const char *>(p); }

// ---- writing ----------------------------------------------------------------------------------

void WriteFavourite(FILE *fp, const unsigned char *name, const unsigned char *v) {
  const int version = v[kFavVersion];
  // An unknown version becomes a comment line, so a later load passes over it instead of stopping.
  if (version < 1 || version > 4) {
    fprintf(fp, "# unknown fav version (%d)\n", version);
    return;
  }
  NI_NODEADDR addr;
  if (version <= 2) {
    uint32_t ipv4;
    // Copied bytewise because the value sits at byte 10 of the slot with no alignment; it is in
    // host order, as Favourite stores it.
    memcpy(&ipv4, v + kFavIpv4, 4);
    addr = NiTransIPv4ToNode(ipv4);
  } else {
    memcpy(addr.addr, v + kFavAddr, sizeof addr.addr);
  }
  char text[kAddrText];
  NiAddrToStr2(&addr, text, sizeof text, 1);
  uint16_t service;
  // Favourite stores the service with KuvPutBe16; here the two bytes are read as they lie and
  // handed to NiHostServno for the printed number.
  memcpy(&service, v + kFavService, 2);
  fprintf(fp, "G\t%.*s\t%d\t%s\t%d\t%.*s", Len(name, kName), Chars(name), version, text, NiHostServno(service),
          Len(v + kFavRelease, 4), Chars(v + kFavRelease));
  if (version == 2 || version == 4) {
    const unsigned char *x = v + FavExtra(version);
    // The limits are read back as signed 16-bit big-endian values, so the bytes 0xFF 0xFF print as
    // -1 and reload to the same bytes.
    fprintf(fp, "\t%d\t%d\t%d\t%d", x[0], x[1], static_cast<int16_t>(KuvGetBe16(x + 2)),
            static_cast<int16_t>(KuvGetBe16(x + 4)));
  }
  fputc('\n', fp);
}

struct Writer {
  FILE *fp;
};

// Only slots below each peek count are visited, and slots whose first byte is zero are skipped.
void WriteArea(const AdtlStrgArea *a, void *context) {
  FILE *fp = static_cast<Writer *>(context)->fp;
  if (a == nullptr) {
    fputs("# Adm Strg Area not initialized\n", fp);
    return;
  }
  fputs("# Integer storage\n", fp);
  for (int i = 0; i < a->peek_intg; ++i) {
    const unsigned char *s = a->intg + static_cast<size_t>(i) * ADTL_INTG_SLOT_LEN;
    if (s[0] == 0)
      continue;
    int32_t v[AD_STRG_INTG_COUNT];
    // memcpy takes the ten host-order values out of the byte slot without relying on its
    // alignment.
    memcpy(v, s + kName, sizeof v);
    fprintf(fp, "I\t%.*s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", Len(s, kName), Chars(s), v[0], v[1], v[2], v[3],
            v[4], v[5], v[6], v[7], v[8], v[9]);
  }
  fputs("#\n# text storage (with logon groups)\n", fp);
  for (int i = 0; i < a->peek_text; ++i) {
    const unsigned char *s = a->text + static_cast<size_t>(i) * ADTL_TEXT_SLOT_LEN;
    if (s[0] == 0)
      continue;
    // Any short-text slot whose value starts with the eyecatcher is written as a G line, whatever
    // its index.
    if (memcmp(s + kName, AD_FAV_EYECATCHER, AD_FAV_EYECATCHER_LEN) == 0)
      WriteFavourite(fp, s, s + kName);
    else
      fprintf(fp, "T\t%.*s\t%.*s\n", Len(s, kName), Chars(s), Len(s + kName, kText), Chars(s + kName));
  }
  fputs("#\n# long text storage\n", fp);
  for (int i = 0; i < a->peek_long_text; ++i) {
    const unsigned char *s = a->long_text + static_cast<size_t>(i) * ADTL_LONG_TEXT_SLOT_LEN;
    if (s[0] == 0)
      continue;
    fprintf(fp, "L\t%.*s\t%.*s\n", Len(s, kName), Chars(s), Len(s + kName, AD_STRG_LONG_TEXT_LEN),
            Chars(s + kName));
  }
}

// ---- loading ----------------------------------------------------------------------------------

// The next tab-separated field of a line (the line is cut at the tab), or
// null when the line has no further field.
char *Field(char *&cursor) {
  if (cursor == nullptr)
    return nullptr;
  // The line is changed in place, with the tab turned into a terminator. For "I\tab" the first
  // call gives "I", the second gives "ab" and sets the cursor to null, and the third gives null;
  // two tabs in a row give an empty field.
  char *f = cursor;
  char *tab = strchr(cursor, '\t');
  if (tab != nullptr) {
    *tab = '\0';
    cursor = tab + 1;
  } else {
    cursor = nullptr;
  }
  return f;
}

// A decimal number; what does not fit 32 bits is held at its bound.
long Num(const char *field) {
  // errno is reset but not read: strtol's own saturation at the long range is clamped below, and
  // text without digits gives 0.
  errno = 0;
  const long v = strtol(field, nullptr, 10);
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
}

// The name field, padded with blanks to 20 bytes; a longer name counts as
// empty. False when the line has no further field.
bool NameField(char *&cur, char out[kName]) {
  const char *field = Field(cur);
  if (field == nullptr)
    return false;
  // out gets no terminator, and an empty field also gives 20 blanks.
  memset(out, ' ', kName);
  const size_t n = strlen(field);
  if (n <= static_cast<size_t>(kName))
    memcpy(out, field, n);
  return true;
}

// The next line without its line feed, cut to size - 1 bytes (no line the
// writer makes is that long; the rest of a longer one is passed over, so
// that it cannot be taken for a line of its own). False at the end.
bool ReadLine(FILE *fp, char *buf, size_t size) {
  size_t n = 0;
  bool any = false;
  // any is set by the line feed too, so an empty line returns true with an empty buffer, and a
  // last line without a line feed is still returned.
  for (int c; (c = getc(fp)) != EOF;) {
    any = true;
    if (c == '\n')
      break;
    if (n < size - 1)
      buf[n++] = static_cast<char>(c);
  }
  buf[n] = '\0';
  return any;
}

// What a line asks for.
enum class Line { kRequest, kSkip, kStop, kFailed };

// kRequest means a record was built, and kSkip means the line is passed over. kStop ends the load
// with a code that depends on whether anything was loaded. kFailed ends it with the code already
// in *rc.
Line Built(int rc) { return rc == 0 ? Line::kRequest : Line::kFailed; }

Line Integers(char *&cur, unsigned char *data, int *rc) {
  char name[kName];
  if (!NameField(cur, name))
    return Line::kStop;
  int32_t values[AD_STRG_INTG_COUNT];
  // All ten values are needed; a missing one stops the load, and extra fields are ignored.
  for (int32_t &v : values) {
    const char *f = Field(cur);
    if (f == nullptr)
      return Line::kStop;
    v = static_cast<int32_t>(Num(f));
  }
  return Built(*rc = AdtlStrgBldRqCreateIntg(data, name, values));
}

Line Text(char *&cur, unsigned char *data, int *rc) {
  char name[kName];
  // The text is the rest of the line, tabs included, as it was written.
  if (!NameField(cur, name) || cur == nullptr)
    return Line::kStop;
  // Zero-filled, so a shorter text is padded with zeros and a full 40-byte text has no terminator.
  // "T\tname\t" gives an empty text, while "T\tname" stops the load.
  char text[kText] = {};
  memcpy(text, cur, strnlen(cur, kText));
  return Built(*rc = AdtlStrgBldRqWriteText(data, name, text));
}

Line Favourite(char *&cur, unsigned char *data, int *rc) {
  static const char func[] = "AdtlDeserialize";
  char name[kName];
  // f[1] to f[8] hold the version, address, service, release, id, type and the two limits; f[0]
  // stays unused.
  const char *f[9] = {};
  if (!NameField(cur, name) || (f[1] = Field(cur)) == nullptr)
    return Line::kStop;
  const long version = Num(f[1]);
  if (version < 1 || version > 4) {
    Trc(2, "%s: unknown fav version (%ld), line skipped\n", func, version);
    return Line::kSkip;
  }
  // Versions 1 and 3 need fields 1 to 4; versions 2 and 4 also need fields 5 to 8.
  const int fields = version == 2 || version == 4 ? 9 : 5;
  for (int i = 2; i < fields; ++i)
    if ((f[i] = Field(cur)) == nullptr)
      return Line::kStop;
  // Bytes that are not written stay zero; the eyecatcher at the start is what WriteArea looks for.
  unsigned char v[kText] = {};
  memcpy(v, AD_FAV_EYECATCHER, AD_FAV_EYECATCHER_LEN);
  v[kFavVersion] = static_cast<unsigned char>(version);
  char text[kAddrText] = {};
  memcpy(text, f[2], strnlen(f[2], kAddrText - 1));
  NI_NODEADDR addr;
  if ((*rc = NiStrToAddr(&addr, text)) != 0) {
    Trc(2, "%s: bad address %s of %.*s (%d)\n", func, text, kName, name, *rc);
    return Line::kFailed;
  }
  if (version <= 2) {
    const uint32_t ipv4 = NiTransNodeToIPv4(addr);
    memcpy(v + kFavIpv4, &ipv4, 4);
    memset(v + kFavIpv4 + 4, ' ', 4);
  } else {
    memcpy(v + kFavAddr, addr.addr, sizeof addr.addr);
  }
  const long service = Num(f[3]);
  // Truncated to 16 bits and stored big-endian: 70000 becomes 4464.
  KuvPutBe16(v + kFavService, static_cast<uint16_t>(service));
  memset(v + kFavRelease, ' ', 4);
  // The release is blank-padded to four bytes, and longer text is cut.
  memcpy(v + kFavRelease, f[4], strnlen(f[4], 4));
  if (fields == 9) {
    unsigned char *x = v + FavExtra(static_cast<int>(version));
    // Id and type keep only their low byte: 300 becomes 44.
    x[0] = static_cast<unsigned char>(Num(f[5]));
    x[1] = static_cast<unsigned char>(Num(f[6]));
    for (int i = 0; i < 2; ++i) {
      const long limit = Num(f[7 + i]);
      // -1 is stored as 0xFF 0xFF, which WriteFavourite prints back as -1.
      KuvPutBe16(x + 2 + 2 * i, static_cast<uint16_t>(limit));
    }
  }
  return Built(*rc = AdtlStrgBldRqWriteText(data, name, reinterpret_cast<const char *>(v)));
}

FILE *Open(const char *func, const char *path, const char *mode) {
  if (path == nullptr) {
    Trc(2, "%s: filename = NULL\n", func);
    return nullptr;
  }
  FILE *fp = fopen(path, mode);
  if (fp == nullptr)
    Trc(2, "%s: fopenU((\"%s\") failed (%s)\n", func, path, strerror(errno));
  return fp;
}

} // namespace

int AdtlSerialize(const char *path, int minor_version) {
  static const char func[] = "AdtlSerialize";
  FILE *fp = Open(func, path, "w");
  if (fp == nullptr)
    return 1;
  // Loading treats this line as a comment, so the minor version is not read back.
  fprintf(fp, "# version 1.%d\n", minor_version);
  Writer w{fp};
  AdtlIWithArea(WriteArea, &w);
  // ferror is taken before fclose because fclose also flushes and can fail on its own; either
  // failure gives 1.
  const bool failed = ferror(fp) != 0;
  if (fclose(fp) != 0 || failed) {
    Trc(2, "%s: write to \"%s\" failed (%s)\n", func, path, strerror(errno));
    return 1;
  }
  return 0;
}

int AdtlDeserialize(const char *path) {
  static const char func[] = "AdtlDeserialize";
  AdtlFree();
  FILE *fp = Open(func, path, "r");
  if (fp == nullptr)
    return 1;
  char line[1024];
  bool loaded = false;
  int rc = 0;
  for (;;) {
    // End of file returns 0 here without the closing AdtlFree, so the loaded entries stay; a read
    // error falls through to it with 1.
    if (!ReadLine(fp, line, sizeof line)) {
      if (!ferror(fp)) {
        fclose(fp);
        return 0;
      }
      Trc(2, "%s: reading \"%s\" failed (%s)\n", func, path, strerror(errno));
      rc = 1;
      break;
    }
    if (line[0] == '#')
      continue;
    char *cur = line;
    const char *kind = Field(cur);
    AD_REC rec;
    AdInitRec(&rec);
    rec.opcode = AD_RZL_STRG;
    Line what;
    // kind is never null, because Field on the non-null line returns at least an empty string. An
    // empty line's zero first byte lands in default and stops the load.
    switch (kind[0]) {
    case 'I':
      what = Integers(cur, rec.data, &rc);
      break;
    case 'T':
      what = Text(cur, rec.data, &rc);
      break;
    case 'G':
      what = Favourite(cur, rec.data, &rc);
      break;
    case 'L':
      Trc(2, "%s: not implemented\n", func);
      what = Line::kStop;
      break;
    default:
      Trc(2, "%s: file %s not an adtl storage file\n", func, path);
      what = Line::kStop;
      break;
    }
    if (what == Line::kSkip)
      continue;
    if (what == Line::kStop) {
      // A stop after at least one replayed line counts as success.
      rc = loaded ? 0 : 1;
      break;
    }
    if (what == Line::kFailed)
      break;
    // A nonzero code from either the encoding or the execution ends the load and is returned.
    unsigned char *blk = nullptr, *reply = nullptr;
    int len = 0, reply_len = 0;
    // The reply is not examined: an entry the handler refuses is skipped.
    if ((rc = AdWriteRec(&rec, 1, &blk, &len)) != 0 ||
        (rc = AdExecBlkConvSec(blk, len, &reply, &reply_len, 0, 2)) != 0)
      break;
    // Set only after a block has run, so a stop on the first usable line returns 1.
    loaded = true;
  }
  AdtlFree();
  fclose(fp);
  return rc;
}
