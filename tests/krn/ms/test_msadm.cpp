// Counters, client administration and server queries against the test
// message server, which checks every request byte; the forms on the
// default connection and on handles; the request forms written into a
// caller buffer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "krn/ms/msxx.h"
#include "krn/ms/msxxop.h"
#include "tests/krn/ms/msopfix.h"

namespace {

using namespace msopfix;

// Builds the 52-byte counter request: the header opcode, 0, 1, 1, the uuid zero-padded to 40
// bytes, the value as a big-endian 32-bit number, then three zero bytes and the option byte.
// Example: Counter(36, "uuid-1", 0, 7) gives 36, 0, 1, 1, "uuid-1" with 34 zero bytes, four zero
// bytes, then 0, 0, 0, 7.
std::string Counter(int opcode, const std::string &uuid, uint32_t value, int option = 0) {
  return Bytes({opcode, 0, 1, 1}) + Field(uuid, 40) + Be32(value) + Bytes({0, 0, 0, option});
}
// Builds the 44-byte head of the client administration requests: the opcode, 0, the version and 0,
// then the client name zero-padded to 40 bytes. Each caller appends its own tail.
std::string Admin(int opcode, int version, const std::string &name) {
  return Bytes({opcode, 0, version, 0}) + Field(name, 40);
}

// Each builder writes into a buffer filled with 0xee. It must return 0 and a positive length, the
// bytes up to that length must equal the expected request, and the byte just past it must still be
// 0xee.
TEST(MsAdmBuffers, RequestBytes) {
  char uuid[MS_UUID_LEN + 1] = "uuid-1";
  // Exactly 40 characters, so the uuid fills its field with no terminator inside it; Field cuts
  // the array's terminator off the expected bytes.
  char uuid40[] = "0123456789012345678901234567890123456789";
  struct Case {
    const char *what;
    std::function<int(unsigned char *, int *)> build;
    std::string expected;
  } cases[] = {
      {"create", [&](unsigned char *b, int *l) { return MsCreateCounterBuf(uuid, 0, 0x107, b, l); },
       Counter(36, "uuid-1", 0, 7)},
      {"create, 40 characters", [&](unsigned char *b, int *l) { return MsCreateCounterBuf(uuid40, 5, 0, b, l); },
       Counter(36, uuid40, 5)},
      {"delete", [&](unsigned char *b, int *l) { return MsDeleteCounterBuf(uuid, b, l); }, Counter(37, "uuid-1", 0)},
      {"increment", [&](unsigned char *b, int *l) { return MsIncrementCounterBuf(uuid, 3, b, l); },
       Counter(38, "uuid-1", 3)},
      {"decrement", [&](unsigned char *b, int *l) { return MsDecrementCounterBuf(uuid, 4, b, l); },
       Counter(39, "uuid-1", 4)},
      {"register", [&](unsigned char *b, int *l) { return MsRegisterCounterBuf(uuid, 9, b, l); },
       Counter(40, "uuid-1", 9)},
      {"read", [&](unsigned char *b, int *l) { return MsGetCounterBuf(uuid, b, l); }, Counter(41, "uuid-1", 0)},
      {"list", [&](unsigned char *b, int *l) { return MsLstCounterBuf(b, l); }, Bytes({42, 0, 1, 1})},
      {"NI trace on", [&](unsigned char *b, int *l) { return MsSetNiTraceBuf("app", 7, b, l); },
       Admin(63, 1, "app") + Bytes({0, 1, 0, 1})},
      {"NI trace read", [&](unsigned char *b, int *l) { return MsGetNiTraceBuf("app", b, l); },
       Admin(63, 1, "app") + Bytes({0, 0, 0, 0})},
      {"disconnect", [&](unsigned char *b, int *l) { return MsDiscClientBuf("app", b, l); },
       Admin(46, 4, "app") + std::string(120, '\0')},
      {"hard shutdown", [&](unsigned char *b, int *l) { return MsShutdownClientBuf("app", 0, nullptr, b, l); },
       Admin(47, 4, "app") + std::string(120, '\0')},
      {"soft shutdown", [&](unsigned char *b, int *l) { return MsShutdownClientBuf("app", 1, "", b, l); },
       Admin(48, 4, "app") + std::string(120, '\0')},
      {"test shutdown with reason",
       [&](unsigned char *b, int *l) { return MsShutdownClientBuf("app", 2, "0123456789", b, l); },
       Admin(74, 4, "app") + std::string(120, '\0') + Be16(10) + "0123456789" + Bytes({0})},
      {"dump of a client", [&](unsigned char *b, int *l) { return MsDumpBuf("app", 5, 3, b, l); },
       Bytes({30, 0, 1, 1, 2, 0, 0, 0}) + Be16(0xffff) + Be16(3) + Field("app", 40)},
      {"dump of a server", [&](unsigned char *b, int *l) { return MsDump2Buf(nullptr, 5, 27, 1, b, l); },
       Bytes({30, 0, 1, 1, 1, 0, 0, 0}) + Be16(5) + Be16(27) + std::string(40, '\0')},
      {"reload", [&](unsigned char *b, int *l) { return MsReloadFileBuf(0x101, b, l); },
       Bytes({31, 0, 1, 1, 1, 0, 0, 0})},
      {"statistics", [&](unsigned char *b, int *l) { return MsGetStatistikBuf(b, l); }, Bytes({17, 0, 3, 1})},
      {"open requests", [&](unsigned char *b, int *l) { return MsLstOpenRequestsBuf(b, l); }, Bytes({20, 0, 1, 1})},
  };
  // Large enough for the longest expected request, the shutdown with a reason: 44 + 120 + 2 + 10 +
  // 1 = 177 bytes.
  unsigned char buf[2048];
  for (const Case &c : cases) {
    int len = -1;
    // The refill before each case makes the sentinel check below catch a write past the returned
    // length.
    memset(buf, 0xee, sizeof buf);
    ASSERT_EQ(c.build(buf, &len), 0) << c.what;
    ASSERT_GT(len, 0) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(len)), c.expected) << c.what;
    // One byte past the request must be untouched.
    EXPECT_EQ(buf[len], 0xee) << c.what;
  }
  // Refused, nothing written.
  char uuid41[] = "01234567890123456789012345678901234567890";
  // One character longer than the 40-byte name field.
  const std::string name41(41, 'n');
  struct Refusal {
    const char *what;
    std::function<int(unsigned char *, int *)> build;
    int rc;
  } refusals[] = {
      {"uuid of 41", [&](unsigned char *b, int *l) { return MsGetCounterBuf(uuid41, b, l); }, MSOP_EINVAL},
      {"no uuid", [&](unsigned char *b, int *l) { return MsDeleteCounterBuf(nullptr, b, l); }, MSOP_EINVAL},
      {"negative init", [&](unsigned char *b, int *l) { return MsCreateCounterBuf(uuid, -1, 0, b, l); }, MSOP_EINVAL},
      {"negative step", [&](unsigned char *b, int *l) { return MsDecrementCounterBuf(uuid, -1, b, l); }, MSOP_EINVAL},
      {"negative threshold", [&](unsigned char *b, int *l) { return MsRegisterCounterBuf(uuid, -5, b, l); },
       MSOP_EINVAL},
      {"shutdown type 3", [&](unsigned char *b, int *l) { return MsShutdownClientBuf("app", 3, nullptr, b, l); },
       MSOP_EINVAL},
      {"reason of 1025", [&](unsigned char *b, int *l) {
         // The std::string temporary lives until the end of the full expression, so the pointer
         // stays valid for the whole call.
         return MsShutdownClientBuf("app", 0, std::string(1025, 'r').c_str(), b, l);
       }, MSOP_EINVAL},
      {"dump action 0", [&](unsigned char *b, int *l) { return MsDumpBuf(nullptr, 0, 0, b, l); },
       MSOP_UNKNOWN_DUMP_REQ},
      {"dump action 28", [&](unsigned char *b, int *l) { return MsDumpBuf(nullptr, 0, 28, b, l); },
       MSOP_UNKNOWN_DUMP_REQ},
      {"dump name of 41", [&](unsigned char *b, int *l) { return MsDumpBuf(name41.c_str(), 0, 1, b, l); },
       MSOP_EINVAL},
      {"reload type 16", [&](unsigned char *b, int *l) { return MsReloadFileBuf(16, b, l); }, MSOP_EINVAL},
  };
  // A refused request must return its code and leave the length at its starting -1.
  for (const Refusal &r : refusals) {
    int len = -1;
    EXPECT_EQ(r.build(buf, &len), r.rc) << r.what;
    EXPECT_EQ(len, -1) << r.what;
  }
}

// MsOp supplies conn_, the OPS login and logout steps and Session.
class MsAdm : public MsOp {};

TEST_F(MsAdm, Counters) {
  // The create request carries an empty uuid, value 0 and option 1, matching
  // MsICreateCounter(&conn_, uuid, 0, 1, ...) with an empty uuid.
  const std::string create = Counter(36, "", 0, 1);
  const std::string get = Counter(41, "uuid-1", 0);
  // A full read reply of 52 bytes: the two numbers after the uuid, 7 and 9, come back as a and b.
  const std::string getReply = Bytes({41, 0, 1, 1}) + Field("uuid-1", 40) + Be32(7) + Be32(9);
  const std::string list = Counter(42, "", 0);
  // The list reply holds 3 and 5 after the 40 zero bytes and then a single 48-byte entry "c1". The
  // test expects first 3 and count 1, and the trace line "(3/5)".
  const std::string listReply = Bytes({42, 0, 1, 1}) + std::string(40, '\0') + Be32(3) + Be32(5) + Field("c1", 48);
  // The steps are consumed in call order. The lone Request(get) without a Reply is matched by the
  // call that does not wait. Each Cuts step answers the requests of the loops below, one per
  // length from 4 to 51.
  Session({Request(create), Reply(Bytes({36, 0, 1, 1}) + Field("srv-assigned", 40) + Be32(0)),
           Request(Counter(38, "uuid-1", 2)), Reply(Bytes({38, 0, 1, 1}) + Field("uuid-1", 40) + Be32(9)),
           Request(get), Reply(getReply), Request(get), Reply(Bytes({41, 21, 1, 1})), Request(get),
           Cuts(get, getReply, 4, 52), Request(list), Reply(listReply), Request(list), Reply(Bytes({42, 22, 1, 1})),
           Cuts(list, listReply, 4, 52)},
          [&] {
            // The server's uuid comes back into the caller's buffer.
            char uuid[MS_UUID_LEN + 1] = {};
            // An empty uuid asks the server for one; the assigned id is written back into uuid.
            ASSERT_EQ(MsICreateCounter(&conn_, uuid, 0, 1, 1, 5000, nullptr, nullptr), 0);
            EXPECT_STREQ(uuid, "srv-assigned");
            strcpy(uuid, "uuid-1");
            // The reply's value 9 is only traced, as the check of "(9)" below shows.
            EXPECT_EQ(MsIIncrementCounter(&conn_, uuid, 2, 1, 5000, nullptr, nullptr), 0);
            int a = -1, b = -1;
            ASSERT_EQ(MsIGetCounter(&conn_, uuid, &a, &b, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(a, 7);
            EXPECT_EQ(b, 9);
            // A reply whose second byte is 21 is expected to give MSOP_COUNTER_NOTFOUND, and both
            // outputs are zeroed even though the call had filled them before.
            EXPECT_EQ(MsIGetCounter(&conn_, uuid, &a, &b, 1, 5000, nullptr, nullptr), MSOP_COUNTER_NOTFOUND);
            EXPECT_EQ(a, 0);
            EXPECT_EQ(b, 0);
            // Without waiting the outputs are not touched.
            a = b = 5;
            // With wait 0 and timeout 0 only the request is sent. The result is that of the send,
            // and a and b keep their 5.
            EXPECT_EQ(MsIGetCounter(&conn_, uuid, &a, &b, 0, 0, nullptr, nullptr), 0);
            EXPECT_EQ(a, 5);
            EXPECT_EQ(b, 5);
            // Every reply shorter than the full 52 bytes must fail with MSOP_EINVAL and reset both
            // outputs. Starting them at 5 makes a left-over value show up in the sum.
            for (int k = 4; k < 52; ++k) {
              a = b = 5;
              EXPECT_EQ(MsIGetCounter(&conn_, uuid, &a, &b, 1, 5000, nullptr, nullptr), MSOP_EINVAL) << k;
              EXPECT_EQ(a + b, 0) << k;
            }
            // Failed reads must not touch the caller's uuid.
            EXPECT_STREQ(uuid, "uuid-1");
            int first = -1, count = -1;
            unsigned char *entries = nullptr;
            ASSERT_EQ(MsILstCounter(&conn_, &first, &count, &entries, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(first, 3);
            EXPECT_EQ(count, 1);
            ASSERT_NE(entries, nullptr);
            // entries points at the first 48-byte entry; its zero padding lets it be read as the
            // text "c1".
            EXPECT_STREQ(reinterpret_cast<char *>(entries), "c1");
            // Second byte 22 in the reply maps to MSOP_COUNTER_DELETED, and first and count are
            // cleared.
            EXPECT_EQ(MsILstCounter(&conn_, &first, &count, &entries, 1, 5000, nullptr, nullptr),
                      MSOP_COUNTER_DELETED);
            EXPECT_EQ(first + count, 0);
            // Each list reply cut to 4 to 51 bytes is refused and both outputs are reset.
            for (int k = 4; k < 52; ++k) {
              first = count = 5;
              EXPECT_EQ(MsILstCounter(&conn_, &first, &count, &entries, 1, 5000, nullptr, nullptr), MSOP_EINVAL) << k;
              EXPECT_EQ(first + count, 0) << k;
            }
          });
  const std::string t = Trace();
  EXPECT_NE(t.find("MsCreateCounter : received counter id srv-assigned (#0)"), std::string::npos) << t;
  EXPECT_NE(t.find("MsIncrementCounter : received counter id >uuid-1< (9)"), std::string::npos) << t;
  EXPECT_NE(t.find("MsLstCounter : received counter (3/5)"), std::string::npos) << t;
}

TEST_F(MsAdm, Administration) {
  // 2001:db8::2 as 16 bytes; the trace must show it in that text form.
  const NI_NODEADDR v6 = {{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
  const unsigned char v4[4] = {10, 1, 2, 3};
  // The read form of the NI trace request ends in four zero bytes; the reply's last byte 1 is the
  // state reported back.
  const std::string trace = Admin(63, 1, "app") + Bytes({0, 0, 0, 0});
  const std::string traceReply = Admin(63, 1, "app") + Bytes({0, 0, 0, 1});
  // The address change carries opcode 6, version 2, the IPv4 bytes and then the 16 IPv6 bytes. The
  // keepalive (33) is expected with header flag 1 and gets no reply.
  Session({Request(Bytes({6, 0, 2, 0, 10, 1, 2, 3}) + std::string(reinterpret_cast<const char *>(v6.addr), 16)),
           Reply(Bytes({6, 0, 2, 0})),
           Request(Bytes({33, 0, 1, 0}), 1),
           Request(Admin(63, 1, "app") + Bytes({0, 1, 0, 0})), Reply(Bytes({63, 0, 1, 0})),
           Request(trace), Reply(traceReply), Cuts(trace, traceReply, 4, 48),
           Request(Admin(46, 4, "app") + std::string(120, '\0')), Reply(Bytes({46, 0, 4, 0})),
           Request(Admin(48, 4, "app") + std::string(120, '\0')), Reply(Bytes({48, 4, 4, 0})),
           Request(Admin(47, 4, "app") + std::string(120, '\0') + Be16(10) + "0123456789" + Bytes({0})),
           Reply(Bytes({47, 0, 4, 0}))},
          [&] {
            EXPECT_EQ(MsIChangeMyIPAddress(&conn_, &v6, v4, 1, 5000), 0);
            // A keepalive goes with the caller's header flag.
            EXPECT_EQ(MsISendKeepalive(&conn_, 0, 5000, MS_ONE_WAY), 0);
            // The switching call must leave the state output alone; 9 would show any write.
            unsigned char state = 9;
            EXPECT_EQ(MsISetGetNiTrace(&conn_, "app", 0, 1, &state, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(state, 9);
            // Reading returns the last byte of traceReply.
            ASSERT_EQ(MsISetGetNiTrace(&conn_, "app", 0, 0, &state, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(state, 1);
            state = 7;
            // Cut NI trace replies fail with MSOP_EINVAL but, unlike the counter reads, leave
            // state at its 7.
            for (int k = 4; k < 48; ++k)
              EXPECT_EQ(MsISetGetNiTrace(&conn_, "app", 0, 0, &state, 1, 5000, nullptr, nullptr), MSOP_EINVAL) << k;
            EXPECT_EQ(state, 7);
            EXPECT_EQ(MsIDiscClient(&conn_, "app", 1, 5000, nullptr, nullptr), 0);
            // Type 1 is the soft shutdown (opcode 48); the reply's second byte 4 yields
            // MSOP_UNKNOWN_CLIENT.
            EXPECT_EQ(MsIShutdownClient(&conn_, "app", 1, "", 1, 5000, nullptr, nullptr), MSOP_UNKNOWN_CLIENT);
            // Type 0 with a reason sends opcode 47 followed by the big-endian length, the text and
            // a zero byte.
            EXPECT_EQ(MsIShutdownClient(&conn_, "app", 0, "0123456789", 1, 5000, nullptr, nullptr), 0);
          });
  const std::string t = Trace();
  EXPECT_NE(t.find("MsIChangeMyIPAddress : change my IPv6 address to 2001:db8::2"), std::string::npos) << t;
  EXPECT_NE(t.find("MsIChangeMyIPAddress : change my IPv4 address to 10.1.2.3"), std::string::npos) << t;
  EXPECT_NE(t.find("MsSetGetNiTrace : ni trace for app switched off \n"), std::string::npos) << t;
  EXPECT_NE(t.find("MsSetGetNiTrace : ni trace for app is on \n"), std::string::npos) << t;
  // Its own failure line in place of the common one.
  const size_t failed = t.find("MsIShutdownClient : failed ");
  ASSERT_NE(failed, std::string::npos) << t;
  EXPECT_EQ(t.compare(failed, 31, "MsIShutdownClient : failed (rc="), 0) << t;
  EXPECT_EQ(t.find("MsIShutdownClient : failed ", failed + 1), std::string::npos) << t;
  EXPECT_NE(t.find("MsIShutdownClient : app sent shutdown succesfully"), std::string::npos) << t;
}

TEST_F(MsAdm, ServerQueries) {
  // A dump request without a client name: 40 zero bytes, server number 0 and action 4.
  const std::string dump = Bytes({30, 0, 1, 1, 2, 0, 0, 0}) + Be16(0) + Be16(4) + std::string(40, '\0');
  // The same dump form with action 21 is what the cluster statistics calls send.
  const std::string stats = Bytes({30, 0, 1, 1, 2, 0, 0, 0}) + Be16(0) + Be16(21) + std::string(40, '\0');
  const std::string open = Bytes({20, 0, 1, 1}) + std::string(48, '\0');
  // The open-request replies differ only in length: 176 bytes of data must give 2 entries, 87
  // bytes none, and second byte 19 an error.
  Session({Request(dump), Reply(Bytes({30, 0, 1, 1}) + std::string(100, 'd')), Request(dump),
           Reply(Bytes({30, 0, 1, 1})), Request(stats), Reply(Bytes({30, 0, 1, 1}) + std::string(100, 's')),
           Request(stats), Reply(Bytes({30, 0, 1, 1}) + "abc"), Request(stats), Reply(Bytes({30, 3, 1, 1})),
           Request(Bytes({31, 0, 1, 1, 2, 0, 0, 0})), Reply(Bytes({31, 0, 1, 1})),
           Request(Bytes({17, 0, 3, 1})), Reply(Bytes({17, 0, 3, 1, 0xab, 0xcd})),
           Request(open), Reply(Bytes({20, 0, 1, 1}) + std::string(176, 'o')), Request(open),
           Reply(Bytes({20, 0, 1, 1}) + std::string(87, 'o')), Request(open), Reply(Bytes({20, 19, 1, 1}))},
          [&] {
            char *text = nullptr;
            int len = -1;
            // The dump text comes back with its length, here the 100 data bytes of the reply.
            ASSERT_EQ(MsIDump(&conn_, nullptr, 0, 4, 2, &text, &len, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(len, 100);
            EXPECT_EQ(std::string(text), std::string(100, 'd'));
            // An empty name sends the same request as no name; a reply of only the header gives
            // length 0 and an empty text.
            ASSERT_EQ(MsIDump(&conn_, "", 0, 4, 2, &text, &len, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(len, 0);
            EXPECT_STREQ(text, "");
            // Always terminated within the capacity.
            char buf[10];
            memset(buf, 'x', sizeof buf);
            // With capacity 10 the 100 's' of the reply are cut to 9 characters and a terminator.
            ASSERT_EQ(MsIGetJ2EEClusterStatistics(&conn_, buf, sizeof buf), 0);
            EXPECT_STREQ(buf, "sssssssss");
            ASSERT_EQ(MsIGetJ2EEClusterStatistics(&conn_, buf, sizeof buf), 0);
            EXPECT_STREQ(buf, "abc");
            // A reply whose second byte is 3 returns 3.
            EXPECT_EQ(MsIGetJ2EEClusterStatistics(&conn_, buf, sizeof buf), 3);
            // A null buffer or zero capacity is refused with MSEINVAL, and no request goes out,
            // since the script holds only three statistics exchanges.
            EXPECT_EQ(MsIGetJ2EEClusterStatistics(&conn_, nullptr, 10), MSEINVAL);
            EXPECT_EQ(MsIGetJ2EEClusterStatistics(&conn_, buf, 0), MSEINVAL);
            EXPECT_EQ(MsIReloadFile(&conn_, 2, 1, 5000, nullptr, nullptr), 0);
            unsigned char *block = nullptr;
            // block starts after the 4-byte header, so block[0] is the 0xab following it, while
            // the trace reports the 6 bytes of the whole reply.
            ASSERT_EQ(MsIGetStatistik(&conn_, &block, 1, 5000, nullptr, nullptr), 0);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block[0], 0xab);
            int count = -1;
            unsigned char *entries = nullptr;
            ASSERT_EQ(MsILstOpenRequests(&conn_, &count, &entries, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(count, 2);
            ASSERT_NE(entries, nullptr);
            EXPECT_EQ(entries[0], 'o');
            ASSERT_EQ(MsILstOpenRequests(&conn_, &count, &entries, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(count, 0);
            // Second byte 19 gives MSOP_NOTSET and clears both count and entries.
            EXPECT_EQ(MsILstOpenRequests(&conn_, &count, &entries, 1, 5000, nullptr, nullptr), MSOP_NOTSET);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(entries, nullptr);
          });
  const std::string t = Trace();
  EXPECT_NE(t.find("MsReloadFile: ok"), std::string::npos) << t;
  EXPECT_NE(t.find("MsGetStatistik: ok (6 bytes)"), std::string::npos) << t;
}

// The forms without a connection argument work on the default connection.
TEST_F(MsAdm, DefaultConnection) {
  // The head of a property request: opcode 68, an empty client name and property 4. Value requests
  // add the name length, the name padded to 100 bytes and two zero bytes.
  const std::string prop = Bytes({68, 0, 1, 0}) + std::string(40, '\0') + Be32(4);
  auto valueRequest = [&](const std::string &name) {
    return Request(prop + Be32(static_cast<uint32_t>(name.size())) + Field(name, 100) + Bytes({0, 0}));
  };
  auto valueReply = [&](const std::string &name, const std::string &value) {
    return Reply(prop + Be32(static_cast<uint32_t>(name.size())) + Field(name, 100) +
                 Be32(static_cast<uint32_t>(value.size())) + value);
  };
  // Property 8 of client "app". The reply keeps the first 48 bytes and then sends 4, 2 and "info".
  const std::string tcpGet = Bytes({68, 0, 1, 0}) + Field("app", 40) + Be32(8) + Be32(0) + Be32(1);
  const std::string stats = Bytes({30, 0, 1, 1, 2, 0, 0, 0}) + Be16(0) + Be16(21) + std::string(40, '\0');
  const NI_NODEADDR mapped = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}};
  const std::string addr(reinterpret_cast<const char *>(mapped.addr), 16);
  // An IPv4-mapped address also goes as the IPv4 address.
  const std::string vhost = Bytes({67, 0, 1, 0}) + Field("app", 40) + Be32(2) +
                            Record(2, 3200, Bytes({10, 0, 0, 7}), "app", "", "vh", "VHOST=1", addr);
  // Property 3: the IPv4 bytes followed by the IPv6 bytes.
  const std::string alt = Bytes({67, 0, 1, 0}) + Field("app", 40) + Be32(3) + Bytes({10, 0, 0, 7}) + addr;
  // The two one-way requests get no reply. Of the two ms_subsystem_state value requests in a row,
  // the first is the call that does not wait.
  mspeer::Peer peer(Script({{kLogin, kAccept, Request(vhost, 1), Request(alt, 1),
                             Request(Bytes({69, 0, 1, 0}) + std::string(40, '\0') + Be32(8) + Be32(0) + Be32(1)),
                             Reply(Bytes({69, 0, 1, 0})), Request(tcpGet),
                             Reply(tcpGet.substr(0, 48) + Be32(4) + Be32(2) + "info"),
                             valueRequest("ms_subsystem_state"), valueRequest("ms_subsystem_state"),
                             valueReply("ms_subsystem_state", "1"), valueRequest("ms_suspended"),
                             valueReply("ms_suspended", "1"), valueRequest("ms_suspended"),
                             valueReply("ms_suspended", "0"),
                             Request(Bytes({67, 0, 1, 0}) + std::string(40, '\0') + Be32(4) + Be32(18) +
                                     Field("ms_subsystem_state", 100) + Be32(1) + "1" + Bytes({0, 0})),
                             Reply(Bytes({67, 0, 1, 0})), Request(stats),
                             Reply(Bytes({30, 0, 1, 1}) + std::string(100, 's')), kLogout, kClose}}));
  ASSERT_EQ(MsAttach("OPS", "-", 0, "127.0.0.1", peer.Port().c_str()), 0) << Trace();
  EXPECT_EQ(MsSetVirtHost("app", 1, 2, "vh", &mapped, 3200, 0, MS_WAIT_ONE_WAY), 0);
  EXPECT_EQ(MsSetAltIpadr("app", &mapped, 0, MS_WAIT_ONE_WAY), 0);
  // Checks before anything is sent.
  EXPECT_EQ(MsSetTcpInfo(nullptr, 1, 5000), MSOP_EINVAL);
  EXPECT_EQ(MsSetTcpInfo(std::string(4000, 'i').c_str(), 1, 5000), MSOP_EINVAL);
  EXPECT_EQ(MsGetTcpInfo("app", nullptr, 1, 5000), MSOP_EINVAL);
  EXPECT_EQ(MsIsSystemSuspended(nullptr), MSOP_EINVAL);
  EXPECT_EQ(MsIsSubsystemActive(1, 5000, nullptr), MSOP_EINVAL);
  // An empty text deletes.
  EXPECT_EQ(MsSetTcpInfo("", 1, 5000), 0);
  // A non-null value that is never dereferenced, so the test can see the output being set to null
  // on failure.
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(MsGetTcpInfo("app", &text, 1, 5000), MSOP_EINVAL);
  EXPECT_EQ(text, nullptr);
  unsigned char flag = 9;
  // Without waiting: the send's result, the flag at 0.
  EXPECT_EQ(MsIsSubsystemActive(0, 0, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(MsIsSubsystemActive(1, 5000, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(MsIsSystemSuspended(&flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(MsIsSystemSuspended(&flag), 0);
  EXPECT_EQ(flag, 0);
  // Property 4 of no client, with name ms_subsystem_state and the value "1".
  EXPECT_EQ(MsActivateSubsystem(1, 5000), 0);
  char buf[10];
  // The default-connection form keeps the same capacity rule: 9 characters and a terminator.
  EXPECT_EQ(MsGetJ2EEClusterStatistics(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "sssssssss");
  EXPECT_EQ(MsDetach(), 0);
  peer.ExpectClean();
  // Releases what the default connection set up, after the server's report is checked.
  MsFreeResource();
}

// The MsR forms work on the slot of their handle.
TEST_F(MsAdm, OnAHandle) {
  // Opcode 34 to "app": the text length 2, then the text zero-padded to 512 bytes.
  const std::string text = Bytes({34, 0, 1, 0}) + Field("app", 40) + Be32(2) + Field("hi", 512);
  const std::string read = Bytes({41, 0, 1, 1}) + Field("c", 40) + Be32(0) + Be32(0);
  mspeer::Peer peer(Script({{kLogin, kAccept, Request(text), Reply(Bytes({34, 0, 1, 0})), Request(read),
                             Reply(Bytes({41, 0, 1, 1}) + Field("c", 40) + Be32(4) + Be32(6)), kLogout, kClose}}));
  ASSERT_EQ(MsRInit(2), 0);
  int h = -1;
  ASSERT_EQ(MsRCreateHdl(&h), 0);
  ASSERT_EQ(MsRAttach(h, "OPS", "-", 0, "127.0.0.1", peer.Port().c_str()), 0) << Trace();
  EXPECT_EQ(MsRSetTextForClient(h, "app", "hi", 1, 5000), 0);
  char uuid[MS_UUID_LEN + 1] = "c";
  int a = 0, b = 0;
  EXPECT_EQ(MsRGetCounter(h, uuid, &a, &b, 1, 5000), 0);
  // a = 4 and b = 6 from the reply, checked in one comparison.
  EXPECT_EQ(a * 10 + b, 46);
  EXPECT_EQ(MsRDetach(h), 0);
  peer.ExpectClean();
  EXPECT_EQ(MsRDeleteHdl(&h), 0);
  EXPECT_EQ(MsRFree(1), 0);
}

// The handle checks, and the output checks that come before them.
TEST(MsAdmHandles, Order) {
  // before is the result ahead of MsRInit, invalid the result afterwards with a handle that was
  // never created.
  struct Case {
    const char *what;
    std::function<int()> call;
    int before, invalid;
  } cases[] = {
      {"text", [] { return MsRGetTextFromClient(-1, "app", nullptr, nullptr, 1, 0); }, MSENOTINIT, MSEINVHDL},
      {"services", [] { return MsRGetService(5, "app", 1, nullptr, nullptr, 1, 0); }, MSENOTINIT, MSEINVHDL},
      {"counter", [] { return MsRLstCounter(-1, nullptr, nullptr, nullptr, 1, 0); }, MSENOTINIT, MSEINVHDL},
      {"dump", [] { return MsRDump(2, nullptr, 0, 1, nullptr, nullptr, 1, 0); }, MSENOTINIT, MSEINVHDL},
      {"TCP text missing", [] { return MsRGetTcpInfo(-1, "app", nullptr, 1, 0); }, MSOP_EINVAL, MSOP_EINVAL},
      {"TCP text too long",
       [] { return MsRSetTcpInfo(-1, std::string(4000, 'i').c_str(), 1, 0); }, MSOP_EINVAL, MSOP_EINVAL},
      {"suspended flag missing", [] { return MsRIsSystemSuspended(-1, nullptr); }, MSOP_EINVAL, MSOP_EINVAL},
      {"active flag missing", [] { return MsRIsSubsystemActive(-1, 1, 0, nullptr); }, MSENOTINIT, MSEINVHDL},
      {"statistics", [] { return MsRGetJ2EEClusterStatistics(-1, nullptr, 0); }, MSENOTINIT, MSEINVHDL},
  };
  // Before MsRInit the handle calls give MSENOTINIT, except where a missing output or an overlong
  // text is checked first and gives MSOP_EINVAL.
  for (const Case &c : cases)
    EXPECT_EQ(c.call(), c.before) << c.what;
  ASSERT_EQ(MsRInit(2), 0);
  // After MsRInit no handle has been created, so the handles -1, 5 and 2 all give MSEINVHDL, while
  // the argument checks keep MSOP_EINVAL.
  for (const Case &c : cases)
    EXPECT_EQ(c.call(), c.invalid) << c.what;
  EXPECT_EQ(MsRFree(1), 0);
}

} // namespace
