// Dynamic loader on small libraries built beside the test: counts, limits,
// failures with their trace and error information, flags, interface
// libraries, and many threads at once.
#include "krn/dl/dlux.h"
#include "krn/dl/dlxx.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dptrc/dptrc.h"
#include "krn/kuv/err.h"
#include "tests/support/exports.h"

namespace {

namespace fs = std::filesystem;

bool isLoaded(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h != nullptr)
    dlclose(h);
  return h != nullptr;
}

using NameFn = const char *(*)(void);

// A private folder with symbolic links to the fixture libraries, and a fresh
// process trace file in it.
class DlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kuvdl.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    tracePath = dir + "/dltrace";
    DpLock();
    CTrcSetFpTf(CTrcInit(tracePath.c_str(), 1, 3));
    CTrcSetTraceLevelFct(3);
    DpUnlock();
  }

  void TearDown() override {
    DpLock();
    CTrcFileClose(tf);
    CTrcSetFpTf(nullptr);
    DpUnlock();
    fs::remove_all(dir);
  }

  // A new name for fixture lib (a link in the folder).
  std::string link(const char *lib, const std::string &name) {
    std::string p = dir + "/" + name;
    fs::create_symlink(lib, p);
    return p;
  }

  std::string trace() {
    fflush(tf);
    std::ifstream in(tracePath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir;
  std::string tracePath;
};

TEST_F(DlTest, LoadingTwiceCountsTwo) {
  std::string a = link(DLFIX_A, "liba.so");
  int h1 = 99, h2 = 99;
  ASSERT_EQ(DlLoadLib(a.c_str(), &h1), 0);
  ASSERT_EQ(DlLoadLib(a.c_str(), &h2), 0);
  EXPECT_EQ(h1, h2);
  EXPECT_GE(h1, 0);
  EXPECT_LT(h1, 64);
  std::string t = trace();
  std::string head = "DlLoadLib: successful dlopen(\"" + a + "\"), hdl " + std::to_string(h1);
  EXPECT_NE(t.find(head + ", count 1, addr "), std::string::npos) << t;
  EXPECT_NE(t.find(head + ", count 2, addr "), std::string::npos) << t;

  void *fn = nullptr;
  ASSERT_EQ(DlLoadFunc(h1, "dlfix_name", nullptr, &fn), 0);
  EXPECT_STREQ(reinterpret_cast<NameFn>(fn)(), "a");
  EXPECT_NE(trace().find("DlLoadFunc(dlfix_name)=="), std::string::npos);

  // The first unload only counts down.
  int h = h1;
  ASSERT_EQ(DlUnloadLib(&h1), 0);
  EXPECT_EQ(h1, -1);
  EXPECT_TRUE(isLoaded(a));
  EXPECT_EQ(DlLoadFunc(h, "dlfix_name", nullptr, &fn), 0);
  EXPECT_NE(trace().find("DlUnloadLib: counted (count=1) hdl " + std::to_string(h) + " (\"" + a + "\")"),
            std::string::npos);
  // The second closes the library and frees the handle.
  ASSERT_EQ(DlUnloadLib(&h2), 0);
  EXPECT_EQ(h2, -1);
  EXPECT_FALSE(isLoaded(a));
  EXPECT_NE(trace().find("DlUnloadLib: shared library (\"" + a + "\"), hdl " + std::to_string(h)),
            std::string::npos);
  fn = &fn;
  EXPECT_EQ(DlLoadFunc(h, "dlfix_name", nullptr, &fn), DLEINVAL);
  EXPECT_EQ(fn, &fn);
  int again = h;
  EXPECT_EQ(DlUnloadLib(&again), DLEINVAL);
  EXPECT_EQ(again, h);
}

TEST_F(DlTest, RefusedLibrary) {
  ErrClear();
  std::string missing = dir + "/100%s_missing.so";
  int h = 5;
  EXPECT_EQ(DlLoadLib(missing.c_str(), &h), DLENOACCESS);
  EXPECT_EQ(h, -1);
  std::string t = trace();
  std::string line = "*** ERROR => DlLoadLib()==DLENOACCESS - dlopen(\"" + missing + "\") FAILED\n  \"" + missing;
  EXPECT_NE(t.find(line), std::string::npos) << t;
  EXPECT_NE(t.find("(errno="), std::string::npos) << t;

  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "DL (Dynamic Loader)");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_VERSION), "4");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "DlLoadLib()==DLENOACCESS");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-2");
  // The name's "%s" comes back as written, not as a conversion.
  std::string detail = ErrGetFld(ERR_FLD_DETAIL);
  EXPECT_EQ(detail.find("dlopen(\"" + missing + "\") FAILED"), 0u) << detail;

  // No name at all.
  EXPECT_EQ(DlLoadLib(nullptr, &h), DLENOACCESS);
  EXPECT_EQ(DlLoadLib("", &h), DLENOACCESS);
  EXPECT_EQ(h, -1);
  t = trace();
  EXPECT_NE(t.find("*** ERROR => DlLoadLib: NULL libname supplied"), std::string::npos) << t;
  EXPECT_NE(t.find("*** ERROR => DlLoadLib: empty string libname supplied"), std::string::npos) << t;
  EXPECT_EQ(DlLoadLib("x", nullptr), DLEINVAL);
}

TEST_F(DlTest, NameLengthLimit) {
  // A path of exactly 255 characters is taken.
  std::string base = dir + "/";
  std::string name(255 - base.size(), 'n');
  std::string p255 = link(DLFIX_A, name);
  ASSERT_EQ(p255.size(), 255u);
  int h = -1;
  ASSERT_EQ(DlLoadLib(p255.c_str(), &h), 0);
  ASSERT_EQ(DlUnloadLib(&h), 0);
  std::string p256 = p255 + "x";
  EXPECT_EQ(DlLoadLib(p256.c_str(), &h), DLEINVAL);
  EXPECT_EQ(h, -1);
  EXPECT_NE(trace().find("DlLoadLib: libname too long (256 chars, max 256)\n  \"" + p256 + "\""), std::string::npos);
}

TEST_F(DlTest, SixtyFourHandles) {
  std::vector<std::string> names;
  std::vector<int> handles(64, -1);
  for (int i = 0; i < 65; i++)
    names.push_back(link(i % 2 ? DLFIX_A : DLFIX_B, "lib" + std::to_string(i) + ".so"));
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(DlLoadLib(names[i].c_str(), &handles[i]), 0) << i;
  int h = 7;
  EXPECT_EQ(DlLoadLib(names[64].c_str(), &h), DLEOVERFLOW);
  EXPECT_EQ(h, -1);
  EXPECT_NE(trace().find("*** ERROR => DlLoadLib: no free handle (max 64)"), std::string::npos);
  // A name already loaded still succeeds.
  ASSERT_EQ(DlLoadLib(names[10].c_str(), &h), 0);
  EXPECT_EQ(h, handles[10]);
  ASSERT_EQ(DlUnloadLib(&h), 0);
  // Handles are 0 to 63, each once.
  std::vector<int> sorted = handles;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 64; i++)
    EXPECT_EQ(sorted[i], i);
  for (int &hd : handles)
    ASSERT_EQ(DlUnloadLib(&hd), 0);
  // All free again: the 65th name now loads into the lowest handle.
  ASSERT_EQ(DlLoadLib(names[64].c_str(), &h), 0);
  EXPECT_EQ(h, 0);
  ASSERT_EQ(DlUnloadLib(&h), 0);
}

TEST_F(DlTest, BadHandlesAndSymbols) {
  void *fn = &fn;
  for (int bad : {-1, 64, -2})
    EXPECT_EQ(DlLoadFunc(bad, "dlfix_name", nullptr, &fn), DLEINVAL) << bad;
  EXPECT_NE(trace().find("*** ERROR => DlLoadFunc: invalid handle (64)"), std::string::npos);
  int h = -1;
  EXPECT_EQ(DlUnloadLib(&h), DLEINVAL);
  EXPECT_EQ(h, -1);
  EXPECT_NE(trace().find("*** ERROR => DlUnloadLib: invalid handle (-1)"), std::string::npos);

  std::string a = link(DLFIX_A, "liba.so");
  ASSERT_EQ(DlLoadLib(a.c_str(), &h), 0);
  ErrClear();
  EXPECT_EQ(DlLoadFunc(h, "no_such_symbol", nullptr, &fn), DLENOACCESS);
  EXPECT_EQ(fn, &fn);
  EXPECT_EQ(ErrIsAInfo(), 0); // a missing symbol records no error information
  EXPECT_NE(trace().find("DlLoadFunc: dlsym(no_such_symbol)= "), std::string::npos);
  EXPECT_NE(trace().find(" -> DLENOACCESS  (from " + a + ")"), std::string::npos);
  EXPECT_EQ(DlLoadFunc(h, nullptr, nullptr, &fn), DLENOACCESS);
  EXPECT_EQ(DlLoadFunc(h, "dlfix_name", nullptr, nullptr), DLEINVAL);
  ASSERT_EQ(DlUnloadLib(&h), 0);

  EXPECT_EQ(DlSetParam(0), 0);
  EXPECT_EQ(DlSetParam(1), -6);
}

TEST_F(DlTest, LoadFlags) {
  // Global symbols are seen by a lookup over all libraries (which keeps the
  // library loaded for good).
  std::string d = link(DLFIX_D, "libd.so");
  int h = -1;
  ASSERT_EQ(DlLoadLib2(d.c_str(), &h, DL_LAZY | DL_GLOBAL), 0);
  EXPECT_NE(dlsym(RTLD_DEFAULT, "dlfix_only_d"), nullptr);
  ASSERT_EQ(DlUnloadLib(&h), 0);

  // Only find: a library not loaded is refused.
  std::string c = link(DLFIX_C, "libc_fix.so");
  EXPECT_EQ(DlLoadLib2(c.c_str(), &h, DL_LAZY | DL_NOLOAD), DLENOACCESS);
  EXPECT_FALSE(isLoaded(c));
  // Never unload: the library stays after the last unload.
  ASSERT_EQ(DlLoadLib2(c.c_str(), &h, DL_NOW | DL_NODELETE), 0);
  ASSERT_EQ(DlUnloadLib(&h), 0);
  EXPECT_TRUE(isLoaded(c));
  // Now loaded, only-find succeeds.
  ASSERT_EQ(DlLoadLib2(c.c_str(), &h, DL_LAZY | DL_NOLOAD), 0);
  ASSERT_EQ(DlUnloadLib(&h), 0);
}

TEST_F(DlTest, InterfaceLibraries) {
  std::string a = link(DLFIX_A, "liba.so");
  void *p1 = DlLoadInterface("dlfix_entry", a.c_str());
  ASSERT_NE(p1, nullptr);
  void *p2 = DlLoadInterface("dlfix_entry", a.c_str());
  EXPECT_EQ(p1, p2);
  EXPECT_TRUE(isLoaded(a));
  EXPECT_EQ(DlUnloadInterface(a.c_str()), 0);
  EXPECT_TRUE(isLoaded(a));
  EXPECT_EQ(DlUnloadInterface(a.c_str()), 0);
  EXPECT_FALSE(isLoaded(a));
  EXPECT_EQ(DlUnloadInterface(a.c_str()), -5);

  // A first call that fails unloads the library again.
  EXPECT_EQ(DlLoadInterface("no_such_entry", a.c_str()), nullptr);
  EXPECT_FALSE(isLoaded(a));
  EXPECT_EQ(DlLoadInterface("dlfix_null_entry", a.c_str()), nullptr);
  EXPECT_FALSE(isLoaded(a));
  EXPECT_EQ(DlUnloadInterface(a.c_str()), -5);

  // A failing entry on a path in use still counts.
  ASSERT_NE(DlLoadInterface("dlfix_entry", a.c_str()), nullptr);
  EXPECT_EQ(DlLoadInterface("dlfix_null_entry", a.c_str()), nullptr);
  EXPECT_EQ(DlLoadInterface("no_such_entry", a.c_str()), nullptr);
  EXPECT_EQ(DlUnloadInterface(a.c_str()), 0);
  EXPECT_TRUE(isLoaded(a));
  EXPECT_EQ(DlUnloadInterface(a.c_str()), 0);
  EXPECT_FALSE(isLoaded(a));

  EXPECT_EQ(DlLoadInterface("dlfix_entry", (dir + "/missing.so").c_str()), nullptr);
  std::string longPath(300, 'p');
  EXPECT_EQ(DlLoadInterface("dlfix_entry", longPath.c_str()), nullptr);
  EXPECT_NE(trace().find("*** ERROR => DlLoadLib: path too long (max 256)"), std::string::npos);
  EXPECT_EQ(DlLoadInterface(nullptr, a.c_str()), nullptr);
  EXPECT_EQ(DlLoadInterface("dlfix_entry", nullptr), nullptr);
  EXPECT_EQ(DlUnloadInterface(nullptr), -5);
}

// 16 threads load, resolve, call and unload at once over shared names; the
// tables must come out whole: every library closed and all 64 handles free.
TEST_F(DlTest, SixteenThreadsAtOnce) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; i++)
    names.push_back(link(i % 2 ? DLFIX_A : DLFIX_B, "shared" + std::to_string(i) + ".so"));
  CTrcSetTraceLevelFct(1);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < 150; i++) {
        size_t k = size_t(t + i) % names.size();
        const char *want = k % 2 ? "a" : "b";
        if (t % 4 == 3) {
          // Interface users share the same libraries.
          void *p = DlLoadInterface("dlfix_entry", names[k].c_str());
          if (p == nullptr || DlUnloadInterface(names[k].c_str()) != 0)
            failures++;
          continue;
        }
        int h = -1;
        void *fn = nullptr;
        if (DlLoadLib(names[k].c_str(), &h) != 0 || DlLoadFunc(h, "dlfix_name", nullptr, &fn) != 0 ||
            strcmp(reinterpret_cast<NameFn>(fn)(), want) != 0 || DlUnloadLib(&h) != 0 || h != -1)
          failures++;
      }
    });
  }
  go = true;
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const std::string &n : names)
    EXPECT_FALSE(isLoaded(n)) << n;
  for (const std::string &n : names)
    EXPECT_EQ(DlUnloadInterface(n.c_str()), -5) << n;
  // Every handle is free again.
  std::vector<int> handles(64, -1);
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(DlLoadLib(link(DLFIX_A, "after" + std::to_string(i) + ".so").c_str(), &handles[i]), 0) << i;
  for (int &h : handles)
    ASSERT_EQ(DlUnloadLib(&h), 0);
}

TEST(DlExports, ExportedNames) {
  kuvtest::ExpectExports({"DlLoadLib", "DlLoadFunc", "DlUnloadLib"},
                         {"DlLoadLib2", "DlSetParam", "DlLoadInterface", "DlUnloadInterface", "DlLock"});
}

} // namespace
