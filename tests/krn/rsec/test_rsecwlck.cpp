// The lock file: its content, a holder in another process, hand-made and
// damaged lock files, holders that died, and the waits of a release.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rsecwstore.h"

using namespace rsecwstore;

namespace {

std::string field(const std::string &text) { return text + std::string(24 - text.size(), ' '); }

// A lock file as a holder on another host writes it.
std::string lock_bytes(unsigned char mode, const std::string &user, const std::string &host, unsigned long long t) {
  std::string b = "RSecWrdtLock";
  b += '\x01';
  b += (char)mode;
  for (int i = 0; i < 8; ++i)
    b += (char)(t >> (56 - 8 * i));
  return b + field(user) + field(host);
}

// A child that holds the lock until told to let go (or is killed).
struct Holder {
  pid_t pid = -1;
  int to_child = -1;

  explicit Holder(bool caller_context) {
    signal(SIGPIPE, SIG_IGN); // a holder that was killed reads nothing more
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      RSecWrdtLockContext *c = fast_lock(0);
      c->Private->ApplicationControlled = caller_context;
      char ok = rsecwrdt_lockSet(c) == 0 ? 'y' : 'n';
      (void)!write(up[1], &ok, 1);
      char go;
      (void)!read(down[0], &go, 1);
      RSecWrdtLockContextRelease(&c);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    to_child = down[1];
    char ok = 0;
    EXPECT_EQ(read(up[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    close(up[0]);
  }
  void release() {
    if (to_child >= 0) {
      (void)!write(to_child, "g", 1);
      close(to_child);
      to_child = -1;
    }
  }
  int wait_end() {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  ~Holder() {
    release();
    if (pid > 0)
      waitpid(pid, nullptr, 0);
  }
};

using Lock = Store;

TEST_F(Lock, LockFileHoldsTheHolderAndMode) {
  mode_t old = umask(022);
  for (unsigned char caller : {1, 0}) {
    RSecWrdtLockContext *c = fast_lock();
    c->Private->ApplicationControlled = caller;
    ASSERT_EQ(rsecwrdt_lockSet(c), 0);
    EXPECT_EQ(rsecwrdt_lockSet(c), 0); // already held
    std::string b = read_file(lock_file());
    ASSERT_EQ(b.size(), 70u);
    EXPECT_EQ(b.substr(0, 12), "RSecWrdtLock");
    EXPECT_EQ(b[12], 1);
    EXPECT_EQ(b[13], caller ? 2 : 1);
    RSecWrdtEnvironmentInfo me;
    rsecwrdt_getEnvironmentInfo(&me);
    EXPECT_EQ(b.substr(14 + 8, 48), std::string(me.User, 24) + std::string(me.Host, 24));
    struct stat st;
    ASSERT_EQ(stat(lock_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    RSecWrdtLockContextRelease(&c);
    EXPECT_EQ(c, nullptr);
    EXPECT_FALSE(std::filesystem::exists(lock_file()));
  }
  umask(old);
  EXPECT_TRUE(waits.empty());
}

TEST_F(Lock, ReleaseWaitsAroundTheRemovalUnlessNoDelay) {
  RSecWrdtLockContext *never = RSecWrdtLockContextGet();
  RSecWrdtLockContextRelease(&never);
  EXPECT_TRUE(waits.empty());
  RSecWrdtLockContext *c = RSecWrdtLockContextGet();
  ASSERT_EQ(rsecwrdt_lockSet(c), 0);
  RSecWrdtLockContextRelease(&c);
  EXPECT_EQ(waits, (std::vector<unsigned>{1200, 1200}));
  // A put without a context takes and releases a temporary lock the same way.
  waits.clear();
  ASSERT_EQ(put("K/A", "v").rc, 0);
  EXPECT_EQ(waits, (std::vector<unsigned>{1200, 1200}));
  RSecWrdtLockContextRelease(nullptr);

  RSecWrdtRemoveLockAPI *api = RSecWrdtRemoveLockAPIGet();
  RSecWrdtRemoveLock(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, 0);
  RSecWrdtRemoveLockAPIRelease(api);
  write_file(lock_file(), lock_bytes(1, "u", "h", 0));
  api = RSecWrdtRemoveLockAPIGet();
  RSecWrdtRemoveLock(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, 0);
  RSecWrdtRemoveLockAPIRelease(api);
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

TEST_F(Lock, LiveHolderInAnotherProcessBlocksWriters) {
  Holder h(true);
  RSecWrdtEnvironmentInfo me;
  rsecwrdt_getEnvironmentInfo(&me);
  std::string user(me.User, 24), host(me.Host, 24);
  user.erase(user.find_last_not_of(' ') + 1);
  host.erase(host.find_last_not_of(' ') + 1);
  std::string expected = "WRDT-1670: Update of the secure storage is locked by user \"" + user + "\" from host \"" +
                         host + "\" since \"";
  // At once with no waits; after six tries with the default five.
  for (int cycles : {0, 5}) {
    waits.clear();
    RSecWrdtLockContext *c = fast_lock(cycles);
    Result r = put("K/A", "v", {.lock = c});
    RSecWrdtLockContextRelease(&c);
    EXPECT_EQ(r.rc, RSEC_WRDT_UPDATE_LOCKED);
    EXPECT_EQ(r.message.substr(0, expected.size()), expected) << r.message;
    EXPECT_NE(r.message.find("  UTC\" (lock management was under application control at the time of lock creation)"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(waits, std::vector<unsigned>(cycles, 1000));
  }
  EXPECT_TRUE(std::filesystem::exists(lock_file()));
  EXPECT_EQ(get("K/A").rc, RSEC_WRDT_NO_RECORD); // readers are not locked out
  // Waiting without limit gets the lock once the holder lets go.
  static Holder *holder;
  holder = &h;
  rsecwrdt_storeWait = [](unsigned ms) {
    record_wait(ms);
    if (waits.size() == 3)
      holder->release();
    usleep(100 * 1000);
  };
  waits.clear();
  RSecWrdtLockContext *c = fast_lock(-1);
  Result r = put("K/A", "v", {.lock = c});
  RSecWrdtLockContextRelease(&c);
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_GE(waits.size(), 3u);
  EXPECT_EQ(h.wait_end(), 0);
}

TEST_F(Lock, HandMadeAndDamagedLockFiles) {
  struct Case {
    const char *what;
    std::string bytes;
    int rc;
    std::string message;
  } cases[] = {
      {"other host, store mode", lock_bytes(1, "u", "h", 1700000000), RSEC_WRDT_UPDATE_LOCKED,
       "WRDT-1670: Update of the secure storage is locked by user \"u\" from host \"h\" since \"2023-11-14  "
       "22:13:20  UTC\""},
      {"69 bytes", lock_bytes(1, "u", "h", 0).substr(0, 69), RSEC_WRDT_FORMAT,
       "WRDT-1620: Lockfile at \"" + lock_file() + "\" has unexpected length (69 instead of 70)."},
      {"other preamble", "RSecWrdtLOCK" + lock_bytes(1, "u", "h", 0).substr(12), RSEC_WRDT_FORMAT,
       "WRDT-1636: Lockfile at \"" + lock_file() + "\" has unexpected content"},
      {"version 2", lock_bytes(1, "u", "h", 0).replace(12, 1, "\x02"), RSEC_WRDT_FORMAT,
       "WRDT-1636: Lockfile at \"" + lock_file() + "\" has unexpected content"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(lock_file(), c.bytes);
    RSecWrdtLockContext *ctx = fast_lock(0);
    Result r = put("K/A", "v", {.lock = ctx});
    RSecWrdtLockContextRelease(&ctx);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(read_file(lock_file()), c.bytes); // never taken for stale: short only once, or another host
  }
  EXPECT_FALSE(std::filesystem::exists(data_file()));
}

TEST_F(Lock, HolderThatDiedDoesNotBlockTheNextWriter) {
  ct_level = 1;
  {
    Holder h(false);
    kill(h.pid, SIGKILL);
    int status = h.wait_end();
    EXPECT_TRUE(WIFSIGNALED(status));
    h.pid = -1;
    close(h.to_child);
    h.to_child = -1;
  }
  ASSERT_TRUE(std::filesystem::exists(lock_file()));
  RSecWrdtLockContext *c = fast_lock(0);
  Result r = put("K/A", "v", {.lock = c});
  RSecWrdtLockContextRelease(&c);
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_NE(trace().find("Stale lock file \"" + lock_file() + "\" (70 bytes)"), std::string::npos);
  // A short file nobody locks is stale once it stayed so for one wait.
  write_file(lock_file(), "RSecWrdt");
  waits.clear();
  c = fast_lock();
  r = put("K/A", "w", {.lock = c});
  RSecWrdtLockContextRelease(&c);
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(waits, (std::vector<unsigned>{1000}));
  EXPECT_EQ(get("K/A").value, "w");
}

// Another user who may read the lock file a killed writer left takes a
// read lock on it: that keeps the next writer neither out nor waiting.
TEST_F(Lock, AnotherUsersReadLockKeepsNoStaleLockAlive) {
  ASSERT_EQ(geteuid(), 0u) << "the attack needs a second user";
  constexpr uid_t kOtherUser = 65534;
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0); // a store others may pass through
  {
    Holder h(false);
    kill(h.pid, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(h.wait_end()));
    h.pid = -1;
    close(h.to_child);
    h.to_child = -1;
  }
  ASSERT_TRUE(std::filesystem::exists(lock_file()));
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  const std::string file = lock_file();
  pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(60);
    close(up[0]);
    close(down[1]);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    int fd = -1;
    char ok = setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0 &&
                      (fd = open(file.c_str(), O_RDONLY)) >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0
                  ? 'y'
                  : 'n';
    (void)!write(up[1], &ok, 1);
    char go;
    (void)!read(down[0], &go, 1); // held until the test lets go
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  char ok = 0;
  ASSERT_EQ(read(up[0], &ok, 1), 1);
  close(up[0]);
  EXPECT_EQ(ok, 'y') << "the other user could not read-lock the left lock file";
  waits.clear();
  RSecWrdtLockContext *c = fast_lock();
  Result r = put("K/A", "v", {.lock = c});
  RSecWrdtLockContextRelease(&c);
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_TRUE(waits.empty()) << waits.size() << " waits for a holder that is gone";
  EXPECT_NE(trace().find("Stale lock file \"" + file + "\" (70 bytes)"), std::string::npos);
  EXPECT_EQ(get("K/A").value, "v");
  close(down[1]);
  waitpid(attacker, nullptr, 0);
}

} // namespace
