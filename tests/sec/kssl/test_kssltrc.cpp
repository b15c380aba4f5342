// Codes and their names and descriptions, the name tables, the API trace
// with the handle's last result and detail, hex and certificate dumps,
// Base64 and the small text helpers.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

TEST(KsslCodes, NamesAndDescriptions) {
  struct Case {
    int code;
    const char *name;
    const char *desc;
  };
  // Rows: a code outside the table gets "KSSLERR-Unknown-" and its 32-bit value in hex (four
  // digits for 5), with description "<?>". For -108 only the name is checked.
  const Case cases[] = {
      {0, "KUV_O_K", "No error"},
      {-1, "KSSLERR_LIB_NOT_FOUND", "External library (KUVCRYPTOLIB) could not be loaded"},
      {-6, "KSSLERR_INIT_FIRST", "KuvSSLInit() was not called yet (or maybe it failed?)"},
      {-14, "KSSLERR_BAD_KSSL_HDL", "Invalid KSSL_HDL provided (caller programming error or memory corruption)"},
      {-23, "KSSLERR_NEED_NI_HDL", "Caller Bug: No commnication handle (NI_HDL) has been set for supplied KSSL_HDL"},
      {-71, "KSSLERR_EWOULDBLOCK", "(no error) non-blocking network read/write could not complete"},
      {-76, "KSSLERR_SRVNAME_NOTSERVICED",
       "Aborting SSL/TLS handshake, no cred in session CRED_BUNDLE fits client-requested server name"},
      {-98, "KSSLERR_BAD_ALPN_LIST", "The supplied ALPN protocols list is malformed"},
      {-102, "KSSLERR_PEER_CERT_UNTRUSTED", "The peer's X.509 Certificate (chain) is untrusted"},
      {-108, "KSSLERR_UNSUPP_PROTOCOL_VERSION", nullptr},
      {-34, "KSSLERR-Unknown-0xffffffde", "<?>"},
      {-109, "KSSLERR-Unknown-0xffffff93", "<?>"},
      {5, "KSSLERR-Unknown-0x0005", "<?>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(KuvSSLErrorName(c.code), c.name);
    const char *desc = nullptr;
    EXPECT_STREQ(KuvISSLErrorNameAndDesc(c.code, &desc), c.name);
    if (c.desc != nullptr) {
      EXPECT_STREQ(desc, c.desc);
    }
  }
  // Every code between -1 and -108 has either a KSSLERR_ name with a
  // description of its own, or is one of the gaps.
  const std::vector<int> gaps = {-34, -35, -50, -51, -53, -69, -87, -88, -89, -99};
  std::vector<std::string> seen;
  // 108 codes minus the 10 gaps leaves 98 names, each with its own description longer than 10
  // characters and none named twice.
  for (int code = -1; code >= -108; --code) {
    SCOPED_TRACE(code);
    const char *desc = nullptr;
    std::string name = KuvISSLErrorNameAndDesc(code, &desc);
    bool gap = std::find(gaps.begin(), gaps.end(), code) != gaps.end();
    EXPECT_EQ(name.rfind(gap ? "KSSLERR-Unknown-" : "KSSLERR_", 0), 0u) << name;
    if (!gap) {
      EXPECT_GT(strlen(desc), 10u);
      EXPECT_EQ(std::find(seen.begin(), seen.end(), name), seen.end()) << "named twice";
      seen.push_back(name);
    }
  }
  EXPECT_EQ(seen.size(), 98u);
}

TEST(KsslCodes, UnknownNamesBelongToTheirThread) {
  // The unknown-name text belongs to each thread, so a call on another thread does not overwrite
  // this pointer.
  const char *mine = KuvSSLErrorName(-34);
  std::thread([] { EXPECT_STREQ(KuvSSLErrorName(-35), "KSSLERR-Unknown-0xffffffdd"); }).join();
  EXPECT_STREQ(mine, "KSSLERR-Unknown-0xffffffde");
}

TEST(KsslCodes, NameTables) {
  struct Case {
    const char *(*fn)(int);
    int value;
    const char *text;
  };
  const Case cases[] = {
      {KuvISSLRoleName, 1, "CLIENT"},
      {KuvISSLRoleName, 3, "ANONYMOUS-CLIENT"},
      {KuvISSLRoleName, 0, "???"},
      {KuvISSLRoleAbbrev, 2, "srv"},
      {KuvISSLRoleAbbrev, 3, "acli"},
      {KuvISSLRoleAbbrev, 4, "???"},
      {KuvISSLAuthTypeName, 0, "NO_CLIENT_CERT"},
      {KuvISSLAuthTypeName, 5, "SRVCERT_NO_VERIFY"},
      {KuvISSLAuthTypeName, 6, "???"},
      {KuvISSLAuthTypeName, -1, "???"},
      {KuvISSLReloadMethod, 1, "UNCONDITIONAL"},
      {KuvISSLReloadMethod, 2, "???"},
      {KuvISSLParamName, 4, "FLUSH_SNI_BLACKLIST"},
      {KuvISSLParamName, 5, "<Unknown_Param>"},
      {KuvISSLCredParamName, 4, "TLSEXT_ALPN_LIST"},
      {KuvISSLCredParamName, 1, "<Unknown_CParam>"},
      {KuvISSLSessionParamName, 3, "BLOCKING_TYPE"},
      {KuvISSLSessionParamName, 5, "TLSEXT_ALPN_RESULT"},
      {KuvISSLSessionParamName, 0, "<Unknown_SParam>"},
      {KuvISSLRecordTypeName, 22, "Handshake"},
      {KuvISSLRecordTypeName, 0x117, "Application Data"},
      {KuvISSLRecordTypeName, 24, "??"},
      {KuvISSLIoStatusDesc, 0, "idle"},
      {KuvISSLIoStatusDesc, 3, "R+W"},
      {KuvISSLIoStatusDesc, 256, "(HS)??"},
      {KuvISSLIoStatusDesc, 258, "(HS)W"},
      {KuvISSLIoStatusDesc, 513, "(RE)R"},
      {KuvISSLIoStatusDesc, 515, "(RE)R+W"},
      {KuvISSLIoStatusDesc, 4, "??"},
      {KuvISSLIoStatusDesc, 768, "??"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(c.fn(c.value), c.text);
  }
}

TEST_F(KsslTest, ErrorNameTracesItsCallAtLevelsThreeAndTwo) {
  ct_level = 3;
  // At level 3 the call writes an entry line and a result line. At level 1 it writes nothing.
  KuvSSLErrorName(-71);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "->> KuvSSLErrorName(rc=-71)\n")) << t;
  EXPECT_TRUE(Has(t, "<<- KuvSSLErrorName()==KSSLERR_EWOULDBLOCK\n")) << t;
  ClearTrace();
  ct_level = 1;
  KuvSSLErrorName(-71);
  EXPECT_EQ(Trace(), "");
}

// What a call's result line looks like at each trace level.
TEST_F(KsslTest, ApiTraceLinesByCodeAndLevel) {
  struct Case {
    int rc;
    int level;
    const char *line; // null: nothing written
  };
  // Rows: at level 1 only -14 is written, as an ERROR. At level 2, -71 and -43 are plain lines,
  // -20, -25, -26 and -27 are WARNINGs, and -30 and an unknown code are ERRORs.
  const Case cases[] = {
      {-71, 1, nullptr},
      {0, 1, nullptr},
      {-95, 1, nullptr},
      {-20, 1, nullptr},
      {-14, 1, "<<- ERROR: KuvSSLX()==KSSLERR_BAD_KSSL_HDL\n"},
      {-71, 2, "<<- KuvSSLX()==KSSLERR_EWOULDBLOCK\n"},
      {-43, 2, "<<- KuvSSLX()==KSSLERR_NOT_SUPPORTED_BY_LIB\n"},
      {-20, 2, "<<- WARNING: KuvSSLX()==KSSLERR_NO_CLIENT_CERT\n"},
      {-25, 2, "<<- WARNING: KuvSSLX()==KSSLERR_NO_SSL_REQUEST\n"},
      {-26, 2, "<<- WARNING: KuvSSLX()==KSSLERR_HTTP_REQUEST\n"},
      {-27, 2, "<<- WARNING: KuvSSLX()==KSSLERR_HTTPS_PROXY_REQUEST\n"},
      {-30, 2, "<<- ERROR: KuvSSLX()==KSSLERR_SERVER_CERT_MISMATCH\n"},
      {-34, 2, "<<- ERROR: KuvSSLX()==KSSLERR-Unknown-0xffffffde\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rc);
    SCOPED_TRACE(c.level);
    ClearTrace();
    ct_level = c.level;
    KuvPSSLApiTrace(nullptr, "KuvSSLX", c.rc, 0, nullptr);
    EXPECT_EQ(Trace(), c.line != nullptr ? c.line : "");
  }
  // Without a function name the line belongs to the handshake completion.
  ClearTrace();
  ct_level = 2;
  // With a null function name the line names the handshake completion, indented by two spaces.
  KuvPSSLApiTrace(nullptr, nullptr, -57, 0, nullptr);
  EXPECT_EQ(Trace(), "  KuvSSLISessionStartFin()==KSSLERR_SSL_CONNECT\n");
}

TEST_F(KsslTest, ApiTraceArguments) {
  Start();
  KSSL_HDL h = Session();
  char hdl[32];
  snprintf(hdl, sizeof hdl, "%p", static_cast<void *>(h));
  ct_level = 2;
  ClearTrace();
  const unsigned char data[3] = {'a', 0x01, 'z'};
  int value = 7;
  // Each argument has a label, a pointer and a number. Text is cut to its number. An unsigned
  // number with a null pointer prints the number. The signed one prints -3. The pointer kind
  // prints the address. The last argument, which has only a direction, is dumped as hex.
  const KSSL_TRC_ARG args[] = {{"name ", "hello world", 5},
                               {"count", nullptr, 12},
                               {"delta", "%+ld", -3},
                               {"where", &value, 0},
                               {"bytes", data, 3}};
  const int desc = KSSL_ARGS(KSSL_ARG_TEXT | KSSL_ARG_IN, KSSL_ARG_UNUM | KSSL_ARG_OUT,
                             KSSL_ARG_SNUM | KSSL_ARG_IN | KSSL_ARG_OUT, KSSL_ARG_PTR, KSSL_ARG_IN);
  KuvPSSLApiTrace(h, "KuvSSLX", 0, desc, args);
  char where[32];
  snprintf(where, sizeof where, "%p", static_cast<void *>(&value));
  EXPECT_EQ(Trace(), std::string("<<- KuvSSLX(kssl_hdl=") + hdl + ")==KUV_O_K\n" +
                         "     in: name  = \"hello\"\n"
                         "    out: count = 12\n"
                         " in/out: delta = -3\n"
                         " in/out: where = " + where + "\n"
                         "  HexDump of bytes { &buf= " + [&] {
                           char p[32];
                           snprintf(p, sizeof p, "%p", static_cast<const void *>(data));
                           return std::string(p);
                         }() + ", buf_len= 3 }\n"
                               "   00000: 61 01 7a                                           a.z\n");
  // After a failure only the inputs are shown.
  ClearTrace();
  // After a failure, arguments marked out and the one with no direction are left out. Inputs stay.
  KuvPSSLApiTrace(h, "KuvSSLX", -5, desc, args);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "name  = \"hello\"")) << t;
  EXPECT_TRUE(Has(t, "delta = -3")) << t;
  EXPECT_FALSE(Has(t, "count")) << t;
  EXPECT_FALSE(Has(t, "where")) << t;
  // One unsigned number inside the parentheses.
  ClearTrace();
  const KSSL_TRC_ARG n[] = {{"len", nullptr, 99}};
  // KSSL_DESC_INLINE_NUM puts the one number inside the parentheses, after the handle if there is
  // one.
  KuvPSSLApiTrace(h, "KuvSSLX", 0, KSSL_DESC_INLINE_NUM, n);
  EXPECT_EQ(Trace(), std::string("<<- KuvSSLX(kssl_hdl=") + hdl + ", len=99)==KUV_O_K\n");
  ClearTrace();
  KuvPSSLApiTrace(nullptr, "KuvSSLY", 0, KSSL_DESC_INLINE_NUM, n);
  EXPECT_EQ(Trace(), "<<- KuvSSLY(len=99)==KUV_O_K\n");
  KuvSSLSessionDone(&h);
}

TEST_F(KsslTest, FailuresNameTheTargetAndTheConnection) {
  Start();
  KSSL_HDL h = Session();
  ASSERT_EQ(KuvSSLSetTargetHostname(h, "www.example.com"), 0);
  h->si_sock = &h->si_sock_copy;
  h->si_sock_copy.socketNo = 9;
  const unsigned char local[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const unsigned char peer[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(h->client_addr, local, 16);
  memcpy(h->server_addr, peer, 16);
  h->client_port = 40000;
  h->server_port = 443;
  ct_level = 1;
  ClearTrace();
  // A failure at level 1 adds the target host name and the socket line. The mapped address is
  // shown dotted and the other in brackets with all eight groups.
  KuvPSSLApiTrace(h, "KuvSSLX", -57, 0, nullptr);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "  Target Hostname=\"www.example.com\"\n")) << t;
  EXPECT_TRUE(Has(t, "  SSL SI-sock: local=127.0.0.1:40000  peer=[fe80:0:0:0:0:0:0:1]:443\n")) << t;
  // A would-block result is no failure: no such lines.
  ct_level = 2;
  ClearTrace();
  // At level 2 a would-block result writes no failure lines.
  KuvPSSLApiTrace(h, "KuvSSLX", -71, 0, nullptr);
  EXPECT_FALSE(Has(Trace(), "Target Hostname")) << Trace();
  h->si_sock = nullptr;
  KuvSSLSessionDone(&h);
}

TEST(KsslSocketLine, AddressForms) {
  struct Case {
    unsigned char addr[16];
    const char *text;
  };
  // Rows: the mapped form is dotted; zeros with only the last 4 bytes set give "::" and dotted;
  // other leading zeros give "[::...]"; any other address gives all eight groups.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::0.0.0.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3}, "[::1:2:3]"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[2001:db8:0:0:0:0:0:1]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    KSSL_SESSION s = {};
    s.role = KSSL_ROLE_SERVER;
    s.ni_hdl = 17;
    memcpy(s.client_addr, c.addr, 16);
    s.client_port = 5;
    s.server_port = 6;
    char buf[256];
    ASSERT_NE(KuvISSLGetSocketInfo(&s, buf, sizeof buf), nullptr);
    // For a server, local is the server port (6) with an all-zero address and peer is the client,
    // so peer gets port 5.
    EXPECT_EQ(std::string(buf), std::string("  SSL NI-hdl 17: local=::0.0.0.0:6  peer=") + c.text + ":5");
  }
  KSSL_SESSION s = {};
  s.ni_hdl = -1;
  char buf[64];
  // With no NI handle and no SI socket there is no line: null is returned and "<?bug?>" is
  // written.
  EXPECT_EQ(KuvISSLGetSocketInfo(&s, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "<?bug?>");
  s.si_sock = &s.si_sock_copy;
  char path[] = "/tmp/.kuvstream3200";
  // An SI socket with a Unix path names that path instead of addresses.
  s.uds_path = path;
  EXPECT_STREQ(KuvISSLGetSocketInfo(&s, buf, sizeof buf), "  SSL SI-sock: unix domain socket=\"/tmp/.kuvstream3200\"");
}

// The detail text of a failed call, with and without the implementation's own lines.
TEST_F(KsslTest, LastErrorAndDetail) {
  Start();
  KSSL_HDL h = Session();
  struct Case {
    std::string implDetail;
    int room;
    std::string detail;
  };
  const std::string line = "KuvSSLSetSessionParam()==KSSLERR_SSL_CTRL\n";
  // Rows: the detail always holds the result line of the failed call unless room 5 is given, in
  // which case only the implementation's text stays. Room 64 appends that text, and room 0 ignores
  // it.
  const Case cases[] = {
      {"", 0, line},
      {"impl: ctrl 7 refused\n", 64, line + "impl: ctrl 7 refused\n"},
      {"impl: ctrl 7 refused\n", 5, "impl: ctrl 7 refused\n"},
      {"impl: ctrl 7 refused\n", 0, line},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.room);
    // The fixture's scripted implementation gives the next call its result and detail text. After
    // the call the handle's room is always back at 0.
    scripted::script().paramRc = KSSLERR_SSL_CTRL;
    scripted::script().detail = c.implDetail;
    scripted::script().detailRoom = c.room;
    EXPECT_EQ(KuvSSLSetSessionParam(h, KSSL_SPARAM_CHBIND_TLS_UNIQUE, 0, nullptr), KSSLERR_SSL_CTRL);
    int code = 0;
    const char *name = nullptr, *desc = nullptr, *detail = nullptr;
    uint32_t len = 99;
    ASSERT_EQ(KuvSSLSessionLastError(h, &code, &name, &desc, &detail, &len), 0);
    EXPECT_EQ(code, KSSLERR_SSL_CTRL);
    EXPECT_STREQ(name, "KSSLERR_SSL_CTRL");
    EXPECT_STREQ(desc, "Control operation on the SSL session object failed");
    EXPECT_EQ(std::string(detail), c.detail);
    EXPECT_EQ(len, c.detail.size());
    EXPECT_EQ(h->err_detail_room, 0);
  }
  // A would-block answer and a success keep the detail of the last failure.
  scripted::script().paramRc = KSSLERR_EWOULDBLOCK;
  scripted::script().detail.clear();
  // Would-block updates the code but keeps the detail of the last failure.
  KuvSSLSetSessionParam(h, KSSL_SPARAM_CHBIND_TLS_UNIQUE, 0, nullptr);
  const char *detail = nullptr;
  int code = 0;
  ASSERT_EQ(KuvSSLSessionLastError(h, &code, nullptr, nullptr, &detail, nullptr), 0);
  EXPECT_EQ(code, KSSLERR_EWOULDBLOCK);
  EXPECT_EQ(std::string(detail), line);
  // A code outside the table.
  scripted::script().paramRc = -34;
  KuvSSLSetSessionParam(h, KSSL_SPARAM_CHBIND_TLS_UNIQUE, 0, nullptr);
  const char *name = nullptr, *desc = nullptr;
  ASSERT_EQ(KuvSSLSessionLastError(h, &code, &name, &desc, &detail, nullptr), 0);
  EXPECT_EQ(code, -34);
  EXPECT_STREQ(name, "KSSLERR-Unknown-0xffffffde");
  EXPECT_STREQ(desc, "<?>");
  // A code outside the table also names the unknown form in its detail line.
  EXPECT_EQ(std::string(detail), "KuvSSLSetSessionParam()==KSSLERR-Unknown-0xffffffde\n");
  KuvSSLSessionDone(&h);
}

TEST_F(KsslTest, HexDump) {
  ct_level = 3;
  unsigned char data[17];
  for (int i = 0; i < 17; ++i)
    data[i] = static_cast<unsigned char>(i == 0 ? 'A' : 0x30 + i);
  data[16] = 0x7f;
  // Rows hold 16 bytes in two groups of 8, with a hex offset (00010 is 16) and a text column where
  // a byte that cannot be printed shows as '.'.
  KuvISSLHexDump(3, "buf", data, sizeof data);
  char head[128];
  snprintf(head, sizeof head, "  HexDump of buf { &buf= %p, buf_len= 17 }\n", static_cast<void *>(data));
  EXPECT_EQ(Trace(), std::string(head) +
                         "   00000: 41 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f   A1234567 89:;<=>?\n"
                         "   00010: 7f                                                 .\n");
  ClearTrace();
  KuvISSLHexDump(3, "nothing", nullptr, 0);
  EXPECT_EQ(Trace(), "  nothing contains no data { &buf= (nil), buf_len= 0 }\n");
  ClearTrace();
  // Level 4 is above ct_level 3, so nothing is written.
  KuvISSLHexDump(4, "above the level", data, 4);
  EXPECT_EQ(Trace(), "");
}

TEST(KsslBase64, EncodesWithAndWithoutLines) {
  struct Case {
    std::string data;
    bool lines;
    std::string text;
  };
  // Padding fills the last group of four. With the line flag, each line ends with a newline.
  const Case cases[] = {
      {"abc", false, "YWJj"},
      {"hi", false, "aGk="},
      {"h", false, "aA=="},
      {"hi", true, "aGk=\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data);
    char out[256];
    size_t n = 0;
    KuvISSLb64enc(reinterpret_cast<const unsigned char *>(c.data.data()), c.data.size(), c.lines, out, &n);
    EXPECT_EQ(std::string(out, n), c.text);
  }
  // 49 bytes: a full line of 64 characters and a last, shorter line.
  std::string data(49, '\xff');
  char out[256];
  size_t n = 0;
  KuvISSLb64enc(reinterpret_cast<const unsigned char *>(data.data()), data.size(), 1, out, &n);
  EXPECT_EQ(std::string(out, n), std::string(64, '/') + "\n" + "/w==\n");
}

TEST_F(KsslTest, CertificateDumpIsPemInPieces) {
  ct_level = 2;
  KuvISSLDumpCert(2, "peer", nullptr, 0);
  EXPECT_EQ(Trace(), " peer contains no data { &cert= (nil), cert_len= 0 }\n");
  ClearTrace();
  // Large enough for more than one piece.
  std::vector<unsigned char> cert(9000);
  for (size_t i = 0; i < cert.size(); ++i)
    cert[i] = static_cast<unsigned char>(i * 7);
  // 9000 bytes encode to 12000 characters, so at 64 per line there are 188 lines. Joined again
  // they must equal one unbroken encoding, which shows that the pieces split only at line breaks.
  KuvISSLDumpCert(2, "peer", cert.data(), cert.size());
  std::string t = Trace();
  const std::string head = "Base64-Dump of peer (len=9000 bytes)\n\n-----BEGIN CERTIFICATE-----\n";
  ASSERT_EQ(t.compare(0, head.size(), head), 0) << t.substr(0, 200);
  const std::string tail = "-----END CERTIFICATE-----\n";
  ASSERT_GE(t.size(), tail.size());
  EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
  std::string body = t.substr(head.size(), t.size() - head.size() - tail.size());
  std::string joined;
  size_t lines = 0;
  for (size_t at = 0; at < body.size();) {
    size_t nl = body.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_LE(nl - at, 64u);
    joined += body.substr(at, nl - at);
    at = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, (12000u + 63) / 64);
  char expect[12100];
  size_t n = 0;
  KuvISSLb64enc(cert.data(), cert.size(), 0, expect, &n);
  EXPECT_EQ(joined, std::string(expect, n));
}

TEST(KsslText, CopiesAndComparisons) {
  char buf[16];
  // A count of 0 copies the whole string. A null text empties the buffer, and a null buffer
  // returns 0. The return is the number of characters copied.
  EXPECT_EQ(kuvissl_append_stringU(buf, "abcdef", 3), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(kuvissl_append_stringU(buf, "xy", 0), 2u);
  EXPECT_STREQ(buf, "xy");
  EXPECT_EQ(kuvissl_append_stringU(buf, nullptr, 4), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(kuvissl_append_stringU(nullptr, "xy", 0), 0u);

  struct Case {
    const char *text, *text2;
    size_t len;
    const char *copy;
  };
  // Rows: the first text is used, then the second, then "(Null)". A non-zero length cuts the copy,
  // and the length output is the copy's own.
  const Case cases[] = {
      {"hello", "other", 0, "hello"}, {"hello", nullptr, 2, "he"}, {nullptr, "other", 0, "other"},
      {nullptr, nullptr, 3, "(Null)"},
  };
  for (auto fn : {KuvISSLCopyString, KuvISSLCopyStringB7})
    for (const Case &c : cases) {
      SCOPED_TRACE(c.copy);
      char *copy = nullptr;
      size_t len = 0;
      ASSERT_EQ(fn("test", c.text, c.text2, c.len, &copy, &len), 0);
      EXPECT_STREQ(copy, c.copy);
      EXPECT_EQ(len, strlen(c.copy));
      free(copy);
    }
  // Copies the first 4 characters. A null text gives null.
  char *dup = KuvISSLDupStringB7("abcdef", 4);
  EXPECT_STREQ(dup, "abcd");
  free(dup);
  EXPECT_EQ(KuvISSLDupStringB7(nullptr, 0), nullptr);

  EXPECT_EQ(KuvISSLstrcasecmp("Host.Example", "host.EXAMPLE"), 0);
  EXPECT_LT(KuvISSLstrcasecmp("abc", "abd"), 0);
  EXPECT_GT(KuvISSLstrcasecmp("abc", "ab"), 0);
  // Only the first n characters are compared, so a count of 0 always compares equal. The U variant
  // with 4 reaches 'X' and 'y' and finds them different.
  EXPECT_EQ(KuvISSLstrncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(KuvISSLstrncasecmpU("abcX", "ABCy", 4), 0);
  EXPECT_EQ(KuvISSLstrncasecmp("a", "b", 0), 0);
}

} // namespace
