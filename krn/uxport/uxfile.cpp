// Checked opening of planted-file candidates: configuration and trace files.

#include "krn/uxport/uxfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *refusal(const struct stat &st, int rules) {
  if (!S_ISREG(st.st_mode))
    return "not a regular file";
  uid_t me = geteuid();
  if (st.st_uid != me && !(st.st_uid == 0 && (rules & UX_FILE_ROOT_MAY_OWN) != 0))
    return "owned by another user";
  if ((st.st_mode & S_IWOTH) != 0)
    return "writable by others";
  if ((st.st_mode & S_IWGRP) != 0 && (rules & UX_FILE_GROUP_MAY_WRITE) == 0)
    return "writable by group";
  // 0: removed since the open, which is no one's planting.
  if (st.st_nlink > 1 && (rules & UX_FILE_ONE_LINK) != 0)
    return "a second link";
  return nullptr;
}

} // namespace

int UxOpenCheckedFile(const char *path, int flags, mode_t mode, int rules, const char **why) {
  const char *ignored;
  if (why == nullptr)
    why = &ignored;
  *why = nullptr;
  // A FIFO without a peer would block the open for ever; the truncation
  // waits for the verdict.
  int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ELOOP)
      *why = "a symbolic link";
    else if (errno == ENXIO) // a FIFO for writing without a reader, a socket, an absent device
      *why = "not a regular file";
    return -1;
  }
  struct stat st;
  *why = fstat(fd, &st) != 0 ? "cannot be examined" : refusal(st, rules);
  if (*why == nullptr) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0))
      *why = "cannot be prepared";
  }
  if (*why != nullptr) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

FILE *UxOpenConfigFile(const char *path, const char **why) {
  int fd = UxOpenCheckedFile(path, O_RDONLY, 0, UX_FILE_ROOT_MAY_OWN, why);
  FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (f == nullptr && fd >= 0) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}
