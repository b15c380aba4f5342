// Names of the code page layer's enumerations for dumps, traces and reports.
// Each returns a constant text; a value outside its table gives either a
// fixed "?..." text or a text formatted into a buffer of the calling thread
// that its next out-of-range call of the same function overwrites.
#pragma once

#include "flat/kuvdefs.h"

// Input and output rules are named by their rule number; the rule codes of
// the encoding tables are this number plus RSCPN_RULE_CODE_OFFSET.
#define RSCPN_RULE_CODE_OFFSET 10

KUV_BEGIN_C

const char *rscpnm__name_method(int method);
const char *rscpnn__name_nlsmajor(int major);
const char *rscpnir__name_inrule(int rule);
const char *rscpnor__name_outrule(int rule);
const char *rscpnlb__name_lang_by(int how);
const char *rscpnccec__name_cctlErrCode(int code);
KUV_API const char *rscpnmi__name_miss(int miss);
KUV_API const char *rscpnf__name_fill(int fill);
KUV_API const char *rscpnb__name_broken(int broken);
KUV_API const char *rscpncc__name_CtrlCodeCv(int cv);
KUV_API const char *rscpnoc__name_KUVOwnChCv(int cv);
KUV_API const char *rscpnf1__name_useF1(int use);
KUV_API const char *rscpnd__name_drop(int drop);
const char *rscpntk__name_tab_kind(int kind);
KUV_API const char *rscpnDBCPS__name_DBCPStatus(int status);
const char *rscpncsf__name_charsize_factor(int factor);
const char *rscpnck__name_container_kind(int kind);
const char *rscpnt__name_table(int table);

// The drop setting of a name's first letter: '.' 0, 'R'/'r' 2, 'S'/'s' 3, else 1.
int rscpCParseDrop(char c);

KUV_END_C
