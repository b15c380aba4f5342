// Credential bundles: server names and their credentials, the default and
// any-name credentials, limits, and the lifetime of a bundle that sessions
// still use after its owner let it go.
#include <string>

#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

// Starts the adapter and makes two server credentials and one client credential for each test.
// TearDown shuts down and expects every context to have been freed.
class BundleTest : public KsslTest {
 protected:
  void SetUp() override {
    KsslTest::SetUp();
    Start();
    ASSERT_EQ(KuvSSLCreateCredHdl("server.pse", KSSL_ROLE_SERVER, nullptr, -1, -1, &srv_), 0);
    ASSERT_EQ(KuvSSLCreateCredHdl("other.pse", KSSL_ROLE_SERVER, nullptr, -1, -1, &other_), 0);
    ASSERT_EQ(KuvSSLCreateCredHdl("client.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1, &cli_), 0);
  }
  void TearDown() override {
    // Shut down first, so contexts still held by credentials are released before live is checked.
    KuvSSLDone();
    EXPECT_EQ(scripted::contexts().live.load(), 0);
    KsslTest::TearDown();
  }

  // Starts from null and kind 0, so the test sees exactly what the lookup wrote.
  std::pair<CRED_HDL, int> Pick(KSSL_CRED_BUNDLE *b, const char *name) {
    CRED_HDL c = nullptr;
    int kind = 0;
    KuvISSLGetServerCredFromBundle(b, name, &c, &kind);
    return {c, kind};
  }

  CRED_HDL srv_ = nullptr, other_ = nullptr, cli_ = nullptr;
};

TEST_F(BundleTest, NamesAndTheirCredentials) {
  KSSL_CRED_BUNDLE *b = nullptr;
  int match = 0, lifetime = 0;
  // The name is stored lowercased and without its port. The first credential becomes the default,
  // which an empty or null name picks. An unknown name picks kind ANY with no credential until
  // "**ANY_SRVNAME**" sets one.
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "WWW.Example.COM:443", &b, &match, &lifetime), 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(match, 1);
  EXPECT_EQ(lifetime, 3600);
  ASSERT_EQ(b->count, 1);
  EXPECT_STREQ(b->entries[0].server_name, "www.example.com");
  EXPECT_EQ(b->default_cred, srv_) << "the first credential is the default";
  EXPECT_EQ(Pick(b, "www.example.com"), std::make_pair(srv_, KSSL_BUNDLE_KIND_NAME));
  EXPECT_EQ(Pick(b, ""), std::make_pair(srv_, KSSL_BUNDLE_KIND_DEFAULT));
  EXPECT_EQ(Pick(b, nullptr), std::make_pair(srv_, KSSL_BUNDLE_KIND_DEFAULT));
  EXPECT_EQ(Pick(b, "unknown.example"), std::make_pair(static_cast<CRED_HDL>(nullptr), KSSL_BUNDLE_KIND_ANY));
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(other_, "**ANY_SRVNAME**", &b, nullptr, nullptr), 0);
  // An empty name replaces the default credential.
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(other_, "", &b, nullptr, nullptr), 0);
  EXPECT_EQ(b->default_cred, other_);
  EXPECT_EQ(Pick(b, "unknown.example"), std::make_pair(other_, KSSL_BUNDLE_KIND_ANY));
  // Replacing and removing a name.
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "b.example", &b, nullptr, nullptr), 0);
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(other_, "www.example.com", &b, nullptr, nullptr), 0);
  EXPECT_EQ(Pick(b, "www.example.com"), std::make_pair(other_, KSSL_BUNDLE_KIND_NAME));
  // A null credential removes the name, matched regardless of case. Count 1 shows the any-name and
  // default credentials are not counted as entries.
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(nullptr, "WWW.example.com", &b, nullptr, nullptr), 0);
  EXPECT_EQ(b->count, 1);
  EXPECT_STREQ(b->entries[0].server_name, "b.example") << "the later entries move down";
  EXPECT_EQ(Pick(b, "www.example.com"), std::make_pair(other_, KSSL_BUNDLE_KIND_ANY));
  ASSERT_EQ(KuvSSLReleaseCredBundle(&b), 0);
  EXPECT_EQ(b, nullptr);
}

// Each refused name or credential sets match to -1 and leaves the bundle unchanged: a second port,
// IP addresses with or without a port, a 256-character name, a space, non-ASCII bytes, a client
// credential, and handles 4 or 8 bytes into a real one.
TEST_F(BundleTest, RefusedNamesAndCredentials) {
  KSSL_CRED_BUNDLE *b = nullptr;
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "a.example", &b, nullptr, nullptr), 0);
  struct Case {
    CRED_HDL cred;
    std::string name;
    int rc;
  };
  const Case cases[] = {
      {srv_, "a.example:443:1", KSSLERR_BAD_SRVNAME},
      {srv_, "10.1.2.3", KSSLERR_NO_IPADDR_NAME},
      {srv_, "10.1.2.3:443", KSSLERR_NO_IPADDR_NAME},
      {srv_, std::string(256, 'a'), KSSLERR_NAME_TOO_LONG},
      {srv_, "a b.example", KSSLERR_BAD_SRVNAME},
      {srv_, "caf\xc3\xa9.example", KSSLERR_BAD_SRVNAME},
      {cli_, "c.example", KSSLERR_SERVER_ONLY},
      {reinterpret_cast<CRED_HDL>(reinterpret_cast<char *>(srv_) + 4), "c.example", KSSLERR_BAD_CRED_HDL},
      {reinterpret_cast<CRED_HDL>(reinterpret_cast<char *>(srv_) + 8), "c.example", KSSLERR_BAD_CRED_HDL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    int match = 0;
    EXPECT_EQ(KuvSSLAddCredHdlToCredBundle(c.cred, c.name.c_str(), &b, &match, nullptr), c.rc);
    EXPECT_EQ(match, -1);
    EXPECT_EQ(b->count, 1) << "unchanged";
  }
  // 255 characters is the longest accepted name.
  EXPECT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, std::string(255, 'a').c_str(), &b, nullptr, nullptr), 0);
  KSSL_CRED_BUNDLE *odd = reinterpret_cast<KSSL_CRED_BUNDLE *>(reinterpret_cast<char *>(b) + 4);
  EXPECT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "d.example", &odd, nullptr, nullptr), KSSLERR_BAD_CRED_BUNDLE);
  EXPECT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "d.example", nullptr, nullptr, nullptr), KSSLERR_FUNC_ARGS);
  // The certificate check of the credential can refuse the name.
  scripted::script().matchRc = KSSLERR_SRVNAME_NOTSERVICED;
  EXPECT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "e.example", &b, nullptr, nullptr), KSSLERR_SRVNAME_NOTSERVICED);
  // Still 2 entries, the first name and the 255-character one, because the refused check did not
  // add e.example.
  EXPECT_EQ(b->count, 2);
  EXPECT_EQ(srv_->ctx->refcount, 0) << "its user given back";
  KSSL_CRED_BUNDLE *none = nullptr;
  // A place holding null answers KSSLERR_BAD_CRED_BUNDLE; a null place answers KSSLERR_FUNC_ARGS.
  EXPECT_EQ(KuvSSLReleaseCredBundle(&none), KSSLERR_BAD_CRED_BUNDLE);
  EXPECT_EQ(KuvSSLReleaseCredBundle(nullptr), KSSLERR_FUNC_ARGS);
  ASSERT_EQ(KuvSSLReleaseCredBundle(&b), 0);
}

// 64 names fill the bundle and a 65th is refused. Replacing an existing name still works, and
// removing one frees a slot for the refused name.
TEST_F(BundleTest, SixtyFourNamesAtMost) {
  KSSL_CRED_BUNDLE *b = nullptr;
  for (int i = 0; i < 64; ++i) {
    std::string name = "h" + std::to_string(i) + ".example";
    ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, name.c_str(), &b, nullptr, nullptr), 0) << i;
  }
  EXPECT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "h64.example", &b, nullptr, nullptr), KSSLERR_CRED_BUNDLE_LIMIT);
  EXPECT_EQ(KuvSSLAddCredHdlToCredBundle(other_, "h63.example", &b, nullptr, nullptr), 0) << "replacing still works";
  EXPECT_EQ(KuvSSLAddCredHdlToCredBundle(nullptr, "h0.example", &b, nullptr, nullptr), 0);
  EXPECT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "h64.example", &b, nullptr, nullptr), 0);
  EXPECT_EQ(b->count, 64);
  ASSERT_EQ(KuvSSLReleaseCredBundle(&b), 0);
}

// A session taking the bundle switches to block mode BY_NB, takes the default credential at once
// and adds a reference, making 2 with the owner's. Once the owner releases it, the bundle is
// marked released but stays usable by that session. New sessions are refused, yet are still
// switched to BY_NB. The last session frees the bundle.
TEST_F(BundleTest, SessionsKeepAReleasedBundle) {
  KSSL_CRED_BUNDLE *b = nullptr;
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "a.example", &b, nullptr, nullptr), 0);
  KSSL_HDL s = Session(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT);
  ASSERT_EQ(KuvSSLSetSessionCredBundle(s, b), 0);
  EXPECT_EQ(s->cred_bundle, b);
  EXPECT_EQ(s->blockmode, KSSL_BLOCKMODE_BY_NB);
  EXPECT_EQ(s->cred_hdl, srv_) << "the default credential at once";
  EXPECT_EQ(b->refcount, 2);
  EXPECT_EQ(KuvSSLSetSessionParam(s, KSSL_SPARAM_BLOCKING_TYPE, 2, nullptr), KSSLERR_BLOCKMODE_MISMATCH);

  KSSL_CRED_BUNDLE *owner = b;
  ASSERT_EQ(KuvSSLReleaseCredBundle(&owner), 0);
  EXPECT_EQ(owner, nullptr);
  // Still usable by its session (ASan would see a freed bundle here).
  EXPECT_EQ(b->released, 1);
  EXPECT_EQ(Pick(s->cred_bundle, "a.example"), std::make_pair(srv_, KSSL_BUNDLE_KIND_NAME));
  // New sessions cannot take it.
  KSSL_HDL s2 = Session(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT);
  EXPECT_EQ(KuvSSLSetSessionCredBundle(s2, b), KSSLERR_BAD_CRED_BUNDLE);
  EXPECT_EQ(s2->cred_bundle, nullptr);
  EXPECT_EQ(s2->blockmode, KSSL_BLOCKMODE_BY_NB) << "also when the bundle was refused";
  // The bundle goes with the last session (ASan: no leak, no use after free).
  EXPECT_EQ(KuvSSLSessionDone(&s), 0);
  EXPECT_EQ(KuvSSLSessionDone(&s2), 0);
}

// A client is refused with KSSLERR_SERVER_ONLY and keeps its old block mode. A null or offset
// bundle and a null session are refused, and so is a session past creation. A session without a
// credential takes one from the bundle and returns to the created state. Taking the same bundle
// again keeps refcount 2, and closing both sessions leaves only the owner's reference.
TEST_F(BundleTest, SessionChecks) {
  KSSL_CRED_BUNDLE *b = nullptr;
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(srv_, "a.example", &b, nullptr, nullptr), 0);
  KSSL_HDL c = Session(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT);
  EXPECT_EQ(KuvSSLSetSessionCredBundle(c, b), KSSLERR_SERVER_ONLY);
  EXPECT_EQ(c->blockmode, KSSL_BLOCKMODE_OLD) << "clients keep theirs";
  KSSL_HDL s = Session(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT);
  EXPECT_EQ(KuvSSLSetSessionCredBundle(s, nullptr), KSSLERR_BAD_CRED_BUNDLE);
  EXPECT_EQ(KuvSSLSetSessionCredBundle(s, reinterpret_cast<KSSL_CRED_BUNDLE *>(reinterpret_cast<char *>(b) + 4)),
            KSSLERR_BAD_CRED_BUNDLE);
  EXPECT_EQ(KuvSSLSetSessionCredBundle(nullptr, b), KSSLERR_BAD_KSSL_HDL);
  s->state = KSSL_STATE_HANDSHAKE;
  EXPECT_EQ(KuvSSLSetSessionCredBundle(s, b), KSSLERR_SESSION_ALREADY_STARTED);
  s->state = KSSL_STATE_NO_CRED;
  EXPECT_EQ(KuvSSLSetSessionCredBundle(s, b), 0);
  EXPECT_EQ(s->state, KSSL_STATE_CREATED);
  // Taking it again gives the first reference back.
  EXPECT_EQ(KuvSSLSetSessionCredBundle(s, b), 0);
  EXPECT_EQ(b->refcount, 2);
  EXPECT_EQ(KuvSSLSessionDone(&s), 0);
  EXPECT_EQ(KuvSSLSessionDone(&c), 0);
  EXPECT_EQ(b->refcount, 1);
  ASSERT_EQ(KuvSSLReleaseCredBundle(&b), 0);
}

} // namespace
