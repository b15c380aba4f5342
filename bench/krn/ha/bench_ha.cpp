// Digests, HMAC, PBKDF2, the record cipher and the random generator, each
// beside OpenSSL's EVP implementation (or getrandom) on the same input. The
// digest and MAC baselines reuse one context, and their result is checked
// against ours once before timing.
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/provider.h>
#include <string.h>
#include <sys/random.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "krn/ha/haxx.h"
#include "krn/ha/haxxhmac.h"
#include "krn/rsec/rsecdes.h"
#include "krn/rsec/rsecstoc.h"
#include "sec/rng/rngxx.h"
#include "sec/rng/rngxxi.h"
#include "bench/support/turns.h"

namespace {

// Deterministic bytes v[i] = uint8_t(i * 131 + 7): i = 2 gives 269, stored as 13. Both
// implementations hash identical data.
std::vector<unsigned char> input(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + 7);
  return v;
}

// Pairs the library's algorithm id with the EVP name, which also serves as the run's label and the
// HMAC digest parameter.
const struct Digest {
  int id;
  const char *evp;
} kDigests[] = {{HA_ALG_MD5, "MD5"},       {HA_ALG_SHA1, "SHA1"},     {HA_ALG_SHA256, "SHA256"},
                {HA_ALG_SHA384, "SHA384"}, {HA_ALG_SHA512, "SHA512"}};

// range(0): index into kDigests, range(1): bytes.
void BM_Digest_Own(benchmark::State &state) {
  const Digest &d = kDigests[state.range(0)];
  auto data = input(size_t(state.range(1)));
  HA_CTX ctx;
  for (auto _ : state) {
    // One call hashes the whole buffer, and the result is read from ctx.digest.
    haHashAll(&ctx, data.data(), unsigned(data.size()), d.id, 0, 0);
    benchmark::DoNotOptimize(ctx.digest);
  }
  state.SetLabel(d.evp);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

// One context reused for every message, as a program hashing many does.
void BM_Digest_OpenSSL(benchmark::State &state) {
  const Digest &d = kDigests[state.range(0)];
  auto data = input(size_t(state.range(1)));
  // Fetched once from the default library context. EVP_DigestInit_ex2 resets the same context for
  // each message.
  EVP_MD *md = EVP_MD_fetch(nullptr, d.evp, nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  auto once = [&] {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &n);
  };
  // One untimed run, whose length and bytes must equal the library's digest before timing begins.
  once();
  HA_CTX own;
  haHashAll(&own, data.data(), unsigned(data.size()), d.id, 0, 0);
  if (int(n) != own.digestLength || memcmp(out, own.digest, n) != 0) state.SkipWithError("digests differ");
  for (auto _ : state) {
    once();
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetLabel(d.evp);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

// Five digests at 16 and 16384 bytes: ten runs per implementation.
void digestArgs(benchmark::internal::Benchmark *b) {
  for (int i = 0; i < 5; ++i)
    for (int n : {16, 16384}) b->Args({i, n});
}

BENCHMARK(BM_Digest_Own)->Apply(digestArgs);
BENCHMARK(BM_Digest_OpenSSL)->Apply(digestArgs);

// HMAC-SHA1 (the store's seals) and HMAC-SHA256, 20-byte key.
void hmacArgs(benchmark::internal::Benchmark *b) {
  // Indices 1 and 2 select SHA1 and SHA256 in kDigests.
  for (int i : {1, 2})
    for (int n : {64, 16384}) b->Args({i, n});
}

void BM_Hmac_Own(benchmark::State &state) {
  const Digest &d = kDigests[state.range(0)];
  // The 20-byte key comes from the same generator as the data.
  auto data = input(size_t(state.range(1))), key = input(20);
  HA_CTX ctx;
  for (auto _ : state) {
    haHMACAll(d.id, data.data(), unsigned(data.size()), key.data(), 20, 0, 0, &ctx);
    benchmark::DoNotOptimize(ctx.digest);
  }
  state.SetLabel(d.evp);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

// The MAC and its context fetched once; each message sets the key anew.
void BM_Hmac_OpenSSL(benchmark::State &state) {
  const Digest &d = kDigests[state.range(0)];
  auto data = input(size_t(state.range(1))), key = input(20);
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  // The digest is set once on the context. EVP_MAC_init with null parameters keeps it while
  // loading the key for each message.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(d.evp), 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(ctx, params);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  auto once = [&] {
    EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out, &n, sizeof out);
  };
  once();
  HA_CTX own;
  haHMACAll(d.id, data.data(), unsigned(data.size()), key.data(), 20, 0, 0, &own);
  // The MAC must match the library's in length and bytes, or the run is skipped with an error.
  if (int(n) != own.digestLength || memcmp(out, own.digest, n) != 0) state.SkipWithError("MACs differ");
  for (auto _ : state) {
    once();
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetLabel(d.evp);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

BENCHMARK(BM_Hmac_Own)->Apply(hmacArgs);
BENCHMARK(BM_Hmac_OpenSSL)->Apply(hmacArgs);

// PBKDF2-HMAC-SHA1 as the store derives key-encryption keys: 32-byte salt,
// 10000 rounds, 24 bytes.
void BM_Pbkdf2_Own(benchmark::State &state) {
  auto salt = input(32);
  // sizeof(pw) - 1 leaves out the terminating NUL.
  const unsigned char pw[] = "registration password";
  unsigned char out[24];
  for (auto _ : state) {
    haPBKDF2(HA_ALG_SHA1, pw, sizeof(pw) - 1, salt.data(), 32, 10000, 24, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_Pbkdf2_OpenSSL(benchmark::State &state) {
  auto salt = input(32);
  const char pw[] = "registration password";
  unsigned char out[24];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(pw, sizeof(pw) - 1, salt.data(), 32, 10000, EVP_sha1(), 24, out);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_Pbkdf2_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2_OpenSSL)->Unit(benchmark::kMillisecond);

// The record cipher (three whole passes, key schedules per call) beside
// OpenSSL's outer-CBC EDE3 with its key set up per call as well.
const unsigned char kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
                                0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};

void BM_RecordCipher_Own(benchmark::State &state) {
  auto data = input(size_t(state.range(0)));
  for (auto _ : state) {
    // Encrypts in place, so each iteration works on the previous iteration's output, at the same
    // length.
    RSecPEncrypt(kKey, 24, data.data(), int(data.size()));
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The key is set inside the loop, so each call pays for the key schedule as the library does.
// Padding is off, and only EncryptUpdate runs over the buffer; out has 16 spare bytes.
void cipherOpenSsl(benchmark::State &state, const char *name, const unsigned char *key) {
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) {
    state.SkipWithError("cipher not available");
    return;
  }
  auto data = input(size_t(state.range(0)));
  std::vector<unsigned char> out(data.size() + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // An all-zero IV, the same on every call.
  const unsigned char iv[8] = {};
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_RecordCipher_OpenSSL_EDE3CBC(benchmark::State &state) { cipherOpenSsl(state, "DES-EDE3-CBC", kKey); }

void BM_SingleDes_Own(benchmark::State &state) {
  auto data = input(size_t(state.range(0)));
  for (auto _ : state) {
    // Key length 8 makes this use the first 8 bytes of kKey.
    rsecebv1__encode_block_v1(kKey, 8, data.data(), uint32_t(data.size()));
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Single DES needs OpenSSL's legacy provider.
void BM_SingleDes_OpenSSL_Legacy(benchmark::State &state) {
  // Static, so the providers load once per process. Loading legacy explicitly stops OpenSSL from
  // loading default on its own, so default is loaded as well.
  static bool loaded = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                       OSSL_PROVIDER_load(nullptr, "default") != nullptr;
  if (!loaded) {
    state.SkipWithError("legacy provider not available");
    return;
  }
  // DES-CBC likewise takes its 8-byte key from the start of kKey.
  cipherOpenSsl(state, "DES-CBC", kKey);
}

BENCHMARK(BM_RecordCipher_Own)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RecordCipher_OpenSSL_EDE3CBC)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_SingleDes_Own)->Arg(16384);
BENCHMARK(BM_SingleDes_OpenSSL_Legacy)->Arg(16384);

// Random generator: steady-state output and the first initialisation (a busy
// wait on the processor clock), beside getrandom.
void BM_Rng_Output16(benchmark::State &state) {
  unsigned char buf[16];
  // Initialised once before timing, so the loop measures only output.
  Rng_PseudoRandomInit(128, 0);
  for (auto _ : state) {
    Rng_PseudoRandom(buf, 16);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16);
}

void BM_Rng_Getrandom16(benchmark::State &state) {
  unsigned char buf[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(getrandom(buf, 16, 0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16);
}

void BM_Rng_Init128(benchmark::State &state) {
  // The second argument 1 here differs from the 0 used before the steady-state loops.
  // Iterations(2) below keeps this to two runs.
  for (auto _ : state) benchmark::DoNotOptimize(Rng_PseudoRandomInit(128, 1));
}

// A 32-byte draw (two output steps) with the check that the pool belongs to
// this process, by turns against the same draw without it: 64 draws a turn.
void BM_Rng_Draw32Turns(benchmark::State &state) {
  unsigned char buf[32];
  Rng_PseudoRandomInit(128, 0);
  // Each closure sets rng_fork_check and then makes 64 draws of 32 bytes. The && stops drawing at
  // the first result that is not RNG_OK.
  auto draws = [&buf](unsigned char check) {
    return [&buf, check] {
      rng_fork_check = check;
      bool ok = true;
      for (int i = 0; i < 64; ++i) ok = ok && Rng_PseudoRandom(buf, sizeof(buf)) == RNG_OK;
      benchmark::DoNotOptimize(buf);
      return ok;
    };
  };
  benchturns::Turns turns("checked", "unchecked");
  bool ok = true;
  for (auto _ : state)
    if (ok) ok = turns.Both(draws(1), draws(0));
  // Set back to 1 so benchmarks that follow run with the check on.
  rng_fork_check = 1;
  if (!ok) state.SkipWithError("a draw failed");
  // Each iteration counts as 64 draws.
  turns.Report(state, double(state.iterations()) * 64, "draws_per_s");
}

BENCHMARK(BM_Rng_Output16);
BENCHMARK(BM_Rng_Draw32Turns);
BENCHMARK(BM_Rng_Getrandom16);
BENCHMARK(BM_Rng_Init128)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
