// SSL contexts: PSE, protocol versions, cipher-suite texts, session cache,
// ALPN, and the OpenSSL callbacks every context carries.
#include "platform/kuvcrypto/kuvcrint.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

#include "flat/kuvcoding.h"

namespace {
// Tokens of a cipher-suite text that match one of these names go to the TLS 1.3 list. Every other
// known name goes to the list below TLS 1.3.
const char *const kTls13Suites[] = {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256",
                                    "TLS_AES_128_CCM_SHA256", "TLS_AES_128_CCM_8_SHA256"};
// Every new context gets this TLS 1.3 list, and the HIGH and PFS keywords add it.
const char *const kTls13Default = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// Every new context gets this list below TLS 1.3, and the HIGH keyword adds it. kPfs keeps only
// ECDHE and DHE key exchange, with the same exclusions.
const char *const kHigh = "HIGH:!aNULL:!eNULL:!PSK:!SRP:!aDSS";
const char *const kPfs = "ECDHE+HIGH:DHE+HIGH:!aNULL:!eNULL:!PSK:!SRP:!aDSS";

// Names of every cipher suite below TLS 1.3 that OpenSSL knows.
const std::set<std::string> &tls12_names() {
  // The set is built once, on the first call, and C++ runs this static initialisation only once
  // even with concurrent callers.
  static const std::set<std::string> names = [] {
    std::set<std::string> s;
    SSL_CTX *probe = SSL_CTX_new(TLS_method());
    // Security level 0 and COMPLEMENTOFALL make OpenSSL list suites the default level would hide.
    // If the probe fails, the set stays empty and every name below TLS 1.3 counts as unknown.
    if (probe != nullptr && SSL_CTX_set_cipher_list(probe, "ALL:COMPLEMENTOFALL:@SECLEVEL=0") == 1) {
      STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(probe);
      for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(list, i);
        // OpenSSL's TLS 1.3 suite names start with "TLS_", so skipping them leaves only the older
        // suites.
        if (strncmp(SSL_CIPHER_get_name(c), "TLS_", 4) != 0) s.insert(SSL_CIPHER_get_name(c));
      }
    }
    SSL_CTX_free(probe);
    // Errors the probe left in the queue would otherwise show up in the next kcr_error of this
    // thread.
    ERR_clear_error();
    return s;
  }();
  return names;
}

// Joins items with colons, e.g. "a" then "b" gives "a:b".
void add(std::string *list, const char *item) {
  if (!list->empty()) *list += ':';
  *list += item;
}

void info_callback(const SSL *s, int where, int ret) {
  // Called at every step of every handshake.
  if (!kcr_trace_on(2)) return;
  // Alerts and completed handshakes are traced at level 2. Each state-machine step is traced at
  // level 3.
  if ((where & SSL_CB_ALERT) != 0)
    kcr_trace(2, "alert", "%s alert %s: %s", (where & SSL_CB_READ) != 0 ? "received" : "sent",
              SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
  else if ((where & SSL_CB_HANDSHAKE_DONE) != 0)
    kcr_trace(2, "state", "%s handshake done (%s)", SSL_is_server(const_cast<SSL *>(s)) ? "server" : "client",
              SSL_get_version(s));
  else if ((where & SSL_CB_LOOP) != 0)
    kcr_trace(3, "state", "%s", SSL_state_string_long(s));
}

// Runs on the server for each ClientHello, before OpenSSL picks a version and suite. It overwrites
// the offer facts in the KUVCR_SSL attached as app data, and it never stops the handshake.
int client_hello_callback(SSL *s, int *, void *) {
  KUVCR_SSL *k = static_cast<KUVCR_SSL *>(SSL_get_app_data(s));
  if (k == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  k->peer_version = SSL_client_hello_get0_legacy_version(s);
  const unsigned char *v = nullptr;
  size_t vl = 0;
  // The extension body is one length byte followed by two-byte versions. The check that this
  // length byte fits within vl keeps the loop inside the buffer. For example, bytes 04 03 04 03 03
  // yield 0x0304 (TLS 1.3) and 0x0303, so peer_version becomes 0x0304.
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_supported_versions, &v, &vl) == 1 && vl >= 1 && v[0] + 1u <= vl) {
    for (size_t i = 1; i + 1 < 1u + v[0]; i += 2) {
      int ver = KuvGetBe16(v + i);
      // Values whose two low nibbles are both 0xa are GREASE and are skipped. Entries above TLS
      // 1.3 are ignored, so peer_version ends as the highest known version offered.
      if ((ver & 0x0f0f) != 0x0a0a && ver > k->peer_version && ver <= TLS1_3_VERSION) k->peer_version = ver;
    }
  }
  const unsigned char *c = nullptr;
  size_t cl = SSL_client_hello_get0_ciphers(s, &c);
  k->peer_suites.clear();
  // The suites come two bytes each, and a trailing odd byte is ignored.
  for (size_t i = 0; i + 1 < cl; i += 2) {
    const SSL_CIPHER *cipher = SSL_CIPHER_find(s, c + i);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%02X%02X", c[i], c[i + 1]);
    // OpenSSL lists a suite it does not know by its code, e.g. bytes 0xAB 0xCD give "0xABCD".
    add(&k->peer_suites, cipher != nullptr ? SSL_CIPHER_get_name(cipher) : hex);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int alpn_select(SSL *s, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned inlen,
                void *) {
  // The SSL object's own list takes precedence over the context's. Without either list the
  // extension is not acknowledged, and the handshake goes on without ALPN.
  KUVCR_SSL *k = static_cast<KUVCR_SSL *>(SSL_get_app_data(s));
  const std::vector<unsigned char> *own = nullptr;
  if (k != nullptr && !k->alpn_offer.empty()) own = &k->alpn_offer;
  else if (k != nullptr && !k->ctx->alpn.empty()) own = &k->ctx->alpn;
  if (own == nullptr) return SSL_TLSEXT_ERR_NOACK;
  unsigned char *chosen = nullptr;
  // SSL_select_next_proto takes the first protocol in the server's list that the client also
  // offered. When the two lists share none, the handshake ends with a fatal alert.
  if (SSL_select_next_proto(&chosen, outlen, own->data(), static_cast<unsigned>(own->size()), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// On a client this runs when the server asks for a certificate. kcr_map_error uses cert_request to
// attribute a later rejection to the client certificate. Returning 1 lets the handshake continue.
int cert_callback(SSL *s, void *) {
  if (SSL_is_server(s)) return 1;
  KUVCR_SSL *k = static_cast<KUVCR_SSL *>(SSL_get_app_data(s));
  if (k != nullptr) {
    k->cert_request = true;
    k->cert_sent = SSL_get_certificate(s) != nullptr;
  }
  return 1;
}

// A client's new session (TLS 1.3: each ticket) replaces the one its copies share.
int new_session(SSL *s, SSL_SESSION *session) {
  KUVCR_SSL *k = static_cast<KUVCR_SSL *>(SSL_get_app_data(s));
  if (k == nullptr) return 0;
  // The lock covers the KcrSession shared with duplicates, because a ticket can arrive after the
  // handshake. Returning 1 keeps OpenSSL's reference, which is freed on replacement or in
  // ~KcrSession. Returning 0 leaves OpenSSL to free it.
  std::lock_guard<std::mutex> g(k->session->m);
  if (k->session->session != nullptr) SSL_SESSION_free(k->session->session);
  k->session->session = session;
  return 1;
}

// When no version flags are set, the range is TLS 1.2 to 1.3. Otherwise the lowest flag gives min
// and the highest gives max, and gaps are filled: TLS10|TLS12 also enables TLS 1.1.
void apply_versions(KUVCR_CTX *c, bool only13, bool only12) {
  int min = TLS1_2_VERSION, max = TLS1_3_VERSION;
  unsigned long f = c->pvflags;
  if ((f & (KUVCR_PV_TLS13 | KUVCR_PV_TLS12 | KUVCR_PV_TLS11 | KUVCR_PV_TLS10)) != 0) {
    min = (f & KUVCR_PV_TLS10) ? TLS1_VERSION : (f & KUVCR_PV_TLS11) ? TLS1_1_VERSION : (f & KUVCR_PV_TLS12) ? TLS1_2_VERSION : TLS1_3_VERSION;
    max = (f & KUVCR_PV_TLS13) ? TLS1_3_VERSION : (f & KUVCR_PV_TLS12) ? TLS1_2_VERSION : (f & KUVCR_PV_TLS11) ? TLS1_1_VERSION : TLS1_VERSION;
  }
  // For example, flags TLS12|TLS13 with a text of only TLS 1.3 suites give min = max = TLS 1.3.
  if (only13 && min < TLS1_3_VERSION) min = TLS1_3_VERSION;
  if (only12 && max > TLS1_2_VERSION) max = TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(c->ctx, min);
  SSL_CTX_set_max_proto_version(c->ctx, max);
}

bool valid(KUVCR_CTX *c) {
  if (c != nullptr && c->ctx != nullptr) return true;
  kcr_error(KUVCR_E_BAD_ARGUMENT, "no SSL context");
  return false;
}

// Each name is prefixed by its length byte. For example, {"h2","http/1.1"} gives 02 'h' '2' 08
// followed by "http/1.1", 11 bytes in all. A null array with n above 0, or a null, empty or
// over-255-byte name, clears *ok and stops the loop. n = 0 gives an empty list.
std::vector<unsigned char> alpn_wire(const char **names, int n, bool *ok) {
  std::vector<unsigned char> wire;
  *ok = names != nullptr || n == 0;
  for (int i = 0; *ok && i < n; ++i) {
    size_t l = names[i] != nullptr ? strlen(names[i]) : 0;
    if (l == 0 || l > 255) *ok = false;
    else {
      wire.push_back(static_cast<unsigned char>(l));
      wire.insert(wire.end(), names[i], names[i] + l);
    }
  }
  return wire;
}
} // namespace

void kcr_list_suites(STACK_OF(SSL_CIPHER) *ciphers, const KUVCR_SUITE **list, int *n, int room) {
  // A positive *n replaces room. For example, *n = 10 lists at most 10 suites; *n = 0 uses room.
  if (*n > 0) room = *n;
  int count = 0;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers) && count < room; ++i) list[count++] = kcr_suite(sk_SSL_CIPHER_value(ciphers, i));
  *n = count;
}

void kcr_ctx_release(KUVCR_CTX *c) {
  // The count is atomic, so each holder may release from any thread, and only the last one frees
  // the SSL_CTX.
  if (c != nullptr && --c->refs == 0) {
    SSL_CTX_free(c->ctx);
    delete c;
  }
}

// The version argument is not used. Only client and server types are accepted.
int kcr_ctx_new(KUVCR_CTX **out, int, int type) {
  if (out == nullptr || (type != KUVCR_TYPE_CLIENT && type != KUVCR_TYPE_SERVER)) {
    kcr_error(KUVCR_E_BAD_ARGUMENT, "SSL_CTX_new: bad type %d", type);
    return 0;
  }
  *out = nullptr;
  ERR_clear_error();
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    kcr_error(KUVCR_E_SSL, "SSL_CTX_new failed");
    return 0;
  }
  KUVCR_CTX *c = new KUVCR_CTX;
  c->ctx = ctx;
  c->type = type;
  SSL_CTX_set_app_data(ctx, c);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_info_callback(ctx, info_callback);
  // With pvflags still 0, this gives TLS 1.2 to 1.3.
  apply_versions(c, false, false);
  SSL_CTX_set_cipher_list(ctx, kHigh);
  SSL_CTX_set_ciphersuites(ctx, kTls13Default);
  if (type == KUVCR_TYPE_SERVER) {
    // Sessions stay in the server's cache (TLS 1.2 by id, TLS 1.3 by
    // stateful tickets), so its count and flush see them; off until a
    // cache mode is set.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    static const unsigned char sid[] = "kuvcrypto";
    // OpenSSL will not resume a session on a server that verifies clients unless a session ID
    // context is set.
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
    SSL_CTX_set_client_hello_cb(ctx, client_hello_callback, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, alpn_select, nullptr);
  } else {
    // OpenSSL keeps no client cache of its own. Each new session goes through new_session into the
    // KcrSession shared by an SSL object and its duplicates.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, new_session);
    SSL_CTX_set_cert_cb(ctx, cert_callback, nullptr);
  }
  ERR_clear_error();
  *out = c;
  return 1;
}

// A failed load or a key rejected by OpenSSL returns 0 before the trust store is touched, and the
// earlier PSE stays in place.
int kcr_ctx_set_default_pse_by_name(KUVCR_CTX *c, const char *name) {
  if (!valid(c)) return 0;
  ERR_clear_error();
  auto pse = std::make_unique<KcrPse>();
  if (!kcr_pse_load(name, pse.get())) return 0;
  if (pse->key != nullptr) {
    STACK_OF(X509) *chain = sk_X509_new_null();
    // certs[0] is the own certificate, and the rest form its chain.
    for (size_t i = 1; i < pse->certs.size(); ++i) sk_X509_push(chain, pse->certs[i]);
    int ok = SSL_CTX_use_cert_and_key(c->ctx, pse->certs[0], pse->key, chain, 1);
    // sk_X509_free frees only the stack. The certificates stay owned by pse, which moves into the
    // context at the end.
    sk_X509_free(chain);
    if (ok != 1) {
      kcr_error(KUVCR_E_PSE_BAD, "PSE \"%.256s\": certificate and key not accepted", name);
      return 0;
    }
  }
  // Each call installs a new store holding only this PSE's anchors. A server also sends their
  // subject names as the CA list in its certificate request, and a client frees that list.
  X509_STORE *store = X509_STORE_new();
  STACK_OF(X509_NAME) *cas = sk_X509_NAME_new_null();
  for (X509 *a : pse->anchors) {
    X509_STORE_add_cert(store, a);
    sk_X509_NAME_push(cas, X509_NAME_dup(X509_get_subject_name(a)));
  }
  SSL_CTX_set_cert_store(c->ctx, store);
  if (c->type == KUVCR_TYPE_SERVER) SSL_CTX_set_client_CA_list(c->ctx, cas);
  else sk_X509_NAME_pop_free(cas, X509_NAME_free);
  c->pse = std::move(pse);
  ERR_clear_error();
  return 1;
}

// The index argument is not used. seconds is -2 when not yet valid and 0 when expired. Otherwise
// it is the remaining time, clamped to 1..INT_MAX.
int kcr_ctx_get_default_pse_cert(KUVCR_CTX *c, int, KUVCR_CERT **cert, int *seconds, const char **limit) {
  if (!valid(c)) return 0;
  if (c->pse == nullptr || c->pse->certs.empty()) {
    kcr_error(KUVCR_E_PSE_BAD, "the PSE holds no own certificate");
    return 0;
  }
  X509 *x = c->pse->certs[0];
  const ASN1_TIME *from = X509_get0_notBefore(x), *to = X509_get0_notAfter(x);
  int secs;
  const ASN1_TIME *shown = to;
  if (X509_cmp_current_time(from) > 0) {
    secs = -2;
    shown = from;
  } else if (X509_cmp_current_time(to) < 0) {
    secs = 0;
  } else {
    int days = 0, rest = 0;
    // A null start measures from now. For example, 2 days and 30 s give 2*86400+30 = 172830.
    ASN1_TIME_diff(&days, &rest, nullptr, to);
    long long total = static_cast<long long>(days) * 86400 + rest;
    secs = total > INT_MAX ? INT_MAX : total < 1 ? 1 : static_cast<int>(total);
  }
  // The raw ASN.1 time text is kept in the context, so *limit stays valid until the next call. It
  // holds notBefore when the certificate is not yet valid, and notAfter otherwise.
  c->limit.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(shown)), ASN1_STRING_length(shown));
  if (cert != nullptr) *cert = kcr_cert(x);
  if (seconds != nullptr) *seconds = secs;
  if (limit != nullptr) *limit = c->limit.c_str();
  return 1;
}

int kcr_ctx_set_default_verify_mode(KUVCR_CTX *c, int mode) {
  if (!valid(c)) return 0;
  // The mode is only stored here, and nothing in this file gives it to OpenSSL.
  c->verify_mode = mode;
  return 1;
}

// The option bits are kept for the caller to read back; none changes what
// OpenSSL does.
int kcr_ctx_set_options(KUVCR_CTX *c, int options) {
  if (!valid(c)) return 0;
  c->options = options;
  return 1;
}

int kcr_ctx_set_session_cache_mode(KUVCR_CTX *c, int mode) {
  if (!valid(c)) return 0;
  if (c->type != KUVCR_TYPE_SERVER) return 1; // clients keep their sessions through SSL_duplicate
  // Only the server-cache and no-auto-clear bits are kept. With the cache on, a TLS 1.3 handshake
  // issues two stateful tickets (SSL_OP_NO_TICKET is set); with it off, none.
  long m = mode & (SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
  SSL_CTX_set_session_cache_mode(c->ctx, m);
  SSL_CTX_set_num_tickets(c->ctx, (m & SSL_SESS_CACHE_SERVER) != 0 ? 2 : 0);
  return 1;
}

int kcr_ctx_set_session_cache_max_items(KUVCR_CTX *c, int items) {
  if (!valid(c) || items < 0) return 0;
  // In OpenSSL, a cache size of 0 means no limit.
  SSL_CTX_sess_set_cache_size(c->ctx, items);
  return 1;
}

int kcr_ctx_get_session_cache_number(KUVCR_CTX *c, int *number) {
  if (!valid(c) || number == nullptr) return 0;
  *number = static_cast<int>(SSL_CTX_sess_number(c->ctx));
  return 1;
}

int kcr_ctx_get_default_cipher_suites(KUVCR_CTX *c, const KUVCR_SUITE **list, int *n) {
  if (!valid(c) || list == nullptr || n == nullptr) return 0;
  // Lists at most 63 suites, unless a positive *n sets another limit.
  kcr_list_suites(SSL_CTX_get_ciphers(c->ctx), list, n, 63);
  return 1;
}

int kcr_ctx_set_default_cipher_suites(KUVCR_CTX *c, const char *text) {
  if (!valid(c)) return 0;
  if (text == nullptr) {
    kcr_error(KUVCR_E_BAD_ARGUMENT, "no cipher-suite text");
    return 0;
  }
  std::string tls12, tls13;
  std::string t(text);
  size_t pos = 0;
  // The loop condition allows pos == size, so the token after the last separator is read. pos then
  // becomes size+1 and the loop ends.
  while (pos <= t.size()) {
    size_t end = t.find_first_of(":, ", pos);
    if (end == std::string::npos) end = t.size();
    std::string token = t.substr(pos, end - pos);
    pos = end + 1;
    // Repeated separators make empty tokens, e.g. between the comma and space of "HIGH, PFS".
    if (token.empty()) continue;
    if (token == "HIGH") {
      add(&tls12, kHigh);
      add(&tls13, kTls13Default);
    } else if (token == "PFS") {
      add(&tls12, kPfs);
      add(&tls13, kTls13Default);
    } else if (token == "MEDIUM" || token == "+e3DES") {
      // Weaker suites are never offered.
    } else if (std::find_if(std::begin(kTls13Suites), std::end(kTls13Suites),
                            [&](const char *s) { return token == s; }) != std::end(kTls13Suites)) {
      add(&tls13, token.c_str());
    } else if (tls12_names().count(token) != 0) {
      add(&tls12, token.c_str());
    } else {
      kcr_error(KUVCR_E_NO_CIPHERS, "unknown cipher suite \"%.64s\"", token.c_str());
      return 0;
    }
  }
  if (tls12.empty() && tls13.empty()) {
    kcr_error(KUVCR_E_NO_CIPHERS, "\"%.200s\" selects no cipher suite", text);
    return 0;
  }
  ERR_clear_error();
  if (!tls12.empty()) {
    // The security level chosen through the protocol flags is reapplied within the new list.
    if (c->security_level >= 0) tls12 += ":@SECLEVEL=" + std::to_string(c->security_level);
    if (SSL_CTX_set_cipher_list(c->ctx, tls12.c_str()) != 1) {
      kcr_error(KUVCR_E_NO_CIPHERS, "\"%.200s\" selects no usable cipher suite", text);
      return 0;
    }
  }
  // This call is always made, even with an empty list, which leaves no TLS 1.3 suite. If tls12 is
  // empty, the earlier list below TLS 1.3 stays, but apply_versions allows only TLS 1.3.
  if (SSL_CTX_set_ciphersuites(c->ctx, tls13.c_str()) != 1) {
    kcr_error(KUVCR_E_NO_CIPHERS, "\"%.200s\": TLS 1.3 suites not accepted", text);
    return 0;
  }
  // A text of only TLS 1.3 suites restricts the context to TLS 1.3, one
  // without TLS 1.3 suites to TLS 1.2 and below.
  apply_versions(c, tls12.empty(), tls13.empty());
  return 1;
}

int kcr_ctx_flush_session_cache(KUVCR_CTX *c, long time) {
  if (!valid(c)) return 0;
  SSL_CTX_flush_sessions(c->ctx, time);
  return 1;
}

int kcr_ctx_free(KUVCR_CTX *c) {
  // A null context returns 0. Otherwise only this caller's reference is dropped.
  if (c == nullptr) return 0;
  kcr_ctx_release(c);
  return 1;
}

int kcr_ctx_set_protocol_version_flags(KUVCR_CTX *c, unsigned long flags) {
  if (!valid(c)) return 0;
  // Nothing is changed when SSLv3 is asked for.
  if ((flags & KUVCR_PV_SSL3) != 0) {
    kcr_error(KUVCR_E_NOT_AVAILABLE, "SSLv3 is not available");
    return 0;
  }
  c->pvflags = flags;
  // TLS 1.0 and 1.1 sign with SHA-1, which only security level 0 allows.
  if ((flags & (KUVCR_PV_TLS10 | KUVCR_PV_TLS11)) != 0) {
    c->security_level = 0;
    SSL_CTX_set_security_level(c->ctx, 0);
  }
  apply_versions(c, false, false);
  return 1;
}

int kcr_ctx_get_protocol_version_flags(KUVCR_CTX *c, unsigned long *flags) {
  if (!valid(c) || flags == nullptr) return 0;
  *flags = c->pvflags != 0 ? c->pvflags : KUVCR_PV_TLS13 | KUVCR_PV_TLS12;
  return 1;
}

// The list in wire form, kept by a server for its choice and given to
// OpenSSL by a client (through ctx or ssl, whichever is set).
static int set_alpn(int type, SSL_CTX *ctx, SSL *ssl, std::vector<unsigned char> *keep, const char **names, int n) {
  bool ok;
  // On a bad name the earlier list stays unchanged.
  std::vector<unsigned char> wire = alpn_wire(names, n, &ok);
  if (!ok) {
    kcr_error(KUVCR_E_BAD_ARGUMENT, "bad ALPN protocol name");
    return 0;
  }
  *keep = wire;
  // A server only keeps the list, and alpn_select reads it during the handshake.
  if (type != KUVCR_TYPE_CLIENT) return 1;
  unsigned length = static_cast<unsigned>(wire.size());
  // Exactly one of ctx and ssl is non-null. OpenSSL's ALPN setters return 0 on success.
  if ((ctx != nullptr ? SSL_CTX_set_alpn_protos(ctx, wire.data(), length) : SSL_set_alpn_protos(ssl, wire.data(), length)) != 0) {
    kcr_error(KUVCR_E_SSL, "ALPN list not accepted");
    return 0;
  }
  return 1;
}

int kcr_ctx_set_alpn_protocols(KUVCR_CTX *c, const char **names, int n) {
  return valid(c) ? set_alpn(c->type, c->ctx, nullptr, &c->alpn, names, n) : 0;
}

int kcr_set_alpn_protocols(KUVCR_SSL *s, const char **names, int n) {
  if (s == nullptr || s->ssl == nullptr) return 0;
  return set_alpn(s->type, nullptr, s->ssl, &s->alpn_offer, names, n);
}
