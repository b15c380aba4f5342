// Table API over the table runtime.
#include "krn/ivra/runt/kuvitab.h"

#include <string.h>

#include "krn/ivra/runt/yxstor0.h"

namespace {

// Null means no tracing; the acquire load pairs with the release store in ItRfcTraceHook, so a
// hook installed on another thread is seen whole.
IT_TRACE_F trace;

IT_TRACE_F tracer() { return __atomic_load_n(&trace, __ATOMIC_ACQUIRE); }

void enter(const char *name) {
  if (IT_TRACE_F f = tracer()) f("   >> %s\n", name);
}
// Both leave overloads hand back their result, so callers trace and return in one statement.
void *leave(const char *name, void *result) {
  if (IT_TRACE_F f = tracer()) f("   << %s: Return Value = %p\n", name, result);
  return result;
}
int leave(const char *name, int result) {
  if (IT_TRACE_F f = tracer()) f("   << %s: Return Value = %d\n", name, result);
  return result;
}

// len 0 or beyond the row: the whole row.
unsigned row_bytes(const TABH *tabh, unsigned len) { return len == 0 || len > tabh->leng ? tabh->leng : len; }

// memmove allows overlapping rows, and the equality test skips the copy when a row pointer from
// ItGupLine is passed back to ItPutLine.
void copy(void *to, const void *from, unsigned n) {
  if (to != from) memmove(to, from, n);
}

// Returns 0 when a row was added and -1 for null data or when yx_tnew gives no row; a len beyond
// the row length is cut to it.
int append_row(const char *name, TABH *tabh, const void *data, unsigned len) {
  enter(name);
  if (data == nullptr) return leave(name, -1);
  void *row = yx_tnew(tabh, nullptr);
  if (row == nullptr) return leave(name, -1);
  copy(row, data, row_bytes(tabh, len));
  return leave(name, 0);
}

int insert_row(const char *name, TABH *tabh, unsigned n, const void *data, unsigned len) {
  enter(name);
  if (data == nullptr) return leave(name, -1);
  // Asks for one new row at position n.
  void *row = yx_tinsnew_legacy(tabh, n, 1);
  if (row == nullptr) return leave(name, -1);
  copy(row, data, row_bytes(tabh, len));
  return leave(name, 0);
}

int delete_row(const char *name, TABH *tabh, unsigned n) {
  enter(name);
  // A nonzero result of yx_tdel gives 0 and a zero result gives 1.
  return leave(name, yx_tdel(tabh, n, 1) != 0 ? 0 : 1);
}

int copy_row(const char *name, TABH *tabh, unsigned n, void *out, unsigned len) {
  enter(name);
  // A null out skips the lookup and ends as -1, the same as a missing row.
  void *row = out != nullptr ? yx_tgetReadOnly(tabh, n) : nullptr;
  if (row == nullptr) return leave(name, -1);
  copy(out, row, row_bytes(tabh, len));
  return leave(name, 0);
}

int update_row(const char *name, TABH *tabh, unsigned n, const void *data, unsigned len) {
  enter(name);
  void *row = data != nullptr ? yx_tgetupd(tabh, n) : nullptr;
  if (row == nullptr) return leave(name, -1);
  copy(row, data, row_bytes(tabh, len));
  return leave(name, 0);
}

unsigned leng_of(const char *name, const TABH *tabh) {
  enter(name);
  // A null table gives 0; the length passes through int only for the trace.
  return (unsigned)leave(name, tabh != nullptr ? (int)tabh->leng : 0);
}

} // namespace

void ItRfcTraceHook(IT_TRACE_F func) { __atomic_store_n(&trace, func, __ATOMIC_RELEASE); }

// Traces the arguments before allocating; when the handle cannot be allocated it returns null and
// initialises nothing.
TABH *ItCreate(const KUV_UC *name, unsigned leng, unsigned occur, unsigned memo) {
  IT_TRACE_F f = tracer();
  if (f != nullptr) {
    f("\n >> ItCreate\n");
    f("    name    = %s\n", name != nullptr ? name : "");
    f("    leng    = %u\n", leng);
    f("    occur   = %u\n", occur);
    f("    memo    = %u\n", memo);
  }
  auto *tabh = static_cast<TABH *>(yx_resize(nullptr, 0, 0, "kuvitab", sizeof(TABH), 0));
  if (tabh == nullptr) {
    if (f != nullptr) f(" ERROR: insufficient memory");
    return nullptr;
  }
  yx_tInitFlat(tabh, leng, occur);
  if (f != nullptr) f("    TABH    = %p\n << ItCreate\n", (void *)tabh);
  return tabh;
}

void *ItAppLine(TABH *tabh) {
  enter("ItAppLine");
  return leave("ItAppLine", yx_tnew(tabh, nullptr));
}

int ItAppendRow(TABH *tabh, const void *data, unsigned len) { return append_row("ItAppendRow", tabh, data, len); }

void *ItInsLine(TABH *tabh, unsigned n) {
  enter("ItInsLine");
  return leave("ItInsLine", yx_tinsnew_legacy(tabh, n, 1));
}

int ItInsertRow(TABH *tabh, unsigned n, const void *data, unsigned len) {
  return insert_row("ItInsertRow", tabh, n, data, len);
}

// Two names for the same call; only the traced name differs.
int ItDelLine(TABH *tabh, unsigned n) { return delete_row("ItDelLine", tabh, n); }
int ItDeleteRow(TABH *tabh, unsigned n) { return delete_row("ItDeleteRow", tabh, n); }

// Returns whatever yx_tgetReadOnly gives, null included; ItGupLine below does the same through
// yx_tgetupd.
void *ItGetLine(TABH *tabh, unsigned n) {
  enter("ItGetLine");
  return leave("ItGetLine", yx_tgetReadOnly(tabh, n));
}

void *ItGupLine(TABH *tabh, unsigned n) {
  enter("ItGupLine");
  return leave("ItGupLine", yx_tgetupd(tabh, n));
}

// A len of 0 makes copy_row and update_row move exactly one row length.
int ItCpyLine(TABH *tabh, unsigned n, void *out) { return copy_row("ItCpyLine", tabh, n, out, 0); }
int ItCopyRow(TABH *tabh, unsigned n, void *out, unsigned len) { return copy_row("ItCopyRow", tabh, n, out, len); }
int ItPutLine(TABH *tabh, unsigned n, const void *data) { return update_row("ItPutLine", tabh, n, data, 0); }
int ItUpdateRow(TABH *tabh, unsigned n, const void *data, unsigned len) {
  return update_row("ItUpdateRow", tabh, n, data, len);
}

unsigned ItFill(const TABH *tabh) {
  enter("ItFill");
  return (unsigned)leave("ItFill", (int)yx_TabhFill(tabh));
}

unsigned ItLeng(const TABH *tabh) { return leng_of("ItLeng", tabh); }
unsigned ItLengthRow(const TABH *tabh) { return leng_of("ItLengthRow", tabh); }

// ItFree passes the table to yx_tFreeFlat and keeps the handle's storage; ItDelete also frees the
// handle, after which it must not be used. Both accept null and return 0.
int ItFree(TABH *tabh) {
  IT_TRACE_F f = tracer();
  if (f != nullptr) f("\n >> ItFree: TABH = %p\n", (void *)tabh);
  if (tabh != nullptr) yx_tFreeFlat(tabh);
  if (f != nullptr) f(" << ItFree\n");
  return 0;
}

int ItDelete(TABH *tabh) {
  IT_TRACE_F f = tracer();
  if (f != nullptr) f("\n >> ItDelete: TABH = %p\n", (void *)tabh);
  if (tabh != nullptr) {
    yx_tdiscard(tabh);
    // Overwriting before the free makes a stale handle read 0xFF bytes instead of its old fields.
    memset(tabh, 0xFF, sizeof *tabh);
    yx_storfree(tabh, RSTG_FREE_ONE);
  }
  if (f != nullptr) f(" << ItDelete\n");
  return 0;
}

// Stores value and data in the table's second extension; ItUserData reads data back from it.
int ItRegTable(TABH *tabh, uint64_t value, void *data) {
  TSV_EXT2 *ext2 = yx_TabhExt2Create(tabh);
  ext2->userValue = value;
  ext2->userData = data;
  return 0;
}

// A null out does nothing, and a table without the extension yields null; the result is 0 in every
// case.
int ItUserData(const TABH *tabh, void **out) {
  if (out != nullptr) {
    TSV_EXT2 *ext2 = yx_TabhExt2(tabh);
    *out = ext2 != nullptr ? ext2->userData : nullptr;
  }
  return 0;
}
