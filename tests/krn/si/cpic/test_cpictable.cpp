// The conversation table: allocation, claiming the lowest free slot, a full
// table, search by local and gateway id, locally unique ids, the
// distributed-trace block, and the default I/O over a real NI connection.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "tests/peers/rawframe.h"

namespace {

class CpicTable : public testing::Test {
protected:
  void SetUp() override {
    ThrProcInit();
    ErrClear();
  }
  void TearDown() override {
    STIFreeConvMem();
    STIGetGlob()->curr_conv = -1;
  }
  // Claims a slot and gives it the gateway id; the local id is made unique.
  static CONV_PROTO *open(const char *gw_id) {
    int slot = -1;
    if (STIGetNewConv("test", &slot) != 0)
      return nullptr;
    CONV_PROTO *c = &conv_proto[slot];
    memcpy(c->gw_conv_id, gw_id, CONV_ID_LEN);
    bool clash = false;
    for (int i = 0; i < cpic_max_conv; i++)
      if (i != slot && conv_proto[i].in_use && (memcmp(conv_proto[i].conv_id, gw_id, CONV_ID_LEN) == 0 ||
                                                memcmp(conv_proto[i].gw_conv_id, gw_id, CONV_ID_LEN) == 0))
        clash = true;
    if (clash)
      STIGenerateNewConvId(c);
    else
      memcpy(c->conv_id, gw_id, CONV_ID_LEN);
    return c;
  }
  static std::string local(const CONV_PROTO *c) { return std::string(c->conv_id, CONV_ID_LEN); }
};

TEST_F(CpicTable, AllocationAndDefaults) {
  EXPECT_EQ(cpic_max_conv, -1);
  ASSERT_EQ(STIAllocConvMem(4), 0);
  EXPECT_EQ(cpic_max_conv, 4);
  EXPECT_EQ(cpic_curr_conv, 0);
  EXPECT_EQ(STIAllocConvMem(3), 0) << "big enough already";
  EXPECT_EQ(STIAllocConvMem(5), CM_RESOURCE_FAILURE_RETRY);
  const CONV_PROTO &c = conv_proto[2];
  EXPECT_EQ(c.slot, 2u);
  EXPECT_EQ(c.gw_hdr_version, 6);
  EXPECT_EQ(std::string(c.conv_id, 8), "        ");
  EXPECT_EQ(c.conn_idx, -1);
  EXPECT_EQ(c.read_hdl, -1);
  EXPECT_EQ(c.write_hdl, -1);
  EXPECT_EQ(c.reg_hook, -1);
  EXPECT_EQ(c.connect_timeout, 60000);
  EXPECT_EQ(c.buffer_state, (unsigned)BUFFER_EMPTY);
  EXPECT_EQ(c.zpc_mode, 2);
  EXPECT_EQ(c.in_use, 0);

  int slot = -1;
  ASSERT_EQ(STIGetNewConv("test", &slot), 0);
  const CONV_PROTO &n = conv_proto[slot];
  EXPECT_EQ(n.timeout, -1);
  ASSERT_NE(n.zpc_data, nullptr);
  EXPECT_EQ(n.zpc_data[0], 1);
  EXPECT_EQ(n.zpc_data[2], 0);    // no partner name
  EXPECT_EQ(n.zpc_data[773], 2);  // mode from the environment
  EXPECT_EQ(n.zpc_data[775], 1);  // initiator
  EXPECT_NE(n.dt, nullptr);
  EXPECT_EQ(n.read_func, &STINiRead);
  EXPECT_STREQ(n.write_func_name, "STINiWrite");
  EXPECT_STREQ(n.close_func_name, "STINiCloseHandle");
  EXPECT_EQ(STIGetGlob()->curr_conv, slot);
}

// A full table gives 20 with error 466; a freed slot is the next one taken,
// the lowest first.
TEST_F(CpicTable, FullTableAndSlotReuse) {
  ASSERT_EQ(STIAllocConvMem(20), 0);
  std::vector<CONV_PROTO *> convs;
  for (int i = 0; i < 20; i++) {
    char id[9];
    snprintf(id, sizeof id, "%08d", i + 1);
    convs.push_back(open(id));
    ASSERT_NE(convs.back(), nullptr);
    EXPECT_EQ(convs.back()->slot, (unsigned)i);
  }
  EXPECT_EQ(cpic_curr_conv, 20);
  int slot = -1;
  ErrClear();
  EXPECT_EQ(STIGetNewConv("test", &slot), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), C_MAX_CONV);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "max no of 20 conversations exceeded");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "CPIC (TCP/IP)");

  STIInitConvProto(convs[12], 1);
  STIInitConvProto(convs[5], 1);
  EXPECT_EQ(cpic_curr_conv, 18);
  EXPECT_EQ(cpic_peak_conv, 20);
  ASSERT_EQ(STIGetNewConv("test", &slot), 0);
  EXPECT_EQ(slot, 5);
  ASSERT_EQ(STIGetNewConv("test", &slot), 0);
  EXPECT_EQ(slot, 12);
  EXPECT_EQ(STIGetNewConv("test", &slot), CM_PRODUCT_SPECIFIC_ERROR);
}

TEST_F(CpicTable, ClashingGatewayIds) {
  ASSERT_EQ(STIAllocConvMem(10), 0);
  CONV_PROTO *a = open("00000001");
  CONV_PROTO *b = open("00000001");
  CONV_PROTO *c = open("00000001");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(local(a), "00000001");
  EXPECT_EQ(local(b), "10000001");
  EXPECT_EQ(local(c), "20000001");
  EXPECT_EQ(std::string(c->gw_conv_id, 8), "00000001") << "the gateway keeps its id";

  CONV_PROTO *q1 = open("QRSTUVWX");
  CONV_PROTO *q2 = open("QRSTUVWX");
  EXPECT_EQ(local(q1), "QRSTUVWX");
  EXPECT_EQ(local(q2), "0RSTUVWX");

  // The changes of one position stay while the next is tried: all ten
  // values of the first digit are taken, so the second one moves.
  STIFreeConvMem();
  ASSERT_EQ(STIAllocConvMem(30), 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; i++)
    ids.push_back(local(open("90000000")));
  EXPECT_EQ(ids[0], "90000000");
  EXPECT_EQ(ids[1], "00000000");
  EXPECT_EQ(ids[9], "80000000");
  EXPECT_EQ(ids[10], "91000000") << "first position back at 9 after ten steps, second raised";
  EXPECT_EQ(ids[11], "92000000");
}

// When all 80 positional candidates are taken, the counter gives the id.
TEST_F(CpicTable, CounterWhenEveryCandidateIsTaken) {
  ASSERT_EQ(STIAllocConvMem(100), 0);
  // The gateway id and its 80 candidates.
  char id[9] = "00000000";
  std::vector<std::string> taken = {id};
  for (int pos = 0; pos < 8; pos++)
    for (int step = 0; step < 10; step++) {
      id[pos] = id[pos] == '9' ? '0' : (char)(id[pos] + 1);
      taken.push_back(id);
    }
  for (const std::string &t : taken) {
    int slot;
    ASSERT_EQ(STIGetNewConv("test", &slot), 0);
    memcpy(conv_proto[slot].conv_id, t.data(), 8);
    memcpy(conv_proto[slot].gw_conv_id, t.data(), 8);
  }
  conv_id_counter = 0;
  int slot;
  ASSERT_EQ(STIGetNewConv("test", &slot), 0);
  memcpy(conv_proto[slot].gw_conv_id, "00000000", 8);
  STIGenerateNewConvId(&conv_proto[slot]);
  // 1 to 9 and 10 are candidates of the last two positions.
  EXPECT_EQ(local(&conv_proto[slot]), "00000011");
  EXPECT_EQ(conv_id_counter, 11);
  conv_id_counter = 99999999;
  memcpy(conv_proto[slot].conv_id, "        ", 8);
  STIGenerateNewConvId(&conv_proto[slot]);
  EXPECT_EQ(local(&conv_proto[slot]), "00000011") << "the counter wraps to 1";
}

TEST_F(CpicTable, Search) {
  ASSERT_EQ(STIAllocConvMem(5), 0);
  CONV_PROTO *a = open("AAAAAAAA");
  CONV_PROTO *b = open("BBBBBBBB");
  open("AAAAAAAA"); // local id 0AAAAAAA, gateway id AAAAAAAA
  ErrClear();
  EXPECT_EQ(STISearchConv(nullptr, 1, 1), nullptr);
  EXPECT_FALSE(ErrIsAInfo()) << "a null id records nothing";

  EXPECT_EQ(STISearchConv("BBBBBBBB", 1, 0), b);
  EXPECT_EQ(STIGetGlob()->curr_conv, (int)b->slot) << "found by scan, made current";
  EXPECT_EQ(STISearchConv("AAAAAAAA", 1, 0), a);
  EXPECT_EQ(STISearchConv("0AAAAAAA", 0, 0)->slot, 2u);
  // By gateway id: the current conversation first, then a scan of local ids,
  // then of gateway ids.
  STIGetGlob()->curr_conv = 2;
  EXPECT_EQ(STISearchConv("AAAAAAAA", 0, 1)->slot, 2u);
  EXPECT_EQ(STIGetGlob()->curr_conv, 2) << "a gateway search leaves the current one";
  EXPECT_EQ(STISearchConv("CCCCCCCC", 0, 1), nullptr);
  EXPECT_FALSE(ErrIsAInfo());
  EXPECT_EQ(STISearchConv("CCCCCCCC", 1, 0), nullptr);
  EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), C_NO_CONV);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "no conversation found with id CCCCCCCC");
  // A freed slot is not found any more, not even as the current one.
  STIGetGlob()->curr_conv = (int)b->slot;
  STIInitConvProto(b, 1);
  EXPECT_EQ(STISearchConv("BBBBBBBB", 0, 1), nullptr);
}

TEST_F(CpicTable, BufferStatesAndDistributedTrace) {
  char buf[64];
  EXPECT_STREQ(STICpicBufferStateText(0, buf), "BUFFER_DISABLED");
  EXPECT_STREQ(STICpicBufferStateText(7, buf), "BUFFER_LISTEN3");
  EXPECT_STREQ(STICpicBufferStateText(9, buf), "9");
  EXPECT_STREQ(STICpicBufferStateText(1, nullptr), "");

  ASSERT_EQ(STIAllocConvMem(2), 0);
  CONV_PROTO *c = open("DTDTDTDT");
  DISTRIBUTED_TRACING_1 dt = {};
  dt.version = 3;
  memcpy(dt.creator_id, "J\xE4VA\0\0\0\0", 8);
  memset(dt.root_id, 0xAB, 16);
  memset(dt.connection_id, 0xCD, 16);
  dt.counter = 0x01020304;
  STICreateDt("test", &dt, c);
  EXPECT_EQ(c->dt->version, 3);
  EXPECT_EQ(std::string(c->dt->creator_id, 8), "J#VA    ");
  EXPECT_EQ(c->dt->root_id[15], 0xAB);
  EXPECT_EQ(c->dt->connection_id[0], 0xCD);
  const unsigned char be[] = {1, 2, 3, 4};
  EXPECT_EQ(memcmp(c->dt->counter, be, 4), 0);

  STICreateDt("test", nullptr, c);
  EXPECT_EQ(c->dt->version, 1);
  EXPECT_EQ(std::string(c->dt->creator_id, 8), "CPIC    ");
  std::string conn(reinterpret_cast<char *>(c->dt->connection_id), 16);
  EXPECT_EQ(conn.substr(0, 8), conn.substr(8)) << conn;
  const unsigned char one[] = {0, 0, 0, 1};
  EXPECT_EQ(memcmp(c->dt->counter, one, 4), 0);
  EXPECT_EQ(sizeof(CPIC_DT), (size_t)CPIC_DT_LEN);
}

TEST_F(CpicTable, LocalAddressStillInitial) { EXPECT_EQ(STISetLocalAddr(), 0); }

// The default functions carry one message each way over a real NI
// connection to a peer on plain sockets, and close the handle.
TEST_F(CpicTable, DefaultIoOverNi) {
  ASSERT_EQ(NiInit(), 0);
  ASSERT_EQ(STIAllocConvMem(2), 0);
  CONV_PROTO *c = open("IOIOIOIO");
  rawframe::Listener listener;
  NI_HDL h = -1;
  ASSERT_EQ(NiHandle("127.0.0.1", std::to_string(listener.port()).c_str(), 5000, &h), 0);
  rawframe::Peer peer(listener.Accept());
  ASSERT_TRUE(peer.ok());
  c->read_hdl = c->write_hdl = h;

  char out[] = "request from the client";
  int written = -1;
  ASSERT_EQ(c->write_func(c->write_hdl, out, (int)strlen(out), 5000, &written, c->slot), 0);
  EXPECT_EQ(written, (int)strlen(out));
  std::string got;
  ASSERT_TRUE(peer.RecvFrame(&got));
  EXPECT_EQ(got, out);

  ASSERT_TRUE(peer.Send(rawframe::Frame("answer of the gateway")));
  char in[64];
  int read = -1;
  ASSERT_EQ(c->read_func(c->read_hdl, in, sizeof in, 5000, &read, c->slot), 0);
  EXPECT_EQ(std::string(in, (size_t)read), "answer of the gateway");
  // Nothing more: a short time-out ends the read with the NI code.
  EXPECT_EQ(c->read_func(c->read_hdl, in, sizeof in, 10, &read, c->slot), NIETIMEOUT);

  EXPECT_EQ(c->close_func(c->read_hdl, c->slot), 0);
  EXPECT_EQ(c->close_func(-1, c->slot), 0) << "no handle: nothing to close";
  EXPECT_NE(c->close_func(h, c->slot), 0) << "the handle is gone";
  EXPECT_EQ(peer.Recv(1, 2000), "") << "the peer sees the close";
  NiExit();
}

// Claims and releases from several threads never hand one slot out twice.
TEST_F(CpicTable, ClaimsFromSeveralThreads) {
  ASSERT_EQ(STIAllocConvMem(64), 0);
  auto work = [](int *failures) {
    for (int i = 0; i < 2000; i++) {
      int slot = -1;
      if (STIGetNewConv("thread", &slot) != 0)
        continue;
      CONV_PROTO *c = &conv_proto[slot];
      if (c->user_data != nullptr)
        (*failures)++;
      c->user_data = c;
      c->user_data = nullptr;
      STIInitConvProto(c, 1);
    }
  };
  int f1 = 0, f2 = 0, f3 = 0;
  std::thread a(work, &f1), b(work, &f2), d(work, &f3);
  a.join();
  b.join();
  d.join();
  EXPECT_EQ(f1 + f2 + f3, 0);
  EXPECT_EQ(cpic_curr_conv, 0);
  EXPECT_GE(cpic_peak_conv, 1);
}

} // namespace
