/*
 * Internal adapters for GSS-API libraries without an adapter entry point. The stub table maps a
 * mechanism OID to a label and an init function. The loader takes the first row whose OID the
 * library reports and calls its init function to fill the descriptor. Each init function starts
 * from common defaults, then sets the mechanism id, name, capabilities and name types 5 and 6. The
 * Velmor one also probes the loaded library through zpc_dl_hdl and writes variant flags and a
 * product version into the adapter record that the descriptor heads.
 */
#include "krn/zpc/zpcxxiad.h"

#include <stdio.h>
#include <string.h>

#include "krn/zpc/zpcxx.h"
#include "krn/zpc/zpcxxdl.h"

namespace {

// sizeof minus one drops the string literal's NUL.
#define ZPC_OID(bytes) {sizeof bytes - 1, const_cast<char *>(bytes)}

gss_OID_desc krb5_principal = ZPC_OID(ZPC_OID_KRB5_PRINCIPAL);
gss_OID_desc velmor_nt = ZPC_OID(ZPC_OID_VELMOR_NT);
gss_OID_desc ntlm_nt = ZPC_OID(ZPC_OID_NTLM_NT);

const char kVelmorLabel[] = "Kuv Velmor GSS-API v2";
// The crypto library's variants: neither version query nor module init, with
// the version query (8.0 to 8.3, and 8.4 or later), and the older line with
// module init only.
const char kVelmorPlain[] = "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (plain library)";
const char kVelmorQuery[] = "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (with version query)";
const char kVelmor80[] = "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (release 8.0 to 8.3)";
const char kVelmor84[] = "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (release 8.4 and later)";
const char kVelmorOld[] = "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (older module line)";

struct MechName {
  unsigned id;
  const char *name;
};

const MechName known_mechs[] = {
    {2, "krb5"},    {3, "kuvsso"},  {4, "kuvntlm"},  {5, "spkm1"},   {6, "spkm2"},   {8, "itsec"},
    {9, "sdti"},    {10, "nec"},    {11, "telekom"}, {12, "amdce"},  {14, "sagem"},  {15, "safelyr"},
    {16, "rsakeon"}, {17, "secui"}, {18, "isign"},   {19, "sisler"}, {20, "ubsccss"}, {21, "cpro"},
    {22, "lissi"},  {23, "kobil"},  {25, "rscl"},    {26, "gis"},
};

// Fields every internal adapter sets alike.
ZPC_ADAPTER_DESC *common(void *descriptor, int size) {
  // A null or smaller-than-24-byte descriptor gives null, and the init function then returns 1,
  // which the loader treats as failure.
  if (descriptor == nullptr || size < 24) return nullptr;
  ZPC_ADAPTER_DESC *d = static_cast<ZPC_ADAPTER_DESC *>(descriptor);
  d->version = 1;
  d->reserved_word = 0;
  d->exportable = 1;
  // Every internal adapter claims 100 bytes, which feeds the loader's process-wide maximum.
  d->wrap_overhead = 100;
  return d;
}

} // namespace

const ZPC_INTERNAL_STUB zpc_internal_stubs[] = {
    {ZPC_OID(ZPC_OID_KRB5_OLD), "Kerberos5 GSS-API v2 (pre-RFC1964)", zpc_krb5_init_adapter},
    {ZPC_OID(ZPC_OID_KRB5), "Kerberos5 GSS-API v2 (RFC1964)", zpc_krb5_init_adapter},
    {ZPC_OID(ZPC_OID_VELMOR), kVelmorLabel, zpc_velmor_init_adapter},
    {ZPC_OID(ZPC_OID_NTLM), "Kuv's GSS-API v2 over NTLM(SSPI)", zpc_kuvntlm_init_adapter},
    {{0, nullptr}, nullptr, nullptr},
};

int zpc_krb5_init_adapter(void *descriptor, int size, int slot) {
  ZPC_ADAPTER_DESC *d = common(descriptor, size);
  if (d == nullptr) return 1;
  d->ident = "Internal ZPC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2";
  d->mech_id = ZPC_MECH_KRB5;
  d->mech_name = "krb5";
  d->integrity = d->confidentiality = 1;
  d->reserved_cap = 1;
  // Name types 5 and 6 both use the same mechanism OID.
  d->name_types[0] = d->name_types[1] = &krb5_principal;
  d->mutual = d->replay = 1;
  return 0;
}

int zpc_kuvntlm_init_adapter(void *descriptor, int size, int slot) {
  ZPC_ADAPTER_DESC *d = common(descriptor, size);
  if (d == nullptr) return 1;
  d->ident = "Internal ZPC-Adapter (Rev 1.0) to Kuv's GSS-API v2 over NTLM(SSPI) Adapter";
  d->mech_id = ZPC_MECH_NTLM;
  d->mech_name = "kuvntlm";
  d->name_types[0] = d->name_types[1] = &ntlm_nt;
  return 0;
}

int zpc_velmor_init_adapter(void *descriptor, int size, int slot) {
  ZPC_ADAPTER_DESC *d = common(descriptor, size);
  if (d == nullptr) return 1;
  d->reserved_word = 1;
  d->mech_id = ZPC_MECH_VELMOR;
  d->mech_name = "kuvsso";
  d->integrity = d->confidentiality = 1;
  d->name_types[0] = d->name_types[1] = &velmor_nt;
  d->mutual = d->replay = 1;
  d->ident = kVelmorPlain;

  // The descriptor is the head of the adapter record, whose variant flags and
  // product version follow it; a bare descriptor gets the fields above only.
  if (slot < 0 || slot >= ZPC_MAX_ADAPTERS || zpc_dl_hdl[slot] == -1) return 0;
  int handle = zpc_dl_hdl[slot];
  ZPC_ADAPTER *ad = static_cast<ZPC_ADAPTER *>(descriptor);
  ZPC_FUNC get_version = nullptr, get_dir = nullptr, module_init = nullptr;
  // With the version query present the ident is at least kVelmorQuery. Without it, a module init
  // function gives kVelmorOld, and otherwise kVelmorPlain stays.
  if (ZpcPDlLoadFunc(handle, "kuvcr_get_version", &get_version) == 0) {
    ad->cr_version_query = 1;
    d->ident = kVelmorQuery;
    const ZPC_CR_VERSION *record = nullptr;
    // A release 8.2 gives kVelmor80, while 8.4 or 9.0 give kVelmor84. A major version below 8
    // keeps kVelmorQuery and leaves cr_newer at 0.
    if (size > 96 && reinterpret_cast<zpc_cr_get_version_f>(get_version)(&record) == 0 && record != nullptr) {
      if (record->major >= 8) {
        ad->cr_newer = 1;
        d->ident = record->major == 8 && record->minor < 4 ? kVelmor80 : kVelmor84;
      }
      // The version text is read only when the record's length exceeds 56. It is copied into the
      // adapter record, and the loader sees that the pointer already points there.
      if (record->length > 56 && record->version != nullptr) {
        snprintf(ad->product_version, sizeof ad->product_version, "%.159s", record->version);
        d->product_version = ad->product_version;
      }
    }
    // The directory call is used only for the trace.
    if (ZpcPDlLoadFunc(handle, "kuvcr_get_velmordir", &get_dir) == 0) {
      const char *source = nullptr, *dir = nullptr;
      reinterpret_cast<zpc_cr_get_velmordir_f>(get_dir)(&source, &dir);
      ZpcPDevTrace(1, "  VELMORDIR=\"%.128s\" (from %.128s)\n", dir != nullptr ? dir : "?? Unset ??",
                   source != nullptr ? source : "<unknown>");
    }
  } else if (ZpcPDlLoadFunc(handle, "velmor_module_init", &module_init) == 0) {
    ad->cr_newer = 1;
    d->ident = kVelmorOld;
  }
  return 0;
}

// A known id gives its name quoted and padded to seven columns: 2 gives "krb5" in quotes, three
// blanks, then " (0x0002)". An unknown id such as 7 gives "mid0007 (0x0007)". Only id % 10000 is
// shown, so 12345 prints as "mid2345 (0x0929)". A null buffer or zero capacity returns the buffer
// unchanged.
char *ZpcPMechPrefix(unsigned mech_id, char *buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return buffer;
  unsigned shown = mech_id % 10000;
  for (const MechName &m : known_mechs) {
    if (m.id == mech_id) {
      int pad = 7 - static_cast<int>(strlen(m.name));
      snprintf(buffer, capacity, "\"%.7s\"%.*s (0x%04x)", m.name, pad > 0 ? pad : 0, "       ", shown);
      return buffer;
    }
  }
  snprintf(buffer, capacity, "mid%04u (0x%04x)", shown, shown);
  return buffer;
}
