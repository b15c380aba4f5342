// Neutral conversion entries and the small entries over converter objects
// beside them.
#include "krn/rscp/rscpneut.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpenc.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpmm.h"

// Passed to rscpe__error as the module text of every error recorded in this file.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpneut.cpp#1 $ , withTHREAD_SAFE";

namespace {

// Forwards to rscpe__error with class 'C' and error mask -1. Each optional parameter gets length
// -1 when given and 0 when absent. The entries return the value it gives back as their result.
int record(int rc, int location, int line, const char *text, const char *key, const char *p1 = nullptr,
           const char *p2 = nullptr) {
  return rscpe__error(rc, 'C', -1, kWhat, location, line, text, key, p1, p1 != nullptr ? -1 : 0, p2,
                      p2 != nullptr ? -1 : 0);
}

// The little-endian Unicode majors, whose units the caller sees swapped.
bool swappedMajor(uint32_t major) { return major == 14 || major == 16; }

// True when the low address bit is set, so 16-bit units read at p would not lie on a 2-byte
// boundary.
bool odd(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 1) != 0; }

// Also in place (to == from): each block is read before it is written.
void swapCopy(unsigned char *to, const unsigned char *from, size_t n) {
  // k is shared by both loops, so the byte loop starts where the vector loop stopped. For n = 35,
  // the vector loop does k = 0 and 16 and stops at 32; the byte loop swaps 32/33, and byte 34 is
  // copied unchanged.
  size_t k = 0;
#if defined(__SSE2__)
  // The units of a block lie at even offsets from the start, whatever the
  // addresses: sixteen bytes a step.
  for (; k + 16 <= n; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + k));
    // Per 16-bit lane, the left shift moves the low byte up and the right shift moves the high
    // byte down; or-ing them exchanges the two bytes, so lane 0x1234 becomes 0x3412.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + k), _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)));
  }
#endif
  for (; k + 1 < n; k += 2) {
    // Both bytes of the pair are read before either is written, which is what makes to == from
    // work.
    unsigned char a = from[k], b = from[k + 1];
    to[k] = b;
    to[k + 1] = a;
  }
  // An odd trailing byte has no partner and is copied as it is.
  if (k < n) to[k] = from[k];
}

// A temporary area: a stack area of the caller, or a block of the storage
// hook given back when the area goes.
class Area {
 public:
  Area() = default;
  Area(const Area &) = delete;
  Area &operator=(const Area &) = delete;
  // Only a block obtained from the storage hook is given back; a stack area or a failed request
  // leaves heap_ false.
  ~Area() {
    if (heap_) rscpHook_rstg_free(2, p_, RSCPH_FREE_MARK, -1);
  }
  // `stack` null: always a block.
  unsigned char *take(unsigned char *stack, size_t n) {
    // The caller's stack area is used when given and the request fits in RSCPNEUT_STACK_AREA (2048
    // bytes); a 3000-byte request goes to the hook.
    if (stack != nullptr && n <= RSCPNEUT_STACK_AREA) return p_ = stack;
    // A zero-byte request asks for one byte, so the hook never sees size 0. A null result means
    // failure, and the caller must test it.
    p_ = static_cast<unsigned char *>(rscpHook_rstg_get(2, 0, "RSCPCCC ", n > 0 ? n : 1, RSCPH_NO_FILL, -1));
    heap_ = p_ != nullptr;
    return p_;
  }

 private:
  unsigned char *p_ = nullptr;
  bool heap_ = false;
};

// The name goes into error texts. The five numbers are the location codes recorded for overlap or
// null object, a 4-byte side, odd Unicode length, and a failed copy with or without swapping.
struct Entry {
  const char *name;  // for the texts
  int loc_overlap, loc_ucs4, loc_odd, loc_swapped, loc_plain;
};

const Entry kNeutral{"rscpCConvertNeutral", 164, 165, 166, 236, 237};
const Entry kNeutralA{"rscpCConvertNeutralA", 167, 168, 169, 239, 240};
// Uses the same location codes as kNeutral; only the name in the texts differs.
const Entry kInNeutral{"rscpCConvertInNeutral", 164, 165, 166, 236, 237};

// Steps shared by the entries before any copy: -1 to go on, else the result.
int prologue(const Entry &e, rscpCObj_t *obj, unsigned char *out, const unsigned char *in, const unsigned char *in_end,
             bool both, int *isz, int *osz) {
  // Only an output that starts at the input's own address is rejected. The parameter text joins
  // the name and both addresses with '&'.
  if (static_cast<const void *>(out) == static_cast<const void *>(in)) {
    char p[96];
    snprintf(p, sizeof p, "%s&%p&==&%p&", e.name, static_cast<void *>(out), static_cast<const void *>(in));
    return record(RSCPEINVAL, e.loc_overlap, __LINE__, "overlapping buffers", "CP9", p);
  }
  if (obj == nullptr) return record(RSCPEINVAL, e.loc_overlap, __LINE__, "missing converter object address", "F38", "0");
  // Empty or reversed input succeeds with 0 before the object is queried, so the cursors are not
  // moved.
  if (in_end - in <= 0) return 0;
  *isz = rscpneut__in_size(obj);
  *osz = both ? rscpneut__out_size(obj) : 0;
  // A 4-byte side is refused before anything is copied. Without `both` the output size stays 0, so
  // only the input side can trigger this.
  if (*isz == 4 || *osz == 4) {
    char text[64];
    snprintf(text, sizeof text, "%s with UCS4 (not impl)", e.name);
    return record(RSCPENOCONV, e.loc_ucs4, __LINE__, text, "F2K", "UCS4", "... ");
  }
  // Callers test rc >= 0, so any non-negative value is the final result.
  return -1;
}

// The input as the conversion reads it: swapped or moved to an even
// address when its units are 16 bits. 0 or the recorded code.
int prepareInput(const Entry &e, uint32_t major, int isz, const unsigned char *in, ptrdiff_t len,
                 unsigned char *stack, Area *area, const unsigned char **src) {
  *src = in;
  // Inputs that do not have 16-bit units are read in place at any address.
  if (isz != 2) return 0;
  char p[32];
  // A 16-bit input must hold whole units; for example, 7 bytes are refused with the length in the
  // parameter.
  if (len % 2 != 0) {
    snprintf(p, sizeof p, "%ld&", static_cast<long>(len));
    return record(RSCPEINVAL, e.loc_odd, __LINE__, "Unicode and odd bytes", "CP7", p);
  }
  bool swap = swappedMajor(major);
  // Big-endian input at an even address is converted directly. Only a byte swap or an odd address
  // needs a copy.
  if (!swap && !odd(in)) return 0;
  // With a null stack (the NeutralA entry) the copy always comes from the hook.
  unsigned char *copy = area->take(stack, static_cast<size_t>(len));
  if (copy == nullptr) {
    snprintf(p, sizeof p, "%ld&", static_cast<long>(len));
    return record(RSCPEINTERN, swap ? e.loc_swapped : e.loc_plain, __LINE__, "not enough memory", "CP8", p);
  }
  if (swap)
    swapCopy(copy, in, static_cast<size_t>(len));
  else
    memcpy(copy, in, static_cast<size_t>(len));
  *src = copy;
  return 0;
}

// The upper 32 bits of the space value carry the character size; the lower half is not used here.
int sideSize(uint64_t space) { return static_cast<int>(space >> 32); }

}  // namespace

int rscpneut__in_size(rscpCObj_t *obj) { return sideSize(rscpCGetInSpace(obj)); }
int rscpneut__out_size(rscpCObj_t *obj) { return sideSize(rscpCGetOutSpace(obj)); }

int rscpCConvertNeutral(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                        const unsigned char *in_end) {
  RscpCallTrace trace("rscpCConvertNeutral");
  int isz = 0, osz = 0;
  int rc = prologue(kNeutral, obj, *out, *in, in_end, true, &isz, &osz);
  // A prologue result is final and leaves both cursors where they were.
  if (rc >= 0) return trace.Return(rc);
  ptrdiff_t inlen = in_end - *in;
  // An out_end before *out gives zero room, not a negative length.
  ptrdiff_t room = std::max<ptrdiff_t>(out_end - *out, 0);
  alignas(8) unsigned char in_stack[RSCPNEUT_STACK_AREA];
  alignas(8) unsigned char out_stack[RSCPNEUT_STACK_AREA];
  Area in_area, out_area;
  const unsigned char *src = nullptr;
  rc = prepareInput(kNeutral, obj->in_major, isz, *in, inlen, in_stack, &in_area, &src);
  if (rc != 0) return trace.Return(rc);
  unsigned char *dst = *out;
  // The conversion cannot write 16-bit units at an odd address, so it fills an aligned area of
  // `room` bytes, which is copied back afterwards.
  if (osz == 2 && odd(*out)) {
    dst = out_area.take(out_stack, static_cast<size_t>(room));
    if (dst == nullptr) {
      char p[32];
      snprintf(p, sizeof p, "%ld&", static_cast<long>(room));
      return trace.Return(record(RSCPEINTERN, 238, __LINE__, "not enough memory", "CP8", p));
    }
  }
  unsigned char *o = dst;
  const unsigned char *i = src;
  // Conversion runs between the prepared input and the chosen output area, never on the caller's
  // unaligned or swapped bytes.
  rc = rscpCConvert(obj, &o, dst + room, &i, src + inlen);
  size_t produced = static_cast<size_t>(o - dst);
  // Little-endian output majors are swapped while copying back; when no area was taken, swapCopy
  // works in place on *out.
  if (swappedMajor(obj->out_major))
    swapCopy(*out, dst, produced);
  else if (dst != *out)
    memcpy(*out, dst, produced);
  *out += produced;
  *in += i - src;
  return trace.Return(rc);
}

int rscpCConvertNeutralA(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                         const unsigned char *in_end) {
  RscpCallTrace trace("rscpCConvertNeutralA");
  int isz = 0, osz = 0;
  int rc = prologue(kNeutralA, obj, *out, *in, in_end, true, &isz, &osz);
  if (rc >= 0) return trace.Return(rc);
  if (osz == 2 && odd(*out)) {
    // The skipped byte needs room; with none left the call ends with RSCPETOOLONG before any
    // conversion.
    if (out_end - *out <= 0) return trace.Return(RSCPETOOLONG);
    ++*out;
  }
  ptrdiff_t inlen = in_end - *in;
  Area in_area;
  const unsigned char *src = nullptr;
  // No stack area is given, so a swap or alignment copy of the input always uses a hook block.
  rc = prepareInput(kNeutralA, obj->in_major, isz, *in, inlen, nullptr, &in_area, &src);
  if (rc != 0) return trace.Return(rc);
  unsigned char *o = *out;
  const unsigned char *i = src;
  // The output has already been brought to an even address, so the conversion writes straight into
  // the caller's buffer.
  rc = rscpCConvert(obj, &o, out_end, &i, src + inlen);
  ptrdiff_t consumed = i - src;
  // Padding to the input's columns with the output's space character.
  if (isz > 0 && osz > 0) {
    // For example, with 1-byte input, 2-byte output and 5 bytes consumed, 10 bytes are expected.
    // If the conversion produced 6, the output is filled with 2 space units. The limit below never
    // passes out_end.
    ptrdiff_t expected = osz * consumed / isz;
    unsigned char *limit = *out + std::min(expected, out_end - *out);
    const unsigned char *sp = obj->out_space;
    if (osz == 1) {
      while (o < limit) *o++ = sp[0];
    } else {
      // Only whole units are written, so a room that ends mid-unit is left short rather than cut.
      int unit = osz == 2 ? 2 : 4;
      while (limit - o >= unit) {
        memcpy(o, sp, static_cast<size_t>(unit));
        o += unit;
      }
    }
  }
  // The padding is swapped together with the converted text, so both reach the caller in the same
  // byte order.
  if (swappedMajor(obj->out_major)) swapCopy(*out, *out, static_cast<size_t>(o - *out));
  *out = o;
  *in += consumed;
  return trace.Return(rc);
}

int rscpCConvertInNeutral(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                          const unsigned char *in_end) {
  RscpCallTrace trace("rscpCConvertInNeutral");
  int isz = 0, osz = 0;
  int rc = prologue(kInNeutral, obj, *out, *in, in_end, false, &isz, &osz);
  if (rc >= 0) return trace.Return(rc);
  ptrdiff_t inlen = in_end - *in;
  alignas(8) unsigned char in_stack[RSCPNEUT_STACK_AREA];
  Area in_area;
  const unsigned char *src = nullptr;
  // The directory's major decides, not the object's: the input side may be
  // bound to another code page.
  uint32_t major = static_cast<uint32_t>(rscpGetCPFamily(obj->incode));
  rc = prepareInput(kInNeutral, major, isz, *in, inlen, in_stack, &in_area, &src);
  if (rc != 0) return trace.Return(rc);
  const unsigned char *i = src;
  // The caller's output cursor goes straight to rscpCConvert, which advances it itself; only the
  // input cursor is translated back.
  rc = rscpCConvert(obj, out, out_end, &i, src + inlen);
  *in += i - src;
  return trace.Return(rc);
}

int rscpc_convert(unsigned char *out, int *out_len, const unsigned char *in, int *in_len, rscpCObj_t *obj) {
  unsigned char *o = out;
  const unsigned char *i = in;
  // Negative lengths count as empty buffers.
  int rc = rscpCConvert(obj, &o, out + std::max(*out_len, 0), &i, in + std::max(*in_len, 0));
  *out_len = static_cast<int>(o - out);
  *in_len = static_cast<int>(i - in);
  return rc;
}

int rscpCEncodeU4(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, uint32_t code) {
  RscpCallTrace trace("rscpCEncodeU4");
  if (obj == nullptr) return trace.Return(record(RSCPEINVAL, 316, __LINE__, "missing converter object address", "F38", "0"));
  int state = rscpgs__get_h_ccc_state();
  // Three cache states may proceed; after reorganising or reconnecting, the state must have become
  // RSCPMC_INITIALIZED.
  if (state != RSCPMC_INITIALIZED && state != RSCPMC_WRONG_VERSION && state != RSCPMC_REINITIALIZE)
    return trace.Return(record(RSCPENOCONV, 317, __LINE__, "CCC not proper initialized", "F34"));
  rscpCCC_t *h = rscpccc__header();
  // An unreorganised header is reorganised first, and a failure there is returned as it is.
  // Reconnecting is done only when no reorganisation was needed.
  if (h != nullptr && !h->reorg_done) {
    int rc = rscpcrg__reorganise(0, -1);
    if (rc != 0) return trace.Return(rc);
  } else if (state == RSCPMC_REINITIALIZE) {
    rscpr__reconnect(-1);
  }
  if (rscpgs__get_h_ccc_state() != RSCPMC_INITIALIZED)
    return trace.Return(record(RSCPENOCONV, 318, __LINE__, "CCC not proper initialized", "F34"));
  unsigned char *start = *out;
  int rc = rscpieu__InitEncodeU4(obj);
  if (rc == 0) {
    // The encoding runs between guard_in and guard_out, and only after its initialisation returned
    // 0.
    rscpgi__guard_in();
    rc = rscpeu__EncodeU4(obj, out, out_end, code);
    rscpgo__guard_out();
  }
  // The thread's counters are raised even when encoding failed: one for the input, plus the bytes
  // actually written.
  rscpThreadMem_t *tm = rscpgtm__get_thread_mem();
  tm->pending_bytes_in += 1;
  tm->pending_bytes_out += static_cast<uint64_t>(*out - start);
  return trace.Return(rc);
}

int rscplct2_lookup_convert_tables(rscpCObj_t *obj, const char in[4], const char out[4], uint16_t subst,
                                   char use_1_subst, char allow_bytes, int errmask) {
  RscpCallTrace trace("rscplct2_lookup_convert_tables");
  if (obj == nullptr) return trace.Return(record(RSCPEINVAL, 247, __LINE__, "missing converter object address", "F38", "0"));
  *obj = rscpeci_empty_ccc_info_s;
  memcpy(obj->incode, in, 4);
  memcpy(obj->outcode, out, 4);
  if (subst == 0) {
    // 35 is the ASCII code of '#', the substitution used when the caller gives 0.
    obj->subst_code = 35;
    obj->subst_code_U4 = 35;
  } else {
    obj->subst_code = subst;
    // A given substitution is also stored in its U4 form.
    obj->subst_code_U4 = KUV_to_U4(subst);
  }
  obj->use_c_subst = 1;
  obj->use_1_subst = static_cast<uint8_t>(use_1_subst);
  obj->use_1_copy = 0;
  obj->allow_bytes = static_cast<uint8_t>(allow_bytes);
  obj->noof_subst = 0;
  obj->ownCh = 1;
  // Reset, input side and output side are all requested.
  return trace.Return(lookup_convert_tables(obj, 1, 1, 1, errmask));
}
