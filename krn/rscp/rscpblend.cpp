// Blended code pages.
#include "krn/rscp/rscpblend.h"

#include <string.h>

#include "krn/rscp/rscphook.h"

namespace {

// Resolves a blended code page of family 61, 62 or 65 into a concrete one for the output or the
// input side. family picks the family from the second digit. The first character of the language
// key chooses a member directly where it can; for the remaining letters askFront asks the
// front-end code page hook, and a prefix of its answer decides, with a fixed fallback when the
// hook fails or no prefix matches. The 62 family is resolved identically on both sides by
// family62; of the others, only the input side of 61 and 65 consults the hook.
rscpCP4_t make(const char *cp) {
  rscpCP4_t r;
  memcpy(r.cp, cp, 4);
  return r;
}

// An empty language never matches: without the first test, strchr would find the set's terminator
// and report a match for every set.
bool in(char l, const char *set) { return l != '\0' && strchr(set, l) != nullptr; }

// The front end's code page when the hook has one: stored in `front`.
bool askFront(uint8_t *ambig, char *front, char got[4]) {
  // ambig is set before the hook call, so it records that the hook was asked even when the hook
  // fails and front stays untouched.
  if (ambig != nullptr) *ambig = 1;
  char cp[4];
  if (rscpHook_GetUserFrontCodePage(cp) != 0) return false;
  memcpy(got, cp, 4);
  if (front != nullptr) memcpy(front, cp, 4);
  return true;
}

// Compares only strlen(prefix) characters, so "80" matches any hook answer that begins with those
// two.
bool starts(const char got[4], const char *prefix) { return strncmp(got, prefix, strlen(prefix)) == 0; }

// The 62 family, the same on both sides.
rscpCP4_t family62(const char *cp, char l, uint8_t *ambig, char *front) {
  switch (l) {
    case '3':
      return make("6250");
    case 'M':
      return make("6230");
    case 'J':
      return make("6280");
    case '1':
      return make("6240");
    default:
      break;
  }
  // Letters other than 3, M, J, 1, 7, E and i keep the blended code page unchanged. Example:
  // language E with a hook answer of 8300 gives 6230; a failing hook, or an answer such as 9000,
  // gives 6101.
  if (!in(l, "7Ei")) return make(cp);
  char got[4];
  if (askFront(ambig, front, got)) {
    if (starts(got, "80")) return make("6280");
    if (starts(got, "83")) return make("6230");
    if (starts(got, "84")) return make("6240");
    if (starts(got, "85")) return make("6250");
  }
  return make("6101");
}

// 0 when the code page is not blended here, else its family digit.
char family(const char *cp) {
  if (cp == nullptr || cp[0] != '6') return 0;
  return cp[1] == '1' || cp[1] == '2' || cp[1] == '5' ? cp[1] : 0;
}

}  // namespace

rscpCP4_t OutCodepagePlusLangu(const char *cp, const char *langu, uint8_t *ambig, char *front) {
  char f = family(cp);
  // Outside the families the code page comes back unchanged, or 0000 for a null one, before ambig
  // is touched.
  if (f == 0) return make(cp != nullptr ? cp : "0000");
  // ambig is reset here and set to 1 only if the hook is asked later.
  if (ambig != nullptr) *ambig = 0;
  char l = langu != nullptr ? *langu : '\0';
  switch (f) {
    case '1':
      if (in(l, "4567CDEFGHIJKLNOPQSUVabcdi")) return make("6102");
      if (l == 'T') return make("6103");
      return make(cp);
    case '2':
      return family62(cp, l, ambig, front);
    // Every output code page of the 65 family becomes 6502, whatever the language.
    default:
      return make("6502");
  }
}

rscpCP4_t InCodepagePlusLangu(const char *cp, const char *langu, uint8_t *ambig, char *front) {
  char f = family(cp);
  if (f == 0) return make(cp != nullptr ? cp : "0000");
  if (ambig != nullptr) *ambig = 0;
  char l = langu != nullptr ? *langu : '\0';
  char got[4];
  if (f == '2') return family62(cp, l, ambig, front);
  if (f == '1') {
    if (in(l, "456CHLQd")) return make("6120");
    if (in(l, "FIKNOPSUVabc")) return make("6110");
    if (l == 'G') return make("6170");
    if (l == 'J') return make("6101");
    if (l == 'T') return make("6190");
    if (!in(l, "7DEi")) return make(cp);
    if (!askFront(ambig, front, got)) return make("6110");
    static const struct {
      const char *prefix, *cp;
    } kFront[] = {{"611", "6110"}, {"11", "6110"},  {"612", "6120"}, {"14", "6120"}, {"613", "6130"},
                  {"614", "6140"}, {"19", "6140"},  {"617", "6170"}, {"17", "6170"}, {"80", "6180"},
                  {"619", "6190"}, {"161", "6190"}};
    // The first matching prefix wins, in table order: an answer of 1400 matches 14 and yields
    // 6120, and an answer that matches no entry yields 6110, as does a failing hook.
    for (const auto &k : kFront)
      if (starts(got, k.prefix)) return make(k.cp);
    return make("6110");
  }
  if (in(l, "FIKNOPSUVabc")) return make("6510");
  if (l == 'G') return make("6570");
  if (l == 'J') return make("6101");
  if (!in(l, "7DEi")) return make(cp);
  // Answers starting with 657 or 17 give 6570, those starting with 651 or 11 give 6510, and any
  // other answer or a failing hook also ends at 6510.
  if (askFront(ambig, front, got) && (starts(got, "651") || starts(got, "11") || starts(got, "657") || starts(got, "17")))
    return make(starts(got, "657") || starts(got, "17") ? "6570" : "6510");
  return make("6510");
}
