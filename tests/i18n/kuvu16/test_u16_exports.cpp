// What the shared library exports of the UTF-16 text API.
#include <gtest/gtest.h>

#include "tests/support/exports.h"

namespace {

// The first list holds the names the test expects the library to export, the second those it
// expects hidden, among them the nlsui_ helpers, the unlocked stream calls and the v-forms of the
// exec wrappers.
TEST(Kuvu16Export, ExportedAndHiddenNames) {
  // The hidden list also carries strftimeU16, the directory wrappers and the fgetcU error
  // counters, while their setter u16_set_fgetcU_error_parameters and variables such as
  // u16_trace_level and u16_cmdline are in the exported list; moving a name between lists changes
  // the library's interface.
  kuvtest::ExpectExports(
      {"strlenU16", "strcpy_sU16", "strtok_rU16", "memcmpU16", "strcasecmpU16", "strcpytoupperU16", "mallocU",
       "memcpyU", "strlenU", "putsU", "fgetcU16", "fgetsU16", "getsU16", "gets_sU16", "freadU16", "fget_intU16",
       "fputcU16", "fwriteU16", "u16_fwriteU16", "u16_fwriteU", "putsU16", "Utf8s_To_U16", "Utf8n_To_U16",
       "U16s_To_Utf8s_U16", "U16n_To_Utf8_U16", "U16n_To_Utf8n_U16", "openU16", "fopenU16", "renameU16",
       "removeU16", "accessU16", "chdirU16", "dlopenU16", "dlsymU16", "systemU16", "getcwdU16", "getenvU16",
       "putenvU16", "dlerrorU16", "execlU16", "execleU16", "execlpU16", "execvU16", "execveU16", "execvpU16",
       "getpwnamU16", "getpwuidU16", "gethostbynameU16", "gethostbyaddrU16", "gethostentU16", "getservbynameU16",
       "getservbyportU16", "u16_trace_level", "u16_trace_func", "u16_cmdline", "u16_set_trace",
       "setTraceLibu16U16", "u16_set_fgetcU_error_parameters", "u16_traceMsg", "u16_rawDump",
       "u16_utf8conv_error", "u16_malloc_error", "u16_array_short", "dbgAlignCheckStringU16", "ascii7bitToU16",
       "getVersionLibu16U16", "checkVersionLibu16U16"},
      {"getc_unlockedU16_errno", "getc_unlockedU16", "putc_unlockedU16", "fwrite_unlockedU16",
       "nlsui_Utf8sToU2s_checked", "nlsui_U2sToUtf8s_checked", "nlsui_alloc_wcsarBase", "nlsui_alloc_env",
       "nlsui_getenvironU", "nlsui_freeenvironU", "nlsui_cast_raw2uc", "nlsmchk_id", "nlsui_set_trace",
       "nlsui_traceFopen", "vopenU16", "chmodU16", "mkdirU16", "opendirU16", "readdirU16", "readdir_rU16",
       "strftimeU16", "vexeclU16", "vexecleU16", "vexeclpU16", "nlsui_ecvt", "convertToHostentU16",
       "xdr_stringU16", "no_fgetcU_errors_max", "fgetcU_errors_interval", "no_fgetcU_errors"});
}

} // namespace
