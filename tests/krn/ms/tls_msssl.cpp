// The message server login over real TLS: the test message server behind a
// Python ssl server socket, the library's SSL adapter over the crypto
// stand-in with the PSE fixture as VELMORDIR. The server's certificate must
// fit the message server's host; nothing ever goes out in clear.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/ni/nixxi.h"
#include "krn/lg/lgxx.h"
#include "krn/ms/msxxi.h"
#include "tests/krn/ms/mspeer.h"

namespace {

const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8})";
const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4})";
const char kClose[] = R"({"op":"expect_close"})";

std::string Pse(const std::string &name) { return std::string(getenv("VELMORDIR")) + "/" + name; }

// The script's TLS server: a certificate of the fixture and a version.
std::string Tls(const std::string &cert, const char *version) {
  return R"({"cert":")" + Pse(cert + ".pem") + R"(","key":")" + Pse(cert + ".key") + R"(","version":")" + version +
         R"("})";
}

std::string Script(const std::string &tls, const std::string &connections, int idleMs = 0) {
  return R"({"tls":)" + tls + R"(,"idle_ms":)" + std::to_string(idleMs) + R"(,"connections":)" + connections + "}";
}

class MsTls : public mspeer::ConnTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(getenv("VELMORDIR"), nullptr) << "the PSE fixture is not set up";
    ConnTest::SetUp();
  }

  int Login(const mspeer::Peer &peer, const char *certPath = "") {
    EXPECT_EQ(MsISetSSLParam(&conn_, 1, 0, certPath), 0);
    return MsIAttach(&conn_, "-", "-", 0, "127.0.0.1", peer.Port().c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0);
  }
};

TEST_F(MsTls, LoginWithTheHostsCertificate) {
  for (const char *v : {"1.2", "1.3"}) {
    SCOPED_TRACE(v);
    mspeer::Peer peer(Script(Tls("server", v), std::string("[[") + kLogin + "," + kAccept + "," + kLogout + "," +
                                                   kClose + "]]"));
    ASSERT_EQ(Login(peer), 0) << Trace();
    EXPECT_EQ(MsIIsAttached(&conn_), 1);
    MsIDetach(&conn_);
    peer.ExpectClean();
  }
  EXPECT_NE(ms_ssl_cred_hdl, nullptr) << "the credential stays for the process";
}

// A certificate for another name ends the login: no login message, no second
// connection in clear.
TEST_F(MsTls, CertificateForAnotherNameEndsTheLogin) {
  mspeer::Peer peer(Script(Tls("other", "1.3"), R"([[{"op":"tls_fail"}]])", 1500));
  EXPECT_EQ(Login(peer), MSESSLLAYER) << Trace();
  EXPECT_EQ(MsIIsAttached(&conn_), 0);
  EXPECT_EQ(conn_.hdl, -1);
  const std::string t = Trace();
  EXPECT_NE(t.find("NiBufSSLStartOnClientConn failed"), std::string::npos) << t;
  peer.ExpectClean();
}

TEST_F(MsTls, VersionRetryStaysOnTls) {
  mspeer::Peer peer(Script(Tls("server", "1.2"),
                           std::string("[[") + kLogin + R"(,{"op":"send","mserrno":-12},)" + kLogout + "," + kClose +
                               R"(],[{"op":"expect","version":3,"msflag":2,"msiflag":8},)" +
                               R"({"op":"send","version":3,"msiflag":8},{"op":"expect","version":3,"msiflag":4},)" +
                               kClose + "]]"));
  ASSERT_EQ(Login(peer), 0) << Trace();
  EXPECT_EQ(conn_.my_version, 3);
  EXPECT_EQ(conn_.ssl, 1);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// A polling login waits for the socket as the handshake asks, then for the
// login answer, and ends logged in over TLS.
TEST_F(MsTls, PollingLoginOverTls) {
  mspeer::Peer peer(
      Script(Tls("server", "1.3"), std::string("[[") + kLogin + "," + kAccept + "," + kLogout + "," + kClose + "]]"));
  ASSERT_EQ(MsISetSSLParam(&conn_, 1, 0, ""), 0);
  int rc = 0, waits = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((rc = MsIAttachEx(&conn_, "-", "-", 0, "127.0.0.1", peer.Port().c_str(), 4, 0, nullptr, 0, 0, 0,
                           MS_LOGIN_2, nullptr, 0, nullptr, nullptr, nullptr, 1, nullptr, 0)) == MSENISELREAD ||
         rc == MSENISELWRITE) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    ++waits;
    int fd = -1;
    ASSERT_EQ(NiHdlToSock(conn_.hdl, &fd), 0);
    pollfd p = {fd, static_cast<short>(rc == MSENISELREAD ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 100);
  }
  ASSERT_EQ(rc, 0) << Trace();
  EXPECT_GE(waits, 2) << "the handshake and the answer both waited";
  int st = 0;
  EXPECT_EQ(NiHdlGetSSLState(conn_.hdl, &st), 0);
  EXPECT_EQ(st & NI_SSL_CONNECTED, NI_SSL_CONNECTED);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// A credential that can no longer be reloaded fails the message server's and
// the logon-group layer's reload with their SSL layer codes.
TEST_F(MsTls, CertificateReloadFailure) {
  // A PSE of the test's own, by absolute name.
  char dir[] = "/tmp/mstlsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string own = std::string(dir) + "/client.pse";
  {
    std::ifstream in(Pse("KUVSSLC.pse"), std::ios::binary);
    std::ofstream out(own, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(own.c_str(), 0600);
  mspeer::Peer peer(
      Script(Tls("server", "1.3"), std::string("[[") + kLogin + "," + kAccept + "," + kLogout + "," + kClose + "]]"));
  ASSERT_EQ(Login(peer, own.c_str()), 0) << Trace();
  MsIDetach(&conn_);
  peer.ExpectClean();
  EXPECT_EQ(MsIReloadCert(), 0) << "unchanged";
  EXPECT_EQ(LgReloadCert(), 0);
  {
    std::ofstream out(own, std::ios::binary | std::ios::trunc);
    out << "no PSE";
  }
  EXPECT_EQ(MsIReloadCert(), MSESSLLAYER) << Trace();
  EXPECT_EQ(LgReloadCert(), LGEMSLAYER);
  system((std::string("rm -rf ") + dir).c_str());
}

} // namespace
