// UTF-16 wrappers of the user, host and service lookups and an XDR filter for
// UTF-16 strings. The lookups are the library's thread-safe ones; their
// answers are copied into records owned by the wrappers, one per wrapper
// (the three host wrappers share one), which the next call overwrites.
//
// A key that does not fit whole into its buffer fails with ENAMETOOLONG
// before the lookup; an answer text that does not fit gives null.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "i18n/kuvu16/u16_str.h"

#define MAX_PWNAME_LN 1024
#define MAX_PWPASSWD_LN 1024
#define MAX_PWGECOS_LN 1024
#define MAX_PWSHELL_LN 1024
#define MAX_PWDIR_LN 4097
#define MAX_HOSTNAME_LN 256
#define MAX_ALIASES 64
#define MAX_ADDRESSES 64
#define MAX_IPADDR_LN 16
#define MAX_SERVNAME_LN 32
#define MAX_SERVPROTONAME_LN 8

struct hostent;
struct __rpc_xdr;

KUV_BEGIN_C

struct passwdU16 {
  KUV_UTF16 *pw_name;
  KUV_UTF16 *pw_passwd;
  uid_t pw_uid;
  gid_t pw_gid;
  KUV_UTF16 *pw_gecos;
  KUV_UTF16 *pw_dir;
  KUV_UTF16 *pw_shell;
};

// The lists are arrays inside the record, each ended by a null pointer.
struct hostentU16 {
  KUV_UTF16 *h_name;
  KUV_UTF16 *h_aliases[MAX_ALIASES];
  int h_addrtype;
  int h_length;
  char *h_addr_list[MAX_ADDRESSES];
};

struct serventU16 {
  KUV_UTF16 *s_name;
  KUV_UTF16 *s_aliases[MAX_ALIASES];
  int s_port;  // network byte order
  KUV_UTF16 *s_proto;
};

KUV_API struct passwdU16 *getpwnamU16(const KUV_UTF16 *name);
KUV_API struct passwdU16 *getpwuidU16(uid_t uid);
KUV_API struct hostentU16 *gethostbynameU16(const KUV_UTF16 *name);
KUV_API struct hostentU16 *gethostbyaddrU16(const void *addr, socklen_t length, int type);
KUV_API struct hostentU16 *gethostentU16(void);
KUV_API struct serventU16 *getservbynameU16(const KUV_UTF16 *name, const KUV_UTF16 *proto);
KUV_API struct serventU16 *getservbyportU16(int port, const KUV_UTF16 *proto);

// Fills the shared host record; null (reported) for 64 or more aliases or
// addresses or an address longer than 16 bytes.
struct hostentU16 *convertToHostentU16(const struct hostent *host);

// XDR filter of a UTF-16 string sent as UTF-8 (at most maxsize bytes).
// Decoding allocates the string when *sp is null (released with free());
// freeing is not done here and returns 0.
int xdr_stringU16(struct __rpc_xdr *xdrs, KUV_UTF16 **sp, unsigned int maxsize);

KUV_END_C
