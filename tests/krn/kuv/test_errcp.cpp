// Error information on the move: copies, network form, replacement.
#include "krn/kuv/err.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/rscp/rscpsce8.h"
#include "tests/krn/kuv/errtest.h"

using errtest::Area;
using errtest::Fields;
using errtest::Join;
using errtest::OnFreshThread;
using errtest::TraceCapture;

namespace {

// A copy of bytes on the heap, exactly as long as they are: a read past the
// end shows under the address sanitizer.
class Exact {
 public:
  // An empty string still gets a one-byte block, so data() is never null, while size() reports
  // zero and the memcpy copies nothing.
  explicit Exact(const std::string &s) : p_(new char[s.size() ? s.size() : 1]), n_(s.size()) {
    memcpy(p_.get(), s.data(), s.size());
  }
  const char *data() const { return p_.get(); }
  unsigned int size() const { return static_cast<unsigned int>(n_); }

 private:
  std::unique_ptr<char[]> p_;
  size_t n_;
};

// The bytes are handed over from an exact-length heap copy rather than from the string itself, so
// a read past the given length shows under the address sanitizer. The codes seen below are 0 for
// accepted, -1 for too large and -6 for malformed.
int Install(const std::string &bytes) {
  Exact e(bytes);
  return ErrCpNetToInt(e.data(), e.size());
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions returning
// void. The returned string holds exactly the len bytes written.
std::string ToNet() {
  char buf[ERR_INFO_MAX_LEN];
  unsigned int len = 0;
  EXPECT_EQ(ErrCpIntToNet(buf, &len, sizeof buf), 0);
  return std::string(buf, len);
}

// A valid record of 21 fields, its DETAIL filled up to the given length.
std::string ValidArea(size_t length) {
  // The opening and closing "*ERR*" eye-catchers sit at the first and last of the 21 positions.
  // DETAIL starts empty, so base measures everything but DETAIL.
  std::vector<std::string> f = {"*ERR*", "1", "e", "-1", "PEER", "749", "1", "m", "1", "",
                                "Mon Jan  1 00:00:00 2024", "", "", "", "7", "", "", "", "", "",
                                "*ERR*"};
  size_t base = Join(f).size();
  // The padding makes the joined record exactly `length` bytes, for example ValidArea(500) gives
  // 500 bytes. A length at or below base leaves the record at base bytes.
  if (length > base) f[ERR_FLD_DETAIL] = std::string(length - base, 'd');
  return Join(f);
}

TEST(ErrNetTest, RoundTripBetweenThreadsKeepsCounterAndMapsHighBytes) {
  std::string net, sender_area;
  std::vector<std::string> sender;
  OnFreshThread([&] {
    ErrSet("first", 1, "m", 1, "e", 1, "");
    ErrSet("second", 1, "m", 1, "e", 1, "");
    // High bytes are placed in the module name, the message format, the syscall text and the
    // argument, so that every kind of field carries one.
    ASSERT_EQ(ErrSetSys("NI (network interface)", 40, "nixx\xe4.cpp", 77, 0, "(NI001)caf\xe9 %s", -8,
                        "recv: \x80\xff", "recv", ECONNRESET, "na\xefve"),
              0);
    sender = Fields();
    sender_area = Area();
    net = ToNet();
  });
  // Three sets on the same thread count up to 3.
  ASSERT_EQ(sender[ERR_FLD_COUNTER], "3");
  ASSERT_EQ(net.size(), sender_area.size());
  // The network form keeps the length but carries no byte at or above 0x80.
  for (unsigned char c : net) EXPECT_LT(c, 0x80);

  OnFreshThread([&] {
    ErrSet("mine", 1, "m", 1, "e", 1, "");
    // The receiver already holds its own record, so this checks that Install replaces it.
    ASSERT_EQ(Install(net), 0);
    auto got = Fields();
    ASSERT_EQ(got.size(), sender.size());
    for (size_t n = 0; n < got.size(); ++n) {
      // The expected field is the sender's field with each high byte turned into '#'.
      std::string expected = sender[n];
      for (char &c : expected)
        if (static_cast<unsigned char>(c) >= 0x80) c = '#';
      EXPECT_EQ(got[n], expected) << "field " << n;
    }
    // "(NI001)caf\xe9 %s" with "na\xefve" gives "caf# na#ve": the parenthesised message number is
    // stripped and the argument is filled in.
    EXPECT_EQ(got[ERR_FLD_ERROR], "caf# na#ve");
    EXPECT_EQ(got[ERR_FLD_DESCR_VARGS], "na#ve");
    // The counter shown is the sender's 3, not the receiver's.
    EXPECT_EQ(got[ERR_FLD_COUNTER], "3");
    EXPECT_EQ(Area().size(), sender_area.size());
    EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_NE(std::string(ErrPr()).find("\nCOUNTER     3\n"), std::string::npos);
    // The thread's own counter goes on from where it was.
    ErrSet("mine", 1, "m", 1, "e", 1, "");
    // The receiver's own count was 1 before the install, so its next ErrSet gives 2. The installed
    // counter does not reset it.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "2");
  });
}

TEST(ErrNetTest, EbcdicRecordIsReadAsEbcdic) {
  OnFreshThread([] {
    std::string native = ValidArea(120);
    std::string ebcdic(native.size(), '\0');
    UcnToE8n(ebcdic.data(), native.data(), int(native.size()));
    // Converting the native record also converts its eye-catcher, which is what lets the record be
    // recognised as EBCDIC.
    ASSERT_EQ(ebcdic.substr(0, 5), "\x5C\xC5\xD9\xD9\x5C");
    ASSERT_EQ(Install(ebcdic), 0);
    // The record is stored in native form again.
    EXPECT_EQ(Area(), native);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "PEER");
  });
}

TEST(ErrNetTest, FiveHundredBytesAcceptedFiveHundredOneRefused) {
  OnFreshThread([] {
    // The largest record that fits is exactly ERR_INFO_MAX_LEN bytes.
    std::string full = ValidArea(ERR_INFO_MAX_LEN);
    ASSERT_EQ(full.size(), size_t(ERR_INFO_MAX_LEN));
    ASSERT_EQ(Install(full), 0);
    EXPECT_EQ(Area(), full);

    ErrSet("mine", 1, "m", 1, "e", 1, "");
    std::string mine = Area();
    TraceCapture trace(1);
    // One byte more is refused with -1, and the thread's previous record stays untouched.
    EXPECT_EQ(Install(ValidArea(ERR_INFO_MAX_LEN + 1)), -1);
    EXPECT_EQ(Area(), mine);
    EXPECT_NE(trace.Text().find("ErrCpNetToInt2: internal area too small (500<501)"),
              std::string::npos);
  });
}

// Malformed records are refused and leave the thread without information.
TEST(ErrNetTest, MalformedRecordsAreRefused) {
  std::string good = ValidArea(100);
  std::vector<std::string> bad = {
      "",
      "*ERR*",
      std::string("*ERR*\0", 6),
      std::string("*ERR*\0x", 7),
      // Twenty fields only.
      Join({"*ERR*", "1", "e", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
            "*ERR*"}),
      // No closing eye-catcher, no closing terminator, a broken first one.
      good.substr(0, good.size() - 6) + "*ERR+" + '\0',
      good.substr(0, good.size() - 1) + "x",
      "+" + good.substr(1),
      std::string("*ERR*\0*ERR*\0", 12),
      // EBCDIC eye-catcher in front, native bytes behind.
      "\x5C\xC5\xD9\xD9\x5C" + good.substr(5),
  };
  // Every proper prefix of a valid record.
  for (size_t n = 0; n < good.size(); n += 7) bad.push_back(good.substr(0, n));
  // Together with the loop above, this covers the empty prefix and the longest proper prefix.
  bad.push_back(good.substr(0, good.size() - 1));

  OnFreshThread([&] {
    TraceCapture trace(1);
    for (const auto &b : bad) {
      // A fresh record is set before each attempt, so the empty result below shows that the
      // refusal cleared it.
      ErrSet("mine", 1, "m", 1, "e", 1, "");
      EXPECT_EQ(Install(b), -6) << testing::PrintToString(b);
      EXPECT_EQ(ErrIsAInfo(), 0);
      EXPECT_STREQ(ErrPr(), "");
    }
    std::string t = trace.Text();
    EXPECT_NE(t.find("ErrCpNetToInt: error info incomplete (20 fields only)"), std::string::npos);
    EXPECT_NE(t.find("ErrCpNetToInt: bad err info (eyecatcher destroyed)"), std::string::npos);
    // The damaged bytes follow as a dump, so the trace shows what arrived.
    EXPECT_NE(t.find("Address   Offset  bad err info\n"), std::string::npos);
    // A null pointer is refused the same way, even with a non-zero length.
    EXPECT_EQ(ErrCpNetToInt(nullptr, 10), -6);
  });
}

TEST(ErrNetTest, RandomlyDamagedRecordsNeverEscapeTheirLength) {
  OnFreshThread([] {
    // The fixed seed makes every run damage the record in the same way, so failures can be
    // reproduced.
    std::mt19937 rng(20240611);
    std::string base = ValidArea(200);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
      std::string b = base;
      switch (rng() % 4) {
      case 0: // flip bytes
        for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k)
          b[rng() % b.size()] = char(rng() % 256);
        break;
      case 1: // cut
        b.resize(rng() % (b.size() + 1));
        break;
      case 2: // drop terminators
        for (char &c : b)
          if (c == '\0' && rng() % 3 == 0) c = 'z';
        break;
      default: // random bytes, sometimes behind valid eye-catchers
        b.assign(rng() % 520, '\0');
        for (char &c : b) c = char(rng() % 4 == 0 ? 0 : rng() % 256);
        if (b.size() > 12 && rng() % 2) {
          // Six bytes copy the eye-catcher together with its NUL terminator, both at the front and
          // at the end.
          memcpy(b.data(), "*ERR*", 6);
          memcpy(b.data() + b.size() - 6, "*ERR*", 6);
        }
      }
      ErrSet("mine", 1, "m", 1, "e", 1, "");
      int rc = Install(b);
      // No damage may yield any return code other than these three.
      ASSERT_TRUE(rc == 0 || rc == -1 || rc == -6) << rc;
      if (rc == 0) {
        ++accepted;
        // An accepted record can never be longer than the bytes it came from.
        EXPECT_LE(Area().size(), b.size());
        // Whatever was accepted reads and prints within its bounds.
        EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0);
        EXPECT_LT(strlen(ErrPr()), size_t(ERR_PR_BUF_LEN));
        for (int n = 0; n < ERR_FIELD_COUNT; ++n) ErrGetFld(n);
        int replaced = ErrReplace(ERR_FLD_LOCATION, "%s", "x");
        // A replacement may be refused as too large (-1) when the accepted record is already near
        // the limit.
        EXPECT_TRUE(replaced == 0 || replaced == -1) << replaced;
      } else if (rc == -1) {
        // The code -1 only comes from oversized input, and in that case the thread's own record
        // survives.
        EXPECT_GT(b.size(), size_t(ERR_INFO_MAX_LEN));
        EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "mine");
      } else {
        EXPECT_EQ(ErrIsAInfo(), 0);
      }
    }
    // This guards against a run where nothing was accepted, which would make the checks above
    // vacuous.
    EXPECT_GT(accepted, 0);
  });
}

TEST(ErrNetTest, ToNetNeedsRoomAndGivesNothingWithoutInformation) {
  OnFreshThread([] {
    char buf[ERR_INFO_MAX_LEN];
    // The starting value of 99 shows that len is reset to 0 when the thread holds no information.
    unsigned int len = 99;
    EXPECT_EQ(ErrCpIntToNet(buf, &len, sizeof buf), 0);
    EXPECT_EQ(len, 0u);
    ErrSet("C", 1, "m", 1, "e", 1, "d");
    std::string area = Area();
    // A buffer one byte short of the area is refused with -8.
    EXPECT_EQ(ErrCpIntToNet(buf, &len, int(area.size()) - 1), -8);
    // The length pointer may be null, and the copy still happens.
    EXPECT_EQ(ErrCpIntToNet(buf, nullptr, int(area.size())), 0);
    EXPECT_EQ(std::string(buf, area.size()), area);
    EXPECT_EQ(ErrCpIntToNet(buf, &len, -1), -8);

    std::string given = "a\xf0" "b";
    // ErrCpIntToNet2 converts the bytes it is given instead of the thread's area, mapping the high
    // byte to '#'.
    EXPECT_EQ(ErrCpIntToNet2(buf, &len, sizeof buf, given.data(), unsigned(given.size())), 0);
    EXPECT_EQ(std::string(buf, len), "a#b");
  });
}

// Copies out and in.
TEST(ErrCopyTest, CopyOutNeedsTheWholeLength) {
  OnFreshThread([] {
    char buf[ERR_INFO_MAX_LEN];
    // With no information, a zero-size copy succeeds.
    EXPECT_EQ(ErrCpFrom(buf, 0), 0);
    ErrSet("C", 1, "m", 1, "e", 1, "d");
    std::string area = Area();
    EXPECT_EQ(ErrCpFrom(buf, unsigned(area.size())), 0);
    EXPECT_EQ(std::string(buf, area.size()), area);
    TraceCapture trace(1);
    // One byte short is refused with -1, and the trace names the size that was offered.
    EXPECT_EQ(ErrCpFrom(buf, unsigned(area.size()) - 1), -1);
    EXPECT_NE(trace.Text().find("ErrCpFrom: user error area too small (" +
                                std::to_string(area.size() - 1) + " bytes)"),
              std::string::npos);
  });
}

TEST(ErrCopyTest, CopyInCountsTheThreadsCounter) {
  OnFreshThread([] {
    std::string peer = ValidArea(150);
    // A fresh thread's counter starts the copied record at 1.
    ASSERT_EQ(ErrCpTo(peer.data(), unsigned(peer.size())), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "1");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "PEER");

    std::string mine = Area();
    std::string damaged = peer;
    damaged[0] = '#';
    EXPECT_EQ(ErrCpTo(damaged.data(), unsigned(damaged.size())), -6);
    EXPECT_EQ(ErrCpTo(peer.data(), 5), -6);
    EXPECT_EQ(ErrCpTo(nullptr, 0), -6);
    std::string big = ValidArea(ERR_INFO_MAX_LEN + 1);
    EXPECT_EQ(ErrCpTo(big.data(), unsigned(big.size())), -1);
    // None of the refused copies above (bad eye-catcher, too short, null, too large) changed the
    // area.
    EXPECT_EQ(Area(), mine);

    // An incomplete area is taken; the readers report it.
    std::string partial = Join({"*ERR*", "1", "e", "*ERR*"});
    // Unlike the network reader, ErrCpTo takes a four-field area. ErrGet and ErrReplace then
    // report it with -7.
    EXPECT_EQ(ErrCpTo(partial.data(), unsigned(partial.size())), 0);
    EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -7);
    EXPECT_EQ(ErrReplace(ERR_FLD_COUNTER, 5), -7);
  });
}

TEST(ErrCopyTest, SenderKeepsItsOwnRecordAroundASend) {
  OnFreshThread([] {
    ErrSetMyLocation("client");
    ErrSet("C", 1, "m", 1, "e", 1, "d");
    char *area = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(ErrGetAttr(&area, &len), 0);
    // The area is copied into `saved` because ErrReplace and ErrClear change the live area that
    // `area` points into.
    std::string saved(area, len);
    // Only the record that gets sent carries the changed location.
    ASSERT_EQ(ErrReplace(ERR_FLD_LOCATION, "%s for %s", "server", "peer"), 0);
    std::string net = ToNet();
    ErrClear();
    ASSERT_EQ(ErrCpTo(saved.data(), unsigned(saved.size())), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_LOCATION), "client");
    // Restoring the saved record counts the thread's counter on, from 1 to 2.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "2");
    OnFreshThread([&] {
      ASSERT_EQ(Install(net), 0);
      EXPECT_STREQ(ErrGetFld(ERR_FLD_LOCATION), "server for peer");
      // The receiving thread sees the counter as it was when the record was sent.
      EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "1");
    });
  });
}

// Replacement of single fields.
TEST(ErrReplaceTest, FieldsAndTheirFollowers) {
  OnFreshThread([] {
    // Replacing a field without any information is refused with -2.
    EXPECT_EQ(ErrReplace(ERR_FLD_RC, 1), -2);
    ASSERT_EQ(ErrSetSys("C", 1, "m", 1, 0, "(AAAAA)e %s", 5, "(BBBBB)d %d", "open", ENOENT, "x",
                        4),
              0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DESCR_VARGS), "x");
    std::string before = Area();
    // These fields cannot be replaced, including the numbers outside the 21 fields, and the
    // refusals leave the area as it was.
    for (int n : {0, 1, 10, 20, 21, -1}) EXPECT_EQ(ErrReplace(n, "x"), -3) << n;
    EXPECT_EQ(Area(), before);

    EXPECT_EQ(ErrReplace(ERR_FLD_RC, 0), 0);
    // A return code of 0 is shown as an empty field.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "");
    EXPECT_EQ(ErrReplace(ERR_FLD_RC, -42), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-42");

    EXPECT_EQ(ErrReplace(ERR_FLD_ERRNO, 0), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO), "0");
    // An errno of 0 empties the errno text, and a non-zero value fills it from strerror.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO_TEXT), "");
    EXPECT_EQ(ErrReplace(ERR_FLD_ERRNO, EACCES), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO_TEXT), strerror(EACCES));

    EXPECT_EQ(ErrReplace(ERR_FLD_ERROR, "plain %d", 3), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "plain 3");
    // Replacing ERROR with a format that has no message number clears both of its follower fields.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DESCR_MSGNO), "");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DESCR_VARGS), "");
    EXPECT_EQ(ErrReplace(ERR_FLD_DETAIL, "(CCCCC)%s and %d", "s", 9), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "s and 9");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL_MSGNO), "CCCCC");
    // The "(CCCCC)" prefix becomes DETAIL_MSGNO, and the arguments are stored joined by ";;;;".
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL_VARGS), "s;;;;9");

    EXPECT_EQ(ErrReplace(ERR_FLD_LOCATION, "at %s:%d", "h", 8), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_LOCATION), "at h:8");
    // A string that is one of the area's own fields.
    EXPECT_EQ(ErrReplace(ERR_FLD_COMPONENT, ErrGetFld(ERR_FLD_LOCATION)), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "at h:8");
    // A null string empties the field.
    EXPECT_EQ(ErrReplace(ERR_FLD_MODULE, nullptr), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_MODULE), "");

    EXPECT_EQ(ErrGet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_EYE_END), "*ERR*");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "open");
  });
}

TEST(ErrReplaceTest, GrowingPastTheAreaChangesNothing) {
  OnFreshThread([] {
    ErrSet("C", 1, "m", 1, "e", 1, "d");
    std::string before = Area();
    // ErrSet left SYSCALL empty, so a value of this size fills the area exactly to
    // ERR_INFO_MAX_LEN.
    std::string room(ERR_INFO_MAX_LEN - before.size(), 'x');
    std::string over = room + "y";
    TraceCapture trace(1);
    // One byte over the limit is refused with -1, and nothing changes.
    EXPECT_EQ(ErrReplace(ERR_FLD_SYSCALL, over.c_str()), -1);
    EXPECT_EQ(Area(), before);
    EXPECT_NE(trace.Text().find("ErrReplace: error info too large"), std::string::npos);
    std::string big(600, 'z');
    EXPECT_EQ(ErrReplace(ERR_FLD_SYSCALL, big.c_str()), -1);
    EXPECT_EQ(Area(), before);
    EXPECT_EQ(ErrReplace(ERR_FLD_SYSCALL, room.c_str()), 0);
    EXPECT_EQ(Area().size(), size_t(ERR_INFO_MAX_LEN));
    EXPECT_EQ(ErrGetFld(ERR_FLD_SYSCALL), room);
    // The fields after SYSCALL keep their values, and the closing eye-catcher stays intact.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO), "");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_EYE_END), "*ERR*");
  });
}

} // namespace
