// Traffic control across threads: the check runs on one thread while others
// read on their registered handles, register them again, remove and close
// them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxhs.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/rawframe.h"

namespace {

time_t FixedNow() { return 1700000000; }

void NeverDue(NI_HDL, void *) { ADD_FAILURE() << "no deadline passes in this test"; }

class NiTcThreadTest : public nitest::NiStarted {
protected:
  void SetUp() override {
    nitest::NiStarted::SetUp();
    NiIHSSetNowFunc(FixedNow);
    ASSERT_EQ(NiServerHandleForPort(&port_, &listen_), 0);
  }
  void TearDown() override {
    NiIHSSetNowFunc(nullptr);
    nitest::NiStarted::TearDown();
  }

  NI_HDL Accept(std::unique_ptr<rawframe::Peer> *peer) {
    *peer = std::make_unique<rawframe::Peer>(rawframe::Peer::ConnectTcp(port_));
    EXPECT_TRUE((*peer)->ok());
    NI_HDL h = -1;
    EXPECT_EQ(NiAcceptEx(listen_, NI_BLOCK, &h, nullptr, nullptr), 0);
    return h;
  }

  uint16_t port_ = 0;
  NI_HDL listen_ = -1;
};

TEST_F(NiTcThreadTest, ChecksWhileOtherThreadsReadRegisterAndClose) {
  constexpr int kMessages = 200;
  constexpr int kReaders = 2;
  std::vector<std::unique_ptr<rawframe::Peer>> peers(kReaders);
  std::vector<NI_HDL> hdls;
  NI_TC_PARAM p;
  NiTcInitParam(&p);
  p.checktime = 60;
  p.callback = NeverDue;
  p.inMsgs = kMessages;
  p.inOctets = kMessages * 8;
  for (auto &peer : peers) {
    hdls.push_back(Accept(&peer));
    ASSERT_EQ(NiTcAddHdl(hdls.back(), &p), 0);
    std::string frames;
    for (int i = 0; i < kMessages; ++i)
      frames += rawframe::Frame("12345678");
    ASSERT_TRUE(peer->Send(frames));
  }

  Level(1);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (NI_HDL h : hdls)
    threads.emplace_back([h] {
      char buf[16];
      for (int i = 0; i < kMessages; ++i) {
        int n = 0;
        EXPECT_EQ(NiRead(h, buf, sizeof buf, 10000, &n), 0);
      }
    });
  // A thread that keeps opening, registering, re-registering and closing
  // handles of its own while the check walks the list.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      std::unique_ptr<rawframe::Peer> peer;
      NI_HDL h = Accept(&peer);
      EXPECT_EQ(NiTcAddHdl(h, &p), 0);
      EXPECT_EQ(NiTcAddHdl(h, &p), 0);
      if (i % 2 == 0) {
        EXPECT_EQ(NiTcDelHdl(h), 0);
      }
      EXPECT_EQ(NiCloseHandle(h), 0);
    }
  });
  std::thread checker([&] {
    while (!done.load())
      EXPECT_EQ(NiTcCheck(), 0);
  });
  for (auto &t : threads)
    t.join();
  done = true;
  checker.join();

  // Every amount reached: a check drops both as met.
  NiTcCheck();
  EXPECT_EQ(g_pTcHdlList, nullptr);
  for (NI_HDL h : hdls)
    EXPECT_NE(Trace().find("invalid status of hdl " + std::to_string(h)), std::string::npos) << Trace();
}

} // namespace
