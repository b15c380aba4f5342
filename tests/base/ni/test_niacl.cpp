// Access control lists of listen handles: the text reader, first match and
// the default verdict, the last known good list, files (not those other
// users could plant), the dump and the check on the accept path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/ni/nixxacl.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/rawframe.h"
#include "tests/support/child.h"
#include "tests/support/planted.h"

namespace {

// Each test gets a fresh listen handle in lis_. The Check, Dump and Connect helpers all act on
// that one handle, so a list loaded early in a test stays in force for every later step of that
// test until another load replaces it.
class NiAclTest : public nitest::NiStarted {
protected:
  void SetUp() override {
    NiStarted::SetUp();
    port_ = 0xFFFF;
    // The port is passed by address and the call writes the bound port back into port_. Connect
    // later dials that port.
    ASSERT_EQ(NiServerHandleForPort(&port_, &lis_), 0);
  }

  // Converts the text with nitest::Addr and asks the listen handle's list for a verdict. The tests
  // expect 0 for permit and NIEACLDENY for deny. With no list loaded, NiAclCheckAddr returns
  // NIEINVAL instead.
  NI_RC Check(const char *addr) {
    NI_NODEADDR a = nitest::Addr(addr);
    return NiAclCheckAddr(lis_, &a);
  }

  // The buffer is zero-filled and sized for NI_ACL_MAX_RULES lines of up to 256 bytes each.
  // Returning buf.c_str() cuts the string at the first zero, so the result ends where the dump's
  // text ends, without the unused tail.
  std::string Dump() {
    std::string buf(NI_ACL_MAX_RULES * 256, '\0');
    EXPECT_EQ(NiAclDump(lis_, nullptr, buf.data(), static_cast<int>(buf.size())), 0);
    return buf.c_str();
  }

  // A TCP client of the listen handle on the IPv4 loopback.
  int Connect() {
    int s = rawframe::Peer::ConnectTcp(port_);
    EXPECT_GE(s, 0);
    return s;
  }

  uint16_t port_ = 0;
  NI_HDL lis_ = -1;
};

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(NiAclTest, FirstMatchingRuleDecidesAndUnmatchedAddressesAreRefused) {
  // At trace level 1 the default-deny line is still written, which the check below relies on.
  Level(1);
  ASSERT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8\n", nullptr), 0);
  EXPECT_EQ(Check("::ffff:10.1.2.3"), 0);
  EXPECT_EQ(Check("::ffff:192.168.1.1"), NIEACLDENY);
  EXPECT_TRUE(Has(Trace(), "NiAcl::checkAddress: 192.168.1.1 -> deny (no rule matched, count=1)")) << Trace();
  // An IPv4 rule never matches an IPv6 peer.
  EXPECT_EQ(Check("fd00:9::2"), NIEACLDENY);

  // This text has no final line feed, so it also shows that the last line is read.
  ASSERT_EQ(NiAclCreate(lis_, "deny 10.1.2.3\npermit 10.0.0.0/8", nullptr), 0);
  EXPECT_EQ(Check("::ffff:10.1.2.3"), NIEACLDENY);
  EXPECT_EQ(Check("::ffff:10.1.2.4"), 0);
  EXPECT_EQ(NiAclGetStatus(lis_), 0);
}

// Rule 1 traces only from level 3 and rule 2 from level 1. At level 2 a hit on rule 1 writes no
// line; at level 3 it does.
TEST_F(NiAclTest, MatchesAreTracedFromTheRuleTraceLevel) {
  ASSERT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8 3\ndeny 192.168.0.0/16 1\n", nullptr), 0);
  Level(2);
  ClearTrace();
  EXPECT_EQ(Check("::ffff:10.1.2.3"), 0);
  EXPECT_FALSE(Has(Trace(), "NiAcl::checkAddress: 10.1.2.3")) << Trace();
  Level(3);
  EXPECT_EQ(Check("::ffff:10.1.2.3"), 0);
  EXPECT_TRUE(Has(Trace(), "NiAcl::checkAddress: 10.1.2.3 -> permit ")) << Trace();
  // count=2 is the second hit on rule 1: the check at level 2 was counted although nothing was
  // traced.
  EXPECT_TRUE(Has(Trace(), "(count=2,rule=1,line=1)")) << Trace();
  Level(1);
  ClearTrace();
  EXPECT_EQ(Check("::ffff:192.168.4.4"), NIEACLDENY);
  EXPECT_TRUE(Has(Trace(), "(count=1,rule=2,line=2)")) << Trace();
}

TEST_F(NiAclTest, TextsThatLoadAndTextsThatAreRefused) {
  // The trace-level token "4" sits past NI_ACL_LINE_MAX, so the reader never reaches it. The line
  // loads, although the "trace level 4" row shows that a readable 4 is refused.
  const std::string longLine = "permit 10.0.0.0/8" + std::string(NI_ACL_LINE_MAX, ' ') + "4";
  struct Case {
    const char *name;
    std::string text;
    NI_RC rc;
    const char *trace;
  } cases[] = {
      {"verdicts in any case", "PERMIT 10.0.0.0/8\nDeny 192.168.1.1 1\n", 0, ""},
      {"comments and empty lines", "# hosts\n\npermit 10.0.0.0/8 # the net\n   \r\n", 0, ""},
      {"last line without line feed", "deny 10.1.2.3\npermit 10.0.0.0/8", 0, ""},
      {"past the line limit is not read", longLine, 0, ""},
      {"tabs between tokens", "permit\t10.0.0.0/8\t2", 0, ""},
      {"allow", "allow 10.0.0.0/8", NIEINVAL, "unexpected permission 'allow' in line 1."},
      {"trace level 0", "permit 10.0.0.0/8 0", NIEINVAL, "invald tracelevel '0' (min=1, max=3) in 'permit"},
      {"trace level 4", "permit 10.0.0.0/8\n  permit 10.0.0.0/8 4", NIEINVAL,
       "invald tracelevel '4' (min=1, max=3) in 'permit 10.0.0.0/8 4' line 2."},
      {"blanks and a comment", "permit 10.0.0.0/8\n   # later\n", NIEINVAL,
       "missing token 'permit|deny' in '# later' line 2."},
      {"verdict only", "deny", NIEINVAL, "missing token 'addr/mask' in 'deny' line 1."},
      {"bad address", "permit 10.0.0.300", NIEINVAL, "invalid address/mask  '10.0.0.300' in line 1."},
      {"only comments", "# one\n\n#two\r\n", NIEINVAL, "empty ACL applied to hdl"},
      {"nothing", "", NIEINVAL, "empty ACL applied to hdl"},
  };
  // Each case gets its own listen handle, so a list loaded or failed by one case cannot act as the
  // last known good list of the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Level(1);
    ClearTrace();
    NI_HDL lis = -1;
    uint16_t port = 0xFFFF;
    ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
    EXPECT_EQ(NiAclCreate(lis, c.text.c_str(), nullptr), c.rc);
    // A failed load leaves its code as the handle's status, so both calls must return the same
    // value.
    EXPECT_EQ(NiAclGetStatus(lis), c.rc);
    // Every refusal also traces the incomplete-list line, except the empty-list refusal, which has
    // no loaded rules to report.
    if (c.rc != 0 && std::string(c.trace) != "empty ACL applied to hdl") {
      EXPECT_TRUE(Has(Trace(), "incomplete ACL (rules=")) << Trace();
    }
    // Rows that load expect "", which any trace contains, so this check only has effect for
    // refusals.
    EXPECT_TRUE(Has(Trace(), c.trace)) << Trace();
    NiCloseHandle(lis);
  }
}

TEST_F(NiAclTest, CarriageReturnsLoadLikeLineFeeds) {
  ASSERT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8\r\ndeny 10.1.2.3 3\r\n", nullptr), 0);
  const std::string crlf = Dump();
  ASSERT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8\ndeny 10.1.2.3 3\n", nullptr), 0);
  // Lines ended by "\r\n" must dump exactly like lines ended by "\n". The "2: deny " check shows
  // the carriage returns did not add an extra rule.
  EXPECT_EQ(Dump(), crlf);
  EXPECT_TRUE(Has(crlf, "2: deny ")) << crlf;
}

TEST_F(NiAclTest, TheRuleAfterTheLastSlotFailsTheLoad) {
  std::string text;
  for (int i = 0; i < NI_ACL_MAX_RULES + 1; ++i)
    text += "deny 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  Level(1);
  EXPECT_EQ(NiAclCreate(lis_, text.c_str(), nullptr), NIEINTERN);
  EXPECT_TRUE(Has(Trace(), "NiAcl::appendRule: ACL overflow, rule = 256, max size = 256")) << Trace();
  EXPECT_TRUE(Has(Trace(), "incomplete ACL (rules=256)")) << Trace();
  // The rules before the failing line stay in force.
  EXPECT_EQ(Check("::ffff:10.0.0.255"), NIEACLDENY);
  EXPECT_TRUE(Has(Dump(), "256: deny ")) << Dump();
}

// Two checks give the permit rule two hits. The bad text fails with NIEACLLOAD, not NIEINVAL, and
// the status stays 0 because the old list remains in force, hit counts included. A flush then
// zeroes the counts but keeps the rule.
TEST_F(NiAclTest, ABadTextKeepsTheLastGoodListWithItsHitCounts) {
  ASSERT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8\n", nullptr), 0);
  EXPECT_EQ(Check("::ffff:10.1.2.3"), 0);
  EXPECT_EQ(Check("::ffff:10.1.2.4"), 0);
  Level(1);
  EXPECT_EQ(NiAclCreate(lis_, "allow 192.168.0.0/16\n", nullptr), NIEACLLOAD);
  EXPECT_TRUE(Has(Trace(), "can not load new ACL, keeping 'last known good'")) << Trace();
  EXPECT_EQ(NiAclGetStatus(lis_), 0);
  EXPECT_TRUE(Has(Dump(), "(count=2,line 1)")) << Dump();
  EXPECT_EQ(Check("::ffff:10.1.2.3"), 0);
  EXPECT_EQ(Check("::ffff:192.168.1.1"), NIEACLDENY);
  ASSERT_EQ(NiAclFlush(lis_), 0);
  EXPECT_TRUE(Has(Dump(), "(count=0,line 1)")) << Dump();
}

TEST_F(NiAclTest, ABadTextOverAFailedListLeavesTheNewFailedList) {
  EXPECT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8\nallow 10.1.0.0/16\n", nullptr), NIEINVAL);
  EXPECT_EQ(Check("::ffff:10.1.2.3"), 0);
  EXPECT_EQ(NiAclCreate(lis_, "deny 10.1.2.3\npermit 10.0.0.0/8 9\n", nullptr), NIEINVAL);
  EXPECT_EQ(NiAclGetStatus(lis_), NIEINVAL);
  EXPECT_EQ(Check("::ffff:10.1.2.3"), NIEACLDENY);
  EXPECT_EQ(Check("::ffff:10.1.2.4"), NIEACLDENY); // rule 2 never loaded
}

TEST_F(NiAclTest, ListsFromFiles) {
  const std::string file = dir_ + "/acl";
  // The file mixes a "\r\n" comment line with a last line that has no line feed. Both must load as
  // they would from a string.
  std::ofstream(file) << "# from a file\r\npermit 10.0.0.0/8\ndeny 10.1.2.3"; // no final line feed
  ASSERT_EQ(NiAclCreate(lis_, nullptr, file.c_str()), 0);
  EXPECT_EQ(Check("::ffff:10.1.2.3"), 0);
  EXPECT_TRUE(Has(Dump(), "2: deny ")) << Dump();

  Level(1);
  ClearTrace();
  // A missing file over the good list: the good list stays.
  EXPECT_EQ(NiAclCreate(lis_, nullptr, (dir_ + "/none").c_str()), NIEACLLOAD);
  EXPECT_TRUE(Has(Trace(), "could not open ACL file '" + dir_ + "/none'.")) << Trace();
  EXPECT_EQ(NiAclDelete(lis_), 0);
  EXPECT_EQ(NiAclCreate(lis_, nullptr, (dir_ + "/none").c_str()), NIEINTERN);
  EXPECT_EQ(NiAclGetStatus(lis_), NIEINTERN);
  // A zero byte ends its line's text, not the file's.
  const std::string nul = std::string("deny 10.1.2.3\n") + '\0' + "x\npermit 10.0.0.0/8\n";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << nul;
  EXPECT_EQ(NiAclCreate(lis_, nullptr, file.c_str()), 0);
  EXPECT_TRUE(Has(Dump(), "2: permit 10.0.0.0/8 (count=0,line 3)")) << Dump();
}

// A list file another user could have placed or changed is not read: it
// fails like one that cannot be opened (NIEINTERN, or NIEACLLOAD over a
// good list, which stays), with the file and the reason in the error
// information and the trace. The planted list would let every peer in. The
// user's own file and one of root load. Each load runs in a child with a
// bound (a FIFO blocked a plain open) and, for some rows, with uid 65534 as
// the effective user.
TEST_F(NiAclTest, ListsOthersCouldPlantAreRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to plant files of uid 65534";
  // Mode 01777 makes the directory writable by everyone, with the sticky bit set, so files owned
  // by other users can be placed in it.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const std::string own = dir_ + "/own";
  const std::string path = dir_ + "/acl";
  const char kAll[] = "permit 0.0.0.0/0\n";
  ASSERT_TRUE(nitest::WriteFile(own, kAll));
  for (const kuvtest::PlantedFile &r : kuvtest::PlantedFiles()) {
    SCOPED_TRACE(r.what);
    // Each row plants the list file in a different way. r.reader, when nonzero, is the effective
    // user the child takes. r.why is null for files that must load, or the expected reason for
    // refusal.
    ASSERT_TRUE(kuvtest::Plant(r, path, own, [&] { ASSERT_TRUE(nitest::WriteFile(path, kAll)); }));
    Level(1);
    ClearTrace();
    // The load runs in a child process, so the seteuid below does not change the test process's
    // user. The 5 passed after the lambda is the bound on the child's run.
    kuvtest::ChildResult c = kuvtest::RunInChild(
        [&] {
          if (r.reader != 0 && seteuid(r.reader) != 0)
            return 9;
          // A good list is loaded first, so loading the planted file tests the
          // keep-last-known-good path.
          NITEST_STEP(1, NiAclCreate(lis_, "permit 10.0.0.0/8\n", nullptr) == 0);
          NI_RC over_good = NiAclCreate(lis_, nullptr, path.c_str());
          NI_RC outside = Check("::ffff:192.168.1.1");
          if (r.why == nullptr) {
            NITEST_STEP(2, over_good == 0);
            NITEST_STEP(3, outside == 0);
            return 0;
          }
          const std::string want = "NiIAclReadFile: ACL file '" + path + "' refused: " + r.why;
          // The error fields and the trace are printed before the checks, so the output of a
          // failing row shows what was recorded.
          fprintf(stderr, "error %s: %s\ntrace %s\n", Field(ERR_FLD_RC).c_str(), Field(ERR_FLD_DETAIL).c_str(),
                  Trace().c_str());
          NITEST_STEP(4, over_good == NIEACLLOAD);
          NITEST_STEP(5, outside == NIEACLDENY);
          // The good list is still in force: its 10/8 permit holds, and the outside address is
          // denied.
          NITEST_STEP(6, Check("::ffff:10.1.2.3") == 0);
          NITEST_STEP(7, Field(ERR_FLD_DETAIL) == want);
          NITEST_STEP(8, Has(Trace(), want));
          // Without a good list to fall back on.
          NITEST_STEP(9, NiAclDelete(lis_) == 0);
          ErrClear();
          NITEST_STEP(10, NiAclCreate(lis_, nullptr, path.c_str()) == NIEINTERN);
          NITEST_STEP(11, NiAclGetStatus(lis_) == NIEINTERN);
          NITEST_STEP(12, Check("::ffff:192.168.1.1") == NIEACLDENY);
          NITEST_STEP(13, Field(ERR_FLD_RC) == std::to_string(NIEINTERN));
          NITEST_STEP(14, Field(ERR_FLD_DETAIL) == want);
          return 0;
        },
        5);
    EXPECT_EQ(c.code, 0) << c.output;
  }
}

// Before any list is loaded, every call that needs one returns NIEINVAL. For the check, the
// missing list is reported before the null address.
TEST_F(NiAclTest, ArgumentsAndHandlesThatAreRefused) {
  ErrClear();
  EXPECT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8", "/tmp/x"), NIEINVAL);
  EXPECT_TRUE(Has(Field(ERR_FLD_DETAIL), "NiAclCreate: parameter invalid (pAclString != NULL && pAclFile != NULL)"));
  EXPECT_EQ(NiAclCreate(lis_, nullptr, nullptr), NIEINVAL);
  EXPECT_TRUE(Has(Field(ERR_FLD_DETAIL), "parameter invalid (pAclString == NULL && pAclFile == NULL)"));
  EXPECT_EQ(NiAclCheckAddr(lis_, nullptr), NIEINVAL);
  EXPECT_TRUE(Has(Field(ERR_FLD_DETAIL), "parameter invalid (pHdl->lis.mAcl == NULL)"));
  EXPECT_EQ(NiAclFlush(lis_), NIEINVAL);
  EXPECT_EQ(NiAclGetStatus(lis_), NIEINVAL);
  EXPECT_EQ(NiAclDelete(lis_), NIEINVAL);
  ASSERT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8", nullptr), 0);
  // Once a list exists, the null address is what gets reported.
  EXPECT_EQ(NiAclCheckAddr(lis_, nullptr), NIEINVAL);
  EXPECT_TRUE(Has(Field(ERR_FLD_DETAIL), "NiIAclCheckAddr: parameter invalid (pNodeAddr == NULL)"));
  char buf[8];
  // A buffer length of 0 is refused.
  EXPECT_EQ(NiAclDump(lis_, nullptr, buf, 0), NIEINVAL);
  // 2047 is not an open handle here, so the call fails on the handle number itself.
  EXPECT_EQ(NiAclCreate(2047, "permit 10.0.0.0/8", nullptr), NIEINVAL);
  EXPECT_TRUE(Has(Field(ERR_FLD_DETAIL), "NiAclCreate: invalid hdl 2047"));

  // The list is deleted first, so the accept is not subject to it. The accepted connection handle
  // is then refused as not being a listen handle.
  ASSERT_EQ(NiAclDelete(lis_), 0);
  int client = Connect();
  NI_HDL con = -1;
  ASSERT_EQ(NiAcceptEx(lis_, 5000, &con, nullptr, nullptr), 0);
  EXPECT_EQ(NiAclCreate(con, "permit 10.0.0.0/8", nullptr), NIEINVAL);
  EXPECT_TRUE(Has(Field(ERR_FLD_DETAIL), "parameter invalid (pHdl->mType != NI_LISTEN)"));
  NiCloseHandle(con);
  close(client);
}

TEST_F(NiAclTest, ADumpIntoASmallBufferEndsWithACutMarker) {
  ASSERT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8\ndeny 10.1.2.3\n", nullptr), 0);
  char small[10];
  // A 10-byte buffer holds 9 characters and the terminating zero, so the cut marker itself is
  // shortened to "< truncat".
  ASSERT_EQ(NiAclDump(lis_, nullptr, small, sizeof small), 0);
  EXPECT_STREQ(small, "< truncat");
  const std::string all = Dump();
  EXPECT_EQ(all.rfind("1: permit ", 0), 0u) << all;
  EXPECT_TRUE(Has(all, " (count=0,line 1)\n2: deny ")) << all;
  // Room for the first line only: the marker follows it, cut to the rest.
  const size_t first = all.find('\n') + 1;
  // The buffer holds the first line plus 6 bytes: 5 characters of the marker ("< tru") and the
  // zero. The 'z' fill shows that c_str() stops at the zero the dump writes, not at the end of the
  // buffer.
  std::string buf(first + 6, 'z');
  ASSERT_EQ(NiAclDump(lis_, nullptr, buf.data(), static_cast<int>(buf.size())), 0);
  EXPECT_EQ(std::string(buf.c_str()), all.substr(0, first) + "< tru");
  // Into a trace file.
  Level(2);
  ClearTrace();
  // Given a trace file and no buffer, the dump goes to the trace at level 2.
  EXPECT_EQ(NiAclDump(lis_, &tf, nullptr, 0), 0);
  EXPECT_TRUE(Has(Trace(), all.substr(0, first))) << Trace();
}

TEST_F(NiAclTest, TheAcceptRefusesAPeerTheListDeniesAndClosesItsHandle) {
  ASSERT_EQ(NiAclCreate(lis_, "permit 10.0.0.0/8\n", nullptr), 0);
  Level(2);
  int client = Connect();
  NI_HDL con = -7;
  NI_NODEADDR peer = {};
  uint16_t peerPort = 0;
  // On an ACL refusal, con keeps its -7 because no handle is returned. The peer address and port
  // are still filled in.
  EXPECT_EQ(NiAcceptEx(lis_, 5000, &con, &peer, &peerPort), NIEACLDENY);
  EXPECT_EQ(con, -7);
  EXPECT_EQ(nitest::Hex(peer), nitest::Hex(nitest::Addr("::ffff:127.0.0.1")));
  EXPECT_NE(peerPort, 0);
  EXPECT_TRUE(Has(Trace(), "ACL permission denied for 127.0.0.1 (rc=-25)")) << Trace();
  // The refused connection is closed.
  char c;
  // recv returning 0 means the client saw end of file, so the library closed the refused
  // connection.
  EXPECT_EQ(recv(client, &c, 1, 0), 0);
  close(client);

  // Replacing the list with one that covers 127/8 lets the same loopback client through.
  ASSERT_EQ(NiAclCreate(lis_, "permit 127.0.0.0/8\n", nullptr), 0);
  client = Connect();
  ASSERT_EQ(NiAcceptEx(lis_, 5000, &con, nullptr, nullptr), 0);
  NiCloseHandle(con);
  close(client);
  // Closing the listen handle frees its list (leak checkers see the rest).
  EXPECT_EQ(NiCloseHandle(lis_), 0);
}

} // namespace
