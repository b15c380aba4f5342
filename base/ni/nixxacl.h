// Access control lists of listen handles: ordered permit and deny rules on
// peer addresses, loaded from a text or a file, checked at every accept. The
// first matching rule decides; a list created through NiAclCreate refuses an
// address that no rule permits. A load that fails over a list that loaded
// correctly keeps the old list ("last known good"). One mutex guards every
// list.
//
// Text: one rule per line ("permit|deny addr/mask [tracelevel 1-3]"), "#"
// starts a comment, lines of spaces are skipped, a line is read up to its
// first 1022 characters, carriage returns before line feeds are dropped.
#pragma once

#include <stdio.h>

#include "base/ni/nixxi.h"
#include "flat/kuvdefs.h"

#define NI_ACL_MAX_RULES 256
#define NI_ACL_LINE_MAX 1022
#define NI_ACL_PERMIT_STR "permit"
#define NI_ACL_DENY_STR "deny"

typedef enum { NI_ACL_UNUSED = 0, NI_ACL_PERMIT = 1, NI_ACL_DENY = 2 } NI_ACL_STAT;

KUV_BEGIN_C

NI_RC NiIAclInit(void);
NI_RC NiIAclExit(void);
NI_RC NiIAclCreate(NITAB *pHdl, const char *pAclString, const char *pAclFile, unsigned char denyDefault);
NI_RC NiIAclDelete(NITAB *pHdl);
// 0 permitted, NIEACLDENY denied.
NI_RC NiIAclCheckAddr(NITAB *pHdl, const NI_NODEADDR *pNodeAddr);
// The accept path's check: 0 when the handle has no list.
NI_RC NiIAclCheckAccept(NITAB *pHdl, const NI_NODEADDR *pNodeAddr);
NI_RC NiIAclDump(NITAB *pHdl, FILE **ppTF, char *pBuffer, int len);
NI_RC NiIAclFlush(NITAB *pHdl);
NI_RC NiIAclGetStatus(NITAB *pHdl);
NI_RC NiIAclReadFile(NITAB *pHdl, const char *pFileName);
// pText is changed: line ends are overwritten.
NI_RC NiIAclParseString(NITAB *pHdl, char *pText);
NI_RC NiIAclAppendRule(NITAB *pHdl, const char *pLine, int lineNo);
// The next line from *ppCursor (terminated in place, a carriage return before
// the line feed removed), or null at pEnd. The byte at pEnd must be writable.
char *NiIAclGetNextLine(char **ppCursor, char *pEnd);

NI_RC NiAclCreate(NI_HDL hdl, const char *pAclString, const char *pAclFile);
NI_RC NiAclDelete(NI_HDL hdl);
NI_RC NiAclDump(NI_HDL hdl, FILE **ppTF, char *pBuffer, int len);
NI_RC NiAclFlush(NI_HDL hdl);
NI_RC NiAclCheckAddr(NI_HDL hdl, const NI_NODEADDR *pNodeAddr);
NI_RC NiAclGetStatus(NI_HDL hdl);

KUV_END_C
