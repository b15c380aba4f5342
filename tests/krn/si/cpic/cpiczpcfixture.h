// Fixture of the protected-conversation tests: the settings record, a
// conversation through the test gateway in Zpc partner mode
// (tests/peers/gwzpc.py) with its calls, and the end of every conversation
// and session after each test.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/si/cpic/w9cpicend.h"
#include "krn/si/cpic/w9cpiczpc.h"
#include "krn/zpc/zpcxx.h"
#include "tests/krn/si/cpic/cpicfixture.h"
#include "tests/peers/gwconnect.h"

namespace cpiczpc {

// A settings record; an own name of one blank leaves the adapter's default.
inline std::vector<unsigned char> Record(unsigned char mode, unsigned char qop = 0, unsigned char role = 1,
                                  const std::string &partner = "", const std::string &lib = "",
                                  const std::string &myname = " ") {
  std::vector<unsigned char> z(CPIC_ZPC_DATA_LEN, 0);
  z[CPIC_ZPC_MARKER] = 1;
  memcpy(&z[CPIC_ZPC_PARTNERNAME], partner.data(), partner.size());
  memcpy(&z[CPIC_ZPC_MYNAME], myname.data(), myname.size());
  memcpy(&z[CPIC_ZPC_LIB], lib.data(), lib.size());
  z[CPIC_ZPC_MODE] = mode;
  z[CPIC_ZPC_QOP] = qop;
  z[CPIC_ZPC_ROLE] = role;
  return z;
}

inline std::string Text(const unsigned char *z, int offset) { return reinterpret_cast<const char *>(z + offset); }

struct Rcv {
  int rc = -1;
  int32_t length = -1;
  std::string data;
  bool untouched = false;  // nothing written into the caller's buffer
};

class CpicZpc : public CpicTraceFixture {
 protected:
  void TearDown() override {
    for (const char *v : {"ZPC_MODE", "ZPC_ROLE", "ZPC_LIB", "ZPC_PARTNERNAME", "ZPC_QOP", "ZPC_MYNAME"})
      unsetenv(v);
    st_arg_ptr = nullptr;
    // Conversations end through the library so that their sessions go too.
    for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++)
      if (conv_proto[i].in_use) STIDEAL(&conv_proto[i]);
    ZpcSetTraceFile(nullptr);
    CpicTraceFixture::TearDown();
  }

  // A slot with the settings record given, for the settings calls.
  CONV_PROTO *Slot(const std::vector<unsigned char> &z) {
    int slot = -1;
    EXPECT_EQ(STIGetNewConv("test", &slot), CM_OK);
    CONV_PROTO *c = &conv_proto[slot];
    memcpy(c->zpc_data, z.data(), CPIC_ZPC_DATA_LEN);
    c->trace_file = tf_;
    c->trace_level = 2;
    return c;
  }

  // Starts the test gateway with its partner program (library, own name
  // and level of the acceptor); extra arguments after.
  void StartGateway(const char *partner, const char *lib, const char *name, int qop,
                    const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"--partner", partner, "--lib", lib, "--name", name,
                                     "--qop", std::to_string(qop)};
    args.insert(args.end(), extra.begin(), extra.end());
    gw_ = std::make_unique<gwpeer::Gateway>(args, "gwzpc.py");
    ASSERT_FALSE(gw_->Port().empty());
    ASSERT_NE(gw_->Port(), "0");
  }

  // Initialises and allocates a conversation through the gateway.
  int Open(const std::vector<unsigned char> &z) {
    int rc = -1;
    int r = KUV_STINIT3(id_, "QUM", "apphost", "kuvdp01", "127.0.0.1", gw_->Port().c_str(), 'I', -1, z.data(), &rc);
    EXPECT_EQ(r, rc);
    if (r != CM_OK) return r;
    return STALLC(id_, nullptr);
  }

  int Send(const std::string &data) {
    int32_t n = (int32_t)data.size(), rts = -1;
    return STSEND(id_, data.data(), &n, &rts, nullptr);
  }

  Rcv Receive(int32_t requested = CPIC_MAX_USER_LEN) {
    Rcv out;
    std::vector<char> buf((size_t)requested, 'z');
    int32_t req = requested, dr = 0, st = 0, rts = 0;
    out.rc = STRCV(id_, buf.data(), &req, &dr, &out.length, &st, &rts, nullptr);
    out.untouched = std::string(buf.data(), buf.size()).find_first_not_of('z') == std::string::npos;
    if (out.length > 0) out.data.assign(buf.data(), (size_t)out.length);
    return out;
  }

  bool Gone() { return STISearchConv(id_, 0, 0) == nullptr; }

  // The gateway's report, once the conversation ended.
  std::string Report(int *code) {
    if (!Gone()) STDEAL(id_, nullptr);
    std::string r = gw_->Finish(code);
    return r;
  }

  static std::string Err(int field) { return ErrGetFld(field); }

  // A receive and the milliseconds it took.
  Rcv TimedReceive(long *ms) {
    auto t0 = std::chrono::steady_clock::now();
    Rcv r = Receive();
    *ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return r;
  }

  // A call that failed in the adapter: 20, nothing handed out, the
  // conversation ended, the adapter's error the thread's. The gateway's
  // report follows.
  std::string ExpectAdapterFailure(const Rcv &r) {
    EXPECT_EQ(r.rc, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_TRUE(r.untouched);
    EXPECT_TRUE(Gone());
    EXPECT_EQ(Err(ERR_FLD_COMPONENT), ZPC_COMPONENT) << ErrPr();
    int code = -1;
    return Report(&code);
  }

  char id_[CONV_ID_LEN + 1] = {};
  std::unique_ptr<gwpeer::Gateway> gw_;
};

}  // namespace cpiczpc
