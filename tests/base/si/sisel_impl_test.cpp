// What each selector does in its own way: the poll selector's positions and
// compaction, the epoll selector's registrations, the select masks, and the
// dumps of all four.
#include <errno.h>
#include <sys/resource.h>

#include <stdarg.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/base/si/sisel_fixture.h"

namespace {

using namespace seltest;

// ---- poll ------------------------------------------------------------------------------

class PollSel : public SelTest {
protected:
  // Initialised with capacity 32 in SetUp; the recorder sees every callback.
  SISEL_POLL sel;
  Recorder cb;
  // Filled in insertion order, so members[i] starts at position i.
  std::vector<Pair *> members;

  void SetUp() override {
    SelTest::SetUp();
    sel.regCBFunc(&cb);
    ASSERT_EQ(sel.init(32), SI_OK);
  }
  // Each member's data is its own Pair pointer, so data can be checked after members move;
  // positions are asserted to be 0 to 9, then the calls are cleared.
  void add_ten() {
    for (int i = 0; i < 10; i++) {
      members.push_back(&pair());
      ASSERT_EQ(sel.set(&members.back()->near, SISEL::READ, members.back(), 0), SI_OK);
      unsigned p = 99;
      ASSERT_EQ(sel.getSocketPos(&members.back()->near, &p), SI_OK);
      ASSERT_EQ(p, unsigned(i));
    }
    cb.calls.clear();
  }
  // Returns the first dump line containing prefix, without its newline, or "" if no line matches.
  std::string line(const char *prefix) {
    std::string d = dump_of(&sel);
    size_t at = d.find(prefix);
    return at == std::string::npos ? "" : d.substr(at, d.find('\n', at) - at);
  }
};

TEST_F(PollSel, RemovalsOutsideALoopCompactOnceTheTableIsHalfEmpty) {
  add_ten();
  // Removes positions 1 to 5 with a last argument of 1, outside any loop.
  for (int i = 1; i <= 5; i++)
    ASSERT_EQ(sel.remove(&members[size_t(i)]->near, 1), SI_OK);
  // Five members in ten positions: not yet below half.
  EXPECT_EQ(cb.calls, (std::vector<std::string>{"remove 1", "remove 2", "remove 3", "remove 4",
                                                "remove 5"}));
  EXPECT_EQ(line("highest pos"), "highest pos +1: 10");
  // The sixth removal leaves 4 members in 10 positions, under half, so the highest members 9, 8
  // and 7 move into holes 1, 2 and 3, the range drops to 4, and the free list empties.
  ASSERT_EQ(sel.remove(&members[6]->near, 1), SI_OK);
  EXPECT_EQ(cb.calls, (std::vector<std::string>{"remove 1", "remove 2", "remove 3", "remove 4",
                                                "remove 5", "remove 6", "move 9 1", "move 8 2",
                                                "move 7 3"}));
  EXPECT_EQ(line("highest pos"), "highest pos +1: 4");
  EXPECT_EQ(line("free list"), "free list     : empty");
  // The moved members are found at their new positions, with their data.
  const int expect[4] = {0, 9, 8, 7};
  for (unsigned p = 0; p < 4; p++) {
    Pair *m = members[size_t(expect[p])];
    unsigned got = 99;
    ASSERT_EQ(sel.getSocketPos(&m->near, &got), SI_OK);
    EXPECT_EQ(got, p);
    EXPECT_EQ(sel.getSocketNo(p), m->near.socketNo);
    const void *d = nullptr;
    ASSERT_EQ(sel.getData(&m->near, &d), SI_OK);
    EXPECT_EQ(d, m);
  }
  // Position 4 is past the compacted range.
  EXPECT_EQ(sel.getSocketNo(4), -1);
  // The wait still finds a moved member.
  make_readable(*members[9]);
  unsigned n = 0;
  ASSERT_EQ(sel.select(1000, &n), SI_OK);
  auto out = walk(&sel);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sock, &members[9]->near);
}

TEST_F(PollSel, RemovalsInsideALoopLeaveHolesOnTheFreeList) {
  add_ten();
  // A last argument of 0 leaves holes: no compaction happens even with 4 of 10 positions in use.
  for (int i = 1; i <= 6; i++)
    ASSERT_EQ(sel.remove(&members[size_t(i)]->near, 0), SI_OK);
  EXPECT_EQ(line("highest pos"), "highest pos +1: 10");
  // The free list holds the newest hole first.
  EXPECT_EQ(line("free list"), "free list     : >6>5>4>3>2>1");
  Pair &fresh = pair();
  ASSERT_EQ(sel.set(&fresh.near, SISEL::READ, nullptr, 0), SI_OK);
  unsigned p = 0;
  ASSERT_EQ(sel.getSocketPos(&fresh.near, &p), SI_OK);
  // The new member takes position 6, the head of the free list.
  EXPECT_EQ(p, 6u);
  EXPECT_EQ(line("free list"), "free list     : >5>4>3>2>1");
  // Removing the highest position lowers the range; the free list stays.
  ASSERT_EQ(sel.remove(&members[9]->near, 1), SI_OK);
  EXPECT_EQ(line("highest pos"), "highest pos +1: 9");
  EXPECT_EQ(line("free list"), "free list     : >5>4>3>2>1");
}

TEST_F(PollSel, AClosedDescriptorComesOutAsInvalidAndTheWalkGoesOn) {
  Pair &a = pair();
  Pair &b = pair();
  Pair &c = pair();
  for (Pair *p : {&a, &b, &c})
    ASSERT_EQ(sel.set(&p->near, SISEL::READ, nullptr, 0), SI_OK);
  // b's descriptor is closed before the wait; poll reports it along with readable c, so n is 2.
  close(b.near.socketNo);
  int closedFd = b.near.socketNo;
  make_readable(c);
  unsigned n = 0;
  ASSERT_EQ(sel.select(1000, &n), SI_OK);
  EXPECT_EQ(n, 2u);
  auto out = walk(&sel);
  ASSERT_EQ(out.size(), 2u);
  // b comes first at its lower position, with SI_EINVAL_SOCK, and the walk still goes on to c.
  EXPECT_EQ(out[0].sock, &b.near);
  EXPECT_EQ(out[0].rc, SI_EINVAL_SOCK);
  EXPECT_EQ(out[1].sock, &c.near);
  EXPECT_EQ(out[1].rc, SI_OK);
  unsigned char st = 0;
  ASSERT_EQ(sel.getStat(&b.near, &st), SI_OK);
  EXPECT_EQ(st, SISEL::INVAL_SOCK);
  EXPECT_TRUE(traced("already closed"));
  ASSERT_EQ(sel.remove(&b.near, 1), SI_OK);
  // Marked -1 so TearDown does not close the number a second time.
  b.near.socketNo = -1;
  (void)closedFd;
}

TEST_F(PollSel, AHangUpComesOutAsInvalid) {
  Pair &a = pair();
  ASSERT_EQ(sel.set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
  // Closing the far end hangs up the near end; the walk gives SI_EINVAL and the status carries
  // SOCK_ERROR.
  close(a.far.socketNo);
  a.far.socketNo = -1;
  unsigned n = 0;
  ASSERT_EQ(sel.select(1000, &n), SI_OK);
  auto out = walk(&sel);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rc, SI_EINVAL);
  unsigned char st = 0;
  ASSERT_EQ(sel.getStat(&a.near, &st), SI_OK);
  EXPECT_TRUE(st & SISEL::SOCK_ERROR);
}

// Shared with the replacement system calls: g_failures_left counts ENOMEM failures still to come,
// with a negative value meaning fail every time; g_calls counts invocations.
int g_failures_left;
int g_calls;

// Installed as siOs.poll: fails with ENOMEM while g_failures_left is non-zero, counting down only
// when it is positive, then calls the real poll.
int poll_short_of_memory(struct pollfd *fds, nfds_t n, int timeout) {
  g_calls++;
  if (g_failures_left != 0) {
    if (g_failures_left > 0)
      g_failures_left--;
    errno = ENOMEM;
    return -1;
  }
  return poll(fds, n, timeout);
}

TEST_F(PollSel, AWaitShortOfMemoryIsRepeatedUpToTheLimit) {
  Pair &a = pair();
  ASSERT_EQ(sel.set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
  make_readable(a);
  siOs.poll = poll_short_of_memory;
  g_calls = 0;
  g_failures_left = 3;
  unsigned n = 0;
  // Three failures and one success make 4 calls, and the trace records the 3 repeats.
  ASSERT_EQ(sel.select(1000, &n), SI_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(g_calls, 4);
  EXPECT_TRUE(traced("SiSelPSelect: poll looped 3 times, caused by EAGAIN (limit=5000)"));

  g_calls = 0;
  // With failures that never stop, the selector gives up after 5000 calls with SI_EINTERN and
  // traces errno 12.
  g_failures_left = -1;
  EXPECT_EQ(sel.select(1000, &n), SI_EINTERN);
  EXPECT_EQ(g_calls, 5000);
  EXPECT_TRUE(traced("poll looped 5000 times"));
  EXPECT_TRUE(traced("SiSelPSelect: SiPoll failed (12-"));
}

// ---- epoll ------------------------------------------------------------------------------

class EpollSel : public SelTest {
protected:
  SISEL_EPOLL sel;
  Recorder cb;

  void SetUp() override {
    SelTest::SetUp();
    sel.regCBFunc(&cb);
    ASSERT_EQ(sel.init(16), SI_OK);
  }
};

TEST_F(EpollSel, AReusedDescriptorIsRegisteredAnewBySet) {
  Pair &a = pair();
  Pair &other = pair();
  ASSERT_EQ(sel.set(&a.near, SISEL::READ, &a, 0), SI_OK);
  unsigned p = 0;
  ASSERT_EQ(sel.getSocketPos(&a.near, &p), SI_OK);
  // The number now names another socket, unknown to the epoll instance.
  ASSERT_EQ(dup2(other.near.socketNo, a.near.socketNo), a.near.socketNo);
  // The clear fails, but the record stays a member.
  EXPECT_EQ(sel.clear(&a.near, SISEL::READ), SI_EINVAL);
  EXPECT_EQ(sel.isMember(&a.near), 1);
  cb.calls.clear();
  trace.clear();
  int data2 = 0;
  // set detects the stale registration: it removes the member and adds it again at the same
  // position p, dumps the set into the trace, and traces the failed event change.
  ASSERT_EQ(sel.set(&a.near, SISEL::WRITE, &data2, 0), SI_OK);
  EXPECT_EQ(cb.calls, (std::vector<std::string>{"remove " + std::to_string(p),
                                                "add " + std::to_string(p)}));
  EXPECT_TRUE(traced("was already closed but still in this set; remove now"));
  EXPECT_TRUE(traced("SIEPOLL set ")) << "the set is dumped into the trace";
  EXPECT_TRUE(traced("set events of sock " + std::to_string(a.near.socketNo) +
                     " failed (rc=1 firc=0)"));
  // Registered again with only this call's modes and data.
  unsigned char m = 0;
  // The new registration carries only this call's WRITE and &data2; the earlier READ and &a are
  // gone.
  ASSERT_EQ(sel.getMode(&a.near, &m), SI_OK);
  EXPECT_EQ(m, SISEL::WRITE);
  const void *d = nullptr;
  ASSERT_EQ(sel.getData(&a.near, &d), SI_OK);
  EXPECT_EQ(d, &data2);
  unsigned n = 0;
  ASSERT_EQ(sel.select(1000, &n), SI_OK);
  auto out = walk(&sel);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sock, &a.near);
  EXPECT_EQ(out[0].w, 1);
}

TEST_F(EpollSel, AClosedNumberNothingReusesFailsSetAndStays) {
  Pair &a = pair();
  ASSERT_EQ(sel.set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
  // Closed with nothing reusing the number: set fails with SI_EINTERN, and the member keeps READ.
  close(a.near.socketNo);
  EXPECT_EQ(sel.set(&a.near, SISEL::WRITE, nullptr, 0), SI_EINTERN);
  EXPECT_TRUE(traced("epoll_ctl failed for sock " + std::to_string(a.near.socketNo)));
  EXPECT_EQ(sel.isMember(&a.near), 1);
  unsigned char m = 0;
  ASSERT_EQ(sel.getMode(&a.near, &m), SI_OK);
  EXPECT_EQ(m, SISEL::READ) << "the modes stay as registered";
  // Removing a member whose descriptor is closed succeeds.
  EXPECT_EQ(sel.remove(&a.near, 1), SI_OK);
  EXPECT_TRUE(traced("was already closed"));
  EXPECT_EQ(sel.isMember(&a.near), 0);
  // Marked -1 so TearDown skips it.
  a.near.socketNo = -1;
}

// Installed as siOs.epoll_ctl: refuses every ADD with ENOSPC and passes other operations through.
int refuse_add(int epfd, int op, int fd, struct epoll_event *ev) {
  if (op == EPOLL_CTL_ADD) {
    errno = ENOSPC;
    return -1;
  }
  return epoll_ctl(epfd, op, fd, ev);
}

TEST_F(EpollSel, ARefusedRegistrationLeavesNoMember) {
  Pair &a = pair();
  siOs.epoll_ctl = refuse_add;
  EXPECT_EQ(sel.set(&a.near, SISEL::READ, nullptr, 0), SI_EINTERN);
  EXPECT_EQ(sel.isMember(&a.near), 0);
  // Position 0 is taken and then given back, so the retry below lands at 0 again.
  EXPECT_EQ(cb.calls, (std::vector<std::string>{"create 16", "add 0", "remove 0"}));
  // Restores the real system calls for the retry.
  siOs = siOsSystem;
  ASSERT_EQ(sel.set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
  unsigned p = 9;
  ASSERT_EQ(sel.getSocketPos(&a.near, &p), SI_OK);
  EXPECT_EQ(p, 0u);
}

TEST_F(EpollSel, TheResultIsConsumedOnceAndRemovedMembersAreNotHandedOut) {
  Pair &a = pair();
  Pair &b = pair();
  Pair &c = pair();
  for (Pair *p : {&a, &b, &c}) {
    ASSERT_EQ(sel.set(&p->near, SISEL::READ, nullptr, 0), SI_OK);
    make_readable(*p);
  }
  unsigned n = 0;
  ASSERT_EQ(sel.select(1000, &n), SI_OK);
  ASSERT_EQ(n, 3u);
  // b is removed with a last argument of 0 after the wait that found all three; it is not handed
  // out even though it was ready.
  ASSERT_EQ(sel.remove(&b.near, 0), SI_OK);
  std::set<const SI_SOCK *> got;
  for (auto &o : walk(&sel))
    got.insert(o.sock);
  EXPECT_EQ(got, (std::set<const SI_SOCK *>{&a.near, &c.near}));
  // startLoop does not bring back a consumed result: the second walk is empty.
  ASSERT_EQ(sel.startLoop(), SI_OK);
  EXPECT_TRUE(walk(&sel).empty());
}

TEST_F(EpollSel, StatusKeepsWhatAnEarlierWaitFound) {
  Pair &a = pair();
  Pair &b = pair();
  ASSERT_EQ(sel.set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
  ASSERT_EQ(sel.set(&b.near, SISEL::READ, nullptr, 0), SI_OK);
  make_readable(a);
  unsigned n = 0;
  ASSERT_EQ(sel.select(1000, &n), SI_OK);
  ASSERT_EQ(n, 1u);
  // a is drained before the second wait, yet its status still says READ from the first wait.
  drain(a);
  make_readable(b);
  ASSERT_EQ(sel.select(1000, &n), SI_OK);
  ASSERT_EQ(n, 1u);
  unsigned char st = 0;
  ASSERT_EQ(sel.getStat(&a.near, &st), SI_OK);
  EXPECT_EQ(st, SISEL::READ);
  ASSERT_EQ(sel.getStat(&b.near, &st), SI_OK);
  EXPECT_EQ(st, SISEL::READ);
}

// The event count asked for by the last wait.
int g_max_events;

int wait_recording(int epfd, struct epoll_event *ev, int max, int timeout) {
  g_max_events = max;
  return epoll_wait(epfd, ev, max, timeout);
}

int wait_short_of_memory(int, struct epoll_event *, int, int) {
  g_calls++;
  errno = ENOMEM;
  return -1;
}

TEST_F(EpollSel, TheWaitAsksForCapacityEventsAndGivesUpAfterTheLimit) {
  SISEL_EPOLL small;
  // init(1) raises the capacity to 2, and the wait asks for that many events.
  ASSERT_EQ(small.init(1), SI_OK);
  EXPECT_EQ(small.getMaxSockNo(), 2u);
  siOs.epoll_wait = wait_recording;
  unsigned n = 9;
  ASSERT_EQ(small.select(0, &n), SI_OK);
  EXPECT_EQ(g_max_events, 2);
  EXPECT_EQ(n, 0u);

  // Every wait fails with ENOMEM, so the selector stops after 5000 calls with SI_EINTERN.
  siOs.epoll_wait = wait_short_of_memory;
  g_calls = 0;
  EXPECT_EQ(small.select(0, &n), SI_EINTERN);
  EXPECT_EQ(g_calls, 5000);
  EXPECT_TRUE(traced("SiSelEPSelect: SiEPoll failed (12-"));
  EXPECT_TRUE(traced("poll looped 5000 times"));
}

int g_epoll_created;

// Records the flags passed to epoll_create1 and then creates the instance.
int create_recording(int flags) {
  g_epoll_created = flags;
  return epoll_create1(flags);
}

TEST_F(EpollSel, TheInstanceIsClosedOnExecAndRenewedByRemoveAll) {
  siOs.epoll_create1 = create_recording;
  int before = sitest::open_fds();
  {
    SISEL_EPOLL other;
    ASSERT_EQ(other.init(4), SI_OK);
    EXPECT_EQ(g_epoll_created, EPOLL_CLOEXEC);
    // One extra descriptor while other lives; removeAll closes the old instance and opens a new
    // one, so the count is unchanged, and destruction brings it back to before.
    EXPECT_EQ(sitest::open_fds(), before + 1);
    ASSERT_EQ(other.removeAll(), SI_OK);
    EXPECT_EQ(sitest::open_fds(), before + 1) << "the old instance is closed";
  }
  EXPECT_EQ(sitest::open_fds(), before);
}

// ---- select and list-and-hash -------------------------------------------------------------

class MaskSel : public SelTest, public ::testing::WithParamInterface<Kind> {
protected:
  std::unique_ptr<SISEL_SPEC> sel;
  void SetUp() override {
    SelTest::SetUp();
    // The kind comes from the parameter: SELECT or SEL_NT.
    sel = make(GetParam());
    ASSERT_EQ(sel->init(64), SI_OK);
  }
  void TearDown() override {
    sel.reset();
    SelTest::TearDown();
  }
  // A socket pair's near end moved to a chosen descriptor number.
  Pair &pair_at(int fd) {
    Pair &p = pair();
    EXPECT_EQ(dup2(p.near.socketNo, fd), fd);
    close(p.near.socketNo);
    p.near.socketNo = fd;
    return p;
  }
};

TEST_P(MaskSel, TheNewestMemberComesFirstAndRemovalInsideALoopMovesOn) {
  // Added in the order 505, 509, 507; they are handed out as 507, 509, 505, the newest first.
  Pair &s5 = pair_at(505);
  Pair &s9 = pair_at(509);
  Pair &s7 = pair_at(507);
  for (Pair *p : {&s5, &s9, &s7}) {
    ASSERT_EQ(sel->set(&p->near, SISEL::READ, nullptr, 0), SI_OK);
    make_readable(*p);
  }
  unsigned n = 0;
  ASSERT_EQ(sel->select(1000, &n), SI_OK);
  auto out = walk(sel.get());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].sock->socketNo, 507);
  EXPECT_EQ(out[1].sock->socketNo, 509);
  EXPECT_EQ(out[2].sock->socketNo, 505);

  ASSERT_EQ(sel->select(1000, &n), SI_OK);
  const SI_SOCK *s = nullptr;
  unsigned char r = 0;
  ASSERT_EQ(sel->next(&r, nullptr, nullptr, &s, nullptr), SI_OK);
  ASSERT_EQ(s, &s7.near);
  // 509 is removed after 507 was handed out, with a last argument of 0, so next skips to 505 and
  // then gives null.
  ASSERT_EQ(sel->remove(&s9.near, 0), SI_OK);
  ASSERT_EQ(sel->next(&r, nullptr, nullptr, &s, nullptr), SI_OK);
  EXPECT_EQ(s, &s5.near);
  ASSERT_EQ(sel->next(&r, nullptr, nullptr, &s, nullptr), SI_OK);
  EXPECT_EQ(s, nullptr);
}

TEST_P(MaskSel, DescriptorsBeyondTheMasksAreRefused) {
  // 70000 is never opened; set refuses it on range alone and traces the bounds.
  SI_SOCK far{70000, AF_UNIX, SOCK_STREAM, 0};
  EXPECT_EQ(sel->set(&far, SISEL::READ | SISEL::WRITE | SISEL::READ_PRI, nullptr, 0), SI_EINVAL);
  EXPECT_TRUE(traced("sock 70000 out of range (0<=x<65536)"));
  EXPECT_EQ(sel->isMember(&far), 0);
}

TEST_P(MaskSel, AMemberClosedBeforeTheWaitIsTheOnlyOneHandedOut) {
  Pair &open1 = pair();
  Pair &closed = pair();
  Pair &open2 = pair();
  for (Pair *p : {&open1, &closed, &open2})
    ASSERT_EQ(sel->set(&p->near, SISEL::READ, nullptr, 0), SI_OK);
  // Closed before the wait: the wait reports only this member, so n is 1, and the open members
  // keep status 0.
  close(closed.near.socketNo);
  unsigned n = 0;
  ASSERT_EQ(sel->select(0, &n), SI_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(traced("few sockets already closed"));
  unsigned char st = 0;
  ASSERT_EQ(sel->getStat(&closed.near, &st), SI_OK);
  EXPECT_EQ(st, SISEL::INVAL_SOCK);
  ASSERT_EQ(sel->getStat(&open1.near, &st), SI_OK);
  EXPECT_EQ(st, 0);
  auto out = walk(sel.get());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sock, &closed.near);
  EXPECT_EQ(out[0].rc, SI_EINVAL_SOCK);
  // After the removal, the next wait works as usual again.
  ASSERT_EQ(sel->remove(&closed.near, 1), SI_OK);
  closed.near.socketNo = -1;
  // The next wait is a plain one again.
  make_readable(open2);
  ASSERT_EQ(sel->select(1000, &n), SI_OK);
  out = walk(sel.get());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sock, &open2.near);
  EXPECT_EQ(out[0].rc, SI_OK);
}

// Installed as siOs.select: fails every time with EINVAL.
int select_invalid(int, fd_set *, fd_set *, fd_set *, struct timeval *) {
  errno = EINVAL;
  return -1;
}

TEST_P(MaskSel, AFailingWaitLeavesTheMembers) {
  Pair &a = pair();
  ASSERT_EQ(sel->set(&a.near, SISEL::READ | SISEL::WRITE, &a, 0), SI_OK);
  siOs.select = select_invalid;
  unsigned n = 7;
  // The failed wait gives SI_EINTERN and traces errno 22; members and modes stay, and next hands
  // out nothing.
  EXPECT_EQ(sel->select(0, &n), SI_EINTERN);
  EXPECT_TRUE(traced("SiSelect failed (22-"));
  siOs = siOsSystem;
  EXPECT_EQ(sel->isMember(&a.near), 1);
  unsigned char m = 0;
  ASSERT_EQ(sel->getMode(&a.near, &m), SI_OK);
  EXPECT_EQ(m, SISEL::READ | SISEL::WRITE);
  EXPECT_TRUE(walk(sel.get()).empty()) << "nothing of the failed wait is handed out";
}

// Runs the mask tests for select and sel_nt, named "select" and "sel_nt".
INSTANTIATE_TEST_SUITE_P(Masks, MaskSel, ::testing::Values(SELECT, SEL_NT),
                         [](const ::testing::TestParamInfo<Kind> &i) {
                           return std::string(kind_name(i.param));
                         });

TEST_F(SelTest, ListAndHashRefusesADescriptorBeyondTheMasks) {
  // A socket really open at 70000 where the container lets the limit rise;
  // the refusal comes before any system call, so the record alone shows it
  // elsewhere.
  struct rlimit old, raised;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  raised = old;
  // Both limits are set to max(old hard limit, 70001); if setrlimit fails, 70000 stays unopened
  // and the same refusal is checked.
  raised.rlim_cur = raised.rlim_max = std::max<rlim_t>(old.rlim_max, 70001);
  bool real = setrlimit(RLIMIT_NOFILE, &raised) == 0;
  Pair &p = pair();
  if (real) {
    ASSERT_EQ(dup2(p.near.socketNo, 70000), 70000);
  }
  SI_SOCK high{70000, AF_UNIX, SOCK_STREAM, 0};
  SISEL_SEL_NT sel;
  ASSERT_EQ(sel.init(8), SI_OK);
  EXPECT_EQ(sel.set(&high, SISEL::READ | SISEL::WRITE | SISEL::READ_PRI, nullptr, 0), SI_EINVAL);
  EXPECT_TRUE(traced("SiSelNAdd: sock 70000 out of range (0<=x<65536)"));
  EXPECT_EQ(sel.isMember(&high), 0);
  // An ordinary member still works after the refusal: it is writable, so n is 1.
  ASSERT_EQ(sel.set(&p.near, SISEL::WRITE, nullptr, 0), SI_OK);
  unsigned n = 0;
  ASSERT_EQ(sel.select(0, &n), SI_OK);
  EXPECT_EQ(n, 1u);
  auto out = walk(&sel);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sock, &p.near);
  // Closes 70000 and restores the limits only if they were raised.
  if (real) {
    close(70000);
    setrlimit(RLIMIT_NOFILE, &old);
  }
}

// ---- dumps --------------------------------------------------------------------------------

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// printf-style formatting into a 512-byte buffer; longer output is cut short.
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The low 32 bits of a pointer, to match the %08x and %16x columns in the dumps.
unsigned lo(const void *p) { return (unsigned)(uintptr_t)p; }

// The entry numbers the hash index gives after the dumped sets' own inserts
// (a, b, c) and removal (b), by descriptor.
std::map<int, int> hash_entries(int capacity, const std::vector<int> &fds, int removed) {
  // Static, so the memory and keys outlive the call; mem holds FiHshGetAdmSize bytes in 8-byte
  // words, plus one.
  static std::vector<uint64_t> mem;
  static std::vector<int> keys;
  mem.assign(FiHshGetAdmSize(capacity) / 8 + 1, 0);
  keys = fds;
  FI_HSH_HDL h = nullptr;
  // Key length 4 for an int descriptor.
  EXPECT_EQ(FiHshInit(mem.data(), capacity, 4, 0, &h), FI_OK);
  std::map<int, int> entries;
  for (int &k : keys)
    EXPECT_EQ(FiHshInsert(h, &k, &k, &entries[k]), FI_OK);
  // b's entry is removed to mirror the sets, then dropped from the map.
  EXPECT_EQ(FiHshRemove(h, entries[removed]), FI_OK);
  entries.erase(removed);
  return entries;
}

// Each dumped set: a (read and write, writable), b removed again after c
// joined, c (urgent data): one free position in the tables.
TEST_F(SelTest, PollDumpIsByteForByte) {
  SISEL_POLL sel;
  Recorder cb;
  sel.regCBFunc(&cb);
  // init(4) gives rows 0 to 3 in the dump.
  ASSERT_EQ(sel.init(4), SI_OK);
  Pair &a = pair();
  Pair &b = pair();
  Pair &c = pair();
  int da = 0;
  ASSERT_EQ(sel.set(&a.near, SISEL::READ | SISEL::WRITE, &da, 0), SI_OK);
  ASSERT_EQ(sel.set(&b.near, SISEL::READ, nullptr, 0), SI_OK);
  ASSERT_EQ(sel.set(&c.near, SISEL::READ_PRI, nullptr, 0), SI_OK);
  // b is removed with a last argument of 0, so position 1 stays a hole on the free list and
  // highest pos +1 stays 3.
  ASSERT_EQ(sel.remove(&b.near, 0), SI_OK);
  unsigned n = 0;
  // The zero wait fills revents: a is writable and shows 4.
  ASSERT_EQ(sel.select(0, &n), SI_OK);
  auto e = hash_entries(4, {a.near.socketNo, b.near.socketNo, c.near.socketNo}, b.near.socketNo);
  std::string want = fmt("SIPOLL set %p\n", (void *)&sel) +
                     "sockets in set: 2\nhighest pos +1: 3\nmax entries   : 4\nevent pos     : 0\n"
                     "socket list   :\n"
                     "  pos  pSocket  pData    nxt FI  keyHdl | socket   events   revents     <cb -1>\n" +
                     fmt("    0: %08x %08x  -1   0    %3d | %6d    5 (i-o)    4 (--o---) <cb 0>\n",
                         lo(&a.near), lo(&da), e[a.near.socketNo], a.near.socketNo) +
                     "    1: 00000000 00000000  -1  -1      0 |     -1    0 (---)    0 (------) <cb 1>\n" +
                     fmt("    2: %08x 00000000  -1   2    %3d | %6d    2 (-p-)    0 (------) <cb 2>\n",
                         lo(&c.near), e[c.near.socketNo], c.near.socketNo) +
                     "    3: 00000000 00000000  -1  -1      0 |     -1    0 (---)    0 (------) <cb 3>\n"
                     "free list     : >1\n";
  EXPECT_EQ(dump_of(&sel), want);
  // cb is declared after sel and is destroyed first, so it is unregistered here.
  sel.regCBFunc(nullptr);
}

TEST_F(SelTest, EpollDumpIsByteForByte) {
  SISEL_EPOLL sel;
  ASSERT_EQ(sel.init(4), SI_OK);
  Pair &a = pair();
  Pair &b = pair();
  Pair &c = pair();
  int da = 0;
  ASSERT_EQ(sel.set(&a.near, SISEL::READ | SISEL::WRITE, &da, 0), SI_OK);
  ASSERT_EQ(sel.set(&b.near, SISEL::READ, nullptr, 0), SI_OK);
  ASSERT_EQ(sel.set(&c.near, SISEL::READ_PRI, nullptr, 0), SI_OK);
  ASSERT_EQ(sel.remove(&b.near, 0), SI_OK);
  unsigned n = 0;
  ASSERT_EQ(sel.select(0, &n), SI_OK);
  // Only a is ready; c asked only for urgent data and got none.
  ASSERT_EQ(n, 1u);
  auto e = hash_entries(4, {a.near.socketNo, b.near.socketNo, c.near.socketNo}, b.near.socketNo);
  // Compared with poll, the dump has no event pos line, has one fewer revents column, and adds the
  // list of positions from the last wait: >0 for a.
  std::string want = fmt("SIEPOLL set %p\n", (void *)&sel) +
                     "sockets in set: 2\nhighest pos +1: 3\nmax entries   : 4\n"
                     "socket list   :\n"
                     "  pos  pSocket  pData    nxt FI  keyHdl | socket     events      revents\n" +
                     fmt("    0: %08x %08x  -1   0    %3d | %6d    5 (i-o)    4 (--o--)\n",
                         lo(&a.near), lo(&da), e[a.near.socketNo], a.near.socketNo) +
                     "    1: 00000000 00000000  -1  -1      0 |     -1    0 (---)    0 (-----)\n" +
                     fmt("    2: %08x 00000000  -1   2    %3d | %6d    2 (-p-)    0 (-----)\n",
                         lo(&c.near), e[c.near.socketNo], c.near.socketNo) +
                     "    3: 00000000 00000000  -1  -1      0 |     -1    0 (---)    0 (-----)\n"
                     "free list     : >1\n"
                     "selcted list  : >0\n";
  EXPECT_EQ(dump_of(&sel), want);
}

TEST_F(SelTest, SelectDumpIsByteForByte) {
  SISEL_SELECT sel;
  ASSERT_EQ(sel.init(4), SI_OK);
  // Descriptors 1 and 2 are never waited on, so only the table is checked; b, added last, heads
  // the list, with a as its nxt and b as a's prv.
  SI_SOCK a{1, AF_UNIX, SOCK_STREAM, 0}, b{2, AF_UNIX, SOCK_STREAM, 0};
  int da = 0;
  ASSERT_EQ(sel.set(&a, SISEL::READ | SISEL::WRITE, &da, 0), SI_OK);
  ASSERT_EQ(sel.set(&b, SISEL::READ_PRI, nullptr, 0), SI_OK);
  std::string want = fmt("SISELECT set %p\n", (void *)&sel) +
                     "sockets in set: 2\nhighest pos +1: 3\nmax entries   : 4\nevent pos     : -1\n"
                     "socket list   : 2\ninvalid socket: false\n"
                     "socket list   :\n"
                     "  pos  pSocket  pData    prv nxt | socket   ev  rev\n"
                     "    0: 00000000 00000000   0   0 |      0 --- ---\n" +
                     fmt("    1: %08x %08x   2  -1 |      1 rw- ---\n", lo(&a), lo(&da)) +
                     fmt("    2: %08x 00000000  -1   1 |      2 --e ---\n", lo(&b)) +
                     "    3: 00000000 00000000   0   0 |      3 --- ---\n"
                     "    4: 00000000 00000000   0   0 |      4 --- ---\n"
                     "    5: 00000000 00000000   0   0 |      5 --- ---\n";
  EXPECT_EQ(dump_of(&sel), want);
}

TEST_F(SelTest, ListAndHashDumpIsByteForByte) {
  SISEL_SEL_NT sel;
  ASSERT_EQ(sel.init(4), SI_OK);
  // Unopened descriptors 1, 2 and 3; removing b leaves position 1 on the free list, while a sits
  // at 0 and c at 2 with their hash entries.
  SI_SOCK a{1, AF_UNIX, SOCK_STREAM, 0}, b{2, AF_UNIX, SOCK_STREAM, 0},
      c{3, AF_UNIX, SOCK_STREAM, 0};
  int da = 0;
  ASSERT_EQ(sel.set(&a, SISEL::READ | SISEL::WRITE, &da, 0), SI_OK);
  ASSERT_EQ(sel.set(&b, SISEL::READ, nullptr, 0), SI_OK);
  ASSERT_EQ(sel.set(&c, SISEL::READ_PRI, nullptr, 0), SI_OK);
  ASSERT_EQ(sel.remove(&b, 0), SI_OK);
  auto e = hash_entries(4, {1, 2, 3}, 2);
  std::string want = fmt("SISELNT set %p\n", (void *)&sel) +
                     "sockets in set: 2\nhighest pos +1: 3\nhighest fd  +1: 4\nmax entries   : 4\n"
                     "event pos     : -1\nsocket list   : 2\nfree list     : 1\ninvalid socket: false\n"
                     "  pos           pSocket            pData prv nxt FI  keyHdl | socket   ev rev\n" +
                     fmt("    0: %16x %16x   2  -1   0    %3d |      1  rw- ---\n", lo(&a), lo(&da),
                         e[1]) +
                     "    1:                0                0  -1  -1  -1      0 |     -1  --- ---\n" +
                     fmt("    2: %16x                0  -1   0   2    %3d |      3  --e ---\n", lo(&c),
                         e[3]) +
                     "    3:                0                0  -1  -1  -1      0 |     -1  --- ---\n";
  EXPECT_EQ(dump_of(&sel), want);
}

} // namespace
