// Protected conversations end to end over MIT krb5 and the test realm's
// KDC: the client initiates towards the host service, the partner program
// behind the test gateway accepts with the service's keytab.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpicaccp.h"
#include "krn/si/cpic/w9cpicreg.h"
#include "krn/si/cpic/w9cpiczpc.h"
#include "krn/zpc/zpcxx.h"
#include "tests/krn/si/cpic/cpiczpcfixture.h"

namespace {

using namespace cpiczpc;

constexpr char kMit[] = "libgssapi_krb5.so.2";
constexpr char kService[] = "s:host@localhost";

class CpicZpcMit : public CpicZpc {
 protected:
  void SetUp() override {
    if (getenv("KUV_KDC_DIR") == nullptr) GTEST_SKIP() << "no test realm";
    CpicZpc::SetUp();
  }
  void Start(int qop) { CpicZpc::StartGateway(ZPC_PARTNER, kMit, kService, qop, {}); }
};

// Blocks of 28000 bytes both ways at privacy and at integrity, with the
// partner's authenticated name and ACL key.
TEST_F(CpicZpcMit, BlocksRoundTripAtBothLevels) {
  for (int qop : {3, 2}) {
    SCOPED_TRACE(qop);
    Start(qop);
    ASSERT_EQ(Open(Record(1, (unsigned char)qop, 1, kService, kMit)), CM_OK) << ErrPr();
    for (int i = 0; i < 3; i++) {
      std::string block(28000, '\0');
      for (size_t j = 0; j < block.size(); j++) block[j] = (char)(j * 13 + i * 31 + qop);
      ASSERT_EQ(Send(block), CM_OK) << ErrPr();
      Rcv r = Receive();
      ASSERT_EQ(r.rc, CM_OK) << ErrPr();
      ASSERT_EQ(r.data.size(), block.size());
      EXPECT_TRUE(r.data == block);
    }
    char name[300];
    ASSERT_EQ(KUV_CMZPCNAME(id_, name, sizeof name, nullptr), CM_OK) << ErrPr();
    std::string peer = name;
    EXPECT_NE(peer.find("host/localhost@"), std::string::npos) << peer;
    unsigned char key[1024], want[1024];
    int len = 0, want_len = 0;
    ASSERT_EQ(KUV_CMACLKEY(id_, key, sizeof key, &len, nullptr), CM_OK) << ErrPr();
    ASSERT_EQ(KUV_CMNAMETOACLKEY("", name, want, sizeof want, &want_len, nullptr), CM_OK) << ErrPr();
    EXPECT_EQ(len, want_len);
    EXPECT_EQ(memcmp(key, want, (size_t)len), 0);
    int code = -1;
    std::string report = Report(&code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_NE(report.find("\nhs 1 "), std::string::npos) << report;
    EXPECT_EQ(report.find("fault"), std::string::npos) << report;
  }
}

// A partner name the realm does not know fails the first send; the
// adapter's error is the thread's.
TEST_F(CpicZpcMit, UnknownPartnerFailsTheFirstSend) {
  Start(3);
  ASSERT_EQ(Open(Record(1, 3, 1, "s:nosuchservice@localhost", kMit)), CM_OK) << ErrPr();
  ASSERT_EQ(Send("hello"), CM_OK);
  std::string report = ExpectAdapterFailure(Receive());
  EXPECT_EQ(report.find("\ndata "), std::string::npos) << report;
}

// A registered program accepts a partner that initiates towards the host
// service: the acceptor takes the service's keytab, the handshake runs in
// its first receive, and data flows protected both ways.
TEST_F(CpicZpcMit, AcceptedConversationOverMit) {
  gw_ = std::make_unique<gwpeer::Gateway>(
      std::vector<std::string>{"--register", "--partner", ZPC_PARTNER, "--lib", kMit, "--name", "", "--target",
                               kService, "--qop", "3", "--conv-id", "GWMIT001"},
      "gwzpc.py");
  std::vector<unsigned char> z = Record(2, 0, 0, "", kMit, kService);
  char tp[] = "MITTP", host[] = "127.0.0.1";
  std::string port = gw_->Port();
  int h = -1;
  ASSERT_EQ(KUV_CMREGTP2(tp, host, port.data(), &h, z.data(), nullptr), CM_OK) << ErrPr();
  unsigned char id[CONV_ID_LEN];
  ASSERT_EQ(KUV_CMACCPTP(h, 10, id, nullptr), CM_OK) << ErrPr();
  memcpy(id_, id, CONV_ID_LEN);
  Rcv first = Receive();
  ASSERT_EQ(first.rc, CM_OK) << ErrPr();
  EXPECT_EQ(first.data, "PARTNER");
  std::string block(28000, 'm');
  ASSERT_EQ(Send(block), CM_OK) << ErrPr();
  Rcv echo = Receive();
  ASSERT_EQ(echo.rc, CM_OK) << ErrPr();
  EXPECT_TRUE(echo.data == block);
  STDEAL(id_, nullptr);
  EXPECT_EQ(KUV_CMUNREGTP(h, nullptr), CM_OK);
  int code = -1;
  std::string report = gw_->Finish(&code);
  EXPECT_EQ(code, 0) << report;
  EXPECT_NE(report.find("\nhs 1 "), std::string::npos) << report;
  EXPECT_EQ(report.find("fault"), std::string::npos) << report;
}

}  // namespace
