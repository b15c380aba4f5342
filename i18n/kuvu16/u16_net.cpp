// UTF-16 wrappers of the service lookups; the XDR string filter.
#include "i18n/kuvu16/u16_net.h"

#include <errno.h>
#include <netdb.h>
#include <rpc/xdr.h>
#include <stdlib.h>
#include <string.h>

#include "i18n/kuvu16/u16_conv.h"
#include "i18n/kuvu16/u16_netrec.h"
#include "i18n/kuvu16/u16_trc.h"

using namespace u16netrec;

namespace {

// One record per service wrapper: rec's pointers aim into the arrays beside it, so a returned
// record keeps its text only until the same wrapper fills it again.
struct ServRecord {
  serventU16 rec;
  KUV_UTF16 name[MAX_SERVNAME_LN];
  // Alias i goes into its own row; aliases() refuses a 64th alias, so s_aliases always has room
  // for its ending null pointer.
  KUV_UTF16 aliases[MAX_ALIASES][MAX_SERVNAME_LN];
  KUV_UTF16 proto[MAX_SERVPROTONAME_LN];
};

ServRecord servByName;
ServRecord servByPort;

// A null lookup result passes through as null. The fields are filled in order (name, aliases,
// proto), so a failure can leave r holding some new text while null is returned; s_port is copied
// unchanged and stays in network byte order.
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

// A null proto is passed on as null to getservbyname, which then matches the name under any
// protocol.
serventU16 *getservbynameU16(const KUV_UTF16 *name, const KUV_UTF16 *proto) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char cname[MAX_SERVNAME_LN];
  char cproto[MAX_SERVPROTONAME_LN];
  // key() converts whole or not at all, so an overlong name or protocol fails here, before the
  // lookup runs.
  if (!key(cname, sizeof cname, name, "getservbynameU16", "cname", "MAX_SERVNAME_LN") ||
      (proto != nullptr && !key(cproto, sizeof cproto, proto, "getservbynameU16", "cproto", "MAX_SERVPROTONAME_LN")))
    return nullptr;
  return fillServent(servByName, getservbyname(cname, proto == nullptr ? nullptr : cproto), "getservbynameU16");
}

// The port is handed to getservbyport untouched, so callers give it in network byte order.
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
    // The count pass (null destination) gives the UTF-8 length; one more byte holds the
    // terminator.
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
  // text starts null, so xdr_string allocates it; the xdr_free at the end releases it on every
  // path after a successful decode.
  if (!xdr_string(xdrs, &text, maxsize)) return FALSE;
  size_t len = strlen(text);
  int rc = TRUE;
  // A caller-supplied *sp is written with len+1 as the unit limit.
  if (*sp != nullptr) {
    if (nlsui_Utf8sToU2s_checked(*sp, text, len + 1, __FILE__, __LINE__, "xdr_stringU16", "*sp", "str_sz2+1") ==
        static_cast<size_t>(-1))
      rc = FALSE;
  } else {
    // len+1 units always suffice: each UTF-8 byte yields at most one UTF-16 unit (a 4-byte
    // sequence gives a 2-unit pair).
    auto *wch_buffer = static_cast<KUV_UTF16 *>(malloc((len + 1) * sizeof(KUV_UTF16)));
    if (wch_buffer == nullptr) {
      u16_malloc_error("xdr_stringU16", __FILE__, __LINE__);
      rc = FALSE;
    } else if (nlsui_Utf8sToU2s_checked(wch_buffer, text, len + 1, __FILE__, __LINE__, "xdr_stringU16",
                                        "wch_buffer", "str_sz2+1") == static_cast<size_t>(-1)) {
      // On a failed conversion the new block is released and *sp stays null.
      free(wch_buffer);
      rc = FALSE;
    } else {
      *sp = wch_buffer;
    }
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_string), reinterpret_cast<char *>(&text));
  return rc;
}
