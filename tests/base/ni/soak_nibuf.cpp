// Buffered handles under NI's own fault hooks: the fragmentation test cuts
// every read and write short at random and the queue test blocks writes,
// while thousands of numbered messages with checksums go both ways at once.
// Every message must arrive once, whole and in order.
#include <gtest/gtest.h>

#include <string>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiBufSoakTest : public nitest::NiStarted {};

std::string Body(int side, int seq) {
  std::string body = std::to_string(side) + ":" + std::to_string(seq) + ":";
  body += std::string(static_cast<size_t>((seq * 7919) % 3000), static_cast<char>('a' + seq % 26));
  uint32_t sum = 0;
  for (unsigned char c : body)
    sum = sum * 31 + c;
  return body + ":" + std::to_string(sum);
}

TEST_F(NiBufSoakTest, NumberedMessagesSurviveFragmentationAndBlockedWrites) {
  constexpr int kMessages = 20000;
  const int32_t heap = NiBufIHeapSize();
  Level(2);
  ASSERT_EQ(NiSetParam(NIP_FRAGTEST, 7), 0);
  ASSERT_EQ(NiSetParam(NIP_QTEST, 4 * 256 + 20), 0);
  uint16_t port = 0;
  NI_HDL lis = -1;
  ASSERT_EQ(NiServerHandleEx(nullptr, &port, NI_PROTO_FAM_IPv4, 1, &lis), 0);
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NI_HDL end[2] = {-1, -1};
  ASSERT_EQ(NiHandleForAddrEx(&target, port, NI_PROTO_FAM_IPv4, 0, 1, NI_BLOCK, nullptr, &end[0]), 0);
  ASSERT_EQ(NiAcceptEx(lis, 10000, &end[1], nullptr, nullptr), 0);
  for (NI_HDL h : end) {
    int limit = 100000;
    ASSERT_EQ(NiSetHdlParam(h, NIHP_MAX_QUEUE, &limit), 0);
  }
  int sent[2] = {0, 0};
  int got[2] = {0, 0};
  NIBUFFER *pending[2] = {nullptr, nullptr};
  for (long round = 0; round < 5000000 && (got[0] < kMessages || got[1] < kMessages); ++round) {
    for (int side = 0; side < 2; ++side) {
      if (pending[side] == nullptr && sent[side] < kMessages) {
        const std::string body = Body(side, sent[side]);
        ASSERT_EQ(NiBufAlloc(&pending[side], static_cast<int>(body.size()), "soak"), 0);
        memcpy(pending[side]->data, body.data(), body.size());
        pending[side]->len = static_cast<int>(body.size());
      }
      if (pending[side] != nullptr) {
        NI_RC rc = NiBufSend(end[side], &pending[side], 0);
        ASSERT_TRUE(rc == 0 || rc == NIEQUE_FULL || rc == NIETIMEOUT) << rc;
        if (rc != NIETIMEOUT) {
          ASSERT_EQ(pending[side], nullptr);
          ++sent[side];
        }
      }
      NIBUFFER *in = nullptr;
      NI_RC rc = NiBufReceive(end[1 - side], &in, 0);
      if (rc == 0) {
        ASSERT_EQ(std::string(reinterpret_cast<char *>(in->data), static_cast<size_t>(in->len)),
                  Body(side, got[side]));
        ++got[side];
        NiBufFree(&in);
      } else {
        ASSERT_EQ(rc, NIETIMEOUT);
      }
    }
  }
  EXPECT_EQ(got[0], kMessages);
  EXPECT_EQ(got[1], kMessages);
  // The hooks did cut reads and writes short and block writes.
  EXPECT_GT(nitest::CountOf(Trace(), "due to fragmentation test"), 0);
  EXPECT_GT(nitest::CountOf(Trace(), "due to NIP_QTEST"), 0);
  NiSetParam(NIP_FRAGTEST, 0);
  NiSetParam(NIP_QTEST, 0);
  for (NI_HDL h : {end[0], end[1], lis})
    EXPECT_EQ(NiCloseHandle(h), 0);
  EXPECT_EQ(NiBufIHeapSize(), heap);
}

} // namespace
