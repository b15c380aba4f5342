// What the tests of the logon-group choice share: group definitions as the
// message server's storage holds them, servers with their storage entries
// and client list entries, and the script steps of one reread.
#pragma once

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "flat/kuvcoding.h"
#include "tests/krn/lg/lgtest.h"
#include "tests/krn/ms/mspeer.h"

namespace lgchoicetest {

using lgtest::kStorage;
using Steps = std::vector<std::string>;

// A client list is asked for as the long list (one way), then the list.
inline const char kLongList[] =
    R"({"op":"expect","what":"long list","msflag":1,"msiflag":1,"toname":"MSG_SERVER","data":"40000100"})";
inline const char kListRequest[] =
    R"({"op":"expect","what":"list request","msflag":2,"msiflag":1,"toname":"MSG_SERVER","data":"05006801"})";

struct Def {
  int version = 4, gid = 32, fav = 201, ttr = 600, reread = 3, port = 3600;
  const char *release = "749";
  unsigned char ip[4] = {127, 0, 0, 7};
  // Versions 3 and 4: an IPv6 address text in place of the mapped ip.
  const char *ipv6 = nullptr;
};

// A group definition as the storage holds it: 40 value bytes behind the key.
inline std::string DefEntry(const char *group, const Def &d) {
  std::vector<unsigned char> v(40, 0);
  memcpy(v.data(), "LG_EYECAT", 9);
  v[9] = static_cast<unsigned char>(d.version);
  if (d.version <= 2) {
    memcpy(&v[10], d.ip, 4);
    v[24] = static_cast<unsigned char>(d.gid);
    v[25] = static_cast<unsigned char>(d.fav);
    KuvPutBe16(&v[26], static_cast<uint16_t>(d.ttr));
    KuvPutBe16(&v[28], static_cast<uint16_t>(d.reread));
  } else {
    if (d.version == 4) {
      v[12] = static_cast<unsigned char>(d.gid);
      v[13] = static_cast<unsigned char>(d.fav);
      KuvPutBe16(&v[14], static_cast<uint16_t>(d.ttr));
      KuvPutBe16(&v[16], static_cast<uint16_t>(d.reread));
    }
    v[34] = v[35] = 0xff;
    memcpy(&v[36], d.ip, 4);
    if (d.ipv6 != nullptr)
      inet_pton(AF_INET6, d.ipv6, &v[24]);
  }
  KuvPutBe16(&v[18], static_cast<uint16_t>(d.port));
  memset(&v[20], ' ', 4);
  memcpy(&v[20], d.release, strlen(d.release));
  return std::string(R"({"kind":"C","name":")") + group + R"(","value":"hex:)" + mspeer::Hex(std::string(v.begin(), v.end())) + R"("})";
}

struct Server {
  std::string name;
  int quality = 0, delta = 0, diawp = 0;
  unsigned mask = 1; // group 32
  std::string instance;
  int port = 3200;
  std::string seckey;
  std::string ipv4 = "127.0.0.1";
};

inline Server Srv(const char *name, int port = 3200, int quality = 0, int delta = 0, const char *instance = "",
           const char *seckey = "") {
  Server s;
  s.name = name;
  s.port = port;
  s.quality = quality;
  s.delta = delta;
  s.instance = instance;
  s.seckey = seckey;
  return s;
}

inline std::string ServerEntries(const std::vector<Server> &s) {
  std::string out;
  for (const Server &x : s) {
    char e[256];
    snprintf(e, sizeof e, R"(,{"kind":"I","name":"%s","value":[0,0,0,0,0,%d,0,%d,%d,%d]})", x.name.c_str(),
             x.quality, x.delta, static_cast<int>(x.mask), x.diawp);
    out += e;
    if (!x.instance.empty())
      out += R"(,{"kind":"C","name":")" + x.name + R"(","value":")" + x.instance + R"("})";
  }
  return out;
}

inline std::string ListEntries(const std::vector<Server> &s, int services = -1) {
  std::string out;
  for (const Server &x : s)
    out += (out.empty() ? "" : ",") + std::string(R"({"name":")") + x.name + R"(","host":"h","serv":"sapdp","types":1,"ipv4":"127.0.0.1","port":)" +
           std::to_string(x.port) + (services >= 0 ? R"(,"services":[)" + std::to_string(services) + "]" : "") + "}";
  return "[" + out + "]";
}

inline std::string OpServer(const std::vector<Server> &s, int requests, const std::string &more = "") {
  std::string servers;
  for (const Server &x : s)
    servers += (servers.empty() ? "" : ",") + std::string(R"({"name":")") + x.name + R"(","ipv4":")" + x.ipv4 + R"(","port":)" +
               std::to_string(x.port) + R"(,"logons":[2,3])" +
               (x.seckey.empty() ? "" : R"(,"seckey":")" + x.seckey + "\"") + "}";
  return R"({"op":"opserver","requests":)" + std::to_string(requests) + R"(,"servers":[)" + servers + "]" + more + "}";
}

// The messages of one reread: the group definition, the client list and
// two storage reads per server (with Zpc names, one query per member).
inline Steps Reread(const std::vector<Server> &s, const std::vector<Server> &zpc = {}) {
  Steps out = {kStorage, kLongList, kListRequest, R"({"op":"listreply","toname":"-","version":4,"entries":)" + ListEntries(s) + "}"};
  for (size_t i = 0; i < 2 * s.size(); ++i)
    out.push_back(kStorage);
  if (!zpc.empty())
    out.push_back(OpServer(zpc, static_cast<int>(zpc.size())));
  return out;
}


inline Steps Join(std::initializer_list<Steps> parts) {
  Steps out;
  for (const Steps &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}


} // namespace lgchoicetest
