/*
 * Implements the message-server connection layer on the NI buffer API. It covers message framing
 * with a fixed header, a login state machine that can block or be polled, sending and receiving
 * with name, type and key checks, and fetching the client list. Each MsConnection holds the
 * handle, the current NI buffer with a header pointer into it, time-outs, names and the agreed
 * protocol version. MsIBufInit prepares the header before every message; sends and reads may
 * release or replace the buffer, so the header pointer is reset along with it. MsIAttachEx moves
 * attach_state from detached through connect and login to the answer, and MsIDetach logs out and
 * resets the record. SSL calls go through the msSslOps table, with one credential and one select
 * set for the process.
 */
#include "krn/ms/msxxi.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxsel.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"
#include "krn/ms/msxxop.h"
#include "krn/rscp/rscpsce8.h"

namespace {

// Defaults in milliseconds: ms_timeS bounds writes and the read after a peek, and ms_timeL bounds
// the connect, the SSL handshake and the login answer.
constexpr int kDefTimeS = 3000, kDefTimeL = 5000;
constexpr char kModuleFile[] = MS_MODULE;

// Adapters that give the NI select calls the void-pointer signatures of MS_SSL_OPS; the mode is
// narrowed to a byte.
NI_RC SslSelNewSet(void **pSet) {
  NISEL *set = nullptr;
  NI_RC rc = NiSelNewSet(&set);
  *pSet = set;
  return rc;
}
NI_RC SslSelSet(void *set, NI_HDL hdl, int mode, void *data) {
  return NiSelSet(static_cast<NISEL *>(set), hdl, static_cast<unsigned char>(mode), data);
}
NI_RC SslSelClear(void *set, NI_HDL hdl, int mode) {
  return NiSelClear(static_cast<NISEL *>(set), hdl, static_cast<unsigned char>(mode));
}
// The adapter is started (once, as NI starts it) before the first credential.
int SslCreateCred(const char *name, KSSL_ROLE_T role, CRED_HDL *pCred) {
  // The credential is created only after KuvSSLInit returned 0; otherwise its code is returned.
  int rc = KuvSSLInit(1, nullptr, nullptr);
  return rc != 0 ? rc : KuvSSLCreateCredHdl(name, role, nullptr, -1, -1, pCred);
}
int SslReloadCred(CRED_HDL cred, int *pReloaded) {
  unsigned char reloaded = 0;
  // The reload happens only when the credential changed; the byte flag is widened to the int the
  // table expects.
  int rc = KuvSSLReloadCredHdl(cred, KSSL_RELOAD_IFCHANGED, nullptr, -1, -1, &reloaded);
  *pReloaded = reloaded;
  return rc;
}
// The start with the host as the target, driven to the end of the handshake
// within the time-out: the login sends nothing before the server's
// certificate was checked.
NI_RC SslStart(NI_HDL hdl, const char *host, KSSL_AUTH_T authType, CRED_HDL cred, int timeout) {
  using Clock = std::chrono::steady_clock;
  // A negative time-out gives a deadline of now, but inside the loop a negative time-out means
  // blocking steps instead.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  // A polling login comes back here while its handshake runs.
  int running = 0;
  // An already connected handshake returns 0 at once. A running one enters the loop as if it had
  // timed out, and only an idle handle starts a new handshake.
  NiHdlGetSSLState(hdl, &running);
  NI_RC rc = (running & NI_SSL_CONNECTED) != 0 ? KUV_O_K
             : (running & NI_SSL_ACTIVE) != 0  ? NIETIMEOUT
                                               : NiBufSSLStartOnClientConn(hdl, host, nullptr, authType, cred, timeout);
  // Every call takes at least one step, also with no time left.
  bool stepped = false;
  // Each pass advances the handshake by one zero-byte read or write, chosen by whether NI's SSL
  // state wants to write.
  while (rc == NIETIMEOUT) {
    int left = NI_BLOCK;
    if (timeout >= 0) {
      const Clock::time_point now = Clock::now();
      // The loop ends on a passed deadline only after one step, so a polling login with time-out 0
      // still makes progress per call.
      if (now >= end && stepped)
        break;
      // The step gets the milliseconds left. For example, time-out 5000 with 1200 ms gone gives
      // 3800; a passed deadline gives 0.
      left = now >= end ? 0
                        : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
    }
    int state = 0;
    NiHdlGetSSLState(hdl, &state);
    unsigned n = 0, st = 0;
    rc = (state & NI_SSL_WRITE) != 0 ? NiWriteWithSslState(hdl, nullptr, 0, left, &n, &st)
                                     : NiReadWithSslState(hdl, nullptr, 0, left, &n, &st);
    stepped = true;
  }
  return rc;
}

#define Trc MsITrc

// Error traces carry this module's file name and the line of the macro's use.
#define MS_TRC_ERR(...) DpTrcErrAt(tf, kModuleFile, __LINE__, __VA_ARGS__)

// Null texts show as "?" in traces and error information.
const char *OrUnknown(const char *s) { return s != nullptr ? s : "?"; }

// Null stays null without allocating, so only a non-null text can fail with a null result.
char *DupText(const char *s) { return s != nullptr ? strdup(s) : nullptr; }

// The pointer is cleared, so a second call frees nothing.
void FreeText(char **p) {
  free(*p);
  *p = nullptr;
}

// Error information of a framing or login step, with the host and service
// (or, for MSEHEADERINCOMPLETE, the length) as the text's arguments.
void SetErr(const MsConnection *conn, int line, int code, int length = 0) {
  // The argument list follows the code: the received length for an incomplete header, an empty
  // text for MSEVARBUF, and host and service otherwise.
  if (code == MSEHEADERINCOMPLETE)
    ErrSet(MS_COMPONENT, 4, kModuleFile, line, MsTxt(code), code, "", length);
  else if (code == MSEVARBUF)
    ErrSet(MS_COMPONENT, 4, kModuleFile, line, MsTxt(code), code, "", "");
  else
    ErrSet(MS_COMPONENT, 4, kModuleFile, line, MsTxt(code), code, "", OrUnknown(conn->mshost),
           OrUnknown(conn->msserv));
}

// An absent or empty text leaves a blank field whose first byte is '-', the mark other functions
// test for "no name". No terminator is written.
void FillName(char *field, const char *text) {
  memset(field, ' ', MS_NAME_LEN);
  field[0] = '-';
  if (text != nullptr) {
    size_t n = strnlen(text, MS_NAME_LEN);
    if (n > 0) {
      memset(field, ' ', MS_NAME_LEN);
      memcpy(field, text, n);
    }
  }
}

// The name is converted into the wire code page over the full field width.
void PutName(char *field, const char *name) {
  int n = 0;
  MsCpToNet(field, MS_NAME_LEN, &n, name, MS_NAME_LEN);
}

// The twelve bytes of the eye-catcher in EBCDIC.
bool IsEbcdicEye(const unsigned char *msg) {
  // The ASCII eye-catcher is converted to EBCDIC and compared, so an EBCDIC sender is recognised
  // without converting the message.
  char eye[MS_EYECATCHER_LEN];
  memcpy(eye, MS_EYECATCHER, MS_EYECATCHER_LEN);
  A7nToE8nInPlace(eye, MS_EYECATCHER_LEN);
  return memcmp(msg, eye, MS_EYECATCHER_LEN) == 0;
}

} // namespace

void MsITrc(int level, const char *fmt, ...) {
  // The level is checked before locking, so suppressed traces cost no lock.
  if (ct_level < level)
    return;
  va_list ap;
  va_start(ap, fmt);
  // DpLock and DpUnlock bracket the write so that traces from other threads do not interleave with
  // it.
  DpLock();
  DpTrcVar(tf, fmt, ap);
  DpUnlock();
  va_end(ap);
}

// Every SSL and select call of the login goes through this table, and every framed send goes
// through msNiBufSend.
MS_SSL_OPS msSslOps = {SslSelNewSet, SslSelSet, SslSelClear, SslCreateCred, SslReloadCred, KuvSSLErrorName, SslStart};
NI_RC (*msNiBufSend)(NI_HDL hdl, NIBUFFER **ppBuffer, int timeout) = NiBufSend;
// Set by MsIInit once NiInit2 succeeded; later calls then return at once.
unsigned char ms_ni_initialized = 0;
// One credential for all SSL connections of the process, created on the first SSL login from
// ms_cert_path.
CRED_HDL ms_ssl_cred_hdl = nullptr;
char *ms_cert_path = nullptr;
// msSelSet is the process's shared select set, created once and flagged by
// ms_ni_selset_initialized.
void *msSelSet = nullptr;
unsigned char ms_ni_selset_initialized = 0;
// 1 while connections use the module's own select set. MsIDetach removes the handle from the set
// only then, and it sets the flag back to 1 after each detach.
unsigned char ms_internal_select_set = 1;

// ---- buffer and framing ------------------------------------------------------------------

NI_RC MsIBufAlloc(NIBUFFER **buffer, int size, const char *name) {
  // MsIBufFree is registered as the buffer's free function; any NI failure is reported as
  // MSENILAYER.
  NI_RC rc = NiBufAlloc2(buffer, MS_BUFFER_LN, name, MsIBufFree);
  if (rc != KUV_O_K) {
    MS_TRC_ERR("%s: NiBufAlloc2(%d) failed, rc=%s", "MsIBufAlloc", MS_BUFFER_LN, NiErrStr(rc));
    return MSENILAYER;
  }
  return KUV_O_K;
}

// Null pointers and empty buffers are ignored.
void MsIBufFree(NIBUFFER **buffer) {
  if (buffer != nullptr && *buffer != nullptr)
    NiBufFree2(buffer);
}

int MsIBufInit(MsConnection *conn) {
  // A buffer is allocated only when the connection holds none; otherwise the existing one is
  // reused.
  if (conn->buffer == nullptr) {
    NI_RC rc = MsIBufAlloc(&conn->buffer, MS_BUFFER_LN, "MSLIB-BUF");
    if (rc != KUV_O_K) {
      conn->ni_rc = rc;
      char text[MS_TEXT_LEN];
      MS_TRC_ERR("%s: MsIBufAlloc rc=%s", "MsIBufInit", MsIErrorText(rc, text));
      return MSENILAYER;
    }
  }
  // The data pointer is rewound to the start of the space, since a received message may have left
  // it elsewhere.
  conn->buffer->data = conn->buffer->space;
  MsMsgHeader *h = reinterpret_cast<MsMsgHeader *>(conn->buffer->data);
  conn->header = h;
  // The header defaults are: own version, no error, both names "-" blank-padded, zero key and
  // flags, and the connection's domain.
  memcpy(h->eyecatcher, MS_EYECATCHER, MS_EYECATCHER_LEN);
  h->version = conn->my_version;
  h->mserrno = 0;
  memset(h->toname, ' ', MS_NAME_LEN);
  h->toname[0] = '-';
  h->msgtype = 0;
  h->reserved1 = 0;
  h->domain = conn->dom;
  h->reserved2 = 0;
  memset(h->mskey, 0, sizeof h->mskey);
  h->msflag = 0;
  h->msiflag = 0;
  memcpy(h->fromname, h->toname, MS_NAME_LEN);
  h->fromserv[0] = h->fromserv[1] = 0;
  return KUV_O_K;
}

int MsINiWrite(MsConnection *conn, int length) {
  static const char func[] = "MsINiWrite";
  // The length must fit the buffer's space; a message larger than spaceLen is refused before
  // anything is sent.
  if (conn->buffer == nullptr || length < 0 || length > conn->buffer->spaceLen)
    return MSEINVAL;
  NIBUFFER *b = conn->buffer;
  b->data = b->space;
  // For a server with an older protocol, the header is rebuilt into the work area and copied back,
  // and the buffer length is taken from the conversion.
  if (conn->ms_version < conn->my_version) {
    Trc(2, "transform data to ( %d >> %d )\n", conn->my_version, conn->ms_version);
    // Converted messages are at most 10000 data bytes behind the longest header.
    unsigned char work[MS_OLD_MAX_DATA + MS_HDR_V2_LEN];
    int n = 0;
    if (MsIIConvertHeaderOut(b->data, work, length, &n, conn->ms_version) != 0) {
      MS_TRC_ERR("%s: message of %d bytes too long for version %d", func, length, conn->ms_version);
      return MSEINVAL;
    }
    memcpy(b->data, work, static_cast<size_t>(n));
    b->len = n;
  } else {
    b->len = length;
  }
  // NI may take the buffer and null conn->buffer; the header pointer is cleared too, so it does
  // not point into the released buffer.
  NI_RC rc = msNiBufSend(conn->hdl, &conn->buffer, conn->ms_timeS);
  if (conn->buffer == nullptr)
    conn->header = nullptr;
  // A full queue counts as sent. The message waits in NI's queue, and MSENIQUEUE tells the caller
  // so.
  if (rc == KUV_O_K || rc == NIEQUE_FULL) {
    Trc(2, "%s: sent %d bytes\n", func, length);
    conn->written_once = 1;
    return rc == KUV_O_K ? KUV_O_K : MSENIQUEUE;
  }
  // A timed-out send is retried once with ms_timeR when it is nonzero and the buffer is still
  // held; -1 blocks.
  if (rc == NIETIMEOUT && conn->ms_timeR != 0 && conn->buffer != nullptr) {
    if (conn->ms_timeR == -1)
      Trc(1, "%s: blocking on write after timeout\n", func);
    else
      Trc(1, "%s: retrying for %d ms after timeout\n", func, conn->ms_timeR);
    rc = msNiBufSend(conn->hdl, &conn->buffer, conn->ms_timeR);
    if (conn->buffer == nullptr)
      conn->header = nullptr;
    if (rc == KUV_O_K) {
      Trc(1, "%s: blocking write finished\n", func);
      Trc(2, "%s: sent %d bytes (2.try)\n", func, length);
      conn->written_once = 1;
      return KUV_O_K;
    }
  }
  // The NI code is kept for MsILastNiRc and MsIErrSet.
  conn->ni_rc = rc;
  // After one successful write, a failure is an NI error. Before it, except for a denied route, it
  // is reported as a failed connect naming host and service.
  if (conn->written_once) {
    MS_TRC_ERR("%s: NiBufSend (rc=%s)", func, NiErrStr(rc));
    return MSENILAYER;
  }
  if (rc == NIEROUT_PERM_DENIED)
    return MSENILAYER;
  SetErr(conn, __LINE__, MSECONNECTFAILED);
  if (ct_level >= 1)
    ErrTrace(tf);
  return MSECONNECTFAILED;
}

int MsINiRead(MsConnection *conn, int timeout, int quiet, int *length, int *nirc) {
  static const char func[] = "MsINiRead";
  // The old buffer is released before reading. NI allocates the new one with the handle's
  // allocation function, MsIBufAlloc, once the login set it.
  MsIBufFree(&conn->buffer);
  conn->header = nullptr;
  NI_RC rc = NiBufReceive(conn->hdl, &conn->buffer, timeout);
  if (rc != KUV_O_K) {
    conn->ni_rc = rc;
    if (nirc != nullptr)
      *nirc = rc;
    // A time-out returns the NI code itself without tracing or error information, so polling
    // callers can retry.
    if (rc == NIETIMEOUT)
      return NIETIMEOUT;
    if (quiet)
      Trc(2, "%s: NiBufReceive failed (%s)\n", func, NiErrStr(rc));
    else
      MS_TRC_ERR("%s: NiBufReceive failed (%s)", func, NiErrStr(rc));
    int code;
    // A message too big and an NI internal error mean a wrong server. A broken connection is a
    // read failure after something was read, and a connect failure before that. Other codes give
    // MSENILAYER without error information.
    if (rc == NIETOO_BIG || rc == NIEINTERN)
      code = MSEWRONGSERVER;
    else if (rc == NIECONN_BROKEN)
      code = conn->read_once ? MSEREADFAILED : MSECONNECTFAILED;
    else
      return MSENILAYER;
    // A quiet read sets no error information for these codes.
    if (!quiet) {
      SetErr(conn, __LINE__, code);
      if (ct_level >= 1)
        ErrTrace(tf);
    }
    return code;
  }
  NIBUFFER *b = conn->buffer;
  unsigned char *msg = b->data;
  int len = b->len;
  conn->header = reinterpret_cast<MsMsgHeader *>(msg);
  conn->read_once = 1;
  int newLen = len;
  // The room runs from the message start to the end of the buffer's space, so the header check
  // knows how far a converted header may grow.
  const int room = static_cast<int>(b->space + b->spaceLen - msg);
  const int rc2 = MsICheckReceived(msg, len, room, conn->my_version, &newLen);
  if (rc2 != KUV_O_K) {
    SetErr(conn, __LINE__, rc2, len);
    if (ct_level >= 2)
      ErrTrace(tf);
    // The dump is written whenever the trace is on, at its own level.
    MsIPrintBinaryLevel(tf, msg, len < 64 ? len : 64, ct_level >= 1 ? 2 : 0);
    return rc2;
  }
  // The buffer and the caller see the length after header conversion.
  b->len = newLen;
  *length = newLen;
  Trc(2, "%s: received %d bytes\n", func, newLen);
  return KUV_O_K;
}

namespace {

// Text fields are converted in place only when msBufForeignCodePage is set. The eye-catcher is
// converted first, then three fields at offsets that depend on the version.
void ConvertFields(char *m, bool toNet) {
  auto conv = [&](int at, int n) {
    if (!msBufForeignCodePage)
      return;
    if (toNet)
      A7nToE8nInPlace(m + at, n);
    else
      E8nToA7nInPlace(m + at, n);
  };
  conv(0, MS_EYECATCHER_LEN);
  // Byte 12 is not among the converted bytes, so the version reads the same before and after
  // conversion.
  const int version = static_cast<unsigned char>(m[12]);
  if (version >= 4) {
    conv(14, MS_NAME_LEN);
    conv(58, 8);
    conv(68, MS_NAME_LEN);
    Trc(2, "%s: V4 MSBUFFER converted\n", toNet ? "MsBufConvertToNet" : "MsBufConvertFromNet");
  } else {
    conv(14, MS_OLD_NAME_LEN);
    conv(38, 8);
    conv(48, MS_OLD_NAME_LEN);
    Trc(2, version == 3 ? "%s: V3 MSBUFFER converted\n" : "%s: V2 MSBUFFER converted\n",
        toNet ? "MsBufConvertToNet" : "MsBufConvertFromNet");
  }
}

} // namespace

// A message whose eye-catcher is not EBCDIC is left alone and 0 is returned; 1 means it was
// converted.
int MsBufConvertFromNet(char *message) {
  if (!IsEbcdicEye(reinterpret_cast<unsigned char *>(message)))
    return 0;
  ConvertFields(message, false);
  return 1;
}

// Conversion to the wire runs whenever the code page is foreign, without checking the eye-catcher.
void MsBufConvertToNet(char *message) { ConvertFields(message, true); }

int MsICheckReceived(unsigned char *msg, int len, int room, int own_version, int *new_len) {
  *new_len = len;
  // Fewer bytes than an eye-catcher and its version are a wake-up message:
  // passed on as they are.
  if (len < MS_EYECATCHER_LEN + 1)
    return KUV_O_K;
  // Both ASCII and EBCDIC eye-catchers are accepted; anything else means a wrong server.
  if (memcmp(msg, MS_EYECATCHER, MS_EYECATCHER_LEN) != 0 && !IsEbcdicEye(msg))
    return MSEWRONGSERVER;
  const int version = msg[12];
  // A version-3 header grows by 40 bytes: the buffer must hold the result.
  if (version == 3 && own_version > 3 && len + (MS_HDR_LEN - MS_HDR_V3_LEN) > room)
    *new_len = -1;
  else
    MsIConvertHeaderIn(msg, len, new_len, own_version, version);
  // A negative length from the conversion becomes MSEHEADERINCOMPLETE, and new_len goes back to
  // the received length for the caller's error text.
  if (*new_len < 0) {
    *new_len = len;
    return MSEHEADERINCOMPLETE;
  }
  return KUV_O_K;
}

void MsIPrintBinaryLevel(FILE *trace, const void *data, int size, int level) {
  // Nothing is printed below level 2 or for a negative size.
  if (level < 2 || size < 0)
    return;
  static const char line[] = "+--------+-------------------------------------+------------------+\n";
  const unsigned char *p = static_cast<const unsigned char *>(data);
  DpLock();
  DpTrcNoTi(trace, "%s", line);
  DpTrcNoTi(trace, "%c Offset %c Data (%d bytes)\n", '|', '|', size);
  DpTrcNoTi(trace, "%s", line);
  // Rows hold 16 bytes; the off == 0 test prints one empty row for size 0.
  for (int off = 0; off == 0 || off < size; off += 16) {
    // hex holds 16 pairs plus a blank after every group of 4 and a terminator, 37 of its 40 bytes;
    // chars holds 16 characters and a terminator.
    char hex[40], chars[17];
    int h = 0;
    for (int i = 0; i < 16; ++i) {
      if (off + i < size) {
        snprintf_sRFB(hex + h, sizeof hex - h, "%02x", p[off + i]);
        unsigned char c = p[off + i];
        chars[i] = c >= ' ' && c <= '~' ? static_cast<char>(c) : '.';
      } else {
        // Bytes beyond size are shown as blanks, so the last row keeps the column layout.
        hex[h] = hex[h + 1] = ' ';
        chars[i] = ' ';
      }
      h += 2;
      // After every fourth byte a blank separates the hex groups.
      if (i % 4 == 3)
        hex[h++] = ' ';
    }
    hex[h] = '\0';
    chars[16] = '\0';
    DpTrcNoTi(tf, "| %06d | %s| %s |\n", off, hex, chars);
  }
  DpTrcNoTi(trace, "%s", line);
  DpUnlock();
}

void MsIPrintBinary(FILE *trace, const void *data, int size) { MsIPrintBinaryLevel(trace, data, size, ct_level); }

// ---- connection and login ----------------------------------------------------------------

namespace {

void SetDefaults(MsConnection *conn) {
  // Handle -1 means no handle; every close and detach path tests for it.
  conn->hdl = -1;
  conn->attached = 0;
  conn->ssl = 0;
  conn->auth_type = 0;
  conn->select_set = nullptr;
  conn->header = nullptr;
  conn->buffer = nullptr;
  conn->myname_text = nullptr;
  FillName(conn->myname, nullptr);
  conn->myserv = nullptr;
  conn->msgtypes = 0;
  conn->dom = 0;
  conn->ni_rc = 0;
  conn->ms_timeS = kDefTimeS;
  conn->ms_timeL = kDefTimeL;
  conn->ms_timeR = 0;
  conn->max_data_len = MS_MAX_DATA;
  conn->ms_version = MS_VERSION;
  conn->my_version = MS_VERSION;
  conn->mshost = nullptr;
  conn->msserv = nullptr;
  conn->exit_fn = nullptr;
  conn->old_login = 0;
  conn->read_once = 0;
  conn->written_once = 0;
  conn->attach_state = MS_AS_DETACHED;
  conn->rel_text = nullptr;
  conn->rel_info1 = conn->rel_info2 = conn->rel_info3 = 0;
  conn->login_iflag = MS_LOGIN_2;
  conn->async = 0;
}

// Gives up a handle whose login did not get as far as being attached.
void DropHandle(MsConnection *conn) {
  // The close is skipped for -1, and the record is left detached either way.
  if (conn->hdl != -1)
    NiCloseHandle(conn->hdl);
  conn->hdl = -1;
  conn->attach_state = MS_AS_DETACHED;
}

// Sender name and service of the header in the buffer; 0 or MSENILAYER.
int PutSender(MsConnection *conn, const char *func) {
  // The sender field takes the padded own name. The service stays two zero bytes unless one is set
  // that does not start with '-'.
  PutName(conn->header->fromname, conn->myname);
  conn->header->fromserv[0] = conn->header->fromserv[1] = 0;
  if (conn->myserv != nullptr && conn->myserv[0] != '-') {
    unsigned short port = 0;
    NI_RC rc = NiServToNo(conn->myserv, &port);
    if (rc != KUV_O_K) {
      conn->ni_rc = rc;
      MS_TRC_ERR("%s: NiServToNo %s (rc=%s)", func, conn->myserv, NiErrStr(rc));
      return MSENILAYER;
    }
    // The port from NiServToNo is stored in network byte order, as the two bytes of fromserv.
    uint16_t net = NiNetServno(port);
    memcpy(conn->header->fromserv, &net, 2);
  }
  return KUV_O_K;
}

// A pending connect: done (0), still pending (MSENISELWRITE) or failed.
int CheckConnect(MsConnection *conn, const char *func) {
  // A write test with time-out 0 polls the pending connect: a time-out means it is still running,
  // any other failure closes the handle.
  NI_RC rc = NiWriteOK(conn->hdl, 0);
  if (rc == NIETIMEOUT)
    return MSENISELWRITE;
  if (rc != KUV_O_K) {
    conn->ni_rc = rc;
    MS_TRC_ERR("%s: NiBufConnect to %s/%s failed (rc=%s)", func, conn->mshost, conn->msserv, NiErrStr(rc));
    DropHandle(conn);
    return MSENILAYER;
  }
  return KUV_O_K;
}

// The connect of state 0 and 3: 0, MSENISELWRITE (pending, asynchronous) or MSENILAYER.
int Connect(MsConnection *conn, const char *func, int notrace, int pendingState) {
  Trc(2, "%s: connect to %s / %s\n", func, conn->mshost, conn->msserv);
  // With notrace set, NI traces are switched off for the connect and back on afterwards, so an
  // expected failure leaves no NI trace.
  if (notrace) {
    NiDisableSiTrace(256);
    NiDisableTrace(0x8000000000ULL);
  }
  NI_HDL hdl = -1;
  NI_RC rc = NiBufHandle(conn->mshost, conn->msserv, conn->ms_timeL, &hdl);
  if (notrace) {
    NiEnableSiTrace(256);
    NiEnableTrace(0x8000000000ULL);
  }
  if (rc == KUV_O_K) {
    conn->hdl = hdl;
    return KUV_O_K;
  }
  conn->ni_rc = rc;
  // A pending connect of a polling login keeps its handle and records the state to resume from.
  if (rc == NIECONN_PENDING) {
    conn->hdl = hdl;
    if (conn->async) {
      conn->attach_state = pendingState;
      return MSENISELWRITE;
    }
  }
  if (!notrace)
    MS_TRC_ERR("%s: NiBufConnect to %s/%s failed (rc=%s)", func, conn->mshost, conn->msserv, NiErrStr(rc));
  // A blocking login treats a pending connect as failed. Marking it attached makes MsIDetach close
  // the handle and reset the record.
  if (rc == NIECONN_PENDING) {
    conn->attached = 1;
    MsIDetach(conn);
  }
  conn->hdl = -1;
  return MSENILAYER;
}

int SecurityHint(const char *func) {
  MS_TRC_ERR("%s: Please check whether internal security has been activated (parameter "
             "system/secure_communication)",
             func);
  return 0;
}

} // namespace

int MsIInit(void) {
  if (ms_ni_initialized)
    return KUV_O_K;
  // NI is started once per process; the flag is set only after success, so a failed start is tried
  // again on the next call.
  NI_RC rc = NiInit2(2048);
  if (rc != KUV_O_K) {
    MS_TRC_ERR("%s: NiInit2 failed (%s)", "MsIInit", NiErrStr(rc));
    return MSENILAYER;
  }
  ms_ni_initialized = 1;
  return KUV_O_K;
}

int MsIFreeResource(MsConnection *conn) {
  int result = 0;
  conn->ssl = 0;
  // A failed close makes the result -1, but the record is still released and reset.
  if (conn->hdl != -1) {
    NI_RC rc = NiCloseHandle(conn->hdl);
    if (rc != KUV_O_K) {
      Trc(2, "%s: NiCloseHandle(%d), rc=%s\n", "MsIFreeResource", conn->hdl, NiErrStr(rc));
      result = -1;
    }
  }
  conn->select_set = nullptr;
  MsIBufFree(&conn->buffer);
  conn->header = nullptr;
  FreeText(&conn->myname_text);
  FreeText(&conn->myserv);
  FreeText(&conn->mshost);
  FreeText(&conn->msserv);
  FreeText(&conn->rel_text);
  conn->ms_timeS = kDefTimeS;
  conn->ms_timeL = kDefTimeL;
  conn->ms_timeR = 0;
  conn->attached = 0;
  conn->exit_fn = nullptr;
  conn->hdl = -1;
  return result;
}

// After the resources, every field gets its defaults again, including versions and attach state.
void MsIReset(MsConnection *conn) {
  MsIFreeResource(conn);
  SetDefaults(conn);
}

int MsIDetach(MsConnection *conn) {
  static const char func[] = "MsIDetach";
  if (!conn->attached) {
    Trc(3, "%s called without being attached\n", func);
    return KUV_O_K;
  }
  // The logout is sent only when the last NI call succeeded and no write is pending; otherwise the
  // handle is simply closed.
  if (conn->ni_rc == KUV_O_K && NiWritePending(conn->hdl) == 0) {
    int rc = MsIBufInit(conn);
    if (rc == KUV_O_K) {
      PutName(conn->header->fromname, conn->myname);
      conn->header->msiflag = MS_LOGOUT;
      // The logout is a bare header carrying MS_LOGOUT.
      rc = MsINiWrite(conn, MS_HDR_LEN);
      if (rc != KUV_O_K) {
        char text[MS_TEXT_LEN];
        MS_TRC_ERR("%s: MsINiWrite (rc=%s)", func, MsIErrorText(rc, text));
      }
      Trc(2, "%s: send logout to msg_server (%s / %s)\n", func, OrUnknown(conn->mshost), OrUnknown(conn->msserv));
    } else {
      MS_TRC_ERR("%s: MsIBufInit failed (%s)\n", func, MsTxt(rc));
    }
  }
  if (conn->exit_fn != nullptr) {
    Trc(2, "%s: call exit function\n", func);
    MS_EXIT_FN fn = conn->exit_fn;
    // The exit function is cleared before it is called, so each registration runs at most once.
    conn->exit_fn = nullptr;
    fn(conn->hdl);
  }
  // The handle is taken out of the select set only when that set is the module's own.
  if (conn->select_set != nullptr && ms_internal_select_set == 1)
    msSslOps.selClear(conn->select_set, conn->hdl, 255);
  conn->select_set = nullptr;
  conn->ssl = 0;
  NiCloseHandle(conn->hdl);
  conn->hdl = -1;
  Trc(2, "%s: detach MS-system (%s / %s)\n", func, OrUnknown(conn->mshost), OrUnknown(conn->msserv));
  // The handle is already -1 here, so the reset does not close it twice.
  MsIReset(conn);
  ms_internal_select_set = 1;
  return KUV_O_K;
}

int MsIAttach(MsConnection *conn, const char *myname, const char *myserv, unsigned char msgtypes,
              const char *mshost, const char *msserv, int version, int dom, const char *rel_text, int rel_info1,
              int rel_info2, int rel_info3, int *subsystem, int notrace) {
  // A blocking login with login type 2, no login data and no reply.
  return MsIAttachEx(conn, myname, myserv, msgtypes, mshost, msserv, version, dom, rel_text, rel_info1, rel_info2,
                     rel_info3, MS_LOGIN_2, nullptr, 0, nullptr, nullptr, nullptr, 0, subsystem, notrace);
}

namespace {

constexpr char kAttachFunc[] = "MsIAttachEx";

// The arguments of one login call; every step of the login reads them.
struct AttachCall {
  MsConnection *conn;
  const char *myname;
  const char *myserv;
  unsigned char msgtypes;
  const char *mshost;
  const char *msserv;
  int version;
  int dom;
  const char *rel_text;
  int rel_info1, rel_info2, rel_info3;
  unsigned char login_iflag;
  const void *login_data;
  int login_len;
  void *reply_data;
  int *reply_len;
  int async;
  int *subsystem;
  int notrace;
};

int CheckAttachArgs(const AttachCall &a) {
  static const char *const func = kAttachFunc;
  if (a.mshost == nullptr) {
    Trc(2, "%s: invalid argument (mshost=NULL)\n", func);
    return MSEINVAL;
  }
  if (a.msserv == nullptr) {
    Trc(2, "%s: invalid argument (msserv=NULL)\n", func);
    return MSEINVAL;
  }
  // The domain must lie in 0..2.
  if (a.dom < 0 || a.dom > 2) {
    Trc(2, "%s: parameter dom (%d) out of range (max=%d)\n", func, a.dom, 2);
    return MSEINVAL;
  }
  // Login data may be at most MS_MAX_DATA bytes, since they are copied behind the header.
  if (a.login_data != nullptr && (a.login_len < 0 || a.login_len > MS_MAX_DATA)) {
    Trc(2, "%s: invalid argument (login_len=%d)\n", func, a.login_len);
    return MSEINVAL;
  }
  return KUV_O_K;
}

// A new login from state 0: the record takes this call's values; an attached
// connection is logged out first.
int StartRecord(const AttachCall &a) {
  static const char *const func = kAttachFunc;
  MsConnection *conn = a.conn;
  if (a.reply_len != nullptr)
    *a.reply_len = 0;
  // A connection that is still attached is logged out first. The values saved around the detach
  // survive the reset it performs.
  if (conn->attached) {
    Trc(2, "%s: was already attached\n", func);
    // The logout resets the record: the SSL settings and time-outs given
    // for this login come back afterwards.
    const unsigned char ssl = conn->ssl;
    const int auth = conn->auth_type, tS = conn->ms_timeS, tL = conn->ms_timeL, tR = conn->ms_timeR;
    void *set = conn->select_set;
    MsIDetach(conn);
    conn->ssl = ssl;
    conn->auth_type = auth;
    conn->ms_timeS = tS;
    conn->ms_timeL = tL;
    conn->ms_timeR = tR;
    conn->select_set = set;
  }
  // A polling login sets all three time-outs to 0, so NI calls return at once instead of waiting.
  conn->async = a.async ? 1 : 0;
  if (conn->async)
    conn->ms_timeS = conn->ms_timeL = conn->ms_timeR = 0;
  conn->old_login = 0;
  conn->ni_rc = 0;
  // Version and domain are stored as bytes, the width of the header fields.
  conn->my_version = static_cast<unsigned char>(a.version);
  conn->dom = static_cast<unsigned char>(a.dom);
  conn->msgtypes = a.msgtypes;
  conn->login_iflag = a.login_iflag;
  FreeText(&conn->mshost);
  FreeText(&conn->msserv);
  conn->mshost = DupText(a.mshost);
  conn->msserv = DupText(a.msserv);
  // Both texts are non-null after the argument check, so a null copy means the allocation failed.
  if (conn->mshost == nullptr || conn->msserv == nullptr) {
    Trc(2, "%s: strdupU(%s) failed\n", func, conn->mshost == nullptr ? a.mshost : a.msserv);
    return MSENOMEM;
  }
  return KUV_O_K;
}

// The select set and the process-wide credential an SSL login needs.
int PrepareSsl(MsConnection *conn) {
  static const char *const func = kAttachFunc;
  // A select set given earlier is kept; otherwise the process-wide set is created on first use and
  // shared.
  if (conn->select_set == nullptr) {
    if (!ms_ni_selset_initialized) {
      NI_RC nrc = msSslOps.selNewSet(&msSelSet);
      if (nrc != KUV_O_K) {
        Trc(2, "%s: NiSelNewSet failed (%s)\n", "MsISelSetCreate", NiErrStr(nrc));
        return MSENILAYER;
      }
      ms_ni_selset_initialized = 1;
    }
    conn->select_set = msSelSet;
  } else {
    Trc(2, "%s: already set\n", "MsISelSetCreate");
  }
  // The credential is created once and then shared. A set certificate path selects the client
  // role; otherwise the literal default name and the anonymous-client role are used.
  if (ms_ssl_cred_hdl == nullptr) {
    const bool named = ms_cert_path != nullptr && ms_cert_path[0] != '\0';
    int crc = msSslOps.createCred(named ? ms_cert_path : "**DEFAULT**",
                                  named ? MS_SSL_ROLE_CLIENT : MS_SSL_ROLE_ANONYMOUS_CLIENT, &ms_ssl_cred_hdl);
    // On failure the path is released too, so the next MsISetSSLParam can store a new one.
    if (crc != 0) {
      ms_ssl_cred_hdl = nullptr;
      FreeText(&ms_cert_path);
      MS_TRC_ERR("%s: KuvSSLCreateCredHdl failed (%s)", func, msSslOps.errorName(crc));
      return MSESSLLAYER;
    }
  }
  return KUV_O_K;
}

// State 0: the record set up and the connect started; 0 goes on with state 1.
int AttachDetached(const AttachCall &a) {
  static const char *const func = kAttachFunc;
  MsConnection *conn = a.conn;
  // The steps run in order and stop at the first failure: record, SSL preparation when ssl is 1,
  // then the connect.
  int rc = StartRecord(a);
  if (rc == KUV_O_K && conn->ssl == 1)
    rc = PrepareSsl(conn);
  if (rc == KUV_O_K)
    rc = Connect(conn, func, a.notrace, MS_AS_CONNECT);
  if (rc != KUV_O_K)
    return rc;
  // A polling SSL login registers its handle in the select set, so the caller can wait on it for
  // the handshake.
  if (conn->ssl && conn->async) {
    NI_RC nrc = msSslOps.selSet(conn->select_set, conn->hdl, 1, nullptr);
    if (nrc != KUV_O_K) {
      MS_TRC_ERR("%s: NiSelSet failed (rc=%s)", func, NiErrStr(nrc));
      DropHandle(conn);
      return MSENILAYER;
    }
  }
  conn->attach_state = MS_AS_CONNECT;
  return KUV_O_K;
}

// The connect completed, the handshake done when SSL is on, the handle
// attached and given the message buffers.
int ConnectDone(MsConnection *conn) {
  static const char *const func = kAttachFunc;
  // A connect still pending from a polling login is checked first; MSENISELWRITE sends the caller
  // back to wait.
  if (conn->async && conn->ni_rc == NIECONN_PENDING) {
    int rc = CheckConnect(conn, func);
    if (rc != KUV_O_K)
      return rc;
  }
  if (conn->ssl) {
    // The server's certificate is checked against the host asked for; a
    // handshake that fails or does not finish in time ends the login. A
    // polling login waits for what the handshake needs and calls again.
    NI_RC nrc =
        msSslOps.startOnClientConn(conn->hdl, conn->mshost, conn->auth_type, ms_ssl_cred_hdl, conn->ms_timeL);
    if (nrc == NIETIMEOUT && conn->async) {
      int state = 0;
      NiHdlGetSSLState(conn->hdl, &state);
      Trc(2, "%s: NiBufSSLStartOnClientConn ok (%s)\n", func, NiErrStr(nrc));
      // Whether the handshake waits for writing or for reading decides which select event the
      // caller waits for.
      return (state & NI_SSL_WRITE) != 0 ? MSENISELWRITE : MSENISELREAD;
    }
    if (nrc != KUV_O_K) {
      MS_TRC_ERR("%s: NiBufSSLStartOnClientConn failed (%s)", func, NiErrStr(nrc));
      DropHandle(conn);
      return MSESSLLAYER;
    }
    Trc(2, "%s: NiBufSSLStartOnClientConn ok (%s)\n", func, NiErrStr(nrc));
  }
  // The connection counts as attached before the handle parameter is set, so a failure there lets
  // MsIDetach close the handle.
  conn->ni_rc = 0;
  conn->attached = 1;
  // From now on NI allocates received buffers through MsIBufAlloc, which registers MsIBufFree for
  // them.
  NI_RC nrc = NiSetHdlParam(conn->hdl, NIHP_ALLOC_FUNC, reinterpret_cast<void *>(MsIBufAlloc));
  if (nrc != KUV_O_K) {
    conn->ni_rc = nrc;
    MS_TRC_ERR("%s: NiSetHdlParam failed (rc=%s)", func, NiErrStr(nrc));
    MsIDetach(conn);
    return MSENILAYER;
  }
  return KUV_O_K;
}

// The own name: cut at its first blank for the traces, padded for the wire.
int SetOwnName(MsConnection *conn, const char *myname) {
  static const char *const func = kAttachFunc;
  const char *name = myname != nullptr ? myname : "-";
  // For example, "APP 01" gives the trace text "APP", while the wire field keeps "APP 01" padded
  // with blanks. A null name becomes "-".
  size_t cut = strnlen(name, MS_NAME_LEN);
  const char *blank = static_cast<const char *>(memchr(name, ' ', cut));
  FreeText(&conn->myname_text);
  conn->myname_text = strndup(name, blank != nullptr ? static_cast<size_t>(blank - name) : cut);
  if (conn->myname_text == nullptr) {
    MS_TRC_ERR("%s: strdupU(myname) failed", func);
    MsIDetach(conn);
    return MSENOMEM;
  }
  memset(conn->myname, ' ', MS_NAME_LEN);
  memcpy(conn->myname, name, cut);
  return KUV_O_K;
}

// The caller's release registered with the message server, when given.
int RegisterRelease(const AttachCall &a) {
  static const char *const func = kAttachFunc;
  MsConnection *conn = a.conn;
  if (a.rel_text == nullptr)
    return KUV_O_K;
  FreeText(&conn->rel_text);
  // At most 10 characters of the release text are kept.
  conn->rel_text = strndup(a.rel_text, 10);
  conn->rel_info1 = a.rel_info1;
  conn->rel_info2 = a.rel_info2;
  conn->rel_info3 = a.rel_info3;
  int rc = MsISetRelInfoForClient(conn, nullptr, conn->rel_text, a.rel_info1, a.rel_info2, a.rel_info3, a.subsystem,
                                  1, -1, nullptr, nullptr);
  // A message server in restart refuses new clients, and the login ends with MSERESTART.
  if (rc == MSOP_RESTART) {
    Trc(2, "%s: attach during restart not allowed for new clients (rc=%d)", func, rc);
    return MSERESTART;
  }
  if (rc == MSOP_KERNEL_INCOMPATIBLE) {
    DpELogErr(tf, "Q1K", "%s: compatibility check failed, Kernel not compatible with system", func);
    MsIDetach(conn);
    return rc;
  }
  if (rc != KUV_O_K) {
    char text[MS_TEXT_LEN];
    MS_TRC_ERR("%s: MsISetRelInfoForClient failed (rc=%s)\n", func, MsIErrorText(rc, text));
    SecurityHint(func);
    MsIDetach(conn);
    return rc;
  }
  return KUV_O_K;
}

// The login request: header, sender and the caller's login data.
int SendLogin(const AttachCall &a) {
  static const char *const func = kAttachFunc;
  MsConnection *conn = a.conn;
  // The header is prepared on the buffer the connection now holds; every failure from here on logs
  // out.
  int rc = MsIBufInit(conn);
  if (rc != KUV_O_K) {
    MS_TRC_ERR("%s: MsIBufInit failed (%s)\n", func, MsTxt(rc));
    MsIDetach(conn);
    return rc;
  }
  FreeText(&conn->myserv);
  // A missing service becomes "-", which PutSender then leaves out of the header.
  conn->myserv = DupText(a.myserv != nullptr ? a.myserv : "-");
  if (conn->myserv == nullptr) {
    MS_TRC_ERR("%s: strdupU(myserv) failed", func);
    MsIDetach(conn);
    return MSENOMEM;
  }
  rc = PutSender(conn, func);
  if (rc != KUV_O_K) {
    MsIDetach(conn);
    return rc;
  }
  MsMsgHeader *h = conn->header;
  h->msgtype = conn->msgtypes;
  h->domain = conn->dom;
  h->msflag = MS_REQUEST;
  h->msiflag = conn->login_iflag;
  // Login data go right behind the header, and their length is added to the message length.
  int length = MS_HDR_LEN;
  if (a.login_data != nullptr && a.login_len > 0) {
    memcpy(conn->buffer->data + MS_HDR_LEN, a.login_data, static_cast<size_t>(a.login_len));
    length += a.login_len;
  }
  rc = MsINiWrite(conn, length);
  if (rc != KUV_O_K) {
    char text[MS_TEXT_LEN];
    MS_TRC_ERR("%s: MsINiWrite (rc=%s)", func, MsIErrorText(rc, text));
    MsIDetach(conn);
    return rc;
  }
  return KUV_O_K;
}

// State 1: from the connect to the login request sent; 0 goes on with
// state 2.
int AttachConnected(const AttachCall &a) {
  MsConnection *conn = a.conn;
  int rc = ConnectDone(conn);
  if (rc == KUV_O_K)
    rc = SetOwnName(conn, a.myname);
  if (rc == KUV_O_K)
    rc = RegisterRelease(a);
  if (rc == KUV_O_K)
    rc = SendLogin(a);
  if (rc != KUV_O_K)
    return rc;
  conn->attach_state = MS_AS_LOGIN;
  // A polling login returns MSENISELREAD to wait for the answer; a blocking one goes straight on
  // to read it.
  return conn->async ? MSENISELREAD : KUV_O_K;
}

// A failed read of the answer: a time-out, the old login for a message
// server that closed the connection, or the failure.
int AnswerNotRead(const AttachCall &a, int rc, int nirc) {
  static const char *const func = kAttachFunc;
  MsConnection *conn = a.conn;
  // A timed-out answer keeps a polling login in state 2 for its next call, while a blocking login
  // is logged out.
  if (rc == NIETIMEOUT) {
    conn->attach_state = MS_AS_LOGIN;
    if (conn->async)
      return MSENISELREAD;
    MsIDetach(conn);
    MS_TRC_ERR("%s:MsINiRead (rc=%s)", func, NiErrStr(rc));
    return NIETIMEOUT;
  }
  // A message server that does not know the new login closes the
  // connection: the old login follows, but never in place of SSL.
  if (conn->dom == 0 && conn->msgtypes == 0 && (nirc == NIECONN_BROKEN || nirc == NIEROUT_CONN_BROKEN) &&
      conn->ssl == 0) {
    // Only a domain-0 login without message types falls back. Its buffer and handle are dropped
    // and the state is set so that MsIAttachOld reconnects.
    MsIBufFree(&conn->buffer);
    conn->header = nullptr;
    NiCloseHandle(conn->hdl);
    conn->hdl = -1;
    conn->attached = 0;
    conn->attach_state = MS_AS_OLD_DETACHED;
    return MsIAttachOld(conn);
  }
  // Any other read failure logs out; the trace shows the NI code when there is one.
  MsIDetach(conn);
  char text[MS_TEXT_LEN];
  MS_TRC_ERR("%s:MsINiRead (rc=%s)", func, nirc != 0 ? NiErrStr(nirc) : MsIErrorText(rc, text));
  SecurityHint(func);
  return rc;
}

// An answer with an error number: logged out, and for a message server
// that wants the old protocol version the login again with version 3.
int AnswerRefused(const AttachCall &a, int err) {
  static const char *const func = kAttachFunc;
  MsConnection *conn = a.conn;
  // These values are saved before the detach, since MsIDetach resets the record.
  const unsigned char ssl = conn->ssl;
  const int auth = conn->auth_type, tS = conn->ms_timeS, tL = conn->ms_timeL, tR = conn->ms_timeR;
  const bool wasAsync = conn->async != 0;
  const int myVersion = conn->my_version;
  MsIDetach(conn);
  // Only a login that did not already use version 3 is repeated.
  if (err == MSEWRONGVERSION && myVersion != 3) {
    // The retry with version 3 runs synchronously; it keeps the SSL
    // settings and the time-outs (a polling login's zero time-outs give
    // way to the defaults).
    conn->ssl = ssl;
    conn->auth_type = auth;
    if (!wasAsync) {
      conn->ms_timeS = tS;
      conn->ms_timeL = tL;
      conn->ms_timeR = tR;
    }
    Trc(2, "%s: retry login with version 3\n", func);
    // The retry starts from the detached state. It registers no release text, sends no login data,
    // requests no reply and always blocks.
    return MsIAttachEx(conn, a.myname, a.myserv, a.msgtypes, a.mshost, a.msserv, 3, a.dom, nullptr, a.rel_info1,
                       a.rel_info2, a.rel_info3, a.login_iflag, nullptr, 0, nullptr, nullptr, nullptr, 0,
                       a.subsystem, a.notrace);
  }
  // When version 3 itself was refused, MSEWRONGVERSION is returned without error information.
  if (err == MSEWRONGVERSION)
    return MSEWRONGVERSION;
  char text[MS_TEXT_LEN], msg[64];
  snprintf_sRFB(msg, sizeof msg, "mserrno received (%s)", MsIErrorText(err, text));
  // For any other error number, the error information carries the number's text.
  ErrSet(MS_COMPONENT, 4, kModuleFile, __LINE__, MsTxt(MSEVARBUF), MSEVARBUF, "", msg);
  if (ct_level >= 1)
    ErrTrace(tf);
  return err;
}

// The answer must come from the message server itself: "MSG_SERVER" and
// blanks.
int CheckAnswerSender(MsConnection *conn, int length) {
  static const char *const func = kAttachFunc;
  char from[MS_NAME_LEN + 1];
  MsCpFromNet(from, MS_NAME_LEN, nullptr, conn->header->fromname, MS_NAME_LEN);
  from[MS_NAME_LEN] = '\0';
  // The converted name must start with these 10 characters, with only blanks up to its end;
  // "MSG_SERVER2" is refused.
  bool fromServer = strncmp(from, "MSG_SERVER", 10) == 0;
  for (int i = 10; fromServer && i < MS_NAME_LEN && from[i] != '\0'; ++i)
    fromServer = from[i] == ' ';
  if (fromServer)
    return KUV_O_K;
  MS_TRC_ERR("%s: answer not from MSG_SERVER (%s)", func, from);
  SetErr(conn, __LINE__, MSEWRONGSERVER);
  if (ct_level >= 2) {
    ErrTrace(tf);
    MsIPrintBinaryLevel(tf, conn->header, length < MS_HDR_LEN ? length : MS_HDR_LEN, 2);
  }
  MsIDetach(conn);
  return MSEWRONGSERVER;
}

// The accepted answer: the protocol version agreed, the reply handed out.
int AnswerAccepted(const AttachCall &a, int length) {
  static const char *const func = kAttachFunc;
  MsConnection *conn = a.conn;
  // The agreed version is the lower of the two. For example, a server at 5 and an own version of 4
  // agree on 4.
  conn->ms_version = conn->header->version;
  if (conn->ms_version > conn->my_version) {
    Trc(2, "%s: msg_server version (%d) -> my version (%d)\n", func, conn->ms_version, conn->my_version);
    conn->ms_version = conn->my_version;
  }
  Trc(2, "%s: login to msg_server (version=%d) %s %s o.k.\n", func, conn->ms_version, conn->mshost, conn->msserv);
  if (conn->myname[0] != '-') {
    char types[MS_TEXT_LEN];
    Trc(2, "%s: myname=%s, myserv=%.*s, mytype=%s\n", func, conn->myname_text, 20,
        conn->myserv != nullptr ? conn->myserv : "<null>", MsIGetMsgtypes(conn->msgtypes, types));
  }
  // The reply excludes the header; reply_data must hold length - MS_HDR_LEN bytes.
  if (a.reply_len != nullptr)
    *a.reply_len = length - MS_HDR_LEN;
  if (a.reply_data != nullptr)
    memcpy(a.reply_data, conn->buffer->data + MS_HDR_LEN, static_cast<size_t>(length - MS_HDR_LEN));
  conn->ni_rc = 0;
  // The state goes back to detached so that the next call starts a new login; attached now marks
  // the login.
  conn->attach_state = MS_AS_DETACHED;
  return KUV_O_K;
}

// State 2: the message server's answer to the login.
int AttachAnswer(const AttachCall &a) {
  MsConnection *conn = a.conn;
  int length = 0, nirc = 0;
  // The answer is read with the long time-out, and error information is set.
  int rc = MsINiRead(conn, conn->ms_timeL, 0, &length, &nirc);
  if (rc != KUV_O_K)
    return AnswerNotRead(a, rc, nirc);
  // The length first: the error number of a shorter answer is not there.
  if (length < MS_HDR_LEN) {
    SetErr(conn, __LINE__, MSEHEADERINCOMPLETE, length);
    if (ct_level >= 2) {
      ErrTrace(tf);
      MsIPrintBinaryLevel(tf, conn->header, length, 2);
    }
    MsIDetach(conn);
    return MSEHEADERINCOMPLETE;
  }
  // A nonzero error number in the answer ends the login through AnswerRefused.
  if (conn->header->mserrno != 0)
    return AnswerRefused(a, conn->header->mserrno);
  rc = CheckAnswerSender(conn, length);
  return rc != KUV_O_K ? rc : AnswerAccepted(a, length);
}

} // namespace

int MsIAttachEx(MsConnection *conn, const char *myname, const char *myserv, unsigned char msgtypes,
                const char *mshost, const char *msserv, int version, int dom, const char *rel_text, int rel_info1,
                int rel_info2, int rel_info3, unsigned char login_iflag, const void *login_data, int login_len,
                void *reply_data, int *reply_len, MsConnection **conn_out, int async, int *subsystem,
                int notrace) {
  static const char *const func = kAttachFunc;
  const AttachCall a{.conn = conn,
                     .myname = myname,
                     .myserv = myserv,
                     .msgtypes = msgtypes,
                     .mshost = mshost,
                     .msserv = msserv,
                     .version = version,
                     .dom = dom,
                     .rel_text = rel_text,
                     .rel_info1 = rel_info1,
                     .rel_info2 = rel_info2,
                     .rel_info3 = rel_info3,
                     .login_iflag = login_iflag,
                     .login_data = login_data,
                     .login_len = login_len,
                     .reply_data = reply_data,
                     .reply_len = reply_len,
                     .async = async,
                     .subsystem = subsystem,
                     .notrace = notrace};
  // Invalid arguments return before the record or its state is touched.
  int rc = CheckAttachArgs(a);
  if (rc != KUV_O_K)
    return rc;
  // The mode is stored before the switch, since resumed states read conn->async.
  conn->async = async ? 1 : 0;
  // conn_out is set before any step, so the caller has the connection even when the call returns a
  // wait code.
  if (conn_out != nullptr)
    *conn_out = conn;
  char stateText[MS_TEXT_LEN];
  Trc(2, "%s: attach state %s (async=%d)\n", func, MsIAttachState(conn->attach_state, stateText, sizeof stateText),
      async);
  // Each state's step returns 0 to go on with the next one in the same
  // call; anything else (a code, or a wait of a polling login) ends it.
  switch (conn->attach_state) {
  case MS_AS_DETACHED:
    rc = AttachDetached(a);
    if (rc != KUV_O_K)
      return rc;
    [[fallthrough]];
  case MS_AS_CONNECT:
    rc = AttachConnected(a);
    if (rc != KUV_O_K)
      return rc;
    [[fallthrough]];
  case MS_AS_LOGIN:
    return AttachAnswer(a);
  case MS_AS_OLD_DETACHED:
  case MS_AS_OLD_CONNECT:
    return MsIAttachOld(conn);
  default:
    MS_TRC_ERR("%s: unknown attach state %d\n", func, conn->attach_state);
    return MSEINTERN;
  }
}

int MsIAttachOld(MsConnection *conn) {
  static const char func[] = "MsIAttachOld";
  int rc;
  // The old login connects first from its own detached state; a polling login resumes at the
  // pending connect.
  if (conn->attach_state == MS_AS_OLD_DETACHED) {
    conn->old_login = 1;
    rc = Connect(conn, func, 0, MS_AS_OLD_CONNECT);
    if (rc != KUV_O_K)
      return rc;
    conn->attach_state = MS_AS_OLD_CONNECT;
  } else if (conn->attach_state != MS_AS_OLD_CONNECT) {
    MS_TRC_ERR("%s: unknown attach state %d\n", func, conn->attach_state);
    return MSEINTERN;
  }
  if (conn->async && conn->ni_rc == NIECONN_PENDING) {
    rc = CheckConnect(conn, func);
    if (rc != KUV_O_K)
      return rc;
  }
  // The connection counts as attached before the handle parameter is set, so a failure there lets
  // MsIDetach close the handle.
  conn->ni_rc = 0;
  conn->attached = 1;
  NI_RC nrc = NiSetHdlParam(conn->hdl, NIHP_ALLOC_FUNC, reinterpret_cast<void *>(MsIBufAlloc));
  if (nrc != KUV_O_K) {
    conn->ni_rc = nrc;
    MS_TRC_ERR("%s: NiSetHdlParam failed (rc=%s)", func, NiErrStr(nrc));
    MsIDetach(conn);
    return MSENILAYER;
  }
  rc = MsIBufInit(conn);
  if (rc != KUV_O_K) {
    MS_TRC_ERR("%s: MsIBufInit failed (%s)\n", func, MsTxt(rc));
    MsIDetach(conn);
    return rc;
  }
  rc = PutSender(conn, func);
  if (rc != KUV_O_K) {
    MsIDetach(conn);
    return rc;
  }
  conn->header->msgtype = conn->msgtypes;
  conn->header->msiflag = MS_LOGIN;
  // The old login fixes protocol version 3 and the old data limit for every later message.
  conn->ms_version = 3;
  conn->max_data_len = MS_OLD_MAX_DATA;
  // The old login is a bare header with MS_LOGIN and no answer is read, so a refusal only shows on
  // the next receive.
  rc = MsINiWrite(conn, MS_HDR_LEN);
  if (rc != KUV_O_K) {
    char text[MS_TEXT_LEN];
    MS_TRC_ERR("%s: MsINiWrite (rc=%s)", func, MsIErrorText(rc, text));
    MsIDetach(conn);
    return MSENILAYER;
  }
  Trc(2, "%s: old login to msg_server (version=%d) %s %s o.k.\n", func, conn->ms_version, conn->mshost,
      conn->msserv);
  // The state is detached again, ready for a later new login.
  conn->attach_state = MS_AS_DETACHED;
  return KUV_O_K;
}

int MsIParam(MsConnection *conn, int mode, int id, int *value) {
  static const char func[] = "MsIParam";
  // Setting covers the three time-outs and SSL; any positive value turns SSL on.
  if (mode == MS_PARAM_SET) {
    switch (id) {
    case MSP_TIMEOUT_SHORT:
      conn->ms_timeS = *value;
      Trc(2, "%s: set ms_timeS to %d\n", func, *value);
      return KUV_O_K;
    case MSP_TIMEOUT_LONG:
      conn->ms_timeL = *value;
      Trc(2, "%s: set ms_timeL to %d\n", func, *value);
      return KUV_O_K;
    case MSP_TIMEOUT_RETRY:
      conn->ms_timeR = *value;
      Trc(2, "%s: set ms_timeR to %d\n", func, *value);
      return KUV_O_K;
    case MSP_SSL:
      conn->ssl = *value > 0 ? 1 : 0;
      Trc(2, "%s: set ssl to %d\n", func, conn->ssl);
      return KUV_O_K;
    default:
      Trc(2, "%s: unknown set param %d\n", func, id);
      return MSEINVAL;
    }
  }
  // Reading also offers the fixed buffer length; unknown ids give MSEINVAL in both modes.
  switch (id) {
  case MSP_TIMEOUT_SHORT:
    *value = conn->ms_timeS;
    Trc(2, "%s: return ms_timeS %d\n", func, *value);
    return KUV_O_K;
  case MSP_TIMEOUT_LONG:
    *value = conn->ms_timeL;
    Trc(2, "%s: return ms_timeL %d\n", func, *value);
    return KUV_O_K;
  case MSP_BUFFER_LN:
    *value = MS_BUFFER_LN;
    Trc(2, "%s: return bufferln %d\n", func, *value);
    return KUV_O_K;
  case MSP_TIMEOUT_RETRY:
    *value = conn->ms_timeR;
    Trc(2, "%s: return ms_timeR %d\n", func, *value);
    return KUV_O_K;
  case MSP_SSL:
    *value = conn->ssl;
    Trc(2, "%s: return ssl %d\n", func, *value);
    return KUV_O_K;
  default:
    Trc(2, "%s: unknown get param %d\n", func, id);
    return MSEINVAL;
  }
}

int MsISetSSLParam(MsConnection *conn, int ssl, int auth_type, const char *cert_path) {
  static const char func[] = "MsISetSSLParam";
  // The first path given is stored for the process. Later calls may pass null and still change
  // this connection's SSL settings.
  if (ms_cert_path == nullptr) {
    if (cert_path == nullptr)
      return MSEINVAL;
    ms_cert_path = strdup(cert_path);
    if (ms_cert_path == nullptr)
      return MSENOMEM;
  } else if (cert_path != nullptr && strcmp(cert_path, ms_cert_path) != 0) {
    // One credential serves every connection of the process: the first path stays.
    if (ct_level >= 1)
      DpTrcWarnAt(tf, kModuleFile, __LINE__, "%s: PSE %s ignored, connections keep using %s", func, cert_path,
                  ms_cert_path);
  }
  // The settings take effect at the next login from the detached state, where PrepareSsl and the
  // handshake read them.
  conn->ssl = static_cast<unsigned char>(ssl);
  conn->auth_type = auth_type;
  Trc(2, "%s: ssl=%s, auth_type=%d, cert_path=%s\n", func, ssl == 1 ? "TRUE" : "FALSE", auth_type, ms_cert_path);
  return KUV_O_K;
}

int MsIReloadCert(void) {
  static const char func[] = "MsIReloadCert";
  // A reload needs the credential that the first SSL login created.
  if (ms_ssl_cred_hdl == nullptr) {
    MS_TRC_ERR("%s: SSL credentials not initialized\n", func);
    return MSEINVAL;
  }
  int reloaded = 0;
  // The reload happens only if the credential changed; reloaded tells whether it did.
  int rc = msSslOps.reloadCred(ms_ssl_cred_hdl, &reloaded);
  if (rc != 0) {
    MS_TRC_ERR("%s: KuvSSLReloadCredHdl failed (%s)", func, msSslOps.errorName(rc));
    return MSESSLLAYER;
  }
  if (reloaded)
    Trc(2, "%s: KuvSSLReloadCredHdl reloaded\n", func);
  return KUV_O_K;
}

int MsISetSelectSet(MsConnection *conn, void *set) {
  Trc(2, "%s: ok\n", "MsISetSelectSet");
  conn->select_set = set;
  // With an outside set, MsIDetach no longer removes the handle from it. The flag returns to 1 at
  // the next detach.
  ms_internal_select_set = 0;
  return KUV_O_K;
}

// It only reports whether the connection is attached.
int MsIPrvGetHdl(MsConnection *conn) {
  if (conn->attached)
    return KUV_O_K;
  Trc(2, "%s: not_attached\n", "MsIPrvGetHdl");
  return MSEINVAL;
}

int MsIPrvGetHdl2(MsConnection *conn, MS_EXIT_FN fn) {
  // A pending connect of a polling login also counts. The stored exit function is called by
  // MsIDetach with the handle.
  if (conn->attached || (conn->async && conn->ni_rc == NIECONN_PENDING)) {
    if (fn != nullptr) {
      Trc(2, "%s: set exit function\n", "MsPrvGetHdl2");
      conn->exit_fn = fn;
    }
    return KUV_O_K;
  }
  MS_TRC_ERR("%s: not_attached", "MsIPrvGetHdl2");
  return MSEINVAL;
}

int MsIIsAttached(MsConnection *conn) { return conn->attached; }

NI_RC MsILastNiRc(MsConnection *conn) { return conn->ni_rc; }

int MsIErrSet(MsConnection *conn, int code) {
  // NI failures are reported through NI's own error information, from the last stored NI code.
  if (code == MSENILAYER)
    return NiErrSet(conn->ni_rc);
  // When ErrIsAInfo reports existing information, it is kept (0 returned) if its location differs
  // from ErrGetMyLocation, or if it already carries this component and code.
  if (ErrIsAInfo()) {
    const char *mine = ErrGetMyLocation();
    if (strcmp(ErrGetFld(ERR_FLD_LOCATION), mine != nullptr ? mine : "") != 0)
      return 0;
    if (strcmp(ErrGetFld(ERR_FLD_COMPONENT), MS_COMPONENT) == 0 && atoi(ErrGetFld(ERR_FLD_RC)) == code)
      return 0;
  }
  // The text's arguments are not known here: each "%s" shows as "?".
  const char *txt = MsTxt(code);
  char text[512], safe[1024];
  size_t n = 0;
  // For example, a text "no connect to %s/%s" becomes "no connect to ?/?"; the copy stops when the
  // 512-byte buffer is full.
  for (const char *p = txt; *p != '\0' && n + 1 < sizeof text; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      text[n++] = '?';
      ++p;
    } else {
      text[n++] = *p;
    }
  }
  text[n] = '\0';
  // The text is passed through ErrSafeAsFmtString before it is used as a format.
  ErrSafeAsFmtString(text, safe, sizeof safe);
  return ErrSet(MS_COMPONENT, 4, "", 0, safe, code, "");
}

// ---- send and receive --------------------------------------------------------------------

namespace {

// A name from the caller into a 40-byte header field in the wire code page:
// up to its end, the rest blank.
void PutWireName(char *field, const char *name) {
  // A null name leaves the field all blanks; the conversion stops at the name's end.
  memset(field, ' ', MS_NAME_LEN);
  if (name != nullptr)
    MsCpToNet(field, MS_NAME_LEN, nullptr, name, static_cast<int>(strnlen(name, MS_NAME_LEN)));
}

// A header field out of the wire code page: up to its end, blank-padded to 40.
void GetWireName(char *out, const char *field) {
  // The output is blank-filled first, so a field ending early is padded to 40 bytes.
  memset(out, ' ', MS_NAME_LEN);
  const void *nul = memchr(field, '\0', MS_NAME_LEN);
  const int n = nul != nullptr ? static_cast<int>(static_cast<const char *>(nul) - field) : MS_NAME_LEN;
  MsCpFromNet(out, MS_NAME_LEN, nullptr, field, n);
}

// Sending or receiving on a connection that is not attached gives MSEINVAL with an error trace.
int NotAttached(MsConnection *conn, const char *func) {
  if (conn->attached)
    return KUV_O_K;
  MS_TRC_ERR("%s: not_attached", func);
  return MSEINVAL;
}

int BufInit(MsConnection *conn, const char *func) {
  int rc = MsIBufInit(conn);
  if (rc != KUV_O_K)
    MS_TRC_ERR("%s: MsIBufInit failed (%s)\n", func, MsTxt(rc));
  return rc;
}

// The write of a prepared message; a failure other than a queued message logs out.
int Write(MsConnection *conn, int length, const char *func) {
  // A queued message counts as sent and keeps the connection.
  int rc = MsINiWrite(conn, length);
  if (rc != KUV_O_K && rc != MSENIQUEUE) {
    char text[MS_TEXT_LEN];
    MS_TRC_ERR("%s: MsINiWrite (rc=%s)", func, MsIErrorText(rc, text));
    MsIDetach(conn);
  }
  return rc;
}

} // namespace

int MsISnd2(MsConnection *conn, const void *data1, int len1, const void *data2, int len2, const char *toname,
            unsigned char msgtype, unsigned char *mskey, unsigned char msflag, unsigned char msiflag, int mserrno) {
  static const char func[] = "MsISnd2";
  int rc = NotAttached(conn, func);
  if (rc != KUV_O_K)
    return rc;
  // Only the first 10 characters of the target decide whether the message goes to the message
  // server.
  const bool toServer = toname != nullptr && strncmp(toname, "MSG_SERVER", 10) == 0;
  // Without an own name ('-'), only admin, one-way and request messages go out, and requests only
  // to the message server.
  if (conn->myname[0] == '-') {
    if (msflag == MS_REQUEST && !toServer) {
      MS_TRC_ERR("%s: inval_request(noname)", func);
      return MSEINVAL;
    }
    if (msflag != MS_ADMIN && msflag != MS_ONE_WAY && msflag != MS_REQUEST) {
      MS_TRC_ERR("%s: inval_request(noname,msflag=%d)", func, msflag);
      return MSEINVAL;
    }
  }
  // Replies are never addressed to the message server.
  if (msflag == MS_REPLY && toServer) {
    MS_TRC_ERR("%s: inval_request(MS_REPLY)", func);
    return MSEINVAL;
  }
  if ((rc = BufInit(conn, func)) != KUV_O_K)
    return rc;
  MsMsgHeader *h = conn->header;
  // Every send starts from the header MsIBufInit prepared; caller values then overwrite its
  // fields.
  h->mserrno = static_cast<signed char>(mserrno);
  h->msgtype = msgtype;
  h->msflag = msflag;
  h->msiflag = msiflag;
  PutWireName(h->toname, toname);
  PutName(h->fromname, conn->myname);
  if (mskey != nullptr)
    memcpy(h->mskey, mskey, sizeof h->mskey);
  // A null part with a positive length is sent as empty rather than copied.
  if (data1 == nullptr && len1 > 0)
    len1 = 0;
  if (data2 == nullptr && len2 > 0)
    len2 = 0;
  // The sum in 64 bits: two large parts must not wrap into an accepted size.
  if (len1 < 0 || len2 < 0 || static_cast<int64_t>(len1) + len2 > conn->max_data_len) {
    // Oversized or negative lengths fail for everything but replies.
    if (msflag != MS_REPLY) {
      MS_TRC_ERR("%s: len1/2 %d/%d", func, len1, len2);
      return MSEINVAL;
    }
    // The partner gets a bare header that carries the error.
    MS_TRC_ERR("%s (Reply): len1/2 %d/%d", func, len1, len2);
    // A reply that is too large still goes out, as a bare header carrying MSEREPLYTOOLARGE.
    h->mserrno = MSEREPLYTOOLARGE;
    len1 = len2 = 0;
  }
  // Both parts are copied behind the header in order, with the second at offset len1.
  unsigned char *body = conn->buffer->data + MS_HDR_LEN;
  if (len1 > 0)
    memcpy(body, data1, static_cast<size_t>(len1));
  if (len2 > 0)
    memcpy(body + len1, data2, static_cast<size_t>(len2));
  const int dataLen = len1 + len2;
  // The write hands the buffer to NI, which may free it once sent: the key
  // for the trace is taken before.
  unsigned char sentKey[8];
  memcpy(sentKey, mskey != nullptr ? mskey : h->mskey, sizeof sentKey);
  // The length written is the header plus both parts.
  rc = Write(conn, MS_HDR_LEN + dataLen, func);
  if (rc != KUV_O_K && rc != MSENIQUEUE)
    return rc;
  if (ct_level >= 2) {
    const char *to = toname != nullptr ? toname : "-";
    Trc(2, "%s: send msg (ms hdr/msg %u/%u bytes) to name %20.20s, type %d, key %s\n", func, MS_HDR_LEN,
        static_cast<unsigned>(dataLen), to, msgtype, MsKeyToStr(sentKey));
  }
  if (msiflag == MS_SEND_TYPE_ACK) {
    // A type send with acknowledgement waits for the answer with -1 as time-out; that answer's
    // result becomes the function's result.
    int ack = MsIReceive(conn, nullptr, nullptr, mskey, nullptr, nullptr, -1, 0);
    if (ack == KUV_O_K)
      Trc(2, "%s: data written to all server\n", func);
    else
      Trc(2, "%s: data can't be written to all server\n", func);
    return ack;
  }
  return rc;
}

int MsIReceive(MsConnection *conn, unsigned char **data, int *length, unsigned char *mskey, unsigned char *msflag,
               char *fromname, int timeout, int quiet) {
  static const char func[] = "MsIReceive";
  static const char rfunc[] = "MsIReadFromHdl";
  int rc = NotAttached(conn, func);
  if (rc != KUV_O_K)
    return rc;
  rc = MsIBufInit(conn);
  if (rc != KUV_O_K) {
    MS_TRC_ERR("%s: MsIBufInit failed (%d)\n", func, rc);
    return rc;
  }
  bool wakeup = false;
  int len = 0, nirc = 0;
  // The loop reads until a message with a full header arrives; shorter messages are wake-ups.
  for (;;) {
    // Without data within the time-out, the result is MSEWAKEUP if a wake-up was consumed, and
    // MSENOMSG otherwise.
    if (NiPeek(conn->hdl, timeout) == NIETIMEOUT)
      return wakeup ? MSEWAKEUP : MSENOMSG;
    nirc = 0;
    // The peek reported data, so the read uses the short time-out.
    rc = MsINiRead(conn, conn->ms_timeS, quiet, &len, &nirc);
    if (rc != KUV_O_K)
      break;
    conn->read_once = 1;
    if (len >= MS_HDR_LEN)
      break;
    Trc(2, "%s: WAKEUP MSG received\n", rfunc);
    wakeup = true;
    // After a wake-up the next peek does not wait, so a real message already queued is still
    // returned in the same call.
    timeout = 0;
  }
  if (rc != KUV_O_K) {
    // A ping from NI reports MSEWAKEUP and keeps the connection.
    if (nirc == NIEPING)
      return MSEWAKEUP;
    char text[MS_TEXT_LEN];
    const char *why = nirc != 0 ? NiErrStr(nirc) : MsIErrorText(rc, text);
    if (quiet)
      Trc(2, "%s: MsINiRead (rc=%s)\n", rfunc, why);
    else
      MS_TRC_ERR("%s: MsINiRead (rc=%s)", rfunc, why);
    // An old login gets no answer, so a broken connection is its only sign of refusal.
    if (nirc == NIECONN_BROKEN && conn->old_login) {
      // A server that refused an old login closes before the first message.
      const int code = conn->read_once ? MSEWRONGSERVER : MSECONNECTFAILED;
      if (!quiet) {
        SetErr(conn, __LINE__, code);
        if (ct_level >= 1)
          ErrTrace(tf);
      }
      MsIDetach(conn);
      conn->ni_rc = 0;
      return code;
    }
    // Every other read failure logs out and returns MSENILAYER.
    MsIDetach(conn);
    return MSENILAYER;
  }
  const MsMsgHeader *h = conn->header;
  // These two error numbers return before any check, with the outputs untouched.
  if (h->mserrno == MSEMSGDESTROYED || h->mserrno == MSEWRONGVERSION)
    return h->mserrno;
  char from[MS_NAME_LEN], to[MS_NAME_LEN];
  GetWireName(from, h->fromname);
  GetWireName(to, h->toname);
  Trc(2, "%s: received msg (ms hdr/msg %u/%u bytes), flag %d, from %20.20s, typ %d, key %s\n", func, MS_HDR_LEN,
      static_cast<unsigned>(len - MS_HDR_LEN), h->msflag, from, h->msgtype, MsKeyToStr(h->mskey));
  // A name message with a non-blank target must match the own name. Against an older server that
  // the client outranks, only the old name length is compared.
  if (h->msiflag == MS_SEND_NAME && to[0] != ' ') {
    const int n = (conn->ms_version == 2 || conn->ms_version == 3) && conn->ms_version < conn->my_version
                      ? MS_OLD_NAME_LEN
                      : MS_NAME_LEN;
    if (memcmp(to, conn->myname, static_cast<size_t>(n)) != 0) {
      MS_TRC_ERR("%s: name ? (%.*s / %.*s)", func, n, to, n, conn->myname);
      return MSEWRONGNAME;
    }
  }
  // A type message must share at least one bit with the types this client registered.
  if (h->msiflag == MS_SEND_TYPE && (h->msgtype & conn->msgtypes) == 0) {
    MS_TRC_ERR("%s: type ? (%d %d)", func, h->msgtype, conn->msgtypes);
    return MSEWRONGTYPE;
  }
  // data points into the connection's buffer and stays valid until the next read, which releases
  // that buffer.
  if (data != nullptr)
    *data = conn->buffer->data + MS_HDR_LEN;
  if (length != nullptr)
    *length = len - MS_HDR_LEN;
  if (mskey != nullptr)
    memcpy(mskey, h->mskey, sizeof h->mskey);
  if (msflag != nullptr)
    *msflag = h->msflag;
  if (fromname != nullptr)
    memcpy(fromname, from, MS_NAME_LEN);
  // The received error number is returned with every output filled, so a partner's nonzero code
  // reaches the caller.
  return h->mserrno;
}

int MsISndTypeOnce(MsConnection *conn, const void *data, int len, unsigned char msgtype, unsigned char msflag,
                   char *name_out) {
  static const char func[] = "MsISndTypeOnce";
  int rc = NotAttached(conn, func);
  if (rc != KUV_O_K)
    return rc;
  // Only one-way messages and requests are allowed.
  if (msflag != MS_ONE_WAY && msflag != MS_REQUEST) {
    MS_TRC_ERR("%s: inval_request(msflag=%d)", func, msflag);
    return MSEINVAL;
  }
  if ((rc = BufInit(conn, func)) != KUV_O_K)
    return rc;
  MsMsgHeader *h = conn->header;
  h->msgtype = msgtype;
  h->msflag = msflag;
  h->msiflag = MS_SEND_TYPE_ONCE;
  PutName(h->fromname, conn->myname);
  // The length is checked after the header is prepared but before anything is written.
  if (len < 0 || len > conn->max_data_len || (len > 0 && data == nullptr)) {
    MS_TRC_ERR("%s: len %d", func, len);
    return MSEINVAL;
  }
  if (len > 0)
    memcpy(conn->buffer->data + MS_HDR_LEN, data, static_cast<size_t>(len));
  rc = Write(conn, MS_HDR_LEN + len, func);
  if (rc != KUV_O_K && rc != MSENIQUEUE)
    return rc;
  Trc(2, "%s: send msg (ms hdr/msg %u/%u bytes) to MSG_SERVER, type %d\n", func, MS_HDR_LEN,
      static_cast<unsigned>(len), msgtype);
  // A request waits for the answer with -1 as time-out, and the name of the answering client goes
  // to name_out.
  if (msflag != MS_REQUEST)
    return rc;
  char from[MS_NAME_LEN];
  rc = MsIReceive(conn, nullptr, nullptr, nullptr, nullptr, from, -1, 0);
  if (rc == KUV_O_K) {
    Trc(2, "request given to %-.*s\n", MS_NAME_LEN, from);
    if (name_out != nullptr)
      memcpy(name_out, from, MS_NAME_LEN);
  }
  return rc;
}

namespace {

int SendModify(MsConnection *conn, unsigned char value, unsigned char iflag, const char *func) {
  int rc = NotAttached(conn, func);
  if (rc != KUV_O_K)
    return rc;
  if ((rc = BufInit(conn, func)) != KUV_O_K)
    return rc;
  // The header carries the new value in its type field, and the header alone is sent.
  conn->header->msgtype = value;
  conn->header->msiflag = iflag;
  PutName(conn->header->fromname, conn->myname);
  return Write(conn, MS_HDR_LEN, func);
}

} // namespace

int MsIModTypes(MsConnection *conn, unsigned char msgtypes) {
  static const char func[] = "MsIModTypes";
  int rc = SendModify(conn, msgtypes, MS_MOD_MSGTYPES, func);
  if (rc != KUV_O_K && rc != MSENIQUEUE)
    return rc;
  char from[MS_TEXT_LEN], to[MS_TEXT_LEN];
  Trc(1, "%s: change msgtypes from %s to %s\n", func, MsIGetMsgtypes(conn->msgtypes, from),
      MsIGetMsgtypes(msgtypes, to));
  // The local types change only after the send succeeded or was queued.
  conn->msgtypes = msgtypes;
  return rc;
}

int MsIModState(MsConnection *conn, unsigned char state) {
  static const char func[] = "MsIModState";
  int rc = SendModify(conn, state, MS_MOD_STATE, func);
  if (rc != KUV_O_K && rc != MSENIQUEUE)
    return rc;
  char text[MS_TEXT_LEN];
  Trc(2, "%s: change state to %s\n", func, MsStateText(state, text));
  return rc;
}

// ---- client list ------------------------------------------------------------------------

static_assert(sizeof(MSXXLIST) == 152, "a list entry has 152 bytes");
// The conversion writes into these offsets, so any change of MSXXLIST must keep this layout.
static_assert(offsetof(MSXXLIST, addr) == 125 && offsetof(MSXXLIST, state) == 147, "list entry layout");

namespace {

// Where the fields of a wire entry lie in each list version (-1: absent).
struct WireLayout {
  int size, name_w, host_at, host_w, serv_at, types_at, addr_at, ipv4_at, port_at, state_at, services_at;
};

// Indexed by list version, with index 0 unused. Sizes 67, 115, 150 and 160 match
// MsClientEntrySize. Version 2, for example, has a 40-byte name, a 32-byte host at 40 and the
// state at 99.
constexpr WireLayout kLayouts[5] = {
    {0, 0, 0, 0, 0, 0, -1, 0, 0, -1, -1},
    {67, 20, 20, 20, 40, 60, -1, 61, 65, -1, -1},
    {115, 40, 40, 32, 72, 92, -1, 93, 97, 99, -1},
    {150, 40, 40, 64, 104, 124, 125, 141, 145, 147, -1},
    {160, 40, 40, 64, 104, 124, 125, 141, 145, 147, 149},
};

// The result buffer: reused by every list call, it only grows.
MSXXLIST *ptr_malloc = nullptr;
// ptr_malloc and bytes_malloced live for the process; list results point into this buffer until
// the next list call.
size_t bytes_malloced = 0;

// only_typed drops entries without message types; only_active drops entries whose state is above
// 1.
bool Keep(const MSXXLIST &e, int only_typed, int only_active) {
  if (only_typed && e.msgtypes == 0)
    return false;
  if (only_active && e.state > 1)
    return false;
  return true;
}

} // namespace

int MsClientEntrySize(int version) {
  // Versions above 100 are sized like version 1. Every version other than 1, 2 and 3 (up to 100)
  // gets 160 bytes.
  if (version == 1 || version > 100)
    return 67;
  if (version == 2)
    return 115;
  if (version == 3)
    return 150;
  return 160;
}

int MsConvMsxxlist(MSXXLIST *entry, int client_version, const unsigned char *wire, int server_version) {
  static const char func[] = "MsConvMsxxlist";
  // A server version newer than the client's layout is refused, and so is any version outside
  // 1..4.
  if (server_version > client_version) {
    MS_TRC_ERR("%s : server version %d > client version %d\n", func, server_version, client_version);
    return -1;
  }
  Trc(2, "%s: client_version=%d, server_version=%d\n", func, client_version, server_version);
  if (server_version < 1 || server_version > 4) {
    MS_TRC_ERR("%s : unsupported server version %d\n", func, server_version);
    return -1;
  }
  const WireLayout &l = kLayouts[server_version];
  // The entry is blank-filled first, so fields a layout lacks read as blanks unless they are set
  // below.
  memset(entry, ' ', sizeof *entry);
  MsCpFromNet(entry->name, MS_NAME_LEN, nullptr, reinterpret_cast<const char *>(wire), l.name_w);
  MsCpFromNet(entry->host, sizeof entry->host, nullptr, reinterpret_cast<const char *>(wire + l.host_at), l.host_w);
  MsCpFromNet(entry->service, sizeof entry->service, nullptr, reinterpret_cast<const char *>(wire + l.serv_at),
              sizeof entry->service);
  entry->msgtypes = wire[l.types_at];
  memcpy(entry->ipv4, wire + l.ipv4_at, 4);
  memcpy(entry->port, wire + l.port_at, 2);
  // Layouts without an address field derive it from the 4-byte IPv4 address.
  if (l.addr_at >= 0) {
    memcpy(entry->addr.addr, wire + l.addr_at, 16);
  } else {
    uint32_t v4;
    memcpy(&v4, entry->ipv4, 4);
    entry->addr = NiTransIPv4ToNode(v4);
  }
  // Layouts without state or services give state 0 and zero service bits.
  entry->state = l.state_at >= 0 ? wire[l.state_at] : 0;
  if (l.services_at >= 0)
    memcpy(entry->services, wire + l.services_at, 4);
  else
    memset(entry->services, 0, 4);
  if (ct_level >= 2)
    MsDoITraceClientInfo(reinterpret_cast<const unsigned char *>(entry));
  return 0;
}

int MsIParseClientEntries(const unsigned char *data, int len, int version, MSXXLIST *out, int room, int only_typed,
                          int only_active) {
  const int size = MsClientEntrySize(version);
  // Versions above 100 are parsed with the version-1 layout; every entry is converted for client
  // version 4.
  const int as = version > 100 ? 1 : version;
  int kept = 0;
  // Only whole entries; a failed conversion leaves no position behind, so
  // the filters never look at bytes no entry wrote.
  for (int at = 0; len >= size && at <= len - size && kept < room; at += size) {
    // Only whole entries are read, up to room. For example, 310 bytes of version 3 hold two
    // 150-byte entries at 0 and 150, and the last 10 bytes are ignored.
    if (MsConvMsxxlist(&out[kept], 4, data + at, as) != 0)
      continue;
    if (Keep(out[kept], only_typed, only_active))
      ++kept;
  }
  return kept;
}

int MsIIClientList(unsigned char *request, int *request_len, int opcode) {
  // The request is a 4-byte prefix of opcode, 0, list version and 1, the same shape as the reply
  // prefix read below.
  request[0] = static_cast<unsigned char>(opcode);
  request[1] = 0;
  request[2] = MS_CLIENT_LIST_VERSION;
  request[3] = 1;
  *request_len = 4;
  Trc(2, "%s: buffer filled\n", "MsIIClientList");
  return KUV_O_K;
}


namespace {

// Room for need entries in the result buffer; false (error recorded) when
// it cannot grow.
bool Grow(size_t need, int line) {
  if (need * sizeof(MSXXLIST) <= bytes_malloced)
    return true;
  // Doubling keeps a list of many parts from being copied once per part.
  const size_t bytes = std::max(need, bytes_malloced / sizeof(MSXXLIST) * 2) * sizeof(MSXXLIST);
  // For example, with room for 10 entries and a need of 13, the buffer grows to max(13, 20) = 20
  // entries. On failure the old buffer is kept.
  void *p = realloc(ptr_malloc, bytes);
  if (p == nullptr) {
    ErrSet(MS_COMPONENT, 4, kModuleFile, line, MsTxt(MSENOMEM), MSENOMEM, "", static_cast<int>(bytes));
    if (ct_level >= 1)
      ErrTrace(tf);
    return false;
  }
  ptr_malloc = static_cast<MSXXLIST *>(p);
  bytes_malloced = bytes;
  return true;
}

} // namespace

int MsIClientList(MsConnection *conn, MSXXLIST **list, int *count, int timeout, int only_typed, int only_active,
                  int opcode) {
  static const char func[] = "MsIIIClientList";
  *list = nullptr;
  *count = 0;
  char text[MS_TEXT_LEN];
  // Any failure of MsILongClientList ends the call before a request is sent.
  int rc = MsILongClientList(conn, 0, -2);
  if (rc != KUV_O_K) {
    MS_TRC_ERR("%s: MsLongClientList failed (rc=%s)\n", func, MsIErrorText(rc, text));
    return rc;
  }
  unsigned char request[4];
  int request_len = 0;
  MsIIClientList(request, &request_len, opcode);
  unsigned char key[8] = {0};
  // The key array is zero here and filled by the send. Every receive below passes it, so all
  // answer parts share it.
  rc = MsISnd2(conn, request, request_len, nullptr, 0, "MSG_SERVER", 0, key, MS_REQUEST, MS_SEND_NAME, 0);
  if (rc != KUV_O_K) {
    MS_TRC_ERR("%s: MsISnd2 failed (rc=%s)\n", func, MsIErrorText(rc, text));
    return rc;
  }
  size_t kept = 0, seen = 0;
  for (;;) {
    unsigned char *data = nullptr;
    int len = 0;
    unsigned char flag = 0;
    char sender[MS_NAME_LEN];
    // MSEMOREDATA marks a part that has more parts after it; the loop runs until a part comes
    // without it.
    rc = MsIReceive(conn, &data, &len, key, &flag, sender, timeout, 0);
    // Old answers have no prefix; they keep code 0 and version 1, so their entries are read with
    // the 67-byte layout.
    int code = 0, version = 1;
    const unsigned char *entries = data;
    if (rc == MSEPARTNERUNKNOWN) {
      // A server that does not know the request answers the old one.
      memset(key, 0, sizeof key);
      rc = MsISnd2(conn, nullptr, 0, nullptr, 0, "clientinfo", 0, key, MS_ONE_WAY, MS_SEND_NAME, 0);
      if (rc != KUV_O_K) {
        MS_TRC_ERR("%s: MsSndName failed (rc=%s)", func, MsIErrorText(rc, text));
        return rc;
      }
      // The old request's answer is awaited for 10000 ms.
      rc = MsIReceive(conn, &data, &len, key, &flag, sender, 10000, 0);
      if (rc != KUV_O_K) {
        MS_TRC_ERR("%s: MsReceive failed (rc=%s)", func, MsIErrorText(rc, text));
        return rc;
      }
      entries = data;
    } else if (rc != KUV_O_K && rc != MSEMOREDATA) {
      MS_TRC_ERR("%s: MsReceive failed (rc=%s)\n", func, MsIErrorText(rc, text));
      return rc;
    } else {
      if (len < 4) {
        MS_TRC_ERR("%s: reply of %d bytes without list prefix\n", func, len);
        return MSEINVAL;
      }
      // In the prefix, byte 1 is the part's result code and byte 2 the list version.
      code = data[1];
      version = data[2];
      Trc(2, "%s: list version = %d\n", func, version);
      entries = data + 4;
      len -= 4;
    }
    const int size = MsClientEntrySize(version);
    Trc(2, "%s: kuv_msxxlist_ln = %d\n", func, size);
    // Bytes of a partial entry at the end are dropped; seen counts whole entries over all parts
    // against MS_CLIENT_LIST_MAX.
    const size_t part = static_cast<size_t>(len / size);
    seen += part;
    if (seen > MS_CLIENT_LIST_MAX) {
      MS_TRC_ERR("%s: more than %d list entries\n", func, MS_CLIENT_LIST_MAX);
      return MSEINVAL;
    }
    // The buffer grows before parsing, so ptr_malloc + kept has room for all of this part's
    // entries.
    if (!Grow(kept + part + 1, __LINE__))
      return MSENOMEM;
    // A part with a nonzero code adds no entries and is only traced.
    if (code == 0) {
      kept += static_cast<size_t>(MsIParseClientEntries(entries, len, version, ptr_malloc + kept,
                                                        static_cast<int>(part), only_typed, only_active));
    } else {
      char op[MS_TEXT_LEN];
      Trc(2, "%s: opcode %s failed, reason %s\n", func, MsOpcodeText(opcode, op), MsIErrorText(code, text));
    }
    if (rc == MSEMOREDATA)
      continue;
    *list = kept > 0 ? ptr_malloc : nullptr;
    *count = static_cast<int>(kept);
    // The result is the code of the last part. The list is null when no entry was kept, even
    // though the buffer stays allocated.
    return code;
  }
}

int MsServiceModEntry(MSXXLIST *entry, int bit, int on) {
  if (entry == nullptr || bit < 0 || bit > MS_SERVICE_MAX)
    return MSEINVAL;
  // Bit n lies in services[n / 8] under mask 1 << (n % 8). For example, bit 10 is bit 2 of
  // services[1], mask 0x04.
  const unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
  if (on)
    entry->services[bit / 8] |= mask;
  else
    entry->services[bit / 8] &= static_cast<unsigned char>(~mask);
  return KUV_O_K;
}

// Null entries and bits outside 0..MS_SERVICE_MAX count as inactive.
int MsServiceIsActive(const MSXXLIST *entry, int bit) {
  return entry != nullptr && bit >= 0 && bit <= MS_SERVICE_MAX && (entry->services[bit / 8] & (1u << (bit % 8)));
}
