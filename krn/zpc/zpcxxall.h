// Zpc adapter: the two forms of a name, the printable one ("p:CN=server",
// "p/krb5:user1") and the ACL key (two bytes of mechanism id followed by the
// mechanism's exported name), and the conversions between them. Every name
// passes through the mechanism so that both forms are its canonical ones.
#pragma once

#include <stddef.h>

#include "flat/kuvdefs.h"
#include "krn/zpc/zpcgss.h"
#include "krn/zpc/zpcxx.h"

#define ZPC_ACLKEY_MAX 1023

KUV_BEGIN_C

// ---- public conversions --------------------------------------------------------

// The key stays in a process-wide record until the next call.
KUV_MACOS_API int ZpcNameToAclKey(const char *name, const unsigned char **aclkey, size_t *length);
KUV_MACOS_API int ZpcNameToAclKey_r(const char *name, unsigned char *buffer, size_t capacity, size_t *length);
// The name stays in a second process-wide record until the next call.
KUV_MACOS_API int ZpcAclKeyToName(const unsigned char *aclkey, size_t length, const char **name);
KUV_MACOS_API int ZpcAclKeyToName_r(const unsigned char *aclkey, size_t length, char *buffer, size_t capacity);

// ---- inside the adapter ----------------------------------------------------------

// The text of a name type, "????" for others.
const char *ZpcINTName(unsigned type);
// Drops blanks at both ends and one pair of matching quotes; the length left.
size_t ZpcPStripQuotesTrBlanks(const char *text, size_t length, size_t *start);
// Both forms from a printable name or an ACL key; empty input: the
// mechanism's default credentials. The record is unchanged on failure.
int ZpcPSetNewName(ZPC_HDL session, ZPC_XPNAME *record, const void *input, size_t length, int is_aclkey);
int ZpcPImportPrName(ZPC_HDL session, const char *caller, const char *text, size_t length, ZPC_XPNAME *record);
int ZpcPImportAclKey(ZPC_HDL session, ZPC_XPNAME *record, const unsigned char *bytes, size_t length);
int ZpcPSetName(unsigned type, unsigned adapter, const void *bytes, size_t length, ZPC_XPNAME *record);
int ZpcPGetName(const ZPC_XPNAME *record, const void **bytes, size_t *length, gss_OID *type_oid, unsigned *type,
                unsigned *adapter);
int ZpcPGSSImportName(ZPC_HDL session, ZPC_XPNAME *record, gss_name_t *name, unsigned *adapter);
int ZpcPExportGSSName(ZPC_HDL session, unsigned adapter, gss_name_t name, ZPC_XPNAME *record, int canonicalise,
                      int display);
int ZpcPDisplayGSSName(ZPC_HDL session, unsigned adapter, gss_name_t name, ZPC_XPNAME *record);
int ZpcPNameFromCred(ZPC_HDL session, ZPC_XPNAME *record, gss_cred_usage_t usage, OM_uint32 *lifetime);
int ZpcPCompareXPName(const ZPC_XPNAME *a, const ZPC_XPNAME *b, int *equal);
int ZpcPCopyID(ZPC_XPNAME *destination, const ZPC_XPNAME *source);
void ZpcPFreeXPName(ZPC_XPNAME *record);
// Frees the process-wide records of the public conversions.
void ZpcPFreeConversionNames(void);

KUV_END_C
