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
#include <random>
#include <thread>

#include "sec/rng/rngxx.h"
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

// A lock file of this host as a writer that ended left it: stale.
std::string left_here(const RSecWrdtEnvironmentInfo &w) {
  return lock_bytes(1, std::string(w.User, 24), std::string(w.Host, 24), 0);
}
std::string left_here() {
  RSecWrdtEnvironmentInfo me;
  rsecwrdt_getEnvironmentInfo(&me);
  return left_here(me);
}

// A put through a lock context of its own that does not wait, its lock
// file made unnamed or (way 1) through a private name.
Result put_at_once(const std::string &key, const std::string &value, int way = 0) {
  rsecwrdt_lockWithoutUnnamedFiles = way;
  RSecWrdtLockContext *c = fast_lock(0);
  Result r = put(key, value, {.lock = c});
  RSecWrdtLockContextRelease(&c);
  rsecwrdt_lockWithoutUnnamedFiles = 0;
  return r;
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
  int trying[16] = {};
};

// Memory that forked processes share.
template <class T> T *shared_memory() {
  void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) T();
}

Tally *shared_tally() { return shared_memory<Tally>(); }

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

// What the store's lock file directory holds besides the data and the trace:
// lock files and private names of lock files.
std::vector<std::string> lock_names(const std::filesystem::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.find("WRDT_QUM.LCK") != std::string::npos)
      names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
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
  const std::string left = left_here(), file = lock_file();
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
    EXPECT_EQ(lock_names(dir_), std::vector<std::string>{});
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


const char *kill_at = nullptr;
void kill_at_step(const char *step) {
  if (strcmp(step, kill_at) == 0)
    raise(SIGKILL);
}

// A writer killed at any step of making or releasing its lock file, on
// either way of making it, leaves the store to the next writer of either
// way at once: its put succeeds, and no lock file or private name is left.
TEST_F(Lock, AWriterKilledAtAnyStepLeavesTheStoreToTheNext) {
  struct Case {
    int without_unnamed;
    const char *step;
  } cases[] = {
      {0, "unnamed file made"}, {0, "named"}, {0, "release"}, {0, "released"},
      {1, "private name made"}, {1, "private name locked"}, {1, "named with the private name"},
      {1, "named"}, {1, "release"}, {1, "released"},
  };
  // Seeded here once, not again in every child.
  ASSERT_EQ(put("K/A", "0").rc, 0);
  int round = 0;
  for (const Case &c : cases) {
    for (int next_without_unnamed : {0, 1}) {
      SCOPED_TRACE(std::string(c.without_unnamed ? "link way, " : "unnamed way, ") + "killed at \"" + c.step +
                   "\", next writer " + (next_without_unnamed ? "link way" : "unnamed way"));
      kuvtest::ChildResult killed = kuvtest::RunInChild(
          [&c] {
            kill_at = c.step;
            rsecwrdt_lockStep = kill_at_step;
            Result r = put_at_once("K/A", "killed", c.without_unnamed);
            printf("put %d %s", r.rc, r.message.c_str());
            return 0;
          },
          30);
      ASSERT_EQ(killed.code, 128 + SIGKILL) << "the step was not reached: " << kuvtest::OutputOrSignal(killed);
      std::string value = std::to_string(++round);
      kuvtest::ChildResult next = kuvtest::RunInChild(
          [next_without_unnamed, &value] {
            Result r = put_at_once("K/A", value, next_without_unnamed);
            printf("%d %s", r.rc, r.message.c_str());
            return r.rc == 0 ? 0 : 1;
          },
          30);
      EXPECT_EQ(next.code, 0) << kuvtest::OutputOrSignal(next);
      EXPECT_EQ(get("K/A").value, value);
      EXPECT_EQ(lock_names(dir_), std::vector<std::string>{});
    }
  }
}

// A lock file's trust comes from its holder's write lock, not from its
// number of links. A second link, here made elsewhere on the file system,
// to a live writer's lock file keeps others out as before; to one whose
// writer was killed it keeps nobody out. Only the store's own name goes.
TEST_F(Lock, ASecondLinkChangesNothingAboutWhoHoldsTheLockFile) {
  std::filesystem::create_directory(dir_ / "elsewhere");
  const std::string elsewhere = (dir_ / "elsewhere/x").string();
  ASSERT_EQ(put("K/A", "0").rc, 0);
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder lets go");
    std::filesystem::remove(elsewhere);
    Holder h(false);
    ASSERT_EQ(link(lock_file().c_str(), elsewhere.c_str()), 0);
    Result r = put_at_once("K/A", "v");
    EXPECT_EQ(r.rc, RSEC_WRDT_UPDATE_LOCKED) << r.message;
    EXPECT_EQ(r.message.rfind("WRDT-1670: ", 0), 0u) << r.message;
    const std::string held = read_file(lock_file());
    if (killed) {
      kill(h.pid, SIGKILL);
      EXPECT_TRUE(WIFSIGNALED(h.wait_end()));
      h.pid = -1;
    } else {
      h.release();
      EXPECT_EQ(h.wait_end(), 0);
      h.pid = -1;
    }
    for (int without_unnamed : {0, 1}) {
      r = put_at_once("K/A", "w" + std::to_string(without_unnamed), without_unnamed);
      EXPECT_EQ(r.rc, 0) << r.message;
    }
    EXPECT_EQ(get("K/A").value, "w1");
    EXPECT_EQ(lock_names(dir_), std::vector<std::string>{});
    EXPECT_EQ(read_file(elsewhere), held) << "the link elsewhere is left as it is";
  }
}

// Private names that writers killed on the link way left behind go with
// the next writer that holds the lock; one a live writer holds, and names
// that are no private name of the lock file, stay.
TEST_F(Lock, LeftPrivateNamesGoOnlyWhenNobodyHoldsThem) {
  const std::string mine = left_here();
  auto at = [this](const char *name) { return (dir_ / name).string(); };
  write_file(at(".WRDT_QUM.LCK.4242.0a0b0c0d0"), ""); // killed before it wrote
  write_file(at(".WRDT_QUM.LCK.4243.00ff00ff1"), mine); // killed once it was linked
  ASSERT_EQ(link(at(".WRDT_QUM.LCK.4243.00ff00ff1").c_str(), lock_file().c_str()), 0);
  write_file(at(".WRDT_QUM.LCK.4244.deadbeef0"), mine); // a live writer's
  write_file(at(".WRDT_QUM.LCK.notes"), "kept");        // no private name
  write_file(at("WRDT_QUM.LCK.4245.0a0b0c0d0"), "kept");
  write_file(at("target"), "target's own");
  ASSERT_EQ(symlink(at("target").c_str(), at(".WRDT_QUM.LCK.4246.0a0b0c0d0").c_str()), 0);
  int live = open(at(".WRDT_QUM.LCK.4244.deadbeef0").c_str(), O_RDWR);
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(live, F_OFD_SETLK, &fl), 0);
  for (int without_unnamed : {0, 1}) {
    Result r = put_at_once("K/A", "v", without_unnamed);
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(lock_names(dir_), (std::vector<std::string>{".WRDT_QUM.LCK.4244.deadbeef0", ".WRDT_QUM.LCK.4246.0a0b0c0d0",
                                                          ".WRDT_QUM.LCK.notes", "WRDT_QUM.LCK.4245.0a0b0c0d0"}));
  }
  close(live); // its writer ended
  EXPECT_EQ(put("K/A", "w").rc, 0);
  EXPECT_EQ(lock_names(dir_), (std::vector<std::string>{".WRDT_QUM.LCK.4246.0a0b0c0d0", ".WRDT_QUM.LCK.notes",
                                                        "WRDT_QUM.LCK.4245.0a0b0c0d0"}));
  EXPECT_EQ(read_file(at("target")), "target's own") << "a link's target is never taken";
}

// A store of a user who is not root, written under a umask that takes the
// owner's own rights: the files the store makes still get their modes, and
// a writer of that user killed while it holds the lock leaves the store to
// the next, as does a lock file an older writer left without those rights.
struct PlainOwner {
  std::string store;
  explicit PlainOwner(const std::filesystem::path &dir, const std::string &name) {
    chmod(dir.c_str(), 0755);
    store = (dir / name).string();
    mkdir(store.c_str(), 0700);
    EXPECT_EQ(chown(store.c_str(), kOtherUser, kOtherUser), 0);
  }
  // fn in a child running as the store's owner under mask.
  kuvtest::ChildResult run(mode_t mask, const std::function<int()> &fn) const {
    const std::string s = store;
    return kuvtest::RunInChild(
        [&] {
          if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
            return 2;
          umask(mask);
          rsecwrdt_storeWait = short_wait;
          if (RSecWrdtSetConfiguration("QUM", s.c_str(), s.c_str()) != 0)
            return 3;
          return fn();
        },
        60);
  }
};

int put_or_say(const std::string &key, const std::string &value) {
  Result r = put_at_once(key, value);
  if (r.rc != 0)
    printf("put %s: %d %s\n", key.c_str(), r.rc, r.message.c_str());
  return r.rc;
}

mode_t mode_of(const std::string &path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

TEST_F(Lock, APlainOwnersWriterKilledUnderAnyUmaskLeavesTheStoreToTheNext) {
  ASSERT_EQ(geteuid(), 0u) << "the test needs to become another user";
  for (mode_t mask : {0277, 0777}) {
    SCOPED_TRACE(mask);
    PlainOwner owner(dir_, "u" + std::to_string(mask));
    const std::string lock = owner.store + "/WRDT_QUM.LCK";
    kuvtest::ChildResult killed = owner.run(mask, [] {
      RSecWrdtLockContext *c = fast_lock(0);
      if (rsecwrdt_lockSet(c) != 0)
        return 1;
      raise(SIGKILL);
      return 0;
    });
    ASSERT_EQ(killed.code, 128 + SIGKILL) << kuvtest::OutputOrSignal(killed);
    EXPECT_EQ(mode_of(lock), 0600u) << "the lock file's mode whatever the umask";
    kuvtest::ChildResult next = owner.run(mask, [] { return put_or_say("K/A", "v") == 0 ? 0 : 1; });
    EXPECT_EQ(next.code, 0) << kuvtest::OutputOrSignal(next);
    EXPECT_FALSE(std::filesystem::exists(lock));
    // What an older writer left under such a umask.
    RSecWrdtEnvironmentInfo me;
    for (mode_t left : {0400, 0000}) {
      SCOPED_TRACE(left);
      kuvtest::ChildResult info = owner.run(mask, [] {
        RSecWrdtEnvironmentInfo w;
        rsecwrdt_getEnvironmentInfo(&w);
        fwrite(&w, 1, sizeof w, stdout);
        return 0;
      });
      ASSERT_EQ(info.output.size(), sizeof me);
      memcpy(&me, info.output.data(), sizeof me);
      write_file(lock, left_here(me));
      ASSERT_EQ(chown(lock.c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(chmod(lock.c_str(), left), 0);
      next = owner.run(mask, [] { return put_or_say("K/A", "w") == 0 ? 0 : 1; });
      EXPECT_EQ(next.code, 0) << kuvtest::OutputOrSignal(next);
      EXPECT_FALSE(std::filesystem::exists(lock));
    }
  }
}

TEST_F(Lock, APlainOwnersStoreWrittenUnderAUmaskWithoutTheOwnersBits) {
  ASSERT_EQ(geteuid(), 0u) << "the test needs to become another user";
  PlainOwner owner(dir_, "u");
  kuvtest::ChildResult r = owner.run(0277, [] {
    int failed = 0;
    for (int i = 0; i < 40; ++i) {
      std::string key = "K/" + std::to_string(i % 8);
      failed += put_or_say(key, std::to_string(i)) != 0;
      if (i % 10 == 9) {
        Result e = erase(key);
        failed += e.rc != 0;
      }
    }
    for (int k = 0; k < 8; ++k) {
      Result g = get("K/" + std::to_string(k));
      if (g.rc != 0 && g.rc != RSEC_WRDT_NO_RECORD)
        ++failed;
    }
    return failed;
  });
  EXPECT_EQ(r.code, 0) << kuvtest::OutputOrSignal(r);
  for (const auto &e : std::filesystem::directory_iterator(owner.store))
    EXPECT_EQ(mode_of(e.path().string()), 0600u) << e.path();
}


// What no writer of the store can have made is still refused, whatever its
// links: the store's answer names the file and the reason, and it is left
// as it is.
TEST_F(Lock, ALockFileNoWriterCouldHaveMadeIsRefused) {
  ASSERT_EQ(geteuid(), 0u) << "the test needs a second user";
  const std::string file = lock_file(), roots = (dir_ / "roots").string();
  write_file(roots, "root's own");
  struct Case {
    const char *what;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(symlink(roots.c_str(), file.c_str()), 0); }, "it is a symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }, "it is not a regular file"},
      {"another user's file",
       [&] {
         write_file(file, lock_bytes(1, "u", "h", 0));
         ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherUser), 0);
       },
       "it belongs to user id 65534, not to the effective user 0"},
      {"writable by group",
       [&] {
         write_file(file, lock_bytes(1, "u", "h", 0));
         ASSERT_EQ(chmod(file.c_str(), 0664), 0);
       },
       "group or others have access to it (mode 0664)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    for (int without_unnamed : {0, 1}) {
      Result r = put_at_once("K/A", "v", without_unnamed);
      EXPECT_EQ(r.rc, RSEC_WRDT_FILE_ERROR) << r.message;
      EXPECT_NE(r.message.find("File \"" + file + "\" is not used: " + c.reason), std::string::npos) << r.message;
    }
    struct stat st;
    EXPECT_EQ(lstat(file.c_str(), &st), 0) << "left as it is";
    std::filesystem::remove(file);
  }
  EXPECT_EQ(read_file(roots), "root's own");
  EXPECT_FALSE(std::filesystem::exists(data_file()));
}


// Writers of both ways killed at random moments, again and again, while
// others go on: afterwards a fresh writer of either way gets in at once,
// no lock file or private name is left, and each key holds the value its
// writer was last told was stored, or one it was killed storing since.
TEST_F(Lock, WritersKilledAtRandomLeaveNothingBehind) {
  ASSERT_EQ(put("K/A", "0").rc, 0); // seeded once, not in every writer
  Tally *t = shared_tally();
  ASSERT_NE(t, nullptr);
  const int kWriters = 8, kKills = 300;
  auto start = [t](int p) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(120);
      rsecwrdt_lockWithoutUnnamedFiles = p % 2;
      rsecwrdt_storeWait = short_wait;
      std::string key = "W" + std::to_string(p) + "/K";
      for (int i = t->trying[p] + 1;; ++i) {
        t->trying[p] = i;
        RSecWrdtLockContext *c = fast_lock(-1);
        if (put(key, std::to_string(i), {.lock = c}).rc == 0)
          t->last[p] = i;
        RSecWrdtLockContextRelease(&c);
      }
    }
    return pid;
  };
  pid_t pids[kWriters];
  for (int p = 0; p < kWriters; ++p)
    pids[p] = start(p);
  std::mt19937 rng(4711);
  for (int k = 0; k < kKills; ++k) {
    usleep(1000 + rng() % 5000);
    int p = (int)(rng() % kWriters);
    kill(pids[p], SIGKILL);
    waitpid(pids[p], nullptr, 0);
    pids[p] = start(p);
  }
  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (int p = 0; p < kWriters; ++p) {
    Result r = get("W" + std::to_string(p) + "/K");
    if (r.rc == RSEC_WRDT_NO_RECORD)
      EXPECT_EQ(t->last[p], 0) << "writer " << p;
    else
      EXPECT_TRUE(r.rc == 0 && atoi(r.value.c_str()) >= t->last[p] && atoi(r.value.c_str()) <= t->trying[p])
          << "writer " << p << ": told " << t->last[p] << ", tried up to " << t->trying[p] << ", holds " << r.value
          << " " << r.message;
  }
  munmap(t, sizeof *t);
  for (int without_unnamed : {0, 1}) {
    Result r = put_at_once("K/A", "v", without_unnamed);
    EXPECT_EQ(r.rc, 0) << r.message;
  }
  EXPECT_EQ(lock_names(dir_), std::vector<std::string>{});
}


// A process's first put draws the generator's first seeding (up to several
// hundred milliseconds of processor time) before it takes the lock, not
// while every other writer waits. Checked in a fresh process of this
// program, whose generator nothing has seeded yet.
int exit_code(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A writer that is not the holder, in a process of its own: its answer.
int other_writers_put(const std::string &key, const std::string &value) {
  kuvtest::ChildResult r = kuvtest::RunInChild(
      [&] {
        RSecWrdtLockContext *c = fast_lock(0);
        int rc = put(key, value, {.lock = c}).rc;
        RSecWrdtLockContextRelease(&c);
        return rc < 0 ? 200 : rc;
      },
      30);
  return r.code;
}

// A process holds the lock through its context and makes three copies, two
// by fork() and one by a raw clone. Each of the four puts its own keys
// through the context it holds: the copies hold nothing, so each of their
// puts is refused at once, and none writes beside the holder.
TEST_F(Lock, AContextHeldBeforeACopyIsNotHeldInTheCopy) {
  constexpr int kPuts = 100;
  struct Answers {
    int rc[4][kPuts];
  };
  Answers *answers = shared_memory<Answers>();
  ASSERT_NE(answers, nullptr);
  auto key = [](int w, int i) { return "W" + std::to_string(w) + "/" + std::to_string(i); };
  RSecWrdtLockContext *c = fast_lock(0);
  Result first = put("P/FIRST", "v", {.lock = c});
  ASSERT_EQ(first.rc, 0) << first.message;
  auto puts = [&](int w) {
    for (int i = 0; i < kPuts; ++i)
      answers->rc[w][i] = put(key(w, i), std::to_string(w * 1000 + i), {.lock = c}).rc;
  };
  std::vector<pid_t> copies;
  for (int w = 1; w <= 3; ++w) {
    pid_t pid = kuvtest::CopyProcess(w == 3);
    if (pid == 0) {
      puts(w);
      RSecWrdtLockContextRelease(&c);
      _exit(c == nullptr ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    copies.push_back(pid);
  }
  puts(0);
  for (pid_t pid : copies)
    EXPECT_EQ(exit_code(pid), 0);
  EXPECT_TRUE(std::filesystem::exists(lock_file())) << "a copy's release took the holder's lock file";
  RSecWrdtLockContextRelease(&c);
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < kPuts; ++i) {
      SCOPED_TRACE("writer " + std::to_string(w) + ", put " + std::to_string(i));
      if (w == 0)
        ASSERT_EQ(answers->rc[w][i], 0);
      else
        ASSERT_EQ(answers->rc[w][i], RSEC_WRDT_UPDATE_LOCKED);
      Result r = get(key(w, i));
      if (w == 0)
        ASSERT_EQ(r.value, std::to_string(i)) << r.message;
      else
        ASSERT_EQ(r.rc, RSEC_WRDT_NO_RECORD);
    }
  munmap(answers, sizeof *answers);
}

// A copy that releases the context it inherited removes nothing: the
// holder's lock file stays, another writer is still refused, and every put
// of the holder reads back. A second copy that goes on through the context
// once the holder has let go takes a lock of its own, as any writer.
TEST_F(Lock, ACopysReleaseLeavesTheHoldersLock) {
  for (bool raw_clone : {false, true}) {
    SCOPED_TRACE(raw_clone ? "copies by a raw clone" : "copies by fork()");
    RSecWrdtLockContext *c = fast_lock(0);
    ASSERT_EQ(put("P/0", "v", {.lock = c}).rc, 0);
    struct stat held;
    ASSERT_EQ(stat(lock_file().c_str(), &held), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t later = kuvtest::CopyProcess(raw_clone);
    if (later == 0) {
      close(go[1]);
      char x;
      (void)!read(go[0], &x, 1); // the holder let go
      int rc = put("C/K", "copy", {.lock = c}).rc;
      bool held_own = std::filesystem::exists(lock_file());
      RSecWrdtLockContextRelease(&c);
      _exit(rc == 0 && held_own && !std::filesystem::exists(lock_file()) ? 0 : 1);
    }
    close(go[0]);
    pid_t copy = kuvtest::CopyProcess(raw_clone);
    if (copy == 0) {
      RSecWrdtLockContextRelease(&c);
      _exit(c == nullptr ? 0 : 1);
    }
    ASSERT_GT(copy, 0);
    EXPECT_EQ(exit_code(copy), 0);
    struct stat now;
    ASSERT_EQ(stat(lock_file().c_str(), &now), 0) << "the copy removed the holder's lock file";
    EXPECT_EQ(now.st_ino, held.st_ino);
    EXPECT_EQ(other_writers_put("O/K", "other"), RSEC_WRDT_UPDATE_LOCKED);
    for (int i = 1; i <= 20; ++i)
      ASSERT_EQ(put("P/" + std::to_string(i), std::to_string(i), {.lock = c}).rc, 0);
    RSecWrdtLockContextRelease(&c);
    close(go[1]);
    EXPECT_EQ(exit_code(later), 0) << "the copy did not take a lock of its own through the context";
    for (int i = 0; i <= 20; ++i)
      EXPECT_EQ(get("P/" + std::to_string(i)).value, i == 0 ? "v" : std::to_string(i));
    EXPECT_EQ(get("C/K").value, "copy");
    EXPECT_EQ(get("O/K").rc, RSEC_WRDT_NO_RECORD);
    std::filesystem::remove(data_file());
  }
}

// A copy made while its origin holds the lock, by the thread that holds a
// context or by another thread while a put is inside, sleeps without exec.
// Once the origin is killed the next writer stores at once: the copy keeps
// nothing of the lock.
TEST_F(Lock, ASleepingCopyDoesNotKeepTheLockOfItsOriginThatDied) {
  for (bool in_flight : {true, false}) {
    SCOPED_TRACE(in_flight ? "copy made while another thread is inside a put" : "copy made by the context's holder");
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    fflush(nullptr);
    pid_t origin = fork();
    if (origin == 0) {
      close(up[0]);
      alarm(60);
      static std::atomic<bool> inside{false};
      std::thread put_thread;
      RSecWrdtLockContext *c = nullptr;
      if (in_flight) {
        rsecwrdt_lockStep = [](const char *step) {
          if (strcmp(step, "named") == 0) {
            inside = true;
            for (;;)
              pause();
          }
        };
        put_thread = std::thread([] { put("A/K", "v"); });
        while (!inside)
          usleep(1000);
      } else {
        c = fast_lock(0);
        if (rsecwrdt_lockSet(c) != 0)
          _exit(3);
      }
      pid_t sleeper = fork();
      if (sleeper == 0) {
        alarm(60);
        for (;;)
          pause();
      }
      (void)!write(up[1], &sleeper, sizeof sleeper);
      for (;;)
        pause();
    }
    close(up[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(read(up[0], &sleeper, sizeof sleeper), (ssize_t)sizeof sleeper);
    close(up[0]);
    ASSERT_TRUE(std::filesystem::exists(lock_file()));
    kill(origin, SIGKILL);
    EXPECT_EQ(exit_code(origin), 128 + SIGKILL);
    ASSERT_EQ(kill(sleeper, 0), 0) << "the copy ended";
    RSecWrdtLockContext *c = fast_lock(0);
    Result r = put("B/K", "w", {.lock = c});
    RSecWrdtLockContextRelease(&c);
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(kill(sleeper, 0), 0) << "the copy ended";
    kill(sleeper, SIGKILL);
    EXPECT_EQ(get("B/K").value, "w");
  }
}

TEST_F(Lock, FirstPutOfAProcessSeedsBeforeTheLock) {
  const char *const kFresh = "KUV_RSEC_FRESH_PROCESS";
  if (getenv(kFresh) == nullptr) {
    kuvtest::ChildResult fresh = kuvtest::RunInChild(
        [kFresh] {
          setenv(kFresh, "1", 1);
          execl("/proc/self/exe", "krn_rsec_tests", "--gtest_filter=Lock.FirstPutOfAProcessSeedsBeforeTheLock",
                (char *)nullptr);
          return 127;
        },
        60);
    EXPECT_EQ(fresh.code, 0) << kuvtest::OutputOrSignal(fresh);
    EXPECT_NE(fresh.output.find("[  PASSED  ] 1 test"), std::string::npos) << fresh.output;
    return;
  }
  unsigned char b = 0;
  ASSERT_EQ(Rng_PseudoRandom(&b, 1), RNG_E_NOT_INITIALIZED) << "not a fresh generator";
  static int drawn_inside = -1;
  rsecwrdt_lockStep = [](const char *step) {
    unsigned char x = 0;
    if (strcmp(step, "named") == 0)
      drawn_inside = Rng_PseudoRandom(&x, 1);
  };
  Result r = put_at_once("K/A", "v");
  rsecwrdt_lockStep = nullptr;
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(drawn_inside, RNG_OK) << "the generator was not seeded when the lock was taken";
}

} // namespace
