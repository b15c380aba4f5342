// Threads sharing the stand-in's contexts: each runs its own handshakes
// (client and server of the library, fed record by record through memory
// I/O) on the same two contexts and the same server cache, and sees only its
// own last error.
#include "tests/platform/kuvcrypto/kcrtest.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct End {
  Kcr &k;
  KUVCR_SSL *ssl = nullptr;
  KUVCR_MEM *in = nullptr, *out = nullptr;
  std::string pending; // bytes from the other end, not yet fed
  End(Kcr &kk, KUVCR_CTX *ctx) : k(kk) {
    KUVCR_BIO *i = nullptr, *o = nullptr;
    k.SSL_new(&ssl, ctx);
    k.BIO_new(&i, KUVCR_BIO_TYPE_MEM);
    k.BIO_new(&o, KUVCR_BIO_TYPE_MEM);
    k.SSL_set_bio(ssl, i, o);
    k.BIO_mem_get_mem(i, &in);
    k.BIO_mem_get_mem(o, &out);
  }
  ~End() { k.SSL_free(ssl); }
  void send_to(End &other) {
    other.pending.append(out->data, out->length);
    out->length = 0;
  }
  // Feeds every complete record; returns the data read (len > 0) and false on failure.
  bool feed(std::string *data, int len) {
    for (;;) {
      if (pending.size() < 5) return true;
      size_t run = (static_cast<unsigned char>(pending[3]) << 8 | static_cast<unsigned char>(pending[4])) + 5;
      if (pending.size() < run) return true;
      in->data = pending.data();
      in->length = in->capacity = static_cast<int>(run);
      char buf[4096];
      int r = k.SSL_read(ssl, len > 0 ? buf : nullptr, len);
      pending.erase(0, in->capacity - in->length);
      in->data = nullptr;
      in->length = in->capacity = 0;
      int io = -1;
      k.SSL_check_last_io(ssl, r, &io);
      if (r > 0 && data != nullptr) data->append(buf, r);
      else if (io != KUVCR_IO_SHOULD_READ) return false;
    }
  }
  bool connected() {
    int state = 0;
    k.SSL_get_state(ssl, &state);
    return state == KUVCR_STATE_CONNECTED;
  }
};

bool one_connection(Kcr &k, KUVCR_CTX *cctx, KUVCR_CTX *sctx, int n) {
  End c(k, cctx), s(k, sctx);
  k.SSL_set_verify_mode(c.ssl, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE);
  k.SSL_set_verify_mode(s.ssl, KUVCR_VERIFY_PEER | KUVCR_VERIFY_REQUIRE);
  k.SSL_connect(c.ssl);
  c.send_to(s);
  for (int round = 0; round < 10 && !(c.connected() && s.connected()); ++round) {
    if (!s.feed(nullptr, 0)) return false;
    s.send_to(c);
    if (!c.feed(nullptr, 0)) return false;
    c.send_to(s);
  }
  if (!c.connected() || !s.connected()) return false;
  std::string text = "message " + std::to_string(n), got;
  if (k.SSL_write(c.ssl, text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) return false;
  c.send_to(s);
  return s.feed(&got, 100) && got == text;
}

TEST(KuvcryptoThreads, SharedContextsAndOwnErrors) {
  Kcr k;
  ASSERT_TRUE(k.missing.empty());
  ASSERT_FALSE(pse_dir().empty());
  KUVCR_CTX *cctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLC.pse");
  KUVCR_CTX *sctx = make_ctx(k, KUVCR_TYPE_SERVER, "KUVSSLS.pse");
  ASSERT_EQ(k.SSL_CTX_set_session_cache_mode(sctx, 130), 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        if (!one_connection(k, cctx, sctx, t * 100 + i)) ++failures;
        // A failure of this thread's own leaves its own code, whatever the others do.
        KUVCR_CTX *c = nullptr;
        k.SSL_CTX_new(&c, KUVCR_VERSION_CLIENT, KUVCR_TYPE_CLIENT);
        std::string name = t % 2 == 0 ? pse("missing.pse") : std::string("relative.pse");
        k.SSL_CTX_set_default_pse_by_name(c, name.c_str(), nullptr, 0, nullptr);
        if (k.th_last_error() != (t % 2 == 0 ? KUVCR_E_PSE_NOT_FOUND : KUVCR_E_PSE_REFUSED)) ++failures;
        k.aux_free_error();
        k.SSL_CTX_free(c);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  k.SSL_CTX_free(cctx);
  k.SSL_CTX_free(sctx);
}

} // namespace
