// Gateway connections over real TLS, both ends in this process: the gateway
// layer's SSL starts on plain handles, the handshake driven by its reads,
// then a message each way through GwWrite and GwRead, with the host
// program's handle records keeping the SSL state.
#include <signal.h>
#include <string.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/ni/nixxi.h"
#include "krn/si/gw/gwxxni.h"
#include "sec/kssl/ksslxx.h"
#include "tests/base/ni/nitest.h"

namespace {

std::map<NI_HDL, GW_HDL_INFO> infos;
GW_HDL_INFO *Info(NI_HDL h) { return &infos[h]; }

bool Connected(NI_HDL h) {
  int state = 0;
  return NiHdlGetSSLState(h, &state) == 0 && (state & NI_SSL_CONNECTED) != 0;
}

TEST(GwNiTls, StartsAndMessagesOverPlainHandles) {
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(NiInit(), 0);
  GwDefGetHdlInfoCallback(Info);
  NI_HDL lis = -1, cli = -1, acc = -1;
  nitest::LoopbackPair(&lis, &cli, &acc);
  // A client without a time-out takes the buffered start and reports 8.
  int cs = -1, ss = -1;
  NI_RC rc = GwSSLStartOnClientConn(cli, "localhost", nullptr, KSSL_AUTH_NO_CLIENT_CERT, nullptr, 0, &cs);
  EXPECT_EQ(rc, NIETIMEOUT) << NiErrStr(rc);
  EXPECT_EQ(cs, GW_SSL_ON);
  rc = GwSSLStartOnServerConn(acc, KSSL_AUTH_NO_CLIENT_CERT, 0, nullptr, &ss);
  EXPECT_EQ(rc, NIETIMEOUT) << NiErrStr(rc);
  EXPECT_EQ(ss & (NI_SSL_ACTIVE | NI_SSL_CONNECTED), NI_SSL_ACTIVE);

  char buf[30000];
  int n = 0;
  for (int i = 0; i < 2000 && !(Connected(cli) && Connected(acc)); ++i) {
    rc = GwRead(acc, buf, sizeof buf, 1, &n);
    ASSERT_EQ(rc, NIETIMEOUT) << NiErrStr(rc);
    rc = GwRead(cli, buf, sizeof buf, 1, &n);
    ASSERT_EQ(rc, NIETIMEOUT) << NiErrStr(rc);
  }
  ASSERT_TRUE(Connected(cli) && Connected(acc));

  const std::string up(28000, 'u'), down(100, 'd');
  ASSERT_EQ(GwWrite(cli, up.data(), static_cast<int>(up.size()), 5000, &n), 0);
  EXPECT_EQ(n, static_cast<int>(up.size()));
  EXPECT_EQ(infos[cli].ssl_state & (NI_SSL_ACTIVE | NI_SSL_CONNECTED), unsigned(NI_SSL_ACTIVE | NI_SSL_CONNECTED));
  ASSERT_EQ(GwRead(acc, buf, sizeof buf, 5000, &n), 0);
  ASSERT_EQ(n, static_cast<int>(up.size()));
  EXPECT_EQ(std::string(buf, n), up);
  ASSERT_EQ(GwWrite(acc, down.data(), static_cast<int>(down.size()), 5000, &n), 0);
  ASSERT_EQ(GwRead(cli, buf, sizeof buf, 5000, &n), 0);
  EXPECT_EQ(std::string(buf, n), down);

  // The plain reads refuse what runs SSL.
  EXPECT_EQ(NiRead(cli, buf, sizeof buf, 0, &n), NIESSL_ERROR);
  GwDefGetHdlInfoCallback(nullptr);
  for (NI_HDL h : {cli, acc, lis}) EXPECT_EQ(GwClose(h), 0);
  NiExit();
}

}  // namespace
