// Zpc adapter: names in their printable form and as ACL keys.

#include "krn/zpc/zpcxxall.h"

#include <stdlib.h>
#include <string.h>

#include "flat/kuvcoding.h"
#include "krn/zpc/zpcxxdl.h"
#include "krn/zpc/zpcxxthk.h"

namespace {

// Module name passed to every error and trace report raised in this file.
const char kModule[] = "zpcxxall.cpp";

// Keeps the calling-error and routine-error fields of a GSS-API major status and drops the
// supplementary-information bits. A status therefore counts as failed only when one of its upper
// 16 bits is set.
constexpr OM_uint32 kErrorBits = 0xFFFF0000u;

// Letters of the printable name types; 0 where a type has none.
const char kLetter[10] = {0, 'n', 'u', 0, 's', 'c', 'p', 'x', 'y', 'z'};

// Display labels indexed by name type, using the same indices as kLetter. Entry 0 doubles as the
// label for any type that is out of range.
const char *const kTypeName[10] = {"????",
                                   "native (NULL)",
                                   "USERNAME",
                                   "EXPORTED NAME",
                                   "HOSTBASED SERVICE NAME",
                                   "CNAME (DEPRECATED!)",
                                   "PRIVATE 1",
                                   "PRIVATE 2",
                                   "PRIVATE 3",
                                   "PRIVATE 4"};

// The process-wide records behind ZpcNameToAclKey and ZpcAclKeyToName.
ZPC_XPNAME conv_key_name;
// ZpcNameToAclKey and ZpcAclKeyToName return pointers into these records. A result stays valid
// only until the next call of the same conversion or ZpcPFreeConversionNames.
ZPC_XPNAME conv_print_name;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A token that claims the exported-name form of RFC 2743 (04 01, or 04 02
// with composite attributes as in RFC 6680) must be exactly as long as its
// length fields say: MIT krb5 aborts the process on bytes past the name.
bool exported_name_framed(const unsigned char *p, size_t n) {
  if (n < 2 || p[0] != 0x04 || (p[1] != 0x01 && p[1] != 0x02)) return true; // not that form: the mechanism judges
  if (n < 4) return false;
  // Example with 04 01: the OID-length bytes 00 02 give at = 6, and the four bytes there give the
  // name length, say 3. at then becomes 10 and then 13, so only a 13-byte token passes.
  size_t at = 4 + KuvGetBe16(p + 2);
  if (at + 4 > n) return false;
  size_t name = KuvGetBe32(p + at);
  at += 4;
  // The bound is compared against n - at rather than at + name, so a huge 32-bit length cannot
  // wrap the sum; at never exceeds n at this point.
  if (name > n - at) return false;
  at += name;
  if (p[1] == 0x02) {
    if (at + 4 > n) return false;
    size_t attrs = KuvGetBe32(p + at);
    at += 4;
    if (attrs > n - at) return false;
    at += attrs;
  }
  return at == n;
}

// Resolves a session's adapter index, falling back to adapter 0 when the index names no adapter.
unsigned adapter_or_zero(unsigned idx) { return ZpcPAdapter(idx) != nullptr ? idx : 0; }

// A null adapter, a null pointer or a null handle makes this a no-op. The handle is cleared
// afterwards, so a second call on it does nothing.
void release_name(ZPC_ADAPTER *ad, gss_name_t *name) {
  if (ad == nullptr || name == nullptr || *name == nullptr) return;
  OM_uint32 minor = 0;
  ZPC_GSS(ad, ZPC_F_RELEASE_NAME, gss_release_name_f)(&minor, name);
  *name = nullptr;
}

// A buffer with no value is left alone. After release the descriptor is reset to empty, so a
// repeated call does nothing.
void release_buffer(ZPC_ADAPTER *ad, gss_buffer_desc *buffer) {
  if (buffer->value == nullptr) return;
  OM_uint32 minor = 0;
  ZPC_GSS(ad, ZPC_F_RELEASE_BUFFER, gss_release_buffer_f)(&minor, buffer);
  buffer->value = nullptr;
  buffer->length = 0;
}

// Reports a printable-name parse failure carrying the text exactly as the caller passed it, before
// trimming.
void parse_error(ZPC_HDL session, int code, const char *caller, const char *text, size_t length) {
  ZpcPErrFunc(session, nullptr, code, caller, nullptr, 0, 0, "ZpcPImportPrName() parsing error", "name", text,
              length, kModule, __LINE__, ZPC_EF_TRACE | ZPC_EF_TEXT);
}

// Reports a failure on a record, quoting its printable form bounded by ZPC_PRINTNAME_MAX. With no
// record, the quoted text is empty.
void name_failure(ZPC_HDL session, ZPC_ADAPTER *ad, int code, const char *caller, const char *gss_func,
                  OM_uint32 major, OM_uint32 minor, const char *message, const ZPC_XPNAME *record) {
  const char *text = record != nullptr ? record->print : "";
  ZpcPErrFunc(session, ad, code, caller, gss_func, major, minor, message, "name", text, strnlen(text, ZPC_PRINTNAME_MAX),
              kModule, __LINE__, ZPC_EF_TRACE | ZPC_EF_TEXT);
}

} // namespace

const char *ZpcINTName(unsigned type) { return type < 10 ? kTypeName[type] : kTypeName[0]; }

// Trims blanks from both ends and removes at most one pair of matching outer quotes. It returns
// the new length and stores the offset of the first kept character in *start; blanks just inside
// the quotes go too. Example: "  'abc' " (8 chars) loses two leading blanks, one trailing blank,
// then the quotes, giving start 3 and length 3. The loop stops at length 1, so the last character
// is never removed.
size_t ZpcPStripQuotesTrBlanks(const char *text, size_t length, size_t *start) {
  size_t from = 0;
  bool unquoted = false;
  while (length > 1) {
    if (is_blank(text[from])) {
      ++from;
      --length;
    } else if (is_blank(text[from + length - 1])) {
      --length;
    } else if (!unquoted && (text[from] == '"' || text[from] == '\'') && text[from + length - 1] == text[from]) {
      unquoted = true;
      ++from;
      length -= 2;
    } else {
      break;
    }
  }
  *start = from;
  return length;
}

// Fills one half of a record. Type 3 builds the ACL key and leaves the printable form untouched;
// every other accepted type builds the printable form and leaves the key untouched.
int ZpcPSetName(unsigned type, unsigned adapter, const void *bytes, size_t length, ZPC_XPNAME *record) {
  static const char kCaller[] = "ZpcPSetName";
  // A zero-length input may come with a null pointer; any other length needs bytes.
  if (record == nullptr || (length != 0 && bytes == nullptr)) return ZPCERR_INTERNAL;
  if (type == 3) {
    // The key is the 2-byte big-endian mechanism id, then the exported name, plus a NUL not
    // counted in aclkey_len. Example: a 10-byte name allocates 13 bytes and records aclkey_len 12,
    // with the name at offset 2.
    if (length + 2 > ZPC_ACLKEY_MAX) return ZPCERR_NAME_TOO_LONG;
    if (length == 0) ZpcPDevTrace(1, "%.32s(): setting an empty name? expect trouble!\n", kCaller);
    ZPC_ADAPTER *ad = ZpcPAdapter(adapter);
    // With no adapter at that index, the key is written with mechanism id 0.
    unsigned mech_id = ad != nullptr ? ad->desc.mech_id : 0;
    unsigned char *key = static_cast<unsigned char *>(malloc(length + 3));
    if (key == nullptr) return ZPCERR_NO_RESOURCE;
    KuvPutBe16(key, static_cast<uint16_t>(mech_id));
    if (length != 0) memcpy(key + 2, bytes, length);
    key[length + 2] = 0;
    // The old key is freed only after the new one is allocated, so a failed allocation leaves the
    // record as it was.
    free(record->aclkey);
    record->aclkey = key;
    record->aclkey_len = static_cast<uint16_t>(length + 2);
    record->name_offset = 2;
    record->aclkey_type = 3;
    record->idx = static_cast<uint16_t>(adapter);
    return 0;
  }
  // Type 5 has a letter but is refused, as are type 0 and anything above 9.
  if (type == 0 || type == 5 || type > 9) return ZPCERR_INVALID_NAMETYPE;
  char prefix[16];
  // The prefix comes from the record's mech_given and alias_form flags as they stand at this call.
  if (!record->mech_given) {
    strcpy(prefix, ":");
  } else if (record->alias_form) {
    strcpy(prefix, "/velmor:");
  } else {
    ZPC_ADAPTER *ad = ZpcPAdapter(adapter);
    // Mechanism names are cut to eight characters, which together with the slash, colon and NUL
    // fits the 16-byte prefix.
    snprintf(prefix, sizeof prefix, "/%.8s:", ad != nullptr ? ad->mech_name : "");
  }
  size_t prefix_len = strlen(prefix);
  // Room is needed for the letter, the prefix, the name and the NUL. Example: letter 'u', prefix
  // "/abc:" and name "alice" give print "u/abc:alice" with text_offset 6, which is 12 bytes with
  // the terminator.
  if (prefix_len + length + 2 > ZPC_PRINTNAME_MAX) return ZPCERR_NAME_TOO_LONG;
  record->print[0] = kLetter[type];
  memcpy(record->print + 1, prefix, prefix_len);
  if (length != 0) memcpy(record->print + 1 + prefix_len, bytes, length);
  record->print[1 + prefix_len + length] = '\0';
  record->text_offset = static_cast<uint16_t>(prefix_len + 1);
  record->print_type = type;
  record->idx = static_cast<uint16_t>(adapter);
  return 0;
}

// Parses the printable form: a type letter, then either ':' or '/mech:', then the name, as in
// "u:alice" or "u/abc:alice". The record is freed first, so any failure leaves it empty with an
// undecided index.
int ZpcPImportPrName(ZPC_HDL session, const char *caller, const char *text, size_t length, ZPC_XPNAME *record) {
  if (record == nullptr || text == nullptr) return ZPCERR_INTERNAL;
  if (caller == nullptr) caller = "ZpcPImportPrName";
  ZpcPFreeName(record);
  record->idx = ZPC_IDX_UNDECIDED;
  // A zero length means the text is NUL-terminated.
  if (length == 0) length = strlen(text);
  const char *given = text;
  size_t given_len = length;
  size_t start = 0;
  length = ZpcPStripQuotesTrBlanks(text, length, &start);
  text += start;
  // Fewer than two characters after trimming cannot hold both a letter and a separator.
  if (length < 2) {
    parse_error(session, ZPCERR_BAD_NT_PREFIX, caller, given, given_len);
    return ZPCERR_BAD_NT_PREFIX;
  }
  // Without a named mechanism, the session's adapter is used, or adapter 0 when there is no
  // session.
  unsigned adapter = session != nullptr ? adapter_or_zero(session->idx) : 0;
  bool mech_given = false;
  bool alias = false;
  size_t name_at;
  if (text[1] == ':') {
    name_at = 2;
  } else if (text[1] == '/' && length > 2) {
    const char *colon = static_cast<const char *>(memchr(text + 2, ':', length - 2));
    if (colon == nullptr) {
      parse_error(session, ZPCERR_BAD_MECH_PREFIX, caller, given, given_len);
      return ZPCERR_BAD_MECH_PREFIX;
    }
    size_t mech_len = static_cast<size_t>(colon - (text + 2));
    // name_at skips the letter, the slash, the mechanism and the colon, so "u/abc:alice" gives
    // mech_len 3 and name_at 6. An empty mechanism ("u/:alice") keeps the default adapter and
    // leaves mech_given false.
    name_at = mech_len + 3;
    if (mech_len != 0) {
      int found = -1;
      for (int i = 0; i < zpc_ads_count && found < 0; ++i) {
        ZPC_ADAPTER *ad = ZpcPAdapter(static_cast<unsigned>(i));
        if (ad == nullptr) continue;
        if (strnlen(ad->mech_name, sizeof ad->mech_name) == mech_len && memcmp(ad->mech_name, text + 2, mech_len) == 0)
          found = i;
      }
      // "velmor" is accepted as a mechanism name even when no adapter carries it. It selects the
      // first adapter whose mech_id is 3 and marks the record as written in that alias form.
      if (found < 0 && mech_len == 6 && memcmp(text + 2, "velmor", 6) == 0) {
        for (int i = 0; i < zpc_ads_count && found < 0; ++i) {
          ZPC_ADAPTER *ad = ZpcPAdapter(static_cast<unsigned>(i));
          if (ad != nullptr && ad->desc.mech_id == 3) found = i;
        }
        alias = found >= 0;
      }
      if (found < 0) {
        parse_error(session, ZPCERR_UNKNOWN_MECH, caller, given, given_len);
        return ZPCERR_UNKNOWN_MECH;
      }
      adapter = static_cast<unsigned>(found);
      mech_given = true;
      // Only a named mechanism is checked for an empty name here; "u:" reaches ZpcPSetName with a
      // zero length.
      if (name_at >= length) {
        parse_error(session, ZPCERR_INVALID_NAME, caller, given, given_len);
        return ZPCERR_INVALID_NAME;
      }
    }
  } else {
    parse_error(session, ZPCERR_BAD_NT_PREFIX, caller, given, given_len);
    return ZPCERR_BAD_NT_PREFIX;
  }
  ZPC_ADAPTER *ad = ZpcPAdapter(adapter);
  unsigned type = 0;
  // A letter selects a type only if the chosen adapter has a name-type OID for it. Otherwise type
  // stays 0, ZpcPSetName refuses it, and the refusal is reported as a parse error.
  for (unsigned t = 1; t <= 9 && type == 0; ++t) {
    // Types without a letter (the exported name) are never written as text.
    if (t == 5 || kLetter[t] == 0 || kLetter[t] != text[0]) continue;
    if (ad != nullptr && ad->name_types[t] != nullptr) type = t;
  }
  int rc = ZpcPSetName(type, adapter, text + name_at, length - name_at, record);
  if (rc != 0) {
    parse_error(session, rc, caller, given, given_len);
    return rc;
  }
  record->mech_given = mech_given ? 1 : 0;
  record->alias_form = alias ? 1 : 0;
  return 0;
}

// Accepts a key in the layout ZpcPSetName builds: a 2-byte big-endian mechanism id followed by the
// exported name token. The result is built in a temporary and replaces the record only once every
// check passes, so a refused key leaves the record untouched.
int ZpcPImportAclKey(ZPC_HDL session, ZPC_XPNAME *record, const unsigned char *bytes, size_t length) {
  static const char kCaller[] = "ZpcPImportAclKey";
  if (record == nullptr) return ZPCERR_INTERNAL;
  if (bytes == nullptr || length < 2) {
    ZpcPErrFunc(session, nullptr, ZPCERR_INVALID_NAME, kCaller, nullptr, 0, 0, "ACL key too short", "aclkey", bytes,
                bytes != nullptr ? length : 0, kModule, __LINE__, ZPC_EF_TRACE);
    return ZPCERR_INVALID_NAME;
  }
  unsigned mech_id = KuvGetBe16(bytes);
  int found = -1;
  // The first adapter with a matching mechanism id wins.
  for (int i = 0; i < zpc_ads_count && found < 0; ++i) {
    ZPC_ADAPTER *ad = ZpcPAdapter(static_cast<unsigned>(i));
    if (ad != nullptr && ad->desc.mech_id == mech_id) found = i;
  }
  if (found < 0) {
    ZpcPErrFunc(session, nullptr, ZPCERR_UNKNOWN_MECH, kCaller, nullptr, 0, 0, "ACL key of an unknown mechanism",
                "aclkey", bytes, length, kModule, __LINE__, ZPC_EF_TRACE);
    return ZPCERR_UNKNOWN_MECH;
  }
  // Checking the framing here keeps a key with trailing or missing bytes from ever reaching
  // gss_import_name.
  if (!exported_name_framed(bytes + 2, length - 2)) {
    ZpcPErrFunc(session, nullptr, ZPCERR_INVALID_NAME, kCaller, nullptr, 0, 0, "ACL key with a malformed exported name",
                "aclkey", bytes, length, kModule, __LINE__, ZPC_EF_TRACE);
    return ZPCERR_INVALID_NAME;
  }
  ZPC_XPNAME temp = {};
  int rc = ZpcPSetName(3, static_cast<unsigned>(found), bytes + 2, length - 2, &temp);
  if (rc != 0) {
    ZpcPErrFunc(session, nullptr, rc, kCaller, nullptr, 0, 0, "ACL key refused", "aclkey", bytes, length, kModule,
                __LINE__, ZPC_EF_TRACE);
    return rc;
  }
  ZpcPFreeName(record);
  *record = temp;
  return 0;
}

// Returns the name as bytes for gss_import_name, preferring the ACL key over the printable form.
// The bytes point into the record, so they live only as long as it does. The OID comes from the
// adapter's table for that type and is null for a type the adapter lacks.
int ZpcPGetName(const ZPC_XPNAME *record, const void **bytes, size_t *length, gss_OID *type_oid, unsigned *type,
                unsigned *adapter) {
  unsigned idx = record->idx;
  // An index that names no adapter is traced and replaced by adapter 0, which is also what
  // *adapter reports.
  if (ZpcPAdapter(idx) == nullptr) {
    ZpcPDevTrace(1, "ZpcPGetName(): Bug? invalid p_id->idx (%d)\n", static_cast<int>(record->idx));
    idx = 0;
  }
  ZPC_ADAPTER *ad = ZpcPAdapter(idx);
  if (record->aclkey != nullptr && record->aclkey_type == 3) {
    *bytes = record->aclkey + record->name_offset;
    *length = record->aclkey_len - record->name_offset;
    *type = 3;
  } else if (record->print_type != 0) {
    *bytes = record->print + record->text_offset;
    *length = strlen(record->print + record->text_offset);
    *type = record->print_type;
  } else {
    return ZPCERR_INTERNAL;
  }
  *type_oid = ad != nullptr && *type < 10 ? ad->name_types[*type] : nullptr;
  *adapter = idx;
  return 0;
}

// Turns a record into a GSS-API name on the record's adapter. A record holding neither form yields
// no name and success, and binds the record to the session's adapter. On every failure *name stays
// null.
int ZpcPGSSImportName(ZPC_HDL session, ZPC_XPNAME *record, gss_name_t *name, unsigned *adapter) {
  static const char kCaller[] = "ZpcPGSSImportName";
  *name = nullptr;
  if (record->aclkey == nullptr && record->print_type == 0) {
    *adapter = session != nullptr ? adapter_or_zero(session->idx) : 0;
    record->idx = static_cast<uint16_t>(*adapter);
    return 0;
  }
  const void *bytes = nullptr;
  size_t length = 0;
  gss_OID oid = nullptr;
  unsigned type = 0;
  int rc = ZpcPGetName(record, &bytes, &length, &oid, &type, adapter);
  ZPC_ADAPTER *ad = ZpcPAdapter(*adapter);
  if (rc != 0 || ad == nullptr) {
    ZpcPDevTraceErr(kModule, __LINE__, "%.32s(): record without a name", kCaller);
    return ZPCERR_INTERNAL;
  }
  // Exported names are checked again here, because ZpcPSetName stores keys without checking their
  // framing.
  if (type == 3 && !exported_name_framed(static_cast<const unsigned char *>(bytes), length)) {
    ZpcPErrFunc(session, ad, ZPCERR_INVALID_NAME, kCaller, nullptr, 0, 0, "Malformed exported name", "name", bytes,
                length, kModule, __LINE__, ZPC_EF_TRACE);
    return ZPCERR_INVALID_NAME;
  }
  OM_uint32 minor = 0;
  gss_buffer_desc in = {length, const_cast<void *>(bytes)};
  gss_name_t raw = nullptr;
  OM_uint32 major = ZPC_GSS(ad, ZPC_F_IMPORT_NAME, gss_import_name_f)(&minor, &in, oid, &raw);
  const char *func = "gss_import_name";
  // Printable names are canonicalised for the adapter's mechanism, while an exported name is
  // passed on as imported. The uncanonicalised name is released whether or not canonicalisation
  // succeeds.
  if ((major & kErrorBits) == 0 && type != 3) {
    gss_name_t canon = nullptr;
    major = ZPC_GSS(ad, ZPC_F_CANONICALIZE_NAME, gss_canonicalize_name_f)(&minor, raw, ad->mech, &canon);
    func = "gss_canonicalize_name";
    release_name(ad, &raw);
    raw = canon;
  }
  // func names the last GSS call made, so the report points at import or at canonicalisation. The
  // text flag is set only for printable input, since key bytes are binary.
  if ((major & kErrorBits) != 0 || raw == nullptr) {
    release_name(ad, &raw);
    bool text = type != 3;
    ZpcPErrFunc(session, ad, ZPCERR_GSSAPI, kCaller, func, major, minor, "Import of a name failed", "name", bytes,
                length, kModule, __LINE__, ZPC_EF_TRACE | (text ? ZPC_EF_TEXT : 0));
    return ZPCERR_GSSAPI;
  }
  *name = raw;
  return 0;
}

// Fills the record's printable form from a GSS name: it displays the name, maps the returned
// name-type OID to a type, then stores the result through ZpcPSetName. The ACL key is left
// untouched.
int ZpcPDisplayGSSName(ZPC_HDL session, unsigned adapter, gss_name_t name, ZPC_XPNAME *record) {
  static const char kCaller[] = "ZpcPDisplayGSSName";
  ZPC_ADAPTER *ad = ZpcPAdapter(adapter);
  if (name == nullptr || ad == nullptr) {
    ZpcPDevTrace(1, "%.32s(): Huh? Got a NULL name!\n", kCaller);
    return ZPCERR_INTERNAL;
  }
  OM_uint32 minor = 0;
  gss_buffer_desc text = {0, nullptr};
  gss_OID oid = nullptr;
  OM_uint32 major = ZPC_GSS(ad, ZPC_F_DISPLAY_NAME, gss_display_name_f)(&minor, name, &text, &oid);
  if ((major & kErrorBits) != 0) {
    name_failure(session, ad, ZPCERR_GSSAPI, kCaller, "gss_display_name", major, minor,
                 "Conversion to printable name failed", record);
    release_buffer(ad, &text);
    return ZPCERR_GSSAPI;
  }
  // Traces quote at most 260 characters of the displayed name.
  int shown = static_cast<int>(text.length < 260 ? text.length : 260);
  const char *chars = static_cast<const char *>(text.value);
  int rc = 0;
  if (text.value == nullptr || text.length == 0) {
    ZpcPDevTrace(1, "%.32s(): Huh? no printable name!\n", kCaller);
    rc = ZPCERR_STRANGE_GSSAPI;
  } else if (oid == nullptr) {
    ZpcPDevTrace(1, "%.32s(): Huh? no nametype OID for '%.*s'!\n", kCaller, shown, chars);
    rc = ZPCERR_STRANGE_GSSAPI;
  } else {
    // Only these types can come back, and the first one whose OID matches wins. Types 1, 3 and 5
    // are never chosen, so a display returning one of their OIDs fails as unrecognised.
    static const unsigned kTypes[] = {2, 4, 6, 7, 8, 9};
    unsigned type = 0;
    for (unsigned t : kTypes) {
      if (ad->name_types[t] != nullptr && ZpcPCompareOID(ad->name_types[t], oid)) {
        type = t;
        break;
      }
    }
    if (type == 0) {
      ZpcPDevTrace(1, "%.32s(): Huh? Unregcognized nametype OID for '%.*s'!\n", kCaller, shown, chars);
      rc = ZPCERR_STRANGE_GSSAPI;
    } else {
      rc = ZpcPSetName(type, adapter, chars, text.length, record);
      if (rc != 0) ZpcPDevTrace(1, "%.32s(): name too long: '%.*s'\n", kCaller, shown, chars);
    }
  }
  // Every failure after the display call ends in this one report, and the text buffer is released
  // on every path.
  if (rc != 0)
    ZpcPErrFunc(session, ad, rc, kCaller, "gss_display_name", 0, 0, "Conversion to printable name failed", nullptr,
                nullptr, 0, kModule, __LINE__, ZPC_EF_TRACE);
  release_buffer(ad, &text);
  return rc;
}

// Sets the record's ACL key from a GSS name through gss_export_name, optionally canonicalising
// first and optionally refreshing the printable form from the same name. The old key is dropped
// before any call, so on failure the record has no key.
int ZpcPExportGSSName(ZPC_HDL session, unsigned adapter, gss_name_t name, ZPC_XPNAME *record, int canonicalise,
                      int display) {
  static const char kCaller[] = "ZpcPExportGSSName";
  ZPC_ADAPTER *ad = ZpcPAdapter(adapter);
  if (ad == nullptr || name == nullptr) return ZPCERR_INTERNAL;
  free(record->aclkey);
  record->aclkey = nullptr;
  record->aclkey_len = 0;
  record->aclkey_type = 0;
  OM_uint32 minor = 0;
  gss_name_t canon = nullptr;
  if (canonicalise) {
    OM_uint32 major = ZPC_GSS(ad, ZPC_F_CANONICALIZE_NAME, gss_canonicalize_name_f)(&minor, name, ad->mech, &canon);
    if ((major & kErrorBits) != 0) {
      release_name(ad, &canon);
      name_failure(session, ad, ZPCERR_GSSAPI, kCaller, "gss_canonicalize_name", major, minor,
                   "Canonicalisation of a name failed", record);
      return ZPCERR_GSSAPI;
    }
    // From here on, the canonical name is used for both export and display. The caller's name is
    // never released here; only canon is, at the end.
    name = canon;
  }
  gss_buffer_desc out = {0, nullptr};
  OM_uint32 major = ZPC_GSS(ad, ZPC_F_EXPORT_NAME, gss_export_name_f)(&minor, name, &out);
  int rc = 0;
  if ((major & kErrorBits) != 0) {
    name_failure(session, ad, ZPCERR_GSSAPI, kCaller, "gss_export_name", major, minor, "Export of a name failed",
                 record);
    rc = ZPCERR_GSSAPI;
  } else {
    rc = ZpcPSetName(3, adapter, out.value, out.length, record);
    if (rc != 0)
      name_failure(session, ad, rc, kCaller, nullptr, 0, 0, "Exported name refused", record);
  }
  release_buffer(ad, &out);
  // The display runs only after a successful export, and it sees the canonical name when
  // canonicalise is set.
  if (rc == 0 && display) rc = ZpcPDisplayGSSName(session, adapter, name, record);
  release_name(ad, &canon);
  return rc;
}

// Sets a record from user input in either form through a full GSS round trip: parse,
// gss_import_name, then export with display. On success the record holds both the ACL key and the
// printable form the mechanism produced. The work happens on a temporary that replaces the record
// only on success.
int ZpcPSetNewName(ZPC_HDL session, ZPC_XPNAME *record, const void *input, size_t length, int is_aclkey) {
  if (record == nullptr) return ZPCERR_INTERNAL;
  const char *text = static_cast<const char *>(input);
  // Empty input clears the record: a zero length with null or empty text, or any zero-length key.
  // With two or more adapters the index is left undecided; otherwise it is 0.
  if (length == 0 && (text == nullptr || is_aclkey || text[0] == '\0')) {
    ZpcPFreeName(record);
    record->idx = zpc_ads_count >= 2 ? ZPC_IDX_UNDECIDED : 0;
    return 0;
  }
  if (!is_aclkey) {
    if (length == 0) length = strlen(text);
    // Text starting with the bytes 04 01 is handed to ZpcPImportAclKey, which reads its first two
    // bytes as the mechanism id.
    if (length > 2 && text[0] == 0x04 && text[1] == 0x01) is_aclkey = 1;
  }
  ZPC_XPNAME temp = {};
  int rc = is_aclkey ? ZpcPImportAclKey(session, &temp, static_cast<const unsigned char *>(input), length)
                     : ZpcPImportPrName(session, nullptr, text, length, &temp);
  gss_name_t name = nullptr;
  unsigned adapter = 0;
  if (rc == 0) rc = ZpcPGSSImportName(session, &temp, &name, &adapter);
  if (rc == 0) rc = ZpcPExportGSSName(session, adapter, name, &temp, 0, 1);
  // Runs on every path; release_name ignores a null adapter or a null name.
  release_name(ZpcPAdapter(adapter), &name);
  if (rc != 0) {
    ZpcPFreeName(&temp);
    return rc;
  }
  ZpcPFreeName(record);
  *record = temp;
  return 0;
}

// Acquires credentials for the record, reads back their own name, and stores it canonicalised as
// both the ACL key and the printable form. *lifetime is 0 unless the inquiry succeeds. After
// acquisition succeeds, the credential handle is released on every path.
int ZpcPNameFromCred(ZPC_HDL session, ZPC_XPNAME *record, gss_cred_usage_t usage, OM_uint32 *lifetime) {
  static const char kCaller[] = "ZpcPNameFromCred";
  if (lifetime != nullptr) *lifetime = 0;
  gss_cred_id_t cred = nullptr;
  int rc = ZpcPAcquireCred(session, record, usage, 0, &cred, nullptr);
  if (rc != 0) return rc;
  // The adapter is taken from record->idx as it stands after ZpcPAcquireCred returns.
  unsigned adapter = record->idx;
  ZPC_ADAPTER *ad = ZpcPAdapter(adapter);
  if (ad == nullptr) {
    ZpcPDevTrace(1, "%s(): Uh-oh -- p_id->idx(%d) > zpc_ads_count(%d) !?\n", kCaller, static_cast<int>(adapter),
                 zpc_ads_count);
    // The credentials came from the adapter a bad index stands for: the first.
    OM_uint32 minor = 0;
    if (ZPC_ADAPTER *first = ZpcPAdapter(0)) ZPC_GSS(first, ZPC_F_RELEASE_CRED, gss_release_cred_f)(&minor, &cred);
    return ZPCERR_INTERNAL;
  }
  const char *usage_text = usage == GSS_C_INITIATE ? "initiating " : usage == GSS_C_ACCEPT ? "accepting " : "";
  const char *whose = record->aclkey == nullptr && record->print_type == 0 ? "default " : "";
  OM_uint32 minor = 0;
  OM_uint32 major;
  char message[80];
  gss_name_t own = nullptr;
  OM_uint32 life = 0;
  gss_cred_usage_t got_usage = 0;
  major = ZPC_GSS(ad, ZPC_F_INQUIRE_CRED, gss_inquire_cred_f)(&minor, cred, &own, &life, &got_usage, nullptr);
  // An expired-credentials status is accepted like success; the name and lifetime are taken as
  // returned.
  if ((major & kErrorBits) == 0 || (major & kErrorBits) == GSS_S_CREDENTIALS_EXPIRED) {
    rc = own != nullptr ? ZpcPExportGSSName(session, adapter, own, record, 1, 1) : ZPCERR_STRANGE_GSSAPI;
    if (lifetime != nullptr) *lifetime = life;
  } else {
    // The 80-byte buffer holds the fixed text plus the two parts, each bounded to 16 characters.
    snprintf(message, sizeof message, "Could't inquire %.16s%.16scredentials%.8s\n", whose, usage_text, "");
    name_failure(session, ad, ZPCERR_GSSAPI, kCaller, "gss_inquire_cred", major, minor, message, record);
    rc = ZPCERR_GSSAPI;
  }
  release_name(ad, &own);
  ZPC_GSS(ad, ZPC_F_RELEASE_CRED, gss_release_cred_f)(&minor, &cred);
  return rc;
}

// Two names are equal only if both hold type-3 ACL keys with identical bytes, mechanism id prefix
// included. The same exported name under different mechanisms therefore compares unequal. *equal
// is 0 on any error.
int ZpcPCompareXPName(const ZPC_XPNAME *a, const ZPC_XPNAME *b, int *equal) {
  static const char kCaller[] = "ZpcPCompareXPName";
  *equal = 0;
  if (a == nullptr || b == nullptr || a->aclkey == nullptr || b->aclkey == nullptr) {
    ZpcPDevTrace(1, "%.32s(): Bug?! defect xp_name\n", kCaller);
    return ZPCERR_INTERNAL;
  }
  if (a->aclkey_type != 3 || b->aclkey_type != 3) {
    ZpcPDevTrace(1, "%.32s(): Bug?! incomparable names!\n", kCaller);
    return ZPCERR_INTERNAL;
  }
  *equal = a->aclkey_len == b->aclkey_len && memcmp(a->aclkey, b->aclkey, a->aclkey_len) == 0;
  return 0;
}

// Deep copy: the key is duplicated with its trailing NUL (aclkey_len + 1 bytes, as ZpcPSetName
// allocates). The destination is freed only after the allocation succeeds, so a failure leaves it
// unchanged.
int ZpcPCopyID(ZPC_XPNAME *destination, const ZPC_XPNAME *source) {
  ZPC_XPNAME copy = *source;
  if (source->aclkey != nullptr) {
    copy.aclkey = static_cast<unsigned char *>(malloc(source->aclkey_len + 1u));
    if (copy.aclkey == nullptr) return ZPCERR_NO_RESOURCE;
    memcpy(copy.aclkey, source->aclkey, source->aclkey_len + 1u);
  }
  ZpcPFreeName(destination);
  *destination = copy;
  return 0;
}

// Drops only the ACL key fields; the printable form and the index stay as they were.
void ZpcPFreeXPName(ZPC_XPNAME *record) {
  if (record == nullptr) return;
  free(record->aclkey);
  record->aclkey = nullptr;
  record->aclkey_type = 0;
  record->aclkey_len = 0;
  record->name_offset = 0;
}

// Frees the results held for the public conversions, which invalidates any pointers those calls
// returned.
void ZpcPFreeConversionNames(void) {
  ZpcPFreeName(&conv_key_name);
  ZpcPFreeName(&conv_print_name);
}

// ---- public conversions ------------------------------------------------------------

namespace {

// "Not initialised" takes precedence over "no security available".
int available() {
  if (!zpc_initialised) return ZPCERR_INIT_FIRST;
  if (!zpc_available) return ZPCERR_NO_SEC;
  return 0;
}

// Converts printable text to an ACL key held in conv_key_name. The outputs are cleared first, so
// they are null and 0 on every error, and the default session's error count is reset for each
// conversion.
int name_to_key(const char *caller, const char *name, const unsigned char **key, size_t *length) {
  if (key != nullptr) *key = nullptr;
  if (length != nullptr) *length = 0;
  int rc = available();
  if (rc != 0) return rc;
  // An empty name is refused here, although ZpcPSetNewName would treat it as a request to clear
  // the record.
  if (name == nullptr || name[0] == '\0' || key == nullptr || length == nullptr) return ZPCERR_FUNC_ARGS;
  ZPC_HDL def = ZpcPSession(nullptr);
  if (def != nullptr) def->err_count = 0;
  ZpcPFreeName(&conv_key_name);
  rc = ZpcPSetNewName(def, &conv_key_name, name, 0, 0);
  (void)caller;
  if (rc != 0) return rc;
  *key = conv_key_name.aclkey;
  *length = conv_key_name.aclkey_len;
  return 0;
}

// Mirror of name_to_key for keys. The returned text is the record's whole printable form,
// including the letter and the mechanism prefix.
int key_to_name(const unsigned char *key, size_t length, const char **name) {
  if (name != nullptr) *name = nullptr;
  int rc = available();
  if (rc != 0) return rc;
  if (key == nullptr || length == 0 || name == nullptr) return ZPCERR_FUNC_ARGS;
  ZPC_HDL def = ZpcPSession(nullptr);
  if (def != nullptr) def->err_count = 0;
  ZpcPFreeName(&conv_print_name);
  rc = ZpcPSetNewName(def, &conv_print_name, key, length, 1);
  if (rc != 0) return rc;
  *name = conv_print_name.print;
  return 0;
}

const unsigned kNameKinds = ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_IN) | ZPC_AP(1, ZPC_AP_OUT);
const unsigned kKeyKinds = ZPC_AP(0, ZPC_AP_IN) | ZPC_AP(1, ZPC_AP_TEXT | ZPC_AP_OUT);

} // namespace

// The lock spans both the conversion and the trace, because the returned pointer refers to the
// shared conv_key_name.
int ZpcNameToAclKey(const char *name, const unsigned char **aclkey, size_t *length) {
  static const char kCaller[] = "ZpcNameToAclKey";
  ZpcPLock();
  int rc = name_to_key(kCaller, name, aclkey, length);
  ZpcPApiTrace(ZpcPSession(nullptr), kCaller, rc, kNameKinds, "name   ", name, 0, "aclkey ", nullptr,
               rc == 0 ? *length : 0, nullptr, nullptr, 0);
  ZpcPUnlock();
  return rc;
}

// Copies the key into the caller's buffer, which is zeroed first so that an error leaves it all
// zero. When the buffer is missing, the initialisation state is reported before the argument
// error; otherwise name_to_key checks it.
int ZpcNameToAclKey_r(const char *name, unsigned char *buffer, size_t capacity, size_t *length) {
  static const char kCaller[] = "ZpcNameToAclKey_r";
  if (buffer != nullptr && capacity != 0) memset(buffer, 0, capacity);
  if (length != nullptr) *length = 0;
  ZpcPLock();
  const unsigned char *key = nullptr;
  size_t key_len = 0;
  int rc = buffer == nullptr || capacity == 0 ? available() : 0;
  if (rc == 0) rc = buffer == nullptr || capacity == 0 || length == nullptr ? ZPCERR_FUNC_ARGS : 0;
  if (rc == 0) rc = name_to_key(kCaller, name, &key, &key_len);
  // Exactly key_len bytes are copied, so a capacity equal to key_len suffices; the earlier memset
  // zero-fills the rest.
  if (rc == 0 && key_len > capacity) rc = ZPCERR_BUFFER_TOO_SMALL;
  if (rc == 0) {
    memcpy(buffer, key, key_len);
    *length = key_len;
  }
  ZpcPApiTrace(ZpcPSession(nullptr), kCaller, rc,
               kNameKinds | ZPC_AP(2, ZPC_AP_NUM | ZPC_AP_IN), "name   ", name, 0, "aclkey ", nullptr, key_len,
               "buf_max", "%lu", capacity);
  ZpcPUnlock();
  return rc;
}

// The returned text points into conv_print_name and lasts until the next conversion of this kind.
int ZpcAclKeyToName(const unsigned char *aclkey, size_t length, const char **name) {
  static const char kCaller[] = "ZpcAclKeyToName";
  ZpcPLock();
  int rc = key_to_name(aclkey, length, name);
  ZpcPApiTrace(ZpcPSession(nullptr), kCaller, rc, kKeyKinds, "aclkey ", aclkey, length, "name   ",
               rc == 0 ? *name : nullptr, 0, nullptr, nullptr, 0);
  ZpcPUnlock();
  return rc;
}

int ZpcAclKeyToName_r(const unsigned char *aclkey, size_t length, char *buffer, size_t capacity) {
  static const char kCaller[] = "ZpcAclKeyToName_r";
  if (buffer != nullptr && capacity != 0) memset(buffer, 0, capacity);
  ZpcPLock();
  const char *name = nullptr;
  int rc = buffer == nullptr || capacity == 0 ? available() : 0;
  if (rc == 0) rc = buffer == nullptr || capacity == 0 ? ZPCERR_FUNC_ARGS : 0;
  if (rc == 0) rc = key_to_name(aclkey, length, &name);
  // The copy includes the NUL, so capacity must exceed the text length: an 11-character name needs
  // at least 12 bytes.
  if (rc == 0 && strlen(name) >= capacity) rc = ZPCERR_BUFFER_TOO_SMALL;
  if (rc == 0) memcpy(buffer, name, strlen(name) + 1);
  ZpcPApiTrace(ZpcPSession(nullptr), kCaller, rc, kKeyKinds | ZPC_AP(2, ZPC_AP_NUM | ZPC_AP_IN), "aclkey ", aclkey,
               length, "name   ", rc == 0 ? buffer : nullptr, 0, "buf_max", "%lu", capacity);
  ZpcPUnlock();
  return rc;
}
