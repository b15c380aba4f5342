// The crypto stand-in in a program that links OpenSSL and uses it for peers
// of its own: OpenSSL's functions and the stand-in's functions of the same
// names never bind to each other, before, while and after both are used.
#include "tests/platform/kuvcrypto/kcrtest.h"
#include "tests/platform/kuvcrypto/osslcert.h"
#include "tests/platform/kuvcrypto/osslpeer.h"

#include <cstring>
#include <unistd.h>

namespace {

// Length of the first complete TLS record, header included: bytes 3 and 4 hold the big-endian body
// length and 5 is added, e.g. 0x01 0x00 gives 261. 0 when under 5 bytes or the record is
// incomplete.
size_t record_length(const std::string &b) {
  if (b.size() < 5) return 0;
  size_t len = (static_cast<unsigned char>(b[3]) << 8 | static_cast<unsigned char>(b[4])) + 5;
  return b.size() >= len ? len : 0;
}

// OpenSSL client in this process, trusting the fixture's ca.pem, against an s_server child; ""
// when s_server does not start.
std::string openssl_client_against_s_server() {
  int port;
  std::unique_ptr<Peer> srv(start_s_server(&port, {}));
  if (!srv) return "";
  std::string v = ossl_client(port, pse("ca.pem"));
  srv->finish();
  return v;
}

TEST(KuvcryptoBesideOpenssl, BothWorkInOneProcess) {
  ASSERT_FALSE(pse_dir().empty());
  // Checked before and after the library is loaded and used, with TLSv1.3 both times.
  EXPECT_EQ(openssl_client_against_s_server(), "TLSv1.3");

  Kcr k;
  ASSERT_TRUE(k.missing.empty());
  {
    SCOPED_TRACE("stand-in client against openssl s_server");
    int port;
    std::unique_ptr<Peer> srv(start_s_server(&port, {"-tls1_3"}));
    ASSERT_TRUE(srv);
    KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLA.pse");
    KUVCR_SSL *ssl = nullptr;
    ASSERT_EQ(k.SSL_new(&ssl, ctx), 1);
    k.SSL_set_verify_mode(ssl, 11);
    int fd = connect_to(port);
    {
      MemIo io(k, ssl, fd);
      ASSERT_EQ(io.handshake(true), 0) << last_error(k);
      EXPECT_TRUE(io.write("abc\n"));
      // s_server -rev returns each line reversed.
      EXPECT_EQ(io.read(4), "cba\n");
    }
    int v = 0, peer = 0;
    k.SSL_get_protocol_version_numbers(ssl, &v, &peer);
    // -tls1_3 forces the protocol, so the version number read back is 0x0304.
    EXPECT_EQ(v, 0x0304);
    k.SSL_free(ssl);
    close(fd);
    k.SSL_CTX_free(ctx);
    srv->finish();
  }
  {
    SCOPED_TRACE("stand-in client against OpenSSL in this process");
    OsslPeer *srv = ossl_server(pse("server.pem"), pse("server.key"));
    ASSERT_NE(srv, nullptr);
    KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLA.pse");
    KUVCR_SSL *ssl = nullptr;
    KUVCR_BIO *in = nullptr, *out = nullptr;
    KUVCR_MEM *inm = nullptr, *outm = nullptr;
    ASSERT_EQ(k.SSL_new(&ssl, ctx), 1);
    k.SSL_set_verify_mode(ssl, 11);
    k.BIO_new(&in, KUVCR_BIO_TYPE_MEM);
    k.BIO_new(&out, KUVCR_BIO_TYPE_MEM);
    k.SSL_set_bio(ssl, in, out);
    k.BIO_mem_get_mem(in, &inm);
    k.BIO_mem_get_mem(out, &outm);
    std::string to_client;
    auto to_server = [&] {
      // Hands everything the client wrote to OpenSSL, then empties the client's output by setting
      // its length to 0.
      ossl_put(srv, std::string(outm->data, outm->length));
      outm->length = 0;
    };
    // Feeds the records that arrived one at a time; returns the data read.
    auto feed = [&](int len) {
      std::string data;
      size_t run;
      while ((run = record_length(to_client)) != 0) {
        // The input descriptor covers exactly one record; capacity minus remaining length is what
        // SSL_read consumed and only that is erased, e.g. a 261-byte run left at 0 erases 261.
        inm->data = to_client.data();
        inm->length = inm->capacity = static_cast<int>(run);
        char buf[4096];
        // Length 0 with a null buffer drives the handshake; a positive length reads application
        // data.
        int r = k.SSL_read(ssl, len > 0 ? buf : nullptr, len);
        if (r > 0) data.append(buf, r);
        to_client.erase(0, inm->capacity - inm->length);
        inm->data = nullptr;
        inm->length = inm->capacity = 0;
        // Anything written while reading goes to the server at once.
        to_server();
      }
      return data;
    };
    k.SSL_connect(ssl);
    to_server();
    int state = 0, server = 0;
    // Each round lets OpenSSL step, passes its output to the client record by record and reads the
    // client state; ten rounds bound a stall, and both sides must finish.
    for (int round = 0; round < 10 && (state != KUVCR_STATE_CONNECTED || server != 1); ++round) {
      server = ossl_step(srv);
      ASSERT_NE(server, -1);
      to_client += ossl_take(srv);
      feed(0);
      k.SSL_get_state(ssl, &state);
    }
    ASSERT_EQ(state, KUVCR_STATE_CONNECTED);
    ASSERT_EQ(server, 1);
    ASSERT_EQ(k.SSL_write(ssl, "ping", 4), 4);
    to_server();
    EXPECT_EQ(ossl_read(srv), "ping");
    ASSERT_TRUE(ossl_write(srv, "pong"));
    to_client += ossl_take(srv);
    EXPECT_EQ(feed(100), "pong");
    k.SSL_free(ssl);
    k.SSL_CTX_free(ctx);
    ossl_free(srv);
  }
  EXPECT_EQ(openssl_client_against_s_server(), "TLSv1.3");
}

// A name with a NUL inside is never handed on cut at the NUL, as an
// alternative name or as a common name; a clean name of the same
// certificates still is. The text form shows the whole name.
TEST(KuvcryptoNames, NamesWithANulAreNotCut) {
  ASSERT_FALSE(pse_dir().empty());
  // 20 bytes; the explicit length keeps the text after the NUL.
  const std::string nul("localhost\0.evil.test", 20);
  struct Row {
    const char *file;
    std::string cn, dns;
    // Rows checking the alternative name use 2, those checking the common name 1; value is the
    // last entry as a C string, empty when the name holds a NUL.
    int which;
    std::string value, text;
  } rows[] = {
      {"nulsan", "plain.example", nul, 2, "", "dNSName=\"localhost\\0.evil.test\""},
      {"nulcn", nul, "", 1, "", "O=Kuv Test, CN=localhost\\0.evil.test"},
      {"cleansan", nul, "localhost", 2, "localhost", "dNSName=\"localhost\""},
      {"cleancn", "localhost", "", 1, "localhost", "O=Kuv Test, CN=localhost"},
  };
  Kcr k;
  ASSERT_TRUE(k.missing.empty());
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    // Certificates are issued by the fixture's CA and written into the same directory the contexts
    // load PSEs from.
    ASSERT_TRUE(make_named_cert(pse_dir(), pse_dir(), r.file, r.cn, r.dns));
    KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_SERVER, (std::string(r.file) + ".pse").c_str());
    KUVCR_CERT *cert = nullptr;
    int seconds = 0;
    ASSERT_EQ(k.SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &seconds, nullptr), 1) << last_error(k);
    KUVCR_CERT_ENTRY_LIST *list = nullptr;
    ASSERT_EQ(k.kuvvelm_create_CertEntryList(cert, r.which, 0, &list), 0);
    // The last entry is the one named by the row.
    const KUVCR_CERT_ENTRY &e = list->entries[list->count - 1];
    EXPECT_EQ(std::string(e.value), r.value);
    char *text = nullptr;
    int len = 0;
    ASSERT_EQ(k.kuvvelm_sprint_CertEntryList(list, 0, &text, &len), 0);
    // The text form shows the NUL as \0, so the whole name is visible.
    EXPECT_EQ(std::string(text, len), r.text);
    k.aux_free_String(text);
    k.kuvvelm_free_CertEntryList(list);
    k.SSL_CTX_free(ctx);
  }
}

} // namespace
