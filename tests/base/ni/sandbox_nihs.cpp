// The host and service caches against a resolver sandbox: the program moves
// into a private mount namespace where the test's own hosts, services and
// nsswitch files lie over the system's, so getaddrinfo answers from them
// and nothing leaves the machine. The resolver calls are counted on their
// way to the C library, which shows what the caches answer by themselves.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>

#include "base/ni/niuxi.h"
#include "base/ni/nixxhl.h"
#include "base/ni/nixxhl6.h"
#include "base/ni/nixxhs.h"
#include "tests/base/ni/nitest.h"

namespace {

// Counts every call that reaches the getaddrinfo interposer below, forced failures included; the
// fixture resets it to 0 after the caches are set up, so each test counts only its own lookups.
std::atomic<int> g_addrinfo_calls{0};
// Counts only getnameinfo calls that ask for a host name, so numeric-only conversions do not show
// up as resolver traffic.
std::atomic<int> g_nameinfo_calls{0};
// While set, the interposer answers "localhost" with EAI_AGAIN without reaching the C library,
// giving the tests a resolver failure on demand.
std::atomic<bool> g_fail_localhost{false};

} // namespace

// Defined with C linkage in the test program, so calls to getaddrinfo resolve here; it counts, may
// fail "localhost", and forwards the rest unchanged.
extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
  using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
  // RTLD_NEXT finds the next definition in lookup order, the C library's own; the static local
  // looks it up once, on the first call.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  // Counted before the failure check, so a forced failure still counts as one call
  // (LoopbackIsKeptOnlyOnceResolved expects exactly 1).
  ++g_addrinfo_calls;
  // node is null for a lookup by service only, so it is checked before strcmp.
  if (node != nullptr && g_fail_localhost && strcmp(node, "localhost") == 0)
    return EAI_AGAIN;
  return real(node, service, hints, res);
}

// The same interposing for reverse lookups, counted and then forwarded.
extern "C" int getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                           char *serv, socklen_t servlen, int flags) {
  using Fn = int (*)(const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getnameinfo"));
  // Calls with NI_NUMERICHOST return the address as text, so they are not counted as host-name
  // lookups.
  if ((flags & NI_NUMERICHOST) == 0)
    ++g_nameinfo_calls;
  return real(sa, salen, host, hostlen, serv, servlen, flags);
}

namespace {

// Empty while the sandbox is usable; Sandbox::SetUp stores the reason of its first failing step
// here, and every test is then skipped.
std::string g_refused; // why the sandbox could not be made

using nitest::WriteFile;

// "alpha" is an alias of alpha.example, "dual" has both families with IPv6 listed first, "six6" is
// IPv6 only, and "many" gets 49 addresses, one more than ManyAddressesGiveTheFirst's 48-entry
// list.
std::string HostsFile() {
  std::string t = "127.0.0.1 localhost\n"
                  "10.9.0.1 alpha.example alpha\n"
                  "10.9.0.2 beta\n"
                  "10.9.0.3 gamma\n"
                  "fd00::5 dual\n"
                  "10.9.0.5 dual\n"
                  "fd00::6 six6\n";
  for (int i = 1; i <= 49; ++i)
    t += "10.9.1." + std::to_string(i) + " many\n";
  return t;
}

// A global environment: SetUp runs once before any test, and the mount namespace it enters stays
// in effect for the rest of the process.
class Sandbox : public ::testing::Environment {
public:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array, not a literal.
    char dir[] = "/tmp/nihs_sandbox_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      g_refused = "no temporary directory";
      return;
    }
    const std::string d = dir;
    // nsswitch.conf restricts hosts and services to files, so every answer comes from these two
    // fixture files.
    const bool written = WriteFile(d + "/hosts", HostsFile()) &&
                         WriteFile(d + "/services", "alpha 7001/tcp\nbeta 7002/tcp\n") &&
                         WriteFile(d + "/nsswitch.conf", "hosts: files\nservices: files\n");
    if (!written) {
      g_refused = "fixture files not written";
      return;
    }
    // Entering a new mount namespace needs privilege; on refusal the tests are skipped, not
    // failed.
    if (unshare(CLONE_NEWNS) != 0) {
      g_refused = std::string("unshare(CLONE_NEWNS) refused: ") + strerror(errno);
      return;
    }
    // Making the whole tree recursively private keeps the bind mounts below from propagating to
    // the parent namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_refused = std::string("mount namespace not private: ") + strerror(errno);
      return;
    }
    for (const char *f : {"hosts", "services", "nsswitch.conf"}) {
      const std::string target = std::string("/etc/") + f;
      // Each fixture file is bind-mounted over its /etc counterpart; a failure stops here and
      // marks the sandbox refused.
      if (mount((d + "/" + f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        g_refused = "bind mount over " + target + " refused: " + strerror(errno);
        return;
      }
    }
  }
};

// Registered during static initialisation so gtest runs the environment before the first test;
// gtest takes ownership of the object.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new Sandbox);

// The clock the caches read through FakeNow; tests move it forward to cross entry lifetimes, and
// only the differences matter.
time_t g_now = 1000000;
time_t FakeNow() { return g_now; }

class NiHsSandboxTest : public nitest::NiTest {
protected:
  void SetUp() override {
    // The skip comes before the base SetUp, and TearDown returns early on the same condition, so
    // the base TearDown never runs without its SetUp.
    if (!g_refused.empty())
      GTEST_SKIP() << "resolver sandbox not available: " << g_refused;
    nitest::NiTest::SetUp();
    nitest::ResetParams();
    NiIHSSetNowFunc(FakeNow);
    // Release and init give every test empty caches; a second init without a release is refused
    // with NIECALL, as SettingsAndDisabledCaches shows.
    NiIHSBufRelease();
    // Per the tests: 100 host entries, a valid-entry lifetime of 0 that reads back as 86400, and
    // 600 seconds for unknown names.
    ASSERT_EQ(NiIHSBufInit(100, 0, 600, 600, 0, 600, 600), 0);
    // Reset after init, so anything init does with the resolver is not counted.
    g_addrinfo_calls = 0;
    g_nameinfo_calls = 0;
  }
  void TearDown() override {
    if (!g_refused.empty())
      return;
    NiIHSBufRelease();
    // Puts back the real clock for whatever runs after this fixture.
    NiIHSSetNowFunc(nullptr);
    nitest::NiTest::TearDown();
  }

  static std::string Text(const NI_NODEADDR &a) {
    char buf[NI_NODEADDR_STR_LEN];
    return NiAddrToStr2(&a, buf, sizeof buf, 1);
  }
  static NI_RC Resolve(const char *name, NI_NODEADDR *out, unsigned mode = NIHS_LOOKUP_NORMAL) {
    return NiIGetNodeAddr(name, NI_PROTO_FAM_UNSPEC, out, mode, &tf);
  }
  // Parses the text address, then looks it up in reverse; on a cache-only miss buf holds the
  // numeric text, which the tests compare.
  static NI_RC NameOf(const char *addr, std::string *name, unsigned mode, unsigned char fq = 0) {
    NI_NODEADDR a;
    EXPECT_EQ(NiStrToAddr(&a, addr), 0);
    char buf[256];
    NI_RC rc = NiIGetHostName(&a, buf, sizeof buf, fq, mode, &tf);
    *name = buf;
    return rc;
  }
  // NiIGetServNo gives the port in network order; it is converted to host order for the
  // comparisons.
  static NI_RC Port(const char *serv, unsigned *port, unsigned mode = NIHS_LOOKUP_NORMAL) {
    unsigned short net = 0;
    NI_RC rc = NiIGetServNo(serv, &net, mode, &tf);
    *port = ntohs(net);
    return rc;
  }
};

TEST_F(NiHsSandboxTest, NamesAndAddressesAreAskedOnce) {
  NI_NODEADDR a;
  ASSERT_EQ(Resolve("beta", &a), 0);
  EXPECT_EQ(Text(a), "10.9.0.2");
  ASSERT_EQ(Resolve("beta", &a), 0);
  EXPECT_EQ(Text(a), "10.9.0.2");
  // The second "beta" came from the cache: one resolver call for two lookups.
  EXPECT_EQ(g_addrinfo_calls, 1);

  // An alias answers forward only: cache-only leaves the number.
  ASSERT_EQ(Resolve("alpha", &a), 0);
  std::string name;
  // Resolving the alias "alpha" stores nothing usable in reverse, so a cache-only reverse lookup
  // misses.
  EXPECT_EQ(NameOf("10.9.0.1", &name, NIHS_LOOKUP_BUFONLY), NIEHOST_UNKNOWN);
  EXPECT_EQ(name, "10.9.0.1");
  // The canonical name answers the reverse direction from the cache too.
  ASSERT_EQ(Resolve("alpha.example", &a), 0);
  EXPECT_EQ(NameOf("10.9.0.1", &name, NIHS_LOOKUP_BUFONLY), 0);
  EXPECT_EQ(name, "alpha.example");
  // Both reverse answers came from forward entries, without any getnameinfo call.
  EXPECT_EQ(g_nameinfo_calls, 0);

  EXPECT_EQ(NameOf("10.9.0.3", &name, NIHS_LOOKUP_NORMAL), 0);
  EXPECT_EQ(name, "gamma");
  EXPECT_EQ(NameOf("10.9.0.3", &name, NIHS_LOOKUP_BUFONLY), 0);
  EXPECT_EQ(name, "gamma");
  EXPECT_EQ(NameOf("10.9.0.3", &name, NIHS_LOOKUP_NORMAL), 0);
  EXPECT_EQ(g_nameinfo_calls, 1);
  // A fully qualified name is asked for: the short cached one does not do.
  EXPECT_EQ(NameOf("10.9.0.3", &name, NIHS_LOOKUP_NORMAL, 1), 0);
  EXPECT_EQ(g_nameinfo_calls, 2);

  // Cache-only miss, and no-cache always asking.
  EXPECT_EQ(Resolve("gamma", &a, NIHS_LOOKUP_BUFONLY), 0); // the reverse answer's name
  EXPECT_EQ(Resolve("delta", &a, NIHS_LOOKUP_BUFONLY), NIEHOST_UNKNOWN);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "delta: hostname not cached");
  // Snapshot, so the no-cache lookup below is shown to add exactly one call.
  const int before = g_addrinfo_calls;
  EXPECT_EQ(Resolve("beta", &a, NIHS_LOOKUP_NOBUF), 0);
  EXPECT_EQ(g_addrinfo_calls, before + 1);

  // Numeric text never reaches the cache or the resolver.
  EXPECT_EQ(Resolve("10.1.2.3", &a), 0);
  EXPECT_EQ(Text(a), "10.1.2.3");
  // The numeric address added no resolver call.
  EXPECT_EQ(g_addrinfo_calls, before + 1);
}

TEST_F(NiHsSandboxTest, UnknownNamesAreCachedForTheirLifetime) {
  NI_NODEADDR a;
  EXPECT_EQ(Resolve("nosuch", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(Resolve("nosuch", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "nosuch: hostname cached as unknown");
  // The second "nosuch" was answered by its unknown entry.
  EXPECT_EQ(g_addrinfo_calls, 1);

  // 600 seconds is exactly the unknown-name lifetime: the entry still answers, and one second more
  // expires it.
  g_now += 600; // still within the lifetime
  EXPECT_EQ(Resolve("nosuch", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(g_addrinfo_calls, 1);
  g_now += 1;
  EXPECT_EQ(Resolve("nosuch", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(g_addrinfo_calls, 2);

  // A shorter lifetime set through the parameter call.
  ASSERT_EQ(NiISetHBufTimeout(1, 2), 0);
  EXPECT_EQ(Resolve("nosuch2", &a), NIEHOST_UNKNOWN);
  g_now += 2;
  EXPECT_EQ(Resolve("nosuch2", &a), NIEHOST_UNKNOWN);
  // "nosuch2" was asked twice, when new and after its shorter lifetime passed: 2 + 2 = 4.
  EXPECT_EQ(g_addrinfo_calls, 4);

  // Valid entries expire after a day and are resolved again in place.
  ASSERT_EQ(Resolve("beta", &a), 0);
  // One second past a day, the lifetime of valid entries.
  g_now += 86401;
  ASSERT_EQ(Resolve("beta", &a), 0);
  // 4, then "beta" when new and again after expiry: 6.
  EXPECT_EQ(g_addrinfo_calls, 6);
}

TEST_F(NiHsSandboxTest, TheHundredthNewNameEmptiesTheTable) {
  // Trace level 2, so the overflow message is recorded.
  Level(2);
  NI_NODEADDR a;
  for (int i = 1; i <= 99; ++i)
    Resolve(("n" + std::to_string(i)).c_str(), &a);
  // "n1" is still cached, so the count stays at 99.
  EXPECT_EQ(Resolve("n1", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(g_addrinfo_calls, 99);
  EXPECT_EQ(Trace().find("hostbuf overflow"), std::string::npos);
  Resolve("n100", &a);
  // The hundredth new name empties the table and traces the overflow.
  EXPECT_NE(Trace().find("NiHLGetNodeAddr: hostbuf overflow"), std::string::npos);
  EXPECT_EQ(Resolve("n1", &a), NIEHOST_UNKNOWN);
  // 99, plus "n100", plus "n1" asked again after the table was emptied: 101.
  EXPECT_EQ(g_addrinfo_calls, 101);
}

TEST_F(NiHsSandboxTest, ManyAddressesGiveTheFirst) {
  NI_NODEADDR list[48];
  unsigned count = 48;
  // 48 slots for 49 addresses: the call fails with NIETOO_SMALL, reports the 49 needed and fills
  // the first 48.
  EXPECT_EQ(NiPGetHostByName("many", 1, 0, list, &count, nullptr, 0, &tf), NIETOO_SMALL);
  EXPECT_EQ(count, 49u);
  EXPECT_EQ(Text(list[47]), "10.9.1.48");
  NI_NODEADDR a;
  ASSERT_EQ(Resolve("many", &a), 0);
  // A single-address lookup returns the first address in file order.
  EXPECT_EQ(Text(a), "10.9.1.1");
}

TEST_F(NiHsSandboxTest, ServicesByNameAndPort) {
  unsigned port = 0;
  EXPECT_EQ(Port("3200", &port), 0);
  EXPECT_EQ(port, 3200u);
  EXPECT_EQ(Port("0", &port), 0);
  EXPECT_EQ(port, 0u);
  // Numeric ports are converted without the resolver.
  EXPECT_EQ(g_addrinfo_calls, 0);

  // 65536 is above the port range, so it goes the way of a name.
  Port("65536", &port); // a name, not a port: goes to the cache and the system
  EXPECT_EQ(g_addrinfo_calls, 1);

  EXPECT_EQ(Port("alpha", &port), 0);
  EXPECT_EQ(port, 7001u);
  EXPECT_EQ(Port("alpha", &port), 0);
  // "65536" and the first "alpha" are the only resolver calls; the second "alpha" came from the
  // cache.
  EXPECT_EQ(g_addrinfo_calls, 2);
  // A valid entry answers the port too.
  char name[32];
  EXPECT_EQ(NiIGetServName(htons(7001), name, sizeof name, NIHS_LOOKUP_BUFONLY, &tf), 0);
  EXPECT_STREQ(name, "alpha");

  // Own services without a services entry: computed and cached as valid.
  EXPECT_EQ(Port("kuvgw12s", &port), 0);
  EXPECT_EQ(port, 4812u);
  EXPECT_EQ(Port("kuvgw00", &port), 0);
  EXPECT_EQ(port, 3300u);
  // Snapshot after the computed names, so the cache-only lookup below is shown to add nothing.
  const int calls = g_addrinfo_calls;
  EXPECT_EQ(Port("kuvgw12s", &port, NIHS_LOOKUP_BUFONLY), 0);
  EXPECT_EQ(port, 4812u);
  EXPECT_EQ(g_addrinfo_calls, calls);
  // Switched off, the same name is unknown.
  nip_auto_resolve_ports = 0;
  EXPECT_EQ(Port("kuvdp07", &port), NIESERV_UNKNOWN);
  nip_auto_resolve_ports = 1;

  // Unknown names are cached as unknown.
  EXPECT_EQ(Port("nosuchserv", &port), NIESERV_UNKNOWN);
  EXPECT_EQ(Port("nosuchserv", &port), NIESERV_UNKNOWN);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiSrvLGetServNo: service name cached as unknown");
  // "kuvdp07" with the switch off and the first "nosuchserv" each asked once: calls + 2.
  EXPECT_EQ(g_addrinfo_calls, calls + 2);

  // 32 characters never fit the table: asked each time.
  const std::string longName(32, 's');
  EXPECT_EQ(Port(longName.c_str(), &port), NIESERV_UNKNOWN);
  EXPECT_EQ(Port(longName.c_str(), &port), NIESERV_UNKNOWN);
  EXPECT_EQ(g_addrinfo_calls, calls + 4);
  EXPECT_EQ(Port(longName.c_str(), &port, NIHS_LOOKUP_BUFONLY), NIESERV_UNKNOWN);
  EXPECT_EQ(g_addrinfo_calls, calls + 4);

  // Ports: a computed name for the own ranges, the number for unknown ones.
  EXPECT_EQ(NiIGetServName(htons(3305), name, sizeof name, NIHS_LOOKUP_NORMAL, &tf), 0);
  EXPECT_STREQ(name, "kuvgw05");
  EXPECT_EQ(NiIGetServName(htons(7002), name, sizeof name, NIHS_LOOKUP_NORMAL, &tf), 0);
  EXPECT_STREQ(name, "beta");
  EXPECT_EQ(NiIGetServName(htons(7003), name, sizeof name, NIHS_LOOKUP_NORMAL, &tf), NIESERV_UNKNOWN);
  EXPECT_STREQ(name, "7003");
  // Snapshot so the repeated unknown port is shown to add no counted getnameinfo call.
  const int named = g_nameinfo_calls;
  EXPECT_EQ(NiIGetServName(htons(7003), name, sizeof name, NIHS_LOOKUP_NORMAL, &tf), NIESERV_UNKNOWN);
  EXPECT_EQ(g_nameinfo_calls, named);
  // 4 bytes cannot hold "beta" plus its terminator.
  EXPECT_EQ(NiIGetServName(htons(7002), name, 4, NIHS_LOOKUP_NORMAL, &tf), NIETOO_SMALL);
}

TEST_F(NiHsSandboxTest, DumpOfBothCaches) {
  NI_NODEADDR a;
  Resolve("beta", &a);
  Resolve("nosuch", &a);
  unsigned port;
  Port("alpha", &port);
  char buf[4096];
  int len = sizeof buf;
  // Preset to 9 so the check below shows the call wrote the flag.
  unsigned char done = 9;
  ASSERT_EQ(NiHBufPrintBuf(buf, &len, &done), 0);
  // 1: both caches were written out completely.
  EXPECT_EQ(done, 1);
  const std::string dashes45(45, '-');
  const std::string header = dashes45 + "\n#   status  t address IPv4    hostname\n" + dashes45 + "\n";
  const std::string text(buf, static_cast<size_t>(len));
  EXPECT_EQ(text.substr(0, header.size()), header);
  EXPECT_NE(text.find("0   VALID   A 10.9.0.2        beta\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1   UNKNOWN   -               nosuch\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#   status  port        service\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0   VALID   7001        alpha\n"), std::string::npos) << text;

  // Too small for the lines: what fits, not done, still success.
  char small[200];
  // Room for the header and 10 bytes, less than the first entry line: only the header is given,
  // with done at 0 and a success code.
  len = static_cast<int>(header.size()) + 10;
  done = 9;
  ASSERT_EQ(NiHBufPrintBuf(small, &len, &done), 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(len, static_cast<int>(header.size()));

  // Data form: host lines, service lines, process id, flush time.
  void *data = nullptr;
  int dataLen = 0;
  // The data form comes in an allocated block that the test frees; the text is NUL-terminated and
  // dataLen counts the terminator.
  ASSERT_EQ(NiHSBufGetAll(&data, &dataLen), 0);
  const std::string all(static_cast<char *>(data));
  EXPECT_EQ(static_cast<int>(all.size()) + 1, dataLen);
  EXPECT_EQ(all.rfind("0\tVALID\tA\t10.9.0.2\t~\tbeta\n", 0), 0u) << all;
  EXPECT_NE(all.find("*\n0\tVALID\t7001\talpha\n*\n" + std::to_string(getpid()) + "\n*\n"), std::string::npos) << all;
  // Called again while data still holds the earlier block, the test expects NIEINVAL; the block is
  // freed after.
  EXPECT_EQ(NiHSBufGetAll(&data, &dataLen), NIEINVAL);
  free(data);
}

TEST_F(NiHsSandboxTest, ADumpLineTooLongIsGivenAgain) {
  NIHIMPL_LINEAR c;
  // A linear host cache made directly, apart from the global one: 10 entries, valid lifetime of a
  // day.
  ASSERT_EQ(c.init(10, 86400, 600, 600), 0);
  NI_NODEADDR a;
  ASSERT_EQ(c.getNodeAddr("beta", &a, NIHS_LOOKUP_NORMAL, 0, &tf), 0);
  // Lines are read only between lockLineDump and unlockLineDump.
  ASSERT_EQ(c.lockLineDump(), 0);
  char line[256];
  unsigned char done = 9;
  // 10 bytes are too small for the line; the next call with room gives the same line again.
  EXPECT_EQ(c.dumpBufLine(line, 10, &done, 2), NIETOO_SMALL);
  EXPECT_EQ(c.dumpBufLine(line, sizeof line, &done, 2), 0);
  EXPECT_STREQ(line, "0   VALID   A 10.9.0.2        beta\n");
  EXPECT_EQ(done, 0);
  // With 3 as the last argument the dump reports done; 4 is refused with NIEINVAL.
  EXPECT_EQ(c.dumpBufLine(line, sizeof line, &done, 3), 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(c.dumpBufLine(line, sizeof line, &done, 4), NIEINVAL);
  c.unlockLineDump();
}

TEST_F(NiHsSandboxTest, SettingsAndDisabledCaches) {
  EXPECT_EQ(NiISetHBufTimeout(86401, 1), NIEINVAL);
  EXPECT_EQ(NiISetHBufTimeout(5, 8), NIEINVAL);
  ASSERT_EQ(NiISetHBufTimeout(123, 4), 0);
  unsigned s = 0;
  // Reads back the 123 set just before.
  ASSERT_EQ(NiIGetHBufTimeout(&s, 6), 0);
  EXPECT_EQ(s, 123u);
  ASSERT_EQ(NiIGetHBufTimeout(&s, 1), 0);
  EXPECT_EQ(s, 86400u); // the 0 given at creation

  // A valid-entry lifetime of 0 switches the cache off, cache-only included.
  ASSERT_EQ(NiISetHBufTimeout(0, 1), 0);
  NI_NODEADDR a;
  EXPECT_EQ(Resolve("beta", &a), 0);
  EXPECT_EQ(Resolve("beta", &a, NIHS_LOOKUP_BUFONLY), 0);
  // With the cache off both lookups, cache-only included, reach the resolver: 2 calls.
  EXPECT_EQ(g_addrinfo_calls, 2);

  ASSERT_EQ(NiISetHSBufIndexSize(7), 0);
  EXPECT_EQ(NiIGetHSBufIndexSize(), 7u);

  NiIHSBufRelease();
  // The variable is consulted at init, so it is set just around the init; the cache stays off
  // after it is unset.
  setenv("KUV_NI_CACHE_DISABLED", "1", 1);
  ASSERT_EQ(NiIHSBufInit(100, 0, 600, 600, 0, 600, 600), 0);
  unsetenv("KUV_NI_CACHE_DISABLED");
  // An index size of 0 reports the disabled cache.
  EXPECT_EQ(NiIGetHSBufIndexSize(), 0u);
  g_addrinfo_calls = 0;
  EXPECT_EQ(Resolve("beta", &a), 0);
  EXPECT_EQ(Resolve("beta", &a), 0);
  unsigned port;
  EXPECT_EQ(Port("alpha", &port), 0);
  EXPECT_EQ(Port("alpha", &port, NIHS_LOOKUP_BUFONLY), NIESERV_UNKNOWN);
  // Two "beta" and one "alpha" lookups all asked the resolver; the cache-only "alpha" failed
  // without asking: 3 calls.
  EXPECT_EQ(g_addrinfo_calls, 3);
  // A second init without a release is refused.
  EXPECT_EQ(NiIHSBufInit(100, 0, 600, 600, 0, 600, 600), NIECALL);
}

TEST_F(NiHsSandboxTest, HandMadeEntriesAndInvalidation) {
  EXPECT_EQ(NiISetHBufEntry(0, "hand", "10.7.7.7", 8, 0), NIEINVAL); // 8 alone
  EXPECT_EQ(NiISetHBufEntry(0, "hand", "::1", 12, 0), NIEINVAL);
  EXPECT_EQ(NiISetHBufEntry(0, "hand", "1.2.3", 12, 0), NIEINVAL);
  EXPECT_EQ(NiISetHBufEntry(3, "hand", "10.7.7.7", 12, 0), NIEINVAL);
  ASSERT_EQ(NiISetHBufEntry(0, "hand", "10.7.7.7", 12, 0), 0);
  NI_NODEADDR a;
  ASSERT_EQ(Resolve("hand", &a), 0);
  EXPECT_EQ(Text(a), "10.7.7.7");
  std::string name;
  EXPECT_EQ(NameOf("10.7.7.7", &name, NIHS_LOOKUP_BUFONLY), 0);
  EXPECT_EQ(name, "hand");
  // The hand-made entry answers both directions with no resolver call.
  EXPECT_EQ(g_addrinfo_calls + g_nameinfo_calls, 0);

  ASSERT_EQ(NiISetHostInvalid("hand", &tf), 0);
  // The entry is invalidated once; a second invalidation finds no valid entry.
  EXPECT_EQ(NiISetHostInvalid("hand", &tf), NIEHOST_UNKNOWN);
  EXPECT_EQ(Resolve("hand", &a), NIEHOST_UNKNOWN);
  // The lookup after invalidation asks the resolver, which has no "hand".
  EXPECT_EQ(g_addrinfo_calls, 1);
}

TEST_F(NiHsSandboxTest, LoopbackIsKeptOnlyOnceResolved) {
  g_fail_localhost = true;
  NI_NODEADDR a;
  ASSERT_EQ(NiGetLoopbackAddr(&a), 0);
  EXPECT_EQ(Text(a), "127.0.0.1");
  EXPECT_EQ(g_addrinfo_calls, 1);
  g_fail_localhost = false;
  // A null name asks for the loopback address.
  ASSERT_EQ(NiIGetNodeAddr(nullptr, NI_PROTO_FAM_UNSPEC, &a, NIHS_LOOKUP_NORMAL, &tf), 0);
  EXPECT_EQ(Text(a), "127.0.0.1");
  // The failure was cached as an unknown name: flush, and the next call asks.
  ASSERT_EQ(NiIHSBufFlush(), 0);
  ASSERT_EQ(NiGetLoopbackAddr(&a), 0);
  const int calls = g_addrinfo_calls;
  ASSERT_EQ(NiGetLoopbackAddr(&a), 0);
  EXPECT_EQ(g_addrinfo_calls, calls);
  ASSERT_EQ(NiIGetNodeAddr(nullptr, NI_PROTO_FAM_IPv6, &a, NIHS_LOOKUP_NORMAL, &tf), 0);
  EXPECT_EQ(Text(a), "::1");
}

TEST_F(NiHsSandboxTest, ResolverFailureIsInternal) {
  g_fail_localhost = true;
  NI_NODEADDR list[4];
  unsigned count = 4;
  // The resolver's EAI_AGAIN comes back as NIEINTERN.
  EXPECT_EQ(NiPGetHostByName("localhost", 1, 0, list, &count, nullptr, 0, &tf), NIEINTERN);
  g_fail_localhost = false;
  EXPECT_EQ(NiPGetHostByName("localhost", 1, 0, list, &count, nullptr, 0, &tf), 0);
  EXPECT_EQ(count, 1u);
}

// The IPv4/IPv6 cache, made here directly with a policy of the test's own.
class NiHs6SandboxTest : public NiHsSandboxTest {
protected:
  // The policy is passed in the environment for init only and removed afterwards, so later caches
  // start without one.
  std::unique_ptr<NIHIMPL_LINEAR6> Cache(const char *policy, unsigned entries = 100) {
    if (policy != nullptr)
      setenv("NI_ADDR_POLICY", policy, 1);
    else
      unsetenv("NI_ADDR_POLICY");
    auto c = std::make_unique<NIHIMPL_LINEAR6>();
    EXPECT_EQ(c->init(entries, 86400, 600, 600), 0);
    unsetenv("NI_ADDR_POLICY");
    return c;
  }
  static std::string Get(NIHIMPL_LINEAR6 &c, const char *name, int protocol = 0,
                         unsigned mode = NIHS_LOOKUP_NORMAL) {
    // Preset to the IPv6 any address; a failed lookup returns "unknown" instead of text.
    NI_NODEADDR a = NI_ADDR_ANY_I6_INIT;
    if (c.getNodeAddr(name, &a, mode, protocol, &tf) != 0)
      return "unknown";
    return Text(a);
  }
};

TEST_F(NiHs6SandboxTest, PolicyChoosesAmongTheAddresses) {
  // Whatever order the resolver gives, each policy picks its family.
  EXPECT_EQ(Get(*Cache("::ffff:0:0/96,100;::/0,10"), "dual"), "10.9.0.5");
  EXPECT_EQ(Get(*Cache("::/0,100;::ffff:0:0/96,10"), "dual"), "fd00::5");
  EXPECT_EQ(Get(*Cache("::ffff:0:0/96,100;::/0,10"), "six6"), "fd00::6");
  // Without a policy the family asked for; with one that no address matches
  // the first address.
  auto plain = Cache(nullptr);
  EXPECT_EQ(plain->ruleCount(), 0u);
  EXPECT_EQ(Get(*plain, "dual", NI_PROTO_FAM_IPv4), "10.9.0.5");
  EXPECT_EQ(Get(*plain, "dual", NI_PROTO_FAM_IPv6), "fd00::5");
  // "six6" has no IPv4 address, so asking for IPv4 fails.
  EXPECT_EQ(Get(*plain, "six6", NI_PROTO_FAM_IPv4), "unknown");
  // A policy no address matches leaves the first address.
  EXPECT_EQ(Get(*Cache("10.0.0.0/8,5"), "six6"), "fd00::6");
}

TEST_F(NiHs6SandboxTest, PolicyRulesThatAreDropped) {
  std::string many;
  // 21 rules for a table of 20; the last is dropped with a trace.
  for (int i = 0; i < 21; ++i)
    many += "10." + std::to_string(i) + ".0.0/16," + std::to_string(i) + ";";
  Level(1);
  EXPECT_EQ(Cache(many.c_str())->ruleCount(), 20u);
  EXPECT_NE(Trace().find("NI_ADDR_POLICY table overflow (20>=20)"), std::string::npos);

  // 55 characters is the longest rule kept; one more is dropped.
  const std::string rule55 = "0000:0000:0000:0000:0000:0000:0000:0000/0," + std::string(13, '0');
  ASSERT_EQ(rule55.size(), 55u);
  struct Case {
    std::string rule;
    unsigned kept;
  } cases[] = {
      {rule55, 1},
      {rule55 + "0", 0},
      {"::/128,5", 1},
      {"::/129,5", 0},
      {"::/0,1000", 1},
      {"::/0,1001", 0},
      {"::/0,-1", 0},
      {"::,5", 0},
      {"::/0", 0},
      {"bogus/8,5", 0},
      {";;::/0,1;;", 1},
  };
  // Each case builds its own cache; SCOPED_TRACE names the rule in any failure.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(Cache(c.rule.c_str())->ruleCount(), c.kept);
  }
  // Cleared so the check below sees only this cache's message.
  ClearTrace();
  Cache((rule55 + "0").c_str());
  EXPECT_NE(Trace().find("too long for buffer (56>55)"), std::string::npos);
}

TEST_F(NiHs6SandboxTest, NamesShareEntriesWithoutCase) {
  auto c = Cache(nullptr);
  EXPECT_EQ(Get(*c, "Beta"), "10.9.0.2");
  EXPECT_EQ(Get(*c, "BETA"), "10.9.0.2");
  EXPECT_EQ(Get(*c, "beta"), "10.9.0.2");
  // Names differing only in case share one entry: one resolver call.
  EXPECT_EQ(g_addrinfo_calls, 1);
  // A family asked for never reads or writes the cache.
  EXPECT_EQ(Get(*c, "beta", NI_PROTO_FAM_IPv4), "10.9.0.2");
  EXPECT_EQ(g_addrinfo_calls, 2);
  // A name with a byte of 0x80 or more is asked every time.
  EXPECT_EQ(Get(*c, "caf\xe9"), "unknown");
  EXPECT_EQ(Get(*c, "caf\xe9"), "unknown");
  // A name with a byte of 0x80 or more is not cached: each lookup asks.
  EXPECT_EQ(g_addrinfo_calls, 4);
  // Unknown names are cached; cache-only misses ask the system here.
  EXPECT_EQ(Get(*c, "nosuch"), "unknown");
  EXPECT_EQ(Get(*c, "NoSuch"), "unknown");
  // "NoSuch" was answered by the unknown entry of "nosuch".
  EXPECT_EQ(g_addrinfo_calls, 5);
  EXPECT_EQ(Get(*c, "gamma", 0, NIHS_LOOKUP_BUFONLY), "10.9.0.3");
  // In this cache a cache-only miss still asks the system.
  EXPECT_EQ(g_addrinfo_calls, 6);
  // Invalidation ignores case too, and succeeds only once.
  ASSERT_EQ(c->setHostInvalid("GAMMA", &tf), 0);
  EXPECT_EQ(c->setHostInvalid("gamma", &tf), NIEHOST_UNKNOWN);
}

TEST_F(NiHs6SandboxTest, AFullTableReplacesItsOldestEntry) {
  // Three entries, with the fake clock advanced between lookups so each entry has its own age.
  auto c = Cache(nullptr, 3);
  Get(*c, "alpha");
  g_now += 1;
  Get(*c, "beta");
  g_now += 1;
  Get(*c, "gamma");
  g_now += 1;
  // The table is full, so the oldest entry, "alpha", is replaced.
  Get(*c, "dual"); // replaces alpha, the oldest
  ASSERT_EQ(g_addrinfo_calls, 4);
  Get(*c, "beta");
  Get(*c, "gamma");
  Get(*c, "dual");
  EXPECT_EQ(g_addrinfo_calls, 4);
  Get(*c, "alpha");
  // Only "alpha", evicted earlier, needs the resolver again.
  EXPECT_EQ(g_addrinfo_calls, 5);

  // Reverse lookups of both families, and the dump's columns.
  char name[256];
  NI_NODEADDR six = nitest::Addr("fd00::6");
  EXPECT_EQ(c->getHostName(&six, name, sizeof name, 0, NIHS_LOOKUP_NORMAL, &tf), 0);
  EXPECT_STREQ(name, "six6");
  ASSERT_EQ(c->lockLineDump(), 0);
  std::string dump;
  // Lines are read until done is set; mode 1 gives the tab-separated form.
  for (;;) {
    char line[512];
    unsigned char done = 0;
    ASSERT_EQ(c->dumpBufLine(line, sizeof line, &done, 1), 0);
    if (done)
      break;
    dump += line;
  }
  c->unlockLineDump();
  // Each entry's address goes into its family's column, with ~ in the other.
  EXPECT_NE(dump.find("\tVALID\tR\t~\tfd00::6\tsix6\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\tVALID\tA\t~\tfd00::5\tdual\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\tVALID\tA\t10.9.0.1\t~\talpha\n"), std::string::npos) << dump;
}

TEST_F(NiHs6SandboxTest, ResizeDuringLookupsNeverWritesOutside) {
  // Two threads use the cache below, so real mutexes are needed.
  ThrProcInit(); // real mutexes from here on
  auto c = Cache(nullptr, 2);
  std::atomic<bool> stop{false};
  // The index size cycles through 0 to 3 while the main thread keeps looking up.
  std::thread resizer([&] {
    for (int i = 0; i < 200; ++i)
      c->setIndexSize(static_cast<unsigned>(i % 4));
    stop = true;
  });
  // The test has no assertions: it passes when the lookups run to the end alongside the resizes.
  while (!stop) {
    Get(*c, "alpha");
    Get(*c, "nosuch");
    char name[256];
    NI_NODEADDR a = nitest::Addr("::ffff:10.9.0.3");
    c->getHostName(&a, name, sizeof name, 0, NIHS_LOOKUP_NORMAL, &tf);
  }
  resizer.join();
}

} // namespace
