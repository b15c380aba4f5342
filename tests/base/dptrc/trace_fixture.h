// Shared pieces of the trace tests: a fresh process trace file in a private
// temporary folder, reading it back, and masking the parts that vary.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/dptrc/dptrc.h"

namespace trctest {

// Reads the whole file as bytes; a file that is missing or unreadable reads as an empty string.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Masks time stamps, thread ids, process ids and the temporary folder.
inline std::string mask(const std::string &text, const std::string &dir) {
  // The stamp patterns match whole lines and keep an optional one-letter component prefix through
  // $1.
  static const std::regex stamp(R"(^([A-Z] )?[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \d{4}$)");
  static const std::regex stamp_ms(R"(^([A-Z] )?[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d:\d{3} \d{4}$)");
  static const std::regex inline_stamp(R"(\[\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d(,\d{3})?\] )");
  static const std::regex thread(R"(\[Thr +\d+\] )");
  static const std::regex pid(R"(pid        \d+$)");
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t p;
    // The folder path is replaced before the regexes run, wherever it occurs in a line.
    while (!dir.empty() && (p = line.find(dir)) != std::string::npos)
      line.replace(p, dir.size(), "<dir>");
    line = std::regex_replace(line, stamp, "$1<stamp>");
    line = std::regex_replace(line, stamp_ms, "$1<stamp-ms>");
    line = std::regex_replace(line, inline_stamp, "[<date>] ");
    line = std::regex_replace(line, thread, "[Thr <id>] ");
    line = std::regex_replace(line, pid, "pid        <pid>");
    out += line;
    out += '\n';
  }
  // getline drops the final line feed and the loop adds one back to every line, so one is removed
  // when the input had none.
  if (!text.empty() && text.back() != '\n')
    out.pop_back();
  return out;
}

// Compares with tests/base/dptrc/golden/<name>; KUV_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string &name, const std::string &actual) {
  const char *root = getenv("KUV_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/tests/base/dptrc/golden/" + name;
  // In update mode the file is rewritten and nothing is compared.
  if (getenv("KUV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::string expected = read_file(path);
  // An empty golden file counts as missing.
  ASSERT_FALSE(expected.empty()) << "missing golden file " << path;
  EXPECT_EQ(actual, expected) << "golden file " << path;
}

// A fresh process trace file "<tmp>/<name>" as tf, default settings.
class TraceTest : public ::testing::Test {
protected:
  std::string dir;
  std::string path;

  void open_trace(const char *name, int level) {
    path = dir + "/" + name;
    DpLock();
    // The newly opened file becomes tf under the lock.
    CTrcSetFpTf(CTrcInit(path.c_str(), 1, level));
    DpUnlock();
  }

  // open_trace at level 2, lines without time stamps or thread column.
  void open_plain(const char *name) {
    open_trace(name, 2);
    DpLock();
    ct_time_res = 0;
    CTrcSetPrintThreadId(0);
    DpUnlock();
  }

  void SetUp() override {
    char tmpl[] = "/tmp/kuv_dptrc_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so each test gets its own folder.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Settings are reset before each test so globals left by an earlier test do not carry over.
    reset_settings();
  }

  void TearDown() override {
    close_all();
    reset_settings();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static void close_all() {
    DpLock();
    // tf is closed here only when it is neither ctrc_fp, which is closed next, nor standard error,
    // so no handle is closed twice.
    if (tf != nullptr && tf != ctrc_fp && tf != stderr)
      CTrcFileClose(tf);
    if (ctrc_fp != nullptr)
      CTrcFileClose(ctrc_fp);
    tf = nullptr;
    DpUnlock();
  }

  static void reset_settings() {
    DpLock();
    close_all();
    // Defaults: time resolution 1, level 2, thread column on, file switch allowed, no hooks and no
    // patterns.
    ct_time_res = 1;
    EntLev = 2;
    CTrcResetMaxLinesBetweenTimestamps();
    CTrcClearTag();
    CTrcSetPrintThreadId(1);
    CTrcSetFileSwitchAllowed(1);
    CTrcSetContextInfoHook(nullptr, nullptr, 0);
    DpTrcRmFileSizeHook();
    DpTrcRmAllPattern();
    newline_written = 1;
    last_compid = 0;
    memset(savloc, 0, sizeof savloc);
    DpUnlock();
  }

  std::string contents() const {
    // Buffered lines are flushed before the file is read.
    if (tf != nullptr)
      fflush(tf);
    return read_file(path);
  }

  // What was written since the banner.
  std::string body() const {
    std::string all = contents();
    // Returns the text after the first "---" line that follows "trc file:", or the whole text when
    // either is absent.
    size_t p = all.find("---\n", all.find("trc file:"));
    return p == std::string::npos ? all : all.substr(p + 4);
  }
};

} // namespace trctest
