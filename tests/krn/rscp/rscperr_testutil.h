// Shared by the error recording tests: a fixture that starts every test with a
// cleared record and the default switches, writers and hooks, and writers
// that keep the lines they are given.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thr/thr.h"
#include "krn/rscp/rscpeprt.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"

namespace rscpe_test {

inline std::vector<std::string> g_lines;   // filled by captureWriter
inline std::vector<std::string> g_lines2;  // filled by captureWriter2

inline void captureWriter(const char *text, int len) { g_lines.emplace_back(text, len); }
inline void captureWriter2(const char *text, int len) { g_lines2.emplace_back(text, len); }

inline void captureLine(const char *text, int len, void *ctx) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(text, len);
}

inline const char kWhatMc[] = "@(#) $Id: //krn/rscp/rscpmc.cpp#3 $ , withTHREAD_SAFE";

class RscpErr : public ::testing::Test {
 protected:
  void SetUp() override {
    ThrProcInit();
    // The cache counts as set up on purpose: no impromptu note in the record.
    h_ccc_init_nice = 1;
    rscpce_clear_error();
    rscpgtm__get_thread_mem()->append_next = 0;
    rscpsps__set_pri_style(1);
    rscpspwn__set_pri_w_no(0);
    rscpspwm__set_pri_w_me(1);
    rscpsv__set_verbose(0);
    rscpsv__set_err_trace(0);
    rscpsrts_rstr_to_stderr(0);
    rscpst_set_trace(captureWriter, 1);
    rscpst_set_trace(captureWriter2, 2);
    rscpSetHook_rslgwri2(nullptr);
    rscpSetHook_rslgw1param(nullptr);
    rscpSetHook_rslgwparams(nullptr);
    rscpSetHook_rstrcusr(nullptr);
    rscpSetHook_rstrw2usrU(nullptr);
    rscpSetHook_kuv_dext(nullptr);
    g_lines.clear();
    g_lines2.clear();
    errno = 0;
  }
  void TearDown() override {
    rscpst_set_trace(nullptr, 1);
    rscpst_set_trace(nullptr, 2);
    h_ccc_init_nice = 0;
  }
};

} // namespace rscpe_test
