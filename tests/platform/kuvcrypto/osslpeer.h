// OpenSSL's own TLS in the test process, kept out of the files that see the
// crypto stand-in's names: a server over memory buffers driven step by step,
// and a client handshake with a server on a loopback port.
#pragma once

#include <string>

struct OsslPeer;
OsslPeer *ossl_server(const std::string &cert, const std::string &key);
void ossl_put(OsslPeer *p, const std::string &bytes);
std::string ossl_take(OsslPeer *p);
// SSL_do_handshake: 1 done, 0 needs more input, -1 failed.
int ossl_step(OsslPeer *p);
std::string ossl_read(OsslPeer *p);
bool ossl_write(OsslPeer *p, const std::string &text);
void ossl_free(OsslPeer *p);
// The protocol an OpenSSL client negotiates with the server on port ("" on failure).
std::string ossl_client(int port, const std::string &cafile);
