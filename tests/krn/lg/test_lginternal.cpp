// A registered replacement switches the layer to internal mode: attach and
// detach then leave the message server alone.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flat/kuvcoding.h"
#include "krn/ad/adxx.h"
#include "krn/lg/lgxx.h"
#include "krn/ms/msxxi.h"
#include "krn/ms/msxx.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/lg/lgtest.h"

namespace {
void Replacement(void) {}
} // namespace

TEST(LgInternal, RegistrationSwitchesToInternalMode) {
  ASSERT_EQ(LgInit(0), 0);
  errtest::TraceCapture trace(1);
  EXPECT_EQ(lg_client_is_msgserver, 0);
  LgMsSetMsChkVhost(nullptr, "none");
  EXPECT_EQ(lg_client_is_msgserver, 0);
  LgMsGetList(Replacement, "ms list");
  EXPECT_EQ(lg_client_is_msgserver, 1);
  EXPECT_EQ(lg_mslist, Replacement);
  EXPECT_NE(trace.Text().find("LgMsGetList: switch to internal mode ("), std::string::npos) << trace.Text();
  EXPECT_NE(trace.Text().find("=ms list)"), std::string::npos) << trace.Text();
  // No server at this port: only an internal-mode attach succeeds.
  EXPECT_EQ(LgAttach("127.0.0.1", "1"), 0);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  EXPECT_EQ(MsIsAttached(), 0);
  EXPECT_EQ(LgIDetach("127.0.0.1", 1), 0);
}

// In a message server that runs the layer itself the choice asks nobody:
// the storage requests run against the local handler, the server list, the
// Zpc names and the names by address come from the registered functions.
namespace {

std::string Key(const char *name) { return (std::string(name) + std::string(20, ' ')).substr(0, 20); }

std::map<std::string, std::vector<unsigned char>> texts;
std::map<std::string, std::vector<int>> integers;

int LocalStorage(const unsigned char *request, unsigned char *reply, unsigned char *status, int) {
  *status = AD_STAT_LAST;
  memcpy(reply, request, AD_DATA_LEN);
  const std::string key(reinterpret_cast<const char *>(request + 4), 20);
  if (request[0] == 22 && texts.count(key) != 0) {
    reply[3] = 40;
    memcpy(reply + 24, texts[key].data(), 40);
    return 0;
  }
  if (request[0] == 21 && integers.count(key) != 0) {
    reply[3] = 10;
    for (int i = 0; i < 10; ++i) {
      const unsigned v = static_cast<unsigned>(integers[key][static_cast<size_t>(i)]);
      KuvPutBe32(reply + 24 + 4 * i, v);
    }
    return 0;
  }
  return 4;
}

MSXXLIST servers[2];
int ListServers(MSXXLIST **list, int *count, int, int) {
  *list = servers;
  *count = 2;
  return 0;
}

int ZpcOf(char **name, const char *addr, const char *servno) {
  static char zpc[64];
  snprintf(zpc, sizeof zpc, "p:CN=%s:%s", addr, servno);
  *name = zpc;
  return 0;
}

int NameOf(const char *, const char *, char **name) {
  static char n[] = "groupsrv";
  *name = n;
  return 0;
}

int RefuseFirst(const LgApplServer *server, int, int) { return strcmp(server->as.name, "srv_a") == 0; }

void Server(MSXXLIST *e, const char *name, unsigned char last, unsigned short port) {
  memset(e, ' ', sizeof *e);
  memcpy(e->name, name, strlen(name));
  memset(&e->addr, 0, sizeof e->addr);
  e->addr.addr[10] = e->addr.addr[11] = 0xff;
  e->addr.addr[12] = 10, e->addr.addr[15] = last;
  KuvPutBe16(e->port, port);
  e->msgtypes = 1;
  memset(e->services, 0, sizeof e->services);
}

} // namespace

TEST(LgInternal, ChoiceFromLocalData) {
  ASSERT_EQ(LgInit(0), 0);
  ASSERT_EQ(AdDefOpcodeSec(AD_RZL_STRG, LocalStorage), 0);
  // Group "LOCAL" (id 32, best of, version 4) and "PLAIN" (version 3).
  std::vector<unsigned char> def(40, 0);
  memcpy(def.data(), "LG_EYECAT", 9);
  def[9] = 4, def[12] = 32, def[13] = 0, def[15] = 100, def[17] = 100;
  def[18] = 0x0c, def[19] = 0x80;
  memcpy(&def[20], "749 ", 4);
  texts[Key("LOCAL")] = def;
  def[9] = 3;
  def[34] = def[35] = 0xff;
  def[36] = 10, def[39] = 9;
  texts[Key("PLAIN")] = def;
  integers[Key("srv_a")] = {0, 0, 0, 0, 0, 50, 0, -1, 1, 0};
  integers[Key("srv_b")] = {0, 0, 0, 0, 0, 40, 0, -1, 1, 0};
  Server(&servers[0], "srv_a", 1, 3201);
  Server(&servers[1], "srv_b", 2, 3202);
  LgMsGetList(reinterpret_cast<LG_REPL_FUNC>(ListServers), "list");
  LgMsGetZpc(reinterpret_cast<LG_REPL_FUNC>(ZpcOf), "zpc");
  LgMsGetNameByIpadr(reinterpret_cast<LG_REPL_FUNC>(NameOf), "name");

  char addr[46], release[16], zpc[257], name[41];
  unsigned short port = 0;
  unsigned char flag = 0;
  ASSERT_EQ(LgGroupZpcSec("127.0.0.1", "3600", "LOCAL", addr, sizeof addr, &port, release, sizeof release, zpc,
                          sizeof zpc, &flag, name, sizeof name),
            0);
  EXPECT_STREQ(name, "srv_a");
  EXPECT_STREQ(addr, "10.0.0.1");
  EXPECT_EQ(port, 3201);
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(zpc, "p:CN=10.0.0.1:3201");
  // A virtual-host check that refuses a server leaves the other.
  LgMsSetMsChkVhost(reinterpret_cast<LG_REPL_FUNC>(RefuseFirst), "vhost");
  ASSERT_EQ(LgGroupV("127.0.0.1", "3600", "LOCAL", 0, 0, addr, sizeof addr, &port, release, sizeof release, &flag,
                     name, sizeof name),
            0);
  EXPECT_STREQ(name, "srv_b");
  // The group's own address with the registered name query.
  ASSERT_EQ(LgGroupSec("127.0.0.1", "3600", "PLAIN", addr, sizeof addr, &port, release, sizeof release, &flag, name,
                       sizeof name),
            0);
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(addr, "10.0.0.9");
  EXPECT_EQ(port, 3200);
  EXPECT_STREQ(name, "groupsrv");
  // Server lists live in a ring of 128: the 129th frees the first one, the
  // lists between stay as they were.
  std::vector<LgAsListEntry *> lists;
  for (int i = 0; i < 129; ++i) {
    LgAsListEntry *l = nullptr;
    int n = 0;
    ASSERT_EQ(LgApplSrvInfo(nullptr, nullptr, &l, &n, nullptr, nullptr), 0);
    ASSERT_EQ(n, 2);
    lists.push_back(l);
  }
  EXPECT_EQ(lgtest::Freed(lists[0]), lgtest::kSeesFrees);
  for (int i = 1; i < 129; ++i) {
    EXPECT_NE(lists[static_cast<size_t>(i)], lists[static_cast<size_t>(i) - 1]);
    EXPECT_FALSE(lgtest::Freed(lists[static_cast<size_t>(i)]));
  }
  EXPECT_STREQ(lists[1][1].name, "srv_b");
  EXPECT_STREQ(lists[1][1].addr, "10.0.0.2");
  EXPECT_EQ(MsIsAttached(), 0);
  AdClearOpcodes();
}
