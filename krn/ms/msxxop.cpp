/*
 * Client calls for the message server's operations: each builds a request that opens with a 4-byte
 * operation header (opcode, reply code, version, charset) and either copies it into a caller's
 * buffer or sends it to MSG_SERVER through MsOpSendReceive, whose result is the reply code from
 * byte 1 of the server's answer. An operation has one MsI worker that takes the connection. Thin
 * entry points call it on the process's own connection (My), on a connection found by handle
 * (OnHandle), or as a Buf form that only fills the caller's buffer and sends nothing. Waiting
 * calls check each reply's length in an MsIParse* helper before reading it, then hand results out
 * through process-wide static buffers that the next call of the same kind overwrites, or through
 * malloc'd memory the caller frees. Pointers into a reply point into the connection's message
 * buffer and hold only until its next read.
 */
#include "krn/ms/msxxop.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "flat/kuvcoding.h"
#include "flat/strrfb.h"
#include "base/thr/thruxi.h"
#include "krn/ms/msxx.h"

namespace {

// Module name for the error-trace lines written with DpTrcErrAt, which also take the source line
// of the call.
constexpr char kModuleFile[] = "krn/ms/msxxop";

// Every ordinary trace line of this file goes out at level 2 through MsITrc, so nothing is written
// below that trace level.
#define Trc(...) MsITrc(2, __VA_ARGS__)

// Error code as text in a per-thread buffer, so threads that trace at the same time do not share
// it; the text holds only until this thread's next call, so one trace line should call it once.
const char *ErrName(int code) {
  static thread_local char text[MS_TEXT_LEN];
  return MsIErrorText(code, text);
}

// Opcode as text for the trace; opcode 0 gives an empty text without asking MsOpcodeText. The
// per-thread buffer is reused by this thread's next call.
const char *OpName(int opcode) {
  static thread_local char text[MS_TEXT_LEN];
  return opcode == 0 ? "" : MsOpcodeText(opcode, text);
}

// The four bytes that open every request: opcode, a zero reply-code byte (the server's reply
// carries its result there, which MsOpSendReceive returns), the version and the charset, each cut
// to one byte.
void OpHeader(unsigned char *req, int opcode, int version, int charset) {
  req[0] = static_cast<unsigned char>(opcode);
  req[1] = 0;
  req[2] = static_cast<unsigned char>(version);
  req[3] = static_cast<unsigned char>(charset);
}

// A client name into its 40-byte field: wire code page, the rest zero.
void PutClientName(unsigned char *field, const char *name) {
  // The whole field is cleared first, so a short name leaves zeros behind it and a null name sends
  // an all-zero field; at most MS_NAME_LEN characters are converted, so a longer name is cut.
  memset(field, 0, MS_NAME_LEN);
  if (name != nullptr)
    MsCpToNet(reinterpret_cast<char *>(field), MS_NAME_LEN, nullptr, name,
              static_cast<int>(strnlen(name, MS_NAME_LEN)));
}

// Text from the wire into a terminated buffer of cap bytes (cap - 1 at most).
void GetText(char *dst, int cap, const unsigned char *src, int n) {
  // A null destination or a capacity of 0 or less does nothing, so callers may pass null outputs
  // and a capacity of 0 without a check of their own.
  if (dst == nullptr || cap <= 0)
    return;
  // The terminator needs one byte: with cap 16 and n 40, n becomes 15 and the terminator goes at
  // index 15.
  if (n > cap - 1)
    n = cap - 1;
  int out = 0;
  MsCpFromNet(dst, cap - 1, &out, reinterpret_cast<const char *>(src), n);
  dst[n] = '\0';
}

// Ways of an exchange that differ from the common one.
enum ExchangeFlags {
  kAlwaysRequest = 1, // also wait 0 with time-out -2 goes as a request
  kOwnFailLine = 2,   // the operation writes its own failure line
};

// Steps 3 to 5 of every operation: the buffer form, the one-way rule, the
// exchange and the failure line.
int Exchange(MsConnection *conn, const char *func, int opcode, const unsigned char *req, int len, int wait,
             int timeout, unsigned char *buffer, int *length, unsigned char **reply, int *reply_len, int flags = 0) {
  // Buffer form: with both buffer and length given nothing is sent; the request is copied for a
  // caller that sends it itself, and *length gets its byte count. The caller's buffer must hold
  // len bytes.
  if (buffer != nullptr && length != nullptr) {
    Trc("%s: buffer filled\n", func);
    *length = len;
    memcpy(buffer, req, static_cast<size_t>(len));
    return KUV_O_K;
  }
  // One-way: a non-waiting call with the time-out MS_WAIT_ONE_WAY goes with header flag
  // MS_ONE_WAY; kAlwaysRequest keeps such a call a plain request. Every other non-waiting call
  // still goes as MS_REQUEST, but returns right after the send without reading any reply.
  const bool oneWay = !wait && timeout == MS_WAIT_ONE_WAY && !(flags & kAlwaysRequest);
  // The wait passed on is false for every one-way call, so MsOpSendReceive never blocks on an
  // answer to a message flagged one-way.
  int rc = MsOpSendReceive(conn, opcode, req, len, reply, reply_len, wait && !oneWay, timeout,
                           oneWay ? MS_ONE_WAY : MS_REQUEST);
  // Only waiting calls write a failure line here, since a non-waiting call's rc is the send's
  // alone; kOwnFailLine lets an operation write its own wording instead.
  if (wait && !oneWay && rc != KUV_O_K && !(flags & kOwnFailLine))
    Trc("%s : failed %s (%d)\n", func, ErrName(rc), rc);
  return rc;
}

// The buffer form needs both pointers; with only one of them given the call is sent as usual.
bool Filled(const unsigned char *buffer, const int *length) { return buffer != nullptr && length != nullptr; }

// Runs op on the connection that MsRRecord finds for index; when none is found, MsRRecord's rc is
// returned and op never runs.
template <class Op> int OnHandle(int index, Op op) {
  int rc;
  MsConnection *c = MsRRecord(index, &rc);
  return c != nullptr ? op(c) : rc;
}

// The process's own connection as MsGetMyConn gives it; every entry point without a handle uses
// it.
MsConnection *My() { return MsGetMyConn(); }

// The IPv4 part of an IPv4-mapped address, or null.
const unsigned char *MappedV4(const NI_NODEADDR *a) {
  // The twelve bytes that open an IPv4-mapped IPv6 address: ten zeros, then two 0xff bytes; the
  // IPv4 address follows in the last four.
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a != nullptr && memcmp(a->addr, prefix, 12) == 0)
    return a->addr + 12;
  return nullptr;
}

} // namespace

// ---- exchange ----------------------------------------------------------------------------

int MsOpSendReceive(MsConnection *conn, int opcode, const void *request, int request_len, unsigned char **reply,
                    int *reply_len, int wait, int timeout, unsigned char msflag) {
  // Sends one request and, when waiting, reads one reply into *reply, returning the reply's code
  // byte. The key starts zeroed for the request; the receive below writes the reply's 8 key bytes
  // into the same array.
  unsigned char key[8] = {};
  // The request goes to the server by name (MS_SEND_NAME to "MSG_SERVER") with the caller's header
  // flag; a failed send returns its code before any wait.
  int rc = MsISnd2(conn, request, request_len, nullptr, 0, "MSG_SERVER", 0, key, msflag, MS_SEND_NAME, 0);
  if (rc != KUV_O_K)
    return rc;
  Trc("MsSndName: %s ok\n", OpName(opcode));
  Trc("Send %d bytes to %-.*s\n", request_len, MS_NAME_LEN, "MSG_SERVER");
  // A non-waiting call ends after the send; any reply stays queued for the caller's own receive,
  // and *reply is not set.
  if (!wait) {
    Trc("%s : asynchronous call\n", OpName(opcode));
    return KUV_O_K;
  }
  static const char rfunc[] = "MsOpReceive";
  unsigned char *data = nullptr;
  int len = 0;
  char from[MS_NAME_LEN];
  // The loop repeats only when waiting without limit (time-out -1) and a wake-up or an empty poll
  // comes back; with any other time-out those end the wait with MSEWAKEUP or MSENOMSG as the
  // result.
  for (;;) {
    unsigned char flag = 0;
    rc = MsIReceive(conn, &data, &len, key, &flag, from, timeout, 0);
    if (rc == MSEWAKEUP || rc == MSENOMSG) {
      Trc(rc == MSEWAKEUP ? "%s: MsOpReceive wakeup received\n" : "%s: no message arrived\n", rfunc);
      if (timeout == -1)
        continue;
      break;
    }
    // A shutdown message ends the wait, and MSESHUTDOWN becomes the result.
    if (rc == MSESHUTDOWN) {
      Trc("%s: shutdown message arrived\n", rfunc);
      break;
    }
    if (rc != KUV_O_K)
      break;
    // A caller that passes no reply pointer gets MSENOMSG even though a message arrived; that path
    // returns below before reply is touched.
    if (reply == nullptr) {
      Trc("%s: no buffer available\n", rfunc);
      rc = MSENOMSG;
    }
    break;
  }
  if (rc != KUV_O_K) {
    Trc("cant receive request from server (rc=%s)\n", ErrName(rc));
    return rc;
  }
  // Every reply carries at least the operation header.
  if (len < MS_OP_HDR_LEN) {
    // A reply shorter than the operation header has no reply code at byte 1, so it is refused
    // before data[1] is read; *reply is not set on this path.
    DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: reply of %d bytes", rfunc, len);
    return MSEINVAL;
  }
  *reply = data;
  if (reply_len != nullptr)
    *reply_len = len;
  // Byte 1 is the server's result for the operation and becomes the return value; a reply that
  // reports failure still sets *reply and *reply_len, with the nonzero code returned.
  const int ret = data[1];
  // A caller that passes opcode 0 gets none of the received lines.
  if (opcode != 0) {
    Trc("Received %d bytes from %-.*s\n", len, MS_NAME_LEN, from);
    char a[MS_TEXT_LEN];
    Trc("Received opcode %s from msg_server, reply %s\n", OpName(opcode), MsIErrorText(ret, a));
  }
  // The failure line names the opcode echoed in byte 0 of the reply, which need not be the one
  // sent.
  if (ret != 0) {
    char a[MS_TEXT_LEN], b[MS_TEXT_LEN];
    Trc("MsOpReceive:\nReceived opcode %s failed, reason %s\n", MsOpcodeText(data[0], a), MsIErrorText(ret, b));
  } else {
    Trc("MsOpReceive: ok\n");
  }
  return ret;
}

// Sends a bare operation header for an opcode from 1 to 77; the reply is read for its code only,
// and nothing of its content is returned.
int MsIOpcode(MsConnection *conn, int opcode, int version, int wait, int timeout, unsigned char *buffer,
              int *length) {
  static const char func[] = "MsOpcode";
  // Only the low byte counts: opcode 0x105 is taken as 5. Anything outside 1 to 77 after that is
  // refused with MSOP_EINVAL before any send.
  const int op = opcode & 0xff;
  if (op < 1 || op > 77) {
    Trc("%s: unknown opcode %d\n", func, opcode);
    return MSOP_EINVAL;
  }
  unsigned char req[MS_OP_HDR_LEN];
  // A 4-byte request with charset 1; the version too is cut to its low byte.
  OpHeader(req, op, version & 0xff, 1);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, op, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  // The ok line only for a request that really went out, not for the buffer form.
  if (rc == KUV_O_K && !Filled(buffer, length))
    Trc("%s: %s ok\n", func, OpName(op));
  return rc;
}

// Entry point pattern used for every operation below: the plain form runs on the process's own
// connection; the R form looks the connection up by handle; the Buf form needs both buffer and
// length and only fills the buffer.
int MsOpcode(int opcode, int version, int wait, int timeout) {
  return MsIOpcode(My(), opcode, version, wait, timeout, nullptr, nullptr);
}
int MsROpcode(int handle, int opcode, int version, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIOpcode(c, opcode, version, wait, timeout, nullptr, nullptr); });
}
// Wait and time-out are 0 here, but the buffer path in Exchange returns before either is looked
// at.
int MsOpcodeBuf(int opcode, int version, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIOpcode(My(), opcode, version, 0, 0, buffer, length);
}

// Prints one operation message to out: the four header bytes always, and for the counter opcodes
// 36 to 39 the counter id (40 characters at 4) and the 32-bit big-endian number at 44. Too short a
// message returns MSOP_EINVAL, with the lines printed so far left in out.
int MsDumpInfo(FILE *out, const unsigned char *m, int length) {
  if (out == nullptr)
    return MSOP_EINVAL;
  if (m == nullptr) {
    fprintf(out, "msinfo = NULL\n");
    return MSOP_EINVAL;
  }
  // Four bytes, the operation header, is the shortest message that can be printed.
  if (length <= 3) {
    fprintf(out, "inalid length %d, expected %d\n", length, 4);
    return MSOP_EINVAL;
  }
  char a[MS_TEXT_LEN];
  fprintf(out, "opcode  : %s\n", MsOpcodeText(m[0], a));
  fprintf(out, "retcode : %s\n", MsIErrorText(m[1], a));
  fprintf(out, "version : %d\n", m[2]);
  fprintf(out, "charset : %d\n", m[3]);
  const int op = m[0];
  // A counter message must hold 52 bytes: header, id and number. Opcode 36 prints its number as
  // init, 37 prints none, 38 and 39 print it as step.
  if (op >= 36 && op <= 39) {
    if (length < 52)
      return MSOP_EINVAL;
    fprintf(out, " counter id : %.40s\n", reinterpret_cast<const char *>(m + 4));
    if (op == 36)
      fprintf(out, " init       : %d\n", static_cast<int>(KuvGetBe32(m + 44)));
    else if (op != 37)
      fprintf(out, " step       : %d\n", static_cast<int>(KuvGetBe32(m + 44)));
  }
  return 0;
}

// ---- logon records -----------------------------------------------------------------------

namespace {

// The 4 address bytes of a logon record in dotted form.
const char *Ipv4Text(const unsigned char *a, char (&buf)[16]) {
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

} // namespace

// Writes a logon record at dst and returns its length: type and port as big-endian 16-bit numbers,
// 4 IPv4 bytes (zeros when none), then client name, protocol name, host and misc, each a 16-bit
// length and its wire text, an optional 16-byte IPv6 block with its length, and the end mark. With
// every text null and no IPv6 it is 8 + 4 × 2 + 2 = 18 bytes; the largest is 8 + 130 + 130 + 258 +
// 258 + 18 + 2 = 804.
int MsIBuildLogonData(unsigned char *dst, const char *name, int type, unsigned short port, const NI_NODEADDR *ipv6,
                      const unsigned char *ipv4, const char *prot, const char *host, const char *misc) {
  static const char func[] = "MsIBuildLogonData";
  char t[MS_TEXT_LEN];
  KuvPutBe16(dst, static_cast<unsigned>(type));
  KuvPutBe16(dst + 2, port);
  if (ipv4 != nullptr)
    memcpy(dst + 4, ipv4, 4);
  else
    memset(dst + 4, 0, 4);
  // n is the write offset from here on; each trace line prints the offset at which its field
  // starts.
  int n = 8;
  Trc("%s: prot = %s (%d)\n", func, MsLogonText(type, t), n);
  if (port != 0)
    Trc("%s: port = %d (%d)\n", func, port, n);
  char a4[16];
  if (ipv4 != nullptr)
    Trc("%s: addr (IPv4) = %s (%d)\n", func, Ipv4Text(ipv4, a4), n);
  const struct {
    const char *text, *label;
    int max;
  } fields[4] = {{name, "name", 128}, {prot, "protname", 128}, {host, "host", 256}, {misc, "misc", 256}};
  for (const auto &f : fields) {
    int len = 0;
    if (f.text != nullptr) {
      len = static_cast<int>(strnlen(f.text, static_cast<size_t>(f.max)));
      // The text goes 2 bytes past n, behind the length field written after it.
      MsCpToNet(reinterpret_cast<char *>(dst + n + 2), len, nullptr, f.text, len);
      Trc("%s: %s = %s (%d)\n", func, f.label, f.text, n);
    }
    KuvPutBe16(dst + n, static_cast<unsigned>(len));
    n += 2 + len;
  }
  // The IPv6 block is present only when an address is given: one more length-prefixed field of
  // exactly 16 bytes, which MsIExtractLogon recognises by that length before the end mark.
  if (ipv6 != nullptr) {
    KuvPutBe16(dst + n, 16);
    memcpy(dst + n + 2, ipv6->addr, 16);
    n += 18;
    Trc("%s: addr (IPv6) = %s (%d)\n", func, NiAddrToStrStatic(ipv6, 1), n);
  }
  // The end mark 0xffff closes the record after the last field or block.
  dst[n++] = 0xff;
  dst[n++] = 0xff;
  return n;
}

// Reads a logon record of length bytes: type, port and IPv4 bytes, then host and misc into the
// caller's buffers, skipping the client and protocol names, then an optional IPv6 block. Returns
// MSEINVAL whenever a length field points beyond length; outputs written before that point keep
// what was read.
int MsIExtractLogon(const unsigned char *rec, int length, short *type, char *host, int host_cap, NI_NODEADDR *ipv6,
                    unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap) {
  static const char func[] = "MsIExtractLogon";
  // Ten bytes cover the fixed 8 bytes and the first length field.
  if (rec == nullptr || length < 10) {
    DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: record of %d bytes", func, length);
    return MSEINVAL;
  }
  // Texts are emptied first, so a text whose field is never reached comes back empty, not stale.
  if (host != nullptr && host_cap > 0)
    host[0] = '\0';
  if (misc != nullptr && misc_cap > 0)
    misc[0] = '\0';
  if (type != nullptr)
    *type = static_cast<short>(KuvGetBe16(rec));
  if (port != nullptr)
    *port = static_cast<unsigned short>(KuvGetBe16(rec + 2));
  if (ipv4 != nullptr)
    memcpy(ipv4, rec + 4, 4);
  // The IPv4 bytes are copied into a local rather than read through a cast, since rec + 4 need not
  // be aligned.
  uint32_t v4;
  memcpy(&v4, rec + 4, 4);
  // The IPv6 output first gets the IPv4 address in IPv6 form; an IPv6 block found after the fields
  // replaces it.
  if (ipv6 != nullptr)
    *ipv6 = NiTransIPv4ToNode(v4);
  char t[MS_TEXT_LEN], a4[16];
  Trc("%s: prot = %s\n", func, MsLogonText(static_cast<short>(KuvGetBe16(rec)), t));
  Trc("%s: port = %d\n", func, static_cast<int>(KuvGetBe16(rec + 2)));
  Trc("%s: addr (IPv4) = %s\n", func, Ipv4Text(rec + 4, a4));
  int at = 8;
  // Client name, protocol name, host, misc: each a 16-bit length and its text.
  for (int f = 0; f < 4; ++f) {
    if (at + 2 > length)
      return MSEINVAL;
    const int n = static_cast<int>(KuvGetBe16(rec + at));
    at += 2;
    // n is compared with what is left rather than at + n with length, so a large n cannot overflow
    // the sum.
    if (n > length - at) {
      DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: field of %d bytes beyond the record", func, n);
      return MSEINVAL;
    }
    // Only field 2 (host) and field 3 (misc) are copied; GetText cuts each to the caller's
    // capacity minus one.
    if (f == 2) {
      GetText(host, host_cap, rec + at, n);
      if (host != nullptr && host_cap > 0)
        Trc("%s: host = %s\n", func, host);
    } else if (f == 3) {
      GetText(misc, misc_cap, rec + at, n);
      if (misc != nullptr && misc_cap > 0)
        Trc("%s: misc = %s\n", func, misc);
    }
    at += n;
  }
  if (at + 2 > length)
    return MSEINVAL;
  // After the four fields comes either the end mark or a length-prefixed block; a block of 16
  // bytes is taken as the IPv6 address, a block of any other length is stepped over.
  unsigned mark = KuvGetBe16(rec + at);
  at += 2;
  if (mark != 0xffff) {
    if (static_cast<int>(mark) > length - at)
      return MSEINVAL;
    if (mark == 16 && ipv6 != nullptr) {
      memcpy(ipv6->addr, rec + at, 16);
      Trc("%s: addr (IPv6) = %s\n", func, NiAddrToStrStatic(ipv6, 1));
    }
    at += static_cast<int>(mark);
    if (at + 2 > length)
      return MSEINVAL;
    // One block at most is read; the mark that follows it only decides whether the terminated line
    // is traced.
    mark = KuvGetBe16(rec + at);
  }
  if (mark == 0xffff)
    Trc("%s: buffer terminated\n", func);
  return KUV_O_K;
}

// No length is passed, so the record is read as MS_LOGON_REC_MAX bytes and the caller's record
// must span that many; the two unnamed pointers are not read.
int MsExtractLogon(const unsigned char *rec, short *type, void *, void *, char *host, int host_cap, NI_NODEADDR *ipv6,
                   unsigned short *port, char *misc, int misc_cap) {
  return MsIExtractLogon(rec, MS_LOGON_REC_MAX, type, host, host_cap, ipv6, nullptr, port, misc, misc_cap);
}
// As MsExtractLogon, with the IPv4 bytes returned as well.
int MsExtractLogon2(const unsigned char *rec, short *type, void *, void *, char *host, int host_cap,
                    NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap) {
  return MsIExtractLogon(rec, MS_LOGON_REC_MAX, type, host, host_cap, ipv6, ipv4, port, misc, misc_cap);
}

// ---- logon entries -----------------------------------------------------------------------

namespace {

// A logon record into the caller's outputs, which change only when the whole
// record could be read: 0 or MSEINVAL.
int TakeLogon(const unsigned char *rec, int len, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4,
              unsigned short *port, char *misc, int misc_cap) {
  // 257 bytes hold the longest host or misc text the record allows, 256 characters, with its
  // terminator.
  char h[257], m[257];
  NI_NODEADDR a6;
  unsigned char a4[4];
  unsigned short p = 0;
  // Parsed into locals first, so the caller's outputs change only when the whole record parses;
  // the type is not asked for.
  int rc = MsIExtractLogon(rec, len, nullptr, h, sizeof h, &a6, a4, &p, m, sizeof m);
  if (rc != KUV_O_K)
    return rc;
  // The local texts are terminated, so strlen gives their length; GetText then cuts each to the
  // caller's capacity.
  if (host != nullptr && host_cap > 0)
    GetText(host, host_cap, reinterpret_cast<const unsigned char *>(h), static_cast<int>(strlen(h)));
  if (misc != nullptr && misc_cap > 0)
    GetText(misc, misc_cap, reinterpret_cast<const unsigned char *>(m), static_cast<int>(strlen(m)));
  if (ipv6 != nullptr)
    *ipv6 = a6;
  if (ipv4 != nullptr)
    memcpy(ipv4, a4, 4);
  if (port != nullptr)
    *port = p;
  return KUV_O_K;
}

} // namespace

// Registers one logon with the server: MS_SET_LOGON with a logon record that carries no client
// name. The type must lie in 2 to MS_LOGON_MAX. Returns the server's reply code, a send or receive
// code, or 0 for a filled buffer.
int MsISetLogon(MsConnection *conn, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout,
                unsigned char *buffer, int *length) {
  static const char func[] = "MsISetLogon";
  if (type < 2 || type > MS_LOGON_MAX) {
    Trc("%s: prot out of range (%d)\n", func, type);
    return MSOP_EINVAL;
  }
  // Room for the header and the largest record MsIBuildLogonData writes.
  unsigned char req[MS_OP_HDR_LEN + MS_LOGON_REC_MAX];
  OpHeader(req, MS_SET_LOGON, 1, 1);
  const int n = MS_OP_HDR_LEN + MsIBuildLogonData(req + MS_OP_HDR_LEN, nullptr, type, port, ipv6, ipv4, prot, host,
                                                  misc);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SET_LOGON, req, n, wait, timeout, buffer, length, &reply, &rlen);
  // The ok line needs a waited, sent call, since a non-waiting call has no reply to judge.
  if (rc == KUV_O_K && wait && !Filled(buffer, length))
    Trc("%s: ok\n", func);
  return rc;
}

// The plain and R forms pass the IPv4 part of an IPv4-mapped address beside the IPv6 address, or
// no IPv4 part for any other address.
int MsSetLogon(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, unsigned short port,
               const char *misc, int wait, int timeout) {
  return MsISetLogon(My(), type, prot, host, ipv6, MappedV4(ipv6), port, misc, wait, timeout, nullptr, nullptr);
}
int MsRSetLogon(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                unsigned short port, const char *misc, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetLogon(c, type, prot, host, ipv6, MappedV4(ipv6), port, misc, wait, timeout, nullptr, nullptr);
  });
}
int MsSetLogonBuf(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, unsigned short port,
                  const char *misc, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetLogon(My(), type, prot, host, ipv6, MappedV4(ipv6), port, misc, 0, 0, buffer, length);
}

int MsIDelLogon(MsConnection *conn, int type, int wait, int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsDelLogon";
  // Delete accepts types from 0, where set takes them only from 2.
  if (type < 0 || type > MS_LOGON_MAX) {
    Trc("%s: prot out of range (%d)\n", func, type);
    return MSOP_EINVAL;
  }
  Trc("%s\n", func);
  // The record carries only the type: 18 bytes, which the 32 bytes behind the header hold.
  unsigned char req[MS_OP_HDR_LEN + 32];
  OpHeader(req, MS_DEL_LOGON, 1, 1);
  const int n = MS_OP_HDR_LEN + MsIBuildLogonData(req + MS_OP_HDR_LEN, nullptr, type, 0, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_DEL_LOGON, req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (rc == KUV_O_K && wait && !Filled(buffer, length)) {
    char t[MS_TEXT_LEN];
    Trc("%s : removed %s ok\n", func, MsLogonText(type, t));
  }
  return rc;
}
int MsDelLogon(int type, int wait, int timeout) { return MsIDelLogon(My(), type, wait, timeout, nullptr, nullptr); }
int MsRDelLogon(int handle, int type, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelLogon(c, type, wait, timeout, nullptr, nullptr); });
}
int MsDelLogonBuf(int type, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDelLogon(My(), type, 0, 0, buffer, length);
}

int MsIGetLogon(MsConnection *conn, const char *name, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout,
                unsigned char *buffer, int *length) {
  // Asks for the logon of one client name and type; NextLogon passes the name "*". A null name is
  // refused, since the record's name field is what selects the entry.
  static const char func[] = "MsGetLogon";
  if (name == nullptr) {
    Trc("%s: name not specified\n", func);
    return MSOP_EINVAL;
  }
  if (type < 0 || type > MS_LOGON_MAX) {
    Trc("%s: prot out of range (%d)\n", func, type);
    return MSOP_EINVAL;
  }
  Trc("%s\n", func);
  unsigned char req[MS_OP_HDR_LEN + MS_LOGON_REC_MAX];
  OpHeader(req, MS_GET_LOGON, 1, 1);
  const int n = MS_OP_HDR_LEN + MsIBuildLogonData(req + MS_OP_HDR_LEN, name, type, 0, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_LOGON, req, n, wait, timeout, buffer, length, &reply, &rlen);
  // Nothing to read for a failed, non-waiting or buffer-form call; a waited reply's record is
  // parsed by TakeLogon, so the outputs change only when it parses whole.
  if (rc != KUV_O_K || !wait || Filled(buffer, length) || reply == nullptr)
    return rc;
  // The record starts behind the operation header; rlen is at least that long, since
  // MsOpSendReceive refuses shorter replies.
  return TakeLogon(reply + MS_OP_HDR_LEN, rlen - MS_OP_HDR_LEN, host, host_cap, ipv6, ipv4, port, misc, misc_cap);
}

int MsGetLogon(const char *name, int type, void *, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned short *port,
               char *misc, int misc_cap, int wait, int timeout) {
  return MsIGetLogon(My(), name, type, host, host_cap, ipv6, nullptr, port, misc, misc_cap, wait, timeout, nullptr,
                     nullptr);
}
int MsRGetLogon(int handle, const char *name, int type, void *, char *host, int host_cap, NI_NODEADDR *ipv6,
                unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetLogon(c, name, type, host, host_cap, ipv6, nullptr, port, misc, misc_cap, wait, timeout, nullptr,
                       nullptr);
  });
}
int MsGetLogon2(const char *name, int type, void *, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4,
                unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return MsIGetLogon(My(), name, type, host, host_cap, ipv6, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                     nullptr);
}
int MsGetLogonBuf(const char *name, int type, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetLogon(My(), name, type, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, buffer, length);
}

namespace {

// The type is checked from 2, as for set, before the name "*" goes out; it always runs on the
// process's own connection, whichever entry point calls it.
int NextLogon(const char *func, int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4,
              unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  if (type < 2 || type > MS_LOGON_MAX) {
    Trc("%s: prot out of range (%d)\n", func, type);
    return MSOP_EINVAL;
  }
  return MsIGetLogon(My(), "*", type, host, host_cap, ipv6, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                     nullptr);
}

} // namespace

int MsGetNextLogon(int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned short *port, char *misc,
                   int misc_cap, int wait, int timeout) {
  return NextLogon("MsGetNextLogon", type, host, host_cap, ipv6, nullptr, port, misc, misc_cap, wait, timeout);
}
int MsGetNextLogon2(int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port,
                    char *misc, int misc_cap, int wait, int timeout) {
  return NextLogon("MsGetNextLogon2", type, host, host_cap, ipv6, ipv4, port, misc, misc_cap, wait, timeout);
}
// Group logons use type MS_LOGON_DIAG_LB with the group as the name; no host is read.
int MsGetLogonGroup(const char *group, NI_NODEADDR *ipv6, unsigned short *port, char *misc, int misc_cap, int wait,
                    int timeout) {
  return MsIGetLogon(My(), group, MS_LOGON_DIAG_LB, nullptr, 0, ipv6, nullptr, port, misc, misc_cap, wait, timeout,
                     nullptr, nullptr);
}

// Reads the group's MS_LOGON_DIAG_LBS logon and splits its misc text in two: up to the first
// blank, then the rest of that line. Example: misc "srv1 inst 02" gives first "srv1" and second
// "inst 02". The outputs are emptied only after a successful read.
int MsIGetLogonGroupZpc(MsConnection *conn, const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4,
                        unsigned short *port, char *first, int first_cap, char *second, int second_cap, int wait,
                        int timeout) {
  // Starts empty so a non-waiting read leaves a terminated text to split; 257 bytes hold the
  // longest misc text a record allows.
  char m[257] = "";
  int rc = MsIGetLogon(conn, group, MS_LOGON_DIAG_LBS, nullptr, 0, ipv6, ipv4, port, m, sizeof m, wait, timeout,
                       nullptr, nullptr);
  if (rc != KUV_O_K)
    return rc;
  if (first != nullptr && first_cap > 0)
    first[0] = '\0';
  if (second != nullptr && second_cap > 0)
    second[0] = '\0';
  char *cursor = nullptr;
  // Each output is cut to its capacity and always terminated.
  auto put = [](char *dst, int cap, const char *src) {
    if (dst == nullptr || cap <= 0 || src == nullptr)
      return;
    size_t n = strnlen(src, static_cast<size_t>(cap - 1));
    memcpy(dst, src, n);
    dst[n] = '\0';
  };
  // A missing word comes back null, which put skips, so that output stays empty.
  put(first, first_cap, ThrStrtok(m, " ", &cursor));
  put(second, second_cap, ThrStrtok(nullptr, "\n", &cursor));
  return KUV_O_K;
}
int MsGetLogonGroupZpc(const char *group, NI_NODEADDR *ipv6, unsigned short *port, char *first, int first_cap,
                       char *second, int second_cap, int wait, int timeout) {
  return MsIGetLogonGroupZpc(My(), group, ipv6, nullptr, port, first, first_cap, second, second_cap, wait, timeout);
}

// ---- client list notices -----------------------------------------------------------------

int MsILongClientList(MsConnection *conn, int wait, int timeout) {
  // Header only, version 1 and charset 0; the success line follows any rc of 0, the one-way send
  // included.
  static const char func[] = "MsILongClientList";
  unsigned char req[MS_OP_HDR_LEN];
  OpHeader(req, MS_SERVER_LONG_LIST, 1, 0);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SERVER_LONG_LIST, req, sizeof req, wait, timeout, nullptr, nullptr, &reply, &rlen);
  if (rc == KUV_O_K)
    Trc("%s : can get long client list (in multiple parts)\n", func);
  return rc;
}
int MsLongClientList(int wait, int timeout) { return MsILongClientList(My(), wait, timeout); }
int MsRLongClientList(int handle, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsILongClientList(c, wait, timeout); });
}

// Sends the list request (MS_SERVER_LST with list version MS_CLIENT_LIST_VERSION) and returns
// after the send; wait 0 and time-out 0 keep it a request whose reply the caller must receive
// itself.
int MsIClientListAsync(MsConnection *conn) {
  unsigned char req[MS_OP_HDR_LEN];
  OpHeader(req, MS_SERVER_LST, MS_CLIENT_LIST_VERSION, 1);
  return MsOpSendReceive(conn, MS_SERVER_LST, req, sizeof req, nullptr, nullptr, 0, 0, MS_REQUEST);
}
int MsClientListAsync(void) { return MsIClientListAsync(My()); }
int MsRClientListAsync(int handle) {
  return OnHandle(handle, [](MsConnection *c) { return MsIClientListAsync(c); });
}

int MsISendMeChangesEx(MsConnection *conn, int wait, int timeout, int opcode, int version) {
  // Opcode and version are cut to one byte each; MsSendMeChanges below uses MS_SERVER_CHG with
  // version 4.
  static const char func[] = "MsSendMyChangesEx";
  unsigned char req[MS_OP_HDR_LEN];
  OpHeader(req, opcode & 0xff, version & 0xff, 0);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, opcode & 0xff, req, sizeof req, wait, timeout, nullptr, nullptr, &reply, &rlen);
  if (rc == KUV_O_K)
    Trc("%s : will be notified on client list changes\n", func);
  return rc;
}
int MsSendMeChangesEx(int wait, int timeout, int opcode, int version) {
  return MsISendMeChangesEx(My(), wait, timeout, opcode, version);
}
int MsRSendMeChangesEx(int handle, int wait, int timeout, int opcode, int version) {
  return OnHandle(handle, [&](MsConnection *c) { return MsISendMeChangesEx(c, wait, timeout, opcode, version); });
}
int MsSendMeChanges(int wait, int timeout) { return MsISendMeChangesEx(My(), wait, timeout, MS_SERVER_CHG, 4); }

// ---- release information -----------------------------------------------------------------

int MsISetRelInfoForClient(MsConnection *conn, const char *name, const char *release, int n1, int n2, int n3,
                           int *subsystem, int wait, int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsSetRelInfoForClient";
  // Zeroed request: header, client name at 4, property type at 44, release text at 48 (up to 10
  // bytes), the three numbers at 58, 62 and 66, and the subsystem at 70 only when one is given,
  // making 70 or 74 bytes.
  unsigned char req[74] = {};
  OpHeader(req, MS_SET_PROPERTY, 1, 0);
  PutClientName(req + 4, name);
  KuvPutBe32(req + 44, MS_PROPERTY_RELINFO);
  if (release != nullptr)
    MsCpToNet(reinterpret_cast<char *>(req + 48), 10, nullptr, release, static_cast<int>(strnlen(release, 10)));
  KuvPutBe32(req + 58, static_cast<uint32_t>(n1));
  KuvPutBe32(req + 62, static_cast<uint32_t>(n2));
  KuvPutBe32(req + 66, static_cast<uint32_t>(n3));
  int n = 70;
  if (subsystem != nullptr) {
    KuvPutBe32(req + 70, static_cast<uint32_t>(*subsystem));
    n = 74;
  }
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SET_PROPERTY, req, n, wait, timeout, buffer, length, &reply, &rlen);
  // The server's subsystem number comes back at 70 of the reply; it is read only when the caller
  // gave a subsystem pointer, and a reply under 74 bytes then returns MSEINVAL.
  if (rc == KUV_O_K && wait && subsystem != nullptr && reply != nullptr && !Filled(buffer, length)) {
    if (rlen < 74)
      return MSEINVAL;
    *subsystem = static_cast<int>(KuvGetBe32(reply + 70));
    Trc("%s : received subsystem %d\n", func, *subsystem);
  }
  return rc;
}
int MsSetRelInfoForClient(const char *name, const char *release, int n1, int n2, int n3, int wait, int timeout) {
  return MsISetRelInfoForClient(My(), name, release, n1, n2, n3, nullptr, wait, timeout, nullptr, nullptr);
}
int MsRSetRelInfoForClient(int handle, const char *name, const char *release, int n1, int n2, int n3, int wait,
                           int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetRelInfoForClient(c, name, release, n1, n2, n3, nullptr, wait, timeout, nullptr, nullptr);
  });
}
int MsSetRelInfoForClientBuf(const char *name, const char *release, int n1, int n2, int n3, unsigned char *buffer,
                             int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetRelInfoForClient(My(), name, release, n1, n2, n3, nullptr, 0, 0, buffer, length);
}

// ---- security names, names by address, access check ----------------------------------------

int MsIParseSecurityKey(const unsigned char *reply, int len, int opcode, char *key) {
  // Key offsets: 10 for the address lookup's reply; for the name lookup, 24 when the reply carries
  // version 1 and charset 11, else 44. The whole key must lie inside len.
  int at = 10;
  if (opcode == MS_GET_SECURITY_KEY)
    at = len >= MS_OP_HDR_LEN && reply[2] == 1 && reply[3] == 11 ? 24 : 44;
  if (len < at + MS_SECURITY_KEY_LEN)
    return MSEINVAL;
  // GetText terminates the key, so key must take MS_SECURITY_KEY_LEN + 1 bytes.
  GetText(key, MS_SECURITY_KEY_LEN + 1, reply + at, MS_SECURITY_KEY_LEN);
  return KUV_O_K;
}

// The name of a name-by-address reply: a 32-bit length at 10 (form 1) or 22 (form 2), then the
// text. On success *name points into reply and is not terminated.
int MsIParseNameReply(const unsigned char *reply, int len, int form1, const unsigned char **name, int *name_len) {
  const int at = form1 ? 10 : 22;
  if (len < at + 4)
    return MSEINVAL;
  // The name is as long as the reply holds, whatever its length field says.
  const uint32_t said = KuvGetBe32(reply + at);
  // The comparison is unsigned, so a length field with its top bit set is refused rather than
  // taken as negative.
  if (said > static_cast<uint32_t>(len - at - 4))
    return MSEINVAL;
  *name = reply + at + 4;
  *name_len = static_cast<int>(said);
  return KUV_O_K;
}

// The check's result is the 16-bit number at 4; only a denial carries a 46-byte text at 6, which
// must then lie inside len.
int MsIParseAclReply(const unsigned char *reply, int len, int *result, const unsigned char **text) {
  if (len < 6)
    return MSEINVAL;
  *result = static_cast<int>(KuvGetBe16(reply + 4));
  *text = nullptr;
  if (*result == MSOP_ACCESS_DENIED) {
    if (len < 6 + 46)
      return MSEINVAL;
    *text = reply + 6;
  }
  return KUV_O_K;
}

namespace {

// Results handed out by pointer, overwritten by the next lookup of the same kind; name and address
// lookups have a buffer each, so one does not overwrite the other's result.
char seckey_name[MS_SECURITY_KEY_LEN + 1];
char seckey_addr[MS_SECURITY_KEY_LEN + 1];
// Grows to the longest name seen and is kept for the life of the process; every name lookup reuses
// it.
char *appl_server_name = nullptr;
size_t appl_server_cap = 0;

} // namespace

int MsISetMySecurityKey(MsConnection *conn, const char *name, const char *key, int wait, int timeout) {
  static const char func[] = "MsISetMySecurityKey";
  // All 300 bytes go out whatever the key's length: header, client name at 4, key at 44 and zeros
  // after it.
  unsigned char req[300] = {};
  OpHeader(req, MS_SET_SECURITY_KEY, 1, 0);
  PutClientName(req + 4, name);
  if (key != nullptr)
    MsCpToNet(reinterpret_cast<char *>(req + 44), MS_SECURITY_KEY_LEN, nullptr, key,
              static_cast<int>(strnlen(key, MS_SECURITY_KEY_LEN)));
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SET_SECURITY_KEY, req, sizeof req, wait, timeout, nullptr, nullptr, &reply, &rlen);
  if (rc == KUV_O_K && wait)
    Trc("%s : security name %s for %s set succesfully\n", func, key != nullptr ? key : "",
        name != nullptr ? name : "");
  return rc;
}
int MsSetMySecurityKey(const char *name, const char *key, int wait, int timeout) {
  return MsISetMySecurityKey(My(), name, key, wait, timeout);
}
int MsRSetMySecurityKey(int handle, const char *name, const char *key, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsISetMySecurityKey(c, name, key, wait, timeout); });
}

int MsIGetSecurityKeyByName(MsConnection *conn, const char *name, char **key, int wait, int timeout,
                            unsigned char *buffer, int *length) {
  static const char func[] = "MsGetSecurityKeyByName";
  unsigned char req[300] = {};
  // The request carries charset 11; MsIParseSecurityKey reads the key at 24 when the reply has
  // version 1 and charset 11, else at 44.
  OpHeader(req, MS_GET_SECURITY_KEY, 1, 11);
  PutClientName(req + 4, name);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_SECURITY_KEY, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (rc != KUV_O_K || !wait || Filled(buffer, length) || reply == nullptr)
    return rc;
  // A reply without room for the key returns MSEINVAL and leaves *key unset; on success *key
  // points at seckey_name.
  if (MsIParseSecurityKey(reply, rlen, MS_GET_SECURITY_KEY, seckey_name) != KUV_O_K)
    return MSEINVAL;
  if (key != nullptr)
    *key = seckey_name;
  Trc("%s : received security key >%s< from client %s\n", func, seckey_name, name != nullptr ? name : "");
  return KUV_O_K;
}
int MsGetSecurityKeyByName(const char *name, char **key, int wait, int timeout) {
  return MsIGetSecurityKeyByName(My(), name, key, wait, timeout, nullptr, nullptr);
}
int MsRGetSecurityKeyByName(int handle, const char *name, char **key, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsIGetSecurityKeyByName(c, name, key, wait, timeout, nullptr, nullptr); });
}
int MsGetSecurityKeyByNameBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetSecurityKeyByName(My(), name, nullptr, 0, 0, buffer, length);
}

int MsIGetSecurityKeyByIpAdr(MsConnection *conn, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                             unsigned short port, char **key, int wait, int timeout, unsigned char *buffer,
                             int *length) {
  static const char func[] = "MsGetSecurityKeyByIpAdr";
  // 282 zeroed bytes: header, IPv4 at 4, port at 8, zeros up to the IPv6 address at 266 to 281.
  unsigned char req[282] = {};
  OpHeader(req, MS_GET_SECURITY_KEY2, 2, 0);
  if (ipv4 != nullptr)
    memcpy(req + 4, ipv4, 4);
  KuvPutBe16(req + 8, port);
  if (ipv6 != nullptr)
    memcpy(req + 266, ipv6->addr, 16);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_SECURITY_KEY2, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (rc != KUV_O_K || !wait || Filled(buffer, length) || reply == nullptr)
    return rc;
  if (MsIParseSecurityKey(reply, rlen, MS_GET_SECURITY_KEY2, seckey_addr) != KUV_O_K)
    return MSEINVAL;
  if (key != nullptr)
    *key = seckey_addr;
  Trc("%s : received security key >%s< from client\n", func, seckey_addr);
  return KUV_O_K;
}
int MsGetSecurityKeyByIpAdr(const NI_NODEADDR *ipv6, unsigned short port, char **key, int wait, int timeout) {
  return MsIGetSecurityKeyByIpAdr(My(), ipv6, MappedV4(ipv6), port, key, wait, timeout, nullptr, nullptr);
}
int MsRGetSecurityKeyByIpAdr(int handle, const NI_NODEADDR *ipv6, unsigned short port, char **key, int wait,
                             int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetSecurityKeyByIpAdr(c, ipv6, MappedV4(ipv6), port, key, wait, timeout, nullptr, nullptr);
  });
}
int MsGetSecurityKeyByIpAdrV4(const unsigned char *ipv4, unsigned short port, char **key, int wait, int timeout) {
  return MsIGetSecurityKeyByIpAdr(My(), nullptr, ipv4, port, key, wait, timeout, nullptr, nullptr);
}
int MsGetSecurityKeyByIpAdrBuf(const NI_NODEADDR *ipv6, unsigned short port, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetSecurityKeyByIpAdr(My(), ipv6, MappedV4(ipv6), port, nullptr, 0, 0, buffer, length);
}

int MsIGetNameByIpAdr(MsConnection *conn, const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait,
                      int timeout, unsigned char *buffer, int *length, int form1) {
  static const char func[] = "MsIGetNameByIpAdr";
  // The address is needed in both forms, since form 1 derives its IPv4 address from it.
  if (ipv6 == nullptr) {
    Trc("%s: ipadr = NULL\n", func);
    return MSOP_EINVAL;
  }
  unsigned char req[27] = {};
  // Form 2 (version 2): IPv6 at 4, port at 20. Form 1 (version 1): the IPv4 address converted from
  // ipv6 at 4, port at 8. Both fit the 27 zeroed bytes that always go out.
  if (!form1) {
    OpHeader(req, MS_IP_PORT_TO_NAME, 2, 0);
    memcpy(req + 4, ipv6->addr, 16);
    KuvPutBe16(req + 20, port);
  } else {
    OpHeader(req, MS_IP_PORT_TO_NAME, 1, 0);
    const uint32_t v4 = NiTransNodeToIPv4(*ipv6);
    memcpy(req + 4, &v4, 4);
    KuvPutBe16(req + 8, port);
  }
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_IP_PORT_TO_NAME, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (rc != KUV_O_K || !wait || Filled(buffer, length) || reply == nullptr)
    return rc;
  // A form 2 request answered with another version is sent once more in form 1; form 1 never
  // repeats, so there is one retry at most.
  if (!form1 && reply[2] != 2)
    return MsIGetNameByIpAdr(conn, ipv6, port, name, wait, timeout, buffer, length, 1);
  const unsigned char *text = nullptr;
  int said = 0;
  if (MsIParseNameReply(reply, rlen, form1, &text, &said) != KUV_O_K) {
    DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: name beyond a reply of %d bytes", func, rlen);
    return MSEINVAL;
  }
  const size_t n = static_cast<size_t>(said);
  // The buffer is replaced only when too small, so shorter names reuse it; the old one is freed
  // only after the new one exists, so a failed malloc keeps the old one and its name.
  if (appl_server_name == nullptr || appl_server_cap < n + 1) {
    char *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr) {
      Trc("%s: failed %s (%s)\n", func, ErrName(MSENOMEM), strerror(errno));
      return MSENOMEM;
    }
    free(appl_server_name);
    appl_server_name = p;
    appl_server_cap = n + 1;
  }
  // A name length of 12 needs a buffer of 13, whose last byte takes the terminator.
  GetText(appl_server_name, static_cast<int>(n + 1), text, static_cast<int>(n));
  Trc("%s : received name >%s< len=%d for %s/%d\n", func, appl_server_name, static_cast<int>(n),
      NiAddrToStrStatic(ipv6, 1), port);
  // *name points at the process-wide buffer and is valid until the next name lookup.
  if (name != nullptr)
    *name = appl_server_name;
  return KUV_O_K;
}
int MsGetNameByIpAdr(const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait, int timeout) {
  return MsIGetNameByIpAdr(My(), ipv6, port, name, wait, timeout, nullptr, nullptr, 0);
}
int MsRGetNameByIpAdr(int handle, const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsIGetNameByIpAdr(c, ipv6, port, name, wait, timeout, nullptr, nullptr, 0); });
}
int MsGetNameByIpAdrBuf(const NI_NODEADDR *ipv6, unsigned short port, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetNameByIpAdr(My(), ipv6, port, nullptr, 0, 0, buffer, length, 0);
}

int MsIIsAllowed(MsConnection *conn, const char *host, char **text, int wait, int timeout) {
  static const char func[] = "MsIIsAllowed";
  // Cleared first, so every path that does not reach a denial leaves no text.
  if (text != nullptr)
    *text = nullptr;
  unsigned char req[24] = {};
  int n = MS_OP_HDR_LEN;
  // With a host the request is version 2 and carries the host's 16-byte address at 8 (24 bytes);
  // without one it is the bare header, version 1.
  if (host != nullptr) {
    NI_NODEADDR a;
    // A host that does not resolve is refused before anything is sent.
    NI_RC nrc = NiHostToAddr(host, &a);
    if (nrc != KUV_O_K) {
      Trc("%s : NiHostToAddr failed %s (%d)\n", func, NiErrStr(nrc), nrc);
      return MSOP_EINVAL;
    }
    OpHeader(req, MS_CHECK_ACL, 2, 0);
    memcpy(req + 8, a.addr, 16);
    n = 24;
  } else {
    OpHeader(req, MS_CHECK_ACL, 1, 0);
  }
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_CHECK_ACL, req, n, wait, timeout, nullptr, nullptr, &reply, &rlen);
  // A non-waiting call returns the send's result, 0 when it went out; no check result is known
  // then.
  if (rc != KUV_O_K || !wait || reply == nullptr)
    return rc;
  int result = 0;
  const unsigned char *denial = nullptr;
  if (MsIParseAclReply(reply, rlen, &result, &denial) != KUV_O_K)
    return MSEINVAL;
  // The return value is the check's result, not the exchange's: 0 allowed, MSOP_ACCESS_DENIED with
  // its text, MSOP_FILENOTFOUND, or any other number the server puts there.
  if (result == 0) {
    Trc("%s : login as server allowed\n", func);
  } else if (result == MSOP_ACCESS_DENIED) {
    // The denial text, 46 bytes and a terminator, is malloc'd: the caller frees it, and it is
    // freed here when the caller gave no text pointer.
    char *t = static_cast<char *>(malloc(47));
    if (t == nullptr) {
      Trc("%s : mallocU(%d) failed (%s)\n", func, 46, strerror(errno));
      return MSOP_NOMEM;
    }
    GetText(t, 47, denial, 46);
    Trc("%s : received %s\n", func, t);
    if (text != nullptr)
      *text = t;
    else
      free(t);
  } else if (result == MSOP_FILENOTFOUND) {
    Trc("%s : no acl file defined\n", func);
  }
  return result;
}
int MsIsAllowed(char **text, int wait, int timeout) {
  // text is required here, though the worker accepts null.
  if (text == nullptr)
    return MSOP_EINVAL;
  return MsIIsAllowed(My(), nullptr, text, wait, timeout);
}
int MsRIsAllowed(int handle, char **text, int wait, int timeout) {
  // The check sits inside the lambda, so an unknown handle returns the lookup's code before text
  // is looked at.
  return OnHandle(handle, [&](MsConnection *c) {
    if (text == nullptr)
      return MSOP_EINVAL;
    return MsIIsAllowed(c, nullptr, text, wait, timeout);
  });
}
int MsIsClientAllowed(const char *host, char **text, int wait, int timeout) {
  if (text == nullptr || host == nullptr)
    return MSOP_EINVAL;
  return MsIIsAllowed(My(), host, text, wait, timeout);
}
int MsRIsClientAllowed(int handle, const char *host, char **text, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    if (text == nullptr || host == nullptr)
      return MSOP_EINVAL;
    return MsIIsAllowed(c, host, text, wait, timeout);
  });
}

// ---- IPv4 and two-address variants -------------------------------------------------------

int MsSetLogonV2(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                 unsigned short port, const char *misc, int wait, int timeout) {
  // The V2 forms take IPv6 and IPv4 as given, deriving neither from the other.
  return MsISetLogon(My(), type, prot, host, ipv6, ipv4, port, misc, wait, timeout, nullptr, nullptr);
}
int MsRSetLogonV2(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                  const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetLogon(c, type, prot, host, ipv6, ipv4, port, misc, wait, timeout, nullptr, nullptr);
  });
}
// Same call as MsRSetLogonV2.
int MsRSetLogon2(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                 const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout) {
  return MsRSetLogonV2(handle, type, prot, host, ipv6, ipv4, port, misc, wait, timeout);
}
// The V4 forms send no IPv6 block.
int MsSetLogonV4(int type, const char *prot, const char *host, const unsigned char *ipv4, unsigned short port,
                 const char *misc, int wait, int timeout) {
  return MsISetLogon(My(), type, prot, host, nullptr, ipv4, port, misc, wait, timeout, nullptr, nullptr);
}
int MsRSetLogonV4(int handle, int type, const char *prot, const char *host, const unsigned char *ipv4,
                  unsigned short port, const char *misc, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetLogon(c, type, prot, host, nullptr, ipv4, port, misc, wait, timeout, nullptr, nullptr);
  });
}
int MsSetLogon2Buf(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                   unsigned short port, const char *misc, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetLogon(My(), type, prot, host, ipv6, ipv4, port, misc, 0, 0, buffer, length);
}
int MsSetLogonV4Buf(int type, const char *prot, const char *host, const unsigned char *ipv4, unsigned short port,
                    const char *misc, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetLogon(My(), type, prot, host, nullptr, ipv4, port, misc, 0, 0, buffer, length);
}
int MsExtractLogonV4(const unsigned char *rec, short *type, void *, void *, char *host, int host_cap,
                     unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap) {
  return MsIExtractLogon(rec, MS_LOGON_REC_MAX, type, host, host_cap, nullptr, ipv4, port, misc, misc_cap);
}
int MsRGetLogon2(int handle, const char *name, int type, void *, char *host, int host_cap, NI_NODEADDR *ipv6,
                 unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetLogon(c, name, type, host, host_cap, ipv6, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                       nullptr);
  });
}
int MsGetLogonV4(const char *name, int type, void *, char *host, int host_cap, unsigned char *ipv4,
                 unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return MsIGetLogon(My(), name, type, host, host_cap, nullptr, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                     nullptr);
}
int MsRGetLogonV4(int handle, const char *name, int type, void *, char *host, int host_cap, unsigned char *ipv4,
                  unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetLogon(c, name, type, host, host_cap, nullptr, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                       nullptr);
  });
}
int MsGetNextLogonV4(int type, char *host, int host_cap, unsigned char *ipv4, unsigned short *port, char *misc,
                     int misc_cap, int wait, int timeout) {
  return NextLogon("MsGetNextLogonV4", type, host, host_cap, nullptr, ipv4, port, misc, misc_cap, wait, timeout);
}
int MsGetLogonGroup2(const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *misc,
                     int misc_cap, int wait, int timeout) {
  return MsIGetLogon(My(), group, MS_LOGON_DIAG_LB, nullptr, 0, ipv6, ipv4, port, misc, misc_cap, wait, timeout,
                     nullptr, nullptr);
}
int MsGetLogonGroupV4(const char *group, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap,
                      int wait, int timeout) {
  return MsIGetLogon(My(), group, MS_LOGON_DIAG_LB, nullptr, 0, nullptr, ipv4, port, misc, misc_cap, wait, timeout,
                     nullptr, nullptr);
}
int MsGetLogonGroupZpc2(const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *first,
                        int first_cap, char *second, int second_cap, int wait, int timeout) {
  return MsIGetLogonGroupZpc(My(), group, ipv6, ipv4, port, first, first_cap, second, second_cap, wait, timeout);
}
int MsGetLogonGroupZpcV4(const char *group, unsigned char *ipv4, unsigned short *port, char *first, int first_cap,
                         char *second, int second_cap, int wait, int timeout) {
  return MsIGetLogonGroupZpc(My(), group, nullptr, ipv4, port, first, first_cap, second, second_cap, wait, timeout);
}
int MsGetSecurityKeyByIpAdr2(const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port, char **key,
                             int wait, int timeout) {
  return MsIGetSecurityKeyByIpAdr(My(), ipv6, ipv4, port, key, wait, timeout, nullptr, nullptr);
}
int MsRGetSecurityKeyByIpAdr2(int handle, const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port,
                              char **key, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetSecurityKeyByIpAdr(c, ipv6, ipv4, port, key, wait, timeout, nullptr, nullptr);
  });
}
int MsRGetSecurityKeyByIpAdrV4(int handle, const unsigned char *ipv4, unsigned short port, char **key, int wait,
                               int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetSecurityKeyByIpAdr(c, nullptr, ipv4, port, key, wait, timeout, nullptr, nullptr);
  });
}
int MsGetSecurityKeyByIpAdr2Buf(const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port,
                                unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetSecurityKeyByIpAdr(My(), ipv6, ipv4, port, nullptr, 0, 0, buffer, length);
}
int MsGetSecurityKeyByIpAdrV4Buf(const unsigned char *ipv4, unsigned short port, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetSecurityKeyByIpAdr(My(), nullptr, ipv4, port, nullptr, 0, 0, buffer, length);
}

// ---- client properties: shared pieces ------------------------------------------------------

namespace {

// Process-wide results returned by pointer: text, release and dump text each hold until the next
// call of the same kind, from any thread or connection.
char loc_text[MS_CLIENT_TEXT_MAX + 1];
char loc_release[MS_RELEASE_MAX + 1];
char dump_tmp[MS_DUMP_TEXT_MAX + 1];

// A null name is traced as empty; WhoOrMyself also shows an empty name as "myself".
const char *Who(const char *name) { return name != nullptr ? name : ""; }
const char *WhoOrMyself(const char *name) { return name != nullptr && *name != '\0' ? name : "myself"; }

// Header, client name and property type of a property request.
void PropHeader(unsigned char *req, int opcode, const char *name, int type) {
  // The fixed 48-byte start of every property request: header (version 1, charset 0), client name
  // at 4, property type at 44.
  OpHeader(req, opcode, 1, 0);
  PutClientName(req + 4, name);
  KuvPutBe32(req + 44, static_cast<uint32_t>(type));
}

// A waiting call that received its reply.
bool Got(int rc, int wait, const unsigned char *buffer, const int *length, const unsigned char *reply) {
  // True only for a waiting call that went out, got reply code 0 and has a reply; the buffer form
  // and non-waiting calls have nothing to parse.
  return rc == KUV_O_K && wait && !Filled(buffer, length) && reply != nullptr;
}

// A reply that does not hold what the operation reads.
int BadReply(const char *func, int len) {
  // Traces the reply length and returns MSOP_EINVAL, so a malformed reply reaches the caller as an
  // invalid-argument result.
  DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: malformed reply of %d bytes", func, len);
  Trc("%s : failed %s (%d)\n", func, ErrName(MSOP_EINVAL), MSOP_EINVAL);
  return MSOP_EINVAL;
}

// Signed 32-bit big-endian read; a length field above 0x7fffffff comes out negative, which the
// parsers refuse.
int32_t GetInt32(const unsigned char *p) { return static_cast<int32_t>(KuvGetBe32(p)); }

// An IPv4 address (network order) as text.
const char *V4Text(const unsigned char *ipv4) {
  // Copied to a local since the 4 bytes need not be aligned, then shown in the IPv6 text form NI
  // gives an IPv4 address.
  uint32_t v4;
  memcpy(&v4, ipv4, 4);
  NI_NODEADDR a = NiTransIPv4ToNode(v4);
  return NiAddrToStrStatic(&a, 1);
}

} // namespace

// ---- client texts ------------------------------------------------------------------------

int MsIParseTextReply(const unsigned char *reply, int len, int property, char *text, int *text_len) {
  // Text offset: 48 for the property form, whose request has a 4-byte property type, 44 for the
  // plain text opcode; a 32-bit length stands right before the text.
  const int at = property ? 48 : 44;
  if (reply == nullptr || len < at + 4)
    return MSOP_EINVAL;
  int n = GetInt32(reply + at);
  // The length must fit the reply; a longer text than MS_CLIENT_TEXT_MAX is then cut to it, and
  // *text_len gives the cut length.
  if (n < 0 || n > len - at - 4)
    return MSOP_EINVAL;
  if (n > MS_CLIENT_TEXT_MAX)
    n = MS_CLIENT_TEXT_MAX;
  GetText(text, MS_CLIENT_TEXT_MAX + 1, reply + at + 4, n);
  *text_len = n;
  return KUV_O_K;
}

int MsISetTextForClient(MsConnection *conn, const char *name, const char *text, int wait, int timeout,
                        unsigned char *buffer, int *length, int property) {
  static const char func[] = "MsSetTextForClient";
  // The zeroed request always goes out with the full text field, at + 4 + MS_CLIENT_TEXT_MAX
  // bytes, so the bytes behind a short text are zeros.
  unsigned char req[564] = {};
  int at = 44;
  if (property) {
    PropHeader(req, MS_SET_PROPERTY, name, MS_PROPERTY_TEXT);
    at = 48;
  } else {
    OpHeader(req, MS_SET_TXT, 1, 0);
    PutClientName(req + 4, name);
  }
  // Longer texts are cut to MS_CLIENT_TEXT_MAX; a null text sends length 0, and the conversion is
  // asked for no bytes.
  const int n = text != nullptr ? static_cast<int>(strnlen(text, MS_CLIENT_TEXT_MAX)) : 0;
  KuvPutBe32(req + at, static_cast<uint32_t>(n));
  MsCpToNet(reinterpret_cast<char *>(req + at + 4), n, nullptr, text, n);
  unsigned char *reply = nullptr;
  int rlen = 0;
  // req[0] is the opcode set just above, so one call serves both forms.
  int rc = Exchange(conn, func, req[0], req, at + 4 + MS_CLIENT_TEXT_MAX, wait, timeout, buffer, length, &reply,
                    &rlen);
  if (Got(rc, wait, buffer, length, reply))
    Trc("%s : >%s< for %s set succesfully\n", func, Who(text), Who(name));
  return rc;
}
int MsSetTextForClient(const char *name, const char *text, int wait, int timeout) {
  return MsISetTextForClient(My(), name, text, wait, timeout, nullptr, nullptr, 0);
}
int MsRSetTextForClient(int handle, const char *name, const char *text, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsISetTextForClient(c, name, text, wait, timeout, nullptr, nullptr, 0); });
}
int MsSetTextPropertyForClient(const char *name, const char *text, int wait, int timeout) {
  return MsISetTextForClient(My(), name, text, wait, timeout, nullptr, nullptr, 1);
}
int MsRSetTextPropertyForClient(int handle, const char *name, const char *text, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsISetTextForClient(c, name, text, wait, timeout, nullptr, nullptr, 1); });
}
int MsSetTextForClientBuf(const char *name, const char *text, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetTextForClient(My(), name, text, 0, 0, buffer, length, 0);
}

int MsIGetTextFromClient(MsConnection *conn, const char *name, char **text, int *text_len, int wait, int timeout,
                         unsigned char *buffer, int *length, int property) {
  static const char func[] = "MsGetTextFromClient";
  // The plain form sends the whole 560-byte zeroed block; the property form only its 48-byte
  // property header.
  unsigned char req[560] = {};
  int n = 560;
  if (property) {
    PropHeader(req, MS_GET_PROPERTY, name, MS_PROPERTY_TEXT);
    n = 48;
  } else {
    OpHeader(req, MS_GET_TXT, 1, 0);
    PutClientName(req + 4, name);
  }
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, req[0], req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  int got = 0;
  // The text lands in loc_text, so *text is valid until the next text read from any connection.
  if (MsIParseTextReply(reply, rlen, property, loc_text, &got) != KUV_O_K)
    return BadReply(func, rlen);
  if (text != nullptr)
    *text = loc_text;
  if (text_len != nullptr)
    *text_len = got;
  Trc("%s : Got text >%.*s< from %s\n", func, got, loc_text, Who(name));
  return KUV_O_K;
}
int MsGetTextFromClient(const char *name, char **text, int *text_len, int wait, int timeout) {
  return MsIGetTextFromClient(My(), name, text, text_len, wait, timeout, nullptr, nullptr, 0);
}
int MsRGetTextFromClient(int handle, const char *name, char **text, int *text_len, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetTextFromClient(c, name, text, text_len, wait, timeout, nullptr, nullptr, 0);
  });
}
int MsGetTextPropertyFromClient(const char *name, char **text, int *text_len, int wait, int timeout) {
  return MsIGetTextFromClient(My(), name, text, text_len, wait, timeout, nullptr, nullptr, 1);
}
int MsRGetTextPropertyFromClient(int handle, const char *name, char **text, int *text_len, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetTextFromClient(c, name, text, text_len, wait, timeout, nullptr, nullptr, 1);
  });
}
int MsGetTextFromClientBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetTextFromClient(My(), name, nullptr, nullptr, 0, 0, buffer, length, 0);
}

int MsIDelTextFromClient(MsConnection *conn, const char *name, int wait, int timeout, unsigned char *buffer,
                         int *length, int property) {
  static const char func[] = "MsDelTextFromClient";
  // Zeroed request: in the plain form the text length at 44 stays 0.
  unsigned char req[560] = {};
  int n = 560;
  // The text opcode deletes by setting an empty text.
  if (property) {
    PropHeader(req, MS_DEL_PROPERTY, name, MS_PROPERTY_TEXT);
    n = 48;
  } else {
    OpHeader(req, MS_SET_TXT, 1, 0);
    PutClientName(req + 4, name);
  }
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, req[0], req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (Got(rc, wait, buffer, length, reply))
    Trc("%s : deleted text from %s\n", func, Who(name));
  return rc;
}
int MsDelTextFromClient(const char *name, int wait, int timeout) {
  return MsIDelTextFromClient(My(), name, wait, timeout, nullptr, nullptr, 0);
}
int MsRDelTextFromClient(int handle, const char *name, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelTextFromClient(c, name, wait, timeout, nullptr, nullptr, 0); });
}
int MsDelTextPropertyFromClient(const char *name, int wait, int timeout) {
  return MsIDelTextFromClient(My(), name, wait, timeout, nullptr, nullptr, 1);
}
int MsRDelTextPropertyFromClient(int handle, const char *name, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelTextFromClient(c, name, wait, timeout, nullptr, nullptr, 1); });
}
int MsDelTextFromClientBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDelTextFromClient(My(), name, 0, 0, buffer, length, 1);
}

// ---- release information read --------------------------------------------------------------

int MsIParseRelInfoReply(const unsigned char *reply, int len, char *release, int *n1, int *n2, int *n3,
                         int *subsystem) {
  if (reply == nullptr || len < 70)
    return MSOP_EINVAL;
  // The release is taken as MS_RELEASE_MAX bytes at 48 whatever they hold, terminated by GetText;
  // the three numbers follow at 58, 62 and 66.
  GetText(release, MS_RELEASE_MAX + 1, reply + 48, MS_RELEASE_MAX);
  *n1 = GetInt32(reply + 58);
  *n2 = GetInt32(reply + 62);
  *n3 = GetInt32(reply + 66);
  // The subsystem number only when the reply holds it.
  *subsystem = len >= 74 ? GetInt32(reply + 70) : 99999;
  return KUV_O_K;
}

int MsIGetRelInfoFromClient(MsConnection *conn, const char *name, char **release, int *n1, int *n2, int *n3,
                            int wait, int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsGetRelInfoFromClient";
  // 74 zeroed bytes go out, with nothing behind the 48-byte property header.
  unsigned char req[74] = {};
  PropHeader(req, MS_GET_PROPERTY, name, MS_PROPERTY_RELINFO);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_PROPERTY, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  int a = 0, b = 0, c = 0, sub = 0;
  if (MsIParseRelInfoReply(reply, rlen, loc_release, &a, &b, &c, &sub) != KUV_O_K)
    return BadReply(func, rlen);
  if (release != nullptr)
    *release = loc_release;
  if (n1 != nullptr)
    *n1 = a;
  if (n2 != nullptr)
    *n2 = b;
  if (n3 != nullptr)
    *n3 = c;
  // The subsystem number is traced only; no output takes it.
  Trc("%s : got release information for %s succesfully (%s,%d,%d,%d,%d)\n", func, Who(name), loc_release, a, b, c,
      sub);
  return KUV_O_K;
}
int MsGetRelInfoFromClient(const char *name, char **release, int *n1, int *n2, int *n3, int wait, int timeout) {
  return MsIGetRelInfoFromClient(My(), name, release, n1, n2, n3, wait, timeout, nullptr, nullptr);
}
int MsRGetRelInfoFromClient(int handle, const char *name, char **release, int *n1, int *n2, int *n3, int wait,
                            int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetRelInfoFromClient(c, name, release, n1, n2, n3, wait, timeout, nullptr, nullptr);
  });
}
int MsGetRelInfoFromClientBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetRelInfoFromClient(My(), name, nullptr, nullptr, nullptr, nullptr, 0, 0, buffer, length);
}

// ---- virtual hosts -----------------------------------------------------------------------

namespace {

// Set, read and delete share the request: the property header and a logon
// record whose misc text names the virtual host.
int VirtHostRequest(unsigned char *req, int opcode, const char *name, int number, int type, const char *host,
                    const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port) {
  // The misc text is "VHOST=" and the number, so number 3 gives "VHOST=3"; the logon record behind
  // the 48-byte property header also carries the client name. Returns the request length.
  PropHeader(req, opcode, name, MS_PROPERTY_VHOST);
  char misc[32];
  sprintf_sRFB(misc, sizeof misc, "VHOST=%d", number);
  return 48 + MsIBuildLogonData(req + 48, name, type, port, ipv6, ipv4, nullptr, host, misc);
}

} // namespace

int MsISetVirtHost(MsConnection *conn, const char *name, int number, int type, const char *host,
                   const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port, int wait, int timeout,
                   unsigned char *buffer, int *length) {
  static const char func[] = "MsSetVirtHost";
  unsigned char req[48 + MS_LOGON_REC_MAX];
  const int n = VirtHostRequest(req, MS_SET_PROPERTY, name, number, type, host, ipv6, ipv4, port);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SET_PROPERTY, req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (Got(rc, wait, buffer, length, reply))
    Trc("%s : virt. host for %s set succesfully\n", func, Who(name));
  return rc;
}
int MsSetVirtHost(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                  unsigned short port, int wait, int timeout) {
  return MsISetVirtHost(My(), name, number, type, host, ipv6, MappedV4(ipv6), port, wait, timeout, nullptr, nullptr);
}
int MsRSetVirtHost(int handle, const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                   unsigned short port, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetVirtHost(c, name, number, type, host, ipv6, MappedV4(ipv6), port, wait, timeout, nullptr, nullptr);
  });
}
int MsSetVirtHost2(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                   const unsigned char *ipv4, unsigned short port, int wait, int timeout) {
  return MsISetVirtHost(My(), name, number, type, host, ipv6, ipv4, port, wait, timeout, nullptr, nullptr);
}
int MsRSetVirtHost2(int handle, const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                    const unsigned char *ipv4, unsigned short port, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetVirtHost(c, name, number, type, host, ipv6, ipv4, port, wait, timeout, nullptr, nullptr);
  });
}
int MsSetVirtHostV4(const char *name, int number, int type, const char *host, const unsigned char *ipv4,
                    unsigned short port, int wait, int timeout) {
  return MsISetVirtHost(My(), name, number, type, host, nullptr, ipv4, port, wait, timeout, nullptr, nullptr);
}
int MsRSetVirtHostV4(int handle, const char *name, int number, int type, const char *host,
                     const unsigned char *ipv4, unsigned short port, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetVirtHost(c, name, number, type, host, nullptr, ipv4, port, wait, timeout, nullptr, nullptr);
  });
}
// The Buf forms all end in MsSetVirtHost2Buf, which needs both buffer and length.
int MsSetVirtHostBuf(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                     unsigned short port, unsigned char *buffer, int *length) {
  return MsSetVirtHost2Buf(name, number, type, host, ipv6, nullptr, port, buffer, length);
}
int MsSetVirtHost2Buf(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                      const unsigned char *ipv4, unsigned short port, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetVirtHost(My(), name, number, type, host, ipv6, ipv4, port, 0, 0, buffer, length);
}
int MsSetVirtHostBufV2(const char *name, int number, int type, const char *host, const NI_NODEADDR *ipv6,
                       const unsigned char *ipv4, unsigned short port, unsigned char *buffer, int *length) {
  return MsSetVirtHost2Buf(name, number, type, host, ipv6, ipv4, port, buffer, length);
}
int MsSetVirtHostV4Buf(const char *name, int number, int type, const char *host, const unsigned char *ipv4,
                       unsigned short port, unsigned char *buffer, int *length) {
  return MsSetVirtHost2Buf(name, number, type, host, nullptr, ipv4, port, buffer, length);
}
int MsSetVirtHostBufV4(const char *name, int number, int type, const char *host, const unsigned char *ipv4,
                       unsigned short port, unsigned char *buffer, int *length) {
  return MsSetVirtHost2Buf(name, number, type, host, nullptr, ipv4, port, buffer, length);
}

int MsIGetVirtHost(MsConnection *conn, const char *name, int number, int type, char *host, int host_cap,
                   NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, int wait, int timeout,
                   unsigned char *buffer, int *length) {
  static const char func[] = "MsGetVirtHost";
  unsigned char req[48 + MS_LOGON_REC_MAX];
  // Read and delete send the record without host or addresses, so only client name, number and
  // type pick the entry.
  const int n = VirtHostRequest(req, MS_GET_PROPERTY, name, number, type, nullptr, nullptr, nullptr, 0);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_PROPERTY, req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  // The record's misc text is read and dropped.
  char misc[32];
  // The reply's record starts at 48; the outputs change only when TakeLogon parses the whole
  // record.
  if (rlen < 48 || TakeLogon(reply + 48, rlen - 48, host, host_cap, ipv6, ipv4, port, misc, sizeof misc) != KUV_O_K)
    return BadReply(func, rlen);
  return KUV_O_K;
}
int MsGetVirtHost(const char *name, int number, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                  unsigned short *port, int wait, int timeout) {
  return MsIGetVirtHost(My(), name, number, type, host, host_cap, ipv6, nullptr, port, wait, timeout, nullptr,
                        nullptr);
}
int MsRGetVirtHost(int handle, const char *name, int number, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                   unsigned short *port, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetVirtHost(c, name, number, type, host, host_cap, ipv6, nullptr, port, wait, timeout, nullptr, nullptr);
  });
}
int MsGetVirtHost2(const char *name, int number, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                   unsigned char *ipv4, unsigned short *port, int wait, int timeout) {
  return MsIGetVirtHost(My(), name, number, type, host, host_cap, ipv6, ipv4, port, wait, timeout, nullptr, nullptr);
}
int MsRGetVirtHost2(int handle, const char *name, int number, int type, char *host, int host_cap,
                    NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetVirtHost(c, name, number, type, host, host_cap, ipv6, ipv4, port, wait, timeout, nullptr, nullptr);
  });
}
int MsGetVirtHostV4(const char *name, int number, int type, char *host, int host_cap, unsigned char *ipv4,
                    unsigned short *port, int wait, int timeout) {
  return MsIGetVirtHost(My(), name, number, type, host, host_cap, nullptr, ipv4, port, wait, timeout, nullptr,
                        nullptr);
}
int MsRGetVirtHostV4(int handle, const char *name, int number, int type, char *host, int host_cap,
                     unsigned char *ipv4, unsigned short *port, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetVirtHost(c, name, number, type, host, host_cap, nullptr, ipv4, port, wait, timeout, nullptr, nullptr);
  });
}
int MsGetVirtHostBuf(const char *name, int number, int type, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetVirtHost(My(), name, number, type, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, buffer, length);
}

int MsIDelVirtHost(MsConnection *conn, const char *name, int number, int type, int wait, int timeout,
                   unsigned char *buffer, int *length) {
  static const char func[] = "MsDelVirtHost";
  unsigned char req[48 + MS_LOGON_REC_MAX];
  const int n = VirtHostRequest(req, MS_DEL_PROPERTY, name, number, type, nullptr, nullptr, nullptr, 0);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_DEL_PROPERTY, req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (Got(rc, wait, buffer, length, reply))
    Trc("%s : removed virt. host %d ok\n", func, number);
  return rc;
}
int MsDelVirtHost(const char *name, int number, int type, int wait, int timeout) {
  return MsIDelVirtHost(My(), name, number, type, wait, timeout, nullptr, nullptr);
}
int MsRDelVirtHost(int handle, const char *name, int number, int type, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsIDelVirtHost(c, name, number, type, wait, timeout, nullptr, nullptr); });
}
int MsDelVirtHostBuf(const char *name, int number, int type, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDelVirtHost(My(), name, number, type, 0, 0, buffer, length);
}

// ---- alternative addresses -----------------------------------------------------------------

namespace {

// Set and delete of one alternative address pair.
int AltIpadr(MsConnection *conn, int opcode, const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
             int wait, int timeout, unsigned char *buffer, int *length) {
  // The two names differ only in the trace lines.
  const char *func = opcode == MS_SET_PROPERTY ? "MsISetAltIpadr" : "MsDelAltIpadr";
  // 68 zeroed bytes: property header, IPv4 at 48, IPv6 at 52; an absent address is sent as zeros.
  unsigned char req[68] = {};
  PropHeader(req, opcode, name, MS_PROPERTY_IPADR);
  if (ipv4 != nullptr)
    memcpy(req + 48, ipv4, 4);
  if (ipv6 != nullptr)
    memcpy(req + 52, ipv6->addr, 16);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, opcode, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  // Delete traces once; set traces each address it sent.
  if (opcode == MS_DEL_PROPERTY) {
    Trc("%s : removed alternative ipadr ok\n", func);
    return rc;
  }
  if (ipv6 != nullptr)
    Trc("%s : alternative ipv6 adress [%s] for %s set succesfully\n", func, NiAddrToStrStatic(ipv6, 1), Who(name));
  if (ipv4 != nullptr)
    Trc("%s : alternative ipv4 adress [%s] for %s set succesfully\n", func, V4Text(ipv4), Who(name));
  return rc;
}

} // namespace

int MsISetAltIpadr(MsConnection *conn, const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                   int wait, int timeout, unsigned char *buffer, int *length) {
  return AltIpadr(conn, MS_SET_PROPERTY, name, ipv6, ipv4, wait, timeout, buffer, length);
}
// The plain set sends the IPv4 part of a mapped address as well; the plain delete below sends the
// IPv6 address only.
int MsSetAltIpadr(const char *name, const NI_NODEADDR *ipv6, int wait, int timeout) {
  return MsISetAltIpadr(My(), name, ipv6, MappedV4(ipv6), wait, timeout, nullptr, nullptr);
}
int MsRSetAltIpadr(int handle, const char *name, const NI_NODEADDR *ipv6, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsISetAltIpadr(c, name, ipv6, MappedV4(ipv6), wait, timeout, nullptr, nullptr); });
}
int MsSetAltIpadr2(const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait, int timeout) {
  return MsISetAltIpadr(My(), name, ipv6, ipv4, wait, timeout, nullptr, nullptr);
}
int MsRSetAltIpadr2(int handle, const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait,
                    int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsISetAltIpadr(c, name, ipv6, ipv4, wait, timeout, nullptr, nullptr); });
}
int MsSetAltIpadrV4(const char *name, const unsigned char *ipv4, int wait, int timeout) {
  return MsISetAltIpadr(My(), name, nullptr, ipv4, wait, timeout, nullptr, nullptr);
}
int MsRSetAltIpadrV4(int handle, const char *name, const unsigned char *ipv4, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsISetAltIpadr(c, name, nullptr, ipv4, wait, timeout, nullptr, nullptr); });
}
int MsSetAltIpadrBuf(const char *name, const NI_NODEADDR *ipv6, unsigned char *buffer, int *length) {
  return MsSetAltIpadr2Buf(name, ipv6, MappedV4(ipv6), buffer, length);
}
int MsSetAltIpadr2Buf(const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned char *buffer,
                      int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetAltIpadr(My(), name, ipv6, ipv4, 0, 0, buffer, length);
}

int MsIDelAltIpadr(MsConnection *conn, const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                   int wait, int timeout, unsigned char *buffer, int *length) {
  return AltIpadr(conn, MS_DEL_PROPERTY, name, ipv6, ipv4, wait, timeout, buffer, length);
}
int MsDelAltIpadr(const char *name, const NI_NODEADDR *ipv6, int wait, int timeout) {
  return MsIDelAltIpadr(My(), name, ipv6, nullptr, wait, timeout, nullptr, nullptr);
}
int MsRDelAltIpadr(int handle, const char *name, const NI_NODEADDR *ipv6, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelAltIpadr(c, name, ipv6, nullptr, wait, timeout, nullptr, nullptr); });
}
int MsDelAltIpadr2(const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait, int timeout) {
  return MsIDelAltIpadr(My(), name, ipv6, ipv4, wait, timeout, nullptr, nullptr);
}
int MsRDelAltIpadr2(int handle, const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait,
                    int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelAltIpadr(c, name, ipv6, ipv4, wait, timeout, nullptr, nullptr); });
}
int MsDelAltIpadrV4(const char *name, const unsigned char *ipv4, int wait, int timeout) {
  return MsIDelAltIpadr(My(), name, nullptr, ipv4, wait, timeout, nullptr, nullptr);
}
int MsRDelAltIpadrV4(int handle, const char *name, const unsigned char *ipv4, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelAltIpadr(c, name, nullptr, ipv4, wait, timeout, nullptr, nullptr); });
}
int MsDelAltIpadr2Buf(const char *name, const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned char *buffer,
                      int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDelAltIpadr(My(), name, ipv6, ipv4, 0, 0, buffer, length);
}
int MsDelAltIpadrBuf(const char *name, const NI_NODEADDR *ipv6, unsigned char *buffer, int *length) {
  return MsDelAltIpadr2Buf(name, ipv6, nullptr, buffer, length);
}
int MsDelAltIpadrV4Buf(const char *name, const unsigned char *ipv4, unsigned char *buffer, int *length) {
  return MsDelAltIpadr2Buf(name, nullptr, ipv4, buffer, length);
}

int MsIDelAllAltIpadr(MsConnection *conn, const char *name, int wait, int timeout, unsigned char *buffer,
                      int *length) {
  static const char func[] = "MsDelAllAltIpadr";
  // Deleting every alternative address needs only the property header.
  unsigned char req[48] = {};
  PropHeader(req, MS_DEL_PROPERTY, name, MS_PROPERTY_DELALT);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_DEL_PROPERTY, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (Got(rc, wait, buffer, length, reply))
    Trc("%s : removed all alternative ip address(es) ok\n", func);
  return rc;
}
int MsDelAllAltIpadr(const char *name, int wait, int timeout) {
  return MsIDelAllAltIpadr(My(), name, wait, timeout, nullptr, nullptr);
}
int MsRDelAllAltIpadr(int handle, const char *name, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelAllAltIpadr(c, name, wait, timeout, nullptr, nullptr); });
}
int MsDelAllAltIpadrBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDelAllAltIpadr(My(), name, 0, 0, buffer, length);
}

// The reply's entries of 20 bytes follow its first 48: 4 IPv4 bytes, then 16 IPv6 bytes, an
// all-zero part counting as absent. Example: a 100-byte reply holds (100 - 48) / 20 = 2 entries,
// its last 12 bytes ignored; if one entry has only IPv4 and the other both, *n4 is 2 and *n6 is 1.
int MsExtractAltIpadrFromBuf(const unsigned char *reply, int len, int *n6, NI_NODEADDR **a6, int *n4,
                             unsigned char **a4) {
  static const char func[] = "MsExtractAltIpadrFromBuf";
  static const unsigned char zero[16] = {};
  // Only whole entries, and none in a reply shorter than its fixed part.
  const int entries = reply != nullptr && len >= 48 ? (len - 48) / 20 : 0;
  int c6 = 0, c4 = 0;
  // A first pass counts, so each array is allocated once at its exact size.
  for (int i = 0; i < entries; ++i) {
    const unsigned char *e = reply + 48 + 20 * i;
    c4 += memcmp(e, zero, 4) != 0;
    c6 += memcmp(e + 4, zero, 16) != 0;
  }
  NI_NODEADDR *p6 = nullptr;
  unsigned char *p4 = nullptr;
  // No array for a count of 0, whose pointer stays null; a failed second allocation frees the
  // first, so MSENOMEM leaves nothing allocated.
  if (c6 > 0 && (p6 = static_cast<NI_NODEADDR *>(malloc(16 * static_cast<size_t>(c6)))) == nullptr) {
    Trc("%s : mallocR(%d) failed %s\n", func, 16 * c6, strerror(errno));
    return MSENOMEM;
  }
  if (c4 > 0 && (p4 = static_cast<unsigned char *>(malloc(4 * static_cast<size_t>(c4)))) == nullptr) {
    Trc("%s : mallocR(%d) failed %s\n", func, 4 * c4, strerror(errno));
    free(p6);
    return MSENOMEM;
  }
  int i6 = 0, i4 = 0;
  for (int i = 0; i < entries; ++i) {
    const unsigned char *e = reply + 48 + 20 * i;
    if (memcmp(e, zero, 4) != 0)
      memcpy(p4 + 4 * i4++, e, 4);
    if (memcmp(e + 4, zero, 16) != 0)
      memcpy(p6[i6++].addr, e + 4, 16);
  }
  // An array nobody asked for is not left behind.
  if (a6 != nullptr)
    *a6 = p6;
  else
    free(p6);
  if (a4 != nullptr)
    *a4 = p4;
  else
    free(p4);
  // The counts are set even when the caller took no array; an array handed out is the caller's to
  // free.
  if (n6 != nullptr)
    *n6 = c6;
  if (n4 != nullptr)
    *n4 = c4;
  return KUV_O_K;
}

int MsIGetAltIpadr(MsConnection *conn, const char *name, int *n6, NI_NODEADDR **a6, int *n4, unsigned char **a4,
                   int wait, int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsIGetAltIpadr";
  unsigned char req[48] = {};
  PropHeader(req, MS_GET_PROPERTY, name, MS_PROPERTY_IPADR);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_PROPERTY, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  // The arrays are copies, so they outlive the next read on the connection, unlike reply.
  return MsExtractAltIpadrFromBuf(reply, rlen, n6, a6, n4, a4);
}
int MsGetAltIpadr(const char *name, int *n6, NI_NODEADDR **a6, int *n4, unsigned char **a4, int wait, int timeout) {
  return MsIGetAltIpadr(My(), name, n6, a6, n4, a4, wait, timeout, nullptr, nullptr);
}
int MsRGetAltIpadr(int handle, const char *name, int *n6, NI_NODEADDR **a6, int *n4, unsigned char **a4, int wait,
                   int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsIGetAltIpadr(c, name, n6, a6, n4, a4, wait, timeout, nullptr, nullptr); });
}
int MsGetAltIpadrBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetAltIpadr(My(), name, nullptr, nullptr, nullptr, nullptr, 0, 0, buffer, length);
}

// ---- services ------------------------------------------------------------------------------

namespace {

// Set and delete of one service.
int ServiceRequest(MsConnection *conn, int opcode, const char *name, int service, int wait, int timeout,
                   unsigned char *buffer, int *length) {
  const bool set = opcode == MS_SET_PROPERTY;
  const char *func = set ? "MsISetService" : "MsIDelService";
  char t[MS_TEXT_LEN];
  Trc(set ? "%s: set service %s for %s\n" : "%s: delete service %s for %s\n", func, MsServiceText(service, t),
      WhoOrMyself(name));
  // 51 zeroed bytes: property header, a count of 1 at 48, the service as one byte at 50, so a
  // service above 255 keeps only its low byte.
  unsigned char req[51] = {};
  PropHeader(req, opcode, name, MS_PROPERTY_SERVICE);
  KuvPutBe16(req + 48, 1);
  req[50] = static_cast<unsigned char>(service);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, opcode, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (Got(rc, wait, buffer, length, reply))
    Trc(set ? "%s : service %d set succesfully\n" : "%s : service %d deleted succesfully\n", func, service);
  return rc;
}

} // namespace

// Reads the 16-bit service count at 48 and copies at most cap service bytes from 50. Example: the
// server reports 5 and cap is 3, so 3 bytes are copied and *count is 3. Without a buffer or with
// cap 0 *count is 0, whatever the server reported.
int MsIParseServiceReply(const unsigned char *reply, int len, int cap, int *count, unsigned char *services) {
  if (reply == nullptr || len < 50)
    return MSOP_EINVAL;
  const int said = static_cast<int>(KuvGetBe16(reply + 48));
  if (said > len - 50)
    return MSOP_EINVAL;
  int n = services != nullptr && cap > 0 ? (said < cap ? said : cap) : 0;
  if (n > 0)
    memcpy(services, reply + 50, static_cast<size_t>(n));
  *count = n;
  return KUV_O_K;
}

int MsISetService(MsConnection *conn, const char *name, int service, int wait, int timeout, unsigned char *buffer,
                  int *length) {
  return ServiceRequest(conn, MS_SET_PROPERTY, name, service, wait, timeout, buffer, length);
}
int MsSetService(const char *name, int service, int wait, int timeout) {
  return MsISetService(My(), name, service, wait, timeout, nullptr, nullptr);
}
int MsRSetService(int handle, const char *name, int service, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsISetService(c, name, service, wait, timeout, nullptr, nullptr); });
}
int MsSetServiceBuf(const char *name, int service, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetService(My(), name, service, 0, 0, buffer, length);
}
int MsIDelService(MsConnection *conn, const char *name, int service, int wait, int timeout, unsigned char *buffer,
                  int *length) {
  return ServiceRequest(conn, MS_DEL_PROPERTY, name, service, wait, timeout, buffer, length);
}
int MsDelService(const char *name, int service, int wait, int timeout) {
  return MsIDelService(My(), name, service, wait, timeout, nullptr, nullptr);
}
int MsRDelService(int handle, const char *name, int service, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelService(c, name, service, wait, timeout, nullptr, nullptr); });
}
int MsDelServiceBuf(const char *name, int service, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDelService(My(), name, service, 0, 0, buffer, length);
}

int MsIGetService(MsConnection *conn, const char *name, int cap, int *count, unsigned char *services, int wait,
                  int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsIGetService";
  Trc("%s: get services for %s (max_serv=%d)\n", func, WhoOrMyself(name), cap);
  unsigned char req[48] = {};
  PropHeader(req, MS_GET_PROPERTY, name, MS_PROPERTY_SERVICE);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_PROPERTY, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  int n = 0;
  if (MsIParseServiceReply(reply, rlen, cap, &n, services) != KUV_O_K)
    return BadReply(func, rlen);
  // The trace shows the server's count, which may be more than the copied n.
  Trc("%s : got %d (max=%d) services\n", func, static_cast<int>(KuvGetBe16(reply + 48)), cap);
  for (int i = 0; i < n; ++i)
    Trc("%s : received service %d\n", func, services[i]);
  if (count != nullptr)
    *count = n;
  return KUV_O_K;
}
int MsGetService(const char *name, int cap, int *count, unsigned char *services, int wait, int timeout) {
  return MsIGetService(My(), name, cap, count, services, wait, timeout, nullptr, nullptr);
}
int MsRGetService(int handle, const char *name, int cap, int *count, unsigned char *services, int wait,
                  int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsIGetService(c, name, cap, count, services, wait, timeout, nullptr, nullptr); });
}
int MsGetServiceBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetService(My(), name, 0, nullptr, nullptr, 0, 0, buffer, length);
}

// ---- TCP information -----------------------------------------------------------------------

namespace {

// Text, delete and read requests: property type 8 with a length and the number 1.
int TcpInfoRequest(unsigned char *req, int opcode, const char *name, const char *text, int n) {
  // Request: property header, text length at 48, the number 1 at 52, text at 56; returns 56 + n.
  // Delete and read pass no text and n 0.
  PropHeader(req, opcode, name, MS_PROPERTY_INFO);
  KuvPutBe32(req + 48, static_cast<uint32_t>(n));
  KuvPutBe32(req + 52, 1);
  MsCpToNet(reinterpret_cast<char *>(req + 56), n, nullptr, text, n);
  return 56 + n;
}

// A text the set calls take: MSOP_EINVAL for none or one of 4000 characters and more.
int TcpInfoLength(const char *text, int *n) {
  // strnlen stops one past the limit, so an overlong text is found without reading all of it.
  if (text == nullptr)
    return MSOP_EINVAL;
  *n = static_cast<int>(strnlen(text, MS_TCPINFO_MAX + 1));
  return *n > MS_TCPINFO_MAX ? MSOP_EINVAL : KUV_O_K;
}

} // namespace

// A reply is taken only when the number at 52 is 1 and the length at 48 is 1 to MS_TCPINFO_MAX and
// fits the reply; an empty text is refused.
int MsIParseTcpInfoReply(const unsigned char *reply, int len, const unsigned char **text, int *text_len) {
  static const char func[] = "MsIGetTcpInfo";
  if (reply == nullptr || len < 56)
    return MSOP_EINVAL;
  const int type = GetInt32(reply + 52);
  if (type != 1) {
    Trc("%s: received unexpected type %d,%s (%d)\n", func, type, ErrName(MSOP_EINVAL), MSOP_EINVAL);
    return MSOP_EINVAL;
  }
  const int n = GetInt32(reply + 48);
  if (n < 1 || n > MS_TCPINFO_MAX || n > len - 56)
    return MSOP_EINVAL;
  *text = reply + 56;
  *text_len = n;
  return KUV_O_K;
}

int MsISetTcpInfo(MsConnection *conn, const char *text, int wait, int timeout) {
  static const char func[] = "MsISetTcpInfo";
  int n = 0;
  if (TcpInfoLength(text, &n) != KUV_O_K)
    return MSOP_EINVAL;
  unsigned char req[56 + MS_TCPINFO_MAX];
  const int len = TcpInfoRequest(req, MS_SET_PROPERTY, nullptr, text, n);
  unsigned char *reply = nullptr;
  int rlen = 0;
  // kAlwaysRequest: a non-waiting call with the one-way time-out still goes as a request.
  int rc = Exchange(conn, func, MS_SET_PROPERTY, req, len, wait, timeout, nullptr, nullptr, &reply, &rlen,
                    kAlwaysRequest);
  if (Got(rc, wait, nullptr, nullptr, reply))
    Trc("%s : tcp information set succesfully\n", func);
  return rc;
}
int MsIDelTcpInfo(MsConnection *conn, int wait, int timeout) {
  static const char func[] = "MsIDelTcpInfo";
  unsigned char req[56];
  const int len = TcpInfoRequest(req, MS_DEL_PROPERTY, nullptr, nullptr, 0);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_DEL_PROPERTY, req, len, wait, timeout, nullptr, nullptr, &reply, &rlen,
                    kAlwaysRequest);
  if (Got(rc, wait, nullptr, nullptr, reply))
    Trc("%s : tcp information deleted succesfully\n", func);
  return rc;
}

namespace {

// An empty text deletes the information.
int SetTcpInfoOn(MsConnection *conn, const char *text, int wait, int timeout) {
  // text is not null here, since both callers pass it through TcpInfoLength first.
  return *text == '\0' ? MsIDelTcpInfo(conn, wait, timeout) : MsISetTcpInfo(conn, text, wait, timeout);
}

} // namespace

int MsSetTcpInfo(const char *text, int wait, int timeout) {
  int n = 0;
  if (TcpInfoLength(text, &n) != KUV_O_K)
    return MSOP_EINVAL;
  // The length check comes before the empty-text test, so a null text never reaches the
  // dereference.
  return SetTcpInfoOn(My(), text, wait, timeout);
}
int MsRSetTcpInfo(int handle, const char *text, int wait, int timeout) {
  int n = 0;
  if (TcpInfoLength(text, &n) != KUV_O_K)
    return MSOP_EINVAL;
  return OnHandle(handle, [&](MsConnection *c) { return SetTcpInfoOn(c, text, wait, timeout); });
}
int MsDelTcpInfo(int wait, int timeout) { return MsIDelTcpInfo(My(), wait, timeout); }
int MsRDelTcpInfo(int handle, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelTcpInfo(c, wait, timeout); });
}

int MsIGetTcpInfo(MsConnection *conn, const char *name, char **text, int wait, int timeout) {
  static const char func[] = "MsIGetTcpInfo";
  if (text != nullptr)
    *text = nullptr;
  unsigned char req[56];
  const int len = TcpInfoRequest(req, MS_GET_PROPERTY, name, nullptr, 0);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_PROPERTY, req, len, wait, timeout, nullptr, nullptr, &reply, &rlen,
                    kAlwaysRequest);
  if (!Got(rc, wait, nullptr, nullptr, reply))
    return rc;
  Trc("%s : tcp information got succesfully\n", func);
  const unsigned char *src = nullptr;
  int n = 0;
  if (MsIParseTcpInfoReply(reply, rlen, &src, &n) != KUV_O_K)
    return BadReply(func, rlen);
  // The text is malloc'd with its terminator; the caller frees it, or it is freed here when no
  // text pointer was given.
  char *p = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
  if (p == nullptr) {
    Trc("%s : failed %s (%d)\n", func, ErrName(MSOP_NOMEM), MSOP_NOMEM);
    return MSOP_NOMEM;
  }
  GetText(p, n + 1, src, n);
  Trc("%s: tcpinfo\n%s\n", func, p);
  if (text != nullptr)
    *text = p;
  else
    free(p);
  return KUV_O_K;
}
int MsGetTcpInfo(const char *name, char **text, int wait, int timeout) {
  // text is required here, though the worker accepts null.
  if (text == nullptr)
    return MSOP_EINVAL;
  return MsIGetTcpInfo(My(), name, text, wait, timeout);
}
int MsRGetTcpInfo(int handle, const char *name, char **text, int wait, int timeout) {
  if (text == nullptr)
    return MSOP_EINVAL;
  return OnHandle(handle, [&](MsConnection *c) { return MsIGetTcpInfo(c, name, text, wait, timeout); });
}

// ---- profile values ------------------------------------------------------------------------

int MsIParseProfileReply(const unsigned char *reply, int len, char *value, int cap, int *value_len, int *full_len) {
  // Value length at 152 and value at 156 of the reply; the copy is cut to cap - 1 while *full_len
  // keeps the server's length, so a caller can see the cut. Example: a 40-byte value and cap 32
  // give 31 bytes copied, *value_len 31 and *full_len 40.
  if (reply == nullptr || len < 156 || value == nullptr || cap < 1)
    return MSOP_EINVAL;
  const int said = GetInt32(reply + 152);
  if (said < 0 || said > len - 156)
    return MSOP_EINVAL;
  const int n = said < cap - 1 ? said : cap - 1;
  GetText(value, cap, reply + 156, n);
  *value_len = n;
  *full_len = said;
  return KUV_O_K;
}

int MsISetProfileValue(MsConnection *conn, const char *name, const char *value, int wait, int timeout,
                       unsigned char *buffer, int *length) {
  static const char func[] = "MsISetProfileValue";
  if (name == nullptr || value == nullptr) {
    Trc("%s: name or value not defined\n", func);
    return MSEINVAL;
  }
  // strnlen is bounded one past the maximum; the full strlen runs only on the refused path, for
  // the trace.
  const int nl = static_cast<int>(strnlen(name, MS_PROFILE_NAME_MAX + 1));
  if (nl > MS_PROFILE_NAME_MAX) {
    Trc("%s: name exceeds maximum length (len=%d, max=%d)\n", func, static_cast<int>(strlen(name)),
        MS_PROFILE_NAME_MAX);
    return MSEINVAL;
  }
  const int vl = static_cast<int>(strnlen(value, MS_PROFILE_VALUE_MAX + 1));
  if (vl > MS_PROFILE_VALUE_MAX) {
    Trc("%s: value exceeds maximum length (len=%d, max=%d)\n", func, static_cast<int>(strlen(value)),
        MS_PROFILE_VALUE_MAX);
    return MSEINVAL;
  }
  // Layout: property header, name length at 48, name from 52 up to 151, value length at 152, value
  // from 156; zeros fill the gaps.
  unsigned char req[158 + MS_PROFILE_VALUE_MAX] = {};
  PropHeader(req, MS_SET_PROPERTY, nullptr, MS_PROPERTY_PARAM);
  KuvPutBe32(req + 48, static_cast<uint32_t>(nl));
  MsCpToNet(reinterpret_cast<char *>(req + 52), nl, nullptr, name, nl);
  KuvPutBe32(req + 152, static_cast<uint32_t>(vl));
  MsCpToNet(reinterpret_cast<char *>(req + 156), vl, nullptr, value, vl);
  unsigned char *reply = nullptr;
  int rlen = 0;
  // 158 + vl bytes go out: the value and two zero bytes behind it.
  int rc = Exchange(conn, func, MS_SET_PROPERTY, req, 158 + vl, wait, timeout, buffer, length, &reply, &rlen);
  if (Got(rc, wait, buffer, length, reply))
    Trc("%s : %s=%s set succesfully\n", func, name, value);
  return rc;
}
int MsSetProfileValue(const char *name, const char *value, int wait, int timeout) {
  return MsISetProfileValue(My(), name, value, wait, timeout, nullptr, nullptr);
}
int MsRSetProfileValue(int handle, const char *name, const char *value, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsISetProfileValue(c, name, value, wait, timeout, nullptr, nullptr); });
}
int MsSetProfileValueBuf(const char *name, const char *value, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetProfileValue(My(), name, value, 0, 0, buffer, length);
}

int MsIGetProfileValue(MsConnection *conn, const char *name, char *value, int *value_len, int wait, int timeout,
                       unsigned char *buffer, int *length) {
  static const char func[] = "MsIGetProfileValue";
  if (name == nullptr || value == nullptr || value_len == nullptr) {
    Trc("%s: name,value or valuelen not defined\n", func);
    return MSEINVAL;
  }
  // A buffer without room for the terminator cannot take any value.
  if (*value_len < 1) {
    // *value_len is in and out: the buffer's capacity on entry, the copied length on return.
    Trc("%s: value buffer of %d bytes\n", func, *value_len);
    return MSEINVAL;
  }
  const int nl = static_cast<int>(strnlen(name, MS_PROFILE_NAME_MAX + 1));
  if (nl > MS_PROFILE_NAME_MAX) {
    Trc("%s: name exceeds maximum length (len=%d, max=%d)\n", func, static_cast<int>(strlen(name)),
        MS_PROFILE_NAME_MAX);
    return MSEINVAL;
  }
  // 154 bytes: the name part and a zero value length at 152.
  unsigned char req[154] = {};
  PropHeader(req, MS_GET_PROPERTY, nullptr, MS_PROPERTY_PARAM);
  KuvPutBe32(req + 48, static_cast<uint32_t>(nl));
  MsCpToNet(reinterpret_cast<char *>(req + 52), nl, nullptr, name, nl);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_PROPERTY, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  int n = 0, said = 0;
  if (MsIParseProfileReply(reply, rlen, value, *value_len, &n, &said) != KUV_O_K)
    return BadReply(func, rlen);
  *value_len = n;
  Trc("%s : %s=%s (%d/%d) get succesfully\n", func, name, value, said, n);
  return KUV_O_K;
}
int MsGetProfileValue(const char *name, char *value, int *value_len, int wait, int timeout) {
  return MsIGetProfileValue(My(), name, value, value_len, wait, timeout, nullptr, nullptr);
}
int MsRGetProfileValue(int handle, const char *name, char *value, int *value_len, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsIGetProfileValue(c, name, value, value_len, wait, timeout, nullptr, nullptr); });
}
int MsGetProfileValueBuf(const char *name, char *value, int *value_len, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetProfileValue(My(), name, value, value_len, 0, 0, buffer, length);
}

int MsGetState(char *value, int *value_len, int wait, int timeout) {
  return MsIGetProfileValue(My(), "ms_state", value, value_len, wait, timeout, nullptr, nullptr);
}
int MsRGetState(int handle, char *value, int *value_len, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetProfileValue(c, "ms_state", value, value_len, wait, timeout, nullptr, nullptr);
  });
}

namespace {

// A profile value read as a decimal number: the read's result.
int ProfileNumber(MsConnection *conn, const char *name, int wait, int timeout, int *number) {
  // Reads a profile value and turns it into a number with atoi, so a value that is no number gives
  // 0; *number is set only for a waited success.
  char value[32] = "";
  int n = sizeof value;
  int rc = MsIGetProfileValue(conn, name, value, &n, wait, timeout, nullptr, nullptr);
  if (rc == KUV_O_K && wait)
    *number = atoi(value);
  return rc;
}

int SystemSuspendedOn(MsConnection *conn, unsigned char *flag) {
  int number = 0;
  // Always waits with no limit, whatever the caller's own wishes.
  int rc = ProfileNumber(conn, "ms_suspended", 1, -1, &number);
  if (rc == KUV_O_K)
    *flag = static_cast<unsigned char>(number);
  return rc;
}

int SubsystemActiveOn(MsConnection *conn, int wait, int timeout, unsigned char *flag) {
  *flag = 0;
  int number = 0;
  int rc = ProfileNumber(conn, "ms_subsystem_state", wait, timeout, &number);
  if (rc == KUV_O_K && number == 1)
    *flag = 1;
  return rc;
}

} // namespace

int MsIsSystemSuspended(unsigned char *flag) {
  if (flag == nullptr)
    return MSOP_EINVAL;
  return SystemSuspendedOn(My(), flag);
}
int MsRIsSystemSuspended(int handle, unsigned char *flag) {
  if (flag == nullptr)
    return MSOP_EINVAL;
  return OnHandle(handle, [&](MsConnection *c) { return SystemSuspendedOn(c, flag); });
}
int MsActivateSubsystem(int wait, int timeout) {
  // Activation and visibility each write "1" to their own profile name.
  return MsISetProfileValue(My(), "ms_subsystem_state", "1", wait, timeout, nullptr, nullptr);
}
int MsRActivateSubsystem(int handle, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetProfileValue(c, "ms_subsystem_state", "1", wait, timeout, nullptr, nullptr);
  });
}
int MsSwitchExternalVisibility(int wait, int timeout) {
  return MsISetProfileValue(My(), "ms_subsystem_ext_visible", "1", wait, timeout, nullptr, nullptr);
}
int MsRSwitchExternalVisibility(int handle, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetProfileValue(c, "ms_subsystem_ext_visible", "1", wait, timeout, nullptr, nullptr);
  });
}
int MsIsSubsystemActive(int wait, int timeout, unsigned char *flag) {
  if (flag == nullptr)
    return MSOP_EINVAL;
  return SubsystemActiveOn(My(), wait, timeout, flag);
}
int MsRIsSubsystemActive(int handle, int wait, int timeout, unsigned char *flag) {
  return OnHandle(handle, [&](MsConnection *c) {
    if (flag == nullptr)
      return MSOP_EINVAL;
    return SubsystemActiveOn(c, wait, timeout, flag);
  });
}

// ---- counters ------------------------------------------------------------------------------

int MsIParseCounterReply(const unsigned char *reply, int len, int opcode, char *uuid, int *first, int *second) {
  // The id at 4 (MS_UUID_LEN bytes converted from the wire, no terminator added) and the number at
  // 44; a get reply also needs its second number at 48, so 52 bytes.
  if (reply == nullptr || len < (opcode == MS_COUNTER_GET ? 52 : 48))
    return MSOP_EINVAL;
  MsCpFromNet(uuid, MS_UUID_LEN, nullptr, reinterpret_cast<const char *>(reply + 4), MS_UUID_LEN);
  *first = GetInt32(reply + 44);
  *second = opcode == MS_COUNTER_GET ? GetInt32(reply + 48) : 0;
  return KUV_O_K;
}

// Counter list reply: first number at 44, announced entry count at 48, entries from 52, each
// MS_COUNTER_ENTRY_LEN bytes beginning with its id. The ids are converted in place, so reply must
// be writable.
int MsIParseCounterList(unsigned char *reply, int len, int *first, int *said, int *count, unsigned char **entries) {
  if (reply == nullptr || len < 52)
    return MSOP_EINVAL;
  // held is the number of entries the reply's length allows, (len - 4) / MS_COUNTER_ENTRY_LEN - 1;
  // *count is then the announced count, at most held and never below 0.
  const int held = (len - 4) / MS_COUNTER_ENTRY_LEN - 1;
  *first = GetInt32(reply + 44);
  *said = GetInt32(reply + 48);
  for (int i = 0; i < held; ++i) {
    char *uuid = reinterpret_cast<char *>(reply + 52 + MS_COUNTER_ENTRY_LEN * i);
    char plain[MS_UUID_LEN];
    // Each id is converted into plain and copied back over its wire form.
    MsCpFromNet(plain, MS_UUID_LEN, nullptr, uuid, MS_UUID_LEN);
    memcpy(uuid, plain, MS_UUID_LEN);
  }
  *count = *said < held ? (*said > 0 ? *said : 0) : held;
  *entries = reply + 52;
  return KUV_O_K;
}

namespace {

struct CounterOp {
  int opcode;
  const char *func;
  const char *negative; // the line for a negative value, or null when there is no value
  const char *received;
};

// Indexed by opcode minus MS_COUNTER_CREATE, so the rows must stay in opcode order: create,
// delete, increment, decrement, register, get.
const CounterOp kCounterOps[] = {
    {MS_COUNTER_CREATE, "MsCreateCounter", "%s: init = %d\n", "%s : received counter id %.40s (#%d)\n"},
    {MS_COUNTER_DELETE, "MsDeleteCounter", nullptr, "%s : received counter id %.40s (#%d)\n"},
    {MS_COUNTER_INCREMENT, "MsIncrementCounter", "%s: step = %d\n", "%s : received counter id >%.40s< (%d)\n"},
    {MS_COUNTER_DECREMENT, "MsDecrementCounter", "%s: step = %d\n", "%s : received counter id >%.40s< (%d)\n"},
    {MS_COUNTER_REGISTER, "MsRegisterCounter", "%s: thrshold = %d\n", "%s : received counter id >%.40s< (%d)\n"},
    {MS_COUNTER_GET, "MsGetCounter", nullptr, "%s : received counter id %.40s (%d/%d)\n"},
};

// Opcodes 36 to 41: checks, the 52-byte request, the uuid written back.
int Counter(MsConnection *conn, int opcode, char *uuid, int value, int option, int *first, int *second, int wait,
            int timeout, unsigned char *buffer, int *length) {
  // opcode always comes from the MsI wrappers below, each naming one row of the table.
  const CounterOp &op = kCounterOps[opcode - MS_COUNTER_CREATE];
  if (uuid == nullptr) {
    Trc("%s: uuid = NULL\n", op.func);
    return MSOP_EINVAL;
  }
  // The id may have up to MS_UUID_LEN characters; it goes out converted at 4, zero-padded to
  // MS_UUID_LEN bytes.
  const int n = static_cast<int>(strnlen(uuid, MS_UUID_LEN + 1));
  if (n > MS_UUID_LEN) {
    Trc("%s: uuid %s too large\n", op.func, uuid);
    return MSOP_EINVAL;
  }
  // Create, increment, decrement and register refuse a negative value; delete and get carry none
  // and send 0 at 44.
  if (op.negative != nullptr && value < 0) {
    Trc(op.negative, op.func, value);
    return MSOP_EINVAL;
  }
  unsigned char req[52] = {};
  OpHeader(req, opcode, 1, 1);
  MsCpToNet(reinterpret_cast<char *>(req + 4), MS_UUID_LEN, nullptr, uuid, n);
  KuvPutBe32(req + 44, static_cast<uint32_t>(op.negative != nullptr ? value : 0));
  // Only create sends the option, as one byte at 51.
  if (opcode == MS_COUNTER_CREATE)
    req[51] = static_cast<unsigned char>(option);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, op.func, opcode, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  char id[MS_UUID_LEN];
  int a = 0, b = 0;
  // A reply too short for its numbers turns the success into MSOP_EINVAL.
  if (Got(rc, wait, buffer, length, reply) && MsIParseCounterReply(reply, rlen, opcode, id, &a, &b) != KUV_O_K)
    rc = BadReply(op.func, rlen);
  if (rc != KUV_O_K && wait && !Filled(buffer, length)) {
    // A failed read leaves no stale numbers behind.
    if (first != nullptr)
      *first = 0;
    if (second != nullptr)
      *second = 0;
  }
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  // The id from the reply overwrites the caller's uuid: MS_UUID_LEN bytes, no terminator added, so
  // the caller's buffer must hold that many.
  memcpy(uuid, id, MS_UUID_LEN);
  if (opcode == MS_COUNTER_GET) {
    if (first != nullptr)
      *first = a;
    if (second != nullptr)
      *second = b;
    // Get traces both numbers; the others only the first.
    Trc(op.received, op.func, uuid, a, b);
  } else {
    Trc(op.received, op.func, uuid, a);
  }
  return KUV_O_K;
}

} // namespace

int MsICreateCounter(MsConnection *conn, char *uuid, int init, int option, int wait, int timeout,
                     unsigned char *buffer, int *length) {
  return Counter(conn, MS_COUNTER_CREATE, uuid, init, option, nullptr, nullptr, wait, timeout, buffer, length);
}
int MsCreateCounter(char *uuid, int init, int option, int wait, int timeout) {
  return MsICreateCounter(My(), uuid, init, option, wait, timeout, nullptr, nullptr);
}
int MsRCreateCounter(int handle, char *uuid, int init, int option, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsICreateCounter(c, uuid, init, option, wait, timeout, nullptr, nullptr); });
}
int MsCreateCounterBuf(char *uuid, int init, int option, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsICreateCounter(My(), uuid, init, option, 0, 0, buffer, length);
}
int MsIDeleteCounter(MsConnection *conn, char *uuid, int wait, int timeout, unsigned char *buffer, int *length) {
  return Counter(conn, MS_COUNTER_DELETE, uuid, 0, 0, nullptr, nullptr, wait, timeout, buffer, length);
}
int MsDeleteCounter(char *uuid, int wait, int timeout) {
  return MsIDeleteCounter(My(), uuid, wait, timeout, nullptr, nullptr);
}
int MsRDeleteCounter(int handle, char *uuid, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDeleteCounter(c, uuid, wait, timeout, nullptr, nullptr); });
}
int MsDeleteCounterBuf(char *uuid, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDeleteCounter(My(), uuid, 0, 0, buffer, length);
}
int MsIIncrementCounter(MsConnection *conn, char *uuid, int step, int wait, int timeout, unsigned char *buffer,
                        int *length) {
  return Counter(conn, MS_COUNTER_INCREMENT, uuid, step, 0, nullptr, nullptr, wait, timeout, buffer, length);
}
int MsIncrementCounter(char *uuid, int step, int wait, int timeout) {
  return MsIIncrementCounter(My(), uuid, step, wait, timeout, nullptr, nullptr);
}
int MsRIncrementCounter(int handle, char *uuid, int step, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIIncrementCounter(c, uuid, step, wait, timeout, nullptr, nullptr); });
}
int MsIncrementCounterBuf(char *uuid, int step, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIIncrementCounter(My(), uuid, step, 0, 0, buffer, length);
}
int MsIDecrementCounter(MsConnection *conn, char *uuid, int step, int wait, int timeout, unsigned char *buffer,
                        int *length) {
  return Counter(conn, MS_COUNTER_DECREMENT, uuid, step, 0, nullptr, nullptr, wait, timeout, buffer, length);
}
int MsDecrementCounter(char *uuid, int step, int wait, int timeout) {
  return MsIDecrementCounter(My(), uuid, step, wait, timeout, nullptr, nullptr);
}
int MsRDecrementCounter(int handle, char *uuid, int step, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDecrementCounter(c, uuid, step, wait, timeout, nullptr, nullptr); });
}
int MsDecrementCounterBuf(char *uuid, int step, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDecrementCounter(My(), uuid, step, 0, 0, buffer, length);
}
int MsIRegisterCounter(MsConnection *conn, char *uuid, int threshold, int wait, int timeout, unsigned char *buffer,
                       int *length) {
  return Counter(conn, MS_COUNTER_REGISTER, uuid, threshold, 0, nullptr, nullptr, wait, timeout, buffer, length);
}
int MsRegisterCounter(char *uuid, int threshold, int wait, int timeout) {
  return MsIRegisterCounter(My(), uuid, threshold, wait, timeout, nullptr, nullptr);
}
int MsRRegisterCounter(int handle, char *uuid, int threshold, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIRegisterCounter(c, uuid, threshold, wait, timeout, nullptr, nullptr); });
}
int MsRegisterCounterBuf(char *uuid, int threshold, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIRegisterCounter(My(), uuid, threshold, 0, 0, buffer, length);
}
int MsIGetCounter(MsConnection *conn, char *uuid, int *first, int *second, int wait, int timeout,
                  unsigned char *buffer, int *length) {
  return Counter(conn, MS_COUNTER_GET, uuid, 0, 0, first, second, wait, timeout, buffer, length);
}
int MsGetCounter(char *uuid, int *first, int *second, int wait, int timeout) {
  return MsIGetCounter(My(), uuid, first, second, wait, timeout, nullptr, nullptr);
}
int MsRGetCounter(int handle, char *uuid, int *first, int *second, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIGetCounter(c, uuid, first, second, wait, timeout, nullptr, nullptr); });
}
int MsGetCounterBuf(char *uuid, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetCounter(My(), uuid, nullptr, nullptr, 0, 0, buffer, length);
}

int MsILstCounter(MsConnection *conn, int *first, int *count, unsigned char **entries, int wait, int timeout,
                  unsigned char *buffer, int *length) {
  static const char func[] = "MsLstCounter";
  // The full form sends the 52 zeroed bytes.
  unsigned char req[52] = {};
  OpHeader(req, MS_COUNTER_LST, 1, 1);
  // The buffer form carries the operation header only.
  const int n = Filled(buffer, length) ? MS_OP_HDR_LEN : static_cast<int>(sizeof req);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_COUNTER_LST, req, n, wait, timeout, buffer, length, &reply, &rlen);
  int a = 0, said = 0, c = 0;
  unsigned char *e = nullptr;
  // *entries points into the reply, its ids converted in place, and holds until the connection's
  // next read.
  if (Got(rc, wait, buffer, length, reply) && MsIParseCounterList(reply, rlen, &a, &said, &c, &e) != KUV_O_K)
    rc = BadReply(func, rlen);
  if (rc != KUV_O_K && wait && !Filled(buffer, length)) {
    if (first != nullptr)
      *first = 0;
    if (count != nullptr)
      *count = 0;
  }
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  Trc("%s : received counter (%d/%d)\n", func, a, said);
  if (first != nullptr)
    *first = a;
  if (count != nullptr)
    *count = c;
  if (entries != nullptr)
    *entries = e;
  return KUV_O_K;
}
int MsLstCounter(int *first, int *count, unsigned char **entries, int wait, int timeout) {
  return MsILstCounter(My(), first, count, entries, wait, timeout, nullptr, nullptr);
}
int MsRLstCounter(int handle, int *first, int *count, unsigned char **entries, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsILstCounter(c, first, count, entries, wait, timeout, nullptr, nullptr); });
}
int MsLstCounterBuf(unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsILstCounter(My(), nullptr, nullptr, nullptr, 0, 0, buffer, length);
}

// ---- client administration -----------------------------------------------------------------

int MsIChangeMyIPAddress(MsConnection *conn, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait,
                         int timeout) {
  static const char func[] = "MsIChangeMyIPAddress";
  // 24 zeroed bytes, version 2: IPv4 at 4, IPv6 at 8; an absent address is sent as zeros.
  unsigned char req[24] = {};
  OpHeader(req, MS_CHANGE_IP, 2, 0);
  if (ipv4 != nullptr)
    memcpy(req + 4, ipv4, 4);
  if (ipv6 != nullptr)
    memcpy(req + 8, ipv6->addr, 16);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_CHANGE_IP, req, sizeof req, wait, timeout, nullptr, nullptr, &reply, &rlen);
  if (!Got(rc, wait, nullptr, nullptr, reply))
    return rc;
  if (ipv6 != nullptr)
    Trc("%s : change my IPv6 address to %s\n", func, NiAddrToStrStatic(ipv6, 1));
  if (ipv4 != nullptr)
    Trc("%s : change my IPv4 address to %s\n", func, V4Text(ipv4));
  return rc;
}
int MsChangeMyIPAddress(const NI_NODEADDR *ipv6, int wait, int timeout) {
  return MsIChangeMyIPAddress(My(), ipv6, MappedV4(ipv6), wait, timeout);
}
int MsRChangeMyIPAddress(int handle, const NI_NODEADDR *ipv6, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIChangeMyIPAddress(c, ipv6, MappedV4(ipv6), wait, timeout); });
}
int MsChangeMyIPAddress2(const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait, int timeout) {
  return MsIChangeMyIPAddress(My(), ipv6, ipv4, wait, timeout);
}
int MsRChangeMyIPAddress2(int handle, const NI_NODEADDR *ipv6, const unsigned char *ipv4, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIChangeMyIPAddress(c, ipv6, ipv4, wait, timeout); });
}
int MsChangeMyIPAddressV4(const unsigned char *ipv4, int wait, int timeout) {
  return MsIChangeMyIPAddress(My(), nullptr, ipv4, wait, timeout);
}
int MsRChangeMyIPAddressV4(int handle, const unsigned char *ipv4, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIChangeMyIPAddress(c, nullptr, ipv4, wait, timeout); });
}

int MsISendKeepalive(MsConnection *conn, int wait, int timeout, unsigned char msflag) {
  static const char func[] = "MsISendKeepalive";
  unsigned char req[MS_OP_HDR_LEN];
  OpHeader(req, MS_NOOP, 1, 0);
  unsigned char *reply = nullptr;
  int rlen = 0;
  // The caller's header flag, whatever the time-out.
  int rc = MsOpSendReceive(conn, MS_NOOP, req, sizeof req, &reply, &rlen, wait, timeout, msflag);
  if (rc != KUV_O_K) {
    if (wait)
      Trc("%s : failed %s (%d)\n", func, ErrName(rc), rc);
    return rc;
  }
  // The line follows any success, the non-waiting send included.
  Trc("%s : keepalive sent to message server\n", func);
  return rc;
}
int MsSendKeepalive(int wait, int timeout, unsigned char msflag) {
  return MsISendKeepalive(My(), wait, timeout, msflag);
}
int MsRSendKeepalive(int handle, int wait, int timeout, unsigned char msflag) {
  return OnHandle(handle, [&](MsConnection *c) { return MsISendKeepalive(c, wait, timeout, msflag); });
}

// The state is the low byte of the 16-bit field at 46.
int MsIParseNiTraceReply(const unsigned char *reply, int len, unsigned char *state) {
  if (reply == nullptr || len < 48)
    return MSOP_EINVAL;
  *state = static_cast<unsigned char>(KuvGetBe16(reply + 46));
  return KUV_O_K;
}

int MsISetGetNiTrace(MsConnection *conn, const char *name, int value, int set, unsigned char *state, int wait,
                     int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsSetGetNiTrace";
  unsigned char req[48] = {};
  OpHeader(req, MS_NITRACE_SETGET, 1, 0);
  PutClientName(req + 4, name);
  // Byte 45 chooses set (1) or read (0); byte 47 carries the new state, 1 for any nonzero value.
  req[45] = set != 0;
  req[47] = value != 0;
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_NITRACE_SETGET, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  // A set reply is not parsed; its reply code alone tells success.
  if (set) {
    Trc("%s : ni trace for %s switched %s \n", func, Who(name), value ? "on" : "off");
    return KUV_O_K;
  }
  unsigned char st = 0;
  if (MsIParseNiTraceReply(reply, rlen, &st) != KUV_O_K)
    return BadReply(func, rlen);
  if (state != nullptr)
    *state = st;
  Trc("%s : ni trace for %s is %s \n", func, Who(name), st ? "on" : "off");
  return KUV_O_K;
}
int MsSetNiTrace(const char *name, int value, int wait, int timeout) {
  return MsISetGetNiTrace(My(), name, value, 1, nullptr, wait, timeout, nullptr, nullptr);
}
int MsRSetNiTrace(int handle, const char *name, int value, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsISetGetNiTrace(c, name, value, 1, nullptr, wait, timeout, nullptr, nullptr); });
}
int MsSetNiTraceBuf(const char *name, int value, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetGetNiTrace(My(), name, value, 1, nullptr, 0, 0, buffer, length);
}
int MsGetNiTrace(const char *name, unsigned char *state, int wait, int timeout) {
  return MsISetGetNiTrace(My(), name, 0, 0, state, wait, timeout, nullptr, nullptr);
}
int MsRGetNiTrace(int handle, const char *name, unsigned char *state, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsISetGetNiTrace(c, name, 0, 0, state, wait, timeout, nullptr, nullptr); });
}
int MsGetNiTraceBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetGetNiTrace(My(), name, 0, 0, nullptr, 0, 0, buffer, length);
}

int MsIDiscClient(MsConnection *conn, const char *name, int wait, int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsDiscClient";
  // 164 zeroed bytes, version 4: header, client name at 4, zeros after it.
  unsigned char req[164] = {};
  OpHeader(req, MS_SERVER_DISC, 4, 0);
  PutClientName(req + 4, name);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SERVER_DISC, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (Got(rc, wait, buffer, length, reply))
    Trc("%s : %s disconnected succesfully\n", func, Who(name));
  return rc;
}
int MsDiscClient(const char *name, int wait, int timeout) {
  return MsIDiscClient(My(), name, wait, timeout, nullptr, nullptr);
}
int MsRDiscClient(int handle, const char *name, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDiscClient(c, name, wait, timeout, nullptr, nullptr); });
}
int MsDiscClientBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDiscClient(My(), name, 0, 0, buffer, length);
}

int MsIShutdownClient(MsConnection *conn, const char *name, int type, const char *reason, int wait, int timeout,
                      unsigned char *buffer, int *length) {
  static const char func[] = "MsIShutdownClient";
  // Indexed by type itself, so the order must follow the shutdown type values from
  // MS_SHUTDOWN_TYPE_HARD up.
  static const int opcodes[] = {MS_SERVER_SHUTDOWN, MS_SERVER_SOFT_SHUTDOWN, MS_SERVER_TEST_SOFT_SHUTDOWN};
  if (type < MS_SHUTDOWN_TYPE_HARD || type > MS_SHUTDOWN_TYPE_TEST_SOFT) {
    Trc("%s: unknown shutdown type (%d)\n", func, type);
    return MSOP_EINVAL;
  }
  // strnlen stops at 1025, so an overlong reason is found without reading all of it.
  const int rl = reason != nullptr ? static_cast<int>(strnlen(reason, 1025)) : 0;
  if (rl > 1024)
    return MSOP_EINVAL;
  unsigned char req[167 + 1024] = {};
  OpHeader(req, opcodes[type], 4, 0);
  PutClientName(req + 4, name);
  // Without a reason 164 bytes go out; with one, its 16-bit length at 164, the text at 166 and one
  // zero byte after it, so a 10-character reason makes 167 + 10 = 177 bytes.
  int n = 164;
  if (rl > 0) {
    KuvPutBe16(req + 164, static_cast<unsigned>(rl));
    MsCpToNet(reinterpret_cast<char *>(req + 166), rl, nullptr, reason, rl);
    n = 167 + rl;
  }
  unsigned char *reply = nullptr;
  int rlen = 0;
  // kOwnFailLine keeps Exchange silent, so the failure line below is the only one.
  int rc = Exchange(conn, func, opcodes[type], req, n, wait, timeout, buffer, length, &reply, &rlen, kOwnFailLine);
  if (wait && rc != KUV_O_K)
    Trc("%s : failed (rc=%s)\n", func, ErrName(rc));
  else if (Got(rc, wait, buffer, length, reply))
    Trc("%s : %s sent shutdown succesfully\n", func, Who(name));
  return rc;
}
int MsShutdownClient(const char *name, int type, const char *reason, int wait, int timeout) {
  return MsIShutdownClient(My(), name, type, reason, wait, timeout, nullptr, nullptr);
}
int MsRShutdownClient(int handle, const char *name, int type, const char *reason, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsIShutdownClient(c, name, type, reason, wait, timeout, nullptr, nullptr); });
}
int MsShutdownClientBuf(const char *name, int type, const char *reason, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIShutdownClient(My(), name, type, reason, 0, 0, buffer, length);
}

// ---- server queries ------------------------------------------------------------------------

int MsIParseDumpReply(const unsigned char *reply, int len, char *dst, int *text_len) {
  // The text is all of the reply behind its header, cut to MS_DUMP_TEXT_MAX.
  if (reply == nullptr || len < MS_OP_HDR_LEN)
    return MSOP_EINVAL;
  int n = len - MS_OP_HDR_LEN;
  if (n > MS_DUMP_TEXT_MAX)
    n = MS_DUMP_TEXT_MAX;
  GetText(dst, MS_DUMP_TEXT_MAX + 1, reply + MS_OP_HDR_LEN, n);
  *text_len = n;
  return KUV_O_K;
}

int MsIDump(MsConnection *conn, const char *name, int server, int action, int type, char **text, int *text_len,
            int wait, int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsDump";
  const int nl = name != nullptr ? static_cast<int>(strnlen(name, MS_NAME_LEN + 1)) : 0;
  if (nl > MS_NAME_LEN) {
    Trc("%s: name too large (%d / %d)\n", func, static_cast<int>(strlen(name)), MS_NAME_LEN);
    return MSOP_EINVAL;
  }
  // Actions outside 1 to 27 get their own code, MSOP_UNKNOWN_DUMP_REQ.
  if (action < 1 || action > 27) {
    Trc("%s: unknown action %d\n", func, action);
    return MSOP_UNKNOWN_DUMP_REQ;
  }
  unsigned char req[52] = {};
  OpHeader(req, MS_DUMP_INFO, 1, 1);
  req[4] = static_cast<unsigned char>(type);
  // A name picks the client and sets the server field to 0xffff; without one the server number
  // goes there. Type sits at 4, action at 10, name at 12.
  KuvPutBe16(req + 8, nl > 0 ? 0xffffu : static_cast<unsigned>(server));
  KuvPutBe16(req + 10, static_cast<unsigned>(action));
  if (nl > 0)
    PutClientName(req + 12, name);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_DUMP_INFO, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  int n = 0;
  // A reply that passed Got holds at least the header, so this parse cannot fail; the text goes to
  // dump_tmp, valid until the next dump.
  MsIParseDumpReply(reply, rlen, dump_tmp, &n);
  if (n > 0)
    Trc("%s: %s\n", func, dump_tmp);
  if (text != nullptr)
    *text = dump_tmp;
  if (text_len != nullptr)
    *text_len = n;
  return KUV_O_K;
}
int MsDump(const char *name, int server, int action, char **text, int *text_len, int wait, int timeout) {
  // The plain forms use type 2.
  return MsIDump(My(), name, server, action, 2, text, text_len, wait, timeout, nullptr, nullptr);
}
int MsRDump(int handle, const char *name, int server, int action, char **text, int *text_len, int wait,
            int timeout) {
  return MsRDump2(handle, name, server, action, 2, text, text_len, wait, timeout);
}
int MsDumpBuf(const char *name, int server, int action, unsigned char *buffer, int *length) {
  return MsDump2Buf(name, server, action, 2, buffer, length);
}
int MsDump2(const char *name, int server, int action, int type, char **text, int *text_len, int wait, int timeout) {
  return MsIDump(My(), name, server, action, type, text, text_len, wait, timeout, nullptr, nullptr);
}
int MsRDump2(int handle, const char *name, int server, int action, int type, char **text, int *text_len, int wait,
             int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIDump(c, name, server, action, type, text, text_len, wait, timeout, nullptr, nullptr);
  });
}
int MsDump2Buf(const char *name, int server, int action, int type, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDump(My(), name, server, action, type, nullptr, nullptr, 0, 0, buffer, length);
}

int MsIGetJ2EEClusterStatistics(MsConnection *conn, char *buffer, int capacity) {
  static const char func[] = "MsGetJ2EEClusterStatistics";
  if (buffer == nullptr || capacity <= 0)
    return MSEINVAL;
  char *text = nullptr;
  int n = 0;
  // Waits without limit; the text is dump_tmp, shared with every MsIDump caller.
  int rc = MsIDump(conn, nullptr, 0, MS_DUMP_J2EE_CLUSTER_STAT, 2, &text, &n, 1, -1, nullptr, nullptr);
  if (rc != KUV_O_K) {
    Trc("%s : failed %s (%d)\n", func, ErrName(rc), rc);
    return rc;
  }
  // Always terminated: the caller has no other way to find the end.
  if (n > capacity - 1)
    n = capacity - 1;
  memcpy(buffer, text, static_cast<size_t>(n));
  buffer[n] = '\0';
  return KUV_O_K;
}
int MsGetJ2EEClusterStatistics(char *buffer, int capacity) {
  return MsIGetJ2EEClusterStatistics(My(), buffer, capacity);
}
int MsRGetJ2EEClusterStatistics(int handle, char *buffer, int capacity) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIGetJ2EEClusterStatistics(c, buffer, capacity); });
}

int MsIReloadFile(MsConnection *conn, int type, int wait, int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsReloadFile";
  // Only the low byte counts; it must lie in 1 to 15 and goes out at 4 of an 8-byte request.
  const int t = type & 0xff;
  if (t < 1 || t > 15) {
    Trc("%s: unknown reload type %d\n", func, type);
    return MSOP_EINVAL;
  }
  unsigned char req[8] = {};
  OpHeader(req, MS_FILE_RELOAD, 1, 1);
  req[4] = static_cast<unsigned char>(t);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_FILE_RELOAD, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (Got(rc, wait, buffer, length, reply))
    Trc("%s: ok\n", func);
  return rc;
}
int MsReloadFile(int type, int wait, int timeout) { return MsIReloadFile(My(), type, wait, timeout, nullptr, nullptr); }
int MsRReloadFile(int handle, int type, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIReloadFile(c, type, wait, timeout, nullptr, nullptr); });
}
int MsReloadFileBuf(int type, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIReloadFile(My(), type, 0, 0, buffer, length);
}

int MsIGetStatistik(MsConnection *conn, unsigned char **block, int wait, int timeout, unsigned char *buffer,
                    int *length) {
  static const char func[] = "MsGetStatistik";
  unsigned char req[MS_OP_HDR_LEN];
  // Header only, version 3 and charset 1.
  OpHeader(req, MS_GET_STATISTIC, 3, 1);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_STATISTIC, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  // *block points behind the header into the reply and holds until the connection's next read; its
  // length is not returned, only traced.
  if (block != nullptr)
    *block = reply + MS_OP_HDR_LEN;
  Trc("%s: ok (%d bytes)\n", func, rlen);
  return KUV_O_K;
}
int MsGetStatistik(unsigned char **block, int wait, int timeout) {
  return MsIGetStatistik(My(), block, wait, timeout, nullptr, nullptr);
}
int MsRGetStatistik(int handle, unsigned char **block, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIGetStatistik(c, block, wait, timeout, nullptr, nullptr); });
}
int MsGetStatistikBuf(unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetStatistik(My(), nullptr, 0, 0, buffer, length);
}

// Only whole entries of MS_OPEN_REQ_ENTRY_LEN bytes are counted; a trailing part is ignored, and
// *entries points into reply.
int MsIParseOpenRequests(const unsigned char *reply, int len, int *count, const unsigned char **entries) {
  if (reply == nullptr || len < MS_OP_HDR_LEN)
    return MSOP_EINVAL;
  *count = (len - MS_OP_HDR_LEN) / MS_OPEN_REQ_ENTRY_LEN;
  *entries = reply + MS_OP_HDR_LEN;
  return KUV_O_K;
}

int MsILstOpenRequests(MsConnection *conn, int *count, unsigned char **entries, int wait, int timeout,
                       unsigned char *buffer, int *length) {
  static const char func[] = "MsLstOpenRequests";
  // Outputs are cleared first, so a failure or a non-waiting call leaves count 0 and no entries.
  if (count != nullptr)
    *count = 0;
  if (entries != nullptr)
    *entries = nullptr;
  unsigned char req[52] = {};
  OpHeader(req, MS_OPEN_REQ_LST, 1, 1);
  // The buffer form carries only the header, as for the counter list.
  const int n = Filled(buffer, length) ? MS_OP_HDR_LEN : static_cast<int>(sizeof req);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_OPEN_REQ_LST, req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (!Got(rc, wait, buffer, length, reply))
    return rc;
  int c = 0;
  const unsigned char *e = nullptr;
  MsIParseOpenRequests(reply, rlen, &c, &e);
  if (count != nullptr)
    *count = c;
  if (entries != nullptr)
    *entries = const_cast<unsigned char *>(e);
  return KUV_O_K;
}
int MsLstOpenRequests(int *count, unsigned char **entries, int wait, int timeout) {
  return MsILstOpenRequests(My(), count, entries, wait, timeout, nullptr, nullptr);
}
int MsRLstOpenRequests(int handle, int *count, unsigned char **entries, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsILstOpenRequests(c, count, entries, wait, timeout, nullptr, nullptr); });
}
int MsLstOpenRequestsBuf(unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsILstOpenRequests(My(), nullptr, nullptr, 0, 0, buffer, length);
}
