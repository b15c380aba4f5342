// The SSL adapter over the crypto library: SSL contexts (their creation,
// session cache and certificate lifetime), the server certificate's names
// against a target, and the credential operations of the operation table.
#include "sec/kssl/ksslvelmi.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/dptrc/dptrc.h"

using namespace ksslvelmi;

// ---- contexts ----------------------------------------------------------------------------

namespace {

// The cipher-suite text set when no list is given or the given one is refused; Create_SSL_CTX then
// also hands it back as the suites in use.
const char kEmergencyCs[] = "HIGH";
// Library error codes that Create_SSL_CTX treats as a missing PSE file: only these open the way to
// the fallback PSE, and they choose the "File not found" wording of the error trace.
constexpr unsigned long kFileNotFound1 = 0x1021, kFileNotFound2 = 0x4501;

} // namespace

namespace ksslvelmi {

// Hands an ALPN list to the library, on the context when sslCtx is given, else on the SSL object;
// with both null it only builds the name array and returns 0. A null or empty list is no error and
// sets nothing.
int velmssl_push_alpn_list(void *sslCtx, void *ssl, const KSSL_ALPN_LIST *alpn) {
  if (alpn == nullptr || alpn->alpn_count <= 0 || alpn->alpn_buf == nullptr)
    return 0;
  // One pointer per counted name; alpn_count also bounds the walk below, so a buffer holding more
  // names than counted passes only the first alpn_count.
  const char **names = static_cast<const char **>(calloc(static_cast<size_t>(alpn->alpn_count), sizeof(char *)));
  if (names == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  int n = 0;
  // alpn_buf holds NUL-terminated names back to back. Example: "h2\0http/1.1\0" with alpn_len 12
  // and alpn_count 2 gives names at offsets 0 and 3, and n ends at 2, the count actually passed.
  for (int32_t at = 0; at < alpn->alpn_len && n < alpn->alpn_count; n++) {
    names[n] = reinterpret_cast<const char *>(alpn->alpn_buf) + at;
    at += static_cast<int32_t>(strlen(names[n])) + 1;
  }
  int rc = 0;
  if (sslCtx != nullptr) {
    if (VF(SSL_CTX_set_alpn_protocols) == nullptr)
      rc = KSSLERR_NOT_SUPPORTED_BY_LIB;
    else if (VF(SSL_CTX_set_alpn_protocols)(static_cast<KUVCR_CTX *>(sslCtx), names, n) != 1) {
      velmssl_TraceLibError("velmssl_push_alpn_list", "SSL_CTX_set_alpn_protocols()");
      rc = KSSLERR_SET_ALPN_PROTOCOLS;
    }
  } else if (ssl != nullptr) {
    if (VF(SSL_set_alpn_protocols) == nullptr)
      rc = KSSLERR_NOT_SUPPORTED_BY_LIB;
    else if (VF(SSL_set_alpn_protocols)(static_cast<KUVCR_SSL *>(ssl), names, n) != 1) {
      velmssl_TraceLibError("velmssl_push_alpn_list", "SSL_set_alpn_protocols()");
      rc = KSSLERR_SET_ALPN_PROTOCOLS;
    }
  }
  // Only the pointer array is freed; the names themselves stay in alpn_buf, which the caller owns.
  free(names);
  return rc;
}

} // namespace ksslvelmi

namespace {

// Traces the context's protocol version flags, only at trace level 2 or above and only when the
// library has the getter and it succeeds.
void velmssl_TracePvFlags(KUVCR_CTX *c) {
  unsigned long flags = 0;
  if (ct_level >= 2 && VF(SSL_CTX_get_protocol_version_flags) != nullptr &&
      VF(SSL_CTX_get_protocol_version_flags)(c, &flags) == 1)
    KuvISSLTrc(2, "= protocol version flags 0x%04lx\n", flags);
}

// Builds a context in a fixed order: PSE (with fallback), protocol version flags, cipher suites
// (with the emergency text), ALPN. Every failure after SSL_CTX_new frees the context, so *out is
// set only on success, with 0.
int velmssl_Create_SSL_CTX(KSSL_ROLE_T role, const char *pse, const char *fallback, const char *csuites,
                           const KSSL_ALPN_LIST *alpn, unsigned char *fallbackUsed, KUVCR_CTX **out,
                           const char **csInUse) {
  static const char func[] = "velmssl_Create_SSL_CTX";
  const bool server = role == KSSL_ROLE_SERVER;
  KUVCR_CTX *c = nullptr;
  if (VF(SSL_CTX_new)(&c, server ? KUVCR_VERSION_SERVER : KUVCR_VERSION_CLIENT,
                      server ? KUVCR_TYPE_SERVER : KUVCR_TYPE_CLIENT) != 1 ||
      c == nullptr) {
    velmssl_TraceLibError(func, "SSL_CTX_new");
    return KSSLERR_SSLCTX_NEW;
  }
  // Role-specific option values, set as given; the call's result is not checked.
  VF(SSL_CTX_set_options)(c, server ? 10 : 5145);
  // A null or empty PSE name leaves the context without a PSE and is no error.
  if (pse != nullptr && pse[0] != '\0') {
    bool ok = VF(SSL_CTX_set_default_pse_by_name)(c, pse, nullptr, 0, nullptr) == 1;
    if (!ok) {
      unsigned long err = velmssl_LastError();
      // The fallback is tried only when the first failure is one of the two file-not-found codes
      // and a non-empty fallback name exists; any other failure goes straight to the error below.
      if ((err == kFileNotFound1 || err == kFileNotFound2) && fallback != nullptr && fallback[0] != '\0') {
        velmssl_ClearErrors();
        if (VF(SSL_CTX_set_default_pse_by_name)(c, fallback, nullptr, 0, nullptr) == 1) {
          KuvISSLTrc(1, "=  %.64s():  PSE \"%.256s\" not found,\n", func, pse);
          KuvISSLTrc(1, "=      using PSE \"%.256s\" as fallback\n", fallback);
          if (fallbackUsed != nullptr)
            *fallbackUsed = 1;
          ok = true;
        } else {
          // When the fallback fails too, the original PSE is tried again so that the error
          // reported and traced is the original PSE's, not the fallback's.
          velmssl_ClearErrors();
          ok = VF(SSL_CTX_set_default_pse_by_name)(c, pse, nullptr, 0, nullptr) == 1;
        }
      }
      if (!ok) {
        err = velmssl_LastError();
        KSSL_TRC_ERR("  %.64s():  PSE \"%.256s\": %.64s!\n", func, pse,
                     err == kFileNotFound1 || err == kFileNotFound2 ? "File not found" : "unable to use");
        velmssl_TraceLibError(func, "SSL_CTX_set_default_pse_by_name");
        VF(SSL_CTX_free)(c);
        return KSSLERR_PSE_ERROR;
      }
    }
  }
  // *csInUse starts as the role's default text (null when the role has none) and is replaced only
  // when the emergency suites are set.
  const std::string &roleDefault = server ? def_srv_cs : def_cli_cs;
  const bool roleHasDefault = server ? has_def_srv_cs : has_def_cli_cs;
  *csInUse = roleHasDefault ? roleDefault.c_str() : nullptr;
  // The creator's non-empty text wins; otherwise the role's default; with neither, no flags or
  // list come from text.
  const char *text = csuites != nullptr && csuites[0] != '\0' ? csuites : (roleHasDefault ? roleDefault.c_str() : nullptr);
  unsigned long flags = 0;
  const char *list = nullptr;
  if (text != nullptr) {
    // Example: "3:HIGH" gives flags 3 and list "HIGH"; "3:" gives flags 3 and a null list, which
    // the step below fills from the role default.
    velmssl_parse_pvflags_from_cs(text, &flags, &list);
    if (flags != 0 && VF(SSL_CTX_set_protocol_version_flags) == nullptr)
      KuvISSLTrc(1, "No support for SSL protocol version parameter in your KUVCRYPTOLIB!\n");
    // A creator's text of only a prefix takes the role's default suites.
    if (list == nullptr && text == csuites && roleHasDefault) {
      unsigned long ignored = 0;
      velmssl_parse_pvflags_from_cs(roleDefault.c_str(), &ignored, &list);
    }
  }
  // With no flags in the text, the role's default flags apply; for a server the bit of value 16 is
  // cleared from them.
  if (flags == 0)
    flags = server ? (def_srv_pv_flags & ~16ul) : def_cli_pv_flags;
  if (flags != 0) {
    // Flags that cannot be set end the creation: a context on other
    // protocol versions than the ones asked for is never made.
    if (VF(SSL_CTX_set_protocol_version_flags) == nullptr) {
      KSSL_TRC_ERR("%.64s(): SSL_CTX_set_protocol_version_flags(%lu) not available!\n", func, flags);
      VF(SSL_CTX_free)(c);
      return KSSLERR_NOT_SUPPORTED_BY_LIB;
    }
    if (VF(SSL_CTX_set_protocol_version_flags)(c, flags) != 1) {
      KSSL_TRC_ERR("SSL_CTX_set_protocol_version_flags(%lu) failed!\n", flags);
      velmssl_TraceLibError(func, "SSL_CTX_set_protocol_version_flags");
      VF(SSL_CTX_free)(c);
      return KSSLERR_SSLCTX_NEW;
    }
  }
  // An absent or empty list leaves setOk false, so it is handled like a refused list and the
  // emergency suites are set.
  bool setOk = false;
  if (list != nullptr && list[0] != '\0') {
    setOk = VF(SSL_CTX_set_default_cipher_suites)(c, list) == 1;
    if (!setOk) {
      KSSL_TRC_ERR("cannot set ciphersuites \"%.500s\"\n  for PSE \"%.256s\"\n", list, pse != nullptr ? pse : "");
      velmssl_TraceLibError(func, "SSL_CTX_set_default_cipher_suites");
    }
  }
  if (!setOk) {
    *csInUse = kEmergencyCs;
    KuvISSLTrc(1, "Warning: Emergency ciphersuites=\"%s\"\n", kEmergencyCs);
    if (VF(SSL_CTX_set_default_cipher_suites)(c, kEmergencyCs) != 1) {
      KSSL_TRC_ERR("Setting emergency ciphersuites \"%.256s\" FAILED!\n  for PSE \"%.256s\"\n", kEmergencyCs,
                   pse != nullptr ? pse : "");
      VF(SSL_CTX_free)(c);
      return KSSLERR_SSLCTX_NEW;
    }
  }
  // ALPN is set last; its failure, including a library without the setter, also frees the context.
  int rc = velmssl_push_alpn_list(c, nullptr, alpn);
  if (rc != 0) {
    VF(SSL_CTX_free)(c);
    return rc;
  }
  velmssl_TracePvFlags(c);
  *out = c;
  return 0;
}

// The context operation of the table: checks the role, builds the context and sets up its session
// cache. *sslCtx and *fallbackUsed are reset first, so a failing call leaves them null and 0.
int velmssl_Create_xSSL_CTX(KSSL_ROLE_T role, const char *pse, const char *fallback, const char *csuites,
                            int32_t cacheSize, int32_t cacheLifetime, const KSSL_ALPN_LIST *alpn,
                            unsigned char *fallbackUsed, void **sslCtx, const char **csInUse) {
  static const char func[] = "velmssl_CreateSSL_CTX";
  if (fallbackUsed != nullptr)
    *fallbackUsed = 0;
  *sslCtx = nullptr;
  // A zero lifetime turns the cache off just like a zero size. Example: size 100 with lifetime 0
  // becomes size 0.
  if (cacheSize == 0 || cacheLifetime == 0)
    cacheSize = 0;
  if (role != KSSL_ROLE_CLIENT && role != KSSL_ROLE_SERVER && role != KSSL_ROLE_ANON_CLIENT)
    return KSSLERR_BAD_ROLE;
  KUVCR_CTX *c = nullptr;
  const char *inUse = nullptr;
  int rc = velmssl_Create_SSL_CTX(role, pse, fallback, csuites, alpn, fallbackUsed, &c, &inUse);
  if (rc != 0)
    return rc;
  // Client contexts, anonymous ones included, get cache mode 0; only server contexts get a cache
  // size.
  if (role != KSSL_ROLE_SERVER) {
    VF(SSL_CTX_set_session_cache_mode)(c, 0);
  } else {
    // Server cases: 0 turns the cache off; a negative size takes kssl_server_cache_size, with the
    // cache off when that is not positive; sizes above KSSL_SERVER_CACHE_SIZE_MAX are cut to it.
    // Example: -1 with kssl_server_cache_size 0 gives mode 0, size 0.
    int mode = 130;
    int size = cacheSize;
    if (size == 0) {
      mode = 0;
    } else if (size < 0) {
      size = kssl_server_cache_size;
      mode = size > 0 ? 130 : 0;
    } else if (size > KSSL_SERVER_CACHE_SIZE_MAX) {
      size = KSSL_SERVER_CACHE_SIZE_MAX;
    }
    if (size < 0)
      size = 0;
    // Failures of the cache settings are only traced; the context is still handed back with 0.
    if (VF(SSL_CTX_set_session_cache_mode)(c, mode) != 1)
      velmssl_TraceLibError(func, "SSL_CTX_set_session_cache_mode");
    if (VF(SSL_CTX_set_session_cache_max_items)(c, size) != 1)
      velmssl_TraceLibError(func, "SSL_CTX_set_session_cache_max_items");
  }
  *sslCtx = c;
  if (csInUse != nullptr)
    *csInUse = inUse;
  return 0;
}

// Tolerates a null context and a library that no longer has SSL_CTX_free.
void velmssl_Free_xSSL_CTX(void *sslCtx) {
  if (sslCtx != nullptr && VF(SSL_CTX_free) != nullptr)
    VF(SSL_CTX_free)(static_cast<KUVCR_CTX *>(sslCtx));
}

// Entries in the context's session cache, or -1 when the library call fails.
int velmssl_CacheNumber(KUVCR_CTX *c) {
  int n = -1;
  if (VF(SSL_CTX_get_session_cache_number)(c, &n) != 1)
    n = -1;
  return n;
}

// Resizes or flushes a server context's cache; before and after report the entry counts, staying
// -1 for a null context or a non-server role, which return 0 untouched.
int velmssl_ModifyCache_xSSL_CTX(void *sslCtx, KSSL_ROLE_T role, int32_t size, unsigned char flush, int32_t *before,
                                 int32_t *after) {
  if (before != nullptr)
    *before = -1;
  if (after != nullptr)
    *after = -1;
  if (sslCtx == nullptr || role != KSSL_ROLE_SERVER)
    return 0;
  KUVCR_CTX *c = static_cast<KUVCR_CTX *>(sslCtx);
  if (before != nullptr)
    *before = velmssl_CacheNumber(c);
  // A negative size keeps the mode and maximum as they are and only allows the flush.
  if (size >= 0)
    VF(SSL_CTX_set_session_cache_mode)(c, size > 0 ? 130 : 0);
  // A size of 0 empties the cache as it turns it off; the flush passes time 0, whereas the cleanup
  // below passes the current time.
  if (size == 0 || flush)
    VF(SSL_CTX_flush_session_cache)(c, 0);
  if (size > 0)
    VF(SSL_CTX_set_session_cache_max_items)(c, size > KSSL_SERVER_CACHE_SIZE_MAX ? KSSL_SERVER_CACHE_SIZE_MAX : size);
  if (after != nullptr)
    *after = velmssl_CacheNumber(c);
  return 0;
}

// Reads the lifetime of the context's own certificate into *seconds and traces it; -1 and a null
// cert remain when the context is null, the role is anonymous or the library lacks the getter, all
// with 0.
int velmssl_CheckLifetime(void *sslCtx, KSSL_ROLE_T role, const char *name, int *seconds, KUVCR_CERT **cert) {
  *seconds = -1;
  *cert = nullptr;
  if (sslCtx == nullptr || role == KSSL_ROLE_ANON_CLIENT)
    return 0;
  if (VF(SSL_CTX_get_default_pse_cert) == nullptr) {
    KuvISSLTrc(2, "  ** Warning: KUVCRYPTOLIB without SSL_CTX_get_default_pse_cert!\n");
    return 0;
  }
  const char *limit = nullptr;
  if (VF(SSL_CTX_get_default_pse_cert)(static_cast<KUVCR_CTX *>(sslCtx), -1, cert, seconds, &limit) != 1)
    return KSSLERR_PSE_ERROR;
  // -2 is traced as not yet valid and 0 as expired; both are only warnings, the call still returns
  // 0.
  if (*seconds == -2 || *seconds == 0) {
    KuvISSLTrc(1, "*** WARNING => Own Cert %.32s! -- limiting UTCTime=%.32s\n    PSE file=\"%.256s\"\n",
               *seconds == -2 ? "Not Yet Valid" : "Expired", limit != nullptr ? limit : "??",
               name != nullptr ? name : "??");
  } else if (*seconds > 0) {
    // Example: 90061 seconds is traced as 1 day +01:01:01.
    int s = *seconds;
    KuvISSLTrc(2, "    Cert validity %d days +%02d:%02d:%02d -- UTCTime=%.32s\n    PSE file=\"%.256s\"\n", s / 86400,
               s % 86400 / 3600, s % 3600 / 60, s % 60, limit != nullptr ? limit : "??", name != nullptr ? name : "??");
  }
  return 0;
}

// The table's lifetime check: the same warnings, the seconds and certificate discarded.
int velmssl_CheckCredLifetime_xSSL_CTX(void *sslCtx, KSSL_ROLE_T role, const char *name) {
  int seconds = -1;
  KUVCR_CERT *cert = nullptr;
  return velmssl_CheckLifetime(sslCtx, role, name, &seconds, &cert);
}

// A target that is an IP address (IPv4 or IPv6, without a port behind it
// and without brackets) as 4 or 16 bytes; 0 when it is a name.
size_t velmssl_TargetAddress(const char *name, unsigned char *addr) {
  // Targets of 64 or more characters are never taken as addresses.
  char text[64];
  size_t len = strnlen(name, sizeof text);
  if (len >= sizeof text)
    return 0;
  const char *from = name;
  // In brackets only the text up to the closing bracket counts, so "[::1]:443" parses "::1" as
  // IPv6; a missing bracket means a name.
  if (name[0] == '[') {
    const char *close = static_cast<const char *>(memchr(name, ']', len));
    if (close == nullptr)
      return 0;
    from = name + 1;
    len = static_cast<size_t>(close - from);
  } else {
    const char *colon = strchr(name, ':');
    if (colon != nullptr && strchr(colon + 1, ':') == nullptr)
      len = static_cast<size_t>(colon - name); // one colon: a port behind an IPv4 address or a name
  }
  memcpy(text, from, len);
  text[len] = '\0';
  if (inet_pton(AF_INET, text, addr) == 1)
    return 4;
  if (inet_pton(AF_INET6, text, addr) == 1)
    return 16;
  return 0;
}

// The entry's text is parsed in the target's family, so an IPv4 entry never matches an IPv6
// target.
bool velmssl_SameAddress(const char *value, const unsigned char *addr, size_t addrLen) {
  unsigned char a[16];
  int family = addrLen == 4 ? AF_INET : AF_INET6;
  return value != nullptr && inet_pton(family, value, a) == 1 && memcmp(a, addr, addrLen) == 0;
}

// Compares the entry's OID bytes with the given ones, length included.
bool velmssl_Oid(const KUVCR_CERT_ENTRY &e, const char *oid, int len) {
  return e.oid_length == len && e.oid != nullptr && memcmp(e.oid, oid, static_cast<size_t>(len)) == 0;
}

} // namespace

// The server certificate's names against a target, by RFC 6125: dNSName
// entries with its wildcard rule, iPAddress entries for a target that is an
// address, the common name only when the certificate has neither.
int velmssl_MatchServerNameToCert(KSSL_HDL hdl, KUVCR_CERT *cert, const char *name) {
  KSSL_TARGET_NAME target{};
  target.name = name;
  unsigned char addr[16];
  // A target that is an address skips the name parse, and its failure then never ends the call.
  const size_t addrLen = name != nullptr ? velmssl_TargetAddress(name, addr) : 0;
  if (addrLen == 0) {
    int prc = KuvISSLParseTargetName(&target);
    if (prc != 0)
      return prc;
  }
  int result = KSSLERR_SERVER_CERT_MISMATCH;
  bool hostIds = false; // the certificate has dNSName or iPAddress entries
  KUVCR_CERT_ENTRY_LIST *sans = nullptr;
  // A failing list creation is treated like a certificate without entries.
  if (VF(kuvvelm_create_CertEntryList)(cert, 2, 0, &sans) != 0)
    sans = nullptr;
  // The names as text only for the trace and for a mismatch's detail.
  char *sanText = nullptr;
  // Converts the entries to text at most once: at trace level 2 here, otherwise only for a
  // mismatch's detail.
  auto sanTextNow = [&] {
    int sanLen = 0;
    if (sanText == nullptr && sans != nullptr && sans->count > 0 &&
        VF(kuvvelm_sprint_CertEntryList)(sans, 0, &sanText, &sanLen) != 0)
      sanText = nullptr;
  };
  if (ct_level >= 2)
    sanTextNow();
  if (sanText != nullptr)
    KuvISSLTrc(2, "  Subject Alt Names: %.512s%.5s\n", sanText, strlen(sanText) > 512 ? "[...]" : "");
  // The loop stops at the first match, so hostIds is complete only when nothing matched, which is
  // the only case in which it is read.
  for (int i = 0; sans != nullptr && i < sans->count && result != 0; i++) {
    const KUVCR_CERT_ENTRY &e = sans->entries[i];
    const bool dns = e.kind == 4 && velmssl_Oid(e, "\x55\x1d\x11\x02", 4);
    const bool ip = e.kind == 4 && velmssl_Oid(e, "\x55\x1d\x11\x07", 4);
    hostIds = hostIds || dns || ip;
    // Address targets are compared only with the address entries, name targets only with the name
    // entries.
    if (addrLen != 0 && ip && velmssl_SameAddress(e.value, addr, addrLen)) {
      KuvISSLTrc(2, "  MatchTargetName(\"%.256s\", iPAddress=\"%.64s\") == EXACT match\n", name, e.value);
      result = 0;
    } else if (addrLen == 0 && dns && KuvISSLMatchTargetName(&target, "dNSName=\"", e.value) == 0) {
      result = 0;
    }
  }
  KUVCR_CERT_ENTRY_LIST *subject = nullptr;
  // The common name is tried only for a name target and only when no name or address entry was
  // seen.
  if (result != 0 && !hostIds && addrLen == 0 && VF(kuvvelm_create_CertEntryList)(cert, 1, 0, &subject) == 0 &&
      subject != nullptr) {
    for (int i = 0; i < subject->count && result != 0; i++) {
      const KUVCR_CERT_ENTRY &e = subject->entries[i];
      if (e.kind == 3 && velmssl_Oid(e, "\x55\x04\x03", 3) && KuvISSLMatchTargetName(&target, "\"CN=", e.value) == 0)
        result = 0;
    }
  }
  // The detail is built only for a mismatch or a parse-free failure on a handle; calls without a
  // handle, as from the context table, leave no detail.
  if (result != 0 && hdl != nullptr) {
    sanTextNow();
    char *subjText = nullptr;
    const KUVCR_DNAME *dn = VF(aux_get_subject_of_Certificate)(cert);
    if (dn != nullptr)
      subjText = VF(aux_sprint_DName)(nullptr, dn);
    char sock[256];
    const char *sockLine = KuvISSLGetSocketInfo(hdl, sock, sizeof sock);
    char detail[1537];
    size_t at = 0;
    // snprintf returns the length it wanted, so at can pass the buffer's end; writing then stops
    // and the clamp below restores a valid length.
    auto add = [&](const char *fmt, auto... v) {
      if (at < sizeof detail)
        at += static_cast<size_t>(snprintf(detail + at, sizeof detail - at, fmt, v...));
    };
    add("  TargetHostname     = \"%.256s%s\"\n", name, strlen(name) > 256 ? "..." : "");
    if (subjText != nullptr)
      add("  ServerCert.subject = <%.256s>\n", subjText);
    if (sans != nullptr && sans->count > 0)
      add("  ServerCert.SANs    = %.512s\n", sanText != nullptr ? sanText : "<SAN conversion error>");
    else
      add("  ServerCert.SANs    = <none>\n");
    if (sockLine != nullptr)
      add("%.256s\n", sockLine);
    if (at >= sizeof detail)
      at = sizeof detail - 1;
    // Without memory the handle's previous detail stays in place.
    char *copy = static_cast<char *>(malloc(at + 1));
    if (copy != nullptr) {
      memcpy(copy, detail, at);
      copy[at] = '\0';
      free(hdl->err_detail);
      hdl->err_detail = copy;
      hdl->err_detail_len = static_cast<int32_t>(at);
      hdl->err_detail_room = 0;
    }
    if (subjText != nullptr)
      VF(aux_free_String)(subjText);
  }
  if (sanText != nullptr)
    VF(aux_free_String)(sanText);
  if (sans != nullptr)
    VF(kuvvelm_free_CertEntryList)(sans);
  if (subject != nullptr)
    VF(kuvvelm_free_CertEntryList)(subject);
  // Freed on every path after the parse, match or not.
  KuvISSLFreeTargetName(&target);
  return result;
}

namespace {

// The table's name check: *lifetime gets the certificate's seconds even on a failing lifetime
// check.
int velmssl_MatchServerName_xSSL_CTX(void *sslCtx, KSSL_ROLE_T role, const char *ctxName, const char *serverName,
                                     int32_t *match, int32_t *lifetime) {
  if (match != nullptr)
    *match = -1;
  int seconds = -1;
  KUVCR_CERT *cert = nullptr;
  int rc = velmssl_CheckLifetime(sslCtx, role, ctxName, &seconds, &cert);
  if (lifetime != nullptr)
    *lifetime = seconds;
  if (rc != 0)
    return rc;
  // *match stays -1 without certificate, server name or output; otherwise a match gives 1, a
  // mismatch (-30) 0, any other failure -1.
  if (cert != nullptr && serverName != nullptr && match != nullptr) {
    int m = velmssl_MatchServerNameToCert(nullptr, cert, serverName);
    *match = m == 0 ? 1 : (m == -30 ? 0 : -1);
  }
  return 0;
}

} // namespace

// Positional initialisation: the functions must stay in the order of the KSSL_CTX_FUNCS fields.
const KSSL_CTX_FUNCS VelmSSL_CTXfuncs = {velmssl_Create_xSSL_CTX, velmssl_Free_xSSL_CTX, velmssl_ModifyCache_xSSL_CTX,
                                         velmssl_MatchServerName_xSSL_CTX, velmssl_CheckCredLifetime_xSSL_CTX};

// ---- operations of the table -------------------------------------------------------------

namespace {

// The session's context sits in its record until the session ends.
KSSL_CTX *&velmssl_SessionCtx(KSSL_HDL h) { return velmssl_session(h)->ctx; }

// Releases the session's context reference and forgets the credential; run before every new
// assignment and after each failed one.
void velmssl_DropSessionCred(KSSL_HDL h) {
  KuvISSLReleaseCTX(&velmssl_SessionCtx(h), 0);
  h->cred_hdl = nullptr;
}

// Client authentication types become their anonymous counterparts; other types stay, the role
// changes in every case.
void velmssl_BecomeAnonymous(KSSL_HDL h) {
  if (h->auth_type == KSSL_AUTH_USE_CLIENT_CERT)
    h->auth_type = KSSL_AUTH_NO_CLIENT_CERT;
  else if (h->auth_type == KSSL_AUTH_SRVCERT_NO_VERIFY)
    h->auth_type = KSSL_AUTH_ANON_SRVCERT_NO_VERIFY;
  h->role = KSSL_ROLE_ANON_CLIENT;
}

// True for names ending in a path separator, "KUVSSLD_ANONYM", any three characters and ".pse".
// Example: "/KUVSSLD_ANONYMxyz.pse", 22 characters, the shortest that can match.
bool velmssl_IsTenantAnonymous(const char *name) {
  size_t n = strlen(name);
  if (n < 22)
    return false;
  const char *tail = name + n - 21;
  return (tail[-1] == '/' || tail[-1] == '\\') && strncmp(tail, "KUVSSLD_ANONYM", 14) == 0 &&
         strcmp(tail + 17, ".pse") == 0;
}

// Uses the role's default credential, created on first use; the credential is set on the handle
// only when its context could be taken.
int velmssl_UseDefault(KSSL_HDL h, KSSL_ROLE_T role) {
  CRED_HDL cred = nullptr;
  int rc = velmssl_GetDefaultCred(role, &cred, nullptr);
  if (rc != 0)
    return rc;
  rc = KuvISSLUseCTXbyCredHdl(cred, &velmssl_SessionCtx(h));
  if (rc == 0)
    h->cred_hdl = cred;
  return rc;
}

} // namespace

namespace ksslvelmi {

// Flushes the server context's cache with the current time and reports the counts before and
// after; a null context is traced and returns 0 with both counts at -1.
int VelmSSL_ServerCacheCleanup(KSSL_CTX *ctx, int64_t now, int32_t *before, int32_t *after) {
  *before = *after = -1;
  if (ctx == nullptr) {
    KuvISSLTrc(1, "Huh? %s() called with NULL ctx!\n", "VelmSSL_ServerCacheCleanup");
    return 0;
  }
  KUVCR_CTX *c = static_cast<KUVCR_CTX *>(ctx->ssl_ctx);
  *before = velmssl_CacheNumber(c);
  if (VF(SSL_CTX_flush_session_cache)(c, static_cast<long>(now)) != 1)
    velmssl_TraceLibError("VelmSSL_ServerCacheCleanup", "SSL_CTX_flush_session_cache");
  *after = velmssl_CacheNumber(c);
  return 0;
}

// Sets a session's credential by PSE name; only before the session starts. The current credential
// is dropped first, so any failure leaves the session without one.
int VelmSSL_SetSessionCred(KSSL_HDL h, const char *name, KSSL_AUTH_T *authType) {
  static const char func[] = "VelmSSL_SetSessionCred";
  if (h->state != KSSL_STATE_CREATED && h->state != KSSL_STATE_NO_CRED)
    return KSSLERR_SESSION_ALREADY_STARTED;
  char *file = nullptr;
  int rc = KuvISSLComposeFilename(name, nullptr, nullptr, kssl_pse_dir.empty() ? nullptr : kssl_pse_dir.c_str(), &file,
                                  nullptr);
  if (rc != 0)
    return rc;
  const std::string pse = file != nullptr ? file : "";
  free(file);
  velmssl_DropSessionCred(h);
  // A server may only ask for the default server PSE; any other name, or a missing default, fails
  // with the credential already dropped.
  if (h->role == KSSL_ROLE_SERVER) {
    if (server_cred_hdl == nullptr || srv.def_pse.empty() ||
        KuvISSLCompareB7Filenames(pse.c_str(), srv.def_pse.c_str()) != 0)
      return KSSLERR_NOT_IMPLEMENTED_SERVER;
    KuvISSLTrc(3, "  %.64s(): request for default server credentials\n", func);
    rc = KuvISSLUseCTXbyCredHdl(server_cred_hdl, &velmssl_SessionCtx(h));
    if (rc == 0)
      h->cred_hdl = server_cred_hdl;
  } else if (velmssl_IsTenantAnonymous(pse.c_str())) {
    // Tenant anonymous names are checked before the default names, and they make the session
    // anonymous before its context is looked up, so the context is found or made for the anonymous
    // client role.
    KuvISSLTrc(3, "  %.64s(): request for tenant anonymous credentials \"%.256s\"\n", func, pse.c_str());
    velmssl_BecomeAnonymous(h);
    rc = KuvISSLFindOrCreateCTX(h, &VelmSSL_CTXfuncs, pse.c_str(), h->role, &velmssl_SessionCtx(h));
  } else if (velmssl_DefaultPseName(KSSL_ROLE_CLIENT, nullptr) == 0 &&
             KuvISSLCompareB7Filenames(pse.c_str(), cli.def_pse.c_str()) == 0) {
    KuvISSLTrc(3, "  %.64s(): request for default client credentials\n", func);
    rc = velmssl_UseDefault(h, KSSL_ROLE_CLIENT);
    // A missing client PSE is only warned about; the default credential runs on its server
    // fallback.
    if (rc == 0 && cli.pse_missing)
      KuvISSLTrc(2, "WARNING: KUVSSLC.pse missing -- using KUVSSLS.pse as fallback\n");
  } else if (velmssl_DefaultPseName(KSSL_ROLE_ANON_CLIENT, nullptr) == 0 &&
             KuvISSLCompareB7Filenames(pse.c_str(), anon.def_pse.c_str()) == 0) {
    KuvISSLTrc(3, "  %.64s(): request for anonymous credentials\n", func);
    rc = velmssl_UseDefault(h, KSSL_ROLE_ANON_CLIENT);
    if (rc == 0 && anon.pse_missing)
      KuvISSLTrc(2, "WARNING: KUVSSLA.pse missing -- using KUVSSL%.16s.pse as fallback\n", cli.pse_missing ? "S" : "C");
    // The session becomes anonymous only once the default anonymous credential is in place.
    if (rc == 0)
      velmssl_BecomeAnonymous(h);
  } else {
    rc = KuvISSLFindOrCreateCTX(h, &VelmSSL_CTXfuncs, pse.c_str(), h->role, &velmssl_SessionCtx(h));
  }
  // authType reports the type after any switch to anonymous.
  if (rc != 0) {
    velmssl_DropSessionCred(h);
    return rc;
  }
  if (authType != nullptr)
    *authType = h->auth_type;
  return 0;
}

// A null credential only clears the session's one; the state check still applies.
int VelmSSL_SetSessionCredHdl(KSSL_HDL h, CRED_HDL cred) {
  if (h->state != KSSL_STATE_CREATED && h->state != KSSL_STATE_NO_CRED)
    return KSSLERR_SESSION_ALREADY_STARTED;
  velmssl_DropSessionCred(h);
  if (cred == nullptr)
    return 0;
  int rc = KuvISSLUseCTXbyCredHdl(cred, &velmssl_SessionCtx(h));
  if (rc == 0)
    h->cred_hdl = cred;
  return rc;
}

// "**DEFAULT**" without suites and with size and lifetime -1 hands back the shared default handle
// itself; with any of them set, a new credential is added on the default's PSE file.
int VelmSSL_CreateCredHdl(const char *name, KSSL_ROLE_T role, const char *csuites, int32_t size, int32_t lifetime,
                  CRED_HDL *cred) {
  std::string file;
  if (name != nullptr && strcmp(name, "**DEFAULT**") == 0) {
    CRED_HDL def = nullptr;
    const char *pse = nullptr;
    int rc = velmssl_GetDefaultCred(role, &def, &pse);
    if (rc == KSSLERR_BAD_ROLE)
      return rc;
    // A bad role is passed on; every other failure of the default, or no default, becomes
    // KSSLERR_CRED_NOT_FOUND.
    if (rc != 0 || def == nullptr)
      return KSSLERR_CRED_NOT_FOUND;
    if (csuites == nullptr && size == -1 && lifetime == -1) {
      *cred = def;
      return 0;
    }
    file = pse != nullptr ? pse : "";
  } else {
    char *composed = nullptr;
    int rc = KuvISSLComposeFilename(name, nullptr, nullptr, kssl_pse_dir.empty() ? nullptr : kssl_pse_dir.c_str(),
                                    &composed, nullptr);
    if (rc != 0)
      return rc;
    file = composed != nullptr ? composed : "";
    free(composed);
  }
  // Other names are composed with the PSE directory first; at trace level 2 the new context's
  // suites are shown.
  int rc = KuvISSLAddCredential(&VelmSSL_CTXfuncs, file.c_str(), nullptr, role, csuites, size, lifetime, nullptr, cred);
  if (rc == 0 && ct_level >= 2 && velmssl_ContextOf(*cred) != nullptr)
    velmssl_show_cipher_suites("  ", velmssl_ContextOf(*cred));
  return rc;
}

int VelmSSL_ReloadCred(const char *name, int32_t when, int32_t *count) {
  *count = 0;
  // "**ALL**" reloads every credential, passing a null file and the all-flag 1.
  if (name != nullptr && strcmp(name, "**ALL**") == 0)
    return KuvISSLReloadCredential(nullptr, when, 1, count);
  char *file = nullptr;
  int rc = KuvISSLComposeFilename(name, nullptr, nullptr, kssl_pse_dir.empty() ? nullptr : kssl_pse_dir.c_str(), &file,
                                  nullptr);
  if (rc != 0)
    return rc;
  rc = KuvISSLReloadCredential(file, when, 0, count);
  free(file);
  return rc;
}

int VelmSSL_ReloadCredHdl(CRED_HDL cred, int32_t when, const char *csuites, int32_t size, int32_t lifetime,
                  unsigned char *reloaded) {
  KSSL_CTX *ref = nullptr;
  // The credential's context is held across the reload and released at the end; failing to get it
  // ends the call.
  int rc = KuvISSLUseCTXbyCredHdl(cred, &ref);
  if (rc != 0)
    return rc;
  const KSSL_ROLE_T role = cred->role;
  // Roles outside the three known ones are compared with the server's default handle.
  const bool isDefault =
      cred == *velmssl_DefaultHdl(role == KSSL_ROLE_SERVER || role == KSSL_ROLE_CLIENT || role == KSSL_ROLE_ANON_CLIENT
                                      ? role
                                      : KSSL_ROLE_SERVER);
  std::string fallback;
  bool withFallback = false;
  // Only non-server credentials with the has_alt_name mark get a fallback PSE; a default one also
  // records the fallback's name for GetDefCredName.
  if (cred->has_alt_name && role != KSSL_ROLE_SERVER) {
    const RoleDefaults *fb = velmssl_FallbackOf(role);
    if (fb != nullptr) {
      fallback = fb->pse_in_use;
      withFallback = true;
      if (isDefault)
        velmssl_Defaults(role)->fallbackU = fb->pse_in_useU;
    }
  }
  const bool wasOnFallback = cred->fallback_active != 0;
  const std::string pse = cred->pse_name != nullptr ? cred->pse_name : "";
  unsigned char fallbackUsed = 0;
  rc = KuvISSLReloadCredHdl(cred, when, pse.c_str(), withFallback ? fallback.c_str() : nullptr, csuites, size, lifetime,
                            &fallbackUsed, reloaded);
  if (rc == 0 && reloaded != nullptr && *reloaded) {
    // FALLBACK when the reload fell back, NEW when a fallback was possible and the credential was
    // on it before but not now, OK otherwise.
    const char *status = fallbackUsed ? "FALLBACK" : (withFallback && wasOnFallback ? "NEW" : "OK");
    if (isDefault)
      velmssl_NoteInUse(role, fallbackUsed != 0);
    KuvISSLTrc(1, "  Reload %.16s for SSL cred \"%.250s\"\n", status, pse.c_str());
    if (fallbackUsed)
      KuvISSLTrc(1, "    fallback to \"%.250s\"\n", fallback.c_str());
  }
  KuvISSLReleaseCTX(&ref, 0);
  return rc;
}

int VelmSSL_ModifyCacheByCredHdl(CRED_HDL cred, unsigned char flush, int32_t size, int32_t lifetime) {
  return KuvISSLModifyCacheByCredHdl(cred, flush, size, lifetime);
}

// Only the ALPN list can be set; iarg is ignored, and both library functions must exist before
// anything is parsed.
int VelmSSL_SetCredParam(CRED_HDL cred, int cparam, int, void *parg) {
  static const char func[] = "VelmSSL_SetCredParam";
  if (cparam != KSSL_CPARAM_TLSEXT_ALPN_LIST)
    return KSSLERR_UNKNOWN_CRED_PARAM;
  if (VF(SSL_CTX_set_alpn_protocols) == nullptr || VF(SSL_get_alpn_protocol) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  const char *text = static_cast<const char *>(parg);
  KSSL_ALPN_LIST alpn{};
  int rc = KuvISSLParseAlpnList(text, &alpn);
  if (rc != 0)
    return rc;
  KSSL_CTX *ctx = nullptr;
  rc = KuvISSLUseCTXbyCredHdl(cred, &ctx);
  if (rc != 0) {
    KuvISSLFreeAlpnList(&alpn);
    return rc;
  }
  // The cache flush and the new list happen together under the cache mutex.
  ThrMtxLock(&kssl_hdl_cache_mtx);
  VF(SSL_CTX_flush_session_cache)(static_cast<KUVCR_CTX *>(ctx->ssl_ctx), 0);
  rc = velmssl_push_alpn_list(ctx->ssl_ctx, nullptr, &alpn);
  // On success the context owns the parsed list and the local copy is emptied, so the free below
  // releases only a list that was not taken.
  if (rc == 0) {
    KuvISSLFreeAlpnList(&ctx->alpn_list);
    ctx->alpn_list = alpn;
    alpn = KSSL_ALPN_LIST{};
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  KuvISSLTrc(3, "  %.32s()==%.16s ALPN list \"%.256s\"\n", func, rc == 0 ? "OK" : "FAILED", text != nullptr ? text : "");
  KuvISSLFreeAlpnList(&alpn);
  KuvISSLReleaseCTX(&ctx, 0);
  return rc;
}

// No credential parameter can be read.
int VelmSSL_GetCredParam(CRED_HDL, int, int *, void *) { return KSSLERR_UNKNOWN_CRED_PARAM; }

int VelmSSL_GetDefCredName(KSSL_ROLE_T role, const char **pse, const char **given, const char **fallback, const char **dir) {
  // The role is checked only when a name is asked for; asking for the directory alone never fails.
  if (pse != nullptr || given != nullptr || fallback != nullptr) {
    const RoleDefaults *d = velmssl_Defaults(role);
    if (d == nullptr)
      return KSSLERR_BAD_ROLE;
    // Empty names are reported as null; a server never has a fallback name.
    if (pse != nullptr)
      *pse = d->pse_in_useU.empty() ? nullptr : d->pse_in_useU.c_str();
    if (given != nullptr)
      *given = d->orig_pse.empty() ? nullptr : d->orig_pse.c_str();
    if (fallback != nullptr)
      *fallback = role == KSSL_ROLE_SERVER || d->fallbackU.empty() ? nullptr : d->fallbackU.c_str();
  }
  if (dir != nullptr)
    *dir = kssl_pse_dir.empty() ? nullptr : kssl_pse_dir.c_str();
  return 0;
}

} // namespace ksslvelmi
