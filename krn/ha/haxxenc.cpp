// Base64 and Base16 codecs.
#include "krn/ha/haxxenc.h"

#include <stdint.h>
#include <string.h>

#include <array>

namespace {

// The two alphabets differ only in their last two characters; the index is the six-bit value.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHex[] = "0123456789ABCDEF";

// Character classes beyond the digit values.
constexpr uint8_t kWhite = 0x40;
// Classes from 0x40 up are never digit values, since Base64 digits run 0 to 63 and Base16 digits 0
// to 15.
constexpr uint8_t kPad = 0x41;
constexpr uint8_t kInvalid = 0xFF;

using Table = std::array<uint8_t, 256>;

constexpr Table makeTable(const char *alphabet, bool base64) {
  Table t{};
  // Every character starts invalid; only the alphabet, white space and, for Base64, '=' get other
  // classes.
  for (auto &v : t) v = kInvalid;
  for (int i = 0; alphabet[i] != '\0'; ++i) {
    t[uint8_t(alphabet[i])] = uint8_t(i);
    // Base16 also accepts lower case, 'a' taking the value of 'A'; the digits lie below 'A' and
    // are skipped.
    if (!base64 && alphabet[i] >= 'A') t[uint8_t(alphabet[i] - 'A' + 'a')] = uint8_t(i);
  }
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kWhite;
  if (base64) t['='] = kPad;
  return t;
}

constexpr Table kStdTable = makeTable(kStd, true);
constexpr Table kUrlTable = makeTable(kUrl, true);
constexpr Table kHexTable = makeTable(kHex, false);

// Types 2, 4 and 6 are the URL-safe ones.
bool urlSafe(int type) { return type % 2 == 0; }

int encodeBase64(const unsigned char *data, unsigned int length, const char *alphabet, unsigned int lineLength,
                 const char *separator, char *out, unsigned int capacity, unsigned int *outLength) {
  // Four characters for each started group of three bytes, so 4 bytes give 8 characters; computed
  // in 64 bits so it cannot wrap.
  uint64_t need = 4 * ((uint64_t(length) + 2) / 3);
  if (need > capacity) return HA_ENC_E_CAPACITY;
  size_t sepLength = 0;
  if (lineLength != 0) {
    if (separator == nullptr) return HA_ENC_E_NULL;
    sepLength = strlen(separator);
    // One separator for each started line: 8 characters with lineLength 76 add one. All capacity
    // checks come before anything is written.
    need += (need + lineLength - 1) / lineLength * sepLength;
    if (need > capacity) return HA_ENC_E_CAPACITY;
  }
  // out may be null only when nothing is written, that is for empty data.
  if (out == nullptr && need > 0) return HA_ENC_E_NULL;

  unsigned int w = 0, column = 0;
  for (unsigned int i = 0; i < length; i += 3) {
    unsigned int rest = length - i;
    // The whole group is read into v before its characters are written, which lets out trail
    // behind data in one buffer.
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest > 1) v |= uint32_t(data[i + 1]) << 8;
    if (rest > 2) v |= data[i + 2];
    out[w] = alphabet[(v >> 18) & 63];
    out[w + 1] = alphabet[(v >> 12) & 63];
    // A short last group pads with '=': one byte gives two characters and "==", two bytes give
    // three characters and one '='.
    out[w + 2] = rest > 1 ? alphabet[(v >> 6) & 63] : '=';
    out[w + 3] = rest > 2 ? alphabet[v & 63] : '=';
    w += 4;
    if (lineLength != 0) {
      column += 4;
      if (column >= lineLength) {
        memcpy(out + w, separator, sepLength);
        w += unsigned(sepLength);
        column = 0;
      }
    }
  }
  // A started last line also gets its separator; column moves only when lines are on.
  if (column != 0) {
    memcpy(out + w, separator, sepLength);
    w += unsigned(sepLength);
  }
  *outLength = w;
  return HA_ENC_OK;
}

struct Decoded {
  int rc;
  unsigned int written;
  unsigned int stop; // where decoding stopped, or behind the last complete group
};

// The class of a character that is not a digit value, under the flags:
// 0 skip it, 1 it is a pad, else the failure code.
int otherClass(uint8_t cls, int flags) {
  // A pad ends the digits whatever the flags.
  if (cls == kPad) return 1;
  if (cls == kWhite) return (flags & HA_DEC_SKIP_WS) ? 0 : HA_ENC_E_CHAR;
  // Both bits of HA_DEC_SKIP_INVALID must be set for other characters to be skipped.
  return (flags & HA_DEC_SKIP_INVALID) == HA_DEC_SKIP_INVALID ? 0 : HA_ENC_E_CHAR;
}

Decoded decodeBase64(const char *text, unsigned int length, const Table &table, int flags, unsigned char *out,
                     unsigned int capacity) {
  uint32_t acc = 0;
  int values = 0;
  unsigned int w = 0, group = 0, i = 0;
  auto fail = [&](int rc) { return Decoded{rc, 0, group}; };
  // The bytes of a last group of 2 or 3 values.
  auto flush = [&]() -> bool {
    unsigned int n = values == 3 ? 2 : values == 2 ? 1 : 0;
    // w never passes capacity, so the subtraction cannot wrap.
    if (capacity - w < n) return false;
    // The shift places the partial value as if four values had arrived, so its bytes come from
    // bits 16 and 8 as in a full group.
    if (values == 2) acc <<= 12;
    if (values == 3) acc <<= 6;
    if (n >= 1) out[w++] = uint8_t(acc >> 16);
    if (n == 2) out[w++] = uint8_t(acc >> 8);
    return true;
  };
  for (; i < length; ++i) {
    uint8_t cls = table[uint8_t(text[i])];
    if (cls < 64) {
      acc = acc << 6 | cls;
      if (++values == 4) {
        // Four values give three bytes; group then marks the text position behind them for end.
        if (capacity - w < 3) return fail(HA_ENC_E_CAPACITY);
        out[w++] = uint8_t(acc >> 16);
        out[w++] = uint8_t(acc >> 8);
        out[w++] = uint8_t(acc);
        acc = 0;
        values = 0;
        group = i + 1;
      }
      continue;
    }
    int c = otherClass(cls, flags);
    // A pad stops the loop with i on the pad.
    if (c == 1) break;
    if (c != 0) return fail(c);
  }
  bool noPad = (flags & HA_DEC_NO_PAD) == HA_DEC_NO_PAD;
  // i < length here only when the loop stopped at a pad.
  if (i < length) {
    ++i; // behind the pad
    // Two values need a second '=' unless HA_DEC_NO_PAD is set; three values need only the one
    // already seen.
    if (values == 2) {
      if (i < length && text[i] == '=')
        ++i;
      else if (!noPad)
        return fail(HA_ENC_E_INCOMPLETE);
    }
    if (!flush()) return fail(HA_ENC_E_CAPACITY);
    // Without HA_DEC_SKIP_WS nothing may follow the padding.
    if (i < length && !(flags & HA_DEC_SKIP_WS)) return fail(HA_ENC_E_CHAR);
  } else if (values > 0) {
    // Text that ends inside a group is accepted only with HA_DEC_NO_PAD.
    if (!noPad) return fail(HA_ENC_E_INCOMPLETE);
    if (!flush()) return fail(HA_ENC_E_CAPACITY);
  }
  // On success stop is behind the padding, or the text length when there was none.
  return Decoded{HA_ENC_OK, w, i};
}

Decoded decodeBase16(const char *text, unsigned int length, int flags, unsigned char *out, unsigned int capacity) {
  unsigned int w = 0, group = 0;
  // high holds the first digit of a pair, -1 between pairs.
  int high = -1;
  for (unsigned int i = 0; i < length; ++i) {
    uint8_t cls = kHexTable[uint8_t(text[i])];
    if (cls < 16) {
      if (high < 0) {
        high = cls;
        continue;
      }
      if (capacity - w < 1) return Decoded{HA_ENC_E_CAPACITY, 0, group};
      out[w++] = uint8_t(high << 4 | cls);
      high = -1;
      group = i + 1;
      continue;
    }
    int c = otherClass(cls, flags);
    // The hex table has no pad class, so every character otherClass does not skip fails as a
    // character error.
    if (c != 0) return Decoded{HA_ENC_E_CHAR, 0, group};
  }
  if (high >= 0) return Decoded{HA_ENC_E_INCOMPLETE, 0, group};
  // stop is behind the last pair, so skipped trailing characters lie beyond end.
  return Decoded{HA_ENC_OK, w, group};
}

template <class T>
int decode(const T *text, unsigned int length, int type, int lowType, int highType, int flags, unsigned char *out,
           unsigned int capacity, unsigned int *outLength, const T **end) {
  // The outputs are reset first, so an early failure leaves length 0 and end at the start of the
  // text.
  if (outLength != nullptr) *outLength = 0;
  if (end != nullptr) *end = text;
  if (type < lowType || type > highType) return HA_ENC_E_TYPE;
  // Empty text succeeds before any pointer is checked.
  if (length == 0) return HA_ENC_OK;
  if (text == nullptr || out == nullptr || outLength == nullptr) return HA_ENC_E_NULL;
  const char *t = reinterpret_cast<const char *>(text);
  // Types from HA_CODEC_B16_A7 up are Base16; the range check above has already bounded type to
  // the caller's set.
  Decoded d = type >= HA_CODEC_B16_A7 ? decodeBase16(t, length, flags, out, capacity)
                                      : decodeBase64(t, length, urlSafe(type) ? kUrlTable : kStdTable, flags, out,
                                                     capacity);
  // end is set on failure too, to the position behind the last complete group; outLength only on
  // success.
  if (end != nullptr) *end = text + d.stop;
  if (d.rc == HA_ENC_OK) *outLength = d.written;
  return d.rc;
}

int encode(const unsigned char *data, unsigned int length, int type, int lowType, int highType,
           unsigned int lineLength, const char *separator, char *out, unsigned int capacity,
           unsigned int *outLength) {
  if (outLength == nullptr) return HA_ENC_E_NULL;
  *outLength = 0;
  // Null data is accepted for length 0, even before the type is checked.
  if (data == nullptr) return length != 0 ? HA_ENC_E_NULL : HA_ENC_OK;
  if (type < lowType || type > highType) return HA_ENC_E_TYPE;
  return encodeBase64(data, length, urlSafe(type) ? kUrl : kStd, lineLength, separator, out, capacity, outLength);
}

} // namespace

int haEncBase64SB(const unsigned char *data, unsigned int length, int type, unsigned int lineLength,
                  const char *separator, char *out, unsigned int capacity, unsigned int *outLength) {
  return encode(data, length, type, HA_CODEC_B64_A7, HA_CODEC_B64URL_UTF8, lineLength, separator, out, capacity,
                outLength);
}

int haEncBase64UC(const unsigned char *data, unsigned int length, int type, unsigned int lineLength,
                  const KUV_UC *separator, KUV_UC *out, unsigned int capacity, unsigned int *outLength) {
  return encode(data, length, type, HA_CODEC_B64_UC, HA_CODEC_B64URL_UC, lineLength, separator, out, capacity,
                outLength);
}

int haDecBase64SB(const char *text, unsigned int length, int type, int flags, unsigned char *out,
                  unsigned int capacity, unsigned int *outLength, const char **end) {
  return decode(text, length, type, HA_CODEC_B64_A7, HA_CODEC_B64URL_UTF8, flags, out, capacity, outLength, end);
}

int haDecBase64UC(const KUV_UC *text, unsigned int length, int type, int flags, unsigned char *out,
                  unsigned int capacity, unsigned int *outLength, const KUV_UC **end) {
  return decode(text, length, type, HA_CODEC_B64_UC, HA_CODEC_B64URL_UC, flags, out, capacity, outLength, end);
}

int haDecBase16SB(const char *text, unsigned int length, int type, int flags, unsigned char *out,
                  unsigned int capacity, unsigned int *outLength, const char **end) {
  return decode(text, length, type, HA_CODEC_B16_A7, HA_CODEC_B16_UTF8, flags, out, capacity, outLength, end);
}

int haDecBase16UC(const KUV_UC *text, unsigned int length, int type, int flags, unsigned char *out,
                  unsigned int capacity, unsigned int *outLength, const KUV_UC **end) {
  return decode(text, length, type, HA_CODEC_B16_UC, HA_CODEC_B16_UC, flags, out, capacity, outLength, end);
}
