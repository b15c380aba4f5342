// One conversation turn of 28000 bytes protected by Zpc over MIT krb5 (the
// test realm, started by the program), at integrity and at privacy, beside
// the same turn unprotected on the same gateway. The gateway thread is the
// partner: it accepts with a Zpc session of its own per connection,
// unwraps what arrives and echoes it wrapped, so each protected turn counts
// both sides' protection.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/ni/nixx.h"
#include "bench/support/kdcrealm.h"
#include "flat/kuvcoding.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/zpc/zpcxx.h"
#include "tests/peers/gwconv.h"
#include "tests/peers/rawframe.h"
#include "tests/support/sockio.h"

namespace {

// Bytes sent in each turn and expected back from the echo; Turn fails unless exactly this many
// return, and the byte rate is iterations times this.
constexpr int32_t kBlock = 28000;
constexpr char kMit[] = "libgssapi_krb5.so.2";
// Used both as the gateway acceptor's own name and as the partner name written into each protected
// conversation, so the two ends name the same service.
constexpr char kService[] = "s:host@localhost";

// A null pointer gives an empty string whatever n is; Serve reads an empty result as "no token
// produced".
std::string Frame(const void *p, size_t n) { return p != nullptr ? std::string(static_cast<const char *>(p), n) : ""; }

// A single thread serves connections one after another: each is handled by Serve until it closes
// or fails, so a second connection waits until the first is done.
class ZpcGateway {
 public:
  // port_ is built from listener_, which works because listener_ is declared, and so constructed,
  // before port_.
  ZpcGateway() : port_(std::to_string(listener_.port())) {
    thread_ = std::thread([this] {
      while (!stop_) {
        // A negative result just loops back to the stop_ check, which is how the destructor ends
        // the thread.
        int c = listener_.Accept(100);
        if (c < 0) continue;
        Serve(c);
        close(c);
      }
    });
  }
  // Only sets stop_ and joins, so a connection still inside Serve holds the join until its peer
  // closes.
  ~ZpcGateway() {
    stop_ = true;
    thread_.join();
  }
  const std::string &Port() const { return port_; }

 private:
  // Copies the first 80 bytes of the request as the answer header, so request must hold at least
  // 80 bytes; Serve only calls it after its n < 80 check. The value at 52 is 2 with data and 0
  // without, and 56 carries the data length.
  static bool Answer(int c, const unsigned char *request, const std::string &data, unsigned char info2) {
    unsigned char h[80];
    memcpy(h, request, sizeof h);
    memset(h + 26, 0, 22);
    h[10] = info2;
    memcpy(h + 40, "BENCHZPC", 8);
    memset(h + 48, 0, 20);
    KuvPutBe32(h + 52, data.empty() ? 0 : 2);
    KuvPutBe32(h + 56, (uint32_t)data.size());
    std::string m(reinterpret_cast<const char *>(h), sizeof h);
    m += data;
    return gwconv::SendFrame(c, reinterpret_cast<const unsigned char *>(m.data()), m.size());
  }

  // The acceptor session is created lazily on the first protected frame, lives for the whole
  // connection and is freed on any way out of the loop.
  void Serve(int c) {
    std::vector<unsigned char> body(34048 + 88);
    ZPC_HDL acc = nullptr;
    for (bool first = true;; first = false) {
      unsigned char head[4];
      if (!kuvtest::RecvAll(c, head, 4)) break;
      size_t n = KuvGetBe32(head);
      if (n > body.size() || !kuvtest::RecvAll(c, body.data(), n)) break;
      unsigned char *b = body.data();
      if (first) {  // the connect request: accepted in version 6
        b[54] = 6;
        b[55] = 0x03;
        memset(b + (n == 136 ? 130 : 58), 0, 5);
        if (!gwconv::SendFrame(c, b, n)) break;
        continue;
      }
      // Frames shorter than the 80-byte header get no answer at all.
      if (n < 80) continue;
      if (b[1] == 1 || b[1] == 5) {
        if (!Answer(c, b, "", 0)) break;
        continue;
      }
      if (b[1] != 203 || n < 88) continue;
      // The payload drops the 80-byte header and the last 8 bytes: a 28088-byte frame gives 28000
      // bytes in in.
      std::string in(reinterpret_cast<char *>(b) + 80, n - 88);
      if (!(b[10] & 0x08)) {  // unprotected: the echo
        if (!Answer(c, b, in, 0)) break;
        continue;
      }
      // A failure in any of these setup steps ends the connection.
      if (acc == nullptr && (ZpcSessionInit(&acc) != 0 || ZpcSetMyName(acc, kService) != 0 ||
                             ZpcSetQOP(acc, 8, 9, 9) != 0 || ZpcSessionAcceptor(acc, 0) != 0))
        break;
      const void *plain = nullptr, *back = nullptr;
      size_t np = 0, nb = 0;
      if (ZpcProcessInput(acc, in.data(), in.size(), &plain, &np, &back, &nb) != 0) break;
      // A token Zpc wants sent back goes out as it is; only when there is none and plain data
      // arrived is the data wrapped and echoed. With neither, an empty answer goes out.
      std::string out = Frame(back, nb);
      if (out.empty() && np > 0) {
        int done = 0;
        const void *f = nullptr;
        size_t nf = 0;
        std::string echo = Frame(plain, np);
        if (ZpcProcessOutput(acc, echo.data(), echo.size(), &done, &f, &nf) != 0) break;
        out = Frame(f, nf);
      }
      // Byte 10 of the request is copied into the answer, so the reply keeps the request's
      // protection flag.
      if (!Answer(c, b, out, b[10])) break;
    }
    if (acc != nullptr) ZpcSessionDone(&acc);
  }

  rawframe::Listener listener_;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The realm, then the gateway; NI ready and no side information file.
struct Setup {
  // Declared before gateway, so the realm exists before the gateway thread starts and outlives it;
  // NiInit and setenv run only after both members are built.
  benchrealm::Realm realm{"bench_cpiczpc"};
  ZpcGateway gateway;
  Setup() {
    NiInit();
    setenv("SIDE_INFO", "/nonexistent/sideinfo", 1);
  }
};

// Built on the first call, which comes from the first Conversation constructor.
Setup &setup() {
  static Setup s;
  return s;
}

// A conversation (protected at qop, or not with qop 0) after its first turn.
struct Conversation {
  char id[8] = {};
  bool ok = false;
  std::vector<char> out = std::vector<char>(kBlock), in = std::vector<char>(kBlock);
  explicit Conversation(int qop) {
    for (size_t k = 0; k < out.size(); k++) out[k] = (char)(k * 131 + 7);
    std::vector<unsigned char> z(CPIC_ZPC_DATA_LEN, 0);
    z[CPIC_ZPC_MARKER] = 1;
    z[CPIC_ZPC_MYNAME] = ' ';
    memcpy(&z[CPIC_ZPC_PARTNERNAME], kService, strlen(kService));
    memcpy(&z[CPIC_ZPC_LIB], kMit, strlen(kMit));
    z[CPIC_ZPC_MODE] = qop != 0 ? 1 : 0;
    z[CPIC_ZPC_QOP] = (unsigned char)qop;
    z[CPIC_ZPC_ROLE] = 1;
    // The realm is checked before any call; the first Turn runs here, outside the timed loop, so
    // the gateway's lazy acceptor setup on the first protected frame is not measured.
    ok = setup().realm.ok() &&
         KUV_STINIT3(id, "QUM", "apphost", "kuvdp01", "127.0.0.1", setup().gateway.Port().c_str(), 'I', -1, z.data(),
                     nullptr) == 0 &&
         STALLC(id, nullptr) == 0 && Turn();
  }
  ~Conversation() {
    if (ok) STDEAL(id, nullptr);
  }
  // True only when both calls return 0 and exactly kBlock bytes came back.
  bool Turn() {
    int32_t len = kBlock, requested = kBlock, rts = 0, data_received = 0, received = 0, status = 0;
    return STSEND(id, out.data(), &len, &rts, nullptr) == 0 &&
           STRCV(id, in.data(), &requested, &data_received, &received, &status, &rts, nullptr) == 0 &&
           received == kBlock;
  }
};

// range(0): 0 unprotected, 2 integrity, 3 privacy.
void BM_CpicZpcTurn(benchmark::State &state) {
  // Each run builds a new Conversation, so every Arg gets its own connection and gateway session.
  Conversation conv((int)state.range(0));
  if (!conv.ok) {
    state.SkipWithError("no realm or no conversation");
    return;
  }
  for (auto _ : state) {
    if (!conv.Turn()) {
      state.SkipWithError("turn failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_CpicZpcTurn)->Arg(0)->Arg(2)->Arg(3)->UseRealTime();

}  // namespace
