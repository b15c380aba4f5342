// The NI API: the counted start and stop of NI and the per-thread record;
// node addresses and their texts: numeric address text, address-with-mask
// text, host-and-service text, matching under a mask, ports as text and the
// distance of two hosts.
#include "base/ni/nixx.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/ni/nibuf.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxacl.h"
#include "base/ni/nixxhs.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxlh.h"
#include "base/ni/nixxri.h"
#include "krn/kuv/err.h"

namespace {

// Every error and trace record from this file names this module. kErrText is what the *2 text
// helpers return when their conversion fails, so callers always get a printable string.
const char kModule[] = "base/ni/nixx";
const char kErrText[] = "<ERR>";

// Working buffers of the parsers.
constexpr size_t kAddrStrBuf = 50;
// kAddrStrBuf bounds the address-with-mask text that AddrParser copies; NiStrToAddrMask refuses 50
// characters or more once brackets are removed. kAddrPortStrBuf bounds the whole host-and-service
// text of NiStrToAddrAndPort, whose host part is copied into a buffer of this size.
constexpr size_t kAddrPortStrBuf = 290;

constexpr NI_NODEADDR mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return NI_NODEADDR{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}};
}

// Records NIEINVAL with the given trace level and a format that takes the function name and the
// offending text, then returns that code so callers can write return invalid(...).
NI_RC invalid(int how, const char *fmt, const char *func, const char *text) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, how, nullptr, nullptr, fmt, func, text);
}

} // namespace

// The IPv4 constants are IPv4-mapped, while the IPv6 any address is all zero. NiIIsIPv4Addr is
// therefore true for NI_ADDR_ANY_I4_INIT and false for NI_ADDR_ANY_I6_INIT, and the two compare
// unequal.
const NI_NODEADDR NI_ADDR_ANY_I4_INIT = mapped(0, 0, 0, 0);
const NI_NODEADDR NI_ADDR_LOCAL_I4_INIT = mapped(127, 0, 0, 1);
const NI_NODEADDR NI_ADDR_ANY_I6_INIT = {{0}};
const NI_NODEADDR NI_ADDR_LOCAL_I6_INIT = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
// Unlike the four constants above, these two are writable and start as the mapped any and loopback
// addresses. This file reads them for the wildcard host of NiStrToAddrAndPort, the peer of a
// passed handle in NiAcceptEx2 and the address of a reverse-invoke listener.
NI_NODEADDR NI_ADDR_ANY_INIT = mapped(0, 0, 0, 0);
NI_NODEADDR NI_ADDR_LOCAL_INIT = mapped(127, 0, 0, 1);

int NiIIsIPv4Addr(const NI_NODEADDR *a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a->addr, prefix, sizeof prefix) == 0;
}

// ---- conversions ------------------------------------------------------------------------

NI_NODEADDR NiTransIPv4ToNode(uint32_t ipv4) {
  // The value's four bytes go to bytes 12 to 15 as they lie in memory, with no byte-order change.
  // A value in network order therefore gives the octets in their usual order. NiTransNodeToIPv4 is
  // the exact inverse.
  NI_NODEADDR a = NI_ADDR_ANY_I4_INIT;
  memcpy(a.addr + 12, &ipv4, 4);
  return a;
}

uint32_t NiTransNodeToIPv4(NI_NODEADDR nodeAddr) {
  uint32_t v;
  memcpy(&v, nodeAddr.addr + 12, 4);
  return v;
}

// Both raw conversions are plain 16-byte copies, since the node address is the in6_addr byte for
// byte. Mapped addresses stay mapped in either direction.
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
  // The flag argument is accepted but never read. A null address is taken as the IPv4 any address
  // and written as NI_ADDR_ANY_STR_I4.
  static const char func[] = "NiAddrToStr";
  (void)flag;
  if (pNodeAddrStr == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddrStr == NULL");
  if (pNodeAddr == nullptr || NiIIsIPv4Addr(pNodeAddr)) {
    if (bufferLen < NI_IPv4ADDR_STR_LEN)
      return NiIParamInvalid(kModule, func, "bufferLen < NI_IPv4ADDR_STR_LEN");
    if (pNodeAddr == nullptr) {
      memcpy(pNodeAddrStr, NI_ADDR_ANY_STR_I4, sizeof NI_ADDR_ANY_STR_I4);
    } else {
      const unsigned char *a = pNodeAddr->addr;
      snprintf(pNodeAddrStr, bufferLen, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    }
    return KUV_O_K;
  }
  if (bufferLen < NI_NODEADDR_STR_LEN)
    return NiIParamInvalid(kModule, func, "bufferLen < NI_NODEADDR_STR_LEN");
  // Other addresses go to the resolver in numeric mode. If that fails, the text is built here as
  // eight uncompressed hex groups, each from two bytes high first, so ::1 becomes
  // "0:0:0:0:0:0:0:1". Either way the call returns KUV_O_K once the length checks pass.
  if (NiPGetHostByAddr(pNodeAddr, 1, pNodeAddrStr, bufferLen, &tf) != KUV_O_K) {
    const unsigned char *a = pNodeAddr->addr;
    snprintf(pNodeAddrStr, bufferLen, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3],
             a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13],
             a[14] << 8 | a[15]);
  }
  return KUV_O_K;
}

// On failure the first error stays recorded, a second parameter error is added, and "<ERR>" is
// returned, so the result can go straight into a trace format.
const char *NiAddrToStr2(const NI_NODEADDR *pNodeAddr, char *pNodeAddrStr, unsigned int bufferLen,
                         unsigned char flag) {
  if (NiAddrToStr(pNodeAddr, pNodeAddrStr, bufferLen, flag) == KUV_O_K)
    return pNodeAddrStr;
  NiIParamInvalid(kModule, "NiAddrToStr2", "rc != KUV_O_K");
  return kErrText;
}

// The text lives in the calling thread's record, so it stays valid only until this thread's next
// call; other threads have their own buffer. Failures yield NI_ERROR_STR, never null.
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
  // Shifting out the counted ones leaves only the bits after the first 0. The cast drops bits
  // pushed past the byte, so 0xF0 leaves 0, but 0xE8 (three ones, a zero, then a one) leaves a
  // nonzero rest and marks the mask non-contiguous.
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
  // The checks run in this order and only the first failing one is recorded. The buffer must hold
  // NI_ADDRMASK_STR_LEN even when the result would be short.
  const char *missing = pNodeAddr == nullptr              ? "pNodeAddr == NULL"
                        : pNodeAddrMask == nullptr        ? "pNodeAddrMask == NULL"
                        : pNodeAddrStr == nullptr         ? "pNodeAddrStr == NULL"
                        : bufferLen < NI_ADDRMASK_STR_LEN ? "bufferLen < NI_ADDRMASK_STR_LEN"
                                                          : nullptr;
  if (missing != nullptr)
    return NiIParamInvalid(kModule, func, missing);
  bool contiguous;
  // The prefix is measured before the address is written. The mask text is then appended after the
  // address text, using only the room that remains.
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
    // A contiguous mask on any other address is written as its 128-bit prefix length, such as
    // "/64".
    snprintf(out, room, "/%d", p);
  } else {
    *out++ = '/';
    --room;
    // A non-contiguous mask on a non-mapped address is written out in full after the slash. This
    // nested NiAddrToStr checks the remaining room against its own minimum, and its result becomes
    // this function's result.
    rc = NiAddrToStr(pNodeAddrMask, out, static_cast<unsigned int>(room), 1);
  }
  return rc;
}

// ---- text to address ---------------------------------------------------------------------

namespace {

// One run of the address grammar over a working copy of the text.
class AddrParser {
public:
  // The parser writes directly into the caller's address and mask. orig is kept only so that every
  // error message quotes the text as the caller gave it, brackets included. One object serves one
  // parse: the prefix and flags are never reset.
  AddrParser(const char *orig, NI_NODEADDR *addr, NI_NODEADDR *mask)
      : orig_(orig), addr_(addr), mask_(mask) {}

  // len must be below kAddrStrBuf, which NiStrToAddrMask checks before building the parser. The
  // prefix is cut off first, then the rest is read as IPv6 groups, which hand over to parse_ipv4
  // when dotted text appears.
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

  // Read after a successful parse. prefix_given reports that "/n" was present, wildcard that a "*"
  // octet or an "x" bit was used; NiStrToAddrMask turns either into *pFlag 1.
  bool prefix_given() const { return prefixGiven_; }
  bool wildcard() const { return wildcard_; }

  static constexpr const char *kFunc = "NiStrToAddrMask";

private:
  // All three overloads record NIEINVAL at info level. The function name and the original text
  // fill the first two format fields, and extra ints fill the rest.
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
  // Accepts hex digits in either case. The -1 ends the digit run in parse_groups, so a '.', ':' or
  // any other character ends the group there.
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
    // Cutting the text at the slash shortens the working length, so parse_groups and small_decimal
    // see only the address part.
    len_ = static_cast<size_t>(slash - w_);
    prefix_ = static_cast<int>(value);
    prefixGiven_ = true;
    // The mask gets n leading 1 bits in 128-bit form; for "/20", bytes 0 and 1 become 0xFF and
    // byte 2 becomes 0xF0. If the address turns out to be pure IPv4, parse_ipv4 later moves these
    // four bytes to the end.
    memset(mask_->addr, 0, 16);
    int full = prefix_ / 8;
    memset(mask_->addr, 0xFF, static_cast<size_t>(full));
    if (prefix_ % 8 != 0)
      mask_->addr[full] = static_cast<unsigned char>(0xFF << (8 - prefix_ % 8));
    return KUV_O_K;
  }

  // Group g covers bytes 2g and 2g+1, high byte first, so group 7 with value 0x0001 sets byte 15
  // to 1.
  void set_group(int g, unsigned value) {
    addr_->addr[2 * g] = static_cast<unsigned char>(value >> 8);
    addr_->addr[2 * g + 1] = static_cast<unsigned char>(value);
  }

  // Only digits, at most 255.
  bool small_decimal() const {
    // Decides whether a lone number before the slash may be an IPv4 first octet. It must be one to
    // three decimal digits with a value of at most 255, so "10" passes while "256" and "1f" do
    // not.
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
    // A leading colon sets group 0 to zero and steps past it, so the character that follows is
    // expected to be the second colon of "::".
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
        // "::" must stand for at least one zero group. With g + n above 6, the text already names
        // eight groups or more.
        if (g + n > 6)
          return invalid_length(g);
        while (g + n < 7)
          set_group(g++, 0);
        doubleColon = true;
        ++pos;
        continue;
      }
      // A text ending right after "::" (as in "1::") has g at 7 after the zero fill, and group 7
      // becomes zero. Any other end reached here has too few groups.
      if (w_[pos] == '\0') {
        if (g != 7)
          return invalid_length(g);
        set_group(7, 0);
        return KUV_O_K;
      }
      size_t start = pos;
      long value = 0;
      // value stops growing past 0xFFFFFF, so a long hex run cannot overflow; such a run still
      // fails the 0xFFFF check below.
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
      // A group followed by a colon needs a later group, so it may be at most group 6.
      if (next == ':') {
        if (g > 6)
          return invalid_length(g);
        set_group(g++, static_cast<unsigned>(value));
        ++pos;
        continue;
      }
      if (next != '\0')
        return invalid_char(g);
      // The eighth group ends a full address. Fewer groups without "::" are allowed only under a
      // prefix they cover, and the rest become zero. "2001:db8/32" sets groups 0 and 1 and zeroes
      // 2 to 7, since (1+1)*16 = 32 is not below 32; "2001:db8/48" fails.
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
    // Entered at group 0, the text is pure IPv4: bytes 0 to 11 get the mapped prefix, and a given
    // prefix must be at most 32. The mask's first four bytes move to bytes 12 to 15 behind twelve
    // 0xFF bytes, so "/8" becomes 104 leading ones. Entered at group 6, the dotted part fills the
    // last four bytes of an IPv6 text.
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
    // Each pass reads one octet up to the next dot or the end; the working copy is NUL-terminated,
    // so the scan always stops.
    for (int b = 12; b < 16; ++b) {
      size_t start = pos;
      while (w_[pos] != '.' && w_[pos] != '\0')
        ++pos;
      size_t n = pos - start;
      // An empty octet needs a prefix that leaves the missing bytes out. In "10.1/16", octets 10
      // and 1 fill bytes 12 and 13, and the prefix is now 112; since 14*8 = 112 is not below it,
      // bytes 14 and 15 become 0. "10.1/24" fails because 112 < 120, and "10..1/8" fails the end
      // check.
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
      // A "*" zeroes both the address byte and the mask byte, so matching ignores that octet, as
      // in "10.*.0.1". It cannot be combined with a prefix.
      if (n == 1 && w_[start] == '*') {
        if (prefixGiven_)
          return fail("%s: invalid wildcards in '%s'");
        addr_->addr[b] = 0;
        mask_->addr[b] = 0;
        wildcard_ = true;
      } else if (n <= 3) {
        // One to three characters must all be decimal digits, at most 255. "010" is read as ten,
        // not as octal.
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
        // Eight characters form a bit pattern, high bit first. A '1' sets the address bit, and an
        // 'x' clears the mask bit so either value matches. "1xxxxxxx" as the last octet gives
        // address byte 0x80 and mask byte 0x80, matching 128 to 255. The mask byte starts from its
        // current value, so earlier prefix bits stay.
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
        // Four to seven characters, or more than eight, are neither a decimal octet nor a bit
        // pattern.
        return fail("%s: invalid character in '%s' (%d;%d)", b, static_cast<int>(n));
      }
      if (w_[pos] == '.')
        ++pos;
    }
    // Nothing may follow the fourth octet, so "1.2.3.4.5" stops here.
    if (w_[pos] != '\0')
      return invalid_char(15);
    return KUV_O_K;
  }

  const char *orig_;
  NI_NODEADDR *addr_;
  NI_NODEADDR *mask_;
  // The working copy, cut at the slash by parse_prefix. Its size matches the length limit that
  // NiStrToAddrMask enforces, so the terminating NUL always fits.
  char w_[kAddrStrBuf];
  size_t len_ = 0;
  // prefix_ stays 128 when no prefix is given. A pure IPv4 text raises it by 96, so later checks
  // compare against bit positions in the 16-byte address.
  int prefix_ = 128;
  bool prefixGiven_ = false;
  bool wildcard_ = false;
};

} // namespace

NI_RC NiStrToAddrMask(const char *pNodeAddrStr, NI_NODEADDR *pNodeAddr, NI_NODEADDR *pNodeAddrMask,
                      unsigned char *pFlag) {
  const char *func = AddrParser::kFunc;
  if (pNodeAddr == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddr == NULL");
  if (pNodeAddrStr == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddrStr == NULL");
  if (pNodeAddrMask == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddrMask == NULL");
  // Before parsing, the address is filled with 0xab and the mask with all ones. Bytes a failed
  // parse did not reach keep 0xab, and a text with neither prefix nor wildcard gives a full host
  // mask.
  memset(pNodeAddr->addr, 0xab, 16);
  memset(pNodeAddrMask->addr, 0xFF, 16);

  const char *text = pNodeAddrStr;
  size_t len = strlen(text);
  // URL-style "[addr]" has its brackets removed and only the inside is parsed. Error messages
  // still quote the bracketed text.
  if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
    NiITrc(2, nullptr, "%s: probably URL notation of IPv6 address '%s' len %u\n", func, pNodeAddrStr,
           static_cast<unsigned>(len));
    ++text;
    len -= 2;
  }
  // The length is checked after bracket removal and must be 2 to 49 characters, so "::" is the
  // shortest text that can pass.
  if (len < 2 || len >= kAddrStrBuf)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_INFO, nullptr, nullptr,
                     "%s: invalid string length of '%s' (%d)", func, pNodeAddrStr, static_cast<int>(len));

  AddrParser parser(pNodeAddrStr, pNodeAddr, pNodeAddrMask);
  NI_RC rc = parser.parse(text, len);
  if (rc != KUV_O_K)
    return rc;
  // *pFlag is 1 whenever the text held a prefix (even /128) or a wildcard.
  if (pFlag != nullptr)
    *pFlag = parser.prefix_given() || parser.wildcard() ? 1 : 0;
  // At trace level 3 the result is written back as address-with-mask text under the trace lock.
  // The entry level is raised to 3 for this one line and then set to 2.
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
    return NiIParamInvalid(kModule, func, "pStr == NULL");
  if (pNodeAddr == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddr == NULL");
  // The whole host-and-service text must be 1 to 289 characters, so every host part fits the local
  // buffer.
  size_t len = strlen(pStr);
  if (len < 1 || len >= kAddrPortStrBuf)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_INFO, nullptr, nullptr,
                     "%s: invalid string length of '%s' (%d)", func, pStr, static_cast<int>(len));

  char host[kAddrPortStrBuf];
  const char *serv = nullptr;
  // The bracketed form is "[host]" or "[host]:service", and anything else after ']' is refused. A
  // ']' without '[' at position 0 is refused too.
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
    // Without brackets, exactly one colon splits host and service, as in "host:80". With no colon
    // or several, the whole text is the host, so a bare IPv6 literal never carries a service.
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

  // The service lookup gives the port in network order. It is converted to host order only when
  // stored, and *pServNo gets 0 when no service was given.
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

  // "*" stands for any address and needs a mask. With IPv6 active the mask is all zero and matches
  // every address. Otherwise the first twelve bytes stay 0xFF, so only IPv4-mapped addresses
  // match.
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
    // With a mask, an address literal with optional prefix or wildcards is tried first. If it does
    // not parse, or no mask was given, the host is resolved as a name, and the mask, if any,
    // becomes all ones.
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
    NiIParamInvalid(kModule, func, missing);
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
    NiIParamInvalid(kModule, func, pNodeAddrStrA == nullptr ? "pNodeAddrStrA == NULL" : "pNodeAddrStrB == NULL");
    return 0;
  }
  NI_NODEADDR a, b;
  if (NiStrToAddr(&a, pNodeAddrStrA) != KUV_O_K || NiStrToAddr(&b, pNodeAddrStrB) != KUV_O_K)
    return 0;
  return memcmp(&a, &b, sizeof a) == 0 ? 1 : 0;
}

// Only the low 16 bits are printed, so 70000 gives "4464". The buffer must hold NI_SERVNO_STR_LEN.
NI_RC NiServToStr(unsigned int servNo, char *pServNoStr, unsigned int bufferLen) {
  static const char func[] = "NiServToStr";
  if (pServNoStr == nullptr)
    return NiIParamInvalid(kModule, func, "pServNoStr == NULL");
  if (bufferLen < NI_SERVNO_STR_LEN)
    return NiIParamInvalid(kModule, func, "bufferLen < NI_SERVNO_STR_LEN");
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
    // bits is a multiple of 8 here, so bits % 8 starts at the top bit of the byte. diff is
    // nonzero, so the loop ends inside this byte.
    while ((diff & (0x80 >> (bits % 8))) == 0)
      ++bits;
  }
  // The texts are built only at trace level 2 or higher, since NiAddrToStr2 can ask the resolver
  // for each address that is not mapped.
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
    return NiIParamInvalid(kModule, func, "pNodeAddr == NULL");
  // A name of NI_MAX_HOSTNAME_LEN characters or more is refused, and strnlen never reads past that
  // length. A null name passes on to the lookup.
  if (pHostName != nullptr && strnlen(pHostName, NI_MAX_HOSTNAME_LEN) >= NI_MAX_HOSTNAME_LEN)
    return NiIParamInvalid(kModule, func, "pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN");
  // A route string is no host name.
  if (pHostName != nullptr && strncmp(pHostName, "/H/", 3) == 0) {
    NiITrc(2, nullptr, "%s: hostname  '%s' unknown\n", func, pHostName);
    return NIEHOST_UNKNOWN;
  }
  return NiIGetNodeAddr(pHostName, NI_PROTO_FAM_UNSPEC, pNodeAddr, NIHS_LOOKUP_NORMAL, &tf);
}

// ---- start and stop --------------------------------------------------------------------

int16_t niIsInitialized = 0;

// NiInit uses the default handle count. NiInit2 refuses a count of zero or less itself before
// passing it on.
NI_RC NiInit(void) { return NiInit3(NI_DEFAULT_HDLS, nullptr); }

NI_RC NiInit2(int maxHandles) {
  if (maxHandles <= 0)
    return NiIParamInvalid(kModule, "NiInit2", "maxHandles <= 0");
  return NiInit3(maxHandles, nullptr);
}

NI_RC NiInit3(int maxHandles, void *) {
  static const char func[] = "NiInit3";
  if (maxHandles > NI_MAX_HDLS)
    return NiIParamInvalid(kModule, func, "maxHandles > NI_MAX_HDLS");
  // NiInit3 itself takes what NiInit2 refuses; a table needs one slot at least.
  if (maxHandles <= 0)
    return NiIParamInvalid(kModule, func, "maxHandles <= 0");
  // A nested start only counts up: the handle count of the first start stays in force, and a
  // different request is only logged. Each successful start needs its own NiExit.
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
  // A negative count is left by more NiExit calls than starts. It is logged and then replaced by
  // 1, so the library starts afresh.
  if (niIsInitialized < 0)
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: NI initialization negative (%d)\n", func, niIsInitialized);
  niIsInitialized = 1;
  // The start order is core, then buffer layer, then ACL. If the buffer layer or the ACL fails,
  // NiIExit undoes the core start and the count returns to 0, so a later NiInit runs the whole
  // start again.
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
  // The count always goes down. Only the call that takes it from 1 to 0 shuts down, buffer layer
  // and ACL first and then the core, whose result is returned. Extra calls leave the count
  // negative and still return KUV_O_K.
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

// Thread setup is refused with NIECALL until NI is started. NiThrExit does nothing while the count
// is zero or less.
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

// ---- the public calls on handles --------------------------------------------------------

namespace {

// Any type that NiIIsConnKind does not count as a connection is treated as a listener here,
// including the reverse-invoke listener.
bool is_listen_kind(const NITAB *h) { return !NiIIsConnKind(h); }

// NiIApiHdl and NiIConnOnly in one: the record of a valid connection handle, or
// null with *pRc set.
NITAB *conn_api_hdl(NI_HDL hdl, const char *func, NI_RC *pRc) {
  // A failed NiIApiHdl gives NIEINVAL. Otherwise NiIConnOnly decides, so a listen handle comes
  // back null with its error in *pRc.
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  *pRc = h == nullptr ? NIEINVAL : NiIConnOnly(h, kModule, func);
  return *pRc == KUV_O_K ? h : nullptr;
}

NI_RC listen_common(const char *func, const char *pServName, uint16_t *pPortHost, const NI_NODEADDR *pAddr,
                    int protocol, unsigned char buffered, int reuse, NI_HDL *pHandle) {
  // A service name takes precedence over a port. *pHandle stays -1 on every failure after this
  // check. The port NiIListen bound is written back in host order, so the caller learns it even
  // when asking for NI_FIND_FREE_PORT.
  if (pServName == nullptr && pPortHost == nullptr)
    return NiIParamInvalid(kModule, func, "pServName == NULL");
  if (pHandle == nullptr)
    return NiIParamInvalid(kModule, func, "pHandle == NULL");
  *pHandle = -1;
  uint16_t portNet = 0;
  if (pServName != nullptr) {
    if (strlen(pServName) >= NI_MAX_SERVNAME_LEN)
      return NiIParamInvalid(kModule, func, "strlenU(pServName) >= NI_MAX_SERVNAME_LEN");
    NI_RC rc = NiIGetServNo(pServName, &portNet, NIHS_LOOKUP_NORMAL, &tf);
    if (rc != KUV_O_K)
      return rc;
  } else {
    portNet = *pPortHost == NI_FIND_FREE_PORT ? htons(NI_FIND_FREE_PORT) : htons(*pPortHost);
  }
  NITAB *h = nullptr;
  NI_RC rc = NiIListen(pAddr, &portNet, protocol, buffered, 0, &h, reuse);
  if (rc != KUV_O_K)
    return rc;
  *pHandle = h->mHdl;
  if (pPortHost != nullptr)
    *pPortHost = ntohs(portNet);
  return KUV_O_K;
}

NI_RC connect_common(const char *func, const char *pHost, const char *pServ, const NI_NODEADDR *pAddr,
                     uint16_t portHost, int protocol, int timeout, unsigned char raw, unsigned char buffered,
                     FILE **ppTF, NI_HDL *pHandle, bool keepPending) {
  // Either an address, or a host name and a service name, is required. The port arrives in host
  // order and is converted here.
  if (pAddr == nullptr && pHost == nullptr)
    return NiIParamInvalid(kModule, func, "pHostName == NULL");
  if (pAddr == nullptr && pServ == nullptr)
    return NiIParamInvalid(kModule, func, "pServName == NULL");
  if (pHandle == nullptr)
    return NiIParamInvalid(kModule, func, "pHandle == NULL");
  *pHandle = -1;
  NITAB *h = nullptr;
  NI_RC rc = NiBufIConnect(pHost, pServ, pAddr, htons(portHost), protocol, timeout, raw, buffered, ppTF, &h);
  // The buffered variants pass keepPending, so a connection still being set up (NIECONN_PENDING)
  // hands out its handle. The plain variants leave *pHandle at -1 in that case.
  if (rc == KUV_O_K || (rc == NIECONN_PENDING && keepPending && h != nullptr))
    *pHandle = h->mHdl;
  return rc;
}

} // namespace

// The server calls differ only in what they pass to listen_common. The Buf variants set buffered
// to 1, and the ForPort and ForAddr variants take the port in *pServNo and get the bound port back
// there.
NI_RC NiServerHandle(const char *pServName, NI_HDL *pHandle) {
  return listen_common("NiServerHandle", pServName != nullptr ? pServName : nullptr, nullptr, nullptr, 0, 0,
                       NI_SO_REUSEADDR_DEFAULT, pHandle);
}

NI_RC NiBufServerHandle(const char *pServName, NI_HDL *pHandle) {
  if (pServName == nullptr)
    return NiIParamInvalid(kModule, "NiBufServerHandle", "pServName == NULL");
  return listen_common("NiBufServerHandle", pServName, nullptr, nullptr, 0, 1, NI_SO_REUSEADDR_DEFAULT, pHandle);
}

NI_RC NiServerHandleForPort(uint16_t *pServNo, NI_HDL *pHandle) {
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, "NiServerHandleForPort", "pServNo == NULL");
  return listen_common("NiServerHandleForPort", nullptr, pServNo, nullptr, 0, 0, NI_SO_REUSEADDR_DEFAULT, pHandle);
}

NI_RC NiBufServerHandleForPort(uint16_t *pServNo, NI_HDL *pHandle) {
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, "NiBufServerHandleForPort", "pServNo == NULL");
  return listen_common("NiBufServerHandleForPort", nullptr, pServNo, nullptr, 0, 1, NI_SO_REUSEADDR_DEFAULT,
                       pHandle);
}

NI_RC NiServerHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t *pServNo, NI_HDL *pHandle) {
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, "NiServerHandleForAddr", "pServNo == NULL");
  return listen_common("NiServerHandleForAddr", nullptr, pServNo, pNodeAddr, 0, 0, NI_SO_REUSEADDR_DEFAULT, pHandle);
}

NI_RC NiBufServerHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t *pServNo, NI_HDL *pHandle) {
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, "NiBufServerHandleForAddr", "pServNo == NULL");
  return listen_common("NiBufServerHandleForAddr", nullptr, pServNo, pNodeAddr, 0, 1, NI_SO_REUSEADDR_DEFAULT,
                       pHandle);
}

NI_RC NiBufServerHandleForAddrReuse(const NI_NODEADDR *pNodeAddr, uint16_t *pServNo, NI_HDL *pHandle,
                                    unsigned char reuse) {
  static const char func[] = "NiBufServerHandleForAddrReuse";
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, func, "pServNo == NULL");
  // Address reuse is chosen only for a fixed port. For 0 or NI_FIND_FREE_PORT the default applies
  // whatever reuse says; otherwise reuse 1 turns it on and any other value turns it off.
  const int control = *pServNo != 0 && *pServNo != NI_FIND_FREE_PORT
                          ? (reuse == 1 ? NI_SO_REUSEADDR_ON : NI_SO_REUSEADDR_OFF)
                          : NI_SO_REUSEADDR_DEFAULT;
  return listen_common(func, nullptr, pServNo, pNodeAddr, 0, 1, control, pHandle);
}

NI_RC NiServerHandleEx(const NI_NODEADDR *pNodeAddr, uint16_t *pServNo, int protocol, unsigned char buffered,
                       NI_HDL *pHandle) {
  static const char func[] = "NiServerHandleEx";
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, func, "pServNo == NULL");
  // Only family bits are allowed. A listener on the local socket alone is refused, and the local
  // family cannot be combined with NI_FINDSERV_OS.
  if ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)
    return NiIParamInvalid(kModule, func,
                           "(protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | "
                           "NI_PROTO_FAM_IPv6)) != 0");
  if (protocol == NI_PROTO_FAM_LOCAL)
    return NiIParamInvalid(kModule, func, "protocol == NI_PROTO_FAM_LOCAL");
  if ((protocol & NI_PROTO_FAM_LOCAL) != 0 && *pServNo == NI_FINDSERV_OS)
    return NiIParamInvalid(kModule, func, "(protocol & NI_PROTO_FAM_LOCAL) != 0 && *pServNo == NI_FINDSERV_OS");
  return listen_common(func, nullptr, pServNo, pNodeAddr, protocol, buffered, NI_SO_REUSEADDR_DEFAULT, pHandle);
}

// The Raw variants pass raw 1, and the Buf variants pass buffered 1 and keepPending, so only they
// return a pending handle.
NI_RC NiHandle(const char *pHostName, const char *pServName, int timeout, NI_HDL *pHandle) {
  return connect_common("NiHandle", pHostName, pServName, nullptr, 0, 0, timeout, 0, 0, &tf, pHandle, false);
}
NI_RC NiRawHandle(const char *pHostName, const char *pServName, int timeout, NI_HDL *pHandle) {
  return connect_common("NiRawHandle", pHostName, pServName, nullptr, 0, 0, timeout, 1, 0, &tf, pHandle, false);
}
NI_RC NiBufHandle(const char *pHostName, const char *pServName, int timeout, NI_HDL *pHandle) {
  return connect_common("NiBufHandle", pHostName, pServName, nullptr, 0, 0, timeout, 0, 1, &tf, pHandle, true);
}
NI_RC NiBufRawHandle(const char *pHostName, const char *pServName, int timeout, NI_HDL *pHandle) {
  return connect_common("NiBufRawHandle", pHostName, pServName, nullptr, 0, 0, timeout, 1, 1, &tf, pHandle, true);
}

namespace {
NI_RC addr_connect(const char *func, const NI_NODEADDR *pNodeAddr, uint16_t port, int protocol, int timeout,
                   unsigned char raw, unsigned char buffered, FILE **ppTF, NI_HDL *pHandle, bool keepPending) {
  if (pNodeAddr == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddr == NULL");
  return connect_common(func, nullptr, nullptr, pNodeAddr, port, protocol, timeout, raw, buffered, ppTF, pHandle,
                        keepPending);
}
} // namespace

NI_RC NiHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int timeout, NI_HDL *pHandle) {
  return addr_connect("NiHandleForAddr", pNodeAddr, servNo, 0, timeout, 0, 0, &tf, pHandle, false);
}
NI_RC NiRawHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int timeout, NI_HDL *pHandle) {
  return addr_connect("NiRawHandleForAddr", pNodeAddr, servNo, 0, timeout, 1, 0, &tf, pHandle, false);
}
NI_RC NiBufHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int timeout, NI_HDL *pHandle) {
  return addr_connect("NiBufHandleForAddr", pNodeAddr, servNo, 0, timeout, 0, 1, &tf, pHandle, true);
}
NI_RC NiBufRawHandleForAddr(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int timeout, NI_HDL *pHandle) {
  return addr_connect("NiBufRawHandleForAddr", pNodeAddr, servNo, 0, timeout, 1, 1, &tf, pHandle, true);
}
NI_RC NiHandleForProto(const char *pHostName, const char *pServName, int protocol, int timeout, NI_HDL *pHandle) {
  return connect_common("NiHandleForProto", pHostName, pServName, nullptr, 0, protocol, timeout, 0, 0, &tf, pHandle,
                        false);
}
NI_RC NiRawHandleForProto(const char *pHostName, const char *pServName, int protocol, int timeout, NI_HDL *pHandle) {
  return connect_common("NiRawHandleForProto", pHostName, pServName, nullptr, 0, protocol, timeout, 1, 0, &tf,
                        pHandle, false);
}
NI_RC NiBufHandleForProto(const char *pHostName, const char *pServName, int protocol, int timeout, NI_HDL *pHandle) {
  return connect_common("NiBufHandleForProto", pHostName, pServName, nullptr, 0, protocol, timeout, 0, 1, &tf,
                        pHandle, true);
}
NI_RC NiBufRawHandleForProto(const char *pHostName, const char *pServName, int protocol, int timeout,
                             NI_HDL *pHandle) {
  return connect_common("NiBufRawHandleForProto", pHostName, pServName, nullptr, 0, protocol, timeout, 1, 1, &tf,
                        pHandle, true);
}
// raw is normalised to 0 or 1, and a null ppTF falls back to the module's trace file. Both Ex
// calls keep a pending handle.
NI_RC NiHandleEx(const char *pHostName, const char *pServName, int protocol, unsigned char raw,
                 unsigned char buffered, int timeout, FILE **ppTF, NI_HDL *pHandle) {
  return connect_common("NiHandleEx", pHostName, pServName, nullptr, 0, protocol, timeout, raw == 1 ? 1 : 0,
                        buffered, ppTF != nullptr ? ppTF : &tf, pHandle, true);
}
NI_RC NiHandleForAddrEx(const NI_NODEADDR *pNodeAddr, uint16_t servNo, int protocol, unsigned char raw,
                        unsigned char buffered, int timeout, FILE **ppTF, NI_HDL *pHandle) {
  return addr_connect("NiHandleForAddrEx", pNodeAddr, servNo, protocol, timeout, raw == 1 ? 1 : 0, buffered,
                      ppTF != nullptr ? ppTF : &tf, pHandle, true);
}

NI_RC NiAcceptEx2(NI_HDL hdl, int timeout, FILE **ppTF, NI_HDL *pOutHandle, NI_NODEADDR *pNodeAddr,
                  uint16_t *pServNo, unsigned char useNames) {
  static const char func[] = "NiAcceptEx2";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pOutHandle == nullptr)
    return NiIParamInvalid(kModule, func, "pOutHandle == NULL");
  // This check runs first: a listen handle that is the reverse-invoke client's own handle is
  // served by NiIRiCliAccept before the plain listen branch below could take it.
  if (h->mType == NI_LISTEN && pRiData != nullptr && NiIRiCliGetHdl() == h)
    return NiIRiCliAccept();
  // For a reverse-invoke listener only the accepted handle is returned; the peer address and port
  // are not written.
  if (h->mType == NI_RI_LISTEN) {
    NITAB *acc = nullptr;
    NI_RC rc = NiIRiSrvAccept(h, timeout, ppTF != nullptr ? ppTF : &tf, useNames, &acc);
    if (rc == KUV_O_K && acc != nullptr)
      *pOutHandle = acc->mHdl;
    return rc;
  }
  if (h->mType == NI_LISTEN) {
    NITAB *acc = nullptr;
    NI_RC rc = NiIAccept2(h, timeout, ppTF != nullptr ? ppTF : &tf, &acc, useNames);
    // On NIEACLDENY the peer address and port are still written. The accepted handle is then
    // closed, and *pOutHandle is left as it was.
    if (rc == KUV_O_K || (rc == NIEACLDENY && acc != nullptr)) {
      if (pNodeAddr != nullptr)
        *pNodeAddr = acc->con.mPeerAddr;
      if (pServNo != nullptr)
        *pServNo = ntohs(acc->con.mPeerPort);
      if (rc == NIEACLDENY) {
        NiICloseHandle(acc, 1, 0);
        return NIEACLDENY;
      }
      *pOutHandle = acc->mHdl;
    }
    return rc;
  }
  // A handle that the local peer passed over this buffered connection.
  if (NiIIsConnKind(h) && h->con.mpXhdl != nullptr) {
    // A handle received this way gets NI_ADDR_LOCAL_INIT and port 0 as its peer.
    NI_RC rc = NiBufGetSentHdl(hdl, timeout, pOutHandle);
    if (rc == KUV_O_K) {
      if (pNodeAddr != nullptr)
        *pNodeAddr = NI_ADDR_LOCAL_INIT;
      if (pServNo != nullptr)
        *pServNo = 0;
    }
    return rc;
  }
  // Anything else, such as an ordinary unbuffered connection, is reported as a parameter error.
  return NiIParamInvalid(kModule, func, "pListenHdl->mType != NI_LISTEN && pListenHdl->mType != NI_RI_LISTEN");
}

// NiAcceptEx always uses the module's trace file and passes useNames 1.
NI_RC NiAcceptEx(NI_HDL hdl, int timeout, NI_HDL *pOutHandle, NI_NODEADDR *pNodeAddr, uint16_t *pServNo) {
  return NiAcceptEx2(hdl, timeout, &tf, pOutHandle, pNodeAddr, pServNo, 1);
}

int NiGetHdlProto(NI_HDL hdl) {
  static const char func[] = "NiGetHdlProto";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return 0;
  // For a connection, the socket family decides. An IPv6 socket counts as IPv4 when its peer
  // address is IPv4-mapped.
  if (!is_listen_kind(h)) {
    if (h->con.mSocket.family == SI_AF_UNIX)
      return NI_PROTO_FAM_LOCAL;
    if (h->con.mSocket.family == SI_AF_INET)
      return NI_PROTO_FAM_IPv4;
    return NiIIsIPv4Addr(&h->con.mPeerAddr) ? NI_PROTO_FAM_IPv4 : NI_PROTO_FAM_IPv6;
  }
  // A listener may hold a local socket and an IP socket, and their flags are combined. An IPv6
  // listen socket bound to :: reports both IP families; one bound to a mapped address reports IPv4
  // only. A failed name query gives 0.
  int flags = h->lis.mUDSocket.socketNo != NI_INVALID_SOCK ? NI_PROTO_FAM_LOCAL : 0;
  if (h->lis.mIPSocket.socketNo != NI_INVALID_SOCK) {
    if (h->lis.mIPSocket.family == SI_AF_INET)
      return flags | NI_PROTO_FAM_IPv4;
    NI_NODEADDR local;
    NI_RC rc = NiIGetSockName(h, &h->lis.mIPSocket, &local, nullptr, nullptr, 0);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: NiIGetSockName for hdl %d failed (rc=%d)\n", func, hdl, rc);
      return 0;
    }
    if (NiIIsIPv4Addr(&local))
      flags |= NI_PROTO_FAM_IPv4;
    else if (memcmp(&local, &NI_ADDR_ANY_I6_INIT, sizeof local) == 0)
      flags |= NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6;
    else
      flags |= NI_PROTO_FAM_IPv6;
  }
  return flags;
}

const char *NiGetProtoName(int flags) {
  // The table reads the flags as bits: 1 is the local socket (UDS), 2 is IPv4 and 4 is IPv6.
  // NiGetHdlProto's 6 thus gives "IPv4,IPv6", and values outside 0 to 7 give "unknown".
  static const char *const names[] = {"unspec.", "UDS",       "IPv4",      "UDS,IPv4",
                                      "IPv6",    "UDS,IPv6",  "IPv4,IPv6", "UDS,IPv4,IPv6"};
  return flags >= 0 && flags <= 7 ? names[flags] : "unknown";
}

NI_RC NiWrite(NI_HDL hdl, const void *pData, int dataLen, int timeout, int *pWritten) {
  static const char func[] = "NiWrite";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  // An empty write may pass a null buffer. A buffered handle writes through its extension, where
  // pWritten is optional; the plain framed write requires it.
  if (pData == nullptr && dataLen != 0)
    return NiIParamInvalid(kModule, func, "pData == NULL && dataLen != 0");
  if (dataLen < 0)
    return NiIParamInvalid(kModule, func, "dataLen < 0");
  NI_RC rc = NiIConnOnly(h, kModule, func);
  if (rc != KUV_O_K)
    return rc;
  if (h->con.mpLayer != nullptr) {
    NiITrc(1, &tf, "%s: not allowed for SSL connection (hdl %d)\n", func, hdl);
    return NIESSL_ERROR;
  }
  if (h->con.mpXhdl != nullptr) {
    int written = 0;
    rc = h->con.mpXhdlOps->write(h, h->con.mpXhdl, pData, dataLen, timeout, &written);
    if (pWritten != nullptr)
      *pWritten = written;
    return rc;
  }
  if (pWritten == nullptr)
    return NiIParamInvalid(kModule, func, "pWritten == NULL");
  return NiIWrite(h, pData, static_cast<uint32_t>(dataLen), timeout, NI_MESG_IO, pWritten);
}

NI_RC NiRawWrite(NI_HDL hdl, const void *pData, int dataLen, int timeout, int *pWritten) {
  static const char func[] = "NiRawWrite";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  // Unlike NiWrite, the raw path needs a buffer even for zero bytes. It writes the bytes without
  // framing (NI_RAW_IO) and with no SSL or extension check.
  if (pData == nullptr)
    return NiIParamInvalid(kModule, func, "pData == NULL");
  if (dataLen < 0)
    return NiIParamInvalid(kModule, func, "dataLen < 0");
  if (pWritten == nullptr)
    return NiIParamInvalid(kModule, func, "pWritten == NULL");
  NI_RC rc = NiIConnOnly(h, kModule, func);
  if (rc != KUV_O_K)
    return rc;
  return NiIWrite(h, pData, static_cast<uint32_t>(dataLen), timeout, NI_RAW_IO, pWritten);
}

namespace {
// One framed message of a plain handle; the NI messages among them are
// consumed here and give their code (NIEPING for none) with nothing read.
NI_RC read_message(NITAB *h, void *pBuffer, int bufferLen, int timeout, int *pRead) {
  NI_RC rc = NiIRead(h, pBuffer, static_cast<uint32_t>(bufferLen), timeout, NI_MESG_IO, pRead);
  if (rc != KUV_O_K)
    return rc;
  NI_RC peerRc = KUV_O_K;
  // The message just read is examined in place in the caller's buffer, with its length passed
  // through pRead.
  rc = NiBufIProcMsg(h, nullptr, static_cast<unsigned char *>(pBuffer), pRead, &peerRc, nullptr);
  // Every result other than NIEOPCODE is returned as it is, including KUV_O_K for user data, with
  // the length read.
  if (rc == NIEOPCODE) {
    *pRead = 0;
    return peerRc != KUV_O_K ? peerRc : NIEPING;
  }
  return rc;
}

// These are the shared checks of NiRead and NiRawRead: a null buffer only with length 0, a length
// that is not negative, a count pointer and a connection handle.
NI_RC read_args(NITAB *h, const void *pBuffer, int bufferLen, const int *pRead, const char *func) {
  if (pBuffer == nullptr && bufferLen != 0)
    return NiIParamInvalid(kModule, func, "pBuffer == NULL && bufferLen != 0");
  if (bufferLen < 0)
    return NiIParamInvalid(kModule, func, "bufferLen < 0");
  if (pRead == nullptr)
    return NiIParamInvalid(kModule, func, "pRead == NULL");
  return NiIConnOnly(h, kModule, func);
}
} // namespace

NI_RC NiRead(NI_HDL hdl, void *pBuffer, int bufferLen, int timeout, int *pRead) {
  static const char func[] = "NiRead";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  NI_RC rc = read_args(h, pBuffer, bufferLen, pRead, func);
  if (rc != KUV_O_K)
    return rc;
  // SSL connections are refused on this path. Buffered handles read through their extension, and
  // all others read one framed message.
  if (h->con.mpLayer != nullptr) {
    NiITrc(1, &tf, "%s: not allowed for SSL connection (hdl %d)\n", func, hdl);
    return NIESSL_ERROR;
  }
  if (h->con.mpXhdl != nullptr)
    return h->con.mpXhdlOps->read(h, h->con.mpXhdl, pBuffer, bufferLen, timeout, pRead);
  return read_message(h, pBuffer, bufferLen, timeout, pRead);
}

NI_RC NiRawRead(NI_HDL hdl, void *pBuffer, int bufferLen, int timeout, int *pRead) {
  static const char func[] = "NiRawRead";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  NI_RC rc = read_args(h, pBuffer, bufferLen, pRead, func);
  if (rc != KUV_O_K)
    return rc;
  // The raw read takes bytes as they arrive, with no framing and no handling of NI control
  // messages.
  return NiIRead(h, pBuffer, static_cast<uint32_t>(bufferLen), timeout, NI_RAW_IO, pRead);
}

// ---- SSL -----------------------------------------------------------------------------------

NI_RC NiSSLStartOnClientConn(NI_HDL hdl, const char *targetHostName, const char *matchParam, int authType,
                             void *credHdl, int timeout, int *pSslState) {
  // Both SSL starts only resolve the handle here. All further checks and the handshake happen in
  // the internal calls.
  NITAB *h = NiIApiHdl(hdl, kModule, "NiSSLStartOnClientConn");
  if (h == nullptr)
    return NIEINVAL;
  return NiISSLStartOnClientConn(h, targetHostName, matchParam, authType, credHdl, timeout, pSslState);
}

NI_RC NiSSLStartOnServerConn(NI_HDL hdl, int authType, int timeout, void *credHdl, int *pSslState) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiSSLStartOnServerConn");
  if (h == nullptr)
    return NIEINVAL;
  return NiISSLStartOnServerConn(h, authType, timeout, credHdl, pSslState);
}

namespace {

// The checks and presets of the SSL-aware read and write: the handle, or null
// with the call's result in *pRc.
NITAB *ssl_io_hdl(NI_HDL hdl, const void *p, int len, bool read, unsigned *pCount, unsigned *pSslState,
                  const char *func, NI_RC *pRc) {
  // *pRc is NIEINVAL for every early return except a NiIConnOnly failure, which passes on its own
  // code. The count and state outputs are zeroed only after all checks pass.
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  *pRc = NIEINVAL;
  if (h == nullptr)
    return nullptr;
  if (p == nullptr && len != 0) {
    NiIParamInvalid(kModule, func, read ? "pBuffer == NULL && bufferLen != 0" : "pData == NULL && dataLen != 0");
    return nullptr;
  }
  if (len < 0) {
    NiIParamInvalid(kModule, func, read ? "bufferLen < 0" : "dataLen < 0");
    return nullptr;
  }
  if ((*pRc = NiIConnOnly(h, kModule, func)) != KUV_O_K)
    return nullptr;
  if (pCount != nullptr)
    *pCount = 0;
  if (pSslState != nullptr)
    *pSslState = 0;
  return h;
}

// The SSL state is read after the operation, so it reflects what the read or write just did.
NI_RC with_state(const NITAB *h, NI_RC rc, unsigned *pSslState) {
  if (pSslState != nullptr)
    *pSslState = h->mSSLState;
  return rc;
}

} // namespace

NI_RC NiWriteWithSslState(NI_HDL hdl, const void *pData, int dataLen, int timeout, unsigned *pWritten,
                          unsigned *pSslState) {
  static const char func[] = "NiWriteWithSslState";
  NI_RC rc;
  NITAB *h = ssl_io_hdl(hdl, pData, dataLen, false, pWritten, pSslState, func, &rc);
  if (h == nullptr)
    return rc;
  // With an SSL layer, a call without data only asks the layer to push what it holds; this call
  // passes 1 and the read call passes 0. That result is returned together with the state.
  if (h->con.mpLayer != nullptr && (pData == nullptr || dataLen == 0))
    return with_state(h, h->con.mpLayer->pushPending(h, 1, timeout, func, __LINE__), pSslState);
  int written = 0;
  if (h->con.mpXhdl != nullptr) {
    rc = h->con.mpXhdlOps->write(h, h->con.mpXhdl, pData, dataLen, timeout, &written);
    if (pWritten != nullptr)
      *pWritten = static_cast<unsigned>(written);
    return with_state(h, rc, pSslState);
  }
  // The write count is optional for a buffered handle but required on the plain path.
  if (pWritten == nullptr)
    return NiIParamInvalid(kModule, func, "pWritten == NULL");
  rc = NiIWrite(h, pData, static_cast<uint32_t>(dataLen), timeout, NI_MESG_IO, &written);
  *pWritten = static_cast<unsigned>(written);
  return with_state(h, rc, pSslState);
}

NI_RC NiReadWithSslState(NI_HDL hdl, void *pBuffer, int bufferLen, int timeout, unsigned *pRead,
                         unsigned *pSslState) {
  static const char func[] = "NiReadWithSslState";
  NI_RC rc;
  NITAB *h = ssl_io_hdl(hdl, pBuffer, bufferLen, true, pRead, pSslState, func, &rc);
  if (h == nullptr)
    return rc;
  if (h->con.mpLayer != nullptr && (pBuffer == nullptr || bufferLen == 0))
    return with_state(h, h->con.mpLayer->pushPending(h, 0, timeout, func, __LINE__), pSslState);
  // On the read side the count is required on every data path. The check comes after the SSL push,
  // so an empty SSL read needs no count.
  if (pRead == nullptr)
    return NiIParamInvalid(kModule, func, "pRead == NULL");
  int n = 0;
  if (h->con.mpXhdl != nullptr)
    rc = h->con.mpXhdlOps->read(h, h->con.mpXhdl, pBuffer, bufferLen, timeout, &n);
  else
    rc = read_message(h, pBuffer, bufferLen, timeout, &n);
  // A read that failed reports all bits set, as the framed read leaves them.
  *pRead = static_cast<unsigned>(n);
  return with_state(h, rc, pSslState);
}

NI_RC NiHdlSetParamNoSslSessionDone(NI_HDL hdl, unsigned char value) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiHdlSetParamNoSslSessionDone");
  if (h == nullptr)
    return NIEINVAL;
  return NiIHdlSetParamNoSslSessionDone(h, value);
}

NI_RC NiHdlGetSSLState(NI_HDL hdl, int *pSslState) {
  static const char func[] = "NiHdlGetSSLState";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pSslState == nullptr)
    return NiIParamInvalid(kModule, func, "pSslState == 0");
  *pSslState = h->mSSLState;
  return KUV_O_K;
}

NI_RC NiPeekEx(NI_HDL hdl, int mode, unsigned char raw, int timeout) {
  static const char func[] = "NiPeekEx";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  // A buffered connection in message mode is answered by its extension's check. For listen handles
  // the raw argument is not looked at.
  if (mode != NI_READ && mode != NI_WRITE)
    return NiIParamInvalid(kModule, func, "mode != NI_READ && mode != NI_WRITE");
  if (raw == 0 && !is_listen_kind(h) && h->con.mpXhdl != nullptr)
    return h->con.mpXhdlOps->check(h, h->con.mpXhdl, timeout, nullptr, mode);
  // Only a read check fits a listener, and NIEINVAL from it becomes NIEINTERN. A write check is
  // traced as an error and answered with NIETIMEOUT. For a reverse-invoke listener the write check
  // goes to NiIConnOnly, whose answer is returned.
  if (h->mType == NI_LISTEN) {
    if (mode == NI_READ) {
      NI_RC rc = NiIPeekListen(h, timeout, nullptr);
      return rc == NIEINVAL ? NIEINTERN : rc;
    }
    NiITrcErr(kModule, __LINE__, nullptr, "%s: invalid call for listen hdl %d\n", func, hdl);
    return NIETIMEOUT;
  }
  if (h->mType == NI_RI_LISTEN)
    return mode == NI_READ ? NiIRiSrvPeek(h, timeout) : NiIConnOnly(h, kModule, func);
  // Every other handle gets a socket-level check for readability or writability.
  return NiIPeek(h, static_cast<unsigned char>(mode == NI_READ ? SI_PEEK_RD : SI_PEEK_WR), timeout);
}

// These four fix mode and raw. The Raw variants skip the buffered extension.
NI_RC NiPeek(NI_HDL hdl, int timeout) { return NiPeekEx(hdl, NI_READ, 0, timeout); }
NI_RC NiWriteOK(NI_HDL hdl, int timeout) { return NiPeekEx(hdl, NI_WRITE, 0, timeout); }
NI_RC NiRawPeek(NI_HDL hdl, int timeout) { return NiPeekEx(hdl, NI_READ, 1, timeout); }
NI_RC NiRawWriteOK(NI_HDL hdl, int timeout) { return NiPeekEx(hdl, NI_WRITE, 1, timeout); }

NI_RC NiCheckEx(NI_HDL hdl, int timeout, unsigned char ping, int *pSent) {
  NI_RC rc;
  NITAB *h = conn_api_hdl(hdl, "NiCheckEx", &rc);
  if (h == nullptr)
    return rc;
  // A ping value of 1 marks the connection as expecting a check before NiICheck runs; any other
  // value counts as no ping.
  if (ping == 1)
    h->con.mCheckState = 1;
  return NiICheck(h, timeout, ping == 1 ? 1 : 0, pSent);
}

NI_RC NiCheck2(NI_HDL hdl, int timeout, int *pFailCount) {
  static const char func[] = "NiCheck2";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pFailCount == nullptr)
    return NiIParamInvalid(kModule, func, "pFailCount == NULL");
  NI_RC rc = NiIConnOnly(h, kModule, func);
  return rc != KUV_O_K ? rc : NiICheck2(h, timeout, pFailCount);
}

NI_RC NiCheck2Cancel(NI_HDL hdl) {
  NI_RC rc;
  NITAB *h = conn_api_hdl(hdl, "NiCheck2Cancel", &rc);
  return h == nullptr ? rc : NiICheck2Cancel(h);
}

NI_RC NiHdlToSock(NI_HDL hdl, int *pSocketNo) {
  static const char func[] = "NiHdlToSock";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pSocketNo == nullptr)
    return NiIParamInvalid(kModule, func, "pSocketNo == NULL");
  *pSocketNo = -1;
  // A connection still being set up is first completed in blocking mode. NIESERV_USED from that
  // step is reported as NIECONN_REFUSED.
  if (h->mType == NI_CONN_WAIT) {
    NI_RC rc = NiICheckPendConnection(h, NI_BLOCK, 1);
    if (rc != KUV_O_K)
      return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
  }
  if (is_listen_kind(h)) {
    // A listener gives its IP socket, or its local socket if it has no IP socket.
    const int s = h->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? h->lis.mIPSocket.socketNo : h->lis.mUDSocket.socketNo;
    if (s == NI_INVALID_SOCK)
      return NiIParamInvalid(kModule, func, "pHdl->lis.mIPSocket == NULL");
    *pSocketNo = s;
    return KUV_O_K;
  }
  if (h->con.mSocket.socketNo == NI_INVALID_SOCK)
    return NiIParamInvalid(kModule, func, "pHdl->con.mSocket == NULL");
  *pSocketNo = h->con.mSocket.socketNo;
  return KUV_O_K;
}

NI_RC NiGetRawSocket(NI_HDL hdl, int *pSocketNo) { return NiHdlToSock(hdl, pSocketNo); }

NI_RC NiGetSiSocket(NI_HDL hdl, SI_SOCK *pSocket) {
  static const char func[] = "NiGetSiSocket";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pSocket == nullptr)
    return NiIParamInvalid(kModule, func, "pSocket == NULL");
  if (h->mType == NI_CONN_WAIT)
    return NiIParamInvalid(kModule, func, "pHdl->mType == NI_CONN_WAIT");
  NI_RC rc = NiIConnOnly(h, kModule, func);
  if (rc != KUV_O_K)
    return rc;
  if (h->con.mSocket.socketNo == NI_INVALID_SOCK)
    return NiIParamInvalid(kModule, func, "pHdl->con.mSocket == NULL");
  *pSocket = h->con.mSocket;
  return KUV_O_K;
}

NI_RC NiSockToHdl(int socketNo, NI_HDL *pHandle) {
  static const char func[] = "NiSockToHdl";
  if (socketNo < 0)
    return NiIParamInvalid(kModule, func, "socketNo < 0");
  if (pHandle == nullptr)
    return NiIParamInvalid(kModule, func, "pHandle == NULL");
  *pHandle = -1;
  // A linear scan of the whole table in index order, where the first handle that uses the socket
  // wins. Free entries, entries still in an initial state and reverse-invoke listeners are
  // skipped. Without a table the result is simply "not found".
  for (unsigned i = 0; nitab != nullptr && i < ni_max_hdls; ++i) {
    const NITAB *h = &nitab[i];
    if (h->mType == NI_FREE || h->mType == NI_INITIAL_LIS || h->mType == NI_INITIAL_RIL ||
        h->mType == NI_INITIAL_CON || h->mType == NI_RI_LISTEN)
      continue;
    const bool match = is_listen_kind(h)
                           ? h->lis.mIPSocket.socketNo == socketNo || h->lis.mUDSocket.socketNo == socketNo
                           : h->con.mSocket.socketNo == socketNo;
    if (match) {
      *pHandle = h->mHdl;
      return KUV_O_K;
    }
  }
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: sock %d not found", func,
                   socketNo);
}

namespace {
NI_RC close_hdl(NI_HDL hdl, unsigned char removeFile, const char *func) {
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  // Datagram handles are refused here. NiCloseHandle passes removeFile 1, and NiCloseHandleKP
  // passes 0.
  if (h->mType == NI_DG_UNCONNECTED)
    return NiIParamInvalid(kModule, func, "pHdl->mType == NI_DG_UNCONNECTED");
  if (h->mType == NI_DG_CONNECTED)
    return NiIParamInvalid(kModule, func, "pHdl->mType == NI_DG_CONNECTED");
  return NiICloseHandle(h, removeFile, 0);
}
} // namespace

NI_RC NiCloseHandle(NI_HDL hdl) { return close_hdl(hdl, 1, "NiCloseHandle"); }
NI_RC NiCloseHandleKP(NI_HDL hdl) { return close_hdl(hdl, 0, "NiCloseHandleKP"); }

NI_RC NiAlChangeType(NI_HDL hdl, unsigned char newEntryType) {
  static const char func[] = "NiAlChangeType";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  NI_RC rc = NiIConnOnly(h, kModule, func);
  if (rc == KUV_O_K)
    rc = NiIAlCheckType(newEntryType, func);
  return rc != KUV_O_K ? rc : NiIAlChangeType(h, newEntryType);
}

NI_RC NiShutdownHandle(NI_HDL hdl, int howto) {
  static const char func[] = "NiShutdownHandle";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (howto != NI_SHUT_RD && howto != NI_SHUT_WR && howto != NI_SHUT_RDWR)
    return NiIParamInvalid(kModule, func, "howto != NI_SHUT_RD && howto != NI_SHUT_WR && howto != NI_SHUT_RDWR");
  NI_RC rc = NiIConnOnly(h, kModule, func);
  return rc != KUV_O_K ? rc : NiIShutdownHandle(h, howto);
}

void NiIWait(int milliSec, unsigned char trace) {
  static const char func[] = "NiIWait";
  if (milliSec < 0) {
    NiIParamInvalid(kModule, func, "milliSec < 0");
    return;
  }
  if (trace)
    NiITrc(2, &tf, "%s: sleep (%dms) ...\n", func, milliSec);
  // A select with no sockets serves as a sleep. NIETIMEOUT is the normal end and KUV_O_K is also
  // accepted; anything else is traced. A negative time returns at once.
  uint32_t ready = 0;
  NI_RC rc = NiISelect(nullptr, nullptr, milliSec, &ready, 0);
  if (rc != NIETIMEOUT && rc != KUV_O_K)
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiISelect failed (rc=%d;to=%dms)\n", func, rc, milliSec);
}

// ---- names -------------------------------------------------------------------------------

namespace {
// The name calls start NI on demand. A start made here is counted like any other and is not
// balanced by an NiExit in this file.
NI_RC ensure_init() { return niIsInitialized > 0 ? KUV_O_K : NiInit(); }

bool route_string(const char *name, const char *func) {
  if (name == nullptr || strncmp(name, "/H/", 3) != 0)
    return false;
  NiITrc(2, &tf, "%s: hostname  '%s' unknown\n", func, name);
  return true;
}

// Unlike NiHostToAddr, this check uses strlen. A null name passes.
NI_RC host_len(const char *name, const char *func) {
  if (name != nullptr && strlen(name) >= NI_MAX_HOSTNAME_LEN)
    return NiIParamInvalid(kModule, func, "pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN");
  return KUV_O_K;
}

NI_RC proto_ip(int protocol, const char *func) {
  if ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)
    return NiIParamInvalid(kModule, func,
                           "(protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0");
  return KUV_O_K;
}
} // namespace

// A negative size is refused, while 0 is passed on to NiIGetLocalName.
NI_RC NiMyHostName(char *pHostName, int bufferLen) {
  static const char func[] = "NiMyHostName";
  if (pHostName == nullptr)
    return NiIParamInvalid(kModule, func, "pHostName == NULL");
  if (bufferLen < 0)
    return NiIParamInvalid(kModule, func, "bufferLen < 0");
  NI_RC rc = ensure_init();
  if (rc != KUV_O_K)
    return rc;
  rc = NiIGetLocalName(pHostName, static_cast<unsigned>(bufferLen));
  if (rc == KUV_O_K)
    NiITrc(2, &tf, "%s: hostname = '%s'\n", func, pHostName);
  return rc;
}

NI_RC NiGetOwnFQDN(char *pHostName, unsigned bufferLen, char **pDomain) {
  static const char func[] = "NiGetOwnFQDN";
  if (pHostName == nullptr)
    return NiIParamInvalid(kModule, func, "pHostName == NULL");
  NI_RC rc = ensure_init();
  if (rc != KUV_O_K)
    return rc;
  char own[NI_MAX_HOSTNAME_LEN];
  rc = NiIGetLocalName(own, sizeof own);
  if (rc != KUV_O_K)
    return rc;
  char canon[NI_MAX_HOSTNAME_LEN] = "";
  unsigned count = 0;
  // The call asks with capacity 0 and no list, so a host with any address returns NIETOO_SMALL
  // together with the canonical name. KUV_O_K would mean no address at all and is treated as an
  // internal error. Only IPv4 is asked for unless bit 4 of NI_USE_IP_PROTO is set.
  rc = NiPGetHostByName(own, (NI_USE_IP_PROTO & 4) == 0 ? 1 : 0, 0, nullptr, &count, canon, sizeof canon, &tf);
  if (rc == KUV_O_K)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: NiPGetHostByName returned 0",
                     func);
  if (rc != NIETOO_SMALL)
    return rc;
  const size_t len = strlen(canon);
  // The name is copied as far as it fits. A name of bufferLen characters or more still yields
  // NIETOO_SMALL, with the cut-off copy left in the buffer.
  if (bufferLen > 0)
    snprintf(pHostName, bufferLen, "%s", canon);
  if (len >= bufferLen) {
    NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: %d<=%d", func,
              static_cast<int>(bufferLen), static_cast<int>(len));
    NiITrcErr(kModule, __LINE__, nullptr, "%s: buffer too small (%d<=%d)\n", func, static_cast<int>(bufferLen),
              static_cast<int>(len));
    return NIETOO_SMALL;
  }
  // *pDomain points into the caller's buffer just after the first dot, so for "a.b.c" it is "b.c".
  // With no dot it is null.
  if (pDomain != nullptr) {
    char *dot = strchr(pHostName, '.');
    *pDomain = dot != nullptr ? dot + 1 : nullptr;
    if (dot != nullptr)
      NiITrc(2, &tf, "%s: own FQDN = '%s'; domain = '%s'\n", func, pHostName, *pDomain);
    else
      NiITrc(2, &tf, "%s: own FQDN = '%s'; domain part missing\n", func, pHostName);
  } else {
    NiITrc(2, &tf, "%s: own FQDN = '%s'\n", func, pHostName);
  }
  return KUV_O_K;
}

// The second argument is not used. Interfaces that are down and fe80::/64 addresses are left out.
// *pFound counts everything found, of which the first listSize are stored.
NI_RC NiGetNodeAddrList(NI_NODEADDR *pNodeAddrList, void *, unsigned listSize, unsigned *pFound) {
  static const char func[] = "NiGetNodeAddrList";
  if (pNodeAddrList == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddrList == NULL");
  if (listSize == 0)
    return NiIParamInvalid(kModule, func, "listSize == 0");
  if (pFound == nullptr)
    return NiIParamInvalid(kModule, func, "pFound == NULL");
  return NiPGetNodeAddrList(pNodeAddrList, nullptr, listSize, 0, pFound);
}

// A listSize of 0 is passed on, so the call can report the count without storing anything.
NI_RC NiGetMacAddrList(NI_MACADDR *pMacAddrList, unsigned listSize, unsigned *pFound) {
  static const char func[] = "NiGetMacAddrList";
  if (pMacAddrList == nullptr)
    return NiIParamInvalid(kModule, func, "pMacAddrList == NULL");
  if (pFound == nullptr)
    return NiIParamInvalid(kModule, func, "pFound == NULL");
  return NiPGetMacAddrList(pMacAddrList, listSize, pFound);
}

// These are the same name checks as NiHostToAddr, plus a family limited to unspecified, IPv4 and
// IPv6.
NI_RC NiHostToAddr2(const char *pHostName, int protocol, NI_NODEADDR *pNodeAddr) {
  static const char func[] = "NiHostToAddr2";
  if (pNodeAddr == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddr == NULL");
  NI_RC rc = proto_ip(protocol, func);
  if (rc == KUV_O_K)
    rc = host_len(pHostName, func);
  if (rc != KUV_O_K)
    return rc;
  if (route_string(pHostName, func))
    return NIEHOST_UNKNOWN;
  return NiIGetNodeAddr(pHostName, protocol, pNodeAddr, NIHS_LOOKUP_NORMAL, &tf);
}

NI_RC NiHostToAddr3(const char *pHostName, int protocol, NI_NODEADDR **ppNodeAddrList, unsigned *pListSize) {
  static const char func[] = "NiHostToAddr3";
  NI_RC rc = host_len(pHostName, func);
  if (rc == KUV_O_K)
    rc = proto_ip(protocol, func);
  if (rc != KUV_O_K)
    return rc;
  if (ppNodeAddrList == nullptr)
    return NiIParamInvalid(kModule, func, "ppNodeAddrList == NULL");
  // *ppNodeAddrList must be null on entry. On success it receives a list from malloc, which the
  // caller releases with free. A null name looks up NI_LOCALHOST_STR.
  if (*ppNodeAddrList != nullptr)
    return NiIParamInvalid(kModule, func, "*ppNodeAddrList != NULL");
  if (pListSize == nullptr)
    return NiIParamInvalid(kModule, func, "pListSize == NULL");
  if (route_string(pHostName, func))
    return NIEHOST_UNKNOWN;
  const char *name = pHostName != nullptr ? pHostName : NI_LOCALHOST_STR;
  *pListSize = 0;
  // Only IPv4 is asked for when the family is explicitly IPv4, or when it is unspecified and bit 4
  // of NI_USE_IP_PROTO is clear.
  const bool ipv4Only =
      protocol == NI_PROTO_FAM_IPv4 || (protocol == NI_PROTO_FAM_UNSPEC && (NI_USE_IP_PROTO & 4) == 0);
  constexpr unsigned kMax = 256;
  std::vector<NI_NODEADDR> table(kMax);
  unsigned found = kMax;
  rc = NiPGetHostByName(name, ipv4Only ? 1 : 0, 0, table.data(), &found, nullptr, 0, &tf);
  // More than 256 answers are cut to the first 256, with a trace. Any other failure returns at
  // once.
  if (rc == NIETOO_SMALL) {
    NiITrc(1, &tf, "%s: list for '%s' incomplete (%d<%d)\n", func, name, static_cast<int>(kMax),
           static_cast<int>(found));
    found = kMax;
  } else if (rc != KUV_O_K) {
    return rc;
  }
  if (found > kMax)
    found = kMax;
  // At least one byte is requested, since malloc(0) may return null and that would read as a
  // failure.
  NI_NODEADDR *list = static_cast<NI_NODEADDR *>(malloc(found > 0 ? found * sizeof(NI_NODEADDR) : 1));
  if (list == nullptr)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: malloc failed for %d bytes",
                     func, static_cast<int>(found * sizeof(NI_NODEADDR)));
  // For the IPv6 family, IPv4-mapped answers are dropped. If nothing is left, the list is freed
  // and NIEHOST_UNKNOWN is returned with *pListSize 0.
  unsigned n = 0;
  for (unsigned i = 0; i < found; ++i)
    if (protocol != NI_PROTO_FAM_IPv6 || !NiIIsIPv4Addr(&table[i]))
      list[n++] = table[i];
  if (n == 0) {
    // A failure hands out no memory.
    free(list);
    return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_NONE, nullptr, name, "%s: no IP address available",
                     name);
  }
  *ppNodeAddrList = list;
  *pListSize = n;
  return KUV_O_K;
}

// The name lives in the calling thread's record and is overwritten by that thread's next call.
// Failures other than NIEHOST_UNKNOWN replace the text with NI_ERROR_STR.
const char *NiAddrToHost(const NI_NODEADDR *pNodeAddr) {
  static const char func[] = "NiAddrToHost";
  NI_THR_GLOB *thr = NiIGetThrGlob();
  if (thr == nullptr) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiIGetThrGlob failed\n", func);
    return NI_ERROR_STR;
  }
  NI_RC rc = NiIGetHostName(pNodeAddr, thr->hostName, sizeof thr->hostName, 0, NIHS_LOOKUP_NORMAL, &tf);
  if (rc != KUV_O_K && rc != NIEHOST_UNKNOWN)
    snprintf(thr->hostName, sizeof thr->hostName, "%s", NI_ERROR_STR);
  return thr->hostName;
}

// NiAddrToHost2 and NiAddrToHostCanon2 differ only in the fourth argument: 0 here, and 1 for the
// canonical name.
NI_RC NiAddrToHost2(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen) {
  if (pHostName == nullptr)
    return NiIParamInvalid(kModule, "NiAddrToHost2", "pHostName == NULL");
  return NiIGetHostName(pNodeAddr, pHostName, bufferLen, 0, NIHS_LOOKUP_NORMAL, &tf);
}

NI_RC NiAddrToHostCanon2(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen) {
  if (pHostName == nullptr)
    return NiIParamInvalid(kModule, "NiAddrToHostCanon2", "pHostName == NULL");
  return NiIGetHostName(pNodeAddr, pHostName, bufferLen, 1, NIHS_LOOKUP_NORMAL, &tf);
}

NI_RC NiSetHostBufTimeout(unsigned seconds) { return NiISetHBufTimeout(seconds, 1); }
NI_RC NiSetHostBufTimeoutInvalid(unsigned seconds) { return NiISetHBufTimeout(seconds, 6); }
NI_RC NiGetHostBufTimeout(unsigned *pSeconds) { return NiIGetHBufTimeout(pSeconds, 1); }
NI_RC NiGetHostBufTimeoutInvalid(unsigned *pSeconds) { return NiIGetHBufTimeout(pSeconds, 2); }

// *pServNo is 0 unless the lookup succeeds, and the stored port is in host order.
NI_RC NiServToNo(const char *pServName, unsigned short *pServNo) {
  static const char func[] = "NiServToNo";
  if (pServName == nullptr)
    return NiIParamInvalid(kModule, func, "pServName == NULL");
  if (strlen(pServName) >= NI_MAX_SERVNAME_LEN)
    return NiIParamInvalid(kModule, func, "strlenU(pServName) >= NI_MAX_SERVNAME_LEN");
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, func, "pServNo == NULL");
  *pServNo = 0;
  unsigned short port = 0;
  NI_RC rc = NiIGetServNo(pServName, &port, NIHS_LOOKUP_NORMAL, &tf);
  if (rc == KUV_O_K)
    *pServNo = ntohs(port);
  return rc;
}

// The host-order port is converted to network order before the lookup.
NI_RC NiNoToServ2(unsigned short servNo, char *pServName, unsigned bufferLen) {
  if (pServName == nullptr)
    return NiIParamInvalid(kModule, "NiNoToServ2", "pServName == NULL");
  return NiIGetServName(htons(servNo), pServName, bufferLen, NIHS_LOOKUP_NORMAL, &tf);
}

// NiMyAddrCheck runs the same check with timeout 0 and a last argument of 0 instead of 1.
NI_RC NiMyAddrVerify(const char *pMyHostName, int timeout, NI_NODEADDR *pNodeAddr) {
  if (pMyHostName != nullptr && strlen(pMyHostName) >= NI_MAX_HOSTNAME_LEN)
    return NiIParamInvalid(kModule, "NiMyAddrVerify",
                           "pMyHostName != NULL && strlenU(pMyHostName) >= NI_MAX_HOSTNAME_LEN");
  return NiIMyAddrVerify(pMyHostName, timeout, pNodeAddr, 1);
}

NI_RC NiMyAddrCheck(const char *pMyHostName, NI_NODEADDR *pNodeAddr) {
  if (pMyHostName != nullptr && strlen(pMyHostName) >= NI_MAX_HOSTNAME_LEN)
    return NiIParamInvalid(kModule, "NiMyAddrCheck",
                           "pMyHostName != NULL && strlenU(pMyHostName) >= NI_MAX_HOSTNAME_LEN");
  return NiIMyAddrVerify(pMyHostName, 0, pNodeAddr, 0);
}

// ---- parameters, handle information and statistics ----------------------------------------

namespace {

// The datatype NiSetParam uses for a parameter of the plain-value table, or 0.
int plain_type(unsigned char param) {
  // Only these parameters can be set through NiSetParam, with their datatype taken from
  // NiIParamType. All others are refused as unknown.
  switch (param) {
  case NIP_PORTRANGE:
  case NIP_MAXPORT:
  case NIP_MINPORT:
  case NIP_HSBUF_OPCODE:
  case NIP_HSBUF_INDEX_SIZE:
  case NIP_FRAGTEST:
  case NIP_CONNLOCAL:
  case NIP_QTEST:
  case NIP_TRACE_ALL:
  case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
    return NiIParamType(param);
  default:
    return 0;
  }
}

NI_RC unknown_param(const char *func, int param) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: param %d unknown", func, param);
}

NI_RC invalid_hdl_param(NITAB *h, int param, const char *func) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(h), nullptr, "%s: invalid param %d for hdl %d",
                   func, param, h->mHdl);
}

} // namespace

// The value is read through NiGetParamEx, then the field that fits the parameter is returned:
// bool, ushort or uint. -1 marks a failed read or a parameter without a value here.
int NiGetParam(unsigned char param) {
  static const char func[] = "NiGetParam";
  NI_PARAM_DATA p = {};
  p.param = param;
  NI_RC rc = NiGetParamEx(&p);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiGetParamEx failed (rc=%d;param=%d)\n", func, rc, param);
    return -1;
  }
  switch (param) {
  case NIP_PORTRANGE:
  case NIP_CONNLOCAL:
  case NIP_TRACE_ALL:
  case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
    return p.value.bool_val;
  case NIP_MAXPORT:
  case NIP_MINPORT:
    return p.value.ushort_val;
  case NIP_HSBUF_INDEX_SIZE:
  case NIP_NI_VERSION:
  case NIP_FRAGTEST:
  case NIP_QTEST:
    return static_cast<int>(p.value.uint_val);
  default:
    unknown_param(func, param);
    return -1;
  }
}

NI_RC NiSetParam(unsigned char param, int value) {
  const int type = plain_type(param);
  if (type == 0)
    return unknown_param("NiSetParam", param);
  NI_PARAM_DATA p = {};
  p.param = param;
  p.datatype = static_cast<unsigned char>(type);
  // The int is narrowed to the parameter's field, so 70000 for a ushort parameter is stored as
  // 4464.
  if (type == NI_DT_BOOL)
    p.value.bool_val = static_cast<unsigned char>(value);
  else if (type == NI_DT_RAW)
    p.value.raw_val = static_cast<unsigned char>(value);
  else if (type == NI_DT_USHORT)
    p.value.ushort_val = static_cast<uint16_t>(value);
  else
    p.value.uint_val = static_cast<uint32_t>(value);
  return NiSetParamEx(&p);
}

int NiErrSet(int rc) {
  // For the two ZPC failures, fields 3 and 4 of the error already recorded are replaced by the
  // code and the NI component name, and that result is returned.
  if (rc == NIEZPC_FAILURE || rc == NIEROUT_ZPC_FAILURE) {
    ErrReplace(3, rc);
    return ErrReplace(4, NI_COMPNAME_STR);
  }
  // An error recorded at another location is left alone and 0 is returned. One already recorded by
  // NI with the same code returns rc unchanged.
  if (ErrIsAInfo()) {
    if (strcmp(ErrGetFld(15), ErrGetMyLocation()) != 0)
      return 0;
    if (strcmp(ErrGetFld(4), NI_COMPNAME_STR) == 0 && atoi(ErrGetFld(3)) == rc)
      return rc;
  }
  // Otherwise a new error is set from NI's text for rc. The text passes through ErrSafeAsFmtString
  // into fmt, because ErrSet takes it as its format string.
  const char *text = NiIErrorText(rc, &tf);
  char fmt[512];
  ErrSafeAsFmtString(text, fmt, sizeof fmt);
  return ErrSet(NI_COMPNAME_STR, NI_VERSION, nullptr, 0, fmt, rc, "NiErrSet");
}

void NiWait(int milliSec) { NiIWait(milliSec, 1); }
void NiWaitSilent(int milliSec) { NiIWait(milliSec, 0); }
// Port byte-order helpers: NiNetServno converts to network order and NiHostServno converts back.
unsigned short NiNetServno(unsigned short port) { return SiHtoNs(port); }
unsigned short NiHostServno(unsigned short port) { return SiNtoHs(port); }

int NiReadPending(NI_HDL hdl) {
  static const char func[] = "NiReadPending";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr || NiIConnOnly(h, kModule, func) != KUV_O_K)
    return -1;
  return static_cast<int>(NiIPending(h, NI_READ, 0));
}

int NiWritePending(NI_HDL hdl) {
  static const char func[] = "NiWritePending";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr || NiIConnOnly(h, kModule, func) != KUV_O_K)
    return -1;
  // A plain handle's pending count comes from NiIPending. A buffered handle adds every queued
  // buffer to the unsent rest of the current message, counting an empty buffer as 1 byte, and the
  // sum is capped at INT32_MAX.
  const uint64_t partial = static_cast<uint64_t>(h->con.mPendDataLenToWrite) + h->con.mPendHdrLenToWrite;
  if (h->con.mpXhdl == nullptr)
    return static_cast<int>(NiIPending(h, NI_WRITE, 1));
  // A buffered handle: what is begun and what waits in its queue.
  uint64_t waiting = partial;
  for (const NIBUFFER *e = h->con.mpXhdl->mpOutQueue; e != nullptr; e = e->next)
    waiting += e->len > 0 ? static_cast<uint64_t>(e->len) : 1;
  return waiting > INT32_MAX ? INT32_MAX : static_cast<int>(waiting);
}

NI_RC NiHdlGetPeer(NI_HDL hdl, NI_NODEADDR *pNodeAddr, unsigned short *pServNo, char *pPath) {
  static const char func[] = "NiHdlGetPeer";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, func, "pServNo == NULL");
  *pServNo = 0;
  NI_RC rc = NiIConnOnly(h, kModule, func);
  if (rc != KUV_O_K)
    return rc;
  uint16_t portNet = 0;
  // Here the peer is taken from the socket at call time. NiHdlGetSavedPeer instead returns the
  // address and port stored in the handle. Both give the port in host order.
  rc = NiIGetPeerName(h, &h->con.mSocket, pNodeAddr, &portNet, pPath, 1);
  if (rc == KUV_O_K)
    *pServNo = ntohs(portNet);
  return rc;
}

NI_RC NiHdlGetSavedPeer(NI_HDL hdl, NI_NODEADDR *pNodeAddr, unsigned short *pServNo) {
  static const char func[] = "NiHdlGetSavedPeer";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pNodeAddr == nullptr)
    return NiIParamInvalid(kModule, func, "pNodeAddr == NULL");
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, func, "pServNo == NULL");
  NI_RC rc = NiIConnOnly(h, kModule, func);
  if (rc != KUV_O_K)
    return rc;
  *pNodeAddr = h->con.mPeerAddr;
  *pServNo = ntohs(h->con.mPeerPort);
  return KUV_O_K;
}

NI_RC NiHdlGetName(NI_HDL hdl, NI_NODEADDR *pNodeAddr, unsigned short *pServNo, char *pPath) {
  static const char func[] = "NiHdlGetName";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pServNo == nullptr)
    return NiIParamInvalid(kModule, func, "pServNo == NULL");
  *pServNo = 0;
  uint16_t portNet = 0;
  NI_RC rc;
  // The path comes from the listener's local socket and the address and port from its IP socket,
  // each only if asked for and present. Without an IP socket, *pServNo stays 0.
  if (h->mType == NI_LISTEN) {
    if (pPath != nullptr && h->lis.mUDSocket.socketNo != NI_INVALID_SOCK) {
      rc = NiIGetSockName(h, &h->lis.mUDSocket, nullptr, nullptr, pPath, 1);
      if (rc != KUV_O_K)
        return rc;
    }
    if (pNodeAddr == nullptr || h->lis.mIPSocket.socketNo == NI_INVALID_SOCK)
      return KUV_O_K;
    rc = NiIGetSockName(h, &h->lis.mIPSocket, pNodeAddr, &portNet, nullptr, 1);
  } else if (h->mType == NI_RI_LISTEN) {
    // Reverse-invoke listeners are inactive: they have no address of their own.
    if (pNodeAddr != nullptr)
      *pNodeAddr = NI_ADDR_ANY_INIT;
    if (pPath != nullptr)
      pPath[0] = '\0';
    return KUV_O_K;
  } else {
    rc = NiIGetSockName(h, &h->con.mSocket, pNodeAddr, &portNet, pPath, 1);
  }
  if (rc == KUV_O_K)
    *pServNo = ntohs(portNet);
  return rc;
}

// The mode is narrowed to unsigned char before it is passed on.
NI_RC NiHdlSetBlockmode(NI_HDL hdl, int blockMode) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiHdlSetBlockmode");
  return h == nullptr ? NIEINVAL : NiIBlockMode(h, static_cast<unsigned char>(blockMode), 1);
}

int NiHdlGetBlockmode(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiHdlGetBlockmode");
  return h == nullptr ? 0 : h->mBlockMode;
}

NI_RC NiHdlSetMaxValidPacketLen(NI_HDL hdl, unsigned len) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiHdlSetMaxValidPacketLen");
  return h == nullptr ? NIEINVAL : NiIHdlSetMaxValidPacketLen(h, len);
}

NI_RC NiHdlGetMaxValidPacketLen(NI_HDL hdl, unsigned *pMaxValidPacketLen) {
  static const char func[] = "NiHdlGetMaxValidPacketLen";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pMaxValidPacketLen == nullptr)
    return NiIParamInvalid(kModule, func, "(pMaxValidPacketLen == NULL)");
  return NiIHdlGetMaxValidPacketLen(h, pMaxValidPacketLen);
}

NI_RC NiHdlGetStatus(NI_HDL hdl) {
  static const char func[] = "NiHdlGetStatus";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  NI_RC rc = NiIConnOnly(h, kModule, func);
  return rc != KUV_O_K ? rc : NiIHdlGetStatus(h);
}

NI_RC NiHdlSetTrace(NI_HDL hdl, unsigned char on) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiHdlSetTrace");
  if (h == nullptr)
    return NIEINVAL;
  h->mTrace = on;
  return KUV_O_K;
}

unsigned char NiHdlGetTrace(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiHdlGetTrace");
  return h == nullptr ? 0 : h->mTrace;
}

// Sets or clears the trace flag of every table entry through NiIWalkNitab.
void NiSetTraceAll(void) {
  unsigned char on = 1;
  NiIWalkNitab(NiIHdlResetTrace, &on);
}

void NiClearTraceAll(void) {
  unsigned char off = 0;
  NiIWalkNitab(NiIHdlResetTrace, &off);
}

void NiHdlDump(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiHdlDump");
  if (h != nullptr)
    NiIHdlDump(h, nullptr, 0);
}

NI_RC NiHdlDump2(NI_HDL hdl, char *pBuffer, unsigned bufferLen) {
  static const char func[] = "NiHdlDump2";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pBuffer == nullptr)
    return NiIParamInvalid(kModule, func, "pBuffer == NULL");
  // A size above INT32_MAX is capped so it fits NiIHdlDump's int parameter.
  return NiIHdlDump(h, pBuffer, static_cast<int>(bufferLen > INT32_MAX ? INT32_MAX : bufferLen));
}

void NiDumpNiHdls(void) { NiIWalkNitab(NiIHdlDump3, nullptr); }

NI_RC NiSetSingleRead(NI_HDL hdl, unsigned char on) {
  static const char func[] = "NiSetSingleRead";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  NI_RC rc = NiIConnOnly(h, kModule, func);
  if (rc != KUV_O_K)
    return rc;
  h->con.mSingleRead = on;
  NiITrc(2, NiIHdlTf(h), "%s: switch %s SINGLE READ MODE for hdl %d/sock %d\n", func, on ? "on" : "off", hdl,
         h->con.mSocket.socketNo);
  return KUV_O_K;
}

unsigned char NiGetSingleRead(NI_HDL hdl) {
  static const char func[] = "NiGetSingleRead";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr || NiIConnOnly(h, kModule, func) != KUV_O_K)
    return 0;
  return h->con.mSingleRead;
}

NI_RC NiSetHdlParamEx(NI_HDL hdl, const NI_PARAM_DATA *pParamData) {
  static const char func[] = "NiSetHdlParamEx";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pParamData == nullptr)
    return NiIParamInvalid(kModule, func, "pParamData == NULL");
  if (h->mType == NI_RI_LISTEN)
    return NiIParamInvalid(kModule, func, "pHdl->mType == NI_RI_LISTEN");
  NI_PARAM_DATA p = *pParamData;
  // A buffered handle's extension sees each parameter first. If it fails or reports handled 1, its
  // result is final, and only the cases below are handled here.
  if (NiIIsConnKind(h) && h->con.mpXhdl != nullptr) {
    unsigned char handled = 0;
    NI_RC rc = h->con.mpXhdlOps->setHdlParam(h, h->con.mpXhdl, &p, &handled);
    if (rc != KUV_O_K || handled == 1)
      return rc;
  }
  switch (p.param) {
  // On a connection this marks a check as expected. On any other handle it succeeds and changes
  // nothing.
  case NIHP_CHECK_EXPECTED:
    if (NiIIsConnKind(h))
      h->con.mCheckState = 1;
    return KUV_O_K;
  // Turns a plain connection into a buffered one through NiBufIHdlInit. Only NI_BUFSTAT_ON given
  // as a raw value is accepted.
  case NIHP_BUFSTAT:
    // The listen fields share their place with the extension's.
    if (h->mType == NI_LISTEN)
      return NiIParamInvalid(kModule, func, "pHdl->mType == NI_LISTEN");
    if (h->mType == NI_DG_CONNECTED || h->mType == NI_DG_UNCONNECTED)
      return NiIParamInvalid(kModule, func,
                             h->mType == NI_DG_CONNECTED ? "pHdl->mType == NI_DG_CONNECTED"
                                                         : "pHdl->mType == NI_DG_UNCONNECTED");
    if (p.datatype != NI_DT_RAW)
      return NiIParamInvalid(kModule, func, "pParamData->datatype != NI_DT_RAW");
    if (p.value.raw_val != NI_BUFSTAT_ON)
      return NiIParamInvalid(kModule, func, "pParamData->value.raw_val != NI_BUFSTAT_ON");
    NiITrc(1, NiIHdlTf(h), "%s: call may cause problems with select sets (hdl %d)\n", func, hdl);
    {
      NI_RC rc = NiBufIHdlInit(h);
      if (rc != KUV_O_K)
        return rc;
    }
    NiIHdlTrc(h, 2, "%s: hdl %d, bufstat %d\n", func, hdl, p.value.raw_val);
    return KUV_O_K;
  case NIHP_SINGLE_READ:
    if (p.datatype != NI_DT_BOOL)
      return NiIParamInvalid(kModule, func, "pParamData->datatype != NI_DT_BOOL");
    NiSetSingleRead(hdl, p.value.bool_val);
    return KUV_O_K;
  default:
    return invalid_hdl_param(h, p.param, func);
  }
}

NI_RC NiGetHdlParamEx(NI_HDL hdl, NI_PARAM_DATA *pParamData) {
  static const char func[] = "NiGetHdlParamEx";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pParamData == nullptr)
    return NiIParamInvalid(kModule, func, "pParamData == NULL");
  if (h->mType == NI_RI_LISTEN)
    return NiIParamInvalid(kModule, func, "pHdl->mType == NI_RI_LISTEN");
  if (NiIIsConnKind(h) && h->con.mpXhdl != nullptr) {
    unsigned char handled = 0;
    NI_RC rc = h->con.mpXhdlOps->getHdlParam(h, h->con.mpXhdl, pParamData, &handled);
    if (rc != KUV_O_K || handled == 1)
      return rc;
  }
  // Apart from the extension, NIHP_SINGLE_READ is the only parameter that can be read.
  if (pParamData->param == NIHP_SINGLE_READ) {
    pParamData->datatype = NI_DT_BOOL;
    pParamData->value.bool_val = NiGetSingleRead(hdl);
    return KUV_O_K;
  }
  return invalid_hdl_param(h, pParamData->param, func);
}

NI_RC NiSetHdlParam(NI_HDL hdl, unsigned char param, void *pValue) {
  static const char func[] = "NiSetHdlParam";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pValue == nullptr)
    return NiIParamInvalid(kModule, func, "pValue == NULL");
  NI_PARAM_DATA p = {};
  p.param = param;
  // TALKMODE and BUFSTAT read an int through pValue and keep its low byte. ALLOC_FUNC takes pValue
  // itself as the function, and the queue limits read an int. TALKMODE, ALLOC_FUNC and the queue
  // limits are missing from NiSetHdlParamEx's own switch, so they succeed only when a buffered
  // handle's extension takes them.
  switch (param) {
  case NIHP_TALKMODE:
  case NIHP_BUFSTAT:
    p.datatype = NI_DT_RAW;
    p.value.raw_val = static_cast<unsigned char>(*static_cast<int *>(pValue));
    break;
  case NIHP_ALLOC_FUNC:
    p.datatype = NI_DT_ALLOCFUNC;
    p.value.allocfunc_val = reinterpret_cast<NI_ALLOC_FUNC>(pValue);
    break;
  case NIHP_MAX_QUEUE:
  case NIHP_WARN_QUEUE:
    p.datatype = NI_DT_UINT;
    p.value.uint_val = static_cast<uint32_t>(*static_cast<int *>(pValue));
    break;
  default:
    return invalid_hdl_param(h, param, func);
  }
  return NiSetHdlParamEx(hdl, &p);
}

NI_RC NiGetHdlParam(NI_HDL hdl, unsigned char param, int *pValue) {
  static const char func[] = "NiGetHdlParam";
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  if (pValue == nullptr)
    return NiIParamInvalid(kModule, func, "pValue == NULL");
  NI_PARAM_DATA p = {};
  p.param = param;
  NI_RC rc = NiGetHdlParamEx(hdl, &p);
  if (rc != KUV_O_K)
    return rc;
  // Only these parameters convert to an int. Any other fails here even if NiGetHdlParamEx answered
  // it.
  if (param == NIHP_SINGLE_READ)
    *pValue = p.value.bool_val;
  else if (param == NIHP_MAX_QUEUE || param == NIHP_WARN_QUEUE)
    *pValue = static_cast<int>(p.value.uint_val);
  else
    return invalid_hdl_param(h, param, func);
  return KUV_O_K;
}

int NiGetMaxSockets(unsigned count) {
  static const char func[] = "NiGetMaxSockets";
  std::vector<SI_SOCK> socks;
  // Reserving first means no push_back can throw while sockets are open. The probe opens IPv4
  // stream sockets until count is reached or one fails, closes them all and returns how many
  // opened.
  try {
    socks.reserve(count);
  } catch (...) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: malloc failed for %d bytes", func,
              static_cast<int>(count * sizeof(SI_SOCK)));
    return -1;
  }
  for (unsigned i = 0; i < count; ++i) {
    SI_SOCK s;
    if (SiSocketIPv4(SI_SOCK_STREAM, &s) != SI_OK)
      break;
    socks.push_back(s);
  }
  for (SI_SOCK &s : socks)
    SiClose(&s);
  return static_cast<int>(socks.size());
}

int NiHdlGetConStat(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiHdlGetConStat");
  return h == nullptr ? 0 : h->mType;
}

namespace {
// A counter of a connection handle; 0 for an invalid or listen handle.
template <typename Get> auto conn_counter(NI_HDL hdl, const char *func, Get get) -> decltype(get(nullptr)) {
  // An invalid handle or one that is not a connection gives 0, the same value a new connection
  // reports.
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  return h == nullptr || NiIConnOnly(h, kModule, func) != KUV_O_K ? 0 : get(h);
}
} // namespace

uint64_t NiHdlGetOutOctets(NI_HDL hdl) {
  return conn_counter(hdl, "NiHdlGetOutOctets", [](NITAB *h) { return h->con.mOutBytes; });
}
uint64_t NiHdlGetInOctets(NI_HDL hdl) {
  return conn_counter(hdl, "NiHdlGetInOctets", [](NITAB *h) { return h->con.mInBytes; });
}
uint32_t NiHdlGetOutMsgs(NI_HDL hdl) {
  return conn_counter(hdl, "NiHdlGetOutMsgs", [](NITAB *h) { return h->con.mOutMsgs; });
}
uint32_t NiHdlGetInMsgs(NI_HDL hdl) {
  return conn_counter(hdl, "NiHdlGetInMsgs", [](NITAB *h) { return h->con.mInMsgs; });
}

time_t NiHdlGetStartTime(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiHdlGetStartTime");
  return h == nullptr ? 0 : h->mCreateTime;
}

// ---- traffic control, peer version, handle index, addresses, profile parameters ----------

NI_RC NiTcInitParam(NI_TC_PARAM *pParam) {
  if (pParam == nullptr)
    return NiIParamInvalid(kModule, "NiTcInitParam", "pParam == NULL");
  memset(pParam, 0, sizeof *pParam);
  return KUV_O_K;
}

NI_RC NiTcAddHdl(NI_HDL hdl, NI_TC_PARAM *pParam) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiTcAddHdl");
  return h == nullptr ? NIEINVAL : NiITcAddHdl(h, pParam);
}

NI_RC NiTcDelHdl(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiTcDelHdl");
  return h == nullptr ? NIEINVAL : NiITcDelHdl(h);
}

NI_RC NiTcCheck(void) {
  // Without NI there is neither a list nor its mutex.
  return niIsInitialized > 0 ? NiITcCheck() : KUV_O_K;
}

NI_RC NiGetPeerVersion(NI_HDL hdl, int timeout, int *pPeerVersion) {
  static const char func[] = "NiGetPeerVersion";
  NI_RC rc;
  NITAB *h = conn_api_hdl(hdl, func, &rc);
  if (h == nullptr)
    return rc;
  if (pPeerVersion == nullptr)
    return NiIParamInvalid(kModule, func, "pPeerVersion == NULL");

  // The answer comes back as one byte of data only while this is set; a
  // failed request clears it, so that a late answer is not taken for data.
  h->con.mPeerVersionReq = 1;
  // The request goes out as an NI control message. A send timeout and NIETOO_BIG are both reported
  // as NIEINTERN.
  rc = NiBufISendMsg(h, h->con.mpXhdl, timeout, NI_OPCODE_VERSION_REQ, nullptr, 0);
  if (rc != KUV_O_K) {
    h->con.mPeerVersionReq = 0;
    NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiBufISendMsg failed for hdl %d (rc=%d; %d)\n", func, hdl, rc,
              timeout);
    if (rc == NIETIMEOUT)
      return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(h), nullptr,
                       "%s: send timed out for hdl %d (%dms)", func, hdl, timeout);
    return rc == NIETOO_BIG ? NIEINTERN : rc;
  }

  unsigned char answer[1024];
  int got = 0;
  // The answer comes through NiRead as one byte of data, and any other length is an internal
  // error. A read timeout stays NIETIMEOUT; refused, broken and invalid pass through; every other
  // read error becomes NIEINTERN.
  rc = NiRead(hdl, answer, sizeof answer, timeout, &got);
  if (rc != KUV_O_K) {
    h->con.mPeerVersionReq = 0;
    if (rc == NIETIMEOUT) {
      NiIHdlTrc(h, 3, "%s: hdl %d read timed out (%dms)\n", func, hdl, timeout);
      return NIETIMEOUT;
    }
    NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiRead failed for hdl %d (rc=%d)\n", func, hdl, rc);
    return rc == NIECONN_REFUSED || rc == NIECONN_BROKEN || rc == NIEINVAL ? rc : NIEINTERN;
  }
  if (got != 1) {
    h->con.mPeerVersionReq = 0;
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(h), nullptr,
                     "%s: wrong data length received (%d; hdl %d)", func, got, hdl);
  }
  *pPeerVersion = answer[0];
  NiIHdlTrc(h, 2, "%s: hdl %d peer version %d\n", func, hdl, *pPeerVersion);
  return KUV_O_K;
}

// The table index is the handle shifted right by NI_HDL_SHIFT, or -1 for an invalid handle.
int NiGetHdlTblIdx(NI_HDL hdl) {
  NITAB *h = NiIApiHdl(hdl, kModule, "NiGetHdlTblIdx");
  return h == nullptr ? -1 : hdl >> NI_HDL_SHIFT;
}

namespace {

const char kConvFunc[] = "NiConvSiAddr";

// These checks are shared by both NiConvSiAddr calls. A UDS path buffer, if given, must hold
// NI_UDS_PATH_LEN.
NI_RC conv_out_args(const void *pSocket, const void *pAddr, const char *addrTest, const char *pUDSPath,
                    unsigned udsPathLen) {
  if (pSocket == nullptr)
    return NiIParamInvalid(kModule, kConvFunc, "pSocket == NULL");
  if (pAddr == nullptr)
    return NiIParamInvalid(kModule, kConvFunc, addrTest);
  if (pUDSPath != nullptr && udsPathLen < NI_UDS_PATH_LEN)
    return NiIParamInvalid(kModule, kConvFunc, "pUDSPath != NULL && udsPathLen < NI_UDS_PATH_LEN");
  return KUV_O_K;
}

// The raw address and port (network order) into the caller's outputs.
NI_RC conv_solve(const SI_SOCK *pSocket, const unsigned char *raw, uint16_t portNet, NI_NODEADDR *pNodeAddr,
                 uint16_t *pPort, char *pUDSPath) {
  // NiISolveSockAddr works on a copy of the socket record. The port it yields is converted to host
  // order before it is stored.
  SI_SOCK sock = *pSocket;
  uint16_t port = 0;
  if (NiISolveSockAddr(nullptr, &sock, raw, portNet, 0, 0, pNodeAddr, &port, pUDSPath) != KUV_O_K)
    return NIEINVAL;
  if (pPort != nullptr)
    *pPort = SiNtoHs(port);
  return KUV_O_K;
}

const char *family_tag(int family) {
  if (family == SI_AF_UNIX)
    return "UD";
  if (family == SI_AF_INET)
    return "I4";
  return family == SI_AF_INET6 ? "I6" : "??";
}

const char *type_tag(int type) {
  if (type == SI_SOCK_STREAM)
    return "ST";
  return type == SI_SOCK_DGRAM ? "DG" : "??";
}

} // namespace

NI_RC NiConvSiAddr(const SI_SOCK *pSocket, const unsigned char *pAddr, unsigned addrLen, const uint16_t *pPortIn,
                   NI_NODEADDR *pNodeAddr, uint16_t *pPort, char *pUDSPath, unsigned udsPathLen) {
  NI_RC rc = conv_out_args(pSocket, pAddr, "pAddr == NULL", pUDSPath, udsPathLen);
  if (rc != KUV_O_K)
    return rc;
  const int family = pSocket->family;
  // The raw address must hold 4 bytes for IPv4, 16 for IPv6 and SI_UDS_PATH_LEN for a local
  // socket, and any other family is refused. A null pPortIn counts as port 0.
  if (family == SI_AF_INET) {
    if (addrLen < 4)
      return NiIParamInvalid(kModule, kConvFunc, "addrLen < SI_INADDR_LEN");
  } else if (family == SI_AF_INET6) {
    if (addrLen < 16)
      return NiIParamInvalid(kModule, kConvFunc, "addrLen < SI_IN6ADDR_LEN");
  } else if (family == SI_AF_UNIX) {
    if (addrLen < SI_UDS_PATH_LEN)
      return NiIParamInvalid(kModule, kConvFunc, "addrLen < SI_UDS_PATH_LEN");
  } else {
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: invalid family %d", kConvFunc,
                     family);
  }
  return conv_solve(pSocket, pAddr, pPortIn != nullptr ? *pPortIn : 0, pNodeAddr, pPort, pUDSPath);
}

NI_RC NiConvSiAddr2(const SI_SOCK *pSocket, const void *pSockAddr, int sockAddrLen, NI_NODEADDR *pNodeAddr,
                    uint16_t *pPort, char *pUDSPath, unsigned udsPathLen) {
  NI_RC rc = conv_out_args(pSocket, pSockAddr, "pSockAddr == NULL", pUDSPath, udsPathLen);
  if (rc != KUV_O_K)
    return rc;
  // A negative length would pass as a huge one.
  if (sockAddrLen < 0)
    return NiIParamInvalid(kModule, kConvFunc, "sockAddrLen < 0");
  SI_SOCK sock = *pSocket; // the caller's record keeps its last error
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  uint16_t portNet = 0;
  // SiConvSockAddr splits the socket address into raw bytes and a network-order port, which then
  // take the same path as NiConvSiAddr's input. On failure, the trace shows the family and type
  // tags and the errno left in the copy.
  const SI_RC src = SiConvSockAddr(&sock, pSockAddr, static_cast<uint32_t>(sockAddrLen), raw, sizeof raw, &portNet);
  if (src != SI_OK) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: SiConvSockAddr failed", kConvFunc);
    NiITrcErr(kModule, __LINE__, nullptr, "%s: SiConvSockAddr failed (sirc=%d; %s; %s; errno=%d: %s)\n", kConvFunc,
              src, family_tag(sock.family), type_tag(sock.type), sock.lastError, strerror(sock.lastError));
    return NIEINVAL;
  }
  return conv_solve(pSocket, raw, portNet, pNodeAddr, pPort, pUDSPath);
}

namespace {

const char kPfValid[] = "is/hostbuffer_timeout_valid_entry";
const char kPfInvalid[] = "is/hostbuffer_timeout_invalid_entry";
const char kPfSockBuf[] = "is/socket_buffer_size";
// The profile limits: timeouts from 0 to 86400 seconds, and a socket buffer size of 0 or from
// 32768 to 10000000. Values of 256 characters or more are refused before any of these.
constexpr unsigned kPfMaxLen = 256;
constexpr uint64_t kPfMaxTimeout = 86400;
constexpr uint64_t kPfMinSockBuf = 32768;
constexpr uint64_t kPfMaxSockBuf = 10000000;

// The leading decimal digits; a number beyond 32 bits is kept above every
// limit instead of wrapping round into one.
bool pf_number(const char *value, uint64_t *pNumber) {
  // Only the leading digits count, so "12abc" gives 12 and a text starting with a non-digit fails.
  // "5000000000" passes 32 bits and becomes UINT64_MAX, so it fails every range check.
  if (*value < '0' || *value > '9')
    return false;
  uint64_t n = 0;
  for (const char *p = value; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > UINT32_MAX) {
      n = UINT64_MAX;
      break;
    }
  }
  *pNumber = n;
  return true;
}

// Test and set share every check. With apply false the call stops before any change, so
// NiTestPfParam only validates. Unknown names give NIEINVAL.
NI_RC pf_param(const char *func, const char *name, const char *value, bool apply) {
  if (name == nullptr)
    return NiIParamInvalid(kModule, func, "name == NULL");
  if (value == nullptr)
    return NiIParamInvalid(kModule, func, "value == NULL");
  const size_t len = strnlen(value, kPfMaxLen);
  if (len >= kPfMaxLen) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: bad value (length %d >= 256)\n", func, static_cast<int>(strlen(value)));
    return NIEINVAL;
  }
  NiITrc(2, &tf, "%s : %s=%s\n", func, name, value);
  uint64_t n = 0;
  if (strcmp(name, kPfValid) == 0 || strcmp(name, kPfInvalid) == 0) {
    if (!pf_number(value, &n))
      return NIEINVAL;
    // For example, 86401 is refused while 0 is accepted.
    if (n > kPfMaxTimeout) {
      DpTrcWarnAt(tf, kModule, __LINE__, "PRF %s  value: %s is out of range:[%d, %d]\n", name, value, 0,
                  static_cast<int>(kPfMaxTimeout));
      return NIEINVAL;
    }
    if (!apply)
      return KUV_O_K;
    const unsigned seconds = static_cast<unsigned>(n);
    return strcmp(name, kPfValid) == 0 ? NiSetHostBufTimeout(seconds) : NiSetHostBufTimeoutInvalid(seconds);
  }
  if (strcmp(name, kPfSockBuf) == 0) {
    if (!pf_number(value, &n)) {
      DpTrcWarnAt(tf, kModule, __LINE__, "PRF %s  value: %s is invalid\n", name, value);
      return NIEINVAL;
    }
    // 0 is accepted; for example, 16384 is refused as below the minimum.
    if ((n > 0 && n < kPfMinSockBuf) || n > kPfMaxSockBuf) {
      DpTrcWarnAt(tf, kModule, __LINE__, "PRF %s  value: %s is out of range:[0; %d - %d]\n", name, value,
                  static_cast<int>(kPfMinSockBuf), static_cast<int>(kPfMaxSockBuf));
      return NIEINVAL;
    }
    if (!apply)
      return KUV_O_K;
    NI_PARAM_DATA p = {};
    p.param = NIP_SOCK_BUFFER_SIZE;
    p.datatype = NI_DT_UINT;
    p.value.uint_val = static_cast<uint32_t>(n);
    return NiSetParamEx(&p);
  }
  NiITrc(2, &tf, "%s : unknown parameter %s\n", func, name);
  return NIEINVAL;
}

} // namespace

NI_RC NiTestPfParam(const char *name, const char *value) { return pf_param("NiTestPfParam", name, value, false); }

NI_RC NiSetPfParam(const char *name, const char *value) { return pf_param("NiSetPfParam", name, value, true); }

// ---- socket options ------------------------------------------------------------------------

namespace {

// The frame of the option calls: the handle, then the output pointers (each
// null one named by its test), then the kind of handle. Null with NIEINVAL.
NITAB *opt_hdl(NI_HDL hdl, const char *func, std::initializer_list<std::pair<const void *, const char *>> outputs,
               bool listenToo, NI_RC *pRc) {
  *pRc = NIEINVAL;
  // The outputs are checked in the order given, and the first null one is named in the error.
  // Listen handles pass only when listenToo is set, which here is only the reuse-address calls.
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return nullptr;
  for (const auto &o : outputs)
    if (o.first == nullptr) {
      NiIParamInvalid(kModule, func, o.second);
      return nullptr;
    }
  if (!listenToo && h->mType == NI_LISTEN) {
    NiIParamInvalid(kModule, func, "pHdl->mType == NI_LISTEN");
    return nullptr;
  }
  *pRc = KUV_O_K;
  return h;
}

// The length is 1 for flag options, read into an unsigned char, and 4 for int options. set_opt
// always passes an int.
NI_RC get_opt(NI_HDL hdl, const char *func, const char *test, bool listenToo, int level, int option, void *out,
              int32_t length) {
  NI_RC rc;
  NITAB *h = opt_hdl(hdl, func, {{out, test}}, listenToo, &rc);
  if (h == nullptr)
    return rc;
  SI_OPT_VAL v = {};
  v.value1 = out;
  v.length1 = length;
  return NiIGetSockOpt(h, level, option, &v);
}

NI_RC set_opt(NI_HDL hdl, const char *func, bool listenToo, int level, int option, int value, const char *text) {
  NI_RC rc;
  NITAB *h = opt_hdl(hdl, func, {}, listenToo, &rc);
  if (h == nullptr)
    return rc;
  SI_OPT_VAL v = {};
  v.value1 = &value;
  v.length1 = sizeof value;
  return NiISetSockOpt(h, level, option, &v, text);
}

// Only 1 is shown as TRUE, and any other value is shown as FALSE.
const char *on_off(int value) { return value == 1 ? "TRUE" : "FALSE"; }

// The multicast interface has only an IPv4 form.
NI_RC ipv4_only(NITAB *h, const char *func) {
  if (h->con.mSocket.family != SI_AF_INET)
    return NiIParamInvalid(kModule, func, "pHdl->con.mSocket.family != SI_AF_INET");
  return KUV_O_K;
}

} // namespace

NI_RC NiGetSO_ReuseAddr(NI_HDL hdl, unsigned char *pValue) {
  return get_opt(hdl, "NiGetSO_ReuseAddr", "pValue == NULL", true, SI_SOL_SOCKET, SI_SO_REUSEADDR, pValue, 1);
}

NI_RC NiSetSO_ReuseAddr(NI_HDL hdl, int onOff) {
  return set_opt(hdl, "NiSetSO_ReuseAddr", true, SI_SOL_SOCKET, SI_SO_REUSEADDR, onOff, on_off(onOff));
}

NI_RC NiGetSO_KeepAlive(NI_HDL hdl, unsigned char *pValue) {
  return get_opt(hdl, "NiGetSO_KeepAlive", "pValue == NULL", false, SI_SOL_SOCKET, SI_SO_KEEPALIVE, pValue, 1);
}

NI_RC NiSetSO_KeepAlive(NI_HDL hdl, int onOff) {
  return set_opt(hdl, "NiSetSO_KeepAlive", false, SI_SOL_SOCKET, SI_SO_KEEPALIVE, onOff, on_off(onOff));
}

// The linger option fills two outputs at once: the on flag and the time in seconds.
NI_RC NiGetSO_Linger(NI_HDL hdl, unsigned char *pOnOff, int *pTimeout) {
  static const char func[] = "NiGetSO_Linger";
  NI_RC rc;
  NITAB *h = opt_hdl(hdl, func, {{pOnOff, "pOnOff == NULL"}, {pTimeout, "pTimeout == NULL"}}, false, &rc);
  if (h == nullptr)
    return rc;
  SI_OPT_VAL v = {};
  v.value1 = pOnOff;
  v.lingerTime = pTimeout;
  return NiIGetSockOpt(h, SI_SOL_SOCKET, SI_SO_LINGER, &v);
}

NI_RC NiSetSO_Linger(NI_HDL hdl, int onOff, int timeout) {
  static const char func[] = "NiSetSO_Linger";
  NI_RC rc;
  NITAB *h = opt_hdl(hdl, func, {}, false, &rc);
  if (h == nullptr)
    return rc;
  unsigned char on = static_cast<unsigned char>(onOff);
  int32_t seconds = timeout;
  SI_OPT_VAL v = {};
  v.value1 = &on;
  v.lingerTime = &seconds;
  return NiISetSockOpt(h, SI_SOL_SOCKET, SI_SO_LINGER, &v, on == 1 ? "ON" : "OFF");
}

NI_RC NiGetSO_SndBuf(NI_HDL hdl, int *pValue) {
  return get_opt(hdl, "NiGetSO_SndBuf", "pValue == NULL", false, SI_SOL_SOCKET, SI_SO_SNDBUF, pValue, 4);
}

NI_RC NiSetSO_SndBuf(NI_HDL hdl, int size) {
  return set_opt(hdl, "NiSetSO_SndBuf", false, SI_SOL_SOCKET, SI_SO_SNDBUF, size, nullptr);
}

NI_RC NiGetSO_RcvBuf(NI_HDL hdl, int *pValue) {
  return get_opt(hdl, "NiGetSO_RcvBuf", "pValue == NULL", false, SI_SOL_SOCKET, SI_SO_RCVBUF, pValue, 4);
}

NI_RC NiSetSO_RcvBuf(NI_HDL hdl, int size) {
  return set_opt(hdl, "NiSetSO_RcvBuf", false, SI_SOL_SOCKET, SI_SO_RCVBUF, size, nullptr);
}

// The output is preset to the mapped any address, and the option writes its IPv4 address into
// bytes 12 to 15, so the result is IPv4-mapped. Only AF_INET sockets are accepted.
NI_RC NiGetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR *pAddr) {
  static const char func[] = "NiGetIP_MulticastIF";
  NI_RC rc;
  NITAB *h = opt_hdl(hdl, func, {{pAddr, "pAddr == NULL"}}, false, &rc);
  if (h == nullptr)
    return rc;
  rc = ipv4_only(h, func);
  if (rc != KUV_O_K)
    return rc;
  *pAddr = NI_ADDR_ANY_I4_INIT;
  SI_OPT_VAL v = {};
  v.value1 = pAddr->addr + 12;
  v.length1 = 4;
  return NiIGetSockOpt(h, SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &v);
}

// Only bytes 12 to 15 of addr reach the option; the first twelve bytes are not looked at.
NI_RC NiSetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR addr) {
  static const char func[] = "NiSetIP_MulticastIF";
  NI_RC rc;
  NITAB *h = opt_hdl(hdl, func, {}, false, &rc);
  if (h == nullptr)
    return rc;
  rc = ipv4_only(h, func);
  if (rc != KUV_O_K)
    return rc;
  SI_OPT_VAL v = {};
  v.value1 = addr.addr + 12;
  v.length1 = 4;
  return NiISetSockOpt(h, SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &v, nullptr);
}

NI_RC NiGetIP_MulticastTTL(NI_HDL hdl, int *pHops) {
  return get_opt(hdl, "NiGetIP_MulticastTTL", "pHops == NULL", false, SI_IPPROTO_IP, SI_IP_MULTICAST_TTL, pHops, 4);
}

NI_RC NiSetIP_MulticastTTL(NI_HDL hdl, int hops) {
  return set_opt(hdl, "NiSetIP_MulticastTTL", false, SI_IPPROTO_IP, SI_IP_MULTICAST_TTL, hops, nullptr);
}

NI_RC NiGetTCP_NoDelay(NI_HDL hdl, unsigned char *pValue) {
  return get_opt(hdl, "NiGetTCP_NoDelay", "pValue == NULL", false, SI_IPPROTO_TCP, SI_TCP_NODELAY, pValue, 1);
}

NI_RC NiSetTCP_NoDelay(NI_HDL hdl, int onOff) {
  return set_opt(hdl, "NiSetTCP_NoDelay", false, SI_IPPROTO_TCP, SI_TCP_NODELAY, onOff, on_off(onOff));
}
