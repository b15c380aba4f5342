// Helpers of the storage area tests: a handle of the test's own made
// current, requests built with the client builders, and the reply records
// of one request as the block executor would collect them.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "flat/kuvcoding.h"
#include "krn/ad/adxx.h"
#include "krn/adtl/adtlxx.h"
#include "krn/adtl/adtlxxarea.h"

namespace adtltest {

inline std::string Name(const std::string &n) { return (n + std::string(20, ' ')).substr(0, 20); }
inline std::string Text40(const std::string &t) { return (t + std::string(40, ' ')).substr(0, 40); }

struct Reply {
  int rc;
  int status;
  std::vector<unsigned char> data;
  int type() const { return data[0]; }
  std::string name() const { return std::string(reinterpret_cast<const char *>(data.data()) + 4, 20); }
  std::string value(int from, int n) const {
    return std::string(reinterpret_cast<const char *>(data.data()) + 24 + from, static_cast<size_t>(n));
  }
  int32_t intg(int i) const {
    return static_cast<int32_t>(KuvGetBe32(data.data() + 24 + 4 * i));
  }
};

// Calls the executor for one request record until it gives its last reply.
inline std::vector<Reply> Ask(const unsigned char *request, int level = 3) {
  // Exactly 100 bytes on the heap, so that a read past them is seen.
  std::vector<unsigned char> rq(request, request + AD_DATA_LEN);
  std::vector<Reply> out;
  unsigned char status = 1;
  do {
    std::vector<unsigned char> rp(AD_DATA_LEN, ' ');
    const int rc = AdIXStrg(rq.data(), rp.data(), &status, level);
    out.push_back({rc, status, rp});
  } while (status == AD_STAT_MORE && out.size() < 2000);
  return out;
}

// A short text value that is a favourite record of the given version.
inline std::string Favourite(int version, const std::string &rest = "") {
  std::string v = "LG_EYECAT" + std::string(1, static_cast<char>(version)) + rest;
  v.resize(40, '\0');
  return v;
}

class AreaTest : public ::testing::Test {
protected:
  void SetUp() override { Use(AdtlCreateHdl(0, 50, 0)); }
  void TearDown() override {
    AdtlDestroyHdl(&hdl_);
    AdtlSetHdl(nullptr);
  }
  void Use(AdtlHdl *h) {
    AdtlDestroyHdl(&hdl_);
    hdl_ = h;
    ASSERT_NE(hdl_, nullptr);
    AdtlSetHdl(hdl_);
  }
  AdtlStrgArea *area() const { return hdl_->area; }

  int WriteText(const std::string &name, const std::string &value, bool create = false, int level = 3) {
    unsigned char d[AD_DATA_LEN];
    const std::string n = Name(name), v = value.size() == 40 ? value : Text40(value);
    EXPECT_EQ(create ? AdtlStrgBldRqCreateText(d, n.c_str(), v.c_str()) : AdtlStrgBldRqWriteText(d, n.c_str(), v.c_str()), 0);
    return Ask(d, level).back().rc;
  }
  int WriteIntg(const std::string &name, int32_t first, bool create = false, int level = 3) {
    unsigned char d[AD_DATA_LEN];
    int32_t v[10];
    for (int i = 0; i < 10; ++i)
      v[i] = first + i;
    const std::string n = Name(name);
    EXPECT_EQ(create ? AdtlStrgBldRqCreateIntg(d, n.c_str(), v) : AdtlStrgBldRqWriteIntg(d, n.c_str(), v), 0);
    return Ask(d, level).back().rc;
  }
  // Writes the three parts of a long text; the last part's code.
  int WriteLong(const std::string &name, const std::string &text) {
    AD_REC recs[3];
    EXPECT_EQ(AdtlStrgBldRqWriteLongText(recs, Name(name).c_str(), text.c_str()), 0);
    int rc = 0;
    for (AD_REC &r : recs)
      rc = Ask(r.data).back().rc;
    return rc;
  }
  std::string TextSlot(int i) const { return std::string(reinterpret_cast<const char *>(area()->text) + 60 * i, 60); }

  AdtlHdl *hdl_ = nullptr;
};

} // namespace adtltest
