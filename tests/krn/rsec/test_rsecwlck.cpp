// The lock file: its content, a holder in another process, hand-made and
// damaged lock files, holders that died, and the waits of a release.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>

#include "tests/support/child.h"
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

// Made unnamed and linked, or where unnamed files are missing through a
// private name: the same owner-only file either way, nothing else left.
TEST_F(Lock, LockFileHoldsTheHolderAndMode) {
  mode_t old = umask(022);
  for (int without_unnamed : {0, 1}) {
    rsecwrdt_lockWithoutUnnamedFiles = without_unnamed;
    for (unsigned char caller : {1, 0}) {
      SCOPED_TRACE(std::to_string(without_unnamed) + " " + std::to_string(caller));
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
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_nlink, 1u);
      std::vector<std::string> names;
      for (const auto &e : std::filesystem::directory_iterator(dir_))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"WRDT_QUM.LCK", "trace"}));
      RSecWrdtLockContextRelease(&c);
      EXPECT_EQ(c, nullptr);
      EXPECT_FALSE(std::filesystem::exists(lock_file()));
    }
  }
  rsecwrdt_lockWithoutUnnamedFiles = 0;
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
  struct stat st;
  ASSERT_EQ(stat(lock_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a left lock file others could open and lock";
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

constexpr uid_t kOtherUser = 65534;

// What writer processes saw, in memory they share: how many were inside the
// lock at once, their answers, and each one's last value stored.
struct Tally {
  std::atomic<int> inside{0}, most_inside{0}, ok{0}, locked{0}, other{0};
  std::atomic<int> first_other{0};
  int last[16] = {};
};

Tally *shared_tally() {
  void *p = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Tally();
}

void short_wait(unsigned) { usleep(1000); }

// n processes, each putting its own key puts times through a lock context
// of its own, the value the put's number; a lock taken is marked inside for
// the put. False when a child could not be started or did not end well.
bool run_writers(Tally *t, int n, int puts, int wait_cycles) {
  std::vector<pid_t> pids;
  for (int p = 0; p < n; ++p) {
    pid_t pid = fork();
    if (pid < 0)
      break;
    if (pid == 0) {
      alarm(120);
      rsecwrdt_storeWait = short_wait;
      std::string key = "W" + std::to_string(p) + "/K";
      for (int i = 1; i <= puts; ++i) {
        RSecWrdtLockContext *c = fast_lock(wait_cycles);
        int rc = rsecwrdt_lockSet(c);
        if (rc == 0) {
          int now = ++t->inside;
          for (int most = t->most_inside; now > most && !t->most_inside.compare_exchange_weak(most, now);) {
          }
          rc = put(key, std::to_string(i), {.lock = c}).rc;
          --t->inside;
          if (rc == 0)
            t->last[p] = i;
        }
        RSecWrdtLockContextRelease(&c);
        if (rc == 0)
          ++t->ok;
        else if (rc == RSEC_WRDT_UPDATE_LOCKED)
          ++t->locked;
        else if (t->other++ == 0)
          t->first_other = rc;
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  bool good = (int)pids.size() == n;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    good = good && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return good;
}

// Every writer's key holds the last value its put was told was stored.
void expect_nothing_lost(const Tally &t, int n) {
  for (int p = 0; p < n; ++p) {
    Result r = get("W" + std::to_string(p) + "/K");
    if (t.last[p] == 0)
      EXPECT_EQ(r.rc, RSEC_WRDT_NO_RECORD) << "writer " << p;
    else
      EXPECT_EQ(r.value, std::to_string(t.last[p])) << "writer " << p << ": " << r.message;
  }
}

// A child running as uid 65534 that does its part, tells the test how it
// went in one byte and then holds what it took until the test lets go.
struct OtherUser {
  pid_t pid = -1;
  int from_child = -1, to_child = -1;
  char said = 0;

  explicit OtherUser(const std::function<char(int report)> &part) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(120);
      close(up[0]);
      close(down[1]);
      char ok = setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0 ? part(up[1]) : 'u';
      (void)!write(up[1], &ok, 1);
      char go;
      (void)!read(down[0], &go, 1);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    from_child = up[0];
    to_child = down[1];
  }
  char wait_said() {
    if (said == 0 && read(from_child, &said, 1) != 1)
      said = '?';
    return said;
  }
  ~OtherUser() {
    close(to_child);
    close(from_child);
    if (pid > 0)
      waitpid(pid, nullptr, 0);
  }
};

// The lock file a writer of an older version left behind (readable by all,
// of this host, so stale), with the lock kind another user takes on it.
struct StaleReadLocked {
  const char *what;
  mode_t dir_mode;
  int command; // F_OFD_SETLK or F_SETLK
};

// Another user who may read a lock file an older writer left behind takes
// a read lock on it. While that lock is held nobody may judge the file
// alone: every writer is told the store is locked, and none is ever inside
// together with another.
TEST_F(Lock, AStaleLockFileOthersReadLockKeepsEveryWriterOut) {
  ASSERT_EQ(geteuid(), 0u) << "the attack needs a second user";
  RSecWrdtEnvironmentInfo me;
  rsecwrdt_getEnvironmentInfo(&me);
  std::string left = "RSecWrdtLock";
  left += '\x01';
  left += '\x01';
  left += std::string(8, '\0') + std::string(me.User, 24) + std::string(me.Host, 24);
  const std::string file = lock_file();
  for (const StaleReadLocked &c : {StaleReadLocked{"OFD lock, store 0711", 0711, F_OFD_SETLK},
                                   StaleReadLocked{"OFD lock, store 0755", 0755, F_OFD_SETLK},
                                   StaleReadLocked{"process lock, store 0711", 0711, F_SETLK},
                                   StaleReadLocked{"process lock, store 0755", 0755, F_SETLK}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(data_file());
    ASSERT_EQ(chmod(dir_.c_str(), c.dir_mode), 0);
    write_file(file, left);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    int command = c.command;
    OtherUser reader([&file, command](int) {
      struct flock fl;
      memset(&fl, 0, sizeof fl);
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      int fd = open(file.c_str(), O_RDONLY);
      return fd >= 0 && fcntl(fd, command, &fl) == 0 ? 'y' : 'n';
    });
    ASSERT_EQ(reader.wait_said(), 'y') << "the other user could not read-lock the left lock file";
    Tally *t = shared_tally();
    ASSERT_NE(t, nullptr);
    const int kWriters = 8, kPuts = 30;
    EXPECT_TRUE(run_writers(t, kWriters, kPuts, 2));
    EXPECT_LE(t->most_inside.load(), 1) << "writers inside the lock together";
    EXPECT_EQ(t->ok.load(), 0);
    EXPECT_EQ(t->locked.load(), kWriters * kPuts);
    EXPECT_EQ(t->other.load(), 0) << "first other answer " << t->first_other;
    expect_nothing_lost(*t, kWriters);
    munmap(t, sizeof *t);
    EXPECT_EQ(read_file(file), left);
    // The caller learns why and what to do.
    RSecWrdtLockContext *ctx = fast_lock(0);
    Result r = put("K/A", "v", {.lock = ctx});
    RSecWrdtLockContextRelease(&ctx);
    EXPECT_EQ(r.rc, RSEC_WRDT_UPDATE_LOCKED);
    EXPECT_EQ(r.message.rfind("WRDT-1670: ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find("Lock file \"" + file + "\" is held by no writer of the secure storage, but another "
                             "process holds a read lock on it, so it is not removed as left behind. Remove it by "
                             "hand once no writer runs"),
              std::string::npos)
        << r.message;
  }
  // Once the reader let go, the next writer removes the file as before.
  RSecWrdtLockContext *ctx = fast_lock(0);
  Result r = put("K/A", "v", {.lock = ctx});
  RSecWrdtLockContextRelease(&ctx);
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_NE(trace().find("Stale lock file \"" + file + "\" (70 bytes)"), std::string::npos);
}

// Another user watches the store's directory and tries to read-lock each
// new lock file the moment it appears. A writer's file is its own before it
// has a name: the other user can open none, and no writer ever waits on him.
TEST_F(Lock, NoOtherUserCanPinAFreshLockFile) {
  ASSERT_EQ(geteuid(), 0u) << "the attack needs a second user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string dir = dir_.string();
  int counts[2];
  ASSERT_EQ(pipe(counts), 0);
  OtherUser pinner([&dir, &counts](int report) {
    close(counts[1]);
    int in = inotify_init1(IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      return 'n';
    (void)!write(report, "y", 1);
    int seen = 0, opened = 0, pinned = 0;
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
      struct pollfd fds[2] = {{in, POLLIN, 0}, {counts[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0)
        continue;
      ssize_t n = read(in, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        auto *ev = (struct inotify_event *)(buf + at);
        at += (ssize_t)(sizeof *ev + ev->len);
        if (ev->len == 0 || strcmp(ev->name, "WRDT_QUM.LCK") != 0)
          continue;
        ++seen;
        int fd = open((dir + "/WRDT_QUM.LCK").c_str(), O_RDONLY);
        if (fd < 0)
          continue;
        ++opened;
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        // Held for good: a writer that waits on it waits until the test ends.
        for (int tries = 0; tries < 1000; ++tries)
          if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
            ++pinned;
            break;
          }
      }
      if (fds[1].revents != 0) {
        int three[3] = {seen, opened, pinned};
        (void)!write(report, three, sizeof three);
        return 'd';
      }
    }
  });
  ASSERT_EQ(pinner.wait_said(), 'y');
  kuvtest::ChildResult writers = kuvtest::RunInChild(
      [] {
        Tally *t = shared_tally();
        bool good = t != nullptr && run_writers(t, 4, 40, 0);
        printf("most inside %d, ok %d, locked %d, other %d", t->most_inside.load(), t->ok.load(), t->locked.load(),
               t->other.load());
        return good && t->most_inside == 1 && t->other == 0 && t->ok > 0 ? 0 : 1;
      },
      60);
  EXPECT_EQ(writers.code, 0) << kuvtest::OutputOrSignal(writers);
  close(counts[1]); // tells the other user to report
  int three[3] = {0, 0, 0};
  EXPECT_EQ(read(pinner.from_child, three, sizeof three), (ssize_t)sizeof three);
  EXPECT_GT(three[0], 0) << "the other user saw no lock file";
  EXPECT_EQ(three[1], 0) << "lock files the other user could open";
  EXPECT_EQ(three[2], 0) << "lock files the other user could read-lock";
  close(counts[0]);
}

// Writers of many processes at once, with no waits to let each other
// finish: never two inside, nothing lost, and a busy store is only ever
// locked, never damaged. The same where the file system has no unnamed
// files and the lock file is named by a second link for a moment.
TEST_F(Lock, ContendingWritersAreOneAtATimeAndSeeNoDamage) {
  for (int without_unnamed : {0, 1}) {
    SCOPED_TRACE(without_unnamed ? "named through a link" : "named unnamed file");
    std::filesystem::remove(data_file());
    rsecwrdt_lockWithoutUnnamedFiles = without_unnamed;
    Tally *t = shared_tally();
    ASSERT_NE(t, nullptr);
    const int kWriters = 8, kPuts = 60;
    EXPECT_TRUE(run_writers(t, kWriters, kPuts, 0));
    EXPECT_EQ(t->most_inside.load(), 1);
    EXPECT_EQ(t->other.load(), 0) << "first other answer " << t->first_other;
    EXPECT_EQ(t->ok + t->locked, kWriters * kPuts);
    EXPECT_GT(t->ok.load(), 0);
    expect_nothing_lost(*t, kWriters);
    munmap(t, sizeof *t);
    EXPECT_FALSE(std::filesystem::exists(lock_file()));
  }
  rsecwrdt_lockWithoutUnnamedFiles = 0;
}

// A release removes the lock file's name only while it still names the
// context's own file: a file somebody else put there by then stays.
TEST_F(Lock, ReleaseLeavesAFileThatIsNoLongerItsOwn) {
  RSecWrdtLockContext *c = fast_lock();
  ASSERT_EQ(rsecwrdt_lockSet(c), 0);
  const std::string other = lock_bytes(1, "u", "h", 1700000000), aside = lock_file() + ".other";
  write_file(aside, other);
  ASSERT_EQ(rename(aside.c_str(), lock_file().c_str()), 0);
  RSecWrdtLockContextRelease(&c);
  EXPECT_EQ(read_file(lock_file()), other);
}

} // namespace
