// Shared by the conversion cache tests: a fixture that brings the layer up as
// the Java layer does (thread library first, default hooks), a map-backed
// parameter hook, a recording system-log hook, and the last recorded error.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpml.h"

namespace rscpmc_test {

// The UTF-8 form of code point cp.
inline std::string utf8Of(uint32_t cp) {
  // Example: 0x20AC takes the three-byte branch and gives 0xE0|0x2 = E2, 0x80|(0x82&0x3F) = 82 and
  // 0x80|0x2C = AC.
  std::string o;
  if (cp < 0x80) {
    o.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    o.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    o.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    o.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    o.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    o.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    o.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return o;
}


inline std::map<std::string, std::string> g_params;
// Returns a pointer into the map's string, which stays valid until g_params changes; names not in
// the map give null.
inline const char *mapParam(const char *name) {
  auto it = g_params.find(name);
  return it == g_params.end() ? nullptr : it->second.c_str();
}

struct SyslogEntry {
  char kind;
  std::string key;
  std::string text;
};
inline std::vector<SyslogEntry> g_syslog;
inline void recordSyslog(char kind, const char *key, const char *params64) {
  // Copies exactly 3 key bytes and 64 parameter bytes, so the caller must supply at least that
  // many.
  g_syslog.push_back({kind, std::string(key, 3), std::string(params64, 64)});
}
inline int syslogCount(const std::string &key) {
  int n = 0;
  for (const auto &e : g_syslog) n += e.key == key;
  return n;
}

inline std::vector<std::string> g_trace1;
inline std::mutex g_trace1_mutex;
inline void captureTrace1(const char *text, int len) {
  // Locked because the level-1 trace may be written from several threads at once.
  std::lock_guard<std::mutex> lock(g_trace1_mutex);
  g_trace1.emplace_back(text, len);
}

// The newest entry of the calling thread's error record.
struct LastError {
  int rc = 0;
  char source = 0;
  std::string text, key, param1, param2;
};
inline LastError lastError() {
  LastError out;
  rscpErrInfo_t *rec = rscple_last_error();
  if (rec->count == 0) return out;
  // Once count passes RSCPE_STACK, the newest entry stays in the last slot; when count is 0, the
  // early return gives rc 0 and empty strings.
  int i = rec->count > RSCPE_STACK ? RSCPE_STACK - 1 : rec->count - 1;
  const rscpErrEntry_t &e = rec->entry[i];
  out.rc = e.rc;
  out.source = e.source;
  out.text = std::string(e.text, RSCPE_TEXT_LEN);
  // Trims the blank padding; for an all-blank text, find_last_not_of returns npos, npos + 1 wraps
  // to 0, and the whole text is erased.
  out.text.erase(out.text.find_last_not_of(' ') + 1);
  out.key = std::string(e.msg_key, 3);
  out.param1 = std::string(e.param1, e.param1_len);
  out.param2 = std::string(e.param2, e.param2_len);
  return out;
}

inline std::string field(const char *p, size_t n) { return std::string(p, n); }

// An activated object with control codes converted and own characters off.
inline void activateObject(rscpCObj_t *o, const char *in, const char *out, int miss = RSCPC_MISS_STOP, int broken = 0,
                           int fill = 0) {
  rscpCInit(o, in, out, miss, broken, fill);
  rscpCSetCtrlCodeCv(o, 1);
  rscpCSetKUVOwnChCv(o, 0);
  // A failed ASSERT here returns only from this helper, so the calling test goes on running.
  ASSERT_EQ(rscpCActivate(o), 0) << in << "->" << out;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThrProcInit();
    // Finishing before each test drops a cache left set up by an earlier test, so every test
    // starts with none; ThrProcInit has to come first.
    rscpf_finish(-1);
    g_params.clear();
    g_syslog.clear();
    g_trace1.clear();
    rscpSetHook_kuvgparam(mapParam);
    rscpSetHook_rslgwri2(recordSyslog);
    rscpst_set_trace(captureTrace1, 1);
    rscpce_clear_error();
  }
  void TearDown() override {
    rscpf_finish(-1);
    rscpSetHook_kuvgparam(nullptr);
    rscpSetHook_rslgwri2(nullptr);
    // Cleared here even though SetUp never sets it, so a failing allocator installed by a test
    // does not carry over into the next one.
    rscpSetHook_AllocateCCCC(nullptr);
    rscpst_set_trace(nullptr, 1);
  }
  static rscpCCC_t *H() { return rscpccc__header(); }
};

} // namespace rscpmc_test
