// Process-wide data of the table runtime and the load version.
#include "krn/ivra/runt/yxcglob.h"

#include <stdlib.h>
#include <string.h>

// These pin the records to the sizes and offsets other layers rely on, so a field change that
// moves them fails the build.
static_assert(sizeof(ZTTA) == YX_ZTTA_SIZE);
static_assert(sizeof(ZCSA) == YX_ZCSA_SIZE);
static_assert(sizeof(SPA) == YX_SPA_SIZE);
static_assert(sizeof(SPAU) == YX_SPAU_SIZE);
static_assert(offsetof(SPAU, login_language) == 21);
static_assert(offsetof(TSSTST, user_short) == 15);
static_assert(offsetof(TSSTST, status_text) == 27);
static_assert(offsetof(TSSTST, detail_text) == 47);
static_assert(offsetof(TSSTST, number) == 91);
static_assert(offsetof(TSSTST, number_suffix) == 93);

ZTTA ztta;
ZCSA zcsa;
SPA spa;
SPAU spau;
KUV_UC xusr[YX_XUSR_SIZE];

// Constant-initialised, so the pointers are valid even for code running before any dynamic
// initialiser.
ZTTA *zttaptr = &ztta;
ZCSA *zcsaptr = &zcsa;
SPA *spaptr = &spa;
SPAU *spauptr = &spau;

namespace {

template <size_t N> constexpr void fill(KUV_UC (&field)[N], KUV_UC c) {
  for (auto &b : field) b = c;
}

// Built at compile time, so the record holds its load-time bytes before any
// initialiser of another translation unit can read it.
constexpr TSSTST load_image() {
  // t{} zeroes every byte first; only the first 4 bytes of status_text and 8 of detail_text are
  // blanked, and the rest stays zero.
  TSSTST t{};
  t.state = 1;
  fill(t.terminal, ' ');
  t.type_letter = 'D';
  fill(t.user_short, ' ');
  for (int i = 0; i < 4; i++) t.status_text[i] = ' ';
  for (int i = 0; i < 8; i++) t.detail_text[i] = ' ';
  fill(t.mode, ' ');
  t.digit = '0';
  fill(t.number, ' ');
  t.number_suffix = ' ';
  fill(t.display, ' ');
  fill(t.user_full, ' ');
  fill(t.reserved_text, ' ');
  return t;
}

} // namespace

constinit TSSTST tsstst = load_image();
int pid_buffer;

// For example "42" gives 42, while "0", "501", "12a" and "-3" give 2217; the check inside the loop
// stops a long digit string before v can overflow.
int yx_load_version_of(const char *value) {
  const int fallback = 2217;
  if (value == nullptr || *value == '\0') return fallback;
  long v = 0;
  for (const char *p = value; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return fallback;
    v = v * 10 + (*p - '0');
    if (v > 500) return fallback;
  }
  return v >= 1 ? (int)v : fallback;
}

int IvraLoadVersion = yx_load_version_of(getenv("IVRA_LOCAL_LOAD_VERSION"));

int yx_initztta(void) {
  ztta.user_area = &spau;
  ztta.system_area = &spa;
  ztta.user_block = xusr;
  return yx_initztta_after_kuvinit();
}

int yx_initztta_after_kuvinit(void) {
  // Writes bytes 0 to 14 of xusr with no terminator; the rest of the block keeps its bytes.
  memcpy(xusr, "000", 3);
  memcpy(xusr + 3, "IVRAUSER    ", 12);
  spau.login_language = 'D';
  return 0;
}
