// The SSL adapter over the crypto library: blocking reads and writes, and
// the memory-I/O record engine of the non-blocking ones.
#include "sec/kssl/ksslvelmi.h"

#include <stdlib.h>
#include <string.h>

using namespace ksslvelmi;

// ---- blocking reading and writing --------------------------------------------------------------

int velmssl_read_error(const char *op, KSSL_HDL h, int rc) {
  // Maps a failed SSL_read to an adapter error; a positive rc is success and yields 0. The
  // library's error is fetched once, before any trace or clear, so every test below sees the same
  // value.
  VELM_SESSION *rec = velmssl_session(h);
  if (rc > 0)
    return 0;
  const unsigned long e = velmssl_LastError();
  const int code = velmssl_IoCode(rec->ssl, rc);
  // An rc of 0 always ends as a closed connection; the branches differ only in how it is traced.
  if (rc == 0) {
    // Codes above "received close_notify" mean the peer did not close in order. A missing
    // close_notify or a missing method still counts as closed, while any other error is traced
    // first.
    if (code > KUVCR_IO_RECEIVED_CLOSE_NOTIFY) {
      if (e == KUVCR_E_NO_CLOSE_NOTIFY) {
        KuvISSLTrc(2, "  no SSL close notify alert messages have been exchanged\n");
        velmssl_ClearErrors();
      } else if (e == KUVCR_E_NOT_AVAILABLE) {
        KuvISSLTrc(3, "  Huh? Returning CONN_CLOSED for missing method error...\n");
        velmssl_ClearErrors();
      } else {
        velmssl_ErrTrace(op, "SSL_read", h, rec->ssl, rc);
      }
    } else {
      KuvISSLTrc(3, "  peer has closed connection\n");
      velmssl_ClearErrors();
    }
    return KSSLERR_CONN_CLOSED;
  }
  if (velmssl_closed_by_peer(code, e))
    return KSSLERR_CONN_CLOSED;
  if (e == KUVCR_E_NOT_AVAILABLE) {
    KuvISSLTrc(3, "  Huh? Converting ESSL_API_FUNCTIONALITY_NOT_AVAILABLE into CONN_CLOSED\n");
    velmssl_ClearErrors();
    return KSSLERR_CONN_CLOSED;
  }
  // The old block mode asks the socket check to restore blocking. A non-zero socket status, such
  // as -10, outranks the library's error.
  const int src = velmssl_SocketStatus(h, h->blockmode == KSSL_BLOCKMODE_OLD ? 1 : 0);
  if (src != 0) {
    velmssl_ClearErrors();
    return src;
  }
  velmssl_ErrTrace_detail(h, "SSL_read");
  velmssl_ErrTrace(op, "SSL_read", h, rec->ssl, rc);
  // A certificate refused while a handshake runs through reads.
  return e == KUVCR_E_CERT_TIME        ? KSSLERR_PEER_CERT_EXPIRED
         : e == KUVCR_E_CERT_UNTRUSTED ? KSSLERR_PEER_CERT_UNTRUSTED
                                       : KSSLERR_SSL_READ;
}

// The opening that the old block mode's read and write share: nothing
// handed out yet, no stale errors, and a session to work on.
static int velmssl_OldIoBegin(KSSL_HDL h, int32_t *out, VELM_SESSION **rec) {
  *rec = velmssl_session(h);
  *out = 0;
  // Clearing here keeps an error left by an earlier call from being mapped as this call's failure.
  velmssl_ClearErrors();
  if (h->blockmode != KSSL_BLOCKMODE_OLD)
    return KSSLERR_BLOCKMODE_MISMATCH;
  if (*rec == nullptr || (*rec)->ssl == nullptr)
    return KSSLERR_INTERNAL_BUG;
  return 0;
}

// Blocking read: a single SSL_read, after which the plaintext the library still holds is stored in
// pending_len so the caller can read it without the network.
int VelmSSL_Read(KSSL_HDL h, void *buf, int32_t len, int32_t *out) {
  VELM_SESSION *rec = nullptr;
  if (int rc = velmssl_OldIoBegin(h, out, &rec); rc != 0)
    return rc;
  const int n = VF(SSL_read)(rec->ssl, buf, len);
  if (n < 1) {
    // A failed read leaves nothing pending.
    h->pending_len = 0;
    return velmssl_read_error("VelmSSL_Read", h, n);
  }
  *out = n;
  int pending = 0;
  // A short read means the library had nothing more to give, so SSL_pending is asked only when the
  // buffer was filled. For example, with len 100, an n of 100 asks, while an n of 40 stores 0.
  if (n < len || VF(SSL_pending)(rec->ssl, &pending) != 1)
    pending = 0;
  h->pending_len = pending;
  // A client's read may have carried a renegotiation that brings a new session for the client
  // cache.
  if (velmssl_IsClient(h))
    velmssl_cli_cache_update_on_renego(h);
  return 0;
}

// Blocking write of the whole buffer in one SSL_write; a partial count is an error, not a retry.
int VelmSSL_Write(KSSL_HDL h, const void *buf, int32_t len, int32_t *out) {
  static const char func[] = "VelmSSL_Write";
  VELM_SESSION *rec = nullptr;
  if (int rc = velmssl_OldIoBegin(h, out, &rec); rc != 0)
    return rc;
  const int r = VF(SSL_write)(rec->ssl, buf, len);
  if (r == len) {
    *out = r;
    return 0;
  }
  if (r > 0) {
    KSSL_TRC_ERR("SSL_write() wrote less than requested ?!\n");
    return KSSLERR_SSL_WRITE;
  }
  // The checks run in a fixed order: missing close_notify, then orderly close by I/O code, then
  // socket status, then the generic write error.
  if (velmssl_LastError() == KUVCR_E_NO_CLOSE_NOTIFY) {
    KuvISSLTrc(2, "  no SSL close notify alert messages have been exchanged\n");
    velmssl_ClearErrors();
    return KSSLERR_CONN_CLOSED;
  }
  if (velmssl_IoCode(rec->ssl, r) <= KUVCR_IO_RECEIVED_CLOSE_NOTIFY) {
    KuvISSLTrc(3, "  peer has closed connection\n");
    velmssl_ClearErrors();
    return KSSLERR_CONN_CLOSED;
  }
  // Unlike the read path, blocking is always restored here.
  const int src = velmssl_SocketStatus(h, 1);
  if (src != 0) {
    velmssl_ClearErrors();
    return src;
  }
  velmssl_ErrTrace(func, "SSL_write", h, rec->ssl, r);
  return KSSLERR_SSL_WRITE;
}

// Always returns 0; the count is 0 when there is no session or when the query fails.
int VelmSSL_ReadPending(KSSL_HDL h, int32_t *n) {
  VELM_SESSION *rec = velmssl_session(h);
  int p = 0;
  if (rec == nullptr || rec->ssl == nullptr || VF(SSL_pending)(rec->ssl, &p) != 1)
    p = 0;
  *n = p;
  return 0;
}

// ---- the memory-I/O engine ---------------------------------------------------------------------

namespace {

// These limits are compared with the record's body length, without its 5-byte header. A body of
// 0x4801 to 0x7C00 bytes is traced but accepted, and anything larger is refused.
constexpr int32_t kRecordLenMax = 0x7C00;    // larger records are refused
constexpr int32_t kRecordLenQuiet = 0x4800;  // larger ones are traced
constexpr int kFlagMissingOnly = 0x001;      // read only what the record lacks
constexpr int kFlagFill = 0x004;             // read all the buffer takes, fill the caller's buffer
constexpr int kFlagInputWithoutBuf = 0x800;  // process network input without a buffer
// TLS content types: change_cipher_spec, handshake and application data.
constexpr unsigned char kTypeCcs = 20, kTypeHandshake = 22, kTypeAppData = 23;

bool velmssl_IsServer(KSSL_HDL h) { return h->role == KSSL_ROLE_SERVER; }

// out_written is the offset of the first byte not yet sent, so output waits while the library's
// output memory holds bytes beyond it.
bool velmssl_OutputWaits(const VELM_SESSION *rec) {
  return rec->out_mem != nullptr && rec->out_mem->length > rec->out_written;
}

// Precondition: output waits. The byte is the content type of the next unsent record, which tells
// handshake output from data.
unsigned char velmssl_OutputFirstByte(const VELM_SESSION *rec) {
  return static_cast<unsigned char>(rec->out_mem->data[rec->out_written]);
}

// Makes room for need bytes from the buffer start, the unread bytes moved
// there; never beyond the limit.
int velmssl_Reserve(VELM_READ_BUF *rb, int32_t need) {
  // Example: capacity 4064, pos 100, fill 300, need 5000 gives a capacity of 8128, with the 200
  // unread bytes at the start, pos 0 and fill 200. When need fits, the buffer is only compacted.
  const int32_t unread = rb->fill - rb->pos;
  if (need > rb->capacity) {
    const int32_t cap = velmssl_rbuf_capacity(need);
    if (cap == 0)
      return KSSLERR_TLS_RECORD_TOO_LARGE;
    // A fresh block takes just the unread bytes at its start; the old block is freed only after
    // the copy.
    unsigned char *grown = static_cast<unsigned char *>(malloc(static_cast<size_t>(cap)));
    if (grown == nullptr)
      return KSSLERR_OUT_OF_MEMORY;
    if (unread > 0)
      memcpy(grown, rb->data + rb->pos, static_cast<size_t>(unread));
    free(rb->data);
    rb->data = grown;
    rb->capacity = cap;
  } else if (rb->pos > 0 && unread > 0) {
    memmove(rb->data, rb->data + rb->pos, static_cast<size_t>(unread));
  }
  rb->pos = 0;
  rb->fill = unread;
  return 0;
}

// An SSL 2.0-style hello at the start of a server's input: 1 when it sets
// the record, 0 when the bytes are to be judged as a TLS header (or more
// are needed), or its failure.
int velmssl_Ssl2Hello(KSSL_HDL h, VELM_SESSION *rec, VELM_READ_BUF *rb) {
  static const char func[] = "velmssl_read";
  const unsigned char *p = rb->data + rb->pos;
  const int32_t unread = rb->fill - rb->pos;
  // The high bit marks a 2-byte length header and byte 2 is the client-hello type. Without both,
  // the bytes go on to TLS header decoding.
  if ((p[0] & 0x80) == 0 || p[2] != 1)
    return 0;
  // SSL 2.0 itself is version 0.2; 2.0 as major and minor byte is refused alike.
  if ((p[3] == 0 && p[4] == 2) || (p[3] == 2 && p[4] == 0)) {
    KSSL_TRC_ERR("%s(): Client offers only SSL 2.0 -- which we do not support\n", func);
    return KSSLERR_NO_SSL_REQUEST;
  }
  // Bytes 3 to 10 are needed below; with fewer, the caller reads until 11 bytes are there.
  if (unread < 11)
    return 0;
  // A TLS-capable hello has major version 3, a session-id length of 0 or 16, and a challenge
  // length of 1 to 255.
  const bool tlsClient = p[3] == 3 && p[4] < 32 && p[7] == 0 && p[9] == 0 && p[10] != 0 && (p[8] == 0 || p[8] == 16);
  if (!tlsClient)
    return 0;
  // The 15-bit length must equal the 9 fixed bytes plus the cipher specs, session id and
  // challenge. For example, 0x80 0x2E gives 46, which is 9 + 21 + 0 + 16.
  const int32_t len = ((p[0] & 0x7f) << 8) | p[1];
  const int32_t inner = 9 + ((p[5] << 8) | p[6]) + p[8] + p[10];
  if (len != inner) {
    KSSL_TRC_ERR("%s(): Invalid SSLv2 record length (%02x %02x)\n", func, p[0], p[1]);
    return KSSLERR_BAD_SSL2_CLIENTHELLO;
  }
  // The record includes its 2-byte header and passes as a handshake run, so the library gets it
  // whole.
  rb->rec_len = len + 2;
  rb->rec_type = kTypeHandshake;
  rec->hs_in_progress = 1;
  KuvISSLTrc(2, "  Initial SSL 2.0 CLIENT-HELLO (clv=%d,%d)\n", 3, p[4]);
  (void)h;
  return 1;
}

// Recognises the record at the read position and merges the complete
// records behind it into one run, unless it is application data.
int velmssl_Recognise(KSSL_HDL h, VELM_SESSION *rec, VELM_READ_BUF *rb) {
  // Only a server's first record can be such a hello. A result of 1 means rec_len is already set.
  if (velmssl_IsServer(h) && rec->first_record_pending) {
    int rc = velmssl_Ssl2Hello(h, rec, rb);
    if (rc < 0)
      return rc;
    if (rc == 1)
      return 0;
    // If the hello check lacked bytes, decoding these bytes as a TLS header would refuse them.
    // Returning with rec_len still 0 makes the caller read up to 11 bytes.
    if (rb->fill - rb->pos < 11 && (rb->data[rb->pos] & 0x80) != 0 && rb->data[rb->pos + 2] == 1)
      return 0; // an SSL 2.0-style hello needs its first 11 bytes
  }
  int32_t len = 0;
  unsigned char type = 0;
  int rc = velmssl_decode_tlsrec(h, rb->data + rb->pos, &len, &type);
  if (rc != 0)
    return rc;
  KuvISSLTrc(4, "  TLS record type=%d (%s)  len=%d\n", type, KuvISSLRecordTypeName(type), len);
  rb->rec_len = len;
  rb->rec_type = type;
  // ccs_merged is reset for each new run; it records a change_cipher_spec merged into the run.
  rb->ccs_merged = 0;
  if (type == kTypeHandshake)
    rec->hs_in_progress = 1;
  // Application records reach the library one at a time, so each delivery matches one record.
  if (type == kTypeAppData)
    return 0;
  // Merging continues while a whole header lies after the run, and stops at application data or an
  // incomplete record. For example, handshake 100, CCS 6 and handshake 45 all buffered give
  // rec_len 151 and ccs_merged 1.
  while (rb->pos + rb->rec_len + 5 <= rb->fill) {
    const unsigned char *next = rb->data + rb->pos + rb->rec_len;
    if ((rc = velmssl_decode_tlsrec(h, next, &len, &type)) != 0)
      return rc;
    if (type == kTypeAppData || rb->pos + rb->rec_len + len > rb->fill)
      break;
    rb->rec_len += len;
    if (type == kTypeCcs)
      rb->ccs_merged = 1;
    KuvISSLTrc(4, "  merging TLS record type=%d (%s)  len=%d  (total=%d)\n", type, KuvISSLRecordTypeName(type), len,
               rb->rec_len);
  }
  return 0;
}

// The end of a pass that delivered or completed something: w when the
// output writer failed, else -1 to go on while a handshake runs, else 0.
int velmssl_EndOrLoop(const VELM_SESSION *rec, int w) {
  if (w != 0)
    return w;
  return rec->hs_in_progress || rec->hs_output_pending ? -1 : 0;
}

// Data the library took in earlier is handed out without the network.
int velmssl_ReadPending(KSSL_HDL h, VELM_SESSION *rec, unsigned char *buf, int32_t len, int32_t *out) {
  static const char func[] = "velmssl_read";
  // Only the library is read here; the read buffer is left untouched. With len of 0 or less,
  // pending_len is kept for a later call.
  if (rec->ssl == nullptr)
    return KSSLERR_INTERNAL_BUG;
  if (len <= 0)
    return 0;
  const int n = VF(SSL_read)(rec->ssl, buf, len);
  if (n < 1)
    return velmssl_read_error(func, h, n);
  *out = n;
  int p = 0;
  if (VF(SSL_pending)(rec->ssl, &p) != 1 || p < 0)
    p = 0;
  h->pending_len = p;
  return 0;
}

// How much to ask the network for: at least what the record at the read
// position still misses, the free room when the buffer is to be filled,
// and no more than a header while a finished handshake is only driven.
int32_t velmssl_ReadSize(KSSL_HDL h, const VELM_SESSION *rec, const VELM_READ_BUF *rb, bool driving, int32_t need) {
  // With no record known and no fill flag, 16 bytes are asked for, which is enough for a header.
  // With the fill flag alone, the free room is rounded down to 16, so 4070 gives 4064.
  const int32_t unread = rb->fill - rb->pos;
  const int32_t freeCap = rb->capacity - unread;
  int32_t size;
  if (rb->rec_len == 0) {
    size = (h->io_flags & kFlagFill) != 0 && (h->io_flags & kFlagMissingOnly) == 0 ? freeCap & ~15 : 16;
    if (driving && !rec->hs_in_progress && size > 16)
      size = 16;
    // The size never falls below what completes the header, or the 11 bytes a first hello needs.
    if (size < need - unread)
      size = need - unread;
  } else if (unread < rb->rec_len) {
    // Without kFlagMissingOnly, the missing count gets slack and is rounded down to 16: m 100
    // gives 112.
    const int32_t m = rb->rec_len - unread;
    size = (h->io_flags & kFlagMissingOnly) != 0 ? m : (m + 20) & ~15;
    if ((h->io_flags & kFlagFill) != 0 && size < freeCap + 15)
      size = freeCap & ~15;
    if (size < m)
      size = m;
  } else {
    size = 16;
  }
  return size;
}

} // namespace

// A capacity above VELM_RBUF_MAX, or a negative n, gives 0, which Reserve reports as a record too
// large. For example, n 5000 gives 8128 and n 20000 gives 20032.
int32_t velmssl_rbuf_capacity(int32_t n) {
  // Steps by (n + 511) / 512: 0..7 -> 4064, 8..15 -> 8128, 16..23 -> 12224,
  // 24..31 -> 16320, up to 18464 -> 20400; then n + 32.
  static const int32_t steps[] = {4064, 8128, 12224, 16320};
  int32_t cap;
  if (n <= 3584 || n <= 7680 || n <= 11776 || n <= 15872) {
    const int idx = n <= 3584 ? 0 : n <= 7680 ? 1 : n <= 11776 ? 2 : 3;
    cap = steps[idx];
  } else if (n <= 18464) {
    cap = 20400;
  } else {
    cap = n + 32;
  }
  return cap > VELM_RBUF_MAX || n < 0 ? 0 : cap;
}

int velmssl_decode_tlsrec(KSSL_HDL h, const unsigned char *p, int32_t *recLen, unsigned char *recType) {
  // A TLS header has type 20 to 23, major version 3, minor below 32 and a 16-bit body length.
  // recLen adds the 5-byte header.
  if (p[0] >= 20 && p[0] <= 23 && p[1] == 3 && p[2] < 32) {
    const int32_t len = (p[3] << 8) | p[4];
    if (len > kRecordLenQuiet) {
      char text[96];
      snprintf(text, sizeof text, "  SSL:read() oversized TLS record (len=%d)", len + 5);
      if (len > kRecordLenMax) {
        KSSL_TRC_ERR("%s\n", text);
        return KSSLERR_TLS_RECORD_TOO_LARGE;
      }
      KuvISSLTrc(2, "  %128s\n", text);
    }
    *recLen = len + 5;
    *recType = p[0];
    return 0;
  }
  // Non-printable bytes show as '.', so text such as an HTTP request line stays readable in the
  // trace.
  char shown[6];
  for (int i = 0; i < 5; ++i)
    shown[i] = p[i] >= 32 && p[i] <= 126 ? static_cast<char>(p[i]) : '.';
  shown[5] = '\0';
  const bool server = velmssl_IsServer(h);
  char text[128];
  snprintf(text, sizeof text, "Peer is no SSL/TLS %.20s [\"%.6s\" %02x %02x %02x %02x %02x]", server ? "Client" : "Server",
           shown, p[0], p[1], p[2], p[3], p[4]);
  // A client that gets a non-TLS reply fails at once. A server tells a plain HTTP request and a
  // proxy CONNECT apart, each with its own error.
  if (!server) {
    KSSL_TRC_ERR("%s\n", text);
    return KSSLERR_NO_SSL_RESPONSE;
  }
  KuvISSLTrc(2, "  %s\n", text);
  if (memcmp(p, "GET ", 4) == 0 || memcmp(p, "POST ", 5) == 0)
    return KSSLERR_HTTP_REQUEST;
  if (memcmp(p, "CONNE", 5) == 0)
    return KSSLERR_HTTPS_PROXY_REQUEST;
  return KSSLERR_NO_SSL_REQUEST;
}

// The record engine works in a loop. It recognises the record at the read position and reads the
// network until the record is complete. It then lends the run to the library through in_mem, drops
// the consumed bytes, sends any output the library produced and decides whether to return or loop.
int velmssl_read(KSSL_HDL h, VELM_READ_BUF *rb, void *bufArg, int32_t len, int *timeoutMs, int32_t *out) {
  static const char func[] = "velmssl_read";
  VELM_SESSION *rec = velmssl_session(h);
  unsigned char *buf = static_cast<unsigned char *>(bufArg);
  *out = 0;
  // Plaintext the library already holds is handed out first, without the network.
  if (h->pending_len > 0)
    return velmssl_ReadPending(h, rec, buf, len, out);
  // A call without a buffer only drives the handshake or processes network input.
  const bool driving = len <= 0;
  int w = 0;
  for (;;) {
    int rc = 0;
    if (rb->fill - rb->pos > 4 && rb->rec_len == 0 && (rc = velmssl_Recognise(h, rec, rb)) != 0)
      return rc;
    // This return sits after recognition, so the next buffered header is decoded into rec_len
    // before leaving. VelmSSL_ReadNB relies on that for more_data and its fill loop.
    if (*out > 0 || w != 0)
      return w;
    const int32_t unread = rb->fill - rb->pos;
    const bool firstPending = velmssl_IsServer(h) && rec->first_record_pending;
    // Once known, the whole record is needed; before that, 11 bytes for a server's first record,
    // else a 5-byte header.
    const int32_t need = rb->rec_len != 0 ? rb->rec_len : firstPending ? 11 : 5;
    int32_t size = velmssl_ReadSize(h, rec, rb, driving, need);
    const bool appData = rb->rec_len != 0 && rb->rec_type == kTypeAppData;
    // During a handshake the library judges type-23 records too: TLS 1.3
    // carries its encrypted handshake messages in them.
    if (driving && appData && !rec->hs_in_progress)
      return unread < rb->rec_len ? KuvISSLNetCheck(h, timeoutMs) : 0;
    if (unread < need) {
      int32_t room = unread + size;
      // When need itself fits the limit, the room is capped there rather than refused.
      if (room > rb->capacity) {
        if (room > VELM_RBUF_MAX && need <= VELM_RBUF_MAX)
          room = VELM_RBUF_MAX;
        if ((rc = velmssl_Reserve(rb, room)) != 0)
          return rc;
      } else if ((rc = velmssl_Reserve(rb, rb->capacity)) != 0) {
        return rc;
      }
      if (size > rb->capacity - rb->fill)
        size = rb->capacity - rb->fill;
      int32_t got = 0;
      rc = KuvISSLNetRead(h, rb->data + rb->fill, size, need - unread, timeoutMs, &got);
      // fill advances by what arrived even when the read fails, so partial input is kept for the
      // next call.
      rb->fill += got;
      if (rc != 0)
        return rc;
      // With no record known yet, the loop goes back to recognise the header.
      if (rb->rec_len == 0)
        continue;
    }
    // An incomplete record loops while a handshake needs driving; otherwise the call returns 0 and
    // a later call continues.
    if (rb->fill - rb->pos < rb->rec_len) {
      if (rec->hs_in_progress || rec->hs_output_pending)
        continue;
      return 0;
    }
    // A server's first record is checked once before the library sees it.
    if (firstPending && (rc = velmssl_server_first_record(h, rb->rec_type, rb->data + rb->pos, rb->rec_len)) != 0)
      return rc;
    if (rec->ssl == nullptr || rec->in_mem == nullptr)
      return KSSLERR_INTERNAL_BUG;
    const unsigned char runType = rb->rec_type;
    if (runType == kTypeCcs || rb->ccs_merged)
      rb->new_handshake = 1;
    if (runType == kTypeCcs || runType == kTypeHandshake)
      rec->hs_in_progress = 1;
    const bool inHandshake = rec->hs_in_progress != 0;
    KUVCR_MEM *in = rec->in_mem;
    // in_mem is pointed at the run inside the read buffer for the read and restored afterwards.
    // capacity minus the length left then gives the bytes consumed: a run of 151 with 0 left
    // consumed 151.
    const KUVCR_MEM saved = *in;
    const int32_t runLen = rb->rec_len;
    in->data = reinterpret_cast<char *>(rb->data + rb->pos);
    in->length = in->capacity = runLen;
    // Without a caller buffer, the library gets a null buffer of length 0 and processes only
    // protocol input.
    int n = VF(SSL_read)(rec->ssl, len > 0 ? buf : nullptr, len > 0 ? len : 0);
    int32_t consumed = in->capacity - in->length;
    if (consumed < 0 || consumed > rb->rec_len)
      consumed = rb->rec_len;
    if (inHandshake)
      KuvISSLTrc(2, "  SSL:SSL_read(netin=%5d) handshake, processed=%5d\n", rb->rec_len, consumed);
    else
      KuvISSLTrc(2, "  SSL:SSL_read(reclen=%5d) data, out=%5d\n", rb->rec_len, n);
    rb->pos += consumed;
    if (rb->pos >= rb->fill)
      rb->pos = rb->fill = 0;
    // The record state is cleared even when the library took only part of the run; the rest is
    // recognised afresh on the next pass.
    rb->rec_len = 0;
    rb->rec_type = 0;
    rb->ccs_merged = 0;
    *in = saved;
    // Output the library produced, such as handshake answers or alerts, is sent at once. Its
    // result w is returned on the next pass or outranks the read's result.
    if (velmssl_OutputWaits(rec))
      w = velmssl_write_pending(h, timeoutMs);
    if (driving && n < 1) {
      // Application data that arrived while a renegotiation was being driven
      // waits inside the library for the caller's next read.
      int p = 0;
      if (VF(SSL_pending)(rec->ssl, &p) == 1 && p > 0) {
        h->pending_len = p;
        return w;
      }
    }
    if (n > 0 && (!inHandshake || runType == kTypeAppData)) {
      if (runType != kTypeAppData) {
        KSSL_TRC_ERR("%s(): Huh!? app data (len=%d) returned from handshake message!?\n", func, n);
        return KSSLERR_INTERNAL_BUG;
      }
      *out += n;
      h->pending_len = 0;
      // A filled buffer may leave plaintext inside the library; pending_len makes the next call
      // read it first.
      if (n >= len) {
        int p = 0;
        if (VF(SSL_pending)(rec->ssl, &p) != 1) {
          velmssl_ErrTrace(func, "SSL_pending", h, rec->ssl, 0);
          p = 0;
        }
        h->pending_len = p > 0 ? p : 0;
      }
      // With plaintext left, the call stops unless a handshake still runs (-1 loops). Otherwise
      // the loop's top returns after recognising any next header.
      if (h->pending_len > 0) {
        rc = velmssl_EndOrLoop(rec, w);
        if (rc >= 0)
          return rc;
      }
      continue;
    }
    const int code = velmssl_IoCode(rec->ssl, n);
    // A library that takes nothing of a whole run and asks for more would
    // have it fed again and again.
    if (consumed == 0 && code == KUVCR_IO_SHOULD_READ) {
      KSSL_TRC_ERR("%s(): SSL_read() took nothing of %d bytes\n", func, runLen);
      return w != 0 ? w : KSSLERR_INTERNAL_BUG;
    }
    int result;
    if (rec->hs_in_progress && code == KUVCR_IO_SHOULD_READ) {
      // A handshake begun by a change_cipher_spec is counted once, when the library asks for more.
      if (rb->new_handshake) {
        ++rec->handshake_count;
        rb->new_handshake = 0;
      }
      // Once the library reports connected, the handshake is done. The output flag is cleared only
      // when nothing waits, and n becomes at least 1 for the final checks.
      if (velmssl_StateOf(rec->ssl) == kStateConnected) {
        rec->hs_in_progress = 0;
        ++h->handshake_count;
        if (!velmssl_OutputWaits(rec))
          rec->hs_output_pending = 0;
        if (n < 1)
          n = 1;
      } else if (n < 1) {
        rc = velmssl_EndOrLoop(rec, w);
        if (rc >= 0)
          return rc;
        continue;
      }
      result = 0;
      // The handshake finished in this pass, so the role's final checks run on it.
      if (!rec->hs_in_progress) {
        velmssl_ClearErrors();
        result = velmssl_IsServer(h) ? velmssl_server_handshake_final(func, "SSL_read", KSSLERR_SSL_READ, h, n)
                                     : velmssl_client_handshake_final(func, "SSL_read", KSSLERR_SSL_READ, h, n);
        // Application data the library took in with the last handshake record.
        int p = 0;
        if (result == 0 && VF(SSL_pending)(rec->ssl, &p) == 1 && p > 0)
          h->pending_len = p;
      }
      // A driving call has len 0, so it returns here. A call with a buffer and no data yet loops
      // on to read application data.
      if (result == 0 && w == 0) {
        if (*out < len)
          continue;
        return 0;
      }
    } else if (!rec->hs_in_progress && n < 1 && code == KUVCR_IO_SHOULD_READ && runType == kTypeAppData) {
      // Session tickets and key updates of TLS 1.3 arrive this way too; the
      // library answers them with -1 or 0 and "should read".
      KuvISSLTrc(3, "  TLS app_data(23) record with 0 Bytes payload received (SSL_read()==-1)\n");
      velmssl_ClearErrors();
      // A TLS 1.3 client receives its tickets this way; a server's ticket
      // may serve only once, so the cache keeps the latest.
      if (velmssl_IsClient(h))
        velmssl_cli_cache_update_on_renego(h);
      if (rb->fill - rb->pos >= 5)
        continue;
      return w;
    } else {
      result = velmssl_read_error(func, h, n);
    }
    // A failed write outranks success or would-block of the read.
    if (w != 0 && (result == 0 || result == KSSLERR_EWOULDBLOCK))
      result = w;
    return result;
  }
}

// Pending output is sent first. Reading happens only when all output is gone and a handshake runs,
// a buffer is given or input processing without one is asked. io_state and more_data then describe
// what stays buffered.
int VelmSSL_ReadNB(KSSL_HDL h, void *buf, int32_t len, int32_t *out) {
  VELM_SESSION *rec = velmssl_session(h);
  *out = 0;
  h->io_state = 0;
  h->more_data = 0;
  velmssl_ClearErrors();
  if (rec == nullptr)
    return KSSLERR_INTERNAL_BUG;
  VELM_READ_BUF *rb = &rec->rbuf;
  int timeout = h->timeout;
  int rc = 0;
  if (velmssl_OutputWaits(rec))
    rc = velmssl_write_pending(h, &timeout);
  if (rc == 0 && !velmssl_OutputWaits(rec) &&
      (rec->hs_in_progress || len > 0 || (h->io_flags & kFlagInputWithoutBuf) != 0)) {
    unsigned char *dst = static_cast<unsigned char *>(buf);
    rc = velmssl_read(h, rb, buf, len, &timeout, out);
    // Further application records already buffered, without waiting.
    int none = 0;
    while (rc == 0 && (h->io_flags & kFlagFill) != 0 && *out > 0 && *out < len && h->pending_len == 0 &&
           rb->rec_len != 0 && rb->rec_type == kTypeAppData) {
      int32_t more = 0;
      rc = velmssl_read(h, rb, dst + *out, len - *out, &none, &more);
      *out += more;
      if (more == 0)
        break;
    }
  }
  const bool waits = velmssl_OutputWaits(rec);
  if (waits) {
    h->io_state |= KSSL_IO_NEED_WRITE;
    // The handshake flag is set when the next unsent record is a change_cipher_spec or a handshake
    // message.
    const unsigned char first = velmssl_OutputFirstByte(rec);
    if (first == kTypeCcs || first == kTypeHandshake)
      h->io_state |= KSSL_IO_HANDSHAKE;
  }
  const int32_t unread = rb->fill - rb->pos;
  if (rec->hs_in_progress) {
    h->io_state |= KSSL_IO_HANDSHAKE;
    if (!waits)
      h->io_state |= KSSL_IO_NEED_READ;
  } else if (h->pending_len == 0) {
    int32_t recLen = rb->rec_len;
    // When the loop did not recognise the header, it is decoded here: 17 03 03 00 20 gives 37.
    // more_data is set only when all 37 bytes are buffered.
    if (recLen == 0 && unread >= 5)
      recLen = ((rb->data[rb->pos + 3] << 8) | rb->data[rb->pos + 4]) + 5;
    if (unread > 0 && recLen != 0 && unread >= recLen) {
      h->more_data = 1;
    } else if (unread > 0 && rc == KSSLERR_CONN_CLOSED) {
      if (recLen != 0)
        KuvISSLTrc(2, "  Incomplete TLS record (%d of %d bytes) on conn close!\n", unread, recLen);
      else
        KuvISSLTrc(2, "  Incomplete TLS record header (%d bytes) on conn close!\n", unread);
    } else if (unread > 0 || (rc == KSSLERR_EWOULDBLOCK && !waits)) {
      // Nothing buffered after a read that would block waits for input as well.
      h->io_state |= KSSL_IO_NEED_READ;
    }
  }
  if (h->pending_len > 0)
    h->more_data = 1;
  // Delivered data outranks a close or would-block, which surface on the next call.
  if (*out > 0) {
    rec->bytes_read += *out;
    if (rc == KSSLERR_CONN_CLOSED || rc == KSSLERR_EWOULDBLOCK)
      rc = 0;
  }
  return rc;
}

// The order is: send pending output, drive a running handshake by a read without buffer, then
// write the data in pieces, each followed by sending its output.
int VelmSSL_WriteNB(KSSL_HDL h, const void *bufArg, int32_t len, int32_t *out) {
  static const char func[] = "VelmSSL_WriteNB";
  VELM_SESSION *rec = velmssl_session(h);
  const unsigned char *buf = static_cast<const unsigned char *>(bufArg);
  *out = 0;
  h->io_state = 0;
  velmssl_ClearErrors();
  if (rec == nullptr || rec->ssl == nullptr)
    return KSSLERR_INTERNAL_BUG;
  int timeout = h->timeout;
  int rc = 0;
  auto closedTrace = [&](int r) {
    if (r == KSSLERR_CONN_CLOSED && velmssl_IsClient(h) && h->state == KSSL_STATE_ESTABLISHED)
      velmssl_showstate(rec->ssl);
  };
  if (velmssl_OutputWaits(rec)) {
    rc = velmssl_write_pending(h, &timeout);
    closedTrace(rc);
  }
  if (rc == 0 && !velmssl_OutputWaits(rec) && rec->hs_in_progress) {
    int32_t none = 0;
    rc = velmssl_read(h, &rec->rbuf, nullptr, 0, &timeout, &none);
    closedTrace(rc);
    // Nothing was written: the I/O state tells what the handshake waits for.
    if (rc == KSSLERR_EWOULDBLOCK)
      rc = 0;
  }
  if (rc == 0 && !velmssl_OutputWaits(rec) && !rec->hs_output_pending && !rec->hs_in_progress) {
    while (*out < len) {
      // 16384 is the TLS maximum plaintext of one record.
      const int32_t piece = len - *out < 16384 ? len - *out : 16384;
      const int r = VF(SSL_write)(rec->ssl, buf + *out, piece);
      // These are the encrypted bytes waiting after this piece. None after a positive write is
      // treated as a failure.
      const int32_t net = rec->out_mem != nullptr ? rec->out_mem->length - rec->out_written : 0;
      // Lengths only: no byte of the plaintext reaches the trace.
      if (r <= 0)
        KuvISSLTrc(3, "  SSL:SSL_write(len=%u)==%d\n", static_cast<unsigned>(piece), r);
      else
        KuvISSLTrc(3, "  SSL:SSL_write(len=%u) net=%u  (out=%u of %u, prev=%lu)\n", static_cast<unsigned>(piece),
                   static_cast<unsigned>(net), static_cast<unsigned>(*out + r), static_cast<unsigned>(len),
                   static_cast<unsigned long>(rec->bytes_written));
      if (r == 0) {
        KuvISSLTrc(1, "%.64s(): strange -- SSL_write()==0 ?\n", func);
        break;
      }
      if (r < 0) {
        velmssl_ErrTrace(func, "SSL_write", h, rec->ssl, r);
        rc = KSSLERR_SSL_WRITE;
        break;
      }
      // Counting happens before the output check, so out includes plaintext the library accepted
      // even when sending it then fails.
      rec->bytes_written += r;
      *out += r;
      if (net <= 0) {
        KSSL_TRC_ERR("%.64s(): strange -- SSL_write()>0, but no network write data ?\n", func);
        rc = KSSLERR_SSL_WRITE;
        break;
      }
      if ((rc = velmssl_write_pending(h, &timeout)) != 0) {
        closedTrace(rc);
        break;
      }
    }
  }
  const bool waits = velmssl_OutputWaits(rec);
  if (waits) {
    h->io_state |= KSSL_IO_NEED_WRITE;
    // Here any type other than application data marks the handshake.
    if (velmssl_OutputFirstByte(rec) != kTypeAppData)
      h->io_state |= KSSL_IO_HANDSHAKE;
  }
  if (rec->hs_in_progress) {
    h->io_state |= KSSL_IO_HANDSHAKE;
    if (!waits)
      h->io_state |= KSSL_IO_NEED_READ;
  }
  // A partial write that would block reports success; out tells how much was taken.
  if (rc == KSSLERR_EWOULDBLOCK && *out > 0)
    rc = 0;
  return rc;
}
