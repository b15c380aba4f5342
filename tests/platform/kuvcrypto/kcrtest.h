// Test helpers for the crypto stand-in: the library opened by name through
// the loader with every name resolved, the fixture's PSE directory, openssl
// peers started as child processes on free loopback ports, and the memory
// I/O pump that feeds records one run at a time as the SSL adapter does.
#pragma once

#include "krn/dl/dlxx.h"
#include "platform/kuvcrypto/kuvcrypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#define KCR_NAMES(X)                                                                                                   \
  X(SSL_API_startup) X(SSL_API_cleanup) X(SSL_API_get_last_error) X(SSL_check_last_io) X(SSL_new) X(SSL_duplicate)     \
  X(SSL_set_session_by_ssl) X(SSL_clear) X(SSL_set_fd) X(SSL_accept) X(SSL_connect) X(SSL_set_verify_mode)             \
  X(SSL_get_state) X(SSL_read) X(SSL_write) X(SSL_pending) X(SSL_set_shutdown_mode) X(SSL_shutdown) X(SSL_free)        \
  X(SSL_renegotiate) X(SSL_ctrl) X(SSL_do_handshake) X(SSL_is_session_resumed) X(SSL_get_session)                      \
  X(SSL_get_state_description_long) X(SSL_get_certificate_request_ca_dnames) X(SSL_CTX_new)                            \
  X(SSL_CTX_set_default_pse_by_name) X(SSL_CTX_get_default_pse_cert) X(SSL_CTX_set_default_verify_mode)                \
  X(SSL_CTX_set_options) X(SSL_CTX_set_session_cache_mode) X(SSL_CTX_set_session_cache_max_items)                      \
  X(SSL_CTX_get_session_cache_number) X(SSL_CTX_get_default_cipher_suites) X(SSL_CTX_set_default_cipher_suites)        \
  X(SSL_CTX_flush_session_cache) X(SSL_CTX_free) X(SSL_CTX_set_protocol_version_flags)                                 \
  X(SSL_CTX_get_protocol_version_flags) X(SSL_get_protocol_version_numbers) X(SSL_CTX_set_alpn_protocols)              \
  X(SSL_set_alpn_protocols) X(SSL_get_alpn_protocol) X(SSL_get_peer_certificates) X(SSL_CIPHER_SUITE_get_name_info)    \
  X(SSL_CIPHER_SUITE_get_info) X(SSL_CIPHER_SUITE_get_sym_key_size) X(SSL_get_cipher_suite_used)                       \
  X(SSL_get_cipher_suite_used_id) X(SSL_get_cipher_suites) X(SSL_get_cipher_suites_peer) X(SSL_SESSION_set_timeout)    \
  X(SSL_SESSION_get_session_id) X(SSL_set_type) X(SSL_set_read_ahead_mode) X(SSL_set_bio) X(BIO_new) X(BIO_free)      \
  X(BIO_free_all) X(BIO_read) X(BIO_write) X(BIO_mem_get_mem) X(aux_sprint_error) X(th_last_error)                     \
  X(th_get_last_error_text) X(aux_free) X(aux_free_error) X(aux_get_Certificate_n_from_Certificates) X(e_Certificate)  \
  X(aux_get_serialnumber_of_Certificate) X(aux_get_subject_of_Certificate) X(aux_get_issuer_of_Certificate)            \
  X(aux_cmp_DName) X(aux_sprint_DName) X(aux_free_String) X(aux_free_OctetString) X(kuvcr_init) X(kuvcr_done)         \
  X(kuvcr_get_version) X(kuvcr_get_velmordir) X(kuvcr_set_velmordir) X(kuvcr_config) X(kuvvelm_create_CertEntryList)  \
  X(kuvvelm_free_CertEntryList) X(kuvvelm_sprint_CertEntryList) X(kuv_create_memory_PSE) X(kuv_delete_memory_PSE)      \
  X(kuv_load_memory_PSE) X(kuvcr_set_property_int) X(kuvcr_get_property_int) X(Kuvcryptolib_RegisterTraceCallback)    \
  X(Kuvcryptolib_SetTraceLevel)

// The library opened as "libkuvcrypto.so" (LD_LIBRARY_PATH names its folder).
struct Kcr {
#define KCR_FIELD(n) decltype(&::n) n = nullptr;
  KCR_NAMES(KCR_FIELD)
#undef KCR_FIELD
  int handle = -1;
  std::vector<std::string> missing;
  Kcr();
  ~Kcr();
  Kcr(const Kcr &) = delete;
  Kcr &operator=(const Kcr &) = delete;
};

// The fixture's directory (VELMORDIR) and a file in it.
std::string pse_dir();
std::string pse(const std::string &name);

// A child process with its standard input and output (stderr joined) on pipes.
struct Peer {
  int pid = -1, in = -1, out = -1;
  std::string seen;
  explicit Peer(const std::vector<std::string> &argv);
  ~Peer();
  // Reads output until text appears; false when the output ends first.
  bool wait_for(const std::string &text, int seconds = 20);
  void send(const std::string &text);
  void close_input();
  // Exit status after the input is closed and the process ends.
  int finish();
};

int free_port();
int connect_to(int port);
// A listening socket on a free loopback port.
int listen_on(int *port);
int accept_one(int listener);
// openssl s_server on a free port, echoing each line reversed (-rev), for one
// connection; extra arguments follow the defaults.
Peer *start_s_server(int *port, const std::vector<std::string> &extra);

// A context of a type with a PSE, protocol flags and cipher text (none when null).
KUVCR_CTX *make_ctx(Kcr &k, int type, const char *pse_name, unsigned long pvflags = 0, const char *ciphers = nullptr);

// The memory I/O of the SSL adapter over a connected socket: records are read
// from the socket and fed one run at a time through the input descriptor,
// SSL_read of length 0 drives the handshake, and the output descriptor is
// sent and emptied after each call.
struct MemIo {
  Kcr &k;
  KUVCR_SSL *ssl;
  int fd;
  KUVCR_BIO *in = nullptr, *out = nullptr;
  KUVCR_MEM *inm = nullptr, *outm = nullptr;
  std::vector<char> buf; // bytes read, not yet fed
  MemIo(Kcr &k, KUVCR_SSL *ssl, int fd);
  bool flush();
  // Reads one whole record from the socket into buf; false at its end.
  bool read_record();
  // Feeds the complete records at the start of buf (handshake records merged
  // into one run); returns SSL_read's result.
  int feed(char *data, int len);
  // The handshake as far as the connected state or a failure: 0 connected,
  // else the library's last error (or -1 when the peer closed).
  long handshake(bool client);
  // Application data: writes all of text; reads until n bytes arrived.
  bool write(const std::string &text);
  std::string read(size_t n);
};

// Output of a shell command; a file's bytes.
std::string run(const std::string &command);
std::string read_file(const std::string &path);

// The last error of the library and its text, for messages.
std::string last_error(Kcr &k);
