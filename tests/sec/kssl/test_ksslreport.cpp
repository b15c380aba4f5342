// Reports of the SSL adapter that need no crypto library: the failure
// detail of a session with its cut error stack, the crypto library's trace
// lines, and the text builders.
#include <string.h>

#include <string>

#include "sec/kssl/ksslvelm.h"
#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

class KsslReport : public KsslTest {};

TEST_F(KsslReport, DetailKeepsItsLinesInOrderAndCutsTheStackAtALineBreak) {
  // Every part is filled in. The stack below is numbered lines ending in "\r\n", built to at least
  // 10000 bytes so that it has to be cut.
  VELM_ERR_PARTS p{};
  p.call = "SSL_connect";
  p.err = 0x20000503;
  p.err_text = "handshake failure";
  p.state_line = "  SSL:SSL_get_state()==0x1003 \"SSLv3/TLS write client hello\"";
  p.socket_line = "  SSL SI-sock: local=127.0.0.1:4000  peer=127.0.0.1:443";
  p.role_abbrev = "CLIENT";
  p.pse = "/sec/KUVSSLC.pse";
  p.csuites = "HIGH";
  p.pvflags = "  Client SSL_CTX 0x1 pvflags=1536 (TLSv1.3,TLSv1.2)";
  p.sni = "peer.example";
  p.target = "peer.example:443";
  std::string stack;
  for (int i = 0; stack.size() < 10000; ++i)
    stack += "error:" + std::to_string(i) + ":kuvcrypto:ssl3_read_bytes:some reason of this line\r\n";
  p.stack = stack.c_str();
  int32_t len = 0;
  // The text comes back on the heap with its length in len, and the caller frees it.
  char *text = velmssl_err_detail_text(&p, &len);
  ASSERT_NE(text, nullptr);
  std::string d(text, static_cast<size_t>(len));
  free(text);
  // size equal to strlen means there are no embedded NUL bytes. Under 3000 bytes shows that the
  // stack was cut.
  EXPECT_EQ(d.size(), strlen(d.c_str()));
  EXPECT_LT(d.size(), 3000u);
  // The parts must appear in this order. The header gives the error in decimal and then in hex.
  // The stack starts at its first line and stops after a whole line, just before the closing
  // marker.
  const char *order[] = {"  SSL:SSL_connect() failed  (536872195/0x20000503)\n  => \"handshake failure\"\n",
                         "  SSL:SSL_get_state()==0x1003",
                         "  SSL SI-sock: local=127.0.0.1:4000",
                         "  CLIENT SSL session PSE \"/sec/KUVSSLC.pse\"\n",
                         "  session ciphersuites=HIGH\n",
                         "  Client SSL_CTX 0x1 pvflags=1536 (TLSv1.3,TLSv1.2)\n",
                         "  TLSextSNI server_name=\"peer.example\"\n",
                         "  Target Hostname=\"peer.example:443\"\n",
                         ">> ---- VelmSSL ErrStack: ----\nerror:0:kuvcrypto:",
                         "some reason of this line\n<< ---------------------------\n"};
  size_t at = 0;
  for (const char *part : order) {
    size_t found = d.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << d;
    at = found;
  }
  // Carriage returns from the stack are dropped.
  EXPECT_EQ(d.find('\r'), std::string::npos);
  EXPECT_EQ(d.substr(d.size() - 31), "<< ---------------------------\n");

  // Without library error but with a call, and without a stack.
  VELM_ERR_PARTS q{};
  q.call = "SSL_read";
  text = velmssl_err_detail_text(&q, &len);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "SSL_read() failed  (0/0x00) Huh??\n");
  free(text);
  q.err = 5;
  text = velmssl_err_detail_text(&q, &len);
  EXPECT_STREQ(text, "  SSL:SSL_read() failed  (5/0x0005) (?text missing?)\n");
  free(text);
}

TEST_F(KsslReport, CryptoLibraryTraceLinesByLevel) {
  // Sends the crypto library's trace lines into the fixture's captured trace.
  umq_tf = trace_;
  struct Row {
    int ctLevel, level;
    const char *component, *detail, *text, *line;
  } rows[] = {
      {3, 4, "kuvcrypto", "state", "SSLv3 read server hello", "UMQ[kuvcrypto]: SSLv3 read server hello [state]\n"},
      {2, 4, "kuvcrypto", "state", "hidden", nullptr},
      {3, 6, "kuvcrypto", "state", "dropped", nullptr},
      {1, 1, nullptr, nullptr, "bad record mac", "UMQ[??]: bad record mac\n"},
      {1, 2, "kuvcrypto", "alert", "close notify", nullptr},
      {2, 2, "kuvcrypto", "alert", nullptr, "UMQ[kuvcrypto]: \n"},
      {0, 1, "kuvcrypto", "error", "off", nullptr},
  };
  for (const Row &r : rows) {
    ClearTrace();
    ct_level = r.ctLevel;
    EXPECT_EQ(UlmacryptLib_Trace_Callback(r.level, r.component, r.detail, r.text), r.level);
    std::string t = Trace();
    if (r.line != nullptr)
      EXPECT_TRUE(Has(t, r.line)) << t;
    else
      EXPECT_EQ(t, "") << r.text;
  }
  for (int level : {0, 1, 3, 5, 6}) {
    ct_level = level;
    // The library is told ct_level for levels up to 5 and 0 above that.
    EXPECT_EQ(UlmacryptLib_GetTraceLevel_Callback(), level <= 5 ? level : 0);
  }
}

TEST_F(KsslReport, TextBuildersRefuseWhatDoesNotFit) {
  char buf[16];
  size_t pos = 0;
  // With 1 as the second argument a newline follows the text. The return is 1 when the text fit. A
  // text that does not fit returns 0 and leaves the buffer and pos as they were.
  EXPECT_EQ(velmssl_AddStringToBuffer(buf, 1, sizeof buf, "abc", 3, &pos), 1);
  EXPECT_EQ(velmssl_AddStringToBuffer(buf, 0, sizeof buf, "", 0, &pos), 1);
  EXPECT_STREQ(buf, "abc\n");
  EXPECT_EQ(velmssl_AddStringToBuffer(buf, 1, sizeof buf, "0123456789ab", 12, &pos), 0);
  EXPECT_STREQ(buf, "abc\n");
  pos = 0;
  // With flags 2|1 and a limit of 4, the text is quoted, cut to "abcd..." and followed by a
  // newline. Flag 4 puts the second string in angle brackets.
  EXPECT_EQ(velmssl_AddStringToBufferEx(buf, 2 | 1, sizeof buf, "abcdefgh", 0, nullptr, 0, 4, &pos), 1);
  EXPECT_STREQ(buf, "\"abcd...\"\n");
  EXPECT_EQ(velmssl_AddStringToBufferEx(buf, 4, sizeof buf, nullptr, 0, "xy", 2, 0, &pos), 1);
  EXPECT_STREQ(buf, "\"abcd...\"\n<xy>");
  EXPECT_EQ(velmssl_AddStringToBufferEx(buf, 0, sizeof buf, "toolong", 0, nullptr, 0, 0, &pos), 0);
}

} // namespace
