// SSL objects and their I/O: the memory BIO whose descriptor the caller reads
// and writes directly, a socket BIO, handshakes, reads and writes, the state
// and I/O codes, sessions, peer certificates and cipher suites.
#include "platform/kuvcrypto/kuvcrint.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "flat/kuvcoding.h"

namespace {
// Guards the lazy creation of both methods and their freeing.
std::mutex method_mutex;
BIO_METHOD *mem_method = nullptr;
BIO_METHOD *fd_method = nullptr;

// ---- the memory descriptor as a queue ---------------------------------------
// Output side: the bytes are data[0, length). Input side: the caller points
// data at its records with capacity = length; the unread bytes are the last
// length bytes below capacity.
bool sane(const KUVCR_MEM &d) {
  // The caller can edit the descriptor directly, through kcr_bio_get_mem. A negative length, a
  // length above capacity, or data missing for non-zero length all make the queue count as empty.
  return d.length >= 0 && d.capacity >= d.length && (d.length == 0 || d.data != nullptr);
}
// On the input side the unread bytes end at capacity. For example, capacity 100 and length 30 put
// the first unread byte at data + 70.
char *queue_begin(KUVCR_BIO *k) {
  return k->input ? k->desc.data + (k->desc.capacity - k->desc.length) : k->desc.data;
}
int queue_length(KUVCR_BIO *k) { return sane(k->desc) ? k->desc.length : 0; }

void queue_pop(KUVCR_BIO *k, int n) {
  // An input pop only shrinks length, which moves queue_begin forward. An output pop shifts the
  // remaining bytes to data[0]. For example, popping 4 of 10 output bytes moves 6 bytes down with
  // memmove.
  if (!k->input && n < k->desc.length) memmove(k->desc.data, k->desc.data + n, k->desc.length - n);
  k->desc.length -= n;
}

// Declared ahead because settle and queue_push call each other.
bool queue_push(KUVCR_BIO *k, const char *data, int n);

// The lent record becomes the library's own copy.
bool settle(KUVCR_BIO *k) {
  // While a record is lent, desc points into OpenSSL's write buffer rather than the library's own
  // buffer. Here lent is cleared before queue_push, so the settle call inside queue_push returns
  // at once. If the copy fails, the lent descriptor is restored and no bytes are lost.
  if (!k->lent) return true;
  const KUVCR_MEM lent = k->desc;
  k->lent = false;
  // The descriptor is first pointed at the own buffer with length 0, so the lent bytes are
  // appended to an empty queue.
  k->desc = KUVCR_MEM{0, k->own, k->own_capacity};
  if (lent.length == 0 || queue_push(k, lent.data, lent.length)) return true;
  k->desc = lent;
  k->lent = true;
  return false;
}

bool queue_push(KUVCR_BIO *k, const char *data, int n) {
  if (!settle(k)) return false;
  int have = queue_length(k);
  // Keeping need at or below INT32_MAX / 2 means the doubling below cannot overflow int.
  if (n > INT32_MAX / 2 - have) return false;
  int need = have + n;
  // The unread bytes move to the start of the library's own buffer first.
  const char *begin = have > 0 ? queue_begin(k) : nullptr;
  if (need > k->own_capacity) {
    // Growth starts at 4096 and doubles. For example, own_capacity 0 and need 5000 give 4096, then
    // 8192.
    int cap = k->own_capacity > 0 ? k->own_capacity : 4096;
    while (cap < need) cap *= 2;
    char *grown = static_cast<char *>(malloc(cap));
    if (grown == nullptr) return false;
    if (have > 0) memcpy(grown, begin, have);
    free(k->own);
    k->own = grown;
    k->own_capacity = cap;
  } else if (have > 0 && begin != k->own) {
    // The ranges can overlap inside the own buffer, hence memmove.
    memmove(k->own, begin, have);
  }
  memcpy(k->own + have, data, n);
  k->desc.data = k->own;
  k->desc.length = need;
  // On the input side, capacity equals length, so queue_begin is data itself. On the output side,
  // capacity is the size of the own buffer.
  k->desc.capacity = k->input ? need : k->own_capacity;
  return true;
}

// A server keeps the first bytes its peer sent, to tell plain text or an
// HTTP request from a TLS record.
void watch(KUVCR_BIO *k, const char *data, size_t n) {
  // Up to 5 bytes are kept, filled across as many reads as needed. Only bytes actually handed to
  // OpenSSL are recorded.
  KUVCR_SSL *s = k->watch;
  if (s == nullptr) return;
  while (s->first_length < 5 && n > 0) {
    s->first[s->first_length++] = static_cast<unsigned char>(*data++);
    --n;
  }
}

int mem_read(BIO *b, char *out, size_t n, size_t *got) {
  KUVCR_BIO *k = static_cast<KUVCR_BIO *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  int have = queue_length(k);
  if (have == 0) {
    // An empty queue reports a retryable read, never end of input. OpenSSL then returns want-read,
    // and the caller feeds more records.
    BIO_set_retry_read(b);
    return 0;
  }
  size_t take = n < static_cast<size_t>(have) ? n : have;
  memcpy(out, queue_begin(k), take);
  watch(k, out, take);
  queue_pop(k, static_cast<int>(take));
  *got = take;
  return 1;
}

int mem_write(BIO *b, const char *data, size_t n, size_t *put) {
  KUVCR_BIO *k = static_cast<KUVCR_BIO *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // Same per-call bound as queue_push.
  if (n > INT32_MAX / 2) return 0;
  // A lending write does not copy the bytes. The descriptor points at OpenSSL's own record buffer,
  // and the caller must drain it before the next call. ready and settle copy the record out if it
  // is still there.
  if (k->lend) {
    if (k->lent && queue_length(k) > 0) {
      // A second record of a write expected to make one: the first one's
      // bytes are already overwritten. The write fails rather than send them.
      k->desc.length = 0;
      kcr_error(KUVCR_E_SSL, "SSL_write: more than one record written");
      return 0;
    }
    if (queue_length(k) == 0) {
      k->desc.data = const_cast<char *>(data);
      k->desc.length = k->desc.capacity = static_cast<int>(n);
      k->lent = true;
      *put = n;
      return 1;
    }
  }
  if (!queue_push(k, data, static_cast<int>(n))) return 0;
  *put = n;
  return 1;
}

// PENDING counts bytes only for an input-side queue, and WPENDING only for an output-side one. The
// socket method shares this ctrl function.
long mem_ctrl(BIO *b, int cmd, long, void *) {
  KUVCR_BIO *k = static_cast<KUVCR_BIO *>(BIO_get_data(b));
  switch (cmd) {
  case BIO_CTRL_FLUSH:
    return 1;
  case BIO_CTRL_PENDING:
    return k->input ? queue_length(k) : 0;
  case BIO_CTRL_WPENDING:
    return k->input ? 0 : queue_length(k);
  case BIO_CTRL_EOF:
    return k->eof ? 1 : 0;
  default:
    return 0;
  }
}

int fd_read(BIO *b, char *out, size_t n, size_t *got) {
  KUVCR_BIO *k = static_cast<KUVCR_BIO *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r;
  do r = read(k->fd, out, n);
  while (r < 0 && errno == EINTR);
  if (r > 0) {
    watch(k, out, r);
    *got = r;
    return 1;
  }
  // End of input is latched in eof and returned without a retry flag, so OpenSSL sees end of file.
  // EAGAIN sets the retry flag instead.
  if (r == 0) k->eof = true;
  else if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
  return 0;
}

int fd_write(BIO *b, const char *data, size_t n, size_t *put) {
  KUVCR_BIO *k = static_cast<KUVCR_BIO *>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r;
  do {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A descriptor that is not a socket,
    // such as a pipe, falls back to write.
    r = send(k->fd, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = write(k->fd, data, n);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    *put = r;
    return 1;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return 0;
}

int bio_create(BIO *b) {
  BIO_set_init(b, 1);
  return 1;
}

// The BIO owns its KUVCR_BIO. Freeing the BIO, through SSL_free or kcr_bio_free, deletes the
// wrapper and its own buffer. A lent record is not freed here, because it belongs to OpenSSL.
int bio_destroy(BIO *b) {
  KUVCR_BIO *k = static_cast<KUVCR_BIO *>(BIO_get_data(b));
  if (k != nullptr) {
    free(k->own);
    delete k;
  }
  BIO_set_data(b, nullptr);
  return 1;
}

// The two methods differ only in read and write; ctrl, create and destroy are shared.
BIO_METHOD *make_method(int type, const char *name, int (*rd)(BIO *, char *, size_t, size_t *),
                        int (*wr)(BIO *, const char *, size_t, size_t *)) {
  BIO_METHOD *m = BIO_meth_new(type, name);
  BIO_meth_set_read_ex(m, rd);
  BIO_meth_set_write_ex(m, wr);
  BIO_meth_set_ctrl(m, mem_ctrl);
  BIO_meth_set_create(m, bio_create);
  BIO_meth_set_destroy(m, bio_destroy);
  return m;
}

// The KUVCR_BIO and the BIO point at each other. The BIO's destroy callback ends the wrapper's
// life.
KUVCR_BIO *new_bio(const BIO_METHOD *method) {
  KUVCR_BIO *k = new KUVCR_BIO;
  k->bio = BIO_new(method);
  if (k->bio == nullptr) {
    delete k;
    return nullptr;
  }
  BIO_set_data(k->bio, k);
  return k;
}

bool valid(KUVCR_SSL *s) {
  if (s != nullptr && s->ssl != nullptr) return true;
  kcr_error(KUVCR_E_BAD_ARGUMENT, "no SSL object");
  return false;
}

// For the calls that let OpenSSL write again: a lent record is copied out
// first.
bool ready(KUVCR_SSL *s) {
  // Any call that lets OpenSSL write again may reuse the buffer a lent record points into. That
  // record is therefore copied into the library's buffer first.
  if (!valid(s)) return false;
  if (s->out == nullptr || settle(s->out)) return true;
  kcr_error(KUVCR_E_SSL, "out of memory");
  return false;
}

// A write whose data fits one record on an established session, with
// nothing else for OpenSSL to send first: its record may stay where OpenSSL
// built it until the next call.
bool one_record(KUVCR_SSL *s, int len) {
  // Lending needs an empty queue, and data that fits one record of at most
  // SSL3_RT_MAX_PLAIN_LENGTH bytes. It also needs a finished handshake with no renegotiation or
  // key update pending, and no negotiated maximum fragment length, which could split the data into
  // several records.
  if (s->out == nullptr || queue_length(s->out) != 0 || len > SSL3_RT_MAX_PLAIN_LENGTH) return false;
  if (!SSL_is_init_finished(s->ssl) || SSL_renegotiate_pending(s->ssl) ||
      SSL_get_key_update_type(s->ssl) != SSL_KEY_UPDATE_NONE)
    return false;
  SSL_SESSION *session = SSL_get_session(s->ssl);
  return session != nullptr && SSL_SESSION_get_max_fragment_length(session) == TLSEXT_max_fragment_length_DISABLED;
}

// The first bytes of a client that are neither a TLS record header nor an
// SSL 2.0-style hello.
void judge_first(KUVCR_SSL *s) {
  // At least 3 bytes are needed. For example, "GET" starts with 0x47: that is not 20 to 23 and has
  // the high bit clear, so no_tls is set.
  if (s->type != KUVCR_TYPE_SERVER || s->first_length < 3) return;
  const unsigned char *f = s->first;
  bool tls = f[0] >= 20 && f[0] <= 23 && f[1] == 3;
  bool ssl2 = (f[0] & 0x80) != 0 && f[2] == 1;
  s->no_tls = !tls && !ssl2;
}

// The I/O code of a call's result, and the thread's error when it failed.
void record(KUVCR_SSL *s, int rc, const char *call) {
  // established is latched and never cleared here, only in kcr_clear. kcr_read relies on it to
  // drive only the first handshake.
  if (SSL_is_init_finished(s->ssl)) s->established = true;
  int e = SSL_get_error(s->ssl, rc);
  switch (e) {
  case SSL_ERROR_NONE: s->last_io = KUVCR_IO_NONE; break;
  case SSL_ERROR_WANT_READ: s->last_io = KUVCR_IO_SHOULD_READ; break;
  case SSL_ERROR_WANT_WRITE: s->last_io = KUVCR_IO_SHOULD_WRITE; break;
  case SSL_ERROR_ZERO_RETURN: s->last_io = KUVCR_IO_RECEIVED_CLOSE_NOTIFY; break;
  case SSL_ERROR_SYSCALL: s->last_io = KUVCR_IO_CONNECTION_LOST; break;
  case SSL_ERROR_SSL:
    // OpenSSL 3 reports a peer's EOF without close_notify as an SSL error; it is mapped to
    // connection lost.
    s->last_io = ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? KUVCR_IO_CONNECTION_LOST
                                                                                            : KUVCR_IO_SSL;
    break;
  default: s->last_io = KUVCR_IO_UNKNOWN; break;
  }
  // Only failures post a thread error. Want-read, want-write and close_notify leave the error
  // queue untouched.
  if (s->last_io == KUVCR_IO_SSL || s->last_io == KUVCR_IO_CONNECTION_LOST || s->last_io == KUVCR_IO_UNKNOWN) {
    judge_first(s);
    unsigned long code = kcr_map_error(s);
    char what[256] = "";
    unsigned long top = ERR_peek_last_error();
    if (s->no_tls) snprintf(what, sizeof what, "peer sent no SSL/TLS record");
    else if (top != 0) ERR_error_string_n(top, what, sizeof what);
    else snprintf(what, sizeof what, "connection lost");
    // Certificate time and trust errors get the verify result's text appended inside parentheses.
    if (code == KUVCR_E_CERT_TIME || code == KUVCR_E_CERT_UNTRUSTED)
      snprintf(what + strlen(what), sizeof what - strlen(what), " (%s)",
               X509_verify_cert_error_string(SSL_get_verify_result(s->ssl)));
    kcr_error(code, "%s failed: %s", call, what);
  }
}

// REQUIRE only has an effect for a server. For a client, the context PSE's key, own certificate
// and remaining chain are installed only while the SSL has no certificate. NO_OWN removes any
// certificates instead. sk_X509_free frees the stack but not the certificates in it.
void apply_verify(KUVCR_SSL *s) {
  int v = SSL_VERIFY_NONE;
  if ((s->verify_mode & KUVCR_VERIFY_PEER) != 0) {
    v = SSL_VERIFY_PEER;
    if (s->type == KUVCR_TYPE_SERVER && (s->verify_mode & KUVCR_VERIFY_REQUIRE) != 0) v |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_set_verify(s->ssl, v, nullptr);
  if (s->type != KUVCR_TYPE_CLIENT) return;
  KcrPse *pse = s->ctx->pse.get();
  if ((s->verify_mode & KUVCR_VERIFY_NO_OWN) != 0) {
    SSL_certs_clear(s->ssl);
  } else if (pse != nullptr && pse->key != nullptr && SSL_get_certificate(s->ssl) == nullptr) {
    STACK_OF(X509) *chain = sk_X509_new_null();
    for (size_t i = 1; i < pse->certs.size(); ++i) sk_X509_push(chain, pse->certs[i]);
    SSL_use_cert_and_key(s->ssl, pse->certs[0], pse->key, chain, 1);
    sk_X509_free(chain);
  }
}

// The cached, shared session comes first, then the live one. Callers hold the session mutex.
SSL_SESSION *current_session(KUVCR_SSL *s) {
  return s->session->session != nullptr ? s->session->session : s->ssl != nullptr ? SSL_get_session(s->ssl) : nullptr;
}
} // namespace

const BIO_METHOD *kcr_mem_method() {
  std::lock_guard<std::mutex> g(method_mutex);
  // Each method is created on first use with a fresh BIO type index and kept until
  // kcr_free_methods.
  if (mem_method == nullptr) mem_method = make_method(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kuvcrypto memory", mem_read, mem_write);
  return mem_method;
}

const BIO_METHOD *kcr_fd_method() {
  std::lock_guard<std::mutex> g(method_mutex);
  if (fd_method == nullptr) fd_method = make_method(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kuvcrypto socket", fd_read, fd_write);
  return fd_method;
}

void kcr_free_methods() {
  std::lock_guard<std::mutex> g(method_mutex);
  BIO_meth_free(mem_method);
  BIO_meth_free(fd_method);
  // BIO_meth_free accepts null, so this works when a method was never created.
  mem_method = fd_method = nullptr;
}

// ---- memory BIOs --------------------------------------------------------------
int kcr_bio_new(KUVCR_BIO **bio, int type) {
  if (bio == nullptr || type != KUVCR_BIO_TYPE_MEM) {
    kcr_error(KUVCR_E_BAD_ARGUMENT, "BIO_new: type %d is not available", type);
    return 0;
  }
  *bio = new_bio(kcr_mem_method());
  return *bio != nullptr;
}

int kcr_bio_free(KUVCR_BIO *bio) {
  if (bio == nullptr) return 0;
  BIO_free(bio->bio);
  return 1;
}

int kcr_bio_read(KUVCR_BIO *bio, void *buf, int len) {
  // A lent record is settled first, so the read copies from the library's own buffer. An empty
  // queue returns 0.
  if (bio == nullptr || buf == nullptr || len < 0 || !settle(bio)) return -1;
  int have = queue_length(bio);
  int take = len < have ? len : have;
  memcpy(buf, queue_begin(bio), take);
  queue_pop(bio, take);
  return take;
}

int kcr_bio_write(KUVCR_BIO *bio, const void *buf, int len) {
  if (bio == nullptr || buf == nullptr || len < 0) return -1;
  return queue_push(bio, static_cast<const char *>(buf), len) ? len : -1;
}

int kcr_bio_get_mem(KUVCR_BIO *bio, KUVCR_MEM **desc) {
  if (bio == nullptr || desc == nullptr) return 0;
  *desc = &bio->desc;
  return 1;
}

// ---- SSL objects ----------------------------------------------------------------
int kcr_new(KUVCR_SSL **out, KUVCR_CTX *ctx) {
  if (out == nullptr || ctx == nullptr || ctx->ctx == nullptr) {
    kcr_error(KUVCR_E_BAD_ARGUMENT, "SSL_new: no context");
    return 0;
  }
  *out = nullptr;
  kcr_clear_queue();
  SSL *ssl = SSL_new(ctx->ctx);
  if (ssl == nullptr) {
    kcr_error(KUVCR_E_SSL, "SSL_new failed");
    return 0;
  }
  KUVCR_SSL *s = new KUVCR_SSL;
  s->ssl = ssl;
  s->ctx = ctx;
  // The SSL object keeps a reference to its context, which kcr_free releases.
  ++ctx->refs;
  // The app data lets OpenSSL callbacks find the KUVCR_SSL; kcr_free clears it before SSL_free.
  SSL_set_app_data(ssl, s);
  s->verify_mode = ctx->verify_mode;
  // Applies the context's type, which sets connect or accept state and applies the verify
  // settings.
  kcr_set_type(s, ctx->type);
  *out = s;
  return 1;
}

int kcr_set_type(KUVCR_SSL *s, int type) {
  if (!valid(s) || (type != KUVCR_TYPE_CLIENT && type != KUVCR_TYPE_SERVER)) return 0;
  s->type = type;
  if (type == KUVCR_TYPE_SERVER) SSL_set_accept_state(s->ssl);
  else SSL_set_connect_state(s->ssl);
  apply_verify(s);
  return 1;
}

int kcr_set_verify_mode(KUVCR_SSL *s, int mode) {
  if (!valid(s)) return 0;
  s->verify_mode = mode;
  apply_verify(s);
  return 1;
}

int kcr_set_fd(KUVCR_SSL *s, int fd) {
  if (!valid(s) || fd < 0) return 0;
  KUVCR_BIO *b = new_bio(kcr_fd_method());
  if (b == nullptr) return 0;
  b->fd = fd;
  // watch lets a server capture the first bytes that arrive over the descriptor.
  b->watch = s;
  s->fd_mode = true;
  // A lent record is settled before the old BIOs are replaced. s->out is cleared because the
  // socket BIO has no queue.
  if (s->out != nullptr && !settle(s->out)) return 0;
  s->out = nullptr;
  SSL_set_bio(s->ssl, b->bio, b->bio);
  return 1;
}

int kcr_set_bio(KUVCR_SSL *s, KUVCR_BIO *in, KUVCR_BIO *out) {
  if (!valid(s) || in == nullptr || out == nullptr || in == out) return 0;
  if (!in->input) {
    // Bytes written before become the unread input.
    in->input = true;
    // Bytes written earlier lie at data[0, length). Setting capacity to length puts queue_begin at
    // data. For example, 10 bytes written give capacity 10 and begin at data + 0.
    in->desc.capacity = in->desc.length;
  }
  in->watch = s;
  s->fd_mode = false;
  if (s->out != nullptr && !settle(s->out)) return 0;
  SSL_set_bio(s->ssl, in->bio, out->bio);
  s->out = out;
  return 1;
}

int kcr_free(KUVCR_SSL *s) {
  if (s == nullptr) return 0;
  delete s->peer;
  if (s->ssl != nullptr) {
    SSL_set_app_data(s->ssl, nullptr);
    SSL_free(s->ssl);
  }
  kcr_ctx_release(s->ctx);
  delete s;
  return 1;
}

int kcr_clear(KUVCR_SSL *s) {
  if (!ready(s)) return 0;
  delete s->peer;
  s->peer = nullptr;
  s->no_tls = s->started = s->established = s->cert_request = s->cert_sent = false;
  s->first_length = 0;
  s->last_io = KUVCR_IO_NONE;
  // A fresh holder, so copies made earlier by kcr_duplicate keep the old session.
  s->session = std::make_shared<KcrSession>();
  return SSL_clear(s->ssl) == 1;
}

int kcr_connect(KUVCR_SSL *s) {
  if (!ready(s)) return 0;
  kcr_clear_queue();
  s->started = true;
  int r = SSL_connect(s->ssl);
  record(s, r, "SSL_connect");
  return r;
}

int kcr_accept(KUVCR_SSL *s) {
  if (!ready(s)) return 0;
  kcr_clear_queue();
  s->started = true;
  int r = SSL_accept(s->ssl);
  record(s, r, "SSL_accept");
  return r;
}

int kcr_do_handshake(KUVCR_SSL *s) {
  if (!ready(s)) return 0;
  kcr_clear_queue();
  s->started = true;
  int r = SSL_do_handshake(s->ssl);
  record(s, r, "SSL_do_handshake");
  return r;
}

int kcr_read(KUVCR_SSL *s, void *buf, int len) {
  if (!ready(s) || len < 0 || (len > 0 && buf == nullptr)) return 0;
  kcr_clear_queue();
  s->started = true;
  // Only the first handshake is driven on its own. A renegotiation runs
  // inside SSL_read, the one call that takes the application data a peer
  // may still send until its new handshake begins.
  if (!s->established && !SSL_is_init_finished(s->ssl)) {
    int r = SSL_do_handshake(s->ssl);
    record(s, r, "SSL_read");
    if (r != 1) return r;
    if (len == 0) {
      // The handshake is complete and the input fed so far is used up.
      s->last_io = KUVCR_IO_SHOULD_READ;
      return -1;
    }
  }
  if (len == 0) {
    if (s->fd_mode) {
      s->last_io = KUVCR_IO_SHOULD_READ;
      return -1;
    }
    // The records fed are processed (tickets, alerts); application data stays
    // inside for the next read.
    char c;
    // Peeking one byte makes OpenSSL process the records fed so far without consuming application
    // data. When data is waiting, the call still answers -1 with should-read.
    int r = SSL_peek(s->ssl, &c, 1);
    if (r > 0) {
      s->last_io = KUVCR_IO_SHOULD_READ;
      return -1;
    }
    record(s, r, "SSL_read");
    return r;
  }
  int r = SSL_read(s->ssl, buf, len);
  record(s, r, "SSL_read");
  return r;
}

int kcr_write(KUVCR_SSL *s, const void *buf, int len) {
  if (!ready(s) || len <= 0 || buf == nullptr) return 0;
  kcr_clear_queue();
  s->started = true;
  // The caller sends the output before it calls again: one record can stay
  // in OpenSSL's buffer, which saves copying every record of a transfer.
  const bool lend = one_record(s, len);
  if (lend) s->out->lend = true;
  int r = SSL_write(s->ssl, buf, len);
  if (lend) s->out->lend = false;
  record(s, r, "SSL_write");
  return r;
}

int kcr_pending(KUVCR_SSL *s, int *n) {
  if (!valid(s) || n == nullptr) return 0;
  *n = SSL_pending(s->ssl);
  return 1;
}

int kcr_set_shutdown_mode(KUVCR_SSL *s, int mode) {
  if (!valid(s)) return 0;
  s->shutdown_mode = mode;
  return 1;
}

// Sends close_notify and does not wait for the peer's.
int kcr_shutdown(KUVCR_SSL *s, int *result) {
  if (!ready(s)) return 0;
  kcr_clear_queue();
  if (result != nullptr) *result = 0;
  // Before the handshake finishes nothing is sent, and the call reports success with result 0.
  // Afterwards, r is 0 when only our close_notify went out, and 1 when the peer's has also
  // arrived.
  if (!SSL_is_init_finished(s->ssl)) return 1;
  int r = SSL_shutdown(s->ssl);
  if (r < 0) {
    record(s, r, "SSL_shutdown");
    return 0;
  }
  if (result != nullptr) *result = r;
  return 1;
}

int kcr_renegotiate(KUVCR_SSL *s) {
  if (!ready(s)) return 0;
  kcr_clear_queue();
  // TLS 1.3 has no renegotiation, so a key update that asks the peer to update too takes its
  // place.
  int r = SSL_version(s->ssl) >= TLS1_3_VERSION ? SSL_key_update(s->ssl, SSL_KEY_UPDATE_REQUESTED) : SSL_renegotiate(s->ssl);
  if (r != 1) kcr_error(KUVCR_E_NOT_AVAILABLE, "renegotiation refused");
  return r == 1;
}

int kcr_check_last_io(KUVCR_SSL *s, int rc, int *code) {
  // A positive rc reports NONE whatever was stored. With code null, the function returns the code
  // itself; otherwise it returns 1.
  int c = s == nullptr ? KUVCR_IO_UNKNOWN : rc > 0 ? KUVCR_IO_NONE : s->last_io;
  if (code == nullptr) return c;
  *code = c;
  return 1;
}

int kcr_get_state(KUVCR_SSL *s, int *state) {
  if (!valid(s) || state == nullptr) return 0;
  *state = s->no_tls ? KUVCR_STATE_NO_TLS : SSL_is_init_finished(s->ssl) ? KUVCR_STATE_CONNECTED : 0x1000 | SSL_get_state(s->ssl);
  return 1;
}

int kcr_get_state_description_long(KUVCR_SSL *s, const char **text) {
  int state;
  if (text == nullptr || !kcr_get_state(s, &state)) return 0;
  // The text is kept in s so the returned pointer stays valid until the next call on s.
  s->state_text = state == KUVCR_STATE_NO_TLS     ? "peer sent no SSL/TLS record"
                  : state == KUVCR_STATE_CONNECTED ? "SSL negotiation finished successfully"
                                                   : SSL_state_string_long(s->ssl);
  *text = s->state_text.c_str();
  return 1;
}

int kcr_ctrl(KUVCR_SSL *s, int cmd, int *larg, void *parg) {
  if (!valid(s)) return 0;
  switch (cmd) {
  case KUVCR_CTRL_SET_SNI:
    return SSL_set_tlsext_host_name(s->ssl, static_cast<const char *>(parg)) == 1;
  case KUVCR_CTRL_GET_SNI: {
    const char *name = SSL_get_servername(s->ssl, TLSEXT_NAMETYPE_host_name);
    if (larg == nullptr) return 0;
    // larg carries the room in and the name length out. The name and its terminator are copied
    // only when room exceeds the length. For example, a 5-character name needs room 6; with room 5
    // nothing is copied but 5 is still reported.
    int room = *larg;
    int n = name != nullptr ? static_cast<int>(strlen(name)) : 0;
    *larg = n;
    if (parg != nullptr && room > n) memcpy(parg, name != nullptr ? name : "", n + 1);
    return 1;
  }
  case KUVCR_CTRL_TLS_UNIQUE: {
    // The first Finished message of the last handshake (RFC 5929); none in TLS 1.3.
    if (larg == nullptr || SSL_version(s->ssl) >= TLS1_3_VERSION || !SSL_is_init_finished(s->ssl)) {
      kcr_error(KUVCR_E_NOT_AVAILABLE, "tls-unique is not available");
      return 0;
    }
    unsigned char fin[EVP_MAX_MD_SIZE];
    // The first Finished of a full handshake comes from the client, and on resumption from the
    // server. So a non-resumed client and a resumed server read their own message.
    bool own = (s->type == KUVCR_TYPE_CLIENT) != (SSL_session_reused(s->ssl) == 1);
    size_t n = own ? SSL_get_finished(s->ssl, fin, sizeof fin) : SSL_get_peer_finished(s->ssl, fin, sizeof fin);
    int room = *larg;
    *larg = static_cast<int>(n);
    // The length is reported even when the buffer is too small, so the caller can retry with
    // enough room.
    if (parg == nullptr || room < static_cast<int>(n)) return 0;
    memcpy(parg, fin, n);
    return 1;
  }
  case KUVCR_CTRL_CLIENT_CERT_STATUS:
    if (larg == nullptr) return 0;
    *larg = (s->cert_request ? 1 : 0) | (s->cert_sent ? 1 << 8 : 0);
    return 1;
  default:
    kcr_error(KUVCR_E_NOT_AVAILABLE, "SSL_ctrl %d is not available", cmd);
    return 0;
  }
}

int kcr_is_session_resumed(KUVCR_SSL *s, int *resumed) {
  if (!valid(s) || resumed == nullptr) return 0;
  *resumed = SSL_session_reused(s->ssl);
  return 1;
}

int kcr_get_certificate_request_ca_dnames(KUVCR_SSL *s, KUVCR_DNAME ***list, int) {
  if (!valid(s) || list == nullptr) return 0;
  if (!s->cert_request) {
    kcr_error(KUVCR_E_NO_CERT_REQUEST, "no certificate request received");
    return 0;
  }
  // The list is null-terminated and lives in s->ca_names. It stays valid until the next call or
  // kcr_free. The names themselves belong to OpenSSL's SSL object.
  s->ca_names.clear();
  const STACK_OF(X509_NAME) *names = SSL_get0_peer_CA_list(s->ssl);
  for (int i = 0; names != nullptr && i < sk_X509_NAME_num(names); ++i)
    s->ca_names.push_back(reinterpret_cast<KUVCR_DNAME *>(sk_X509_NAME_value(names, i)));
  s->ca_names.push_back(nullptr);
  *list = s->ca_names.data();
  return 1;
}

// ---- sessions -----------------------------------------------------------------
int kcr_duplicate(KUVCR_SSL *s, KUVCR_SSL **copy) {
  if (!valid(s) || copy == nullptr) return 0;
  {
    std::lock_guard<std::mutex> g(s->session->m);
    SSL_SESSION *now = SSL_get_session(s->ssl);
    // The live session is pinned into the shared holder once, and only if it is resumable. Later
    // duplicates share the same holder.
    if (s->session->session == nullptr && now != nullptr && SSL_SESSION_is_resumable(now)) {
      SSL_SESSION_up_ref(now);
      s->session->session = now;
    }
  }
  // The copy gets no SSL object here, so calls that check valid refuse it. It carries the context,
  // the type and the shared session.
  KUVCR_SSL *d = new KUVCR_SSL;
  d->ctx = s->ctx;
  ++s->ctx->refs;
  d->type = s->type;
  d->session = s->session;
  *copy = d;
  return 1;
}

int kcr_set_session_by_ssl(KUVCR_SSL *s, KUVCR_SSL *cached) {
  if (!valid(s) || cached == nullptr) return 0;
  std::lock_guard<std::mutex> g(cached->session->m);
  // A server that sent no ticket left nothing to resume.
  if (cached->session->session == nullptr) return 1;
  // SSL_set_session takes its own reference, so the cached holder keeps its session.
  if (SSL_set_session(s->ssl, cached->session->session) != 1) {
    kcr_error(KUVCR_E_SSL, "session not accepted");
    return 0;
  }
  return 1;
}

int kcr_session_set_timeout(KUVCR_SESSION *s, long seconds) {
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->session->m);
  SSL_SESSION *session = current_session(s);
  if (session == nullptr) return 0;
  return SSL_SESSION_set_timeout(session, seconds) == 1;
}

int kcr_session_get_id(KUVCR_SESSION *s, unsigned char *buf, int *len) {
  if (s == nullptr || buf == nullptr || len == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->session->m);
  SSL_SESSION *session = current_session(s);
  unsigned n = 0;
  const unsigned char *id = session != nullptr ? SSL_SESSION_get_id(session, &n) : nullptr;
  if (n == 0) {
    // A TLS 1.3 client has no id before its ticket: the connection gets one
    // of its own so that it can be cached.
    if (s->session->id_length == 0 && RAND_bytes(s->session->id, sizeof s->session->id) == 1)
      s->session->id_length = sizeof s->session->id;
    id = s->session->id;
    n = s->session->id_length;
  }
  // buf must have room for 32 bytes; len is only written, never read.
  if (n > 32) n = 32;
  memcpy(buf, id, n);
  *len = static_cast<int>(n);
  return 1;
}

// ---- peer, versions and cipher suites --------------------------------------------
int kcr_get_peer_certificates(KUVCR_SSL *s, KUVCR_CERTS **list) {
  if (!valid(s) || list == nullptr) return 0;
  // The peer list is built once and cached until kcr_clear or kcr_free. The leaf comes with its
  // own reference, and each chain entry is up-referenced.
  if (s->peer == nullptr) {
    X509 *leaf = SSL_get1_peer_certificate(s->ssl);
    if (leaf == nullptr) {
      kcr_error(KUVCR_E_NO_PEER_CERTS, "no peer certificate");
      return 0;
    }
    s->peer = new KUVCR_CERTS;
    s->peer->certs.push_back(leaf);
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(s->ssl);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509 *x = sk_X509_value(chain, i);
      if (i == 0 && X509_cmp(x, leaf) == 0) continue; // a client's chain holds the leaf
      X509_up_ref(x);
      s->peer->certs.push_back(x);
    }
  }
  *list = s->peer;
  return 1;
}

int kcr_get_protocol_version_numbers(KUVCR_SSL *s, int *negotiated, int *peer) {
  if (!valid(s)) return 0;
  // Reports 0 until a handshake call has set started.
  int v = s->started ? SSL_version(s->ssl) : 0;
  if (negotiated != nullptr) *negotiated = v;
  if (peer != nullptr) *peer = s->type == KUVCR_TYPE_SERVER && s->peer_version != 0 ? s->peer_version : v;
  return 1;
}

int kcr_get_alpn_protocol(KUVCR_SSL *s, char *buf, int *len) {
  if (!valid(s) || buf == nullptr || len == nullptr) return 0;
  const unsigned char *data = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(s->ssl, &data, &n);
  // A room of zero or less is taken as 255. The terminator is written only when room remains: with
  // room 8 and "h2", 2 bytes plus a NUL are written; with room 2, no NUL is written.
  int room = *len > 0 ? *len : 255;
  if (static_cast<int>(n) > room) n = room;
  if (n > 0) memcpy(buf, data, n);
  if (static_cast<int>(n) < room) buf[n] = 0;
  *len = static_cast<int>(n);
  return 1;
}

int kcr_suite_name(const KUVCR_SUITE *suite, const char **name) {
  if (suite == nullptr || name == nullptr) return 0;
  *name = SSL_CIPHER_get_name(kcr_cipher(suite));
  return 1;
}

int kcr_suite_info(const KUVCR_SUITE *suite, int *id, const char **description) {
  if (suite == nullptr) return 0;
  if (id != nullptr) *id = SSL_CIPHER_get_protocol_id(kcr_cipher(suite));
  if (description != nullptr) *description = SSL_CIPHER_standard_name(kcr_cipher(suite));
  return 1;
}

int kcr_suite_key_size(const KUVCR_SUITE *suite, int *bits) {
  if (suite == nullptr || bits == nullptr) return 0;
  *bits = SSL_CIPHER_get_bits(kcr_cipher(suite), nullptr);
  return 1;
}

int kcr_get_cipher_suite_used(KUVCR_SSL *s, const KUVCR_SUITE **suite) {
  if (!valid(s) || suite == nullptr) return 0;
  const SSL_CIPHER *c = SSL_get_current_cipher(s->ssl);
  if (c == nullptr) {
    kcr_error(KUVCR_E_NOT_AVAILABLE, "no cipher suite negotiated");
    return 0;
  }
  *suite = kcr_suite(c);
  return 1;
}

int kcr_get_cipher_suite_used_id(KUVCR_SSL *s, unsigned char *bytes, int room, int *len) {
  const KUVCR_SUITE *suite;
  if (bytes == nullptr || len == nullptr || room < 2 || !kcr_get_cipher_suite_used(s, &suite)) return 0;
  unsigned id = SSL_CIPHER_get_protocol_id(kcr_cipher(suite));
  // Written as two big-endian bytes: the low 16 bits of the protocol id.
  KuvPutBe16(bytes, static_cast<uint16_t>(id));
  *len = 2;
  return 1;
}

int kcr_get_cipher_suites(KUVCR_SSL *s, const KUVCR_SUITE **list, int *n) {
  if (!valid(s) || list == nullptr || n == nullptr) return 0;
  // At most 64 suites are listed.
  kcr_list_suites(SSL_get_ciphers(s->ssl), list, n, 64);
  return 1;
}

int kcr_get_cipher_suites_peer(KUVCR_SSL *s, char *buf, int size) {
  if (!valid(s) || buf == nullptr || size <= 0) return 0;
  std::string text = s->peer_suites;
  // A server reports the suites recorded in peer_suites; a client only knows the negotiated suite.
  // snprintf cuts the text to size - 1 characters.
  if (s->type == KUVCR_TYPE_CLIENT) {
    const SSL_CIPHER *c = SSL_get_current_cipher(s->ssl);
    text = c != nullptr ? SSL_CIPHER_get_name(c) : "";
  }
  snprintf(buf, size, "%s", text.c_str());
  return 1;
}
