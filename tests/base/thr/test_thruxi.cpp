// The per-thread block and the library's own editions of the standard
// static-result calls: results live in the calling thread's block.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "tests/base/thr/thrtest.h"
#include "tests/support/timezone.h"

namespace {

using ThrGlobTest = ThrThreadedTest;

// The thread waits at step 1 until this thread's own localtime call is done, so both records exist
// at once; if they were one shared record, the other thread's year would read 100 instead of 70.
TEST_F(ThrGlobTest, TwoThreadsGetDistinctLocaltimeRecords) {
  kuvtest::SetTimeZone("UTC");
  std::atomic<int> step{0};
  struct tm *theirs = nullptr;
  int their_year = 0;
  std::thread other([&] {
    time_t t = 0; // 1970
    theirs = localtime(&t);
    step = 1;
    while (step.load() != 2) thr_test_sleep_ms(1);
    their_year = theirs->tm_year; // still ours after the other thread's call
  });
  ASSERT_TRUE(thr_test_eventually([&] { return step.load() == 1; }));
  time_t t = 946684800; // 2000-01-01
  struct tm *mine = localtime(&t);
  step = 2;
  other.join();
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(mine, theirs);
  // localtime hands back the record kept in the calling thread's block. tm_year counts from 1900,
  // so 2000 reads as 100 and 1970 as 70.
  EXPECT_EQ(mine, &ThrIGlobGet()->localtime_tm);
  EXPECT_EQ(mine->tm_year, 100);
  EXPECT_EQ(their_year, 70);
}

TEST_F(ThrGlobTest, TimeConversionsUseTheBlock) {
  kuvtest::SetTimeZone("UTC");
  // In UTC, gmtime, localtime, asctime and ctime all give the same broken-down time here. This
  // makes one expected text serve every call below.
  time_t t = 1000000000; // Sun Sep  9 01:46:40 2001
  THR_GLOB *g = ThrIGlobGet();
  ASSERT_NE(g, nullptr);
  struct tm *gm = gmtime(&t);
  // Each static-result call has its own field in the block: gmtime_tm, asctime_buf and ctime_buf.
  // A gmtime call therefore does not overwrite what asctime or ctime returned.
  EXPECT_EQ(gm, &g->gmtime_tm);
  EXPECT_EQ(gm->tm_hour, 1);
  char *a = asctime(gm);
  EXPECT_EQ(a, g->asctime_buf);
  EXPECT_STREQ(a, "Sun Sep  9 01:46:40 2001\n");
  char *c = ctime(&t);
  EXPECT_EQ(c, g->ctime_buf);
  EXPECT_STREQ(c, "Sun Sep  9 01:46:40 2001\n");
  // The explicit-buffer editions.
  char buf[THR_ASCTIME_LEN];
  struct tm tm;
  // The caller-buffer editions return the buffer they were given and do not touch the block's
  // fields.
  EXPECT_STREQ(ThrCtime(&t, buf), "Sun Sep  9 01:46:40 2001\n");
  ASSERT_EQ(ThrGmtime(&t, &tm), &tm);
  EXPECT_EQ(tm.tm_min, 46);
  ASSERT_EQ(ThrLocaltime(&t, &tm), &tm);
  EXPECT_EQ(tm.tm_sec, 40);
  EXPECT_STREQ(ThrAsctime(&tm, buf), "Sun Sep  9 01:46:40 2001\n");
  // A year beyond what the 26-byte text holds is refused, not overrun.
  struct tm huge = tm;
  huge.tm_year = 100000;
  // A too-large year makes asctime return nullptr rather than a string.
  EXPECT_EQ(asctime(&huge), nullptr);
}

TEST_F(ThrGlobTest, RandFollowsTheThreadsOwnSeed) {
  // Builds the reference stream: five rand_r results from a given seed, separated by spaces.
  auto sequence = [](unsigned seed) {
    std::string s;
    for (int i = 0; i < 5; i++) s += std::to_string(rand_r(&seed)) + " ";
    return s;
  };
  auto draw = [] {
    std::string s;
    for (int i = 0; i < 5; i++) s += std::to_string(rand()) + " ";
    return s;
  };
  std::string fresh, seven, other;
  // A thread that never called srand draws the same numbers as rand_r from seed 1, so every block
  // starts with seed 1.
  std::thread([&] { fresh = draw(); }).join();
  EXPECT_EQ(fresh, sequence(1));
  std::thread a([&] {
    srand(7);
    thr_test_sleep_ms(20);
    seven = draw();
  });
  // Thread a seeds 7 and then sleeps 20 ms, so thread b draws while a's seed is already set. b
  // still gets the seed-1 stream, which shows the seed lives in each thread's own block.
  std::thread b([&] { other = draw(); }); // untouched by a's srand
  a.join();
  b.join();
  EXPECT_EQ(seven, sequence(7));
  EXPECT_EQ(other, sequence(1));
  unsigned seed = 1;
  // atoi stops at the first space, so it yields the first number of the seed-1 stream. ThrRand
  // with seed 1 must return that same first value.
  EXPECT_EQ(ThrRand(&seed), atoi(sequence(1).c_str()));
}

TEST_F(ThrGlobTest, StrtokKeepsItsPlacePerThread) {
  char text[] = "a,b";
  EXPECT_STREQ(strtok(text, ","), "a");
  std::string theirs;
  std::thread([&] {
    char t2[] = "x;y";
    // The other thread's scan of "x;y" runs between this thread's two strtok calls. Afterwards
    // this thread resumes at "b", so the scan position is kept per thread.
    theirs = strtok(t2, ";");
    theirs += strtok(nullptr, ";");
  }).join();
  EXPECT_EQ(theirs, "xy");
  EXPECT_STREQ(strtok(nullptr, ","), "b");
  // Once the scan is exhausted, every later null-argument call keeps returning nullptr.
  EXPECT_EQ(strtok(nullptr, ","), nullptr);
  EXPECT_EQ(strtok(nullptr, ","), nullptr);
  char again[] = ",,c";
  // Leading delimiters are skipped, so ",,c" yields "c" as its first token.
  EXPECT_STREQ(strtok(again, ","), "c");
  // A thread that never started a scan gets nothing, not a crash.
  char *first = (char *)1;
  std::thread([&] { first = strtok(nullptr, ","); }).join();
  EXPECT_EQ(first, nullptr);
}

TEST(ThrStrtok, FollowsTheBoundedTokenizer) {
  char text[] = ",,a,,b";
  char *cursor = nullptr;
  EXPECT_STREQ(ThrStrtok(text, ",", &cursor), "a");
  EXPECT_STREQ(ThrStrtok(nullptr, ",", &cursor), "b");
  errno = 0;
  // After the last token of ",,a,,b", the next call returns nullptr and sets errno to EINVAL.
  EXPECT_EQ(ThrStrtok(nullptr, ",", &cursor), nullptr);
  EXPECT_EQ(errno, EINVAL);
  char trailing[] = ",,a,,b,";
  cursor = nullptr;
  EXPECT_STREQ(ThrStrtok(trailing, ",", &cursor), "a");
  EXPECT_STREQ(ThrStrtok(nullptr, ",", &cursor), "b");
  errno = 0;
  // With a trailing delimiter, the first nullptr after "b" leaves errno at 0. Only the call after
  // that one sets EINVAL.
  EXPECT_EQ(ThrStrtok(nullptr, ",", &cursor), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(ThrStrtok(nullptr, ",", &cursor), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(ThrStrError, TextsCutAndTooLong) {
  char buf[64];
  // A size of zero or below gives nullptr and leaves the buffer alone.
  EXPECT_EQ(ThrStrError(EINVAL, buf, 0), nullptr);
  EXPECT_EQ(ThrStrError(EINVAL, buf, -3), nullptr);
  EXPECT_STREQ(ThrStrError(ENOENT, buf, sizeof buf), "No such file or directory");
  char small[5];
  // When the message text does not fit, a shorter form is written instead. A 5-byte buffer holds
  // "(22)" plus its terminator.
  EXPECT_STREQ(ThrStrError(EINVAL, small, sizeof small), "(22)");
  // That shorter form is cut to size−1 characters: 16 bytes give 15 characters and the terminator.
  // "Invalid argument" has 16 characters, so it first fits at 17 bytes.
  EXPECT_STREQ(ThrStrError(EINVAL, buf, 16), "(22) - error te"); // "Invalid argument" needs 17
  EXPECT_STREQ(ThrStrError(EINVAL, buf, 17), "Invalid argument");
  EXPECT_STREQ(ThrStrError(99999, buf, sizeof buf), "Unknown error 99999");
  char one[1] = {'x'};
  // A one-byte buffer has room only for the terminator, so the result is the empty string.
  EXPECT_STREQ(ThrStrError(EINVAL, one, 1), "");
}

TEST_F(ThrGlobTest, UserAndGroupLookupsKeepTheirRecordsInTheBlock) {
  THR_GLOB *g = ThrIGlobGet();
  struct passwd *pw = getpwuid(0);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw, &g->getpwuid_pw);
  EXPECT_STREQ(pw->pw_name, "root");
  // The first lookup sizes the block's buffer at 1024 bytes, the first step of the growing call.
  // Shadow entries start at 1025 instead.
  EXPECT_EQ(g->getpwuid_size, 1024u);
  struct passwd *byname = getpwnam("root");
  ASSERT_NE(byname, nullptr);
  EXPECT_EQ(byname, &g->getpwnam_pw);
  EXPECT_EQ(byname->pw_uid, 0u);
  // A name that is not found gives nullptr rather than a stale record.
  EXPECT_EQ(getpwnam("no-such-user-kuv"), nullptr);
  struct group *gr = getgrgid(0);
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(gr, &g->getgrgid_gr);
  struct group *grn = getgrnam(gr->gr_name);
  ASSERT_NE(grn, nullptr);
  EXPECT_EQ(grn->gr_gid, 0u);
  EXPECT_EQ(getgrnam("no-such-group-kuv"), nullptr);
  bool saw_root = false;
  setpwent();
  // getpwent walks the whole database through the block's record; the loop ends when it returns
  // nullptr.
  for (struct passwd *e = getpwent(); e != nullptr; e = getpwent()) saw_root = saw_root || strcmp(e->pw_name, "root") == 0;
  endpwent();
  EXPECT_TRUE(saw_root);
  // Shadow entries: only where the database can be read.
  setspent();
  // The shadow database may not be readable, so only a non-null entry is checked against the
  // block.
  struct spwd *sp = getspent();
  endspent();
  if (sp != nullptr) {
    EXPECT_EQ(sp, &g->getspent_sp);
    EXPECT_EQ(g->getspent_size, 1025u);
  }
}

TEST_F(ThrGlobTest, NetworkLookupsUseTheFixedBuffers) {
  THR_GLOB *g = ThrIGlobGet();
  struct hostent *h = gethostbyname("localhost");
  if (h != nullptr) {
    // Each network lookup kind has its own hostent and netbuf slot, indexed by THR_NET_* values.
    // The host name text must lie inside that kind's buffer of THR_NETBUF_LEN bytes.
    EXPECT_EQ(h, &g->hostent[THR_NET_HOSTBYNAME]);
    EXPECT_GE(h->h_name, g->netbuf[THR_NET_HOSTBYNAME]);
    EXPECT_LT(h->h_name, g->netbuf[THR_NET_HOSTBYNAME] + THR_NETBUF_LEN);
  }
  // Readers walk the address and alias lists as arrays of pointers.
  for (const char *b : {g->netbuf[THR_NET_HOSTBYNAME], g->netbuf[THR_NET_HOSTBYADDR], g->netbuf[THR_NET_HOSTENT]})
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(char *), 0u);
  if (h != nullptr) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h->h_addr_list) % alignof(char *), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h->h_aliases) % alignof(char *), 0u);
  }
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  struct hostent *ha = gethostbyaddr(&lo, sizeof lo, AF_INET);
  if (ha != nullptr) {
    EXPECT_EQ(ha, &g->hostent[THR_NET_HOSTBYADDR]);
  }
  EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
  sethostent(1);
  struct hostent *he = gethostent();
  endhostent();
  if (he != nullptr) {
    EXPECT_EQ(he, &g->hostent[THR_NET_HOSTENT]);
  }
  // The service checks need the services database, so the rest of the test is skipped when it
  // cannot be read.
  if (access("/etc/services", R_OK) != 0) GTEST_SKIP() << "no services database";
  struct servent *se = getservbyname("ssh", "tcp");
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se, &g->getservbyname_se);
  EXPECT_EQ(ntohs((uint16_t)se->s_port), 22);
  struct servent *sp = getservbyport(htons(22), "tcp");
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp, &g->getservbyport_se);
  EXPECT_STREQ(sp->s_name, "ssh");
  setservent(1);
  struct servent *first = getservent();
  endservent();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, &g->getservent_se);
}

TEST_F(ThrGlobTest, ReaddirAndTtyname) {
  char dir[] = "/tmp/thruxi-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/entry";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  DIR *d = opendir(dir);
  ASSERT_NE(d, nullptr);
  std::set<std::string> names;
  for (struct dirent64 *e = readdir64(d); e != nullptr; e = readdir64(d)) {
    // Every entry readdir64 returns is the same record in the block, overwritten by each call.
    EXPECT_EQ(e, &ThrIGlobGet()->readdir64_de);
    names.insert(e->d_name);
  }
  closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "entry"}));
  unlink(file.c_str());
  rmdir(dir);

  // Not a terminal: nothing, and the buffer is not enlarged.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(ttyname(p[0]), nullptr);
  // ttyname fails on a pipe, and its buffer stays at the 64-byte first size.
  EXPECT_EQ(ThrIGlobGet()->ttyname_size, 64u);
  close(p[0]);
  close(p[1]);
  (void)getlogin(); // without a login session it answers null
  // getlogin may return null, but its buffer is still sized to at least 10 bytes.
  EXPECT_GE(ThrIGlobGet()->getlogin_size, 10u);
}

// A fake reentrant lookup that needs `need` bytes.
struct Fake {
  // need is the buffer size fake_call requires, calls counts its calls, and last keeps the last
  // size it was given.
  size_t need;
  int calls;
  size_t last;
};

int fake_call(void *ctx, char *buf, size_t size) {
  auto *f = static_cast<Fake *>(ctx);
  f->calls++;
  f->last = size;
  // Too small a buffer gets ERANGE, which makes ThrIGrowCall try a larger one.
  if (size < f->need) return ERANGE;
  memset(buf, 'x', f->need); // writes its whole room
  return 0;
}

TEST(ThrIGrowCall, GrowsByStepsAndKeepsTheBuffer) {
  char *buf = nullptr;
  size_t size = 0;
  Fake f = {3000, 0, 0};
  // The sizes tried are 1024, 2048 and 3072. Only 3072 holds the 3000 bytes needed, so there are
  // three calls, and the buffer and size are kept for the next call.
  EXPECT_EQ(ThrIGrowCall(&buf, &size, 1024, 1024, 1048576, fake_call, &f), 0);
  EXPECT_EQ(size, 3072u);
  EXPECT_EQ(f.calls, 3);
  // The grown buffer serves the next call at once.
  f.calls = 0;
  // Because the kept 3072-byte buffer is already large enough, one call succeeds.
  EXPECT_EQ(ThrIGrowCall(&buf, &size, 1024, 1024, 1048576, fake_call, &f), 0);
  EXPECT_EQ(f.calls, 1);
  free(buf);
}

// The last size tried is the first step beyond the limit.
TEST(ThrIGrowCall, StopsAfterTheLimit) {
  struct Case {
    size_t first, step, limit, largest;
  } cases[] = {
      {1024, 1024, 1048576, 1049600}, // group and password lookups
      {1025, 1025, 1048576, 1049600}, // shadow entries
      {64, 64, 1024, 1088},           // ttyname
  };
  for (const Case &c : cases) {
    char *buf = nullptr;
    size_t size = 0;
    // A need of (size_t)-1 makes every size fail, so the growth runs to its end.
    Fake f = {(size_t)-1, 0, 0};
    EXPECT_EQ(ThrIGrowCall(&buf, &size, c.first, c.step, c.limit, fake_call, &f), ERANGE);
    // With first 1025 and step 1025, the largest size at or below 1048576 is 1025×1023 = 1048575.
    // The next step, 1049600, is past the limit and is the last size tried.
    EXPECT_EQ(f.last, c.largest) << c.first;
    EXPECT_EQ(size, c.largest);
    free(buf);
  }
}

TEST_F(ThrGlobTest, BlockIsFreedAndMadeAnew) {
  THR_GLOB *g = ThrIGlobGet();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(ThrIGlobGet(), g);
  srand(99);
  ASSERT_NE(getpwuid(0), nullptr);
  // Freeing the caller's block makes the next ThrIGlobGet build a new one. The earlier srand(99)
  // and the getpwuid buffer are then gone, and the seed is back to 1.
  ThrIDestructor(nullptr); // our own block
  THR_GLOB *fresh = ThrIGlobGet();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->seed, 1u);
  EXPECT_EQ(fresh->getpwuid_buf, nullptr);
  // A block of a thread that ends goes with it (the leak checker sees it).
  std::thread([] {
    ASSERT_NE(getpwnam("root"), nullptr);
    char text[] = "x y";
    // Both calls put state in this thread's block, and that block is freed when the thread ends.
    strtok(text, " ");
  }).join();
}

} // namespace
