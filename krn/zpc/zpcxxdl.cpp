/*
 * Loads a GSS-API shared library into one adapter slot and builds that slot's adapter record.
 * ZpcPDLInit allocates the record, points every function slot at a failing placeholder and loads
 * the library, then load_into does the rest. It resolves the adapter entry point first, then the
 * v2 names with a "kuvgss_" or "gss_" prefix, and the v1 names when a v2 protection call is
 * missing. An external adapter's init function or a matching internal stub then fills the
 * descriptor, and the record's capabilities and name types come from it. Only a fully built record
 * is stored in zpc_ads, with its handle in zpc_dl_hdl; ZpcIDone empties every slot.
 */
#include "krn/zpc/zpcxxdl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "krn/dl/dlux.h"
#include "krn/kuv/err.h"
#include "krn/zpc/zpcxxiad.h"

namespace {

const char kModule[] = "zpcxxdl";
// ZpcPDLInit compares this with the component of the last error record to tell whether the loader
// itself reported a load failure.
const char kDlComponent[] = "DL (Dynamic Loader)";

// Longest function name with its prefix.
constexpr size_t kMaxFuncName = 62;

// "#2 " for slot 1: how the traces name a slot.
void slot_tag(int slot, char *tag, size_t size) {
  // Slot 0 gets an empty tag and slot 2 gets "#3 ". The tag carries its own trailing blank because
  // the format strings put it straight before the next word.
  if (slot > 0)
    snprintf(tag, size, "#%d ", slot + 1);
  else
    tag[0] = '\0';
}

// The standard name types 2 to 4.
gss_OID_desc nt_user = {sizeof ZPC_OID_NT_USER_NAME - 1, const_cast<char *>(ZPC_OID_NT_USER_NAME)};
// These three descriptors are shared by every adapter record through name_types[2] to [4]. The
// length is sizeof minus one because the OID macros are string literals and their terminating NUL
// is not part of the OID.
gss_OID_desc nt_export = {sizeof ZPC_OID_NT_EXPORT_NAME - 1, const_cast<char *>(ZPC_OID_NT_EXPORT_NAME)};
gss_OID_desc nt_hostbased = {sizeof ZPC_OID_NT_HOSTBASED - 1, const_cast<char *>(ZPC_OID_NT_HOSTBASED)};

// Calls into the library to release the mechanism set, so it must run before the library is
// unloaded; ZpcPDLInit and ZpcIDone keep that order. A null record is ignored.
void free_adapter(ZPC_ADAPTER *adapter) {
  if (adapter == nullptr) return;
  ZpcPFreeSessionRecord(adapter->def);
  // The set came from the library: it goes back while the library is loaded.
  if (adapter->mechs != nullptr) {
    OM_uint32 minor = 0;
    ZPC_GSS(adapter, ZPC_F_RELEASE_OID_SET, gss_release_oid_set_f)(&minor, &adapter->mechs);
  }
  free(adapter);
}

// The process-wide wrap overhead: the largest of the loaded adapters.
void update_wrap_overhead(void) {
  // With no adapter loaded the result is 0. Adapters with overheads 100 and 64 give 100.
  uint32_t w = 0;
  for (ZPC_ADAPTER *a : zpc_ads)
    if (a != nullptr && a->desc.wrap_overhead > w) w = a->desc.wrap_overhead;
  zpc_max_wrap_overhead = w;
}

} // namespace

ZPC_ADAPTER *zpc_ads[ZPC_MAX_ADAPTERS];
int zpc_ads_count = 0;
// -1 marks a slot with no library loaded; free_adapter never touches this array, so callers reset
// it themselves.
int zpc_dl_hdl[ZPC_MAX_ADAPTERS] = {-1, -1, -1, -1};
uint32_t zpc_max_wrap_overhead = 0;

// Names carry no prefix; load_into adds it. A missing REQUIRED row fails the load. A missing V2
// row switches to the v1 table. An EXPORT row is fatal only when the caller demands export. An
// OPTIONAL row just keeps the placeholder. A null name ends the table.
const ZPC_DL_CALL gss_dl_calls[] = {
    {"acquire_cred", ZPC_F_ACQUIRE_CRED, ZPC_DL_REQUIRED, {}},
    {"release_cred", ZPC_F_RELEASE_CRED, ZPC_DL_REQUIRED, {}},
    {"init_sec_context", ZPC_F_INIT_SEC_CONTEXT, ZPC_DL_REQUIRED, {}},
    {"accept_sec_context", ZPC_F_ACCEPT_SEC_CONTEXT, ZPC_DL_REQUIRED, {}},
    {"process_context_token", ZPC_F_PROCESS_CONTEXT_TOKEN, ZPC_DL_OPTIONAL, {}},
    {"delete_sec_context", ZPC_F_DELETE_SEC_CONTEXT, ZPC_DL_REQUIRED, {}},
    {"context_time", ZPC_F_CONTEXT_TIME, ZPC_DL_REQUIRED, {}},
    {"get_mic", ZPC_F_GET_MIC, ZPC_DL_V2, {}},
    {"verify_mic", ZPC_F_VERIFY_MIC, ZPC_DL_V2, {}},
    {"wrap", ZPC_F_WRAP, ZPC_DL_V2, {}},
    {"unwrap", ZPC_F_UNWRAP, ZPC_DL_V2, {}},
    {"display_status", ZPC_F_DISPLAY_STATUS, ZPC_DL_REQUIRED, {}},
    {"indicate_mechs", ZPC_F_INDICATE_MECHS, ZPC_DL_REQUIRED, {}},
    {"compare_name", ZPC_F_COMPARE_NAME, ZPC_DL_REQUIRED, {}},
    {"display_name", ZPC_F_DISPLAY_NAME, ZPC_DL_REQUIRED, {}},
    {"import_name", ZPC_F_IMPORT_NAME, ZPC_DL_REQUIRED, {}},
    {"release_name", ZPC_F_RELEASE_NAME, ZPC_DL_REQUIRED, {}},
    {"release_buffer", ZPC_F_RELEASE_BUFFER, ZPC_DL_REQUIRED, {}},
    {"release_oid_set", ZPC_F_RELEASE_OID_SET, ZPC_DL_REQUIRED, {}},
    {"inquire_cred", ZPC_F_INQUIRE_CRED, ZPC_DL_REQUIRED, {}},
    {"inquire_cred_by_mech", ZPC_F_INQUIRE_CRED_BY_MECH, ZPC_DL_OPTIONAL, {}},
    {"inquire_context", ZPC_F_INQUIRE_CONTEXT, ZPC_DL_REQUIRED, {}},
    {"wrap_size_limit", ZPC_F_WRAP_SIZE_LIMIT, ZPC_DL_OPTIONAL, {}},
    {"export_sec_context", ZPC_F_EXPORT_SEC_CONTEXT, ZPC_DL_EXPORT, {}},
    {"import_sec_context", ZPC_F_IMPORT_SEC_CONTEXT, ZPC_DL_EXPORT, {}},
    {"inquire_names_for_mech", ZPC_F_INQUIRE_NAMES_FOR_MECH, ZPC_DL_OPTIONAL, {}},
    {"inquire_mechs_for_name", ZPC_F_INQUIRE_MECHS_FOR_NAME, ZPC_DL_OPTIONAL, {}},
    {"canonicalize_name", ZPC_F_CANONICALIZE_NAME, ZPC_DL_REQUIRED, {}},
    {"export_name", ZPC_F_EXPORT_NAME, ZPC_DL_REQUIRED, {}},
    {nullptr, 0, 0, {}},
};

// The v1 names fill the same slots as the v2 protection calls, so callers always use ZPC_F_WRAP
// and its siblings; ad->v1 records that the v1 forms were loaded.
const ZPC_DL_CALL gssv1_dl_calls[] = {
    {"seal", ZPC_F_WRAP, ZPC_DL_REQUIRED, {}},
    {"unseal", ZPC_F_UNWRAP, ZPC_DL_REQUIRED, {}},
    {"sign", ZPC_F_GET_MIC, ZPC_DL_REQUIRED, {}},
    {"verify", ZPC_F_VERIFY_MIC, ZPC_DL_REQUIRED, {}},
    {nullptr, 0, 0, {}},
};

// Resolved without a prefix; whether this entry point exists decides if the library is an external
// adapter.
const ZPC_DL_CALL zpc_dl_calls[] = {
    {ZPC_ADAPTER_ENTRY, ZPC_F_INIT, ZPC_DL_ENTRY, {}},
    {nullptr, 0, 0, {}},
};

// Every unfilled slot holds this, so calling a function the library lacks yields a GSS-API failure
// status instead of a jump through a null pointer.
OM_uint32 ZpcIDummy_no_func(void) { return GSS_S_FAILURE; }

// Both an index past the table and an empty slot give null.
ZPC_ADAPTER *ZpcPAdapter(unsigned idx) { return idx < ZPC_MAX_ADAPTERS ? zpc_ads[idx] : nullptr; }

const char *ZpcIDLErrName(int code) {
  switch (code) {
  case DLEOVERFLOW: return "DLEOVERFLOW";
  case DLEINVAL: return "DLEINVAL";
  case DLENOACCESS: return "DLENOACCESS";
  default: {
    // Unknown codes are printed in decimal into a per-thread buffer. The returned text stays valid
    // until the same thread formats another unknown code.
    static thread_local char text[16];
    snprintf(text, sizeof text, "%d", code);
    return text;
  }
  }
}

int ZpcPCompareOID(const gss_OID_desc *a, const gss_OID_desc *b) {
  if (a == nullptr || b == nullptr || a->length != b->length) return 0;
  // Two zero-length OIDs are equal even when their element pointers are null; a null descriptor
  // never equals anything.
  if (a->length == 0) return 1;
  return a->elements != nullptr && b->elements != nullptr && memcmp(a->elements, b->elements, a->length) == 0;
}

int ZpcPOIDinOIDset(const gss_OID_desc *oid, const gss_OID_set_desc *set) {
  // Linear search; a null OID, set or element array counts as not found.
  if (oid == nullptr || set == nullptr || set->elements == nullptr) return 0;
  for (size_t i = 0; i < set->count; ++i)
    if (ZpcPCompareOID(oid, &set->elements[i])) return 1;
  return 0;
}

int ZpcPDlLoadLib(const char *path, int *handle) { return DlLoadLib(path, handle); }

int ZpcPDlLoadFunc(int handle, const char *name, ZPC_FUNC *out) {
  void *address = nullptr;
  int rc = DlLoadFunc(handle, name, nullptr, &address);
  // On failure *out is left as it was.
  if (rc == 0) *out = reinterpret_cast<ZPC_FUNC>(address);
  return rc;
}

// Resets *missing at the start, so each call reports only its own rows. Each row's name is built
// as prefix plus row name and resolved into table[row->slot]. A name the library lacks
// (DLENOACCESS) gets the placeholder and sets the bit for its kind; any other loader error stops
// with ZPCERR_INIT. A return of 0 can still mean that required functions are missing, so callers
// check the bits.
int ZpcIResolveFunctions(int handle, ZPC_FUNC *table, const ZPC_DL_CALL *rows, const char *prefix,
                         int export_required, unsigned *missing) {
  static const char kCaller[] = "ZpcIResolveFunctions";
  *missing = 0;
  if (prefix == nullptr) prefix = "";
  for (const ZPC_DL_CALL *row = rows; row->name != nullptr; ++row) {
    char name[kMaxFuncName + 1];
    size_t plen = strlen(prefix), nlen = strlen(row->name);
    // "kuvgss_" (7) plus "inquire_mechs_for_name" (22) is 29, well within 62. An overlong name is
    // a table error, hence ZPCERR_INTERNAL.
    if (plen + nlen > kMaxFuncName) {
      ZpcPDevTraceErr(kModule, __LINE__, "%.32s(): function name %.64s exceeds buffer", kCaller, row->name);
      return ZPCERR_INTERNAL;
    }
    memcpy(name, prefix, plen);
    // nlen + 1 copies the row name's terminator as well.
    memcpy(name + plen, row->name, nlen + 1);
    int rc = ZpcPDlLoadFunc(handle, name, &table[row->slot]);
    if (rc == 0) continue;
    if (rc != DLENOACCESS) {
      ZpcPDevTraceErr(kModule, __LINE__, "%.32s(): DlLoadFunc(%.64s)==%.48s", kCaller, name, ZpcIDLErrName(rc));
      return ZPCERR_INIT;
    }
    // A failed lookup leaves the slot untouched, so the placeholder is written explicitly here.
    table[row->slot] = reinterpret_cast<ZPC_FUNC>(ZpcIDummy_no_func);
    switch (row->kind) {
    case ZPC_DL_EXPORT:
      // Without the export requirement a missing export call is only noted. With it, the case
      // falls through and counts as a missing required function.
      if (!export_required) {
        *missing |= ZPC_DL_MISS_EXPORT;
        break;
      }
      [[fallthrough]];
    case ZPC_DL_REQUIRED:
      ZpcPDevTraceErr(kModule, __LINE__, "%.32s(): Unresolved GSS-API function: %.64s", kCaller, name);
      *missing |= ZPC_DL_MISS_REQUIRED;
      break;
    // A missing entry point is normal: it only marks a plain GSS-API library.
    case ZPC_DL_ENTRY: *missing |= ZPC_DL_MISS_ENTRY; break;
    case ZPC_DL_V2: *missing |= ZPC_DL_MISS_V2; break;
    default: break;
    }
  }
  return 0;
}

namespace {

// Fills the thread's error information for a library whose functions cannot
// be had.
void missing_functions(const char *path, int code) {
  char text[256];
  snprintf(text, sizeof text, "Missing GSS-API Function Pointers\nin Shared Library \"%.128s\"", path);
  ZpcPErrSet(kModule, __LINE__, text, code, nullptr);
}

// Steps after the library is loaded; the caller cleans up on failure.
int load_into(ZPC_ADAPTER *ad, int slot, const char *path, int export_required, const char *tag) {
  static const char kCaller[] = "ZpcPDLInit";
  // Runs only after ZpcPDLInit has stored the handle in zpc_dl_hdl[slot]. Returns 0 when built, 1
  // when an external adapter asks to be ignored, or an error code; the partly filled record is
  // left for the caller to free.
  int handle = zpc_dl_hdl[slot];
  unsigned missing = 0;
  int rc = ZpcIResolveFunctions(handle, ad->fn, zpc_dl_calls, nullptr, export_required, &missing);
  if (rc != 0) {
    missing_functions(path, rc);
    return rc;
  }
  bool external = (missing & ZPC_DL_MISS_ENTRY) == 0;
  const char *prefix = external ? "kuvgss_" : "gss_";
  rc = ZpcIResolveFunctions(handle, ad->fn, gss_dl_calls, prefix, export_required, &missing);
  // The bits here come from gss_dl_calls only, because each resolution resets them.
  if (rc == 0 && (missing & ZPC_DL_MISS_REQUIRED) != 0) rc = ZPCERR_INIT;
  const char *kind = "GSS-API v2 library";
  // A missing v2 protection call means the v1 names are tried. Every v1 row is REQUIRED, so the
  // check after it fails the load if any of the four is absent.
  if (rc == 0 && (missing & ZPC_DL_MISS_V2) != 0) {
    rc = ZpcIResolveFunctions(handle, ad->fn, gssv1_dl_calls, prefix, export_required, &missing);
    if (rc == 0 && (missing & ZPC_DL_MISS_REQUIRED) != 0) rc = ZPCERR_INIT;
    kind = "GSS-API v1 library";
    ad->v1 = 1;
  }
  if (rc != 0) {
    missing_functions(path, rc);
    return rc;
  }
  ZpcPDevTrace(1, "  File \"%.128s\" dynamically loaded as %.64s.\n", path, external ? "external ZPC-Adapter" : kind);

  if (external) {
    auto init = reinterpret_cast<zpc_init_adapter_f>(ad->fn[ZPC_F_INIT]);
    // The external init gets &ad->desc, which is the record's first member, together with the slot
    // number.
    if (init(&ad->desc, ZPC_ADAPTER_DESC_SIZE, slot) != 0) {
      ZpcPDevTraceErr(kModule, __LINE__, "%.32s(): zpc_init_adapter() failed", kCaller);
      return ZPCERR_INIT;
    }
    ZpcPDevTrace(1, "  The ZPC-Adapter %.16sidentifies as:\n  %.160s\n", tag,
                 ad->desc.ident != nullptr ? ad->desc.ident : "");
    // Returning 1 tells ZpcPDLInit to unload the library and leave the slot empty without
    // reporting an error.
    if (ad->desc.mech_id == 0) {
      ZpcPDevTrace(1, "  ... and will be ignored.\n");
      return 1; // ignored: no error
    }
  }

  OM_uint32 minor = 0;
  gss_OID_set mechs = nullptr;
  OM_uint32 major = ZPC_GSS(ad, ZPC_F_INDICATE_MECHS, gss_indicate_mechs_f)(&minor, &mechs);
  // An empty set counts as failure because the mechanism is taken from it. On success the set is
  // kept in ad->mechs until free_adapter releases it.
  if (major != GSS_S_COMPLETE || mechs == nullptr || mechs->count == 0 || mechs->elements == nullptr) {
    ZpcPDevTraceErr(kModule, __LINE__, "%.32s(%.16s): gss_indicate_mechs() failed", kCaller, tag);
    ZpcPErrFunc(nullptr, ad, ZPCERR_INIT, kCaller, "gss_indicate_mechs", major, minor,
                "STOP! -- initial call to gss_indicate_mechs() failed", nullptr, nullptr, 0, kModule, __LINE__,
                ZPC_EF_TRACE | ZPC_EF_ERRINFO);
    return ZPCERR_INIT;
  }
  ad->mechs = mechs;

  if (!external) {
    const ZPC_INTERNAL_STUB *stub = nullptr;
    for (const ZPC_INTERNAL_STUB *row = zpc_internal_stubs; row->label != nullptr; ++row) {
      // The first stub whose OID the library reports wins, so the stub table's order decides ties.
      // ad->mech then points at the stub's OID, not into the library's set.
      if (ZpcPOIDinOIDset(&row->mech, mechs)) {
        stub = row;
        break;
      }
    }
    if (stub == nullptr) {
      char text[256];
      snprintf(text, sizeof text, "%.32s(): None of the gss-api mechanisms\n    in \"%.128s\" are recognized",
               kCaller, path);
      ZpcPDevTraceErr(kModule, __LINE__, "%s", text);
      ZpcPErrSet(kModule, __LINE__, text, ZPCERR_INIT, nullptr);
      return ZPCERR_INIT;
    }
    ad->mech = const_cast<gss_OID>(&stub->mech);
    ad->internal = 1;
    ad->fn[ZPC_F_INIT] = reinterpret_cast<ZPC_FUNC>(stub->init);
    ZpcPDevTrace(1, "  File \"%.128s\" serves %.64s.\n", path, stub->label);
    // The stub init reads zpc_dl_hdl[slot]; the Velmor one uses it to probe the library, which is
    // why the handle is stored before load_into runs.
    if (stub->init(&ad->desc, ZPC_ADAPTER_DESC_SIZE, slot) != 0) {
      ZpcPDevTraceErr(kModule, __LINE__, "%.32s(): zpc_init_adapter() failed", kCaller);
      return ZPCERR_INIT;
    }
    ZpcPDevTrace(1, "  The internal Adapter %.16sfor the loaded GSS-API mechanism identifies as:\n  %.160s\n", tag,
                 ad->desc.ident != nullptr ? ad->desc.ident : "");
  } else {
    // An external adapter serves the first mechanism its library lists.
    ad->mech = &mechs->elements[0];
  }

  // Confidentiality gives PRIVACY even without the integrity flag; integrity alone gives
  // INTEGRITY; neither gives OPEN.
  ad->qop_max = ad->desc.confidentiality ? ZPC_QOP_PRIVACY : ad->desc.integrity ? ZPC_QOP_INTEGRITY : ZPC_QOP_OPEN;
  // Entries 0 and 1 stay null from calloc. Entries 2 to 4 are the shared standard types, and 5 to
  // 9 are copied from the descriptor.
  ad->name_types[2] = &nt_user;
  ad->name_types[3] = &nt_export;
  ad->name_types[4] = &nt_hostbased;
  for (int i = 0; i < 5; ++i) ad->name_types[5 + i] = ad->desc.name_types[i];
  // %.7s fits the 8-byte mech_name with its NUL, and %.159s fits the 160-byte ident and
  // product_version fields.
  snprintf(ad->mech_name, sizeof ad->mech_name, "%.7s", ad->desc.mech_name != nullptr ? ad->desc.mech_name : "");
  snprintf(ad->ident, sizeof ad->ident, "%.159s", ad->desc.ident != nullptr ? ad->desc.ident : "");
  if (ad->desc.product_version != nullptr && ad->desc.product_version[0] != '\0') {
    // The Velmor init may already point desc.product_version at this very field. Copying a string
    // onto itself with snprintf would overlap source and destination, so that case skips the copy.
    if (ad->desc.product_version != ad->product_version)
      snprintf(ad->product_version, sizeof ad->product_version, "%.159s", ad->desc.product_version);
    ZpcPDevTrace(1, "  Product Version = %.160s\n", ad->product_version);
  }
  ZpcPDevTrace(2, "  Mechanism id %u (%.7s), wrap overhead %u bytes\n", ad->desc.mech_id, ad->mech_name,
               ad->desc.wrap_overhead);
  return 0;
}

} // namespace

// Returns 0 for a loaded or ignored adapter, ZPCERR_INTERNAL for a bad slot, ZPCERR_NO_RESOURCE
// when allocation fails and ZPCERR_INIT or a resolution error otherwise. On any failure the slot
// is left empty with its handle at -1.
int ZpcPDLInit(int slot, const char *path, int export_required) {
  static const char kCaller[] = "ZpcPDLInit";
  if (slot < 0 || slot >= ZPC_MAX_ADAPTERS) return ZPCERR_INTERNAL;
  char tag[8];
  slot_tag(slot, tag, sizeof tag);
  if (path == nullptr) path = "";
  // An occupied slot is torn down first, record before library, and the count is lowered so that
  // the increment on success keeps it right.
  if (zpc_ads[slot] != nullptr) {
    ZpcPDevTraceErr(kModule, __LINE__, "%.32s(): Adapter structure %.16snon-empty?!!", kCaller, tag);
    free_adapter(zpc_ads[slot]);
    zpc_ads[slot] = nullptr;
    if (zpc_dl_hdl[slot] != -1) DlUnloadLib(&zpc_dl_hdl[slot]);
    zpc_dl_hdl[slot] = -1;
    --zpc_ads_count;
  }
  ZPC_ADAPTER *ad = static_cast<ZPC_ADAPTER *>(calloc(1, sizeof(ZPC_ADAPTER)));
  if (ad == nullptr) return ZPCERR_NO_RESOURCE;
  for (ZPC_FUNC &f : ad->fn) f = reinterpret_cast<ZPC_FUNC>(ZpcIDummy_no_func);

  int handle = -1;
  int rc = ZpcPDlLoadLib(path, &handle);
  if (rc != 0) {
    char text[320], detail[320];
    snprintf(text, sizeof text, "%.20s(%.16s)==ZPCERR_INIT\nUnable to load GSS-API %.32s\nnamed \"%.128s\"", kCaller,
             tag, "Shared Library", path);
    // The loader's own account, when it just recorded this failure.
    bool from_dl = ErrIsAInfo() && strcmp(ErrGetFld(ERR_FLD_COMPONENT), kDlComponent) == 0 &&
                   atoi(ErrGetFld(ERR_FLD_RC)) == rc;
    if (from_dl)
      snprintf(detail, sizeof detail, "%s", ErrGetFld(ERR_FLD_DETAIL)[0] != '\0' ? ErrGetFld(ERR_FLD_DETAIL)
                                                                                 : ErrGetFld(ERR_FLD_ERROR));
    else
      snprintf(detail, sizeof detail, "DlLoadLib(\"%.128s\") FAILED", path);
    ZpcPErrSetSys(kModule, __LINE__, 0, text, ZPCERR_INIT, detail, "dlopen", 0);
    rc = ZPCERR_INIT;
  } else {
    zpc_dl_hdl[slot] = handle;
    rc = load_into(ad, slot, path, export_required, tag);
  }
  // Only load_into returns 1.
  if (rc == 1) {
    // An external adapter that asks to be ignored: the slot stays empty.
    free_adapter(ad);
    DlUnloadLib(&zpc_dl_hdl[slot]);
    zpc_dl_hdl[slot] = -1;
    return 0;
  }
  if (rc != 0) {
    ZpcPDevTraceErr(kModule, __LINE__, "%.32s()==%.48s, Adapter #%d (%.128s) not loaded", kCaller, ZpcErrorName(rc),
                    slot + 1, path);
    free_adapter(ad);
    // After a failed load the handle is still -1, so the unload is guarded.
    if (zpc_dl_hdl[slot] != -1) DlUnloadLib(&zpc_dl_hdl[slot]);
    zpc_dl_hdl[slot] = -1;
    return rc;
  }
  // The slot, count and process-wide wrap overhead change only on success.
  zpc_ads[slot] = ad;
  ++zpc_ads_count;
  update_wrap_overhead();
  ZpcPDevTrace(3, "  <<- %.32s()==KUV_O_K\n", kCaller);
  return 0;
}

void ZpcIDone(void) {
  // An empty slot passes null to free_adapter, which returns at once. Each record is freed before
  // its library is unloaded.
  for (int slot = 0; slot < ZPC_MAX_ADAPTERS; ++slot) {
    free_adapter(zpc_ads[slot]);
    zpc_ads[slot] = nullptr;
    if (zpc_dl_hdl[slot] != -1) DlUnloadLib(&zpc_dl_hdl[slot]);
    zpc_dl_hdl[slot] = -1;
  }
  zpc_ads_count = 0;
  zpc_max_wrap_overhead = 0;
}
