// Real TLS through the crypto stand-in, opened by name from a program that
// does not link OpenSSL: handshakes on loopback against openssl s_server and
// s_client and against itself, TLS 1.2 and 1.3, over memory I/O and over the
// socket; PSE checks; the error codes of failed handshakes; protocol flags and
// cipher texts; certificate entries; resumption.
#include "tests/platform/kuvcrypto/kcrtest.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Fixture shared by every test below: each test gets its own k, and SetUp stops the test before
// its body runs when k.missing lists anything or pse_dir() is empty, so no test starts without its
// entry points or its PSE files.
class Tls : public ::testing::Test {
protected:
  Kcr k;
  void SetUp() override {
    // The streamed front() is evaluated only when the assertion fails, that is when missing is
    // non-empty, so it never reads an empty vector.
    ASSERT_TRUE(k.missing.empty()) << k.missing.front();
    ASSERT_FALSE(pse_dir().empty()) << "VELMORDIR not set";
  }

  // One side of a connection over the socket or over memory I/O.
  struct Side {
    // Held by reference: the Kcr passed in must outlive this Side.
    Kcr &k;
    KUVCR_SSL *ssl = nullptr;
    int fd = -1;
    // Set only in memory mode; every method below checks it first and hands the work to MemIo,
    // otherwise it talks to ssl over the socket.
    std::unique_ptr<MemIo> mem;
    // The verify mode is set before the I/O is chosen. In memory mode the descriptor goes to MemIo
    // instead of SSL_set_fd. EXPECT rather than ASSERT records a failed setup step but still
    // finishes building the Side, so the destructor always has something to release.
    Side(Kcr &kk, KUVCR_CTX *ctx, int verify, int f, bool memory) : k(kk), fd(f) {
      EXPECT_EQ(k.SSL_new(&ssl, ctx), 1);
      EXPECT_EQ(k.SSL_set_verify_mode(ssl, verify), 1);
      if (memory) mem = std::make_unique<MemIo>(k, ssl, fd);
      else EXPECT_EQ(k.SSL_set_fd(ssl, fd), 1);
    }
    // mem is released before SSL_free because it was built around this ssl; the descriptor is
    // closed last, in both modes.
    ~Side() {
      mem.reset();
      k.SSL_free(ssl);
      close(fd);
    }
    // 0 when connected, else the library's error.
    long handshake(bool client) {
      // Both paths yield 0 on success and otherwise the thread's last error code, so callers can
      // compare the result directly with a KUVCR_E_ value.
      if (mem) return mem->handshake(client);
      int r = client ? k.SSL_connect(ssl) : k.SSL_accept(ssl);
      // Only a return of exactly 1 counts as connected; 0 or a negative value both report
      // th_last_error().
      return r == 1 ? 0 : static_cast<long>(k.th_last_error());
    }
    bool write(const std::string &t) {
      if (mem) return mem->write(t);
      return k.SSL_write(ssl, t.data(), static_cast<int>(t.size())) == static_cast<int>(t.size());
    }
    // Reads until at least n bytes have arrived or a read returns 0 or less. The result can be
    // shorter than n, and it can be longer when one record carries more than was asked for, so
    // callers compare whole strings.
    std::string read(size_t n) {
      if (mem) return mem->read(n);
      std::string got;
      char buf[4096];
      while (got.size() < n) {
        int r = k.SSL_read(ssl, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, r);
      }
      return got;
    }
    // In memory mode the close_notify that SSL_shutdown produces sits in the output buffer until
    // flush() pushes it to the socket.
    void shutdown() {
      int x = 0;
      EXPECT_EQ(k.SSL_shutdown(ssl, &x), 1);
      if (mem) mem->flush();
    }
    // Returns only the negotiated version on this side, such as 0x0303 for TLS 1.2 or 0x0304 for
    // TLS 1.3; the peer's number is read and dropped.
    int version() {
      int v = 0, peer = 0;
      k.SSL_get_protocol_version_numbers(ssl, &v, &peer);
      return v;
    }
    // n counts from 1, and entry 1 is the peer's own certificate. An empty string comes back when
    // there is no chain or no entry n, so callers' find() checks fail instead of crashing. The
    // printed name is copied before aux_free_String releases it.
    std::string peer_subject(int n) {
      KUVCR_CERTS *chain = nullptr;
      if (k.SSL_get_peer_certificates(ssl, &chain) != 1) return "";
      KUVCR_CERT *c = k.aux_get_Certificate_n_from_Certificates(chain, n);
      if (c == nullptr) return "";
      char *t = k.aux_sprint_DName(nullptr, k.aux_get_subject_of_Certificate(c));
      std::string s = t != nullptr ? t : "";
      k.aux_free_String(t);
      return s;
    }
  };

  // Argument list for openssl s_client against the loopback port, with ca.pem as its trust anchor;
  // the caller's extra options come last.
  std::vector<std::string> s_client(int port, const std::vector<std::string> &extra) {
    std::vector<std::string> a = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                  pse("ca.pem")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// Only flags equal to exactly KUVCR_PV_TLS12 give -tls1_2; every other value, combinations
// included, gives -tls1_3.
const char *version_option(unsigned long flags) { return flags == KUVCR_PV_TLS12 ? "-tls1_2" : "-tls1_3"; }

// Each TLS version runs three pairings (client against s_server, server against s_client, and the
// library against itself), each over memory I/O and over the socket, so twelve handshakes in all.
TEST_F(Tls, HandshakesAndDataBothWays) {
  for (unsigned long flags : {KUVCR_PV_TLS12, KUVCR_PV_TLS13}) {
    // The wire version each side must report: 0x0303 for TLS 1.2, 0x0304 for TLS 1.3.
    int expected = flags == KUVCR_PV_TLS12 ? 0x0303 : 0x0304;
    for (bool memory : {true, false}) {
      SCOPED_TRACE(std::string(version_option(flags)) + (memory ? " memory I/O" : " socket"));
      {
        SCOPED_TRACE("client against openssl s_server");
        int port;
        // start_s_server fills in the port it listens on; "-verify 1" makes s_server ask for a
        // client certificate, which the client's PSE must answer.
        std::unique_ptr<Peer> srv(start_s_server(&port, {version_option(flags), "-verify", "1"}));
        ASSERT_TRUE(srv);
        KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLC.pse", flags);
        {
          // The inner scope makes Side's destructor free the SSL and close the socket before
          // SSL_CTX_free below releases the context.
          Side c(k, ctx, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE, connect_to(port), memory);
          ASSERT_EQ(c.handshake(true), 0) << last_error(k);
          EXPECT_EQ(c.version(), expected);
          // Entry 1 of the client's peer chain is the server's own certificate.
          EXPECT_NE(c.peer_subject(1).find("CN=localhost"), std::string::npos);
          EXPECT_TRUE(c.write("hello\n"));
          // s_server sends each line back reversed; in TLS 1.3 its tickets come first.
          EXPECT_EQ(c.read(6), "olleh\n");
          c.shutdown();
        }
        k.SSL_CTX_free(ctx);
        // finish() comes before the check, so seen must hold s_server's report of the client
        // certificate at depth 0.
        srv->finish();
        EXPECT_NE(srv->seen.find("depth=0 CN = Kuv Test Client"), std::string::npos) << srv->seen;
      }
      {
        SCOPED_TRACE("server against openssl s_client");
        int port;
        // The listener exists before s_client starts, so its connection attempt has somewhere to
        // go and accept_one can take it.
        int listener = listen_on(&port);
        Peer cli(s_client(port, {version_option(flags), "-cert", pse("client.pem"), "-key", pse("client.key")}));
        KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_SERVER, "KUVSSLS.pse", flags);
        {
          Side s(k, ctx, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE, accept_one(listener), memory);
          ASSERT_EQ(s.handshake(false), 0) << last_error(k);
          EXPECT_EQ(s.version(), expected);
          // The server's peer chain begins with the client's own certificate.
          EXPECT_NE(s.peer_subject(1).find("CN=Kuv Test Client"), std::string::npos);
          // Entry 2 can only be the CA when the client sent its chain, not just its own
          // certificate.
          EXPECT_NE(s.peer_subject(2).find("CN=Kuv Test CA"), std::string::npos) << "the client sent no chain";
          cli.send("ping\n");
          EXPECT_EQ(s.read(5), "ping\n");
          EXPECT_TRUE(s.write("pong\n"));
          // The reply shows up in s_client's output, which wait_for searches.
          EXPECT_TRUE(cli.wait_for("pong"));
          s.shutdown();
        }
        k.SSL_CTX_free(ctx);
        close(listener);
        cli.finish();
      }
      {
        SCOPED_TRACE("stand-in against stand-in");
        int port;
        int listener = listen_on(&port);
        KUVCR_CTX *sctx = make_ctx(k, KUVCR_TYPE_SERVER, "KUVSSLS.pse", flags);
        KUVCR_CTX *cctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLC.pse", flags);
        // The child process serves and the parent connects. Both use contexts made before the
        // fork, and the listener is shared through it.
        pid_t pid = fork();
        if (pid == 0) {
          // The child cannot report through gtest to the parent, so its whole result is folded
          // into this flag and then into the exit status.
          bool ok;
          {
            Side s(k, sctx, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE, accept_one(listener), memory);
            // Short-circuit order: the read and the write happen only if the handshake succeeded.
            ok = s.handshake(false) == 0 && s.read(5) == "ping\n" && s.write("pong\n");
            s.shutdown();
          }
          // The Side scope has already closed, so shutdown and SSL_free have run; _exit then ends
          // the child without at-exit handlers or static destructors, leaving the exit code as the
          // only result.
          _exit(ok ? 0 : 1);
        }
        {
          // The client scope closes before waitpid, so the client's socket is shut before the
          // parent waits on the child.
          Side c(k, cctx, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE, connect_to(port), memory);
          EXPECT_EQ(c.handshake(true), 0) << last_error(k);
          EXPECT_EQ(c.version(), expected);
          EXPECT_TRUE(c.write("ping\n"));
          EXPECT_EQ(c.read(5), "pong\n");
        }
        int status = -1;
        waitpid(pid, &status, 0);
        // Passes only if the child exited normally with status 0, which means handshake, read,
        // write and everything else succeeded.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        k.SSL_CTX_free(sctx);
        k.SSL_CTX_free(cctx);
        close(listener);
      }
    }
  }
}

// Output that the caller has not sent yet stays intact while the library
// writes again (more data, its close_notify); and a write that the peer's
// maximum fragment length splits into several records arrives whole.
TEST_F(Tls, UnsentOutputSurvivesLaterWrites) {
  // The first part checks that pending output keeps its bytes across later writes on the client
  // side; the second checks a server write split by a 512-byte fragment limit.
  for (unsigned long flags : {KUVCR_PV_TLS12, KUVCR_PV_TLS13}) {
    SCOPED_TRACE(version_option(flags));
    {
      int port;
      std::unique_ptr<Peer> srv(start_s_server(&port, {version_option(flags)}));
      ASSERT_TRUE(srv);
      KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLC.pse", flags);
      {
        // Memory I/O is required here because the test reads c.mem->outm directly.
        Side c(k, ctx, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE, connect_to(port), true);
        ASSERT_EQ(c.handshake(true), 0) << last_error(k);
        const std::string one = "first line\n", two(3000, 'y');
        ASSERT_EQ(k.SSL_write(c.ssl, one.data(), static_cast<int>(one.size())), static_cast<int>(one.size()));
        // Snapshot of the first record, still unsent, taken before anything else is written.
        const std::string held(c.mem->outm->data, c.mem->outm->length);
        // 3001 bytes: 3000 'y' plus a newline. The temporary from two + "\n" lives until the end
        // of the full expression, so the pointer stays valid for the call.
        ASSERT_EQ(k.SSL_write(c.ssl, (two + "\n").data(), static_cast<int>(two.size() + 1)),
                  static_cast<int>(two.size() + 1));
        int x = 0;
        ASSERT_EQ(k.SSL_shutdown(c.ssl, &x), 1);
        // After the second write and the close_notify the buffer must be longer than the snapshot,
        // because those were appended after it.
        ASSERT_GT(c.mem->outm->length, static_cast<int>(held.size()));
        EXPECT_EQ(std::string(c.mem->outm->data, held.size()), held) << "the first record changed";
        ASSERT_TRUE(c.mem->flush());
        // s_server sends each line back reversed.
        const std::string back = c.read(one.size() + two.size() + 1);
        // The first line comes back reversed; the 'y' line reads the same reversed, so it comes
        // back unchanged.
        EXPECT_TRUE(back == "enil tsrif\n" + two + "\n") << back.size() << " bytes: " << back.substr(0, 40);
      }
      k.SSL_CTX_free(ctx);
      srv->finish();
    }
    {
      int port;
      int listener = listen_on(&port);
      // s_client asks for a maximum fragment length of 512, so the 1504-byte text below needs at
      // least three records.
      Peer cli(s_client(port, {version_option(flags), "-maxfraglen", "512"}));
      KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_SERVER, "KUVSSLS.pse", flags);
      {
        // Verify mode 0: the server asks for no client certificate here.
        Side s(k, ctx, 0, accept_one(listener), true);
        ASSERT_EQ(s.handshake(false), 0) << last_error(k);
        const std::string text = std::string(1500, 'z') + "END\n";
        ASSERT_EQ(k.SSL_write(s.ssl, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
        ASSERT_TRUE(s.mem->flush());
        // The text counts as whole only when all 1504 bytes turn up together in s_client's output.
        EXPECT_TRUE(cli.wait_for(text)) << cli.seen.substr(0, 300);
        s.shutdown();
      }
      k.SSL_CTX_free(ctx);
      close(listener);
      cli.finish();
    }
  }
}

// A client copies its session at completion (TLS 1.3: before the ticket
// arrives) and resumes it on the next connection.
TEST_F(Tls, ClientResumesDuplicatedSession) {
  for (unsigned long flags : {KUVCR_PV_TLS12, KUVCR_PV_TLS13}) {
    for (bool memory : {true, false}) {
      SCOPED_TRACE(std::string(version_option(flags)) + (memory ? " memory I/O" : " socket"));
      int port;
      // "-naccept 2" lets s_server take exactly the two connections this loop makes and then stop.
      std::unique_ptr<Peer> srv(start_s_server(&port, {version_option(flags), "-naccept", "2"}));
      ASSERT_TRUE(srv);
      KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLA.pse", flags);
      // The duplicate outlives the first Side and is freed only after the second connection has
      // used it.
      KUVCR_SSL *copy = nullptr;
      {
        Side c(k, ctx, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE | KUVCR_VERIFY_NO_OWN, connect_to(port), memory);
        ASSERT_EQ(c.handshake(true), 0) << last_error(k);
        int resumed = -1;
        EXPECT_EQ(k.SSL_is_session_resumed(c.ssl, &resumed), 1);
        // The first connection must have been a full handshake.
        EXPECT_EQ(resumed, 0);
        KUVCR_SESSION *session = nullptr;
        unsigned char id[32];
        int len = 0;
        ASSERT_EQ(k.SSL_get_session(c.ssl, &session), 1);
        ASSERT_EQ(k.SSL_SESSION_get_session_id(session, id, &len), 1);
        EXPECT_GT(len, 0);
        EXPECT_EQ(k.SSL_SESSION_set_timeout(session, 600), 1);
        // The duplicate is taken right after the handshake and before any data, so in TLS 1.3 it
        // holds the session as it was before the ticket arrived.
        ASSERT_EQ(k.SSL_duplicate(c.ssl, &copy), 1);
        EXPECT_TRUE(c.write("ab\n"));
        EXPECT_EQ(c.read(3), "ba\n");
        c.shutdown();
      }
      {
        Side c(k, ctx, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE | KUVCR_VERIFY_NO_OWN, connect_to(port), memory);
        // The session comes from the duplicate and is set before the handshake, so the second
        // connection can only resume through it.
        ASSERT_EQ(k.SSL_set_session_by_ssl(c.ssl, copy), 1);
        ASSERT_EQ(c.handshake(true), 0) << last_error(k);
        int resumed = -1;
        EXPECT_EQ(k.SSL_is_session_resumed(c.ssl, &resumed), 1);
        EXPECT_EQ(resumed, 1);
        EXPECT_TRUE(c.write("cd\n"));
        EXPECT_EQ(c.read(3), "dc\n");
        c.shutdown();
      }
      k.SSL_free(copy);
      k.SSL_CTX_free(ctx);
      srv->finish();
    }
  }
}

// The server cache (mode 130) lets an openssl client resume; its count and
// flush see the session.
TEST_F(Tls, ServerCacheResumesAndFlushes) {
  for (unsigned long flags : {KUVCR_PV_TLS12, KUVCR_PV_TLS13}) {
    SCOPED_TRACE(version_option(flags));
    KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_SERVER, "KUVSSLS.pse", flags);
    // Cache mode 130 and a limit of 10 entries are set on the context before any connection, so
    // both rounds share one cache.
    ASSERT_EQ(k.SSL_CTX_set_session_cache_mode(ctx, 130), 1);
    ASSERT_EQ(k.SSL_CTX_set_session_cache_max_items(ctx, 10), 1);
    // s_client keeps its session in this file. It is removed first so round 0 starts without a
    // leftover, and removed again at the end.
    std::string sess = pse_dir() + "/client.session";
    unlink(sess.c_str());
    for (int round = 0; round < 2; ++round) {
      int port;
      int listener = listen_on(&port);
      // Round 0 saves the session with -sess_out; round 1 offers it back with -sess_in.
      Peer cli(s_client(port, {version_option(flags), round == 0 ? "-sess_out" : "-sess_in", sess}));
      {
        // Round 0 uses memory I/O and round 1 the socket, so the resumption spans both I/O paths
        // of the same context.
        Side s(k, ctx, 0, accept_one(listener), round == 0);
        ASSERT_EQ(s.handshake(false), 0) << last_error(k);
        cli.send("ping\n");
        EXPECT_EQ(s.read(5), "ping\n");
        EXPECT_TRUE(s.write("pong\n"));
        EXPECT_TRUE(cli.wait_for("pong"));
        int resumed = -1;
        k.SSL_is_session_resumed(s.ssl, &resumed);
        // resumed must equal the round number: 0 for the full handshake, then 1 for the
        // resumption.
        EXPECT_EQ(resumed, round);
        s.shutdown();
      }
      cli.finish();
      close(listener);
    }
    int n = -1;
    ASSERT_EQ(k.SSL_CTX_get_session_cache_number(ctx, &n), 1);
    EXPECT_GE(n, 1);
    // After the flush the count must drop to 0, with n read again to check.
    ASSERT_EQ(k.SSL_CTX_flush_session_cache(ctx, 0), 1);
    k.SSL_CTX_get_session_cache_number(ctx, &n);
    EXPECT_EQ(n, 0);
    k.SSL_CTX_free(ctx);
    unlink(sess.c_str());
  }
}

// ALPN, SNI, channel binding, the certificate request and its CA names, as
// each side sees them after a real handshake.
TEST_F(Tls, SessionQueries) {
  for (unsigned long flags : {KUVCR_PV_TLS12, KUVCR_PV_TLS13}) {
    SCOPED_TRACE(version_option(flags));
    {
      SCOPED_TRACE("client");
      int port;
      // s_server supports only http/1.1 for ALPN and asks for a client certificate.
      std::unique_ptr<Peer> srv(start_s_server(&port, {version_option(flags), "-alpn", "http/1.1", "-verify", "1"}));
      ASSERT_TRUE(srv);
      KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLC.pse", flags);
      {
        Side c(k, ctx, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE, connect_to(port), true);
        const char *names[] = {"h2", "http/1.1"};
        // The client offers h2 first, but the server can only choose http/1.1.
        ASSERT_EQ(k.SSL_set_alpn_protocols(c.ssl, names, 2), 1);
        ASSERT_EQ(k.SSL_ctrl(c.ssl, KUVCR_CTRL_SET_SNI, nullptr, const_cast<char *>("localhost")), 1);
        ASSERT_EQ(c.handshake(true), 0) << last_error(k);
        char alpn[256];
        // len goes in as the room in alpn (255) and comes back as the protocol's length, so the
        // string is built from len, not from a terminator.
        int len = 255;
        ASSERT_EQ(k.SSL_get_alpn_protocol(c.ssl, alpn, &len), 1);
        EXPECT_EQ(std::string(alpn, len), "http/1.1");
        int status = -1;
        ASSERT_EQ(k.SSL_ctrl(c.ssl, KUVCR_CTRL_CLIENT_CERT_STATUS, &status, nullptr), 1);
        // 1 | 1 << 8 is 257: both the low bit and bit 8 must be set.
        EXPECT_EQ(status, 1 | 1 << 8) << "a request answered with a certificate";
        KUVCR_DNAME **cas = nullptr;
        ASSERT_EQ(k.SSL_get_certificate_request_ca_dnames(c.ssl, &cas, 0), 1);
        ASSERT_NE(cas[0], nullptr);
        char *ca = k.aux_sprint_DName(nullptr, cas[0]);
        EXPECT_STREQ(ca, "CN=Kuv Test CA, O=Kuv Test");
        k.aux_free_String(ca);
        unsigned char unique[64];
        // ulen goes in as the room in unique (64) and comes back as the length written.
        int ulen = sizeof unique;
        int r = k.SSL_ctrl(c.ssl, KUVCR_CTRL_TLS_UNIQUE, &ulen, unique);
        if (flags == KUVCR_PV_TLS12) {
          EXPECT_EQ(r, 1);
          // The TLS 1.2 Finished verify data is 12 bytes.
          EXPECT_EQ(ulen, 12) << "the client's Finished";
        } else {
          EXPECT_EQ(r, 0) << "no tls-unique in TLS 1.3";
          EXPECT_EQ(k.th_last_error(), KUVCR_E_NOT_AVAILABLE);
        }
        const KUVCR_SUITE *suite = nullptr;
        ASSERT_EQ(k.SSL_get_cipher_suite_used(c.ssl, &suite), 1);
        unsigned char id[4];
        int idlen = 0;
        ASSERT_EQ(k.SSL_get_cipher_suite_used_id(c.ssl, id, 4, &idlen), 1);
        // Cipher suite identifiers are two bytes; TLS 1.3 suites all begin with 0x13.
        EXPECT_EQ(idlen, 2);
        if (flags == KUVCR_PV_TLS13) {
          EXPECT_EQ(id[0], 0x13);
        }
        int bits = 0;
        EXPECT_EQ(k.SSL_CIPHER_SUITE_get_sym_key_size(suite, &bits), 1);
        EXPECT_GE(bits, 128);
        c.write("q\n");
        EXPECT_EQ(c.read(2), "q\n");
        c.shutdown();
      }
      k.SSL_CTX_free(ctx);
      srv->finish();
      // s_server prints the client's ALPN list, so the order h2, http/1.1 must match what the
      // client set.
      EXPECT_NE(srv->seen.find("ALPN protocols advertised by the client: h2, http/1.1"), std::string::npos) << srv->seen;
    }
    {
      SCOPED_TRACE("server");
      int port;
      int listener = listen_on(&port);
      // The client sends SNI "Service.Example" and offers x1 and y2; the server below supports
      // only y2, so y2 is the only common choice.
      Peer cli(s_client(port, {version_option(flags), "-servername", "Service.Example", "-alpn", "x1,y2"}));
      KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_SERVER, "KUVSSLS.pse", flags);
      {
        Side s(k, ctx, 0, accept_one(listener), false);
        const char *names[] = {"y2"};
        ASSERT_EQ(k.SSL_set_alpn_protocols(s.ssl, names, 1), 1);
        ASSERT_EQ(s.handshake(false), 0) << last_error(k);
        char name[64];
        int len = sizeof name;
        ASSERT_EQ(k.SSL_ctrl(s.ssl, KUVCR_CTRL_GET_SNI, &len, name), 1);
        // 15 is strlen("Service.Example"): 7 + 1 + 7.
        EXPECT_EQ(len, 15);
        EXPECT_STREQ(name, "Service.Example");
        // With room for only 5 bytes the call still returns 1 and reports the full length.
        len = 5;
        EXPECT_EQ(k.SSL_ctrl(s.ssl, KUVCR_CTRL_GET_SNI, &len, name), 1);
        EXPECT_EQ(len, 15) << "the length even without room";
        char alpn[256];
        int alen = 0;
        ASSERT_EQ(k.SSL_get_alpn_protocol(s.ssl, alpn, &alen), 1);
        EXPECT_EQ(std::string(alpn, alen), "y2");
        KUVCR_CERTS *none = nullptr;
        // With verify mode 0 no client certificate was asked for, so there is no peer chain and
        // the call returns 0 with NO_PEER_CERTS.
        EXPECT_EQ(k.SSL_get_peer_certificates(s.ssl, &none), 0);
        EXPECT_EQ(k.th_last_error(), KUVCR_E_NO_PEER_CERTS);
        char offer[1024];
        // The suites the client offered, as text; the check looks for one expected name.
        ASSERT_EQ(k.SSL_get_cipher_suites_peer(s.ssl, offer, sizeof offer), 1);
        EXPECT_NE(strstr(offer, flags == KUVCR_PV_TLS13 ? "TLS_AES_256_GCM_SHA384" : "ECDHE-ECDSA-AES256-GCM-SHA384"), nullptr) << offer;
        int v = 0, peer = 0;
        k.SSL_get_protocol_version_numbers(s.ssl, &v, &peer);
        // peer is the version the client reports, matching the version s_client was limited to.
        EXPECT_EQ(peer, flags == KUVCR_PV_TLS12 ? 0x0303 : 0x0304);
        cli.send("ping\n");
        EXPECT_EQ(s.read(5), "ping\n");
        s.shutdown();
      }
      k.SSL_CTX_free(ctx);
      close(listener);
      cli.finish();
    }
  }
  // Without a certificate request there are no CA names.
  int port;
  // s_server with no options asks for no client certificate.
  std::unique_ptr<Peer> srv(start_s_server(&port, {}));
  ASSERT_TRUE(srv);
  KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLA.pse");
  {
    Side c(k, ctx, 11, connect_to(port), false);
    ASSERT_EQ(c.handshake(true), 0) << last_error(k);
    KUVCR_DNAME **cas = nullptr;
    // No certificate request means a 0 return with NO_CERT_REQUEST, and a client certificate
    // status of 0.
    EXPECT_EQ(k.SSL_get_certificate_request_ca_dnames(c.ssl, &cas, 0), 0);
    EXPECT_EQ(k.th_last_error(), KUVCR_E_NO_CERT_REQUEST);
    int status = -1;
    k.SSL_ctrl(c.ssl, KUVCR_CTRL_CLIENT_CERT_STATUS, &status, nullptr);
    EXPECT_EQ(status, 0);
  }
  k.SSL_CTX_free(ctx);
  srv->finish();
}

// ---- PSE files --------------------------------------------------------------

TEST_F(Tls, PseFilesAreCheckedBeforeUse) {
  // The mkdir result is ignored, so a cases directory left by an earlier run is reused.
  std::string dir = pse_dir() + "/cases";
  mkdir(dir.c_str(), 0700);
  // Each copy is unlinked and written anew, then chmod sets the exact mode, so the result depends
  // neither on the umask nor on a leftover file with another mode or owner.
  auto copy = [&](const char *from, const char *to, mode_t mode) {
    std::string path = dir + "/" + to, data = read_file(pse(from));
    unlink(path.c_str());
    FILE *f = fopen(path.c_str(), "w");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    chmod(path.c_str(), mode);
    return path;
  };
  std::string link = dir + "/link.pse";
  unlink(link.c_str());
  // The link points at a PSE that loads fine on its own, so a refusal can only come from the link.
  ASSERT_EQ(symlink(pse("KUVSSLS.pse").c_str(), link.c_str()), 0);
  std::string foreign = copy("KUVSSLA.pse", "foreign.pse", 0600);
  // chown to another uid generally works only as root; can_chown decides whether the foreign-owner
  // case runs.
  bool can_chown = chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    std::string name;
    unsigned long error; // 0: accepted
    const char *reason;
  } cases[] = {
      {pse("KUVSSLS.pse"), 0, nullptr},
      {pse("KUVSSLA.pse"), 0, nullptr},
      {copy("KUVSSLA.pse", "anchors644.pse", 0644), 0, nullptr}, // anchors need no secrecy
      {pse("missing.pse"), KUVCR_E_PSE_NOT_FOUND, "not found"},
      {"KUVSSLS.pse", KUVCR_E_PSE_REFUSED, "not an absolute path"},
      {link, KUVCR_E_PSE_REFUSED, "symbolic link"},
      {copy("KUVSSLS.pse", "key644.pse", 0644), KUVCR_E_PSE_REFUSED, "readable by group or others"},
      {copy("KUVSSLA.pse", "anchors620.pse", 0620), KUVCR_E_PSE_REFUSED, "writable by group or others"},
      {copy("server.key", "keyonly.pse", 0600), KUVCR_E_PSE_BAD, "private key without certificate"},
      {copy("ca.cnf", "notpem.pse", 0600), KUVCR_E_PSE_BAD, "empty"},
  };
  // Each case gets a fresh server context, and aux_free_error clears what came before, so
  // th_last_error() reflects only this one load.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KUVCR_CTX *ctx = nullptr;
    ASSERT_EQ(k.SSL_CTX_new(&ctx, KUVCR_VERSION_SERVER, KUVCR_TYPE_SERVER), 1);
    k.aux_free_error();
    int r = k.SSL_CTX_set_default_pse_by_name(ctx, c.name.c_str(), nullptr, 0, nullptr);
    // The call returns 1 when the file is accepted and 0 when it is refused.
    EXPECT_EQ(r, c.error == 0 ? 1 : 0);
    EXPECT_EQ(k.th_last_error(), c.error);
    if (c.reason != nullptr) {
      ASSERT_NE(k.th_get_last_error_text(), nullptr);
      // The reason must appear as a substring of the error text, not as the whole text.
      EXPECT_NE(std::string(k.th_get_last_error_text()).find(c.reason), std::string::npos) << k.th_get_last_error_text();
    }
    k.SSL_CTX_free(ctx);
  }
  if (can_chown) {
    KUVCR_CTX *ctx = nullptr;
    k.SSL_CTX_new(&ctx, KUVCR_VERSION_CLIENT, KUVCR_TYPE_CLIENT);
    EXPECT_EQ(k.SSL_CTX_set_default_pse_by_name(ctx, foreign.c_str(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(k.th_last_error(), KUVCR_E_PSE_REFUSED);
    EXPECT_NE(std::string(k.th_get_last_error_text()).find("owned by another user"), std::string::npos);
    k.SSL_CTX_free(ctx);
  } else if (geteuid() != 0) {
    GTEST_LOG_(INFO) << "not root: the foreign-owner case needs chown";
  }
}

TEST_F(Tls, MemoryPseLoadsFromTheSameBytes) {
  std::string data = read_file(pse("KUVSSLS.pse"));
  const char *name = nullptr;
  // The create call returns 0 on success and hands back the name of a memory PSE that is still
  // empty.
  ASSERT_EQ(k.kuv_create_memory_PSE(&name), 0);
  ASSERT_NE(name, nullptr);
  // rfind(prefix, 0) == 0 is a starts-with test: the name must begin with KUVCR_MEMPSE_PREFIX.
  EXPECT_EQ(std::string(name).rfind(KUVCR_MEMPSE_PREFIX, 0), 0u);
  EXPECT_LT(strlen(name), 127u);
  // Later calls use this copy, so they do not depend on the library's storage for the name.
  std::string saved = name;
  KUVCR_CTX *ctx = nullptr;
  k.SSL_CTX_new(&ctx, KUVCR_VERSION_SERVER, KUVCR_TYPE_SERVER);
  // The name exists but nothing is loaded yet, so using it fails.
  EXPECT_EQ(k.SSL_CTX_set_default_pse_by_name(ctx, saved.c_str(), nullptr, 0, nullptr), 0) << "nothing loaded yet";
  // Seven bytes that are not a PSE are refused with a nonzero result; the real bytes then load
  // with 0.
  EXPECT_NE(k.kuv_load_memory_PSE(saved.c_str(), "garbage", 7), 0);
  ASSERT_EQ(k.kuv_load_memory_PSE(saved.c_str(), data.data(), static_cast<int>(data.size())), 0);
  EXPECT_EQ(k.SSL_CTX_set_default_pse_by_name(ctx, saved.c_str(), nullptr, 0, nullptr), 1) << last_error(k);
  KUVCR_CERT *cert = nullptr;
  int seconds = 0;
  const char *limit = nullptr;
  // Index -1, as in the other tests, gives the PSE's own certificate; the seconds left must be
  // positive for this valid certificate.
  EXPECT_EQ(k.SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &seconds, &limit), 1);
  EXPECT_GT(seconds, 0);
  EXPECT_EQ(k.kuv_delete_memory_PSE(saved.c_str()), 0);
  EXPECT_EQ(k.SSL_CTX_set_default_pse_by_name(ctx, saved.c_str(), nullptr, 0, nullptr), 0);
  // Once deleted, the name fails like a missing file, with PSE_NOT_FOUND.
  EXPECT_EQ(k.th_last_error(), KUVCR_E_PSE_NOT_FOUND);
  k.SSL_CTX_free(ctx);
}

TEST_F(Tls, OwnCertificateValidity) {
  struct {
    const char *pse;
    // For seconds, -1 in this table means any plausible remaining time; 0 and -2 are exact
    // expected outputs, given with the limit string the library must report.
    int seconds; // -1: some seconds left
    const char *limit;
  } cases[] = {{"expired.pse", 0, "210101000000Z"}, {"future.pse", -2, "20990101000000Z"}, {"KUVSSLS.pse", -1, nullptr}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.pse);
    KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_SERVER, c.pse);
    KUVCR_CERT *cert = nullptr;
    // 12345 matches no case, so a call that leaves seconds unchanged fails the check.
    int seconds = 12345;
    const char *limit = nullptr;
    ASSERT_EQ(k.SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &seconds, &limit), 1);
    EXPECT_NE(cert, nullptr);
    if (c.seconds == -1) {
      // The window runs from 3000 days (259,200,000 s) to 3651 days (315,446,400 s), which fits in
      // an int.
      EXPECT_GT(seconds, 3600 * 24 * 3000);
      EXPECT_LE(seconds, 3600 * 24 * 3651);
    } else {
      EXPECT_EQ(seconds, c.seconds);
      ASSERT_NE(limit, nullptr);
      EXPECT_STREQ(limit, c.limit);
    }
    k.SSL_CTX_free(ctx);
  }
}

// ---- failed handshakes ----------------------------------------------------------

struct Outcome {
  int rc = 0;
  unsigned long error = 0;
  int state = 0;
  std::string text;
};

TEST_F(Tls, ErrorCodesOfFailedHandshakes) {
  // Client rows run against openssl s_server, server rows against openssl
  // s_client or plain bytes sent by the test.
  struct Case {
    const char *what;
    bool client;
    std::vector<std::string> peer;
    const char *pse;
    unsigned long flags;
    const char *ciphers;
    int verify;
    const char *alpn;
    const char *raw; // plain bytes sent to the server instead of a client
    unsigned long error;
  } cases[] = {
      {"untrusted chain", true, {"-cert", pse("stranger.pem"), "-key", pse("stranger.key")}, "KUVSSLA.pse", 0, nullptr, 11, nullptr, nullptr, KUVCR_E_CERT_UNTRUSTED},
      {"expired peer certificate", true, {"-cert", pse("expired.pem"), "-key", pse("expired.key")}, "KUVSSLA.pse", 0, nullptr, 11, nullptr, nullptr, KUVCR_E_CERT_TIME},
      {"not yet valid peer certificate", true, {"-cert", pse("future.pem"), "-key", pse("future.key")}, "KUVSSLA.pse", 0, nullptr, 11, nullptr, nullptr, KUVCR_E_CERT_TIME},
      {"server requires a version the client lacks", true, {"-tls1_3"}, "KUVSSLA.pse", KUVCR_PV_TLS12, nullptr, 11, nullptr, nullptr, KUVCR_E_PROTOCOL_VERSION},
      {"no shared cipher", false, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "KUVSSLS.pse", KUVCR_PV_TLS12, "ECDHE-ECDSA-AES256-GCM-SHA384", 0, nullptr, nullptr, KUVCR_E_NO_SHARED_CIPHER},
      {"plain HTTP request", false, {}, "KUVSSLS.pse", 0, nullptr, 0, nullptr, "GET / HTTP/1.0\r\n\r\n", KUVCR_E_NO_TLS},
      {"plain text", false, {}, "KUVSSLS.pse", 0, nullptr, 0, nullptr, "hello there\r\n", KUVCR_E_NO_TLS},
      {"required client certificate missing", false, {"-tls1_3"}, "KUVSSLS.pse", 0, nullptr, 3, nullptr, nullptr, KUVCR_E_NO_CLIENT_CERT},
      {"required client certificate missing, TLS 1.2", false, {"-tls1_2"}, "KUVSSLS.pse", 0, nullptr, 3, nullptr, nullptr, KUVCR_E_NO_CLIENT_CERT},
      {"no common ALPN protocol", false, {"-alpn", "http/1.1"}, "KUVSSLS.pse", 0, nullptr, 0, "h2", nullptr, KUVCR_E_NO_COMMON_ALPN},
      {"unsupported protocol version", false, {"-tls1_2"}, "KUVSSLS.pse", KUVCR_PV_TLS13, nullptr, 0, nullptr, nullptr, KUVCR_E_PROTOCOL_VERSION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // make_ctx receives each row's version flags and cipher text; 0 and nullptr leave the
    // context's defaults.
    KUVCR_CTX *ctx = make_ctx(k, c.client ? KUVCR_TYPE_CLIENT : KUVCR_TYPE_SERVER, c.pse, c.flags, c.ciphers);
    if (c.alpn != nullptr) {
      const char *names[] = {c.alpn};
      ASSERT_EQ(k.SSL_CTX_set_alpn_protocols(ctx, names, 1), 1);
    }
    int port = 0;
    std::unique_ptr<Peer> peer;
    int listener = -1, fd;
    // Client rows connect to s_server; server rows listen and are reached either by s_client or by
    // the test's own raw bytes.
    if (c.client) {
      peer.reset(start_s_server(&port, c.peer));
      ASSERT_TRUE(peer);
      fd = connect_to(port);
    } else {
      listener = listen_on(&port);
      int raw = -1;
      // Raw rows connect and write before accept_one, since the connection can sit in the listen
      // queue until it is accepted.
      if (c.raw != nullptr) {
        raw = connect_to(port);
        ASSERT_EQ(write(raw, c.raw, strlen(c.raw)), static_cast<ssize_t>(strlen(c.raw)));
      } else {
        peer = std::make_unique<Peer>(s_client(port, c.peer));
      }
      fd = accept_one(listener);
      // After the accept, the raw writer closes its sending side, so the server reaches end of
      // input after the plain bytes.
      if (raw != -1) shutdown(raw, SHUT_WR);
    }
    KUVCR_SSL *ssl = nullptr;
    ASSERT_EQ(k.SSL_new(&ssl, ctx), 1);
    k.SSL_set_verify_mode(ssl, c.verify);
    ASSERT_EQ(k.SSL_set_fd(ssl, fd), 1);
    int rc = c.client ? k.SSL_connect(ssl) : k.SSL_accept(ssl);
    // A failed handshake returns 0 or less; the exact value is not pinned down.
    EXPECT_LE(rc, 0);
    EXPECT_EQ(k.th_last_error(), c.error) << last_error(k);
    int io = -1;
    EXPECT_EQ(k.SSL_check_last_io(ssl, rc, &io), 1);
    // The failure must show up as an SSL error or as a lost connection, never as a request to
    // retry.
    EXPECT_TRUE(io == KUVCR_IO_SSL || io == KUVCR_IO_CONNECTION_LOST) << io;
    int state = 0;
    k.SSL_get_state(ssl, &state);
    // Plain bytes must leave the connection in the NO_TLS state and be reported as an SSL error,
    // not as a lost connection.
    if (c.error == KUVCR_E_NO_TLS) {
      EXPECT_EQ(state, KUVCR_STATE_NO_TLS);
      EXPECT_EQ(io, KUVCR_IO_SSL);
    } else {
      EXPECT_NE(state, KUVCR_STATE_CONNECTED);
    }
    // The printed error stack must contain "kuvcrypto:"; it is released with aux_free, not
    // aux_free_String.
    char *stack = k.aux_sprint_error(nullptr, nullptr, 3);
    ASSERT_NE(stack, nullptr);
    EXPECT_NE(std::string(stack).find("kuvcrypto:"), std::string::npos);
    k.aux_free(stack);
    k.aux_free_error();
    // After aux_free_error the thread's last error must read 0, so the next row starts clean.
    EXPECT_EQ(k.th_last_error(), 0u);
    k.SSL_free(ssl);
    close(fd);
    if (listener != -1) close(listener);
    if (peer) peer->finish();
    k.SSL_CTX_free(ctx);
  }
}

// ---- protocol flags and cipher texts ----------------------------------------------

TEST_F(Tls, ProtocolFlagsPickTheVersion) {
  struct Case {
    unsigned long flags;
    std::vector<std::string> server;
    int version; // 0: the handshake fails for the version
  } cases[] = {
      {0, {}, 0x0304},
      {0, {"-tls1_2"}, 0x0303},
      {0, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, 0},
      {KUVCR_PV_TLS12, {}, 0x0303},
      {KUVCR_PV_TLS10, {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, 0x0301},
      {KUVCR_PV_TLS12 | KUVCR_PV_TLS13, {"-tls1_2"}, 0x0303},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    int port;
    std::unique_ptr<Peer> srv(start_s_server(&port, c.server));
    ASSERT_TRUE(srv);
    KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLC.pse", c.flags);
    {
      Side s(k, ctx, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE, connect_to(port), false);
      long r = s.handshake(true);
      if (c.version == 0) {
        // handshake() returns the error code as a long, so the expected code is widened to
        // compare.
        EXPECT_EQ(r, static_cast<long>(KUVCR_E_PROTOCOL_VERSION));
      } else {
        ASSERT_EQ(r, 0) << last_error(k);
        EXPECT_EQ(s.version(), c.version);
        EXPECT_TRUE(s.write("xy\n"));
        EXPECT_EQ(s.read(3), "yx\n");
      }
    }
    unsigned long back = 0;
    EXPECT_EQ(k.SSL_CTX_get_protocol_version_flags(ctx, &back), 1);
    // Flags read back unchanged, except that 0 reads back as TLS12 | TLS13.
    EXPECT_EQ(back, c.flags != 0 ? c.flags : KUVCR_PV_TLS12 | KUVCR_PV_TLS13);
    k.SSL_CTX_free(ctx);
    srv->finish();
  }
  KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, nullptr);
  // Asking for SSLv3 together with TLS 1.2 is refused as a whole with NOT_AVAILABLE.
  EXPECT_EQ(k.SSL_CTX_set_protocol_version_flags(ctx, KUVCR_PV_SSL3 | KUVCR_PV_TLS12), 0) << "SSLv3 cannot be honoured";
  EXPECT_EQ(k.th_last_error(), KUVCR_E_NOT_AVAILABLE);
  k.SSL_CTX_free(ctx);
}

TEST_F(Tls, CipherTexts) {
  struct {
    const char *text;
    bool ok;
  } texts[] = {{"HIGH", true}, {"HIGH:PFS:MEDIUM:+e3DES", true}, {"TLS_AES_128_GCM_SHA256", true},
               {"ECDHE-ECDSA-AES128-GCM-SHA256:TLS_AES_256_GCM_SHA384", true}, {"HIGH:NOSUCH", false},
               {"MEDIUM:+e3DES", false}, {"", false}};
  for (auto &t : texts) {
    SCOPED_TRACE(t.text);
    KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, nullptr);
    // Valid texts return 1 and invalid ones 0; in both cases the context still holds a non-empty
    // list afterwards.
    EXPECT_EQ(k.SSL_CTX_set_default_cipher_suites(ctx, t.text), t.ok ? 1 : 0);
    const KUVCR_SUITE *list[63];
    // n goes in as the room in list (63) and comes back as the number of suites.
    int n = 63;
    ASSERT_EQ(k.SSL_CTX_get_default_cipher_suites(ctx, list, &n, 0), 1);
    EXPECT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
      const char *name = nullptr;
      ASSERT_EQ(k.SSL_CIPHER_SUITE_get_name_info(list[i], &name), 1);
      // No suite in any resulting list may be DES-CBC3, not even for texts that ask for +e3DES.
      EXPECT_EQ(strstr(name, "DES-CBC3"), nullptr) << name;
    }
    k.SSL_CTX_free(ctx);
  }

  // What a client with the built-in client text really offers, as the server sees it.
  int port;
  // "-trace" makes s_server print the handshake messages it receives, including the client's full
  // offer.
  std::unique_ptr<Peer> srv(start_s_server(&port, {"-trace", "-tls1_2"}));
  ASSERT_TRUE(srv);
  KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLA.pse", 0, "HIGH:MEDIUM:+e3DES");
  {
    Side s(k, ctx, 11, connect_to(port), false);
    EXPECT_EQ(s.handshake(true), 0) << last_error(k);
  }
  k.SSL_CTX_free(ctx);
  srv->finish();
  size_t hello = srv->seen.find("ClientHello");
  ASSERT_NE(hello, std::string::npos) << srv->seen;
  // The offer is the ClientHello part of the trace up to its first "extensions", which covers the
  // cipher list.
  std::string offer = srv->seen.substr(hello, srv->seen.find("extensions", hello) - hello);
  EXPECT_NE(offer.find("TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"), std::string::npos) << offer;
  // Every suite below HIGH that this OpenSSL knows (this build has no MEDIUM
  // ones left) stays out of the offer.
  std::istringstream weak(run("openssl ciphers -stdname 'ALL:COMPLEMENTOFALL:!HIGH:@SECLEVEL=0' 2>/dev/null"));
  std::string line;
  int checked = 0;
  while (std::getline(weak, line)) {
    std::string stdname = line.substr(0, line.find(' '));
    // Only names containing _WITH_ are checked; other lines are skipped and not counted.
    if (stdname.find("_WITH_") == std::string::npos) continue;
    ++checked;
    EXPECT_EQ(offer.find(stdname), std::string::npos) << stdname;
  }
  // At least one weak suite must have been checked, or the loop proves nothing.
  EXPECT_GT(checked, 0) << "openssl lists no suites below HIGH";
  EXPECT_EQ(offer.find("3DES"), std::string::npos);
}

// ---- certificates ---------------------------------------------------------------

// What the adapter asks of a certificate at every handshake (its DER form,
// alternative names, subject and issuer) is kept for the last few asked
// about: each certificate gets its own facts, also past the kept ones and
// after the owners of earlier ones are gone.
TEST_F(Tls, CertificateFactsStayWithTheirCertificate) {
  struct Held {
    KUVCR_CTX *ctx = nullptr;
    KUVCR_CERT *cert = nullptr;
    bool server = false;
  };
  std::vector<Held> held;
  // 40 contexts, alternating server (even i) and client (odd i), each loading its PSE and holding
  // its own certificate.
  for (int i = 0; i < 40; ++i) {
    Held h;
    h.server = i % 2 == 0;
    h.ctx = make_ctx(k, h.server ? KUVCR_TYPE_SERVER : KUVCR_TYPE_CLIENT, h.server ? "KUVSSLS.pse" : "KUVSSLC.pse");
    int seconds = 0;
    ASSERT_EQ(k.SSL_CTX_get_default_pse_cert(h.ctx, -1, &h.cert, &seconds, nullptr), 1);
    held.push_back(h);
  }
  ASSERT_NE(held[0].cert, held[2].cert) << "each context loads its own certificate";
  // Index 0 holds the server's facts and index 1 the client's; the first certificate checked of
  // each kind sets the reference that every later one must match.
  std::string der[2], subjects[2];
  auto check = [&](const Held &h) {
    KUVCR_OCTETS *os = k.e_Certificate(h.cert);
    ASSERT_NE(os, nullptr);
    std::string d(reinterpret_cast<const char *>(os->data), os->length);
    k.aux_free_OctetString(os);
    std::string &want = der[h.server ? 0 : 1];
    if (want.empty()) want = d;
    EXPECT_EQ(d, want);
    char *subject = k.aux_sprint_DName(nullptr, k.aux_get_subject_of_Certificate(h.cert));
    char *issuer = k.aux_sprint_DName(nullptr, k.aux_get_issuer_of_Certificate(h.cert));
    ASSERT_NE(subject, nullptr);
    std::string &want_subject = subjects[h.server ? 0 : 1];
    if (want_subject.empty()) want_subject = subject;
    EXPECT_EQ(subject, want_subject);
    EXPECT_NE(want_subject.find(h.server ? "CN=localhost" : "CN=Kuv Test Client"), std::string::npos) << subject;
    EXPECT_STREQ(issuer, "CN=Kuv Test CA, O=Kuv Test");
    k.aux_free_String(subject);
    k.aux_free_String(issuer);
    KUVCR_CERT_ENTRY_LIST *list = nullptr;
    // List kind 2 gives the alternative names, as the exact entries in CertificateEntriesAndNames
    // show.
    ASSERT_EQ(k.kuvvelm_create_CertEntryList(h.cert, 2, 0, &list), 0);
    char *text = nullptr;
    int len = 0;
    // text stays nullptr when the list is empty; the client certificate must have no entries at
    // all.
    if (list->count > 0) {
      EXPECT_EQ(k.kuvvelm_sprint_CertEntryList(list, 0, &text, &len), 0);
    }
    if (h.server) {
      EXPECT_STREQ(text, "dNSName=\"localhost\", iPAddress=\"127.0.0.1\", iPAddress=\"2001:db8::1\"");
    } else {
      EXPECT_EQ(list->count, 0) << text;
    }
    k.aux_free_String(text);
    k.kuvvelm_free_CertEntryList(list);
  };
  // Three passes (forward, backward, forward) make 120 lookups over the 40 certificates.
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < held.size(); ++i) check(held[round == 1 ? held.size() - 1 - i : i]);
  EXPECT_NE(der[0], der[1]);
  // The certificates of the first half go with their contexts; the rest still answer.
  for (size_t i = 0; i < held.size() / 2; ++i) k.SSL_CTX_free(held[i].ctx);
  for (size_t i = held.size() / 2; i < held.size(); ++i) check(held[i]);
  for (size_t i = held.size() / 2; i < held.size(); ++i) k.SSL_CTX_free(held[i].ctx);
}

TEST_F(Tls, CertificateEntriesAndNames) {
  KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_SERVER, "KUVSSLS.pse");
  KUVCR_CERT *cert = nullptr;
  int seconds;
  ASSERT_EQ(k.SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &seconds, nullptr), 1);

  // One list entry: its kind, the raw oid bytes and the value; == lets EXPECT_EQ compare whole
  // vectors.
  struct Entry {
    int kind;
    std::string oid, value;
    bool operator==(const Entry &o) const { return kind == o.kind && oid == o.oid && value == o.value; }
  };
  // which = 2 gives the alternative names and which = 1 the subject. The oid is copied with its
  // stored length rather than read up to a terminator, and the printed text must be exactly len
  // bytes long.
  auto entries = [&](int which) {
    std::vector<Entry> out;
    KUVCR_CERT_ENTRY_LIST *list = nullptr;
    EXPECT_EQ(k.kuvvelm_create_CertEntryList(cert, which, 0, &list), 0);
    for (int i = 0; list != nullptr && i < list->count; ++i)
      out.push_back({list->entries[i].kind,
                     std::string(reinterpret_cast<const char *>(list->entries[i].oid), list->entries[i].oid_length),
                     list->entries[i].value});
    char *text = nullptr;
    int len = 0;
    EXPECT_EQ(k.kuvvelm_sprint_CertEntryList(list, 0, &text, &len), 0);
    std::string t = text != nullptr ? text : "";
    EXPECT_EQ(static_cast<int>(t.size()), len);
    k.aux_free_String(text);
    k.kuvvelm_free_CertEntryList(list);
    return std::make_pair(out, t);
  };
  auto [alt, alt_text] = entries(2);
  // The alternative names carry kind 4 and the subject attributes kind 3, in the order they appear
  // in the certificate.
  std::vector<Entry> want_alt = {{4, "\x55\x1d\x11\x02", "localhost"},
                                 {4, "\x55\x1d\x11\x07", "127.0.0.1"},
                                 {4, "\x55\x1d\x11\x07", "2001:db8::1"}};
  EXPECT_EQ(alt, want_alt);
  EXPECT_EQ(alt_text, "dNSName=\"localhost\", iPAddress=\"127.0.0.1\", iPAddress=\"2001:db8::1\"");
  auto [subject, subject_text] = entries(1);
  std::vector<Entry> want_subject = {{3, "\x55\x04\x03", "localhost"}, {3, "\x55\x04\x0a", "Kuv Test"}};
  EXPECT_EQ(subject, want_subject);
  EXPECT_EQ(subject_text, "CN=localhost, O=Kuv Test");

  const KUVCR_DNAME *sub = k.aux_get_subject_of_Certificate(cert), *iss = k.aux_get_issuer_of_Certificate(cert);
  // aux_cmp_DName returns 0 only for equal names; subject and issuer differ here.
  EXPECT_NE(k.aux_cmp_DName(sub, iss), 0);
  EXPECT_EQ(k.aux_cmp_DName(sub, sub), 0);
  char *name = k.aux_sprint_DName(nullptr, iss);
  EXPECT_STREQ(name, "CN=Kuv Test CA, O=Kuv Test");
  k.aux_free_String(name);
  KUVCR_OCTETS *der = k.e_Certificate(cert);
  ASSERT_NE(der, nullptr);
  std::string pem = read_file(pse("server.pem"));
  // A DER certificate is a SEQUENCE, so its first byte is 0x30; over 200 bytes rules out a trivial
  // encoding.
  EXPECT_GT(der->length, 200u);
  EXPECT_EQ(der->data[0], 0x30);
  k.aux_free_OctetString(der);
  char *serial = k.aux_get_serialnumber_of_Certificate(cert);
  EXPECT_NE(serial, nullptr);
  k.aux_free_String(serial);
  k.SSL_CTX_free(ctx);
}

// readelf -d on the test's own executable (through /proc) must list NEEDED entries, and none for
// libssl or libcrypto.
TEST_F(Tls, ProgramDoesNotLinkOpenssl) {
  std::string needed = run("readelf -d /proc/" + std::to_string(getpid()) + "/exe");
  EXPECT_NE(needed.find("NEEDED"), std::string::npos);
  EXPECT_EQ(needed.find("libssl"), std::string::npos);
  EXPECT_EQ(needed.find("libcrypto"), std::string::npos);
}

} // namespace
