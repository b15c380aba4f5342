// Gateway monitor client.
#include "krn/si/gw/gwxxmon.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrcln.h"
#include "base/kuvparam/kuvpar0.h"
#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "krn/kuv/err.h"
#include "krn/kuvutil/utilxx.h"
#include "krn/rscp/rscpsc2.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/gw/gwxx.h"
#include "krn/si/gw/gwxxtext.h"

// Host of the gateway the monitor talks to; while it is empty, need_profile and GwMonGetGwhost
// fill it from KUVLOCALHOSTFULL before a request can go out.
char GwyName[GW_MON_HOST_LEN + 1] = "";
char GwyService[GW_MON_SERVICE_LEN + 1] = "";
// Cached monitor connection that commands reuse; -1 means none is open, and close_monitor always
// puts it back to -1.
NI_HDL GwySocket = -1;
// Read/write and connect timeouts in the unit the Gw calls take; 0 means not yet set, and
// fill_timeouts then fills it from the profile.
int GwyTimeout = 0;
int GwyConnectTimeout = 0;

namespace {

// What the monitor calls return for a gateway host that is missing or too long.
constexpr int kNoGateway = 6;
// Code of a parameter change refused before anything is sent.
constexpr int kNotChangeable = 107;
// Component name that param_to_net passes to ErrSet for a failed name or value conversion.
constexpr char kGwComponent[] = "GWLIB (TCP/IP)";

// One reply buffer of GW_MON_BUFFER_SIZE bytes, allocated on first request and reused by all of
// them. Every reply pointer handed to a caller points here, so the next request overwrites the
// data of the last one.
unsigned char *reply_buffer = nullptr;
// True only while monitor_answers runs its probe, so the nested GwMonBufRequest returns its own
// failure instead of starting another probe.
bool GwyCheckMonitor = false;
// Text handed out by GwMonGetChangeParamError; each call overwrites it.
char GwMonParamErrorText[16];

// Writes an error trace entry tagged with this file and the calling line.
#define MON_ERR(...) DpTrcErrAt(tf, __FILE__, __LINE__, __VA_ARGS__)

// A command record; bytes the command does not name stay zero.
GW_MON_CMD make_cmd(unsigned char code, int arg) {
  GW_MON_CMD c;
  memset(&c, 0, sizeof c);
  c.command = code;
  // Only the low 16 bits go out, big-endian, so GW_MON_NO_ARG or a negative index is sent in two's
  // complement; -1 becomes 0xFFFF.
  KuvPutBe16(c.arg, (unsigned)arg & 0xFFFF);
  return c;
}
// Byte k (3 to 53) of the command record.
unsigned char *cmd_byte(GW_MON_CMD &c, int k) { return c.data + (k - 3); }

void close_monitor() {
  if (GwySocket == -1) return;
  GwClose(GwySocket);
  GwySocket = -1;
}

// A missing parameter reads as 0, and so does text that strtol cannot parse; both then give floor.
// With floor 2000, "1500" gives 2000 and "2500" gives 2500. A value above INT_MAX is clamped.
int profile_ms(const char *name, int floor) {
  const char *text = kuvgparam(name);
  long value = text != nullptr ? strtol(text, nullptr, 10) : 0;
  if (value < floor) return floor;
  return value > INT_MAX ? INT_MAX : (int)value;
}

// Fills only timeouts that are still 0. A value set through GwMonSetTimeout or
// GwMonSetConnectTimeout is never 0, so the profile never overrides it.
void fill_timeouts() {
  if (GwyConnectTimeout == 0) {
    GwyConnectTimeout = profile_ms("gw/connect_timeout", GW_MON_CONNECT_TIMEOUT_DEFAULT);
    ErrITrcInfo("Gateway connect timeout: %d\n", GwyConnectTimeout);
  }
  if (GwyTimeout == 0) {
    GwyTimeout = profile_ms("gw/timeout", GW_MON_TIMEOUT_DEFAULT);
    ErrITrcInfo("Gateway read/write timeout: %d\n", GwyTimeout);
  }
}

// Reads the profile only when no gateway host is known yet. It returns 0 when one is known, or the
// profile reader's code.
int need_profile(const char *fn) {
  if (GwyName[0] != 0) return 0;
  int rc = GwMonReadProfile();
  if (rc != 0) MON_ERR("%s: GwMonReadProfile failed", fn);
  return rc;
}

// Net text of n bytes into a buffer of size bytes, terminated within it.
void copy_from_net(char *dst, int size, const unsigned char *src, int n) {
  if (dst == nullptr || size <= 0) return;
  // RSCPUC_TOOLONG keeps the text that fit. Any other conversion error leaves an empty string, so
  // callers never see a half-converted value.
  int rc = UtilCpyNetToUc(dst, nullptr, size, (const char *)src, n, 1, 0);
  if (rc != 0 && rc != RSCPUC_TOOLONG) dst[0] = 0;
}

void copy_bounded(char *dst, int size, const char *src) {
  if (dst == nullptr || size <= 0) return;
  // Truncates to size - 1 characters and always terminates.
  snprintf(dst, (size_t)size, "%s", src);
}

// A successful connect becomes the cached socket. On failure no socket is cached and the host name
// is cleared, so the next request rereads KUVLOCALHOSTFULL. A host set through GwMonSetGwhost is
// replaced that way.
int open_monitor(const char *fn) {
  NI_HDL h = -1;
  int rc = GwConnect(GwyName, GwyService, GwyConnectTimeout, &h, 0);
  if (rc == 0) {
    GwySocket = h;
    return 0;
  }
  // A pending connect that already has a handle is closed here, so it cannot be left open.
  if (rc == NIECONN_PENDING && h >= 0) GwClose(h);
  GwySocket = -1;
  MON_ERR("%s: no connect to gw (%s/%s), %s\n", fn, GwyName, GwyService, NiErrStr(rc));
  GwyName[0] = 0;
  return rc;
}

int write_block(const char *fn, const GW_MON_CMD *cmd) {
  // The frame is two leading bytes followed by the command record at offset 2; any bytes after the
  // record stay zero.
  unsigned char block[GW_MON_REQUEST_LN] = {3, SEND_CMD};
  memcpy(block + 2, cmd, GW_MON_CMD_LN);
  const char *failed = "GwConnect";
  // Connects only when no socket is cached; otherwise the cached one is reused.
  int rc = GwySocket == -1 ? open_monitor(fn) : 0;
  if (rc == 0) {
    int written = 0;
    failed = "GwWrite";
    rc = GwWrite(GwySocket, block, sizeof block, GwyTimeout, &written);
    // A broken connection gets exactly one reconnect and one rewrite. Any other write error, or a
    // failure on the second try, goes to the report below.
    if (rc == NIECONN_BROKEN) {
      ErrITrcInfo("%s: try a second time\n", fn);
      close_monitor();
      failed = "GwConnect";
      rc = open_monitor(fn);
      if (rc == 0) {
        failed = "GwWrite";
        rc = GwWrite(GwySocket, block, sizeof block, GwyTimeout, &written);
      }
    }
  }
  // failed names the last step tried, so the trace tells a connect failure from a write failure.
  // The socket is then dropped, and the next command connects afresh.
  if (rc != 0) {
    MON_ERR("%s: %s failed, rc: %s", fn, failed, NiErrStr(rc));
    MON_ERR("%s: command=%s", fn, GwGetCmdStr(cmd->command));
    close_monitor();
  }
  return rc;
}

// Whether the gateway still answers monitor commands: a statistics read on
// a fresh connection.
bool monitor_answers() {
  // Dropping the socket first makes the probe test a new connection, not the one that just failed.
  GwyCheckMonitor = true;
  close_monitor();
  GW_MON_CMD stat = make_cmd(GW_MON_READ_STATISTIC, GW_MON_NO_ARG);
  unsigned char *reply = nullptr;
  int length = 0;
  int rc = GwMonBufRequest(&stat, &reply, &length, 1);
  GwyCheckMonitor = false;
  // Counts as answering only if the statistics read succeeded and returned at least one byte.
  return rc == 0 && length > 0;
}

}  // namespace

int GwMonReadProfile(void) {
  static const char fn[] = "GwMonReadProfile";
  const char *host = kuvgparam("KUVLOCALHOSTFULL");
  if (host == nullptr || host[0] == 0) {
    MON_ERR("%s: can't read profile parameter KUVLOCALHOSTFULL", fn);
    // Both a missing and an overlong KUVLOCALHOSTFULL give kNoGateway, and GwyName is left
    // unchanged.
    return kNoGateway;
  }
  size_t n = strlen(host);
  if (n > GW_MON_HOST_LEN) {
    MON_ERR("%s: KUVLOCALHOSTFULL (%s) too long (%d)\n", fn, host, (int)n);
    return kNoGateway;
  }
  // n is at most GW_MON_HOST_LEN, so the name and its terminator fit the n + 1 bytes of GwyName.
  memcpy(GwyName, host, n + 1);
  ErrITrcInfo("Gateway name: %s\n", GwyName);
  fill_timeouts();
  // The service comes from GwGetService, not from a profile parameter of this file.
  GwGetService(GwyService, sizeof GwyService);
  ErrITrcInfo("Gateway Service: %s\n", GwyService);
  return 0;
}

int GwMonBufRequest(GW_MON_CMD *cmd, unsigned char **reply, int *length, unsigned char expect_reply) {
  static const char fn[] = "GwMonBufRequest";
  // Outputs are cleared first, so every early return leaves *reply null and *length 0.
  if (reply != nullptr) *reply = nullptr;
  if (length != nullptr) *length = 0;
  // Checked before the buffer is allocated or the profile is read, so a null command neither
  // allocates nor connects.
  if (cmd == nullptr) return -1;
  if (reply_buffer == nullptr) {
    reply_buffer = static_cast<unsigned char *>(malloc(GW_MON_BUFFER_SIZE));
    if (reply_buffer == nullptr) {
      MON_ERR("%s: allocate %d bytes failed (%s)", fn, GW_MON_BUFFER_SIZE, strerror(errno));
      return -1;
    }
  }
  if (int rc = need_profile(fn); rc != 0) return rc;
  ErrITrcInfo("%s: command=%s\n", fn, GwGetCmdStr(cmd->command));
  if (int rc = write_block(fn, cmd); rc != 0) return rc;
  // *reply points at the shared buffer as soon as the write succeeds, even when no reply is
  // awaited.
  if (reply != nullptr) *reply = reply_buffer;
  if (!expect_reply) return 0;

  // Reads append at total until the buffer is full.
  int total = 0, empty_reads = 0, rc = 0;
  for (;;) {
    int got = 0;
    // Each read gets only the space that is left.
    rc = GwRead(GwySocket, reply_buffer + total, GW_MON_BUFFER_SIZE - total, GwyTimeout, &got);
    if (got > 0) total += got;
    // The ++ runs only for a read that brought 0 bytes, so two empty timeouts end the loop, even
    // if they are not in a row. A timeout that brought data always reads again. Any other rc,
    // including 0, ends the loop. Example: a timeout with 100 bytes, then rc 0 with 50, gives
    // total 150 and success.
    if (rc == NIETIMEOUT && (got > 0 || ++empty_reads < 2)) continue;
    break;
  }
  // Success needs both a clean last read and at least one byte; a clean read of 0 bytes falls
  // through to the probe.
  if (rc == 0 && total > 0) {
    if (length != nullptr) *length = total;
    return 0;
  }
  if (GwyCheckMonitor) {
    // The probe's own request: its answer decides, no further probe.
    GwyCheckMonitor = false;
    return rc;
  }
  if (rc == NIETOO_SMALL) MON_ERR("%s: reply too large (buffer size=%d\n", fn, GW_MON_BUFFER_SIZE);
  // What arrived of a reply that did not complete is no reply: handing it
  // on would pass a cut table for a whole one.
  if (!monitor_answers()) {
    MON_ERR("%s: monitor disabled\n", fn);
    close_monitor();
    return GW_MONITOR_DISABLED;
  }
  ErrITrcInfo("%s: statistic call ok\n", fn);
  return 0;
}

int GwMonSetGwhost(char *host, char *service) {
  static const char fn[] = "GwMonSetGwhost";
  // Nothing changes unless both strings are non-empty and at least one differs from the current
  // pair; otherwise only the timeouts are filled.
  if (host != nullptr && service != nullptr && host[0] != 0 && service[0] != 0 &&
      (strcmp(host, GwyName) != 0 || strcmp(service, GwyService) != 0)) {
    // The connection is dropped before the length checks, so an overlong name loses the cached
    // socket but keeps the old host and service.
    close_monitor();
    if (strlen(host) > GW_MON_HOST_LEN) {
      MON_ERR("%s: hostname (%s) too long (%d)\n", fn, host, GW_MON_HOST_LEN + 1);
      return kNoGateway;
    }
    if (strlen(service) > GW_MON_SERVICE_LEN) {
      MON_ERR("%s: service (%s) too long (%d)\n", fn, service, GW_MON_SERVICE_LEN + 1);
      return kNoGateway;
    }
    ErrITrcInfo("%s: %s/%s >> %s/%s\n", fn, GwyName, GwyService, host, service);
    snprintf(GwyName, sizeof GwyName, "%s", host);
    snprintf(GwyService, sizeof GwyService, "%s", service);
  }
  // Runs on every path that returns 0, so timeouts are set even without a profile read.
  fill_timeouts();
  return 0;
}

int GwMonGetGwhost(char *host, int host_len, char *service, int service_len) {
  if (GwyName[0] == 0) {
    // Only an empty host triggers a profile read; its failure code is passed through and no output
    // is written.
    if (int rc = GwMonReadProfile(); rc != 0) return rc;
  }
  copy_bounded(host, host_len, GwyName);
  // With no service known, the caller's service buffer is left untouched.
  if (GwyService[0] != 0) copy_bounded(service, service_len, GwyService);
  return 0;
}

int GwMonCheckGateway(char *host, char *service) {
  ErrITrcInfo("%s: %s/%s\n", "GwMonCheckGateway", host != nullptr ? host : "", service != nullptr ? service : "");
  // Only traces the arguments and passes them to GwCheck; the cached host, service and socket stay
  // as they are.
  return GwCheck(host, service);
}

int GwMonDisconnect(void) {
  // Always returns 0, even when no connection was open.
  close_monitor();
  return 0;
}

int GwMonGetTimeout(void) { return GwyTimeout; }
int GwMonGetConnectTimeout(void) { return GwyConnectTimeout; }

int GwMonSetTimeout(int ms) {
  // Negative values are refused and 0 picks the default, so the stored timeout is never 0 after a
  // successful call.
  if (ms < 0) return C_ILLEGAL_PARAMETER;
  GwyTimeout = ms == 0 ? GW_MON_TIMEOUT_DEFAULT : ms;
  return 0;
}

int GwMonSetConnectTimeout(int ms) {
  if (ms < 0) return C_ILLEGAL_PARAMETER;
  GwyConnectTimeout = ms == 0 ? GW_MON_CONNECT_TIMEOUT_DEFAULT : ms;
  return 0;
}

// ---- commands -----------------------------------------------------------------

namespace {

// Any GwMonBufRequest failure is logged under the caller's name. On failure the reply is nulled
// and the length zeroed, whatever the buffer holds.
int request(const char *fn, GW_MON_CMD &cmd, unsigned char **reply, int *length, bool expect_reply) {
  unsigned char *r = nullptr;
  int n = 0;
  int rc = GwMonBufRequest(&cmd, &r, &n, expect_reply ? 1 : 0);
  if (rc != 0) MON_ERR("%s: GwMonBufRequest failed", fn);
  if (reply != nullptr) *reply = rc == 0 ? r : nullptr;
  if (length != nullptr) *length = rc == 0 ? n : 0;
  return rc;
}

int command(const char *fn, unsigned char code, int arg) {
  GW_MON_CMD c = make_cmd(code, arg);
  // Fire-and-forget: no reply is awaited, so only connect and write errors come back.
  return request(fn, c, nullptr, nullptr, false);
}

// Records of one size: the reply and how many whole ones it holds.
template <class T> int records(const char *fn, unsigned char code, int arg, T **out, int *count) {
  GW_MON_CMD c = make_cmd(code, arg);
  unsigned char *reply = nullptr;
  int length = 0;
  int rc = request(fn, c, &reply, &length, true);
  if (out != nullptr) *out = reinterpret_cast<T *>(reply);
  // Trailing bytes that do not make a whole record are dropped. Example: 250 bytes of 24-byte
  // records give a count of 10. A failed request gives count 0 and a null pointer.
  if (count != nullptr) *count = length / (int)sizeof(T);
  return rc;
}

// A record of the gateway's own length.
template <class T> int record(const char *fn, GW_MON_CMD &c, T **out, int *length) {
  unsigned char *reply = nullptr;
  int n = 0;
  int rc = request(fn, c, &reply, &n, true);
  if (out != nullptr) *out = reinterpret_cast<T *>(reply);
  if (length != nullptr) *length = n;
  return rc;
}

// The gateway's result in bytes 3-4 of the reply; -1 for a shorter one.
int result_of(const char *fn, unsigned char code, int arg) {
  GW_MON_CMD c = make_cmd(code, arg);
  unsigned char *reply = nullptr;
  int length = 0;
  if (int rc = request(fn, c, &reply, &length, true); rc != 0) return rc;
  // Bytes 3-4 are read as a signed big-endian value, so 0xFFFE gives -2. A transport failure
  // returns its rc in the same place.
  return length >= 5 ? (int16_t)KuvGetBe16(reply + 3) : -1;
}

int info(const char *fn, unsigned char code, int connection, int *nitrc, int *state, unsigned char *frag_write,
         int *conv_no, unsigned char *so_keepalive, int *reg_state) {
  GW_MON_CMD c = make_cmd(code, connection);
  unsigned char *reply = nullptr;
  int length = 0;
  if (int rc = request(fn, c, &reply, &length, true); rc != 0) return rc;
  // The parser's result, not the transport's rc, is returned once the request succeeds.
  return GwMonParseInfo(reply, length, nitrc, state, frag_write, conv_no, so_keepalive, reg_state);
}

int switch_cmd(const char *fn, unsigned char code, int connection, unsigned char system, unsigned char on) {
  GW_MON_CMD c = make_cmd(code, connection);
  *cmd_byte(c, 3) = system;
  *cmd_byte(c, 4) = on;
  return request(fn, c, nullptr, nullptr, false);
}

GW_MON_CMD dump_cmd(int index, int action, int dest) {
  GW_MON_CMD c = make_cmd(GW_MON_DUMP, index);
  // Layout of a dump command: the index in the argument, the action big-endian in bytes 3-4 and
  // the destination in byte 5. GwMonReadParameter then puts the name from byte 6 on.
  KuvPutBe16(cmd_byte(c, 3), (unsigned)action & 0xFFFF);
  *cmd_byte(c, 5) = (unsigned char)dest;
  return c;
}

void put_conv_id(GW_MON_CMD &c, const unsigned char *conversation_id) {
  // Eight bytes of conversation id go to bytes 3-10; a null id leaves them zero.
  if (conversation_id != nullptr) memcpy(cmd_byte(c, 3), conversation_id, 8);
}

}  // namespace

int GwMonDeleteConnection(int connection) {
  return command("GwMonDeleteConnection", GW_MON_DELETE_CONN, connection);
}
int GwMonCancelConnection(int connection) {
  return command("GwMonCancelConnection", GW_MON_CANCEL_CONN, connection);
}
int GwMonResetErrorCount(int connection) {
  // -1 resets every error count; any other value resets that one connection.
  if (connection == -1) return command("GwMonResetErrorCount", GW_MON_RST_ALL_ERR_CNT, GW_MON_NO_ARG);
  return command("GwMonResetErrorCount", GW_MON_RST_SINGLE_ERR_CNT, connection);
}
int GwMonIncreaseTrace(void) { return command("GwMonIncreaseTrace", GW_MON_INCREASE_TRACE, GW_MON_NO_ARG); }
int GwMonDecreaseTrace(void) { return command("GwMonDecreaseTrace", GW_MON_DECREASE_TRACE, GW_MON_NO_ARG); }
int GwMonDispSecInfo(EX_SECURITY_V1_NET **records_out, int *count) {
  return records("GwMonDispSecInfo", GW_MON_READ_SEC_INFO, GW_MON_NO_ARG, records_out, count);
}
int GwMonRefreshSecurity(void) {
  return command("GwMonRefreshSecurity", GW_MON_REFRESH_SEC_INFO, GW_MON_NO_ARG);
}
int GwMonDispGwSysTbl(GW_SYS_TBL **records_out, int *count, int index) {
  return records("GwMonDispGwSysTbl", GW_MON_READ_GWSYS_TBL, index, records_out, count);
}
int GwMonDispConnTbl(GW_CONN_NET_TBL **records_out, int *count) {
  return records("GwMonDispConnTbl", GW_MON_READ_CONN_TBL, GW_MON_NO_ARG, records_out, count);
}
int GwMonDispProcTbl(GW_WP_NET_TBL **records_out, int *count) {
  return records("GwMonDispProcTbl", GW_MON_READ_PROC_TBL, GW_MON_NO_ARG, records_out, count);
}
int GwMonConnAttributes(GW_CONN_ATTRIBUTES **record_out, int connection) {
  GW_MON_CMD c = make_cmd(GW_MON_READ_CONN_ATTR, connection);
  return record("GwMonConnAttributes", c, record_out, nullptr);
}
int GwMonMemoryUsage(GW_BLOCKS **records_out, int *count) {
  return records("GwMonMemoryUsage", GW_MON_READ_MEMORY, GW_MON_NO_ARG, records_out, count);
}
int GwMonRequestBlock(GW_REQUEST_BLOCK **records_out, int *count, short block) {
  return records("GwMonRequestBlock", GW_MON_READ_REQ_BLK, block, records_out, count);
}
int GwMonActivateStatistic(void) {
  return command("GwMonActivateStatistic", GW_MON_ACT_STATISTIC, GW_MON_NO_ARG);
}
int GwMonDeactivateStatistic(void) {
  return command("GwMonDeactivateStatistic", GW_MON_DEACT_STATISTIC, GW_MON_NO_ARG);
}
int GwMonDispStatistic(GW_STAT **record_out) {
  GW_MON_CMD c = make_cmd(GW_MON_READ_STATISTIC, GW_MON_NO_ARG);
  return record("GwMonDispStatistic", c, record_out, nullptr);
}
int GwMonResetStatistic(void) { return command("GwMonResetStatistic", GW_MON_RESET_STATISTIC, GW_MON_NO_ARG); }
int GwMonDispParameter(GW_PARAM **records_out, int *count) {
  return records("GwMonDispParameter", GW_MON_READ_PARAMETER, GW_MON_NO_ARG, records_out, count);
}
int GwMonDumpNiBuffer(void) { return command("GwMonDumpNiBuffer", GW_MON_DUMP_NIBUFFER, GW_MON_NO_ARG); }
int GwMonResetNiBuffer(void) { return command("GwMonResetNiBuffer", GW_MON_RESET_NIBUFFER, GW_MON_NO_ARG); }
int GwMonActivateExtPgmTrace(void) {
  return command("GwMonActivateExtPgmTrace", GW_MON_ACT_EXTPGM_TRACE, GW_MON_NO_ARG);
}
int GwMonDeactivateExtPgmTrace(void) {
  return command("GwMonDeactivateExtPgmTrace", GW_MON_DEACT_EXTPGM_TRACE, GW_MON_NO_ARG);
}
int GwMonActivateConnTrace(int connection) {
  return command("GwMonActivateConnTrace", GW_MON_ACT_CONN_TRACE, connection);
}
int GwMonDeactivateConnTrace(int connection) {
  return command("GwMonDeactivateConnTrace", GW_MON_DEACT_CONN_TRACE, connection);
}
int GwMonResetTrace(void) { return command("GwMonResetTrace", GW_MON_RESET_TRACE, GW_MON_NO_ARG); }
int GwMonSuicide(unsigned char flag) {
  // Any nonzero flag sends 1; zero sends GW_MON_NO_ARG.
  return command("GwMonSuicide", GW_MON_SUICIDE, flag ? 0x0001 : GW_MON_NO_ARG);
}

int GwMonDumpInfo(unsigned char **data, int *length, int index, int action, int dest) {
  GW_MON_CMD c = dump_cmd(index, action, dest);
  return record("GwMonDumpInfo", c, data, length);
}

int GwMonDumpInfoUc(char **text, unsigned *length, int index, int action, int dest) {
  static const char fn[] = "GwMonDumpInfoUc";
  if (text != nullptr) *text = nullptr;
  if (length != nullptr) *length = 0;
  GW_MON_CMD c = dump_cmd(index, action, dest);
  unsigned char *reply = nullptr;
  int n = 0;
  if (int rc = request(fn, c, &reply, &n, true); rc != 0) return rc;
  // With no text pointer only the raw reply length is reported, not the converted length.
  if (text == nullptr) {
    if (length != nullptr) *length = (unsigned)n;
    return 0;
  }
  // One extra byte lets the conversion terminate the text. The caller owns *text and releases it
  // with free.
  char *out = static_cast<char *>(malloc((size_t)n + 1));
  if (out == nullptr) {
    MON_ERR("%s: mallocU(%d) failed\n", fn, n + 1);
    return -1;
  }
  int converted = 0;
  int rc = UtilCpyNetToUc(out, &converted, n + 1, (const char *)reply, n, 1, 0);
  // On a conversion error other than truncation the copy is freed, and *text stays null.
  if (rc != 0 && rc != RSCPUC_TOOLONG) {
    free(out);
    return -1;
  }
  *text = out;
  if (length != nullptr) *length = (unsigned)converted;
  return 0;
}

int GwMonReadParameter(char *name, char *value, int maxlen) {
  static const char fn[] = "GwMonReadParameter";
  if (name == nullptr || value == nullptr || maxlen <= 0) {
    ErrITrcInfo("%s: invalid argument(s)\n", fn);
    return -1;
  }
  int name_len = (int)strlen(name);
  // Length is checked in local characters before conversion; the copy below still caps the net
  // bytes at GW_MON_PARAM_NAME_LEN.
  if (name_len > GW_MON_PARAM_NAME_LEN) {
    ErrITrcInfo("%s: parameter name %s too long (max=%d)\n", fn, name, GW_MON_PARAM_NAME_LEN);
    return -1;
  }
  // Built as a dump command with action GW_MON_GET_PROFILE_VALUE and destination 2, so the name
  // follows the destination byte.
  GW_MON_CMD c = dump_cmd(GW_MON_NO_ARG, GW_MON_GET_PROFILE_VALUE, 2);
  char net[GW_MON_PARAM_NAME_LEN + 1];
  int n = 0;
  int crc = UtilCpyUcToNet(net, &n, sizeof net, name, name_len, 1, 0);
  if (crc != 0 && crc != RSCPUC_TOOLONG) return -1;
  memcpy(cmd_byte(c, 6), net, (size_t)(n < GW_MON_PARAM_NAME_LEN ? n : GW_MON_PARAM_NAME_LEN));
  unsigned char *reply = nullptr;
  int length = 0;
  if (int rc = request(fn, c, &reply, &length, true); rc != 0) return rc;
  if (reply == nullptr) return -2;
  char text[257];
  // At most 256 reply bytes are converted into 257 bytes of room; a longer value is cut there.
  crc = UtilCpyNetToUc(text, nullptr, sizeof text, (const char *)reply, length < 256 ? length : 256, 1, 0);
  if (crc != 0 && crc != RSCPUC_TOOLONG) return -2;
  // The gateway signals an unknown parameter with this exact text, which becomes
  // GW_PARAM_NOT_FOUND instead of a value.
  if (strcmp(text, "not found") == 0) return GW_PARAM_NOT_FOUND;
  // The value is truncated to maxlen - 1 characters.
  copy_bounded(value, maxlen, text);
  return 0;
}

int GwMonFlushLogfile(void) {
  // Destination 4 and no reply awaited, so success means only that the command was written.
  GW_MON_CMD c = dump_cmd(GW_MON_NO_ARG, GW_MON_FLUSH_LOGFILE, 4);
  return request("GwMonFlushLogfile", c, nullptr, nullptr, false);
}

int GwMonDispGwSysTbl2(GW_SYS_TBL2 **records_out, int *count, int index) {
  return records("GwMonDispGwSysTbl2", GW_MON_READ_GWSYS_TBL2, index, records_out, count);
}

int GwMonConnPartner(GW_CONN_PARTNER **record_out, unsigned char *conversation_id, int *length) {
  GW_MON_CMD c = make_cmd(GW_MON_GET_CONN_PARTNER, GW_MON_NO_ARG);
  // With a null id the gateway receives eight zero bytes.
  put_conv_id(c, conversation_id);
  return record("GwMonConnPartner", c, record_out, length);
}

int GwMonDeleteClient(int client) { return result_of("GwMonDeleteClient", GW_MON_DELETE_CLIENT, client); }
int GwMonDeleteRemGw(int gateway) { return result_of("GwMonDeleteRemGw", GW_MON_DELETE_REMGW, gateway); }
int GwMonEnableRestart(int index) { return command("GwMonEnableRestart", GW_MON_ENABLE_RESTART, index); }
int GwMonDisableRestart(int index) { return command("GwMonDisableRestart", GW_MON_DISABLE_RESTART, index); }
int GwMonSetSysNiTrace(int connection, unsigned char on) {
  // Both NI trace switches use one command code and differ only in the side byte.
  return switch_cmd("GwMonSetSysNiTrace", GW_MON_NI_TRACE, connection, 1, on);
}
int GwMonSetGwNiTrace(int connection, unsigned char on) {
  return switch_cmd("GwMonSetGwNiTrace", GW_MON_NI_TRACE, connection, 0, on);
}
int GwMonSetSysSOkeepalive(int connection, unsigned char on) {
  return switch_cmd("GwMonSetSysSOkeepalive", GW_MON_SO_KEEPALIVE, connection, 1, on);
}
int GwMonSetGwSOkeepalive(int connection, unsigned char on) {
  return switch_cmd("GwMonSetGwSOkeepalive", GW_MON_SO_KEEPALIVE, connection, 0, on);
}

int GwMonGetCliInfo(int connection, int *nitrc, int *state, unsigned char *frag_write, int *conv_no,
                    unsigned char *so_keepalive, int *reg_state) {
  return info("GwMonGetCliInfo", GW_MON_CLI_INFO, connection, nitrc, state, frag_write, conv_no, so_keepalive,
              reg_state);
}
int GwMonGetGwInfo(int connection, int *nitrc, int *state, unsigned char *frag_write, int *conv_no,
                   unsigned char *so_keepalive) {
  return info("GwMonGetGwInfo", GW_MON_GW_INFO, connection, nitrc, state, frag_write, conv_no, so_keepalive,
              nullptr);
}
int GwMonGetCvInfo(int connection, int *nitrc, int *state, unsigned char *frag_write) {
  return info("GwMonGetCvInfo", GW_MON_CV_INFO, connection, nitrc, state, frag_write, nullptr, nullptr, nullptr);
}

int GwMonGetConvidInfo(int connection, unsigned char *conversation_id, unsigned char *local, char *gw_host,
                       int gw_host_len, char *gw_service, int gw_service_len) {
  static const char fn[] = "GwMonGetConvidInfo";
  GW_MON_CMD c = make_cmd(GW_MON_CONVID_INFO, connection);
  put_conv_id(c, conversation_id);
  unsigned char *reply = nullptr;
  int length = 0;
  // Any transport failure is reported as -1, so the caller loses the original rc.
  if (int rc = GwMonBufRequest(&c, &reply, &length, 1); rc != 0) {
    MON_ERR("%s: GwMonBufRequest failed, rc=%d", fn, rc);
    return -1;
  }
  // A shorter reply is rejected here with a trace entry, before the parser would return -1 without
  // one.
  if (length < GW_MON_CONVID_MIN) {
    MON_ERR("%s: GwMonBufRequest returned %d bytes (%d expected)\n", fn, length, GW_MON_CONVID_MIN);
    return -1;
  }
  int rc = GwMonParseConvid(reply, length, local, gw_host, gw_host_len, gw_service, gw_service_len);
  // Only positive parser results are traced; -1 and the gateway's own error codes pass through
  // unlogged.
  if (rc > 0) MON_ERR("%s: %s\n", fn, GwGetKuvRc(rc));
  return rc;
}

int GwMonDispConnTbl2(GW_CONN_NET_TBL2 **record_out, int *length) {
  GW_MON_CMD c = make_cmd(GW_MON_READ_CONN_TBL2, GW_MON_NO_ARG);
  return record("GwMonDispConnTbl2", c, record_out, length);
}
int GwMonDispGwSysTbl3(GW_SYS_TBL3 **record_out, int *length, int index) {
  GW_MON_CMD c = make_cmd(GW_MON_READ_GWSYS_TBL3, index);
  return record("GwMonDispGwSysTbl3", c, record_out, length);
}
int GwMonReloadAcl(void) { return result_of("GwMonReloadAcl", GW_MON_RELOAD_ACL, GW_MON_NO_ARG); }

// ---- answer readers --------------------------------------------------------------

int GwMonParseInfo(const unsigned char *reply, int length, int *nitrc, int *state, unsigned char *frag_write,
                   int *conv_no, unsigned char *so_keepalive, int *reg_state) {
  // Fields whose pointers are null are skipped. The return is the gateway's result from bytes 3-4
  // (signed), and -1 for a short or missing reply.
  if (reply == nullptr || length < GW_MON_INFO_LN) return -1;
  if (nitrc != nullptr) *nitrc = (int16_t)KuvGetBe16(reply + 5);
  if (state != nullptr) *state = (int16_t)KuvGetBe16(reply + 7);
  if (frag_write != nullptr) *frag_write = reply[10];
  if (conv_no != nullptr) *conv_no = (int16_t)KuvGetBe16(reply + 11);
  if (so_keepalive != nullptr) *so_keepalive = reply[14];
  if (reg_state != nullptr) *reg_state = reply[16];
  return (int16_t)KuvGetBe16(reply + 3);
}

int GwMonParseConvid(const unsigned char *reply, int length, unsigned char *local, char *gw_host, int gw_host_len,
                     char *gw_service, int gw_service_len) {
  if (reply == nullptr || length < GW_MON_CONVID_MIN) return -1;
  // A nonzero result in bytes 4-5 is returned as is, and no outputs are written.
  if (int error = (int16_t)KuvGetBe16(reply + 4); error != 0) return error;
  // Version 1 leaves 256 bytes to the host, any other 1024.
  const bool v1 = reply[0] == 1;
  // Version byte 0 chooses the host field size: with version 1, service length sits at 264 and its
  // text at 266; otherwise at 1032 and 1034.
  const int host_room = v1 ? 256 : 1024;
  const int service_at = 8 + host_room;
  int host_len = (int)KuvGetBe16(reply + 6);
  // Once length >= service_at + 2 holds, the host text ending at 8 + host_len also lies inside the
  // reply, since host_len <= host_room.
  if (host_len > host_room || length < service_at + 2) return -1;
  int service_len = (int)KuvGetBe16(reply + service_at);
  if (length < service_at + 2 + service_len) return -1;
  // Byte 1 carries the local flag; outputs are written only after every bound check passed.
  if (local != nullptr) *local = reply[1];
  copy_from_net(gw_host, gw_host_len, reply + 8, host_len);
  copy_from_net(gw_service, gw_service_len, reply + service_at + 2, service_len);
  return 0;
}

int GwMonParseContAnswer(const unsigned char *answer, int length) {
  // The answer must have exactly GW_CONT_ANSWER_LN bytes, the eye catcher in bytes 0-3, and 0 and
  // 1 in bytes 4 and 5; anything else gives -1.
  if (answer == nullptr || length != GW_CONT_ANSWER_LN || memcmp(answer, GW_CONT_EYE, 4) != 0 || answer[4] != 0 ||
      answer[5] != 1)
    return -1;
  // The gateway's result is big-endian in bytes 8-11.
  return (int)KuvGetBe32(answer + 8);
}

void GwMonParseNoReg(const unsigned char *answer, int length, GW_NO_REGISTRATION *counts) {
  if (counts == nullptr) return;
  // A short or missing answer zeroes all counts, so the caller never reads stale values.
  if (answer == nullptr || length < (int)sizeof *counts)
    memset(counts, 0, sizeof *counts);
  else
    memcpy(counts, answer, sizeof *counts);
}

// ---- "CONT" frames and registration questions ---------------------------------------

namespace {

int send_cont(const char *fn, const unsigned char *frame, int length) {
  // A CONT frame opens its own connection and closes it on every path; the cached monitor socket
  // is neither used nor touched.
  if (int rc = need_profile(fn); rc != 0) return rc;
  // Bytes 4-5 of the frame hold its type, as written by cont_header.
  ErrITrcInfo("%s: send cont %d\n", fn, (int)KuvGetBe16(frame + 4));
  NI_HDL h = -1;
  int rc = GwConnect(GwyName, GwyService, GwyConnectTimeout, &h, 0);
  if (rc != 0) {
    if (rc == NIECONN_PENDING && h >= 0) GwClose(h);
    MON_ERR("%s: no connect to gw (%s/%s), rc=%s\n", fn, GwyName, GwyService, NiErrStr(rc));
    return rc;
  }
  int done = 0;
  rc = GwWrite(h, frame, length, GwyTimeout, &done);
  if (rc != 0) {
    MON_ERR("%s: GwWrite failed, rc=%s", fn, NiErrStr(rc));
    GwClose(h);
    return rc;
  }
  // Room for more than the answer, so that a longer one reads as malformed.
  unsigned char answer[64];
  // A single read; an answer split over several reads fails the exact-length check.
  rc = GwRead(h, answer, sizeof answer, GwyTimeout, &done);
  GwClose(h);
  if (rc != 0) {
    MON_ERR("%s: GwRead failed, rc=%s", fn, NiErrStr(rc));
    return rc;
  }
  int result = GwMonParseContAnswer(answer, done);
  ErrITrcInfo("%s: received rc %d from gw\n", fn, result);
  return result;
}

void cont_header(unsigned char *frame, int type, int length) {
  // Header layout: eye catcher in bytes 0-3, type big-endian in bytes 4-5, total frame length in
  // bytes 6-7.
  memcpy(frame, GW_CONT_EYE, 4);
  KuvPutBe16(frame + 4, (unsigned)type & 0xFFFF);
  KuvPutBe16(frame + 6, (unsigned)length);
}

int param_to_net(unsigned char *field, int size, const char *text, const char *what) {
  int rc = UtilCpyUcToNet((char *)field, nullptr, size, text, (int)strlen(text), 1, 0);
  // Truncation is accepted. Any other conversion error is recorded through ErrSet and returned as
  // C_NET_CONV_ERROR.
  if (rc == 0 || rc == RSCPUC_TOOLONG) return 0;
  ErrSet(kGwComponent, CPIC_COMPONENT_VERSION, GW_MODULE, __LINE__, CpicErrDescr(C_NET_CONV_ERROR), C_NET_CONV_ERROR,
         "field = %s, rc=%d", what, rc);
  return C_NET_CONV_ERROR;
}

// Connects with the handshake of a registration question and reads the
// gateway's counts.
int registrations(const char *fn, unsigned char type, const char *tp_name, GW_NO_REGISTRATION *counts) {
  if (int rc = need_profile(fn); rc != 0) return rc;
  const char *tp = tp_name != nullptr ? tp_name : "";
  // The trace shows at most 64 characters of the program name; a null name is sent as empty.
  ErrITrcInfo("%s: tp=>%.*s<\n", fn, 64, tp);
  char own_host[254];
  // If the local host name cannot be read, "Unknown" is sent in its place.
  if (NiMyHostName(own_host, sizeof own_host) != 0) snprintf(own_host, sizeof own_host, "%s", "Unknown");
  NI_HDL h = -1;
  int rc = GwIConnect(type, GwyName, nullptr, GwyService, own_host, nullptr, tp, nullptr, &h, nullptr, 0, nullptr,
                      nullptr, nullptr, nullptr, GwyConnectTimeout, nullptr, -1, nullptr, nullptr, -1);
  if (rc != 0) {
    // Only the count query logs the rc and timeout; the cancel query logs just the target.
    if (type == GET_NO_REGISTER_TP)
      MON_ERR("%s: no connect (with timeout %d) to gw (%s/%s) due to rc = %d\n", fn, GwyConnectTimeout, GwyName,
              GwyService, rc);
    else
      MON_ERR("%s: no connect to gw (%s/%s)\n", fn, GwyName, GwyService);
    return rc;
  }
  unsigned char answer[255];
  int got = 0;
  // A failed read sets got to 0, so the counts come out zeroed and the call still returns 0; only
  // a connect failure returns an error.
  rc = GwReadFptr(h, answer, sizeof answer, GwyTimeout, &got, -1);
  if (rc != 0) {
    got = 0;
    if (type == GET_NO_REGISTER_TP)
      MON_ERR("%s: read (with timeout %d ms)from gw (%s/%s) failed due to rc = %d\n", fn, GwyTimeout, GwyName,
              GwyService, rc);
  }
  GwMonParseNoReg(answer, got, counts);
  // Closed after the answer is parsed on every path that connected.
  GwCloseFptr(h, -1);
  return 0;
}

}  // namespace

int GwMonChangeParameter(const char *name, const char *value) {
  const char *fn = "GwMonChangeParameter";
  if (name == nullptr || value == nullptr) return C_ILLEGAL_PARAMETER;
  // The name must leave two bytes of its field free; a longer one is refused with kNotChangeable
  // before anything is sent.
  if (strlen(name) >= GW_CONT_NAME_FIELD - 1) {
    MON_ERR("%s: %s not changeable name too long", fn, name);
    return kNotChangeable;
  }
  // A value of at least GW_CONT_SHORT_VALUE_FIELD - 1 characters switches to the long frame and
  // name; a value that also reaches GW_CONT_LONG_VALUE_FIELD - 1 is refused.
  const bool is_long = strlen(value) >= GW_CONT_SHORT_VALUE_FIELD - 1;
  if (is_long) {
    fn = "GwMonChangeParameter2";
    if (strlen(value) >= GW_CONT_LONG_VALUE_FIELD - 1) {
      MON_ERR("%s: %s not changeable value %s too long", fn, name, value);
      return kNotChangeable;
    }
  }
  // Sized for the long frame and zero-filled, so the short frame is its prefix and unused field
  // bytes go out as zero.
  unsigned char frame[GW_CONT_PARAM_LONG_LN] = {};
  const int length = is_long ? GW_CONT_PARAM_LONG_LN : GW_CONT_PARAM_SHORT_LN;
  cont_header(frame, is_long ? GW_CONT_PARAM_LONG : GW_CONT_PARAM_SHORT, length);
  // The name field starts right after the header and the value field right after the name; the
  // value gets the rest of the chosen frame.
  const int value_at = GW_CONT_HDR_LN + GW_CONT_NAME_FIELD;
  if (int rc = param_to_net(frame + GW_CONT_HDR_LN, GW_CONT_NAME_FIELD, name, "parameter name"); rc != 0) return rc;
  if (int rc = param_to_net(frame + value_at, length - value_at, value, "parameter value"); rc != 0) return rc;
  int rc = send_cont(fn, frame, length);
  // Only negative results are traced; positive codes from the gateway are returned without a log
  // entry.
  if (rc < 0) MON_ERR("%s: GwMonSendCont failed", fn);
  return rc;
}

const char *GwMonGetChangeParamError(int rc) {
  // Gives only the decimal form of rc, and the shared text is overwritten by the next call.
  snprintf(GwMonParamErrorText, sizeof GwMonParamErrorText, "%d", rc);
  return GwMonParamErrorText;
}

int GwMonTrustedIpAddr(int action, int count, NI_NODEADDR *addresses) {
  static const char fn[] = "GwMonTrustedIpAddr";
  // The frame's length field has 16 bits.
  const int most = (0xFFFF - 16) / 16;
  if (count <= 0 || count > most || addresses == nullptr) {
    MON_ERR("%s: no=%d)\n", fn, count);
    return INTERNAL_ERROR;
  }
  // A 16-byte head and 16 bytes per address; two addresses give 48 bytes.
  const int length = 16 + 16 * count;
  unsigned char *frame = static_cast<unsigned char *>(calloc(1, (size_t)length));
  if (frame == nullptr) return CANT_GET_MEMORY;
  // The action becomes the frame type. calloc leaves bytes 10-15 of the head zero after the count
  // in bytes 8-9.
  cont_header(frame, action, length);
  KuvPutBe16(frame + 8, (unsigned)count);
  // Each address fills 16 bytes, from byte 16 on.
  for (int i = 0; i < count; i++) memcpy(frame + 16 + 16 * i, addresses[i].addr, 16);
  int rc = send_cont(fn, frame, length);
  free(frame);
  return rc;
}

int GwMonGetNoRegPrgm(char *tp_name, GW_NO_REGISTRATION *counts) {
  return registrations("GwMonGetNoRegPrgm", GET_NO_REGISTER_TP, tp_name, counts);
}

int GwMonCancelRegPrgm(char *tp_name, GW_NO_REGISTRATION *counts) {
  return registrations("GwMonCancelRegPrgm", CANCEL_REGISTER_TP, tp_name, counts);
}

char *GwMonDumpText(int action, char *buf, int size) {
  // Returned when there is no buffer to write into, so callers always get a valid string.
  static char empty[1] = "";
  static const struct {
    int action;
    const char *name;
  } names[] = {{1, "DUMP_WPTBL"},
               {2, "DUMP_GWTBL"},
               {3, "DUMP_CONNTBL"},
               {4, "DUMP_SYSTBL"},
               {5, "DUMP_RELINFO"},
               {6, "DUMP_REGLOADTBL"},
               {7, "DUMP_NIBUFFER2"},
               {8, "DUMP_PROGRAMS"},
               {9, "DUMP_OWNIPADR"},
               {10, "DUMP_STATISTICS"},
               {11, "DUMP_SWP"},
               {12, "DUMP_CVID_TBL"},
               {13, "DUMP_STRUCTLN"},
               {14, "DUMP_REGINFO"},
               {15, "DUMP_SECINFO"},
               {16, "DUMP_ADM"},
               {17, "DUMP_PRXYINFO"},
               {18, "DUMP_TRUSTED_IPADR"},
               {19, "DUMP_ACL_FILE"},
               {1000, "SET_NI_TIMEOUT"},
               {1001, "GET_NI_TIMEOUT"},
               {1002, "SET_NICO_TIMEOUT"},
               {1003, "GET_NICO_TIMEOUT"},
               {1004, "GET_ADM"},
               {1005, "GET_PROFILE_VALUE"},
               {1006, "FLUSH_LOGFILE"},
               {1007, "SET_TRUSTED_IPADR"},
               {1008, "APP_TRUSTED_IPADR"},
               {1009, "REG_COUNTER"},
               {1010, "REG_CANCEL"},
               {1011, "SET_PROFILE_VALUE"}};
  // A size of 1 still works and yields an empty string.
  if (buf == nullptr || size <= 0) return empty;
  for (const auto &n : names)
    if (n.action == action) {
      snprintf(buf, (size_t)size, "%s", n.name);
      return buf;
    }
  // An action not in the table is written as its number, truncated to size - 1 characters like the
  // names.
  snprintf(buf, (size_t)size, "%d", action);
  return buf;
}
