// Gateway connections over NI handles, plain or buffered.
#include "krn/si/gw/gwxxni.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxsel.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/perf/pfclock.h"

// Zero keeps every connect, listen, read and write on plain NI handles. Any other value switches
// them to the buffered NI calls, and GwConfigureNiBuffer sets it as each new handle's queue limit.
unsigned int loc_gw_max_ni_queue_len = 0;
GW_LOG_FUNC GwNiWriteLogEntry = nullptr;
int loc_gw_logging_mask = 0;
GW_HDL_INFO_FUNC GwGetHandleInfo_ptr = nullptr;
GW_STAT *gw_stat = nullptr;
// Non-zero makes addr_text ask NI for host names. Zero gives the numeric address text only.
int resolve_phys_addr = 1;

namespace {

// This is read on every call, not fixed per handle, so changing the queue length later also
// changes the path taken for handles that are already open.
bool buffered() { return loc_gw_max_ni_queue_len != 0; }

// Both the callback and the GW_LOG_NI bit of the mask must be present, so a mask without that bit
// silences all NI logging here.
bool logging() { return GwNiWriteLogEntry != nullptr && (loc_gw_logging_mask & GW_LOG_NI) != 0; }

// The text is formatted here into 1024 bytes, and vsnprintf cuts anything longer. It then goes to
// the callback as a "%s" argument, so percent signs in host names or error text are not read as
// format directives a second time.
__attribute__((format(printf, 1, 2))) void gw_log(const char *fmt, ...) {
  if (!logging()) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  GwNiWriteLogEntry(GW_LOG_ACTION, "%s", text);
}

// Each caller takes this once, at the start of an operation. An operation that begins while
// statistics are off is therefore not counted, even if they are switched on before it ends.
GW_STAT *stat_on() { return gw_stat != nullptr && gw_stat->enabled != 0 ? gw_stat : nullptr; }

// The sum is taken in 64 bits and the carry is moved into millions. Example: units 999999 plus 3
// gives 1000002, so millions goes up by 1 and units becomes 2.
void add(GW_STAT_COUNT *c, uint32_t n) {
  uint64_t units = (uint64_t)c->units + n;
  c->millions += (uint32_t)(units / 1000000);
  c->units = (uint32_t)(units % 1000000);
}

// A pointer to a member lets this one helper bump whichever lookup-failure counter the caller
// names.
void count_failed(GW_STAT_COUNT GW_STAT::*which) {
  if (GW_STAT *s = stat_on()) add(&(s->*which), 1);
}

bool zero_count(const GW_STAT_COUNT &c) { return c.millions == 0 && c.units == 0; }

// When count is still zero, the first sample sets shortest_us whatever its old value. The total
// keeps the same carry as add: usec 900000 plus 250000 gives sec + 1 and usec 150000.
void count_io(GW_STAT_IO *io, uint32_t bytes, uint32_t elapsed_us, bool timed_out) {
  if (zero_count(io->count) || elapsed_us < io->shortest_us) io->shortest_us = elapsed_us;
  if (elapsed_us > io->longest_us) io->longest_us = elapsed_us;
  add(&io->count, 1);
  add(&io->bytes, bytes);
  if (timed_out) add(&io->timeouts, 1);
  uint64_t usec = (uint64_t)io->total.usec + elapsed_us;
  io->total.sec += (uint32_t)(usec / 1000000);
  io->total.usec = (uint32_t)(usec % 1000000);
}

// One read or write into the statistics taken at its start (none: off).
void count_result(GW_STAT *s, bool is_read, int rc, int n, uint32_t start) {
  // A ping or a time-out counts as a completed I/O, and a time-out is also counted in timeouts. A
  // broken connection on a read is not counted at all. Any other error on a read, and any error on
  // a write, adds to io_failed. A negative length is counted as 0 bytes.
  if (s == nullptr) return;
  GW_STAT_IO *st = is_read ? &s->reads : &s->writes;
  uint32_t elapsed = GwElapsedUs(start, PfStatisticClock());
  if (rc == 0 || rc == NIEPING || rc == NIETIMEOUT)
    count_io(st, n < 0 ? 0u : (uint32_t)n, elapsed, rc == NIETIMEOUT);
  else if (!(is_read && rc == NIECONN_BROKEN))
    add(&s->io_failed, 1);
}

// The rest of a buffered message that did not fit the caller's buffer.
struct Rest {
  // The map owns this NI buffer until buffered_read takes the entry back out or drop_rest frees
  // it. The offset is the first byte not yet handed out.
  NIBUFFER *buffer;
  int offset;
};

// The map is allocated on the heap and never deleted, so it is never destroyed at exit. rest_mutex
// guards every lookup and change to it.
std::mutex rest_mutex;
std::unordered_map<NI_HDL, Rest> &rests() {
  static auto *m = new std::unordered_map<NI_HDL, Rest>;
  return *m;
}

// GwClose calls this before closing, so a leftover message is freed. It is never handed to a later
// handle that gets the same number.
void drop_rest(NI_HDL handle) {
  std::lock_guard<std::mutex> lock(rest_mutex);
  auto it = rests().find(handle);
  if (it == rests().end()) return;
  NiBufFree(&it->second.buffer);
  rests().erase(it);
}

// One buffered message (or the rest of one) into the caller's buffer.
int buffered_read(NI_HDL handle, void *buffer, int length, int *n) {
  // A held rest is taken out of the map under the lock and then used without the lock. It goes
  // back in only if bytes still remain. The read's timeout is not passed on: NiBufReceive gets 0.
  // Example: for a 100-byte message and length 40, reads return 40, 40, then 20, and the buffer is
  // freed on the third read.
  if (buffer == nullptr && length > 0) return NIEINVAL;
  NIBUFFER *b = nullptr;
  int offset = 0;
  {
    std::lock_guard<std::mutex> lock(rest_mutex);
    auto it = rests().find(handle);
    if (it != rests().end()) {
      b = it->second.buffer;
      offset = it->second.offset;
      rests().erase(it);
    }
  }
  if (b == nullptr) {
    int rc = NiBufReceive(handle, &b, 0);
    if (rc != 0) return rc;
  }
  int available = b->len - offset;
  // A negative length takes 0 bytes, so the whole message stays held. A zero-length message gives
  // take 0 and available 0, so it is freed at once with *n 0.
  int take = length < available ? (length < 0 ? 0 : length) : available;
  if (take > 0) memcpy(buffer, b->data + offset, (size_t)take);
  *n = take;
  if (take < available) {
    std::lock_guard<std::mutex> lock(rest_mutex);
    rests()[handle] = Rest{b, offset + take};
  } else {
    NiBufFree(&b);
  }
  return 0;
}

// The caller's bytes are copied into a new NI buffer, which is sent with timeout 0 whatever the
// caller asked. *n is set only on success; otherwise it keeps the 0 that gw_io put there.
int buffered_write(NI_HDL handle, const void *buffer, int length, int *n) {
  if (buffer == nullptr && length > 0) return NIEINVAL;
  NIBUFFER *b = nullptr;
  int rc = NiBufAlloc(&b, length, "GwWrite");
  if (rc != 0) return rc;
  if (length > 0) memcpy(b->data, buffer, (size_t)length);
  b->len = length;
  rc = NiBufSend(handle, &b, 0);
  if (b != nullptr) NiBufFree(&b);  // a full queue leaves it with us
  if (rc == NIETIMEOUT) CpicTrc(2, "GwWrite: Buffered NI send timed out\n");
  if (rc == 0) *n = length;
  return rc;
}

// A handshake still pending after a successful plain read or write is
// driven with empty reads and writes of 1 ms until nothing is pending (600
// passes at most); the result is that of the last call.
int drive_handshake(NI_HDL handle, unsigned *ssl_state, bool read_first, const char *fn) {
  // Each pass first calls the direction given by read_first, then the other, and skips a direction
  // that is no longer pending. A time-out from one step does not stop the loop; any other error
  // ends it at once.
  CpicTrc(2, "%s: OK but ssl_state with 0x%x\n", fn, *ssl_state);
  const unsigned pending = GW_SSL_READ_PENDING | GW_SSL_WRITE_PENDING;
  int rc = 0;
  int pass = 0;
  while ((*ssl_state & pending) != 0) {
    ++pass;
    // The limit is checked only at every 100th pass, so the loop stops after pass 600. Its result
    // may then be NIETIMEOUT from the last step.
    if (pass % 100 == 0) {
      CpicTrc(2, "%s: %d. call for ssl handshake\n", fn, pass);
      if (pass > 500) break;
    }
    for (int step = 0; step < 2; ++step) {
      const bool rd = (step == 0) == read_first;
      if ((*ssl_state & (rd ? GW_SSL_READ_PENDING : GW_SSL_WRITE_PENDING)) == 0) continue;
      unsigned n = 0;
      rc = rd ? NiReadWithSslState(handle, nullptr, 0, 1, &n, ssl_state)
              : NiWriteWithSslState(handle, nullptr, 0, 1, &n, ssl_state);
      if (rc != 0 && rc != NIETIMEOUT) {
        CpicTrc(2, "%s: ssl handshake finished after %d. calls\n", fn, pass);
        return rc;
      }
    }
  }
  CpicTrc(2, "%s: ssl handshake finished after %d. calls\n", fn, pass);
  return rc;
}

// The steps around one read or write: the handle's SSL state word, the
// statistics and the log.
template <class Io>
int gw_io(bool is_read, NI_HDL handle, void *buffer, int length, int timeout_ms, int *done, Io io) {
  // *done is cleared first, so callers see 0 even when the operation fails before anything moves.
  if (done != nullptr) *done = 0;
  GW_HDL_INFO *info = GwGetHandleInfo_ptr != nullptr ? GwGetHandleInfo_ptr(handle) : nullptr;
  // Without handle information the state starts as GW_SSL_ON with nothing pending, and nothing is
  // written back afterwards.
  unsigned ssl_state = info != nullptr ? info->ssl_state : GW_SSL_ON;
  GW_STAT *s = stat_on();
  uint32_t start = s != nullptr ? PfStatisticClock() : 0;
  int n = 0;
  int rc = io(&n, &ssl_state);
  // Handshakes are driven only for plain handles whose host record exists and allows it. The
  // buffered layer does its own.
  if (rc == 0 && !buffered() && info != nullptr && info->no_handshake == 0 &&
      (ssl_state & (GW_SSL_READ_PENDING | GW_SSL_WRITE_PENDING)) != 0)
    rc = drive_handshake(handle, &ssl_state, is_read, is_read ? "GwRead" : "GwWrite");
  if (info != nullptr) info->ssl_state = ssl_state;
  if (done != nullptr) *done = n;
  count_result(s, is_read, rc, n, start);
  // These are the same results that count_result leaves out of io_failed; only other results are
  // logged.
  bool quiet = rc == 0 || rc == NIEPING || rc == NIETIMEOUT || (is_read && rc == NIECONN_BROKEN);
  if (!quiet) {
    const char *call = is_read ? (buffered() ? "NiBufReceive" : "NiRead") : (buffered() ? "NiBufSend" : "NiWrite");
    gw_log("%s(hdl=%d,%p,%d,%d) failed (%s)", call, (int)handle, buffer, length, timeout_ms, NiErrStr(rc));
  }
  return rc;
}

}  // namespace

// Example of a wrap: start 4294967000 and end 200 give 200 + 4294967295 - 4294967000 + 1 = 496.
// The threshold is 2^32 minus 1000000, so an end just below start, which wraps to nearly 2^32,
// yields 0.
uint32_t GwElapsedUs(uint32_t start, uint32_t end) {
  uint64_t diff = end >= start ? end - start : (uint64_t)end + UINT32_MAX - start + 1;
  return diff >= 4293967296u ? 0 : (uint32_t)diff;
}

void GwLogDefCallback(GW_LOG_FUNC callback, int logging_mask) {
  GwNiWriteLogEntry = callback;
  loc_gw_logging_mask = logging_mask;
}

void GwDefGetHdlInfoCallback(GW_HDL_INFO_FUNC callback) { GwGetHandleInfo_ptr = callback; }

void GwSetNiBuf(unsigned int queue_length) { loc_gw_max_ni_queue_len = queue_length; }

// Only in buffered mode: it sets the send-queue limit to the configured length and the warning
// level to 0. Failures are traced but not returned, and the handle is used anyway.
void GwConfigureNiBuffer(NI_HDL handle) {
  static const char *const fn = "GwConfigureNiBuffer";
  if (!buffered()) return;
  int value = (int)loc_gw_max_ni_queue_len;
  CpicTrc(2, "%s: set NIBUFHP_MAXQUEUE %u for ni hdl %d\n", fn, loc_gw_max_ni_queue_len, (int)handle);
  int rc = NiSetHdlParam(handle, NIHP_MAX_QUEUE, &value);
  if (rc != 0)
    CpicTrcErr(__FILE__, __LINE__, "%s: NiSetHdlParam( %d, NIBUFHP_MAXQUEUE, ..) with maxqueue %u failed (%d)\n", fn,
               (int)handle, loc_gw_max_ni_queue_len, rc);
  int warn = 0;
  rc = NiSetHdlParam(handle, NIHP_WARN_QUEUE, &warn);
  if (rc != 0)
    CpicTrcErr(__FILE__, __LINE__, "%s: NiSetHdlParam( %d, NIBUFHP_WARNQUEUE, ..) with warnqueue %u failed (%d)\n",
               fn, (int)handle, 0u, rc);
}

int GwConnect(const char *host, const char *service, int timeout_ms, NI_HDL *handle, int protocol) {
  // A zero time-out chooses the buffered NI calls even while the module is in plain mode.
  // GwSSLStartOnClientConn makes the same choice.
  bool buf = buffered() || timeout_ms == 0;
  const char *call = buf ? "NiBufConnect" : "NiConnect";
  int rc;
  if (protocol == 0)
    rc = buf ? NiBufHandle(host, service, timeout_ms, handle) : NiHandle(host, service, timeout_ms, handle);
  else
    rc = buf ? NiBufHandleForProto(host, service, protocol, timeout_ms, handle)
             : NiHandleForProto(host, service, protocol, timeout_ms, handle);
  // A connect still pending also gets its queue settings, so they are in place before the first
  // write.
  if (rc == 0 || rc == NIECONN_PENDING) GwConfigureNiBuffer(*handle);
  const char *h = host != nullptr ? host : "", *s = service != nullptr ? service : "";
  if (protocol == 0) {
    if (rc == 0)
      gw_log("%s(%s,%s,%d) ok (hdl=%d)", call, h, s, timeout_ms, (int)*handle);
    else
      gw_log("%s(%s,%s,%d) failed (%s)", call, h, s, timeout_ms, NiErrStr(rc));
  } else {
    if (rc == 0)
      gw_log("%s(%s,%s,%d,%d) ok (hdl=%d)", call, h, s, timeout_ms, protocol, (int)*handle);
    else
      gw_log("%s(%s,%s,%d,%d) failed (%s)", call, h, s, timeout_ms, protocol, NiErrStr(rc));
  }
  return rc;
}

int GwListen(const char *service, NI_HDL *handle) {
  // Only the handle is checked here; a null service is passed on to NI as it is.
  if (handle == nullptr) return NIEINVAL;
  const char *call = buffered() ? "NiBufListen" : "NiListen";
  int rc = buffered() ? NiBufServerHandle(service, handle) : NiServerHandle(service, handle);
  const char *s = service != nullptr ? service : "";
  if (rc != 0)
    gw_log("%s(%s) failed (%s)", call, s, NiErrStr(rc));
  else
    gw_log("%s(%s) hdl=%d ok", call, s, (int)*handle);
  return rc;
}

int GwListen2(uint16_t *port, NI_HDL *handle) {
  if (handle == nullptr || port == nullptr) return NIEINVAL;
  const char *call = buffered() ? "NiBuf2Listen" : "Ni2Listen";
  // The requested port is kept for the failure log, because the NI call writes the actual port
  // back through port.
  int asked = *port;
  int rc = buffered() ? NiBufServerHandleForPort(port, handle) : NiServerHandleForPort(port, handle);
  if (rc != 0)
    gw_log("%s(%d) failed (%s)", call, asked, NiErrStr(rc));
  else
    gw_log("%s(%d) hdl=%d ok", call, (int)*port, (int)*handle);
  return rc;
}

int GwAccept(NI_HDL listen_handle, int timeout_ms, NI_HDL *handle, NI_NODEADDR *peer) {
  NI_NODEADDR addr;
  // The address is zeroed so that the success log never formats uninitialised bytes. *peer is
  // written only when the accept succeeds.
  memset(&addr, 0, sizeof addr);
  int rc = NiAcceptEx(listen_handle, timeout_ms, handle, &addr, nullptr);
  if (rc != 0) {
    gw_log("NiAccept(hdl=%d,%d) failed (%s)", (int)listen_handle, timeout_ms, NiErrStr(rc));
    return rc;
  }
  if (peer != nullptr) *peer = addr;
  GwConfigureNiBuffer(*handle);
  if (logging()) {
    char text[NI_NODEADDR_STR_LEN + 1] = "";
    NiAddrToStr(&addr, text, sizeof text, 0);
    gw_log("NiAccept ok (hdl=%d, %s)", (int)*handle, text);
  }
  return 0;
}

int GwWrite(NI_HDL handle, const void *buffer, int length, int timeout_ms, int *written) {
  // const_cast only feeds gw_io's log argument. The lambda writes from the caller's const buffer.
  return gw_io(false, handle, const_cast<void *>(buffer), length, timeout_ms, written, [&](int *n, unsigned *state) {
    if (buffered()) return buffered_write(handle, buffer, length, n);
    unsigned w = 0;
    int rc = NiWriteWithSslState(handle, buffer, length, timeout_ms, &w, state);
    *n = (int)w;
    return rc;
  });
}

int GwRead(NI_HDL handle, void *buffer, int length, int timeout_ms, int *read) {
  return gw_io(true, handle, buffer, length, timeout_ms, read, [&](int *n, unsigned *state) {
    if (buffered()) return buffered_read(handle, buffer, length, n);
    unsigned r = 0;
    int rc = NiReadWithSslState(handle, buffer, length, timeout_ms, &r, state);
    *n = (int)r;
    return rc;
  });
}

// This bypasses gw_io, so SSL state is not touched. On failure the length is forced to 0, and a
// time-out is counted as a timed-out read without being logged.
int GwNiDgHdlRecvFrom(NI_HDL handle, void *buffer, int size, int *length) {
  GW_STAT *s = stat_on();
  uint32_t start = s != nullptr ? PfStatisticClock() : 0;
  int n = 0;
  int rc = NiDgHdlRecvFrom(handle, nullptr, nullptr, buffer, size, &n);
  if (rc != 0) n = 0;
  if (length != nullptr) *length = n;
  count_result(s, true, rc, n, start);
  if (rc != 0 && rc != NIETIMEOUT) gw_log("NiDgHdlRecvFrom(%d) failed (%s)", (int)handle, NiErrStr(rc));
  return rc;
}

namespace {

// The NI mode bits of the gateway's flags, and their trace letters.
unsigned char sel_mode(int flags, const char *letters[3]) {
  // Each of the three letter slots is filled, with "-" for an unset flag. Example: flags 5 give
  // "R-C" and NISEL_READ | NISEL_CONNECT. Bits other than these three are ignored.
  unsigned char mode = 0;
  const struct {
    int flag;
    unsigned char bit;
    const char *letter;
  } map[] = {{GW_SEL_READ, NISEL_READ, "R"}, {GW_SEL_WRITE, NISEL_WRITE, "W"}, {GW_SEL_CONNECT, NISEL_CONNECT, "C"}};
  for (int i = 0; i < 3; ++i) {
    bool on = (flags & map[i].flag) != 0;
    if (on) mode |= map[i].bit;
    letters[i] = on ? map[i].letter : "-";
  }
  return mode;
}

}  // namespace

int GwSelSet(NISEL *select_set, NI_HDL handle, int flags, const void *user_data) {
  const char *l[3];
  unsigned char mode = sel_mode(flags, l);
  CpicTrc(2, "%s: set %s%s%s (%p) for hdl %d\n", "GwSelSet", l[0], l[1], l[2], user_data, (int)handle);
  return NiSelSet(select_set, (int)handle, mode, user_data);
}

int GwSelClear(NISEL *select_set, NI_HDL handle, int flags) {
  const char *l[3];
  unsigned char mode = sel_mode(flags, l);
  CpicTrc(2, "%s: clear %s%s%s for hdl %d\n", "GwSelClear", l[0], l[1], l[2], (int)handle);
  return NiSelClear(select_set, (int)handle, mode);
}

int GwSSLStartOnClientConn(NI_HDL handle, const char *target_host, const char *match_param, int auth_type,
                           void *cred_hdl, int timeout_ms, int *ssl_state) {
  // A plain handle exists only when the module is unbuffered and the connect had a time-out. These
  // are the same conditions GwConnect uses to choose NiHandle.
  if (!buffered() && timeout_ms != 0)
    return NiSSLStartOnClientConn(handle, target_host, match_param, auth_type, cred_hdl, timeout_ms, ssl_state);
  // In buffered mode the state is reported as GW_SSL_ON before the call, whatever the buffered
  // start then returns.
  if (ssl_state != nullptr) *ssl_state = GW_SSL_ON;
  return NiBufSSLStartOnClientConn(handle, target_host, match_param, auth_type, cred_hdl, timeout_ms);
}

int GwSSLStartOnServerConn(NI_HDL handle, int auth_type, int timeout_ms, void *cred_hdl, int *ssl_state) {
  if (!buffered()) return NiSSLStartOnServerConn(handle, auth_type, timeout_ms, cred_hdl, ssl_state);
  if (ssl_state != nullptr) *ssl_state = GW_SSL_ON;
  return NiBufSSLStartOnServerConn(handle, auth_type, timeout_ms, cred_hdl);
}

// The held rest must be dropped before NI releases the handle number.
int GwClose(NI_HDL handle) {
  drop_rest(handle);
  int rc = NiCloseHandle(handle);
  if (rc != 0)
    gw_log("NiCloseHandle(hdl=%d) failed (%s)", (int)handle, NiErrStr(rc));
  else
    gw_log("NiCloseHandle(hdl=%d) ok", (int)handle);
  return rc;
}

int GwServToNo(const char *service, unsigned short *port) {
  int rc = NiServToNo(service, port);
  if (rc != 0) {
    gw_log("NiServToNo(%s) failed (%s)", service != nullptr ? service : "", NiErrStr(rc));
    count_failed(&GW_STAT::serv_lookup_failed);
  }
  return rc;
}

// The buffer is returned even on failure, holding whatever NiNoToServ2 left in it.
char *GwNoToServ(unsigned short port, char *buffer, unsigned size) {
  if (NiNoToServ2(port, buffer, size) != 0) {
    gw_log("NiNoToServ(%d) failed", (int)port);
    count_failed(&GW_STAT::port_lookup_failed);
  }
  return buffer;
}

int GwHostToAddr(const char *host, NI_NODEADDR *address) {
  if (host == nullptr || address == nullptr) return NIEINVAL;
  // Refused names set NI's error code so later NiErr readers see it. They are neither logged nor
  // counted here.
  if (strncmp(host, "%%", 2) == 0 || (strncmp(host, "/H/", 3) == 0 && strlen(host) > 3)) {
    NiErrSet(NIEHOST_UNKNOWN);
    return NIEHOST_UNKNOWN;
  }
  int rc = NiHostToAddr(host, address);
  if (rc != 0) {
    gw_log("NiHostToAddr(%s) failed (%s)", host, NiErrStr(rc));
    count_failed(&GW_STAT::host_lookup_failed);
  }
  return rc;
}

namespace {

// The name or numeric text of an address; the NI code and the call's name.
int addr_text(const NI_NODEADDR *address, char *buffer, unsigned size, bool canonical, const char **call) {
  if (resolve_phys_addr) {
    *call = canonical ? "NiAddrToHostCanon" : "NiAddrToHost";
    return canonical ? NiAddrToHostCanon2(address, buffer, size) : NiAddrToHost2(address, buffer, size);
  }
  *call = "NiAdrToStr";
  return NiAddrToStr(address, buffer, size, 0);
}

// The numeric text is built only when logging is on. The failure is counted either way.
void log_addr_failure(const NI_NODEADDR *address, const char *call) {
  if (logging()) {
    char numeric[NI_NODEADDR_STR_LEN + 1] = "";
    NiAddrToStr(address, numeric, sizeof numeric, 0);
    gw_log("%s(%s) failed", call, numeric);
  }
  count_failed(&GW_STAT::addr_lookup_failed);
}

}  // namespace

char *GwAddrToHost(const NI_NODEADDR *address, char *buffer, unsigned size) {
  const char *call = "";
  if (addr_text(address, buffer, size, false, &call) != 0) log_addr_failure(address, call);
  return buffer;
}

char *GwAddrToHost2(const NI_NODEADDR *address, char *buffer, unsigned size) {
  const char *call = "";
  if (addr_text(address, buffer, size, false, &call) != 0 && buffer != nullptr && size > 0)
    snprintf(buffer, size, "???");
  return buffer;
}

char *GwAddrToHostCanon(const NI_NODEADDR *address, char *buffer, unsigned size) {
  const char *call = "";
  if (addr_text(address, buffer, size, true, &call) != 0) {
    log_addr_failure(address, call);
    return nullptr;
  }
  return buffer;
}

// The limit goes to NI as unsigned, so a negative value wraps to a large limit.
int GwNiSetResolveTimeout(int limit_ms) {
  static const char *const fn = "GwNiSetResolveTimeout";
  NI_PARAM_DATA p = {};
  p.param = NIP_DNS_TRC_LIMIT;
  p.datatype = NI_DT_UINT;
  p.value.uint_val = (uint32_t)limit_ms;
  int rc = NiSetParamEx(&p);
  if (rc == 0)
    CpicTrc(2, "%s: NiSetParamEx(NIP_DNS_TRC_LIMIT,%d) ok\n", fn, limit_ms);
  else
    CpicTrcErr(__FILE__, __LINE__, "%s: NiSetParamEx(NIP_DNS_TRC_LIMIT,%d) failed %s\n", fn, limit_ms,
               NiErrStr(rc));
  return rc;
}

int GwNiSetResolveTimeoutFunc(void) {
  static const char *const fn = "GwNiSetResolveTimeoutFunc";
  NI_PARAM_DATA p = {};
  p.param = NIP_DNS_TIME_FUNC;
  p.datatype = NI_DT_VOIDPTR;
  // NI's resolver is given the same clock that the statistics here use for elapsed times.
  p.value.voidptr_val = reinterpret_cast<void *>(&PfStatisticClock);
  int rc = NiSetParamEx(&p);
  if (rc == 0)
    CpicTrc(2, "%s: NiSetParamEx(NIP_DNS_TIME_FUNC,PFCLOCK) ok\n", fn);
  else
    CpicTrcErr(__FILE__, __LINE__, "%s: NiSetParamEx(NIP_DNS_TIME_FUNC,PFCLOCK) failed %s\n", fn, NiErrStr(rc));
  return rc;
}

void GwNiSetResolvePhysAddr(int on) { resolve_phys_addr = on; }

unsigned short GwUdsPathPort(const char *path) {
  size_t n = strlen(GW_UDS_PATH_PREFIX);
  // Only paths that begin with the prefix are considered. The next character must be a digit,
  // which keeps strtoul from accepting leading spaces or a sign.
  if (path == nullptr || strncmp(path, GW_UDS_PATH_PREFIX, n) != 0) return 0;
  const char *digits = path + n;
  if (*digits < '0' || *digits > '9') return 0;
  char *end = nullptr;
  unsigned long port = strtoul(digits, &end, 10);
  // The whole rest of the path must be digits and the value at most 65535. Examples:
  // "/tmp/.kuvstream3300" gives 3300, "...33x" gives 0, and "...70000" gives 0.
  return *end == 0 && port <= 65535 ? (unsigned short)port : 0;
}

int GwHdlGetName(NI_HDL handle, NI_NODEADDR *address, unsigned short *port) {
  char path[512] = "";
  unsigned short own_port = 0;
  int rc = NiHdlGetName(handle, address, &own_port, path);
  // A zero port from NI means a local stream socket, whose port is then read from the path that NI
  // filled in.
  if (rc == 0 && own_port == 0) own_port = GwUdsPathPort(path);
  if (port != nullptr) *port = own_port;
  return rc;
}
