// Diagnostic wrappers and converter pairs.
#include "krn/rscp/rscpcusr.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpneut.h"

// Identification string passed as the source name to rscpe__error when rscpCPairInitActivate
// rejects its mode.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpcusr.cpp#1 $ , withTHREAD_SAFE";

namespace {

// Signature shared by the four conversion entries, so withDiag can run any of them: the object,
// the output cursor and its end, then the input cursor and its end. Each cursor advances through
// its pointer.
typedef int (*Conversion)(rscpCObj_t *, unsigned char **, unsigned char *, const unsigned char **,
                          const unsigned char *);

// One formatted line to the writer.
#define say(writer, ...) rscpep__line(rscpep2_line_using_proc_wrapper, reinterpret_cast<void *>(writer), __VA_ARGS__)

// Sends the text and its length to the writer. A null text goes out as an empty line, so strlen
// never sees a null pointer.
void sayText(rscpLineWriter_t writer, const char *text) {
  if (text == nullptr) text = "";
  writer(text, static_cast<int>(strlen(text)));
}

// Same as sayText for a line function that takes a context pointer; the context is passed through
// unchanged.
void sayLine(rscpLineFn_t linefn, void *ctx, const char *text) {
  if (text == nullptr) text = "";
  linefn(text, static_cast<int>(strlen(text)), ctx);
}

// "(n)" padded with blanks or cut to six characters.
std::string countPrefix(long n) {
  // Large enough for any long in parentheses.
  char p[32];
  snprintf(p, sizeof p, "(%ld)", n);
  std::string s(p);
  // resize pads or cuts the text to exactly six characters: 5 gives "(5)   " and 1234567 gives
  // "(12345".
  s.resize(6, ' ');
  return s;
}

// Runs the conversion first and writes a diagnosis only for a nonzero result when a writer is
// given. The start positions are saved before the call because the conversion moves *out and *in,
// and the sizes and dumps below are measured from these saved positions.
int withDiag(Conversion convert, rscpCObj_t *conv, unsigned char **out, unsigned char *out_end,
             const unsigned char **in, const unsigned char *in_end, const char *title, rscpLineWriter_t writer) {
  unsigned char *out_start = *out;
  const unsigned char *in_start = *in;
  int rc = convert(conv, out, out_end, in, in_end);
  // On success, or with no writer, the result goes back untouched and nothing is written.
  if (rc == 0 || writer == nullptr) return rc;
  sayText(writer, title);
  // The last recorded error; each case below prints it in the short form or, for an unexpected
  // code, in the full form.
  rscpErrInfo_t *rec = rscple_last_error();
  switch (rc) {
    case RSCPEUNIQ:
      sayText(writer, "RSCPEUNIQ: Input ends within a multi-byte character");
      rscpep2s_err_print2_short(rec, writer);
      break;
    case RSCPENOCONV:
      sayText(writer, "RSCPENOCONV: Conversion error");
      rscpep2s_err_print2_short(rec, writer);
      break;
    // For a full output buffer, the sizes and the consumed count are printed instead of the error
    // record: for example, 100 of 300 input bytes consumed.
    case RSCPETOOLONG:
      sayText(writer, "RSCPETOOLONG: The output buffer was too short.");
      say(writer, "  Size of output buffer was%9ld bytes", static_cast<long>(out_end - out_start));
      say(writer, "  Size of input buffer was %9ld bytes", static_cast<long>(in_end - in_start));
      say(writer, "  But only %ld bytes could be consumed", static_cast<long>(*in - in_start));
      // Shows a wider tail of the consumed input (64) and a shorter head of the rest (16). This
      // case returns here, so the general input dump below is not written a second time.
      rscpInputBufferDiag(in_start, *in, in_end, 64, 16, writer);
      return rc;
    default:
      rscpep2_err_print2(rec, writer);
      break;
  }
  sayText(writer, "Input data:");
  // Every other failure ends with the input around the stop: at most 32 consumed bytes and about
  // 32 unconsumed ones.
  rscpInputBufferDiag(in_start, *in, in_end, 32, 32, writer);
  return rc;
}

// Writes the title, then the name of the step that failed, then the full record of the last error,
// all through the context-taking line function.
void explain(const char *title, const char *step, rscpLineFn_t linefn, void *ctx) {
  sayLine(linefn, ctx, title);
  sayLine(linefn, ctx, step);
  rscpep4_err_print4(rscple_last_error(), linefn, ctx);
}

// Sets up and activates one converter with control-code conversion on and own-character conversion
// off. The chain stops at the first nonzero result, and that result is returned.
int initObject(rscpCObj_t *obj, const char *in, const char *out) {
  int rc = rscpCInit(obj, in, out, 0, 0, 0);
  if (rc == 0) rc = rscpCSetCtrlCodeCv(obj, 1);
  if (rc == 0) rc = rscpCSetKUVOwnChCv(obj, 0);
  if (rc == 0) rc = rscpCActivate(obj);
  return rc;
}

}  // namespace

// Builds each output line in `line` and the character column in `chars`, and writes a line
// whenever 16 byte columns are filled. The first line starts with `prefix`, each following line
// with `next_prefix`.
void rscpBufferDiag(const void *addr, int length, const char *prefix, const char *next_prefix, long offset,
                    int offset_digits, rscpLineWriter_t writer) {
  std::string line = prefix != nullptr ? prefix : "";
  char cell[48];
  // A null address or a length of zero or less gives one line naming both, and no byte is read.
  if (addr == nullptr || length <= 0) {
    snprintf(cell, sizeof cell, " ? ?  addr=%p , len=%ld", addr, static_cast<long>(length));
    line += cell;
    writer(line.data(), static_cast<int>(line.size()));
    return;
  }
  // Appends the offset in 8 or 16 hex digits, or nothing for any other width. The 8-digit form
  // keeps only the low 32 bits.
  auto offsetColumn = [&](long at) {
    if (offset_digits == 8)
      snprintf(cell, sizeof cell, "%08lx", static_cast<unsigned long>(at) & 0xFFFFFFFFul);
    else if (offset_digits == 16)
      snprintf(cell, sizeof cell, "%016lx", static_cast<unsigned long>(at));
    else
      cell[0] = 0;
    line += cell;
  };
  offsetColumn(offset);
  const unsigned char *p = static_cast<const unsigned char *>(addr);
  std::string chars;
  // The column of the first byte is offset mod 16, made nonnegative: offset 0x23 starts at column
  // 3, offset -1 at column 15.
  int pos = static_cast<int>(((offset % 16) + 16) % 16);
  // Blank columns before the first byte keep each byte under the column of its own address.
  for (int k = 0; k < pos; ++k) {
    line += "   ";
    chars += ' ';
  }
  // Closes a line with the character column between bars and writes it.
  auto finish = [&]() {
    line += " |";
    line += chars;
    line += '|';
    writer(line.data(), static_cast<int>(line.size()));
  };
  for (int k = 0; k < length; ++k) {
    snprintf(cell, sizeof cell, " %02x", p[k]);
    line += cell;
    // Bytes that are not printable show as '.' in the character column.
    chars += isprint(p[k]) ? static_cast<char>(p[k]) : '.';
    if (++pos < 16) continue;
    finish();
    pos = 0;
    chars.clear();
    line = next_prefix != nullptr ? next_prefix : "";
    // The next line's offset is the address of its first byte, which always sits in column 0. No
    // offset is appended after the last byte, so a dump that ends exactly on a row leaves no empty
    // line.
    if (k + 1 < length) offsetColumn(offset + k + 1);
  }
  // pos 0 here means the last row was already written by finish.
  if (pos == 0) return;
  // Pads a partial last row so its character column lines up with the full rows.
  for (; pos < 16; ++pos) {
    line += "   ";
    chars += ' ';
  }
  finish();
}

void rscpInputBufferDiag(const unsigned char *start, const unsigned char *cur, const unsigned char *end,
                         int used_max, int rest_max, rscpLineWriter_t writer) {
  // The pointers are checked before any byte is read. A null start, cur before start or past end,
  // or an empty range only prints the three addresses.
  if (start == nullptr || start > cur || cur > end || start >= end) {
    sayText(writer, "? stange buffer");
    say(writer, "start %p", static_cast<const void *>(start));
    say(writer, "cur t %p", static_cast<const void *>(cur));
    say(writer, "end   %p", static_cast<const void *>(end));
    // Nothing of a range out of order is read.
    return;
  }
  long used = cur - start, rest = end - cur;
  // Lines of the consumed dump after the first are prefixed with the consumed count, for example
  // "(100) ".
  std::string prefix = countPrefix(used);
  if (used_max <= 0) {
    sayText(writer, "  nothing used.");
  } else {
    long first = 0, length = used;
    if (used > used_max) {
      // When more than used_max bytes were consumed, the dump starts on the first 16-byte boundary
      // at or after used - used_max. For used 100 and used_max 32: (68 + 15) / 16 = 5, so first is
      // 80 and 20 bytes are shown, never more than the maximum.
      first = 16 * ((used - used_max + 15) / 16);
      length = used - first;
    }
    // Offsets are counted from start, so the columns match the input's own 16-byte rows.
    rscpBufferDiag(start + first, static_cast<int>(length), "used  ", prefix.c_str(), first, 8, writer);
  }
  // Lines of the rest's dump after the first carry the unconsumed count.
  prefix = countPrefix(rest);
  if (rest_max <= 0) return;
  long length = rest;
  // A rest longer than rest_max is first cut so it ends where used + length is a multiple of 16,
  // then shortened by whole rows until it fits. For used 20, rest 100 and rest_max 32: 100 becomes
  // 92 (ends at 112), then 76, 60, 44 and finally 28 bytes.
  if (rest > rest_max) {
    while (length > 1 && (used + length) % 16 != 0) --length;
    while (length > rest_max) length -= 16;
  }
  // The rest's offsets continue from the consumed count, so the byte at cur sits in column used
  // mod 16.
  rscpBufferDiag(cur, static_cast<int>(length), "unused", prefix.c_str(), used, 8, writer);
}

// Each of the four wrappers hands its conversion entry to withDiag and returns the conversion's
// own code.
int rscpCConvertWithDiag(rscpCObj_t *conv, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                         const unsigned char *in_end, const char *title, rscpLineWriter_t writer) {
  return withDiag(rscpCConvert, conv, out, out_end, in, in_end, title, writer);
}

int rscpCConvertNeutralWithDiag(rscpCObj_t *conv, unsigned char **out, unsigned char *out_end,
                                const unsigned char **in, const unsigned char *in_end, const char *title,
                                rscpLineWriter_t writer) {
  return withDiag(rscpCConvertNeutral, conv, out, out_end, in, in_end, title, writer);
}

int rscpCConvertNeutralAWithDiag(rscpCObj_t *conv, unsigned char **out, unsigned char *out_end,
                                 const unsigned char **in, const unsigned char *in_end, const char *title,
                                 rscpLineWriter_t writer) {
  return withDiag(rscpCConvertNeutralA, conv, out, out_end, in, in_end, title, writer);
}

int rscpCConvertInNeutralWithDiag(rscpCObj_t *conv, unsigned char **out, unsigned char *out_end,
                                  const unsigned char **in, const unsigned char *in_end, const char *title,
                                  rscpLineWriter_t writer) {
  return withDiag(rscpCConvertInNeutral, conv, out, out_end, in, in_end, title, writer);
}

// Each setter runs only while rc is still 0, so the first nonzero result is kept and the later
// setters are skipped. `step` names the call that set rc: if rscpCSetUseF1 fails, step becomes
// "rscpCSetUseF1." and the last three setters are never called.
int rscpCInit11WithDiag(rscpCObj_t *conv, const char *incp, const char *outcp, int miss, int broken, int fill,
                        uint32_t substU4, unsigned char filter, int useF1, int ctrlCodeCv, int ownChCv, int drop,
                        const char *title, rscpLineFn_t linefn, void *ctx) {
  // Stays on the init step when rscpCInit itself fails, since no later assignment runs then.
  const char *step = "rscpCInit.";
  int rc = rscpCInit(conv, incp, outcp, miss, broken, fill);
  if (rc == 0 && (rc = rscpCPreSetSubstU4(conv, substU4)) != 0) step = "rscpCPreSetSubstU4.";
  if (rc == 0 && (rc = rscpCSetFilter(conv, filter)) != 0) step = "rscpCSetFilter.";
  if (rc == 0 && (rc = rscpCSetUseF1(conv, useF1)) != 0) step = "rscpCSetUseF1.";
  if (rc == 0 && (rc = rscpCSetCtrlCodeCv(conv, ctrlCodeCv)) != 0) step = "rscpCSetCtrlCodeCv.";
  if (rc == 0 && (rc = rscpCSetKUVOwnChCv(conv, ownChCv)) != 0) step = "rscpCSetKUVOwnChCv.";
  if (rc == 0 && (rc = rscpCSetDrop(conv, drop)) != 0) step = "rscpCSetDrop.";
  if (rc != 0 && linefn != nullptr) explain(title, step, linefn, ctx);
  return rc;
}

int rscpCActivateWithDiag(rscpCObj_t *conv, const char *title, rscpLineFn_t linefn, void *ctx) {
  int rc = rscpCActivate(conv);
  // An activation failure is explained with a fixed step name.
  if (rc != 0 && linefn != nullptr) explain(title, "rscpCActivate.", linefn, ctx);
  return rc;
}

int rscpCPairInitActivate(rscpCPair_t *pair, int mode) {
  // The default code page, which the user hook may overwrite in place. The buffer holds four
  // characters and the terminator.
  char cp[5] = "1100";
  rscpHook_GetUserUsingCodePage(cp);
  // A pair in state 1 to 3 counts as active and is returned as it is, before the mode is even
  // checked.
  if (pair->private1 >= 1 && pair->private1 <= 3) return 0;
  if (mode != 1)
    return rscpe__error(RSCPEINVAL, 'C', -1, kWhat, 1, __LINE__, "rscpCPairInitActivate: unknown par.val.", "CP9",
                        "rscpCPairInitActivate", -1, nullptr, 0);
  // Any other nonzero state: both objects are finished before the pair is set up anew.
  if (pair->private1 != 0) {
    rscpCFinish(&pair->to_uc);
    rscpCFinish(&pair->from_uc);
  }
  pair->private1 = 0;
  // to_uc converts from "4103" to the user's code page, and from_uc the reverse. If the second
  // set-up fails, the first object is finished and private1 stays 0.
  int rc = initObject(&pair->to_uc, "4103", cp);
  if (rc != 0) return rc;
  rc = initObject(&pair->from_uc, cp, "4103");
  if (rc != 0) {
    rscpCFinish(&pair->to_uc);
    return rc;
  }
  // The pair is marked active only after both objects are ready.
  pair->private1 = 1;
  return 0;
}

int rscpCPairFinish(rscpCPair_t *pair) {
  // The state is cleared first, and both objects are finished even when the first finish fails. If
  // both fail, the second error is returned.
  pair->private1 = 0;
  int first = rscpCFinish(&pair->to_uc);
  int second = rscpCFinish(&pair->from_uc);
  return second != 0 ? second : first;
}

// Prints the two state fields, then each converter at the given level, from_uc before to_uc.
void rscpCPairDumpObj(const rscpCPair_t *pair, rscpLineWriter_t writer, int level) {
  sayText(writer, "--------- pair of converters between KUV_UC and UTF-16 ---");
  say(writer, "private1    %d", pair->private1);
  say(writer, "private2    %d", pair->private2);
  sayText(writer, "from UC to UTF-16");
  rscpCDumpObject(&pair->from_uc, writer, level);
  sayText(writer, "to UC from UTF-16");
  rscpCDumpObject(&pair->to_uc, writer, level);
  sayText(writer, "--------- end of pair of conver. bw. KUV_UC and UTF-16 ---");
}
