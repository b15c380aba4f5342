// Zpc adapter: the state machine of a session. The output step turns a block
// of data, or nothing, into the next frame; the input step takes one frame
// and yields data to deliver and perhaps a frame to send back. Contexts are
// established, refreshed before they run out, and protect every data block
// at the level the two sides agreed on.

#include "krn/zpc/zpcxxthk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxdl.h"
#include "krn/zpc/zpcxxpar.h"

namespace {

const char kModule[] = "zpcxxthk.cpp";
// The calling and routine error fields of a GSS-API major status. A set bit there means failure,
// while supplementary bits such as CONTINUE_NEEDED do not.
constexpr OM_uint32 kErrorBits = 0xFFFF0000u;
constexpr OM_uint32 kRoutineBits = 0x00FF0000u;
constexpr OM_uint32 kIndefinite = GSS_C_INDEFINITE;
// Requested on every context together with confidentiality and integrity.
constexpr unsigned kSeqFlag = 8;

bool failed(OM_uint32 major) { return (major & kErrorBits) != 0; }

// A data call's failure: an expired context is told apart.
int data_code(OM_uint32 major) {
  // Lets callers tell an expired context apart from other GSS-API failures of the data calls.
  return (major & kRoutineBits) == GSS_S_CONTEXT_EXPIRED ? ZPCERR_CONTEXT_EXPIRED : ZPCERR_GSSAPI;
}

const char *role_name(ZPC_HDL s) { return ZpcIRoleName(s->role); }
const char *state_name(ZPC_HDL s) { return ZpcIStateName(s->state); }

// The length is bounded by the size of the ident array, and a null adapter yields an empty buffer.
gss_buffer_desc ident_of(ZPC_ADAPTER *ad) {
  const char *text = ad != nullptr ? ad->ident : "";
  return gss_buffer_desc{strnlen(text, sizeof ad->ident), const_cast<char *>(text)};
}

// The peer's adapter identification, kept as printable text.
void take_peer_adapter(ZPC_HDL s, const ZPC_FRAME &fr) {
  // A frame without data leaves the previously recorded peer adapter text in place.
  if (fr.data == nullptr || fr.data_len == 0) return;
  ZpcPNetToString(fr.data, fr.data_len, s->peer_adapter, sizeof s->peer_adapter);
}

void take_peer_levels(ZPC_HDL s, const ZPC_FRAME &fr) {
  // A use level of 0 means the frame carried no levels, and the recorded ones are kept.
  if (fr.peer_qop_use == 0) return;
  s->peer_qop_min = fr.peer_qop_min;
  s->peer_qop_max = fr.peer_qop_max;
  s->peer_qop_use = fr.peer_qop_use;
}

// The initiator goes at least to the level the acceptor requires.
void raise_to_peer_min(ZPC_HDL s, const char *caller) {
  // A peer minimum of 0 means it is not known. For example, use 2 against a peer minimum of 3
  // becomes 3, and the maximum is raised to 3 as well.
  if (s->peer_qop_min == 0 || s->qop_use >= s->peer_qop_min) return;
  s->qop_use = s->peer_qop_min;
  if (s->qop_max < s->qop_use) s->qop_max = s->qop_use;
  ZpcPDevTrace(2, "  %.32s(): data_protection RAISED to acceptor's qop_min = %d (%.30s)\n", caller,
               static_cast<int>(s->qop_use), ZpcIQOPName(s->qop_use));
}

// Traces the frame against the current state and role, and returns WRONG_FRAME without changing
// either.
int unexpected(ZPC_HDL s, const ZPC_FRAME &fr) {
  ZpcPDevTrace(1,
               "ZpcPFrameIn(): Unexpected situation -- I'm confused\n   I received frame "
               "FR_%.32s(len=%d/token=%d/data=%d)\n   during state=ZPC_STATE_%.32s, role=ZPC_%.32s\n",
               ZpcIFrameName(fr.type), static_cast<int>(fr.used), static_cast<int>(fr.token_len),
               static_cast<int>(fr.data_len), state_name(s), role_name(s));
  return ZPCERR_WRONG_FRAME;
}

// Records the failure of a release unless quiet.
void release_failure(ZPC_HDL s, ZPC_ADAPTER *ad, const char *caller, int line, int quiet, const char *func,
                     OM_uint32 major, OM_uint32 minor, const char *message, const char *param_name,
                     const void *handle) {
  // In quiet mode a failed release is only traced. Otherwise it goes into the session's error
  // record as ZPCERR_PLAUSI, with the handle printed.
  if (quiet) {
    ZpcPDevTrace(1, "%.32s(): Huh? %.32s(%p) failed (maj_stat=0x%08x, min_stat=0x%08x)\n", caller, func, handle,
                 major, minor);
    return;
  }
  char ptr[40];
  snprintf(ptr, sizeof ptr, "ptr: %p", handle);
  ZpcPErrFunc(s, ad, ZPCERR_PLAUSI, caller, func, major, minor, message, param_name, ptr, strlen(ptr), kModule, line,
              ZPC_EF_TRACE | ZPC_EF_TEXT);
}

} // namespace

// ---- releasing GSS-API objects -----------------------------------------------------

namespace {

// Indexes kReleaseRows, which is kept in the same order.
enum ObjectKind { kContext, kName, kCred, kBuffer };

struct ReleaseRow {
  const char *type, *func, *message;
};

const ReleaseRow kReleaseRows[] = {
    {"gss_ctx_id_t", "gss_delete_sec_context", "Cleanup: trying to delete security context failed"},
    {"gss_name_t", "gss_release_name", "Cleanup: trying to release GSSAPI internal name"},
    {"gss_cred_id_t", "gss_release_cred", "Cleanup: trying to release credentials failed"},
    {"gss_buffer_desc", "gss_release_buffer", "Cleanup: trying to release buffer failed"},
};

// One object back to the library; the caller clears its handle.
void release_object(ObjectKind kind, ZPC_HDL s, ZPC_ADAPTER *ad, const char *caller, int line, int quiet,
                    void *object, const void *shown) {
  const ReleaseRow &row = kReleaseRows[kind];
  // Without an adapter nothing is released, but the callers still clear the handle.
  if (ad == nullptr) {
    ZpcPDevTrace(1, "%.32s(): Huh -- pads==NULL ?? (%.32s)\n", caller, row.type);
    return;
  }
  OM_uint32 minor = 0, major = 0;
  switch (kind) {
  case kContext:
    major = ZPC_GSS(ad, ZPC_F_DELETE_SEC_CONTEXT, gss_delete_sec_context_f)(
        &minor, static_cast<gss_ctx_id_t *>(object), nullptr);
    break;
  case kName:
    major = ZPC_GSS(ad, ZPC_F_RELEASE_NAME, gss_release_name_f)(&minor, static_cast<gss_name_t *>(object));
    break;
  case kCred:
    major = ZPC_GSS(ad, ZPC_F_RELEASE_CRED, gss_release_cred_f)(&minor, static_cast<gss_cred_id_t *>(object));
    break;
  case kBuffer:
    major = ZPC_GSS(ad, ZPC_F_RELEASE_BUFFER, gss_release_buffer_f)(&minor, static_cast<gss_buffer_desc *>(object));
    break;
  }
  if (failed(major)) release_failure(s, ad, caller, line, quiet, row.func, major, minor, row.message, row.type, shown);
}

} // namespace

// A null pointer or handle does nothing. The handle is cleared even when the release fails, so it
// is never released twice.
void ZpcPDeleteContext(ZPC_HDL s, ZPC_ADAPTER *ad, const char *caller, int line, int quiet, gss_ctx_id_t *ctx) {
  if (ctx == nullptr || *ctx == nullptr) return;
  release_object(kContext, s, ad, caller, line, quiet, ctx, *ctx);
  *ctx = nullptr;
}

void ZpcPReleaseName(ZPC_HDL s, ZPC_ADAPTER *ad, const char *caller, int line, int quiet, gss_name_t *name) {
  if (name == nullptr || *name == nullptr) return;
  release_object(kName, s, ad, caller, line, quiet, name, *name);
  *name = nullptr;
}

void ZpcPReleaseCred(ZPC_HDL s, ZPC_ADAPTER *ad, const char *caller, int line, int quiet, gss_cred_id_t *cred) {
  if (cred == nullptr || *cred == nullptr) return;
  release_object(kCred, s, ad, caller, line, quiet, cred, *cred);
  *cred = nullptr;
}

void ZpcPReleaseBuffer(ZPC_HDL s, ZPC_ADAPTER *ad, const char *caller, int line, int quiet, gss_buffer_desc *buffer) {
  if (buffer == nullptr || buffer->value == nullptr) return;
  // For a buffer, the value pointer is shown in the record, and the whole descriptor is reset
  // afterwards.
  release_object(kBuffer, s, ad, caller, line, quiet, buffer, buffer->value);
  *buffer = gss_buffer_desc{0, nullptr};
}

// Resets the error state on every call. release_gss gives back the credential and the name;
// release_buffers frees the frame buffer, the unwrapped data and the error record. The context is
// never released here.
void ZpcPSessionCleanup(ZPC_HDL s, int release_gss, int release_buffers) {
  static const char kCaller[] = "ZpcPSessionCleanup";
  s->err_count = 0;
  s->major = 0;
  s->minor = 0;
  ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
  bool objects = s->cred != nullptr || s->gss_name != nullptr || s->unwrapped.value != nullptr || s->ctx != nullptr;
  // An unknown slot with objects still to release falls back to the first adapter, so the objects
  // still go back to a library.
  if (ad == nullptr && objects) {
    ZpcPDevTrace(1, "%s(): Uh-oh!  p_zpc_hdl->idx(%d) > zpc_ads_count(%d) !?\n", kCaller, static_cast<int>(s->idx),
                 zpc_ads_count);
    ad = ZpcPAdapter(0);
  }
  if (release_gss) {
    ZpcPReleaseCred(s, ad, kCaller, __LINE__, 1, &s->cred);
    ZpcPReleaseName(s, ad, kCaller, __LINE__, 1, &s->gss_name);
  }
  if (release_buffers) {
    ZpcPFreeBuffer(&s->frame);
    ZpcPReleaseBuffer(s, ad, kCaller, __LINE__, 1, &s->unwrapped);
    ZpcPFreeErrRec(s);
  }
}

// ---- credentials -----------------------------------------------------------------

int ZpcPAcquireCred(ZPC_HDL s, ZPC_XPNAME *name, gss_cred_usage_t usage, int check, gss_cred_id_t *cred,
                    OM_uint32 *lifetime) {
  // Imports the name, which picks its adapter, and acquires credentials of the usage for that
  // adapter's mechanism with an indefinite time. The caller owns *cred. In check mode with a
  // lifetime pointer, a missing or expired credential counts as success with a null credential and
  // a lifetime of 0.
  static const char kCaller[] = "ZpcPAcquireCred";
  *cred = nullptr;
  if (lifetime != nullptr) *lifetime = 0;
  gss_name_t wanted = nullptr;
  unsigned adapter = 0;
  int rc = ZpcPGSSImportName(s, name, &wanted, &adapter);
  if (rc != 0) return rc;
  bool has_form = name != nullptr && (name->aclkey != nullptr || name->print_type != 0);
  // A name with an ACL key or printable form decides the adapter. A session moves to that adapter
  // only while it has no context; with a context, the mismatch is an internal error.
  if (s != nullptr && has_form && adapter != s->idx) {
    ZpcPDevTrace(1, "%.32s(): Huh--Bug? p_id->idx(%d)!= p_zpc_hdl->idx(%d)\n\tsecurity context establishment might fail\n",
                 kCaller, static_cast<int>(adapter), static_cast<int>(s->idx));
    if (s->ctx != nullptr) {
      ZpcPReleaseName(s, ZpcPAdapter(adapter), kCaller, __LINE__, 1, &wanted);
      return ZPCERR_INTERNAL;
    }
    s->idx = adapter;
  }
  ZPC_ADAPTER *ad = ZpcPAdapter(adapter);
  if (ad == nullptr) return ZPCERR_INTERNAL;
  if (s != nullptr) s->mech_id = ad->desc.mech_id;
  // A single-entry mechanism set. An adapter without a mechanism OID passes no set, leaving the
  // choice to the library.
  gss_OID_set_desc mechs = {1, ad->mech};
  OM_uint32 minor = 0, life = 0;
  OM_uint32 major = ZPC_GSS(ad, ZPC_F_ACQUIRE_CRED, gss_acquire_cred_f)(
      &minor, wanted, GSS_C_INDEFINITE, ad->mech != nullptr ? &mechs : nullptr, usage, cred, nullptr, &life);
  // The imported name is released whether or not the acquire succeeded.
  ZpcPReleaseName(s, ad, kCaller, __LINE__, 1, &wanted);
  if (failed(major)) {
    if (*cred != nullptr) ZpcPReleaseCred(s, ad, kCaller, __LINE__, 1, cred);
    *cred = nullptr;
    OM_uint32 routine = major & kRoutineBits;
    if (check && lifetime != nullptr && (routine == GSS_S_NO_CRED || routine == GSS_S_CREDENTIALS_EXPIRED)) return 0;
    const char *text = name != nullptr ? name->print : "";
    char message[80];
    snprintf(message, sizeof message, "Could't acquire %.16s%.16scredentials%.8s\n", has_form ? "" : "DEFAULT ",
             usage == GSS_C_INITIATE ? "INITIATING " : usage == GSS_C_ACCEPT ? "ACCEPTING " : "",
             has_form ? " for" : "");
    ZpcPErrFunc(s, ad, ZPCERR_GSSAPI, kCaller, "gss_acquire_cred", major, minor, message, "name", text,
                strnlen(text, ZPC_PRINTNAME_MAX), kModule, __LINE__,
                ZPC_EF_TRACE | ZPC_EF_TEXT | (check ? 0 : ZPC_EF_ERRINFO));
    return ZPCERR_GSSAPI;
  }
  if (lifetime != nullptr) *lifetime = life;
  return 0;
}

// Acquires a credential only to read its lifetime, then releases it. It returns 0 on every path,
// with a lifetime of 0 when no credential was obtained. The refresh decisions read this lifetime.
int ZpcPCheckCred(ZPC_HDL s, gss_cred_usage_t usage, OM_uint32 *lifetime) {
  static const char kCaller[] = "ZpcPCheckCred";
  *lifetime = 0;
  ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
  if (ad == nullptr) {
    ZpcPDevTrace(1, "%s(): zpc_hdl->idx(%d) > zpc_ads_count(%d) !?\n", kCaller, static_cast<int>(s->idx),
                 zpc_ads_count);
    return 0;
  }
  gss_cred_id_t cred = nullptr;
  OM_uint32 life = 0;
  if (ZpcPAcquireCred(s, &s->me, usage, 1, &cred, &life) == 0) *lifetime = life;
  ZpcPReleaseCred(s, ZpcPAdapter(s->idx), kCaller, __LINE__, 1, &cred);
  ZpcPDevTrace(3, "%.32s(): Credentials available, lifetime = %.64s\n", kCaller, ZpcPCredLifetime(*lifetime));
  return 0;
}

// ---- contexts ----------------------------------------------------------------------

int ZpcPContextTime(ZPC_HDL s, ZPC_ADAPTER *ad, OM_uint32 *seconds) {
  static const char kCaller[] = "ZpcPContextTime";
  *seconds = 0;
  // Only an established context can be asked. Any other state, or a missing adapter, gives
  // INTERNAL with 0 seconds.
  if (s->state != ZPC_ST_ESTABLISHED || ad == nullptr) return ZPCERR_INTERNAL;
  OM_uint32 minor = 0, left = 0;
  OM_uint32 major = ZPC_GSS(ad, ZPC_F_CONTEXT_TIME, gss_context_time_f)(&minor, s->ctx, &left);
  OM_uint32 routine = major & kRoutineBits;
  int rc = 0;
  // Expiry is reported as 0 seconds, not as an error. The callers treat 0 as an expired context.
  if (routine == GSS_S_CONTEXT_EXPIRED || routine == GSS_S_CREDENTIALS_EXPIRED) {
    left = 0;
  } else if (failed(major)) {
    left = 0;
    char ptr[40];
    snprintf(ptr, sizeof ptr, "ptr: %p", static_cast<void *>(s->ctx));
    ZpcPErrFunc(s, ad, ZPCERR_GSSAPI, kCaller, "gss_context_time", major, minor,
                "Inquiring for remaining lifetime of security context", "gss_ctx_id_t", ptr, strlen(ptr), kModule,
                __LINE__, ZPC_EF_TRACE | ZPC_EF_TEXT | ZPC_EF_ERRINFO);
    rc = ZPCERR_GSSAPI;
  }
  *seconds = left;
  ZpcPDevTrace(4, "      %.32s: remaining context lifetime %.64s %.64s\n", kCaller, ZpcPCredLifetime(left),
               left == 0 ? "(expired)" : "");
  return rc;
}

namespace {

// Ends a context step that failed after the mechanism completed.
int completed_failure(ZPC_HDL s, ZPC_ADAPTER *ad, const char *caller, int rc) {
  // Deletes the context and puts the session into ERROR. It returns rc, so callers can end with a
  // single call.
  ZpcPDeleteContext(s, ad, caller, __LINE__, 1, &s->ctx);
  s->transferable = 1;
  s->state = ZPC_ST_ERROR;
  return rc;
}

// Step 8 of a completed context at the acceptor: whom the mechanism
// authenticated, checked against the expected peer.
int authenticated_peer(ZPC_HDL s, ZPC_ADAPTER *ad, bool refresh) {
  // Exports the name the mechanism authenticated. When an expected peer is known, the two are
  // compared: a mismatch gives AUTH_MISMATCH, or REFRESH_WRONG_CRED during a refresh. Without an
  // expectation, the authenticated name becomes the session's peer and the session owns it.
  static const char kCaller[] = "ZpcPEstablishContext";
  if (s->gss_name == nullptr) return ZPCERR_AUTH_FAILED;
  ZPC_XPNAME got = {};
  got.idx = static_cast<uint16_t>(s->idx);
  int rc = ZpcPExportGSSName(s, s->idx, s->gss_name, &got, 1, 1);
  if (rc != 0) {
    ZpcPFreeName(&got);
    return rc;
  }
  if (s->peer.aclkey != nullptr) {
    int equal = 0;
    rc = ZpcPCompareXPName(&s->peer, &got, &equal);
    if (rc == 0 && !equal) {
      ZpcPDevTrace(1,
                   "%.16s%.32s(): %.32s -- wrong peer!\n   expecting   = \"%.260s\"\n   but peer is = \"%.260s\"\n",
                   "*** ", kCaller, refresh ? "refresh" : "authentication", s->peer.print, got.print);
      rc = refresh ? ZPCERR_REFRESH_WRONG_CRED : ZPCERR_AUTH_MISMATCH;
      ZpcPErrFunc(s, ad, rc, kCaller, nullptr, 0, 0, "The authenticated peer is not the expected one", "peer",
                  got.print, strnlen(got.print, sizeof got.print), kModule, __LINE__,
                  ZPC_EF_TRACE | ZPC_EF_TEXT | ZPC_EF_ERRINFO);
    } else if (rc == 0) {
      ZpcPDevTrace(2, "  %.32s(): %.32s authentication succeeded for\n    peer = \"%.260s\"\n", kCaller,
                   refresh ? "refresh" : "requested", got.print);
    }
    ZpcPFreeName(&got);
    return rc;
  }
  ZpcPFreeName(&s->peer);
  s->peer = got;
  return 0;
}

} // namespace

// One context step on the peer's token. CONTINUE_NEEDED returns 0 and leaves the state as it is.
// Completion moves to ESTABLISHED, then checks the lifetime, adjusts the watermark, checks the
// acceptor's peer and the services the mechanism granted. Any failure releases *out, deletes the
// context and sets ERROR. The caller releases a token it is given.
int ZpcPEstablishContext(ZPC_HDL s, const gss_buffer_desc *input, gss_buffer_desc *out) {
  static const char kCaller[] = "ZpcPEstablishContext";
  out->length = 0;
  out->value = nullptr;
  ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
  if (ad == nullptr) {
    ZpcPDevTrace(1, "%s(): Uh-oh!  zpc_hdl->idx(%d) > zpc_ads_count(%d) !?\n", kCaller, static_cast<int>(s->idx),
                 zpc_ads_count);
    return ZPCERR_INTERNAL;
  }
  // Read before completion clears the flag, so the peer check can tell a refresh apart.
  bool refresh = (s->frame_flags & ZPC_FRF_REFRESH) != 0;
  gss_buffer_desc token = {0, nullptr};
  if (input != nullptr && input->length != 0) token = *input;
  OM_uint32 minor = 0, major = 0, flags = 0;
  unsigned requested = kSeqFlag | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
  if (s->role == ZPC_ROLE_INITIATE) {
    // Mutual authentication is asked for only when the adapter offers it and auth_type is 1.
    // Replay detection is asked for whenever the adapter offers it.
    if (ad->desc.mutual && s->auth_type == 1) requested |= GSS_C_MUTUAL_FLAG;
    if (ad->desc.replay) requested |= GSS_C_REPLAY_FLAG;
    // -1 maps to indefinite, and 0 passes through as the mechanism default.
    OM_uint32 lifetime = zpc_ctx_lifetime < 0 ? kIndefinite : static_cast<OM_uint32>(zpc_ctx_lifetime);
    major = ZPC_GSS(ad, ZPC_F_INIT_SEC_CONTEXT, gss_init_sec_context_f)(
        &minor, s->cred, &s->ctx, s->gss_name, nullptr, requested, lifetime, nullptr,
        token.length != 0 ? &token : nullptr, nullptr, out, &flags, nullptr);
  } else if (s->role == ZPC_ROLE_ACCEPT) {
    major = ZPC_GSS(ad, ZPC_F_ACCEPT_SEC_CONTEXT, gss_accept_sec_context_f)(
        &minor, &s->ctx, s->cred, &token, nullptr, &s->gss_name, nullptr, out, &flags, nullptr, nullptr);
  } else {
    return ZPCERR_INTERNAL;
  }
  // While the handshake continues, the name and credential stay for the next step, and the context
  // cannot be exported yet.
  if (!failed(major) && (major & GSS_S_CONTINUE_NEEDED) != 0) {
    s->transferable = 0;
    return 0;
  }
  int rc = 0;
  if (failed(major)) {
    bool initiator = s->role == ZPC_ROLE_INITIATE;
    // The acceptor exports the source name for the error record when no expected peer is known.
    if (initiator)
      ZpcPDevTrace(1, "%.32s() failed for target='%.260s'\n", kCaller, s->peer.print);
    else if (s->gss_name != nullptr && s->peer.aclkey == nullptr)
      ZpcPExportGSSName(s, s->idx, s->gss_name, &s->peer, 1, 1);
    ZpcPErrFunc(s, ad, ZPCERR_GSSAPI, kCaller, initiator ? "gss_init_sec_context" : "gss_accept_sec_context", major,
                minor, "Unable to establish the security context", initiator ? "target" : "source", s->peer.print,
                strnlen(s->peer.print, sizeof s->peer.print), kModule, __LINE__,
                ZPC_EF_TRACE | ZPC_EF_TEXT | ZPC_EF_ERRINFO);
    ZpcPReleaseBuffer(s, ad, kCaller, __LINE__, 1, out);
    rc = completed_failure(s, ad, kCaller, ZPCERR_GSSAPI);
  } else {
    s->state = ZPC_ST_ESTABLISHED;
    s->frame_flags &= static_cast<uint16_t>(~ZPC_FRF_REFRESH);
    OM_uint32 left = 0;
    rc = ZpcPContextTime(s, ad, &left);
    if (rc == 0 && left == 0) {
      ZpcPErrFunc(s, ad, ZPCERR_CONTEXT_EXPIRED, kCaller, "gss_context_time", 0, 0,
                  "The new security context has no lifetime left", nullptr, nullptr, 0, kModule, __LINE__,
                  ZPC_EF_TRACE | ZPC_EF_ERRINFO);
      rc = ZPCERR_CONTEXT_EXPIRED;
    }
    if (rc == 0) {
      // Example: a watermark of 600 with 400 seconds left becomes 200. An indefinite lifetime
      // keeps the watermark.
      if (left != kIndefinite && static_cast<int64_t>(left) < s->refresh_watermark)
        s->refresh_watermark = left / 2;
      // A peer below version 2 gets -1, which the output step reads as no refresh at all.
      if (s->peer_version < 2) s->refresh_watermark = -1;
      if (s->role == ZPC_ROLE_ACCEPT) rc = authenticated_peer(s, ad, refresh);
    }
    if (rc == 0) {
      ZpcPDevTrace(3, "%.32s(): Security context established, lifetime %.64s\n      peer=\"%.260s\"\n", kCaller,
                   ZpcPCredLifetime(left), s->peer.print);
      bool conf = (flags & GSS_C_CONF_FLAG) != 0, integ = (flags & GSS_C_INTEG_FLAG) != 0;
      // The session's available levels follow the flags actually granted, not those requested.
      s->qop_max_avail = conf ? ZPC_QOP_PRIVACY : integ ? ZPC_QOP_INTEGRITY : ZPC_QOP_OPEN;
      s->privacy_avail = conf ? 1 : 0;
      s->integrity_avail = integ ? 1 : 0;
      s->transferable = ad->desc.exportable;
      const char *missing = nullptr;
      // Mutual authentication is checked only for the initiator, then the use level. For example,
      // use level 3 without a granted confidentiality fails with "confidentiality".
      if ((requested & GSS_C_MUTUAL_FLAG) != 0 && (flags & GSS_C_MUTUAL_FLAG) == 0 && s->role == ZPC_ROLE_INITIATE)
        missing = "mutual authentication";
      else if (s->qop_use >= ZPC_QOP_PRIVACY && !conf)
        missing = "confidentiality";
      else if (s->qop_use >= ZPC_QOP_INTEGRITY && !integ)
        missing = "integrity";
      if (missing != nullptr) {
        ZpcPErrFunc(s, ad, ZPCERR_MISSING_FEATURE, kCaller, nullptr, 0, 0,
                    "Established context lacks requested data protection services", "service", missing,
                    strlen(missing), kModule, __LINE__, ZPC_EF_TRACE | ZPC_EF_TEXT | ZPC_EF_ERRINFO);
        rc = ZPCERR_MISSING_FEATURE;
      }
    }
    if (rc != 0) {
      ZpcPReleaseBuffer(s, ad, kCaller, __LINE__, 1, out);
      // Its return value is not needed, since rc already holds the code.
      completed_failure(s, ad, kCaller, rc);
    }
  }
  // Reached on completion and on failure. The next context acquires its name and credential again.
  ZpcPReleaseName(s, ad, kCaller, __LINE__, 1, &s->gss_name);
  ZpcPReleaseCred(s, ad, kCaller, __LINE__, 1, &s->cred);
  return rc;
}

// Starts a new context in place of the current one. The old context is deleted only after the new
// session start, whether or not that succeeded. ack_pending and the watermark survive the cleanup.
// The state becomes new_state on success and ERROR otherwise. An acceptor needs a known peer,
// because the refreshed context is checked against it.
int ZpcPReplaceContext(ZPC_HDL s, unsigned new_state) {
  static const char kCaller[] = "ZpcPReplaceContext";
  if (s->role == ZPC_ROLE_ACCEPT && s->peer.aclkey == nullptr) {
    ZpcPDevTrace(1, "%.32s(): BUG! peer aclkey requiredto validate refresh!\n", kCaller);
    s->state = ZPC_ST_ERROR;
    return ZPCERR_INTERNAL;
  }
  gss_ctx_id_t old = s->ctx;
  s->ctx = nullptr;
  uint8_t ack = s->ack_pending;
  // The watermark belongs to the session: lowered each time it is reached,
  // it stays lowered for the new context.
  int64_t watermark = s->refresh_watermark;
  // The size of the current frame buffer is kept as the size hint, with 3500 when there is none.
  size_t hint = s->frame.usable != 0 ? static_cast<size_t>(s->frame.usable) : 3500;
  // Releases the GSS-API objects but keeps the buffers.
  ZpcPSessionCleanup(s, 1, 0);
  s->state = ZPC_ST_NONE;
  bool refresh = new_state == ZPC_ST_DO_INI_REFR || new_state == ZPC_ST_DO_ACC_REFR;
  // Frames of a refresh carry the refresh flag. Other restarts clear it.
  if (refresh)
    s->frame_flags |= ZPC_FRF_REFRESH;
  else
    s->frame_flags &= static_cast<uint16_t>(~ZPC_FRF_REFRESH);
  int rc;
  if (new_state == ZPC_ST_DO_INITIATE || new_state == ZPC_ST_DO_INI_REFR) {
    // A restart goes to the target the caller named, never to a name learnt
    // from the peer.
    rc = s->target.aclkey != nullptr ? ZpcPCopyID(&s->peer, &s->target) : 0;
    if (rc == 0) rc = ZpcPSessionStart(s, hint, ZPC_ROLE_INITIATE, GSS_C_INITIATE);
  } else if (new_state == ZPC_ST_DO_ACCEPT || new_state == ZPC_ST_DO_ACC_REFR) {
    rc = ZpcPSessionStart(s, hint, ZPC_ROLE_ACCEPT, GSS_C_ACCEPT);
  } else {
    rc = ZPCERR_INTERNAL;
  }
  ZpcPDeleteContext(s, ZpcPAdapter(s->idx), kCaller, __LINE__, 1, &old);
  s->ack_pending = ack;
  s->refresh_watermark = watermark;
  s->state = rc == 0 ? new_state : static_cast<unsigned>(ZPC_ST_ERROR);
  return rc;
}

// ---- the output step -------------------------------------------------------------

namespace {

const char kOut[] = "ZpcPFrameOut";

// The first context token in an INIT frame.
int start_handshake(ZPC_HDL s, ZPC_BUFFER *frame, unsigned *flags) {
  // The first step without an input token. The INIT frame carries the token, the own adapter
  // identification, and the target's ACL key for the acceptor's check. MORE is set unless the
  // mechanism finished in one step.
  gss_buffer_desc token = {0, nullptr};
  int rc = ZpcPEstablishContext(s, nullptr, &token);
  if (rc != 0) {
    s->state = ZPC_ST_ERROR;
    return rc;
  }
  ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
  ZPC_EXT_ENTRY ext[ZPC_FRAME_EXT_ENTRIES] = {};
  if (s->peer.aclkey != nullptr) {
    ext[ZPC_EXT_ACLKEY].data = s->peer.aclkey;
    ext[ZPC_EXT_ACLKEY].length = s->peer.aclkey_len;
  } else {
    ZpcPDevTrace(1, "%.32s(): OOPS!: Where is my canonical peer name?\n", kOut);
  }
  gss_buffer_desc ident = ident_of(ad);
  rc = ZpcPMakeFrame(s, &token, &ident, ZPC_FR_INIT, 0, ext, frame);
  if (rc != 0)
    s->state = ZPC_ST_ERROR;
  else
    *flags = s->state == ZPC_ST_ESTABLISHED ? ZPC_STEP_FRAME : ZPC_STEP_FRAME | ZPC_STEP_MORE;
  // The library token is released after the frame is made, on success and failure alike.
  ZpcPReleaseBuffer(s, ad, kOut, __LINE__, 1, &token);
  return rc;
}

// Protects a block at the session's level.
int protect(ZPC_HDL s, const gss_buffer_desc *input, ZPC_BUFFER *frame, uint32_t *used, unsigned *flags) {
  ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
  if (ad == nullptr) return ZPCERR_INTERNAL;
  gss_buffer_desc in = *input;
  gss_buffer_desc out = {0, nullptr};
  OM_uint32 minor = 0, major = 0;
  int rc = 0;
  const char *func = nullptr, *message = nullptr;
  switch (s->qop_use) {
  case ZPC_QOP_OPEN:
    rc = ZpcPMakeFrame(s, nullptr, &in, ZPC_FR_DATA_OPEN, 0, nullptr, frame);
    break;
  case ZPC_QOP_INTEGRITY:
    major = ZPC_GSS(ad, ZPC_F_GET_MIC, gss_get_mic_f)(&minor, s->ctx, 0, &in, &out);
    if (failed(major)) {
      func = "gss_get_mic";
      message = "Integrity protection of data failed";
      rc = data_code(major);
    } else {
      rc = ZpcPMakeFrame(s, &out, &in, ZPC_FR_DATA_MIC, 0, nullptr, frame);
    }
    break;
  case ZPC_QOP_PRIVACY: {
    int conf = 0;
    major = ZPC_GSS(ad, ZPC_F_WRAP, gss_wrap_f)(&minor, s->ctx, 1, 0, &in, &conf, &out);
    if (failed(major)) {
      func = "gss_wrap";
      message = "Privacy protection of data failed";
      rc = data_code(major);
    } else if (!conf) {
      // A wrap without confidentiality is refused rather than sent under a lower protection than
      // promised.
      ZpcPErrFunc(s, ad, ZPCERR_QOP_UNAVAIL, kOut, "gss_wrap", 0, 0, "Privacy protection refused? (*conf_state==FALSE)!",
                  nullptr, nullptr, 0, kModule, __LINE__, ZPC_EF_TRACE | ZPC_EF_ERRINFO);
      rc = ZPCERR_QOP_UNAVAIL;
    } else {
      rc = ZpcPMakeFrame(s, &out, nullptr, ZPC_FR_DATA_WRAP, 0, nullptr, frame);
    }
    break;
  }
  default:
    rc = ZPCERR_INTERNAL;
  }
  // The data itself is never recorded: its length stands for it.
  if (func != nullptr)
    ZpcPErrFunc(s, ad, rc, kOut, func, major, minor, message, "input data", in.value, in.length, kModule, __LINE__,
                ZPC_EF_TRACE | ZPC_EF_ERRINFO);
  // At level 1 out stays empty, so this release does nothing.
  ZpcPReleaseBuffer(s, ad, kOut, __LINE__, 1, &out);
  if (rc == 0) {
    *flags = ZPC_STEP_FRAME;
    *used = static_cast<uint32_t>(in.length);
  }
  return rc;
}

} // namespace

// Acts on the session state. The DO states produce the first frame of a handshake or refresh. The
// handshake states return MORE without a frame. The established state protects the block, unless a
// refresh has to come first. ERROR and DEAD give ZPCERR_DEAD.
int ZpcPFrameOut(ZPC_HDL s, const gss_buffer_desc *input, ZPC_BUFFER *frame, uint32_t *used, unsigned *flags) {
  *used = 0;
  *flags = 0;
  // Set when the application asked for the refresh. The acceptor's refresh request on the next
  // pass then carries it.
  unsigned app_flag = 0;
  ZpcPDevTrace(3, "  ->> %.32s(): state=%.32s, role=%.32s, p_in->len=%d\n", kOut, state_name(s), role_name(s),
               static_cast<int>(input->length));
  // Each pass either returns or moves the state on; a refresh takes at most
  // a few passes, the bound only guards against a loop.
  for (int pass = 0; pass < 8; ++pass) {
    switch (s->state) {
    case ZPC_ST_DO_INITIATE:
      s->state = ZPC_ST_INITIATING;
      // The state moves before the handshake, so a context finished in one step ends up
      // ESTABLISHED inside the call.
      return start_handshake(s, frame, flags);
    case ZPC_ST_DO_ACCEPT: {
      // An unsettled adapter slot is settled before the request goes out.
      if (!s->adapter_settled && ZpcPAdapter(s->idx) != nullptr) ZpcPSessionUpdate(s, s->idx);
      // The acceptor opens by asking the initiator for an INIT. ack_pending set here is read when
      // the answering frames arrive.
      int rc = ZpcPMakeFrame(s, nullptr, nullptr, ZPC_FR_INIT_REQ, 0, nullptr, frame);
      if (rc != 0) {
        s->state = ZPC_ST_ERROR;
        return rc;
      }
      *flags = ZPC_STEP_FRAME | ZPC_STEP_MORE;
      s->ack_pending = 1;
      return 0;
    }
    case ZPC_ST_DO_INI_REFR: {
      // The old context is replaced first. The INI_REFR state then holds until the acceptor
      // answers.
      int rc = ZpcPReplaceContext(s, ZPC_ST_DO_INI_REFR);
      if (rc != 0) return rc;
      s->state = ZPC_ST_INI_REFR;
      return start_handshake(s, frame, flags);
    }
    case ZPC_ST_DO_ACC_REFR: {
      s->frame_flags |= ZPC_FRF_REFRESH;
      int rc = ZpcPMakeFrame(s, nullptr, nullptr, ZPC_FR_INIT_REQ, ZPC_FRF_REFRESH | app_flag, nullptr, frame);
      if (rc != 0) {
        s->state = ZPC_ST_ERROR;
        return rc;
      }
      *flags = ZPC_STEP_FRAME | ZPC_STEP_MORE;
      s->ack_pending = 1;
      return 0;
    }
    case ZPC_ST_INITIATING:
    case ZPC_ST_ACCEPTING:
    case ZPC_ST_INI_REFR:
    // A handshake is under way, so no data is taken and used stays 0 until the peer's frames
    // complete it.
    case ZPC_ST_ACC_REFR:
      *flags = ZPC_STEP_MORE;
      return 0;
    case ZPC_ST_ESTABLISHED:
      break;
    case ZPC_ST_DEAD:
    case ZPC_ST_ERROR:
      return ZPCERR_DEAD;
    default:
      return ZPCERR_INTERNAL;
    }

    // Established: the block is sent, unless a refresh comes first.
    if (input->length == 0) return 0;
    // Before it has received any data, an initiator with a peer above version 3 raises its minimum
    // to its use level.
    if (s->role == ZPC_ROLE_INITIATE && s->qop_last_recv == 0 && s->peer_version > 3) s->qop_min = s->qop_use;
    if (s->refresh_requested) {
      s->refresh_requested = 0;
      app_flag = ZPC_FRF_APP_REFRESH;
      if (s->role == ZPC_ROLE_ACCEPT) {
        ZpcPDevTrace(1, "%.32s(): REQUESTING security context refresh\n", kOut);
        s->state = ZPC_ST_DO_ACC_REFR;
      } else {
        ZpcPDevTrace(1, "%.32s(): INITIATING security context refresh\n", kOut);
        s->ack_pending = 0;
        s->state = ZPC_ST_DO_INI_REFR;
      }
      // The switch runs again with the new state, which produces the refresh's first frame.
      continue;
    }
    ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
    OM_uint32 left = 0;
    int rc = ZpcPContextTime(s, ad, &left);
    if (rc != 0) return rc;
    int64_t w = s->refresh_watermark;
    // A refresh is due when the watermark is at least 0, the lifetime is finite and the watermark
    // reaches the time left. Each trigger lowers the watermark by 240 (acceptor), 120 (initiator)
    // or 5 (program type 5). For example, 600 with 590 left becomes 480. An expired context or a
    // watermark of 0 gives -1, which stops refreshes.
    if (w >= 0 && left != kIndefinite && w >= static_cast<int64_t>(left)) {
      if (left != 0 && w != 0) {
        int64_t step = s->role == ZPC_ROLE_ACCEPT ? 240 : (zpc_prg_type == 5 ? 5 : 120);
        w = w > step ? w - step : 0;
        ZpcPDevTrace(1, "%.32s(): *** security context expires in %.64s\n", kOut, ZpcPCredLifetime(left));
      } else {
        w = -1;
        ZpcPDevTrace(1, "%.32s(): Security context expired\n", kOut);
      }
      s->refresh_watermark = w;
      if (s->role == ZPC_ROLE_ACCEPT) {
        ZpcPDevTrace(1, "%.32s(): REQUESTING security context refresh\n", kOut);
        s->state = ZPC_ST_DO_ACC_REFR;
        continue;
      }
      if (s->role != ZPC_ROLE_INITIATE) return ZPCERR_INTERNAL;
      OM_uint32 cred_left = 0;
      ZpcPCheckCred(s, GSS_C_INITIATE, &cred_left);
      // The initiator refreshes when its credentials outlast the context: indefinite credentials,
      // or left below the process watermark plus 600 and credentials more than 600 longer, or left
      // at most 300 and credentials more than 300 longer. With a watermark of 600, left 500 and
      // credentials 1200 refresh; credentials 1000 do not.
      uint64_t l = left, k = cred_left;
      if (cred_left == kIndefinite || (static_cast<int64_t>(l) < zpc_ref_watermark + 600 && l + 600 < k) ||
          (l <= 300 && l + 300 < k)) {
        ZpcPDevTrace(1, "%.32s(): INITIATING security context refresh\n", kOut);
        s->ack_pending = 0;
        s->state = ZPC_ST_DO_INI_REFR;
        continue;
      }
      // When the credentials are too old, the block is still protected with the current context.
      ZpcPDevTrace(1, "%.32s(): Credentials too old! (lifetime = %.64s)\n", kOut, ZpcPCredLifetime(cred_left));
    }
    return protect(s, input, frame, used, flags);
  }
  // Reached only when eight passes did not settle the state.
  return ZPCERR_INTERNAL;
}

// ---- the input step ----------------------------------------------------------------

namespace {

const char kIn[] = "ZpcPFrameIn";

// A data frame of an established session.
int take_data(ZPC_HDL s, const ZPC_FRAME &fr, const void **data, size_t *data_len, unsigned *flags) {
  ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
  if (ad == nullptr) return ZPCERR_INTERNAL;
  // Releases the previous unwrapped block, so a pointer delivered before no longer holds.
  ZpcPReleaseBuffer(s, ad, kIn, __LINE__, 1, &s->unwrapped);
  OM_uint32 minor = 0, major = 0;
  unsigned level = 0;
  const void *got = nullptr;
  size_t got_len = 0;
  int rc = 0;
  if (fr.type == ZPC_FR_DATA_MIC) {
    gss_buffer_desc msg = {fr.data_len, const_cast<unsigned char *>(fr.data)};
    gss_buffer_desc mic = {fr.token_len, const_cast<unsigned char *>(fr.token)};
    gss_qop_t qop = 0;
    major = ZPC_GSS(ad, ZPC_F_VERIFY_MIC, gss_verify_mic_f)(&minor, s->ctx, &msg, &mic, &qop);
    if (failed(major)) {
      rc = data_code(major);
      ZpcPErrFunc(s, ad, rc, kIn, "gss_verify_mic", major, minor, "Integrity check on data failed", nullptr, nullptr,
                  0, kModule, __LINE__, ZPC_EF_TRACE | ZPC_EF_ERRINFO);
      return rc;
    }
    level = ZPC_QOP_INTEGRITY;
    got = fr.data;
    got_len = fr.data_len;
  } else if (fr.type == ZPC_FR_DATA_WRAP) {
    gss_buffer_desc token = {fr.token_len, const_cast<unsigned char *>(fr.token)};
    int conf = 0;
    gss_qop_t qop = 0;
    major = ZPC_GSS(ad, ZPC_F_UNWRAP, gss_unwrap_f)(&minor, s->ctx, &token, &s->unwrapped, &conf, &qop);
    const char *message = nullptr;
    if (failed(major)) {
      rc = data_code(major);
      message = "Recovery of privacy protected data failed";
    } else if (s->unwrapped.length > fr.token_len) {
      rc = ZPCERR_STRANGE_GSSAPI;
      message = "unexpected data growth when unwrapping";
    } else if (!conf) {
      rc = ZPCERR_INSECURE;
      message = "Privacy violation?? (*conf_state==FALSE)!";
    }
    if (rc != 0) {
      ZpcPErrFunc(s, ad, rc, kIn, "gss_unwrap", failed(major) ? major : 0, failed(major) ? minor : 0, message, nullptr,
                  nullptr, 0, kModule, __LINE__, ZPC_EF_TRACE | ZPC_EF_ERRINFO);
      ZpcPReleaseBuffer(s, ad, kIn, __LINE__, 1, &s->unwrapped);
      return rc;
    }
    level = ZPC_QOP_PRIVACY;
    got = s->unwrapped.value;
    got_len = s->unwrapped.length;
  } else {
    level = ZPC_QOP_OPEN;
    got = fr.data;
    got_len = fr.data_len;
  }
  // The acceptor takes the level of the first data frame it receives.
  if (s->role == ZPC_ROLE_ACCEPT && s->qop_last_recv == 0) {
    // Example: an acceptor with minimum 1, use 3 and 3 available, whose first frame has level 2,
    // ends with minimum 2 and use 2.
    if (level > s->qop_min) s->qop_min = level;
    if (level >= s->qop_min && level != s->qop_use && level <= s->qop_max_avail) {
      s->qop_use = level;
      if (s->qop_max < level) s->qop_max = level;
      ZpcPDevTrace(2, "  %.32s(): adjusting QOP to %u (%.30s)\n", kIn, level, ZpcIQOPName(level));
    }
  }
  // Every later frame is checked against the minimum fixed by the first.
  s->qop_last_recv = level;
  if (level < s->qop_min) {
    // Data below the required level is never handed out.
    ZpcPErrFunc(s, ad, ZPCERR_INSECURE, kIn, nullptr, 0, 0, "Data below the minimum protection level received",
                "level", ZpcIQOPName(level), 0, kModule, __LINE__, ZPC_EF_TRACE | ZPC_EF_TEXT | ZPC_EF_ERRINFO);
    return ZPCERR_INSECURE;
  }
  *data = got;
  *data_len = got_len;
  *flags |= ZPC_STEP_DATA;
  return 0;
}

// The initiator is asked to refresh by the acceptor.
int refresh_request(ZPC_HDL s, const ZPC_FRAME &fr, ZPC_BUFFER *frame, uint32_t *used, unsigned *flags) {
  if ((fr.flags & ZPC_FRF_APP_REFRESH) == 0) {
    if (s->state == ZPC_ST_INI_REFR) return 0;
    OM_uint32 cred_left = 0, left = 0;
    int rc = ZpcPCheckCred(s, GSS_C_INITIATE, &cred_left);
    if (rc == 0) rc = ZpcPContextTime(s, ZpcPAdapter(s->idx), &left);
    if (rc != 0) return rc;
    // Each request outside program type 5 lowers a watermark above 120 by 120.
    if (zpc_prg_type != 5 && left != kIndefinite && s->refresh_watermark > 120) s->refresh_watermark -= 120;
    uint64_t l = left, k = cred_left;
    if (cred_left != kIndefinite && l > 59 && (static_cast<int64_t>(l) >= zpc_ref_watermark + 600 || l + 600 >= k) &&
        (l > 300 || l + 300 >= k)) {
      ZpcPDevTrace(1, "%.32s(): Refresh Request ignored, Credentials near expiration (%.64s)\n", kIn,
                   ZpcPCredLifetime(cred_left));
      // The REJECTED frame carries the refresh flag, so the acceptor can tell it belongs to its
      // request.
      rc = ZpcPMakeFrame(s, nullptr, nullptr, ZPC_FR_REJECTED, s->frame_flags | ZPC_FRF_REFRESH, nullptr, frame);
      if (rc != 0) {
        s->state = ZPC_ST_ERROR;
        return rc;
      }
      s->frame_flags &= static_cast<uint16_t>(~ZPC_FRF_REFRESH);
      *flags |= ZPC_STEP_FRAME;
      s->ack_pending = 0;
      return 0;
    }
  } else {
    ZpcPDevTrace(3, "      %.32s(): Refresh request from remote application received\n", kIn);
  }
  // The output step with no data starts the refresh handshake.
  s->state = ZPC_ST_DO_INI_REFR;
  gss_buffer_desc none = {0, nullptr};
  return ZpcPFrameOut(s, &none, frame, used, flags);
}

// An INIT_REQ is accepted only by an initiator whose role is decided. With the refresh flag it
// goes to refresh_request. Otherwise the peer's levels are taken, and unless a handshake is
// already running, the context is started or replaced and an INIT frame is produced.
int init_request(ZPC_HDL s, const ZPC_FRAME &fr, ZPC_BUFFER *frame, unsigned *flags) {
  if (s->role != ZPC_ROLE_INITIATE || s->state == ZPC_ST_NONE || s->state == ZPC_ST_UNDECIDED)
    return unexpected(s, fr);
  uint32_t out_used = 0;
  if ((fr.flags & ZPC_FRF_REFRESH) != 0) {
    // A context still being made has nothing to refresh.
    if (s->state == ZPC_ST_DO_INITIATE || s->state == ZPC_ST_INITIATING) return unexpected(s, fr);
    s->ack_pending = 1;
    return refresh_request(s, fr, frame, &out_used, flags);
  }
  s->ack_pending = 1;
  take_peer_levels(s, fr);
  raise_to_peer_min(s, kIn);
  // A handshake already under way is left alone and nothing is sent.
  if (s->state == ZPC_ST_INITIATING) return 0;
  if (s->state != ZPC_ST_DO_INITIATE) {
    ZpcPDevTrace(2, "%.32s(): FR_INIT_REQ received, %.32s sec_context.\n", kIn,
                 s->ctx != nullptr ? "replacing existing" : "initiating new");
    int rc = ZpcPReplaceContext(s, ZPC_ST_DO_INITIATE);
    if (rc != 0) return rc;
  }
  gss_buffer_desc none = {0, nullptr};
  return ZpcPFrameOut(s, &none, frame, &out_used, flags);
}

// Why the peer's INIT cannot be served by any loaded adapter.
void trace_incompatible(ZPC_HDL s, const ZPC_FRAME &fr, bool any) {
  // With any, lists the mechanism names of all loaded adapters; otherwise compares against the
  // first adapter's identification. The mechanism id goes into the record's length field.
  char text[512];
  if (any) {
    int n = snprintf(text, sizeof text, "  Peer ZPC-Adapter = %.32s\n  Our ZPC-Adapters = ",
                     s->peer_adapter[0] != '\0' ? s->peer_adapter : "?");
    size_t at = n > 0 ? static_cast<size_t>(n) : 0;
    for (int i = 0; i < zpc_ads_count; ++i) {
      ZPC_ADAPTER *ad = ZpcPAdapter(static_cast<unsigned>(i));
      if (ad == nullptr) continue;
      char item[48];
      int m = snprintf(item, sizeof item, "%.32s%.4s", ad->mech_name, i + 1 < zpc_ads_count ? ", " : "");
      // The list stops before it would overflow, so long lists are cut short.
      if (m < 0 || at + static_cast<size_t>(m) >= sizeof text) break;
      memcpy(text + at, item, static_cast<size_t>(m) + 1);
      at += static_cast<size_t>(m);
    }
  } else {
    ZPC_ADAPTER *first = ZpcPAdapter(0);
    snprintf(text, sizeof text, "  Peer ZPC-Adapter = \"%.200s\"\n  Our  ZPC-Adapter = \"%.200s\"", s->peer_adapter,
             first != nullptr ? first->ident : "");
  }
  ZpcPDevTrace(1, "%.32s(): Peer's ZPC library is non-interoperable with ours!\n%.400s\n", kIn, text);
  ZpcPErrFunc(s, nullptr, ZPCERR_INCOMPAT_MECH, kIn, nullptr, 0, 0, "The peer's mechanism is not ours", "mech_id",
              nullptr, fr.mech_id, kModule, __LINE__, ZPC_EF_ERRINFO);
}

// A context step on the peer's token, answered with the next token in a
// frame of the answer type; a mechanism done without a token of its own is
// acknowledged when ack says so. The answer carries the flags from before
// the step, so that the last frame of a refresh still says refresh.
int step_and_answer(ZPC_HDL s, const ZPC_FRAME &fr, ZPC_BUFFER *frame, unsigned *flags, unsigned answer,
                    unsigned ack_type, bool ack) {
  uint16_t saved = s->frame_flags;
  gss_buffer_desc token = {fr.token_len, const_cast<unsigned char *>(fr.token)};
  gss_buffer_desc out = {0, nullptr};
  int rc = ZpcPEstablishContext(s, &token, &out);
  if (rc != 0) {
    s->state = ZPC_ST_ERROR;
    return rc;
  }
  ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
  // A step that is not finished must have a token to send, or the peer would wait forever.
  if (s->state != ZPC_ST_ESTABLISHED) {
    if (out.length == 0) {
      bool acceptor = answer == ZPC_FR_ACCEPT;
      ZpcPDevTrace(1, "%.32s(): while processing an FR_%.8s\n   %.32s() failed to return a token!\n", kIn,
                   acceptor ? "INIT" : "ACCEPT", acceptor ? "gss_accept_sec_context" : "gss_init_sec_context");
      ZpcPReleaseBuffer(s, ad, kIn, __LINE__, 1, &out);
      return ZPCERR_INTERNAL;
    }
    *flags |= ZPC_STEP_MORE;
  }
  // A frame is sent when there is a token, or when ack asks for an acknowledgement without one.
  if (out.length != 0 || ack) {
    gss_buffer_desc ident = ident_of(ad);
    rc = out.length != 0 ? ZpcPMakeFrame(s, &out, &ident, answer, saved, nullptr, frame)
                         : ZpcPMakeFrame(s, nullptr, nullptr, ack_type, saved, nullptr, frame);
    if (rc != 0)
      s->state = ZPC_ST_ERROR;
    else
      *flags |= ZPC_STEP_FRAME;
  }
  // A step without a token of its own clears the pending acknowledgement.
  if (out.length == 0) s->ack_pending = 0;
  ZpcPReleaseBuffer(s, ad, kIn, __LINE__, 1, &out);
  return rc;
}

// An INIT at the acceptor. An undecided session becomes an acceptor. A refresh INIT on an
// established session replaces the context. The adapter is matched by the peer's mechanism id. The
// levels follow the initiator's, the named target is checked against the own name, and the
// credential is acquired once before the context step.
int init_frame(ZPC_HDL s, const ZPC_FRAME &fr, ZPC_BUFFER *frame, unsigned *flags) {
  if (s->state == ZPC_ST_UNDECIDED) {
    int rc = ZpcPSessionStart(s, 0, ZPC_ROLE_ACCEPT, GSS_C_ACCEPT);
    if (rc != 0) {
      s->state = ZPC_ST_ERROR;
      return rc;
    }
    s->state = ZPC_ST_DO_ACCEPT;
  }
  if (s->role != ZPC_ROLE_ACCEPT) return unexpected(s, fr);
  take_peer_adapter(s, fr);
  if ((fr.flags & ZPC_FRF_REFRESH) != 0 && (s->state == ZPC_ST_DO_ACC_REFR || s->state == ZPC_ST_ESTABLISHED)) {
    ZpcPDevTrace(3, "%.32s(): ACCEPTING security context refresh cycle\n", kIn);
    int rc = ZpcPReplaceContext(s, ZPC_ST_DO_ACC_REFR);
    if (rc != 0) return rc;
  }
  ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
  if (ad == nullptr) {
    // An unsettled session takes the first loaded adapter with the peer's mechanism id.
    for (int i = 0; i < zpc_ads_count && ad == nullptr; ++i) {
      ZPC_ADAPTER *cand = ZpcPAdapter(static_cast<unsigned>(i));
      if (cand != nullptr && cand->desc.mech_id == fr.mech_id) {
        ZpcPSessionUpdate(s, static_cast<unsigned>(i));
        ad = cand;
      }
    }
    if (ad == nullptr) {
      trace_incompatible(s, fr, true);
      s->state = ZPC_ST_ERROR;
      return ZPCERR_INCOMPAT_MECH;
    }
  } else if (ad->desc.mech_id != fr.mech_id) {
    trace_incompatible(s, fr, false);
    s->state = ZPC_ST_ERROR;
    return ZPCERR_INCOMPAT_MECH;
  } else if (!s->adapter_settled) {
    ZpcPSessionUpdate(s, s->idx);
  }
  // Any other state cannot take an INIT.
  if (s->state == ZPC_ST_DO_ACCEPT || s->state == ZPC_ST_ACCEPTING)
    s->state = ZPC_ST_ACCEPTING;
  else if (s->state == ZPC_ST_DO_ACC_REFR || s->state == ZPC_ST_ACC_REFR)
    s->state = ZPC_ST_ACC_REFR;
  else
    return unexpected(s, fr);

  if (fr.peer_qop_use != 0) {
    take_peer_levels(s, fr);
    // Example: use 2 against the initiator's 3 becomes 3.
    if (s->qop_use < s->peer_qop_use) {
      s->qop_use = s->peer_qop_use;
      if (s->qop_max < s->qop_use) s->qop_max = s->qop_use;
      ZpcPDevTrace(3, "  %.32s(): data_protection raised to initiator's qop = %d (%.30s)\n", kIn,
                   static_cast<int>(s->qop_use), ZpcIQOPName(s->qop_use));
    }
    // A use level above the initiator's drops back to it, within the minimum, while an
    // acknowledgement is pending, no data has arrived and the peer's version is at most 5.
    // Example: use 3 and minimum 1 against 2 gives 2.
    if (s->peer_qop_use < s->qop_use && s->peer_qop_use >= s->qop_min && s->ack_pending && s->qop_last_recv == 0 &&
        fr.version <= 5)
      s->qop_use = s->peer_qop_use;
  }

  // The target the initiator names only serves the check against our own
  // name: the acceptor's identity is never taken from the peer.
  const ZPC_EXT_ENTRY &entry = fr.ext[ZPC_EXT_ACLKEY];
  if ((fr.ext_flags & (1u << ZPC_EXT_ACLKEY)) != 0 && entry.data != nullptr) {
    ZPC_XPNAME named = {};
    named.idx = static_cast<uint16_t>(s->idx);
    // The target is parsed from the frame's canonical form.
    int rc = ZpcPSetNewName(s, &named, entry.data, entry.length, 1);
    if (rc != 0) {
      ZpcPDevTrace(2, "%.32s(): parsing of supplied\n    canonical name failed (%.32s)\n", kIn, ZpcErrorName(rc));
      // What the peer sent does not name a failure of this session.
      s->err_count = 0;
      ZpcPFreeErrRec(s);
      s->major = s->minor = 0;
    } else if (s->me.aclkey != nullptr) {
      int equal = 0;
      rc = ZpcPCompareXPName(&s->me, &named, &equal);
      if (rc != 0) {
        ZpcPDevTrace(1, "%.32s(): ZpcPCompareXPName failed?!\n", kIn);
        ZpcPFreeName(&named);
        s->state = ZPC_ST_ERROR;
        return rc;
      }
      if (!equal) {
        ZpcPDevTrace(2, "%.32s(): rejecting init request since we don't match this\n    target name: \"%.256s\"\n", kIn,
                     named.print);
        ZpcPFreeName(&named);
        rc = ZpcPMakeErrorFrame(s, ZPCERR_WRONG_TARGET, 0, frame);
        if (rc != 0) {
          s->state = ZPC_ST_ERROR;
          return rc;
        }
        // After the error frame the acceptor goes back to waiting for an INIT.
        s->state = ZPC_ST_DO_ACCEPT;
        *flags |= ZPC_STEP_FRAME;
        return 0;
      }
    } else {
      ZpcPDevTrace(2, "%.32s(): no own name: default accepting credentials, the peer's target is not taken\n", kIn);
    }
    ZpcPFreeName(&named);
  }

  if (s->cred == nullptr) {
    // Without check mode, a failure is recorded in full.
    int rc = ZpcPAcquireCred(s, &s->me, GSS_C_ACCEPT, 0, &s->cred, nullptr);
    if (rc != 0) {
      s->state = ZPC_ST_ERROR;
      return rc;
    }
  }
  // An acknowledgement frame goes out only when no acknowledgement is pending.
  return step_and_answer(s, fr, frame, flags, ZPC_FR_ACCEPT, ZPC_FR_ACCEPT_ACK, !s->ack_pending);
}

// A plain ACCEPT is taken only while initiating, and a refresh ACCEPT only while refreshing. An
// INIT_ACK is sent only when one is pending and the peer's identification does not contain
// "zpcxxiad".
int accept_frame(ZPC_HDL s, const ZPC_FRAME &fr, ZPC_BUFFER *frame, unsigned *flags) {
  bool refresh = (fr.flags & ZPC_FRF_REFRESH) != 0;
  if (!((s->state == ZPC_ST_INITIATING && !refresh) || (s->state == ZPC_ST_INI_REFR && refresh)))
    return unexpected(s, fr);
  take_peer_adapter(s, fr);
  take_peer_levels(s, fr);
  raise_to_peer_min(s, kIn);
  return step_and_answer(s, fr, frame, flags, ZPC_FR_INIT, ZPC_FR_INIT_ACK,
                         s->ack_pending && strstr(s->peer_adapter, "zpcxxiad") == nullptr);
}

// After this, the input step returns DEAD and the output step also refuses.
void end_session(ZPC_HDL s) {
  s->state = ZPC_ST_DEAD;
  ZpcPDeleteContext(s, ZpcPAdapter(s->idx), kIn, __LINE__, 1, &s->ctx);
}

} // namespace

// Takes one frame from the input. used tells how much was consumed, so the caller can pass the
// rest again. Empty input returns 0. Every valid frame records the peer's version and mechanism
// before dispatch. Data frames count only on an established session; otherwise they reach the
// default branch.
int ZpcPFrameIn(ZPC_HDL s, const gss_buffer_desc *input, ZPC_BUFFER *frame, const void **data, size_t *data_len,
                uint32_t *used, unsigned *flags) {
  *data = nullptr;
  *data_len = 0;
  *used = 0;
  *flags = 0;
  frame->length = 0;
  ZpcPDevTrace(3, "  ->> %.32s(): state=%.32s, role=%.32s, p_in->used=%d\n", kIn, state_name(s), role_name(s),
               static_cast<int>(input->length));
  if (input->length == 0) return 0;
  if (s->state == ZPC_ST_DEAD) return ZPCERR_DEAD;
  ZPC_FRAME fr;
  int rc = ZpcPUnFrame(s, input->value, input->length, &fr);
  if (rc != 0) {
    ZpcPDevTrace(1, "%.32s(): ZPCFRAME header invalid, damaged or missing!\n", kIn);
    ZpcPErrFunc(s, nullptr, rc, kIn, nullptr, 0, 0, "ZPCFRAME header invalid, damaged or missing!", "input",
                nullptr, input->length, kModule, __LINE__, ZPC_EF_ERRINFO);
    return rc;
  }
  *used = static_cast<uint32_t>(fr.used);
  s->peer_version = fr.version;
  s->peer_mech_id = fr.mech_id;
  bool data_frame = fr.type == ZPC_FR_DATA_OPEN || fr.type == ZPC_FR_DATA_MIC || fr.type == ZPC_FR_DATA_WRAP;
  if (data_frame && s->state == ZPC_ST_ESTABLISHED) return take_data(s, fr, data, data_len, flags);

  switch (fr.type) {
  case ZPC_FR_REVERSE_REQ:
    // A reverse request is never served: INTERNAL when undecided, otherwise unexpected.
    return s->state == ZPC_ST_UNDECIDED ? ZPCERR_INTERNAL : unexpected(s, fr);
  case ZPC_FR_INIT_REQ:
    return init_request(s, fr, frame, flags);
  case ZPC_FR_INIT:
    return init_frame(s, fr, frame, flags);
  case ZPC_FR_INIT_ACK:
    // Only an established acceptor takes an INIT_ACK.
    if (s->role != ZPC_ROLE_ACCEPT || s->state != ZPC_ST_ESTABLISHED) return unexpected(s, fr);
    s->ack_pending = 0;
    return 0;
  case ZPC_FR_ACCEPT:
    return accept_frame(s, fr, frame, flags);
  case ZPC_FR_ACCEPT_ACK:
    if (s->role != ZPC_ROLE_INITIATE || s->state != ZPC_ST_ESTABLISHED) return unexpected(s, fr);
    s->ack_pending = 0;
    return 0;
  case ZPC_FR_ACCEPT_FAILED:
    if (s->role != ZPC_ROLE_INITIATE || (s->state != ZPC_ST_ESTABLISHED && s->state != ZPC_ST_INITIATING))
      return unexpected(s, fr);
    // A failed acceptance ends the session.
    end_session(s);
    return ZPCERR_AUTH_FAILED;
  case ZPC_FR_SHUTDOWN:
    end_session(s);
    return ZPCERR_SHUTDOWN;
  case ZPC_FR_SHUTDOWN_MSG:
    // The message text points into the received frame.
    end_session(s);
    *data = fr.data;
    *data_len = fr.data_len;
    *flags |= ZPC_STEP_DATA;
    return ZPCERR_SHUTDOWN_MSG;
  case ZPC_FR_REJECTED:
    // The initiator refused the refresh, so the old context stays and the refresh flag is cleared.
    if ((fr.flags & ZPC_FRF_REFRESH) != 0 && s->state == ZPC_ST_DO_ACC_REFR) {
      ZpcPDevTrace(3, "%.32s(): Refresh request rejected\n", kIn);
      s->state = ZPC_ST_ESTABLISHED;
      s->frame_flags &= static_cast<uint16_t>(~ZPC_FRF_REFRESH);
      return 0;
    }
    // Rejected during the DO states, from DO_INITIATE to DO_ACC_REFR, the session fails. In any
    // other state the rejection is ignored.
    if (s->state >= ZPC_ST_DO_INITIATE && s->state <= ZPC_ST_DO_ACC_REFR) {
      s->state = ZPC_ST_ERROR;
      return unexpected(s, fr);
    }
    return 0;
  case ZPC_FR_ERROR:
    return ZpcPReceiveErrorFrame(s, &fr);
  default:
    // Data before the context is complete, and frames of types this side
    // does not know: nothing is delivered and nothing is answered.
    ZpcPDevTrace(2, "%.32s(): FR_%.32s ignored in state=%.32s\n", kIn, ZpcIFrameName(fr.type), state_name(s));
    return 0;
  }
}
