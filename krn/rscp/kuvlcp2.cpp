// Process and database code page.
#include "krn/rscp/kuvlcp2.h"

#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpsce8.h"

// Four code-page characters with no NUL; the two flags below record which source has set them and
// decide which one wins.
static KUV_UC theProcessCodePage[4] = {'1', '1', '0', '0'};
static bool h_SetFromEnv = false;
static bool h_SetFromProfile = false;

static void mismatch(const char *resolution) {
  fprintf(stderr, "kuvlcp2: %s\n       :%s\n", "Mismatching value of environment KUV_CODEPAGE",
          resolution);
}

// The profile always overwrites, and a differing value from the environment is only reported.
// Example: the environment gave 1100 and the profile gives 4103, so a warning is printed, 4103 is
// kept, and later calls from the environment are refused.
int SetProcessCodePageFromProfile(const KUV_UC *cp) {
  if (h_SetFromEnv && memcmp(theProcessCodePage, cp, 4) != 0)
    mismatch("overwriten with value from KUV profile.");
  memcpy(theProcessCodePage, cp, 4);
  h_SetFromProfile = true;
  return 0;
}

// Returns 1 once the profile has set the page, whether or not the values agree; the warning
// appears only when they differ.
int SetProcessCodePageFromEnv(const KUV_UC *cp) {
  if (h_SetFromProfile) {
    if (memcmp(theProcessCodePage, cp, 4) != 0)
      mismatch("ignored because of KUV profile.");
    return 1;
  }
  memcpy(theProcessCodePage, cp, 4);
  h_SetFromEnv = true;
  return 0;
}

void GetProcessCodePage(KUV_UC *cp) { memcpy(cp, theProcessCodePage, 4); }

// Yields the same four bytes as GetProcessCodePage, copied one byte at a time.
void GetProcessCodePageR(KUV_UC *cp) {
  for (int i = 0; i < 4; i++)
    cp[i] = theProcessCodePage[i];
}

const KUV_UC *GetProcessCodePageU(void) { return theProcessCodePage; }

static bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Branch order matters: the ASCII test on the first four bytes runs first, so only the two UTF-16
// branches look at bytes 4 to 7. Example: 31 00 31 00 30 00 30 00 fails the first two tests, takes
// the third branch and gives the characters 1100. Input matching no form is copied unchanged.
uint32_t rscpUnderstandCodePageNumber(const void *bytes) {
  const unsigned char *b = static_cast<const unsigned char *>(bytes);
  unsigned char out[4];
  if (ascii_digit(b[0]) && ascii_digit(b[1]) && ascii_digit(b[2]) && ascii_digit(b[3])) {
    memcpy(out, b, 4);
  } else if (b[0] >= 0xF0 && b[0] <= 0xF9 && b[1] >= 0xF0 && b[1] <= 0xF9 && b[2] >= 0xF0 &&
             b[2] <= 0xF9 && b[3] >= 0xF0 && b[3] <= 0xF9) {
    for (int i = 0; i < 4; i++)
      out[i] = (unsigned char)E8ToUc(b[i]);
  } else if (ascii_digit(b[0]) && ascii_digit(b[2]) && ascii_digit(b[4]) && ascii_digit(b[6]) &&
             b[1] == 0 && b[3] == 0 && b[5] == 0 && b[7] == 0) {
    for (int i = 0; i < 4; i++)
      out[i] = b[2 * i];
  } else if (ascii_digit(b[1]) && ascii_digit(b[3]) && ascii_digit(b[5]) && ascii_digit(b[7]) &&
             b[0] == 0 && b[2] == 0 && b[4] == 0 && b[6] == 0) {
    for (int i = 0; i < 4; i++)
      out[i] = b[2 * i + 1];
  } else {
    memcpy(out, b, 4);
  }
  uint32_t v;
  // The characters stay in memory order, so the numeric value of the result depends on the host
  // byte order.
  memcpy(&v, out, 4);
  return v;
}

// Database code page: one from the profile until a provider is installed.
static bool h_db_SetFromProfile = false;
static int h_noofDBCodePages = 0;
static KUV_UC h_firstDBCodePage[4];
static bool h_SetFromRSCP = false;
static rscpDBCodePagesProc_t h_RSCP_proc = nullptr;

static void db_note(const char *what) {
  fprintf(stderr, "kuvlcp3: %s\n       :%s\n", what, "I will wait for RSCP.");
}

// Accepts the text only when its first character is a digit and at least four characters come
// before a NUL. Rejected text sets the count to 0 but still marks the profile as set, so
// GetDBCodePages then reports none.
int SetDBCodePageFromProfile(const KUV_UC *cp) {
  if (h_SetFromRSCP) {
    db_note("Profile ignored.");
    return 1;
  }
  if (ascii_digit((unsigned char)cp[0]) && strnlen(cp, 4) >= 4) {
    memcpy(h_firstDBCodePage, cp, 4);
    h_noofDBCodePages = 1;
  } else {
    db_note("Profile non-numeric. Ignored.");
    h_noofDBCodePages = 0;
  }
  h_db_SetFromProfile = true;
  return 0;
}

// Once called, profile values are refused for good, even when the provider is null.
int SetDBCodePageFromRSCP(rscpDBCodePagesProc_t provider) {
  h_RSCP_proc = provider;
  h_SetFromRSCP = true;
  return 0;
}

// A provider comes first, then the single profile page. With a profile page and capacity 0, count
// is still set to 1 and RSCPETOOLONG is returned, so the caller learns how much room it needs.
int GetDBCodePages(KUV_UC (*cps)[4], int capacity, int *count) {
  if (h_SetFromRSCP && h_RSCP_proc != nullptr)
    return h_RSCP_proc(cps, capacity, count);
  if (h_SetFromRSCP) {
    *count = 0; // a null provider knows nothing
    return RSCPENOOBJ;
  }
  if (h_db_SetFromProfile && h_noofDBCodePages == 1) {
    *count = 1;
    if (capacity <= 0)
      return RSCPETOOLONG;
    memcpy(cps[0], h_firstDBCodePage, 4);
    return 0;
  }
  *count = 0;
  return RSCPENOOBJ;
}
