// Files another user could plant where a configuration file is looked for,
// beside the ones that must still be read: one table of kinds for every
// reader that takes its file through the checked open. Planting needs root
// (files of uid 65534); reader is the effective user the read runs as.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kuvtest {

constexpr uid_t kOtherUser = 65534;

struct PlantedFile {
  const char *what;
  uid_t owner;
  mode_t mode;  // S_IFIFO for a FIFO, S_IFLNK for a link to the reader's own file
  uid_t reader;
  const char *why;  // the reason it is refused; null: it is read
};

inline const std::vector<PlantedFile> &PlantedFiles() {
  static const std::vector<PlantedFile> rows = {
      {"0644 file of uid 65534", kOtherUser, 0644, 0, "owned by another user"},
      {"0666 file of uid 65534", kOtherUser, 0666, 0, "owned by another user"},
      {"own file writable by group", 0, 0664, 0, "writable by group"},
      {"own file writable by others", 0, 0646, 0, "writable by others"},
      {"link to an own file", 0, S_IFLNK, 0, "a symbolic link"},
      {"FIFO of uid 65534", kOtherUser, S_IFIFO | 0666, 0, "not a regular file"},
      {"own FIFO", 0, S_IFIFO | 0600, 0, "not a regular file"},
      {"own 0600 file", 0, 0600, 0, nullptr},
      {"own 0644 file", 0, 0644, 0, nullptr},
      {"uid 65534's own 0600 file", kOtherUser, 0600, kOtherUser, nullptr},
      {"root's 0644 file, read by uid 65534", 0, 0644, kOtherUser, nullptr},
  };
  return rows;
}

// Puts the row's kind of file at path, in place of what was there: a link to
// own (which the caller has written), a FIFO, or what write makes at path.
inline ::testing::AssertionResult Plant(const PlantedFile &r, const std::string &path, const std::string &own,
                                        const std::function<void()> &write) {
  unlink(path.c_str());
  if (r.mode == S_IFLNK)
    return symlink(own.c_str(), path.c_str()) == 0 ? ::testing::AssertionSuccess()
                                                   : ::testing::AssertionFailure() << "symlink " << path;
  if (S_ISFIFO(r.mode)) {
    if (mkfifo(path.c_str(), r.mode & 0777) != 0) return ::testing::AssertionFailure() << "mkfifo " << path;
  } else {
    write();
  }
  if (chown(path.c_str(), r.owner, r.owner) != 0 || chmod(path.c_str(), r.mode & 0777) != 0)
    return ::testing::AssertionFailure() << "owner and mode of " << path;
  return ::testing::AssertionSuccess();
}

}  // namespace kuvtest
