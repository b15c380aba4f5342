// Hex and character dumps.

#include "base/dptrc/dptrcdmp.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrctab.h"

KUV_BEGIN_C

int dpTrcHidingActive = 1;
// Hiding defaults to on. DpTraceLine masks bytes only while it is on and a state is given.
int dpTrcPayloadActive = 0;

// Each name has two terminators. The length fields stay zero until compute_hide_lengths fills
// them, and found_at rejects length 0, so nothing matches before the first dump line of a dump.
DP_HIDE_PATTERN dpHidePatterns[DP_HIDE_PATTERNS] = {
    {"password", "&", "\n", 0, 0, 0},
    {"kuv-ssolist=", "&", " ", 0, 0, 0},
    {"authorization", "&", "\n", 0, 0, 0},
    {"Authorization", "&", "\n", 0, 0, 0},
    {"KUV-W9Auth", "&", " ", 0, 0, 0},
    {"KUV_SESSIONID_", ";", "\n", 0, 0, 0},
    {"MYKUVSSO2", ";", "\n", 0, 0, 0},
    {"xsSessionId", ";", "\n", 0, 0, 0},
    {"xsId", ";", "\n", 0, 0, 0},
    {"xsSecureId", ";", "\n", 0, 0, 0},
    {"kuv-vostrel-session", ";", "\n", 0, 0, 0},
};

KUV_END_C

namespace {

const char kRule[] = "------------------------------------------------------------------------\n";

void compute_hide_lengths() {
  DpLock();
  for (DP_HIDE_PATTERN &p : dpHidePatterns) {
    p.name_len = (int)strlen(p.name);
    p.term1_len = (int)strlen(p.term1);
    p.term2_len = (int)strlen(p.term2);
  }
  DpUnlock();
}

// Names are matched whatever their case: "Password" is as secret as "password".
bool same_text(const unsigned char *data, const char *text, int len) {
  for (int i = 0; i < len; i++)
    if (tolower(data[i]) != tolower((unsigned char)text[i]))
      return false;
  return true;
}

bool found_at(const unsigned char *data, int n, int k, const char *text, int len) {
  // A match must leave at least one byte after it. With n 10 and len 4, k may go up to 5, so the
  // match covers bytes 5 to 8.
  return len > 0 && len < n && k < n - len && same_text(data + k, text, len);
}

// Advances the hide state over the byte at k; true when it is hidden.
bool advance_hide(DP_HIDE_INFO *s, const unsigned char *data, int n, int k) {
  if (!s->active) {
    for (int e = 0; e < DP_HIDE_PATTERNS; e++) {
      const DP_HIDE_PATTERN &p = dpHidePatterns[e];
      if (found_at(data, n, k, p.name, p.name_len)) {
        s->active = 1;
        s->start = k;
        s->entry = e;
        s->shown = p.name_len;
        break;
      }
    }
  } else if (s->end < 0 && s->entry >= 0 && s->entry < DP_HIDE_PATTERNS) {
    const DP_HIDE_PATTERN &p = dpHidePatterns[s->entry];
    if (found_at(data, n, k, p.term1, p.term1_len))
      s->end = k + p.term1_len;
    else if (found_at(data, n, k, p.term2, p.term2_len))
      s->end = k + p.term2_len;
  }
  bool hidden = false;
  if (s->active) {
    if (s->shown > 0)
      s->shown--;
    else
      hidden = true;
  }
  if (s->end >= 0 && k + 1 >= s->end) {
    s->active = 0;
    s->end = -1;
  }
  return hidden;
}

// Each dump line is an ordinary line of its own, at EntLev 2, under the lock.
struct DumpLine {
  int saved;
  DumpLine() {
    DpLock();
    saved = EntLev;
    EntLev = 2;
  }
  ~DumpLine() {
    EntLev = saved;
    DpUnlock();
  }
};

void write_dump_line(CTRC_HDL handle, const char *text) {
  DumpLine scope;
  DpTrcNoTi(handle, "%s", text);
}

} // namespace

KUV_BEGIN_C

void DpTrcInitHideInfo(DP_HIDE_INFO *state) {
  state->active = 0;
  state->start = 0;
  state->end = -1;
  state->entry = 0;
  state->shown = 0;
}

// A line has the address, a six-digit offset, and 16 hex pairs with a blank after every fourth,
// then the characters between bars. Positions past the data, or past last on the final line, are
// blanks. Hidden bytes appear as "xx" and '.'.
int DpTraceLine(char *line, const void *address, int offset, int index, int shown_offset,
                const unsigned char *data, int length, int lines, int last, DP_TRANSLATE translate,
                int raw, int first, DP_HIDE_INFO *state) {
  bool hiding = dpTrcHidingActive != 0 && state != nullptr;
  if (hiding && first)
    compute_hide_lengths();
  if (translate == nullptr)
    translate = PrEcho;
  int pos = snprintf(line, DP_DUMP_LINE_SIZE, "%p  %6.6d  ", address, shown_offset);
  bool last_line = index == lines - 1;
  bool present[16], hidden[16];
  static const char hex[] = "0123456789abcdef";
  for (int j = 0; j < 16; j++) {
    int k = offset + j;
    present[j] = !(last_line && j > last) && k >= 0 && k < length;
    hidden[j] = present[j] && hiding && advance_hide(state, data, length, k);
    if (!present[j]) {
      line[pos++] = ' ';
      line[pos++] = ' ';
    } else if (hidden[j]) {
      line[pos++] = 'x';
      line[pos++] = 'x';
    } else {
      line[pos++] = hex[data[k] >> 4];
      line[pos++] = hex[data[k] & 0xf];
    }
    if (j % 4 == 3)
      line[pos++] = ' ';
  }
  line[pos++] = '|';
  for (int j = 0; j < 16; j++) {
    int k = offset + j;
    char c;
    if (!present[j]) {
      c = ' ';
    } else if (hidden[j]) {
      c = '.';
    } else {
      // Bytes below index raw are shown untranslated. Anything outside the printable range ' ' to
      // '~' becomes '.'.
      unsigned char b = k < raw ? data[k] : translate(data[k]);
      c = b < ' ' || b > '~' ? '.' : (char)b;
    }
    line[pos++] = c;
  }
  line[pos++] = '|';
  line[pos++] = '\n';
  line[pos] = 0;
  return 0;
}

int DpPrintBin(CTRC_HDL handle, const char *title, const void *data, int length, int type, int print,
               int raw) {
  DP_TRANSLATE translate;
  switch (type) {
  case DP_PRINT_ECHO:
    translate = PrEcho;
    break;
  case DP_PRINT_TO_ASCII:
    translate = PrToAscii;
    break;
  case DP_PRINT_TO_EBCDIC:
    translate = PrToEbcdic;
    break;
  default:
    // An unknown type returns 0 without output.
    return 0;
  }
  if (data == nullptr || length <= 0)
    return 0;
  // A dump is never split across two files by the size limit.
  CTrcSetFileSwitchAllowed(0);
  if (print) {
    {
      DumpLine scope;
      DpTrcNoTi(handle, "Address   Offset  %s\n", title != nullptr ? title : "");
    }
    write_dump_line(handle, kRule);
  }
  const auto *bytes = static_cast<const unsigned char *>(data);
  DP_HIDE_INFO state;
  DpTrcInitHideInfo(&state);
  // Length 20 gives 2 lines, and last is 3, so the second line shows bytes 16 to 19.
  int lines = (length + 15) / 16;
  int last = (length - 1) % 16;
  char line[DP_DUMP_LINE_SIZE];
  for (int i = 0; i < lines; i++) {
    DpTraceLine(line, bytes + 16 * i, 16 * i, i, 16 * i, bytes, length, lines, last, translate, raw, i == 0,
                &state);
    if (print)
      write_dump_line(handle, line);
  }
  if (print)
    write_dump_line(handle, kRule);
  CTrcSetFileSwitchAllowed(1);
  return 0;
}

int PrBinAll(CTRC_HDL handle, const char *title, const void *data, int length, int type) {
  return DpPrintBin(handle, title, data, length, type, 1, 0);
}

unsigned char PrToAscii(unsigned char byte) { return prToAsciiTab[byte]; }

unsigned char PrToEbcdic(unsigned char byte) { return prToEbcdicTab[byte]; }

unsigned char PrEcho(unsigned char byte) { return byte; }

char *PrPtrToStr(const void *pointer) {
  // A static buffer, overwritten by the next call.
  static char text[64];
  snprintf(text, sizeof text, "%p", pointer);
  return text;
}

void CTrcSetHiding(int on) { dpTrcHidingActive = on; }
void CTrcSetPayload(int on) { dpTrcPayloadActive = on; }

int CTrcGetHiding(void) { return dpTrcHidingActive; }

KUV_END_C
