/*
 * Builds the 100-byte data areas of typed-storage requests and reads the replies that come back.
 * Every builder goes through Head, which clears the area and writes type, name length, value
 * offset and value length into bytes 0 to 3. A name, where one is needed, follows at byte 4 and
 * the value at byte 24 (kValue). Integers travel as ten big-endian 32-bit words, short texts as 40
 * bytes, and long texts as three records of 70, 70 and 60 bytes. The parsers copy out of a reply
 * into per-thread buffers and hand back pointers into them, so a result holds only until the same
 * parser runs again on the same thread.
 */
#include "krn/adtl/adtlxx.h"

#include <stdio.h>
#include <string.h>

#include "flat/kuvcoding.h"

namespace {

// Offset of the value in the data area: after the 4 header bytes and the 20-byte name.
constexpr int kValue = 24;

// Only the first byte is checked: a name starting with a zero byte is refused, while one starting
// with a blank passes.
bool BadName(const char *name) { return name == nullptr || name[0] == '\0'; }

// All AD_DATA_LEN bytes are zeroed first, so whatever a builder leaves unwritten goes out as zero.
// Each header value is stored as a single byte and must fit 0 to 255; the long-text offset 140
// does.
void Head(unsigned char *data, int type, int value_len, int name_len = AD_STRG_NAME_LEN, int value_off = 0) {
  memset(data, 0, AD_DATA_LEN);
  data[0] = static_cast<unsigned char>(type);
  data[1] = static_cast<unsigned char>(name_len);
  data[2] = static_cast<unsigned char>(value_off);
  data[3] = static_cast<unsigned char>(value_len);
}

// Header only, for the read-all requests without a start index, which carry no name.
int Plain(unsigned char *data, int type, int value_len) {
  if (data == nullptr)
    return AD_STRG_INVALID_ARG;
  Head(data, type, value_len);
  return 0;
}

// The two bounds sit between two copies of AD_STRG_READALL_MARKER, at bytes 24 and 36, with offset
// at 28 and max_elems at 32. The server takes the bounds only when both markers match.
int Marked(unsigned char *data, int type, int value_len, int32_t offset, int32_t max_elems) {
  if (data == nullptr)
    return AD_STRG_INVALID_ARG;
  Head(data, type, value_len);
  KuvPutBe32(data + kValue, AD_STRG_READALL_MARKER);
  KuvPutBe32(data + kValue + 4, offset);
  KuvPutBe32(data + kValue + 8, max_elems);
  KuvPutBe32(data + kValue + 12, AD_STRG_READALL_MARKER);
  return 0;
}

// Exactly AD_STRG_NAME_LEN bytes are copied, so name must point at 20 readable bytes, already
// blank-padded.
int Named(unsigned char *data, const char *name, int type, int value_len) {
  if (data == nullptr || BadName(name))
    return AD_STRG_INVALID_ARG;
  Head(data, type, value_len);
  memcpy(data + 4, name, AD_STRG_NAME_LEN);
  return 0;
}

// values is checked before Named, so a null values returns 2 without touching data. Each value is
// written big-endian at 24 + 4*i, filling bytes 24 to 63.
int Integers(unsigned char *data, const char *name, const int32_t *values, int type) {
  if (values == nullptr)
    return AD_STRG_INVALID_ARG;
  int rc = Named(data, name, type, AD_STRG_INTG_COUNT);
  if (rc == 0)
    for (int i = 0; i < AD_STRG_INTG_COUNT; ++i)
      KuvPutBe32(data + kValue + 4 * i, values[i]);
  return rc;
}

// The 40 text bytes are copied as they stand to bytes 24 to 63, so text must hold 40 readable
// bytes.
int Text(unsigned char *data, const char *name, const char *text, int type) {
  if (text == nullptr)
    return AD_STRG_INVALID_ARG;
  int rc = Named(data, name, type, AD_STRG_TEXT_LEN);
  if (rc == 0)
    memcpy(data + kValue, text, AD_STRG_TEXT_LEN);
  return rc;
}

// The three parts of a 200-byte value.
void LongParts(AD_REC records[3], const char *name, const unsigned char *value, int first_type) {
  // Only the first record carries first_type. The second and third are always WRITE_LC, so after a
  // create they update the entry the first record made. Each record repeats the name and holds its
  // offset and length in bytes 2 and 3: (0,70), (70,70), (140,60).
  static const int offs[3] = {0, 70, 140}, lens[3] = {70, 70, 60};
  for (int i = 0; i < 3; ++i) {
    unsigned char *d = records[i].data;
    Head(d, i == 0 ? first_type : STRG_TYPE_WRITE_LC, lens[i], AD_STRG_NAME_LEN, offs[i]);
    memcpy(d + 4, name, AD_STRG_NAME_LEN);
    memcpy(d + kValue, value + offs[i], static_cast<size_t>(lens[i]));
  }
}

// Bytes before the first zero byte within size, less trailing blanks.
int UsedLen(const char *field, int size) {
  // Example: a 20-byte field holding ABC and 17 blanks gives 3, and AB, a zero byte, then more
  // gives 2. Without a zero byte, the whole size is scanned.
  const void *nul = memchr(field, '\0', static_cast<size_t>(size));
  int n = nul != nullptr ? static_cast<int>(static_cast<const char *>(nul) - field) : size;
  while (n > 0 && field[n - 1] == ' ')
    --n;
  return n;
}

// Name and Result_Name are one byte longer than a name, and that last byte is never written, so
// the names handed out through them end in a zero byte. Result holds name and short text side by
// side with no terminator. Result_Value is cleared before each long text, so its byte 200 stays
// zero.
thread_local char Name[AD_STRG_NAME_LEN + 1];
thread_local char Result[AD_STRG_NAME_LEN + AD_STRG_TEXT_LEN];
thread_local char Result_Name[AD_STRG_NAME_LEN + 1];
thread_local char Result_Value[AD_STRG_LONG_TEXT_LEN + 1];

// The 20-byte name at byte 4 goes into buf and is reported through whichever out-pointers are
// non-null. *name_len follows UsedLen.
void SetName(char *buf, const unsigned char *data, char **name, int *name_size, int *name_len) {
  memcpy(buf, data + 4, AD_STRG_NAME_LEN);
  if (name != nullptr)
    *name = buf;
  if (name_size != nullptr)
    *name_size = AD_STRG_NAME_LEN;
  if (name_len != nullptr)
    *name_len = UsedLen(buf, AD_STRG_NAME_LEN);
}

} // namespace

// The value-length byte is 10 for the plain and integer read-alls and 40 for the text ones. No
// value follows in these requests.
int AdtlStrgBldRqReadall(unsigned char *data) { return Plain(data, STRG_TYPE_READALL, 10); }
int AdtlStrgBldRqReadall2(unsigned char *data, int32_t offset, int32_t max_elems) {
  return Marked(data, STRG_TYPE_READALL_OFFSET, 10, offset, max_elems);
}
int AdtlStrgBldRqReadallIntg(unsigned char *data) { return Plain(data, STRG_TYPE_READALL_I, 10); }
int AdtlStrgBldRqReadallIntg2(unsigned char *data, int32_t offset, int32_t max_elems) {
  return Marked(data, STRG_TYPE_READALL_OFFSET_I, 10, offset, max_elems);
}
int AdtlStrgBldRqReadallText(unsigned char *data) { return Plain(data, STRG_TYPE_READALL_C, 40); }
int AdtlStrgBldRqReadallText2(unsigned char *data, int32_t offset, int32_t max_elems) {
  return Marked(data, STRG_TYPE_READALL_OFFSET_C, 40, offset, max_elems);
}
int AdtlStrgBldRqReadallLongText(unsigned char *data) { return Plain(data, STRG_TYPE_READALL_LC, 40); }
int AdtlStrgBldRqReadallTextLong2(unsigned char *data, int32_t offset, int32_t max_elems) {
  return Marked(data, STRG_TYPE_READALL_OFFSET_LC, 40, offset, max_elems);
}
// The value length says what the reply carries: 10 integers, 40 bytes, or 0 for a long text, which
// comes back in three records.
int AdtlStrgBldRqReadIntg(unsigned char *data, const char *name) {
  return Named(data, name, STRG_TYPE_READ_I, AD_STRG_INTG_COUNT);
}
int AdtlStrgBldRqReadText(unsigned char *data, const char *name) {
  return Named(data, name, STRG_TYPE_READ_C, AD_STRG_TEXT_LEN);
}
int AdtlStrgBldRqReadLongText(unsigned char *data, const char *name) {
  return Named(data, name, STRG_TYPE_READ_LC, 0);
}
int AdtlStrgBldRqWriteIntg(unsigned char *data, const char *name, const int32_t values[10]) {
  return Integers(data, name, values, STRG_TYPE_WRITE_I);
}
int AdtlStrgBldRqCreateIntg(unsigned char *data, const char *name, const int32_t values[10]) {
  return Integers(data, name, values, STRG_TYPE_CREATE_I);
}
int AdtlStrgBldRqWriteText(unsigned char *data, const char *name, const char *text) {
  return Text(data, name, text, STRG_TYPE_WRITE_C);
}
int AdtlStrgBldRqCreateText(unsigned char *data, const char *name, const char *text) {
  return Text(data, name, text, STRG_TYPE_CREATE_C);
}
// Unlike the other named builders, this one takes name as a terminated text. Up to 20 bytes are
// copied over a blank-filled field, so ABC goes out as ABC plus 17 blanks.
int AdtlStrgBldRqDelIntg(unsigned char *data, const char *name) {
  if (data == nullptr || BadName(name))
    return AD_STRG_INVALID_ARG;
  Head(data, STRG_TYPE_DEL_I, 0);
  memset(data + 4, ' ', AD_STRG_NAME_LEN);
  memcpy(data + 4, name, strnlen(name, AD_STRG_NAME_LEN));
  return 0;
}
int AdtlStrgBldRqDelText(unsigned char *data, const char *name) { return Named(data, name, STRG_TYPE_DEL_C, 0); }
int AdtlStrgBldRqDelLongText(unsigned char *data, const char *name) {
  return Named(data, name, STRG_TYPE_DEL_LC, 0);
}
// Dump and invalid requests send a name length of 0 and no name.
int AdtlStrgBldRqDump(unsigned char *data) {
  if (data == nullptr)
    return AD_STRG_INVALID_ARG;
  Head(data, STRG_TYPE_DUMP, 0, 0);
  return 0;
}
int AdtlStrgBldRqInv(unsigned char *data) {
  if (data == nullptr)
    return AD_STRG_INVALID_ARG;
  Head(data, STRG_TYPE_INVALID, 0, 0);
  return 0;
}

int AdtlStrgBldRqWriteLongText(AD_REC records[3], const char *name, const char *text) {
  if (records == nullptr || BadName(name) || text == nullptr)
    return AD_STRG_INVALID_ARG;
  // The 200-byte field needs no terminator; a longer text is refused rather
  // than stored as an empty value.
  const size_t n = strnlen(text, AD_STRG_LONG_TEXT_LEN + 1);
  if (n > AD_STRG_LONG_TEXT_LEN)
    return AD_STRG_INVALID_ARG;
  // Bytes after the text stay zero, so a 5-character text goes out as 5 bytes and 195 zero bytes.
  // UsedLen on the reply stops at the first zero.
  unsigned char value[AD_STRG_LONG_TEXT_LEN] = {};
  memcpy(value, text, n);
  LongParts(records, name, value, STRG_TYPE_WRITE_LC);
  return 0;
}

int AdtlStrgBldRqCreateLongText(AD_REC records[3], const char *name, const char *text) {
  if (records == nullptr || BadName(name) || text == nullptr)
    return AD_STRG_INVALID_ARG;
  // Unlike the write, this reads text as a full 200-byte field with no length check.
  LongParts(records, name, reinterpret_cast<const unsigned char *>(text), STRG_TYPE_CREATE_LC);
  return 0;
}

// Accepts READ_I, which the server puts in its replies, and READALL_I. A null values fills only
// the name.
int AdtlStrgRspGetIntg(const unsigned char *data, char **name, int *name_size, int *name_len, int32_t values[10]) {
  if (data == nullptr || (data[0] != STRG_TYPE_READALL_I && data[0] != STRG_TYPE_READ_I))
    return AD_STRG_INVALID_ARG;
  SetName(Name, data, name, name_size, name_len);
  if (values != nullptr)
    for (int i = 0; i < AD_STRG_INTG_COUNT; ++i)
      values[i] = static_cast<int32_t>(KuvGetBe32(data + kValue + 4 * i));
  return 0;
}

int AdtlStrgRspGetText(const unsigned char *data, char **name, int *name_size, int *name_len, char **text,
                       int *text_size, int *text_len) {
  if (data == nullptr || (data[0] != STRG_TYPE_READALL_C && data[0] != STRG_TYPE_READ_C))
    return AD_STRG_INVALID_ARG;
  // Name and text share Result, so the name pointer is followed directly by the text and is not
  // zero-terminated.
  SetName(Result, data, name, name_size, name_len);
  memcpy(Result + AD_STRG_NAME_LEN, data + kValue, AD_STRG_TEXT_LEN);
  if (text != nullptr)
    *text = Result + AD_STRG_NAME_LEN;
  if (text_size != nullptr)
    *text_size = AD_STRG_TEXT_LEN;
  if (text_len != nullptr)
    *text_len = UsedLen(Result + AD_STRG_NAME_LEN, AD_STRG_TEXT_LEN);
  return 0;
}

int AdtlStrgRspGetLongText(const unsigned char *block, int block_len, char **name, int *name_size, int *name_len,
                           char **text, int *text_size, int *text_len) {
  // Parts are placed by arrival order, not by a record's offset byte: the first matching record
  // fills bytes 0 to 69, the second 70 to 139, and the third 140 to 199.
  static const int offs[3] = {0, 70, 140}, lens[3] = {70, 70, 60};
  // state carries AdReadRec's position through the block. The loop ends when state is no longer
  // AD_READ_MORE or no record comes back.
  int state = AD_READ_FIRST, part = 0;
  do {
    AD_REC *rec = nullptr;
    const int rc = AdReadRec(block, block_len, &state, &rec);
    if (rc != 0) {
      char t[32];
      printf("%s: AdReadRec (rc=%s)\n", "AdtlStrgRspGetLongText", AdErrorText(rc, t));
      return rc;
    }
    if (rec == nullptr)
      break;
    const unsigned char *d = rec->data;
    // Records of other storage types are passed over and do not count as parts.
    if (d[0] != STRG_TYPE_READ_LC && d[0] != STRG_TYPE_WRITE_LC && d[0] != STRG_TYPE_DEL_LC &&
        d[0] != STRG_TYPE_CREATE_LC)
      continue;
    // A reply record with a nonzero error byte ends the walk, and that byte is the result, e.g. 4
    // for a name not found.
    if (rec->opcode != AD_RZL_STRG || rec->errno_ != 0)
      return rec->errno_;
    // At the start of a new text, the previous value is cleared, so no old bytes remain under the
    // new parts.
    if (part == 0) {
      memset(Result_Value, 0, sizeof Result_Value);
      SetName(Result_Name, d, name, name_size, name_len);
    }
    memcpy(Result_Value + offs[part], d + kValue, static_cast<size_t>(lens[part]));
    // The out-pointers are set only when a third part arrives. A block holding only one or two
    // parts sets none of them.
    if (++part == 3) {
      if (text != nullptr)
        *text = Result_Value;
      if (text_size != nullptr)
        *text_size = AD_STRG_LONG_TEXT_LEN;
      if (text_len != nullptr)
        *text_len = UsedLen(Result_Value, AD_STRG_LONG_TEXT_LEN);
      part = 0;
    }
  } while (state == AD_READ_MORE);
  return 0;
}

// Classifies by byte 0 only: the read-all, offset read-all and single read of a kind give the same
// kind. Write, delete, create, dump, unknown types and null give 0.
int AdtlStrgGetType(const unsigned char *data) {
  if (data == nullptr)
    return 0;
  switch (data[0]) {
  case STRG_TYPE_READALL_I:
  case STRG_TYPE_READALL_OFFSET_I:
  case STRG_TYPE_READ_I:
    return AD_STRG_KIND_INTG;
  case STRG_TYPE_READALL_C:
  case STRG_TYPE_READALL_OFFSET_C:
  case STRG_TYPE_READ_C:
    return AD_STRG_KIND_TEXT;
  case STRG_TYPE_READALL_LC:
  case STRG_TYPE_READALL_OFFSET_LC:
  case STRG_TYPE_READ_LC:
    return AD_STRG_KIND_LONG_TEXT;
  default:
    return 0;
  }
}

// For a known code, the name goes into buffer too, but the constant string is returned. An unknown
// code returns buffer holding its decimal number, e.g. 17 gives "17".
const char *AdtlErrorText(int code, char *buffer) {
  if (buffer == nullptr)
    return nullptr;
  const char *name = nullptr;
  switch (code) {
  case 0: name = "KUV_O_K"; break;
  case AD_STRG_ERROR: name = "AD_STRG_ERROR"; break;
  case AD_STRG_INVALID_ARG: name = "AD_STRG_INVALID_ARG"; break;
  case AD_STRG_NOT_INITED: name = "AD_STRG_NOT_INITED"; break;
  case AD_RZL_STRG_NOT_FOUND: name = "AD_RZL_STRG_NOT_FOUND"; break;
  case AD_RZL_STRG_EXISTS: name = "AD_RZL_STRG_EXISTS"; break;
  case AD_RZL_STRG_ERROR: name = "AD_RZL_STRG_ERROR"; break;
  case AD_RZL_ACCESS_DENIED: name = "AD_RZL_ACCESS_DENIED"; break;
  default:
    // 22 bytes hold the longest name, AD_RZL_STRG_NOT_FOUND, with its terminator, and any int in
    // decimal.
    snprintf(buffer, 22, "%d", code);
    return buffer;
  }
  snprintf(buffer, 22, "%s", name);
  return name;
}

// Gives 1 when a short-text write or create targets the entry named FAV_COMPUTE_SERVER, and 0 for
// any other type or name.
unsigned char AdXStrgLoadBalance(const unsigned char *data) {
  if (data == nullptr || (data[0] != STRG_TYPE_WRITE_C && data[0] != STRG_TYPE_CREATE_C))
    return 0;
  static const char kName[] = "FAV_COMPUTE_SERVER  ";
  // The length byte bounds the compare and is itself capped at 20. A length of 20 compares the
  // whole padded name; a shorter one compares only its start.
  const int n = data[1] < AD_STRG_NAME_LEN ? data[1] : AD_STRG_NAME_LEN;
  return memcmp(data + 4, kName, static_cast<size_t>(n)) == 0 ? 1 : 0;
}
