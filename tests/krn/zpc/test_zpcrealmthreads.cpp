// Zpc sessions over MIT krb5 on several threads against the test realm: own
// names from the user's ticket, accepting credentials from the keytab and
// the name conversions, all serialised by the adapter's global mutex.

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/thr/thr.h"
#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxpar.h"
#include "tests/krn/zpc/zpctest.h"

using namespace zpctest;

namespace {

// The fixture reads the realm's user and service principals from the environment and prefixes them
// with "p:", so they compare directly with the printed names the adapter returns. It then brings
// the adapter up on the MIT library with program type 5.
class ZpcRealmThreadTest : public ZpcTest {
 protected:
  void SetUp() override {
    ZpcTest::SetUp();
    const char *user = getenv("KUV_KDC_USER"), *service = getenv("KUV_KDC_SERVICE");
    ASSERT_TRUE(user != nullptr && service != nullptr) << "needs the test realm: run through ctest";
    user_ = std::string("p:") + user;
    service_ = std::string("p:") + service;
    ASSERT_EQ(ThrProcInit(), 0); // threaded mode: the mutexes take effect
    // ZPC_LIB has to be set before ZpcInit runs. The test insists on avail being 1, because every
    // later check needs a usable adapter.
    setenv("ZPC_LIB", kMit, 1);
    int avail = 0;
    ASSERT_EQ(ZpcInit(5, nullptr, &avail, nullptr), 0);
    ASSERT_EQ(avail, 1);
  }
  // TearDown undoes SetUp in reverse order. It ends the adapter first, then drops the library
  // setting, then runs the base teardown.
  void TearDown() override {
    ZpcDone();
    unsetenv("ZPC_LIB");
    ZpcPForgetLibnames();
    ZpcTest::TearDown();
  }
  std::string user_, service_;
};

TEST_F(ZpcRealmThreadTest, SessionsOnSeveralThreadsFindTheirNames) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // ADD_FAILURE records a non-fatal failure from a worker thread. The atomic count gives the main
  // thread one final check after all threads are joined.
  auto fail = [&failures](const char *what) {
    ++failures;
    ADD_FAILURE() << what;
  };
  for (int t = 0; t < 4; ++t) {
    // Four threads each run ten rounds. They share user_ and service_ by reference but only read
    // them.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        ZPC_HDL mine = nullptr, server = nullptr;
        if (ZpcSessionInit(&mine) != 0 || ZpcSessionInit(&server) != 0) {
          fail("session");
          continue;
        }
        const char *name = nullptr;
        // If ZpcGetMyName fails, the || short-circuits, so the comparison with a still-null name
        // is never evaluated.
        if (ZpcGetMyName(mine, &name) != 0 || user_ != name) fail("own name from the ticket");
        char buf[300];
        unsigned long life = 0;
        // A host-based own name makes the server session take acceptor credentials, which come
        // from the keytab. ZpcGetIdentity is then expected to write the service principal into
        // buf.
        if (ZpcSetMyName(server, "s:host@localhost") != 0 ||
            ZpcGetIdentity(server, buf, sizeof buf, 2, 1, &life) != 0 || service_ != buf)
          fail("accepting credentials from the keytab");
        unsigned char key[1024];
        size_t len = 0;
        char back[300];
        // The name must survive a round trip through its ACL key. len carries the key's length
        // from the first call to the second.
        if (ZpcNameToAclKey_r(service_.c_str(), key, sizeof key, &len) != 0 ||
            ZpcAclKeyToName_r(key, len, back, sizeof back) != 0 || service_ != back)
          fail("name through its ACL key");
        if (ZpcSessionDone(&mine) != 0 || ZpcSessionDone(&server) != 0) fail("session done");
      }
    });
  }
  // All threads are joined before failures is read, so every increment is counted.
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

} // namespace
