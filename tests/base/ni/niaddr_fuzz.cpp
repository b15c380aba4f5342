/*
 * Runs one fuzz input through the address parsers and checks them against each other.
 * NiStrToAddrMask must give the same result with or without a flag pointer, and only 0 or
 * NIEINVAL. Any accepted address is written back as text and must read the same when parsed again.
 * Text that NiStrToAddr accepts must also come out of the mask parser with flag 0 and an all-ones
 * mask. The port parsers only have to run without a fault, and the first failed check comes back
 * as its message.
 */
#include "tests/base/ni/niaddr_fuzz.h"

#include <string.h>

#include "base/ni/nixx.h"
#include "tests/base/ni/guardpage.h"

namespace nitest {

namespace {

bool same(const NI_NODEADDR &a, const NI_NODEADDR &b) { return memcmp(&a, &b, sizeof a) == 0; }

// Counts the mask's leading 1 bits and clears contiguous if any 1 follows the first 0; bytes ff ff
// 00 … give 16 and true, bytes ff 00 01 … give 8 and false.
int leading_ones(const NI_NODEADDR &m, bool *contiguous) {
  int p = 0;
  int i = 0;
  for (; i < 128 && (m.addr[i / 8] & (0x80 >> (i % 8))) != 0; ++i)
    ++p;
  *contiguous = true;
  for (; i < 128; ++i)
    if ((m.addr[i / 8] & (0x80 >> (i % 8))) != 0)
      *contiguous = false;
  return p;
}

std::string fail(const char *what, const char *text) { return std::string(what) + " for '" + text + "'"; }

} // namespace

std::string NiAddrFuzzOne(const uint8_t *data, size_t size) {
  // Static, so the same guard is used on every run; Place puts the input right against the guarded
  // page.
  static GuardedText guard;
  const char *text = guard.Place(reinterpret_cast<const char *>(data), size);

  NI_NODEADDR addr, mask;
  // Starts outside 0..1, so a success that never writes the flag fails the check below.
  unsigned char flag = 0xEE;
  NI_RC rc = NiStrToAddrMask(text, &addr, &mask, &flag);
  NI_NODEADDR addr2, mask2;
  // The same text with no flag pointer must give the same code.
  if (NiStrToAddrMask(text, &addr2, &mask2, nullptr) != rc)
    return fail("flag output changes the result", text);
  if (rc != KUV_O_K && rc != NIEINVAL)
    return fail("NiStrToAddrMask gave neither 0 nor NIEINVAL", text);
  if (rc == KUV_O_K) {
    if (flag > 1)
      return fail("flag not set", text);
    // Written back as text, the address and a prefix mask read the same.
    char out[NI_ADDRMASK_STR_LEN];
    if (NiAddrMaskToStr(&addr, &mask, out, sizeof out) != KUV_O_K)
      return fail("NiAddrMaskToStr failed", text);
    bool contiguous;
    int p = leading_ones(mask, &contiguous);
    bool v4 = NiIIsIPv4Addr(&addr) != 0;
    // Only a prefix mask is expected to round-trip; on an IPv4 address it must cover at least the
    // 96 mapped bits, so a /24 there is p = 120.
    if (contiguous && (!v4 || p >= 96)) {
      NI_NODEADDR back, backMask;
      if (NiStrToAddrMask(out, &back, &backMask, nullptr) != KUV_O_K)
        return fail("text of result refused", text);
      if (!same(back, addr) || !same(backMask, mask))
        return fail("text of result reads differently", text);
    }
    char plain[NI_NODEADDR_STR_LEN];
    NI_NODEADDR again;
    if (NiAddrToStr(&addr, plain, sizeof plain, 1) != KUV_O_K)
      return fail("NiAddrToStr failed", text);
    if (NiStrToAddr(&again, plain) != KUV_O_K || !same(again, addr))
      return fail("address text reads differently", text);
  }

  NI_NODEADDR plainAddr;
  if (NiStrToAddr(&plainAddr, text) == KUV_O_K) {
    // Plain address text must match the mask parse exactly: no flag, an all-ones mask and the same
    // address.
    static const NI_NODEADDR ones = {
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    if (rc != KUV_O_K || flag != 0 || !same(mask, ones) || !same(plainAddr, addr))
      return fail("NiStrToAddr accepts what the mask parser does not give plainly", text);
  }

  // Results are ignored; these calls only have to run without faulting on the guarded text.
  unsigned short port = 0;
  NiStrToAddrAndPort(text, &addr, &mask, &port);
  NiStrToAddrAndPort(text, &addr, nullptr, &port);
  NiStrToAddrAndPort(text, &addr, nullptr, nullptr);
  return "";
}

} // namespace nitest
