// The SSL steps of the login, with the select set and the SSL calls played by
// the test (the real ones run in tls_msssl.cpp): a failing or unfinished handshake ends the login, the version
// retry keeps SSL, and nothing ever falls back to the old login in clear.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "krn/kuv/err.h"
#include "krn/ms/msxxi.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

// Script steps for the scripted peer: the login it expects, the logout it expects, and the close
// it waits for at the end of a connection.
const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8})";
const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4})";
const char kClose[] = R"({"op":"expect_close"})";

// State shared between each test and the fake SSL operations. The lambdas below capture nothing,
// so they reach it through this global. Tests set the return codes, and the vectors record the
// arguments the library passed in. SetUp resets it with `fake = Fake()`.
struct Fake {
  int selNew = 0, createRc = 0, reloadRc = 0, reloaded = 0;
  NI_RC selRc = 0;
  NI_RC startRc = 0;
  std::vector<std::string> targets, credNames;
  std::vector<int> roles;
} fake;

// Starts from the current operation table, so any entry not replaced here keeps its existing
// behaviour. Only the select set, credential, error name and handshake entries are swapped for
// fakes.
MS_SSL_OPS FakeOps() {
  MS_SSL_OPS ops = msSslOps;
  // Counts calls and hands back `&fake` as the set only when `selRc` is 0, so a failing call
  // leaves a null set behind.
  ops.selNewSet = [](void **pSet) -> NI_RC {
    ++fake.selNew;
    *pSet = fake.selRc == 0 ? &fake : nullptr;
    return fake.selRc;
  };
  // Adding a handle to the set and clearing it always succeed.
  ops.selSet = [](void *, NI_HDL, int, void *) -> NI_RC { return 0; };
  ops.selClear = [](void *, NI_HDL, int) -> NI_RC { return 0; };
  // Records the credential name and role. A credential handle is written only when `createRc` is
  // 0.
  ops.createCred = [](const char *name, KSSL_ROLE_T role, CRED_HDL *pCred) -> int {
    fake.credNames.push_back(name);
    fake.roles.push_back(role);
    if (fake.createRc == 0)
      *pCred = reinterpret_cast<CRED_HDL>(&fake);
    return fake.createRc;
  };
  // Reports `fake.reloaded` through the out parameter and returns `reloadRc`, which
  // `MsIReloadCert` turns into its own code.
  ops.reloadCred = [](CRED_HDL, int *pReloaded) -> int {
    *pReloaded = fake.reloaded;
    return fake.reloadRc;
  };
  // Every SSL error maps to one fixed name.
  ops.errorName = [](int) -> const char * { return "FAKE_SSL_ERROR"; };
  // No handshake takes place; this records the host the certificate would be matched against and
  // returns `startRc` as the handshake result.
  ops.startOnClientConn = [](NI_HDL, const char *host, KSSL_AUTH_T, CRED_HDL, int) -> NI_RC {
    fake.targets.push_back(host);
    return fake.startRc;
  };
  return ops;
}

class MsSsl : public ::testing::Test {
protected:
  // `MsIInit` must succeed before anything else. The trace is captured at level 2, and the
  // connection is zeroed before `MsIReset` so the reset starts from known bytes.
  void SetUp() override {
    ASSERT_EQ(MsIInit(), 0);
    trace_ = std::make_unique<errtest::TraceCapture>(2);
    memset(&conn_, 0, sizeof conn_);
    MsIReset(&conn_);
    saved_ = msSslOps;
    fake = Fake();
    // The process-wide SSL state starts afresh for every test.
    ms_ssl_cred_hdl = nullptr;
    // The path may be left over from an earlier test. `free(nullptr)` is a no-op the first time.
    free(ms_cert_path);
    ms_cert_path = nullptr;
    msSelSet = nullptr;
    // With the set forgotten, the next login has to create a select set again through `selNewSet`,
    // which is what the failure cases rely on.
    ms_ni_selset_initialized = 0;
  }
  // Restores the operation table saved in SetUp, so the fakes never outlive this fixture's tests.
  void TearDown() override {
    MsIReset(&conn_);
    msSslOps = saved_;
    trace_.reset();
  }
  // Switches SSL on for the connection with auth type 0 and an empty path, then attaches
  // anonymously to the loopback address.
  int Login(const std::string &port) {
    EXPECT_EQ(MsISetSSLParam(&conn_, 1, 0, ""), 0);
    return MsIAttach(&conn_, "-", "-", 0, "127.0.0.1", port.c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0);
  }
  MsConnection conn_;
  MS_SSL_OPS saved_;
  std::unique_ptr<errtest::TraceCapture> trace_;
};

// A select set or a credential that cannot be made fails the login before it
// connects; a failing handshake after the connect sends nothing in clear.
TEST_F(MsSsl, FailingSslStepsSendNothingInClear) {
  // A plain listening socket instead of a scripted peer, so the test sees exactly what arrives.
  // Port 0 from the zeroed address lets the system pick a port, which `getsockname` reads back.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t n = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr *>(&a), &n);
  msSslOps = FakeOps();
  // A select set that cannot be made ends the login with the NI layer code.
  fake.selRc = NIEINTERN;
  EXPECT_EQ(Login(std::to_string(ntohs(a.sin_port))), MSENILAYER);
  fake.selRc = 0;
  // A credential that cannot be made ends it with the SSL layer code instead.
  fake.createRc = KSSLERR_PSE_ERROR;
  EXPECT_EQ(Login(std::to_string(ntohs(a.sin_port))), MSESSLLAYER);
  EXPECT_EQ(ms_cert_path, nullptr) << "a failed credential forgets its path";
  fake.createRc = 0;
  // Here the TCP connect succeeds and only the handshake start fails.
  fake.startRc = NIESSL_ERROR;
  EXPECT_EQ(Login(std::to_string(ntohs(a.sin_port))), MSESSLLAYER);
  EXPECT_EQ(MsIIsAttached(&conn_), 0);
  EXPECT_EQ(conn_.hdl, -1);
  // Only the last attempt connected, and it sent nothing.
  pollfd p = {l, POLLIN, 0};
  // Exactly one connection is pending. `recv` returning 0 means the client closed it without
  // sending a byte. The second poll, with no wait, shows that no other connection was queued from
  // the first two attempts.
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  int c = accept(l, nullptr, nullptr);
  char buf[16];
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0);
  p.revents = 0;
  EXPECT_EQ(poll(&p, 1, 0), 0);
  close(c);
  close(l);
}

// For a certificate mismatch and for a timeout alike, the peer script expects nothing but the
// close.
TEST_F(MsSsl, HandshakeFailureOrTimeOutEndsTheLogin) {
  msSslOps = FakeOps();
  for (NI_RC rc : {NIESSL_SERVER_CERT_MISMATCH, NIETIMEOUT}) {
    fake.startRc = rc;
    mspeer::Peer peer(std::string(R"({"connections":[[)") + kClose + "]]}");
    EXPECT_EQ(Login(peer.Port()), MSESSLLAYER);
    // Guards the call to `back()` below against an empty vector.
    ASSERT_FALSE(fake.targets.empty());
    EXPECT_EQ(fake.targets.back(), "127.0.0.1") << "the certificate is matched against the host";
    EXPECT_EQ(conn_.attach_state, MS_AS_DETACHED);
    peer.ExpectClean();
  }
  // Both logins run in one test but create only one credential, because its handle stays in
  // `ms_ssl_cred_hdl` between them.
  EXPECT_EQ(fake.credNames, std::vector<std::string>{"**DEFAULT**"}) << "one credential for the process";
  EXPECT_EQ(fake.roles, std::vector<int>{MS_SSL_ROLE_ANONYMOUS_CLIENT});
}

// The first connection answers the login with an `mserrno`, then expects a logout and a close. The
// second connection expects the whole exchange at version 3.
TEST_F(MsSsl, VersionRetryKeepsSsl) {
  msSslOps = FakeOps();
  mspeer::Peer peer(std::string(R"({"connections":[[)") + kLogin + R"(,{"op":"send","mserrno":-12},)" + kLogout +
                    "," + kClose + R"(],[{"op":"expect","version":3,"msflag":2,"msiflag":8},)" +
                    R"({"op":"send","version":3,"msiflag":8},{"op":"expect","version":3,"msiflag":4},)" + kClose +
                    "]]}");
  ASSERT_EQ(Login(peer.Port()), 0);
  EXPECT_EQ(fake.targets.size(), 2u) << "the retry starts SSL again";
  EXPECT_EQ(conn_.ssl, 1);
  EXPECT_EQ(conn_.my_version, 3);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// The server closes right after the login. The client reports `MSECONNECTFAILED`, starts no second
// handshake and does not switch to the old login.
TEST_F(MsSsl, NoOldLoginInClear) {
  msSslOps = FakeOps();
  mspeer::Peer peer(std::string(R"({"connections":[[)") + kLogin + R"(,{"op":"close"}]]})");
  EXPECT_EQ(Login(peer.Port()), MSECONNECTFAILED);
  EXPECT_EQ(fake.targets.size(), 1u);
  EXPECT_EQ(conn_.old_login, 0);
  peer.ExpectClean();
}

// Without a credential handle, a reload is refused.
TEST_F(MsSsl, SettingsAndCertificateReload) {
  msSslOps = FakeOps();
  EXPECT_EQ(MsIReloadCert(), MSEINVAL) << "no credential yet";
  // The path process-wide is set once; a later one is ignored with a warning.
  EXPECT_EQ(MsISetSSLParam(&conn_, 1, 2, nullptr), MSEINVAL);
  EXPECT_EQ(MsISetSSLParam(&conn_, 1, 2, "first.pse"), 0);
  EXPECT_EQ(MsISetSSLParam(&conn_, 1, 2, "second.pse"), 0);
  EXPECT_STREQ(ms_cert_path, "first.pse");
  EXPECT_EQ(conn_.auth_type, 2);
  std::string t = trace_->Text();
  EXPECT_NE(t.find("PSE second.pse ignored, connections keep using first.pse"), std::string::npos) << t;
  // Planting the fake as the process credential lets `MsIReloadCert` reach the fake `reloadCred`.
  ms_ssl_cred_hdl = reinterpret_cast<CRED_HDL>(&fake);
  fake.reloaded = 1;
  EXPECT_EQ(MsIReloadCert(), 0);
  EXPECT_NE(trace_->Text().find("KuvSSLReloadCredHdl reloaded"), std::string::npos);
  // A failing reload maps to the SSL layer code.
  fake.reloadRc = -5;
  EXPECT_EQ(MsIReloadCert(), MSESSLLAYER);
  // The handle points into the test's global, so it is cleared before the test ends.
  ms_ssl_cred_hdl = nullptr;
}

} // namespace
