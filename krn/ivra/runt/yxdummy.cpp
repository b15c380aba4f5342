// Currency decimals, the message exit, user fields and the functions of the
// larger runtime that do nothing here.
#include "krn/ivra/runt/yxdummy.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct Decimals {
  KUV_UC key[6];
  int decimals;
};

// Keys are five blank-padded characters, and kuv_gdec compares only those five.
const Decimals decimals_table[] = {
    {"LIT  ", 0}, {"ITL  ", 0}, {"BFR  ", 0}, {"BEF  ", 0}, {"PTAS ", 0}, {"PTS  ", 0},
    {"ESB  ", 0}, {"YEN  ", 0}, {"KUD  ", 3}, {"#0   ", 0}, {"#1   ", 1}, {"#2   ", 2},
    {"#3   ", 3}, {"#4   ", 4}, {"#5   ", 5},
};

// One parameter of the message exit: at most 255 bytes of the text.
void print_parameter(const char *format, const KUV_UC *text, int length) {
  KUV_UC buf[256];
  size_t n = 0;
  if (text != nullptr && length > 0) {
    // Longer texts are cut to 255 bytes so buf keeps room for the terminator; a null text or a
    // length of 0 or less prints an empty parameter.
    n = length > 255 ? 255 : (size_t)length;
    memcpy(buf, text, n);
  }
  buf[n] = '\0';
  kuvprint(format, buf);
}

int ctl_word;

} // namespace

// flag 1, a null currency or an unknown key give 2 decimals; for example "KUD  " gives 3 and "#4
// " gives 4.
int kuv_gdec(const KUV_UC *currency, int flag) {
  if (flag == 1 || currency == nullptr) return 2;
  for (const Decimals &d : decimals_table)
    if (strncmp(currency, d.key, 5) == 0) return d.decimals;
  return 2;
}

int kuvprint(const KUV_UC *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(stderr, format, ap);
  va_end(ap);
  return n;
}

void kuv_dext(int type, const KUV_UC *id, int number, const void *, int count, const KUV_UC *text1,
              int length1, const KUV_UC *text2, int length2, const KUV_UC *text3, int length3) {
  KUV_UC key[3] = {' ', ' ', '\0'};
  if (id != nullptr) {
    key[0] = id[0];
    // id[1] is read only when id[0] is not NUL, so an empty id is enough; characters not taken
    // stay blank.
    if (id[0] != '\0') key[1] = id[1];
  }
  // Keys "$Y" and "SY" are not printed, but the exit below still happens for them.
  bool quiet = key[1] == 'Y' && (key[0] == '$' || key[0] == 'S');
  if (!quiet) {
    static const char letters[] = "EWIADecmSX";
    // type 0 to 9 selects a letter and anything else prints '?'; %2.2s prints exactly the two key
    // characters.
    kuvprint("Message code %c %2.2s%03d.\n", type >= 0 && type <= 9 ? letters[type] : '?', key, number);
    if (count >= 1) {
      kuvprint("%d parameters :\n", count);
      print_parameter("  1:  %s\n", text1, length1);
      if (count >= 2) print_parameter("  2:  %s\n", text2, length2);
      if (count >= 3) print_parameter("  3:  %s\n", text3, length3);
    }
  }
  // Only type 9 returns; every other type flushes standard error and ends the process with number
  // as its exit status.
  if (type == 9) return;
  fflush(stderr);
  exit(number);
}

const KUV_UC *dy_gxusr(int type) {
  switch (type) {
  case 1: return "000";
  case 2: return "***batch***     ";
  case 6: return "1";
  case 7: return " ";
  // Types other than 1, 2, 6 and 7 give null.
  default: return nullptr;
  }
}

// These do nothing and accept whatever arguments callers pass.
void dy_calld(...) {}
void cuastatus(const KUV_UC *, const KUV_UC *, const KUV_UC *, int) {}
void cuatitle(const KUV_UC *, int) {}
void BtcSpoolId(void) {}
void pbufdel(...) {}
void dybufdrf(void) {}
void ThStatInit(void) {}
void ThStatCreate(void) {}
void ThStatHeader(void) {}
void ThStatBegin(unsigned) {}
void ThStatEnd(unsigned) {}
void ThStatWrite(unsigned char) {}
void ThMsgSend(unsigned char) {}
void yx_trput(...) {}
void yx_trfput(...) {}
void yx_rfctrc(...) {}

int dy_actdy(...) { return 0; }
int DpCtlSet(int, unsigned char, unsigned) { return 0; }
int DpCtlGet(int) { return 0; }
int ThIvraCancel(void) { return 0; }
int ThDbSetStamp(int) { return 0; }
int ThVBKey(void) { return 0; }
int dyagenhd(const void *, const void *, unsigned char) { return 0; }
int kuv_smem(const KUV_UC *, const KUV_UC *, int) { return 0; }
int kuv_gmem(const KUV_UC *, KUV_UC **, int *) { return 0; }
int yx_tpgbuf(const KUV_UC *, unsigned char, unsigned char) { return 0; }
int yx_pfetch(const KUV_UC *, int, unsigned short *) { return 0; }
int yx_pfetchU(const KUV_UC *, int, unsigned short *) { return 0; }
int yx_logentry(...) { return 0; }
int yx_rfcabort_ex(...) { return 0; }

// Writes a zero stamp when a pointer is given.
int ThDbGetStamp(int *stamp) {
  if (stamp != nullptr) *stamp = 0;
  return 0;
}

int yx_regtable(int *n) {
  if (n != nullptr) *n = 0;
  return 0;
}

// Unlike the others, this one reports 1.
int yx_rfceinfo(...) { return 1; }
// Every index gets the address of the same static word, so a write through one pointer shows
// through all of them.
int *DpCtlPtr(int) { return &ctl_word; }
const KUV_UC *yx_ObjRefToStr(...) { return ""; }
