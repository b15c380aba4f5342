// The SSL adapter's side of SSL on NI handles: it hands NI its table of
// calls when the library is loaded. NI's link pulls this object in by the
// table's name, as it once pulled the adapter in by its calls.
#include "base/ni/nitls.h"
#include "sec/kssl/ksslxx.h"

static_assert(NI_TLS_ROLE_CLIENT == KSSL_ROLE_CLIENT && NI_TLS_ROLE_SERVER == KSSL_ROLE_SERVER);
static_assert(NI_TLS_CONN_CLOSED == KSSLERR_CONN_CLOSED && NI_TLS_EWOULDBLOCK == KSSLERR_EWOULDBLOCK &&
              NI_TLS_SERVER_CERT_MISMATCH == KSSLERR_SERVER_CERT_MISMATCH);
static_assert(NI_TLS_IO_NEED_READ == KSSL_IO_NEED_READ && NI_TLS_IO_NEED_WRITE == KSSL_IO_NEED_WRITE &&
              NI_TLS_IO_HANDSHAKE == KSSL_IO_HANDSHAKE && NI_TLS_IO_RENEGOTIATION == KSSL_IO_RENEGOTIATION);

extern "C" const NI_TLS_HOOKS KuvSSLNiTlsHooks = {
    KuvSSLInit,       KuvSSLSetTraceFile,     KuvSSLErrorName,         KuvSSLSessionInit,
    KuvSSLSessionDone, KuvSSLSessionLastError, KuvSSLSetSiSock,        KuvSSLSetTargetHostname,
    KuvSSLTargetMatchParam, KuvSSLSetSessionCredHdl, KuvSSLSessionStartNB, KuvSSLReadNB,
    KuvSSLWriteNB,
};

namespace {

struct Attach {
  Attach() { NiISetTlsHooks(&KuvSSLNiTlsHooks); }
} attach;

} // namespace
