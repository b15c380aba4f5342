// UTF-16 wrappers of the user and host lookups. The macOS library has none
// of them.
#include <errno.h>
#include <netdb.h>
#include <pwd.h>
#include <string.h>

#include "i18n/kuvu16/u16_net.h"
#include "i18n/kuvu16/u16_netrec.h"
#include "i18n/kuvu16/u16_trc.h"

using namespace u16netrec;

namespace {

// The wrapper struct and the arrays its string fields point into share one object. The pointer
// handed out stays usable until the same record is filled again.
struct PasswdRecord {
  passwdU16 rec;
  KUV_UTF16 name[MAX_PWNAME_LN];
  KUV_UTF16 passwd[MAX_PWPASSWD_LN];
  KUV_UTF16 gecos[MAX_PWGECOS_LN];
  KUV_UTF16 dir[MAX_PWDIR_LN];
  KUV_UTF16 shell[MAX_PWSHELL_LN];
};

// There is one record per lookup function. A getpwuidU16 result is not overwritten by getpwnamU16,
// but each call replaces its own function's previous answer, so a caller that keeps one must copy
// it first.
PasswdRecord byName;
PasswdRecord byUid;

// A null pw, such as an unknown user, passes straight through as null. answer converts each 8-bit
// field into its fixed array, and the first field that fails makes the result null. The record may
// then be left partly overwritten.
passwdU16 *fillPasswd(PasswdRecord &r, const struct passwd *pw, const char *function) {
  if (pw == nullptr) return nullptr;
  if (!answer(&r.rec.pw_name, r.name, MAX_PWNAME_LN, pw->pw_name, function, "pw_name_buf", "MAX_PWNAME_LN") ||
      !answer(&r.rec.pw_passwd, r.passwd, MAX_PWPASSWD_LN, pw->pw_passwd, function, "pw_passwd_buf",
              "MAX_PWPASSWD_LN") ||
      !answer(&r.rec.pw_gecos, r.gecos, MAX_PWGECOS_LN, pw->pw_gecos, function, "pw_gecos_buf", "MAX_PWGECOS_LN") ||
      !answer(&r.rec.pw_dir, r.dir, MAX_PWDIR_LN, pw->pw_dir, function, "pw_dir_buf", "MAX_PWDIR_LN") ||
      !answer(&r.rec.pw_shell, r.shell, MAX_PWSHELL_LN, pw->pw_shell, function, "pw_shell_buf", "MAX_PWSHELL_LN"))
    return nullptr;
  // The numeric ids are copied only once all five strings have fit.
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

// All three host lookups share this single record, so each call overwrites the previous hostentU16
// answer.
HostRecord host;

// This function name goes to answer and to the traces for every host conversion, including the
// ones made for gethostbyaddrU16 and gethostentU16.
constexpr char kHostFn[] = "gethostbynameU16";

}  // namespace

passwdU16 *getpwnamU16(const KUV_UTF16 *name) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char c_name[MAX_PWNAME_LN];
  // key converts the UTF-16 name into 8-bit text for getpwnam. When that fails, the lookup is not
  // made.
  if (!key(c_name, sizeof c_name, name, "getpwnamU16", "c_name", "MAX_PWNAME_LN")) return nullptr;
  return fillPasswd(byName, getpwnam(c_name), "getpwnamU16");
}

passwdU16 *getpwuidU16(uid_t uid) { return fillPasswd(byUid, getpwuid(uid), "getpwuidU16"); }

// The name is filled first, then the aliases, then the addresses. Any failure returns null with
// the earlier fields already replaced.
hostentU16 *convertToHostentU16(const struct hostent *h) {
  if (h == nullptr) return nullptr;
  hostentU16 &r = host.rec;
  if (!answer(&r.h_name, host.name, MAX_HOSTNAME_LN, h->h_name, kHostFn, "h_name_buf", "MAX_HOSTNAME_LN"))
    return nullptr;
  if (!aliases(r.h_aliases, host.aliases, h->h_aliases, kHostFn, "&h_aliases_buf[i*MAX_HOSTNAME_LN]",
               "MAX_HOSTNAME_LN", "h_aliases_buf"))
    return nullptr;
  // The length is checked before any copy, so every memcpy into an address row stays within
  // MAX_IPADDR_LN bytes.
  if (h->h_length < 0 || h->h_length > MAX_IPADDR_LN) {
    u16_array_short("MAX_IPADDR_LN", kHostFn, "h_length", __FILE__, __LINE__);
    return nullptr;
  }
  int i = 0;
  // A null h_addr_list gives an empty list, holding just the terminator.
  for (; h->h_addr_list != nullptr && entry(h->h_addr_list, i) != nullptr; ++i) {
    // At most MAX_ADDRESSES - 1 addresses are taken, which keeps a slot for the null end. For
    // example, with 4 slots a fourth address fails the whole conversion.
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
