// Plausibility check of the cache header, and memory and lock information.
#include "krn/rscp/rscpmi2.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"

namespace {

// Sends formatted lines to optional error and warning callbacks, each with its own context
// pointer. It counts every Error and Warn call, even when that callback is null.
class Lines {
 public:
  Lines(rscpLineFn_t err, void *err_ctx, rscpLineFn_t warn, void *warn_ctx)
      : err_(err), err_ctx_(err_ctx), warn_(warn), warn_ctx_(warn_ctx) {}

  __attribute__((format(printf, 2, 3))) void Error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Emit(err_, err_ctx_, fmt, ap);
    va_end(ap);
    ++errors;
  }
  __attribute__((format(printf, 2, 3))) void Warn(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Emit(warn_, warn_ctx_, fmt, ap);
    va_end(ap);
    ++warnings;
  }

  unsigned errors = 0;
  unsigned warnings = 0;

 private:
  // vsnprintf returns the untruncated length, so the length passed on is clamped to the 199
  // characters that fit. A 250-character message therefore arrives as 199 bytes. An encoding
  // failure (a negative result) emits nothing.
  static void Emit(rscpLineFn_t fn, void *ctx, const char *fmt, va_list ap) {
    if (fn == nullptr) return;
    char line[200];
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n < 0) return;
    fn(line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1, ctx);
  }

  rscpLineFn_t err_;
  void *err_ctx_;
  rscpLineFn_t warn_;
  void *warn_ctx_;
};

// Inclusive range test on plain char values.
bool in(char c, char lo, char hi) { return c >= lo && c <= hi; }

// Zero bytes in [from, to) of the block.
long zeros(const char *block, uint32_t from, uint32_t to) {
  long n = 0;
  for (uint32_t i = from; i < to; ++i) n += block[i] == 0;
  return n;
}

// Returns 1 only when there is no usable block: the header is null or not 8-byte aligned.
// Otherwise it runs every check and returns 0, and the findings show only in the counts of out.
int check(const rscpCCC_t *h, Lines &out) {
  const char *block = reinterpret_cast<const char *>(h);
  // This must come before any field is read. The cast above only takes the address and does not
  // dereference it.
  if (h == nullptr || reinterpret_cast<uintptr_t>(h) % 8 != 0) {
    if (h == nullptr)
      out.Error("CCC cache is not allocated!  %p", static_cast<const void *>(h));
    else
      out.Error("rscpmp is not alligned!  %p", static_cast<const void *>(h));
    out.Error("rscpqc_quality_check aborted.");
    return 1;
  }
  // CLEARED and READ are intermediate states and only warn. COMPLETE is silent, and any other
  // value is an error.
  long lv = static_cast<long>(h->layout_version);
  if (h->layout_version == RSCPMC_LAYOUT_CLEARED)
    out.Warn("CCC version is in half cooked state: %ld", lv);
  else if (h->layout_version == RSCPMC_LAYOUT_READ)
    out.Warn("CCC version is in three-quarter cooked state: %ld", lv);
  else if (h->layout_version != RSCPMC_LAYOUT_COMPLETE)
    out.Error("CCC version is bad: %ld = 0x%lX", lv, static_cast<unsigned long>(lv));
  // The stamps are 16 characters without a terminator. The %*.*s precision of 16 prints exactly
  // those characters.
  if (!rscp_rslgtch(h->createdate)) out.Error("CCC createdate damaged: %*.*s", 16, 16, h->createdate);
  if (!rscp_rslgtch(h->lastreorgdate)) out.Error("CCC lastreorgdate damaged: %*.*s", 16, 16, h->lastreorgdate);
  if (h->reorg_version == 0) out.Warn("CCC reorg_version too small: %ld", static_cast<long>(h->reorg_version));
  if (!h->reorg_done) out.Warn("CCC reorg_done: FALSE: Still waiting for re-org.");
  const unsigned char *rr = reinterpret_cast<const unsigned char *>(h->reorg_reason);
  // A leading control byte from 1 to 31 counts as damage, and a leading blank as a probably empty
  // reason. A leading zero byte is not reported.
  if (rr[0] >= 1 && rr[0] <= 31)
    out.Error("CCC reorg_reason damaged: \"%-*.*s\" (0x%02X%02X%02X%02X...)", 36, 36, h->reorg_reason, rr[0], rr[1],
              rr[2], rr[3]);
  else if (rr[0] == ' ')
    out.Warn("CCC reorg_reason empty? \"%-*.*s\"", 36, 36, h->reorg_reason);
  if (h->overflow != 0) out.Warn("CCC overflow not 'no': Still waiting for re-org.");

  const uint32_t length = h->length;
  const long len = static_cast<long>(length);
  // A length below 170000 raises both an error and a warning, so each count grows by one. From
  // 170000 to 399999 it only warns, and above 16777216 it is an error.
  if (length < 170000) {
    out.Error("CCC length too small: %ld", len);
    out.Warn("CCC length small: %ld", len);
  } else if (length < 400000) {
    out.Warn("CCC length small: %ld", len);
  } else if (length > 16777216) {
    out.Error("CCC length too large: %ld", len);
  }
  if (h->cache07 > (length >> 1)) out.Warn("CCC cache07 too large: %ld", static_cast<long>(h->cache07));

  // L and U print the same field as a signed decimal and as hexadecimal.
  auto L = [](uint32_t v) { return static_cast<long>(v); };
  auto U = [](uint32_t v) { return static_cast<unsigned long>(v); };
  const uint32_t f1 = h->first_t1, e1 = h->end_t1, f2 = h->first_t2, e2 = h->end_t2, f7 = h->first_t7,
                 e7 = h->end_t7;
  if (f1 > length) out.Error("CCC: first_t1 > length: %9ld (0x%lX)", L(f1), U(f1));
  if (f1 % RSCPMC_T1_SIZE != 0) out.Error("CCC: first_t1 not alligned for T1: %9ld (0x%lX)", L(f1), U(f1));
  if (e1 < f1) out.Error("CCC: first_t1 > end_t1: %9ld (0x%lX) <=! %9ld (0x%lX)", L(f1), U(f1), L(e1), U(e1));
  if (e1 > length) out.Error("CCC: end_t1 > length: %9ld (0x%lX)", L(e1), U(e1));
  if (e1 % RSCPMC_T1_SIZE != 0) out.Error("CCC: end_t1 not alligned for T1: %9ld (0x%lX)", L(e1), U(e1));
  // T3 numbers range from twice the first T1 number up to twice the end T1 number minus one. With
  // first_t1 = 0 and end_t1 = 10 T1 sizes, that is 0 to 19.
  const uint32_t lowest = 2 * (f1 / RSCPMC_T1_SIZE);
  const uint32_t highest = 2 * (e1 / RSCPMC_T1_SIZE) - 1;
  if (f2 > length) out.Error("CCC: first_t2 > length: %9ld (0x%lX)", L(f2), U(f2));
  if (e2 < f2) out.Error("CCC: first_t2 > end_t2: %9ld (0x%lX) <=! %9ld (0x%lX)", L(f2), U(f2), L(e2), U(e2));
  if (e2 > length) out.Error("CCC: end_t2 > length: %9ld (0x%lX)", L(e2), U(e2));
  if (f7 > length) out.Error("CCC: first_t7 > length: %9ld (0x%lX)", L(f7), U(f7));
  if (e2 > f7) out.Error("CCC: end_t2 > first_t7: %9ld (0x%lX) <=! %9ld (0x%lX)", L(e2), U(e2), L(f7), U(f7));
  if (e7 < f7) out.Error("CCC: first_t7 > end_t7: %9ld (0x%lX) <=! %9ld (0x%lX)", L(f7), U(f7), L(e7), U(e7));
  if (e7 > length) out.Error("CCC: end_t7 > length: %9ld (0x%lX)", L(e7), U(e7));
  // A zero frag_t3 or free_t3 means none is held, so only non-zero values are range-checked.
  if (h->frag_t3 != 0 && (h->frag_t3 < lowest || h->frag_t3 > highest))
    out.Warn("CCC: frag_t3 not in T1 area: %9ld <=! %9ld <=! %9ld", L(lowest), L(h->frag_t3), L(highest));
  if (h->free_t3 != 0 && (h->free_t3 < lowest || h->free_t3 > highest))
    out.Warn("CCC: free_t3 not in T1 area: %9ld <=! %9ld <=! %9ld", L(lowest), L(h->free_t3), L(highest));
  if (h->noof_t1 > length / RSCPMC_T1_SIZE) out.Error("CCC: noof_t1 too large: %ld", static_cast<long>(h->noof_t1));
  if (h->noof_t2 > length / 1024) out.Error("CCC: noof_t2 too large: %ld", static_cast<long>(h->noof_t2));
  if (h->noof_t3 > length / RSCPMC_T3_SIZE) out.Error("CCC: noof_t3 too large: %ld", static_cast<long>(h->noof_t3));

  // The gap between end_t1 and first_t2 must be all zero. It is scanned only when its bounds
  // already passed the checks above, so the scan stays inside length. With e1 = 4096, f2 = 8192
  // and 4090 zero bytes, the error reads "only 4090 nulls in 4096 bytes".
  if (e1 <= length && e1 % RSCPMC_T1_SIZE == 0 && f2 <= length && f2 <= e2) {
    uint32_t size = f2 - e1;
    long z = f2 > e1 ? zeros(block, e1, f2) : 0;
    if (z != static_cast<long>(size)) out.Error("CCC: free area 1 only %ld nulls in %ld bytes", z, L(size));
  }
  // The same rule holds for the gap between end_t2 and first_t7.
  if (e2 <= length && e2 <= f7 && f7 <= length && f7 <= e7) {
    uint32_t size = f7 - e2;
    long z = zeros(block, e2, f7);
    if (z != static_cast<long>(size)) out.Error("CCC: free area 2 only %ld nulls in %ld bytes", z, L(size));
  }
  // Warns only when the value is above the given limit; the limit itself is accepted.
  auto strange = [&](const char *name, uint32_t v, uint32_t limit) {
    if (v > limit) out.Warn("CCC: %s strange value: %9ld (0x%lX)", name, L(v), U(v));
  };
  strange("mbc_copy", static_cast<uint32_t>(h->mbc_copy), 3);
  strange("verbose", static_cast<uint32_t>(h->verbose), 2);
  strange("err_trace", static_cast<uint32_t>(h->err_trace), 2);
  strange("TCPDB_count", h->TCPDB_count, 30);
  strange("db_cp_count", h->db_cp_count, 30);
  strange("mb_cp_count", h->mb_cp_count, 30);
  strange("loaded_f1_count", h->loaded_f1_count, 70);
  return 0;
}

}  // namespace

// Checks each digit against its own range, not the whole field. A month "19" passes because the
// tens digit may be 0 or 1 and the units digit 0 to 9. The last two characters must be '0'.
int rscp_rslgtch(const char *s) {
  return in(s[0], '0', '2') && in(s[1], '0', '9') && in(s[2], '0', '9') && in(s[3], '0', '9') &&
         in(s[4], '0', '1') && in(s[5], '0', '9') && in(s[6], '0', '3') && in(s[7], '0', '9') &&
         in(s[8], '0', '2') && in(s[9], '0', '9') && in(s[10], '0', '5') && in(s[11], '0', '9') &&
         in(s[12], '0', '5') && in(s[13], '0', '9') && s[14] == '0' && s[15] == '0';
}

// The unnamed int (level in the header) is not used.
int rscpqc_quality_check(rscpLineFn_t err, void *err_ctx, rscpLineFn_t warn, void *warn_ctx, int,
                         unsigned int *errors, unsigned int *warnings) {
  RscpCallTrace trace("rscpqc_quality_check");
  Lines out(err, err_ctx, warn, warn_ctx);
  int rc = check(rscpccc__header(), out);
  // An aborted check has already emitted two errors. The counts are forced to 1 error and 0
  // warnings, whatever the Lines counters hold.
  if (rc != 0) {
    out.errors = 1;
    out.warnings = 0;
  }
  if (errors != nullptr) *errors = out.errors;
  if (warnings != nullptr) *warnings = out.warnings;
  return trace.Return(rc);
}

// Always returns 0. The number of problems goes to *problems: 1 for a missing block, plus 1 if the
// semaphore hook fails, or else plus the count the hook reports.
int rscpmli_memory_and_lock_info(rscpLineFn_t linefn, void *ctx, int level, int *problems) {
  const rscpCCC_t *h = rscpccc__header();
  int found = 0;
  char line[200];
  // Clamps the length to 199 the same way Lines::Emit does, and skips negative snprintf results.
  auto emit = [&](int n) {
    if (linefn != nullptr && n >= 0) linefn(line, n < static_cast<int>(sizeof line) ? n : 199, ctx);
  };
  if (h != nullptr) {
    emit(snprintf(line, sizeof line, "Size of CCCC is %ld bytes.", static_cast<long>(h->length)));
    emit(snprintf(line, sizeof line, "Kind of memory is %-*.*s.", 12, 12, h->kind_of_memory));
    // A protect value of 0 is read-write and 1 is read-only; any other value prints as undefined.
    const char *prot = h->protect == 0 ? "read-write" : h->protect == 1 ? "read-only" : "undefined";
    emit(snprintf(line, sizeof line, "ProtectStatus is %s.", prot));
  } else {
    emit(snprintf(line, sizeof line, "CCC cache is not allocated."));
    found = 1;
  }
  int count = 0;
  if (rscpHook_DescrSemaphore("rscpmli_memory_and_lock_info", 0, linefn, ctx, level, &count) != 0)
    found += 1;
  else if (count > 0)
    found += count;
  if (problems != nullptr) *problems = found;
  if (rscph__rstr_on()) {
    char context[64];
    rscpHook_rstrwrf__(0, nullptr, 0, context);
  }
  return 0;
}
