// The SSL profile parameters: absent in this system, so the start-up keeps
// its defaults and a required parameter fails; the treatment of a value for
// a source that has one; and the composition of PSE and library file names.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

// Answers for TestLookup, keyed by full name such as "ssl/client_cache_size". The map is global,
// so each test that fills it clears it again.
std::map<std::string, std::string> values;

// Lookup used once a test sets kssl_param_lookup to it. The origin is always "[ctv]". It returns
// the stored text, or null for a name that is absent. The pointer stays valid only until values
// changes.
const char *TestLookup(const char *fullName, const char **origin) {
  *origin = "[ctv]";
  auto it = values.find(fullName);
  return it != values.end() ? it->second.c_str() : nullptr;
}

TEST_F(KsslTest, StartUpWithTheProfileKeepsTheDefaults) {
  // Even with every such variable set: the profile lookup knows no values.
  setenv("ssl_client_cache_size", "7", 1);
  setenv("DIR_INSTANCE", "/x", 1);
  ct_level = 3;
  // With ct_level 3, the start-up traces each optional parameter as undefined. The environment
  // variables set above are not read, so every default stays.
  Start();
  EXPECT_EQ(kssl_client_cache_size, 500);
  EXPECT_EQ(kssl_client_cache_lifetime, 3600);
  EXPECT_EQ(kssl_server_cache_size, 8000);
  EXPECT_EQ(kssl_server_cache_lifetime, 1440);
  EXPECT_EQ(kssl_cred_list_len, 256);
  EXPECT_EQ(kssl_DIR_INSTANCE, nullptr);
  EXPECT_EQ(kssl_use_profile, 1);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "=  Optional Parameter ssl/client_cache_size undefined\n")) << t;
  EXPECT_TRUE(Has(t, "=  Optional Parameter DIR_LIBRARY undefined\n")) << t;
  EXPECT_TRUE(Has(t, "=  Optional Parameter ssl/cred_cache_size undefined\n")) << t;
  unsetenv("ssl_client_cache_size");
  unsetenv("DIR_INSTANCE");
}

TEST_F(KsslTest, StartUpReadsValuesWhereASourceHasThem) {
  // From here on the source has values. Each case runs Start and KuvSSLDone, so the next case
  // begins again from the defaults.
  kssl_param_lookup = TestLookup;
  struct Case {
    std::map<std::string, std::string> v;
    int32_t cliSize, cliLife, srvSize, srvLife, listLen;
  };
  // Rows, read against the checks: client size 9000 is capped at 5000; a cred list length of 3 is
  // taken, while 2 and 2049 leave 256; client lifetime 5 becomes 10; server size -3 keeps 8000,
  // while lifetime 100 is taken; client size 0 sets its lifetime to 0 as well.
  const Case cases[] = {
      {{{"ssl/client_cache_size", "9000"}, {"ssl/cred_cache_size", "3"}}, 5000, 3600, 8000, 1440, 3},
      {{{"ssl/client_cache_lifetime", "5"}, {"ssl/cred_cache_size", "2049"}}, 500, 10, 8000, 1440, 256},
      {{{"ssl/server_cache_size", "-3"}, {"ssl/server_cache_lifetime", "100"}, {"ssl/cred_cache_size", "2"}},
       500, 3600, 8000, 100, 256},
      {{{"ssl/client_cache_size", "0"}}, 0, 0, 8000, 1440, 256},
  };
  for (const Case &c : cases) {
    values = c.v;
    Start();
    EXPECT_EQ(kssl_client_cache_size, c.cliSize);
    EXPECT_EQ(kssl_client_cache_lifetime, c.cliLife);
    EXPECT_EQ(kssl_server_cache_size, c.srvSize);
    EXPECT_EQ(kssl_server_cache_lifetime, c.srvLife);
    EXPECT_EQ(kssl_cred_list_len, c.listLen);
    ASSERT_EQ(KuvSSLDone(), 0);
  }
  // Without the read-profile flag nothing is read.
  values = {{"ssl/client_cache_size", "7"}, {"DIR_INSTANCE", "/usr/inst"}};
  // With flag 0 nothing is read, even though the source has both values. Start, which reads the
  // profile, then picks up DIR_INSTANCE.
  ASSERT_EQ(KuvSSLInit(0, nullptr, nullptr), 0);
  EXPECT_EQ(kssl_client_cache_size, 500);
  EXPECT_EQ(kssl_DIR_INSTANCE, nullptr);
  ASSERT_EQ(KuvSSLDone(), 0);
  Start();
  EXPECT_STREQ(kssl_DIR_INSTANCE, "/usr/inst");
  values.clear();
}

TEST_F(KsslTest, RequiredParameterThatIsMissing) {
  ct_level = 1;
  // The outputs start with values that cannot be left over. A missing required parameter resets
  // every one of them: raw and copy to null, number to -1, flag and changed to 0.
  const char *raw = "x";
  char *copy = reinterpret_cast<char *>(1);
  int32_t number = 5;
  unsigned char flag = 9, changed = 9;
  EXPECT_EQ(KuvISSL_KuvGParam("ssl", "server_pse", 1, 0, &raw, &copy, nullptr, &number, &flag, &changed),
            KSSLERR_KUVPARAM_MISSING);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(number, -1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Trace(), "*** ERROR =>  REQUIRED Parameter ssl/server_pse MISSING!\n");
  ClearTrace();
  kssl_param_lookup = TestLookup;
  // A value of blanks and a tab counts as empty. It gives the same code as a missing value, but
  // the trace says EMPTY.
  values = {{"ssl/server_pse", "  \t"}};
  EXPECT_EQ(KuvISSL_KuvGParam("ssl", "server_pse", 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            KSSLERR_KUVPARAM_MISSING);
  EXPECT_EQ(Trace(), "*** ERROR =>  REQUIRED Parameter ssl/server_pse EMPTY!\n");
  // With 0 as the third argument the same blank value is accepted.
  EXPECT_EQ(KuvISSL_KuvGParam("ssl", "server_pse", 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  values.clear();
}

TEST_F(KsslTest, ValuesAreTrimmedCutAndRead) {
  kssl_param_lookup = TestLookup;
  struct Case {
    std::string value;
    std::string raw;
    int32_t number;
    unsigned char flag;
  };
  // Rows: blanks and tabs, and the bytes around "1", are stripped. The number is read from digits
  // only, so words give 0. The flag is 1 for "1", "on", "Yes", "true" and "X", and 0 for "no" and
  // "0".
  const Case cases[] = {
      {" \t42 ", "42", 42, 0},
      {"\xEF\xBB\xBF" "1\xEF\xBB\xBF", "1", 1, 1},
      {"on", "on", 0, 1},
      {"Yes", "Yes", 0, 1},
      {"true", "true", 0, 1},
      {"X", "X", 0, 1},
      {"no", "no", 0, 0},
      {"0", "0", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    values = {{"ssl/p", c.value}};
    const char *raw = nullptr;
    char *copy = nullptr, *copy2 = nullptr;
    int32_t number = 0;
    unsigned char flag = 0, changed = 0;
    ASSERT_EQ(KuvISSL_KuvGParam("ssl", "p", 1, 0, &raw, &copy, &copy2, &number, &flag, &changed), 0);
    EXPECT_EQ(std::string(raw), c.raw);
    EXPECT_STREQ(copy, c.raw.c_str());
    EXPECT_STREQ(copy2, c.raw.c_str());
    // The two copies are separate allocations, each freed by the caller.
    EXPECT_NE(copy, copy2);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(changed, 1);
    free(copy);
    free(copy2);
  }
  ct_level = 1;
  // 2000 characters are cut to 1023, with a warning. With a null section the name is looked up as
  // it stands, without a prefix.
  values = {{"DIR_X", std::string(2000, 'd')}};
  const char *raw = nullptr;
  ASSERT_EQ(KuvISSL_KuvGParam(nullptr, "DIR_X", 0, 0, &raw, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(strlen(raw), 1023u);
  EXPECT_EQ(Trace(), "*** WARNING => Parameter \"DIR_X\" exceeds 1023 chars, truncating it\n");
  values.clear();
}

TEST_F(KsslTest, FileNames) {
  ct_level = 2;
  struct Case {
    const char *name, *def, *dir;
    const char *result; // null: no name at all
  };
  // Rows: a null or empty name takes the default; a bare name is joined to the directory; a name
  // with "/" stays as it is, and so do the "#_MemPSE_#" form and "ab:c", while "a:bc" is joined;
  // an empty or null directory leaves the name alone; no name and no default gives two nulls and
  // still 0.
  const Case cases[] = {
      {nullptr, "KUVSSLS.pse", "/usr/sec", "/usr/sec/KUVSSLS.pse"},
      {"", "KUVSSLS.pse", "/usr/sec", "/usr/sec/KUVSSLS.pse"},
      {"own.pse", "KUVSSLS.pse", "/usr/sec", "/usr/sec/own.pse"},
      {"sub/own.pse", "KUVSSLS.pse", "/usr/sec", "sub/own.pse"},
      {"/abs/own.pse", nullptr, "/usr/sec", "/abs/own.pse"},
      {"#_MemPSE_#3", nullptr, "/usr/sec", "#_MemPSE_#3"},
      {"ab:c", nullptr, "/usr/sec", "ab:c"},
      {"a:bc", nullptr, "/usr/sec", "/usr/sec/a:bc"},
      {"own.pse", nullptr, "", "own.pse"},
      {"own.pse", nullptr, nullptr, "own.pse"},
      {nullptr, nullptr, "/usr/sec", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    // Both outputs start non-null, so the no-name case shows that it writes null.
    char *out1 = reinterpret_cast<char *>(1), *out2 = reinterpret_cast<char *>(1);
    ASSERT_EQ(KuvISSLComposeFilename(c.name, nullptr, c.def, c.dir, &out1, &out2), 0);
    if (c.result == nullptr) {
      EXPECT_EQ(out1, nullptr);
      EXPECT_EQ(out2, nullptr);
      continue;
    }
    EXPECT_STREQ(out1, c.result);
    EXPECT_STREQ(out2, c.result);
    EXPECT_NE(out1, out2);
    free(out1);
    free(out2);
  }
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "  KuvISSLComposeFilename(): using default \"/usr/sec/KUVSSLS.pse\"\n")) << t;
  EXPECT_TRUE(Has(t, "  KuvISSLComposeFilename(): Filename = \"/usr/sec/own.pse\"\n")) << t;
}

TEST_F(KsslTest, FileNameParametersOfTheProfile) {
  Start(); // reads the profile
  ct_level = 1;
  char *out = nullptr;
  // No value and no default: the parameter is required.
  EXPECT_EQ(KuvISSLComposeFilename(nullptr, "server_pse", nullptr, "/d", &out, nullptr), KSSLERR_KUVPARAM_MISSING);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(Has(Trace(), "*** ERROR =>  REQUIRED Parameter ssl/server_pse MISSING!\n")) << Trace();
  ASSERT_EQ(KuvISSLComposeFilename(nullptr, "server_pse", "KUVSSLS.pse", "/d", &out, nullptr), 0);
  EXPECT_STREQ(out, "/d/KUVSSLS.pse");
  free(out);
  kssl_param_lookup = TestLookup;
  values = {{"ssl/server_pse", "srv.pse"}};
  ClearTrace();
  // A value from the source wins over the default and is joined to the directory.
  ASSERT_EQ(KuvISSLComposeFilename(nullptr, "server_pse", "KUVSSLS.pse", "/d", &out, nullptr), 0);
  EXPECT_STREQ(out, "/d/srv.pse");
  EXPECT_TRUE(Has(Trace(), "        resulting Filename = \"/d/srv.pse\"\n")) << Trace();
  free(out);
  values.clear();
}

TEST_F(KsslTest, FileNameLengthLimit) {
  ct_level = 1;
  // The directory takes 2001 characters, the leading "/" included.
  const std::string dir = "/" + std::string(2000, 'd');
  // Directory, "/" and name take 4091 bytes with the terminator at most.
  for (size_t total : {4089u, 4090u}) {
    // total is the directory plus the name. For 4089, adding the joining "/" gives 4090
    // characters, or 4091 bytes with the terminator, which is the maximum. For 4090 the name is
    // 2089 long, the result exceeds the maximum, and nothing is returned.
    SCOPED_TRACE(total);
    const std::string name(total - dir.size(), 'n');
    char *out = nullptr;
    int rc = KuvISSLComposeFilename(name.c_str(), nullptr, nullptr, dir.c_str(), &out, nullptr);
    if (total == 4089u) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(strlen(out), 4090u);
      free(out);
    } else {
      EXPECT_EQ(rc, KSSLERR_FILENAME_TRUNCATED);
      EXPECT_EQ(out, nullptr);
      EXPECT_TRUE(Has(Trace(), "KuvISSLComposeFilename(): len(path)=2001 + len(filename)=2089  max=4091")) << Trace();
    }
  }
  char buf[8];
  // "ab/cde" takes 7 bytes with its terminator and fits in 8. "abcd/cde" needs 9 and fails with
  // -1, as do a null directory and a size of 0.
  EXPECT_EQ(KuvISSLComposeDsSpec("ab", "cde", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ab/cde");
  EXPECT_EQ(KuvISSLComposeDsSpec("abcd", "cde", buf, sizeof buf), -1);
  EXPECT_EQ(KuvISSLComposeDsSpec(nullptr, "cde", buf, sizeof buf), -1);
  EXPECT_EQ(KuvISSLComposeDsSpec("a", "b", buf, 0), -1);
}

TEST(KsslCacheParams, Normalised) {
  struct Case {
    int role, size, lifetime;
    int32_t wantSize, wantLifetime;
  };
  // Rows: a server lifetime of -1 takes 1440; server size is capped at 100000 and client size at
  // 5000; an anonymous client with -1 gets 500 and 3600; a lifetime of 3 becomes 10; a server
  // lifetime of 20000 is capped at 14400; a size of 0 forces the lifetime to 0, and a lifetime of
  // 0 forces the size to 0.
  const Case cases[] = {
      {KSSL_ROLE_SERVER, 8000, -1, 8000, 1440}, {KSSL_ROLE_SERVER, 200000, 100, 100000, 100},
      {KSSL_ROLE_CLIENT, 8000, 100, 5000, 100}, {KSSL_ROLE_ANON_CLIENT, -1, -1, 500, 3600},
      {KSSL_ROLE_CLIENT, 10, 3, 10, 10},        {KSSL_ROLE_SERVER, 10, 20000, 10, 14400},
      {KSSL_ROLE_SERVER, 0, -1, 0, 0},          {KSSL_ROLE_CLIENT, -1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.role << " " << c.size << " " << c.lifetime);
    int32_t size = c.size, lifetime = c.lifetime;
    EXPECT_EQ(KuvISSLVerifyCTXCacheParams(c.role, &size, &lifetime), 0);
    EXPECT_EQ(size, c.wantSize);
    EXPECT_EQ(lifetime, c.wantLifetime);
  }
}

} // namespace
