// The cached choice of a server (LgGroupSec served from the layer's cache,
// no message) beside a std::unordered_map lookup of the same group with the
// same pick arithmetic, and a reread (group definition, client list and two
// storage reads per server) counted in messages by the test message server.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "krn/lg/lgxx.h"
#include "tests/peers/ms/msprocess.h"

namespace {

constexpr char kGroup[] = "BENCH";

using Peer = msprocess::Process;

// A script: n servers of one round-robin group (id 32), read `reads` times.
std::string Script(int n, int reads) {
  unsigned char def[40] = {};
  memcpy(def, "LG_EYECAT", 9);
  def[9] = 4;
  def[12] = 32;
  def[13] = 201;
  def[14] = 0x7f, def[15] = 0xff; // reread after 32767 s
  def[16] = 0x7f, def[17] = 0xff; // or 32767 logons
  def[18] = 0x0e, def[19] = 0x10;
  memcpy(def + 20, "749 ", 4);
  def[34] = def[35] = 0xff;
  def[36] = 127, def[39] = 1;
  std::string entries = R"({"kind":"C","name":")" + std::string(kGroup) + R"(","value":"hex:)" + msprocess::Hex(std::string(reinterpret_cast<const char *>(def), 40)) + R"("})";
  std::string list;
  for (int i = 0; i < n; ++i) {
    const std::string name = "app_" + std::to_string(i);
    entries += R"(,{"kind":"I","name":")" + name + R"(","value":[0,0,0,0,0,0,0,0,1,0]})";
    list += std::string(i ? "," : "") + R"({"name":")" + name + R"(","types":1,"ipv4":"127.0.0.1","port":)" +
            std::to_string(3200 + i) + "}";
  }
  std::string steps = R"({"op":"expect","msflag":2,"msiflag":8},{"op":"send","msiflag":8},)"
                      R"({"op":"storage","entries":[)" + entries + "]}";
  for (int r = 0; r < reads; ++r) {
    steps += R"(,{"op":"adstorage"},{"op":"expect","msflag":1,"msiflag":1,"toname":"MSG_SERVER","data":"40000100"},)"
             R"({"op":"expect","msflag":2,"msiflag":1,"toname":"MSG_SERVER","data":"05006801"},)"
             R"({"op":"listreply","toname":"-","version":4,"entries":[)" + list + "]}";
    for (int i = 0; i < 2 * n; ++i)
      steps += R"(,{"op":"adstorage"})";
  }
  steps += R"(,{"op":"expect","msiflag":4},{"op":"expect_close"})";
  return R"({"connections":[[)" + steps + "]]}";
}

int Choose(const char *host, const char *service) {
  char addr[46], release[16], name[41];
  unsigned short port = 0;
  unsigned char flag = 0;
  return LgGroupSec(host, service, kGroup, addr, sizeof addr, &port, release, sizeof release, &flag, name,
                    sizeof name);
}

// The same pick over a hash map of groups: lookup, best quality, lowering,
// the address and port copied out.
class MapGroups {
public:
  explicit MapGroups(int n) {
    for (int g = 0; g < LG_CACHE_SIZE; ++g)
      groups_["GROUP" + std::to_string(g)];
    auto &servers = groups_[kGroup];
    for (int i = 0; i < n; ++i)
      servers.push_back({"127.0.0.1", 3200 + i, 1000, -1});
  }
  void Pick() {
    auto &list = groups_.find(std::string(kGroup))->second;
    Server *best = nullptr;
    for (Server &s : list)
      if (best == nullptr || s.quality > best->quality)
        best = &s;
    best->quality += best->delta;
    snprintf(addr_, sizeof addr_, "%s", best->addr.c_str());
    port_ = static_cast<unsigned short>(best->port);
    benchmark::DoNotOptimize(addr_);
    benchmark::DoNotOptimize(port_);
  }

private:
  struct Server {
    std::string addr;
    int port, quality, delta;
  };
  std::unordered_map<std::string, std::vector<Server>> groups_;
  char addr_[46];
  unsigned short port_ = 0;
};

void BM_CachedChoice(benchmark::State &state) {
  setenv("KUV_SOURCE_DIR", KUV_SOURCE_ROOT, 0);
  const int n = static_cast<int>(state.range(0));
  Peer peer(Script(n, 1));
  LgInit(0);
  LgGroupReread();
  if (LgAttach("127.0.0.1", peer.Port().c_str()) != 0 || Choose(nullptr, nullptr) != 0) {
    state.SkipWithError("no test message server");
    return;
  }
  char addr[46], release[16], name[41];
  unsigned short port = 0;
  unsigned char flag = 0;
  LgGroupEntry *e = nullptr;
  LgGroupDetailsSec(nullptr, nullptr, kGroup, addr, sizeof addr, &port, release, sizeof release, nullptr, 0, &flag,
                    name, sizeof name, &e);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    e->logons_left = 1000; // never due within the run
    benchmark::DoNotOptimize(Choose(nullptr, nullptr));
  }
  const auto t1 = std::chrono::steady_clock::now();
  // The baseline as many times, for the ratio in this run.
  MapGroups map(n);
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
    map.Pick();
  const auto t2 = std::chrono::steady_clock::now();
  state.counters["ratio_to_map"] = std::chrono::duration<double>(t1 - t0).count() /
                                   std::max(1e-12, std::chrono::duration<double>(t2 - t1).count());
  LgDetach();
  state.counters["messages"] = peer.Received() - 2 - (3 + 2 * n); // login, logout, the one reread
}

// One reread per iteration; messages counted per server.
void BM_Reread(benchmark::State &state) {
  setenv("KUV_SOURCE_DIR", KUV_SOURCE_ROOT, 0);
  const int n = static_cast<int>(state.range(0));
  const int reads = static_cast<int>(state.max_iterations);
  Peer peer(Script(n, reads));
  LgInit(0);
  LgGroupReread();
  if (LgAttach("127.0.0.1", peer.Port().c_str()) != 0) {
    state.SkipWithError("no test message server");
    return;
  }
  for (auto _ : state) {
    LgGroupReread();
    if (Choose(nullptr, nullptr) != 0) {
      state.SkipWithError("reread failed");
      break;
    }
  }
  LgDetach();
  const double per_read = (peer.Received() - 2) / static_cast<double>(reads);
  state.counters["messages_per_read"] = per_read;
  // Group definition, the long list notice and the list request, then per server.
  state.counters["messages_per_server"] = (per_read - 3) / n;
}

BENCHMARK(BM_CachedChoice)->Arg(4)->Arg(32);
BENCHMARK(BM_Reread)->Arg(1)->Arg(4)->Arg(16)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

namespace {
void BM_MapBaseline(benchmark::State &state) {
  MapGroups map(static_cast<int>(state.range(0)));
  for (auto _ : state)
    map.Pick();
}
BENCHMARK(BM_MapBaseline)->Arg(4)->Arg(32);
} // namespace
