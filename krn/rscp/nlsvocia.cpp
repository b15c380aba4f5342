// Thai display cells and word separation.
#include "krn/rscp/nlsvocia.h"

#include <stdio.h>
#include <string.h>

#include <array>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpsc4.h"

// Provides the Thai display-cell byte table and the process-wide word-separator and
// common-character tables. A constexpr builder marks every byte 1 and the combining-mark bytes 0,
// and the exported array is filled from it entry for entry; iLeadByteLookup and IsTHAILeadByte
// both read that array. nlsInitializeSplitWord fills the separator string, its count and a flag
// table indexed by byte value, resets the common characters and sets the status word whose address
// it returns. The two UMG functions record RSCPENOOBJ and return what the error call returns.
static const char kWhat[] = "@(#) $Id: //krn/rscp/nlsvocia.cpp#1 $ , withTHREAD_SAFE";

namespace {

constexpr std::array<int, 256> thaiTable() {
  std::array<int, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = 1;
  t[0xD1] = 0;
  for (int b = 0xD4; b <= 0xDA; ++b) t[b] = 0;
  for (int b = 0xE7; b <= 0xEE; ++b) t[b] = 0;
  return t;
}

constexpr std::array<int, 256> kThai = thaiTable();

}  // namespace

// Each R(b) expands to eight consecutive entries, so the 32 steps cover indices 0 to 255 and the
// array equals kThai entry for entry.
const int iASCIIThaiLeadByteHashTabl[256] = {
#define R(b) kThai[b], kThai[b + 1], kThai[b + 2], kThai[b + 3], kThai[b + 4], kThai[b + 5], kThai[b + 6], kThai[b + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248)
#undef R
};

char rscpWordSeperators[255];
int rscpWordSeperatorCnt;
char rscpWordSeperatorFlags[256];
char rscpCommonChars[256];
int rscpCommonCharCnt;
char rscpCommonCharIs7Bit = 1;
int rscpSplitWordInitStatus;

int iLeadByteLookup(unsigned char b) { return iASCIIThaiLeadByteHashTabl[b]; }

int IsTHAILeadByte(const unsigned char *p) {
  const int *mark = iASCIIThaiLeadByteHashTabl;
  // A single byte is a cell when it is at most 0x9F, is itself a mark, or is not followed by a
  // mark. Otherwise the count runs over every following mark: for E0 D4 41, E0 is not a mark and
  // D4 is, so n starts at 2, byte 41 stops the loop, and 2 is returned.
  if (p[0] <= 0x9F || mark[p[0]] == 0 || mark[p[1]] != 0) return 1;
  int n = 2;
  while (mark[p[n]] == 0) ++n;
  return n;
}

int *nlsInitializeSplitWord(const char *separators, int len, void (*trace)(const char *text, int len)) {
  int count;
  if (separators == nullptr) {
    count = 32;
    for (int i = 0; i < count; ++i) rscpWordSeperators[i] = static_cast<char>(0x20 + i);
    rscpWordSeperators[count] = 0;
  } else {
    // Any negative length but -1 is a caller error: no separators.
    count = len == -1 ? static_cast<int>(strnlen(separators, sizeof rscpWordSeperators)) : (len < 0 ? 0 : len);
    // strnlen already stops at the array size; this clamp catches an explicit len above 255.
    if (count > static_cast<int>(sizeof rscpWordSeperators)) count = sizeof rscpWordSeperators;
    // Clearing first leaves no bytes of an earlier, longer list behind; with 255 separators no
    // terminator fits, so rscpWordSeperatorCnt is the only length.
    memset(rscpWordSeperators, 0, sizeof rscpWordSeperators);
    memcpy(rscpWordSeperators, separators, static_cast<size_t>(count));
  }
  rscpWordSeperatorCnt = count;
  // The flags are rebuilt from scratch, so a byte dropped from the list stops counting; a repeated
  // separator just sets its flag again.
  memset(rscpWordSeperatorFlags, 0, sizeof rscpWordSeperatorFlags);
  for (int i = 0; i < count; ++i) rscpWordSeperatorFlags[static_cast<unsigned char>(rscpWordSeperators[i])] = 1;
  if (trace != nullptr) {
    char line[64];
    int n = snprintf(line, sizeof line, "The number of word separators is %d", count);
    trace(line, n);
    // The separators themselves are traced only for lists of at most 99.
    if (count <= 99) trace(rscpWordSeperators, count);
  }
  KUV_UC ascii[128];
  for (int i = 0; i < 128; ++i) ascii[i] = static_cast<KUV_UC>(i);
  // Every initialisation resets the common characters to codes 0 to 127, with the count and the
  // seven-bit flag set to match.
  rscpuc_strffcpy(reinterpret_cast<KUV_UC *>(rscpCommonChars), 256, ascii, 128);
  rscpCommonCharCnt = 128;
  rscpCommonCharIs7Bit = 1;
  rscpSplitWordInitStatus = 2;
  return &rscpSplitWordInitStatus;
}

int rscpLoadUMGCOMCHAR(void) {
  return rscpe__error(RSCPENOOBJ, 'C', -1, kWhat, 2, __LINE__, "No access to database table UMGSEPCP", "CQN",
                      "UMGSEPCP&", -1, nullptr, 0);
}

int rscpGetUMGCOMCHAR(const char *code_pages, size_t *count) {
  *count = 0;
  int n = 0;
  // The number of code pages is read from the int just before the pointer; a negative number
  // counts as 0, and the error record receives 4*n bytes.
  if (code_pages != nullptr) memcpy(&n, code_pages - sizeof n, sizeof n);
  if (n < 0) n = 0;
  return rscpe__error(RSCPENOOBJ, 'C', -1, kWhat, 3, __LINE__, "No common chars for code pages", "CQN",
                      "UMGCOMCHAR&", -1, code_pages, 4 * n);
}
