// The select set of server programs: the wake-up path from posting threads
// to the listening thread, its repair, the hardening of applied messages,
// and the listen calls. The set lives as long as the process: one program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpiclisten.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "tests/base/dptrc/trace_fixture.h"
#include "tests/peers/rawframe.h"

namespace {

// Fixture shared by the select-set tests. Each test gets its own temporary directory and trace
// file. All tests run in one process, so TearDown must leave the conversation table and the posted
// messages as it found them.
class CpicSel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread and network layers come up before anything opens a handle, and NiInit must return
    // 0 or the test stops here.
    ThrProcInit();
    ASSERT_EQ(NiInit(), 0);
    char tmpl[] = "/tmp/cpicselXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tf_ = fopen((dir_ + "/trace").c_str(), "w");
    ASSERT_NE(tf_, nullptr);
    // The trace pointer is set before the select set is initialised, so whatever the set code
    // traces from then on lands in this test's file, where Trace() can search it.
    KUV_CMSETTRACEPTR(tf_, "test", 3);
    // The table is allocated, with 20 slots, only on the first test; later tests reuse it, which
    // is why TearDown frees each slot still in use.
    if (conv_proto == nullptr) {
      ASSERT_EQ(STIAllocConvMem(20), CM_OK);
    }
    ErrClear();
    // CpicSelBefore leaves this false, so that fixture starts with no select set.
    if (with_set_) {
      ASSERT_EQ(STIInitSelSet(nullptr), CM_OK);
    }
  }
  void TearDown() override {
    // Every slot still in use is reset, so the next test starts with the whole table free.
    for (int i = 0; i < cpic_max_conv; i++)
      if (conv_proto[i].in_use) {
        // Closed here, not through the set.
        conv_proto[i].select_mode = 0;
        // A handle of -1 means none; only a real handle is closed.
        if (conv_proto[i].read_hdl != -1) NiCloseHandle(conv_proto[i].read_hdl);
        STIInitConvProto(&conv_proto[i], 1);
      }
    // Whatever is still posted is applied before the next test.
    Drain();
    // The trace pointer is cleared under DpLock before the file is closed, so no trace write can
    // reach the closed stream.
    DpLock();
    cpic_tf = nullptr;
    cpic_tl = 0;
    DpUnlock();
    fclose(tf_);
    // The temporary directory goes with everything written into it; a failing rm marks the test
    // failed but does not stop teardown.
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string Trace() {
    fflush(tf_);
    return trctest::read_file(dir_ + "/trace");
  }
  // The handles the listener hands out after one listen call.
  static std::vector<int> Ready(int timeout, std::vector<void *> *data = nullptr) {
    std::vector<int> out;
    if (!selset_initialized) return out;
    KUV_CMLISTEN(timeout, nullptr);
    for (;;) {
      // h starts at -2, not -1, so a call that leaves h unset is not mistaken for the end of the
      // list.
      int h = -2;
      void *d = nullptr;
      EXPECT_EQ(KUV_CMGETNEXTHDL(&h, &d, nullptr), CM_OK);
      if (h == -1) break;
      out.push_back(h);
      if (data != nullptr) data->push_back(d);
      // More than 50 handles ends the loop, so a listener that never reports -1 cannot hang the
      // test.
      if (out.size() > 50) break;
    }
    return out;
  }
  // A listen pass with a zero time-out. As the tests show, it applies the posted wake-up messages
  // even when no handle is ready.
  static void Drain() { Ready(0); }
  // A select-mode conversation on a loopback connection to a plain peer.
  CONV_PROTO *NewConv(rawframe::Listener &l, std::unique_ptr<rawframe::Peer> *peer) {
    int slot = -1;
    if (STIGetNewConv("test", &slot) != CM_OK) return nullptr;
    CONV_PROTO *c = &conv_proto[slot];
    char id[16];
    snprintf(id, sizeof id, "%08d", slot + 1);
    memcpy(c->conv_id, id, CONV_ID_LEN);
    memcpy(c->gw_conv_id, id, CONV_ID_LEN);
    NI_HDL h = -1;
    if (NiHandle("127.0.0.1", std::to_string(l.port()).c_str(), 5000, &h) != 0) return nullptr;
    *peer = std::make_unique<rawframe::Peer>(l.Accept());
    c->read_hdl = c->write_hdl = h;
    c->select_mode = 1;
    return c;
  }
  // Builds a wake-up message by hand in the layout the tests use. Four 32-bit values start at byte
  // 0: the handle, NISEL_READ, the operation and 0. The data pointer starts at byte 16 and the
  // slot at byte 24, all in host byte order, and the rest of CPIC_WAKEUP_MSG_LEN stays zero.
  static std::vector<unsigned char> Msg(int hdl, int op, void *data, int slot) {
    std::vector<unsigned char> m(CPIC_WAKEUP_MSG_LEN, 0);
    int32_t v[4] = {hdl, NISEL_READ, op, 0};
    memcpy(m.data(), v, sizeof v);
    memcpy(m.data() + 16, &data, sizeof data);
    int32_t s = slot;
    memcpy(m.data() + 24, &s, 4);
    return m;
  }
  std::string dir_;
  FILE *tf_ = nullptr;
  // Read in SetUp; a derived fixture clears it in its constructor, which runs before SetUp.
  bool with_set_ = true;
};

// Nothing has set the select set up yet.
class CpicSelBefore : public CpicSel {
 protected:
  CpicSelBefore() { with_set_ = false; }
};

TEST_F(CpicSelBefore, CallsBeforeSetUp) {
  // The select set, once set up, stays for the process. This check therefore holds only if this
  // test runs before any CpicSel test, as the file's order of registration gives.
  ASSERT_EQ(selset_initialized, 0);
  int h = 4711;
  void *d = &h;
  // A failing call leaves both out parameters as they were: h keeps 4711 and d its pointer.
  EXPECT_EQ(KUV_CMGETNEXTHDL(&h, &d, nullptr), CM_UNSUCCESSFUL);
  EXPECT_EQ(h, 4711);
  EXPECT_EQ(d, &h);
  EXPECT_EQ(KUV_CMUNREGTP3(5, nullptr), CM_UNSUCCESSFUL);
  unsigned char id[] = "00000001";
  EXPECT_EQ(KUV_CMLISTEN3(id, nullptr, nullptr), CM_PARAMETER_ERROR);  // no such conversation
}

TEST_F(CpicSel, TimeoutThenNoHandle) {
  // With nothing armed, the 50 ms listen ends by time-out, reported both as the return value and
  // in rc; the set and its server handle exist afterwards.
  int rc = -1;
  EXPECT_EQ(KUV_CMLISTEN(50, &rc), CM_KUV_TIMEOUT_RETRY);
  EXPECT_EQ(rc, CM_KUV_TIMEOUT_RETRY);
  EXPECT_EQ(selset_initialized, 1);
  EXPECT_NE(server_nihdl, -1);
  int h = 0;
  // After a time-out the list of ready handles is empty, which -1 shows; a null handle pointer is
  // refused as a parameter error.
  EXPECT_EQ(KUV_CMGETNEXTHDL(&h, nullptr, &rc), CM_OK);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(KUV_CMGETNEXTHDL(nullptr, nullptr, &rc), CM_PARAMETER_ERROR);
  EXPECT_NE(Trace().find("timeout after 50 msecs"), std::string::npos);
}

TEST_F(CpicSel, ArmedHandleReportedOnceWithStoredData) {
  rawframe::Listener l;
  std::unique_ptr<rawframe::Peer> p1, p2;
  CONV_PROTO *a = NewConv(l, &p1);
  ASSERT_NE(a, nullptr);
  CONV_PROTO *b = NewConv(l, &p2);
  ASSERT_NE(b, nullptr);
  int da = 1, db = 2;
  // Armed twice before the listener runs: reported once.
  ASSERT_EQ(STISelSet(a, a->read_hdl, &da), 0);
  ASSERT_EQ(STISelSet(a, a->read_hdl, &da), 0);
  ASSERT_EQ(STISelSet(b, b->read_hdl, &db), 0);
  // Arming only posts a message: select_status stays CPIC_SEL_ADD until the listener applies it.
  // The zero listen below does that and sets the status back to 0.
  EXPECT_EQ(a->select_status, CPIC_SEL_ADD);
  EXPECT_TRUE(Ready(0).empty());  // only the wake-up messages so far
  EXPECT_EQ(a->select_status, 0);
  ASSERT_TRUE(p1->SendFrame("x"));
  ASSERT_TRUE(p2->SendFrame("y"));
  std::vector<void *> data;
  std::vector<int> got;
  // Up to 20 listens of one second each, since one listen may hand out only one of the two
  // handles.
  for (int i = 0; i < 20 && got.size() < 2; i++) {
    std::vector<void *> d;
    for (int h : Ready(1000, &d)) got.push_back(h);
    data.insert(data.end(), d.begin(), d.end());
  }
  ASSERT_EQ(got.size(), 2u);
  // Each handle comes back with the data given when it was armed: da for a, db for b.
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(data[i], got[i] == a->read_hdl ? (void *)&da : (void *)&db);
  // Handed out means cleared: no second event without re-arming.
  EXPECT_TRUE(Ready(50).empty());
  // Re-arming a alone brings back a alone; b, not re-armed, stays silent even though its peer's
  // frame was never read.
  ASSERT_EQ(STISelSet(a, a->read_hdl, &da), 0);
  std::vector<int> again;
  for (int i = 0; i < 5 && again.empty(); i++) again = Ready(1000);
  EXPECT_EQ(again, std::vector<int>{a->read_hdl});
}

TEST_F(CpicSel, DeleteClosesOnlyInTheListener) {
  rawframe::Listener l;
  std::unique_ptr<rawframe::Peer> p;
  CONV_PROTO *c = NewConv(l, &p);
  ASSERT_NE(c, nullptr);
  int hdl = c->read_hdl, sock = -1;
  // For a select-mode conversation, close_func does not close the handle but posts a delete, which
  // shows as CPIC_SEL_DELETE.
  ASSERT_EQ(c->close_func(hdl, c->slot), 0);
  EXPECT_EQ(c->select_status, CPIC_SEL_DELETE);
  // The conversation may end at once; its handle stays open meanwhile.
  c->read_hdl = c->write_hdl = -1;
  STIInitConvProto(c, 1);
  // NiHdlToSock succeeding is the check that the handle is still open; after the drain it fails.
  EXPECT_EQ(NiHdlToSock(hdl, &sock), 0);
  Drain();
  EXPECT_NE(NiHdlToSock(hdl, &sock), 0);
  EXPECT_EQ(p->Recv(1, 2000), "");  // the peer sees the end
}

TEST_F(CpicSel, LostMessageRepairedAfterCheckTimeout) {
  rawframe::Listener l;
  std::unique_ptr<rawframe::Peer> p;
  CONV_PROTO *c = NewConv(l, &p);
  ASSERT_NE(c, nullptr);
  int d = 7;
  // With cpic_wakeup_drop set, the arming message is lost, so the status stays CPIC_SEL_ADD and
  // the ready peer is not reported. STICheckSelectMask, given the current time, leaves such an
  // entry alone until it is older than cpic_select_check_timeout seconds. Given a time one second
  // past that, it applies the lost add itself, clears the status and traces the drop.
  cpic_wakeup_drop = 1;
  ASSERT_EQ(STISelSet(c, c->read_hdl, &d), 0);
  ASSERT_TRUE(p->SendFrame("x"));
  EXPECT_TRUE(Ready(100).empty());
  int out = -1;
  // Younger than the check time-out: left alone.
  STICheckSelectMask(time(nullptr), &out);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(c->select_status, CPIC_SEL_ADD);
  STICheckSelectMask(time(nullptr) + cpic_select_check_timeout + 1, &out);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(c->select_status, 0);
  EXPECT_NE(Trace().find("UDP package drop on hdl " + std::to_string(c->read_hdl) + ", reg_hook -1"),
            std::string::npos);
  std::vector<void *> data;
  // After the repair, the handle is reported with the data given at arming.
  EXPECT_EQ(Ready(1000, &data), std::vector<int>{c->read_hdl});
  EXPECT_EQ(data, std::vector<void *>{&d});

  // A lost delete is carried out too, though the slot is free by then.
  int hdl = c->read_hdl, sock = -1;
  cpic_wakeup_drop = 1;
  ASSERT_EQ(c->close_func(hdl, c->slot), 0);
  c->read_hdl = c->write_hdl = -1;
  STIInitConvProto(c, 1);
  // The drained listen cannot close the handle, since its delete was lost; only the check does.
  Drain();
  EXPECT_EQ(NiHdlToSock(hdl, &sock), 0);
  STICheckSelectMask(time(nullptr) + cpic_select_check_timeout + 1, &out);
  EXPECT_NE(NiHdlToSock(hdl, &sock), 0);
  EXPECT_NE(Trace().find("UDP package drop on hdl " + std::to_string(hdl) + ", SelDelete"), std::string::npos);
}

TEST_F(CpicSel, ForgedMessagesChangeNothing) {
  // Each forged message is refused with -1 and changes nothing: neither handle joins cpic_selset
  // and both stay open. The forged cases are a slot past the table, a negative or free slot, a
  // handle of another connection, and a delete that was never posted.
  rawframe::Listener l;
  std::unique_ptr<rawframe::Peer> p;
  CONV_PROTO *c = NewConv(l, &p);
  ASSERT_NE(c, nullptr);
  int stored = 1, forged = 2;
  c->user_data = &stored;
  rawframe::Listener l2;
  NI_HDL foreign = -1;
  ASSERT_EQ(NiHandle("127.0.0.1", std::to_string(l2.port()).c_str(), 5000, &foreign), 0);
  rawframe::Peer other(l2.Accept());
  ASSERT_TRUE(p->SendFrame("x"));
  ASSERT_TRUE(other.SendFrame("y"));
  // The slot after c's is checked to be free rather than assumed to be.
  int free_slot = (int)c->slot + 1;
  ASSERT_FALSE(conv_proto[free_slot].in_use);
  struct Case {
    std::vector<unsigned char> msg;
    const char *what;
  } cases[] = {
      {Msg(c->read_hdl, CPIC_SEL_ADD, &forged, cpic_max_conv), "slot past the table"},
      {Msg(c->read_hdl, CPIC_SEL_ADD, &forged, -1), "negative slot"},
      {Msg(c->read_hdl, CPIC_SEL_ADD, &forged, free_slot), "free slot"},
      {Msg(foreign, CPIC_SEL_ADD, &forged, (int)c->slot), "handle of another connection"},
      {Msg(c->read_hdl, CPIC_SEL_DELETE, nullptr, (int)c->slot), "delete never posted"},
      {Msg(foreign, CPIC_SEL_DELETE, nullptr, free_slot), "delete of a foreign handle"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(STIApplyWakeupMsg(k.msg.data(), (unsigned)k.msg.size()), -1) << k.what;
    EXPECT_FALSE(NiSelIsMember(cpic_selset, c->read_hdl)) << k.what;
    EXPECT_FALSE(NiSelIsMember(cpic_selset, foreign)) << k.what;
  }
  int sock = -1;
  EXPECT_EQ(NiHdlToSock(c->read_hdl, &sock), 0);
  EXPECT_EQ(NiHdlToSock(foreign, &sock), 0);
  // A message cut to 31 bytes is refused even though its fields are valid.
  EXPECT_EQ(STIApplyWakeupMsg(Msg(c->read_hdl, CPIC_SEL_ADD, &forged, (int)c->slot).data(), 31), -1);

  // A valid message hands back the slot's user data, not the message's.
  std::vector<unsigned char> ok = Msg(c->read_hdl, CPIC_SEL_ADD, &forged, (int)c->slot);
  EXPECT_EQ(STIApplyWakeupMsg(ok.data(), (unsigned)ok.size()), 0);
  std::vector<void *> data;
  std::vector<int> got;
  for (int i = 0; i < 5 && got.empty(); i++) got = Ready(1000, &data);
  EXPECT_EQ(got, std::vector<int>{c->read_hdl});
  EXPECT_EQ(data, std::vector<void *>{&stored});
  NiCloseHandle(foreign);
}

// Datagrams that do not come from the process's own wake-up client.
TEST_F(CpicSel, DatagramsFromOtherSocketsIgnored) {
  // A valid ADD message for c is sent to the server handle's address twice: once from a fresh
  // socket of this process and once from a forked child. Both must be ignored: three listens hand
  // out nothing and c's handle never joins the set, though its peer has data waiting.
  rawframe::Listener l;
  std::unique_ptr<rawframe::Peer> p;
  CONV_PROTO *c = NewConv(l, &p);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(p->SendFrame("x"));
  int server_sock = -1;
  ASSERT_EQ(NiHdlToSock(server_nihdl, &server_sock), 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // getsockname gives the address and port that the server's datagram socket is bound to, the
  // target of both sends.
  ASSERT_EQ(getsockname(server_sock, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  std::vector<unsigned char> m = Msg(c->read_hdl, CPIC_SEL_ADD, c, (int)c->slot);
  auto send_from = [&]() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), (ssize_t)m.size());
    close(s);
  };
  send_from();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // The child leaves with _exit, so the exit handlers and stdio buffers copied from the test
    // process do not run twice.
    _exit(0);
  }
  int status = 0;
  // Waiting for the child makes sure its datagram was sent before the listens below.
  waitpid(pid, &status, 0);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(Ready(100).empty());
  EXPECT_FALSE(NiSelIsMember(cpic_selset, c->read_hdl));
}

TEST_F(CpicSel, UnresponsiveComesFirstEveryTime) {
  // An unresponsive conversation is handed out by every KUV_CMGETNEXTHDL call before anything
  // else, without a new listen and without touching the data out-parameter. Once the flag is
  // cleared, the ready conversation comes through.
  rawframe::Listener l;
  std::unique_ptr<rawframe::Peer> p1, p2;
  CONV_PROTO *ready = NewConv(l, &p1);
  ASSERT_NE(ready, nullptr);
  CONV_PROTO *dead = NewConv(l, &p2);
  ASSERT_NE(dead, nullptr);
  int d = 3;
  ASSERT_EQ(STISelSet(ready, ready->read_hdl, &d), 0);
  ASSERT_TRUE(p1->SendFrame("x"));
  dead->unresponsive = 1;
  KUV_CMLISTEN(1000, nullptr);
  for (int i = 0; i < 3; i++) {
    int h = -2;
    void *u = &h;
    EXPECT_EQ(KUV_CMGETNEXTHDL(&h, &u, nullptr), CM_OK);
    EXPECT_EQ(h, dead->read_hdl);
    EXPECT_EQ(u, &h);  // left untouched
  }
  dead->unresponsive = 0;
  std::vector<int> got;
  int h = -2;
  // Up to five rounds, each taking the next handle or, when the list is empty, listening again.
  for (int i = 0; i < 5 && got.empty(); i++) {
    KUV_CMGETNEXTHDL(&h, nullptr, nullptr);
    if (h != -1)
      got.push_back(h);
    else
      KUV_CMLISTEN(1000, nullptr);
  }
  EXPECT_EQ(got, std::vector<int>{ready->read_hdl});
}

TEST_F(CpicSel, Listen3AsksTheGatewayAndArms) {
  // KUV_CMLISTEN3 refuses 32001 and -1 as requested lengths, putting the field name and value in
  // the error text, and accepts 32000. It then sends the partner a RECEIVE request carrying the
  // length and arms the handle. The partner's answer makes the handle ready with the
  // conversation's user data.
  rawframe::Listener l;
  std::unique_ptr<rawframe::Peer> p;
  CONV_PROTO *c = NewConv(l, &p);
  ASSERT_NE(c, nullptr);
  c->established = 1;
  c->buffer_state = BUFFER_EMPTY;
  int d = 9;
  c->user_data = &d;
  int len = 32001, rc = 0;
  unsigned char id[CONV_ID_LEN + 1];
  memcpy(id, c->conv_id, CONV_ID_LEN);
  EXPECT_EQ(KUV_CMLISTEN3(id, &len, &rc), CM_PARAMETER_ERROR);
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("requested_length"), std::string::npos);
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("32001"), std::string::npos);
  len = -1;
  EXPECT_EQ(KUV_CMLISTEN3(id, &len, &rc), CM_PARAMETER_ERROR);
  len = 32000;
  EXPECT_EQ(KUV_CMLISTEN3(id, &len, &rc), CM_OK);
  EXPECT_EQ(c->buffer_state, (uint32_t)BUFFER_LISTEN);
  std::string req;
  ASSERT_TRUE(p->RecvFrame(&req, 5000));
  // In the request, byte 1 holds the message type and bytes 48 to 51 hold the length in big-endian
  // order, 32000 here.
  ASSERT_GE(req.size(), 52u);
  EXPECT_EQ((unsigned char)req[1], 9);  // RECEIVE
  EXPECT_EQ(KuvGetBe32(reinterpret_cast<const unsigned char *>(req.data()) + 48), 32000u);
  ASSERT_TRUE(p->SendFrame("answer"));
  std::vector<void *> data;
  std::vector<int> got;
  for (int i = 0; i < 5 && got.empty(); i++) got = Ready(1000, &data);
  EXPECT_EQ(got, std::vector<int>{c->read_hdl});
  EXPECT_EQ(data, std::vector<void *>{&d});
}

// Posting threads beside the listening thread.
TEST_F(CpicSel, ThreadsPostWhileTheListenerRuns) {
  // Three threads each arm their conversation 100 times while this thread runs 20 zero-time-out
  // passes, so posting and applying overlap.
  rawframe::Listener l;
  constexpr int kThreads = 3;
  std::unique_ptr<rawframe::Peer> peers[kThreads];
  CONV_PROTO *convs[kThreads];
  int data[kThreads];
  for (int i = 0; i < kThreads; i++) {
    convs[i] = NewConv(l, &peers[i]);
    ASSERT_NE(convs[i], nullptr);
  }
  std::vector<std::thread> posters;
  for (int i = 0; i < kThreads; i++)
    posters.emplace_back([&, i] {
      for (int k = 0; k < 100; k++) STISelSet(convs[i], convs[i]->read_hdl, &data[i]);
    });
  for (int k = 0; k < 20; k++) Ready(0);
  for (auto &t : posters) t.join();
  // One message is taken per pass; a full socket buffer loses some, which
  // the check repairs.
  auto pending = [&] {
    ConvLock lock;
    return std::any_of(convs, convs + kThreads, [](CONV_PROTO *c) { return c->select_status != 0; });
  };
  // Up to 400 more passes, stopping as soon as nothing is pending.
  for (int k = 0; k < 400 && pending(); k++) Ready(0);
  int out = 0;
  // Anything still pending after that is repaired by a check dated past the check time-out, after
  // which no status may be left.
  STICheckSelectMask(time(nullptr) + cpic_select_check_timeout + 1, &out);
  EXPECT_EQ(out, 0);
  EXPECT_FALSE(pending());
  for (auto &p : peers) ASSERT_TRUE(p->SendFrame("x"));
  std::vector<int> got;
  std::vector<void *> d;
  // Every conversation must be reported once its peer sends, whatever happened to its messages;
  // both lists are sorted because the order of reporting is not fixed.
  for (int k = 0; k < 20 && got.size() < kThreads; k++)
    for (int h : Ready(1000, &d)) got.push_back(h);
  std::sort(got.begin(), got.end());
  std::vector<int> want;
  for (CONV_PROTO *c : convs) want.push_back(c->read_hdl);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (CONV_PROTO *c : convs) EXPECT_EQ(c->select_status, 0);
}

}  // namespace
