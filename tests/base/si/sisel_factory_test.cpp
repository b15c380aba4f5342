// The selector factory, the facade and the plain function interface.
#include <stdlib.h>

#include "tests/base/si/sisel_fixture.h"

namespace {

using namespace seltest;

class Factory : public SelTest {};

TEST_F(Factory, RequestsChooseTheImplementation) {
  // The variable changes which implementation is the default, so this test needs it unset.
  ASSERT_EQ(getenv("KUV_USE_STD_POLL"), nullptr) << "run without the variable";
  const unsigned char poll = SISEL_IMPL::POLL, select = SISEL_IMPL::SELECT,
                      fconn = SISEL_IMPL::F_CONN, bad = 7;
  // A null request, POLL and F_CONN all give epoll; only SELECT gives select.
  struct {
    const unsigned char *request;
    SI_SELECT_SET_TYPE type;
    const char *className;
  } cases[] = {
      {nullptr, SI_SEL_TYPE_EPOLL, "SISEL_EPOLL"},
      {&poll, SI_SEL_TYPE_EPOLL, "SISEL_EPOLL"}, // asks for the default
      {&fconn, SI_SEL_TYPE_EPOLL, "SISEL_EPOLL"},
      {&select, SI_SEL_TYPE_SELECT, "SISEL_SELECT"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(SiSelGetSelectSetType(c.request), c.type);
    // createSet takes a non-const pointer, so the const is cast away.
    SISEL_IMPL *set = SISEL_IMPL::createSet(const_cast<unsigned char *>(c.request));
    ASSERT_NE(set, nullptr);
    // The facade always reports SISEL_IMPL; the chosen implementation is reached through
    // getSpecImpl.
    EXPECT_STREQ(set->getClassName(), "SISEL_IMPL");
    ASSERT_NE(set->getSpecImpl(), nullptr);
    EXPECT_STREQ(set->getSpecImpl()->getClassName(), c.className);
    delete set;
  }
  // An unknown value of 7 is reported as UNKNOWN, is traced, and makes createSet return null.
  EXPECT_EQ(SiSelGetSelectSetType(&bad), SI_SEL_TYPE_UNKNOWN);
  EXPECT_TRUE(traced("SiSelGetSelectSetType: invalid implementation type 7"));
  EXPECT_EQ(SISEL_IMPL::createSet(const_cast<unsigned char *>(&bad)), nullptr);
  // A default-constructed facade that got no implementation from the bad request.
  SISEL_IMPL empty;
  EXPECT_EQ(empty.addSpecImpl(&bad), SI_EINVAL);
  EXPECT_EQ(empty.getSpecImpl(), nullptr);
  EXPECT_EQ(empty.init(4), SI_EINVAL) << "a facade without implementation accepts nothing";
}

TEST_F(Factory, NamesAndLimits) {
  const struct {
    SI_SELECT_SET_TYPE type;
    const char *name;
  } names[] = {{SI_SEL_TYPE_UNKNOWN, "SI_SEL_TYPE_UNKNOWN"}, {SI_SEL_TYPE_POLL, "SI_SEL_TYPE_POLL"},
               {SI_SEL_TYPE_EPOLL, "SI_SEL_TYPE_EPOLL"},     {SI_SEL_TYPE_SELECT, "SI_SEL_TYPE_SELECT"},
               {SI_SEL_TYPE_SEL_NT, "SI_SEL_TYPE_SEL_NT"},   {SI_SEL_TYPE_SEL_NT_FC, "SI_SEL_TYPE_SEL_NT_FC"},
               {SI_SELECT_SET_TYPE(6), "SI_SEL_TYPE_UNKNOWN"}};
  // An out-of-range type, here 6, is named like UNKNOWN.
  for (auto &n : names)
    EXPECT_STREQ(SiSelGetTypeNameForSelectSetType(n.type), n.name);
  // A null request and select (1) both allow 65536 sockets; the unknown value 9 allows 0.
  EXPECT_EQ(SiSelGetMaxSocketNoForSelectSetType(nullptr), 65536u);
  const char select = 1, bad = 9;
  EXPECT_EQ(SiSelGetMaxSocketNoForSelectSetType(&select), 65536u);
  EXPECT_EQ(SiSelGetMaxSocketNoForSelectSetType(&bad), 0u);
  const struct {
    std::unique_ptr<SISEL_SPEC> sel;
    const char *name;
  } classes[] = {{make(POLL), "SISEL_POLL"},
                 {make(EPOLL), "SISEL_EPOLL"},
                 {make(SELECT), "SISEL_SELECT"},
                 {make(SEL_NT), "SISEL_SEL_NT"}};
  for (auto &c : classes)
    EXPECT_STREQ(c.sel->getClassName(), c.name);
  // The values of the plain interface's flag constants.
  EXPECT_EQ(SISEL_READ, 1);
  EXPECT_EQ(SISEL_WRITE, 2);
  EXPECT_EQ(SISEL_READ_PRI, 8);
  EXPECT_EQ(SISEL_INVAL_SOCK, 0x40);
  EXPECT_EQ(SISEL_SOCK_ERROR, 0x80);
}

TEST_F(Factory, ThePlainInterfaceDrivesADefaultSet) {
  SISEL_IMPL *set = nullptr;
  // A capacity above 65536 is refused and leaves the output pointer null.
  EXPECT_EQ(SiSelNewSet(&set, 65537), SI_EINVAL);
  EXPECT_EQ(set, nullptr);
  ASSERT_EQ(SiSelNewSet(&set, 8), SI_OK);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(getMaxSockNo(set), 8u);
  Pair &a = pair();
  Pair &b = pair();
  int da = 1, db = 2;
  ASSERT_EQ(SiSelSet(set, &a.near, SISEL_READ, &da), SI_OK);
  // SiSelSet ORs modes in; this second call's &db does not replace the data stored first, as the
  // getData below shows.
  ASSERT_EQ(SiSelSet(set, &a.near, SISEL_WRITE, &db), SI_OK);
  unsigned char m = 0;
  ASSERT_EQ(SiSelMode(set, &a.near, &m), SI_OK);
  EXPECT_EQ(m, SISEL_READ | SISEL_WRITE);
  // SiSelSetAbs replaces the modes, leaving READ only.
  ASSERT_EQ(SiSelSetAbs(set, &a.near, SISEL_READ, nullptr), SI_OK);
  ASSERT_EQ(SiSelMode(set, &a.near, &m), SI_OK);
  EXPECT_EQ(m, SISEL_READ);
  ASSERT_EQ(SiSelSet(set, &b.near, SISEL_READ | SISEL_WRITE, &db), SI_OK);
  // b ends up with READ only, so after the wait it is reported for reading.
  ASSERT_EQ(SiSelClear(set, &b.near, SISEL_WRITE), SI_OK);
  const void *d = nullptr;
  ASSERT_EQ(getData(set, &a.near, &d), SI_OK);
  EXPECT_EQ(d, &da);
  ASSERT_EQ(setData(set, &a.near, &db), SI_OK);
  ASSERT_EQ(getData(set, &a.near, &d), SI_OK);
  EXPECT_EQ(d, &db);
  make_readable(b);
  unsigned n = 0;
  ASSERT_EQ(SiSelSelect(set, 1000, &n), SI_OK);
  // The count is 1: b has data, while a asks only for reading and nothing was written to it.
  EXPECT_EQ(n, 1u);
  unsigned char r = 0, p = 0, w = 0;
  const SI_SOCK *s = nullptr;
  ASSERT_EQ(SiSelNext(set, &r, &p, &w, &s, &d), SI_OK);
  EXPECT_EQ(s, &b.near);
  EXPECT_EQ(r, 1);
  unsigned char st = 0;
  ASSERT_EQ(SiSelStat(set, &b.near, &st), SI_OK);
  EXPECT_EQ(st, SISEL_READ);
  ASSERT_EQ(SiSelNext(set, &r, &p, &w, &s, &d), SI_OK);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(SiSelStartLoop(set), SI_OK);
  // ClearSet keeps the members; a is then removed and b stays until RemoveAll.
  ASSERT_EQ(SiSelClearSet(set), SI_OK);
  ASSERT_EQ(SiSelRemove(set, &a.near), SI_OK);
  EXPECT_EQ(isMember(set, &a.near), 0);
  EXPECT_EQ(isMember(set, &b.near), 1);
  ASSERT_EQ(SiSelRemoveAll(set), SI_OK);
  EXPECT_EQ(isMember(set, &b.near), 0);
  char *text = nullptr;
  size_t length = 0;
  FILE *f = open_memstream(&text, &length);
  dump(set, f);
  fclose(f);
  // The dump starts with "SIEPOLL set ", which shows that SiSelNewSet built the epoll selector.
  EXPECT_EQ(std::string(text, length).rfind("SIEPOLL set ", 0), 0u);
  free(text);
  // SiSelDestroySet takes a pointer to the base pointer and sets it to null; a second call on null
  // still returns SI_OK.
  SISEL *base = set;
  EXPECT_EQ(SiSelDestroySet(&base), SI_OK);
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(SiSelDestroySet(&base), SI_OK) << "a pointer to null";
}

// SiInit reads the environment once per process: each variant runs in a
// process of its own, started afresh.
void choose_in_fresh_process(const char *value) {
  // Sets the variable only when a value is given; the exit code reports the choice to the parent,
  // 3 for poll and 4 otherwise.
  if (value != nullptr)
    setenv("KUV_USE_STD_POLL", value, 1);
  SISEL_IMPL *set = SISEL_IMPL::createSet(nullptr);
  // Both the type query and the implementation in the created set must be poll.
  bool pollChosen = SiSelGetSelectSetType(nullptr) == SI_SEL_TYPE_POLL && set != nullptr &&
                    strcmp(set->getSpecImpl()->getClassName(), "SISEL_POLL") == 0;
  delete set;
  exit(pollChosen ? 3 : 4);
}

TEST(FactoryEnvironment, KuvUseStdPollChoosesThePollSelector) {
  // The threadsafe style starts each child by re-executing the test binary, so every child reads
  // the environment afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(choose_in_fresh_process(""), ::testing::ExitedWithCode(3), "");
  // Even an empty value chooses poll; the presence of the variable is what counts.
  EXPECT_EXIT(choose_in_fresh_process("1"), ::testing::ExitedWithCode(3), "");
  // Ensures the last child starts with the variable absent and so gets the default.
  unsetenv("KUV_USE_STD_POLL");
  EXPECT_EXIT(choose_in_fresh_process(nullptr), ::testing::ExitedWithCode(4), "");
}

} // namespace
