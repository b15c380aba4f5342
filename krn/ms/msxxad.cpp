/*
 * Builds administration request blocks for the message server, sends them, and decodes the
 * answers. It also turns the server's statistics record into aligned text lines. Each request
 * builder wraps one AD record, holding an opcode and a blank-padded data field, into a block. The
 * Ask helper passes the same key buffer to MsSndAdmin and then to MsReceive. Profile answers are
 * walked with AdReadRec while its state reports more records, and the record data are joined into
 * the caller's value. The statistics converter reads 32-bit counters at fixed offsets and appends
 * one "label : value" line per counter through a bounded formatter.
 */
#include "krn/ms/msxxad.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "flat/kuvcoding.h"
#include "flat/strrfb.h"
#include "krn/ad/adxx.h"
#include "krn/ms/msxx.h"
#include "krn/ms/msxxtext.h"
#include "krn/ms/msxxtool.h"

namespace {

// One request record as a new block; null and 0 when it cannot be built.
int NewBlock(unsigned char opcode, const unsigned char *data, size_t len, unsigned char **block, int *length) {
  AD_REC r;
  // The record gets its defaults before opcode and data are set, so fields not touched here keep
  // AdInitRec's values.
  AdInitRec(&r);
  r.opcode = opcode;
  // The data field is blank-filled first, so a short name leaves trailing blanks; this is why
  // profile values keep the record's trailing blanks.
  memset(r.data, ' ', AD_DATA_LEN);
  if (len > 0)
    memcpy(r.data, data, std::min(len, static_cast<size_t>(AD_DATA_LEN)));
  // On a nonzero result from AdWriteRec both outputs are cleared. Callers can then tell failure by
  // the null block and 0 length, because the function itself returns 0 either way.
  if (AdWriteRec(&r, 1, block, length) != 0) {
    *block = nullptr;
    *length = 0;
  }
  return 0;
}

int Profile(unsigned char opcode, unsigned char **block, int *length, const char *name) {
  // A null name is sent as length 0, so the data field stays all blanks; strnlen cuts longer names
  // at AD_DATA_LEN.
  const char *n = name != nullptr ? name : "";
  return NewBlock(opcode, reinterpret_cast<const unsigned char *>(n), strnlen(n, AD_DATA_LEN), block, length);
}

// Sends a block as an administration message and receives its answer.
int Ask(unsigned char *block, int length, int timeout, unsigned char **answer, int *answer_len) {
  // The same key array is handed from the send to the receive, so the answer is taken by the key
  // the send used.
  unsigned char key[8] = {};
  int rc = MsSndAdmin(block, length, key);
  if (rc != 0)
    return rc;
  return MsReceive(answer, answer_len, key, nullptr, nullptr, timeout);
}

// KuvGetBe32's 32-bit result is reinterpreted as signed, so a value with the top bit set comes out
// negative.
int32_t Signed(const unsigned char *p) { return static_cast<int32_t>(KuvGetBe32(p)); }

// Formats behind what text already holds, within size; the characters added.
int Append(char *text, int size, int *len, const char *fmt, ...) KUV_PRINTF_LIKE(4, 5);
int Append(char *text, int size, int *len, const char *fmt, ...) {
  // Once the text holds size-1 characters, nothing more is written and 0 is returned; for example,
  // size 10 with len 9.
  if (*len >= size - 1)
    return 0;
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf always terminates within the given room, but it returns the length the full output
  // would have had.
  int n = vsnprintf(text + *len, static_cast<size_t>(size - *len), fmt, ap);
  va_end(ap);
  if (n < 0)
    return 0;
  // The count is clamped to what really fit. For example, size 10, len 4 and n 8 keep 5 characters
  // (10-1-4), and len becomes 9.
  n = std::min(n, size - 1 - *len);
  *len += n;
  return n;
}

} // namespace

int MsAdProfile(unsigned char **block, int *length, const char *name) {
  return Profile(AD_PROFILE, block, length, name);
}
int MsAdProfile2(unsigned char **block, int *length, const char *name) {
  return Profile(AD_PROFILE2, block, length, name);
}

// Time information has no data, so the record's data field stays all blanks.
int MsAdTimeInfo(unsigned char **block, int *length) { return NewBlock(AD_TIMEINFO, nullptr, 0, block, length); }

int MsAdClientList(unsigned char **block, int *length) {
  // The server list, list version 4.
  static const unsigned char kListRequest[4] = {5, 0, 4, 1};
  // The four bytes use the same prefix shape as a list answer, whose byte 2 MsAdRetClientEntry
  // reads as the version.
  return NewBlock(15, kListRequest, sizeof kListRequest, block, length);
}

// The result is the last data record's result byte, or the code of the last failing record when no
// data record came after it.
int MsIAdReadProfileAnswer(const unsigned char *answer, int answer_len, char *value, int size) {
  int state = AD_READ_FIRST, result = 0;
  bool first = true;
  do {
    AD_REC *rec = nullptr;
    // The first call starts at AD_READ_FIRST; each call moves state on, and the loop runs while it
    // reports AD_READ_MORE.
    int rc = AdReadRec(answer, answer_len, &state, &rec);
    if (rc != 0)
      return rc;
    // A null record means the answer holds no further records.
    if (rec == nullptr)
      break;
    if (rec->errno_ == 6)
      return 6;
    // A continue in a do-while jumps to the state test, so the loop reads on. The value is
    // untouched and first stays as it was, so a later data record still starts the value from the
    // beginning.
    if (rec->errno_ != 0 && rec->errno_ != 3) {
      result = rec->errno_;
      continue;
    }
    const char *text = reinterpret_cast<const char *>(rec->data);
    size_t n = strnlen(text, AD_DATA_LEN);
    // Only the first record of a PROFILE answer carries "name=value". For example, "abc=xyz" skips
    // 4 bytes and leaves "xyz". Without '=' everything is skipped, and the value starts empty.
    if (first && rec->opcode == AD_PROFILE) {
      // "name=value": the value only.
      const char *eq = static_cast<const char *>(memchr(text, '=', n));
      size_t skip = eq != nullptr ? static_cast<size_t>(eq - text) + 1 : n;
      text += skip;
      n -= skip;
    }
    if (value != nullptr && size > 0) {
      // The first data record overwrites the value and later ones are appended. strlen is bounded
      // because the value is always terminated within size.
      size_t have = first ? 0 : strlen(value);
      // The room left is size-1-have. For example, size 8, have 5 and n 10 take 2 bytes, leaving
      // the value at 7 characters plus its terminator.
      size_t take = std::min(n, static_cast<size_t>(size) - 1 - have);
      memcpy(value + have, text, take);
      value[have + take] = 0;
    }
    first = false;
    result = rec->errno_;
  } while (state == AD_READ_MORE);
  return result;
}

int MsIAdGetProfileValue(const char *name, char *value, int size, int variant, int timeout) {
  unsigned char *block = nullptr;
  int length = 0;
  // Any variant other than AD_PROFILE selects AD_PROFILE2.
  Profile(variant == AD_PROFILE ? AD_PROFILE : AD_PROFILE2, &block, &length, name);
  unsigned char *answer = nullptr;
  int answer_len = 0;
  int rc = Ask(block, length, timeout, &answer, &answer_len);
  return rc != 0 ? rc : MsIAdReadProfileAnswer(answer, answer_len, value, size);
}

int MsAdGetProfileValue(const char *name, char *value, int size) {
  // Both public getters use the default time-out of -1 for the answer.
  return MsIAdGetProfileValue(name, value, size, AD_PROFILE);
}
int MsAdGetProfileValue2(const char *name, char *value, int size) {
  return MsIAdGetProfileValue(name, value, size, AD_PROFILE2);
}

int MsAdGetTimeInfo(char *time_text, int *number1, char *text6, int *number2) {
  unsigned char *block = nullptr;
  int length = 0;
  // The request is sent with -1 as time-out; only the first answer record is read.
  MsAdTimeInfo(&block, &length);
  unsigned char *answer = nullptr;
  int answer_len = 0;
  int rc = Ask(block, length, -1, &answer, &answer_len);
  if (rc != 0)
    return rc;
  int state = AD_READ_FIRST;
  AD_REC *rec = nullptr;
  rc = AdReadRec(answer, answer_len, &state, &rec);
  if (rc != 0)
    return rc;
  // An answer without any record gives ADEINVAL.
  if (rec == nullptr)
    return ADEINVAL;
  const char *d = reinterpret_cast<const char *>(rec->data);
  // The fields are filled for result bytes 0, 3 and 6 only, but the result byte is returned in
  // every case.
  if (rec->errno_ == 0 || rec->errno_ == 3 || rec->errno_ == 6) {
    // The data field is read as columns: two 11-character numbers at 0 and 31, 14 time characters
    // at 11, and 6 characters at 25.
    if (number1 != nullptr)
      *number1 = AdStrToNum(d, 11);
    if (number2 != nullptr)
      *number2 = AdStrToNum(d + 31, 11);
    if (text6 != nullptr)
      memcpy(text6, d + 25, 6);
    if (time_text != nullptr)
      memcpy(time_text, d + 11, 14);
  }
  return rec->errno_;
}

// The list data start with a 4-byte prefix: byte 2 is the version, and the entries follow right
// after it.
int MsAdRetClientEntry(unsigned char *list_data, unsigned char **entries, int *version) {
  *version = list_data[2];
  *entries = list_data + 4;
  return 0;
}

int MsPrintHwb15_2(char *text, int size, const unsigned char *counter, const char *label) {
  // The 8 bytes are two signed parts, lowest first; when both are zero, no line is written and
  // text is untouched.
  const int32_t low = Signed(counter), high = Signed(counter + 4);
  if (low == 0 && high == 0)
    return 0;
  if (size <= 0)
    return 0;
  int len = 0;
  text[0] = 0;
  Append(text, size, &len, "%-20.20s : ", label);
  // The high part is printed, then the low part zero-padded to six digits. For example, high 3 and
  // low 42 print "3000042".
  if (high > 0)
    Append(text, size, &len, "%d%06d\n", high, low);
  else
    Append(text, size, &len, "%d\n", low);
  return len;
}

int MsPrintHwb15_4(char *text, int size, const unsigned char *counter, const char *label) {
  const int32_t p0 = Signed(counter), p1 = Signed(counter + 4), p2 = Signed(counter + 8), p3 = Signed(counter + 12);
  if (size <= 0)
    return 0;
  int len = 0;
  text[0] = 0;
  Append(text, size, &len, "%-20.20s : ", label);
  // The highest positive part leads and every lower part is padded to six digits. For example, p1
  // 2 and p0 5 print "2000005".
  if (p3 > 0)
    Append(text, size, &len, "%d%06d%06d%06d\n", p3, p2, p1, p0);
  else if (p2 > 0)
    Append(text, size, &len, "%d%06d%06d\n", p2, p1, p0);
  else if (p1 > 0)
    Append(text, size, &len, "%d%06d\n", p1, p0);
  else
    Append(text, size, &len, "%d\n", p0);
  return len;
}

int MsCnvtStatistik2Buffer(const unsigned char *s, char *text, int *size) {
  // Code 24 is also returned when *size has no room at all; in both cases nothing is written.
  if (s == nullptr || text == nullptr || size == nullptr)
    return 24;
  const int room = *size;
  if (room <= 0)
    return 24;
  text[0] = 0;
  int len = 0;
  // Both helpers write at the current end with the room left and add the characters written; a
  // zero counter adds no line.
  auto counter = [&](int at, const char *label) { len += MsPrintHwb15_2(text + len, room - len, s + at, label); };
  auto large = [&](int at, const char *label) { len += MsPrintHwb15_4(text + len, room - len, s + at, label); };
  // Byte 1 holds the record version and byte 0 the flag that statistics are active.
  const int version = s[1];
  Append(text, room, &len, "%-20.20s : %d\n", "server version", version);
  Append(text, room, &len, "%-20.20s : %d\n", "client version", 3);
  if (s[0] == 0) {
    Append(text, room, &len, "statistic not active");
  } else {
    // The large total sits at 4..19, followed by six 8-byte counters at 20..67.
    large(4, "#total requests");
    static const char *const kCounters[] = {"#error",        "#logins",       "#logouts",     "#send by name",
                                            "#send by type", "#adm messages"};
    for (int i = 0; i < 6; ++i)
      counter(20 + 8 * i, kCounters[i]);
    // Counts from the record are bounded by the room their fields have, so
    // that a damaged record is never read past its end.
    int n = version == 1 ? 50 : std::min(Signed(s + 68), (720 - 72) / 8);
    // Version 1 has 50 opcode counters. Otherwise the count at 68 is capped at (720-72)/8 = 81, so
    // the last one read is 712..719. A negative count prints none.
    for (int op = 0; op < n; ++op)
      counter(72 + 8 * op, AdOpcodeText(op));
    counter(720, "#mod types");
    counter(728, "#opcodes received");
    // The cap here is (1156-756)/8 = 50; opcode 50 lies at 756+8*49 = 1148..1155, just before the
    // keepalive counters.
    int m = version == 1 ? 19 : std::min(Signed(s + 744), (1156 - 756) / 8);
    char name[MS_TEXT_LEN];
    // Opcodes 2 to 4 are left out here and printed after "#opcodes send", so they appear in that
    // group.
    for (int op = 1; op <= m; ++op)
      if (op < 2 || op > 4)
        counter(756 + 8 * (op - 1), MsOpcodeText(op, name));
    counter(748, "UNKNOWN");
    counter(736, "#opcodes send");
    for (int op = 2; op <= 4 && op <= m; ++op)
      counter(756 + 8 * (op - 1), MsOpcodeText(op, name));
    counter(1156, "#send keepalive");
    counter(1164, "#rcvd keepalive");
    counter(1172, "#disc keepalive");
    large(1180, "#bytes read");
    large(1196, "#bytes written");
    // Only version 3 carries the client count at 1212 and two 30-byte wire texts at 1216 and 1246,
    // ending at 1276 = MS_STATISTIK_LEN.
    if (version == 3) {
      Append(text, room, &len, "%-20.20s : %d\n", "#no clients", Signed(s + 1212));
      char t[31];
      for (int at : {1216, 1246}) {
        int tl = 0;
        MsCpFromNet(t, 30, &tl, reinterpret_cast<const char *>(s + at), 30);
        // t has 31 bytes, so the terminator fits after the 30 converted characters.
        t[tl] = 0;
        Append(text, room, &len, "%-20.20s : %s", at == 1216 ? "start time" : "actual time", t);
      }
    }
  }
  *size = len + 1;
  // The count includes the terminator, as in *size.
  return len + 1;
}
