// Access control lists of listen handles.
#include "base/ni/nixxacl.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/uxport/uxfile.h"

// One listen handle's access list: at most NI_ACL_MAX_RULES rules in text order, searched with the
// first match winning, plus the counters that dump and checkAddress report and the result of the
// load that filled it.
struct NIACLIMPL {
  // One parsed line. Its verdict applies to peers that equal addr in every bit set in mask.
  // traceLevel is 1 to 3 (2 when the line gives none) and decides when a hit is traced. hits
  // counts matches since creation or the last flush. line is the 1-based line number in the text,
  // with comment and blank lines counted.
  struct Rule {
    NI_ACL_STAT verdict;
    NI_NODEADDR addr;
    NI_NODEADDR mask;
    unsigned traceLevel;
    unsigned hits;
    int line;
  };

  // denyDefault is the result for an address no rule matches; NiAclCreate passes 1, so a peer no
  // rule permits is refused.
  explicit NIACLIMPL(unsigned char denyDefault) : denyByDefault(denyDefault) {}

  int appendRule(NI_ACL_STAT verdict, const NI_NODEADDR &addr, const NI_NODEADDR &mask, unsigned level, int line);
  void flush();
  void dump(FILE **ppTF, char *pBuffer, int len);
  NI_RC checkAddress(const NI_NODEADDR &addr);
  unsigned ruleCount() const { return count; }
  NI_RC loadStatus() const { return status; }
  void setLoadStatus(NI_RC rc) { status = rc; }

  unsigned count = 0;
  // unmatched counts the addresses no rule matched; the count is shown in the warning that
  // checkAddress writes for each of them.
  unsigned unmatched = 0;
  unsigned char denyByDefault;
  // Result of the load that filled this list. NiIAclCreate keeps an older list as a fallback only
  // when this is KUV_O_K.
  NI_RC status = KUV_O_K;
  // The rules live in a fixed array, so appending a rule allocates nothing.
  Rule rules[NI_ACL_MAX_RULES] = {};
};

namespace {

const char kModule[] = "base/ni/nixxacl";

// One mutex guards the lists of all handles. NiIAclInit creates it and NiIAclExit deletes it, so
// every call here that locks must fall between those two.
THR_MTX acl_section;

const char *verdict_text(NI_ACL_STAT v) { return v == NI_ACL_PERMIT ? NI_ACL_PERMIT_STR : NI_ACL_DENY_STR; }

// A warning line from trace level 1, without error information.
#define ACL_WARN(ppTF, fmt, ...) NiITrc(1, ppTF, "*** WARNING => " fmt "\n", __VA_ARGS__)

// Holds acl_section for its scope, so every return path unlocks.
class Section {
public:
  Section() { ThrMtxLock(&acl_section); }
  ~Section() { ThrMtxUnlock(&acl_section); }
  Section(const Section &) = delete;
  Section &operator=(const Section &) = delete;
};

// Under the section: the handle is a listen handle (and has a list when asked).
NI_RC check_hdl(const NITAB *pHdl, const char *func, bool needList) {
  // The result is the NiIParamInvalid result of the first check that fails: no handle, not a
  // listen handle, or (with needList) no list attached.
  if (pHdl == nullptr)
    return NiIParamInvalid(kModule, func, "pHdl == NULL");
  if (pHdl->mType != NI_LISTEN)
    return NiIParamInvalid(kModule, func, "pHdl->mType != NI_LISTEN");
  if (needList && pHdl->lis.mAcl == nullptr)
    return NiIParamInvalid(kModule, func, "pHdl->lis.mAcl == NULL");
  return KUV_O_K;
}

// The quoted line text of the parse messages starts at its first character
// that is not a space or carriage return.
const char *shown(const char *line) {
  while (*line == ' ' || *line == '\r')
    ++line;
  return line;
}

// True for an empty line or one made only of spaces and carriage returns. A tab counts as text, so
// a line of tabs reaches the tokenizer and fails as a missing token.
bool only_blanks(const char *line) {
  for (; *line != '\0'; ++line)
    if (*line != ' ' && *line != '\r')
      return false;
  return true;
}

// A decimal number from 1 to 3, nothing else.
bool trace_level(const char *text, unsigned *pLevel) {
  // Exactly one digit is accepted: "2" gives 2, while "0", "4" and "12" are refused and leave
  // *pLevel unchanged.
  if (text[0] < '1' || text[0] > '3' || text[1] != '\0')
    return false;
  *pLevel = static_cast<unsigned>(text[0] - '0');
  return true;
}

// Parses len bytes of text (text[len] writable) into the handle's list.
NI_RC parse_text(NITAB *pHdl, char *text, size_t len) {
  static const char func[] = "NiIAclParseString";
  // The section is held for the whole parse, so checks on this handle wait until every line is
  // appended. NiIAclAppendRule takes no lock itself and relies on this one.
  Section lock;
  NI_RC rc = check_hdl(pHdl, func, true);
  if (rc != KUV_O_K)
    return rc;
  char *cursor = text;
  int lineNo = 0;
  // lineNo counts every line, so the numbers match the file. The first bad line ends the parse,
  // and the rules appended before it stay in the list.
  for (char *line; (line = NiIAclGetNextLine(&cursor, text + len)) != nullptr;) {
    rc = NiIAclAppendRule(pHdl, line, ++lineNo);
    if (rc != KUV_O_K) {
      ACL_WARN(nullptr, "%s: incomplete ACL (rules=%d) applied to hdl %d", func,
               static_cast<int>(pHdl->lis.mAcl->ruleCount()), pHdl->mHdl);
      return rc;
    }
  }
  // A text of only comments or blank lines is refused with NIEINVAL, and the empty list stays
  // attached.
  if (pHdl->lis.mAcl->ruleCount() == 0) {
    ACL_WARN(nullptr, "%s: empty ACL applied to hdl %d", func, pHdl->mHdl);
    return NIEINVAL;
  }
  return KUV_O_K;
}

} // namespace

// ---- the list object ------------------------------------------------------------------------

int NIACLIMPL::appendRule(NI_ACL_STAT verdict, const NI_NODEADDR &addr, const NI_NODEADDR &mask, unsigned level,
                          int line) {
  // The rule after the NI_ACL_MAX_RULES-th is refused with -1, which NiIAclAppendRule turns into
  // NIEINTERN.
  if (count >= NI_ACL_MAX_RULES) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: ACL overflow, rule = %d, max size = %d\n", "NiAcl::appendRule",
              static_cast<int>(count), NI_ACL_MAX_RULES);
    return -1;
  }
  rules[count++] = Rule{verdict, addr, mask, level, 0, line};
  return 0;
}

// Zeroes the statistics only; the rules stay.
void NIACLIMPL::flush() {
  for (unsigned i = 0; i < count; ++i)
    rules[i].hits = 0;
  unmatched = 0;
}

// Each rule goes as one line to the trace file when one is given, and to the buffer while it fits.
// Tracing goes on after the buffer is full.
void NIACLIMPL::dump(FILE **ppTF, char *pBuffer, int len) {
  static const char func[] = "NiAcl::dump";
  NiITrc(2, ppTF, "%s\n", func);
  // The buffer is emptied first, so a list with no rules leaves "".
  if (pBuffer != nullptr && len > 0)
    pBuffer[0] = '\0';
  size_t used = 0;
  bool full = pBuffer == nullptr || len <= 0;
  for (unsigned i = 0; i < count; ++i) {
    const Rule &r = rules[i];
    char mask[100];
    if (NiAddrMaskToStr(&r.addr, &r.mask, mask, sizeof mask) != KUV_O_K)
      strcpy(mask, "<ERR>");
    char line[255];
    snprintf(line, sizeof line, "%d: %s %s (count=%d,line %d)\n", static_cast<int>(i + 1), verdict_text(r.verdict),
             mask, static_cast<int>(r.hits), r.line);
    if (ppTF != nullptr && *ppTF != nullptr)
      NiITrc(2, ppTF, "%s", line);
    if (full)
      continue;
    // used stays below len: a line is copied with its terminator only when it is shorter than the
    // space left.
    size_t left = static_cast<size_t>(len) - used;
    size_t n = strlen(line);
    if (n < left) {
      memcpy(pBuffer + used, line, n + 1);
      used += n;
      continue;
    }
    static const char marker[] = "< truncated >\n";
    // The marker is cut to the space left less the terminator. With len 10 and an empty buffer, a
    // 30-byte first line leaves 10, so 9 marker bytes and the terminator fill it.
    size_t m = strlen(marker) < left ? strlen(marker) : left - 1;
    memcpy(pBuffer + used, marker, m);
    pBuffer[used + m] = '\0';
    full = true;
    NiITrc(2, ppTF, "%s: dump to buffer truncated at line %d\n", func, static_cast<int>(i + 1));
  }
}

NI_RC NIACLIMPL::checkAddress(const NI_NODEADDR &addr) {
  static const char func[] = "NiAcl::checkAddress";
  // The result when no rule matches, for example NIEACLDENY for a list made by NiAclCreate.
  NI_RC rc = denyByDefault ? NIEACLDENY : KUV_O_K;
  for (unsigned i = 0; i < count; ++i) {
    Rule &r = rules[i];
    if (NiAddrMatch(&addr, &r.addr, &r.mask) == 0)
      continue;
    ++r.hits;
    rc = r.verdict == NI_ACL_PERMIT ? KUV_O_K : NIEACLDENY;
    // A hit is traced when ct_level reaches the rule's level: a level 3 rule only at 3, and the
    // default level 2 at 2 or 3.
    if (ct_level >= static_cast<int>(r.traceLevel) && ct_level >= 1) {
      char mask[100];
      if (NiAddrMaskToStr(&r.addr, &r.mask, mask, sizeof mask) != KUV_O_K)
        strcpy(mask, "<ERR>");
      NiITrc(1, nullptr, "%s: %s -> %s %s (count=%d,rule=%d,line=%d)\n", func, NiAddrToStrStatic(&addr, 0),
             verdict_text(r.verdict), mask, static_cast<int>(r.hits), static_cast<int>(i + 1), r.line);
    }
    return rc;
  }
  // Every unmatched address warns, whether it is permitted or denied; the warning says "empty ACL"
  // when the list has no rules.
  ++unmatched;
  ACL_WARN(nullptr, "%s: %s -> %s (%s, count=%d)", func, NiAddrToStrStatic(&addr, 0),
           rc == KUV_O_K ? NI_ACL_PERMIT_STR : NI_ACL_DENY_STR, count > 0 ? "no rule matched" : "empty ACL",
           static_cast<int>(unmatched));
  return rc;
}

// ---- internal calls -------------------------------------------------------------------------

NI_RC NiIAclInit(void) {
  // Must run before any other call here, since all of them lock acl_section.
  ThrMtxInit(&acl_section, "NI ACL section");
  return KUV_O_K;
}

NI_RC NiIAclExit(void) {
  ThrMtxDelete(&acl_section);
  return KUV_O_K;
}

// Cuts the next line out of [*ppCursor, pEnd) in place and moves the cursor past its newline. The
// newline, or a carriage return before it, becomes the terminator. A last line without a newline
// is terminated at pEnd itself, which must be writable. "a\r\nb" gives "a", then "b", then null.
char *NiIAclGetNextLine(char **ppCursor, char *pEnd) {
  char *line = *ppCursor;
  if (line == nullptr || line >= pEnd)
    return nullptr;
  char *lf = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(pEnd - line)));
  char *stop = lf != nullptr ? lf : pEnd;
  *ppCursor = lf != nullptr ? lf + 1 : pEnd;
  if (stop > line && stop[-1] == '\r')
    --stop;
  *stop = '\0';
  return line;
}

NI_RC NiIAclAppendRule(NITAB *pHdl, const char *pLine, int lineNo) {
  static const char func[] = "NiIAclAppendRule";
  if (pLine == nullptr)
    return NiIParamInvalid(kModule, func, "pLine == NULL");
  if (pHdl == nullptr || pHdl->lis.mAcl == nullptr)
    return NiIParamInvalid(kModule, func, pHdl == nullptr ? "pHdl == NULL" : "pHdl->lis.mAcl == NULL");
  // Lines longer than NI_ACL_LINE_MAX are cut to that length, so text past it is ignored.
  char line[NI_ACL_LINE_MAX + 1];
  size_t n = strnlen(pLine, NI_ACL_LINE_MAX);
  memcpy(line, pLine, n);
  line[n] = '\0';
  NiITrc(2, nullptr, "%s: parse ACL line '%s'\n", func, line);
  // Only a '#' in the first column marks a comment line. An indented comment is cut at '#' below
  // and then fails as a missing token.
  if (line[0] == '#') {
    NiITrc(2, nullptr, "%s: skip comment line '%s'\n", func, line);
    return KUV_O_K;
  }
  if (only_blanks(line)) {
    NiITrc(2, nullptr, "%s: skip empty line '%s'\n", func, line);
    return KUV_O_K;
  }
  if (char *hash = strchr(line, '#'); hash != nullptr) {
    NiITrc(2, nullptr, "%s: remove comment '%s'\n", func, hash);
    *hash = '\0';
  }
  char *save = nullptr;
  // Tokens are separated by spaces or tabs: permission, address, optional trace level. Any further
  // tokens are ignored.
  const char *perm = strtok_r(line, " \t", &save);
  if (perm == nullptr) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: missing token '%s|%s' in '%s' line %d.\n", func, NI_ACL_PERMIT_STR,
              NI_ACL_DENY_STR, shown(pLine), lineNo);
    return NIEINVAL;
  }
  const char *addrText = strtok_r(nullptr, " \t", &save);
  if (addrText == nullptr) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: missing token 'addr/mask' in '%s' line %d.\n", func, shown(pLine),
              lineNo);
    return NIEINVAL;
  }
  NI_NODEADDR addr, mask;
  // The address is parsed before the permission is checked, so a line with both wrong reports the
  // address. Prefixes, wildcards and masks written bit by bit are accepted.
  if (NiStrToAddrMask(addrText, &addr, &mask, nullptr) != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: invalid address/mask  '%s' in line %d.\n", func, addrText, lineNo);
    return NIEINVAL;
  }
  NI_ACL_STAT verdict;
  // The permission word is compared without regard to case.
  if (strcasecmp(perm, NI_ACL_PERMIT_STR) == 0)
    verdict = NI_ACL_PERMIT;
  else if (strcasecmp(perm, NI_ACL_DENY_STR) == 0)
    verdict = NI_ACL_DENY;
  else {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: unexpected permission '%s' in line %d.\n", func, perm, lineNo);
    return NIEINVAL;
  }
  NiITrc(2, nullptr, "%s: read permission '%s', address '%s'\n", func, perm, addrText);
  unsigned level = 2;
  if (const char *levelText = strtok_r(nullptr, " \t", &save); levelText != nullptr) {
    if (!trace_level(levelText, &level)) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: invald tracelevel '%s' (min=1, max=3) in '%s' line %d.\n", func,
                levelText, shown(pLine), lineNo);
      return NIEINVAL;
    }
    NiITrc(2, nullptr, "%s: read tracelevel '%d'\n", func, static_cast<int>(level));
  }
  // appendRule fails only when the list is full.
  return pHdl->lis.mAcl->appendRule(verdict, addr, mask, level, lineNo) == 0 ? KUV_O_K : NIEINTERN;
}

// pText is changed: each line end is overwritten with a terminator.
NI_RC NiIAclParseString(NITAB *pHdl, char *pText) {
  if (pText == nullptr)
    return NiIParamInvalid(kModule, "NiIAclParseString", "pText == NULL");
  return parse_text(pHdl, pText, strlen(pText));
}

NI_RC NiIAclReadFile(NITAB *pHdl, const char *pFileName) {
  static const char func[] = "NiIAclReadFile";
  if (pFileName == nullptr)
    return NiIParamInvalid(kModule, func, "pFileName == NULL");
  // The list decides which peers get in: only one that no other user could
  // have placed or changed is read.
  const char *why = nullptr;
  // When UxOpenConfigFile refuses the file it sets why, and the reason goes into the error
  // information. A plain open failure is only traced.
  FILE *fp = UxOpenConfigFile(pFileName, &why);
  if (fp == nullptr) {
    if (why != nullptr)
      return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: ACL file '%s' refused: %s",
                       func, pFileName, why);
    NiITrcErr(kModule, __LINE__, nullptr, "%s: could not open ACL file '%s'.\n", func, pFileName);
    return NIEINTERN;
  }
  // The size comes from seeking to the end; the file is then read back from the start.
  long size = fseek(fp, 0, SEEK_END) == 0 ? ftell(fp) : -1L;
  // A directory or device gives no usable size either.
  if (size < 0 || size == LONG_MAX || fseek(fp, 0, SEEK_SET) != 0) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: ftell for ACL file '%s' returned with error %ld.\n", func, pFileName,
              size < 0 ? size : -1L);
    fclose(fp);
    return NIEINTERN;
  }
  // One byte more for the terminator that the last line gets at buf[size].
  char *buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
  if (buf == nullptr) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: out of memory, malloc(%ld) failed\n", func, size + 1);
    fclose(fp);
    return NIEINTERN;
  }
  long got = 0;
  // The file is read byte by byte up to the measured size. A file that is shorter by then ends the
  // loop early, and errno as it stands after the loop is reported.
  for (int c; got < size && (c = fgetc(fp)) != EOF;)
    buf[got++] = static_cast<char>(c);
  int err = errno;
  fclose(fp);
  if (got < size) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: error reading file '%s' errno=%d (%ld %ld)\n", func, pFileName, err,
              size, got);
    free(buf);
    return NIEINVAL;
  }
  buf[got] = '\0';
  NI_RC rc = parse_text(pHdl, buf, static_cast<size_t>(got));
  free(buf);
  return rc;
}

// Replaces the handle's list, keeping the old one as a fallback only if its own load succeeded.
// The new list is attached before it is filled, and the section is released before parsing starts,
// so a check in that window meets the new, still empty list and gets its default verdict. With no
// source given, the empty list stays with status KUV_O_K.
NI_RC NiIAclCreate(NITAB *pHdl, const char *pAclString, const char *pAclFile, unsigned char denyDefault) {
  static const char func[] = "NiIAclCreate";
  NIACLIMPL *good = nullptr;
  NIACLIMPL *fresh = nullptr;
  {
    Section lock;
    NI_RC rc = check_hdl(pHdl, func, false);
    if (rc != KUV_O_K)
      return rc;
    if (NIACLIMPL *old = pHdl->lis.mAcl; old != nullptr) {
      NiITrc(2, nullptr, "%s: found active ACL\n", func);
      if (old->loadStatus() != KUV_O_K) {
        NiITrc(2, nullptr, "%s: status!=ok -> we do not have a 'last known good'\n", func);
        delete old;
      } else {
        NiITrc(2, nullptr, "%s: status=ok -> keep active ACL for fallback\n", func);
        good = old;
      }
      pHdl->lis.mAcl = nullptr;
    }
    // If allocation fails, the kept list goes back on the handle and NIEACLLOAD says it is still
    // active. Without a kept list the handle is left with none.
    fresh = new (std::nothrow) NIACLIMPL(denyDefault);
    if (fresh == nullptr) {
      ACL_WARN(nullptr, "%s: creating new ACL object failed'", func);
      if (good == nullptr)
        return NIEINTERN;
      pHdl->lis.mAcl = good;
      return NIEACLLOAD;
    }
    pHdl->lis.mAcl = fresh;
  }
  NI_RC rc = KUV_O_K;
  if (pAclString != nullptr) {
    char *copy = strdup(pAclString);
    if (copy == nullptr) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: out of memory: malloc(%ld) failed\n", func,
                static_cast<long>(strlen(pAclString) + 1));
      Section lock;
      if (good != nullptr) {
        delete fresh;
        pHdl->lis.mAcl = good;
      }
      return NIEINTERN;
    }
    // The parse runs on a copy because NiIAclParseString writes terminators into its text.
    rc = NiIAclParseString(pHdl, copy);
    free(copy);
  } else if (pAclFile != nullptr) {
    rc = NiIAclReadFile(pHdl, pAclFile);
  }
  Section lock;
  // The status is recorded first. A failed list with no fallback stays attached with that status,
  // which NiAclGetStatus reports and which stops it from being kept as a later fallback.
  fresh->setLoadStatus(rc);
  if (good == nullptr)
    return rc;
  // Success: the new list stays and the fallback is freed.
  if (rc == KUV_O_K) {
    delete good;
    return KUV_O_K;
  }
  ACL_WARN(nullptr, "%s: can not load new ACL, keeping 'last known good'", func);
  delete fresh;
  // Failure with a fallback: the new list is freed and the old one is put back.
  pHdl->lis.mAcl = good;
  return NIEACLLOAD;
}

NI_RC NiIAclDelete(NITAB *pHdl) {
  Section lock;
  NI_RC rc = check_hdl(pHdl, "NiIAclDelete", true);
  if (rc != KUV_O_K)
    return rc;
  delete pHdl->lis.mAcl;
  pHdl->lis.mAcl = nullptr;
  return KUV_O_K;
}

NI_RC NiIAclCheckAddr(NITAB *pHdl, const NI_NODEADDR *pNodeAddr) {
  static const char func[] = "NiIAclCheckAddr";
  Section lock;
  NI_RC rc = check_hdl(pHdl, func, true);
  if (rc != KUV_O_K)
    return rc;
  if (pNodeAddr == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddr == NULL");
  return pHdl->lis.mAcl->checkAddress(*pNodeAddr);
}

// No validation happens here: pHdl and pNodeAddr must be non-null. A handle with no list admits
// every peer.
NI_RC NiIAclCheckAccept(NITAB *pHdl, const NI_NODEADDR *pNodeAddr) {
  Section lock;
  if (pHdl->lis.mAcl == nullptr)
    return KUV_O_K;
  return pHdl->lis.mAcl->checkAddress(*pNodeAddr);
}

NI_RC NiIAclDump(NITAB *pHdl, FILE **ppTF, char *pBuffer, int len) {
  static const char func[] = "NiIAclDump";
  Section lock;
  NI_RC rc = check_hdl(pHdl, func, true);
  if (rc != KUV_O_K)
    return rc;
  // At least one target is needed, a trace file or a buffer of positive length.
  if ((ppTF == nullptr || *ppTF == nullptr) && (pBuffer == nullptr || len <= 0))
    return NiIParamInvalid(kModule, func, "(*ppTF == NULL && (pBuffer == NULL || len == 0))");
  pHdl->lis.mAcl->dump(ppTF, pBuffer, len);
  return KUV_O_K;
}

NI_RC NiIAclFlush(NITAB *pHdl) {
  Section lock;
  NI_RC rc = check_hdl(pHdl, "NiIAclFlush", true);
  if (rc != KUV_O_K)
    return rc;
  pHdl->lis.mAcl->flush();
  return KUV_O_K;
}

NI_RC NiIAclGetStatus(NITAB *pHdl) {
  Section lock;
  NI_RC rc = check_hdl(pHdl, "NiIAclGetStatus", true);
  if (rc != KUV_O_K)
    return rc;
  return pHdl->lis.mAcl->loadStatus();
}

// ---- public calls ---------------------------------------------------------------------------

namespace {

} // namespace

// Exactly one source is allowed, a string or a file. Lists built here deny every peer that no rule
// permits.
NI_RC NiAclCreate(NI_HDL hdl, const char *pAclString, const char *pAclFile) {
  static const char func[] = "NiAclCreate";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pAclString != nullptr && pAclFile != nullptr)
    return NiIParamInvalid(kModule, func, "pAclString != NULL && pAclFile != NULL");
  if (pAclString == nullptr && pAclFile == nullptr)
    return NiIParamInvalid(kModule, func, "pAclString == NULL && pAclFile == NULL");
  return NiIAclCreate(h, pAclString, pAclFile, 1);
}

// Each wrapper turns the handle number into its table entry with NiIApiHdl and returns NIEINVAL
// when that fails. The internal call then validates the entry itself.
NI_RC NiAclDelete(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiAclDelete");
  return h == nullptr ? NIEINVAL : NiIAclDelete(h);
}

NI_RC NiAclDump(NI_HDL hdl, FILE **ppTF, char *pBuffer, int len) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiAclDump");
  return h == nullptr ? NIEINVAL : NiIAclDump(h, ppTF, pBuffer, len);
}

NI_RC NiAclFlush(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiAclFlush");
  return h == nullptr ? NIEINVAL : NiIAclFlush(h);
}

NI_RC NiAclCheckAddr(NI_HDL hdl, const NI_NODEADDR *pNodeAddr) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiAclCheckAddr");
  return h == nullptr ? NIEINVAL : NiIAclCheckAddr(h, pNodeAddr);
}

// The load status of the attached list: KUV_O_K after a successful load or a fallback, else the
// error of the load that left this list in place.
NI_RC NiAclGetStatus(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiAclGetStatus");
  return h == nullptr ? NIEINVAL : NiIAclGetStatus(h);
}
