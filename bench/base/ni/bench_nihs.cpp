// Name lookups: a cached NiIGetNodeAddr and NiIGetServNo beside getaddrinfo
// and getservbyname of the same names, with 1 and 8 threads. The caches
// take one mutex each, so the thread runs show how lookups serialise.
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxhs.h"
#include "base/thr/thr.h"

namespace {

const char kHost[] = "localhost";
const char kServ[] = "ssh";

void BM_NiCachedHost(benchmark::State &state) {
  NI_NODEADDR a;
  for (auto _ : state) {
    NiIGetNodeAddr(kHost, NI_PROTO_FAM_UNSPEC, &a, NIHS_LOOKUP_NORMAL, &tf);
    benchmark::DoNotOptimize(a);
  }
}

void BM_Getaddrinfo(benchmark::State &state) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  for (auto _ : state) {
    struct addrinfo *list = nullptr;
    if (getaddrinfo(kHost, nullptr, &hints, &list) == 0)
      freeaddrinfo(list);
    benchmark::DoNotOptimize(list);
  }
}

void BM_NiCachedServ(benchmark::State &state) {
  unsigned short port = 0;
  for (auto _ : state) {
    NiIGetServNo(kServ, &port, NIHS_LOOKUP_NORMAL, &tf);
    benchmark::DoNotOptimize(port);
  }
}

void BM_Getservbyname(benchmark::State &state) {
  for (auto _ : state) {
    struct servent entry;
    struct servent *result = nullptr;
    char buf[1024];
    getservbyname_r(kServ, "tcp", &entry, buf, sizeof buf, &result);
    benchmark::DoNotOptimize(result);
  }
}

// Cache-only reverse lookups, as the error texts make them.
void BM_NiCachedHostName(benchmark::State &state) {
  NI_NODEADDR a = NI_ADDR_LOCAL_I4_INIT;
  char name[256];
  for (auto _ : state) {
    NiIGetHostName(&a, name, sizeof name, 0, NIHS_LOOKUP_BUFONLY, &tf);
    benchmark::DoNotOptimize(name);
  }
}

BENCHMARK(BM_NiCachedHost)->Threads(1)->Threads(8);
BENCHMARK(BM_Getaddrinfo)->Threads(1)->Threads(8);
BENCHMARK(BM_NiCachedServ)->Threads(1)->Threads(8);
BENCHMARK(BM_Getservbyname)->Threads(1)->Threads(8);
BENCHMARK(BM_NiCachedHostName)->Threads(1)->Threads(8);

struct Setup {
  Setup() {
    ThrProcInit();
    CTrcSetTraceLevelFct(0);
    NiInit();
    // Fill the caches once.
    NI_NODEADDR a;
    NiIGetNodeAddr(kHost, NI_PROTO_FAM_UNSPEC, &a, NIHS_LOOKUP_NORMAL, &tf);
    unsigned short port;
    NiIGetServNo(kServ, &port, NIHS_LOOKUP_NORMAL, &tf);
  }
  ~Setup() { NiExit(); }
} g_setup;

} // namespace
