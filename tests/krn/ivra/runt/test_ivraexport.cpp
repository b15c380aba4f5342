// What the shared library exports of the table runtime base.
#include <gtest/gtest.h>

#include "tests/support/exports.h"

TEST(IvraExport, ExportedAndHiddenNames) {
  // The first list holds names the shared library must export, and the second holds names it must
  // keep hidden. Several hidden names, such as yx_crc64, yx_sha and yx_scramble, are still called
  // directly by the checksum tests. ItCreate and the line functions are exported, while
  // ItAppendRow, ItRegTable, ItUserData, ItRfcTraceHook and ItLengthRow, which the table API tests
  // also call, are on the hidden side.
  kuvtest::ExpectExports(
      {"zttaptr", "zcsaptr", "spauptr", "yx_relinfo", "yx_initztta", "yx_rabax", "yx_rx_var_fmt",
       "yx_RabaxExitHook", "yx_snprintfU", "yx_strcpyU", "tsst2init", "yx_rfcsi", "yx_svers", "kuv_gdec",
       "kuv_dext", "to_netorder", "ibmtoi3efl", "dy_gxusr", "DpCtlPtr", "rstg_get", "rstg_free", "rstg_defect",
       "yx_resize", "yx_dumpreg", "yx_crc32", "yx_RudiSet", "yx_Rudi", "yx_RudiAlloc", "yx_XtypElementIndex",
       "yx_XtypElement", "yx_AtypFromDdicPredefName", "yx_GetMoveInj", "yx_tInitFlat", "yx_tget", "yx_tnew",
       "yx_tFreeFlat", "yx_TabhFill", "yx_TabhExt2", "ItCreate", "ItAppLine", "ItInsLine", "ItDelLine",
       "ItDeleteRow", "ItGetLine", "ItGupLine", "ItCpyLine", "ItPutLine", "ItFill", "ItLeng", "ItFree",
       "ItDelete"},
      {"spaptr", "ztta", "spau", "xusr", "tsstst", "pid_buffer", "IvraLoadVersion", "yx_load_version_of",
       "yx_sysinfo", "yx_crc64", "yx_crc32_int32", "yx_sha", "yx_scramble", "yx_rx_vars", "yx_RudiSlotBlock",
       "yx_fltoieee", "yx_float_format_ok", "yx_tdel", "yx_tinsnew", "tsvAppendBody", "yx_hsCreate",
       "yx_HashJenkin", "ItAppendRow", "ItRegTable", "ItUserData", "ItRfcTraceHook", "ItLengthRow"});
}
