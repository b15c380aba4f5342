// Handle passing under peers that vanish and peers that lie, many rounds
// with random cut points (label soak; run under the sanitizers by hand or by
// `make soak`). Each round must end with the handle closable, no SIGPIPE,
// and the process's descriptors and NI handles back where they were.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>

#include "tests/base/ni/nitest.h"
#include "tests/base/ni/passpeer.h"

namespace {

using namespace passpeer;

int Rounds() {
  const char *env = getenv("KUV_NIPASS_SOAK_ROUNDS");
  return env != nullptr && atoi(env) > 0 ? atoi(env) : 300;
}

using nitest::CountHandles;

class NiPassSoak : public nitest::NiStarted {
protected:
  std::mt19937 rng_{std::random_device{}()};
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
};

// The receiving process dies (kill -9) at a random moment of the transfer.
TEST_F(NiPassSoak, ReceiverKilledDuringATransferLeavesTheSenderClean) {
  const int fdsBefore = nitest::OpenDescriptors();
  const int handlesBefore = CountHandles();
  for (int round = 0; round < Rounds(); ++round) {
    uint16_t port = NI_FIND_FREE_PORT;
    NI_HDL lis = -1;
    ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      NITAB *h = Wrap(fds[1]);
      NI_HDL out = -1;
      if (h == nullptr) _exit(2);
      NI_RC crc = NiAcceptEx(h->mHdl, 5000, &out, nullptr, nullptr);
      _exit(crc == 0 ? 0 : 1);
    }
    close(fds[1]);
    NITAB *c = Wrap(fds[0]);
    ASSERT_NE(c, nullptr);
    // Drive the transfer (reads on the connection carry it on) until a
    // random moment, then kill the receiver.
    const int delayUs = Pick(2500);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delayUs);
    auto pending = [&] { return c->con.mpXhdl->mpSendHdl != nullptr; };
    NI_HDL none = -1;
    NI_RC rc = NiBufSendHandle(c->mHdl, lis, 0, 1);
    while (rc == NIETIMEOUT && pending() && std::chrono::steady_clock::now() < until)
      rc = NiAcceptEx(c->mHdl, 1, &none, nullptr, nullptr);
    kill(child, SIGKILL);
    for (int i = 0; i < 50 && rc == NIETIMEOUT && pending(); ++i)
      rc = NiAcceptEx(c->mHdl, 100, &none, nullptr, nullptr);
    waitpid(child, nullptr, 0);
    // Either the transfer ended before the kill, or it failed and the
    // connection keeps the failure; nothing is left half-done.
    EXPECT_FALSE(pending()) << "round " << round << ", kill after " << delayUs << " us";
    EXPECT_EQ(none, -1);
    if (rc != 0 && rc != NIETIMEOUT) {
      int written = 0;
      EXPECT_NE(NiWrite(c->mHdl, "x", 1, 0, &written), 0) << "round " << round;
    }
    EXPECT_EQ(NiCloseHandle(c->mHdl), 0);
    EXPECT_EQ(NiCloseHandle(lis), 0);
    ASSERT_EQ(nitest::OpenDescriptors(), fdsBefore) << "round " << round << ", kill after " << delayUs << " us";
    ASSERT_EQ(CountHandles(), handlesBefore) << "round " << round;
  }
}

// A sending peer that cuts its exchange anywhere (close, or reset with
// linger 0), lies in a byte of it, or sends descriptors that do not fit.
TEST_F(NiPassSoak, ASenderThatVanishesOrLiesAnywhereLeavesTheReceiverClean) {
  const int fdsBefore = nitest::OpenDescriptors();
  const int handlesBefore = CountHandles();
  for (int round = 0; round < Rounds(); ++round) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NITAB *h = Wrap(fds[0]);
    ASSERT_NE(h, nullptr);
    const int peer = fds[1];
    std::string offer = Control(NI_OPCODE_HDL_OFFER, 0, PassData(NI_CONNECTED, 1));
    const int how = Pick(5);
    if (how == 2) {
      offer[size_t(Pick(int(offer.size())))] = char(Pick(256));
    } else if (how == 3) {
      // An unknown opcode, or an offer whose data has the wrong length.
      offer = Pick(2) == 0 ? Control(9 + Pick(200), 0, PassData(NI_CONNECTED, 1))
                           : Control(NI_OPCODE_HDL_OFFER, 0, PassData(NI_CONNECTED, 1).substr(0, size_t(Pick(6))));
    }
    const size_t cut = how <= 1 ? size_t(Pick(int(offer.size()))) : offer.size();
    ASSERT_EQ(send(peer, offer.data(), cut, MSG_NOSIGNAL), ssize_t(cut));
    NI_HDL out = -1;
    NiAcceptEx(h->mHdl, 0, &out, nullptr, nullptr);
    if (how == 4) {
      // Descriptors of a kind, number or family that do not fit the offer.
      ReadFrame(peer, 1000);
      std::vector<int> pass;
      for (int i = 0, n = Pick(3); i < n; ++i)
        pass.push_back(Pick(2) == 0 ? TcpListener() : socket(AF_INET, SOCK_DGRAM, 0));
      const int family = Pick(2) == 0 ? SI_AF_INET : SI_AF_UNIX;
      if (!pass.empty())
        SendFds(peer, pass, family, Pick(2) == 0 ? SI_SOCK_STREAM : SI_SOCK_DGRAM);
      for (int fd : pass)
        close(fd);
    }
    if (how == 1) {
      linger l = {1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(peer);
    out = -1;
    NI_RC rc = NIETIMEOUT;
    for (int i = 0; i < 10 && rc == NIETIMEOUT; ++i)
      rc = NiAcceptEx(h->mHdl, 50, &out, nullptr, nullptr);
    if (rc == 0 && out != -1) {
      EXPECT_EQ(NiCloseHandle(out), 0);
    }
    EXPECT_EQ(NiCloseHandle(h->mHdl), 0) << "round " << round << ", way " << how;
    ErrClear();
    ASSERT_EQ(nitest::OpenDescriptors(), fdsBefore) << "round " << round << ", way " << how << ", cut " << cut;
    ASSERT_EQ(CountHandles(), handlesBefore) << "round " << round;
  }
}

} // namespace
