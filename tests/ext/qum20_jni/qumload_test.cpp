// The library loaded by a program that does not link its archives, as the
// JVM loads it: the load hook makes the program's own name the own TP name
// and leaves the program's children alone; loads and unloads leave no
// descriptor behind.
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using OwnName = int (*)(char *, int *, int *);

int OpenDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

std::string ProgramName() {
  FILE *f = fopen("/proc/self/cmdline", "r");
  char line[256] = {};
  if (f != nullptr) {
    size_t n = fread(line, 1, sizeof line - 1, f);
    line[n] = '\0';
    fclose(f);
  }
  const char *slash = strrchr(line, '/');
  return slash != nullptr ? slash + 1 : line;
}

TEST(QumLoad, OwnNameFromTheProcessAndForeignChildrenKept) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(7);
  // Let the child end before the load, so that a reaping hook would find it.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT), 0);

  void *lib = dlopen(KUV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto own_name = reinterpret_cast<OwnName>(dlsym(lib, "KUV_CMGETOWNNAME"));
  ASSERT_NE(own_name, nullptr);
  char name[65] = {};
  int capacity = sizeof name, rc = -1;
  EXPECT_EQ(own_name(name, &capacity, &rc), 0);
  EXPECT_EQ(std::string(name), ProgramName().substr(0, 64));
  EXPECT_EQ(dlclose(lib), 0);

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(QumLoad, LoadsAndUnloadsLeaveNoDescriptor) {
  // The first load may open what stays for the process (the loader's cache).
  void *lib = dlopen(KUV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  dlclose(lib);
  int before = OpenDescriptors();
  for (int i = 0; i < 100; i++) {
    lib = dlopen(KUV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    ASSERT_EQ(dlclose(lib), 0);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
