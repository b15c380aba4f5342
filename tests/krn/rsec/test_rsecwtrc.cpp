// Store trace: levels, the message chain, the external trace function, the
// hex dump with masked ranges, the allocator and its low-memory state.
#include <string.h>

#include "tests/krn/rsec/rsecwtest.h"

using namespace rsecwtest;

namespace {

class StoreTrace : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // An explicit configuration keeps configuration reports out of every message chain in these
    // tests.
    RSecWrdtSetConfiguration("QUM", "/d", "/d");
  }
};

// Where a text landed: process trace (as error line or plain), Message.
TEST_F(StoreTrace, LevelsReachTraceAndMessageAsMapped) {
  struct Case {
    // ct is the stored trace level; level is the level passed to RSECWRDT_TRC.
    int ct;
    int level;
    enum { None, Plain, Error } trace;
    bool message;
  };
  // Level -2 reaches only the message at ct 1 and is also traced plain at ct 2. Levels 0 and -1
  // and out-of-range 7 and -9 become error lines and messages. Levels 1 to 3 are traced plain when
  // ct is at least the level and never reach the message. At ct 0 nothing is traced, but level 0
  // still reaches the message.
  const Case cases[] = {
      {1, -2, Case::None, true},   {1, -1, Case::Error, true}, {1, 0, Case::Error, true},
      {1, 1, Case::Plain, false},  {1, 2, Case::None, false},  {1, 3, Case::None, false},
      {1, 7, Case::Error, true},   {1, -9, Case::Error, true}, {2, -2, Case::Plain, true},
      {2, 2, Case::Plain, false},  {2, 3, Case::None, false},  {3, 3, Case::Plain, false},
      {0, 0, Case::None, true},    {0, 1, Case::None, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A unique "case N." text keeps the trace search from finding an earlier case's line.
    std::string text = "case " + std::to_string(++n) + ".";
    SCOPED_TRACE(text);
    ct_level = c.ct;
    Outcome o = RunProbe([&] {
      RSECWRDT_TRC(c.level, "%s", text.c_str());
      return 0;
    });
    ct_level = 1;
    EXPECT_EQ(o.has_message, c.message);
    EXPECT_EQ(o.message, c.message ? text : "");
    std::string t = trace();
    bool plain = t.find("RSecWrdt: " + text + " [test_rsecwtrc.cpp ") != std::string::npos;
    // An error line also contains the plain form, so plain is true for Error cases too.
    bool error = t.find("*** ERROR => RSecWrdt: " + text + " [test_rsecwtrc.cpp ") != std::string::npos;
    EXPECT_EQ(plain, c.trace != Case::None);
    EXPECT_EQ(error, c.trace == Case::Error);
  }
}

TEST_F(StoreTrace, UntracedMessagesAreNotRendered) {
  ct_level = 1;
  Outcome o = RunProbe([] {
    // Had any text been rendered, the counter would have reached 0.
    rsecwrdt_failAllocationAfter(1); // a rendering would run out of memory
    RSECWRDT_TRC(2, "not traced %d", 2);
    RSECWRDT_TRC(3, "not traced %d", 3);
    EXPECT_EQ(rsecwrdt_failAllocationAfter(0), 1u);
    return 0;
  });
  EXPECT_EQ(o.rc, 0);
  EXPECT_FALSE(o.has_message);
}

TEST_F(StoreTrace, MessageChainIsNewestFirstWithoutRepeatingItsHead) {
  const std::string a(600, 'a'), b(700, 'b');
  struct Case {
    std::vector<std::string> texts;
    std::string chain;
  };
  // A new text is dropped only when the chain already begins with it. Example: A, then B gives "B
  // <-- A", the second B is dropped, A gives "A <-- B <-- A", and the last A is dropped.
  const Case cases[] = {
      {{"A", "B", "A"}, "A <-- B <-- A"},
      {{"A", "A"}, "A"},
      {{"A", "B", "B", "A", "A"}, "A <-- B <-- A"},
      {{"Message 10", "Message 1"}, "Message 10"}, // the chain begins with the new text
      {{"x", "xy"}, "xy <-- x"},
      {{a, b, a}, a + " <-- " + b + " <-- " + a}, // past the first 1024 characters
      {{std::string(5000, 'L')}, std::string(5000, 'L')},
  };
  for (const Case &c : cases) {
    Outcome o = RunProbe([&] {
      for (const std::string &t : c.texts)
        RSECWRDT_TRC(0, "%s", t.c_str());
      return 0;
    });
    EXPECT_EQ(o.message, c.chain);
  }
}

TEST_F(StoreTrace, ExternalFunctionGetsTheLineInsteadOfTheProcessTrace) {
  ct_level = 3;
  // With callback level 1, levels 2 and 3 are dropped despite ct_level 3, and level -2 reaches
  // only the message.
  RSecWrdtSetTraceCallback(capture, 1);
  unsigned line = 0;
  Outcome o = RunProbe([&] {
    // Cleared inside the call so that entry lines do not count.
    captured.clear();
    // line is read on the same line as the trace call, so "one" is at line + 1 and "zero" at line
    // + 4.
    RSECWRDT_TRC(-2, "fact %s", "told"); line = __LINE__;
    RSECWRDT_TRC(1, "one");
    RSECWRDT_TRC(2, "two");
    RSECWRDT_TRC(3, "three");
    RSECWRDT_TRC(0, "zero");
    return 0;
  });
  RSecWrdtSetTraceCallback(nullptr, 0);
  EXPECT_EQ(o.message, "zero <-- fact told");
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].level, 1u);
  EXPECT_EQ(captured[0].text, "RSecWrdt: one [test_rsecwtrc.cpp " + std::to_string(line + 1) + "]");
  EXPECT_EQ(captured[1].level, 0u);
  EXPECT_EQ(captured[1].text, "RSecWrdt: zero [test_rsecwtrc.cpp " + std::to_string(line + 4) + "]");
  EXPECT_EQ(trace().find("RSecWrdt: "), std::string::npos);
}

int current_level = 0;
// Level function whose answer each loop pass sets through current_level.
int ask_level() { return current_level; }

TEST_F(StoreTrace, CurrentLevelFunctionDecidesOverTheStoredMaximum) {
  RSecWrdtSetTraceCallback(capture, 0);
  RSecWrdtSetCurrentTracelevelCallback(ask_level);
  for (int level : {0, 2, 3}) {
    current_level = level;
    captured.clear();
    RunProbe([] {
      RSECWRDT_TRC(3, "detail");
      return 0;
    });
    bool seen = false;
    for (const Captured &c : captured)
      seen = seen || c.text.find("detail") != std::string::npos;
    EXPECT_EQ(seen, level >= 3) << level;
  }
  RSecWrdtSetCurrentTracelevelCallback(nullptr);
  captured.clear();
  // Without the function, the stored maximum 0 applies again, so level 2 is dropped.
  RSECWRDT_TRC(2, "stored maximum 0");
  EXPECT_TRUE(captured.empty());
}

std::vector<std::string> without_location(std::vector<std::string> lines) {
  for (std::string &l : lines)
    l = rsecwtest::without_location(l, "test_rsecwtrc.cpp");
  return lines;
}

TEST_F(StoreTrace, HexDumpMasksTheRangeByteForByte) {
  RSecWrdtSetTraceCallback(capture, 3);
  const char data[] = "Hello, World! secret";
  ASSERT_EQ(strlen(data), 20u);
  // Range [data + 14, data + 20) is masked: offsets 14 and 15 on the first row and 16 to 19 on the
  // second. The short row is padded by 12 missing columns of 3 spaces plus a 2-space separator,
  // giving 38 spaces.
  RSECWRDT_HEXTRC(data, 20, 1, data + 14, data + 20);
  EXPECT_EQ(without_location(captured_texts()),
            (std::vector<std::string>{
                "RSecWrdt:     00000000 48 65 6C 6C 6F 2C 20 57 6F 72 6C 64 21 20 ** **  Hello, World! **",
                "RSecWrdt:     00000010 ** ** ** **" + std::string(38, ' ') + "****" + std::string(12, ' '),
            }));
  for (const Captured &c : captured)
    EXPECT_EQ(c.level, 3u);
}

TEST_F(StoreTrace, HexDumpShowsOnlyPrintableBytes) {
  RSecWrdtSetTraceCallback(capture, 3);
  unsigned char data[32];
  for (int i = 0; i < 32; ++i)
    data[i] = (unsigned char)(i < 16 ? 0x1E + i : 0x70 + i);
  // Two ranges; control bytes, blank and bytes of 0x80 and above.
  RSECWRDT_HEXTRC(data, 32, 2, data + 3, data + 5, data + 16, data + 17);
  EXPECT_EQ(without_location(captured_texts()),
            (std::vector<std::string>{
                "RSecWrdt:     00000000 1E 1F 20 ** ** 23 24 25 26 27 28 29 2A 2B 2C 2D  .. **#$%&'()*+,-",
                "RSecWrdt:     00000010 ** 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F  *...............",
            }));
  captured.clear();
  // 0x7F shows as '.' like 0x00 and 0x80 and above. Six bytes leave 10 hex columns, padded as 30
  // plus 2 spaces.
  unsigned char edge[] = {0x7E, 0x7F, 0x80, 0xFF, 0x00, 0x41};
  RSECWRDT_HEXTRC(edge, 6, 0);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(without_location(captured_texts())[0],
            "RSecWrdt:     00000000 7E 7F 80 FF 00 41" + std::string(32, ' ') + "~....A" + std::string(10, ' '));
}

TEST_F(StoreTrace, HexDumpOfASecretShowsNoByteOfIt) {
  RSecWrdtSetTraceCallback(capture, 3);
  const char secret[] = "password=hunter2-and-more-of-it";
  // The SECRET variant masks every byte, so 31 bytes give one full masked row and 15 masked bytes
  // on the second.
  RSECWRDT_HEXTRC_SECRET(secret, (unsigned)strlen(secret));
  ASSERT_EQ(captured.size(), 2u);
  for (const Captured &c : captured) {
    EXPECT_EQ(c.text.find("hunter"), std::string::npos);
    EXPECT_EQ(c.text.find("68"), std::string::npos); // 'h'
  }
  std::string stars;
  for (int i = 0; i < 15; ++i)
    stars += "** ";
  EXPECT_NE(captured[1].text.find("00000010 " + stars + std::string(4, ' ') + std::string(15, '*') + "  ["),
            std::string::npos);
}

TEST_F(StoreTrace, HexDumpEdgeCases) {
  // Not traced below level 3: nothing, not even for NULL.
  ct_level = 2;
  RSECWRDT_HEXTRC(nullptr, 4, 0);
  RSECWRDT_HEXTRC("abc", 3, 0);
  EXPECT_EQ(trace().find("RSecWrdt"), std::string::npos);

  ct_level = 3;
  RSECWRDT_HEXTRC(nullptr, 4, 0);
  // A zero length prints no data row at all.
  RSECWRDT_HEXTRC("abc", 0, 0);
  std::string t = trace();
  EXPECT_NE(t.find("RSecWrdt: Binary dump: Incoming data are NULL [test_rsecwtrc.cpp "), std::string::npos);
  EXPECT_EQ(t.find("00000000"), std::string::npos);
  RSECWRDT_HEXTRC("abc", 3, 0);
  EXPECT_NE(trace().find("RSecWrdt:     00000000 61 62 63"), std::string::npos);
}

TEST_F(StoreTrace, LowMemoryDropsMessagesAndSaysSo) {
  Outcome o = RunProbe([] {
    RSECWRDT_TRC(0, "kept");
    rsecwrdt_failAllocationAfter(1);
    // After the failure, later texts reach neither the trace nor the message, and the call's rc
    // turns into RSEC_WRDT_NO_MEMORY although the body returned 0.
    RSECWRDT_TRC(0, "lost");
    RSECWRDT_TRC(0, "lost too");
    return 0;
  });
  EXPECT_EQ(o.rc, RSEC_WRDT_NO_MEMORY);
  std::string t = trace();
  EXPECT_NE(t.find("RSecWrdt: kept"), std::string::npos);
  EXPECT_EQ(t.find("lost"), std::string::npos);
  EXPECT_NE(t.find("*** ERROR => RSecWrdt is currently in low-memory state, therefore the trace message that "
                   "was supposed to be created now cannot be rendered completely"),
            std::string::npos);
}

TEST_F(StoreTrace, AccountingReportsMisuseOfTheAllocator) {
  // With accounting on, a guard byte follows each block: 'X' after a char block and 0xFA after a
  // byte block.
  rsecwrdt_activateMemoryCheck(1);
  char *chars = RSECWRDT_ALLOC_CHARS(5);
  unsigned bytes_line = __LINE__ + 1;
  unsigned char *bytes = (unsigned char *)RSECWRDT_ALLOC_BYTES(10);
  ASSERT_TRUE(chars && bytes);
  EXPECT_EQ(chars[5], 'X');
  EXPECT_EQ(bytes[10], 0xFA);

  bytes[10] = 0; // one byte behind the allocation
  RSECWRDT_FREE(bytes);
  EXPECT_NE(trace().find("Memory allocated by test_rsecwtrc.cpp " + std::to_string(bytes_line) +
                         " has been corrupted"),
            std::string::npos);
  // Returns 1 because of the corruption error flag. The still-open chars block is listed as U(5);
  // byte blocks show as R.
  EXPECT_EQ(rsecwrdt_checkMemoryState(), 1); // the error flag, and chars is still open
  std::string t = trace();
  EXPECT_NE(t.find("Memory still allocated at checkpoint; allocated as U(5) from test_rsecwtrc.cpp "),
            std::string::npos);

  // Activating again resets the state, so the next check returns 0.
  rsecwrdt_activateMemoryCheck(1);
  EXPECT_EQ(rsecwrdt_checkMemoryState(), 0);
  RSECWRDT_FREE(nullptr);
  EXPECT_NE(trace().find("Attempt to free NULL pointer"), std::string::npos);
  EXPECT_EQ(rsecwrdt_checkMemoryState(), 1);

  rsecwrdt_activateMemoryCheck(1);
  void *p = RSECWRDT_ALLOC_BYTES(3);
  RSECWRDT_FREE(p);
  unsigned again = __LINE__ + 1;
  RSECWRDT_FREE(p); // not freed a second time: only reported
  EXPECT_NE(trace().find("Free for unallocated memory from test_rsecwtrc.cpp " + std::to_string(again)),
            std::string::npos);
  void *open = RSECWRDT_ALLOC_BYTES(7);
  rsecwrdt_checkMemoryState();
  EXPECT_NE(trace().find("allocated as R(7) from test_rsecwtrc.cpp "), std::string::npos);

  // With accounting off, frees are plain and leave no error, so the check returns 0.
  rsecwrdt_activateMemoryCheck(0);
  RSECWRDT_FREE(open);
  RSECWRDT_FREE(chars);
  EXPECT_EQ(rsecwrdt_checkMemoryState(), 0);
}

TEST_F(StoreTrace, AllocationFailureStartsTheLowMemoryState) {
  rsecwrdt_failAllocationAfter(1);
  // After the first failure every request is refused until the state is reset.
  EXPECT_EQ(RSECWRDT_ALLOC_BYTES(10), nullptr);
  EXPECT_EQ(RSECWRDT_ALLOC_CHARS(4), nullptr);
  std::string t = trace();
  EXPECT_NE(t.find("Dynamic allocation of 10 bytes failed"), std::string::npos);
  EXPECT_NE(t.find("New request for memory not executed because low-memory situation occurred previously"),
            std::string::npos);
  EXPECT_EQ(rsecwrdt_memory_check_lowmem, 1);
  // Clears the low-memory state so allocations succeed again.
  resetMemoryManagementErrorFlagsForAPIEntryLevel();
  void *p = RSECWRDT_ALLOC_CHARS(4);
  EXPECT_NE(p, nullptr);
  RSECWRDT_FREE(p);

  rsecwrdt_failAllocationAfter(1);
  EXPECT_EQ(RSECWRDT_ALLOC_CHARS(4), nullptr);
  EXPECT_NE(trace().find("Dynamic allocation of 4 characters failed"), std::string::npos);

  // The accounting record is the second malloc: the memory is still given.
  rsecwrdt_activateMemoryCheck(1);
  rsecwrdt_failAllocationAfter(2);
  p = RSECWRDT_ALLOC_BYTES(6);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(rsecwrdt_memory_check_lowmem, 1);
  EXPECT_NE(trace().find("Memory management structure cannot be allocated"), std::string::npos);
  rsecwrdt_activateMemoryCheck(0);
  RSECWRDT_FREE(p);
}

TEST(StoreStrings, BlankAndCopy) {
  struct Case {
    const char *text;
    int empty;
  };
  const Case cases[] = {{nullptr, 1}, {"", 1}, {" \t\n\v\f\r", 1}, {" x ", 0}, {"\xA0", 0}, {"0", 0}};
  for (const Case &c : cases) {
    // Null, empty and whitespace-only count as empty, while a 0xA0 byte or "0" does not.
    EXPECT_EQ(isNullOrEmptyString(c.text), c.empty) << (c.text ? c.text : "NULL");
    EXPECT_EQ(isNotNullOrEmptyString(c.text), !c.empty);
  }
  EXPECT_EQ(myStrdupU(nullptr), nullptr);
  char *copy = myStrdupU("abc");
  EXPECT_STREQ(copy, "abc");
  // The copy is released here with plain free.
  free(copy);
}

} // namespace
