// Gateway connections: route strings refused without a lookup, the port of
// a local stream socket path, and one message each way over loopback.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/gw/gwxxni.h"
#include "tests/peers/rawframe.h"

namespace {

TEST(GwNi, HostRefusals) {
  NI_NODEADDR a;
  EXPECT_EQ(GwHostToAddr(nullptr, &a), NIEINVAL);
  EXPECT_EQ(GwHostToAddr("localhost", nullptr), NIEINVAL);
  for (const char *host : {"%%x", "%%", "/H/x", "/H/host/S/3300"}) {
    ErrClear();
    EXPECT_EQ(GwHostToAddr(host, &a), NIEHOST_UNKNOWN) << host;
    EXPECT_TRUE(ErrIsAInfo()) << host << ": the refusal is recorded";
  }
  EXPECT_EQ(GwHostToAddr("127.0.0.1", &a), 0);
  EXPECT_EQ(NiTransNodeToIPv4(a), htonl(INADDR_LOOPBACK));
}

TEST(GwNi, PortOfALocalStreamPath) {
  struct Case {
    const char *path;
    unsigned short port;
  } cases[] = {
      {"/tmp/.kuvstream3300", 3300}, {"/tmp/.kuvstream65535", 65535}, {"/tmp/.kuvstream65536", 0},
      {"/tmp/.kuvstream", 0},        {"/tmp/.kuvstream33x", 0},       {"/tmp/other3300", 0},
      {"", 0},                       {nullptr, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(GwUdsPathPort(c.path), c.port) << (c.path ? c.path : "null");
}

TEST(GwNi, OneMessageEachWay) {
  ASSERT_EQ(NiInit(), 0);
  rawframe::Listener listener;
  NI_HDL h = -1;
  ASSERT_EQ(GwConnect("127.0.0.1", std::to_string(listener.port()).c_str(), 5000, &h, 0), 0);
  rawframe::Peer peer(listener.Accept());
  ASSERT_TRUE(peer.ok());
  NI_NODEADDR own;
  unsigned short port = 0;
  ASSERT_EQ(GwHdlGetName(h, &own, &port), 0);
  EXPECT_NE(port, 0);
  int written = -1;
  ASSERT_EQ(GwWrite(h, "connect", 7, 5000, &written), 0);
  EXPECT_EQ(written, 7);
  std::string got;
  ASSERT_TRUE(peer.RecvFrame(&got));
  EXPECT_EQ(got, "connect");
  ASSERT_TRUE(peer.Send(rawframe::Frame("answer")));
  char in[16];
  int read = -1;
  ASSERT_EQ(GwRead(h, in, sizeof in, 5000, &read), 0);
  EXPECT_EQ(std::string(in, (size_t)read), "answer");
  EXPECT_EQ(GwRead(h, in, sizeof in, 10, &read), NIETIMEOUT);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(GwClose(h), 0);
  EXPECT_EQ(peer.Recv(1, 2000), "") << "the peer sees the close";
  NiExit();
}

}  // namespace
