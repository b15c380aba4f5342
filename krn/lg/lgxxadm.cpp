// Entries of the message server's typed storage, read, written and deleted
// through storage requests in administration messages.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/ad/adxx.h"
#include "krn/adtl/adtlxx.h"
#include "krn/kuv/err.h"
#include "krn/lg/lgxx.h"
#include "krn/ms/msxx.h"
#include "krn/ms/msxxi.h"
#include "krn/ms/msxxtext.h"
#include "krn/ms/msxxtool.h"
#include "krn/rscp/rscpsce8.h"

namespace {

// Reads, writes and deletes entries of the message server's typed storage: integer entries of ten
// values, short texts, and long texts that arrive in parts. Each operation builds storage request
// records, sends them as one block through Exchange and interprets the reply records. Public Lg*
// calls check their arguments first, then run their work inside Framed, which can take the layer
// mutex, attaches to host and service, and detaches afterwards. Single reads go through ReadOne,
// writes and deletes through Decide, and listings through ReadAll, Sort and HandOut; HandOut hands
// results out in malloc'ed arrays. The *Adm functions expect the caller to be attached already.
constexpr auto Trc = MsITrc;

// The key as a request carries it: its first 20 characters, blank-padded.
std::string RequestKey(const char *key) {
  // strnlen stops at 20 characters even without a NUL, so a longer key is cut. For example, "ABC"
  // becomes "ABC" followed by 17 blanks.
  std::string k(key, strnlen(key, LG_KEY_LEN));
  k.resize(LG_KEY_LEN, ' ');
  return k;
}

// The public entry points reject both null and empty keys before any lock or attach.
bool BadKey(const char *key) { return key == nullptr || key[0] == 0; }

// Records LGEINVAL with the caller's line and name through LgISetErr and returns whatever that
// call returns.
int Invalid(int line, const char *func, const char *detail) {
  return LgISetErr(line, LGEINVAL, func, detail);
}

// Sends the records as one block and reads the reply's records: 0, -1
// (building or reading), -4 (no reply within the layer's time-out, recorded)
// or -101 (message server failure, code kept).
int Exchange(const char *func, const std::vector<AD_REC> &requests, std::vector<AD_REC> *replies) {
  unsigned char *block = nullptr;
  int len = 0;
  // All records go into the same block and length: the first is written with mode 1 and each later
  // one with mode 2.
  for (size_t i = 0; i < requests.size(); ++i)
    if (AdWriteRec(&requests[i], i == 0 ? 1 : 2, &block, &len) != 0) {
      Trc(1, "%s: AdWriteRec failed\n", func);
      return LGEINTERN;
    }
  std::vector<unsigned char> reply;
  // Inside the message server itself, the block is executed directly with a conversion for the
  // foreign code page instead of being sent. No time-out applies on this path.
  if (lg_client_is_msgserver) {
    unsigned char *out = nullptr;
    int out_len = 0;
    if (AdExecBlkConvSec(block, len, &out, &out_len, msBufForeignCodePage, 0) != 0 || out == nullptr) {
      Trc(1, "%s: AdExecBlkConvSec failed\n", func);
      return LGEINTERN;
    }
    // The reply is copied into a vector so the reading loop below works on a buffer this function
    // owns.
    reply.assign(out, out + out_len);
  } else {
    // MsSndAdmin fills this key, and MsReceive uses it to fetch the matching reply.
    unsigned char key[8] = {};
    int rc = MsSndAdmin(block, len, key);
    if (rc == 0) {
      unsigned char *data = nullptr;
      int dlen = 0;
      rc = MsReceive(&data, &dlen, key, nullptr, nullptr, lg_timeout);
      if (rc == 0)
        reply.assign(data, data + dlen);
    }
    // Both "no message" and a wake-up count as a time-out. The server code is kept in last_msrc,
    // and the recorded error names lg_timeout.
    if (rc == MSENOMSG || rc == MSEWAKEUP) {
      last_msrc = rc;
      LgISetErr(__LINE__, LGETIMEOUT, func, nullptr, lg_timeout);
      return LGETIMEOUT;
    }
    if (rc != 0) {
      char name[MS_TEXT_LEN];
      Trc(1, "%s: message server exchange (rc=%s)\n", func, MsIErrorText(rc, name));
      last_msrc = rc;
      return LGEMSLAYER;
    }
  }
  // AdReadRec is called repeatedly until it yields no record or a state other than AD_READ_MORE.
  // An empty reply yields no records and a result of 0.
  int state = AD_READ_FIRST;
  while (!reply.empty()) {
    AD_REC *rec = nullptr;
    if (AdReadRec(reply.data(), static_cast<int>(reply.size()), &state, &rec) != 0)
      return LGEINTERN;
    if (rec == nullptr)
      break;
    // Each record is stored by value, so replies keeps its own copies.
    replies->push_back(*rec);
    if (state != AD_READ_MORE)
      break;
  }
  return 0;
}

// Every request here starts from a record initialised by AdInitRec with the storage opcode, so
// only its data still needs building.
AD_REC StorageRecord() {
  AD_REC r;
  AdInitRec(&r);
  r.opcode = AD_RZL_STRG;
  return r;
}

// Two reads of the key, the second with the key in EBCDIC, so that a server
// of either character set finds it (only the first when run locally).
int ReadOne(const char *func, const char *key, bool integer, AD_REC *found) {
  // twin is converted in place from ASCII to EBCDIC, while k stays as sent.
  std::string k = RequestKey(key), twin = k;
  A7nToE8nInPlace(twin.data(), LG_KEY_LEN);
  std::vector<AD_REC> req;
  // Both requests travel in one block, so a single exchange covers both character sets.
  for (const std::string *name : {&k, &twin}) {
    if (lg_client_is_msgserver && name == &twin)
      break;
    AD_REC r = StorageRecord();
    int rc = integer ? AdtlStrgBldRqReadIntg(r.data, name->c_str()) : AdtlStrgBldRqReadText(r.data, name->c_str());
    if (rc != 0)
      return LGEINTERN;
    req.push_back(r);
  }
  std::vector<AD_REC> rep;
  int rc = Exchange(func, req, &rep);
  if (rc != 0)
    return rc;
  // The first reply with the storage opcode and no error wins. If none qualifies, the result is
  // LGENOENT.
  for (const AD_REC &r : rep)
    if (r.opcode == AD_RZL_STRG && r.errno_ == 0) {
      *found = r;
      return 0;
    }
  return LGENOENT;
}

// The first reply record decides a write or a delete.
int Decide(const char *func, const AD_REC &request) {
  std::vector<AD_REC> rep;
  int rc = Exchange(func, {request}, &rep);
  if (rc != 0)
    return rc;
  // An empty reply, or one whose first record has a different opcode, counts as not found.
  if (rep.empty() || rep[0].opcode != AD_RZL_STRG)
    return LGENOENT;
  // Only three server error codes get a result of their own; any other server error becomes
  // LGEINTERN.
  switch (rep[0].errno_) {
  case 0: return 0;
  case AD_RZL_STRG_NOT_FOUND: return LGENOENT;
  case AD_RZL_ACCESS_DENIED: return LGEACCESSDENIED;
  default: return LGEINTERN;
  }
}

// Attach, the work under the layer's mutex when locked, detach; a failure
// of the message server layer surfaces as -101.
template <typename Work> int Framed(const char *func, const char *host, const char *service, bool locked, Work work) {
  // The lock is taken first and released last, so the attach, the work and the detach all run
  // under it.
  if (locked) {
    int rc = LgILock(func);
    if (rc != 0)
      return rc;
  }
  // If the attach fails, the work is skipped, no detach is done, and the attach error is returned.
  int rc = LgIAttach(host, service);
  if (rc == 0) {
    rc = work();
    // For example, a time-out from Exchange leaves here as LGEMSLAYER, so callers see one code for
    // any trouble in the message server layer.
    if (rc == LGEINTERN || rc == LGETIMEOUT || rc == LGENOMEM)
      rc = LGEMSLAYER;
    LgIDetach(host, 0);
  }
  if (locked) {
    // An unlock failure is reported only if everything else succeeded; an earlier error takes
    // precedence.
    int urc = LgIUnlock(func);
    if (rc == 0)
      rc = urc;
  }
  return rc;
}

} // namespace

namespace {

// The key and value of a short-text reply record into a 60-byte buffer.
int FillTextAdm(const AD_REC &found, unsigned char *buffer, int raw, int *value_len) {
  char *name = nullptr, *text = nullptr;
  int name_size = 0, name_len = 0, text_size = 0, text_len = 0;
  if (AdtlStrgRspGetText(found.data, &name, &name_size, &name_len, &text, &text_size, &text_len) != 0)
    return LGEINTERN;
  // The buffer holds 20 key bytes followed by 40 value bytes. It is zeroed first, so keys and
  // values shorter than their fields end in NULs.
  memset(buffer, 0, LG_KEY_LEN + LG_TEXT_LEN);
  memcpy(buffer, name, static_cast<size_t>(name_len));
  // The entry's own stored length, never more than the field holds.
  int stored = found.data[3] < LG_TEXT_LEN ? found.data[3] : LG_TEXT_LEN;
  // In raw mode the stored length taken from the record data is used. Otherwise the length
  // reported by the response parser is used.
  if (raw) {
    memcpy(buffer + LG_KEY_LEN, text, static_cast<size_t>(stored));
    if (value_len != nullptr)
      *value_len = stored;
  } else {
    memcpy(buffer + LG_KEY_LEN, text, static_cast<size_t>(text_len));
    if (value_len != nullptr)
      *value_len = text_len;
  }
  return 0;
}

} // namespace

// The caller must already be attached. A read failure is returned unchanged and leaves the buffer
// untouched.
int LgIGetSingleTextAdm(const char *key, unsigned char *buffer, int raw, int *value_len) {
  AD_REC found;
  int rc = ReadOne("LgIGetSingleTextAdm", key, false, &found);
  return rc != 0 ? rc : FillTextAdm(found, buffer, raw, value_len);
}

int LgIGetShortText(const char *host, const char *service, const char *key, char *text, int size) {
  static const char func[] = "LgIGetShortText";
  unsigned char buf[LG_KEY_LEN + LG_TEXT_LEN];
  // No lock is taken here; LgGetShortTextSec holds it around this call.
  return Framed(func, host, service, false, [&] {
    int rc = LgIGetSingleTextAdm(key, buf, 0, nullptr);
    if (rc != 0)
      return rc;
    text[0] = 0;
    // A value can fill all 40 bytes with no NUL, so its length is bounded by the field.
    size_t n = strnlen(reinterpret_cast<char *>(buf + LG_KEY_LEN), LG_TEXT_LEN);
    // size must leave room for the terminating NUL. A 40-character value needs size 41, so
    // LgGetShortText, which passes 40, refuses such a value.
    if (static_cast<size_t>(size) <= n)
      return Invalid(__LINE__, func, "text does not fit (use LgGetShortTextSec)");
    memcpy(text, buf + LG_KEY_LEN, n);
    text[n] = 0;
    return 0;
  });
}

int LgIGetIntegerAdm(const char *key, int values[10]) {
  AD_REC found;
  int rc = ReadOne("LgIGetIntegerAdm", key, true, &found);
  if (rc != 0)
    return rc;
  // The parser fills int32_t values, and each one is then copied into the caller's int array.
  int32_t v[10];
  if (AdtlStrgRspGetIntg(found.data, nullptr, nullptr, nullptr, v) != 0)
    return LGEINTERN;
  for (int i = 0; i < 10; ++i)
    values[i] = v[i];
  return 0;
}

int LgIGetInteger(const char *host, const char *service, const char *key, int values[10]) {
  // This runs unlocked inside Framed; LgGetInteger takes the lock around it.
  return Framed("LgIGetInteger", host, service, false, [&] { return LgIGetIntegerAdm(key, values); });
}

int LgIDelAdm(const char *key, int type) {
  static const char func[] = "LgIDelAdm";
  // Type 1 deletes an integer entry and type 2 a short text. Any other type is reported through
  // LgIErrtxt and returns LGEINTERN without sending a request.
  if (type != 1 && type != 2) {
    snprintf(LgIErrtxt(), 256, "wrong mode (%d)", type);
    Trc(1, "%s: %s\n", func, LgIErrtxt());
    return LGEINTERN;
  }
  AD_REC r = StorageRecord();
  std::string k = RequestKey(key);
  int rc = type == 1 ? AdtlStrgBldRqDelIntg(r.data, k.c_str()) : AdtlStrgBldRqDelText(r.data, k.c_str());
  return rc != 0 ? LGEINTERN : Decide(func, r);
}

int LgGetInteger(const char *host, const char *service, const char *key, int values[10]) {
  static const char func[] = "LgGetInteger";
  if (values == nullptr)
    return Invalid(__LINE__, func, "intg = NULL");
  if (BadKey(key))
    return Invalid(__LINE__, func, "key = NULL or key[0] = 0");
  // The lock is taken here rather than in Framed, which LgIGetInteger calls with locked set to
  // false.
  int rc = LgILock(func);
  if (rc != 0)
    return rc;
  rc = LgIGetInteger(host, service, key, values);
  int urc = LgIUnlock(func);
  return rc != 0 ? rc : urc;
}

int LgGetInteger2(const char *host, const char *service, LG_INTEGER_ENTRY *entry) {
  if (entry == nullptr)
    return Invalid(__LINE__, "LgGetInteger2", "intg = NULL");
  // entry->key need not end in a NUL, so it is copied into a 21-byte buffer whose last byte stays
  // 0.
  char key[LG_KEY_LEN + 1] = {};
  memcpy(key, entry->key, LG_KEY_LEN);
  return LgGetInteger(host, service, key, entry->values);
}

int LgSetInteger(const char *host, const char *service, const char *key, const int values[10]) {
  static const char func[] = "LgSetInteger";
  if (values == nullptr)
    return Invalid(__LINE__, func, "intg = NULL");
  if (BadKey(key))
    return Invalid(__LINE__, func, "key = NULL or key[0] = 0");
  // Writes pass locked as true, so Framed takes the mutex itself.
  return Framed(func, host, service, true, [&] {
    AD_REC r = StorageRecord();
    int32_t v[10];
    for (int i = 0; i < 10; ++i)
      v[i] = values[i];
    if (AdtlStrgBldRqWriteIntg(r.data, RequestKey(key).c_str(), v) != 0)
      return LGEINTERN;
    return Decide(func, r);
  });
}

int LgSetShortText(const char *host, const char *service, const char *key, const char *text) {
  static const char func[] = "LgSetShortText";
  if (text == nullptr)
    return Invalid(__LINE__, func, "text = NULL");
  if (BadKey(key))
    return Invalid(__LINE__, func, "key = NULL or key[0] = 0");
  return Framed(func, host, service, true, [&] {
    AD_REC r = StorageRecord();
    // The request carries 40 bytes: the text cut there, NULs after it.
    char value[LG_TEXT_LEN] = {};
    // For example, a 50-character text sends only its first 40 characters, while a 5-character
    // text sends 5 bytes followed by 35 NULs.
    memcpy(value, text, strnlen(text, LG_TEXT_LEN));
    if (AdtlStrgBldRqWriteText(r.data, RequestKey(key).c_str(), value) != 0)
      return LGEINTERN;
    return Decide(func, r);
  });
}

namespace {
// Only the key is checked before LgIDelAdm runs under the lock. A missing entry reaches the caller
// as LGENOENT, since Framed passes that code through unchanged.
int Delete(const char *func, const char *host, const char *service, const char *key, int type) {
  if (BadKey(key))
    return Invalid(__LINE__, func, "key = NULL or key[0] = 0");
  return Framed(func, host, service, true, [&] { return LgIDelAdm(key, type); });
}
} // namespace

int LgDelInteger(const char *host, const char *service, const char *key) {
  return Delete("LgDelInteger", host, service, key, 1);
}
int LgDelShortText(const char *host, const char *service, const char *key) {
  return Delete("LgDelShortText", host, service, key, 2);
}

int LgGetShortTextSec(const char *host, const char *service, const char *key, char *text, int size) {
  static const char func[] = "LgGetShortTextSec";
  if (text == nullptr || size <= 0)
    return Invalid(__LINE__, func, "text = NULL");
  if (BadKey(key))
    return Invalid(__LINE__, func, "key = NULL or key[0] = 0");
  // The output is emptied before locking, so a failure of the lock or the attach still leaves an
  // empty string.
  text[0] = 0;
  int rc = LgILock(func);
  if (rc != 0)
    return rc;
  rc = LgIGetShortText(host, service, key, text, size);
  int urc = LgIUnlock(func);
  return rc != 0 ? rc : urc;
}

int LgGetShortText(const char *host, const char *service, const char *key, char *text) {
  // This assumes text holds 40 bytes. Since one byte must hold the NUL, a value of exactly 40
  // characters is refused.
  return LgGetShortTextSec(host, service, key, text, LG_TEXT_LEN);
}

int LgGetShortText2(const char *host, const char *service, LG_SHORT_TEXT_ENTRY *entry) {
  if (entry == nullptr)
    return Invalid(__LINE__, "LgGetShortText2", "text = NULL");
  char key[LG_KEY_LEN + 1] = {};
  memcpy(key, entry->key, LG_KEY_LEN);
  // entry->text gets a size of 40, so a value filling all 40 characters fails here just as it does
  // in LgGetShortText.
  return LgGetShortTextSec(host, service, key, entry->text, LG_TEXT_LEN);
}

namespace {

constexpr int kPage = 290;

// Selects which read-all request is built: all kinds, integers only, or short texts only.
enum class Kind { kAll, kInteger, kText };

// The good records (opcode 21, error byte 0) of every page of a read-all:
// pages of 290 with a start index until one comes back short; an empty
// first page gets the old-style request for everything once instead.
int ReadAll(const char *func, Kind kind, std::vector<AD_REC> *out) {
  // offset advances by the number of good records received. For example, it goes 0, then 290, then
  // 580 while each page comes back full.
  for (int offset = 0;;) {
    bool old_style = false;
    AD_REC r = StorageRecord();
    int rc;
    switch (kind) {
    case Kind::kInteger: rc = AdtlStrgBldRqReadallIntg2(r.data, offset, kPage); break;
    case Kind::kText: rc = AdtlStrgBldRqReadallText2(r.data, offset, kPage); break;
    default: rc = AdtlStrgBldRqReadall2(r.data, offset, kPage); break;
    }
    std::vector<AD_REC> rep;
    if (rc == 0)
      rc = Exchange(func, {r}, &rep);
    if (rc != 0)
      return rc;
    int got = 0;
    for (const AD_REC &x : rep)
      if (x.opcode == AD_RZL_STRG && x.errno_ == 0) {
        out->push_back(x);
        ++got;
      }
    // Only the first page can trigger the fallback. An empty later page simply ends the loop,
    // because got is then below a full page.
    if (offset == 0 && got == 0) {
      // A server without paging answers a page with nothing.
      old_style = true;
      r = StorageRecord();
      switch (kind) {
      case Kind::kInteger: rc = AdtlStrgBldRqReadallIntg(r.data); break;
      case Kind::kText: rc = AdtlStrgBldRqReadallText(r.data); break;
      default: rc = AdtlStrgBldRqReadall(r.data); break;
      }
      rep.clear();
      if (rc == 0)
        rc = Exchange(func, {r}, &rep);
      if (rc != 0)
        return rc;
      for (const AD_REC &x : rep)
        if (x.opcode == AD_RZL_STRG && x.errno_ == 0)
          out->push_back(x);
    }
    // After the fallback the loop always ends, whatever the fallback returned, so the old-style
    // request is sent at most once.
    if (old_style || got < kPage)
      return 0;
    offset += got;
  }
}

// A malloc'ed copy for the caller (null for none).
template <typename T> int HandOut(const char *func, const std::vector<T> &v, T **array, int *count) {
  // An empty list leaves *array and *count as the caller set them; the public callers preset them
  // to null and 0.
  if (v.empty())
    return 0;
  void *p = malloc(v.size() * sizeof(T));
  if (p == nullptr) {
    Trc(1, "%s: reallocR (rc=%s)\n", func, strerror(ENOMEM));
    return LGENOMEM;
  }
  // *array and *count are set only after the copy, so an allocation failure leaves them unchanged.
  memcpy(p, v.data(), v.size() * sizeof(T));
  *array = static_cast<T *>(p);
  *count = static_cast<int>(v.size());
  return 0;
}

// The key of a reply record without its padding (NUL after a shorter key).
void CopyKey(char *to, const unsigned char *data) {
  // The key starts at byte 4 of the record data, and trailing blanks are trimmed. For example,
  // "ABC" followed by 17 blanks comes back as "ABC" followed by 17 NULs, while a 20-character key
  // fills the field with no NUL.
  size_t n = strnlen(reinterpret_cast<const char *>(data + 4), LG_KEY_LEN);
  while (n > 0 && data[4 + n - 1] == ' ')
    --n;
  memset(to, 0, LG_KEY_LEN);
  memcpy(to, data + 4, n);
}

// Sorts reply records by their entry kind; a long text comes in parts
// (offset, length), joined into the entry the first part opened.
int Sort(const std::vector<AD_REC> &recs, std::vector<LG_INTEGER_ENTRY> *intg, std::vector<LG_SHORT_TEXT_ENTRY> *text,
         std::vector<LG_LONG_TEXT_ENTRY> *ltext) {
  for (const AD_REC &r : recs) {
    // A null output vector skips records of that kind, so one pass serves the integer, short-text
    // and combined listings.
    switch (AdtlStrgGetType(r.data)) {
    case AD_STRG_KIND_INTG: {
      if (intg == nullptr)
        break;
      LG_INTEGER_ENTRY e;
      int32_t v[10];
      if (AdtlStrgRspGetIntg(r.data, nullptr, nullptr, nullptr, v) != 0)
        return LGEINTERN;
      CopyKey(e.key, r.data);
      for (int i = 0; i < 10; ++i)
        e.values[i] = v[i];
      intg->push_back(e);
      break;
    }
    case AD_STRG_KIND_TEXT: {
      if (text == nullptr)
        break;
      LG_SHORT_TEXT_ENTRY e;
      char *value = nullptr;
      if (AdtlStrgRspGetText(r.data, nullptr, nullptr, nullptr, &value, nullptr, nullptr) != 0)
        return LGEINTERN;
      CopyKey(e.key, r.data);
      // All 40 value bytes are copied as they arrive, with no trimming.
      memcpy(e.text, value, LG_TEXT_LEN);
      text->push_back(e);
      break;
    }
    case AD_STRG_KIND_LONG_TEXT: {
      if (ltext == nullptr)
        break;
      // Byte 2 gives the part's offset within the long text, byte 3 gives its length, and the
      // part's data starts at byte 24.
      const int off = r.data[2], len = r.data[3];
      // A part that would reach past the long text field, or past the record's data after byte 24,
      // ends the sort with LGEINTERN.
      if (off + len > LG_LONG_TEXT_LEN || len > AD_DATA_LEN - 24)
        return LGEINTERN;
      char key[LG_KEY_LEN];
      CopyKey(key, r.data);
      // A new entry opens at offset 0, for the first long text, or when the key differs from the
      // last entry's key. Any other part extends the last entry, so all parts of one key must
      // arrive consecutively.
      if (off == 0 || ltext->empty() || memcmp(ltext->back().key, key, LG_KEY_LEN) != 0) {
        LG_LONG_TEXT_ENTRY e;
        memcpy(e.key, key, LG_KEY_LEN);
        // Any range of the text that no part fills stays blank.
        memset(e.text, ' ', LG_LONG_TEXT_LEN);
        ltext->push_back(e);
      }
      memcpy(ltext->back().text + off, r.data + 24, static_cast<size_t>(len));
      break;
    }
    default: break;
    }
  }
  return 0;
}

} // namespace

int LgIGetAllTextAdm(std::vector<LgTextAdm> *entries, int raw) {
  static const char func[] = "LgIGetAllTextAdm";
  // The caller must already be attached. On any failure, including a bad record partway through,
  // the list is emptied, so it never holds a partial result.
  entries->clear();
  std::vector<AD_REC> recs;
  int rc = ReadAll(func, Kind::kText, &recs);
  for (size_t i = 0; rc == 0 && i < recs.size(); ++i) {
    LgTextAdm e;
    rc = FillTextAdm(recs[i], e.buffer, raw, &e.value_len);
    if (rc == 0)
      entries->push_back(e);
  }
  if (rc != 0)
    entries->clear();
  return rc;
}

int LgGetAllInteger(const char *host, const char *service, int *no, LG_INTEGER_ENTRY **intg) {
  static const char func[] = "LgGetAllInteger";
  // The outputs are reset before validation, so a caller sees null and 0 after any failure.
  if (intg != nullptr)
    *intg = nullptr;
  if (no != nullptr)
    *no = 0;
  if (intg == nullptr)
    return Invalid(__LINE__, func, "intg = NULL");
  if (no == nullptr)
    return Invalid(__LINE__, func, "no = NULL");
  return Framed(func, host, service, false, [&] {
    std::vector<AD_REC> recs;
    std::vector<LG_INTEGER_ENTRY> v;
    int rc = ReadAll(func, Kind::kInteger, &recs);
    if (rc == 0)
      rc = Sort(recs, &v, nullptr, nullptr);
    return rc != 0 ? rc : HandOut(func, v, intg, no);
  });
}

int LgGetAllShortText(const char *host, const char *service, int *no, LG_SHORT_TEXT_ENTRY **text) {
  static const char func[] = "LgGetAllShortText";
  if (text != nullptr)
    *text = nullptr;
  if (no != nullptr)
    *no = 0;
  if (text == nullptr)
    return Invalid(__LINE__, func, "text = NULL");
  if (no == nullptr)
    return Invalid(__LINE__, func, "no = NULL");
  // Like the other listings, this runs without taking the layer's mutex.
  return Framed(func, host, service, false, [&] {
    std::vector<AD_REC> recs;
    std::vector<LG_SHORT_TEXT_ENTRY> v;
    int rc = ReadAll(func, Kind::kText, &recs);
    if (rc == 0)
      rc = Sort(recs, nullptr, &v, nullptr);
    return rc != 0 ? rc : HandOut(func, v, text, no);
  });
}

int LgGetAllAdm(const char *host, const char *service, int *intg_no, LG_INTEGER_ENTRY **intg, int *text_no,
                LG_SHORT_TEXT_ENTRY **text, int *ltext_no, LG_LONG_TEXT_ENTRY **ltext) {
  static const char func[] = "LgGetAllAdm";
  if (intg != nullptr)
    *intg = nullptr;
  if (text != nullptr)
    *text = nullptr;
  if (ltext != nullptr)
    *ltext = nullptr;
  for (int *n : {intg_no, text_no, ltext_no})
    if (n != nullptr)
      *n = 0;
  // The outputs are checked in this order, and the first null one is named in the error.
  const struct {
    const void *p;
    const char *detail;
  } checks[] = {{intg, "intg = NULL"}, {intg_no, "intg_no = NULL"}, {text, "text = NULL"},
                {text_no, "text_no = NULL"}, {ltext, "ltext = NULL"}, {ltext_no, "ltext_no = NULL"}};
  for (const auto &c : checks)
    if (c.p == nullptr)
      return Invalid(__LINE__, func, c.detail);
  return Framed(func, host, service, false, [&] {
    std::vector<AD_REC> recs;
    std::vector<LG_INTEGER_ENTRY> vi;
    std::vector<LG_SHORT_TEXT_ENTRY> vt;
    std::vector<LG_LONG_TEXT_ENTRY> vl;
    int rc = ReadAll(func, Kind::kAll, &recs);
    if (rc == 0)
      rc = Sort(recs, &vi, &vt, &vl);
    if (rc == 0)
      rc = HandOut(func, vi, intg, intg_no);
    if (rc == 0)
      rc = HandOut(func, vt, text, text_no);
    if (rc == 0)
      rc = HandOut(func, vl, ltext, ltext_no);
    // If a later HandOut fails, the arrays already handed out are freed, so the caller gets either
    // all three lists or none.
    if (rc != 0) {
      // What was read is freed.
      free(*intg);
      free(*text);
      free(*ltext);
      *intg = nullptr, *text = nullptr, *ltext = nullptr;
      *intg_no = *text_no = *ltext_no = 0;
    }
    return rc;
  });
}

int LgDumpAdm(const char *host, const char *service) {
  static const char func[] = "LgDumpAdm";
  // This attaches directly rather than through Framed, and no lock is taken.
  int rc = LgIAttach(host, service);
  if (rc != 0)
    return rc;
  AD_REC r = StorageRecord();
  if (AdtlStrgBldRqDump(r.data) != 0)
    return LGEINTERN;
  std::vector<AD_REC> rep;
  rc = Exchange(func, {r}, &rep);
  if (rc != 0)
    return rc;
  // Any reply record with a nonzero error, whatever its opcode, is reported as access denied.
  for (const AD_REC &x : rep)
    if (x.errno_ != 0)
      return LgISetErr(__LINE__, LGEACCESSDENIED, func, nullptr);
  return 0;
}
