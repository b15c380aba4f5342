// The Zpc adapter over MIT krb5 against the test realm's KDC (the fixture of
// tests/peers/kdc): names taken from real credentials, the own name of a
// session, and the credential checks of the initialisation.

#include <stdlib.h>

#include <regex>

#if defined(__SANITIZE_ADDRESS__)
#define ZPC_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZPC_LSAN 1
#endif
#endif
#ifdef ZPC_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxpar.h"
#include "tests/krn/zpc/zpctest.h"

using namespace zpctest;

namespace {

// MIT krb5 1.20 loses the principal of a named accepting credential that it
// cannot acquire (some 180 bytes a call); the adapter's own releases on that
// path are leak-checked with the test mechanism in test_zpcinit.
struct MitLeaks {
  explicit MitLeaks(bool on) : on_(on) {
#ifdef ZPC_LSAN
    if (on_) __lsan_disable();
#endif
  }
  ~MitLeaks() {
#ifdef ZPC_LSAN
    if (on_) __lsan_enable();
#endif
  }
  MitLeaks(const MitLeaks &) = delete;
  MitLeaks &operator=(const MitLeaks &) = delete;
  bool on_;
};

std::string Env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

class ZpcRealmTest : public ZpcTest {
 protected:
  void SetUp() override {
    ZpcTest::SetUp();
    realm_ = Env("KUV_KDC_REALM");
    ASSERT_FALSE(realm_.empty()) << "needs the test realm: run through ctest, or . <build>/testrealm/env";
    user_ = "p:" + Env("KUV_KDC_USER");
    service_ = "p:" + Env("KUV_KDC_SERVICE");
    for (const char *v : kKrb5) saved_.emplace_back(v, Env(v));
  }
  void TearDown() override {
    if (zpc_initialised) ZpcDone();
    for (const char *v : {"ZPC_LIB", "zpc_identity_as"}) unsetenv(v);
    for (auto &[k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    ZpcPForgetLibnames();
    zpc_init_result = 0;
    ZpcTest::TearDown();
  }

  int Init(int type) {
    setenv("ZPC_LIB", kMit, 1);
    int avail = 0;
    int rc = ZpcInit(type, nullptr, &avail, nullptr);
    EXPECT_EQ(avail, rc == 0 ? 1 : 0);
    return rc;
  }

  // A credential cache of this test alone, empty until MIT krb5 fills it.
  std::string OwnCache() {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    return "FILE:" + Env("KUV_KDC_DIR") + "/" + t->name() + ".ccache";
  }
  std::string Keytab(const char *which) { return "FILE:" + Env("KUV_KDC_DIR") + "/" + which + ".keytab"; }

  // A record from a printable name through the loaded mechanism.
  ZPC_XPNAME Named(const std::string &text) {
    ZPC_XPNAME r = {};
    EXPECT_EQ(ZpcPSetNewName(ZpcPSession(nullptr), &r, text.c_str(), 0, 0), 0) << text;
    return r;
  }

  static constexpr const char *kKrb5[] = {"KRB5_KTNAME", "KRB5_CLIENT_KTNAME", "KRB5CCNAME"};
  std::string realm_, user_, service_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The names MIT krb5 reports for real credentials are the principals of the
// realm, and equal the names given as text in both forms.
TEST_F(ZpcRealmTest, NamesOfCredentialsEqualTheirPrintableForms) {
  ASSERT_EQ(Init(9), 0);
  struct Case {
    const char *given; // the record's name before the credentials are asked; "" the default
    gss_cred_usage_t usage;
    std::string want, same_as;
  } cases[] = {
      {"", GSS_C_INITIATE, user_, "p/krb5:user"},                          // the user's ticket
      {"", GSS_C_ACCEPT, service_, service_},                              // the keytab's principal
      {"s:host@localhost", GSS_C_ACCEPT, service_, "s:host@localhost"},    // a host-based service name
      {user_.c_str(), GSS_C_INITIATE, user_, "p:user"},                    // realm added by default
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.given) + (c.usage == GSS_C_ACCEPT ? " accepting" : " initiating"));
    ZPC_XPNAME rec = c.given[0] != '\0' ? Named(c.given) : ZPC_XPNAME{};
    OM_uint32 life = 0;
    ASSERT_EQ(ZpcPNameFromCred(ZpcPSession(nullptr), &rec, c.usage, &life), 0);
    EXPECT_STREQ(rec.print, c.want.c_str());
    if (c.usage == GSS_C_ACCEPT)
      EXPECT_EQ(life, GSS_C_INDEFINITE);
    else
      EXPECT_TRUE(life > 0 && life <= 10 * 3600u) << life;
    // The ACL key: mechanism id 00 02, then the exported name 04 01.
    ASSERT_GT(rec.aclkey_len, 4u);
    EXPECT_EQ(Bytes(rec.aclkey, 4), Bytes("\x00\x02\x04\x01", 4));
    ZPC_XPNAME other = Named(c.same_as);
    int equal = 0;
    ASSERT_EQ(ZpcPCompareXPName(&rec, &other, &equal), 0);
    EXPECT_TRUE(equal) << other.print;
    // Through the public conversions and back: the same name, the same key.
    const char *name = nullptr;
    ASSERT_EQ(ZpcAclKeyToName(rec.aclkey, rec.aclkey_len, &name), 0);
    EXPECT_STREQ(name, c.want.c_str());
    const unsigned char *key = nullptr;
    size_t len = 0;
    ASSERT_EQ(ZpcNameToAclKey(c.want.c_str(), &key, &len), 0);
    EXPECT_EQ(Bytes(key, len), Bytes(rec.aclkey, rec.aclkey_len));
    ZpcPFreeName(&rec);
    ZpcPFreeName(&other);
  }
  ZPC_XPNAME user = Named(user_), service = Named(service_);
  int equal = 1;
  ASSERT_EQ(ZpcPCompareXPName(&user, &service, &equal), 0);
  EXPECT_FALSE(equal);
  ZpcPFreeName(&user);
  ZpcPFreeName(&service);
}

TEST_F(ZpcRealmTest, OwnNameComesFromTheDefaultCredentials) {
  ASSERT_EQ(Init(5), 0);
  ZPC_HDL h = nullptr;
  ASSERT_EQ(ZpcSessionInit(&h), 0);
  const char *name = nullptr;
  ASSERT_EQ(ZpcGetMyName(h, &name), 0);
  EXPECT_EQ(std::string(name), user_);
  const unsigned char *mine = nullptr, *key = nullptr;
  size_t mine_len = 0, len = 0;
  ASSERT_EQ(ZpcGetMyAclKey(h, &mine, &mine_len), 0);
  std::string own = Bytes(mine, mine_len);
  ASSERT_EQ(ZpcNameToAclKey(user_.c_str(), &key, &len), 0);
  EXPECT_EQ(own, Bytes(key, len));
  char buf[300];
  unsigned long life = 0;
  ASSERT_EQ(ZpcGetIdentity(h, buf, sizeof buf, 1, 1, &life), 0);
  EXPECT_EQ(std::string(buf), user_);
  EXPECT_TRUE(life > 0 && life <= 10 * 3600ul) << life;
  // The default record as well.
  ASSERT_EQ(ZpcGetMyName(nullptr, &name), 0);
  EXPECT_EQ(std::string(name), user_);

  // A session named as the service takes its accepting credentials from the keytab.
  ZPC_HDL s = nullptr;
  ASSERT_EQ(ZpcSessionInit(&s), 0);
  ASSERT_EQ(ZpcSetMyName(s, "s:host@localhost"), 0);
  ASSERT_EQ(ZpcGetIdentity(s, buf, sizeof buf, 2, 1, &life), 0);
  EXPECT_EQ(std::string(buf), service_);
  EXPECT_EQ(life, static_cast<unsigned long>(GSS_C_INDEFINITE));
  // ... but has no ticket to initiate with.
  EXPECT_EQ(ZpcGetIdentity(s, buf, sizeof buf, 1, 1, &life), ZPCERR_GSSAPI);
  EXPECT_EQ(ZpcSessionDone(&s), 0);

  // With no ticket and no keys there is no own name to find.
  setenv("KRB5CCNAME", OwnCache().c_str(), 1);
  setenv("KRB5_CLIENT_KTNAME", (Keytab("none")).c_str(), 1);
  ZPC_HDL e = nullptr;
  ASSERT_EQ(ZpcSessionInit(&e), 0);
  EXPECT_EQ(ZpcGetMyName(e, &name), ZPCERR_GSSAPI);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(ZpcSessionDone(&e), 0);
  EXPECT_EQ(ZpcSessionDone(&h), 0);
  EXPECT_EQ(h, nullptr);
}

// Program type 1 checks both credentials of its identity: accepting from the
// keytab, initiating with a ticket MIT krb5 gets from the KDC with the
// service's keys (as client keytab) into a cache of its own.
TEST_F(ZpcRealmTest, ProgramTypeOneChecksBothCredentials) {
  Level(1);
  setenv("zpc_identity_as", service_.c_str(), 1);
  setenv("KRB5CCNAME", OwnCache().c_str(), 1);
  setenv("KRB5_CLIENT_KTNAME", Keytab("host").c_str(), 1);
  ASSERT_EQ(Init(1), 0);
  std::string t = Trace();
  EXPECT_NE(t.find("ZpcInit():   found:    zpc/identity/as=" + service_ + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("ZpcInit(): Accepting  Cred:    ok, lifetime=Indefinite\n"), std::string::npos) << t;
  // A fresh ticket of the realm's ten hours, give or take the seconds the test takes.
  EXPECT_TRUE(std::regex_search(t, std::regex("ZpcInit\\(\\): Initiating Cred:    ok, lifetime=(10h 00m 00s|09h 5\\dm \\d\\ds)\n")))
      << t;
  EXPECT_EQ(std::string(ZpcPSession(nullptr)->me.print), service_);
}

TEST_F(ZpcRealmTest, ProgramTypeOneWithoutCredentialsFails) {
  struct Case {
    const char *what;
    std::string identity, keytab, client_keytab, fatal, hint;
    bool accepting_fails;
  } cases[] = {
      {"no keytab", service_, Keytab("none"), Keytab("host"),
       "FATAL ZPCERR -- Accepting Credentials:    not available!",
       "(debug hint: no default acceptor cred available)", true},
      {"identity not in the keytab", user_, Keytab("host"), Keytab("user"),
       "FATAL ZPCERR -- Accepting Credentials:    not available!",
       "    (debug hint: default acceptor = \"" + service_ + "\")\n", true},
      {"no ticket for the identity", service_, Keytab("host"), Keytab("user"),
       "FATAL ZPCERR -- Initiating Credendtials:    not available!", "", false},
  };
  Level(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    setenv("zpc_identity_as", c.identity.c_str(), 1);
    setenv("KRB5_KTNAME", c.keytab.c_str(), 1);
    setenv("KRB5_CLIENT_KTNAME", c.client_keytab.c_str(), 1);
    setenv("KRB5CCNAME", OwnCache().c_str(), 1);
    ClearTrace();
    {
      MitLeaks quiet(c.accepting_fails);
      EXPECT_EQ(Init(1), ZPCERR_GSSAPI);
    }
    std::string t = Trace();
    EXPECT_NE(t.find(c.fatal), std::string::npos) << t;
    if (!c.hint.empty()) { EXPECT_NE(t.find(c.hint), std::string::npos) << t; }
    EXPECT_FALSE(zpc_initialised);
    EXPECT_EQ(zpc_ads_count, 0);
    ZpcPForgetLibnames();
    zpc_init_result = 0;
  }
}

} // namespace
