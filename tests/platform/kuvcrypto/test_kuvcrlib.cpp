// The crypto stand-in as a library: its exported names and their version
// node, what libkuvqum20jni must not hold, the version record, configuration
// directory, properties, trace callbacks, memory BIOs, unloading and the test
// builds for the loaders.
#include "tests/platform/kuvcrypto/kcrtest.h"
#include "tests/support/child.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Splits command output into lines without their newlines.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  std::string l;
  while (std::getline(s, l)) out.push_back(l);
  return out;
}

// The KCR_NAMES table as strings, built once.
const std::vector<std::string> &all_names() {
  static const std::vector<std::string> names = {
#define KCR_TEXT(n) #n,
      KCR_NAMES(KCR_TEXT)
#undef KCR_TEXT
  };
  return names;
}

// Names with the prefixes that OpenSSL's exports also use.
bool ssl_name(const std::string &n) { return n.rfind("SSL_", 0) == 0 || n.rfind("BIO_", 0) == 0; }

TEST(KuvcryptoExports, EveryNameOfTheAdapterTableAndNothingElse) {
  EXPECT_EQ(all_names().size(), 93u) << "the rows of the adapter's table";
  std::set<std::string> defined;
  // Each nm line ends with the symbol and its version suffix (@@ marks the default version); the
  // text after the last space is taken.
  for (const std::string &l : lines(run(std::string("nm -D --defined-only --with-symbol-versions '") + KCR_LIB + "'"))) {
    std::string sym = l.substr(l.rfind(' ') + 1);
    if (sym.rfind("KUVCRYPTO_1", 0) == 0) continue; // the version node
    size_t at = sym.find('@');
    std::string name = sym.substr(0, at), version = at == std::string::npos ? "" : sym.substr(at);
    SCOPED_TRACE(sym);
    // Only the SSL_ and BIO_ names carry the library's default version; every other export must be
    // unversioned.
    EXPECT_EQ(version, ssl_name(name) ? "@@KUVCRYPTO_1" : "");
    defined.insert(name);
  }
  std::set<std::string> want(all_names().begin(), all_names().end());
  // The store's local protection functions, resolved by the store itself.
  for (const char *lps : {"secLpsProtectData", "secLpsUnprotectData", "secLpsFreeData", "secLpsGetInfo",
                          "secLpsIsFallback"})
    want.insert(lps);
  // Set equality: a missing export fails the test, and so does any extra one.
  EXPECT_EQ(defined, want);
  EXPECT_EQ(defined.count("load_GOST_plugin"), 0u);
  for (const std::string &n : defined) EXPECT_NE(n.rfind("gss_", 0), 0u) << n;

  // Calls of OpenSSL's functions of the same names go to OpenSSL's versions.
  int openssl_refs = 0;
  // Every undefined SSL_ or BIO_ reference must carry OpenSSL's version, so none of them can bind
  // to the library's own definitions; exactly two are SSL_new and BIO_new.
  for (const std::string &l : lines(run(std::string("nm -D --undefined-only --with-symbol-versions '") + KCR_LIB + "'"))) {
    std::string sym = l.substr(l.rfind(' ') + 1);
    if (!ssl_name(sym)) continue;
    EXPECT_NE(sym.find("@OPENSSL_3.0.0"), std::string::npos) << sym;
    if (sym.rfind("SSL_new@", 0) == 0 || sym.rfind("BIO_new@", 0) == 0) ++openssl_refs;
  }
  EXPECT_EQ(openssl_refs, 2);
}

TEST(KuvcryptoExports, ProductLibraryNeitherLinksNorDefinesIt) {
  std::string dynamic = run(std::string("readelf -d '") + KUV_SHARED_LIBRARY + "'");
  // Checking for NEEDED first shows the readelf output was read at all, so the absence checks
  // below mean something.
  ASSERT_NE(dynamic.find("NEEDED"), std::string::npos);
  for (const char *lib : {"libssl", "libcrypto", "libgssapi_krb5", "libkrb5", "libkuvcrypto"})
    EXPECT_EQ(dynamic.find(lib), std::string::npos) << lib;
  std::set<std::string> defined;
  for (const std::string &l : lines(run(std::string("nm -D --defined-only '") + KUV_SHARED_LIBRARY + "'")))
    defined.insert(l.substr(l.rfind(' ') + 1));
  // The lower bound keeps a failed or empty nm run from making the loop below pass.
  ASSERT_GT(defined.size(), 100u);
  for (const std::string &n : all_names()) EXPECT_EQ(defined.count(n), 0u) << n;
}

class Library : public ::testing::Test {
protected:
  Kcr k;
  // Every test of this fixture calls through the fields, so all names must have resolved; the
  // first missing one is shown.
  void SetUp() override { ASSERT_TRUE(k.missing.empty()) << k.missing.front(); }
};

TEST_F(Library, VersionRecord) {
  const KUVCR_VERSION *v = nullptr;
  ASSERT_EQ(k.kuvcr_get_version(&v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->length, 88);
  EXPECT_EQ(v->multithreaded, 1);
  EXPECT_EQ(v->nonblocking, 1);
  // The packed number is major*1000000 + minor*1000 + patch, e.g. 8.5.0 gives 8005000, which is
  // above 8004047.
  EXPECT_GT(v->major * 1000000 + v->minor * 1000 + v->patch, 8004047);
  ASSERT_NE(v->version, nullptr);
  EXPECT_NE(strstr(v->version, "8.5.0"), nullptr);
  // The same bytes as the Zpc adapter's view of the record.
  const char *base = reinterpret_cast<const char *>(v);
  int at40, at80;
  memcpy(&at40, base + 40, 4);
  memcpy(&at80, base + 80, 4);
  EXPECT_EQ(at40, 88);
  EXPECT_EQ(at80, 1);
}

TEST_F(Library, ConfigurationDirectory) {
  const char *source = nullptr, *dir = nullptr;
  ASSERT_EQ(k.kuvcr_get_velmordir(&source, &dir), 0);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(std::string(dir), pse_dir());
  EXPECT_STREQ(source, "environment variable VELMORDIR");
  // Empty, null and a 1100-byte path are refused; a valid path is then taken and the reported
  // source changes to the setter.
  EXPECT_EQ(k.kuvcr_set_velmordir(""), KUVCR_DIR_FAILED);
  EXPECT_EQ(k.kuvcr_set_velmordir(nullptr), KUVCR_DIR_FAILED);
  EXPECT_EQ(k.kuvcr_set_velmordir(std::string(1100, 'x').c_str()), KUVCR_DIR_FAILED);
  ASSERT_EQ(k.kuvcr_set_velmordir("/opt/kuv/sec"), 0);
  k.kuvcr_get_velmordir(&source, &dir);
  EXPECT_STREQ(dir, "/opt/kuv/sec");
  EXPECT_STREQ(source, "kuvcr_set_velmordir()");
  EXPECT_EQ(k.kuvcr_config("anything", "1"), KUVCR_DIR_FAILED);
}

TEST_F(Library, NoFipsMode) {
  int v = -1;
  EXPECT_EQ(k.kuvcr_set_property_int(KUVCR_PROP_FIPS, 0), 0);
  EXPECT_EQ(k.kuvcr_init(), 0);
  EXPECT_EQ(k.kuvcr_set_property_int(KUVCR_PROP_FIPS, 1), 0);
  // Asking for the mode makes init fail with KUVCR_E_FIPS, the property still reads 0, and turning
  // it off lets init succeed again.
  EXPECT_EQ(static_cast<unsigned>(k.kuvcr_init()), KUVCR_E_FIPS);
  EXPECT_EQ(k.kuvcr_get_property_int(KUVCR_PROP_FIPS, &v), 0);
  EXPECT_EQ(v, 0) << "the mode never becomes active";
  EXPECT_EQ(k.kuvcr_set_property_int(KUVCR_PROP_FIPS, 0), 0);
  EXPECT_EQ(k.kuvcr_init(), 0);
  EXPECT_NE(k.kuvcr_set_property_int("NO_SUCH_PROPERTY", 1), 0);
  EXPECT_NE(k.kuvcr_get_property_int("NO_SUCH_PROPERTY", &v), 0);
  EXPECT_EQ(k.kuvcr_done(), 0);
}

// Filled by trace_callback during one handshake; kept global because the callbacks are plain
// function pointers with no user data.
std::vector<std::pair<int, std::string>> trace_lines;
int trace_level = 0;
int level_callback() { return trace_level; }
// Each line is stored as its level and "component/detail: text".
int trace_callback(int level, const char *component, const char *detail, const char *text) {
  trace_lines.emplace_back(level, std::string(component) + "/" + detail + ": " + text);
  return level;
}

// A client handshake against s_server (with a certificate the client trusts
// or not); returns the library's error.
long handshake(Kcr &k, const char *cert) {
  // Runs the library as client with KUVSSLA.pse against an s_server child serving <cert>.pem and
  // <cert>.key; -1 when the server cannot start.
  int port;
  std::unique_ptr<Peer> srv(start_s_server(&port, {"-cert", pse(std::string(cert) + ".pem"), "-key", pse(std::string(cert) + ".key")}));
  if (!srv) return -1;
  KUVCR_CTX *ctx = make_ctx(k, KUVCR_TYPE_CLIENT, "KUVSSLA.pse");
  KUVCR_SSL *ssl = nullptr;
  k.SSL_new(&ssl, ctx);
  k.SSL_set_verify_mode(ssl, 11);
  int fd = connect_to(port);
  long e;
  {
    MemIo io(k, ssl, fd);
    e = io.handshake(true);
    int x;
    k.SSL_shutdown(ssl, &x);
    // flush sends the shutdown record queued by SSL_shutdown before the socket closes.
    io.flush();
  }
  k.SSL_free(ssl);
  close(fd);
  k.SSL_CTX_free(ctx);
  // finish waits for the child, so no s_server outlives the call.
  srv->finish();
  return e;
}

TEST_F(Library, TraceCallbacksGetTheLevelsAsked) {
  ASSERT_FALSE(pse_dir().empty());
  struct Case {
    kuvcr_level_cb level_cb;
    int level;
    const char *cert;
    // Highest level among collected lines; without a level callback only level 1 lines arrive, so
    // a good handshake yields 0 and a failing one 1.
    int max_seen; // 0: no line
    const char *must;
  } cases[] = {
      {level_callback, 3, "server", 3, "handshake done"},
      {level_callback, 0, "server", 0, nullptr},
      {nullptr, 0, "server", 0, nullptr},   // without level callback only level 1 lines
      {nullptr, 0, "stranger", 1, "failed"}, // an error line
      {level_callback, 2, "stranger", 2, "alert"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " at level " + std::to_string(c.level));
    trace_lines.clear();
    trace_level = c.level;
    // Registering again replaces the earlier pair; each case starts with an empty list.
    ASSERT_EQ(k.Kuvcryptolib_RegisterTraceCallback(c.level_cb, trace_callback), 0);
    handshake(k, c.cert);
    int max = 0;
    std::string all;
    for (auto &l : trace_lines) {
      max = std::max(max, l.first);
      all += l.second + "\n";
    }
    EXPECT_EQ(max, c.max_seen) << all;
    if (c.must != nullptr) { EXPECT_NE(all.find(c.must), std::string::npos) << all; }
  }
  // Registering two nulls turns tracing off, so even a failing handshake adds no line.
  ASSERT_EQ(k.Kuvcryptolib_RegisterTraceCallback(nullptr, nullptr), 0);
  trace_lines.clear();
  handshake(k, "stranger");
  EXPECT_TRUE(trace_lines.empty());
}

// "rc|message" of protecting a byte with the key file at key, from a child
// that dies with the test and within five seconds, so that a wait on the key
// file shows as a failure.
std::string protect_with(Kcr &k, const std::string &key) {
  using Protect = int (*)(const char *, const char *, const unsigned char *, unsigned int, unsigned char **,
                          unsigned int *, char *, int *);
  void *p = nullptr;
  // The protection function is not a Kcr field and is resolved through the loader by its name.
  if (DlLoadFunc(k.handle, "secLpsProtectData", nullptr, &p) != 0) return "no secLpsProtectData";
  return kuvtest::OutputOrSignal(kuvtest::RunInChild(
      [&] {
        // setenv runs in the child, so the parent's environment does not change between cases.
        setenv("KUVCRYPTO_LPS_KEYFILE", key.c_str(), 1);
        unsigned char *out = nullptr;
        unsigned int length = 0;
        char message[1024] = "";
        int level = 0;
        // Protects the one byte "x" under the label CTX; only rc and the message are printed.
        int rc = reinterpret_cast<Protect>(p)("CTX", nullptr, reinterpret_cast<const unsigned char *>("x"), 1, &out,
                                              &length, message, &level);
        printf("%d|%s", rc, message);
        return 0;
      },
      5));
}

TEST_F(Library, LpsKeyFileIsNeverWaitedOn) {
  char tmpl[] = "/tmp/kuvcrlpsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string key = std::string(tmpl) + "/lps.key";
  struct Case {
    const char *what;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"key file",
       [&] {
         // A 32-byte file with mode 0600 is accepted, giving rc 0 and no message.
         std::ofstream(key) << std::string(32, 'k');
         chmod(key.c_str(), 0600);
       },
       "0|"},
      // Without a writer its open would wait for ever.
      {"FIFO", [&] { mkfifo(key.c_str(), 0600); },
       "2|LPS key file is not an owner-only regular file of 32 bytes: " + key + ": it is not a regular file"},
  };
  for (const Case &c : cases) {
    // Each case starts from a path with nothing at it.
    unlink(key.c_str());
    c.make();
    EXPECT_EQ(protect_with(k, key), c.want) << c.what;
  }
  unlink(key.c_str());
  rmdir(tmpl);
}

// A refused key file is named with the reason, behind the texts' fixed
// beginnings.
TEST_F(Library, LpsKeyFileRefusalNamesTheFileAndTheReason) {
  char tmpl[] = "/tmp/kuvcrlpsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, key = dir + "/lps.key", own = dir + "/own.key";
  const std::string opened = "2|LPS key file cannot be opened: ",
                    refused = "2|LPS key file is not an owner-only regular file of 32 bytes: ";
  // Writes size bytes, then sets owner and mode; the chown calls to uid 0 or 65534 need root, and
  // a case whose setup fails stops the test.
  auto file = [](const std::string &path, size_t size, mode_t mode, uid_t owner) {
    std::ofstream(path) << std::string(size, 'k');
    return chown(path.c_str(), owner, owner) == 0 && chmod(path.c_str(), mode) == 0;
  };
  // Links are refused when opened even if they point to a valid key; any group or other bit, as in
  // 0604, is refused; the size must be exactly 32 bytes.
  struct Case {
    const char *what;
    std::string path;
    std::function<bool()> make;
    std::string want;
  } cases[] = {
      {"link to an own key file", key,
       [&] { return file(own, 32, 0600, 0) && symlink(own.c_str(), key.c_str()) == 0; },
       opened + key + ": it is a symbolic link"},
      {"dangling link", key, [&] { return symlink("nowhere", key.c_str()) == 0; },
       opened + key + ": it is a symbolic link"},
      {"below a file", own + "/lps.key", [&] { return file(own, 32, 0600, 0); },
       opened + own + "/lps.key: Not a directory"},
      {"directory", key, [&] { return mkdir(key.c_str(), 0700) == 0; }, refused + key + ": it is not a regular file"},
      {"uid 65534's", key, [&] { return file(key, 32, 0600, 65534); },
       refused + key + ": it belongs to user id 65534"},
      {"0644", key, [&] { return file(key, 32, 0644, 0); },
       refused + key + ": group or others have access to it (mode 0644)"},
      {"0604", key, [&] { return file(key, 32, 0604, 0); },
       refused + key + ": group or others have access to it (mode 0604)"},
      {"31 bytes", key, [&] { return file(key, 31, 0600, 0); }, refused + key + ": it has 31 bytes"},
      {"33 bytes", key, [&] { return file(key, 33, 0600, 0); }, refused + key + ": it has 33 bytes"},
  };
  for (const Case &c : cases) {
    // Clears the file, directory and link forms left by the previous case; failures for absent
    // paths are ignored.
    unlink(key.c_str());
    rmdir(key.c_str());
    unlink(own.c_str());
    ASSERT_TRUE(c.make()) << c.what;
    EXPECT_EQ(protect_with(k, c.path), c.want) << c.what;
  }
  unlink(key.c_str());
  rmdir(key.c_str());
  unlink(own.c_str());
  rmdir(tmpl);
}

TEST_F(Library, MemoryBioIsAQueueOverItsDescriptor) {
  KUVCR_BIO *b = nullptr;
  // Any type other than the memory type is refused with 0.
  EXPECT_EQ(k.BIO_new(&b, 1031), 0) << "only the memory type";
  ASSERT_EQ(k.BIO_new(&b, KUVCR_BIO_TYPE_MEM), 1);
  KUVCR_MEM *m = nullptr;
  // The descriptor shows the queue's data and length directly: after 3 plus 10000 bytes written
  // and 2 read, length is 10001, so reads take from the front.
  ASSERT_EQ(k.BIO_mem_get_mem(b, &m), 1);
  EXPECT_EQ(m->length, 0);
  std::string big(10000, 'z');
  EXPECT_EQ(k.BIO_write(b, "abc", 3), 3);
  EXPECT_EQ(k.BIO_write(b, big.data(), static_cast<int>(big.size())), 10000);
  EXPECT_EQ(m->length, 10003);
  EXPECT_GE(m->capacity, m->length);
  EXPECT_EQ(std::string(m->data, 3), "abc");
  char buf[4];
  EXPECT_EQ(k.BIO_read(b, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(m->length, 10001);
  // Setting length to 0 empties the queue as the adapter does after sending, and a read then
  // returns 0.
  m->length = 0; // the caller has sent everything
  EXPECT_EQ(k.BIO_read(b, buf, 4), 0);
  EXPECT_EQ(k.BIO_free(b), 1);
}

// After cleanup the library unloads for real and loads again; nothing of it
// stays behind inside OpenSSL.
TEST(KuvcryptoUnload, LoadsAgainAfterUnloading) {
  ASSERT_FALSE(pse_dir().empty());
  // Two rounds show that after a full unload the library opens and works again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      Kcr k;
      ASSERT_TRUE(k.missing.empty());
      // In each round the trusted handshake succeeds and the untrusted one fails before cleanup.
      EXPECT_EQ(handshake(k, "server"), 0) << last_error(k);
      EXPECT_EQ(handshake(k, "stranger"), static_cast<long>(KUVCR_E_CERT_UNTRUSTED));
      EXPECT_EQ(k.SSL_API_cleanup(), 1);
      EXPECT_EQ(k.kuvcr_done(), 0);
    }
    // /proc/self/maps lists every mapped file; the library's name must be gone once the Kcr is
    // destroyed.
    std::ifstream maps("/proc/self/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("libkuvcrypto.so"), std::string::npos) << "still mapped after the last unload";
  }
}

// The builds the SSL adapter's loader tests open, each loaded alone.
TEST(KuvcryptoTestBuilds, EachLacksWhatItsNameSays) {
  // absent names the one export that must not resolve while every other table name resolves;
  // record_length 0 skips the version call.
  struct Case {
    const char *path;
    const char *absent;
    int record_length; // 0: no version query
  } cases[] = {
      {KCR_LIB_NOTYPE, "SSL_set_type", 88},
      {KCR_LIB_NOALPN, "SSL_CTX_set_alpn_protocols", 88},
      {KCR_LIB_SHORTVER, nullptr, 44},
      {KCR_LIB_NOVER, "kuvcr_get_version", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    int h = -1;
    // Each build gets its own handle and is unloaded before the next is opened.
    ASSERT_EQ(DlLoadLib(c.path, &h), 0);
    void *p = nullptr;
    for (const std::string &n : all_names()) {
      bool absent = c.absent != nullptr && n == c.absent;
      EXPECT_EQ(DlLoadFunc(h, n.c_str(), nullptr, &p) == 0, !absent) << n;
    }
    if (c.record_length != 0) {
      ASSERT_EQ(DlLoadFunc(h, "kuvcr_get_version", nullptr, &p), 0);
      const KUVCR_VERSION *v = nullptr;
      // Called through the resolved pointer with kuvcr_get_version's type; the short build reports
      // 44, the others 88.
      ASSERT_EQ(reinterpret_cast<decltype(&kuvcr_get_version)>(p)(&v), 0);
      EXPECT_EQ(v->length, c.record_length);
    }
    EXPECT_EQ(DlUnloadLib(&h), 0);
  }
}

} // namespace
