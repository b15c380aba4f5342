// Zpc data protection over MIT krb5 beside MIT's own gss_wrap/gss_unwrap and
// gss_get_mic/gss_verify_mic on the same established context pair and the
// same 28000-byte blocks: what the frames, the level checks and the copies
// cost. The program starts a throwaway realm of its own before the first
// benchmark and stops it at the end.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/kdcrealm.h"
#include "krn/zpc/zpcxx.h"
#include "krn/zpc/zpcxxdl.h"
#include "krn/zpc/zpcxxpar.h"

namespace {

// Size of every protected block; reported throughput is iterations times this.
constexpr size_t kBlock = 28000;

// The realm, the adapter and an initiator and acceptor with their context.
struct Pair {
  // Declared first, so the realm is up before the constructor body runs, which checks it before
  // anything else.
  benchrealm::Realm realm{"bench_krn_zpc"};
  bool ok = false;
  ZPC_HDL i = nullptr, a = nullptr;
  gss_wrap_f wrap = nullptr;
  gss_unwrap_f unwrap = nullptr;
  gss_get_mic_f get_mic = nullptr;
  gss_verify_mic_f verify_mic = nullptr;
  gss_release_buffer_f release = nullptr;

  Pair() {
    if (!realm.ok()) return;
    // Set before ZpcInit so it is already in the environment when ZpcInit runs.
    setenv("ZPC_LIB", "libgssapi_krb5.so.2", 1);
    ntf = fopen("/dev/null", "w");
    int avail = 0;
    // ZpcInit returning 0 with avail still 0 also leaves ok false.
    if (ZpcInit(0, nullptr, &avail, nullptr) != 0 || !avail) return;
    std::string user = std::string("p:") + getenv("KUV_KDC_USER");
    if (ZpcSessionInit(&i) != 0 || ZpcSessionInit(&a) != 0 || ZpcSetMyName(i, user.c_str()) != 0 ||
        ZpcSetMyName(a, "s:host@localhost") != 0 || ZpcSetQOP(a, 1, 3, 1) != 0 ||
        ZpcSessionInitiator(i, 1, 0, "s:host@localhost") != 0 || ZpcSessionAcceptor(a, 0) != 0)
      return;
    std::string frame = Out(i, "hello");
    // Tokens bounce between the two sessions, acceptor first (k = 0 goes to a, k = 1 to i, and so
    // on), for at most 8 hops, and stop as soon as one side produces no token.
    for (int k = 0; k < 8 && !frame.empty(); ++k) frame = In(k % 2 == 0 ? a : i, frame, nullptr);
    frame = Out(i, "hello");
    In(a, frame, nullptr);
    // A last data frame goes from initiator to acceptor before both states are checked; unless
    // both are established, ok stays false.
    if (i->state != ZPC_ST_ESTABLISHED || a->state != ZPC_ST_ESTABLISHED) return;
    // With RTLD_NOLOAD dlopen only returns a handle if the library is already loaded in the
    // process; it never loads it.
    void *lib = dlopen("libgssapi_krb5.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (lib == nullptr) return;
    wrap = reinterpret_cast<gss_wrap_f>(dlsym(lib, "gss_wrap"));
    unwrap = reinterpret_cast<gss_unwrap_f>(dlsym(lib, "gss_unwrap"));
    get_mic = reinterpret_cast<gss_get_mic_f>(dlsym(lib, "gss_get_mic"));
    verify_mic = reinterpret_cast<gss_verify_mic_f>(dlsym(lib, "gss_verify_mic"));
    release = reinterpret_cast<gss_release_buffer_f>(dlsym(lib, "gss_release_buffer"));
    // ok needs all five symbols; any missing one makes every benchmark skip.
    ok = wrap && unwrap && get_mic && verify_mic && release;
  }
  ~Pair() {
    if (i != nullptr) ZpcSessionDone(&i);
    if (a != nullptr) ZpcSessionDone(&a);
    if (zpc_initialised) ZpcDone();
  }

  // The return code of ZpcProcessOutput is ignored, so any failure shows up only as an empty
  // string.
  static std::string Out(ZPC_HDL h, const std::string &data) {
    int done = 0;
    const void *f = nullptr;
    size_t n = 0;
    ZpcProcessOutput(h, data.data(), data.size(), &done, &f, &n);
    return f != nullptr ? std::string(static_cast<const char *>(f), n) : std::string();
  }
  // Returns the token to send back; the delivered length is written only when the caller asks for
  // it.
  static std::string In(ZPC_HDL h, const std::string &frame, size_t *delivered) {
    const void *d = nullptr, *b = nullptr;
    size_t dn = 0, bn = 0;
    ZpcProcessInput(h, frame.data(), frame.size(), &d, &dn, &b, &bn);
    if (delivered != nullptr) *delivered = dn;
    return b != nullptr ? std::string(static_cast<const char *>(b), bn) : std::string();
  }
};

// A function-local static: the first benchmark pays for the realm and the handshake, and the
// destructor runs at program exit.
Pair &pair() {
  static Pair p;
  return p;
}

std::vector<char> block() {
  std::vector<char> v(kBlock);
  for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<char>(k * 131 + 7);
  return v;
}

// range(0): the level, 2 integrity or 3 privacy.
void BM_ZpcProtect(benchmark::State &state) {
  Pair &p = pair();
  if (!p.ok) {
    state.SkipWithError("no realm or no context");
    return;
  }
  unsigned level = static_cast<unsigned>(state.range(0));
  // Both sides are set again on every run, so the level of the previous Arg does not carry over.
  ZpcSetQOP(p.i, level, level, level);
  ZpcSetQOP(p.a, 1, 3, level);
  std::vector<char> data = block();
  for (auto _ : state) {
    int done = 0;
    const void *f = nullptr, *d = nullptr, *b = nullptr;
    size_t n = 0, dn = 0, bn = 0;
    if (ZpcProcessOutput(p.i, data.data(), data.size(), &done, &f, &n) != 0 ||
        ZpcProcessInput(p.a, f, n, &d, &dn, &b, &bn) != 0 || dn != kBlock) {
      state.SkipWithError("protection failed");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
}

void BM_MitRaw(benchmark::State &state) {
  Pair &p = pair();
  if (!p.ok) {
    state.SkipWithError("no realm or no context");
    return;
  }
  // Arg 3 uses gss_wrap/gss_unwrap with confidentiality requested; any other Arg uses
  // gss_get_mic/gss_verify_mic.
  bool privacy = state.range(0) == 3;
  std::vector<char> data = block();
  gss_buffer_desc in = {data.size(), data.data()};
  for (auto _ : state) {
    OM_uint32 minor = 0, major = 0;
    gss_buffer_desc token = {0, nullptr}, out = {0, nullptr};
    if (privacy) {
      int conf = 0;
      gss_qop_t qop = 0;
      major = p.wrap(&minor, p.i->ctx, 1, 0, &in, &conf, &token);
      // Only the upper 16 bits of a GSS major status carry errors, so supplementary status bits do
      // not count as failure.
      if ((major & 0xFFFF0000u) == 0) major = p.unwrap(&minor, p.a->ctx, &token, &out, &conf, &qop);
    } else {
      gss_qop_t qop = 0;
      major = p.get_mic(&minor, p.i->ctx, 0, &in, &token);
      if ((major & 0xFFFF0000u) == 0) major = p.verify_mic(&minor, p.a->ctx, &in, &token, &qop);
    }
    // Both buffers are released every pass; in the MIC path out stays the empty {0, nullptr} it
    // started as.
    p.release(&minor, &token);
    p.release(&minor, &out);
    if ((major & 0xFFFF0000u) != 0) {
      state.SkipWithError("MIT krb5 failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
}

} // namespace

// Unlike the CPI-C benchmarks, these do not call UseRealTime.
BENCHMARK(BM_ZpcProtect)->Arg(2)->Arg(3);
BENCHMARK(BM_MitRaw)->Arg(2)->Arg(3);
