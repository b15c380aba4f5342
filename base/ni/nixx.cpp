// The NI API: the counted start and stop of NI and the per-thread record;
// node addresses and their texts: numeric address text, address-with-mask
// text, host-and-service text, matching under a mask, ports as text and the
// distance of two hosts.
#include "base/ni/nixx.h"

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nibuf.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxacl.h"
#include "base/ni/nixxhs.h"
#include "base/ni/nixxi.h"
#include "krn/kuv/err.h"

namespace {

const char kModule[] = "base/ni/nixx";
const char kErrText[] = "<ERR>";

// Working buffers of the parsers.
constexpr size_t kAddrStrBuf = 50;
constexpr size_t kAddrPortStrBuf = 290;

constexpr NI_NODEADDR mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return NI_NODEADDR{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}};
}

NI_RC invalid(int how, const char *fmt, const char *func, const char *text) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, how, nullptr, nullptr, fmt, func, text);
}

// A wrong argument of the caller: recorded and written as a warning.
NI_RC param_invalid(const char *func, const char *test) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)",
                   func, test);
}

} // namespace

const NI_NODEADDR NI_ADDR_ANY_I4_INIT = mapped(0, 0, 0, 0);
const NI_NODEADDR NI_ADDR_LOCAL_I4_INIT = mapped(127, 0, 0, 1);
const NI_NODEADDR NI_ADDR_ANY_I6_INIT = {{0}};
const NI_NODEADDR NI_ADDR_LOCAL_I6_INIT = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
NI_NODEADDR NI_ADDR_ANY_INIT = mapped(0, 0, 0, 0);
NI_NODEADDR NI_ADDR_LOCAL_INIT = mapped(127, 0, 0, 1);

int NiIIsIPv4Addr(const NI_NODEADDR *a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a->addr, prefix, sizeof prefix) == 0;
}

// ---- conversions ------------------------------------------------------------------------

NI_NODEADDR NiTransIPv4ToNode(uint32_t ipv4) {
  NI_NODEADDR a = NI_ADDR_ANY_I4_INIT;
  memcpy(a.addr + 12, &ipv4, 4);
  return a;
}

uint32_t NiTransNodeToIPv4(NI_NODEADDR nodeAddr) {
  uint32_t v;
  memcpy(&v, nodeAddr.addr + 12, 4);
  return v;
}

NI_NODEADDR NiTransRawToNode(struct in6_addr raw) {
  NI_NODEADDR a;
  memcpy(a.addr, &raw, 16);
  return a;
}

struct in6_addr NiTransNodeToRaw(NI_NODEADDR nodeAddr) {
  struct in6_addr raw;
  memcpy(&raw, nodeAddr.addr, 16);
  return raw;
}

uint32_t NiTransRawToIPv4(struct in_addr raw) { return raw.s_addr; }

struct in_addr NiTransIPv4ToRaw(uint32_t ipv4) {
  struct in_addr raw;
  raw.s_addr = ipv4;
  return raw;
}

// ---- address to text -----------------------------------------------------------------------

NI_RC NiAddrToStr(const NI_NODEADDR *pNodeAddr, char *pNodeAddrStr, unsigned int bufferLen,
                  unsigned char flag) {
  static const char func[] = "NiAddrToStr";
  (void)flag;
  if (pNodeAddrStr == nullptr)
    return param_invalid(func, "pNodeAddrStr == NULL");
  if (pNodeAddr == nullptr || NiIIsIPv4Addr(pNodeAddr)) {
    if (bufferLen < NI_IPv4ADDR_STR_LEN)
      return param_invalid(func, "bufferLen < NI_IPv4ADDR_STR_LEN");
    if (pNodeAddr == nullptr) {
      memcpy(pNodeAddrStr, NI_ADDR_ANY_STR_I4, sizeof NI_ADDR_ANY_STR_I4);
    } else {
      const unsigned char *a = pNodeAddr->addr;
      snprintf(pNodeAddrStr, bufferLen, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    }
    return KUV_O_K;
  }
  if (bufferLen < NI_NODEADDR_STR_LEN)
    return param_invalid(func, "bufferLen < NI_NODEADDR_STR_LEN");
  if (NiPGetHostByAddr(pNodeAddr, 1, pNodeAddrStr, bufferLen, &tf) != KUV_O_K) {
    const unsigned char *a = pNodeAddr->addr;
    snprintf(pNodeAddrStr, bufferLen, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3],
             a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13],
             a[14] << 8 | a[15]);
  }
  return KUV_O_K;
}

const char *NiAddrToStr2(const NI_NODEADDR *pNodeAddr, char *pNodeAddrStr, unsigned int bufferLen,
                         unsigned char flag) {
  if (NiAddrToStr(pNodeAddr, pNodeAddrStr, bufferLen, flag) == KUV_O_K)
    return pNodeAddrStr;
  param_invalid("NiAddrToStr2", "rc != KUV_O_K");
  return kErrText;
}

const char *NiAddrToStrStatic(const NI_NODEADDR *pNodeAddr, unsigned char flag) {
  static const char func[] = "NiAddrToStrStatic";
  NI_THR_GLOB *glob = NiIGetThrGlob();
  if (glob == nullptr) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiIGetThrGlob failed\n", func);
    return NI_ERROR_STR;
  }
  if (NiAddrToStr(pNodeAddr, glob->addrStr, NI_NODEADDR_STR_LEN, flag) != KUV_O_K)
    return NI_ERROR_STR;
  return glob->addrStr;
}

namespace {

// Leading 1 bits of the mask, and whether no 1 bit follows the first 0 bit.
int prefix_length(const NI_NODEADDR *mask, bool *contiguous) {
  int p = 0;
  int i = 0;
  while (i < 16 && mask->addr[i] == 0xFF) {
    p += 8;
    ++i;
  }
  *contiguous = true;
  if (i == 16)
    return p;
  unsigned char b = mask->addr[i];
  int bits = 0;
  while (bits < 8 && (b & (0x80 >> bits)) != 0)
    ++bits;
  p += bits;
  if (static_cast<unsigned char>(b << bits) != 0)
    *contiguous = false;
  for (++i; i < 16; ++i)
    if (mask->addr[i] != 0)
      *contiguous = false;
  return p;
}

} // namespace

NI_RC NiAddrMaskToStr(const NI_NODEADDR *pNodeAddr, const NI_NODEADDR *pNodeAddrMask, char *pNodeAddrStr,
                      unsigned int bufferLen) {
  static const char func[] = "NiAddrMaskToStr";
  const char *missing = pNodeAddr == nullptr              ? "pNodeAddr == NULL"
                        : pNodeAddrMask == nullptr        ? "pNodeAddrMask == NULL"
                        : pNodeAddrStr == nullptr         ? "pNodeAddrStr == NULL"
                        : bufferLen < NI_ADDRMASK_STR_LEN ? "bufferLen < NI_ADDRMASK_STR_LEN"
                                                          : nullptr;
  if (missing != nullptr)
    return param_invalid(func, missing);
  bool contiguous;
  int p = prefix_length(pNodeAddrMask, &contiguous);
  NI_RC rc = NiAddrToStr(pNodeAddr, pNodeAddrStr, bufferLen, 1);
  if (rc != KUV_O_K)
    return rc;
  size_t len = strlen(pNodeAddrStr);
  char *out = pNodeAddrStr + len;
  size_t room = bufferLen - len;
  const unsigned char *m = pNodeAddrMask->addr;
  if (NiIIsIPv4Addr(pNodeAddr) && p >= 96) {
    if (contiguous)
      snprintf(out, room, "/%d", p - 96);
    else
      snprintf(out, room, "/%d.%d.%d.%d", m[12], m[13], m[14], m[15]);
  } else if (contiguous) {
    snprintf(out, room, "/%d", p);
  } else {
    *out++ = '/';
    --room;
    rc = NiAddrToStr(pNodeAddrMask, out, static_cast<unsigned int>(room), 1);
  }
  return rc;
}

// ---- text to address ---------------------------------------------------------------------

namespace {

// One run of the address grammar over a working copy of the text.
class AddrParser {
public:
  AddrParser(const char *orig, NI_NODEADDR *addr, NI_NODEADDR *mask)
      : orig_(orig), addr_(addr), mask_(mask) {}

  NI_RC parse(const char *text, size_t len) {
    memcpy(w_, text, len);
    w_[len] = '\0';
    len_ = len;
    NiITrc(2, nullptr, "%s: local nodeAddrStr: %s len %u\n", kFunc, w_, static_cast<unsigned>(len));
    NI_RC rc = parse_prefix();
    if (rc != KUV_O_K)
      return rc;
    return parse_groups();
  }

  bool prefix_given() const { return prefixGiven_; }
  bool wildcard() const { return wildcard_; }

  static constexpr const char *kFunc = "NiStrToAddrMask";

private:
  NI_RC fail(const char *fmt) {
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_INFO, nullptr, nullptr, fmt, kFunc, orig_);
  }
  NI_RC fail(const char *fmt, int v) {
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_INFO, nullptr, nullptr, fmt, kFunc, orig_, v);
  }
  NI_RC fail(const char *fmt, int v1, int v2) {
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_INFO, nullptr, nullptr, fmt, kFunc, orig_, v1, v2);
  }
  NI_RC invalid_length(int v) { return fail("%s: invalid length of '%s' (%d)", v); }
  NI_RC invalid_char(int v) { return fail("%s: invalid character in '%s' (%d)", v); }
  NI_RC invalid_prefix(int v) { return fail("%s: invalid prefix in '%s' (%d)", v); }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static int hex_value(char c) {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  }

  // "/n": n from 0 to 128 ends the text; the mask gets n leading 1 bits.
  NI_RC parse_prefix() {
    char *slash = strchr(w_, '/');
    if (slash == nullptr)
      return KUV_O_K;
    const char *p = slash + 1;
    if (!is_digit(*p))
      return fail("%s: invalid prefix in '%s'");
    long value = 0;
    while (is_digit(*p)) {
      if (value <= 1000000)
        value = value * 10 + (*p - '0');
      ++p;
    }
    if (value > 128)
      return invalid_prefix(static_cast<int>(value));
    if (*p != '\0')
      return fail("%s: invalid prefix in '%s'");
    *slash = '\0';
    len_ = static_cast<size_t>(slash - w_);
    prefix_ = static_cast<int>(value);
    prefixGiven_ = true;
    memset(mask_->addr, 0, 16);
    int full = prefix_ / 8;
    memset(mask_->addr, 0xFF, static_cast<size_t>(full));
    if (prefix_ % 8 != 0)
      mask_->addr[full] = static_cast<unsigned char>(0xFF << (8 - prefix_ % 8));
    return KUV_O_K;
  }

  void set_group(int g, unsigned value) {
    addr_->addr[2 * g] = static_cast<unsigned char>(value >> 8);
    addr_->addr[2 * g + 1] = static_cast<unsigned char>(value);
  }

  // Only digits, at most 255.
  bool small_decimal() const {
    if (len_ == 0 || len_ > 3)
      return false;
    int v = 0;
    for (size_t i = 0; i < len_; ++i) {
      if (!is_digit(w_[i]))
        return false;
      v = v * 10 + (w_[i] - '0');
    }
    return v <= 255;
  }

  NI_RC parse_groups() {
    size_t pos = 0;
    int g = 0;
    bool doubleColon = false;
    if (w_[0] == ':') {
      set_group(0, 0);
      g = 1;
      pos = 1;
    }
    for (;;) {
      if (w_[pos] == ':') {
        // The second colon of "::": the groups it stands for are zero.
        if (doubleColon)
          return fail("%s: invalid multiple group in '%s'");
        int n = 0;
        for (size_t i = pos + 1; i < len_; ++i)
          n += w_[i] == ':';
        if (memchr(w_ + pos + 1, '.', len_ - pos - 1) != nullptr)
          ++n;
        if (g + n > 6)
          return invalid_length(g);
        while (g + n < 7)
          set_group(g++, 0);
        doubleColon = true;
        ++pos;
        continue;
      }
      if (w_[pos] == '\0') {
        if (g != 7)
          return invalid_length(g);
        set_group(7, 0);
        return KUV_O_K;
      }
      size_t start = pos;
      long value = 0;
      while (hex_value(w_[pos]) >= 0) {
        if (value <= 0xFFFFFF)
          value = value * 16 + hex_value(w_[pos]);
        ++pos;
      }
      char next = w_[pos];
      if (next == '.' || next == 'x' || next == '*')
        return parse_ipv4(g, start);
      if (g == 0 && next == '\0' && (!prefixGiven_ || prefix_ <= 8) && small_decimal())
        return parse_ipv4(0, 0);
      if (pos == start)
        return invalid_char(g);
      if (value > 0xFFFF)
        return fail("%s: invalid value in '%s' (%d;%d)", g, static_cast<int>(value));
      if (next == ':') {
        if (g > 6)
          return invalid_length(g);
        set_group(g++, static_cast<unsigned>(value));
        ++pos;
        continue;
      }
      if (next != '\0')
        return invalid_char(g);
      if (g == 7) {
        set_group(7, static_cast<unsigned>(value));
        return KUV_O_K;
      }
      if (doubleColon || !prefixGiven_)
        return invalid_length(g);
      if ((g + 1) * 16 < prefix_)
        return invalid_prefix(prefix_);
      set_group(g, static_cast<unsigned>(value));
      while (++g < 8)
        set_group(g, 0);
      return KUV_O_K;
    }
  }

  // Dotted IPv4 text from position pos, entered at group g.
  NI_RC parse_ipv4(int g, size_t pos) {
    if (g == 0) {
      memcpy(addr_->addr, NI_ADDR_ANY_I4_INIT.addr, 12);
      if (prefixGiven_) {
        if (prefix_ > 32)
          return invalid_prefix(prefix_);
        memcpy(mask_->addr + 12, mask_->addr, 4);
        memset(mask_->addr, 0xFF, 12);
        prefix_ += 96;
      }
    } else if (g != 6) {
      return invalid_length(g);
    }
    for (int b = 12; b < 16; ++b) {
      size_t start = pos;
      while (w_[pos] != '.' && w_[pos] != '\0')
        ++pos;
      size_t n = pos - start;
      if (n == 0) {
        // The rest of the address is covered by the prefix.
        if (!prefixGiven_)
          return invalid_length(b);
        if (b * 8 < prefix_)
          return invalid_prefix(prefix_);
        if (w_[pos] != '\0')
          return invalid_char(b);
        memset(addr_->addr + b, 0, static_cast<size_t>(16 - b));
        return KUV_O_K;
      }
      if (n == 1 && w_[start] == '*') {
        if (prefixGiven_)
          return fail("%s: invalid wildcards in '%s'");
        addr_->addr[b] = 0;
        mask_->addr[b] = 0;
        wildcard_ = true;
      } else if (n <= 3) {
        int v = 0;
        for (size_t i = start; i < pos; ++i) {
          if (!is_digit(w_[i]))
            return invalid_char(b);
          v = v * 10 + (w_[i] - '0');
        }
        if (v > 255)
          return fail("%s: invalid value in '%s' (%d;%d)", b, v);
        addr_->addr[b] = static_cast<unsigned char>(v);
      } else if (n == 8) {
        unsigned char a = 0;
        unsigned char m = mask_->addr[b];
        for (size_t i = 0; i < 8; ++i) {
          unsigned char bit = static_cast<unsigned char>(0x80 >> i);
          char c = w_[start + i];
          if (c == '1') {
            a |= bit;
          } else if (c == 'x') {
            if (prefixGiven_)
              return fail("%s: invalid wildcards in '%s'");
            m &= static_cast<unsigned char>(~bit);
            wildcard_ = true;
          } else if (c != '0') {
            return invalid_char(b);
          }
        }
        addr_->addr[b] = a;
        mask_->addr[b] = m;
      } else {
        return fail("%s: invalid character in '%s' (%d;%d)", b, static_cast<int>(n));
      }
      if (w_[pos] == '.')
        ++pos;
    }
    if (w_[pos] != '\0')
      return invalid_char(15);
    return KUV_O_K;
  }

  const char *orig_;
  NI_NODEADDR *addr_;
  NI_NODEADDR *mask_;
  char w_[kAddrStrBuf];
  size_t len_ = 0;
  int prefix_ = 128;
  bool prefixGiven_ = false;
  bool wildcard_ = false;
};

} // namespace

NI_RC NiStrToAddrMask(const char *pNodeAddrStr, NI_NODEADDR *pNodeAddr, NI_NODEADDR *pNodeAddrMask,
                      unsigned char *pFlag) {
  const char *func = AddrParser::kFunc;
  if (pNodeAddr == nullptr)
    return param_invalid(func, "pNodeAddr == NULL");
  if (pNodeAddrStr == nullptr)
    return param_invalid(func, "pNodeAddrStr == NULL");
  if (pNodeAddrMask == nullptr)
    return param_invalid(func, "pNodeAddrMask == NULL");
  memset(pNodeAddr->addr, 0xab, 16);
  memset(pNodeAddrMask->addr, 0xFF, 16);

  const char *text = pNodeAddrStr;
  size_t len = strlen(text);
  if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
    NiITrc(2, nullptr, "%s: probably URL notation of IPv6 address '%s' len %u\n", func, pNodeAddrStr,
           static_cast<unsigned>(len));
    ++text;
    len -= 2;
  }
  if (len < 2 || len >= kAddrStrBuf)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_INFO, nullptr, nullptr,
                     "%s: invalid string length of '%s' (%d)", func, pNodeAddrStr, static_cast<int>(len));

  AddrParser parser(pNodeAddrStr, pNodeAddr, pNodeAddrMask);
  NI_RC rc = parser.parse(text, len);
  if (rc != KUV_O_K)
    return rc;
  if (pFlag != nullptr)
    *pFlag = parser.prefix_given() || parser.wildcard() ? 1 : 0;
  if (ct_level >= 3) {
    char out[NI_ADDRMASK_STR_LEN];
    if (NiAddrMaskToStr(pNodeAddr, pNodeAddrMask, out, sizeof out) != KUV_O_K)
      snprintf(out, sizeof out, "?");
    DpLock();
    EntLev = 3;
    DpTrc(tf, "%s: '%s' -> %s (%d/%d)\n", func, pNodeAddrStr, out, parser.prefix_given(), parser.wildcard());
    EntLev = 2;
    DpUnlock();
  }
  return KUV_O_K;
}

NI_RC NiStrToAddr(NI_NODEADDR *pNodeAddr, const char *pNodeAddrStr) {
  NI_NODEADDR mask;
  unsigned char flag = 0;
  NI_RC rc = NiStrToAddrMask(pNodeAddrStr, pNodeAddr, &mask, &flag);
  if (rc != KUV_O_K)
    return rc;
  if (flag == 1)
    return invalid(NI_TRC_INFO, "%s: address '%s' with subnet prefix", "NiStrToAddr", pNodeAddrStr);
  return KUV_O_K;
}

NI_RC NiStrToAddrAndPort(const char *pStr, NI_NODEADDR *pNodeAddr, NI_NODEADDR *pNodeAddrMask,
                         unsigned short *pServNo) {
  static const char func[] = "NiStrToAddrAndPort";
  if (pStr == nullptr)
    return param_invalid(func, "pStr == NULL");
  if (pNodeAddr == nullptr)
    return param_invalid(func, "pNodeAddr == NULL");
  size_t len = strlen(pStr);
  if (len < 1 || len >= kAddrPortStrBuf)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_INFO, nullptr, nullptr,
                     "%s: invalid string length of '%s' (%d)", func, pStr, static_cast<int>(len));

  char host[kAddrPortStrBuf];
  const char *serv = nullptr;
  const char *close = strchr(pStr, ']');
  if (close != nullptr) {
    if (pStr[0] != '[')
      return invalid(NI_TRC_INFO, "%s: invalid square brackets in '%s'", func, pStr);
    size_t n = static_cast<size_t>(close - pStr - 1);
    memcpy(host, pStr + 1, n);
    host[n] = '\0';
    if (close[1] == ':')
      serv = close + 2;
    else if (close[1] != '\0')
      return invalid(NI_TRC_INFO, "%s: invalid service in '%s'", func, pStr);
  } else {
    const char *colon = strchr(pStr, ':');
    if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
      size_t n = static_cast<size_t>(colon - pStr);
      memcpy(host, pStr, n);
      host[n] = '\0';
      serv = colon + 1;
    } else {
      memcpy(host, pStr, len + 1);
    }
  }

  unsigned short port = 0;
  if (serv != nullptr) {
    NI_RC rc = NiIGetServNo(serv, &port, NIHS_LOOKUP_NORMAL, &tf);
    if (rc != KUV_O_K) {
      NiITrc(2, nullptr, "%s: service invalid or unknown '%s' (%s; rc=%d)\n", func, serv, pStr, rc);
      return rc;
    }
    NiITrc(3, nullptr, "%s: '%s' -> host='%s'; serv='%s'\n", func, pStr, host, serv);
  } else {
    NiITrc(3, nullptr, "%s: '%s' -> host='%s'; serv=NULL\n", func, pStr, host);
  }

  if (strcmp(host, "*") == 0) {
    if (pNodeAddrMask == nullptr)
      return invalid(NI_TRC_INFO, "%s: wildcard host '%s'", func, pStr);
    *pNodeAddr = NI_ADDR_ANY_INIT;
    if (NiIsIPv6Activated()) {
      memset(pNodeAddrMask->addr, 0, 16);
    } else {
      memset(pNodeAddrMask->addr, 0xFF, 12);
      memset(pNodeAddrMask->addr + 12, 0, 4);
    }
  } else {
    NI_RC rc = KUV_O_K;
    if (pNodeAddrMask == nullptr || NiStrToAddrMask(host, pNodeAddr, pNodeAddrMask, nullptr) != KUV_O_K) {
      rc = NiIGetNodeAddr(host, NI_PROTO_FAM_UNSPEC, pNodeAddr, NIHS_LOOKUP_NORMAL, &tf);
      if (rc == KUV_O_K && pNodeAddrMask != nullptr)
        memset(pNodeAddrMask->addr, 0xFF, 16);
    }
    if (rc != KUV_O_K) {
      NiITrc(2, nullptr, "%s: host invalid or unknown '%s' (%s; rc=%d; %p)\n", func, host, pStr, rc,
             static_cast<const void *>(pNodeAddr));
      return rc;
    }
  }
  if (pServNo != nullptr)
    *pServNo = ntohs(port);
  return KUV_O_K;
}

// ---- matching, ports, distance ------------------------------------------------------------

unsigned char NiAddrMatch(const NI_NODEADDR *pNodeAddrA, const NI_NODEADDR *pNodeAddrB,
                          const NI_NODEADDR *pNodeAddrMask) {
  static const char func[] = "NiAddrMatch";
  const char *missing = pNodeAddrA == nullptr      ? "pNodeAddrA == NULL"
                        : pNodeAddrB == nullptr    ? "pNodeAddrB == NULL"
                        : pNodeAddrMask == nullptr ? "pNodeAddrMask == NULL"
                                                   : nullptr;
  if (missing != nullptr) {
    param_invalid(func, missing);
    return 0;
  }
  for (int half = 0; half < 16; half += 8) {
    uint64_t a, b, m;
    memcpy(&a, pNodeAddrA->addr + half, 8);
    memcpy(&b, pNodeAddrB->addr + half, 8);
    memcpy(&m, pNodeAddrMask->addr + half, 8);
    if (((a ^ b) & m) != 0)
      return 0;
  }
  return 1;
}

unsigned char NiAddrStrMatch(const char *pNodeAddrStrA, const char *pNodeAddrStrB) {
  static const char func[] = "NiAddrStrMatch";
  if (pNodeAddrStrA == nullptr || pNodeAddrStrB == nullptr) {
    param_invalid(func, pNodeAddrStrA == nullptr ? "pNodeAddrStrA == NULL" : "pNodeAddrStrB == NULL");
    return 0;
  }
  NI_NODEADDR a, b;
  if (NiStrToAddr(&a, pNodeAddrStrA) != KUV_O_K || NiStrToAddr(&b, pNodeAddrStrB) != KUV_O_K)
    return 0;
  return memcmp(&a, &b, sizeof a) == 0 ? 1 : 0;
}

NI_RC NiServToStr(unsigned int servNo, char *pServNoStr, unsigned int bufferLen) {
  static const char func[] = "NiServToStr";
  if (pServNoStr == nullptr)
    return param_invalid(func, "pServNoStr == NULL");
  if (bufferLen < NI_SERVNO_STR_LEN)
    return param_invalid(func, "bufferLen < NI_SERVNO_STR_LEN");
  snprintf(pServNoStr, bufferLen, "%d", static_cast<int>(servNo & 0xFFFF));
  return KUV_O_K;
}

const char *NiServToStr2(unsigned int servNo, char *pServNoStr, unsigned int bufferLen) {
  return NiServToStr(servNo, pServNoStr, bufferLen) == KUV_O_K ? pServNoStr : kErrText;
}

int NiGuessDistance(const char *pHostNameA, const char *pHostNameB) {
  static const char func[] = "NiGuessDistance";
  NI_NODEADDR a, b;
  NI_RC rc = NiHostToAddr(pHostNameA, &a);
  if (rc == KUV_O_K)
    rc = NiHostToAddr(pHostNameB, &b);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiHostToAddr failed (rc=%d)\n", func, rc);
    return -1;
  }
  int bits = 0;
  int i = 0;
  while (i < 16 && a.addr[i] == b.addr[i]) {
    bits += 8;
    ++i;
  }
  if (i < 16) {
    unsigned char diff = a.addr[i] ^ b.addr[i];
    while ((diff & (0x80 >> (bits % 8))) == 0)
      ++bits;
  }
  if (ct_level >= 2) {
    char ta[NI_NODEADDR_STR_LEN], tb[NI_NODEADDR_STR_LEN];
    NiITrc(2, nullptr, "%s: distance of %s and %s is %d\n", func, NiAddrToStr2(&a, ta, sizeof ta, 1),
           NiAddrToStr2(&b, tb, sizeof tb, 1), bits);
  }
  return bits;
}

// ---- host names -----------------------------------------------------------------------------

NI_RC NiHostToAddr(const char *pHostName, NI_NODEADDR *pNodeAddr) {
  static const char func[] = "NiHostToAddr";
  if (pNodeAddr == nullptr)
    return param_invalid(func, "pNodeAddr == NULL");
  if (pHostName != nullptr && strnlen(pHostName, NI_MAX_HOSTNAME_LEN) >= NI_MAX_HOSTNAME_LEN)
    return param_invalid(func, "pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN");
  // A route string is no host name.
  if (pHostName != nullptr && strncmp(pHostName, "/H/", 3) == 0) {
    NiITrc(2, nullptr, "%s: hostname  '%s' unknown\n", func, pHostName);
    return NIEHOST_UNKNOWN;
  }
  return NiIGetNodeAddr(pHostName, NI_PROTO_FAM_UNSPEC, pNodeAddr, NIHS_LOOKUP_NORMAL, &tf);
}

// ---- start and stop --------------------------------------------------------------------

int16_t niIsInitialized = 0;

NI_RC NiInit(void) { return NiInit3(NI_DEFAULT_HDLS, nullptr); }

NI_RC NiInit2(int maxHandles) {
  if (maxHandles <= 0)
    return param_invalid("NiInit2", "maxHandles <= 0");
  return NiInit3(maxHandles, nullptr);
}

NI_RC NiInit3(int maxHandles, void *) {
  static const char func[] = "NiInit3";
  if (maxHandles > NI_MAX_HDLS)
    return param_invalid(func, "maxHandles > NI_MAX_HDLS");
  // NiInit3 itself takes what NiInit2 refuses; a table needs one slot at least.
  if (maxHandles <= 0)
    return param_invalid(func, "maxHandles <= 0");
  if (niIsInitialized > 0) {
    ++niIsInitialized;
    if (maxHandles == NI_DEFAULT_HDLS)
      NiITrc(2, &tf, "%s: NI already initializes (init=%d;cur=%d)\n", func, niIsInitialized,
             static_cast<int>(ni_max_hdls));
    else
      NiITrc(1, &tf, "%s: NI already initialized; param 'maxHandles' ignored (init=%d;par=%d;cur=%d)\n", func,
             niIsInitialized, maxHandles, static_cast<int>(ni_max_hdls));
    return KUV_O_K;
  }
  if (niIsInitialized < 0)
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: NI initialization negative (%d)\n", func, niIsInitialized);
  niIsInitialized = 1;
  NI_RC rc = NiIInit(static_cast<uint32_t>(maxHandles));
  if (rc == KUV_O_K) {
    rc = NiBufIInit();
    if (rc == KUV_O_K)
      rc = NiIAclInit();
    if (rc != KUV_O_K)
      NiIExit();
  }
  if (rc != KUV_O_K)
    niIsInitialized = 0;
  return rc;
}

NI_RC NiExit(void) {
  static const char func[] = "NiExit";
  const int16_t was = niIsInitialized;
  --niIsInitialized;
  if (was == 1) {
    NiBufIExit();
    NiIAclExit();
    return NiIExit();
  }
  if (was >= 2)
    NiITrc(2, &tf, "%s: NI library still in use (%d)\n", func, niIsInitialized);
  else
    NiITrc(2, &tf, "%s: NI library already released (%d)\n", func, niIsInitialized);
  return KUV_O_K;
}

NI_RC NiThrInit(void) {
  static const char func[] = "NiThrInit";
  NiITrc(2, &tf, "%s enter\n", func);
  if (niIsInitialized > 0)
    return NiIThrInit();
  return NiIErrSet(NIECALL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: NI library not initialized (%d)",
                   func, niIsInitialized);
}

void NiThrExit(void *pThrGlob) {
  if (niIsInitialized > 0)
    NiIThrExit(pThrGlob);
}
