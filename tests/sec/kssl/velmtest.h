// Fixture of the tests of the SSL adapter over the real crypto stand-in:
// the adapter's trace in a temporary file, the real implementation plugged
// in, and a copy of the fixture's PSEs and certificates in a directory of
// the test's own, given as VELMORDIR.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sec/kssl/ksslvelm.h"
#include "tests/sec/kssl/kssltest.h"

namespace velmtest {

inline const char *const kEnvNames[] = {"KUVSSL_CIPHERSUITES", "KUVSSL_CLIENT_CIPHERSUITES", "KUVSSL_CLIENT_SNI_ENABLED",
                                 "KUVSSL_CLIENT_SNI_BLACKLIST", "umq_fips_enable"};

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Velm : public kssltest::KsslTest {
 protected:
  void SetUp() override {
    KsslTest::SetUp();
    kssl_impl_init = VelmSSL_Init;
    ct_level = 3;
    for (const char *n : kEnvNames) unsetenv(n);
    const char *src = getenv("KSSL_PSE_SRC");
    ASSERT_NE(src, nullptr) << "KSSL_PSE_SRC not set";
    src_ = src;
    char tmpl[] = "/tmp/kssl_velm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char *f : {"KUVSSLS.pse", "KUVSSLC.pse", "KUVSSLA.pse", "expired.pse", "future.pse", "other.pse",
                          "server.pem", "server.key", "ca.pem"})
      Copy(f);
    setenv("VELMORDIR", dir_.c_str(), 1);
  }

  void TearDown() override {
    KsslTest::TearDown();
    for (const char *n : kEnvNames) unsetenv(n);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  void Copy(const std::string &name, const std::string &as = "") {
    std::string data = ReadFile(src_ + "/" + name);
    ASSERT_FALSE(data.empty()) << name;
    std::string to = dir_ + "/" + (as.empty() ? name : as);
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  void Remove(const std::string &name) { unlink((dir_ + "/" + name).c_str()); }
  std::string Path(const std::string &name) { return dir_ + "/" + name; }

  kuvssl_init_params Params(int credFlags = 7) {
    kuvssl_init_params p{};
    p.size = sizeof p;
    p.cred_flags = credFlags;
    return p;
  }

  // The library's context behind a credential.
  static KUVCR_CTX *SslCtx(CRED_HDL c) { return static_cast<KUVCR_CTX *>(c->ctx->ssl_ctx); }

  std::string src_, dir_;
};

// A connected stream socket as the socket layer describes it.
inline SI_SOCK Si(int fd) {
  SI_SOCK s{};
  s.socketNo = fd;
  s.family = SI_AF_INET;
  s.type = SI_SOCK_STREAM;
  return s;
}

// No handshake of a test waits for ever.
inline void Bound(int fd) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace velmtest
