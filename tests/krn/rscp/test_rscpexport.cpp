// What the shared library exports of error recording, hooks and names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include "tests/support/exports.h"

namespace {

// The first list passed to ExpectExports holds the names the shared library is expected to export,
// and the second holds the names expected to stay hidden. The public error, trace, print, hook and
// name entry points are checked together with their internal helpers.
TEST(RscpExport, ExportedAndHiddenNames) {
  // Most hidden names share a prefix with exported ones, for example rscpeFinalErrorCode next to
  // rscpeFinalErrorText. A symbol-visibility change that leaks or drops one name of such a pair
  // therefore shows up here.
  kuvtest::ExpectExports({"rscpe__error", "rscple_last_error", "rscpeFinalErrorText", "rscpeFinalErrorTextU8",
        "rscpeFinalErrorParams", "rscpeFinalErrorProc", "rscpce_clear_error", "rscpsv__set_verbose",
        "rscpst_set_trace", "rscpgt_get_trace", "rscpsrts_rstr_to_stderr", "rscpgrts_rstr_to_stderr",
        "rscpep1_err_print1", "rscpep2_err_print2", "rscpep3_err_print3", "rscpSetHook_kuvgparam",
        "rscpSetHook_kuvgfparam", "rscpSetHook_GetUserUsingCodePage", "rscpSetHook_GetUserUsingLang",
        "rscpSetHook_GetUserFrontCodePage", "rscpGetHook_rslgwri2", "rscpGetHook_rslgw1param",
        "rscpGetHook_rslgtstamp", "rscpGetHook_rstrw2usrU", "rscpGetHook_rstrwcf__",
        "rscpGetHook_rstrwrf__", "rscpGetHook_rstr_setlocale", "rscpnmi__name_miss",
        "rscpnf__name_fill", "rscpnb__name_broken", "rscpncc__name_CtrlCodeCv",
        "rscpnoc__name_KUVOwnChCv", "rscpnf1__name_useF1", "rscpnd__name_drop",
        "rscpnDBCPS__name_DBCPStatus"},
                         {"rscpeas__append_source", "rscpeFinalErrorCode", "rscpcei_clear_error_info",
        "rscpsv__set_err_trace", "rscpep4_err_print4", "rscpSetHook_rstg_get",
        "rscpSetHook_kuv_dext", "rscph_rslgtstamp", "rscpHook_kuvgparam", "rscpnm__name_method",
        "rscpnt__name_table", "rscpgtm__get_thread_mem", "rscp_rfcpro_exit", "rscpe_callcnt",
        "myModulnameFromWhatstring", "get_errno_text"});
}

// Does by hand, with dlopen and dlsym, the same two-sided check the other tests leave to
// ExpectExports.
TEST(RscpExport, CodePageDataProcessCodePageAndLanguageKeys) {
  // RTLD_NOW resolves every reference at load time, so a library with an unresolved symbol fails
  // here and not later inside dlsym. RTLD_LOCAL keeps its symbols out of the global namespace, so
  // later loads in the same process do not see them.
  void *lib = dlopen(KUV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  // ASSERT stops the test on failure, so dlsym is never handed a null handle. dlerror then carries
  // the loader's reason.
  ASSERT_NE(lib, nullptr) << dlerror();
  // Each of these names must be in the library's dynamic symbol table. The process code page
  // getters, the DB code page calls and the four language key converters are checked this way.
  for (const char *name :
       {"SetProcessCodePageFromProfile", "GetProcessCodePage", "GetProcessCodePageU",
        "SetDBCodePageFromProfile", "GetDBCodePages", "rscpLangKuvToIso", "rscpLangKuvU16ToIso",
        "rscpLangIsoToKuv", "rscpLangIsoToKuvU16"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name << " is not exported";
  // dlsym returns nullptr for any name that is hidden, static or absent. A non-null result means
  // the internal profile, F5 and UTF-16 helpers leaked into the export table.
  for (const char *name :
       {"SetProcessCodePageFromEnv", "GetProcessCodePageR", "rscpUnderstandCodePageNumber",
        "SetDBCodePageFromRSCP", "rscpolk__old_language_keys", "rscpf5gir_get_f5_codepage_raw",
        "rscpf5gi_get_f5_codepage", "rscpf5gs_get_f5_segment", "F5_TCP00contents", "F5_SEG",
        "rscpg_utf16_cc"})
    EXPECT_EQ(dlsym(lib, name), nullptr) << name << " is exported";
  // Reached whenever the handle opened, because failed EXPECTs do not end the test.
  dlclose(lib);
}

// The rscpC converter object API and its code page info helpers must be visible. The conversion
// routines, rule helpers and table lookups behind them must not be.
TEST(RscpExport, ConverterObjects) {
  kuvtest::ExpectExports({"rscpCInit", "rscpCFinish", "rscpCSwitchSubst", "rscpCSetSubstKUV", "rscpCSetSubstU4",
                          "rscpCPreSetSubstU4", "rscpCGetSubstCnt", "rscpCClearSubstCnt", "rscpCSwitchFill",
                          "rscpCGetFill", "rscpCSwitchLangu", "rscpCSwitchLangAut", "rscpCSetFilter",
                          "rscpCSetUseF1", "rscpCSetCtrlCodeCv", "rscpCSetKUVOwnChCv", "rscpCSetDrop",
                          "rscpCGetUseF1", "rscpCGetInCp", "rscpCGetOutCp", "rscpCGetInCpUnsafe",
                          "rscpCGetOutCpUnsafe", "rscpCGetInSpace", "rscpCGetOutSpace", "rscpCDumpObject",
                          "rscpCDump2ndObject", "rscpCDecodeU4", "rscpeci_empty_ccc_info_s",
                          "rscpeci_empty_ccc_info", "GetCPInfo", "getSpaceOfCP", "rscpGetCPFamily", "rscpCActivate", "rscpCConvert"},
                         {"KUV_to_U4", "U4_to_KUV", "show_bytes", "XMLRuleOut", "XMLRuleIn", "JIS__to__l_out",
                          "S1B__to__l_out", "Rulebased__t1e_icon__to__l_out", "shortcut_many_converters",
                          "rscplc__load_codepage", "ApplyRuleF5", "prepareXMLRule", "rscpFastLengthOf1stChar",
                          "rscpLCreate", "NLS_max_length_of_char", "rscpmc3__init", "lookup_convert_tables",
                          "lookup_in", "lookup_out", "rscpcmt__method_table", "h_mbc_copy"});
}

// Language and code page list accessors and the F4/F5 code page getters are public. The TCP0C
// reader internals such as rscpf21_InitTCP0C and strcmpTs stay hidden, even though the other test
// file calls them directly.
TEST(RscpExport, TextEnvironmentLanguageListsAndCodePageSources) {
  kuvtest::ExpectExports({"rscpGetUserUsingCodePage", "rscpLangCPListGetSize", "rscpLangCPListGet",
                          "rscpLangCPListGetCP", "rscpLangCPListGetCPdst", "rscpLangCPListGetCPtry",
                          "rscpf4g1_get_codepage", "rscpf4g2_get_codepage", "rscpf5f1_get_codepage",
                          "rscpf5f2_get_codepage"},
                         {"rscpLangCPListGetCPn", "kuvslcl_set_lang_cp_loc", "kuvi1lcl_init1_lang_cp_loc",
                          "rscpGetASLang", "rscpcls__codepage_and_locale_set", "rscpf21_InitTCP0C",
                          "rscpf2r_ReadTCP0C", "rscpf4gi_get_f4_codepage_info", "rscpiipl__init_inst_processed_lang",
                          "readLangCPlistA", "RFCtrace", "strcmpTs", "h_rscpslts_ctype_set"});
}

// The hidden list is empty, so only the presence of these UCS/UTF-8/UTF-16 helpers is checked.
TEST(RscpExport, ConvenienceConverters) {
  kuvtest::ExpectExports({"UcnToUtf8nCP", "Utf8nToUcnCP", "UcnToUtf8nCP_4", "Utf8nToUcnCP_4", "UcnToUtf8nCP_5",
                          "Utf8nToUcnCP_5", "UcnToUtf16nCP", "UcnToUtf16nCPGD", "Utf16nToUcnCP", "Utf16nToUcnCPGD",
                          "UcsToUtf8s", "Utf8sToUcs", "UcsToUtf8sOverlap", "Utf8sToUcsOverlap",
                          "UcnToUtf8nOverlap_2", "Utf8nToUcnOverlap_2", "Utf8nToUcn_2prep", "Utf8nToUcn_3prep",
                          "UcnToUtf8n_2prep", "UcnToUtf8n_3prep", "Utf8nToUcn_2", "Utf8nToUcn_3", "UcnToUtf8n_2",
                          "UcnToUtf8n_3", "UcsLen", "U2sLen", "Utf16sLen", "U4sLen", "U2sCpy", "U4sCpy",
                          "UcsToB8sNolim", "B8sToUcsNolim"},
                         {});
}

// CPIC conversions are exported, while the two converters F1CnvCpic and CCCCnvCpicn are expected
// to stay internal.
TEST(RscpExport, CpicConversions) {
  kuvtest::ExpectExports({"CpicnToUcn", "CpicnToB8n", "UcnToCpicn", "B8nToCpicn", "Utf16nToCpicn", "CpicnToUtf16n",
                          "rscpConvertUcnToLegacyCP", "rscpConvertLegacyCPToUcn"},
                         {"F1CnvCpic", "CCCCnvCpicn"});
}

} // namespace
