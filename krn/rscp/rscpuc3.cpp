// One-call converters between native text and UTF-8 or UTF-16: each call
// builds a converter object on the stack, activates it (the cache finds its
// tables, or builds them the first time) and runs the conversion loop.
#include "krn/rscp/rscpuc3.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpsc2.h"

// Passed to rscpe__error as the source identification of every error this file reports.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpuc3.cpp#1 $ , withTHREAD_SAFE";

namespace {

// Four-character code page names for rscpCInit, with no NUL terminator. kUtf8 is the UTF-8 side of
// every UTF-8 converter here, and kUtf16 is the UTF-16 side.
const char kUtf8[4] = {'4', '1', '1', '0'};
const char kUtf16[4] = {'4', '1', '0', '3'};

// Reuse counters of the thread block: the second and third "clone UTF-8 to"
// and "clone to UTF-8" counters.
enum { kCloneUtf8To2 = 4, kCloneUtf8To3 = 5, kCloneToUtf8_2 = 9, kCloneToUtf8_3 = 10 };

// Fills the four characters of cp with the calling user's code page. cp is never NUL-terminated.
void userCodePage(char cp[4]) {
  // A hook that writes nothing leaves "no code page", which activation refuses.
  memcpy(cp, "0000", 4);
  rscpHook_GetUserUsingCodePage(cp);
}

// Reports RSCPEINVAL through rscpe__error with the caller's name, line and message, and returns
// whatever rscpe__error returns.
int invalid(const char *fn, int line, const char *text) {
  return rscpe__error(RSCPEINVAL, 'C', -1, kWhat, 1, line, text, "CP9", fn, -1, nullptr, 0);
}

// A null input gives an empty, terminated output.
int noInput(const char *fn, int line, char *out, int *out_len) {
  out[0] = 0;
  if (out_len != nullptr) *out_len = 0;
  return invalid(fn, line, "no input text");
}

// Converts the char cursors to the unsigned char cursors rscpCConvert needs. The advanced
// positions are written back whatever rc is, so the caller sees where the conversion stopped.
int runObject(rscpCObj_t *o, char **out, char *out_end, const char **in, const char *in_end) {
  unsigned char *op = reinterpret_cast<unsigned char *>(*out);
  const unsigned char *ip = reinterpret_cast<const unsigned char *>(*in);
  int rc = rscpCConvert(o, &op, reinterpret_cast<unsigned char *>(out_end), &ip,
                        reinterpret_cast<const unsigned char *>(in_end));
  *out = reinterpret_cast<char *>(op);
  *in = reinterpret_cast<const char *>(ip);
  return rc;
}

// Settings shared by the code-page converters: fill never, control codes tried.
int convertCP(const char *cp, bool cpIsInput, const char other[4], int miss, int broken, int ownCh, char **out,
              char *out_end, const char **in, const char *in_end) {
  // Holds the user's code page when cp is null. It must outlive the conversion, since cp then
  // points into it.
  char user[4];
  if (cp == nullptr) {
    userCodePage(user);
    cp = user;
  }
  rscpCObj_t o;
  // With cpIsInput true, cp is the source and other the target; with false it is the reverse. For
  // example, UcnToUtf8nCP passes true to convert native text to UTF-8.
  int rc = rscpCInit(&o, cpIsInput ? cp : other, cpIsInput ? other : cp, miss, broken, 0);
  if (rc != 0) return rc;
  rscpCSetCtrlCodeCv(&o, 1);
  // ownCh is 1 in every caller except the _5 forms.
  rscpCSetKUVOwnChCv(&o, ownCh);
  rc = rscpCActivate(&o);
  if (rc != 0) return rc;
  rc = runObject(&o, out, out_end, in, in_end);
  // The object is finished only after a successful activation. The conversion result is then
  // returned.
  rscpCFinish(&o);
  return rc;
}

// The NUL-terminated forms: the output end one byte before the end of `out`.
typedef int (*Counted)(const char *, char **, char *, const char **, const char *);

// The end at size - 1 keeps one byte for the terminator. For size 10, at most 9 bytes are
// converted and out[9] can still take the 0. out_len excludes the terminator, even after a failed
// conversion.
int toString(Counted fn, char *out, int size, int *out_len, const char *in) {
  char *o = out;
  const char *i = in;
  int rc = fn(nullptr, &o, out + size - 1, &i, in + strlen(in));
  *o = 0;
  if (out_len != nullptr) *out_len = static_cast<int>(o - out);
  return rc;
}

// Converts into a buffer from rscpuc_next_buff, then moves the result and its terminator into out,
// so out and in may overlap in any way.
int toStringOverlap(Counted fn, char *out, int size, int *out_len, const char *in) {
  char *tmp = rscpuc_next_buff(size);
  int n = 0;
  int rc = toString(fn, tmp, size, &n, in);
  memmove(out, tmp, static_cast<size_t>(n) + 1);
  if (out_len != nullptr) *out_len = n;
  return rc;
}

// The ranges are half-open, and an empty range overlaps nothing. For a = 100, an = 10, b = 105, bn
// = 10: 100 < 115 and 105 < 110, so the result is true.
bool overlaps(const void *a, size_t an, const void *b, size_t bn) {
  uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return an > 0 && bn > 0 && x < y + bn && y < x + an;
}

// Counted conversion that tolerates any overlap: the loop copies an equal
// range of up to 512 bytes itself; any other overlap converts from a copy of
// the input in the thread's own area.
int countedOverlap(Counted fn, char *out, int size, int *out_len, const char *in, int in_len) {
  // Each thread has its own copy, and it is reused, so the copied input stays valid until the next
  // copy made in the same thread.
  static thread_local std::vector<char> area;
  const char *src = in;
  // Example: out equal to in with in_len 300 converts in place. out equal to in with in_len 600,
  // or out one byte past in, goes through the copy.
  if (overlaps(out, static_cast<size_t>(size), in, static_cast<size_t>(in_len)) && (out != in || in_len > 512)) {
    area.assign(in, in + in_len);
    src = area.data();
  }
  char *o = out;
  const char *i = src;
  // No terminator is written here. The end is out + size, and the null cp selects the user's code
  // page.
  int rc = fn(nullptr, &o, out + size, &i, src + in_len);
  if (out_len != nullptr) *out_len = static_cast<int>(o - out);
  return rc;
}

// A prepared converter of the calling thread.
struct Prepared {
  // Set only after a successful activation and cleared before each rebuild, so a failed rebuild
  // leaves the record unusable.
  bool valid = false;
  char cp[4] = {};
  rscpCObj_t obj;
};

struct PreparedKind {
  bool fromUtf8;  // UTF-8 to native, else native to UTF-8
  // Last argument of rscpCInit. When it is nonzero, runPrepared also pads the unused output with
  // blanks.
  int fill;
  int clone;      // reuse counter in the thread block
};

// The _2 forms use fill 3 and the _3 forms fill 0. Each kind has its own reuse counter.
const PreparedKind kUtf8Uc2{true, 3, kCloneUtf8To2};
const PreparedKind kUtf8Uc3{true, 0, kCloneUtf8To3};
const PreparedKind kUcUtf8_2{false, 3, kCloneToUtf8_2};
const PreparedKind kUcUtf8_3{false, 0, kCloneToUtf8_3};

// Each kind has one record per thread, so no converter object is shared between threads.
thread_local Prepared t_utf8Uc2, t_utf8Uc3, t_ucUtf8_2, t_ucUtf8_3;

// A record built for a cache that was released since must be built again.
bool cacheUp() {
  // Any other cache state counts as released.
  int state = rscpgs__get_h_ccc_state();
  return state == RSCPMC_INITIALIZED || state == RSCPMC_WRONG_VERSION || state == RSCPMC_REINITIALIZE;
}

int prepare(Prepared &p, const PreparedKind &k) {
  char cp[4];
  userCodePage(cp);
  // Reuse needs a built record, an unchanged user code page and a cache that is up. Reusing only
  // increments the kind's counter in the thread block.
  if (p.valid && memcmp(p.cp, cp, 4) == 0 && cacheUp()) {
    rscpgtm__get_thread_mem()->pending_clones[k.clone]++;
    return 0;
  }
  p.valid = false;
  // Every kind substitutes missing characters and turns on control code and own-character
  // conversion. Only the direction and fill differ between kinds.
  int rc = rscpCInit(&p.obj, k.fromUtf8 ? kUtf8 : cp, k.fromUtf8 ? cp : kUtf8, RSCPC_MISS_SUBST, 1, k.fill);
  if (rc != 0) return rc;
  rscpCSetCtrlCodeCv(&p.obj, 1);
  rscpCSetKUVOwnChCv(&p.obj, 1);
  rc = rscpCActivate(&p.obj);
  if (rc != 0) return rc;
  memcpy(p.cp, cp, 4);
  p.valid = true;
  return 0;
}

int runPrepared(Prepared &p, const PreparedKind &k, char **out, char *out_end, const char **in,
                const char *in_end) {
  // A valid record with the cache up runs without checking the user code page again. Only a prep
  // call or a released cache rebuilds it.
  int rc = p.valid && cacheUp() ? 0 : prepare(p, k);
  if (rc == 0) rc = runObject(&p.obj, out, out_end, in, in_end);
  // Padding also follows a failed preparation or conversion, and leaves *out at out_end. For
  // example, 4 bytes left give four blanks.
  if (k.fill != 0 && *out < out_end) {
    memset(*out, ' ', static_cast<size_t>(out_end - *out));
    *out = out_end;
  }
  return rc;
}

}  // namespace

// These use RSCPC_MISS_SUBST with broken 1 and ownCh 1. The _4 forms stop on a missing character
// and pass broken 0; the _5 forms pass ownCh 0.
int UcnToUtf8nCP(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end) {
  return convertCP(cp, true, kUtf8, RSCPC_MISS_SUBST, 1, 1, out, out_end, in, in_end);
}

int Utf8nToUcnCP(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end) {
  return convertCP(cp, false, kUtf8, RSCPC_MISS_SUBST, 1, 1, out, out_end, in, in_end);
}

int UcnToUtf8nCP_4(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end) {
  return convertCP(cp, true, kUtf8, RSCPC_MISS_STOP, 0, 1, out, out_end, in, in_end);
}

int Utf8nToUcnCP_4(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end) {
  return convertCP(cp, false, kUtf8, RSCPC_MISS_STOP, 0, 1, out, out_end, in, in_end);
}

int UcnToUtf8nCP_5(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end) {
  return convertCP(cp, true, kUtf8, RSCPC_MISS_SUBST, 1, 0, out, out_end, in, in_end);
}

int Utf8nToUcnCP_5(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end) {
  return convertCP(cp, false, kUtf8, RSCPC_MISS_SUBST, 1, 0, out, out_end, in, in_end);
}

// UTF-16 output goes into a char buffer. The GD form below is the same conversion.
int UcnToUtf16nCP(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end) {
  return convertCP(cp, true, kUtf16, RSCPC_MISS_SUBST, 1, 1, out, out_end, in, in_end);
}

int UcnToUtf16nCPGD(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end) {
  return UcnToUtf16nCP(cp, out, out_end, in, in_end);
}

int Utf16nToUcnCP(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end) {
  return convertCP(cp, false, kUtf16, RSCPC_MISS_SUBST, 1, 1, out, out_end, in, in_end);
}

int Utf16nToUcnCPGD(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end) {
  return Utf16nToUcnCP(cp, out, out_end, in, in_end);
}

// Size below 1 is rejected before anything is written, because the terminator needs a byte. A null
// in then gives an empty string and RSCPEINVAL.
int UcsToUtf8s(char *out, int size, int *out_len, const KUV_UC *in) {
  if (size < 1) return invalid("UcsToUtf8s", __LINE__, "output size below 1");
  if (in == nullptr) return noInput("UcsToUtf8s", __LINE__, out, out_len);
  return toString(UcnToUtf8nCP, out, size, out_len, in);
}

int Utf8sToUcs(KUV_UC *out, int size, int *out_len, const char *in) {
  if (size < 1) return invalid("Utf8sToUcs", __LINE__, "output size below 1");
  if (in == nullptr) return noInput("Utf8sToUcs", __LINE__, out, out_len);
  return toString(Utf8nToUcnCP, out, size, out_len, in);
}

int UcsToUtf8sOverlap(char *out, int size, int *out_len, const KUV_UC *in) {
  if (size < 1) return invalid("UcsToUtf8sOverlap", __LINE__, "output size below 1");
  if (in == nullptr) return noInput("UcsToUtf8sOverlap", __LINE__, out, out_len);
  return toStringOverlap(UcnToUtf8nCP, out, size, out_len, in);
}

int Utf8sToUcsOverlap(KUV_UC *out, int size, int *out_len, const char *in) {
  if (size < 1) return invalid("Utf8sToUcsOverlap", __LINE__, "output size below 1");
  if (in == nullptr) return noInput("Utf8sToUcsOverlap", __LINE__, out, out_len);
  return toStringOverlap(Utf8nToUcnCP, out, size, out_len, in);
}

int UcnToUtf8nOverlap_2(char *out, int size, int *out_len, const KUV_UC *in, int in_len) {
  if (size < 0 || in_len < 0) return invalid("UcnToUtf8nOverlap_2", __LINE__, "negative length");
  return countedOverlap(UcnToUtf8nCP, out, size, out_len, in, in_len);
}

int Utf8nToUcnOverlap_2(KUV_UC *out, int size, int *out_len, const char *in, int in_len) {
  if (size < 0 || in_len < 0) return invalid("Utf8nToUcnOverlap_2", __LINE__, "negative length");
  return countedOverlap(Utf8nToUcnCP, out, size, out_len, in, in_len);
}

// Builds or refreshes the calling thread's record of each kind. The matching conversion also
// prepares on its own when the record is not usable.
int Utf8nToUcn_2prep(void) { return prepare(t_utf8Uc2, kUtf8Uc2); }
int Utf8nToUcn_3prep(void) { return prepare(t_utf8Uc3, kUtf8Uc3); }
int UcnToUtf8n_2prep(void) { return prepare(t_ucUtf8_2, kUcUtf8_2); }
int UcnToUtf8n_3prep(void) { return prepare(t_ucUtf8_3, kUcUtf8_3); }

int Utf8nToUcn_2(KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end) {
  return runPrepared(t_utf8Uc2, kUtf8Uc2, out, out_end, in, in_end);
}

int Utf8nToUcn_3(KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end) {
  return runPrepared(t_utf8Uc3, kUtf8Uc3, out, out_end, in, in_end);
}

int UcnToUtf8n_2(char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end) {
  return runPrepared(t_ucUtf8_2, kUcUtf8_2, out, out_end, in, in_end);
}

int UcnToUtf8n_3(char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end) {
  return runPrepared(t_ucUtf8_3, kUcUtf8_3, out, out_end, in, in_end);
}

// The length comes from strlen and is returned as an int.
int UcsLen(const KUV_UC *s) { return static_cast<int>(strlen(s)); }

// Counts 16-bit units up to the first zero unit, so s must be terminated. A surrogate pair counts
// as 2.
size_t U2sLen(const uint16_t *s) {
  const uint16_t *p = s;
  while (*p != 0) ++p;
  return static_cast<size_t>(p - s);
}

size_t Utf16sLen(const uint16_t *s) { return U2sLen(s); }

size_t U4sLen(const uint32_t *s) {
  const uint32_t *p = s;
  while (*p != 0) ++p;
  return static_cast<size_t>(p - s);
}

uint16_t *U2sCpy(uint16_t *dst, const uint16_t *src) {
  // Copies the terminator too. memcpy requires that dst and src do not overlap.
  memcpy(dst, src, (U2sLen(src) + 1) * sizeof *src);
  return dst;
}

uint32_t *U4sCpy(uint32_t *dst, const uint32_t *src) {
  memcpy(dst, src, (U4sLen(src) + 1) * sizeof *src);
  return dst;
}

// No bound is placed on dst, and the result is always 0, so dst must hold strlen(src) + 1 bytes.
int UcsToB8sNolim(char *dst, const KUV_UC *src) {
  strcpy(dst, src);
  return 0;
}

size_t B8sToUcsNolim(KUV_UC *dst, const char *src) {
  size_t n = strlen(src);
  memcpy(dst, src, n + 1);
  return n;
}
