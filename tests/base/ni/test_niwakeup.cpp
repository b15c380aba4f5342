// Wake-up sockets: a loopback datagram server woken by the process's own
// attached clients, with datagrams of foreign senders (another socket of this
// process, another process) dropped.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/ni/nixxi.h"
#include "base/ni/nixxsel.h"
#include "base/si/siux.h"
#include "tests/base/ni/nitest.h"

namespace {

// A datagram to the server's port from a socket that is no client.
bool SendForeign(uint16_t portHost, const std::string &bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(portHost);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

class NiWakeupTest : public nitest::NiStarted {
protected:
  void SetUp() override {
    NiStarted::SetUp();
    ASSERT_EQ(NiWakeupOpen(&server_), 0);
    ASSERT_EQ(NiWakeupAttach(server_, &client_), 0);
  }
  void TearDown() override {
    if (client_ != nullptr)
      NiWakeupDetach(&client_);
    if (server_ != nullptr)
      NiWakeupClose(&server_);
    NiStarted::TearDown();
  }

  uint16_t Port() const { return ntohs(server_->port); }

  // Waits until the server's socket has something to read.
  void AwaitPending() {
    NISEL *set = nullptr;
    ASSERT_EQ(NiSelNewSet(&set), 0);
    ASSERT_EQ(NiSelSet(set, NiWakeupGetNiHdl(server_), NISEL_READ, nullptr), 0);
    EXPECT_EQ(NiSelSelect(set, 30000), 0);
    NiSelDestroySet(&set);
  }

  NI_WAKEUP_SERVER *server_ = nullptr;
  NI_WAKEUP_CLIENT *client_ = nullptr;
};

TEST_F(NiWakeupTest, CollectCountsWakeupsAndRefusesOtherDatagrams) {
  unsigned count = 99;
  EXPECT_EQ(NiWakeupCollect(server_, &count), NIETIMEOUT);
  EXPECT_EQ(count, 0u);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(NiWakeupExec(client_), 0);
  AwaitPending();
  usleep(10000); // loopback datagrams arrive together; the select saw the first
  EXPECT_EQ(NiWakeupCollect(server_, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(NiWakeupCollect(server_, &count), NIETIMEOUT);

  ASSERT_EQ(NiWakeupExec2(client_, "vv", 2), 0);
  AwaitPending();
  EXPECT_EQ(NiWakeupCollect(server_, &count), NIETOO_BIG);
  EXPECT_EQ(NiWakeupCollect(server_, &count), NIETIMEOUT);

  char msg[32];
  for (int i = 0; i < 32; ++i)
    msg[i] = static_cast<char>(i * 7);
  ASSERT_EQ(NiWakeupExec2(client_, msg, sizeof msg), 0);
  AwaitPending();
  char got[32] = {};
  unsigned received = 0;
  EXPECT_EQ(NiWakeupCollect2(server_, got, sizeof got, &received), 0);
  EXPECT_EQ(received, 32u);
  EXPECT_EQ(memcmp(got, msg, sizeof msg), 0);
  EXPECT_EQ(NiWakeupCollect2(server_, got, sizeof got, &received), NIETIMEOUT);
  EXPECT_EQ(NiWakeupGetCntNo(server_), 1u);
}

TEST_F(NiWakeupTest, DatagramsOfForeignSendersAreDroppedWithAWarning) {
  Level(1);
  // Another socket of this process, between two genuine wake-ups.
  ASSERT_EQ(NiWakeupExec(client_), 0);
  ASSERT_TRUE(SendForeign(Port(), "v"));
  ASSERT_TRUE(SendForeign(Port(), std::string(32, 'x')));
  ASSERT_EQ(NiWakeupExec(client_), 0);
  AwaitPending();
  usleep(10000);
  unsigned count = 0;
  EXPECT_EQ(NiWakeupCollect(server_, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(nitest::CountOf(Trace(), "(not an attached client)"), 2) << Trace();
  EXPECT_NE(Trace().find("from 127.0.0.1:"), std::string::npos) << Trace();

  // Another process; the single collect passes over it and finds nothing.
  const uint16_t port = Port();
  EXPECT_EQ(nitest::RunInChild([port] { return SendForeign(port, std::string(32, 'y')) ? 0 : 1; }), 0);
  AwaitPending();
  char got[32];
  unsigned received = 77;
  EXPECT_EQ(NiWakeupCollect2(server_, got, sizeof got, &received), NIETIMEOUT);
  EXPECT_EQ(received, 77u);
  // Then a genuine one behind a foreign one.
  EXPECT_EQ(nitest::RunInChild([port] { return SendForeign(port, "z") ? 0 : 1; }), 0);
  ASSERT_EQ(NiWakeupExec2(client_, "genuine", 7), 0);
  AwaitPending();
  usleep(10000);
  EXPECT_EQ(NiWakeupCollect2(server_, got, sizeof got, &received), 0);
  EXPECT_EQ(std::string(got, received), "genuine");
  EXPECT_EQ(nitest::CountOf(Trace(), "(not an attached client)"), 4) << Trace();
  Level(0);
}

TEST_F(NiWakeupTest, ClosingWithAClientAttachedLeavesTheRecordUntilTheDetach) {
  NI_WAKEUP_SERVER *record = server_;
  NI_WAKEUP_SERVER *again = record;
  EXPECT_EQ(NiWakeupOpen(&again), NIEINVAL);
  EXPECT_EQ(again, record);
  EXPECT_EQ(NiWakeupClose(&server_), 0);
  EXPECT_EQ(server_, nullptr);
  EXPECT_EQ(record->handle, nullptr);
  EXPECT_EQ(NiWakeupExec(client_), NIECONN_BROKEN);
  EXPECT_EQ(NiWakeupExec2(client_, "x", 1), NIECONN_BROKEN);
  // Under ASan a leak or a second free of the record shows here.
  EXPECT_EQ(NiWakeupDetach(&client_), 0);
  EXPECT_EQ(client_, nullptr);
  EXPECT_EQ(NiWakeupDetach(nullptr), NIEINVAL);
  EXPECT_EQ(NiWakeupClose(nullptr), NIEINVAL);
  EXPECT_EQ(NiWakeupGetNiHdl(nullptr), -1);
  EXPECT_EQ(NiWakeupGetCntNo(nullptr), static_cast<unsigned>(-1));
}

int RefuseConnect(int, const sockaddr *, socklen_t) {
  errno = ECONNREFUSED;
  return -1;
}

TEST_F(NiWakeupTest, AFailedAttachLeavesTheServerUsable) {
  NI_WAKEUP_CLIENT *second = nullptr;
  const auto saved = siOs.connect;
  siOs.connect = RefuseConnect;
  EXPECT_EQ(NiWakeupAttach(server_, &second), NIECONN_REFUSED);
  siOs.connect = saved;
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(NiWakeupGetCntNo(server_), 1u);
  // The server's mutex was released: a second attach and the close go through.
  ASSERT_EQ(NiWakeupAttach(server_, &second), 0);
  EXPECT_EQ(NiWakeupGetCntNo(server_), 2u);
  EXPECT_EQ(NiWakeupAttach(server_, &second), NIEINVAL);
  EXPECT_EQ(NiWakeupDetach(&second), 0);
  EXPECT_EQ(NiWakeupDetach(&client_), 0);
  EXPECT_EQ(NiWakeupClose(&server_), 0);
}

} // namespace
