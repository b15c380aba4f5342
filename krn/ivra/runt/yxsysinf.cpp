// Task status functions and system information.
#include "krn/ivra/runt/yxsysinf.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/kuvparam/kuvpar0.h"
#include "krn/ivra/runt/kuvtype.h"
#include "krn/ivra/runt/yxcglob.h"
#include "krn/kuv/kuvstr.h"
#include "krn/rscp/kuvlcp2.h"

// The os fields hold "?" until yx_svers gets a successful uname; build_date and build_time come
// from the compiler's __DATE__ and __TIME__.
YX_SYSINFO yx_sysinfo = {
    "749", "AMD/Intel x86_64 with Linux", "?", "?", "?", "?", 390, 0, 0, {'1', '1', '0', '0'},
    0,     "749",                         __DATE__, __TIME__};

unsigned char *yx_relinfo = nullptr;

namespace {

// Holds 245 record characters plus a NUL. The helpers below write fixed fields into it, and none
// of them copies a NUL into the record.
KUV_UC rfcsi[YX_RFCSI_LEN + 1];
bool rfcsi_filled = false;
// Kept at file scope so it outlives yx_svers: yx_sysinfo keeps pointers into these strings, not
// copies of them.
struct utsname uts;

// A fixed field of the record, cut or blank-padded.
void put(int offset, int width, const KUV_UC *text) { strfcpy(rfcsi + offset, text, width); }

// The release is cut or blank-padded to four characters at offset 111. The eight-byte buffer
// leaves room for snprintf's NUL, which is not copied.
void put_release() {
  KUV_UC buf[8];
  snprintf(buf, sizeof buf, "%-4.4s", yx_sysinfo.release);
  memcpy(rfcsi + 111, buf, 4);
}

void fill_rfcsi_once() {
  if (rfcsi_filled) return;
  memset(rfcsi, ' ', YX_RFCSI_LEN);
  rfcsi[YX_RFCSI_LEN] = '\0';
  KUV_UC buf[16];
  // "%02X%1X" of 1 and 1 gives "011", the record's first three characters.
  snprintf(buf, sizeof buf, "%02X%1X", 1, 1);
  memcpy(rfcsi, buf, 3);
  put_release();
  // Right-aligned in five characters at offset 115, so 390 becomes "  390".
  snprintf(buf, sizeof buf, "%5d", yx_sysinfo.number);
  memcpy(rfcsi + 115, buf, 5);
  snprintf(buf, sizeof buf, "%-4.4s", yx_sysinfo.release2);
  memcpy(rfcsi + 152, buf, 4);
  rfcsi_filled = true;
}

} // namespace

// Only the first call, made while state is 1, fills the record and moves it to state 2. Later
// calls only set the terminal, and only when it is still blank.
void tsst2init(const KUV_UC *terminal) {
  TSSTST &t = tsstst;
  if (t.state == 1) {
    strfcpy(t.terminal, terminal, sizeof t.terminal);
    strfcpy(t.status_text, "noTC", sizeof t.status_text);
    memset(t.detail_text, ' ', sizeof t.detail_text);
    memcpy(t.mode, "TT", 2);
    t.digit = '0';
    t.flag = 0;
    memcpy(t.number, "00", 2);
    t.number_suffix = '0';
    const char *display = getenv("DISPLAY");
    if (display != nullptr)
      strfcpy(t.display, display, sizeof t.display);
    else
      kuvgtermname(t.display);
    // getpwuid is the thread library's own edition inside the library.
    struct passwd *pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_name != nullptr) {
      strfcpy(t.user_full, pw->pw_name, sizeof t.user_full);
    } else {
      // Without a password entry the numeric uid stands as the user name, so uid 1000 gives
      // "1000".
      KUV_UC id[24];
      snprintf(id, sizeof id, "%ld", (long)getuid());
      strfcpy(t.user_full, id, sizeof t.user_full);
    }
    memcpy(t.user_short, t.user_full, sizeof t.user_short);
    t.pid = (int32_t)getpid();
    pid_buffer = t.pid;
    t.state = 2;
  }
  if (strfempty(t.terminal, sizeof t.terminal)) strfcpy(t.terminal, terminal, sizeof t.terminal);
}

// Runs only from state 2, so it acts once after tsst2init. It moves the terminal into the detail
// text, and state 3 stops any further calls.
void tsst3sa(void) {
  TSSTST &t = tsstst;
  if (t.state != 2) return;
  memset(t.status_text, ' ', sizeof t.status_text);
  strffcpy(t.detail_text, sizeof t.detail_text, t.terminal, sizeof t.terminal);
  memcpy(t.mode, "sa", 2);
  t.state = 3;
}

int tsst4updpid(void) {
  if (tsstst.state == 1) {
    tsst2init(nullptr);
  } else {
    tsstst.pid = (int32_t)getpid();
    pid_buffer = tsstst.pid;
    tsstst.process_mark = 0;
  }
  return 0;
}

void yx_setcodp(const KUV_UC *code_page) {
  if (code_page != nullptr) memcpy(yx_sysinfo.code_page, code_page, 4);
}

// Before the first yx_svers the record is built here with blank system fields. After that only the
// release is rewritten, so a changed yx_sysinfo.release shows in the next result.
KUV_UC *yx_rfcsi(void) {
  if (rfcsi_filled)
    put_release();
  else
    fill_rfcsi_once();
  return rfcsi;
}

int yx_svers(int flag) {
  if (!yx_float_format_ok()) {
    fputs(" *\n * Wrong float format in kuvtype\n *\n", stderr);
    abort();
  }
  yx_sysinfo.float_type = 1;
  yx_sysinfo.integer_type = 1;
  if (uname(&uts) == 0) {
    yx_sysinfo.os_name = uts.sysname;
    yx_sysinfo.os_release = uts.release;
    yx_sysinfo.machine = uts.machine;
    yx_sysinfo.node_name = uts.nodename;
  }
  int result = 0;
  const char *env = (flag & 0xFF) == 0 ? getenv("KUV_CODEPAGE") : nullptr;
  // A value shorter than a code page is not one; the code page layer would read
  // four characters of it.
  if (env != nullptr && strlen(env) >= 4) {
    (void)SetProcessCodePageFromEnv(env);
    // A value of exactly four characters has its terminating NUL as the fifth character, so
    // code_page_flag and the result are then 0.
    yx_sysinfo.code_page_flag = (unsigned char)env[4];
    result = (unsigned char)env[4];
    // The profile's code page stays in force when the profile set it first.
    GetProcessCodePage(yx_sysinfo.code_page);
  }
  fill_rfcsi_once();
  // The code page goes at offset 3 and the byte orders at 7 and 10. The node name is written
  // twice, cut to 8 characters at 45 and to 32 at 156.
  memcpy(rfcsi + 3, yx_sysinfo.code_page, 4);
  memcpy(rfcsi + 7, yx_sysinfo.integer_type == 1 ? "LIT" : "BIG", 3);
  memcpy(rfcsi + 10, yx_sysinfo.float_type == 2 ? "IBM" : "IE3", 3);
  put(45, 8, yx_sysinfo.node_name);
  put(120, 10, yx_sysinfo.os_name);
  put(156, 32, yx_sysinfo.node_name);
  return result;
}

// Entry i + 1 starts at (i + 1) * 24, so i = -1 reads byte 16 and i = 2 reads byte 88. Without a
// table, or with i below -1, the result is 0.
int yx_GE_DB_RELEASE(int i) {
  if (yx_relinfo == nullptr || i < -1) return 0;
  return yx_relinfo[(size_t)(i + 1) * YX_RELINFO_ENTRY_LEN + 16] == 1 ? 1 : 0;
}
