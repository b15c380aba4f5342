// All four selectors driven with the same random operations on the same
// sockets, each compared after every step with a reference model of
// membership, modes, data, readiness and the callbacks heard.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "tests/base/si/sisel_fixture.h"

namespace {

using namespace seltest;

// Number of socket pairs made in SetUp; indices 0 to kSockets-1 are the keys of model and the
// slots of readable.
constexpr int kSockets = 10;

// The expected state of one member: the mode bits every selector must report and the data pointer
// it must hand back.
struct Member {
  unsigned char mode;
  const void *data;
};

// One selector under test with its own recorder; seen is the index into cb.calls up to which
// callbacks have already been compared, so heard() returns only what a single operation produced.
struct Subject {
  Kind kind;
  std::unique_ptr<SISEL_SPEC> sel;
  Recorder cb;
  size_t seen = 0; // callbacks already compared
};

// The parameter is the seed of rng, so each instantiation replays the same operation sequence and
// a failure can be reproduced from the seed it prints.
class Model : public SelTest, public ::testing::WithParamInterface<unsigned> {
protected:
  std::vector<Subject> subjects;
  // A missing key means the socket must not be a member of any selector; a present key means every
  // selector must hold it with this mode and data.
  std::map<int, Member> model; // by pair index
  // Whether pair i currently has data waiting; op_toggle flips it, and ready() and the expected
  // read flag depend on it, for members and non-members alike.
  bool readable[kSockets] = {};
  // Only the addresses of these elements are used, as eight distinct data pointers; their values
  // are never read.
  int tags[8] = {};
  std::mt19937 rng;

  void SetUp() override {
    SelTest::SetUp();
    ct_level = 0;
    rng.seed(GetParam());
    for (int i = 0; i < kSockets; i++)
      pair();
    // Four subjects, one per Kind value 0 to 3, all fed the same operations.
    subjects.resize(4);
    for (int k = 0; k < 4; k++) {
      Subject &s = subjects[size_t(k)];
      s.kind = Kind(k);
      s.sel = make(s.kind);
      s.cb.sel = s.sel.get();
      s.cb.byFd = true;
      s.sel->regCBFunc(&s.cb);
      ASSERT_EQ(s.sel->init(16), SI_OK);
      // Starting seen after init keeps any callbacks made during registration and init out of the
      // first operation's comparison.
      s.seen = s.cb.calls.size();
    }
  }
  void TearDown() override {
    subjects.clear();
    SelTest::TearDown();
  }

  int pick(int n) { return int(rng() % unsigned(n)); }
  SI_SOCK *sock(int i) { return &pairs[size_t(i)]->near; }
  // Builds the expected callback text, such as "add" followed by the socket number, in the form
  // the recorded calls are compared against.
  std::string call(const char *what, int i) {
    return std::string(what) + " " + std::to_string(sock(i)->socketNo);
  }

  // The callbacks a subject made since the last look, compaction moves left
  // out (they are the poll selector's own; positions are checked instead).
  std::vector<std::string> heard(Subject &s) {
    std::vector<std::string> out;
    for (size_t i = s.seen; i < s.cb.calls.size(); i++)
      if (s.cb.calls[i].rfind("move ", 0) != 0)
        out.push_back(s.cb.calls[i]);
    s.seen = s.cb.calls.size();
    return out;
  }

  // For every subject and socket, membership must match the model; for members, mode and data must
  // match, and getSocketPos must give a position that getSocketNo maps back to the same socket,
  // which is how moves left out of heard() are checked.
  void check_state(const char *step) {
    for (Subject &s : subjects) {
      SCOPED_TRACE(std::string(kind_name(s.kind)) + " after " + step);
      for (int i = 0; i < kSockets; i++) {
        auto m = model.find(i);
        ASSERT_EQ(s.sel->isMember(sock(i)), m != model.end() ? 1 : 0) << "socket " << i;
        if (m == model.end())
          continue;
        // Sentinel values, so an output that getMode or getData never writes shows up as a
        // mismatch.
        unsigned char mode = 0xff;
        ASSERT_EQ(s.sel->getMode(sock(i), &mode), SI_OK);
        EXPECT_EQ(mode, m->second.mode) << "socket " << i;
        const void *d = nullptr;
        ASSERT_EQ(s.sel->getData(sock(i), &d), SI_OK);
        EXPECT_EQ(d, m->second.data) << "socket " << i;
        unsigned pos = 0;
        ASSERT_EQ(s.sel->getSocketPos(sock(i), &pos), SI_OK);
        EXPECT_EQ(s.sel->getSocketNo(pos), sock(i)->socketNo) << "socket " << i;
      }
    }
  }

  // A new socket joins with the given mode and data and one add callback is expected; for an
  // existing member only the mode changes in the model, so set is expected to keep the first data
  // pointer. Mode 0 is among the choices, so a member can be added with no bits.
  void op_set() {
    int i = pick(kSockets);
    static const unsigned char modes[] = {SISEL::READ, SISEL::WRITE, SISEL::READ | SISEL::WRITE,
                                          SISEL::READ_PRI, SISEL::READ | SISEL::READ_PRI, 0};
    unsigned char mode = modes[pick(6)];
    unsigned char abs = (unsigned char)pick(2);
    const void *data = &tags[pick(8)];
    std::vector<std::string> expect;
    auto m = model.find(i);
    if (m == model.end()) {
      model[i] = Member{mode, data};
      expect.push_back(call("add", i));
    } else {
      // abs 1 replaces the mode, abs 0 ORs into it: a READ member set with WRITE becomes WRITE
      // with abs 1 and READ|WRITE with abs 0.
      m->second.mode = abs ? mode : (unsigned char)(m->second.mode | mode);
    }
    for (Subject &s : subjects) {
      ASSERT_EQ(s.sel->set(sock(i), mode, data, abs), SI_OK) << kind_name(s.kind);
      EXPECT_EQ(heard(s), expect) << kind_name(s.kind) << " set";
    }
  }

  // Clearing a non-member must give SI_EINVAL; a member loses only the cleared bit and stays a
  // member even when its mode drops to 0, and no callback is expected either way.
  void op_clear() {
    int i = pick(kSockets);
    unsigned char mode = (unsigned char)(pick(2) ? SISEL::READ : SISEL::WRITE);
    auto m = model.find(i);
    SI_RC want = m == model.end() ? SI_EINVAL : SI_OK;
    if (m != model.end())
      m->second.mode &= (unsigned char)~mode;
    for (Subject &s : subjects) {
      EXPECT_EQ(s.sel->clear(sock(i), mode), want) << kind_name(s.kind);
      EXPECT_TRUE(heard(s).empty()) << kind_name(s.kind) << " clear";
    }
  }

  void op_remove(unsigned char loopFlag) {
    int i = pick(kSockets);
    // erase returns 1 only when the socket was a member, which picks both the expected return code
    // and whether one remove callback is expected.
    bool member = model.erase(i) == 1;
    for (Subject &s : subjects) {
      EXPECT_EQ(s.sel->remove(sock(i), loopFlag), member ? SI_OK : SI_EINVAL) << kind_name(s.kind);
      EXPECT_EQ(heard(s), member ? std::vector<std::string>{call("remove", i)}
                                 : std::vector<std::string>{})
          << kind_name(s.kind) << " remove";
    }
  }

  // Changes readiness without calling any selector; the effect is seen by a later select.
  void op_toggle() {
    int i = pick(kSockets);
    if (readable[i])
      drain(*pairs[size_t(i)]);
    else
      make_readable(*pairs[size_t(i)]);
    readable[i] = !readable[i];
  }

  void op_clear_set() {
    for (auto &m : model)
      m.second.mode = 0;
    for (Subject &s : subjects) {
      EXPECT_EQ(s.sel->clearSet(), SI_OK);
      EXPECT_TRUE(heard(s).empty());
    }
  }

  // Each subject must report a single reset callback, with no per-socket remove callbacks.
  void op_remove_all() {
    model.clear();
    for (Subject &s : subjects) {
      EXPECT_EQ(s.sel->removeAll(), SI_OK);
      EXPECT_EQ(heard(s), std::vector<std::string>{"reset"}) << kind_name(s.kind);
    }
  }

  // A member is expected ready when it asks for READ and has data, or asks for WRITE at all;
  // READ_PRI alone never makes it ready.
  bool ready(int i) const {
    auto m = model.find(i);
    if (m == model.end())
      return false;
    return ((m->second.mode & SISEL::READ) && readable[i]) || (m->second.mode & SISEL::WRITE);
  }

  // A wait and a walk; after the k-th member handed out, members are removed
  // with loopFlag 0. Removals whose turn the walk does not reach follow it.
  void op_select_and_walk() {
    // Zero to two removals, each tied to a count of handed-out members from 0 to 3 and a random
    // socket, which may be a non-member or repeat an earlier one.
    std::vector<std::pair<int, int>> triggers; // (after k members, socket)
    int removals = pick(3);
    for (int r = 0; r < removals; r++)
      triggers.emplace_back(pick(4), pick(kSockets));
    std::set<int> readySet;
    for (int i = 0; i < kSockets; i++)
      if (ready(i))
        readySet.insert(i);
    // Every subject starts from this snapshot and replays the removals on its own copy, so all
    // four see the same membership.
    std::map<int, Member> before = model;
    for (Subject &s : subjects) {
      SCOPED_TRACE(kind_name(s.kind));
      std::map<int, Member> members = before;
      std::vector<std::string> expect;
      std::set<int> removed, handed;
      unsigned n = 0;
      ASSERT_EQ(s.sel->select(0, &n), SI_OK);
      // n must be nonzero exactly when the model has at least one ready socket.
      EXPECT_EQ(n > 0, !readySet.empty());
      auto fire = [&](int k) {
        for (auto &t : triggers) {
          if (t.first != k)
            continue;
          bool member = members.erase(t.second) == 1;
          ASSERT_EQ(s.sel->remove(sock(t.second), 0), member ? SI_OK : SI_EINVAL);
          if (member) {
            removed.insert(t.second);
            expect.push_back(call("remove", t.second));
          }
        }
      };
      int k = 0;
      for (;; k++) {
        // Triggers for k run before the k-th call to next, that is, after k members have been
        // handed out; a second removal of the same socket gets SI_EINVAL because it was already
        // erased from members.
        fire(k);
        unsigned char r = 9, p = 9, w = 9;
        const SI_SOCK *out = nullptr;
        const void *d = nullptr;
        ASSERT_EQ(s.sel->next(&r, &p, &w, &out, &d), SI_OK);
        if (out == nullptr)
          break;
        // Maps the returned socket back to its pair index; an unknown pointer yields kSockets and
        // fails the ASSERT_LT below.
        int i = int(std::find_if(pairs.begin(), pairs.end(),
                                 [&](auto &pp) { return &pp->near == out; }) -
                    pairs.begin());
        ASSERT_LT(i, kSockets);
        expect.push_back(call("select", i));
        EXPECT_TRUE(readySet.count(i)) << "socket " << i << " was not ready";
        EXPECT_FALSE(removed.count(i)) << "socket " << i << " handed out after its removal";
        EXPECT_TRUE(handed.insert(i).second) << "socket " << i << " handed out twice";
        // Expectations come from before, since members may already have lost this entry.
        EXPECT_EQ(d, before[i].data);
        EXPECT_EQ(r, (before[i].mode & SISEL::READ) && readable[i] ? 1 : 0);
        EXPECT_EQ(w, before[i].mode & SISEL::WRITE ? 1 : 0);
        // The model never expects the priority flag to be set.
        EXPECT_EQ(p, 0);
      }
      // Triggers for counts the walk never reached still run. If the walk stops with k equal to 1,
      // triggers for 2 and 3 fire after it, so every subject makes the same removals.
      for (int late = k + 1; late < 5; late++)
        fire(late);
      // Every ready socket that was not removed during the walk must have been handed out; a
      // removed one may or may not have come out before its removal.
      for (int i : readySet)
        if (!removed.count(i)) {
          EXPECT_TRUE(handed.count(i)) << "ready socket " << i << " never handed out";
        }
      EXPECT_EQ(heard(s), expect);
      // The result is used up or at its end: nothing more comes out.
      const SI_SOCK *out = reinterpret_cast<const SI_SOCK *>(1);
      ASSERT_EQ(s.sel->next(nullptr, nullptr, nullptr, &out, nullptr), SI_OK);
      EXPECT_EQ(out, nullptr);
      EXPECT_TRUE(heard(s).empty());
    }
    // The shared model learns the removals only after all subjects ran, since each subject worked
    // from the before snapshot.
    for (auto &t : triggers)
      model.erase(t.second);
  }
};

TEST_P(Model, AllSelectorsAgreeWithTheModel) {
  // Weights per 100: set 30, clear 10, remove 15, toggle 15, select 25, clearSet 3, removeAll 2.
  for (int step = 0; step < 300; step++) {
    int what = pick(100);
    const char *name;
    if (what < 30) {
      name = "set";
      op_set();
    } else if (what < 40) {
      name = "clear";
      op_clear();
    } else if (what < 55) {
      name = "remove";
      op_remove(1);
    } else if (what < 70) {
      name = "toggle";
      op_toggle();
    } else if (what < 95) {
      name = "select";
      op_select_and_walk();
    } else if (what < 98) {
      name = "clearSet";
      op_clear_set();
    } else {
      name = "removeAll";
      op_remove_all();
    }
    check_state(name);
    // Stops at the first failing step, since later steps would compare against a model that has
    // already diverged, and names the seed and step to replay.
    if (HasFatalFailure() || HasNonfatalFailure()) {
      ADD_FAILURE() << "seed " << GetParam() << " step " << step << " (" << name << ")";
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Model, ::testing::Values(1u, 2u, 3u, 4u, 5u));

} // namespace
