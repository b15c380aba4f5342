// Two Zpc sessions of one process talking to each other: an initiator and an
// acceptor over the test mechanism, with helpers that carry the frames
// between them as the conversation layer would.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxpar.h"
#include "krn/zpc/zpcxxthk.h"
#include "tests/krn/zpc/zpctest.h"

namespace zpctest {

// A frame as the other side receives it.
inline unsigned FrameType(const std::string &frame) {
  return frame.size() > 8 ? static_cast<unsigned char>(frame[8]) : 0xFFu;
}
inline unsigned FrameFlags(const std::string &frame) {
  return frame.size() >= 24 ? static_cast<unsigned char>(frame[22]) << 8 | static_cast<unsigned char>(frame[23])
                            : 0;
}

// A frame made by hand, as a peer would send it.
inline std::string MakeFrame(unsigned type, const std::string &token, const std::string &data, unsigned flags = 0,
                             unsigned mech_id = 2) {
  Session peer;
  peer.d.mech_id = mech_id;
  gss_buffer_desc t = {token.size(), const_cast<char *>(token.data())};
  gss_buffer_desc d = {data.size(), const_cast<char *>(data.data())};
  ZPC_BUFFER out = {};
  int rc = ZpcPMakeFrame(peer.h(), token.empty() ? nullptr : &t, data.empty() ? nullptr : &d, type, flags, nullptr,
                         &out);
  std::string frame = rc == 0 ? std::string(reinterpret_cast<char *>(out.data), out.length) : std::string();
  ZpcPFreeBuffer(&out);
  return frame;
}

#ifdef ZPC_IMPORT_PEER
// Runs the second process on an exported block: it takes the frame,
// answers with the block protected; returns its report line ("" on a
// failure to run).
inline std::string RunImportPeer(const std::string &block, const std::string &frame_in, const std::string &message,
                                 std::string *frame_out) {
  char dir[] = "/tmp/zpcpeerXXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  std::string base = dir;
  auto put = [](const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  };
  put(base + "/block", block);
  put(base + "/in", frame_in);
  std::string cmd = std::string(ZPC_IMPORT_PEER) + " " + base + "/block " + base + "/in '" + message + "' " + base +
                    "/out 2>/dev/null";
  std::string line;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[1024];
    while (fgets(buf, sizeof buf, p) != nullptr) line += buf;
    pclose(p);
  }
  frame_out->clear();
  if (FILE *f = fopen((base + "/out").c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) frame_out->append(buf, n);
    fclose(f);
  }
  for (const char *name : {"/block", "/in", "/out"}) unlink((base + name).c_str());
  rmdir(dir);
  return line;
}
#endif

class ZpcPairTest : public ZpcTest {
 protected:
  void SetUp() override {
    ZpcTest::SetUp();
    tm_ = std::make_unique<TestMech>(ZPCTM_LIB_PLAIN);
    tm_->Reset();
  }
  void TearDown() override {
    if (i_ != nullptr) ZpcSessionDone(&i_);
    if (a_ != nullptr) ZpcSessionDone(&a_);
    if (zpc_initialised) ZpcDone();
    unsetenv("ZPC_LIB");
    ZpcPForgetLibnames();
    tm_.reset();
    ZpcTest::TearDown();
  }

  // Brings the adapter up and makes the two sessions; names empty for none.
  void Up(const char *target = "p:acc@ZPCTEST", const char *acceptor_name = "") {
    setenv("ZPC_LIB", tm_->path(), 1);
    ZpcPForgetLibnames();
    int avail = 0;
    ASSERT_EQ(ZpcInit(0, nullptr, &avail, nullptr), 0);
    ASSERT_EQ(avail, 1);
    ASSERT_EQ(ZpcSessionInit(&i_), 0);
    ASSERT_EQ(ZpcSessionInit(&a_), 0);
    if (acceptor_name[0] != '\0') { ASSERT_EQ(ZpcSetMyName(a_, acceptor_name), 0); }
    ASSERT_EQ(ZpcSessionInitiator(i_, 1, 0, target), 0);
    ASSERT_EQ(ZpcSessionAcceptor(a_, 0), 0);
  }

  // One output step: the frame it returns (empty for none).
  int Out(ZPC_HDL h, const std::string &data, std::string *frame, int *done = nullptr) {
    int d = 0;
    const void *f = nullptr;
    size_t n = 0;
    int rc = ZpcProcessOutput(h, data.data(), data.size(), &d, &f, &n);
    *frame = f != nullptr ? Bytes(f, n) : std::string();
    if (done != nullptr) *done = d;
    return rc;
  }

  // One input step: data delivered and the back frame.
  int In(ZPC_HDL h, const std::string &frame, std::string *data, std::string *back) {
    const void *d = nullptr, *b = nullptr;
    size_t dn = 0, bn = 0;
    int rc = ZpcProcessInput(h, frame.data(), frame.size(), &d, &dn, &b, &bn);
    *data = d != nullptr ? Bytes(d, dn) : std::string();
    *back = b != nullptr ? Bytes(b, bn) : std::string();
    return rc;
  }

  // Sends a block from one session to the other, carrying handshake frames
  // back and forth until the block is through; the types of all frames seen
  // go to seen.
  int Send(ZPC_HDL from, ZPC_HDL to, const std::string &block, std::string *delivered,
           std::vector<unsigned> *seen = nullptr) {
    delivered->clear();
    for (int round = 0; round < 16; ++round) {
      std::string frame;
      int done = 0;
      int rc = Out(from, block, &frame, &done);
      if (rc != 0) return rc;
      ZPC_HDL dst = to, src = from;
      while (!frame.empty()) {
        if (seen != nullptr) seen->push_back(FrameType(frame));
        std::string data, back;
        rc = In(dst, frame, &data, &back);
        if (dst == to) *delivered += data;
        if (rc != 0) return rc;
        frame = back;
        std::swap(dst, src);
      }
      if (done) return 0;
    }
    ADD_FAILURE() << "the block never went through";
    return -1;
  }

  // The handshake, started by the initiator's first block.
  void Establish() {
    std::string got;
    ASSERT_EQ(Send(i_, a_, "hello", &got), 0);
    ASSERT_EQ(got, "hello");
    ASSERT_EQ(i_->state, static_cast<uint32_t>(ZPC_ST_ESTABLISHED));
    ASSERT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_ESTABLISHED));
  }

  std::unique_ptr<TestMech> tm_;
  ZPC_HDL i_ = nullptr;
  ZPC_HDL a_ = nullptr;
};

} // namespace zpctest
