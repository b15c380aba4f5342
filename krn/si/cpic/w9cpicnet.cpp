// Net text copies, the Unicode conversion calls and guarded environment reads.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "base/dptrc/dptrc.h"
#include "krn/kuvutil/utilxx.h"
#include "krn/rscp/rscpsce8.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"

// Stands in for characters that cannot be converted to the net code page; KUV_CMREPCHAR_UC changes
// it for every later conversion.
KUV_UC uc_repl_char = '#';

namespace {

// Serializes getenv calls across threads; STIGetenv sets it up on first use.
THR_CS getenv_cs;

// Stores the code in rc when rc is given and also returns it, so callers can use either one.
int answer(int *rc, int code) {
  if (rc != nullptr)
    *rc = code;
  return code;
}

} // namespace

int KUV_CMCNVO_UC(const KUV_UC *src, const int *length, char *dst, int *out_length, int *rc) {
  if (src == nullptr || length == nullptr || dst == nullptr || *length < 0)
    return answer(rc, CM_PARAMETER_ERROR);
  // Converts exactly *length characters, so the output length always equals the input length.
  UcnToE8nSubst(dst, src, *length, uc_repl_char);
  if (out_length != nullptr)
    *out_length = *length;
  return answer(rc, CM_OK);
}

int KUV_CMCNVI_UC(const char *src, const int *length, KUV_UC *dst, int *out_length, int *rc) {
  if (src == nullptr || length == nullptr || dst == nullptr || *length < 0)
    return answer(rc, CM_PARAMETER_ERROR);
  E8nToUcn(dst, src, *length);
  if (out_length != nullptr)
    *out_length = *length;
  return answer(rc, CM_OK);
}

int KUV_CMREPCHAR_UC(KUV_UC ch, int *rc) {
  uc_repl_char = ch;
  CpicTrc(2, "%s: set default replace character to %c\n", "KUV_CMREPCHAR_UC", ch);
  return answer(rc, CM_OK);
}

int StCpyUcToNet(char *dst, int *out_length, int size, const KUV_UC *src, int length, int terminate,
                 int cut_at_blank) {
  int n = 0;
  // Terminating or cutting counts characters only up to the first NUL, and with cut_at_blank also
  // up to the first blank. Example: "AB C" with length 4 and cut_at_blank gives 2.
  if (terminate || cut_at_blank) {
    while (n < length && src[n] != '\0' && !(cut_at_blank && src[n] == ' '))
      n++;
  } else {
    n = length < 0 ? 0 : length;
  }
  // Keeps one byte for the terminator; a size of 0 or less allows no bytes at all.
  int room = terminate ? size - 1 : size;
  if (room < 0)
    room = 0;
  if (n > room)
    n = room;
  memcpy(dst, src, (size_t)n);
  // Without a terminator, a NUL in the last copied position is dropped from the count.
  if (terminate && size > 0)
    dst[n] = '\0';
  else if (n > 0 && dst[n - 1] == '\0')
    n--;
  if (out_length != nullptr)
    *out_length = n;
  return 0;
}

int StCpyNetToUc(KUV_UC *dst, int *out_length, int size, const char *src, int length, int terminate,
                 int cut_at_blank) {
  return UtilCpyNetToUc(dst, out_length, size, src, length, terminate, cut_at_blank);
}

KUV_UC *StConvNetToUc(const char *src, int length, int terminate, int cut_at_blank) {
  return UtilConvNetToUc(src, length, terminate, cut_at_blank);
}

const char *STIGetenv(const char *name) {
  static std::once_flag once;
  // Runs the lock setup once per process; a result of 3 from ThrCSInit2 is accepted without a
  // trace.
  std::call_once(once, [] {
    THR_RC rc = ThrCSInit2(&getenv_cs, "getenv_cs");
    if (rc != 0 && rc != 3)
      CpicTrcErr(__FILE__, __LINE__, "%s: ThrCSInit(getenv_cs) failed (%d)", "STIGetenv", (int)rc);
  });
  ThrCSLock(&getenv_cs);
  // The returned pointer is used after the lock has been released.
  const char *value = getenv(name);
  ThrCSUnlock(&getenv_cs);
  return value;
}

// Must not run while any thread may still call STIGetenv.
void STIGetenvExit(void) { ThrCSDelete(&getenv_cs); }
