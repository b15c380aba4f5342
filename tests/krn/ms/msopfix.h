// Operation tests against the test message server: byte helpers, the
// request and reply steps of a script, and a fixture that logs a connection
// in as "OPS", runs a body against the given steps and logs out.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "krn/ms/msxxop.h"
#include "tests/krn/ms/mspeer.h"
#include "tests/support/bytes.h"

namespace msopfix {

using mspeer::Hex;
using mspeer::Script;

inline const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8,"fromname":"OPS"})";
inline const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
inline const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4,"fromname":"OPS"})";
inline const char kClose[] = R"({"op":"expect_close"})";

inline std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v)
    s += static_cast<char>(c);
  return s;
}
using kuvtest::Be16;
using kuvtest::Be32;
// A text in a zero-padded field of n bytes.
inline std::string Field(const std::string &s, size_t n) { return (s + std::string(n, '\0')).substr(0, n); }

// The request the server must see, and its reply.
inline std::string Request(const std::string &data, int msflag = 2) {
  return R"({"op":"expect","what":"operation","toname":"MSG_SERVER","fromname":"OPS","msflag":)" +
         std::to_string(msflag) + R"(,"msiflag":1,"data":")" + Hex(data) + R"("})";
}
inline std::string Reply(const std::string &data) {
  return R"({"op":"send","what":"reply","toname":"OPS","msflag":3,"msiflag":1,"data":")" + Hex(data) + R"("})";
}
// The request repeated for every reply length from 'from' up to (not
// including) 'to', each answered with the reply cut to that length.
inline std::string Cuts(const std::string &request, const std::string &reply, size_t from, size_t to) {
  return R"({"op":"cuts","client":"OPS","data":")" + Hex(request) + R"(","reply":")" + Hex(reply) +
         R"(","from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) + "}";
}

// A logon record as the server writes it.
inline std::string Record(int type, unsigned port, const std::string &ipv4, const std::string &name,
                          const std::string &prot, const std::string &host, const std::string &misc,
                          const std::string &ipv6 = "") {
  std::string r = Be16(static_cast<unsigned>(type)) + Be16(port) + ipv4;
  for (const std::string *t : {&name, &prot, &host, &misc})
    r += Be16(static_cast<unsigned>(t->size())) + *t;
  if (!ipv6.empty())
    r += Be16(16) + ipv6;
  return r + Bytes({0xff, 0xff});
}

class MsOp : public mspeer::ConnTest {
protected:
  int Attach(const mspeer::Peer &peer) {
    return MsIAttach(&conn_, "OPS", "-", 0, "127.0.0.1", peer.Port().c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0);
  }
  // Runs body on a logged-in connection against the given steps.
  template <class Body> void Session(const std::vector<std::string> &steps, Body body) {
    std::vector<std::string> all = {kLogin, kAccept};
    all.insert(all.end(), steps.begin(), steps.end());
    all.push_back(kLogout);
    all.push_back(kClose);
    mspeer::Peer peer(Script({all}));
    ASSERT_EQ(Attach(peer), 0) << Trace();
    body();
    MsIDetach(&conn_);
    peer.ExpectClean();
  }
};

} // namespace msopfix
