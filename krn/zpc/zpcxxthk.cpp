// Zpc adapter: the session's GSS-API objects. The handshake and data steps
// are not built yet: they refuse with -15 so that a session that left NONE
// fails plainly instead of passing data unprotected.

#include "krn/zpc/zpcxxthk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxdl.h"

namespace {
const char kModule[] = "zpcxxthk.cpp";
constexpr OM_uint32 kErrorBits = 0xFFFF0000u;
} // namespace

int ZpcPFrameOut(ZPC_HDL session, const gss_buffer_desc *, ZPC_BUFFER *, uint32_t *used, unsigned *flags) {
  *used = 0;
  *flags = 0;
  ZpcPErrFunc(session, nullptr, ZPCERR_NOT_AVAIL, "ZpcPFrameOut", nullptr, 0, 0, "handshake not available", nullptr,
              nullptr, 0, kModule, __LINE__, ZPC_EF_TRACE);
  return ZPCERR_NOT_AVAIL;
}

int ZpcPFrameIn(ZPC_HDL session, const gss_buffer_desc *, ZPC_BUFFER *, const void **data, size_t *data_len,
                uint32_t *used, unsigned *flags) {
  *data = nullptr;
  *data_len = 0;
  *used = 0;
  *flags = 0;
  ZpcPErrFunc(session, nullptr, ZPCERR_NOT_AVAIL, "ZpcPFrameIn", nullptr, 0, 0, "handshake not available", nullptr,
              nullptr, 0, kModule, __LINE__, ZPC_EF_TRACE);
  return ZPCERR_NOT_AVAIL;
}

int ZpcPAcquireCred(ZPC_HDL session, ZPC_XPNAME *name, gss_cred_usage_t usage, int, gss_cred_id_t *cred,
                    OM_uint32 *lifetime) {
  static const char kCaller[] = "ZpcPAcquireCred";
  *cred = nullptr;
  if (lifetime != nullptr) *lifetime = 0;
  gss_name_t wanted = nullptr;
  unsigned adapter = 0;
  int rc = ZpcPGSSImportName(session, name, &wanted, &adapter);
  if (rc != 0) return rc;
  ZPC_ADAPTER *ad = ZpcPAdapter(adapter);
  if (ad == nullptr) return ZPCERR_INTERNAL;
  gss_OID_set_desc mechs = {1, ad->mech};
  OM_uint32 minor = 0, life = 0;
  OM_uint32 major = ZPC_GSS(ad, ZPC_F_ACQUIRE_CRED, gss_acquire_cred_f)(
      &minor, wanted, GSS_C_INDEFINITE, ad->mech != nullptr ? &mechs : nullptr, usage, cred, nullptr, &life);
  if (wanted != nullptr) ZPC_GSS(ad, ZPC_F_RELEASE_NAME, gss_release_name_f)(&minor, &wanted);
  if ((major & kErrorBits) != 0) {
    *cred = nullptr;
    const char *text = name != nullptr ? name->print : "";
    char message[80];
    snprintf(message, sizeof message, "Could't acquire %.16s%.16scredentials%.8s\n",
             name == nullptr || (name->aclkey == nullptr && name->print_type == 0) ? "default " : "",
             usage == GSS_C_INITIATE ? "initiating " : usage == GSS_C_ACCEPT ? "accepting " : "", "");
    ZpcPErrFunc(session, ad, ZPCERR_GSSAPI, kCaller, "gss_acquire_cred", major, minor, message, "name", text,
                strnlen(text, ZPC_PRINTNAME_MAX), kModule, __LINE__, ZPC_EF_TRACE | ZPC_EF_TEXT);
    return ZPCERR_GSSAPI;
  }
  if (lifetime != nullptr) *lifetime = life;
  return 0;
}

void ZpcPSessionCleanup(ZPC_HDL session, int release_gss, int release_buffers) {
  ZPC_ADAPTER *ad = ZpcPAdapter(session->idx);
  OM_uint32 minor = 0;
  if (release_gss && ad != nullptr) {
    if (session->ctx != nullptr) {
      OM_uint32 major = ZPC_GSS(ad, ZPC_F_DELETE_SEC_CONTEXT, gss_delete_sec_context_f)(&minor, &session->ctx, nullptr);
      if ((major & kErrorBits) != 0)
        ZpcPErrFunc(session, ad, ZPCERR_PLAUSI, "ZpcPSessionCleanup", "gss_delete_sec_context", major, minor,
                    "Deleting the security context failed", nullptr, nullptr, 0, kModule, __LINE__, ZPC_EF_TRACE);
    }
    if (session->cred != nullptr) ZPC_GSS(ad, ZPC_F_RELEASE_CRED, gss_release_cred_f)(&minor, &session->cred);
    if (session->gss_name != nullptr) ZPC_GSS(ad, ZPC_F_RELEASE_NAME, gss_release_name_f)(&minor, &session->gss_name);
    if (session->unwrapped.value != nullptr)
      ZPC_GSS(ad, ZPC_F_RELEASE_BUFFER, gss_release_buffer_f)(&minor, &session->unwrapped);
  }
  session->ctx = nullptr;
  session->cred = nullptr;
  session->gss_name = nullptr;
  session->unwrapped = gss_buffer_desc{0, nullptr};
  if (release_buffers) ZpcPFreeBuffer(&session->frame);
}
