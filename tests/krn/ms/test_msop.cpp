// Operations with the message server against the test message server, which
// checks every request byte: the exchange (one-way, waiting, results passed
// on, wake-ups), logon records and logon queries, security names, client
// names by address, the access check and the release registration of the
// login.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "krn/ms/msxx.h"
#include "krn/ms/msxxop.h"
#include "tests/krn/ms/msopfix.h"

namespace {

using namespace msopfix;

// Session hands the test server the exact bytes it must receive and the replies it sends, in
// order. The calls in the lambda must use them up in that same order, so adding, dropping or
// reordering a call means editing the script list too.
TEST_F(MsOp, ExchangeRules) {
  const std::string op33 = Bytes({33, 0, 1, 1});
  Session({Request(op33, 1),                                  // one-way: no reply read
           Request(op33), Reply(Bytes({33, 0, 1, 1})),         // request without waiting
           Request(op33), Reply(Bytes({33, 19, 1, 1})),        // results passed on as they are
           Request(op33), Reply(Bytes({33, 200, 1, 1})),
           Request(op33), R"({"op":"raw","hex":"0000000000"})", R"({"op":"raw","hex":"0000000000"})",
           Reply(Bytes({33, 0, 1, 1})),                        // wake-ups while waiting
           Request(op33), Reply(Bytes({33}))},                 // a reply without its header
          [&] {
            // With MS_WAIT_ONE_WAY the call returns 0 right after sending. The matching script
            // step has no Reply, and none is read.
            EXPECT_EQ(MsIOpcode(&conn_, 33, 1, 0, MS_WAIT_ONE_WAY, nullptr, nullptr), 0);
            // A wait of 0 sends and returns at once, leaving the reply queued. That is why
            // MsIReceive on the next line picks up the 4-byte header {33,0,1,1}.
            EXPECT_EQ(MsIOpcode(&conn_, 33, 1, 0, 0, nullptr, nullptr), 0);
            unsigned char *data = nullptr;
            int len = 0;
            EXPECT_EQ(MsIReceive(&conn_, &data, &len, nullptr, nullptr, nullptr, 5000, 0), 0);
            EXPECT_EQ(len, 4);
            // The second header byte of the reply comes back as the call's result: 19 here, 200 on
            // the next call. It is passed on unchanged, not mapped to an MSOP code.
            EXPECT_EQ(MsIOpcode(&conn_, 33, 1, 1, 5000, nullptr, nullptr), 19);
            EXPECT_EQ(MsIOpcode(&conn_, 33, 1, 1, 5000, nullptr, nullptr), 200);
            // With a wait of -1, the two all-zero raw packets sent first are treated as wake-ups
            // and traced, as checked after the session. The call still returns the 0 from the real
            // reply that follows them.
            EXPECT_EQ(MsIOpcode(&conn_, 33, 1, 1, -1, nullptr, nullptr), 0);
            // The reply is one byte, shorter than the 4-byte header, so the call gives MSEINVAL.
            EXPECT_EQ(MsIOpcode(&conn_, 33, 1, 1, 5000, nullptr, nullptr), MSEINVAL);
            // Opcodes outside 1..77: refused, nothing sent.
            EXPECT_EQ(MsIOpcode(&conn_, 0, 1, 1, 5000, nullptr, nullptr), MSOP_EINVAL);
            // No Request is scripted for this call or the one before it, so sending any bytes for
            // opcode 0 or 78 would fail the server's byte check.
            EXPECT_EQ(MsIOpcode(&conn_, 78, 1, 1, 5000, nullptr, nullptr), MSOP_EINVAL);
          });
  // Trace is read after Session returns, so it covers the whole exchange.
  EXPECT_NE(Trace().find("MsOpReceive wakeup received"), std::string::npos);
  unsigned char buf[8];
  // Filling buf with 0xee lets the fifth byte prove that MsOpcodeBuf wrote only the 4 bytes it
  // reports: opcode 17, result 0, version 3, then 1.
  memset(buf, 0xee, sizeof buf);
  int len = 0;
  ASSERT_EQ(MsOpcodeBuf(17, 3, buf, &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), Bytes({17, 0, 3, 1, 0xee}));
}

TEST_F(MsOp, HandleChecks) {
  // Before MsRInit any handle gives MSENOTINIT. After MsRInit(2), handle -1 and handle 1 give
  // MSEINVHDL, while MsRFree(1) still returns 0.
  EXPECT_EQ(MsROpcode(-1, 33, 1, 1, 0), MSENOTINIT);
  ASSERT_EQ(MsRInit(2), 0);
  EXPECT_EQ(MsROpcode(-1, 33, 1, 1, 0), MSEINVHDL);
  EXPECT_EQ(MsRGetNameByIpAdr(1, nullptr, 0, nullptr, 1, 0), MSEINVHDL);
  EXPECT_EQ(MsRFree(1), 0);
}

TEST_F(MsOp, DumpInfo) {
  char *text = nullptr;
  size_t size = 0;
  // open_memstream collects the output in memory. text and size are read only after the fclose
  // below.
  FILE *f = open_memstream(&text, &size);
  // The record is a 4-byte header, a 40-byte id field, big-endian init value 7 and 4 zero bytes:
  // 4+40+4+4 = 52 bytes.
  const std::string counter = Bytes({36, 0, 1, 1}) + Field("uuid-1", 40) + Be32(7) + std::string(4, '\0');
  // A length of 4 covers only the header and is refused. The full 52 prints the charset, counter
  // id and init lines checked below.
  EXPECT_EQ(MsDumpInfo(f, reinterpret_cast<const unsigned char *>(counter.data()), 4), MSOP_EINVAL);
  EXPECT_EQ(MsDumpInfo(f, reinterpret_cast<const unsigned char *>(counter.data()), 52), 0);
  // A length of 3 is below the 4-byte header. It returns MSOP_EINVAL and writes the length line
  // matched at the end of the test.
  EXPECT_EQ(MsDumpInfo(f, reinterpret_cast<const unsigned char *>(counter.data()), 3), MSOP_EINVAL);
  // Null data writes "msinfo = NULL" to the stream. With a null stream as well, there is nowhere
  // to write and only MSOP_EINVAL comes back.
  EXPECT_EQ(MsDumpInfo(f, nullptr, 3), MSOP_EINVAL);
  EXPECT_EQ(MsDumpInfo(nullptr, nullptr, 3), MSOP_EINVAL);
  fclose(f);
  const std::string out(text, size);
  free(text);
  EXPECT_NE(out.find("charset : 1\n counter id : uuid-1"), std::string::npos) << out;
  EXPECT_NE(out.find(" init       : 7\n"), std::string::npos);
  EXPECT_NE(out.find("inalid length 3, expected 4\n"), std::string::npos);
  EXPECT_NE(out.find("msinfo = NULL\n"), std::string::npos);
}

TEST(MsLogonRecord, BuildAndExtract) {
  unsigned char rec[MS_LOGON_REC_MAX];
  // With no strings and no address the record is 18 bytes, with empty text fields and four zero
  // address bytes.
  EXPECT_EQ(MsIBuildLogonData(rec, nullptr, 2, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 18);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec), 18), Record(2, 0, Bytes({0, 0, 0, 0}), "", "", "", ""));
  const std::string longHost(300, 'h');
  const unsigned char v4[4] = {10, 0, 0, 9};
  // The 300-character host is stored as 256 characters, as the Record on the next line expects. n
  // is the length the builder returns.
  const int n = MsIBuildLogonData(rec, "app", 3, 3300, nullptr, v4, "DIAG", longHost.c_str(), "m");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec), static_cast<size_t>(n)),
            Record(3, 3300, Bytes({10, 0, 0, 9}), "app", "DIAG", std::string(256, 'h'), "m"));

  short type = 0;
  char host[8], misc[4];
  NI_NODEADDR a6;
  unsigned char a4[4];
  unsigned short port = 0;
  // A host capacity of 1 leaves room only for the terminator, so host comes back empty. The 4-byte
  // address also fills a6 in IPv4-mapped form: ten zeros, 0xff 0xff, then 10.0.0.9.
  ASSERT_EQ(MsIExtractLogon(rec, n, &type, host, 1, &a6, a4, &port, misc, sizeof misc), 0);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(port, 3300);
  EXPECT_STREQ(host, "");
  EXPECT_STREQ(misc, "m");
  const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9};
  EXPECT_EQ(memcmp(a6.addr, mapped, 16), 0);
  // Null outputs are skipped. A host capacity of 8 gives 7 'h' and a terminator.
  ASSERT_EQ(MsIExtractLogon(rec, n, nullptr, host, sizeof host, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_STREQ(host, "hhhhhhh");
  // An IPv6 field replaces the mapped address.
  const std::string v6 = Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
  // The trailing argument of Record appends a 16-byte IPv6 field. When that field is present, a6
  // receives it rather than the mapped form of 1.2.3.4.
  const std::string r6 = Record(2, 1, Bytes({1, 2, 3, 4}), "", "", "hostname", "", v6);
  ASSERT_EQ(MsIExtractLogon(reinterpret_cast<const unsigned char *>(r6.data()), static_cast<int>(r6.size()), nullptr,
                            nullptr, 0, &a6, nullptr, nullptr, nullptr, 0),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a6.addr), 16), v6);
  // Records whose fields run past their end: refused, nothing read beyond.
  for (size_t cut = 0; cut < r6.size(); ++cut) {
    // Copying each prefix into a vector of exactly cut bytes means any read past the prefix leaves
    // the allocation, where a memory checker can catch it. Every shorter prefix must give
    // MSEINVAL.
    std::string part = r6.substr(0, cut);
    std::vector<unsigned char> exact(part.begin(), part.end());
    EXPECT_EQ(MsIExtractLogon(exact.data(), static_cast<int>(exact.size()), nullptr, host, sizeof host, &a6, nullptr,
                              nullptr, misc, sizeof misc),
              MSEINVAL)
        << cut;
  }
  std::string lying = r6;
  // The record keeps its full size, but with byte 8 raised to 0x7f it is still refused with
  // MSEINVAL.
  lying[8] = '\x7f';
  EXPECT_EQ(MsIExtractLogon(reinterpret_cast<const unsigned char *>(lying.data()), static_cast<int>(lying.size()),
                            nullptr, host, sizeof host, &a6, nullptr, nullptr, misc, sizeof misc),
            MSEINVAL);
}

TEST(MsLogonRecord, TraceNamesTheFixedFields) {
  // trace collects the trace text written during the test, which the searches below inspect.
  errtest::TraceCapture trace(2);
  unsigned char rec[MS_LOGON_REC_MAX];
  const unsigned char v4[4] = {10, 0, 0, 9};
  const int n = MsIBuildLogonData(rec, "app", 3, 3300, nullptr, v4, nullptr, "host1", nullptr);
  ASSERT_EQ(MsIExtractLogon(rec, n, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
  char type[MS_TEXT_LEN];
  // MsLogonText supplies the name for logon type 3, so the expected lines use that text rather
  // than a hard-coded word.
  MsLogonText(3, type);
  // The builder's lines end in " (8)" and the reader's do not. Extracting with every output null
  // still traces each fixed field and "buffer terminated".
  for (const std::string &line :
       {"MsIBuildLogonData: prot = " + std::string(type) + " (8)\n", std::string("MsIBuildLogonData: port = 3300 (8)\n"),
        std::string("MsIBuildLogonData: addr (IPv4) = 10.0.0.9 (8)\n"),
        "MsIExtractLogon: prot = " + std::string(type) + "\n", std::string("MsIExtractLogon: port = 3300\n"),
        std::string("MsIExtractLogon: addr (IPv4) = 10.0.0.9\n"), std::string("MsIExtractLogon: buffer terminated\n")})
    EXPECT_NE(trace.Text().find(line), std::string::npos) << line << trace.Text();
  // Without an address the record holds 0.0.0.0, which the reader names and the builder does not.
  const int m = MsIBuildLogonData(rec, nullptr, 3, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(MsIExtractLogon(rec, m, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(trace.Text().find("MsIBuildLogonData: addr (IPv4) = 0.0.0.0"), std::string::npos) << trace.Text();
  EXPECT_NE(trace.Text().find("MsIExtractLogon: addr (IPv4) = 0.0.0.0\n"), std::string::npos) << trace.Text();
}

TEST_F(MsOp, LogonEntries) {
  const std::string v4 = Bytes({192, 168, 0, 5});
  // Each MsIGetLogon call for "*" with type 2 sends this request. The script answers it five
  // times: a full record, result codes 19, 1 and 4, then a record cut to 20 bytes.
  const std::string star = Bytes({44, 0, 1, 1}) + Record(2, 0, Bytes({0, 0, 0, 0}), "*", "", "", "");
  // The J2EE query uses logon type 20 and the server name "app_1" in the request record.
  const std::string j2ee = Bytes({44, 0, 1, 1}) + Record(20, 0, Bytes({0, 0, 0, 0}), "app_1", "", "", "");
  const std::string answer = Bytes({44, 0, 1, 1}) + Record(2, 3201, v4, "", "", "apphost", "xyz");
  Session({Request(Bytes({43, 0, 1, 1}) + Record(21, 443, v4, "", "HTTPS", "web", "", ""), 1),
           Request(Bytes({45, 0, 1, 1}) + Record(0, 0, Bytes({0, 0, 0, 0}), "", "", "", "")),
           Reply(Bytes({45, 0, 1, 1})),
           Request(star), Reply(answer),
           Request(star), Reply(Bytes({44, 19, 1, 1})),
           Request(star), Reply(Bytes({44, 1, 1, 1})),
           Request(star), Reply(Bytes({44, 4, 1, 1})),
           Request(star), Reply(Bytes({44, 0, 1, 1}) + Record(2, 3201, v4, "", "", "apphost", "xyz").substr(0, 20)),
           Request(j2ee), Reply(Bytes({44, 0, 1, 1}) + Record(20, 50000, v4, "", "", "", "")),
           Request(j2ee), Reply(Bytes({44, 19, 1, 1}))},
          [&] {
            NI_NODEADDR a;
            memset(&a, 0, sizeof a);
            a.addr[10] = a.addr[11] = 0xff;
            memcpy(a.addr + 12, v4.data(), 4);
            unsigned char a4[4];
            memcpy(a4, v4.data(), 4);
            // This is a one-way set, so the first scripted Request has no Reply.
            EXPECT_EQ(MsISetLogon(&conn_, 21, "HTTPS", "web", nullptr, a4, 443, nullptr, 0, MS_WAIT_ONE_WAY, nullptr,
                                  nullptr),
                      0);
            // The delete sends a type-0 record with header 45, and the reply with result 0 gives
            // 0.
            EXPECT_EQ(MsIDelLogon(&conn_, 0, 1, 5000, nullptr, nullptr), 0);
            // Logon types outside the range: nothing sent.
            EXPECT_EQ(MsISetLogon(&conn_, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, 0, nullptr, nullptr),
                      MSOP_EINVAL);
            EXPECT_EQ(MsISetLogon(&conn_, 38, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, 0, nullptr, nullptr),
                      MSOP_EINVAL);
            // A null server name is refused the same way, before sending.
            EXPECT_EQ(MsIGetLogon(&conn_, nullptr, 2, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, 0,
                                  nullptr, nullptr),
                      MSOP_EINVAL);
            // host is preset so the failing calls below can be shown to leave it alone. misc has
            // capacity 3, so the reply's "xyz" comes back as "xy".
            char host[16] = "untouched", misc[3];
            NI_NODEADDR out;
            unsigned short port = 0;
            unsigned char o4[4];
            EXPECT_EQ(MsIGetLogon(&conn_, "*", 2, host, sizeof host, &out, o4, &port, misc, sizeof misc, 1, 5000,
                                  nullptr, nullptr),
                      0);
            EXPECT_STREQ(host, "apphost");
            EXPECT_STREQ(misc, "xy");
            EXPECT_EQ(port, 3201);
            EXPECT_EQ(memcmp(out.addr, a.addr, 16), 0);
            EXPECT_EQ(memcmp(o4, a4, 4), 0);
            strcpy(host, "untouched");
            // Nonzero result bytes 19, 1 and 4 are returned as they stand.
            for (int code : {19, 1, 4})
              EXPECT_EQ(MsIGetLogon(&conn_, "*", 2, host, sizeof host, &out, nullptr, &port, nullptr, 0, 1, 5000,
                                    nullptr, nullptr),
                        code);
            // The reply record cut to 20 bytes cannot be parsed. It gives MSEINVAL and host keeps
            // its preset text.
            EXPECT_EQ(MsIGetLogon(&conn_, "*", 2, host, sizeof host, &out, nullptr, &port, nullptr, 0, 1, 5000,
                                  nullptr, nullptr),
                      MSEINVAL);
            EXPECT_STREQ(host, "untouched");
            // For the J2EE type, a reply record with port 50000 gives 0. A result byte of 19 gives
            // MSOP_NOTSET here, not the raw 19 returned for type 2.
            EXPECT_EQ(MsIGetLogon(&conn_, "app_1", MS_LOGON_J2EE, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                  1, 5000, nullptr, nullptr),
                      0);
            EXPECT_EQ(MsIGetLogon(&conn_, "app_1", MS_LOGON_J2EE, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                  1, 5000, nullptr, nullptr),
                      MSOP_NOTSET);
          });
}

// The public forms run on the default connection.
TEST_F(MsOp, NextLogonAndGroupsOnTheDefaultConnection) {
  // The group query is a type-1 record naming PUBLIC. Each of the three group calls below sends
  // it.
  const std::string star = Bytes({44, 0, 1, 1}) + Record(2, 0, Bytes({0, 0, 0, 0}), "*", "", "", "");
  const std::string group = Bytes({44, 0, 1, 1}) + Record(1, 0, Bytes({0, 0, 0, 0}), "PUBLIC", "", "", "");
  // groupReply puts the given text in the misc field, which MsGetLogonGroupZpc splits into its two
  // outputs.
  auto groupReply = [](const std::string &misc) {
    return Reply(Bytes({44, 0, 1, 1}) + Record(1, 3300, Bytes({10, 1, 1, 1}), "", "", "", misc));
  };
  // The peer runs the whole script over a real socket: login, accept, four queries, logout, close.
  // MsAttach must come first so that the public calls have a default connection.
  mspeer::Peer peer(Script({{kLogin, kAccept, Request(star), Reply(Bytes({44, 0, 1, 1}) + Record(2, 3200, Bytes({10, 1, 1, 1}), "", "", "h", "")),
                             Request(group), groupReply("a b c"), Request(group), groupReply("abc"),
                             Request(group), groupReply("  zpcname  rest of it\nnext line"), kLogout, kClose}}));
  ASSERT_EQ(MsAttach("OPS", "-", 0, "127.0.0.1", peer.Port().c_str()), 0) << Trace();
  // Types 0 and 1 are refused, and nothing matching them is scripted.
  EXPECT_EQ(MsGetNextLogon(0, nullptr, 0, nullptr, nullptr, nullptr, 0, 1, 5000), MSOP_EINVAL);
  EXPECT_EQ(MsGetNextLogon(1, nullptr, 0, nullptr, nullptr, nullptr, 0, 1, 5000), MSOP_EINVAL);
  NI_NODEADDR a;
  unsigned short port = 0;
  // This sends the scripted type-2 "*" query and reads port 3200 from the reply.
  ASSERT_EQ(MsGetNextLogon(MS_LOGON_DIAG, nullptr, 0, &a, &port, nullptr, 0, 1, 5000), 0);
  EXPECT_EQ(port, 3200);
  struct Case {
    int cap1, cap2;
    const char *first, *second;
  } cases[] = {{16, 16, "a", "b c"}, {16, 16, "abc", ""}, {4, 6, "zpc", " rest"}};
  for (const Case &c : cases) {
    char first[16], second[16];
    memset(first, 'x', sizeof first);
    memset(second, 'x', sizeof second);
    ASSERT_EQ(MsGetLogonGroupZpc("PUBLIC", &a, &port, first, c.cap1, second, c.cap2, 1, 5000), 0);
    EXPECT_STREQ(first, c.first);
    EXPECT_STREQ(second, c.second);
  }
  // MsDetach produces the scripted logout and close, and MsFreeResource is called only after the
  // peer has been checked.
  EXPECT_EQ(MsDetach(), 0);
  peer.ExpectClean();
  MsFreeResource();
}

TEST_F(MsOp, SecurityNamesAndNamesByAddress) {
  // The security key by name request is a header {8,0,1,11}, a 40-byte name field and 256 zero
  // bytes.
  const std::string byName = Bytes({8, 0, 1, 11}) + Field("app_1", 40) + std::string(256, '\0');
  const NI_NODEADDR mapped = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}};
  // The request by address is a version-2 header, the IPv4 bytes, a big-endian port, 256 zero
  // bytes, then the 16-byte mapped address.
  const std::string byAddr = Bytes({9, 0, 2, 0, 10, 0, 0, 7}) + Be16(3300) + std::string(256, '\0') +
                             std::string(reinterpret_cast<const char *>(mapped.addr), 16);
  // Both name-by-address forms are 27 bytes. Form 2 is header+16+2+5, and form 1 is header+4+2+17.
  const std::string form2 = Bytes({70, 0, 2, 0}) + std::string(reinterpret_cast<const char *>(mapped.addr), 16) +
                            Be16(3300) + std::string(5, '\0');
  const std::string form1 = Bytes({70, 0, 1, 0, 10, 0, 0, 7}) + Be16(3300) + std::string(17, '\0');
  // The 32-bit name length sits at offset 22 in version 2 and offset 10 in version 1, followed
  // directly by the name. For example, version 1 with "ignored" is header, 6 zeros, length 7, then
  // the 7 characters.
  auto nameReply = [](int version, const std::string &name) {
    const int at = version == 2 ? 22 : 10;
    std::string r = Bytes({70, 0, version, 0}) + std::string(static_cast<size_t>(at - 4), '\0') +
                    Be32(static_cast<uint32_t>(name.size())) + name;
    return Reply(r);
  };
  // A version-11 reply carries the key at offset 24, and a version-0 reply at offset 44. The third
  // reply has only "short" where a 256-byte field is expected.
  Session({Request(byName), Reply(Bytes({8, 0, 1, 11}) + std::string(20, '\0') + Field("p:CN=at24", 256)),
           Request(byName), Reply(Bytes({8, 0, 1, 0}) + std::string(40, '\0') + Field("p:CN=at44", 256)),
           Request(byName), Reply(Bytes({8, 0, 1, 0}) + std::string(40, '\0') + "short"),
           Request(byAddr), Reply(Bytes({9, 0, 2, 0}) + std::string(6, '\0') + Field("p:CN=byaddr", 256)),
           Request(form2), nameReply(1, "ignored"), Request(form1), nameReply(1, std::string(20, 'a')),
           Request(form2), nameReply(2, std::string(10, 'b')),
           Request(form2), nameReply(2, std::string(30, 'c')),
           Request(form2), Reply(Bytes({70, 0, 2, 0}) + std::string(18, '\0') + Be32(0xffffffffu) + "abc")},
          [&] {
            char *key = nullptr;
            ASSERT_EQ(MsIGetSecurityKeyByName(&conn_, "app_1", &key, 1, 5000, nullptr, nullptr), 0);
            EXPECT_STREQ(key, "p:CN=at24");
            ASSERT_EQ(MsIGetSecurityKeyByName(&conn_, "app_1", &key, 1, 5000, nullptr, nullptr), 0);
            EXPECT_STREQ(key, "p:CN=at44");
            // key is reset to null so the next check can show that a failed call does not set it.
            key = nullptr;
            EXPECT_EQ(MsIGetSecurityKeyByName(&conn_, "app_1", &key, 1, 5000, nullptr, nullptr), MSEINVAL);
            EXPECT_EQ(key, nullptr);
            const unsigned char v4[4] = {10, 0, 0, 7};
            ASSERT_EQ(MsIGetSecurityKeyByIpAdr(&conn_, &mapped, v4, 3300, &key, 1, 5000, nullptr, nullptr), 0);
            EXPECT_STREQ(key, "p:CN=byaddr");
            char *name = nullptr;
            // The first request goes out in form 2. Its version-1 answer makes the call send form
            // 1, which returns 20 'a'.
            ASSERT_EQ(MsIGetNameByIpAdr(&conn_, &mapped, 3300, &name, 1, 5000, nullptr, nullptr, 0), 0);
            EXPECT_EQ(std::string(name), std::string(20, 'a'));
            char *first = name;
            ASSERT_EQ(MsIGetNameByIpAdr(&conn_, &mapped, 3300, &name, 1, 5000, nullptr, nullptr, 0), 0);
            EXPECT_EQ(std::string(name), std::string(10, 'b'));
            // The second name comes back in the same buffer as the first, so any earlier name must
            // be copied before the next call.
            EXPECT_EQ(name, first);
            ASSERT_EQ(MsIGetNameByIpAdr(&conn_, &mapped, 3300, &name, 1, 5000, nullptr, nullptr, 0), 0);
            EXPECT_EQ(std::string(name), std::string(30, 'c'));
            // A length of 0xffffffff is far more than the 3 bytes that follow, so the call gives
            // MSEINVAL.
            EXPECT_EQ(MsIGetNameByIpAdr(&conn_, &mapped, 3300, &name, 1, 5000, nullptr, nullptr, 0), MSEINVAL);
            // A null address is refused before anything is sent.
            EXPECT_EQ(MsIGetNameByIpAdr(&conn_, nullptr, 3300, &name, 1, 5000, nullptr, nullptr, 0), MSOP_EINVAL);
          });
}

TEST_F(MsOp, AccessCheck) {
  const std::string self = Bytes({71, 0, 1, 0});
  const std::string text = "access to the message server denied for host";
  Session({Request(self), Reply(Bytes({71, 0, 1, 0}) + Be16(0)), Request(self),
           Reply(Bytes({71, 0, 1, 0}) + Be16(5) + Field(text, 46)),
           Request(Bytes({71, 0, 2, 0, 0, 0, 0, 0}) + std::string(10, '\0') + Bytes({0xff, 0xff, 127, 0, 0, 1})),
           Reply(Bytes({71, 0, 2, 0}) + Be16(15))},
          [&] {
            // t is preset to a non-null value to prove that the allowed case writes null into it.
            char *t = reinterpret_cast<char *>(1);
            EXPECT_EQ(MsIIsAllowed(&conn_, nullptr, &t, 1, 5000), 0);
            EXPECT_EQ(t, nullptr);
            // Result 5 with text maps to MSOP_ACCESS_DENIED. The returned text is heap memory the
            // caller frees.
            EXPECT_EQ(MsIIsAllowed(&conn_, nullptr, &t, 1, 5000), MSOP_ACCESS_DENIED);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(std::string(t), text);
            free(t);
            EXPECT_EQ(MsIIsAllowed(&conn_, "127.0.0.1", &t, 1, 5000), MSOP_FILENOTFOUND);
            // An unknown host: refused before anything is sent.
            EXPECT_EQ(MsIIsAllowed(&conn_, "no-such-host.invalid", &t, 1, 5000), MSOP_EINVAL);
          });
  EXPECT_NE(Trace().find("no acl file defined"), std::string::npos);
}

// The login registers its release first when it is given one.
TEST_F(MsOp, LoginWithReleaseRegistration) {
  // The release request is a 40-byte empty name, 7, the 12-character release cut to 10, then 1, 2,
  // 3 and the subsystem value 9.
  const std::string rel = Bytes({67, 0, 1, 0}) + std::string(40, '\0') + Be32(7) + Field("7490123456", 10) +
                          Be32(1) + Be32(2) + Be32(3) + Be32(9);
  // The answer echoes request bytes 4 to 69, which is 66 bytes covering everything after the
  // header except the 9. It then appends 42, which comes back in subsystem.
  auto answer = [&](int code) { return Reply(Bytes({67, code, 1, 0}) + rel.substr(4, 66) + Be32(42)); };
  struct Case {
    int code, rc;
    bool attached;
    std::vector<std::string> after;
  } cases[] = {{0, 0, true, {kLogin, kAccept, kLogout, kClose}},
               {29, 29, false, {kLogout, kClose}},
               {33, MSERESTART, true, {}}};
  for (const Case &c : cases) {
    std::vector<std::string> steps = {Request(rel), answer(c.code)};
    steps.insert(steps.end(), c.after.begin(), c.after.end());
    mspeer::Peer peer(Script({steps}));
    int subsystem = 9;
    EXPECT_EQ(MsIAttach(&conn_, "OPS", "-", 0, "127.0.0.1", peer.Port().c_str(), 4, 0, "749012345678", 1, 2, 3,
                        &subsystem, 0),
              c.rc)
        << c.code << Trace();
    EXPECT_EQ(MsIIsAttached(&conn_), c.attached ? 1 : 0) << c.code;
    if (c.code == 0) {
      EXPECT_EQ(subsystem, 42);
      MsIDetach(&conn_);
    }
    if (c.code == 29) {
      EXPECT_NE(Trace().find("***LOG Q1K=> MsIAttachEx: compatibility check failed, Kernel not compatible"),
                std::string::npos)
          << Trace();
    }
    // After MSERESTART the connection is reset rather than detached.
    if (c.code == 33)
      MsIReset(&conn_);
    peer.ExpectClean();
  }
}

} // namespace

namespace {

// Against the test message server's own table of application servers.
TEST_F(MsOp, ServerTable) {
  const std::string table =
      R"({"op":"opserver","client":"OPS","requests":13,"acl":5,"acl_text":"host not in the access list",)"
      R"("groups":{"SECURE":{"server":"app_2","misc":"p:CN=app2 rest"}},)"
      R"("servers":[{"name":"app_1","host":"h1","ipv4":"10.0.0.1","port":3201,"logons":[2,3],"seckey":"p:CN=app1"},)"
      R"({"name":"app_2","host":"h2","ipv4":"10.0.0.2","port":3202,"logons":[2,20]}]})";
  // The single JSON step makes the test server answer every request from its own table, so no
  // request bytes are listed.
  Session({table}, [&] {
    std::vector<std::string> hosts;
    // Three "*" queries for type 2 take turns between the two servers that offer it, giving h1,
    // h2, h1.
    for (int i = 0; i < 3; ++i) {
      char host[8] = "";
      ASSERT_EQ(MsIGetLogon(&conn_, "*", 2, host, sizeof host, nullptr, nullptr, nullptr, nullptr, 0, 1, 5000,
                            nullptr, nullptr),
                0);
      hosts.emplace_back(host);
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"h1", "h2", "h1"}));
    // No server lists type 30, so the result is MSOP_NOTSET.
    EXPECT_EQ(MsIGetLogon(&conn_, "*", 30, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, 5000, nullptr,
                          nullptr),
              MSOP_NOTSET);
    EXPECT_EQ(MsIGetLogon(&conn_, "app_2", MS_LOGON_J2EE, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, 5000,
                          nullptr, nullptr),
              0);
    // A server name not in the table gives MSOP_UNKNOWN_CLIENT.
    EXPECT_EQ(MsIGetLogon(&conn_, "app_9", MS_LOGON_J2EE, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, 5000,
                          nullptr, nullptr),
              MSOP_UNKNOWN_CLIENT);
    char first[32], second[32];
    unsigned short port = 0;
    // Group SECURE resolves to app_2: its misc text is split at the space and its port 3202 is
    // returned.
    ASSERT_EQ(MsIGetLogonGroupZpc(&conn_, "SECURE", nullptr, nullptr, &port, first, sizeof first, second,
                                  sizeof second, 1, 5000),
              0);
    EXPECT_STREQ(first, "p:CN=app2");
    EXPECT_STREQ(second, "rest");
    EXPECT_EQ(port, 3202);
    char *key = nullptr;
    ASSERT_EQ(MsIGetSecurityKeyByName(&conn_, "app_1", &key, 1, 5000, nullptr, nullptr), 0);
    EXPECT_STREQ(key, "p:CN=app1");
    // app_2 has no seckey, which comes back as 3.
    EXPECT_EQ(MsIGetSecurityKeyByName(&conn_, "app_2", &key, 1, 5000, nullptr, nullptr), 3);
    const unsigned char v4[4] = {10, 0, 0, 1};
    const NI_NODEADDR a1 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}};
    ASSERT_EQ(MsIGetSecurityKeyByIpAdr(&conn_, &a1, v4, 3201, &key, 1, 5000, nullptr, nullptr), 0);
    EXPECT_STREQ(key, "p:CN=app1");
    char *name = nullptr;
    ASSERT_EQ(MsIGetNameByIpAdr(&conn_, &a1, 3201, &name, 1, 5000, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(name, "app_1");
    // Port 9999 matches no server in the table.
    EXPECT_EQ(MsIGetNameByIpAdr(&conn_, &a1, 9999, &name, 1, 5000, nullptr, nullptr, 0), MSOP_UNKNOWN_CLIENT);
    char *text = nullptr;
    // acl 5 denies access. The text begins with the 27 characters of acl_text followed by a space.
    EXPECT_EQ(MsIIsAllowed(&conn_, nullptr, &text, 1, 5000), MSOP_ACCESS_DENIED);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).substr(0, 28), "host not in the access list ");
    free(text);
  });
}

} // namespace

namespace {

// The request forms written into the caller's buffer, nothing sent.
TEST(MsOpBuffers, RequestBytes) {
  const unsigned char v4[4] = {10, 9, 8, 7};
  const NI_NODEADDR v6 = {{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  unsigned char buf[1024];
  int len = 0;
  struct Case {
    const char *what;
    std::function<int()> build;
    std::string expected;
  } cases[] = {
      {"set logon, IPv4", [&] { return MsSetLogonV4Buf(21, "HTTP", "web", v4, 8000, nullptr, buf, &len); },
       Bytes({43, 0, 1, 1}) + Record(21, 8000, Bytes({10, 9, 8, 7}), "", "HTTP", "web", "")},
      {"set logon, both", [&] { return MsSetLogon2Buf(2, nullptr, nullptr, &v6, v4, 1, nullptr, buf, &len); },
       Bytes({43, 0, 1, 1}) + Record(2, 1, Bytes({10, 9, 8, 7}), "", "", "", "",
                                     std::string(reinterpret_cast<const char *>(v6.addr), 16))},
      {"delete logon", [&] { return MsDelLogonBuf(0, buf, &len); },
       Bytes({45, 0, 1, 1}) + Record(0, 0, Bytes({0, 0, 0, 0}), "", "", "", "")},
      {"get logon", [&] { return MsGetLogonBuf("app", 20, buf, &len); },
       Bytes({44, 0, 1, 1}) + Record(20, 0, Bytes({0, 0, 0, 0}), "app", "", "", "")},
      {"security key by IPv4", [&] { return MsGetSecurityKeyByIpAdrV4Buf(v4, 3300, buf, &len); },
       Bytes({9, 0, 2, 0, 10, 9, 8, 7}) + Be16(3300) + std::string(272, '\0')},
      {"security key by name", [&] { return MsGetSecurityKeyByNameBuf("app", buf, &len); },
       Bytes({8, 0, 1, 11}) + Field("app", 40) + std::string(256, '\0')},
      {"name by address", [&] { return MsGetNameByIpAdrBuf(&v6, 3300, buf, &len); },
       Bytes({70, 0, 2, 0}) + std::string(reinterpret_cast<const char *>(v6.addr), 16) + Be16(3300) +
           std::string(5, '\0')},
      {"release", [&] { return MsSetRelInfoForClientBuf("app", "749012345678", -1, 2, 3, buf, &len); },
       Bytes({67, 0, 1, 0}) + Field("app", 40) + Be32(7) + Field("7490123456", 10) + Be32(0xffffffffu) + Be32(2) +
           Be32(3)},
  };
  for (const Case &c : cases) {
    // len is set to -1 before each case, so a builder that never sets it compares as an empty
    // string.
    len = -1;
    // The release case writes -1 as 0xffffffff and cuts the release to 10 characters. The IPv4 key
    // form pads with 272 zeros: 256 plus the empty 16-byte address.
    EXPECT_EQ(c.build(), 0) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(len > 0 ? len : 0)), c.expected)
        << c.what;
  }
  // Logon type 38 and a null buffer are both refused with MSOP_EINVAL.
  EXPECT_EQ(MsSetLogonV4Buf(38, nullptr, nullptr, v4, 0, nullptr, buf, &len), MSOP_EINVAL);
  EXPECT_EQ(MsGetLogonBuf("app", 20, nullptr, &len), MSOP_EINVAL);
}

} // namespace
