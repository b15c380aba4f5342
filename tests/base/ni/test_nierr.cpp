// NI return codes: names and texts, failure recording, and failed socket
// calls mapped to NI codes, recorded and traced as the trace masks say.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/si/sixx.h"
#include "tests/base/ni/nitest.h"

namespace {

// Checks the NI error layer in four parts: the return code table with names and texts, recording
// of a failure through NiIErrSet, the trace mask calls, and the mapping of failed socket layer
// calls to NI codes by NiISystemError. Each test reads the recorded error fields through Field and
// the handle or process trace through Trace, both provided by the nitest fixture, and raises the
// trace level with Level before it expects any trace output. The mask tests and the socket tests
// change niTraceMask and the socket trace mask in place, so the order of calls within a test
// matters. Some socket tests open real loopback sockets, so that peer and own addresses come from
// live connections.
class NiErrTest : public nitest::NiTest {
protected:
  static bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
  }
};

struct CodeRow {
  NI_RC rc;
  const char *name;
  const char *text; // null: "*** ERROR ***"
};

// Shared text of the three codes that callers of the NI layer are meant to handle themselves.
const char kInval[] = "internal error\n(this retcode should be handled by caller of NI-layer)";

// Expected name and text of every NI code that has a name, built once on first use. Gaps such as
// -9, -14 and -27 are codes with no name, which the test below expects to answer the error string.
const std::vector<CodeRow> &Codes() {
  static const std::vector<CodeRow> rows = {
      {0, "KUV_O_K", nullptr},
      {-1, "NIEINTERN", "internal error"},
      {-2, "NIEHOST_UNKNOWN", "hostname '%s' unknown"},
      {-3, "NIESERV_UNKNOWN", "service '%s' unknown"},
      {-4, "NIESERV_USED", "service '%s' in use"},
      {-5, "NIETIMEOUT", "timeout occured"},
      {-6, "NIECONN_BROKEN", "connection to partner '%s' broken"},
      {-7, "NIETOO_SMALL", kInval},
      {-8, "NIEINVAL", kInval},
      {-10, "NIECONN_REFUSED", "partner '%s' not reached"},
      {-11, "NIEPING", kInval},
      {-12, "NIECONN_PENDING", "timeout while pending for route completion"},
      {-13, "NIEVERSION", "invalid client version"},
      {-15, "NIENOFREEPORT", "no free connect port found within range"},
      {-16, "NIEMYHOST_VERIFY", "verify own hostname '%s' failed"},
      {-17, "NIEZPC_FAILURE", "ZPC processing failed:\n%s"},
      {-18, "NIEOPCODE", "Opcode received"},
      {-19, "NIEQUE_FULL", "Queue overflow"},
      {-20, "NIETOO_BIG", "Network packet too big"},
      {-21, "NIEACCEPT", "Accepted handle pending"},
      {-22, "NIEPASSED", "Handle passed to other process"},
      {-23, "NIENO_ANSWER", nullptr},
      {-24, "NIECALL", "Unexpected function call"},
      {-25, "NIEACLDENY", nullptr},
      {-26, "NIEACLLOAD", nullptr},
      {-29, "NIESSL_ERROR", nullptr},
      {-30, "NIESSL_CONN_CLOSED", nullptr},
      {-31, "NIESSL_BAD_KSSL_HDL", nullptr},
      {-32, "NIESSL_BAD_AUTH_TYPE", nullptr},
      {-33, "NIESSL_PEER_INFO_FAILED", nullptr},
      {-34, "NIESSL_NO_CLIENT_CERT", nullptr},
      {-35, "NIESSL_NO_SERVER_CERT", nullptr},
      {-36, "NIESSL_NO_SSL3_REQUEST", nullptr},
      {-37, "NIESSL_SERVER_CERT_MISMATCH", nullptr},
      {-38, "NIESSL_PSE_ERROR", nullptr},
      {-39, "NIESSL_CRED_NOT_FOUND", nullptr},
      {-40, "NIESSL_BAD_TARGET_NAME", nullptr},
      {-41, "NIESSL_BAD_MATCH_TYPE", nullptr},
      {-42, "NIESSL_BAD_MATCH_VALUE", nullptr},
      {-90, "NIEROUT_HOST_UNKNOWN", "hostname '%s' unknown"},
      {-91, "NIEROUT_SERV_UNKNOWN", "service '%s' unknown"},
      {-92, "NIEROUT_CONN_REFUSED", "partner '%s' not reached"},
      {-93, "NIEROUT_INTERN", "internal error"},
      {-94, "NIEROUT_PERM_DENIED", "%s: route permission denied (%s to %s, %s)"},
      {-95, "NIEROUT_CONN_BROKEN", "connection to %s, %s broken"},
      {-96, "NIEROUT_VERSION", "invalid client version"},
      {-97, "NIEROUT_CANCELED", "route canceled by administator"},
      {-98, "NIEROUT_SHUTDOWN", "router shutdown"},
      {-99, "NIEROUT_INFO_DENIED", "info access denied (%s to %s, %s)"},
      {-100, "NIEROUT_OVERFLOW", "maximum number of clients reached"},
      {-101, "NIEROUT_MODE_DENIED", "talkmode Native2 not allowed"},
      {-102, "NIEROUT_NOCLIENT", "invalid client requested"},
      {-103, "NIEROUT_EXTERN", nullptr},
      {-104, "NIEROUT_ZPC_FAILURE", "ZPC processing failed:\n%s"},
  };
  return rows;
}

// Every used code with its name and text; every other value has neither.
TEST_F(NiErrTest, CodeTable) {
  // Indexed by the negated code. The deepest code, -104, fits well inside 200 slots.
  std::vector<bool> used(200, false);
  for (const auto &row : Codes()) {
    SCOPED_TRACE(row.rc);
    EXPECT_STREQ(NiIErrorName(row.rc, &tf), row.name);
    EXPECT_STREQ(NiIErrorText(row.rc, &tf), row.text != nullptr ? row.text : "*** ERROR ***");
    used[static_cast<size_t>(-row.rc)] = true;
  }
  // Values from 1 to 3 skip the lookup in used, because -v would be negative there. Every positive
  // value is expected to be unknown.
  for (int v = -150; v <= 3; ++v) {
    if (v <= 0 && used[static_cast<size_t>(-v)])
      continue;
    SCOPED_TRACE(v);
    EXPECT_STREQ(NiIErrorName(v, &tf), "*** ERROR ***");
    EXPECT_STREQ(NiIErrorText(v, &tf), "*** ERROR ***");
  }
  EXPECT_STREQ(NiErrStr(NIETIMEOUT), "NIETIMEOUT");
  // Shared texts keep their own names.
  EXPECT_STREQ(NiIErrorText(-7, &tf), NiIErrorText(-8, &tf));
  EXPECT_STREQ(NiIErrorText(-11, &tf), NiIErrorText(-8, &tf));
  EXPECT_STRNE(NiIErrorName(-7, &tf), NiIErrorName(-11, &tf));

  const struct {
    const char *constant;
    NI_RC rc;
  } named[] = {{NI_EINTERN_STR, NIEINTERN},
               {NI_EHOST_UNKNOWN_STR, NIEHOST_UNKNOWN},
               {NI_ESERV_UNKNOWN_STR, NIESERV_UNKNOWN},
               {NI_ESERV_USED_STR, NIESERV_USED},
               {NI_ETIMEOUT_STR, NIETIMEOUT},
               {NI_ECONN_BROKEN_STR, NIECONN_BROKEN},
               {NI_EINVAL_STR, NIEINVAL},
               {NI_ECONN_REFUSED_STR, NIECONN_REFUSED},
               {NI_ECONN_PENDING_STR, NIECONN_PENDING},
               {NI_EVERSION_STR, NIEVERSION},
               {NI_ENOFREEPORT_STR, NIENOFREEPORT},
               {NI_EMYHOST_VERIFY_STR, NIEMYHOST_VERIFY}};
  // Each exported text constant must be the very text that the lookup returns for its code.
  for (const auto &n : named)
    EXPECT_STREQ(n.constant, NiIErrorText(n.rc, &tf));
  EXPECT_STREQ(NI_ERROR_STR, "*** ERROR ***");
  EXPECT_STREQ(NI_COMPNAME_STR, "NI (network interface)");
}

TEST_F(NiErrTest, UnknownCodesAreTraced) {
  // At trace level 0 an unknown code answers the error string without writing any trace.
  NiIErrorText(-25, &tf);
  EXPECT_EQ(Trace(), "");
  Level(1);
  // Codes whose table text is null are unknown to NiIErrorText. Code 0 is among them, although it
  // has a name.
  for (NI_RC rc : {-25, -23, -29, -103, 0})
    EXPECT_STREQ(NiIErrorText(rc, &tf), "*** ERROR ***");
  EXPECT_STREQ(NiIErrorName(-9, &tf), "*** ERROR ***");
  EXPECT_STREQ(NiIErrorName(0, &tf), "KUV_O_K");
  std::string trace = Trace();
  for (const char *line : {"NiIErrorText: unknown error -25", "NiIErrorText: unknown error -23",
                           "NiIErrorText: unknown error -29", "NiIErrorText: unknown error -103",
                           "NiIErrorText: unknown error 0", "NiIErrorName: unknown error -9"})
    EXPECT_TRUE(Has(trace, line)) << line << " in\n" << trace;
  // NiIErrorName knows code 0, so unlike NiIErrorText it writes no trace line for it.
  EXPECT_FALSE(Has(trace, "NiIErrorName: unknown error 0"));
}

TEST_F(NiErrTest, RecordingConvention) {
  Level(1);
  // The first string argument fills the single "%s" of the code's own text, which gives the error
  // field. The format and the arguments after it make up the detail, and the call returns the code
  // it was given.
  EXPECT_EQ(NiIErrSet(NIEHOST_UNKNOWN, "base/ni/nixx", 42, NI_TRC_ERROR, nullptr, "myhost",
                      "%s: lookup of %s", "NiHostToAddr", "myhost"),
            NIEHOST_UNKNOWN);
  EXPECT_EQ(Field(ERR_FLD_COMPONENT), "NI (network interface)");
  EXPECT_EQ(Field(ERR_FLD_VERSION), "40");
  EXPECT_EQ(Field(ERR_FLD_MODULE), "base/ni/nixx");
  EXPECT_EQ(Field(ERR_FLD_LINE), "42");
  EXPECT_EQ(Field(ERR_FLD_RC), "-2");
  EXPECT_EQ(Field(ERR_FLD_ERROR), "hostname 'myhost' unknown");
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiHostToAddr: lookup of myhost");
  std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "*** ERROR => NiHostToAddr: lookup of myhost")) << trace;
  // The trace line also carries the module name that was passed in.
  EXPECT_TRUE(Has(trace, "nixx")) << trace;

  ClearTrace();
  NiIErrSet(NIEINVAL, "base/ni/nixx", 43, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (p == NULL)",
            "NiX");
  EXPECT_TRUE(Has(Trace(), "*** WARNING => NiX: parameter invalid (p == NULL)")) << Trace();
  ClearTrace();
  // Details with '%' are kept as they are.
  NiIErrSet(NIEINVAL, "base/ni/nixx", 44, NI_TRC_INFO, nullptr, nullptr, "%s: bad '%s'", "NiX", "50%d");
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiX: bad '50%d'");
  // NI_TRC_INFO writes nothing at level 1. The same call at level 2 is traced.
  EXPECT_EQ(Trace(), "");
  Level(2);
  NiIErrSet(NIEINVAL, "base/ni/nixx", 44, NI_TRC_INFO, nullptr, nullptr, "%s: bad '%s'", "NiX", "50%d");
  EXPECT_TRUE(Has(Trace(), "NiX: bad '50%d'")) << Trace();
}

// Router texts hold several "%s" but a record brings one text argument:
// such a text is recorded as it reads, never filled from missing arguments.
TEST_F(NiErrTest, TextsWithSeveralConversionsAreRecordedAsTheyRead) {
  const struct {
    NI_RC rc;
    const char *error;
  } rows[] = {
      {NIEROUT_PERM_DENIED, "%s: route permission denied (%s to %s, %s)"},
      {NIEROUT_INFO_DENIED, "info access denied (%s to %s, %s)"},
      {NIEROUT_CONN_BROKEN, "connection to %s, %s broken"},
      {NIEZPC_FAILURE, "ZPC processing failed:\nsome reason"},
      {NIETIMEOUT, "timeout occured"},
  };
  for (const auto &row : rows) {
    // Each row passes "some reason" as the text argument. Only the text with a single "%s" takes
    // it, while texts with several "%s", or with none, stay exactly as they read.
    EXPECT_EQ(NiIErrSet(row.rc, "base/ni/nixx", 45, NI_TRC_NONE, nullptr, "some reason", "%s: failed", "NiX"),
              row.rc);
    EXPECT_EQ(Field(ERR_FLD_ERROR), row.error) << row.rc;
    EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiX: failed") << row.rc;
  }
}

TEST_F(NiErrTest, MaskCalls) {
  // Default mask: bit 39 governs connect failures, 40 the send side, 50 the receive side, 60
  // shutdown, and 61 the recording of every failure. These are the roles that the socket tests
  // below rely on.
  EXPECT_EQ(niTraceMask, (1ULL << 39) | (1ULL << 40) | (1ULL << 50) | (1ULL << 60) | (1ULL << 61));
  EXPECT_EQ(NiGetSiTrace(), 0xFFFFULL);
  Level(2);
  EXPECT_EQ(NiDisableTrace(1ULL << 39), 0);
  EXPECT_EQ(niTraceMask & (1ULL << 39), 0u);
  EXPECT_EQ(NiEnableTrace(1ULL), 0);
  EXPECT_EQ(niTraceMask & 1ULL, 1u);
  // The socket layer trace mask goes 5, then 5|2 = 7, then 7 with bit 0 cleared = 6.
  EXPECT_EQ(NiSetSiTrace(0x5), 0);
  EXPECT_EQ(NiEnableSiTrace(0x2), 0);
  EXPECT_EQ(NiDisableSiTrace(0x1), 0);
  EXPECT_EQ(NiGetSiTrace(), 0x6ULL);
  std::string trace = Trace();
  // After bit 39 is cleared, bits 61, 60, 50 and 40 remain: 0x2000…, 0x1000…, 0x0004… and
  // 0x00000100… add up to 3004010000000000. This line is written before bit 0 is enabled.
  EXPECT_TRUE(Has(trace, "NiDisableTrace: new mask 3004010000000000")) << trace;
  EXPECT_TRUE(Has(trace, "NiDisableSiTrace: new mask 0000000000000006")) << trace;
}

TEST_F(NiErrTest, AddressPortSeparatorAndRawAddresses) {
  EXPECT_EQ(NiIGetAddrPortSep("10.0.0.1"), ':');
  // IPv6 text already holds colons, so its port is joined with '.'. Host names and IPv4 use ':'.
  EXPECT_EQ(NiIGetAddrPortSep("fe80::1"), '.');
  EXPECT_EQ(NiIGetAddrPortSep("host"), ':');
  char text[8] = "::1";
  NiIAddAddrPortSep(text, sizeof text);
  EXPECT_STREQ(text, "::1.");
  // Four characters plus the terminator fill all 5 bytes, so no separator can be appended and the
  // text stays unchanged.
  char full[5] = "::12";
  NiIAddAddrPortSep(full, sizeof full);
  EXPECT_STREQ(full, "::12");

  SI_SOCK v4 = {-1, SI_AF_INET, SI_SOCK_STREAM, 0};
  SI_SOCK v6 = {-1, SI_AF_INET6, SI_SOCK_STREAM, 0};
  SI_SOCK uds = {-1, SI_AF_UNIX, SI_SOCK_STREAM, 0};
  SI_SOCK bad = {-1, 99, SI_SOCK_STREAM, 0};
  const unsigned char raw4[4] = {10, 0, 0, 1};
  NI_NODEADDR raw6 = nitest::Addr("fe80::1");
  unsigned char rawPath[SI_UDS_PATH_LEN] = "/tmp/.kuvstream3200";
  NI_NODEADDR addr;
  uint16_t port = 0;
  char path[SI_UDS_PATH_LEN];
  // An IPv4 raw address comes back as an IPv4-mapped IPv6 node address. The port passes through in
  // network order, and the path comes back empty.
  ASSERT_EQ(NiISolveSockAddr(nullptr, &v4, raw4, htons(3200), 0, 0, &addr, &port, path), 0);
  EXPECT_EQ(nitest::Hex(addr), nitest::Hex(nitest::Addr("::ffff:10.0.0.1")));
  EXPECT_EQ(port, htons(3200));
  EXPECT_STREQ(path, "");
  // The port and path outputs may be null when the caller does not want them.
  ASSERT_EQ(NiISolveSockAddr(nullptr, &v6, raw6.addr, htons(1), 0, 0, &addr, nullptr, nullptr), 0);
  EXPECT_EQ(nitest::Hex(addr), nitest::Hex(raw6));
  // A Unix domain socket gives the local node address, port 0, and the raw bytes as its path.
  ASSERT_EQ(NiISolveSockAddr(nullptr, &uds, rawPath, htons(3200), 0, 0, &addr, &port, path), 0);
  EXPECT_EQ(nitest::Hex(addr), nitest::Hex(NI_ADDR_LOCAL_INIT));
  EXPECT_EQ(port, 0);
  EXPECT_STREQ(path, "/tmp/.kuvstream3200");
  // An unknown family (99) fails with NIEINVAL and names the family in the detail.
  EXPECT_EQ(NiISolveSockAddr(nullptr, &bad, raw4, 0, 0, 0, &addr, &port, path), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiISolveSockAddr: invalid family 99");
}

// ---- failed socket calls ----------------------------------------------------------------------

NI_RC SysErr(SI_RC rc, SI_FUNC_ID f, NITAB *hdl, SI_SOCK *sock, int err, const unsigned char *raw = nullptr,
             const uint16_t *port = nullptr, const char *extra = nullptr) {
  return NiISystemError(rc, f, hdl, sock, err, extra, raw, port, "NiITest", "base/ni/nixxi", 100, 1);
}

TEST_F(NiErrTest, SocketCodesMapToNiCodes) {
  const struct {
    SI_RC si;
    NI_RC ni;
  } rows[] = {
      {SI_OK, NIEINTERN},
      {SI_EINVAL, NIEINVAL},
      {SI_EINVAL_SOCK, NIEINVAL},
      {SI_EINVAL_FAMI, NIEINTERN},
      {SI_EINVAL_OPT, NIEINTERN},
      {SI_EINTR, NIEINTERN},
      {SI_ESYSCALL, NIEINTERN},
      {SI_EADDR_NAVAIL, NIECONN_REFUSED},
      {SI_EPORT_INUSE, NIESERV_USED},
      {9, NIEINTERN},
      {SI_ECONN_REFUSE, NIECONN_REFUSED},
      {SI_ECONN_INPROG, NIEINTERN},
      {SI_ECONN_BROKEN, NIECONN_BROKEN},
      {SI_ETIMEOUT, NIETIMEOUT},
      {SI_EINTERN, NIEINTERN},
      {SI_ENOTIMPL, NIEINTERN},
      {SI_EMEMORY, NIEINTERN},
      {SI_EMFILE, NIEINVAL},
      {18, NIEINTERN},
      {99, NIEINTERN},
      {-1, NIEINTERN},
  };
  // The same stream socket and EIO serve every row, so only the socket code decides the NI code.
  SI_SOCK sock = {7, SI_AF_INET, SI_SOCK_STREAM, EIO};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.si);
    ErrClear();
    // SI_OK, the numbers 9, 18, 99 and -1, and most internal socket codes all fall back to
    // NIEINTERN. Every row records the code, the syscall name and the errno.
    EXPECT_EQ(SysErr(row.si, SI_FN_RECV, nullptr, &sock, EIO), row.ni);
    EXPECT_EQ(Field(ERR_FLD_RC), std::to_string(row.ni));
    EXPECT_EQ(Field(ERR_FLD_SYSCALL), "recv");
    EXPECT_EQ(Field(ERR_FLD_ERRNO), std::to_string(EIO));
  }
  // A timed-out connect is a refused partner.
  EXPECT_EQ(SysErr(SI_ETIMEOUT, SI_FN_CONNECT, nullptr, &sock, ETIMEDOUT), NIECONN_REFUSED);
}

TEST_F(NiErrTest, PortInUseNamesTheAddress) {
  SI_SOCK v4 = {7, SI_AF_INET, SI_SOCK_STREAM, EADDRINUSE};
  const unsigned char raw4[4] = {10, 0, 0, 1};
  const uint16_t port = htons(3200);
  // On a bind the error text names the address and port, and so does the detail after the caller
  // name.
  EXPECT_EQ(SysErr(SI_EPORT_INUSE, SI_FN_BIND, nullptr, &v4, EADDRINUSE, raw4, &port), NIESERV_USED);
  EXPECT_EQ(Field(ERR_FLD_ERROR), "service '10.0.0.1:3200' in use");
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiITest: 10.0.0.1:3200");
  EXPECT_EQ(Field(ERR_FLD_SYSCALL), "bind");

  SI_SOCK v6 = {7, SI_AF_INET6, SI_SOCK_STREAM, EADDRINUSE};
  NI_NODEADDR raw6 = nitest::Addr("::1");
  EXPECT_EQ(SysErr(SI_EPORT_INUSE, SI_FN_BIND2, nullptr, &v6, EADDRINUSE, raw6.addr, &port), NIESERV_USED);
  // IPv6 uses '.' before the port, which matches NiIGetAddrPortSep.
  EXPECT_EQ(Field(ERR_FLD_ERROR), "service '::1.3200' in use");
  // Only a bind names the address.
  EXPECT_EQ(SysErr(SI_EPORT_INUSE, SI_FN_CONNECT, nullptr, &v4, EADDRINUSE, raw4, &port), NIESERV_USED);
  EXPECT_EQ(Field(ERR_FLD_ERROR), "service '0' in use");

  // An address this host does not have, and a Unix domain file in the way.
  EXPECT_EQ(SysErr(SI_EADDR_NAVAIL, SI_FN_BIND, nullptr, &v4, EADDRNOTAVAIL, raw4, &port), NIEMYHOST_VERIFY);
  EXPECT_EQ(Field(ERR_FLD_ERROR), "verify own hostname '10.0.0.1:3200' failed");
  SI_SOCK uds = {7, SI_AF_UNIX, SI_SOCK_STREAM, EACCES};
  unsigned char path[SI_UDS_PATH_LEN] = "/tmp/.kuvstream3200";
  // On a Unix domain bind the same socket code becomes NIESERV_USED and names the path. The detail
  // then holds the caller name alone.
  EXPECT_EQ(SysErr(SI_EADDR_NAVAIL, SI_FN_BIND, nullptr, &uds, EACCES, path, &port), NIESERV_USED);
  EXPECT_EQ(Field(ERR_FLD_ERROR), "service '/tmp/.kuvstream3200' in use");
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiITest");
}

// A real refused connect on loopback, through the socket layer.
class NiRefusedConnectTest : public NiErrTest {
protected:
  // Binding port 0 lets the system pick a free port, and closing the probe leaves that port
  // without a listener, so the connect that follows is refused. The handle copies that port in
  // network order, and peer_ gives it in host order for the texts.
  void SetUp() override {
    NiErrTest::SetUp();
    // A port nobody listens on: bound once, then given back.
    SI_SOCK probe;
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &probe), SI_OK);
    const uint16_t any = 0;
    ASSERT_EQ(SiBind(&probe, loop_, 4, &any), SI_OK);
    ASSERT_EQ(SiGetSockName(&probe, nullptr, 0, &port_), SI_OK);
    SiClose(&probe);

    memset(&hdl_, 0, sizeof hdl_);
    hdl_.mHdl = 9;
    hdl_.mType = NI_CONN_WAIT;
    hdl_.mppTrcFile = &tf;
    hdl_.con.mPeerAddr = NiTransIPv4ToNode(inet_addr("127.0.0.1"));
    hdl_.con.mPeerPort = port_;
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &hdl_.con.mSocket), SI_OK);
    rc_ = SiConnect(&hdl_.con.mSocket, loop_, 4, &port_);
    ASSERT_EQ(rc_, SI_ECONN_REFUSE);
    ASSERT_EQ(hdl_.con.mSocket.lastError, ECONNREFUSED);
    peer_ = "127.0.0.1:" + std::to_string(ntohs(port_));
  }
  void TearDown() override {
    SiClose(&hdl_.con.mSocket);
    NiErrTest::TearDown();
  }
  // Clears the error record and the trace first, so each call inspects only its own report. The
  // report passes the handle, so the trace goes through the handle's trace file.
  NI_RC Report() {
    ErrClear();
    ClearTrace();
    return NiISystemError(rc_, SI_FN_CONNECT, &hdl_, &hdl_.con.mSocket, hdl_.con.mSocket.lastError, nullptr,
                          loop_, &port_, "NiIConnect", "base/ni/nixxi", 100, 1);
  }

  const unsigned char loop_[4] = {127, 0, 0, 1};
  uint16_t port_ = 0;
  NITAB hdl_;
  SI_RC rc_ = SI_OK;
  std::string peer_;
};

TEST_F(NiRefusedConnectTest, RecordedAndTracedAsError) {
  Level(1);
  EXPECT_EQ(Report(), NIECONN_REFUSED);
  EXPECT_EQ(Field(ERR_FLD_ERROR), "partner '" + peer_ + "' not reached");
  // The detail names NiPConnect, not the caller name that Report passes.
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiPConnect: " + peer_);
  EXPECT_EQ(Field(ERR_FLD_SYSCALL), "connect");
  EXPECT_EQ(Field(ERR_FLD_ERRNO), std::to_string(ECONNREFUSED));
  std::string trace = Trace();
  std::string head = "*** ERROR => NiIConnect: SiConnect failed for hdl 9/sock " +
                     std::to_string(hdl_.con.mSocket.socketNo) + "\n";
  EXPECT_TRUE(Has(trace, head)) << trace;
  // The second trace line holds the socket code, the errno, the family and type tags, and the
  // peer.
  EXPECT_TRUE(Has(trace, "    (SI_ECONN_REFUSE/" + std::to_string(ECONNREFUSED) + "; I4; ST; " + peer_ + ")"))
      << trace;
}

TEST_F(NiRefusedConnectTest, WithoutMaskBit39OnlyInformation) {
  NiDisableTrace(1ULL << 39);
  Level(1);
  EXPECT_EQ(Report(), NIECONN_REFUSED);
  EXPECT_EQ(Trace(), "");
  // With bit 39 cleared the refusal is not traced at level 1, yet bit 61 still records it.
  EXPECT_EQ(Field(ERR_FLD_RC), "-10"); // bit 61 records every failure
  Level(2);
  Report();
  std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "NiIConnect: SiConnect failed for hdl 9/sock")) << trace;
  // At level 2 the refusal appears, but as a plain line without the error marker.
  EXPECT_FALSE(Has(trace, "*** ERROR")) << trace;

  // The connect-error switch does not make a refusal by the peer an error.
  nip_trace_connect_errors = 1;
  Level(1);
  Report();
  EXPECT_EQ(Trace(), "");
  // Without bit 61 nothing is recorded any more.
  NiDisableTrace(1ULL << 61);
  Report();
  // Once bits 39 and 61 are both cleared, Report leaves no record at all.
  EXPECT_EQ(ErrIsAInfo(), 0);
}

TEST_F(NiRefusedConnectTest, ConnectErrorSwitchCountsUnreachableAsError) {
  NiDisableTrace(1ULL << 39);
  nip_trace_connect_errors = 1;
  Level(1);
  // An unavailable address on connect still maps to NIECONN_REFUSED. With the connect-error switch
  // set, it is traced as an error even though bit 39 is cleared.
  rc_ = SI_EADDR_NAVAIL;
  EXPECT_EQ(Report(), NIECONN_REFUSED);
  EXPECT_TRUE(Has(Trace(), "*** ERROR => NiIConnect: SiConnect failed")) << Trace();
}

TEST_F(NiErrTest, MaskedCodesAreRecordedButNotTraced) {
  NiSetSiTrace(0);
  Level(3);
  SI_SOCK sock = {7, SI_AF_INET, SI_SOCK_STREAM, EBADF};
  NITAB hdl = {};
  hdl.mHdl = 17;
  hdl.mType = NI_CONNECTED;
  hdl.mppTrcFile = &tf;
  // With the socket trace mask at 0, even trace level 3 hides SI_EINVAL_SOCK, while the failure is
  // still recorded as -8.
  EXPECT_EQ(SysErr(SI_EINVAL_SOCK, SI_FN_RECV, &hdl, &sock, EBADF), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_RC), "-8");
  EXPECT_EQ(Trace(), "");
  // Codes outside the table are traced whatever the mask says.
  SysErr(99, SI_FN_RECV, &hdl, &sock, 0);
  EXPECT_TRUE(Has(Trace(), "*** ERROR => NiITest: SiRecv failed for hdl 17/sock 7")) << Trace();
  // A single clear bit is enough to silence a code that needs two.
  NiSetSiTrace(0xFFFF & ~0x1ULL);
  ClearTrace();
  // Clearing only bit 0 of the mask hides SI_EINVAL.
  SysErr(SI_EINVAL, SI_FN_RECV, &hdl, &sock, EINVAL);
  EXPECT_EQ(Trace(), "");
}

TEST_F(NiErrTest, BrokenConnectionNamesBothEnds) {
  // A real loopback connection.
  SI_SOCK lis, cli, srv;
  const unsigned char loop[4] = {127, 0, 0, 1};
  const uint16_t any = 0;
  uint16_t lport = 0, cport = 0;
  ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &lis), SI_OK);
  ASSERT_EQ(SiBind(&lis, loop, 4, &any), SI_OK);
  ASSERT_EQ(SiListen(&lis, 1), SI_OK);
  ASSERT_EQ(SiGetSockName(&lis, nullptr, 0, &lport), SI_OK);
  ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &cli), SI_OK);
  ASSERT_EQ(SiConnect(&cli, loop, 4, &lport), SI_OK);
  ASSERT_EQ(SiAccept(&lis, nullptr, 0, nullptr, &srv), SI_OK);
  // cport is the client's own port, which the detail reports after "L=".
  ASSERT_EQ(SiGetSockName(&cli, nullptr, 0, &cport), SI_OK);

  NITAB hdl = {};
  hdl.mHdl = 25;
  hdl.mType = NI_CONNECTED;
  hdl.mppTrcFile = &tf;
  hdl.con.mPeerAddr = NiTransIPv4ToNode(inet_addr("127.0.0.1"));
  hdl.con.mPeerPort = lport;
  hdl.con.mSocket = cli;
  std::string peer = "127.0.0.1:" + std::to_string(ntohs(lport));
  std::string own = "127.0.0.1:" + std::to_string(ntohs(cport));

  Level(1);
  EXPECT_EQ(SysErr(SI_ECONN_BROKEN, SI_FN_SEND, &hdl, &hdl.con.mSocket, EPIPE), NIECONN_BROKEN);
  EXPECT_EQ(Field(ERR_FLD_ERROR), "connection to partner '" + peer + "' broken");
  // A broken connection names the peer after "P=" and the own end after "L=", both in the detail
  // and in the trace.
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiITest: P=" + peer + "; L=" + own);
  EXPECT_TRUE(Has(Trace(), "*** ERROR => NiITest: SiSend failed for hdl 25")) << Trace();
  EXPECT_TRUE(Has(Trace(), "; P=" + peer + "; L=" + own + ")")) << Trace();

  // Send and receive sides each have their own mask bit.
  NiDisableTrace(1ULL << 40);
  ClearTrace();
  // With bit 40 cleared, a send-side call (SI_FN_SENDV) is silent, while a plain receive is still
  // traced.
  SysErr(SI_ECONN_BROKEN, SI_FN_SENDV, &hdl, &hdl.con.mSocket, EPIPE);
  EXPECT_EQ(Trace(), "");
  SysErr(SI_ECONN_BROKEN, SI_FN_RECV, &hdl, &hdl.con.mSocket, ECONNRESET);
  EXPECT_TRUE(Has(Trace(), "*** ERROR => NiITest: SiRecv failed")) << Trace();
  NiDisableTrace(1ULL << 50);
  ClearTrace();
  // Clearing bit 50 as well silences the receive side, here through SI_FN_RECVFROM.
  SysErr(SI_ECONN_BROKEN, SI_FN_RECVFROM, &hdl, &hdl.con.mSocket, ECONNRESET);
  EXPECT_EQ(Trace(), "");

  SiClose(&srv);
  SiClose(&cli);
  SiClose(&lis);
}

TEST_F(NiErrTest, TraceLineForms) {
  Level(1);
  NITAB lis = {};
  lis.mHdl = 1;
  lis.mType = NI_LISTEN;
  lis.mppTrcFile = &tf;
  lis.lis.mIPSocket.socketNo = 5;
  lis.lis.mUDSocket.socketNo = 6;
  // A listen handle has no single socket, so the trace names both of its sockets. The extra text
  // ends the bracketed second line.
  SysErr(SI_EINVAL_OPT, SI_FN_SETSOCKOPT, &lis, nullptr, ENOPROTOOPT, nullptr, nullptr, "SO_RCVBUF");
  std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "NiITest: SiSetSockOpt failed for hdl 1 / sock 5 - sock 6\n")) << trace;
  EXPECT_TRUE(Has(trace, "    (SI_EINVAL_OPT/" + std::to_string(ENOPROTOOPT) + "; SO_RCVBUF)")) << trace;

  ClearTrace();
  // These globals show up in the bracketed part of an EMFILE trace. They are reset afterwards so
  // that later tests see 0.
  g_maxSocketNo = 77;
  ni_max_hdls = 2048;
  SI_SOCK sock = {8, SI_AF_INET6, SI_SOCK_DGRAM, EMFILE};
  NITAB con = {};
  con.mHdl = 33;
  con.mType = NI_DG_UNCONNECTED;
  con.mppTrcFile = &tf;
  EXPECT_EQ(SysErr(SI_EMFILE, SI_FN_SOCKET, &con, &sock, EMFILE), NIEINVAL);
  EXPECT_TRUE(Has(Trace(), "(SI_EMFILE/" + std::to_string(EMFILE) + "; I6; DG; own high 77; max hds 2048)"))
      << Trace();
  g_maxSocketNo = 0;
  ni_max_hdls = 0;

  // A failure without a handle goes to the process trace.
  ClearTrace();
  // Without a handle and without a socket, the line has no "for hdl" part, and the bracket holds
  // only the code and the errno.
  SysErr(SI_ESYSCALL, SI_FN_INIT, nullptr, nullptr, EPERM);
  EXPECT_TRUE(Has(Trace(), "*** ERROR => NiITest: SiInit failed (SI_ESYSCALL/" + std::to_string(EPERM) + ")"))
      << Trace();
}

TEST_F(NiErrTest, ShutdownOfUnconnectedSocket) {
  Level(1);
  SI_SOCK sock = {7, SI_AF_INET, SI_SOCK_STREAM, ENOTCONN};
  NITAB hdl = {};
  hdl.mHdl = 41;
  hdl.mType = NI_CONNECTED;
  hdl.mppTrcFile = &tf;
  // A shutdown that fails with ENOTCONN is traced as an error while bit 60 is set.
  SysErr(SI_EINVAL, SI_FN_SHUTDOWN, &hdl, &sock, ENOTCONN);
  EXPECT_TRUE(Has(Trace(), "*** ERROR => NiITest: SiShutdown failed")) << Trace();
  NiDisableTrace(1ULL << 60);
  ClearTrace();
  SysErr(SI_EINVAL, SI_FN_SHUTDOWN, &hdl, &sock, ENOTCONN);
  EXPECT_EQ(Trace(), "");
}

} // namespace
