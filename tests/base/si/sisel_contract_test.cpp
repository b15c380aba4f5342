// The contract every selector keeps, as one table of cases run against all
// four implementations on real socket pairs.
#include <algorithm>
#include <functional>
#include <set>

#include "tests/base/si/sisel_fixture.h"

namespace {

using namespace seltest;

// Declared ahead because Case holds a function taking the fixture, while the fixture's own
// parameter type names Case.
class Contract;

// One row of the contract table: the name goes into the generated test name, and the body runs
// once against each selector kind.
struct Case {
  const char *name;
  std::function<void(Contract &)> run;
};

// Each (kind, case) pair gets its own fixture and a freshly built selector, so no case sees state
// left by another case or another kind.
class Contract : public SelTest, public ::testing::WithParamInterface<std::tuple<Kind, Case>> {
public:
  // Owned by the fixture and reset in TearDown before the base TearDown closes the socket pairs,
  // so the selector never outlives the descriptors it holds.
  std::unique_ptr<SISEL_SPEC> sel;
  // Registered before init so that the create callback from init is recorded too; cases compare
  // cb.calls against whole expected sequences.
  Recorder cb;
  Kind kind = POLL;

  // Order matters: the base SetUp runs first, then the selector is built, gets the recorder and is
  // initialised with capacity 64.
  void SetUp() override {
    SelTest::SetUp();
    kind = std::get<0>(GetParam());
    sel = make(kind);
    sel->regCBFunc(&cb);
    ASSERT_EQ(sel->init(64), SI_OK);
  }
  // The selector is released first, then the base closes every pair.
  void TearDown() override {
    sel.reset();
    SelTest::TearDown();
  }
  // Returns the member's position; 99999 remains only when getSocketPos fails, and EXPECT_EQ
  // reports that failure.
  unsigned pos_of(const SI_SOCK *s) {
    unsigned p = 99999;
    EXPECT_EQ(sel->getSocketPos(s, &p), SI_OK);
    return p;
  }
  // Builds strings in the recorder's format, for example calls("add", 3) gives "add 3".
  std::string calls(const char *what, unsigned pos) {
    return std::string(what) + " " + std::to_string(pos);
  }
};

// Reads a member's mode bits; 0xff remains only when getMode fails.
unsigned char mode_of(SISEL_SPEC *sel, const SI_SOCK *s) {
  unsigned char m = 0xff;
  EXPECT_EQ(sel->getMode(s, &m), SI_OK);
  return m;
}

// Every case runs for all four kinds; where kinds differ, the case branches on t.kind.
const Case kCases[] = {
    {"modes_add_and_abs_replaces",
     [](Contract &t) {
       Pair &a = t.pair();
       // A last argument of 0 ORs the mode into what is set: READ and then WRITE give READ|WRITE.
       ASSERT_EQ(t.sel->set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
       ASSERT_EQ(t.sel->set(&a.near, SISEL::WRITE, nullptr, 0), SI_OK);
       EXPECT_EQ(mode_of(t.sel.get(), &a.near), SISEL::READ | SISEL::WRITE);
       ASSERT_EQ(t.sel->set(&a.near, SISEL::READ_PRI, nullptr, 0), SI_OK);
       EXPECT_EQ(mode_of(t.sel.get(), &a.near), SISEL::READ | SISEL::WRITE | SISEL::READ_PRI);
       // clear drops only the given bits: READ|WRITE|READ_PRI minus READ|READ_PRI leaves WRITE.
       ASSERT_EQ(t.sel->clear(&a.near, SISEL::READ | SISEL::READ_PRI), SI_OK);
       EXPECT_EQ(mode_of(t.sel.get(), &a.near), SISEL::WRITE);
       // A last argument of 1 replaces the modes: WRITE becomes READ alone.
       ASSERT_EQ(t.sel->set(&a.near, SISEL::READ, nullptr, 1), SI_OK);
       EXPECT_EQ(mode_of(t.sel.get(), &a.near), SISEL::READ);
       // clearSet keeps members, data and positions.
       unsigned p = t.pos_of(&a.near);
       // clearSet zeroes the modes of every member but keeps the member itself.
       ASSERT_EQ(t.sel->clearSet(), SI_OK);
       EXPECT_EQ(mode_of(t.sel.get(), &a.near), 0);
       EXPECT_EQ(t.sel->isMember(&a.near), 1);
       EXPECT_EQ(t.pos_of(&a.near), p);
       EXPECT_EQ(t.sel->getSocketNo(p), a.near.socketNo);
     }},
    {"existing_member_keeps_data_and_setData_replaces",
     [](Contract &t) {
       Pair &a = t.pair();
       int first = 1, second = 2;
       ASSERT_EQ(t.sel->set(&a.near, SISEL::READ, &first, 0), SI_OK);
       // Another record with the same descriptor is the same member.
       SI_SOCK copy = a.near;
       // A second set on the same descriptor, passing new data, keeps the data stored first; only
       // setData replaces it.
       ASSERT_EQ(t.sel->set(&copy, SISEL::WRITE, &second, 0), SI_OK);
       const void *d = nullptr;
       ASSERT_EQ(t.sel->getData(&a.near, &d), SI_OK);
       EXPECT_EQ(d, &first);
       ASSERT_EQ(t.sel->setData(&a.near, &second), SI_OK);
       unsigned char st = 0xff;
       const SI_SOCK *s = nullptr;
       // A lookup through the copy returns the stored record pointer and the data replaced by
       // setData.
       ASSERT_EQ(t.sel->getStatEx(&copy, &st, &s, &d), SI_OK);
       EXPECT_EQ(d, &second);
       EXPECT_EQ(s, &a.near) << "the first record is kept, not a copy";
       // There are only two callbacks, create from init and one add: the second set on the same
       // descriptor adds nothing. The select selector reports 65536 at create, while the others
       // report the capacity 64.
       EXPECT_EQ(t.cb.calls, (std::vector<std::string>{"create " + std::to_string(
                                                                     t.kind == SELECT ? 65536 : 64),
                                                       t.calls("add", t.pos_of(&a.near))}));
     }},
    {"non_member_is_refused_without_callbacks",
     [](Contract &t) {
       Pair &a = t.pair();
       Pair &b = t.pair();
       ASSERT_EQ(t.sel->set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
       // Clearing here means any callback triggered by the refused calls below would show up.
       t.cb.calls.clear();
       const void *d;
       unsigned char m;
       unsigned p;
       // Both removal variants and every accessor give SI_EINVAL for a socket that was never
       // added.
       EXPECT_EQ(t.sel->remove(&b.near, 1), SI_EINVAL);
       EXPECT_EQ(t.sel->remove(&b.near, 0), SI_EINVAL);
       EXPECT_EQ(t.sel->clear(&b.near, SISEL::READ), SI_EINVAL);
       EXPECT_EQ(t.sel->getMode(&b.near, &m), SI_EINVAL);
       EXPECT_EQ(t.sel->getStat(&b.near, &m), SI_EINVAL);
       EXPECT_EQ(t.sel->getData(&b.near, &d), SI_EINVAL);
       EXPECT_EQ(t.sel->setData(&b.near, &d), SI_EINVAL);
       EXPECT_EQ(t.sel->getSocketPos(&b.near, &p), SI_EINVAL);
       EXPECT_EQ(t.sel->isMember(&b.near), 0);
       EXPECT_TRUE(t.cb.calls.empty());
       EXPECT_TRUE(t.saw("not member of set"));
       // A negative descriptor is refused by set before any callback runs.
       SI_SOCK negative{-1, AF_UNIX, SOCK_STREAM, 0};
       EXPECT_EQ(t.sel->set(&negative, SISEL::READ, nullptr, 0), SI_EINVAL);
       EXPECT_TRUE(t.cb.calls.empty());
       // The refusals leave the real member in place.
       EXPECT_EQ(t.sel->isMember(&a.near), 1);
     }},
    {"removeAll_resets_first_even_when_empty",
     [](Contract &t) {
       // removeAll on an empty set still reports reset.
       t.cb.calls.clear();
       ASSERT_EQ(t.sel->removeAll(), SI_OK);
       EXPECT_EQ(t.cb.calls, std::vector<std::string>{"reset"});
       Pair &a = t.pair();
       Pair &b = t.pair();
       ASSERT_EQ(t.sel->set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
       ASSERT_EQ(t.sel->set(&b.near, SISEL::READ, nullptr, 0), SI_OK);
       // The capacity survives removeAll.
       unsigned cap = t.sel->getMaxSockNo();
       t.cb.calls.clear();
       ASSERT_EQ(t.sel->removeAll(), SI_OK);
       EXPECT_EQ(t.cb.calls, std::vector<std::string>{"reset"}) << "no removeMsg per member";
       EXPECT_EQ(t.sel->isMember(&a.near), 0);
       EXPECT_EQ(t.sel->isMember(&b.near), 0);
       EXPECT_EQ(t.sel->getMaxSockNo(), cap);
       // The set works as new afterwards.
       ASSERT_EQ(t.sel->set(&b.near, SISEL::READ, nullptr, 0), SI_OK);
       // One byte from the far end makes b readable within the 1000 ms wait.
       t.make_readable(b);
       unsigned n = 0;
       ASSERT_EQ(t.sel->select(1000, &n), SI_OK);
       auto out = t.walk(t.sel.get());
       ASSERT_EQ(out.size(), 1u);
       EXPECT_EQ(out[0].sock, &b.near);
     }},
    {"next_after_the_last_gives_null_twice",
     [](Contract &t) {
       Pair &a = t.pair();
       int data = 7;
       ASSERT_EQ(t.sel->set(&a.near, SISEL::READ, &data, 0), SI_OK);
       t.make_readable(a);
       unsigned n = 0;
       ASSERT_EQ(t.sel->select(1000, &n), SI_OK);
       EXPECT_GE(n, 1u);
       // The flags are preset to 9 so the test can see that next writes each of them.
       unsigned char r = 9, p = 9, w = 9;
       const SI_SOCK *s = nullptr;
       const void *d = nullptr;
       ASSERT_EQ(t.sel->next(&r, &p, &w, &s, &d), SI_OK);
       EXPECT_EQ(s, &a.near);
       EXPECT_EQ(d, &data);
       EXPECT_EQ(r, 1);
       EXPECT_EQ(p, 0);
       EXPECT_EQ(w, 0);
       // Past the last member, next keeps returning SI_OK with null socket and data; it is called
       // twice to cover a repeated call after the end.
       for (int i = 0; i < 2; i++) {
         r = p = w = 9;
         ASSERT_EQ(t.sel->next(&r, &p, &w, &s, &d), SI_OK);
         EXPECT_EQ(s, nullptr);
         EXPECT_EQ(d, nullptr);
       }
     }},
    {"readiness_follows_the_requested_modes",
     [](Contract &t) {
       Pair &idle = t.pair();
       Pair &readable = t.pair();
       Pair &writer = t.pair();
       // idle asks for reading and gets no data; a freshly connected end is writable, so writer is
       // ready at once.
       ASSERT_EQ(t.sel->set(&idle.near, SISEL::READ, nullptr, 0), SI_OK);
       ASSERT_EQ(t.sel->set(&readable.near, SISEL::READ, nullptr, 0), SI_OK);
       ASSERT_EQ(t.sel->set(&writer.near, SISEL::WRITE, nullptr, 0), SI_OK);
       unsigned n = 99;
       // With a zero timeout, only writer is ready and is reported with w=1 and r=0.
       ASSERT_EQ(t.sel->select(0, &n), SI_OK);
       auto out = t.walk(t.sel.get());
       ASSERT_EQ(out.size(), 1u);
       EXPECT_EQ(out[0].sock, &writer.near);
       EXPECT_EQ(out[0].w, 1);
       EXPECT_EQ(out[0].r, 0);
       t.make_readable(readable);
       ASSERT_EQ(t.sel->select(1000, &n), SI_OK);
       // The contract fixes no order of hand-out, so results are compared as sets.
       std::set<const SI_SOCK *> got;
       for (auto &o : t.walk(t.sel.get())) {
         EXPECT_EQ(o.rc, SI_OK);
         got.insert(o.sock);
       }
       EXPECT_EQ(got, (std::set<const SI_SOCK *>{&readable.near, &writer.near}));
       unsigned char st = 0;
       ASSERT_EQ(t.sel->getStat(&readable.near, &st), SI_OK);
       EXPECT_EQ(st, SISEL::READ);
       ASSERT_EQ(t.sel->getStat(&writer.near, &st), SI_OK);
       EXPECT_EQ(st, SISEL::WRITE);
       // A member found not ready has status 0.
       ASSERT_EQ(t.sel->getStat(&idle.near, &st), SI_OK);
       EXPECT_EQ(st, 0);
       // Nothing requested: nothing reported, even for a readable socket.
       ASSERT_EQ(t.sel->clearSet(), SI_OK);
       ASSERT_EQ(t.sel->select(0, &n), SI_OK);
       EXPECT_EQ(n, 0u);
       EXPECT_TRUE(t.walk(t.sel.get()).empty());
     }},
    {"callbacks_come_in_order_and_select_also_for_skipped",
     [](Contract &t) {
       // byFd stays false, so the recorder still writes positions, not descriptors.
       t.cb.sel = t.sel.get();
       Pair &a = t.pair();
       Pair &b = t.pair();
       ASSERT_EQ(t.sel->set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
       ASSERT_EQ(t.sel->set(&b.near, SISEL::WRITE, nullptr, 0), SI_OK);
       unsigned pa = t.pos_of(&a.near), pb = t.pos_of(&b.near);
       EXPECT_NE(pa, pb);
       t.make_readable(a);
       unsigned n = 0;
       ASSERT_EQ(t.sel->select(1000, &n), SI_OK);
       // Only the read flag is asked for: b (writable) is met and skipped.
       auto out = t.walk(t.sel.get(), true, false, false);
       ASSERT_EQ(out.size(), 1u);
       EXPECT_EQ(out[0].sock, &a.near);
       ASSERT_EQ(t.sel->remove(&a.near, 1), SI_OK);
       ASSERT_EQ(t.sel->removeAll(), SI_OK);
       std::vector<std::string> c = t.cb.calls;
       // Seven calls: create, two adds, two selects, one remove, then reset; removeAll gives no
       // remove for b.
       ASSERT_EQ(c.size(), 7u);
       EXPECT_EQ(c[0].rfind("create ", 0), 0u);
       EXPECT_EQ(c[1], t.calls("add", pa));
       EXPECT_EQ(c[2], t.calls("add", pb));
       // Both members get a select callback even though b is skipped by the read-only walk; their
       // order is not part of the contract, so they are compared as a multiset.
       std::multiset<std::string> selected{c[3], c[4]};
       EXPECT_EQ(selected, (std::multiset<std::string>{t.calls("select", pa), t.calls("select", pb)}));
       EXPECT_EQ(c[5], t.calls("remove", pa));
       EXPECT_EQ(c[6], "reset");
     }},
    {"init_bounds",
     [](Contract &t) {
       // This fresh selector has no callback object.
       auto fresh = make(t.kind);
       // 65537 is one more than the limit of 65536 named in the trace.
       EXPECT_EQ(fresh->init(65537), SI_EINVAL);
       EXPECT_TRUE(t.saw("parameter too big (65537>65536)"));
       fresh = make(t.kind);
       Recorder rec;
       fresh->regCBFunc(&rec);
       // With init(0), the select selector keeps a maximum of 0 but still reports create 65536;
       // the others raise the capacity to 2.
       ASSERT_EQ(fresh->init(0), SI_OK);
       Pair &a = t.pair();
       Pair &b = t.pair();
       Pair &c = t.pair();
       if (t.kind == SELECT) {
         EXPECT_EQ(fresh->getMaxSockNo(), 0u);
         EXPECT_EQ(rec.calls, std::vector<std::string>{"create 65536"});
         EXPECT_EQ(fresh->set(&a.near, SISEL::READ, nullptr, 0), SI_EINVAL);
         EXPECT_TRUE(t.saw("maximum of sockets reached (0)"));
       } else {
         EXPECT_EQ(fresh->getMaxSockNo(), 2u);
         EXPECT_EQ(rec.calls, std::vector<std::string>{"create 2"});
         EXPECT_EQ(fresh->set(&a.near, SISEL::READ, nullptr, 0), SI_OK);
         EXPECT_EQ(fresh->set(&b.near, SISEL::READ, nullptr, 0), SI_OK);
         // A third member exceeds the capacity of 2 and is refused.
         EXPECT_EQ(fresh->set(&c.near, SISEL::READ, nullptr, 0), SI_EINVAL);
         EXPECT_TRUE(t.saw("maximum of sockets reached (2)"));
         // A full set still changes its members' modes.
         EXPECT_EQ(fresh->set(&a.near, SISEL::WRITE, nullptr, 0), SI_OK);
       }
       // rec is declared after fresh and is destroyed first, so it is unregistered before fresh
       // can reach it.
       fresh->regCBFunc(nullptr);
     }},
    {"positions_and_descriptors_translate",
     [](Contract &t) {
       Pair &a = t.pair();
       Pair &b = t.pair();
       Pair &c = t.pair();
       for (Pair *p : {&a, &b, &c})
         ASSERT_EQ(t.sel->set(&p->near, SISEL::READ, nullptr, 0), SI_OK);
       ASSERT_EQ(t.sel->remove(&b.near, 1), SI_OK);
       for (Pair *p : {&a, &c})
         EXPECT_EQ(t.sel->getSocketNo(t.pos_of(&p->near)), p->near.socketNo);
       // Position 70000 is outside every table and gives -1.
       EXPECT_EQ(t.sel->getSocketNo(70000), -1);
       // For poll, epoll and sel_nt, positions are table slots; for select, the position is the
       // descriptor itself, so getSocketNo(3) gives 3.
       if (t.kind != SELECT) {
         // Positions of these selectors are slots: 0, 1, 2 were taken in order.
         std::set<unsigned> taken{t.pos_of(&a.near), t.pos_of(&c.near)};
         EXPECT_EQ(taken, (std::set<unsigned>{0, 2}));
         EXPECT_EQ(t.sel->getSocketNo(1), -1) << "a free position";
         EXPECT_EQ(t.sel->getSocketNo(3), -1) << "beyond the used range";
         // The freed position is taken again first.
         ASSERT_EQ(t.sel->set(&b.near, SISEL::READ, nullptr, 0), SI_OK);
         EXPECT_EQ(t.pos_of(&b.near), 1u);
       } else {
         EXPECT_EQ(t.pos_of(&a.near), (unsigned)a.near.socketNo);
         EXPECT_EQ(t.sel->getSocketNo(3), 3);
       }
     }},
};

// Runs the body of the case from the test parameter on this fixture.
TEST_P(Contract, Holds) { std::get<1>(GetParam()).run(*this); }

// Four kinds times nine cases make 36 tests.
INSTANTIATE_TEST_SUITE_P(
    AllSelectors, Contract,
    ::testing::Combine(::testing::Values(POLL, EPOLL, SELECT, SEL_NT), ::testing::ValuesIn(kCases)),
    [](const ::testing::TestParamInfo<Contract::ParamType> &info) {
      // Names read like "epoll_init_bounds".
      return std::string(kind_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

} // namespace
