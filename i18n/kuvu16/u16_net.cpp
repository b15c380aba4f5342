// UTF-16 wrappers of user, host and service lookups; the XDR string filter.
#include "i18n/kuvu16/u16_net.h"

#include <errno.h>
#include <netdb.h>
#include <pwd.h>
#include <rpc/xdr.h>
#include <stdlib.h>
#include <string.h>

#include "i18n/kuvu16/u16_conv.h"
#include "i18n/kuvu16/u16_trc.h"

namespace {

// An answer text into its buffer: null stays null; false when it cannot be
// converted or fills the buffer (reported).
bool answer(KUV_UTF16 **field, KUV_UTF16 *buf, size_t units, const char *text, const char *function,
            const char *array, const char *length) {
  if (text == nullptr) {
    *field = nullptr;
    return true;
  }
  size_t r = nlsui_Utf8sToU2s_checked(buf, text, units, __FILE__, __LINE__, function, array, length);
  if (r == static_cast<size_t>(-1) || r == units) return false;
  *field = buf;
  return true;
}

// Entry i of a pointer list. Lookups may hand out lists at addresses that
// are not pointer-aligned, so the entry is copied, not loaded.
inline char *entry(char *const *list, int i) {
  char *p;
  memcpy(&p, list + i, sizeof p);
  return p;
}

// A key into its buffer, whole or not at all.
bool key(char *buf, size_t size, const KUV_UTF16 *text, const char *function, const char *array,
         const char *length) {
  return nlsui_U2sToUtf8s_whole(buf, text, size, __FILE__, __LINE__, function, array, length) == 0;
}

// Up to 63 aliases, each into its own buffer of N units, and a null pointer;
// false (reported) for a 64th or one that cannot be converted.
template <size_t N>
bool aliases(KUV_UTF16 **dst, KUV_UTF16 (*bufs)[N], char *const *src, const char *function, const char *each,
             const char *length, const char *array) {
  int i = 0;
  for (; src != nullptr && entry(src, i) != nullptr; ++i) {
    if (i == MAX_ALIASES - 1) {
      u16_array_short("MAX_ALIASES", function, array, __FILE__, __LINE__);
      return false;
    }
    if (!answer(&dst[i], bufs[i], N, entry(src, i), function, each, length)) return false;
  }
  dst[i] = nullptr;
  return true;
}

struct PasswdRecord {
  passwdU16 rec;
  KUV_UTF16 name[MAX_PWNAME_LN];
  KUV_UTF16 passwd[MAX_PWPASSWD_LN];
  KUV_UTF16 gecos[MAX_PWGECOS_LN];
  KUV_UTF16 dir[MAX_PWDIR_LN];
  KUV_UTF16 shell[MAX_PWSHELL_LN];
};

PasswdRecord byName;
PasswdRecord byUid;

passwdU16 *fillPasswd(PasswdRecord &r, const struct passwd *pw, const char *function) {
  if (pw == nullptr) return nullptr;
  if (!answer(&r.rec.pw_name, r.name, MAX_PWNAME_LN, pw->pw_name, function, "pw_name_buf", "MAX_PWNAME_LN") ||
      !answer(&r.rec.pw_passwd, r.passwd, MAX_PWPASSWD_LN, pw->pw_passwd, function, "pw_passwd_buf",
              "MAX_PWPASSWD_LN") ||
      !answer(&r.rec.pw_gecos, r.gecos, MAX_PWGECOS_LN, pw->pw_gecos, function, "pw_gecos_buf", "MAX_PWGECOS_LN") ||
      !answer(&r.rec.pw_dir, r.dir, MAX_PWDIR_LN, pw->pw_dir, function, "pw_dir_buf", "MAX_PWDIR_LN") ||
      !answer(&r.rec.pw_shell, r.shell, MAX_PWSHELL_LN, pw->pw_shell, function, "pw_shell_buf", "MAX_PWSHELL_LN"))
    return nullptr;
  r.rec.pw_uid = pw->pw_uid;
  r.rec.pw_gid = pw->pw_gid;
  return &r.rec;
}

struct HostRecord {
  hostentU16 rec;
  KUV_UTF16 name[MAX_HOSTNAME_LN];
  KUV_UTF16 aliases[MAX_ALIASES][MAX_HOSTNAME_LN];
  char addresses[MAX_ADDRESSES][MAX_IPADDR_LN];
};

HostRecord host;

struct ServRecord {
  serventU16 rec;
  KUV_UTF16 name[MAX_SERVNAME_LN];
  KUV_UTF16 aliases[MAX_ALIASES][MAX_SERVNAME_LN];
  KUV_UTF16 proto[MAX_SERVPROTONAME_LN];
};

ServRecord servByName;
ServRecord servByPort;

constexpr char kHostFn[] = "gethostbynameU16";

serventU16 *fillServent(ServRecord &r, const struct servent *se, const char *function) {
  if (se == nullptr) return nullptr;
  if (!answer(&r.rec.s_name, r.name, MAX_SERVNAME_LN, se->s_name, function, "s_name_buf", "MAX_SERVNAME_LN"))
    return nullptr;
  if (!aliases(r.rec.s_aliases, r.aliases, se->s_aliases, function, "&s_aliases_buf[i * MAX_SERVNAME_LN]",
               "MAX_SERVNAME_LN", "s_aliases_buf"))
    return nullptr;
  if (!answer(&r.rec.s_proto, r.proto, MAX_SERVPROTONAME_LN, se->s_proto, function, "s_proto_buf",
              "MAX_SERVPROTONAME_LN"))
    return nullptr;
  r.rec.s_port = se->s_port;
  return &r.rec;
}

}  // namespace

passwdU16 *getpwnamU16(const KUV_UTF16 *name) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char c_name[MAX_PWNAME_LN];
  if (!key(c_name, sizeof c_name, name, "getpwnamU16", "c_name", "MAX_PWNAME_LN")) return nullptr;
  return fillPasswd(byName, getpwnam(c_name), "getpwnamU16");
}

passwdU16 *getpwuidU16(uid_t uid) { return fillPasswd(byUid, getpwuid(uid), "getpwuidU16"); }

hostentU16 *convertToHostentU16(const struct hostent *h) {
  if (h == nullptr) return nullptr;
  hostentU16 &r = host.rec;
  if (!answer(&r.h_name, host.name, MAX_HOSTNAME_LN, h->h_name, kHostFn, "h_name_buf", "MAX_HOSTNAME_LN"))
    return nullptr;
  if (!aliases(r.h_aliases, host.aliases, h->h_aliases, kHostFn, "&h_aliases_buf[i*MAX_HOSTNAME_LN]",
               "MAX_HOSTNAME_LN", "h_aliases_buf"))
    return nullptr;
  if (h->h_length < 0 || h->h_length > MAX_IPADDR_LN) {
    u16_array_short("MAX_IPADDR_LN", kHostFn, "h_length", __FILE__, __LINE__);
    return nullptr;
  }
  int i = 0;
  for (; h->h_addr_list != nullptr && entry(h->h_addr_list, i) != nullptr; ++i) {
    if (i == MAX_ADDRESSES - 1) {
      u16_array_short("MAX_ADDRESSES", kHostFn, "h_addr_list_buf", __FILE__, __LINE__);
      return nullptr;
    }
    memcpy(host.addresses[i], entry(h->h_addr_list, i), static_cast<size_t>(h->h_length));
    r.h_addr_list[i] = host.addresses[i];
  }
  r.h_addr_list[i] = nullptr;
  r.h_addrtype = h->h_addrtype;
  r.h_length = h->h_length;
  return &r;
}

hostentU16 *gethostbynameU16(const KUV_UTF16 *name) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char cname[MAX_HOSTNAME_LN];
  if (!key(cname, sizeof cname, name, kHostFn, "cname", "MAX_HOSTNAME_LN")) return nullptr;
  return convertToHostentU16(gethostbyname(cname));
}

hostentU16 *gethostbyaddrU16(const void *addr, socklen_t length, int type) {
  return convertToHostentU16(gethostbyaddr(addr, length, type));
}

hostentU16 *gethostentU16(void) { return convertToHostentU16(gethostent()); }

serventU16 *getservbynameU16(const KUV_UTF16 *name, const KUV_UTF16 *proto) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char cname[MAX_SERVNAME_LN];
  char cproto[MAX_SERVPROTONAME_LN];
  if (!key(cname, sizeof cname, name, "getservbynameU16", "cname", "MAX_SERVNAME_LN") ||
      (proto != nullptr && !key(cproto, sizeof cproto, proto, "getservbynameU16", "cproto", "MAX_SERVPROTONAME_LN")))
    return nullptr;
  return fillServent(servByName, getservbyname(cname, proto == nullptr ? nullptr : cproto), "getservbynameU16");
}

serventU16 *getservbyportU16(int port, const KUV_UTF16 *proto) {
  char cproto[MAX_SERVPROTONAME_LN];
  if (proto != nullptr && !key(cproto, sizeof cproto, proto, "getservbyportU16", "s_proto_char",
                               "MAX_SERVPROTONAME_LN"))
    return nullptr;
  return fillServent(servByPort, getservbyport(port, proto == nullptr ? nullptr : cproto), "getservbyportU16");
}

int xdr_stringU16(XDR *xdrs, KUV_UTF16 **sp, unsigned int maxsize) {
  if (xdrs == nullptr || sp == nullptr) return FALSE;
  if (xdrs->x_op == XDR_ENCODE) {
    if (*sp == nullptr) return FALSE;
    // The limit is on the bytes that go out.
    size_t bytes = U16s_To_Utf8s_U16(nullptr, *sp, 0);
    if (bytes > maxsize) return FALSE;
    char *chbuffer = static_cast<char *>(malloc(bytes + 1));
    if (chbuffer == nullptr) {
      u16_malloc_error("xdr_stringU16", __FILE__, __LINE__);
      return FALSE;
    }
    nlsui_U2sToUtf8s_checked(chbuffer, *sp, bytes + 1, __FILE__, __LINE__, "xdr_stringU16", "chbuffer",
                             "str_sz1+1");
    bool_t rc = xdr_string(xdrs, &chbuffer, maxsize);
    free(chbuffer);
    return rc;
  }
  if (xdrs->x_op != XDR_DECODE) return FALSE;
  char *text = nullptr;
  if (!xdr_string(xdrs, &text, maxsize)) return FALSE;
  size_t len = strlen(text);
  int rc = TRUE;
  if (*sp != nullptr) {
    if (nlsui_Utf8sToU2s_checked(*sp, text, len + 1, __FILE__, __LINE__, "xdr_stringU16", "*sp", "str_sz2+1") ==
        static_cast<size_t>(-1))
      rc = FALSE;
  } else {
    auto *wch_buffer = static_cast<KUV_UTF16 *>(malloc((len + 1) * sizeof(KUV_UTF16)));
    if (wch_buffer == nullptr) {
      u16_malloc_error("xdr_stringU16", __FILE__, __LINE__);
      rc = FALSE;
    } else if (nlsui_Utf8sToU2s_checked(wch_buffer, text, len + 1, __FILE__, __LINE__, "xdr_stringU16",
                                        "wch_buffer", "str_sz2+1") == static_cast<size_t>(-1)) {
      free(wch_buffer);
      rc = FALSE;
    } else {
      *sp = wch_buffer;
    }
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_string), reinterpret_cast<char *>(&text));
  return rc;
}
