// Per-character conversion, character numbers and converter keys.
#include "krn/rscp/rscpchar.h"

#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpenc.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpmm.h"

// Recorded under the converter object's module.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpc.cpp#1 $ , withTHREAD_SAFE";

namespace {

// Forwards the failure to rscpe__error under module 'C' and returns its result, so callers can
// write "return record(...)". The optional parameter is passed with length -1 only when it is
// given, otherwise with 0.
int record(int rc, int location, int line, const char *text, const char *key, const char *p1 = nullptr) {
  return rscpe__error(rc, 'C', -1, kWhat, location, line, text, key, p1, p1 != nullptr ? -1 : 0, nullptr, 0);
}

// Semaphore locations of the two single-step conversions.
struct Where {
  // get and rel are the request and release locations, and rel_wp is the release location used
  // when write permission is also held. in_missing and out_missing are the locations recorded when
  // a side's base size is still unset after loading.
  int get, rel, rel_wp, in_missing, out_missing;
};
// kBase serves rscpCConvBaseChars and kOne serves rscpCConvOneChar; the two differ in every
// location except out_missing.
const Where kBase{256, 257, 278, 173, 307};
const Where kOne{254, 255, 279, 175, 307};

// Looks one side up under the semaphore, keeping the method: 0, 32 for a
// full cache area, or another code.
int lookupSide(rscpCObj_t *obj, bool in, const Where &w) {
  // If the request fails, nothing has been taken, so nothing is released.
  int rc = rscpqs__request_sema(w.get);
  if (rc != 0) return rc;
  // The lookup may raise lock to 2, meaning write permission is held with the semaphore, and that
  // changes which release call runs below.
  int lock = 1;
  int method = obj->method;
  rscpCCCDir_t *entry = nullptr;
  if (in)
    rc = lookup_in(obj, obj->use_other_in ? obj->used_incode : obj->incode, &entry, &lock, -1);
  else
    rc = lookup_out(obj, obj->use_other_out ? obj->used_outcode : obj->outcode, &entry, &lock, -1);
  // Restores the method the lookup may have overwritten.
  obj->method = method;
  int rel = lock == 2 ? rscpReleaseWritePermissionAndSema(w.rel_wp) : rscprs__release_sema(w.rel);
  // A lookup error wins over a release error, but the release is done in either case.
  return rc != 0 ? rc : rel;
}

// Re-activation and the base character sizes the call needs.
int prepare(rscpCObj_t *obj, bool need_out, const Where &w) {
  // Tables are invalidated at most once per call; a second RSCPETOOLONG is returned to the caller.
  bool overflowed = false;
  for (;;) {
    // Each pass starts with reactivation, so the tables are reloaded after an invalidation before
    // the sides are looked up again.
    int rc = rscpcra__reactivate(obj);
    if (rc != 0) return rc;
    for (int side = 0; side < (need_out ? 2 : 1) && rc == 0; ++side) {
      bool in = side == 0;
      // A side whose base size is already known needs no lookup.
      if ((in ? obj->in_space_len : obj->out_space_len) > 0) continue;
      rc = lookupSide(obj, in, w);
      if (rc == RSCPETOOLONG && !overflowed) {
        const char *cp = in ? obj->incode : obj->outcode;
        const char *used = in ? obj->used_incode : obj->used_outcode;
        char reason[80];
        int n = snprintf(reason, sizeof reason, "Overflow. Loading %4.4s(%4.4s) for %s.", cp, used,
                         in ? "input" : "output");
        rscpict3_invalidate_convert_tables(reason, n, -1);
        overflowed = true;
        // -1 stops the side loop and restarts the outer loop after the invalidation.
        rc = -1;
      }
    }
    if (rc == -1) continue;
    if (rc != 0) return rc;
    break;
  }
  if (obj->in_space_len <= 0)
    return record(RSCPEUNIQ, w.in_missing, __LINE__, "self->ccci_in_space.balg no set", "CPX");
  if (need_out && obj->out_space_len <= 0)
    return record(RSCPEUNIQ, w.out_missing, __LINE__, "self->ccci_out_space.balg no set", "CPX");
  return 0;
}

// Reads eight bytes as one native-order integer; memcpy avoids any alignment demand on the key
// bytes.
uint64_t half(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

int rscpcra__reactivate(rscpCObj_t *obj) {
  // Objects stamped with the current reorganisation version are already up to date.
  if (obj->timestamp == static_cast<uint32_t>(rscpgrv__get_reorg_version())) return 0;
  int rc = rscpcrg__reorganise(0, -1);
  if (rc == 0) rc = lookup_convert_tables(obj, 0, 1, 1, -1);
  return rc;
}

// Converts whole base units of in_space_len bytes, one rscpCConvert call per unit. A unit the
// converter rejects with RSCPEUNIQ or RSCPENOCONV is encoded with rscpCEncodeKuv (argument 35) and
// then skipped. Example: with b=2 and five input bytes, two units are handled and the leftover
// byte gives error 170; a single input byte gives error 174 before anything is converted.
int rscpCConvBaseChars(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                       const unsigned char *in_end) {
  RscpCallTrace trace("rscpCConvBaseChars");
  int rc = prepare(obj, false, kBase);
  if (rc != 0) return trace.Return(rc);
  ptrdiff_t b = obj->in_space_len;
  if (in_end - *in < b) return trace.Return(record(RSCPEUNIQ, 174, __LINE__, "less than one char", "CPW"));
  while (in_end - *in >= b) {
    const unsigned char *unit_end = *in + b;
    rc = rscpCConvert(obj, out, out_end, in, unit_end);
    if (rc == 0) continue;
    if (rc != RSCPEUNIQ && rc != RSCPENOCONV) return trace.Return(rc);
    rc = rscpCEncodeKuv(obj, out, out_end, 35);
    if (rc != 0) return trace.Return(rc);
    *in = unit_end;
  }
  if (*in == in_end) return trace.Return(0);
  return trace.Return(record(RSCPEUNIQ, 170, __LINE__, "half of base character unit?", "CPW"));
}

int rscpCConvOneChar(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                     const unsigned char *in_end) {
  RscpCallTrace trace("rscpCConvOneChar");
  // Fill-rest modes 3 and 4 cannot be used to count characters.
  if (obj->fill_rest == 3 || obj->fill_rest == 4)
    return trace.Return(record(RSCPECALL, 308, __LINE__, "cannot count characters in trunc mode", "CQS"));
  // Restores the caller's broken setting on every return; for the duration of the call, any
  // nonzero value other than 2 is forced to 2.
  struct Broken {
    rscpCObj_t *obj;
    int saved;
    ~Broken() { obj->broken = saved; }
  } keep{obj, obj->broken};
  if (obj->broken != 0 && obj->broken != 2) obj->broken = 2;
  int rc = prepare(obj, true, kOne);
  if (rc != 0) return trace.Return(rc);
  ptrdiff_t b = obj->in_space_len, k = obj->out_space_len;
  const unsigned char *i0 = *in;
  unsigned char *o0 = *out;
  auto tooFew = [] { return record(RSCPEUNIQ, 171, __LINE__, "Not enough bytes for a single char", "CPW"); };
  if (in_end - i0 < b) return trace.Return(tooFew());
  const unsigned char *iw = i0 + b;
  // The output window is k bytes, clipped at out_end.
  unsigned char *ow = out_end - o0 < k ? out_end : o0 + k;
  // Widens the input window by b each time RSCPEUNIQ comes back with nothing consumed, so a
  // character spanning several units is found. Example: with b=1, windows of 1, 2, 3 bytes are
  // tried until one succeeds or the input runs out (error 171).
  for (;;) {
    rc = rscpCConvert(obj, out, ow, in, iw);
    if (rc == 0) return trace.Return(0);
    // The output window was too small, so the output is widened instead.
    if (rc == RSCPETOOLONG) break;
    if (rc != RSCPEUNIQ) return trace.Return(rc);
    if (*in > i0) return trace.Return(0);
    *in = i0;
    *out = o0;
    if (in_end - iw < b) return trace.Return(tooFew());
    iw += b;
  }
  // Some input was consumed before the overflow, which counts as one character done.
  if (*in > i0) return trace.Return(0);
  // Retries from the starting cursors with output windows of 2k, 3k, and so on, keeping the input
  // window fixed. Example: with k=2, it tries 4, 6, 8 bytes and gives RSCPETOOLONG once out_end-o0
  // is smaller than the next width.
  for (ptrdiff_t w = 2 * k;; w += k) {
    if (out_end - o0 < w) return trace.Return(RSCPETOOLONG);
    *in = i0;
    *out = o0;
    rc = rscpCConvert(obj, out, o0 + w, in, iw);
    if (rc == 0) return trace.Return(0);
    if (rc != RSCPETOOLONG && rc != RSCPEUNIQ) return trace.Return(rc);
    if (*in > i0) return trace.Return(0);
    if (rc == RSCPEUNIQ) return trace.Return(rc);
  }
}

// Runs a first pass that stops at a miss. If that pass ends with 0, RSCPETOOLONG or RSCPEUNIQ, its
// counts are returned. Otherwise the unconverted input is saved to rest, and the whole buffer is
// converted again from the start with substitution. in_done and out_done always describe the first
// pass.
int rscpCConvertInfoSubst(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                          const unsigned char *in_end, int *subst_cnt, int *in_done, int *out_done,
                          unsigned char *rest, int *rest_len) {
  RscpCallTrace trace("rscpCConvertInfoSubst");
  const unsigned char *i0 = *in;
  unsigned char *o0 = *out;
  rscpCSwitchSubst(obj, RSCPC_MISS_STOP, 2);
  int rc = rscpCConvert(obj, out, out_end, in, in_end);
  *in_done = static_cast<int>(*in - i0);
  *out_done = static_cast<int>(*out - o0);
  if (rc == 0 || rc == RSCPETOOLONG || rc == RSCPEUNIQ) {
    if (rest_len != nullptr) *rest_len = 0;
    return trace.Return(rc);
  }
  if (rest != nullptr && rest_len != nullptr) {
    ptrdiff_t n = in_end - *in;
    // *rest_len is the capacity on entry and the copied length on exit; a negative capacity copies
    // nothing. Example: with 10 bytes left and capacity 4, four bytes are copied.
    if (n > *rest_len) n = *rest_len > 0 ? *rest_len : 0;
    memcpy(rest, *in, static_cast<size_t>(n));
    *rest_len = static_cast<int>(n);
  } else if (rest_len != nullptr) {
    *rest_len = 0;
  }
  rscpCSwitchSubst(obj, RSCPC_MISS_SUBST, 2);
  uint32_t before = rscpCGetSubstCnt(obj);
  *in = i0;
  *out = o0;
  rc = rscpCConvert(obj, out, out_end, in, in_end);
  // The unsigned difference stays correct across counter wrap-around. The result is added to
  // *subst_cnt, so the caller must initialise it.
  if (subst_cnt != nullptr) *subst_cnt += static_cast<int>(rscpCGetSubstCnt(obj) - before);
  return trace.Return(rc);
}

// Linear search, so the lowest number whose map entry matches wins; a null map fails like a
// missing match.
int rscpIdToKuvFromU4(uint16_t *number, uint32_t code) {
  if (code == 0) {
    *number = RSCPCHAR_NUL_NUMBER;
    return 0;
  }
  uint32_t highest = 0;
  const unsigned char *map = rscpkm__kuv_map(&highest);
  for (uint32_t n = 0; map != nullptr && n <= highest; ++n)
    if (rscpkme__map_entry(map, n) == code) {
      *number = static_cast<uint16_t>(n);
      return 0;
    }
  char p[64];
  snprintf(p, sizeof p, "charid %06lx has no aequivalent KUV-charno", static_cast<unsigned long>(code));
  return record(RSCPENOCONV, 82, __LINE__, "charid without matching KUV-charno", "F40", p);
}

int rscpIdToU4FromKuv(uint32_t *code, uint16_t number) {
  uint32_t highest = 0;
  const unsigned char *map = rscpkm__kuv_map(&highest);
  char p[64];
  if (map == nullptr || number > highest) {
    snprintf(p, sizeof p, "KUVchar %ld > %ld (TCP01mapMax)", static_cast<long>(number), static_cast<long>(highest));
    return record(RSCPENOCONV, 82, __LINE__, "character number ot of range", "F40", p);
  }
  uint32_t c = rscpkme__map_entry(map, number);
  // A zero entry means "no mapping" for every number except the NUL number.
  if (c == 0 && number != RSCPCHAR_NUL_NUMBER) {
    snprintf(p, sizeof p, "KUVchar %05ld without Unicode mapping", static_cast<long>(number));
    return record(RSCPENOCONV, 177, __LINE__, "character number ot of range", "F40", p);
  }
  *code = c;
  return 0;
}

// Bytes 0-3 hold the low nibbles of the four input then four output code page characters, two per
// byte, first character in the low nibble; for example "1100" packs to 0x11 0x00. Bytes 4-5 hold
// the option bits, with fill_rest split over bit 6-7 of byte 4 and bit 0 of byte 5. Bytes 6-7 are
// zero. Bytes 8-11 hold the substitution code shifted left by 11, and bytes 12-15 hold id, or the
// object's timestamp when id is null. Always returns 0.
int rscpGetCObjKey(unsigned char key[RSCPCHAR_KEY_LEN], const rscpCObj_t *obj, const uint32_t *id) {
  auto digits = [](const char *cp, unsigned char *to) {
    to[0] = static_cast<unsigned char>((cp[0] & 0xF) | (cp[1] & 0xF) << 4);
    to[1] = static_cast<unsigned char>((cp[2] & 0xF) | (cp[3] & 0xF) << 4);
  };
  digits(obj->incode, key);
  digits(obj->outcode, key + 2);
  key[4] = static_cast<unsigned char>((obj->use_c_subst != 0) | (obj->use_1_copy != 0) << 1 |
                                      (obj->allow_bytes != 0) << 2 | (obj->do_filter != 0) << 3 |
                                      (obj->broken & 3) << 4 | (obj->fill_rest & 3) << 6);
  key[5] = static_cast<unsigned char>(((obj->fill_rest >> 2) & 1) | (obj->enforce_f1 & 7) << 1 |
                                      (obj->on_drop & 3) << 4 | (obj->ctrlcodes & 1) << 6 | (obj->ownCh & 1) << 7);
  key[6] = key[7] = 0;
  uint32_t subst = obj->subst_code_U4 << 11;
  memcpy(key + 8, &subst, 4);
  uint32_t ident = id != nullptr ? *id : obj->timestamp;
  memcpy(key + 12, &ident, 4);
  return 0;
}

int rscpCmpCObjKey(const unsigned char a[RSCPCHAR_KEY_LEN], const unsigned char b[RSCPCHAR_KEY_LEN]) {
  // Ordering follows native integer order of each eight-byte half, not plain byte order.
  for (int at = 0; at < RSCPCHAR_KEY_LEN; at += 8) {
    uint64_t x = half(a + at), y = half(b + at);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int rscpCObjKeyDump(const unsigned char key[RSCPCHAR_KEY_LEN], rscpKeyWriter_t writer, void *ctx) {
  char text[RSCPCHAR_KEY_DUMP_LEN + 1];
  int n = 0;
  for (int k = 0; k < RSCPCHAR_KEY_LEN; ++k) {
    // Bytes are joined by a space, except for ',' before bytes 4 and 12 and ';' before byte 8,
    // which marks the fields of the key layout.
    if (k > 0) text[n++] = k == 4 || k == 12 ? ',' : k == 8 ? ';' : ' ';
    snprintf(text + n, 3, "%02X", key[k]);
    n += 2;
  }
  // n excludes the terminating NUL that the last snprintf wrote.
  return writer(text, n, ctx);
}

void *rscpIncObjCacheCnt(void *, int count) {
  rscpThreadMem_t *tm = rscpgtm__get_thread_mem();
  // The count goes into the last pending-clone slot; the first argument is ignored.
  if (count != 0) tm->pending_clones[RSCPMC5_CLONES - 1] += static_cast<uint32_t>(count);
  return tm;
}

void rscpCTakeSnapshot(const rscpCObj_t *obj, uint32_t snapshot[2]) {
  snapshot[0] = obj->timestamp;
  // The caller's top four bits of snapshot[1] are kept and the low 28 bits take iso2022.
  snapshot[1] = (snapshot[1] & 0xF0000000u) | (obj->iso2022 & 0x0FFFFFFFu);
}

int rscpCCmpSnapshot(const rscpCObj_t *obj, const uint32_t snapshot[2]) {
  // The top four bits of snapshot[1] play no part in the comparison.
  return snapshot[0] == obj->timestamp && (snapshot[1] & 0x0FFFFFFFu) == (obj->iso2022 & 0x0FFFFFFFu) ? 1 : 0;
}
