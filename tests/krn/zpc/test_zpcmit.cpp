// Zpc sessions over MIT krb5 against the test realm's KDC: a user and the
// host service establish a context, protect a stream at both levels, move a
// session to another process, and fail plainly with a ticket that is not
// the acceptor's.

#include <stdlib.h>

#include "tests/krn/zpc/zpcpair.h"

using namespace zpctest;

namespace {

class ZpcMitTest : public ZpcTest {
 protected:
  void SetUp() override {
    ZpcTest::SetUp();
    realm_ = EnvText("KUV_KDC_REALM");
    ASSERT_FALSE(realm_.empty()) << "needs the test realm: run through ctest, or . <build>/testrealm/env";
    user_ = "p:" + EnvText("KUV_KDC_USER");
    saved_cache_ = EnvText("KRB5CCNAME");
    // Service tickets go to a cache of this test alone, got with the user's
    // keytab, so that tests running at the same time do not meet.
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    cache_ = EnvText("KUV_KDC_DIR") + "/mit_" + t->name() + ".ccache";
    setenv("KRB5CCNAME", ("FILE:" + cache_).c_str(), 1);
    setenv("ZPC_LIB", kMit, 1);
    ZpcPForgetLibnames();
    int avail = 0;
    ASSERT_EQ(ZpcInit(0, nullptr, &avail, nullptr), 0);
    ASSERT_EQ(avail, 1);
  }
  void TearDown() override {
    for (ZPC_HDL *h : {&i_, &a_})
      if (*h != nullptr) ZpcSessionDone(h);
    if (zpc_initialised) ZpcDone();
    unsetenv("ZPC_LIB");
    setenv("KRB5CCNAME", saved_cache_.c_str(), 1);
    unlink(cache_.c_str());
    ZpcPForgetLibnames();
    ZpcTest::TearDown();
  }

  // The user towards the host service; the acceptor named as given.
  void Sessions(const char *target = "s:host@localhost", const char *acceptor = "s:host@localhost") {
    ASSERT_EQ(ZpcSessionInit(&i_), 0);
    ASSERT_EQ(ZpcSessionInit(&a_), 0);
    ASSERT_EQ(ZpcSetMyName(i_, user_.c_str()), 0);
    if (acceptor[0] != '\0') { ASSERT_EQ(ZpcSetMyName(a_, acceptor), 0); }
    ASSERT_EQ(ZpcSetQOP(a_, 1, 3, 1), 0);
    ASSERT_EQ(ZpcSessionInitiator(i_, 1, 0, target), 0);
    ASSERT_EQ(ZpcSessionAcceptor(a_, 0), 0);
  }

  // Carries one block through, handshake included.
  int Send(ZPC_HDL from, ZPC_HDL to, const std::string &block, std::string *delivered) {
    delivered->clear();
    for (int round = 0; round < 8; ++round) {
      int done = 0;
      const void *f = nullptr;
      size_t n = 0;
      int rc = ZpcProcessOutput(from, block.data(), block.size(), &done, &f, &n);
      if (rc != 0) return rc;
      std::string frame = f != nullptr ? Bytes(f, n) : std::string();
      ZPC_HDL dst = to, src = from;
      while (!frame.empty()) {
        const void *d = nullptr, *b = nullptr;
        size_t dn = 0, bn = 0;
        rc = ZpcProcessInput(dst, frame.data(), frame.size(), &d, &dn, &b, &bn);
        if (dst == to && d != nullptr) delivered->append(static_cast<const char *>(d), dn);
        if (rc != 0) return rc;
        frame = b != nullptr ? Bytes(b, bn) : std::string();
        std::swap(dst, src);
      }
      if (done) return 0;
    }
    return -1;
  }

  std::string realm_, user_, saved_cache_, cache_;
  ZPC_HDL i_ = nullptr;
  ZPC_HDL a_ = nullptr;
};

TEST_F(ZpcMitTest, UserAndHostServiceProtectAStreamAtBothLevels) {
  Sessions();
  std::string got;
  ASSERT_EQ(Send(i_, a_, "first", &got), 0);
  EXPECT_EQ(got, "first");
  ASSERT_EQ(i_->state, static_cast<uint32_t>(ZPC_ST_ESTABLISHED));
  ASSERT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_ESTABLISHED));
  const char *peer = nullptr;
  ASSERT_EQ(ZpcGetPeerName(a_, &peer), 0);
  EXPECT_EQ(std::string(peer), user_);
  const unsigned char *key = nullptr, *want = nullptr;
  size_t len = 0, want_len = 0;
  ASSERT_EQ(ZpcGetPeerAclKey(a_, &key, &len), 0);
  std::string peer_key = Bytes(key, len);
  ASSERT_EQ(ZpcNameToAclKey(user_.c_str(), &want, &want_len), 0);
  EXPECT_EQ(peer_key, Bytes(want, want_len)); // the user's key, whatever the session
  ASSERT_EQ(ZpcGetPeerName(i_, &peer), 0);
  EXPECT_EQ(std::string(peer), "p:host/localhost@" + realm_); // as the mechanism shows it
  EXPECT_TRUE(ZpcQueryProtection(i_, 3));

  std::string stream(1 << 20, '\0');
  for (size_t k = 0; k < stream.size(); ++k) stream[k] = static_cast<char>((k * 131 + k / 7) & 0xFF);
  for (unsigned level : {3u, 2u}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(ZpcSetQOP(i_, level, level, level), 0);
    ASSERT_EQ(ZpcSetQOP(a_, 1, 3, level), 0);
    for (ZPC_HDL from : {i_, a_}) {
      ZPC_HDL to = from == i_ ? a_ : i_;
      std::string received;
      for (size_t at = 0; at < stream.size(); at += 28000) {
        std::string block = stream.substr(at, 28000);
        int done = 0;
        const void *f = nullptr, *d = nullptr, *b = nullptr;
        size_t n = 0, dn = 0, bn = 0;
        ASSERT_EQ(ZpcProcessOutput(from, block.data(), block.size(), &done, &f, &n), 0);
        ASSERT_EQ(done, 1);
        std::string frame = Bytes(f, n);
        // Privacy hides the block; integrity carries it as it is.
        EXPECT_EQ(frame.find(block.substr(0, 64)) != std::string::npos, level == 2);
        ASSERT_EQ(ZpcProcessInput(to, frame.data(), frame.size(), &d, &dn, &b, &bn), 0);
        EXPECT_EQ(bn, 0u);
        received.append(static_cast<const char *>(d), dn);
      }
      EXPECT_TRUE(received == stream);
    }
  }
  unsigned last = 0;
  ASSERT_EQ(ZpcGetQOP(a_, nullptr, nullptr, nullptr, &last), 0);
  EXPECT_EQ(last, 2u);

  // A second handshake authenticates the same user: the same ACL key.
  ZpcSessionDone(&i_);
  ZpcSessionDone(&a_);
  Sessions();
  ASSERT_EQ(Send(i_, a_, "again", &got), 0);
  ASSERT_EQ(ZpcGetPeerAclKey(a_, &key, &len), 0);
  EXPECT_EQ(Bytes(key, len), peer_key);
}

TEST_F(ZpcMitTest, TicketForAnotherServiceFailsWithTheMechanismsTexts) {
  // The acceptor serves whatever its keytab holds; the user's ticket is for
  // the user itself, whose keys the host keytab does not have.
  Sessions(user_.c_str(), "");
  std::string got;
  EXPECT_EQ(Send(i_, a_, "x", &got), ZPCERR_GSSAPI);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_ERROR));
  ASSERT_NE(a_->err, nullptr);
  EXPECT_STREQ(a_->err->message, "Unable to establish the security context");
  EXPECT_STREQ(a_->err->gss_func, "gss_accept_sec_context");
  EXPECT_EQ(std::string(a_->err->major_text).rfind("GSS-API(maj): ", 0), 0u) << a_->err->major_text;
  EXPECT_EQ(std::string(a_->err->minor_text).rfind("GSS-API(min): ", 0), 0u) << a_->err->minor_text;
  EXPECT_GT(strlen(a_->err->minor_text), strlen("GSS-API(min): ") + 4);
  char text[400];
  ASSERT_TRUE(ZpcGetErrorText(a_, 1, text, sizeof text));
  EXPECT_STREQ(text, a_->err->minor_text);

  // A target the realm does not know fails at the initiator.
  ZpcSessionDone(&i_);
  ZpcSessionDone(&a_);
  Sessions("s:nosuch@localhost");
  EXPECT_EQ(Send(i_, a_, "x", &got), ZPCERR_GSSAPI);
  EXPECT_EQ(i_->state, static_cast<uint32_t>(ZPC_ST_ERROR));
  ASSERT_NE(i_->err, nullptr);
  EXPECT_STREQ(i_->err->gss_func, "gss_init_sec_context");
  EXPECT_NE(std::string(i_->err->minor_text).find("GSS-API(min): "), std::string::npos);
}

TEST_F(ZpcMitTest, EstablishedSessionMovesWithinAndAcrossProcesses) {
  Sessions();
  ASSERT_EQ(ZpcSetQOP(i_, 3, 3, 3), 0);
  std::string got;
  ASSERT_EQ(Send(i_, a_, "before", &got), 0);
  // Within the process: the acceptor goes and comes back.
  const void *block = nullptr;
  size_t length = 0;
  int fixed = 1;
  ASSERT_EQ(ZpcExportContext(&a_, &block, &length, &fixed), 0);
  EXPECT_EQ(fixed, 0);
  std::string copy = Bytes(block, length);
  ASSERT_EQ(ZpcImportContext(copy.data(), copy.size(), &a_), 0);
  const char *peer = nullptr;
  ASSERT_EQ(ZpcGetPeerName(a_, &peer), 0);
  EXPECT_EQ(std::string(peer), user_);
  ASSERT_EQ(Send(i_, a_, "after the move", &got), 0);
  EXPECT_EQ(got, "after the move");
  ASSERT_EQ(Send(a_, i_, "and back", &got), 0);
  EXPECT_EQ(got, "and back");

  // Across processes: the initiator continues in another one.
  int done = 0;
  const void *f = nullptr;
  size_t n = 0;
  ASSERT_EQ(ZpcProcessOutput(a_, "to the new process", 18, &done, &f, &n), 0);
  std::string to_moved = Bytes(f, n);
  ASSERT_EQ(ZpcExportContext(&i_, &block, &length, &fixed), 0);
  std::string from_moved;
  std::string report = RunImportPeer(Bytes(block, length), to_moved, "from the new process", &from_moved);
  EXPECT_NE(report.find("role=1 use=3 min=3 max=3 "), std::string::npos) << report;
  EXPECT_NE(report.find(" peer=p:host/localhost@" + realm_ + " "), std::string::npos) << report;
  EXPECT_NE(report.find(" data=to the new process"), std::string::npos) << report;
  ASSERT_FALSE(from_moved.empty()) << report;
  const void *d = nullptr, *b = nullptr;
  size_t dn = 0, bn = 0;
  ASSERT_EQ(ZpcProcessInput(a_, from_moved.data(), from_moved.size(), &d, &dn, &b, &bn), 0);
  EXPECT_EQ(Bytes(d, dn), "from the new process");
}

TEST_F(ZpcMitTest, TraceShowsNoDataTokensOrContexts) {
  static const char kMarker[] = "MARKER-91c7-PLAINTEXT";
  Level(4);
  Sessions();
  ASSERT_EQ(ZpcSetQOP(i_, 2, 3, 2), 0);
  std::string got;
  ASSERT_EQ(Send(i_, a_, kMarker, &got), 0);
  ASSERT_EQ(ZpcSetQOP(i_, 3, 3, 3), 0);
  ASSERT_EQ(Send(i_, a_, kMarker, &got), 0);
  EXPECT_EQ(got, kMarker);
  const void *block = nullptr;
  size_t length = 0;
  int fixed = 0;
  ASSERT_EQ(ZpcExportContext(&a_, &block, &length, &fixed), 0);
  std::string copy = Bytes(block, length);
  std::string broken = copy;
  broken[sizeof(ZPC_HDL_DESC) + 4] ^= 0x55; // the context token damaged
  ZPC_HDL h = nullptr;
  EXPECT_NE(ZpcImportContext(broken.data(), broken.size(), &h), 0);
  std::string t = Trace();
  EXPECT_NE(t.find("ZpcImportContext"), std::string::npos);
  EXPECT_EQ(t.find("MARKER"), std::string::npos);
  EXPECT_EQ(t.find("91c7"), std::string::npos);
  EXPECT_EQ(t.find("hexdump"), std::string::npos);
  // No run of the exported context's bytes.
  std::string token = copy.substr(sizeof(ZPC_HDL_DESC), 24);
  EXPECT_EQ(t.find(token), std::string::npos);
}

} // namespace
