// Runtime errors: variables, the raiser on a worker thread, and the raising
// text functions.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <string>

#include "krn/ivra/runt/yxrabax.h"
#include "raise_probe.h"

namespace {

// Slots are numbered 1 to 9 and come back at index number minus one: slot 1 keeps the first 200 of
// its 250 characters, slot 2 holds the formatted "7-ab", slot 3 keeps "first", and numbers 0 and
// 10 are dropped without a raise.
TEST(RxVars, SlotsKeepTwoHundredCharactersAndIgnoreBadNumbersAndEmptyTexts) {
  RaiseReport r = RunRaising([] {
    std::string long_text(250, 'x');
    yx_rx_var_fmt(1, "%s", long_text.c_str());
    yx_rx_var_fmt(2, "%d-%s", 7, "ab");
    yx_rx_var_fmt(3, "%s", "first");
    yx_rx_var_fmt(3, "%s", ""); // an empty text stores nothing
    yx_rx_var_fmt(0, "%s", "zero");
    yx_rx_var_fmt(10, "%s", "ten");
    yx_rx_var_fmt(9, "%s", "last");
    yx_rabax("fn", "ERR_ID", 12, "src", nullptr);
  });
  ASSERT_TRUE(r.raised);
  // Once any slot was set the report carries all nine texts, so the unset slots 4 to 8 appear as
  // empty strings at indexes 3 to 7.
  ASSERT_EQ(r.vars.size(), 9u);
  EXPECT_EQ(r.vars[0], std::string(200, 'x'));
  EXPECT_EQ(r.vars[1], "7-ab");
  EXPECT_EQ(r.vars[2], "first");
  for (int i = 3; i < 8; i++) EXPECT_EQ(r.vars[i], "") << i;
  EXPECT_EQ(r.vars[8], "last");
}

// RunRaising runs the body on a worker thread and records what the exit hook received, so the
// raise's function, error id, line and source come back unchanged while only the worker ends.
TEST(Rabax, HandsTheErrorToTheHookAndEndsOnlyTheWorkerThread) {
  RaiseReport r = RunRaising([] {
    yx_rx_var_fmt(2, "%s", "two");
    yx_rabax("my_function", "SOME_ERROR", 321, "mysource", nullptr);
  });
  EXPECT_TRUE(r.raised);
  EXPECT_TRUE(r.thread_ended);
  EXPECT_EQ(r.function, "my_function");
  EXPECT_EQ(r.error_id, "SOME_ERROR");
  EXPECT_EQ(r.line, 321);
  EXPECT_EQ(r.source_id, "mysource");
  // Slot 2 lands at index 1; the other eight positions are empty.
  EXPECT_EQ(r.vars, (std::vector<std::string>{"", "two", "", "", "", "", "", "", ""}));
  // This thread goes on, and the worker's variables went with it.
  EXPECT_EQ(yx_rx_vars(), nullptr);
}

// With no slot ever set, the hook gets a single empty text instead of nine.
TEST(Rabax, ThreadWithoutVariablesGivesOneEmptyText) {
  RaiseReport r = RunRaising([] { yx_rabax("f", "E", 1, "s", nullptr); });
  EXPECT_TRUE(r.thread_ended);
  EXPECT_EQ(r.vars, std::vector<std::string>{""});
}

TEST(Rabax, VariablesAreFreedBeforeTheThreadEnds) {
  // A raise frees the variables: a second error on a fresh thread starts
  // without the first one's texts, and a free on a thread clears its slot.
  RaiseReport r = RunRaising([] {
    yx_rx_var_fmt(1, "%s", "kept");
    EXPECT_NE(yx_rx_vars(), nullptr);
    // yx_rabax_free drops the thread's variables, so yx_rx_vars turns null and the raise that
    // follows reports the one-empty-text form.
    yx_rabax_free(nullptr);
    EXPECT_EQ(yx_rx_vars(), nullptr);
    yx_rabax("f", "E", 1, "s", nullptr);
  });
  EXPECT_EQ(r.vars, std::vector<std::string>{""});
}

TEST(Rabax, WithoutHookTheThreadStillEnds) {
  // yx_RabaxExitHook returns the hook it replaced; that hook is put back at the end so later tests
  // keep recording.
  YX_RABAX_EXIT_HOOK previous = yx_RabaxExitHook(nullptr);
  pthread_t t;
  void *value = nullptr;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void *) -> void * { yx_rabax("f", "E", 1, "s", nullptr); }, nullptr), 0);
  pthread_join(t, &value);
  // Without a hook the worker still ends, and pthread_join sees -1 as its exit value.
  EXPECT_EQ(value, (void *)(intptr_t)-1);
  yx_RabaxExitHook(previous);
}

TEST(Rabax, VariablesWorkAgainAfterTheKeyWasDeleted) {
  yx_rabax_free(nullptr);
  // Even with the variables freed and yx_rabax_pro_exit called, a later yx_rx_var_fmt still stores
  // its text.
  yx_rabax_pro_exit();
  RaiseReport r = RunRaising([] {
    yx_rx_var_fmt(1, "%s", "again");
    yx_rabax("f", "E", 1, "s", nullptr);
  });
  // FirstVars(r, 2) takes the first two texts: slot 1's "again" and the empty slot 2.
  EXPECT_EQ(FirstVars(r, 2), (std::vector<std::string>{"again", ""}));
}

TEST(Rabax, ExitHookReturnsThePreviousOne) {
  YX_RABAX_EXIT_HOOK a = [](const KUV_UC *, const KUV_UC *, int, const KUV_UC *, const KUV_UC *const *, int) {};
  YX_RABAX_EXIT_HOOK before = yx_RabaxExitHook(a);
  // Setting the previous hook back returns a, the hook installed just before it.
  EXPECT_EQ(yx_RabaxExitHook(before), a);
}

TEST(Rabax, ByteLenCheckRaisesAssertWithTheText) {
  // The check's text arrives where a raise puts its source id, under the error id IVRA_ASSERT.
  RaiseReport r = RunRaising([] { yx_rabax_ByteLenCheck("checker", 77, "bytes 3 > 2"); });
  EXPECT_EQ(r.function, "checker");
  EXPECT_EQ(r.error_id, "IVRA_ASSERT");
  EXPECT_EQ(r.line, 77);
  EXPECT_EQ(r.source_id, "bytes 3 > 2");
}

TEST(BoundedText, SnprintfReturnsTheLengthWhenItFits) {
  char buf[11];
  int n = -1;
  // Ten characters and the terminator fill the 11-byte buffer exactly, so the call returns 10 and
  // nothing raises.
  RaiseReport r = RunRaising([&] { n = yx_snprintfU(__LINE__, "t", buf, sizeof buf, "%s", "0123456789"); });
  EXPECT_FALSE(r.raised);
  EXPECT_FALSE(r.thread_ended);
  EXPECT_EQ(n, 10);
  EXPECT_STREQ(buf, "0123456789");
}

// Each case leaves no room: 10 characters in 10 bytes lack the terminator, a null or zero-size
// buffer takes nothing, "abcd" needs 5 bytes of 4, and "abc" plus "def" needs 7 of 6.
TEST(BoundedText, OverflowsRaiseInternalErrorWithTheirTexts) {
  const struct {
    const char *name;
    std::function<void()> call;
    const char *function;
    const char *text;
  } cases[] = {
      {"snprintf exact size", [] { char b[10]; yx_snprintfU(1, "t", b, 10, "%s", "0123456789"); },
       "yx_snprintfU", "sprintf_s Overflow, dest 10 chars"},
      {"snprintf null buffer", [] { yx_snprintfU(1, "t", nullptr, 5, "%s", "x"); }, "yx_snprintfU",
       "sprintf_s Overflow, dest == NULL, size 5 chars"},
      {"snprintf size 0", [] { char b[1]; yx_snprintfU(1, "t", b, 0, "%s", "x"); }, "yx_snprintfU",
       "sprintf_s Overflow, dest != NULL, size 0 chars"},
      {"strcpy", [] { char b[4]; yx_strcpyU(1, "t", b, 4, "abcd"); }, "yx_strcpyU",
       "strpcy_s Overflow, dest 4 chars"},
      {"strcat", [] { char b[6] = "abc"; yx_strcatU(1, "t", b, 6, "def"); }, "yx_strcatU",
       "strcat_s Overflow, dest 6 chars"},
  };
  for (const auto &c : cases) {
    RaiseReport r = RunRaising(c.call);
    EXPECT_TRUE(r.thread_ended) << c.name;
    EXPECT_EQ(r.error_id, "RUNT_INTERNAL_ERROR") << c.name;
    EXPECT_EQ(r.function, c.function) << c.name;
    ASSERT_FALSE(r.vars.empty()) << c.name;
    EXPECT_EQ(r.vars[0], c.text) << c.name;
  }
}

TEST(BoundedText, CopyAndAppendThatFitReturnZero) {
  char b[8];
  int rc1 = -1, rc2 = -1;
  RaiseReport r = RunRaising([&] {
    // "abc" then "defg" make 7 characters plus the terminator, exactly the 8 bytes of b, so both
    // calls return 0.
    rc1 = yx_strcpyU(1, "t", b, sizeof b, "abc");
    rc2 = yx_strcatU(1, "t", b, sizeof b, "defg");
  });
  EXPECT_FALSE(r.raised);
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(rc2, 0);
  EXPECT_STREQ(b, "abcdefg");
}

} // namespace
