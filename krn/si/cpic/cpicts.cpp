// CPI-C vocabulary: names and texts of codes, functions and states; versions.
#include "krn/si/cpic/cpicts.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include "flat/strrfb.h"
#include "krn/si/cpic/w9cpic.h"

namespace {

struct CodeName {
  int code;
  const char *name;
};

struct CodeText {
  int code;
  const char *name;
  const char *text;
};

// Each list entry expands to {code, "name"} by stringizing, so the tables follow CPIC_RC_LIST and
// CPIC_GW_CODE_LIST without restating the codes.
#define X_NAME(code, name) {code, #name},
#define X_TEXT(code, name, text) {code, #name, text},
constexpr CodeName kRcNames[] = {CPIC_RC_LIST(X_NAME)};
// Code 0 is put in front with an empty text, so CpicErrDescr(0) returns "".
constexpr CodeText kGwCodes[] = {{0, "KUV_O_K", ""}, CPIC_GW_CODE_LIST(X_TEXT)};
#undef X_NAME
#undef X_TEXT

// printf formats keyed by detail code; the name is unused, and callers must pass arguments
// matching the format, e.g. one int for 239. Four codes share the primary and secondary rc format.
constexpr CodeText kDetails[] = {
    {452, nullptr, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {457, nullptr, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {458, nullptr, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {461, nullptr, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {239, nullptr, "received incomplete data (%d bytes)"},
    {246, nullptr, "client version %d, gateway version %d (%s/%s)"},
    {493, nullptr, "rc: %d, mode: %s"},
    {471, nullptr, "called function %s in state %s"},
    {761, nullptr, "failed with cpic rc: %d, primary rc: 0x%x, secondary rc: 0x%lx"},
    {777, nullptr, "field = %s, rc=%d"},
};

// Looked up by the low byte of a code only, as CpicFuncName does.
constexpr CodeName kFuncNames[] = {
    {0, "CM_NO_FUNCTION"},   {1, "CMINIT"},          {3, "CMACCP"},
    {5, "CMALLC"},           {7, "CMSEND"},          {9, "CMRCV"},
    {11, "CMDEAL"},          {17, "CMSTPN"},         {19, "CMSPLN"},
    {21, "CMSCSP"},          {23, "CMSCSU"},         {25, "CMSCST"},
    {27, "CMCFM"},           {29, "CMFLUS"},         {31, "CMCFMD"},
    {33, "CMPTR"},           {35, "CMETPN"},         {37, "CMELUN"},
    {39, "CMEMN"},           {41, "CMSMN"},          {43, "CM_GET_SIDE_INFO"},
    {45, "CM_SET_KEEP_SESSION"}, {46, "CM_KUV_SYNC"}, {47, "CMSRT"},
    {48, "CMSCT"},           {49, "CM_ACCPTP"},      {50, "CM_REGTP"},
    {51, "CM_UNREGTP"},      {52, "CM_ZPCNAME"},     {53, "CM_ACLKEY"},
    {54, "CM_ZPCNAMETOACLKEY"}, {55, "CM_ACLKEYTOZPCNAME"}, {56, "CM_SENDERROR"},
    {57, "CM_ZPCMODE"},      {58, "CM_UNACCPTP"},    {59, "CM_CANCEL"},
    {60, "CM_CANCELED"},     {61, "CM_SENDERRINFO"}, {62, "CM_LISTEN3"},
    {63, "CM_SETTRACE"},     {64, "CM_DELETE"},      {65, "CM_GETDT"},
    {66, "CM_GETTRACE"},
};

// A value is its position: kStates[2] is "SEND"; the getters check bounds before indexing.
constexpr const char *kStates[] = {"RESET", "INIT", "SEND", "SEND PENDING", "RECEIVE", "CONFIRM DEALLOCATE"};
constexpr const char *kStatus[] = {"CM_NO_STATUS_RECEIVED", "CM_SEND_RECEIVED", "CM_CONFIRM_RECEIVED",
                                   "CM_CONFIRM_SEND_RECEIVED", "CM_CONFIRM_DEALLOC_RECEIVED"};
constexpr const char *kDataRcv[] = {"CM_NO_DATA_RECEIVED", "CM_DATA_RECEIVED", "CM_COMPLETE_DATA_RECEIVED",
                                    "CM_INCOMPLETE_DATA_RECEIVED"};
constexpr const char *kRts[] = {"CM_REQ_TO_SEND_NOT_RECEIVED", "CM_REQ_TO_SEND_RECEIVED"};
constexpr const char *kCancel[] = {"KUV_CM_CANCEL_HARD", "KUV_CM_CANCEL_SOFT"};

// Linear search for the first entry with the code; null when none has it.
template <class T, size_t N> const T *find(const T (&table)[N], int code) {
  for (const T &e : table)
    if (e.code == code)
      return &e;
  return nullptr;
}

// Negative or too large values give null, which name_into turns into the decimal number.
template <size_t N> const char *indexed(const char *const (&names)[N], int value) {
  return value >= 0 && (size_t)value < N ? names[value] : nullptr;
}

// The name, or the value's decimal, into a caller's buffer of CPIC_NAME_SIZE.
char *name_into(char *buffer, const char *name, int value) {
  if (buffer == nullptr)
    return nullptr;
  // Example: KUV_CMGETSTATUSSTR(9, buf) writes "9", as 9 is past the table.
  if (name != nullptr)
    strcpy_sRFB(buffer, CPIC_NAME_SIZE, name);
  else
    snprintf(buffer, CPIC_NAME_SIZE, "%d", value);
  return buffer;
}

// Fixed text that KUV_CMGETVERSION prints to stdout.
constexpr char kVersionBlock[] =
    "--------------------\n"
    "dozeduvo information\n"
    "--------------------\n"
    "\n"
    "kernel release                749\n"
    "\n"
    "kernel make variant           749_REL\n"
    "compiled on                   Linux GNU SLES-11 x86_64 cc4.3.4 use-pr180301\n"
    "compiled for                  64 BIT\n"
    "compilation mode              Non-Unicode\n"
    "compile time                  Mar  1 2018 12:00:00\n"
    "\n"
    "DBMS client library           (none)\n"
    "\n"
    "update level                  0\n"
    "patch number                  400\n"
    "source id                     0.400\n"
    "\n"
    "---------------------\n"
    "supported environment\n"
    "---------------------\n"
    "\n"
    "database (KUV, table KUVINFO)  749\n"
    "operating system\n"
    "Linux 2.6\n"
    "Linux 3\n"
    "Linux 4\n"
    "\n"
    "compatibility level           1\n"
    "compatibility level (kernel)  0\n"
    "\n"
    "---------------------------\n"
    "dozeduvo patch information\n"
    "---------------------------\n"
    "\n"
    "patch level                   400\n"
    "patch list                    0 100 200 300 400\n"
    "\n";

} // namespace

const char *CpicRcName(int code) {
  const CodeName *e = find(kRcNames, code);
  return e != nullptr ? e->name : nullptr;
}

const char *CpicGwCodeName(int code) {
  const CodeText *e = find(kGwCodes, code);
  return e != nullptr ? e->name : nullptr;
}

const char *CpicErrDescr(int code) {
  const CodeText *e = find(kGwCodes, code);
  // Unknown codes give "" here rather than null, so the result can be printed as it is.
  return e != nullptr ? e->text : "";
}

const char *CpicErrTxt(int code) {
  const CodeText *e = find(kDetails, code);
  return e != nullptr ? e->text : "";
}

char *CpicFuncName(int code, char *buffer, int size) {
  if (buffer == nullptr)
    return nullptr;
  // A size below 1 leaves the buffer untouched.
  if (size < 1)
    return buffer;
  // Only the low byte picks the name: 0x105 gives "CMALLC"; unknown bytes are printed in decimal,
  // and names longer than size-1 are cut.
  const CodeName *e = find(kFuncNames, code & 0xff);
  if (e != nullptr)
    strncpy_sRFB(buffer, (size_t)size, e->name, (size_t)size - 1);
  else
    snprintf(buffer, (size_t)size, "%d", code & 0xff);
  return buffer;
}

const char *CpicStateName(int state) {
  const char *name = indexed(kStates, state);
  if (name != nullptr)
    return name;
  // One buffer per thread: callers on two threads never see each other's text.
  static thread_local char unknown[32];
  // Example: state 9 gives "unknown state 9"; the thread's next unknown state overwrites it.
  snprintf(unknown, sizeof unknown, "unknown state %d", state);
  return unknown;
}

char *KUV_CMGETCPICERRSTR(int code, char *buffer) {
  // A null buffer gives this shared empty string instead of null, unlike the other getters.
  static char empty[1] = "";
  if (buffer == nullptr)
    return empty;
  return name_into(buffer, CpicRcName(code), code);
}

char *KUV_CMGETKUVERRSTR(int code, char *buffer) { return name_into(buffer, CpicGwCodeName(code), code); }
char *KUV_CMGETSTATUSSTR(int value, char *buffer) { return name_into(buffer, indexed(kStatus, value), value); }
char *KUV_CMGETDATARCVSTR(int value, char *buffer) { return name_into(buffer, indexed(kDataRcv, value), value); }
char *KUV_CMGETRTSSTR(int value, char *buffer) { return name_into(buffer, indexed(kRts, value), value); }
char *KUV_CMGETCANCELTYPESTR(int value, char *buffer) {
  return name_into(buffer, indexed(kCancel, value), value);
}

int KUV_CMGETVERSION(void) {
  const char *full = STIGetenv("GET_FULL_VERSION");
  // Only a value starting with a nonzero digit, like "1" or "2x", prints the block; "0", "yes" or
  // no value print nothing. The result is 3 either way.
  if (full != nullptr && isdigit((unsigned char)full[0]) && atoi(full) != 0) {
    fputs(kVersionBlock, stdout);
    fflush(stdout);
  }
  return 3;
}

int KUV_CMBUILDVERSION(char *buffer, int size) {
  if (buffer == nullptr || size < 1)
    return CM_PROGRAM_PARAMETER_CHECK;
  // CPIC_RELEASE and CPIC_BUILD_DATE joined by a dot, cut to size-1 characters.
  snprintf(buffer, (size_t)size, "%s.%s", CPIC_RELEASE, CPIC_BUILD_DATE);
  return CM_OK;
}

int KUV_CMGETRELEASE(char *buffer, int length) {
  if (buffer == nullptr || length < 1)
    return CM_PROGRAM_PARAMETER_CHECK;
  // The release text is cut to length-1 characters.
  strncpy_sRFB(buffer, (size_t)length, CPIC_RELEASE, (size_t)length - 1);
  return CM_OK;
}
