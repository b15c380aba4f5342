// Certificates with names the openssl command cannot write (a NUL inside),
// issued by the fixture's CA through OpenSSL's own calls.
#pragma once

#include <string>

// Writes <dir>/<name>.key, <dir>/<name>.pem and <dir>/<name>.pse (key and
// certificate, mode 0600): a new P-256 key and a certificate for it signed by
// <ca_dir>/ca.pem and ca.key, with the common name `cn` and, when `dns` is not
// empty, that one dNSName as its alternative names. Both are taken as bytes.
// False when anything fails.
bool make_named_cert(const std::string &ca_dir, const std::string &dir, const std::string &name,
                     const std::string &cn, const std::string &dns);
