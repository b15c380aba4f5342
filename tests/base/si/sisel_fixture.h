// Shared pieces of the selector tests: the four implementations by kind, a
// callback object that records what it hears, and socket pairs whose far end
// makes the near end readable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/si/sixxsel.h"
#include "tests/base/si/si_fixture.h"

namespace seltest {

enum Kind { POLL, EPOLL, SELECT, SEL_NT };

inline const char *kind_name(Kind k) {
  static const char *const names[] = {"poll", "epoll", "select", "sel_nt"};
  return names[k];
}

inline std::unique_ptr<SISEL_SPEC> make(Kind k) {
  switch (k) {
  case POLL:
    return std::make_unique<SISEL_POLL>();
  case EPOLL:
    return std::make_unique<SISEL_EPOLL>();
  case SELECT:
    return std::make_unique<SISEL_SELECT>();
  default:
    return std::make_unique<SISEL_SEL_NT>();
  }
}

// Records callbacks as "add 3" and so on; with byFd, positions are shown as
// the descriptor the selector has there at the time of the call, so that
// implementations with different position schemes compare.
class Recorder : public SISEL_SPEC::CB_FUNCS {
public:
  std::vector<std::string> calls;
  SISEL_SPEC *sel = nullptr;
  bool byFd = false;

  void createMsg(unsigned count) override { note("create", count); }
  void addMsg(unsigned pos) override { note("add", pos); }
  void moveMsg(unsigned from, unsigned to) override {
    calls.push_back("move " + std::to_string(from) + " " + std::to_string(to));
  }
  void removeMsg(unsigned pos) override { note("remove", pos); }
  void resetMsg() override { calls.push_back("reset"); }
  void selectMsg(unsigned pos) override { note("select", pos); }
  void dumpEntryMsg(FILE *file, int pos) override { fprintf(file, " <cb %d>", pos); }

private:
  void note(const char *what, unsigned pos) {
    long shown = byFd && sel != nullptr && std::string(what) != "create" ? sel->getSocketNo(pos)
                                                                        : (long)pos;
    calls.push_back(std::string(what) + " " + std::to_string(shown));
  }
};

// A socket pair: near is the member, far writes to make it readable.
struct Pair {
  SI_SOCK near{-1, 0, 0, 0};
  SI_SOCK far{-1, 0, 0, 0};
};

class SelTest : public sitest::SiTest {
public:
  std::vector<std::unique_ptr<Pair>> pairs;

  bool saw(const std::string &piece) const { return traced(piece); }

  Pair &pair() {
    pairs.push_back(std::make_unique<Pair>());
    Pair &p = *pairs.back();
    sitest::uds_pair(&p.near, &p.far);
    return p;
  }

  void TearDown() override {
    for (auto &p : pairs) {
      if (p->near.socketNo >= 0)
        close(p->near.socketNo);
      if (p->far.socketNo >= 0)
        close(p->far.socketNo);
    }
    sitest::SiTest::TearDown();
  }

  static void make_readable(Pair &p) { ASSERT_EQ(write(p.far.socketNo, "x", 1), 1); }
  static void drain(Pair &p) {
    char buf[64];
    while (recv(p.near.socketNo, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

  // Every member next hands out until none is left, with its result code.
  struct Out {
    const SI_SOCK *sock;
    SI_RC rc;
    unsigned char r, p, w;
  };
  static std::vector<Out> walk(SISEL *sel, bool read = true, bool pri = true, bool wr = true) {
    std::vector<Out> out;
    for (int guard = 0; guard < 100000; guard++) {
      unsigned char r = 9, p = 9, w = 9;
      const SI_SOCK *s = nullptr;
      const void *d = nullptr;
      SI_RC rc = sel->next(read ? &r : nullptr, pri ? &p : nullptr, wr ? &w : nullptr, &s, &d);
      if (s == nullptr) {
        EXPECT_EQ(rc, SI_OK);
        break;
      }
      out.push_back(Out{s, rc, r, p, w});
    }
    return out;
  }

  static std::string dump_of(SISEL *sel) {
    char *text = nullptr;
    size_t length = 0;
    FILE *f = open_memstream(&text, &length);
    sel->dump(f);
    fclose(f);
    std::string s(text, length);
    free(text);
    return s;
  }
};

} // namespace seltest
