// Profile parameters from the environment.
#include "base/kuvparam/kuvpar0.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "flat/strrfb.h"

namespace {

// The name is used up to this many bytes, terminator included.
constexpr size_t kNameRoom = 100;
// Width of the terminal field: kuvtermfield writes exactly this many bytes and never a terminator.
constexpr size_t kTermLen = 8;

// Shared by kuvargv and kuvargrem with no lock, so the vector is expected to be set before other
// threads read it.
int g_argc = 0;
KUV_UC **g_argv = nullptr;

} // namespace

// Each "/" in the name becomes "_" before the lookup, so "zdate/DSTswitch" reads the variable
// "zdate_DSTswitch"; no other character is changed.
KUV_UC *kuvgparam(const KUV_UC *name) {
  if (name == nullptr)
    return nullptr;
  // Room for 99 name bytes plus the terminator written after the loop.
  KUV_UC var[kNameRoom];
  // A longer name is cut, not refused.
  size_t n = strnlen(name, kNameRoom - 1);
  for (size_t i = 0; i < n; i++)
    var[i] = name[i] == '/' ? '_' : name[i];
  var[n] = '\0';
  return getenv(var);
}

KUV_UC *kuvgdefparam(const KUV_UC *) { return nullptr; }

// The name is not looked at: the ten pointer outputs become null and the two character outputs
// become NUL, each only when given.
void kuvgfparam(const KUV_UC *, void **p1, void **p2, void **p3, void **p4, void **p5, KUV_UC *p6,
                void **p7, void **p8, void **p9, void **p10, KUV_UC *p11, void **p12) {
  for (void **p : {p1, p2, p3, p4, p5, p7, p8, p9, p10, p12})
    if (p != nullptr)
      *p = nullptr;
  for (KUV_UC *c : {p6, p11})
    if (c != nullptr)
      *c = '\0';
}

void kuvgaparam(void) {}
void kuvgsparam(void) {}
void kuvpardem(void) {}
int kuvgnparam(void) { return 0; }
int kuvgnparam_usub(void) { return 0; }
int is_kuvparam_initialized(void) { return 1; }

void kuvargv(int argc, KUV_UC **argv) {
  g_argc = argc;
  g_argv = argv;
}

void kuvargrem(int *argc, KUV_UC ***argv) {
  if (argc != nullptr)
    *argc = g_argc;
  if (argv != nullptr)
    *argv = g_argv;
}

void kuvsystem(KUV_UC *field) {
  if (field == nullptr)
    return;
  const KUV_UC *v = getenv("KUVSYSTEM");
  // The first two bytes of the value are copied as they are, so a one-character value passes its
  // terminator as the second byte.
  if (v != nullptr && v[0] != '\0') {
    field[0] = v[0];
    field[1] = v[1];
  } else {
    field[0] = '0';
    field[1] = '0';
  }
}

// Worked cases: "/dev/pts/12" becomes "pts/12" plus two blanks; "/dev/ttyUSB12345" leaves 11
// characters after the prefix, of which the last 8, "USB12345", are kept; an 8-character name
// fills the field exactly.
void kuvtermfield(const KUV_UC *tty, KUV_UC *field) {
  if (tty == nullptr) {
    memcpy(field, " no TTY ", kTermLen);
    return;
  }
  if (strncmp(tty, "/dev/", 5) == 0)
    tty += 5;
  size_t len = strlen(tty);
  if (len > kTermLen - 1) {
    memcpy(field, tty + len - kTermLen, kTermLen);
  } else {
    memcpy(field, tty, len);
    memset(field + len, ' ', kTermLen - len);
  }
}

void kuvgtermname(KUV_UC *field) {
  const KUV_UC *tty = nullptr;
  // Descriptors are tried in the order 0, 1, 2, and the first that has a terminal gives the name.
  for (int fd = 0; fd <= 2 && tty == nullptr; fd++)
    tty = ttyname(fd);
  kuvtermfield(tty, field);
}

// Worked case: dir "a", name "b" needs 1 + 1 + 2 = 4 bytes, so size 4 gives "a/b" and size 3 gives
// -1.
int ComposeDsSpec(const KUV_UC *dir, const KUV_UC *name, const KUV_UC *os, KUV_UC *buf, int size) {
  if (dir == nullptr || name == nullptr || buf == nullptr || size <= 0)
    return -1;
  const KUV_UC *sep = (os != nullptr && strcmp(os, "KUVonNT") == 0) ? "\\" : "/";
  // Emptied before the room check, so every failure after this point leaves an empty string
  // behind.
  buf[0] = '\0';
  if (size_t(size) < strlen(dir) + strlen(name) + 2)
    return -1;
  sprintf_sRFB(buf, size_t(size), "%s%s%s", dir, sep, name);
  return 0;
}
