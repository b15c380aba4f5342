/*
 * Serves the typed storage: each area holds three tables of named entries, with ten integers, a
 * 40-byte text or a 200-byte text per entry. Each call of AdIXStrg answers one request data area.
 * A handle owns an area plus the state of a running exchange. Current picks the handle set by
 * AdtlSetHdl or the built-in default, and the entry points that use them take strg_mtx. AdIXStrg
 * reads the header on a fresh call, or keeps the handle's state when the caller passes
 * AD_STAT_MORE back, and then hands the work to Dump, ReadAll or Single. Replies start as copies
 * of the request and end with AD_STAT_LAST unless a read has more records to send.
 */
#include "krn/adtl/adtlxxarea.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrcln.h"
#include "flat/kuvcoding.h"
#include "krn/ad/adxx.h"
#include "krn/ad/adxxcvt.h"
#include "krn/adtl/adtlxx.h"

namespace {

constexpr char kModuleFile[] = "krn/adtl/adtlxxarea";
#define ADTL_TRC_ERR(...) DpTrcErrAt(tf, kModuleFile, __LINE__, __VA_ARGS__)
#define Trc AdTrc

// A slot holds the 20-byte name first and the value right after it. A slot is free when its first
// byte is zero.
constexpr int kName = AD_STRG_NAME_LEN;
// Value offset in a request or reply data area, after the 4 header bytes and the name.
constexpr int kValue = 24;
// What a request record carries after its header and name.
constexpr int kRequestValue = AD_DATA_LEN - kValue;
// Tables stay below 2 GB, growth included.
constexpr int32_t kMaxSlots = 8000000;

// The handles, the areas and the current handle are shared by every thread;
// each call runs under this lock.
std::recursive_mutex strg_mtx;
// Default handle, used whenever no handle is set. Its area comes from AdtlInit or from the first
// request.
AdtlHdl local_strg;
// Handle chosen by AdtlSetHdl; null falls back to local_strg.
AdtlHdl *adtl_strg = nullptr;

AdtlHdl *Current() { return adtl_strg != nullptr ? adtl_strg : &local_strg; }

// ---- areas ------------------------------------------------------------------------------------

void FreeArea(AdtlStrgArea *a) {
  // Takes a partly built area too, since tables never allocated are null.
  if (a == nullptr)
    return;
  free(a->intg);
  free(a->text);
  free(a->long_text);
  free(a);
}

// A zero-filled table of n slots, traced; false (error trace) when it
// cannot be had.
bool AllocTable(unsigned char **table, int32_t n, int slot_len, const char *what) {
  static const char func[] = "AdtlIInit";
  // calloc multiplies n by slot_len itself and zero-fills, so every slot starts free.
  const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(slot_len);
  *table = static_cast<unsigned char *>(calloc(static_cast<size_t>(n), static_cast<size_t>(slot_len)));
  if (*table == nullptr) {
    ADTL_TRC_ERR("%s: malloc(%d) failed", func, static_cast<int>(bytes));
    return false;
  }
  Trc(2, "%s: allocate memory for %d %s (%d bytes at %p)\n", func, n, what, static_cast<int>(bytes),
      static_cast<void *>(*table));
  return true;
}

int SetUp(AdtlHdl *h, int max_intg, int max_text, int max_long_text) {
  static const char func[] = "AdtlIInit";
  Trc(2, "%s: Initialize storage area\n", func);
  // Favourite short texts may take slots from 0, other texts only from ADTL_FAV_SLOTS. A text
  // table smaller than that gets that many more slots before the range check.
  if (max_text < ADTL_FAV_SLOTS) {
    max_text += ADTL_FAV_SLOTS;
    Trc(2, "%s: adjust short text entries to %d\n", func, max_text);
  }
  // Sizes are checked after the adjustment. A negative size or one above kMaxSlots fails before
  // anything is allocated.
  if (max_intg < 0 || max_text < 0 || max_long_text < 0 || max_intg > kMaxSlots || max_text > kMaxSlots ||
      max_long_text > kMaxSlots) {
    ADTL_TRC_ERR("%s: bad table sizes (%d, %d, %d)", func, max_intg, max_text, max_long_text);
    return AD_STRG_NOT_INITED;
  }
  AdtlStrgArea *a = static_cast<AdtlStrgArea *>(calloc(1, sizeof(AdtlStrgArea)));
  if (a == nullptr) {
    ADTL_TRC_ERR("%s: malloc failed", func);
    return AD_STRG_NOT_INITED;
  }
  a->version = 1;
  a->size = static_cast<int32_t>(sizeof(AdtlStrgArea));
  a->name_len = kName;
  a->max_intg = max_intg;
  a->max_text = max_text;
  a->text_len = AD_STRG_TEXT_LEN;
  a->max_long_text = max_long_text;
  a->long_text_len = AD_STRG_LONG_TEXT_LEN;
  // The integer and long-text tables may start empty (size 0, null pointer) and grow on their
  // first write. The short-text table is always allocated. Any failure frees what was already
  // allocated.
  if ((max_intg > 0 && !AllocTable(&a->intg, max_intg, ADTL_INTG_SLOT_LEN, "integer values")) ||
      !AllocTable(&a->text, max_text, ADTL_TEXT_SLOT_LEN, "short text values") ||
      (max_long_text > 0 && !AllocTable(&a->long_text, max_long_text, ADTL_LONG_TEXT_SLOT_LEN, "long text values"))) {
    FreeArea(a);
    return AD_STRG_NOT_INITED;
  }
  *h = AdtlHdl{};
  // The handle was reset to zero just above, so any exchange state left from before is gone; the
  // handle then owns the new area.
  h->area = a;
  return 0;
}

// ---- tables -----------------------------------------------------------------------------------

// One table of an area, seen through references to its fields.
struct Table {
  // The fields are references into the area. A Table copied by value, as Put and Delete take it,
  // still updates the area's pointer, size and peek when it grows or repeeks.
  unsigned char *&slots;
  int32_t &max;
  // peek is one past the highest used slot. Scans for entries stop there, while free-slot searches
  // go up to max.
  int32_t &peek;
  int slot_len;
  const char *growth_trace;
  unsigned char *Slot(int i) const { return slots + static_cast<size_t>(i) * static_cast<size_t>(slot_len); }
  // A deleted entry has only its name zeroed, so the first byte decides.
  bool Used(int i) const { return Slot(i)[0] != 0; }

  // Linear search over used slots below peek, comparing all 20 name bytes.
  int Find(const unsigned char *name) const {
    for (int i = 0; i < peek; ++i)
      if (Used(i) && memcmp(Slot(i), name, kName) == 0)
        return i;
    return -1;
  }
  // The first used slot at or after i, below the peek; -1 when none.
  int NextUsed(int i) const {
    for (; i < peek; ++i)
      if (Used(i))
        return i;
    return -1;
  }
  // Searches up to max, not peek, so free slots above the peek are found.
  int FreeFrom(int i) const {
    for (; i < max; ++i)
      if (!Used(i))
        return i;
    return -1;
  }
  // Walks down from max to the last used slot. Example: with max 400 and slots 0 and 5 used, peek
  // becomes 6; an empty table gives 0.
  void Repeek() {
    int p = max;
    while (p > 0 && !Used(p - 1))
      --p;
    peek = p;
  }
  // 200 further zero-filled slots; the first of them, or -1 (nothing
  // changed) when the table cannot grow.
  int Grow() {
    // Growth past kMaxSlots is refused, and a realloc failure leaves slots and max as they were.
    // Pointers from Slot taken before a growth must be fetched again after it.
    if (max > kMaxSlots - ADTL_GROWTH)
      return -1;
    const int32_t n = max + ADTL_GROWTH;
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(slot_len);
    unsigned char *p = static_cast<unsigned char *>(realloc(slots, bytes));
    if (p == nullptr)
      return -1;
    const int first = max;
    slots = p;
    // Only the added slots are cleared, as realloc leaves them undefined.
    memset(Slot(first), 0, static_cast<size_t>(ADTL_GROWTH) * static_cast<size_t>(slot_len));
    max = n;
    Trc(2, growth_trace, n, static_cast<int>(bytes), static_cast<void *>(slots));
    return first;
  }
};

// Each view carries its slot length and the trace line for its growth.
Table Intg(AdtlStrgArea *a) {
  return {a->intg, a->max_intg, a->peek_intg, ADTL_INTG_SLOT_LEN,
          "WriteI: reallocate memory for %d integer values (%d bytes at %p)\n"};
}
Table Text(AdtlStrgArea *a) {
  return {a->text, a->max_text, a->peek_text, ADTL_TEXT_SLOT_LEN,
          "WriteC: reallocate memory for %d short text values (%d bytes at %p)\n"};
}
Table LongText(AdtlStrgArea *a) {
  return {a->long_text, a->max_long_text, a->peek_long_text, ADTL_LONG_TEXT_SLOT_LEN,
          "WriteLC: reallocate memory for %d long text values (%d bytes at %p)\n"};
}

// A slot for a new entry: the first free one from `from`, else the first
// of 200 new ones. -1 when the table cannot grow.
int NewSlot(Table &t, int from) {
  // Example: with max 10 and all ten slots used, FreeFrom gives -1, the table grows to 10 +
  // ADTL_GROWTH slots, and slot 10 is returned.
  int i = t.FreeFrom(from);
  if (i < 0)
    i = t.Grow();
  return i;
}

// A short text whose value starts with the 9-byte eyecatcher is a favourite.
bool IsFavourite(const unsigned char *value) {
  return memcmp(value, AD_FAV_EYECATCHER, AD_FAV_EYECATCHER_LEN) == 0;
}

// Slots hold the integers in host order; replies carry them big-endian at bytes 24 to 63.
void IntsToReply(const unsigned char *slot, unsigned char *reply) {
  for (int i = 0; i < AD_STRG_INTG_COUNT; ++i) {
    int32_t v;
    memcpy(&v, slot + kName + 4 * i, 4);
    KuvPutBe32(reply + kValue + 4 * i, static_cast<uint32_t>(v));
  }
}

void IntsFromRequest(const unsigned char *request, unsigned char *slot) {
  for (int i = 0; i < AD_STRG_INTG_COUNT; ++i) {
    const int32_t v = static_cast<int32_t>(KuvGetBe32(request + kValue + 4 * i));
    memcpy(slot + kName + 4 * i, &v, 4);
  }
}

// Long texts are read in parts of 70, 70 and 60 bytes.
int PartLen(int offset) { return offset < 140 ? 70 : 60; }
// Offsets run 0, 70, 140 and back to 0. A return to 0 marks the end of a text.
int NextPart(int offset) { return offset == 0 ? 70 : offset == 70 ? 140 : 0; }

// Sets the reply's name from the slot, bytes 2 and 3 to the part's offset and length, and the
// value from the slot's text at that offset. The type byte is the caller's to set.
void PartToReply(const unsigned char *slot, int offset, unsigned char *reply) {
  const int n = PartLen(offset);
  memcpy(reply + 4, slot, kName);
  reply[2] = static_cast<unsigned char>(offset);
  reply[3] = static_cast<unsigned char>(n);
  memset(reply + kValue, ' ', static_cast<size_t>(n));
  memcpy(reply + kValue, slot + kName + offset, static_cast<size_t>(n));
}

// ---- single operations ------------------------------------------------------------------------

bool Writes(int kind) {
  // Write, delete and create types, which a caller at level 1 may not send.
  return (kind >= STRG_TYPE_WRITE_I && kind <= STRG_TYPE_WRITE_LC) ||
         (kind >= STRG_TYPE_DEL_I && kind <= STRG_TYPE_DEL_LC) ||
         (kind >= STRG_TYPE_CREATE_I && kind <= STRG_TYPE_CREATE_LC);
}

// Null marks a type Single cannot serve; Single then answers AD_STRG_ERROR.
const char *OpName(int kind) {
  switch (kind) {
  case STRG_TYPE_READ_I: return "READ_I";
  case STRG_TYPE_READ_C: return "READ_C";
  case STRG_TYPE_READ_LC: return "READ_LC";
  case STRG_TYPE_WRITE_I: return "WRITE_I";
  case STRG_TYPE_WRITE_C: return "WRITE_C";
  case STRG_TYPE_WRITE_LC: return "WRITE_LC";
  case STRG_TYPE_DEL_I: return "DEL_I";
  case STRG_TYPE_DEL_C: return "DEL_C";
  case STRG_TYPE_DEL_LC: return "DEL_LC";
  case STRG_TYPE_CREATE_I: return "CREATE_I";
  case STRG_TYPE_CREATE_C: return "CREATE_C";
  case STRG_TYPE_CREATE_LC: return "CREATE_LC";
  default: return nullptr;
  }
}

void TextFromRequest(const unsigned char *request, unsigned char *slot) {
  memcpy(slot + kName, request + kValue, AD_STRG_TEXT_LEN);
}

// Writes or creates the entry the request names; a new one takes the first
// free slot from `from`.
int Put(Table t, const unsigned char *rq, bool create, int from,
        void (*value)(const unsigned char *request, unsigned char *slot)) {
  // An existing entry is found anywhere below peek, the favourite range included, and its value is
  // overwritten in place. A create refuses it with AD_RZL_STRG_EXISTS.
  int i = t.Find(rq + 4);
  if (i >= 0) {
    if (create)
      return AD_RZL_STRG_EXISTS;
    value(rq, t.Slot(i));
    return 0;
  }
  if ((i = NewSlot(t, from)) < 0)
    return AD_RZL_STRG_ERROR;
  // A new slot gets its name before Repeek, so it counts as used and peek can rise to it. The
  // value function then writes the whole value, leaving nothing of a deleted entry.
  memcpy(t.Slot(i), rq + 4, kName);
  value(rq, t.Slot(i));
  t.Repeek();
  return 0;
}

int WriteLongText(AdtlStrgArea *a, const unsigned char *rq, bool create) {
  // Byte 2 is the part's offset into the 200-byte value. An offset of exactly 200 gives length 0,
  // so only the name of a new entry is stored.
  const int off = rq[2];
  if (off > AD_STRG_LONG_TEXT_LEN)
    return AD_RZL_STRG_ERROR;
  // The part ends at the value's end and at the request's end.
  int len = rq[3];
  if (len > AD_STRG_LONG_TEXT_LEN - off)
    len = AD_STRG_LONG_TEXT_LEN - off;
  // kRequestValue is AD_DATA_LEN - 24. Example: offset 140 with length 70 is cut to 60, while
  // offset 0 with 70 stays 70.
  if (len > kRequestValue)
    len = kRequestValue;
  Table t = LongText(a);
  int i = t.Find(rq + 4);
  unsigned char *text;
  if (i >= 0) {
    if (create)
      return AD_RZL_STRG_EXISTS;
    text = t.Slot(i) + kName;
    // Everything from the offset to the end is blanked before the copy. Writing part 0 therefore
    // blanks the whole old value, and parts written in the order 0, 70, 140 rebuild it.
    memset(text + off, ' ', static_cast<size_t>(AD_STRG_LONG_TEXT_LEN - off));
  } else {
    if ((i = NewSlot(t, 0)) < 0)
      return AD_RZL_STRG_ERROR;
    memcpy(t.Slot(i), rq + 4, kName);
    // A reused slot still holds the text of the entry deleted from it.
    text = t.Slot(i) + kName;
    memset(text, ' ', AD_STRG_LONG_TEXT_LEN);
    t.Repeek();
  }
  memcpy(text + off, rq + kValue, static_cast<size_t>(len));
  return 0;
}

int Delete(Table t, const unsigned char *name) {
  const int i = t.Find(name);
  if (i < 0)
    return AD_RZL_STRG_NOT_FOUND;
  // Only the name is cleared; the value bytes stay until the slot is reused.
  memset(t.Slot(i), 0, kName);
  t.Repeek();
  return 0;
}

// The reply starts as a copy of the request, so on an error it still carries the request's header
// and name.
int Single(AdtlHdl *h, const unsigned char *rq, unsigned char *rp, unsigned char *status, int level) {
  static const char func[] = "AdIXStrg";
  AdtlStrgArea *a = h->area;
  memcpy(rp, rq, AD_DATA_LEN);
  const char *op = OpName(h->kind);
  if (op == nullptr)
    return AD_STRG_ERROR;
  Trc(2, "%s: %s\n", func, op);
  // Level 1 may read but not change. This check comes before the name check, so any change at
  // level 1 is denied.
  if (Writes(h->kind) && level == 1)
    return AD_RZL_ACCESS_DENIED;
  // Used only to bound the name in the trace below.
  const int name_len = rq[1] < kName ? rq[1] : kName;
  // An empty name would match the names of freed slots.
  if (rq[4] == 0)
    return AD_STRG_INVALID_ARG;
  int rc = AD_STRG_ERROR, i;
  switch (h->kind) {
  case STRG_TYPE_READ_I:
    rc = AD_RZL_STRG_NOT_FOUND;
    if ((i = Intg(a).Find(rq + 4)) >= 0) {
      IntsToReply(Intg(a).Slot(i), rp);
      rc = 0;
    }
    break;
  case STRG_TYPE_READ_C:
    rc = AD_RZL_STRG_NOT_FOUND;
    if ((i = Text(a).Find(rq + 4)) >= 0) {
      memcpy(rp + 4, Text(a).Slot(i), kName + AD_STRG_TEXT_LEN);
      rc = 0;
    }
    break;
  case STRG_TYPE_READ_LC:
    rc = AD_RZL_STRG_NOT_FOUND;
    // Offset and length go into the reply before the search, so a missing name still reports the
    // part it stands for.
    rp[2] = static_cast<unsigned char>(h->offset);
    rp[3] = static_cast<unsigned char>(PartLen(h->offset));
    if ((i = LongText(a).Find(rq + 4)) >= 0) {
      PartToReply(LongText(a).Slot(i), h->offset, rp);
      rc = 0;
    }
    // The offset moves on even when the name is missing, so a long-text read always takes three
    // records. h->offset keeps the position between calls while the caller passes AD_STAT_MORE
    // back.
    h->offset = NextPart(h->offset);
    *status = h->offset != 0 ? AD_STAT_MORE : AD_STAT_LAST;
    break;
  case STRG_TYPE_WRITE_I:
  case STRG_TYPE_CREATE_I:
    rc = Put(Intg(a), rq, h->kind == STRG_TYPE_CREATE_I, 0, IntsFromRequest);
    break;
  case STRG_TYPE_WRITE_C:
  case STRG_TYPE_CREATE_C:
    // Favourites take the first free slot from 0, other short texts only from ADTL_FAV_SLOTS up.
    // This keeps the low slots for favourites while they are free.
    rc = Put(Text(a), rq, h->kind == STRG_TYPE_CREATE_C, IsFavourite(rq + kValue) ? 0 : ADTL_FAV_SLOTS,
             TextFromRequest);
    break;
  case STRG_TYPE_WRITE_LC:
  case STRG_TYPE_CREATE_LC:
    rc = WriteLongText(a, rq, h->kind == STRG_TYPE_CREATE_LC);
    break;
  case STRG_TYPE_DEL_I:
    rc = Delete(Intg(a), rq + 4);
    break;
  case STRG_TYPE_DEL_C:
    rc = Delete(Text(a), rq + 4);
    break;
  case STRG_TYPE_DEL_LC:
    rc = Delete(LongText(a), rq + 4);
    break;
  }
  Trc(2, "%s: Name: %.*s\n", func, name_len, reinterpret_cast<const char *>(rq + 4));
  return rc;
}

// ---- read-all ---------------------------------------------------------------------------------

bool ReadAllKind(int kind) {
  // Types 11 to 13 and 15 to 17. The all-kind types 10 and 20 have been mapped to READALL_I before
  // this is asked.
  return (kind >= STRG_TYPE_READALL_I && kind <= STRG_TYPE_READALL_LC) ||
         (kind >= STRG_TYPE_READALL_OFFSET_I && kind <= STRG_TYPE_READALL_OFFSET_LC);
}

// Ends a reply once max_elems records were answered (0: no bound).
unsigned char StatusAfter(const AdtlHdl *h) {
  // count counts reply records, and a long text counts as three. Example: max_elems 2 answers two
  // integers and then LAST, even if more are stored.
  return h->max_elems > 0 && h->count >= h->max_elems ? AD_STAT_LAST : AD_STAT_MORE;
}

// One record of a read-all of long texts: each used long text as its three
// parts in slot order; a text is answered whole even when max_elems is
// reached within it, so that a caller stepping on by whole texts misses none.
int ReadAllLongText(AdtlHdl *h, unsigned char *rp, unsigned char *status, uint32_t &skip) {
  // h->idx is the slot of the text being sent while h->offset is not 0, and the slot to search
  // from when it is 0.
  Table t = LongText(h->area);
  if (h->idx < 0 || h->idx > t.max)
    return AD_STRG_INVALID_ARG;
  rp[0] = STRG_TYPE_READ_LC;
  if (h->offset != 0 && (h->idx >= t.peek || !t.Used(h->idx)))
    h->offset = 0; // the text was deleted between two records
  if (h->offset == 0) {
    int i = t.NextUsed(h->idx);
    // skip is ReadAll's variable, taken by reference, so entries skipped here come off the same
    // count. Only whole texts are skipped.
    while (skip > 0 && i >= 0) {
      --skip;
      i = t.NextUsed(i + 1);
    }
    // With no text left, the reply reports part 0 as not found and ends the exchange.
    if (i < 0) {
      h->idx = t.max;
      rp[2] = 0;
      rp[3] = static_cast<unsigned char>(PartLen(0));
      *status = AD_STAT_LAST;
      return AD_RZL_STRG_NOT_FOUND;
    }
    h->idx = i;
  }
  PartToReply(t.Slot(h->idx), h->offset, rp);
  h->offset = NextPart(h->offset);
  ++h->count;
  // The second and third parts always go out as MORE; only after the third does max_elems decide.
  // Example: max_elems 4 with two texts sends records counted 1 to 3, then 4 to 6, the last with
  // LAST.
  if (h->offset != 0) {
    *status = AD_STAT_MORE;
  } else {
    ++h->idx;
    *status = StatusAfter(h);
  }
  return 0;
}

// skip is nonzero only on the first call of an exchange. It lives in this parameter, so a skip
// left over after one table carries into the next. Example: skip 5 with three integers ends the
// integer table with 2 left, which then pass over the first two short texts.
int ReadAll(AdtlHdl *h, const unsigned char *rq, unsigned char *rp, unsigned char *status, uint32_t skip) {
  static const char func[] = "AdIXStrg";
  AdtlStrgArea *a = h->area;
  memcpy(rp, rq, AD_DATA_LEN);
  for (;;) {
    // The plain and offset read-all types both name the kind here; any other kind is a long-text
    // one.
    const bool intg = h->kind == STRG_TYPE_READALL_I || h->kind == STRG_TYPE_READALL_OFFSET_I;
    const bool text = h->kind == STRG_TYPE_READALL_C || h->kind == STRG_TYPE_READALL_OFFSET_C;
    if (!intg && !text) {
      Trc(2, "%s: READALL_LC\n", func);
      return ReadAllLongText(h, rp, status, skip);
    }
    Trc(2, intg ? "%s: READALL_I\n" : "%s: READALL_C\n\n", func);
    Table t = intg ? Intg(a) : Text(a);
    // h->idx starts from byte 2 of the request, so a start slot above the table size is refused.
    if (h->idx < 0 || h->idx > t.max)
      return AD_STRG_INVALID_ARG;
    // Each record is answered as a single read of its kind, which the client parsers accept.
    rp[0] = static_cast<unsigned char>(intg ? STRG_TYPE_READ_I : STRG_TYPE_READ_C);
    int i = t.NextUsed(h->idx);
    while (skip > 0 && i >= 0) {
      --skip;
      i = t.NextUsed(i + 1);
    }
    if (i >= 0) {
      if (intg) {
        memcpy(rp + 4, t.Slot(i), kName);
        IntsToReply(t.Slot(i), rp);
      } else {
        memcpy(rp + 4, t.Slot(i), kName + AD_STRG_TEXT_LEN);
      }
      // The next call resumes after this slot. Entries written or deleted meanwhile are seen as
      // they stand then.
      h->idx = i + 1;
      ++h->count;
      *status = StatusAfter(h);
      return 0;
    }
    // For a read-all of one kind, running out ends the exchange with NOT_FOUND.
    h->idx = t.max;
    if (h->type != STRG_TYPE_READALL && h->type != STRG_TYPE_READALL_OFFSET) {
      *status = AD_STAT_LAST;
      return AD_RZL_STRG_NOT_FOUND;
    }
    // A read-all of every kind goes on with the next table in this call.
    h->idx = 0;
    // Integers lead to short texts, and short texts to long texts. rp[0] was set for the finished
    // kind, so the reply is copied from the request again.
    h->kind = intg ? STRG_TYPE_READALL_C : STRG_TYPE_READALL_LC;
    memcpy(rp, rq, AD_DATA_LEN);
  }
}

// ---- dump -------------------------------------------------------------------------------------

void Dump(AdtlStrgArea *a) {
  // Traced at level 1: each used slot below each peek, with its index, name and value.
  Trc(1, "-----------  Adm Storage Area  -----------\n");
  Trc(1, "------------------------------------------\n");
  Table ti = Intg(a);
  Trc(1, " Integer storage : peek=%d max=%d at %p\n", ti.peek, ti.max, static_cast<void *>(ti.slots));
  for (int i = 0; i < ti.peek; ++i) {
    if (!ti.Used(i))
      continue;
    int32_t v[AD_STRG_INTG_COUNT];
    memcpy(v, ti.Slot(i) + kName, sizeof v);
    Trc(1, "%4d %.*s [%d] [%d] [%d] [%d] [%d] [%d] [%d] [%d] [%d] [%d]\n", i, kName,
        reinterpret_cast<const char *>(ti.Slot(i)), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
  }
  Table tt = Text(a);
  Trc(1, " Short text storage : peek=%d max=%d at %p\n", tt.peek, tt.max, static_cast<void *>(tt.slots));
  for (int i = 0; i < tt.peek; ++i)
    if (tt.Used(i))
      Trc(1, "%4d %.*s %.*s\n", i, kName, reinterpret_cast<const char *>(tt.Slot(i)), AD_STRG_TEXT_LEN,
          reinterpret_cast<const char *>(tt.Slot(i) + kName));
  Table tl = LongText(a);
  Trc(1, " Long text storage : peek=%d max=%d at %p\n", tl.peek, tl.max, static_cast<void *>(tl.slots));
  for (int i = 0; i < tl.peek; ++i)
    if (tl.Used(i))
      Trc(1, "%4d %.*s %.*s\n", i, kName, reinterpret_cast<const char *>(tl.Slot(i)), AD_STRG_LONG_TEXT_LEN,
          reinterpret_cast<const char *>(tl.Slot(i) + kName));
}

// "STRG_TYPE_..." for a known request type, else "".
void TypeName(int type, char *out, size_t size) {
  // Only a result starting with TYPE_ counts as a known name; anything else, such as a number,
  // leaves the trace text empty.
  const char *n = AdStrgText(type);
  if (strncmp(n, "TYPE_", 5) == 0)
    snprintf(out, size, "STRG_%s", n);
  else
    out[0] = '\0';
}

} // namespace

// Sets up the default handle once. A later call returns 0 and changes nothing, whatever sizes it
// passes.
int AdtlInit(int max_intg, int max_text, int max_long_text) {
  std::lock_guard<std::recursive_mutex> g(strg_mtx);
  if (local_strg.area != nullptr)
    return 0;
  return SetUp(&local_strg, max_intg, max_text, max_long_text);
}

// Only the default handle's area is freed. The next request that uses that handle sets up a new
// area with ADTL_GROWTH slots per table.
void AdtlFree(void) {
  std::lock_guard<std::recursive_mutex> g(strg_mtx);
  Trc(2, "AdtlFree: free adtl storage\n");
  FreeArea(local_strg.area);
  local_strg.area = nullptr;
}

// The new handle owns its own area and is not made current; AdtlSetHdl does that.
AdtlHdl *AdtlCreateHdl(int max_intg, int max_text, int max_long_text) {
  AdtlHdl *h = static_cast<AdtlHdl *>(calloc(1, sizeof(AdtlHdl)));
  if (h == nullptr)
    return nullptr;
  Trc(2, "AdtlCreateHdl: maxIntg=%u, maxText=%u, maxLongText=%u, hdl=%p\n", static_cast<unsigned>(max_intg),
      static_cast<unsigned>(max_text), static_cast<unsigned>(max_long_text), static_cast<void *>(h));
  if (SetUp(h, max_intg, max_text, max_long_text) != 0) {
    free(h);
    return nullptr;
  }
  return h;
}

void AdtlDestroyHdl(AdtlHdl **hdl) {
  if (hdl == nullptr || *hdl == nullptr)
    return;
  std::lock_guard<std::recursive_mutex> g(strg_mtx);
  Trc(2, "AdtlDestroyHdl: %p\n", static_cast<void *>(*hdl));
  if (*hdl == &local_strg) {
    // The default handle is not the caller's to free: only its area goes.
    FreeArea(local_strg.area);
    local_strg.area = nullptr;
  } else {
    // A handle being destroyed stops being current, so later requests fall back to the default.
    if (adtl_strg == *hdl)
      adtl_strg = nullptr;
    FreeArea((*hdl)->area);
    free(*hdl);
  }
  *hdl = nullptr;
}

// Null returns requests to the default handle. A running exchange is held in the handle it began
// on.
void AdtlSetHdl(AdtlHdl *hdl) {
  std::lock_guard<std::recursive_mutex> g(strg_mtx);
  Trc(2, "AdtlSetHdl: %p\n", static_cast<void *>(hdl));
  adtl_strg = hdl;
}

// fn runs under the lock. Because the mutex is recursive, fn may call this file's storage
// functions on the same thread without deadlock. area is null when the current handle has none
// yet.
void AdtlIWithArea(void (*fn)(const AdtlStrgArea *area, void *context), void *context) {
  std::lock_guard<std::recursive_mutex> g(strg_mtx);
  fn(Current()->area, context);
}

int AdXStrg(const unsigned char *request, unsigned char *reply, unsigned char *status) {
  // Level 3 allows every request type; only level 1 is restricted.
  return AdIXStrg(request, reply, status, 3);
}

int AdXStrgSec(const unsigned char *request, unsigned char *reply, unsigned char *status, int level) {
  return AdIXStrg(request, reply, status, level);
}

int AdIXStrg(const unsigned char *rq, unsigned char *rp, unsigned char *status, int level) {
  static const char func[] = "AdIXStrg";
  // Checked before locking; 2 is returned with nothing touched.
  if (rq == nullptr || rp == nullptr || status == nullptr)
    return AD_STRG_INVALID_ARG;
  std::lock_guard<std::recursive_mutex> g(strg_mtx);
  AdtlHdl *h = Current();
  // A handle with no area gets one on first use, with ADTL_GROWTH slots in each table.
  if (h->area == nullptr && SetUp(h, ADTL_GROWTH, ADTL_GROWTH, ADTL_GROWTH) != 0)
    return AD_STRG_NOT_INITED;
  uint32_t skip = 0;
  // *status is both in and out. AD_STAT_MORE from the caller continues the exchange held in the
  // handle and ignores the new header; any other value starts a new exchange from rq.
  if (*status != AD_STAT_MORE) {
    h->type = h->kind = rq[0];
    // The start slot comes from byte 2, so a fresh read-all can begin at slot 0 to 255.
    h->idx = rq[2];
    h->len = h->offset = h->count = 0;
    switch (h->type) {
    case STRG_TYPE_READALL_OFFSET_I:
    case STRG_TYPE_READALL_OFFSET_C:
    case STRG_TYPE_READALL_OFFSET_LC:
    case STRG_TYPE_READALL_OFFSET:
      // Both markers must match. Otherwise an offset read-all runs like a plain one, with
      // ADTL_DEFAULT_ELEMS and no skip.
      if (KuvGetBe32(rq + kValue) == AD_STRG_READALL_MARKER &&
          KuvGetBe32(rq + kValue + 12) == AD_STRG_READALL_MARKER) {
        uint32_t max = KuvGetBe32(rq + kValue + 8);
        // The requested count is capped at ADTL_MAX_ELEMS. A count of 0 sets no bound, and the
        // exchange ends only when the entries run out.
        if (max > ADTL_MAX_ELEMS) {
          Trc(2, "%s: adjust maxElems %u => %u)\n", func, max, static_cast<unsigned>(ADTL_MAX_ELEMS));
          max = ADTL_MAX_ELEMS;
        }
        h->max_elems = static_cast<int>(max);
        // skip counts used entries to pass over before the first answer, on top of the start slot.
        skip = KuvGetBe32(rq + kValue + 4);
        Trc(2, "%s: read all (%u / %u)\n", func, skip, max);
        break;
      }
      [[fallthrough]];
    case STRG_TYPE_READALL:
    case STRG_TYPE_READALL_I:
    case STRG_TYPE_READALL_C:
    case STRG_TYPE_READALL_LC:
      h->max_elems = ADTL_DEFAULT_ELEMS;
      Trc(2, "%s: read default (%u / %u)\n", func, 0u, static_cast<unsigned>(ADTL_DEFAULT_ELEMS));
      break;
    default:
      break;
    }
  }
  // The request summary is built only when ct_level is 2 or more.
  if (ct_level >= 2) {
    char name[40];
    TypeName(h->type, name, sizeof name);
    Trc(2, "%s: Request\n", func);
    Trc(2, "  Type %s (%d)\n", name, h->type);
    Trc(3, "  Idx %d\n", h->idx);
    Trc(3, "  Offset %d\n", h->offset);
    Trc(3, "  Len %d\n", h->len);
  }
  *status = AD_STAT_LAST;
  // Status was set to LAST just above, and only reads with more to send change it. An all-kinds
  // read-all starts with integers; on later calls, kind already names the table reached.
  if ((h->type == STRG_TYPE_READALL || h->type == STRG_TYPE_READALL_OFFSET) &&
      (h->kind == STRG_TYPE_READALL || h->kind == STRG_TYPE_READALL_OFFSET))
    h->kind = STRG_TYPE_READALL_I;
  // Dump is denied at level 1 and otherwise traces the current area. The reply is the request.
  if (h->type == STRG_TYPE_DUMP) {
    memcpy(rp, rq, AD_DATA_LEN);
    if (level == 1)
      return AD_RZL_ACCESS_DENIED;
    Dump(h->area);
    return 0;
  }
  // All other types go to Single, which answers AD_STRG_ERROR for a type it does not know.
  if (ReadAllKind(h->kind))
    return ReadAll(h, rq, rp, status, skip);
  return Single(h, rq, rp, status, level);
}
