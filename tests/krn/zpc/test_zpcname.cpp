// Zpc names: parsing the printable form and the ACL key, both forms made
// through the mechanism, and the public conversions; first with the test
// mechanism, then with MIT krb5 (names need no KDC, only a default realm).

#include <stdlib.h>

#include <fstream>

#include "krn/zpc/zpcxxall.h"
#include "tests/krn/zpc/zpctest.h"
#include "tests/support/bytes.h"

using namespace zpctest;

namespace {

struct ParseCase {
  const char *input;
  int rc;
  const char *print; // printable form after the parse
  unsigned type;
};

class ZpcNameTest : public ZpcTest {
 protected:
  void TearDown() override {
    ZpcPFreeConversionNames();
    ZpcTest::TearDown();
  }
  // Loads a library into slot 0 and makes the adapter usable by the calls.
  void Load(const char *path) {
    ASSERT_EQ(ZpcPDLInit(0, path, 0), 0);
    zpc_initialised = 1;
    zpc_available = 1;
  }
};

TEST_F(ZpcNameTest, PrintableNamesParse) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Load(tm.path()); // serves the Kerberos 5 mechanism: name types p, u, s
  std::string long_ok = "p:" + std::string(252, 'a');
  std::string too_long = "p:" + std::string(253, 'a');
  const ParseCase cases[] = {
      {"  \"p:CN=A\"  ", 0, "p:CN=A", 6},
      {"'p:CN=A\"", ZPCERR_BAD_NT_PREFIX, "", 0},
      {" 'p:CN=A' ", 0, "p:CN=A", 6},
      {"\"'p:x'\"", ZPCERR_BAD_NT_PREFIX, "", 0}, // one pair of quotes only
      {"p/:x", 0, "p:x", 6},
      {"p:", 0, "p:", 6},
      {"p/krb5:x", 0, "p:x", 6},
      {"p/krb5:", ZPCERR_INVALID_NAME, "", 0},
      {"p/krb5CN", ZPCERR_BAD_MECH_PREFIX, "", 0},
      {"p/velmor:x", ZPCERR_UNKNOWN_MECH, "", 0},
      {"q:x", ZPCERR_INVALID_NAMETYPE, "", 0},
      {"c:x", ZPCERR_INVALID_NAMETYPE, "", 0},
      {"n:x", ZPCERR_INVALID_NAMETYPE, "", 0},
      {"x:x", ZPCERR_INVALID_NAMETYPE, "", 0}, // no OID for private type 2
      {"p", ZPCERR_BAD_NT_PREFIX, "", 0},
      {"  ", ZPCERR_BAD_NT_PREFIX, "", 0},
      {"p-x", ZPCERR_BAD_NT_PREFIX, "", 0},
      {"u:user1", 0, "u:user1", 2},
      {"s:host@localhost", 0, "s:host@localhost", 4},
      {long_ok.c_str(), 0, long_ok.c_str(), 6},
      {too_long.c_str(), ZPCERR_NAME_TOO_LONG, "", 0},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.input);
    Session s;
    ZPC_XPNAME rec = {};
    EXPECT_EQ(ZpcPImportPrName(s.h(), nullptr, c.input, 0, &rec), c.rc);
    EXPECT_STREQ(rec.print, c.print);
    EXPECT_EQ(rec.print_type, c.type);
    EXPECT_EQ(rec.aclkey, nullptr);
    if (c.rc != 0) {
      ASSERT_NE(s.d.err, nullptr);
      EXPECT_EQ(s.d.err->code, c.rc);
      EXPECT_STREQ(s.d.err->message, "ZpcPImportPrName() parsing error");
    } else {
      EXPECT_EQ(rec.text_offset, 2);
      EXPECT_EQ(rec.idx, 0);
    }
    ZpcPFreeName(&rec);
  }
  // The mechanism given is remembered for the display form.
  ZPC_XPNAME rec = {};
  ASSERT_EQ(ZpcPImportPrName(nullptr, nullptr, "p/krb5:x", 0, &rec), 0);
  EXPECT_EQ(rec.mech_given, 1);
  EXPECT_EQ(rec.alias_form, 0);
  ZpcPFreeName(&rec);
  // The exported name has no letter: a text with a NUL byte in the letter's
  // place is no name type, never an exported name in disguise.
  EXPECT_EQ(ZpcPImportPrName(nullptr, nullptr, std::string("\0:x", 3).c_str(), 3, &rec), ZPCERR_INVALID_NAMETYPE);
  EXPECT_EQ(rec.aclkey, nullptr);
}

TEST_F(ZpcNameTest, MechanismNamesFollowTheLoadedAdapters) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  tm.Set("mechs", 4); // only the crypto library's mechanism: no Kerberos 5
  Load(tm.path());
  ZPC_XPNAME rec = {};
  EXPECT_EQ(ZpcPImportPrName(nullptr, nullptr, "p/krb5:", 0, &rec), ZPCERR_UNKNOWN_MECH);
  EXPECT_EQ(ZpcPImportPrName(nullptr, nullptr, "p/krb5:x", 0, &rec), ZPCERR_UNKNOWN_MECH);
  ASSERT_EQ(ZpcPImportPrName(nullptr, nullptr, "p/velmor:CN=A", 0, &rec), 0);
  EXPECT_EQ(rec.alias_form, 1);
  EXPECT_EQ(rec.mech_given, 1);
  // The alias form is what the printable form shows once filled again.
  ASSERT_EQ(ZpcPSetName(6, 0, "CN=A", 4, &rec), 0);
  EXPECT_STREQ(rec.print, "p/velmor:CN=A");
  EXPECT_EQ(rec.text_offset, 9);
  rec.alias_form = 0;
  ASSERT_EQ(ZpcPSetName(6, 0, "CN=A", 4, &rec), 0);
  EXPECT_STREQ(rec.print, "p/kuvsso:CN=A");
  ZpcPFreeName(&rec);
}

TEST_F(ZpcNameTest, AclKeysParse) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Load(tm.path());
  ZPC_XPNAME rec = {};
  const unsigned char one[] = {0x00};
  EXPECT_EQ(ZpcPImportAclKey(nullptr, &rec, one, 1), ZPCERR_INVALID_NAME);
  const unsigned char unknown[] = {0x00, 0x63, 'x'};
  EXPECT_EQ(ZpcPImportAclKey(nullptr, &rec, unknown, 3), ZPCERR_UNKNOWN_MECH);
  EXPECT_EQ(rec.aclkey, nullptr);
  const unsigned char key[] = {0x00, 0x02, 'a', 'b', 'c'};
  ASSERT_EQ(ZpcPImportAclKey(nullptr, &rec, key, 5), 0);
  EXPECT_EQ(Bytes(rec.aclkey, rec.aclkey_len), Bytes(key, 5));
  EXPECT_EQ(rec.aclkey[5], 0); // terminated
  EXPECT_EQ(rec.aclkey_type, 3u);
  EXPECT_EQ(rec.name_offset, 2);
  std::string big(ZPC_ACLKEY_MAX, 'k');
  big[0] = 0;
  big[1] = 2;
  EXPECT_EQ(ZpcPImportAclKey(nullptr, &rec, reinterpret_cast<const unsigned char *>(big.data()), big.size()), 0);
  big += 'k';
  EXPECT_EQ(ZpcPImportAclKey(nullptr, &rec, reinterpret_cast<const unsigned char *>(big.data()), big.size()),
            ZPCERR_NAME_TOO_LONG);
  EXPECT_EQ(rec.aclkey_len, ZPC_ACLKEY_MAX); // the earlier name stays
  ZpcPFreeName(&rec);
}

TEST_F(ZpcNameTest, BothFormsComeFromTheMechanism) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Load(tm.path());
  Session s;
  ZPC_XPNAME rec = {};
  ASSERT_EQ(ZpcPSetNewName(s.h(), &rec, "p/krb5:CN=A", 0, 0), 0);
  EXPECT_STREQ(rec.print, "p/krb5:CN=A");
  ASSERT_NE(rec.aclkey, nullptr);
  // Mechanism id 2, then the exported name token.
  EXPECT_EQ(Bytes(rec.aclkey, 4), Bytes("\x00\x02\x04\x01", 4));
  EXPECT_EQ(Bytes(rec.aclkey + rec.aclkey_len - 4, 4), "CN=A");
  EXPECT_EQ(tm.Count("release_name"), tm.Count("import_name") + tm.Count("canonicalize_name"));

  // Back from the key: the printable form without a mechanism.
  ZPC_XPNAME back = {};
  ASSERT_EQ(ZpcPSetNewName(s.h(), &back, rec.aclkey, rec.aclkey_len, 1), 0);
  EXPECT_STREQ(back.print, "p:CN=A");
  int equal = 0;
  ASSERT_EQ(ZpcPCompareXPName(&rec, &back, &equal), 0);
  EXPECT_TRUE(equal);

  // A failure leaves the record as it was.
  tm.Set("fail_import_name", 0x20000); // bad name
  EXPECT_EQ(ZpcPSetNewName(s.h(), &rec, "p:CN=B", 0, 0), ZPCERR_GSSAPI);
  EXPECT_STREQ(rec.print, "p/krb5:CN=A");
  ASSERT_NE(s.d.err, nullptr);
  EXPECT_STREQ(s.d.err->message, "Import of a name failed");
  tm.Set("fail_import_name", 0);

  // Empty input: the default credentials' name.
  ASSERT_EQ(ZpcPSetNewName(s.h(), &rec, "", 0, 0), 0);
  EXPECT_EQ(rec.aclkey, nullptr);
  EXPECT_EQ(rec.print_type, 0u);
  EXPECT_EQ(rec.idx, 0);

  // A copy owns its key; freeing the byte form keeps the printable one.
  ZPC_XPNAME copy = {};
  ASSERT_EQ(ZpcPCopyID(&copy, &back), 0);
  EXPECT_NE(copy.aclkey, back.aclkey);
  ASSERT_EQ(ZpcPCompareXPName(&copy, &back, &equal), 0);
  EXPECT_TRUE(equal);
  ZpcPFreeXPName(&copy);
  EXPECT_EQ(copy.aclkey, nullptr);
  EXPECT_STREQ(copy.print, "p:CN=A");
  EXPECT_EQ(ZpcPCompareXPName(&copy, &back, &equal), ZPCERR_INTERNAL);
  ZpcPFreeName(&back);
  ZpcPFreeName(&rec);
}

TEST_F(ZpcNameTest, DisplayNeedsAKnownNameType) {
  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  tm.Set("odd_nametype", 1);
  Load(tm.path());
  Level(1);
  ZPC_XPNAME rec = {};
  EXPECT_EQ(ZpcPSetNewName(nullptr, &rec, "p:CN=A", 0, 0), ZPCERR_STRANGE_GSSAPI);
  EXPECT_NE(Trace().find("Unregcognized nametype OID for 'CN=A'"), std::string::npos);
  EXPECT_EQ(rec.aclkey, nullptr);
}

TEST_F(ZpcNameTest, PublicConversions) {
  const unsigned char *key = nullptr;
  size_t len = 0;
  const char *name = nullptr;
  EXPECT_EQ(ZpcNameToAclKey("p:x", &key, &len), ZPCERR_INIT_FIRST);
  zpc_initialised = 1;
  EXPECT_EQ(ZpcAclKeyToName(reinterpret_cast<const unsigned char *>("\0\2x"), 3, &name), ZPCERR_NO_SEC);
  zpc_initialised = 0;

  TestMech tm(ZPCTM_LIB_PLAIN);
  tm.Reset();
  Load(tm.path());
  EXPECT_EQ(ZpcNameToAclKey(nullptr, &key, &len), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcNameToAclKey("p:x", nullptr, &len), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcAclKeyToName(reinterpret_cast<const unsigned char *>("\0\2x"), 0, &name), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcAclKeyToName(nullptr, 3, &name), ZPCERR_FUNC_ARGS);

  ASSERT_EQ(ZpcNameToAclKey(" p:CN=A ", &key, &len), 0);
  std::string first = Bytes(key, len);
  EXPECT_EQ(first.substr(0, 2), Bytes("\x00\x02", 2));

  unsigned char buf[64];
  memset(buf, 0xEE, sizeof buf);
  size_t got = 99;
  EXPECT_EQ(ZpcNameToAclKey_r("p:CN=A", buf, first.size() - 1, &got), ZPCERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(buf[first.size() - 1], 0xEE); // nothing past the capacity
  ASSERT_EQ(ZpcNameToAclKey_r("p:CN=A", buf, first.size(), &got), 0);
  EXPECT_EQ(Bytes(buf, got), first);

  const char *name1 = nullptr;
  ASSERT_EQ(ZpcAclKeyToName(reinterpret_cast<const unsigned char *>(first.data()), first.size(), &name1), 0);
  EXPECT_STREQ(name1, "p:CN=A");
  ASSERT_EQ(ZpcNameToAclKey("p:CN=Other", &key, &len), 0);
  const char *name2 = nullptr;
  ASSERT_EQ(ZpcAclKeyToName(key, len, &name2), 0);
  EXPECT_STREQ(name1, "p:CN=Other"); // one process-wide record

  char text[16];
  EXPECT_EQ(ZpcAclKeyToName_r(reinterpret_cast<const unsigned char *>(first.data()), first.size(), text, 6),
            ZPCERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(text[0], 0);
  ASSERT_EQ(ZpcAclKeyToName_r(reinterpret_cast<const unsigned char *>(first.data()), first.size(), text, 7), 0);
  EXPECT_STREQ(text, "p:CN=A");

  // Parse failures reach the caller with their codes.
  EXPECT_EQ(ZpcNameToAclKey("q:x", &key, &len), ZPCERR_INVALID_NAMETYPE);
  EXPECT_EQ(key, nullptr);
  const unsigned char bad[] = {0x00, 0x63, 1};
  EXPECT_EQ(ZpcAclKeyToName(bad, sizeof bad, &name), ZPCERR_UNKNOWN_MECH);
  EXPECT_EQ(name, nullptr);
}

// ---- MIT krb5 ----------------------------------------------------------------

class ZpcMitNameTest : public ZpcNameTest {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/zpcnameXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream conf(dir_ + "/krb5.conf");
    conf << "[libdefaults]\n default_realm = ZPC.TEST\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
            " rdns = false\n dns_canonicalize_hostname = false\n"
            "[realms]\n ZPC.TEST = {\n  kdc = 127.0.0.1:1\n }\n[domain_realm]\n localhost = ZPC.TEST\n";
    conf.close();
    setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unlink((dir_ + "/krb5.conf").c_str());
    rmdir(dir_.c_str());
  }
  static std::string dir_;
};
std::string ZpcMitNameTest::dir_;

TEST_F(ZpcMitNameTest, NamesRoundTripThroughTheirAclKeys) {
  Load(kMit);
  for (const char *given : {"p:user@ZPC.TEST", "s:host@localhost"}) {
    SCOPED_TRACE(given);
    const unsigned char *key = nullptr;
    size_t len = 0;
    ASSERT_EQ(ZpcNameToAclKey(given, &key, &len), 0);
    std::string k = Bytes(key, len);
    EXPECT_EQ(k.substr(0, 4), Bytes("\x00\x02\x04\x01", 4));
    const char *name = nullptr;
    ASSERT_EQ(ZpcAclKeyToName(key, len, &name), 0);
    std::string shown = name;
    // Back to a key: the same bytes.
    ASSERT_EQ(ZpcNameToAclKey(shown.c_str(), &key, &len), 0);
    EXPECT_EQ(Bytes(key, len), k) << shown;
  }
  const char *name = nullptr;
  const unsigned char *key = nullptr;
  size_t len = 0;
  ASSERT_EQ(ZpcNameToAclKey("p:user@ZPC.TEST", &key, &len), 0);
  ASSERT_EQ(ZpcAclKeyToName(key, len, &name), 0);
  EXPECT_STREQ(name, "p:user@ZPC.TEST");
  ASSERT_EQ(ZpcNameToAclKey("s:host@localhost", &key, &len), 0);
  ASSERT_EQ(ZpcAclKeyToName(key, len, &name), 0);
  EXPECT_STREQ(name, "p:host/localhost@ZPC.TEST");
}

// ACL keys come from callers and their configuration: an exported name whose
// length fields do not match its bytes is refused before MIT krb5, which
// would abort the process on bytes past the name.
TEST_F(ZpcMitNameTest, MalformedExportedNamesAreRefused) {
  Load(kMit);
  using kuvtest::Be32;
  const std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11);
  const std::string head = std::string("\x00\x02\x04\x01\x00\x0b", 6) + oid;
  const std::string good = head + Be32(13) + "user@ZPC.TEST";
  struct Case {
    const char *what;
    std::string key;
  } cases[] = {
      {"a byte past the name", good + "x"},
      {"name length 0, bytes after it", head + Be32(0) + std::string(6, '\0') + "#.@TEST"},
      {"name longer than its bytes", head + Be32(14) + "user@ZPC.TEST"},
      {"name length cut", head + std::string("\x00\x00", 2)},
      {"OID longer than the key", std::string("\x00\x02\x04\x01\x01\x00", 6) + oid + Be32(0)},
      {"header cut", std::string("\x00\x02\x04\x01\x00", 5)},
      {"composite form without its attribute length", std::string("\x00\x02\x04\x02\x00\x0b", 6) + oid +
                                                          Be32(13) + "user@ZPC.TEST"},
      {"composite form with bytes past its attributes",
       std::string("\x00\x02\x04\x02\x00\x0b", 6) + oid + Be32(13) + "user@ZPC.TEST" + Be32(0) + "x"},
  };
  Session s;
  ZPC_XPNAME rec = {};
  ASSERT_EQ(ZpcPSetNewName(s.h(), &rec, good.data(), good.size(), 1), 0);
  EXPECT_STREQ(rec.print, "p:user@ZPC.TEST");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ZpcPSetNewName(s.h(), &rec, c.key.data(), c.key.size(), 1), ZPCERR_INVALID_NAME);
    EXPECT_STREQ(rec.print, "p:user@ZPC.TEST"); // the name before stays
    const char *name = "unchanged";
    EXPECT_EQ(ZpcAclKeyToName(reinterpret_cast<const unsigned char *>(c.key.data()), c.key.size(), &name),
              ZPCERR_INVALID_NAME);
    EXPECT_EQ(name, nullptr);
  }
  // The same bytes behind a NUL where a name type's letter belongs.
  std::string disguised = std::string("\0:", 2) + (good.substr(2) + "x");
  EXPECT_EQ(ZpcPSetNewName(s.h(), &rec, disguised.data(), disguised.size(), 0), ZPCERR_INVALID_NAMETYPE);
  EXPECT_STREQ(rec.print, "p:user@ZPC.TEST");
  ZpcPFreeName(&rec);
}

TEST_F(ZpcMitNameTest, NamesOfOnePrincipalCompareEqual) {
  Load(kMit);
  Session s;
  ZPC_XPNAME a = {}, b = {}, c = {};
  ASSERT_EQ(ZpcPSetNewName(s.h(), &a, "p:user@ZPC.TEST", 0, 0), 0);
  ASSERT_EQ(ZpcPSetNewName(s.h(), &b, " 'p/krb5:user' ", 0, 0), 0); // the default realm is added
  ASSERT_EQ(ZpcPSetNewName(s.h(), &c, "p:other@ZPC.TEST", 0, 0), 0);
  EXPECT_STREQ(b.print, "p/krb5:user@ZPC.TEST");
  int equal = 0;
  ASSERT_EQ(ZpcPCompareXPName(&a, &b, &equal), 0);
  EXPECT_TRUE(equal);
  ASSERT_EQ(ZpcPCompareXPName(&a, &c, &equal), 0);
  EXPECT_FALSE(equal);

  // Bytes beginning with the exported-name token id are taken as an ACL
  // key, whose first two bytes then name no loaded mechanism.
  std::string exported = Bytes(a.aclkey + 2, a.aclkey_len - 2u);
  ZPC_XPNAME d = {};
  EXPECT_EQ(ZpcPSetNewName(s.h(), &d, exported.data(), exported.size(), 0), ZPCERR_UNKNOWN_MECH);
  // The ACL key itself is accepted as such.
  ASSERT_EQ(ZpcPSetNewName(s.h(), &d, a.aclkey, a.aclkey_len, 1), 0);
  EXPECT_STREQ(d.print, "p:user@ZPC.TEST");

  // A name the mechanism cannot import.
  EXPECT_EQ(ZpcPSetNewName(s.h(), &d, "p:a@b@c", 0, 0), ZPCERR_GSSAPI);
  EXPECT_STREQ(d.print, "p:user@ZPC.TEST");
  for (ZPC_XPNAME *r : {&a, &b, &c, &d}) ZpcPFreeName(r);
}

} // namespace
