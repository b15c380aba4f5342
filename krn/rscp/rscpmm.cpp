// Invalidation, reorganisation and reconnection of the conversion cache.
#include "krn/rscp/rscpmm.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "krn/rscp/rscpdbs.h"
#include "krn/rscp/rscpdl.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpmi2.h"
#include "krn/rscp/rscpstat.h"

// Passed as the source identifier to every rscpe__error call in this file.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpmm.cpp#1 $ , withTHREAD_SAFE";

namespace {

// Number of bytes of the live header that reorganise copies into its snapshot before the rebuild
// overwrites the block; the snapshot buffer has the same size.
constexpr int kSavedHeader = 8104;

// Tables that invalidateAll flushes, one rscpf1t__flush_one_table call each, in this order. A data
// dictionary invalidation in rscpict4__invalidate_convert_tables flushes none of them.
const char *const kFlushed[] = {"TCP00", "TCP00A", "TCP01", "TCP09", "TCP0C", "TCP0D", "TCPDB",
                                "TCP0F", "TCP0I", "TCPSBUILD", "TCPSEG", "TCPSPTL", "TCPSPTS", "TCPSRULE"};

// Count of conversions currently inside the guard; rscpgw__guard_wait blocks until it is zero.
std::atomic<int> g_in_flight{0};
// Threads blocked in rscpgw__guard_wait. rscpgo__guard_out wakes waiters only when this is
// positive, so a guard exit with nobody waiting costs no notify.
std::atomic<int> g_waiters{0};

void traceTo(rscpLineWriter_t w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 256-byte line and hands the text and its length to the writer. vsnprintf returns
// the untruncated length, so a 300-character message gives n=300 and the length passed is clamped
// to 255. A null writer or an encoding error writes nothing.
void traceTo(rscpLineWriter_t w, const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (w != nullptr && n >= 0) w(line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
}

// The saved kind of memory as text, without its padding.
struct Kind {
  // Copies the 12 bytes, terminates them, then clears trailing spaces from the end: "ABC" followed
  // by nine spaces becomes "ABC", and a field of only spaces becomes an empty string.
  explicit Kind(const rscpCCC_t *saved) {
    memcpy(text, saved->kind_of_memory, 12);
    text[12] = 0;
    for (int i = 11; i >= 0 && text[i] == ' '; --i) text[i] = 0;
  }
  char text[13];
};

// Gives 'T' for a finished reorganisation, 'f' for a pending one and '?' without a header; it is
// used only in trace text.
char doneChar(const rscpCCC_t *h) { return h == nullptr ? '?' : h->reorg_done ? 'T' : 'f'; }

// The latest nonzero result wins; after a rollback the rest run with an
// error mask of 0 so that they cannot end the process.
struct Combined {
  // Zero results never overwrite an earlier error, so after steps returning 5, 0, 7, 0 the result
  // is 7.
  int rc = 0;
  // Error mask handed to each further step; it is replaced by 0 once a rollback has been recorded.
  int mask;
  void add(int r) {
    if (r != 0) rc = r;
  }
  void beforeNext() {
    // Reports, under the current mask, that the rollback is being ignored, and only then drops the
    // mask, so this report is the last one that can use the caller's mask.
    if (rc == RSCPEROLLBACK) {
      rscpe__error(RSCPEROLLBACK, 'C', mask, kWhat, 1, __LINE__, "Tryed to ignore a rollback", "F26", nullptr, 0,
                   nullptr, 0);
      mask = 0;
    }
  }
};

// Stores the reason blank-padded in the fixed field, which is not NUL-terminated. A null or
// zero-length reason stores the fallback name, a negative length measures the text up to the field
// size, and longer text is cut. For example, "x" with length -1 gives 'x' followed by spaces.
void setReason(rscpCCC_t *h, const char *reason, int reason_len, const char *fallback) {
  if (reason == nullptr || reason_len == 0) {
    reason = fallback;
    reason_len = static_cast<int>(strlen(fallback));
  } else if (reason_len < 0) {
    reason_len = static_cast<int>(strnlen(reason, sizeof h->reorg_reason));
  }
  int n = reason_len < static_cast<int>(sizeof h->reorg_reason) ? reason_len : static_cast<int>(sizeof h->reorg_reason);
  memset(h->reorg_reason, ' ', sizeof h->reorg_reason);
  memcpy(h->reorg_reason, reason, static_cast<size_t>(n));
}

void markInvalidatedBy(rscpCCC_t *h) {
  // Records the process and its parent that last invalidated the cache.
  h->inval_pid = static_cast<int32_t>(getpid());
  h->inval_ppid = static_cast<int32_t>(getppid());
}

// A cache in the fresh state has nothing to invalidate and returns 0. The init-started and
// not-good states, or a missing header, give an internal error carrying the state number.
// Otherwise it flushes every table, clears reorg_done, raises the shared version and stores the
// reason. The header is updated even when a flush failed; the last failing flush result is
// returned.
int invalidateAll(const char *reason, int reason_len, int p_errmask, const char *fallback) {
  int state = rscpgs__get_h_ccc_state();
  if (state == RSCPMC_FRESH) return 0;
  rscpCCC_t *h = rscpccc__header();
  if (state == RSCPMC_INIT_STARTED || state == RSCPMC_NOT_GOOD || h == nullptr) {
    char p[16];
    snprintf(p, sizeof p, "%d&", state);
    return rscpe__error(RSCPEINTERN, 'C', p_errmask, kWhat, 2, __LINE__, "CCC in illegal state", "F44", p, -1,
                        nullptr, 0);
  }
  Combined c{0, p_errmask};
  for (const char *table : kFlushed) {
    c.beforeNext();
    c.add(rscpf1t__flush_one_table(table, c.mask));
  }
  h->reorg_done = 0;
  // rscpr__reconnect compares the shared version with h_last_reorg_version_seen, so both are moved
  // together.
  int32_t v = rscpgrv__get_reorg_version() + 1;
  rscpsrv__set_reorg_version(v);
  h_last_reorg_version_seen = static_cast<uint32_t>(v);
  markInvalidatedBy(h);
  setReason(h, reason, reason_len, fallback);
  return c.rc;
}

// Adds the 18 saved clone counters and 32 table read counters onto the new header's values, so the
// counts add up across reorganisations.
void addCounters(rscpCCC_t *h, const rscpCCC_t *saved) {
  for (int i = 0; i < 18; ++i) h->clones[i] += saved->clones[i];
  for (int i = 0; i < 32; ++i) h->table_reads[i] += saved->table_reads[i];
}

// Rebuild in place from the saved header, keeping identity and counters.
int rebuildInPlace(const rscpCCC_t *saved, uint32_t cache07, int p_errmask) {
  // Rebuilds with the saved length, the chosen cache07, the saved max_kuvcode and the saved kind.
  // RSCPEIO still lets the header be filled in below; the caller turns it into the reinitialise
  // state.
  int rc = rscpmi__memory_init(static_cast<int>(saved->length), static_cast<int>(cache07),
                               static_cast<int>(saved->max_kuvcode), Kind(saved).text, p_errmask);
  if (rc != 0 && rc != RSCPEIO) return rc;
  rscpCCC_t *h = rscpccc__header();
  // Identity, process ids, statistics, limits and trace settings are copied back. The version is
  // restored rather than raised.
  h->mark = saved->mark;
  memcpy(h->createdate, saved->createdate, sizeof h->createdate);
  h->created_pid = saved->created_pid;
  h->created_ppid = saved->created_ppid;
  rscpsrv__set_reorg_version(saved->reorg_version);
  h_last_reorg_version_seen = static_cast<uint32_t>(saved->reorg_version);
  h->reorg_pid = saved->reorg_pid;
  h->reorg_ppid = saved->reorg_ppid;
  h->inval_pid = saved->inval_pid;
  h->inval_ppid = saved->inval_ppid;
  h->noof_reorgs = saved->noof_reorgs;
  h->attaches = saved->attaches;
  h->lookups = saved->lookups;
  h->create_objects = saved->create_objects;
  h->bytes_in = saved->bytes_in;
  h->bytes_out = saved->bytes_out;
  h->fill_space = saved->fill_space;
  h->fill_bytes = saved->fill_bytes;
  h->trunc_bytes = saved->trunc_bytes;
  h->max_kuvcode = saved->max_kuvcode;
  h->max_uchar = saved->max_uchar;
  h->mbc_in_sbcs = saved->mbc_in_sbcs;
  h->mbc_copy = saved->mbc_copy;
  h->rfc_trace_mdmp = saved->rfc_trace_mdmp;
  h->rfc_trace_conv = saved->rfc_trace_conv;
  h->ICUObjID = saved->ICUObjID;
  addCounters(h, saved);
  return rc;
}

// Rebuild with the sizes the parameters give now, inside the block that
// exists: a grown parameter cannot make the rebuild write beyond it.
int rebuildFromParameters(const rscpCCC_t *saved, int p_errmask) {
  int size = 0, cache07 = 0, kuvmax = 0, ucharmax = 0;
  // Reads each parameter only while the previous one succeeded; any failure returns before the
  // block is touched.
  int rc = find_cachesizes(&size, &cache07);
  if (rc == 0) rc = find_kuvcode_max(&kuvmax);
  if (rc == 0) rc = find_uchar_max(&ucharmax);
  if (rc != 0) return rc;
  uint32_t allocated = rscpas__allocated_size();
  // Caps the size at the allocated block and cache07 at half of it. With 64 MB from the
  // parameters, 16 MB allocated and cache07 at 12 MB, the size becomes 16 MB and cache07 becomes 8
  // MB.
  if (static_cast<uint32_t>(size) > allocated) {
    size = static_cast<int>(allocated);
    if (cache07 > size / 2) cache07 = size / 2;
  }
  // Starts from the saved version if it lies in 2..999999, else from 1. A larger plausible
  // reorganisation count, or a larger version this process already saw, takes its place, then one
  // is added. Saved version 7, noof_reorgs 12 and seen 9 give base 12 and version 13.
  int32_t base = saved->reorg_version >= 2 && saved->reorg_version <= 999999 ? saved->reorg_version : 1;
  if (saved->noof_reorgs > base && saved->noof_reorgs <= 999999) base = saved->noof_reorgs;
  int64_t next = base > static_cast<int64_t>(h_last_reorg_version_seen) ? base : h_last_reorg_version_seen;
  int32_t version = static_cast<int32_t>(next + 1);
  rc = rscpmi__memory_init(size, cache07, kuvmax, Kind(saved).text, p_errmask);
  if (rc != 0 && rc != RSCPEIO) return rc;
  rscpCCC_t *h = rscpccc__header();
  rscpsrv__set_reorg_version(version);
  h_last_reorg_version_seen = static_cast<uint32_t>(version);
  // Unlike the in-place path, records this process as the reorganiser and carries over only the
  // count, table reads and trace settings.
  h->reorg_pid = static_cast<int32_t>(getpid());
  h->reorg_ppid = static_cast<int32_t>(getppid());
  h->noof_reorgs = saved->noof_reorgs;
  for (int i = 0; i < 32; ++i) h->table_reads[i] += saved->table_reads[i];
  h->rfc_trace_mdmp = saved->rfc_trace_mdmp;
  h->rfc_trace_conv = saved->rfc_trace_conv;
  h->ICUObjID = saved->ICUObjID;
  char text[64];
  snprintf(text, sizeof text, "RSCPCCC %9d", size);
  rscpsl__syslog_entry('i', "E10", text);
  traceTo(rscptf2__trace_function, "CCC cache with %ld bytes reorganized.", static_cast<long>(size));
  return rc;
}

void applyNormalization(const rscpCCC_t *h) {
  // Without a header, normalisation counts as off. The hook is called only when the value differs
  // from the last one applied in this process.
  int norm = h != nullptr && h->normalize_input ? 1 : 0;
  if (norm != lastValue) {
    rscpHook_activateNormalization(norm);
    lastValue = norm;
  }
}

void dumpRequested(void) {
  // Dumps the cache status to stderr only when the parameter is set, is not empty and does not
  // start with '0'.
  const char *dump = rscpHook_kuvgparam("rscp/ccc/dump");
  if (dump == nullptr || dump[0] == 0 || dump[0] == '0') return;
  fputs("rscpmc:rscpnr__need_reorg()\n", stderr);
  fputs("      : Last state before reorganizing:\n", stderr);
  rscpcs_cache_status(-1, write_stderr, 0);
}

// Steps of a reorganisation that run with semaphore and write permission.
int reorganise(rscpCCC_t *h, int p_errmask) {
  rscp1agwp__once_after_i_got_write_permission();
  // Every reorganisation holds the cache semaphore: one copy serves them all.
  alignas(rscpCCC_t) static char saved_bytes[kSavedHeader];
  // Snapshot taken before the rebuild overwrites the block; every later decision reads the copy.
  memcpy(saved_bytes, h, kSavedHeader);
  const rscpCCC_t *saved = reinterpret_cast<const rscpCCC_t *>(saved_bytes);

  dumpRequested();
  char text[80];
  // Syslog text: the length in nine digits, followed by the reason padded or cut to 47 characters.
  snprintf(text, sizeof text, "RSCPCCC %9ld%-47.47s", static_cast<long>(saved->length), saved->reorg_reason);
  rscpsl__syslog_entry('i', "E14", text);
  traceTo(rscptf2__trace_function, "CCC cache with %ld bytes reorganizing because of %.*s.",
          static_cast<long>(saved->length), 36, saved->reorg_reason);
  // Conversions of this process are waited for by the guard; only other
  // processes sharing the block need time to let go of it.
  rscpHook_WaitBefClearCCCC(rscpia__is_attached() ? 2 : 0);
  // Blocks until no conversion is inside the guard, so the tables are not cleared under a reader.
  rscpgw__guard_wait();

  uint32_t cache07 = saved->cache07;
  // A cache07 of zero, or of at least half the length, is replaced by the space after end_t2. With
  // length 1000, cache07 600 and end_t2 700, it becomes 300.
  if (cache07 == 0 || cache07 >= saved->length / 2) cache07 = saved->length - saved->end_t2;
  // Rebuilds in place only when the saved sizes are valid and fit the block, the limits reach
  // their minimums, the eyecatcher matches and the layout is neither cleared nor read. Otherwise
  // the current parameters decide.
  bool in_place = validate_cachesizes(static_cast<int>(saved->length), static_cast<int>(cache07)) &&
                  saved->length <= rscpas__allocated_size() && saved->max_kuvcode >= RSCPMC_MIN_KUVCODE &&
                  saved->max_uchar >= RSCPMC_MAX_UCHAR && memcmp(saved->eyecatcher, ">>RSCPCCC<< ", 12) == 0 &&
                  saved->layout_version != RSCPMC_LAYOUT_CLEARED && saved->layout_version != RSCPMC_LAYOUT_READ;
  int rc = in_place ? rebuildInPlace(saved, cache07, p_errmask) : rebuildFromParameters(saved, p_errmask);
  // Read before any change, so the outcome can tell a recovery from the reinitialise state apart
  // from a first success.
  int state = rscpgs__get_h_ccc_state();
  if (rc == 0) {
    h->reorg_done = 1;
    h->reorg_pid = static_cast<int32_t>(getpid());
    h->reorg_ppid = static_cast<int32_t>(getppid());
    h->noof_reorgs++;
    if (state == RSCPMC_REINITIALIZE) {
      traceTo(rscptf1__trace_function,
              "Code page converter switched back to initialized state. CCC.reorg_done=%c.", doneChar(h));
      snprintf(text, sizeof text, "%-53.53s%s%s", "CCC in initialized state.", "rscpmc", "135");
      rscpsl__syslog_entry(' ', "CQE", text);
    }
    rscpss__set_h_ccc_state(RSCPMC_INITIALIZED);
  } else if (rc == RSCPEIO) {
    // A first I/O error moves to the reinitialise state, clears reorg_done and reports the error.
    // A repeated one only traces, which leaves rscpr__reconnect to handle that state.
    if (state == RSCPMC_REINITIALIZE) {
      traceTo(rscptf2__trace_function,
              "I/O error again. Code page converter stays in reinitialize state. CCC.reorg_done=%c.", doneChar(h));
    } else {
      char before = doneChar(h);
      rscpss__set_h_ccc_state(RSCPMC_REINITIALIZE);
      h->reorg_done = 0;
      traceTo(rscptf1__trace_function, "Code page converter switched to reinitialize state. CCC.reorg_done:%c->f.",
              before);
      rscpe__error(RSCPEIO, 'C', p_errmask, kWhat, 3, __LINE__, "converter switched to reinitialize state", "CQD",
                   nullptr, 0, nullptr, 0);
    }
  } else {
    // Any other error leaves the converter in the not-good state.
    rscpss__set_h_ccc_state(RSCPMC_NOT_GOOD);
  }
  return rc;
}

}  // namespace

// Starts at zero. rscpnr__need_reorg reruns the database init whenever the header's
// dd_reorg_version is above this value.
uint32_t h_rscp_dd_reorg_version;

void rscpgi__guard_in(void) { g_in_flight.fetch_add(1, std::memory_order_seq_cst); }

void rscpgo__guard_out(void) {
  // Only the exit that brings the count to zero, and only while someone waits, wakes the waiters.
  if (g_in_flight.fetch_sub(1, std::memory_order_seq_cst) == 1 && g_waiters.load(std::memory_order_seq_cst) > 0)
    g_in_flight.notify_all();
}

void rscpgw__guard_wait(void) {
  // The waiter is counted before the count is read, so a guard exit that reaches zero in between
  // still notifies. The loop reads the count again after every wake, because a wake can come while
  // the count is still nonzero.
  g_waiters.fetch_add(1, std::memory_order_seq_cst);
  for (int v = g_in_flight.load(std::memory_order_seq_cst); v != 0; v = g_in_flight.load(std::memory_order_seq_cst))
    g_in_flight.wait(v, std::memory_order_seq_cst);
  g_waiters.fetch_sub(1, std::memory_order_seq_cst);
}

int rscpict3__invalidate_convert_tables(const char *reason, int reason_len, int p_errmask) {
  // The inner form stores its own public name when no reason is given.
  return invalidateAll(reason, reason_len, p_errmask, "rscpict3_invalidate_convert_tables");
}

// The public invalidations take the semaphore as well as the write
// permission: activations and reorganisations read the fields they change
// under the semaphore, and the write permission alone excludes nobody in
// one process. Callers already holding the semaphore use the inner forms.
int rscpict3_invalidate_convert_tables(const char *reason, int reason_len, int p_errmask) {
  int rc = rscpRequestSemaAndWritePermission(95);
  if (rc != 0) return rc;
  int result = rscpict3__invalidate_convert_tables(reason, reason_len, p_errmask);
  rc = rscpReleaseWritePermissionAndSema(96);
  // An invalidation error takes precedence over a release error; the release runs either way.
  return result != 0 ? result : rc;
}

int rscpict4__invalidate_convert_tables(const char *table, int table_len, const char *reason, int reason_len,
                                        int p_errmask) {
  static const char kName[] = "rscpict4_invalidate_convert_tables";
  // A negative length means the name is NUL-terminated.
  if (table != nullptr && table_len < 0) table_len = static_cast<int>(strlen(table));
  // Only a name of two or more characters beginning "DD" takes the dictionary path; null, "*" and
  // every other name invalidate everything.
  bool dd = table != nullptr && table_len >= 2 && !(table_len == 1 && table[0] == '*') && table[0] == 'D' &&
            table[1] == 'D';
  if (!dd) return invalidateAll(reason, reason_len, p_errmask, kName);
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) return 0;
  // Raises the dictionary generation and the cache version and clears both done flags. The next
  // rscpnr__need_reorg therefore reorganises and also reruns the database init. No table is
  // flushed.
  h->dd_reorg_version++;
  h->dd_reorg_done = 0;
  h->reorg_done = 0;
  rscpsrv__set_reorg_version(rscpgrv__get_reorg_version() + 1);
  markInvalidatedBy(h);
  setReason(h, reason, reason_len, kName);
  return 0;
}

int rscpict4_invalidate_convert_tables(const char *table, int table_len, const char *reason, int reason_len,
                                       int p_errmask) {
  int rc = rscpRequestSemaAndWritePermission(97);
  if (rc != 0) return rc;
  int result = rscpict4__invalidate_convert_tables(table, table_len, reason, reason_len, p_errmask);
  rc = rscpReleaseWritePermissionAndSema(98);
  return result != 0 ? result : rc;
}

int rscpnr__need_reorg(int locking, int p_errmask) {
  // With locking 1 or 2 the caller holds the semaphore. Otherwise the semaphore is taken here, and
  // every return path below releases it.
  bool took_sema = locking != 1 && locking != 2;
  bool took_write = false;
  int rc;
  if (took_sema && (rc = rscpqs__request_sema(130)) != 0) return rc;
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) {
    if (took_sema) rscprs__release_sema(130);
    return rscpe__error(RSCPEINTERN, 'C', p_errmask, kWhat, 4, __LINE__, "CCC in illegal state", "F44", "0&", -1,
                        nullptr, 0);
  }
  // A locking value of 0 is passed on as 1.
  rscpuaa__update_attach_address(locking == 0 ? 1 : locking, 0, nullptr);
  rscpsv__set_verbose(h->verbose);
  int result = 0;
  bool reorganised = false;
  Combined c{0, p_errmask};
  if (!h->reorg_done) {
    // When data cannot be loaded, reports an I/O error and leaves reorg_done clear, so a later
    // call tries again.
    if (rscplp__load_possible() != 0) {
      traceTo(rscptf1__trace_function,
              "CCC cache with %ld bytes needs reorganization because of %.*s, but data access seems to be missing.",
              static_cast<long>(h->length), 36, h->reorg_reason);
      rscpeas__append_source();
      rc = rscpe__error(RSCPEIO, 'C', p_errmask, kWhat, 5, __LINE__, "Could not load data into CCC", "F34", nullptr,
                        0, nullptr, 0);
      if (took_sema) rscprs__release_sema(146);
      return rc;
    }
    // Takes write permission unless the caller already holds it (locking 2).
    if (locking != 2) {
      if ((rc = rscpHook_GetWritePermission(121, 0)) != 0) {
        if (took_sema) rscprs__release_sema(119);
        return rc;
      }
      took_write = true;
    }
    c.add(reorganise(h, p_errmask));
    reorganised = true;
  }
  // Fetched again because the reorganisation may have rebuilt the block.
  h = rscpccc__header();
  // Only a successful database init records the new generation and sets dd_reorg_done, so a
  // failure is retried on the next call.
  if (h_rscp_dd_reorg_version < h->dd_reorg_version) {
    c.beforeNext();
    int r = rscpgdi__general_db_init(c.mask);
    if (r == 0) {
      h_rscp_dd_reorg_version = h->dd_reorg_version;
      h->dd_reorg_done = 1;
    }
    c.add(r);
  }
  // The quality check and the normalisation flag read the block: they run
  // before the locks go, so that no other thread reorganises or loads under
  // them.
  if (reorganised) check_once_per_shm_reinit();
  applyNormalization(h);
  // Releases both locks in one call when both were taken here. When locking is 1, only the write
  // permission taken here is released.
  if (took_sema) {
    c.beforeNext();
    c.add(took_write ? rscpReleaseWritePermissionAndSema(53) : rscprs__release_sema(53));
  } else if (took_write) {
    c.beforeNext();
    c.add(rscpHook_RelWritePermission(53, 0));
  }
  result = c.rc;
  return result;
}

int rscpr__reconnect(int p_errmask) {
  int state = rscpgs__get_h_ccc_state();
  // Only the reinitialise state can reconnect; the initialised state needs nothing, and any other
  // state is an error.
  if (state == RSCPMC_INITIALIZED) return 0;
  if (state != RSCPMC_REINITIALIZE)
    return rscpe__error(RSCPENOCONV, 'C', p_errmask, kWhat, 6, __LINE__, "CCC not proper initialized", "F34",
                        nullptr, 0, nullptr, 0);
  char *block = rscpmpGet();
  // Gives up before taking any lock while the data still cannot be loaded.
  if (rscplp__load_possible() != 0) {
    traceTo(rscptf1__trace_function, "Data still not accessible. So I do not try to reconnect at %p in state: %d .",
            static_cast<void *>(block), state);
    rscpeas__append_source();
    return rscpe__error(RSCPEIO, 'C', p_errmask, kWhat, 7, __LINE__, "Could not load data into CCC", "F34", nullptr,
                        0, nullptr, 0);
  }
  traceTo(rscptf1__trace_function, "Try CCC reconnect at %p in state: %d . (CCC not in reach.)",
          static_cast<void *>(block), state);
  int rc = rscpqs__request_sema(26);
  if (rc != 0) return rc;
  rscpCCC_t *h = rscpccc__header();
  bool took_write = false;
  // Releases write permission if it was taken, then the semaphore; the first nonzero result is
  // returned.
  auto release = [&](int where) {
    int r1 = took_write ? rscpHook_RelWritePermission(120, 0) : 0;
    int r2 = rscprs__release_sema(where);
    return r1 != 0 ? r1 : r2;
  };
  uint32_t v = static_cast<uint32_t>(rscpgrv__get_reorg_version());
  // A shared version that went backwards, or stayed equal after the block was destroyed, is set
  // one above the value seen. With 5 seen and 3 shared, it becomes 6, so converters notice a
  // change.
  if (v < h_last_reorg_version_seen || (v == h_last_reorg_version_seen && h_CCCC_destroyed)) {
    if ((rc = rscpHook_GetWritePermission(138, 0)) != 0) {
      rscprs__release_sema(59);
      return rc;
    }
    took_write = true;
    rscpsrv__set_reorg_version(static_cast<int32_t>(h_last_reorg_version_seen + 1));
  }
  traceTo(rscptf1__trace_function, "In reinitialize state reuse shared memory at %p. CCC.reorg_done=%c.",
          static_cast<void *>(block), doneChar(h));
  if (h->reorg_done) {
    const char *since = h_ccc_state_history[0].stamp;
    traceTo(rscptf1__trace_function, "rscpr__reconnect: %14.14s <-> %14.14s\n", "h_ccc_state", "CCC.lastreorgdate");
    // A reorganisation that is already done counts only if its date compares bytewise above the
    // stamp of the last state change. Otherwise nothing was rebuilt since the failure.
    int cmp = memcmp(since, h->lastreorgdate, 16);
    traceTo(rscptf1__trace_function, "rscpr__reconnect: %14.14s <-> %14.14s  => %d", since, h->lastreorgdate, cmp);
    if (cmp >= 0) {
      traceTo(rscptf1__trace_function, "rscpr__reconnect: database seems to be still offline and/or CCC not good.\n");
      rc = rscpe__error(RSCPENOCONV, 'C', p_errmask, kWhat, 8, __LINE__, "DB offline and/or CCC not good", "F34",
                        nullptr, 0, nullptr, 0);
      release(59);
      return rc;
    }
    traceTo(rscptf1__trace_function, "rscpr__reconnect: I may work again.\n");
  } else {
    // Otherwise reorganises now, telling rscpnr__need_reorg which locks are held;
    // h_ccc_during_reorg is raised only for the length of the call.
    h_ccc_during_reorg++;
    rc = rscpnr__need_reorg(took_write ? 2 : 1, p_errmask);
    h_ccc_during_reorg--;
    if (rc != 0) {
      release(59);
      return rc;
    }
    h = rscpccc__header();
  }
  // Any layout other than complete moves the converter to the wrong-version state and releases the
  // locks.
  if (h->layout_version != RSCPMC_LAYOUT_COMPLETE) {
    char text[96], p1[16], p2[16];
    snprintf(text, sizeof text, "CCC buffer version should be %9ld but is %9ld",
             static_cast<long>(RSCPMC_LAYOUT_COMPLETE), static_cast<long>(h->layout_version));
    snprintf(p1, sizeof p1, "%ld", static_cast<long>(RSCPMC_LAYOUT_COMPLETE));
    snprintf(p2, sizeof p2, "%ld", static_cast<long>(h->layout_version));
    rc = rscpe__error(RSCPEINTERN, 'C', p_errmask, kWhat, 9, __LINE__, text, "F37", p1, -1, p2, -1);
    traceTo(rscptf1__trace_function, "%s", text);
    rscpss__set_h_ccc_state(RSCPMC_WRONG_VERSION);
    release(63);
    return rc;
  }
  traceTo(rscptf1__trace_function, "Code page converter switched back to initialized state. CCC.reorg_done=%c.",
          doneChar(h));
  char text[80];
  snprintf(text, sizeof text, "%-53.53s%s%s", "CCC in initialized state.", "rscpmc", "132");
  rscpsl__syslog_entry(' ', "CQE", text);
  rscpss__set_h_ccc_state(RSCPMC_INITIALIZED);
  rc = release(59);
  // The destroyed flag is cleared only after a successful reconnect.
  h_CCCC_destroyed = 0;
  applyNormalization(h);
  return rc;
}

void check_once_per_shm_reinit(void) {
  unsigned errors = 0, warnings = 0;
  // The two wrapper pairs route the check's output into the two trace functions.
  rscpqc_quality_check(rscpep2_line_using_proc_wrapper, reinterpret_cast<void *>(rscptf1__trace_function),
                       rscpep2_line_using_proc_wrapper, reinterpret_cast<void *>(rscptf2__trace_function), 3, &errors,
                       &warnings);
  // Errors go to the first trace function together with the warning count, warnings alone go to
  // the second, and a check with neither writes nothing.
  if (errors != 0)
    traceTo(rscptf1__trace_function, "rscpmc:reinit: %9ld errors and %9ld warnings", static_cast<long>(errors),
            static_cast<long>(warnings));
  else if (warnings != 0)
    traceTo(rscptf2__trace_function, "rscpmc:reinit: %9ld warnings", static_cast<long>(warnings));
}
