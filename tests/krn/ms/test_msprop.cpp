// Client properties against the test message server, which checks every
// request byte: client texts, release information, virtual hosts,
// alternative addresses, services, TCP information and profile values;
// replies cut at every length and length fields that lie leave the outputs
// as they were. The request forms written into a caller buffer, one case
// per form.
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

// An IPv4-mapped IPv6 address: the ::ffff prefix is followed by four IPv4 bytes. Two buffer forms
// get it. The set-address form copies those last four bytes into the request's IPv4 field. The
// plain virtual-host form leaves that field as zeros.
const NI_NODEADDR kMapped = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}};
const NI_NODEADDR kV6 = {{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const unsigned char kV4[4] = {10, 9, 8, 7};
// Gives the 16 raw address bytes as a string, so they can be appended to expected requests and
// compared with what a call returns.
std::string Addr(const NI_NODEADDR &a) { return std::string(reinterpret_cast<const char *>(a.addr), 16); }
// The head shared by property requests is an opcode byte, then 0, 1, 0, a 40-byte name field and a
// big-endian 4-byte property type. That is 48 bytes, which is why replies below are cut with
// substr(0, 48). Across the cases, 67 goes with set, 68 with read and 69 with delete.
std::string Prop(int opcode, const std::string &name, int type) {
  return Bytes({opcode, 0, 1, 0}) + Field(name, 40) + Be32(static_cast<uint32_t>(type));
}

// One buffer-form case: a label for failure messages, a call that writes a request into the given
// buffer and stores its length, and the exact bytes expected.
struct Form {
  const char *what;
  std::function<int(unsigned char *, int *)> build;
  std::string expected;
};

// Fills the buffer with 0xee before each case, so bytes that were not written stay recognisable. A
// length left negative is clamped to 0 before it is used as a size and as an index.
void ExpectForms(const std::vector<Form> &forms) {
  std::vector<unsigned char> buf(8192);
  for (const Form &f : forms) {
    int len = -1;
    memset(buf.data(), 0xee, buf.size());
    ASSERT_EQ(f.build(buf.data(), &len), 0) << f.what;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(len > 0 ? len : 0)), f.expected)
        << f.what;
    // Nothing written beyond the request.
    EXPECT_EQ(buf[static_cast<size_t>(len > 0 ? len : 0)], 0xee) << f.what;
  }
}

// Worked sizes: "set text" cuts 600 characters to 512 and writes 512 as the length, 4+40+4+512 =
// 560 bytes. With no name and no text the same form is the 4-byte head plus 556 zero bytes, which
// is 40+4+512. Read text is the same form with opcode 35 and the length and text left as zeros.
TEST(MsPropBuffers, RequestBytes) {
  const std::string long600(600, 'L');
  const std::string name100(100, 'n'), value1024(1024, 'v');
  // The virtual-host number passed to each call (3 here) is written into the record as this text.
  // The VirtualHosts test passes 1 and expects "VHOST=1".
  const std::string vmisc = "VHOST=3";
  ExpectForms({
      {"set text", [&](unsigned char *b, int *l) { return MsSetTextForClientBuf("app", long600.c_str(), b, l); },
       Bytes({34, 0, 1, 0}) + Field("app", 40) + Be32(512) + std::string(512, 'L')},
      {"set text, none", [&](unsigned char *b, int *l) { return MsSetTextForClientBuf(nullptr, nullptr, b, l); },
       Bytes({34, 0, 1, 0}) + std::string(556, '\0')},
      {"read text", [&](unsigned char *b, int *l) { return MsGetTextFromClientBuf("app", b, l); },
       Bytes({35, 0, 1, 0}) + Field("app", 40) + std::string(516, '\0')},
      {"delete text", [&](unsigned char *b, int *l) { return MsDelTextFromClientBuf("app", b, l); },
       Prop(69, "app", 1)},
      {"read release", [&](unsigned char *b, int *l) { return MsGetRelInfoFromClientBuf("app", b, l); },
       Prop(68, "app", 7) + std::string(26, '\0')},
      {"set release", [&](unsigned char *b, int *l) { return MsSetRelInfoForClientBuf(nullptr, "7490", 1, 2, 3, b, l); },
       Prop(67, "", 7) + Field("7490", 10) + Be32(1) + Be32(2) + Be32(3)},
      // The buffer form takes no IPv4 address from a mapped one; the others do what they are given.
      {"set virtual host", [&](unsigned char *b, int *l) { return MsSetVirtHostBuf("app", 3, 2, "vh", &kMapped, 3200, b, l); },
       Prop(67, "app", 2) + Record(2, 3200, Bytes({0, 0, 0, 0}), "app", "", "vh", vmisc, Addr(kMapped))},
      {"set virtual host, both",
       [&](unsigned char *b, int *l) { return MsSetVirtHost2Buf("app", 3, 2, "vh", &kV6, kV4, 3200, b, l); },
       Prop(67, "app", 2) + Record(2, 3200, Bytes({10, 9, 8, 7}), "app", "", "vh", vmisc, Addr(kV6))},
      {"set virtual host, IPv4",
       [&](unsigned char *b, int *l) { return MsSetVirtHostV4Buf("app", 3, 2, "vh", kV4, 3200, b, l); },
       Prop(67, "app", 2) + Record(2, 3200, Bytes({10, 9, 8, 7}), "app", "", "vh", vmisc)},
      {"read virtual host", [&](unsigned char *b, int *l) { return MsGetVirtHostBuf("app", 3, 20, b, l); },
       Prop(68, "app", 2) + Record(20, 0, Bytes({0, 0, 0, 0}), "app", "", "", vmisc)},
      {"delete virtual host", [&](unsigned char *b, int *l) { return MsDelVirtHostBuf("app", 3, 20, b, l); },
       Prop(69, "app", 2) + Record(20, 0, Bytes({0, 0, 0, 0}), "app", "", "", vmisc)},
      {"set address", [&](unsigned char *b, int *l) { return MsSetAltIpadrBuf("app", &kMapped, b, l); },
       Prop(67, "app", 3) + Bytes({10, 0, 0, 7}) + Addr(kMapped)},
      {"set address, both", [&](unsigned char *b, int *l) { return MsSetAltIpadr2Buf("app", &kV6, kV4, b, l); },
       Prop(67, "app", 3) + Bytes({10, 9, 8, 7}) + Addr(kV6)},
      {"delete address", [&](unsigned char *b, int *l) { return MsDelAltIpadrBuf("app", &kMapped, b, l); },
       Prop(69, "app", 3) + Bytes({0, 0, 0, 0}) + Addr(kMapped)},
      {"delete address, IPv4", [&](unsigned char *b, int *l) { return MsDelAltIpadrV4Buf("app", kV4, b, l); },
       Prop(69, "app", 3) + Bytes({10, 9, 8, 7}) + std::string(16, '\0')},
      {"delete all addresses", [&](unsigned char *b, int *l) { return MsDelAllAltIpadrBuf("app", b, l); },
       Prop(69, "app", 6)},
      {"read addresses", [&](unsigned char *b, int *l) { return MsGetAltIpadrBuf("app", b, l); }, Prop(68, "app", 3)},
      {"set service", [&](unsigned char *b, int *l) { return MsSetServiceBuf(nullptr, 4, b, l); },
       Prop(67, "", 5) + Be16(1) + Bytes({4})},
      {"delete service", [&](unsigned char *b, int *l) { return MsDelServiceBuf("app", 9, b, l); },
       Prop(69, "app", 5) + Be16(1) + Bytes({9})},
      {"read services", [&](unsigned char *b, int *l) { return MsGetServiceBuf("app", b, l); }, Prop(68, "app", 5)},
      {"set profile value, empty", [&](unsigned char *b, int *l) { return MsSetProfileValueBuf("ms_x", "", b, l); },
       Prop(67, "", 4) + Be32(4) + Field("ms_x", 100) + Be32(0) + Bytes({0, 0})},
      {"set profile value, longest",
       [&](unsigned char *b, int *l) { return MsSetProfileValueBuf(name100.c_str(), value1024.c_str(), b, l); },
       Prop(67, "", 4) + Be32(100) + name100 + Be32(1024) + value1024 + Bytes({0, 0})},
      {"read profile value",
       [&](unsigned char *b, int *l) {
         // A 4-byte capacity goes into no byte of the request. The request carries only the name
         // length (8), the 100-byte name field and two zero bytes.
         char v[4];
         int cap = sizeof v;
         return MsGetProfileValueBuf("ms_state", v, &cap, b, l);
       },
       Prop(68, "", 4) + Be32(8) + Field("ms_state", 100) + Bytes({0, 0})},
  });
  // Refused before anything is written.
  unsigned char buf[2048];
  int len = -1;
  // A 101-character name and a 1025-character value are one past the longest case above, so 100
  // and 1024 are the accepted limits.
  EXPECT_EQ(MsSetProfileValueBuf((name100 + "n").c_str(), "v", buf, &len), MSEINVAL);
  EXPECT_EQ(MsSetProfileValueBuf("n", (value1024 + "v").c_str(), buf, &len), MSEINVAL);
  EXPECT_EQ(MsSetProfileValueBuf(nullptr, "v", buf, &len), MSEINVAL);
  // All three refused calls leave the length untouched.
  EXPECT_EQ(len, -1);
  // A null buffer is refused with MSOP_EINVAL, which is a different code from the MSEINVAL used
  // for the profile arguments above.
  EXPECT_EQ(MsGetTextFromClientBuf("app", nullptr, &len), MSOP_EINVAL);
}

// The fixture supplies conn_, Session and Trace. Session checks the listed requests in order and
// answers each with the reply that follows it. A Cuts entry pairs with a loop over the same range
// in the body: one call for each cut length.
class MsProp : public MsOp {};

// The last argument of the text calls chooses the form. With 0 the request uses opcode 34 or 35
// with a 512-byte text field. With 1 it is a property request of type 1 with a length and the text
// field.
TEST_F(MsProp, Texts) {
  // The 600-character text set below arrives as 512 'T' characters with length 512.
  const std::string set = Bytes({34, 0, 1, 0}) + Field("app", 40) + Be32(512) + std::string(512, 'T');
  const std::string setProp = Prop(67, "app", 1) + Be32(2) + Field("hi", 512);
  const std::string get = Bytes({35, 0, 1, 0}) + Field("app", 40) + std::string(516, '\0');
  const std::string getProp = Prop(68, "app", 1);
  const std::string textReply = Bytes({35, 0, 1, 0}) + Field("app", 40) + Be32(5) + Field("hello", 512);
  Session({Request(set), Reply(Bytes({34, 0, 1, 0})), Request(setProp), Reply(Bytes({67, 0, 1, 0})),
           Request(get), Reply(textReply),
           Request(getProp), Reply(Prop(68, "app", 1) + Be32(3) + "abc"),
           Request(get), Reply(Bytes({35, 4, 1, 0})),
           Request(getProp), Reply(Prop(68, "app", 1) + Be32(600) + "abc"),
           Request(get), Reply(Bytes({35, 0, 1, 0}) + Field("app", 40) + Be32(0x80000000u) + "abc"),
           Cuts(get, textReply, 4, 53),
           Request(Bytes({34, 0, 1, 0}) + Field("app", 40) + std::string(516, '\0')), Reply(Bytes({34, 0, 1, 0})),
           Request(Prop(69, "app", 1)), Reply(Bytes({69, 0, 1, 0}))},
          [&] {
            // No outputs here, and the reply is just the 4-byte head echoed back.
            EXPECT_EQ(MsISetTextForClient(&conn_, "app", std::string(600, 'T').c_str(), 1, 5000, nullptr, nullptr, 0),
                      0);
            EXPECT_EQ(MsISetTextForClient(&conn_, "app", "hi", 1, 5000, nullptr, nullptr, 1), 0);
            char *text = nullptr;
            int len = -1;
            ASSERT_EQ(MsIGetTextFromClient(&conn_, "app", &text, &len, 1, 5000, nullptr, nullptr, 0), 0);
            EXPECT_STREQ(text, "hello");
            EXPECT_EQ(len, 5);
            ASSERT_EQ(MsIGetTextFromClient(&conn_, "app", &text, &len, 1, 5000, nullptr, nullptr, 1), 0);
            EXPECT_STREQ(text, "abc");
            EXPECT_EQ(len, 3);
            // A failed or malformed reply leaves the outputs as they were.
            char *before = text;
            // The reply's second byte is 4. The call returns that value instead of reading any
            // text.
            EXPECT_EQ(MsIGetTextFromClient(&conn_, "app", &text, &len, 1, 5000, nullptr, nullptr, 0), 4);
            // The property reply claims 600 bytes but holds 3, so it is refused.
            EXPECT_EQ(MsIGetTextFromClient(&conn_, "app", &text, &len, 1, 5000, nullptr, nullptr, 1), MSOP_EINVAL);
            // 0x80000000 is negative when read as a signed 32-bit length, and it is refused.
            EXPECT_EQ(MsIGetTextFromClient(&conn_, "app", &text, &len, 1, 5000, nullptr, nullptr, 0), MSOP_EINVAL);
            // Lengths 4 to 52 are all too short. The shortest full reply is 4+40+4+5 = 53 bytes,
            // which ends with the five text bytes.
            for (int k = 4; k < 53; ++k)
              EXPECT_EQ(MsIGetTextFromClient(&conn_, "app", &text, &len, 1, 5000, nullptr, nullptr, 0), MSOP_EINVAL)
                  << k;
            // Every refused call after the last success leaves the pointer, the length and the
            // text exactly as that success left them.
            EXPECT_EQ(text, before);
            EXPECT_EQ(len, 3);
            EXPECT_STREQ(text, "abc");
            // Deleting with form 0 sends the opcode 34 set request with a zero length and an empty
            // text. Form 1 sends a type 1 property request with opcode 69.
            EXPECT_EQ(MsIDelTextFromClient(&conn_, "app", 1, 5000, nullptr, nullptr, 0), 0);
            EXPECT_EQ(MsIDelTextFromClient(&conn_, "app", 1, 5000, nullptr, nullptr, 1), 0);
          });
  const std::string t = Trace();
  EXPECT_NE(t.find("MsSetTextForClient : >hi< for app set succesfully"), std::string::npos) << t;
  EXPECT_NE(t.find("MsGetTextFromClient : Got text >hello< from app"), std::string::npos);
  EXPECT_NE(t.find("MsDelTextFromClient : deleted text from app"), std::string::npos);
}

// The full reply is 48+10+4+4+4+4 = 74 bytes. Its last four bytes are the subsystem number, which
// appears only in the trace.
TEST_F(MsProp, ReleaseInformation) {
  const std::string get = Prop(68, "app", 7) + std::string(26, '\0');
  const std::string full = Prop(68, "app", 7) + Field("7490", 10) + Be32(1) + Be32(2) + Be32(0xfffffffdu) + Be32(42);
  // A reply cut to 70 bytes lacks only that last field and still succeeds. The trace then shows
  // 99999 in its place.
  Session({Request(get), Reply(full), Request(get), Reply(full.substr(0, 70)), Cuts(get, full, 4, 70)}, [&] {
    char *rel = nullptr;
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(MsIGetRelInfoFromClient(&conn_, "app", &rel, &a, &b, &c, 1, 5000, nullptr, nullptr), 0);
    EXPECT_STREQ(rel, "7490");
    // 0xfffffffd is read as a signed value, giving -3.
    EXPECT_EQ(c, -3);
    ASSERT_EQ(MsIGetRelInfoFromClient(&conn_, "app", &rel, &a, &b, &c, 1, 5000, nullptr, nullptr), 0);
    // These are sentinels. After every cut from 4 to 69 is refused, rel is still null and a is
    // still 77, so nothing was written.
    rel = nullptr;
    a = 77;
    for (int k = 4; k < 70; ++k)
      EXPECT_EQ(MsIGetRelInfoFromClient(&conn_, "app", &rel, &a, &b, &c, 1, 5000, nullptr, nullptr), MSOP_EINVAL)
          << k;
    EXPECT_EQ(rel, nullptr);
    EXPECT_EQ(a, 77);
  });
  const std::string t = Trace();
  EXPECT_NE(t.find("got release information for app succesfully (7490,1,2,-3,42)"), std::string::npos) << t;
  EXPECT_NE(t.find("got release information for app succesfully (7490,1,2,-3,99999)"), std::string::npos) << t;
}

// The set call is one-way, so no reply follows its request in the session.
TEST_F(MsProp, VirtualHosts) {
  const std::string set = Prop(67, "app", 2) + Record(2, 3200, Bytes({10, 0, 0, 7}), "app", "", "vh", "VHOST=1",
                                                      Addr(kMapped));
  const std::string get = Prop(68, "app", 2) + Record(2, 0, Bytes({0, 0, 0, 0}), "app", "", "", "VHOST=1");
  const std::string full = Prop(68, "app", 2) + Record(2, 3201, Bytes({10, 0, 0, 8}), "", "", "vhost.example",
                                                       "VHOST=1", Addr(kV6));
  const std::string del = Prop(69, "app", 2) + Record(2, 0, Bytes({0, 0, 0, 0}), "app", "", "", "VHOST=1");
  Session({Request(set, 1), Request(get), Reply(full), Cuts(get, full, 4, full.size()), Request(del),
           Reply(Bytes({69, 0, 1, 0}))},
          [&] {
            // The IPv4 argument points at the last four bytes of the mapped address. These are the
            // same bytes the request's IPv4 field expects.
            EXPECT_EQ(MsISetVirtHost(&conn_, "app", 1, 2, "vh", &kMapped, kMapped.addr + 12, 3200, 0, MS_WAIT_ONE_WAY,
                                     nullptr, nullptr),
                      0);
            // The reply's 13-character host name is cut to 7 characters plus the terminator, so
            // the result is "vhost.e".
            char host[8];
            NI_NODEADDR a6;
            unsigned char a4[4];
            unsigned short port = 0;
            ASSERT_EQ(MsIGetVirtHost(&conn_, "app", 1, 2, host, sizeof host, &a6, a4, &port, 1, 5000, nullptr, nullptr),
                      0);
            EXPECT_STREQ(host, "vhost.e");
            EXPECT_EQ(port, 3201);
            EXPECT_EQ(Addr(a6), Addr(kV6));
            EXPECT_EQ(a4[3], 8);
            // Sentinel values. Every cut from 4 bytes up to one short of the full reply is refused
            // and leaves host and port as they were.
            strcpy(host, "same");
            for (size_t k = 4; k < full.size(); ++k)
              EXPECT_EQ(MsIGetVirtHost(&conn_, "app", 1, 2, host, sizeof host, &a6, a4, &port, 1, 5000, nullptr,
                                       nullptr),
                        MSOP_EINVAL)
                  << k;
            EXPECT_STREQ(host, "same");
            EXPECT_EQ(port, 3201);
            EXPECT_EQ(MsIDelVirtHost(&conn_, "app", 1, 2, 1, 5000, nullptr, nullptr), 0);
          });
  EXPECT_NE(Trace().find("MsDelVirtHost : removed virt. host 1 ok"), std::string::npos);
}

// After the 48-byte head, the reply holds 20-byte entries: 4 IPv4 bytes, then 16 IPv6 bytes. An
// entry with a non-zero IPv4 part counts as IPv4. One with zeros there counts as IPv6, even for
// the mapped address. So this 108-byte reply gives one IPv4 and two IPv6 addresses.
TEST_F(MsProp, AlternativeAddresses) {
  const std::string get = Prop(68, "app", 3);
  const std::string three = get + Bytes({10, 0, 0, 1}) + std::string(16, '\0') + std::string(4, '\0') + Addr(kV6) +
                            std::string(4, '\0') + Addr(kMapped);
  Session({Request(Prop(67, "app", 3) + Bytes({10, 9, 8, 7}) + Addr(kV6)), Reply(Bytes({67, 0, 1, 0})),
           Request(get), Reply(three), Request(get), Reply(get), Request(get), Reply(get.substr(0, 47)),
           Request(get), Reply(three + "partial"),
           Request(Prop(69, "app", 3) + Bytes({10, 9, 8, 7}) + std::string(16, '\0')), Reply(Bytes({69, 0, 1, 0})),
           Request(Prop(69, "app", 6)), Reply(Bytes({69, 0, 1, 0}))},
          [&] {
            EXPECT_EQ(MsISetAltIpadr(&conn_, "app", &kV6, kV4, 1, 5000, nullptr, nullptr), 0);
            int n6 = -1, n4 = -1;
            NI_NODEADDR *a6 = nullptr;
            unsigned char *a4 = nullptr;
            ASSERT_EQ(MsIGetAltIpadr(&conn_, "app", &n6, &a6, &n4, &a4, 1, 5000, nullptr, nullptr), 0);
            ASSERT_EQ(n4, 1);
            ASSERT_EQ(n6, 2);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(a4), 4), Bytes({10, 0, 0, 1}));
            EXPECT_EQ(Addr(a6[0]), Addr(kV6));
            EXPECT_EQ(Addr(a6[1]), Addr(kMapped));
            // The caller owns both returned arrays and releases them with free.
            free(a6);
            free(a4);
            // No entries: a reply of its fixed part only, or shorter.
            for (int i = 0; i < 2; ++i) {
              n6 = n4 = -1;
              // Non-null sentinels. With zero entries both pointers are set to null, not left
              // alone.
              a6 = reinterpret_cast<NI_NODEADDR *>(1);
              a4 = reinterpret_cast<unsigned char *>(1);
              ASSERT_EQ(MsIGetAltIpadr(&conn_, "app", &n6, &a6, &n4, &a4, 1, 5000, nullptr, nullptr), 0);
              EXPECT_EQ(n6, 0);
              EXPECT_EQ(n4, 0);
              EXPECT_EQ(a6, nullptr);
              EXPECT_EQ(a4, nullptr);
            }
            // A part of an entry at the end is not read.
            ASSERT_EQ(MsIGetAltIpadr(&conn_, "app", &n6, &a6, &n4, &a4, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(n6 + n4, 3);
            free(a6);
            free(a4);
            // A null IPv6 argument is sent as 16 zero bytes next to the IPv4 address.
            EXPECT_EQ(MsIDelAltIpadr(&conn_, "app", nullptr, kV4, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(MsIDelAllAltIpadr(&conn_, "app", 1, 5000, nullptr, nullptr), 0);
          });
  const std::string t = Trace();
  EXPECT_NE(t.find("alternative ipv6 adress [2001:db8::1] for app set succesfully"), std::string::npos) << t;
  EXPECT_NE(t.find("alternative ipv4 adress [10.9.8.7] for app set succesfully"), std::string::npos) << t;
  EXPECT_NE(t.find("MsDelAllAltIpadr : removed all alternative ip address(es) ok"), std::string::npos);
}

// The services reply is the 48-byte head, a 2-byte count and one byte per service, so five
// services make 55 bytes. The TCP-information reply is the head, a 4-byte length, a 4-byte type
// and the text, so "info" makes 60 bytes.
TEST_F(MsProp, ServicesAndTcpInformation) {
  const std::string getServ = Prop(68, "app", 5);
  const std::string five = getServ + Be16(5) + Bytes({1, 2, 3, 4, 5});
  const std::string tcp3999 = Prop(67, "", 8) + Be32(3999) + Be32(1) + std::string(3999, 'i');
  const std::string getTcp = Prop(68, "app", 8) + Be32(0) + Be32(1);
  const std::string tcpReply = getTcp.substr(0, 48) + Be32(4) + Be32(1) + "info";
  Session({Request(Prop(67, "", 5) + Be16(1) + Bytes({4})), Reply(Bytes({67, 0, 1, 0})),
           Request(getServ), Reply(five), Cuts(getServ, five, 4, 55),
           // Always a request, also where other operations go one-way.
           Request(tcp3999), Request(Prop(69, "", 8) + Be32(0) + Be32(1)), Reply(Bytes({69, 0, 1, 0})),
           Request(getTcp), Reply(tcpReply), Request(getTcp), Reply(getTcp.substr(0, 48) + Be32(4) + Be32(2) + "info"),
           Cuts(getTcp, tcpReply, 4, 60)},
          [&] {
            // A null name is sent as an empty name field. The trace then reports the service as
            // set "for myself".
            EXPECT_EQ(MsISetService(&conn_, nullptr, 4, 1, 5000, nullptr, nullptr), 0);
            unsigned char s[2] = {};
            int count = -1;
            // The reply lists 5 services, but only the first 2 fit the given maximum. So count is
            // 2, s holds 1 and 2, and the trace reports "got 5 (max=2)".
            ASSERT_EQ(MsIGetService(&conn_, "app", 2, &count, s, 1, 5000, nullptr, nullptr), 0);
            EXPECT_EQ(count, 2);
            EXPECT_EQ(s[1], 2);
            for (int k = 4; k < 55; ++k)
              EXPECT_EQ(MsIGetService(&conn_, "app", 2, &count, s, 1, 5000, nullptr, nullptr), MSOP_EINVAL) << k;
            // Each cut from 4 to 54 is refused and leaves count at the 2 from the last success.
            EXPECT_EQ(count, 2);
            EXPECT_EQ(MsISetTcpInfo(&conn_, std::string(3999, 'i').c_str(), 0, MS_WAIT_ONE_WAY), 0);
            // 4000 characters is one past the longest accepted text. The call is refused before
            // anything is sent, because no request for it is in the session.
            EXPECT_EQ(MsISetTcpInfo(&conn_, std::string(4000, 'i').c_str(), 1, 5000), MSOP_EINVAL);
            EXPECT_EQ(MsIDelTcpInfo(&conn_, 1, 5000), 0);
            char *text = nullptr;
            ASSERT_EQ(MsIGetTcpInfo(&conn_, "app", &text, 1, 5000), 0);
            EXPECT_STREQ(text, "info");
            // The returned text is owned by the caller and released with free.
            free(text);
            // The second reply has type 2, not 1. It is refused and the output pointer is set to
            // null.
            EXPECT_EQ(MsIGetTcpInfo(&conn_, "app", &text, 1, 5000), MSOP_EINVAL);
            EXPECT_EQ(text, nullptr);
            for (int k = 4; k < 60; ++k) {
              // Reset to a non-null sentinel before each cut, to show that every refusal nulls the
              // pointer.
              text = reinterpret_cast<char *>(1);
              EXPECT_EQ(MsIGetTcpInfo(&conn_, "app", &text, 1, 5000), MSOP_EINVAL) << k;
              EXPECT_EQ(text, nullptr);
            }
          });
  const std::string t = Trace();
  EXPECT_NE(t.find("MsISetService: set service "), std::string::npos) << t;
  EXPECT_NE(t.find(" for myself\n"), std::string::npos) << t;
  EXPECT_NE(t.find("MsIGetService : got 5 (max=2) services"), std::string::npos) << t;
  EXPECT_NE(t.find("MsIGetTcpInfo: received unexpected type 2,"), std::string::npos) << t;
  EXPECT_NE(t.find("MsIDelTcpInfo : tcp information deleted succesfully"), std::string::npos) << t;
}

// The profile read request is 48+4+100+2 = 154 bytes. The reply keeps its first 152 bytes, then
// adds a 4-byte value length and the value: 152+4+12 = 168.
TEST_F(MsProp, ProfileValues) {
  const std::string get = Prop(68, "", 4) + Be32(8) + Field("ms_state", 100) + Bytes({0, 0});
  const std::string full = get.substr(0, 152) + Be32(12) + "ACTIVE-NOW!!";
  // Sets add the value length, the value and two zero bytes after the 100-byte name field.
  Session({Request(Prop(67, "", 4) + Be32(4) + Field("ms_x", 100) + Be32(2) + "on" + Bytes({0, 0})),
           Reply(Bytes({67, 0, 1, 0})), Request(get), Reply(full), Request(get),
           Reply(get.substr(0, 152) + Be32(0xffffffffu) + "x"), Cuts(get, full, 4, 168)},
          [&] {
            EXPECT_EQ(MsISetProfileValue(&conn_, "ms_x", "on", 1, 5000, nullptr, nullptr), 0);
            // A 5-byte buffer takes 4 characters of the 12-character value plus the terminator. n
            // comes back as 4, and the trace shows 12/4.
            char v[5];
            int n = sizeof v;
            ASSERT_EQ(MsIGetProfileValue(&conn_, "ms_state", v, &n, 1, 5000, nullptr, nullptr), 0);
            EXPECT_STREQ(v, "ACTI");
            EXPECT_EQ(n, 4);
            // Reset because the call above overwrote n with 4.
            n = sizeof v;
            // A value length of 0xffffffff is refused.
            EXPECT_EQ(MsIGetProfileValue(&conn_, "ms_state", v, &n, 1, 5000, nullptr, nullptr), MSOP_EINVAL);
            for (int k = 4; k < 168; ++k)
              EXPECT_EQ(MsIGetProfileValue(&conn_, "ms_state", v, &n, 1, 5000, nullptr, nullptr), MSOP_EINVAL) << k;
            // n keeps the 5 it was reset to through all the refusals, and v keeps "ACTI".
            EXPECT_EQ(n, 5);
            EXPECT_STREQ(v, "ACTI");
            // Arguments refused before anything is sent.
            n = 0;
            EXPECT_EQ(MsIGetProfileValue(&conn_, "ms_state", v, &n, 1, 5000, nullptr, nullptr), MSEINVAL);
            EXPECT_EQ(MsIGetProfileValue(&conn_, "ms_state", v, nullptr, 1, 5000, nullptr, nullptr), MSEINVAL);
            EXPECT_EQ(MsISetProfileValue(&conn_, "ms_x", nullptr, 1, 5000, nullptr, nullptr), MSEINVAL);
          });
  const std::string t = Trace();
  EXPECT_NE(t.find("MsISetProfileValue : ms_x=on set succesfully"), std::string::npos) << t;
  EXPECT_NE(t.find("MsIGetProfileValue : ms_state=ACTI (12/4) get succesfully"), std::string::npos) << t;
}

} // namespace
