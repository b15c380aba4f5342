// pwvaultset: sets, checks or removes the keystore password of the Java
// agent in the secure store.
//
//   pwvaultset <password> [qumconfig_dir]   store (8 to 128 characters)
//   pwvaultset -          [qumconfig_dir]   store the password read from standard input
//   pwvaultset -g         [qumconfig_dir]   check that it can be read
//   pwvaultset -r         [qumconfig_dir]   remove it
//
// The password is never printed. Given as an argument it is overwritten in
// the argument vector at once, so that the process list does not keep it,
// but it is there from the start of the process until then; "-" reads it
// from a pipe, or from the terminal with echo off, and never shows it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <initializer_list>

#include "ext/qum20_jni/secstoreaccess.h"

namespace {

const char kRecordKey[] = "ZARVO_LINK/JAVA_KEYSTORE_PASSWORD";
constexpr size_t kMinLength = 8;
constexpr size_t kMaxLength = 128;
// Room for the longest password and its line end, and one byte that tells
// a longer line.
constexpr size_t kLineBuffer = kMaxLength + 3;

int usage() {
  printf("usage: \n");
  printf("1. set password:  pwvaultset password [qumconfig_dir] \n");
  printf("2. remove password:  pwvaultset -r [qumconfig_dir] \n");
  printf("3. set password from standard input, the form that never shows it:  pwvaultset - [qumconfig_dir] \n");
  return 1;
}

int invalidPassword() {
  printf("pwvaultset: Invalid password.\n");
  return 1;
}

int failed(const SecStoreAccessError &err) {
  printf("%s\n", err.text);
  return 1;
}

// The terminal whose echo is off, for the signal handlers.
int echoFd = -1;
struct termios echoSaved;

void restoreEcho() {
  if (echoFd >= 0)
    tcsetattr(echoFd, TCSAFLUSH, &echoSaved);
}

void onSignal(int sig) {
  restoreEcho();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Reads one line (up to LF, or to the end of input) into line; the line end
// is dropped. Returns the length, or kLineBuffer when the line is longer than
// any valid password.
size_t readLine(int fd, char *line) {
  size_t n = 0;
  bool tooLong = false;
  for (;;) {
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0 || c == '\n')
      break;
    if (n < kLineBuffer)
      line[n++] = c;
    else
      tooLong = true;
    c = 0;
  }
  if (tooLong || n == kLineBuffer)
    return kLineBuffer;
  if (n > 0 && line[n - 1] == '\r')
    line[--n] = '\0';
  return n;
}

// The password from standard input: prompted with echo off on a terminal,
// the first line of a pipe otherwise.
size_t readPassword(char *line) {
  if (!isatty(STDIN_FILENO))
    return readLine(STDIN_FILENO, line);
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  int fd = tty >= 0 ? tty : STDIN_FILENO;
  static const char prompt[] = "Password: ";
  if (write(fd, prompt, sizeof prompt - 1) < 0) {
    // The prompt is a courtesy; the line is read all the same.
  }
  struct termios quiet;
  bool echoOff = false;
  if (tcgetattr(fd, &echoSaved) == 0) {
    quiet = echoSaved;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
      sigaction(sig, &sa, nullptr);
    echoFd = fd;
    echoOff = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  size_t n = readLine(fd, line);
  if (echoOff) {
    restoreEcho();
    if (write(fd, "\n", 1) < 0) {
      // The line end only tidies the terminal.
    }
  }
  echoFd = -1;
  if (tty >= 0)
    close(tty);
  return n;
}

int store(const char *password, size_t length) {
  unsigned char wide[2 * kMaxLength] = {};
  for (size_t i = 0; i < length; ++i) {
    wide[2 * i] = (unsigned char)password[i];
    wide[2 * i + 1] = 0;
  }
  SecStoreAccessError err;
  memset(&err, 0, sizeof err);
  int rc = SecStoreAccess_putRecord(kRecordKey, wide, 2 * length, &err);
  explicit_bzero(wide, sizeof wide);
  return rc == 0 ? 0 : failed(err);
}

int checkPassword() {
  unsigned char buffer[2 * kMaxLength] = {};
  size_t length = sizeof buffer;
  SecStoreAccessError err;
  memset(&err, 0, sizeof err);
  int rc = SecStoreAccess_getRecord(kRecordKey, buffer, &length, &err);
  explicit_bzero(buffer, sizeof buffer);
  if (rc != 0)
    return failed(err);
  printf("password got, but it is secret.\n");
  return 0;
}

int removePassword() {
  SecStoreAccessError err;
  memset(&err, 0, sizeof err);
  if (SecStoreAccess_putRecord(kRecordKey, nullptr, 0, &err) != 0)
    return failed(err);
  printf("password removed.\n");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3)
    return usage();
  const char *dir = argc == 3 ? argv[2] : nullptr;
  char *arg = argv[1];
  size_t length = strlen(arg);
  if (strcmp(arg, "-") == 0) {
    char line[kLineBuffer + 1] = {};
    length = readPassword(line);
    int rc = 1;
    if (length < kMinLength || length > kMaxLength) {
      rc = invalidPassword();
    } else {
      SecStoreAccess_init(dir);
      rc = store(line, length);
    }
    explicit_bzero(line, sizeof line);
    return rc;
  }
  if (length == 2) {
    bool get = strcmp(arg, "-g") == 0;
    if (!get && strcmp(arg, "-r") != 0)
      return invalidPassword();
    SecStoreAccess_init(dir);
    return get ? checkPassword() : removePassword();
  }
  if (length < kMinLength || length > kMaxLength)
    return invalidPassword();
  char password[kMaxLength] = {};
  memcpy(password, arg, length);
  // Out of the process list before anything can wait.
  explicit_bzero(arg, length);
  SecStoreAccess_init(dir);
  int rc = store(password, length);
  explicit_bzero(password, sizeof password);
  return rc;
}
