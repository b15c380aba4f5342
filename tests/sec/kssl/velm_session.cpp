// Sessions of the SSL adapter over the real crypto stand-in: creation with
// the default credentials, the verify mode of each role and certificate
// mode, session parameters, and whole handshakes in block mode 2 (the
// library on the socket) against openssl s_server/s_client and Python ssl
// peers on free loopback ports, on TLS 1.2 and TLS 1.3: certificate checks,
// client certificates, cipher suites and versions, plain text, resumption
// through the client session cache, server name indication, ALPN,
// tls-unique and the end of a session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "tests/platform/kuvcrypto/kcrtest.h"
#include "tests/platform/kuvcrypto/osslcert.h"
#include "tests/sec/kssl/velmtest.h"

namespace {

using velmtest::Velm;

const char *const kVersions[] = {"1.2", "1.3"};

using velmtest::Bound;
using velmtest::Si;

// Builds the peer script's path from the compile-time KSSL_PEERS_DIR; PyServer and PyClient both
// start that one script, as "server" or "client".
std::string PeerScript() { return std::string(KSSL_PEERS_DIR) + "/tlspeer.py"; }

// Fixture shared by every test below: SetUp brings in extra certificate and key files, and
// TearDown closes each descriptor that went through Track.
class Sess : public Velm {
 protected:
  void SetUp() override {
    Velm::SetUp();
    // PemArgs(dir_, ...) and Path(...) name these files later, so each name a test uses must be
    // listed here or copied by the test itself.
    for (const char *f : {"client.pem", "client.key", "other.pem", "other.key", "expired.pem", "expired.key",
                          "stranger.pem", "stranger.key", "otherca.pem"})
      Copy(f);
  }

  void TearDown() override {
    // Runs before the base TearDown, so tracked sockets are closed before the base fixture's
    // cleanup runs.
    for (int fd : fds_) close(fd);
    Velm::TearDown();
  }

  // The default of 7 is used by most tests; RoleWithoutDefaultCredentialNeedsOne passes narrower
  // flag sets to start with fewer default credentials.
  void StartAdapter(int credFlags = 7) {
    kuvssl_init_params p = Params(credFlags);
    ASSERT_EQ(KuvSSLInit(1, &p, nullptr), 0) << Trace();
  }

  // Returns its argument, so calls nest as Track(connect_to(port)). A descriptor a test closes
  // itself is not passed through here (see BundleWithoutCredentialForTheNameRefusesTheClient and
  // ShutdownAfterThePeerReset).
  int Track(int fd) {
    Bound(fd);
    fds_.push_back(fd);
    return fd;
  }

  // A session in block mode 2 on the socket fd.
  KSSL_HDL Bind(KSSL_ROLE_T role, KSSL_AUTH_T auth, int fd, const char *target = "localhost") {
    // Failures here are EXPECTs, so the test goes on. A null handle is returned only when
    // KuvSSLSessionInit left h unset, and callers ASSERT_NE on it.
    KSSL_HDL h = nullptr;
    EXPECT_EQ(KuvSSLSessionInit(&h, role, auth), 0) << Trace();
    if (h == nullptr)
      return nullptr;
    SI_SOCK s = Si(fd);
    EXPECT_EQ(KuvSSLSetSiSock(h, &s), 0);
    EXPECT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_BLOCKING_TYPE, 2, nullptr), 0);
    // Only client roles get the target hostname. Passing nullptr as target skips it for a client
    // too.
    if (role != KSSL_ROLE_SERVER && target != nullptr) {
      EXPECT_EQ(KuvSSLSetTargetHostname(h, target), 0);
    }
    // The handle is owned by the caller and must be released with KuvSSLSessionDone.
    return h;
  }

  // The Python peer as a server; its port.
  std::unique_ptr<Peer> PyServer(const std::vector<std::string> &args, int *port) {
    // The peer's own arguments follow the fixed "python3 script server" prefix in the order given.
    std::vector<std::string> argv = {"python3", PeerScript(), "server"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Peer>(argv);
    EXPECT_TRUE(p->wait_for("\n", 20)) << p->seen;
    // The peer's first line carries its port. The 5 skips "PORT ", so "PORT 40123\n" gives 40123.
    // If "PORT " is missing, *port becomes 0 and callers ASSERT_GT(port, 0).
    size_t at = p->seen.find("PORT ");
    *port = at == std::string::npos ? 0 : atoi(p->seen.c_str() + at + 5);
    return p;
  }

  std::unique_ptr<Peer> PyClient(int port, const std::vector<std::string> &args) {
    // No wait here, unlike PyServer. The caller's Accept blocks until the client connects.
    std::vector<std::string> argv = {"python3", PeerScript(), "client", "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Peer>(argv);
  }

  // A listening loopback socket and the server side of the next connection.
  int Listen(int *port) { return Track(listen_on(port)); }
  // Blocks until the next client connects to the listener.
  int Accept(int listener) { return Track(accept_one(listener)); }

  std::string Detail(KSSL_HDL h) {
    const char *d = nullptr;
    // Only the detail string is requested; every other output pointer is null. A null detail
    // becomes an empty string, so callers can use .empty().
    KuvSSLSessionLastError(h, nullptr, nullptr, nullptr, &d, nullptr);
    return d != nullptr ? d : "";
  }

  // Descriptors closed by TearDown, in the order they were tracked.
  std::vector<int> fds_;
};

// For example, ("/t", "server") gives {"--cert", "/t/server.pem", "--key", "/t/server.key"}.
std::vector<std::string> PemArgs(const std::string &dir, const std::string &name) {
  return {"--cert", dir + "/" + name + ".pem", "--key", dir + "/" + name + ".key"};
}

// ---- creation, verify modes, parameters ------------------------------------------------------------

TEST_F(Sess, CreationTakesTheDefaultCredentialOfTheRole) {
  // The rows show the default-credential rule: a client that sends no certificate, or skips the
  // check with an anonymous certificate, is turned into KSSL_ROLE_ANON_CLIENT. The
  // certificate-using modes keep KSSL_ROLE_CLIENT.
  StartAdapter();
  // role is what is asked for; role_after is what the handle holds once KuvSSLSessionInit returns.
  struct Row {
    KSSL_ROLE_T role;
    KSSL_AUTH_T auth;
    KSSL_ROLE_T role_after;
  } rows[] = {{KSSL_ROLE_CLIENT, KSSL_AUTH_NO_CLIENT_CERT, KSSL_ROLE_ANON_CLIENT},
              {KSSL_ROLE_CLIENT, KSSL_AUTH_ANON_SRVCERT_NO_VERIFY, KSSL_ROLE_ANON_CLIENT},
              {KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, KSSL_ROLE_CLIENT},
              {KSSL_ROLE_CLIENT, KSSL_AUTH_SRVCERT_NO_VERIFY, KSSL_ROLE_CLIENT},
              {KSSL_ROLE_SERVER, KSSL_AUTH_ASK_CLIENT_CERT, KSSL_ROLE_SERVER},
              {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_NO_CLIENT_CERT, KSSL_ROLE_ANON_CLIENT}};
  // Each row creates and releases its own handle, so no row sees another's session.
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.role << "/" << r.auth);
    KSSL_HDL h = nullptr;
    ASSERT_EQ(KuvSSLSessionInit(&h, r.role, r.auth), 0) << Trace();
    // The role is rewritten at creation already, before any start.
    EXPECT_EQ(h->role, r.role_after);
    EXPECT_EQ(h->state, KSSL_STATE_CREATED);
    ASSERT_NE(velmssl_session(h), nullptr);
    // A fresh session reports a handshake in progress even in state CREATED.
    EXPECT_EQ(velmssl_session(h)->hs_in_progress, 1);
    EXPECT_EQ(KuvSSLSessionDone(&h), 0);
  }
}

// The three parts run in order, on flag sets that grow from the server credential alone to that
// plus KSSL_UF_NO_DEFAULT_CRED.
TEST_F(Sess, RoleWithoutDefaultCredentialNeedsOne) {
  // Only the server's default credential: clients have none.
  StartAdapter(KSSL_UF_SERVER_CRED);
  KSSL_HDL h = nullptr;
  // A refused creation leaves the handle null, so no Done call is needed for it.
  EXPECT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT), KSSLERR_ROLE_NOT_AVAIL);
  EXPECT_EQ(h, nullptr);
  // Without anonymous credential a client without certificate stays a client.
  EXPECT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_CLIENT, KSSL_AUTH_NO_CLIENT_CERT), KSSLERR_ROLE_NOT_AVAIL);
  // Shuts the adapter down so that it can start again with other flags.
  KuvSSLDone();
  // With KSSL_UF_NO_DEFAULT_CRED added, creation succeeds without a credential, in state
  // KSSL_STATE_NO_CRED. The role stays CLIENT rather than becoming ANON_CLIENT.
  StartAdapter(KSSL_UF_SERVER_CRED | KSSL_UF_NO_DEFAULT_CRED);
  ASSERT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_CLIENT, KSSL_AUTH_NO_CLIENT_CERT), 0);
  EXPECT_EQ(h->state, KSSL_STATE_NO_CRED);
  EXPECT_EQ(h->role, KSSL_ROLE_CLIENT);
  // A start without credential is refused; one set by the caller makes it usable.
  int port = 0;
  // The listener is never accepted on. The connect completes through the kernel's backlog, which
  // is all the start needs in order to run its credential check.
  int l = Listen(&port);
  int fd = Track(connect_to(port));
  SI_SOCK s = Si(fd);
  ASSERT_EQ(KuvSSLSetSiSock(h, &s), 0);
  ASSERT_EQ(KuvSSLSetTargetHostname(h, "localhost"), 0);
  // The credential check comes first, so nothing has to answer on the socket.
  EXPECT_EQ(KuvSSLSessionStart(h), KSSLERR_MISSING_SESSION_CRED);
  CRED_HDL anon = nullptr;
  ASSERT_EQ(KuvSSLCreateCredHdl("KUVSSLA.pse", KSSL_ROLE_ANON_CLIENT, nullptr, -1, -1, &anon), 0) << Trace();
  EXPECT_EQ(KuvSSLSetSessionCredHdl(h, anon), 0);
  // Only checks that the listener was made.
  EXPECT_GE(l, 0);
  KuvSSLSessionDone(&h);
}

// mode holds the expected verify_mode value straight from the implementation session, compared as
// a number.
TEST_F(Sess, VerifyModeOfEveryRoleAndCertificateMode) {
  StartAdapter();
  struct Row {
    KSSL_ROLE_T role;
    KSSL_AUTH_T auth;
    int mode; // -1: refused
  } rows[] = {
      {KSSL_ROLE_CLIENT, KSSL_AUTH_NO_CLIENT_CERT, 11},       {KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, 3},
      {KSSL_ROLE_CLIENT, KSSL_AUTH_ANON_SRVCERT_NO_VERIFY, 8}, {KSSL_ROLE_CLIENT, KSSL_AUTH_SRVCERT_NO_VERIFY, 0},
      {KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT, 0},         {KSSL_ROLE_SERVER, KSSL_AUTH_ASK_CLIENT_CERT, 1},
      {KSSL_ROLE_SERVER, KSSL_AUTH_REQUIRE_CLIENT_CERT, 3},    {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_NO_CLIENT_CERT, 11},
      {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_ANON_SRVCERT_NO_VERIFY, 8},
      {KSSL_ROLE_SERVER, KSSL_AUTH_USE_CLIENT_CERT, -1},       {KSSL_ROLE_SERVER, KSSL_AUTH_SRVCERT_NO_VERIFY, -1},
      {KSSL_ROLE_CLIENT, KSSL_AUTH_ASK_CLIENT_CERT, -1},       {KSSL_ROLE_CLIENT, KSSL_AUTH_REQUIRE_CLIENT_CERT, -1},
      {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, -1},  {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_SRVCERT_NO_VERIFY, -1},
      {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_REQUIRE_CLIENT_CERT, -1}};
  // One socket pair serves every row: velmssl_SSL_prepare is only given a socket, and no row reads
  // from it.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Track(fds[0]);
  Track(fds[1]);
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.role << "/" << r.auth);
    // Created valid, then given the pair to judge (the public calls refuse
    // the invalid ones before the implementation sees them).
    KSSL_HDL h = nullptr;
    ASSERT_EQ(KuvSSLSessionInit(&h, r.role == KSSL_ROLE_SERVER ? KSSL_ROLE_SERVER : KSSL_ROLE_ANON_CLIENT,
                                KSSL_AUTH_NO_CLIENT_CERT),
              0);
    // Overwriting role and auth_type after creation hands velmssl_SSL_prepare the pairs that the
    // public calls would refuse first.
    h->role = r.role;
    h->auth_type = r.auth;
    // The handle is filled in by hand, in the same fields KuvSSLSetSiSock and
    // KuvSSLSetTargetHostname would set: si_sock points at the handle's own copy.
    h->blockmode = KSSL_BLOCKMODE_OLD;
    h->si_sock_copy = Si(fds[0]);
    h->si_sock = &h->si_sock_copy;
    h->target_hostname = strdup("localhost");
    // On success prepare also attaches a credential (cred_hdl not null); a refused pair gets no
    // SSL object.
    const int rc = velmssl_SSL_prepare(h);
    if (r.mode < 0) {
      EXPECT_EQ(rc, KSSLERR_BAD_AUTH_TYPE);
      EXPECT_EQ(velmssl_session(h)->ssl, nullptr);
    } else {
      EXPECT_EQ(rc, 0) << Trace();
      EXPECT_EQ(velmssl_session(h)->verify_mode, r.mode);
      EXPECT_NE(velmssl_session(h)->ssl, nullptr);
      EXPECT_NE(h->cred_hdl, nullptr);
    }
    KuvSSLSessionDone(&h);
  }
}

// One handle across all rows, so each row sees the name that the rows before it left behind.
TEST_F(Sess, ServerNameParameter) {
  StartAdapter();
  KSSL_HDL h = nullptr;
  ASSERT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT), 0);
  // name is the stored name after the set. Failed sets keep "host.example" from the first row. The
  // 255-character name is checked against r.in, and the empty input clears the name.
  struct Row {
    std::string in;
    int rc;
    const char *name; // the name afterwards, null for none
  } rows[] = {{"Host.Example:443", 0, "host.example"},
              {"10.0.0.1", KSSLERR_BAD_SRVNAME, "host.example"},
              {"my host", KSSLERR_BAD_SRVNAME, "host.example"},
              {"a:443:1", KSSLERR_BAD_SRVNAME, "host.example"},
              {":443", KSSLERR_BAD_SRVNAME, "host.example"},
              {"under_score-1.example", 0, "under_score-1.example"},
              {std::string(255, 'a'), 0, nullptr},
              {std::string(256, 'a'), KSSLERR_BAD_SRVNAME, nullptr},
              {"", 0, nullptr}};
  // Worked cases: "Host.Example:443" loses its port and is lowercased. An IP address, a blank, two
  // colons or an empty host part is refused. 255 characters is the largest name accepted.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.in.substr(0, 40));
    EXPECT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, const_cast<char *>(r.in.c_str())), r.rc);
    // Starting with "x" shows whether the getter wrote into the buffer. After the empty row, only
    // len is checked (0).
    char buf[300] = "x";
    int len = sizeof buf;
    ASSERT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &len, buf), 0);
    if (r.name != nullptr) {
      EXPECT_STREQ(buf, r.name);
    } else if (r.in.size() == 255) {
      EXPECT_EQ(std::string(buf), r.in);
    } else if (r.in.empty()) {
      EXPECT_EQ(len, 0);
    }
  }
  // The 256-character refusal also writes its limit into the trace.
  EXPECT_TRUE(Has(Trace(), "supplied hostname too long (256 chars, max=255)")) << Trace();
  // A client reports the length with the terminator and needs one byte more.
  ASSERT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, const_cast<char *>("ten.chars0")), 0);
  char buf[12];
  // "ten.chars0" has 10 characters. The getter reports 11, refuses an 11-byte buffer and leaves
  // len at 11, then accepts 12 and sets len back to 11.
  int len = 11;
  EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &len, buf), KSSLERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 11);
  len = 12;
  EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &len, buf), 0);
  EXPECT_EQ(len, 11);
  EXPECT_STREQ(buf, "ten.chars0");
  // Without buffer only the length; other parameters are unknown or need a connection.
  len = 0;
  // A null buffer only asks for the length; it is not an error.
  EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &len, nullptr), 0);
  EXPECT_EQ(len, 11);
  len = sizeof buf;
  // tls-unique and the ALPN result exist only after a handshake, so before start they fail with
  // KSSLERR_SESSION_NOT_STARTED rather than an empty value.
  EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_CHBIND_TLS_UNIQUE, &len, buf), KSSLERR_SESSION_NOT_STARTED);
  len = sizeof buf;
  EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_RESULT, &len, buf), KSSLERR_SESSION_NOT_STARTED);
  // An unknown parameter number is refused by the getter.
  EXPECT_EQ(KuvSSLGetSessionParam(h, 99, &len, buf), KSSLERR_UNKNOWN_SESSION_PARAM);
  // The ALPN result can only be read: setting it counts as an unknown parameter.
  EXPECT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_RESULT, 0, nullptr), KSSLERR_UNKNOWN_SESSION_PARAM);
  // The list is separated by colons, so "h2:http/1.1" stores two entries.
  EXPECT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_LIST, 0, const_cast<char *>("h2:http/1.1")), 0);
  EXPECT_EQ(h->alpn_list.alpn_count, 2);
  KuvSSLSessionDone(&h);
}

// off says whether the caller's name, matched against the target without case and port, switches
// off the process-wide kssl_client_sni_enabled. The "a.bc" and "localhost" rows match but leave it
// on.
TEST_F(Sess, CallerSetNameEqualToTheTargetSwitchesAutomaticSniOff) {
  StartAdapter();
  struct Row {
    const char *target, *name;
    bool off;
  } rows[] = {{"Host.Example", "host.example", true},     {"host.example:3300", "HOST.EXAMPLE", true},
              {"a.bc", "a.bc", false},                    {"localhost", "localhost", false},
              {"host.example", "other.example", false},   {"host.example.com", "host.example", false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.target);
    // The flag is global, so each row sets it back to 1 before its check. Otherwise a row that
    // switched it off would change the next row's result.
    kssl_client_sni_enabled = 1;
    ClearTrace();
    KSSL_HDL h = nullptr;
    ASSERT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT), 0);
    ASSERT_EQ(KuvSSLSetTargetHostname(h, r.target), 0);
    ASSERT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, const_cast<char *>(r.name)), 0);
    // Called directly, so the decision needs no connection.
    velmssl_automagic_clientSNI(h);
    EXPECT_EQ(kssl_client_sni_enabled, r.off ? 0 : 1);
    EXPECT_EQ(Has(Trace(), "Disabling automagic TLSextSNI--Caller-supplied SNI detected for"), r.off) << Trace();
    KuvSSLSessionDone(&h);
  }
  // Sets the global back to 1 for the tests that run after this one.
  kssl_client_sni_enabled = 1;
}

TEST_F(Sess, AutomaticSniTakesTheTargetUnlessBlacklisted) {
  StartAdapter();
  // Automatic SNI must be switched on by KuvSSLSetParam. The blacklist entry is a wildcard over
  // one domain.
  ASSERT_EQ(KuvSSLSetParam(KSSL_PARAM_AUTOMAGIC_SNI, 1, nullptr), 0);
  ASSERT_EQ(KuvSSLSetParam(KSSL_PARAM_ADD_SNI_BLACKLIST, 0, const_cast<char *>("*.blocked.example")), 0);
  // name is the session's server_name once automatic SNI has run; null means none was added.
  struct Row {
    const char *target, *name;
  } rows[] = {{"Web.Example:443", "web.example"}, {"127.0.0.1", nullptr}, {"a.blocked.example", nullptr}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.target);
    KSSL_HDL h = nullptr;
    ASSERT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT), 0);
    ASSERT_EQ(KuvSSLSetTargetHostname(h, r.target), 0);
    velmssl_automagic_clientSNI(h);
    // The name is read from the implementation session. The rows show the port removed and the
    // name lowercased, no name for an IP address, and none for a blacklisted host.
    const char *got = velmssl_session(h)->server_name;
    if (r.name == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, r.name);
    KuvSSLSessionDone(&h);
  }
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "Automagically adding TLSextSNI for 'web.example'")) << t;
  EXPECT_TRUE(Has(t, "TLSextSNI blacklisted Host 'a.blocked.example'")) << t;
  // Unlike a caller-set name, automatic SNI leaves the global switch on.
  EXPECT_EQ(kssl_client_sni_enabled, 1);
}

// ---- the server's look at the ClientHello ---------------------------------------------------------

typedef std::vector<unsigned char> Bytes;

// The value is cast to uint16_t, so a size above 65535 would wrap. The records built here stay far
// below that.
void Put16(Bytes &b, size_t v) {
  unsigned char field[2];
  KuvPutBe16(field, static_cast<uint16_t>(v));
  b.insert(b.end(), field, field + 2);
}

// A TLS 1.2 ClientHello record; names are server_name entries {type, name},
// none at all leaves the extension out, and noExtensions ends the hello
// after the compression methods.
Bytes Hello(const std::vector<std::pair<int, std::string>> &names, bool noExtensions = false) {
  // The first two body bytes are the ones the trace shows as "clv=3,3".
  Bytes body = {3, 3};
  // 32 filler bytes follow the first two.
  body.insert(body.end(), 32, 0x5a);
  body.push_back(0);                                   // session id
  body.insert(body.end(), {0, 4, 0x13, 0x01, 0xc0, 0x2b}); // cipher suites
  body.insert(body.end(), {1, 0});                      // compression
  if (!noExtensions) {
    // Eight bytes with no name involved, so the no-name row still has extensions.
    Bytes ext = {0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17}; // supported groups
    if (!names.empty()) {
      Bytes list;
      for (const auto &n : names) {
        list.push_back(static_cast<unsigned char>(n.first));
        Put16(list, n.second.size());
        list.insert(list.end(), n.second.begin(), n.second.end());
      }
      // The server_name extension: its type is 0, its length is the list plus the list's own
      // 2-byte length, then the list. With one entry "a.example", the list is 1+2+9 = 12 bytes,
      // the extension data 14, and the extension 18 in all.
      Put16(ext, 0);
      Put16(ext, list.size() + 2);
      Put16(ext, list.size());
      ext.insert(ext.end(), list.begin(), list.end());
    }
    // Length of all extensions: 8 + 18 = 26 for the one-name hello.
    Put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
  }
  // Handshake header: a type byte, a zero byte, then the 16-bit body length, giving a 3-byte
  // length whose top byte is 0.
  Bytes hs = {1, 0};
  Put16(hs, body.size());
  hs.insert(hs.end(), body.begin(), body.end());
  // The five-byte record header: a type byte, two version bytes, then the 16-bit length of the
  // handshake message.
  Bytes rec = {22, 3, 1};
  Put16(rec, hs.size());
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Each row calls velmssl_check_TLSext_SNI directly and checks what it stored and what it traced.
// The call returns 0 even when parsing fails.
TEST_F(Sess, ClientHelloServerNameReader) {
  StartAdapter();
  // One character past the 255 limit turns an accepted name into an extension parse failure.
  const std::string n255(255, 'n'), n256(256, 'n');
  Bytes longer = Hello({{0, "a.example"}});
  longer.push_back(0); // the record is shorter than the bytes handed in
  Bytes badExt = Hello({{0, "a.example"}});
  // The server_name list's 12 bytes, its 2-byte length and the 2-byte extension length come last,
  // so size-16 is the high byte of the extension's length. That length goes from 14 to 0x7f0e.
  badExt[badExt.size() - 16] = 0x7f; // the server_name extension claims more than there is
  Bytes serverHello = Hello({{0, "a.example"}});
  // Index 5 is the first byte after the record header, the 1 that hs starts with.
  serverHello[5] = 2;
  Bytes appData = Hello({{0, "a.example"}});
  // Both the record's type byte and the type passed in (23) differ from the hello's.
  appData[0] = 23;
  // An SSL 2.0-style hello of a client that offers TLS 1.0.
  Bytes ssl2 = {0x80, 0x2e, 0x01, 0x03, 0x01, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10};
  // Pads the hello to 0x30 bytes with 0x11.
  ssl2.resize(0x30, 0x11);
  // sni is the server name expected to be stored. line is text expected in the trace.
  struct Row {
    const char *name;
    Bytes rec;
    int type;
    const char *sni; // null: none
    const char *line; // expected in the trace, or null
  } rows[] = {
      {"mixed case", Hello({{0, "Host.Example"}}), 22, "host.example", "ClientHello (clv=3,3) TLSextSNI=\"host.example\""},
      {"255 bytes", Hello({{0, n255}}), 22, n255.c_str(), nullptr},
      {"256 bytes", Hello({{0, n256}}), 22, nullptr, "velmssl_check_TLSextSNI(): parsing TLS extensions failed"},
      {"other entry first", Hello({{7, "skip"}, {0, ""}, {0, "b.example"}}), 22, "b.example", nullptr},
      {"no server_name", Hello({}), 22, nullptr, "TLSexts but no SNI"},
      {"no extensions", Hello({}, true), 22, nullptr, "without TLS extensions"},
      {"record length", longer, 22, nullptr, "velmssl_check_TLSextSNI(): parsing ClientHello failed"},
      {"extension length", badExt, 22, nullptr, "parsing TLS extensions failed"},
      {"not a ClientHello", serverHello, 22, nullptr, nullptr},
      {"application data", appData, 23, nullptr, nullptr},
      {"SSL 2.0 hello", ssl2, 22, nullptr, nullptr},
      {"header only", Bytes{22, 3, 1, 0, 0}, 22, nullptr, "parsing ClientHello failed"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ClearTrace();
    // A bare handle on the stack, with an implementation session the test owns, is enough for the
    // reader. No adapter session is created.
    KSSL_SESSION h{};
    VELM_SESSION rec{};
    h.impl_session = &rec;
    h.role = KSSL_ROLE_SERVER;
    // Exactly the record's bytes: any read beyond them is a fault under ASan.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[r.rec.size()]);
    memcpy(copy.get(), r.rec.data(), r.rec.size());
    // The 0 return holds for every row; the outcome shows only in rec and in the trace.
    EXPECT_EQ(velmssl_check_TLSext_SNI(&h, r.type, copy.get(), static_cast<int32_t>(r.rec.size())), 0);
    // Each call marks the session as examined, whether a name was found or not.
    EXPECT_EQ(rec.sni_examined, 1);
    if (r.sni == nullptr)
      EXPECT_EQ(rec.server_name, nullptr) << rec.server_name;
    else
      EXPECT_STREQ(rec.server_name, r.sni);
    if (r.line != nullptr) {
      EXPECT_TRUE(Has(Trace(), r.line)) << Trace();
    }
    // Rows with neither a name nor a trace line must be passed over quietly, with no "failed" in
    // the trace.
    if (r.line == nullptr && r.sni == nullptr) {
      EXPECT_FALSE(Has(Trace(), "failed")) << Trace();
    }
    // The stored name belongs to the test's record, so the test frees it.
    free(rec.server_name);
  }
}

// A bundle with a credential for "a.example" only (none for a client
// without server name); *named that credential.
void BundleOfOneName(CRED_HDL *named, KSSL_CRED_BUNDLE **bundle) {
  // Uses another certificate's file, so the named credential can be told apart from the default
  // one.
  ASSERT_EQ(KuvSSLCreateCredHdl("other.pse", KSSL_ROLE_SERVER, nullptr, -1, -1, named), 0);
  int match = 0, lifetime = 0;
  // The match and lifetime outputs are not checked.
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(*named, "a.example", bundle, &match, &lifetime), 0);
  // A null credential under the empty name gives a client without a server name no credential.
  ASSERT_EQ(KuvSSLAddCredHdlToCredBundle(nullptr, "", bundle, &match, &lifetime), 0);
}

// Drives velmssl_server_first_record by hand with the hello as the first record. The peer end of
// the pair receives any alert.
TEST_F(Sess, FirstRecordChoosesTheCredentialOfTheBundle) {
  StartAdapter();
  CRED_HDL named = nullptr;
  KSSL_CRED_BUNDLE *bundle = nullptr;
  ASSERT_NO_FATAL_FAILURE(BundleOfOneName(&named, &bundle));
  // alert is the exact seven bytes the client end reads when the record is refused; unknown and
  // missing names expect different bytes.
  struct Row {
    const char *name;
    Bytes hello;
    int rc;
    Bytes alert; // what the client receives
  } rows[] = {
      {"named", Hello({{0, "A.Example"}}), 0, {}},
      {"unknown name", Hello({{0, "b.example"}}), KSSLERR_SRVNAME_NOTSERVICED, {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x70}},
      {"no name", Hello({}), KSSLERR_SRVNAME_NOTSERVICED, {0x15, 0x03, 0x00, 0x00, 0x02, 0x02, 0x28}}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ClearTrace();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Track(fds[0]);
    Track(fds[1]);
    KSSL_HDL h = nullptr;
    // One session per row, each on a fresh pair; rows share only the bundle.
    ASSERT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT), 0);
    SI_SOCK s = Si(fds[0]);
    // The copy built by Si is marked as a Unix-domain socket, since the pair is not TCP.
    s.family = SI_AF_UNIX;
    ASSERT_EQ(KuvSSLSetSiSock(h, &s), 0);
    ASSERT_EQ(KuvSSLSetSessionCredBundle(h, bundle), 0);
    // Timeout and non-blocking mode are set on the handle directly, as a non-blocking start would
    // have them.
    h->timeout = 1000;
    h->blockmode = KSSL_BLOCKMODE_NB;
    EXPECT_EQ(velmssl_server_first_record(h, 22, r.hello.data(), static_cast<int32_t>(r.hello.size())), r.rc)
        << Trace();
    VELM_SESSION *rec = velmssl_session(h);
    // The pending first-record flag is cleared on success and on refusal alike.
    EXPECT_EQ(rec->first_record_pending, 0);
    // On success the bundle's credential for the name (matched without case) becomes the
    // session's, with an SSL object and a memory input set up.
    if (r.rc == 0) {
      EXPECT_EQ(h->cred_hdl, named);
      EXPECT_NE(rec->ssl, nullptr);
      EXPECT_NE(rec->in_mem, nullptr);
      EXPECT_TRUE(Has(Trace(), "Matching cred_hdl=")) << Trace();
    } else {
      unsigned char got[16];
      // MSG_DONTWAIT makes a missing alert show as a failed recv rather than a hang.
      ssize_t n = recv(fds[1], got, sizeof got, MSG_DONTWAIT);
      ASSERT_EQ(n, 7);
      EXPECT_EQ(Bytes(got, got + 7), r.alert);
      EXPECT_EQ(rec->ssl, nullptr);
    }
    KuvSSLSessionDone(&h);
  }
  KuvSSLReleaseCredBundle(&bundle);
}

// The same refusal as the memory-I/O engine meets it: the client's bytes
// arrive on the socket, the start reads them and the client receives the
// alert alone.
TEST_F(Sess, BundleWithoutCredentialForTheNameRefusesTheClient) {
  // Each row uses a real TCP connection. The hello is already waiting on the server socket when
  // the non-blocking start first reads.
  StartAdapter();
  CRED_HDL named = nullptr;
  KSSL_CRED_BUNDLE *bundle = nullptr;
  ASSERT_NO_FATAL_FAILURE(BundleOfOneName(&named, &bundle));
  const struct Row {
    const char *name;
    Bytes hello, alert;
  } rows[] = {{"unknown name", Hello({{0, "b.example"}}), {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x70}},
              {"no name", Hello({}), {0x15, 0x03, 0x00, 0x00, 0x02, 0x02, 0x28}}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    int port = 0;
    const int l = Listen(&port);
    const int c = Track(connect_to(port));
    const int fd = accept_one(l); // closed here, for the client to see the end
    close(l);
    // The whole hello is sent before the start, so the start's first read finds a complete record.
    ASSERT_EQ(send(c, r.hello.data(), r.hello.size(), 0), static_cast<ssize_t>(r.hello.size()));
    KSSL_HDL h = nullptr;
    ASSERT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT), 0);
    SI_SOCK s = Si(fd);
    ASSERT_EQ(KuvSSLSetSiSock(h, &s), 0);
    ASSERT_EQ(KuvSSLSetSessionCredBundle(h, bundle), 0);
    uint32_t io = 0;
    // The refusal ends the session in KSSL_STATE_FAILED.
    EXPECT_EQ(KuvSSLSessionStartNB(h, 0, 2000, &io), KSSLERR_SRVNAME_NOTSERVICED) << Trace();
    EXPECT_EQ(h->state, KSSL_STATE_FAILED);
    KuvSSLSessionDone(&h);
    close(fd);
    // Seven bytes, then the end of the connection.
    Bytes got;
    // Reads until recv returns 0 or an error, so the comparison also proves nothing follows the
    // alert.
    unsigned char buf[64];
    ssize_t n;
    while ((n = recv(c, buf, sizeof buf, 0)) > 0) got.insert(got.end(), buf, buf + n);
    EXPECT_EQ(got, r.alert);
  }
  KuvSSLReleaseCredBundle(&bundle);
}

// ---- client handshakes --------------------------------------------------------------------------------

struct ServerCase {
  // One Python-server case: the certificate it presents, the client's mode, and the expected start
  // result and state.
  const char *name;
  const char *cert; // the peer's certificate and key files (without extension)
  KSSL_AUTH_T auth;
  int rc;
  int state;
};

TEST_F(Sess, ClientChecksTheServerCertificate) {
  StartAdapter();
  const ServerCase cases[] = {
      {"good", "server", KSSL_AUTH_USE_CLIENT_CERT, 0, KSSL_STATE_ESTABLISHED},
      {"anonymous", "server", KSSL_AUTH_NO_CLIENT_CERT, 0, KSSL_STATE_ESTABLISHED},
      {"expired", "expired", KSSL_AUTH_USE_CLIENT_CERT, KSSLERR_PEER_CERT_EXPIRED, KSSL_STATE_FAILED},
      {"untrusted", "stranger", KSSL_AUTH_USE_CLIENT_CERT, KSSLERR_PEER_CERT_UNTRUSTED, KSSL_STATE_FAILED},
      {"untrusted, anonymous", "stranger", KSSL_AUTH_NO_CLIENT_CERT, KSSLERR_PEER_CERT_UNTRUSTED, KSSL_STATE_FAILED},
      {"untrusted, no verify", "stranger", KSSL_AUTH_SRVCERT_NO_VERIFY, 0, KSSL_STATE_ESTABLISHED},
      {"other name", "other", KSSL_AUTH_USE_CLIENT_CERT, KSSLERR_SERVER_CERT_MISMATCH, KSSL_STATE_FAILED}};
  // Every case runs once on each of the two versions, with a fresh peer and connection.
  for (const char *v : kVersions) {
    for (const ServerCase &c : cases) {
      SCOPED_TRACE(testing::Message() << "TLS " << v << ", " << c.name);
      ClearTrace();
      int port = 0;
      // The peer gets the case's certificate and key from the test directory and is pinned to one
      // version.
      std::vector<std::string> args = PemArgs(dir_, c.cert);
      args.insert(args.end(), {"--version", v});
      // PyServer's wait makes sure the port is known before the connect.
      auto peer = PyServer(args, &port);
      ASSERT_GT(port, 0) << peer->seen;
      // The default target "localhost" is the name the server certificate is checked against. The
      // "other" certificate fails on that name.
      KSSL_HDL h = Bind(KSSL_ROLE_CLIENT, c.auth, Track(connect_to(port)));
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(KuvSSLSessionStart(h), c.rc) << Trace();
      EXPECT_EQ(h->state, c.state);
      if (c.rc == 0) {
        // The peer's success line includes the version, so this also checks the version that was
        // negotiated.
        EXPECT_TRUE(peer->wait_for(std::string("HANDSHAKE OK TLSv") + v)) << peer->seen;
        char buf[16] = {};
        int n = 0;
        // The peer sends "hello\n" after the handshake. The read size leaves one byte of buf for
        // the terminator.
        EXPECT_EQ(KuvSSLRead(h, buf, sizeof buf - 1, -1, &n), 0);
        EXPECT_STREQ(buf, "hello\n");
      } else {
        // Every failed start leaves a detail text on the handle.
        EXPECT_FALSE(Detail(h).empty());
      }
      // Skipping the server check is allowed but written to the trace as a warning.
      if (c.auth == KSSL_AUTH_SRVCERT_NO_VERIFY) {
        EXPECT_TRUE(Has(Trace(), "Warning: KSSL_AUTH_SERVER_CERT_NO_VERIFY requested")) << Trace();
      }
      // The two certificate failures must name their cause in the detail text.
      if (c.rc == KSSLERR_PEER_CERT_EXPIRED || c.rc == KSSLERR_PEER_CERT_UNTRUSTED) {
        EXPECT_TRUE(Has(Detail(h), c.rc == KSSLERR_PEER_CERT_EXPIRED ? "expired" : "certificate")) << Detail(h);
      }
      KuvSSLSessionDone(&h);
    }
  }
}

TEST_F(Sess, ClientAgainstOpensslServer) {
  StartAdapter();
  // With automatic SNI on, the target "localhost" is sent as the server name.
  ASSERT_EQ(KuvSSLSetParam(KSSL_PARAM_AUTOMAGIC_SNI, 1, nullptr), 0);
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    ClearTrace();
    int port = 0;
    // v[2] is the minor digit of "1.2" or "1.3". -Verify 1 makes s_server demand a client
    // certificate, and -tlsextdebug makes it dump the extensions it receives.
    std::unique_ptr<Peer> s(start_s_server(&port, {std::string("-tls1_") + (v[2] == '2' ? "2" : "3"), "-Verify",
                                                   "1", "-tlsextdebug"}));
    ASSERT_NE(s, nullptr);
    KSSL_HDL h = Bind(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, Track(connect_to(port)));
    ASSERT_EQ(KuvSSLSessionStart(h), 0) << Trace() << s->seen;
    // s_server demanded a certificate and got the client's.
    const std::string t = Trace();
    EXPECT_TRUE(Has(t, "SSLSessionStart: new SSL session (")) << t;
    // The trace's start line reports that a certificate was asked for and sent.
    EXPECT_TRUE(Has(t, ") CertReq+CertSent")) << t;
    EXPECT_TRUE(Has(t, "Automagically adding TLSextSNI for 'localhost'")) << t;
    int n = 0;
    ASSERT_EQ(KuvSSLWrite(h, "abc\n", 4, -1, &n), 0);
    EXPECT_EQ(n, 4);
    char buf[16] = {};
    ASSERT_EQ(KuvSSLRead(h, buf, sizeof buf - 1, -1, &n), 0);
    EXPECT_STREQ(buf, "cba\n");
    // Its dump of the extensions received shows the server name.
    EXPECT_TRUE(s->wait_for("TLS client extension \"server name\"")) << s->seen;
    EXPECT_TRUE(s->wait_for(".localhost")) << s->seen;
    KuvSSLSessionDone(&h);
  }
}

TEST_F(Sess, ServerNameReachesThePeer) {
  StartAdapter();
  ASSERT_EQ(KuvSSLSetParam(KSSL_PARAM_AUTOMAGIC_SNI, 1, nullptr), 0);
  // set is a name set by the caller before start, or null. seen is the Python peer's report of the
  // name it received, "-" for none.
  struct Row {
    const char *target, *set, *seen;
  } rows[] = {{"localhost", nullptr, "SNI localhost"}, {"127.0.0.1", nullptr, "SNI -"},
              {"localhost", "Alias.Example", "SNI alias.example"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.seen);
    int port = 0;
    auto peer = PyServer(PemArgs(dir_, "server"), &port);
    KSSL_HDL h = Bind(KSSL_ROLE_CLIENT, KSSL_AUTH_SRVCERT_NO_VERIFY, Track(connect_to(port)), r.target);
    // A caller-set name replaces the target-derived name; the peer sees it lowercased.
    if (r.set != nullptr) {
      ASSERT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, const_cast<char *>(r.set)), 0);
    }
    EXPECT_EQ(KuvSSLSessionStart(h), 0) << Trace();
    EXPECT_TRUE(peer->wait_for(r.seen)) << peer->seen;
    KuvSSLSessionDone(&h);
  }
}

TEST_F(Sess, ClientOverAnNiHandleTakesItsSocket) {
  StartAdapter();
  // The NI layer must be set up before it can give a handle, and is shut down at the end.
  ASSERT_EQ(NiInit(), 0);
  int port = 0;
  auto peer = PyServer(PemArgs(dir_, "server"), &port);
  NI_NODEADDR a{};
  ASSERT_EQ(NiStrToAddr(&a, "127.0.0.1"), 0);
  NI_HDL con = -1;
  // Connects to the peer through an NI handle rather than a socket the test made.
  ASSERT_EQ(NiRawHandleForAddr(&a, static_cast<uint16_t>(port), 5000, &con), 0);
  KSSL_HDL h = nullptr;
  ASSERT_EQ(KuvSSLSessionInit(&h, KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT), 0);
  // Only the NI handle is given; no SI socket is set before start.
  ASSERT_EQ(KuvSSLSetNiHdl(h, con), 0);
  ASSERT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_BLOCKING_TYPE, 2, nullptr), 0);
  ASSERT_EQ(KuvSSLSetTargetHostname(h, "localhost"), 0);
  ASSERT_EQ(KuvSSLSessionStart(h), 0) << Trace();
  // From the start on the session works on the NI handle's socket.
  ASSERT_EQ(h->si_sock, &h->si_sock_copy);
  EXPECT_GE(h->si_sock->socketNo, 0);
  char buf[16] = {};
  int n = 0;
  EXPECT_EQ(KuvSSLRead(h, buf, sizeof buf - 1, -1, &n), 0);
  EXPECT_STREQ(buf, "hello\n");
  EXPECT_TRUE(peer->wait_for("HANDSHAKE OK")) << peer->seen;
  KuvSSLSessionDone(&h);
  // The NI handle is closed only after the session is released, then the NI layer is shut down.
  NiCloseHandle(con);
  NiExit();
}

// ---- server handshakes --------------------------------------------------------------------------------

TEST_F(Sess, ServerHandshakesWithPythonClients) {
  // Each version runs every row with a new listener, Python client and server session.
  StartAdapter();
  // status is a phrase from the trace's completion line. A null status belongs to the row that
  // fails.
  struct Row {
    const char *name;
    KSSL_AUTH_T auth;
    bool clientCert;
    int rc;
    const char *status; // in the completion line
  } rows[] = {{"no request", KSSL_AUTH_NO_CLIENT_CERT, false, 0, "client cert NOT requested"},
              {"asked, sent", KSSL_AUTH_ASK_CLIENT_CERT, true, 0, "received client cert"},
              {"asked, none", KSSL_AUTH_ASK_CLIENT_CERT, false, 0, "NO client cert"},
              {"required, sent", KSSL_AUTH_REQUIRE_CLIENT_CERT, true, 0, "received client cert"},
              {"required, none", KSSL_AUTH_REQUIRE_CLIENT_CERT, false, KSSLERR_MISSING_CLIENT_CERT, nullptr}};
  for (const char *v : kVersions) {
    for (const Row &r : rows) {
      SCOPED_TRACE(testing::Message() << "TLS " << v << ", " << r.name);
      ClearTrace();
      int port = 0;
      int l = Listen(&port);
      // The client sends "srv.example" as its server name and trusts ca.pem for the adapter's
      // certificate.
      std::vector<std::string> args = {"--version", v, "--sni", "srv.example", "--ca", dir_ + "/ca.pem"};
      if (r.clientCert) {
        std::vector<std::string> pem = PemArgs(dir_, "client");
        args.insert(args.end(), pem.begin(), pem.end());
      }
      // The client is started before Accept, which blocks until it connects.
      auto client = PyClient(port, args);
      KSSL_HDL h = Bind(KSSL_ROLE_SERVER, r.auth, Accept(l));
      // A required certificate that is not sent fails the start with KSSLERR_MISSING_CLIENT_CERT.
      // An asked-for certificate that is not sent still succeeds.
      EXPECT_EQ(KuvSSLSessionStart(h), r.rc) << Trace();
      if (r.rc == 0) {
        EXPECT_TRUE(Has(Trace(), r.status)) << Trace();
        // Set to 1 only when the client really sent its certificate.
        EXPECT_EQ(h->client_cert_received, r.clientCert ? 1 : 0);
        // The block-mode-2 server asks the library for the client's name.
        char name[64] = "x";
        int len = sizeof name;
        EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &len, name), 0);
        EXPECT_STREQ(name, "srv.example");
        EXPECT_EQ(len, 11);
        len = 11;
        EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &len, name), KSSLERR_BUFFER_TOO_SMALL);
        int n = 0;
        EXPECT_EQ(KuvSSLWrite(h, "hi\n", 3, -1, &n), 0);
        EXPECT_TRUE(client->wait_for("READ hi")) << client->seen;
      }
      KuvSSLSessionDone(&h);
      // The Python client is waited for before the next row reuses the trace.
      client->finish();
    }
  }
}

TEST_F(Sess, ServerRefusalsAgainstOpensslClients) {
  // Server credentials restricted to one version or one cipher suite.
  Copy("KUVSSLS.pse", "only13.pse");
  Copy("KUVSSLS.pse", "onesuite.pse");
  StartAdapter();
  CRED_HDL only13 = nullptr, oneSuite = nullptr;
  // Two copies of the server file, each given a restricting parameter string: one version for
  // only13, one cipher suite for oneSuite.
  ASSERT_EQ(KuvSSLCreateCredHdl("only13.pse", KSSL_ROLE_SERVER, "1024:HIGH", -1, -1, &only13), 0) << Trace();
  ASSERT_EQ(KuvSSLCreateCredHdl("onesuite.pse", KSSL_ROLE_SERVER, "512:ECDHE-ECDSA-AES128-GCM-SHA256", -1, -1,
                                &oneSuite),
            0)
      << Trace();
  // cred points to the credential that replaces the server's default before start.
  struct Row {
    const char *name;
    CRED_HDL *cred;
    std::vector<std::string> args;
    int rc;
  } rows[] = {{"old version", &only13, {"-tls1_2"}, KSSLERR_UNSUPP_PROTOCOL_VERSION},
              {"no common suite", &oneSuite, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
               KSSLERR_NO_COMMON_CIPHERSUITE}};
  // Each row's s_client offers what the credential rules out, so the start must fail.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ClearTrace();
    int port = 0;
    int l = Listen(&port);
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    // The peer lives on the stack, and finish() is called once the session is released.
    Peer client(argv);
    KSSL_HDL h = Bind(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT, Accept(l));
    ASSERT_EQ(KuvSSLSetSessionCredHdl(h, *r.cred), 0);
    EXPECT_EQ(KuvSSLSessionStart(h), r.rc) << Trace();
    EXPECT_EQ(h->state, KSSL_STATE_FAILED);
    if (r.rc == KSSLERR_NO_COMMON_CIPHERSUITE) {
      EXPECT_TRUE(Has(Trace(), "No common SSL ciphersuite with SSL client!")) << Trace();
    }
    KuvSSLSessionDone(&h);
    client.finish();
  }
  // An openssl client with a certificate, asked for one.
  for (const char *v : kVersions) {
    // A client certificate of the trusted chain must be reported as received on both versions.
    SCOPED_TRACE(v);
    ClearTrace();
    int port = 0;
    int l = Listen(&port);
    // s_client is pinned to one version and given the client certificate and key from the test
    // directory.
    Peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                 std::string("-tls1_") + (v[2] == '2' ? "2" : "3"), "-cert", Path("client.pem"), "-key",
                 Path("client.key")});
    KSSL_HDL h = Bind(KSSL_ROLE_SERVER, KSSL_AUTH_ASK_CLIENT_CERT, Accept(l));
    EXPECT_EQ(KuvSSLSessionStart(h), 0) << Trace();
    EXPECT_TRUE(Has(Trace(), "received client cert")) << Trace();
    // The subject of the client certificate is kept on the handle in this string form.
    EXPECT_STREQ(h->client_subject_dn, "O=Kuv Test, CN=Kuv Test Client");
    KuvSSLSessionDone(&h);
    client.finish();
  }
}

// The client's plain text reaches the socket before the session exists, so the start's first read
// finds no TLS record.
TEST_F(Sess, PlainTextToABlockingServer) {
  StartAdapter();
  int port = 0;
  int l = Listen(&port);
  int c = Track(connect_to(port));
  const char text[] = "hello there, no TLS here\r\n\r\n";
  // sizeof text - 1 leaves out the string's terminator.
  ASSERT_EQ(write(c, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  KSSL_HDL h = Bind(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT, Accept(l));
  // Plain text fails the start with KSSLERR_NO_SSL_REQUEST and a trace line, not with a timeout.
  EXPECT_EQ(KuvSSLSessionStart(h), KSSLERR_NO_SSL_REQUEST) << Trace();
  EXPECT_TRUE(Has(Trace(), "client doesn't talk SSL!")) << Trace();
  EXPECT_EQ(h->state, KSSL_STATE_FAILED);
  KuvSSLSessionDone(&h);
}

// ---- ALPN and tls-unique ---------------------------------------------------------------------------

TEST_F(Sess, AlpnAndChannelBinding) {
  // Per version: first a client session against a Python server with ALPN, then a server session
  // whose list shares nothing with the client's.
  StartAdapter();
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    // Client side: the common protocol is the result.
    int port = 0;
    // The server lists spdy/1 and http/1.1, and the client lists h2 and http/1.1, so http/1.1 is
    // the only common protocol.
    auto peer = PyServer({"--cert", Path("server.pem"), "--key", Path("server.key"), "--version", v, "--alpn",
                          "spdy/1,http/1.1"},
                         &port);
    KSSL_HDL h = Bind(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, Track(connect_to(port)));
    ASSERT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_LIST, 0, const_cast<char *>("h2:http/1.1")), 0);
    ASSERT_EQ(KuvSSLSessionStart(h), 0) << Trace();
    char buf[64] = "x";
    int len = sizeof buf;
    // The getter returns the protocol name with its terminator in buf and reports 8, the length
    // without it.
    EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_RESULT, &len, buf), 0);
    EXPECT_STREQ(buf, "http/1.1");
    EXPECT_EQ(len, 8);
    len = 8;
    // An 8-byte buffer is refused for the 8-character name, since the terminator needs one more
    // byte.
    EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_RESULT, &len, buf), KSSLERR_BUFFER_TOO_SMALL);
    const char *alpn = nullptr;
    // The sixth output of KuvSSLGetPeerInfo3 gives the same ALPN result.
    EXPECT_EQ(KuvSSLGetPeerInfo3(h, nullptr, nullptr, nullptr, nullptr, &alpn, nullptr), 0);
    EXPECT_STREQ(alpn, "http/1.1");
    EXPECT_TRUE(peer->wait_for("HANDSHAKE OK")) << peer->seen;
    // tls-unique: the same bytes on both ends; TLS 1.3 has none.
    unsigned char unique[64];
    len = sizeof unique;
    int urc = KuvSSLGetSessionParam(h, KSSL_SPARAM_CHBIND_TLS_UNIQUE, &len, unique);
    if (v[2] == '2') {
      ASSERT_EQ(urc, 0);
      // On TLS 1.2 tls-unique is 12 bytes.
      ASSERT_EQ(len, 12);
      char hex[64] = {};
      // Each byte becomes two lowercase hex digits (24 characters for 12 bytes), matched against
      // the peer's own TLS_UNIQUE line.
      for (int i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02x", unique[i]);
      EXPECT_TRUE(peer->wait_for(std::string("TLS_UNIQUE ") + hex)) << peer->seen;
      len = 12;
      // A buffer of exactly 12 bytes is refused here too.
      EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_CHBIND_TLS_UNIQUE, &len, unique), KSSLERR_BUFFER_TOO_SMALL);
    } else {
      // On TLS 1.3 the value is missing, and the getter fails with KSSLERR_SSL_CTRL instead of
      // reporting an empty value.
      EXPECT_EQ(urc, KSSLERR_SSL_CTRL);
    }
    KuvSSLSessionDone(&h);

    // Server side: no common protocol.
    ClearTrace();
    // Reuses port, which Listen overwrites with the new listener's port.
    int l = Listen(&port);
    auto client = PyClient(port, {"--version", v, "--alpn", "h2"});
    KSSL_HDL s = Bind(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT, Accept(l));
    // The client offers only h2, and the server offers imap and pop3, so the start fails on ALPN.
    ASSERT_EQ(KuvSSLSetSessionParam(s, KSSL_SPARAM_TLSEXT_ALPN_LIST, 0, const_cast<char *>("imap:pop3")), 0);
    EXPECT_EQ(KuvSSLSessionStart(s), KSSLERR_ALPN_NO_COMMON_PROTOCOL) << Trace();
    KuvSSLSessionDone(&s);
    client->finish();
  }
}

// ---- resumption ---------------------------------------------------------------------------------------

TEST_F(Sess, SecondConnectionResumesFromTheClientCache) {
  // A second client file, so the fourth connection uses a credential other than the default.
  Copy("KUVSSLC.pse", "cli2.pse");
  StartAdapter();
  CRED_HDL other = nullptr;
  // other is the client credential handed to the fourth talk call below.
  ASSERT_EQ(KuvSSLCreateCredHdl("cli2.pse", KSSL_ROLE_CLIENT, nullptr, -1, -1, &other), 0) << Trace();
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    // Empties the client session cache, so each version's first connection is new.
    KuvISSLFlushClientCache(0);
    int port = 0;
    // -naccept 5 matches the five connections below; the server stops accepting after them.
    std::unique_ptr<Peer> s(
        start_s_server(&port, {std::string("-tls1_") + (v[2] == '2' ? "2" : "3"), "-naccept", "5"}));
    ASSERT_NE(s, nullptr);
    // Each connection reads the server's answer, and with it the ticket of TLS 1.3.
    auto talk = [&](KSSL_AUTH_T auth, CRED_HDL cred) {
      KSSL_HDL h = Bind(KSSL_ROLE_CLIENT, auth, Track(connect_to(port)));
      if (cred != nullptr) {
        EXPECT_EQ(KuvSSLSetSessionCredHdl(h, cred), 0);
      }
      int rc = KuvSSLSessionStart(h);
      // Read before Done, which releases the handle.
      int resumed = h->resumed;
      if (rc == 0) {
        int n = 0;
        char buf[16] = {};
        EXPECT_EQ(KuvSSLWrite(h, "abc\n", 4, -1, &n), 0);
        EXPECT_EQ(KuvSSLRead(h, buf, sizeof buf - 1, -1, &n), 0);
        EXPECT_STREQ(buf, "cba\n");
      }
      KuvSSLSessionDone(&h);
      // Returns the resumed flag (0 or 1) on success and the start's error code otherwise.
      return rc == 0 ? resumed : rc;
    };
    ClearTrace();
    // Order matters: the first connection fills the cache, and the second resumes from it.
    EXPECT_EQ(talk(KSSL_AUTH_USE_CLIENT_CERT, nullptr), 0) << Trace();
    EXPECT_TRUE(Has(Trace(), "New session")) << Trace();
    ClearTrace();
    // The second connection has the same mode and default credential, so it finds the entry and
    // resumes.
    EXPECT_EQ(talk(KSSL_AUTH_USE_CLIENT_CERT, nullptr), 1) << Trace();
    EXPECT_TRUE(Has(Trace(), "Cached session resumed")) << Trace();
    EXPECT_TRUE(Has(Trace(), "SSLSessionStart: resumed SSL session")) << Trace();
    // Another certificate mode or another context has entries of its own.
    EXPECT_EQ(talk(KSSL_AUTH_SRVCERT_NO_VERIFY, nullptr), 0) << Trace();
    // A different credential in the same mode gets a new session, not the default credential's
    // entry.
    EXPECT_EQ(talk(KSSL_AUTH_USE_CLIENT_CERT, other), 0) << Trace();
    // The fifth connection resumes the entry the third one made, so entries are kept per mode and
    // credential.
    EXPECT_EQ(talk(KSSL_AUTH_SRVCERT_NO_VERIFY, nullptr), 1) << Trace();
  }
}

// Certificates of the trusted CA whose only name for "localhost" has a NUL
// inside ("localhost\0.evil.test"), as alternative name or as common name:
// the handshake ends in a name mismatch; the same CA's clean name passes.
TEST_F(Sess, NamesWithANulNeverMatch) {
  // Rows with a NUL in the common name or in the alternative name make the start fail on the name.
  // The cleansan row still passes with a NUL in its common name, because its alternative name is a
  // plain "localhost".
  StartAdapter();
  // The explicit length 20 (9 + 1 + 10) keeps the NUL and the text after it, which the const char*
  // constructor alone would drop.
  const std::string nul("localhost\0.evil.test", 20);
  struct Row {
    const char *file;
    std::string cn, dns;
    int rc;
  } rows[] = {
      {"nulsan", "plain.example", nul, KSSLERR_SERVER_CERT_MISMATCH},
      {"nulcn", nul, "", KSSLERR_SERVER_CERT_MISMATCH},
      {"cleansan", nul, "localhost", 0},
  };
  // Each certificate is made before any handshake and signed by the CA the client trusts.
  for (const Row &r : rows)
    ASSERT_TRUE(make_named_cert(src_, dir_, r.file, r.cn, r.dns)) << r.file;
  for (const char *v : kVersions) {
    for (const Row &r : rows) {
      SCOPED_TRACE(testing::Message() << "TLS " << v << ", " << r.file);
      // Flushed per row so that an earlier row's session is never resumed.
      KuvISSLFlushClientCache(0);
      ClearTrace();
      int port = 0;
      std::vector<std::string> args = PemArgs(dir_, r.file);
      args.insert(args.end(), {"--version", v});
      auto peer = PyServer(args, &port);
      ASSERT_GT(port, 0) << peer->seen;
      KSSL_HDL h = Bind(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, Track(connect_to(port)));
      ASSERT_NE(h, nullptr);
      // The 0 in the cleansan row shows the failures come from the names, not from the issuing CA.
      EXPECT_EQ(KuvSSLSessionStart(h), r.rc) << Trace();
      KuvSSLSessionDone(&h);
    }
  }
}

// s_server presents "other", a certificate whose name is not "localhost", and accepts exactly the
// two rounds.
TEST_F(Sess, FailedNameCheckIsNotResumed) {
  StartAdapter();
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    KuvISSLFlushClientCache(0);
    int port = 0;
    std::unique_ptr<Peer> s(start_s_server(&port, {std::string("-tls1_") + (v[2] == '2' ? "2" : "3"), "-naccept",
                                                   "2", "-cert", Path("other.pem"), "-key", Path("other.key")}));
    ASSERT_NE(s, nullptr);
    // The second round would be the one to resume if the first had been cached.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ClearTrace();
      KSSL_HDL h = Bind(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, Track(connect_to(port)), "localhost");
      EXPECT_EQ(KuvSSLSessionStart(h), KSSLERR_SERVER_CERT_MISMATCH) << Trace();
      EXPECT_EQ(h->state, KSSL_STATE_FAILED);
      // Neither round is resumed, and the trace shows no resume attempt.
      EXPECT_EQ(h->resumed, 0);
      EXPECT_FALSE(Has(Trace(), "Trying resume")) << Trace();
      KuvSSLSessionDone(&h);
    }
    // kssl_cache_elems is the adapter's count of cached client sessions; neither failure adds to
    // it.
    EXPECT_EQ(kssl_cache_elems, 0);
  }
}

// ---- both ends in this process ----------------------------------------------------------------------

TEST_F(Sess, AdapterOnBothEndsThread) {
  // Automatic SNI lets the server session learn "localhost" from the client session in the same
  // process.
  StartAdapter();
  ASSERT_EQ(KuvSSLSetParam(KSSL_PARAM_AUTOMAGIC_SNI, 1, nullptr), 0);
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    Copy("KUVSSLS.pse", std::string("srv") + v + ".pse");
    CRED_HDL srvCred = nullptr;
    ASSERT_EQ(KuvSSLCreateCredHdl((std::string("srv") + v + ".pse").c_str(), KSSL_ROLE_SERVER,
                                  v[2] == '2' ? "512:HIGH" : "1024:HIGH", -1, -1, &srvCred),
              0)
        << Trace();
    int port = 0;
    int l = Listen(&port);
    int c = Track(connect_to(port));
    // Asking for a client certificate lets the test check that the client session's default
    // certificate arrived.
    KSSL_HDL srv = Bind(KSSL_ROLE_SERVER, KSSL_AUTH_ASK_CLIENT_CERT, Accept(l));
    ASSERT_EQ(KuvSSLSetSessionCredHdl(srv, srvCred), 0);
    ASSERT_EQ(KuvSSLSetSessionParam(srv, KSSL_SPARAM_TLSEXT_ALPN_LIST, 0, const_cast<char *>("x-other:h2")), 0);
    // The client uses the connected end directly; it is already tracked.
    KSSL_HDL cli = Bind(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, c);
    ASSERT_EQ(KuvSSLSetSessionParam(cli, KSSL_SPARAM_TLSEXT_ALPN_LIST, 0, const_cast<char *>("h2")), 0);
    int src = -1;
    char echoed[8] = {};
    // Both starts block until the other end answers, so the server runs in its own thread. It
    // echoes up to 4 bytes read after its handshake.
    std::thread server([&] {
      src = KuvSSLSessionStart(srv);
      int n = 0;
      if (src == 0 && KuvSSLRead(srv, echoed, 4, -1, &n) == 0)
        KuvSSLWrite(srv, echoed, n, -1, &n);
    });
    // The client writes "ping" and reads the echo only if its own start worked.
    const int crc = KuvSSLSessionStart(cli);
    int n = 0;
    char back[8] = {};
    if (crc == 0) {
      EXPECT_EQ(KuvSSLWrite(cli, "ping", 4, -1, &n), 0);
      EXPECT_EQ(KuvSSLRead(cli, back, 4, -1, &n), 0);
    }
    // The thread is joined before any ASSERT can return from the test, because a joinable
    // std::thread that is destroyed calls std::terminate.
    server.join();
    ASSERT_EQ(crc, 0) << Trace();
    ASSERT_EQ(src, 0) << Trace();
    EXPECT_STREQ(back, "ping");
    EXPECT_EQ(srv->client_cert_received, 1);
    // The negotiated version is expected to differ between the two version rows.
    EXPECT_EQ(srv->proto_version, v[2] == '2' ? 0x0303 : 0x0304);
    // The server learnt the name the client sent on its own.
    char name[64] = {};
    int len = sizeof name;
    EXPECT_EQ(KuvSSLGetSessionParam(srv, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &len, name), 0);
    EXPECT_STREQ(name, "localhost");
    // The server offers "x-other" and "h2", and the client only "h2", so both ends report h2.
    for (KSSL_HDL h : {srv, cli}) {
      char alpn[16] = {};
      len = sizeof alpn;
      EXPECT_EQ(KuvSSLGetSessionParam(h, KSSL_SPARAM_TLSEXT_ALPN_RESULT, &len, alpn), 0);
      EXPECT_STREQ(alpn, "h2");
    }
    // On TLS 1.2 both ends must give the same tls-unique bytes.
    if (v[2] == '2') {
      unsigned char a[64], b[64];
      int la = sizeof a, lb = sizeof b;
      ASSERT_EQ(KuvSSLGetSessionParam(srv, KSSL_SPARAM_CHBIND_TLS_UNIQUE, &la, a), 0);
      ASSERT_EQ(KuvSSLGetSessionParam(cli, KSSL_SPARAM_CHBIND_TLS_UNIQUE, &lb, b), 0);
      ASSERT_EQ(la, lb);
      EXPECT_EQ(memcmp(a, b, static_cast<size_t>(la)), 0);
    }
    KuvSSLSessionDone(&cli);
    KuvSSLSessionDone(&srv);
  }
}

// Block mode 2: the library reads the socket itself and renegotiates inside
// the adapter's read and write calls.
TEST_F(Sess, BlockingClientThroughARenegotiationOfTheServer) {
  StartAdapter();
  // The rekey peer runs TLS 1.2 and is told what to do by the lines the client sends.
  Peer peer({KSSL_REKEY_PEER, "server", "--cert", Path("server.pem"), "--key", Path("server.key"), "--version", "1.2"});
  ASSERT_TRUE(peer.wait_for("\n")) << peer.seen;
  // Parses the port just as PyServer does, since this peer is a stack object, not one of
  // PyServer's.
  const size_t at = peer.seen.find("PORT ");
  ASSERT_NE(at, std::string::npos) << peer.seen;
  // Port text after "PORT " (5 characters) becomes the connect target.
  KSSL_HDL h = Bind(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, Track(connect_to(atoi(peer.seen.c_str() + at + 5))));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(KuvSSLSessionStart(h), 0) << Trace();
  // Sends one command, then reads until a newline. It stops early on a failed read or a read of no
  // bytes, so a stuck renegotiation shows as a short reply, not a hang.
  auto line = [&](const std::string &out) {
    int n = 0;
    EXPECT_EQ(KuvSSLWrite(h, out.data(), static_cast<int>(out.size()), -1, &n), 0) << Trace();
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      if (KuvSSLRead(h, buf, sizeof buf, -1, &n) != 0 || n <= 0)
        break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  // The HelloRequest, then data before the new handshake is done.
  EXPECT_EQ(line("RENEG\n"), "RENEG STARTED\n") << Trace();
  // The write finishes the handshake before its data goes out.
  EXPECT_EQ(line("STATUS\n"), "STATUS handshakes=2 keyupdates=0\n") << Trace();
  // After the renegotiation, data keeps flowing both ways.
  EXPECT_EQ(line("still talking\n"), "still talking\n") << Trace();
  EXPECT_FALSE(Has(Trace(), "ERROR")) << Trace();
  int n = 0;
  EXPECT_EQ(KuvSSLWrite(h, "QUIT\n", 5, -1, &n), 0);
  // finish() returns the peer's exit status, which is 0 only if the peer saw QUIT.
  EXPECT_EQ(peer.finish(), 0) << peer.seen;
  KuvSSLSessionDone(&h);
}

// ---- end of a session -----------------------------------------------------------------------------------

TEST_F(Sess, ShutdownAfterThePeerReset) {
  StartAdapter();
  int port = 0;
  auto peer = PyServer(PemArgs(dir_, "server"), &port);
  // Bound, not Track, because the test closes fd itself after the handle is released.
  int fd = connect_to(port);
  Bound(fd);
  KSSL_HDL h = Bind(KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, fd);
  ASSERT_EQ(KuvSSLSessionStart(h), 0) << Trace();
  char buf[16] = {};
  int n = 0;
  ASSERT_EQ(KuvSSLRead(h, buf, sizeof buf - 1, -1, &n), 0);
  // The peer is killed: its kernel resets the connection.
  kill(peer->pid, SIGKILL);
  peer->finish();
  // Gives the reset 100 ms to arrive before the shutdown tries to write.
  usleep(100 * 1000);
  // Done reports the closed connection yet still releases the handle and sets it to null.
  EXPECT_EQ(KuvSSLSessionDone(&h), KSSLERR_CONN_CLOSED) << Trace();
  EXPECT_EQ(h, nullptr);
  // The session does not close the socket; the test closes it.
  close(fd);
}

} // namespace
